// vlprobe on a loop device: the device-name route, the block node given as
// a path, and the refusal of a symbolic link that leads to a device.
#include "systools/newfs_hfs/fixtures/hfs_fixture.h"
#include "testing/loop_device.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace {

using hfs_test::run;
using hfs_test::run_result;
using hfs_test::scratch_dir;

std::string vlprobe_program() { return std::string(VELMORA_BINARY_DIR) + "/drivetools/vlprobe/vlprobe"; }

std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// A read-only loop device over an image, detached at the end.

TEST(VLProbeLoopDevice, NameAndNodeAgreeWithBlkidLinkIsRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    scratch_dir dir;
    newfs_hfs::format_options options;
    options.volume_name = "LoopVol";
    options.journaled = true;
    std::string image = hfs_test::make_hfs_image(dir, "loop.img", 16u << 20, options);
    ASSERT_FALSE(image.empty());
    std::string why;
    velmora_test::loop_options read_only;
    read_only.read_only = true;
    auto loop = velmora_test::loop_device::attach(image, why, read_only);
    if (!loop) GTEST_SKIP() << "no loop device: " << why;
    if (::access(("/sys/class/block/" + loop->name()).c_str(), F_OK) != 0)
        GTEST_SKIP() << "sysfs does not show " << loop->name();

    auto blkid = hfs_test::blkid_probe(loop->device());
    ASSERT_EQ(blkid["TYPE"], "hfsplus");
    for (const std::string& argument : {loop->name(), loop->device()}) {
        run_result r = run({vlprobe_program(), argument});
        ASSERT_EQ(r.status, 0) << argument << ": " << r.err;
        EXPECT_NE(r.out.find("<key>uuid</key>\n\t<string>" + upper(blkid["UUID"]) + "</string>"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("<key>name</key>\n\t<string>LoopVol</string>"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("<key>fstype</key>\n\t<integer>4</integer>"), std::string::npos) << r.out;
    }

    // Run with privileges, the tool does not follow a link to a device.
    std::string link = dir.file("disk-link");
    ASSERT_EQ(::symlink(loop->device().c_str(), link.c_str()), 0);
    run_result r = run({vlprobe_program(), link});
    EXPECT_EQ(r.status, EACCES);
    EXPECT_EQ(r.out, "");
}

}  // namespace
