/*
 * Passes one task's notifications on to a delegate or a callback, through observers registered on
 * the shared center with the task as sender. Each watcher owns itself through strongSelf_ until
 * VLTaskDidTerminate arrives, while the observer blocks hold only plain pointers to it, so the
 * destructors must remove those observers. At termination the self-reference moves to a local
 * first, the observers go next and the last call comes after that, so the watcher outlives its
 * final call.
 */
#include "tasks/task_monitor.h"

#include <stdexcept>

#include "tasks/task.h"
#include "tasks/task_internal.h"

namespace {

using vltask_internal::center;

void removeAll(std::vector<ns::NotificationCenter::ObserverToken>& observers)
{
    for (const auto& token : observers) center().removeObserver(token);
    // Cleared so that the destructor, running after a termination, does not remove the same tokens
    // again.
    observers.clear();
}

} // namespace

// --- monitor ------------------------------------------------------------------------

std::shared_ptr<VLTaskMonitor> VLTaskMonitor::taskMonitorWithTask(const std::shared_ptr<VLTask>& task,
                                                                  std::shared_ptr<VLTaskMonitorDelegate> delegate)
{
    if (!task) throw std::invalid_argument("null task");
    auto monitor = std::shared_ptr<VLTaskMonitor>(new VLTaskMonitor());
    monitor->delegate_ = std::move(delegate);
    // Comes before the self-reference is set, so a monitor whose registration throws is still
    // destroyed and its observers removed.
    monitor->observe(task);
    monitor->strongSelf_ = monitor; // lives without an owner until the task terminates
    return monitor;
}

std::shared_ptr<VLTaskMonitor> VLTaskMonitor::defaultTaskMonitorWithTask(const std::shared_ptr<VLTask>& task,
                                                                         std::shared_ptr<VLTaskMonitorDelegate> delegate)
{
    auto monitor = taskMonitorWithTask(task, std::move(delegate));
    // Setting actions after the observers are registered works because each block reads its action
    // at the time of the post.
    monitor->setDefaultActions();
    return monitor;
}

VLTaskMonitor::~VLTaskMonitor() { removeAll(observers_); }

void VLTaskMonitor::setDefaultActions()
{
    // The target class here is the delegate's base, so the cast in action() succeeds for every
    // delegate and the virtual call reaches its override. Actions set earlier are replaced.
    willRunAction_ = action(&VLTaskMonitorDelegate::taskWillRun);
    didRunAction_ = action(&VLTaskMonitorDelegate::taskDidRun);
    progressAction_ = action(&VLTaskMonitorDelegate::taskProgress);
    messageAction_ = action(&VLTaskMonitorDelegate::taskMessage);
    didFinishAction_ = action(&VLTaskMonitorDelegate::taskDidFinish);
    willTerminateAction_ = action(&VLTaskMonitorDelegate::taskWillTerminate);
    didTerminateAction_ = action(&VLTaskMonitorDelegate::taskDidTerminate);
}

void VLTaskMonitor::observe(const std::shared_ptr<VLTask>& task)
{
    // Each notification of this task only, sent with the action current at
    // the time of the post. The observers go with the monitor, so `this`
    // outlives every call.
    const std::pair<const char*, Action VLTaskMonitor::*> forwarded[] = {
        {VLTaskWillRun, &VLTaskMonitor::willRunAction_},
        {VLTaskDidRun, &VLTaskMonitor::didRunAction_},
        {VLTaskProgressUpdate, &VLTaskMonitor::progressAction_},
        {VLTaskMessageNotification, &VLTaskMonitor::messageAction_},
        {VLTaskDidFinish, &VLTaskMonitor::didFinishAction_},
        {VLTaskWillTerminateImmediately, &VLTaskMonitor::willTerminateAction_},
    };
    for (const auto& [name, member] : forwarded) {
        // The block stores which member to read, not the action in it, so a setter called later
        // takes effect from the next post.
        observers_.push_back(center().addObserver(name, task.get(), nullptr,
                                                  [this, member = member](const ns::Notification& n) {
                                                      performDelegateAction(this->*member, n);
                                                  }));
    }
    // Kept out of the table because this notification must also end the monitor, not just forward
    // an action.
    observers_.push_back(center().addObserver(VLTaskDidTerminate, task.get(), nullptr,
                                              [this](const ns::Notification& n) { taskDidTerminate(n); }));
}

void VLTaskMonitor::performDelegateAction(const Action& action, const ns::Notification& notification)
{
    if (!action) return;
    // The delegate and the action stay alive through the call, even when the
    // action replaces either.
    const auto delegate = delegate_;
    const auto keep = action;
    if (delegate) keep(*delegate, notification);
}

void VLTaskMonitor::taskDidTerminate(const ns::Notification& notification)
{
    auto self = std::move(strongSelf_); // lets go once the last call is made
    // Done before the last action, so a further post made from within that action does not come
    // back to this monitor.
    removeAll(observers_);
    performDelegateAction(didTerminateAction_, notification);
    // The creator may still hold the monitor; it must not keep the delegate alive after the task
    // has ended.
    delegate_.reset();
}

// --- notification observer -------------------------------------------------------------

std::shared_ptr<VLTaskNotificationObserver> VLTaskNotificationObserver::observerForTask(
    const std::shared_ptr<VLTask>& task, const std::string& notificationName, Callback callback)
{
    if (!task) throw std::invalid_argument("null task");
    auto observer = std::shared_ptr<VLTaskNotificationObserver>(new VLTaskNotificationObserver());
    observer->callback_ = std::move(callback);
    // When the termination itself is asked for, the observer below serves both purposes; a second
    // one for the same name could deliver it twice.
    observer->wantsTermCallback_ = notificationName == VLTaskDidTerminate;
    // A plain pointer adds no owner, so strongSelf_ and the creator's reference alone decide how
    // long the observer lives.
    auto* raw = observer.get();
    observer->observers_.push_back(
        center().addObserver(VLTaskDidTerminate, task.get(), nullptr, [raw](const ns::Notification& n) {
            auto self = std::move(raw->strongSelf_); // lets go after the last call
            raw->stopObserving();
            // For other notifications this block only ends the watching, and the callback is not
            // told of the termination.
            if (raw->wantsTermCallback_ && raw->callback_) {
                // The copy keeps the function alive while it runs, even if it calls setCallback
                // and replaces the member.
                const auto callback = raw->callback_;
                callback(n.userInfo());
            }
        }));
    if (!observer->wantsTermCallback_) {
        observer->observers_.push_back(
            center().addObserver(notificationName, task.get(), nullptr, [raw](const ns::Notification& n) {
                // An empty callback is allowed: posts are ignored until setCallback supplies one.
                if (!raw->callback_) return;
                const auto callback = raw->callback_;
                callback(n.userInfo());
            }));
    }
    // Without this cycle, a creator that ignores the returned pointer would destroy the observer
    // at once and no callback would come. The termination block breaks it.
    observer->strongSelf_ = observer;
    return observer;
}

std::shared_ptr<VLTaskNotificationObserver> VLTaskNotificationObserver::progressObserverForTask(
    const std::shared_ptr<VLTask>& task, Callback callback)
{
    return observerForTask(task, VLTaskProgressUpdate, std::move(callback));
}

VLTaskNotificationObserver::~VLTaskNotificationObserver() { stopObserving(); }

void VLTaskNotificationObserver::stopObserving() { removeAll(observers_); }
