#include "tasks/task_controller.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "platform/foundation/main_queue.h"
#include "platform/foundation/run_loop.h"

namespace {

void logLine(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

} // namespace

std::shared_ptr<VLTaskController> VLTaskController::taskController() { return make<VLTaskController>(); }

VLTaskController::~VLTaskController()
{
    for (const auto& token : observers_) ns::NotificationCenter::defaultCenter().removeObserver(token);
}

void VLTaskController::observe()
{
    if (name_.empty()) {
        char address[32];
        std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
        name_ = address;
    }
    auto& center = ns::NotificationCenter::defaultCenter();
    const std::weak_ptr<VLTaskController> weak = weak_from_this();
    auto onTask = [&](const char* name, void (*handler)(VLTaskController&, const std::shared_ptr<VLTask>&)) {
        observers_.push_back(center.addObserver(name, nullptr, nullptr, [weak, handler](const ns::Notification& n) {
            auto self = weak.lock();
            auto task = n.objectAs<VLTask>();
            if (self && task && self->owns(task)) handler(*self, task);
        }));
    };
    onTask(VLTaskWillTerminate, [](VLTaskController& c, const std::shared_ptr<VLTask>& t) { c.taskWillTerminate(t); });
    onTask(VLTaskDidTerminate, [](VLTaskController& c, const std::shared_ptr<VLTask>& t) { c.taskDidTerminate(t); });
    onTask(VLTaskDidFinish, [](VLTaskController& c, const std::shared_ptr<VLTask>& t) {
        c.handleTaskError(t);
        c.scheduleRunNext();
    });
    onTask(VLTaskDidSuspend, [](VLTaskController& c, const std::shared_ptr<VLTask>& t) { c.handleTaskError(t); });
    observers_.push_back(center.addObserver(VLTaskErrorAck, nullptr, nullptr, [weak](const ns::Notification& n) {
        auto self = weak.lock();
        if (!self) return;
        const auto target = n.objectAs<VLTaskController>();
        if (n.object() && target.get() != self.get()) return; // for another controller
        self->acknowledge(n);
    }));
}

bool VLTaskController::owns(const std::shared_ptr<VLTask>& task) const { return task->controller().get() == this; }

std::vector<std::shared_ptr<VLTask>> VLTaskController::activeTasks() const
{
    std::vector<std::shared_ptr<VLTask>> active;
    for (const auto& t : taskQueue_)
        if (t->running()) active.push_back(t);
    return active;
}

void VLTaskController::setRoundRobinScheduling(bool on)
{
    if (on)
        cflags_ |= 0x80000000u;
    else
        cflags_ &= ~std::uint64_t{0x80000000u};
}

void VLTaskController::post(const char* name, ns::Dict info)
{
    ns::NotificationCenter::defaultCenter().post(name, shared_from_this(), std::move(info));
}

void VLTaskController::scheduleTasksDidChange()
{
    // Several changes within one pass give one notification.
    if (changePending_) return;
    changePending_ = std::make_shared<bool>(true);
    ns::mainQueue().async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->changePending_.reset();
        self->post(VLTaskControllerTasksDidChangeNotification);
    });
}

void VLTaskController::scheduleRunNext()
{
    ns::mainQueue().async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->runNextTask();
    });
}

void VLTaskController::addTask(const std::shared_ptr<VLTask>& task)
{
    if (!task) return;
    taskQueue_.push_back(task);
    task->setController(shared_from_this());
    scheduleTasksDidChange();
}

std::shared_ptr<VLTask> VLTaskController::addTaskAndRunNext(const std::shared_ptr<VLTask>& task)
{
    addTask(task);
    scheduleRunNext();
    return task;
}

void VLTaskController::runTaskPassingTest(const std::function<bool(VLTask&)>& test)
{
    if (!activeTasks().empty()) return; // one task at a time
    std::shared_ptr<VLTask> chosen;
    for (const auto& task : std::vector(taskQueue_)) {
        if (task->canRun() && taskCanRun(*task) && (!test || test(*task))) {
            chosen = task;
            break;
        }
    }
    if (!chosen) return;
    chosen->run();
    if (!chosen->running()) logLine("VLTaskController: " + chosen->description() + " did not run");
    if (roundRobinScheduling()) requeueTask(chosen, taskQueue_.size() - 1);
}

void VLTaskController::requeueTask(const std::shared_ptr<VLTask>& task, std::size_t index)
{
    if (taskQueue_.size() <= 1) return;
    const auto it = std::find(taskQueue_.begin(), taskQueue_.end(), task);
    if (it == taskQueue_.end()) return;
    taskQueue_.erase(it);
    taskQueue_.insert(taskQueue_.begin() + static_cast<std::ptrdiff_t>(std::min(index, taskQueue_.size())), task);
}

bool VLTaskController::terminateTasks()
{
    if (taskQueue_.empty()) return !zombieQueue_.empty();
    for (const auto& task : std::vector(taskQueue_)) task->terminate();
    return true;
}

void VLTaskController::terminateTasks(TerminationCallback callback)
{
    if (callback) termCallbacks_.push_back(callback);
    if (!terminateTasks() && callback) {
        termCallbacks_.pop_back();
        callback(*this, false);
    }
}

void VLTaskController::taskWillTerminate(const std::shared_ptr<VLTask>& task)
{
    const auto it = std::find(taskQueue_.begin(), taskQueue_.end(), task);
    if (it != taskQueue_.end()) taskQueue_.erase(it);
    zombieQueue_.insert(task);
    handleTaskError(nullptr);
    scheduleTasksDidChange();
}

void VLTaskController::taskDidTerminate(const std::shared_ptr<VLTask>& task)
{
    auto self = shared_from_this();
    const bool wasCanceled = task->canceled();
    if (wasCanceled) handleTaskError(task);
    zombieQueue_.erase(task);
    // A task terminated without announcing it first (it was never queued
    // here as a zombie) leaves the queue too.
    const auto it = std::find(taskQueue_.begin(), taskQueue_.end(), task);
    if (it != taskQueue_.end()) taskQueue_.erase(it);
    task->setController(nullptr);
    if (taskQueue_.empty() && zombieQueue_.empty()) {
        auto callbacks = std::move(termCallbacks_);
        termCallbacks_.clear();
        for (auto& callback : callbacks) {
            try {
                callback(*this, true);
            } catch (const std::exception& e) {
                logLine(std::string("Exception in a termination callback: ") + e.what());
            }
        }
        post(VLTaskControllerDrained);
    } else if (wasCanceled) {
        scheduleRunNext();
    }
}

void VLTaskController::handleTaskError(const std::shared_ptr<VLTask>& task) { recordTaskError(task); }

void VLTaskController::recordTaskError(const std::shared_ptr<VLTask>& task)
{
    try {
        if (task && task->hasError()) {
            logLine("tc " + name_ + ": " + task->description() + " set error");
            cflags_ |= 0x2;
            post(VLTaskControllerHasError, ns::Dict{{VLTaskKey, task->instanceID()}});
            return;
        }
        if (task && task->hasWarning()) {
            logLine("tc " + name_ + ": " + task->description() + " set warning");
            cflags_ |= 0x1;
            post(VLTaskControllerHasWarning, ns::Dict{{VLTaskKey, task->instanceID()}});
            return;
        }
        reevaluate();
    } catch (const std::exception& e) {
        logLine(std::string("VLTaskController::handleTaskError Exception: ") + e.what());
    }
}

void VLTaskController::reevaluate()
{
    const std::uint64_t old = cflags_ & 0x3;
    if (!old) return;
    cflags_ &= ~std::uint64_t{0x3};
    for (const auto& task : taskQueue_) {
        if (task->hasError())
            cflags_ |= 0x2;
        else if (task->hasWarning())
            cflags_ |= 0x1;
    }
    const std::uint64_t now = cflags_ & 0x3;
    if (!now)
        post(VLTaskControllerHasNoError);
    else if (now == 0x1 && (old & 0x2))
        post(VLTaskControllerHasWarning);
    else if ((now & 0x2) && old == 0x1)
        post(VLTaskControllerHasError);
}

void VLTaskController::acknowledge(const ns::Notification& n)
{
    const auto id = n.userInfo().string(VLTaskInstanceIDKey);
    logLine("tc " + name_ + ": " + id.value_or("(all)") + " ack");
    if (!id)
        for (const auto& task : taskQueue_) task->setAcked(true);
    // Through the error policy, so that a group's controller keeps the
    // state of subtasks that have left its queue.
    handleTaskError(nullptr);
}

void VLTaskController::acknowledgeErrorForTask(const std::optional<std::string>& instanceID,
                                               const std::shared_ptr<VLTaskController>& controller)
{
    ns::Dict info;
    if (instanceID) info.set(VLTaskInstanceIDKey, *instanceID);
    if (controller)
        ns::NotificationCenter::defaultCenter().post(VLTaskErrorAck, controller, std::move(info));
    else
        ns::NotificationCenter::defaultCenter().post(ns::Notification(VLTaskErrorAck, std::move(info)));
}
