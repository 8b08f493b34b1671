/*
 * Turns plain blocks and sequences of other tasks into tasks of their own. A group passes each
 * subtask to a private controller, made on the first addTask. Starting the group runs that
 * controller, and its drained notification ends the group. The group's own list keeps finished
 * subtasks for error lookup and progress, while the controller's queue holds only those still to
 * end. What happens after a failure is decided by the controller class that makeController picks.
 * Blocks may run on another queue, but their results return through the main queue.
 */
#include "tasks/task_group.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "platform/foundation/main_queue.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"

// --- block task ---------------------------------------------------------------

VLBlockTask::VLBlockTask(ns::Queue* queue, double delaySeconds, Block block)
    : queue_(queue ? queue : &ns::mainQueue()), delay_(delaySeconds), block_(std::move(block))
{
}

std::shared_ptr<VLBlockTask> VLBlockTask::taskWithQueue(ns::Queue* queue, double delaySeconds, Block block)
{
    return VLTask::create<VLBlockTask>(queue, delaySeconds, std::move(block));
}

std::shared_ptr<VLBlockTask> VLBlockTask::taskWithBlock(Block block)
{
    return taskWithQueue(nullptr, 0, std::move(block));
}

std::shared_ptr<VLBlockTask> VLBlockTask::taskWithDispatchBlock(std::function<void()> block)
{
    // The wrapped block has no error argument, so it can fail only by throwing, which work() turns
    // into an error.
    return taskWithBlock([block = std::move(block)](std::optional<ns::Error>&) { block(); });
}

void VLBlockTask::commonInit()
{
    // Not suspendable, ends itself, posts no creation notice, unthrottled.
    setFlags(vltask::kTerminateWhenFinished, vltask::kMaySuspend | vltask::kThrottled);
    values_.set("_blockItemName_", "");
}

// Only arranges the work and returns; the end arrives later through endAsyncCommand or
// commandDidCancel. The closures hold the task weakly, so a pending delay does not keep a dropped
// task alive. The queue is a plain pointer and must outlive the dispatch.
bool VLBlockTask::start()
{
    std::weak_ptr<VLTask> weak = weak_from_this();
    auto dispatch = [weak, queue = queue_] {
        queue->async([weak] {
            if (auto task = std::static_pointer_cast<VLBlockTask>(weak.lock())) task->work();
        });
    };
    // The delay is timed on the main run loop whatever queue_ is; only then is the block sent to
    // its own queue.
    if (delay_ > 0)
        ns::performAfterDelay(*ns::RunLoop::main(),
                              std::chrono::duration_cast<ns::Clock::duration>(std::chrono::duration<double>(delay_)),
                              dispatch);
    else
        dispatch();
    return true;
}

void VLBlockTask::work()
{
    // The counter decides the race with stop(): whoever raises it from 0 owns the ending. If
    // stop() made it 1, the block is skipped and the cancel already queued ends the task, so it is
    // never ended twice.
    if (cancelFlag_->fetch_add(1) > 0) return; // a stop came first
    std::optional<ns::Error> error;
    // A throwing block ends as a failed task with code -9999 instead of letting the exception
    // escape into the queue.
    try {
        block_(error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Exception in %s: %s\n", description().c_str(), e.what());
        error = ns::Error(VLTaskErrorDomain, -9999, ns::Dict{{ns::NSLocalizedDescriptionKey, e.what()}});
    } catch (...) {
        error = ns::Error(VLTaskErrorDomain, -9999, ns::Dict{{ns::NSLocalizedDescriptionKey, "unknown exception"}});
    }
    ns::Dict result;
    // An empty dictionary reports success; the "error" key marks a failure.
    if (error)
        result = ns::Dict{{"error", "failed"}, {"errCode", error->code()}, {"info", error->localizedDescription()}};
    ns::mainQueue().async([weak = weak_from_this(), result] {
        if (auto task = weak.lock()) task->endAsyncCommand(result);
    });
}

void VLBlockTask::stop()
{
    // A block that has begun is never interrupted: its result ends the task.
    if (cancelFlag_->fetch_add(1) != 0) return;
    ns::mainQueue().async([weak = weak_from_this()] {
        if (auto task = weak.lock()) task->commandDidCancel(ns::Dict{});
    });
}

// --- groups -----------------------------------------------------------------------

VLTaskGroup::~VLTaskGroup()
{
    for (const auto& token : observers_) ns::NotificationCenter::defaultCenter().removeObserver(token);
    // Subtasks can outlive the group when others hold them, so they must not keep it as parent.
    for (const auto& t : tasks_) t->setParent(nullptr);
}

void VLTaskGroup::commonInit()
{
    VLTask::commonInit();
    setFlags(0, vltask::kMaySuspend);
    // Whoever follows the group learns whether its subtasks got their
    // targets.
    forwardFromSubtasks(VLTaskSynchronizationDidSync);
    forwardFromSubtasks(VLTaskSynchronizationDidNotSync);
}

// Called from addTask rather than a constructor, so the override of the actual class is used.
std::shared_ptr<VLTaskController> VLTaskGroup::makeController() { return VLTaskController::make<VLTaskGroupController>(); }
std::shared_ptr<VLTaskController> VLTaskSet::makeController() { return VLTaskController::make<VLTaskSetController>(); }
std::shared_ptr<VLTaskController> VLDependentTaskGroup::makeController()
{
    return VLTaskController::make<VLTaskDependencyGroupController>();
}

void VLTaskGroup::addTask(const std::shared_ptr<VLTask>& task)
{
    if (!task) throw std::invalid_argument("null task");
    if (!groupController_) {
        setFlags(vltask::kTerminateWhenFinished);
        tasks_.reserve(2);
        groupController_ = makeController();
        const std::weak_ptr<VLTask> weak = weak_from_this();
        observers_.push_back(ns::NotificationCenter::defaultCenter().addObserver(
            VLTaskControllerDrained, groupController_.get(), nullptr, [weak](const ns::Notification&) {
                if (auto self = std::static_pointer_cast<VLTaskGroup>(weak.lock())) self->drained();
            }));
    }
    // The parent is set before the controller receives the task, so anything that reacts to the
    // queue change already finds it.
    task->setParent(shared_from_this());
    tasks_.push_back(task);
    groupController_->addTask(task);
}

void VLTaskGroup::forwardFromSubtasks(const char* name)
{
    // Needs a live shared_ptr to the group: in a constructor weak_from_this() would be empty and
    // nothing would be forwarded, so call this from commonInit.
    const std::weak_ptr<VLTask> weak = weak_from_this();
    observers_.push_back(ns::NotificationCenter::defaultCenter().addObserver(
        name, nullptr, nullptr, [weak, name](const ns::Notification& n) {
            auto self = weak.lock();
            auto sub = n.objectAs<VLTask>();
            if (!self || !sub || sub == self) return;
            auto group = std::static_pointer_cast<VLTaskGroup>(self);
            // The observation hears every task, so only direct subtasks are let through. News from
            // a nested group's subtasks climbs one level at a time, as each group posts it again.
            if (!group->groupController_ || sub->controller() != group->groupController_) return;
            ns::Dict info = n.userInfo();
            info.remove(VLTaskInstanceIDKey); // the group's own replaces it
            self->postNotification(name, info);
        }));
}

std::shared_ptr<VLTask> VLTaskGroup::activeTask() const
{
    if (!groupController_) return nullptr;
    const auto active = groupController_->activeTasks();
    return active.empty() ? nullptr : active.front();
}

std::shared_ptr<VLTask> VLTaskGroup::erroredTask() const
{
    // A support group answers null here even when a subtask failed, because its hasError() is
    // false.
    if (!hasError()) return nullptr;
    for (const auto& t : tasks_)
        if (t->hasError()) return t;
    return nullptr;
}

bool VLTaskGroup::canRun() const { return VLTask::canRun() && !activeTask() && !tasks_.empty(); }

bool VLTaskGroup::start()
{
    if (!groupController_) return false;
    groupController_->runTask();
    return activeTask() != nullptr;
}

void VLTaskGroup::drained()
{
    constexpr std::uint64_t stopping =
        vltask::kCanceled | vltask::kFinished | vltask::kSuspendRequested | vltask::kTerminateRequested;
    // Stopping a group also empties its queue. Without this check that drain would be reported as
    // a normal end.
    if (flags() & stopping) return;
    endAsyncCommand(hasError() ? ns::Dict{{"error", "failed"}} : ns::Dict{});
}

void VLTaskGroup::stop()
{
    if (!groupController_) return;
    const std::weak_ptr<VLTask> weak = weak_from_this();
    groupController_->terminateTasks([weak](VLTaskController&, bool waited) {
        auto self = weak.lock();
        if (!self || !waited) return;
        // Guards against a second ending if the group finished or was canceled before the callback
        // ran.
        if (self->flags() & (vltask::kFinished | vltask::kCanceled)) return;
        self->commandDidCancel(ns::Dict{});
    });
}

void VLTaskGroup::willTerminate()
{
    // Subtasks of a group that is not running would otherwise stay queued; for a running group,
    // stop() terminates them.
    if (!(flags() & vltask::kRunning) && groupController_) groupController_->terminateTasks();
}

bool VLTaskGroup::waitingForTaskSync() const
{
    const auto active = activeTask();
    return active && active->waitingForTaskSync();
}

// In a support group a failed subtask counts as a warning: hasError() is false, hasWarning() is
// true, and drained() ends the group without an error. hasUnderlyingError() still tells the
// failure.
bool VLTaskGroup::hasError() const { return !supportTask() && hasUnderlyingError(); }

bool VLTaskGroup::hasWarning() const
{
    if (!groupController_) return false;
    return groupController_->hasWarning() || (supportTask() && groupController_->hasError());
}

std::string VLTaskGroup::lastErrorInfo() const
{
    for (const auto& t : tasks_)
        if (t->hasError()) return t->lastErrorInfo();
    return {};
}

std::int64_t VLTaskGroup::lastErrorCode() const
{
    for (const auto& t : tasks_)
        if (t->hasError()) return t->lastErrorCode();
    return 22;
}

std::string VLTaskGroup::statusDescription() const
{
    if (auto a = activeTask()) return a->statusDescription();
    return VLTask::statusDescription();
}

std::string VLTaskGroup::progressDescription() const
{
    if (auto a = activeTask()) return a->progressDescription();
    return VLTask::progressDescription();
}

double VLTaskGroup::progress() const
{
    // Shows the active subtask alone, so the value starts over with each subtask; VLTaskAlliance
    // computes one over the whole group.
    if (auto a = activeTask()) return a->progress();
    return VLTask::progress();
}

bool VLTaskGroup::isLowImpact() const
{
    auto a = activeTask();
    return a && a->isLowImpact();
}

bool VLTaskGroup::isHighImpact() const
{
    auto a = activeTask();
    return a && a->isHighImpact();
}

// --- dependent groups ------------------------------------------------------------------

void VLDependentTaskGroup::addStrictDependencyTask(const std::shared_ptr<VLTask>& task,
                                                   const std::shared_ptr<VLTask>& base)
{
    // Must come first: for the first subtask this call creates the controller fetched below.
    addTask(task);
    if (!base) return;
    auto controller = std::static_pointer_cast<VLTaskDependencyGroupController>(groupController());
    // Held by the observation until the base task has run once.
    auto token = std::make_shared<ns::NotificationCenter::ObserverToken>();
    *token = ns::NotificationCenter::defaultCenter().addObserver(
        VLTaskDidRun, base.get(), nullptr,
        [weakController = std::weak_ptr(controller), weakTask = std::weak_ptr(task), token](const ns::Notification&) {
            auto c = weakController.lock();
            auto t = weakTask.lock();
            // From here on the task may start despite an error and is spared by the controller's
            // terminateTasks().
            if (c && t) c->setForcedTask(t);
            ns::NotificationCenter::defaultCenter().removeObserver(*token);
        });
}

// --- alliances --------------------------------------------------------------------------

void VLTaskAlliance::commonInit()
{
    VLTaskGroup::commonInit();
    scaler_ = [](const std::vector<std::shared_ptr<VLTask>>& tasks, const VLTask& active) {
        const double p = active.progress();
        return p < 0 ? -1.0 : p / static_cast<double>(tasks.size());
    };
    forwardFromSubtasks(VLTaskProgressUpdate);
}

double VLTaskAlliance::progress() const
{
    if (!running() || !groupController()) return -1;
    const auto subtasks = tasks();
    const auto active = activeTask();
    if (!active || subtasks.empty()) return -1;
    const double n = static_cast<double>(subtasks.size());
    const double q = static_cast<double>(groupController()->tasks().size());
    const double p = scaler_ ? scaler_(subtasks, *active) : -1;
    if (p < 0) return -1;
    // Finished subtasks count as whole shares. With 4 subtasks, 2 still queued and the active one
    // half done, the default scaler gives 0.5 / 4 = 0.125, and adding (4 - 2) / 4 gives 0.625.
    return performSubtaskScaling_ ? p + (n - q) / n : p;
}

std::shared_ptr<VLTaskConditionalGroup>
VLTaskConditionalGroup::taskWithConditionalTask(const std::shared_ptr<VLTask>& task, Test test)
{
    if (!task) throw std::invalid_argument("null task");
    auto group = task->media() ? VLTask::create<VLTaskConditionalGroup>(task->media())
                               : VLTask::create<VLTaskConditionalGroup>(task->paths());
    group->setName(task->name());
    group->setIcon(task->icon());
    std::weak_ptr<VLTaskConditionalGroup> weakGroup = group;
    // The block holds the group weakly, since the group owns the block task and a strong reference
    // would form a cycle. The task joins while the block is still active, so the queue does not
    // drain between them. If the test fails, the block is the only subtask.
    group->addTask(VLBlockTask::taskWithBlock([weakGroup, task, test](std::optional<ns::Error>& error) {
        if (test(error)) {
            if (auto g = weakGroup.lock()) g->addTask(task);
        }
    }));
    return group;
}

double VLTaskConditionalGroup::progress() const
{
    // With shares, the test block would count for half and the real task would begin at 0.5; its
    // own progress is shown instead.
    if (auto a = activeTask()) return a->progress();
    return VLTaskAlliance::progress();
}

// --- group controllers -----------------------------------------------------------------

bool VLTaskGroupController::taskCanRun(VLTask&) { return !hasError(); }

void VLTaskGroupController::recordFirstProblem(const std::shared_ptr<VLTask>& task)
{
    // The group keeps its first problem, but an error always outranks a
    // warning recorded before it, so that a group whose later subtask fails
    // never ends as if it had only warned.
    if (!task) return; // the state of subtasks that left the queue stays
    // A warning followed by an error records both in turn; after an error, later warnings and
    // errors are ignored.
    if ((!hasError() && !hasWarning()) || (task->hasError() && !hasError())) recordTaskError(task);
}

void VLTaskGroupController::handleTaskError(const std::shared_ptr<VLTask>& task)
{
    recordFirstProblem(task);
    if (task && task->hasError()) {
        // Deferred so that the failed task's handling completes before the queue is torn down. The
        // call is virtual, so a dependency controller keeps its forced tasks.
        ns::mainQueue().async([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->terminateTasks();
        });
    }
}

bool VLTaskDependencyGroupController::taskCanRun(VLTask& task)
{
    return VLTaskGroupController::taskCanRun(task) || isForced(task);
}

bool VLTaskDependencyGroupController::terminateTasks()
{
    const auto queued = tasks();
    if (queued.empty()) return VLTaskGroupController::terminateTasks();
    // Walks a copy, because terminating a task can change the queue. Forced tasks stay queued and
    // can still run.
    for (const auto& t : queued)
        if (!isForced(*t)) t->terminate();
    return true;
}

void VLTaskDependencyGroupController::taskWillTerminate(const std::shared_ptr<VLTask>& task)
{
    VLTaskGroupController::taskWillTerminate(task);
    // The set holds bare addresses, so a stale entry could make a later task allocated at the same
    // address count as forced.
    forcedTasks_.erase(task.get());
}
