/*
 * Tests the disk handle without a real disk: name resolution, sizes taken from image files, error
 * causes, and descriptor ownership across repeated opens. Images are written to scratch folders,
 * so ordinary users can run it. The clock is tested by bracketing a direct reading between two of
 * its own.
 */
#include "daemon/devices/raw_disk.h"

#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <string>

namespace {

using velmora_test::ScratchDir;

// The total includes ".", ".." and the descriptor opendir itself uses, so it is only meaningful
// compared with another call's result.
int open_descriptors() {
    int count = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d))
            ++count;
        ::closedir(d);
    }
    return count;
}

TEST(RawDisk, KernelNamesBecomeDeviceNodesAndPathsStay) {
    const std::pair<const char*, const char*> cases[] = {
        {"sdb", "/dev/sdb"},
        {"nvme0n1p2", "/dev/nvme0n1p2"},
        {"/dev/sdc", "/dev/sdc"},
        {"/tmp/disk.img", "/tmp/disk.img"},
        {"images/disk.img", "images/disk.img"},
    };
    for (auto [text, path] : cases) {
        KT::RawDisk disk(text);
        EXPECT_EQ(disk.path, path) << text;
        // Still -1 after construction, since the constructor only works out the path.
        EXPECT_EQ(disk.descriptor, -1);
        EXPECT_EQ(disk.block_size, 0u);
    }
}

TEST(RawDisk, AnImageStandsInForADiskOf512ByteBlocks) {
    ScratchDir dir("rawdisk");
    const std::string image = dir.file("disk.img");
    // 512100 bytes: 1000 full blocks and 100 bytes that must not count.
    velmora_test::writeFile(image, std::string(1000 * 512 + 100, 'x'));
    KT::RawDisk disk(image);
    ASSERT_TRUE(disk.open()) << disk.last_error;
    EXPECT_EQ(disk.block_size, 512u);
    EXPECT_EQ(disk.block_count, 1000u) << "a partial last block is not counted";
    EXPECT_EQ(disk.maximum_read, KT::raw_disk_default_maximum_read);
    EXPECT_EQ(disk.last_error, 0);
}

TEST(RawDisk, OpenFailuresLeaveTheirCause) {
    ScratchDir dir("rawdisk");
    velmora_test::writeFile(dir.file("empty.img"), "");
    struct Case {
        std::string path;
        int error;
    };
    // The missing file fails in open; the other three can be opened and are refused later, by node
    // type or by a size of zero.
    const Case cases[] = {
        {dir.file("missing.img"), ENOENT},
        {dir.path(), EINVAL},          // a folder is no disk
        {dir.file("empty.img"), EINVAL},  // nothing to read
        {"/dev/null", EINVAL},         // a character device that is no disk
    };
    for (const Case& c : cases) {
        KT::RawDisk disk(c.path);
        EXPECT_FALSE(disk.open()) << c.path;
        EXPECT_EQ(disk.last_error, c.error) << c.path;
    }
}

TEST(RawDisk, OpeningAgainClosesTheFirstDescriptor) {
    ScratchDir dir("rawdisk");
    const std::string image = dir.file("disk.img");
    velmora_test::writeFile(image, std::string(4096, '\0'));
    const int before = open_descriptors();
    {
        KT::RawDisk disk(image);
        ASSERT_TRUE(disk.open());
        ASSERT_TRUE(disk.open());
        ASSERT_TRUE(disk.open());
        // Three opens may leave only one more descriptor than before, so the second and third each
        // closed their predecessor.
        EXPECT_EQ(open_descriptors(), before + 1);
    }
    EXPECT_EQ(open_descriptors(), before) << "the destructor closes the descriptor";
    // The path does not exist, yet no error is recorded, because nothing has tried to open it.
    KT::RawDisk never("/nonexistent");
    EXPECT_EQ(never.last_error, 0);
}

TEST(DaemonClock, MonotonicTicksOfOneNanosecond) {
    const std::uint64_t a = KT::KTAbsoluteTime();
    timespec raw{};
    ::clock_gettime(CLOCK_MONOTONIC_RAW, &raw);
    const std::uint64_t b = KT::KTAbsoluteTime();
    const std::uint64_t oracle = static_cast<std::uint64_t>(raw.tv_sec) * 1000000000ull + raw.tv_nsec;
    // The direct reading was taken between a and b, so on a monotonic clock in the same unit it
    // must lie within them.
    EXPECT_LE(a, oracle);
    EXPECT_GE(b, oracle);
    EXPECT_DOUBLE_EQ(KT::KTClockFactor(), 1e-9);
}

}  // namespace
