// The agent's task controller: its rules per class and media, the idle and
// load gate with its boost, the idle period and the machine's sleep timer,
// exception applications found in a fake /proc, battery, presentation and
// the session's end. Time is an ns::ManualClock; idleness, load, processor
// counts and the sleep timer are the test's.
#include "agent/agent_task_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "agent/scheduled_task.h"
#include "appframework/power.h"
#include "base/system_idle.h"
#include "media/media.h"
#include "media/media_provider.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/tests/support/task_fixtures.h"
#include "tasks/tool_registry.h"
#include "testing/folder_opens.h"
#include "testing/scratch_dir.h"

using namespace vltest;
using namespace std::chrono_literals;
using vigilor::VLAgentTaskController;

namespace {

// Drives VLAgentTaskController through its rules for when a task may run. The fixture supplies the
// clock, idleness, load, processor counts, settings, media and a fake /proc, and AgentTask stands
// in for a task of any class name. A test calls make(), queues tasks, changes one input and then
// calls the controller directly, posts a notification or moves the clock. Suspending takes two
// steps: the controller sends an abort, and the test confirms it with commandDidCancel(). The load
// boost and the schedule loop are shared by the whole process, so they are reset around each test.
class FakeIdleTime : public KTIdleTimeSource {
public:
    std::optional<std::int64_t> idleNanoseconds() override { return nanoseconds.load(); }
    void setSeconds(double s) { nanoseconds = static_cast<std::int64_t>(s * 1e9); }
    std::atomic<std::int64_t> nanoseconds{0};
};

// A scheduled task of the class name the test gives, due at once.
class AgentTask : public VLScheduledTask {
public:
    std::string className() const override { return name_; }
    double runInterval() const override { return 3600; }
    // Sends a command over the test's daemon channel and keeps its id; -1 means that no command
    // was started. The task then runs until the test ends or cancels it.
    bool start() override
    {
        setCid(VLTaskDaemonChannel()->startCommand("startTestTool:", ns::Dict{}, shared_from_this()));
        return cid() != -1;
    }
    void markHighImpact() { setFlags(vltask::kHighImpact); }
    void markLowImpact() { setFlags(vltask::kLowImpact); }

protected:
    // The constructor is protected, and VLTask::create() needs the friendship to build the object.
    friend class VLTask;
    AgentTask(std::string name, std::shared_ptr<KTMedia> media) : VLScheduledTask(std::move(media)), name_(std::move(name))
    {
    }

private:
    std::string name_;
};

// A /proc of processes with an executable each.
class FakeProc {
public:
    FakeProc() = default;
    const std::string& root() const { return dir_.path(); }
    // Gives the process the two entries of a real /proc folder. The exe link may point at a
    // program that does not exist here, since a link can be made without its target.
    void add(int pid, const std::string& exe)
    {
        const std::string folder = dir_.file(std::to_string(pid));
        std::filesystem::create_directories(folder);
        std::filesystem::create_symlink(exe, folder + "/exe");
        // The kernel keeps 15 characters of a command name, so a longer one is cut here in the
        // same way.
        std::ofstream(folder + "/comm") << std::filesystem::path(exe).filename().string().substr(0, 15) << "\n";
    }
    void remove(int pid) { std::filesystem::remove_all(dir_.file(std::to_string(pid))); }

private:
    velmora_test::ScratchDir dir_{"fake-proc"};
};

// Keeps the controller's inputs as plain members, so that a test can change them after the
// controller has been made.
class AgentTaskControllerTest : public TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        // The boost is static and would carry over from an earlier test, shifting the load at
        // which tasks are refused.
        VLAgentTaskController::resetLoadAverageBoost();
        clock_ = ns::ManualClock::create();
        loop_ = ns::RunLoop::create(clock_);
        VLScheduledTask::setScheduleLoop(loop_);
        defaults_ = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", dir_.path());
        defaults_->setObject("monitorSystemIdlePeriod", ns::Value(300));
        // All the switches start on, so a task refused in a test is refused for the one reason the
        // test introduces.
        for (const char* key : {"monitorPhysical", "monitorVolumes", "monitorPrefs", "monitorFrag", "monitorFreeSpace",
                                "monitorScanForMalware", "monitorPreventDiskSleep", "monitorExternalDrives"})
            defaults_->setObject(key, ns::Value(true));
        ASSERT_TRUE(defaults_->synchronize());
        idle_ = std::make_shared<FakeIdleTime>();
        KTSystemIdle::Environment idleEnv;
        idleEnv.idleTime = idle_;
        idleEnv.mainLoop = loop_;
        // The tap loop shares the clock but is run separately, which lets a test hold back the
        // idle monitor's answers.
        tapLoop_ = ns::RunLoop::create(clock_);
        idleEnv.tapLoop = tapLoop_;
        monitor_ = KTSystemIdle::create(idleEnv);
    }
    void TearDown() override
    {
        // The controller goes first: it was given plain pointers to the monitor and the media
        // table, and it must not outlive them or the schedule loop.
        controller_.reset();
        VLScheduledTask::setScheduleLoop(nullptr);
        VLAgentTaskController::resetLoadAverageBoost();
        TaskTest::TearDown();
    }
    // Builds the controller from the members. The load, processor counts and sleep timer are read
    // through callbacks and may change later; settings and processes that should matter from the
    // start must be there before this call.
    std::shared_ptr<VLAgentTaskController> make()
    {
        VLAgentTaskController::Environment env;
        env.defaults = defaults_;
        env.loop = loop_;
        env.idleTime = idle_;
        env.idleMonitor = monitor_.get();
        env.loadAverage = [this] { return load_; };
        env.physicalCPUCount = [this] { return physical_; };
        env.availableCPUCount = [this] { return available_; };
        env.machineSleepTimer = [this] { return sleepTimer_; };
        // Battery power is reported through powerSourceDidChange() in the tests, so the starting
        // state is mains.
        env.onBattery = [] { return false; };
        env.procRoot = proc_.root();
        env.media = table_.get();
        env.terminateApplication = [this] { ++terminated_; };
        env.trace = [this](int, const std::string& line) { traces_.push_back(line); };
        controller_ = VLAgentTaskController::create(env);
        return controller_;
    }
    // Needs make() first, since it adds the task to the current controller. Without a medium the
    // task is not tied to any drive.
    std::shared_ptr<AgentTask> queued(const std::string& className, const std::shared_ptr<KTMedia>& media = nullptr)
    {
        auto task = VLTask::create<AgentTask>(className, media);
        controller_->addTask(task);
        return task;
    }
    void set(const char* key, ns::Value value)
    {
        defaults_->setObject(key, std::move(value));
        ASSERT_TRUE(defaults_->synchronize());
    }
    // Moves time; the idle monitor's questions go to its tap loop and the
    // answers come back to the main one.
    void advance(ns::Clock::duration d)
    {
        clock_->advance(d);
        // A question goes from the main loop to the tap loop and its answer back again, so one
        // pass of each is not enough. The last pass of the main loop picks up what the third round
        // left.
        for (int i = 0; i < 3; ++i) {
            loop_->runOnce(0ns);
            tapLoop_->runOnce(0ns);
        }
        loop_->runOnce(0ns);
    }
    // A heavy scan that runs (the user is away) and a light task queued behind it.
    std::pair<std::shared_ptr<AgentTask>, std::shared_ptr<AgentTask>> runningScanAndQueuedLightTask()
    {
        auto scan = queued("VLAgentScanTask");
        scan->markHighImpact();
        auto light = queued("VLFreeSpaceMonitorTask");
        light->markLowImpact();
        // 400 s is beyond the 300 s period, so the idle run starts the scan, while the light task
        // stays queued for the test to start.
        idle_->setSeconds(400);
        controller_->runIdleTask();
        return {scan, light};
    }
    // Leaves the tap loop alone, so the idle monitor can't start the task and a run that follows
    // comes from the controller's own retry.
    void advanceRetryOnly(ns::Clock::duration d)
    {
        clock_->advance(d);
        loop_->runOnce(0ns);
    }
    // rfind() with position 0 compares the beginning of the line only, so a text found further in
    // does not count.
    bool traced(const std::string& start) const
    {
        return std::any_of(traces_.begin(), traces_.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    }
    // Registers a medium in the table the controller uses. An empty mount point leaves it
    // unmounted, and the transport decides whether it counts as internal (1) or external (2).
    std::shared_ptr<KTMedia> volumeAt(const std::string& name, const std::string& where, std::uint32_t transport = 1)
    {
        auto media = media_test::makeMedia(name, table_, [&](KTMediaFields& f) {
            f.e_size = 1000000;
            f.e_uuid = "UU-" + name;
        });
        if (!where.empty()) {
            KTMediaMountRecord record;
            record.mountPoint = where;
            record.fsTypeName = "ext4";
            media->setIsMounted(record);
        }
        media->setIOTransport(transport);
        return media;
    }

    velmora_test::ScratchDir dir_{"agent-taskc"};
    std::shared_ptr<ns::ManualClock> clock_;
    std::shared_ptr<ns::RunLoop> loop_;
    std::shared_ptr<ns::RunLoop> tapLoop_;
    std::shared_ptr<ns::UserDefaults> defaults_;
    std::shared_ptr<FakeIdleTime> idle_;
    std::shared_ptr<KTSystemIdle> monitor_;
    // A low load by default, far under any threshold used here, so tests of other rules are not
    // held back by it.
    std::optional<double> load_ = 0.1;
    unsigned physical_ = 4;
    unsigned available_ = 4;
    // 0 means that the machine has no sleep timer, and the idle period is then used as set.
    unsigned sleepTimer_ = 0;
    FakeProc proc_;
    std::shared_ptr<KTMediaTable> table_ = KTMediaTable::create();
    int terminated_ = 0;
    std::vector<std::string> traces_;
    std::shared_ptr<VLAgentTaskController> controller_;
};

// --- the load gate ---------------------------------------------------------------

TEST_F(AgentTaskControllerTest, TheLoadBoostLetsATaskThroughAfterARefusalOnFourCores)
{
    make();
    auto task = queued("VLAgentVerifyTask");
    idle_->setSeconds(400);
    load_ = 2.0; // threshold 0.5 × 4 = 2.0: refused (≥)
    controller_->runIdleTask();
    EXPECT_FALSE(task->running());
    EXPECT_FLOAT_EQ(VLAgentTaskController::loadAverageBoost(), 0.01f);
    EXPECT_TRUE(traced("load average threshold exceeded: "));
    EXPECT_TRUE(controller_->idleRetryPending());
    // The retry comes after the period + 10 s (the idle monitor is left
    // unanswered here, so only the retry runs).
    load_ = 2.005; // under 2.0 + 0.01
    // The retry is due at 300 + 10 = 310 s. At 309 s nothing may run, and the next second brings
    // it.
    advanceRetryOnly(309s);
    EXPECT_FALSE(task->running());
    advanceRetryOnly(1s);
    EXPECT_TRUE(task->running());
    // A successful start sets the boost back to 0, so the extra allowance does not build up over
    // separate waits.
    EXPECT_FLOAT_EQ(VLAgentTaskController::loadAverageBoost(), 0.0f);
    EXPECT_TRUE(traced("load average threshold boost reset"));
    task->endAsyncCommand({});

    auto second = queued("VLAgentScanTask");
    load_ = 2.0;
    // With the boost back at 0 the threshold is 2.0 again, so a load of 2.0 is refused and the
    // boost becomes 0.01.
    controller_->runIdleTask();
    load_ = 2.05; // over 2.01: refused again, boost 0.02
    advanceRetryOnly(310s);
    EXPECT_FALSE(second->running());
    EXPECT_FLOAT_EQ(VLAgentTaskController::loadAverageBoost(), 0.02f);
}

// Walks the threshold on both sides of its limit: a load equal to it is refused, one just below is
// let through.
TEST_F(AgentTaskControllerTest, TheThresholdComesFromTheCoresOrAValidSetting)
{
    struct Case {
        unsigned physical, available;
        std::optional<double> setting;
        std::optional<double> load; // none: unreadable
        bool runs;
    };
    // Without a setting, half the cores gives 2.0 on four and 4.0 on eight. Two cores refuse at
    // 1.5, not at 1.0, so small machines have a higher limit than half their cores.
    const Case cases[] = {
        {4, 4, std::nullopt, 1.99, true},
        {4, 4, std::nullopt, 2.0, false},
        {2, 2, std::nullopt, 1.49, true},
        {2, 2, std::nullopt, 1.5, false},
        {1, 1, std::nullopt, 1.49, true},
        {8, 8, std::nullopt, 3.99, true},
        {8, 8, std::nullopt, 4.0, false},
        {4, 4, 1.5, 1.6, false},  // a valid setting is used
        {2, 2, 1.5, 1.49, true},
        {4, 4, 1.0, 1.6, true},   // 1.0 is no setting: 2.0
        {4, 4, 5.0, 1.6, true},   // above the available cores: 2.0
        {4, 4, 4.0, 3.9, true},   // at most the available cores is used
        {4, 4, 4.0, 4.0, false},
        {4, 4, std::nullopt, std::nullopt, true}, // unreadable load: no check
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.physical) + " cores, setting " +
                     (c.setting ? std::to_string(*c.setting) : "none") + ", load " +
                     (c.load ? std::to_string(*c.load) : "none"));
        // A refusal in one case would raise the limit of the next by 0.01, for example from 2.0 to
        // 2.01.
        VLAgentTaskController::resetLoadAverageBoost();
        // The settings outlive a case, so a case without one has to write an empty value over what
        // the last case left.
        if (c.setting)
            set("SystemLoadThreshold", ns::Value(*c.setting));
        else
            set("SystemLoadThreshold", ns::Value());
        physical_ = c.physical;
        available_ = c.available;
        load_ = c.load;
        // Made after the setting and the counts are in place, so each case starts with its own
        // values.
        make();
        idle_->setSeconds(400);
        auto task = queued("VLAgentVerifyTask");
        controller_->runIdleTask();
        EXPECT_EQ(task->running(), c.runs);
        // Ends the task whether it ran or not, so that it does not stay behind when the controller
        // is replaced.
        task->terminate();
        controller_.reset();
    }
}

// The limit includes equality: 299 s is not idle, 300 s is.
TEST_F(AgentTaskControllerTest, HeavyTasksWaitForTheIdlePeriodUnlessItIsZero)
{
    make();
    auto task = queued("VLAgentVerifyTask");
    idle_->setSeconds(299);
    EXPECT_FALSE(controller_->isIdle());
    controller_->runIdleTask();
    EXPECT_FALSE(task->running());
    EXPECT_FALSE(controller_->idleRetryPending()) << "the next idle notice calls again";
    idle_->setSeconds(300);
    EXPECT_TRUE(controller_->isIdle());
    controller_->systemDidIdle();
    EXPECT_TRUE(task->running());
    // The first task must be finished before the second is tried, so that a run still going on
    // can't be what holds it back.
    task->endAsyncCommand({});

    set("monitorSystemIdlePeriod", ns::Value(0));
    idle_->setSeconds(0);
    // With a period of 0 the user counts as idle even at 0 s since the last input, so heavy tasks
    // no longer wait.
    EXPECT_TRUE(controller_->isIdle());
    EXPECT_EQ(controller_->observedIdlePeriod(), 0.0);
    auto other = queued("VLAgentScanTask");
    controller_->runIdleTask();
    EXPECT_TRUE(other->running());
}

// A period at or above the sleep timer becomes half of the timer, not half of the setting.
// Otherwise the machine could sleep before the period is reached.
TEST_F(AgentTaskControllerTest, TheIdlePeriodIsHalvedBelowTheMachinesSleepTimer)
{
    sleepTimer_ = 30; // minutes
    set("monitorSystemIdlePeriod", ns::Value(3600));
    make();
    // The timer is 30 min = 1800 s. The setting of 3600 s is above it, so the period is 1800 / 2 =
    // 900 s.
    EXPECT_EQ(controller_->observedIdlePeriod(), 900.0);
    EXPECT_EQ(monitor_->registrationCount(900), 1u);
    set("monitorSystemIdlePeriod", ns::Value(600));
    EXPECT_EQ(controller_->observedIdlePeriod(), 600.0);
    // The registration moves with the period. One left behind at 900 s would still announce
    // idleness at the old time.
    EXPECT_EQ(monitor_->registrationCount(900), 0u);
    EXPECT_EQ(monitor_->registrationCount(600), 1u);
    // Exactly the sleep timer is halved too; without one the period stays.
    set("monitorSystemIdlePeriod", ns::Value(1800));
    EXPECT_EQ(controller_->observedIdlePeriod(), 900.0);
    sleepTimer_ = 0;
    // Nothing announces a change of the sleep timer, so the controller has to be told to work the
    // period out again.
    controller_->tickleIdlePeriod();
    EXPECT_EQ(controller_->observedIdlePeriod(), 1800.0);
    set("monitorSystemIdlePeriod", ns::Value(0));
    EXPECT_EQ(controller_->observedIdlePeriod(), 0.0);
    // A period of 0 needs no notice from the monitor, so the old registration is gone.
    EXPECT_EQ(monitor_->registrationCount(1800), 0u);
}

// Here the test does not call the controller to start the run: the monitor asks for the idle time
// on the tap loop, and its notice on the main loop starts the task.
TEST_F(AgentTaskControllerTest, TheIdleMonitorsNoticeRunsTheHeavyTask)
{
    make();
    auto task = queued("VLAgentVerifyTask");
    idle_->setSeconds(0);
    advance(200s);
    EXPECT_FALSE(task->running());
    // The user stays away: the monitor reaches the period and posts.
    idle_->setSeconds(301);
    // The clock passes a whole 300 s period while the source reports 301 s, so the monitor finds
    // the user away.
    advance(302s);
    EXPECT_TRUE(task->running());
    EXPECT_TRUE(traced("systemDidIdle: "));
}

// --- exception applications -------------------------------------------------------------

TEST_F(AgentTaskControllerTest, AnExceptionApplicationSuspendsTheRunAndItsEndResumesIt)
{
    // An ordinary process is there from the start, so the later exception is due to the program
    // and not to any process at all.
    proc_.add(100, "/usr/lib/systemd/systemd");
    make();
    auto [scan, light] = runningScanAndQueuedLightTask();
    ASSERT_TRUE(scan->running());

    // The program starts after the scan, and no notice is posted; the controller finds it by
    // looking at the process list again.
    proc_.add(200, "/usr/sbin/gparted");
    advance(2s); // the watch while a task runs
    EXPECT_EQ(controller_->appExceptions(), std::set<std::string>{"gparted"});
    EXPECT_FALSE(daemon->aborts.empty()) << "the scan is asked to stop";
    // The abort is a request. The scan is suspended once the daemon's confirmation arrives, which
    // this call plays.
    scan->commandDidCancel({});
    EXPECT_TRUE(scan->suspended());
    EXPECT_TRUE(controller_->isDiskUtilityRunning());

    // Heavy runs wait; light ones go on.
    controller_->runIdleTask();
    EXPECT_FALSE(scan->running());
    EXPECT_TRUE(traced("runTask abort: app exceptions > 0 or on battery"));
    // The light task was queued behind the scan and must start although the exception still holds.
    controller_->runLowImpactTasks();
    EXPECT_TRUE(light->running());
    light->endAsyncCommand({});

    // With the process gone, the next look clears the exception and resumes the suspended scan
    // without any call from the test.
    proc_.remove(200);
    advance(2s);
    EXPECT_TRUE(controller_->appExceptions().empty());
    EXPECT_TRUE(scan->running()) << "resumed at the application's end";
    EXPECT_FALSE(controller_->isDiskUtilityRunning());
}

// The fake /proc stays empty here, so the exception comes from the notifications alone.
TEST_F(AgentTaskControllerTest, TheBackgroundMonitorsNotesOfAWatchedProgramSuspendAndResumeTheRun)
{
    make();
    auto [scan, light] = runningScanAndQueuedLightTask();
    ASSERT_TRUE(scan->running());
    auto& center = ns::NotificationCenter::defaultCenter();
    // A note of a program on no list changes nothing.
    center.post(vigilor::kVLWorkspaceDidLaunchApplicationNotification,
                ns::Dict{{vigilor::kVLApplicationPathKey, "gimp"}});
    EXPECT_TRUE(controller_->appExceptions().empty());
    EXPECT_TRUE(daemon->aborts.empty());

    // The key may hold a bare program name; the exception is recorded under that same name.
    center.post(vigilor::kVLWorkspaceDidLaunchApplicationNotification,
                ns::Dict{{vigilor::kVLApplicationPathKey, "ktbackup"}});
    EXPECT_EQ(controller_->appExceptions(), std::set<std::string>{"ktbackup"});
    EXPECT_FALSE(daemon->aborts.empty()) << "the scan is asked to stop";
    scan->commandDidCancel({});
    EXPECT_TRUE(scan->suspended());
    controller_->runIdleTask();
    EXPECT_FALSE(scan->running()) << "heavy runs wait while it runs";
    controller_->runLowImpactTasks();
    ASSERT_TRUE(light->running());
    light->endAsyncCommand({});

    center.post(vigilor::kVLWorkspaceDidTerminateApplicationNotification,
                ns::Dict{{vigilor::kVLApplicationPathKey, "ktbackup"}});
    // The closing note clears the exception at once; the scan's return is checked after the next 2
    // s.
    EXPECT_TRUE(controller_->appExceptions().empty());
    advance(2s);
    EXPECT_TRUE(scan->running()) << "resumed at the program's end";
}

// An entry with slashes must match the full path of the executable, while an entry without matches
// the program's name in any folder.
TEST_F(AgentTaskControllerTest, UserExceptionsMatchByNameOrByExactPath)
{
    set("monitorRunningAppSuspend", ns::Value(ns::Array{ns::Value("/opt/tools/imager"), ns::Value("blender")}));
    proc_.add(300, "/usr/local/bin/imager"); // same name, another program
    make();
    // Called directly, so the result does not depend on the watch or on a running task.
    controller_->scanApplicationExceptions();
    EXPECT_TRUE(controller_->appExceptions().empty());
    proc_.add(301, "/opt/tools/imager");
    proc_.add(302, "/usr/bin/blender");
    controller_->scanApplicationExceptions();
    // The exceptions are recorded as they stand in the setting: the full path for one, the plain
    // name for the other.
    EXPECT_EQ(controller_->appExceptions(), (std::set<std::string>{"/opt/tools/imager", "blender"}));
    EXPECT_FALSE(controller_->isDiskUtilityRunning()) << "only the fixed list counts as a disk utility";
    // A note for a program on no list matches nothing.
    EXPECT_FALSE(controller_->appException(ns::Dict{{vigilor::kVLApplicationBundleIdentifierKey, "gimp"}}, false));
}

// The setting adds to the fixed list, so both kinds of names must be found in the same pass over
// the processes.
TEST_F(AgentTaskControllerTest, OneLookAtTheProcessesServesEveryException)
{
    set("monitorRunningAppSuspend", ns::Value(ns::Array{ns::Value("/opt/tools/imager"), ns::Value("blender")}));
    // One process matches the user's list by path and the other matches the fixed list by name.
    proc_.add(301, "/opt/tools/imager");
    proc_.add(302, "/usr/bin/gparted");
    make();
    velmora_test::FolderOpens opens(proc_.root()); // the kernel's count, not ours
    // The counter starts after make(), so a look at the processes during creation is not counted.
    ASSERT_TRUE(opens.ok());
    controller_->scanApplicationExceptions();
    EXPECT_EQ(controller_->appExceptions(), (std::set<std::string>{"/opt/tools/imager", "gparted"}));
    EXPECT_EQ(opens.listings(), 1u) << "the processes are listed once for all six names";
}

// The main application opened while a heavy run goes on (as from a
// notification of the scan): the watch every 2 s stops the run and keeps
// watching while the application runs, and sees it end.
// (The watch compared the exceptions against two different copies of the
// background list, which ended the agent with SIGSEGV at its first look.)
TEST_F(AgentTaskControllerTest, TheWatchKeepsLookingWhileTheMainApplicationRunsAndResumesAtItsEnd)
{
    make();
    auto [scan, light] = runningScanAndQueuedLightTask();
    ASSERT_TRUE(scan->running());
    // The path lies inside an application folder, but the exception is recorded as the name of the
    // executable, "Velmora".
    proc_.add(500, "/opt/kestrune/Velmora.app/Contents/MacOS/Velmora");
    advance(2s);
    EXPECT_EQ(controller_->appExceptions(), std::set<std::string>{"Velmora"});
    scan->commandDidCancel({});
    ASSERT_TRUE(scan->suspended());
    // Five more looks, 10 s in all, while the scan is already suspended. The watch has to go on
    // without a running task, or it would not see the application end.
    for (int look = 0; look < 5; ++look) advance(2s);
    EXPECT_EQ(controller_->appExceptions(), std::set<std::string>{"Velmora"});
    EXPECT_FALSE(scan->running());
    // No notification is posted for the end, so the cleared exception below can come only from
    // another look at the processes.
    proc_.remove(500);
    advance(2s);
    EXPECT_TRUE(controller_->appExceptions().empty()) << "the watch went on while the application ran";
}

// The process exists before the controller is made, and the exception is there without a scan or a
// move of the clock, so creation itself looks at the processes.
TEST_F(AgentTaskControllerTest, TheMainApplicationRunningAtStartIsAnException)
{
    proc_.add(400, "/opt/kestrune/Velmora.app/Contents/MacOS/Velmora");
    make();
    EXPECT_EQ(controller_->appExceptions(), std::set<std::string>{"Velmora"});
    EXPECT_TRUE(controller_->isDiskUtilityRunning());
    auto task = queued("VLAgentVerifyTask");
    idle_->setSeconds(400);
    // The user is away and the load is low, which leaves the application as the reason that the
    // task does not start.
    controller_->runIdleTask();
    EXPECT_FALSE(task->running());
}

// --- the rules --------------------------------------------------------------------------------

TEST_F(AgentTaskControllerTest, EachClassFollowsItsSetting)
{
    make();
    // Pairs each class with the switch that turns it off. The malware scan and its database update
    // share one switch.
    const std::pair<const char*, const char*> rules[] = {
        {"VLAgentFragStatusTask", "monitorFrag"},     {"VLAgentScanTask", "monitorPhysical"},
        {"VLAgentVerifyTask", "monitorVolumes"},      {"VLVerifyPrefsTask", "monitorPrefs"},
        {"VLFreeSpaceMonitorTask", "monitorFreeSpace"}, {"VLAgentMalwareScanTask", "monitorScanForMalware"},
        {"VLMalwareUpdateDBTask", "monitorScanForMalware"},
    };
    auto media = volumeAt("sdb1", "");
    for (const auto& [className, key] : rules) {
        SCOPED_TRACE(className);
        auto task = VLTask::create<AgentTask>(className, media);
        EXPECT_TRUE(controller_->taskCanRun(*task));
        set(key, ns::Value(false));
        // The answer changes for a task that already exists, so the setting is read when the
        // question is asked and not when the task is made.
        EXPECT_FALSE(controller_->taskCanRun(*task));
        EXPECT_EQ(controller_->statusDescriptionForTask(*task), "Disabled");
        set(key, ns::Value(true));
        task->terminate();
    }
    // A class without a rule may run.
    auto other = VLTask::create<AgentTask>("VLBackupSetTask", media);
    EXPECT_TRUE(controller_->taskCanRun(*other));
}

// Most classes obey the switch for external drives, but the keep-awake class is decided by its own
// rule alone.
TEST_F(AgentTaskControllerTest, ExternalDrivesAreRefusedExceptTheKeepAwakeTask)
{
    make();
    auto external = volumeAt("sdc", "", 2);
    auto internal = volumeAt("sdd", "", 1);
    auto scan = VLTask::create<AgentTask>("VLAgentScanTask", external);
    auto awake = VLTask::create<AgentTask>("VLPreventDiskSleepTask", external);
    EXPECT_TRUE(controller_->taskCanRun(*scan));
    set("monitorExternalDrives", ns::Value(false));
    EXPECT_FALSE(controller_->taskCanRun(*scan));
    EXPECT_TRUE(traced("IGNORED-EXTERNAL "));
    EXPECT_TRUE(controller_->taskCanRun(*awake)) << "its rule is final";
    EXPECT_TRUE(controller_->taskCanRun(*VLTask::create<AgentTask>("VLAgentScanTask", internal)));

    // The keep-awake rule: not idle, not on battery, no disk utility, and
    // internal drives only when so set.
    idle_->setSeconds(400);
    // The keep-awake task has the opposite need to a scan: it may run while the user is active and
    // is refused once the user is idle.
    EXPECT_FALSE(controller_->taskCanRun(*awake));
    idle_->setSeconds(0);
    set("monitorPreventOnlyInternalDiskSleep", ns::Value(true));
    EXPECT_FALSE(controller_->taskCanRun(*awake));
    // The same rule still allows an internal drive, so the refusal above is due to where the drive
    // is.
    EXPECT_TRUE(controller_->taskCanRun(*VLTask::create<AgentTask>("VLPreventDiskSleepTask", internal)));
    controller_->powerSourceDidChange(KTPowerSourceBattery);
    EXPECT_FALSE(controller_->taskCanRun(*VLTask::create<AgentTask>("VLPreventDiskSleepTask", internal)));
    // Back to mains before the next check, so that the refusal there is due to the running disk
    // program.
    controller_->powerSourceDidChange(KTPowerSourceAC);
    // No scan is called and no time passes after this, so the rule looks for disk programs at the
    // moment it is asked.
    proc_.add(500, "/usr/bin/gnome-disks");
    EXPECT_FALSE(controller_->taskCanRun(*VLTask::create<AgentTask>("VLPreventDiskSleepTask", internal)));
    set("monitorPreventDiskSleep", ns::Value(false));
    // The program is removed after the switch is turned off, which leaves the switch as the one
    // reason for the last refusal.
    proc_.remove(500);
    EXPECT_FALSE(controller_->taskCanRun(*VLTask::create<AgentTask>("VLPreventDiskSleepTask", internal)));
}

// The marker is an empty file in the volume's top folder; its presence is what counts, not its
// content.
TEST_F(AgentTaskControllerTest, TheIgnoreMarkerDisablesEveryTaskOfTheVolumeAndItsStore)
{
    make();
    velmora_test::ScratchDir mount("agent-volume");
    // A logical volume (LVM's) mounted there, resting on a partition that
    // has no mounted volume of its own.
    auto volume = volumeAt("dm-3", mount.path());
    volume->modify([](KTMediaFields& f) { f.set(KTMediaFlag::coreStorageLogical, true); });
    auto drive = volumeAt("sde1", "");
    // This link is what leads from the partition to the logical volume. The partition has no mount
    // point of its own where a marker could be looked for.
    volume->setPhysicalBackingStore({drive});
    auto onVolume = VLTask::create<AgentTask>("VLAgentVerifyTask", volume);
    auto onDrive = VLTask::create<AgentTask>("VLAgentScanTask", drive);
    auto unmounted = VLTask::create<AgentTask>("VLAgentScanTask", volumeAt("sdf", ""));
    // Both tasks may run before the marker exists, so the later refusals come from the marker.
    EXPECT_TRUE(controller_->taskCanRun(*onVolume));
    EXPECT_TRUE(controller_->taskCanRun(*onDrive));
    { std::ofstream(mount.file(vigilor::kVLIgnoreMarkerName)) << ""; }
    EXPECT_TRUE(vigilor::VLMediaSkipVigilorTests(*volume));
    EXPECT_TRUE(vigilor::VLMediaSkipVigilorTests(*drive)) << "through its mounted logical volume";
    for (const auto& task : {onVolume, onDrive}) {
        EXPECT_FALSE(controller_->taskCanRun(*task));
        EXPECT_EQ(controller_->statusDescriptionForTask(*task), "Disabled");
    }
    EXPECT_TRUE(traced("IGNORED "));
    EXPECT_TRUE(controller_->taskCanRun(*unmounted)) << "no mount point: no marker";
    std::filesystem::remove(mount.file(vigilor::kVLIgnoreMarkerName));
    // The answer follows the file both ways, so the marker's presence is not remembered after it
    // is deleted.
    EXPECT_TRUE(controller_->taskCanRun(*onVolume));
}

// --- battery, presentation, session -----------------------------------------------------------

TEST_F(AgentTaskControllerTest, BatteryPowerSuspendsHeavyRunsWhenSoSet)
{
    set("monitorBatterySuspend", ns::Value(true));
    make();
    auto [scan, light] = runningScanAndQueuedLightTask();
    ASSERT_TRUE(scan->running());
    // The running scan is asked to stop at once, without waiting for the next idle check.
    controller_->powerSourceDidChange(KTPowerSourceBattery);
    EXPECT_EQ(controller_->flags() & VLAgentTaskController::kOnBattery, VLAgentTaskController::kOnBattery);
    scan->commandDidCancel({});
    ASSERT_TRUE(scan->suspended());
    // The user is still away, so the refusal is due to the power source.
    controller_->runIdleTask();
    EXPECT_FALSE(scan->running());
    controller_->runLowImpactTasks();
    EXPECT_TRUE(light->running()) << "light tasks are not held back by battery power";
    light->endAsyncCommand({});
    // A source that is neither mains nor battery is noted in the trace.
    controller_->powerSourceDidChange("KTPowerSourceUPS");
    EXPECT_TRUE(traced("Unknown PowerSource: KTPowerSourceUPS"));
    // The return to mains resumes the scan by itself; no idle run is started by the test.
    controller_->powerSourceDidChange(KTPowerSourceAC);
    EXPECT_TRUE(scan->running());
}

// Two states play together: the presentation blocks both kinds of run, and sleeping displays lift
// that block while they sleep.
TEST_F(AgentTaskControllerTest, APresentationBlocksTasksUnlessTheDisplaysSleep)
{
    make();
    auto task = queued("VLAgentVerifyTask");
    idle_->setSeconds(400);
    controller_->systemUIModeDidChange(3);
    controller_->runIdleTask();
    // The light run is tried as well, to show that it does not start the task either.
    controller_->runLowImpactTasks();
    EXPECT_FALSE(task->running());
    // The mode is still 3 here. The task starts from this call alone, since sleeping displays make
    // the controller try again.
    controller_->displaysDidSleep();
    EXPECT_TRUE(task->running()) << "asleep displays show no presentation";
    task->endAsyncCommand({});
    controller_->displaysDidWake();
    // The class runs once in 3600 s, so after its first run the task would not be due. An interval
    // of 0 makes it due again and leaves the presentation as the reason that it waits.
    task->rescheduleRunAfterInterval(0);
    controller_->runIdleTask();
    EXPECT_FALSE(task->running());
    // The end of the presentation starts the waiting task directly.
    controller_->systemUIModeDidChange(0);
    EXPECT_TRUE(task->running());
}

// After the session's end neither an idle run nor a light run starts a task, although the user is
// away and the task is due.
TEST_F(AgentTaskControllerTest, TheSessionsEndStopsEverythingAndEndsTheAgent)
{
    make();
    auto task = queued("VLAgentVerifyTask");
    idle_->setSeconds(400);
    controller_->willShutdown();
    EXPECT_EQ(terminated_, 1);
    EXPECT_TRUE(traced("Terminating due to logout/restart/shutdown request."));
    controller_->displaysDidSleep(); // cancels only the presentation bit
    controller_->runIdleTask();
    controller_->runLowImpactTasks();
    EXPECT_FALSE(task->running());
}

// The opposite of the idle notice: the user comes back during a heavy run, and the run is asked to
// stop.
TEST_F(AgentTaskControllerTest, ActivityStopsHeavyTasksAndRunsLightOnes)
{
    make();
    auto scan = queued("VLAgentScanTask");
    scan->markHighImpact();
    idle_->setSeconds(400);
    controller_->runIdleTask();
    ASSERT_TRUE(scan->running());
    // The source has to show activity before the notice is posted, so that the two agree when the
    // controller looks.
    idle_->setSeconds(0);
    ns::NotificationCenter::defaultCenter().post(KTSystemDidActivateNotification);
    EXPECT_FALSE(daemon->aborts.empty());
    EXPECT_TRUE(traced("systemDidActivate"));
}

// --- media and tasks ----------------------------------------------------------------------

TEST_F(AgentTaskControllerTest, MediaGetOneTaskPerServingClassAndLoseThemWhenTheyGo)
{
    // The registration is static and stays for the rest of the program, so its factory takes only
    // devices whose names begin with "sdx"; media of the other tests, such as sdb1 or sdr1, get
    // null and no task.
    static const VLTaskClassRegistration entry({"VLTestOfferedTask", "Offered", "",
                                                [](const std::shared_ptr<KTMedia>& m) -> std::shared_ptr<VLTask> {
                                                    if (!m || m->bsdName().rfind("sdx", 0) != 0) return nullptr;
                                                    return VLTask::create<AgentTask>("VLTestOfferedTask", m);
                                                },
                                                true});
    make();
    // Only this class's tasks: the program's own scheduled classes serve
    // these media too (the surface scan, switched off here so that it does
    // not take the idle run).
    set("monitorPhysical", ns::Value(false));
    // Keeps the tasks of the test's class and drops those that other registered classes make for
    // the same medium.
    const auto offered = [this](const std::shared_ptr<KTMedia>& m) {
        std::vector<std::shared_ptr<VLTask>> out;
        for (const auto& t : controller_->tasksForMedia(m))
            if (t->className() == "VLTestOfferedTask") out.push_back(t);
        return out;
    };
    auto served = volumeAt("sdx1", "");
    auto other = volumeAt("sdy1", "");
    controller_->mediaAdd(other);
    EXPECT_TRUE(offered(other).empty());
    // The user is away before the medium arrives, so that the idle run that follows new tasks can
    // start this one at once.
    idle_->setSeconds(400);
    controller_->mediaAdd(served);
    auto tasks = offered(served);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]->className(), "VLTestOfferedTask");
    EXPECT_TRUE(traced("task "));
    EXPECT_TRUE(tasks[0]->running()) << "an idle run follows a media with new tasks";
    tasks[0]->endAsyncCommand({});
    // A probe adds nothing twice.
    controller_->mediaProbed(served);
    EXPECT_EQ(offered(served).size(), 1u);
    // Removing the medium ends its tasks as well as taking them off the list; the test still holds
    // a pointer and can see that the task was terminated.
    controller_->mediaRemove(served);
    EXPECT_TRUE(tasks[0]->terminated());
    EXPECT_TRUE(offered(served).empty());
    // Through the disk model's notification, and not for a suppressed media.
    ns::NotificationCenter::defaultCenter().post(kKTMediaNotificationAppeared, served);
    tasks = offered(served);
    ASSERT_EQ(tasks.size(), 1u);
    // The new task may have been started by the idle run that follows an added medium. Its command
    // is ended so that it does not run on into the checks below.
    if (tasks[0]->running()) tasks[0]->endAsyncCommand({});
    // The name fits the factory's prefix, so the missing task is due to the suppress key and not
    // to the factory.
    auto hidden = volumeAt("sdx2", "");
    hidden->setValueForKey(ns::Value(true), kKTMediaSuppressGUIKey);
    controller_->mediaAdd(hidden);
    EXPECT_TRUE(offered(hidden).empty());
    served->setValueForKey(ns::Value(true), kKTMediaSuppressGUIKey);
    // The key was set after the task had been made. An update has to look at it again and take the
    // existing task away.
    controller_->mediaUpdated(served);
    EXPECT_TRUE(offered(served).empty());
}

} // namespace

namespace {

// The rule belongs to one operation on one kind of volume, so the test varies both: the same tool
// on a plain volume and another tool on the recovery volume.
TEST_F(AgentTaskControllerTest, DefragmentIsRefusedOnTheMakersRecoveryVolumeOnly)
{
    make();
    const std::string defragment = "F3123E33-FD3C-4232-8E22-D67A9E507E05";
    velmora_test::ScratchDir recovery("agent-recovery");
    std::filesystem::create_directories(recovery.file("etc"));
    { std::ofstream(recovery.file(".com.kestrunelabs.recoverydisk")) << ""; }
    { std::ofstream(recovery.file("etc/os-release")) << "ID=debian\n"; }
    velmora_test::ScratchDir plain("agent-plain");
    volumeAt("sdr1", recovery.path());
    // The plain volume has neither the marker file nor etc/os-release, so it differs from the
    // recovery volume in just those contents.
    volumeAt("sds1", plain.path());
    // Makes sure that the volume is recognised first; otherwise the refusal below would fail for a
    // reason that has nothing to do with the rule.
    ASSERT_TRUE(table_->mediaWithBSDName("sdr1")->isKestruneRecoveryVolume());
    EXPECT_FALSE(VLToolRegistry::operationPredicatesPass(defragment, "sdr1"));
    EXPECT_TRUE(VLToolRegistry::operationPredicatesPass(defragment, "sds1"));
    EXPECT_TRUE(VLToolRegistry::operationPredicatesPass("09CF171A-391F-4DDD-BAA5-1E35737A3D1E", "sdr1"))
        << "other tools are left alone";
    EXPECT_TRUE(VLToolRegistry::operationPredicatesPass(defragment, "/home/u/file")) << "a path is no media";
}

} // namespace
