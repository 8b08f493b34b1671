// The agent's daily update timer follows the main application's policy as
// its settings notice announces it, on a session bus of the test's own: the
// main application stores "VLAutomaticallyCheckForUpdates" and posts the
// notice, and the agent's timer starts or stops.
#include "agent/agent_updater.h"

#include <gtest/gtest.h>

#include <string>

#include "app/app_defaults.h"
#include "app/software_updates.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/distributed_notifications.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "testing/main_bundle_fixture.h"
#include "testing/private_bus.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace {

// Puts both sides of the notice in one process: each has its own connection to a private bus, so
// the notice really travels over the bus. The settings travel separately, through the files in the
// scratch folder.
class AgentUpdatePolicy : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Where no private bus can be started the test is skipped with the reason, not failed.
        if (!bus.ready()) GTEST_SKIP() << bus.why();
        std::string error;
        auto hearing = dbus::Connection::openAddress(bus.address(), &error);
        auto sending = dbus::Connection::openAddress(bus.address(), &error);
        ASSERT_TRUE(hearing && sending) << error;
        // Only the receiving side is tied to the run loop, so a notice has its effect while the
        // test runs that loop.
        agentCenter = ns::DistributedNotificationCenter::create(hearing, loop);
        mainCenter = ns::DistributedNotificationCenter::create(sending);
        ASSERT_TRUE(agentCenter && mainCenter);
    }

    // What the main application does when its settings change.
    void mainApplicationStores(bool automaticChecks)
    {
        auto main = ns::UserDefaults::create(velmora::kVLApplicationDomain, dir.path());
        main->setObject(velmora::kVLAutomaticallyCheckForUpdatesKey, ns::Value(automaticChecks));
        // The policy must be in the file before the notice goes out, because the notice says only
        // which domain changed and not the new value.
        ASSERT_TRUE(main->synchronize());
        ASSERT_TRUE(mainCenter->postNotification(
            velmora::kVLSettingsChangedNotification, "",
            ns::Dict{{velmora::kVLSettingsChangedNotification, velmora::kVLApplicationDomain}}));
    }

    // Declared before the notification centers, so the bus is still there when they are destroyed.
    velmora_test::PrivateBus bus{velmora_test::PrivateBus::Type::session};
    velmora_test::ScratchDir dir{"agent-policy"};
    std::shared_ptr<ns::RunLoop> loop = ns::RunLoop::create();
    std::shared_ptr<ns::DistributedNotificationCenter> agentCenter;
    std::shared_ptr<ns::DistributedNotificationCenter> mainCenter;
};

TEST_F(AgentUpdatePolicy, TheSettingsNoticeStartsAndStopsTheDailyTimer)
{
    auto mainDefaults = ns::UserDefaults::create(velmora::kVLApplicationDomain, dir.path());
    mainDefaults->setObject(velmora::kVLAutomaticallyCheckForUpdatesKey, ns::Value(false));
    // Checks are stored as switched off before the updater is set up, so the timer starts out
    // stopped and the first notice has something to change.
    ASSERT_TRUE(mainDefaults->synchronize());
    auto environment = vigilor::VLAgentUpdater::standardEnvironment(
        ns::UserDefaults::create(velmora::kVLAgentDomain, dir.path()), mainDefaults, velmora_test::makeMainBundle(dir));
    environment.serviceBase.clear();
    environment.loop = loop;
    auto center = agentCenter;
    environment.center = [center] { return center; };
    int checks = 0;
    // Replaces the real check by a counter; starting and stopping the timer must not cause a
    // check.
    environment.check = [&] { ++checks; };
    vigilor::VLAgentUpdater updater(std::move(environment));
    ASSERT_TRUE(updater.setUpUpdater());
    // Placed between the set-up and the first post, so that the subscription is in effect on the
    // bus before the main side sends anything.
    ASSERT_TRUE(agentCenter->sync());
    EXPECT_FALSE(updater.timerRunning());

    mainApplicationStores(true);
    EXPECT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return updater.timerRunning(); })) << "checks were switched on";
    mainApplicationStores(false);
    EXPECT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return !updater.timerRunning(); })) << "and off again";
    EXPECT_EQ(checks, 0);
}

} // namespace
