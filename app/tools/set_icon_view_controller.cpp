/*
 * Shows packs of icons in a table and a grid, and applies the chosen icon to a disk volume or a
 * folder. Packs come from a shared manager whose update notifications rebuild the table; the
 * selected row decides which pack the grid's model serves, and the grid's selection decides what
 * the button offers. The button hands the change to a task and locks the table and grid until that
 * task ends. Folders dropped on an icon are changed at once without a task, while a folder dropped
 * on the target area opens as the tool's page. Deferred callbacks hold the page weakly.
 */
#include "app/tools/set_icon_view_controller.h"

#include <sys/stat.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QContextMenuEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QGridLayout>
#include <QHeaderView>
#include <QImageReader>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPalette>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cmath>

#include "app/app_defaults.h"
#include "app/fs_item_manager.h"
#include "app/presentation/transient_presentation_manager.h"
#include "app/presentation/presentation_text.h"
#include "app/presentation/tool_container_view.h"
#include "appframework/build_info.h"
#include "appframework/network_connection.h"
#include "base/filesystem.h"
#include "base/system_checks.h"
#include "base/utilities.h"
#include "base/volume_icon.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/alert.h"
#include "platform/qt/appearance.h"
#include "platform/qt/preview_panel.h"
#include "platform/workspace/workspace.h"
#include "tasks/media_rules.h"
#include "tasks/operations/set_icon_task.h"
#include "tasks/task.h"
#include "tasks/task_controller.h"
#include "tasks/tool_registry.h"
#include "trace/app_log.h"
#include "uikit/theme.h"

namespace {

QString localized(const char* english)
{
    return VLLocalizedQString(english);
}

// Turns a callback's weak reference back into a page, or null once the page is gone, so each
// caller tests the result. The static cast is unchecked: it holds only for references taken from a
// VLSetIconViewController, as the callbacks below do with weak_from_this().
std::shared_ptr<VLSetIconViewController> pageOf(const std::weak_ptr<VLToolViewController>& weak)
{
    return std::static_pointer_cast<VLSetIconViewController>(weak.lock());
}

} // namespace

// --- the browser's model ---------------------------------------------------------

void VLIconRecordModel::setPack(std::shared_ptr<KTIconPack> pack)
{
    beginResetModel();
    pack_ = std::move(pack);
    // Pictures are cached by row number, not by path, so they have to go with the old pack.
    // Otherwise row 3 of the new pack would show the picture of row 3 of the old one.
    pictures_.clear();
    endResetModel();
}

void VLIconRecordModel::setShowsTitles(bool shows)
{
    if (titles_ == shows) return;
    titles_ = shows;
    // The guard keeps an empty model from building an index for row -1. Only the display role is
    // announced, because the cached pictures don't depend on the titles.
    if (rowCount() > 0) Q_EMIT dataChanged(index(0), index(rowCount() - 1), {Qt::DisplayRole});
}

int VLIconRecordModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent means the children of an icon, and a flat list has none. With no pack set the
    // model is simply empty.
    if (parent.isValid() || !pack_) return 0;
    return static_cast<int>(pack_->iconCount());
}

QImage VLIconRecordModel::readIcon(const QString& path, int side)
{
    QImageReader reader(path);
    // An icns holds one picture per size: the smallest that fills the cell.
    QImage best;
    // Only widths are compared. For a side of 64 and pictures of 16, 32, 128 and 512, the 16 is
    // taken first, the 32 replaces it as the larger of two that are too small, the 128 replaces
    // that as the first to fill the cell, and the 512 is passed over as wider than needed.
    for (QImage& image : VLSetIconTask::iconPictures(reader)) {
        const bool fills = image.width() >= side;
        const bool bestFills = !best.isNull() && best.width() >= side;
        if (best.isNull() || (fills && (!bestFills || image.width() < best.width())) ||
            (!fills && !bestFills && image.width() > best.width()))
            best = std::move(image);
    }
    // A file without a readable picture gives a null image, which data() turns into an empty
    // value. Otherwise the longer edge becomes side: 128 by 64 scaled for a side of 64 gives 64 by
    // 32.
    if (best.isNull()) return best;
    return best.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QVariant VLIconRecordModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || !pack_ || index.row() >= rowCount()) return {};
    const ns::Dict& icon = (*pack_)[static_cast<std::size_t>(index.row())];
    const QString name = QString::fromStdString(icon.string("name").value_or(""));
    switch (role) {
    case Qt::DisplayRole:
        // With titles off the view gets no text and draws the picture alone; the name is still
        // served by the tooltip, accessibility and name roles.
        return titles_ ? QVariant(name) : QVariant();
    case Qt::ToolTipRole:
    case Qt::AccessibleTextRole:
    case kNameRole:
        return name;
    case kURLRole:
        return QString::fromStdString(icon.string("URL").value_or(""));
    case Qt::DecorationRole: {
        // Pictures are read from disk the first time a row is asked for, so a large pack costs
        // only what has been displayed. A failed read is stored too, as a null image, and isn't
        // tried again until setPack() empties the cache.
        auto it = pictures_.find(index.row());
        if (it == pictures_.end())
            it = pictures_.insert(index.row(), readIcon(QString::fromStdString(icon.string("URL").value_or("")),
                                                        kIconSide));
        return it->isNull() ? QVariant() : QVariant(*it);
    }
    default:
        return {};
    }
}

// --- the browser -------------------------------------------------------------------

VLImageBrowserView::VLImageBrowserView(VLSetIconViewController* page, QWidget* parent) : QListView(parent), page_(page)
{
    setViewMode(QListView::IconMode);
    setResizeMode(QListView::Adjust);
    setMovement(QListView::Static);
    // Lets the view measure one item and use that size for the rest, which keeps layout quick for
    // large packs.
    setUniformItemSizes(true);
    setIconSize(QSize(VLIconRecordModel::kIconSide, VLIconRecordModel::kIconSide));
    // The cell is 32 pixels larger than the picture in both directions, which leaves room for a
    // title beneath it.
    setGridSize(QSize(VLIconRecordModel::kIconSide + 32, VLIconRecordModel::kIconSide + 32));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setWordWrap(true);
    // These have to follow setMovement(): choosing Static movement makes QListView turn off
    // dragging and stop its viewport from accepting drops. Set earlier, they would be undone and
    // no folder could be dropped on an icon.
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDragEnabled(false);
    setDropIndicatorShown(true);
}

// A flag of the view's own instead of Qt's enabled state. The mouse press, double click and key
// handlers consult it; the drag handlers and the context menu don't.
void VLImageBrowserView::setBrowserEnabled(bool enabled)
{
    enabled_ = enabled;
}

void VLImageBrowserView::dragEnterEvent(QDragEnterEvent* event)
{
    const Qt::DropAction action = page_->draggingUpdated(event->mimeData(), event->position().toPoint());
    // Entering is taken with folders anywhere, so that moves reach us; the
    // move says where they may land.
    if (!VLSetIconViewController::draggedFolders(event->mimeData()).empty()) {
        event->setDropAction(action == Qt::IgnoreAction ? Qt::CopyAction : action);
        event->accept();
    } else {
        event->ignore();
    }
}

void VLImageBrowserView::dragMoveEvent(QDragMoveEvent* event)
{
    const Qt::DropAction action = page_->draggingUpdated(event->mimeData(), event->position().toPoint());
    if (action == Qt::IgnoreAction) {
        // Refuses this position only. The drag was accepted on entering, so later moves still
        // arrive and can be accepted over an icon.
        event->ignore();
        return;
    }
    event->setDropAction(action);
    event->accept();
}

void VLImageBrowserView::dropEvent(QDropEvent* event)
{
    if (page_->performDragOperation(event->mimeData(), event->position().toPoint())) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void VLImageBrowserView::mousePressEvent(QMouseEvent* event)
{
    // A dropped press leaves the selection as it was, so the chosen icon can't change while a task
    // is running.
    if (enabled_) QListView::mousePressEvent(event);
}

void VLImageBrowserView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (!enabled_) return;
    QListView::mouseDoubleClickEvent(event);
    // The first press of the double click has already selected the icon, so the button handler
    // finds it as its choice. The early return above matters too: while a task runs, that handler
    // would treat the call as a click on the busy button.
    if (indexAt(event->position().toPoint()).isValid()) page_->progressButtonClicked(page_->progressButton());
}

void VLImageBrowserView::keyPressEvent(QKeyEvent* event)
{
    if (!enabled_) {
        event->ignore();
        return;
    }
    // Space is taken before QListView sees it, since the list would use it for selecting items.
    // With a modifier held it goes to the list as usual.
    if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier && page_) {
        page_->togglePreviewPanel();
        return;
    }
    QListView::keyPressEvent(event);
}

VLIconVerticalLine::VLIconVerticalLine(QWidget* parent) : QWidget(parent)
{
    setFixedWidth(1);
    // The line's colour is partly transparent, so Qt has to paint what lies behind it first; an
    // opaque widget would be left with stale pixels under the blend.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

QColor VLIconVerticalLine::lineColor()
{
    const double white = KTIsDarkMode() ? 0.9 : 0.3;
    return QColor::fromRgbF(white, white, white, 0.8);
}

void VLIconVerticalLine::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), lineColor());
}

// What the shared preview panel holds of the page (weakly): the icons of
// the list as its items, their pictures' paths.
class VLSetIconViewController::PreviewLink : public ns::PreviewPanelController,
                                             public ns::PreviewPanelDataSource,
                                             public ns::PreviewPanelDelegate,
                                             public std::enable_shared_from_this<VLSetIconViewController::PreviewLink> {
public:
    explicit PreviewLink(VLImageBrowserView* browser) : browser_(browser) {}
    void beginPreviewPanelControl(ns::PreviewPanel& panel) override
    {
        // shared_from_this() needs the link to be owned by a shared pointer already, which
        // togglePreviewPanel() sees to by creating it with make_shared.
        panel.setDataSource(shared_from_this());
        panel.setDelegate(shared_from_this());
    }
    void endPreviewPanelControl(ns::PreviewPanel& panel) override
    {
        panel.setDataSource({});
        panel.setDelegate({});
    }
    long numberOfPreviewItemsInPreviewPanel(ns::PreviewPanel&) override
    {
        return browser_ && browser_->model() ? browser_->model()->rowCount() : 0;
    }
    std::optional<std::string> previewPanelPreviewItemAtIndex(ns::PreviewPanel&, long index) override
    {
        // The index comes from the panel and is checked against the model as it is now, since the
        // pack may have changed after the panel last asked for the count.
        if (!browser_ || !browser_->model() || index < 0 || index >= browser_->model()->rowCount()) return std::nullopt;
        const QString path =
            browser_->model()->index(static_cast<int>(index), 0).data(VLIconRecordModel::kURLRole).toString();
        if (path.isEmpty()) return std::nullopt;
        return path.toStdString();
    }
    bool previewPanelHandleEvent(ns::PreviewPanel& panel, QKeyEvent* event) override
    {
        if (!browser_ || event->type() != QEvent::KeyPress) return false;
        // Space closes the panel just as it opened it from the list. Other keys are reported as
        // not handled.
        if (event->key() == Qt::Key_Space) {
            panel.orderOut();
            return true;
        }
        return false;
    }

private:
    // Becomes null when the view is destroyed. The link can outlive the view through the panel's
    // references, and then it reports no items and handles no keys.
    QPointer<VLImageBrowserView> browser_;
};

void VLSetIconViewController::togglePreviewPanel()
{
    if (!browser_) return;
    ns::PreviewPanel* panel = ns::PreviewPanel::sharedPreviewPanel();
    // One link is made per page and kept, so comparing it with the panel's controller tells
    // whether the open preview belongs to this page. If another controller has the panel, the code
    // below takes it over instead of closing it.
    if (!previewLink_) previewLink_ = std::make_shared<PreviewLink>(browser_);
    if (panel->isVisible() && panel->currentController() == previewLink_) {
        panel->orderOut();
        return;
    }
    panel->takeControl(previewLink_);
    panel->reloadData();
    const auto rows = selectedIcons();
    // The preview starts at the selected icon, or at the first one when nothing is selected. Model
    // rows and preview indexes are the same numbers.
    panel->setCurrentPreviewItemIndex(rows.empty() ? 0 : rows.front());
    panel->makeKeyAndOrderFront();
}

void VLImageBrowserView::contextMenuEvent(QContextMenuEvent* event)
{
    page_->showImageBrowserPopUpMenuAt(event->globalPos());
}

// --- the page -----------------------------------------------------------------------

void VLSetIconViewController::registerPageClass()
{
    // Ties the tool ID to a factory for this page, so registration has to happen before a page for
    // that ID is requested.
    VLToolViewController::registerToolViewControllerClass(
        VLIconmereToolID, [](const std::string& toolID) -> std::shared_ptr<VLToolViewController> {
            return VLToolViewController::create<VLSetIconViewController>(toolID);
        });
}

VLSetIconViewController::~VLSetIconViewController()
{
    ns::NotificationCenter::defaultCenter().removeObserver(managerObserver_);
    if (loadingLabel_) delete loadingLabel_.data();
    if (previewLink_ && ns::PreviewPanel::sharedPreviewPanelExists()) {
        ns::PreviewPanel* panel = ns::PreviewPanel::sharedPreviewPanel();
        // The panel is shared between controllers, so it is closed and released only if this
        // page's link controls it. A preview opened from elsewhere stays up.
        if (panel->currentController() == previewLink_) {
            panel->orderOut();
            panel->takeControl(nullptr);
        }
    }
}

std::string VLSetIconViewController::resourceFolder() const
{
    // A folder set on the page takes precedence over the application's own resources. Both the
    // built-in drive pictures and the Icons folder are looked up below whichever one is returned.
    if (!resources_.empty()) return resources_;
    return ns::Bundle::mainBundle()->resourcePath();
}

void VLSetIconViewController::loadToolView()
{
    VLToolViewController::loadToolView();
    setDisplayProgressView(true);

    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("setIconForm"));
    form->setAccessibleName(localized("Set Icon"));
    auto* grid = new QGridLayout(form);
    grid->setContentsMargins(12, 8, 12, 8);

    // The two named colours, as keyed values of the page's theme.
    auto theme = toolViewTheme();
    const QColor base = form->palette().color(QPalette::Base);
    if (theme) {
        theme->setValueForUndefinedKey(base, kVLSetIconBackgroundColor);
        theme->setValueForUndefinedKey(base, kVLSetIconTargetBackgroundColor);
    }
    const QVariant background = theme ? theme->objectForKeyedSubscript(kVLSetIconBackgroundColor) : QVariant();

    packsTable_ = new QTableWidget(0, 1, form);
    packsTable_->setObjectName(QStringLiteral("packsTableView"));
    packsTable_->setAccessibleName(localized("Icon Collections"));
    packsTable_->horizontalHeader()->setVisible(false);
    packsTable_->horizontalHeader()->setStretchLastSection(true);
    packsTable_->verticalHeader()->setVisible(false);
    packsTable_->setSelectionBehavior(QAbstractItemView::SelectRows);
    packsTable_->setSelectionMode(QAbstractItemView::SingleSelection);
    packsTable_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    packsTable_->setShowGrid(false);
    packsTable_->setMinimumWidth(160);
    packsTable_->setMaximumWidth(220);
    grid->addWidget(packsTable_, 0, 0);

    model_ = new VLIconRecordModel;
    browser_ = new VLImageBrowserView(this, form);
    browser_->setObjectName(QStringLiteral("imageBrowserView"));
    browser_->setAccessibleName(localized("Icons"));
    // The model is made before the view and handed to it here, because setModel() doesn't take
    // ownership. The two are then destroyed together.
    model_->setParent(browser_);
    browser_->setModel(model_);
    browser_->setMinimumSize(320, 220);
    model_->setShowsTitles(ns::UserDefaults::standardUserDefaults()->boolForKey(kVLIconmereShowTitlesKey));
    // Without a theme the variant is invalid and can't convert, so the browser and table keep
    // their inherited palettes.
    if (background.canConvert<QColor>()) {
        // Text that reads on that background in either appearance: the
        // palette's own text is light in the dark one.
        const QColor fill = background.value<QColor>();
        QPalette palette = browser_->palette();
        palette.setColor(QPalette::Base, fill);
        // The text colour follows the fill and not the system appearance: a white fill with
        // lightness 1.0 gets black text, while a fill at exactly 0.5 or darker gets white.
        palette.setColor(QPalette::Text, fill.lightnessF() > 0.5 ? QColor(Qt::black) : QColor(Qt::white));
        browser_->setPalette(palette);
        packsTable_->setPalette(palette);
    }
    line_ = new VLIconVerticalLine(form);
    line_->setObjectName(QStringLiteral("iconVerticalLine"));
    // The line and the browser span both rows, beside the table in the upper left and the drop
    // target below it. Column 2 alone stretches, so extra width goes to the icons.
    grid->addWidget(line_, 0, 1, 2, 1);
    grid->addWidget(browser_, 0, 2, 2, 1);
    grid->setColumnStretch(2, 1);

    // One folder at a time, from the file manager: it opens as this tool's page.
    dragTarget_ = new VLIconDragTargetView(form);
    dragTarget_->setObjectName(QStringLiteral("dragTargetView"));
    dragTarget_->setAccessibleName(localized("Drop a Folder"));
    dragTarget_->setTitle(localized("Drop a Folder"));
    dragTarget_->setAcceptsMultipleItems(false);
    dragTarget_->setFixedHeight(120);
    dragTarget_->setAcceptDrops(true);
    if (theme) {
        const QVariant targetBackground = theme->objectForKeyedSubscript(kVLSetIconTargetBackgroundColor);
        if (targetBackground.canConvert<QColor>()) dragTarget_->setBackgroundColor(targetBackground.value<QColor>());
    }
    dragTarget_->setHighlightColor(form->palette().color(QPalette::Highlight));
    grid->addWidget(dragTarget_, 1, 0);

    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    QObject::connect(packsTable_, &QTableWidget::itemSelectionChanged, packsTable_, [weak] {
        auto page = pageOf(weak);
        // Passing the table as sender marks the change as the user's choice, which
        // packSelectionDidChange() stores. The flag mutes the signals that selectLastPack() causes
        // while it refills the table.
        if (page && !page->ignoreTableSelection_) page->packSelectionDidChange(page->packsTable_);
    });
    // The connection has to follow setModel(), which gives the view a new selection model; one
    // made earlier would listen to an object the view no longer uses.
    QObject::connect(browser_->selectionModel(), &QItemSelectionModel::selectionChanged, browser_, [weak] {
        if (auto page = pageOf(weak)) page->updateState();
    });

    // Points at the page's delegate interface while sharing the page's existing reference count. A
    // plain shared pointer built from this would start a second count and destroy the page twice.
    dragTarget_->setDelegate(std::shared_ptr<KTDragTargetDelegate>(shared_from_this(), this));
    setToolView(form);
    // Comes after the widgets are built, because an update notification leads to packsDidLoad()
    // and from there to the table and the browser. The final updateState() sets the button and
    // text for the empty selection.
    initPackManager();
    updateState();
}

std::shared_ptr<KTIconPack> VLSetIconViewController::builtInPack() const
{
    std::vector<std::string> images, names;
    const std::pair<const char*, const char*> drives[] = {{"hdd", "Hard Drive"}, {"ssd", "Solid State Drive"}};
    for (const auto& [resource, name] : drives)
        for (const char* extension : {".icns", ".png"}) {
            // For each drive the .icns is tried before the .png and the first regular file wins,
            // so with both hdd.icns and hdd.png present only the first is used. A drive with
            // neither is left out, and names are added together with images so that the two lists
            // stay in step.
            const std::string path = resourceFolder() + "/" + resource + extension;
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                images.push_back(path);
                names.push_back(ns::localized(name));
                break;
            }
        }
    // Null tells initPackManager() to add nothing, so no empty pack appears in the table.
    if (images.empty()) return nullptr;
    auto pack = KTIconPack::iconPackWithImageURLs(images, names, ns::localized("Standard Drive Icons"), std::string());
    pack->setCategory("Drives");
    pack->setCategoryName(ns::localized("Drives"));
    return pack;
}

void VLSetIconViewController::initPackManager()
{
    // A manager already set on the page is kept; otherwise the shared one is used.
    if (!manager_) manager_ = KTIconPackManager::sharedManager();
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    // Removing the old observer first leaves one registration even if this runs again. The new one
    // is in place before packs and sources are added, so updates they cause are noticed.
    ns::NotificationCenter::defaultCenter().removeObserver(managerObserver_);
    managerObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
        KTIconPackManagerDidUpdateNotification, manager_.get(), nullptr, [weak](const ns::Notification&) {
            if (auto page = pageOf(weak)) page->packsDidLoad();
        });
    if (auto pack = builtInPack()) manager_->addPack(pack);
    manager_->addSource(resourceFolder() + "/Icons");
    // A list address set on the page overrides the configured service address. If the result is
    // empty, setup ends with the local packs and neither the list source nor the connection prompt
    // is used.
    const std::string list = listURL_ ? *listURL_ : std::string(KTServiceAddress("iconpacks"));
    if (list.empty()) return;
    // The environment is installed before the address is added, so that it is in place by the time
    // the manager is given the list.
    KTIconPackListSource::install(listEnvironment_);
    manager_->addSource(list);
    displayInternetIconsAvailablePromptIfConnectionIsNotPossibleUsingURL(list);
}

void VLSetIconViewController::displayInternetIconsAvailablePromptIfConnectionIsNotPossibleUsingURL(const std::string& url)
{
    auto defaults = ns::UserDefaults::standardUserDefaults();
    if (KTIsBootedFromRecoveryMedia() || defaults->boolForKey(kVLHasSeenInternetIconsAvailablePromptKey, false)) return;
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    // The answer comes through a callback, so the conditions are tested again inside it: the page
    // may be gone, its window hidden, or the prompt already seen through another page.
    KTURLConnectionPossibleWithHandler(url, [weak](bool possible) {
        auto page = pageOf(weak);
        if (possible || !page || !page->view()) return;
        QWidget* window = page->view()->window();
        // A view that is its own window hasn't been placed in one yet, and a sheet needs a visible
        // window to attach to.
        if (!window || window == page->view() || !window->isVisible()) return;
        auto defaults = ns::UserDefaults::standardUserDefaults();
        if (defaults->boolForKey(kVLHasSeenInternetIconsAvailablePromptKey, false)) return;
        auto alert = ns::alertWithStyle(ns::AlertStyle::Informational, ns::localized("Please Connect to the Internet"),
                                        ns::localized("Many more icons are available once connected to the Internet."),
                                        {ns::localized("OK")});
        // The handler's copy of alert keeps the object alive for as long as the handler is held.
        // The prompt is recorded as seen when the sheet is answered, not when it appears.
        alert->beginSheetModalForWindow(window, [alert](long) {
            ns::UserDefaults::standardUserDefaults()->setObject(kVLHasSeenInternetIconsAvailablePromptKey,
                                                                ns::Value(true));
        });
    });
}

void VLSetIconViewController::packsDidLoad()
{
    if (loadingLabel_) loadingLabel_->hide();
    // Bursts of updates reselect once, a tenth of a second after the last.
    if (selectPending_) *selectPending_ = false;
    selectPending_ = std::make_shared<bool>(true);
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    // The browser is the timer's context object, so the call is dropped if the browser is
    // destroyed first. The timer shares ownership of its flag and can read it without the page.
    QTimer::singleShot(100, browser_ ? static_cast<QObject*>(browser_.data()) : qApp,
                       [weak, pending = selectPending_] {
                           if (!*pending) return;
                           if (auto page = pageOf(weak)) page->selectLastPack();
                       });
}

void VLSetIconViewController::selectLastPack()
{
    if (!packsTable_ || !manager_) return;
    // Refilling and selecting emit selection signals. They are muted until the table is complete,
    // and the new state is then applied once by the direct call at the end.
    ignoreTableSelection_ = true;
    packsTable_->clearContents();
    packsTable_->setRowCount(static_cast<int>(manager_->count()));
    const std::string wanted = ns::UserDefaults::standardUserDefaults()
                                   ->stringForKey(kVLGlyphcrateLastSelectedKey)
                                   .value_or(ns::localized("Drives"));
    int row = -1;
    for (std::size_t i = 0; i < manager_->count(); ++i) {
        const auto& pack = (*manager_)[i];
        auto* item = new QTableWidgetItem(QString::fromStdString(pack->name()));
        packsTable_->setItem(static_cast<int>(i), 0, item);
        if (pack->name().empty()) KTLogError("icon pack with nil name");
        // The first pack with the wanted name wins. If none has it, row stays -1 and the first row
        // is selected below.
        if (row < 0 && pack->name() == wanted) row = static_cast<int>(i);
    }
    if (manager_->count() > 0) packsTable_->selectRow(row < 0 ? 0 : row);
    ignoreTableSelection_ = false;
    // The null sender keeps the stored choice untouched. If the remembered pack hasn't loaded yet,
    // the first row is shown for now, and a later update can still find the remembered name and
    // select it.
    packSelectionDidChange(nullptr);
}

std::shared_ptr<KTIconPack> VLSetIconViewController::selectedPack() const
{
    if (!packsTable_ || !manager_) return nullptr;
    const auto rows = packsTable_->selectionModel() ? packsTable_->selectionModel()->selectedRows() : QModelIndexList();
    if (rows.isEmpty()) return nullptr;
    const int row = rows.front().row();
    // Table rows match manager indexes, but the table is rebuilt only after a delay, so the
    // manager's count may differ by now. A row past the end counts as no selection.
    if (row < 0 || static_cast<std::size_t>(row) >= manager_->count()) return nullptr;
    return (*manager_)[static_cast<std::size_t>(row)];
}

void VLSetIconViewController::packSelectionDidChange(QObject* sender)
{
    const auto pack = selectedPack();
    if (model_) model_->setPack(pack);
    // Stored by name and not by row, as row numbers shift when packs are added. Only a change that
    // comes with a sender is remembered.
    if (sender && pack && !pack->name().empty())
        ns::UserDefaults::standardUserDefaults()->setObject(kVLGlyphcrateLastSelectedKey, ns::Value(pack->name()));
    if (pack && pack->iconCount() > 0) {
        if (loadingLabel_) loadingLabel_->hide();
    } else {
        displayLoadingLabel();
    }
    // Needed although selection changes already lead to updateState(): giving the model a new pack
    // resets the selection without a selectionChanged signal.
    updateState();
}

void VLSetIconViewController::displayLoadingLabel()
{
    if (!browser_) return;
    if (!loadingLabel_) {
        loadingLabel_ = new QLabel(localized("Loading… please wait or select another collection."));
        loadingLabel_->setObjectName(QStringLiteral("loadingLabel"));
        loadingLabel_->setWordWrap(true);
        loadingLabel_->setAlignment(Qt::AlignCenter);
        loadingLabel_->setTextInteractionFlags(Qt::NoTextInteraction);
        QFont font = loadingLabel_->font();
        // One and a half times the default size, rounded to a whole point: 13 becomes 19.5 and
        // then 20.
        font.setPointSizeF(std::round(font.pointSizeF() * 1.5));
        loadingLabel_->setFont(font);
        // Clicks pass through the label to the browser beneath it.
        loadingLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // Centred on the browser, at most its width less 40.
    loadingLabel_->setParent(browser_->viewport());
    // A viewport 500 wide gives 460, but 100 is the floor: at 120 the label is 100 wide, not 80.
    const int width = std::max(100, browser_->viewport()->width() - 40);
    loadingLabel_->setFixedWidth(width);
    // With the width fixed, this sets the height that the wrapped text needs. It has to come
    // before the move, which centres the label by its size.
    loadingLabel_->adjustSize();
    loadingLabel_->move((browser_->viewport()->width() - loadingLabel_->width()) / 2,
                        (browser_->viewport()->height() - loadingLabel_->height()) / 2);
    loadingLabel_->raise();
    // Setting a parent hides a widget, so the label has to be shown again each time, not only when
    // it is created.
    loadingLabel_->show();
}

bool VLSetIconViewController::loadingLabelShown() const
{
    // Asks whether the label was hidden explicitly, not whether it is on screen, so the answer is
    // also right while the page's window isn't visible.
    return loadingLabel_ && loadingLabel_->parent() && !loadingLabel_->isHidden();
}

std::vector<int> VLSetIconViewController::selectedIcons() const
{
    std::vector<int> rows;
    if (!browser_ || !browser_->selectionModel()) return rows;
    for (const auto& index : browser_->selectionModel()->selectedIndexes()) rows.push_back(index.row());
    // Selection order isn't row order. Sorting makes front() the lowest row, which the button, the
    // task and the preview rely on.
    std::sort(rows.begin(), rows.end());
    return rows;
}

std::optional<std::string> VLSetIconViewController::itemTarget() const
{
    // Media takes precedence: when there is a media object the URL isn't consulted, even if the
    // media yields no mount point. A URL counts only if it names a local file.
    if (auto media = mediaObject()) {
        auto data = media->dataProxy();
        return data ? data->mountURL() : std::nullopt;
    }
    if (auto url = URLObject(); url && url->isLocalFile()) return url->toLocalFile().toStdString();
    return std::nullopt;
}

std::string VLSetIconViewController::itemName() const
{
    if (auto media = mediaObject()) {
        auto volume = media->volumeProxy();
        return volume ? volume->displayName() : media->displayName();
    }
    if (auto url = URLObject()) return url->fileName().toStdString();
    return {};
}

QString VLSetIconViewController::defaultButtonTitle() const
{
    auto* self = const_cast<VLSetIconViewController*>(this);
    if (self->isHelpViewShowing()) return VLToolViewController::defaultButtonTitle();
    return QString::fromStdString(VLToolRegistry::shortNameOfTool(toolID()));
}

// Brings the button and description in line with what progressButtonClicked() would do. One
// selected icon means apply it, no icon with a custom one on the target means remove, and
// otherwise the button is disabled. It has to run after a change of selection, pack or target.
void VLSetIconViewController::updateState()
{
    VLToolProgressViewProxy* progress = progressView();
    QAbstractButton* button = progressButton();
    // While the inline help shows, the button passes it ("Next").
    if (busy() || isHelpViewShowing()) return;
    const auto icons = selectedIcons();
    const auto pack = selectedPack();
    if (icons.size() == 1 && pack && static_cast<std::size_t>(icons.front()) < pack->iconCount()) {
        const std::string name = (*pack)[static_cast<std::size_t>(icons.front())].string("name").value_or("");
        // The format's three "%@", filled in order.
        QString text = localized("Click %@ to apply the icon \"%@\" to \"%@.\"");
        // Each value replaces the first placeholder still left, so a translation has to keep the
        // order button, icon, item. With Set Icon, Hard Drive and Backup the text reads: Click Set
        // Icon to apply the icon "Hard Drive" to "Backup."
        for (const QString& value : {defaultButtonTitle(), QString::fromStdString(name), QString::fromStdString(itemName())})
            if (const int at = text.indexOf(QStringLiteral("%@")); at >= 0) text.replace(at, 2, value);
        if (progress) progress->setDescription(text);
        setButtonTitle(defaultButtonTitle());
        if (button) button->setEnabled(true);
        return;
    }
    if (NSFileManager::itemHasCustomIcon(itemTarget())) {
        setButtonTitle(localized("Remove Icon"));
        if (button) button->setEnabled(true);
        if (progress) progress->setDescription(localized("Please select a new icon; optionally you can remove the current icon."));
    } else {
        if (button) button->setEnabled(false);
        if (progress)
            progress->setDescription(localized("Please select an icon. To quickly set any folder icon, drag and drop "
                                               "the folder from the file manager onto an icon."));
    }
}

void VLSetIconViewController::setEnabled(bool enabled)
{
    if (packsTable_) packsTable_->setEnabled(enabled);
    if (browser_) browser_->setBrowserEnabled(enabled);
}

std::shared_ptr<VLTaskController> VLSetIconViewController::folderTaskController(const std::string& path) const
{
    try {
        std::shared_ptr<KTMediaProvider> provider = provider_;
        if (!provider) provider = KTMediaController::mediaController();
        // Without a provider, or if one throws, the folder's task goes to the network drives
        // controller, so an unresolved disk doesn't stop the operation.
        if (provider) return VLMediaRules::taskControllerForItemAtURL(path, *provider);
    } catch (const std::exception&) {
    }
    return VLMediaRules::networkDrivesController();
}

void VLSetIconViewController::progressButtonClicked(QAbstractButton* sender)
{
    // The order of these tests matters. While a task runs the click belongs to the base class, and
    // while the help shows it only dismisses the help; only after both may a new task start.
    if (busy()) {
        VLToolViewController::progressButtonClicked(sender);
        return;
    }
    // "Next" on the inline help shows the page; it applies nothing.
    if (isHelpViewShowing()) {
        dismissHelpButtonHandler();
        return;
    }
    const auto media = mediaObject();
    const auto url = URLObject();
    if (!media && !(url && url->isLocalFile())) return;

    // Left empty when no icon is selected, and an empty value makes the task remove the current
    // icon. The button offers this as Remove Icon.
    std::optional<std::string> icon;
    const auto icons = selectedIcons();
    const auto pack = selectedPack();
    if (!icons.empty() && pack && static_cast<std::size_t>(icons.front()) < pack->iconCount())
        icon = (*pack)[static_cast<std::size_t>(icons.front())].string("URL");

    std::shared_ptr<VLTaskController> controller;
    std::shared_ptr<VLTask> task;
    if (media) {
        auto data = media->dataProxy();
        // The icon is written to the mounted volume, so without a mount directory the page
        // explains why and starts nothing.
        if (!data || data->dataDirectory().empty()) {
            if (VLToolProgressViewProxy* progress = progressView())
                progress->setDescription(localized("The volume must be mounted to change the icon."));
            return;
        }
        folderItem_ = false;
        controller = VLMediaTaskController::controllerForMedia(media);
        task = VLSetIconTask::taskWithMedia(data, icon);
    } else {
        const std::string path = url->toLocalFile().toStdString();
        // Remembered for taskDidTerminate(), which reports a changed item only for folders.
        folderItem_ = true;
        controller = folderTaskController(path);
        task = VLSetIconTask::taskWithPaths({path}, icon);
    }
    if (!task) return;
    logUserAction(icon ? "set icon" : "remove icon");
    // The monitor is attached and the task recorded as running before it is started, so even a
    // task that ends at once is noticed.
    VLToolViewTaskMonitor::defaultTaskMonitorWithTask(task, shared_from_this());
    setRunningTask(task);
    setEnabled(false);
    if (controller)
        controller->addTaskAndRunNext(task);
    else
        task->run();
    VLToolViewController::progressButtonClicked(sender);
}

void VLSetIconViewController::taskDidTerminate(const ns::Notification& notification)
{
    setEnabled(true);
    // Ends the page's record of the running task before the state is refreshed, because
    // updateState() does nothing while busy() holds.
    runningTaskDidEnd(&notification);
    auto task = notification.objectAs<VLTask>();
    // After an error the selection stays, so the same icon can be tried again, and no change is
    // reported.
    if (task && task->hasError()) return;
    // Clearing a selection emits selectionChanged, which already calls updateState(). After a
    // removal nothing was selected, no signal would come, and the state is refreshed directly.
    if (browser_ && browser_->selectionModel() && browser_->selectionModel()->hasSelection())
        browser_->selectionModel()->clearSelection();
    else
        updateState();
    if (folderItem_)
        if (auto url = URLObject()) VLFSItemManager::noteChangedItem(url->toString().toStdString());
}

void VLSetIconViewController::helpViewDidHide()
{
    if (isHelpViewShowing() || busy()) return;
    // Also runs when the page gets another target, so an icon picked for the previous item isn't
    // carried over to the new one. During a task the early return leaves the selection alone.
    if (browser_ && browser_->selectionModel()) browser_->selectionModel()->clearSelection();
    updateState();
}

void VLSetIconViewController::representedObjectDidChange()
{
    helpViewDidHide();
}

QMenu* VLSetIconViewController::imageBrowserPopUpMenu()
{
    const auto pack = selectedPack();
    if (!pack || pack->iconCount() == 0 || !browser_) return nullptr;
    auto* menu = new QMenu(browser_);
    menu->setObjectName(QStringLiteral("titlesMenu"));
    // The menu is shown without waiting for it, so it deletes itself on closing. The browser as
    // parent covers a menu that is never opened.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* item = menu->addAction(model_->showsTitles() ? localized("Hide Titles") : localized("Show Titles"));
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    QObject::connect(item, &QAction::triggered, menu, [weak] {
        auto page = pageOf(weak);
        if (!page || !page->model_) return;
        // Read again when the action fires, so it flips the setting as it is then and not as it
        // was when the menu opened. The result is stored and used by the next page.
        const bool shows = !page->model_->showsTitles();
        page->model_->setShowsTitles(shows);
        ns::UserDefaults::standardUserDefaults()->setObject(kVLIconmereShowTitlesKey, ns::Value(shows));
    });
    return menu;
}

void VLSetIconViewController::showImageBrowserPopUpMenuAt(const QPoint& globalPosition)
{
    if (QMenu* menu = imageBrowserPopUpMenu()) menu->popup(globalPosition);
}

std::vector<std::string> VLSetIconViewController::draggedFolders(const QMimeData* data)
{
    std::vector<std::string> folders;
    if (!data || !data->hasUrls()) return folders;
    for (const QUrl& url : data->urls()) {
        // One unsuitable item rejects the whole drag: two folders and a text file give an empty
        // list, not the two folders.
        if (!url.isLocalFile()) return {};
        const std::string path = url.toLocalFile().toStdString();
        struct stat st {};
        // The item itself: a link to a folder is no folder here.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
        folders.push_back(path);
    }
    return folders;
}

Qt::DropAction VLSetIconViewController::draggingUpdated(const QMimeData* data, const QPoint& position) const
{
    if (draggedFolders(data).empty() || !browser_) return Qt::IgnoreAction;
    // The position is in the viewport's coordinates, as indexAt() expects. Space between icons
    // gives no index, so a folder can be dropped only on an icon.
    return browser_->indexAt(position).isValid() ? Qt::CopyAction : Qt::IgnoreAction;
}

bool VLSetIconViewController::performDragOperation(const QMimeData* data, const QPoint& position)
{
    const auto folders = draggedFolders(data);
    if (folders.empty() || !browser_) return false;
    // The drop is checked afresh with its own data and position, not with the answer to the last
    // move. The icon under the pointer is used, whatever is selected in the browser.
    const QModelIndex index = browser_->indexAt(position);
    if (!index.isValid()) return false;
    const std::string imagePath = index.data(VLIconRecordModel::kURLRole).toString().toStdString();
    std::string why;
    const auto image = workspace::load_image(imagePath, why);
    if (!image) return false;
    std::error_code ec;
    const auto data_folder = kestrune::filesystem::v1::special_directory_path(
        kestrune::filesystem::v1::search_domain::user, kestrune::filesystem::v1::search_directory::application_support,
        true, ec);
    // If the support folder can't be found the store path stays empty, and the loop below logs
    // each folder instead of changing it.
    const std::string store = ec ? std::string() : std::string(data_folder.c_str()) + "/Velmora/Icons";
    // A folder that fails is logged and the rest still get the icon. The result is true once the
    // picture has loaded, even if some folders failed.
    for (const auto& folder : folders)
        if (store.empty() || !workspace::set_icon(image, folder, store, why))
            KTLogError("Can't set icon for file: %s", folder.c_str());
    return true;
}

void VLSetIconViewController::dragTargetReceivedDroppedItems(KTDragTargetView*, const QList<QUrl>& items)
{
    std::vector<std::string> urls;
    for (const QUrl& url : items) urls.push_back(url.toString().toStdString());
    const auto defaults = ns::UserDefaults::standardUserDefaults();
    const auto kept = VLArrayByRemovingInvalidURLs(urls, defaults && defaults->boolForKey(velmora::kVLAllowSystemFilesKey),
                                                   VLMountedVolumePaths());
    if (kept.empty()) return;
    // Only the first item left after filtering is opened, as the page shows one target at a time.
    const std::string& first = kept.front();
    const std::string path = first.starts_with("file://") ? first.substr(7) : first;
    VLTransientPresentationManager::handlePresentationOfPossibleTransientURL(QUrl::fromLocalFile(QString::fromStdString(path)),
                                                                              toolID());
}
