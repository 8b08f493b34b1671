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
#include "app/clone/tests/support/model_drives.h"
#include "app/clone/tests/support/mounted_volumes.h"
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

// The drives and the disk model: clone_test::ModelDrivesTest.
class ClonePlannerEndToEnd : public clone_test::ModelDrivesTest {};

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
    ASSERT_TRUE(mount(source));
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
