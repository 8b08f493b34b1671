// The clone planner end to end: VLCloneTask::beginTaskWithItem plans the
// clone of a mounted ext4 volume onto the volume of another drive, both on
// loop devices that the process's disk model watches, and runs both groups
// through velmorad_testing with the real vlscan and vldupe. ext4 is no file
// system the planner copies file by file, so the plan is the block copy:
// the source group unmounts the source and copies it, the target group
// unmounts and checks the target, waits for the copy and mounts the result
// at its end. findmnt says where, rsync judges the contents, blkid the
// volume's new identity.
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/clone/clone_task.h"
#include "app/clone/tests/support/copy_tools_fixture.h"
#include "app/clone/tests/support/mounted_volumes.h"
#include "daemon/server/tests/support/daemon_disk_model.h"
#include "media/media.h"
#include "tasks/operations/volume_tasks.h"
#include "tasks/task_group.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/isolated_user_data.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"

namespace {

using namespace velmorad_test;

// The test runs in a mount namespace of its own, shared with its daemon,
// whose mounts go below a folder under /run that only root can change
// (velmorad copies between such mount points only).
class ClonePlannerEndToEnd : public clone_test::CopyToolsTest {
protected:
    void SetUp() override
    {
        std::string why;
        if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
        CopyToolsTest::SetUp();
        if (IsSkipped()) return;
        velmora_test::writeFile(dir_.file("tools/vlscan"), velmora_test::readFile(VLSCAN_PROGRAM), 0755);
        char pattern[] = "/run/velmora-plan-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        mediaRoot_ = pattern;
        ASSERT_EQ(::chmod(mediaRoot_.c_str(), 0755), 0);
        extraDaemonArgs_ = {"--media-root", mediaRoot_};
        model_ = std::make_unique<DaemonDiskModel>(mediaRoot_);
        startDaemon();
        ASSERT_TRUE(connectProxy());
        std::error_code ec;
        controller_ = model_->start(ec);
        ASSERT_TRUE(controller_) << ec.message();
    }
    void TearDown() override
    {
        model_.reset();
        unmountLoops(loops_);
        controller_.reset();
        loops_.clear();
        CopyToolsTest::TearDown();
        if (!mediaRoot_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(mediaRoot_, ec);
        }
    }

    // A GPT drive of one ext4 partition labelled label; the model's media of
    // that partition once it has appeared with its file system.
    std::shared_ptr<KTMedia> ext4Drive(const std::string& label, std::string& why)
    {
        const std::string image = dir_.file(label + ".img");
        velmora_test::writeFile(image, "");
        if (::truncate(image.c_str(), 40 << 20) != 0 ||
            std::system(("sgdisk -n1:2048:0 -t1:8300 '" + image + "' >/dev/null").c_str()) != 0) {
            why = "no sgdisk";
            return nullptr;
        }
        auto loop = velmora_test::loop_device::attach(image, why, {.partitions = true});
        if (!loop || !loop->show_partitions(why)) return nullptr;
        const std::string part = loop->partition_names().at(0);
        loops_.push_back(std::move(loop));
        if (std::system(("mkfs.ext4 -q -F -L " + label + " /dev/" + part + " >/dev/null 2>&1").c_str()) != 0) {
            why = "no mkfs.ext4";
            return nullptr;
        }
        std::shared_ptr<KTMedia> found;
        runUntil(
            [&] {
                // Probed: the planner weighs sizes and block sizes.
                found = controller_->mediaWithBSDName(part);
                return found && found->parent() && found->size() > 0 && found->devBlockSize() > 0;
            },
            20000ms);
        if (!found || !found->parent() || found->size() == 0 || found->devBlockSize() == 0)
            ADD_FAILURE() << "the disk model did not show " << part;
        return found;
    }

    std::string mediaRoot_;
    std::unique_ptr<DaemonDiskModel> model_;
    std::shared_ptr<KTMediaController> controller_;
    std::vector<std::unique_ptr<velmora_test::loop_device>> loops_;
};

} // namespace

TEST_F(ClonePlannerEndToEnd, AMountedVolumeIsClonedAndTheTargetGroupMountsTheResult)
{
    if (IsSkipped()) return;
    std::string why;
    auto source = ext4Drive("PLANSRC", why);
    if (!source) GTEST_SKIP() << why;
    auto target = ext4Drive("OLDTARGET", why);
    if (!target) GTEST_SKIP() << why;
    const std::string targetNode = "/dev/" + target->bsdName();

    // The source is mounted the way the application mounts it.
    auto mount = VLMountTask::taskWithMedia(source);
    mount->run();
    ASSERT_TRUE(runUntil([&] { return !mount->running(); }, 30000ms));
    ASSERT_FALSE(mount->hasError()) << mount->lastErrorInfo();
    ASSERT_TRUE(runUntil([&] { return !source->mountPoint().empty(); }, 20000ms));
    const std::string sourceNode = "/dev/" + source->bsdName();
    velmora_test::writeFile(source->mountPoint() + "/top.txt", "top level\n");
    velmora_test::writeFile(source->mountPoint() + "/docs/deep/data.bin", randomBytes(300000, 9));
    ASSERT_TRUE(mountsOf(targetNode).empty());
    auto blkid = [](const char* tag, const std::string& node) {
        return velmora_test::trimmed(
            velmora_test::command_output(std::string("blkid -p -s ") + tag + " -o value " + node));
    };
    const std::string sourceUUID = blkid("UUID", sourceNode);

    ns::Error error;
    auto group = VLCloneTask::beginTaskWithItem(source, VLCloneTargetItem{target, {}}, nullptr, &error);
    ASSERT_TRUE(group) << error.description();
    ASSERT_TRUE(runUntil([&] { return group->terminated(); }, 180000ms)) << group->statusDescription();
    EXPECT_FALSE(group->hasError()) << group->lastErrorInfo();

    // Mounted by the target group's last task, wherever the model put it;
    // the source is back where it was.
    // The source's mount comes back through the disk model a moment after
    // the group's end: waited for, bounded.
    EXPECT_TRUE(runUntil([&] { return mountsOf(targetNode).size() == 1 && mountsOf(sourceNode).size() == 1; },
                         20000ms));
    const auto rows = mountsOf(targetNode);
    ASSERT_EQ(rows.size(), 1u) << "findmnt finds the target " << (rows.empty() ? "unmounted" : "mounted twice");
    const auto sourceRows = mountsOf(sourceNode);
    ASSERT_EQ(sourceRows.size(), 1u) << "the source was not mounted again";
    EXPECT_EQ(clone_test::rsyncDifferences(sourceRows[0].at("TARGET"), rows[0].at("TARGET")), "");
    // The copy's blocks, the source's name, a volume ID of its own.
    EXPECT_EQ(blkid("LABEL", targetNode), "PLANSRC");
    EXPECT_NE(blkid("UUID", targetNode), sourceUUID);
    EXPECT_FALSE(sourceUUID.empty());
}
