/*
 * Fetches URLs into destination files, running a limited number at once and queueing the rest. The
 * manager moves a request from requestQueue_ to downloads_ and starts it; the request gives the
 * URL session a temporary file and gets the answer back as a step posted to the main loop. That
 * step checks the answer, renames the file into place and reports to the manager, which frees the
 * slot, starts the next request and then calls the completion. A failed request may come back
 * after its back-off delay. The lists and the request state have no lock, so calls belong on the
 * main loop's thread.
 */
#include "appframework/download_manager.h"

#include "appframework/network_connection.h"
#include "base/utilities.h"
#include "platform/crypto/digest.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"
#include "platform/net/url_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

namespace {

constexpr double kFirstBackoff = 120.0;
constexpr double kLongestBackoff = 3600.0;
constexpr char kNSURLErrorKey[] = "NSErrorFailingURLKey";

// The permission bits a new file gets under the process's umask.
mode_t newFileMode()
{
    // umask() can report the mask only by setting it for the whole process, which would affect
    // files that other threads create meanwhile; reading the kernel's status text changes nothing.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) == 0) {
            try {
                // stoul skips the blank after the colon and reads octal: a mask of 0022 gives 0666
                // & ~0022 = 0644, and 0077 gives 0600. Text that is no number throws and ends in
                // the fallback below.
                return static_cast<mode_t>(0666 & ~std::stoul(line.substr(6), nullptr, 8));
            } catch (const std::exception&) {
                break;
            }
        }
    }
    return 0644;
}

// "/a/b.txt" gives "/a", "/b.txt" gives "/", and a bare "b.txt" gives ".", so the result can be
// used as a folder in each case.
std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string leafNameOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Domain and code are carried over unchanged, so a completion can still tell the session's errors
// apart.
ns::Error urlError(const ns::URLError& e)
{
    ns::Dict info;
    info.set(ns::NSLocalizedDescriptionKey, ns::Value(e.description));
    info.set(kNSURLErrorKey, ns::Value(e.failingURL));
    return ns::Error(e.domain, e.code, std::move(info));
}

std::string hex(const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// hex() writes lower case only, so an expected digest given in capitals has to be lowered before
// the two are compared.
std::string lowered(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

} // namespace

// One attempt's temporary file: made in the destination's folder, removed
// unless it was renamed into place.
struct KTDownloadRequest::Attempt {
    int fd = -1;
    std::string path;
    // Weak because the task's handler holds the attempt; a strong pointer back could keep both
    // alive for good.
    std::weak_ptr<ns::URLSessionDataTask> task;

    // path is set only after the file was created and cleared once it was renamed, so the unlink
    // here removes a leftover and not a finished download.
    ~Attempt()
    {
        if (fd >= 0)
            ::close(fd);
        if (!path.empty())
            ::unlink(path.c_str());
    }
};

// --- the request ---------------------------------------------------------------------------

KTDownloadRequest::KTDownloadRequest(std::weak_ptr<KTDownloadManager> manager, ns::URLRequest request,
                                     std::string destination)
    : request_(std::move(request)), manager_(std::move(manager)), destination_(std::move(destination))
{
}

// The constructor is private, so make_shared cannot reach it. The object must be owned by a
// shared_ptr, since start() and the reports to the manager use shared_from_this().
std::shared_ptr<KTDownloadRequest> KTDownloadRequest::initWithManager(const std::shared_ptr<KTDownloadManager>& manager,
                                                                      ns::URLRequest request, std::string destination)
{
    return std::shared_ptr<KTDownloadRequest>(new KTDownloadRequest(manager, std::move(request), std::move(destination)));
}

// The session's handler holds only a weak pointer to the request, so an answer that arrives after
// this finds no request and just drops its temporary file.
KTDownloadRequest::~KTDownloadRequest()
{
    if (download_)
        download_->cancel();
}

// Headers, cache policy, expected digest and completion do not count: two requests that differ
// only in these are duplicates to the queue.
bool KTDownloadRequest::isEqual(const KTDownloadRequest& other) const
{
    return URL() == other.URL() && destination_ == other.destination_;
}

// Repeated failures give 120, 240, 480, 960, 1920 and then 3600 seconds, as the next doubling,
// 3840, is cut to the limit. It runs before the manager hears of the failure, because the manager
// reads the delay to time the retry.
void KTDownloadRequest::incrementBackoffDelay()
{
    if (backoffDelay_ <= 0)
        backoffDelay_ = kFirstBackoff;
    else
        backoffDelay_ = std::min(backoffDelay_ * 2, kLongestBackoff);
}

void KTDownloadRequest::start()
{
    // A retry uses the same object, so the mark of an earlier 304 answer must not carry over.
    notModified_ = false;
    download_ = startDownloadTask();
    if (download_)
        return;
    KTLogWarning("Failed to start download from %s", URL().c_str());
    ns::Dict info;
    info.set(ns::NSLocalizedDescriptionKey,
             ns::Value(ns::Bundle::mainBundle()->localizedString("Could not start download.")));
    info.set(kNSURLErrorKey, ns::Value(URL()));
    const ns::Error error = ns::Error::posix(ENOMEM, std::move(info));
    // The request's own failure step does nothing while download_ is null, so the delay is raised
    // here and the manager is addressed directly.
    incrementBackoffDelay();
    auto manager = manager_.lock();
    if (!manager)
        return;
    std::weak_ptr<KTDownloadManager> weakManager = manager;
    auto self = shared_from_this();
    // Posted, not called: startDownload adds the request to downloads_ only after start() returns.
    // A direct call would remove it before it was added, and it would then hold a slot with
    // nothing running.
    manager->environment().mainLoop->post([weakManager, self, error] {
        if (auto m = weakManager.lock())
            m->downloadDidFailWithError(self, error);
    });
}

std::shared_ptr<ns::URLSessionDataTask> KTDownloadRequest::startDownloadTask()
{
    auto manager = manager_.lock();
    if (!manager)
        return nullptr;
    auto attempt = std::make_shared<Attempt>();
    // The temporary file shares the destination's folder, and so normally its file system, which
    // rename needs. "/a/b.txt" gives "/a/.b.txt.XXXXXX.download", with the X's replaced by
    // mkostemps.
    std::string pattern = folderOf(destination_) + "/." + leafNameOf(destination_) + ".XXXXXX.download";
    // 9 is the length of the suffix ".download", which mkostemps must leave alone. It fails, for
    // example, when the folder does not exist; start() then reports the failure.
    attempt->fd = ::mkostemps(pattern.data(), 9, O_CLOEXEC);
    if (attempt->fd < 0)
        return nullptr;
    // pattern now holds the real name. mkostemps creates the file with mode 0600, so the mode is
    // then set to what an ordinary new file would get.
    attempt->path = pattern;
    ::fchmod(attempt->fd, newFileMode());

    // A strong pointer would let a running transfer keep its own request alive, and the destructor
    // could not cancel it.
    std::weak_ptr<KTDownloadRequest> weak = weak_from_this();
    std::shared_ptr<ns::RunLoop> main = manager->environment().mainLoop;
    auto task = manager->environment().session->downloadTaskWithRequest(
        request_, attempt->fd,
        [weak, main, attempt](ns::URLBytes data, const ns::URLResponse* response, const ns::URLError* error) {
            // The answer is copied into values because the posted step runs later, when the
            // pointers passed to this handler may no longer be valid.
            std::optional<ns::URLResponse> head;
            if (response)
                head = *response;
            std::optional<ns::URLError> failure;
            if (error)
                failure = *error;
            // The temporary file lives in the attempt until this step ran.
            main->post([weak, attempt, data, head, failure] {
                if (auto self = weak.lock())
                    self->attemptEnded(attempt, data, head, failure);
            });
        });
    // Set before resume(), so that attemptEnded can match the attempt with download_ however
    // quickly the answer comes.
    attempt->task = task;
    task->resume();
    return task;
}

void KTDownloadRequest::attemptEnded(const std::shared_ptr<Attempt>& attempt, ns::URLBytes,
                                     std::optional<ns::URLResponse> response, std::optional<ns::URLError> error)
{
    // A copy of its own, as the finish and failure steps reset download_ while the task is still
    // in use here.
    auto task = download_;
    // The answer of an attempt that was cancelled or replaced is not ours.
    if (!task || attempt->task.lock() != task)
        return;
    if (error) {
        if (error->domain == ns::NSURLErrorDomain && error->code == ns::URLErrorCancelled)
            return;
        downloadDidFailWithError(task, urlError(*error));
        return;
    }
    // Without a response the status counts as 0, which falls under the failure for codes outside
    // 200 to 299.
    const int status = response ? response->statusCode : 0;
    if (status == 304) {
        cancelUnmodifiedResourceDownload();
        return;
    }
    // Only a successful answer is the file; an error page is not.
    if (status < 200 || status > 299) {
        ns::Dict info;
        info.set(ns::NSLocalizedDescriptionKey, ns::Value("The server answered with HTTP status " +
                                                          std::to_string(status) + "."));
        info.set(kNSURLErrorKey, ns::Value(URL()));
        downloadDidFailWithError(task, ns::Error(ns::NSURLErrorDomain, ns::URLErrorBadServerResponse, std::move(info)));
        return;
    }
    // The data must reach the disk before the rename: after a crash the destination name could
    // otherwise stand for a file whose content was never written.
    if (::fsync(attempt->fd) != 0) {
        downloadDidFailWithError(task, ns::Error::fromErrno());
        return;
    }
    // An empty expected digest means no check. The digest is taken from the open descriptor,
    // rewound to its start, and a failure to compute it is treated like a mismatch.
    if (!expectedSHA256_.empty()) {
        std::error_code ec;
        ::lseek(attempt->fd, 0, SEEK_SET);
        const auto digest = crypto::digest_fd(crypto::Algorithm::sha256, attempt->fd, ec);
        if (!digest || hex(*digest) != lowered(expectedSHA256_)) {
            ns::Dict info;
            info.set(ns::NSLocalizedDescriptionKey,
                     ns::Value("The downloaded file does not have the expected SHA-256 digest."));
            info.set(kNSURLErrorKey, ns::Value(URL()));
            downloadDidFailWithError(task, ns::Error::posix(EBADMSG, std::move(info)));
            return;
        }
    }
    // rename replaces an existing destination in one step, so a reader sees either the old file or
    // the whole new one. If it fails, the attempt keeps its path and the temporary file is
    // removed.
    if (::rename(attempt->path.c_str(), destination_.c_str()) != 0) {
        ns::Dict info;
        info.set(ns::NSFilePathErrorKey, ns::Value(destination_));
        downloadDidFailWithError(task, ns::Error::fromErrno(std::move(info)));
        return;
    }
    attempt->path.clear(); // in place now: nothing to remove
    downloadDidFinish(task);
}

// With download_ empty, a late answer of the cancelled task no longer matches in attemptEnded and
// is dropped without a report.
void KTDownloadRequest::cancel()
{
    if (download_)
        download_->cancel();
    download_.reset();
}

// A 304 answer is reported as a failure with ENODATA, and the destination stays as it is.
// notModified_ is set before the report so that the completion can recognise the case and decline
// a retry; download_ must still be set, or nothing would be reported.
void KTDownloadRequest::cancelUnmodifiedResourceDownload()
{
    auto task = download_;
    if (task)
        task->cancel();
    notModified_ = true;
    downloadDidFailWithError(task, ns::Error::posix(ENODATA));
}

// The manager calls the completion from within this step, before download_ is reset, so
// isRunning() is still true inside the completion.
void KTDownloadRequest::downloadDidFinish(const std::shared_ptr<ns::URLSessionDataTask>&)
{
    if (download_) {
        resetBackoffDelay();
        if (auto manager = manager_.lock())
            manager->downloadDidFinish(shared_from_this());
    }
    download_.reset();
}

// The delay is raised before the manager is called, so a first failure is retried after 120
// seconds and not after 0.
void KTDownloadRequest::downloadDidFailWithError(const std::shared_ptr<ns::URLSessionDataTask>&, const ns::Error& error)
{
    if (download_) {
        incrementBackoffDelay();
        if (auto manager = manager_.lock())
            manager->downloadDidFailWithError(shared_from_this(), error);
    }
    download_.reset();
}

// --- the manager ---------------------------------------------------------------------------

KTDownloadManager::KTDownloadManager(Environment environment) : env_(std::move(environment))
{
    if (!env_.session)
        env_.session = ns::URLSession::sessionWithConfiguration(
            ns::URLSessionConfiguration::ephemeralSessionConfiguration());
    if (!env_.mainLoop)
        env_.mainLoop = ns::RunLoop::main();
    // The online test and the sender of its notification are defaulted together; a caller that
    // supplies its own test also keeps its own monitor value.
    if (!env_.connected) {
        env_.connected = [] { return KTNetworkConnectionMonitor::sharedConnectionMonitor().connected(); };
        env_.monitor = &KTNetworkConnectionMonitor::sharedConnectionMonitor();
    }
    if (!env_.center)
        env_.center = &ns::NotificationCenter::defaultCenter();
}

std::shared_ptr<KTDownloadManager> KTDownloadManager::create()
{
    return create(Environment{});
}

// The observer is added here and not in the constructor because a weak pointer to the manager
// exists only once a shared_ptr owns it. Capturing it weakly keeps the notification centre from
// holding the manager alive.
std::shared_ptr<KTDownloadManager> KTDownloadManager::create(Environment environment)
{
    std::shared_ptr<KTDownloadManager> manager(new KTDownloadManager(std::move(environment)));
    std::weak_ptr<KTDownloadManager> weak = manager;
    manager->observer_ = manager->env_.center->addObserver(KTNetworkConnectionMonitorDidConnectNotification,
                                                           manager->env_.monitor, nullptr,
                                                           [weak](const ns::Notification&) {
                                                               if (auto m = weak.lock())
                                                                   m->networkDidConnect();
                                                           });
    return manager;
}

KTDownloadManager& KTDownloadManager::sharedDownloadManager()
{
    static const std::shared_ptr<KTDownloadManager> shared = create();
    return *shared;
}

// Delayed restarts are registered with this as their tag, which is how they are found and
// cancelled here.
KTDownloadManager::~KTDownloadManager()
{
    env_.center->removeObserver(observer_);
    ns::cancelPerforms(*env_.mainLoop, this);
}

ns::URLRequest KTDownloadManager::requestWithURL(const std::string& url)
{
    ns::URLRequest request;
    request.url = url;
    request.cachePolicy = ns::URLRequestCachePolicy::useProtocolCachePolicy;
    request.timeoutInterval = 10;
    return request;
}

ns::URLRequest KTDownloadManager::requestWithURL(const std::string& url, ns::URLRequestCachePolicy cachePolicy,
                                                 double timeoutInterval,
                                                 std::optional<std::chrono::system_clock::time_point> ifModifiedSince)
{
    ns::URLRequest request;
    request.url = url;
    request.cachePolicy = cachePolicy;
    request.timeoutInterval = timeoutInterval;
    request.headerFields.emplace_back("Accept-Encoding", "gzip");
    // A date that cannot be written in HTTP form leaves the header out, so the request becomes an
    // unconditional one.
    if (ifModifiedSince) {
        const std::string date = KTHTTPDateString(*ifModifiedSince);
        if (!date.empty())
            request.setValue(date, "If-Modified-Since");
    }
    return request;
}

// The digest is read only when an attempt ends, so a caller on the main loop can still set it on
// the returned request. A duplicate is returned as well, but it is not queued and its completion
// is not called.
std::shared_ptr<KTDownloadRequest> KTDownloadManager::download(const ns::URLRequest& request,
                                                               const std::string& destination,
                                                               KTDownloadRequest::Completion completion)
{
    auto r = KTDownloadRequest::initWithManager(shared_from_this(), request, destination);
    r->setCompletion(std::move(completion));
    enqueue(r);
    return r;
}

std::shared_ptr<KTDownloadRequest> KTDownloadManager::download(const ns::URLRequest& request,
                                                               const std::string& destination,
                                                               std::shared_ptr<KTDownloadManagerDelegate> delegate)
{
    // The completion shares ownership of the delegate, which therefore lives at least as long as
    // the request keeps it. Success returns false, as there is nothing to retry.
    KTDownloadRequest::Completion completion;
    if (delegate) {
        completion = [delegate](const std::shared_ptr<KTDownloadRequest>& r, const ns::Error* error) {
            if (error)
                return delegate->downloadDidFailWithError(r, *error);
            delegate->downloadDidFinish(r);
            return false;
        };
    }
    return download(request, destination, std::move(completion));
}

// Compares by URL and destination, while removal from the lists goes by pointer: an equal but
// separate request is refused, yet it cannot remove the one already listed.
bool KTDownloadManager::contains(const std::vector<std::shared_ptr<KTDownloadRequest>>& list,
                                 const KTDownloadRequest& request)
{
    for (const auto& r : list)
        if (r->isEqual(request))
            return true;
    return false;
}

void KTDownloadManager::enqueue(const std::shared_ptr<KTDownloadRequest>& request)
{
    if (contains(requestQueue_, *request) || contains(downloads_, *request)) {
        KTLogError("Unhandled duplicate request for download from %s", request->URL().c_str());
        return;
    }
    requestQueue_.push_back(request);
    KTLogDebug("Queued download from %s", request->URL().c_str());
    dequeue();
}

// Runs after each enqueue, after each ended download and when the network returns. A changed limit
// takes effect at the next of these, and lowering it stops nothing that already runs. No
// completion runs inside the loop, since even a failed start is reported by a posted step.
void KTDownloadManager::dequeue()
{
    if (!env_.connected()) {
        KTLogDebug("Internet connection appears to be offline, download queue disabled.");
        return;
    }
    while (downloads_.size() < simultaneousDownloads_ && !requestQueue_.empty()) {
        auto request = requestQueue_.front();
        requestQueue_.erase(requestQueue_.begin());
        KTLogDebug("Dequeued download from %s", request->URL().c_str());
        startDownload(request);
    }
}

void KTDownloadManager::startDownload(const std::shared_ptr<KTDownloadRequest>& request)
{
    KTLogDebug("Started download from %s", request->URL().c_str());
    request->start();
    // Added even when the start failed; the failure posted by start() takes it out again.
    downloads_.push_back(request);
}

// While the delay ran, the request was in neither list, so an equal one may have been queued; that
// one then does the work. An equal one already running is refused by enqueue.
void KTDownloadManager::restartDownload(const std::shared_ptr<KTDownloadRequest>& request)
{
    if (contains(requestQueue_, *request))
        return;
    KTLogDebug("Restart download after %g from %s", request->backoffDelay(), request->URL().c_str());
    enqueue(request);
}

// Callers pass a pointer of their own, not a reference into downloads_, because erase moves the
// elements while it still compares with request.
void KTDownloadManager::downloadDidComplete(const std::shared_ptr<KTDownloadRequest>& request)
{
    std::erase(downloads_, request);
    dequeue();
}

// The slot is freed and refilled before the completion runs, so a slow completion does not delay
// the start of the next download. Its result is ignored on success.
void KTDownloadManager::downloadDidFinish(const std::shared_ptr<KTDownloadRequest>& request)
{
    downloadDidComplete(request);
    if (request->completion())
        request->completion()(request, nullptr);
}

// Without a completion, or when it returns false, the request is dropped here. Otherwise the
// delayed step holds it until the restart, and meanwhile it takes up no slot.
void KTDownloadManager::downloadDidFailWithError(const std::shared_ptr<KTDownloadRequest>& request,
                                                 const ns::Error& error)
{
    downloadDidComplete(request);
    if (request->completion() && request->completion()(request, &error)) {
        std::weak_ptr<KTDownloadManager> weak = weak_from_this();
        ns::performAfterDelay(
            *env_.mainLoop, ns::fromSeconds(request->backoffDelay()),
            [weak, request] {
                if (auto self = weak.lock())
                    self->restartDownload(request);
            },
            this);
    }
}

// Looks the request up by pointer, so an equal request made separately does not cancel this one.
void KTDownloadManager::cancelDownload(const std::shared_ptr<KTDownloadRequest>& request)
{
    const bool queued = std::find(requestQueue_.begin(), requestQueue_.end(), request) != requestQueue_.end();
    const bool running = std::find(downloads_.begin(), downloads_.end(), request) != downloads_.end();
    if (!queued && !running)
        return;
    request->cancel();
    std::erase(requestQueue_, request);
    std::erase(downloads_, request);
}

void KTDownloadManager::networkDidConnect()
{
    KTLogDebug("Internet connection appears to be online, download queue enabled.");
    // dequeue asks connected() again, so a notification that is already out of date starts
    // nothing.
    dequeue();
}

std::string KTHTTPDateString(std::chrono::system_clock::time_point date)
{
    // The names are fixed English ones because HTTP requires them; strftime would follow the
    // process's locale.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Rounds down to whole seconds, also before 1970: half a second before the epoch becomes -1,
    // which is 23:59:59 on 31 December 1969.
    const std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(date));
    std::tm tm{};
    // The format has room for four year digits only; other years, and times gmtime_r cannot
    // convert, give empty text, which requestWithURL takes as no date.
    if (!::gmtime_r(&t, &tm) || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999)
        return {};
    // The text is 29 characters long: time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT", with tm_wday 4
    // picking "Thu" and tm_mon 0 picking "Jan".
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}
