/*
 * Checks the device code against the system's own tools on real loop devices: mount state against
 * findmnt, sizes against blockdev and sysfs, and slot exclusivity against a second open. Each test
 * builds an image in a scratch folder, attaches it, and compares both answers at every stage.
 * Where root rights, loop devices or a private mount namespace are not available, the tests skip
 * instead of failing.
 */
#include "daemon/devices/mounted.h"
#include "daemon/devices/device_slots.h"
#include "daemon/devices/raw_disk.h"

#include "testing/command.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

namespace {

using velmora_test::ScratchDir;

// findmnt's view of the device: "" when nothing is mounted from it, else
// the options of its first mount.
std::string findmnt_options(const std::string& device) {
    // A device can be mounted in several places, and head keeps the first line only. The trailing
    // newline is stripped below so that an unmounted device compares equal to "".
    std::string out = velmora_test::command_output("findmnt -n -o OPTIONS --source '" + device + "' | head -n1");
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

bool read_write(const std::string& options) {
    // rfind with position 0 tests the prefix alone. The access mode leads the option list, so
    // "rw,relatime" matches while "ro,errors=remount-ro" does not.
    return options.rfind("rw", 0) == 0;
}

TEST(MountedDevice, AgreesWithFindmntOnALoopDeviceInAPrivateNamespace) {
    std::string why;
    // Must come before the first mount, so that the mounts made here stay out of the rest of the
    // system.
    if (!velmora_test::enter_private_mount_namespace(why))
        GTEST_SKIP() << why;
    ScratchDir dir("mounted");
    const std::string image = dir.file("fs.img");
    // The -F lets mkfs.ext4 work on a regular file, which is not a block device.
    ASSERT_EQ(velmora_test::run_command(dir, "truncate -s 8M " + image + " && mkfs.ext4 -q -F " + image).status, 0);
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop)
        GTEST_SKIP() << why;
    const std::string device = loop->device();
    // The raw spelling of the same device, which must give the same answers as its block node.
    const std::string raw = "/dev/r" + loop->name();
    const std::string folder = dir.file("mnt");
    ::mkdir(folder.c_str(), 0755);

    // Not mounted.
    EXPECT_EQ(findmnt_options(device), "");
    EXPECT_FALSE(device_is_mounted(device, false));
    EXPECT_FALSE(device_is_mounted(device, true));

    if (!loop->mount_at(folder, "ext4", why))
        GTEST_SKIP() << why;
    std::string options = findmnt_options(device);
    // An assertion rather than an expectation: unless findmnt confirms a read-write mount, the
    // checks below would prove nothing.
    ASSERT_TRUE(read_write(options)) << options;
    for (const std::string& path : {device, raw}) {
        EXPECT_TRUE(device_is_mounted(path, false)) << path;
        EXPECT_TRUE(device_is_mounted(path, true)) << path;
    }

    // Read-only: mounted, but not writable.
    ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    options = findmnt_options(device);
    ASSERT_FALSE(options.empty());
    ASSERT_FALSE(read_write(options)) << options;
    EXPECT_TRUE(device_is_mounted(raw, false));
    // The same mount now gives two answers, true for any mount and false for a writable one.
    EXPECT_FALSE(device_is_mounted(raw, true));

    loop->unmount();
    EXPECT_EQ(findmnt_options(device), "");
    EXPECT_FALSE(device_is_mounted(device, false));
    // The image backed the mounted loop device, but as a regular file it is not a block device
    // itself.
    EXPECT_FALSE(device_is_mounted(image, false)) << "an image file is no mounted device";
}

TEST(RawDiskDevice, SizesAgreeWithBlockdevAndSysfs) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    // Both common logical sizes are tried. With 4096, a 4 MiB image has 1024 blocks, so code that
    // assumed 512 would fail here.
    for (std::uint32_t block : {512u, 4096u}) {
        SCOPED_TRACE(block);
        ScratchDir dir("rawdev");
        const std::string image = dir.file("disk.img");
        ASSERT_EQ(velmora_test::run_command(dir, "truncate -s 4M " + image).status, 0);
        std::string why;
        velmora_test::loop_options options;
        options.block_size = block;
        auto loop = velmora_test::loop_device::attach(image, why, options);
        if (!loop)
            GTEST_SKIP() << why;
        // A bare kernel name is passed, so the path is built by the constructor as well.
        KT::RawDisk disk(loop->name());
        ASSERT_TRUE(disk.open()) << disk.last_error;
        const std::string ss = velmora_test::command_output("blockdev --getss " + loop->device());
        const std::string size = velmora_test::command_output("blockdev --getsize64 " + loop->device());
        const std::string kb = velmora_test::command_output("cat /sys/block/" + loop->name() + "/queue/max_sectors_kb");
        // The command output may end in a newline, and stoul stops at the first character that is
        // not a digit.
        EXPECT_EQ(disk.block_size, std::stoul(ss));
        EXPECT_EQ(disk.block_count * disk.block_size, std::stoull(size));
        // sysfs counts in KiB and maximum_read in bytes: 1280 there must appear as 1310720 here.
        EXPECT_EQ(disk.maximum_read, std::stoull(kb) * 1024);
        // A direct read of one block at the disk's alignment works.
        void* buffer = std::aligned_alloc(disk.block_size, disk.block_size);
        // Reads the second block, so buffer, length and a nonzero offset are all multiples of the
        // block size, as O_DIRECT demands.
        EXPECT_EQ(::pread(disk.descriptor, buffer, disk.block_size, disk.block_size),
                  static_cast<ssize_t>(disk.block_size));
        std::free(buffer);
    }
}

TEST(DeviceSlotDevice, ASlotClaimsItsDeviceUntilItIsClosed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    ScratchDir dir("slotdev");
    const std::string image = dir.file("disk.img");
    ASSERT_EQ(velmora_test::run_command(dir, "truncate -s 4M " + image).status, 0);
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop)
        GTEST_SKIP() << why;
    VLDeviceSlot* slot = VLOpenDeviceSlot(loop->device());
    ASSERT_NE(slot, nullptr);
    // The slot's open is exclusive: another exclusive open is refused.
    const int other = ::open(loop->device().c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    EXPECT_LT(other, 0);
    // Holds because a failed open was the last call to set errno; keep other system calls out from
    // between.
    EXPECT_EQ(errno, EBUSY);
    if (other >= 0)
        ::close(other);
    // The reference is read from the slot before the close, and the slot pointer is not used
    // afterwards.
    ASSERT_TRUE(VLCloseDeviceSlot(slot->reference));
    // The same exclusive open that was just refused must now succeed, which ties the refusal to
    // the slot and not to another user of the device.
    const int after = ::open(loop->device().c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    EXPECT_GE(after, 0) << std::strerror(errno);
    if (after >= 0)
        ::close(after);
}

}  // namespace
