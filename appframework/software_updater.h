// KTUpdater: the application's own updater for a bundle that installed
// itself (a bundle a Debian package owns is updated by the package manager:
// appframework/package_owner.h). One shared updater per process reads an RSS
// feed of releases, lets its delegate choose the feed and the item, and,
// once the user agreed, downloads the item's archive, checks it and installs
// the bundle it holds.
//
//   auto updater = KTUpdater::sharedUpdater();
//   updater->setDelegate(delegate);                  // feed address, best item
//   updater->setAutomaticallyChecksForUpdates(false);
//   updater->checkForUpdatesInBackground();          // only after the user's yes
//
// A feed item:
//
//   <item>
//     <title>Velmora 1.1</title>
//     <pubDate>Tue, 05 Mar 2024 10:00:00 +0000</pubDate>
//     <kt:minimumSystemVersion>12</kt:minimumSystemVersion>
//     <kt:releaseNotesLink>https://…/release_notes.html</kt:releaseNotesLink>
//     <enclosure url="https://…/Velmora-1.1.tar.gz" length="123" type="application/gzip"
//                kt:version="1100.00.01" kt:shortVersionString="1.1"
//                kt:sha256="<64 hex digits>" kt:edSignature="<Base64 of 64 bytes>"/>
//   </item>
//
// What is installed: the archive must have the SHA-256 the item names
// (KTDownloadManager refuses any other), an Ed25519 signature by the
// updater's key over its exact bytes, and hold one bundle folder with a
// valid code signature by that key (security::verifyCodeSignature). Only
// then is the running bundle replaced. Nothing is asked of any server
// without a feed address, and a check the user did not start runs only
// after the user said yes to automatic checks (asked once, the answer kept).
// Everything runs on the main run loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security/code_signature.h"

class KTDownloadManager;

namespace ns {
class UserDefaults;
class URLSession;
} // namespace ns

// One release of the feed.
struct KTAppcastItem {
    std::string title;
    std::string dateString;            // <pubDate> as written
    std::string versionString;         // kt:version, compared with CFBundleVersion
    std::string displayVersionString;  // kt:shortVersionString
    std::string minimumSystemVersion;  // <kt:minimumSystemVersion>
    std::string releaseNotesURL;       // <kt:releaseNotesLink>
    std::string fileURL;               // enclosure url
    std::string sha256;                // lower-case hex
    std::string edSignature;           // Base64
    std::int64_t contentLength = 0;

    // An item without an archive: the answer that nothing newer exists.
    bool isEmpty() const { return fileURL.empty(); }
};

struct KTAppcast {
    std::vector<KTAppcastItem> items;

    // The items of an RSS 2.0 feed in their order; nullopt and a reason
    // for text that is no such feed. Items without an enclosure are left out.
    static std::optional<KTAppcast> parse(std::string_view xml, std::string* why = nullptr);
};

class KTUpdater;

// What the updater asks. Every method has a neutral answer.
class KTUpdaterDelegate {
public:
    virtual ~KTUpdaterDelegate() = default;
    // The feed to read; nullopt: the updater's own (none).
    virtual std::optional<std::string> feedURLStringForUpdater(KTUpdater&) { return std::nullopt; }
    // Whether the user may be asked once whether to check automatically.
    virtual bool updaterShouldPromptForPermissionToCheckForUpdates(KTUpdater&) { return true; }
    // The item to offer; nullopt: the updater's own choice (the first item).
    virtual std::optional<KTAppcastItem> bestValidUpdateInAppcast(const KTAppcast&, KTUpdater&) { return std::nullopt; }
    virtual void didFindValidUpdate(KTUpdater&, const KTAppcastItem&) {}
    virtual void updaterDidNotFindUpdate(KTUpdater&) {}
    virtual void willInstallUpdate(KTUpdater&, const KTAppcastItem&) {}
    virtual void updaterWillRelaunchApplication(KTUpdater&) {}
};

class KTUpdater : public std::enable_shared_from_this<KTUpdater> {
public:
    // The user's answer to an offered update.
    enum class Choice { install, skip, later };

    struct Environment {
        // The bundle that is updated (CFBundleVersion, CFBundleIdentifier).
        std::string hostBundlePath;
        // Where the last check date, the skipped version and the answer on
        // automatic checks are kept: the application's defaults.
        std::shared_ptr<ns::UserDefaults> defaults;
        // The key archives and bundles are signed with (default: the one
        // built in).
        std::optional<security::PublicKey> key;
        // The session feeds are read with (default: one of the updater's),
        // and the manager archives are downloaded by (default: the shared one).
        std::shared_ptr<ns::URLSession> session;
        std::shared_ptr<KTDownloadManager> downloads;
        // Asks the user once whether to check automatically.
        std::function<bool()> askPermission;
        // Offers an update; a user check that finds none calls noUpdate.
        std::function<Choice(const KTAppcastItem& item)> offer;
        std::function<void()> noUpdate;
        // A failed check or install, for the user.
        std::function<void(const std::string& message)> failed;
        // Replaces the host bundle with the checked one and relaunches the
        // application; false when it could not (default: KTAppInstaller).
        std::function<bool(const std::string& checkedBundle, const std::string& hostBundle)> install;
        std::function<std::chrono::system_clock::time_point()> now;
    };

    // Defaults keys.
    static constexpr char kLastCheckTimeKey[] = "KTUpdaterLastCheckTime";
    static constexpr char kSkippedVersionKey[] = "KTUpdaterSkippedVersion";
    static constexpr char kAutomaticChecksAnswerKey[] = "KTUpdaterAutomaticChecksAllowed";

    // The process's updater, made with a default environment on first use.
    static std::shared_ptr<KTUpdater> sharedUpdater();
    // Tests: the shared updater's environment from now on (null: default).
    static void setSharedEnvironment(std::optional<Environment> environment);
    static std::shared_ptr<KTUpdater> create(Environment environment);
    ~KTUpdater();

    void setDelegate(std::weak_ptr<KTUpdaterDelegate> delegate) { delegate_ = std::move(delegate); }
    std::shared_ptr<KTUpdaterDelegate> delegate() const { return delegate_.lock(); }
    bool automaticallyChecksForUpdates() const { return automaticChecks_; }
    void setAutomaticallyChecksForUpdates(bool on) { automaticChecks_ = on; }
    bool automaticallyDownloadsUpdates() const { return automaticDownloads_; }
    void setAutomaticallyDownloadsUpdates(bool on) { automaticDownloads_ = on; }
    // The updater never sends a system profile; the setting is kept for its
    // callers only.
    bool sendsSystemProfile() const { return false; }
    void setSendsSystemProfile(bool) {}

    // A check the user asked for: the offer, or the news that nothing is
    // newer, is shown either way.
    void checkForUpdates();
    // A check of its own: silent unless an update is found; nothing at all
    // before the user allowed automatic checks.
    void checkForUpdatesInBackground();
    bool updateInProgress() const { return inProgress_; }
    std::optional<std::chrono::system_clock::time_point> lastUpdateCheckDate() const;

    // The user's answer on automatic checks: nullopt until asked.
    std::optional<bool> automaticChecksAllowed() const;
    // The version the user chose to skip (kt:version of the item).
    std::optional<std::string> skippedVersion() const;

    const Environment& environment() const { return env_; }

private:
    explicit KTUpdater(Environment environment);
    void check(bool userInitiated);
    void feedArrived(bool userInitiated, const std::string& body);
    void installItem(const KTAppcastItem& item);
    void archiveArrived(const KTAppcastItem& item, const std::string& archive);
    void fail(const std::string& message);
    void finish();

    Environment env_;
    std::weak_ptr<KTUpdaterDelegate> delegate_;
    bool automaticChecks_ = false;
    bool automaticDownloads_ = false;
    bool inProgress_ = false;
    std::string workFolder_;
};

// Checks an archive against an item: its SHA-256 and its Ed25519 signature
// by key. nullopt when both hold, else the reason.
std::optional<std::string> KTVerifyUpdateArchive(const std::string& archivePath, const KTAppcastItem& item,
                                                 const security::PublicKey& key);
// Unpacks a checked archive (tar, gzip) into folder and answers the one
// bundle folder ("*.app") at its top whose code signature by key is valid;
// nullopt and the reason otherwise.
std::optional<std::string> KTUnpackUpdateArchive(const std::string& archivePath, const std::string& folder,
                                                 const security::PublicKey& key, std::string* why);
