// "diskutil list -plist", "mount" and "unmount" on a loop device, with
// lsblk, blkid and findmnt as the oracles of what the list says.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/foundation/plist.h"
#include "testing/command.h"
#include "testing/loop_device.h"
#include "testing/scratch_dir.h"

namespace {

using velmora_test::command_output;
using velmora_test::trimmed;

// The result points into the caller's list, so that list has to outlive it. Null means either that
// the key holds no array or that no entry carries the name; the caller asserts on it before
// dereferencing.
const ns::Value* diskNamed(const ns::Value& list, const std::string& name)
{
    const ns::Array* all = list["AllDisksAndPartitions"].arrayPtr();
    if (!all) return nullptr;
    for (const auto& d : *all)
        if (d["DeviceIdentifier"].stringValue() == name) return &d;
    return nullptr;
}

// The same comparison runs three times, before the mount, while mounted and after the unmount, so
// the mount point has to appear in the list and go away again.
TEST(DiskutilList, ShowsEachPartitionWithItsSizeLabelAndMountPoint)
{
    velmora_test::ScratchDir dir("diskutil-list");
    const std::string image = dir.file("disk.img");
    ASSERT_TRUE(velmora_test::make_gpt_image_with_ext4(image, "Listed Vol"));
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why, {0, false, true});
    // The left side of the || guards the call on loop; either failure leaves its reason in why and
    // skips the test rather than failing it.
    if (!loop || !loop->show_partitions(why)) GTEST_SKIP() << why;
    const auto parts = loop->partition_names();
    ASSERT_EQ(parts.size(), 2u);
    const std::string tool = DISKUTIL_PROGRAM;

    // EXPECT is used here because ASSERT returns without a value, which does not compile in a
    // lambda that returns one.
    auto listed = [&] {
        const auto r = velmora_test::run_command(dir, "'" + tool + "' list -plist");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return ns::propertyListFromData(r.out);
    };
    // A failed ASSERT in here leaves only this lambda; the test body carries on with the next
    // step.
    auto check = [&](const ns::Value& list) {
        const ns::Value* disk = diskNamed(list, loop->name());
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(std::to_string((*disk)["Size"].int64Value()),
                  trimmed(command_output("lsblk -b -d -n -o SIZE " + loop->device())));
        const ns::Array* listedParts = (*disk)["Partitions"].arrayPtr();
        ASSERT_NE(listedParts, nullptr);
        ASSERT_EQ(listedParts->size(), parts.size());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            // Pairing by index also requires the list to keep the order of partition_names; the
            // size assertion above keeps the index in range.
            const ns::Value& p = (*listedParts)[i];
            const auto row = velmora_test::key_value_rows(
                command_output("lsblk -b -n -P -o NAME,SIZE,MOUNTPOINT /dev/" + parts[i]))[0];
            EXPECT_EQ(p["DeviceIdentifier"].stringValue(), row.at("NAME"));
            EXPECT_EQ(std::to_string(p["Size"].int64Value()), row.at("SIZE"));
            // lsblk takes labels from udev, which may not have seen the
            // device yet; blkid reads the volume itself.
            EXPECT_EQ(p["VolumeName"].stringValue(),
                      trimmed(command_output("blkid -p -o value -s LABEL /dev/" + parts[i])));
            // An unmounted partition has an empty MOUNTPOINT in lsblk, so its entry must read as
            // an empty string too.
            EXPECT_EQ(p["MountPoint"].stringValue(), row.at("MOUNTPOINT"));
        }
    };
    check(listed());

    const auto mounted = velmora_test::run_command(dir, "'" + tool + "' mount " + parts[0]);
    ASSERT_EQ(mounted.status, 0) << mounted.out;
    // The mount command is given no folder, so findmnt is asked by source device where it went.
    // The path is kept because findmnt can no longer give it after the unmount.
    const std::string at = trimmed(command_output("findmnt -n -o TARGET -S /dev/" + parts[0]));
    ASSERT_FALSE(at.empty());
    EXPECT_EQ(trimmed(command_output("findmnt -n -o FSTYPE -S /dev/" + parts[0])), "ext4");
    const std::string options = command_output("findmnt -n -o OPTIONS -S /dev/" + parts[0]);
    EXPECT_NE(options.find("nosuid"), std::string::npos) << options;
    EXPECT_NE(options.find("nodev"), std::string::npos) << options;
    check(listed());

    const auto unmounted = velmora_test::run_command(dir, "'" + tool + "' unmount " + parts[0]);
    EXPECT_EQ(unmounted.status, 0) << unmounted.out;
    EXPECT_EQ(trimmed(command_output("findmnt -n -S /dev/" + parts[0])), "");
    // Detaching is not enough: the folder that served as the mount point must be gone as well.
    EXPECT_FALSE(std::filesystem::exists(at));
    check(listed());

    // The second partition holds no file system: nothing to mount.
    EXPECT_NE(velmora_test::run_command(dir, "'" + tool + "' mount " + parts[1]).status, 0);
    // It was never mounted either, so unmount must report a failure instead of passing it over as
    // already done.
    EXPECT_NE(velmora_test::run_command(dir, "'" + tool + "' unmount " + parts[1]).status, 0);
}

} // namespace
