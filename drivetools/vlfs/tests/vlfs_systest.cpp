// vlfs on loop devices: the check of a block device, and the refusal of a
// volume that is mounted with write access (whether named by its device or
// by the image behind it).
#include "systools/newfs_hfs/fixtures/hfs_fixture.h"
#include "testing/loop_device.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using hfs_test::run;
using hfs_test::run_result;
using hfs_test::scratch_dir;

// The path is fixed at build time through VELMORA_BINARY_DIR, so vlfs must have been built before
// these tests run.
std::string vlfs_program() { return std::string(VELMORA_BINARY_DIR) + "/drivetools/vlfs/vlfs"; }


// Without root or a loop device the test skips instead of failing, so a skipped run says nothing
// about block devices.
TEST(VLFSLoopDevice, ChecksABlockDevice)
{
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    scratch_dir dir;
    std::string image = hfs_test::make_hfs_image(dir, "hfs.img", 16u << 20, {});
    ASSERT_FALSE(image.empty());
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << "no loop device: " << why;
    run_result r = run({vlfs_program(), "-c", loop->device()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("CK,PROGRESS,The file system appears OK.\n"), std::string::npos) << r.out;
}

// The volume is ext2, which vlfs does not support, so the expected EBUSY also shows that the mount
// is looked at before the format.
TEST(VLFSLoopDevice, RefusesAVolumeMountedWritable)
{
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    scratch_dir dir;
    std::string image = dir.file("ext2.img");
    ASSERT_EQ(run({"truncate", "-s", "16M", image}).status, 0);
    ASSERT_EQ(run({"mkfs.ext2", "-q", image}).status, 0);
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << "no loop device: " << why;
    std::string mount_point = dir.file("mnt");
    ASSERT_EQ(run({"mkdir", mount_point}).status, 0);
    if (::mount(loop->device().c_str(), mount_point.c_str(), "ext2", 0, nullptr) != 0)
        GTEST_SKIP() << "cannot mount: " << std::strerror(errno);
    // Unmounts on every way out, including the return inside a failed ASSERT. Being declared after
    // loop and dir, it is destroyed before them, so the mount goes before the device and the
    // folder.
    struct unmount_at_end {
        std::string path;
        ~unmount_at_end() { ::umount(path.c_str()); }
    } unmount{mount_point};

    // The image path itself is not what was mounted; vlfs has to connect it with the mounted loop
    // device that it backs.
    for (const std::string& target : {loop->device(), image}) {
        run_result r = run({vlfs_program(), "-c", target});
        EXPECT_EQ(r.status, EBUSY) << target;
        EXPECT_EQ(r.err, "ERROR,16,The file system is mounted with write access and cannot be checked.\n") << target;
        EXPECT_EQ(r.out, "") << target;
    }
    // Read-only, it is checked (and found to be no HFS+ volume).
    ASSERT_EQ(::mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    // The volume is still mounted here and only write access is gone, so the change from 16 to 22
    // shows that write access causes the first refusal, not the mount as such.
    for (const std::string& target : {loop->device(), image}) {
        run_result r = run({vlfs_program(), "-c", target});
        EXPECT_EQ(r.status, 22) << target;
        EXPECT_EQ(r.err, "ERROR,22,The file system is not supported.\n") << target;
    }
}

}  // namespace
