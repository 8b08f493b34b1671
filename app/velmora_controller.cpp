/*
 * Runs the application's launch, from single-instance claim to finished main window, and routes
 * tool selections and quit requests. The will-finish stage prepares defaults, menu, logging and
 * updater, and a second copy hands its arguments to the running one there and exits. The
 * did-finish stage installs the selection receiver and its observers, shows the warnings, and
 * connects to the helper, whose callback runs launchCompletion() for the disk model, window and
 * pending files. Selections from other processes and the command line pass
 * VLCheckOutsideSelection, then the receiver, and come back through its hook to selectTool().
 * Callbacks that may outlive the controller mostly hold it weakly, and the window pointer stays
 * null until launchCompletion(), so its users test it.
 */
#include "app/velmora_controller.h"

#include "app/trace_log_rotation.h"

#include "app/email_notification_controller.h"
#include "app/system_notification_controller.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QApplication>
#include <QAction>
#include <QIcon>
#include <QWidget>

#include "app/analytics_controller.h"
#include "app/external_resources.h"
#include "app/fs_item_manager.h"
#include "app/main_menu.h"
#include "app/not_built.h"
#include "uikit/desktop_picture_window.h"
#include "app/single_instance.h"
#include "app/software_updates.h"
#include "app/tool_selection.h"
#include "app/ignivane/recovery_context.h"
#include "appframework/app_installer.h"
#include "appframework/gui/full_disk_access_prompt.h"
#include "appframework/gui/license_viewer.h"
#include "appframework/power.h"
#include "appframework/reference_clock.h"
#include "appframework/service_host.h"
#include "appframework/system_information.h"
#include "base/async_queue.h"

#include <future>
#include "base/text_log.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/distributed_notifications.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"
#include "platform/foundation/user_defaults.h"
#include "platform/volumes/mount_table.h"
#include "platform/qt/alert.h"
#include "tasks/daemon_disk_requests.h"
#include "tasks/helper_launcher.h"
#include "tasks/tool_registry.h"
#include "trace/app_log.h"
#include "trace/exit_hooks.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace velmora {

namespace {

// The Information tool: what "Velmora --device NAME" shows.
constexpr char kInformationTool[] = "C72F1147-F31C-438E-95A9-772B89DE9550";

// Built with the aliasing constructor on an empty pointer: get() gives the queue, but the use
// count is 0. A weak_ptr made from it would be expired from the start, so pass it on only as a
// shared_ptr.
std::shared_ptr<ns::Queue> mainQueuePointer()
{
    // The main queue lives for the process: a pointer that owns nothing.
    return std::shared_ptr<ns::Queue>(std::shared_ptr<ns::Queue>{}, &ns::mainQueue());
}


// The launch's arguments after its options (KTApplication::parseOptions's
// rule: "-name value" pairs, "--" or the first other argument ends them),
// made absolute.
std::vector<std::string> fileArguments()
{
    // With "Velmora -x 5 --device sdb a.img" started in /home/u, i goes 1, 3, 5 and stops at
    // "a.img", so the result is {"/home/u/a.img"}. Index 0 is the program itself and is skipped.
    const auto arguments = KTApplication::arguments();
    std::size_t i = 1;
    while (i < arguments.size()) {
        const std::string& a = arguments[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a.empty() || a[0] != '-') break;
        // An option holding "=" carries its value and takes one step. Otherwise a following
        // argument that is neither empty nor starts with "-" is taken as its value, so a bare
        // switch directly before a file swallows the file; "-v -- a.img" keeps it, because "--"
        // starts with a dash and then ends the options.
        const bool takesValue =
            a.find('=') == std::string::npos && i + 1 < arguments.size() && !arguments[i + 1].empty() &&
            arguments[i + 1][0] != '-';
        i += takesValue ? 2 : 1;
    }
    std::vector<std::string> files;
    char cwd[4096];
    const std::string here = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
    // Relative names are resolved here because a running instance that receives them may have
    // another working directory. An empty argument stays empty instead of turning into the
    // directory itself.
    for (; i < arguments.size(); ++i)
        files.push_back(arguments[i].empty() || arguments[i][0] == '/' ? arguments[i] : here + "/" + arguments[i]);
    return files;
}

// Empty means that no device was asked for. A value equal to the option's own name counts as none
// too, so "--device device" selects nothing.
std::string deviceArgument()
{
    const auto options = KTApplication::options();
    auto found = options.find("device");
    return found == options.end() || found->second == "device" ? std::string() : found->second;
}

// A path that statvfs cannot examine counts as writable: false means "not known to be read-only".
bool onReadOnlyVolume(const std::string& path)
{
    struct statvfs fs {};
    return ::statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY);
}

// Falls back to "Velmora" both without a main bundle and when its Info dictionary has no
// CFBundleName.
QString displayName()
{
    auto bundle = ns::Bundle::mainBundle();
    const auto name = bundle ? bundle->infoDictionary().string("CFBundleName") : std::nullopt;
    return QString::fromStdString(name.value_or("Velmora"));
}

// Prefers the SVG in the bundle and checks that it exists first, since a QIcon made from a missing
// file would show nothing. Without it the desktop's icon theme is asked, under the application's
// bus name.
QIcon applicationIcon()
{
    auto bundle = ns::Bundle::mainBundle();
    if (bundle) {
        const std::string path = bundle->bundlePath() + "/Contents/Resources/Velmora.svg";
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) return QIcon(QString::fromStdString(path));
    }
    return QIcon::fromTheme(kVLApplicationBusName);
}

} // namespace

// The one slot behind setDesktopParts() and desktopParts(). As a function-local static it is
// constructed on first use, so it can be filled before any controller exists.
static std::shared_ptr<VLDesktopParts>& desktopPartsSlot()
{
    static std::shared_ptr<VLDesktopParts> parts;
    return parts;
}

// Does nothing while no global logger is set. The step goes through "%s", so a percent sign in it
// is not read as a format.
void VLLaunchRecord(const char* step)
{
    if (auto log = KT::trace::global_logger()) log->write(VL::trace_subsystems::launch, 0, 7, "%s", step);
}

// Must be called before launchCompletion() runs: initializeDiskManager() takes the passphrase hook
// from the parts, and initializeUI() makes the window from them. Set later, they leave the launch
// without a main window.
void VelmoraController::setDesktopParts(std::shared_ptr<VLDesktopParts> parts)
{
    desktopPartsSlot() = std::move(parts);
}

const std::shared_ptr<VLDesktopParts>& VelmoraController::desktopParts()
{
    return desktopPartsSlot();
}

// Null when there is no shared application or when it is of another class, so the result needs a
// test before use.
std::shared_ptr<VelmoraController> VelmoraController::shared()
{
    return std::dynamic_pointer_cast<VelmoraController>(KTApplication::sharedApplication());
}

VelmoraController::VelmoraController() = default;

// The token is held without its type and cast back here; the cast must name the same type that
// applicationDidFinishLaunching() stored. The pointer is null if launching never got that far.
VelmoraController::~VelmoraController()
{
    if (localSelections_) {
        const auto* token = static_cast<const ns::NotificationCenter::ObserverToken*>(localSelections_.get());
        ns::NotificationCenter::defaultCenter().removeObserver(*token);
    }
}

// --- will finish launching ---------------------------------------------------------

void VelmoraController::applicationWillFinishLaunching(const ns::Notification* notification)
{
    // The registration, where the controller's class is first used.
    domains_ = DefaultsDomains::standard();
    // domains_ has to be set before this registration and before awakeFromNib(), which hands its
    // application domain to the promo observer. The result is kept because its domainExisted later
    // decides whether the external resources are loaded.
    auto bundle = ns::Bundle::mainBundle();
    defaults_ = VLRegisterApplicationDefaults(domains_, bundle ? bundle->versionString().value_or("") : "");
    KT::chrono::reference_clock::obtain_reference();
    awakeFromNib();

    VLLaunchRecord("willFinishLaunching");
    // The launcher's alerts (velmorad lost or not answering, a damaged
    // system file) as the application's own.
    VLSetHelperAlertHandler([](const std::string& title, const std::string& message, const std::string& button) {
        // Logged before the modal alert, which waits for the user, so the message is on record
        // even if nobody answers.
        VLLog(1, "%s: %s", title.c_str(), message.c_str());
        ns::alertWithStyle(ns::AlertStyle::Critical, title, message, {button})->runModal();
    });
    KT::log::set_logger(std::make_shared<VL::log_sink>());
    if (auto log = KT::trace::global_logger(); log && log->chained()) KT::log::set_level(7);
    // Placed before the migration, the job folder and the updater, so that a second copy leaves
    // without touching any of them.
    enforceSingleRunningInstance();
    if (::geteuid() != 0) VLMigrateOlderApplicationDomain(domains_);
    // The user's job folder of the drive monitor's unit.
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        // mkdir makes only one level, so each parent is made in turn: for /home/u these are
        // /home/u/.config, then /home/u/.config/systemd, then /home/u/.config/systemd/user. A
        // level that exists already just fails with EEXIST, and the result is ignored. An unset or
        // relative HOME skips the loop.
        std::string folder = home;
        for (const char* part : {"/.config", "/systemd", "/user"}) {
            folder += part;
            ::mkdir(folder.c_str(), 0755);
        }
    }
    VLApplication::applicationWillFinishLaunching(notification);
    applicationSupportPath();
    sharedApplicationSupportPath();
    VLLaunchRecord("KTPower");
    KTPower::power();
    // Known here already, so that the updater is left out on a limited
    // system.
    limitedSystem_ = minimalSystem() || KTMedia::isKestruneRecoveryVolumeAtMountedPath("/");
    if (!limitedSystem_) {
        VLLaunchRecord("updater");
        initializeUpdater();
    }
}

// Called during applicationWillFinishLaunching(). The null tests let it run again without a second
// notification centre, observer or menu; only the system information task and the menu's display
// name are repeated.
void VelmoraController::awakeFromNib()
{
    VLLaunchRecord("awakeFromNib");
    KT::async::default_queue().async(std::packaged_task<void()>([] {
        VLLaunchRecord("sys info");
        // Made and warmed here, off the main thread.
        (void)KTSystemInformation::systemInformation();
    }));
    VLLaunchRecord("UII");
    if (!distributed_)
        distributed_ = ns::DistributedNotificationCenter::create(dbus::Connection::shared(dbus::BusKind::session),
                                                                 mainQueuePointer());
    // Normally filled by the caller already; this covers a call that comes before the
    // registration.
    if (!domains_.application) domains_ = DefaultsDomains::standard();
    if (!promoObserver_) promoObserver_ = PromoIgnoreKVO::create(domains_.application, distributed_);
    if (!mainMenu_) {
        mainMenu_ = std::make_unique<VLMainMenu>();
        // The controller owns the menu, and the quit item keeps the lambda. A strong pointer in it
        // would form a cycle and the controller would never be destroyed.
        std::weak_ptr<KTApplication> weak = weak_from_this();
        if (QAction* quit = mainMenu_->quitItem())
            QObject::connect(quit, &QAction::triggered, [weak] {
                if (auto me = std::dynamic_pointer_cast<VelmoraController>(weak.lock())) me->terminateFromUser();
            });
    }
    mainMenu_->useDisplayName(displayName());
}

// Claims the role of the one running instance on the session bus and registers what later copies
// may ask of it. Three outcomes matter: with the claim made the launch goes on, with another
// instance found this process passes on its work and exits, and without a bus the launch goes on
// with a log line.
void VelmoraController::enforceSingleRunningInstance()
{
    std::weak_ptr<KTApplication> weak = weak_from_this();
    auto self = [weak] { return std::dynamic_pointer_cast<VelmoraController>(weak.lock()); };
    VLSingleInstance::Handlers handlers;
    handlers.activate = [self] {
        // The window is made only in launchCompletion(), so an activation that arrives during the
        // launch has no effect.
        if (auto me = self(); me && me->uiController_) me->uiController_->showWindow();
    };
    handlers.open = [self](const std::vector<std::string>& paths) {
        if (auto me = self()) me->applicationOpenFiles(paths);
    };
    handlers.quit = [self] {
        if (auto me = self()) me->terminate();
    };
    // The name comes from another process, so it is put into an ordinary selection and checked
    // like any other from outside. Auto-run is false: the Information tool is shown for the device
    // but not started.
    handlers.selectDevice = [self](const std::string& device) {
        auto me = self();
        if (!me) return;
        std::string why;
        if (auto checked = VLCheckOutsideSelection(ns::Dict{{kVLSelectionToolKey, kInformationTool},
                                                            {kVLSelectionAutoRunKey, false},
                                                            {kVLSelectionDeviceKey, device}},
                                                   why))
            me->toolSelectionReceived(*checked);
        else
            VLLog(2, "Tool selection refused: %s", why.c_str());
    };
    auto bus = dbus::Connection::shared(dbus::BusKind::session);
    VLSingleInstance::Outcome outcome;
    instance_ = VLSingleInstance::claim(bus, std::move(handlers), mainQueuePointer(), outcome);
    if (outcome == VLSingleInstance::Outcome::another) {
        // Handed over before the exit, since the files and the device of this command line exist
        // only in this process.
        VLSingleInstance::handOver(*bus, fileArguments(), deviceArgument());
        KT::guarded_exit(0, 1000);
    }
    if (outcome == VLSingleInstance::Outcome::noBus)
        VLLog(2, "No session bus: another running Velmora cannot be found");
}

// --- did finish launching ------------------------------------------------------------

void VelmoraController::applicationDidFinishLaunching(const ns::Notification* notification)
{
    VLLaunchRecord("didFinishLaunching");
    // Comes first because the steps below read limitedSystem_, among them the external resources
    // and the full disk access prompt.
    initializeBootEnvironment();

    std::weak_ptr<KTApplication> weak = weak_from_this();
    VLToolSelectionReceiver::Hooks hooks;
    hooks.launchComplete = [weak] {
        auto me = weak.lock();
        return me && me->launchComplete();
    };
    // False also while the controller is gone or the window is not made yet, so the receiver need
    // not tell these cases apart.
    hooks.mainWindowVisible = [weak] {
        auto me = std::dynamic_pointer_cast<VelmoraController>(weak.lock());
        QWidget* window = me && me->uiController_ ? me->uiController_->window() : nullptr;
        return window && window->isVisible();
    };
    hooks.select = [weak](const ns::Dict& selection) {
        if (auto me = std::dynamic_pointer_cast<VelmoraController>(weak.lock())) me->selectTool(selection);
    };
    hooks.checkForUpdate = [weak] {
        if (auto me = std::dynamic_pointer_cast<VelmoraController>(weak.lock())) me->checkForUpdate(false);
    };
    // A one-shot timer on the main run loop, so the receiver's delayed blocks run on the main
    // thread, where the window is used.
    hooks.after = [](std::chrono::milliseconds delay, std::function<void()> block) {
        ns::Timer::scheduled(*ns::RunLoop::main(), delay, false, [block](ns::Timer&) { block(); });
    };
    // The steady clock, because a change of the system's time must not stretch or cut short the
    // receiver's waiting times.
    hooks.now = [] { return std::chrono::steady_clock::now(); };
    // Has to exist before the observers below are added and before this launch's own device is
    // passed on: toolSelectionReceived() drops a selection while selections_ is null.
    selections_ = VLToolSelectionReceiver::create(std::move(hooks));
    // Selections of the user's other processes (the agent's), believed once
    // checked; the process's own.
    if (distributed_) {
        distributed_->setRefusalHandler([](const std::string& name, const std::string& why) {
            VLLog(2, "Notice %s refused: %s", name.c_str(), why.c_str());
        });
        tokens_.push_back(distributed_->addObserver(
            kVLSelectToolNotification, [weak](const ns::DistributedNotificationCenter::Notice& notice) {
                auto me = std::dynamic_pointer_cast<VelmoraController>(weak.lock());
                if (!me) return;
                std::string why;
                // A notice without user info is checked as an empty selection, so the check alone
                // decides about it. The reason it gives is only logged; the sender gets no answer
                // from here.
                if (auto checked = VLCheckOutsideSelection(notice.userInfo.value_or(ns::Dict{}), why))
                    me->toolSelectionReceived(*checked);
                else
                    VLLog(2, "Tool selection refused: %s", why.c_str());
            }));
    }
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        kVLSelectToolNotification, nullptr, nullptr, [weak](const ns::Notification& n) {
            if (auto me = std::dynamic_pointer_cast<VelmoraController>(weak.lock())) me->toolSelectionReceived(n.userInfo());
        });
    // Kept for the destructor, which removes the observer with it.
    localSelections_ = std::make_shared<ns::NotificationCenter::ObserverToken>(token);

    // The battery and antivirus warnings are left out when the bundle runs from the application's
    // distribution disk.
    if (!shouldAttemptInstallFromDistributionDisk()) {
        VLLaunchRecord("show warnings");
        displayBatteryWarning();
        displayAntivirusWarning();
    }
    // Loaded on a limited system, and on a first launch, recognized by the defaults domain not
    // having existed when the defaults were registered.
    if (limitedSystem_ || !defaults_.domainExisted) {
        VLLaunchRecord("loadExternalResources");
        loadExternalResources();
    }
    VLLaunchRecord("license");
    displayLicense();
    VLLaunchRecord("authenticate");
    authenticateNonAdminUser();
    VLLaunchRecord("full disk access");
    askForFullDiskAccess();
    VLLaunchRecord("show splash");
    // The splash stays up while the helper is being connected; launchCompletion() closes it once
    // the window has been made.
    displayInitializationNotice();

    // What this launch was given itself.
    if (const std::string device = deviceArgument(); !device.empty()) {
        std::string why;
        if (auto checked = VLCheckOutsideSelection(ns::Dict{{kVLSelectionToolKey, kInformationTool},
                                                            {kVLSelectionAutoRunKey, false},
                                                            {kVLSelectionDeviceKey, device}},
                                                   why))
            toolSelectionReceived(*checked);
        else
            VLLog(2, "Tool selection refused: %s", why.c_str());
    }
    if (auto files = fileArguments(); !files.empty()) applicationOpenFiles(files);

    VLLaunchRecord("install helper");
    // The second half of the launch waits in this callback, since the disk requests need the
    // helper. It holds a plain this, so the controller must still exist when it is called.
    installAndConnectToHelper([this] { launchCompletion(); });
    VLApplication::applicationDidFinishLaunching(notification);
}

void VelmoraController::initializeBootEnvironment()
{
    limitedSystem_ = minimalSystem() || KTMedia::isKestruneRecoveryVolumeAtMountedPath("/");
    // A recovery boot has no desktop of its own: the application's icon
    // covers every screen behind the windows.
    if (limitedSystem_) KTDesktopPictureWindow::sharedDesktop().setImage(applicationIcon().pixmap(512).toImage());
    auto bundle = ns::Bundle::mainBundle();
    // Stays false without a main bundle, and also when the volume cannot be examined.
    bundleReadOnly_ = bundle && onReadOnlyVolume(bundle->bundlePath());
}

// Finds the mount that holds the bundle and asks whether its mount point is a distribution disk:
// for a bundle at /media/v/Velmora.app on a volume mounted at /media/v, the path tested is
// /media/v. Without a bundle or a matching mount the answer is false.
bool VelmoraController::shouldAttemptInstallFromDistributionDisk() const
{
    auto bundle = ns::Bundle::mainBundle();
    if (!bundle) return false;
    std::error_code ec;
    const auto table = volumes::mount_table::read(volumes::default_mountinfo, ec);
    const auto at = table.locate(bundle->bundlePath(), ec);
    return at && KTMedia::isKestruneAppDistributionDiskAtMountedPath(at->mount.mount_point);
}

void VelmoraController::handleLaunchFromDistributionDisk()
{
    if (!shouldAttemptInstallFromDistributionDisk()) return;
    // The background monitor is stopped before the installer starts, so it is not running while
    // the installed application is replaced.
    killBackgroundMonitor();
    KTAppInstaller installer;
    installer.setAllowUserSpecificInstall(false);
    installer.setSilentInstall(true);
    auto bundle = ns::Bundle::mainBundle();
    if (!installer.installWithUpgradePath(velmoraPath(), bundle ? bundle->bundlePath() : std::string())) terminate();
}

// The process can end in two ways here: the installer calls the terminate callback itself, or it
// returns false and this method terminates. Without a main bundle the target path also stands in
// for the current one.
void VelmoraController::quitSelfAndLaunchApp(const std::string& path)
{
    KTAppInstaller installer;
    installer.setTerminate([this] { terminate(); });
    auto bundle = ns::Bundle::mainBundle();
    if (!installer.quitSelfAndLaunchApp(path, bundle ? bundle->bundlePath() : path)) terminate();
}

void VelmoraController::displayBatteryWarning()
{
    if (!KTPower::onBattery()) return;
    const long answer = criticalAlertWithMessage(
        "Disk Corruption Possibility",
        std::string("Your computer is currently on battery power. Use of Velmora while on battery power can greatly "
                    "reduce your battery time. If the battery loses power while Velmora is working with a disk, "
                    "corruption can occur; for this reason, Velmora should only be used while your computer is "
                    "connected to a power adapter."),
        std::string("Quit"), std::string("Continue"), std::nullopt);
    // Tied to the button order above: "Quit" is first and gives kAlertFirstButtonReturn. Swapping
    // the titles would make "Continue" end the application.
    if (answer == ns::kAlertFirstButtonReturn) terminate();
}

void VelmoraController::displayLicense()
{
    // Without the maker's service there is no agreement to show.
    if (KTServiceOriginSetting().host.empty()) return;
    KTLicenseController::performDefaultAgreementCheck();
}

// Asks for nothing itself; it only marks that authentication is still due. For root the flag is
// left as it was.
void VelmoraController::authenticateNonAdminUser()
{
    if (::geteuid() == 0) return;
    authenticationPending_ = true;
}

void VelmoraController::askForFullDiskAccess()
{
    if (limitedSystem_) return;
    std::vector<std::shared_ptr<ns::Bundle>> bundles;
    if (auto bundle = ns::Bundle::mainBundle()) bundles.push_back(bundle);
    KTAskForFullDiskAccess("Velmora requires full disk access for many of its utilities including Clone, Malware Scan "
                           "and Ignivane. If full disk access is not enabled, then these utilities will not be "
                           "available or will not operate as expected.",
                           bundles);
}

void VelmoraController::displayInitializationNotice()
{
    splash_ = VLOperationController::initializationNotice(applicationIcon(), displayName());
    splash_->showCentered();
}

// --- the launch's completion -----------------------------------------------------------

void VelmoraController::launchCompletion()
{
    // The order matters: the disk model gets its options and starts before the window is made, the
    // splash closes only after that, and media starts only with both a window and desktop parts.
    // launchDidComplete() comes last because it opens waiting files and announces a finished
    // launch.
    VLLaunchRecord("AA");
    VLAnalyticsController::sharedController();
    VLLaunchRecord("helper proxy");
    initializeHelperProxy();
    VLLaunchRecord("disk manager");
    initializeDiskManager();
    VLLaunchRecord("UI");
    addApplicationMenuItems();
    initializeUI();
    if (splash_) {
        splash_->close();
        splash_.reset();
    }
    VLLaunchRecord("media");
    if (uiController_ && desktopParts()) desktopParts()->startMedia(*this);
    VLLaunchRecord("complete");
    launchDidComplete();
}

void VelmoraController::initializeDiskManager()
{
    KTMediaControllerOptions options;
    options.useVolumeGroups = true;
    options.requests = VLMakeDaemonDiskRequests();
    if (desktopParts()) options.passphraseFor = desktopParts()->passphraseHook();
    // The shared options are set before mediaController() is called below, so that the model
    // starts with volume groups, the daemon's requests and the passphrase hook in place.
    KTMediaController::setSharedOptions(std::move(options));
    std::error_code ec;
    // A failed start is logged and the launch goes on. selectTool() therefore has to cope with a
    // missing media provider.
    if (auto controller = KTMediaController::mediaController(&ec))
        controller->monitorSMARTStatusWithPollInterval(3600000, 0);
    else
        VLLog(1, "The disk model did not start: %s", ec.message().c_str());
}

void VelmoraController::initializeUI()
{
    // The window, its overlays and its toolbar.
    if (desktopParts() && !uiController_) uiController_ = desktopParts()->makeUI(*this);
    if (!uiController_) VLLog(1, "This program has no main window");
    // Result mails of tool runs, and the task notifications (made already
    // where the program starts; here for any other program of the shell).
    VLEmailNotificationController::emailNotificationController();
    VLSystemNotificationController::shared();
}

// Asks whether quitting is allowed, at most one question at a time. The flag is set before
// applicationShouldTerminate(), so a second Quit while the question is open returns at once. A
// reply of now terminates, later leaves the decision to the callback, and any other reply only
// clears the flag.
void VelmoraController::terminateFromUser()
{
    if (terminationAsked_) return;
    std::weak_ptr<KTApplication> weak = weak_from_this();
    terminationAsked_ = true;
    const VLTerminateReply reply = applicationShouldTerminate([weak](bool quit) {
        auto me = std::dynamic_pointer_cast<VelmoraController>(weak.lock());
        if (!me) return;
        me->terminationAsked_ = false;
        if (quit) me->terminate();
    });
    // The flag stays set on this path and only the callback clears it. Whoever replies later must
    // therefore call back, even when the answer is no, or Quit would be ignored from then on.
    if (reply == VLTerminateReply::later) return;
    terminationAsked_ = false;
    if (reply == VLTerminateReply::now) terminate();
}

void VelmoraController::launchDidComplete()
{
    // The agent's decision, and every later change of its setting.
    initializeBackgroundMonitor();
    // Set before the waiting files are opened and before the notification is posted, so code run
    // by either already finds the launch complete.
    setLaunchComplete(true);
    launchDidComplete_ = true;
    if (!pendingItems_.empty()) {
        // Taken out of the member first, so that items added while these are being opened are not
        // mixed into the list in use. A moved-from vector has no guaranteed content; clear() makes
        // it empty for certain.
        const auto items = std::move(pendingItems_);
        pendingItems_.clear();
        openDroppedFiles(items);
    }
    // The suite's trace logs, off the main thread.
    KT::async::low_queue().async(std::packaged_task<void()>([] {
        if (const std::error_code ec = VLRotateTraceLogsNow())
            VLLog(2, "The trace logs were not rotated: %s", ec.message().c_str());
    }));
    setLaunchComplete(true);
    // The selection a restart into an Ignivane drive carried, taken from
    // velmorad now that it is reached.
    VLRecoveryContextLoader::Environment environment;
    environment.sendToolSelection = [](const ns::Dict& selection) { sendToolSelection(selection); };
    recoveryLoader_ = VLRecoveryContextLoader::start(std::move(environment));
    // Posted after the flags, the waiting files and the recovery loader, so observers find all of
    // these done or started.
    ns::NotificationCenter::defaultCenter().post(VLLaunchDidCompleteNotification, shared());
    // The launch's records reach the file now, not at the writer's next
    // idle flush.
    KT::trace::flush_global_logger(1);
}

void VelmoraController::toolSelectionReceived(const ns::Dict& selection)
{
    if (selections_) selections_->toolSelectionReceived(selection);
}

// The receiver's select hook ends here. A device takes precedence over a path, and a selection
// with neither does nothing. Missing keys mean an empty tool identifier, no auto-run and not from
// outside.
void VelmoraController::selectTool(const ns::Dict& selection)
{
    const std::string tool = selection.string(kVLSelectionToolKey).value_or("");
    const bool autoRun = selection.boolean(kVLSelectionAutoRunKey).value_or(false);
    const bool fromOutside = selection.boolean(kVLSelectionFromOutsideKey).value_or(false);
    if (const auto device = selection.string(kVLSelectionDeviceKey)) {
        // The two page markers arrive under the device key but name no device. They are passed on
        // as text; looked up as media they would only be reported as not found.
        if (*device == kVLMainPageMarker || *device == kVLMonitorPageMarker) {
            if (uiController_) uiController_->selectToolWithID(tool, std::vector<std::string>{*device}, autoRun, fromOutside);
            return;
        }
        // A missing provider and an unknown name, such as a drive unplugged since the selection
        // was made, end the same way: a log line, and the window keeps its present tool.
        auto provider = KTMediaController::mediaProvider();
        auto media = provider ? provider->mediaWithBSDName(*device) : nullptr;
        if (!media) {
            VLLog(2, "Media object for device %s not found.", device->c_str());
            return;
        }
        if (uiController_) uiController_->selectToolWithID(tool, media, autoRun, fromOutside);
        return;
    }
    if (const auto path = selection.string(kVLSelectionPathKey)) {
        if (uiController_) uiController_->selectToolWithID(tool, std::vector<std::string>{*path}, autoRun, fromOutside);
    }
}

} // namespace velmora
