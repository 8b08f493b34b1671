// The confirmation panel: its default texts and buttons, what the alert
// presenter is shown, and the button tag each answer becomes.
#include "appframework/gui/confirm_operation_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/alert.h"
#include "tasks/tool_registry.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace {

// Drives confirmation panels through a presenter that records each alert and answers from a
// script, so no window opens. A panel turns its texts into an alert, the presenter's answer
// becomes a button tag, and the tag decides whether the user cancelled; sheets deliver that last
// result to a handler. The fixture installs the presenter before each test and puts the earlier
// one back afterwards. Some tests also touch shared state: the main run loop, which brings a
// sheet's answer, and the standard defaults, which can turn confirmations off.
class ConfirmAnswering : public ns::AlertPresenter {
public:
    long answer = ns::kAlertFirstButtonReturn;
    std::string message, informative;
    std::vector<std::string> buttons;
    // Sampled from inside the presenter, the one moment when the question is open. It starts as
    // false, so a sheet that never reached the presenter fails the check too.
    bool inProgressWhileShown = false;

    long runModal(const ns::Alert& alert) override
    {
        message = alert.messageText();
        informative = alert.informativeText();
        buttons = alert.buttonTitles();
        inProgressWhileShown = VLConfirmOperationController::confirmationInProgress();
        return answer;
    }
    // The sheet is answered before this call returns, through runModal so that the same fields are
    // recorded. Any delay until the panel's own handler runs therefore comes from the panel and
    // not from the presenter.
    void beginSheet(const ns::Alert& alert, QWidget*, std::function<void(long)> completion) override
    {
        const long a = runModal(alert);
        if (completion) completion(a);
    }
};

class ConfirmOperation : public testing::Test {
protected:
    void SetUp() override { previous_ = ns::setAlertPresenter(presenter); }
    // Runs even when an ASSERT has left the test body early, so the process-wide presenter is
    // restored in that case as well.
    void TearDown() override { ns::setAlertPresenter(previous_); }
    std::shared_ptr<ConfirmAnswering> presenter = std::make_shared<ConfirmAnswering>();

private:
    std::shared_ptr<ns::AlertPresenter> previous_;
};

TEST_F(ConfirmOperation, ThePanelShowsItsTextsAndButtonsAndAnswersButtonTags)
{
    const auto fresh = VLConfirmOperationController::create(true);
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->showDontAsk());
    EXPECT_EQ(fresh->title(), "Warning");
    EXPECT_EQ(fresh->warningTitle(), "The operation you are about to perform may cause data loss.");
    EXPECT_EQ(fresh->message(), VLConfirmOperationController::defaultMessage());
    EXPECT_EQ(fresh->okButtonTitle(), "Continue");
    EXPECT_EQ(fresh->cancelButtonTitle(), "Cancel");
    // Without an alternate title the panel has two buttons; setting one is what adds the third.
    EXPECT_FALSE(fresh->alternateButtonTitle());

    struct Case {
        bool alternate;
        long answer;
        long tag;
    };
    // Tag 1000 is the OK button, 1001 Cancel and 1002 the alternate. An answer that fits no button
    // falls to Cancel: the third button's code gives 1002 with an alternate title but 1001 without
    // one, so an unexpected answer never confirms the operation.
    const Case cases[] = {
        {false, ns::kAlertFirstButtonReturn, 1000},   {false, ns::kAlertSecondButtonReturn, 1001},
        {false, ns::kAlertThirdButtonReturn, 1001},   {true, ns::kAlertThirdButtonReturn, 1002},
        {true, ns::kModalResponseCancel, 1001},       {true, ns::kAlertThirdButtonReturn + 1, 1001},
    };
    for (const Case& c : cases) {
        // A new panel for each case keeps the alternate title and the clicked button of one case
        // out of the next.
        auto panel = VLConfirmOperationController::create(true);
        panel->setMessage("All data on Backup will be lost.");
        panel->setOKButtonTitle("Erase");
        if (c.alternate) panel->setAlternateButtonTitle("Erase Free Space");
        presenter->answer = c.answer;
        EXPECT_EQ(panel->runModal(), c.tag) << c.answer;
        EXPECT_EQ(panel->clickedButton(), c.tag);
        EXPECT_EQ(panel->didUserCancel(), c.tag == 1001);
        EXPECT_EQ(presenter->message, "The operation you are about to perform may cause data loss.");
        EXPECT_EQ(presenter->informative, "All data on Backup will be lost.");
        // The alternate button comes last, so the first and second answers mean OK and Cancel
        // whether it is there or not.
        const std::vector<std::string> expected =
            c.alternate ? std::vector<std::string>{"Erase", "Cancel", "Erase Free Space"}
                        : std::vector<std::string>{"Erase", "Cancel"};
        EXPECT_EQ(presenter->buttons, expected);
    }
}

TEST_F(ConfirmOperation, ASheetCountsAsInProgressUntilItClosedAndThenHandsBackCancel)
{
    // The first button must hand back false and the second true: the handler receives "cancelled",
    // not "confirmed".
    for (long answer : {ns::kAlertFirstButtonReturn, ns::kAlertSecondButtonReturn}) {
        presenter->answer = answer;
        std::optional<bool> cancelled;
        // The test keeps no hold on the panel after this statement, so the answer has to arrive
        // without the caller's help. Inside the handler the confirmation must already count as
        // finished, which lets a handler ask the next question.
        VLConfirmOperationController::create(true)->beginWithCompletionHandler([&](bool c) {
            EXPECT_FALSE(VLConfirmOperationController::confirmationInProgress());
            cancelled = c;
        });
        EXPECT_TRUE(presenter->inProgressWhileShown);
        // The handler may run later than the call that began the sheet, so the main run loop is
        // turned until it has. The optional tells "not called yet" from an answer of false.
        ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return cancelled.has_value(); }));
        EXPECT_EQ(*cancelled, answer == ns::kAlertSecondButtonReturn);
    }
}

TEST_F(ConfirmOperation, DestructiveMessagesNameTheMediaTheFolderTheFileOrTheCount)
{
    velmora_test::ScratchDir dir("confirm-destroy");
    // The folder and the file must exist on disk, because the panel words its message differently
    // for a folder and for anything else.
    dir.write("Projects/plan.txt", "x");
    const std::string folder = dir.path() + "/Projects";
    const std::string destroyAll = "The operation you are about to perform will destroy all data.";
    const auto folderText = [](const std::string& name) {
        return "Continuing will destroy every item in the folder '" + name +
               "' and its sub-folders. Please make sure you have a current backup of the folder.";
    };
    const auto fileText = [](const std::string& name) {
        return "Continuing will destroy the file '" + name + "'. Please make sure you have a current backup of the file.";
    };
    const auto countText = [](int n) {
        return "Continuing will destroy " + std::to_string(n) +
               " items. In addition, every item contained in all folders will be destroyed. Please make sure you "
               "have a current backup of all items.";
    };
    struct Case {
        std::vector<std::string> paths;
        std::string message;
    };
    // One path gives a message with its last component, and a trailing slash must not leave that
    // name empty. Two or more give only a count, which includes paths that do not exist: the
    // folder, the file and "/nowhere" make 3.
    const Case cases[] = {
        {{folder}, folderText("Projects")},
        {{folder + "/"}, folderText("Projects")},
        {{folder + "/plan.txt"}, fileText("plan.txt")},
        {{folder + "/gone.txt"}, fileText("gone.txt")}, // a path that does not exist counts as a file
        {{folder, folder + "/plan.txt"}, countText(2)},
        {{folder, folder + "/plan.txt", "/nowhere"}, countText(3)},
        {{}, VLConfirmOperationController::defaultMessage()}, // nothing named: the description stays
    };
    for (const Case& c : cases) {
        auto panel = VLConfirmOperationController::create(true);
        panel->setDestructiveMessage(c.paths);
        // The title changes even for the empty list, where only the message keeps its default.
        EXPECT_EQ(panel->warningTitle(), destroyAll) << c.message;
        EXPECT_EQ(panel->message(), c.message);
    }
    // One path alone is the one-element list.
    auto single = VLConfirmOperationController::create(true);
    single->setDestructiveMessage(folder + "/plan.txt");
    EXPECT_EQ(single->message(), fileText("plan.txt"));

    // The message must quote the volume name given here and not the device name "sdq1".
    auto volume = media_test::makeMedia("sdq1", nullptr, [](KTMediaFields& f) { f.e_volName = "Holiday Photos"; });
    auto panel = VLConfirmOperationController::create(true);
    panel->setDestructiveMessage(*volume);
    EXPECT_EQ(panel->warningTitle(), destroyAll);
    EXPECT_EQ(panel->message(), "Continuing will destroy all data on 'Holiday Photos'. Please make sure you have a "
                                "current backup of your data. Velmora's Clone tool can make a copy of your drive.");
    // What the user is shown is what was set.
    presenter->answer = ns::kAlertSecondButtonReturn;
    EXPECT_TRUE(panel->runModal() == VLConfirmOperationController::kCancelButtonTag);
    // The panel's warning title becomes the alert's message, and the panel's message becomes the
    // smaller informative text.
    EXPECT_EQ(presenter->message, destroyAll);
    EXPECT_EQ(presenter->informative, panel->message());
}

TEST_F(ConfirmOperation, TheCancelConfirmationOfAToolCancelsOnlyWithItsCancelButton)
{
    std::string tool;
    // The tool is found by its display name, so the test does not depend on its identifier or its
    // place in the table. Without a match the string stays empty and the ASSERT below stops the
    // test.
    for (const auto& t : VLToolRegistry::toolsInTableOrder())
        if (VLToolRegistry::nameOfTool(t) == "Secure Erase") tool = t;
    ASSERT_FALSE(tool.empty());
    const std::string continueTitle = "Continue " + VLToolRegistry::shortNameOfTool(tool);

    struct Case {
        long answer;
        long tag;
        bool cancelled;
    };
    // The roles are turned round compared with the ordinary panel: the first button is Cancel with
    // tag 1001, and every other answer gives 1000. A closed alert therefore leaves the tool
    // running, whereas closing an ordinary panel counts as cancelling.
    const Case cases[] = {
        {ns::kAlertFirstButtonReturn, 1001, true},  // "Cancel": stop the tool
        {ns::kAlertSecondButtonReturn, 1000, false}, // "Continue ...": keep it running
        {ns::kModalResponseCancel, 1000, false},     // closed without an answer: keep it running
        {ns::kAlertThirdButtonReturn, 1000, false},
    };
    for (const Case& c : cases) {
        auto panel = VLConfirmOperationController::cancelConfirmationForTool(tool);
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->title(), "Cancel?");
        EXPECT_EQ(panel->warningTitle(), "");
        panel->setMessage("The drive will be left partly erased.");
        presenter->answer = c.answer;
        EXPECT_EQ(panel->runModal(), c.tag) << c.answer;
        EXPECT_EQ(panel->didUserCancel(), c.cancelled) << c.answer;
        EXPECT_EQ(presenter->buttons, (std::vector<std::string>{"Cancel", continueTitle}));
        // The warning title is empty for this panel, so the alert shows the window title as its
        // message instead.
        EXPECT_EQ(presenter->message, "Cancel?");
        EXPECT_EQ(presenter->informative, "The drive will be left partly erased.");
    }
    // As a sheet, the handler hears the same.
    presenter->answer = ns::kAlertFirstButtonReturn;
    std::optional<bool> cancelled;
    VLConfirmOperationController::cancelConfirmationForTool(tool)->beginWithCompletionHandler(
        [&](bool c) { cancelled = c; });
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return cancelled.has_value(); }));
    // The first button gives true here, while the same answer to an ordinary sheet gives false.
    EXPECT_TRUE(*cancelled);

    // Confirmations turned off: no question, for this one as for the others.
    const auto defaults = ns::UserDefaults::standardUserDefaults();
    // The setting lives in the shared standard defaults. While it is set, both factories return
    // null, so callers must test the pointer before using the panel. It has to be removed again,
    // or later tests would get no panel; the two checks are EXPECT so that the removal is always
    // reached.
    defaults->setObject("DoNotConfirmOperations", true);
    EXPECT_EQ(VLConfirmOperationController::cancelConfirmationForTool(tool), nullptr);
    EXPECT_EQ(VLConfirmOperationController::create(), nullptr);
    defaults->removeObjectForKey("DoNotConfirmOperations");
}

} // namespace
