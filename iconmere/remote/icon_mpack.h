// Lists of downloadable icon packs (mpacks) and the packs they name.
//
// A list is a property list published at an https address; beside it
// ("<list>.sig") lies its detached Ed25519 signature, which must verify with
// the key the build signs with before anything of the list is used. The
// list names each pack's folder name ("path"), version, texts and the
// SHA-256 digest of its archive ("sha256"); archives are fetched from a base
// URL that must be https on the list's own host, checked against that
// digest, and extracted into the user's icon-pack cache folder.
//
//   auto source = KTIconPackSourceMpack::create(url);
//   source->setUpdateHandler([&] { manager.scheduleReload(); });
//   source->enumeratePacksUsingBlock([&](const KTIconPackListItem& item, bool* stop) {
//       if (!item.folder.empty()) addPackFolder(item.folder);         // ready in the cache
//       else showPlaceholder(item.remote);                           // item.remote->iconInfo() fetches it
//   });
//
// A walk made before any list has arrived lists nothing and fetches the
// list: the cached copy is offered first, then the fresh one (the request
// carries If-Modified-Since; a 304 answer keeps the cached copy). Each entry
// is either a folder in the cache, when the copy there is recent enough, or
// a remote pack that downloads its archive the first time its icons are
// asked for. A completed download runs the update chain: the remote pack's
// notification, the list's, then the source's handler and notification, so
// the pack manager reloads and finds the new folder.
//
// The source posts "KTIconPackSourceDidUpdateNotification" (the pack
// manager's name for a source whose packs changed) with itself as object.
//
// Everything runs on the main run loop except the extraction.
#pragma once

#include "appframework/download_manager.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/value.h"
#include "platform/security/code_signature.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

inline constexpr char KTIconPackRemoteDidUpdateNotification[] = "KTIconPackRemoteDidUpdateNotification";
inline constexpr char KTIconMPackDidUpdateNotification[] = "KTIconMPackDidUpdateNotification";

struct KTIconPackListEnvironment {
    // Default: the shared download manager.
    std::shared_ptr<KTDownloadManager> downloads;
    // Where handlers run. Default: the main run loop.
    std::shared_ptr<ns::RunLoop> mainLoop;
    // Default: KTIconPackCacheFolder().
    std::string cacheFolder;
    // Most wanted first. Default: ns::Bundle::preferredLanguages().
    std::vector<std::string> languages;
    // Default: the default centre.
    ns::NotificationCenter* center = nullptr;
    // The Info dictionary of a pack folder, or nullopt when the folder is
    // no pack. Default: <language>.lproj/Info.plist of the first of
    // languages, then "en", that has one (the pack manager passes its own
    // reader, KTIconPack::localizedInfoDictionaryFromURL).
    std::function<std::optional<ns::Dict>(const std::string& folder)> packInfo;

    KTIconPackListEnvironment resolved() const;
};

// The key lists must be signed with: the built-in key unless a test set
// another. Honoured only while the real and effective user ids are equal;
// nullopt restores the built-in key.
bool KTSetIconPackListKeyForTesting(std::optional<security::PublicKey> key);
const security::PublicKey& KTIconPackListKey();

class KTIconMPack;

// A pack of a list whose archive is fetched when its icons are first asked for.
class KTIconPackRemote : public std::enable_shared_from_this<KTIconPackRemote> {
public:
    // Null when the entry lacks a "name", a plain "path" or a 64-digit
    // "sha256".
    static std::shared_ptr<KTIconPackRemote> iconPackWithDictionary(const ns::Dict& entry, std::string url,
                                                                  KTIconPackListEnvironment environment);
    // Cancels its download and waits for its extraction.
    ~KTIconPackRemote();

    const std::string& URL() const { return url_; }
    // The entry's "path": the pack's folder name in the cache.
    const std::string& path() const { return path_; }
    const std::string& sha256() const { return sha256_; }
    // From the entry until the pack arrives, then from its own Info.plist.
    const std::string& name() const { return name_; }
    const std::string& description() const { return description_; }
    const std::string& category() const { return category_; }
    const std::string& categoryLocalizedName() const { return categoryLocalizedName_; }
    std::uint32_t version() const { return version_; }
    // The list entry's version.
    std::uint32_t listedVersion() const { return listedVersion_; }

    // The extracted pack folder once it has arrived; until then "", and the
    // first call starts the download.
    const std::string& iconInfo();
    const std::string& folder() const { return folder_; }
    bool isDownloading() const { return download_ != nullptr; }
    const std::shared_ptr<KTDownloadRequest>& download() const { return download_; }
    bool isExtracting() const { return extracting_; }

    // The cache folder + the archive URL's last path component.
    std::string archiveDestinationURL() const;
    void removeArchive() const;

    // The download's completions.
    bool downloadDidFailWithError(const std::shared_ptr<KTDownloadRequest>& request, const ns::Error& error);
    void downloadDidFinish(const std::shared_ptr<KTDownloadRequest>& request);

    // Told when the pack has arrived (its list sets this).
    void setDidUpdateHandler(std::function<void(KTIconPackRemote&)> handler) { didUpdate_ = std::move(handler); }

    bool operator==(const KTIconPackRemote& other) const { return url_ == other.url_; }

private:
    KTIconPackRemote() = default;
    void extractionDidEnd(const std::string& folder, const std::string& why);

    KTIconPackListEnvironment env_;
    std::string url_, path_, sha256_, name_, description_, category_, categoryLocalizedName_;
    std::uint32_t version_ = 0, listedVersion_ = 0;
    std::string folder_;
    std::shared_ptr<KTDownloadRequest> download_;
    bool extracting_ = false;
    std::thread extraction_;
    std::function<void(KTIconPackRemote&)> didUpdate_;
};

// What a walk of a list hands out for one entry: a pack folder ready in the
// cache, or the remote pack that stands for it until it arrives.
struct KTIconPackListItem {
    std::string folder;
    std::shared_ptr<KTIconPackRemote> remote;
    ns::Dict entry;
};

class KTIconMPack : public std::enable_shared_from_this<KTIconMPack> {
public:
    using Handler = std::function<void(std::shared_ptr<KTIconMPack>)>;
    using Block = std::function<void(const KTIconPackListItem& item, bool* stop)>;

    // Fetches the list at url (https only): the handler runs on the main
    // loop with the cached copy (when there is a valid one), then with the
    // fresh one or null; not again after a 304 answer.
    static void packWithURL(const std::string& url, Handler handler, KTIconPackListEnvironment environment = {});
    // The list in bytes, when signature verifies them with KTIconPackListKey()
    // and they parse as an mpack; null otherwise.
    static std::shared_ptr<KTIconMPack> packFromData(std::string_view bytes, std::string_view signature,
                                                     std::string listURL, KTIconPackListEnvironment environment);
    // Null unless dictionary is an mpack (isMpackData).
    static std::shared_ptr<KTIconMPack> initWithDictionary(ns::Dict dictionary, std::string listURL,
                                                           KTIconPackListEnvironment environment);
    // The marker key "com.kestrunelabs.iconmerepack" and "baseURLs".
    static bool isMpackData(const ns::Dict& dictionary);

    const ns::Dict& mpackInfo() const { return info_; }
    const std::string& listURL() const { return listURL_; }
    const std::vector<std::shared_ptr<KTIconPackRemote>>& remotePacks() const { return remotePacks_; }

    void enumeratePacksUsingBlock(const Block& block);
    // The remote pack of an archive URL: the one already made, or a new one.
    std::shared_ptr<KTIconPackRemote> remotePackWithDictionary(const ns::Dict& entry, const std::string& url);
    // A remote pack of this list arrived: it leaves the list of remote packs
    // and the list's handler and notification follow.
    void remotePackDidUpdate(KTIconPackRemote& pack);
    void setDidUpdateHandler(std::function<void(KTIconMPack&, const std::string& folder)> handler)
    {
        didUpdate_ = std::move(handler);
    }

private:
    KTIconMPack() = default;
    static void fetch(const std::string& url, const Handler& handler, const KTIconPackListEnvironment& env);
    void walk(const Block& block);
    // The base URL used for archives: the first https one on the list's host.
    std::string baseURL() const;

    KTIconPackListEnvironment env_;
    ns::Dict info_;
    std::string listURL_;
    std::vector<std::shared_ptr<KTIconPackRemote>> remotePacks_;
    std::function<void(KTIconMPack&, const std::string& folder)> didUpdate_;
};

// The pack manager's source of a list.
class KTIconPackSourceMpack : public std::enable_shared_from_this<KTIconPackSourceMpack> {
public:
    static std::shared_ptr<KTIconPackSourceMpack> create(std::string url, KTIconPackListEnvironment environment = {});
    // The source of the build's list address (KTServiceAddress("iconpacks")),
    // or null when the build sets none.
    static std::shared_ptr<KTIconPackSourceMpack> buildSettingSource(KTIconPackListEnvironment environment = {});

    const std::string& URL() const { return url_; }
    const std::shared_ptr<KTIconMPack>& mpack() const { return mpack_; }

    // With a list, its walk; without one, nothing, and a fetch starts.
    void enumeratePacksUsingBlock(const KTIconMPack::Block& block);
    // Runs each time a list arrives or one of its packs has arrived (with
    // the new pack folder; "" for a list), beside the notification.
    void setUpdateHandler(std::function<void(const std::string& folder)> handler) { update_ = std::move(handler); }

    bool operator==(const KTIconPackSourceMpack& other) const { return url_ == other.url_; }

private:
    KTIconPackSourceMpack() = default;
    void mPackDidUpdate(const std::string& folder);

    KTIconPackListEnvironment env_;
    std::string url_;
    std::shared_ptr<KTIconMPack> mpack_;
    std::function<void(const std::string& folder)> update_;
};

// The downloads remembered in the cache: which list entry (version and
// archive digest) each pack folder was made from, so that a pack whose own
// version is below its entry's is not fetched again until the entry changes.
struct KTIconPackDownloadRecord {
    std::uint32_t version = 0;
    std::string sha256;
    friend bool operator==(const KTIconPackDownloadRecord&, const KTIconPackDownloadRecord&) = default;
};
std::optional<KTIconPackDownloadRecord> KTIconPackRememberedDownload(const std::string& cacheFolder,
                                                                     const std::string& path);
bool KTIconPackRememberDownload(const std::string& cacheFolder, const std::string& path,
                                const KTIconPackDownloadRecord& record);
