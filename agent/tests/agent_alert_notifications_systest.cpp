// Task messages that become desktop notifications, against python3-dbusmock's
// notification daemon on a private session bus: the Notify calls recorded
// (actions, urgency), and the server's ActionInvoked answered — "open"
// opens the main application at the tool, "default" shows the text in an
// alert whose first button does the same.
#include "agent/agent_alert_notification_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/tests/agent_task_message_support.h"
#include "agent/tests/notification_daemon.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace {

TEST(AgentAlertNotifications, MessagesBecomeNotificationsWhoseActionsOpenTheTool)
{
    agent_test::NotificationDaemon desktop;
    // A machine where the mock daemon is not ready skips the test and gives the reason instead of
    // failing.
    if (!desktop.ready()) GTEST_SKIP() << desktop.why();

    velmora_test::ScratchDir dir("agent-notes");
    vigilor::VLAgentAlertNotificationController::Environment env;
    env.defaults = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", dir.path());
    // The environment's lambdas hold references to these locals, which are declared before notes
    // and so outlive it.
    std::vector<std::shared_ptr<ns::Alert>> alerts;
    std::vector<std::function<void(long)>> answers;
    std::vector<std::optional<std::string>> more;
    env.presentAlert = [&](const std::shared_ptr<ns::Alert>& a, const std::optional<std::string>& m,
                           const std::shared_ptr<KTMedia>&, std::function<void(long)> done) {
        alerts.push_back(a);
        more.push_back(m);
        answers.push_back(std::move(done));
    };
    std::vector<std::optional<ns::Dict>> launched;
    env.launch = [&](const std::optional<ns::Dict>& s) { launched.push_back(s); };
    vigilor::VLAgentAlertNotificationController notes(env);
    // Set before the first post, so that the messages below go to the private bus.
    notes.setConnection(desktop.connection());

    auto task = VLTask::create<agent_test::MessageTask>(agent_test::drive("sdk"));
    task->postMessage("3 bad blocks were found.", 3, ns::Dict{{"VLTaskMessageMoreInformation", "Copy your files."}});
    task->postMessage("Only for the log.", 2);
    task->postMessage("Forced notice.", 2, ns::Dict{{"force", true}});
    // Delivery finishes asynchronously, so the loop runs until two of the three messages have
    // arrived; the plain level-2 message is not among them.
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return notes.deliveredCount() == 2; }));
    // The expression formats each recorded Notify call by its arguments: 3 is the title, 4 the
    // text, 5 the actions as a flat list of key and label pairs, and 6 the hints. Two actions thus
    // read as default,Show,open,Open Velmora, and an urgency of 1 as y1.
    const auto sent = desktop.sent(2, "'%s|%s|%s|y%d' % (a[3], a[4], ','.join(a[5]), int(a[6]['urgency']))");
    ASSERT_EQ(sent.size(), 2u) << "the plain level-2 message shows nothing";
    EXPECT_EQ(sent[0], "Vigilor Physical Check|3 bad blocks were found.|default,Show,open,Open Velmora|y1");
    EXPECT_EQ(sent[1], "Vigilor Physical Check|Forced notice.|default,Show,open,Open Velmora|y1");
    EXPECT_TRUE(alerts.empty());
    // The notification carries the selection and the further text.
    const auto first = notes.deliveredNotification(1);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->userInfo.dict("toolSelection"));
    EXPECT_EQ(first->userInfo.dict("toolSelection")->string("dev"), "sdk");
    EXPECT_EQ(first->userInfo.string("VLTaskMessageMoreInformation"), "Copy your files.");

    // The 1 is the identifier of the first notification, the same that deliveredNotification took
    // above.
    ASSERT_TRUE(desktop.invokeAction(1, "open")) << desktop.why();
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return !launched.empty(); }));
    ASSERT_TRUE(launched[0]);
    EXPECT_EQ(launched[0]->string("ID"), "09CF171A-391F-4DDD-BAA5-1E35737A3D1E");
    EXPECT_EQ(launched[0]->string("dev"), "sdk");
    EXPECT_TRUE(alerts.empty()) << "the action button opens the tool at once";

    // The same notification is answered a second time: its selection and text must still be held
    // after open was handled.
    ASSERT_TRUE(desktop.invokeAction(1, "default")) << desktop.why();
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return !alerts.empty(); }));
    EXPECT_EQ(alerts[0]->messageText(), "Vigilor Physical Check");
    EXPECT_EQ(alerts[0]->informativeText(), "3 bad blocks were found.");
    EXPECT_EQ(alerts[0]->alertStyle(), ns::AlertStyle::Informational);
    EXPECT_EQ(alerts[0]->buttonTitles(), (std::vector<std::string>{"Open Velmora", "Cancel"}));
    EXPECT_EQ(more[0], std::optional<std::string>("Copy your files."));
    // The two answers differ only in the button: cancel leaves the count at the 1 that open
    // produced, and the first button raises it to 2 with the same drive.
    answers[0](ns::kAlertSecondButtonReturn);
    EXPECT_EQ(launched.size(), 1u);
    answers[0](ns::kAlertFirstButtonReturn);
    ASSERT_EQ(launched.size(), 2u);
    EXPECT_EQ(launched[1]->string("dev"), "sdk");
}

} // namespace
