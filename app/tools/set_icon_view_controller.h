// VLSetIconViewController: the Set Icon page. The page's item is a volume
// (a KTMedia) or a folder (a file URL). It lists the icon packs of the
// shared KTIconPackManager in a table and the icons of the chosen pack in
// an image browser (a list view in icon mode, images read when shown); the
// button applies the one selected icon to the item, or, with none selected
// and the item already showing a custom icon, removes it ("Remove Icon"),
// through a VLSetIconTask on the item's task controller. Folders dropped
// from a file manager onto an icon get that icon at once, without a task;
// a file, a link or a drop between icons is refused. The browser's menu
// shows or hides the icon titles.
//
//   VLSetIconViewController::registerPageClass();   // once, by VLRegisterToolPages
//   auto page = VLToolViewController::controllerWithToolID(VLIconmereToolID, VLRepresentedObject(media));
//
// Packs: the built-in drive icons (the Resources images "hdd" and "ssd",
// as .icns or .png, in the category "Drives"), the Resources folder
// "Icons", and, when the build names one (KTServiceAddress("iconpacks")),
// the signed list of downloadable packs; only then is the user told once,
// when offline, that more icons come with a connection. User defaults:
// "GlyphcrateLastSelected" (the pack the user last chose; "Drives" until
// then), "IconmereShowTitles", "HasSeenInternetIconsAvailablePrompt".
// Main thread only.
#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QImage>
#include <QListView>
#include <QPointer>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/presentation/tool_view_controller.h"
#include "app/tools/icon_drag_target_view.h"
#include "iconmere/icon_pack_list_source.h"
#include "iconmere/icon_pack_manager.h"

class KTMediaProvider;
class QLabel;
class QMenu;
class QMimeData;
class QTableWidget;
class VLSetIconViewController;
class VLTaskController;

inline constexpr char kVLGlyphcrateLastSelectedKey[] = "GlyphcrateLastSelected";
inline constexpr char kVLIconmereShowTitlesKey[] = "IconmereShowTitles";
inline constexpr char kVLHasSeenInternetIconsAvailablePromptKey[] = "HasSeenInternetIconsAvailablePrompt";
// Keys of the page's theme (KTUITheme values).
inline constexpr char kVLSetIconBackgroundColor[] = "setIconBackgroundColor";
inline constexpr char kVLSetIconTargetBackgroundColor[] = "setIconTargetBackgroundColor";

// The icons of one pack for the browser: the title (when titles are on) and
// the picture, read from the icon's "URL" on first need with a bounded
// decode and kept.
class VLIconRecordModel : public QAbstractListModel {
public:
    static constexpr int kURLRole = Qt::UserRole + 1;
    static constexpr int kNameRole = Qt::UserRole + 2;
    // The side of a cell's picture, in points.
    static constexpr int kIconSide = 64;

    void setPack(std::shared_ptr<KTIconPack> pack);
    const std::shared_ptr<KTIconPack>& pack() const { return pack_; }
    void setShowsTitles(bool shows);
    bool showsTitles() const { return titles_; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // The picture of an image file, decoded within a memory limit and scaled
    // to side; null when it cannot be read.
    static QImage readIcon(const QString& path, int side);

private:
    std::shared_ptr<KTIconPack> pack_;
    bool titles_ = false;
    mutable QHash<int, QImage> pictures_;
};

// The image browser: mouse and key events reach it only while enabled;
// drags of folders are handed to the page.
class VLImageBrowserView : public QListView {
public:
    explicit VLImageBrowserView(VLSetIconViewController* page, QWidget* parent = nullptr);
    bool browserEnabled() const { return enabled_; }
    void setBrowserEnabled(bool enabled);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    VLSetIconViewController* page_;
    bool enabled_ = true;
};

// The thin line between the pack list and the icons: white 0.9 in the dark
// appearance, 0.3 in the light one, at alpha 0.8.
class VLIconVerticalLine : public QWidget {
public:
    explicit VLIconVerticalLine(QWidget* parent = nullptr);
    static QColor lineColor();

protected:
    void paintEvent(QPaintEvent* event) override;
};

class VLSetIconViewController : public VLToolViewController, public KTDragTargetDelegate {
public:
    static void registerPageClass();
    static const char* nibName() { return "VL4SetIcon"; }
    ~VLSetIconViewController() override;

    std::string className() const override { return "VLSetIcon"; }
    void loadToolView() override;
    void progressButtonClicked(QAbstractButton* sender) override;
    void taskDidTerminate(const ns::Notification& notification) override;
    QString defaultButtonTitle() const override;
    void helpViewDidHide() override;
    void representedObjectDidChange() override;

    // The pack at the table's selected row; null without a selection.
    std::shared_ptr<KTIconPack> selectedPack() const;
    void updateState();
    // The pack table and the browser together.
    void setEnabled(bool enabled);
    void initPackManager();
    void packsDidLoad();
    void selectLastPack();
    // sender: the table when the user chose the pack, null when the page did.
    void packSelectionDidChange(QObject* sender);
    void displayLoadingLabel();
    // Unless booted from recovery media or told before: when url's host
    // cannot be reached, the sheet "Please Connect to the Internet", once.
    void displayInternetIconsAvailablePromptIfConnectionIsNotPossibleUsingURL(const std::string& url);
    bool loadingLabelShown() const;
    QLabel* loadingLabel() const { return loadingLabel_; }
    // The titles menu (null when the selected pack has no icons); its one
    // item flips the titles and stores the choice.
    QMenu* imageBrowserPopUpMenu();
    void showImageBrowserPopUpMenuAt(const QPoint& globalPosition);

    // The folders a drag carries (file URLs of local folders, no link
    // followed); empty when any item is something else.
    static std::vector<std::string> draggedFolders(const QMimeData* data);
    // The drop operation over the browser at position (viewport points):
    // copy onto an icon with folders, none otherwise.
    Qt::DropAction draggingUpdated(const QMimeData* data, const QPoint& position) const;
    // Sets the icon under position as the icon of each dropped folder; false
    // (refused) when there is none or its image cannot be read.
    bool performDragOperation(const QMimeData* data, const QPoint& position);

    // A folder dropped onto the drop target opens as a page of this tool
    // of its own (volume roots and, unless allowed, system files are left
    // out); only the first is taken.
    void dragTargetReceivedDroppedItems(KTDragTargetView* view, const QList<QUrl>& items) override;

    QTableWidget* packsTableView() const { return packsTable_; }
    VLIconDragTargetView* dragTargetView() const { return dragTarget_; }
    VLImageBrowserView* imageBrowserView() const { return browser_; }
    VLIconRecordModel* iconModel() const { return model_; }
    VLIconVerticalLine* verticalLine() const { return line_; }

    // The space bar in the icon list: the shared preview panel shows the
    // selected icon's picture (the list's icons its items), or goes when
    // this page already has it.
    void togglePreviewPanel();

    // Tests: a manager of their own (before the view is loaded), the folder
    // the page's resources are read from, and the disk model that finds a
    // folder's task controller.
    void setPackManager(std::shared_ptr<KTIconPackManager> manager) { manager_ = std::move(manager); }
    const std::shared_ptr<KTIconPackManager>& packManager() const { return manager_; }
    void setResourceFolder(std::string folder) { resources_ = std::move(folder); }
    void setMediaProvider(std::shared_ptr<KTMediaProvider> provider) { provider_ = std::move(provider); }
    // Tests: the list's address (default: the build's) and what its
    // downloads go through.
    void setPackListURL(std::string url) { listURL_ = std::move(url); }
    void setPackListEnvironment(KTIconPackListEnvironment environment) { listEnvironment_ = std::move(environment); }

protected:
    friend class VLToolViewController;
    VLSetIconViewController() = default;

private:
    std::string resourceFolder() const;
    std::shared_ptr<KTIconPack> builtInPack() const;
    // The item's target for the custom-icon question: a volume's mount
    // folder, a folder's path.
    std::optional<std::string> itemTarget() const;
    std::string itemName() const;
    std::vector<int> selectedIcons() const;
    std::shared_ptr<VLTaskController> folderTaskController(const std::string& path) const;

    std::shared_ptr<KTIconPackManager> manager_;
    std::shared_ptr<KTMediaProvider> provider_;
    std::string resources_;
    std::optional<std::string> listURL_;
    KTIconPackListEnvironment listEnvironment_;
    QPointer<QTableWidget> packsTable_;
    QPointer<VLImageBrowserView> browser_;
    QPointer<VLIconDragTargetView> dragTarget_;
    QPointer<QLabel> loadingLabel_;
    QPointer<VLIconVerticalLine> line_;
    VLIconRecordModel* model_ = nullptr;
    class PreviewLink;
    std::shared_ptr<PreviewLink> previewLink_;
    bool ignoreTableSelection_ = false;
    bool folderItem_ = false;
    ns::NotificationCenter::ObserverToken managerObserver_;
    std::shared_ptr<bool> selectPending_;
};
