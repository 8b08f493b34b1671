// The Uninstall command: removes what the suite installed outside its
// bundle (the agent's unit, the tools folder and the units the privileged
// helper installed) and, with "Uninstall All", the user's support folder
// and both defaults domains; the bundle goes to the Trash too unless it
// lies on a read-only volume.
//
// Two routes, by who installed the suite:
//   - the package manager (dpkg-query names a package for the bundle):
//     PackageKit removes the package "velmora", which holds the bundle as
//     well, so both buttons remove it; polkit asks PackageKit's question;
//   - the suite itself: the privileged helper's "KTuninstall"
//     (KTRunTrustedUninstall), its prompt only when the helper has to be
//     installed first.
// The agent is stopped and its unit removed only once the route has the
// user's authorisation (the helper reached; for PackageKit, which asks in
// the middle of its transaction, just before it). A cancelled or failed
// uninstall runs the agent's decision again, so the agent is left as its
// setting says. The user's own cancel (-60006) shows nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appframework/package_kit.h"

namespace ns {
class UserDefaults;
}

namespace velmora {

inline constexpr std::int64_t kVLUninstallCanceled = -60006;
inline constexpr std::int64_t kVLUninstallResourcesNotFound = 2;

inline constexpr char kVLUninstallTitleFormat[] = "Uninstall %@";
inline constexpr char kVLUninstallQuestion[] =
    "To quit Velmora and remove its installed components click \"Uninstall\". To remove the installed components, "
    "and move the application to the trash click \"Uninstall All\".\n\nA logout may be required to finalize the "
    "uninstall.";
inline constexpr char kVLUninstallFailureTitle[] = "Velmora Uninstall Failure";

class VLUninstaller {
public:
    struct Environment {
        // The agent (VLBackgroundMonitor): stop it, remove its unit
        // (velmorad), and decide again after a cancel or failure.
        std::function<void()> killBackgroundMonitor;
        std::function<void()> uninstallJob;
        std::function<void()> initializeBackgroundMonitor;
        // The package that owns the bundle (KTPackageOwningPath), nullopt
        // for a self-installed suite.
        std::function<std::optional<std::string>()> owningPackage;
        // KTRemovePackage.
        std::function<KTPackageRemoval(const std::string& package)> removePackage;
        // KTRunTrustedUninstall.
        std::function<std::int64_t(bool moveBundleToTrash, const std::function<void()>& beforeRequest)>
            trustedUninstall;
        std::function<bool()> bundleOnReadOnlyVolume;
        // The user's data: the support folder goes to the Trash, the
        // domains are emptied and their files removed.
        std::string supportFolder;
        std::vector<std::shared_ptr<ns::UserDefaults>> domains;
        std::function<void(const std::string& path)> moveToTrash;
        // The question (warning alert, buttons in order; answers 1000...)
        // and the failure alert (critical, "OK").
        std::function<long(const std::string& message, const std::string& informative,
                           const std::vector<std::string>& buttons)>
            ask;
        std::function<void(const std::string& message, const std::string& informative)> fail;
        std::function<void(const std::string& name)> menuEvent;
        std::function<void(const std::string& name)> event;
        std::function<void()> terminate;
        std::function<void()> relaunch;
        std::function<void(std::chrono::microseconds)> sleep;
    };

    explicit VLUninstaller(Environment environment);

    // The user's command.
    void uninstall();
    // The operation; true when it succeeded and relaunches.
    bool uninstallAndRelaunch(bool relaunch, bool removeSelf);
    // The user's data; always 0.
    int uninstallSelf();

    // The failure alert's informative text for a result.
    static std::string failureText(std::int64_t result, bool packageRoute);

private:
    // 0, kVLUninstallCanceled, or the failure's number.
    std::int64_t removeComponents(bool moveBundle);

    Environment env_;
    bool packageRoute_ = false;
};

} // namespace velmora
