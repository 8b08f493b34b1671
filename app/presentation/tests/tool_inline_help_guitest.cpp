// The inline help: sections from the registry's paragraphs and the gaps
// between them, the help popover's width, place and link into the help
// book (opened through a QDesktopServices handler of the test's), one
// popover per anchor, and the collapsible groups of style 1.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>

#include <string>
#include <vector>

#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/tool_inline_help.h"
#include "app/presentation/tool_page_support.h"
#include "platform/qt/desktop_services.h"
#include "platform/qt/popover.h"
#include "platform/qt/tests/support/screenshots.h"
#include "tasks/tool_registry.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "uikit/hyperlink_button.h"
#include "uikit/outline_group_row_view.h"
#include "uikit/web_browser.h"

namespace {

using namespace toolpage_test;

constexpr char kPreferenceFilesCheck[] = "631BEAAA-FF9A-4715-916B-D041719A92E7"; // a tool without help

// Collects the visible popovers without depending on who opened them, which lets the tests count
// popovers that displayPopupForTool() does not return.
std::vector<ns::Popover*> openPopovers()
{
    std::vector<ns::Popover*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* p = dynamic_cast<ns::Popover*>(w); p && p->isVisible()) out.push_back(p);
    // A second pass over all widgets adds popover windows that the first list lacks. isWindow()
    // leaves out popovers embedded as plain children, and the search in out keeps one from being
    // counted twice.
    for (QWidget* w : QApplication::allWidgets())
        if (auto* p = dynamic_cast<ns::Popover*>(w); p && p->isVisible() && p->isWindow() &&
                                                       std::find(out.begin(), out.end(), p) == out.end())
            out.push_back(p);
    return out;
}

void closeAll()
{
    // openPopovers() returns its own list, so closing a popover cannot disturb the loop.
    for (auto* p : openPopovers()) p->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class InlineHelp : public testing::Test {
protected:
    void SetUp() override
    {
        velmora_test::testApplication();
        // Pushed for the whole test and popped in TearDown(), so controllers and popovers made in
        // the body find this theme as the current one.
        KTUITheme::pushTheme(mainWindowTheme());
    }
    void TearDown() override
    {
        // The popovers are closed and deleted first, while the theme they were made with is still
        // current. The two overrides are then cleared, so a help folder or system kind set by one
        // test does not reach the next.
        closeAll();
        KTUITheme::popTheme();
        VLSetHelpBookFolder(std::nullopt);
        VLSetLimitedSystemForTesting(std::nullopt);
    }
    // The controller's view laid out at width in a window of its own.
    void show(VLToolInlineHelpViewController& help, int width = 448, int height = 600)
    {
        // The paragraphs wrap, so row heights depend on the width. The default of 448 is the width
        // the popover gives its content, and events are processed so that rows and geometry can be
        // read on return.
        QWidget* v = help.view();
        v->resize(width, height);
        v->show();
        QApplication::processEvents();
    }
};

TEST_F(InlineHelp, ThreeSectionsFromTheRegistryAre30PointsApart)
{
    auto help = VLToolInlineHelpViewController::initWithToolID(kPhysicalCheck, 0);
    ASSERT_TRUE(help);
    show(*help);
    ASSERT_EQ(help->rows().size(), 3u);
    const std::string name = VLToolRegistry::nameOfTool(kPhysicalCheck);
    const std::vector<std::string> titles = {"What is " + name + "?", "Why use " + name + "?",
                                             "How does " + name + " work?"};
    const ns::Dict texts = VLToolRegistry::helpDescriptionsForTool(kPhysicalCheck);
    // The texts are dereferenced directly, so the tool used here needs all three paragraphs in the
    // registry, in the order what, why, how.
    const std::vector<std::string> bodies = {*texts.string(VLToolHelpWhatKey), *texts.string(VLToolHelpWhyKey),
                                             *texts.string(VLToolHelpHowKey)};
    // Running sum of the row heights, which is where the next row has to start. After the last row
    // it is the height of the whole list.
    double y = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& row = help->rows()[i];
        // The cast holds because style 0 makes no group rows: each of the three rows shows a text
        // view.
        auto* text = static_cast<VLInlineHelpTextView*>(row.view);
        ASSERT_TRUE(text->title());
        EXPECT_EQ(text->title()->string().toStdString(), titles[i]);
        EXPECT_EQ(text->body().string().toStdString(), bodies[i]);
        EXPECT_EQ(text->accessibleName().toStdString(), titles[i]);
        // The gap: what the row is taller than its text.
        const double gap = row.height - text->intrinsicContentSize().height();
        // The gap belongs to the row above it, so the first two rows are 30 taller than their text
        // and the last is exactly as tall. A text of 100 in the first row would put the second at
        // 130.
        EXPECT_DOUBLE_EQ(gap, i < 2 ? 30 : 0);
        // Row heights are doubles while widget positions are whole numbers, so up to one point of
        // rounding is accepted.
        EXPECT_NEAR(row.view->geometry().top(), y, 1);
        y += row.height;
        // The body lies below the rule, which lies below the title.
        EXPECT_LT(text->titleField()->geometry().bottom(), text->separatorView()->geometry().top());
        EXPECT_LE(text->separatorView()->geometry().bottom(), text->bodyField()->geometry().top());
        EXPECT_FALSE(text->bodyField()->isTextTruncated()) << "the whole paragraph shows";
    }
    EXPECT_NEAR(help->listView()->height(), y, 1);
}

TEST_F(InlineHelp, ASectionAloneHasNoGapUnderIt)
{
    // Only the "how" text is given, so the other two sections are left out instead of appearing
    // empty. The title is built from the name passed in, not from the registry.
    auto help = VLToolInlineHelpViewController::initWithHelpDescriptions(
        kPhysicalCheck, "Test Tool", ns::Dict{{VLToolHelpHowKey, "It reads every block."}}, 0);
    ASSERT_TRUE(help);
    ASSERT_EQ(help->itemData().size(), 1);
    show(*help);
    ASSERT_EQ(help->rows().size(), 1u);
    auto* text = static_cast<VLInlineHelpTextView*>(help->rows()[0].view);
    EXPECT_EQ(text->title()->string(), "How does Test Tool work?");
    EXPECT_DOUBLE_EQ(help->rows()[0].height, text->intrinsicContentSize().height());
    // With no text at all there is nothing to show and the factory returns null, so callers have
    // to test the result.
    EXPECT_FALSE(VLToolInlineHelpViewController::initWithHelpDescriptions(kPhysicalCheck, "T", ns::Dict{}, 0));
}

TEST_F(InlineHelp, AToolWithoutHelpGetsNoControllerAndNoPopover)
{
    EXPECT_FALSE(VLToolInlineHelpViewController::initWithToolID(kPreferenceFilesCheck, 0));
    QWidget window;
    auto* anchor = new QPushButton(QStringLiteral("?"), &window);
    window.show();
    // With no help to show, the call has to return quietly: no empty popover, and no property on
    // the anchor.
    VLToolInlineHelpViewController::displayPopupForTool(kPreferenceFilesCheck, anchor);
    EXPECT_TRUE(openPopovers().empty());
    EXPECT_FALSE(anchor->property(kInlineHelpPopoverKey).isValid());
}

TEST_F(InlineHelp, ThePopoverIs448WideHangsFromItsAnchorAndOpensOnce)
{
    QWidget window;
    // The window is large and the anchor sits near its top, which leaves room for the popover to
    // open downwards.
    window.resize(900, 700);
    auto* anchor = new QPushButton(QStringLiteral("?"), &window);
    anchor->setGeometry(400, 40, 28, 28);
    window.show();
    QApplication::processEvents();

    VLToolInlineHelpViewController::displayPopupForTool(kPhysicalCheck, anchor);
    auto open = openPopovers();
    ASSERT_EQ(open.size(), 1u);
    ns::Popover* popover = open[0];
    EXPECT_EQ(popover->accessibleName(), "Help");
    ASSERT_TRUE(popover->contentView());
    EXPECT_EQ(popover->contentView()->width(), 448);
    EXPECT_EQ(popover->contentFrame().width(), 448);
    // The popover's window is wider than its content by one kMargin on each side.
    EXPECT_EQ(popover->width(), 448 + 2 * ns::Popover::kMargin);
    // Below the anchor, its arrow on the anchor's middle.
    const QRect anchorGlobal(anchor->mapToGlobal(QPoint(0, 0)), anchor->size());
    EXPECT_TRUE(popover->shownBelow());
    // QRect::bottom() is the last row inside the anchor, so + 1 makes the popover touch it without
    // overlapping. The arrow's tip lies on the same line, 14 points to the right of the left edge
    // of an anchor 28 wide.
    EXPECT_EQ(popover->geometry().top(), anchorGlobal.bottom() + 1);
    EXPECT_EQ(popover->arrowTip(), QPoint(anchorGlobal.left() + anchorGlobal.width() / 2, anchorGlobal.bottom() + 1));
    EXPECT_NEAR(popover->geometry().center().x(), anchorGlobal.center().x(), 1);

    // Its height: the rows and the link's band.
    auto* link = popover->findChild<KTHyperlinkButton*>(QStringLiteral("moreInfoLink"));
    ASSERT_TRUE(link);
    EXPECT_EQ(link->accessibleName(), QString::fromUtf8("More Info\u2026"));
    double rows = 0;
    QWidget* content = popover->contentView();
    for (auto* text : content->findChildren<VLInlineHelpTextView*>(QStringLiteral("helpText")))
        if (text->isVisibleTo(content)) rows += text->height();
    // Below the texts comes a band as high as the link plus 12. The tolerance of 3 covers the
    // rounding of heights to whole points.
    EXPECT_NEAR(content->height(), rows + link->height() + 12, 3);
    EXPECT_EQ(velmora_test::saveScreenshots(*popover, "presentation", "help_popover").size(), 4u);

    // A second request on the same anchor opens nothing.
    VLToolInlineHelpViewController::displayPopupForTool(kPhysicalCheck, anchor);
    EXPECT_EQ(openPopovers().size(), 1u);

    // Once it closed, the anchor may have one again.
    popover->close();
    // The property that marks the anchor as taken has to be gone once the closed popover's
    // deferred delete has run. While it is set, a further request opens nothing.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(anchor->property(kInlineHelpPopoverKey).isValid());
    VLToolInlineHelpViewController::displayPopupForTool(kPhysicalCheck, anchor);
    EXPECT_EQ(openPopovers().size(), 1u);
}

TEST_F(InlineHelp, ThePopoverGoesAboveAnAnchorAtTheScreensFoot)
{
    QWidget window;
    const QRect screen = window.screen()->availableGeometry();
    // Puts a window 100 high on the last rows of the screen: its top is bottom - 99, so its last
    // row is the screen's last. The anchor ends 12 points above that, too little for a popover
    // below it.
    window.setGeometry(screen.left(), screen.bottom() - 99, 600, 100);
    auto* anchor = new QPushButton(QStringLiteral("?"), &window);
    anchor->setGeometry(10, 60, 28, 28);
    window.show();
    QApplication::processEvents();
    VLToolInlineHelpViewController::displayPopupForTool(kPhysicalCheck, anchor);
    auto open = openPopovers();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_FALSE(open[0]->shownBelow());
    const QRect anchorGlobal(anchor->mapToGlobal(QPoint(0, 0)), anchor->size());
    EXPECT_EQ(open[0]->geometry().bottom() + 1, anchorGlobal.top());
    // Centred on the anchor, about 24 points from the screen's left edge, content 448 wide would
    // begin some 200 points off the screen. The popover has to shift to the right while its arrow
    // stays at the anchor.
    EXPECT_GE(open[0]->geometry().left(), screen.left()) << "kept on the screen";
    EXPECT_EQ(open[0]->arrowTip().x(), anchorGlobal.left() + anchorGlobal.width() / 2)
        << "the arrow still points at the anchor";
}

TEST_F(InlineHelp, MoreInfoOpensTheToolsAnchorOfTheHelpBook)
{
    velmora_test::ScratchDir book("help-book");
    velmora_test::writeFile(book.file("index.html"), "<html><body><h2 id=\"physicalcheck\">x</h2></body></html>");
    // The scratch folder takes the place of the help book, so the address opened can be compared
    // with a file the test wrote itself.
    VLSetHelpBookFolder(book.path());
    // Set explicitly, so the address goes to the desktop services on whatever machine the test
    // runs.
    VLSetLimitedSystemForTesting(false);
    // The test's handler of file addresses: a text browser records the
    // address it is told to show.
    QTextBrowser recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "setSource");

    QWidget window;
    auto* anchor = new QPushButton(QStringLiteral("?"), &window);
    window.show();
    VLToolInlineHelpViewController::displayPopupForTool(kPhysicalCheck, anchor);
    auto open = openPopovers();
    ASSERT_EQ(open.size(), 1u);
    auto* link = open[0]->findChild<KTHyperlinkButton*>(QStringLiteral("moreInfoLink"));
    ASSERT_TRUE(link);
    // A real click takes the whole way from the link through the controller to the desktop
    // services, where the recorder receives the address.
    QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(3, link->height() / 2));
    // Unregistered before the recorder goes out of scope, as the handler is registered with a
    // pointer to it.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    const QUrl opened = recorder.source();
    // toLocalFile() gives the path without the fragment, so page and anchor are checked
    // separately. The literal below also pins the registry's identifier.
    EXPECT_EQ(opened.toLocalFile().toStdString(), book.file("index.html"));
    EXPECT_EQ(opened.fragment().toStdString(), VLToolRegistry::helpIdentifierForTool(kPhysicalCheck));
    EXPECT_EQ(opened.fragment(), "physicalcheck");

    // An empty anchor opens nothing.
    QTextBrowser second;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &second, "setSource");
    // Built with an empty tool ID and no popover, so the click handler is called by hand. A fresh
    // recorder is used because the first one already holds an address.
    auto bare = VLToolInlineHelpViewController::initWithHelpDescriptions("", "T", ns::Dict{{VLToolHelpWhatKey, "x"}}, 0);
    bare->linkClicked(QString());
    VLOpenHelpAnchor("");
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    EXPECT_TRUE(second.source().isEmpty());
}

TEST_F(InlineHelp, OnALimitedSystemTheHelpBrowserShowsThePage)
{
    velmora_test::ScratchDir book("help-book");
    velmora_test::writeFile(book.file("index.html"), "<html><body>help</body></html>");
    VLSetHelpBookFolder(book.path());
    VLSetLimitedSystemForTesting(true);
    int handed = 0;
    // Returns true, as an opener that succeeded would, and counts the calls. It refers to a local
    // counter, so the previous opener is put back right after the one call under test.
    auto previous = ns::setURLOpener([&](const QUrl&) {
        ++handed;
        return true;
    });
    VLOpenHelpAnchor("repair");
    ns::setURLOpener(previous);
    EXPECT_EQ(handed, 0) << "nothing goes to the desktop";
    KTWebBrowser* browser = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* b = dynamic_cast<KTWebBrowser*>(w); b && b->isVisible()) browser = b;
    ASSERT_TRUE(browser);
    EXPECT_EQ(browser->homepage(), VLHelpBookURL("repair"));
    VLOpenHelpAnchor("clone");
    // The pointer found after the first call is used again: the second anchor has to change the
    // address of that same browser, not open another.
    EXPECT_EQ(browser->homepage(), VLHelpBookURL("clone")) << "one browser for every anchor";
    // closeAll() closes popovers only, so the browser is closed here and does not stay visible for
    // later tests.
    browser->close();
}

TEST_F(InlineHelp, AStyleOneGroupAloneOpensByItselfAndFillsTheHeight)
{
    auto help = VLToolInlineHelpViewController::initWithTitles({QStringLiteral("About")},
                                                               {QStringLiteral("A plain text.")}, {}, 1);
    ASSERT_TRUE(help);
    // Asking for the view builds it and schedules the opening, which must not happen within this
    // call. That is why the next line expects a closed group.
    help->view();
    EXPECT_FALSE(help->isGroupExpanded(0)) << "it opens on the next turn";
    show(*help, 448, 400);
    // Keeps the event loop turning until the group is open, for two seconds at most, instead of
    // relying on a fixed number of turns.
    ASSERT_TRUE(runUntil([&] { return help->isGroupExpanded(0); }, std::chrono::seconds(2)));
    ASSERT_EQ(help->rows().size(), 2u);
    EXPECT_TRUE(help->rows()[0].group);
    EXPECT_EQ(help->rows()[0].height, 26);
    const int visible = help->scrollView()->viewport()->height();
    // The height comes from the viewport, not from the short text: with 400 visible and a group
    // row of 26, the text row gets 374.
    EXPECT_DOUBLE_EQ(help->rows()[1].height, visible - 26.0) << "the text fills what the group row leaves";
    // The lone group does not react to clicks: it has no button.
    auto* row = static_cast<KTOutlineGroupRowView*>(help->rows()[0].view);
    EXPECT_FALSE(row->target());
}

TEST_F(InlineHelp, TwoGroupsOpenOneAtATime)
{
    auto help = VLToolInlineHelpViewController::initWithTitles(
        {QStringLiteral("One"), QStringLiteral("Two")}, {QStringLiteral("First text."), QStringLiteral("Second text.")},
        {}, 1);
    show(*help, 448, 400);
    // Gives a scheduled opening time to happen. Without this wait the two checks below would pass
    // even if a group opened by itself a turn later.
    settle();
    EXPECT_FALSE(help->isGroupExpanded(0));
    EXPECT_FALSE(help->isGroupExpanded(1)) << "two groups open only when asked";
    help->toggleExpansion(0);
    EXPECT_TRUE(help->isGroupExpanded(0));
    // The rows are now group, text, group. Opening the second group closes the first and gives
    // group, group, text: three rows again, so only the kind of row 1 tells the two states apart.
    EXPECT_EQ(help->rows().size(), 3u);
    help->toggleExpansion(1);
    EXPECT_FALSE(help->isGroupExpanded(0));
    EXPECT_TRUE(help->isGroupExpanded(1));
    EXPECT_EQ(help->rows().size(), 3u);
    EXPECT_TRUE(help->rows()[1].group) << "the second group's text follows it";
    // Toggling the open group closes it and opens no other, which leaves just the two group rows.
    help->toggleExpansion(1);
    EXPECT_FALSE(help->isGroupExpanded(1));
    EXPECT_EQ(help->rows().size(), 2u);
    // The rows' disclosure button toggles its group.
    auto* row = static_cast<KTOutlineGroupRowView*>(help->rows()[0].view);
    ASSERT_TRUE(row->target());
    row->handleDisclosureButtonClick();
    EXPECT_TRUE(help->isGroupExpanded(0));
}

} // namespace
