/*
 * Starts up to three long-running monitors once and afterwards follows the login-items setting for
 * one of them. launchDidComplete() queues start(), which creates each monitor through its factory
 * in the environment, runs it and then subscribes to changes of the defaults. Such a change
 * reaches loginItemsSettingChanged(), which compares the setting with lastLoginItems_ and acts
 * only on a real difference.
 */
#include "agent/always_on_monitors.h"

#include "agent/log_monitor_task.h"

#include "platform/foundation/main_queue.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/task.h"
#include "tasks/task_text.h"
#include "trace/app_log.h"

namespace vigilor {

std::shared_ptr<VLAlwaysOnMonitors> VLAlwaysOnMonitors::create(Environment environment)
{
    return std::shared_ptr<VLAlwaysOnMonitors>(new VLAlwaysOnMonitors(std::move(environment)));
}

VLAlwaysOnMonitors::~VLAlwaysOnMonitors()
{
    if (defaultsToken_) ns::NotificationCenter::defaultCenter().removeObserver(defaultsToken_);
}

bool VLAlwaysOnMonitors::loginItemsOn() const { return env_.defaults->boolForKey(kVLMonitorLoginItemsKey, true); }

void VLAlwaysOnMonitors::launchDidComplete()
{
    if (scheduled_) return;
    scheduled_ = true;
    // The weak pointer lets the object be destroyed before the queue gets to this block; start()
    // is then skipped.
    ns::mainQueue().async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->start();
    });
}

void VLAlwaysOnMonitors::start()
{
    started_ = true;
    if (env_.logMonitor) logMonitor_ = env_.logMonitor();
    if (logMonitor_) {
        const std::optional<std::string> explanation = VLLocalized("The volume should be repaired as soon as possible.");
        for (const auto& trigger : VLLogMonitorTask::triggersFromDefaults(*env_.defaults))
            logMonitor_->addTrigger(trigger, explanation);
        logMonitor_->run();
    }
    // Recorded before subscribing, so the first notification has a value to compare with.
    lastLoginItems_ = loginItemsOn();
    if (*lastLoginItems_ && env_.launchItemMonitor) {
        launchItems_ = env_.launchItemMonitor();
        if (launchItems_) launchItems_->run();
    }
    if (env_.malwareDatabaseMonitor) malwareDatabase_ = env_.malwareDatabaseMonitor();
    if (malwareDatabase_) malwareDatabase_->run();
    defaultsToken_ = ns::NotificationCenter::defaultCenter().addObserver(
        "NSUserDefaultsDidChangeNotification", env_.defaults.get(), nullptr,
        [weak = weak_from_this()](const ns::Notification&) {
            if (auto self = weak.lock()) self->loginItemsSettingChanged();
        });
}

void VLAlwaysOnMonitors::loginItemsSettingChanged()
{
    const bool on = loginItemsOn();
    // The notification does not say which setting changed, so unrelated changes end here.
    if (lastLoginItems_ == on) return;
    lastLoginItems_ = on;
    if (!env_.launchItemMonitor) return;
    if (!on) {
        if (launchItems_ && launchItems_->running()) launchItems_->suspend();
        VLLog(15, "The launch-item monitor is off.");
        return;
    }
    if (!launchItems_) launchItems_ = env_.launchItemMonitor();
    if (!launchItems_) return;
    // A monitor made just above is neither suspended nor running, so it takes the second branch
    // and is run.
    if (launchItems_->suspended())
        launchItems_->resume();
    else if (!launchItems_->running())
        launchItems_->run();
    VLLog(15, "The launch-item monitor is on.");
}

} // namespace vigilor
