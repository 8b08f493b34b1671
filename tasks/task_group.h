// Composite tasks: a block of plain code as a task, and groups that run
// their subtasks one after the other through a private controller.
//
//   auto group = VLTask::create<VLTaskGroup>(media);
//   group->addTask(unmount);
//   group->addTask(scan);
//   controller->addTaskAndRunNext(group);
//
// The kinds differ in how an error stops the rest:
// - VLTaskGroup: no subtask starts after an error; the rest are terminated.
// - VLTaskSet: every subtask runs whatever happened before.
// - VLDependentTaskGroup: as a group, but a subtask added with
//   addStrictDependencyTask runs in any case once its base task has begun
//   (a remount after an unmount).
// - VLTaskAlliance: as a group, with progress over all subtasks.
// - VLTaskConditionalGroup (VLTaskConditional): runs a task only when a test
//   passes at run time.
// A group or set whose subtask fails ends "failed", also when a subtask
// warned before: a warning never hides a later error.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/queue.h"
#include "tasks/task.h"
#include "tasks/task_controller.h"

inline constexpr char VLTaskErrorDomain[] = "com.kestrunelabs.Velmora.Task.Error";

// --- block task ---------------------------------------------------------------

class VLBlockTask : public VLTask {
public:
    // The work: sets error to report a failure.
    using Block = std::function<void(std::optional<ns::Error>& error)>;

    // queue null: the main queue. A delay of 0 or less starts at once.
    static std::shared_ptr<VLBlockTask> taskWithQueue(ns::Queue* queue, double delaySeconds, Block block);
    static std::shared_ptr<VLBlockTask> taskWithBlock(Block block);
    static std::shared_ptr<VLBlockTask> taskWithDispatchBlock(std::function<void()> block);

    std::string className() const override { return "VLBlockTask"; }
    std::string itemName() const override { return values_.get("_blockItemName_").stringValue(); }
    void setItemName(const std::string& name) { values_.set("_blockItemName_", name); }
    // The resource name of the task's icon (none: empty).
    std::string iconName() const override { return values_.get("_blockIconName_").stringValue(); }
    void setIconName(const std::string& name) { values_.set("_blockIconName_", name); }
    void setName(const std::string& name) { values_.set("__name", name); }
    bool start() override;
    void stop() override;

protected:
    friend class VLTask;
    VLBlockTask(ns::Queue* queue, double delaySeconds, Block block);
    void commonInit() override;

private:
    void work();
    ns::Queue* queue_;
    double delay_;
    Block block_;
    // Claimed once by whichever of the work and a stop comes first.
    std::shared_ptr<std::atomic<std::int64_t>> cancelFlag_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

// --- groups -----------------------------------------------------------------------

class VLTaskGroup : public VLTask {
public:
    std::string className() const override { return "VLTaskGroup"; }
    ~VLTaskGroup() override;

    // Appends a subtask (std::invalid_argument "null task" for null).
    void addTask(const std::shared_ptr<VLTask>& task);
    std::vector<std::shared_ptr<VLTask>> tasks() const { return tasks_; }
    const std::shared_ptr<VLTaskController>& groupController() const { return groupController_; }
    std::shared_ptr<VLTask> activeTask() const;
    std::shared_ptr<VLTask> erroredTask() const;
    bool hasUnderlyingError() const override { return groupController_ && groupController_->hasError(); }
    // The active subtask's wait.
    bool waitingForTaskSync() const override;
    void setName(const std::string& name) { values_.set("__name", name); }

    bool canRun() const override;
    bool start() override;
    void stop() override;
    void willTerminate() override;
    bool hasError() const override;
    bool hasWarning() const override;
    std::string lastErrorInfo() const override;
    std::int64_t lastErrorCode() const override;
    std::string statusDescription() const override;
    std::string progressDescription() const override;
    double progress() const override;
    bool isLowImpact() const override;
    bool isHighImpact() const override;

protected:
    friend class VLTask;
    VLTaskGroup() = default;
    explicit VLTaskGroup(std::shared_ptr<KTMedia> media) : VLTask(std::move(media)) {}
    explicit VLTaskGroup(std::vector<std::string> paths) : VLTask(std::move(paths)) {}
    void commonInit() override;
    virtual std::shared_ptr<VLTaskController> makeController();
    // Posts a subtask's notification again as the group's own.
    void forwardFromSubtasks(const char* name);

private:
    void drained();
    std::shared_ptr<VLTaskController> groupController_;
    std::vector<std::shared_ptr<VLTask>> tasks_;
    std::vector<ns::NotificationCenter::ObserverToken> observers_;
};

class VLTaskSet : public VLTaskGroup {
public:
    std::string className() const override { return "VLTaskSet"; }

protected:
    friend class VLTask;
    using VLTaskGroup::VLTaskGroup;
    std::shared_ptr<VLTaskController> makeController() override;
};

class VLDependentTaskGroup : public VLTaskGroup {
public:
    std::string className() const override { return "VLDependentTaskGroup"; }
    // Adds task, which runs in any case once base has begun to run.
    void addStrictDependencyTask(const std::shared_ptr<VLTask>& task, const std::shared_ptr<VLTask>& base);

protected:
    friend class VLTask;
    using VLTaskGroup::VLTaskGroup;
    std::shared_ptr<VLTaskController> makeController() override;
};

class VLTaskAlliance : public VLTaskGroup {
public:
    // Answers the active subtask's share of the whole, or a negative number
    // when indeterminate.
    using Scaler = std::function<double(const std::vector<std::shared_ptr<VLTask>>& tasks, const VLTask& active)>;
    std::string className() const override { return "VLTaskAlliance"; }
    double progress() const override;
    void setTaskProgressScaler(Scaler scaler) { scaler_ = std::move(scaler); }
    bool performSubtaskScaling() const { return performSubtaskScaling_; }
    void setPerformSubtaskScaling(bool on) { performSubtaskScaling_ = on; }

protected:
    friend class VLTask;
    using VLTaskGroup::VLTaskGroup;
    void commonInit() override;

private:
    bool performSubtaskScaling_ = true;
    Scaler scaler_;
};

class VLTaskConditionalGroup : public VLTaskAlliance {
public:
    // A test: answers whether the task runs; may set error.
    using Test = std::function<bool(std::optional<ns::Error>& error)>;
    // A group that runs task only when test passes at run time.
    static std::shared_ptr<VLTaskConditionalGroup> taskWithConditionalTask(const std::shared_ptr<VLTask>& task,
                                                                            Test test);
    std::string className() const override { return "VLTaskConditionalGroup"; }
    double progress() const override;

protected:
    friend class VLTask;
    using VLTaskAlliance::VLTaskAlliance;
};

// --- the group controllers ------------------------------------------------------------

// No subtask starts after an error; an error terminates the remaining ones.
class VLTaskGroupController : public VLTaskController {
public:
    bool taskCanRun(VLTask& task) override;
    void handleTaskError(const std::shared_ptr<VLTask>& task) override;

protected:
    friend class VLTaskController;
    VLTaskGroupController() = default;
    // Records the group's first problem, and a later error over a warning.
    void recordFirstProblem(const std::shared_ptr<VLTask>& task);
};

// Every subtask runs; the first problem (or a later error) is recorded.
class VLTaskSetController : public VLTaskGroupController {
public:
    bool taskCanRun(VLTask&) override { return true; }
    void handleTaskError(const std::shared_ptr<VLTask>& task) override { recordFirstProblem(task); }

protected:
    friend class VLTaskController;
    VLTaskSetController() = default;
};

class VLTaskDependencyGroupController : public VLTaskGroupController {
public:
    bool taskCanRun(VLTask& task) override;
    bool terminateTasks() override;
    void setForcedTask(const std::shared_ptr<VLTask>& task) { forcedTasks_.insert(task.get()); }
    bool isForced(const VLTask& task) const { return forcedTasks_.count(&task) != 0; }

protected:
    friend class VLTaskController;
    VLTaskDependencyGroupController() = default;
    void taskWillTerminate(const std::shared_ptr<VLTask>& task) override;

private:
    std::set<const VLTask*> forcedTasks_;
};
