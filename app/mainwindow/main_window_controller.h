// VL4MainWindowController: the main window ("Velmora"): the drive list at
// the left, the current page beside it, the toolbar above; the pages (the
// overview, the drive monitor, one per whole disk, one per file or folder
// the user opened) with the disks it knows; tool selections; files opened
// or dropped; and the check before quitting while utilities run.
//
//   auto window = VL4MainWindowController::create(environment);
//   window->showWindow();
//   window->setDevices(wholeDisks);                      // pages follow the disks
//   window->openFiles({"/home/jane/Photos"});           // a page for the folder
//   window->selectToolWithID(tool, {"/home/jane/Photos"}, false);
//
// The window's frame is kept in the defaults under "VL4MainWindow"; the
// user's recent files and folders under "RecentFiles" and "RecentFolders"
// (newest first) with File ▸ Open Recent; View ▸ Full Screen (F11) unless
// the system is a limited one. Drops take local file URLs only and open them
// one event-loop turn later. Icon packs (the MIME type
// application/x-iconmere-pack, which the bundle declares) are never added
// as file items. Closing the window asks "Quit Velmora?" and then takes the
// application's quit path. Main thread only.
#pragma once

#include <QAction>
#include <QImage>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ignivane/restart_manager.h"
#include "app/mainwindow/media_event_handler.h"
#include "app/velmora_ui.h"
#include "media/media.h"
#include "platform/foundation/notification_center.h"
#include "uikit/theme.h"

namespace ns {
class UserDefaults;
}
class VLFSItemManager;
class VLPresentationController;
class VLPresentationManager;
class VL4MainWindowDiskController;
class VLTaskController;

inline constexpr char kVLMainWindowFrameKey[] = "VL4MainWindow";
inline constexpr char kVLRecentFilesKey[] = "RecentFiles";
inline constexpr char kVLRecentFoldersKey[] = "RecentFolders";
inline constexpr char kVLComputerImageName[] = "VLImageNameComputer";
inline constexpr char kVLIconPackMimeType[] = "application/x-iconmere-pack";

// Makes the MIME types the bundle declares (its Resources/mime/packages)
// known to QMimeDatabase: prepends resources to XDG_DATA_DIRS once.
void VLUseBundleMimeTypes(const std::string& resources);
// Whether the file at path is an icon pack, as QMimeDatabase tells it.
bool VLIsIconPack(const std::string& path);

class VL4MainWindowController : public QObject,
                                public velmora::VelmoraUI,
                                public VLMediaEventHost,
                                public VLRestartHost,
                                public std::enable_shared_from_this<VL4MainWindowController> {
public:
    struct Environment {
        // The menus of the window (File, View and Window go in before Help);
        // null: a menu bar of the window's own.
        QMenuBar* menuBar = nullptr;
        // Frame and recent documents; null: the application's domain.
        std::shared_ptr<ns::UserDefaults> defaults;
        // The file items; null: the shared manager.
        std::shared_ptr<VLFSItemManager> items;
        // The application's open path for dropped files; none: openFiles.
        std::function<void(const std::vector<std::string>& paths)> openDroppedFiles;
        // The application's quit path, with the Quit item as sender (null
        // when there is none); none: the item is triggered, else the
        // application terminates.
        std::function<void(QAction* sender)> terminate;
        // Whether the system is a limited one; none: the application's
        // answer.
        std::function<bool()> limitedSystem;
        // Opens the Ignivane window for a restart; none: the window of
        // VLChooseIgnivaneVolume (app/mainwindow/system_recovery_controller.h).
        std::function<void(std::function<void(std::optional<VLRestartVolume>)>)> chooseIgnivaneVolume;
    };

    static std::shared_ptr<VL4MainWindowController> create();
    static std::shared_ptr<VL4MainWindowController> create(Environment environment);
    ~VL4MainWindowController() override;

    QMainWindow* mainWindow() const { return window_; }
    QWidget* rootView() const { return rootView_; }
    const std::shared_ptr<VLPresentationManager>& presentationManager() const { return presentationMgr_; }
    std::shared_ptr<VLPresentationController> currentPresentation() const { return currentPresentation_.lock(); }
    // The whole disks of the last setDevices (none before the first).
    const std::optional<KTMediaList>& knownDisks() const { return knownDisks_; }
    const std::shared_ptr<KTUITheme>& UITheme() const { return UITheme_; }
    const std::shared_ptr<KTUITheme>& presentationTheme() const { return presentationTheme_; }
    QWidget* sidebarView() const;
    QAction* fullScreenAction() const { return fullScreen_; }
    QMenu* openRecentMenu() const { return recentMenu_; }

    // --- pages ----------------------------------------------------------------------
    std::shared_ptr<VLPresentationController> addPresentation(const std::string& name, const QVariant& object);
    void showPresentation(const std::shared_ptr<VLPresentationController>& page);
    void pushPresentation();
    void popPresentation();
    void homePresentation();
    void selectPresentation(const std::shared_ptr<VLPresentationController>& page, const std::string& toolID,
                            const QVariant& item, bool autoRun, bool fromOutside = false);
    // The page whose represented object equals object; null when none.
    std::shared_ptr<VLPresentationController> presentationWithObject(const QVariant& object) const;

    // --- VelmoraUI -------------------------------------------------------------------
    void setDevices(const KTMediaList& devices) override;
    void volumeInfoDidChange(const KTMediaRef& volume) override;
    void deviceInfoDidChange(const KTMediaRef& disk) override;
    void allMediaInfoDidChange() override;
    bool isToolRunning() const override;
    bool currentToolCanSave() const override;
    KTMediaRef selectedMedia() const override;
    bool selectedMediaCanMount() const override;
    bool selectedMediaIsMounted() const override;
    std::optional<bool> filterNonUserDevices() const override;
    void openFiles(const std::vector<std::string>& paths) override;
    void openURLs(const std::vector<QUrl>& urls);
    // A medium whose drive the list does not hold yet (a selection that
    // came with the application's launch, before the disk model listed the
    // drives) is selected once its page comes, within
    // kPendingSelectionLimit; a later selection takes its place.
    void selectToolWithID(const std::string& toolID, const KTMediaRef& media, bool autoRun,
                          bool fromOutside = false) override;
    static constexpr std::chrono::seconds kPendingSelectionLimit{30};
    void selectToolWithID(const std::string& toolID, const std::vector<std::string>& items, bool autoRun,
                          bool fromOutside = false) override;
    QWidget* window() const override;
    void showWindow() override;
    velmora::VLTerminateReply applicationShouldTerminate(std::function<void(bool quit)> reply) override;
    // The selected-media proxy (the same object every time).
    static KTMediaProxy& selectedMediaProxy();

    // --- the window ---------------------------------------------------------------------
    // Always false: asks "Quit Velmora?" on the next turn of the main queue.
    bool windowShouldClose();
    void windowWillBeginSheet();
    void windowDidEndSheet();
    void deleteBackward();
    void saveDocument() override;
    // Dropped URLs: local files only (false without any); opened one
    // event-loop turn later.
    bool performDragOperation(const QList<QUrl>& urls);
    void openDraggedURLs(const std::vector<std::string>& paths);
    void toggleFullScreen();
    // The recent documents, newest first.
    std::vector<std::string> recentDocuments() const;
    void noteRecentDocument(const std::string& path);
    void clearRecentDocuments();

    // --- file items ---------------------------------------------------------------------
    void fsItemWasAdded(const std::string& url);
    void fsItemWasRemoved(const std::string& url);
    void fsItemIsNotAccessible(const std::string& url);

    // --- VLMediaEventHost -------------------------------------------------------------
    void presentAlert(const VLMediaAlert& alert, std::function<void(int)> done) override;
    void sendToolSelection(const ns::Dict& selection) override;
    bool launchComplete() const override;
    void setBusy(bool) override {}
    void removeCachedInfoForMedia(const KTMediaRef&) override {}
    void setSelectedMediaIsMounted(bool) override {}
    void updateSelectedMediaOverview() override {}

    // --- VLRestartHost ------------------------------------------------------------------
    long alert(const std::string& message, const std::string& informativeText, const std::string& firstButton,
               const std::optional<std::string>& secondButton) override;
    void chooseIgnivaneVolume(std::function<void(std::optional<VLRestartVolume>)> completion) override;

    // The computer image as the drive list shows it (made once).
    static QImage computerImage();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The system overview's figures again (it sums every drive).
    void updateOverview();
    explicit VL4MainWindowController(Environment environment);
    void init();
    void awakeFromNib();
    void initPresentations();
    void makeDiskController();
    void buildMenus();
    void rebuildRecentMenu();
    void removePage(const std::shared_ptr<VLPresentationController>& page);
    std::vector<std::shared_ptr<VLTaskController>> knownTaskControllers() const;
    void guardedPost(unsigned place, const std::function<void()>& post);
    void saveFrame();

    Environment environment_;
    std::shared_ptr<ns::UserDefaults> defaults_;
    std::shared_ptr<VLFSItemManager> items_;
    std::shared_ptr<VLPresentationManager> presentationMgr_;
    std::optional<KTMediaList> knownDisks_;
    struct PendingSelection {
        std::string toolID;
        KTMediaRef media;
        bool autoRun = false;
        bool fromOutside = false;
        std::chrono::steady_clock::time_point until;
    };
    std::optional<PendingSelection> pendingSelection_;
    QPointer<QMainWindow> window_;
    QPointer<QWidget> rootView_;
    std::weak_ptr<VLPresentationController> currentPresentation_;
    std::shared_ptr<KTUITheme> UITheme_;
    std::shared_ptr<KTUITheme> presentationTheme_;
    std::shared_ptr<VL4MainWindowDiskController> diskController_;
    QPointer<QMenuBar> menuBar_;
    bool ownMenuBar_ = false;
    std::vector<QPointer<QMenu>> menus_;
    QPointer<QAction> fullScreen_;
    QPointer<QMenu> recentMenu_;
    unsigned newPageCounter_ = 0;
    std::vector<ns::NotificationCenter::ObserverToken> observers_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
