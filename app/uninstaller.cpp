/*
 * Runs the uninstall as one sequence: ask, remove the installed components by the package or the
 * helper route, then clear the user's data, relaunch or quit. Every effect on the outside goes
 * through a function in the environment, so the sequence itself holds only decisions.
 * removeComponents reduces both routes to one number, where 0 is success, and uninstallAndRelaunch
 * acts on that number alone; the route taken is remembered only to word the failure alert.
 */
#include "app/uninstaller.h"

#include <cerrno>
#include <thread>

#include "app/daemon_launch.h"
#include "platform/foundation/user_defaults.h"
#include "trace/app_log.h"

namespace velmora {

namespace {

constexpr auto kServicesRefreshDelay = std::chrono::microseconds(200000);

// Replaces the first "%@" only, so "Uninstall %@" with "Velmora" gives "Uninstall Velmora"; a
// format without the mark comes back unchanged.
std::string filled(const std::string& format, const std::string& value)
{
    std::string text = format;
    if (auto at = text.find("%@"); at != std::string::npos) text.replace(at, 2, value);
    return text;
}

} // namespace

VLUninstaller::VLUninstaller(Environment environment) : env_(std::move(environment))
{
    auto none = [] {};
    if (!env_.killBackgroundMonitor) env_.killBackgroundMonitor = none;
    if (!env_.uninstallJob) env_.uninstallJob = none;
    if (!env_.initializeBackgroundMonitor) env_.initializeBackgroundMonitor = none;
    if (!env_.owningPackage) env_.owningPackage = [] { return std::optional<std::string>(); };
    if (!env_.removePackage) env_.removePackage = [](const std::string& package) { return KTRemovePackage(package); };
    if (!env_.trustedUninstall)
        env_.trustedUninstall = [](bool, const std::function<void()>&) { return std::int64_t(ENOTCONN); };
    if (!env_.bundleOnReadOnlyVolume) env_.bundleOnReadOnlyVolume = [] { return false; };
    if (!env_.moveToTrash) env_.moveToTrash = [](const std::string&) {};
    if (!env_.ask) env_.ask = [](const std::string&, const std::string&, const std::vector<std::string>&) {
        return 1001L;
    };
    if (!env_.fail) env_.fail = [](const std::string&, const std::string&) {};
    if (!env_.menuEvent) env_.menuEvent = [](const std::string&) {};
    if (!env_.event) env_.event = [](const std::string&) {};
    if (!env_.terminate) env_.terminate = none;
    if (!env_.relaunch) env_.relaunch = none;
    if (!env_.sleep) env_.sleep = [](std::chrono::microseconds d) { std::this_thread::sleep_for(d); };
}

void VLUninstaller::uninstall()
{
    env_.menuEvent("uninstall");
    const long answer =
        env_.ask(filled(kVLUninstallTitleFormat, "Velmora"), kVLUninstallQuestion, {"Uninstall", "Cancel", "Uninstall All"});
    // Answers count from 1000 in button order: 1000 is Uninstall, 1001 Cancel and 1002 Uninstall
    // All. Testing for the two that go ahead makes any other answer a cancel.
    if (answer != 1000 && answer != 1002) return;
    env_.event("will_uninstall");
    uninstallAndRelaunch(false, answer == 1002);
}

std::int64_t VLUninstaller::removeComponents(bool moveBundle)
{
    // Handed to the helper route as a callback, but called directly on the package route. It
    // captures this, so the uninstaller must still exist when the helper route calls it.
    auto stopAgent = [this] {
        env_.killBackgroundMonitor();
        env_.uninstallJob();
    };
    const auto package = env_.owningPackage();
    packageRoute_ = package.has_value();
    if (!package) return env_.trustedUninstall(moveBundle, stopAgent);

    // The package holds the bundle: it goes whichever button was pressed.
    stopAgent();
    const KTPackageRemoval removal = env_.removePackage(*package);
    switch (removal.status) {
    case KTPackageStatus::done:
        return 0;
    case KTPackageStatus::notAuthorized:
        return kVLUninstallCanceled;
    case KTPackageStatus::noPackageKit:
        VLLog(1, "Uninstall of %s: %s", package->c_str(), removal.details.c_str());
        return ENOTCONN;
    case KTPackageStatus::notInstalled:
        return kVLUninstallResourcesNotFound;
    case KTPackageStatus::failed:
        break;
    }
    VLLog(1, "Uninstall of %s failed: %s", package->c_str(), removal.details.c_str());
    // A failure that carries the number 0 would read as success to the caller, which would then
    // quit as if the suite were gone, so it becomes EIO.
    return removal.errorCode != 0 ? std::int64_t(removal.errorCode) : std::int64_t(EIO);
}

bool VLUninstaller::uninstallAndRelaunch(bool relaunch, bool removeSelf)
{
    // The bundle is moved only for Uninstall All and only where its volume can be written. On the
    // package route this flag has no effect.
    const std::int64_t result = removeComponents(removeSelf && !env_.bundleOnReadOnlyVolume());
    if (result == 0) {
        // What the system caches about the installed programs needs no
        // refresh here; the pause lets the helper's file changes settle.
        env_.sleep(kServicesRefreshDelay);
        // Removing the user's data wins over relaunching: with both flags set the application
        // quits and the result is false.
        if (removeSelf) {
            uninstallSelf();
            env_.terminate();
            return false;
        }
        if (relaunch) {
            env_.relaunch();
            return true;
        }
        env_.terminate();
        return false;
    }
    // Nothing was removed, or not all: the agent goes back to what its
    // setting says.
    env_.initializeBackgroundMonitor();
    // This test comes after the agent's restart, so that a cancel brings the agent back too but
    // shows no alert.
    if (result == kVLUninstallCanceled) return false;
    env_.fail(kVLUninstallFailureTitle, failureText(result, packageRoute_));
    return false;
}

int VLUninstaller::uninstallSelf()
{
    // An empty path means no support folder was given, and nothing is sent to the Trash.
    if (!env_.supportFolder.empty()) env_.moveToTrash(env_.supportFolder);
    for (const auto& domain : env_.domains) {
        if (!domain) continue;
        domain->removePersistentDomain();
        (void)domain->synchronize();
    }
    return 0;
}

std::string VLUninstaller::failureText(std::int64_t result, bool packageRoute)
{
    std::string reason;
    // The same number can read differently by route: ENOTCONN names the package manager on the
    // package route and is a plain error on the other. The number itself closes the text in
    // brackets.
    if (result == kVLUninstallResourcesNotFound)
        reason = packageRoute ? "the package \"velmora\" is not installed"
                              : "some resources were not found. Please re-launch Velmora and try again";
    else if (packageRoute && result == ENOTCONN)
        reason = "the package manager could not be reached. Remove the package \"velmora\" with it";
    else
        reason = "an error occurred";
    return "Uninstall failed because " + reason + ". " + VLContactSupportSentence() + " (" + std::to_string(result) +
           ")";
}

} // namespace velmora
