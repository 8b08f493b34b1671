/*
 * Decides how the application learns of updates and runs the checks. initializeUpdater picks one
 * of three routes: the package manager when a package owns the bundle, the feed updater when the
 * service address is https, otherwise none. launchDidComplete and checkForUpdate then act on that
 * route, so initializeUpdater has to run before them. The feed route leaves the work to KTUpdater
 * and its delegate, fed with stages from the downloaded build information; the package route asks
 * PackageKit on a worker queue and returns to the main queue with the result. Both routes share
 * the last-check date and skipped-version keys in the defaults, and report state changes through
 * changed.
 */
#include "app/software_updates.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <future>

#include "app/updater_delegate.h"
#include "appframework/app_analytics.h"
#include "appframework/build_info.h"
#include "appframework/app_installer.h"
#include "appframework/application.h"
#include "appframework/package_kit.h"
#include "appframework/package_owner.h"
#include "appframework/service_host.h"
#include "appframework/software_updater.h"
#include "base/async_queue.h"
#include "base/version_numbers.h"
#include "platform/dbus/bus.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/user_defaults.h"
#include "platform/net/url_session.h"
#include "trace/app_log.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace velmora {

namespace {

constexpr char kBuildInfoPath[] = "/resources/vl/info.json";

// The text is passed as an argument to "%s" and not as the format, so percent signs in server
// messages or error texts are written as they are.
void updatesTrace(std::uint16_t subsystem, std::uint8_t level, const std::string& text)
{
    if (auto log = KT::trace::global_logger()) log->write(subsystem, 0, level, "%s", text);
}

// Converts recursively, so nested arrays and objects keep their shape. JSON null, like the
// remaining types, becomes an empty ns::Value, which callers have to test for separately from a
// missing key.
ns::Value fromJSON(const nlohmann::json& json)
{
    switch (json.type()) {
    case nlohmann::json::value_t::boolean:
        return ns::Value(json.get<bool>());
    case nlohmann::json::value_t::number_integer:
        return ns::Value(json.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        return ns::Value(json.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
        return ns::Value(json.get<double>());
    case nlohmann::json::value_t::string:
        return ns::Value(json.get<std::string>());
    case nlohmann::json::value_t::array: {
        ns::Array array;
        for (const auto& member : json) array.push_back(fromJSON(member));
        return ns::Value(std::move(array));
    }
    case nlohmann::json::value_t::object: {
        ns::Dict dict;
        for (const auto& [key, member] : json.items()) dict.set(key, fromJSON(member));
        return ns::Value(std::move(dict));
    }
    default:
        return ns::Value();
    }
}

} // namespace

std::string VLUpdateCheckDateText(std::chrono::system_clock::time_point when)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[128];
    // "%-d" is the C library's extension for a day without a leading zero, and "%H" counts 24
    // hours, so seven minutes past two in the afternoon ends in "at 14:07".
    std::strftime(text, sizeof text, "%-d %B %Y at %H:%M", &local);
    return text;
}

std::optional<ns::Dict> VLParseBuildInfo(const std::string& json)
{
    // With exceptions switched off, malformed text gives a discarded value instead of a throw.
    // Valid JSON that is not an object, such as "[1]", is turned down as well, since callers look
    // up keys in the result.
    const auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return fromJSON(parsed).dict();
}

void VLLoadBuildInfo(const std::string& serviceBase, std::function<void(std::optional<ns::Dict>)> completion)
{
    // Without an address the completion runs before this function returns; otherwise it runs
    // later, on the main queue. Callers must have their own state in order before calling.
    if (serviceBase.empty()) {
        completion(std::nullopt);
        return;
    }
    // One session is created at the first request and kept for the rest of the process, with the
    // main queue as the place its handlers run.
    static std::shared_ptr<ns::URLSession> loader;
    if (!loader)
        loader = ns::URLSession::sessionWithConfiguration(ns::URLSessionConfiguration::ephemeralSessionConfiguration(),
                                                          ns::sharedMainQueue());
    ns::URLRequest request;
    request.url = serviceBase + kBuildInfoPath;
    request.cachePolicy = ns::URLRequestCachePolicy::reloadIgnoringLocalCacheData;
    auto task = loader->dataTaskWithRequest(
        request, [completion](ns::URLBytes data, const ns::URLResponse* response, const ns::URLError* error) {
            namespace sub = VL::trace_subsystems;
            if (error) updatesTrace(sub::buildinfo, 1, "Error loading build info: " + error->description);
            else if (response && response->statusCode != 200)
                updatesTrace(sub::buildinfo, 1, "Error loading build info: HTTP " + std::to_string(response->statusCode));
            // A status other than 200 ends here even when a body came with it, so an error page is
            // never parsed as build information. Such an answer leaves two trace lines, the status
            // above and this one.
            if (!data || data->empty() || (response && response->statusCode != 200)) {
                updatesTrace(sub::buildinfo, 2, "Empty build info!");
                completion(std::nullopt);
                return;
            }
            auto info = VLParseBuildInfo(std::string(data->begin(), data->end()));
            if (!info) updatesTrace(sub::buildinfo, 2, "Parse JSON build info failed!");
            completion(std::move(info));
        });
    task->resume();
}

// The package is looked up from the bundle's path, so without a main bundle it stays unset and
// initializeUpdater cannot choose the package route.
VLSoftwareUpdates::Environment VLSoftwareUpdates::standardEnvironment()
{
    Environment environment;
    environment.defaults = ns::UserDefaults::standardUserDefaults();
    if (auto bundle = ns::Bundle::mainBundle()) {
        environment.bundlePath = bundle->bundlePath();
        environment.info = bundle->infoDictionary();
        environment.package = KTPackageOwningPath(environment.bundlePath);
    }
    // The build's address; a test's service origin stands in for it.
    environment.serviceBase = KTServiceAddress("updates");
    if (const auto origin = KTServiceOriginOverride(); origin && !origin->host.empty())
        environment.serviceBase = origin->scheme + "://" + origin->host;
    return environment;
}

VLSoftwareUpdates::VLSoftwareUpdates(Environment environment)
    : env_(std::move(environment)), delegate_(env_.delegate)
{
    // Each hook the caller left empty gets its working default here, while one that was supplied
    // is kept, which lets a test replace the clock, the download, the bus or the relaunch. The
    // closures copy the strings they need instead of capturing this.
    if (!env_.now) env_.now = [] { return std::chrono::system_clock::now(); };
    if (!env_.loadBuildInfo) {
        const std::string base = env_.serviceBase;
        env_.loadBuildInfo = [base](std::function<void(std::optional<ns::Dict>)> completion) {
            VLLoadBuildInfo(base, std::move(completion));
        };
    }
    if (!env_.systemBus) env_.systemBus = [] { return dbus::Connection::shared(dbus::BusKind::system); };
    if (!env_.relaunch) {
        const std::string bundle = env_.bundlePath;
        env_.relaunch = [bundle] {
            KTAppInstaller installer;
            installer.setTerminate([] {
                if (auto app = KTApplication::sharedApplication()) app->terminate();
            });
            installer.quitSelfAndLaunchApp(bundle, bundle);
        };
    }
}

VLSoftwareUpdates::~VLSoftwareUpdates()
{
    *alive_ = false;
    // The hook set by initializeUpdater captures this, so it must be cleared before the object
    // goes. The current delegate is reset only if it is still this object's, leaving one installed
    // since by somebody else in place.
    VLSetUpdateEventHook({});
    if (delegate_ && VLUpdaterDelegate::current() == delegate_) VLUpdaterDelegate::setCurrent(nullptr);
}

void VLSoftwareUpdates::initializeUpdater()
{
    // Package ownership is tested first and wins over a usable service address, so a packaged
    // installation sets up neither the event hook nor the delegate nor the updater.
    if (env_.package) {
        route_ = Route::packageManager;
        updatesTrace(0, 7, "Updates come through the package manager (" + *env_.package + ")");
        return;
    }
    if (env_.serviceBase.rfind("https://", 0) != 0) {
        route_ = Route::none;
        updatesTrace(VL::trace_subsystems::swupdate, 5, "No update service: update checks are off");
        return;
    }
    VLSetUpdateEventHook([this](int code) { updateEvent(code); });
    // Only a delegate created here is made the current one; one handed in through the environment
    // is given to the updater as it is.
    if (!delegate_) {
        VLUpdaterDelegate::Environment environment;
        environment.defaults = env_.defaults;
        environment.info = env_.info;
        const std::string base = env_.serviceBase;
        environment.serviceBase = [base] { return base; };
        environment.openURL = env_.openURL;
        // The application's own domain is the one object this process keeps.
        const auto defaults = env_.defaults;
        environment.domainNamed = [defaults](const std::string& identifier) -> std::shared_ptr<ns::UserDefaults> {
            if (defaults && identifier == defaults->domain()) return defaults;
            return ns::UserDefaults::isValidDomainName(identifier) ? ns::UserDefaults::create(identifier) : nullptr;
        };
        delegate_ = VLUpdaterDelegate::create(std::move(environment));
        VLUpdaterDelegate::setCurrent(delegate_);
    }
    updatesTrace(0, 7, "Setting up the updater");
    if (!env_.updater) env_.updater = KTUpdater::sharedUpdater();
    env_.updater->setDelegate(delegate_);
    // The updater's own schedule stays off because launchDidComplete decides when an automatic
    // check is due.
    env_.updater->setAutomaticallyChecksForUpdates(false);
    env_.updater->setAutomaticallyDownloadsUpdates(false);
    env_.updater->setSendsSystemProfile(false);
    route_ = Route::feed;
    // The service hears of this installation only once the user allowed
    // checks: the build information waits for the first check until then.
    loadBuildInfoOnceIfAllowed();
}

// The request is made at most once per object. The flag is set before the call, so a failed load
// is not repeated, and a completion that runs at once already finds it set.
void VLSoftwareUpdates::loadBuildInfoOnce()
{
    if (buildInfoRequested_) return;
    buildInfoRequested_ = true;
    std::weak_ptr<bool> alive = alive_;
    env_.loadBuildInfo([this, alive](std::optional<ns::Dict> info) {
        // alive_ is held by this object, and the closure has only a weak reference, so lock fails
        // once the object is destroyed and the members below are not touched.
        if (!alive.lock()) return;
        // Set for a failed load too: it says that an answer came, not that it held anything
        // useful.
        buildInfoArrived_ = true;
        const ns::Value* appcast = info ? info->find("appcast") : nullptr;
        if (appcast && !appcast->isNull())
            applyCastInfo(*appcast);
        else
            updatesTrace(VL::trace_subsystems::buildinfo, 6, "AppCast info missing!");
    });
}

void VLSoftwareUpdates::loadBuildInfoOnceIfAllowed()
{
    // No updater or no recorded answer from the user counts as not allowed.
    if (env_.updater && env_.updater->automaticChecksAllowed().value_or(false)) loadBuildInfoOnce();
}

void VLSoftwareUpdates::applyCastInfo(const ns::Value& appcast)
{
    if (!delegate_) return;
    namespace sub = VL::trace_subsystems;
    // A value that is no dictionary is treated as an empty one, so it ends in the missing-stages
    // trace and sets nothing on the delegate.
    const auto dict = appcast.dict().value_or(ns::Dict{});
    const ns::Value* stages = dict.find("stages");
    if (stages && stages->isArray()) {
        std::vector<std::int64_t> numbers;
        // Members that cannot be read as an integer are left out and the rest keep their order. An
        // empty array still replaces the delegate's stages, unlike a missing one.
        for (const auto& stage : *stages->array())
            if (const auto n = stage.int64()) numbers.push_back(*n);
        delegate_->setFeedStages(std::move(numbers));
    } else {
        updatesTrace(sub::swupdate, 5, "cast info is missing stages: " + appcast.description());
    }
    // The two settings are independent: a key that is absent or not a number leaves the delegate's
    // value alone.
    if (const ns::Value* beta = dict.find("bstage"); beta && beta->isNumber()) delegate_->setBetaStage(beta->int64());
    if (const ns::Value* build = dict.find(KTAppBuildNumber()); build && build->isNumber())
        delegate_->setBuildStage(build->int64());
    updatesTrace(sub::swupdate, 7, "cast info set");
}

// Runs the automatic check at launch if every condition allows it, and otherwise returns the first
// one that does not. The order matters: the version test writes to the defaults, so it must come
// after the user's setting. The result performed means that a check was started, not that it has
// finished.
VLSoftwareUpdates::AutomaticCheck VLSoftwareUpdates::launchDidComplete()
{
    namespace sub = VL::trace_subsystems;
    if (route_ == Route::none) return AutomaticCheck::notSetUp;
    if (!env_.defaults->boolForKey(kVLAutomaticallyCheckForUpdatesKey)) {
        updatesTrace(sub::swupdate, 5, "Not performing automatic update check (user disabled policy)");
        return AutomaticCheck::userDisabled;
    }
    // The shift drops the low 24 bits of the packed version, so versions that differ only in those
    // bits count as the same one below.
    const std::int64_t major = KTVersionFromString(env_.info.string("CFBundleShortVersionString")) >> 24;
    ns::Array before = env_.defaults->arrayForKey(kKTHasCheckedForUpdatesBeforeKey).value_or(ns::Array{});
    bool seen = false;
    for (const auto& v : before) seen = seen || v.int64() == major;
    // The first launch of a major version that gets this far only records the number and does not
    // check. A list of 1 and 2 met by major 3 becomes 1, 2, 3, and the next launch passes this
    // test.
    if (!seen) {
        before.push_back(ns::Value(major));
        env_.defaults->setObject(kKTHasCheckedForUpdatesBeforeKey, ns::Value(before));
        updatesTrace(sub::swupdate, 5, "Not performing automatic update check (version policy)");
        return AutomaticCheck::versionPolicy;
    }
    // A check exactly one interval old still counts as recent. With no recorded date the check
    // goes ahead.
    if (const auto last = lastCheckDate(); last && env_.now() - *last <= kVLAutomaticCheckInterval) {
        updatesTrace(sub::swupdate, 5,
                     "Not performing automatic update check (interval policy: " + VLUpdateCheckDateText(*last) + ")");
        return AutomaticCheck::intervalPolicy;
    }
    updatesTrace(sub::swupdate, 5, "Performing automatic update check");
    if (route_ == Route::packageManager) {
        checkPackage(false);
    } else {
        env_.updater->checkForUpdatesInBackground();
        loadBuildInfoOnceIfAllowed();
    }
    return AutomaticCheck::performed;
}

void VLSoftwareUpdates::checkForUpdate(bool userInitiated)
{
    updatesTrace(VL::trace_subsystems::swupdate, 5,
                 std::string(userInitiated ? "Update check requested by the user" : "Update check requested") +
                     (route_ == Route::none ? " (no update service)" : ""));
    // Counted before the route is looked at, so a request is recorded even when there is no update
    // service to ask.
    if (auto* client = KT::Analytics::AppAnalytics::current.load()) {
        if (userInitiated)
            client->addMenuEvent("update_check", nullptr);
        else
            client->addEvent("auto_update_check", nullptr, 0);
    }
    if (route_ == Route::packageManager) {
        checkPackage(userInitiated);
        return;
    }
    if (route_ != Route::feed) return;
    changed("versionCheckInProgress");
    if (userInitiated) {
        // A user's own request loads the build information without asking for the automatic-check
        // permission; the background branch below still depends on it.
        loadBuildInfoOnce();
        env_.updater->checkForUpdates();
    } else {
        env_.updater->checkForUpdatesInBackground();
        loadBuildInfoOnceIfAllowed();
    }
    // Announced again because the updater may have started or ended its work during the call;
    // observers are told to read the property anew, not given a value.
    changed("versionCheckInProgress");
}

// Takes events from the hook on the feed route and a direct call from installPackage on the
// package route. Before an installation it only stops the background monitor; other codes refresh
// the progress state and the tool tip, as both can change with them.
void VLSoftwareUpdates::updateEvent(int code)
{
    if (code == kVLUpdateEventWillInstall) {
        if (env_.killBackgroundMonitor) env_.killBackgroundMonitor();
        return;
    }
    changed("versionCheckInProgress");
    changed("checkForUpdateToolTip");
}

bool VLSoftwareUpdates::versionCheckInProgress() const
{
    // A running tool is reported as a check in progress on all routes, even where there is no
    // update service.
    if (env_.toolRunning && env_.toolRunning()) return true;
    if (route_ == Route::packageManager) return packageCheckInProgress_;
    return route_ == Route::feed && env_.updater && env_.updater->updateInProgress();
}

std::optional<std::chrono::system_clock::time_point> VLSoftwareUpdates::lastCheckDate() const
{
    if (route_ == Route::none || !env_.defaults) return std::nullopt;
    // packageChecked writes this same key, so the interval test and the tool tip work alike on
    // both routes. The date is stored as seconds since 1970 in a double and converted to the
    // clock's own ticks.
    const auto date = env_.defaults->dateForKey(KTUpdater::kLastCheckTimeKey);
    if (!date) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(date->timeIntervalSince1970())));
}

// --- the package route -----------------------------------------------------------------

namespace {
constexpr char kThroughPackageManager[] =
    "Velmora was installed by the package manager, and updates of it come through the package manager.";
}

void VLSoftwareUpdates::checkPackage(bool userInitiated)
{
    // The flag also covers an installation, so a call during either one returns without starting a
    // second. It is cleared on the main queue when the answer arrives.
    if (packageCheckInProgress_) return;
    packageCheckInProgress_ = true;
    changed("versionCheckInProgress");
    auto bus = env_.systemBus ? env_.systemBus() : nullptr;
    // Needs a package name, which the package route guarantees because initializeUpdater chooses
    // it only when one is set.
    const std::string package = *env_.package;
    std::weak_ptr<bool> alive = alive_;
    // The PackageKit call runs on a worker so that the main thread does not wait for it. The
    // worker only carries this along; members are touched in the main-queue step, after the alive
    // test, which holds as long as the object is destroyed on that same thread.
    KT::async::default_queue().async(std::packaged_task<void()>([this, bus, package, alive, userInitiated] {
        KTPackageKit::Result result;
        if (bus) result = KTPackageKit::getUpdates(*bus, package);
        std::vector<std::string> ids;
        for (const auto& p : result.packages) ids.push_back(p.id);
        const bool reached = result.reached, ok = result.ok();
        const std::string error = result.error.value_or("");
        ns::mainQueue().async([this, alive, userInitiated, reached, ok, error, ids] {
            if (alive.lock()) packageChecked(userInitiated, reached, ok, error, ids);
        });
    }));
}

void VLSoftwareUpdates::packageChecked(bool userInitiated, bool reached, bool ok, const std::string& error,
                                       const std::vector<std::string>& ids)
{
    namespace sub = VL::trace_subsystems;
    packageCheckInProgress_ = false;
    changed("versionCheckInProgress");
    // Without PackageKit no date is stored, so the interval test does not hold back the next
    // launch's check. Only a user who asked gets a message.
    if (!reached) {
        updatesTrace(sub::swupdate, 5, "No PackageKit: " + error);
        if (userInitiated && env_.inform) env_.inform(kThroughPackageManager);
        return;
    }
    const double now = std::chrono::duration<double>(env_.now().time_since_epoch()).count();
    // Stored as soon as PackageKit was reached, before the error test, so a failed check also
    // counts for the interval.
    env_.defaults->setObject(KTUpdater::kLastCheckTimeKey, ns::Value(ns::Date::fromUnixTime(now)));
    changed("checkForUpdateToolTip");
    if (!ok) {
        updatesTrace(sub::swupdate, 2, "The package manager's update check failed: " + error);
        if (userInitiated && env_.inform) env_.inform("The package manager could not look for updates: " + error);
        return;
    }
    if (ids.empty()) {
        VLFireUpdateEvent(kVLUpdateEventNotFound);
        if (userInitiated && env_.inform) env_.inform("Velmora is up to date.");
        return;
    }
    // Only the first package of the answer is offered; its version is taken from the package id.
    KTPackageKit::Package offered;
    offered.id = ids.front();
    const std::string version = offered.version();
    // A skipped version silences automatic checks only. A user who asks is offered it again, and a
    // newer version no longer equals the stored text.
    if (!userInitiated && env_.defaults->stringForKey(KTUpdater::kSkippedVersionKey) == version) {
        updatesTrace(sub::swupdate, 5, "Update item rejected (ignored) " + offered.id);
        return;
    }
    VLFireUpdateEvent(kVLUpdateEventFound);
    // Without a hook to ask the user the answer is "later", which neither stores a skipped version
    // nor installs anything.
    const int choice = env_.offerPackage ? env_.offerPackage(version) : int(KTUpdater::Choice::later);
    if (choice == int(KTUpdater::Choice::skip)) env_.defaults->setObject(KTUpdater::kSkippedVersionKey, ns::Value(version));
    if (choice != int(KTUpdater::Choice::install)) return;
    installPackage(offered.id);
}

void VLSoftwareUpdates::installPackage(const std::string& id)
{
    updatesTrace(VL::trace_subsystems::swupdate, 5, "Will install update " + id);
    // The agent does not run while its program is replaced.
    updateEvent(kVLUpdateEventWillInstall);
    // Raised again, since packageChecked has just cleared it, so that no check starts while the
    // installation runs and observers see it as progress.
    packageCheckInProgress_ = true;
    changed("versionCheckInProgress");
    auto bus = env_.systemBus ? env_.systemBus() : nullptr;
    std::weak_ptr<bool> alive = alive_;
    KT::async::default_queue().async(std::packaged_task<void()>([this, bus, id, alive] {
        KTPackageKit::Result result;
        if (bus) result = KTPackageKit::updatePackages(*bus, {id});
        const bool ok = result.ok();
        // The fallback text covers the case without a bus, where no call was made that could have
        // set an error.
        const std::string error = result.error.value_or("no package manager");
        ns::mainQueue().async([this, alive, ok, error] {
            if (!alive.lock()) return;
            packageCheckInProgress_ = false;
            changed("versionCheckInProgress");
            if (!ok) {
                updatesTrace(VL::trace_subsystems::swupdate, 1, "The package manager's update failed: " + error);
                if (env_.inform) env_.inform("The update was not installed: " + error);
                return;
            }
            // Reached only after a successful update, to end this process and start the bundle's
            // replaced program.
            env_.relaunch();
        });
    }));
}

std::string VLSoftwareUpdates::checkForUpdateTitle() const
{
    return "Check for updates automatically";
}

std::string VLSoftwareUpdates::checkForUpdateToolTip() const
{
    const auto last = lastCheckDate();
    if (!last) return "Update check has not been performed.";
    return "Last check: " + VLUpdateCheckDateText(*last) + ".";
}

// Passes on just the property's name, so an observer has to match these exact strings and read the
// value itself.
void VLSoftwareUpdates::changed(const char* property)
{
    if (observer_) observer_(property);
}

} // namespace velmora
