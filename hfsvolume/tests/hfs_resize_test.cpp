// Resizing volumes in place on image files: grown into the rest of their
// image or shrunk inside it, checked by the independent checker with every
// file's bytes as they were; a resize that cannot be made changes nothing.
#include "hfsvolume/hfs_edit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hfsvolume/tests/support/hfs_volume_support.h"

namespace {

using hfs_test::hfsplus_check;
using hfs_test::run;
using hfs_test::scratch_dir;
using hfs_volume_test::opened_volume;

constexpr std::uint64_t kMiB = 1 << 20;

TEST(HFSResize, AVolumeGrowsAndShrinksWithItsFilesIntact)
{
    struct Case {
        const char* what;
        std::uint32_t block_size;
        std::uint64_t formatted, image, new_size;
        bool new_extent = false;  // the allocation file needs more blocks
    };
    const std::vector<Case> cases = {
        {"grow into the rest of the image", 4096, 8 * kMiB, 16 * kMiB, 16 * kMiB},
        {"grow a 512-byte-block volume past its allocation file", 512, 8 * kMiB, 64 * kMiB, 64 * kMiB, true},
        {"shrink inside the image", 4096, 16 * kMiB, 16 * kMiB, 12 * kMiB},
        {"shrink a 512-byte-block volume", 512, 16 * kMiB, 16 * kMiB, 10 * kMiB + 3 * 512},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        newfs_hfs::format_options options;
        options.block_size = c.block_size;
        options.journaled = true;
        const std::string image = hfs_test::make_hfs_image(dir, "v.img", c.formatted, options);
        ASSERT_FALSE(image.empty());
        const std::vector<std::string> files = {hfs_test::make_random_image(dir, "one.bin", 200000),
                                                hfs_test::make_random_image(dir, "two.bin", 1000000)};
        ASSERT_EQ(run({hfsplus_check(), "addfiles", image, files[0], files[1]}).status, 0);
        std::vector<std::string> contents;
        for (const char* name : {"one.bin", "two.bin"}) contents.push_back(run({hfsplus_check(), "cat", image, name}).out);
        auto before = hfs_test::checker_info(image);
        ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(c.image)), 0);
        {
            opened_volume v(image, O_RDWR);
            ASSERT_EQ(v.result(), 0) << c.what;
            ASSERT_EQ(hfs_volume_resize(v.get(), c.new_size), 0) << c.what;
            EXPECT_EQ(v->header.allocationFile.extents[1].blockCount.get() != 0, c.new_extent) << c.what;
        }
        const std::uint64_t blocks = c.new_size / c.block_size;
        const std::uint64_t old_blocks = c.formatted / c.block_size;
        // A shrink leaves the blocks past the new end in place (bar the
        // device's last ones); the partition is cut after,
        // and the volume then fills it again.
        ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(c.new_size)), 0);
        {
            const auto check = run({hfsplus_check(), "check", image});
            EXPECT_EQ(check.status, 0) << c.what << ":\n" << check.out;
            auto after = hfs_test::checker_info(image);
            EXPECT_EQ(after["totalBlocks"], std::to_string(blocks)) << c.what;
            for (std::size_t i = 0; i < contents.size(); ++i)
                EXPECT_EQ(run({hfsplus_check(), "cat", image, i == 0 ? "one.bin" : "two.bin"}).out, contents[i])
                    << c.what;
            // The free space changes by the blocks added or taken, less any
            // blocks the allocation file took for its larger bitmap.
            const std::int64_t change = std::stoll(after["freeBlocks"]) - std::stoll(before["freeBlocks"]);
            if (c.block_size == 4096)
                EXPECT_EQ(change, static_cast<std::int64_t>(blocks) - static_cast<std::int64_t>(old_blocks)) << c.what;
            else
                EXPECT_LE(change, static_cast<std::int64_t>(blocks) - static_cast<std::int64_t>(old_blocks)) << c.what;
        }
    }
}

// A shrink clears the device's last blocks (the old alternate header's),
// except for the current header copy written back at the device's end.
TEST(HFSResize, AShrinkClearsTheDevicesLastBlocksButTheHeaderCopy)
{
    struct Case {
        std::uint32_t block_size;
        std::uint64_t cleared;  // bytes at the device's end
    };
    for (const Case c : {Case{4096, 4096}, Case{512, 1024}}) {
        scratch_dir dir;
        newfs_hfs::format_options options;
        options.block_size = c.block_size;
        const std::uint64_t size = 8 * kMiB;
        const std::string image = hfs_test::make_hfs_image(dir, "v.img", size, options);
        ASSERT_FALSE(image.empty());
        // The last 512 bytes and the tail bytes before the alternate header
        // carry a pattern that the shrink must not leave behind.
        const std::vector<std::uint8_t> pattern(512, 0xA5);
        const std::uint64_t tail = size - c.cleared;
        std::vector<std::uint64_t> marked = {size - 512};
        for (std::uint64_t at = tail; at < size - 1024; at += 512) marked.push_back(at);
        for (const auto at : marked) {
            const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, pattern.data(), pattern.size(), static_cast<off_t>(at)), 512);
            ::close(fd);
        }
        {
            opened_volume v(image, O_RDWR);
            ASSERT_EQ(v.result(), 0) << c.block_size;
            ASSERT_EQ(hfs_volume_resize(v.get(), 6 * kMiB), 0) << c.block_size;
        }
        const auto bytes = hfs_volume_test::file_bytes(image);
        ASSERT_EQ(bytes.size(), size);
        for (std::uint64_t at = tail; at < size; ++at) {
            if (at >= size - 1024 && at < size - 512) continue;  // the header copy
            ASSERT_EQ(bytes[at], 0) << c.block_size << ": byte " << at << " of the device's end";
        }
        // The copy at the device's end is the volume's current header.
        EXPECT_EQ(bytes[size - 1024], 'H');
        EXPECT_EQ(hfs_volume_test::be32_at(bytes, size - 1024 + 44), 6 * kMiB / c.block_size);
        ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(6 * kMiB)), 0);
        const auto check = run({hfsplus_check(), "check", image});
        EXPECT_EQ(check.status, 0) << c.block_size << ":\n" << check.out;
    }
}

TEST(HFSResize, AResizeThatCannotBeMadeChangesNothing)
{
    scratch_dir dir;
    newfs_hfs::format_options options;
    const std::string image = hfs_test::make_hfs_image(dir, "v.img", 16 * kMiB, options);
    ASSERT_FALSE(image.empty());
    const std::string big = hfs_test::make_random_image(dir, "big.bin", 6 * kMiB);
    ASSERT_EQ(run({hfsplus_check(), "addfiles", image, big}).status, 0);
    struct Case {
        std::uint64_t size;
        int expected;
    };
    const std::vector<Case> cases = {
        {16 * kMiB, EFBIG},       // the same size
        {4 * kMiB, EFBIG},        // below the used space
        {32 * kMiB, EFBIG},       // beyond the device
        {12 * kMiB + 100, EINVAL},  // not whole device blocks
    };
    for (const auto& c : cases) {
        const auto before = hfs_volume_test::file_bytes(image);
        {
            opened_volume v(image, O_RDWR);
            ASSERT_EQ(v.result(), 0);
            EXPECT_EQ(hfs_volume_resize(v.get(), c.size), c.expected) << c.size;
        }
        EXPECT_TRUE(hfs_volume_test::file_bytes(image) == before) << c.size << ": the volume was changed";
    }
}

} // namespace
