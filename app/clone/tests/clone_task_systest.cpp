// The clone task end to end: a VLCloneTask makes its copy plan for loop
// devices and runs it through the helper proxy and velmorad_testing, which
// runs the real vldupe or vlfsclone; cmp and rsync judge the copies.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/clone/clone_task.h"
#include "app/clone/tests/support/copy_tools_fixture.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "media/media.h"
#include "tasks/task_group.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"
#include "testing/isolated_user_data.h"
#include "app/clone/tests/support/mounted_volumes.h"

namespace {

using namespace velmorad_test;

class CloneTaskEndToEnd : public clone_test::CopyToolsTest {
protected:
    // A record of the loop device as the disk model would have it: a
    // writable drive with one file system, mounted at mountPoint when given.
    static std::shared_ptr<KTMedia> drive(const std::string& name, const std::string& mountPoint = {})
    {
        auto m = KTMedia::initWithDeviceName(name, {});
        m->modify([](KTMediaFields& f) {
            f.set(KTMediaFlag::mediaWritable, true);
            f.set(KTMediaFlag::wholeDisk, true);
            f.e_fsType = kKTMediaFSTypeExt4;
        });
        if (!mountPoint.empty()) m->setIsMounted(KTMediaMountRecord{"ext4", mountPoint});
        return m;
    }

    static bool runToEnd(const std::shared_ptr<VLCloneTask>& clone, std::chrono::milliseconds limit = 120000ms)
    {
        clone->run();
        return runUntil([&] { return !clone->running(); }, limit);
    }
};

} // namespace

TEST_F(CloneTaskEndToEnd, AnUnmountedDriveIsClonedBlockByBlock)
{
    const std::string source = dir_.file("source.img");
    const std::string target = dir_.file("target.img");
    velmora_test::writeFile(source, randomBytes(8 << 20, 21));
    velmora_test::writeFile(target, std::string(8 << 20, '\x55'));
    std::string why;
    auto from = velmora_test::loop_device::attach(source, why);
    if (!from) GTEST_SKIP() << why;
    auto to = velmora_test::loop_device::attach(target, why);
    ASSERT_TRUE(to) << why;
    startDaemon();
    ASSERT_TRUE(connectProxy());

    auto clone = VLCloneTask::taskWithMedia(drive(from->name()), drive(to->name()));
    ASSERT_TRUE(runToEnd(clone));
    EXPECT_FALSE(clone->hasError()) << clone->lastErrorInfo();
    EXPECT_FALSE(clone->canceled());
    ASSERT_TRUE(clone->subtasks());
    ASSERT_FALSE(clone->subtasks()->tasks().empty());
    EXPECT_EQ(clone->subtasks()->tasks().front()->className(), "VLCopyTask");
    to.reset();
    EXPECT_EQ(std::system(("cmp -s '" + source + "' '" + target + "'").c_str()), 0) << "cmp finds the clone different";
}

TEST_F(CloneTaskEndToEnd, AnUnmountedDriveIsClonedIntoADiskImage)
{
    const std::string source = dir_.file("source.img");
    velmora_test::writeFile(source, randomBytes(4 << 20, 22));
    std::string why;
    auto from = velmora_test::loop_device::attach(source, why);
    if (!from) GTEST_SKIP() << why;
    startDaemon();
    ASSERT_TRUE(connectProxy());

    const std::string image = dir_.file("clone.img");
    auto clone = VLCloneTask::taskWithItem(drive(from->name()), VLCloneTargetItem{nullptr, image});
    ASSERT_TRUE(runToEnd(clone));
    EXPECT_FALSE(clone->hasError()) << clone->lastErrorInfo();
    ASSERT_EQ(clone->subtasks()->tasks().size(), 1u) << "an image gets no follow-up group";
    EXPECT_EQ(std::system(("cmp -s '" + source + "' '" + image + "'").c_str()), 0) << "cmp finds the image different";
}

// The volumes are mounted twice over: in a folder only root can change,
// where velmorad copies, and in the test's scratch folder, where it refuses
// to (a user could turn a path there into a link): that clone ends failed,
// it never waits for a copy that does not run.
TEST_F(CloneTaskEndToEnd, AMountedVolumeIsClonedFileByFile)
{
    std::string why;
    if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
    clone_test::MountedVolumes volumes;
    if (!volumes.make(dir_.path(), {"from", "to"}, why)) GTEST_SKIP() << why;
    const auto& loops = volumes.loops;
    const std::string& from = volumes.points[0];
    const std::string& to = volumes.points[1];
    velmora_test::writeFile(from + "/top.txt", "top level\n");
    velmora_test::writeFile(from + "/docs/deep/data.bin", randomBytes(200000, 8));
    velmora_test::writeFile(to + "/stale.txt", "only on the target\n");
    startDaemon();
    ASSERT_TRUE(connectProxy());

    const std::string userFrom = dir_.file("user-from"), userTo = dir_.file("user-to");
    ASSERT_EQ(::mkdir(userFrom.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(userTo.c_str(), 0755), 0);
    ASSERT_EQ(::mount(from.c_str(), userFrom.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(to.c_str(), userTo.c_str(), nullptr, MS_BIND, nullptr), 0);
    auto refused = VLCloneTask::taskWithMedia(drive(loops[0]->name(), userFrom), drive(loops[1]->name(), userTo));
    ASSERT_TRUE(runToEnd(refused, 20000ms)) << "a refused copy left the clone waiting";
    EXPECT_TRUE(refused->hasError());
    EXPECT_FALSE(std::filesystem::exists(to + "/top.txt")) << "nothing was copied";
    ::umount2(userFrom.c_str(), MNT_DETACH);
    ::umount2(userTo.c_str(), MNT_DETACH);

    auto clone = VLCloneTask::taskWithMedia(drive(loops[0]->name(), from), drive(loops[1]->name(), to));
    ASSERT_TRUE(runToEnd(clone));
    EXPECT_FALSE(clone->hasError()) << clone->lastErrorInfo();
    EXPECT_EQ(clone_test::rsyncDifferences(from, to), "");
}
