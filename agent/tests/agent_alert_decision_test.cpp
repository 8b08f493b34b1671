// What each task message becomes in the agent: the decision table against
// hand-written expectations, and alert windows through a recording
// presenter (no desktop is asked: notifications are the system test's).
#include "agent/agent_alert_notification_controller.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/task_message_actions.h"
#include "uikit/alert.h"
#include "agent/tests/agent_task_message_support.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/run_loop.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace {

using vigilor::VLAgentAlertNotificationController;
using vigilor::VLAlertDecision;
using Form = VLAlertDecision::Form;

// One call of the presenter. The test answers it later through completion, as the user's choice of
// a button would.
struct AlertShown {
    std::shared_ptr<ns::Alert> alert;
    std::optional<std::string> more;
    std::shared_ptr<KTMedia> media;
    std::function<void(long)> completion;
};

class AgentAlerts : public ::testing::Test {
protected:
    // Presenting, launching, performing and analytics are replaced by recorders, so a test reads
    // the controller's effects from the vectors below.
    void SetUp() override
    {
        defaults_ = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", dir_.path());
        VLAgentAlertNotificationController::Environment env;
        env.defaults = defaults_;
        env.presentAlert = [this](const std::shared_ptr<ns::Alert>& a, const std::optional<std::string>& more,
                                  const std::shared_ptr<KTMedia>& media, std::function<void(long)> done) {
            shown_.push_back({a, more, media, std::move(done)});
        };
        env.launch = [this](const std::optional<ns::Dict>& s) { launched_.push_back(s); };
        env.performAction = [this](const std::string& a) {
            // True reports the action as found, so the tests can use identifiers such as act-9
            // that were never registered.
            actions_.push_back(a);
            return true;
        };
        env.analytics = [this](const std::string& e, const ns::Dict& p) { events_.push_back({e, p}); };
        controller_ = std::make_unique<VLAgentAlertNotificationController>(env);
        task_ = VLTask::create<agent_test::MessageTask>(agent_test::drive("sdq"));
    }

    // Declared first and therefore destroyed last, so the folder is still there when the fixture
    // lets go of the defaults created in it.
    velmora_test::ScratchDir dir_{"agent-alerts"};
    std::shared_ptr<ns::UserDefaults> defaults_;
    std::unique_ptr<VLAgentAlertNotificationController> controller_;
    std::shared_ptr<agent_test::MessageTask> task_;
    std::vector<AlertShown> shown_;
    std::vector<std::optional<ns::Dict>> launched_;
    std::vector<std::string> actions_;
    std::vector<std::pair<std::string, ns::Dict>> events_;
};

TEST_F(AgentAlerts, TheDecisionTable)
{
    struct Case {
        const char* name;
        ns::Dict info;
        bool alertsOn;
        Form form;
        ns::AlertStyle style;
        const char* firstButton;
    };
    using S = ns::AlertStyle;
    const ns::Dict action{{"VLTaskMessageAction", "act-1"}, {"VLTaskMessageActionTitle", "Show Files"}};
    // The level picks the form: 3 gives a notification, 4 and 10 an alert window, 2 counts only
    // with force true, and 1 shows nothing even when forced. Switching alerts off silences real
    // messages, while a mockVerify message of level 3 still shows, as a window instead of a
    // notification. The mark "replayed" silences even an error. An action moves a warning into a
    // window only together with a title, which then names the first button; without one the
    // message stays a notification with the usual button.
    const std::vector<Case> cases = {
        {"warning", {{"VLTaskMessageLevel", 3}}, true, Form::notification, S::Informational, "Open Velmora"},
        {"error", {{"VLTaskMessageLevel", 4}}, true, Form::alertWindow, S::Critical, "Open Velmora"},
        {"critical", {{"VLTaskMessageLevel", 10}}, true, Form::alertWindow, S::Critical, "Open Velmora"},
        {"forced information", {{"VLTaskMessageLevel", 2}, {"force", true}}, true, Form::notification,
         S::Informational, "Open Velmora"},
        {"information", {{"VLTaskMessageLevel", 2}}, true, Form::none, S::Informational, ""},
        {"forced information, force false", {{"VLTaskMessageLevel", 2}, {"force", false}}, true, Form::none,
         S::Informational, ""},
        {"level 1 forced", {{"VLTaskMessageLevel", 1}, {"force", true}}, true, Form::none, S::Informational, ""},
        {"warning, alerts off", {{"VLTaskMessageLevel", 3}}, false, Form::none, S::Informational, ""},
        {"error, alerts off", {{"VLTaskMessageLevel", 4}}, false, Form::none, S::Informational, ""},
        {"mock warning, alerts off", {{"VLTaskMessageLevel", 3}, {"VLTaskMessageSynthesized", "mockVerify"}}, false,
         Form::alertWindow, S::Informational, "Open Velmora"},
        {"mock information", {{"VLTaskMessageLevel", 2}, {"VLTaskMessageSynthesized", "mockVerify"}}, false,
         Form::none, S::Informational, ""},
        {"other synthesised error", {{"VLTaskMessageLevel", 4}, {"VLTaskMessageSynthesized", "replayed"}}, true,
         Form::none, S::Informational, ""},
        {"warning with action", [&] {
             // The shared dictionary is const, so this row adds its level to a copy.
             ns::Dict d = action;
             d.set("VLTaskMessageLevel", 3);
             return d;
         }(),
         true, Form::alertWindow, S::Informational, "Show Files"},
        {"warning with untitled action", {{"VLTaskMessageLevel", 3}, {"VLTaskMessageAction", "act-2"}}, true,
         Form::notification, S::Informational, "Open Velmora"},
    };
    for (const auto& c : cases) {
        // The rows share the checks below, so the name tells which of them failed.
        SCOPED_TRACE(c.name);
        const auto d = controller_->decide(c.info, task_, c.alertsOn);
        EXPECT_EQ(d.form, c.form);
        // With no form, the style and the button text in the row are placeholders and are not
        // compared.
        if (c.form == Form::none) continue;
        EXPECT_EQ(d.style, c.style);
        EXPECT_EQ(d.firstButton, c.firstButton);
        EXPECT_EQ(d.secondButton, "Cancel");
    }
}

// The title names the agent and the task's class, or the drive warning from
// level 4; a message without task takes its header and opens the main
// application without a selection.
TEST_F(AgentAlerts, TitlesAndSelections)
{
    auto d = controller_->decide({{"VLTaskMessageLevel", 3}, {"VLTaskMessage", "3 bad blocks"}}, task_, true);
    EXPECT_EQ(d.title, "Vigilor Physical Check");
    EXPECT_EQ(d.text, "3 bad blocks");
    // ASSERT ends the test here when there is no selection, before the optional is dereferenced
    // below.
    ASSERT_TRUE(d.toolSelection);
    EXPECT_EQ(d.toolSelection->string("ID"), "09CF171A-391F-4DDD-BAA5-1E35737A3D1E");
    EXPECT_EQ(d.toolSelection->string("dev"), "sdq");
    EXPECT_FALSE(d.toolSelection->get("autoRun").boolValue(true));

    d = controller_->decide({{"VLTaskMessageLevel", 4}, {"VLTaskMessageMoreInformation", ""}}, task_, true);
    EXPECT_EQ(d.title, "Vigilor Drive Integrity Warning");
    EXPECT_FALSE(d.moreInformation) << "an empty text is no secondary text";

    // Level 2 gets a form only through force; the header stands in for the title that a task would
    // have given.
    d = controller_->decide({{"VLTaskMessageLevel", 2}, {"force", true}, {"AlertHeader", "Software Update"}}, nullptr,
                            true);
    EXPECT_EQ(d.form, Form::notification);
    EXPECT_EQ(d.title, "Software Update");
    EXPECT_FALSE(d.toolSelection);

    // This changes the fixture's task, so it comes last: the checks above need its tool.
    task_->toolID_.clear();
    d = controller_->decide({{"VLTaskMessageLevel", 3}}, task_, true);
    EXPECT_FALSE(d.toolSelection) << "a task without a tool has no selection";
}

// A posted error opens an alert window with the message's cancel title and
// more information; its first button opens the main application at the
// drive's tool; a followed link is counted with the tool and ends with the
// alert.
TEST_F(AgentAlerts, AnErrorIsAnAlertWindowWhoseButtonOpensTheTool)
{
    // The alert has to be presented before postMessage returns, because shown_ is read with no
    // turn of the run loop in between.
    task_->postMessage("The drive is failing.", 4,
                       ns::Dict{{"VLTaskMessageMoreInformation", "Back it up now."},
                                {"VLTaskMessageCancelActionTitle", "Later"}});
    ASSERT_EQ(shown_.size(), 1u);
    // The reference is good only while no second alert is recorded: a growing vector moves its
    // elements.
    const auto& s = shown_[0];
    EXPECT_EQ(s.alert->alertStyle(), ns::AlertStyle::Critical);
    EXPECT_EQ(s.alert->messageText(), "Vigilor Drive Integrity Warning");
    EXPECT_EQ(s.alert->informativeText(), "The drive is failing.");
    EXPECT_EQ(s.alert->buttonTitles(), (std::vector<std::string>{"Open Velmora", "Later"}));
    EXPECT_EQ(s.more, std::optional<std::string>("Back it up now."));
    EXPECT_EQ(s.media, task_->media());

    ns::NotificationCenter::defaultCenter().post(
        ns::Notification(KTAlertURLClickNotificationName, s.alert, ns::Dict{{KTAlertURLKey, "https://example.org/k"}}));
    ns::NotificationCenter::defaultCenter().post(
        ns::Notification(KTAlertURLClickNotificationName, s.alert, ns::Dict{{"other", 1}}));
    // An event that must not come cannot be waited for, so the loop runs for a fixed time and the
    // count is taken afterwards.
    velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(100));
    ASSERT_EQ(events_.size(), 1u) << "only a click with an address counts";
    EXPECT_EQ(events_[0].first, "web_alert_click");
    EXPECT_EQ(events_[0].second.string("url"), "https://example.org/k");
    EXPECT_EQ(events_[0].second.string("tool"), "09CF171A-391F-4DDD-BAA5-1E35737A3D1E");

    // Answering does two things that the rest checks: it launches with the drive's selection, and
    // it ends the observation of this alert, so the next click leaves the count at 1.
    s.completion(ns::kAlertFirstButtonReturn);
    ASSERT_EQ(launched_.size(), 1u);
    ASSERT_TRUE(launched_[0]);
    EXPECT_EQ(launched_[0]->string("dev"), "sdq");
    ns::NotificationCenter::defaultCenter().post(
        ns::Notification(KTAlertURLClickNotificationName, s.alert, ns::Dict{{KTAlertURLKey, "https://example.org/x"}}));
    velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(100));
    EXPECT_EQ(events_.size(), 1u) << "the observation ended with the alert";
}

// An action with a title runs instead of the launch; the second button
// does nothing; a mock message shows with alerts off.
TEST_F(AgentAlerts, ActionsCancelAndMockMessages)
{
    // The switch is read for each message: the same controller follows it off, on and off again in
    // this test.
    defaults_->setObject("monitorAlertNotifications", false);
    task_->postMessage("Real warning", 3, ns::Dict{{"VLTaskMessageAction", "act-9"},
                                                   {"VLTaskMessageActionTitle", "Reveal"}});
    EXPECT_TRUE(shown_.empty()) << "alerts are off";
    defaults_->setObject("monitorAlertNotifications", true);
    // The identical message is posted again, so the switch alone accounts for the different
    // outcome.
    task_->postMessage("Real warning", 3, ns::Dict{{"VLTaskMessageAction", "act-9"},
                                                   {"VLTaskMessageActionTitle", "Reveal"}});
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].alert->alertStyle(), ns::AlertStyle::Informational);
    // One completion is answered twice: cancel first, which must leave both recorders empty, then
    // the first button, so the single act-9 entry can come from the second answer only.
    shown_[0].completion(ns::kAlertSecondButtonReturn);
    EXPECT_TRUE(actions_.empty());
    EXPECT_TRUE(launched_.empty());
    shown_[0].completion(ns::kAlertFirstButtonReturn);
    EXPECT_EQ(actions_, std::vector<std::string>{"act-9"});
    EXPECT_TRUE(launched_.empty());

    defaults_->setObject("monitorAlertNotifications", false);
    // Level 3 is what makes the mock show; by the decision table a mock of level 2 gets no form.
    task_->mockLevel_ = 3;
    task_->mockError();
    // The window of the real warning is still entry 0, so the mock's is entry 1.
    ASSERT_EQ(shown_.size(), 2u);
    EXPECT_EQ(shown_[1].alert->informativeText(), "A made-up problem.");
}

} // namespace
