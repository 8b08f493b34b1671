/*
 * Runs a scrolling list or grid of entries. Content arrives as a list of variants; a layout
 * manager translates content indexes to table cells and back, and the table turns to this view, as
 * its data source, for row counts, heights and cells. A cell is a reused view or a copy of the
 * prototype, filled by the prepare handler, so both belong in place before the content. Clicks and
 * arrow keys end in setSelectionIndexes, which tells observers, marks cells and scrolls. The
 * list's frame depends on the item content view, and column layout and scroll range follow from
 * that frame, in that order.
 */
#include "app/presentation/status_view.h"

#include <QAccessible>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <ostream>

#include "app/presentation/status_content.h"
#include "app/presentation/status_item_view.h"
#include "platform/foundation/notification_center.h"
#include "uikit/extensions.h"

// Brings the indexes into ascending order without duplicates: {4, 1, 4} becomes {1, 4}. firstIndex
// and contains rely on that order.
VLIndexSet::VLIndexSet(std::vector<std::size_t> indexes)
{
    std::sort(indexes.begin(), indexes.end());
    // std::unique drops equal neighbours, so the sort has to come first.
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    // A new object even when the indexes equal those of another set; isSameObject tells the two
    // apart.
    d_ = std::make_shared<const std::vector<std::size_t>>(std::move(indexes));
}

// An empty set prints as "{ }", since a space goes before each index and before the closing brace.
void PrintTo(const VLIndexSet& set, std::ostream* os)
{
    *os << "{";
    for (std::size_t i : set.indexes()) *os << " " << i;
    *os << " }";
}

bool VLIndexSet::contains(std::size_t i) const { return std::binary_search(d_->begin(), d_->end(), i); }

// --- creation ----------------------------------------------------------------------

VLStatusView::VLStatusView(const QRect& frame, std::shared_ptr<KTUITheme> theme, QWidget* parent)
    : QAbstractScrollArea(parent), VLPresentationContent(std::move(theme))
{
    VLInstallStatusViewAccessibility();
    setObjectName(QStringLiteral("statusView"));
    // A default QRect is not valid and leaves the widget's geometry alone.
    if (frame.isValid()) setGeometry(frame);
    setFrameStyle(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::StrongFocus);
    table_ = new VLStatusTableView;
    // The scroll area takes ownership of its viewport, so table_ is a plain pointer that this
    // class does not delete.
    setViewport(table_);
    // Focus meant for the table lands on this view, whose keyPressEvent offers each key to the
    // table first.
    table_->setFocusProxy(this);
    table_->setAutoFillBackground(false);
    table_->setDataSource(this);
    table_->setColumnAutoresizing(VLStatusTableView::ColumnAutoresizing::reverseSequential);
    VLStatusViewDefaultLayoutManager::addColumnToTable(*table_);
    table_->setAction([this] { handleSingleClick(); });
    table_->setDoubleAction([this] { handleDoubleClick(); });
    table_->setContentSizeHandler([this] { updateScrollRange(); });
    table_->setDeleteHandler([this] {
        if (selection_.empty()) return false;
        return ns::tryToPerform(this, "deleteBackward:", table_);
    });
    selectable_ = true;
    installDefaultLayoutManager();
    updateInternalConstraints();
}

// The table is a child widget and outlives this destructor body; Qt's base class deletes it later,
// when the data source part of this object is already gone. Clearing the pointer here keeps the
// table from calling into it.
VLStatusView::~VLStatusView() { table_->setDataSource(nullptr); }

void VLStatusView::installDefaultLayoutManager()
{
    layoutManager_ = std::make_shared<VLStatusViewDefaultLayoutManager>();
}

void VLStatusView::setItemPrototype(VLStatusItemView* prototype)
{
    // Handing in the prototype already held must stop here: reset with the same pointer would
    // delete it and keep the dangling address.
    if (prototype == prototype_.get()) return;
    prototype_.reset(prototype);
    // The measuring copy was made from the former prototype; tableViewHeightOfRow makes a new one
    // when next needed.
    measuring_.reset();
    if (!prototype) return;
    prototype->hide();
    // Without a parent widget, the unique_ptr is the sole owner and nothing else deletes the
    // prototype.
    prototype->setParent(nullptr);
    QSizeF size = prototype->minimumSize();
    setMinItemSize(size);
    // With the image above the title, the row takes the suggested height in place of the minimum,
    // and the list gets the narrow share of the width (see updateInternalConstraints).
    if (prototype->imagePosition() == VLStatusItemView::kImageAbove) {
        size.setHeight(prototype->suggestedHeight());
        setMinItemSize(size);
        fixedWidth_ = true;
    } else {
        fixedWidth_ = false;
    }
}

// Uses just the height, as the table's row height. A prototype with dynamic height makes this a
// no-op, because its rows are measured one by one.
void VLStatusView::setMinItemSize(const QSizeF& size)
{
    if (prototype_ && prototype_->dynamicHeight()) return;
    table_->setRowHeight(size.height());
}

void VLStatusView::setGridLayout(bool grid)
{
    // Setting the present mode again changes nothing, so a manager given through setLayoutManager
    // stays in place.
    if (grid == gridLayout_) return;
    gridLayout_ = grid;
    table_->setColumnAutoresizing(grid ? VLStatusTableView::ColumnAutoresizing::none
                                       : VLStatusTableView::ColumnAutoresizing::reverseSequential);
    if (grid) layoutManager_ = std::make_shared<VLStatusViewGridLayoutManager>();
    else installDefaultLayoutManager();
    // A list has a single column; the extra ones are taken off from the end, which leaves column
    // 0.
    if (!grid) {
        while (table_->numberOfColumns() > 1) table_->removeTableColumn(table_->numberOfColumns() - 1);
        table_->setColumnAutoresizing(VLStatusTableView::ColumnAutoresizing::reverseSequential);
    }
    // Columns are laid out before the reload, so that the rows and cells are asked for with the
    // new columns in place.
    doSecondaryLayout();
    table_->reloadData();
}

std::shared_ptr<VLStatusViewGroupDelegate> VLStatusView::groupDelegate() const
{
    const auto group = std::dynamic_pointer_cast<VLStatusViewGroupLayoutManager>(layoutManager_);
    return group ? group->delegate() : nullptr;
}

// A live delegate goes to the present group manager, or to a new one if another kind is installed.
// An expired one ends grouping and brings back the grid or the list; without a group manager it
// does nothing.
void VLStatusView::setGroupDelegate(std::weak_ptr<VLStatusViewGroupDelegate> delegate)
{
    auto group = std::dynamic_pointer_cast<VLStatusViewGroupLayoutManager>(layoutManager_);
    if (!delegate.expired()) {
        if (group) {
            group->setDelegate(std::move(delegate));
            table_->reloadData();
        } else {
            table_->setColumnAutoresizing(VLStatusTableView::ColumnAutoresizing::none);
            layoutManager_ = std::make_shared<VLStatusViewGroupLayoutManager>(std::move(delegate));
            doSecondaryLayout();
            table_->reloadData();
        }
    } else if (group) {
        // gridLayout_ is left untouched while grouping is on, so it still tells which layout to
        // return to.
        if (gridLayout_) {
            layoutManager_ = std::make_shared<VLStatusViewGridLayoutManager>();
        } else {
            installDefaultLayoutManager();
            while (table_->numberOfColumns() > 1) table_->removeTableColumn(table_->numberOfColumns() - 1);
            table_->setColumnAutoresizing(VLStatusTableView::ColumnAutoresizing::reverseSequential);
        }
        doSecondaryLayout();
        table_->reloadData();
    }
}

void VLStatusView::setLayoutManager(std::shared_ptr<VLStatusViewLayoutManager> manager)
{
    // The mapping methods use layoutManager_ without a null check, so null is replaced by the
    // default manager.
    layoutManager_ = manager ? std::move(manager) : std::make_shared<VLStatusViewDefaultLayoutManager>();
    doSecondaryLayout();
    table_->reloadData();
}

void VLStatusView::setUseSourceListStyle(bool on)
{
    // The sidebar's look: the window's colour behind the list.
    sourceList_ = on;
    table_->setBackgroundRole(on ? QPalette::Window : QPalette::Base);
    table_->setAutoFillBackground(on);
    updateInternalConstraints();
}

// Reports transparent whenever the table does not fill its background, whatever colour its palette
// holds.
QColor VLStatusView::backgroundColor() const
{
    return table_->autoFillBackground() ? table_->palette().color(table_->backgroundRole()) : QColor(Qt::transparent);
}

void VLStatusView::setBackgroundColor(const QColor& colour)
{
    QPalette p = table_->palette();
    p.setColor(QPalette::Base, colour);
    table_->setPalette(p);
    // The colour was stored under Base, but the source list style may have pointed the table at
    // Window; the role has to be set back for the colour to show.
    table_->setBackgroundRole(QPalette::Base);
    // An invalid or fully transparent colour turns the filling off.
    table_->setAutoFillBackground(colour.isValid() && colour.alpha() > 0);
}

// Also overwrites fixedWidth_ and autoSelect_, so a caller who wants other values sets them
// afterwards. With replacement on, a selection plus a content view hides the list, and automatic
// selection is off.
void VLStatusView::setItemContentViewReplacesSelectionView(bool replaces)
{
    if (replaces == replaces_) return;
    replaces_ = replaces;
    fixedWidth_ = !replaces;
    autoSelect_ = !replaces;
    if (itemContentView_) updateInternalConstraints();
}

// --- content -----------------------------------------------------------------------

int VLStatusView::defaultCompare(const QVariant& a, const QVariant& b) const
{
    // Values of one ordered kind compare by their order; everything else is
    // the same exactly when equal.
    if (a.metaType() == b.metaType()) {
        // Types without an order, and values such as NaN, give Unordered and fall through to the
        // equality test.
        const QPartialOrdering order = QVariant::compare(a, b);
        if (order == QPartialOrdering::Less) return -1;
        if (order == QPartialOrdering::Greater) return 1;
        if (order == QPartialOrdering::Equivalent) return 0;
    }
    // Here 1 means just "different", not "descending"; setContent looks for 0 alone.
    return a == b ? 0 : 1;
}

// Carries the selection over by value, not by position: the selected entries are looked up in the
// new list with the comparator.
void VLStatusView::setContent(const QVariantList& content)
{
    // Collected before content_ is replaced, because selection_ holds indexes into the old list.
    std::vector<QVariant> previous;
    for (std::size_t i : selection_.indexes())
        if (i < static_cast<std::size_t>(content_.size())) previous.push_back(content_.at(static_cast<qsizetype>(i)));
    // This compares the shared storage, not the values: an equal list built separately still
    // reloads the table.
    if (content.isSharedWith(content_)) return; // the very list already held
    content_ = content; // shared until either side changes, as a copy would be
    table_->reloadData();
    if (changeHint_) {
        // Waits for the event loop, so the bar is judged by the range in force after the present
        // work is done.
        QTimer::singleShot(0, this, [this] { verticalScrollBar()->setVisible(verticalScrollBar()->maximum() > 0); });
    }
    if (!previous.empty()) {
        std::vector<std::size_t> s;
        const Comparator compare = comparator_ ? comparator_ : Comparator([this](const QVariant& a, const QVariant& b) {
            return defaultCompare(a, b);
        });
        // With B selected in [A, B, C], the new list [C, B] gives index 1. The first match ends
        // the search even when it cannot be selected; two old entries that match the same new one
        // give one index, as VLIndexSet merges duplicates.
        for (const QVariant& e : previous) {
            for (qsizetype i = 0; i < content_.size(); ++i) {
                if (compare(e, content_.at(i)) == 0) {
                    if (canSelectItemAtContentIndex(static_cast<std::size_t>(i))) s.push_back(static_cast<std::size_t>(i));
                    break;
                }
            }
        }
        // If no selected entry survives, a visible view that selects automatically falls back to
        // entry 0. Otherwise the empty set below clears the selection.
        if (isVisible() && s.empty() && autoSelect_ && !content_.isEmpty()) s.push_back(0);
        // The set is a new object, so observers are told even when the indexes come out as before.
        setSelectionIndexes(VLIndexSet(std::move(s)));
    }
    if (prototype_ && prototype_->dynamicHeight()) table_->reloadData();
}

// An empty test lets through every entry that has a cell.
void VLStatusView::update() { updateItemsPassingTest({}); }

void VLStatusView::updateItemsPassingTest(const ItemTest& test)
{
    if (!prepare_) return;
    for (qsizetype i = 0; i < content_.size(); ++i) {
        const long row = tableRowForContentIndex(static_cast<std::size_t>(i));
        const long column = tableColumnForContentIndex(static_cast<std::size_t>(i));
        // false asks for existing cells without making new ones. Entries out of sight need no
        // refresh here: the handler fills their cells when they are made.
        QWidget* cell = table_->viewAtColumn(static_cast<int>(column), static_cast<int>(row), false);
        auto* view = dynamic_cast<VLStatusItemView*>(cell);
        if (!view || view->objectName() == QLatin1String(VLStatusItemSeparatorView::kIdentifier)) continue;
        const QVariant& entry = content_.at(i);
        KTCatchingExceptions(__func__, __LINE__, [&] {
            if (!test) {
                prepare_(view, entry);
                return;
            }
            // The test may alter this copy without touching content_, and the handler gets the
            // original entry. An object the variant merely points to is still shared.
            QVariant copy = entry;
            if (test(view, &copy)) prepare_(view, entry);
        });
    }
}

// --- selection -----------------------------------------------------------------------

QVariant VLStatusView::selectedContent() const
{
    // With several entries selected, the lowest index counts. No selection, or an index past the
    // end of the content, gives an invalid QVariant.
    if (selection_.empty()) return {};
    const std::size_t i = selection_.firstIndex();
    return i < static_cast<std::size_t>(content_.size()) ? content_.at(static_cast<qsizetype>(i)) : QVariant();
}

int VLStatusView::addSelectionObserver(SelectionObserver observer)
{
    // Tokens count up from 1 and are not handed out again after a removal.
    const int token = nextObserver_++;
    selectionObservers_.emplace(token, std::move(observer));
    return token;
}

void VLStatusView::removeSelectionObserver(int token) { selectionObservers_.erase(token); }

void VLStatusView::announceSelection(bool didChange)
{
    // Iterates over a copy, so an observer may add or remove observers while it runs. One removed
    // during the round is still called in that round.
    const auto observers = selectionObservers_;
    for (const auto& [token, observer] : observers)
        if (observer) observer(didChange);
}

void VLStatusView::setSelectionIndexes(const VLIndexSet& indexes)
{
    // Compares identity, not indexes: a second click on the same entry brings a new set and is
    // announced again, while passing selectionIndexes() back merely scrolls.
    if (!indexes.isSameObject(selection_)) {
        announceSelection(false);
        // The order matters to observers: the first call still finds the old selection_, the
        // second finds the new one with its cells already marked.
        selection_ = indexes;
        selectContentIndexes(indexes);
        announceSelection(true);
    }
    if (!indexes.empty()) scrollRowToVisible(tableRowForContentIndex(indexes.firstIndex()));
}

// Updates the cells by difference. Going from {1, 2} to {2, 3}, it selects 2 and 3, then deselects
// 1, which is left in rest. It leaves selection_ alone, so calling it directly changes the marks
// but not the selection that observers and selectedContent see.
void VLStatusView::selectContentIndexes(const VLIndexSet& indexes)
{
    std::set<std::size_t> rest = currentSelection_;
    for (std::size_t i : indexes.indexes()) {
        if (VLStatusItemView* view = tableViewForContentIndex(i, true))
            KTCatchingExceptions(__func__, __LINE__, [&] { view->setSelected(true); });
        rest.erase(i);
    }
    for (std::size_t j : rest) {
        // The content may have become shorter since these indexes were recorded.
        if (j >= static_cast<std::size_t>(content_.size())) continue;
        // No cell is made just to deselect it; a cell made later takes its state from selection_.
        if (VLStatusItemView* view = tableViewForContentIndex(j, false))
            KTCatchingExceptions(__func__, __LINE__, [&] { view->setSelected(false); });
    }
    currentSelection_ = std::set<std::size_t>(indexes.indexes().begin(), indexes.indexes().end());
    // An empty selection also takes away the item content view, which brings back a list hidden
    // behind it.
    if (indexes.empty()) setItemContentView(nullptr);
    if (QAccessible::isActive()) {
        QAccessibleEvent event(this, QAccessible::SelectionWithin);
        QAccessible::updateAccessibility(&event);
    }
}

void VLStatusView::selectContentAtTableColumn(long column, long row)
{
    const long i = contentIndexForTableColumn(column, row);
    if (i >= 0) setSelectionIndexes(VLIndexSet{static_cast<std::size_t>(i)});
}

bool VLStatusView::canSelectItemAtContentIndex(std::size_t index)
{
    // The cell itself decides, through its enabled state after the handler has run, so it is made
    // if it does not exist yet. Testing many entries out of sight therefore costs a cell lookup or
    // creation for each.
    VLStatusItemView* view = tableViewForContentIndex(index, true);
    return view && view->isEnabled();
}

bool VLStatusView::canSelectItemAtTableColumn(long column, long row)
{
    // Looks at an existing cell only: a clicked one is already there. A position without an item
    // view counts as not selectable.
    auto* view = dynamic_cast<VLStatusItemView*>(table_->viewAtColumn(static_cast<int>(column), static_cast<int>(row), false));
    return view && view->isEnabled();
}

long VLStatusView::clickedContentIndex() const
{
    if (!selectable_) return -1;
    const int column = table_->clickedColumn();
    const int row = table_->clickedRow();
    if (column < 0 || row < 0) return -1;
    return contentIndexForTableColumn(column, row);
}

void VLStatusView::handleSingleClick()
{
    const long i = clickedContentIndex();
    if (i < 0) return;
    if (VLStatusItemSeparator::isSeparatorItem(content_.at(i))) return;
    if (!canSelectItemAtTableColumn(table_->clickedColumn(), table_->clickedRow())) return;
    setSelectionIndexes(VLIndexSet{static_cast<std::size_t>(i)}); // a new set: observers hear of it
}

void VLStatusView::handleDoubleClick()
{
    const long i = clickedContentIndex();
    if (i < 0) return;
    if (VLStatusItemView* view = tableViewForContentIndex(static_cast<std::size_t>(i), true)) view->performDoubleAction();
}

// --- mapping -----------------------------------------------------------------------------

long VLStatusView::tableRowForContentIndex(std::size_t index) const
{
    return layoutManager_->tableViewRowForContentIndex(*table_, index, content_);
}

long VLStatusView::tableColumnForContentIndex(std::size_t index) const
{
    return layoutManager_->tableViewColumnForContentIndex(*table_, index, content_);
}

long VLStatusView::contentIndexForTableColumn(long column, long row) const
{
    return layoutManager_->tableViewContentIndexForTableColumn(*table_, column, row, content_);
}

QVariant VLStatusView::contentForTableColumn(long column, long row) const
{
    const long i = contentIndexForTableColumn(column, row);
    return i < 0 ? QVariant() : content_.at(i);
}

VLStatusItemView* VLStatusView::tableViewForContentIndex(std::size_t index, bool makeIfNecessary)
{
    if (table_->numberOfRows() == 0) return nullptr;
    const long row = tableRowForContentIndex(index);
    const long column = tableColumnForContentIndex(index);
    // A negative row or column means that the entry has no cell in the present layout.
    if (row < 0 || column < 0) return nullptr;
    return dynamic_cast<VLStatusItemView*>(
        table_->viewAtColumn(static_cast<int>(column), static_cast<int>(row), makeIfNecessary));
}

// --- the table's data source -----------------------------------------------------------------

int VLStatusView::numberOfRowsInTableView(VLStatusTableView& table)
{
    return static_cast<int>(layoutManager_->numberOfRowsInTable(table, content_));
}

QWidget* VLStatusView::tableViewViewForTableColumn(VLStatusTableView& table, int column, int row)
{
    // The layout manager is asked with the number held in the column's identifier, not with its
    // position. A position outside the table's columns counts as "0".
    const QString identifier = column >= 0 && column < table.numberOfColumns()
                                   ? table.tableColumns()[static_cast<std::size_t>(column)].identifier
                                   : QStringLiteral("0");
    const long i = contentIndexForTableColumn(identifier.toInt(), row);
    // A cell without an entry is left to the layout manager if it offers views of its own;
    // otherwise it stays empty.
    if (i < 0) {
        return layoutManager_->respondsToViewForTableColumn()
                   ? layoutManager_->tableViewViewForTableColumn(table, column, row)
                   : nullptr;
    }
    const QVariant& entry = content_.at(i);
    if (VLStatusItemSeparator::isSeparatorItem(entry)) {
        if (auto* reused = dynamic_cast<VLStatusItemSeparatorView*>(
                table.makeViewWithIdentifier(QString::fromLatin1(VLStatusItemSeparatorView::kIdentifier)))) {
            VLUpdateSeparatorWithItem(reused, entry);
            return reused;
        }
        return VLStatusItemSeparatorView::separatorViewWithItem(entry, QRect(0, 0, table.width(), 10));
    }
    auto* view = dynamic_cast<VLStatusItemView*>(table.makeViewWithIdentifier(QStringLiteral("statusItemView")));
    if (view) {
        view->prepareForReuse();
        // The handler may have changed these for the entry shown before, so a reused cell gets
        // them back from the prototype. A new copy does not need this.
        if (prototype_) {
            view->setAction(prototype_->action());
            view->setDoubleAction(prototype_->doubleAction());
            view->setButtonAction(prototype_->buttonAction());
            if (!prototype_->image().isNull()) view->setImage(prototype_->image());
        }
    } else {
        view = prototype_ ? prototype_->copy() : new VLStatusItemView;
        view->setGeometry(0, 0, table.width(), view->height());
        // Has to match the identifier asked for above, under which cells are reused.
        view->setObjectName(QStringLiteral("statusItemView"));
    }
    if (prepare_) prepare_(view, entry);
    // Comes after the handler, which may disable the cell: a disabled cell is not drawn as
    // selected even if its index is in selection_.
    view->setSelected(view->isEnabled() && selection_.contains(static_cast<std::size_t>(i)));
    return view;
}

// The first source with an answer wins: the layout manager's own height, 22 for a separator row,
// then the prototype's suggestion. A suggestion below 1, as when there is no prototype, gives the
// table's row height.
double VLStatusView::tableViewHeightOfRow(VLStatusTableView& table, int row)
{
    const double own = layoutManager_->tableViewHeightOfRow(table, row);
    if (own > 0) return own;
    if (tableViewIsGroupRow(table, row)) return 22;
    double suggested = 0;
    if (prototype_ && prototype_->dynamicHeight()) {
        // Measured on a copy of the prototype filled with the row's entry.
        const long i = contentIndexForTableColumn(layoutManager_->firstContentColumnForTableView(table), row);
        if (i >= 0 && prepare_) {
            // One copy serves all measurements and is reset for each row, so that nothing of the
            // former entry counts.
            if (!measuring_) measuring_.reset(prototype_->copy());
            measuring_->prepareForReuse();
            // The width is set before the handler runs and the height is asked for, since a height
            // that depends on wrapping needs the real width.
            measuring_->resize(std::max(1, table.width()), measuring_->height());
            prepare_(measuring_.get(), content_.at(i));
            measuring_->setCalculatedHeight(0);
            suggested = measuring_->suggestedHeight();
        }
    } else if (prototype_) {
        suggested = prototype_->suggestedHeight();
    }
    return suggested < 1 ? table.rowHeight() : suggested;
}

// The first content column decides for the whole row.
bool VLStatusView::tableViewIsGroupRow(VLStatusTableView& table, int row)
{
    const QVariant entry = contentForTableColumn(layoutManager_->firstContentColumnForTableView(table), row);
    return VLStatusItemSeparator::isSeparatorItem(entry);
}

// --- item content view ------------------------------------------------------------------------

void VLStatusView::setItemContentView(QWidget* view)
{
    if (view == itemContentView_) return;
    auto& centre = ns::NotificationCenter::defaultCenter();
    // The notification takes a shared_ptr, but this widget is not owned by one; the empty deleter
    // makes it a mere reference. Receivers must not keep it beyond the view's life.
    const std::shared_ptr<VLStatusView> self(this, [](VLStatusView*) {});
    KTCatchingExceptions(__func__, __LINE__, [&] { centre.post(VLStatusViewWillChangeContentView, self); });
    // Read after the first notification, whose receivers may delete or swap the view. The QPointer
    // reads as null once the widget is destroyed.
    QWidget* old = itemContentView_;
    if (view) {
        view->setParent(this);
        if (old) view->stackUnder(old);
        view->show();
        view->raise();
        itemContentView_ = view;
        if (replaces_) view->setFocus();
    } else {
        itemContentView_ = nullptr;
    }
    if (old) {
        old->hide();
        // The old view is detached, not deleted. It no longer has a parent to delete it, so
        // whoever supplied it has to keep or free it.
        old->setParent(nullptr);
    }
    // The frames are settled before the second notification, so its receivers see the new layout.
    updateInternalConstraints();
    KTCatchingExceptions(__func__, __LINE__, [&] { centre.post(VLStatusViewDidChangeContentView, self); });
}

// Chooses among three layouts: the content view covering the list, the list alone, or both side by
// side. Depends on the size, the selection and the flags, and has to run again when one of them
// should take effect.
void VLStatusView::updateInternalConstraints()
{
    const int w = width();
    const int h = height();
    if (!itemContentView_ || replaces_) {
        // In replacing mode the list gives way only while something is selected; with an empty
        // selection it stays visible.
        if (itemContentView_ && !selection_.empty()) {
            listHidden_ = true;
            itemContentView_->setGeometry(0, 0, w, h);
            viewport()->hide();
            verticalScrollBar()->hide();
            listFrame_ = QRect();
        } else {
            listHidden_ = false;
            viewport()->show();
            setViewportMargins(0, 0, 0, 0);
            listFrame_ = rect();
            if (itemContentView_) itemContentView_->setGeometry(0, 0, w, h);
        }
    } else {
        listHidden_ = false;
        viewport()->show();
        // For a width of 1000, the fixed share gives a list of 204 and a content view of 792
        // starting at 208; the half share gives 504, then 492 from 508. The min keeps the list
        // inside a very narrow view.
        const int listWidth = std::min(w, static_cast<int>(std::lround(w * (fixedWidth_ ? 0.2 : 0.5) + 4)));
        listFrame_ = QRect(0, 0, listWidth, h);
        // The right margin shrinks the viewport, and with it the table, to the list's part.
        setViewportMargins(0, 0, std::max(0, w - listWidth), 0);
        itemContentView_->setGeometry(listWidth + 4, 0, std::max(0, w - listWidth - 4), h);
    }
    placeScrollBar();
    updateScrollRange();
}

void VLStatusView::placeScrollBar()
{
    // Qt puts the bar at the scroll area's right edge; it belongs at the
    // list's.
    QWidget* container = verticalScrollBar()->parentWidget();
    if (!container || container == this || listHidden_) return;
    if (!itemContentView_ || replaces_) return;
    const QRect g = container->geometry();
    // QRect::right() is the last pixel inside, hence the + 1: a list 204 wide and a bar 14 wide
    // put the bar at x = 190.
    container->setGeometry(listFrame_.right() + 1 - g.width(), g.top(), g.width(), g.height());
}

// --- scrolling and layout ---------------------------------------------------------------------

void VLStatusView::updateScrollRange()
{
    QScrollBar* bar = verticalScrollBar();
    const int page = std::max(0, viewport()->height());
    // The last offset still fills the page: 900 of rows in a page of 300 scroll from 0 to 600.
    // Rows that fit give a range of 0.
    bar->setRange(0, std::max(0, table_->totalHeight() - page));
    bar->setPageStep(std::max(1, page));
    bar->setSingleStep(std::max(1, static_cast<int>(table_->rowHeight())));
    // Qt shows or hides the bar according to its range, so a hidden list's bar is hidden again
    // after the range is set.
    if (listHidden_) bar->hide();
    placeScrollBar();
}

// Ignores the deltas and passes on the bar's absolute value, so repeated calls cannot add up to a
// drift.
void VLStatusView::scrollContentsBy(int, int) { table_->setScrollOffset(verticalScrollBar()->value()); }

void VLStatusView::scrollRowToVisible(long row)
{
    if (row < 0 || row >= table_->numberOfRows()) return;
    verticalScrollBar()->setValue(table_->offsetShowingRow(static_cast<int>(row)));
    // The bar clamps the value to its range, hence reading it back. It also reports nothing when
    // the value stays the same, so the table is told directly.
    table_->setScrollOffset(verticalScrollBar()->value());
}

void VLStatusView::scrollToBeginningOfDocument()
{
    if (table_->numberOfRows() > 0) scrollRowToVisible(0);
}

void VLStatusView::scrollToEndOfDocument()
{
    if (table_->numberOfRows() >= 2) scrollRowToVisible(table_->numberOfRows() - 1);
}

// With the image above, the minimum height serves as the width: a minimum of 80 by 100 gives 104,
// and 84 otherwise. Without a prototype there is no minimum.
double VLStatusView::minimumColumnWidth() const
{
    if (!prototype_) return 0;
    const QSizeF m = prototype_->minimumSize();
    return (prototype_->imagePosition() == VLStatusItemView::kImageAbove ? m.height() : m.width()) + 4;
}

void VLStatusView::doSecondaryLayout()
{
    // Laying out the columns can resize the table and lead back here through viewportEvent; the
    // flag stops that recursion. A hidden list has no useful viewport size to lay out for.
    if (inSecondaryLayout_ || listHidden_ || !layoutManager_->respondsToLayout()) return;
    inSecondaryLayout_ = true;
    layoutManager_->layoutTableView(*table_, QRectF(viewport()->rect()), minimumColumnWidth(), content_);
    inSecondaryLayout_ = false;
}

void VLStatusView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    // The steps build on each other: the frames fix the viewport's size, the columns follow from
    // that, the scroll range follows from the rows, and the selected row is scrolled to within the
    // final range.
    updateInternalConstraints();
    doSecondaryLayout();
    updateScrollRange();
    if (!selection_.empty()) scrollRowToVisible(tableRowForContentIndex(selection_.firstIndex()));
}

bool VLStatusView::event(QEvent* event)
{
    const bool handled = QAbstractScrollArea::event(event);
    // Runs after the base class, whose own layout may have put the bar back at the view's right
    // edge.
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show) placeScrollBar();
    return handled;
}

bool VLStatusView::viewportEvent(QEvent* event)
{
    const bool handled = QAbstractScrollArea::viewportEvent(event);
    if (event->type() == QEvent::Resize) {
        // A change of the viewport margins resizes the table without resizing this view, so
        // resizeEvent alone would miss it.
        doSecondaryLayout();
        updateScrollRange();
        // The table is the viewport: it sizes a list's column to its new
        // width and places its cells itself, so its resize goes on to it.
        return false;
    }
    return handled;
}

void VLStatusView::changeEvent(QEvent* event)
{
    QAbstractScrollArea::changeEvent(event);
    // Handlers give titles the colours of the palette they ran under: the
    // entries shown are prepared again under the new one.
    if (event->type() == QEvent::PaletteChange) updateItemsPassingTest({});
}

void VLStatusView::showEvent(QShowEvent* event)
{
    QAbstractScrollArea::showEvent(event);
    // Showing the view again in the same window does nothing. The pointer is merely compared, not
    // followed, so it does not matter whether that window still exists.
    if (window() == lastWindow_) return;
    lastWindow_ = window();
    if (!selectable_) return;
    // Runs from the event loop, once the showing is over; with this as its context, the timer is
    // dropped if the view is destroyed first.
    QTimer::singleShot(0, this, [this] {
        if (!selection_.empty()) {
            // Announces an unchanged selection as if it were new, so observers cannot take a pair
            // of calls to mean that the indexes differ.
            announceSelection(false);
            announceSelection(true);
        } else if (autoSelect_ && !content_.isEmpty()) {
            setSelectionIndexes(VLIndexSet{0});
        }
    });
}

void VLStatusView::mousePressEvent(QMouseEvent* event)
{
    // The scroll area passes its viewport's mouse events here, so the position is already in the
    // table's coordinates.
    if (event->button() == Qt::LeftButton) table_->mouseDown(event->position().toPoint());
    setFocus(Qt::MouseFocusReason);
}

void VLStatusView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) table_->mouseUp(event->position().toPoint());
}

void VLStatusView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) table_->mouseDoubleClick(event->position().toPoint());
}

void VLStatusView::moveSelection(int key)
{
    const long n = content_.size();
    if (n == 0 || !selectable_) return;
    // With several entries selected, movement starts from the lowest.
    long current = selection_.empty() ? -1 : static_cast<long>(selection_.firstIndex());
    // Leading columns without content do not count; the result is at least 1.
    const long columns = std::max(1, table_->numberOfColumns() - layoutManager_->firstContentColumnForTableView(*table_));
    long step = 1;
    if (key == Qt::Key_Up || key == Qt::Key_Left) step = -1;
    // In a grid, Up and Down move by a whole row: with 4 columns, Down goes from 5 to 9 and Right
    // from 5 to 6.
    if ((key == Qt::Key_Up || key == Qt::Key_Down) && columns > 1) step *= columns;
    // With nothing selected, Down and Right start at the first entry, Up and Left at the last.
    long i = current < 0 ? (step > 0 ? 0 : n - 1) : current + step;
    // The next entry in that direction that can be selected.
    while (i >= 0 && i < n) {
        if (!VLStatusItemSeparator::isSeparatorItem(content_.at(i)) && canSelectItemAtContentIndex(static_cast<std::size_t>(i))) {
            setSelectionIndexes(VLIndexSet{static_cast<std::size_t>(i)});
            return;
        }
        // After the first step the search goes on one entry at a time, also in a grid: if 9 cannot
        // be selected, 10 is tried next. Running off either end leaves the selection as it is.
        i += step > 0 ? 1 : -1;
    }
}

void VLStatusView::keyPressEvent(QKeyEvent* event)
{
    // The table has the first say; a key it reports as handled goes no further.
    if (table_->keyDown(event->key(), event->modifiers(), event->text())) return;
    switch (event->key()) {
    // Home and End scroll without changing the selection, unlike the arrow keys.
    case Qt::Key_Home:
        scrollToBeginningOfDocument();
        return;
    case Qt::Key_End:
        scrollToEndOfDocument();
        return;
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Left:
    case Qt::Key_Right:
        moveSelection(event->key());
        return;
    default:
        QAbstractScrollArea::keyPressEvent(event);
    }
}
