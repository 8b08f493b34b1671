/*
 * Makes one task's run depend on another. A paired task calls startTaskSync(), which leaves its
 * real start as a waiter on its synchronization; when that synchronization runs or terminates,
 * signal() hands the waiter to the main queue, where it starts, cancels or terminates the paired
 * task. An event wait instead observes a watched task and ends its own run when the event comes,
 * remembering an event that came before the run began. Both kinds return from start() with the run
 * still open, so a later call has to end it.
 */
#include "tasks/task_sync.h"

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "platform/foundation/main_queue.h"
#include "tasks/task_monitor.h"
#include "tasks/task_internal.h"
#include "tasks/task_text.h"

namespace {

using vltask_internal::center;
using vltask_internal::logLine;

} // namespace

// --- synchronization -------------------------------------------------------------------

std::shared_ptr<VLTaskSynchronization> VLTaskSynchronization::synchronizationWithTask(const std::shared_ptr<VLTask>& task)
{
    if (!task) throw std::invalid_argument("null task");
    std::shared_ptr<VLTaskSynchronization> sync;
    if (task->secondaryMedia())
        sync = VLTask::create<VLTaskSynchronization>(task->secondaryMedia());
    else if (task->secondaryPath())
        sync = VLTask::create<VLTaskSynchronization>(std::vector<std::string>{*task->secondaryPath()});
    else
        sync = VLTask::create<VLTaskSynchronization>();
    sync->setName(task->name());
    sync->setIcon(task->icon());
    task->setSynchronization(sync);
    // The pair ends together.
    VLTaskNotificationObserver::observerForTask(task, VLTaskDidTerminate,
                                                [sync, weakTask = std::weak_ptr<VLTask>(task)](const ns::Dict&) {
                                                    // The observer holds the synchronization strongly,
                                                    // so it still exists to be terminated here, but the
                                                    // task only weakly, so that observing does not keep
                                                    // the task alive.
                                                    sync->terminate();
                                                    // The task may have been given another
                                                    // synchronization meanwhile; only this one is
                                                    // detached.
                                                    if (auto t = weakTask.lock(); t && t->synchronization() == sync)
                                                        t->setSynchronization(nullptr);
                                                });
    return sync;
}

void VLTaskSynchronization::commonInit()
{
    // Not the common initialisation: no creation notice, no run taken over
    // from an earlier launch, and it cannot be suspended.
    setFlags(0, vltask::kMaySuspend);
    waits_.reserve(1);
}

// Waiters are refused after termination because willTerminate() has already handed out the list by
// then, and a late one could stay in it for good.
void VLTaskSynchronization::waitForAvailabilityWithCompletion(Waiter waiter)
{
    if (!waiter) throw std::invalid_argument("nil block");
    if (terminated()) throw std::logic_error("synchronization is terminated");
    waits_.push_back(std::move(waiter));
    if (running()) signal();
}

void VLTaskSynchronization::signal()
{
    // Taking the list out first delivers each waiter once, even when start() signals and
    // willTerminate() signals again later; a waiter added afterwards lands in a fresh list.
    auto waits = std::move(waits_);
    waits_.clear();
    for (auto& waiter : waits) {
        ns::mainQueue().async([waiter = std::move(waiter)] {
            try {
                waiter();
            } catch (const std::exception& e) {
                logLine(std::string("Exception in a synchronization waiter: ") + e.what());
            } catch (...) {
                logLine("Exception in a synchronization waiter");
            }
        });
    }
}

bool VLTaskSynchronization::start()
{
    // The target's controller runs it: the target is free now. It stays
    // running, holding that controller, until the paired task terminates.
    signal();
    return true;
}

void VLTaskSynchronization::stop()
{
    ns::mainQueue().async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->endAsyncCommand(ns::Dict{});
    });
}

void VLTaskSynchronization::willTerminate()
{
    // The waiters run after the termination and learn of it.
    signal();
}

// --- the paired task's start --------------------------------------------------------------

bool VLTask::startTaskSync(std::function<bool()> realStart)
{
    const auto sync = sync_;
    if (!sync) return realStart();
    setFlags(vltask::kWaitingForSync);
    syncWaiting_ = true;
    // Numbers this wait. If the task is stopped and started again, gateRound_ goes from 1 to 2,
    // say, and a waiter of round 1 still in the queue finds the mismatch and returns without
    // starting anything.
    const std::uint64_t round = ++gateRound_;
    const std::weak_ptr<VLTaskSynchronization> weakSync = sync;
    // Both objects are captured weakly: the task holds the synchronization and the synchronization
    // holds this waiter, so a strong capture of either would close a cycle.
    auto waiter = [weak = weak_from_this(), weakSync, round, realStart = std::move(realStart)] {
        auto task = weak.lock();
        // A later run waits now, or the wait was withdrawn.
        if (!task || task->gateRound_ != round || !(task->flags_ & vltask::kWaitingForSync) || !task->syncWaiting_)
            return;
        const auto s = weakSync.lock();
        const bool stopping = task->flags_ & (vltask::kSuspendRequested | vltask::kTerminateRequested);
        if (!s || s->terminated() || stopping) {
            task->postNotification(VLTaskSynchronizationDidNotSync);
            if (task->running()) {
                // Still marked waiting: the termination ends the run
                // without asking the daemon.
                task->terminate();
                return;
            }
            // There is no open run to terminate here, so the marks are cleared and the task is
            // reported as cancelled.
            task->syncWaiting_ = false;
            task->setFlags(0, vltask::kWaitingForSync);
            task->commandDidCancel(ns::Dict{});
            return;
        }
        // The marks go before the real start, so code running inside it sees a task that no longer
        // waits.
        task->syncWaiting_ = false;
        task->setFlags(0, vltask::kWaitingForSync);
        bool started = false;
        try {
            started = realStart();
        } catch (const std::exception& e) {
            logLine(task->description() + ": exception in the synchronized start: " + e.what());
        }
        if (started) {
            task->postNotification(VLTaskSynchronizationDidSync);
            return;
        }
        task->postNotification(VLTaskSynchronizationDidNotSync);
        // startTaskSync() has already returned true, so a failure can no longer be its result and
        // has to end the run as an error.
        task->endAsyncCommand(ns::Dict{{"error", "failed"}, {"info", VLLocalized("Failed to start task.")}});
    };
    if (sync->terminated()) {
        // Nothing will run it: it ends this run on the next pass.
        ns::mainQueue().async(std::move(waiter));
        return true;
    }
    sync->waitForAvailabilityWithCompletion(std::move(waiter));
    return true;
}

// --- event wait -----------------------------------------------------------------------------

std::shared_ptr<VLTaskEventSync> VLTaskSynchronization::waitForTask(const std::shared_ptr<VLTask>& task,
                                                                    const std::string& notification,
                                                                    std::function<void()> completion,
                                                                    bool copyingErrorStatus)
{
    auto wait = VLTaskEventSync::initWithTask(task, notification, std::move(completion));
    wait->setCopyErrorStatus(copyingErrorStatus);
    return wait;
}

std::shared_ptr<VLTaskEventSync> VLTaskSynchronization::waitForTerminationOfTask(const std::shared_ptr<VLTask>& task,
                                                                                 std::function<void()> completion,
                                                                                 bool copyingErrorStatus)
{
    return waitForTask(task, VLTaskDidTerminate, std::move(completion), copyingErrorStatus);
}

std::shared_ptr<VLTaskEventSync> VLTaskEventSync::initWithTask(const std::shared_ptr<VLTask>& task,
                                                               const std::string& eventName,
                                                               std::function<void()> completion)
{
    if (!task) throw std::invalid_argument("null task");
    auto wait = VLTask::create<VLTaskEventSync>();
    wait->watched_ = task;
    wait->eventName_ = eventName;
    wait->completion_ = std::move(completion);
    wait->values_.set("waitName", task->itemName());
    // The notification center keeps these callbacks, so a strong reference in them would keep the
    // wait alive for as long as it observes.
    const std::weak_ptr<VLTaskEventSync> weak = wait;
    wait->eventObserver_ = center().addObserver(eventName, task.get(), nullptr, [weak](const ns::Notification& n) {
        if (auto self = weak.lock()) self->handleEvent(&n);
    });
    // When the awaited event is the termination itself, one observer is enough: a second would
    // call terminate() on the wait for the same notification.
    if (eventName != VLTaskDidTerminate)
        wait->terminationObserver_ =
            center().addObserver(VLTaskDidTerminate, task.get(), nullptr, [weak](const ns::Notification&) {
                if (auto self = weak.lock()) self->watchedTaskTerminated();
            });
    return wait;
}

VLTaskEventSync::~VLTaskEventSync() { stopObserving(); }

void VLTaskEventSync::commonInit()
{
    // Not the common initialisation: a support task that ends itself after
    // its end, posts no failure message and cannot be suspended.
    setFlags(vltask::kTerminateWhenFinished | vltask::kNoFailureMessage, vltask::kMaySuspend);
    setSupportTask(true);
}

void VLTaskEventSync::stopObserving()
{
    center().removeObserver(eventObserver_);
    center().removeObserver(terminationObserver_);
    eventObserver_ = {};
    terminationObserver_ = {};
}

ns::Dict VLTaskEventSync::errorInfoForWatchedTask() const
{
    // A watched task that no longer exists gives the same empty result as one that succeeded,
    // because its state cannot be read.
    const auto task = watched_.lock();
    if (!copyErrorStatus_ || !task || !(task->hasError() || task->hasUnderlyingError())) return {};
    const std::string text = VLFormat("Watched task failed: %@ -- %@", {task->description(), task->lastErrorInfo()});
    logLine(text);
    return ns::Dict{{"error", "failed"}, {"info", text}};
}

// Serves both orders of event and run. During the run, the event calls the completion and ends the
// run with the outcome. Before the run, a failure is kept in savedErrorInfo_, and start() later
// calls back with a null notification to finish with it.
void VLTaskEventSync::handleEvent(const ns::Notification* notification)
{
    auto self = std::static_pointer_cast<VLTaskEventSync>(shared_from_this());
    ns::Dict info = savedErrorInfo_;
    if (notification) {
        receivedEvent_ = true;
        // The event came: a later termination of the watched task no longer
        // ends the wait.
        stopObserving();
        info = errorInfoForWatchedTask();
    }
    if (running()) {
        // Moved out before the call, so it cannot run twice even if it leads back here.
        auto completion = std::move(completion_);
        completion_ = nullptr;
        if (completion) completion();
        endAsyncCommand(info);
    } else if (!info.empty()) {
        savedErrorInfo_ = info;
        setFlags(vltask::kError);
    }
}

void VLTaskEventSync::watchedTaskTerminated()
{
    stopObserving();
    terminate();
}

bool VLTaskEventSync::start()
{
    // The observers were removed when the event came, so nothing else would finish this run.
    // Without an earlier event the run just stays open.
    if (receivedEvent_)
        ns::mainQueue().async([weak = weak_from_this()] {
            if (auto self = std::static_pointer_cast<VLTaskEventSync>(weak.lock())) self->handleEvent(nullptr);
        });
    return true;
}

void VLTaskEventSync::stop()
{
    stopObserving();
    // Dropped so that a stopped wait does not call it, even when a handleEvent() posted by start()
    // is still queued.
    completion_ = nullptr;
    ns::mainQueue().async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->commandDidCancel(ns::Dict{});
    });
}

std::string VLTaskEventSync::progressDescription() const
{
    const std::string name = values_.get("waitName").stringValue();
    if (name.empty()) return VLTask::progressDescription();
    return VLFormat(VLLocalized("Waiting for %@…"), {name});
}
