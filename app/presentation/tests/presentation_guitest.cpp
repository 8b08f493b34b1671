// Pages and their manager, the page chrome's geometry, and the content
// layout styles of windows.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include <string>
#include <vector>

#include "app/presentation/content_layout_manager.h"
#include "app/presentation/presentation_controller.h"
#include "app/presentation/presentation_manager.h"
#include "app/presentation/presentation_view.h"
#include "platform/foundation/notification_center.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "uikit/theme.h"

namespace {

using Page = VLPresentationManager::Page;

// A page that records what its manager and factory do to it. The name is the same for all
// instances, so tests tell pages apart by the label, while the public counters show how often
// update ran and under which theme.
class NamedPage : public VLPresentationController {
public:
    explicit NamedPage(std::string label) : label_(std::move(label)) {}
    std::string name() const override { return "TestPresentation"; }
    const std::string& label() const { return label_; }
    int updates = 0;
    void update() override
    {
        ++updates;
        // Reads the theme that is current during the call, not later. A test can therefore tell
        // that a theme was in force while the page updated even after it has been popped again.
        themeSeen = KTUITheme::currentTheme();
    }
    std::shared_ptr<KTUITheme> themeSeen;

private:
    std::string label_;
};

// Gives "-" for no page, so a change from nothing to A reads "->A". The cast is unchecked: a
// non-null page passed here must be a NamedPage.
std::string labelOf(const Page& page)
{
    if (!page) return "-";
    return static_cast<NamedPage&>(*page).label();
}

// Keeps the manager's change reports as text in the order they arrive. The handler captures this,
// so the recorder must stay where it is for as long as the manager may still report.
struct Recorder {
    std::vector<std::string> changes; // "previous>current"
    void attach(VLPresentationManager& m)
    {
        m.setChangeHandler([this](const Page& previous, const Page& current) {
            changes.push_back(labelOf(previous) + ">" + labelOf(current));
        });
    }
};

// A manager holding pages named by the letters of names, the one at
// current made current before the recorder starts.
std::vector<Page> fill(VLPresentationManager& m, const std::string& names, long current)
{
    std::vector<Page> pages;
    for (char c : names) {
        pages.push_back(std::make_shared<NamedPage>(std::string(1, c)));
        m.addPresentation(pages.back());
    }
    // A negative current skips the call and leaves the manager with no current page. Any other
    // value must be a valid index into names, as nothing checks it here.
    if (current >= 0) m.setCurrent(pages[static_cast<std::size_t>(current)]);
    return pages;
}

// Runs one step per row on a fresh manager, so no row depends on another. Both the final page and
// the reports are checked, since a step could end on the right page yet report wrongly or twice.
TEST(PresentationManager, MovesAndRemovesAsTheTableSays)
{
    velmora_test::testApplication();
    struct Case {
        const char* what;
        std::string pages;
        long current;
        std::function<void(VLPresentationManager&, std::vector<Page>&)> step;
        std::string expectedCurrent;
        // Compared whole, so an empty list demands that the handler was not called at all.
        std::vector<std::string> expectedChanges;
    };
    // The removal rows fit an index that stays put while the list closes up, followed by a step
    // forward. Taking B from index 1 of A, B, C leaves C there, and the step wraps to A: "C>A",
    // with B in no report. Taking C from index 2 leaves nothing at that index, hence "->A".
    const std::vector<Case> cases = {
        {"remove the current B of A, B, C", "ABC", 1, [](auto& m, auto& p) { m.removePresentation(p[1]); }, "A",
         {"C>A"}},
        {"remove the current B of A, B, C, D", "ABCD", 1, [](auto& m, auto& p) { m.removePresentation(p[1]); }, "D",
         {"C>D"}},
        {"remove the current last page", "ABC", 2, [](auto& m, auto& p) { m.removePresentation(p[2]); }, "A",
         {"->A"}},
        {"remove a page that is not current", "ABC", 2, [](auto& m, auto& p) { m.removePresentation(p[0]); }, "C",
         {}},
        {"remove a page that is not listed", "AB", 0,
         [](auto& m, auto&) { m.removePresentation(std::make_shared<NamedPage>("X")); }, "A", {}},
        {"next wraps from the last", "ABC", 2, [](auto& m, auto&) { m.next(); }, "A", {"C>A"}},
        {"previous wraps from the first", "ABC", 0, [](auto& m, auto&) { m.previous(); }, "C", {"A>C"}},
        {"next with one page does nothing", "A", 0, [](auto& m, auto&) { m.next(); }, "A", {}},
        {"previous with one page does nothing", "A", 0, [](auto& m, auto&) { m.previous(); }, "A", {}},
        {"next with none current goes to the first", "AB", -1, [](auto& m, auto&) { m.next(); }, "A", {"->A"}},
        {"first when the first is current reports nothing", "ABC", 0, [](auto& m, auto&) { m.first(); }, "A", {}},
        {"first from the middle", "ABC", 1, [](auto& m, auto&) { m.first(); }, "A", {"B>A"}},
        {"first with none current", "ABC", -1, [](auto& m, auto&) { m.first(); }, "A", {"->A"}},
        {"setCurrent with the current page reports nothing", "ABC", 1, [](auto& m, auto& p) { m.setCurrent(p[1]); },
         "B", {}},
        {"setCurrent with an unlisted page changes nothing", "ABC", 1,
         [](auto& m, auto&) { m.setCurrent(std::make_shared<NamedPage>("X")); }, "B", {}},
        {"setCurrent moves to a listed page", "ABC", 0, [](auto& m, auto& p) { m.setCurrent(p[2]); }, "C", {"A>C"}},
    };
    for (const Case& c : cases) {
        // Adds the row's description to a failure message, since all rows share the same two
        // checks.
        SCOPED_TRACE(c.what);
        VLPresentationManager m;
        auto pages = fill(m, c.pages, c.current);
        Recorder r;
        r.attach(m);
        c.step(m, pages);
        EXPECT_EQ(labelOf(m.current()), c.expectedCurrent);
        EXPECT_EQ(r.changes, c.expectedChanges);
    }
}

// Checks two channels side by side: the keys given to the manager's own observer, and the
// notifications posted to the default centre.
TEST(PresentationManager, AnnouncesCountAndCurrentAndPostsAroundChanges)
{
    velmora_test::testApplication();
    VLPresentationManager m;
    std::vector<std::string> keys;
    m.addObserver([&](const std::string& key) { keys.push_back(key); });
    std::vector<std::string> posted;
    auto& centre = ns::NotificationCenter::defaultCenter();
    auto added = centre.addObserver(VLPresentationManagerDidAddPresentationNotification, nullptr, nullptr,
                                    [&](const ns::Notification& n) {
                                        // Reading the count inside the handler fixes the moment of
                                        // the post: "add A count 1" means the page was already in
                                        // the list when the notification went out.
                                        posted.push_back("add " + labelOf(n.objectAs<VLPresentationController>()) +
                                                         " count " + std::to_string(m.count()));
                                    });
    auto removing = centre.addObserver(VLPresentationManagerWillRemovePresentationNotification, nullptr, nullptr,
                                       [&](const ns::Notification& n) {
                                           // Before anything changed.
                                           posted.push_back("remove " +
                                                            labelOf(n.objectAs<VLPresentationController>()) +
                                                            " count " + std::to_string(m.count()));
                                       });
    // No page is made current here, so the two additions yield two "count" keys and no "current".
    auto pages = fill(m, "AB", -1);
    EXPECT_EQ(m.currentIndex(), -1);
    EXPECT_EQ(m.current(), nullptr);
    m.first();
    m.removePresentation(pages[1]);
    // The centre outlives this test while the handlers refer to its locals, so both are taken out
    // before those locals go.
    centre.removeObserver(added);
    centre.removeObserver(removing);
    // Two additions, then first(), then the removal of B. B was not current, so its removal adds a
    // "count" but no second "current".
    EXPECT_EQ(keys, (std::vector<std::string>{"count", "count", "current", "count"}));
    EXPECT_EQ(posted, (std::vector<std::string>{"add A count 1", "add B count 2", "remove B count 2"}));
    EXPECT_EQ(m.allPresentations().size(), 1u);
}

TEST(PresentationManager, IndexesAndLookUpByRepresentedObject)
{
    velmora_test::testApplication();
    VLPresentationManager m;
    // C at index 2 is current, so the next index wraps to 0 and the previous is 1. After first()
    // the previous index wraps the other way, from 0 to 2.
    auto pages = fill(m, "ABC", 2);
    EXPECT_EQ(m.nextIndex(), 0);
    EXPECT_EQ(m.previousIndex(), 1);
    m.first();
    EXPECT_EQ(m.previousIndex(), 2);
    pages[1]->setRepresentedObject(QStringLiteral("disk2"));
    pages[2]->setRepresentedObject(QStringLiteral("disk2"));
    // Two pages carry an equal object, and the one earlier in the list is expected.
    EXPECT_EQ(m.presentationWithRepresentedObject(QStringLiteral("disk2")), pages[1]);
    EXPECT_EQ(m.presentationWithRepresentedObject(QStringLiteral("disk9")), nullptr);
    EXPECT_EQ(m.presentationWithRepresentedObject(QVariant()), nullptr) << "a page without an object matches nothing";
}

TEST(PresentationController, MakesRegisteredPagesWithTheirThemePushed)
{
    velmora_test::testApplication();
    VLPresentationController::registerPresentationClass("TestPresentation",
                                                        [] { return std::make_shared<NamedPage>("made"); });
    auto theme = KTUITheme::create();
    theme->setIdentifier("test.page");
    auto page = VLPresentationController::presentationWithName("TestPresentation", QRect(0, 0, 700, 500), theme);
    ASSERT_NE(page, nullptr);
    auto& named = static_cast<NamedPage&>(*page);
    EXPECT_EQ(named.updates, 1) << "awakeFromNib updates once";
    // The page saw the given theme during its update, so the theme was pushed before that update
    // ran. The check further down that it is no longer current covers the other half.
    EXPECT_EQ(named.themeSeen, theme);
    ASSERT_NE(page->presentationView(), nullptr);
    EXPECT_EQ(page->presentationView()->UITheme(), theme);
    EXPECT_EQ(page->presentationView()->size(), QSize(700, 500));
    EXPECT_NE(KTUITheme::currentTheme(), theme) << "popped again";
    page->setRepresentedObject(QStringLiteral("x"));
    // The second update comes from setting the represented object; the first was part of making
    // the page.
    EXPECT_EQ(named.updates, 2);
    EXPECT_EQ(VLPresentationController::presentationWithName("NoSuchPresentation", QRect(), theme), nullptr);
    // The tint is made once and reused.
    EXPECT_FALSE(page->displaysBackgroundEffects());
    page->setDisplaysBackgroundEffects(true);
    // Keeps just the address, so the last check asks for the same object after switching off and
    // on, not for an equal looking one.
    const void* tint = page->presentationView()->backgroundGradient();
    EXPECT_TRUE(page->displaysBackgroundEffects());
    page->setDisplaysBackgroundEffects(false);
    EXPECT_FALSE(page->displaysBackgroundEffects());
    page->setDisplaysBackgroundEffects(true);
    EXPECT_EQ(page->presentationView()->backgroundGradient(), tint);
}

class ChromeTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Qt needs its application object before the first widget is constructed, so this comes
        // before the view is made.
        velmora_test::testApplication();
        chrome = std::make_unique<VLPresentationView>(QRect(0, 0, 800, 600), KTUITheme::create());
        chrome->setTitle(QStringLiteral("Macintosh HD"));
        chrome->setStringValue(QStringLiteral("Internal solid-state drive, 500 GB"));
        content = new QWidget;
        content->setObjectName(QStringLiteral("content"));
        chrome->setContentView(content);
    }
    // Returns a copy of the geometry as it is now. Call it again after changing what is hidden,
    // because an earlier result does not follow the layout.
    QRect backdrop(QWidget* field) { return chrome->backdropForView(field)->geometry(); }

    std::unique_ptr<VLPresentationView> chrome;
    QWidget* content = nullptr;
};

// The left edge is measured back from the right edge of the 800 wide view. Style 1 gives 800 - 261
// = 539, so a 428 wide icon runs past the view's edge, while style 7 gives 372 and ends exactly at
// it.
TEST_F(ChromeTest, PlacesTheIconByTheLayoutStyle)
{
    EXPECT_EQ(chrome->layoutStyle(), 1) << "style 1 after creation";
    const struct {
        long style;
        int leftOfRightEdge;
    } cases[] = {{1, 261}, {0, 226}, {7, 428}};
    for (const auto& c : cases) {
        chrome->setLayoutStyle(c.style);
        const QRect icon = chrome->iconLayerFrame();
        EXPECT_EQ(chrome->width() - icon.left(), c.leftOfRightEdge) << "style " << c.style;
        EXPECT_EQ(icon.top(), 36);
        EXPECT_EQ(icon.size(), QSize(428, 428));
    }
}

TEST_F(ChromeTest, PutsTheContentUnderTheBackdropsOfTheLinesThatShow)
{
    struct Case {
        bool titleHidden, stringHidden;
        int expectedTop; // -1: computed from a backdrop below
    };
    auto* title = chrome->titleView();
    auto* text = chrome->textView();
    // Both lines: 4 under the description's backdrop.
    chrome->setTitleHidden(false);
    chrome->setStringHidden(false);
    // QRect::bottom() is the last row inside the rectangle, so the added 1 gives the first row
    // below it and the 4 is the real gap. A backdrop ending at row 49 puts the content at 54.
    EXPECT_EQ(content->geometry().top(), backdrop(text).bottom() + 1 + 4);
    EXPECT_EQ(title->geometry().top(), 10);
    // The 12 lies between the fields, not the backdrops.
    EXPECT_EQ(text->geometry().top(), title->geometry().bottom() + 1 + 12);
    // Only the description: 6 under its backdrop, which now starts 12 from the top.
    chrome->setTitleHidden(true);
    // With the title hidden the description moves up: its top is now measured from the chrome, not
    // from the title.
    EXPECT_EQ(text->geometry().top(), 12);
    EXPECT_EQ(content->geometry().top(), backdrop(text).bottom() + 1 + 6);
    // Only the title: 6 under the title's backdrop.
    chrome->setTitleHidden(false);
    chrome->setStringHidden(true);
    EXPECT_EQ(content->geometry().top(), backdrop(title).bottom() + 1 + 6);
    // Neither: the chrome's top.
    chrome->setTitleHidden(true);
    EXPECT_EQ(content->geometry().top(), 0);
    EXPECT_EQ(content->geometry().bottom(), chrome->height() - 1);
    EXPECT_EQ(content->geometry().width(), chrome->width());
    // Backdrops are their field grown by 6 and 4 on each side, behind it.
    chrome->setTitleHidden(false);
    // Moves all four edges outwards, so the backdrop is 12 wider and 8 higher than its field.
    EXPECT_EQ(backdrop(title), title->geometry().adjusted(-6, -4, 6, 4));
    EXPECT_EQ(chrome->backdropForView(title)->objectName(), QStringLiteral("pv_title_bg"));
    // The title is centred.
    EXPECT_NEAR(title->geometry().center().x(), chrome->width() / 2, 1);
}

// While the extra view is set, a request to hide the description has no effect. Once the view is
// cleared, the same request is made again and works.
TEST_F(ChromeTest, KeepsTheDescriptionWhileAnAncillaryViewIsSet)
{
    auto* control = new QPushButton(QStringLiteral("Show all"));
    control->setAccessibleName(QStringLiteral("Show all"));
    chrome->setAncillaryView(control);
    chrome->setStringHidden(true);
    EXPECT_FALSE(chrome->stringHidden());
    // The chrome is not shown in this test, so isVisible() would be false for its children.
    // isVisibleTo() asks whether the field would show if the chrome did.
    EXPECT_TRUE(chrome->textView()->isVisibleTo(chrome.get()));
    const QRect textBackdrop = backdrop(chrome->textView());
    EXPECT_EQ(control->geometry().left(), 8);
    // The right edge plus 1 is the first free column, so at least 4 columns must stay free before
    // the description's backdrop.
    EXPECT_LE(control->geometry().right() + 1, textBackdrop.left() - 4);
    chrome->setAncillaryView(nullptr);
    chrome->setStringHidden(true);
    EXPECT_TRUE(chrome->stringHidden());
}

TEST_F(ChromeTest, LeavesScreenshotsLightAndDark)
{
    auto theme = chrome->UITheme();
    theme->setObjectForKeyedSubscript(0.3, "VL4UIBackgroundOpacity");
    QImage icon(256, 256, QImage::Format_ARGB32);
    icon.fill(QColor(40, 90, 200));
    chrome->setIcon(icon);
    chrome->setDisplaysBackgroundEffects(true);
    chrome->show();
    velmora_test::saveScreenshots(*chrome, "presentation", "chrome_style1");
    const auto cut = velmora_test::cutLabels(chrome.get());
    EXPECT_TRUE(cut.empty()) << velmora_test::describeCut(cut);
    // Repeats the check for cut labels with pseudo-localised text, to show that the layout also
    // copes with strings other than the original ones.
    chrome->setTitle(velmora_test::pseudoLocalized(chrome->title()));
    chrome->setStringValue(velmora_test::pseudoLocalized(chrome->stringValue()));
    const auto cutLong = velmora_test::cutLabels(chrome.get());
    EXPECT_TRUE(cutLong.empty()) << velmora_test::describeCut(cutLong);
    // A failed EXPECT does not end the test, so this picture is still saved when labels are cut
    // and can show where.
    velmora_test::saveScreenshots(*chrome, "presentation", "chrome_pseudo_localised");
}

TEST(ContentLayoutManager, AttachesOneManagerPerWindowAndAnnouncesIt)
{
    velmora_test::testApplication();
    // No window means the shared default manager with style 1. A real window with nothing attached
    // gets no manager at all, and its style reads as 0.
    const auto shared = VLContentLayoutManager::layoutManagerForWindow(nullptr);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->layoutStyle(), 1);
    EXPECT_EQ(VLContentLayoutManager::layoutManagerForWindow(nullptr), shared) << "the same default every time";

    QWidget window;
    EXPECT_EQ(VLContentLayoutManager::layoutManagerForWindow(&window), nullptr);
    EXPECT_EQ(VLContentLayoutManager::layoutStyleForWindow(&window), 0) << "readers use style 0";

    std::vector<long> heard;
    auto& centre = ns::NotificationCenter::defaultCenter();
    // Observes with this window as the object, and the handler checks that the notification
    // carries the same one.
    auto token = centre.addObserver(VLContentLayoutStyleDidChangeNotification, &window, nullptr,
                                    [&](const ns::Notification& n) {
                                        EXPECT_EQ(n.objectAs<QWidget>().get(), &window);
                                        heard.push_back(n.userInfo().get(VLContentLayoutStyleKey).int64Value(-1));
                                    });
    // The window has no manager yet, so setting a style through the static call must attach one as
    // well as announce the 1.
    VLContentLayoutManager::setLayoutStyle(1, &window);
    EXPECT_EQ(VLContentLayoutManager::layoutStyleForWindow(&window), 1);
    VLContentLayoutManager::registerWindow(&window);
    const auto registered = VLContentLayoutManager::layoutManagerForWindow(&window);
    EXPECT_EQ(registered->layoutStyle(), 0) << "registerWindow replaces the style-1 manager";
    // A change of an attached manager's style tells no one.
    registered->setLayoutStyle(1);
    EXPECT_EQ(VLContentLayoutManager::layoutStyleForWindow(&window), 1);
    // Removed after the silent change above, so that an unwanted announcement would turn up as a
    // third entry in heard.
    centre.removeObserver(token);
    EXPECT_EQ(heard, (std::vector<long>{1, 0}));
    // A child finds its window's manager.
    auto* child = new QWidget(&window);
    // The lookup is given the top-level widget, which window() finds from the child, so the child
    // itself needs no manager.
    EXPECT_EQ(VLContentLayoutManager::layoutManagerForWindow(child->window()), registered);
}

} // namespace
