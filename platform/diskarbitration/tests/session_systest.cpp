#include "platform/diskarbitration/session.h"

#include "platform/diskarbitration/tests/support/session_recorder.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The lines about `disk` and its partitions, leaving out changes of keys
// other than `keep_changes_of`.
std::vector<std::string> lines_of(const std::vector<std::string>& lines, const std::string& disk,
                                  const std::string& keep_changes_of) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        const auto space = l.find(' ');
        const auto end = l.find(' ', space + 1);
        const std::string name = l.substr(space + 1, end == std::string::npos ? std::string::npos : end - space - 1);
        const bool ours = name == disk || (name.rfind(disk + "p", 0) == 0 && name.size() > disk.size() + 1 &&
                                           std::isdigit(static_cast<unsigned char>(name[disk.size() + 1])));
        if (!ours)
            continue;
        if (l.rfind("changed ", 0) == 0 && l.substr(end + 1) != keep_changes_of)
            continue;
        out.push_back(l);
    }
    return out;
}

// A real loop device with a GPT of two partitions, the first holding an
// ext4 volume: the kernel's uevents make it appear and disappear, and a
// mount in this process's own mount namespace changes its description.
TEST(SessionOnThisMachine, LoopDeviceAppearsIsMountedAndDisappears) {
    // The mounts of this test stay in a namespace of its own; unsharing it
    // needs a process of one thread: first.
    std::string why;
    if (!velmora_test::enter_private_mount_namespace(why))
        GTEST_SKIP() << why;

    velmora_test::ScratchDir dir("diskarb_loop");
    const std::string image = dir / "disk.img";
    ASSERT_TRUE(velmora_test::make_gpt_image_with_ext4(image, "VELDISK"));
    const std::string folder = dir / "mnt";
    velmora_test::writeFile(folder + "/.keep", "");

    diskarb_test::loop_thread callbacks;
    diskarb_test::recorder heard;
    diskarb::session s;
    heard.listen(s);
    ASSERT_FALSE(s.start(callbacks.queue()));

    auto loop = velmora_test::loop_device::attach(image, why, {.partitions = true});
    if (!loop)
        GTEST_SKIP() << why;
    const std::string disk = loop->name();
    ASSERT_TRUE(heard.wait_for_line("appeared " + disk));
    if (!loop->show_partitions(why))
        GTEST_SKIP() << why;
    const auto parts = loop->partition_names();
    ASSERT_EQ(parts.size(), 2u);
    ASSERT_TRUE(heard.wait_for_line("appeared " + parts[1]));

    // The volume as blkid reads it. The first description heard may still
    // be that of an earlier user of the same device number (its partitions
    // are read again once this image's table is in): wait for this volume's.
    auto tags = velmora_test::export_tags(velmora_test::command_output("blkid -p -o export /dev/" + parts[0]));
    EXPECT_TRUE(heard.wait_for_description(parts[0], [&](const ns::Dict& d) {
        return d.string(diskarb::kDADiskDescriptionVolumeUUIDKey) == velmora_test::upper(tags["UUID"]);
    }));
    ns::Dict d = heard.last(parts[0]);
    EXPECT_EQ(d.string(diskarb::kDADiskDescriptionVolumeKindKey), tags["TYPE"]);
    EXPECT_EQ(d.string(diskarb::kDADiskDescriptionVolumeNameKey), tags["LABEL"]);
    EXPECT_EQ(d.string(diskarb::kDADiskDescriptionVolumeUUIDKey), velmora_test::upper(tags["UUID"]));
    EXPECT_EQ(d.string(diskarb::kDADiskDescriptionMediaContentKey), velmora_test::upper(tags["PART_ENTRY_TYPE"]));
    EXPECT_EQ(d.boolean(diskarb::kDADiskDescriptionVolumeMountableKey), true);
    EXPECT_EQ(d.string(diskarb::kDADiskDescriptionVolumeNameKey), "VELDISK");
    EXPECT_FALSE(d.contains(diskarb::kDADiskDescriptionVolumePathKey));

    if (!loop->mount_partition_at(parts[0], folder, "ext4", why))
        GTEST_SKIP() << why;
    ASSERT_TRUE(heard.wait_for_line("changed " + parts[0] + " " + diskarb::kDADiskDescriptionVolumePathKey));
    const std::string target =
        velmora_test::trimmed(velmora_test::command_output("findmnt -n -o TARGET --source /dev/" + parts[0]));
    EXPECT_EQ(heard.last(parts[0]).string(diskarb::kDADiskDescriptionVolumePathKey), target);
    EXPECT_EQ(target, folder);
    ASSERT_TRUE(loop->unmount());
    // Heard before the device goes: on a loaded machine the mount table's
    // change can otherwise reach the session after the removal.
    ASSERT_TRUE(heard.wait_for_description(parts[0], [](const ns::Dict& d) {
        return !d.contains(diskarb::kDADiskDescriptionVolumePathKey);
    }));

    const std::size_t heard_before_detach = heard.count();
    ASSERT_TRUE(loop->detach());
    ASSERT_TRUE(heard.wait_for_line("disappeared " + disk, std::chrono::seconds(10), heard_before_detach));
    s.stop();
    // Before its last appearance ahead of its partitions the device may have
    // come and gone already: another process can take the same free device
    // a moment before this test does.
    auto ours = lines_of(heard.lines(), disk, diskarb::kDADiskDescriptionVolumePathKey);
    // Partitions read again before the mount disappear and appear again;
    // only the last appearance before the mount counts.
    const auto first_change = std::find(ours.begin(), ours.end(), "changed " + parts[0] + " DAVolumePath");
    const auto last_partition = std::find(std::make_reverse_iterator(first_change), ours.rend(), "appeared " + parts[0]);
    if (last_partition != ours.rend()) {
        const auto from = std::find(ours.begin(), ours.end(), "appeared " + parts[0]);
        if (from != ours.end() && from < std::prev(last_partition.base()))
            ours.erase(from, std::prev(last_partition.base()));
    }
    const auto first_partition = std::find(ours.begin(), ours.end(), "appeared " + parts[0]);
    const auto last_disk = std::find(std::make_reverse_iterator(first_partition), ours.rend(), "appeared " + disk);
    ASSERT_NE(last_disk, ours.rend());
    ours.erase(ours.begin(), std::prev(last_disk.base()));
    // After it went, another process may have taken the device again before
    // the session stopped.
    const auto gone = std::find(ours.begin(), ours.end(), "disappeared " + disk);
    if (gone != ours.end()) ours.erase(std::next(gone), ours.end());
    // udev may have the kernel read the table again once the volume was
    // unmounted: a partition that went and came back before the end.
    for (const auto& part : parts) {
        for (;;) {
            const auto went = std::find(ours.begin(), ours.end(), "disappeared " + part);
            const auto back = std::find(went, ours.end(), "appeared " + part);
            if (back == ours.end()) break;
            ours.erase(back);
            ours.erase(went);
        }
    }
    // The two partitions come and go in the order the kernel announces
    // them, which it does not fix: each pair is compared in sorted order.
    auto sorted_pairs = [](std::vector<std::string> v) {
        if (v.size() == 8) {
            std::sort(v.begin() + 1, v.begin() + 3);
            std::sort(v.begin() + 5, v.begin() + 7);
        }
        return v;
    };
    EXPECT_EQ(sorted_pairs(ours),
              sorted_pairs({"appeared " + disk, "appeared " + parts[0], "appeared " + parts[1],
                            "changed " + parts[0] + " DAVolumePath", "changed " + parts[0] + " DAVolumePath",
                            "disappeared " + parts[0], "disappeared " + parts[1], "disappeared " + disk}));
}

// mkfs on a partition of a real loop device: the kernel announces nothing
// (no uevent comes for a write through the node), yet the session learns
// the new file system as blkid reads it once mkfs closes the device.
TEST(SessionOnThisMachine, AFileSystemMadeOnAPartitionIsHeard) {
    std::string why;
    velmora_test::ScratchDir dir("diskarb_mkfs");
    const std::string image = dir / "disk.img";
    if (!velmora_test::make_gpt_image(image, 16, "-n1:2048:0 -t1:8300"))
        GTEST_SKIP() << "no sgdisk";

    diskarb_test::loop_thread callbacks;
    diskarb_test::recorder heard;
    diskarb::session s;
    heard.listen(s);
    ASSERT_FALSE(s.start(callbacks.queue()));
    auto loop = velmora_test::loop_device::attach(image, why, {.partitions = true});
    if (!loop)
        GTEST_SKIP() << why;
    if (!loop->show_partitions(why))
        GTEST_SKIP() << why;
    const std::string part = loop->partition_names().at(0);
    ASSERT_TRUE(heard.wait_for_description(part, [](const ns::Dict& d) {
        return d.string(diskarb::kDADiskDescriptionMediaContentKey) ==
               std::optional<std::string>("0FC63DAF-8483-4772-8E79-3D69D8477DE4");
    }));
    EXPECT_FALSE(heard.last(part).contains(diskarb::kDADiskDescriptionVolumeKindKey));

    ASSERT_EQ(std::system(("mkfs.ext4 -q -F -L MADE /dev/" + part + " >/dev/null 2>&1").c_str()), 0);
    auto tags = velmora_test::export_tags(velmora_test::command_output("blkid -p -o export /dev/" + part));
    ASSERT_EQ(tags["TYPE"], "ext4");
    EXPECT_TRUE(heard.wait_for_description(part, [&](const ns::Dict& d) {
        return d.string(diskarb::kDADiskDescriptionVolumeUUIDKey) == velmora_test::upper(tags["UUID"]);
    })) << "the session never read the new volume";
    const ns::Dict d = heard.last(part);
    EXPECT_EQ(d.string(diskarb::kDADiskDescriptionVolumeKindKey), "ext4");
    EXPECT_EQ(d.string(diskarb::kDADiskDescriptionVolumeNameKey), "MADE");
    EXPECT_EQ(d.boolean(diskarb::kDADiskDescriptionVolumeMountableKey), true);
    s.stop();
    EXPECT_TRUE(loop->detach());
}

}  // namespace
