// The tool page base: the progress button's states through a scripted run
// (start, progress, "Done", back to "Start"), cancelling, failures, tools
// that reset themselves, the inline help's first showing and the setting
// it leaves, the operation notifications, confirmations of runs asked for
// by other processes, the restart state through the restart manager, and
// the startup-security notice.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QWindow>

#include <deque>
#include <string>
#include <vector>

#include "app/ignivane/restart_manager.h"
#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/tool_inline_help.h"
#include "app/views/progress_button.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/qt/desktop_services.h"
#include "platform/qt/popover.h"
#include "platform/qt/tests/support/screenshots.h"
#include "tasks/tool_registry.h"
#include "testing/command.h"
#include "testing/private_bus.h"
#include "testing/scratch_dir.h"
#include "uikit/extensions.h"
#include "uikit/progress_view.h"

namespace {

using namespace toolpage_test;
using namespace std::chrono_literals;

// Expected texts take the tool's name from the registry, so the comparisons below hold whatever
// the registry calls a tool.
std::string nameOf(const char* tool) { return VLToolRegistry::nameOfTool(tool); }

// Gives each test the same starting point: known defaults, an alert presenter that answers by
// itself and a system that is not limited. What SetUp replaces globally, the presenter and the
// limited-system value, TearDown must put back, or it would leak into later tests of the same
// process.
class ToolPage : public vltest::TaskTest {
protected:
    void SetUp() override
    {
        vltest::TaskTest::SetUp();
        velmora_test::testApplication();
        // The old presenter is kept because TearDown hands it back; the test's own one lives only
        // as long as the fixture.
        previous_ = ns::setAlertPresenter(presenter);
        // These keys change what a page shows or asks, and a test may leave them set: the inline
        // help test stores a hidden tool, the notice test its "never again" mark.
        for (const char* key : {kVLHiddenInlineToolHelpKey, kVLDisableT2AlertKey, "DoNotConfirmOperations"})
            defaults()->removeObjectForKey(key);
        // Most tests look at the tool's own view: the help is off.
        defaults()->setObject(kVLHideAllInlineToolHelpKey, true);
        // The list of tools with hidden help has to be reloaded after its key changes. The key
        // that hides every help needs no such call: the tests below change it alone and the next
        // page follows it.
        VLToolViewController::reloadHiddenToolHelp();
        // Pinned, so that the restart tests do not depend on the machine they run on. The test for
        // a limited system overrides it with true.
        VLSetLimitedSystemForTesting(false);
    }
    void TearDown() override
    {
        ns::setAlertPresenter(previous_);
        VLSetLimitedSystemForTesting(std::nullopt);
        settle();
        vltest::TaskTest::TearDown();
    }

    // Builds a scripted page and puts it in the window. The object is set before the view is
    // shown, so the page first appears with its final state, such as "Restart". An invalid
    // QVariant skips the call, which is how the tests get a page that never had an object.
    std::shared_ptr<ScriptedPage> page(const char* tool, const QVariant& object = QVariant())
    {
        auto p = VLToolViewController::create<ScriptedPage>(tool);
        if (object.isValid()) p->setRepresentedObject(object);
        window.show(p->view());
        return p;
    }
    // The device name is also what the operation notifications carry as "item", so tests that tell
    // two disks apart pass different names.
    std::shared_ptr<KTMedia> disk(const std::string& name = "velmoratest7")
    {
        return KTMedia::initWithDeviceName(name, {});
    }
    QString description(VLToolViewController& p) { return p.progressView()->description(); }
    QString title(VLToolViewController& p) { return p.buttonTitle(); }
    // Clicks the button as the user does.
    void click(VLToolViewController& p)
    {
        QAbstractButton* b = p.progressButton();
        // A failed ASSERT leaves only this helper, not the test that called it; the test goes on
        // and fails at its next check.
        ASSERT_TRUE(b);
        // A real mouse event and not a direct call of the handler: a disabled button ignores it,
        // as it would for the user.
        QTest::mouseClick(b, Qt::LeftButton);
        settle();
    }

    PageWindow window;
    // With no answers set it picks the first button, so a confirmation sheet lets the run go on.
    // Tests set answers to pick another button and read shown to count the alerts.
    std::shared_ptr<AnsweringPresenter> presenter = std::make_shared<AnsweringPresenter>();

private:
    std::shared_ptr<ns::AlertPresenter> previous_;
};

TEST_F(ToolPage, ARunGoesFromStartToDoneAndBackToStart)
{
    // Made before the click, since it can only record notifications posted while it exists.
    OperationRecorder ops;
    auto p = page(kPhysicalCheck, VLRepresentedObject(disk()));
    auto* button = dynamic_cast<VLProgressButton*>(p->progressButton());
    ASSERT_TRUE(button) << "the default button is the round one";
    EXPECT_EQ(p->progressButtonState(), 0);
    EXPECT_EQ(title(*p), "Start");
    EXPECT_EQ(description(*p), "Click Start to begin.");
    EXPECT_TRUE(button->shortcut().isEmpty());

    // The click changes the button at once, before the task runs. That is why the title is checked
    // right away, while running() has to be waited for.
    click(*p);
    EXPECT_EQ(p->progressButtonState(), 1);
    EXPECT_EQ(title(*p), "Cancel");
    EXPECT_EQ(button->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Period));
    // Needed before p->task is used: the start reaches the scripted daemon only as the event loop
    // turns.
    ASSERT_TRUE(runUntil([&] { return p->running(); }));
    ASSERT_EQ(daemon->starts.size(), 1u);
    EXPECT_EQ(button->progressStyle(), 1u) << "the style reaches the button";
    EXPECT_EQ(p->containerView()->realProgressView()->style(), KTProgressView::none)
        << "…and not the footer while the button is its sibling";

    // 3 of 10 becomes 30 on a scale of 100, in the round button and in the footer's progress view
    // alike.
    p->task->progressReport(ns::Dict{{"current", 3}, {"max", 10}});
    EXPECT_DOUBLE_EQ(button->doubleValue(), 30) << "the ring follows the task";
    EXPECT_DOUBLE_EQ(p->containerView()->realProgressView()->doubleValue(), 30) << "…and so does the footer";

    p->task->endAsyncCommand(ns::Dict{});
    ASSERT_TRUE(runUntil([&] { return !p->busy(); }));
    EXPECT_EQ(title(*p), "Done");
    // State 1 covers both "Cancel" and "Done", so the state alone does not tell a running page
    // from a finished one. The title and busy() do.
    EXPECT_EQ(p->progressButtonState(), 1) << "the Done form keeps the running tag";
    EXPECT_EQ(description(*p).toStdString(), nameOf(kPhysicalCheck) + " completed successfully.");
    EXPECT_EQ(button->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Period));

    click(*p);
    EXPECT_EQ(title(*p), "Start");
    EXPECT_EQ(p->progressButtonState(), 0);
    EXPECT_EQ(description(*p), "Click Start to begin.");
    EXPECT_TRUE(button->shortcut().isEmpty()) << "back at Start, Ctrl+. no longer clicks";
    EXPECT_EQ(p->starts, 1) << "Done only resets";
    // The last click, on "Done", posts nothing more. The notification test further down gets the
    // same three from runs that report no progress, so the update does not depend on a report.
    EXPECT_EQ(ops.names(), (std::vector<std::string>{VLToolOperationDidStartNotification,
                                                     VLToolOperationDidUpdateNotification,
                                                     VLToolOperationDidFinishNotification}));
}

TEST_F(ToolPage, CancellingShowsCancelingUntilTheDaemonConfirms)
{
    OperationRecorder ops;
    auto p = page(kPhysicalCheck, VLRepresentedObject(disk()));
    click(*p);
    ASSERT_TRUE(runUntil([&] { return p->running(); }));
    // The second click lands on "Cancel". It only asks the daemon to abort; the page stays busy
    // and its button disabled, so a third click could not send another request.
    click(*p);
    EXPECT_EQ(description(*p), QString::fromUtf8("Canceling\u2026"));
    EXPECT_FALSE(p->progressButton()->isEnabled());
    ASSERT_TRUE(runUntil([&] { return !daemon->aborts.empty(); }));
    // Time for a wrong early reset to show. Nothing has confirmed the cancel yet, so the page has
    // to be unchanged after the wait.
    vltest::runMainFor(100ms);
    EXPECT_TRUE(p->busy());
    EXPECT_EQ(description(*p), QString::fromUtf8("Canceling\u2026")) << "until the daemon says it stopped";

    // The test plays the daemon's confirmation here; only this ends the run and brings "Start"
    // back.
    p->task->commandDidCancel(ns::Dict{});
    ASSERT_TRUE(runUntil([&] { return !p->busy(); }));
    EXPECT_EQ(title(*p), "Start");
    EXPECT_EQ(description(*p), "Click Start to begin.");
    EXPECT_TRUE(p->progressButton()->isEnabled());
    EXPECT_TRUE(p->progressButton()->shortcut().isEmpty()) << "Ctrl+. went with \"Cancel\"";
    ASSERT_FALSE(ops.posted.empty());
    // A cancelled run ends with the same notification as a finished one. Listeners tell them apart
    // by the cancelled key, which is true here.
    EXPECT_EQ(ops.posted.back().name, VLToolOperationDidFinishNotification);
    EXPECT_EQ(ops.posted.back().info.get(VLToolOperationCancelledKey), ns::Value(true));
}

TEST_F(ToolPage, CancellingAPageThatRunsNoTaskReturnsToStartAtOnce)
{
    // The base page of a tool without a page class of its own starts no
    // task: its "Cancel" has nothing to wait for.
    auto p = VLToolViewController::initWithToolIDOfBase(kInformation);
    p->setRepresentedObject(VLRepresentedObject(disk()));
    window.show(p->view());
    click(*p);
    ASSERT_EQ(title(*p), "Cancel");
    // The button says "Cancel" while the page is not busy, because no task stands behind it. The
    // next click can therefore reset at once, and the checks after it need no runUntil.
    EXPECT_FALSE(p->busy());
    click(*p);
    EXPECT_EQ(title(*p), "Start");
    EXPECT_EQ(p->progressButtonState(), 0);
    EXPECT_EQ(description(*p), "Click Start to begin.");
    EXPECT_TRUE(p->progressButton()->isEnabled());
    EXPECT_TRUE(p->progressButton()->shortcut().isEmpty());
}

TEST_F(ToolPage, CtrlPeriodCancelsARun)
{
    auto p = page(kPhysicalCheck, VLRepresentedObject(disk()));
    click(*p);
    ASSERT_TRUE(runUntil([&] { return p->running(); }));
    // The key goes to the window and not to the button, so it is the button's shortcut that has to
    // turn it into a click.
    QTest::keyClick(&window.window, Qt::Key_Period, Qt::ControlModifier);
    ASSERT_TRUE(runUntil([&] { return description(*p) == QString::fromUtf8("Canceling\u2026"); }, 3s));
}

TEST_F(ToolPage, AnEndedRunSaysHowItEnded)
{
    // Each row ends the run in its own way and lists what must follow. The description is the
    // tool's name, then "completed successfully." or "failed.", then the task's info if there is
    // one. The title depends on the tool: Physical Check stays at "Done", while Speed goes back to
    // "Start" after success and failure alike, with the outcome still in the description.
    struct Case {
        const char* name;
        const char* tool;
        std::function<void(vltest::CommandTask&)> end;
        std::string description;
        std::string title;
        std::string error;
    } cases[] = {
        {"failure with a reason", kPhysicalCheck,
         [](auto& t) { t.endAsyncCommand(ns::Dict{{"error", "failed"}, {"info", "the disk went away"}}); },
         nameOf(kPhysicalCheck) + " failed. the disk went away", "Done", "the disk went away"},
        {"failure without one", kPhysicalCheck, [](auto& t) { t.endAsyncCommand(ns::Dict{{"error", "failed"}}); },
         nameOf(kPhysicalCheck) + " failed.", "Done", ""},
        {"success of a tool that resets itself", kSpeed, [](auto& t) { t.endAsyncCommand(ns::Dict{}); },
         nameOf(kSpeed) + " completed successfully.", "Start", ""},
        {"failure of a tool that resets itself", kSpeed,
         [](auto& t) { t.endAsyncCommand(ns::Dict{{"error", "failed"}, {"info", "no access"}}); },
         nameOf(kSpeed) + " failed. no access", "Start", "no access"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OperationRecorder ops;
        auto p = page(c.tool, VLRepresentedObject(disk()));
        click(*p);
        ASSERT_TRUE(runUntil([&] { return p->running(); }));
        // The row plays the daemon's last message. For {"error", "failed"} with {"info", "no
        // access"} the description ends in "failed. no access".
        c.end(*p->task);
        ASSERT_TRUE(runUntil([&] { return !p->busy(); }));
        EXPECT_EQ(description(*p).toStdString(), c.description);
        EXPECT_EQ(title(*p).toStdString(), c.title);
        // "Done" keeps Ctrl+.; back at "Start" it no longer clicks.
        EXPECT_EQ(p->progressButton()->shortcut().isEmpty(), c.title == "Start");
        ASSERT_FALSE(ops.posted.empty());
        // The error key carries the info text and not the word in "error": a failure without info
        // gives an empty string, the same as a success. A listener cannot tell those two apart by
        // this key.
        EXPECT_EQ(ops.posted.back().info.string(VLToolOperationErrorKey), c.error);
    }
}

TEST_F(ToolPage, ACancelledRunOfAToolThatKeepsDoneEndsWithTheResetOfThePage)
{
    auto p = page(kPhysicalCheck, VLRepresentedObject(disk()));
    // Makes the page take part in resets, which it then counts in resets.
    p->implementsReset = true;
    click(*p);
    ASSERT_TRUE(runUntil([&] { return p->running(); }));
    click(*p);
    ASSERT_TRUE(runUntil([&] { return !daemon->aborts.empty(); }));
    p->task->commandDidCancel(ns::Dict{});
    // Waits for the reset itself and not for busy() to drop, as the reset is what puts the page
    // back to "Start".
    ASSERT_TRUE(runUntil([&] { return p->resets == 1; }));
    EXPECT_EQ(title(*p), "Start");
    EXPECT_EQ(p->progressButtonState(), 0);
}

// Three things must hold together for the reset: the tool resets itself, the page asked for it
// with setWantsAutoReset, and no task is running. Each row after the first takes one of them away
// and expects 0 resets.
TEST_F(ToolPage, LeavingTheWindowResetsAnIdlePageThatAsksForIt)
{
    struct Case {
        const char* name;
        const char* tool;
        bool wantsAutoReset;
        bool busy;
        int resets;
    } cases[] = {
        {"a tool that resets itself, asked", kSpeed, true, false, 1},
        {"not asked", kSpeed, false, false, 0},
        {"a tool that keeps \"Done\"", kPhysicalCheck, true, false, 0},
        {"busy", kSpeed, true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = page(c.tool, VLRepresentedObject(disk()));
        p->implementsReset = true;
        p->setWantsAutoReset(c.wantsAutoReset);
        EXPECT_EQ(p->appeared, 1) << "the page's frame entered the window";
        if (c.busy) {
            click(*p);
            ASSERT_TRUE(runUntil([&] { return p->running(); }));
        }
        // Taking the view out of its parent is what makes it leave the window, so the page sees a
        // disappearance without being destroyed.
        p->view()->setParent(nullptr);
        settle();
        EXPECT_EQ(p->disappeared, 1);
        EXPECT_EQ(p->resets, c.resets);
        // The run is still going after the view has left. It is ended here so that the next row
        // does not start with a task of this one.
        if (c.busy) {
            p->task->endAsyncCommand(ns::Dict{});
            ASSERT_TRUE(runUntil([&] { return !p->busy(); }));
        }
    }
}

TEST_F(ToolPage, RunToolOnAPageThatShowsDoneStartsAgainFromStart)
{
    auto p = page(kPhysicalCheck, VLRepresentedObject(disk()));
    p->implementsReset = true;
    p->runTool();
    settle();
    ASSERT_TRUE(runUntil([&] { return p->running(); }));
    p->task->endAsyncCommand(ns::Dict{});
    ASSERT_TRUE(runUntil([&] { return !p->busy(); }));
    ASSERT_EQ(title(*p), "Done");
    // On "Done", runTool does what two clicks would do: it resets the page and then starts, so
    // resets goes to 1 and starts from 1 to 2. A single click on "Done" only resets.
    p->runTool();
    settle();
    EXPECT_EQ(p->resets, 1) << "the page was reset first";
    EXPECT_EQ(p->starts, 2);
    EXPECT_EQ(title(*p), "Cancel");
    EXPECT_EQ(p->progressButtonState(), 1);
    ASSERT_TRUE(runUntil([&] { return p->running(); }));

    // A busy page, a disabled button or a restart state runs nothing.
    p->runTool();
    settle();
    EXPECT_EQ(p->starts, 2);
}

TEST_F(ToolPage, TheRepresentedObjectStaysWhileThePageIsBusy)
{
    const auto first = disk("velmoratest7");
    const auto second = disk("velmoratest8");
    auto p = page(kPhysicalCheck, VLRepresentedObject(first));
    // Counted from here because page() has already set an object once; only the difference matters
    // below.
    const int changes = p->objectChanges;
    // The token stands for the object the page has now. It stays valid while the object stays and
    // becomes invalid once another one is accepted, so a late answer can be recognised as
    // belonging to the former object.
    const auto token = p->asyncToken();
    click(*p);
    ASSERT_TRUE(runUntil([&] { return p->running(); }));
    p->setRepresentedObject(VLRepresentedObject(second));
    EXPECT_EQ(p->mediaObject(), first);
    // Clearing the object is refused during a run just like replacing it; otherwise the running
    // task would lose the disk it works on.
    p->setRepresentedObject(QVariant());
    EXPECT_EQ(p->mediaObject(), first);
    EXPECT_EQ(p->objectChanges, changes);
    EXPECT_TRUE(p->isAsyncTokenValid(token));
    p->task->endAsyncCommand(ns::Dict{});
    ASSERT_TRUE(runUntil([&] { return !p->busy(); }));
    // The same call that was refused during the run is accepted now: one more change, and the old
    // token no longer holds.
    p->setRepresentedObject(VLRepresentedObject(second));
    EXPECT_EQ(p->mediaObject(), second);
    EXPECT_EQ(p->objectChanges, changes + 1);
    EXPECT_FALSE(p->isAsyncTokenValid(token));
}

TEST_F(ToolPage, OperationNotificationsCarryTheirKeysWithAndWithoutAnObject)
{
    struct Case {
        const char* name;
        QVariant object;
        bool cancel;
        ns::Dict start;
        ns::Dict update;
        ns::Dict finish;
    };
    // A folder that exists on disk; for it the "item" of the notifications is the path, where a
    // disk gives its device name.
    velmora_test::ScratchDir dir("toolpage-item");
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(dir.path()));
    const std::string tool = kPhysicalCheck;
    const std::string name = nameOf(kPhysicalCheck);
    // The whole dictionaries are compared, so a key added to a notification fails the test just as
    // a missing one does. The update carries only "toolID" in each row, with or without an object.
    const Case cases[] = {
        {"a disk", VLRepresentedObject(disk("velmoratest7")), false,
         ns::Dict{{"toolID", tool}, {"item", "velmoratest7"}}, ns::Dict{{"toolID", tool}},
         ns::Dict{{"cancelled", false}, {"operation", name}, {"toolID", tool}, {"message", ""}, {"item", "velmoratest7"},
                  {"error", ""}}},
        {"a folder, cancelled", VLRepresentedObject(url), true, ns::Dict{{"toolID", tool}, {"item", dir.path()}},
         ns::Dict{{"toolID", tool}},
         ns::Dict{{"cancelled", true}, {"operation", name}, {"toolID", tool}, {"message", ""}, {"item", dir.path()},
                  {"error", ""}}},
        // Without an object only "item" is left out: a tool list can still
        // clear the busy mark from "toolID".
        {"no object", QVariant(), false, ns::Dict{{"toolID", tool}}, ns::Dict{{"toolID", tool}},
         ns::Dict{{"cancelled", false}, {"operation", name}, {"toolID", tool}, {"message", ""}, {"error", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OperationRecorder ops;
        auto p = page(kPhysicalCheck, c.object);
        click(*p);
        ASSERT_TRUE(runUntil([&] { return p->running(); }));
        if (c.cancel) {
            click(*p);
            ASSERT_TRUE(runUntil([&] { return !daemon->aborts.empty(); }));
            p->task->commandDidCancel(ns::Dict{});
        } else {
            p->task->endAsyncCommand(ns::Dict{});
        }
        ASSERT_TRUE(runUntil([&] { return !p->busy(); }));
        // Checked before indexing: with fewer than three entries the lines below would read past
        // the end.
        ASSERT_EQ(ops.posted.size(), 3u);
        EXPECT_EQ(ops.posted[0].info, c.start);
        EXPECT_EQ(ops.posted[1].info, c.update);
        EXPECT_EQ(ops.posted[2].info, c.finish);
        for (const auto& posted : ops.posted) EXPECT_EQ(posted.page, static_cast<const void*>(p.get()));
        // The daemon is shared by the rows, and the wait after a cancel looks for a non-empty
        // list. An abort left from one row would satisfy that wait in a later one before its own
        // request arrived.
        daemon->aborts.clear();
    }
}

TEST_F(ToolPage, TheInlineHelpShowsFirstAndNextHidesItForGood)
{
    // Undoes the switch that SetUp turned on, so the help can show at all.
    defaults()->removeObjectForKey(kVLHideAllInlineToolHelpKey);
    auto p = page(kPhysicalCheck, VLRepresentedObject(disk()));
    ASSERT_TRUE(p->isHelpViewShowing());
    // State 2 belongs to the inline help: a click then dismisses it and does not start the tool.
    EXPECT_EQ(p->progressButtonState(), 2);
    EXPECT_EQ(title(*p), "Next");
    EXPECT_EQ(description(*p), "Click Next to begin.");
    EXPECT_EQ(p->containerView()->toolViewMaxSize().width(), 448);
    EXPECT_EQ(p->containerView()->toolView()->width(), 448) << "the help keeps to 448 points in a wider page";
    EXPECT_FALSE(p->containerView()->ancillaryView()) << "no help button while the help shows";
    // The container is laid out again by the callback for the pictures; four files have to come
    // out.
    EXPECT_EQ(velmora_test::saveScreenshots(window.window, "presentation", "tool_page-inline_help",
                                            [&] { p->containerView()->layoutNow(); })
                  .size(),
              4u);

    click(*p);
    EXPECT_FALSE(p->isHelpViewShowing());
    EXPECT_EQ(p->containerView()->toolView()->objectName(), "scriptedForm");
    // The limit of 448 belongs to the help alone. It goes back to 0 with the form, or the form
    // would keep the help's narrow width.
    EXPECT_EQ(p->containerView()->toolViewMaxSize().width(), 0);
    EXPECT_EQ(title(*p), "Start");
    EXPECT_EQ(p->progressButtonState(), 0);
    EXPECT_EQ(description(*p), "Click Start to begin.");
    EXPECT_EQ(p->helpHidden, 1);
    EXPECT_EQ(p->starts, 0) << "Next only dismisses the help";
    auto* help = p->containerView()->ancillaryView();
    ASSERT_TRUE(help);
    EXPECT_EQ(help->accessibleName(), "Help");

    // Written to the defaults file, as plistutil reads it.
    velmora_test::ScratchDir dir("toolpage-plist");
    // Reading the file with another program shows that the choice was really written out and does
    // not live only in this process.
    const auto read = velmora_test::run_command(dir, "plistutil -i '" + defaults()->filePath() + "' -f xml");
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_NE(read.out.find("<key>HiddenInlineToolHelp</key>"), std::string::npos) << read.out;
    EXPECT_NE(read.out.find(std::string("<string>") + kPhysicalCheck + "</string>"), std::string::npos) << read.out;

    // The next page of the tool opens on its form; another tool still
    // shows its help.
    auto again = page(kPhysicalCheck);
    EXPECT_FALSE(again->isHelpViewShowing());
    EXPECT_EQ(title(*again), "Start");
    // Only Physical Check was stored as hidden, so the help of Repair still shows: the choice is
    // kept for each tool and not for all of them.
    auto other = page(kRepair);
    EXPECT_TRUE(other->isHelpViewShowing());

    // With every help switched off no page shows it.
    defaults()->setObject(kVLHideAllInlineToolHelpKey, true);
    auto none = page(kRepair);
    EXPECT_FALSE(none->isHelpViewShowing());
}

// A page that shows no progress area of its own once its help is gone.
class NoProgressPage : public ScriptedPage {
protected:
    // The constructor is protected, and create in VLToolViewController has to reach it to build
    // the page.
    friend class VLToolViewController;
    NoProgressPage() = default;
    void initWithToolID(const std::string& toolID) override
    {
        // The base is initialised first and the progress area switched off after it, before the
        // test asks for the view.
        ScriptedPage::initWithToolID(toolID);
        setDisplayProgressView(false);
    }
};

TEST_F(ToolPage, APageWithoutProgressAreaKeepsOneOnlyForItsHelp)
{
    defaults()->removeObjectForKey(kVLHideAllInlineToolHelpKey);
    auto p = VLToolViewController::create<NoProgressPage>(kPhysicalCheck);
    // page() builds a ScriptedPage, so the tests with a page class of their own create and show it
    // by hand.
    window.show(p->view());
    ASSERT_TRUE(p->isHelpViewShowing());
    ASSERT_TRUE(p->containerView()->hasProgressView()) << "the help's \"Next\" needs the button";
    EXPECT_EQ(title(*p), "Next");
    click(*p);
    EXPECT_FALSE(p->isHelpViewShowing());
    EXPECT_FALSE(p->containerView()->hasProgressView()) << "the area goes with the help";
    // Without the area there is no button either, so callers of progressButton() have to expect
    // null on such a page.
    EXPECT_FALSE(p->progressButton());
    EXPECT_EQ(p->helpHidden, 1);

    // Its help hidden, the next page of the tool has no area at all.
    auto again = VLToolViewController::create<NoProgressPage>(kPhysicalCheck);
    window.show(again->view());
    EXPECT_FALSE(again->containerView()->hasProgressView());
    again->runTool();
    settle();
    EXPECT_EQ(again->starts, 0) << "no button, nothing to run";
}

TEST_F(ToolPage, ThePageShowsItsHeaderAndFooterAndNamesItsControls)
{
    defaults()->removeObjectForKey(kVLHideAllInlineToolHelpKey);
    // Hides the help of this one tool and not of all, as if the user had clicked "Next" before:
    // the page opens on its form.
    defaults()->setObject(kVLHiddenInlineToolHelpKey, ns::Array{std::string(kPhysicalCheck)});
    // Needed because SetUp already loaded the list while it was still empty; without it the page
    // would open on its help.
    VLToolViewController::reloadHiddenToolHelp();
    auto p = page(kPhysicalCheck, VLRepresentedObject(disk()));
    settle();
    VLToolContainerView* c = p->containerView();
    EXPECT_EQ(c->titleView()->stringValue().toStdString(), nameOf(kPhysicalCheck));
    EXPECT_EQ(c->descriptionView()->stringValue().toStdString(), VLToolRegistry::descriptionForTool(kPhysicalCheck));
    ASSERT_TRUE(c->ancillaryView()) << "the help button comes once the form shows";
    click(*p);
    ASSERT_TRUE(runUntil([&] { return p->running(); }));
    p->task->progressReport(ns::Dict{{"current", 3}, {"max", 10}});
    // Walks every button in the window, not only the page's own, and skips those that are not
    // visible. A new control without an accessible name fails here, with its object name in the
    // message.
    for (QAbstractButton* b : window.window.findChildren<QAbstractButton*>()) {
        if (!b->isVisibleTo(&window.window)) continue;
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(b);
        ASSERT_TRUE(a);
        EXPECT_FALSE(a->text(QAccessible::Name).isEmpty()) << b->objectName().toStdString();
    }
    EXPECT_EQ(QAccessible::queryAccessibleInterface(p->progressButton())->text(QAccessible::Name), "Cancel");
    EXPECT_EQ(velmora_test::saveScreenshots(window.window, "presentation", "tool_page-running").size(), 4u);
    // The second search for cut labels runs only when the check fails, as gtest evaluates the
    // streamed message only then.
    EXPECT_TRUE(velmora_test::cutLabels(&window.window).empty())
        << velmora_test::describeCut(velmora_test::cutLabels(&window.window));
    p->task->endAsyncCommand(ns::Dict{});
    ASSERT_TRUE(runUntil([&] { return !p->busy(); }));
    EXPECT_EQ(velmora_test::saveScreenshots(window.window, "presentation", "tool_page-done").size(), 4u);
}

TEST_F(ToolPage, TheHelpButtonShowsAndHidesTheHelpPopover)
{
    auto p = page(kPhysicalCheck, VLRepresentedObject(disk()));
    settle();
    auto* help = qobject_cast<QAbstractButton*>(p->containerView()->ancillaryView());
    ASSERT_TRUE(help);
    // Clicks go through the window, as the window system delivers them, so
    // that an open popover sees the click outside it.
    QWindow* handle = window.window.windowHandle();
    ASSERT_TRUE(handle);
    // The event goes to the window, so the button's centre has to be given in the window's
    // coordinates.
    const QPoint at = help->mapTo(&window.window, help->rect().center());
    QTest::mouseClick(handle, Qt::LeftButton, {}, at);
    settle();
    ASSERT_TRUE(dynamic_cast<ns::Popover*>(QApplication::activePopupWidget())) << "the first click shows the help";
    // The same point again, now outside the open popover. This click both dismisses the popover
    // and falls on the help button; it must not open the help a second time, or the user could
    // never close it with the button.
    QTest::mouseClick(handle, Qt::LeftButton, {}, at);
    settle();
    EXPECT_FALSE(QApplication::activePopupWidget()) << "the second click hides it";
    QTest::mouseClick(handle, Qt::LeftButton, {}, at);
    settle();
    EXPECT_TRUE(dynamic_cast<ns::Popover*>(QApplication::activePopupWidget())) << "a third shows it again";
    // The third click left a popover open; it is closed so that none stays the active popup for
    // the next test.
    if (QWidget* open = QApplication::activePopupWidget()) open->close();
    settle();
}

// A page with the standard push button in the progress view.
class PushButtonPage : public ScriptedPage {
public:
    // Overrides the factory the page gets its default button from, so the rest of the page is used
    // unchanged with a plain push button.
    QAbstractButton* makeDefaultButton() override { return makeStandardSystemButton(); }

protected:
    friend class VLToolViewController;
    PushButtonPage() = default;
};

TEST_F(ToolPage, ALongerTitleWidensAStandardButtonAndAShorterOneKeepsItsWidth)
{
    auto p = VLToolViewController::create<PushButtonPage>(kPhysicalCheck);
    window.show(p->view());
    auto* button = qobject_cast<QPushButton*>(p->progressButton());
    ASSERT_TRUE(button) << "a standard button lives inside the progress view";
    EXPECT_EQ(p->progressView()->actionView(), button);
    const int before = button->width();
    p->setButtonTitle(QStringLiteral("A much longer title"));
    const int widened = button->width();
    EXPECT_GT(widened, before);
    // A lower bound from the font and not a fixed width, since fonts and styles differ between
    // machines.
    EXPECT_GE(widened, QFontMetrics(button->font()).horizontalAdvance("A much longer title"));
    p->setButtonTitle(QStringLiteral("Go"));
    // "Go" would fit in far less, but the button keeps the widened size, so it does not shrink and
    // grow as titles change during a run.
    EXPECT_EQ(button->width(), widened);
    EXPECT_EQ(button->accessibleName(), "Go");
}

// --- confirmations --------------------------------------------------------------------------

TEST_F(ToolPage, RunsAskedForByOtherProcessesAreConfirmedWhateverTheSetting)
{
    // A sheet is due when the page confirms and confirmations are on, or when the run comes from
    // outside and the tool does more than read. Both together still give one sheet. With
    // confirmations off, Secure Erase from outside gives 1 and Information gives 0.
    struct Case {
        const char* name;
        bool doNotConfirm;
        bool fromOutside;
        const char* tool;
        bool pageConfirms;
        std::size_t sheets;
    } cases[] = {
        {"confirmations on: the sheet", false, false, kSecureErase, true, 1},
        {"confirmations off: no sheet, the run goes ahead", true, false, kSecureErase, true, 0},
        {"confirmations off, asked from outside: the sheet all the same", true, true, kSecureErase, true, 1},
        {"confirmations on, asked from outside: one sheet, not two", false, true, kSecureErase, true, 1},
        {"a page that never confirms, asked from outside", true, true, kSecureErase, false, 1},
        {"a tool that only reads, asked from outside", true, true, kInformation, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults()->setObject("DoNotConfirmOperations", c.doNotConfirm);
        // Emptied for each row, because sheets counts the alerts of one run.
        presenter->shown.clear();
        auto p = page(c.tool, VLRepresentedObject(disk()));
        p->confirms = c.pageConfirms;
        p->runTool(c.fromOutside);
        ASSERT_TRUE(runUntil([&] { return p->starts == 1; })) << "the first button continues";
        EXPECT_EQ(presenter->shown.size(), c.sheets);
        ASSERT_TRUE(runUntil([&] { return p->running(); }));
        p->task->endAsyncCommand(ns::Dict{});
        ASSERT_TRUE(runUntil([&] { return !p->busy(); }));
    }
    // Answering Cancel runs nothing.
    defaults()->setObject("DoNotConfirmOperations", true);
    // The second button of the sheet is "Cancel".
    presenter->answers = {ns::kAlertSecondButtonReturn};
    auto p = page(kSecureErase, VLRepresentedObject(disk()));
    p->runTool(true);
    // There is no event to wait for when nothing should happen, so the loop runs for a fixed time
    // in which a wrong start would show up.
    vltest::runMainFor(100ms);
    EXPECT_EQ(p->starts, 0);
    EXPECT_EQ(title(*p), "Start");
}

// --- the restart state --------------------------------------------------------------------------

class RecordingHost : public VLRestartHost {
public:
    // Keeps the message and presses the first button, so whatever the restart manager asks, the
    // restart goes ahead.
    long alert(const std::string& message, const std::string&, const std::string&,
               const std::optional<std::string>&) override
    {
        alerts.push_back(message);
        return VLAlertFirstButtonReturn;
    }
    // Answers before it returns, with the volume the test has set. Left unset, it passes nullopt,
    // which stands for no choice.
    void chooseIgnivaneVolume(std::function<void(std::optional<VLRestartVolume>)> completion) override
    {
        completion(volume);
    }
    std::optional<VLRestartVolume> volume;
    std::vector<std::string> alerts;
};

class RestartState : public ToolPage {
protected:
    media_test::NoHomeOrApplicationVolume noHome;
    // The running system's volume: a Repair needs a restart from another drive.
    std::shared_ptr<KTMedia> startupVolume()
    {
        // Mounted at "/", which makes it the volume the system runs from; a Repair of it cannot be
        // done in place.
        return media_test::mountedVolume("velmoratest5", kKTMediaFSTypeHFSPlusJ, "hfsplus", "/");
    }
};

TEST_F(RestartState, AToolThatNeedsARestartOffersItThroughTheRestartManager)
{
    velmora_test::PrivateBus bus;
    // Without a private bus or the logind mock the test is skipped and not failed, with the reason
    // in the message.
    if (!bus.ready()) GTEST_SKIP() << bus.why();
    if (!bus.startTemplate("logind")) GTEST_SKIP() << bus.why();
    const auto volume = startupVolume();
    // These two check the fixture and not the page: if the registry saw no need for a restart, or
    // no way to do it, the page checks below would fail for a misleading reason.
    ASSERT_TRUE(VLToolRegistry::toolRequiresRestartForMedia(kRepair, volume));
    ASSERT_TRUE(VLToolRegistry::canToolRunOnMedia(kVLIgnivaneToolID, volume)) << "the fixture must allow a restart";
    auto p = page(kRepair, VLRepresentedObject(volume));
    EXPECT_TRUE(p->requiresRestart());
    EXPECT_TRUE(p->forcedRestart());
    EXPECT_EQ(p->progressButtonState(), 3);
    EXPECT_EQ(title(*p), "Restart");
    EXPECT_TRUE(p->progressButton()->isEnabled());
    EXPECT_EQ(description(*p).toStdString(), p->requiredRestartDescription());
    EXPECT_NE(p->requiredRestartDescription().find("In order to repair "), std::string::npos);
    EXPECT_EQ(velmora_test::saveScreenshots(window.window, "presentation", "tool_page-restart").size(), 4u);

    std::vector<std::pair<std::string, ns::Dict>> requests;
    auto* manager = VLRestartManager::restartManager();
    // The manager is shared by the whole process. It is reset here and again at the end, as the
    // host, bus address and request handler given to it below belong to this test.
    manager->resetForTesting();
    auto host = std::make_shared<RecordingHost>();
    host->volume = VLRestartVolume{"Velmora Ignivane", "/media/ignivane", "velmoratest6"};
    manager->setHost(host);
    manager->setBusAddress(bus.address());
    // Stands in for the daemon: it records each request and reports status 0, so the manager goes
    // on to the next step. It refers to the local list, one more reason for the reset at the end.
    manager->setDaemonRequest([&](const std::string& selector, const ns::Dict& request) {
        requests.emplace_back(selector, request);
        return ns::Dict{{"status", 0}};
    });
    click(*p);
    // Only the first and the last request are fixed, so others may come between them. The recovery
    // context has to be written before the next boot is set, and the boot device is that of the
    // host's volume, velmoratest6.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].first, "writeRecoveryContext:");
    EXPECT_EQ(requests[0].second.dict("selection").value_or(ns::Dict()).string("ID"), std::string(kRepair))
        << "the restarted system opens the tool";
    EXPECT_EQ(requests.back().first, "setNextBoot:");
    EXPECT_EQ(requests.back().second, (ns::Dict{{"dev", "velmoratest6"}}));
    EXPECT_TRUE(manager->waitingForRestart()) << "logind (dbusmock) was asked to restart";
    EXPECT_EQ(p->starts, 0) << "a restart starts no task here";
    manager->resetForTesting();

    // An object that needs no restart brings the form back.
    p->setRepresentedObject(VLRepresentedObject(disk()));
    EXPECT_FALSE(p->requiresRestart());
    EXPECT_FALSE(p->forcedRestart());
    EXPECT_EQ(title(*p), "Start");
}

TEST_F(RestartState, OnALimitedSystemTheRestartIsUnavailable)
{
    // Set before the page is made, since the page settles on "Restart" or "Unavailable" when it
    // gets its object.
    VLSetLimitedSystemForTesting(true);
    int beeps = 0;
    auto previous = ns::setBeeper([&] { ++beeps; });
    auto p = page(kRepair, VLRepresentedObject(startupVolume()));
    EXPECT_EQ(title(*p), "Unavailable");
    EXPECT_EQ(p->progressButtonState(), 3);
    EXPECT_FALSE(p->progressButton()->isEnabled());
    EXPECT_EQ(description(*p), "This drive is not currently available.");
    // A disabled button takes no mouse click, so the handler is called directly to show that it
    // beeps and starts nothing.
    NSControl::kt_ActionHandler(p->progressButton());
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(velmora_test::saveScreenshots(window.window, "presentation", "tool_page-unavailable").size(), 4u);

    // A disk that needs no restart can be worked on again: the button that
    // "Unavailable" disabled starts the tool.
    p->setRepresentedObject(VLRepresentedObject(disk()));
    EXPECT_FALSE(p->requiresRestart());
    EXPECT_EQ(title(*p), "Start");
    EXPECT_EQ(p->progressButtonState(), 0);
    EXPECT_TRUE(p->progressButton()->isEnabled());
    click(*p);
    EXPECT_EQ(p->starts, 1);
    EXPECT_EQ(beeps, 1) << "the beeping handler is gone";
    // The beeper counts into a local variable and must be gone before the test returns.
    ns::setBeeper(previous);
    ASSERT_TRUE(runUntil([&] { return p->running(); }));
    p->task->endAsyncCommand(ns::Dict{});
    ASSERT_TRUE(runUntil([&] { return !p->busy(); }));
}

// --- the startup-security notice --------------------------------------------------------------

TEST_F(ToolPage, TheStartupSecurityNoticeAsksOnceWhenTheUserSaysSo)
{
    VLShowStartupSecurityAlert();
    ASSERT_EQ(presenter->shown.size(), 1u);
    EXPECT_EQ(presenter->shown[0].message, "Startup Security");
    EXPECT_NE(presenter->shown[0].informative.find("Secure Boot"), std::string::npos);
    EXPECT_NE(presenter->shown[0].informative.find("shim"), std::string::npos);
    EXPECT_TRUE(presenter->shown[0].suppression);
    // This build names no help page: no second button.
    EXPECT_EQ(presenter->shown[0].buttons, std::vector<std::string>{"OK"});
    // Closing the notice with "OK" alone does not store anything, so it comes again next time.
    EXPECT_FALSE(defaults()->boolForKey(kVLDisableT2AlertKey));

    // From here on the presenter ticks the suppression box as it answers. The second notice still
    // shows and sets the key; the third call finds the key and shows nothing.
    presenter->checkSuppression = true;
    VLShowStartupSecurityAlert();
    EXPECT_EQ(presenter->shown.size(), 2u);
    EXPECT_TRUE(defaults()->boolForKey(kVLDisableT2AlertKey));
    VLShowStartupSecurityAlert();
    EXPECT_EQ(presenter->shown.size(), 2u) << "never shown again";
}

TEST_F(ToolPage, TheStartupSecurityNoticeOpensOnlyAnHttpsHelpPage)
{
    struct Case {
        const char* address;
        bool offered;
    } cases[] = {
        {"https://help.example.org/secure-boot", true},
        {"http://help.example.org/secure-boot", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https:///no-host", false},
        {"", false},
    };
    std::vector<std::string> opened;
    // Takes the place of the system's opener, so no browser starts and the test sees exactly which
    // address was passed on.
    auto previous = ns::setURLOpener([&](const QUrl& url) {
        opened.push_back(url.toString().toStdString());
        return true;
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        presenter->shown.clear();
        opened.clear();
        // The user picks the second button whether or not there is one.
        presenter->answers = {ns::kAlertSecondButtonReturn};
        VLShowStartupSecurityAlertWithHelpPage(c.address);
        ASSERT_EQ(presenter->shown.size(), 1u);
        EXPECT_EQ(presenter->shown[0].buttons.size(), c.offered ? 2u : 1u);
        // For a refused address this also shows that an answer for a button that was not offered
        // opens nothing.
        EXPECT_EQ(opened, c.offered ? std::vector<std::string>{c.address} : std::vector<std::string>{});
    }
    // The replacement writes into a local list and has to be taken out before that list goes.
    ns::setURLOpener(previous);
}

TEST_F(ToolPage, AlertsOfAPageHoldItsButtonWhileTheyShow)
{
    auto p = page(kPhysicalCheck, VLRepresentedObject(disk()));
    // Starts as true, the value that fails the check below, so a handler that is never called
    // cannot pass unnoticed.
    bool enabledDuring = true;
    long answer = 0;
    presenter->answers = {ns::kAlertSecondButtonReturn};
    // The presenter answers at once: the handler sees the button as the
    // alert left it.
    p->alertWithTitle("Title", "Message", {"OK", "Other"}, [&](long r) {
        answer = r;
        enabledDuring = p->progressButton()->isEnabled();
    });
    EXPECT_EQ(answer, ns::kAlertSecondButtonReturn);
    // The button is still held while the handler runs and is given back only after it returns. A
    // handler that needs the button must not count on it being enabled.
    EXPECT_FALSE(enabledDuring);
    EXPECT_TRUE(p->progressButton()->isEnabled()) << "restored after the answer";
    ASSERT_EQ(presenter->shown.size(), 1u);
    EXPECT_EQ(presenter->shown[0].informative, "Message");
}

} // namespace
