// The keep-awake task through velmorad (test mode, its real socket, the
// helper proxy as the agent uses it) on a loop device standing in for a
// spinning drive: each run reaches the drive itself once (the kernel's
// count of completed reads in /sys/block/<disk>/stat grows), ends, and is
// due again a minute later.
#include "agent/prevent_disk_sleep_task.h"

#include <gtest/gtest.h>

#include <fstream>

#include "daemon/server/tests/support/velmorad_fixture.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "testing/loop_device.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace {

using namespace std::chrono_literals;

std::uint64_t readsCompleted(const std::string& disk)
{
    std::ifstream in("/sys/block/" + disk + "/stat");
    std::uint64_t reads = 0;
    in >> reads;
    return reads;
}

class PreventDiskSleepOnVelmorad : public velmorad_test::VelmoradTest {
protected:
    void TearDown() override
    {
        VLTask::setPersistenceDefaults(nullptr);
        VLHelperProxy::setHelperProxy(nullptr);
        VelmoradTest::TearDown();
    }
};

TEST_F(PreventDiskSleepOnVelmorad, EachRunReadsTheDriveOnceThroughVelmorad)
{
    velmora_test::ScratchDir scratch("keep-awake-sys");
    VLTask::setPersistenceDefaults(ns::UserDefaults::create("com.kestrunelabs.keepawake", scratch.path()));
    const std::string image = scratch.file("disk.img");
    { std::ofstream(image).seekp((8 << 20) - 1).put('\0'); }
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << why;
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);

    // The loop device as a spinning drive with a mounted volume of its own.
    auto table = KTMediaTable::create();
    auto drive = media_test::makeMedia(loop->name(), table, [](KTMediaFields& f) {
        f.set(KTMediaFlag::wholeDisk, true);
        f.set(KTMediaFlag::mediaWritable, true);
        f.set(KTMediaFlag::volumeWritable, true);
        f.e_devBlockSize = 512;
        f.e_size = 8 << 20;
        f.e_uuid = "KEEP-AWAKE-0001";
    });
    KTMediaMountRecord record;
    record.mountPoint = scratch.path();
    record.fsTypeName = "ext4";
    drive->setIsMounted(record);
    auto task = VLPreventDiskSleepTask::taskWithMedia(drive);
    ASSERT_TRUE(task);
    ASSERT_EQ(VLPreventDiskSleepTask::disksToRead(*drive), std::vector<std::string>{loop->name()});

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // A later run is due once its date has come: moved back by hand.
        task->setRunDate(VLScheduledTask::distantPast());
        ASSERT_TRUE(task->canRun());
        const std::uint64_t before = readsCompleted(loop->name());
        task->run();
        ASSERT_TRUE(task->running());
        ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return !task->running(); }, 10s));
        EXPECT_GT(readsCompleted(loop->name()), before) << "the read never reached the drive";
        ASSERT_TRUE(task->runDate());
        EXPECT_NEAR(task->runDate()->timeIntervalSince(VLScheduledTask::now()), 60, 5);
        EXPECT_FALSE(task->canRun()) << "not due again before a minute";
    }
    task->terminate();
}

} // namespace
