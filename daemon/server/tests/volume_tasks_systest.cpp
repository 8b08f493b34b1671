// The volume tasks end to end: VLMountTask, VLUnmountTask,
// VLRenameVolumeTask and VLNewVolumeIDTask ask the process's disk model,
// whose requests velmorad carries, on loop devices; findmnt and blkid say
// what happened to the volumes.
#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "daemon/server/tests/support/daemon_disk_model.h"
#include "daemon/server/tests/support/task_messages.h"
#include "daemon/server/tests/support/mount_oracles.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "media/private_mounts.h"
#include "systools/newfs_hfs/fixtures/hfs_fixture.h"
#include "tasks/daemon_disk_requests.h"
#include "tasks/operations/volume_tasks.h"
#include "tasks/task_group.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"

namespace {

using namespace velmorad_test;
using velmora_test::command_output;
using velmora_test::trimmed;

std::string blkidTag(const std::string& device, const char* tag)
{
    return trimmed(command_output(std::string("blkid -p -s ") + tag + " -o value " + device + " 2>/dev/null"));
}

class VolumeTasksEndToEnd : public DiskModelTest {
protected:
    static std::vector<TaskMessage> runToEnd(const std::shared_ptr<VLTask>& task)
    {
        std::vector<TaskMessage> messages;
        auto token = observeMessages(task, messages);
        task->run();
        EXPECT_TRUE(runUntil([&] { return task->terminated(); }, 30000ms)) << task->className();
        ns::NotificationCenter::defaultCenter().removeObserver(token);
        return messages;
    }
};

// Each combination of the mount options lands where findmnt sees it: a
// private mount below the private root, a read-only one with "ro"; the
// model records it; the unmount task takes it away again; a second mount
// of a mounted volume succeeds and changes nothing.
TEST_F(VolumeTasksEndToEnd, MountTasksMountWithTheirOptionsAndUnmountTasksUnmount)
{
    if (IsSkipped()) return;
    auto [disk, volume] = ext4Disk("VELMNT");
    if (!disk) GTEST_SKIP() << why_;
    ASSERT_TRUE(volume);
    struct Case {
        bool isPrivate;
        bool readOnly;
    } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.isPrivate ? "private" : "public") + (c.readOnly ? " read-only" : " writable"));
        auto mount = VLMountTask::taskWithMedia(volume);
        mount->setMountPrivate(c.isPrivate);
        mount->setMountReadonly(c.readOnly);
        EXPECT_TRUE(mount->progressDescription().starts_with("Mounting ")) << mount->progressDescription();
        auto messages = runToEnd(mount);
        EXPECT_FALSE(mount->hasError()) << mount->lastErrorInfo();
        EXPECT_TRUE(messages.empty());
        auto rows = mountsOf(device_);
        ASSERT_EQ(rows.size(), 1u);
        const std::string root = dir_.file("mounts") + (c.isPrivate ? "/private/" : "/media/");
        EXPECT_EQ(rows[0]["TARGET"], root + "root/VELMNT");
        EXPECT_EQ(hasOption(rows[0]["OPTIONS"], "ro"), c.readOnly) << rows[0]["OPTIONS"];
        EXPECT_TRUE(runUntil([&] { return volume->isMounted(); }, 5000ms));
        EXPECT_EQ(volume->mountedPrivate(), c.isPrivate);
        EXPECT_EQ(volume->userAccessible(), !c.isPrivate);

        auto again = VLMountTask::taskWithMedia(volume);
        runToEnd(again);
        EXPECT_FALSE(again->hasError());
        EXPECT_EQ(mountsOf(device_).size(), 1u);

        auto unmount = VLUnmountTask::taskWithMedia(disk);
        messages = runToEnd(unmount);
        EXPECT_FALSE(unmount->hasError()) << unmount->lastErrorInfo();
        EXPECT_TRUE(mountsOf(device_).empty());
        EXPECT_TRUE(runUntil([&] { return !volume->isMounted(); }, 5000ms));
    }
}

// A volume in use cannot be unmounted: the task fails with its text and
// the generic failure message, unless failures are to be ignored: then it
// ends without error and says nothing. The volume stays mounted either way.
TEST_F(VolumeTasksEndToEnd, AFailedUnmountIsAnErrorUnlessIgnored)
{
    if (IsSkipped()) return;
    auto [disk, volume] = ext4Disk("VELBUSY");
    if (!disk) GTEST_SKIP() << why_;
    runToEnd(VLMountTask::taskWithMedia(volume));
    auto rows = mountsOf(device_);
    ASSERT_EQ(rows.size(), 1u);
    const int busy = ::open((rows[0]["TARGET"] + "/held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(busy, 0);
    for (bool ignore : {false, true}) {
        SCOPED_TRACE(ignore ? "ignoring failure" : "reporting failure");
        auto unmount = VLUnmountTask::taskWithMedia(disk);
        unmount->setIgnoreFailure(ignore);
        auto messages = runToEnd(unmount);
        EXPECT_EQ(unmount->hasError(), !ignore);
        EXPECT_EQ(messages.empty(), ignore);
        if (!ignore) {
            EXPECT_EQ(unmount->lastErrorInfo(), "Failed to unmount " + unmount->itemName() + ".");
            ASSERT_EQ(messagesAtLevel(messages, 2).size(), 1u);
        }
        EXPECT_EQ(mountsOf(device_).size(), 1u);
    }
    ::close(busy);
}

// The remount task remembers what is mounted when it is made: run after an
// unmount, it mounts the volume again as it was, private or not, read-only
// or not. A remount of a disk with nothing mounted is a do-nothing task
// named "Mount".
TEST_F(VolumeTasksEndToEnd, ARemountTaskRestoresWhatWasMountedWhenItWasMade)
{
    if (IsSkipped()) return;
    auto [disk, volume] = ext4Disk("VELREM");
    if (!disk) GTEST_SKIP() << why_;
    auto nothing = VLMountTask::remountTaskForMedia(disk);
    EXPECT_EQ(nothing->className(), "VLBlockTask");
    EXPECT_EQ(nothing->name(), "Mount");
    EXPECT_TRUE(nothing->supportTask());
    runToEnd(nothing);
    EXPECT_TRUE(mountsOf(device_).empty());

    struct Case {
        bool isPrivate, readOnly;
    } cases[] = {{false, true}, {true, true}, {true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.isPrivate ? "private" : "public") + (c.readOnly ? " read-only" : " writable"));
        auto mount = VLMountTask::taskWithMedia(volume);
        mount->setMountPrivate(c.isPrivate);
        mount->setMountReadonly(c.readOnly);
        runToEnd(mount);
        ASSERT_EQ(mountsOf(device_).size(), 1u);
        ASSERT_TRUE(runUntil([&] { return volume->isMounted(); }, 5000ms));

        auto remount = VLMountTask::remountTaskForMedia(disk);
        EXPECT_EQ(remount->className(), "VLTaskSet");
        EXPECT_EQ(remount->name(), "Mount");
        runToEnd(VLUnmountTask::taskWithMedia(disk));
        ASSERT_TRUE(mountsOf(device_).empty());
        ASSERT_TRUE(runUntil([&] { return !volume->isMounted(); }, 5000ms));

        runToEnd(remount);
        EXPECT_FALSE(remount->hasError());
        ASSERT_TRUE(runUntil([&] { return mountsOf(device_).size() == 1; }, 20000ms));
        auto rows = mountsOf(device_);
        EXPECT_EQ(rows[0]["TARGET"],
                  dir_.file("mounts") + (c.isPrivate ? "/private" : "/media") + "/root/VELREM");
        EXPECT_EQ(hasOption(rows[0]["OPTIONS"], "ro"), c.readOnly) << rows[0]["OPTIONS"];
        ASSERT_TRUE(runUntil([&] { return volume->isMounted(); }, 5000ms));
        runToEnd(VLUnmountTask::taskWithMedia(disk));
        ASSERT_TRUE(runUntil([&] { return !volume->isMounted(); }, 5000ms));
    }
}

// Renames: an empty name makes no task; a volume gets its new label (blkid
// reads it); a media without a file system ends at once without error.
TEST_F(VolumeTasksEndToEnd, RenameTasksRelabelTheVolume)
{
    if (IsSkipped()) return;
    auto [disk, volume] = ext4Disk("VELOLD");
    if (!disk) GTEST_SKIP() << why_;
    EXPECT_EQ(VLRenameVolumeTask::renameMedia(volume, ""), nullptr);

    // The model learns the file system of a volume from its mount.
    runToEnd(VLMountTask::taskWithMedia(volume));
    runToEnd(VLUnmountTask::taskWithMedia(disk));
    ASSERT_TRUE(mountsOf(device_).empty());
    ASSERT_TRUE(runUntil([&] { return volume->hasFileSystem() && !volume->isMounted(); }, 20000ms));
    auto rename = VLRenameVolumeTask::renameMedia(volume, "VELNEW");
    ASSERT_TRUE(rename);
    EXPECT_TRUE(rename->supportTask());
    EXPECT_EQ(rename->newName(), "VELNEW");
    runToEnd(rename);
    EXPECT_FALSE(rename->hasError()) << rename->lastErrorInfo();
    EXPECT_FALSE(rename->hasWarning());
    EXPECT_EQ(blkidTag(device_, "LABEL"), "VELNEW");
}

// A rename the daemon refuses (another program holds the volume, or the
// name is longer than the file system holds) never ends as a success: a
// support task warns with the failure, any other task ends in error with
// it; the text leads with the generic failure and goes on with the reason
// velmorad gives when asked the same directly; the label stays as it was.
TEST_F(VolumeTasksEndToEnd, ARefusedRenameEndsWithTheFailureNeverWithSuccess)
{
    if (IsSkipped()) return;
    auto [disk, volume] = ext4Disk("VELKEEP");
    if (!disk) GTEST_SKIP() << why_;
    runToEnd(VLMountTask::taskWithMedia(volume));
    runToEnd(VLUnmountTask::taskWithMedia(disk));
    ASSERT_TRUE(runUntil([&] { return volume->hasFileSystem() && !volume->isMounted(); }, 20000ms));
    struct Case {
        const char* what;
        bool held; // another program has the volume open exclusively
        std::string name;
    } cases[] = {
        {"volume in use", true, "VELLOST"},
        {"name too long for ext4", false, "VELSEVENTEENBYTES"},
    };
    for (const auto& c : cases) {
        const int held = c.held ? ::open(device_.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC) : -1;
        if (c.held) {
            ASSERT_GE(held, 0) << std::strerror(errno);
        }
        const ns::Dict direct =
            proxy_->callDictionary("renameDisk:", ns::Dict{{"dev", volume->bsdName()}, {"name", c.name}});
        const std::string reason = direct.get("text").stringValue();
        ASSERT_NE(direct.int64("status").value_or(0), 0) << c.what;
        ASSERT_FALSE(reason.empty()) << c.what;
        for (bool support : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (support ? ", support task" : ", user task"));
            auto rename = VLRenameVolumeTask::renameMedia(volume, c.name);
            ASSERT_TRUE(rename);
            rename->setSupportTask(support);
            const auto messages = runToEnd(rename);
            const std::string failed = "Failed to rename " + volume->displayName() + ". " + reason;
            EXPECT_EQ(rename->hasError(), !support);
            EXPECT_EQ(rename->hasWarning(), support);
            if (support) {
                ASSERT_EQ(messagesAtLevel(messages, 3).size(), 1u);
                EXPECT_EQ(messagesAtLevel(messages, 3)[0].text, failed);
            } else {
                EXPECT_EQ(rename->lastErrorInfo(), failed);
                ASSERT_EQ(messagesAtLevel(messages, 2).size(), 1u);
                EXPECT_NE(messagesAtLevel(messages, 2)[0].text.find(failed), std::string::npos);
            }
            EXPECT_EQ(blkidTag(device_, "LABEL"), "VELKEEP");
        }
        if (held >= 0) ::close(held);
    }
}

// A new volume identifier for a whole disk goes to its HFS and ext
// partitions: blkid reads a new UUID on each, and e2fsck finds the ext4
// volume clean.
TEST_F(VolumeTasksEndToEnd, NewVolumeIDsGoToTheHFSAndExtPartitions)
{
    if (IsSkipped()) return;
    hfs_test::scratch_dir images;
    newfs_hfs::format_options options;
    options.volume_name = "VELHFS";
    const std::string hfs = hfs_test::make_hfs_image(images, "v.img", 4 << 20, options);
    ASSERT_FALSE(hfs.empty());
    const std::string image = dir_.file("two.img");
    velmora_test::writeFile(image, std::string(12 << 20, '\0'));
    ASSERT_EQ(std::system(("sgdisk -n1:2048:+4M -t1:AF00 -n2:0:+4M -t2:8300 '" + image + "' >/dev/null").c_str()), 0);
    ASSERT_EQ(std::system(("dd if='" + hfs + "' of='" + image + "' bs=512 seek=2048 conv=notrunc status=none").c_str()),
              0);
    ASSERT_EQ(std::system(("mkfs.ext4 -q -F -E offset=" + std::to_string((2048 + 8192) * 512) + " '" + image +
                           "' 4096 >/dev/null 2>&1")
                              .c_str()),
              0);
    auto* loop = attach(image);
    if (!loop) GTEST_SKIP() << why_;
    const auto parts = loop->partition_names();
    ASSERT_EQ(parts.size(), 2u);
    auto disk = media(loop->name());
    ASSERT_TRUE(disk);
    // The task picks its volumes by partition type: wait until the model has
    // read both entries, not only seen the two partitions appear.
    const auto contents = [&] {
        std::set<std::string> out;
        for (const auto& child : disk->children()) out.insert(child->content());
        return out;
    };
    const std::set<std::string> expected{"Apple_HFS", "Linux_Filesystem"};
    // Looked up again at every turn: the name may still have stood for
    // another program's device that went a moment before this one came.
    ASSERT_TRUE(runUntil(
        [&] {
            if (auto now = controller_->mediaWithBSDName(loop->name())) disk = now;
            return disk->children().size() == 2 && contents() == expected;
        },
        20000ms))
        << testing::PrintToString(contents());
    const std::string hfsBefore = blkidTag("/dev/" + parts[0], "UUID");
    const std::string extBefore = blkidTag("/dev/" + parts[1], "UUID");
    ASSERT_FALSE(hfsBefore.empty());
    ASSERT_FALSE(extBefore.empty());

    auto task = VLNewVolumeIDTask::taskWithMedia(disk);
    EXPECT_TRUE(task->supportTask());
    EXPECT_EQ(task->name(), "New Volume ID");
    runToEnd(task);
    EXPECT_FALSE(task->hasError());
    const std::string hfsAfter = blkidTag("/dev/" + parts[0], "UUID");
    EXPECT_EQ(hfsAfter.size(), 36u);
    EXPECT_NE(hfsAfter, hfsBefore);
    const std::string extAfter = blkidTag("/dev/" + parts[1], "UUID");
    EXPECT_EQ(extAfter.size(), 36u);
    EXPECT_NE(extAfter, extBefore);
    EXPECT_EQ(std::system(("e2fsck -fn /dev/" + parts[1] + " >/dev/null 2>&1").c_str()), 0);
}

} // namespace
