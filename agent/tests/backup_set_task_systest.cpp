// The copy-set task end to end: velmorad's test build (as root) runs the
// real vlfsclone over the set file that the copy-set writer made for two
// ext4 loop volumes; afterwards rsync finds nothing left to copy. The first
// run is a full tree scan, the run six hours later that day is not, the
// first run after midnight is again, as velmorad's end results say.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/agent_backup_set_manager.h"
#include "agent/backup_set_task.h"
#include "app/clone/tests/support/mounted_volumes.h"
#include "app/copysets/copy_sets.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "media/fs_types.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/user_defaults.h"
#include "testing/command.h"
#include "testing/date_oracle.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/mount_namespace.h"

namespace fs = kestrune::filesystem::v1;
using namespace std::chrono_literals;

namespace {

// Copies one loop volume onto another through the whole chain: a stored copy set, the agent's task
// found by its source volume, the helper proxy, the daemon and the clone program. A manual clock
// sets the time of each of the three runs, so a day's change needs no waiting. A recording channel
// between task and proxy keeps the end results, which tell whether a run scanned the full tree,
// while rsync judges the volumes themselves. Environment, channel, schedule loop and tasks' store
// are process-wide, so the fixture removes them after the test.
ns::Clock::wall_time_point wall(ns::Date date)
{
    // The date counts seconds as a floating-point number. Going from there to the clock's own
    // ticks needs an explicit cast, which cuts off what is finer than a tick.
    return ns::Clock::wall_time_point(std::chrono::duration_cast<ns::Clock::wall_time_point::duration>(
        std::chrono::duration<double>(date.timeIntervalSince1970())));
}

// Hands a task's commands to the shared helper proxy and keeps velmorad's
// end results on the way back.
class RecordingChannel : public VLTaskDaemon {
public:
    // Stands in for the task's delegate for one command and passes every call on. It holds the
    // channel by a bare pointer, so the channel must outlive the commands it started.
    class Relay : public VLUiDelegate {
    public:
        Relay(std::shared_ptr<VLUiDelegate> task, RecordingChannel* channel) : task_(std::move(task)), channel_(channel) {}
        void progressReport(const ns::Dict& d) override { task_->progressReport(d); }
        void endAsyncCommand(const ns::Dict& d) override
        {
            // Recorded before the task hears of it, so once the task has stopped running its
            // result is already in the list.
            channel_->ends.push_back(d);
            task_->endAsyncCommand(d);
        }
        void commandDidCancel(const ns::Dict& d) override { task_->commandDidCancel(d); }
        std::optional<std::string> delegateID() const override { return task_->delegateID(); }

    private:
        std::shared_ptr<VLUiDelegate> task_;
        RecordingChannel* channel_;
    };
    std::int32_t startCommand(const std::string& selector, const ns::Dict& request,
                              std::shared_ptr<VLUiDelegate> delegate) override
    {
        // Kept before the proxy is asked, so a request is listed even if its command does not
        // start.
        requests.push_back(request);
        return VLHelperProxy::shared()->startCommand(selector, request, std::make_shared<Relay>(delegate, this));
    }
    void abortAsyncCommand(const ns::Dict& request) override { VLHelperProxy::shared()->abortAsyncCommand(request); }
    std::vector<ns::Dict> requests;
    // One entry for each command that ended, in order: the test's three runs are entries 0, 1 and
    // 2.
    std::vector<ns::Dict> ends;
};

// What a copy with hard links, ACLs and extended attributes would still change.
std::string rsyncDifferences(const std::string& from, const std::string& to)
{
    return clone_test::rsyncDifferences(from, to, "-H -A -X");
}

class BackupSetTaskEndToEnd : public velmorad_test::VelmoradTest {
protected:
    void SetUp() override
    {
        VelmoradTest::SetUp();
        // A skip in the base class only leaves the base's SetUp, so it has to be asked for here.
        // TearDown still runs after a skip and must cope with members that were never filled.
        if (IsSkipped()) return;
        velmora_test::writeFile(dir_.file("tools/vlfsclone"), velmora_test::readFile(VLFSCLONE_PROGRAM), 0755);
        VLTask::setPersistenceDefaults(ns::UserDefaults::create("com.kestrunelabs.bktest", dir_.file("homes")));
        // With the zone fixed to UTC, the runs at 15:00 and 21:00 share a date and the one at
        // 03:00 falls on the next.
        clock_ = ns::ManualClock::create(wall(velmora_test::localDateIn("UTC", "2026-12-17 15:00")));
        VLScheduledTask::setScheduleLoop(ns::RunLoop::create(clock_));
    }
    // The order matters. The environment's closures refer to the manager, so they go first, and
    // the manager goes before the store it points to.
    void TearDown() override
    {
        VLBackupSetTask::setEnvironment({});
        VLSetTaskDaemonChannel(nullptr);
        manager_.reset();
        VLScheduledTask::setScheduleLoop(nullptr);
        VLTask::setPersistenceDefaults(nullptr);
        VelmoradTest::TearDown();
    }
    std::shared_ptr<ns::ManualClock> clock_;
    // Set when the fixture is constructed, so it already holds when SetUp works out its first
    // date.
    velmora_test::ScopedEnv zone_{"TZ", "UTC"};
    ns::NotificationCenter media_;
    // Declared before the manager, which has a bare pointer to it: members are destroyed in
    // reverse order, so the store goes last.
    std::unique_ptr<VL::BackupSetChangeManager> store_;
    std::unique_ptr<VLAgentBackupSetManager> manager_;
};

TEST_F(BackupSetTaskEndToEnd, TheTaskCopiesTheSourceVolumeOntoTheTargetThroughVelmorad)
{
    std::string why;
    // Keeps the test's mounts out of the rest of the system. It comes before the daemon's start
    // because a child process inherits the namespace of its parent.
    if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
    clone_test::MountedVolumes volumes;
    if (!volumes.make(dir_.path(), {"from", "to"}, why)) GTEST_SKIP() << why;
    const std::string& from = volumes.points[0];
    const std::string& to = volumes.points[1];
    velmora_test::writeFile(from + "/top.txt", "top level\n");
    // 200003 bytes in all. The different last three bytes would show up a copy that was cut short.
    velmora_test::writeFile(from + "/docs/deep/data.bin", std::string(200000, 'x') + "end");
    ASSERT_EQ(::symlink("docs/deep/data.bin", (from + "/link").c_str()), 0);
    // Two names for one file, which the comparison checks as a hard link and not merely as equal
    // contents.
    ASSERT_EQ(::link((from + "/top.txt").c_str(), (from + "/docs/same.txt").c_str()), 0);
    ASSERT_EQ(::setxattr((from + "/top.txt").c_str(), "user.note", "kept", 4, 0), 0);
    velmora_test::writeFile(to + "/stale.txt", "only on the target\n");

    // The -p switch makes blkid probe the device itself and not answer from its cache, which
    // matters for volumes made a moment ago.
    const auto uuidOf = [](const std::unique_ptr<velmora_test::loop_device>& loop) {
        return velmora_test::trimmed(velmora_test::command_output("blkid -p -s UUID -o value " + loop->device()));
    };
    // The device name is made up, but the mount point and UUID are those of the real loop volume.
    auto source = media_test::mountedVolume("xda1", kKTMediaFSTypeExt4, "ext4", from,
                                            [&](KTMediaFields& f) { f.e_uuid = uuidOf(volumes.loops[0]); });
    auto target = media_test::mountedVolume("xdb1", kKTMediaFSTypeExt4, "ext4", to,
                                            [&](KTMediaFields& f) { f.e_uuid = uuidOf(volumes.loops[1]); });
    // 32 hexadecimal digits and four hyphens. An empty answer from blkid stops the test here.
    ASSERT_EQ(source->uuidString().size(), 36u);

    // The copy set as the main application makes and writes it.
    store_ = VL::BackupSetChangeManager::make(fs::path(dir_.file("home/Velmora/CopySets")));
    auto& store = store_;
    auto set = VLCreateCopySet(source, target);
    ASSERT_TRUE(set);
    std::error_code ec;
    store->addSet(set, store->pathForSet(*set), ec);
    ASSERT_FALSE(ec) << ec.message();
    store->reload();  // as the agent reads it
    VLAgentBackupSetManager::Options options;
    options.store = store.get();
    options.mediaCentre = &media_;
    // Ten minutes, longer than the three runs may take together at two minutes each.
    options.folderLatencyMs = 600000;
    manager_ = VLAgentBackupSetManager::start(options);
    VLBackupSetTask::Environment env;
    env.manager = [this]() -> VLAgentBackupSetManager& { return *manager_; };
    std::vector<std::string> notices;
    env.notify = [&](const std::string& title, const std::string&, const ns::Dict&) { notices.push_back(title); };
    VLBackupSetTask::setEnvironment(env);  // velmorad's own answer for the administrator's action

    startDaemon();
    ASSERT_TRUE(connectProxy());
    auto channel = std::make_shared<RecordingChannel>();
    // Must be in place before the task runs, or its commands would bypass the recorder.
    VLSetTaskDaemonChannel(channel);

    auto task = VLBackupSetTask::taskWithMedia(source);
    ASSERT_TRUE(task);
    // The task was given only the source volume, so finding one set shows that the stored set was
    // matched to it.
    ASSERT_EQ(task->activeSets().size(), 1u);
    ASSERT_TRUE(task->canRun());
    task->run();
    ASSERT_TRUE(task->running());
    ASSERT_TRUE(velmorad_test::runUntil([&] { return !task->running(); }, 120000ms));
    ASSERT_EQ(channel->ends.size(), 1u);
    EXPECT_EQ(channel->ends[0].get("error").stringValue(), "") << channel->ends[0].get("info").stringValue();
    // The fallback is false, so a result without this value fails the check.
    EXPECT_TRUE(channel->ends[0].get("fullTreeScan").boolValue(false)) << "the first run scans the whole tree";
    EXPECT_EQ(rsyncDifferences(from, to), "");
    ASSERT_TRUE(task->nextFullScan());
    EXPECT_TRUE(notices.empty());

    // Six hours later, the same day: an incremental run that brings the change.
    velmora_test::writeFile(from + "/docs/new.txt", "written after the first copy\n");
    clock_->setWallNow(wall(velmora_test::localDateIn("UTC", "2026-12-17 21:00")));
    ASSERT_TRUE(task->canRun());
    task->run();
    ASSERT_TRUE(task->running());
    ASSERT_TRUE(velmorad_test::runUntil([&] { return !task->running(); }, 120000ms));
    ASSERT_EQ(channel->ends.size(), 2u);
    EXPECT_EQ(channel->ends[1].get("error").stringValue(), "") << channel->ends[1].get("info").stringValue();
    // Presence is checked first, and the fallback below is true, so a missing value cannot pass
    // for an incremental run.
    ASSERT_TRUE(channel->ends[1].contains("fullTreeScan"));
    EXPECT_FALSE(channel->ends[1].get("fullTreeScan").boolValue(true));
    EXPECT_EQ(rsyncDifferences(from, to), "");

    // The first run after midnight scans the whole tree again.
    ASSERT_EQ(::unlink((from + "/docs/same.txt").c_str()), 0);
    // Again six hours after the previous run, as before. Only the date differs, so it is the new
    // day and not the time elapsed that brings the full scan.
    clock_->setWallNow(wall(velmora_test::localDateIn("UTC", "2026-12-18 03:00")));
    ASSERT_TRUE(task->canRun());
    task->run();
    ASSERT_TRUE(task->running());
    ASSERT_TRUE(velmorad_test::runUntil([&] { return !task->running(); }, 120000ms));
    ASSERT_EQ(channel->ends.size(), 3u);
    EXPECT_EQ(channel->ends[2].get("error").stringValue(), "") << channel->ends[2].get("info").stringValue();
    EXPECT_TRUE(channel->ends[2].get("fullTreeScan").boolValue(false));
    EXPECT_EQ(rsyncDifferences(from, to), "");
    // Ends the task while its environment, channel and schedule loop are still there. TearDown
    // removes them next.
    task->terminate();
}

} // namespace
