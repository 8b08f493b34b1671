// The formatter and the library on real block devices: loop devices over
// image files, with 512- and 4096-byte logical sectors. Skipped when the
// machine gives no loop device.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hfsvolume/hfs_volume.h"
#include "hfsvolume/tests/support/hfs_volume_support.h"
#include "testing/loop_device.h"

namespace {

using hfs_test::run;
using hfs_test::scratch_dir;

constexpr std::uint64_t kSize = 16 << 20;


class LoopDevice : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(LoopDevice, FormatAndRewriteTheHeaderOnABlockDevice)
{
    const std::uint32_t sector = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    scratch_dir dir;
    std::string image = hfs_test::make_random_image(dir, "disk.img", kSize);
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why, {.block_size = sector});
    if (!loop) GTEST_SKIP() << why;

    newfs_hfs::format_options options;
    options.journaled = true;
    options.volume_name = "On A Loop";
    std::string error;
    newfs_hfs::format_layout layout;
    ASSERT_EQ(newfs_hfs::format_path(loop->device(), options, &layout, &error), 0) << error;
    EXPECT_EQ(layout.sector_size, sector);
    EXPECT_EQ(layout.device_size, kSize);
    // The checker reads image files (a device node has no file size); the
    // loop device writes through to its image.
    hfs_test::run_result check = run({hfs_test::hfsplus_check(), "check", image});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(hfs_test::blkid_probe(loop->device())["TYPE"], "hfsplus");

    // Boot blocks and the tag area get contents of their own.
    std::vector<std::uint8_t> boot(1024, 0xB0);
    std::vector<std::uint8_t> tag(512, 0x7A);
    hfs_test::write_bytes(loop->device(), 0, boot);
    hfs_test::write_bytes(loop->device(), kSize - 512, tag);

    {
        hfs_volume_test::opened_volume v(loop->device(), O_RDWR);
        ASSERT_EQ(v.result(), 0);
        EXPECT_EQ(v->device_block_size, sector);
        EXPECT_EQ(v->device_size, kSize);
        char name[256];
        hfs_catalog* catalog = nullptr;
        ASSERT_EQ(hfs_catalog_open(v.get(), &catalog), 0);
        hfs_catalog_volume_name(catalog, name, sizeof name);
        hfs_catalog_free(catalog);
        EXPECT_STREQ(name, "On A Loop");
        hfs_allocation_info usage{};
        ASSERT_EQ(hfs_scan_allocation(v.get(), &usage), 0);
        EXPECT_EQ(usage.last_used_block, layout.next_free_block - 1);
        ASSERT_EQ(hfs_volume_set_id(v.get(), 0xFEEDFACE01020304ull), 0);
    }

    check = run({hfs_test::hfsplus_check(), "check", image});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    auto info = hfs_test::checker_info(image);
    EXPECT_EQ(info["volumeID"], "feedface01020304");
    EXPECT_TRUE(hfs_test::read_bytes(loop->device(), 0, 1024) == boot);
    EXPECT_TRUE(hfs_test::read_bytes(loop->device(), kSize - 512, 512) == tag);
    EXPECT_TRUE(hfs_test::read_bytes(loop->device(), 1024, 512) == hfs_test::read_bytes(loop->device(), kSize - 1024, 512));
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, LoopDevice, ::testing::Values(512u, 4096u),
                         [](const auto& info) { return "sector_" + std::to_string(info.param); });

TEST(LoopDevice, FormatterRefusesADeviceSomeoneHolds)
{
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    scratch_dir dir;
    std::string image = hfs_test::make_random_image(dir, "held.img", kSize);
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why, {.block_size = 512});
    if (!loop) GTEST_SKIP() << why;
    // An exclusive open is how the kernel holds a mounted device; a second
    // one fails with EBUSY.
    int holder = ::open(loop->device().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(holder, 0) << std::strerror(errno);
    std::vector<std::uint8_t> before = hfs_test::read_bytes(image, 0, 64 * 1024);

    std::string error;
    EXPECT_EQ(newfs_hfs::format_path(loop->device(), {}, nullptr, &error), EBUSY) << error;
    ::close(holder);
    EXPECT_TRUE(hfs_test::read_bytes(image, 0, 64 * 1024) == before);
}

} // namespace
