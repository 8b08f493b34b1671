// The drive's pie: slice angles against a reference computation, hit tests,
// the initial selection and its observers, colours, titles only on long
// arcs, the arrow, disabled grey, hover, clicks and drags, resize and move
// previews (a slice moved to angle 0 shows there), what assistive
// technology reads of each slice, and pictures of a four-partition drive.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "app/views/pie_chart_drive_view.h"
#include "platform/qt/tests/support/accessible_names.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "uikit/extensions.h"

namespace {

constexpr double kTau = 2 * std::numbers::pi;
const QString kNbsp = QString(QChar(0x00A0));

VLPieChartEntry part(const char* name, std::int64_t blocks, bool volumes = false, bool bootable = false)
{
    VLPieChartEntry e;
    e.name = QString::fromUtf8(name);
    e.size = blocks;
    e.hasUserVolumes = volumes;
    e.bootable = bootable;
    return e;
}

// A 51.2 GB drive with four partitions and a gap between the second and
// the third.
std::vector<VLPieChartEntry> fourPartitionDrive()
{
    return {part("EFI", 409600), part("Archive", 40000000, true, true), VLPieChartEntry::freeSpace(9590400),
            part("Linux", 30000000, true), part("Swap", 20000000)};
}

// Reference: each entry raised to the minimum share (5 % of the total per
// radian of 0.05, or an equal share when 0.05 rad each cannot be given),
// then laid out around the circle from 0.
struct Reference {
    std::vector<double> start, end;
    double full = 0;
};
Reference referenceAngles(const std::vector<std::int64_t>& sizes)
{
    Reference r;
    double total = 0;
    for (auto s : sizes) total += static_cast<double>(s);
    const double n = static_cast<double>(sizes.size());
    const double minimum = (kTau / n > 0.05) ? total * 0.05 / kTau : total / n;
    for (auto s : sizes) r.full += std::max(static_cast<double>(s), minimum);
    double at = 0;
    for (auto s : sizes) {
        r.start.push_back(at);
        at += std::max(static_cast<double>(s), minimum) / r.full * kTau;
        r.end.push_back(at);
    }
    return r;
}
std::vector<std::int64_t> sizesOf(const std::vector<VLPieChartEntry>& list)
{
    std::vector<std::int64_t> out;
    for (const auto& e : list) out.push_back(e.size);
    return out;
}

// The pie square of a view of size, as the view lays it out: the bounds
// less 4 on each side, the largest square centred in them, a radius 20
// short of its half.
struct Geometry {
    QPointF centre;
    double radius;
};
Geometry expectedGeometry(QSize size)
{
    const double w = size.width() - 8, h = size.height() - 8;
    const double side = std::floor(std::min(w, h));
    const double x = 4 + std::floor((w - side) / 2), y = 4 + std::floor((h - side) / 2);
    return {QPointF(x + side / 2, y + side / 2), std::floor(side / 2) - 20};
}
QPointF at(const Geometry& g, double distance, double angle)
{
    return QPointF(g.centre.x() + distance * std::cos(angle), g.centre.y() - distance * std::sin(angle));
}

// Records every title the view draws.
class RecordingPie : public VLPieChartDriveView {
public:
    struct Title {
        long index;
        bool selected;
    };
    void drawSliceTitle(QPainter& painter, const VLPieChartSlice& slice, bool selected) override
    {
        titles.push_back({slice.volumeListIndex(), selected});
        VLPieChartDriveView::drawSliceTitle(painter, slice, selected);
    }
    std::vector<Title> titles;
};

QImage draw(QWidget& view, QColor background = QColor(128, 128, 128))
{
    QImage image(view.size(), QImage::Format_ARGB32);
    image.fill(background);
    view.render(&image);
    return image;
}

void mouse(QWidget& w, QEvent::Type type, QPointF p, Qt::MouseButton button, Qt::MouseButtons held)
{
    QMouseEvent event(type, p, w.mapToGlobal(p), button, held, Qt::NoModifier);
    QApplication::sendEvent(&w, &event);
}

// The four-partition drive on a shown 400 x 400 pie, drawn once.
void showFourPartitions(VLPieChartDriveView& pie)
{
    pie.resize(400, 400);
    pie.setVolumeList(fourPartitionDrive());
    pie.show();
    draw(pie);
}

bool isWhite(QColor c) { return c.red() > 245 && c.green() > 245 && c.blue() > 245; }

TEST(PieChartDriveView, SliceAnglesFollowTheSizesWithAMinimumShare)
{
    velmora_test::testApplication();
    std::vector<std::int64_t> equal(10, 5000), tiny = {40000000, 1, 30000000}, many(126), fewer(125);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::int64_t>(1 + i * i);
    for (std::size_t i = 0; i < fewer.size(); ++i) fewer[i] = static_cast<std::int64_t>(1 + i * i);
    for (const auto& sizes : {sizesOf(fourPartitionDrive()), equal, tiny, many, fewer}) {
        SCOPED_TRACE(sizes.size());
        std::vector<VLPieChartEntry> list;
        for (auto s : sizes) list.push_back(part("p", s));
        VLPieChartDriveView pie;
        pie.setVolumeList(list);
        const Reference ref = referenceAngles(sizes);
        ASSERT_EQ(pie.slices().size(), sizes.size());
        EXPECT_NEAR(pie.fullVolumeSize(), ref.full, 1e-6 * ref.full);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            EXPECT_NEAR(pie.slices()[i].startAngle(), ref.start[i], 1e-9) << i;
            EXPECT_NEAR(pie.slices()[i].endAngle(), ref.end[i], 1e-9) << i;
            EXPECT_EQ(pie.slices()[i].volumeListIndex(), static_cast<long>(i));
        }
        EXPECT_NEAR(pie.slices().back().endAngle(), kTau, 1e-9);
    }
    // Ten equal entries: a tenth of the circle each; one block among
    // millions still gets about 0.05 rad.
    VLPieChartDriveView pie;
    std::vector<VLPieChartEntry> ten(10, part("p", 5000));
    pie.setVolumeList(ten);
    for (const auto& s : pie.slices()) EXPECT_NEAR(s.endAngle() - s.startAngle(), kTau / 10, 1e-12);
    pie.setVolumeList({part("a", 40000000), part("b", 1), part("c", 30000000)});
    EXPECT_NEAR(pie.slices()[1].endAngle() - pie.slices()[1].startAngle(), 0.05, 0.001);
    // 126 entries: no 0.05 rad for each, so everything below the mean gets
    // the mean.
    std::vector<VLPieChartEntry> manyList;
    for (auto s : many) manyList.push_back(part("p", s));
    pie.setVolumeList(manyList);
    EXPECT_NEAR(pie.slices()[0].endAngle() - pie.slices()[0].startAngle(),
                pie.slices()[1].endAngle() - pie.slices()[1].startAngle(), 1e-12);
    // Nothing to weigh: equal shares, not a division by zero.
    pie.setVolumeList({part("a", 0), VLPieChartEntry::freeSpace(0)});
    EXPECT_NEAR(pie.slices()[0].endAngle(), std::numbers::pi, 1e-12);
}

TEST(PieChartDriveView, TitlesSizesSelectionAndColoursOfTheList)
{
    velmora_test::testApplication();
    VLPieChartDriveView pie;
    std::vector<long> told;
    const int token = pie.addSelectedItemIndexObserver([&](long i) { told.push_back(i); });

    pie.setVolumeList(fourPartitionDrive());
    // Sizes in 1000-based units with two fraction digits.
    const QStringList texts = {"209.72" + kNbsp + "MB", "20.48" + kNbsp + "GB", "4.91" + kNbsp + "GB",
                               "15.36" + kNbsp + "GB", "10.24" + kNbsp + "GB"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pie.slices()[static_cast<std::size_t>(i)].sizeText(), texts[i]) << i;
    EXPECT_EQ(pie.slices()[1].title(), "Archive *\n" + texts[1]) << "bootable: an asterisk after the name";
    EXPECT_EQ(pie.slices()[3].title(), "Linux\n" + texts[3]);
    VLPieChartDriveView big;
    big.setVolumeList({part("Big", 1000000, false, true)});
    EXPECT_EQ(big.slices()[0].title(), "Big *\n512" + kNbsp + "MB");

    struct Case {
        std::vector<VLPieChartEntry> list;
        long selected;
    };
    for (const Case& c : {Case{fourPartitionDrive(), 1}, Case{{part("a", 10), VLPieChartEntry::freeSpace(5), VLPieChartEntry::freeSpace(5)}, 1},
                          Case{{part("a", 10), part("b", 10, true), VLPieChartEntry::freeSpace(5)}, 1},
                          Case{{part("a", 10), part("b", 10)}, -1}, Case{{}, -1}}) {
        VLPieChartDriveView p;
        p.setVolumeList(c.list);
        EXPECT_EQ(p.selectedItemIndex(), c.selected) << c.list.size();
    }

    // Observers hear of every change: a new list that selects nothing is
    // one too.
    told.clear();
    pie.setSelectedItemIndex(3);
    pie.setSelectedItemIndex(3);
    pie.setVolumeList({part("a", 10), part("b", 10)});
    pie.setVolumeList(fourPartitionDrive());
    EXPECT_EQ(told, (std::vector<long>{3, -1, 1}));
    pie.removeSelectedItemIndexObserver(token);
    pie.setSelectedItemIndex(0);
    EXPECT_EQ(told.size(), 3u);

    // Thirteen partitions with free space among them: partition colours
    // start again after the eleventh, free space alternates between its two.
    std::vector<VLPieChartEntry> list;
    for (int i = 0; i < 13; ++i) {
        list.push_back(part("p", 100));
        if (i % 4 == 0) list.push_back(VLPieChartEntry::freeSpace(100));
    }
    pie.setVolumeList(list);
    int partitions = 0, frees = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const QColor c = pie.colorForVolumeListIndex(static_cast<long>(i));
        if (list[i].isFreeSpace) EXPECT_EQ(c, frees++ % 2 ? pie.freeSpaceColorAlt() : pie.freeSpaceColor()) << i;
        else EXPECT_EQ(c, VLPieChartDriveView::sliceColors()[partitions++ % 11]) << i;
    }
    EXPECT_NE(pie.freeSpaceColor(), pie.freeSpaceColorAlt());
    EXPECT_FALSE(pie.colorForVolumeListIndex(99).isValid());
    EXPECT_EQ(pie.sliceForVolumeListIndex(99), nullptr);

    // An empty list: one disc waiting for the drive.
    pie.setVolumeList({});
    ASSERT_EQ(pie.slices().size(), 1u);
    EXPECT_EQ(pie.slices()[0].title(), QStringLiteral("Waiting for drive…"));
    EXPECT_EQ(pie.slices()[0].endAngle(), kTau);
    EXPECT_EQ(pie.slices()[0].color(), pie.freeSpaceColor());
}

TEST(PieChartDriveView, HitTestsFindTheSliceUnderAPoint)
{
    velmora_test::testApplication();
    for (const QSize size : {QSize(400, 400), QSize(520, 330)}) {
        SCOPED_TRACE(size.width());
        VLPieChartDriveView pie;
        pie.resize(size);
        pie.setVolumeList(fourPartitionDrive());
        draw(pie);
        const Geometry g = expectedGeometry(size);
        EXPECT_EQ(pie.center(), g.centre);
        EXPECT_EQ(pie.radius(), g.radius);
        const Reference ref = referenceAngles(sizesOf(fourPartitionDrive()));
        for (long i = 0; i < 5; ++i) {
            const double mid = (ref.start[i] + ref.end[i]) / 2;
            EXPECT_EQ(pie.sliceIndexForLocation(at(g, 0.6 * g.radius, mid)), i);
            // Near both edges, inside.
            EXPECT_EQ(pie.sliceIndexForLocation(at(g, 0.9 * g.radius, ref.start[i] + 0.01)), i);
            EXPECT_EQ(pie.sliceIndexForLocation(at(g, 0.9 * g.radius, ref.end[i] - 0.01)), i);
            // Only the selected slice (1) reaches 20 further out.
            EXPECT_EQ(pie.sliceIndexForLocation(at(g, g.radius + 12, mid)), i == 1 ? 1 : -1);
        }
        EXPECT_EQ(pie.sliceIndexForLocation(at(g, g.radius + 25, 2.0)), -1);
        EXPECT_EQ(pie.sliceIndexForLocation(QPointF(1, 1)), -1);
    }
    // A single slice is not pulled out.
    VLPieChartDriveView one;
    one.resize(300, 300);
    one.setVolumeList({part("All", 1000, true)});
    draw(one);
    const Geometry g = expectedGeometry(one.size());
    EXPECT_EQ(one.selectedItemIndex(), 0);
    EXPECT_EQ(one.sliceIndexForLocation(at(g, g.radius - 2, 1)), 0);
    EXPECT_EQ(one.sliceIndexForLocation(at(g, g.radius + 5, 1)), -1);
}

TEST(PieChartDriveView, TitlesOnlyOnArcsLongerThanSixtyPixels)
{
    velmora_test::testApplication();
    // On a 400 x 400 view the radius is 176: 60 pixels of arc is 0.341 rad.
    // 330,000 of 6,283,185 blocks is 0.330 rad (58 px), 360,000 is 0.360
    // (63 px).
    const std::vector<std::vector<VLPieChartEntry>> lists = {
        {part("short", 330000), part("long", 360000), part("rest", 5593185, true)},
        fourPartitionDrive(),
    };
    for (const auto& list : lists) {
        RecordingPie pie;
        pie.resize(400, 400);
        pie.setVolumeList(list);
        draw(pie);
        const Reference ref = referenceAngles(sizesOf(list));
        std::vector<long> expected, drawn;
        for (std::size_t i = 0; i < list.size(); ++i)
            if ((ref.end[i] - ref.start[i]) * 176 > 60) expected.push_back(static_cast<long>(i));
        for (const auto& t : pie.titles) {
            drawn.push_back(t.index);
            EXPECT_EQ(t.selected, t.index == pie.selectedItemIndex()) << "bold only for the selection";
        }
        EXPECT_EQ(drawn, expected);
    }
    // The one disc of an empty list has its title at the centre, in white.
    RecordingPie waiting;
    waiting.resize(400, 400);
    waiting.setVolumeList({});
    const QImage image = draw(waiting);
    ASSERT_EQ(waiting.titles.size(), 1u);
    int white = 0;
    for (int y = 185; y < 215; ++y)
        for (int x = 140; x < 260; ++x) white += isWhite(image.pixelColor(x, y));
    EXPECT_GT(white, 20);
}

TEST(PieChartDriveView, TheArrowRunsFromTheCentreAlongZeroDegrees)
{
    velmora_test::testApplication();
    VLPieChartDriveView pie;
    pie.resize(400, 400);
    pie.setVolumeList(fourPartitionDrive());
    const Geometry g = expectedGeometry(pie.size());
    const double r = g.radius, a = std::asin(45 / (r + 5)), b = 20 / r;
    // The line's middle, a point of the arc, and the middle of the head.
    const QPointF line = at(g, r / 2, 0);
    const QPointF arc = at(g, r, std::asin(45 / r) / 2);
    const QPointF p1 = at(g, r, a + b), p2 = at(g, r - 10, a), p3 = at(g, r + 10, a);
    const QPointF head = (p1 + p2 + p3) / 3;
    for (const bool shown : {false, true}) {
        pie.setShowArrow(shown);
        EXPECT_EQ(pie.showArrow(), shown);
        const QImage image = draw(pie);
        for (const QPointF p : {line, arc, head})
            EXPECT_EQ(isWhite(image.pixelColor(p.toPoint())), shown) << p.x() << "," << p.y();
    }
}

TEST(PieChartDriveView, DisabledIsGreyAndHoverDarkensWhileEnabled)
{
    velmora_test::testApplication();
    VLPieChartDriveView pie;
    showFourPartitions(pie);
    const Geometry g = expectedGeometry(pie.size());
    const Reference ref = referenceAngles(sizesOf(fourPartitionDrive()));
    // A spot of the Linux slice (list index 3, the third partition colour)
    // clear of its title.
    const QPoint spot = at(g, 0.95 * g.radius, ref.start[3] + 0.06).toPoint();
    const QColor colour = VLPieChartDriveView::sliceColors()[2];

    QImage image = draw(pie);
    EXPECT_EQ(image.pixelColor(spot), colour);
    mouse(pie, QEvent::MouseMove, at(g, 0.5 * g.radius, ref.start[3] + 0.3), Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(pie.mouseSelection(), 3);
    image = draw(pie);
    const QColor darker = image.pixelColor(spot);
    EXPECT_NEAR(darker.red(), colour.red() - 25.5, 1.5);
    EXPECT_NEAR(darker.green(), colour.green() - 25.5, 1.5);
    EXPECT_NEAR(darker.blue(), std::max(0.0, colour.blue() - 25.5), 1.5);

    pie.setEnabled(false);
    image = draw(pie);
    // Everything drawn is grey: slices, edges and titles alike.
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3) {
            const QColor c = image.pixelColor(x, y);
            ASSERT_LE(std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}), 2)
                << x << "," << y;
        }
    // The hovered slice is not darkened while disabled: its grey is the
    // luminance of its own colour.
    const double luminance = 0.299 * colour.red() + 0.587 * colour.green() + 0.114 * colour.blue();
    EXPECT_NEAR(image.pixelColor(spot).red(), luminance, 2);
    // A disabled view takes no clicks.
    mouse(pie, QEvent::MouseButtonPress, at(g, 0.5 * g.radius, 1.0), Qt::LeftButton, Qt::LeftButton);
    mouse(pie, QEvent::MouseButtonRelease, at(g, 0.5 * g.radius, ref.start[4] + 0.3), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(pie.selectedItemIndex(), 1);
}

TEST(PieChartDriveView, ClicksAndDragsSelectWhereTheyEnd)
{
    velmora_test::testApplication();
    VLPieChartDriveView pie;
    showFourPartitions(pie);
    const Geometry g = expectedGeometry(pie.size());
    const Reference ref = referenceAngles(sizesOf(fourPartitionDrive()));
    const auto in = [&](long i) { return at(g, 0.5 * g.radius, (ref.start[i] + ref.end[i]) / 2); };

    // The press itself selects nothing.
    mouse(pie, QEvent::MouseButtonPress, in(4), Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(pie.selectedItemIndex(), 1);
    mouse(pie, QEvent::MouseMove, in(3), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(pie.selectedItemIndex(), 3);
    draw(pie); // the outlines as now drawn
    mouse(pie, QEvent::MouseMove, QPointF(2, 2), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(pie.selectedItemIndex(), 3) << "outside every slice: no change";
    mouse(pie, QEvent::MouseButtonRelease, in(2), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(pie.selectedItemIndex(), 2);
    // After the release, moving only hovers.
    mouse(pie, QEvent::MouseMove, in(0), Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(pie.selectedItemIndex(), 2);
    EXPECT_EQ(pie.mouseSelection(), 0);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&pie, &leave);
    EXPECT_EQ(pie.mouseSelection(), -1);

    // The waiting disc: no hover (one slice), a click selects index 0.
    pie.setVolumeList({});
    draw(pie);
    mouse(pie, QEvent::MouseMove, g.centre, Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(pie.mouseSelection(), -1);
    mouse(pie, QEvent::MouseButtonPress, g.centre, Qt::LeftButton, Qt::LeftButton);
    mouse(pie, QEvent::MouseButtonRelease, g.centre, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(pie.selectedItemIndex(), 0);
}

// One preview: what to do, then every slice's expected angles (placeholders
// by their position among the slices).
struct ExpectedSlice {
    long index; // VLPieChartSlice::kPlaceholderIndex for a placeholder
    double start, end;
};

void expectSlices(const VLPieChartDriveView& pie, const std::vector<ExpectedSlice>& expected)
{
    ASSERT_EQ(pie.slices().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const VLPieChartSlice& s = pie.slices()[i];
        EXPECT_EQ(s.volumeListIndex(), expected[i].index);
        EXPECT_EQ(s.isPlaceholder(), expected[i].index == VLPieChartSlice::kPlaceholderIndex);
        EXPECT_NEAR(s.startAngle(), expected[i].start, 1e-9);
        EXPECT_NEAR(s.endAngle(), expected[i].end, 1e-9);
    }
}

TEST(PieChartDriveView, ResizeAndMovePreviewsPutSlicesWhereTheOperationWill)
{
    velmora_test::testApplication();
    const auto list = fourPartitionDrive();
    const Reference r = referenceAngles(sizesOf(list));
    const double perBlock = kTau / r.full;
    const long P = VLPieChartSlice::kPlaceholderIndex;
    const auto unchanged = [&](long i) { return ExpectedSlice{i, r.start[i], r.end[i]}; };

    struct Case {
        const char* what;
        long selected;
        bool move;
        std::int64_t blocks;
        std::vector<ExpectedSlice> slices;
    };
    const double growEnd = r.start[1] + 45000000 * perBlock;
    const double shrinkEnd = r.start[3] + 25000000 * perBlock;
    const double right = 5000000 * perBlock, left = 9590400 * perBlock;
    const std::vector<Case> cases = {
        {"grow into the free space after it", 1, false, 45000000,
         {unchanged(0), {1, r.start[1], growEnd}, {2, growEnd, r.end[2]}, unchanged(3), unchanged(4)}},
        {"shrink before a partition: free space appears", 3, false, 25000000,
         {unchanged(0), unchanged(1), unchanged(2), {P, shrinkEnd, r.start[4]}, {3, r.start[3], shrinkEnd}, unchanged(4)}},
        {"grow into a partition: no free space shows", 3, false, 35000000,
         {unchanged(0), unchanged(1), unchanged(2), {3, r.start[3], r.start[3] + 35000000 * perBlock}, unchanged(4)}},
        {"shrink the last: free space up to the end", 4, false, 10000000,
         {unchanged(0), unchanged(1), unchanged(2), unchanged(3), {P, r.start[4] + 10000000 * perBlock, kTau},
          {4, r.start[4], r.start[4] + 10000000 * perBlock}}},
        {"move right into the free space, after a partition", 1, true, 5000000,
         {{P, r.end[0], r.end[0] + right}, unchanged(0), {1, r.start[1] + right, r.end[1] + right},
          {2, r.start[2] + right, r.end[2]}, unchanged(3), unchanged(4)}},
        {"move left over all of the free space", 3, true, -9590400,
         {unchanged(0), unchanged(1), {2, r.start[2], r.end[2] - left}, {3, r.start[3] - left, r.end[3] - left},
          {P, r.end[3] - left, r.start[4]}, unchanged(4)}},
    };
    VLPieChartDriveView pie;
    pie.resize(400, 400);
    pie.setVolumeList(list);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pie.setSelectedItemIndex(c.selected);
        if (c.move) pie.showMoveBy(c.blocks);
        else pie.showResizeToSize(c.blocks);
        expectSlices(pie, c.slices);
        // Placeholders are drawn but never hit and never named.
        draw(pie);
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&pie);
        EXPECT_EQ(a->childCount(), 5);
        const Geometry g = expectedGeometry(pie.size());
        for (const auto& s : c.slices)
            if (s.index == P) {
                EXPECT_EQ(pie.sliceIndexForLocation(at(g, 0.5 * g.radius, (s.start + s.end) / 2)), -1);
            }
    }
    pie.hideResize();
    expectSlices(pie, {unchanged(0), unchanged(1), unchanged(2), unchanged(3), unchanged(4)});
    for (const auto& s : pie.slices()) EXPECT_FALSE(s.hasStartAngleOverride() || s.hasEndAngleOverride());

    // Without a selection a preview changes nothing.
    pie.setSelectedItemIndex(-1);
    pie.showMoveBy(1000);
    pie.showResizeToSize(1000);
    expectSlices(pie, {unchanged(0), unchanged(1), unchanged(2), unchanged(3), unchanged(4)});
}

TEST(PieChartDriveView, APreviewThatMovesASliceToAngleZeroShowsItThere)
{
    velmora_test::testApplication();
    // Free space at the front, then a partition moved left over all of it.
    VLPieChartDriveView pie;
    pie.resize(400, 400);
    pie.setVolumeList({VLPieChartEntry::freeSpace(8000000), part("Data", 20000000, true), part("Swap", 4000000)});
    ASSERT_EQ(pie.selectedItemIndex(), 1);
    const Reference r = referenceAngles({8000000, 20000000, 4000000});
    pie.showMoveBy(-8000000);
    const VLPieChartSlice& moved = *pie.sliceForVolumeListIndex(1);
    const VLPieChartSlice& free = *pie.sliceForVolumeListIndex(0);
    EXPECT_TRUE(moved.hasStartAngleOverride());
    EXPECT_DOUBLE_EQ(moved.startAngle(), 0);
    EXPECT_NEAR(moved.endAngle(), r.end[1] - r.end[0], 1e-9);
    EXPECT_DOUBLE_EQ(free.endAngle(), 0) << "the free space before it is gone";
    // The freed space now follows the moved partition, up to Swap.
    const VLPieChartSlice* placeholder = nullptr;
    for (const auto& s : pie.slices())
        if (s.isPlaceholder()) placeholder = &s;
    ASSERT_TRUE(placeholder);
    EXPECT_NEAR(placeholder->startAngle(), moved.endAngle(), 1e-12);
    EXPECT_NEAR(placeholder->endAngle(), r.start[2], 1e-12);
    // Drawn there: a point just past angle 0 belongs to the moved slice.
    draw(pie);
    const Geometry g = expectedGeometry(pie.size());
    EXPECT_EQ(pie.sliceIndexForLocation(at(g, 0.6 * g.radius, 0.05)), 1);
}

TEST(PieChartDriveView, AssistiveTechnologyReadsEachSlicesNameAndSize)
{
    velmora_test::testApplication();
    VLPieChartDriveView pie;
    showFourPartitions(pie);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&pie);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->role(), QAccessible::List);
    struct Case {
        const char* name;
        QString value;
    };
    const std::vector<Case> cases = {{"EFI", "209.72" + kNbsp + "MB"}, {"Archive", "20.48" + kNbsp + "GB"},
                                     {"Free Space", "4.91" + kNbsp + "GB"}, {"Linux", "15.36" + kNbsp + "GB"},
                                     {"Swap", "10.24" + kNbsp + "GB"}};
    ASSERT_EQ(a->childCount(), static_cast<int>(cases.size()));
    for (int i = 0; i < a->childCount(); ++i) {
        SCOPED_TRACE(i);
        QAccessibleInterface* slice = a->child(i);
        ASSERT_TRUE(slice);
        EXPECT_EQ(slice->role(), QAccessible::ListItem);
        EXPECT_EQ(slice->text(QAccessible::Name), QString::fromUtf8(cases[static_cast<std::size_t>(i)].name));
        EXPECT_EQ(slice->text(QAccessible::Value), cases[static_cast<std::size_t>(i)].value);
        EXPECT_EQ(slice->state().selected, i == 1);
        EXPECT_EQ(a->indexOfChild(slice), i);
        // Where it is drawn: its centre of arc lies in its rectangle, and
        // the point there is this slice.
        const QPoint middle = slice->rect().center();
        const long hit = pie.sliceIndexForLocation(pie.mapFromGlobal(middle));
        if (hit != -1) {
            EXPECT_EQ(a->childAt(middle.x(), middle.y()), a->child(static_cast<int>(hit)));
        }
    }
    EXPECT_EQ(a->child(1)->text(QAccessible::Description), QStringLiteral("Startup partition"));
    // Pressing a slice selects it; not while the view is disabled.
    a->child(3)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(pie.selectedItemIndex(), 3);
    pie.setEnabled(false);
    EXPECT_TRUE(a->child(0)->state().disabled);
    a->child(0)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(pie.selectedItemIndex(), 3);
    pie.setEnabled(true);
    velmora_test::expectEveryControlNamed(&pie);
}

TEST(PieChartDriveView, Screenshots)
{
    velmora_test::testApplication();
    VLPieChartDriveView pie;
    pie.resize(420, 420);
    pie.setVolumeList(fourPartitionDrive());
    pie.setShowArrow(true);
    pie.show();
    EXPECT_EQ(velmora_test::saveScreenshots(pie, "views", "pie-four-partitions").size(), 4u);
    pie.setSelectedItemIndex(3);
    pie.showMoveBy(-4000000);
    EXPECT_EQ(velmora_test::saveScreenshots(pie, "views", "pie-move-preview").size(), 4u);
    pie.hideResize();
    pie.setSelectedItemIndex(1);
    pie.showResizeToSize(30000000);
    EXPECT_EQ(velmora_test::saveScreenshots(pie, "views", "pie-resize-preview").size(), 4u);
    pie.setEnabled(false);
    EXPECT_EQ(velmora_test::saveScreenshots(pie, "views", "pie-disabled").size(), 4u);
}

} // namespace
