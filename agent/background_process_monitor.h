// VLBackgroundProcessMonitor: background programs that should hold the
// agent's heavy tasks back but are no applications of the session (a backup
// process, say) are seen starting and ending as applications are: each
// appearance posts "NSWorkspaceDidLaunchApplicationNotification" and each
// disappearance "NSWorkspaceDidTerminateApplicationNotification", user info
// {"NSApplicationPath": name}, which the task controller takes for an
// exception application's launch and end.
//
//   auto& monitor = *VLBackgroundProcessMonitor::backgroundProcessMonitor();
//   monitor.watchForProcesses({"borg", "restic"});   // a thread starts
//   monitor.stopWatchingForProcesses({"borg", "restic"}); // it ends after its round
//
// One thread, "vg.processMonitor", exists while names are watched. Once a
// second, and only while the user is idle ("KTSystemDidIdle" until
// "KTSystemDidActivate" on the centre), it reads /proc for each watched
// name (workspace::process_watcher::processes_named: the executable's last
// path component, or the process's comm for another user's process). While
// the user is active it waits without reading anything; what it saw running
// stays seen, so that an end during that time is told at the next idle round.
// The notes are posted on the main queue, never waited for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/notification_center.h"

namespace ns {
class Queue;
}

namespace vigilor {

inline constexpr char kVLWorkspaceDidLaunchApplicationNotification[] = "NSWorkspaceDidLaunchApplicationNotification";
inline constexpr char kVLWorkspaceDidTerminateApplicationNotification[] =
    "NSWorkspaceDidTerminateApplicationNotification";
inline constexpr char kVLApplicationPathKey[] = "NSApplicationPath";

class VLBackgroundProcessMonitor {
public:
    struct Environment {
        // Which of the names have a process now. Default: those of one
        // look through procRoot.
        std::function<std::set<std::string>(const std::set<std::string>& names)> runningOf;
        std::string procRoot = "/proc";
        std::chrono::milliseconds period{1000};
        // Where the notes are posted and the idle notifications heard.
        // Default: the default centre.
        ns::NotificationCenter* center = nullptr;
        // Where the notes are posted from. Default: the main run loop.
        ns::Queue* mainQueue = nullptr;
        // Whether the user is idle when the monitor is made. Default: the
        // process's idle monitor says so.
        std::function<bool()> userIdleNow;
    };

    // The process's monitor, made on first use.
    static std::shared_ptr<VLBackgroundProcessMonitor> backgroundProcessMonitor();
    // A monitor of its own (tests).
    static std::shared_ptr<VLBackgroundProcessMonitor> create(Environment environment);

    // Adds the names; the first names start the monitor thread. Nothing for none.
    void watchForProcesses(const std::vector<std::string>& names);
    // Drops the names; a thread left with none ends after its round.
    void stopWatchingForProcesses(const std::vector<std::string>& names);
    void watchForProcess(const std::string& name) { watchForProcesses({name}); }
    void stopWatchingForProcess(const std::string& name) { stopWatchingForProcesses({name}); }

    void sendProcessLaunchNote(const std::string& name);
    void sendProcessDiedNote(const std::string& name);

    // State, for tests: whether the thread runs, how many rounds read /proc.
    bool threadRunning() const;
    std::size_t rounds() const;
    bool userIdle() const;

    ~VLBackgroundProcessMonitor();
    VLBackgroundProcessMonitor(const VLBackgroundProcessMonitor&) = delete;
    VLBackgroundProcessMonitor& operator=(const VLBackgroundProcessMonitor&) = delete;

private:
    explicit VLBackgroundProcessMonitor(Environment environment);
    void processMonitorThread();
    void setUserIdle(bool idle);

    Environment env_;
    std::weak_ptr<VLBackgroundProcessMonitor> self_;
    ns::NotificationCenter::ObserverToken idleToken_, activeToken_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<std::set<std::string>> watched_; // none: idle, no thread
    bool threadRunning_ = false;
    bool ending_ = false;
    bool userIdle_ = false;
    std::size_t rounds_ = 0;
    std::thread thread_;
};

} // namespace vigilor
