// vlscan on a block device whose file system is mounted: refused while it is
// mounted for writing, unless the scan only reads and runs at low priority;
// sparing and write-verify are refused on such a device at any priority. A
// file system mounted read-only may be read. Needs root and loop devices;
// skips with the reason where the machine refuses them.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/scratch_dir.h"

namespace {

velmora_test::command_result run_vlscan(const velmora_test::ScratchDir& dir, const std::string& args)
{
    return velmora_test::run_command(dir, std::string(VLSCAN_PATH) + " " + args);
}

TEST(VlscanMounted, WritableMountsAreReadOnlyAtLowPriority)
{
    if (std::system("command -v mkfs.ext2 >/dev/null 2>&1") != 0) GTEST_SKIP() << "mkfs.ext2 is not installed";
    velmora_test::ScratchDir dir("vlscan-mounted");
    const std::string image = dir.file("fs.img");
    const std::string make = "truncate -s 8M " + image + " && mkfs.ext2 -q -F " + image + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const std::string folder = dir.file("mnt");
    ASSERT_EQ(std::system(("mkdir " + folder).c_str()), 0);

    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << why;
    if (!loop->mount_at(folder, "ext2", why)) GTEST_SKIP() << why;
    velmora_test::writeFile(folder + "/kept", "the file system's own data\n");
    ::sync();

    const std::string device = loop->device();
    // The refusal names the mounted volume and where it is mounted.
    const std::string busy = "ERROR,16,The drive is in use: " + loop->name() + " is mounted at " + folder + ".\n";
    struct Case {
        const char* args;
        int status;
        bool refused;
    };
    const Case writable[] = {
        {"", 16, true},         // a full-speed scan competes with the file system
        {"-L", 0, false},       // reading at low priority is allowed
        {"-L -e", 16, true},    // write-verify rewrites the blocks beneath it
        {"-L -s", 16, true},    // sparing writes over unreadable blocks
        {"-L -m -e", 16, true}, // whatever range is asked
    };
    for (const auto& c : writable) {
        SCOPED_TRACE(std::string("mounted for writing, vlscan ") + c.args);
        const auto r = run_vlscan(dir, std::string(c.args) + " " + device);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (c.refused) {
            EXPECT_EQ(r.err, busy);
        } else {
            EXPECT_NE(r.out.find("PROGRESS,FIN,"), std::string::npos) << r.out;
        }
    }

    // Read-only: a scan at any priority reads it.
    ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << "remount read-only: " << std::strerror(errno);
    {
        SCOPED_TRACE("mounted read-only, vlscan without options");
        const auto r = run_vlscan(dir, device);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("PROGRESS,FIN,"), std::string::npos) << r.out;
    }
    EXPECT_EQ(velmora_test::readFile(folder + "/kept"), "the file system's own data\n");
    ASSERT_TRUE(loop->unmount());
    const std::string check = "e2fsck -fn " + image + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0) << "the file system is intact";
}

} // namespace
