// VLLogMonitorTask: the agent's watch on the kernel's messages in the system
// journal. Every kernel entry written after the watch began is matched,
// without regard to case, against a set of trigger texts; each line of an
// entry and each trigger it contains give one critical message (level 10)
// through the agent's task messages:
//
//   "A potentially critical system error has occurred:\n\n<line from the
//   trigger on>\n\n<explanation>"
//
//   auto monitor = VLLogMonitorTask::kernelLogMonitor(); // null: the user may not read the journal
//   if (monitor) {
//       for (const auto& t : VLLogMonitorTask::triggersFromDefaults(*defaults))
//           monitor->addTrigger(t, std::optional<std::string>(explanation));
//       monitor->run();
//   }
//
// The journal is read through sd-journal: the system journal (the kernel's
// transport only), or for tests a journal folder of their own
// (monitorWithJournalFolder). The journal's descriptor is a source of the
// monitor's run loop (the main one unless a test gives another), so the
// monitor sleeps until the journal changes; rotation and new files are the
// library's business (on a network file system, which sends no change
// events, the library names when to look again). Entries arrive whole, so a trigger is never split.
// Journal text is only matched: a trigger selects the fixed explanation,
// nothing of an entry is interpreted.
//
// When the journal cannot be opened or read (its folder vanished, the
// library reports an error) the run ends with an error and a new run is
// tried after a delay that starts at one minute and doubles up to an hour;
// a successful opening starts the delay again at one minute.
//
// Only root and members of the groups "adm" and "systemd-journal" may read
// the system journal; for anyone else kernelLogMonitor answers null (and
// asks again at the next call).
//
// Everything runs on the thread of the monitor's run loop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/run_loop.h"
#include "platform/foundation/value.h"
#include "tasks/task.h"

namespace ns {
class FdSource;
class Timer;
class UserDefaults;
} // namespace ns
struct sd_journal;

class VLLogMonitorTask : public VLTask {
public:
    // The setting that holds the trigger texts (an array of texts).
    static constexpr char kTriggersKey[] = "monitorLogTriggers";
    static constexpr char kContextKey[] = "kContextKey";
    static constexpr char kContextKeyInfo[] = "kContextKeyInfo";
    // The folder the system journal's monitor names in its paths.
    static constexpr char kSystemJournalFolder[] = "/var/log/journal";

    // The triggers the setting holds when the user set none: damaged file
    // systems and failing disks as the kernel reports them.
    static std::vector<std::string> defaultTriggers();
    // The setting's texts (empty ones and other values left out), or the
    // default triggers when the setting is missing or not an array.
    static std::vector<std::string> triggersFromDefaults(const ns::UserDefaults& defaults);
    // Whether that user may read the system journal: root, or a member of
    // "adm" or "systemd-journal" (primary or supplementary group). A user
    // or group that cannot be looked up counts as no membership.
    static bool userMayReadSystemJournal(uid_t uid);

    // The single monitor of the process on the system journal, made at the
    // first call by which the effective user may read it; null otherwise.
    static std::shared_ptr<VLLogMonitorTask> kernelLogMonitor();
    // A monitor of the kernel entries of the journal files in folder, on
    // that run loop (null: the main one).
    static std::shared_ptr<VLLogMonitorTask> monitorWithJournalFolder(const std::string& folder,
                                                                      std::shared_ptr<ns::RunLoop> loop = {});
    // "Log Monitor".
    static std::string taskName();
    ~VLLogMonitorTask() override;

    std::string className() const override { return "VLLogMonitorTask"; }
    std::string classTitle() const override { return taskName(); }
    std::string itemName() const override;

    // Adds the trigger; a context replaces the one all triggers share, none
    // keeps it.
    void addTrigger(const std::string& text, const std::optional<ns::Dict>& context);
    // With the context {"kContextKeyInfo": explanation}, or none.
    void addTrigger(const std::string& text, const std::optional<std::string>& explanation);
    // Removes the trigger and the shared context.
    void removeTrigger(const std::string& text);
    const std::set<std::string>& triggers() const { return triggers_; }
    const ns::Dict& triggerInfo() const { return triggerInfo_; }

    bool canRun() const override;
    bool start() override;
    void stop() override;

    // Matches the messages of new entries and posts what they trigger.
    void evaluateLogData(const std::vector<std::string>& messages);

    // True while the journal is open and its descriptor watched.
    bool watching() const { return journal_ != nullptr; }
    // The wait before the next new run after a failure (one minute at
    // first), and when that run is due (nullopt: none pending), on the run
    // loop's clock.
    std::chrono::seconds retryDelay() const { return retryDelay_; }
    std::optional<ns::Clock::time_point> retryDate() const { return retryDate_; }

protected:
    friend class VLTask;
    VLLogMonitorTask(std::string folder, bool systemJournal, std::shared_ptr<ns::RunLoop> loop);

private:
    bool openJournal(std::string& why);
    void closeJournal();
    void journalChanged();
    void armRecheck();
    void readNewEntries();
    void fail(const std::string& why);
    void scheduleRetry();
    void cancelRetry();

    std::string folder_;
    bool systemJournal_ = false;
    std::shared_ptr<ns::RunLoop> loop_;
    std::set<std::string> triggers_;
    ns::Dict triggerInfo_;
    sd_journal* journal_ = nullptr;
    std::shared_ptr<ns::FdSource> source_;
    std::shared_ptr<ns::Timer> retryTimer_;
    std::shared_ptr<ns::Timer> recheckTimer_; // journals without change events only
    std::optional<ns::Clock::time_point> retryDate_;
    std::chrono::seconds retryDelay_{60};
};
