// Tasks that make another task wait:
// - VLTaskSynchronization holds a two-item operation's target free for it.
//   It is queued on the target's controller; when that controller runs it
//   (the target is free), the paired task's start goes ahead, and it keeps
//   the target's controller busy until the paired task terminates.
// - VLTaskEventSync waits for a notification of another task (its
//   termination, typically) and can take over that task's failure.
//
//   auto copy = VLTask::create<CopyTask>(source);
//   copy->setSecondaryItem(target);
//   auto sync = VLTaskSynchronization::synchronizationWithTask(copy);
//   targetController->addTaskAndRunNext(sync);
//   sourceController->addTaskAndRunNext(copy);   // CopyTask::start calls startTaskSync
//
//   auto wait = VLTaskSynchronization::waitForTerminationOfTask(scan, nullptr);
//   controller->addTaskAndRunNext(wait);          // ends "failed" when the scan failed
//
// Everything here runs on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/foundation/notification_center.h"
#include "tasks/task.h"

class VLTaskEventSync;

class VLTaskSynchronization : public VLTask {
public:
    using Waiter = std::function<void()>;

    // Makes the synchronization of the task's secondary item (its media, or
    // its path, or no item), named after the task, and attaches it as the
    // task's synchronization until the task terminates, which terminates
    // the synchronization too. The caller queues it on the target's
    // controller.
    static std::shared_ptr<VLTaskSynchronization> synchronizationWithTask(const std::shared_ptr<VLTask>& task);

    // A wait for a notification of task; with copyingErrorStatus, a failure
    // of the task makes the wait end "failed". The completion runs once,
    // when the wait ends on the event.
    static std::shared_ptr<VLTaskEventSync> waitForTask(const std::shared_ptr<VLTask>& task,
                                                        const std::string& notification,
                                                        std::function<void()> completion,
                                                        bool copyingErrorStatus = true);
    static std::shared_ptr<VLTaskEventSync> waitForTerminationOfTask(const std::shared_ptr<VLTask>& task,
                                                                     std::function<void()> completion,
                                                                     bool copyingErrorStatus = true);

    std::string className() const override { return "VLTaskSynchronization"; }
    void setName(const std::string& name) { values_.set("__name", name); }

    // Runs the waiter once the synchronization runs (at once, later on the
    // main queue, when it runs already). std::invalid_argument "nil block"
    // for an empty waiter; std::logic_error "synchronization is terminated"
    // once it is.
    void waitForAvailabilityWithCompletion(Waiter waiter);
    // Hands every waiter to the main queue, each guarded against exceptions.
    void signal();

    bool start() override;
    void stop() override;
    void willTerminate() override;

protected:
    friend class VLTask;
    VLTaskSynchronization() = default;
    explicit VLTaskSynchronization(std::shared_ptr<KTMedia> media) : VLTask(std::move(media)) {}
    explicit VLTaskSynchronization(std::vector<std::string> paths) : VLTask(std::move(paths)) {}
    void commonInit() override;

private:
    std::vector<Waiter> waits_;
};

// Makes a two-item task with T::taskWithMedia(source, target) (or
// T::taskWithItem for paths) and, when synchronization is given, its
// synchronization (null when no task came back).
template <class T, class Item>
std::shared_ptr<T> VLTaskWithItems(const Item& source, const Item& target,
                                   std::shared_ptr<VLTaskSynchronization>* synchronization)
{
    if (synchronization) synchronization->reset();
    std::shared_ptr<T> task;
    if constexpr (std::is_same_v<Item, std::shared_ptr<KTMedia>>)
        task = T::taskWithMedia(source, target);
    else
        task = T::taskWithItem(source, target);
    if (task && synchronization) *synchronization = VLTaskSynchronization::synchronizationWithTask(task);
    return task;
}

class VLTaskEventSync : public VLTask {
public:
    // A wait for the named notification of task; std::invalid_argument
    // "null task" for a null task.
    static std::shared_ptr<VLTaskEventSync> initWithTask(const std::shared_ptr<VLTask>& task,
                                                         const std::string& eventName, std::function<void()> completion);
    ~VLTaskEventSync() override;

    std::string className() const override { return "VLTaskEventSync"; }
    std::string itemName() const override { return "Task Event Sync"; }
    std::string progressDescription() const override;

    bool copyErrorStatus() const { return copyErrorStatus_; }
    void setCopyErrorStatus(bool copy) { copyErrorStatus_ = copy; }
    const std::function<void()>& completion() const { return completion_; }
    void setCompletion(std::function<void()> completion) { completion_ = std::move(completion); }

    // The event came (notification null: the one received before the wait
    // ran, with its saved outcome).
    void handleEvent(const ns::Notification* notification);
    // The watched task terminated before its event: the wait ends.
    void watchedTaskTerminated();
    // {"error": "failed", "info": why} when copying error status and the
    // watched task failed; else empty.
    ns::Dict errorInfoForWatchedTask() const;

    bool start() override;
    void stop() override;

protected:
    friend class VLTask;
    VLTaskEventSync() = default;
    void commonInit() override;

private:
    void stopObserving();

    std::weak_ptr<VLTask> watched_;
    std::string eventName_;
    ns::Dict savedErrorInfo_;
    bool receivedEvent_ = false;
    bool copyErrorStatus_ = true;
    std::function<void()> completion_;
    ns::NotificationCenter::ObserverToken eventObserver_;
    ns::NotificationCenter::ObserverToken terminationObserver_;
};
