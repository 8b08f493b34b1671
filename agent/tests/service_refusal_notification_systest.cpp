// The refused secure erase's notification through the agent's notification
// controller to a python3-dbusmock notification daemon on a private session
// bus: the daemon records what was sent, and its click ("ActionInvoked"
// "default") opens the main application with Secure Erase selected for the
// item; nothing was queued.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/agent_alert_notification_controller.h"
#include "agent/agent_service_controller.h"
#include "agent/tests/notification_daemon.h"
#include "app/tool_selection.h"
#include "daemon/protocol/daemon_protocol.h"
#include "platform/foundation/run_loop.h"
#include "tasks/operations/shred_task.h"
#include "tasks/task_controller.h"
#include "testing/files.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace {

class QueueOnly : public VLTaskController {
public:
    void runNextTask() override { ++runs; }
    int runs = 0;
};

TEST(ServiceRefusalNotification, ARefusedEraseIsANotificationWhoseClickOpensTheSameErase)
{
    agent_test::NotificationDaemon desktop;
    if (!desktop.ready()) GTEST_SKIP() << desktop.why();
    vigilor::VLAgentAlertNotificationController notes;
    notes.setConnection(desktop.connection());
    std::vector<ns::Dict> opened;
    notes.setSelectionOpener([&](const ns::Dict& selection) { opened.push_back(selection); });

    velmora_test::ScratchDir dir("refusal");
    velmora_test::writeFile(dir.file("secret"), "secret", 0600);
    auto tasks = VLTaskController::make<QueueOnly>();
    vigilor::VLAgentServiceController::Environment env;
    env.runAlert = [](const vigilor::VLServiceAlert&) { return 0L; };
    env.mountedVolumePaths = [] { return std::vector<std::string>{"/"}; };
    env.possibleSystemFile = [](const std::string&) { return false; };
    env.authorize = [] { return vld::kAuthorizationDenied; };
    env.notify = [&](const std::string& title, const std::string& text, const ns::Dict& info) {
        notes.deliverNotification({title, text, info});
    };
    env.tasks = tasks;
    vigilor::VLAgentServiceController::create(env)->secureEraseService({dir.file("secret")});
    EXPECT_TRUE(tasks->tasks().empty());
    EXPECT_EQ(tasks->runs, 0);
    EXPECT_EQ(velmora_test::readFile(dir.file("secret")), "secret");

    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return notes.deliveredCount() == 1; }));
    const auto sent = desktop.sent(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "Secure Erase Needs an Administrator|Nothing was erased. Click to open Velmora, where you can "
                       "confirm the erase as an administrator.");
    ASSERT_TRUE(desktop.invokeAction(1, "default")) << desktop.why();
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return !opened.empty(); }));
    EXPECT_EQ(opened[0].string(velmora::kVLSelectionToolKey), VLSecureEraseToolID);
    EXPECT_EQ(opened[0].string(velmora::kVLSelectionPathKey), dir.file("secret"));
    EXPECT_EQ(opened[0].get(velmora::kVLSelectionAutoRunKey).boolValue(true), false);
}

} // namespace
