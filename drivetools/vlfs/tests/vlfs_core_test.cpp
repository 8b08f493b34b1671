// The pieces of vlfs that need no device: fork-record rules, the free-bit
// count, the size figure, the mount table and the progress records.
#include "drivetools/common/vltool.h"
#include "drivetools/vlfs/vlfs_check.h"
#include "drivetools/vlfs/vlfs_tool.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct extent {
    std::uint32_t start;
    std::uint32_t count;
};

hfs_fork_data make_fork(std::uint64_t logical_size, std::uint32_t total_blocks, std::vector<extent> extents)
{
    hfs_fork_data fork{};
    fork.logicalSize.set(logical_size);
    fork.totalBlocks.set(total_blocks);
    for (std::size_t i = 0; i < extents.size(); ++i) {
        fork.extents[i].startBlock.set(extents[i].start);
        fork.extents[i].blockCount.set(extents[i].count);
    }
    return fork;
}

// A volume record of 1000 blocks of 4096 bytes; no device behind it.
hfs_volume memory_volume(std::uint32_t block_size = 4096, std::uint32_t total_blocks = 1000)
{
    hfs_volume volume{};
    volume.header.signature.set(kHFSPlusSigWord);
    volume.header.blockSize.set(block_size);
    volume.header.totalBlocks.set(total_blocks);
    volume.block_size = block_size;
    volume.total_blocks = total_blocks;
    volume.descriptor = -1;
    return volume;
}

TEST(VLFSForkCheck, ExtentRules)
{
    constexpr std::uint64_t B = 4096;
    struct {
        const char* what;
        hfs_fork_data fork;
        bool passes;
    } cases[] = {
        {"one extent", make_fork(10 * B, 10, {{100, 10}}), true},
        {"empty fork", make_fork(0, 0, {}), true},
        {"logical size short of the blocks", make_fork(9 * B, 10, {{100, 10}}), false},
        {"logical size beyond the blocks", make_fork(11 * B, 10, {{100, 10}}), false},
        {"part of a block rounds down", make_fork(10 * B + 100, 10, {{100, 10}}), true},
        {"extents hold fewer blocks (overflow file)", make_fork(10 * B, 10, {{100, 4}}), true},
        {"extents hold more blocks", make_fork(10 * B, 10, {{100, 6}, {200, 6}}), false},
        {"starts at block 0", make_fork(10 * B, 10, {{0, 10}}), false},
        {"starts beyond the volume", make_fork(10 * B, 10, {{1000, 10}}), false},
        {"no blocks", make_fork(10 * B, 10, {{100, 0}}), false},
        {"ends one before the last block", make_fork(10 * B, 10, {{989, 10}}), true},
        {"ends at the last block", make_fork(10 * B, 10, {{990, 10}}), false},
        {"next starts inside", make_fork(10 * B, 10, {{100, 5}, {104, 5}}), false},
        {"next starts right after", make_fork(10 * B, 10, {{100, 5}, {105, 5}}), true},
        {"next lies before and reaches in", make_fork(10 * B, 10, {{100, 5}, {96, 5}}), false},
        {"next lies before and stops short", make_fork(10 * B, 10, {{100, 5}, {95, 5}}), true},
        {"hole in the list", make_fork(10 * B, 10, {{100, 5}, {0, 0}, {300, 5}}), true},
        {"eight extents",
         make_fork(8 * B, 8, {{10, 1}, {20, 1}, {30, 1}, {40, 1}, {50, 1}, {60, 1}, {70, 1}, {80, 1}}), true},
    };
    hfs_volume volume = memory_volume();
    for (const auto& c : cases) EXPECT_EQ(hfs_check_fork(&volume, &c.fork), c.passes ? 0 : EROFS) << c.what;
}

TEST(VLFSFreeBits, CountsClearBitsMostSignificantFirst)
{
    struct {
        std::vector<std::uint8_t> bytes;
        std::uint64_t bits;
        std::uint64_t free_bits;
    } cases[] = {
        {{0xFF, 0x00}, 16, 8},
        {{0x00, 0x00}, 16, 16},
        {{0xA5}, 8, 4},
        {{0x80}, 1, 0},          // block 0 is the top bit
        {{0x7F}, 1, 1},
        {{0xF0}, 5, 1},          // bits 0-4: four used, one free
        {{0x00, 0x07}, 13, 13},  // the three low bits of the second byte lie beyond
        {{0xFF, 0x1F}, 11, 3},
        {{}, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hfs_count_free_bits(c.bytes.data(), c.bits), c.free_bits)
            << ::testing::PrintToString(c.bytes) << " bits " << c.bits;
    }
}

std::vector<std::string> g_progress;

void capture_progress(const char* format, ...)
{
    char text[1024];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_progress.emplace_back(text);
}

// The header tests come before anything is read, so a record without a
// device shows them.
TEST(VLFSVolumeCheck, HeaderTestsWithoutDevice)
{
    struct {
        const char* what;
        std::uint32_t block_size;
        std::uint32_t total;
        std::uint32_t free_blocks;
        std::uint32_t device_block_size;
        std::uint64_t device_size;
        const char* message;
    } cases[] = {
        {"block size not a power of two", 3072, 1000, 0, 0, 0, kCheckBadHeaderCounts},
        {"block size zero", 0, 1000, 0, 0, 0, kCheckBadHeaderCounts},
        {"no blocks", 4096, 0, 0, 0, 0, kCheckBadHeaderCounts},
        {"free above total", 4096, 1000, 1001, 0, 0, kCheckBadHeaderCounts},
        {"blocks smaller than sectors", 512, 1000, 0, 4096, 4096 * 1000, kCheckLargerThanDevice},
        {"larger than the device", 4096, 1000, 0, 512, 4096 * 999, kCheckLargerThanDevice},
        {"fits, but no alternate header to read", 4096, 1000, 0, 512, 4096 * 1000, kCheckBackupHeader},
        {"unknown device size is not compared", 4096, 1000, 0, 0, 0, kCheckBackupHeader},
    };
    vlfs_set_check_callback(capture_progress);
    for (const auto& c : cases) {
        hfs_volume volume = memory_volume(c.block_size, c.total);
        volume.header.freeBlocks.set(c.free_blocks);
        volume.device_block_size = c.device_block_size;
        volume.device_size = c.device_size;
        g_progress.clear();
        std::string message;
        EXPECT_EQ(hfs_check_volume(&volume, &message), EROFS) << c.what;
        EXPECT_EQ(message, c.message) << c.what;
        EXPECT_EQ(g_progress, std::vector<std::string>{kCheckHeaderStep}) << c.what;
    }
    vlfs_set_check_callback(nullptr);
    EXPECT_EQ(hfs_check_volume(nullptr, nullptr), EINVAL);
}

TEST(VLFSProgress, RecordsStopWithTheStopFlag)
{
    ::testing::internal::CaptureStdout();
    vlfs_check_progress("%s", "Checking catalog file");
    vltool_stop_flag = 1;
    vlfs_check_progress("%s", "Checking attributes file");
    vltool_stop_flag = 0;
    std::string long_text(3000, 'x');
    vlfs_check_progress("%s", long_text.c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "CK,PROGRESS,Checking catalog file\nCK,PROGRESS," + std::string(1023, 'x') + "\n");
}

TEST(VLFSSizeText, UnitsAndRounding)
{
    constexpr std::uint64_t KiB = 1024;
    struct {
        std::uint64_t bytes;
        const char* unit;
        const char* text;
    } cases[] = {
        {4096, "k", "4.00\n"},
        {4096, "b", "4096\n"},
        {4096, "", "4096\n"},
        {1536, "k", "1.50\n"},
        {1536, "k-", "2\n"},
        {1535, "k-", "1\n"},
        {1025, "kR", "2\n"},
        {2047, "kr", "1\n"},
        {1536, "kx", "1.50\n"},
        {3 * KiB * KiB, "m", "3.00\n"},
        {5ull << 30, "g", "5.00\n"},
        {1ull << 40, "t", "1.00\n"},
        {3ull << 49, "p", "1.50\n"},
        {1ull << 62, "e", "4.00\n"},
        {18446744073709551615ull, "b", "18446744073709551615\n"},
        {0, "kR", "0\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(vlfs_size_text(c.bytes, c.unit), c.text) << c.bytes << " " << c.unit;
}

class VLFSMounts : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("vlfs-mounts-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string write(const std::string& name, const std::string& text)
    {
        fs::path path = root_ / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
        return path.string();
    }

    fs::path root_;
};

TEST_F(VLFSMounts, ParsesMountinfo)
{
    std::string table = write(
        "mountinfo",
        "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro\n"
        "40 22 7:3 / /media/My\\040Disk rw,nosuid master:2 shared:7 - hfsplus /dev/loop3 rw,umask=22\n"
        "41 22 7:4 / /mnt/ro ro,relatime - vfat /dev/loop4 rw\n"
        "42 22 7:5 / /mnt/rosb rw,relatime - ext2 /dev/loop5 ro\n"
        "43 22 0:5 / /proc rw - proc proc rw\n"
        "garbage line\n");
    std::vector<vlfs_mount> mounts = vlfs_read_mounts(table);
    ASSERT_EQ(mounts.size(), 5u);
    EXPECT_EQ(mounts[0].source, "/dev/sda2");
    EXPECT_TRUE(mounts[0].writable);
    EXPECT_EQ(mounts[1].mount_point, "/media/My Disk");
    EXPECT_EQ(mounts[1].fs_type, "hfsplus");
    EXPECT_EQ(mounts[1].major, 7u);
    EXPECT_EQ(mounts[1].minor, 3u);
    EXPECT_TRUE(mounts[1].writable);
    EXPECT_FALSE(mounts[2].writable) << "read-only mount";
    EXPECT_FALSE(mounts[3].writable) << "read-only super block";
    EXPECT_EQ(mounts[4].source, "proc");
    EXPECT_TRUE(vlfs_read_mounts((root_ / "missing").string()).empty());
}

// An image counts as mounted when a loop device backed by it is mounted
// read-write.
TEST_F(VLFSMounts, ImageMountedThroughALoopDevice)
{
    std::string image = write("disk.img", "not really a volume");
    std::string other = write("other.img", "another file");
    std::string sysfs = (root_ / "sys").string();
    write("sys/class/block/loop7/dev", "7:7\n");
    write("sys/class/block/loop7/loop/backing_file", image + "\n");
    write("sys/class/block/loop8/dev", "7:8\n");
    write("sys/class/block/loop8/loop/backing_file", other + " (deleted)\n");
    write("sys/class/block/sda/dev", "8:0\n");

    auto mount = [](unsigned minor, bool writable) {
        vlfs_mount m;
        m.major = 7;
        m.minor = minor;
        m.mount_point = "/mnt/" + std::to_string(minor);
        m.writable = writable;
        return m;
    };
    EXPECT_TRUE(vlfs_writable_mount(image, {mount(7, true)}, sysfs));
    EXPECT_EQ(vlfs_writable_mount(image, {mount(8, true), mount(7, true)}, sysfs)->mount_point, "/mnt/7");
    EXPECT_FALSE(vlfs_writable_mount(image, {mount(7, false)}, sysfs));
    EXPECT_FALSE(vlfs_writable_mount(image, {mount(8, true)}, sysfs));
    // A loop device whose file was replaced no longer stands for it.
    EXPECT_FALSE(vlfs_writable_mount(other, {mount(8, true)}, sysfs));
    EXPECT_FALSE(vlfs_writable_mount((root_ / "missing.img").string(), {mount(7, true)}, sysfs));
}

// Only block devices are ever taken from the mount table: other sources
// (kernel file systems, FUSE names chosen by users, plain files) are not
// opened.
TEST_F(VLFSMounts, ListTakesOnlyBlockDevices)
{
    std::string file = write("image.img", "x");
    std::vector<vlfs_mount> mounts(5);
    mounts[0].source = "proc";
    mounts[1].source = "tmpfs";
    mounts[2].source = file;
    mounts[3].source = "/dev/null";
    mounts[4].source = "";
    EXPECT_TRUE(vlfs_mounted_devices(mounts).empty());
}

TEST(VLFSRawDevicePath, ImagesStayAsTheyAre)
{
    EXPECT_EQ(vlfs_raw_device_path("/tmp/x.img"), "/tmp/x.img");
    EXPECT_EQ(vlfs_raw_device_path("relative.img"), "relative.img");
}

}  // namespace
