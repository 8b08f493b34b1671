/*
 * Makes the one main window, attaches the disk event handling to it, and takes both apart in the
 * order their references demand. makeUI registers the page classes, hands the window hooks back
 * into the controller, shows it and then sets up what lies over it. startMedia comes later because
 * its handler is built on a reference to that window. Until it has succeeded, the mount and
 * remount calls do nothing and isManagedDevice answers false.
 */
#include "app/mainwindow/main_window_launch.h"

#include <QPointer>

#include "app/ignivane/restart_manager.h"
#include "app/main_menu.h"
#include "app/mainwindow/confirm_sheet_presenter.h"
#include "app/mainwindow/main_window_controller.h"
#include "app/mainwindow/media_event_handler.h"
#include "app/mainwindow/mount_overlay_controller.h"
#include "app/mainwindow/passphrase_dialog.h"
#include "app/tools/tool_pages.h"
#include "app/presentation/disk_presentation.h"
#include "app/presentation/main_presentation.h"
#include "app/presentation/tool_presentation_history.h"
#include "app/presentation/vigilor_presentation.h"
#include "app/velmora_controller.h"
#include "media/media_controller.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/media_claims.h"
#include "trace/app_log.h"

VLMainWindowParts::VLMainWindowParts() = default;

VLMainWindowParts::~VLMainWindowParts()
{
    // The handler was built on a reference to *window_, so it has to go while the window is still
    // held.
    media_.reset();
    overlays_.reset();
    VLRestartManager::restartManager()->setHost(nullptr);
    if (window_) VLConfirmOperationController::setPresenter(nullptr);
    window_.reset();
}

std::function<void(const KTMediaRef&, std::function<void(std::optional<diskarb::secret>)>)>
VLMainWindowParts::passphraseHook()
{
    // The window is looked up when the question comes: the disk model may
    // ask before the window exists.
    return VLPassphraseDialog::passphraseHook([] { return KTGUIApplication::mainWindow(); });
}

std::shared_ptr<velmora::VelmoraUI> VLMainWindowParts::makeUI(velmora::VelmoraController& controller)
{
    // A repeated call hands back the same window, so registrations and hooks are not set up twice.
    if (window_) return window_;
    VLRegisterMainPresentation();
    VLRegisterVigilorPresentation();
    VLRegisterDiskPresentations();
    if (auto bundle = ns::Bundle::mainBundle()) VLUseBundleMimeTypes(bundle->bundlePath() + "/Contents/Resources");

    VL4MainWindowController::Environment environment;
    environment.menuBar = controller.mainMenu() ? controller.mainMenu()->menuBar() : nullptr;
    // The window keeps these hooks, so they hold the controller weakly; a strong pointer would let
    // the window keep it alive. weak_from_this gives the base type, hence the cast in self. Once
    // the controller is gone, drops and quits do nothing and limitedSystem answers false.
    std::weak_ptr<KTApplication> weak = controller.weak_from_this();
    auto self = [weak] { return std::dynamic_pointer_cast<velmora::VelmoraController>(weak.lock()); };
    environment.openDroppedFiles = [self](const std::vector<std::string>& paths) {
        if (auto me = self()) me->applicationOpenFiles(paths);
    };
    environment.terminate = [self](QAction*) {
        if (auto me = self()) me->terminateFromUser();
    };
    environment.limitedSystem = [self] {
        auto me = self();
        return me && me->limitedSystem();
    };
    // Each drive tool's page class, before the window shows a page.
    VLRegisterToolPages();
    window_ = VL4MainWindowController::create(std::move(environment));
    // The crash reporter starts after the window's first activation.
    controller.observeFirstActivation(window_->mainWindow());
    window_->showWindow();
    // Built on the window's root view, so it comes after create, and closeUI drops it before the
    // window.
    overlays_ = std::make_unique<VLMountOverlayController>(window_->rootView());
    // Confirmations show as the window's own sheet over its content.
    std::weak_ptr<VL4MainWindowController> host = window_;
    // The presenter is held outside this object and may outlast the window, so it looks the window
    // up at each question and gets null once the window has gone.
    VLConfirmOperationController::setPresenter(std::make_shared<VLConfirmSheetPresenter>([host]() -> QWidget* {
        const auto window = host.lock();
        return window ? window->rootView() : nullptr;
    }));
    VLRestartManager::restartManager()->setHost(window_);
    return window_;
}

void VLMainWindowParts::closeUI()
{
    // Every holder of the window and of the pages' shared views lets go, so
    // that the widgets go while the toolkit runs, not among the process's
    // exit handlers.
    media_.reset();
    overlays_.reset();
    VLRestartManager::restartManager()->setHost(nullptr);
    VLToolPresentationHistoryManager::resetSharedPresentationHistory();
    window_.reset();
    // This one is shared state outside the window, so releasing window_ alone would not let it go.
    VLMainPresentation::setSharedStatusController(nullptr);
}

void VLMainWindowParts::startMedia(velmora::VelmoraController&)
{
    // Needs the window from makeUI, and keeps a second call from replacing a running handler. When
    // the disk model fails below, media_ stays null, so a later call tries again.
    if (!window_ || media_) return;
    std::error_code ec;
    auto disks = KTMediaController::mediaController(&ec);
    if (!disks) {
        VLLog(1, "No media handling: the disk model did not start (%s)", ec.message().c_str());
        return;
    }
    claims_ = VLInstallTaskMediaClaims(disks);
    media_ = std::make_unique<VLMediaEventHandler>(ns::NotificationCenter::defaultCenter(), ns::RunLoop::main(),
                                                   ns::UserDefaults::standardUserDefaults(), *window_);
    // The handler stores the mounter; a shared pointer in it would keep the disk model alive as
    // long as the handler.
    std::weak_ptr<KTMediaController> weakDisks = disks;
    media_->setMounter([weakDisks](const KTMediaRef& m) {
        if (auto d = weakDisks.lock()) d->mount(m, std::nullopt, 0);
    });
    // Comes last, so that the claims and the mounter are in place before media are handled.
    media_->initializeMedia();
}

void VLMainWindowParts::mountMedia(const KTMediaRef& medium)
{
    if (media_ && medium) media_->mountMedia(medium);
}

void VLMainWindowParts::processRemountQueue()
{
    if (media_) media_->processRemountQueue();
}

bool VLMainWindowParts::isManagedDevice(const KTMediaRef& medium) const
{
    return media_ && media_->isManagedDevice(medium);
}
