// The defragment block map: block types from the allocation data and the
// reserved zone, the merging of squares into rectangles, the drawn image
// against the blocks it shows, the repaint of a fragmented file, zoom by
// Shift and the wheel, the overview strip's offsets, what assistive
// technology reads, and a map fed from vldefrag's BITMAP records of an HFS+
// volume against the bitmap the independent checker reads.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QScrollBar>
#include <QWheelEvent>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app/views/defrag_view.h"
#include "app/views/scrub_view.h"
#include "base/text_utils.h"
#include "platform/foundation/value.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "systools/newfs_hfs/fixtures/hfs_fixture.h"
#include "tasks/operations/defrag_tasks.h"
#include "vldefrag/tests/support/defrag_fixtures.h"

namespace {

ns::Data bytes(std::vector<std::uint8_t> b) { return ns::Data(std::move(b)); }

// A map of `total` blocks, `perRow` to a row at block size `side`, outside
// any scroll area.
struct Map {
    VLDefragView view;
    Map(std::uint64_t total, std::uint64_t perRow, std::uint64_t side, const ns::Data& data)
    {
        view.setBlockSize(side);
        // The width is a whole number of squares, so exactly perRow of them fit: 10 to a row at
        // size 6 makes 60. The height starts at 40 rows.
        view.resize(static_cast<int>(perRow * side), 40 * static_cast<int>(side));
        view.setTotalBlocks(total);
        view.setData(&data);
        // Comes last, because the block size, the width and the block count all have to be in
        // place first.
        view.adjustDiskMapViewSize();
    }
};

// A plain rectangle that can be written in braces in the tables and printed when a comparison
// fails.
struct R {
    double x, y, w, h;
};

std::vector<R> rectsOf(const VLDefragView& v, int type)
{
    std::vector<R> out;
    // The order is kept, so comparing with a table also checks the order in which the rectangles
    // are produced.
    for (const QRectF& r : v.rectsForType(type)) out.push_back({r.x(), r.y(), r.width(), r.height()});
    return out;
}

// Exact comparison is fine here, as the expected edges are whole numbers.
bool operator==(const R& a, const R& b) { return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h; }
std::ostream& operator<<(std::ostream& o, const R& r)
{
    return o << "(" << r.x << ", " << r.y << ", " << r.w << ", " << r.h << ")";
}

// The colour the image shows at block i's centre, alpha included.
QColor drawnAt(const VLDefragView& v, std::uint64_t i)
{
    const QRectF r = v.rectOfBlockAtIndex(i);
    // Image pixels for each point of the view, so the lookup works at any pixel ratio.
    const double s = static_cast<double>(v.bitmap().width()) / v.bitmapSize().width();
    // The centre keeps clear of the square's edges. Block 47 at size 5 and 20 to a row lies at
    // (35, 10), its centre at (37.5, 12.5); at ratio 2 that reads pixel (75, 25).
    return v.bitmap().pixelColor(static_cast<int>((r.x() + r.width() / 2) * s),
                                 static_cast<int>((r.y() + r.height() / 2) * s));
}

TEST(DefragView, BlockTypesFromTheDataMostSignificantBitFirst)
{
    velmora_test::testApplication();
    struct Case {
        std::vector<std::uint8_t> data;
        std::uint64_t total;
        std::vector<int> types;
    };
    // Bit 7 of byte 0 is block 0, so 0x80 marks the first block and 0x01 the eighth. In {0xA0,
    // 0x40} the second byte's bit 6 is block 9.
    for (const Case& c : {
             Case{{0x80}, 8, {1, 0, 0, 0, 0, 0, 0, 0}},
             Case{{0x01}, 8, {0, 0, 0, 0, 0, 0, 0, 1}},
             Case{{0xA0, 0x40}, 10, {1, 0, 1, 0, 0, 0, 0, 0, 0, 1}},
             // Data shorter than the map: the remaining blocks stay free.
             Case{{0xFF}, 11, {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0}},
             // Data longer than the map: bits past the last block are no blocks.
             Case{{0x3F, 0xFF}, 4, {0, 0, 1, 1}},
         }) {
        VLDefragView v;
        v.setTotalBlocks(c.total);
        const ns::Data data = bytes(c.data);
        v.setData(&data);
        std::vector<int> got;
        for (std::uint64_t i = 0; i < c.total; ++i) got.push_back(v.blockAtIndex(i));
        EXPECT_EQ(got, c.types) << c.total << " blocks";
    }
    VLDefragView empty;
    empty.setTotalBlocks(4);
    EXPECT_EQ(empty.blockAtIndex(0), VLDefragView::Free) << "no data: free";
}

TEST(DefragView, TheReservedZoneIncludesItsLastBlockWhateverTheDataSays)
{
    velmora_test::testApplication();
    VLDefragView v;
    v.setTotalBlocks(200);
    // 25 bytes of eight blocks cover the 200 exactly; byte 12 starts at block 96 and byte 13 at
    // 104.
    std::vector<std::uint8_t> data(25, 0x00);
    data[12] = 0xF0;  // blocks 96 to 99 used, the rest free
    data[13] = 0xFF;  // 104 to 111 used
    const ns::Data d = bytes(data);
    v.setData(&d);
    EXPECT_EQ(v.blockAtIndex(100), VLDefragView::Free) << "no zone until one is set";
    v.setReservedZoneLastBlock(100);
    VLFragmentedFile file;
    // A range is a first block and a length: 98 to 102. The zone up to 100 wins over it, so just
    // 101 and 102 show as fragmented.
    file.blockRanges = {{98, 5}};
    v.addFragmentedFile(file);
    struct Case {
        std::uint64_t block;
        int type;
    };
    // Used blocks inside the zone, such as 97, read as reserved; 103 lies just past the file and
    // 104 starts the used run of byte 13.
    for (const Case& c : {Case{0, 2}, Case{50, 2}, Case{97, 2}, Case{99, 2}, Case{100, 2}, Case{101, 3}, Case{102, 3},
                          Case{103, 0}, Case{104, 1}, Case{199, 0}})
        EXPECT_EQ(v.blockAtIndex(c.block), c.type) << "block " << c.block;
    // A last block of 0 is still a zone, one block long, and not a way to switch it off. Block 1
    // falls back to what the data says.
    v.setReservedZoneLastBlock(0);
    EXPECT_EQ(v.blockAtIndex(0), VLDefragView::Reserved);
    EXPECT_EQ(v.blockAtIndex(1), VLDefragView::Free);
}

TEST(DefragView, MergesSquaresIntoRectanglesPerType)
{
    velmora_test::testApplication();
    struct Case {
        const char* what;
        std::uint64_t total, perRow, side;
        std::vector<std::uint8_t> data;
        std::optional<std::uint64_t> reservedLast;
        std::vector<R> used, reserved;
    };
    // Runs are cut at row ends, and equal whole rows are joined downwards. In the case with 12 as
    // the zone's last block, the zone covers row 0 and three blocks of row 1, which leaves a used
    // run of seven from x 3 and then row 2 whole.
    const std::vector<Case> cases = {
        {"two uniform rows: one rectangle two blocks high", 20, 10, 1, {0xFF, 0xFF, 0xF0}, {}, {{0, 0, 10, 2}}, {}},
        {"the same at block size 6", 20, 10, 6, {0xFF, 0xFF, 0xF0}, {}, {{0, 0, 60, 12}}, {}},
        {"a partial last row stops at the last block", 25, 10, 1, {0xFF, 0xFF, 0xFF, 0xFF}, {},
         {{0, 0, 10, 2}, {0, 2, 5, 1}}, {}},
        {"a partial row alone", 7, 10, 2, {0xFF}, {}, {{0, 0, 14, 2}}, {}},
        {"runs inside a row, free gaps draw nothing", 10, 10, 1, {0xE6, 0xC0}, {},
         {{0, 0, 3, 1}, {5, 0, 2, 1}, {8, 0, 2, 1}}, {}},
        {"a run does not continue across a row end", 20, 10, 1, {0x00, 0xFF, 0x00}, {},
         {{8, 0, 2, 1}, {0, 1, 6, 1}}, {}},
        {"the reserved zone's last block is reserved", 30, 10, 1, {0xFF, 0xFF, 0xFF, 0xFF}, 12,
         {{3, 1, 7, 1}, {0, 2, 10, 1}}, {{0, 0, 10, 1}, {0, 1, 3, 1}}},
        {"a zone ending at a row end makes that row whole", 30, 10, 1, {0x00, 0x00, 0xFF, 0xFF}, 19, {{0, 2, 10, 1}},
         {{0, 0, 10, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Map m(c.total, c.perRow, c.side, bytes(c.data));
        // Set only when the case has a zone, since passing 0 would reserve block 0.
        if (c.reservedLast) m.view.setReservedZoneLastBlock(*c.reservedLast);
        // The expected rectangles hold for this row length alone, so a different one stops the
        // test here.
        ASSERT_EQ(m.view.blocksPerRow(), c.perRow);
        // Asks for the whole view, so that rectangles in every row are collected.
        m.view.prepareRectsForDrawRect(QRectF(QPointF(0, 0), QSizeF(m.view.size())), std::nullopt);
        EXPECT_EQ(rectsOf(m.view, VLDefragView::Used), c.used);
        EXPECT_EQ(rectsOf(m.view, VLDefragView::Reserved), c.reserved);
        // Free blocks get no rectangles even where the data has gaps: they are left as clear
        // background. No file was added, so nothing is fragmented either.
        EXPECT_TRUE(m.view.rectsForType(VLDefragView::Free).empty());
        EXPECT_TRUE(m.view.rectsForType(VLDefragView::Fragmented).empty());
    }
}

TEST(DefragView, TheDrawnImageShowsEachBlockInItsColourAndNothingPastTheLast)
{
    // Random patterns with long runs, every block checked in the image
    // against its type: the merging may neither lose nor add a square.
    velmora_test::testApplication();
    // The fixed seed gives the same patterns on each run, so a failing block can be looked at
    // again.
    std::mt19937 random(20240611);
    struct Case {
        std::uint64_t total, perRow, side, reservedLast;
    };
    // 997 and 333 blocks leave a partial last row, 1,200 fill 30 rows exactly, and 64 make one row
    // that the zone covers to its last block.
    for (const Case& c : {Case{997, 31, 1, 40}, Case{1200, 40, 3, 0}, Case{64, 64, 6, 63}, Case{333, 16, 10, 17}}) {
        SCOPED_TRACE(std::to_string(c.total) + " blocks, " + std::to_string(c.perRow) + " a row, size " +
                     std::to_string(c.side));
        std::vector<std::uint8_t> data((c.total + 7) / 8);
        bool used = false;
        for (std::uint64_t i = 0; i < c.total; ++i) {
            // Changes state about once in 23 blocks, which gives runs long enough to cross rows
            // and be merged.
            if (random() % 23 == 0) used = !used;
            // The same bit order as the view reads: block 10 is bit 0x20 of byte 1.
            if (used) data[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
        }
        Map m(c.total, c.perRow, c.side, bytes(data));
        m.view.setReservedZoneLastBlock(c.reservedLast);
        VLFragmentedFile file;
        // The first range is three blocks longer than a row, so it has to cross at least one row
        // end.
        file.blockRanges = {{c.total / 3, c.perRow + 3}, {c.total / 2, 5}};
        m.view.addFragmentedFile(file);
        // Draws directly, so the check needs neither a shown window nor a paint event.
        m.view.updateLayer();
        ASSERT_FALSE(m.view.bitmap().isNull());
        for (std::uint64_t i = 0; i < c.total; ++i) {
            // Free is expected as clear pixels and not as the colour of type 0, because no square
            // is drawn for it.
            const QColor want = m.view.blockAtIndex(i) == VLDefragView::Free
                                    ? QColor(Qt::transparent)
                                    : m.view.colorForBlockType(m.view.blockAtIndex(i));
            ASSERT_EQ(drawnAt(m.view, i).rgba(), want.rgba()) << "block " << i;
        }
        // The rest of the last row and the rows below stay clear.
        const std::uint64_t rows = (c.total + c.perRow - 1) / c.perRow;
        for (std::uint64_t i = c.total; i < (rows + 2) * c.perRow; ++i)
            ASSERT_EQ(drawnAt(m.view, i).alpha(), 0) << "square " << i << " past the last block";
    }
}

TEST(DefragView, AFragmentedFileRepaintsOnlyItsRangesIntoTheKeptImage)
{
    velmora_test::testApplication();
    // 13 bytes hold 104 bits, enough for the 100 blocks, all of them used.
    Map m(100, 10, 2, bytes(std::vector<std::uint8_t>(13, 0xFF)));
    m.view.updateLayer();
    // constBits reads the address without detaching the image, so it can be compared later to see
    // whether the pixels still live in the same buffer.
    const uchar* pixels = m.view.bitmap().constBits();
    VLFragmentedFile file;
    // Covers blocks 13 to 16, 58 to 69 and, of 98 to 102, the two that the map has.
    file.blockRanges = {{13, 4}, {58, 12}, {98, 5}};  // the last one runs past the map's end
    // The blocks past the end are reported on standard output, so it is captured around this one
    // call.
    testing::internal::CaptureStdout();
    m.view.addFragmentedFile(file);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find(": tribool index out of range"), std::string::npos) << printed;
    // Searching backwards from position 0 can match at the start alone, so this checks that the
    // output begins with these words.
    EXPECT_EQ(printed.rfind("Exception @ ", 0), 0u) << printed;
    EXPECT_EQ(m.view.fragmentedFileCount(), 1u);
    for (std::uint64_t i = 0; i < 100; ++i) {
        // The same ranges written out as block numbers; every other block must still be used, both
        // in the types and in the image.
        const bool fragmented = (i >= 13 && i < 17) || (i >= 58 && i < 70) || i >= 98;
        EXPECT_EQ(m.view.blockAtIndex(i), fragmented ? 3 : 1) << i;
        EXPECT_EQ(drawnAt(m.view, i), m.view.colorForBlockType(fragmented ? 3 : 1)) << i;
    }
    m.view.updateLayer();
    EXPECT_EQ(m.view.bitmap().constBits(), pixels) << "the same image, painted over";
    // Without data nothing is marked and nothing breaks.
    VLDefragView bare;
    bare.addFragmentedFile(file);
    // A file added while there is no data is not counted either.
    EXPECT_EQ(bare.fragmentedFileCount(), 0u);
}

TEST(DefragView, TheImageLivesOnUntilTheSizeOrTheBlockSizeChanges)
{
    velmora_test::testApplication();
    // 0xAA sets every second bit from the first, so the even blocks are used and the odd ones
    // free. Seven bytes cover the 50 blocks.
    Map m(50, 10, 1, bytes(std::vector<std::uint8_t>(7, 0xAA)));
    m.view.resize(10, 80);
    m.view.updateLayer();
    // This copy shares the view's pixels. Painting into the view's image would detach it to a new
    // address, so the equal addresses below show that the second updateLayer left it untouched.
    const QImage first = m.view.bitmap();
    m.view.update();
    m.view.updateLayer();
    EXPECT_EQ(m.view.bitmap().constBits(), first.constBits()) << "kept";
    // Zooming in with the map still shorter than its area: the same size,
    // new squares.
    m.view.setBlockSize(2);
    EXPECT_EQ(m.view.size(), QSize(10, 80));
    EXPECT_EQ(m.view.blocksPerRow(), 5u);
    m.view.updateLayer();
    EXPECT_EQ(m.view.bitmapSize(), QSize(10, 80));
    // Block 10 is the first of row 2 at five to a row, so its top is 2 * 2.
    EXPECT_EQ(m.view.rectOfBlockAtIndex(10), QRectF(0, 4, 2, 2));
    for (std::uint64_t i = 0; i < 50; ++i)
        EXPECT_EQ(drawnAt(m.view, i).alpha(), i % 2 == 0 ? 255 : 0) << "block " << i;
    m.view.clearAll();
    EXPECT_TRUE(m.view.bitmap().isNull());
    EXPECT_EQ(m.view.totalBlocks(), 0u);
    EXPECT_FALSE(m.view.hasData());
}

TEST(DefragView, Geometry)
{
    velmora_test::testApplication();
    Map m(1000, 20, 5, bytes({}));
    // Whole rows only: 23.9 / 5 is cut down to 4.
    EXPECT_EQ(m.view.blocksPerColumnInRect(QRectF(0, 0, 100, 23.9)), 4u);
    struct Case {
        QRectF rect;
        std::uint64_t start, end;
    };
    // The end is one past the last block. A height of 23 still takes in the fifth row, giving 100;
    // x 12 starts at column 2, giving 22; and the rectangle that reaches below the map stops at
    // 1,000.
    for (const Case& c : {Case{{0, 0, 100, 25}, 0, 100}, Case{{0, 0, 100, 23}, 0, 100}, Case{{0, 10, 100, 20}, 40, 120},
                          Case{{12, 5, 100, 5}, 22, 42}, Case{{0, 200, 100, 500}, 800, 1000}}) {
        std::uint64_t start = 0, end = 0;
        m.view.getBlocksRangeForRect(c.rect, &start, &end);
        EXPECT_EQ(start, c.start) << c.rect.y() << " " << c.rect.height();
        EXPECT_EQ(end, c.end) << c.rect.y() << " " << c.rect.height();
    }
    // Block 47 is row 2, column 7 at 20 to a row, so x is 7 * 5 and y is 2 * 5.
    EXPECT_EQ(m.view.rectOfBlockAtIndex(47), QRectF(35, 10, 5, 5));
    // Any point inside the square gives its block, not just the corner.
    EXPECT_EQ(m.view.blockIndexAtPoint(QPointF(37.9, 14.2)), 47u);
    EXPECT_EQ(m.view.blockIndexAtPoint(QPointF(0, 0)), 0u);
    m.view.setBlockSize(11);
    EXPECT_EQ(m.view.blockSize(), 10u) << "at most 10";
    // No width at all still gives one block to a row, not zero.
    m.view.updateBlocksPerRowWtihFrameWidth(0);
    EXPECT_EQ(m.view.blocksPerRow(), 1u);
}

TEST(DefragView, AverageTypeOfARowTiesGoToTheLowerType)
{
    velmora_test::testApplication();
    // Row 0: 2 used, 2 fragmented, 6 free -> free; row 1: 5 used, 5
    // fragmented -> used; row 2 (three blocks): 2 fragmented, 1 used.
    Map m(23, 10, 1, bytes({0xC0, 0x3E, 0x00}));
    VLFragmentedFile file;
    // Blocks 2 and 3, then 15 to 19, then 21 and 22. The byte 0x3E marks 10 to 14 as used, so row
    // 1 is split evenly.
    file.blockRanges = {{2, 2}, {15, 5}, {21, 2}};
    m.view.setData(nullptr);
    const ns::Data d = bytes({0xC0, 0x3E, 0x00});
    m.view.setData(&d);
    m.view.addFragmentedFile(file);
    // The argument is a block number and not a row number, so the three rows are asked for by
    // their first blocks: 0, 10 and 20.
    EXPECT_EQ(m.view.averageBlockTypeAtRow(0), 0);
    // Five against five, the tie: used is type 1 and fragmented type 3, so the lower wins.
    EXPECT_EQ(m.view.averageBlockTypeAtRow(10), 1);
    // Blocks 21 and 22 outnumber block 20. The row is judged by the three blocks it has, not by
    // ten.
    EXPECT_EQ(m.view.averageBlockTypeAtRow(20), 3);
}

// Whether target took the event.
bool wheel(QWidget* target, int delta, Qt::KeyboardModifiers modifiers)
{
    const QPointF at(5, 5);
    // The pixel delta is empty and the movement is in the angle delta, where 120 is one notch of
    // an ordinary wheel.
    QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, modifiers,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
    // A widget that ignores the event leaves it for its parent, which is what the plain wheel test
    // relies on.
    return event.isAccepted();
}

TEST(DefragView, ShiftWithTheWheelZoomsBetweenOneAndTenTheWheelAloneScrolls)
{
    velmora_test::testApplication();
    VLDefragScrollView scroll;
    scroll.resize(202, 102);
    scroll.show();
    VLDefragView* map = scroll.defragView();
    map->setTotalBlocks(200 * 300);
    // 7,500 bytes cover the 60,000 blocks.
    const ns::Data d = bytes(std::vector<std::uint8_t>(7500, 0x0F));
    map->setData(&d);
    map->adjustDiskMapViewSize();
    QApplication::processEvents();
    wheel(map, -120, Qt::ShiftModifier);
    EXPECT_EQ(map->blockSize(), 1u) << "not below 1";
    std::vector<std::uint64_t> sizes;
    // Nine steps lead from 1 to 10; the last two of the eleven must change nothing.
    for (int i = 0; i < 11; ++i) {
        wheel(map, 120, Qt::ShiftModifier);
        sizes.push_back(map->blockSize());
    }
    EXPECT_EQ(sizes, (std::vector<std::uint64_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 10}));
    // A new block size must also lay the rows out again: as many squares of 10 as fit whole into
    // the viewport's width.
    EXPECT_EQ(map->blocksPerRow(), static_cast<std::uint64_t>(scroll.viewport()->width() / 10));
    wheel(map, -120, Qt::ShiftModifier);
    EXPECT_EQ(map->blockSize(), 9u);
    wheel(map, 0, Qt::ShiftModifier);
    EXPECT_EQ(map->blockSize(), 9u) << "no delta, no change";
    // The wheel alone is left to the scroll area, which scrolls.
    EXPECT_FALSE(wheel(map, -120, Qt::NoModifier));
    EXPECT_EQ(map->blockSize(), 9u);
    const int before = scroll.verticalScrollBar()->value();
    // Sent to the viewport, as the scroll area handles the wheel there; the call above only showed
    // that the map leaves the event alone.
    wheel(scroll.viewport(), -120, Qt::NoModifier);
    EXPECT_GT(scroll.verticalScrollBar()->value(), before);
}

TEST(DefragView, TellsTheStripWhichBlocksAreVisible)
{
    velmora_test::testApplication();
    QWidget window;
    auto* strip = new DefragScrubView(&window);
    strip->setGeometry(0, 0, 20, 300);
    auto* scroll = new VLDefragScrollView(&window);
    scroll->setGeometry(30, 0, 202, 102);
    window.resize(240, 300);
    window.show();
    VLDefragView* map = scroll->defragView();
    // Linked before the block count and the data are set, so the strip's values below must have
    // come through the map.
    map->setScrubView(strip);
    map->setTotalBlocks(20000);
    const ns::Data d = bytes(std::vector<std::uint8_t>(2500, 0xF0));
    map->setData(&d);
    map->setBlockSize(2);
    QApplication::processEvents();
    const std::uint64_t perRow = map->blocksPerRow();
    ASSERT_EQ(perRow, static_cast<std::uint64_t>(scroll->viewport()->width() / 2));
    const int viewportHeight = scroll->viewport()->height();
    // The last row may be partial, so the row count is rounded up before it is multiplied by the
    // block size of 2.
    EXPECT_EQ(map->height(), static_cast<int>(2 * ((20000 + perRow - 1) / perRow)));
    EXPECT_EQ(strip->totalBlocks(), 20000u);
    EXPECT_EQ(strip->startBlock(), 0u);
    // A row that is partly visible counts as shown: a viewport 101 high holds 50 whole rows and
    // half of another, so 51.
    const std::uint64_t rowsShown = static_cast<std::uint64_t>(viewportHeight / 2 + (viewportHeight % 2 ? 1 : 0));
    EXPECT_EQ(strip->endBlock(), perRow * rowsShown);
    // Seven blocks into row 30. Scrolling goes by rows, so the bar stands at 30 * 2 and the strip
    // starts at the row's first block.
    map->scrollToBlock(perRow * 30 + 7);
    QApplication::processEvents();
    EXPECT_EQ(scroll->verticalScrollBar()->value(), 60);
    EXPECT_EQ(strip->startBlock(), perRow * 30);
    EXPECT_EQ(strip->endBlock(), perRow * (30 + rowsShown));
    // A click on the strip scrolls the map through it.
    strip->defragView()->scrollToBlock(0);
    QApplication::processEvents();
    EXPECT_EQ(strip->startBlock(), 0u);
    map->clearAll();
    EXPECT_EQ(strip->totalBlocks(), 0u);
}

TEST(DefragView, AssistiveTechnologyReadsTheBlocksShownAndTheFragmentedFiles)
{
    velmora_test::testApplication();
    Map m(4096, 64, 1, bytes(std::vector<std::uint8_t>(512, 0x55)));
    VLFragmentedFile file;
    file.blockRanges = {{1, 2}, {70, 3}};
    m.view.addFragmentedFile(file);
    // The same file again counts as a second one, which makes the number below 2.
    m.view.addFragmentedFile(file);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&m.view);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(QAccessible::Value), QStringLiteral("4096 blocks shown, 2 fragmented files"));
    EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Block map"));
    ASSERT_NE(a->valueInterface(), nullptr);
    // The numeric value is the count of fragmented files, not of blocks.
    EXPECT_EQ(a->valueInterface()->currentValue().toDouble(), 2.0);
}

// Pairs of hexadecimal digits as bytes.
void appendHex(std::vector<std::uint8_t>& out, std::string_view hex)
{
    // Takes two digits at a time, the first as the high half: "A5" gives 10 * 16 + 5 = 165. A
    // single digit left at the end is ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(KT::hex_digit_value(hex[i]) << 4 | KT::hex_digit_value(hex[i + 1])));
}

// The allocation bitmap of an image as the independent checker reads it,
// one byte per eight blocks, and the volume's block count.
std::vector<std::uint8_t> checkerBitmap(const std::string& image, std::uint64_t* total)
{
    // Loads the checker from its path as a module, so its Volume class can be used directly, and
    // prints two lines: the block count and the bitmap in hexadecimal.
    const char* script =
        "import importlib.machinery, importlib.util, sys\n"
        "loader = importlib.machinery.SourceFileLoader('checker', sys.argv[1])\n"
        "spec = importlib.util.spec_from_loader('checker', loader)\n"
        "checker = importlib.util.module_from_spec(spec)\n"
        "loader.exec_module(checker)\n"
        "volume = checker.Volume(sys.argv[2])\n"
        "bits, _ = volume.bitmap()\n"
        "print(volume.vh['totalBlocks'])\n"
        "print(bits.hex())\n";
    const hfs_test::run_result r = hfs_test::run({"python3", "-c", script, hfs_test::hfsplus_check(), image});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = defrag_test::lines_of(r.out);
    // Anything but two lines gives an empty result and leaves total as it was; the caller's check
    // of the count then stops the test.
    if (lines.size() != 2) return {};
    *total = std::stoull(lines[0]);
    std::vector<std::uint8_t> out;
    appendHex(out, lines[1]);
    return out;
}

TEST(DefragView, AMapFedFromVldefragsBitmapAgreesWithTheCheckersBitmap)
{
    velmora_test::testApplication();
    hfs_test::scratch_dir dir;
    newfs_hfs::format_options options;
    options.block_size = 512;
    // 6,147 blocks: the last byte of the bitmap is partly padding.
    const std::string image = hfs_test::make_hfs_image(dir, "map.img", 6147 * 512, options);
    ASSERT_FALSE(image.empty());
    std::vector<std::string> files;
    for (int i = 0; i < 5; ++i)
        files.push_back(defrag_test::host_file(dir, "file" + std::to_string(i), 150000 + 50000 * i));
    defrag_test::add_files(image, 6, files);
    std::uint64_t total = 0;
    const std::vector<std::uint8_t> reference = checkerBitmap(image, &total);
    ASSERT_EQ(total, 6147u);
    // 6,147 blocks need 769 bytes, and only three bits of the last byte belong to blocks.
    ASSERT_EQ(reference.size(), (total + 7) / 8);

    const std::string out = defrag_test::run_vldefrag(dir, {image}, "BITMAP 1\n");
    std::vector<std::uint8_t> fromRecords;
    for (const std::string& line : defrag_test::lines_of(out)) {
        // Other records are skipped. The prefix is 12 characters long, so the digits start at
        // position 12.
        if (line.rfind("BITMAP,DATA,", 0) != 0) continue;
        // Records are joined in the order they were printed, so the first digit of the first
        // record holds blocks 0 to 3.
        appendHex(fromRecords, std::string_view(line).substr(12));
    }
    // Stops here with the tool's output in the message, since an empty map would otherwise fail
    // later with less to go on.
    ASSERT_FALSE(fromRecords.empty()) << out;

    VLDefragScrollView scroll;
    scroll.resize(152, 302);
    scroll.show();
    VLDefragView* map = scroll.defragView();
    map->setTotalBlocks(total);
    const ns::Data data(fromRecords);
    map->setData(&data);
    map->adjustDiskMapViewSize();
    QApplication::processEvents();
    map->updateLayer();
    ASSERT_FALSE(map->bitmap().isNull());
    std::uint64_t used = 0, free = 0;
    for (std::uint64_t b = 0; b < total; ++b) {
        // Most significant bit first again: block 10 is tested with 0x20 in byte 1.
        const bool set = reference[b / 8] & (0x80u >> (b % 8));
        // No zone and no fragmented file are set, so the type depends on the bitmap alone and can
        // be just used or free.
        ASSERT_EQ(map->blockAtIndex(b), set ? VLDefragView::Used : VLDefragView::Free) << "block " << b;
        ASSERT_EQ(drawnAt(*map, b).rgba(), set ? map->colorForBlockType(1).rgba() : QColor(Qt::transparent).rgba())
            << "block " << b;
        // The conditional yields the counter itself, so the increment reaches the right one.
        ++(set ? used : free);
    }
    // Guards against an image that agrees merely because almost nothing is on it; the next line
    // does the same for free blocks.
    EXPECT_GT(used, 1000u) << "the files are on the map";
    EXPECT_GT(free, 100u);
    // Ties the counted free blocks to the number the checker reports for the volume, a source
    // separate from the bitmap. Both are compared as text.
    EXPECT_EQ(std::to_string(free), hfs_test::checker_info(image).at("freeBlocks"));
}

TEST(DefragView, Screenshots)
{
    velmora_test::testApplication();
    for (const std::uint64_t side : {1u, 6u}) {
        VLDefragScrollView scroll;
        scroll.resize(302, 182);
        VLDefragView* map = scroll.defragView();
        // 45,000 blocks at size 1 and 2,000 at size 6, so both pictures have plenty to show.
        const std::uint64_t total = side == 1 ? 300 * 150 : 50 * 40;
        std::vector<std::uint8_t> data((total + 7) / 8);
        std::mt19937 random(7);
        bool used = true;
        for (std::uint64_t i = 0; i < total; ++i) {
            // Small squares get longer runs, about 400 blocks against 30, so that they show as
            // bands and not as noise.
            if (random() % (side == 1 ? 400 : 30) == 0) used = !used;
            if (used) data[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
        }
        map->setTotalBlocks(total);
        const ns::Data d(data);
        map->setData(&d);
        // One fortieth of the map: the zone ends at block 1,125 or at block 50.
        map->setReservedZoneLastBlock(total / 40);
        map->setBlockSize(side);
        scroll.show();
        QApplication::processEvents();
        VLFragmentedFile file;
        // Lengths grow with the map apart from the short range of seven; at size 6 they are 40, 7
        // and 66 blocks.
        file.blockRanges = {{total / 3, total / 50}, {total / 2, 7}, {total * 3 / 4, total / 30}};
        map->addFragmentedFile(file);
        const auto written = velmora_test::saveScreenshots(scroll, "views", "defrag_view-block" + std::to_string(side));
        EXPECT_EQ(written.size(), 4u);
        // A lower bound, because the frame and the scroll bar can add colours of their own.
        EXPECT_GE(velmora_test::coloursIn(scroll.grab().toImage()), 4u) << "free, used, reserved, fragmented";
    }
}

} // namespace
