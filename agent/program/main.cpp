// Vigilor's program entry: the trace log first (agent/agent_log.h), then
// the agent. It never runs as root.
//
// For tests (only in a process whose real and effective ids are equal):
// VELMORA_SHARED_SUPPORT_DIR names the shared support folder's parent (the
// folder velmorad lives in is its "Velmora"), VELMORA_APP_LOGS_DIR the logs
// root.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <QGuiApplication>

#include "agent/agent_application.h"
#include "agent/agent_instance.h"
#include "agent/agent_log.h"
#include "agent/file_manager_actions.h"
#include "appframework/gui/gui_application.h"
#include "base/filesystem.h"
#include "platform/dbus/bus.h"
#include "trace/log_folders.h"

namespace {

namespace fs = kestrune::filesystem::v1;

void useTestFolders()
{
    if (::getuid() != ::geteuid() || ::getgid() != ::getegid()) return;
    if (const char* shared = std::getenv("VELMORA_SHARED_SUPPORT_DIR"); shared && shared[0] == '/')
        fs::detail::set_shared_directory_override(fs::search_directory::application_support, fs::path(shared));
    if (const char* logs = std::getenv("VELMORA_APP_LOGS_DIR"); logs && logs[0] == '/')
        KT::trace::set_logs_root_override(fs::path(logs));
}

std::optional<std::vector<std::string>> secureErasePaths(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::error_code ec;
    const auto here = std::filesystem::current_path(ec);
    return vigilor::VLSecureEraseArguments(arguments, ec ? std::string() : here.string());
}

} // namespace

int main(int argc, char** argv)
{
    if (::geteuid() == 0 || ::getuid() == 0) {
        std::fprintf(stderr, "Vigilor runs in a user's session, never as root.\n");
        return 1;
    }
    // Before any thread starts (the trace writer's among them).
    KTApplication::blockObservedSignals();
    useTestFolders();
    std::error_code ec;
    if (vigilor::VLOpenAgentTraceLog(ec).empty())
        std::fprintf(stderr, "Vigilor runs without a trace log: %s\n", ec.message().c_str());
    // The file managers' secure erase goes to the session's agent; without
    // one, this process becomes the agent and serves it after its launch.
    if (auto paths = secureErasePaths(argc, argv)) {
        auto bus = dbus::Connection::open(dbus::BusKind::session);
        if (bus && vigilor::VLForwardSecureErase(*bus, *paths)) return 0;
        vigilor::VLSetPendingSecureErase(std::move(*paths));
        argc = 1; // the paths are no settings of the agent's
    }
    QGuiApplication::setDesktopFileName(vigilor::kVLAgentBusName);
    KTRegisterApplicationClass<vigilor::VLAgentApplication>("KTGUIApplication");
    return KTApplicationMain(argc, argv);
}
