/*
 * Finds crash reports that have not been dealt with yet and either shows them in a window, where
 * the user can send, save or decline, or submits them silently when the defaults allow it. Two
 * lists carry the state: existing_, the handled reports kept in the defaults, and new_, the result
 * of the latest search, unset until one starts. A search filters against existing_; closing the
 * window or a successful silent send merges the reports into it and stores it, which keeps them
 * out of later searches. Search results reach the window code on the main queue.
 */
#include "uikit/support/crash_reporter.h"

#include "appframework/build_info.h"
#include "base/string_extensions.h"
#include "base/utilities.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/main_queue.h"
#include "platform/qt/alert.h"
#include "uikit/alert.h"
#include "uikit/support/support_archive_saving.h"
#include "uikit/support/support_utils.h"
#include "uikit/support/support_window_parts.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

namespace {


// glibc derives this name from argv[0] by cutting everything up to the last slash, so it follows
// how the program was started: "/opt/x/tool" gives "tool".
std::string processName()
{
    return program_invocation_short_name;
}

// Items that are not dictionaries, or that lack a path or date, are left out without an error, so
// one damaged entry does not cost the rest of the list.
std::vector<KTCrashReport> recordsFromDefaults(const ns::UserDefaults& defaults)
{
    std::vector<KTCrashReport> records;
    if (auto list = defaults.arrayForKey(KTCrashReporterReportsKey))
        for (const auto& item : *list)
            if (const ns::Dict* dict = item.dictPtr())
                if (auto record = KTCrashReport::fromDictionary(*dict))
                    records.push_back(*record);
    return records;
}

} // namespace

ns::Dict KTCrashReport::dictionary() const
{
    ns::Dict dict;
    dict.set(KTReportPathKey, path);
    dict.set(KTReportDateKey, date);
    return dict;
}

std::optional<KTCrashReport> KTCrashReport::fromDictionary(const ns::Dict& dict)
{
    auto path = dict.string(KTReportPathKey);
    auto date = dict.date(KTReportDateKey);
    if (!path || !date)
        return std::nullopt;
    return KTCrashReport{*path, *date};
}

// The report's date is the file's modification time with its fraction: 1700000000 s and 250000000
// ns give 1700000000.25. A file rewritten later therefore gets another date under the same path.
// nullopt means that stat failed, which pruned uses as its test for a file that is gone.
std::optional<KTCrashReport> KTCrashReporter::reportAtPath(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    const double seconds = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    return KTCrashReport{path, ns::Date::fromUnixTime(seconds)};
}

// Instances have to live in a shared_ptr: the methods below use weak_from_this and
// shared_from_this, and the latter throws when no shared_ptr owns the object.
std::shared_ptr<KTCrashReporter> KTCrashReporter::create(std::shared_ptr<ns::UserDefaults> defaults)
{
    return std::shared_ptr<KTCrashReporter>(new KTCrashReporter(std::move(defaults)));
}

KTCrashReporter::KTCrashReporter(std::shared_ptr<ns::UserDefaults> defaults)
    : defaults_(defaults ? std::move(defaults) : ns::UserDefaults::standardUserDefaults()),
      supportLog_(KTSupportLog::create())
{
    // Reads through defaults_, because the parameter may have been moved from by now. The pruning
    // here changes the list in memory only; the defaults get the shorter list with the next
    // updateExistingReportsUsingNewReports.
    existing_ = pruned(recordsFromDefaults(*defaults_));
}

KTCrashReporter::~KTCrashReporter()
{
    // The dialog is created without a parent, so no other widget deletes it.
    if (window_)
        delete window_.data();
}

// Keeps a record only while it is young enough and its file can still be found. The age is taken
// from the recorded date, not from the file's present one; the fresh lookup serves only to see
// whether the file exists.
std::vector<KTCrashReport> KTCrashReporter::pruned(std::vector<KTCrashReport> reports) const
{
    const ns::Date oldest = ns::Date::now().addingTimeInterval(-KTCrashReportMaxAge);
    std::erase_if(reports, [&](const KTCrashReport& r) {
        auto now = reportAtPath(r.path);
        return r.date < oldest || !now;
    });
    return reports;
}

bool KTCrashReporter::shouldShowWindowForReports(const std::vector<KTCrashReport>& reports,
                                                 const std::set<std::string>& names)
{
    return std::any_of(reports.begin(), reports.end(), [&](const KTCrashReport& r) {
        return KTSupportUtils::crashReportPathMatchesAnyProcessName(r.path, names);
    });
}

// The age limit is the same one that pruned applies. Both have to agree: a report that pruned
// drops from existing_ for its age would otherwise count as new again at the next search.
bool KTCrashReporter::isNewReport(const KTCrashReport& report) const
{
    const ns::Date oldest = ns::Date::now().addingTimeInterval(-KTCrashReportMaxAge);
    if (report.date < oldest)
        return false;
    return std::find(existing_.begin(), existing_.end(), report) == existing_.end();
}

// Runs block exactly once, on the calling thread and before returning, also when nothing was found
// (with an empty vector). Callers that need the main queue have to switch to it themselves.
void KTCrashReporter::loadCrashReports(const std::function<void(std::vector<KTCrashReport>)>& block)
{
    std::vector<KTCrashReport> found;
    if (auto paths = KTSupportUtils::crashReportsForProcesses(supportLog_->ancillaryProcesses()))
        for (const auto& path : *paths)
            if (auto record = reportAtPath(path); record && isNewReport(*record))
                found.push_back(*record);
    block(std::move(found));
}

void KTCrashReporter::submitNewCrashReportsShowingWindowOnlyForThisProcess()
{
    submitNewCrashReportsShowingWindowOnlyFor({processName()});
}

// names matter only on the silent path, where they decide between the window and sending. Without
// the always-send setting, or with the always-show one, the window opens for new reports of any
// program found.
void KTCrashReporter::submitNewCrashReportsShowingWindowOnlyFor(const std::set<std::string>& names)
{
    // Nothing is sent unasked unless the user chose so; then only reports
    // of the suite's other programs (the only ones the search finds), and
    // this program's own crash still opens the window.
    const bool alwaysSend = defaults_->boolForKey(KTCrashReporterAlwaysSendKey, false);
    if (!alwaysSend || defaults_->boolForKey(KTCrashReporterAlwaysShowUIKey, false)) {
        showWindowIfNewCrashReportsExists();
        return;
    }
    std::weak_ptr<KTCrashReporter> weak = weak_from_this();
    loadCrashReports([weak, names](std::vector<KTCrashReport> records) {
        const bool own = shouldShowWindowForReports(records, names);
        ns::mainQueue().async([weak, records, own] {
            auto self = weak.lock();
            if (!self)
                return;
            // Must be set before the window call below: with new_ filled,
            // showWindowIfNewCrashReportsExists skips its own search and goes straight to showing
            // these records.
            self->new_ = records;
            if (own)
                self->showWindowIfNewCrashReportsExists();
            else
                self->sendSilentCrashReportIncludingReports(records);
        });
    });
}

// Works in two passes. The first call finds new_ unset, starts the search on a thread and returns;
// the block on the main queue then fills new_ and calls this method again, which now shows the
// window, or returns if the list is empty. As new_ stays set afterwards, later calls show the same
// result and do not search again.
void KTCrashReporter::showWindowIfNewCrashReportsExists()
{
    if (!new_) {
        new_ = std::vector<KTCrashReport>{}; // a second call meanwhile does nothing
        std::weak_ptr<KTCrashReporter> weak = weak_from_this();
        // The thread gets a strong reference because the search uses supportLog_ and existing_
        // throughout. The block for the main queue gets only the weak one, so a queued result does
        // not keep the reporter alive.
        auto self = shared_from_this();
        std::thread([self, weak] {
            self->loadCrashReports([weak](std::vector<KTCrashReport> records) {
                ns::mainQueue().async([weak, records] {
                    if (auto me = weak.lock()) {
                        me->new_ = records;
                        me->showWindowIfNewCrashReportsExists();
                    }
                });
            });
        }).detach();
        return;
    }
    if (new_->empty())
        return;
    QStringList names;
    for (const auto& record : *new_) {
        // The paths go to the support log before the window appears, so that Send and Save both
        // work on a log that has them.
        supportLog_->addCrashReport(record.path);
        names << KTSupportText(std::filesystem::path(record.path).filename().string());
    }
    // Called for its effect: it builds the dialog on first use, and reports_ is not set before
    // that.
    window();
    reports_->setText(KTSupportText(ns::localized("Reports:")) + "\n" + names.join("\n"));
    enableUI(true);
    showStatus(std::nullopt);
    window_->adjustSize();
    window_->show();
    window_->raise();
}

// Sends without any window. The user's stored e-mail address is not used as the sender but added
// to the comment as a possible contact; the sender is the no-reply address, or none when that is
// empty.
void KTCrashReporter::sendSilentCrashReportIncludingReports(const std::vector<KTCrashReport>& reports)
{
    if (reports.empty())
        return;
    supportLog_->setQualityOfService(17);
    for (const auto& record : reports)
        supportLog_->addCrashReport(record.path);
    const std::string noReply = KTAppSupportNoReplyAddress();
    supportLog_->setUserEmail(noReply.empty() ? std::nullopt : std::optional<std::string>(noReply));
    std::string comment = ns::localized("Automatic crash report.");
    if (auto email = defaults_->stringForKey(KTCrashReporterEmailKey); email && !email->empty())
        comment += NSString::stringByFillingPlaceholders(" Possible contact: %@", {*email});
    supportLog_->setUserComment(comment);
    std::weak_ptr<KTCrashReporter> weak = weak_from_this();
    // The handler carries its own copy of the reports, so exactly the ones submitted here are
    // marked as handled, whatever new_ holds by then.
    supportLog_->submitWithHandler([weak, reports](const std::optional<std::string>&, int phase) {
        if (phase != KTSupportLogPhaseSent)
            return; // a failed send is tried again at the next launch
        if (auto self = weak.lock())
            self->updateExistingReportsUsingNewReports(reports);
    });
}

// Merges without duplicates, prunes, then writes the whole list in place of the stored one. With A
// and B stored and B and C passed in, the result is A, B, C; if A's file has been deleted
// meanwhile, it is B, C. An empty argument still prunes and stores.
void KTCrashReporter::updateExistingReportsUsingNewReports(const std::vector<KTCrashReport>& reports)
{
    for (const auto& report : reports)
        if (std::find(existing_.begin(), existing_.end(), report) == existing_.end())
            existing_.push_back(report);
    existing_ = pruned(existing_);
    ns::Array list;
    for (const auto& report : existing_)
        list.push_back(report.dictionary());
    defaults_->setObject(KTCrashReporterReportsKey, list);
    ns::Error error;
    // A failed write is only logged. existing_ already holds the merged list, so this run still
    // treats the reports as handled, while the next launch may find them new again.
    if (!defaults_->synchronize(&error))
        KTLogError("crash reporter: the handled reports cannot be stored: %s", error.localizedDescription().c_str());
}

// nullopt clears the text. Before the window is built there is no label, and the call does
// nothing.
void KTCrashReporter::showStatus(const std::optional<std::string>& status)
{
    if (status_)
        status_->setText(KTSupportText(status.value_or("")));
}

// Builds the window if need be, so the controls exist. send_ is the exception: it stays null when
// no upload address is set up.
void KTCrashReporter::enableUI(bool enabled)
{
    window();
    cancel_->setEnabled(enabled);
    if (send_)
        send_->setEnabled(enabled);
    save_->setEnabled(enabled);
    comments_->setEnabled(enabled);
    email_->setEnabled(enabled);
}

// The tags are given by the connections in buildWindow: 0 declines, 1 sends, 2 saves. Other values
// are ignored.
void KTCrashReporter::buttonAction(int tag)
{
    switch (tag) {
    case 0:
        close();
        break;
    case 1:
        if (!send_)
            return;
        // Stored before sending, so the address is prefilled next time even if this submission
        // fails.
        defaults_->setObject(KTCrashReporterEmailKey, email_->text().trimmed().toStdString());
        (void)defaults_->synchronize();
        sendCrashReport();
        break;
    case 2:
        saveCrashReport();
        break;
    default:
        break;
    }
}

// Locks the controls for the whole submission, which also prevents a second one from being started
// meanwhile. The handler unlocks them only on failure, so the user can try again with the text
// still in place; after success they stay locked until the window closes.
void KTCrashReporter::sendCrashReport()
{
    enableUI(false);
    KTSetSupportProgressRunning(progress_, true);
    supportLog_->setUserEmail(email_->text().toStdString());
    supportLog_->setUserComment(comments_->toPlainText().toStdString());
    std::weak_ptr<KTCrashReporter> weak = weak_from_this();
    supportLog_->submitWithHandler([weak](const std::optional<std::string>& status, int phase) {
        auto self = weak.lock();
        if (!self || !self->window_)
            return;
        self->showStatus(status);
        if (phase == KTSupportLogPhaseSent) {
            KTSetSupportProgressRunning(self->progress_, false);
            self->showStatus(ns::localized("Thank you!"));
            // Leaves the thanks readable for 1.5 seconds. The window is the timer's context
            // object, so the call is dropped if the dialog is destroyed first. close() is also
            // what records the reports as handled after a send.
            QTimer::singleShot(1500, self->window_, [weak] {
                if (auto me = weak.lock())
                    me->close();
            });
        } else if (phase == KTSupportLogPhaseFailed) {
            KTSetSupportProgressRunning(self->progress_, false);
            self->enableUI(true);
            self->showStatus(std::nullopt);
            auto alert = ns::alertWithStyle(ns::AlertStyle::Warning, ns::localized("An error occurred while sending."),
                                            ns::localized("Please try again."), {ns::localized("OK")});
            KTAlertBeginSheetForWindow(alert, self->window_, nullptr);
        }
    });
}

// Collects the same data as a send but hands the archive to a save dialog instead. The first
// callback follows the collecting and its failure, the second gets the finished archive.
void KTCrashReporter::saveCrashReport()
{
    enableUI(false);
    supportLog_->setUserEmail(email_->text().toStdString());
    supportLog_->setUserComment(comments_->toPlainText().toStdString());
    std::weak_ptr<KTCrashReporter> weak = weak_from_this();
    supportLog_->generatePostDictionary(
        [weak](const std::optional<std::string>& status, int phase) {
            auto self = weak.lock();
            if (self && phase == KTSupportLogPhaseCollecting)
                self->showStatus(status);
            if (self && phase == KTSupportLogPhaseFailed) {
                self->enableUI(true);
                self->showStatus(ns::localized("The report could not be collected."));
            }
        },
        [weak](const ns::Dict&, const KTSupportLogArchive& archive, KTSupportLogCompletion completion) {
            auto self = weak.lock();
            if (!self || !self->window_) {
                // completion has to be called on every way out of this callback, here too, where
                // there is no window left to ask in.
                completion(KTSupportLogPhaseFailed, ns::Error::posix(ECANCELED));
                return;
            }
            KTSaveSupportArchive(self->window_, archive.path, ns::localized("Save the crash report to send it yourself."),
                                 [weak, completion](bool saved) {
                                     // Reported as cancelled even when the file was saved, since
                                     // nothing was uploaded. It comes before the lines below, so
                                     // that their status text has the last word should this call
                                     // set one through the first callback.
                                     completion(KTSupportLogPhaseFailed, ns::Error::posix(ECANCELED));
                                     auto me = weak.lock();
                                     if (!me)
                                         return;
                                     me->enableUI(true);
                                     me->showStatus(saved ? ns::localized("Saved.") : std::string());
                                     // A saved report counts as dealt with, and close() records
                                     // it. After a cancelled save the window stays open with its
                                     // controls enabled.
                                     if (saved)
                                         me->close();
                                 });
        },
        supportLog_->qualityOfService());
}

// Sending, saving and declining all end here, so a declined report is recorded as handled too.
// Closing a visible QDialog also emits rejected, whose handler in buildWindow merges the same list
// once more; the duplicate check in the merge makes that second pass add nothing twice.
void KTCrashReporter::close()
{
    if (new_)
        updateExistingReportsUsingNewReports(*new_);
    if (window_)
        window_->close();
}

QDialog* KTCrashReporter::window()
{
    if (!window_)
        buildWindow();
    return window_;
}

void KTCrashReporter::buildWindow()
{
    window_ = new QDialog(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint);
    window_->setObjectName("CrashReporter");
    window_->setWindowTitle(KTSupportText(ns::localized("Problem Report")));
    window_->setAccessibleName(window_->windowTitle());
    auto* layout = new QVBoxLayout(window_);

    std::string message = ns::localized(
        "APP quit unexpectedly. Sending the report below helps to find the cause; nothing is sent unless you "
        "choose to.");
    // Moves past the inserted name before searching on. With a process called "MyAPP" the first
    // hit at 0 puts at to 5, behind the name; a search from 0 would find the "APP" inside it and
    // never end.
    for (std::size_t at = message.find("APP"); at != std::string::npos; at = message.find("APP", at))
        message.replace(at, 3, processName()), at += processName().size();
    message_ = new QLabel(KTSupportText(message));
    message_->setObjectName("messageTextField");
    message_->setWordWrap(true);
    message_->setAccessibleName(KTSupportText(ns::localized("Message")));
    layout->addWidget(message_);

    reports_ = new QLabel;
    reports_->setObjectName("reports");
    reports_->setAccessibleName(KTSupportText(ns::localized("Reports")));
    reports_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    reports_->setWordWrap(true);
    layout->addWidget(reports_);

    auto* form = new QFormLayout;
    comments_ = new QPlainTextEdit;
    comments_->setObjectName("commentsField");
    comments_->setAccessibleName(KTSupportText(ns::localized("Comments")));
    comments_->setPlaceholderText(KTSupportText(ns::localized("What were you doing when it happened?")));
    comments_->setMinimumHeight(80);
    form->addRow(KTSupportText(ns::localized("Comments:")), comments_);
    email_ = new QLineEdit;
    email_->setObjectName("emailField");
    email_->setAccessibleName(KTSupportText(ns::localized("E-mail address")));
    form->addRow(KTSupportText(ns::localized("E-mail:")), email_);
    layout->addLayout(form);
    // A stored address wins over the one looked up for the user. A looked-up address is put into
    // the defaults at once, where the silent path reads its possible contact.
    if (auto stored = defaults_->stringForKey(KTCrashReporterEmailKey); stored && !stored->empty()) {
        email_->setText(KTSupportText(*stored));
    } else if (auto address = KTSupportUtils::userEmail(); address && !address->empty()) {
        email_->setText(KTSupportText(*address));
        defaults_->setObject(KTCrashReporterEmailKey, *address);
    }

    // Without an upload address there is no Send button and send_ stays null; Save then takes the
    // accept role in its place.
    const bool canSend = !supportLog_->uploadURL().empty();
    const KTSupportStatusRow row = KTAddSupportStatusRow(
        layout, canSend,
        ns::localized("Sending is not set up in this build: save the report and send it to support yourself."));
    status_ = row.status;
    progress_ = row.progress;
    notice_ = row.notice;

    auto* buttons = new QDialogButtonBox;
    cancel_ = buttons->addButton(KTSupportText(ns::localized("Don't Send")), QDialogButtonBox::RejectRole);
    cancel_->setObjectName("cancelButton");
    cancel_->setAccessibleName(cancel_->text());
    save_ = buttons->addButton(KTSupportText(ns::localized("Save…")), canSend ? QDialogButtonBox::ActionRole
                                                                  : QDialogButtonBox::AcceptRole);
    save_->setObjectName("saveButton");
    save_->setAccessibleName(KTSupportText(ns::localized("Save")));
    if (canSend) {
        send_ = buttons->addButton(KTSupportText(ns::localized("Send")), QDialogButtonBox::AcceptRole);
        send_->setObjectName("sendButton");
        send_->setAccessibleName(send_->text());
        send_->setDefault(true);
    }
    layout->addWidget(buttons);

    // The connections hold the reporter weakly: the reporter owns the window, so a strong
    // reference stored in the window's connections would keep both alive for good.
    std::weak_ptr<KTCrashReporter> weak = weak_from_this();
    QObject::connect(cancel_, &QPushButton::clicked, window_, [weak] {
        if (auto self = weak.lock())
            self->buttonAction(0);
    });
    QObject::connect(save_, &QPushButton::clicked, window_, [weak] {
        if (auto self = weak.lock())
            self->buttonAction(2);
    });
    if (send_)
        QObject::connect(send_, &QPushButton::clicked, window_, [weak] {
            if (auto self = weak.lock())
                self->buttonAction(1);
        });
    // Closing the window by its title bar declines, as the button does.
    QObject::connect(window_, &QDialog::rejected, window_, [weak] {
        if (auto self = weak.lock(); self && self->new_)
            self->updateExistingReportsUsingNewReports(*self->new_);
    });
}

// In these accessors the comma runs window() first, which creates the widgets on first use; only
// then is the member read.
QLabel* KTCrashReporter::messageTextField() { return window(), message_; }
QLabel* KTCrashReporter::statusField() { return window(), status_; }
QProgressBar* KTCrashReporter::progressBar() { return window(), progress_; }
QPlainTextEdit* KTCrashReporter::commentsField() { return window(), comments_; }
QLineEdit* KTCrashReporter::emailField() { return window(), email_; }
QPushButton* KTCrashReporter::cancelButton() { return window(), cancel_; }
// Null when sending is not set up, so callers have to check it.
QPushButton* KTCrashReporter::sendButton() { return window(), send_; }
QPushButton* KTCrashReporter::saveButton() { return window(), save_; }
