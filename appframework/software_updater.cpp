/*
 * Carries an update from a feed to an installed bundle. check() fetches the feed, feedArrived()
 * picks an item and offers it, installItem() downloads it, and archiveArrived() verifies, unpacks
 * and installs it. inProgress_ is set when the fetch starts and must be cleared on each path that
 * ends the run, or no later check can begin. The network callbacks hold the updater weakly, so it
 * has to be owned by a shared_ptr.
 */
#include "appframework/software_updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "appframework/app_installer.h"
#include "appframework/application.h"
#include "appframework/download_manager.h"
#include "base/run_tool.h"
#include "base/string_extensions.h"
#include "platform/crypto/digest.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/user_defaults.h"
#include "platform/net/url_session.h"
#include "trace/app_log.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace {

constexpr char kTar[] = "/usr/bin/tar";

// The text goes in as an argument of "%s", so percent signs in a feed's or tool's message are not
// read as a format.
void updateRecord(std::uint8_t level, const std::string& text)
{
    if (auto log = KT::trace::global_logger()) log->write(VL::trace_subsystems::swupdate, 0, level, "%s", text);
}

// KTVerifyUpdateArchive compares digests as text with to_hex's output, so a feed's capital A to F
// must be lowered first.
std::string lowerHex(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Guards both the instance and the environment from which the next instance is built.
std::mutex sharedMutex;
std::shared_ptr<KTUpdater> sharedInstance;
std::optional<KTUpdater::Environment> sharedEnvironment;

} // namespace

// --- the feed ----------------------------------------------------------------------

std::optional<KTAppcast> KTAppcast::parse(std::string_view xml, std::string* why)
{
    namespace pt = boost::property_tree;
    pt::ptree tree;
    try {
        std::istringstream in{std::string(xml)};
        pt::read_xml(in, tree, pt::xml_parser::trim_whitespace);
    } catch (const pt::xml_parser_error& e) {
        if (why) *why = std::string("not XML: ") + e.message();
        return std::nullopt;
    }
    // The dot separates levels of the tree. A feed without this element is refused, while a
    // channel without usable items is a success with an empty list.
    const auto channel = tree.get_child_optional("rss.channel");
    if (!channel) {
        if (why) *why = "no rss channel";
        return std::nullopt;
    }
    KTAppcast appcast;
    for (const auto& [name, node] : *channel) {
        if (name != "item") continue;
        // The property tree keeps an element's attributes under the child <xmlattr>. Prefixes such
        // as kt: are plain parts of the names here, so a feed that binds another prefix is not
        // understood.
        const auto enclosure = node.get_child_optional("enclosure.<xmlattr>");
        if (!enclosure) continue;
        KTAppcastItem item;
        item.title = node.get("title", std::string());
        item.dateString = node.get("pubDate", std::string());
        item.minimumSystemVersion = node.get("kt:minimumSystemVersion", std::string());
        item.releaseNotesURL = node.get("kt:releaseNotesLink", std::string());
        item.fileURL = enclosure->get("url", std::string());
        item.versionString = enclosure->get("kt:version", std::string());
        // A feed that gives no short version shows the full one instead.
        item.displayVersionString = enclosure->get("kt:shortVersionString", item.versionString);
        item.sha256 = lowerHex(enclosure->get("kt:sha256", std::string()));
        item.edSignature = enclosure->get("kt:edSignature", std::string());
        // A length that is not a number becomes 0.
        item.contentLength = std::strtoll(enclosure->get("length", std::string("0")).c_str(), nullptr, 10);
        if (item.fileURL.empty()) continue;
        // Items keep the feed's order, which matters because feedArrived() may take the first.
        appcast.items.push_back(std::move(item));
    }
    return appcast;
}

// --- checks of an archive ------------------------------------------------------------

std::optional<std::string> KTVerifyUpdateArchive(const std::string& archivePath, const KTAppcastItem& item,
                                                 const security::PublicKey& key)
{
    std::ifstream in(archivePath, std::ios::binary);
    if (!in) return "the archive cannot be read";
    // Read whole into memory, so that the digest and the signature are checked over the very same
    // bytes.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto digest = crypto::sha256(bytes.data(), bytes.size());
    // A SHA-256 digest has 64 hex digits; an item without one is refused. The digest comes from
    // the feed, so it only ties the archive to the feed, and the signature below ties it to the
    // key.
    if (item.sha256.size() != 64 || crypto::to_hex(digest) != item.sha256) return "the archive's digest differs";
    const ns::Data signature = NSData::dataWithBase64EncodedString(item.edSignature);
    // The length is checked before the copy, which would otherwise read past the end of a short
    // signature.
    if (signature.length() != security::kEd25519SignatureLength) return "the archive carries no signature";
    security::Signature raw{};
    std::copy(signature.bytes(), signature.bytes() + raw.size(), raw.begin());
    if (!key.verify(bytes.data(), bytes.size(), raw)) return "the archive's signature is not valid";
    return std::nullopt;
}

// Returns the path of the bundle, or nothing with the reason in why. The folder must exist and be
// empty, since everything found in it counts as content of the archive.
std::optional<std::string> KTUnpackUpdateArchive(const std::string& archivePath, const std::string& folder,
                                                 const security::PublicKey& key, std::string* why)
{
    const auto say = [&](std::string text) -> std::optional<std::string> {
        if (why) *why = std::move(text);
        return std::nullopt;
    };
    ns::Data out, err;
    KT::tool_options options;
    options.time_limit = 600;
    // GNU tar keeps members inside the folder (no absolute names, no ".."
    // components); what it makes is judged by the code signature below.
    const auto result = KT::run_tool(kTar, {"-x", "-z", "--no-same-owner", "-f", archivePath, "-C", folder},
                                     ns::Data{}, &out, &err, options);
    // Both are tested: the status counts only when tar ended by exiting.
    if (result.end != KT::tool_end::exited || result.status != 0)
        return say("the archive cannot be unpacked: " + std::string(err.view()));
    std::vector<std::string> top;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) top.push_back(entry.path().string());
    // Exactly one entry may lie at the top, and its name must end in .app; a bundle with a text
    // file beside it is refused.
    if (ec || top.size() != 1 || std::filesystem::path(top[0]).extension() != ".app")
        return say("the archive does not hold one bundle");
    struct stat st {};
    // lstat does not follow links, so a symbolic link named like a bundle is not taken for a
    // directory.
    if (::lstat(top[0].c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return say("the archive does not hold one bundle");
    const auto signature = security::verifyCodeSignature(top[0], key);
    // A result that names an item is refused even when its status is ok.
    if (!signature.ok() || !signature.itemPath.empty())
        return say("the bundle's code signature is not valid: " + std::string(security::statusName(signature.status)));
    return top[0];
}

// --- the updater ---------------------------------------------------------------------

std::shared_ptr<KTUpdater> KTUpdater::sharedUpdater()
{
    // Held while the instance is built, so that two first callers get the same one.
    std::lock_guard lock(sharedMutex);
    if (!sharedInstance) {
        Environment environment;
        if (sharedEnvironment) {
            environment = *sharedEnvironment;
        } else {
            if (auto bundle = ns::Bundle::mainBundle()) environment.hostBundlePath = bundle->bundlePath();
            environment.defaults = ns::UserDefaults::standardUserDefaults();
        }
        sharedInstance = std::shared_ptr<KTUpdater>(new KTUpdater(std::move(environment)));
    }
    return sharedInstance;
}

void KTUpdater::setSharedEnvironment(std::optional<Environment> environment)
{
    std::lock_guard lock(sharedMutex);
    sharedEnvironment = std::move(environment);
    // The next sharedUpdater() call builds an updater from the new environment; holders of the old
    // one keep it alive.
    sharedInstance.reset();
}

std::shared_ptr<KTUpdater> KTUpdater::create(Environment environment)
{
    return std::shared_ptr<KTUpdater>(new KTUpdater(std::move(environment)));
}

// Fills in only the key, the clock and the session. The defaults and the callbacks may stay empty
// and are tested where they are used.
KTUpdater::KTUpdater(Environment environment) : env_(std::move(environment))
{
    if (!env_.key) env_.key = security::builtInPublicKey();
    if (!env_.now) env_.now = [] { return std::chrono::system_clock::now(); };
    if (!env_.session)
        env_.session = ns::URLSession::sessionWithConfiguration(ns::URLSessionConfiguration::ephemeralSessionConfiguration(),
                                                                ns::sharedMainQueue());
}

KTUpdater::~KTUpdater()
{
    // The unpacked bundle lies in this folder too, so it goes when the updater does. The error
    // code keeps remove_all from throwing out of the destructor.
    if (!workFolder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(workFolder_, ec);
    }
}

std::optional<std::chrono::system_clock::time_point> KTUpdater::lastUpdateCheckDate() const
{
    if (!env_.defaults) return std::nullopt;
    const auto date = env_.defaults->dateForKey(kLastCheckTimeKey);
    if (!date) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(date->timeIntervalSince1970())));
}

// Three answers: yes, no, or empty when none is on record, in which case a background check may
// ask first.
std::optional<bool> KTUpdater::automaticChecksAllowed() const
{
    if (!env_.defaults) return std::nullopt;
    const ns::Value answer = env_.defaults->objectForKey(kAutomaticChecksAnswerKey);
    return answer.boolean();
}

std::optional<std::string> KTUpdater::skippedVersion() const
{
    return env_.defaults ? env_.defaults->stringForKey(kSkippedVersionKey) : std::nullopt;
}

void KTUpdater::checkForUpdates()
{
    check(true);
}

void KTUpdater::checkForUpdatesInBackground()
{
    if (!automaticChecksAllowed()) {
        auto delegate = delegate_.lock();
        // Without a delegate the user may be asked.
        const bool mayAsk = delegate ? delegate->updaterShouldPromptForPermissionToCheckForUpdates(*this) : true;
        if (!mayAsk || !env_.askPermission) {
            updateRecord(5, "Automatic update checks not allowed yet");
            return;
        }
        const bool yes = env_.askPermission();
        if (env_.defaults) env_.defaults->setObject(kAutomaticChecksAnswerKey, ns::Value(yes));
    }
    // The stored answer is read again, so a fresh yes goes on and a no stops here. Without
    // defaults nothing could be stored, and no check is made.
    if (!automaticChecksAllowed().value_or(false)) {
        updateRecord(5, "Automatic update checks declined by the user");
        return;
    }
    check(false);
}

void KTUpdater::check(bool userInitiated)
{
    // One run at a time; a second call is dropped without a message, even when the user made it.
    if (inProgress_) return;
    auto delegate = delegate_.lock();
    const auto feed = delegate ? delegate->feedURLStringForUpdater(*this) : std::nullopt;
    // rfind from position 0 can match only at the start, so this tests for the prefix. A failure
    // is shown only to a user who asked; a background check just records it.
    if (!feed || feed->rfind("https://", 0) != 0) {
        updateRecord(2, "No update feed");
        if (userInitiated) fail("Updates are not available for this copy of Velmora.");
        return;
    }
    inProgress_ = true;
    ns::URLRequest request;
    request.url = *feed;
    // A cached feed could hide a newer release.
    request.cachePolicy = ns::URLRequestCachePolicy::reloadIgnoringLocalCacheData;
    request.timeoutInterval = 30;
    std::weak_ptr<KTUpdater> weak = weak_from_this();
    auto task = env_.session->dataTaskWithRequest(
        request, [weak, userInitiated](ns::URLBytes data, const ns::URLResponse* response, const ns::URLError* error) {
            // The updater may be gone when the answer comes; then nothing is left to do.
            auto self = weak.lock();
            if (!self) return;
            if (error || !response || response->statusCode != 200 || !data) {
                updateRecord(2, "Update feed not read: " + (error ? error->description : std::string("HTTP ") +
                                                                     std::to_string(response ? response->statusCode : 0)));
                // Cleared here because a background check does not reach fail(), which would clear
                // it.
                self->inProgress_ = false;
                if (userInitiated) self->fail("The update information could not be read.");
                return;
            }
            self->feedArrived(userInitiated, std::string(data->begin(), data->end()));
        });
    task->resume();
}

void KTUpdater::feedArrived(bool userInitiated, const std::string& body)
{
    // Written before the feed is parsed, so an unreadable feed counts as a check, while a failed
    // fetch does not.
    if (env_.defaults)
        env_.defaults->setObject(kLastCheckTimeKey,
                                 ns::Value(ns::Date::fromUnixTime(std::chrono::duration<double>(
                                                                      env_.now().time_since_epoch())
                                                                      .count())));
    std::string why;
    auto appcast = KTAppcast::parse(body, &why);
    if (!appcast) {
        updateRecord(2, "Update feed not readable: " + why);
        inProgress_ = false;
        if (userInitiated) fail("The update information could not be read.");
        return;
    }
    auto delegate = delegate_.lock();
    std::optional<KTAppcastItem> best;
    if (delegate) best = delegate->bestValidUpdateInAppcast(*appcast, *this);
    // A delegate that returns nothing leaves the choice to the feed's first item. One that returns
    // an empty item says that there is no update, and the next test ends the run.
    if (!best && !appcast->items.empty()) best = appcast->items.front();
    if (!best || best->isEmpty()) {
        if (delegate) delegate->updaterDidNotFindUpdate(*this);
        inProgress_ = false;
        if (userInitiated && env_.noUpdate) env_.noUpdate();
        return;
    }
    if (delegate) delegate->didFindValidUpdate(*this, *best);
    // Without an offer callback nothing is installed.
    const Choice choice = env_.offer ? env_.offer(*best) : Choice::later;
    if (choice == Choice::skip && env_.defaults) env_.defaults->setObject(kSkippedVersionKey, ns::Value(best->versionString));
    // Skip and later both end the run here; inProgress_ stays set only for an install.
    if (choice != Choice::install) {
        inProgress_ = false;
        return;
    }
    installItem(*best);
}

void KTUpdater::installItem(const KTAppcastItem& item)
{
    // Refused before anything is downloaded: the item needs an https address and a digest of full
    // length.
    if (item.fileURL.rfind("https://", 0) != 0 || item.sha256.size() != 64) {
        fail("The update is not signed.");
        return;
    }
    // Made once and reused by later attempts of this updater.
    if (workFolder_.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-update-XXXXXX").string();
        // mkdtemp replaces the six X in place, so pattern then holds the real name, and the folder
        // is open only to its owner.
        if (!::mkdtemp(pattern.data())) {
            fail("The update could not be downloaded.");
            return;
        }
        workFolder_ = pattern;
    }
    const std::string archive = workFolder_ + "/update.tar.gz";
    auto request = KTDownloadManager::requestWithURL(item.fileURL);
    request.timeoutInterval = 60;
    std::weak_ptr<KTUpdater> weak = weak_from_this();
    KTDownloadManager& manager = env_.downloads ? *env_.downloads : KTDownloadManager::sharedDownloadManager();
    // The item is captured by value, because the reference belongs to a local of feedArrived()
    // that is gone when the download ends.
    auto download = manager.download(
        request, archive, [weak, item, archive](const std::shared_ptr<KTDownloadRequest>&, const ns::Error* error) {
            auto self = weak.lock();
            if (!self) return false;
            if (error) {
                updateRecord(2, "Update download failed: " + error->localizedDescription());
                self->fail("The update could not be downloaded.");
                return false;
            }
            self->archiveArrived(item, archive);
            return false;
        });
    download->setExpectedSHA256(item.sha256);
}

void KTUpdater::archiveArrived(const KTAppcastItem& item, const std::string& archive)
{
    // Comes before unpacking, so tar reads only an archive whose digest and signature match.
    if (auto refused = KTVerifyUpdateArchive(archive, item, *env_.key)) {
        updateRecord(1, "Update refused: " + *refused);
        ::unlink(archive.c_str());
        fail("The update is damaged and was not installed.");
        return;
    }
    const std::string folder = workFolder_ + "/unpacked";
    std::error_code ec;
    // What an earlier attempt left would count as a second entry and make KTUnpackUpdateArchive
    // refuse a good archive.
    std::filesystem::remove_all(folder, ec);
    ::mkdir(folder.c_str(), 0700);
    std::string why;
    const auto bundle = KTUnpackUpdateArchive(archive, folder, *env_.key, &why);
    ::unlink(archive.c_str());
    if (!bundle) {
        updateRecord(1, "Update refused: " + why);
        fail("The update is damaged and was not installed.");
        return;
    }
    auto delegate = delegate_.lock();
    if (delegate) delegate->willInstallUpdate(*this, item);
    // A callback from the environment replaces the real installer. It takes the checked bundle
    // first and the host second, the reverse of installWithUpgradePath.
    std::function<bool(const std::string&, const std::string&)> install = env_.install;
    if (!install)
        install = [](const std::string& checked, const std::string& host) {
            KTAppInstaller installer;
            installer.setSilentInstall(true);
            installer.setTrashInstallImage(false);
            installer.setTerminate([] {
                if (auto app = KTApplication::sharedApplication()) app->terminate();
            });
            return installer.installWithUpgradePath(host, checked);
        };
    // Told before the install, since the installer may terminate the application through the
    // callback set above.
    if (delegate) delegate->updaterWillRelaunchApplication(*this);
    if (!install(*bundle, env_.hostBundlePath)) {
        fail("The update could not be installed.");
        return;
    }
    inProgress_ = false;
}

// Clears inProgress_ before the callback runs, so that the callback may start a new check. It must
// not be called while another run is under way.
void KTUpdater::fail(const std::string& message)
{
    inProgress_ = false;
    if (env_.failed) env_.failed(message);
}
