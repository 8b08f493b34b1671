// VLAlwaysOnMonitors: the agent's monitors that watch all the time instead
// of running on a schedule. They start once the agent's launch is complete
// (the task controller hands on "VLLaunchDidCompleteNotification"), on the
// next pass of the main queue:
//
// - the kernel-log monitor (agent/log_monitor_task.h), with the triggers of
//   the setting "monitorLogTriggers" and one explanation, runs first, when
//   the user may read the system journal;
// - the launch-item monitor (agent/launch_items_monitor_task.h) runs when
//   "monitorLoginItems" is on; from then on a change of that setting
//   suspends it (off), resumes it (on, after a suspension: what changed
//   meanwhile is reported) or runs it (on, never run).
//
// - the malware-database monitor (agent/malware_database_monitor_task.h)
//   runs last, whatever the settings.
//
//   auto monitors = vigilor::VLAlwaysOnMonitors::create({defaults, [] {
//       return VLLaunchItemsMonitorTask::systemLaunchItemMonitor(); }});
//   monitors->launchDidComplete();
//
// Everything runs on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/foundation/notification_center.h"

class VLLogMonitorTask;
class VLTask;
namespace ns {
class UserDefaults;
}

namespace vigilor {

inline constexpr char kVLMonitorLoginItemsKey[] = "monitorLoginItems";

class VLAlwaysOnMonitors : public std::enable_shared_from_this<VLAlwaysOnMonitors> {
public:
    struct Environment {
        std::shared_ptr<ns::UserDefaults> defaults; // the agent's domain (required)
        // Makes the launch-item monitor when it is first needed (null: none).
        std::function<std::shared_ptr<VLTask>()> launchItemMonitor{};
        // The kernel-log monitor (null, or an answer of null: none).
        std::function<std::shared_ptr<VLLogMonitorTask>()> logMonitor{};
        // The malware-database monitor (null: none).
        std::function<std::shared_ptr<VLTask>()> malwareDatabaseMonitor{};
    };
    static std::shared_ptr<VLAlwaysOnMonitors> create(Environment environment);
    ~VLAlwaysOnMonitors();

    // Starts the monitors on the main queue's next pass; once only.
    void launchDidComplete();
    bool started() const { return started_; }
    // Null until it was first run.
    const std::shared_ptr<VLTask>& launchItemMonitor() const { return launchItems_; }
    const std::shared_ptr<VLLogMonitorTask>& logMonitor() const { return logMonitor_; }
    const std::shared_ptr<VLTask>& malwareDatabaseMonitor() const { return malwareDatabase_; }

private:
    explicit VLAlwaysOnMonitors(Environment environment) : env_(std::move(environment)) {}
    void start();
    bool loginItemsOn() const;
    void loginItemsSettingChanged();

    Environment env_;
    bool scheduled_ = false;
    bool started_ = false;
    std::optional<bool> lastLoginItems_;
    std::shared_ptr<VLTask> launchItems_;
    std::shared_ptr<VLLogMonitorTask> logMonitor_;
    std::shared_ptr<VLTask> malwareDatabase_;
    ns::NotificationCenter::ObserverToken defaultsToken_{};
};

} // namespace vigilor
