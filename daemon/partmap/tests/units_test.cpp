// Conversions between the command protocol's 512-byte units and device
// blocks, for 512-, 2048- and 4096-byte blocks.
#include "daemon/partmap/pt_table.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

pt_partition span_request(std::int64_t start, std::int64_t size) {
    pt_partition p;
    std::memset(&p, 0, sizeof p);
    p.start = start;
    p.size = size;
    return p;
}

TEST(Units, RequestsToBlocks) {
    struct row {
        std::uint32_t block_size;
        std::int64_t start, size;
        bool accepted;
        std::int64_t block_start, block_size_out;
    } rows[] = {
        {512, 100, 1000, true, 100, 1000},
        {4096, 800, 8000, true, 100, 1000},  // whole blocks stay as they are
        // Inside a block: the start moves up to the next block and the end
        // down to the last whole one, so nothing below 100 or at/after 1100
        // is touched.
        {4096, 100, 1000, true, 13, 124},
        {4096, 7, 9, true, 1, 1},           // units 7..15 hold block 1 (8..15) only
        {4096, 1, 14, false, 1, 14},        // units 1..14 hold no whole block
        {4096, 8, 7, false, 8, 7},
        {4096, 0, 8000, true, 0, 1000},     // start 0: the engine picks the place
        {4096, 0, 8001, true, 0, 1000},
        {4096, 0, 7, false, 0, 7},
        {4096, 800, 0, true, 100, 0},       // size 0: all of the free area
        {4096, 801, 0, true, 101, 0},
        {2048, 100, 1000, true, 25, 250},
        {2048, 101, 1000, true, 26, 249},
        {512, -1, 10, false, -1, 10},
        {4096, 8, -8, false, 8, -8},
        {1000, 100, 1000, true, 100, 1000},  // not a multiple of 512: no conversion
    };
    for (const auto& r : rows) {
        pt_partition p = span_request(r.start, r.size);
        EXPECT_EQ(pt_units_to_blocks(p, r.block_size), r.accepted)
            << r.block_size << " " << r.start << "+" << r.size;
        EXPECT_EQ(p.start, r.block_start) << r.block_size << " " << r.start << "+" << r.size;
        EXPECT_EQ(p.size, r.block_size_out) << r.block_size << " " << r.start << "+" << r.size;
    }
}

// Over a range of requests: the converted partition lies inside the
// requested bytes and is the largest run of whole blocks that does.
TEST(Units, ConvertedRangeIsTheLargestWholeBlockRunInsideTheRequest) {
    for (std::uint32_t bs : {2048u, 4096u}) {
        const std::int64_t r = bs / 512;
        for (std::int64_t start = 1; start < 40; ++start) {
            for (std::int64_t size = 1; size < 40; ++size) {
                pt_partition p = span_request(start, size);
                const bool ok = pt_units_to_blocks(p, bs);
                std::int64_t best_first = -1, best_count = 0;
                for (std::int64_t b = 0; b * r < start + size; ++b) {
                    if (b * r >= start && (b + 1) * r <= start + size) {
                        if (best_first < 0)
                            best_first = b;
                        ++best_count;
                    }
                }
                ASSERT_EQ(ok, best_count > 0) << bs << " " << start << "+" << size;
                if (!ok)
                    continue;
                EXPECT_EQ(p.start, best_first) << bs << " " << start << "+" << size;
                EXPECT_EQ(p.size, best_count) << bs << " " << start << "+" << size;
            }
        }
    }
}

TEST(Units, ListingRowsToUnits) {
    struct row {
        std::uint32_t block_size;
        std::int64_t start, size, unit_start, unit_size;
    } rows[] = {
        {512, 34, 100, 34, 100},
        {4096, 6, 8, 48, 64},  // a row of 8 blocks reads 64 units
        {2048, 10, 3, 40, 12},
        {0, 5, 5, 5, 5},
    };
    for (const auto& r : rows) {
        pt_partition p = span_request(r.start, r.size);
        pt_blocks_to_units(p, r.block_size);
        EXPECT_EQ(p.start, r.unit_start) << r.block_size;
        EXPECT_EQ(p.size, r.unit_size) << r.block_size;
    }
}

}  // namespace
