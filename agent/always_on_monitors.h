// VLAlwaysOnMonitors: the agent's monitors that watch all the time instead
// of running on a schedule. They start once the agent's launch is complete
// (the task controller hands on "VLLaunchDidCompleteNotification"), on the
// next pass of the main queue:
//
// - the launch-item monitor (agent/launch_items_monitor_task.h) runs when
//   "monitorLoginItems" is on; from then on a change of that setting
//   suspends it (off), resumes it (on, after a suspension: what changed
//   meanwhile is reported) or runs it (on, never run).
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
        std::function<std::shared_ptr<VLTask>()> launchItemMonitor;
    };
    static std::shared_ptr<VLAlwaysOnMonitors> create(Environment environment);
    ~VLAlwaysOnMonitors();

    // Starts the monitors on the main queue's next pass; once only.
    void launchDidComplete();
    bool started() const { return started_; }
    // Null until it was first run.
    const std::shared_ptr<VLTask>& launchItemMonitor() const { return launchItems_; }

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
    ns::NotificationCenter::ObserverToken defaultsToken_{};
};

} // namespace vigilor
