// The agent's sleep guard against logind and UPower (python3-dbusmock's
// templates on a private system bus): an idle inhibitor exists exactly while
// a guarded task runs, and for twice the idle period after a suspension
// while the user is away on mains power. The delayed release runs on a
// loop with a manual clock; the user's idleness is the test's.
#include "agent/agent_sleep_controller.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/dbus/bus.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/logind_inhibitors.h"
#include "testing/private_bus.h"
#include "testing/scratch_dir.h"

using namespace vltest;
using namespace std::chrono_literals;

namespace {

// Checks the guard that ties a logind idle inhibitor to a running task. The fixture starts logind
// and UPower on a private bus, connects KTPower to it and gives the guard a loop with a manual
// clock and an idleness the test sets. Tests make the guard before the task runs, drive the task
// through run, suspend, resume or end, and compare the guard's own answers with the inhibitors
// that logind lists. With the idle period at 300 s, a delayed release falls due after 600 s.
class AgentSleepGuard : public TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        // A skip in SetUp also keeps the test's body from running, so no test goes on without its
        // bus or services.
        if (!bus_.ready()) GTEST_SKIP() << bus_.why();
        if (!bus_.startTemplate("logind")) GTEST_SKIP() << bus_.why();
        // UPower starts on mains power, one of the conditions for a delayed release; a test that
        // needs battery power switches it.
        if (!bus_.startTemplate("upower", "{'OnBattery': False}")) GTEST_SKIP() << bus_.why();
        connection_ = dbus::Connection::openAddress(bus_.address());
        ASSERT_TRUE(connection_);
        KTPower::Environment env;
        env.systemBus = connection_;
        env.mainQueue = ns::RunLoop::create();
        env.processName = "vltest";
        power_ = KTPower::create(env);
        defaults_ = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", dir_.path());
        defaults_->setObject(vigilor::kVLIdlePeriodKey, ns::Value(300));
        clock_ = ns::ManualClock::create();
        loop_ = ns::RunLoop::create(clock_);
    }

    // The guard is given KTPower by reference. The tests keep the guard as a local variable, so it
    // is gone before the fixture's members are.
    std::shared_ptr<VLTaskSystemSleepController> guard()
    {
        vigilor::VLAgentSleepEnvironment env;
        env.defaults = defaults_;
        // The comparison includes equality: at exactly 300 s the user counts as away.
        env.idleFor = [this](double seconds) { return idleSeconds_ >= seconds; };
        env.loop = loop_;
        env.log = [this](const std::string& line) { lines_.push_back(line); };
        return vigilor::VLMakeAgentSleepController(*power_, env);
    }
    // Reads the list from logind over the bus, so it shows what the system holds and not what the
    // guard believes.
    std::vector<std::string> inhibitors() { return velmora_test::logindInhibitors(*connection_); }
    bool inhibitorCountBecomes(std::size_t n) { return velmora_test::logindInhibitorCountBecomes(*connection_, n); }
    // Moving the clock does not run anything by itself; the loop needs a pass to fire the timers
    // that have come due. The zero wait keeps that pass from blocking.
    void advance(ns::Clock::duration d)
    {
        clock_->advance(d);
        loop_->runOnce(0ns);
    }
    // Suspends a running task the way the daemon confirms it.
    static void suspend(const std::shared_ptr<CommandTask>& task)
    {
        ASSERT_TRUE(task->suspend());
        // The request alone does not suspend the task. It counts as suspended once the command's
        // cancellation has come back, so this call stands for the daemon's answer.
        task->commandDidCancel({});
        ASSERT_TRUE(task->suspended());
    }
    // The mock takes Python text, hence "True" and "False" with capitals. The last check makes
    // sure that KTPower reports the new state before a test relies on it.
    void setBattery(bool on)
    {
        ASSERT_TRUE(bus_.mock("org.freedesktop.UPower", "/org/freedesktop/UPower",
                              std::string("UpdateProperties('org.freedesktop.UPower', {'OnBattery': ") +
                                  (on ? "True" : "False") + "})"))
            << bus_.why();
        ASSERT_EQ(power_->isMachineOnBatteryPower(), on);
    }

    velmora_test::PrivateBus bus_{velmora_test::PrivateBus::Type::system};
    std::shared_ptr<dbus::Connection> connection_;
    std::unique_ptr<KTPower> power_;
    velmora_test::ScratchDir dir_{"agent-sleep"};
    std::shared_ptr<ns::UserDefaults> defaults_;
    std::shared_ptr<ns::ManualClock> clock_;
    std::shared_ptr<ns::RunLoop> loop_;
    // 0 means that the user is active, so a test that wants a delayed release must raise it before
    // suspending.
    double idleSeconds_ = 0;
    std::vector<std::string> lines_;
};

TEST_F(AgentSleepGuard, AnIdleInhibitorIsHeldExactlyWhileATaskRuns)
{
    auto g = guard();
    auto task = VLTask::create<CommandTask>();
    // The guard alone takes nothing; the inhibitor appears with the run.
    ASSERT_TRUE(inhibitors().empty()) << ::testing::PrintToString(inhibitors());
    task->run();
    // The line names what is blocked, the process name set in the environment, the task's class
    // and the mode.
    EXPECT_EQ(inhibitors(), std::vector<std::string>{"idle vltest CommandTask block"});
    task->endAsyncCommand({});
    EXPECT_TRUE(inhibitorCountBecomes(0)) << ::testing::PrintToString(inhibitors());
    EXPECT_FALSE(g->holdsAssertionFor(*task));

    // A low-impact task takes none.
    auto light = VLTask::create<CommandTask>();
    light->markLowImpact();
    light->run();
    EXPECT_TRUE(inhibitors().empty());
    EXPECT_FALSE(g->holdsAssertionFor(*light));
}

// Three conditions hold together here: the user is away, the machine is on mains power and the
// task can run again.
TEST_F(AgentSleepGuard, ASuspensionWhileTheUserIsAwayOnMainsPowerKeepsTheInhibitorForTwiceThePeriod)
{
    auto g = guard();
    auto task = VLTask::create<CommandTask>();
    idleSeconds_ = 400; // away longer than the period (300 s)
    task->run();
    ASSERT_EQ(inhibitors().size(), 1u);
    suspend(task);
    EXPECT_TRUE(g->holdsAssertionFor(*task));
    EXPECT_TRUE(g->releasePendingFor(*task));
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_.back().rfind("Delaying power assert release for ", 0), 0u) << lines_.back();

    // Resumed within 2 × 300 s: the same inhibitor, no second one.
    advance(599s);
    EXPECT_EQ(inhibitors().size(), 1u);
    ASSERT_TRUE(task->resume());
    EXPECT_FALSE(g->releasePendingFor(*task));
    EXPECT_EQ(inhibitors().size(), 1u);
    EXPECT_EQ(lines_.back().rfind("Power assert already exists for ", 0), 0u) << lines_.back();
    // One second of the first 600 s was left at the resume. Ten minutes go well past that point,
    // so a timer that had not been cancelled would have fired.
    advance(10min);
    EXPECT_EQ(inhibitors().size(), 1u) << "the resumed run keeps it";

    // Suspended again and left suspended: the release comes after 600 s.
    suspend(task);
    // The second suspension starts a full new delay: after 599 s the inhibitor is still there, and
    // one more second makes the 600.
    advance(599s);
    EXPECT_EQ(inhibitors().size(), 1u);
    advance(1s);
    EXPECT_TRUE(inhibitorCountBecomes(0)) << ::testing::PrintToString(inhibitors());
    EXPECT_TRUE(task->suspended());
    EXPECT_EQ(lines_.back().rfind("Released power assert for ", 0), 0u) << lines_.back();
}

// Each case breaks one of the three conditions for a delay and keeps the other two, so each is
// shown to matter by itself.
TEST_F(AgentSleepGuard, TheInhibitorGoesAtOnceOnBatteryWhileTheUserIsActiveOrWhenTheTaskCannotRunAgain)
{
    struct Case {
        const char* what;
        double idle;
        bool battery;
        bool canRunAgain;
    };
    const Case cases[] = {
        {"the user is active", 10, false, true},
        {"on battery", 400, true, true},
        {"the task cannot run again", 400, false, false},
    };
    auto g = guard();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set in each round, because the battery state would otherwise carry over from the second
        // case to the third.
        setBattery(c.battery);
        idleSeconds_ = c.idle;
        auto task = VLTask::create<CommandTask>();
        task->runsOnce = !c.canRunAgain;
        task->run();
        ASSERT_EQ(inhibitors().size(), 1u);
        suspend(task);
        EXPECT_FALSE(g->holdsAssertionFor(*task));
        EXPECT_FALSE(g->releasePendingFor(*task));
        EXPECT_TRUE(inhibitorCountBecomes(0)) << ::testing::PrintToString(inhibitors());
        // Ends the suspended task, so that the single inhibitor expected in the next round belongs
        // to the new task.
        task->terminate();
    }
}

TEST_F(AgentSleepGuard, ATaskThatFinishesWhileItsReleaseWaitsLetsGoAtOnce)
{
    auto g = guard();
    auto task = VLTask::create<CommandTask>();
    idleSeconds_ = 400;
    task->run();
    suspend(task);
    ASSERT_TRUE(g->releasePendingFor(*task));
    // The clock does not move in this test, so the inhibitor goes because the task has ended and
    // not because the delay ran out.
    task->terminate();
    EXPECT_FALSE(g->releasePendingFor(*task));
    EXPECT_TRUE(inhibitorCountBecomes(0)) << ::testing::PrintToString(inhibitors());
}

} // namespace
