// The controller's drive-monitor and uninstall methods: the monitor and the
// uninstaller with the application's own velmorad connection, alerts,
// analytics client, Trash and defaults.
#include "app/velmora_controller.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/background_monitor.h"
#include "app/uninstaller.h"
#include "appframework/app_analytics.h"
#include "appframework/helper_client.h"
#include "appframework/package_owner.h"
#include "appframework/trash.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/alert.h"
#include "platform/qt/desktop_services.h"
#include "tasks/helper_proxy.h"

namespace velmora {

namespace {

// The client pointer is loaded once and tested, so an event that comes while there is no client is
// dropped.
void analyticsMenuEvent(const std::string& name)
{
    if (auto* client = KT::Analytics::AppAnalytics::current.load()) client->addMenuEvent(name, nullptr);
}

void analyticsEvent(const std::string& name)
{
    if (auto* client = KT::Analytics::AppAnalytics::current.load())
        client->addEvent(name, nullptr, KT::Analytics::AppAnalytics::Async);
}

// Calls initializeBackgroundMonitor when "BackgroundMonitor" changes.
struct MonitorSettingObserver {
    // Kept here because the notification centre is given only the raw pointer as the sender to
    // watch.
    std::shared_ptr<ns::UserDefaults> defaults;
    ns::NotificationCenter::ObserverToken token;
    std::mutex mutex;
    // The setting's value as last seen, read and written in the callback under the mutex.
    ns::Value last;
    // Releasing the observer is what ends the observation.
    ~MonitorSettingObserver() { ns::NotificationCenter::defaultCenter().removeObserver(token); }
};

} // namespace

// Makes the monitor on first use, together with the observation of its setting; later calls return
// the same one. The controller must already be owned by a shared_ptr, or the weak reference below
// stays empty and limitedSystem answers true.
std::shared_ptr<VLBackgroundMonitor> VelmoraController::backgroundMonitor()
{
    if (monitor_) return monitor_;
    VLBackgroundMonitor::Environment env;
    // Weak because the controller owns the monitor, which owns this environment: a strong
    // reference would close the circle and none of them would be freed.
    std::weak_ptr<KTApplication> weak = weak_from_this();
    env.limitedSystem = [weak] {
        auto me = std::dynamic_pointer_cast<VelmoraController>(weak.lock());
        return !me || me->limitedSystem();
    };
    env.defaults = domains_.application;
    // Without a helper proxy this reports false, as it does for an installation that failed.
    env.installJob = [] {
        auto proxy = VLHelperProxy::shared();
        return proxy && proxy->installBackgroundMonitor();
    };
    env.uninstallJob = [] {
        if (auto proxy = VLHelperProxy::shared()) proxy->uninstallBackgroundMonitor();
    };
    if (auto bundle = ns::Bundle::mainBundle()) env.agentProgram = bundle->bundlePath() + "/Contents/MacOS/Vigilor";
    env.menuEvent = analyticsMenuEvent;
    env.event = analyticsEvent;
    env.confirmDisable = [] {
        return criticalAlertWithMessage(kVLDisableMonitorTitle, std::string(kVLDisableMonitorText),
                                        std::string("Cancel"), std::string("Disable Vigilor"), std::nullopt);
    };
    env.beep = [] { ns::beep(); };
    monitor_ = VLBackgroundMonitor::create(std::move(env));

    // The setting's observation: a change asks for a decision.
    auto observer = std::make_shared<MonitorSettingObserver>();
    observer->defaults = domains_.application ? domains_.application : ns::UserDefaults::standardUserDefaults();
    // Read before the observer is registered, so the first change to some other key isn't mistaken
    // for a change to this one.
    observer->last = observer->defaults->objectForKey(kVLBackgroundMonitorKey);
    // The callback holds weak references. A strong one to the observer would keep it alive from
    // inside the centre, and its destructor, the only place that removes the token, would never
    // run.
    std::weak_ptr<MonitorSettingObserver> watching = observer;
    std::weak_ptr<VLBackgroundMonitor> monitor = monitor_;
    observer->token = ns::NotificationCenter::defaultCenter().addObserver(
        ns::NSUserDefaultsDidChangeNotification, observer->defaults.get(), nullptr,
        [watching, monitor](const ns::Notification&) {
            auto o = watching.lock();
            auto m = monitor.lock();
            if (!o || !m) return;
            {
                // The lock covers the comparison alone. If initializeBackgroundMonitor writes to
                // the defaults, this callback may run again on the same thread, and a std::mutex
                // still held would then block for good.
                std::lock_guard lock(o->mutex);
                // The notification covers the whole defaults object, so the value tells whether
                // this key changed: with last at true and another key written, now is still true
                // and nothing happens.
                const ns::Value now = o->defaults->objectForKey(kVLBackgroundMonitorKey);
                if (now == o->last) return; // another key
                o->last = now;
            }
            m->initializeBackgroundMonitor();
        });
    // The lasting strong reference; without it the observer would go at the end of this method and
    // take its registration along.
    monitorObserver_ = observer;
    return monitor_;
}

void VelmoraController::initializeBackgroundMonitor()
{
    backgroundMonitor()->initializeBackgroundMonitor();
}

void VelmoraController::killBackgroundMonitor()
{
    backgroundMonitor()->killBackgroundMonitor();
}

void VelmoraController::disableBackgroundMonitor()
{
    backgroundMonitor()->disableBackgroundMonitor();
}

namespace {

// Gathers what the uninstaller needs. Some of the lambdas keep a reference to the controller, so
// the environment must not outlive it; the methods below use it within a single call.
VLUninstaller::Environment uninstallerEnvironment(VelmoraController& controller, const DefaultsDomains& domains)
{
    VLUninstaller::Environment env;
    // Creates the monitor if nothing has asked for it yet, and the lambdas share its ownership.
    auto monitor = controller.backgroundMonitor();
    env.killBackgroundMonitor = [monitor] { monitor->killBackgroundMonitor(); };
    env.uninstallJob = [] {
        if (auto proxy = VLHelperProxy::shared()) proxy->uninstallBackgroundMonitor();
    };
    env.initializeBackgroundMonitor = [monitor] { monitor->initializeBackgroundMonitor(); };
    env.owningPackage = [] {
        auto bundle = ns::Bundle::mainBundle();
        return bundle ? KTPackageOwningPath(bundle->bundlePath()) : std::nullopt;
    };
    env.trustedUninstall = [](bool moveBundle, const std::function<void()>& before) {
        return KTRunTrustedUninstall(moveBundle, before);
    };
    // Asked once, now, so the answer stays the same even after the bundle has been moved.
    const bool readOnly = controller.bundleOnReadOnlyVolume();
    env.bundleOnReadOnlyVolume = [readOnly] { return readOnly; };
    env.supportFolder = controller.applicationSupportPath();
    env.domains = {domains.application, domains.agent, domains.olderAgent};
    env.moveToTrash = [](const std::string& path) {
        // The bare user and group ids stand in when no account record is found for the user.
        const uid_t uid = ::getuid();
        KTConsoleUser user{uid, ::getgid(), {}};
        if (auto account = KTAccountForUser(uid)) user = *account;
        (void)KTMoveToTrash(path, user, std::chrono::system_clock::now());
    };
    // Needs three button titles: at() throws when the list is shorter.
    env.ask = [](const std::string& message, const std::string& informative, const std::vector<std::string>& buttons) {
        return KTGUIApplication::alertWithMessage(message, informative, buttons.at(0), buttons.at(1), buttons.at(2));
    };
    env.fail = [](const std::string& message, const std::string& informative) {
        ns::alertWithStyle(ns::AlertStyle::Critical, message, informative, {"OK"})->runModal();
    };
    env.menuEvent = analyticsMenuEvent;
    env.event = analyticsEvent;
    env.terminate = [&controller] { controller.terminate(); };
    // With no path to launch, the program still quits, only without starting again.
    env.relaunch = [&controller] {
        if (auto path = controller.velmoraPath()) controller.quitSelfAndLaunchApp(*path);
        else controller.terminate();
    };
    return env;
}

} // namespace

// Each of these three methods builds a fresh environment and a temporary uninstaller, so no state
// carries over from one call to the next.
void VelmoraController::uninstall()
{
    VLUninstaller(uninstallerEnvironment(*this, domains_)).uninstall();
}

bool VelmoraController::uninstallAndRelaunch(bool relaunch, bool removeSelf)
{
    return VLUninstaller(uninstallerEnvironment(*this, domains_)).uninstallAndRelaunch(relaunch, removeSelf);
}

int VelmoraController::uninstallSelf()
{
    return VLUninstaller(uninstallerEnvironment(*this, domains_)).uninstallSelf();
}

} // namespace velmora
