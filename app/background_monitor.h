// The drive monitor's loading: whether the agent Vigilor runs follows the
// setting "BackgroundMonitor".
//
// The agent is the systemd user unit com.kestrunelabs.VLMonitor.service.
// velmorad owns its file (installBackgroundMonitor copies the master unit
// into ~/.config/systemd/user as the user, uninstallBackgroundMonitor
// removes it); the application talks to the user's own service manager
// (org.freedesktop.systemd1 on the session bus) with the user's rights:
//
//   on    velmorad installs the unit; unless the agent runs: StopUnit, then
//         Reload, EnableUnitFiles, StartUnit
//   off   when the agent runs: StopUnit, and a quit request to an agent that
//         still runs; then DisableUnitFiles, and velmorad removes the unit
//
// "The agent runs" means that a process owns the session-bus name
// com.kestrunelabs.Velmora2.Vigilor; the quit request is
// org.freedesktop.Application.ActivateAction("quit") on that name, never a
// signal.
//
// Without a user manager on the session bus (no systemd user instance),
// the agent starts through the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/com.kestrunelabs.VLMonitor.desktop: on writes
// it and starts the agent's fixed program unless the agent runs, off ends
// a running agent and removes the entry.
//
// Decisions never overlap: a change asks for one 0.1 s later (changes
// within that time count once) and decisions run one at a time on a serial
// queue of their own, each reading the setting as it is when it runs, so
// the last setting wins. On a limited system (a recovery boot) nothing is
// loaded or removed, and the switch-off command only beeps.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace dbus {
class Connection;
}
namespace ns {
class UserDefaults;
}

namespace velmora {

inline constexpr char kVLMonitorUnitName[] = "com.kestrunelabs.VLMonitor.service";
inline constexpr char kVLMonitorAutostartName[] = "com.kestrunelabs.VLMonitor.desktop";
inline constexpr char kVLAgentBusName[] = "com.kestrunelabs.Velmora2.Vigilor";
inline constexpr char kVLAgentObjectPath[] = "/com/kestrunelabs/Velmora2/Vigilor";
inline constexpr char kVLSystemdBusName[] = "org.freedesktop.systemd1";
inline constexpr char kVLSystemdPath[] = "/org/freedesktop/systemd1";
inline constexpr char kVLSystemdManager[] = "org.freedesktop.systemd1.Manager";

// The question of the switch-off command.
inline constexpr char kVLDisableMonitorTitle[] = "Disable Vigilor?";
inline constexpr char kVLDisableMonitorText[] =
    "Vigilor provides protection for your computer and is a critical component of Velmora. Are you sure you want "
    "to disable it?";

class VLBackgroundMonitor : public std::enable_shared_from_this<VLBackgroundMonitor> {
public:
    // What the monitor works through; an empty member is the platform's
    // own, given in its comment.
    struct Environment {
        // Whether the application runs on a limited system (required).
        std::function<bool()> limitedSystem;
        // The application's defaults (standardUserDefaults).
        std::shared_ptr<ns::UserDefaults> defaults;
        // velmorad's installBackgroundMonitor / uninstallBackgroundMonitor
        // through the helper proxy (no proxy: false / nothing).
        std::function<bool()> installJob;
        std::function<void()> uninstallJob;
        // The session bus (dbus::Connection::shared); null: none.
        std::function<std::shared_ptr<dbus::Connection>()> sessionBus;
        // The agent's program (the bundle's Contents/MacOS/Vigilor).
        std::string agentProgram;
        // The autostart folder ($XDG_CONFIG_HOME/autostart, else
        // ~/.config/autostart).
        std::string autostartFolder;
        // Starts the agent's program detached (an argument vector, no
        // shell); false when it could not be started.
        std::function<bool(const std::string& program)> startAgent;
        // Analytics: a menu event ("menu_" in front) and an event sent at
        // once, through the registered client (none: nothing).
        std::function<void(const std::string& name)> menuEvent;
        std::function<void(const std::string& name)> event;
        // The switch-off question; the answer's button code (1000: the
        // first, "Cancel"). A critical alert of the application.
        std::function<long()> confirmDisable;
        // The warning beep.
        std::function<void()> beep;
        // Runs block once delay has passed, on any thread (a thread of its
        // own that sleeps); the requests may come from any thread.
        std::function<void(std::chrono::milliseconds delay, std::function<void()> block)> after;
        // Sleeps the calling thread.
        std::function<void(std::chrono::microseconds)> sleep;
    };

    static std::shared_ptr<VLBackgroundMonitor> create(Environment environment);
    ~VLBackgroundMonitor();
    VLBackgroundMonitor(const VLBackgroundMonitor&) = delete;
    VLBackgroundMonitor& operator=(const VLBackgroundMonitor&) = delete;

    bool machineSupportsBackgroundMonitor() const;
    // ~/.config/systemd/user/com.kestrunelabs.VLMonitor.service
    std::string backgroundMonitorPath() const;
    std::string autostartEntryPath() const;

    // Asks for a decision 0.1 s from now; an earlier request not yet
    // started is dropped.
    void initializeBackgroundMonitor();
    // Queues one decision now (nothing on a limited system).
    void initBackgroundMonitor();
    // The decision itself, on the calling thread.
    void decide();
    // Starts the agent unless it runs.
    void launchBackgroundMonitor();
    // Stops the agent's unit.
    void unloadBackgroundMonitor();
    // Stops the unit, then asks an agent that still runs to quit.
    void quitBackgroundMonitor();
    // quitBackgroundMonitor; 100 ms later, asks an agent that still runs to
    // quit once more. Before the suite is uninstalled or updated.
    void killBackgroundMonitor();
    // The user's switch-off command (main thread).
    void disableBackgroundMonitor();

    // Whether an agent owns its bus name now.
    bool agentRunning() const;
    // Whether the user's service manager answers on the session bus.
    bool userManagerRunning() const;

    // Waits until every decision asked for so far has run (requests still
    // in their 0.1 s are waited for too).
    void waitForDecisions();
    // How many decisions have run.
    unsigned decisionsRun() const;

    // The autostart entry's text.
    static std::string autostartEntryText(const std::string& agentProgram);

private:
    explicit VLBackgroundMonitor(Environment environment);
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace velmora
