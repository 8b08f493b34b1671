// The confirmation panel: its default texts and buttons, what the alert
// presenter is shown, and the button tag each answer becomes.
#include "appframework/gui/confirm_operation_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/run_loop.h"
#include "platform/qt/alert.h"
#include "testing/run_loop_wait.h"

namespace {

class Answering : public ns::AlertPresenter {
public:
    long answer = ns::kAlertFirstButtonReturn;
    std::string message, informative;
    std::vector<std::string> buttons;
    bool inProgressWhileShown = false;

    long runModal(const ns::Alert& alert) override
    {
        message = alert.messageText();
        informative = alert.informativeText();
        buttons = alert.buttonTitles();
        inProgressWhileShown = VLConfirmOperationController::confirmationInProgress();
        return answer;
    }
    void beginSheet(const ns::Alert& alert, QWidget*, std::function<void(long)> completion) override
    {
        const long a = runModal(alert);
        if (completion) completion(a);
    }
};

class ConfirmOperation : public testing::Test {
protected:
    void SetUp() override { previous_ = ns::setAlertPresenter(presenter); }
    void TearDown() override { ns::setAlertPresenter(previous_); }
    std::shared_ptr<Answering> presenter = std::make_shared<Answering>();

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
    EXPECT_FALSE(fresh->alternateButtonTitle());

    struct Case {
        bool alternate;
        long answer;
        long tag;
    };
    const Case cases[] = {
        {false, ns::kAlertFirstButtonReturn, 1000},   {false, ns::kAlertSecondButtonReturn, 1001},
        {false, ns::kAlertThirdButtonReturn, 1001},   {true, ns::kAlertThirdButtonReturn, 1002},
        {true, ns::kModalResponseCancel, 1001},       {true, ns::kAlertThirdButtonReturn + 1, 1001},
    };
    for (const Case& c : cases) {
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
        const std::vector<std::string> expected =
            c.alternate ? std::vector<std::string>{"Erase", "Cancel", "Erase Free Space"}
                        : std::vector<std::string>{"Erase", "Cancel"};
        EXPECT_EQ(presenter->buttons, expected);
    }
}

TEST_F(ConfirmOperation, ASheetCountsAsInProgressUntilItClosedAndThenHandsBackCancel)
{
    for (long answer : {ns::kAlertFirstButtonReturn, ns::kAlertSecondButtonReturn}) {
        presenter->answer = answer;
        std::optional<bool> cancelled;
        VLConfirmOperationController::create(true)->beginWithCompletionHandler([&](bool c) {
            EXPECT_FALSE(VLConfirmOperationController::confirmationInProgress());
            cancelled = c;
        });
        EXPECT_TRUE(presenter->inProgressWhileShown);
        ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return cancelled.has_value(); }));
        EXPECT_EQ(*cancelled, answer == ns::kAlertSecondButtonReturn);
    }
}

} // namespace
