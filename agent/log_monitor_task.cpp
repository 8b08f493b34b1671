/*
 * Follows new kernel entries of a systemd journal and posts a critical message for each line that
 * contains a trigger text. start opens the journal, places the read position at its end and hands
 * its descriptor to the run loop; a wake-up then goes through journalChanged and readNewEntries to
 * evaluateLogData. An error on the way ends in fail, which closes the journal, plans a later run
 * and reports the end of this one. The journal handle, the timers and the triggers are shared
 * without a lock, so calls belong on the run loop's thread. Triggers should be added before run,
 * since entries already read are not matched again.
 */
#include "agent/log_monitor_task.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <systemd/sd-journal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "agent/agent_host_name.h"
#include "base/u8string.h"
#include "base/utilities.h"
#include "platform/foundation/timer.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/task_text.h"

namespace {

// Entries read in one pass of the run loop; the rest follow in the next.
constexpr int kMostEntriesPerPass = 256;
// The wait doubles with each failure in a row and is capped at the longest: 60, 120, 240, 480,
// 960, 1920, then 3600 seconds, as 3840 would exceed the cap.
constexpr std::chrono::seconds kFirstRetryDelay{60};
constexpr std::chrono::seconds kLongestRetryDelay{3600};

// The line from the first occurrence of trigger on, the two compared with
// Unicode case folding; nullopt when it does not occur. An empty trigger
// never occurs.
std::optional<std::string> partFromTrigger(const std::string& line, const std::string& trigger)
{
    if (trigger.empty()) return std::nullopt;
    try {
        // For the trigger "EXT4-fs error" the line "sda1: ext4-FS ERROR here" gives "ext4-FS ERROR
        // here": the text before the match is dropped and the line's own spelling kept.
        const kestrune::u8string text(line);
        const std::size_t at = text.find(trigger, 0, 1);
        if (at == kestrune::u8string::npos) return std::nullopt;
        return text.substr(at).str();
    } catch (const std::exception&) {
        // A text that makes the string class throw counts as no match, so one odd line cannot end
        // the reading of the others.
        return std::nullopt;
    }
}

std::optional<gid_t> groupID(const char* name)
{
    struct group entry {};
    struct group* found = nullptr;
    std::vector<char> buffer(16384);
    // An unknown group is no error for getgrnam_r: it returns 0 and leaves found null, so both
    // have to be tested.
    if (::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return found->gr_gid;
}

} // namespace

std::vector<std::string> VLLogMonitorTask::defaultTriggers()
{
    return {"hfs: Runtime corruption",
            "EXT4-fs error",
            "corruption detected",
            "BTRFS error",
            "BTRFS critical",
            "hfsplus: ",
            "Remounting filesystem read-only",
            "Filesystem has been set read-only",
            "I/O error, dev",
            "critical medium error",
            "Buffer I/O error"};
}

std::vector<std::string> VLLogMonitorTask::triggersFromDefaults(const ns::UserDefaults& defaults)
{
    const auto stored = defaults.arrayForKey(kTriggersKey);
    // Only a missing setting, or one that is no array, brings the defaults. A stored empty array
    // stays empty, and then nothing is matched.
    if (!stored) return defaultTriggers();
    std::vector<std::string> triggers;
    for (const auto& value : *stored)
        if (value.isString() && !value.stringValue().empty()) triggers.push_back(value.stringValue());
    return triggers;
}

bool VLLogMonitorTask::userMayReadSystemJournal(uid_t uid)
{
    if (uid == 0) return true;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // getgrouplist includes the primary group passed to it. With 70 groups the first call fails
    // and sets count to 70, and the second call fills a list of that size.
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        // Too small: count now holds the number needed.
        if (count <= 0 || count > 65536) return false;
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) return false;
    }
    // Cuts the list to the groups really filled in. With 3 groups the other 61 entries would still
    // be zero and read as membership of group 0.
    groups.resize(static_cast<std::size_t>(count));
    for (const char* name : {"adm", "systemd-journal"}) {
        const auto gid = groupID(name);
        if (gid && std::find(groups.begin(), groups.end(), *gid) != groups.end()) return true;
    }
    return false;
}

std::shared_ptr<VLLogMonitorTask> VLLogMonitorTask::kernelLogMonitor()
{
    static std::shared_ptr<VLLogMonitorTask> monitor;
    // A refusal is not remembered: the pointer stays null and the groups are looked up again at
    // the next call. Once made, the monitor is kept for the life of the process.
    if (!monitor && userMayReadSystemJournal(::geteuid())) {
        monitor = VLTask::create<VLLogMonitorTask>(kSystemJournalFolder, true, ns::RunLoop::main());
        monitor->setFlags(vltask::kLowImpact);
        // canRun asks for a cid of -1, so a new monitor has to be given it before its first run.
        monitor->setCid(-1);
    }
    return monitor;
}

std::shared_ptr<VLLogMonitorTask> VLLogMonitorTask::monitorWithJournalFolder(const std::string& folder,
                                                                             std::shared_ptr<ns::RunLoop> loop)
{
    // The task gets false for systemJournal, so openJournal reads the folder itself and
    // journalChanged checks that it still exists.
    auto task = VLTask::create<VLLogMonitorTask>(folder, false, loop ? std::move(loop) : ns::RunLoop::main());
    task->setFlags(vltask::kLowImpact);
    task->setCid(-1);
    return task;
}

// The base class is initialized before the members, so it copies folder before folder_ moves from
// it.
VLLogMonitorTask::VLLogMonitorTask(std::string folder, bool systemJournal, std::shared_ptr<ns::RunLoop> loop)
    : VLTask(std::vector<std::string>{folder}), folder_(std::move(folder)), systemJournal_(systemJournal),
      loop_(std::move(loop))
{
}

VLLogMonitorTask::~VLLogMonitorTask()
{
    // Callbacks hold only weak pointers, so the monitor can be destroyed with a retry or a watch
    // pending; both are withdrawn here.
    cancelRetry();
    closeJournal();
}

std::string VLLogMonitorTask::taskName() { return VLLocalized("Log Monitor"); }

std::string VLLogMonitorTask::itemName() const { return vigilor::VLAgentHostName(); }

// --- triggers ------------------------------------------------------------------

void VLLogMonitorTask::addTrigger(const std::string& text, const std::optional<ns::Dict>& context)
{
    // The context is shared, not kept per trigger: after adding A with explanation X and B with
    // explanation Y, a match of A also shows Y.
    triggers_.insert(text);
    if (context) triggerInfo_.set(kContextKey, *context);
}

void VLLogMonitorTask::addTrigger(const std::string& text, const std::optional<std::string>& explanation)
{
    // The argument is spelled out as an optional Dict so that the other overload is chosen and
    // this one does not call itself.
    if (explanation)
        addTrigger(text, std::optional<ns::Dict>(ns::Dict{{kContextKeyInfo, *explanation}}));
    else
        addTrigger(text, std::optional<ns::Dict>());
}

void VLLogMonitorTask::removeTrigger(const std::string& text)
{
    triggers_.erase(text);
    // Triggers that remain are reported without an explanation until a later addTrigger brings a
    // new context.
    triggerInfo_.remove(kContextKey);
}

// --- life cycle ------------------------------------------------------------------

bool VLLogMonitorTask::canRun() const { return cid() == -1 && VLTask::canRun(); }

bool VLLogMonitorTask::start()
{
    // A run started by hand takes the place of a pending retry, so the two cannot both open the
    // journal.
    cancelRetry();
    setCid(1);
    std::string why;
    // A failed opening still returns true. The posted block reports the failure later, and does
    // nothing if stop has set the cid back to -1 or the journal has been opened meanwhile.
    if (!openJournal(why)) {
        // The run ends once it has begun (run marks it running on return).
        loop_->post([weak = std::weak_ptr<VLTask>(shared_from_this()), why] {
            auto self = std::static_pointer_cast<VLLogMonitorTask>(weak.lock());
            if (self && self->cid() == 1 && !self->watching()) self->fail(why);
        });
        return true;
    }
    // Reset only after a successful opening; otherwise repeated failures would never wait longer
    // than the first delay.
    retryDelay_ = kFirstRetryDelay;
    return true;
}

void VLLogMonitorTask::stop()
{
    cancelRetry();
    closeJournal();
    // Set before the block is posted, so a failure report still queued by start finds another cid
    // and is dropped.
    setCid(-1);
    auto self = shared_from_this();
    // The block holds a strong reference, which keeps the task alive until the cancellation has
    // been delivered.
    loop_->post([self] { self->commandDidCancel(ns::Dict{}); });
}

bool VLLogMonitorTask::openJournal(std::string& why)
{
    closeJournal();
    sd_journal* journal = nullptr;
    int r = systemJournal_ ? sd_journal_open(&journal, SD_JOURNAL_SYSTEM | SD_JOURNAL_LOCAL_ONLY)
                           : sd_journal_open_directory(&journal, folder_.c_str(), 0);
    // sd-journal calls return a negative errno value rather than setting errno, hence
    // strerror(-r).
    if (r < 0) {
        why = VLFormat(VLLocalized("Failed to open '%@': %@"), {folder_, std::strerror(-r)});
        return false;
    }
    // Messages are matched whole, however long.
    sd_journal_set_data_threshold(journal, 0);
    // The descriptor first, so that nothing written from here on is missed.
    const int fd = sd_journal_get_fd(journal);
    if (fd < 0) {
        why = VLFormat(VLLocalized("The journal of '%@' cannot be watched: %@"), {folder_, std::strerror(-fd)});
        sd_journal_close(journal);
        return false;
    }
    // The filter is set before seeking, so the step back below lands on a kernel entry. A length
    // of 0 lets the library measure the string.
    r = sd_journal_add_match(journal, "_TRANSPORT=kernel", 0);
    if (r < 0) {
        why = VLFormat(VLLocalized("The journal of '%@' cannot be filtered: %@"), {folder_, std::strerror(-r)});
        sd_journal_close(journal);
        return false;
    }
    // Only entries written from now on are examined.
    r = sd_journal_seek_tail(journal);
    // Seeking to the tail only marks the place; stepping back puts the position on the last entry,
    // so the next sd_journal_next gives the first one written later. A result of 0, no entry yet,
    // is no error.
    if (r >= 0) r = sd_journal_previous(journal);
    if (r < 0) {
        why = VLFormat(VLLocalized("The journal of '%@' cannot be read: %@"), {folder_, std::strerror(-r)});
        sd_journal_close(journal);
        return false;
    }
    journal_ = journal;
    std::weak_ptr<VLTask> weak = shared_from_this();
    // The weak pointer keeps the loop's source from holding the monitor alive.
    source_ = loop_->addSource(fd, ns::FdEvents::Readable, [weak](ns::FdEvents) {
        if (auto self = std::static_pointer_cast<VLLogMonitorTask>(weak.lock())) self->journalChanged();
    });
    armRecheck();
    return true;
}

void VLLogMonitorTask::closeJournal()
{
    // The timer and the source go before the journal, because the descriptor being watched belongs
    // to it. Calling this with nothing open does no harm.
    if (recheckTimer_) recheckTimer_->invalidate();
    recheckTimer_.reset();
    if (source_) source_->invalidate();
    source_.reset();
    if (journal_) sd_journal_close(journal_);
    journal_ = nullptr;
}

void VLLogMonitorTask::journalChanged()
{
    if (!journal_) return;
    // Must run at each wake-up: it takes in the pending change events, and the descriptor would
    // otherwise stay readable and wake the loop again at once.
    const int r = sd_journal_process(journal_);
    if (r < 0) {
        fail(VLFormat(VLLocalized("The journal of '%@' cannot be read: %@"), {folder_, std::strerror(-r)}));
        return;
    }
    if (!systemJournal_) {
        struct stat st {};
        if (::stat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            fail(VLFormat(VLLocalized("The journal folder '%@' is gone."), {folder_}));
            return;
        }
    }
    // With nothing changed the reading is skipped, but the recheck is armed anyway, since its
    // timer fires only once. After a failed reading the journal is closed and armRecheck returns
    // early.
    if (r != SD_JOURNAL_NOP) readNewEntries();
    armRecheck();
}

void VLLogMonitorTask::armRecheck()
{
    // A journal on a network file system sends no change events: the
    // library then names when to look again (never, on a local one).
    if (recheckTimer_) recheckTimer_->invalidate();
    recheckTimer_.reset();
    if (!journal_) return;
    std::uint64_t due = UINT64_MAX;
    if (sd_journal_get_timeout(journal_, &due) < 0 || due == UINT64_MAX) return;
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    // The library gives an absolute time on the monotonic clock in microseconds. Due at 5000000
    // with now at 4200000 gives 800 ms plus 1, so 801 ms; a time already past gives 1 ms.
    const auto delay = std::chrono::microseconds(due > nowUsec ? due - nowUsec : 0) + std::chrono::milliseconds(1);
    std::weak_ptr<VLTask> weak = shared_from_this();
    recheckTimer_ = ns::Timer::scheduled(*loop_, delay, false, [weak](ns::Timer&) {
        if (auto self = std::static_pointer_cast<VLLogMonitorTask>(weak.lock())) self->journalChanged();
    });
}

void VLLogMonitorTask::readNewEntries()
{
    if (!journal_) return;
    std::vector<std::string> messages;
    int read = 0;
    int r = 0;
    // The limit keeps a burst from blocking the loop: 600 waiting entries are read in passes of
    // 256, 256 and 88.
    while (read < kMostEntriesPerPass && (r = sd_journal_next(journal_)) > 0) {
        ++read;
        const void* data = nullptr;
        std::size_t length = 0;
        if (sd_journal_get_data(journal_, "MESSAGE", &data, &length) < 0) continue;
        // Copied at once, because the library's data is valid only until the next call on the
        // journal. It holds the field name too, as in "MESSAGE=text".
        std::string field(static_cast<const char*>(data), length);
        constexpr std::string_view prefix = "MESSAGE=";
        if (field.compare(0, prefix.size(), prefix) != 0) continue;
        field.erase(0, prefix.size());
        // Binary messages are not text to show.
        if (!kestrune::detail::is_valid_utf8(field)) {
            KTLogDebug("log monitor: an entry that is not UTF-8 was skipped");
            continue;
        }
        messages.push_back(std::move(field));
    }
    if (r < 0) {
        fail(VLFormat(VLLocalized("The journal of '%@' cannot be read: %@"), {folder_, std::strerror(-r)}));
        return;
    }
    if (!messages.empty()) evaluateLogData(messages);
    // A full pass may have left entries behind and the descriptor need not signal again for them,
    // so the next pass is posted. With exactly 256 entries it just finds none.
    if (read == kMostEntriesPerPass) {
        loop_->post([weak = std::weak_ptr<VLTask>(shared_from_this())] {
            if (auto self = std::static_pointer_cast<VLLogMonitorTask>(weak.lock())) self->readNewEntries();
        });
    }
}

void VLLogMonitorTask::fail(const std::string& why)
{
    KTLogError("log monitor: %s", why.c_str());
    closeJournal();
    // The retry is planned before the run's end is reported, so retryDate is already set by then.
    scheduleRetry();
    endAsyncCommand(ns::Dict{{"error", "failed"}, {"info", why}});
}

void VLLogMonitorTask::scheduleRetry()
{
    cancelRetry();
    const auto delay = retryDelay_;
    retryDate_ = loop_->clock()->now() + delay;
    retryDelay_ = std::min(retryDelay_ * 2, kLongestRetryDelay);
    std::weak_ptr<VLTask> weak = shared_from_this();
    retryTimer_ = ns::Timer::scheduled(*loop_, delay, false, [weak](ns::Timer&) {
        auto self = std::static_pointer_cast<VLLogMonitorTask>(weak.lock());
        if (!self) return;
        self->retryTimer_.reset();
        self->retryDate_.reset();
        // A task running or suspended when the timer fires is left alone, and no new retry is
        // planned in its place.
        if (!self->running() && !self->suspended()) self->run();
    });
}

void VLLogMonitorTask::cancelRetry()
{
    if (retryTimer_) retryTimer_->invalidate();
    retryTimer_.reset();
    retryDate_.reset();
}

// --- matching ------------------------------------------------------------------

void VLLogMonitorTask::evaluateLogData(const std::vector<std::string>& messages)
{
    std::optional<std::string> explanation;
    if (const auto context = triggerInfo_.dict(kContextKey)) {
        const ns::Value& info = context->get(kContextKeyInfo);
        if (info.isString()) explanation = info.stringValue();
    }
    for (const auto& message : messages) {
        std::size_t begin = 0;
        while (begin <= message.size()) {
            // For "a\nb" the lines are "a" (0 to 1) and "b" (2 to 3); begin then becomes 4, beyond
            // the size of 3, and the loop ends.
            std::size_t end = message.find('\n', begin);
            if (end == std::string::npos) end = message.size();
            const std::string line = message.substr(begin, end - begin);
            begin = end + 1;
            if (line.empty()) continue;
            // Each trigger reports for itself: "Buffer I/O error, dev sda" contains two of the
            // defaults and gives two messages, one with the whole line and one from "I/O error,
            // dev sda" on.
            for (const auto& trigger : triggers_) {
                const auto found = partFromTrigger(line, trigger);
                if (!found) continue;
                const std::string& part = *found;
                const std::string text =
                    explanation ? VLFormat(VLLocalized("A potentially critical system error has occurred:\n\n%@\n\n%@"),
                                           {part, *explanation})
                              : VLFormat(VLLocalized("A potentially critical system error has occurred:\n\n%@"), {part});
                postMessage(text, 10);
            }
        }
    }
}
