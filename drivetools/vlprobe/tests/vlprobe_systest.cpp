// vlprobe on a loop device: the device-name route, the block node given as
// a path, and the refusal of a symbolic link that leads to a device.
#include "platform/tools/newfs_hfs/fixtures/hfs_fixture.h"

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
class loop_device {
public:
    explicit loop_device(const std::string& image)
    {
        run_result r = run({"losetup", "--find", "--show", "--read-only", image});
        if (r.status == 0 && !r.out.empty()) path_ = r.out.substr(0, r.out.find('\n'));
        error_ = r.err;
    }
    ~loop_device()
    {
        if (!path_.empty()) run({"losetup", "--detach", path_});
    }
    loop_device(const loop_device&) = delete;
    loop_device& operator=(const loop_device&) = delete;

    const std::string& path() const { return path_; }
    std::string name() const { return path_.substr(path_.rfind('/') + 1); }
    const std::string& error() const { return error_; }

private:
    std::string path_;
    std::string error_;
};

TEST(VLProbeLoopDevice, NameAndNodeAgreeWithBlkidLinkIsRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    scratch_dir dir;
    newfs_hfs::format_options options;
    options.volume_name = "LoopVol";
    options.journaled = true;
    std::string image = hfs_test::make_hfs_image(dir, "loop.img", 16u << 20, options);
    ASSERT_FALSE(image.empty());
    loop_device loop(image);
    if (loop.path().empty()) GTEST_SKIP() << "no loop device: " << loop.error();
    if (::access(("/sys/class/block/" + loop.name()).c_str(), F_OK) != 0)
        GTEST_SKIP() << "sysfs does not show " << loop.name();

    auto blkid = hfs_test::blkid_probe(loop.path());
    ASSERT_EQ(blkid["TYPE"], "hfsplus");
    for (const std::string& argument : {loop.name(), loop.path()}) {
        run_result r = run({vlprobe_program(), argument});
        ASSERT_EQ(r.status, 0) << argument << ": " << r.err;
        EXPECT_NE(r.out.find("<key>uuid</key>\n\t<string>" + upper(blkid["UUID"]) + "</string>"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("<key>name</key>\n\t<string>LoopVol</string>"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("<key>fstype</key>\n\t<integer>4</integer>"), std::string::npos) << r.out;
    }

    // Run with privileges, the tool does not follow a link to a device.
    std::string link = dir.file("disk-link");
    ASSERT_EQ(::symlink(loop.path().c_str(), link.c_str()), 0);
    run_result r = run({vlprobe_program(), link});
    EXPECT_EQ(r.status, EACCES);
    EXPECT_EQ(r.out, "");
}

}  // namespace
