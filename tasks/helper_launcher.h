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
// On success the connection is kept in the process-wide holder, the default
// controller is registered with the daemon, and the shared helper proxy is
// armed on the connection. When velmorad dies, the proxy's outstanding
// commands fail, the launcher connects again (starting velmorad where it
// may) and the alert handler tells the user whether that worked; when a
// request times out, the connection is dropped for good and the user is
// told to relaunch.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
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

// One call at a time: a call made while another runs answers 0 at once.
// 0 on success, a negative errno otherwise.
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

// How long the launcher waits for the socket of a velmorad it started.
void VLSetHelperStartTimeout(std::chrono::milliseconds timeout);
