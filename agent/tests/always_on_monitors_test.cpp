// The agent's always-on monitors at the end of its launch: the launch-item
// monitor (on a tree of the test's own) starts when the launch completes
// with "monitorLoginItems" on, stops watching when the setting goes off,
// and reports what changed meanwhile when it comes back on; with the
// setting off at launch nothing is watched until it is switched on.
#include "agent/always_on_monitors.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <filesystem>

#include "agent/agent_task_controller.h"
#include "agent/launch_items_monitor_task.h"
#include "agent/task_message_actions.h"
#include "agent/tests/agent_controller_rig.h"
#include "app/velmora_controller.h"
#include "base/system_idle.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "testing/files.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_defaults.h"
#include "testing/scratch_dir.h"

namespace {

using namespace std::chrono_literals;

class NobodyIdle : public KTIdleTimeSource {
public:
    std::optional<std::int64_t> idleNanoseconds() override { return 0; }
};

class AlwaysOnMonitors : public ::testing::Test {
protected:
    void SetUp() override
    {
        sys = dir / "root";
        home = dir / "home";
        for (const char* folder : {"etc/cron.d", "etc/systemd/system"})
            std::filesystem::create_directories(sys + "/" + folder);
        std::filesystem::create_directories(home + "/.config/autostart");
        std::filesystem::create_directories(dir / "prefs");
        std::filesystem::create_directories(dir / "proc");
        velmora_test::writeFile(sys + "/etc/cron.d/kept", "* * * * * root true\n");
        agentDefaults = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", (dir / "prefs"));
    }
    void TearDown() override
    {
        controller.reset();
        if (monitor && monitor->running()) monitor->stop();
        ns::NotificationCenter::defaultCenter().removeObserver(token);
        velmora_test::runLoopFor(*ns::RunLoop::main(), 50ms);
    }
    // The launch-item monitor as the agent makes it, on the test's tree.
    std::shared_ptr<VLTask> makeMonitor()
    {
        ++made;
        monitor = VLLaunchItemsMonitorTask::monitorWithPlaces(VLLaunchItemPlaces::under(sys, home), dir / "support");
        token = ns::NotificationCenter::defaultCenter().addObserver(
            VLTaskMessageNotification, static_cast<const VLTask*>(monitor.get()), nullptr,
            [this](const ns::Notification& n) { messages.push_back(n.userInfo()); });
        return monitor;
    }
    // The agent's task controller on its own loop, the monitor its to start.
    void makeController()
    {
        rig.emplace(idle);
        auto env = rig->environment(agentDefaults, dir / "proc");
        env.launchItemMonitor = [this] { return makeMonitor(); };
        controller = vigilor::VLAgentTaskController::create(env);
    }
    void setLoginItems(bool on)
    {
        agentDefaults->setObject(vigilor::kVLMonitorLoginItemsKey, ns::Value(on));
        ASSERT_TRUE(agentDefaults->synchronize());
    }
    bool watching() const { return monitor && !monitor->watchedPaths().empty(); }
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s)
    {
        return velmora_test::runLoopUntil(*ns::RunLoop::main(), done, limit);
    }
    // The one warning that arrives, its text.
    std::string oneWarning()
    {
        EXPECT_TRUE(until([&] { return !messages.empty(); }, 15s)) << "no warning";
        velmora_test::runLoopFor(*ns::RunLoop::main(), 2500ms);
        EXPECT_EQ(messages.size(), 1u);
        const std::string text =
            messages.empty() ? std::string() : messages.front().get(VLTaskMessageMoreInformationKey).stringValue();
        messages.clear();
        return text;
    }

    velmora_test::ScratchDefaults standard{"vl-always-on-defaults"};
    velmora_test::ScratchDir dir{"always-on"};
    std::string sys, home;
    std::shared_ptr<ns::UserDefaults> agentDefaults;
    std::shared_ptr<NobodyIdle> idle = std::make_shared<NobodyIdle>();
    std::optional<vltest::AgentControllerRig> rig;
    std::shared_ptr<vigilor::VLAgentTaskController> controller;
    std::shared_ptr<VLLaunchItemsMonitorTask> monitor;
    ns::NotificationCenter::ObserverToken token;
    std::vector<ns::Dict> messages;
    int made = 0;
};

TEST_F(AlwaysOnMonitors, TheLaunchItemMonitorStartsWhenTheLaunchCompletesAndFollowsItsSetting)
{
    setLoginItems(true);
    makeController();
    velmora_test::runLoopFor(*ns::RunLoop::main(), 100ms);
    EXPECT_EQ(made, 0) << "nothing is watched before the launch is complete";
    ns::NotificationCenter::defaultCenter().post(velmora::VLLaunchDidCompleteNotification);
    ASSERT_TRUE(until([&] { return watching(); })) << "the monitor never started";
    EXPECT_TRUE(monitor->running());
    monitor->waitForReadings();

    // Off: nothing is watched; a change made meanwhile is told once the
    // setting is back on.
    setLoginItems(false);
    ASSERT_TRUE(until([&] { return monitor->suspended(); }));
    EXPECT_FALSE(watching());
    velmora_test::writeFile(sys + "/etc/cron.d/while-off", "* * * * * root /tmp/x\n");
    velmora_test::runLoopFor(*ns::RunLoop::main(), 1500ms);
    EXPECT_TRUE(messages.empty());
    setLoginItems(true);
    ASSERT_TRUE(until([&] { return watching(); }));
    EXPECT_EQ(oneWarning(), "Added: while-off\n");
    EXPECT_EQ(made, 1) << "the one monitor is resumed, not made again";
    // A second completion starts nothing twice.
    ns::NotificationCenter::defaultCenter().post(velmora::VLLaunchDidCompleteNotification);
    velmora_test::runLoopFor(*ns::RunLoop::main(), 100ms);
    EXPECT_EQ(made, 1);
}

TEST_F(AlwaysOnMonitors, WithTheSettingOffAtLaunchTheMonitorWaitsForIt)
{
    setLoginItems(false);
    auto monitors = vigilor::VLAlwaysOnMonitors::create({agentDefaults, [this] { return makeMonitor(); }});
    monitors->launchDidComplete();
    ASSERT_TRUE(until([&] { return monitors->started(); }));
    EXPECT_EQ(made, 0);
    EXPECT_FALSE(monitors->launchItemMonitor());
    setLoginItems(true);
    ASSERT_TRUE(until([&] { return watching(); })) << "switching the setting on runs the monitor";
    EXPECT_EQ(monitors->launchItemMonitor(), std::static_pointer_cast<VLTask>(monitor));
    // The first reading of the unit folder is the silent one: the unit comes after it.
    const std::string units = sys + "/etc/systemd/system";
    ASSERT_TRUE(until([&] {
        const auto paths = monitor->watchedPaths();
        return std::find(paths.begin(), paths.end(), units) != paths.end();
    }));
    monitor->waitForReadings();
    // It watches: a unit added now is reported.
    velmora_test::writeFile(sys + "/etc/systemd/system/new.service", "[Service]\nExecStart=/tmp/new\n");
    EXPECT_EQ(oneWarning(), "Added: new.service\n");
}

} // namespace
