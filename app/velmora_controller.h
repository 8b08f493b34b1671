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
class KTSupportLog;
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

    // Files handed over before the launch completed wait here; afterwards
    // they go on at once.
    void applicationOpenFiles(const std::vector<std::string>& paths);
    const std::vector<std::string>& pendingItems() const { return pendingItems_; }

    // The parts the launch installs (before the launch; null: none).
    static void setDesktopParts(std::shared_ptr<VLDesktopParts> parts);
    static const std::shared_ptr<VLDesktopParts>& desktopParts();
    // The window the "UI" step made; null before it and without parts.
    const std::shared_ptr<VelmoraUI>& uiController() const { return uiController_; }
    // The user asked to quit: the window may ask first (now, never, later).
    void terminateFromUser();
    // The window and the media handling go before the toolkit does.
    void applicationWillTerminate(const ns::Notification* notification = nullptr) override;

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
};

// The launch record of a step (trace subsystem 1007, event 0, level 7).
void VLLaunchRecord(const char* step);

} // namespace velmora
