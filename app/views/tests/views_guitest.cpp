// The small drawn views and the text styles: the aspect keeper, the legend
// swatch, the block map's overview strip against a fake map, the alert
// background and the alert and progress styles.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>

#include <vector>

#include "app/views/alert_view.h"
#include "app/views/legend_views.h"
#include "app/views/scrub_view.h"
#include "app/views/text_format.h"
#include "platform/qt/tests/support/qt_test_application.h"

namespace {

TEST(AspectView, KeepsItsLastChildSquareAndCentred)
{
    // Qt needs an application object before the first widget, so this call leads every test here.
    velmora_test::testApplication();
    // The expected side is the view's height plus the padding, held between zero and the width.
    // 300x200 with -1 gives 199, 150x200 is cut to 150 by its width, and 300x10 with -24 would be
    // negative and gives 0. Paddings above -1 (0, 0.5, -0.9) give 176, the same as -24 would: 200
    // - 24.
    struct Case {
        QSize view;
        double padding;
        int side;
    };
    for (const Case& c : {Case{{300, 200}, 0, 176}, Case{{300, 200}, 0.5, 176}, Case{{300, 200}, -0.9, 176},
                          Case{{300, 200}, -1, 199}, Case{{150, 200}, -1, 150}, Case{{400, 100}, -24, 76},
                          Case{{300, 10}, -1, 9}, Case{{300, 10}, -24, 0}}) {
        SCOPED_TRACE(testing::Message() << c.view.width() << "x" << c.view.height() << " padding " << c.padding);
        VLAspectView view;
        auto* first = new QWidget(&view);
        auto* square = new QWidget(&view);
        const QRect firstFrame = first->geometry();
        view.setPadding(c.padding);
        view.resize(c.view);
        view.show();
        EXPECT_EQ(square->size(), QSize(c.side, c.side));
        EXPECT_NEAR(square->geometry().center().x(), QRect(QPoint(), c.view).center().x(), 1);
        EXPECT_NEAR(square->geometry().center().y(), QRect(QPoint(), c.view).center().y(), 1);
        EXPECT_EQ(first->geometry(), firstFrame) << "only the last child is kept square";
    }
}

TEST(LegendColorView, PaintsItsColourDiagonallyAndTakesNoClicks)
{
    velmora_test::testApplication();
    VLLegendColorView swatch;
    swatch.resize(40, 40);
    swatch.setColor(QColor(200, 60, 60));
    EXPECT_FALSE(swatch.isEnabled());
    const QImage image = swatch.grab().toImage();
    const double d = swatch.devicePixelRatioF();
    // Takes points but reads the image in device pixels, so that the checks hold on scaled screens
    // too.
    auto at = [&](int x, int y) { return image.pixelColor(static_cast<int>(x * d), static_cast<int>(y * d)); };
    // From the colour at the top left to the colour darkened by 0.1 (25.5
    // of 255 off each component) at the bottom right, framed in white 0.6.
    const QColor topLeft = at(3, 3);
    const QColor bottomRight = at(36, 36);
    EXPECT_GT(topLeft.red(), bottomRight.red());
    // The two samples are 33 of the 40 points apart on each axis, so a full drop of 25.5 shows as
    // about 21 between them, inside the tolerance of 6 around 25.
    EXPECT_NEAR(topLeft.red() - bottomRight.red(), 25, 6);
    // Points (3, 36) and (36, 3) are equally far along a gradient of 45 degrees, hence the nearly
    // equal reds.
    EXPECT_NEAR(at(3, 36).red(), at(36, 3).red(), 2) << "the other diagonal is even";
    EXPECT_EQ(at(0, 20), QColor::fromRgbF(0.6f, 0.6f, 0.6f).toRgb());
    const QLinearGradient g = swatch.gradientInRect(QRectF(0, 0, 40, 40));
    EXPECT_LT(g.start().x(), g.finalStop().x());
    EXPECT_LT(g.start().y(), g.finalStop().y()) << "-45 degrees: down to the right";
}

// A map of 1000 blocks: type 1 in the first half, 3 in the second.
class FakeMap : public DefragScrubView::BlockMap {
public:
    int averageBlockTypeAtRow(std::uint64_t block) override { return block < 500 ? 1 : 3; }
    QColor colorForBlockType(int type) override
    {
        switch (type) {
        case 0:
            return Qt::white;
        case 1:
            return Qt::blue;
        default:
            return Qt::red;
        }
    }
    // Only records the request. It does not move the strip's viewer in return, so the visible
    // range stays what the test set.
    void scrollToBlock(std::uint64_t block) override { scrolled.push_back(block); }
    std::vector<std::uint64_t> scrolled;
};

TEST(ScrubView, MapsRowsToBlocksAndScrollsTheMapToTheClickedBlock)
{
    velmora_test::testApplication();
    // Declared before the strip, so that it outlives the strip, which is given a pointer to it.
    FakeMap map;
    DefragScrubView strip;
    strip.setDefragView(&map);
    // A height of 101 leaves a drawing area of 100 rows, so 1000 blocks make 10 blocks a row, and
    // row 37 stands for block 370.
    strip.resize(20, 101);
    strip.setTotalBlocks(1000);
    EXPECT_EQ(strip.fixedBounds(), QRectF(0, 1, 19, 100));
    for (int y : {1, 2, 37, 99}) EXPECT_EQ(strip.blockForRow(y), static_cast<std::uint64_t>(10 * y)) << y;
    // A row above the strip is held to block 0, since the unsigned result could not express -50.
    EXPECT_EQ(strip.blockForRow(-5), 0u);
    strip.setStartBlock(0);
    strip.setEndBlock(1000);
    EXPECT_EQ(strip.viewerRect(), QRectF(0, 1, 19, 99)) << "one point less than the drawing area";
    // A click centres the visible part (200 blocks) on the pointer.
    strip.setStartBlock(100);
    strip.setEndBlock(300);
    strip.show();
    // Row 60 is block 600. Less half of the 200 visible blocks, the map is asked for block 500.
    QTest::mousePress(&strip, Qt::LeftButton, {}, QPoint(10, 60));
    EXPECT_TRUE(strip.inDrag());
    EXPECT_EQ(strip.cursor().shape(), Qt::ClosedHandCursor);
    // Built by hand to say that no button caused the move while the left one is still held, which
    // is how Qt reports a drag. At row 80 the request is 800 - 100 = 700.
    QMouseEvent drag(QEvent::MouseMove, QPointF(10, 80), strip.mapToGlobal(QPointF(10, 80)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&strip, &drag);
    QTest::mouseRelease(&strip, Qt::LeftButton, {}, QPoint(10, 80));
    EXPECT_FALSE(strip.inDrag());
    EXPECT_EQ(strip.cursor().shape(), Qt::OpenHandCursor);
    // Row 3 is block 30, and 30 - 100 would fall below zero, so the request must be 0. The release
    // before it must add no request, as the list has to hold exactly three.
    QTest::mousePress(&strip, Qt::LeftButton, {}, QPoint(10, 3));
    EXPECT_EQ(map.scrolled, (std::vector<std::uint64_t>{500, 700, 0})) << "near the top: block 0, not below it";
    // The drawing: the first half blue, the second red, the viewer darker.
    strip.updateLayer();
    const QImage& bitmap = strip.bitmap();
    const double s = strip.devicePixelRatioF();
    // Row 80 is block 800, in the red half and outside the viewer's rows 10 to 30. The next
    // sample, row 20 or block 200, lies inside them.
    EXPECT_EQ(bitmap.pixelColor(static_cast<int>(10 * s), static_cast<int>(80 * s)), QColor(Qt::red));
    const QColor inViewer = bitmap.pixelColor(static_cast<int>(10 * s), static_cast<int>(20 * s));
    EXPECT_LT(inViewer.blue(), 255) << "the viewer's fill darkens the blue";
    EXPECT_GT(inViewer.blue(), inViewer.red());
    velmora_test::saveScreenshots(strip, "views", "scrub_view");
}

TEST(ScrubView, WithoutBlocksShowsOnlyItsFrameAndIgnoresClicks)
{
    velmora_test::testApplication();
    FakeMap map;
    DefragScrubView strip;
    strip.setDefragView(&map);
    strip.resize(20, 101);
    strip.show();
    QTest::mousePress(&strip, Qt::LeftButton, {}, QPoint(10, 50));
    EXPECT_TRUE(map.scrolled.empty());
    EXPECT_FALSE(strip.inDrag());
    strip.updateLayer();
    const double s = strip.devicePixelRatioF();
    EXPECT_EQ(strip.bitmap().pixelColor(static_cast<int>(10 * s), static_cast<int>(50 * s)), QColor(Qt::white));
    // The image is made again when the size or the block count changes.
    EXPECT_FALSE(strip.bitmapInvalid());
    strip.setTotalBlocks(10);
    EXPECT_TRUE(strip.bitmapInvalid());
    // Drawing again clears the flag, so that the next check can only be met by the resize.
    strip.updateLayer();
    strip.resize(30, 101);
    EXPECT_TRUE(strip.bitmapInvalid());
}

TEST(TextFormat, AlertStylesReadBackFromTheirFontsAndColours)
{
    velmora_test::testApplication();
    // Read from the running application, so that the expected sizes hold whatever its font is.
    // With 10 points the title is expected at 10 * 44 / 13, about 33.85.
    const double standard = QApplication::font().pointSizeF();
    struct Case {
        const char* what;
        ns::AttributedString text;
        double points;
        bool bold;
    };
    const Case cases[] = {
        {"title", TextFormat::attributedAlertTitle(QStringLiteral("Warning")), 44, true},
        {"warning", TextFormat::attributedAlertWarning(QStringLiteral("All data will be lost")), 16, true},
        {"description", TextFormat::attributedAlertDescription(QStringLiteral("Continuing will erase sdb")), 13, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.text.runs().size(), 1u) << "over the whole text";
        EXPECT_EQ(c.text.runs()[0].length, c.text.length());
        const ns::TextAttributes a = c.text.attributesAtIndex(0);
        ASSERT_TRUE(a.font.has_value());
        EXPECT_NEAR(a.font->pointSizeF(), standard * c.points / 13.0, 0.01);
        EXPECT_EQ(a.font->bold(), c.bold);
        ASSERT_TRUE(a.foregroundColor.has_value());
        EXPECT_NEAR(a.foregroundColor->redF(), 227 / 255.0, 1e-3);
        EXPECT_NEAR(a.foregroundColor->greenF(), 227 / 255.0, 1e-3);
        EXPECT_EQ(a.foregroundColor->alphaF(), 1.0);
    }
    const ns::TextShadow shadow = TextFormat::smallTextShadow();
    EXPECT_EQ(shadow.offset, QPointF(1.5, 1.5));
    EXPECT_EQ(shadow.blurRadius, 1.0);
    EXPECT_NEAR(shadow.color.alphaF(), 0.5, 0.01);
}

TEST(TextFormat, DescriptionAttributesKeepThePlainTextAsToolTip)
{
    velmora_test::testApplication();
    TextFormat::assignDescriptionAttributes(nullptr); // nothing happens
    ns::AttributedLabel field;
    // The tags are there to show that the tool tip gets the text as typed, not a stripped form.
    field.setStringValue(QStringLiteral("Erases <i>every</i> block"));
    TextFormat::assignDescriptionAttributes(&field);
    EXPECT_EQ(field.toolTip(), QStringLiteral("Erases <i>every</i> block"));
    EXPECT_EQ(field.attributedStringValue().attributesAtIndex(0).shadow, TextFormat::smallTextShadow());
    EXPECT_EQ(field.palette().color(QPalette::WindowText), QColor::fromRgbF(0.95f, 0.95f, 0.95f));
    // A plain label takes the other path of applyAttributed: its alignment is copied from the
    // attributes, while bold comes from setFont.
    QLabel label(QStringLiteral("42 %"));
    TextFormat::assignProgressLabelAttributes(&label);
    EXPECT_TRUE(label.alignment() & Qt::AlignRight);
    EXPECT_TRUE(label.font().bold());
}

TEST(AlertView, IsTransparentAndHasNoPictureWithoutArtwork)
{
    velmora_test::testApplication();
    EXPECT_EQ(VLAlertView::backgroundImageSize(), QSize(0, 0)) << "no \"alerthud\" in the test's resources";
    VLAlertView view;
    view.resize(500, 300);
    view.show();
    EXPECT_EQ(view.backgroundImageView()->geometry(), QRect(0, 0, 500, 300));
    EXPECT_EQ(view.shadowImageView()->geometry(), QRect(0, 0, 500, 32)) << "the top 32 points";
    EXPECT_EQ(view.shadowImageView()->parentWidget(), view.backgroundImageView());
    const QImage image = view.grab().toImage();
    // These are image pixels, not points. On a screen with ratio 2 this is point (125, 75), still
    // inside the view and below the shadow's 32 points.
    EXPECT_EQ(qAlpha(image.pixel(250, 150)), 0) << "transparent";
}

} // namespace
