// The launch's connection to velmorad: reach it (app/velmora_controller.h's
// installAndConnectToHelper), install the privileged files through the
// privileged helper and try once more when it cannot be reached or its
// components differ from the bundle's, and tell the user when that fails.
//
//   first try fails   -> "Launch helper failed: %d"
//     root read-only  -> one more try 0.1 s later; a success goes on with
//                        the launch ("Install on read-only root!" is logged)
//     bundle owned by a package -> "Launch Failure" asking to reinstall the
//                        package, quit (the helper never installs over
//                        the package manager's files)
//     otherwise       -> "Installing": the agent is stopped, the
//                        privileged helper installs
//                        0x7BADBEF0  "Install banned!", "Launch Failure", quit
//                        other code  "Install failed: %d", the failure below
//                        0           "Install success; retry helper launch"
//   a failed retry, or install failure -> VLHandleInstallFailure(kind 0):
//     the first time "VLInstallDidFail" is set and the application starts
//     again by itself; after that relaunch "Launch Failure", with "Uninstall
//     and Relaunch" when the shared support folder holds a visible entry.
// Every launch that reaches velmorad removes "VLInstallDidFail".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velmora {

inline constexpr char kVLLaunchFailureTitle[] = "Launch Failure";
inline constexpr char kVLSecondaryFailureText[] = "Secondary application failure. Please re-launch Velmora.";
inline constexpr char kVLInstallFailureText[] = "Install failure. Please re-launch Velmora.";
inline constexpr char kVLDamagedText[] =
    "Velmora may be damaged, please restore from the install disk or download the latest version from the Kestrune "
    "web site.";
inline constexpr char kVLRestrictionText[] =
    "Velmora cannot be installed because of a system restriction.";
inline constexpr char kVLPackageDamagedText[] =
    "The installed components of Velmora are missing or damaged. Reinstall the package";
inline constexpr char kVLUninstallAndRelaunch[] = "Uninstall and Relaunch";
inline constexpr char kVLAuthenticationFailedTitle[] = "Authentication Failed";
inline constexpr char kVLWillQuitText[] = "Velmora will now quit.";

// What the launch's helper step asks of the system (the real ones by
// default; tests replace them).
struct VLHelperLaunchSeams {
    std::function<int()> launch;                        // VLLaunchHelperWithArgs
    std::function<std::int64_t()> install;              // KTRunTrustedInstall(0, 0)
    std::function<bool()> rootReadOnly;                 // statvfs("/") says read-only
    std::function<void(const std::string&)> relaunch;   // quitSelfAndLaunchApp
    std::function<void(std::chrono::milliseconds)> wait; // the waits of the steps
    std::function<void()> stopAgent;                    // killBackgroundMonitor
    // KTPackageOwningPath of the bundle: the package manager's suite is
    // never installed over by the helper.
    std::function<std::optional<std::string>()> owningPackage;
    // uninstallAndRelaunch(true, false) of "Uninstall and Relaunch".
    std::function<bool()> uninstallAndRelaunch;
};
void VLSetHelperLaunchSeams(VLHelperLaunchSeams seams);

// The failure handling of the launch: kind 1 shows message and quits; kind
// 0 relaunches once, then shows the alert (see the top).
void VLHandleInstallFailure(const std::optional<std::string>& message, int kind);

// The sentence that asks the user to contact support (with the support
// page when the build sets one).
std::string VLContactSupportSentence();

// Asks velmorad which loop devices its test build presents as physical
// drives ("testPhysicalDrives:") and hands them to the tool registry
// (VLToolRegistry::setDrivesPresentedAsPhysical); a normal build answers
// nothing and the list stays empty. Both programs ask once their helper
// proxy is up.
void VLLoadDrivesPresentedAsPhysical();

} // namespace velmora
