// Returning blocks on a loop device over a sparse image: what is trimmed or
// discarded leaves the image file (its allocated size drops), and a mounted
// device is never discarded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "daemon/reclaim/qn_engine.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/scratch_dir.h"

namespace {

std::uint64_t allocatedBytes(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

// An image of size bytes whose first `filled` bytes hold data.
void makeImage(const std::string& path, std::uint64_t size, std::uint64_t filled)
{
    velmora_test::writeFile(path, std::string(filled, '\x5a'));
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

class TrimTest : public ::testing::Test {
protected:
    velmora_test::ScratchDir dir_{"trim"};
};

TEST_F(TrimTest, DiscardingAnUnusedDeviceReturnsItsBlocksToTheImage)
{
    const std::string image = dir_.file("disk.img");
    makeImage(image, 16 << 20, 8 << 20);
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << why;
    const std::uint64_t before = allocatedBytes(image);
    ASSERT_GE(before, 8u << 20);
    std::uint64_t discarded = 0;
    const int result = qn_discard_device(loop->device(), &discarded);
    if (result == EOPNOTSUPP) GTEST_SKIP() << "this kernel's loop devices do not discard";
    ASSERT_EQ(result, 0) << std::strerror(result);
    EXPECT_EQ(discarded, 16u << 20);
    ::sync();
    EXPECT_LT(allocatedBytes(image), before / 4);
}

TEST_F(TrimTest, AMountedFileSystemIsTrimmedAndItsDeviceIsNotDiscarded)
{
    const std::string image = dir_.file("fs.img");
    makeImage(image, 32 << 20, 0);
    if (std::system(("mkfs.ext4 -q -F -E nodiscard '" + image + "' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "mkfs.ext4 did not run";
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << why;
    const std::string mount = dir_.file("mnt");
    ::mkdir(mount.c_str(), 0755);
    if (!loop->mount_at(mount, "ext4", why)) GTEST_SKIP() << why;
    // Data written and removed again: its blocks stay in the image until trimmed.
    velmora_test::writeFile(mount + "/big", std::string(12 << 20, '\x33'));
    ::sync();
    ASSERT_EQ(::unlink((mount + "/big").c_str()), 0);
    ::sync();
    const std::uint64_t before = allocatedBytes(image);

    EXPECT_EQ(qn_discard_device(loop->device(), nullptr), EBUSY);
    EXPECT_EQ(allocatedBytes(image), before) << "nothing discarded under a mounted volume";

    std::uint64_t trimmed = 0;
    const int result = qn_trim_file_system(mount, &trimmed);
    if (result == EOPNOTSUPP) GTEST_SKIP() << "this kernel's loop devices do not discard";
    ASSERT_EQ(result, 0) << std::strerror(result);
    EXPECT_GE(trimmed, 12u << 20);
    ::sync();
    EXPECT_LE(allocatedBytes(image) + (10u << 20), before);
}

TEST_F(TrimTest, AFolderReachedThroughALinkIsNotTrimmed)
{
    ASSERT_EQ(::symlink("/", dir_.file("root-link").c_str()), 0);
    EXPECT_NE(qn_trim_file_system(dir_.file("root-link"), nullptr), 0);
}

} // namespace
