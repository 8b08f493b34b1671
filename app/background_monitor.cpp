/*
 * Brings the monitor agent in line with the stored on/off setting, through D-Bus calls to the
 * systemd user manager or, where no process owns that manager's bus name, through an autostart
 * entry. A request waits out a short delay, goes to a serial queue and ends in decide(), which
 * reads the setting at that moment. Counters, queue and environment sit in a State held by
 * shared_ptr, so delayed and queued blocks can finish their bookkeeping after the monitor is gone.
 * Those blocks hold the monitor itself weakly, which needs an object owned by a shared_ptr, as
 * create() makes it.
 */
#include "app/background_monitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/app_defaults.h"
#include "base/async_queue.h"
#include "base/process.h"
#include "platform/dbus/bus.h"
#include "platform/foundation/user_defaults.h"
#include "trace/app_log.h"

extern char** environ;

namespace velmora {

namespace {

constexpr auto kCoalescingDelay = std::chrono::milliseconds(100);
constexpr auto kQuitGrace = std::chrono::microseconds(100000);
constexpr auto kManagerTimeout = std::chrono::milliseconds(25000);

std::string configHome()
{
    // A relative or empty XDG_CONFIG_HOME is passed over, since the XDG rules accept absolute
    // paths alone. With it unset and HOME=/home/user the result is /home/user/.config.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    return std::string(home && home[0] == '/' ? home : "") + "/.config";
}

// True means that the process was launched, not that the agent already owns its bus name, so
// agentRunning() can still be false right after.
bool startDetached(const std::string& program)
{
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = ktlaunch(program.c_str(), argv.data(), environ, ktlaunch_own_group, &pid, nullptr);
    if (rc != 0 || pid <= 0) return false;
    // The agent outlives no one's wait: a thread of its own reaps it.
    std::thread([pid] {
        int status = 0;
        // A signal can interrupt waitpid with EINTR before the child has ended; the wait is then
        // repeated, and any other result ends the thread.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

// Writes text to path through a temporary file beside it, renamed over it;
// no link is followed.
bool writeAtomically(const std::string& folder, const std::string& name, const std::string& text)
{
    // The error code keeps create_directories from throwing; a folder that could not be made shows
    // up as the failed open below.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // The open descriptor ties the unlink, create and rename below to one folder, even if its path
    // comes to name another one meanwhile.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    // The temporary file shares the folder because a rename is atomic only within one file system.
    // A leftover of an interrupted run is unlinked first, as O_EXCL would refuse to create over
    // it.
    const std::string temporary = "." + name + ".new";
    ::unlinkat(dir, temporary.c_str(), 0);
    const int fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    if (ok) {
        // The data is synced before the rename, so the final name does not come to point at
        // contents that have yet to reach the disk. A short write counts as a failure, and the old
        // file then stays in place.
        ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
        ::close(fd);
        ok = ok && ::renameat(dir, temporary.c_str(), dir, name.c_str()) == 0;
        if (!ok) ::unlinkat(dir, temporary.c_str(), 0);
    }
    ::close(dir);
    return ok;
}

} // namespace

struct VLBackgroundMonitor::State {
    Environment env;
    // The serial queue of decisions.
    KT::async::queue decisions{"com.kestrunelabs.Velmora.backgroundmonitor", true, KT::async::priority_default};
    // The newest request of initializeBackgroundMonitor; an older one that
    // fires finds another number here and does nothing.
    std::atomic<std::uint64_t> request{0};
    // Guards waiting, queued and run. The request number is atomic and is read without it.
    std::mutex mutex;
    std::condition_variable changed;
    unsigned waiting = 0; // requests in their delay
    unsigned queued = 0;  // decisions queued, not yet run
    unsigned run = 0;

    std::shared_ptr<dbus::Connection> bus() const { return env.sessionBus ? env.sessionBus() : nullptr; }

    dbus::Reply manager(const std::string& member, std::vector<dbus::Argument> arguments) const
    {
        auto connection = bus();
        // A missing bus becomes an error reply, so callers check ok() alone and need no case of
        // their own for it.
        if (!connection) return dbus::Reply{{}, dbus::Error{dbus::kErrorDisconnected, "no session bus"}};
        return connection->call(
            dbus::MethodCall{kVLSystemdBusName, kVLSystemdPath, kVLSystemdManager, member, std::move(arguments),
                             kManagerTimeout});
    }

    // A failed call of the user manager is logged and otherwise ignored.
    bool managerStep(const char* what, const std::string& member, std::vector<dbus::Argument> arguments) const
    {
        const dbus::Reply reply = manager(member, std::move(arguments));
        if (!reply.ok()) VLLog(2, "Vigilor %s failed: %s", what, reply.error->message.c_str());
        return reply.ok();
    }
};

// Fills every empty member except limitedSystem, so the other methods can call them without a
// test. limitedSystem is tested where it is used, and an empty one counts as a full system.
VLBackgroundMonitor::VLBackgroundMonitor(Environment environment) : state_(std::make_shared<State>())
{
    auto& env = environment;
    if (!env.defaults) env.defaults = ns::UserDefaults::standardUserDefaults();
    // With this fallback an "on" decision under a user manager stops after the install step,
    // because launching depends on a true result.
    if (!env.installJob) env.installJob = [] { return false; };
    if (!env.uninstallJob) env.uninstallJob = [] {};
    if (!env.sessionBus) env.sessionBus = [] { return dbus::Connection::shared(dbus::BusKind::session); };
    if (env.agentProgram.empty()) env.agentProgram = std::string(VELMORA_APP_BUNDLE_PATH) + "/Contents/MacOS/Vigilor";
    if (env.autostartFolder.empty()) env.autostartFolder = configHome() + "/autostart";
    if (!env.startAgent) env.startAgent = startDetached;
    if (!env.menuEvent) env.menuEvent = [](const std::string&) {};
    if (!env.event) env.event = [](const std::string&) {};
    // 1000 is the Cancel answer, so without a dialog the switch-off command leaves the setting as
    // it was.
    if (!env.confirmDisable) env.confirmDisable = [] { return 1000L; };
    if (!env.beep) env.beep = [] {};
    if (!env.sleep) env.sleep = [](std::chrono::microseconds d) { std::this_thread::sleep_for(d); };
    if (!env.after)
        env.after = [](std::chrono::milliseconds delay, std::function<void()> block) {
            std::thread([delay, block = std::move(block)] {
                std::this_thread::sleep_for(delay);
                block();
            }).detach();
        };
    state_->env = std::move(env);
}

std::shared_ptr<VLBackgroundMonitor> VLBackgroundMonitor::create(Environment environment)
{
    return std::shared_ptr<VLBackgroundMonitor>(new VLBackgroundMonitor(std::move(environment)));
}

VLBackgroundMonitor::~VLBackgroundMonitor()
{
    state_->decisions.destroy();
}

bool VLBackgroundMonitor::machineSupportsBackgroundMonitor() const
{
    return !(state_->env.limitedSystem && state_->env.limitedSystem());
}

std::string VLBackgroundMonitor::backgroundMonitorPath() const
{
    // Where velmorad writes it: ~/.config/systemd/user below the home
    // folder it knows for the user.
    const char* home = std::getenv("HOME");
    return std::string(home && home[0] == '/' ? home : "") + "/.config/systemd/user/" + kVLMonitorUnitName;
}

std::string VLBackgroundMonitor::autostartEntryPath() const
{
    return state_->env.autostartFolder + "/" + kVLMonitorAutostartName;
}

std::string VLBackgroundMonitor::autostartEntryText(const std::string& agentProgram)
{
    // The program's path is a plain absolute build setting: no character
    // in it needs quoting in Exec.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Vigilor\n"
           "Comment=Velmora's drive monitor\n"
           "Exec=" + agentProgram + "\n"
           "TryExec=" + agentProgram + "\n"
           "Icon=com.kestrunelabs.Velmora2\n"
           "NoDisplay=true\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

void VLBackgroundMonitor::initializeBackgroundMonitor()
{
    // Each call takes the next number. Two quick calls take 1 and 2: the first block wakes, finds
    // 2 and skips the decision, and the second finds its own number and queues one.
    const std::uint64_t mine = ++state_->request;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->waiting;
    }
    std::weak_ptr<VLBackgroundMonitor> weak = weak_from_this();
    auto state = state_;
    state_->env.after(kCoalescingDelay, [weak, state, mine] {
        // The decision is queued before waiting is lowered. In the other order waitForDecisions()
        // could see both counters at zero in between and return too early.
        if (auto self = weak.lock(); self && state->request.load() == mine) self->initBackgroundMonitor();
        std::lock_guard lock(state->mutex);
        --state->waiting;
        state->changed.notify_all();
    });
}

void VLBackgroundMonitor::initBackgroundMonitor()
{
    if (!machineSupportsBackgroundMonitor()) return;
    {
        std::lock_guard lock(state_->mutex);
        // Counted before the block is handed over, since the queue may run it at once and lower
        // the counter again.
        ++state_->queued;
    }
    std::weak_ptr<VLBackgroundMonitor> weak = weak_from_this();
    auto state = state_;
    try {
        state_->decisions.async(std::packaged_task<void()>([weak, state] {
            if (auto self = weak.lock()) {
                // Caught here so that the counters below are still updated and the failure is
                // logged; the packaged_task would otherwise store the exception in a future that
                // nobody reads.
                try {
                    self->decide();
                } catch (const std::exception& e) {
                    VLLog(1, "Vigilor decision failed: %s", e.what());
                }
            }
            std::lock_guard lock(state->mutex);
            --state->queued;
            // Also counts a block that found the monitor gone or whose decision threw.
            ++state->run;
            state->changed.notify_all();
        }));
    } catch (const std::exception&) {
        // The block was not queued and will not lower the counter itself, so the count is taken
        // back here; otherwise waitForDecisions() would wait forever.
        std::lock_guard lock(state_->mutex);
        --state_->queued;
        state_->changed.notify_all();
    }
}

void VLBackgroundMonitor::decide()
{
    auto& env = state_->env;
    const bool on = env.defaults->boolForKey(kVLBackgroundMonitorKey, false);
    // Asked once, so that one decision keeps to one way of loading even if the manager comes or
    // goes while it runs.
    const bool manager = userManagerRunning();
    if (on) {
        if (!manager) {
            // No user manager: the session's autostart starts the agent at
            // the next login, and it is started now unless it runs.
            if (!writeAtomically(env.autostartFolder, kVLMonitorAutostartName, autostartEntryText(env.agentProgram))) {
                VLLog(2, "Vigilor autostart entry %s could not be written", autostartEntryPath().c_str());
                // Without the entry the agent is not started for this session either.
                return;
            }
            if (!agentRunning() && !env.startAgent(env.agentProgram))
                VLLog(2, "Vigilor could not be started: %s", env.agentProgram.c_str());
            return;
        }
        // The unit file has to be in place before the manager can load and enable it. The job also
        // runs while the agent is up; launchBackgroundMonitor() then returns without touching it.
        if (env.installJob()) launchBackgroundMonitor();
        return;
    }
    // The agent is stopped first, while its unit still exists. The autostart entry is removed with
    // or without a manager, since an earlier session may have written it, and the unit file goes
    // last, after it has been disabled.
    if (agentRunning()) quitBackgroundMonitor();
    if (manager) state_->managerStep("disable", "DisableUnitFiles", {dbus::StringArray{{kVLMonitorUnitName}}, false});
    ::unlink(autostartEntryPath().c_str());
    env.uninstallJob();
}

void VLBackgroundMonitor::launchBackgroundMonitor()
{
    if (!machineSupportsBackgroundMonitor()) return;
    if (agentRunning()) return;
    // Clears what is left of the unit when no agent owns the name. The Reload after it makes the
    // manager read the unit file just installed.
    unloadBackgroundMonitor();
    if (!state_->managerStep("reload", "Reload", {})) return;
    // The flags are runtime=false, so the enabling lasts beyond a reboot, and force=true, so links
    // that are in the way get replaced.
    if (!state_->managerStep("enable", "EnableUnitFiles", {dbus::StringArray{{kVLMonitorUnitName}}, false, true}))
        return;
    state_->managerStep("start", "StartUnit", {std::string(kVLMonitorUnitName), std::string("replace")});
}

void VLBackgroundMonitor::unloadBackgroundMonitor()
{
    // The stop that comes before every start usually finds nothing loaded;
    // its warning is expected then.
    if (userManagerRunning())
        state_->managerStep("stop", "StopUnit", {std::string(kVLMonitorUnitName), std::string("replace")});
}

namespace {

void askAgentToQuit(dbus::Connection& bus)
{
    // ActivateAction takes the action's name, its parameters and platform data; the last two are
    // empty for "quit". The timeout is 5 s instead of the manager's 25 s.
    const dbus::Reply reply =
        bus.call(dbus::MethodCall{kVLAgentBusName, kVLAgentObjectPath, "org.freedesktop.Application",
                                  "ActivateAction",
                                  {std::string("quit"), dbus::VariantArray{}, dbus::VariantDictionary{}},
                                  std::chrono::milliseconds(5000)});
    if (!reply.ok()) VLLog(2, "Vigilor quit request failed: %s", reply.error->message.c_str());
}

} // namespace

void VLBackgroundMonitor::quitBackgroundMonitor()
{
    // StopUnit reaches just the agent that systemd started. One started directly through
    // startAgent lies outside the unit, and the name check below finds it.
    unloadBackgroundMonitor();
    auto bus = state_->bus();
    if (bus && dbus::nameHasOwner(*bus, kVLAgentBusName)) askAgentToQuit(*bus);
}

void VLBackgroundMonitor::killBackgroundMonitor()
{
    quitBackgroundMonitor();
    // 100000 microseconds are 0.1 s, the time the agent gets to give up its bus name before it is
    // asked again.
    state_->env.sleep(kQuitGrace);
    auto bus = state_->bus();
    if (bus && dbus::nameHasOwner(*bus, kVLAgentBusName)) askAgentToQuit(*bus);
}

void VLBackgroundMonitor::disableBackgroundMonitor()
{
    auto& env = state_->env;
    if (!machineSupportsBackgroundMonitor()) {
        env.beep();
        return;
    }
    env.menuEvent("vigilor_disable");
    // The menu event has gone out by now even if the user cancels; the "vigilor_disabled" event
    // follows a real change of the setting.
    if (env.confirmDisable() == 1000) return;
    // This method just stores the setting. Stopping the agent is left to a decision that reads it.
    env.defaults->setObject(kVLBackgroundMonitorKey, ns::Value(false));
    env.event("vigilor_disabled");
}

bool VLBackgroundMonitor::agentRunning() const
{
    auto bus = state_->bus();
    // No session bus counts as not running.
    return bus && dbus::nameHasOwner(*bus, kVLAgentBusName);
}

bool VLBackgroundMonitor::userManagerRunning() const
{
    auto bus = state_->bus();
    return bus && dbus::nameHasOwner(*bus, kVLSystemdBusName);
}

void VLBackgroundMonitor::waitForDecisions()
{
    std::unique_lock lock(state_->mutex);
    // Must not be called from within a decision: that decision is still counted in queued, so the
    // wait would not end.
    state_->changed.wait(lock, [&] { return state_->waiting == 0 && state_->queued == 0; });
}

unsigned VLBackgroundMonitor::decisionsRun() const
{
    std::lock_guard lock(state_->mutex);
    return state_->run;
}

} // namespace velmora
