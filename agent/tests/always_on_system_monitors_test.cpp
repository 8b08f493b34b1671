// The always-on monitors at the end of the agent's launch: the kernel-log
// monitor gets the triggers of the setting (or the default set) with the
// one explanation and runs; the malware-database monitor runs; without the
// right to read the system journal there is no log monitor and the rest
// still starts.
#include "agent/always_on_monitors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "agent/agent_task_controller.h"
#include "agent/log_monitor_task.h"
#include "agent/malware_database_monitor_task.h"
#include "agent/tests/agent_controller_rig.h"
#include "app/velmora_controller.h"
#include "base/system_idle.h"
#include "media/media.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace {

using namespace std::chrono_literals;

// Drives the monitors over scratch folders and checks the task objects directly. A test hands its
// log and database tasks to the code through closures in an environment, then signals the end of
// the launch, either with launchDidComplete() or with the notification the agent's controller
// hears. The start itself happens later on the main run loop, so the loop has to turn before
// anything can be checked. The fixture keeps the same task objects the closures return, which lets
// a test compare them by identity and lets TearDown stop them.
class AlwaysOnSystemMonitors : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tasks' store is shared by the whole process, so it is set before a task is made and
        // taken out again in TearDown.
        VLTask::setPersistenceDefaults(ns::UserDefaults::create("com.kestrunelabs.tasks", persistence.path()));
        std::filesystem::create_directories(dir / "journal");
        std::filesystem::create_directories(dir / "av");
        std::filesystem::create_directories(dir / "support");
        agentDefaults = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", dir / "prefs");
    }
    void TearDown() override
    {
        // Either pointer is null if the test ended before making its tasks. The casts give both
        // the one type the list needs.
        for (const auto& task : {std::static_pointer_cast<VLTask>(log), std::static_pointer_cast<VLTask>(database)})
            if (task && task->running()) task->stop();
        // Whatever the stops left on the main loop runs here, while the tasks' store is still in
        // place.
        velmora_test::runLoopFor(*ns::RunLoop::main(), 30ms);
        VLTask::setPersistenceDefaults(nullptr);
    }
    // Each call replaces both tasks. TearDown reaches the latest pair only, so a test that calls
    // this twice must stop the first pair itself.
    std::shared_ptr<vigilor::VLAlwaysOnMonitors> make(bool mayReadJournal)
    {
        log = VLLogMonitorTask::monitorWithJournalFolder(dir / "journal");
        database = VLMalwareDatabaseMonitorTask::monitorWithFolders(dir / "av", dir / "support");
        vigilor::VLAlwaysOnMonitors::Environment env;
        env.defaults = agentDefaults;
        // A null task stands for the missing right. The log task is made all the same, so a test
        // can see that it was left alone.
        env.logMonitor = [this, mayReadJournal] { return mayReadJournal ? log : nullptr; };
        env.malwareDatabaseMonitor = [this] { return database; };
        return vigilor::VLAlwaysOnMonitors::create(env);
    }

    // The tasks' values (run identifiers) in a file of the test's own.
    velmora_test::ScratchDir persistence{"vl-aosm-defaults"};
    velmora_test::ScratchDir dir{"vl-aosm"};
    std::shared_ptr<ns::UserDefaults> agentDefaults;
    // The closures read these members when they are called, so they must be filled before the
    // launch completes.
    std::shared_ptr<VLLogMonitorTask> log;
    std::shared_ptr<VLMalwareDatabaseMonitorTask> database;
};

TEST_F(AlwaysOnSystemMonitors, TheLogMonitorGetsTheSettingsTriggersAndBothMonitorsRun)
{
    agentDefaults->setObject(VLLogMonitorTask::kTriggersKey,
                             ns::Value(ns::Array{ns::Value("XFS (sda1): Corruption"), ns::Value("EXT4-fs error")}));
    auto monitors = make(true);
    monitors->launchDidComplete();
    EXPECT_FALSE(log->running()) << "started before the main queue's next pass";
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return monitors->started(); }));
    EXPECT_EQ(monitors->logMonitor(), log);
    EXPECT_TRUE(log->running());
    EXPECT_TRUE(log->watching());
    EXPECT_EQ(log->triggers(), (std::set<std::string>{"XFS (sda1): Corruption", "EXT4-fs error"}));
    EXPECT_EQ(log->triggerInfo().dict(VLLogMonitorTask::kContextKey)->get(VLLogMonitorTask::kContextKeyInfo).stringValue(),
              "The volume should be repaired as soon as possible.");
    EXPECT_EQ(monitors->malwareDatabaseMonitor(), database);
    EXPECT_TRUE(database->running());
}

TEST_F(AlwaysOnSystemMonitors, WithoutTheSettingTheDefaultTriggersAreUsedAndNoRightMeansNoLogMonitor)
{
    auto first = make(true);
    first->launchDidComplete();
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return first->started(); }));
    const auto expected = VLLogMonitorTask::defaultTriggers();
    // Compared as sets, so neither order nor duplicates in the default list matter.
    EXPECT_EQ(log->triggers(), std::set<std::string>(expected.begin(), expected.end()));
    // One known entry is asked for by name, because two empty sets would also compare equal above.
    EXPECT_TRUE(log->triggers().count("hfs: Runtime corruption"));
    // The next make() drops these two pointers, so both tasks are stopped now and the loop gets a
    // moment to finish with them.
    log->stop();
    database->stop();
    velmora_test::runLoopFor(*ns::RunLoop::main(), 30ms);

    auto second = make(false);
    second->launchDidComplete();
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return second->started(); }));
    EXPECT_EQ(second->logMonitor(), nullptr);
    EXPECT_FALSE(log->running());
    EXPECT_TRUE(database->running());
}

// Reports zero idle time at every call, so for the controller the user has always just been
// active.
class AwayNever : public KTIdleTimeSource {
public:
    std::optional<std::int64_t> idleNanoseconds() override { return 0; }
};

TEST_F(AlwaysOnSystemMonitors, TheControllerStartsThemAndSchedulesOneSignatureUpdate)
{
    std::filesystem::create_directories(dir / "proc");
    vltest::AgentControllerRig rig(std::make_shared<AwayNever>());
    auto env = rig.environment(agentDefaults, dir / "proc");
    log = VLLogMonitorTask::monitorWithJournalFolder(dir / "journal");
    database = VLMalwareDatabaseMonitorTask::monitorWithFolders(dir / "av", dir / "support");
    env.logMonitor = [this] { return log; };
    env.malwareDatabaseMonitor = [this]() -> std::shared_ptr<VLTask> { return database; };
    auto controller = vigilor::VLAgentTaskController::create(env);
    // Counts afresh at each call. The update belongs to no real volume, so it is looked for under
    // the placeholder media, and terminated tasks are left out.
    const auto updates = [&] {
        std::size_t n = 0;
        for (const auto& task : controller->tasksForMedia(KTMedia::schedulingPlaceholderMedia()))
            if (task->className() == "VLMalwareUpdateDBTask" && !task->terminated()) ++n;
        return n;
    };
    // Zero here shows that creating the controller schedules nothing, so the one update found
    // later comes from the notification.
    EXPECT_EQ(updates(), 0u);
    ns::NotificationCenter::defaultCenter().post(velmora::VLLaunchDidCompleteNotification);
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return updates() == 1; }));
    EXPECT_TRUE(log->running());
    EXPECT_TRUE(database->running());
    ns::NotificationCenter::defaultCenter().post(velmora::VLLaunchDidCompleteNotification);
    // A second update would also arrive through the loop, so a fixed time is given. Waiting for a
    // count of one would succeed at once and prove nothing.
    velmora_test::runLoopFor(*ns::RunLoop::main(), 100ms);
    EXPECT_EQ(updates(), 1u) << "a second completion adds a second update";
    controller.reset();
}

} // namespace
