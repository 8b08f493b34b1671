// The application's side of software updates: the updater's set-up at
// launch, the build information that names the release stages, the
// decision at the end of the launch whether to check by itself, the update
// event hook, and the "Check for Updates" command with its texts.
//
//   VLSoftwareUpdates updates(VLSoftwareUpdates::standardEnvironment());
//   updates.initializeUpdater();       // will finish launching
//   updates.launchDidComplete();       // automatic check, by its policies
//   updates.checkForUpdate(true);      // the menu command
//
// How the installed suite is updated:
//   - a bundle a Debian package owns: by the package manager only; a check
//     asks PackageKit for the package's updates, and an accepted one is
//     installed by PackageKit (which asks for authorisation) after the
//     drive-monitor agent stopped, then the application starts again;
//     without PackageKit a check only says that updates come through the
//     package manager;
//   - a bundle that installed itself: the signed feed of the update service
//     (a build setting; empty: no checks, the command disabled), through the
//     shared KTUpdater and VLUpdaterDelegate.
// Automatic checks: "VLAutomaticallyCheckForUpdates" on, not at the first
// launch of a new major version ("KTHasCheckedForUpdatesBefore"), not
// within 86,340 s of the last check, and never before the user said yes to
// them (the updater asks once).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

namespace ns {
class UserDefaults;
}
namespace dbus {
class Connection;
}
namespace KTPackageKit {
struct Package;
}
class KTUpdater;

namespace velmora {

class VLUpdaterDelegate;

inline constexpr char kVLAutomaticallyCheckForUpdatesKey[] = "VLAutomaticallyCheckForUpdates";
inline constexpr char kKTHasCheckedForUpdatesBeforeKey[] = "KTHasCheckedForUpdatesBefore";
// The shortest time between two automatic checks (24 hours less a minute).
inline constexpr std::chrono::seconds kVLAutomaticCheckInterval{86340};

class VLSoftwareUpdates {
public:
    enum class Route { none, packageManager, feed };
    // What the launch's end decided.
    enum class AutomaticCheck { notSetUp, userDisabled, versionPolicy, intervalPolicy, performed };

    struct Environment {
        std::shared_ptr<ns::UserDefaults> defaults; // the standard defaults
        std::string bundlePath;                     // the main application bundle
        ns::Dict info;                              // its Info dictionary
        // The update service's base ("https://host[:port]"); empty: none.
        std::string serviceBase;
        // The package that owns the bundle, when one does.
        std::optional<std::string> package;
        // The updater (default: KTUpdater::sharedUpdater()).
        std::shared_ptr<KTUpdater> updater;
        // The updater's delegate (default: a VLUpdaterDelegate of this
        // environment's defaults, bundle and service).
        std::shared_ptr<VLUpdaterDelegate> delegate;
        // Reads the build information; its completion gets the document.
        std::function<void(std::function<void(std::optional<ns::Dict>)>)> loadBuildInfo;
        // Stops the drive-monitor agent before its bundle is replaced.
        std::function<void()> killBackgroundMonitor;
        // Whether a tool runs (a check then counts as in progress).
        std::function<bool()> toolRunning;
        // Tells the user something (the package manager's message).
        std::function<void(const std::string& message)> inform;
        // Opens a web page (the release notes).
        std::function<void(const std::string& url)> openURL;
        // The package route: the system bus PackageKit is reached on
        // (default: the shared one), the user's answer to an offered
        // package update (true: install), and the relaunch after it
        // (default: the bundle started again once this process ended).
        std::function<std::shared_ptr<dbus::Connection>()> systemBus;
        std::function<int(const std::string& version)> offerPackage; // KTUpdater::Choice as int
        std::function<void()> relaunch;
        std::function<std::chrono::system_clock::time_point()> now;
    };

    // The launching application's environment: the standard defaults, the
    // main bundle, the build's update service (or a test's service origin
    // override), dpkg's answer for the bundle.
    static Environment standardEnvironment();

    explicit VLSoftwareUpdates(Environment environment);
    ~VLSoftwareUpdates();

    Route route() const { return route_; }
    // Whether the update command can do anything.
    bool canCheckForUpdates() const { return route_ != Route::none; }

    // Sets the updater up (the feed route), or only the route.
    void initializeUpdater();
    // The build information's "appcast" object: stages for the delegate.
    void applyCastInfo(const ns::Value& appcast);
    // The automatic check at the end of the launch.
    AutomaticCheck launchDidComplete();
    // The command: userInitiated for the menu, false for a tool request
    // without tool.
    void checkForUpdate(bool userInitiated);
    // The hook the delegate fires.
    void updateEvent(int code);

    bool versionCheckInProgress() const;
    // The last check of either route.
    std::optional<std::chrono::system_clock::time_point> lastCheckDate() const;
    std::string checkForUpdateTitle() const;
    std::string checkForUpdateToolTip() const;

    // Observers of versionCheckInProgress and checkForUpdateToolTip.
    void setChangeObserver(std::function<void(const char* property)> observer) { observer_ = std::move(observer); }

    const std::shared_ptr<VLUpdaterDelegate>& delegate() const { return delegate_; }
    // Whether the build information's answer (or its failure) came.
    bool buildInfoArrived() const { return buildInfoArrived_; }

private:
    void changed(const char* property);
    void loadBuildInfoOnce();
    void loadBuildInfoOnceIfAllowed();
    void checkPackage(bool userInitiated);
    void packageChecked(bool userInitiated, bool reached, bool ok, const std::string& error,
                        const std::vector<std::string>& ids);
    void installPackage(const std::string& id);

    Environment env_;
    Route route_ = Route::none;
    std::shared_ptr<VLUpdaterDelegate> delegate_;
    std::function<void(const char*)> observer_;
    bool buildInfoRequested_ = false;
    bool buildInfoArrived_ = false;
    bool packageCheckInProgress_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A check's date as the update records and texts show it (local time).
std::string VLUpdateCheckDateText(std::chrono::system_clock::time_point when);

// The build information: the JSON object at <serviceBase>/resources/vl/info.json,
// or nullopt (with its record) when it cannot be read or is no object.
void VLLoadBuildInfo(const std::string& serviceBase, std::function<void(std::optional<ns::Dict>)> completion);
// Its JSON text as a dictionary; nullopt for anything but an object.
std::optional<ns::Dict> VLParseBuildInfo(const std::string& json);

} // namespace velmora
