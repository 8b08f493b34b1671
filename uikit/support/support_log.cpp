/*
 * Gathers the parts of a support log into one archive on a background thread and sends that
 * archive by HTTP. generatePostDictionary copies the log's settings into a Collection on the
 * caller's thread, and collect works from that copy. Its steps add entries to one shared store
 * from an operation queue; then the store is closed and its bytes return to the main thread, where
 * the upload step receives them with a completion. The completion removes the archive, so whoever
 * wants to keep the file must move it in the error handler.
 */
#include "uikit/support/support_log.h"

#include "appframework/build_info.h"
#include "base/http.h"
#include "base/string_extensions.h"
#include "base/utilities.h"
#include "base/version_numbers.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/main_queue.h"
#include "platform/net/operation_queue.h"
#include "uikit/support/support_utils.h"
#include "uikit/support/uploader.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPixmap>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

constexpr int kCollectionCatchLine = 214;

// Text for an XML element: the five markup characters escaped, and the
// characters XML 1.0 cannot hold at all (controls other than tab and line
// ends) left out, so that no comment can break the document.
std::string xmlText(const std::string& text)
{
    std::string out;
    for (char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would fail the test
        // against 0x20 below. The cast keeps the bytes of accented letters.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            if (u >= 0x20 || c == '\t' || c == '\n' || c == '\r')
                out += c;
        }
    }
    return out;
}

// Gives empty text when the value holds no string, so the element still appears in Info.xml, only
// empty.
std::string bundleText(const ns::Value& value)
{
    const std::string* text = value.stringPtr();
    return text ? *text : std::string();
}

struct BundleFacts {
    // Stays when there is no main bundle or it has no CFBundleName. The name also begins the
    // archive's file name.
    std::string name = "Velmora";
    std::string version;
    std::string build;
    std::string buildID;
    std::string buildTimestamp;
};

BundleFacts bundleFacts()
{
    BundleFacts facts;
    // The program's own version and build number go in first; value_or falls back to them for
    // whatever the bundle does not state.
    facts.version = KTAppVersion();
    facts.build = KTAppBuildNumber();
    if (auto bundle = ns::Bundle::mainBundle()) {
        if (auto name = bundle->infoDictionary().string("CFBundleName"))
            facts.name = *name;
        facts.version = NSBundle::marketingVersionString(*bundle).value_or(facts.version);
        facts.build = NSBundle::versionString(*bundle).value_or(facts.build);
        facts.buildID = bundleText(NSBundle::kestruneBuildIdentifier(*bundle));
        facts.buildTimestamp = bundleText(NSBundle::kestruneBuildTimestamp(*bundle));
    }
    return facts;
}

// A localised "… (%.0f%%)…" with its figure: the fraction as a whole percent.
std::string percentText(const char* format, double fraction)
{
    char figure[32];
    std::snprintf(figure, sizeof figure, "%.0f", fraction * 100.0);
    // The translated text is scanned by hand and not given to snprintf as a format, so a
    // translation with other specifiers cannot make it read arguments that were not passed. With
    // 0.5, "Sending (%.0f%%)…" becomes "Sending (50%)…".
    const std::string text = ns::localized(format);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 4, "%.0f") == 0) {
            out += figure;
            // Three here and one from the loop's own step pass the four characters of "%.0f".
            i += 3;
        } else if (text.compare(i, 2, "%%") == 0) {
            out += '%';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// On Linux, PRIO_PROCESS with a thread id changes that one thread only, so the user interface
// keeps its priority. A nice of 0 leaves the thread as it is.
void setThreadNice(int nice)
{
    if (nice > 0)
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), nice);
}

struct Screenshot {
    std::string name;
    ns::Data png;
};

// Grabbing widgets is only allowed on the GUI thread, so generatePostDictionary calls this before
// it starts the worker. The worker gets finished PNG bytes and touches no window.
std::vector<Screenshot> screenshots(const std::vector<QPointer<QWidget>>& excluded)
{
    std::vector<Screenshot> shots;
    // Without a QApplication (none at all, or only a QCoreApplication) there are no widgets to ask
    // for.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return shots;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible())
            continue;
        // A QPointer whose window has been destroyed is null and so matches nothing here.
        if (std::any_of(excluded.begin(), excluded.end(), [&](const QPointer<QWidget>& w) { return w == window; }))
            continue;
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        if (!window->grab().save(&buffer, "PNG") || bytes.isEmpty())
            continue;
        // Two windows with the same title give the same name here; XarArchive::uniqueName tells
        // the entries apart later.
        shots.push_back({KTSupportLog::screenshotName(window->windowTitle().toStdString()),
                         ns::Data(bytes.constData(), static_cast<std::size_t>(bytes.size()))});
    }
    return shots;
}

// Everything one collection needs, copied when it starts.
struct Collection {
    // One moment serves both the date in Info.xml and the number in the archive's file name, so
    // the two agree.
    ns::Date date;
    std::string productName;
    bool isCrashReport = false;
    std::string info;
    std::vector<Screenshot> shots;
    // Runs on a queue thread beside the other steps, so it must not touch widgets or unguarded
    // state.
    std::function<void(KTSupportLogStore&)> handler;
    std::set<std::string> crashReports;
    bool fullProfile = false;
    bool fullLog = false;
    std::set<std::string> processes;
    int qos = 25;
    std::function<void(const ns::Error&, const std::string&)> errorHandler;
    KTSupportLogStatusHandler status;
    KTSupportLogUploadStep upload;
};

// Runs on the detached thread. The shared job keeps every setting alive even if the KTSupportLog
// is destroyed meanwhile.
void collect(std::shared_ptr<Collection> job)
{
    try {
        auto store = std::make_shared<KTSupportLogStore>(job->productName, job->date, job->isCrashReport, job->qos);
        // The steps are all listed before the first one starts, so the percentage has a fixed
        // total. Without screenshots, handler or crash report and with two processes there are 6:
        // info, crash reports, profile, log and two samples. The first to finish shows 17%.
        std::vector<std::function<void(KTSupportLogStore&)>> steps;
        for (const auto& shot : job->shots)
            steps.push_back([shot](KTSupportLogStore& s) { s.addData(shot.png, "Screenshots/" + shot.name + ".png"); });
        steps.push_back([info = job->info](KTSupportLogStore& s) { s.addText(info, "Info.xml"); });
        if (job->handler)
            steps.push_back(job->handler);
        steps.push_back([reports = job->crashReports](KTSupportLogStore& s) {
            for (const auto& path : reports)
                s.addPath(path);
        });
        steps.push_back([full = job->fullProfile](KTSupportLogStore& s) {
            s.addText(KTSupportUtils::systemProfile(!full), full ? "System Profile (full).txt" : "System Profile.txt");
        });
        steps.push_back([full = job->fullLog, names = job->processes](KTSupportLogStore& s) {
            if (full)
                s.addText(KTSupportUtils::wholeSystemLog(), "System Log.txt");
            else
                s.addText(KTSupportUtils::systemLogForProcesses(names), "System Log (filtered).txt");
        });
        // Processes are sampled only for an ordinary support log, one step for each name, so that
        // a slow sample does not hold up the others.
        if (!job->isCrashReport)
            for (const auto& name : job->processes)
                steps.push_back([name](KTSupportLogStore& s) {
                    // Tested here because addText would write "(null)" for a missing text; a
                    // process that gives no sample gets no entry.
                    if (auto sample = KTSupportUtils::sampleProcess(name))
                        s.addText(*sample, "Samples/" + name + ".txt");
                });

        const int nice = KTSupportLogStore::niceValueForQueueClass(store->queueClass());
        auto queue = ns::OperationQueue::create("kt.supportlog", 4);
        // Changed only in blocks on the main thread, so it needs no lock. It is shared because
        // those blocks can run after collect has returned.
        auto done = std::make_shared<std::size_t>(0);
        const std::size_t total = steps.size();
        for (auto& step : steps) {
            queue->addOperationWithBlock([step, store, nice, done, total, status = job->status] {
                // Each step sets this itself, since the queue decides which thread runs it.
                setThreadNice(nice);
                // A step that throws is logged and still counts as done; the other steps go on and
                // the archive lacks only what that step had yet to add.
                try {
                    step(*store);
                } catch (const std::exception& e) {
                    KTLogError("support log step: %s", e.what());
                }
                ns::mainQueue().async([done, total, status] {
                    ++*done;
                    status(percentText("Collecting data (%.0f%%)…", static_cast<double>(*done) / static_cast<double>(total)),
                           KTSupportLogPhaseCollecting);
                });
            });
        }
        // Must come before close: once the archive is closed, the store drops whatever a late step
        // adds.
        queue->waitUntilAllOperationsAreFinished();
        // The archive is complete on disk only after this, so the file must not be read earlier.
        store->close();

        KTSupportLogArchive archive;
        archive.path = store->path();
        archive.fileName = archive.path.substr(archive.path.find_last_of('/') + 1);
        archive.entries = store->entries();
        std::optional<ns::Error> readError;
        ns::Data data;
        {
            std::ifstream in(archive.path, std::ios::binary);
            if (in) {
                std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                data = ns::Data(std::move(bytes));
            } else {
                readError = ns::Error::posix(errno ? errno : ENOENT);
            }
        }
        archive.size = data.length();
        KTLogDebug("support xar size: %llu", static_cast<unsigned long long>(archive.size));
        // A file that opens but yields no bytes is a failure too. From here on, empty data always
        // comes with an error to report.
        if (data.empty() && !readError)
            readError = ns::Error::posix(ENODATA);

        ns::Dict file;
        file.set(KTUploaderPostFileData, data);
        file.set(KTUploaderPostFileName, archive.fileName);
        ns::Dict post;
        post.set(KTSupportLogPostFileKey, file);

        // Copies of the completion share this flag, so only the first call through any of them has
        // an effect and the archive is not removed twice.
        auto ended = std::make_shared<bool>(false);
        KTSupportLogCompletion completion = [ended, path = archive.path, errorHandler = job->errorHandler](
                                                int phase, const std::optional<ns::Error>& error) {
            if (*ended)
                return;
            *ended = true;
            // The error handler runs before the removal, while the file is still there to be moved
            // or copied.
            if (phase == KTSupportLogPhaseFailed && errorHandler)
                errorHandler(error.value_or(ns::Error::posix(EIO)), path);
            KTRemoveSupportArchive(path);
        };
        // The upload step and the completion belong to the main thread, as the status handler
        // does. The upload step may keep the completion and call it later; until then the archive
        // stays on disk.
        ns::mainQueue().async([job, post, archive, completion, readError, empty = data.empty()] {
            if (!empty) {
                job->upload(post, archive, completion);
                return;
            }
            // The completion goes first, so the error handler has returned and the archive is gone
            // when the status handler sees phase 4.
            completion(KTSupportLogPhaseFailed, readError);
            job->status(std::nullopt, KTSupportLogPhaseFailed);
        });
    } catch (const std::exception& e) {
        KTLogError("Exception @ %u: %s Backtrace: %s", kCollectionCatchLine, e.what(), "");
    }
}

} // namespace

// The constructor is private, which rules out make_shared. The log must be held by a shared_ptr
// for weak_from_this in submitWithHandler to work.
std::shared_ptr<KTSupportLog> KTSupportLog::create()
{
    return std::shared_ptr<KTSupportLog>(new KTSupportLog());
}

// Starts with every process name KTSupportUtils gives; the caller can edit the set through
// ancillaryProcesses().
KTSupportLog::KTSupportLog()
    : ancillaryProcesses_(KTSupportUtils::allProcessNames()), uploadURL_(KTAppSupportUploadURL())
{
}

void KTSupportLog::addCrashReport(const std::string& path)
{
    if (!path.empty())
        crashReports_.insert(path);
}

std::string KTSupportLog::screenshotName(const std::string& title)
{
    // A slash would make a folder inside the archive. "Disk: A/B" becomes "Disk- A-B".
    std::string name = title.empty() ? std::string("Window") : title;
    std::replace(name.begin(), name.end(), '/', '-');
    std::replace(name.begin(), name.end(), ':', '-');
    return name;
}

std::string KTSupportLog::infoDocument(bool isCrashReport, const std::string& email, const std::string& comment,
                                       const ns::Date& date)
{
    const BundleFacts facts = bundleFacts();
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.0f", date.timeIntervalSince1970());
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<info>\n";
    // Only the value is escaped; the element names are literals in this function and go in as they
    // are.
    auto element = [&](const char* name, const std::string& value) {
        xml += std::string("    <") + name + ">" + xmlText(value) + "</" + name + ">\n";
    };
    element("isCrashReport", isCrashReport ? "true" : "false");
    if (!email.empty())
        element("email", email);
    if (!comment.empty())
        element("comment", comment);
    element("date", seconds);
    element("product", facts.name);
    element("version", facts.version);
    element("build", facts.build);
    element("buildID", facts.buildID);
    element("buildTimestamp", facts.buildTimestamp);
    xml += "</info>";
    return xml;
}

void KTSupportLog::submitWithHandler(KTSupportLogStatusHandler statusHandler)
{
    if (!statusHandler)
        throw std::invalid_argument("nil statusHandler");
    // A weak pointer, so that a running collection does not keep the log alive. The address is
    // read when the upload starts, so a change made during collection still counts; if the log has
    // gone, the build's own address is used.
    std::weak_ptr<KTSupportLog> weak = weak_from_this();
    generatePostDictionary(
        statusHandler,
        [weak, statusHandler](const ns::Dict& post, const KTSupportLogArchive&, KTSupportLogCompletion completion) {
            auto self = weak.lock();
            upload(post, self ? self->uploadURL_ : std::string(KTAppSupportUploadURL()), statusHandler, completion);
        },
        qualityOfService_);
}

// Every ending calls the completion before the final status, so the archive has been dealt with
// when the status handler learns the outcome.
void KTSupportLog::upload(const ns::Dict& post, const std::string& url, const KTSupportLogStatusHandler& status,
                          const KTSupportLogCompletion& completion)
{
    status(ns::localized("Sending…"), KTSupportLogPhaseSending);
    if (url.empty()) {
        // This build names no place to send to.
        completion(KTSupportLogPhaseFailed, ns::Error::posix(ENOTSUP));
        status(std::nullopt, KTSupportLogPhaseFailed);
        return;
    }
    KTUploader::uploadPostData(
        post, url, [status](double fraction) { status(percentText("Sending (%.0f%%)…", fraction), KTSupportLogPhaseSending); },
        [status, completion](const std::optional<ns::Data>& reply, int httpStatus) {
            if (!reply) {
                completion(KTSupportLogPhaseFailed, ns::Error::posix(EHOSTUNREACH));
                status(std::nullopt, KTSupportLogPhaseFailed);
            } else if (httpStatus != 200 || reply->view() != "true") {
                // The comparison is exact: status 200 with "true" and a line end after it is still
                // refused.
                completion(KTSupportLogPhaseFailed, ns::Error::posix(EBADMSG));
                status(std::nullopt, KTSupportLogPhaseFailed);
            } else {
                completion(KTSupportLogPhaseSent, std::nullopt);
                status(std::nullopt, KTSupportLogPhaseSent);
            }
        });
}

void KTSupportLog::generatePostDictionary(KTSupportLogStatusHandler statusHandler, KTSupportLogUploadStep uploadStep,
                                          int qos)
{
    if (!statusHandler)
        throw std::invalid_argument("nil statusHandler");
    auto job = std::make_shared<Collection>();
    job->date = ns::Date::now();
    // Trimmed first, so that an address of blanks counts as empty and infoDocument leaves its
    // element out.
    const std::string email = NSString::kt_stringByTrimmingWhitespace(userEmail_.value_or(""));
    const std::string comment = NSString::kt_stringByTrimmingWhitespace(userComment_.value_or(""));
    job->isCrashReport = isCrashReport();
    job->productName = bundleFacts().name;
    job->info = infoDocument(job->isCrashReport, email, comment, job->date);
    // Called directly, before any work, so the caller has a status to show while the windows are
    // being grabbed.
    statusHandler(ns::localized("Collecting data…"), KTSupportLogPhaseCollecting);
    if (includeAppScreenshots_)
        job->shots = screenshots(excluded_);
    job->handler = handler_;
    job->crashReports = crashReports_;
    job->fullProfile = useFullSystemProfile_;
    job->fullLog = useFullSystemLog_;
    job->processes = ancillaryProcesses_;
    job->qos = qos;
    job->errorHandler = errorHandler_;
    // Moved only now, after its last use above.
    job->status = std::move(statusHandler);
    job->upload = std::move(uploadStep);
    // Nobody joins this thread: the caller returns at once and hears of the outcome through the
    // handlers.
    std::thread([job] { collect(job); }).detach();
}
