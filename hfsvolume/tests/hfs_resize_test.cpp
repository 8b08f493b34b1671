// Resizing volumes in place on image files: grown into the rest of their
// image or shrunk inside it, checked by the independent checker with every
// file's bytes as they were; a resize that cannot be made changes nothing.
#include "hfsvolume/hfs_edit.h"
#include "base/byte_units.h"
#include "hfsvolume/hfs_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hfsvolume/tests/support/hfs_volume_support.h"
#include "testing/files.h"

namespace {

using hfs_test::hfsplus_check;
using hfs_test::run;
using hfs_test::scratch_dir;
using hfs_volume_test::opened_volume;

using KT::kMiB;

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

// A header that counts fewer blocks than the boot blocks and the alternate
// header take is damaged: the resize refuses it and writes nothing.
TEST(HFSResize, AHeaderWithTooFewBlocksIsRefusedUntouched)
{
    struct Case {
        std::uint32_t block_size;
        std::uint32_t total_blocks;
    };
    for (const Case c : {Case{512, 0}, Case{512, 1}, Case{4096, 0}}) {
        scratch_dir dir;
        newfs_hfs::format_options options;
        options.block_size = c.block_size;
        const std::string image = hfs_test::make_hfs_image(dir, "v.img", 8 * kMiB, options);
        ASSERT_FALSE(image.empty());
        ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(16 * kMiB)), 0);
        // totalBlocks and freeBlocks of the primary header.
        std::vector<std::uint8_t> counts(8, 0);
        hfs_volume_test::put_be32(counts, 0, c.total_blocks);
        hfs_test::write_bytes(image, 1024 + 44, counts);
        const auto before = hfs_volume_test::file_bytes(image);
        {
            opened_volume v(image, O_RDWR);
            ASSERT_EQ(v.result(), 0);
            EXPECT_EQ(hfs_volume_resize(v.get(), 16 * kMiB), EINVAL) << c.block_size << "/" << c.total_blocks;
        }
        EXPECT_TRUE(hfs_volume_test::file_bytes(image) == before)
            << c.block_size << "/" << c.total_blocks << ": the volume was changed";
    }
}

// The allocation file's extents, as the header on the image lists them.
std::vector<std::pair<std::uint32_t, std::uint32_t>> allocation_extents(const std::string& image)
{
    const auto header = hfs_test::read_bytes(image, 1024, 512);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> extents;
    for (std::size_t i = 0; i < 8; ++i) {
        const std::uint32_t start = hfs_volume_test::be32_at(header, 112 + 16 + 8 * i);
        const std::uint32_t count = hfs_volume_test::be32_at(header, 112 + 20 + 8 * i);
        if (count == 0) break;
        extents.emplace_back(start, count);
    }
    return extents;
}

// A journaled volume of 10 GiB or more keeps its allocation file in the
// metadata zone at its start: the extent a grow adds for a larger bitmap,
// and one an earlier grow left at the old end (made before the volume had
// a journal, and so a zone), are gathered there. Without a zone, a grow
// too small to hold the new extent before the alternate header is refused.
TEST(HFSResize, TheAllocationFileIsGatheredIntoTheMetadataZone)
{
    constexpr std::uint64_t kGiB = 1ull << 30;
    constexpr std::uint64_t kBig = 10 * kGiB;
    struct Case {
        const char* what;
        bool journaled;                  // at format time
        std::uint64_t grow;              // bytes added by a first grow
        bool journal_after = false;      // journal switched on after that grow
        std::uint64_t second_size = 0;   // a second resize (a shrink), 0: none
    };
    const std::vector<Case> cases = {
        {"a grow by one block", true, 4096},
        {"a grow by 64 MiB", true, 64 * kMiB},
        {"an extent left outside before the journal", false, 64 * kMiB, true, kBig + 32 * kMiB},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        newfs_hfs::format_options options;
        options.journaled = c.journaled;
        // Sparse: only what the format and the resize write takes room.
        const std::string image = dir.file("v.img");
        velmora_test::writeFile(image, "");
        ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(kBig)), 0);
        std::string error;
        ASSERT_EQ(newfs_hfs::format_path(image, options, nullptr, &error), 0) << error;
        const std::string file = hfs_test::make_random_image(dir, "one.bin", 700000);
        ASSERT_EQ(run({hfsplus_check(), "addfiles", image, file}).status, 0);
        const std::string contents = run({hfsplus_check(), "cat", image, "one.bin"}).out;
        ASSERT_EQ(allocation_extents(image).size(), 1u) << c.what;
        ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(kBig + c.grow)), 0);
        std::uint32_t zone = 0;
        {
            opened_volume v(image, O_RDWR);
            ASSERT_EQ(v.result(), 0) << c.what;
            ASSERT_EQ(hfs_volume_resize(v.get(), kBig + c.grow), 0) << c.what;
            if (c.journal_after) {
                // No zone yet: the new extent stays where the grow put it.
                EXPECT_EQ(v->header.allocationFile.extents[1].startBlock.get(), kBig / 4096) << c.what;
                ASSERT_EQ(hfs_volume_set_journaled(v.get(), true), 0) << c.what;
            }
            hfs_metadata_zone_info info{};
            ASSERT_EQ(hfs_metadata_zone(v.get(), &info), 0);
            zone = info.block_count;
            ASSERT_GT(zone, 0u) << c.what;
            if (c.second_size != 0) { ASSERT_EQ(hfs_volume_resize(v.get(), c.second_size), 0) << c.what; }
        }
        if (c.second_size != 0) { ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(c.second_size)), 0); }
        const auto check = run({hfsplus_check(), "check", image});
        EXPECT_EQ(check.status, 0) << c.what << ":\n" << check.out;
        EXPECT_EQ(run({hfsplus_check(), "cat", image, "one.bin"}).out, contents) << c.what;
        const auto extents = allocation_extents(image);
        ASSERT_FALSE(extents.empty());
        for (const auto& [start, count] : extents)
            EXPECT_LE(std::uint64_t{start} + count, std::uint64_t{zone} + 1)
                << c.what << ": extent " << start << "+" << count << " outside the zone of " << zone << " blocks";
        EXPECT_LE(extents.size(), 2u) << c.what;
    }

    // No zone, an allocation file that is full, a grow by one block: the
    // new extent would overlap the new alternate header.
    scratch_dir dir;
    newfs_hfs::format_options options;
    const std::string image = hfs_test::make_hfs_image(dir, "full.img", 128 * kMiB, options);
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(allocation_extents(image), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 1}}))
        << "the fixture's allocation file is not one full block";
    ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(128 * kMiB + 4096)), 0);
    const auto before = hfs_volume_test::file_bytes(image);
    {
        opened_volume v(image, O_RDWR);
        ASSERT_EQ(v.result(), 0);
        EXPECT_EQ(hfs_volume_resize(v.get(), 128 * kMiB + 4096), EFBIG);
    }
    EXPECT_TRUE(hfs_volume_test::file_bytes(image) == before) << "the refused grow changed the volume";
}

// A volume whose device became longer than its blocks (a partition moved
// onto a volume that sat inside a wrapper) keeps its size; its alternate
// header moves to the device's end and the blocks that held it at the
// volume's end are given back, unless they still hold the device's last
// 1024 bytes.
TEST(HFSResize, TheAlternateHeaderMovesToTheEndOfALongerDevice)
{
    struct Case {
        std::uint32_t block_size;
        std::uint64_t extra;  // bytes of the device after the volume's blocks
        std::uint32_t freed;  // blocks given back
    };
    const std::vector<Case> cases = {
        {4096, 0, 0}, {4096, kMiB + 512, 1}, {8192, 4096, 1},
        {512, 512, 1},  // the sector before the device's last one is the volume's last block
        {512, 1024, 2}, {2048, 512, 0},
    };
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.block_size) + " + " + std::to_string(c.extra);
        scratch_dir dir;
        newfs_hfs::format_options options;
        options.block_size = c.block_size;
        const std::uint64_t size = 8 * kMiB;
        const std::string image = hfs_test::make_hfs_image(dir, "v.img", size, options);
        ASSERT_FALSE(image.empty());
        const std::string file = hfs_test::make_random_image(dir, "one.bin", 300000);
        ASSERT_EQ(run({hfsplus_check(), "addfiles", image, file}).status, 0);
        const std::string contents = run({hfsplus_check(), "cat", image, "one.bin"}).out;
        auto before = hfs_test::checker_info(image);
        ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(size + c.extra)), 0);
        {
            opened_volume v(image, O_RDWR);
            ASSERT_EQ(v.result(), 0) << what;
            ASSERT_EQ(hfs_volume_settle_alternate_header(v.get()), 0) << what;
            hfs_check_result found;
            ASSERT_EQ(hfs_volume_verify(v.get(), &found), 0) << what;
            EXPECT_TRUE(found.problems.empty()) << what << ": " << found.problems.front();
        }
        const auto check = run({hfsplus_check(), "check", image});
        EXPECT_EQ(check.status, 0) << what << ":\n" << check.out;
        auto after = hfs_test::checker_info(image);
        EXPECT_EQ(after["totalBlocks"], before["totalBlocks"]) << what;
        EXPECT_EQ(std::stoull(after["freeBlocks"]), std::stoull(before["freeBlocks"]) + c.freed) << what;
        EXPECT_EQ(run({hfsplus_check(), "cat", image, "one.bin"}).out, contents) << what;
    }
    // A device shorter than the volume, and a volume inside a wrapper, are
    // left as they are.
    scratch_dir dir;
    const std::string image = hfs_test::make_hfs_image(dir, "v.img", 4 * kMiB, {});
    ASSERT_FALSE(image.empty());
    const std::string wrapped = hfs_volume_test::make_wrapped_image(dir, image);
    ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(4 * kMiB - 4096)), 0);
    for (const auto& [path, expected] : {std::pair{image, EINVAL}, std::pair{wrapped, ENOTSUP}}) {
        const auto bytes = hfs_volume_test::file_bytes(path);
        {
            opened_volume v(path, O_RDWR);
            ASSERT_EQ(v.result(), 0) << path;
            EXPECT_EQ(hfs_volume_settle_alternate_header(v.get()), expected) << path;
        }
        EXPECT_TRUE(hfs_volume_test::file_bytes(path) == bytes) << path << " was changed";
    }
}

} // namespace
