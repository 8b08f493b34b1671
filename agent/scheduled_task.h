// VLScheduledTask: the base of every agent task that runs again and again
// on a schedule (surface scan, verifications, fragmentation and free-space
// checks, keep-awake, backup sets, malware tasks). It adds to VLTask one
// thing: the date from which the task may run next, kept per task class
// and item across launches, the rules that move it, and the text that
// describes it.
//
//   class VLAgentVerifyTask : public VLScheduledTask {
//   public:
//       std::string className() const override { return "VLAgentVerifyTask"; }
//       double runInterval() const override { return 86400; }
//       bool start() override { ... send the command, setCid(...) ... }
//   protected:
//       friend class VLTask;
//       explicit VLAgentVerifyTask(std::shared_ptr<KTMedia> m) : VLScheduledTask(std::move(m)) {}
//   };
//   auto task = VLTask::create<VLAgentVerifyTask>(media);   // loads its stored date
//   if (task->canRun()) task->run();                         // due now?
//
// The date ("runDate"):
// - is stored under "SchedDate-<class name>" in the task persistence of the
//   program's defaults (keyed by the item's persistent identifier), as
//   seconds since 1 January 2001 UTC; a task without an identifier stores
//   nothing;
// - is loaded at creation and whenever the media is probed again
//   (persistenceChanged), unless the task runs; nothing stored means due;
// - moves only at the end of a command of this run (endAsyncCommand), by
//   runInterval(), or after an "error" by the smaller of runInterval() and
//   errorRunInterval(); and when a subclass calls
//   rescheduleRunAfterInterval itself. A runInterval() of 0 never moves it.
//   A start that fails keeps the date.
//
// progressDescription() is the schedule text for the status menu ("Scheduled
// to run very soon." ...), followed by the last-run sentence. The texts
// change at midnight without any event in the task, so each task keeps a
// one-shot timer for the next midnight + 5 s; a change of the time zone
// ("NSSystemTimeZoneDidChangeNotification", agent/time_zone_monitor.h) and
// a wake from sleep ("KTPowerDidWakeNotification") refresh the text at once
// and re-arm the timer. A refresh is "VLTaskProgressUpdate" from the task.
//
// Rules for subclasses:
// - override className(), runInterval() (and errorRunInterval() when 12
//   hours is wrong), start(); answer null from taskWithMedia for a media
//   the class does not serve;
// - an override of canRun, endAsyncCommand, persistenceChanged or
//   willTerminate calls this class's version;
// - register the class (VLTaskClassRegistration) so that the agent's task
//   controller offers it every media; VLScheduledTask itself stays out.
//
// Everything runs on the thread of the schedule's run loop (the main one).
// Tests give the schedule a run loop on an ns::ManualClock
// (setScheduleLoop): "now" is that clock's wall reading, and the refresh
// timer runs on that loop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/value.h"
#include "tasks/task.h"

namespace ns {
class Timer;
}

// The notification that the system's time zone changed (no object).
inline constexpr char VLSystemTimeZoneDidChangeNotification[] = "NSSystemTimeZoneDidChangeNotification";

class VLScheduledTask : public VLTask {
public:
    // The task-persistence key of the date: "SchedDate-" and the class name.
    static std::string scheduleKeyForClass(const std::string& className) { return "SchedDate-" + className; }
    // The date of "due since forever" (year 1).
    static ns::Date distantPast() { return ns::Date(-63114076800.0); }
    // The clock the schedule reads, and the loop its refresh timers run on
    // (null: the main run loop). Set before tasks are made.
    static void setScheduleLoop(std::shared_ptr<ns::RunLoop> loop);
    static std::shared_ptr<ns::RunLoop> scheduleLoop();
    // The schedule's now: the wall reading of its loop's clock.
    static ns::Date now();

    ~VLScheduledTask() override;

    std::string className() const override { return "VLScheduledTask"; }
    // Seconds from the end of one run to the next; 0 here: no rescheduling.
    virtual double runInterval() const { return 0; }
    // The longest wait after a run that ended with an error: 12 hours.
    virtual double errorRunInterval() const { return 43200; }

    // Null: not loaded yet (canRun counts it as due and loads the distant past).
    const std::optional<ns::Date>& runDate() const { return runDate_; }
    void setRunDate(std::optional<ns::Date> date) { runDate_ = date; }

    // runDate = now + seconds, stored, and "VLTaskProgressUpdate" posted.
    void rescheduleRunAfterInterval(double seconds) override;
    // VLTask's state test, then whether now is at or after runDate.
    bool canRun() const override;
    void endAsyncCommand(const ns::Dict& result) override;
    // Reloads runDate from the store unless the task runs, then VLTask's.
    void persistenceChanged() override;
    std::string progressDescription() const override;
    // VLTask's description, ", @ " and the run date.
    std::string description() const override;
    void willTerminate() override;

    // "VLTaskProgressUpdate" when the task is idle and dated, and the
    // refresh timer armed again for the next midnight.
    void tickleProgressObservers();
    // When the refresh timer fires next, on the schedule's clock (null:
    // not armed).
    std::optional<ns::Date> refreshDate() const;

protected:
    VLScheduledTask() = default;
    explicit VLScheduledTask(std::shared_ptr<KTMedia> media) : VLTask(std::move(media)) {}
    explicit VLScheduledTask(std::vector<std::string> paths) : VLTask(std::move(paths)) {}
    void commonInit() override;

private:
    void resetTickleTimer(bool tickle);
    void invalidateTickleTimer();
    void storeRunDate();

    mutable std::optional<ns::Date> runDate_;
    std::shared_ptr<ns::Timer> tickleTimer_;
    std::optional<ns::Date> tickleDate_;
    std::vector<ns::NotificationCenter::ObserverToken> observers_;
};
