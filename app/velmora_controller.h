// The main application's controller: the one application object of the
// process (a VLApplication), whose launch runs in this order, each step
// writing its record (trace subsystem 1007 "launch", event 0, level 7):
//
//   +initialize, awakeFromNib, sys info, UII            the defaults, the menu
//   willFinishLaunching, KTPower, updater               one instance, the logger
//   didFinishLaunching, show warnings,                  boot environment, battery
//   loadExternalResources, license, authenticate,
//   full disk access, show splash, install helper       the splash, velmorad
//   AA, helper proxy, disk manager, UI, media, complete  the launch's completion
//
// then posts "VLLaunchDidCompleteNotification" once. The steps of later
// parts of the application do nothing yet (app/not_built.h).
//
// The program's parts above the shell (the window, the media handling)
// come through setDesktopParts before the launch: the "UI" step makes the
// one window (uiController), the "media" step starts the media handling,
// and the disk model asks the parts' passphrase hook. Files opened and
// tool selections go to the window once the launch completed; quitting
// (the Quit item, closing the window) asks the window first.
//
// The Linux forms of the steps:
//   - one instance: the session bus name (app/single_instance.h); a second
//     launch hands its files, its --device, or an activation to the first
//     and ends with status 0;
//   - limited system: a rescue boot (minimalSystem) or the maker's recovery
//     volume at "/"; known before the updater step; the bundle's volume is
//     read-only when statvfs says so;
//   - authentication: root needs none; anyone else is asked once velmorad
//     is reached, through its "authorize" request (polkit for the disk
//     action, the desktop's agent asking): a refusal beeps, says
//     "Authentication Failed" and quits; a dismissed dialogue goes on (the
//     next administrator request asks again);
//   - no Full Disk Access exists on Linux: the step shows nothing unless a
//     probe (tests) says access is missing;
//   - the licence agreement is shown only when the maker's service is set;
//   - velmorad: app/daemon_launch.cpp.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/app_defaults.h"
#include "app/velmora_ui.h"
#include "platform/dbus/distributed_notifications.h"

class KTCrashReporter;
class KTSupportInfo;
class KTSupportLog;
class QAction;
namespace ns {
class OpenPanel;
}
class QWidget;
class VLOperationController;

namespace velmora {

class VLBackgroundMonitor;
class VLSingleInstance;
class VLToolSelectionReceiver;
class PromoIgnoreKVO;
class VLMainMenu;
class VLSoftwareUpdates;

inline constexpr char VLLaunchDidCompleteNotification[] = "VLLaunchDidCompleteNotification";

// The codes the launch's helper step answers besides those of the launcher.
inline constexpr std::int64_t kVLInstallBanned = 0x7BADBEF0;

class VelmoraController : public VLApplication {
public:
    // The process's controller (the shared application object), or null.
    static std::shared_ptr<VelmoraController> shared();

    // --- launch (main thread) -----------------------------------------------------
    void applicationWillFinishLaunching(const ns::Notification* notification = nullptr) override;
    void applicationDidFinishLaunching(const ns::Notification* notification = nullptr) override;
    // Without a main window yet, closing the splash does not end the
    // application.
    bool applicationShouldTerminateAfterLastWindowClosed() const override { return false; }

    void awakeFromNib();
    // Ends the process (status 0) when another instance runs.
    void enforceSingleRunningInstance();
    void initializeBootEnvironment();
    bool shouldAttemptInstallFromDistributionDisk() const;
    void handleLaunchFromDistributionDisk();
    // Starts the application at path once this process has ended, and
    // quits; no shell is involved.
    void quitSelfAndLaunchApp(const std::string& path);
    void displayBatteryWarning();
    // The antivirus check in the background (app/antivirus_warning.h).
    void displayAntivirusWarning();
    void displayLicense();
    void authenticateNonAdminUser();
    void askForFullDiskAccess();
    void displayInitializationNotice();
    void initializeDiskManager();
    void initializeUI();
    void launchDidComplete();

    // Support logs and crash reports (app/velmora_support.cpp): the main
    // window's first activation starts the crash reporter, once, on the
    // next turn of the main queue; never on a limited system.
    void observeFirstActivation(QWidget* mainWindow);
    void mainWindowDidBecomeActive();
    void initializeCrashReporter();
    const std::shared_ptr<KTCrashReporter>& crashReporter() const { return crashReporter_; }
    // What the application puts into a support log (app/support_log_contents.h).
    void setupSupportLog(KTSupportLog& log, bool forCrashReporter);
    // Software updates (app/velmora_controller_updates.cpp): the updater's
    // set-up, the update command (userInitiated: the menu's; false: a tool
    // request without tool), its texts, the release notes.
    void initializeUpdater();
    void checkForUpdate(bool userInitiated);
    bool versionCheckInProgress() const;
    std::string checkForUpdateTitle() const;
    std::string checkForUpdateToolTip() const;
    void VLShowReleaseNotes();
    VLSoftwareUpdates* softwareUpdates() const { return updates_.get(); }

    // velmorad (app/daemon_launch.cpp).
    void installAndConnectToHelper(const std::function<void()>& completion);
    void initializeHelperProxy();

    // --- files, folders and disk images (app/velmora_open_items.cpp) -------------
    // The first batch handed over before the launch completed waits here and
    // is opened by the completion; a second one is refused with a beep.
    // Afterwards they go through openDroppedFiles at once.
    void applicationOpenFiles(const std::vector<std::string>& paths);
    bool applicationOpenFile(const std::string& path);
    const std::vector<std::string>& pendingItems() const { return pendingItems_; }
    bool openDroppedFiles(const std::vector<std::string>& paths);
    // Refused with a beep (false) while a tool runs or when nothing is left
    // once system paths and mount points are taken out; otherwise the
    // window opens the rest on the next turn of the main queue.
    bool handleOpenItems(const std::vector<std::string>& paths);
    // File ▸ Open…: the Open panel (files and folders, several).
    void openDocument();
    void openItem();
    // Whether the Open panel lets path be chosen: no possible system file
    // (unless "AllowSystemFiles"), no mount point, and no link unless the
    // panel follows links.
    bool panelShouldEnablePath(const ns::OpenPanel& panel, const std::string& path) const;
    void openDocumentDidEnd(const ns::OpenPanel& panel, long result);
    // File ▸ Attach Disk Image…: one .img, .iso, .raw or uncompressed .dmg
    // file, attached read-only through udisks2 (the desktop's default
    // opener without it).
    void attachDiskImage();
    void attachDiskImageDidEnd(const ns::OpenPanel& panel, long result);
    bool attachingDiskImage() const { return attachingDiskImage_; }
    // The external-resources file beside the bundle, and on a limited system
    // the first user's settings on a local file system, then root's; laid
    // over the registration defaults for this run only (the domain is
    // removed at quit).
    std::optional<ns::Dict> externalResources() const;
    void loadExternalResources();
    bool externalResourcesRegistered() const { return externalResourcesRegistered_; }

    // --- the menus' commands (app/velmora_menus.cpp) -----------------------------------
    // Connects the main menu's items to their commands, adds the Help
    // menu's items and, on a limited system, retitles Quit.
    void addApplicationMenuItems();
    // Open… only without a sheet on the window and while no tool runs;
    // Attach Disk Image… not while its panel is open; the disk commands
    // only with a selected medium; everything else enabled.
    bool validateMenuItem(const QAction* item) const;
    void aboutAction();
    void showHelp();
    void saveDocument();
    void sendSupportInformation();
    // The e-mail alert settings in their window.
    void showPreferences();
    // A test mail to the saved recipients ("EmailTo"); a sheet on window
    // tells, once the server answered, whether it was sent.
    void sendTestEmail(QWidget* window);
    // Forgets the saved recipients.
    void clearEmail();
    // Opens the item's https address (its data) in the user's browser.
    void openMenuItemURL(const QAction* sender);
    // The selected medium's commands: eject takes its whole disk; a busy
    // medium shows the busy alert instead.
    void eject();
    void mount();
    void unmount(bool force);
    bool showBusyAlertFor(const KTMediaRef& medium, const std::string& message);
    // Whether the window lists the medium as one of its devices.
    using VLApplication::isKnownDevice;
    bool isKnownDevice(const KTMediaRef& medium) const;
    // What the disk commands do (tests replace it; none: the disk model and
    // the window's media handling).
    enum class VLMediaCommand { eject, mount, unmount };
    using VLMediaCommandHandler = std::function<void(VLMediaCommand, const KTMediaRef&, bool force)>;
    void setMediaCommandHandler(VLMediaCommandHandler handler) { mediaCommands_ = std::move(handler); }
    // Whether to quit: at once while a restart is pending; else the window
    // decides first; then the remount queue, and on a limited system the
    // restart question instead of quitting.
    VLTerminateReply applicationShouldTerminate(std::function<void(bool quit)> reply);
    void applicationWillTerminate(const ns::Notification* notification = nullptr) override;
    KTMediaRef selectedMedia() const;
    void setMessage(const std::string& message, const std::string& title);
    bool mas() const { return false; }
    std::string appName() const { return "Velmora"; }

    // The parts the launch installs (before the launch; null: none).
    static void setDesktopParts(std::shared_ptr<VLDesktopParts> parts);
    static const std::shared_ptr<VLDesktopParts>& desktopParts();
    // The window the "UI" step made; null before it and without parts.
    const std::shared_ptr<VelmoraUI>& uiController() const { return uiController_; }
    // The user asked to quit: the window may ask first (now, never, later).
    void terminateFromUser();

    // A selection arrived (local, from another process, from a launch).
    void toolSelectionReceived(const ns::Dict& selection);

    bool limitedSystem() const { return limitedSystem_; }
    bool bundleOnReadOnlyVolume() const { return bundleReadOnly_; }
    bool domainExisted() const { return defaults_.domainExisted; }
    bool machineSupportsBackgroundMonitor() const { return !limitedSystem_; }
    const RegisteredDefaults& registeredDefaults() const { return defaults_; }
    VLMainMenu* mainMenu() const { return mainMenu_.get(); }

    // The user's authorisation, asked once velmorad is reached (see the top).
    void authorizeWithDaemon();

    // The drive monitor (app/background_monitor.h) and the Uninstall
    // command (app/uninstaller.h); app/agent_loading.cpp.
    std::shared_ptr<VLBackgroundMonitor> backgroundMonitor();
    void initializeBackgroundMonitor();
    void killBackgroundMonitor();
    void disableBackgroundMonitor();
    void uninstall();
    bool uninstallAndRelaunch(bool relaunch, bool removeSelf);
    int uninstallSelf();

    ~VelmoraController() override;

protected:
    VelmoraController();
    friend class KTApplication;

private:
    void launchCompletion();
    void selectTool(const ns::Dict& selection);
    VLTerminateReply shouldTerminateAfterWindow();
    void runMediaCommand(VLMediaCommand command, bool force);

    RegisteredDefaults defaults_;
    DefaultsDomains domains_;
    bool limitedSystem_ = false;
    bool bundleReadOnly_ = false;
    bool authenticationPending_ = false;
    std::unique_ptr<VLSingleInstance> instance_;
    std::unique_ptr<PromoIgnoreKVO> promoObserver_;
    std::unique_ptr<VLOperationController> splash_;
    std::unique_ptr<VLMainMenu> mainMenu_;
    std::shared_ptr<VLToolSelectionReceiver> selections_;
    std::shared_ptr<ns::DistributedNotificationCenter> distributed_;
    std::vector<std::unique_ptr<ns::DistributedNotificationCenter::Token>> tokens_;
    std::vector<std::string> pendingItems_;
    std::shared_ptr<VelmoraUI> uiController_;
    bool terminationAsked_ = false;
    std::shared_ptr<void> recoveryLoader_;
    std::shared_ptr<void> localSelections_;
    std::shared_ptr<VLBackgroundMonitor> monitor_;
    std::shared_ptr<void> monitorObserver_;
    std::shared_ptr<KTCrashReporter> crashReporter_;
    bool crashReporterDue_ = true;
    std::unique_ptr<VLSoftwareUpdates> updates_;
    std::shared_ptr<void> updateCheckAtLaunch_;
    bool launchDidComplete_ = false;
    bool attachingDiskImage_ = false;
    bool externalResourcesRegistered_ = false;
    std::shared_ptr<KTSupportInfo> supportInfo_;
    VLMediaCommandHandler mediaCommands_;
};

// The settings a limited system takes from elsewhere: on each local file
// system of the mount table (a block device's, "/" left out, in order) the
// first home folder under "home" whose
// .config/kestrune/com.kestrunelabs.Velmora2.plist reads (owned by the
// home's owner or root, writable by nobody else), else root's file below
// rootHome on the running system; pruned. None when nothing reads.
std::optional<ns::Dict> VLFindUserResources(const std::string& mountinfo, const std::string& rootHome);

// Whether a sheet (a window-modal dialog) is shown on window.
bool VLWindowHasAttachedSheet(QWidget* window);

// The launch record of a step (trace subsystem 1007, event 0, level 7).
void VLLaunchRecord(const char* step);

} // namespace velmora
