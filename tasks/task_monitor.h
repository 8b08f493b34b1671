// Following one task through its notifications without keeping the task or
// managing observer registrations:
// - VLTaskMonitor forwards the task's life-cycle notifications to actions
//   sent to a delegate, the way a control sends its action to a target.
// - VLTaskNotificationObserver runs a block for one named notification of
//   one task.
// Both keep themselves alive until the task posts "VLTaskDidTerminate" and
// then let go, so their creator may drop them at once.
//
//   VLTaskMonitor::defaultTaskMonitorWithTask(task, page);  // page: a VLTaskMonitorDelegate
//   auto monitor = VLTaskMonitor::taskMonitorWithTask(task, sheet);
//   monitor->setProgressAction(VLTaskMonitor::action(&ProgressSheet::updateBar));
//   VLTaskNotificationObserver::progressObserverForTask(task, [](const ns::Dict& info) { ... });
//
// Tasks post on the main thread, so actions and blocks run there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/notification_center.h"

class VLTask;

// The receiver of a monitor's actions. The default actions call these; a
// delegate overrides the ones it wants.
class VLTaskMonitorDelegate {
public:
    virtual ~VLTaskMonitorDelegate() = default;
    virtual void taskWillRun(const ns::Notification&) {}
    virtual void taskDidRun(const ns::Notification&) {}
    virtual void taskProgress(const ns::Notification&) {}
    virtual void taskMessage(const ns::Notification&) {}
    virtual void taskDidFinish(const ns::Notification&) {}
    virtual void taskWillTerminate(const ns::Notification&) {}
    virtual void taskDidTerminate(const ns::Notification&) {}
};

class VLTaskMonitor {
public:
    // An action sent to the delegate with the notification; an empty action
    // sends nothing.
    using Action = std::function<void(VLTaskMonitorDelegate& delegate, const ns::Notification& notification)>;

    // An action that calls a member function of class D; a delegate that is
    // not a D does not respond to it and is sent nothing.
    template <class D>
    static Action action(void (D::*member)(const ns::Notification&))
    {
        return [member](VLTaskMonitorDelegate& delegate, const ns::Notification& notification) {
            if (auto* target = dynamic_cast<D*>(&delegate)) (target->*member)(notification);
        };
    }

    // A monitor with no action set, watching the task until it terminates
    // (std::invalid_argument "null task" for a null task).
    static std::shared_ptr<VLTaskMonitor> taskMonitorWithTask(const std::shared_ptr<VLTask>& task,
                                                              std::shared_ptr<VLTaskMonitorDelegate> delegate);
    // The same with the default actions.
    static std::shared_ptr<VLTaskMonitor> defaultTaskMonitorWithTask(const std::shared_ptr<VLTask>& task,
                                                                     std::shared_ptr<VLTaskMonitorDelegate> delegate);
    ~VLTaskMonitor();
    VLTaskMonitor(const VLTaskMonitor&) = delete;
    VLTaskMonitor& operator=(const VLTaskMonitor&) = delete;

    // Sets each action to the delegate's member of the same purpose.
    void setDefaultActions();

    const Action& willRunAction() const { return willRunAction_; }
    void setWillRunAction(Action action) { willRunAction_ = std::move(action); }
    const Action& didRunAction() const { return didRunAction_; }
    void setDidRunAction(Action action) { didRunAction_ = std::move(action); }
    const Action& progressAction() const { return progressAction_; }
    void setProgressAction(Action action) { progressAction_ = std::move(action); }
    const Action& messageAction() const { return messageAction_; }
    void setMessageAction(Action action) { messageAction_ = std::move(action); }
    const Action& didFinishAction() const { return didFinishAction_; }
    void setDidFinishAction(Action action) { didFinishAction_ = std::move(action); }
    const Action& willTerminateAction() const { return willTerminateAction_; }
    void setWillTerminateAction(Action action) { willTerminateAction_ = std::move(action); }
    const Action& didTerminateAction() const { return didTerminateAction_; }
    void setDidTerminateAction(Action action) { didTerminateAction_ = std::move(action); }

    // Sends the action, when set, to the delegate, holding both for the
    // call.
    void performDelegateAction(const Action& action, const ns::Notification& notification);

    std::shared_ptr<VLTaskMonitorDelegate> delegate() const { return delegate_; }

private:
    VLTaskMonitor() = default;
    void observe(const std::shared_ptr<VLTask>& task);
    void taskDidTerminate(const ns::Notification& notification);

    std::shared_ptr<VLTaskMonitorDelegate> delegate_;
    std::shared_ptr<VLTaskMonitor> strongSelf_;
    Action willRunAction_;
    Action didRunAction_;
    Action progressAction_;
    Action messageAction_;
    Action didFinishAction_;
    Action willTerminateAction_;
    Action didTerminateAction_;
    std::vector<ns::NotificationCenter::ObserverToken> observers_;
};

class VLTaskNotificationObserver {
public:
    // Receives the notification's user info.
    using Callback = std::function<void(const ns::Dict& userInfo)>;

    // Runs the block for every post of the named notification of the task
    // until the task terminates; for "VLTaskDidTerminate", once, at the
    // termination (std::invalid_argument "null task" for a null task).
    static std::shared_ptr<VLTaskNotificationObserver> observerForTask(const std::shared_ptr<VLTask>& task,
                                                                       const std::string& notificationName,
                                                                       Callback callback);
    // The same for "VLTaskProgressUpdate".
    static std::shared_ptr<VLTaskNotificationObserver> progressObserverForTask(const std::shared_ptr<VLTask>& task,
                                                                               Callback callback);
    ~VLTaskNotificationObserver();
    VLTaskNotificationObserver(const VLTaskNotificationObserver&) = delete;
    VLTaskNotificationObserver& operator=(const VLTaskNotificationObserver&) = delete;

    const Callback& callback() const { return callback_; }
    void setCallback(Callback callback) { callback_ = std::move(callback); }

private:
    VLTaskNotificationObserver() = default;
    void stopObserving();

    std::shared_ptr<VLTaskNotificationObserver> strongSelf_;
    bool wantsTermCallback_ = false;
    Callback callback_;
    std::vector<ns::NotificationCenter::ObserverToken> observers_;
};
