/*
 * Reads the row count, heights and group flags from the data source into parallel arrays, then
 * keeps cell widgets for the rows in view. reloadData refills the arrays and ends in tile, which
 * compares the visible rows with the cells in use, returns those no longer wanted to the pool and
 * has the missing ones made. Scrolling and resizing go straight to tile and work from the stored
 * heights, so a change in the data shows up after a reload. Frames are worked out in unscrolled
 * coordinates, and the scroll offset is subtracted when a cell is placed.
 */
#include "app/presentation/status_table_view.h"

#include <QResizeEvent>
#include <QScrollBar>
#include <QStyle>

#include <algorithm>
#include <cmath>
#include <set>

VLStatusTableView::VLStatusTableView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("itemsTable"));
    setAutoFillBackground(false);
}

// Cells in use and in the pool are children of this widget, so QWidget's destructor deletes them;
// the maps hold plain pointers.
VLStatusTableView::~VLStatusTableView() = default;

// --- columns -----------------------------------------------------------------

void VLStatusTableView::addTableColumn(const QString& identifier)
{
    // The column starts at width 0 and autoresizing then gives it what the others leave. The
    // former last column keeps its width: if it filled all 200 points, the new one gets 0 until
    // widths are set.
    columns_.push_back({identifier, 0});
    autoresizeColumns();
}

void VLStatusTableView::removeTableColumn(int index)
{
    if (index < 0 || index >= numberOfColumns()) return;
    // Cells of that column and after it no longer stand where they did.
    for (auto it = cells_.begin(); it != cells_.end();) {
        // Group row cells have column -1, so they stay in use whichever column goes.
        if (it->first.first >= index) {
            recycle(it->second);
            it = cells_.erase(it);
        } else {
            ++it;
        }
    }
    columns_.erase(columns_.begin() + index);
    autoresizeColumns();
}

double VLStatusTableView::columnWidth(int index) const
{
    if (index < 0 || index >= numberOfColumns()) return 0;
    return columns_[static_cast<std::size_t>(index)].width;
}

void VLStatusTableView::setColumnWidth(int index, double width)
{
    if (index < 0 || index >= numberOfColumns()) return;
    columns_[static_cast<std::size_t>(index)].width = std::max(0.0, width);
    // While tile runs it places the cells itself, so they are left alone here.
    if (!tiling_) {
        for (auto& [key, cell] : cells_) placeCell(key, cell);
    }
}

void VLStatusTableView::setColumnAutoresizing(ColumnAutoresizing style)
{
    autoresizing_ = style;
    autoresizeColumns();
}

int VLStatusTableView::columnWithIdentifier(const QString& identifier) const
{
    for (int i = 0; i < numberOfColumns(); ++i)
        if (columns_[static_cast<std::size_t>(i)].identifier == identifier) return i;
    return -1;
}

// The last column absorbs the difference: in a table 300 wide with other columns of 26 and 100 it
// gets 174, and 0 when the others already fill the width.
void VLStatusTableView::autoresizeColumns()
{
    if (autoresizing_ != ColumnAutoresizing::reverseSequential || columns_.empty()) return;
    double others = 0;
    for (std::size_t i = 0; i + 1 < columns_.size(); ++i) others += columns_[i].width;
    columns_.back().width = std::max(0.0, width() - others);
    for (auto& [key, cell] : cells_) placeCell(key, cell);
}

// --- rows --------------------------------------------------------------------

void VLStatusTableView::setRowHeight(double height)
{
    // The default height counts just for rows whose data source answer is 0 or less, but the tops
    // of all later rows depend on it, hence the full reload.
    if (height <= 0 || height == rowHeight_) return;
    rowHeight_ = height;
    reloadData();
}

QRect VLStatusTableView::rectOfRow(int row) const
{
    if (row < 0 || row >= numberOfRows()) return {};
    return QRect(0, tops_[static_cast<std::size_t>(row)], width(), heights_[static_cast<std::size_t>(row)]);
}

QRect VLStatusTableView::frameOfCell(int column, int row) const
{
    const QRect r = rectOfRow(row);
    if (r.isNull()) return {};
    if (column < 0 || groupRows_[static_cast<std::size_t>(row)]) return r;
    if (column >= numberOfColumns()) return {};
    double x = 0;
    for (int i = 0; i < column; ++i) x += columns_[static_cast<std::size_t>(i)].width;
    // Both edges are floored from the running sum, not the width itself, so neighbours meet
    // without gaps. Three columns of 33.4 span 0–33, 33–66 and 66–100.
    const int left = static_cast<int>(std::floor(x));
    const int right = static_cast<int>(std::floor(x + columns_[static_cast<std::size_t>(column)].width));
    return QRect(left, r.top(), right - left, r.height());
}

int VLStatusTableView::rowAtPoint(int y) const
{
    if (y < 0 || heights_.empty()) return -1;
    // Finds the first row that starts below y and steps back one. With heights 17, 6 and 17 the
    // tops are 0, 17 and 23; y = 20 finds top 23, so row 1. Heights of at least 1 keep the tops
    // strictly rising.
    const auto it = std::upper_bound(tops_.begin(), tops_.end(), y);
    const int row = static_cast<int>(it - tops_.begin()) - 1;
    if (row < 0 || y >= tops_[static_cast<std::size_t>(row)] + heights_[static_cast<std::size_t>(row)]) return -1;
    return row;
}

int VLStatusTableView::columnAtPoint(int x) const
{
    double left = 0;
    for (int i = 0; i < numberOfColumns(); ++i) {
        const double w = columns_[static_cast<std::size_t>(i)].width;
        if (x >= left && x < left + w) return i;
        left += w;
    }
    return -1;
}

int VLStatusTableView::totalHeight() const
{
    if (heights_.empty()) return 0;
    return tops_.back() + heights_.back();
}

void VLStatusTableView::setScrollOffset(int offset)
{
    offset = std::max(0, offset);
    if (offset == offset_) return;
    offset_ = offset;
    tile();
}

// Scrolls as little as possible: a row above the view goes to its top edge, one below to its
// bottom edge. A row at 100, 17 high, in a view of 60 gives 117 - 60 = 57.
int VLStatusTableView::offsetShowingRow(int row) const
{
    const QRect r = rectOfRow(row);
    if (r.isNull()) return offset_;
    if (r.top() < offset_) return r.top();
    if (r.bottom() >= offset_ + height()) return std::max(0, r.bottom() + 1 - height());
    return offset_;
}

// --- updates -----------------------------------------------------------------

void VLStatusTableView::beginUpdates() { ++updateDepth_; }

void VLStatusTableView::endUpdates()
{
    // A surplus endUpdates leaves the depth at 0 instead of driving it negative, which would upset
    // later pairs.
    if (updateDepth_ > 0) --updateDepth_;
    if (updateDepth_ == 0 && reloadPending_) {
        reloadPending_ = false;
        reloadData();
    }
}

void VLStatusTableView::reloadData()
{
    if (updateDepth_ > 0) {
        reloadPending_ = true;
        return;
    }
    ++reloads_;
    // Cells go back to the pool before the new ones are asked for, so the data source can use them
    // again in the tile below.
    for (auto& [key, cell] : cells_) recycle(cell);
    cells_.clear();
    const int rows = dataSource_ ? std::max(0, dataSource_->numberOfRowsInTableView(*this)) : 0;
    heights_.assign(static_cast<std::size_t>(rows), 0);
    tops_.assign(static_cast<std::size_t>(rows), 0);
    groupRows_.assign(static_cast<std::size_t>(rows), false);
    int top = 0;
    for (int row = 0; row < rows; ++row) {
        const double h = dataSource_->tableViewHeightOfRow(*this, row);
        // Heights are rounded to whole pixels and kept at 1 or more, which rowAtPoint relies on.
        const int height = std::max(1, static_cast<int>(std::lround(h > 0 ? h : rowHeight_)));
        heights_[static_cast<std::size_t>(row)] = height;
        tops_[static_cast<std::size_t>(row)] = top;
        groupRows_[static_cast<std::size_t>(row)] = dataSource_->tableViewIsGroupRow(*this, row);
        top += height;
    }
    // The handler runs once the new heights stand and before tiling, so an offset it changes is
    // already in effect when cells are made.
    if (contentSizeChanged_) contentSizeChanged_();
    tile();
}

std::pair<int, int> VLStatusTableView::visibleRows() const
{
    if (heights_.empty() || height() <= 0) return {-1, -1};
    // The offset has no upper limit in setScrollOffset, so it is clamped here: with rows 40 high
    // in total and an offset of 100, point 39 is looked up and the last row counts as visible.
    const int first = std::max(0, rowAtPoint(std::min(offset_, totalHeight() - 1)));
    int last = rowAtPoint(std::min(offset_ + height() - 1, totalHeight() - 1));
    if (last < 0) last = numberOfRows() - 1;
    return {first, last};
}

void VLStatusTableView::tile()
{
    // Making a cell calls out to the data source, which may scroll or resize the table; the flag
    // turns such a nested call away while cells_ is being walked.
    if (tiling_) return;
    tiling_ = true;
    const auto [first, last] = visibleRows();
    std::set<CellKey> wanted;
    if (first >= 0) {
        for (int row = first; row <= last; ++row) {
            if (groupRows_[static_cast<std::size_t>(row)]) {
                wanted.insert({-1, row});
            } else {
                for (int c = 0; c < numberOfColumns(); ++c) wanted.insert({c, row});
            }
        }
    }
    // Unwanted cells are recycled before missing ones are made, so a row scrolling in can take
    // over the widgets of one scrolling out.
    for (auto it = cells_.begin(); it != cells_.end();) {
        if (!wanted.count(it->first)) {
            recycle(it->second);
            it = cells_.erase(it);
        } else {
            ++it;
        }
    }
    for (const CellKey& key : wanted) {
        auto it = cells_.find(key);
        if (it == cells_.end()) {
            QWidget* cell = makeCell(key.first, key.second);
            // A null answer leaves the place empty, and the data source is asked again at the next
            // tile.
            if (!cell) continue;
            it = cells_.emplace(key, cell).first;
        }
        placeCell(key, it->second);
        it->second->show();
    }
    tiling_ = false;
}

QWidget* VLStatusTableView::makeCell(int column, int row)
{
    if (!dataSource_) return nullptr;
    // A group row's one cell is asked for as the first column's.
    QWidget* cell = dataSource_->tableViewViewForTableColumn(*this, column < 0 ? 0 : column, row);
    if (!cell) return nullptr;
    // setParent hides the widget, so whoever calls makeCell has to show it afterwards.
    if (cell->parentWidget() != this) cell->setParent(this);
    return cell;
}

void VLStatusTableView::placeCell(const CellKey& key, QWidget* cell) const
{
    QRect frame = frameOfCell(key.first, key.second);
    frame.translate(0, -offset_);
    if (cell->geometry() != frame) cell->setGeometry(frame);
}

void VLStatusTableView::recycle(QWidget* cell)
{
    if (!cell) return;
    cell->hide();
    // The object name is the pool key, so a cell must carry the identifier it will later be asked
    // for by. Many cells may share one.
    pool_.emplace(cell->objectName(), cell);
}

// --- cells -------------------------------------------------------------------

QWidget* VLStatusTableView::makeViewWithIdentifier(const QString& identifier)
{
    const auto it = pool_.find(identifier);
    if (it == pool_.end()) return nullptr;
    // The cell comes out hidden and with the content of its last use; the caller has to fill it
    // anew.
    QWidget* cell = it->second;
    pool_.erase(it);
    return cell;
}

QWidget* VLStatusTableView::viewAtColumn(int column, int row, bool makeIfNecessary)
{
    if (row < 0 || row >= numberOfRows()) return nullptr;
    // For a group row the column asked for is ignored, since its single cell is stored under -1.
    const CellKey key = groupRows_[static_cast<std::size_t>(row)] ? CellKey{-1, row} : CellKey{column, row};
    if (const auto it = cells_.find(key); it != cells_.end()) return it->second;
    if (!makeIfNecessary || (key.first >= numberOfColumns())) return nullptr;
    QWidget* cell = makeCell(key.first, row);
    if (!cell) return nullptr;
    cells_.emplace(key, cell);
    placeCell(key, cell);
    // Out of sight until the next tile hands it back to the pool.
    const auto [first, last] = visibleRows();
    if (row >= first && row <= last) cell->show();
    else cell->hide();
    return cell;
}

std::vector<std::pair<std::pair<int, int>, QWidget*>> VLStatusTableView::cellsInUse() const
{
    return {cells_.begin(), cells_.end()};
}

// --- events ------------------------------------------------------------------

void VLStatusTableView::mouseDown(const QPoint& position)
{
    // Just y is shifted by the offset, as the table scrolls vertically. A press on a group row
    // counts as column 0.
    const int row = rowAtPoint(position.y() + offset_);
    const int column = row >= 0 && groupRows_[static_cast<std::size_t>(row)] ? 0 : columnAtPoint(position.x());
    pressedCell_ = row >= 0 && column >= 0 ? std::pair<int, int>{column, row} : std::pair<int, int>{-1, -1};
}

void VLStatusTableView::mouseUp(const QPoint&)
{
    // The click belongs to the cell that was pressed, wherever the button is released. The action
    // also runs for a press outside the cells, with (-1, -1), so it must check the row.
    clickedColumn_ = pressedCell_.first;
    clickedRow_ = pressedCell_.second;
    if (action_) action_();
}

void VLStatusTableView::mouseDoubleClick(const QPoint& position)
{
    mouseDown(position);
    clickedColumn_ = pressedCell_.first;
    clickedRow_ = pressedCell_.second;
    if (doubleAction_) doubleAction_();
}

bool VLStatusTableView::keyDown(int key, Qt::KeyboardModifiers, const QString&)
{
    // Without a handler the key is reported as unused, so the caller can pass it on.
    if (key == Qt::Key_Backspace || key == Qt::Key_Delete) return deleteHandler_ && deleteHandler_();
    return false;
}

bool VLStatusTableView::usesOverlayScrollers() const
{
    if (overlay_) return *overlay_;
    return style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, this) != 0;
}

void VLStatusTableView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Widths are settled first; tile then adds rows a taller view uncovers and stretches group row
    // cells, even when column autoresizing is off.
    autoresizeColumns();
    tile();
}
