/*
 * Takes the agent from process start to quit. The first phase sets up the settings, the shared
 * controllers and the claim to be the session's one agent; the second starts the velmorad helper,
 * and only when that succeeds does launchCompletion() build analytics, disk model, UI, media lists
 * and task controller, in an order in which later steps use members set by earlier ones. Erases
 * asked for before the launch is complete are stored and run at its end. Entries in seams_, where
 * set, replace the calls to the world outside. Callbacks handed to shared services mostly hold
 * weak pointers, since they may fire after the application is gone.
 */
#include "agent/agent_application.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "agent/agent_alert_notification_controller.h"
#include "agent/agent_email_notifications.h"
#include "agent/agent_log_notification_controller.h"
#include "agent/agent_analytics.h"
#include "agent/agent_instance.h"
#include "agent/agent_log.h"
#include "agent/agent_main_menu.h"
#include "agent/agent_service_controller.h"
#include "agent/agent_session_events.h"
#include "agent/web_alert.h"
#include "agent/agent_sleep_controller.h"
#include "agent/agent_task_controller.h"
#include "agent/agent_tool_icons.h"
#include "agent/agent_tool_rules.h"
#include "agent/agent_ui_controller.h"
#include "agent/event_log.h"
#include "agent/event_log_viewer.h"
#include "agent/agent_updater.h"
#include "agent/background_process_monitor.h"
#include "agent/drive_health_monitor_task.h"
#include "agent/launch_items_monitor_task.h"
#include "agent/log_monitor_task.h"
#include "agent/agent_malware_scan_task.h"
#include "agent/malware_database_monitor_task.h"
#include "agent/prevent_disk_sleep_task.h"
#include "agent/file_manager_actions.h"
#include "agent/salvora_launch.h"
#include "agent/system_health_analyzation_engine.h"
#include "agent/time_zone_monitor.h"
#include "agent/velmora_launch.h"
#include "app/agent_prefs_controller.h"
#include "app/analytics_controller.h"
#include "app/daemon_launch.h"
#include "app/trace_log_rotation.h"
#include "agent/velmora_controller.h"
#include "app/velmora_controller.h"
#include "appframework/app_installer.h"
#include "appframework/power.h"
#include "appframework/reference_clock.h"
#include "base/async_queue.h"
#include "base/text_log.h"
#include "media/media_controller.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/distributed_notifications.h"
#include "platform/workspace/process_watcher.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/helper_launcher.h"
#include "tasks/helper_proxy.h"
#include "trace/app_log.h"
#include "trace/exit_hooks.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace vigilor {

namespace {

void launchTrace(int level, const std::string& text)
{
    // The text is passed as an argument, not as the format, so a percent sign in a path or message
    // is printed as it is. Without a global logger the line is dropped.
    if (auto log = KT::trace::global_logger()) log->write(VL::trace_subsystems::launch, 0, level, "%s", text.c_str());
}

// With no owner behind it, a weak pointer made from the result is expired from the start, so
// holders must keep the shared pointer itself.
std::shared_ptr<ns::Queue> mainQueuePointer()
{
    // The main queue lives for the process: a pointer that owns nothing.
    return std::shared_ptr<ns::Queue>(std::shared_ptr<ns::Queue>{}, &ns::mainQueue());
}

std::shared_ptr<dbus::Connection> sessionBus(const std::optional<std::string>& address)
{
    // No address means the process's shared session connection, an empty one means no bus at all,
    // and another text is opened as an address of its own. Callers must be ready for null.
    if (!address) return dbus::Connection::shared(dbus::BusKind::session);
    if (address->empty()) return nullptr;
    return dbus::Connection::openAddress(*address);
}

} // namespace

std::shared_ptr<VLAgentApplication> VLAgentApplication::shared()
{
    // Null when the process's application object is missing or of another class.
    return std::dynamic_pointer_cast<VLAgentApplication>(KTApplication::sharedApplication());
}

VLAgentApplication::VLAgentApplication() = default;
VLAgentApplication::~VLAgentApplication() = default;

long VLAgentApplication::alert(const std::string& title, const std::string& text,
                               const std::vector<std::string>& buttons)
{
    if (seams_.alert) return seams_.alert(title, text, buttons);
    auto button = [&](std::size_t i) {
        // Missing titles become absent buttons: one title gives button 0 and leaves 1 and 2 empty.
        // Titles beyond the third are not shown on this path.
        return i < buttons.size() ? std::optional<std::string>(buttons[i]) : std::nullopt;
    };
    return criticalAlertWithMessage(title, text, button(0), button(1), button(2));
}

// --- will finish launching ---------------------------------------------------------

void VLAgentApplication::applicationWillFinishLaunching(const ns::Notification* notification)
{
    // Comes first because the steps below, and later the whole launch, read their settings from
    // these domains.
    domains_ = seams_.defaultsFolder.empty() ? AgentDomains::standard() : AgentDomains::inFolder(seams_.defaultsFolder);
    std::string version;
    // The given version wins, then the bundle's; without either the defaults are registered with
    // an empty one.
    if (seams_.bundleVersion) {
        version = *seams_.bundleVersion;
    } else if (auto bundle = ns::Bundle::mainBundle()) {
        version = bundle->versionString().value_or("");
    }
    // Kept, because applicationDidFinishLaunching() asks it whether the main application's domain
    // existed and extends its registration.
    registered_ = VLRegisterAgentDefaults(domains_, version);
    // The agent's own tests of four tools, its notification controller and
    // its image lookup, before anything shared asks for them.
    VLInstallAgentToolRules();
    VLAgentAlertNotificationController::install(domains_.agent);
    VLEmailNotificationController::emailNotificationController();
    VLInstallAgentImageLookup(velmoraBundle());
    KT::chrono::reference_clock::obtain_reference();

    velmora::VLLaunchRecord("willFinishLaunching");
    // Installed before the helper is launched in the second phase, so that an alert raised while
    // connecting already finds its handler.
    installDaemonLossHandling();
    KT::log::set_logger(std::make_shared<VL::log_sink>());
    if (auto log = KT::trace::global_logger(); log && log->chained()) KT::log::set_level(7);
    // Placed ahead of the migration and the updater, so that a second agent leaves before it
    // touches the settings or looks for updates.
    enforceSingleRunningInstance();
    VLMigrateLiteAgentDomain(domains_);
    VLApplication::applicationWillFinishLaunching(notification);
    sharedApplicationSupportPath();
    applicationSupportPath();
    velmora::VLLaunchRecord("KTPower");
    KTPower::power();
    velmora::VLLaunchRecord("updater");
    initializeUpdater();
}

void VLAgentApplication::initializeUpdater()
{
    // An updater made earlier is kept, and without an entry in seams_ updates are checked.
    // Switched off, updater_ stays null.
    if (updater_ || !seams_.checkForUpdates.value_or(true)) return;
    // The main application's bundle: where it was found, else the one the
    // agent's program lies in.
    std::string bundlePath;
    if (const auto path = velmoraPath())
        bundlePath = *path;
    else if (auto bundle = velmoraBundle())
        bundlePath = bundle->bundlePath();
    // With neither a found path nor a bundle, bundlePath is still empty here and is passed on like
    // that.
    auto environment = VLAgentUpdater::standardEnvironment(domains_.agent, domains_.application, bundlePath);
    // Given as a function because center_ is still null at this point: initializeUI() creates it
    // later, and the updater sees it from then on.
    environment.center = [this] { return center_; };
    updater_ = std::make_unique<VLAgentUpdater>(std::move(environment));
    updater_->initializeUpdater();
}

void VLAgentApplication::initializeAnalytics()
{
    // Runs at most once, and only after the helper has started, as launchCompletion() calls it.
    if (!analytics_) analytics_ = velmora::VLAnalyticsController::sharedController(VLAgentAnalyticsEnvironment(domains_.agent));
}

void VLAgentApplication::installDaemonLossHandling()
{
    // Both handlers below are handed to the helper code and may be called after the application
    // has ended, so each call first tries to turn the weak pointer into a strong one.
    std::weak_ptr<KTApplication> weak = weak_from_this();
    auto self = [weak] { return std::dynamic_pointer_cast<VLAgentApplication>(weak.lock()); };
    VLSetHelperAlertHandler([self](const std::string& title, const std::string& message, const std::string& button) {
        VLLog(1, "%s: %s", title.c_str(), message.c_str());
        auto me = self();
        if (!me) return;
        // A replaced alert is shown on the calling thread, as is one asked for on the main thread.
        // From another thread it is queued, and the caller goes on without waiting for the answer.
        if (me->seams_.alert || ns::isMainThread()) {
            me->alert(title, message, {button});
            return;
        }
        // The application is looked up again inside the block, since it can end while the block
        // waits in the queue.
        ns::mainQueue().async([self, title, message, button] {
            if (auto me = self()) me->alert(title, message, {button});
        });
    });
    VLSetHelperReconnectDelay([self] {
        auto me = self();
        // The delay is zero unless the main application runs; then it is 15000 milliseconds, that
        // is 15 seconds, unless seams_ gives another.
        if (!me || !me->mainApplicationRunning()) return std::chrono::milliseconds(0);
        launchTrace(6, "velmorad died while Velmora runs: connecting again later");
        return me->seams_.reconnectDelay.value_or(std::chrono::milliseconds(15000));
    });
}

bool VLAgentApplication::mainApplicationRunning() const
{
    if (seams_.mainApplicationRunning) return seams_.mainApplicationRunning();
    auto bus = sessionBus(seams_.sessionBusAddress);
    // Without a bus the main application counts as not running: the reconnect delay is then zero
    // and launchDidComplete() rotates the logs.
    return bus && dbus::nameHasOwner(*bus, velmora::kVLApplicationDomain);
}

void VLAgentApplication::enforceSingleRunningInstance()
{
    std::weak_ptr<KTApplication> weak = weak_from_this();
    VLAgentInstance::Outcome outcome;
    // The result of the claim arrives in outcome, which is read right after the call, while the
    // two callbacks may run much later and so hold the weak pointer.
    instance_ = VLAgentInstance::claim(
        sessionBus(seams_.sessionBusAddress),
        [weak] {
            if (auto me = weak.lock()) me->terminate();
        },
        mainQueuePointer(), outcome, [weak](std::vector<std::string> paths) {
            // After the answer: the erase's alerts wait for the user, the
            // file manager's command does not.
            mainQueuePointer()->async([weak, paths = std::move(paths)]() mutable {
                // Paths can arrive while the launch is still going on; secureErase() then stores
                // them instead of starting.
                if (auto me = std::dynamic_pointer_cast<VLAgentApplication>(weak.lock()))
                    me->secureErase(std::move(paths));
            });
        });
    if (outcome == VLAgentInstance::Outcome::another) {
        launchTrace(6, "Another Vigilor runs in this session");
        // Leaves with status 0: a second start is not treated as an error.
        KT::guarded_exit(0, 1000);
    }
    // Having no bus does not stop the launch; the agent runs on without knowing of others.
    if (outcome == VLAgentInstance::Outcome::noBus)
        VLLog(2, "No session bus: another running Vigilor cannot be found");
}

// --- did finish launching ------------------------------------------------------------

void VLAgentApplication::applicationDidFinishLaunching(const ns::Notification* notification)
{
    velmora::VLLaunchRecord("didFinishLaunching");
    // The agent's bundle never lies on a distribution disk of its own: the
    // battery and antivirus warnings are the main application's.
    velmora::VLLaunchRecord("show warnings");
    // The external values are laid over the registered ones, so a key in both takes the external
    // value, and the merged set is registered as a whole. With {a: 1, b: 2} registered and {b: 3}
    // external, the result is {a: 1, b: 3}.
    if (!registered_.mainDomainExisted) {
        velmora::VLLaunchRecord("loadExternalResources");
        if (auto resources = externalResources()) {
            ns::Dict registration = registered_.registration;
            for (const auto& [key, value] : *resources) registration.set(key, value);
            domains_.agent->registerDefaults(registration);
        }
    }
    // Agreement, authentication, Full Disk Access and the splash belong to
    // the main application.
    velmora::VLLaunchRecord("license");
    velmora::VLLaunchRecord("authenticate");
    velmora::VLLaunchRecord("full disk access");
    velmora::VLLaunchRecord("show splash");
    velmora::VLLaunchRecord("install helper");
    // Not a background step: on success launchCompletion() has run to its end before the base
    // class is told below that launching finished.
    installAndConnectToHelper([this] { launchCompletion(); });
    VLApplication::applicationDidFinishLaunching(notification);
}

int VLAgentApplication::launchHelper(const std::string& daemonPath)
{
    // Checked before the daemon is started, so a missing main application gives its own code
    // instead of a failed launch.
    if (!seams_.velmoraBundleKnown.value_or(velmoraBundle() != nullptr)) {
        VLLogConsole(10, "Velmora application not found.");
        return kVLAgentMainApplicationMissing;
    }
    int rc = 0;
    if (seams_.launch) {
        rc = seams_.launch(daemonPath);
    } else {
        // The application itself is passed as the delegate for the launcher's questions; a class
        // that does not implement it would give null.
        auto self = std::dynamic_pointer_cast<VLUiDelegate>(shared_from_this());
        rc = VLLaunchHelperWithArgs(daemonPath, {}, self, limitedSystem());
    }
    // The launcher's code is turned into the agent's own, and that is the number the failure alert
    // shows.
    if (rc == kVLLaunchComponentsDiffer) {
        VLLog(10, "components don't match, reinstall required");
        return kVLAgentComponentsDiffer;
    }
    return rc;
}

void VLAgentApplication::installAndConnectToHelper(const std::function<void()>& completion)
{
    const std::string daemonPath = sharedApplicationSupportPath() + "/velmorad";
    // 0 is the one value that counts as success. With another code the completion is not called,
    // so no UI, disk model or task controller is built.
    const int rc = launchHelper(daemonPath);
    if (rc == 0) {
        completion();
        return;
    }
    launchTrace(6, "Launch helper failed: " + std::to_string(rc));
    if (const auto path = velmoraPath()) {
        // The code is added to the text, so a result of 5 ends it with "(5)".
        const long answer = alert(kVLAgentLaunchFailureTitle,
                                  std::string(kVLAgentSecondaryFailureText) + " (" + std::to_string(rc) + ")",
                                  {kVLOpenVelmoraButton, kVLQuitButton});
        // 1000 is the answer for the first button, here the one that opens Velmora; with another
        // answer the agent just ends.
        if (answer == 1000) {
            if (seams_.openMainApplication) {
                seams_.openMainApplication(*path);
            } else {
                KTAppInstaller installer;
                // The installer gets the agent's own way to quit, so that leaving for the main
                // application goes through terminate() too.
                installer.setTerminate([this] { terminate(); });
                auto bundle = ns::Bundle::mainBundle();
                installer.quitSelfAndLaunchApp(*path, bundle ? bundle->bundlePath() : *path);
            }
        }
    } else {
        // With no path there is nothing to open, so quitting is the one choice offered.
        alert(kVLAgentLaunchFailureTitle, kVLAgentNotFoundText, {kVLQuitButton});
    }
    // Each failure ends here, whatever the user answered: the agent does not run on without its
    // helper.
    terminate();
}

// --- the launch's completion -----------------------------------------------------------

void VLAgentApplication::launchCompletion()
{
    // The order is needed. The disk manager creates the delegate that initializeMedia() uses, the
    // UI must exist before the media lists and the task controller are handed to it, and
    // launchDidComplete() comes last because it lets waiting erases run.
    velmora::VLLaunchRecord("AA");
    initializeAnalytics();
    velmora::VLLaunchRecord("helper proxy");
    initializeHelperProxy();
    velmora::VLLaunchRecord("disk manager");
    initializeDiskManager();
    velmora::VLLaunchRecord("UI");
    initializeUI();
    VLStartWebAlertsAndPromotions(domains_.agent);
    velmora::VLLaunchRecord("media");
    initializeMedia();
    initializeTaskController();
    velmora::VLLaunchRecord("complete");
    launchDidComplete();
}

void VLAgentApplication::initializeHelperProxy()
{
    // Sends the settings as they stand at this moment; without a proxy the step is passed over.
    if (auto proxy = VLHelperProxy::shared()) proxy->setPreferences(stripResources(domains_.agent->dictionaryRepresentation()));
    // The drives a test build presents as physical get their scheduled
    // scans as real drives do.
    velmora::VLLoadDrivesPresentedAsPhysical();
    auto bundle = ns::Bundle::mainBundle();
    logWithLevel(3, "%s @ \"%s\"", description().c_str(), bundle ? bundle->bundlePath().c_str() : "");
}

void VLAgentApplication::initializeUI()
{
    // A second call must not build a second controller and watcher.
    if (uiController_) return;
    // The window commands of a menu bar the agent does not show.
    if (!mainMenu_) mainMenu_ = std::make_unique<VLAgentMainMenu>();
    // Everything that depends on the bus is optional: without it center_ stays null and the main
    // application's end is not watched, but the UI is still built.
    auto bus = sessionBus(seams_.sessionBusAddress);
    if (bus && !center_) center_ = ns::DistributedNotificationCenter::create(bus, mainQueuePointer());
    if (center_)
        center_->setRefusalHandler([](const std::string& name, const std::string& why) {
            VLLog(2, "Notice %s refused: %s", name.c_str(), why.c_str());
        });
    VLAgentUIController::Environment env;
    env.agent = domains_.agent;
    env.application = domains_.application;
    env.center = center_;
    env.velmoraPath = velmoraPath();
    if (auto bundle = ns::Bundle::mainBundle()) env.bundleVersion = bundle->shortVersionString().value_or("");
    env.openVelmora = [](const std::string& path) {
        VLLaunchVelmoraWithToolSelection(path, std::nullopt, VLDefaultVelmoraLaunchEnvironment());
    };
    // Looked up once. When Salvora is not found the entry stays empty, which is how the UI
    // controller can tell that there is nothing to open.
    if (auto salvora = VLFindSalvora())
        env.openSalvora = [application = *salvora] {
            if (!KTRecoveryDiskApplicationsMenu::launch(application))
                VLLog(2, "Salvora could not be started: %s", application.path.c_str());
        };
    // A bare this is enough here, because the function is handed to uiController_, which the
    // application owns.
    env.showPreferences = [this] { velmora::VLAgentPrefsController::showWindow(nullptr, domains_.agent); };
    // The event log saves itself at quit; the viewer reopens when it was
    // open at the last quit.
    VLEventLog::eventLog();
    VLAgentLogNotificationController::logNotificationController();
    VLEventLogViewer::eventLogViewer();
    env.showEventViewer = [] { VLEventLogViewer::eventLogViewer()->showWindow(); };
    // Has to come before env is moved into the UI controller below, after which its entries can no
    // longer be relied on.
    VLDriveHealthMonitorTask::setEventViewerOpener(env.showEventViewer);
    std::weak_ptr<KTApplication> weak = weak_from_this();
    // Quitting from the UI goes through the weak pointer, so a late command after the
    // application's end does nothing.
    env.quit = [weak] {
        if (auto me = weak.lock()) me->terminate();
    };
    uiController_ = std::make_unique<VLAgentUIController>(std::move(env));
    // The main application's end: its bus name goes.
    if (bus) {
        watcher_ = std::make_unique<workspace::process_watcher>(bus, mainQueuePointer());
        // The UI controller is checked as well as the application, because the notice may come
        // when one of them is already gone. The watch lasts as long as mainQuit_ is kept.
        mainQuit_ = watcher_->watch_bus_name(velmora::kVLApplicationDomain, [weak] {
            auto me = std::dynamic_pointer_cast<VLAgentApplication>(weak.lock());
            if (me && me->uiController_) me->uiController_->appKilled();
        });
    }
    uiController_->showWindow();
    launchTrace(6, "UI initialized, going live");
}

void VLAgentApplication::initializeDiskManager()
{
    // Created even if the disk model fails below, so initializeMedia() can still set up its lists.
    mediaDelegate_ = VelmoraController::create(domains_.agent);
    // Before the disk model starts, so that both hear its first discovery:
    // the health scores and the warnings about critical drives.
    vigilor::VLSystemHealthAnalyzationEngine::healthEngine();
    VLDriveHealthMonitorTask::startAtInitialDiscovery();
    std::error_code ec;
    // A failure is logged and the launch goes on: the agent then runs without the disk model.
    if (auto controller = KTMediaController::mediaController(&ec)) {
        mediaDelegate_->attachToMediaController(*controller);
        // Flag 1: every capable whole disk's status is reported, good ones too.
        controller->monitorSMARTStatusWithPollInterval(3600000, 1);
    } else {
        VLLog(1, "The disk model did not start: %s", ec.message().c_str());
    }
}

void VLAgentApplication::initializeMedia()
{
    // The delegate is made by initializeDiskManager(), which therefore has to run first.
    if (!mediaDelegate_) return;
    // One maker for both lists: sink(false) feeds the devices and sink(true) the volumes. A list
    // that arrives while there is no UI controller is dropped, which is why initializeUI() runs
    // earlier.
    auto sink = [this](bool volumes) {
        return [this, volumes](const KTMediaList& list) {
            if (!uiController_) return;
            if (volumes)
                uiController_->setVolumes(list);
            else
                uiController_->setDevices(list);
        };
    };
    mediaDelegate_->initializeMedia(ns::NotificationCenter::defaultCenter(), ns::RunLoop::main(), sink(false),
                                    sink(true));
    // Media the disk model announced before the lists were followed: the
    // same object given again changes nothing.
    std::error_code ec;
    // Must follow initializeMedia() on the delegate; added before it, the media would not find the
    // lists' receivers in place.
    if (auto controller = KTMediaController::mediaController(&ec))
        for (const auto& m : controller->media()) mediaDelegate_->mediaAdd(m);
}

namespace {

// The task controller's watch of background exception programs, kept by
// the process's background process monitor.
class BackgroundProcessWatch : public VLBackgroundProcessWatch {
public:
    void watchProcesses(const std::vector<std::string>& names) override
    {
        // The old names are given back first. After watching {"a"}, a call with {"b"} stops "a"
        // and then watches "b"; were watched_ simply overwritten, "a" could no longer be stopped
        // by name.
        stopWatching();
        watched_ = names;
        VLBackgroundProcessMonitor::backgroundProcessMonitor()->watchForProcesses(watched_);
    }
    void stopWatching() override
    {
        // An empty list means that nothing is being watched, so a repeated stop does not reach the
        // monitor.
        if (watched_.empty()) return;
        VLBackgroundProcessMonitor::backgroundProcessMonitor()->stopWatchingForProcesses(watched_);
        watched_.clear();
    }

private:
    // The names handed to the monitor and not yet taken back; stopping must pass exactly these.
    std::vector<std::string> watched_;
};

} // namespace

void VLAgentApplication::initializeTaskController()
{
    // A second call would replace the controller that the UI and the session events already point
    // to.
    if (taskController_) return;
    auto systemBus = dbus::Connection::shared(dbus::BusKind::system);
    timeZoneMonitor_ = VLTimeZoneMonitor::create({systemBus, "/etc/localtime", nullptr});
    sleepGuard_ = VLMakeAgentSleepController(KTPower::power(), {domains_.agent, {}, {}, nullptr, {}});

    VLAgentTaskController::Environment env;
    env.defaults = domains_.agent;
    // The malware scans read the user's choices ("monitorScanForMalware",
    // "monitorMoveMalwareToTrash") where Vigilor's preferences keep them.
    auto scanEnvironment = VLAgentMalwareScanTask::environment();
    // Defaults that were set earlier are kept; only a missing entry is filled with the agent's
    // domain.
    if (!scanEnvironment.defaults) scanEnvironment.defaults = domains_.agent;
    VLAgentMalwareScanTask::setEnvironment(std::move(scanEnvironment));
    std::error_code ec;
    auto model = KTMediaController::mediaController(&ec);
    // A bare pointer that owns nothing, and null when the disk model did not start.
    env.media = model.get();
    // An idle run waits while the file manager's erase runs its tasks.
    env.servicesTasksRunning = [] { return VLAgentServiceController::serviceController()->serviceTasksRunning(); };
    // The monitors are passed as functions, so they are asked for when the task controller calls
    // them and not while it is being set up.
    env.launchItemMonitor = []() -> std::shared_ptr<VLTask> { return VLLaunchItemsMonitorTask::systemLaunchItemMonitor(); };
    env.logMonitor = [] { return VLLogMonitorTask::kernelLogMonitor(); };
    env.malwareDatabaseMonitor = []() -> std::shared_ptr<VLTask> {
        return VLMalwareDatabaseMonitorTask::systemMalwareDatabaseMonitor();
    };
    // Entered here as well as where it is defined, so that the program
    // links it whatever the archive's order.
    VLTask::registerTaskClass(VLPreventDiskSleepTask::taskClass());
    taskController_ = VLAgentTaskController::create(std::move(env));
    // Makes this controller the shared one before the UI, the background watch and the known
    // drives are connected to it.
    VLAgentTaskController::installShared(taskController_);
    // The drives' submenus list this controller's tasks.
    if (uiController_) uiController_->setTaskController(taskController_);
    // Each exchange of the watched names goes through this one object, which remembers what it
    // handed to the process's monitor.
    taskController_->setBackgroundMonitor(std::make_shared<BackgroundProcessWatch>());

    VLAgentSessionEvents::Environment events;
    events.systemBus = systemBus;
    events.sessionBus = sessionBus(seams_.sessionBusAddress);
    // The session events must not keep the controller alive. Each handler takes a strong pointer
    // for the length of its call, and an event after the controller's end is ignored.
    const std::weak_ptr<VLAgentTaskController> weak = taskController_;
    VLAgentSessionEvents::Handlers handlers;
    handlers.uiModeDidChange = [weak](int mode) {
        if (auto c = weak.lock()) c->systemUIModeDidChange(mode);
    };
    handlers.displaysDidSleep = [weak] {
        if (auto c = weak.lock()) c->displaysDidSleep();
    };
    handlers.displaysDidWake = [weak] {
        if (auto c = weak.lock()) c->displaysDidWake();
    };
    handlers.willShutdown = [weak] {
        if (auto c = weak.lock()) c->willShutdown();
    };
    // Connected before the known drives are added below. Both buses may be null, and the object is
    // kept so that the handlers stay in place.
    sessionEvents_ = VLAgentSessionEvents::create(std::move(events), std::move(handlers));
    // The drives the disk model knows already; later ones come by notification.
    if (model)
        for (const auto& m : model->media()) taskController_->mediaAdd(m);
}

void VLAgentApplication::launchDidComplete()
{
    // Asked once, so the choice about the logs rests on whether the main application runs at this
    // moment.
    const bool mainRunning = mainApplicationRunning();
    if (mainRunning) {
        launchTrace(6, "VL is running; skipping log expire.");
    } else {
        std::function<void()> rotate = seams_.rotateLogs;
        if (!rotate)
            rotate = [] {
                if (const std::error_code ec = velmora::VLRotateTraceLogsNow())
                    VLLog(2, "The trace logs were not rotated: %s", ec.message().c_str());
            };
        // Queued at low priority, so the end of the launch does not wait for the rotation.
        KT::async::low_queue().async(std::packaged_task<void()>(std::move(rotate)));
    }
    // Has to be set before the stored erase is run: secureErase() looks at this flag and would
    // otherwise put the paths back into the store.
    setLaunchComplete(true);
    installFileManagerScript();
    // The erase the command line brought runs once the launch is over: its
    // alerts wait for the user.
    if (auto pending = VLTakePendingSecureErase(); !pending.empty()) {
        std::weak_ptr<KTApplication> weak = weak_from_this();
        // Queued instead of called, so that this function can finish with its notice and its log
        // first; the paths are moved into the block, not copied.
        mainQueuePointer()->async([weak, pending = std::move(pending)]() mutable {
            if (auto me = std::dynamic_pointer_cast<VLAgentApplication>(weak.lock())) me->secureErase(std::move(pending));
        });
    }
    // Posted after the flag is set, so an observer that asks already finds the launch complete.
    ns::NotificationCenter::defaultCenter().post(velmora::VLLaunchDidCompleteNotification, shared());
    KT::trace::flush_global_logger(1);
}

void VLAgentApplication::secureErase(std::vector<std::string> paths)
{
    if (!launchComplete()) {
        // Served when the launch completes, with velmorad reached.
        auto pending = VLTakePendingSecureErase();
        // New paths go behind those already waiting. With "/a" stored and "/b" and "/c" asked for,
        // the store holds "/a", "/b", "/c", and one erase takes them all.
        pending.insert(pending.end(), paths.begin(), paths.end());
        VLSetPendingSecureErase(std::move(pending));
        return;
    }
    VLLog(5, "Secure erase asked for %zu items", paths.size());
    // From here on the service controller does the work and shows the alerts; the paths are handed
    // over as they came.
    VLAgentServiceController::serviceController()->secureEraseService(paths);
}

void VLAgentApplication::installFileManagerScript()
{
    // The mark in the agent's settings makes this a step of the first launch; later ones return
    // here.
    if (!domains_.agent || domains_.agent->boolForKey(kVLNautilusScriptInstalledKey)) return;
    // $XDG_DATA_HOME, else $HOME/.local/share (the account's home without $HOME).
    const char* data = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    std::string dataHome;
    // Relative values are passed over at each step, so that the script does not land in a folder
    // that depends on the working directory. With no XDG_DATA_HOME and HOME set to /home/u, the
    // result is /home/u/.local/share.
    if (data && data[0] == '/')
        dataHome = data;
    else if (home && home[0] == '/')
        dataHome = std::string(home) + "/.local/share";
    else if (const struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
        dataHome = std::string(pw->pw_dir) + "/.local/share";
    const auto bundle = ns::Bundle::mainBundle();
    // Leaves before the mark is set, so a launch without a bundle or a usable folder is followed
    // by another try at the next one.
    if (!bundle || dataHome.empty()) return;
    // The script gets the full path of the agent's program inside its bundle, so moving the bundle
    // later leaves it pointing at the old place.
    const std::string program = bundle->bundlePath() + "/Contents/MacOS/Vigilor";
    if (VLInstallNautilusScript(dataHome, program)) VLLog(5, "Nautilus script installed in %s", dataHome.c_str());
    // Once: a script the user removed is not put back.
    domains_.agent->setObject(kVLNautilusScriptInstalledKey, ns::Value(true));
}

void VLAgentApplication::applicationWillTerminate(const ns::Notification* notification)
{
    // The UI controller is told first, while the things it uses still exist; there may be none
    // when the launch failed.
    if (uiController_) uiController_->applicationShouldTerminate();
    VLApplication::applicationWillTerminate(notification);
    // Comes last, so that exit guards taken during the two steps above are waited for as well,
    // within the given limit.
    KT::wait_for_exit_guards(1000);
}

} // namespace vigilor
