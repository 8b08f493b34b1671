// The formatters and repairers over the Linux tools on loop devices: a
// device that another program holds exclusively, or that is mounted, is
// refused and left byte for byte as it was, whether or not the Linux tool
// would have claimed the device itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/scratch_dir.h"

namespace {

using velmora_test::command_output;

struct Case {
    const char* program;
    std::vector<std::string> options;
    const char* make;  // the file system the device holds first, with %s for the image
};

std::string with(const char* pattern, const std::string& image)
{
    std::string s = pattern;
    s.replace(s.find("%s"), 2, image);
    return s;
}

TEST(DeviceClaim, AWriterRefusesADeviceThatIsHeldOrMountedAndLeavesItAsItWas)
{
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    const std::vector<Case> cases = {
        {NEWFS_MSDOS_PROGRAM, {"-F", "32", "-v", "NEW"}, "mkfs.fat -F 32 %s"},
        {NEWFS_EXFAT_PROGRAM, {"-v", "NEW"}, "mkfs.exfat %s"},
        {NEWFS_APFS_PROGRAM, {"-v", "NEW"}, "mkfs.fat -F 32 %s"},
        {FSCK_MSDOS_PROGRAM, {"-y"}, "mkfs.fat -F 32 %s"},
        {FSCK_EXFAT_PROGRAM, {"-y"}, "mkfs.exfat %s"},
    };
    velmora_test::ScratchDir dir("device-claim");
    ::mkdir(dir.file("mnt").c_str(), 0755);
    // Every held device first: a machine that mounts nothing skips only
    // the mounted ones.
    for (const bool mounted : {false, true}) {
        for (const auto& c : cases) {
            const std::string image = dir.file("disk.img");
            velmora_test::writeFile(image, "");
            ASSERT_EQ(::truncate(image.c_str(), 128 << 20), 0);  // mkapfs needs 128 MiB
            // Any mounted file system will do: ext4 is the one every kernel mounts.
            const char* make = mounted ? "mkfs.ext4 -q -F %s" : c.make;
            ASSERT_EQ(std::system((with(make, image) + " >/dev/null 2>&1").c_str()), 0) << make;
            const std::string before = command_output("sha256sum < " + image);
            std::string why;
            auto loop = velmora_test::loop_device::attach(image, why);
            if (!loop) GTEST_SKIP() << why;
            int holder = -1;
            if (mounted) {
                if (!loop->mount_at(dir.file("mnt"), "ext4", why)) GTEST_SKIP() << why;
            } else {
                holder = ::open(loop->device().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
                ASSERT_GE(holder, 0) << "cannot claim " << loop->device();
            }
            std::string command = c.program;
            for (const auto& o : c.options) command += " " + o;
            command += " " + loop->device() + " >/dev/null 2>&1";
            const int status = std::system(command.c_str());
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0)
                << c.program << (mounted ? " on a mounted device" : " on a held device") << " was not refused";
            if (holder >= 0) ::close(holder);
            if (mounted) loop->unmount();
            loop.reset();
            if (!mounted) {  // a mount itself may stamp the volume
                EXPECT_EQ(command_output("sha256sum < " + image), before) << c.program << " changed a held device";
            }
            ::unlink(image.c_str());
        }
    }
}

} // namespace
