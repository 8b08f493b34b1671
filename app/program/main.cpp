// Velmora's program entry: the trace log first, then the application.
//
// The log lives in the user's log folder for "Velmora"
// ($XDG_STATE_HOME/Velmora/Logs/com_kestrunelabs_logs/Velmora, mode 0750),
// a new "vl_<time>.tlg" per start (2 MiB buffers, threshold 5, with its
// rejects sidecar), whose first records name the programs' trace subsystems
// and the event "main". A folder on the way that is a link or someone
// else's is not used: the application then runs without a trace log.
//
// For tests (only in a process whose real and effective ids are equal):
// VELMORA_SHARED_SUPPORT_DIR names the shared support folder's parent (the
// folder velmorad lives in is its "Velmora", and the volume probe is taken
// from there too), VELMORA_APP_LOGS_DIR the logs root.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <QGuiApplication>

#include "app/mainwindow/main_window_launch.h"
#include "app/single_instance.h"
#include "app/system_notification_controller.h"
#include "app/tools/speed_view_controller.h"
#include "app/velmora_controller.h"
#include "appframework/gui/gui_application.h"
#include "appframework/text_log_file.h"
#include "media/media.h"
#include "base/filesystem.h"
#include "trace/app_log.h"
#include "trace/global.h"
#include "trace/log_folders.h"
#include "trace/logger.h"

namespace {

namespace fs = kestrune::filesystem::v1;

constexpr std::size_t kTraceBuffer = 2097152;
constexpr std::uint8_t kTraceThreshold = 5;

bool unprivileged()
{
    return ::getuid() == ::geteuid() && ::getgid() == ::getegid();
}

void useTestFolders()
{
    if (!unprivileged()) return;
    if (const char* shared = std::getenv("VELMORA_SHARED_SUPPORT_DIR"); shared && shared[0] == '/') {
        fs::detail::set_shared_directory_override(fs::search_directory::application_support, fs::path(shared));
        KTMedia::setProbeToolPath(std::string(shared) + "/Velmora/vlprobe");
    }
    if (const char* logs = std::getenv("VELMORA_APP_LOGS_DIR"); logs && logs[0] == '/')
        KT::trace::set_logs_root_override(fs::path(logs));
}

void openTraceLog()
{
    std::error_code ec;
    const fs::path folder = KT::trace::logs_directory(kestrune::u8string("Velmora"), ec);
    if (folder.empty()) return;
    const std::string text = folder.native().bytes();
    if (!KT::text_log_file::create_folder_as_real_user(text)) return;
    // Root walks from "/" without following links; anyone else opens only
    // folders of its own below the logs root, none of them a link.
    const ns::FileDescriptor fd =
        ::geteuid() == 0 ? KT::trace::open_log_folder(text, ec) : KT::trace::open_own_log_folder(text, ec);
    if (!fd.valid()) return;
    ::fchmod(fd.get(), 0750);
    const fs::path file = KT::trace::unique_log_path(folder, fs::path("vl.tlg"), ec);
    if (file.empty()) return;
    KT::trace::set_global_logger(KT::trace::open_logger(file, kTraceBuffer, kTraceThreshold));
    VLDeclareProgramTraceNames();
}

} // namespace

int main(int argc, char** argv)
{
    // Before any thread starts (the trace writer's among them).
    KTApplication::blockObservedSignals();
    useTestFolders();
    openTraceLog();
    // The desktop entry's name: the window system finds the entry (and its
    // icon) by it.
    QGuiApplication::setDesktopFileName(velmora::kVLApplicationBusName);
    KTRegisterApplicationClass<velmora::VelmoraController>("KTGUIApplication");
    // The window and the media handling the launch installs.
    velmora::VelmoraController::setDesktopParts(std::make_shared<VLMainWindowParts>());
    // The task notifications, which are the process's notification
    // controller from the start on.
    velmora::VLSystemNotificationController::shared();
    // The tool pages that have a class of their own.
    VLSpeedViewController::registerPageClass();
    return KTApplicationMain(argc, argv);
}
