// The Activity list: its rows for two drives with scripted tasks, watched
// by a model tester while tasks are queued, run, finish and leave; a
// subtask's progress on its top task's row; the grid-line rule; a click on
// a task sends that task's tool selection; the window and the popover
// handing the list to each other; Escape; the toolbar icon's pixels.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QTest>

#include "app/presentation/status_content.h"
#include "app/presentation/task_activity_controller.h"
#include "app/tool_selection.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "tasks/task_controller.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/scratch_dir.h"
#include "uikit/progress_view.h"

namespace task_activity_tests {

using namespace std::chrono_literals;
using vltest::CommandTask;
using vltest::runMainFor;
using vltest::runMainUntil;

// The shared controller lives for the process: its defaults too.
std::shared_ptr<ns::UserDefaults> sharedDefaults()
{
    // The folder is declared before the defaults that live in it, so it is also destroyed after
    // them when the process ends.
    static velmora_test::ScratchDir dir{"activity-shared"};
    static auto defaults = ns::UserDefaults::create("com.kestrunelabs.activity", dir.path());
    return defaults;
}

// Each test gets two drives with a queue each, and drives the list through notifications and
// through tasks whose ends it scripts itself.
class Activity : public vltest::TaskTest {
protected:
    // Members are initialised in the order of their declaration, so the table must stand above the
    // two media that are made with it.
    std::shared_ptr<KTMediaTable> table = KTMediaTable::create();
    std::shared_ptr<KTMedia> first = media_test::makeMedia("sdx", table, [](KTMediaFields& f) { f.e_ioregName = "First"; });
    std::shared_ptr<KTMedia> second = media_test::makeMedia("sdy", table, [](KTMediaFields& f) { f.e_ioregName = "Second"; });
    velmora_test::ScratchDir dir{"activity"};

    // The names given to the queues here are the titles that the heading rows are expected to
    // show.
    void SetUp() override
    {
        TaskTest::SetUp();
        velmora_test::testApplication();
        VLMediaTaskController::controllerForMedia(first)->setName("First drive");
        VLMediaTaskController::controllerForMedia(second)->setName("Second drive");
    }
    // Announces the list of drives as the notification's object. The tests read the rows right
    // after this call without running the main loop, so they rely on the model taking the list in
    // before post returns.
    static void known(KTMediaList media)
    {
        ns::NotificationCenter::defaultCenter().post(VL4UIControllerDidUpdateKnownDisksNotification,
                                                     std::make_shared<KTMediaList>(std::move(media)));
    }
    // Each row as "<kind> <title> | <description> | <grid>".
    static std::vector<std::string> rows(const VLTaskActivityModel& model)
    {
        // A kind that is neither queue nor task is written as "empty". Headings end after their
        // title, since the description and the grid line are compared for the other rows only.
        std::vector<std::string> out;
        for (int row = 0; row < model.rowCount(); ++row) {
            const QModelIndex i = model.index(row);
            const int kind = i.data(VLTaskActivityModel::KindRole).toInt();
            std::string line = kind == VLTaskActivityModel::queueRow  ? "queue "
                               : kind == VLTaskActivityModel::taskRow ? "task "
                                                                      : "empty ";
            line += i.data().toString().toStdString();
            if (kind != VLTaskActivityModel::queueRow)
                line += " | " + i.data(VLTaskActivityModel::DescriptionRole).toString().toStdString() +
                        (i.data(VLTaskActivityModel::GridLineRole).toBool() ? " | grid" : " | -");
            out.push_back(line);
        }
        return out;
    }
    // The task is only made and named here. The caller decides whether it is queued, and whether
    // with addTask, which leaves it pending, or with addTaskAndRunNext.
    static std::shared_ptr<CommandTask> task(const std::shared_ptr<KTMedia>& media, const std::string& name)
    {
        auto t = VLTask::create<CommandTask>(media);
        t->setName(name);
        t->markTerminateWhenFinished(); // leaves its queue when done
        return t;
    }
};

// Follows the list from no drives through empty queues and running tasks back to empty queues. The
// tester checks the model's signals and indexes at each change, and in Fatal mode an inconsistency
// ends the program.
TEST_F(Activity, ListsEachDrivesQueueWithItsTasksWhileAModelTesterWatches)
{
    VLTaskActivityViewController view;
    QAbstractItemModelTester tester(view.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_EQ(view.model()->rowCount(), 0) << "no known drives: an empty list";

    // The drives are passed with the second one first, yet the rows are expected with First drive
    // on top: the list does not keep the order of arrival.
    known({second, first});
    // Two empty queues: each its own placeholder row.
    EXPECT_EQ(rows(*view.model()), (std::vector<std::string>{"queue First drive", "empty No activity. | No activity. | -",
                                                           "queue Second drive",
                                                           "empty No activity. | No activity. | grid"}));
    // Two headings and two placeholders. The placeholders are entries 1 and 3, and their third
    // tuple elements must differ although both rows show the same text.
    ASSERT_EQ(view.model()->entries().size(), 4u);
    EXPECT_NE(std::get<2>(view.model()->entries()[1]), std::get<2>(view.model()->entries()[3]))
        << "every empty queue has a placeholder of its own";

    auto scan = task(first, "Surface Scan");
    auto check = task(first, "Volume Check");
    auto erase = task(second, "Secure Erase");
    auto firstQueue = VLMediaTaskController::controllerForMedia(first);
    firstQueue->addTaskAndRunNext(scan);
    // The check is added without a run request and waits behind the scan, which gives the list a
    // pending row next to the running ones.
    firstQueue->addTask(check);
    VLMediaTaskController::controllerForMedia(second)->addTaskAndRunNext(erase);
    // Five rows are two headings and three tasks, so the count also shows that both placeholders
    // have gone.
    ASSERT_TRUE(runMainUntil([&] { return scan->running() && erase->running() && view.model()->rowCount() == 5; }));
    EXPECT_EQ(rows(*view.model()),
              (std::vector<std::string>{"queue First drive", "task Surface Scan | Running | grid", "task Volume Check | Pending | -",
                                        "queue Second drive", "task Secure Erase | Running | grid"}))
        << "the line is missing under a queue's last task when another queue follows, and drawn under the last row";
    // The rows' widgets follow the model.
    ASSERT_EQ(view.rowCount(), 5);
    EXPECT_EQ(view.progressViewOfRow(0), nullptr) << "a queue's row is a heading";
    ASSERT_TRUE(view.progressViewOfRow(1));
    EXPECT_EQ(view.progressViewOfRow(1)->title(), "Surface Scan");
    EXPECT_EQ(view.progressViewOfRow(2)->description(), "Pending");
    view.resize(300, 360);
    velmora_test::saveScreenshots(view, "presentation", "activity_tasks");
    // The same rule as in the texts above, now read from the row widgets: row 2 is the last task
    // before another heading, and row 4 is the last row of all.
    EXPECT_TRUE(static_cast<VLActivityTableGridView*>(view.rowView(1))->drawsGrid());
    EXPECT_FALSE(static_cast<VLActivityTableGridView*>(view.rowView(2))->drawsGrid());
    EXPECT_TRUE(static_cast<VLActivityTableGridView*>(view.rowView(4))->drawsGrid());
    EXPECT_EQ(view.rowView(1)->height(), VLTaskActivityViewController::kTaskRowHeight);
    EXPECT_EQ(view.rowView(0)->height(), VLTaskActivityViewController::kGroupRowHeight);

    // The scan finishes and leaves its queue; the check runs.
    scan->endAsyncCommand(ns::Dict{{"$uid$", scan->instanceID()}});
    // The scan was marked to terminate when finished, so its end takes it off the queue and lets
    // the check start. Two headings and one task for each drive leave four rows.
    ASSERT_TRUE(runMainUntil([&] { return check->running() && view.model()->rowCount() == 4; }));
    // The check is now the last task of the first queue with another heading below it, so it still
    // has no grid line.
    EXPECT_EQ(rows(*view.model())[1], "task Volume Check | Running | -");
    erase->endAsyncCommand(ns::Dict{{"$uid$", erase->instanceID()}});
    check->endAsyncCommand(ns::Dict{{"$uid$", check->instanceID()}});
    // The row count is four both before and after these two ends, because a placeholder takes the
    // place of each queue's last task. The wait therefore has to look at the rows' texts as well.
    ASSERT_TRUE(runMainUntil([&] {
        return view.model()->rowCount() == 4 && rows(*view.model())[1].starts_with("empty") &&
               rows(*view.model())[3].starts_with("empty");
    }));
    EXPECT_EQ(rows(*view.model())[1], "empty No activity. | No activity. | -");
}

// A progress update may name a subtask that has no row of its own. The model has to find the row
// through the task's parent, and must emit nothing for a task that belongs to no listed row.
TEST_F(Activity, ASubtasksProgressShowsOnItsTopTasksRowAndAStrayReportChangesNothing)
{
    VLTaskActivityViewController view;
    QAbstractItemModelTester tester(view.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    known({first});
    auto top = task(first, "Clone");
    VLMediaTaskController::controllerForMedia(first)->addTaskAndRunNext(top);
    ASSERT_TRUE(runMainUntil([&] { return top->running() && view.model()->rowCount() == 2; }));
    KTProgressView* progress = view.progressViewOfRow(1);
    ASSERT_TRUE(progress);
    // A negative normalized value stands for unknown progress, and the view animates for as long
    // as that lasts.
    EXPECT_LT(progress->normalizedValue(), 0) << "no progress yet: indeterminate";
    EXPECT_TRUE(progress->animating());

    // The subtask is never queued. Its parent is its only link to the list.
    auto sub = task(first, "Copy blocks");
    sub->setParent(top);
    // 50 of 200 is the 0.25 expected below. The report goes to the top task, while the update that
    // is posted afterwards names the subtask.
    top->progressReport(ns::Dict{{"$uid$", top->instanceID()}, {"max", 200}, {"current", 50}});
    // The spy is made after the report, so it does not count signals that the report itself has
    // already caused.
    QSignalSpy changed(view.model(), &QAbstractItemModel::dataChanged);
    ns::NotificationCenter::defaultCenter().post(VLTaskProgressUpdate, std::shared_ptr<VLTask>(sub));
    ASSERT_GE(changed.count(), 1);
    // The first argument of dataChanged is the top left index of the change. Row 0 is the drive's
    // heading, so the task is row 1.
    EXPECT_EQ(changed.last().at(0).value<QModelIndex>().row(), 1) << "the top task's row";
    EXPECT_DOUBLE_EQ(progress->normalizedValue(), 0.25);

    // The second drive was not announced in this test and the task is in no queue, so there is no
    // row to update.
    auto stray = task(second, "Elsewhere");
    changed.clear();
    ns::NotificationCenter::defaultCenter().post(VLTaskProgressUpdate, std::shared_ptr<VLTask>(stray));
    EXPECT_EQ(changed.count(), 0);

    // Back to unknown progress, then stopped: the animation stops.
    top->progressReport(ns::Dict{{"$uid$", top->instanceID()}, {"max", 0}});
    // A maximum of 0 gives no fraction to show, so the view goes back to the animation. The
    // refresh is called directly instead of waiting for one.
    view.updateProgressViews();
    EXPECT_TRUE(progress->animating());
    // The next line checks without a turn of the main loop, so the animation has to stop within
    // this call.
    top->endAsyncCommand(ns::Dict{{"$uid$", top->instanceID()}});
    EXPECT_FALSE(progress->animating());
}

// The selection is a dictionary that a task carries under VLToolSelectionKey. A click on the
// task's row posts it as the user info of the notification, and a task without one posts nothing.
TEST_F(Activity, AClickOnATaskSendsItsToolSelectionAndOtherRowsDoNothing)
{
    VLTaskActivityViewController view;
    view.resize(300, 400);
    view.show();
    known({first, second});
    auto started = task(first, "Surface Scan");
    const ns::Dict selection{{velmora::kVLSelectionToolKey, "TWScan"}, {velmora::kVLSelectionDeviceKey, "sdx"}};
    started->setValue(VLToolSelectionKey, ns::Value(selection));
    auto anonymous = task(second, "Without page");
    VLMediaTaskController::controllerForMedia(first)->addTask(started);
    VLMediaTaskController::controllerForMedia(second)->addTask(anonymous);
    // The rows are then heading, started task, heading, anonymous task, which are the numbers used
    // for the clicks below.
    ASSERT_TRUE(runMainUntil([&] { return view.model()->taskOfRow(1) && view.model()->taskOfRow(3); }));

    std::vector<ns::Dict> received;
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        velmora::kVLSelectToolNotification, nullptr, nullptr,
        [&](const ns::Notification& n) { received.push_back(n.userInfo()); });
    ASSERT_EQ(view.model()->index(3).data().toString(), "Without page");
    // All four clicks come before the main loop runs again, so a selection sent by any of them
    // would arrive in the same wait. Only row 1 carries one.
    for (int row : {0, 2, 3, 1}) // two headings, the task without a page, and the task with one
        QTest::mouseClick(view.rowView(row), Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_TRUE(received.empty()) << "the selection is sent in a later turn";
    // The wait is a fixed time, not a wait for the first arrival, so that a surplus notification
    // would be counted too.
    runMainFor(50ms);
    // The observer holds received by reference and the ASSERT below can leave the test early, so
    // it is removed first.
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], selection);
}

// A drive's heading is drawn in the palette's text colour, also after the
// desktop switches between a light and a dark palette.
TEST_F(Activity, HeadingsTakeTheTextColourOfANewPalette)
{
    VLTaskActivityViewController view;
    known({first});
    ASSERT_EQ(view.model()->kindOfRow(0), VLTaskActivityModel::queueRow);
    // The row's widget is looked up anew at each call, so the check also holds if the row is
    // rebuilt for a new palette. A widget of another type, or a text without a colour, gives an
    // invalid colour and fails the comparison.
    auto heading = [&] {
        auto* label = dynamic_cast<ns::AttributedLabel*>(view.rowView(0));
        return label ? label->attributedStringValue().attributesAtIndex(0).foregroundColor.value_or(QColor()) : QColor();
    };
    const QColor light = QApplication::palette().color(QPalette::WindowText);
    EXPECT_EQ(heading(), light);
    {
        // The dark palette lasts until the end of this block. Events are processed after each
        // switch so that the widgets hear of it before the colour is read.
        velmora_test::ScopedPalette dark(true);
        QApplication::processEvents();
        EXPECT_EQ(heading(), velmora_test::darkTestPalette().color(QPalette::WindowText));
        // If both palettes had the same text colour, the check above would pass without any change
        // of the heading.
        ASSERT_NE(velmora_test::darkTestPalette().color(QPalette::WindowText), light);
    }
    QApplication::processEvents();
    EXPECT_EQ(heading(), light);
}

// There is one view controller for both hosts, and it moves between them. The test follows it
// through popover, window, closed, window again and popover again.
TEST_F(Activity, TheWindowAndThePopoverShareOneListAndEscapeLeavesTheWindowOpen)
{
    auto defaults = sharedDefaults();
    // The controller outlives this test, so each test that uses it passes the same process-long
    // defaults and leaves its window closed.
    auto* activity = VLTaskActivityController::sharedActivityController(defaults);
    known({first});
    QWidget anchor;
    anchor.resize(32, 32);
    anchor.show();

    EXPECT_EQ(activity->panel()->windowTitle(), "Activity");
    EXPECT_TRUE(activity->panel()->windowFlags() & Qt::Tool);
    EXPECT_EQ(activity->windowMenuAction()->shortcut(), QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_A));

    activity->showRelativeToView(&anchor);
    ASSERT_TRUE(activity->popover());
    EXPECT_TRUE(activity->popover()->windowFlags() & Qt::Popup);
    EXPECT_TRUE(activity->isVisible());
    // window() returns the top-level widget that holds the list, which tells whether the popover
    // or the panel has it at the moment.
    EXPECT_EQ(activity->viewController()->window(), activity->popover());
    velmora_test::saveScreenshots(*activity->popover(), "presentation", "activity_popover");

    // The menu item while the popover is shown: the popover closes, the window opens.
    activity->windowMenuAction()->trigger();
    // The panel may open in a later turn than the click on the menu item, hence the wait.
    ASSERT_TRUE(runMainUntil([&] { return activity->panel()->isVisible(); }, 2s));
    EXPECT_FALSE(activity->popover());
    EXPECT_EQ(activity->viewController()->window(), activity->panel());

    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(activity->panel(), &escape);
    QApplication::processEvents();
    EXPECT_TRUE(activity->panel()->isVisible()) << "Escape does not close the window";

    // This frame is to be stored when the window closes. The expectations after the reopening use
    // the same numbers.
    activity->panel()->move(123, 77);
    activity->panel()->resize(260, 333);
    velmora_test::saveScreenshots(*activity->panel(), "presentation", "activity_window");
    activity->performClose(); // the close button
    EXPECT_FALSE(activity->panel()->isVisible());
    EXPECT_FALSE(activity->isVisible());
    EXPECT_EQ(activity->viewController()->parentWidget(), nullptr) << "the list left the window";
    ASSERT_TRUE(defaults->dataForKey(VLTaskActivityController::kFrameName));

    // It reopens where it was; a popover can then take the list again.
    activity->panel()->move(0, 0);
    // The panel was moved to (0, 0) while hidden, so the position (123, 77) can only come back
    // from the stored frame.
    activity->showWindow();
    EXPECT_EQ(activity->panel()->size(), QSize(260, 333));
    EXPECT_EQ(activity->panel()->pos(), QPoint(123, 77));
    activity->showWindow(); // toggles
    EXPECT_FALSE(activity->panel()->isVisible());
    activity->showRelativeToView(&anchor);
    EXPECT_EQ(activity->viewController()->window(), activity->popover());
    // The same call that closed the window closes the popover when that is what holds the list.
    activity->performClose();
    EXPECT_FALSE(activity->popover());
    EXPECT_FALSE(activity->isVisible());
}

// The controller notes at quit whether its window is open, and a later start reopens it, but not
// before the main window is visible.
TEST_F(Activity, TheWindowLeftOpenAtQuitReopensOnceTheMainWindowShows)
{
    auto defaults = sharedDefaults();
    auto* activity = VLTaskActivityController::sharedActivityController(defaults);
    // showWindow toggles, so this opens the panel only because it is hidden when the test begins.
    activity->showWindow();
    // The state is taken while the panel is still open. Closing it first would record a closed
    // window.
    activity->applicationWillTerminate();
    activity->performClose();
    ASSERT_FALSE(activity->panel()->isVisible());
    // A second defaults object on the same folder reads the value, so the flag has to have left
    // the memory of the first one.
    EXPECT_TRUE(ns::UserDefaults::create("com.kestrunelabs.activity", defaults->folder())
                    ->boolForKey(VLTaskActivityController::kOpenAtQuitKey))
        << "written to disk";

    QWidget main;
    activity->restoreAfterMainWindowShown(&main);
    // Gives a reopening that comes too early the time to happen before the check.
    runMainFor(20ms);
    EXPECT_FALSE(activity->panel()->isVisible()) << "not before the main window shows";
    main.show();
    ASSERT_TRUE(runMainUntil([&] { return activity->panel()->isVisible(); }, 2s));
    activity->applicationWillTerminate();
    activity->performClose();
    // Closing after the quit notice does not clear the flag. Only the next
    // applicationWillTerminate, called with the panel closed, sets it to false.
    EXPECT_TRUE(defaults->boolForKey(VLTaskActivityController::kOpenAtQuitKey));
    activity->applicationWillTerminate(); // closed at quit this time
    EXPECT_FALSE(defaults->boolForKey(VLTaskActivityController::kOpenAtQuitKey));
}

TEST_F(Activity, RowsCarryAccessibleNamesAndTheToolbarIconIsAListSymbol)
{
    VLTaskActivityViewController view;
    known({first});
    auto t = task(first, "Surface Scan");
    // The task is queued without a run request, so the state in its accessible name is "Pending".
    VLMediaTaskController::controllerForMedia(first)->addTask(t);
    ASSERT_TRUE(runMainUntil([&] { return view.model()->taskOfRow(1) != nullptr; }));
    EXPECT_EQ(view.rowView(0)->accessibleName(), "First drive");
    EXPECT_EQ(view.rowView(1)->accessibleName(), "Surface Scan, Pending");

    const QImage icon = VLTaskActivityController::toolbarIcon();
    ASSERT_EQ(icon.size(), QSize(19, 19));
    // Rows 3, 8 and 13 points above the bottom, 2 high: a 3-wide block at
    // x 1 and a 12-wide bar at x 6; nothing else.
    auto inked = [](int x, int yFromBottom) {
        // The upper bound is exclusive: bottom 3 covers the heights 3 and 4, which are the image
        // rows 15 and 14 counted from the top.
        for (int bottom : {3, 8, 13}) {
            if (yFromBottom < bottom || yFromBottom >= bottom + 2) continue;
            if ((x >= 1 && x < 4) || (x >= 6 && x < 18)) return true;
        }
        return false;
    };
    for (int y = 0; y < 19; ++y)
        for (int x = 0; x < 19; ++x) {
            // Image rows count from the top, so 18 - y gives the height above the bottom. Only
            // full opacity counts as ink, and every pixel is compared, inside and outside the
            // bars.
            const int alpha = qAlpha(icon.pixel(x, y));
            EXPECT_EQ(alpha == 255, inked(x, 18 - y)) << x << "," << y;
        }
}

} // namespace task_activity_tests
