// The tab strip of the partition editor: measuring and layout of the band,
// clicks, hover, the action image, the delegate's content views, disabled
// tabs drawn grey, the side view's edge, and what assistive technology
// reads; pictures of the strip as the editor shows it.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QFontMetricsF>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>

#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/views/repart_tabs_view.h"
#include "platform/qt/tests/support/accessible_names.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "uikit/image_manager.h"

namespace {

// The tests address these titles by index, 0 to 4: Delete is 1, Move is 3. Changing the order or
// the count changes what their numbers mean.
const QStringList kEditorTitles = {"Add", "Delete", "Resize", "Move", "Rename"};

// A page stand-in: one label per tab (none for the indexes in noView), the
// answers it gives, and what it was asked.
class Page : public VLRepartTabsViewDelegate {
public:
    explicit Page(int tabs)
    {
        for (int i = 0; i < tabs; ++i) {
            auto view = std::make_unique<QLabel>(QStringLiteral("Pane %1").arg(i));
            view->setAccessibleName(QStringLiteral("Pane %1").arg(i));
            // Each pane is 10 higher than the one before, from 40 up to 80 for the fifth, so the
            // tallest is known and a mix-up of panes shows in the sizes.
            view->setMinimumHeight(40 + 10 * i);
            views.push_back(std::move(view));
        }
    }
    QMenu* actionMenuForRepartTabs(VLRepartTabsView&) override
    {
        // The request is counted before the answer is chosen, so a test can tell "asked and given
        // nothing" from "not asked".
        ++menuRequests;
        return giveMenu ? &menu : nullptr;
    }
    bool repartTabsCanSelectTitleAtIndex(VLRepartTabsView&, long index) override
    {
        canSelectAsked.push_back(index);
        // Index -1 stands for no selection and is ruled by allowNone. Any other index passes
        // unless it equals refused, whose default of -2 matches no tab.
        return index == -1 ? allowNone : index != refused;
    }
    QWidget* repartTabsViewForIndex(VLRepartTabsView& tabs, long index, bool* stretch) override
    {
        viewAsked.push_back(index);
        // The strip is questioned while its own call is still running. This captures a state that
        // it changes for the length of the measuring and puts back afterwards.
        enabledMinusOneWhileAsked.push_back(tabs.isIndexEnabled(-1));
        *stretch = index == stretchIndex;
        if (index < 0 || index >= static_cast<long>(views.size()) || index == noView) return nullptr;
        // The pointer is lent and the page keeps ownership through views, so the strip has to let
        // go of a pane it no longer shows.
        return views[static_cast<std::size_t>(index)].get();
    }
    // The index is read from the strip and not passed in, so the selection must already be updated
    // when the notice arrives. A notice sent too early would record the old tab.
    void repartTabsSelectionDidChange(VLRepartTabsView& tabs) override { changes.push_back(tabs.selectedIndex()); }

    std::vector<std::unique_ptr<QLabel>> views;
    QMenu menu;
    bool giveMenu = true;
    bool allowNone = true;
    // The value -2 in this and the next two fields means "no tab", since -1 is already taken for
    // the cleared selection.
    long refused = -2;
    long noView = -2;
    long stretchIndex = -2;
    int menuRequests = 0;
    std::vector<long> canSelectAsked, viewAsked, changes;
    std::vector<bool> enabledMinusOneWhileAsked;
};

QImage gear() { return VLImageManager::imageWithResourceNamed(VLRepartTabsView::gearImageName()); }

void click(QWidget& w, QPoint p)
{
    QTest::mouseClick(&w, Qt::LeftButton, Qt::NoModifier, p);
}

void move(QWidget& w, QPoint p)
{
    // The event is built by hand with no button held, and sendEvent delivers it before returning,
    // so the hover can be read on the next line.
    QMouseEvent event(QEvent::MouseMove, QPointF(p), w.mapToGlobal(QPointF(p)), Qt::NoButton, Qt::NoButton,
                      Qt::NoModifier);
    QApplication::sendEvent(&w, &event);
}

// The strip drawn once (the drawing records the tab rectangles).
QImage drawn(VLRepartTabsView& tabs)
{
    // The image has one pixel per widget unit, so the rectangles from rects() can be used directly
    // as pixel positions.
    QImage image(tabs.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    tabs.render(&image);
    return image;
}

struct Fixture {
    explicit Fixture(const QStringList& titles = kEditorTitles, bool withGear = true, QSize size = QSize(520, 240))
        : page(std::make_shared<Page>(static_cast<int>(titles.size())))
    {
        velmora_test::testApplication();
        tabs.resize(size);
        tabs.setDelegate(page);
        tabs.setTitles(titles, {}, withGear ? gear() : QImage());
        tabs.show();
        // Tests take click positions from rects() and gearRect(), which are recorded by drawing,
        // so the fixture draws once before a test can ask for them.
        drawn(tabs);
    }
    // Members are destroyed in reverse order, so the strip goes first, while its delegate still
    // exists.
    std::shared_ptr<Page> page;
    VLRepartTabsView tabs;
};

TEST(RepartTabsView, MeasuresTheBandAndLaysTheTabsOutFromTheCentre)
{
    velmora_test::testApplication();
    const QFontMetricsF fm(VLRepartTabsView::titleFont());
    struct Case {
        QStringList titles;
        bool withImages;
        bool withGear;
    };
    // The icon is deliberately not square. The expected widths below depend on the title height
    // alone, so its 20 by 10 shape must not show up in the layout.
    const QImage icon = [] {
        QImage i(20, 10, QImage::Format_ARGB32);
        i.fill(Qt::black);
        return i;
    }();
    for (const Case& c : {Case{kEditorTitles, false, true}, Case{kEditorTitles, false, false},
                          Case{{"One", "A much longer title"}, true, false}, Case{{"Solo"}, true, true},
                          Case{{}, false, true}}) {
        SCOPED_TRACE(c.titles.join("|").toStdString() + (c.withImages ? " images" : "") + (c.withGear ? " gear" : ""));
        VLRepartTabsView tabs(QRect(0, 0, 600, 200));
        std::vector<QImage> images(c.withImages ? static_cast<std::size_t>(c.titles.size()) : 0, icon);
        tabs.setTitles(c.titles, images, c.withGear ? gear() : QImage());
        drawn(tabs);

        // Reference: each title's text width and line height, with the
        // cell's inset, rounded up; paddings 16 across and 6 down.
        double widths = 0, tallest = 0;
        std::vector<int> cell;
        for (const QString& t : c.titles) {
            // Rounding is done per title, before adding up. An advance of 30.2 becomes 34.2 with
            // the inset and then 35, so the sum can exceed the rounded width of the joined titles.
            cell.push_back(static_cast<int>(std::ceil(fm.horizontalAdvance(t) + 4)));
            widths += cell.back();
            tallest = std::max(tallest, std::ceil(fm.height()));
        }
        const double h = std::trunc(tallest);
        const std::size_t n = static_cast<std::size_t>(c.titles.size());
        // Measuring counts an image square and a gap of 2 between neighbouring tabs, thus n - 1
        // times, while drawing adds a square to each tab. With two tabs and a height of 16 that is
        // 18 against 32, so the two sums must be kept apart.
        double total = widths + (c.withImages && n ? (n - 1) * (h + 2) : 0);
        std::size_t items = n;
        if (c.withGear) {
            total += h;
            // The action image is an item like a tab: it adds a square of the title height and its
            // own padding of 16 on both sides.
            ++items;
        }
        total += static_cast<double>(items) * 32;
        // With no titles tallest stays 0, so the band is just its padding, 12 high.
        const int band = static_cast<int>(tallest + 12);
        EXPECT_EQ(tabs.bandSize(), QSize(static_cast<int>(total), band));

        // Drawing widths: title + 32, plus a square of the title height
        // with images; contiguous from the centre the measuring found.
        ASSERT_EQ(tabs.rects().size(), n);
        // The start comes from the measured total, not from the widths drawn, and is rounded up: a
        // total of 401 in 600 leaves 99.5 on each side and starts at 100.
        int x = static_cast<int>(std::ceil((600 - total) / 2));
        for (std::size_t i = 0; i < n; ++i) {
            const int w = cell[i] + 32 + (c.withImages ? static_cast<int>(h) : 0);
            EXPECT_EQ(tabs.rects()[i], QRect(x, 0, w, band)) << "tab " << i;
            x += w;
        }
        // This is checked for the cases without an action image too: the square has its place
        // after the last tab whether or not anything is drawn in it.
        EXPECT_EQ(tabs.gearRect(), QRect(x, 0, band, band)) << "the action square follows the last tab";
    }
}

TEST(RepartTabsView, WithoutTitlesOnlyTheBackgroundAndTwoLinesShow)
{
    velmora_test::testApplication();
    VLRepartTabsView tabs(QRect(0, 0, 200, 60));
    tabs.setBackgroundColor(QColor(240, 240, 240));
    tabs.setTopBorderColor(QColor(90, 90, 90));
    tabs.setTitles({}, {}, gear());
    const QImage image = drawn(tabs);
    // No title gives a text height of 0, which leaves the 6 above and 6 below. The second line
    // therefore falls on row 11, the last row of the band.
    EXPECT_EQ(tabs.bandSize().height(), 12);
    EXPECT_TRUE(tabs.rects().empty());
    // Row 0: the top border; row 11: the background darkened by 0.1; the
    // rest the background (the gear got the size 0 x 0).
    std::set<QRgb> rest;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (y == 0) EXPECT_EQ(c, QColor(90, 90, 90)) << x;
            else if (y == 11) {
                // 240 less a tenth of 255, on each component.
                EXPECT_NEAR(c.red(), 240 - 25.5, 1) << x;
                EXPECT_TRUE(c.red() == c.green() && c.green() == c.blue()) << x;
            } else {
                rest.insert(c.rgb());
            }
        }
    // A single colour in the set proves that nothing else was painted, since one stray pixel of
    // the action image would add a second entry.
    EXPECT_EQ(rest, std::set<QRgb>{QColor(240, 240, 240).rgb()});
}

TEST(RepartTabsView, ClicksSelectThroughTheDelegateAndTellItOnce)
{
    Fixture f;
    // The rectangles are looked up on each call, so a position follows the latest drawing and not
    // the one at the start of the test.
    const auto centre = [&](long i) { return f.tabs.rects()[static_cast<std::size_t>(i)].center(); };

    click(f.tabs, centre(2));
    EXPECT_EQ(f.tabs.selectedIndex(), 2);
    EXPECT_EQ(f.page->changes, std::vector<long>{2});
    EXPECT_EQ(f.tabs.contentView(), f.page->views[2].get());
    EXPECT_TRUE(f.page->views[2]->isVisible());

    // The tab already selected: no question, no notice.
    f.page->canSelectAsked.clear();
    click(f.tabs, centre(2));
    EXPECT_EQ(f.page->changes.size(), 1u);
    EXPECT_TRUE(f.page->canSelectAsked.empty());

    // A tab the delegate refuses stays unselected.
    f.page->refused = 3;
    click(f.tabs, centre(3));
    EXPECT_EQ(f.tabs.selectedIndex(), 2);
    EXPECT_EQ(f.page->changes.size(), 1u);

    // A click in the band beside the tabs clears the selection when -1 is
    // allowed, and does nothing otherwise; below the band nothing at all.
    const QPoint beside(2, f.tabs.bandSize().height() / 2);
    f.page->allowNone = false;
    click(f.tabs, beside);
    EXPECT_EQ(f.tabs.selectedIndex(), 2);
    // The point is in the column of the first tab but 20 below the band, so a hit test that looked
    // at x alone would wrongly select tab 0.
    click(f.tabs, QPoint(centre(0).x(), f.tabs.bandSize().height() + 20));
    EXPECT_EQ(f.tabs.selectedIndex(), 2);
    f.page->allowNone = true;
    click(f.tabs, beside);
    EXPECT_EQ(f.tabs.selectedIndex(), -1);
    // Clearing the selection is told to the delegate as -1. The refused clicks in between left no
    // entry, so the list shows exactly the two changes that took effect.
    EXPECT_EQ(f.page->changes, (std::vector<long>{2, -1}));
    EXPECT_EQ(f.tabs.contentView(), nullptr);
    EXPECT_FALSE(f.page->views[2]->isVisible());
    EXPECT_EQ(f.page->views[2]->parent(), nullptr) << "the view leaving the content area is given back";
}

TEST(RepartTabsView, TheActionImageAsksForTheMenuAndNeverSelects)
{
    for (const bool giveMenu : {true, false}) {
        SCOPED_TRACE(giveMenu ? "with a menu" : "without a menu");
        Fixture f;
        f.page->giveMenu = giveMenu;
        f.page->menu.addAction(QStringLiteral("Reset Partition Map…"));
        // Selecting from code sends no notice, so changes is still empty before the click, and an
        // entry found later could come only from the action image.
        f.tabs.selectIndex(1);
        click(f.tabs, f.tabs.gearRect().center());
        EXPECT_EQ(f.page->menuRequests, 1);
        EXPECT_EQ(f.tabs.selectedIndex(), 1);
        EXPECT_TRUE(f.page->changes.empty());
        // The test goes on while the menu is open, so the click must show it without waiting for a
        // choice. A blocking menu would hang here.
        EXPECT_EQ(f.page->menu.isVisible(), giveMenu);
        if (giveMenu) {
            // QRect::bottom() is the last row inside the rectangle, so one more is the first row
            // beneath the square.
            const QPoint under = f.tabs.mapToGlobal(QPoint(f.tabs.gearRect().left(), f.tabs.gearRect().bottom() + 1));
            EXPECT_EQ(f.page->menu.pos(), under) << "the menu opens under the action square";
        }
        // An open popup takes the mouse input in Qt, so it is closed before the next round sends
        // its own click.
        f.page->menu.hide();
    }
    // Without an action image the square is only a place in the band.
    Fixture none(kEditorTitles, false);
    click(none.tabs, none.tabs.gearRect().center());
    EXPECT_EQ(none.page->menuRequests, 0);
}

TEST(RepartTabsView, TheActionImageTakesTheTextColourOfThePalette)
{
    Fixture f;
    // Light comes back after dark to catch an action image that was tinted for the dark palette
    // and then kept.
    for (const bool dark : {false, true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        velmora_test::ScopedPalette palette(dark);
        // Qt announces a palette change through events. Running them first lets the strip take up
        // the new colours before it is drawn.
        QApplication::processEvents();
        const QImage image = drawn(f.tabs);
        const auto gearText = velmora_test::drawnText(image, f.tabs.gearRect());
        EXPECT_EQ(gearText.background, f.tabs.backgroundColor());
        // The gear's solid pixels are the text colour of this palette.
        EXPECT_EQ(gearText.text, f.tabs.textColor());
        EXPECT_EQ(gearText.isLight(), dark);
    }
}

TEST(RepartTabsView, HoverFollowsThePointerWhereTheDelegateAllows)
{
    Fixture f;
    move(f.tabs, f.tabs.rects()[1].center());
    EXPECT_EQ(f.tabs.mouseOver(), 1);
    f.page->refused = 4;
    move(f.tabs, f.tabs.rects()[4].center());
    // A refused tab leaves the hover where it was instead of clearing it, so tab 1 stays marked
    // while the pointer is over tab 4.
    EXPECT_EQ(f.tabs.mouseOver(), 1) << "a refused tab does not take the hover";
    f.page->allowNone = false;
    // The point lies outside the tabs, which counts as index -1. As with clicks, the delegate
    // decides whether the hover may be cleared, so the same move has a different result once
    // allowNone is set.
    move(f.tabs, QPoint(1, 100));
    EXPECT_EQ(f.tabs.mouseOver(), 1);
    f.page->allowNone = true;
    move(f.tabs, QPoint(1, 100));
    EXPECT_EQ(f.tabs.mouseOver(), -1);
    move(f.tabs, f.tabs.rects()[0].center());
    QEvent leave(QEvent::Leave);
    // The pointer is put back on tab 0 first, so the -1 that follows is the work of the leave
    // event and not left over from the move before.
    QApplication::sendEvent(&f.tabs, &leave);
    EXPECT_EQ(f.tabs.mouseOver(), -1);
}

TEST(RepartTabsView, ContentViewsFillOrAreCentredAndNoViewEmptiesTheArea)
{
    Fixture f(kEditorTitles, true, QSize(520, 300));
    f.page->stretchIndex = 0;
    f.page->noView = 3;
    f.tabs.selectIndex(0);
    QApplication::processEvents();
    QWidget* area = f.tabs.contentViewSuperview();
    ASSERT_TRUE(area);
    // The content area starts right below the band and takes the remaining height, so its expected
    // rectangle is derived from the measured band and not from a fixed number.
    const int band = f.tabs.bandSize().height();
    EXPECT_EQ(area->geometry(), QRect(0, band, 520, 300 - band)) << "the content area lies under the band";
    EXPECT_EQ(f.page->views[0]->geometry(), QRect(QPoint(0, 0), area->size())) << "stretch: fills the area";
    EXPECT_TRUE(f.page->changes.empty()) << "selectIndex tells nobody";

    f.tabs.selectIndex(1);
    QApplication::processEvents();
    const QRect v = f.page->views[1]->geometry();
    // A pane that does not stretch gets its size hint, raised where the minimum is larger. The
    // label's minimum height of 50 takes effect through this rule.
    EXPECT_EQ(v.size(), f.page->views[1]->sizeHint().expandedTo(f.page->views[1]->minimumSize()));
    // Centres are whole pixels, so an odd remainder may fall on either side. The tolerance of 1
    // allows for that.
    EXPECT_NEAR(v.center().x(), area->width() / 2, 1);
    EXPECT_NEAR(v.center().y(), area->height() / 2, 1);
    EXPECT_FALSE(f.page->views[0]->isVisible());

    f.tabs.selectIndex(3);
    // Selection and content are separate: a tab without a view can be selected, and the former
    // pane is hidden all the same.
    EXPECT_EQ(f.tabs.selectedIndex(), 3);
    EXPECT_EQ(f.tabs.contentView(), nullptr);
    EXPECT_FALSE(f.page->views[1]->isVisible());
    // The highlighted tab follows the selection even without a view: its
    // bar is drawn in the selection colour.
    f.tabs.setTextColorSelection(QColor(200, 0, 0));
    const QImage image = drawn(f.tabs);
    const QRect tab = f.tabs.rects()[3];
    // The bar fills the last three rows of the band, band - 3 to band - 1, so band - 2 is its
    // middle row.
    EXPECT_EQ(image.pixelColor(tab.center().x(), band - 2), QColor(200, 0, 0));

    // updateView asks again for the selected tab's view.
    f.page->viewAsked.clear();
    f.tabs.updateView();
    // Exactly one question is expected, for the selected tab, even though that tab gave no view
    // the first time.
    EXPECT_EQ(f.page->viewAsked, std::vector<long>{3});
}

TEST(RepartTabsView, MeasuresTheContentOnceWithEveryIndexEnabled)
{
    Fixture f;
    f.tabs.setIndexEnabled(2, false);
    // Index -1 answers for the strip as a whole here: disabling the single tab 2 makes it false,
    // while tab 1 remains enabled.
    EXPECT_FALSE(f.tabs.isIndexEnabled(-1));
    EXPECT_FALSE(f.tabs.isIndexEnabled(2));
    EXPECT_TRUE(f.tabs.isIndexEnabled(1));
    // Selecting or setting up may already have asked for views. Both records are emptied so that
    // they hold the questions of the measuring alone.
    f.page->viewAsked.clear();
    f.page->enabledMinusOneWhileAsked.clear();
    // Asking for the size hint sets off the measuring, which visits each index once and in order.
    // Its answer must be taken before the records are examined.
    const QSize hint = f.tabs.sizeHint();
    EXPECT_EQ(f.page->viewAsked, (std::vector<long>{0, 1, 2, 3, 4}));
    for (bool enabled : f.page->enabledMinusOneWhileAsked) EXPECT_TRUE(enabled) << "every index, -1 included";
    EXPECT_FALSE(f.tabs.isIndexEnabled(-1)) << "only while measuring";
    // The last pane is the tallest: at least 80 high.
    const int tallest = f.page->views[4]->sizeHint().expandedTo(f.page->views[4]->minimumSize()).height();
    EXPECT_GE(tallest, 80);
    // The width comes from the band alone, while the height is the band plus the tallest pane.
    EXPECT_EQ(hint, QSize(f.tabs.bandSize().width(), f.tabs.bandSize().height() + tallest));

    // Measured once; new titles re-enable every tab and keep the selection
    // and the height.
    f.tabs.selectIndex(1);
    f.page->viewAsked.clear();
    // Pane 0 would now be the tallest by far at 400. That the hint does not change proves that the
    // stored height is used, and the empty record confirms that no view was asked for.
    f.page->views[0]->setMinimumHeight(400);
    EXPECT_EQ(f.tabs.sizeHint().height(), hint.height());
    EXPECT_TRUE(f.page->viewAsked.empty());
    f.tabs.setTitles(kEditorTitles, {}, gear());
    EXPECT_TRUE(f.tabs.isIndexEnabled(2));
    EXPECT_EQ(f.tabs.selectedIndex(), 1);
    // The stored height survives new titles, so a pane that grows later does not change the hint
    // through setTitles.
    EXPECT_EQ(f.tabs.sizeHint().height(), hint.height());
}

TEST(RepartTabsView, DrawsDisabledTitlesGreySelectionAndHoverBars)
{
    Fixture f;
    f.tabs.setTextColor(QColor(20, 20, 20));
    f.tabs.setDisabledTextColor(QColor(170, 170, 170));
    f.tabs.setTextColorSelection(QColor(0, 0, 200));
    f.tabs.setTextColorMouseOver(QColor(0, 170, 0));
    f.tabs.setBackgroundColor(Qt::white);
    f.tabs.setTopBorderColor(Qt::white);
    f.tabs.setIndexEnabled(1, false);
    f.tabs.selectIndex(3);
    // The hover is put on tab 4 and the selection on tab 3, so each bar colour can be checked
    // without the other state covering it.
    move(f.tabs, f.tabs.rects()[4].center());
    const QImage image = drawn(f.tabs);
    const int band = f.tabs.bandSize().height();
    const auto titleArea = [&](long i) {
        const QRect r = f.tabs.rects()[static_cast<std::size_t>(i)];
        // The area spans rows 1 to band - 5. In a band of 28 that is 1 to 23, with the bar on 25
        // to 27 and row 24 left for the separate check that the bar has only three rows.
        return QRect(r.left(), 1, r.width(), band - 5); // below the top line, above the bar
    };
    struct Case {
        long tab;
        QColor title;
        std::optional<QColor> bar;
    };
    // The four cases show that selection colours both title and bar, while hover colours the bar
    // alone: the title of tab 4 keeps the normal text colour.
    for (const Case& c : {Case{0, QColor(20, 20, 20), std::nullopt}, Case{1, QColor(170, 170, 170), std::nullopt},
                          Case{3, QColor(0, 0, 200), QColor(0, 0, 200)}, Case{4, QColor(20, 20, 20), QColor(0, 170, 0)}}) {
        SCOPED_TRACE(c.tab);
        const auto text = velmora_test::drawnText(image, titleArea(c.tab));
        EXPECT_EQ(text.background, QColor(Qt::white));
        EXPECT_EQ(text.text, c.title);
        const QRect r = f.tabs.rects()[static_cast<std::size_t>(c.tab)];
        for (int y = band - 3; y < band; ++y) {
            if (c.bar) {
                // 3 rows at the band's lower edge, inset by 8 on each side.
                EXPECT_EQ(image.pixelColor(r.left() + 8, y), *c.bar) << y;
                // QRect::right() is the last column inside the tab, so right() - 8 mirrors left()
                // + 8. The columns one step further out must already be free of the bar colour.
                EXPECT_EQ(image.pixelColor(r.right() - 8, y), *c.bar) << y;
                EXPECT_NE(image.pixelColor(r.left() + 7, y), *c.bar) << y;
                EXPECT_NE(image.pixelColor(r.right() - 7, y), *c.bar) << y;
            } else {
                // A tab without a bar is tested against both bar colours, because either a
                // misplaced selection or a misplaced hover would be an error.
                for (const QColor& barColour : {QColor(0, 0, 200), QColor(0, 170, 0)})
                    EXPECT_NE(image.pixelColor(r.center().x(), y), barColour) << y;
            }
        }
        // For tabs without a bar the fallback is a colour that the test sets nowhere, so the check
        // has something harmless to differ from.
        EXPECT_NE(image.pixelColor(r.center().x(), band - 4), c.bar.value_or(QColor(1, 2, 3))) << "only 3 rows";
    }
}

TEST(RepartTabsView, SideViewDrawsALineAlongItsRightEdge)
{
    velmora_test::testApplication();
    VLRepartTabsSideView side(QRect(0, 0, 300, 120));
    side.setTopBorderColor(QColor(10, 120, 10));
    side.setBackgroundColor(QColor(230, 230, 250));
    side.setTitles({"Info"}, {}, QImage());
    const QImage image = drawn(side);
    // Column 299 is the last of 300. The three rows lie at the top, in between and at the bottom,
    // so the line must run the full height, through the band as well.
    for (int y : {0, 30, 119}) EXPECT_EQ(image.pixelColor(299, y), QColor(10, 120, 10)) << y;
    // The neighbouring column already has the background colour, which makes the line one pixel
    // wide at this row.
    EXPECT_EQ(image.pixelColor(298, 60), QColor(230, 230, 250));
}

TEST(RepartTabsView, AssistiveTechnologyReadsTabsAndPressesThem)
{
    Fixture f;
    f.tabs.setIndexEnabled(4, false);
    f.tabs.selectIndex(0);
    QAccessibleInterface* strip = QAccessible::queryAccessibleInterface(&f.tabs);
    ASSERT_TRUE(strip);
    EXPECT_EQ(strip->role(), QAccessible::PageTabList);
    EXPECT_FALSE(strip->text(QAccessible::Name).isEmpty());
    // The tabs, the action button, then the content view shown.
    ASSERT_EQ(strip->childCount(), 7);
    for (int i = 0; i < 5; ++i) {
        QAccessibleInterface* tab = strip->child(i);
        ASSERT_TRUE(tab);
        EXPECT_EQ(tab->role(), QAccessible::PageTab);
        EXPECT_EQ(tab->text(QAccessible::Name), kEditorTitles[i]);
        EXPECT_EQ(tab->state().selected, i == 0);
        EXPECT_EQ(tab->state().disabled, i == 4);
        // The lookup must work in both directions, from index to tab and back, for a screen reader
        // to move between neighbours.
        EXPECT_EQ(strip->indexOfChild(tab), i);
        const QRect r = f.tabs.rects()[static_cast<std::size_t>(i)];
        // Accessible rectangles are in screen coordinates, so the tab's corner is mapped to the
        // screen while its size stays the same.
        EXPECT_EQ(tab->rect(), QRect(f.tabs.mapToGlobal(r.topLeft()), r.size()));
    }
    QAccessibleInterface* action = strip->child(5);
    EXPECT_EQ(action->role(), QAccessible::ButtonMenu);
    EXPECT_EQ(action->text(QAccessible::Name), QStringLiteral("Actions"));
    // The last child is the pane's own widget, which keeps its contents reachable through the
    // strip.
    EXPECT_EQ(strip->child(6)->object(), f.page->views[0].get());

    // Pressing a tab selects it as a click does (through the delegate,
    // with a notice).
    auto* press = strip->child(2)->actionInterface();
    ASSERT_TRUE(press);
    press->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(f.tabs.selectedIndex(), 2);
    // The earlier selectIndex(0) left no entry, so the single 2 shows that the press took the
    // route of a click and not that of a call from code.
    EXPECT_EQ(f.page->changes, std::vector<long>{2});
    f.page->refused = 3;
    // The delegate can refuse a press as it refuses a click, and the selection then stays on tab
    // 2.
    strip->child(3)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(f.tabs.selectedIndex(), 2);
    action->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
    // The action goes through the same delegate request as a click on the image, and it opens the
    // menu, which is closed again below.
    EXPECT_EQ(f.page->menuRequests, 1);
    f.page->menu.hide();

    velmora_test::expectEveryControlNamed(&f.tabs);
}

TEST(RepartTabsView, Screenshots)
{
    Fixture f(kEditorTitles, true, QSize(560, 200));
    f.tabs.setIndexEnabled(1, false);
    f.tabs.setIndexEnabled(2, false);
    f.tabs.selectIndex(0);
    QApplication::processEvents(); // the platform's leave for a pointer that is elsewhere
    // Add selected, Move under the pointer, Delete and Resize disabled.
    const auto written = velmora_test::saveScreenshots(f.tabs, "views", "repart-tabs", [&] { f.tabs.setMouseOver(3); });
    EXPECT_EQ(written.size(), 4u);
}

} // namespace
