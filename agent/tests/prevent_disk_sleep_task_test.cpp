// The keep-awake task on made-up machines (the drives' kind comes from
// their sysfs files: queue/rotational, ro, loop/backing_file, md slaves):
// which drives get a task, when it may run, and, under the agent's task
// controller on a manual clock, one block read per physical member per
// minute, none for solid-state or unmounted drives, on battery or while the
// user is away.
#include "agent/prevent_disk_sleep_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "agent/agent_task_controller.h"
#include "agent/tests/agent_controller_rig.h"
#include "appframework/power.h"
#include "base/system_idle.h"
#include "media/media.h"
#include "media/tests/fake_machine.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/scratch_dir.h"

using namespace vltest;
using namespace std::chrono_literals;

namespace {

class UserIdleTime : public KTIdleTimeSource {
public:
    std::optional<std::int64_t> idleNanoseconds() override { return seconds.load() * 1000000000LL; }
    std::atomic<std::int64_t> seconds{0};
};

// The reads the task asked for, by disk.
class ReadLog {
public:
    bool read(const std::string& disk)
    {
        std::lock_guard lock(mutex_);
        ++counts_[disk];
        ++total_;
        return true;
    }
    std::map<std::string, int> counts() const
    {
        std::lock_guard lock(mutex_);
        return counts_;
    }
    int total() const
    {
        std::lock_guard lock(mutex_);
        return total_;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        counts_.clear();
        total_ = 0;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, int> counts_;
    int total_ = 0;
};

// sda: a spinning drive with a mounted volume; sdb: solid-state, mounted;
// sdc: spinning, its volume not mounted; sdd: read-only, mounted; loop0: a
// loop device, mounted; md0: a RAID 1 set over sde1 and sdf1 (spinning
// drives), mounted.
void buildMachine(media_test::FakeMachine& machine)
{
    machine.sataDisk("sda", "8:0", {{"sda1", "8:1"}});
    machine.sataDisk("sdb", "8:16", {{"sdb1", "8:17"}});
    machine.sys().device_file("sdb", "queue/rotational", "0");
    machine.sataDisk("sdc", "8:32", {{"sdc1", "8:33"}});
    machine.sataDisk("sdd", "8:48", {{"sdd1", "8:49"}});
    machine.sys().device_file("sdd", "ro", "1");
    machine.sys().device_file("sdd1", "ro", "1");
    machine.loopDisk("loop0", "7:0", {{"loop0p1", "259:0"}});
    machine.sataDisk("sde", "8:64", {{"sde1", "8:65"}});
    machine.sataDisk("sdf", "8:80", {{"sdf1", "8:81"}});
    machine.sys().disk("md0", "9:0", 8000).block_file("md/level", "raid1");
    machine.sys().tags("md0", {{"TYPE", "ext4"}, {"USAGE", "filesystem"},
                               {"UUID", "5d0f4c1e-6a43-4c57-9a51-d1c3a2b4e0f9"}, {"LABEL", "mirror"}});
    machine.sys().holder("sde1", "md0");
    machine.sys().holder("sdf1", "md0");
    machine.mount("sda1", "8:1", "/mnt/awake-a");
    machine.mount("sdb1", "8:17", "/mnt/awake-b");
    machine.mount("sdd1", "8:49", "/mnt/awake-d", "ext4", true);
    machine.mount("loop0p1", "259:0", "/mnt/awake-loop");
    machine.mount("md0", "9:0", "/mnt/awake-md");
}

class PreventDiskSleepTaskTest : public TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        KTMedia::setApplicationVolumeDevice(std::nullopt);
        KTMedia::setHomeFolderDevice(std::nullopt);
        VLPreventDiskSleepTask::setBlockReader([this](const std::string& disk) { return reads_.read(disk); });
        buildMachine(machine_);
        ASSERT_TRUE(machine_.start());
        ASSERT_TRUE(media_test::FakeMachine::waitFor([&] {
            auto md = machine_.media("md0");
            auto sda1 = machine_.media("sda1");
            return md && md->isMounted() && md->physicalBackingStore().size() == 2 && sda1 && sda1->isMounted();
        })) << "the machine's drives never settled";
    }
    void TearDown() override
    {
        controller_.reset();
        VLPreventDiskSleepTask::setBlockReader(nullptr);
        VLScheduledTask::setScheduleLoop(nullptr);
        TaskTest::TearDown();
    }
    std::shared_ptr<KTMedia> media(const std::string& name)
    {
        auto m = machine_.media(name);
        EXPECT_TRUE(m) << name;
        return m;
    }
    // The agent's controller on a manual clock, every drive of the machine
    // offered to it.
    void makeController()
    {
        rig_.emplace(idle_);
        VLScheduledTask::setScheduleLoop(rig_->loop);
        defaults_ = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", dir_.path());
        defaults_->setObject("monitorSystemIdlePeriod", ns::Value(300));
        defaults_->setObject("monitorPreventDiskSleep", ns::Value(true));
        defaults_->setObject("monitorExternalDrives", ns::Value(true));
        ASSERT_TRUE(defaults_->synchronize());
        auto env = rig_->environment(defaults_, proc_.path());
        env.media = machine_.controller().get();
        controller_ = vigilor::VLAgentTaskController::create(env);
        // The drives the model knows, as the agent hands them over at its
        // start; their own notices of appearing may still come after.
        for (const auto& m : machine_.controller()->media()) controller_->mediaAdd(m);
        settle();
        for (const auto& m : machine_.controller()->media()) controller_->mediaAdd(m);
        settle();
    }
    // The reads of runs begun so far are over and their ends delivered (a
    // run's end starts the next due task through the main queue).
    void settle()
    {
        for (int round = 0; round < 200; ++round) {
            const int before = reads_.total();
            rig_->turn();
            runMainFor(20ms);
            bool running = false;
            for (const auto& task : controller_->tasks()) running = running || task->running();
            if (!running && reads_.total() == before) return;
        }
        ADD_FAILURE() << "the runs never came to rest";
    }
    void minutePasses()
    {
        rig_->clock->advance(60s);
        settle();
    }

    velmora_test::ScratchDir dir_{"keep-awake"};
    velmora_test::ScratchDir proc_{"keep-awake-proc"};
    media_test::FakeMachine machine_{"keep-awake-machine"};
    ReadLog reads_;
    std::shared_ptr<UserIdleTime> idle_ = std::make_shared<UserIdleTime>();
    std::optional<AgentControllerRig> rig_;
    std::shared_ptr<ns::UserDefaults> defaults_;
    std::shared_ptr<vigilor::VLAgentTaskController> controller_;
};

TEST_F(PreventDiskSleepTaskTest, OnlySpinningWritableWholeDrivesGetATask)
{
    const struct {
        const char* name;
        bool served;
    } cases[] = {
        {"sda", true},      {"sdc", true},      {"md0", true},
        {"sdb", false},     // queue/rotational 0
        {"sdd", false},     // read-only
        {"loop0", false},   // a disk image
        {"sda1", false},    // a partition
        {"loop0p1", false}, // a partition of a disk image
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = VLPreventDiskSleepTask::taskWithMedia(media(c.name));
        EXPECT_EQ(task != nullptr, c.served);
        if (!task) continue;
        EXPECT_EQ(task->className(), "VLPreventDiskSleepTask");
        EXPECT_EQ(task->name(), "Keep Drives Awake");
        EXPECT_TRUE(task->isLowImpact());
        EXPECT_DOUBLE_EQ(task->runInterval(), 60);
        task->terminate();
    }
    EXPECT_EQ(VLPreventDiskSleepTask::taskWithMedia(nullptr), nullptr);
    // The agent's controller finds the class among the scheduled ones.
    bool offered = false;
    for (const auto& c : VLTask::allTasks())
        if (c.className == "VLPreventDiskSleepTask") offered = c.scheduled && c.taskWithMedia != nullptr;
    EXPECT_TRUE(offered);
}

TEST_F(PreventDiskSleepTaskTest, ARunReadsEachPhysicalMemberOnceAsItsWholeDisk)
{
    EXPECT_EQ(VLPreventDiskSleepTask::disksToRead(*media("sda")), std::vector<std::string>{"sda"});
    auto md = VLPreventDiskSleepTask::disksToRead(*media("md0"));
    std::sort(md.begin(), md.end());
    EXPECT_EQ(md, (std::vector<std::string>{"sde", "sdf"}));

    auto task = VLPreventDiskSleepTask::taskWithMedia(media("md0"));
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->canRun());
    task->run();
    EXPECT_TRUE(task->running());
    ASSERT_TRUE(runMainUntil([&] { return !task->running(); }));
    EXPECT_EQ(reads_.counts(), (std::map<std::string, int>{{"sde", 1}, {"sdf", 1}}));
    // Nothing went to velmorad as a command (the reads are requests of their own).
    EXPECT_TRUE(daemon->starts.empty());
    // Due again a minute after the run.
    ASSERT_TRUE(task->runDate());
    EXPECT_NEAR(task->runDate()->timeIntervalSince(VLScheduledTask::now()), 60, 2);
    EXPECT_FALSE(task->canRun());
    task->terminate();
}

TEST_F(PreventDiskSleepTaskTest, ADriveWithoutAMountedVolumeIsNotKeptAwake)
{
    auto idleDrive = VLPreventDiskSleepTask::taskWithMedia(media("sdc"));
    ASSERT_TRUE(idleDrive);
    EXPECT_FALSE(idleDrive->canRun());
    idleDrive->run();
    EXPECT_FALSE(idleDrive->running());
    ASSERT_TRUE(machine_.mountAndWait("sdc1", "8:33", "/mnt/awake-c"));
    EXPECT_TRUE(idleDrive->canRun());
    idleDrive->terminate();
}

TEST_F(PreventDiskSleepTaskTest, UnderTheAgentOneReadPerMinutePerMemberWhileTheUserWorksOnMainsPower)
{
    makeController();
    // One task per drive, however often a drive was announced.
    for (const char* name : {"sda", "sdc", "md0"}) {
        std::size_t awake = 0;
        for (const auto& task : controller_->tasksForMedia(media(name)))
            awake += task->className() == "VLPreventDiskSleepTask";
        EXPECT_EQ(awake, 1u) << name;
    }
    reads_.clear();
    for (int minute = 0; minute < 3; ++minute) minutePasses();
    // sda, and md0's two members; nothing of the solid-state, read-only,
    // loop or unmounted drives.
    EXPECT_EQ(reads_.counts(), (std::map<std::string, int>{{"sda", 3}, {"sde", 3}, {"sdf", 3}}));

    // The unmounted drive's volume is mounted: it is read from then on.
    ASSERT_TRUE(machine_.mountAndWait("sdc1", "8:33", "/mnt/awake-c"));
    reads_.clear();
    minutePasses();
    EXPECT_EQ(reads_.counts(), (std::map<std::string, int>{{"sda", 1}, {"sdc", 1}, {"sde", 1}, {"sdf", 1}}));

    // On battery: nothing.
    controller_->powerSourceDidChange(KTPowerSourceBattery);
    reads_.clear();
    for (int minute = 0; minute < 2; ++minute) minutePasses();
    EXPECT_EQ(reads_.total(), 0);
    controller_->powerSourceDidChange(KTPowerSourceAC);
    settle();

    // The user away: the drives may sleep.
    idle_->seconds = 400;
    reads_.clear();
    for (int minute = 0; minute < 2; ++minute) minutePasses();
    EXPECT_EQ(reads_.total(), 0);

    // Back at the machine: a read per member each minute again.
    idle_->seconds = 0;
    reads_.clear();
    minutePasses();
    minutePasses();
    EXPECT_EQ(reads_.counts(), (std::map<std::string, int>{{"sda", 2}, {"sdc", 2}, {"sde", 2}, {"sdf", 2}}));

    // The setting off: nothing.
    defaults_->setObject("monitorPreventDiskSleep", ns::Value(false));
    ASSERT_TRUE(defaults_->synchronize());
    reads_.clear();
    minutePasses();
    EXPECT_EQ(reads_.total(), 0);
}

} // namespace
