// The agent's program object: a VLApplication without a main window whose
// launch runs in this order, each step writing its record (trace subsystem
// 1007 "launch", event 0, level 7):
//
//   +initialize                     the agent's defaults (agent/agent_defaults.h)
//   willFinishLaunching             one agent per session (agent/agent_instance.h),
//                                   the lite agent's settings, KTPower
//   didFinishLaunching, show warnings, [loadExternalResources,]
//   license, authenticate, full disk access, show splash, install helper
//   helper proxy, disk manager, complete
//
// The agent reaches velmorad through the launcher (tasks/helper_launcher.h)
// and never installs anything nor starts velmorad itself: when it cannot be
// reached the agent says "Launch Failure" — with "Open Velmora" when the
// main application is found, whose button starts it once the agent has
// ended — and quits. A second agent in the same session ends with status 0.
// At the launch's end the suite's trace logs are rotated unless the main
// application runs (it owns its session bus name).
//
// At "updater" the daily update check on the main application's behalf is
// set up for the launch's completion (agent/agent_updater.h: it announces
// a newer release and installs nothing); at "AA" the analytics bridge
// starts (agent/agent_analytics.h: nothing is sent before the user opts in).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_defaults.h"
#include "app/application.h"
#include "platform/workspace/process_watcher.h"

namespace ns {
class DistributedNotificationCenter;
}
namespace velmora {
class VLAnalyticsController;
}
class VLAgentSessionEvents;
class VLTaskSystemSleepController;
class VLTimeZoneMonitor;

namespace vigilor {

class VelmoraController;
class VLAgentInstance;
class VLAgentTaskController;
class VLAgentMainMenu;
class VLAgentUIController;
class VLAgentUpdater;

inline constexpr char kVLAgentLaunchFailureTitle[] = "Launch Failure";
inline constexpr char kVLAgentSecondaryFailureText[] =
    "Secondary application failure. An install may be needed. Please open the main Velmora application.";
inline constexpr char kVLAgentNotFoundText[] =
    "The main Velmora application could not be found. Please copy the application from the Velmora install image "
    "to your local drive; or if you have removed Velmora then please use the uninstaller in the main application to "
    "remove it properly.";
inline constexpr char kVLOpenVelmoraButton[] = "Open Velmora";
inline constexpr char kVLQuitButton[] = "Quit";

// The agent's statuses of the daemon link beside 0 and negative errnos.
inline constexpr int kVLAgentMainApplicationMissing = -3;
inline constexpr int kVLAgentComponentsDiffer = -70;

class VLAgentApplication : public velmora::VLApplication {
public:
    // The process's agent (the shared application object), or null.
    static std::shared_ptr<VLAgentApplication> shared();

    // What the launch asks of the system (the real ones by default; tests
    // replace them).
    struct Seams {
        // VLLaunchHelperWithArgs with the daemon path and this object.
        std::function<int(const std::string& daemonPath)> launch;
        // A critical alert: title, text, buttons → 1000 for the first.
        std::function<long(const std::string&, const std::string&, const std::vector<std::string>&)> alert;
        // KTAppInstaller::quitSelfAndLaunchApp of the main application.
        std::function<void(const std::string& path)> openMainApplication;
        // Whether the main application runs now.
        std::function<bool()> mainApplicationRunning;
        // The rotation (runs on the utility queue).
        std::function<void()> rotateLogs;
        // The settings' folder (empty: the user's).
        std::string defaultsFolder;
        // The bundle version the build check compares.
        std::optional<std::string> bundleVersion;
        // Whether the main application's bundle is known (none: ask it).
        std::optional<bool> velmoraBundleKnown;
        // How long a death of velmorad waits while the main application runs.
        std::optional<std::chrono::milliseconds> reconnectDelay;
        // Where the session bus is (none: the user's); empty string: no bus.
        std::optional<std::string> sessionBusAddress;
        // Whether the update check is set up (none: yes).
        std::optional<bool> checkForUpdates;
    };
    void setSeams(Seams seams) { seams_ = std::move(seams); }

    void applicationWillFinishLaunching(const ns::Notification* notification = nullptr) override;
    void applicationDidFinishLaunching(const ns::Notification* notification = nullptr) override;
    void applicationWillTerminate(const ns::Notification* notification = nullptr) override;
    bool applicationShouldTerminateAfterLastWindowClosed() const override { return false; }

    // Ends the process (status 0) when another agent runs in the session.
    void enforceSingleRunningInstance();
    // The launcher's alerts become the agent's (on the main thread), and a
    // death of velmorad waits 15 s before the agent connects again while
    // the main application runs: it may be restarting velmorad itself.
    void installDaemonLossHandling();
    // Whether the main application runs (it owns its session bus name).
    bool mainApplicationRunning() const;
    // velmorad: runs completion only once it is reached; otherwise the
    // alerts above and the agent quits.
    void installAndConnectToHelper(const std::function<void()>& completion);
    // The daemon link's status: the launcher's, with its "components
    // differ" as -70, and -3 without the main application's bundle.
    int launchHelper(const std::string& daemonPath);
    void initializeHelperProxy();
    void initializeDiskManager();
    // The tray icon and its menu (agent/agent_ui_controller.h), and the
    // settings synchronisation when the main application quits.
    void initializeUI();
    // The drives and volumes of the status menu (agent/velmora_controller.h).
    void initializeMedia();
    VLAgentUIController* uiController() const { return uiController_.get(); }
    // The scheduled tasks' controller over the disk model, its sleep guard,
    // the session's events it pauses for, and the time-zone watch that
    // refreshes the schedule texts (agent/agent_task_controller.h).
    void initializeTaskController();
    void launchDidComplete();
    // The file managers' secure erase (agent/agent_service_controller.h);
    // held until the launch completes.
    void secureErase(std::vector<std::string> paths);
    // The Nautilus script, once (agent/file_manager_actions.h).
    void installFileManagerScript();
    // The update check, set up at the launch's completion.
    void initializeUpdater();
    VLAgentUpdater* updater() const { return updater_.get(); }
    // The analytics bridge.
    void initializeAnalytics();
    // The main application's defaults domain existed at start.
    bool mainDomainExisted() const { return registered_.mainDomainExisted; }
    const AgentDomains& domains() const { return domains_; }
    const std::shared_ptr<VelmoraController>& mediaDelegate() const { return mediaDelegate_; }
    // The agent never counts as a limited system.
    bool limitedSystem() const { return false; }

    ~VLAgentApplication() override;

protected:
    VLAgentApplication();
    friend class KTApplication;

private:
    void launchCompletion();
    long alert(const std::string& title, const std::string& text, const std::vector<std::string>& buttons);

    Seams seams_;
    AgentDomains domains_;
    AgentRegisteredDefaults registered_;
    std::unique_ptr<VLAgentInstance> instance_;
    std::shared_ptr<VelmoraController> mediaDelegate_;
    std::shared_ptr<ns::DistributedNotificationCenter> center_;
    std::unique_ptr<VLAgentUIController> uiController_;
    std::unique_ptr<VLAgentMainMenu> mainMenu_;
    std::unique_ptr<workspace::process_watcher> watcher_;
    std::unique_ptr<workspace::process_watcher::watch> mainQuit_;
    std::unique_ptr<VLAgentUpdater> updater_;
    std::shared_ptr<velmora::VLAnalyticsController> analytics_;
    std::shared_ptr<VLAgentTaskController> taskController_;
    std::shared_ptr<VLTaskSystemSleepController> sleepGuard_;
    std::unique_ptr<VLAgentSessionEvents> sessionEvents_;
    std::unique_ptr<VLTimeZoneMonitor> timeZoneMonitor_;
};

} // namespace vigilor
