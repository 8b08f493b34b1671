/*
 * Turns a signed list of icon packs into folders in the cache, downloading the archives that are
 * needed. The source fetches the list, the list walks its entries, and each entry becomes either a
 * ready folder or a remote pack that downloads, extracts and then reports back up through the list
 * to the source. Owners hold the objects below them by shared pointers, and callbacks point back
 * by weak ones, so a late answer to a dropped object does nothing. Extraction alone runs on a
 * thread of its own and posts its result to the main loop. A record file in the cache folder links
 * the walks to earlier downloads.
 */
#include "iconmere/remote/icon_mpack.h"

#include "appframework/build_info.h"
#include "base/utilities.h"
#include "iconmere/remote/icon_pack_cache.h"
#include "iconmere/remote/pack_archive.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/plist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>

namespace {

constexpr char kMarkerKey[] = "com.kestrunelabs.iconmerepack";
// The pack manager's notification of a source whose packs changed.
constexpr char kSourceDidUpdateNotification[] = "KTIconPackSourceDidUpdateNotification";
// Holds one dictionary per pack folder name, each with the "version" and "sha256" of the list
// entry it was downloaded for.
constexpr char kDownloadsFile[] = ".downloads.plist";
// A list and its signature are small; anything larger is not one.
constexpr std::uint64_t kMaxListBytes = 4u << 20;

std::mutex keyMutex;
std::optional<security::PublicKey> testKey;

bool isSHA256Hex(const std::string& text)
{
    // A SHA-256 digest has 32 bytes, two digits each. The characters go in as unsigned char
    // because isxdigit is undefined for negative values.
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string lowerCase(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string lastPathComponent(const std::string& url)
{
    std::string path;
    // The path "/packs/Blue.tar" gives "Blue.tar" and "/packs/" gives "". A URL that cannot be
    // split gives "" too, so callers must check the name before using it.
    if (!KTURLHostAndPath(url, nullptr, nullptr, &path)) return {};
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::uint32_t> entryVersion(const ns::Dict& entry)
{
    const ns::Value* value = entry.find("version");
    // A missing version counts as 0, the lowest, whereas one that is present but unusable gives
    // nullopt, which makes a list entry invalid.
    if (!value) return 0u;
    if (auto v = entry.uint64("version"); v && *v <= UINT32_MAX) return static_cast<std::uint32_t>(*v);
    // The range is tested before the cast, since converting a real that does not fit is undefined.
    // The fraction is dropped: 2.7 becomes 2. A NaN fails the comparison and is refused.
    if (auto v = entry.real("version"); v && *v >= 0 && *v <= UINT32_MAX) return static_cast<std::uint32_t>(*v);
    return std::nullopt;
}

// The Info dictionary of a pack folder in the cache: none for a link in
// place of the folder.
std::optional<ns::Dict> packInfo(const KTIconPackListEnvironment& env, const std::string& folder)
{
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return env.packInfo(folder);
}

std::optional<ns::Dict> localizedPackInfo(const std::vector<std::string>& languages, const std::string& folder)
{
    std::vector<std::string> order = languages;
    order.push_back("en");
    for (const auto& language : order) {
        // The language becomes part of a file path, so a name that is not plain is skipped.
        if (!KTIconPackNameIsPlain(language)) continue;
        auto data = ns::readFileContents(folder + "/" + language + ".lproj/Info.plist", nullptr, kMaxListBytes);
        if (!data) continue;
        // A file that is there but does not parse as a dictionary does not end the search; the
        // next language is tried.
        if (auto info = ns::propertyListFromData(*data).dict()) return info;
    }
    return std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> modificationDate(const std::string& path)
{
    struct stat st {};
    // With no file there is no date, and the list is then requested without a condition.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

std::optional<security::Signature> signatureFrom(std::string_view bytes)
{
    // The exact length is required before the copy, which reads a full signature from bytes. A
    // missing signature file reads as "" and so ends here as no signature.
    if (bytes.size() != security::kEd25519SignatureLength) return std::nullopt;
    security::Signature signature{};
    std::memcpy(signature.data(), bytes.data(), signature.size());
    return signature;
}

std::string readSmallFile(const std::string& path)
{
    auto data = ns::readFileContents(path, nullptr, kMaxListBytes);
    // Missing, unreadable and empty files all give "", which callers treat as nothing to use.
    return data ? std::string(data->view()) : std::string();
}

} // namespace

// ---- environment and key --------------------------------------------------

KTIconPackListEnvironment KTIconPackListEnvironment::resolved() const
{
    // Only unset fields are filled, so an environment can pass through here again, as it does
    // between packWithURL and initWithDictionary, and keep the choices already made.
    KTIconPackListEnvironment env = *this;
    if (!env.downloads) env.downloads = KTDownloadManager::sharedDownloadManager().shared_from_this();
    if (!env.mainLoop) env.mainLoop = ns::RunLoop::main();
    if (env.cacheFolder.empty()) env.cacheFolder = KTIconPackCacheFolder();
    if (env.languages.empty()) env.languages = ns::Bundle::preferredLanguages();
    if (!env.center) env.center = &ns::NotificationCenter::defaultCenter();
    // Must come after languages is filled, because the default reader takes its own copy of that
    // list.
    if (!env.packInfo)
        env.packInfo = [languages = env.languages](const std::string& folder) { return localizedPackInfo(languages, folder); };
    return env;
}

bool KTSetIconPackListKeyForTesting(std::optional<security::PublicKey> key)
{
    // A refusal leaves the present key in place, and passing nullopt is refused as well.
    if (::getuid() != ::geteuid()) return false;
    std::lock_guard lock(keyMutex);
    testKey = std::move(key);
    return true;
}

const security::PublicKey& KTIconPackListKey()
{
    std::lock_guard lock(keyMutex);
    return testKey ? *testKey : security::builtInPublicKey();
}

// ---- remembered downloads ---------------------------------------------------

std::optional<KTIconPackDownloadRecord> KTIconPackRememberedDownload(const std::string& cacheFolder,
                                                                     const std::string& path)
{
    auto data = ns::readFileContents(cacheFolder + "/" + kDownloadsFile, nullptr, kMaxListBytes);
    if (!data) return std::nullopt;
    auto all = ns::propertyListFromData(*data).dict();
    if (!all) return std::nullopt;
    auto record = all->dict(path);
    if (!record) return std::nullopt;
    auto version = record->uint64("version");
    auto sha = record->string("sha256");
    // The range check comes before the narrowing cast: 4294967297 would otherwise turn into 1 and
    // could match an entry of version 1. A damaged record counts as none, so the pack is judged by
    // its own version alone.
    if (!version || *version > UINT32_MAX || !sha) return std::nullopt;
    return KTIconPackDownloadRecord{static_cast<std::uint32_t>(*version), *sha};
}

bool KTIconPackRememberDownload(const std::string& cacheFolder, const std::string& path,
                                const KTIconPackDownloadRecord& record)
{
    const std::string file = cacheFolder + "/" + kDownloadsFile;
    // The whole file is read, changed and written back so that the records of other packs survive.
    // If it cannot be read or parsed, the new file starts with this record alone.
    ns::Dict all;
    if (auto data = ns::readFileContents(file, nullptr, kMaxListBytes))
        if (auto dict = ns::propertyListFromData(*data).dict()) all = *dict;
    all.set(path, ns::Dict{{"version", ns::Value(static_cast<std::uint64_t>(record.version))},
                           {"sha256", ns::Value(record.sha256)}});
    // Mode 0600 lets only the owner read and write the file.
    return ns::writePropertyListToFile(ns::Value(all), file, ns::PropertyListFormat::XML, nullptr, 0600);
}

// ---- remote packs -----------------------------------------------------------

std::shared_ptr<KTIconPackRemote> KTIconPackRemote::iconPackWithDictionary(const ns::Dict& entry, std::string url,
                                                                         KTIconPackListEnvironment environment)
{
    auto name = entry.string("name");
    auto path = entry.string("path");
    auto sha = entry.string("sha256");
    auto version = entryVersion(entry);
    // All checks come before the object is made, so every remote pack has a plain folder name, a
    // full digest and a version in range. The path later names a folder in the cache, hence the
    // plainness test.
    if (!name || !path || !KTIconPackNameIsPlain(*path) || !sha || !isSHA256Hex(*sha) || !version) return nullptr;
    // The constructor is private, so make_shared cannot be used. The object must be owned by a
    // shared_ptr for weak_from_this and shared_from_this to work.
    std::shared_ptr<KTIconPackRemote> pack(new KTIconPackRemote());
    pack->env_ = environment.resolved();
    pack->url_ = std::move(url);
    pack->path_ = *path;
    // The walk lowers an entry's digest as well, so the digest remembered from here matches
    // whichever case the list uses.
    pack->sha256_ = lowerCase(*sha);
    pack->name_ = *name;
    pack->description_ = entry.string("description").value_or("");
    pack->category_ = entry.string("category").value_or("");
    pack->categoryLocalizedName_ = entry.string("categoryLocalizedName").value_or("");
    pack->version_ = pack->listedVersion_ = *version;
    return pack;
}

KTIconPackRemote::~KTIconPackRemote()
{
    // The join is required: destroying a std::thread that is still joinable ends the program. The
    // worker holds only a weak pointer and never locks it itself, so this destructor does not run
    // on the thread it waits for.
    if (download_ && env_.downloads) env_.downloads->cancelDownload(download_);
    if (extraction_.joinable()) extraction_.join();
}

std::string KTIconPackRemote::archiveDestinationURL() const
{
    return env_.cacheFolder + "/" + lastPathComponent(url_);
}

void KTIconPackRemote::removeArchive() const
{
    ::unlink(archiveDestinationURL().c_str());
}

const std::string& KTIconPackRemote::iconInfo()
{
    // A pack that has arrived, is downloading or is being extracted starts nothing more, so this
    // can be called on each redraw. After a failed extraction all three are clear, and the next
    // call downloads again.
    if (!folder_.empty() || download_ || extracting_) return folder_;
    const std::string name = lastPathComponent(url_);
    // The archive's name comes from the URL and becomes a file in the cache folder, so it is
    // checked here, apart from the entry's path.
    if (!KTIconPackNameIsPlain(name) || env_.cacheFolder.empty()) {
        KTLogWarning("Failed to download pack from %s -- no archive name or cache folder", url_.c_str());
        return folder_;
    }
    auto request = KTDownloadRequest::initWithManager(env_.downloads, KTDownloadManager::requestWithURL(url_),
                                                      archiveDestinationURL());
    // Set before the request is queued, so that the archive is held against the digest from the
    // signed list.
    request->setExpectedSHA256(sha256_);
    // The pack owns the request and the request owns this completion; a strong pointer here would
    // keep both alive for good.
    std::weak_ptr<KTIconPackRemote> weak = weak_from_this();
    request->setCompletion([weak](const std::shared_ptr<KTDownloadRequest>& r, const ns::Error* error) {
        auto self = weak.lock();
        if (!self) return false;
        if (error) return self->downloadDidFailWithError(r, *error);
        self->downloadDidFinish(r);
        return false;
    });
    // Stored before enqueue, so that a completion run from inside enqueue could clear it without
    // the request being put back afterwards.
    download_ = request;
    env_.downloads->enqueue(request);
    return folder_;
}

bool KTIconPackRemote::downloadDidFailWithError(const std::shared_ptr<KTDownloadRequest>&, const ns::Error& error)
{
    KTLogWarning("Failed to download pack from %s -- %s", url_.c_str(), error.description().c_str());
    removeArchive();
    return true;
}

void KTIconPackRemote::downloadDidFinish(const std::shared_ptr<KTDownloadRequest>&)
{
    KTLogDebug("Finished pack download from %s", url_.c_str());
    // The state passes from download_ to extracting_ within this call, so iconInfo() sees no gap
    // in which to start a second download.
    download_.reset();
    // A thread from an earlier extraction that failed may still be joinable, and assigning over a
    // joinable std::thread ends the program.
    if (extraction_.joinable()) extraction_.join();
    extracting_ = true;
    std::weak_ptr<KTIconPackRemote> weak = weak_from_this();
    // The worker gets copies of the strings and the loop and touches no member of the pack. The
    // weak pointer is locked only in the posted call, on the loop, so members need no lock.
    extraction_ = std::thread([weak, archive = archiveDestinationURL(), cache = env_.cacheFolder, name = path_,
                               loop = env_.mainLoop] {
        std::string why;
        std::string folder = KTExtractPackArchive(archive, cache, name, &why);
        ::unlink(archive.c_str());
        loop->post([weak, folder, why] {
            if (auto self = weak.lock()) self->extractionDidEnd(folder, why);
        });
    });
}

void KTIconPackRemote::extractionDidEnd(const std::string& folder, const std::string& why)
{
    // Cleared first, so that each failure return below leaves the pack ready for a new attempt.
    extracting_ = false;
    removeArchive();
    if (folder.empty()) {
        KTLogWarning("Failed to extract pack archive at %s -- %s", archiveDestinationURL().c_str(), why.c_str());
        return;
    }
    auto info = packInfo(env_, folder);
    if (!info) {
        KTLogError("Failed to reconstitue pack from %s", folder.c_str());
        return;
    }
    // Recorded before anyone is told, so a walk started by the notification already finds the
    // record. The listed version is stored, not the pack's own: with an entry at 5 and a pack that
    // calls itself 3, only this record stops the next walk from fetching again. A failed write
    // does not hold the pack back.
    if (!KTIconPackRememberDownload(env_.cacheFolder, path_, {listedVersion_, sha256_}))
        KTLogWarning("Cannot remember the download of %s in %s", path_.c_str(), env_.cacheFolder.c_str());
    if (auto v = info->string("name")) name_ = *v;
    if (auto v = info->string("description")) description_ = *v;
    if (auto v = info->string("category")) category_ = *v;
    if (auto v = info->string("categoryLocalizedName")) categoryLocalizedName_ = *v;
    // version_ now tells the pack's own version, while listedVersion_ keeps the entry's.
    if (auto v = entryVersion(*info)) version_ = *v;
    // Set before the notification and the handler, as both lead to code that reads folder().
    folder_ = folder;
    auto self = shared_from_this();
    env_.center->post(KTIconPackRemoteDidUpdateNotification, self);
    if (didUpdate_) didUpdate_(*this);
}

// ---- lists ------------------------------------------------------------------

bool KTIconMPack::isMpackData(const ns::Dict& dictionary)
{
    return dictionary.contains(kMarkerKey) && dictionary.contains("baseURLs");
}

std::shared_ptr<KTIconMPack> KTIconMPack::initWithDictionary(ns::Dict dictionary, std::string listURL,
                                                             KTIconPackListEnvironment environment)
{
    // No signature is checked here. Bytes from the network or the cache must come in through
    // packFromData.
    if (!isMpackData(dictionary)) return nullptr;
    std::shared_ptr<KTIconMPack> mpack(new KTIconMPack());
    mpack->env_ = environment.resolved();
    mpack->info_ = std::move(dictionary);
    mpack->listURL_ = std::move(listURL);
    return mpack;
}

std::shared_ptr<KTIconMPack> KTIconMPack::packFromData(std::string_view bytes, std::string_view signatureBytes,
                                                       std::string listURL, KTIconPackListEnvironment environment)
{
    auto signature = signatureFrom(signatureBytes);
    // The raw bytes are verified before they are parsed, so the property list parser sees only
    // signed data.
    if (!signature || !KTIconPackListKey().verify(bytes.data(), bytes.size(), *signature)) {
        KTLogWarning("Refused the icon pack list of %s: its signature does not verify", listURL.c_str());
        return nullptr;
    }
    auto dictionary = ns::propertyListFromData(bytes).dict();
    if (!dictionary) return nullptr;
    return initWithDictionary(std::move(*dictionary), std::move(listURL), std::move(environment));
}

void KTIconMPack::packWithURL(const std::string& url, Handler handler, KTIconPackListEnvironment environment)
{
    auto env = environment.resolved();
    try {
        fetch(url, handler, env);
    } catch (const std::exception& e) {
        KTLogError("Exception @ %u: %s Backtrace: %s", static_cast<unsigned>(__LINE__), e.what(), "");
        // The handler is posted, not called, so a caller sees it run only after packWithURL has
        // returned. Handlers posted by fetch run later, outside this try.
        env.mainLoop->post([handler] { handler(nullptr); });
    }
}

void KTIconMPack::fetch(const std::string& url, const Handler& handler, const KTIconPackListEnvironment& env)
{
    std::string scheme, host;
    const std::string cacheName = KTIconPackListCacheFileName(url);
    // The cache file name is derived from the URL, and an empty one means there is nowhere to keep
    // the list, so the fetch fails before any request is made.
    if (!KTURLHostAndPath(url, &scheme, &host, nullptr) || scheme != "https" || cacheName.empty() ||
        env.cacheFolder.empty()) {
        KTLogWarning("Failed to load Mpack from %s -- not an https address, or no cache folder", url.c_str());
        env.mainLoop->post([handler] { handler(nullptr); });
        return;
    }
    const std::string cacheFile = env.cacheFolder + "/" + cacheName;
    const std::string signatureFile = cacheFile + ".sig";
    // Everything is captured by value because this runs after fetch has returned. The cached list
    // is verified again on each read, just like a fresh one.
    auto readCache = [cacheFile, signatureFile, url, env]() -> std::shared_ptr<KTIconMPack> {
        const std::string bytes = readSmallFile(cacheFile);
        if (bytes.empty()) return nullptr;
        return packFromData(bytes, readSmallFile(signatureFile), url, env);
    };

    // The cached copy first, quietly.
    env.mainLoop->post([readCache, handler] {
        // A missing or refused cached copy makes no call; null is kept for a failure of the fresh
        // list.
        if (auto cached = readCache()) handler(cached);
    });

    // Then the list and its signature, each into a file beside the cached
    // copy; only a list whose signature verifies replaces it.
    const std::string freshList = cacheFile + ".download";
    const std::string freshSignature = signatureFile + ".download";
    // The cached file's modification date makes the request conditional.
    auto request = KTDownloadManager::requestWithURL(url, ns::URLRequestCachePolicy::reloadIgnoringLocalCacheData, 10,
                                                     modificationDate(cacheFile));
    env.downloads->download(
        request, freshList,
        [=](const std::shared_ptr<KTDownloadRequest>& listRequest, const ns::Error* error) {
            if (error) {
                // A "not modified" answer comes in as an error and must be sorted out before the
                // warning. The handler is not called for it, so callers cannot count on a closing
                // call.
                if (listRequest->contentNotModifiedSinceLastDownload()) return false;
                KTLogWarning("Failed to load Mpack from %s -- %s", url.c_str(), error->description().c_str());
                handler(nullptr);
                return false;
            }
            // Asked for only once the list is there, and without a date, so that a whole signature
            // comes back for the list just fetched.
            auto signatureRequest = KTDownloadManager::requestWithURL(
                url + ".sig", ns::URLRequestCachePolicy::reloadIgnoringLocalCacheData, 10, std::nullopt);
            env.downloads->download(
                signatureRequest, freshSignature,
                [=](const std::shared_ptr<KTDownloadRequest>&, const ns::Error* signatureError) {
                    if (signatureError) {
                        KTLogWarning("Failed to load Mpack from %s -- no signature: %s", url.c_str(),
                                     signatureError->description().c_str());
                        ::unlink(freshList.c_str());
                        handler(nullptr);
                        return false;
                    }
                    const std::string bytes = readSmallFile(freshList);
                    // The bytes read once above are the ones verified and parsed, and only then do
                    // the files move into place.
                    auto fresh = packFromData(bytes, readSmallFile(freshSignature), url, env);
                    if (fresh) {
                        // The signature first: a list beside an older
                        // signature would not verify, never the reverse.
                        ::rename(freshSignature.c_str(), signatureFile.c_str());
                        ::rename(freshList.c_str(), cacheFile.c_str());
                    } else {
                        ::unlink(freshList.c_str());
                        ::unlink(freshSignature.c_str());
                    }
                    // Null when the new list was refused; the cached list and signature are then
                    // still the old ones.
                    handler(fresh);
                    return false;
                });
            return false;
        });
}

std::string KTIconMPack::baseURL() const
{
    std::string listHost;
    if (!KTURLHostAndPath(listURL_, nullptr, &listHost, nullptr)) return {};
    auto bases = info_.array("baseURLs");
    if (!bases) return {};
    for (const auto& value : *bases) {
        auto text = value.string();
        std::string scheme, host;
        // Both tests must hold. Given http on the list's host, https on another host and https on
        // the list's host, the first two are warned about and the third is returned.
        if (text && KTURLHostAndPath(*text, &scheme, &host, nullptr) && scheme == "https" && host == listHost)
            return *text;
        KTLogWarning("Ignored base URL %s of %s: not https on the list's host", text ? text->c_str() : "(not a string)",
                     listURL_.c_str());
    }
    return {};
}

void KTIconMPack::enumeratePacksUsingBlock(const Block& block)
{
    try {
        // An exception thrown by the caller's block is caught here as well. It ends the walk, and
        // items already handed out stay valid.
        walk(block);
    } catch (const std::exception& e) {
        KTLogError("Exception @ %u: %s Backtrace: %s", static_cast<unsigned>(__LINE__), e.what(), "");
    }
}

void KTIconMPack::walk(const Block& block)
{
    std::optional<ns::Array> packs;
    std::vector<std::string> languages = env_.languages;
    languages.push_back("en");
    for (const auto& language : languages) {
        if (auto list = info_.dict(language))
            if (auto p = list->array("packs"); p && !p->empty()) {
                // The whole array comes from one language, the first with a non-empty one;
                // languages are not merged. With "de" lacking packs and "en" having three, the
                // walk covers those three.
                packs = p;
                break;
            }
    }
    if (!packs) return;
    std::string base = baseURL();
    if (base.empty()) {
        KTLogWarning("Failed to load Mpack from %s -- no https base URL on its host", listURL_.c_str());
        return;
    }
    // With a base ending in "/packs", path "Blue" and archive type "zip", the URL ends in
    // "/packs/Blue.zip". Without an archive type it ends in "/packs/Blue".
    if (base.back() != '/') base += '/';
    const std::string extension = info_.string("archiveType").value_or("");
    for (const auto& value : *packs) {
        auto entry = value.dict();
        if (!entry) continue;
        const std::string path = entry->string("path").value_or("");
        // Checked before the path is joined to the cache folder, so an entry cannot name a place
        // outside it.
        if (!KTIconPackNameIsPlain(path)) {
            KTLogWarning("invalid packdef: %s", path.c_str());
            continue;
        }
        const std::string folder = env_.cacheFolder + "/" + path;
        const auto wanted = entryVersion(*entry);
        const std::string sha = lowerCase(entry->string("sha256").value_or(""));
        bool stop = false;
        // An unusable version leaves info empty, which guards each use of *wanted below. Such an
        // entry falls to the remote branch, where it is refused and logged as invalid.
        auto info = wanted ? packInfo(env_, folder) : std::nullopt;
        const auto own = info ? entryVersion(*info) : std::nullopt;
        const auto remembered = info ? KTIconPackRememberedDownload(env_.cacheFolder, path) : std::nullopt;
        // For an entry of version 5, a folder of version 5 or more is used as it is. A folder of
        // version 3 is used only if the record says version 5 with the same digest; otherwise the
        // pack is handed out as remote.
        if (info && ((own && *own >= *wanted) || (remembered && *remembered == KTIconPackDownloadRecord{*wanted, sha}))) {
            KTLogDebug("Loaded pack from cache: %s", folder.c_str());
            block(KTIconPackListItem{folder, nullptr, *entry}, &stop);
        } else {
            std::string url = base + path;
            if (!extension.empty()) url += "." + extension;
            auto remote = remotePackWithDictionary(*entry, url);
            if (remote) block(KTIconPackListItem{{}, remote, *entry}, &stop);
            else KTLogWarning("invalid packdef: %s", path.c_str());
        }
        if (stop) break;
    }
}

std::shared_ptr<KTIconPackRemote> KTIconMPack::remotePackWithDictionary(const ns::Dict& entry, const std::string& url)
{
    // Repeated walks must get the same object for the same URL, since it carries the running
    // download; a new one would start the archive again.
    for (const auto& pack : remotePacks_)
        if (pack->URL() == url) return pack;
    auto pack = KTIconPackRemote::iconPackWithDictionary(entry, url, env_);
    if (!pack) return nullptr;
    // The list owns the pack and the pack owns this handler, so a strong pointer would form a
    // cycle.
    std::weak_ptr<KTIconMPack> weak = weak_from_this();
    pack->setDidUpdateHandler([weak](KTIconPackRemote& arrived) {
        if (auto self = weak.lock()) self->remotePackDidUpdate(arrived);
    });
    remotePacks_.push_back(pack);
    return pack;
}

void KTIconMPack::remotePackDidUpdate(KTIconPackRemote& pack)
{
    auto at = std::find_if(remotePacks_.begin(), remotePacks_.end(),
                           [&](const auto& p) { return p.get() == &pack; });
    // A pack already taken out is ignored, so its arrival is announced once.
    if (at == remotePacks_.end()) return;
    auto keep = *at; // the pack stays alive until its handler has returned
    // Taken out before anyone is told, so listeners that read remotePacks() no longer find it.
    remotePacks_.erase(at);
    env_.center->post(KTIconMPackDidUpdateNotification, shared_from_this());
    if (didUpdate_) didUpdate_(*this, keep->folder());
}

// ---- the source -------------------------------------------------------------

std::shared_ptr<KTIconPackSourceMpack> KTIconPackSourceMpack::create(std::string url,
                                                                     KTIconPackListEnvironment environment)
{
    std::shared_ptr<KTIconPackSourceMpack> source(new KTIconPackSourceMpack());
    source->env_ = environment.resolved();
    source->url_ = std::move(url);
    return source;
}

std::shared_ptr<KTIconPackSourceMpack> KTIconPackSourceMpack::buildSettingSource(KTIconPackListEnvironment environment)
{
    const std::string url = KTServiceAddress("iconpacks");
    if (url.empty()) return nullptr;
    return create(url, std::move(environment));
}

void KTIconPackSourceMpack::enumeratePacksUsingBlock(const KTIconMPack::Block& block)
{
    // Without a list the block is neither called nor kept. The caller has to walk again once the
    // update handler or the notification tells of a list.
    if (mpack_) {
        mpack_->enumeratePacksUsingBlock(block);
        return;
    }
    std::weak_ptr<KTIconPackSourceMpack> weak = weak_from_this();
    KTIconMPack::packWithURL(
        url_,
        [weak](std::shared_ptr<KTIconMPack> arrived) {
            auto self = weak.lock();
            // Null means the fetch failed; a list that arrived earlier, such as the cached copy,
            // stays in use.
            if (!self || !arrived) return;
            // Others may still hold the old list. With its handler cleared, packs that arrive for
            // it no longer reach this source.
            if (self->mpack_) self->mpack_->setDidUpdateHandler(nullptr);
            self->mpack_ = arrived;
            arrived->setDidUpdateHandler([weak](KTIconMPack&, const std::string& folder) {
                if (auto source = weak.lock()) source->mPackDidUpdate(folder);
            });
            // Comes after mpack_ is set, so a listener that walks the source at once gets the new
            // list. The empty folder marks the arrival of a list, not of a pack.
            self->mPackDidUpdate({});
        },
        env_);
}

void KTIconPackSourceMpack::mPackDidUpdate(const std::string& folder)
{
    // The notification goes out before the handler runs. shared_from_this relies on the source
    // having been made by create().
    env_.center->post(kSourceDidUpdateNotification, shared_from_this());
    if (update_) update_(folder);
}
