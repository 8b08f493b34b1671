/*
 * Shows one search's results in two stacked views, a table and a folder tree, with a two-button
 * selector above them. The controller reports changes through the Link object, which leads to
 * updateViews; this reloads the model of the visible tab and restores the table's selection.
 * Clicks on headings, the column menu and the space key come back through this class to the
 * models, the controller or the shared preview panel. The panel reads its items from the list
 * model by row number, so a change of rows or their order is followed by a reload of its data.
 * Construction has a fixed order: models, then views, then the link to the controller, then the
 * stored tab.
 */
#include "search/gui/search_results_view.h"

#include <QAction>
#include <QButtonGroup>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QStackedWidget>
#include <QTableView>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <functional>

#include "platform/foundation/user_defaults.h"
#include "platform/qt/preview_panel.h"
#include "platform/workspace/file_manager.h"
#include "search/gui/result_cell.h"
#include "search/gui/search_result_models.h"
#include "base/utilities.h"
#include "uikit/size_cell.h"

namespace {

// The selector's pictures, 13 x 11, drawn in the button text colour as
// template images are.
QIcon selectorIcon(const QColor& colour, const std::function<void(QPainter&)>& draw)
{
    // The pixmap is 26 x 22 device pixels with a ratio of 2, so the drawing code works in 13 x 11
    // logical coordinates and stays sharp on dense screens.
    QPixmap pixmap(QSize(13, 11) * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setPen(QPen(colour, 1));
    draw(p);
    return QIcon(pixmap);
}

QIcon listIcon(const QColor& colour)
{
    // Each pass draws one list row, a small square and a line to the right edge. The halves put
    // the one-point strokes on pixel centres: for y = 5 the line runs at height 5.5.
    return selectorIcon(colour, [](QPainter& p) {
        for (int y : {1, 5, 9}) {
            p.drawRect(QRectF(0.5, y - 0.5, 1, 1));
            p.drawLine(QPointF(3, y + 0.5), QPointF(13, y + 0.5));
        }
    });
}

// Four lines that end at the right edge and begin at the left edge, 4, 8
// and 4 points in, at heights 1, 4, 7 and 10: an outline.
QIcon outlineIcon(const QColor& colour)
{
    return selectorIcon(colour, [](QPainter& p) {
        for (const QPointF& start : {QPointF(0, 1), QPointF(4, 4), QPointF(8, 7), QPointF(4, 10)})
            p.drawLine(QPointF(start.x(), start.y() + 0.5), QPointF(13, start.y() + 0.5));
    });
}

} // namespace

// What the controller and the preview panel hold of the view (weakly).
class QNSearchResultsView::Link : public QNSearchControllerViews,
                                  public ns::PreviewPanelController,
                                  public ns::PreviewPanelDataSource,
                                  public ns::PreviewPanelDelegate,
                                  public std::enable_shared_from_this<QNSearchResultsView::Link> {
public:
    // view_ is a QPointer and becomes null when the view is destroyed, so a late call from the
    // controller or the panel finds null instead of a dangling pointer. The callbacks that use it
    // test it first.
    explicit Link(QNSearchResultsView* view) : view_(view) {}

    void updateViews() override
    {
        if (view_) view_->updateViews();
    }
    void reloadPreviewItems() override
    {
        if (view_) view_->reloadQuicklookData();
    }
    void beginPreviewPanelControl(ns::PreviewPanel& panel) override
    {
        // shared_from_this needs the Link to be owned by a shared_ptr already, which the view's
        // make_shared provides.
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
        // The items are the rows of the list model, so an item's index and its table row are the
        // same number.
        return view_ ? view_->listModel_->rowCount() : 0;
    }
    std::optional<std::string> previewPanelPreviewItemAtIndex(ns::PreviewPanel&, long index) override
    {
        // The upper bound is checked before the narrowing cast, since long can be wider than int.
        // An index past the last row passes this test and is caught by nodeAt, which returns null.
        if (!view_ || index < 0 || index > INT_MAX) return std::nullopt;
        auto node = view_->listModel_->nodeAt(static_cast<int>(index));
        if (!node) return std::nullopt;
        return node->path();
    }
    bool previewPanelHandleEvent(ns::PreviewPanel&, QKeyEvent* event) override
    {
        if (!view_) return false;
        // The space key closes the panel from within the panel, just as it opens it from the
        // table. It must be taken before the general forwarding below.
        if (event->type() == QEvent::KeyPress && event->text() == QStringLiteral(" ")) {
            view_->togglePreviewPanel();
            return true;
        }
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
            // Other keys go to the visible view, so the arrow keys work while the panel has the
            // focus. Down moves the table's selection, the selection signal calls
            // reloadQuicklookPreview, and the panel shows the new row. A copy is sent so that the
            // view does not change the original's accepted flag.
            QKeyEvent copy(event->type(), event->key(), event->modifiers(), event->text());
            if (QWidget* shown = view_->activeView()) QCoreApplication::sendEvent(shown, &copy);
            return true;
        }
        return false;
    }

private:
    QPointer<QNSearchResultsView> view_;
};

// A null defaults pointer means the standard user defaults. The Link is created here and shared,
// and the view keeps it alive for as long as it exists itself.
QNSearchResultsView::QNSearchResultsView(std::shared_ptr<QNSearchController> controller,
                                         std::shared_ptr<ns::UserDefaults> defaults, bool limitedSystem,
                                         QWidget* parent)
    : QWidget(parent), controller_(std::move(controller)),
      defaults_(defaults ? std::move(defaults) : ns::UserDefaults::standardUserDefaults()),
      link_(std::make_shared<Link>(this))
{
    setObjectName(QStringLiteral("QNSearchResultsView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    // The selector: two checkable buttons, one of them on.
    selector_ = new QWidget(this);
    auto* bar = new QHBoxLayout(selector_);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(0);
    segments_ = new QButtonGroup(selector_);
    segments_->setExclusive(true);
    const QColor glyph = palette().color(QPalette::ButtonText);
    const struct {
        QIcon icon;
        const char* tip;
        const char* name;
    } segments[] = {{listIcon(glyph), "List view.", "List view"}, {outlineIcon(glyph), "Outline view.", "Outline view"}};
    for (int i = 0; i < 2; ++i) {
        auto* button = new QToolButton(selector_);
        button->setCheckable(true);
        button->setIcon(segments[i].icon);
        button->setIconSize(QSize(13, 11));
        button->setToolTip(QString::fromUtf8(segments[i].tip));
        button->setAccessibleName(QString::fromUtf8(segments[i].name));
        button->setAutoRaise(false);
        // The button's id is its tab number. The ids, the order in which the pages are added to
        // the stack and the tab constants must agree, because showTab uses one number for both.
        segments_->addButton(button, i);
        bar->addWidget(button);
    }
    // idClicked reports clicks and not setChecked calls, so showTab can check a button without the
    // choice being written to the defaults.
    connect(segments_, &QButtonGroup::idClicked, this, [this](int id) { selectTab(id); });
    auto* top = new QHBoxLayout;
    top->addStretch(1);
    top->addWidget(selector_);
    layout->addLayout(top);

    tabs_ = new QStackedWidget(this);
    table_ = new QTableView(tabs_);
    outline_ = new QTreeView(tabs_);
    tabs_->addWidget(table_);
    tabs_->addWidget(outline_);
    layout->addWidget(tabs_, 1);

    // The models must exist before the two set-up calls, which attach them and look up column
    // indexes in them.
    listModel_ = new QNSearchResultListModel(controller_, this);
    treeModel_ = new QNSearchResultTreeModel(controller_, this);
    setUpList(limitedSystem);
    setUpOutline();
    // From here on the controller can call updateViews, which needs both models and both views to
    // be in place.
    controller_->setViews(link_);

    // The stored choice: only "TNTabList" shows the list.
    const auto stored = defaults_->stringForKey(tabDefaultsKey());
    showTab(stored && *stored == "TNTabList" ? kListTab : kOutlineTab);
    updateViews();
}

QNSearchResultsView::~QNSearchResultsView()
{
    // The panel is shared and can outlive this view, so control is given up if it lies here. A
    // panel that another controller holds is left alone.
    if (controlsPreviewPanel()) ns::PreviewPanel::sharedPreviewPanel()->takeControl(nullptr);
}

void QNSearchResultsView::setUpList(bool limitedSystem)
{
    table_->setObjectName(QStringLiteral("resultsList"));
    table_->setAccessibleName(QStringLiteral("Results"));
    auto* header = new QNTableHeaderView(Qt::Horizontal, table_);
    header->setMenuDelegate(this);
    // The header is replaced before the model is set and before sections are configured; widths
    // and resize modes given to the old header would be lost with it.
    table_->setHorizontalHeader(header);
    table_->setModel(listModel_);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(34);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    // A double click does nothing.
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setShowGrid(false);
    table_->setWordWrap(false);
    header->setSortIndicatorShown(true);
    // This sets the arrow alone. Sorting is not switched on in the table, so the order of the rows
    // comes from the controller until headerClicked asks for another.
    header->setSortIndicator(listModel_->columnOf("Size"), Qt::DescendingOrder);
    header->setStretchLastSection(false);
    connect(header, &QHeaderView::sectionClicked, this, [this](int section) { headerClicked(section, false); });

    listCell_ = new QNResultCell(true, false, table_);
    // On a limited system the cell gets no targets for its two buttons, and the matching actions
    // below are disabled too. Both places must be kept in step.
    if (!limitedSystem) {
        listCell_->setRevealTarget([this](const QModelIndex& index) {
            // The row is selected first because tableRevealFile works on the selection and not on
            // the index that was clicked.
            table_->selectRow(index.row());
            tableRevealFile();
        });
        listCell_->setQuicklookTarget([this](const QModelIndex& index) {
            table_->selectRow(index.row());
            tableQuicklookFile();
        });
    }
    // Delegates are stored by column index, not by identifier, so columnMenuItemSelected has to
    // assign them again when columns shift.
    table_->setItemDelegateForColumn(listModel_->columnOf("Main"), listCell_);
    table_->setItemDelegateForColumn(listModel_->columnOf("Size"), new KTSizeCell(table_));
    header->setSectionResizeMode(listModel_->columnOf("Main"), QHeaderView::Stretch);
    table_->setColumnWidth(listModel_->columnOf("State"), 28);
    table_->setColumnWidth(listModel_->columnOf("Size"), 80);
    table_->installEventFilter(this);
    // This must follow setModel, which gives the table a new selection model; a connection made
    // earlier would listen to the old one. The existence test comes first so that a mere selection
    // does not ask for the panel when there is none.
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (ns::PreviewPanel::sharedPreviewPanelExists() && ns::PreviewPanel::sharedPreviewPanel()->isVisible() &&
            controlsPreviewPanel())
            reloadQuicklookPreview();
    });

    // The two buttons' actions, reachable by keyboard and named for
    // assistive technology.
    auto* reveal = new QAction(QNResultCell::revealButtonName(), table_);
    reveal->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    // The shortcut works while the table itself has the focus, so the same keys stay free in the
    // rest of the window.
    reveal->setShortcutContext(Qt::WidgetShortcut);
    reveal->setEnabled(!limitedSystem);
    connect(reveal, &QAction::triggered, this, [this] { tableRevealFile(); });
    auto* preview = new QAction(QNResultCell::quicklookButtonName(), table_);
    preview->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Y));
    preview->setShortcutContext(Qt::WidgetShortcut);
    preview->setEnabled(!limitedSystem);
    connect(preview, &QAction::triggered, this, [this] { tableQuicklookFile(); });
    table_->addAction(reveal);
    table_->addAction(preview);
    // A right click on the rows lists the two actions added above, with no menu code of its own.
    table_->setContextMenuPolicy(Qt::ActionsContextMenu);
}

void QNSearchResultsView::setUpOutline()
{
    outline_->setObjectName(QStringLiteral("resultsOutline"));
    outline_->setAccessibleName(QStringLiteral("Results by folder"));
    outline_->setModel(treeModel_);
    // With equal heights the tree measures one row and not each of them, which counts in a long
    // result tree.
    outline_->setUniformRowHeights(true);
    outline_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    outline_->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The "Main" column holds the tree; the check boxes come after it.
    auto* header = outline_->header();
    // A tree's header is not clickable by default, and without this sectionClicked would not be
    // emitted for the check mark heading.
    header->setSectionsClickable(true);
    // moveSection takes visual positions. Nothing has been moved yet, so the model index of
    // "Main", 1, is also its visual position, and the order on screen becomes "Main", "State",
    // "Size". Later calls keep using the model's indexes.
    header->moveSection(treeModel_->columnOf("Main"), 0);
    header->setSectionResizeMode(treeModel_->columnOf("Main"), QHeaderView::Stretch);
    header->setStretchLastSection(false);
    outline_->setColumnWidth(treeModel_->columnOf("State"), 28);
    outline_->setColumnWidth(treeModel_->columnOf("Size"), 80);
    // The expanders stay with column 0, the check boxes, unless the tree is told to draw them in
    // the moved column.
    outline_->setTreePosition(treeModel_->columnOf("Main"));
    outlineCell_ = new QNResultCell(false, false, outline_);
    outline_->setItemDelegateForColumn(treeModel_->columnOf("Main"), outlineCell_);
    outline_->setItemDelegateForColumn(treeModel_->columnOf("Size"), new KTSizeCell(outline_));
    connect(header, &QHeaderView::sectionClicked, this, [this](int section) { headerClicked(section, true); });
}

QAbstractButton* QNSearchResultsView::listButton() const
{
    return segments_->button(kListTab);
}

QAbstractButton* QNSearchResultsView::outlineButton() const
{
    return segments_->button(kOutlineTab);
}

int QNSearchResultsView::selectedTab() const
{
    // The stack's current page is the one record of which tab is shown; nothing else stores it.
    return tabs_->currentIndex();
}

QWidget* QNSearchResultsView::activeView() const
{
    return selectedTab() == kListTab ? static_cast<QWidget*>(table_) : static_cast<QWidget*>(outline_);
}

// Switches the tab without storing the choice. The page is changed before updateViews, which
// reloads just the visible tab's model; the tab coming into view may have missed changes while it
// was hidden.
void QNSearchResultsView::showTab(int tab)
{
    tab = tab == kListTab ? kListTab : kOutlineTab;
    segments_->button(tab)->setChecked(true);
    tabs_->setCurrentIndex(tab);
    updateViews();
}

// The path of a user's click: it shows the tab and also writes the choice, which the constructor
// reads the next time.
void QNSearchResultsView::selectTab(int tab)
{
    showTab(tab);
    defaults_->setObject(tabDefaultsKey(), ns::Value(tab == kListTab ? "TNTabList" : "TNTabOutline"));
}

void QNSearchResultsView::updateViews()
{
    if (selectedTab() == kListTab) {
        // The selected result is held before the reload, because the model reset clears the
        // selection and the row number may change. If it moved from row 4 to row 1, row 1 is
        // selected; if it is gone, nothing is.
        const auto selected = tableSelectedEntry();
        listModel_->reload();
        // The selection follows its result.
        if (selected) {
            const int row = listModel_->rowOf(selected.get());
            if (row >= 0) table_->selectRow(row);
        }
    } else {
        treeModel_->reload();
    }
    reloadQuicklookData();
}

void QNSearchResultsView::headerClicked(int section, bool outline)
{
    QAbstractItemModel* model = outline ? static_cast<QAbstractItemModel*>(treeModel_) : listModel_;
    const int state = outline ? treeModel_->columnOf("State") : listModel_->columnOf("State");
    // The check mark heading toggles the boxes instead of sorting. The outline flag tells the
    // controller which of its two views the click came from.
    if (section == state) {
        controller_->toggleAllStates(outline);
        return;
    }
    // The tree has no sorting, so a click on its other headings ends here.
    if (outline) return;
    auto* header = table_->horizontalHeader();
    const Qt::SortOrder order = header->sortIndicatorSection() == section && header->sortIndicatorOrder() == Qt::DescendingOrder
                                    ? Qt::AscendingOrder
                                    : Qt::DescendingOrder;
    header->setSortIndicator(section, order);
    model->sort(section, order);
    // The panel knows its items by number, and after a sort the same number stands for another
    // result.
    reloadQuicklookData();
}

QNSearchController::Node QNSearchResultsView::tableSelectedEntry() const
{
    const auto rows = table_->selectionModel() ? table_->selectionModel()->selectedRows() : QModelIndexList{};
    // The table allows a single selection, so the first row is the selected one. Null means that
    // nothing is selected, and callers must test for it.
    if (rows.isEmpty()) return nullptr;
    return listModel_->nodeAt(rows.front().row());
}

// The delegate decides whether a file may be shown. Without a delegate the answer is no, so
// revealing and previewing do nothing.
bool QNSearchResultsView::allows(const std::string& path) const
{
    auto delegate = controller_->delegate();
    return delegate && delegate->searchControllerShouldRevealFile(*controller_, path);
}

void QNSearchResultsView::tableRevealFile()
{
    const auto node = tableSelectedEntry();
    // The path is optional and is tested before it is read; the delegate is asked last, once there
    // is a path to ask about.
    if (!node || !node->path() || !allows(*node->path())) return;
    std::string why;
    // A failure is logged and does not stop the method, so the master of a duplicate is still
    // shown if the item itself could not be.
    if (!workspace::show_items({*node->path()}, why)) KTLogError("The item could not be shown: %s", why.c_str());
    // A duplicate's master is shown with it.
    if (!node->duplicateOf().empty() && !workspace::show_items({node->duplicateOf()}, why))
        KTLogError("The master could not be shown: %s", why.c_str());
}

void QNSearchResultsView::tableQuicklookFile()
{
    const auto node = tableSelectedEntry();
    if (!node || !node->path() || !allows(*node->path())) return;
    // A visible panel moves to the selected row. Calling togglePreviewPanel in that case would
    // close it instead.
    if (ns::PreviewPanel::sharedPreviewPanelExists() && ns::PreviewPanel::sharedPreviewPanel()->isVisible())
        reloadQuicklookPreview();
    else
        togglePreviewPanel();
}

bool QNSearchResultsView::controlsPreviewPanel() const
{
    // The existence test comes first, so that asking who has control does not itself call for the
    // shared panel.
    return ns::PreviewPanel::sharedPreviewPanelExists() &&
           ns::PreviewPanel::sharedPreviewPanel()->currentController().get() == link_.get();
}

long QNSearchResultsView::quicklookPreviewIndex() const
{
    // -1 stands for no item, either because the outline is shown or because no row is selected;
    // reloadQuicklookPreview then leaves the panel as it is.
    if (selectedTab() != kListTab) return -1;
    const auto rows = table_->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.front().row();
}

void QNSearchResultsView::reloadQuicklookPreview()
{
    const long index = quicklookPreviewIndex();
    if (index < 0) return;
    auto* panel = ns::PreviewPanel::sharedPreviewPanel();
    // The index is set before the refresh, which would otherwise renew the item shown until now.
    panel->setCurrentPreviewItemIndex(index);
    panel->refreshCurrentPreviewItem();
}

void QNSearchResultsView::reloadQuicklookData()
{
    if (controlsPreviewPanel()) ns::PreviewPanel::sharedPreviewPanel()->reloadData();
}

void QNSearchResultsView::togglePreviewPanel()
{
    if (ns::PreviewPanel::sharedPreviewPanelExists() && ns::PreviewPanel::sharedPreviewPanel()->isVisible()) {
        ns::PreviewPanel::sharedPreviewPanel()->orderOut();
        return;
    }
    auto* panel = ns::PreviewPanel::sharedPreviewPanel();
    // Control is taken before the data is loaded, because the Link has to be the panel's source
    // for the rows to be found. The selected row is chosen last, once the panel is loaded and in
    // front: with row 3 selected, it shows item 3.
    if (!controlsPreviewPanel()) panel->takeControl(link_);
    panel->reloadData();
    panel->makeKeyAndOrderFront();
    reloadQuicklookPreview();
}

bool QNSearchResultsView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == table_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->text() == QStringLiteral(" ") && key->modifiers() == Qt::NoModifier) {
            // The empty path asks the delegate whether previews are allowed at all, with no
            // certain file in mind. When refused, the key goes on to the table as usual.
            if (selectedTab() == kListTab && allows(std::string())) {
                togglePreviewPanel();
                // Returning true keeps the key from the table, whose own handling of the space key
                // would act on the current cell.
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

// --- the column menu ----------------------------------------------------------------

std::vector<std::string> QNSearchResultsView::allColumnIdentifiers()
{
    // "State" and "Main" are left out because the list model refuses to remove them. The order
    // here is the order of the menu.
    return {"Size", "DateModified", "DateCreated", "DateAccessed", "Kind"};
}

std::vector<QString> QNSearchResultsView::allColumnNames()
{
    std::vector<QString> out;
    for (const auto& id : allColumnIdentifiers()) out.push_back(QNSearchResultListModel::titleOf(id));
    return out;
}

QMenu* QNSearchResultsView::tableViewHeaderMenu(QAbstractItemView* view)
{
    // The column menu belongs to the table; another view gets null and so no menu.
    if (view != table_) return nullptr;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("columnMenu"));
    for (const auto& id : allColumnIdentifiers()) {
        QAction* item = menu->addAction(QNSearchResultListModel::titleOf(id));
        item->setData(QString::fromStdString(id));
        item->setCheckable(true);
        // The tick is read from the model each time a menu is built, so it matches the columns
        // present at that moment.
        item->setChecked(listModel_->columnOf(id) >= 0);
        item->setEnabled(true);
        // The identifier is captured by value, because the loop's reference points into a
        // temporary list that is gone when the item is chosen.
        connect(item, &QAction::triggered, this, [this, id] { columnMenuItemSelected(id); });
    }
    return menu;
}

void QNSearchResultsView::columnMenuItemSelected(const std::string& identifier)
{
    // The same menu item adds or removes, depending on whether the model has the column now. A
    // column that is removed and added again comes back at the end, with its width set anew.
    if (listModel_->columnOf(identifier) >= 0) {
        listModel_->removeColumn(identifier);
    } else {
        listModel_->addColumn(identifier);
        const int column = listModel_->columnOf(identifier);
        if (identifier == "Size") {
            table_->setItemDelegateForColumn(column, new KTSizeCell(table_));
            table_->setColumnWidth(column, 80);
        } else {
            table_->setColumnWidth(column, 140);
        }
    }
    // The delegates follow their columns.
    for (int c = 0; c < listModel_->columnCount(); ++c) {
        // With "State", "Main", "Size" and "Kind", removing "Size" moves "Kind" from 3 to 2, where
        // the size delegate still sits; the loop clears it there. Where "Size" has its delegate
        // already, the cast finds it and no second one is made.
        const std::string& id = listModel_->columns()[static_cast<std::size_t>(c)];
        if (id == "Main") table_->setItemDelegateForColumn(c, listCell_);
        else if (id != "Size") table_->setItemDelegateForColumn(c, nullptr);
        else if (!dynamic_cast<KTSizeCell*>(table_->itemDelegateForColumn(c)))
            table_->setItemDelegateForColumn(c, new KTSizeCell(table_));
    }
    listModel_->reload();
    reloadQuicklookData();
}
