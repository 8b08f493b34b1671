// VLTaskController: a serial queue of tasks. It runs at most one task at a
// time (the first queued task that may run), starts the next one when a
// task finishes or is canceled, keeps an error and a warning state over its
// tasks that the user acknowledges, and tells observers when its list
// changes or it has drained.
//
//   auto controller = VLTaskController::taskController();
//   controller->addTaskAndRunNext(task);
//
// Controllers live on the main thread. A task belongs to its controller
// from addTask until it terminates; only the queue and the set of
// terminating tasks hold tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/notification_center.h"
#include "tasks/task.h"

class KTMedia;

inline constexpr char VLTaskControllerTasksDidChangeNotification[] = "VLTaskControllerTasksDidChangeNotification";
inline constexpr char VLTaskControllerHasError[] = "VLTaskControllerHasError";
inline constexpr char VLTaskControllerHasWarning[] = "VLTaskControllerHasWarning";
inline constexpr char VLTaskControllerHasNoError[] = "VLTaskControllerHasNoError";
inline constexpr char VLTaskControllerDrained[] = "VLTaskControllerDrained";
// Posted by a drive's controller with its media as the object.
inline constexpr char VLMediaTaskControllerTasksDidChangeNotification[] =
    "VLMediaTaskControllerTasksDidChangeNotification";
inline constexpr char VLTaskErrorAck[] = "VLTaskErrorAck";
// The task of a "has error" or "has warning" notification is named here by
// its instance identifier (the notification's object is the controller).
inline constexpr char VLTaskKey[] = "VLTask";

class VLTaskController : public std::enable_shared_from_this<VLTaskController> {
public:
    using TerminationCallback = std::function<void(VLTaskController&, bool)>;

    static std::shared_ptr<VLTaskController> taskController();
    // A controller that keeps itself alive until it drains (the caller may
    // drop it at once).
    static std::shared_ptr<VLTaskController> managedTaskController();
    // A new controller of class T (a subclass), observing its tasks.
    template <class T>
    static std::shared_ptr<T> make()
    {
        auto controller = std::shared_ptr<T>(new T());
        controller->observe();
        return controller;
    }
    virtual ~VLTaskController();

    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }
    std::vector<std::shared_ptr<VLTask>> tasks() const { return taskQueue_; }
    std::vector<std::shared_ptr<VLTask>> activeTasks() const;
    bool hasError() const { return cflags_ & 0x2; }
    bool hasWarning() const { return cflags_ & 0x1; }
    bool roundRobinScheduling() const { return cflags_ & 0x80000000u; }
    void setRoundRobinScheduling(bool on);

    // The queued tasks whose media is equal to media.
    std::vector<std::shared_ptr<VLTask>> tasksForMedia(const std::shared_ptr<KTMedia>& media) const;
    virtual std::string statusDescriptionForTask(const VLTask& task) const { return task.statusDescription(); }
    // Terminates every running task (for the application's termination).
    void applicationWillTerminate();
    void addTask(const std::shared_ptr<VLTask>& task);
    std::shared_ptr<VLTask> addTaskAndRunNext(const std::shared_ptr<VLTask>& task);
    // Starts, when no task is active, the first queued task that may run
    // (its canRun, taskCanRun and the test); a subclass may hold runs back.
    virtual void runTaskPassingTest(const std::function<bool(VLTask&)>& test);
    virtual void runTask() { runTaskPassingTest(nullptr); }
    virtual void runNextTask() { runTask(); }
    void requeueTask(const std::shared_ptr<VLTask>& task, std::size_t index);
    virtual bool taskCanRun(VLTask&) { return true; }
    virtual bool terminateTasks();
    void terminateTasks(TerminationCallback callback);
    virtual void handleTaskError(const std::shared_ptr<VLTask>& task);

    // Posts the acknowledgement to one controller, or to all (null).
    static void acknowledgeErrorForTask(const std::optional<std::string>& instanceID,
                                        const std::shared_ptr<VLTaskController>& controller = {});

protected:
    VLTaskController() = default;
    void observe();
    // The error bookkeeping of the base class (subclasses filter what
    // reaches it).
    void recordTaskError(const std::shared_ptr<VLTask>& task);
    virtual void taskWillTerminate(const std::shared_ptr<VLTask>& task);
    void scheduleRunNext();
    // Called right after "VLTaskControllerTasksDidChangeNotification".
    virtual void tasksDidChange() {}
    std::vector<ns::NotificationCenter::ObserverToken>& observers() { return observers_; }

private:
    bool owns(const std::shared_ptr<VLTask>& task) const;
    void scheduleTasksDidChange();
    void reevaluate();
    void taskDidTerminate(const std::shared_ptr<VLTask>& task);
    void acknowledge(const ns::Notification& n);
    void post(const char* name, ns::Dict info = {});

    std::vector<std::shared_ptr<VLTask>> taskQueue_;
    std::set<std::shared_ptr<VLTask>> zombieQueue_;
    std::uint64_t cflags_ = 0;
    std::vector<TerminationCallback> termCallbacks_;
    std::string name_;
    std::vector<ns::NotificationCenter::ObserverToken> observers_;
    std::shared_ptr<bool> changePending_;
};

// The controller of one drive: named after the drive, it also announces
// its list changes with the drive as the object, and terminates the tasks
// of a media of the drive that disappears (all of them, forgetting the
// drive, when the drive itself disappears).
class VLMediaTaskController : public VLTaskController {
public:
    static std::shared_ptr<VLMediaTaskController> mediaTaskController(const std::shared_ptr<KTMedia>& media);
    // The one controller of the drive that holds media (its progenitor),
    // made on first use and kept while the drive is there: the tasks of
    // every partition and volume of a drive queue one after another. Null
    // for null media.
    static std::shared_ptr<VLMediaTaskController> controllerForMedia(const std::shared_ptr<KTMedia>& media);
    std::shared_ptr<KTMedia> media() const { return media_.lock(); }

protected:
    friend class VLTaskController;
    VLMediaTaskController() = default;
    void tasksDidChange() override;

private:
    void mediaDisappeared(const std::shared_ptr<KTMedia>& gone);
    std::weak_ptr<KTMedia> media_;
};

// The order of the drive lists: drives holding the root volume first (of
// two such, the one holding the boot volume, then the one whose volume is
// the root), then by transport type, then by name. -1, 0 or 1; a strict
// weak order, so it can drive std::sort.
int VLMediaDisplayCompare(const std::shared_ptr<KTMedia>& a, const std::shared_ptr<KTMedia>& b);
inline bool VLMediaDisplayComparator(const std::shared_ptr<KTMedia>& a, const std::shared_ptr<KTMedia>& b)
{
    return VLMediaDisplayCompare(a, b) < 0;
}
