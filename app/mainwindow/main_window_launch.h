// The main window's part of the launch: what the program gives its
// controller (velmora::VLDesktopParts) so that the launch's "UI" step makes
// the one main window, and its "media" step follows the disk model.
//
//   velmora::VelmoraController::setDesktopParts(std::make_shared<VLMainWindowParts>());
//
// The "UI" step registers the page classes, makes the window controller
// (the controller's uiController) over the application's menu bar, shows
// the window, lays the mount overlays over its content and makes the
// window the restart's host. The "media" step installs the claims between
// the suite's processes (velmorad's writers take their exclusive opens
// themselves) and starts the media event handling with the window as its
// host. The passphrase hook opens the passphrase dialog over the window.
// Main thread only.
#pragma once

#include <memory>

#include "app/velmora_ui.h"

class VL4MainWindowController;
class VLMediaEventHandler;
class VLMountOverlayController;
class VLMediaClaimsAdapter;

class VLMainWindowParts : public velmora::VLDesktopParts {
public:
    VLMainWindowParts();
    ~VLMainWindowParts() override;

    std::function<void(const KTMediaRef&, std::function<void(std::optional<diskarb::secret>)>)> passphraseHook()
        override;
    std::shared_ptr<velmora::VelmoraUI> makeUI(velmora::VelmoraController& controller) override;
    void startMedia(velmora::VelmoraController& controller) override;
    void closeUI() override;
    void mountMedia(const KTMediaRef& medium) override;
    void processRemountQueue() override;
    bool isManagedDevice(const KTMediaRef& medium) const override;

    const std::shared_ptr<VL4MainWindowController>& windowController() const { return window_; }
    VLMountOverlayController* overlays() const { return overlays_.get(); }
    VLMediaEventHandler* mediaEvents() const { return media_.get(); }

private:
    std::shared_ptr<VL4MainWindowController> window_;
    std::unique_ptr<VLMountOverlayController> overlays_;
    std::unique_ptr<VLMediaEventHandler> media_;
    std::shared_ptr<VLMediaClaimsAdapter> claims_;
};
