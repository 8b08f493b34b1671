// The HFS+ summary's arithmetic: sectors of 512 bytes, the wrapper's
// offset, and the free space outside the metadata zone.
#include <gtest/gtest.h>

#include "daemon/server/command_server.h"
#include "hfsvolume/volume_info.h"

namespace {

// Each case feeds a hand-built volume info dictionary to VLHFSInfoSummary and compares the
// summary's fields with figures worked out by hand, so no disk or image is needed.
TEST(HFSInfoSummary, SizesAreSectorsAndTheFreeSpaceLeavesTheMetadataZoneOut)
{
    struct Case {
        const char* what;
        ns::Dict info;
        // Expected results, all in 512-byte sectors; both embed values are 0 when the input has no
        // embed offset.
        std::uint64_t total, free, embedStart, embedTotal;
    };
    // In the first case a 4096-byte block is 8 sectors and the zone has 20000 - 5000 = 15000 free
    // blocks, so free is (2000000 - 15000) * 8 = 15880000. In the last, the zone's 45 free blocks
    // exceed the volume's 10, and the result must stop at 0 rather than wrap around as an unsigned
    // difference would.
    const std::vector<Case> cases = {
        {"10 GiB journaled, with a metadata zone",
         ns::Dict{{"blockSize", 4096}, {"totalBlocks", std::uint64_t{2621440}}, {"freeBlocks", std::uint64_t{2000000}},
                  {kHFSInfoMetadataZoneBlockCount, std::uint64_t{20000}},
                  {kHFSInfoMetadataZoneUsedBlocks, std::uint64_t{5000}}, {kHFSInfoLastUsedBlock, std::uint64_t{777}}},
         20971520, 15880000, 0, 0},
        {"small, no zone",
         ns::Dict{{"blockSize", 512}, {"totalBlocks", std::uint64_t{1000}}, {"freeBlocks", std::uint64_t{300}},
                  {kHFSInfoLastUsedBlock, std::uint64_t{777}}},
         1000, 300, 0, 0},
        {"wrapped 20,480 bytes in",
         ns::Dict{{"blockSize", 4096}, {"totalBlocks", std::uint64_t{100}}, {"freeBlocks", std::uint64_t{10}},
                  {kHFSInfoEmbedExtentOffset, std::uint64_t{20480}}, {kHFSInfoLastUsedBlock, std::uint64_t{777}}},
         800, 80, 40, 800},
        {"a zone with more free blocks than the volume counts none",
         ns::Dict{{"blockSize", 4096}, {"totalBlocks", std::uint64_t{100}}, {"freeBlocks", std::uint64_t{10}},
                  {kHFSInfoMetadataZoneBlockCount, std::uint64_t{50}},
                  {kHFSInfoMetadataZoneUsedBlocks, std::uint64_t{5}}, {kHFSInfoLastUsedBlock, std::uint64_t{777}}},
         800, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const ns::Dict summary = VLHFSInfoSummary(c.info);
        EXPECT_EQ(summary.string("error"), std::optional<std::string>("")) << c.what;
        // The block size stays in bytes, unlike the counts below.
        EXPECT_EQ(summary.uint64("block_size"), c.info.uint64("blockSize")) << c.what;
        EXPECT_EQ(summary.uint64("totalBlocks"), c.total) << c.what;
        EXPECT_EQ(summary.uint64("free_blocks"), c.free) << c.what;
        EXPECT_EQ(summary.uint64("embedded_start"), c.embedStart) << c.what;
        // With an offset of 20480 / 512 = 40 sectors, this equals the volume's own total, 100 * 8
        // = 800.
        EXPECT_EQ(summary.uint64("embedded_total_blocks"), c.embedTotal) << c.what;
        // The last used block is passed on unscaled: 777 even where a block is 8 sectors.
        EXPECT_EQ(summary.uint64("lastused"), std::uint64_t{777}) << c.what;
    }
}

} // namespace
