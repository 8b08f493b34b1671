// Text cells: where the text goes in a taller frame, the field editor over
// the centred text, layout requests for changed texts only, the shadow pass.
#include "uikit/text_field_cell.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPainter>

#include <cmath>

#include "platform/qt/tests/support/qt_test_application.h"

namespace {

// Fixture for the cell tests. SetUp asks for the test application before each test, because the
// application font, the palette and every widget used below need a running QApplication.
class TextCells : public testing::Test {
protected:
    void SetUp() override { velmora_test::testApplication(); }
};

TEST_F(TextCells, ACentringTextFieldCellPutsTheNaturalHeightInTheMiddleAcrossTheWholeWidth)
{
    KTTextFieldCell cell;
    cell.setStringValue(QStringLiteral("Verify"));
    cell.setFont(QApplication::font());
    // The natural height depends on the font in use, so the cases below are written as differences
    // from it and not as fixed heights.
    const double h = cell.cellSizeForBounds(QRectF(0, 0, 300, 300)).height();
    ASSERT_GT(h, 0);
    cell.setVerticallyCenter(true);
    struct Case {
        double extra;   // bounds height - natural height
        // Half of the extra height, rounded down to a whole point: 3 extra gives 1, 11 gives 5,
        // and a single spare point gives 0, so the text stays at the top edge.
        double offset;  // the text's y - the bounds' y
        double height;
    } cases[] = {{3, 1, h}, {0, 0, h}, {1, 0, h}, {2, 1, h}, {10, 5, h}, {11, 5, h}};
    for (const auto& c : cases) {
        // The origin is away from zero so that a result computed without the bounds' own x and y
        // would show up. With 11 extra the expected y is 20 + 5 = 25.
        const QRectF bounds(7, 20, 150, h + c.extra);
        const QRectF rect = cell.drawingRectForBounds(bounds);
        EXPECT_EQ(rect.x(), 7) << c.extra;
        EXPECT_EQ(rect.width(), 150) << c.extra;
        EXPECT_EQ(rect.y(), 20 + c.offset) << c.extra;
        EXPECT_EQ(rect.height(), c.height) << c.extra;
    }
    // A frame lower than the text: the text shrinks to it.
    const QRectF low(0, 0, 150, h - 4);
    // With four points too few, half the difference would be -2. The text must neither overflow
    // the frame nor start above it.
    EXPECT_LE(cell.drawingRectForBounds(low).height(), low.height());
    EXPECT_GE(cell.drawingRectForBounds(low).y(), 0);
    cell.setVerticallyCenter(false);
    // Without centring the text keeps a 2 point margin left and right, 150 - 4 = 146, and takes
    // the full height. The centring mode above used the whole width of 150 instead.
    EXPECT_EQ(cell.drawingRectForBounds(QRectF(0, 0, 150, h + 10)), QRectF(2, 0, 146, h + 10));
}

TEST_F(TextCells, TheCentredCellsFieldEditorLiesOverTheCentredTextAndIsNotCentredAgain)
{
    KTVerticallyCenteredTextFieldCell cell;
    cell.setStringValue(QStringLiteral("Name"));
    const QRectF frame(0, 0, 120, 60);
    // This cell keeps the 2 point side margins, 120 - 4 = 116, and its centring has a switch of
    // its own that starts off.
    EXPECT_EQ(cell.drawingRectForBounds(frame), QRectF(2, 0, 116, 60)) << "not centred until asked";
    cell.setTextIsVerticallyCentered(true);
    const QRectF centred = cell.drawingRectForBounds(frame);
    const double h = cell.cellSizeForBounds(frame).height();
    EXPECT_EQ(centred.height(), h);
    // The offset is rounded down here as well, so the text's top sits a whole number of points
    // below the frame's.
    EXPECT_EQ(centred.y(), std::floor((60 - h) * 0.5));
    QRectF editorRect, askedWhileEditing;
    // The callback runs inside editWithFrame, and the cell counts as in user interaction for that
    // time. The checks on this state therefore have to be made inside the lambda.
    cell.editWithFrame(frame, [&](const QRectF& rect) {
        editorRect = rect;
        EXPECT_TRUE(cell.isInUserInteraction());
        askedWhileEditing = cell.drawingRectForBounds(frame);
    });
    EXPECT_EQ(editorRect, centred);
    // While editing, the cell answers the plain uncentred rect. The editor already lies on the
    // centred one, and a second centring would move its text again.
    EXPECT_EQ(askedWhileEditing, QRectF(2, 0, 116, 60));
    EXPECT_FALSE(cell.isInUserInteraction());
    EXPECT_EQ(cell.drawingRectForBounds(frame), centred) << "centred again once editing ended";
    // Selecting hands out the same centred rect as editing, and the earlier edit has left no state
    // behind that changes it.
    cell.selectWithFrame(frame, [&](const QRectF& rect) { EXPECT_EQ(rect, centred); });

    // The search results' cell is always centred.
    QNVerticallyCenteredTextFieldCell results;
    results.setStringValue(QStringLiteral("Size"));
    // No switch is set on this cell before asking: the natural height, in place of the frame's 60,
    // shows that it centres by itself.
    EXPECT_EQ(results.drawingRectForBounds(frame).height(), results.cellSizeForBounds(frame).height());
}

TEST_F(TextCells, OnlyADifferentTextAsksForLayout)
{
    KTVerticallyCenteredTextFieldCell cell;
    int layouts = 0;
    cell.setNeedsLayoutHandler([&] { ++layouts; });
    cell.setStringValue(QStringLiteral("Scanning"));
    cell.setStringValue(QStringLiteral("Scanning"));
    // The first call changes the text and asks for layout once. The second sets an equal text and
    // asks for nothing.
    EXPECT_EQ(layouts, 1);
    cell.setStringValue(QStringLiteral("Scanning…"));
    cell.setStringValue(QString());
    // The longer text and the clearing each count as a change, so 1 + 2 = 3. A null string is
    // handled like any other different text.
    EXPECT_EQ(layouts, 3);
}

TEST_F(TextCells, TheTextFieldDrawsThroughItsCellAndEditsOverTheCentredText)
{
    // The field takes ownership of the cell, so from here on the test reaches it through
    // centeredCell() and cell().
    KTTextField field(std::make_unique<KTVerticallyCenteredTextFieldCell>());
    field.centeredCell()->setTextIsVerticallyCentered(true);
    field.resize(160, 50);
    field.setStringValue(QStringLiteral("Volume"));
    EXPECT_EQ(field.text(), QStringLiteral("Volume")) << "what assistive technology reads";
    field.show();
    field.beginEditing();
    // The next lines dereference the editor, so the test stops here if beginEditing made none.
    ASSERT_TRUE(field.fieldEditor());
    const QRectF centred = field.cell()->drawingRectForBounds(QRectF(field.rect()));
    // A widget's geometry is in whole pixels, so the fractional text rect is widened to the
    // smallest integer rect that contains it.
    EXPECT_EQ(field.fieldEditor()->geometry(), centred.toAlignedRect());
    field.fieldEditor()->setText(QStringLiteral("Backup"));
    // Passing true keeps what was typed. The editor is gone afterwards, so the new text must
    // already be in the field, for both stringValue() and text().
    field.endEditing(true);
    EXPECT_FALSE(field.fieldEditor());
    EXPECT_EQ(field.stringValue(), QStringLiteral("Backup"));
    EXPECT_EQ(field.text(), QStringLiteral("Backup"));
}

TEST_F(TextCells, AShadowColourDrawsTheTextOncePointDownInThatColour)
{
    KTTextFieldCell cell;
    QFont font = QApplication::font();
    // A fixed pixel size makes the glyphs large enough to leave a countable shadow, whatever the
    // default font of the machine is.
    font.setPixelSize(20);
    cell.setFont(font);
    cell.setStringValue(QStringLiteral("MMMM"));
    cell.setTextColor(Qt::black);
    // Each call draws the cell into a new white image, so the counts before and after the shadow
    // colour is set don't affect each other.
    auto countRed = [&] {
        QImage image(120, 40, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        cell.drawWithFrame(painter, QRectF(0, 0, 120, 40), QApplication::palette());
        // The painter has to finish before the image is read, since drawing may still be pending
        // while it is active.
        painter.end();
        int red = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // White has too much green and black too little red. A grey has equal channels and
                // cannot be above 150 and below 100 at once, so smoothed edges of black text are
                // not counted.
                if (c.red() > 150 && c.green() < 100) ++red;
            }
        return red;
    };
    // The baseline: without a shadow colour no pixel passes the test for red.
    EXPECT_EQ(countRed(), 0);
    cell.setShadowColor(Qt::red);
    EXPECT_EQ(cell.shadowColor(), QColor(Qt::red));
    // The black text covers most of the shadow and only a thin strip stays visible, so the limit
    // is low.
    EXPECT_GT(countRed(), 10) << "the shadow shows under the text's lower edges";
}

} // namespace
