// The free-space monitor on a real, small volume: a tmpfs mounted in a
// mount namespace of the test's own, filled with fallocate to just above,
// just below and at half of its minimum. df says what is available and how
// large the volume is; the minimum the test expects is 0.1 % of df's size.
// A data volume warns again only after an hour (injected clock); the speed
// test's temporary file is counted as free space (du as oracle).
#include "agent/free_space_monitor_task.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "media/fs_types.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/run_loop.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/command.h"
#include "testing/mount_namespace.h"
#include "testing/scratch_dir.h"

using namespace vltest;
using namespace std::chrono_literals;

namespace {

// -B1 makes df print plain bytes and tail drops its header line, so one number is left for stoull.
// Output that holds no number makes stoull throw, which ends the test as failed.
std::uint64_t dfField(const std::string& where, const char* field)
{
    return std::stoull(velmora_test::command_output(std::string("df -B1 --output=") + field + " '" + where +
                                                    "' | tail -n 1"));
}

class FreeSpaceOnTmpfs : public TaskTest {
protected:
    void SetUp() override
    {
        // Unsharing the mount namespace needs a process of one thread: first.
        std::string why;
        if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
        TaskTest::SetUp();
        mount_ = dir_.file("mnt");
        std::filesystem::create_directories(mount_);
        if (::mount("velmora-free-space", mount_.c_str(), "tmpfs", 0, "size=32m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        mounted_ = true;
        // The clock stands still until advance() moves it, and the loop is built on the same
        // clock, so the quiet time under test depends on these steps and not on how long df or
        // fallocate take.
        clock_ = ns::ManualClock::create(ns::Clock::wall_time_point(std::chrono::seconds(1798000000)));
        loop_ = ns::RunLoop::create(clock_);
        VLScheduledTask::setScheduleLoop(loop_);
        VLFreeSpaceMonitorTask::Environment env;
        env.eraseRunning = [] { return false; };
        // The lambda reads idle_ at the moment it is called, so a test can change the flag between
        // checks without setting the environment again. It holds this, which is why TearDown
        // replaces the environment.
        env.userIdle = [this](double) { return idle_; };
        VLFreeSpaceMonitorTask::setEnvironment(env);
        volume_ = media_test::mountedVolume("velmoratmp1", kKTMediaFSTypeExt4, "tmpfs", mount_, [](KTMediaFields& f) {
            f.e_uuid = "5A5A-7F7F-0001";
            f.e_volName = "Scratch";
        });
        task_ = VLFreeSpaceMonitorTask::taskWithMedia(volume_);
        ASSERT_TRUE(task_);
        capacity_ = dfField(mount_, "size");
        // 32 MiB is 33554432 bytes; divided by 1000 that is 33554.432, rounded to 33554. The
        // capacity comes from df and not from the mount option, so the expectation follows what
        // the volume really reports.
        minimum_ = static_cast<std::uint64_t>(std::llround(static_cast<double>(capacity_) / 1000));
        // Only events with the free_space_low ID are counted, over the whole test and not per
        // check. The block writes to a member, so TearDown must remove the observer before the
        // fixture is gone.
        analytics_ = ns::NotificationCenter::defaultCenter().addObserver(
            VLTaskAnalyticsEvent, nullptr, nullptr, [this](const ns::Notification& n) {
                if (n.userInfo().get(VLTaskAnalyticsEventIDKey).stringValue() == "free_space_low") ++lowEvents_;
            });
    }
    // gtest calls this after a skip in SetUp too, when there may be neither a task nor a mount;
    // hence the two checks.
    void TearDown() override
    {
        ns::NotificationCenter::defaultCenter().removeObserver(analytics_);
        if (task_) task_->terminate();
        VLFreeSpaceMonitorTask::setEnvironment({});
        VLScheduledTask::setScheduleLoop(nullptr);
        // MNT_DETACH takes the mount out of the tree even if something still holds a file on it
        // open, where a plain unmount would fail as busy.
        if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
        TaskTest::TearDown();
    }
    // Fills the volume until df shows `bytes` available (one fill file
    // grown or shrunk with fallocate).
    void leaveAvailable(std::uint64_t bytes)
    {
        // The old fill file goes first, so the space is measured without it and the new length is
        // simply the difference.
        const std::string fill = mount_ + "/fill";
        std::filesystem::remove(fill);
        const std::uint64_t now = dfField(mount_, "avail");
        // Strictly greater, because fallocate refuses a length of 0 and the unsigned difference
        // below must not wrap.
        ASSERT_GT(now, bytes);
        velmora_test::command_output("fallocate -l " + std::to_string(now - bytes) + " '" + fill + "'");
        // This also catches a fallocate that failed, since its output is not looked at. It can
        // hold only for whole pages, as tmpfs hands out nothing smaller; that is why the callers
        // round to multiples of 4096.
        ASSERT_EQ(dfField(mount_, "avail"), bytes);
    }
    struct Check {
        std::vector<ns::Dict> messages;
        std::optional<VLFreeSpaceMonitorTask::Figures> figures;
    };
    Check runCheck()
    {
        Check out;
        // Measured before the check and with nothing written in between, so these figures describe
        // the same state of the volume that the check is going to judge.
        out.figures = task_->measure();
        auto token = watchMessages(task_, [&](const ns::Dict& info) { out.messages.push_back(info); });
        EXPECT_TRUE(task_->canRun());
        task_->run();
        // run() does not finish the check itself: the main loop has to turn until the task is
        // neither checking nor running. The watcher writes into the local result, so it is removed
        // before the return.
        EXPECT_TRUE(runMainUntil([&] { return !task_->checking() && !task_->running(); }));
        ns::NotificationCenter::defaultCenter().removeObserver(token);
        return out;
    }
    void advance(ns::Clock::duration step)
    {
        clock_->advance(step);
        loop_->runOnce(0ns);
    }

    velmora_test::ScratchDir dir_{"free-space-tmpfs"};
    std::string mount_;
    bool mounted_ = false;
    bool idle_ = false;
    std::shared_ptr<ns::ManualClock> clock_;
    std::shared_ptr<ns::RunLoop> loop_;
    std::shared_ptr<KTMedia> volume_;
    std::shared_ptr<VLFreeSpaceMonitorTask> task_;
    std::uint64_t capacity_ = 0, minimum_ = 0;
    int lowEvents_ = 0;
    ns::NotificationCenter::ObserverToken analytics_;
};

// With a minimum of 33554 the rows leave 36864, 32768, 20480 and twice 16384 bytes. Half the
// minimum is 16777, so 20480 is still an ordinary warning and 16384 a critical one. An idle user
// lowers the level from 10 to 3 but leaves the critical wording as it is.
TEST_F(FreeSpaceOnTmpfs, WarnsBelowTheMinimumAndCriticallyAtHalfOfIt)
{
    const std::uint64_t block = 4096;
    const struct {
        const char* name;
        std::uint64_t available;
        bool idle;
        int level; // 0: no message
        bool critical;
    } cases[] = {
        {"above the minimum", (minimum_ / block + 1) * block, false, 0, false},
        {"below the minimum", (minimum_ / block) * block, false, 3, false},
        {"just above half", (minimum_ / 2 / block + 1) * block, false, 3, false},
        {"at most half while the user works", (minimum_ / 2 / block) * block, false, 10, true},
        {"at most half while the user is away", (minimum_ / 2 / block) * block, true, 3, true},
    };
    for (const auto& c : cases) {
        leaveAvailable(c.available);
        idle_ = c.idle;
        // A new hour for each row: the quiet time of the last warning is over.
        advance(3600s);
        const auto check = runCheck();
        ASSERT_TRUE(check.figures) << c.name;
        EXPECT_EQ(check.figures->capacity, capacity_) << c.name;
        EXPECT_EQ(check.figures->available, dfField(mount_, "avail")) << c.name;
        EXPECT_EQ(check.figures->minFree, minimum_) << c.name;
        if (c.level == 0) {
            EXPECT_TRUE(check.messages.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(check.messages.size(), 1u) << c.name;
        const std::string text = check.messages[0].get(VLTaskMessageKey).stringValue();
        EXPECT_EQ(check.messages[0].get(VLTaskMessageLevelKey).int64Value(-1), c.level) << c.name;
        // rfind with position 0 can match only at the start of the text, so this tests for a
        // prefix without searching the rest.
        EXPECT_EQ(text.rfind("System stability is at risk; Scratch is critically low", 0) == 0, c.critical)
            << c.name << ": " << text;
        if (!c.critical) {
            EXPECT_EQ(text.rfind("Scratch is low on free space.", 0), 0u) << c.name << ": " << text;
        }
    }
    // The counter runs over all five rows; the first one is above the minimum and must add
    // nothing.
    EXPECT_EQ(lowEvents_, 4) << "one analytics event per warning";
}

TEST_F(FreeSpaceOnTmpfs, ADataVolumeWarnsOncePerHour)
{
    leaveAvailable((minimum_ / 4096) * 4096);
    ASSERT_EQ(runCheck().messages.size(), 1u);
    // Each of these 59 checks still finds the volume low but stays silent. They must not renew the
    // time of the last warning, or the check at exactly 3600 seconds would be silent too.
    for (int minute = 1; minute < 60; ++minute) {
        advance(60s);
        EXPECT_TRUE(runCheck().messages.empty()) << "minute " << minute;
    }
    advance(60s);
    EXPECT_EQ(runCheck().messages.size(), 1u) << "an hour after the first warning";
}

TEST_F(FreeSpaceOnTmpfs, TheSpeedTestsTemporaryFileCountsAsFree)
{
    const std::string folder = mount_ + "/.vlspeedtest-k3J9aQ";
    std::filesystem::create_directories(folder);
    const std::string file = folder + "/D2140C50D7FD4618A416AB59C3E2F899";
    // 262144 bytes are far more than the minimum: 32768 available plus the file gives 294912, well
    // above 33554. Had the file not been counted, this check would warn.
    velmora_test::command_output("fallocate -l 262144 '" + file + "'");
    // Without the file the volume is low; with it handed back it is not.
    leaveAvailable((minimum_ / 4096) * 4096);
    const std::uint64_t held = std::stoull(velmora_test::command_output("du -B1 '" + file + "' | cut -f1"));
    const auto check = runCheck();
    ASSERT_TRUE(check.figures);
    EXPECT_EQ(check.figures->available, dfField(mount_, "avail") + held);
    EXPECT_TRUE(check.messages.empty());
    // The test ended and removed its file: the same space is low.
    std::filesystem::remove_all(folder);
    // Removing the folder freed its space, so the volume has to be filled again to be low. One
    // minute is enough afterwards because the check before posted no warning and so started no
    // quiet time.
    leaveAvailable((minimum_ / 4096) * 4096);
    advance(60s);
    EXPECT_EQ(runCheck().messages.size(), 1u);
}

TEST_F(FreeSpaceOnTmpfs, NothingWhileTheEraseToolRuns)
{
    VLFreeSpaceMonitorTask::Environment env;
    env.eraseRunning = [] { return true; };
    env.userIdle = [](double) { return false; };
    VLFreeSpaceMonitorTask::setEnvironment(env);
    // One block is far below half the minimum, which would be a critical warning at level 10 for a
    // user at work; only the running erase keeps it back.
    leaveAvailable(0 + 4096);
    EXPECT_TRUE(runCheck().messages.empty());
    // Were a time stored here, the first real warning after the erase would fall into a quiet time
    // that no message had started.
    EXPECT_TRUE(task_->persistentValueForKey(VLFreeSpaceLastLowKey).isNull()) << "nothing remembered either";
}

} // namespace
