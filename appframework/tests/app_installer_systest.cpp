// The installer's view of a real install disk: an ext2 image holding the
// bundle, on a loop device, mounted read-only. Needs root and loop devices;
// skips with the reason where the machine refuses them.
#include "appframework/app_installer.h"

#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace {

TEST(AppInstallerSystemTest, BundleOnAReadOnlyLoopMountComesFromItsImage)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "loop devices and mounts need root";
    velmora_test::ScratchDir dir{"installer-disk"};
    const std::string content = dir / "content";
    std::filesystem::create_directories(content + "/Velmora.app/Contents/MacOS");
    velmora_test::writeFile(content + "/Velmora.app/Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>\n");
    const std::string image = dir / "Velmora Install.img";
    const auto made = velmora_test::run_command(
        dir, "PATH=\"$PATH:/usr/sbin:/sbin\" mkfs.ext2 -q -F -d '" + content + "' '" + image + "' 4M");
    if (made.status != 0)
        GTEST_SKIP() << "mkfs.ext2 failed: " << made.err;
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop)
        GTEST_SKIP() << why;
    const std::string mnt = dir / "Velmora";
    std::filesystem::create_directories(mnt);
    if (::mount(loop->device().c_str(), mnt.c_str(), "ext2", MS_RDONLY, nullptr) != 0)
        GTEST_SKIP() << "mount refused: " << std::strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mnt};

    const std::string bundle = mnt + "/Velmora.app";
    EXPECT_TRUE(KTAppInstaller::appIsRunningFromReadOnlyLocalVolume(bundle));
    EXPECT_TRUE(KTAppInstaller::appIsRunningFromReadOnlyDiskImage(bundle));
    EXPECT_EQ(KTAppInstaller::diskImagePathForVolumePath(mnt), image);
    EXPECT_EQ(KTAppInstaller::diskImagePathForVolumePath(bundle), image);
    // A sibling whose name only begins with the mount point's is elsewhere.
    const std::string sibling = mnt + " 2";
    std::filesystem::create_directories(sibling);
    EXPECT_EQ(KTAppInstaller::diskImagePathForVolumePath(sibling), std::nullopt);
    // The writable temporary tree is neither.
    EXPECT_FALSE(KTAppInstaller::appIsRunningFromReadOnlyLocalVolume(content + "/Velmora.app"));
    EXPECT_FALSE(KTAppInstaller::appIsRunningFromReadOnlyDiskImage(content + "/Velmora.app"));
}

} // namespace
