/*
 * Maps a flat list of content onto table rows and columns in three ways: row by row in the
 * existing columns, with the column count fitted to the width, or in groups with a label column at
 * the left and separator rows between them. In the grouped form, counting the rows also records
 * where each group lies, and the index lookups, separator test and cell creation read that record.
 * The rows must therefore be counted again whenever the groups or the column count change. The two
 * cell classes at the end paint a group's label and the line between groups, from flags the group
 * manager sets for each cell.
 */
#include "app/presentation/status_layout_managers.h"

#include <QPainter>
#include <QPaintEvent>
#include <QFontMetricsF>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/presentation/status_table_view.h"
#include "app/views/text_format.h"
#include "platform/qt/appearance.h"
#include "uikit/extensions.h"
#include "uikit/theme.h"

// --- list --------------------------------------------------------------------

void VLStatusViewDefaultLayoutManager::addColumnToTable(VLStatusTableView& table)
{
    // The identifier is the column's position when added. Columns are removed from the right end
    // only, so identifiers and positions stay equal, which the group manager's label test relies
    // on.
    table.addTableColumn(QString::number(table.numberOfColumns()));
}

// Rounds up, so a partly filled last row still counts: 7 entries in 3 columns give (7 + 2) / 3 = 3
// rows. A table without columns is treated as having one, which avoids a division by zero.
std::size_t VLStatusViewDefaultLayoutManager::numberOfRowsInTable(VLStatusTableView& table,
                                                                  const VLStatusContent& content)
{
    const auto n = static_cast<std::size_t>(content.size());
    const auto c = static_cast<std::size_t>(std::max(1, table.numberOfColumns()));
    return n == 0 ? 0 : (n + c - 1) / c;
}

long VLStatusViewDefaultLayoutManager::tableViewRowForContentIndex(const VLStatusTableView& table, std::size_t index,
                                                                   const VLStatusContent&) const
{
    return static_cast<long>(index / static_cast<std::size_t>(std::max(1, table.numberOfColumns())));
}

long VLStatusViewDefaultLayoutManager::tableViewColumnForContentIndex(const VLStatusTableView& table,
                                                                      std::size_t index,
                                                                      const VLStatusContent&) const
{
    return static_cast<long>(index % static_cast<std::size_t>(std::max(1, table.numberOfColumns())));
}

// Inverse of the row and column lookups: with 3 columns, column 1 of row 2 is index 1 + 2 * 3 = 7.
// Returns -1 for the empty cells after the last entry, so callers must test the result before
// using it.
long VLStatusViewDefaultLayoutManager::tableViewContentIndexForTableColumn(const VLStatusTableView& table,
                                                                           long column, long row,
                                                                           const VLStatusContent& content) const
{
    const long c = table.numberOfColumns();
    const long index = c < 2 ? row : column + row * c;
    if (index < 0 || index >= content.size()) return -1;
    return index;
}

// --- grid --------------------------------------------------------------------

void VLStatusViewGridLayoutManager::layoutTableView(VLStatusTableView& table, const QRectF& rect,
                                                    double minimumColumnWidth, const VLStatusContent&)
{
    if (table.numberOfColumns() == 0) return;
    const int c = table.numberOfColumns();
    const double w = rect.width();
    int wanted = 1;
    // Rounding down keeps each column at least the minimum width: 1000 pixels at a minimum of 192
    // give 5 columns of 200. A table narrower than the minimum still gets one column.
    if (minimumColumnWidth > 0) wanted = std::max(1, static_cast<int>(std::floor(w / minimumColumnWidth)));
    bool changed = false;
    if (wanted == c) {
        // The columns share one width, so the first stands for all. A difference of up to 5 pixels
        // counts as fitting, because the widths are rounded down and rarely add up to the full
        // width.
        if (std::abs(c * table.columnWidth(0) - w) <= 5) return;
        table.beginUpdates();
    } else {
        table.beginUpdates();
        while (table.numberOfColumns() > wanted) table.removeTableColumn(table.numberOfColumns() - 1);
        while (table.numberOfColumns() < wanted) addColumnToTable(table);
        changed = true;
    }
    const double each = std::floor(w / table.numberOfColumns());
    for (int i = 0; i < table.numberOfColumns(); ++i) table.setColumnWidth(i, each);
    // A new column count moves entries to other cells, so the data is reloaded; a change of width
    // alone leaves every entry in its place.
    if (changed) table.reloadData();
    table.endUpdates();
}

// --- groups ------------------------------------------------------------------

std::size_t VLStatusViewGroupLayoutManager::numberOfRowsInTable(VLStatusTableView& table,
                                                                const VLStatusContent& content)
{
    // The first column holds the group labels, so one fewer is left for members.
    const long c = table.numberOfColumns() - 1;
    const auto delegate = delegate_.lock();
    if (c <= 0 || content.isEmpty()) return 0;
    const std::size_t groups = delegate ? delegate->numberOfGroups() : 0;
    std::vector<Rows> rows;
    std::vector<long> separators;
    long next = 0;
    for (std::size_t g = 0; g < groups; ++g) {
        const auto k = static_cast<long>(delegate->rangeOfMembersInGroup(g).length);
        // An empty group still takes one row, which leaves a place for its label. With 3 member
        // columns, groups of 5 and 0 members take rows 0 to 1 and row 3, with a separator at row
        // 2, 4 rows in all.
        const long count = std::max(1L, (k + c - 1) / c);
        rows.push_back({next, count});
        next += count;
        // Separators stand between groups only, so none follows the last one.
        if (g + 1 < groups) separators.push_back(next++);
    }
    groupRows_ = std::move(rows);
    separatorRows_ = std::move(separators);
    computed_ = true;
    return static_cast<std::size_t>(next);
}

bool VLStatusViewGroupLayoutManager::isSeparatorRow(long row) const
{
    return std::find(separatorRows_.begin(), separatorRows_.end(), row) != separatorRows_.end();
}

// Finds the cell of an entry through the first group that claims it, and writes row and column
// only when it returns true. It needs the group rows recorded by the last row count; groups beyond
// that record are not searched.
bool VLStatusViewGroupLayoutManager::locate(const VLStatusTableView& table, std::size_t index,
                                            const VLStatusContent& content, long* row, long* column) const
{
    const auto delegate = delegate_.lock();
    const long n = table.numberOfColumns();
    if (!delegate || n < 2 || index >= static_cast<std::size_t>(content.size())) return false;
    const QVariant& entry = content.at(static_cast<qsizetype>(index));
    for (std::size_t g = 0; g < delegate->numberOfGroups() && g < groupRows_.size(); ++g) {
        if (!delegate->isContentMemberOfGroup(entry, g)) continue;
        // The position in the group is counted from 1 because column 0 is the label. With 4
        // columns the fifth member starts at 5; one pass of the loop takes off 3 and moves down a
        // row, giving column 2 of the group's second row.
        long p = static_cast<long>(index) - static_cast<long>(delegate->rangeOfMembersInGroup(g).location) + 1;
        long r = groupRows_[g].first;
        while (p >= n) {
            p -= n - 1;
            ++r;
        }
        *row = r;
        *column = p;
        return true;
    }
    return false;
}

long VLStatusViewGroupLayoutManager::tableViewRowForContentIndex(const VLStatusTableView& table, std::size_t index,
                                                                 const VLStatusContent& content) const
{
    // Until the rows have been counted there is nothing to look up and the answer is 0; afterwards
    // an entry that cannot be placed gives -1.
    if (!computed_) return 0;
    long row = -1;
    long column = -1;
    return locate(table, index, content, &row, &column) ? row : -1;
}

long VLStatusViewGroupLayoutManager::tableViewColumnForContentIndex(const VLStatusTableView& table,
                                                                    std::size_t index,
                                                                    const VLStatusContent& content) const
{
    if (!computed_) return 0;
    long row = -1;
    long column = -1;
    return locate(table, index, content, &row, &column) ? column : -1;
}

// Inverse of locate. With 4 columns and a group starting at index 10, column 2 of its second row
// is 3 * 1 + 2 + 10 - 1 = 14. The label column, separator rows and cells past the group's last
// member give -1.
long VLStatusViewGroupLayoutManager::tableViewContentIndexForTableColumn(const VLStatusTableView& table,
                                                                         long column, long row,
                                                                         const VLStatusContent&) const
{
    const long n = table.numberOfColumns();
    const auto delegate = delegate_.lock();
    if (column == 0 || n < 2 || !delegate) return -1;
    for (std::size_t g = 0; g < groupRows_.size(); ++g) {
        if (!groupRows_[g].contains(row)) continue;
        const auto range = delegate->rangeOfMembersInGroup(g);
        const long index = (n - 1) * (row - groupRows_[g].first) + column + static_cast<long>(range.location) - 1;
        if (index >= static_cast<long>(range.location + range.length)) return -1;
        return index;
    }
    return -1;
}

void VLStatusViewGroupLayoutManager::layoutTableView(VLStatusTableView& table, const QRectF& rect,
                                                     double minimumColumnWidth, const VLStatusContent&)
{
    if (table.numberOfColumns() == 0) return;
    const int c = table.numberOfColumns();
    const double a = rect.width() - kLabelColumnWidth;
    int wanted = 1;
    if (minimumColumnWidth > 0) {
        const double q = a / minimumColumnWidth;
        // Rounds to the nearest count, so columns may end up a little narrower than the minimum.
        // With overlay scrollers that is allowed down to 97 percent: at a minimum of 200, 780
        // pixels keep 4 columns (0.975), while 740 (0.925) fall back to 3.
        wanted = static_cast<int>(std::lround(q));
        if (table.usesOverlayScrollers() && wanted > 0 && a / (wanted * minimumColumnWidth) < 0.97)
            wanted = static_cast<int>(std::floor(q));
        // Also covers a table narrower than the label column, where the width left for members is
        // negative.
        wanted = std::max(1, wanted);
    }
    if (c >= 3 && wanted == c - 1) {
        // Measured on column 1, since column 0 has the fixed label width.
        if (std::abs((c - 1) * table.columnWidth(1) - a) <= 5) return;
        table.beginUpdates();
    } else {
        table.beginUpdates();
        while (table.numberOfColumns() > wanted + 1) table.removeTableColumn(table.numberOfColumns() - 1);
        while (table.numberOfColumns() < wanted + 1) VLStatusViewDefaultLayoutManager::addColumnToTable(table);
    }
    table.setColumnWidth(0, kLabelColumnWidth);
    const double each = std::floor(a / (table.numberOfColumns() - 1));
    for (int i = 1; i < table.numberOfColumns(); ++i) table.setColumnWidth(i, each);
    if (table.numberOfColumns() > 1) table.reloadData();
    table.endUpdates();
}

double VLStatusViewGroupLayoutManager::tableViewHeightOfRow(const VLStatusTableView&, long row) const
{
    return isSeparatorRow(row) ? kSeparatorRowHeight : 0;
}

QWidget* VLStatusViewGroupLayoutManager::tableViewViewForTableColumn(VLStatusTableView& table, int column, long row)
{
    if (isSeparatorRow(row)) {
        // Takes a used view from the table when there is one and creates one only when there is
        // none.
        auto* view = dynamic_cast<VLGroupSeparatorView*>(
            table.makeViewWithIdentifier(QString::fromLatin1(VLGroupSeparatorView::kIdentifier)));
        if (!view) {
            view = new VLGroupSeparatorView(&table);
            view->resize(static_cast<int>(table.columnWidth(column)), static_cast<int>(kSeparatorRowHeight));
        }
        // A reused view keeps the flags of its former column, so both are cleared before the ends
        // are marked.
        view->setFirst(false);
        view->setLast(false);
        if (column == 0) view->setFirst(true);
        else if (column == table.numberOfColumns() - 1) view->setLast(true);
        return view;
    }
    const QString identifier = column >= 0 && column < table.numberOfColumns()
                                   ? table.tableColumns()[static_cast<std::size_t>(column)].identifier
                                   : QString();
    // Member columns are numbered from 1, and for them this manager supplies no view. An
    // identifier that is not a number, or a column out of range, converts to 0 and gets a label.
    if (identifier.toInt() >= 1) return nullptr;
    auto* label = dynamic_cast<VLGroupLabelView*>(
        table.makeViewWithIdentifier(QString::fromLatin1(VLGroupLabelView::kIdentifier)));
    if (!label) {
        label = new VLGroupLabelView(&table);
        label->resize(static_cast<int>(kLabelColumnWidth), 100);
    }
    label->prepareForReuse();
    const auto delegate = delegate_.lock();
    for (std::size_t g = 0; g < groupRows_.size(); ++g) {
        if (!groupRows_[g].contains(row)) continue;
        const QString title = delegate ? delegate->titleOfGroup(g).toUpper() : QString();
        ns::TextAttributes attributes;
        attributes.font = TextFormat::systemFontOfSize(11, true);
        // Without a theme the colour stays unset, and painting falls back to the palette's text
        // colour.
        if (const auto theme = KTUITheme::currentTheme())
            attributes.foregroundColor = KTTextColorFollowingPalette(theme->titleColor());
        label->setAttributedStringValue(ns::AttributedString(title, attributes));
        int state = 0;
        // The flags are independent: a group of one row gets both, a row in the middle neither.
        if (row == groupRows_[g].first) state |= VLGroupLabelView::firstRow;
        if (row == groupRows_[g].first + groupRows_[g].count - 1) state |= VLGroupLabelView::lastRow;
        label->setState(state);
        break;
    }
    return label;
}

// --- the label cell ------------------------------------------------------------

VLGroupLabelView::VLGroupLabelView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QString::fromLatin1(kIdentifier));
}

void VLGroupLabelView::setAttributedStringValue(const ns::AttributedString& value)
{
    value_ = value;
    // The title is painted by hand, so its text is also given to assistive tools here.
    setAccessibleName(value.string());
    update();
}

void VLGroupLabelView::setState(int state)
{
    state_ = state;
    update();
}

// The sides are always inset by 4, top and bottom only at the group's ends, so the fills of
// neighbouring rows meet and read as one box.
QRectF VLGroupLabelView::fillRect(const QRectF& bounds, int state)
{
    QRectF r = bounds.adjusted(4, 0, -4, 0);
    if (state & firstRow) r.setTop(r.top() + 4);
    if (state & lastRow) r.setBottom(r.bottom() - 4);
    return r;
}

// Lets the first and last cell of a two-row group each paint their part of one title. With rows
// 100 high and a title 120 long, the area is 200 high and the title starts 40 down; the last cell
// computes -60 from its own top, which is the same place. A title longer than the area starts at
// its top.
QRectF VLGroupLabelView::titleArea(const QRectF& bounds, int state, double titleWidth)
{
    QRectF t = bounds.adjusted(4, 0, -4, 0);
    t.setLeft(t.left() + 1); // moved right by one and one narrower
    const double h = t.height();
    const bool first = state & firstRow;
    const bool last = state & lastRow;
    if (first && !last) t.setHeight(2 * h);           // reaches a row below
    else if (last && !first) t.setTop(t.top() - h);   // reaches a row above
    if (titleWidth < t.height()) t.setTop(t.top() + std::floor((t.height() - titleWidth) / 2));
    return t;
}

void VLGroupLabelView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const bool dark = KTIsDarkMode();
    const QRectF bounds = rect();
    const QRectF r = fillRect(bounds, state_);
    painter.fillRect(r, dark ? QColor::fromRgbF(0.09f, 0.09f, 0.11f) : QColor::fromRgbF(0.84f, 0.84f, 0.86f));
    const QColor edge = dark ? QColor::fromRgbF(1, 1, 1, 0.5f) : QColor::fromRgbF(0, 0, 0, 0.5f);
    painter.fillRect(QRectF(r.left(), r.top(), 1, r.height()), edge);

    // The attributes at the first character apply to the whole title.
    const ns::TextAttributes attributes = value_.attributesAtIndex(0);
    const QFont font = attributes.font.value_or(TextFormat::systemFontOfSize(11, true));
    const QFontMetricsF fm(font);
    const QString text = value_.string();
    const double titleWidth = fm.horizontalAdvance(text);
    const QRectF t = titleArea(bounds, state_, titleWidth);
    painter.save();
    // Rotated a quarter turn about the area's top left: the text reads
    // downward, its glyphs standing to the right of that edge.
    painter.translate(t.left(), t.top());
    // After the turn, x runs down the cell and y runs to the left, so the line's rectangle lies at
    // negative y to cover the area right of its left edge. It is at least as long as the title.
    // The rules below need the unturned coordinates, hence the restore.
    painter.rotate(90);
    painter.setFont(font);
    const KTShadow shadow = NSShadow::etchedTextShadowWithColor(palette().color(QPalette::Shadow));
    const QColor colour = attributes.foregroundColor.value_or(palette().color(QPalette::WindowText));
    const QRectF line(0, -t.width(), std::max(titleWidth, t.height()), t.width());
    painter.setPen(colour);
    NSShadow::drawTextWithShadow(painter, line, Qt::AlignLeft | Qt::AlignVCenter, text, shadow);
    painter.restore();

    const QColor rule = dark ? QColor::fromRgbF(1, 1, 1, 0.25f) : QColor::fromRgbF(0, 0, 0, 0.25f);
    if (state_ & firstRow) painter.fillRect(QRectF(r.left(), r.top(), r.width(), 1), rule);
    // Drawn one pixel above the bottom edge so that it stays inside the fill.
    if (state_ & lastRow) painter.fillRect(QRectF(r.left(), r.bottom() - 1, r.width(), 1), rule);
}

// --- the separator cell ----------------------------------------------------------

VLGroupSeparatorView::VLGroupSeparatorView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QString::fromLatin1(kIdentifier));
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
}

QRectF VLGroupSeparatorView::lineRect(const QRectF& bounds) const
{
    QRectF r(bounds.left(), bounds.top() + std::floor((bounds.height() - 2) / 2), bounds.width(), 2);
    if (first_) r.adjust(4, 0, 0, 0);
    else if (last_) r.adjust(0, 0, -4, 0);
    return r;
}

void VLGroupSeparatorView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(lineRect(rect()), KTIsDarkMode() ? QColor::fromRgbF(1, 1, 1, 0.5f) : QColor::fromRgbF(0, 0, 0, 0.5f));
}
