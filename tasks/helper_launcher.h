// Connecting the application to velmorad, and connecting again after
// velmorad died.
//
//   int rc = VLLaunchHelperWithArgs(toolsFolder + "/velmorad", {}, application, limitedSystem);
//   if (rc != 0) ... velmorad cannot be reached (a negative errno)
//
// velmorad listens on its socket in the system socket folder; where systemd
// runs, the socket unit starts it on the first connection. Where nothing
// listens and the application itself runs as root (a rescue system without
// systemd), the launcher starts the program and waits for its socket. An
// ordinary user's application never starts it: it answers an error.
//
// Before it connects, the launcher checks the system tools it was given
// (none by default: it starts no system tool itself): each must exist,
// have mode 0555 at least (nobody's mode is changed) and be an x86 ELF
// program or a "#!/" script; a tool that is missing or of no usable format
// shows "System Corruption" and answers its check code.
//
// On success the connection is kept in the process-wide holder, the default
// controller is registered with the daemon, the daemon's copies of the
// bundle's components are compared with the bundle's own (the entries of
// Contents/Helpers but "logsift", then those of Contents/SharedSupport,
// against the folder that holds the daemon; not on a limited system or
// without a bundle), and the shared helper proxy is armed on the
// connection. When velmorad dies, the proxy's outstanding
// commands fail, the launcher connects again (starting velmorad where it
// may) and the alert handler tells the user whether that worked; when a
// request times out, the connection is dropped for good and the user is
// told to relaunch.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class VLDaemonConnection;
class VLUiDelegate;

inline constexpr char vl_failure_alert_title[] = "Internal Failure";
inline constexpr char vl_recovered_alert_text[] =
    "An internal failure occurred, but Velmora was able to recover. However, if an operation was in progress, it "
    "may not have completed successfully.";
inline constexpr char vl_not_recovered_alert_text[] =
    "An internal failure occurred and recovery was not possible. Please quit and relaunch Velmora.";
inline constexpr char vl_timeout_alert_title[] = "Internal Timeout";
inline constexpr char vl_timeout_alert_text[] = "An operation timed out. Please quit and relaunch Velmora.";

// Result codes beside 0 (success) and negative errnos.
// The daemon's components differ from the bundle's (or it could not say).
inline constexpr int kVLLaunchComponentsDiffer = -116; // -ESTALE
// A system tool without mode 0555, missing, or of no usable format: the
// check code shifted left by 16 and negated.
inline constexpr int kVLLaunchToolBadMode = -(1 << 16);
inline constexpr int kVLLaunchToolMissing = -(23 << 16);
inline constexpr int kVLLaunchToolBadFormat = -(85 << 16);

inline constexpr char vl_system_corruption_title[] = "System Corruption";
inline constexpr char vl_system_file_damaged_text[] =
    "The %s system file is missing or damaged. Please restore the file from backup, or re-install the "
    "operating system.";

// One launch at a time: a call made while another runs waits for it and
// answers its result (a call from the running launch's own thread answers
// -EBUSY at once).
// 0 on success, a negative errno or one of the codes above otherwise.
int VLLaunchHelperWithArgs(const std::string& helperPath, const std::vector<std::string>& arguments,
                           std::shared_ptr<VLUiDelegate> defaultController, bool limitedSystem);

// The connection of the last successful launch; null after a death or a
// time-out until a launch succeeds again.
std::shared_ptr<VLDaemonConnection> VLDaemonConnectionHolder();

// Shows a critical alert with one button (the application sets this to its
// window system's alert; by default the text goes to standard error).
using VLAlertHandler = std::function<void(const std::string& title, const std::string& message,
                                          const std::string& button)>;
void VLSetHelperAlertHandler(VLAlertHandler handler);

// How long to wait after velmorad died before connecting again, asked at
// each death (none: at once); the connection is then made on the main run
// loop once the time has passed. The agent waits while the main
// application runs, which may be restarting velmorad itself.
void VLSetHelperReconnectDelay(std::function<std::chrono::milliseconds()> delay);

// How long the launcher waits for the socket of a velmorad it started.
void VLSetHelperStartTimeout(std::chrono::milliseconds timeout);

// The bundle whose components are compared (the main bundle's when none is
// set; tests name another).
void VLSetLaunchBundlePath(std::optional<std::string> bundlePath);

// The system tools checked before each launch (empty by default).
void VLSetLaunchSystemTools(std::vector<std::string> tools);
// The check of one tool: 0, or its check code (1, 23 or 85).
int VLCheckSystemTool(const std::string& path);

// The bundle's component names the daemon compares: the entries of
// <bundle>/Contents/Helpers without "logsift", then those of
// <bundle>/Contents/SharedSupport, each folder's in name order.
std::vector<std::string> VLBundleComponentNames(const std::string& bundlePath);
