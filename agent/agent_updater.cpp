/*
 * Looks for a newer release of the main application and turns the finding into a notice, never an
 * installation. initializeUpdater waits for the end of the launch, then setUpUpdater builds the
 * delegate, the updater and VLSoftwareUpdates and applies the stored policy. From then on a
 * repeating timer on the given loop leads to timerFired, which weighs the last check and starts a
 * new one; settings notices and wakes start or stop that timer. Both routes end in
 * VLPostUpdateNotice, the feed through agentBestItem and the package through the offerPackage
 * callback. The agent's domain supplies the stage of the feed, while the main application's domain
 * holds the policy and the time of the last check.
 */
#include "agent/agent_updater.h"

#include <stdexcept>

#include "app/app_defaults.h"
#include "app/software_updates.h"
#include "app/velmora_controller.h"
#include "appframework/build_info.h"
#include "appframework/package_owner.h"
#include "appframework/power.h"
#include "appframework/service_host.h"
#include "appframework/software_updater.h"
#include "base/exception.h"
#include "base/version_numbers.h"
#include "platform/dbus/bus.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/task.h"
#include "trace/app_log.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace vigilor {

namespace {

void updaterTrace(std::uint16_t subsystem, std::uint8_t level, const std::string& text)
{
    // The text goes in as an argument of "%s" and not as the format, so a percent sign in a URL or
    // an item title is written as it stands. Without a global logger the line is dropped.
    if (auto log = KT::trace::global_logger()) log->write(subsystem, 0, level, "%s", text);
}

void swupdateTrace(std::uint8_t level, const std::string& text)
{
    updaterTrace(VL::trace_subsystems::swupdate, level, text);
}

// Each pass replaces the first "%s" still in the text, so the name must come before the version in
// the format. "%s version %s is available!" with "Velmora" and "3.1" becomes "Velmora version %s
// is available!", then "Velmora version 3.1 is available!". A format with fewer places leaves the
// remaining values out.
std::string filled(const char* format, const std::string& name, const std::string& version)
{
    std::string text = format;
    for (const std::string* value : {&name, &version}) {
        const auto at = text.find("%s");
        if (at == std::string::npos) break;
        text.replace(at, 2, *value);
    }
    return text;
}

// The major number is taken from the top eight bits of the packed 32-bit version.
std::uint32_t majorOf(const std::string& version)
{
    return KTVersionFromString(version) >> 24;
}

} // namespace

std::string VLUpdateNoticeText(const std::string& productName, const std::string& displayVersion,
                               const std::string& installedVersion)
{
    // Only a strictly higher major number earns the discount wording: 2.4 to 3.0 does, 2.4 to 2.5
    // does not.
    const bool upgrade = majorOf(installedVersion) < majorOf(displayVersion);
    return filled(upgrade ? kVLUpdateUpgradeFormat : kVLUpdateAvailableFormat, productName, displayVersion);
}

void VLPostUpdateNotice(const std::string& productName, const std::string& displayVersion,
                        const std::string& installedVersion)
{
    ns::Dict info{{VLTaskMessageLevelKey, std::int64_t(2)},
                  {VLTaskMessageKey, VLUpdateNoticeText(productName, displayVersion, installedVersion)},
                  {"force", true},
                  {kVLUpdateNoticeHeaderKey, kVLUpdateNoticeHeader}};
    ns::NotificationCenter::defaultCenter().post(VLTaskMessageNotification, std::move(info));
}

// The epoch ends at the first colon and the revision starts at the last dash, so dashes inside the
// upstream part survive: "1:2.5-rc1-3" becomes "2.5-rc1-3" and then "2.5-rc1". A version with
// neither mark comes back unchanged.
std::string VLUpstreamVersion(const std::string& debianVersion)
{
    std::string version = debianVersion;
    if (const auto colon = version.find(':'); colon != std::string::npos) version.erase(0, colon + 1);
    if (const auto dash = version.rfind('-'); dash != std::string::npos) version.erase(dash);
    return version;
}

// --- the delegate's agent forms ------------------------------------------------------------

std::shared_ptr<VLAgentUpdaterDelegate> VLAgentUpdaterDelegate::create(Environment environment)
{
    return std::shared_ptr<VLAgentUpdaterDelegate>(new VLAgentUpdaterDelegate(std::move(environment)));
}

std::int64_t VLAgentUpdaterDelegate::agentStage()
{
    const auto& defaults = environment().defaults;
    // The beta switch is asked first and returns at once, so neither the build's stage nor the
    // stored one counts while it is on.
    if (defaults->boolForKey(velmora::kVLBetaUpdateChannelKey)) return betaStage().value_or(0);
    if (const auto build = buildStage()) {
        swupdateTrace(7, "Using build specific stage");
        return *build;
    }
    const ns::Value stored = defaults->objectForKey(velmora::kVLAppcastStageKey);
    // A stored 0 is a valid stage, since the test asks whether there is an integer and not whether
    // it is non-zero. A missing value and one that is no integer both fall through to the default,
    // but only the missing one is traced as such.
    if (stored.isNull())
        swupdateTrace(7, "Missing stage");
    else if (stored.isNumber() && stored.int64())
        return *stored.int64();
    swupdateTrace(7, "Default stage used");
    return velmora::kVLDefaultAppcastStage;
}

std::string VLAgentUpdaterDelegate::agentFeedURL()
{
    std::string answer;
    // A fixed feed address wins outright; the stage is then not worked out at all, and its traces
    // do not appear.
    if (const auto fixed = environment().info.string(velmora::kVLFeedURLKey))
        answer = *fixed;
    else
        answer = castURLForStage(agentStage(), "feed.rss");
    swupdateTrace(6, "Update check using " + answer);
    return answer;
}

std::optional<KTAppcastItem> VLAgentUpdaterDelegate::agentBestItem(const KTAppcast& appcast, const ns::Bundle* host)
{
    if (appcast.items.empty()) return std::nullopt;
    const ns::Dict info = host ? host->infoDictionary() : ns::Dict{};
    const std::string installed = info.string("CFBundleShortVersionString").value_or("");
    // The loop stops at the first item that passes the validity test, so one appcast leads to at
    // most one notice. The order given by itemsByVersion therefore decides which release is
    // announced.
    for (const auto& item : itemsByVersion(appcast)) {
        if (!isAppcastItemValid(item, info)) continue;
        swupdateTrace(5, "Update item chosen " + item.title + ", " + item.versionString);
        const std::string name = host ? NSBundle::humanReadableName(*host) : info.string("CFBundleName").value_or("");
        swupdateTrace(5, "Posting update availble for " + item.title + ", " + item.versionString);
        VLPostUpdateNotice(name, item.displayVersionString, installed);
        break;
    }
    // Whatever was found, the updater itself is told of nothing newer.
    KTAppcastItem none;
    // For an installed 2.4.1 this gives "2"; the other fields keep their defaults.
    none.displayVersionString = std::to_string(majorOf(installed));
    return none;
}

std::optional<std::string> VLAgentUpdaterDelegate::feedURLStringForUpdater(KTUpdater&)
{
    return agentFeedURL();
}

std::optional<KTAppcastItem> VLAgentUpdaterDelegate::bestValidUpdateInAppcast(const KTAppcast& appcast,
                                                                              KTUpdater& updater)
{
    // The bundle is looked up by path at each check, and the local pointer keeps it alive during
    // the call. One that cannot be found is passed on as null, which agentBestItem treats as a
    // host without any information.
    const auto host = ns::Bundle::bundleWithPath(updater.environment().hostBundlePath);
    return agentBestItem(appcast, host.get());
}

// --- the set-up, its policy and its timer ---------------------------------------------------

VLAgentUpdater::Environment VLAgentUpdater::standardEnvironment(std::shared_ptr<ns::UserDefaults> agentDefaults,
                                                                std::shared_ptr<ns::UserDefaults> mainDefaults,
                                                                const std::string& mainBundlePath)
{
    Environment environment;
    environment.agentDefaults = std::move(agentDefaults);
    environment.mainDefaults = std::move(mainDefaults);
    environment.mainBundlePath = mainBundlePath;
    environment.serviceBase = KTServiceAddress("updates");
    // An override replaces the service address only when it names a host; otherwise the address
    // set above stays.
    if (const auto origin = KTServiceOriginOverride(); origin && !origin->host.empty())
        environment.serviceBase = origin->scheme + "://" + origin->host;
    return environment;
}

// Fills in only the collaborators the caller left empty. The system bus is wrapped in a function,
// so no connection is asked for until a check needs it. The default for the check itself has to
// wait for setUpUpdater, because it works through updates_.
VLAgentUpdater::VLAgentUpdater(Environment environment) : env_(std::move(environment))
{
    if (!env_.loop) env_.loop = ns::RunLoop::main();
    if (!env_.packageOwning) env_.packageOwning = [](const std::string& path) { return KTPackageOwningPath(path); };
    if (!env_.systemBus) env_.systemBus = [] { return dbus::Connection::shared(dbus::BusKind::system); };
}

VLAgentUpdater::~VLAgentUpdater()
{
    // The timer and both observers call back into this object, so they must be gone before it is.
    if (timer_) timer_->invalidate();
    auto& centre = ns::NotificationCenter::defaultCenter();
    if (launchToken_) centre.removeObserver(launchToken_);
    if (wakeToken_) centre.removeObserver(wakeToken_);
    // The current delegate is cleared only while it is still this object's, so that one set by
    // somebody else in the meantime stays in place.
    if (delegate_ && velmora::VLUpdaterDelegate::current() == delegate_) velmora::VLUpdaterDelegate::setCurrent(nullptr);
}

void VLAgentUpdater::initializeUpdater()
{
    // A second call does nothing, whether the launch is still awaited or the set-up has already
    // run.
    if (launchToken_ || setUp_) return;
    launchToken_ = ns::NotificationCenter::defaultCenter().addObserver(
        velmora::VLLaunchDidCompleteNotification, nullptr, nullptr, [this](const ns::Notification&) {
            auto& centre = ns::NotificationCenter::defaultCenter();
            // The member is emptied before the removal, so the destructor will not remove the same
            // observer again. From here on setUp_ is what stops a repeated registration.
            const auto token = launchToken_;
            launchToken_ = {};
            // The observer goes first, successful set-up or not.
            centre.removeObserver(token);
            setUpUpdater();
        });
}

bool VLAgentUpdater::setUpUpdater()
{
    if (setUp_) return updates_ != nullptr;
    // Set before the work starts, so a failed attempt is not repeated; later calls only report
    // whether updates_ was made.
    setUp_ = true;
    updaterTrace(0, 7, "Setting up the updater");
    try {
        // The exception is caught at the end of this same function, so a missing path ends like
        // any other failure of the set-up.
        if (env_.mainBundlePath.empty()) {
            swupdateTrace(2, "Main VL bundle not found!");
            swupdateTrace(1, "The updater has no bundle to check for");
            throw std::runtime_error("Updater framework could not be found");
        }
        const auto bundle = ns::Bundle::bundleWithPath(env_.mainBundlePath);
        const ns::Dict info = bundle ? bundle->infoDictionary() : ns::Dict{};
        velmora::VLUpdaterDelegate::Environment delegateEnvironment;
        delegateEnvironment.defaults = env_.agentDefaults;
        delegateEnvironment.info = info;
        const std::string base = env_.serviceBase;
        // The address is copied into the function, which keeps the delegate independent of this
        // object's lifetime; others may share the delegate.
        delegateEnvironment.serviceBase = [base] { return base; };
        const auto mainDefaults = env_.mainDefaults;
        delegateEnvironment.domainNamed = [mainDefaults](const std::string& identifier) -> std::shared_ptr<ns::UserDefaults> {
            // The main domain is answered with the object already in hand, so the delegate and the
            // updater work on the same instance. Other names get a new object, and an invalid name
            // gets null.
            if (mainDefaults && identifier == mainDefaults->domain()) return mainDefaults;
            return ns::UserDefaults::isValidDomainName(identifier) ? ns::UserDefaults::create(identifier) : nullptr;
        };
        delegate_ = VLAgentUpdaterDelegate::create(std::move(delegateEnvironment));
        velmora::VLUpdaterDelegate::setCurrent(delegate_);

        // The updater of the main bundle, whose state is the main
        // application's; it offers nothing and installs nothing.
        KTUpdater::Environment updaterEnvironment;
        updaterEnvironment.hostBundlePath = env_.mainBundlePath;
        updaterEnvironment.defaults = env_.mainDefaults;
        updaterEnvironment.session = env_.session;
        updaterEnvironment.offer = [](const KTAppcastItem&) { return KTUpdater::Choice::later; };
        updaterEnvironment.install = [](const std::string&, const std::string&) { return false; };
        updaterEnvironment.failed = [](const std::string& message) { swupdateTrace(2, "Update check failed: " + message); };
        // The updater reads its time from the loop's clock, as the timer's policy does, so both
        // judge the age of the last check by the same clock.
        updaterEnvironment.now = [this] { return now(); };
        auto updater = KTUpdater::create(std::move(updaterEnvironment));

        velmora::VLSoftwareUpdates::Environment environment;
        environment.defaults = env_.mainDefaults;
        environment.bundlePath = env_.mainBundlePath;
        environment.info = info;
        environment.serviceBase = env_.serviceBase;
        environment.package = env_.packageOwning(env_.mainBundlePath);
        environment.updater = updater;
        environment.delegate = delegate_;
        environment.systemBus = env_.systemBus;
        environment.now = [this] { return now(); };
        // A newer package is announced, and left to the main application.
        const std::string installed = environment.info.string("CFBundleShortVersionString").value_or("");
        const std::string name = bundle ? NSBundle::humanReadableName(*bundle) : std::string("Velmora");
        // The installed version and the name are copies made at the set-up, unlike the feed route,
        // which reads the bundle again at each check.
        environment.offerPackage = [installed, name](const std::string& version) {
            swupdateTrace(5, "Posting update availble for " + name + ", " + version);
            // Epoch and revision are removed before the major numbers are compared and the text is
            // built: "1:3.0-1" is announced as "3.0".
            VLPostUpdateNotice(name, VLUpstreamVersion(version), installed);
            return int(KTUpdater::Choice::later);
        };
        environment.relaunch = [] {};
        updates_ = std::make_unique<velmora::VLSoftwareUpdates>(std::move(environment));
        // The last check is the main application's too: it is stored at once.
        updates_->setChangeObserver([mainDefaults](const char* property) {
            // The string_view makes this a comparison of characters; two plain char pointers would
            // be compared by address. Changes of other properties cause no write.
            if (std::string_view(property) != "checkForUpdateToolTip" || !mainDefaults) return;
            ns::Error error;
            if (!mainDefaults->synchronize(&error))
                swupdateTrace(2, "The last update check was not stored: " + error.description());
        });
        // Comes after setChangeObserver, so that a change made during the initialisation is stored
        // as well.
        updates_->initializeUpdater();
    } catch (const std::exception& e) {
        // Returning here skips the policy and the observers below, so a failed set-up starts no
        // timer and listens to no notices.
        KT::print_exception(e, 567);
        return false;
    }
    // Filled in only now that updates_ exists; a check given by the caller is kept.
    if (!env_.check)
        env_.check = [this] {
            if (updates_) updates_->checkForUpdate(false);
        };

    applyPolicy();
    if (!observing_) {
        observing_ = true;
        if (auto center = env_.center ? env_.center() : nullptr)
            noticeToken_ = center->addObserver(velmora::kVLSettingsChangedNotification,
                                                    [this](const ns::DistributedNotificationCenter::Notice&) {
                                                        settingsChanged();
                                                    });
        wakeToken_ = ns::NotificationCenter::defaultCenter().addObserver(
            KTPowerDidWakeNotification, nullptr, nullptr, [this](const ns::Notification&) { didWake(); });
    }
    return true;
}

bool VLAgentUpdater::automaticChecksOn() const
{
    if (!env_.mainDefaults) return true;
    const ns::Dict stored = env_.mainDefaults->persistentDomain();
    const ns::Value* value = stored.find(velmora::kVLAutomaticallyCheckForUpdatesKey);
    // Only a clear "no" switches the checks off: a stored false or 0. A missing key, and a value
    // that yields neither a boolean nor an integer, count as on.
    const bool on = !value || (value->boolean() ? *value->boolean() : value->int64().value_or(1) != 0);
    if (!on) {
        swupdateTrace(5, "Not performing automatic update check (user disabled policy)");
        return false;
    }
    return true;
}

// Can be called at any time, because startTimer leaves a running timer alone and stopTimer ignores
// a missing one. A settings notice that does not alter the policy therefore does not shift the
// next firing.
void VLAgentUpdater::applyPolicy()
{
    if (automaticChecksOn()) {
        swupdateTrace(5, "Using automatic update check");
        startTimer();
    } else {
        stopTimer();
    }
}

// Wall time, which can be compared with the stored date of the last check. The timer is scheduled
// by the clock's other reading, now(), and the two must not be mixed.
std::chrono::system_clock::time_point VLAgentUpdater::now() const
{
    return env_.loop->clock()->wallNow();
}

std::optional<std::chrono::system_clock::time_point> VLAgentUpdater::lastCheckDate() const
{
    if (!env_.mainDefaults) return std::nullopt;
    const auto date = env_.mainDefaults->dateForKey(KTUpdater::kLastCheckTimeKey);
    if (!date) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(date->timeIntervalSince1970())));
}

void VLAgentUpdater::startTimer()
{
    if (timer_ && timer_->isValid()) return;
    std::chrono::seconds delay = kVLUpdateCheckShortestDelay;
    if (const auto last = lastCheckDate()) {
        // A last check 23 hours ago leaves 86,400 - 82,800 = 3,600 s. One two days ago gives
        // -86,400 s, which the next line raises to the shortest delay of 30 s, the same delay as
        // when no check is recorded.
        const auto due = std::chrono::round<std::chrono::seconds>(*last + kVLUpdateCheckPeriod - now());
        delay = std::max(due, kVLUpdateCheckShortestDelay);
    }
    timer_ = ns::Timer::create(env_.loop->clock()->now() + delay, kVLUpdateCheckPeriod, true,
                               [this](ns::Timer&) { timerFired(); });
    timer_->setTolerance(kVLUpdateCheckLeeway);
    timer_->schedule(*env_.loop);
    swupdateTrace(5, "Timer start (" + std::to_string(delay.count()) + "s delay)");
}

void VLAgentUpdater::stopTimer()
{
    if (!timer_) return;
    // Invalidated before it is released, so that the loop does not fire it again.
    timer_->invalidate();
    timer_.reset();
    swupdateTrace(5, "Timer stop");
}

bool VLAgentUpdater::timerRunning() const
{
    return timer_ && timer_->isValid();
}

std::optional<std::chrono::seconds> VLAgentUpdater::timerDelay() const
{
    if (!timerRunning()) return std::nullopt;
    return std::chrono::round<std::chrono::seconds>(timer_->fireDate() - env_.loop->clock()->now());
}

bool VLAgentUpdater::timerFired()
{
    // The leeway absorbs small shifts between the timer and the recorded check: with 5 s of the
    // day left the check goes ahead, with two hours left, after a check made by other means, it is
    // skipped. A skipped firing does not move the timer, whose next turn comes a full period later
    // unless it is started again.
    if (const auto last = lastCheckDate(); last && *last + kVLUpdateCheckPeriod - now() >= kVLUpdateCheckLeeway) {
        swupdateTrace(5, "Not performing automatic update check (interval policy: " + velmora::VLUpdateCheckDateText(*last) + ")");
        return false;
    }
    swupdateTrace(5, "Performing automatic update check");
    if (env_.check) env_.check();
    return true;
}

void VLAgentUpdater::settingsChanged()
{
    // The content of the notice is not used; the policy is read again from the stored domain.
    applyPolicy();
}

void VLAgentUpdater::didWake()
{
    swupdateTrace(7, "wake");
    if (!automaticChecksOn()) return;
    swupdateTrace(5, "Using automatic update check");
    // The stop is needed because startTimer returns early while a timer is valid, which would
    // leave the firing date set before the sleep.
    stopTimer();
    startTimer();
}

} // namespace vigilor
