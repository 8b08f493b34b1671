#include "hfsvolume/metadata_estimate.h"
#include "base/byte_units.h"

#include <gtest/gtest.h>

namespace {

using KT::kGiB;
constexpr std::uint64_t kTiB = 1ull << 40;

TEST(MetadataEstimate, WorkedExamples)
{
    // Worked through the estimate's integer formula by hand (a separate
    // transcription), one case on each side of its thresholds: under and
    // over 103 GiB for the catalog term, under and over 8 TiB for the map
    // terms, small and large blocks.
    struct example {
        std::uint64_t size;
        std::uint32_t block_size;
        std::uint64_t bytes;
    };
    const example examples[] = {
        {1 * kGiB, 4096, 134217728},
        {10 * kGiB, 4096, 268435456},
        {10 * kGiB, 512, 174063616},
        {150 * kGiB, 4096, 1744830464},
        {200 * kGiB, 8192, 2147483648},
        {10 * kTiB, 4096, 2818572288},
    };
    for (const example& e : examples) {
        SCOPED_TRACE(::testing::Message() << e.size << " bytes, blocks of " << e.block_size);
        std::uint64_t bytes = KTHFSMetadataEstimate(e.size, e.block_size);
        EXPECT_EQ(bytes, e.bytes);
        EXPECT_EQ(bytes % e.block_size, 0u);
    }
}

TEST(MetadataEstimate, BlockSizesOutsideTheFormatGiveNothing)
{
    // 0, and block sizes above 1 GiB, where 8 B^2 wraps to 0 in 64 bits.
    for (std::uint32_t block_size : {0u, 1u << 31, 3u << 30}) {
        SCOPED_TRACE(block_size);
        EXPECT_EQ(KTHFSMetadataEstimate(10 * kGiB, block_size), 0u);
    }
    // The largest block size still gives whole blocks.
    EXPECT_EQ(KTHFSMetadataEstimate(10 * kTiB, 1u << 30) % (1u << 30), 0u);
}

} // namespace
