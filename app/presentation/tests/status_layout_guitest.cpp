// The layout managers against a reference worked out here from the rules:
// lists and grids fill rows left to right; groups start on rows of their
// own after a label column, with one separator row between groups.
#include <gtest/gtest.h>

#include <QPainter>

#include <map>
#include <utility>
#include <vector>

#include "app/presentation/status_layout_managers.h"
#include "app/presentation/status_table_view.h"
#include "app/presentation/tests/support/test_groups.h"
#include "platform/qt/tests/support/qt_test_application.h"

namespace {

// An entry is simply its own index as a number, which lets groupsOf() recover the index from an
// entry with toInt().
VLStatusContent entries(int n)
{
    VLStatusContent c;
    for (int i = 0; i < n; ++i) c.push_back(i);
    return c;
}

VLStatusTableView& tableWithColumns(VLStatusTableView& table, int columns)
{
    // With automatic resizing off, the widths seen later are those the layout managers set.
    // Columns are added up to the wanted count and none are removed, so a table that already has
    // more keeps them.
    table.setColumnAutoresizing(VLStatusTableView::ColumnAutoresizing::none);
    while (table.numberOfColumns() < columns) VLStatusViewDefaultLayoutManager::addColumnToTable(table);
    return table;
}

// The function given to TestGroups turns an entry back into its content index. That works only
// with content from entries(), where value and index agree.
std::shared_ptr<velmora_test::TestGroups> groupsOf(std::vector<std::size_t> sizes)
{
    return std::make_shared<velmora_test::TestGroups>(std::move(sizes), [](const QVariant& e) { return e.toInt(); });
}

// The reference: each group's entries row by row over c content columns
// (columns 1 … c), each group on new rows, a separator row after every
// group but the last.
struct Reference {
    // The index runs on across groups and does not restart in each one, as content indexes do.
    std::map<int, std::pair<long, long>> cellOf; // index -> (row, column)
    std::vector<long> separators;
    long rows = 0;
};

// For sizes {4, 3, 0} over 3 columns, entries 0 to 2 fill row 0 and entry 3 goes to row 1. Row 2
// is a separator, entries 4 to 6 take row 3, row 4 is a separator and the empty group keeps row 5,
// which makes 6 rows.
Reference groupReference(const std::vector<std::size_t>& sizes, long c)
{
    Reference ref;
    int index = 0;
    long row = 0;
    for (std::size_t g = 0; g < sizes.size(); ++g) {
        // Columns count from 1 here because column 0 holds the group's label.
        long column = 1;
        long used = 1;
        for (std::size_t k = 0; k < sizes[g]; ++k) {
            // The wrap is done before an entry is placed and not after. A group that exactly fills
            // its row, such as 3 entries over 3 columns, therefore opens no empty row behind it.
            if (column > c) {
                column = 1;
                ++row;
                ++used;
            }
            ref.cellOf[index++] = {row, column++};
        }
        row += 1; // past the group's last row (an empty group keeps one)
        (void)used;
        if (g + 1 < sizes.size()) ref.separators.push_back(row++);
    }
    ref.rows = row;
    return ref;
}

TEST(DefaultLayoutManager, FillsRowsLeftToRight)
{
    velmora_test::testApplication();
    struct Case {
        int entries, columns;
        std::size_t rows;
    };
    // The row count is entries over columns, rounded up: 5 over 3 gives 2, 6 over 3 also gives 2,
    // and 7 over 3 gives 3. No entries give no rows.
    for (const Case& c : {Case{0, 1, 0}, Case{5, 1, 5}, Case{5, 3, 2}, Case{6, 3, 2}, Case{7, 3, 3}}) {
        SCOPED_TRACE(testing::Message() << c.entries << " entries in " << c.columns << " columns");
        VLStatusTableView table;
        tableWithColumns(table, c.columns);
        VLStatusViewDefaultLayoutManager m;
        const auto content = entries(c.entries);
        EXPECT_EQ(m.numberOfRowsInTable(table, content), c.rows);
        for (int i = 0; i < c.entries; ++i) {
            const long row = m.tableViewRowForContentIndex(table, i, content);
            const long column = m.tableViewColumnForContentIndex(table, i, content);
            EXPECT_EQ(row, i / c.columns);
            EXPECT_EQ(column, i % c.columns);
            // This is the way back: the cell found for an entry must lead to that entry again, so
            // the two mappings stay inverse.
            EXPECT_EQ(m.tableViewContentIndexForTableColumn(table, column, row, content), i);
        }
    }
    // The cell after the last entry holds none.
    VLStatusTableView table;
    tableWithColumns(table, 3);
    VLStatusViewDefaultLayoutManager m;
    // Five entries over three columns end at row 1, column 1. Row 1, column 2 would be index 5,
    // one past the end, so the answer is -1.
    EXPECT_EQ(m.tableViewContentIndexForTableColumn(table, 2, 1, entries(5)), -1);
    // Identifiers are the column numbers as text, counted from 0, so the third column is "2".
    EXPECT_EQ(table.tableColumns()[2].identifier, QStringLiteral("2"));
}

TEST(GridLayoutManager, ColumnsFollowTheWidthWithFivePointsOfSlack)
{
    velmora_test::testApplication();
    struct Case {
        double width, minimum;
        int columns;
        double columnWidth;
    };
    // The count is the width over the minimum, rounded down but at least 1: 600 / 152 gives 3 and
    // 1000 / 152 gives 6. Widths are rounded down as well, 1000 / 6 to 166. A minimum of 0 must
    // give one column and not divide by zero, and 304 / 152 fits exactly two.
    for (const Case& c : {Case{600, 152, 3, 200}, Case{150, 152, 1, 150}, Case{1000, 152, 6, 166},
                          Case{300, 0, 1, 300}, Case{304, 152, 2, 152}}) {
        SCOPED_TRACE(testing::Message() << c.width << " wide, columns of at least " << c.minimum);
        VLStatusTableView table;
        tableWithColumns(table, 1);
        VLStatusViewGridLayoutManager m;
        m.layoutTableView(table, QRectF(0, 0, c.width, 400), c.minimum, entries(10));
        EXPECT_EQ(table.numberOfColumns(), c.columns);
        for (int i = 0; i < table.numberOfColumns(); ++i) EXPECT_EQ(table.columnWidth(i), c.columnWidth);
    }
    VLStatusTableView table;
    tableWithColumns(table, 1);
    VLStatusViewGridLayoutManager m;
    m.layoutTableView(table, QRectF(0, 0, 600, 400), 152, entries(10));
    // The baseline is taken after the first layout, so the reloads of setting up are not counted.
    const int reloads = table.reloadCount();
    // At 604 the three columns would each be 201 wide. They stay at 200 because the change is only
    // 4.
    m.layoutTableView(table, QRectF(0, 0, 604, 400), 152, entries(10));
    EXPECT_EQ(table.columnWidth(0), 200) << "within 5 points: nothing changes";
    // 607 is just 3 more than the last call but 7 more than the 600 the columns were laid out for.
    // The slack is thus measured from the width in use, so small steps cannot add up unnoticed.
    // The new width is 607 / 3, rounded down to 202.
    m.layoutTableView(table, QRectF(0, 0, 607, 400), 152, entries(10));
    EXPECT_EQ(table.columnWidth(0), 202) << "past 5 points: widths follow";
    EXPECT_EQ(table.reloadCount(), reloads) << "the same count of columns needs no reload";
    // 800 / 152 gives 5 columns, and a new count moves entries to other cells, so this time the
    // table has to reload.
    m.layoutTableView(table, QRectF(0, 0, 800, 400), 152, entries(10));
    EXPECT_EQ(table.numberOfColumns(), 5);
    EXPECT_EQ(table.reloadCount(), reloads + 1);
}

TEST(GroupLayoutManager, MatchesTheReferenceForGroupsOfManySizes)
{
    velmora_test::testApplication();
    struct Case {
        std::vector<std::size_t> sizes;
        long contentColumns;
    };
    // The cases include groups that exactly fill their rows, {3, 3} over 3, an empty group at the
    // end and one at the start, where the first entry lands on row 2 after the empty group's row
    // and a separator.
    const std::vector<Case> cases = {
        {{4, 3, 0}, 3}, {{1}, 1}, {{7}, 3}, {{3, 3}, 3}, {{2, 5, 1}, 2}, {{0, 4}, 4}, {{8, 8, 8}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sizes.size() << " groups over " << c.contentColumns << " columns");
        auto groups = groupsOf(c.sizes);
        VLStatusViewGroupLayoutManager m(groups);
        VLStatusTableView table;
        // One column more than the content needs, for the labels.
        tableWithColumns(table, static_cast<int>(c.contentColumns) + 1);
        std::size_t n = 0;
        for (auto s : c.sizes) n += s;
        const auto content = entries(static_cast<int>(n));
        const Reference ref = groupReference(c.sizes, c.contentColumns);
        if (n == 0) continue;
        // The count comes first on purpose: it is the call that works out the group and separator
        // rows which the mappings below read.
        EXPECT_EQ(m.numberOfRowsInTable(table, content), static_cast<std::size_t>(ref.rows));
        EXPECT_EQ(m.separatorRows(), ref.separators);
        for (const auto& [index, cell] : ref.cellOf) {
            EXPECT_EQ(m.tableViewRowForContentIndex(table, index, content), cell.first) << "row of " << index;
            EXPECT_EQ(m.tableViewColumnForContentIndex(table, index, content), cell.second) << "column of " << index;
            EXPECT_EQ(m.tableViewContentIndexForTableColumn(table, cell.second, cell.first, content), index);
        }
        // Every other cell holds no entry: the label column, separator rows
        // and the cells after a group's last entry.
        std::size_t filled = 0;
        for (long row = 0; row < ref.rows; ++row)
            for (long column = 0; column <= c.contentColumns; ++column)
                if (m.tableViewContentIndexForTableColumn(table, column, row, content) >= 0) ++filled;
        // The loop above found each entry in its own cell. If the number of filled cells equals
        // the number of entries, no further cell can claim one.
        EXPECT_EQ(filled, n);
        for (long s : ref.separators) {
            EXPECT_EQ(m.tableViewHeightOfRow(table, s), 6);
            for (long column = 0; column <= c.contentColumns; ++column)
                EXPECT_EQ(m.tableViewContentIndexForTableColumn(table, column, s, content), -1);
        }
    }
}

TEST(GroupLayoutManager, ThreeGroupsGiveTheRowsOfTheExample)
{
    velmora_test::testApplication();
    auto groups = groupsOf(std::vector<std::size_t>{4, 3, 0});
    VLStatusViewGroupLayoutManager m(groups);
    VLStatusTableView table;
    tableWithColumns(table, 4);
    // The mapping answers 0 until the rows have been counted, although entry 5 belongs on row 3.
    EXPECT_EQ(m.tableViewRowForContentIndex(table, 5, entries(7)), 0) << "before any count: 0";
    EXPECT_EQ(m.numberOfRowsInTable(table, entries(7)), 6u);
    ASSERT_EQ(m.groupRows().size(), 3u);
    EXPECT_EQ(m.groupRows()[0].first, 0);
    EXPECT_EQ(m.groupRows()[0].count, 2);
    EXPECT_EQ(m.groupRows()[1].first, 3);
    EXPECT_EQ(m.groupRows()[1].count, 1);
    EXPECT_EQ(m.groupRows()[2].first, 5);
    EXPECT_EQ(m.groupRows()[2].count, 1) << "an empty group keeps one row";
    EXPECT_EQ(m.separatorRows(), (std::vector<long>{2, 4}));

    // The cells the table gets for rows without entries: label cells with
    // the group's title upper-cased and their first/last bits, separators.
    table.resize(400, 300);
    auto* label = dynamic_cast<VLGroupLabelView*>(m.tableViewViewForTableColumn(table, 0, 0));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->attributedStringValue().string(), QStringLiteral("GROUP 0"));
    // Group 0 covers rows 0 and 1, so its label cells carry one bit each. Group 1 has row 3 alone,
    // and that cell carries both bits.
    EXPECT_EQ(label->state(), VLGroupLabelView::firstRow);
    auto* second = dynamic_cast<VLGroupLabelView*>(m.tableViewViewForTableColumn(table, 0, 1));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->state(), VLGroupLabelView::lastRow);
    auto* single = dynamic_cast<VLGroupLabelView*>(m.tableViewViewForTableColumn(table, 0, 3));
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single->state(), VLGroupLabelView::firstRow | VLGroupLabelView::lastRow);
    auto* firstSeparator = dynamic_cast<VLGroupSeparatorView*>(m.tableViewViewForTableColumn(table, 0, 2));
    ASSERT_NE(firstSeparator, nullptr);
    EXPECT_TRUE(firstSeparator->first());
    // Column 3 is the last of the four, so this is the right end of the separator row that column
    // 0 begins.
    auto* lastSeparator = dynamic_cast<VLGroupSeparatorView*>(m.tableViewViewForTableColumn(table, 3, 2));
    ASSERT_NE(lastSeparator, nullptr);
    EXPECT_TRUE(lastSeparator->last());
    // The fourth entry of group 0 sits at row 1, column 1, which leaves columns 2 and 3 of that
    // row empty.
    EXPECT_EQ(m.tableViewViewForTableColumn(table, 2, 1), nullptr) << "an empty content cell gets no view";
    // A separator line is 2 high in the middle, 4 shorter at the table's ends.
    EXPECT_EQ(firstSeparator->lineRect(QRectF(0, 0, 100, 6)), QRectF(4, 2, 96, 2));
    // The line starts at 2 because (6 - 2) / 2 = 2. The left end cell is cut to 4 to 100 and the
    // right one to 0 to 96, so both lines are 96 long.
    EXPECT_EQ(lastSeparator->lineRect(QRectF(0, 0, 100, 6)), QRectF(0, 2, 96, 2));
}

TEST(GroupLayoutManager, ColumnsAllowForTheLabelAndOverlayScrollers)
{
    velmora_test::testApplication();
    // A width of 26 + 3 * 152 leaves exactly three minimum widths beside the label. A width of 100
    // leaves 74, less than half the minimum, and still gives one content column.
    struct Case {
        double width;
        bool overlay;
        int contentColumns;
    };
    // A = 574 and m = 152: q = 3.78; four columns would be 0.944 of the
    // minimum, too narrow with overlay scroll bars.
    for (const Case& c : {Case{600, true, 3}, Case{600, false, 4}, Case{26 + 152 * 3, true, 3}, Case{100, false, 1}}) {
        SCOPED_TRACE(testing::Message() << c.width << (c.overlay ? " overlay" : " legacy"));
        VLStatusTableView table;
        tableWithColumns(table, 1);
        // The kind of scroll bar has to be set before the layout, since the column count depends
        // on it.
        table.setUsesOverlayScrollers(c.overlay);
        VLStatusViewGroupLayoutManager m(groupsOf(std::vector<std::size_t>{3}));
        m.layoutTableView(table, QRectF(0, 0, c.width, 300), 152, entries(3));
        EXPECT_EQ(table.numberOfColumns(), c.contentColumns + 1);
        EXPECT_EQ(table.columnWidth(0), 26);
        // For 600 points this is 574 / 3, rounded down to 191, with overlay scroll bars and 574 /
        // 4, rounded down to 143, without. The label column keeps its 26 in both.
        EXPECT_EQ(table.columnWidth(1), std::floor((c.width - 26) / c.contentColumns));
    }
}

TEST(GroupLabelView, DrawsTheTitleAcrossTheRowsOfItsGroup)
{
    velmora_test::testApplication();
    const QRectF bounds(0, 0, 26, 100);
    // The fill leaves 4 points at the group's outer ends.
    EXPECT_EQ(VLGroupLabelView::fillRect(bounds, VLGroupLabelView::firstRow), QRectF(4, 4, 18, 96));
    // The inset is at the bottom here and at the top for a first row. The inner edge has no inset,
    // so the fills of neighbouring rows meet and read as one block. The width is 26 - 2 * 4 = 18.
    EXPECT_EQ(VLGroupLabelView::fillRect(bounds, VLGroupLabelView::lastRow), QRectF(4, 0, 18, 96));
    // A short title is centred along its area; in a two-row group the area
    // spans both rows.
    EXPECT_EQ(VLGroupLabelView::titleArea(bounds, 3, 40), QRectF(5, 30, 17, 70));
    // Two rows of 100 give a span of 200, and a title of 40 starts at (200 - 40) / 2 = 80. The
    // area runs from there to the end of the span, 120 long, and so reaches past this cell.
    EXPECT_EQ(VLGroupLabelView::titleArea(bounds, VLGroupLabelView::firstRow, 40), QRectF(5, 80, 17, 120));
    // This is the same area seen from the second row, whose origin is 100 lower: 80 - 100 = -20.
    // The two cells thus draw parts of one title that line up.
    EXPECT_EQ(VLGroupLabelView::titleArea(bounds, VLGroupLabelView::lastRow, 40), QRectF(5, -20, 17, 120));
    // A title longer than its area starts at the area's top.
    EXPECT_EQ(VLGroupLabelView::titleArea(bounds, 3, 300), QRectF(5, 0, 17, 100));
}

} // namespace
