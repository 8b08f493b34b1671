// VLAgentTaskController: the agent's one task controller. It decides when
// the scheduled tasks (agent/scheduled_task.h) may run:
//
// - one task per registered scheduled task class and media, made as media
//   appear, are probed or change, and terminated as they go;
// - a rule per task class that switches it on or off from the agent's
//   settings ("monitorPhysical", "monitorVolumes" ...), the ignore marker
//   ".com.kestrunelabs.Vigilor.ignore" at a volume's root, and
//   "monitorExternalDrives" for external drives;
// - light (low-impact) tasks every 60 s; heavy ones only after the user has
//   been away for "monitorSystemIdlePeriod" seconds and while the one-minute
//   load average stays under a threshold (half a core per physical core,
//   1.5 below three cores, or "SystemLoadThreshold") that grows by 0.01 at
//   each refused attempt, retried after the period + 10 s;
// - pauses: an exception application running (the main application, the
//   disk utilities, "monitorRunningAppSuspend"), battery power with
//   "monitorBatterySuspend", a presentation (unless the displays sleep), and
//   the end of the session, which ends the agent.
//
//   auto controller = vigilor::VLAgentTaskController::taskController();
//   controller->mediaAdd(media);          // or the disk model's notifications
//
// Linux: load is getloadavg(); idleness is KTSystemIdle; battery is KTPower;
// exception applications are found in /proc by executable name or path
// (checked every 2 s while a task of the controller runs or an exception
// application is known to run, and before each heavy run); presentation,
// display sleep and session end come from VLAgentSessionEvents
// (agent/agent_session_events.h), which calls the entry points below. The
// background exceptions ("ktbackup") are watched while the user is idle by
// a background process monitor the program sets (setBackgroundMonitor).
//
// Everything runs on the main thread (the environment's loop).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/background_process_monitor.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/value.h"
#include "tasks/task_controller.h"

class KTIdleTimeSource;
class KTMediaProvider;
class KTSystemIdle;
namespace ns {
class RunLoop;
class Timer;
class UserDefaults;
} // namespace ns

class VLLogMonitorTask;

namespace vigilor {

class VLAlwaysOnMonitors;

inline constexpr char kVLIgnoreMarkerName[] = ".com.kestrunelabs.Vigilor.ignore";
// Keys of an application note (appLaunched, appKilled): its name or
// identifier, and its executable's path.
// (kVLApplicationPathKey: agent/background_process_monitor.h, whose notes
// carry it.)
inline constexpr char kVLApplicationBundleIdentifierKey[] = "NSApplicationBundleIdentifier";

// YES when the marker file is at the mount point of the media's volume, or
// (for a media without a mounted volume of its own) of any one of its
// logical volumes; NO without any mount point.
bool VLMediaSkipVigilorTests(KTMedia& media);

// Watches processes by name while the user is idle and tells the task
// controller (appLaunched) of each one that runs; built by the background
// process monitor.
class VLBackgroundProcessWatch {
public:
    virtual ~VLBackgroundProcessWatch() = default;
    virtual void watchProcesses(const std::vector<std::string>& names) = 0;
    virtual void stopWatching() = 0;
};

class VLAgentTaskController : public VLTaskController {
public:
    // What the controller reads of the system; every field has the real
    // source as its default.
    struct Environment {
        std::shared_ptr<ns::UserDefaults> defaults; // the agent's domain (required)
        std::shared_ptr<ns::RunLoop> loop;          // timers and delayed calls (main)
        std::shared_ptr<KTIdleTimeSource> idleTime; // KTIdleTimeSource::system()
        KTSystemIdle* idleMonitor = nullptr;        // the idle observation (KTSystemIdle::shared())
        std::function<std::optional<double>()> loadAverage; // getloadavg's first; none: unreadable
        std::function<unsigned()> physicalCPUCount;
        std::function<unsigned()> availableCPUCount;
        std::function<unsigned()> machineSleepTimer; // minutes, 0 = never
        std::function<bool()> onBattery;             // KTPower
        std::string procRoot = "/proc";
        const KTMediaProvider* media = nullptr; // the disk model (null: none to ask)
        std::function<void()> terminateApplication;
        std::function<bool()> servicesTasksRunning; // the file-manager erase's tasks
        // Trace lines (level, text) besides the trace log (tests).
        std::function<void(int, const std::string&)> trace;
        // The launch-item monitor started when the launch completes
        // (agent/always_on_monitors.h); null: none.
        std::function<std::shared_ptr<VLTask>()> launchItemMonitor;
        // The kernel-log and malware-database monitors started with it; null: none.
        std::function<std::shared_ptr<VLLogMonitorTask>()> logMonitor;
        std::function<std::shared_ptr<VLTask>()> malwareDatabaseMonitor;
    };

    // Bits of flags().
    static constexpr std::uint64_t kOnBattery = 0x1;
    static constexpr std::uint64_t kPresentation = 0x2;
    static constexpr std::uint64_t kSessionEnding = 0x4;
    static constexpr std::uint64_t kDisplaysAsleep = 0x8;

    // The process's controller, made on first use with the real environment
    // and the agent's defaults (round-robin scheduling on).
    static std::shared_ptr<VLAgentTaskController> taskController();
    // A controller of its own (tests, or the program before first use:
    // installShared makes it the process's).
    static std::shared_ptr<VLAgentTaskController> create(Environment environment);
    static void installShared(std::shared_ptr<VLAgentTaskController> controller);
    ~VLAgentTaskController() override;

    std::uint64_t flags() const { return flags_; }
    std::uint64_t antiFlags() const { return antiFlags_; }
    const std::set<std::string>& appExceptions() const { return appExceptions_; }

    // --- the rules ---------------------------------------------------------
    struct Rule {
        std::function<bool(VLTask&)> test;
        bool final = false; // the answer is not changed by the external-drive rule
    };
    void setTaskRunPredicate(const std::string& className, Rule rule) { rules_[className] = std::move(rule); }
    bool taskCanRun(VLTask& task) override;
    // "Disabled" when taskCanRun says no, else the task's own status.
    std::string statusDescriptionForTask(const VLTask& task) const override;

    // --- running -----------------------------------------------------------
    // The heavy path: nothing while an exception application runs or on
    // battery with "monitorBatterySuspend".
    void runTask() override;
    // Both paths: nothing during a presentation (unless the displays
    // sleep) or at the session's end.
    void runTaskPassingTest(const std::function<bool(VLTask&)>& test) override;
    void runNextTask() override;
    void runIdleTask();
    void runLowImpactTasks();
    bool isIdle() const;
    void stopRunningTasksMatchingPredicate(const std::function<bool(VLTask&)>& test);
    void stopRunningTasks() { stopRunningTasksMatchingPredicate(nullptr); }
    void stopRunningHighImpactTasks();
    // The load boost, process-wide.
    static float loadAverageBoost();
    static void resetLoadAverageBoost();
    // When the idle run is retried next (null: not pending).
    bool idleRetryPending() const;

    // --- media ------------------------------------------------------------
    bool addTasks(const std::vector<VLTaskClass>& classes, const std::shared_ptr<KTMedia>& media);
    void mediaAdd(const std::shared_ptr<KTMedia>& media);
    void mediaRemove(const std::shared_ptr<KTMedia>& media);
    void mediaProbed(const std::shared_ptr<KTMedia>& media);
    void mediaUpdated(const std::shared_ptr<KTMedia>& media);

    // --- exception applications -------------------------------------------
    // The fixed list: the main application and the disk utilities.
    static const std::vector<std::string>& fixedAppExceptions();
    static std::vector<std::string> backgroundAppExceptions() { return {"ktbackup"}; }
    bool appException(const ns::Dict& info, bool remove);
    void appLaunched(const ns::Dict& info);
    void appKilled(const ns::Dict& info);
    bool isDiskUtilityRunning() const;
    // Compares the exception applications running in /proc with those
    // known, as launches and ends.
    void scanApplicationExceptions();
    void setBackgroundMonitor(std::shared_ptr<VLBackgroundProcessWatch> monitor) { background_ = std::move(monitor); }

    // --- machine and session events ---------------------------------------
    void powerSourceDidChange(const std::string& source);
    void tickleIdlePeriod();
    void systemDidIdle();
    void systemDidActivate();
    // A mode other than 0: a presentation hides the desktop's panels.
    void systemUIModeDidChange(int mode);
    void displaysDidSleep();
    void displaysDidWake();
    void willShutdown();
    // The idle period's change (old value none: a first value).
    void idlePeriodDidChange(const std::optional<ns::Value>& oldValue, const ns::Value& newValue);
    // The idle period observed now (seconds; 0: none).
    double observedIdlePeriod() const { return observedPeriod_; }
    // "VLLaunchDidCompleteNotification": the always-on monitors start.
    void didFinishLaunch();
    const std::shared_ptr<VLAlwaysOnMonitors>& alwaysOnMonitors() const { return monitors_; }

protected:
    VLAgentTaskController() = default;

private:
    void setUp(Environment environment);
    void installRules();
    void trace(int level, const std::string& text) const;
    bool settingOn(const char* key) const;
    long idlePeriodSetting() const;
    bool idleFor(double seconds) const;
    void scheduleIdleRetry(long period);
    void armApplicationScan();
    // The entries (program names, or executables' full paths) of which a
    // process runs now, from one look at the processes.
    std::set<std::string> runningExceptions(const std::vector<std::string>& entries) const;
    std::vector<std::string> userAppExceptions() const;
    void observeDefaults();

    Environment env_;
    std::uint64_t flags_ = 0;
    std::uint64_t antiFlags_ = 0;
    std::set<std::string> appExceptions_;
    std::map<std::string, Rule> rules_;
    double observedPeriod_ = 0;
    std::optional<ns::Value> lastPeriodValue_;
    std::shared_ptr<ns::Timer> lowImpactTimer_;
    std::shared_ptr<ns::Timer> idleRetry_;
    std::shared_ptr<ns::Timer> tickleTimer_;
    std::shared_ptr<ns::Timer> appScanTimer_;
    std::shared_ptr<VLBackgroundProcessWatch> background_;
    std::vector<ns::NotificationCenter::ObserverToken> tokens_;
    ns::NotificationCenter::ObserverToken idleToken_;
    std::shared_ptr<void> backupSetsToken_;
    std::shared_ptr<VLAlwaysOnMonitors> monitors_;
};

} // namespace vigilor
