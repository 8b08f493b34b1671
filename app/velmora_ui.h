// VelmoraUI: what the application controller and its media handling ask of
// the program's user interface (the main window's controller is the one
// implementer of the application). Each operation has the answer of a user
// interface that keeps nothing for it, so an implementer overrides what it
// shows.
//
//   std::shared_ptr<VelmoraUI> ui = controller->uiController();
//   ui->setDevices(wholeDisks);
//   ui->selectToolWithID(tool, {"/home/jane/Photos"}, false);
//
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/media_provider.h"
#include "platform/diskarbitration/volume_unlock.h"

class QWidget;

namespace velmora {

// The answer to a request to quit.
enum class VLTerminateReply { now, cancel, later };

class VelmoraUI {
public:
    virtual ~VelmoraUI() = default;

    // --- media ----------------------------------------------------------------------
    // The whole disks the interface lists (all of them, each time).
    virtual void setDevices(const KTMediaList& devices) = 0;
    virtual void volumeInfoDidChange(const KTMediaRef&) {}
    virtual void deviceInfoDidChange(const KTMediaRef&) {}
    virtual void allMediaInfoDidChange() {}
    virtual void removeCachedInfoForMedia(const KTMediaRef&) {}
    virtual void setBusy(bool) {}
    // Whether a tool task runs or waits anywhere.
    virtual bool isToolRunning() const { return false; }
    virtual bool currentToolCanSave() const { return false; }
    // File > Save: the current page's tool saves what it shows.
    virtual void saveDocument() {}
    virtual std::string selectedMediaOverview() const { return {}; }
    virtual void updateSelectedMediaOverview() {}
    virtual void setMessage(const std::string&, const std::string&) {}
    virtual void forceMessageDisplay() {}
    virtual void setTool(const std::string&, bool) {}
    virtual KTMediaRef selectedMedia() const { return nullptr; }
    virtual void setSelectedMedia(const KTMediaRef&) {}
    virtual bool selectedMediaCanMount() const { return false; }
    virtual void setSelectedMediaCanMount(bool) {}
    virtual bool selectedMediaIsMounted() const { return false; }
    virtual void setSelectedMediaIsMounted(bool) {}
    // None: drives that are not the user's are not filtered here.
    virtual std::optional<bool> filterNonUserDevices() const { return std::nullopt; }

    // --- files and tools -----------------------------------------------------------
    // Absolute paths the user opened.
    virtual void openFiles(const std::vector<std::string>& paths) = 0;
    // The tool on the page of the medium (autoRun: run it once shown).
    virtual void selectToolWithID(const std::string&, const KTMediaRef&, bool, bool = false) {}
    // The tool on the page of the first item: a page marker or a path.
    virtual void selectToolWithID(const std::string&, const std::vector<std::string>&, bool, bool = false) {}

    // --- the window -------------------------------------------------------------------
    // The window the interface shows (null: none).
    virtual QWidget* window() const { return nullptr; }
    // Brings the window to the front.
    virtual void showWindow() {}
    // The application is about to quit: now, not at all, or later, when
    // reply (given only then) is called with the user's answer.
    virtual VLTerminateReply applicationShouldTerminate(std::function<void(bool quit)>)
    {
        return VLTerminateReply::now;
    }
};

} // namespace velmora

namespace velmora {

class VelmoraController;

// The parts of the desktop program above the application shell, which the
// launch installs: the pages, the window (the "UI" step), and the media
// handling (the "media" step). The program gives them to its controller
// before the launch (VelmoraController::setDesktopParts).
class VLDesktopParts {
public:
    virtual ~VLDesktopParts() = default;
    // Asks the user for an encrypted volume's passphrase (the disk model's
    // hook, set before the disk model starts); none: such volumes are not
    // mounted.
    virtual std::function<void(const KTMediaRef&, std::function<void(std::optional<diskarb::secret>)>)>
    passphraseHook()
    {
        return {};
    }
    // Makes and shows the program's one window.
    virtual std::shared_ptr<VelmoraUI> makeUI(VelmoraController& controller) = 0;
    // Starts following the disk model (after makeUI).
    virtual void startMedia(VelmoraController&) {}
    // Lets the window and what follows the disks go, while the toolkit still
    // runs: the parts are kept past the application's end otherwise.
    virtual void closeUI() {}
    // Mounts the medium as the media handling mounts (File ▸ Mount).
    virtual void mountMedia(const KTMediaRef&) {}
    // Mounts again what was queued for a remount (before quitting).
    virtual void processRemountQueue() {}
    // Whether the media handling lists the medium as one of the window's
    // devices.
    virtual bool isManagedDevice(const KTMediaRef&) const { return false; }
};

} // namespace velmora
