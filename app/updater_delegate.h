// VLUpdaterDelegate: the updater's delegate for a bundle that installed
// itself. It chooses the feed of the installation's release stage, which
// feed items may be installed and which is best, and passes the updater's
// progress to the application through the update event hook.
//
//   auto delegate = VLUpdaterDelegate::create();
//   updater->setDelegate(delegate);
//   delegate->setFeedStages({1, 2, 3, 4});     // from the build information
//   VLUpdaterDelegate::VLCurrentAppcastStage(); // 4, say
//
// The stage: the beta channel's ("BetaUpdateChannel"), else the one the
// build information names for this build, else the one drawn from the
// published stages and kept under "AppcastStage", else 4. The feed of a
// stage is <service>/resources/vl/6/cast/<stage>/feed.rss; its release notes
// are release_notes.html beside it. An item is offered only when its version
// is newer than the installed bundle's and is not the version the user
// skipped, and the running system is at least its minimum.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "appframework/software_updater.h"
#include "platform/foundation/value.h"

namespace ns {
class Bundle;
class UserDefaults;
} // namespace ns

namespace velmora {

// The codes of the update event hook.
inline constexpr int kVLUpdateEventPermission = 0;
inline constexpr int kVLUpdateEventFound = 2;
inline constexpr int kVLUpdateEventNotFound = 3;
inline constexpr int kVLUpdateEventWillInstall = 4;

// The process's update event hook; an empty one fires nothing.
void VLSetUpdateEventHook(std::function<void(int code)> hook);
void VLFireUpdateEvent(int code);

inline constexpr char kVLAppcastStageKey[] = "AppcastStage";
inline constexpr char kVLBetaUpdateChannelKey[] = "BetaUpdateChannel";
inline constexpr char kVLFeedURLKey[] = "VLFeedURL";
inline constexpr char kVLReleaseNotesURLKey[] = "VLReleaseNotesURL";
inline constexpr std::int64_t kVLDefaultAppcastStage = 4;

class VLUpdaterDelegate : public KTUpdaterDelegate, public std::enable_shared_from_this<VLUpdaterDelegate> {
public:
    struct Environment {
        // The standard user defaults ("AppcastStage", "BetaUpdateChannel").
        std::shared_ptr<ns::UserDefaults> defaults;
        // The main application bundle's Info dictionary ("VLFeedURL", …).
        ns::Dict info;
        // The service's base ("https://host"); empty: no staged feed.
        std::function<std::string()> serviceBase;
        // The defaults domain of a bundle identifier (the updater's skipped
        // version lives there).
        std::function<std::shared_ptr<ns::UserDefaults>(const std::string& identifier)> domainNamed;
        // The running system's packed version (KTRunningSystemVersion).
        std::function<std::uint32_t()> runningSystemVersion;
        // Opens a web page in the user's browser.
        std::function<void(const std::string& url)> openURL;
        // Seeds of the stage draw (default: /dev/urandom).
        std::function<std::uint32_t()> randomSeed;
    };

    static std::shared_ptr<VLUpdaterDelegate> create(Environment environment);
    // The process's delegate, as the updater set-up makes it (null before).
    static std::shared_ptr<VLUpdaterDelegate> current();
    static void setCurrent(std::shared_ptr<VLUpdaterDelegate> delegate);

    std::optional<std::vector<std::int64_t>> feedStages() const;
    void setFeedStages(std::optional<std::vector<std::int64_t>> stages);
    std::optional<std::int64_t> betaStage() const;
    void setBetaStage(std::optional<std::int64_t> stage);
    std::optional<std::int64_t> buildStage() const;
    void setBuildStage(std::optional<std::int64_t> stage);

    // The installation's stage.
    std::int64_t VLCurrentAppcastStage();
    // Draws a stage from feedStages and keeps it under "AppcastStage".
    void VLChooseAppcastStage();
    // The feed address of the current stage, or "VLFeedURL"; empty without
    // a service.
    std::string feedURLString();
    std::string releaseNotesURLString();
    // Opens the release notes of the current stage.
    void VLShowReleaseNotes();
    // Whether an item may be installed over the bundle whose Info
    // dictionary (CFBundleVersion, CFBundleIdentifier) is given.
    bool isAppcastItemValid(const KTAppcastItem& item, const ns::Dict& bundleInfo);
    // The item to offer: the highest valid version; else an empty item
    // whose display version is the installed major version.
    std::optional<KTAppcastItem> bestItem(const KTAppcast& appcast, const ns::Dict& hostInfo);

    // KTUpdaterDelegate
    std::optional<std::string> feedURLStringForUpdater(KTUpdater&) override;
    bool updaterShouldPromptForPermissionToCheckForUpdates(KTUpdater&) override;
    std::optional<KTAppcastItem> bestValidUpdateInAppcast(const KTAppcast& appcast, KTUpdater& updater) override;
    void didFindValidUpdate(KTUpdater&, const KTAppcastItem&) override;
    void updaterDidNotFindUpdate(KTUpdater&) override;
    void willInstallUpdate(KTUpdater&, const KTAppcastItem& item) override;
    void updaterWillRelaunchApplication(KTUpdater&) override;

    // The index the stage draw picks for a seed from a list of count
    // stages: a minimal-standard generator (48271, 2^31 - 1) seeded with
    // seed mod (2^31 - 1), 0 taken as 1, over a uniform distribution.
    static std::size_t drawIndex(std::uint32_t seed, std::size_t count);

    // A copy of the appcast's items, highest version first (equal versions
    // keep their order).
    static std::vector<KTAppcastItem> itemsByVersion(const KTAppcast& appcast);

protected:
    explicit VLUpdaterDelegate(Environment environment);
    const Environment& environment() const { return env_; }
    // <service>/resources/vl/6/cast/<stage>/<file>; empty without a service.
    std::string castURLForStage(std::int64_t stage, const char* file) const;

private:
    std::string castURL(const char* file);

    Environment env_;
    mutable std::mutex mutex_;
    std::optional<std::vector<std::int64_t>> feedStages_;
    std::optional<std::int64_t> betaStage_;
    std::optional<std::int64_t> buildStage_;
};

} // namespace velmora
