// VLTask: the unit of work of the applications. Every tool operation is a
// subclass; the base class owns the life cycle (run, suspend, resume, stop,
// terminate), the three daemon callbacks, throttled progress, levelled
// messages, error and warning capture with acknowledgement, and the
// property bag.
//
// A subclass supplies start(): it sends one asynchronous command to
// velmorad through VLTaskDaemonChannel() with itself as delegate, keeps the
// serial with setCid() and answers false when the serial is -1; or it does
// its work in process and ends by calling endAsyncCommand itself.
//
//   class ScanTask : public VLTask {
//       bool start() override {
//           setCid(VLTaskDaemonChannel()->startCommand("startScan:", request(), shared_from_this()));
//           return cid() != -1;
//       }
//   };
//   auto task = VLTask::create<ScanTask>(media);
//   controller->addTaskAndRunNext(task);
//
// Tasks live on the main thread: the helper proxy hands them the daemon's
// reports there, and the controllers run them there. Notifications carry the
// task (as std::shared_ptr<VLTask>) as their object.
//
// Waits on the daemon end: a stop, suspend or terminate that the daemon does
// not confirm within stopTimeout() ends the task "failed"; killStop keeps the
// task active until the daemon reports the killed command's end (or the
// kill time-out passes), so its controller never starts the next task while
// velmorad still runs the killed one.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/clock.h"
#include "platform/foundation/error.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/value.h"
#include "tasks/helper_proxy.h"

namespace ns {
class Timer;
class UserDefaults;
} // namespace ns
class KTMedia;
class VLTask;
class VLTaskController;
class VLTaskSynchronization;

// What a task needs of velmorad's channel. The application's is the shared
// VLHelperProxy; tests put a scripted one in its place.
class VLTaskDaemon {
public:
    virtual ~VLTaskDaemon() = default;
    virtual std::int32_t startCommand(const std::string& selector, const ns::Dict& request,
                                      std::shared_ptr<VLUiDelegate> delegate) = 0;
    virtual void abortAsyncCommand(const ns::Dict& request) = 0;
    // An answer to a question the daemon put to a task (a bad block during
    // a copy); "cmdserial" names the command.
    virtual void respondToPrompt(const ns::Dict&) {}
};

// Who answers a task's questions to its user. A task asks when it meets an
// error that needs a decision (a bad block during a copy: skip it, stop,
// skip all): the error's description, failure reason and recovery options
// (NSLocalizedRecoveryOptionsErrorKey, up to three button titles) are shown,
// and responseHandler is called once, on the main thread, with the index of
// the option chosen (0, 1 or 2), or -1 when the answer names no option.
class VLTaskUserInteractionDelegate {
public:
    virtual ~VLTaskUserInteractionDelegate() = default;
    virtual void getRequiredResponseToError(const ns::Error& error, std::function<void(long response)> responseHandler) = 0;
};

// The channel tasks use: the one set last, else the shared helper proxy.
std::shared_ptr<VLTaskDaemon> VLTaskDaemonChannel();
void VLSetTaskDaemonChannel(std::shared_ptr<VLTaskDaemon> channel);

// Notification names posted by a task (object: the task).
inline constexpr char VLTaskCreated[] = "VLTaskCreated";
inline constexpr char VLTaskWillRun[] = "VLTaskWillRun";
inline constexpr char VLTaskDidRun[] = "VLTaskDidRun";
inline constexpr char VLTaskDidSuspend[] = "VLTaskDidSuspend";
inline constexpr char VLTaskDidResume[] = "VLTaskDidResume";
inline constexpr char VLTaskProgressUpdate[] = "VLTaskProgressUpdate";
inline constexpr char VLTaskMessageNotification[] = "VLTaskMessage";
inline constexpr char VLTaskDidFinish[] = "VLTaskDidFinish";
inline constexpr char VLTaskWillTerminate[] = "VLTaskWillTerminate";
inline constexpr char VLTaskWillTerminateImmediately[] = "VLTaskWillTerminateImmediately";
inline constexpr char VLTaskDidTerminate[] = "VLTaskDidTerminate";
// Posted by a task that waited for its synchronization (startTaskSync).
inline constexpr char VLTaskSynchronizationDidSync[] = "VLTaskSynchronizationDidSync";
inline constexpr char VLTaskSynchronizationDidNotSync[] = "VLTaskSynchronizationDidNotSync";
inline constexpr char VLTaskAnalyticsEvent[] = "VLTaskAnalyticsEvent";
inline constexpr char VLTaskAnalyticsEventIDKey[] = "VLTaskAnalyticsEventIDKey";
inline constexpr char VLTaskAnalyticsEventInfoKey[] = "VLTaskAnalyticsEventInfoKey";

// Keys of notification user info.
inline constexpr char VLTaskInstanceIDKey[] = "VLTaskInstanceID";
inline constexpr char VLTaskMessageKey[] = "VLTaskMessage";
inline constexpr char VLTaskMessageLevelKey[] = "VLTaskMessageLevel";
inline constexpr char VLTaskMessageToolIDKey[] = "VLTaskMessageToolID";
inline constexpr char VLTaskMessageTaskNameKey[] = "VLTaskMessageTaskName";
inline constexpr char VLTaskMessageSystemHealthWeightKey[] = "VLTaskMessageSystemHealthWeight";

// Bits of the state word.
namespace vltask {
inline constexpr std::uint64_t kRunning = 0x1;
inline constexpr std::uint64_t kSuspendRequested = 0x2;
inline constexpr std::uint64_t kSuspended = 0x4;
inline constexpr std::uint64_t kTerminateRequested = 0x8;
inline constexpr std::uint64_t kTerminated = 0x10;
inline constexpr std::uint64_t kStarting = 0x20;
inline constexpr std::uint64_t kFinished = 0x40;
inline constexpr std::uint64_t kCanceled = 0x80;
inline constexpr std::uint64_t kLowImpact = 0x100;
inline constexpr std::uint64_t kHighImpact = 0x200;
inline constexpr std::uint64_t kAcked = 0x200000;
inline constexpr std::uint64_t kWarning = 0x400000;
inline constexpr std::uint64_t kError = 0x800000;
inline constexpr std::uint64_t kMaySuspend = 0x1000000;
inline constexpr std::uint64_t kNamesFromVolume = 0x2000000;
inline constexpr std::uint64_t kWaitingForSync = 0x4000000;
inline constexpr std::uint64_t kThrottled = 0x8000000;
inline constexpr std::uint64_t kTerminateWhenFinished = 0x10000000;
inline constexpr std::uint64_t kNoFailureMessage = 0x40000000;
} // namespace vltask

// A task class as the program knows it: its class name, its name for the
// user, its icon's resource name (empty: none), and how it makes a task for
// a media (empty, or an answer of null: the class does not serve that
// media), and whether it is a scheduled task class.
struct VLTaskClass {
    std::string className;
    std::string name;
    std::string iconName;
    std::function<std::shared_ptr<VLTask>(const std::shared_ptr<KTMedia>&)> taskWithMedia;
    // The class's tasks run on a schedule (the agent offers such classes
    // every media it is told of).
    bool scheduled = false;
};

class VLTask : public VLUiDelegate, public std::enable_shared_from_this<VLTask> {
public:
    // Makes a task of class T and runs the common initialisation. The
    // class is entered in the list of task classes on its first use.
    template <class T, class... Args>
    static std::shared_ptr<T> create(Args&&... args)
    {
        auto task = std::shared_ptr<T>(new T(std::forward<Args>(args)...));
        task->commonInit();
        noteTaskClass(*task);
        return task;
    }

    // --- task classes -------------------------------------------------------
    // The process's task classes, each under its class name: every subclass
    // once made, and those entered with registerTaskClass (a class that
    // makes tasks for media enters itself when the program loads, through a
    // static VLTaskClassRegistration). The bases VLTask, VLScheduledTask,
    // VLTaskGroup and VLTaskSynchronization stay out (their subclasses come
    // in). An entry made by registration wins over one noted from a task.
    static void registerTaskClass(VLTaskClass taskClass);
    // In class-name order.
    static std::vector<VLTaskClass> allTasks();
    // By name, compared byte by byte.
    static std::vector<VLTaskClass> allTasksSortedByName();
    ~VLTask() override;

    // --- identity -------------------------------------------------------
    virtual std::string className() const { return "VLTask"; }
    // The name of the task's class for the user: the name its class was
    // registered with (registerTaskClass), else the class name, unless the
    // class says otherwise.
    virtual std::string classTitle() const;
    // The resource name of the class's icon; empty for none.
    virtual std::string iconName() const { return {}; }
    // "__name" when set, else classTitle().
    virtual std::string name() const;
    // Sets "__name" (empty: removes it, so the class's name shows again).
    void setName(const std::string& name);
    // The task's icon: an image of the user-interface layer, set by hand or
    // kept there the first time the task is shown (empty: none yet). The
    // task itself never looks inside it.
    const std::any& icon() const { return icon_; }
    void setIcon(std::any icon) { icon_ = std::move(icon); }
    virtual std::string toolID() const { return {}; }
    // The tool whose page shows the task; toolID unless a subclass says
    // otherwise.
    virtual std::string toolSelectionID() const { return toolID(); }
    virtual std::string itemName() const;
    const std::shared_ptr<KTMedia>& media() const { return media_; }
    const std::vector<std::string>& paths() const { return paths_; }
    const std::string& instanceID() const { return instanceID_; }
    std::optional<std::string> delegateID() const override { return instanceID_; }
    // "Class<address>: item", with " -> secondary item" when there is one;
    // a subclass may add to it.
    virtual std::string description() const;

    // The second item of a two-item operation (the target of a copy): a
    // media or a path. Its name is the media's display name (the volume's
    // when names come from the volume) or the path's last component.
    const std::shared_ptr<KTMedia>& secondaryMedia() const { return secondaryMedia_; }
    const std::optional<std::string>& secondaryPath() const { return secondaryPath_; }
    void setSecondaryItem(std::shared_ptr<KTMedia> media);
    void setSecondaryItem(std::string path);
    std::string secondaryItemName() const;

    std::shared_ptr<VLTaskController> controller() const { return controller_.lock(); }
    void setController(const std::shared_ptr<VLTaskController>& c) { controller_ = c; }
    std::shared_ptr<VLTask> parent() const { return parent_.lock(); }
    void setParent(const std::shared_ptr<VLTask>& p) { parent_ = p; }
    bool isGroupMember() const { return !parent_.expired(); }
    // A second task attached to this one (the target chain of a two-drive
    // job); not kept alive by this task.
    std::shared_ptr<VLTask> targetTask() const { return targetTask_.lock(); }
    void setTargetTask(const std::shared_ptr<VLTask>& task) { targetTask_ = task; }
    bool supportTask() const;
    void setSupportTask(bool support);
    bool suppressedTask() const { return supportTask() || isGroupMember(); }
    bool userInitiatedTask() const { return !suppressedTask(); }
    // Answers the task's questions to its user; dropped when the task
    // terminates.
    const std::shared_ptr<VLTaskUserInteractionDelegate>& UIDelegate() const { return uiDelegate_; }
    void setUIDelegate(std::shared_ptr<VLTaskUserInteractionDelegate> delegate) { uiDelegate_ = std::move(delegate); }
    // The topmost group above this task; null for a task outside groups.
    std::shared_ptr<VLTask> progenitor() const;
    // The same object, or a task of the same class on an equal media or,
    // for tasks on paths, on the same paths in the same order.
    bool isEqualToTask(const VLTask& other) const;

    // --- state ----------------------------------------------------------
    std::uint64_t flags() const { return flags_; }
    std::int32_t cid() const { return cid_; }
    void setCid(std::int32_t cid) { cid_ = cid; }
    bool running() const { return (flags_ & 0xB) == vltask::kRunning; }
    bool suspended() const { return flags_ & vltask::kSuspended; }
    bool canceled() const { return flags_ & vltask::kCanceled; }
    bool terminated() const { return flags_ & vltask::kTerminated; }
    bool acked() const { return flags_ & vltask::kAcked; }
    virtual bool hasError() const { return (flags_ & (vltask::kError | vltask::kAcked)) == vltask::kError; }
    virtual bool hasWarning() const { return (flags_ & (vltask::kWarning | vltask::kAcked)) == vltask::kWarning; }
    virtual bool isLowImpact() const { return flags_ & vltask::kLowImpact; }
    virtual bool isHighImpact() const { return flags_ & vltask::kHighImpact; }
    bool progressNotificationIsThrottled() const { return flags_ & vltask::kThrottled; }
    void setProgressNotificationIsThrottled(bool throttled);
    virtual bool canRun() const;

    // --- property bag -----------------------------------------------------
    const ns::Value& value(std::string_view key) const { return values_.get(key); }
    void setValue(std::string key, ns::Value value); // a null value removes the key
    virtual double progress() const;
    virtual std::string lastErrorInfo() const { return values_.get("__lastErrorInfo").stringValue(); }
    virtual std::int64_t lastErrorCode() const { return values_.get("__lastErrorCode").int64Value(22); }
    virtual std::string statusDescription() const;
    virtual std::string progressDescription() const { return {}; }
    // What the task is about to do, for confirmations; subclasses say.
    virtual std::string intentDescription() const { return {}; }
    std::string activityDescription() const;
    double elapsedRunTimeInterval() const;
    // "<percent> complete. <time> elapsed." while the progress is known,
    // else "<time> elapsed.", the time as a phrase ("About 5 minutes").
    std::string elapsedRunTimeDescription() const;

    // --- life cycle -------------------------------------------------------
    void run();
    virtual bool start() { return false; }
    virtual void stop();
    bool suspend();
    bool resume();
    void terminate();
    void kill();
    void killStop();
    virtual void willTerminate() {}
    // Moves the next run of a scheduled task to seconds from now; a plain
    // task has no schedule, so here it does nothing.
    virtual void rescheduleRunAfterInterval(double /*seconds*/) {}

    // A gate the start waits behind (an exclusive claim, a free target):
    // run calls it after "VLTaskWillRun" instead of start, and the task
    // counts as running while it waits. The gate answers once, on the main
    // thread: open runs the real start; closed ends the run "failed" with
    // the reason. A stop while the task waits cancels it without asking the
    // daemon.
    using GateAnswer = std::function<void(bool open, const std::string& reason)>;
    using StartGate = std::function<void(GateAnswer answer)>;
    void setStartGate(StartGate gate) { startGate_ = std::move(gate); }
    virtual bool waitingForTaskSync() const { return flags_ & vltask::kWaitingForSync; }
    // Whether a part of this task failed (a group's subtask).
    virtual bool hasUnderlyingError() const { return false; }

    // The synchronization that holds this task's target (its secondary
    // item) free for it, queued on the target's controller.
    const std::shared_ptr<VLTaskSynchronization>& synchronization() const { return sync_; }
    void setSynchronization(std::shared_ptr<VLTaskSynchronization> sync) { sync_ = std::move(sync); }
    // A subclass's start calls this with its real start. Without a
    // synchronization the real start runs now and its answer is the answer.
    // With one the task waits (waitingForTaskSync) until the target's
    // controller runs the synchronization, answering true: then the real
    // start runs and "VLTaskSynchronizationDidSync" is posted; a real start
    // that fails (false or an exception) posts
    // "VLTaskSynchronizationDidNotSync" and ends the run "failed"; a
    // synchronization terminated first posts
    // "VLTaskSynchronizationDidNotSync" and ends the run canceled, without
    // an error. A stop while the task waits terminates the synchronization.
    bool startTaskSync(std::function<bool()> realStart);

    // --- daemon callbacks (main thread) ---------------------------------
    void progressReport(const ns::Dict& report) override;
    void endAsyncCommand(const ns::Dict& result) override;
    void commandDidCancel(const ns::Dict& report) override;

    // A report for another run of this task (its "$uid$" or "cmdserial"
    // names another) is not this run's.
    bool reportIsForAnotherRun(const ns::Dict& report) const;
    // Whether result is the end the helper proxy delivers for a command
    // velmorad refused ("error" "not_started" while no run began: start
    // answered false). VLTask's own end handling drops it, as it belongs to
    // no run; a subclass whose refused command must not pass unnoticed
    // records it with recordRefusedStart.
    bool isEndOfRefusedStart(const ns::Dict& result) const;
    // The refused command's "info" and "errCode" become the last error and
    // the task takes the error state.
    void recordRefusedStart(const ns::Dict& result);

    // The application object receives the daemon's report about a command
    // killed with "dieNow" (the daemon no longer addresses its task); it hands
    // such a report here. True when a task waiting for its kill took it.
    static bool deliverReportOfKilledCommand(const ns::Dict& report);

    // --- notifications and messages --------------------------------------
    void postNotification(const std::string& name, ns::Dict info = {});
    void postProgressUpdate(const ns::Dict& info);
    void postMessage(const std::string& text, int level, const ns::Dict& userInfo = {});
    // The level of the message that says a run failed or was refused (2,
    // the log's, unless told: a task the user asked for from outside the
    // application raises it so that the failure is shown).
    int failureMessageLevel() const { return failureMessageLevel_; }
    void setFailureMessageLevel(int level) { failureMessageLevel_ = level; }
    void setAcked(bool acked);
    // The made-up problem of the agent's test-errors window: a class that
    // can post one answers true to supportsMockError and posts it (a
    // message marked "VLTaskMessageSynthesized" "mock…") from mockError.
    virtual bool supportsMockError() const { return false; }
    virtual void mockError() {}

    // --- persistence ------------------------------------------------------
    // Values kept per item across runs and launches, in the user defaults
    // under "TaskPersistence", keyed by the item's persistent identifier:
    // the media's own (made from its UUIDs, never its kernel name, which
    // changes between boots), else a CRC-64 over the paths. A task with
    // neither reads nothing and writes nothing.
    std::string persistentID();
    ns::Value persistentValueForKey(const std::string& key);
    void setPersistentValue(ns::Value value, const std::string& key); // null removes
    std::optional<ns::Date> lastRanDate();
    // When the task last ran on its item, as a sentence (VLLastRanDescription).
    std::string lastRanDescription();
    // Tells observers that persistent values changed ("VLTaskProgressUpdate"
    // while the task does not run) and, when the media already has values
    // stored, records its display name under "LastKnownName". A subclass
    // that keeps a persistent value of its own reloads it first.
    virtual void persistenceChanged();
    // A media task calls persistenceChanged at its creation and whenever its
    // media is probed again ("KTMediaNotificationProbed").
    void mediaProbed() { persistenceChanged(); }
    // The defaults the values live in (null: the program's standard ones).
    static void setPersistenceDefaults(std::shared_ptr<ns::UserDefaults> defaults);

    // --- analytics -----------------------------------------------------------
    // Posts "VLTaskAnalyticsEvent" (object: the tool identifier as a
    // std::string) for the application's analytics bridge, which sends
    // nothing until the user has opted in. The parameters carry the tool's
    // event name and the given info; std::invalid_argument "Invalid AA
    // Event!" for an empty event or tool.
    static void postAnalyticsEvent(const std::string& event, const std::string& toolID, const ns::Dict& info = {});
    void postAnalyticsEvent(const std::string& event, const ns::Dict& info = {}) const
    {
        postAnalyticsEvent(event, toolID(), info);
    }

    // How long a stop waits for the daemon's confirmation, and a kill for
    // the killed command's end (tests shorten them).
    static std::chrono::milliseconds stopTimeout();
    static void setStopTimeout(std::chrono::milliseconds timeout);
    static std::chrono::milliseconds killTimeout();
    static void setKillTimeout(std::chrono::milliseconds timeout);

protected:
    VLTask() = default;
    explicit VLTask(std::shared_ptr<KTMedia> media);
    explicit VLTask(std::vector<std::string> paths);
    // The common initialisation; subclasses with their own (block tasks)
    // override it.
    virtual void commonInit();
    void setFlags(std::uint64_t set, std::uint64_t clear = 0) { flags_ = (flags_ & ~clear) | set; }
    // For subclasses whose items are known only in their own constructor.
    void setPaths(std::vector<std::string> paths) { paths_ = std::move(paths); }
    // For a task that works on one media after another (the media's
    // persistent values and texts are then that media's).
    void setMedia(std::shared_ptr<KTMedia> media) { media_ = std::move(media); }
    ns::Dict values_;

private:
    std::any icon_;
    static void noteTaskClass(const VLTask& task);
    bool callStart();
    bool startThroughGate();
    void requestStop();
    void finaliseElapsed();
    void terminateNow();
    void terminateLater();
    void armStopWait(std::chrono::milliseconds timeout, const std::string& info);
    void disarmStopWait();
    void stopWaitExpired(const std::string& info);

    std::uint64_t flags_ = 0;
    std::shared_ptr<KTMedia> media_;
    std::vector<std::string> paths_;
    std::int32_t cid_ = -1;
    std::optional<ns::Clock::time_point> lastProgress_;
    std::optional<ns::Dict> deferredProgressInfo_;
    std::string instanceID_;
    std::string persistentID_;
    int failureMessageLevel_ = 2;
    std::weak_ptr<VLTaskController> controller_;
    std::weak_ptr<VLTask> parent_;
    std::weak_ptr<VLTask> targetTask_;
    std::optional<ns::Clock::time_point> runStart_;
    bool killWaiting_ = false;
    StartGate startGate_;
    bool syncWaiting_ = false; // the wait is the synchronization's, not the gate's
    std::shared_ptr<KTMedia> secondaryMedia_;
    std::optional<std::string> secondaryPath_;
    std::shared_ptr<VLTaskSynchronization> sync_;
    std::shared_ptr<VLTaskUserInteractionDelegate> uiDelegate_;
    std::uint64_t gateRound_ = 0;
    std::shared_ptr<ns::Timer> createdTimer_;
    std::shared_ptr<ns::Timer> terminateTimer_;
    std::shared_ptr<ns::Timer> progressTimer_;
    std::shared_ptr<ns::Timer> stopWaitTimer_;
    ns::NotificationCenter::ObserverToken probedObserver_; // the media's probe notices
};

// Enters a task class when the program loads:
//   static const VLTaskClassRegistration entry({"VLScanTask", "Scan", "scan.png", &VLScanTask::taskWithMedia});
struct VLTaskClassRegistration {
    explicit VLTaskClassRegistration(VLTaskClass taskClass);
};
