/*
 * Gets the application a working connection to the daemon and renews it after the daemon dies.
 * VLLaunchHelperWithArgs lets one launch run at a time; launchOnce checks the system tools,
 * connects or starts the daemon, makes sure it answers, compares the components, and only then
 * publishes the connection and arms the proxy. The proxy's reconnect handler leads back into
 * VLLaunchHelperWithArgs, which closes the loop. The setters fill globals that are read during a
 * launch or when an alert or reconnection comes up, so they should be called before the first
 * launch.
 */
#include "tasks/helper_launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "daemon/protocol/daemon_protocol.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/error.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"
#include "platform/ipc/socket_paths.h"
#include "tasks/daemon_connection.h"
#include "tasks/helper_proxy.h"

namespace {

// Guards the globals below. It is not recursive, so handlers are copied out under it and called
// after it is released; a handler may then use the setters itself.
std::mutex g_mutex;
std::shared_ptr<VLDaemonConnection> g_connection;
VLAlertHandler g_alert;
std::chrono::milliseconds g_startTimeout{10000};
std::function<std::chrono::milliseconds()> g_reconnectDelay;
std::vector<std::string> g_systemTools;
std::optional<std::string> g_bundlePath;
// The launch in progress: a second call waits for it and takes its result.
struct LaunchState {
    std::mutex mutex;
    std::condition_variable done;
    bool running = false;
    // Meaningful only while running is true; it lets a nested call recognise its own thread.
    std::thread::id runner;
    std::uint64_t finished = 0; // launches ended so far
    int result = 0;             // the last one's
};
LaunchState& launchState()
{
    static LaunchState state;
    return state;
}

void alert(const std::string& title, const std::string& message, const std::string& button = "OK")
{
    // Called through a copy, without the lock: the handler may block on a dialog or call back into
    // this code.
    VLAlertHandler handler;
    {
        std::lock_guard lock(g_mutex);
        handler = g_alert;
    }
    if (handler)
        handler(title, message, button);
    else
        std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
}

void setHolder(std::shared_ptr<VLDaemonConnection> connection)
{
    std::lock_guard lock(g_mutex);
    g_connection = std::move(connection);
}

// Starts velmorad (only a root application may) and reaps it on a thread of
// its own when it ends. The environment is the minimal one, plus the socket
// folder that the application itself was pointed at, so both meet.
int startDaemon(const std::string& helperPath, const std::vector<std::string>& arguments)
{
    if (::geteuid() != 0) return EPERM;
    std::vector<std::string> env = KT::minimal_environment();
    if (const char* folder = std::getenv("VELMORA_IPC_SOCKET_DIR")) env.push_back(std::string("VELMORA_IPC_SOCKET_DIR=") + folder);
    std::vector<std::string> args{helperPath};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // These arrays point into the strings of args and env, so neither vector may change from here
    // until ktlaunch returns.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ktlaunch(helperPath.c_str(), argv.data(), envp.data(), 0, &pid, nullptr);
    if (rc != 0) return rc;
    // Without the wait an ended daemon would remain a zombie. The thread owns a copy of pid
    // because this function returns long before it does.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return 0;
}

std::shared_ptr<VLDaemonConnection> connectOrStart(const std::string& socketPath, const std::string& helperPath,
                                                   const std::vector<std::string>& arguments, int* code)
{
    ns::Error error;
    // The caller may read code only when the result is null; success leaves it untouched.
    if (auto connection = VLDaemonConnection::connect(socketPath, &error)) return connection;
    // The fallback keeps the code nonzero, so a failed connection cannot be reported as 0.
    const int first = error.code() > 0 ? static_cast<int>(error.code()) : ECONNREFUSED;
    // A peer that is not root listens there: never start a second daemon.
    if (first == EACCES || ::geteuid() != 0) {
        *code = -first;
        return nullptr;
    }
    if (const int rc = startDaemon(helperPath, arguments); rc != 0) {
        *code = -rc;
        return nullptr;
    }
    std::chrono::milliseconds limit;
    {
        std::lock_guard lock(g_mutex);
        limit = g_startTimeout;
    }
    // The steady clock keeps the limit right when the system time is changed. With the default
    // 10000 ms and pauses of 20 ms there are at most about 500 tries; a limit of zero allows none.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (auto connection = VLDaemonConnection::connect(socketPath, &error)) return connection;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *code = -ETIMEDOUT;
    // The started daemon is not stopped here, so a later launch may still find it listening.
    return nullptr;
}

std::string applicationBundlePath()
{
    {
        std::lock_guard lock(g_mutex);
        // A path that is set wins even when it is empty, and an empty one makes launchOnce skip
        // the comparison of components.
        if (g_bundlePath) return *g_bundlePath;
    }
    auto bundle = ns::Bundle::mainBundle();
    return bundle ? bundle->bundlePath() : std::string();
}

std::vector<std::string> folderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    // A folder that cannot be opened counts as empty, so a bundle without it simply contributes no
    // names.
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    // readdir promises no order; sorting makes the list the same on each run.
    std::sort(names.begin(), names.end());
    return names;
}

// The tool check of the launch: 0, or the first failing tool's code,
// after the alert for a missing or unusable one.
int checkSystemTools()
{
    std::vector<std::string> tools;
    {
        std::lock_guard lock(g_mutex);
        tools = g_systemTools;
    }
    for (const auto& tool : tools) {
        const int code = VLCheckSystemTool(tool);
        if (code == 0) continue;
        // Code 1, a tool with too few mode bits, ends the launch without an alert.
        if (code == 23 || code == 85) {
            std::string text = vl_system_file_damaged_text;
            // The text must contain "%s": without it find gives npos and replace throws.
            text.replace(text.find("%s"), 2, tool);
            alert(vl_system_corruption_title, text, "Quit");
        }
        // The shift keeps tool codes apart from negative errnos: 23 becomes -1507328. The first
        // failing tool ends the check, and those after it are not looked at.
        return -(code << 16);
    }
    return 0;
}

} // namespace

namespace {

int launchOnce(const std::string& helperPath, const std::vector<std::string>& arguments,
               std::shared_ptr<VLUiDelegate> defaultController, bool limitedSystem);

} // namespace

int VLLaunchHelperWithArgs(const std::string& helperPath, const std::vector<std::string>& arguments,
                           std::shared_ptr<VLUiDelegate> defaultController, bool limitedSystem)
{
    LaunchState& state = launchState();
    {
        std::unique_lock lock(state.mutex);
        if (state.running) {
            // The running launch's own thread cannot wait for itself.
            if (state.runner == std::this_thread::get_id()) return -EBUSY;
            // With 3 launches finished and the fourth running, the caller waits for the count to
            // reach 4. Waiting for running to turn false could miss the moment, since a fifth
            // launch may set it again before this thread wakes.
            const std::uint64_t awaited = state.finished + 1;
            state.done.wait(lock, [&] { return state.finished >= awaited; });
            return state.result;
        }
        state.running = true;
        state.runner = std::this_thread::get_id();
    }
    // This value stands if launchOnce throws, so waiting callers get an error. It is declared
    // before done, which refers to it.
    int rc = -EPROTO;
    struct Done {
        LaunchState& state;
        int& rc;
        // A destructor does this so that it happens on every way out, exceptions included. If
        // running stayed true, each later call from another thread would wait forever.
        ~Done()
        {
            {
                std::lock_guard lock(state.mutex);
                state.running = false;
                state.result = rc;
                ++state.finished;
            }
            state.done.notify_all();
        }
    } done{state, rc};
    rc = launchOnce(helperPath, arguments, std::move(defaultController), limitedSystem);
    return rc;
}

namespace {

// Runs with the launch slot taken by VLLaunchHelperWithArgs. Nothing is published until all checks
// have passed, so every early return leaves the holder as it was.
int launchOnce(const std::string& helperPath, const std::vector<std::string>& arguments,
               std::shared_ptr<VLUiDelegate> defaultController, bool limitedSystem)
{

    if (const int code = checkSystemTools(); code != 0) return code;

    ns::Error error;
    const auto socketPath =
        ipc::socketPathForService(vld::kServiceName, ipc::Domain::System, ipc::kServiceSocketSuffix, &error);
    if (!socketPath) return error.code() > 0 ? -static_cast<int>(error.code()) : -ENOENT;
    // A daemon that has just died can still take a connection: its listening
    // socket closes a moment after the connection that reported its death.
    // Such a connection drops at the first request; then another try
    // reaches (or starts) the next daemon.
    std::shared_ptr<VLDaemonConnection> connection;
    // Five tries at most, with pauses of 50, 100, 150 and 200 ms between them, half a second in
    // all. Only a connection that opened but did not answer is tried again; a failure to connect
    // ends the launch at once.
    for (int attempt = 0;; ++attempt) {
        int code = 0;
        connection = connectOrStart(*socketPath, helperPath, arguments, &code);
        if (!connection) return code;
        const bool answered =
            connection->call("setUIProxy:bundlePath:",
                             {ns::Value(defaultController != nullptr), ns::Value(applicationBundlePath())})
                .ok;
        // The second request shows that the peer outlived the first one. It is skipped when the
        // first failed, and an empty reply takes its place.
        const auto pid = answered ? connection->call("getPID", {}) : VLDaemonConnection::Reply{};
        if (answered && pid.ok && pid.result.int64() && *pid.result.int64() > 0) break;
        if (attempt == 4) return -EPROTO;
        connection.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(50 * (attempt + 1)));
    }
    // The daemon's folder holds the installed copies of the bundle's
    // components: they must be the bundle's own.
    if (const std::string bundle = applicationBundlePath(); !limitedSystem && !bundle.empty()) {
        ns::Array names;
        for (const auto& name : VLBundleComponentNames(bundle)) names.push_back(ns::Value(name));
        // "/opt/tools/velmorad" gives "/opt/tools"; helperPath needs a folder part, as a bare name
        // would stay whole.
        const std::string installed = helperPath.substr(0, helperPath.find_last_of('/'));
        if (!VLCompareInstalledFiles(connection, names, installed, bundle + "/Contents/Helpers")) {
            connection->close();
            return kVLLaunchComponentsDiffer;
        }
    }
    // Published before the handlers are armed: they empty the holder, and in the opposite order a
    // death in between could be overwritten with the dead connection.
    setHolder(connection);

    auto proxy = VLHelperProxy::initWithPath(helperPath, defaultController, connection);
    // Everything is captured by value because the handler runs after this call has returned. A
    // successful relaunch arms a new proxy with the same arguments, so the next death is handled
    // too; a failed one arms nothing.
    proxy->setReconnectHandler([helperPath, arguments, defaultController, limitedSystem] {
        // Emptied first, so nobody picks up the dead connection during the wait.
        setHolder(nullptr);
        auto relaunch = [helperPath, arguments, defaultController, limitedSystem] {
            // Going through the outer function makes this queue behind a launch another thread has
            // already begun.
            const int rc = VLLaunchHelperWithArgs(helperPath, arguments, defaultController, limitedSystem);
            alert(vl_failure_alert_title, rc == 0 ? vl_recovered_alert_text : vl_not_recovered_alert_text);
        };
        std::function<std::chrono::milliseconds()> delay;
        {
            std::lock_guard lock(g_mutex);
            delay = g_reconnectDelay;
        }
        const auto wait = delay ? delay() : std::chrono::milliseconds(0);
        // Without a delay, or with a negative one, the relaunch blocks the thread that called this
        // handler until it ends.
        if (wait.count() <= 0) {
            relaunch();
            return;
        }
        // Later, on the main run loop, which goes on meanwhile.
        ns::Timer::scheduled(*ns::RunLoop::main(), wait, false, [relaunch](ns::Timer&) { relaunch(); });
    });
    proxy->setTimeoutHandler([] {
        setHolder(nullptr);
        alert(vl_timeout_alert_title, vl_timeout_alert_text);
    });
    return 0;
}

} // namespace

std::shared_ptr<VLDaemonConnection> VLDaemonConnectionHolder()
{
    // The caller gets its own reference, which keeps the object alive even if a death empties the
    // holder meanwhile.
    std::lock_guard lock(g_mutex);
    return g_connection;
}

void VLSetHelperAlertHandler(VLAlertHandler handler)
{
    std::lock_guard lock(g_mutex);
    // An empty handler sends the alerts to standard error again.
    g_alert = std::move(handler);
}

void VLSetHelperReconnectDelay(std::function<std::chrono::milliseconds()> delay)
{
    std::lock_guard lock(g_mutex);
    g_reconnectDelay = std::move(delay);
}

void VLSetHelperStartTimeout(std::chrono::milliseconds timeout)
{
    std::lock_guard lock(g_mutex);
    g_startTimeout = timeout;
}

void VLSetLaunchBundlePath(std::optional<std::string> bundlePath)
{
    std::lock_guard lock(g_mutex);
    g_bundlePath = std::move(bundlePath);
}

void VLSetLaunchSystemTools(std::vector<std::string> tools)
{
    std::lock_guard lock(g_mutex);
    // A launch that has already copied the list finishes with the old one.
    g_systemTools = std::move(tools);
}

int VLCheckSystemTool(const std::string& path)
{
    struct stat st {};
    // stat follows links, so a linked tool is judged by its target. Any failure counts as missing,
    // even a folder that may not be searched.
    if (::stat(path.c_str(), &st) != 0) return 23;
    // All read and execute bits must be set: 0755 passes, while 0700 leaves 0500 and fails.
    if ((st.st_mode & 0555) != 0555) return 1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 85;
    unsigned char head[512];
    const ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    // Covers an empty file as well as a failed read, such as that of a folder.
    if (n <= 0) return 85;
    // An ELF program for x86 (EM_386) or x86-64 (EM_X86_64), either byte
    // order's machine field read as the header's own order says.
    if (n >= 20 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') {
        // Byte 5 tells the byte order, 2 being big-endian. For a little-endian x86-64 program
        // bytes 18 and 19 are 0x3e and 0, which gives 62. The test for 20 bytes above makes sure
        // both were read.
        const unsigned machine = head[5] == 2 ? (head[18] << 8) | head[19] : head[18] | (head[19] << 8);
        return machine == 3 || machine == 62 ? 0 : 85;
    }
    // The slash must follow directly: "#!/bin/sh" passes and "#! /bin/sh" does not. An ELF file
    // cut off before 20 bytes also ends here and gets 85.
    return n >= 3 && head[0] == '#' && head[1] == '!' && head[2] == '/' ? 0 : 85;
}

std::vector<std::string> VLBundleComponentNames(const std::string& bundlePath)
{
    std::vector<std::string> names;
    for (const auto& name : folderEntries(bundlePath + "/Contents/Helpers"))
        if (name != "logsift") names.push_back(name);
    // Appended after the first folder's names without a common sort, and a name found in both
    // folders appears twice. The "logsift" exception does not apply here.
    for (const auto& name : folderEntries(bundlePath + "/Contents/SharedSupport")) names.push_back(name);
    return names;
}
