// velmorad's program entry: stack limit, trace log, a new session, the
// root check, then the application object, which starts the command
// server on its socket (the service manager's, else bound in the system
// socket folder) and runs until a signal, a client's quit or the idle quit.
//
// The test build (VELMORAD_TESTING) also takes, after "--":
//   --peer PATH       one more program the server serves
//   --idle-ms N       the idle time
//   --queue-limit N   the bound of each connection's send queue, in bytes
//   --tools DIR       the tools folder
//   --logs DIR        the root of the trace and text logs
//   --homes DIR       every user's home is DIR/<uid>
//   --media-root DIR  disk requests mount below DIR/media and DIR/private
//   --administrator UID  the user counts as an administrator (besides root)
//   --disk-request-delay-ms N  each mount and unmount request waits N ms
//   --physical-drive NAME  a loop device the application may present as a
//                     physical drive ("testPhysicalDrives:", test_tool_command.h)
// and serves "startTestTool:", which runs the tools folder's "testtool"
// with the request's "args" and passes its lines on (test_tool_command.h).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "daemon/app/daemon_trace_log.h"
#include "daemon/app/helper_app.h"
#include "base/io_priority.h"
#include "daemon/runner/proc_runner.h"
#include "daemon/server/command_server.h"
#include "platform/foundation/notification_center.h"
#include "platform/ipc/socket_paths.h"
#include "trace/global.h"

#if VELMORAD_TESTING
#include "daemon/main/test_tool_command.h"
#include "trace/log_folders.h"
#endif

namespace {

std::vector<std::string> splitPeers(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t colon = text.find(':', start);
        std::string part = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!part.empty()) out.push_back(part);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return out;
}

void raiseStackLimit()
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur <= 16777215) {
        limit.rlim_cur = 16777216;
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max) limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_STACK, &limit);
    }
}

} // namespace

int main(int argc, char** argv)
{
    VLHelperApp::blockDaemonSignals();
    raiseStackLimit();
#if VELMORAD_TESTING
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--logs") KT::trace::set_logs_root_override(kestrune::filesystem::v1::path(argv[i + 1]));
#endif
    // Root's crash reports go to the machine's log folder (the test build's
    // logs folder when given).
    KTApplication::installCrashReporting();
    std::error_code ec;
    vl_open_daemon_trace_log(ec);
    vl_trace_startup_step(1);
    KT::trace::declare_subsystem(VL::trace_subsystems::cmd, "cmd");
    vl_trace_machine_identity();
    ::setsid();
    vl_trace_startup_step(2);
    // The daemon's own disk work (device slots, sector requests) comes
    // before ordinary work; the tools it runs set their own. Threads made
    // from here on inherit it.
    KT::set_io_priority(KT::io_priority::important);
    vl_trace_startup_step(3);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "velmorad: must run as root\n");
        return 1;
    }
    vl_trace_startup_step(4);

    VLCommandServer::Options options;
    options.peers.allowedExecutables = splitPeers(VELMORA_DAEMON_PEERS);
    std::vector<std::string> arguments{argv[0]};
#if VELMORAD_TESTING
    std::vector<std::string> physicalDrives;
#endif
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
#if VELMORAD_TESTING
        if (i + 1 < argc && arg == "--peer") {
            options.peers.allowedExecutables.push_back(argv[++i]);
            continue;
        }
        if (i + 1 < argc && arg == "--idle-ms") {
            options.idleTime = std::chrono::milliseconds(std::atol(argv[++i]));
            continue;
        }
        if (i + 1 < argc && arg == "--queue-limit") {
            options.sendQueueLimit = static_cast<std::size_t>(std::atol(argv[++i]));
            continue;
        }
        if (i + 1 < argc && arg == "--logs") {
            ++i;
            continue;
        }
        if (i + 1 < argc && arg == "--homes") {
            const std::string homes = argv[++i];
            VLSetHomeLookupForTests([homes](uid_t uid) -> std::optional<std::string> {
                return homes + "/" + std::to_string(uid);
            });
            continue;
        }
        if (i + 1 < argc && arg == "--media-root") {
            VLSetDiskRequestRootForTests(argv[++i]);
            continue;
        }
        if (i + 1 < argc && arg == "--boot-root") {
            VLSetBootRootForTests(argv[++i]);
            continue;
        }
        if (i + 1 < argc && arg == "--system-root") {
            VLSetSystemRootForTests(argv[++i]);
            continue;
        }
        if (i + 1 < argc && arg == "--administrator") {
            const uid_t admin = static_cast<uid_t>(std::atol(argv[++i]));
            options.peers.isAdministrator = [admin](const ipc::PeerCredentials& peer) {
                return peer.uid == 0 || peer.uid == admin;
            };
            continue;
        }
        if (i + 1 < argc && arg == "--disk-request-delay-ms") {
            VLSetDiskRequestDelayForTests(std::chrono::milliseconds(std::atol(argv[++i])));
            continue;
        }
        if (i + 1 < argc && arg == "--physical-drive") {
            physicalDrives.push_back(argv[++i]);
            continue;
        }
        if (i + 1 < argc && arg == "--tools") {
            VLSetToolsFolderOverride(argv[++i]);
            continue;
        }
#endif
        arguments.push_back(arg);
    }
    ns::Error error;
    auto path = ipc::socketPathForService(vl_daemon_service_name, ipc::Domain::System, ipc::kServiceSocketSuffix,
                                          &error);
    if (!path) return vl_exit_service_unavailable;
    options.socketPath = *path;

    vl_trace_startup_step(5);
    KTApplication::setArguments(arguments);
    auto app = KTApplication::create<VLHelperApp>();
    std::shared_ptr<VLCommandServer> server;
    // The daemon's end, by a quit or a signal, ends every tool it started.
    // The observer stays for the process's life: its token is not kept.
    ns::NotificationCenter::defaultCenter().addObserver(
        NSApplicationWillTerminateNotification, nullptr, nullptr,
        [](const ns::Notification&) { proc_runner_end_all(std::chrono::milliseconds(1000)); });
#if VELMORAD_TESTING
    app->setServerStarter([&server, options, physicalDrives](VLHelperApp& daemon) mutable {
#else
    app->setServerStarter([&server, options](VLHelperApp& daemon) mutable {
#endif
        VLHelperApp* self = &daemon;
        options.quit = [self] { self->terminate(); };
        server = VLCommandServer::start(std::move(options));
#if VELMORAD_TESTING
        if (server) vl_add_test_tool_request(*server);
        if (server) vl_add_test_physical_drives_request(*server, physicalDrives);
#endif
        if (server) server->runLaunchCommands();
        return server != nullptr;
    });
    return app->main(argc, argv);
}
