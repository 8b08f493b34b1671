#include "tasks/helper_launcher.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "daemon/protocol/daemon_protocol.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/error.h"
#include "platform/ipc/socket_paths.h"
#include "tasks/daemon_connection.h"
#include "tasks/helper_proxy.h"

namespace {

std::mutex g_mutex;
std::shared_ptr<VLDaemonConnection> g_connection;
VLAlertHandler g_alert;
std::chrono::milliseconds g_startTimeout{10000};
std::atomic<bool> g_launching{false};

void alert(const std::string& title, const std::string& message)
{
    VLAlertHandler handler;
    {
        std::lock_guard lock(g_mutex);
        handler = g_alert;
    }
    if (handler)
        handler(title, message, "OK");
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
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ktlaunch(helperPath.c_str(), argv.data(), envp.data(), 0, &pid, nullptr);
    if (rc != 0) return rc;
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return 0;
}

std::shared_ptr<VLDaemonConnection> connectOrStart(const std::string& socketPath, const std::string& helperPath,
                                                   const std::vector<std::string>& arguments, int* code)
{
    ns::Error error;
    if (auto connection = VLDaemonConnection::connect(socketPath, &error)) return connection;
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
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (auto connection = VLDaemonConnection::connect(socketPath, &error)) return connection;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *code = -ETIMEDOUT;
    return nullptr;
}

std::string applicationBundlePath()
{
    auto bundle = ns::Bundle::mainBundle();
    return bundle ? bundle->bundlePath() : std::string();
}

} // namespace

int VLLaunchHelperWithArgs(const std::string& helperPath, const std::vector<std::string>& arguments,
                           std::shared_ptr<VLUiDelegate> defaultController, bool limitedSystem)
{
    if (g_launching.exchange(true)) return 0;
    struct Done {
        ~Done() { g_launching = false; }
    } done;

    ns::Error error;
    const auto socketPath =
        ipc::socketPathForService(vld::kServiceName, ipc::Domain::System, ipc::kServiceSocketSuffix, &error);
    if (!socketPath) return error.code() > 0 ? -static_cast<int>(error.code()) : -ENOENT;
    // A daemon that has just died can still take a connection: its listening
    // socket closes a moment after the connection that reported its death.
    // Such a connection drops at the first request; then another try
    // reaches (or starts) the next daemon.
    std::shared_ptr<VLDaemonConnection> connection;
    for (int attempt = 0;; ++attempt) {
        int code = 0;
        connection = connectOrStart(*socketPath, helperPath, arguments, &code);
        if (!connection) return code;
        const bool answered =
            connection->call("setUIProxy:bundlePath:",
                             {ns::Value(defaultController != nullptr), ns::Value(applicationBundlePath())})
                .ok;
        const auto pid = answered ? connection->call("getPID", {}) : VLDaemonConnection::Reply{};
        if (answered && pid.ok && pid.result.int64() && *pid.result.int64() > 0) break;
        if (attempt == 4) return -EPROTO;
        connection.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(50 * (attempt + 1)));
    }
    setHolder(connection);

    auto proxy = VLHelperProxy::initWithPath(helperPath, defaultController, connection);
    proxy->setReconnectHandler([helperPath, arguments, defaultController, limitedSystem] {
        setHolder(nullptr);
        const int rc = VLLaunchHelperWithArgs(helperPath, arguments, defaultController, limitedSystem);
        alert(vl_failure_alert_title, rc == 0 ? vl_recovered_alert_text : vl_not_recovered_alert_text);
    });
    proxy->setTimeoutHandler([] {
        setHolder(nullptr);
        alert(vl_timeout_alert_title, vl_timeout_alert_text);
    });
    return 0;
}

std::shared_ptr<VLDaemonConnection> VLDaemonConnectionHolder()
{
    std::lock_guard lock(g_mutex);
    return g_connection;
}

void VLSetHelperAlertHandler(VLAlertHandler handler)
{
    std::lock_guard lock(g_mutex);
    g_alert = std::move(handler);
}

void VLSetHelperStartTimeout(std::chrono::milliseconds timeout)
{
    std::lock_guard lock(g_mutex);
    g_startTimeout = timeout;
}
