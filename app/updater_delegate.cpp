/*
 * Decides for the updater which feed to read and which of its items to offer. The feed's address
 * contains a stage number, taken from the beta channel, the build, the stored setting or a random
 * draw among the feed's stages, in that order. When a feed has been read, bestValidUpdateInAppcast
 * looks up the host bundle's information and bestItem returns the newest item that passes the
 * checks. The updater's other callbacks mostly pass event codes to one process-wide hook. The
 * stage values, the hook and the current delegate are each guarded by a mutex.
 */
#include "app/updater_delegate.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "base/foundation_extensions.h"
#include "base/version_numbers.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/user_defaults.h"
#include "trace/app_log.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace velmora {

namespace {

constexpr char kCastPath[] = "/resources/vl/6/cast";
// 1 January 2001, 00:00:00 GMT: no release is older.
constexpr double kReferenceDate = 0;

std::mutex hookMutex;
std::function<void(int)> updateHook;
std::mutex currentMutex;
std::shared_ptr<VLUpdaterDelegate> currentDelegate;

void delegateTrace(std::uint8_t level, const std::string& text)
{
    // The text goes in as an argument of "%s", not as the format, so a percent sign in an item's
    // title is printed as it is.
    if (auto log = KT::trace::global_logger()) log->write(VL::trace_subsystems::swupdate, 0, level, "%s", text);
}

std::string itemText(const KTAppcastItem& item)
{
    return item.title + ", " + item.versionString;
}

// Gives 0 when the device cannot be opened or the read comes up short; drawIndex accepts 0 like
// any other seed, so the draw still works but is then the same each time.
std::uint32_t urandomSeed()
{
    std::uint32_t seed = 0;
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (::read(fd, &seed, sizeof seed) != static_cast<ssize_t>(sizeof seed)) seed = 0;
        ::close(fd);
    }
    return seed;
}

} // namespace

void VLSetUpdateEventHook(std::function<void(int)> hook)
{
    std::lock_guard lock(hookMutex);
    updateHook = std::move(hook);
}

void VLFireUpdateEvent(int code)
{
    // The hook is copied under the lock and called after its release, so a hook may itself call
    // VLSetUpdateEventHook without a deadlock, and a slow hook holds up no other thread.
    std::function<void(int)> hook;
    {
        std::lock_guard lock(hookMutex);
        hook = updateHook;
    }
    if (hook) hook(code);
}

std::shared_ptr<VLUpdaterDelegate> VLUpdaterDelegate::create(Environment environment)
{
    return std::shared_ptr<VLUpdaterDelegate>(new VLUpdaterDelegate(std::move(environment)));
}

VLUpdaterDelegate::VLUpdaterDelegate(Environment environment) : env_(std::move(environment))
{
    if (!env_.defaults) env_.defaults = ns::UserDefaults::standardUserDefaults();
    if (!env_.domainNamed)
        env_.domainNamed = [](const std::string& identifier) -> std::shared_ptr<ns::UserDefaults> {
            // A name that cannot be a defaults domain gives a null pointer, which
            // isAppcastItemValid tests for before it reads the skipped version.
            return ns::UserDefaults::isValidDomainName(identifier) ? ns::UserDefaults::create(identifier) : nullptr;
        };
    if (!env_.runningSystemVersion) env_.runningSystemVersion = [] { return KTRunningSystemVersion(); };
    if (!env_.randomSeed) env_.randomSeed = urandomSeed;
}

std::shared_ptr<VLUpdaterDelegate> VLUpdaterDelegate::current()
{
    std::lock_guard lock(currentMutex);
    // The caller gets its own share of the delegate, which keeps it alive even if setCurrent
    // replaces it meanwhile.
    return currentDelegate;
}

void VLUpdaterDelegate::setCurrent(std::shared_ptr<VLUpdaterDelegate> delegate)
{
    std::lock_guard lock(currentMutex);
    currentDelegate = std::move(delegate);
}

std::optional<std::vector<std::int64_t>> VLUpdaterDelegate::feedStages() const
{
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can go through the list while another
    // thread sets a new one.
    return feedStages_;
}
void VLUpdaterDelegate::setFeedStages(std::optional<std::vector<std::int64_t>> stages)
{
    std::lock_guard lock(mutex_);
    feedStages_ = std::move(stages);
}
std::optional<std::int64_t> VLUpdaterDelegate::betaStage() const
{
    std::lock_guard lock(mutex_);
    return betaStage_;
}
void VLUpdaterDelegate::setBetaStage(std::optional<std::int64_t> stage)
{
    std::lock_guard lock(mutex_);
    betaStage_ = stage;
}
std::optional<std::int64_t> VLUpdaterDelegate::buildStage() const
{
    std::lock_guard lock(mutex_);
    return buildStage_;
}
void VLUpdaterDelegate::setBuildStage(std::optional<std::int64_t> stage)
{
    std::lock_guard lock(mutex_);
    buildStage_ = stage;
}

std::int64_t VLUpdaterDelegate::VLCurrentAppcastStage()
{
    // The beta channel leaves the stored stage untouched, and without a beta stage it uses 0, not
    // the default stage.
    if (env_.defaults->boolForKey(kVLBetaUpdateChannelKey)) return betaStage().value_or(0);
    if (const auto build = buildStage()) {
        delegateTrace(7, "Using build specific stage");
        return *build;
    }
    // Only a missing value starts a draw, so a stage once stored stays the same from check to
    // check.
    if (env_.defaults->objectForKey(kVLAppcastStageKey).isNull()) {
        delegateTrace(7, "Missing stage");
        VLChooseAppcastStage();
    }
    // Read again because the draw above may just have stored a value. If the feed's stages were
    // not known, nothing was stored and the default below applies; nothing is written then, so a
    // later call can still draw.
    if (const auto stage = env_.defaults->objectForKey(kVLAppcastStageKey).int64()) return *stage;
    delegateTrace(7, "Default stage used");
    return kVLDefaultAppcastStage;
}

std::size_t VLUpdaterDelegate::drawIndex(std::uint32_t seed, std::size_t count)
{
    // Besides skipping a needless draw, this keeps count - 1 from wrapping round to a huge number
    // when count is 0.
    if (count <= 1) return 0;
    // The generator works modulo 2147483647, so the seed is brought into that range first:
    // 2147483648 becomes 1 and draws the same index as a seed of 1.
    std::minstd_rand generator(seed % 2147483647u); // a seed of 0 becomes 1
    std::uniform_int_distribution<std::size_t> distribution(0, count - 1);
    return distribution(generator);
}

void VLUpdaterDelegate::VLChooseAppcastStage()
{
    const auto stages = feedStages();
    if (!stages || stages->empty()) return;
    // With a single stage no random seed is fetched, as the index can only be 0.
    const std::int64_t stage = (*stages)[drawIndex(stages->size() == 1 ? 0 : env_.randomSeed(), stages->size())];
    env_.defaults->setObject(kVLAppcastStageKey, ns::Value(stage));
    delegateTrace(5, "Stage updated to " + std::to_string(stage));
}

std::string VLUpdaterDelegate::castURLForStage(std::int64_t stage, const char* file) const
{
    const std::string base = env_.serviceBase ? env_.serviceBase() : std::string();
    // Without a service address the result is empty instead of a bare path; VLShowReleaseNotes
    // relies on this to open nothing.
    if (base.empty()) return {};
    // For stage 3 and "feed.rss" this appends "/resources/vl/6/cast/3/feed.rss" to the base, which
    // should therefore not end in a slash.
    return base + kCastPath + "/" + std::to_string(stage) + "/" + file;
}

std::string VLUpdaterDelegate::castURL(const char* file)
{
    return castURLForStage(VLCurrentAppcastStage(), file);
}

std::string VLUpdaterDelegate::feedURLString()
{
    // The stage's address is built even when a fixed one from the info dictionary replaces it, so
    // a first call may draw and store a stage either way.
    std::string answer = castURL("feed.rss");
    if (const auto fixed = env_.info.string(kVLFeedURLKey)) answer = *fixed;
    delegateTrace(6, "Update check using " + answer);
    return answer;
}

std::string VLUpdaterDelegate::releaseNotesURLString()
{
    std::string answer = castURL("release_notes.html");
    if (const auto fixed = env_.info.string(kVLReleaseNotesURLKey)) answer = *fixed;
    return answer;
}

void VLUpdaterDelegate::VLShowReleaseNotes()
{
    const std::string url = releaseNotesURLString();
    if (!url.empty() && env_.openURL) env_.openURL(url);
}

bool VLUpdaterDelegate::isAppcastItemValid(const KTAppcastItem& item, const ns::Dict& bundleInfo)
{
    const std::string text = itemText(item);
    if (item.dateString.empty()) {
        delegateTrace(5, "Update item rejected (date) " + text);
        return false;
    }
    if (const auto date = KTAppcastUtils::dateFromString(item.dateString);
        date && date->timeIntervalSinceReferenceDate() < kReferenceDate) {
        delegateTrace(5, "Update item rejected (date) " + text);
        return false;
    }
    // Every item must be newer than the installed bundle, whether or not it
    // names a minimum system: never a downgrade.
    const std::uint32_t running = env_.runningSystemVersion();
    // An item that names no minimum system gets 0, which every running version satisfies.
    const std::uint32_t minimum =
        item.minimumSystemVersion.empty() ? 0 : KTVersionFromStringIgnoringBuild(item.minimumSystemVersion);
    std::uint64_t offered = KTVersionNumberFromString(item.versionString);
    const std::uint64_t installed = KTVersionNumberFromString(bundleInfo.string("CFBundleVersion"));
    // 0 stands for no skipped version. The setting is read from the defaults domain of the bundle
    // being updated, found by its identifier.
    std::uint64_t skipped = 0;
    if (const auto identifier = bundleInfo.string("CFBundleIdentifier"))
        if (auto domain = env_.domainNamed(*identifier))
            if (const auto value = domain->persistentDomain().string(KTUpdater::kSkippedVersionKey))
                skipped = KTVersionNumberFromString(*value);
    if (skipped != 0 && offered == skipped) {
        delegateTrace(5, "Update item rejected (ignored) " + text);
        // An offered version of 0 can never be greater than the installed one, so the test below
        // refuses the skipped item; the trace then shows both the ignored and the version message.
        offered = 0;
    }
    const bool valid = running >= minimum && offered > installed;
    if (!valid) delegateTrace(5, "Update item rejected (version) " + text);
    return valid;
}

std::vector<KTAppcastItem> VLUpdaterDelegate::itemsByVersion(const KTAppcast& appcast)
{
    std::vector<KTAppcastItem> sorted = appcast.items;
    // Newest first, so bestItem can stop at the first valid item. The sort is stable: items with
    // equal versions keep the feed's order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const KTAppcastItem& a, const KTAppcastItem& b) {
        return KTVersionNumberFromString(a.versionString) > KTVersionNumberFromString(b.versionString);
    });
    return sorted;
}

// There are three outcomes: nothing for an empty feed, the newest valid item, or, when every item
// is refused, a placeholder with only its display version filled in.
std::optional<KTAppcastItem> VLUpdaterDelegate::bestItem(const KTAppcast& appcast, const ns::Dict& hostInfo)
{
    if (appcast.items.empty()) return std::nullopt;
    for (const auto& item : itemsByVersion(appcast))
        if (isAppcastItemValid(item, hostInfo)) {
            delegateTrace(5, "Update item chosen " + itemText(item));
            return item;
        }
    KTAppcastItem none;
    // The shift drops the low 24 bits and keeps what lies above them: 0x0A000000 becomes "10".
    none.displayVersionString = std::to_string(KTVersionFromString(hostInfo.string("CFBundleShortVersionString")) >> 24);
    return none;
}

std::optional<std::string> VLUpdaterDelegate::feedURLStringForUpdater(KTUpdater&)
{
    return feedURLString();
}

bool VLUpdaterDelegate::updaterShouldPromptForPermissionToCheckForUpdates(KTUpdater&)
{
    // The user is asked once; until a yes nothing is sent.
    VLFireUpdateEvent(kVLUpdateEventPermission);
    return true;
}

std::optional<KTAppcastItem> VLUpdaterDelegate::bestValidUpdateInAppcast(const KTAppcast& appcast, KTUpdater& updater)
{
    ns::Dict info;
    // If no bundle is found at the path, the dictionary stays empty and the choice goes ahead with
    // it.
    if (auto bundle = ns::Bundle::bundleWithPath(updater.environment().hostBundlePath)) info = bundle->infoDictionary();
    return bestItem(appcast, info);
}

void VLUpdaterDelegate::didFindValidUpdate(KTUpdater&, const KTAppcastItem&)
{
    VLFireUpdateEvent(kVLUpdateEventFound);
}

void VLUpdaterDelegate::updaterDidNotFindUpdate(KTUpdater&)
{
    VLFireUpdateEvent(kVLUpdateEventNotFound);
}

void VLUpdaterDelegate::willInstallUpdate(KTUpdater&, const KTAppcastItem& item)
{
    delegateTrace(5, "Will install update " + itemText(item));
    VLFireUpdateEvent(kVLUpdateEventWillInstall);
}

void VLUpdaterDelegate::updaterWillRelaunchApplication(KTUpdater&)
{
    // Draws anew at each relaunch for an update, replacing the stored stage, whereas
    // VLCurrentAppcastStage draws only when none is stored. If the feed's stages are unknown, the
    // stored one stays.
    VLChooseAppcastStage();
}

} // namespace velmora
