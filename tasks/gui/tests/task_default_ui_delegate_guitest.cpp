// A task's question about an error, answered by the default UI delegate:
// what the panel (or, while another confirmation is shown, the alert)
// shows, and which recovery option each button answers.
#include "tasks/gui/task_default_ui_delegate.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appframework/gui/confirm_operation_controller.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/alert.h"
#include "testing/environment.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace {

struct Shown {
    ns::AlertStyle style;
    std::string message, informative;
    std::vector<std::string> buttons;
};

// Answers every alert with the next answer and records what it showed; a
// hook may run while an alert is up (the user is still looking at it).
class ScriptedPresenter : public ns::AlertPresenter {
public:
    std::vector<long> answers;
    std::vector<Shown> shown;
    std::function<void()> whileShown;

    long runModal(const ns::Alert& alert) override
    {
        shown.push_back({alert.alertStyle(), alert.messageText(), alert.informativeText(), alert.buttonTitles()});
        if (auto hook = std::exchange(whileShown, nullptr)) hook();
        const long answer = answers.empty() ? ns::kModalResponseCancel : answers.front();
        if (!answers.empty()) answers.erase(answers.begin());
        return answer;
    }
    void beginSheet(const ns::Alert& alert, QWidget*, std::function<void(long)> completion) override
    {
        const long answer = runModal(alert);
        if (completion) completion(answer);
    }
};

ns::Error errorWithOptions(const std::vector<std::string>& options)
{
    ns::Array titles;
    for (const auto& o : options) titles.push_back(o);
    return ns::Error("VLCopyTask", -1,
                     ns::Dict{{ns::NSLocalizedDescriptionKey, "A bad block was found on Backup."},
                              {ns::NSLocalizedFailureReasonErrorKey, "Block 812 could not be read."},
                              {ns::NSLocalizedRecoveryOptionsErrorKey, titles}});
}

class DefaultUIDelegate : public testing::Test {
protected:
    void SetUp() override
    {
        // The program's defaults live in a folder of the test's own.
        static velmora_test::ScratchDir defaultsDir("default-ui-delegate");
        static velmora_test::ScopedEnv defaultsFolder(ns::kUserDefaultsFolderVariable, defaultsDir.path());
        previous_ = ns::setAlertPresenter(presenter);
    }
    void TearDown() override { ns::setAlertPresenter(previous_); }

    // Asks and runs the main loop until the handler has its answer.
    std::optional<long> ask(const ns::Error& error)
    {
        std::optional<long> response;
        VLTaskDefaultUIDelegate::UIDelegate()->getRequiredResponseToError(error, [&](long r) {
            EXPECT_FALSE(response) << "the handler is called once";
            response = r;
        });
        velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return response.has_value(); });
        return response;
    }

    std::shared_ptr<ScriptedPresenter> presenter = std::make_shared<ScriptedPresenter>();

private:
    std::shared_ptr<ns::AlertPresenter> previous_;
};

TEST_F(DefaultUIDelegate, ThePanelsButtonsCarryTheOptionsAndAnswerTheirIndexes)
{
    using ns::kAlertFirstButtonReturn;
    constexpr long kOK = kAlertFirstButtonReturn, kCancel = kOK + 1, kAlternate = kOK + 2;
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> buttons; // OK, Cancel, alternate
        long answer;
        long expected;
    };
    const std::vector<std::string> skip{"Skip", "Cancel", "Skip All"};
    const std::vector<std::string> retry{"Retry", "Stop"};
    const Case cases[] = {
        // Option 1 titled Cancel keeps the Cancel button; option 0 is OK.
        {skip, {"Skip", "Cancel", "Skip All"}, kOK, 0},
        {skip, {"Skip", "Cancel", "Skip All"}, kCancel, 1},
        {skip, {"Skip", "Cancel", "Skip All"}, kAlternate, 2},
        // A panel the program closed counts as Cancel.
        {skip, {"Skip", "Cancel", "Skip All"}, ns::kModalResponseCancel, 1},
        {{"Skip", "cancel"}, {"Skip", "cancel"}, kCancel, 1},
        // Any other option 1 is the OK button, option 0 Cancel.
        {retry, {"Stop", "Retry"}, kOK, 1},
        {retry, {"Stop", "Retry"}, kCancel, 0},
        // An answer for a button that is not there is Cancel.
        {retry, {"Stop", "Retry"}, kAlternate, 0},
        // Only option 0: it is the OK button; Cancel answers no option.
        {{"OK"}, {"OK", "Cancel"}, kOK, 0},
        {{"OK"}, {"OK", "Cancel"}, kCancel, -1},
        // No options: the panel's own buttons answer no option.
        {{}, {"Continue", "Cancel"}, kOK, -1},
        // An empty title is no option.
        {{"", "Stop", ""}, {"Stop", "Cancel"}, kOK, 1},
        {{"", "Stop", ""}, {"Stop", "Cancel"}, kCancel, -1},
    };
    for (const Case& c : cases) {
        presenter->shown.clear();
        presenter->answers = {c.answer};
        EXPECT_EQ(ask(errorWithOptions(c.options)), c.expected) << testing::PrintToString(c.options) << c.answer;
        ASSERT_EQ(presenter->shown.size(), 1u);
        const Shown& panel = presenter->shown.front();
        EXPECT_EQ(panel.buttons, c.buttons) << testing::PrintToString(c.options);
        EXPECT_EQ(panel.style, ns::AlertStyle::Warning);
        EXPECT_EQ(panel.message, "A bad block was found on Backup.");
        EXPECT_EQ(panel.informative, "Block 812 could not be read.");
    }
    EXPECT_FALSE(VLConfirmOperationController::confirmationInProgress());
}

TEST_F(DefaultUIDelegate, AQuestionIsAskedEvenWhenTheUserTurnedConfirmationsOff)
{
    const auto defaults = ns::UserDefaults::standardUserDefaults();
    defaults->setObject("DoNotConfirmOperations", true);
    EXPECT_EQ(VLConfirmOperationController::create(), nullptr);
    presenter->answers = {ns::kAlertFirstButtonReturn + 2};
    EXPECT_EQ(ask(errorWithOptions({"Skip", "Cancel", "Skip All"})), 2);
    EXPECT_EQ(presenter->shown.size(), 1u);
    defaults->removeObjectForKey("DoNotConfirmOperations");
}

TEST_F(DefaultUIDelegate, WhileAConfirmationIsShownAPlainAlertAsksWithOptionOneFirst)
{
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> buttons;
        long answer;
        long expected;
    };
    using ns::kAlertFirstButtonReturn;
    const Case cases[] = {
        {{"Skip", "Cancel", "Skip All"}, {"Cancel", "Skip", "Skip All"}, kAlertFirstButtonReturn, 1},
        {{"Skip", "Cancel", "Skip All"}, {"Cancel", "Skip", "Skip All"}, kAlertFirstButtonReturn + 1, 0},
        {{"Skip", "Cancel", "Skip All"}, {"Cancel", "Skip", "Skip All"}, kAlertFirstButtonReturn + 2, 2},
        {{"Skip", "", "Skip All"}, {"Skip", "Skip All"}, kAlertFirstButtonReturn + 1, 2},
        {{"Skip", "Cancel", "Skip All"}, {"Cancel", "Skip", "Skip All"}, ns::kModalResponseCancel, -1},
        // Without options the alert's own OK answers no option.
        {{}, {"OK"}, kAlertFirstButtonReturn, -1},
    };
    for (const Case& c : cases) {
        presenter->shown.clear();
        std::optional<long> inner;
        // The first panel is still up when the second question comes.
        presenter->whileShown = [&] {
            EXPECT_TRUE(VLConfirmOperationController::confirmationInProgress());
            VLTaskDefaultUIDelegate::UIDelegate()->getRequiredResponseToError(
                errorWithOptions(c.options), [&](long r) { inner = r; });
        };
        presenter->answers = {c.answer, ns::kAlertFirstButtonReturn};
        auto outer = VLConfirmOperationController::create(true);
        bool closed = false;
        outer->beginWithCompletionHandler([&](bool) { closed = true; });
        ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return closed && inner; }));
        EXPECT_EQ(inner, c.expected) << testing::PrintToString(c.options) << c.answer;
        ASSERT_EQ(presenter->shown.size(), 2u);
        const Shown& alert = presenter->shown[1];
        EXPECT_EQ(alert.buttons, c.buttons);
        EXPECT_EQ(alert.style, ns::AlertStyle::Warning);
        EXPECT_EQ(alert.message, "A bad block was found on Backup.");
        EXPECT_EQ(alert.informative, "Block 812 could not be read.");
        EXPECT_FALSE(VLConfirmOperationController::confirmationInProgress());
    }
}

} // namespace
