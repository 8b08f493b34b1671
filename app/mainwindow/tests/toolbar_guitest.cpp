// The main window's toolbar over a page list with its shared history: the
// items, their names and tooltips, Back and Forward following the history,
// "Show All" and its Escape key, the activity button, hiding and showing
// items, and the action button's painted bezel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMainWindow>
#include <QTest>

#include <filesystem>

#include "app/mainwindow/action_button.h"
#include "app/mainwindow/toolbar_controller.h"
#include "app/presentation/presentation_manager.h"
#include "app/presentation/task_activity_controller.h"
#include "app/presentation/tool_page_support.h"
#include "app/presentation/tool_presentation.h"
#include "app/presentation/tool_presentation_history.h"
#include "app/tool_selection.h"
#include "platform/foundation/run_loop.h"
#include "platform/qt/tests/support/screenshots.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace toolbar_tests {

// A page with a list of tools: the selection is all it keeps.
class ListPage : public VLPresentationController, public VLToolPresentationController {
public:
    std::string name() const override { return "ListPage"; }
    // Just records the tool: the item and the flag are ignored and nothing is run.
    void selectAndRunTool(const std::string& tool, const QVariant&, bool) override { setSelectedTool(tool); }
    QVariant representedItem() const override { return representedObject(); }
    // An empty string is reported as no selection. The toolbar's Show All sets exactly that, so a
    // tool followed by Show All reads back as nullopt.
    std::optional<std::string> selectedTool() const override
    {
        return tool_.empty() ? std::nullopt : std::optional<std::string>(tool_);
    }
    // Stores the tool before posting, because the toolbar's observer reads selectedTool() while it
    // handles the notification. The sender comes from `self`, which addPage fills in; without it
    // the notification would carry a null sender.
    void setSelectedTool(const std::string& tool) override
    {
        tool_ = tool;
        ns::NotificationCenter::defaultCenter().post(VLToolPresentationControllerDidChangeToolNotification,
                                                     std::static_pointer_cast<VLPresentationController>(self.lock()));
    }
    // Weak, so that the page doesn't keep itself alive.
    std::weak_ptr<ListPage> self;

private:
    std::string tool_;
};

// The overview: a page without tools.
class OverviewPage : public VLPresentationController {
public:
    std::string name() const override { return "OverviewPage"; }
};

// Drives two loops at once: the main run loop does the waiting, and Qt's events are handled each
// time the condition is checked. Returns false if the condition doesn't hold within 5 seconds.
bool pumpUntil(const std::function<bool()>& done)
{
    return velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] {
        QApplication::processEvents();
        return done();
    }, std::chrono::seconds(5));
}

class MainToolbar : public ::testing::Test {
protected:
    void SetUp() override
    {
        pages = std::make_shared<VLPresentationManager>();
        // Made before the toolbar is attached, so the toolbar's first validation already finds a
        // shared history to follow.
        history = VLToolPresentationHistoryManager::sharedPresentationHistoryWithPresentationManager(pages, &menus);
        // The window's part: a selection makes its page current.
        selections = ns::NotificationCenter::defaultCenter().addObserver(
            velmora::kVLSelectToolNotification, nullptr, nullptr, [this](const ns::Notification& n) {
                // A notification without a path, or with one that belongs to no page, leaves the
                // current page as it is. The comparison works because addPage builds its
                // represented object with the same folder() call.
                const auto path = n.userInfo().string(velmora::kVLSelectionPathKey);
                for (const auto& p : pages->allPresentations())
                    if (path && p->representedObject() == folder(*path)) pages->setCurrent(p);
            });
        window.resize(900, 200);
        controller = VL4MainWindowToolbarController::attachToolbarToWindow(&window);
        window.show();
    }
    void TearDown() override
    {
        // The order matters. The observer's callback uses this fixture, so it goes first. Closing
        // the window makes the toolbar controller drop its observers, which it reaches through the
        // history, so the history has to be alive until then. The shared history is reset last, so
        // the next test starts with a new one.
        ns::NotificationCenter::defaultCenter().removeObserver(selections);
        window.close();
        history.reset();
        VLToolPresentationHistoryManager::resetSharedPresentationHistory();
    }
    QVariant folder(const std::string& path) { return VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(path))); }
    // Creates a real folder under the scratch directory and registers a page for it. `self` is set
    // before the page is added, so it can already name itself as sender when others see it.
    std::shared_ptr<ListPage> addPage(const std::string& name)
    {
        const std::string path = dir.path() + "/" + name;
        std::filesystem::create_directories(path);
        auto page = std::make_shared<ListPage>();
        page->self = page;
        page->setRepresentedObject(folder(path));
        pages->addPresentation(page);
        return page;
    }
    // Gives both loops four turns without waiting, so work that one loop queues on the other gets
    // its chance. It serves checks that something has not changed, where pumpUntil would have no
    // condition to wait for.
    void settle()
    {
        for (int i = 0; i < 4; ++i) {
            QApplication::processEvents();
            velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(0));
        }
    }

    velmora_test::ScratchDir dir{"toolbar"};
    QMenuBar menus;
    QMainWindow window;
    std::shared_ptr<VLPresentationManager> pages;
    std::shared_ptr<VLToolPresentationHistoryManager> history;
    ns::NotificationCenter::ObserverToken selections;
    // Not owned here: the controller is a child of `window` and is deleted with it.
    VL4MainWindowToolbarController* controller = nullptr;
};

TEST_F(MainToolbar, HoldsItsFourItemsInOrderWithTheirNamesAndTooltips)
{
    ASSERT_NE(controller, nullptr);
    // A second attach must return the controller already there and not build a second toolbar.
    EXPECT_EQ(VL4MainWindowToolbarController::attachToolbarToWindow(&window), controller) << "attached once";
    QToolBar* bar = window.findChild<QToolBar*>("mainToolbar");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar, controller->toolbarController()->toolbar());
    EXPECT_FALSE(bar->isMovable());
    EXPECT_EQ(bar->toolButtonStyle(), Qt::ToolButtonIconOnly);
    EXPECT_EQ(window.toolBarArea(bar), Qt::TopToolBarArea);
    EXPECT_EQ(controller->toolbarController()->visibleItemIdentifiers(),
              (QStringList{"Back/Forward", "Show All", "NSToolbarFlexibleSpaceItem", "Actvity"}));

    struct Expect {
        QWidget* widget;
        const char* name;
        const char* tooltip;
        int width;
        int height;
    };
    // The Back and Forward sizes are fixed in the code that builds them. The width of Show All
    // follows from its text and font, so it is worked out here the same way, as the size hint plus
    // 16.
    const Expect expected[] = {
        {controller->backButton(), "Back", "Go back.", 30, 25},
        {controller->forwardButton(), "Forward", "Go forward.", 30, 25},
        {controller->showAllButton(), "Show All", "Show all applicable utilities.",
         controller->showAllButton()->sizeHint().width() + 16, 25},
        {controller->activityButton(), "Activity", "Show/hide activity.", 32, 32},
    };
    for (const auto& e : expected) {
        ASSERT_NE(e.widget, nullptr) << e.name;
        EXPECT_EQ(e.widget->accessibleName().toStdString(), e.name);
        EXPECT_EQ(e.widget->toolTip().toStdString(), e.tooltip) << e.name;
        EXPECT_EQ(e.widget->size(), QSize(e.width, e.height)) << e.name;
        EXPECT_TRUE(e.widget->isVisible()) << e.name;
    }
    EXPECT_EQ(controller->backButton()->parentWidget(), controller->forwardButton()->parentWidget()) << "joined";
    // The width is the two buttons and the side margins: 4 + 30 + 30 + 4 = 68.
    EXPECT_EQ(controller->backButton()->parentWidget()->size(), QSize(68, 25));
    EXPECT_FALSE(controller->backButton()->parentWidget()->accessibleName().isEmpty());
    auto* escape = window.findChild<QAction*>("showAllShortcut");
    ASSERT_NE(escape, nullptr);
    EXPECT_EQ(escape->shortcut(), QKeySequence(Qt::Key_Escape));
    // The flexible space takes the free width: the activity button sits at
    // the toolbar's right end.
    const QPoint activityRight = controller->activityButton()->mapTo(bar, QPoint(controller->activityButton()->width(), 0));
    // The right edge of the button is measured in the toolbar's coordinates. On a bar 900 wide it
    // must lie beyond 860, which leaves some room for the style's own margins.
    EXPECT_GT(activityRight.x(), bar->width() - 40);
    velmora_test::saveScreenshots(window, "mainwindow", "toolbar");
}

TEST_F(MainToolbar, BackAndForwardFollowTheHistory)
{
    auto p = addPage("P");
    auto q = addPage("Q");
    EXPECT_FALSE(controller->backButton()->isEnabled()) << "no history";
    EXPECT_FALSE(controller->forwardButton()->isEnabled());
    // Pressing either without history does nothing.
    QTest::mouseClick(controller->forwardButton(), Qt::LeftButton);
    pages->setCurrent(p);
    settle();
    EXPECT_FALSE(controller->backButton()->isEnabled()) << "one entry";
    // A click on a disabled button is dropped by Qt, so the page must still be P after both loops
    // have run.
    QTest::mouseClick(controller->backButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(pages->current(), p);
    pages->setCurrent(q);
    settle();
    EXPECT_TRUE(controller->backButton()->isEnabled());
    EXPECT_FALSE(controller->forwardButton()->isEnabled());

    QTest::mouseClick(controller->backButton(), Qt::LeftButton);
    // The page can become current before the history has finished its step, so the wait covers
    // both conditions.
    ASSERT_TRUE(pumpUntil([&] { return pages->current() == p && !history->historySelectionInProgress(); }));
    // The index counts back from the newest visit. With P visited and then Q, Q has index 0 and P
    // has 1, so Back leads to 1 and Forward returns to 0.
    EXPECT_EQ(history->historyIndex(), 1u);
    EXPECT_FALSE(controller->backButton()->isEnabled()) << "at the oldest entry";
    EXPECT_TRUE(controller->forwardButton()->isEnabled());

    QTest::mouseClick(controller->forwardButton(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return pages->current() == q && !history->historySelectionInProgress(); }));
    EXPECT_EQ(history->historyIndex(), 0u);
    EXPECT_TRUE(controller->backButton()->isEnabled());
    EXPECT_FALSE(controller->forwardButton()->isEnabled());

    // A sheet over the window stops navigation, and the buttons with it.
    history->setNavigationEnabled(false);
    // No events are handled between the switch and the check: the buttons must follow the change
    // of the history's own items directly.
    EXPECT_FALSE(controller->backButton()->isEnabled());
    history->setNavigationEnabled(true);
    EXPECT_TRUE(controller->backButton()->isEnabled());
}

TEST_F(MainToolbar, ShowAllAndEscapeClearAToolPagesSelectionAndDoNothingOnTheOverview)
{
    auto page = addPage("P");
    auto overview = std::make_shared<OverviewPage>();
    pages->addPresentation(overview);
    pages->setCurrent(page);
    settle();
    EXPECT_FALSE(controller->showAllButton()->isEnabled()) << "no tool selected";
    page->setSelectedTool("com.kestrunelabs.tool.speed");
    // The button is checked right after the selection, so the page's notification must reach the
    // toolbar while it is being posted.
    EXPECT_TRUE(controller->showAllButton()->isEnabled());
    QTest::mouseClick(controller->showAllButton(), Qt::LeftButton);
    EXPECT_EQ(page->selectedTool(), std::nullopt);
    EXPECT_FALSE(controller->showAllButton()->isEnabled());

    page->setSelectedTool("com.kestrunelabs.tool.speed");
    window.activateWindow();
    // Qt delivers a window shortcut just to the active window, so the key press would be lost if
    // the window weren't active yet.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    settle();
    ASSERT_TRUE(controller->showAllButton()->isEnabled());
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_EQ(page->selectedTool(), std::nullopt) << "Escape presses Show All";

    // On the overview the action leaves everything as it is.
    page->setSelectedTool("com.kestrunelabs.tool.speed");
    pages->setCurrent(overview);
    settle();
    EXPECT_FALSE(controller->showAllButton()->isEnabled());
    // Called directly, since a click on the disabled button would never get there. The overview
    // isn't a tool page, so nothing is cleared: page P keeps its tool even though it is no longer
    // current. The button must also still be left in a valid state by the validation at the end.
    controller->showAll(controller->showAllButton());
    EXPECT_EQ(page->selectedTool(), std::optional<std::string>("com.kestrunelabs.tool.speed"));
    EXPECT_EQ(pages->current(), overview);
}

TEST_F(MainToolbar, TheActivityButtonOpensAndClosesThePanel)
{
    auto* activity = VLTaskActivityController::sharedActivityController();
    // The activity controller is shared by the process, so a panel left open would turn the first
    // click below into a close.
    if (activity->isVisible()) activity->performClose();
    ASSERT_TRUE(pumpUntil([&] { return !activity->isVisible(); }));
    const QImage icon = VLTaskActivityController::toolbarIcon();
    EXPECT_FALSE(controller->activityButton()->icon().isNull());
    // Images of different formats never compare equal, so the pixmap is converted to the icon's
    // format first.
    EXPECT_EQ(controller->activityButton()->icon().pixmap(icon.size()).toImage().convertToFormat(icon.format()), icon)
        << "the drawn list symbol";
    QTest::mouseClick(controller->activityButton(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return activity->isVisible(); }));
    ASSERT_NE(activity->popover(), nullptr);
    EXPECT_TRUE(activity->popover()->isVisible());
    controller->toggleTaskActivity(controller->activityButton());
    ASSERT_TRUE(pumpUntil([&] { return !activity->isVisible(); }));
}

TEST_F(MainToolbar, HiddenItemsLeaveTheToolbarAndComeBackInTheirPlace)
{
    VLToolbarController* items = controller->toolbarController();
    const QStringList all{"Back/Forward", "Show All", "NSToolbarFlexibleSpaceItem", "Actvity"};
    // `true` means hide here. An identifier that isn't registered must not be remembered as hidden
    // either.
    items->setItemWithIdentifier("Nothing", true);
    EXPECT_EQ(items->visibleItemIdentifiers(), all) << "an unknown identifier changes nothing";
    EXPECT_FALSE(items->isHidden("Nothing"));
    items->setItemWithIdentifier("Show All", false);
    EXPECT_EQ(items->visibleItemIdentifiers(), all) << "showing a shown item changes nothing";

    items->setItemWithIdentifier("Show All", true);
    EXPECT_EQ(items->visibleItemIdentifiers(), (QStringList{"Back/Forward", "NSToolbarFlexibleSpaceItem", "Actvity"}));
    EXPECT_EQ(items->firstIndexOfVisibleItemWithIdentifier("Show All"), -1);
    // Both leading items are now off the toolbar. Show All comes back first and must land before
    // the flexible space, the next default item still there. Back/Forward then goes before Show
    // All, which restores the full order.
    items->setItemWithIdentifier("Back/Forward", true);
    items->setItemWithIdentifier("Show All", false);
    EXPECT_EQ(items->visibleItemIdentifiers(), (QStringList{"Show All", "NSToolbarFlexibleSpaceItem", "Actvity"}))
        << "before the next default item shown, with one before it hidden";
    items->setItemWithIdentifier("Back/Forward", false);
    EXPECT_EQ(items->visibleItemIdentifiers(), all);
    EXPECT_EQ(items->firstIndexOfVisibleItemWithIdentifier("Actvity"), 3);
    // Lets the toolbar lay itself out, so the button put back is really shown before its
    // visibility is checked.
    QApplication::processEvents();
    EXPECT_TRUE(controller->showAllButton()->isVisible());
}

TEST(ActionButton, FillsItsInsetRoundedBezelWithItsColourOrItsGradient)
{
    VLActionButton button;
    button.resize(120, 32);
    button.setBackgroundColor(QColor(200, 30, 40));
    const QImage plain = button.grab().toImage();
    const double ratio = plain.devicePixelRatio();
    // Takes positions in widget points and scales them to the image's pixels: at a ratio of 2,
    // (20, 16) reads pixel (40, 32).
    auto at = [&](const QImage& image, int x, int y) { return image.pixelColor(int(x * ratio), int(y * ratio)); };
    EXPECT_EQ(at(plain, 20, 16), QColor(200, 30, 40)) << "inside the inset rectangle";
    EXPECT_NE(at(plain, 20, 1), QColor(200, 30, 40)) << "the 3-point margin keeps the bezel";
    EXPECT_NE(at(plain, 1, 1), QColor(200, 30, 40)) << "rounded corner";

    button.setGradientStartColor(QColor(0, 0, 255), QColor(0, 255, 0));
    const QImage gradient = button.grab().toImage();
    // The two samples are the outermost columns inside the 3-point margin: 3 on the left and 120 -
    // 3 - 1 = 116 on the right. The limits of 230 and 25 leave room for the blend that has already
    // begun there.
    const QColor left = at(gradient, 3, 16);
    const QColor right = at(gradient, 116, 16);
    EXPECT_GT(left.blue(), 230) << "the first colour on the left";
    EXPECT_LT(left.green(), 25);
    EXPECT_GT(right.green(), 230);
    EXPECT_LT(right.blue(), 25);
    // Both gradient colours have no red, while the background colour set earlier has 200. Any red
    // in the middle would mean that colour still shows through.
    EXPECT_EQ(gradient.pixelColor(int(60 * ratio), int(16 * ratio)).red(), 0) << "the colour is not used";
    button.setText("Go");
    button.makeTitleBold();
    EXPECT_TRUE(button.font().bold());
}

} // namespace toolbar_tests
