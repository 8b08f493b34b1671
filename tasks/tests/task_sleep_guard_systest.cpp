// The sleep guard against logind (python3-dbusmock's template) on a private
// system bus: an inhibitor exists exactly while a guarded task runs.
#include "tasks/task_guards.h"

#include <gtest/gtest.h>

#include "platform/dbus/bus.h"
#include "tasks/task_group.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/logind_inhibitors.h"
#include "testing/private_bus.h"

using namespace vltest;
using namespace std::chrono_literals;

namespace {

class SleepGuard : public TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        // A bus or template that cannot be started skips the test with its reason instead of
        // failing it. Once the bus is up, a failed connection is a real failure.
        if (!bus_.ready()) GTEST_SKIP() << bus_.why();
        if (!bus_.startTemplate("logind")) GTEST_SKIP() << bus_.why();
        connection_ = dbus::Connection::openAddress(bus_.address());
        ASSERT_TRUE(connection_);
        KTPower::Environment env;
        env.systemBus = connection_;
        env.useBuses = true;
        env.mainQueue = ns::RunLoop::create();
        env.processName = "vltest";
        power_ = KTPower::create(env);
    }

    std::vector<std::string> inhibitors() { return velmora_test::logindInhibitors(*connection_); }
    bool inhibitorCountBecomes(std::size_t n) { return velmora_test::logindInhibitorCountBecomes(*connection_, n); }

    // Members are destroyed in reverse order, so the bus outlives the connection and the power
    // object that use it.
    velmora_test::PrivateBus bus_{velmora_test::PrivateBus::Type::system};
    std::shared_ptr<dbus::Connection> connection_;
    std::unique_ptr<KTPower> power_;
};

TEST_F(SleepGuard, AnInhibitorIsHeldExactlyWhileAGuardedTaskRuns)
{
    // Made without a task, the guard reacts to tasks in general; the controller made with one in
    // the next test serves that task alone.
    auto guard = VLTaskSystemSleepController::create(*power_);
    auto task = VLTask::create<CommandTask>();
    ASSERT_TRUE(inhibitors().empty()) << ::testing::PrintToString(inhibitors());
    task->run();
    // The fields are what is inhibited, who asks, why and the mode. "vltest" is the processName
    // from SetUp and "CommandTask" names the guarded task.
    EXPECT_EQ(inhibitors(), std::vector<std::string>{"sleep:idle vltest CommandTask block"});
    EXPECT_TRUE(guard->holdsAssertionFor(*task));
    // Suspended: released; resumed: held again.
    task->suspend();
    // The test plays the daemon's reply that completes the suspension; $uid$ ties the reply to the
    // current run.
    task->commandDidCancel(ns::Dict{{"$uid$", task->instanceID()}});
    EXPECT_TRUE(inhibitorCountBecomes(0)) << ::testing::PrintToString(inhibitors());
    task->resume();
    EXPECT_TRUE(inhibitorCountBecomes(1));
    // A second start notice while held takes no second inhibitor.
    ns::NotificationCenter::defaultCenter().post(VLTaskDidRun, std::shared_ptr<VLTask>(task));
    EXPECT_EQ(inhibitors().size(), 1u);
    task->endAsyncCommand(ns::Dict{{"$uid$", task->instanceID()}});
    EXPECT_TRUE(inhibitorCountBecomes(0)) << ::testing::PrintToString(inhibitors());
    EXPECT_FALSE(guard->holdsAssertionFor(*task));
}

TEST_F(SleepGuard, AGroupHoldsOneInhibitorForItsSubtasksAndLowImpactTasksHoldNone)
{
    auto guard = VLTaskSystemSleepController::create(*power_);
    auto group = VLTask::create<VLTaskGroup>();
    auto sub = VLTask::create<CommandTask>();
    // Finishing a run does not by itself terminate a task. With this mark the subtask terminates
    // too, which lets the group come to its end.
    sub->markTerminateWhenFinished();
    group->addTask(sub);
    group->run();
    ASSERT_TRUE(sub->running());
    // The subtask is running as well, yet the single inhibitor carries the group's name.
    EXPECT_EQ(inhibitors(), std::vector<std::string>{"sleep:idle vltest VLTaskGroup block"});
    sub->endAsyncCommand(ns::Dict{{"$uid$", sub->instanceID()}});
    ASSERT_TRUE(runMainUntil([&] { return group->terminated(); }, 3s));
    EXPECT_TRUE(inhibitorCountBecomes(0)) << ::testing::PrintToString(inhibitors());

    auto quiet = VLTask::create<CommandTask>();
    quiet->markLowImpact();
    quiet->run();
    ASSERT_TRUE(quiet->running());
    EXPECT_TRUE(inhibitors().empty());
    // A guard made for that one task takes it all the same.
    auto own = VLTaskSystemSleepController::create(*power_, quiet);
    // The task was already running when its own guard was made, so that run is ended and a new one
    // started. The one inhibitor counted afterwards comes from that guard, since the general one
    // passes over low-impact tasks.
    quiet->endAsyncCommand(ns::Dict{{"$uid$", quiet->instanceID()}});
    quiet->run();
    EXPECT_EQ(inhibitors().size(), 1u);
    quiet->endAsyncCommand(ns::Dict{{"$uid$", quiet->instanceID()}});
    EXPECT_TRUE(inhibitorCountBecomes(0));
}

} // namespace
