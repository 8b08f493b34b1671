// The agent's update check on behalf of the main application: it looks for
// a newer Velmora once a day and tells the user, and never installs
// anything (the main application does, when the user opens it).
//
//   auto updater = std::make_unique<vigilor::VLAgentUpdater>(environment);
//   updater->initializeUpdater();   // waits for the launch's completion
//
// The route is the main application's (app/software_updates.h):
//   - a bundle a Debian package owns: PackageKit's updates of "velmora";
//   - otherwise the feed of the update service (the build's
//     VELMORA_UPDATE_SERVICE_URL; empty: no request at all), read only
//     after the user allowed automatic checks in the main application.
// A newer release posts "VLTaskMessage" (no object) with the level 2, the
// text "<name> version <v> is available!" (with the discount wording for a
// higher major version), "force" and the header "Software Update".
//
// The stage of the feed comes from the settings the agent copies from the
// main application ("BetaUpdateChannel", "AppcastStage") and the build
// information; the agent never draws and stores a stage of its own.
//
// Automatic checks follow "VLAutomaticallyCheckForUpdates" of the main
// application's stored domain (missing: on), read again on the settings
// notice. A repeating timer checks every 86,400 s; its first firing comes
// when a day has passed since the last check (at least 30 s from now), and
// a firing while that day has 60 s or more to run checks nothing. Waking
// from sleep starts the timer again with the delay reckoned afresh.
// Everything runs on the loop given (the main run loop by default).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/updater_delegate.h"
#include "platform/dbus/distributed_notifications.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/value.h"

namespace ns {
class Bundle;
class RunLoop;
class Timer;
class URLSession;
class UserDefaults;
} // namespace ns
namespace dbus {
class Connection;
}
namespace velmora {
class VLSoftwareUpdates;
}

namespace vigilor {

inline constexpr char kVLUpdateNoticeHeaderKey[] = "AlertHeader";
inline constexpr char kVLUpdateNoticeHeader[] = "Software Update";
inline constexpr char kVLUpdateAvailableFormat[] = "%s version %s is available!";
inline constexpr char kVLUpdateUpgradeFormat[] =
    "%s version %s is available! As a current customer, you are entitled to a discount on this major software "
    "upgrade.";
inline constexpr std::chrono::seconds kVLUpdateCheckPeriod{86400};
inline constexpr std::chrono::seconds kVLUpdateCheckLeeway{60};
inline constexpr std::chrono::seconds kVLUpdateCheckShortestDelay{30};

// The notice's text for a release shown as displayVersion, offered over a
// main application whose short version is installedVersion.
std::string VLUpdateNoticeText(const std::string& productName, const std::string& displayVersion,
                               const std::string& installedVersion);
// Posts the notice on the default centre.
void VLPostUpdateNotice(const std::string& productName, const std::string& displayVersion,
                        const std::string& installedVersion);
// The version people know of a Debian version: without epoch and revision.
std::string VLUpstreamVersion(const std::string& debianVersion);

// The delegate's agent forms: the feed of the copied stage and a best item
// that is only ever announced. Everything else is VLUpdaterDelegate's.
class VLAgentUpdaterDelegate : public velmora::VLUpdaterDelegate {
public:
    static std::shared_ptr<VLAgentUpdaterDelegate> create(Environment environment);

    // The stage: the beta channel's (0 without one), the build's, the
    // stored "AppcastStage", else 4.
    std::int64_t agentStage();
    // "VLFeedURL" of the main bundle, else the staged feed of the service.
    std::string agentFeedURL();
    // The newest valid item of the appcast is announced; the answer is an
    // empty item whose display version is the installed major version
    // (none for an appcast without items).
    std::optional<KTAppcastItem> agentBestItem(const KTAppcast& appcast, const ns::Bundle* host);

    std::optional<std::string> feedURLStringForUpdater(KTUpdater&) override;
    bool updaterShouldPromptForPermissionToCheckForUpdates(KTUpdater&) override { return false; }
    std::optional<KTAppcastItem> bestValidUpdateInAppcast(const KTAppcast& appcast, KTUpdater& updater) override;
    void updaterWillRelaunchApplication(KTUpdater&) override {}

private:
    using velmora::VLUpdaterDelegate::VLUpdaterDelegate;
};

class VLAgentUpdater {
public:
    struct Environment {
        // The agent's domain (the copied stage keys) and the main
        // application's (its policy and the updater's last check).
        std::shared_ptr<ns::UserDefaults> agentDefaults;
        std::shared_ptr<ns::UserDefaults> mainDefaults;
        // The main application's bundle; empty: none found.
        std::string mainBundlePath;
        // The update service's base ("https://host[:port]"); empty: none.
        std::string serviceBase;
        // The package owning a path (default: dpkg's answer).
        std::function<std::optional<std::string>(const std::string& path)> packageOwning;
        // PackageKit's bus (default: the shared system bus).
        std::function<std::shared_ptr<dbus::Connection>()> systemBus;
        // The session feeds are read with (default: the updater's own).
        std::shared_ptr<ns::URLSession> session;
        // Where the settings notice arrives, asked at the set-up (none: not
        // observed).
        std::function<std::shared_ptr<ns::DistributedNotificationCenter>()> center;
        // The loop of the timer (default: the main run loop); its clock's
        // wall time is "now".
        std::shared_ptr<ns::RunLoop> loop;
        // The check a firing performs (default: the route's background check).
        std::function<void()> check;
    };

    // The launching agent's environment for its domains and main bundle.
    static Environment standardEnvironment(std::shared_ptr<ns::UserDefaults> agentDefaults,
                                           std::shared_ptr<ns::UserDefaults> mainDefaults,
                                           const std::string& mainBundlePath);

    explicit VLAgentUpdater(Environment environment);
    ~VLAgentUpdater();
    VLAgentUpdater(const VLAgentUpdater&) = delete;
    VLAgentUpdater& operator=(const VLAgentUpdater&) = delete;

    // Registers the set-up for the first "VLLaunchDidCompleteNotification".
    void initializeUpdater();
    // The set-up itself (once); false when there is no main bundle.
    bool setUpUpdater();

    // "VLAutomaticallyCheckForUpdates" of the main domain as stored.
    bool automaticChecksOn() const;
    void startTimer();
    void stopTimer();
    bool timerRunning() const;
    // When the running timer fires next, as a delay from now.
    std::optional<std::chrono::seconds> timerDelay() const;
    // A firing: true when it performed a check.
    bool timerFired();

    // The settings notice and the wake.
    void settingsChanged();
    void didWake();

    const std::shared_ptr<VLAgentUpdaterDelegate>& delegate() const { return delegate_; }
    velmora::VLSoftwareUpdates* updates() const { return updates_.get(); }

private:
    std::chrono::system_clock::time_point now() const;
    std::optional<std::chrono::system_clock::time_point> lastCheckDate() const;
    void applyPolicy();

    Environment env_;
    std::shared_ptr<VLAgentUpdaterDelegate> delegate_;
    std::unique_ptr<velmora::VLSoftwareUpdates> updates_;
    std::shared_ptr<ns::Timer> timer_;
    bool setUp_ = false;
    bool observing_ = false;
    ns::NotificationCenter::ObserverToken launchToken_;
    ns::NotificationCenter::ObserverToken wakeToken_;
    std::unique_ptr<ns::DistributedNotificationCenter::Token> noticeToken_;
};

} // namespace vigilor
