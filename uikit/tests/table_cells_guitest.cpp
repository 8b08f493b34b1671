// The table cells: the count badge, the size column against numfmt, the
// icon-title-subtitle cell's layout and colours, the picture cell's
// plus-darker highlight, all drawn from a model watched by
// QAbstractItemModelTester; pictures under build/screenshots/cells.
#include "uikit/count_cell.h"
#include "uikit/image_cell.h"
#include "uikit/size_cell.h"
#include "uikit/table_cell.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QStandardItemModel>
#include <QTableView>

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "testing/byte_figures.h"

namespace {

// Search results as the cells draw them: a name with a location under it,
// an icon and a count in column 0, the byte size in column 1, the count
// alone in column 2. Display texts of the numbers are deliberately wrong:
// the cells must read the numbers.
class ResultsModel : public QAbstractTableModel {
public:
    struct Row {
        QString name, location;
        std::uint64_t bytes;
        long long count;
    };

    // A valid parent has no rows, as a table is flat; the model tester checks that cells have no
    // children.
    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : 3; }
    QVariant data(const QModelIndex& index, int role) const override
    {
        // Turns away invalid indexes and those of another model or out of range, so the row below
        // can be used on the vector without a further check.
        if (!checkIndex(index, CheckIndexOption::IndexIsValid)) return {};
        const Row& row = rows_[static_cast<std::size_t>(index.row())];
        switch (index.column()) {
        case 0:
            if (role == Qt::DisplayRole) return row.name;
            if (role == KTSubtitleRole) return row.location;
            if (role == Qt::DecorationRole) return icon();
            if (role == KTRawDataRole) return row.count;
            return {};
        case 1:
            if (role == Qt::DisplayRole) return QStringLiteral("not a size");
            // The type is spelled out because std::uint64_t is unsigned long on 64-bit Linux, for
            // which QVariant has no constructor of its own and the call would be ambiguous.
            if (role == KTRawDataRole) return QVariant::fromValue<qulonglong>(row.bytes);
            return {};
        default:
            if (role == Qt::DisplayRole) return QStringLiteral("?");
            if (role == KTRawDataRole) return row.count;
            return {};
        }
    }
    void add(Row row)
    {
        // The new row goes at the end, so its number is the old row count and has to be read
        // before the vector grows. Views and the tester rely on the begin and end calls enclosing
        // the change.
        const int at = rowCount();
        beginInsertRows({}, at, at);
        rows_.push_back(std::move(row));
        endInsertRows();
    }
    void setCount(int r, long long count)
    {
        rows_[static_cast<std::size_t>(r)].count = count;
        // The count shows in columns 0 and 2, so the range spans both; otherwise one of the two
        // badges could stay stale on screen.
        Q_EMIT dataChanged(index(r, 0), index(r, 2));
    }
    // Needs at least one row: erasing from an empty vector is undefined.
    void removeFirst()
    {
        beginRemoveRows({}, 0, 0);
        rows_.erase(rows_.begin());
        endRemoveRows();
    }
    static QImage icon()
    {
        QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
        // A new QImage has undefined pixels, so the area around the rounded shape has to be
        // cleared first.
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(QColor(90, 150, 220));
        p.setPen(Qt::NoPen);
        p.drawRoundedRect(QRectF(3, 5, 26, 22), 4, 4);
        return image;
    }

private:
    std::vector<Row> rows_;
};

int grey(const QImage& image, int x, int y) { return qGray(image.pixel(x, y)); }

TEST(TableCells, CountsAreGroupedAndTheirBadgesAtLeast22By14)
{
    EXPECT_EQ(KTCountCell::stringForCount(1234), QStringLiteral("1,234"));
    EXPECT_EQ(KTCountCell::stringForCount(7), QStringLiteral("7"));
    EXPECT_EQ(KTCountCell::stringForCount(1234567), QStringLiteral("1,234,567"));
    const QFontMetricsF metrics(KTCountCell::badgeFont());
    EXPECT_TRUE(KTCountCell::badgeFont().bold());
    // The last count does not fit into 32 bits, so a narrower type on the way to the text would
    // show up here.
    for (const long long count : {1LL, 9LL, 42LL, 1234LL, 1234567LL, 9876543210LL}) {
        const QSizeF size = KTCountCell::sizeForCount(count);
        EXPECT_EQ(size.height(), 14);
        // The text's width plus 12, but never under 22: a single digit gets the minimum, and long
        // counts widen the badge.
        EXPECT_EQ(size.width(), std::max(22.0, metrics.horizontalAdvance(KTCountCell::stringForCount(count)) + 12))
            << count;
    }
    EXPECT_EQ(KTCountCell::sizeForCount(7), QSizeF(22, 14)) << "one digit";
    EXPECT_GT(KTCountCell::sizeForCount(1234567).width(), 22);
    EXPECT_FALSE(KTCountCell::shouldDisplay(0));
    EXPECT_FALSE(KTCountCell::shouldDisplay(-3));
    EXPECT_TRUE(KTCountCell::shouldDisplay(1));
}

TEST(TableCells, ABadgeIsCentredInItsColoursAndACountOfZeroDrawsNothing)
{
    KTCountCell cell;
    cell.setBackgroundColor(QColor(200, 40, 40));
    cell.setTextColor(Qt::white);
    QImage image(60, 30, QImage::Format_ARGB32);
    image.fill(Qt::black);
    {
        // The painter lives in a block of its own so that it has finished before the pixels are
        // counted. One colour left means that neither zero nor a negative count drew anything.
        QPainter p(&image);
        EXPECT_TRUE(cell.drawCount(p, 0, QRectF(0, 0, 60, 30)).isEmpty());
        EXPECT_TRUE(cell.drawCount(p, -5, QRectF(0, 0, 60, 30)).isEmpty());
    }
    EXPECT_EQ(velmora_test::coloursIn(image), 1u);
    QPainter p(&image);
    // The half point tests the rounding: 0.5 + (60 − 22) / 2 = 19.5 goes down to 19, while (30 −
    // 14) / 2 = 8 is already whole.
    const QRectF badge = cell.drawCount(p, 7, QRectF(0.5, 0, 60, 30));
    p.end();
    EXPECT_EQ(badge, QRectF(19, 8, 22, 14)) << "centred, origin floored";
    // Two pixels in from the left edge at mid-height, 8 + 7 = 15, where the rounded end is filled
    // but the digit does not reach.
    EXPECT_EQ(image.pixelColor(21, 15), QColor(200, 40, 40)) << "inside the rounded end";
    EXPECT_EQ(image.pixelColor(19, 8), QColor(Qt::black)) << "the corner is round";
    EXPECT_TRUE(velmora_test::drawnText(image, QRect(22, 9, 16, 12)).isLight());
}

TEST(TableCells, SizesAreReadAsNumbersAndAgreeWithNumfmt)
{
    ResultsModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // 999 and 1000 lie on either side of a thousand, and 999'999'999'999 is one short of 10^12,
    // where rounding can carry into the next unit.
    const std::uint64_t sizes[] = {999, 1000, 1499, 1'234'567, 87'654'321, 4'700'000'000ULL, 999'999'999'999ULL,
                                   18'000'000'000'000ULL, 12'345};
    for (const auto bytes : sizes) model.add({QStringLiteral("f"), {}, bytes, 0});
    for (int r = 0; r < model.rowCount(); ++r) {
        const QString text = KTSizeCell::textForIndex(model.index(r, 1));
        EXPECT_NE(text, QStringLiteral("not a size"));
        velmora_test::expectSameFigure(text.toStdString(), sizes[r]);
    }
    // A row without a number shows its text.
    QStandardItemModel texts(1, 1);
    // A standard item holds nothing under KTRawDataRole unless it is set, so the cell has to fall
    // back on the display text.
    texts.setItem(0, 0, new QStandardItem(QStringLiteral("about 2 GB")));
    EXPECT_EQ(KTSizeCell::textForIndex(texts.index(0, 0)), QStringLiteral("about 2 GB"));
}

TEST(TableCells, RightAlignedSizesKeepElevenPointsClearOfTheEdge)
{
    KTSizeCell cell;
    const QRectF bounds(10, 0, 100, 30);
    QNVerticallyCenteredTextFieldCell plain;
    // Vertical centring depends on the font's height, so the plain cell needs the same font for
    // the two rectangles to be comparable.
    plain.setFont(cell.cell().font());
    const QRectF base = plain.drawingRectForBounds(bounds);
    EXPECT_EQ(cell.drawingRectForBounds(bounds), QRectF(base.x(), base.y(), base.width() - 11, base.height()));
    EXPECT_LT(cell.drawingRectForBounds(bounds).height(), 30) << "centred vertically";
    // The 11 points come off only for right-aligned text; left-aligned text keeps the full width.
    cell.cell().setAlignment(Qt::AlignLeft);
    EXPECT_EQ(cell.drawingRectForBounds(bounds), base);

    // Drawn: the text ends at least 11 points before the right edge.
    ResultsModel model;
    model.add({QStringLiteral("f"), {}, 1'234'567, 0});
    KTSizeCell right;
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 120, 24);
    option.font = QApplication::font();
    option.palette = velmora_test::lightTestPalette();
    QImage image(120, 24, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    right.paint(&p, option, model.index(0, 1));
    p.end();
    // Ends up as the rightmost column with a clearly dark pixel; 160 leaves out faint
    // antialiasing. If nothing is drawn it stays −1 and fails the first check below.
    int last = -1;
    for (int x = 0; x < 120; ++x)
        for (int y = 0; y < 24; ++y)
            if (grey(image, x, y) < 160) last = x;
    EXPECT_GT(last, 60);
    // The cell ends at x = 120, exclusive, so with 11 points kept clear the last column that may
    // hold text is 108.
    EXPECT_LE(last, 120 - 11 - 1);
}

TEST(TableCells, TheTableCellLaysOutIconTextAndBadge)
{
    // Case two traced: the icon starts after a spacing of 4 and is 32 wide, and another 4 puts the
    // text at 40. The badge area is 22 + 4 = 26 wide and starts at 174, leaving 174 − 40 = 134 for
    // the text. Title and subtitle are 16 + 13 = 29 high, so they start at (32 − 29) / 2 = 1.5,
    // floored to 1. The badge sits 2 into its area, at y = (32 − 14) / 2 = 9.
    KTTableCell cell;
    struct Case {
        QSizeF image;
        long long count;
        double sh;
        KTTableCell::Layout expected;
    } cases[] = {
        {{32, 32}, 0, 13, {{4, 0, 32, 32}, {40, 1, 160, 16}, {40, 17, 160, 13}, {}, {}}},
        {{32, 32}, 7, 13, {{4, 0, 32, 32}, {40, 1, 134, 16}, {40, 17, 134, 13}, {174, 0, 26, 32}, {176, 9, 22, 14}}},
        {{64, 16}, 0, 0, {{4, 0, 128, 32}, {136, 8, 64, 16}, {}, {}, {}}}, // scaled up to fit
        {{16, 16}, -2, 0, {{4, 0, 32, 32}, {40, 8, 160, 16}, {}, {}, {}}},  // no badge for a negative count
        {{}, 0, 13, {{}, {8, 1, 192, 16}, {8, 17, 192, 13}, {}, {}}},      // no icon
    };
    for (const auto& c : cases) {
        const auto l = cell.layoutForFrame(QRectF(0, 0, 200, 32), c.image, c.count, 16, c.sh);
        EXPECT_EQ(l.image, c.expected.image) << c.image.width() << " " << c.count;
        EXPECT_EQ(l.title, c.expected.title) << c.image.width() << " " << c.count;
        EXPECT_EQ(l.subtitle, c.expected.subtitle) << c.image.width() << " " << c.count;
        EXPECT_EQ(l.countArea, c.expected.countArea) << c.count;
        EXPECT_EQ(l.badge, c.expected.badge) << c.count;
    }
    cell.setImageSpacing(0);
    // The spacing goes on both sides of the icon: the text starts at 10 + 20 = 30, and its y is 5
    // + (20 − 16) / 2 = 7.
    EXPECT_EQ(cell.layoutForFrame(QRectF(10, 5, 100, 20), {20, 20}, 0, 16, 0).title, QRectF(30, 7, 80, 16));
}

TEST(TableCells, BlackTitlesTurnWhiteWhenHighlightedOtherColoursStay)
{
    KTTableCell cell;
    cell.setTextColor(Qt::black);
    EXPECT_EQ(cell.titleColor(), QColor(Qt::black));
    EXPECT_EQ(cell.titleHighlightColor(), QColor(Qt::white));
    cell.setTextColor(QColor(30, 90, 200));
    EXPECT_EQ(cell.titleHighlightColor(), QColor(30, 90, 200));
    QStyleOptionViewItem option;
    option.palette = velmora_test::lightTestPalette();
    EXPECT_EQ(cell.colorsFor(option, true).first, QColor(30, 90, 200));
    // Unset colours follow the palette.
    KTTableCell fresh;
    EXPECT_EQ(fresh.colorsFor(option, false).first, option.palette.color(QPalette::Text));
    EXPECT_EQ(fresh.colorsFor(option, true).second, option.palette.color(QPalette::HighlightedText));

    // Highlighted only when selected in the active window with the focus.
    QTableView view;
    // The view is never shown and so cannot have the focus. That makes the last case the telling
    // one: selected and active together are still not enough.
    option.widget = &view;
    option.state = QStyle::State_Selected; // not active
    EXPECT_FALSE(KTTableCell::highlightsSelection(option));
    option.state = QStyle::State_Active;
    EXPECT_FALSE(KTTableCell::highlightsSelection(option));
    option.state = QStyle::State_Selected | QStyle::State_Active;
    EXPECT_FALSE(KTTableCell::highlightsSelection(option)) << "the view has no focus";
}

TEST(TableCells, SelectedPicturesAreDrawnPlusDarker)
{
    QImage picture(10, 10, QImage::Format_ARGB32_Premultiplied);
    picture.fill(QColor(128, 160, 64));
    const QColor below(200, 120, 230);
    KTImageCell cell;
    EXPECT_TRUE(cell.drawHighlightedDarker());
    // Takes the cell by reference, so the switch to ordinary drawing further down also affects
    // later calls.
    auto drawn = [&](bool highlighted) {
        QImage canvas(20, 20, QImage::Format_ARGB32_Premultiplied);
        canvas.fill(below);
        QPainter p(&canvas);
        cell.drawImage(p, picture, QRectF(0, 0, 20, 20), highlighted);
        return canvas;
    };
    const QImage dark = drawn(true);
    const QColor mixed = dark.pixelColor(10, 10);
    // Plus-darker adds the two colours and takes off 255, per channel and not below 0: 200 + 128 −
    // 255 = 73 for red, then 25 and 39. The tolerance of 2 allows for rounding.
    EXPECT_NEAR(mixed.red(), std::max(0, 200 + 128 - 255), 2);
    EXPECT_NEAR(mixed.green(), std::max(0, 120 + 160 - 255), 2);
    EXPECT_NEAR(mixed.blue(), std::max(0, 230 + 64 - 255), 2);
    EXPECT_EQ(dark.pixelColor(2, 2), below) << "outside the centred picture";
    EXPECT_EQ(drawn(false).pixelColor(10, 10), QColor(128, 160, 64));
    cell.setDrawHighlightedDarker(false);
    EXPECT_EQ(drawn(true).pixelColor(10, 10), QColor(128, 160, 64));
    // Too large: scaled down, proportions kept, centred.
    EXPECT_EQ(KTImageCell::imageRectInFrame({64, 32}, QRectF(0, 0, 32, 32)), QRectF(0, 8, 32, 16));
    // A picture that fits is not enlarged, only centred, and the origin is floored: (31 − 10) / 2
    // = 10.5 becomes 10.
    EXPECT_EQ(KTImageCell::imageRectInFrame({10, 10}, QRectF(0, 0, 32, 31)), QRectF(11, 10, 10, 10));
}

TEST(TableCells, ATableOfResultsDrawsWhileItsModelChanges)
{
    ResultsModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QTableView view;
    // The view does not take ownership of delegates set on it, so each is given the view as its
    // parent, which deletes it.
    auto* titles = new KTTableCell(&view);
    titles->setCountBackgroundColor(QColor(0, 122, 255));
    titles->setCountTextColor(Qt::white);
    view.setItemDelegateForColumn(0, titles);
    view.setItemDelegateForColumn(1, new KTSizeCell(&view));
    view.setItemDelegateForColumn(2, new KTCountCell(&view));
    view.setModel(&model);
    view.verticalHeader()->setDefaultSectionSize(36);
    view.setColumnWidth(0, 260);
    view.setColumnWidth(1, 90);
    view.setColumnWidth(2, 60);
    view.resize(440, 200);
    view.show();
    // Rows are added once the view is on screen, so they reach it through the model's signals and
    // not through the first reading of the model.
    model.add({QStringLiteral("Holiday Videos"), QStringLiteral("in /home/jane/Videos"), 4'700'000'000ULL, 12});
    model.add({QStringLiteral("backup.tar"), QStringLiteral("in /srv"), 87'654'321, 0});
    model.add({QStringLiteral("notes.txt"), {}, 1'499, 1234});
    view.selectRow(0);
    EXPECT_EQ(velmora_test::saveScreenshots(view, "cells", "results").size(), 4u);
    // Row numbers are those before the removal: row 1 is backup.tar and row 2 notes.txt. Removing
    // the first row then moves them to 0 and 1.
    model.setCount(1, 3);
    model.setCount(2, 0);
    model.removeFirst();
    QApplication::processEvents();
    // Drawn at a scale of 1, so that widget coordinates can be used as pixel coordinates.
    const QImage image = velmora_test::renderAt(view, 1).convertToFormat(QImage::Format_ARGB32);
    // visualRect answers in viewport coordinates, while the picture covers the whole view with its
    // headers, so each rectangle is moved by this offset.
    const QPoint viewport = view.viewport()->pos();
    // backup.tar, now row 0, got its count: a grey badge in column 2.
    const QRect count = view.visualRect(model.index(0, 2)).translated(viewport);
    // The badge is 22 wide for one digit, 11 to each side of the centre, so 8 to the left is
    // inside it but clear of the digit. This column's cell was given no colours, so the grey is
    // its default.
    EXPECT_NEAR(grey(image, count.center().x() - 8, count.center().y()), 204, 3);
    // ... and in the title cell's blue badge, at the cell's right end.
    const QRect title = view.visualRect(model.index(0, 0)).translated(viewport);
    int blue = 0;
    for (int x = title.right() - 60; x <= title.right(); ++x)
        if (image.pixelColor(x, title.center().y() + 4) == QColor(0, 122, 255)) ++blue;
    EXPECT_GT(blue, 8);
    // notes.txt's count went to 0: its title cell shows no badge.
    const QRect first = view.visualRect(model.index(1, 0)).translated(viewport);
    // The last 40 pixels cover the place of a one-digit badge, so a badge left over from the old
    // count of 1234 would be found.
    for (int x = first.right() - 40; x <= first.right(); ++x)
        EXPECT_NE(image.pixelColor(x, first.center().y() + 4), QColor(0, 122, 255));
}

} // namespace
