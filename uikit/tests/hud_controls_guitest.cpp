// The dark HUD controls: the pill button and check box, the table with its
// header and selection, the scroll view and the text field, read back from
// the pixels they draw; pictures of every state under build/screenshots/hud.
#include "uikit/drawing_utilities.h"
#include "uikit/hud_button.h"
#include "uikit/hud_table_view.h"
#include "uikit/hud_text_field.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <cmath>

#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"

namespace {

// Draws the HUD controls into images and compares single pixels, as greys from 0 to 255, with the
// white levels the controls should use. Buttons and check boxes are also asked through their cells
// for gradients, sizes and rectangles, which explain the pixel positions tested later. Table tests
// share a fixture that fixes the row height and turns viewport points into picture points, so that
// a y value stands for a known line of a known row. Widgets are shown and pending events run
// before most table pictures are taken, since layout and selection must have settled by then. The
// last test saves pictures of the states for viewing.
int grey(const QImage& image, int x, int y) { return qGray(image.pixel(x, y)); }
// Rounds to the nearest step: 0.25 gives 63.75 and so 64, 0.27 gives 68.85 and so 69. The two band
// greys of the table are thus five steps apart, and an exact comparison can tell them apart.
int level(double white) { return static_cast<int>(std::lround(white * 255)); }

// A dark panel, as HUD controls sit on.
class Panel : public QWidget {
public:
    Panel()
    {
        setAutoFillBackground(true);
        QPalette p = palette();
        p.setColor(QPalette::Window, QColor(38, 38, 38));
        setPalette(p);
        // Given the panel as parent, the layout installs itself on it and is owned by it; add
        // relies on that.
        new QVBoxLayout(this);
    }
    // The layout makes the panel the widget's parent, so the panel deletes it. The widget comes
    // back under its own type, which lets a caller set it up in the same expression.
    template <class W>
    W* add(W* w)
    {
        layout()->addWidget(w);
        return w;
    }
};

TEST(HUDControls, RectanglesForRoundedCornersLieOnHalfPixels)
{
    // The expected origin is the whole number below plus a half: 3.7 goes to 3 and then 3.5. The
    // negative case guards the direction of rounding: -1.5 goes to -2 and back to -1.5, where
    // cutting towards zero would give -0.5. Width and height each lose one, so a height of 1 ends
    // as 0.
    const std::pair<QRectF, QRectF> cases[] = {
        {QRectF(3.7, 1.2, 20, 10), QRectF(3.5, 1.5, 19, 9)},
        {QRectF(2, 2, 14, 14), QRectF(2.5, 2.5, 13, 13)},
        {QRectF(-1.5, 0, 4, 1), QRectF(-1.5, 0.5, 3, 0)},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(KTDrawingUtilities::prepareRectForRoundedCorners(in), out) << in.x();
}

TEST(HUDControls, TheButtonGradientsSwapTheirEndsWhenFlippedAndLightenWhilePressed)
{
    KTHUDButtonCell cell;
    // The field second picks innerGradient2 over innerGradient. Flipping must only swap the ends,
    // so 0.4 to 0.2 becomes 0.2 to 0.4, while highlighting brings in another, lighter pair.
    struct Case {
        bool highlighted, flipped, second;
        double start, end;
    } cases[] = {
        {false, false, false, 0.4, 0.2}, {false, true, false, 0.2, 0.4}, {true, false, false, 0.8, 0.6},
        {true, true, false, 0.6, 0.8},   {false, false, true, 0.25, 0.1}, {false, true, true, 0.1, 0.25},
        {true, false, true, 0.7, 0.5},   {true, true, true, 0.5, 0.7},
    };
    for (const auto& c : cases) {
        cell.setHighlighted(c.highlighted);
        const KTGradient g = c.second ? cell.innerGradient2(c.flipped) : cell.innerGradient(c.flipped);
        // Stops the test here if there are not two stops, because first() and last() below need a
        // list that is not empty.
        ASSERT_EQ(g.stops.size(), 2);
        EXPECT_NEAR(g.stops.first().second.redF(), c.start, 1e-3) << c.highlighted << c.flipped << c.second;
        EXPECT_NEAR(g.stops.last().second.redF(), c.end, 1e-3) << c.highlighted << c.flipped << c.second;
    }
    // The lowest point row is kept out of the pill for its shadow; the pill test looks at that row
    // as y 23 of 24.
    EXPECT_EQ(KTHUDButtonCell::usableFrame(QRectF(0, 0, 80, 24)), QRectF(0, 0, 80, 23));
}

TEST(HUDControls, APushButtonIsItsTitlesTextCellPlusTwentyByThree)
{
    for (const QString& title : {QString(), QStringLiteral("OK"), QStringLiteral("Remove Selected Items")}) {
        KTHUDButtonCell cell;
        // Measured before a title is set, so this is the size of an untouched text cell. An empty
        // title must give the same size, which the check inside the if relies on. The huge bounds
        // keep the title from being wrapped or cut.
        const QSizeF text = cell.textCell().cellSizeForBounds(QRectF(0, 0, 1e6, 1e6));
        cell.textCell().setStringValue(title);
        const QSizeF titled = cell.textCell().cellSizeForBounds(QRectF(0, 0, 1e6, 1e6));
        // The title is passed in as well as set on the text cell, and the result must be the
        // text's size plus the margins: text of 50 by 14 would give 70 by 17.
        const QSizeF size = cell.cellSize(title);
        EXPECT_EQ(size, titled + QSizeF(20, 3)) << title.toStdString();
        if (title.isEmpty()) {
            EXPECT_EQ(size, text + QSizeF(20, 3));
        }
        EXPECT_TRUE(cell.textCell().font().bold());
    }
    KTHUDButtonCell box(true);
    EXPECT_TRUE(box.isSwitch());
    EXPECT_FALSE(KTHUDButtonCell().isSwitch());
    EXPECT_EQ(box.cellSize({}), QSizeF(18, 18)) << "a check box without a title is its picture";
}

TEST(HUDControls, ThePillIsLightAtTheTopDarkBelowOutlinedAndTitledInLightGrey)
{
    // The face limits are the ends of innerGradient2 from the gradient test: 0.25 to 0.1 at rest,
    // 0.7 to 0.5 while pressed. Disabling leaves the face alone and only dims the title from 0.9
    // to 0.7.
    struct Case {
        bool down, enabled;
        int faceLow, faceHigh, title;
    } cases[] = {
        {false, true, level(0.1), level(0.25), level(0.9)},
        {true, true, level(0.5), level(0.7), level(0.9)},
        {false, false, level(0.1), level(0.25), level(0.7)},
    };
    for (const auto& c : cases) {
        KTHUDButton button(QStringLiteral("Remove"));
        // The extra 40 points leave bare face on both sides of the title, so the columns sampled
        // below hold no letters.
        button.resize(button.sizeHint().width() + 40, 24);
        button.setDown(c.down);
        button.setEnabled(c.enabled);
        QImage image(button.size(), QImage::Format_ARGB32);
        image.fill(Qt::black);
        button.render(&image);
        const int x = 6; // left of the title, inside the straight part of the pill
        const int top = grey(image, x + 8, 3), bottom = grey(image, x + 8, 19);
        EXPECT_GT(top, bottom) << "lighter at the top, pressed " << c.down;
        // The gradient falls from the high level to the low one, so the bottom sample is held
        // against the low limit and the top sample against the high one.
        EXPECT_GE(bottom, c.faceLow - 4);
        EXPECT_LE(top, c.faceHigh + 4);
        EXPECT_NEAR(grey(image, 0, 11), level(0.8), 6) << "the outline inside the left end";
        EXPECT_LT(grey(image, 14, 23), 40) << "the shadow row under the pill stays dark";
        int brightest = 0;
        // Smoothed letter edges are darker than the title's colour, so the brightest pixel stands
        // for it. The margins keep the outline out of the search: at 0.8 it would outshine a
        // disabled title at 0.7.
        for (int yy = 4; yy < 19; ++yy)
            for (int xx = 20; xx < button.width() - 20; ++xx) brightest = std::max(brightest, grey(image, xx, yy));
        EXPECT_NEAR(brightest, c.title, 3) << "title colour, enabled " << c.enabled;
    }
}

TEST(HUDControls, TheCheckBoxIsARoundedGradientBoxWithALightCheckMarkWhenOn)
{
    KTHUDButtonCell cell(true);
    // This is a 14 point square at (2, 2) after the half-pixel rule tested above, which shifts it
    // by a half and takes one off each side.
    EXPECT_EQ(cell.checkBoxRect(), QRectF(2.5, 2.5, 13, 13));
    cell.setControlSize(KTControlSize::small);
    EXPECT_EQ(cell.checkBoxRect(), QRectF(3.5, 3.5, 11, 11));
    // Back to the regular size, since the sample points below are chosen for the 13 point box.
    cell.setControlSize(KTControlSize::regular);

    const QImage off = cell.checkBoxImage(1).convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(off.size(), QSize(18, 18));
    EXPECT_EQ(qAlpha(off.pixel(0, 0)), 0) << "outside the box is clear";
    EXPECT_NEAR(grey(off, 2, 9), level(0.8), 6) << "outline";
    EXPECT_LT(grey(off, 9, 4), grey(off, 9, 14)) << "darker at the top (an inset box)";
    // The ends are those of the flipped innerGradient, 0.2 to 0.4. The samples lie a little inside
    // the box, where the gradient has already moved on, hence the wide tolerance.
    EXPECT_NEAR(grey(off, 9, 4), level(0.2), 12);
    EXPECT_NEAR(grey(off, 9, 14), level(0.4), 12);
    cell.setOn(true);
    const QImage on = cell.checkBoxImage(1).convertToFormat(QImage::Format_ARGB32);
    // The mark's lowest corner, at (5, 9.5) of its square (4, 2).
    EXPECT_NEAR(grey(on, 9, 11), level(0.8), 25);
    // The same pixel without the mark is dark, so the light value above comes from the mark and
    // not from the box.
    EXPECT_LT(grey(off, 9, 11), level(0.5));
    cell.setHighlighted(true);
    // At scale 2 the 18 points become 36 pixels, and pixel (18, 8) is the point (9, 4) sampled in
    // the unpressed box. It rises from 0.2 to 0.6, the highlighted start of the flipped gradient.
    const QImage pressed = cell.checkBoxImage(2).convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(pressed.size(), QSize(36, 36));
    EXPECT_NEAR(grey(pressed, 18, 8), level(0.6), 14) << "pressed: 0.6 at the top";
}

TEST(HUDControls, TheCheckBoxTogglesOnAClickAnywhereOnIt)
{
    Panel panel;
    auto* box = panel.add(new KTHUDCheckBox(QStringLiteral("Show hidden files")));
    panel.show();
    EXPECT_EQ(box->sizeHint().height(), 18);
    EXPECT_FALSE(box->isChecked());
    box->click();
    EXPECT_TRUE(box->isChecked());
}

std::unique_ptr<QStandardItemModel> filesModel(int rows)
{
    auto model = std::make_unique<QStandardItemModel>(rows, 2);
    model->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Kind")});
    for (int r = 0; r < rows; ++r) {
        // The model takes ownership of each item it is given.
        model->setItem(r, 0, new QStandardItem(QStringLiteral("File %1.iso").arg(r + 1)));
        model->setItem(r, 1, new QStandardItem(QStringLiteral("Disk image")));
    }
    return model;
}

// Owns a table and its model, because setModel leaves the model with the caller. The table is
// shown and laid out by the end of the constructor, so a test can measure it at once.
struct TableFixture {
    explicit TableFixture(KTHUDTableView* t, int rows = 3) : table(t), model(filesModel(rows))
    {
        table->setModel(model.get());
        table->verticalHeader()->setDefaultSectionSize(20);
        table->resize(240, 160);
        table->show();
        QApplication::processEvents();
    }
    QImage render() const
    {
        QImage image(table->size(), QImage::Format_ARGB32);
        // Magenta reads as grey 127, which is none of the band or selection levels, so a spot the
        // table left unpainted fails the comparison.
        image.fill(Qt::magenta);
        table->render(&image);
        return image;
    }
    // A viewport point in the picture.
    QPoint at(int x, int y) const { return table->viewport()->mapTo(table.get(), QPoint(x, y)); }
    // Coordinates start at the viewport, below the header, so y 23 is the fourth line of row 1
    // wherever the header ends.
    int greyAt(const QImage& image, int x, int y) const
    {
        const QPoint p = at(x, y);
        return grey(image, p.x(), p.y());
    }
    std::unique_ptr<KTHUDTableView> table;
    std::unique_ptr<QStandardItemModel> model;
};

TEST(HUDControls, TheTableBandsRowsInTwoGreysDownToTheBottom)
{
    TableFixture f(new KTHUDTableView);
    const int height = f.table->viewport()->height();
    const auto bands = f.table->backgroundBands(height);
    // One more than the whole bands that fit, so a cut-off last band is covered too: a height of
    // 130 gives 6 + 1 = 7 bands, the last starting at 120.
    ASSERT_EQ(bands.size(), static_cast<std::size_t>(height / 20 + 1));
    for (std::size_t i = 0; i < bands.size(); ++i) {
        EXPECT_EQ(bands[i].first, static_cast<int>(i) * 20);
        EXPECT_EQ(bands[i].second, i % 2 ? KTHUDTableView::altRowColor() : KTHUDTableView::backgroundColor());
    }
    const QImage image = f.render();
    // Beside the text, in rows 0 and 1 and in the sixth band, below the rows.
    EXPECT_EQ(f.greyAt(image, 200, 3), level(0.25));
    EXPECT_EQ(f.greyAt(image, 200, 23), level(0.27));
    EXPECT_EQ(f.greyAt(image, 200, 103), level(0.27));
    EXPECT_EQ(f.greyAt(image, 200, 83), level(0.25));
}

TEST(HUDControls, ASelectedRowIsALightLineAGradientALineAndItsLastLineUntouched)
{
    TableFixture f(new KTHUDTableView);
    f.table->selectRow(1);
    QApplication::processEvents();
    const QImage image = f.render();
    const int x = 200; // right of the text
    EXPECT_EQ(f.greyAt(image, x, 20), level(0.8)) << "top line";
    EXPECT_NEAR(f.greyAt(image, x, 21), level(0.9), 2) << "gradient start";
    EXPECT_NEAR(f.greyAt(image, x, 37), level(0.8), 2) << "gradient end";
    EXPECT_GT(f.greyAt(image, x, 22), f.greyAt(image, x, 36)) << "lighter at the top";
    EXPECT_EQ(f.greyAt(image, x, 38), level(0.8)) << "bottom line";
    EXPECT_EQ(f.greyAt(image, x, 39), level(0.27)) << "last line: the band";
    EXPECT_EQ(f.greyAt(image, x, 19), level(0.25)) << "the row above is untouched";
    // Selection text on the light row is dark, elsewhere light.
    const QPoint selected = f.at(0, 20), plain = f.at(0, 40);
    EXPECT_FALSE(velmora_test::drawnText(image, QRect(selected, QSize(90, 19))).isLight());
    EXPECT_TRUE(velmora_test::drawnText(image, QRect(plain, QSize(90, 19))).isLight());
}

TEST(HUDControls, ATableWithoutHighlightShowsNoSelectionAndKeepsItsHUDTextLight)
{
    TableFixture f(new KTHUDTableViewNoHighlite);
    // The view does not take ownership of a delegate, so the table is also made its parent and
    // deletes it.
    f.table->setItemDelegateForColumn(0, new KTHUDTextFieldCell(f.table.get()));
    f.table->selectRow(1);
    QApplication::processEvents();
    const QImage image = f.render();
    // Row 1 is an odd band, so 0.27 here means the selection painted nothing; the ordinary table
    // has 0.8 on this line.
    EXPECT_EQ(f.greyAt(image, 200, 20), level(0.27));
    EXPECT_EQ(f.greyAt(image, 200, 30), level(0.27));
    const auto text = velmora_test::drawnText(image, QRect(f.at(0, 20), QSize(90, 19)));
    EXPECT_TRUE(text.isLight());
    EXPECT_NEAR(qGray(text.text.rgb()), level(0.9), 3);

    // The cell's colour rule: dark only when selected in a table that shows it.
    KTHUDTableView ordinary;
    KTHUDTableViewNoHighlite none;
    QStyleOptionViewItem option;
    // The last case has no widget to ask and must be treated like an ordinary table, so selected
    // text turns dark.
    struct Case {
        QWidget* view;
        bool selected;
        double white;
    } cases[] = {{&ordinary, true, 0.1}, {&ordinary, false, 0.9}, {&none, true, 0.9}, {nullptr, true, 0.1}};
    for (const auto& c : cases) {
        option.widget = c.view;
        option.state = c.selected ? QStyle::State_Selected : QStyle::State_None;
        EXPECT_NEAR(KTHUDTextFieldCell::textColorFor(option).redF(), c.white, 1e-3);
    }
}

TEST(HUDControls, TheHeaderFillsEachSectionWithItsGradientAndDrawsTitlesInLightGrey)
{
    TableFixture f(new KTHUDTableView);
    f.table->horizontalHeader()->setStretchLastSection(false);
    // Section 0 now covers x 0 to 119, so x 110 lies right of the title and x 119 is the section's
    // last column.
    f.table->setColumnWidth(0, 120);
    QApplication::processEvents();
    const QImage image = f.render();
    auto* header = f.table->hudHeader();
    ASSERT_EQ(f.table->horizontalHeader(), header);
    const int h = header->height();
    // The samples at 1 and h - 2 and the title rectangle need a header tall enough to keep them
    // apart.
    ASSERT_GT(h, 8);
    const QPoint origin = header->viewport()->mapTo(f.table.get(), QPoint(0, 0));
    auto at = [&](int x, int y) { return grey(image, origin.x() + x, origin.y() + y); };
    EXPECT_NEAR(at(110, 1), level(0.4), 8) << "near the top";
    EXPECT_NEAR(at(110, h - 2), level(0.2), 8) << "near the bottom";
    EXPECT_NE(at(119, h / 2), at(118, h / 2)) << "one point short of the section's edge";
    // The fill leaves out the rightmost column and the top and bottom rows: 120 by 20 becomes 119
    // by 18, starting at y 1.
    EXPECT_EQ(KTHUDTableHeaderView::sectionFillRect(QRect(0, 0, 120, 20)), QRectF(0, 1, 119, 18));
    EXPECT_EQ(KTHUDTableHeaderView::cornerFillRect(QRect(0, 0, 16, 20)), QRectF(0, 1, 15, 18));
    const auto title = velmora_test::drawnText(image, QRect(origin + QPoint(2, 1), QSize(60, h - 2)));
    EXPECT_TRUE(title.isLight());
    EXPECT_NEAR(qGray(title.text.rgb()), level(0.9), 3);
}

TEST(HUDControls, TheScrollViewFillsItsBorderInMidGreyUnlessFrameless)
{
    KTHUDScrollView view;
    auto* content = new QLabel(QStringLiteral("content"));
    content->setAutoFillBackground(true);
    view.setWidget(content);
    view.resize(120, 80);
    view.show();
    QApplication::processEvents();
    QImage image(view.size(), QImage::Format_ARGB32);
    image.fill(Qt::black);
    view.render(&image);
    // Column 0 at half height lies on the frame, away from the corners and the content.
    EXPECT_EQ(grey(image, 0, 40), level(0.6));
    view.setFrameShape(QFrame::NoFrame);
    // The image is used again, so the grey border of the first picture has to be wiped before the
    // second is drawn.
    image.fill(Qt::black);
    view.render(&image);
    EXPECT_NE(grey(image, 0, 40), level(0.6));
}

TEST(HUDControls, TheTextFieldWritesLightTextOnThePanel)
{
    Panel panel;
    auto* field = panel.add(new KTHUDTextField);
    field->setText(QStringLiteral("Velmora"));
    panel.resize(200, 40);
    panel.show();
    velmora_test::ScopedPalette light(false);
    // The palette changes while the field is already on screen. Running the events lets the change
    // reach the field before its text colour is read back.
    QApplication::processEvents();
    EXPECT_EQ(field->palette().color(QPalette::Text), KTHUDTextField::textColor()) << "kept under a new palette";
    QImage image(panel.size(), QImage::Format_ARGB32);
    panel.render(&image);
    const auto text = velmora_test::drawnText(image, field->geometry());
    EXPECT_TRUE(text.isLight());
    EXPECT_GT(text.contrast(), 7);
}

TEST(HUDControls, PicturesOfEveryState)
{
    Panel panel;
    panel.add(new KTHUDButton(QStringLiteral("Remove")));
    auto* pressed = panel.add(new KTHUDButton(QStringLiteral("Pressed")));
    // setDown gives the pressed look without a click, so it does not toggle a check box further
    // down either.
    pressed->setDown(true);
    panel.add(new KTHUDButton(QStringLiteral("Disabled")))->setEnabled(false);
    panel.add(new KTHUDCheckBox(QStringLiteral("Off")));
    panel.add(new KTHUDCheckBox(QStringLiteral("On")))->setChecked(true);
    auto* boxDown = panel.add(new KTHUDCheckBox(QStringLiteral("Pressed")));
    boxDown->setChecked(true);
    boxDown->setDown(true);
    auto* disabled = panel.add(new KTHUDCheckBox(QStringLiteral("Disabled")));
    disabled->setChecked(true);
    disabled->setEnabled(false);
    auto* small = panel.add(new KTHUDCheckBox(QStringLiteral("Small")));
    small->cell().setControlSize(KTControlSize::small);
    small->setChecked(true);
    panel.add(new KTHUDTextField)->setText(QStringLiteral("HUD text field"));
    // The height is asked for only after the last control was added, so that it has room for them
    // all.
    panel.resize(220, panel.sizeHint().height());
    panel.show();
    EXPECT_EQ(velmora_test::saveScreenshots(panel, "hud", "controls").size(), 4u);

    // Twelve rows of 20 need 240 points, more than the 160 the fixture gives the table.
    TableFixture table(new KTHUDTableView, 12); // enough to scroll: the corner above the bar
    // Only column 1 gets the HUD cell, so the picture shows it beside the table's own text drawing
    // in column 0.
    table.table->setItemDelegateForColumn(1, new KTHUDTextFieldCell(table.table.get()));
    table.table->selectRow(1);
    EXPECT_EQ(velmora_test::saveScreenshots(*table.table, "hud", "table").size(), 4u);
    TableFixture none(new KTHUDTableViewNoHighlite, 4);
    none.table->setItemDelegateForColumn(1, new KTHUDTextFieldCell(none.table.get()));
    none.table->selectRow(1);
    EXPECT_EQ(velmora_test::saveScreenshots(*none.table, "hud", "table-no-highlight").size(), 4u);

    KTHUDScrollView scroll;
    scroll.setWidget(new QLabel(QStringLiteral("Inside a HUD scroll view")));
    scroll.resize(200, 60);
    scroll.show();
    EXPECT_EQ(velmora_test::saveScreenshots(scroll, "hud", "scroll-view").size(), 4u);
}

} // namespace
