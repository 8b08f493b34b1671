#include "base/byte_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace {

bool all_zero(const uint8_t* p, size_t n)
{
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

TEST(ByteBuffer, DefaultHasNoStorage)
{
    KT::byte_buffer b;
    EXPECT_EQ(b.size(), 0u);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_TRUE(b.storage().empty());
}

TEST(ByteBuffer, SizedConstructorGivesZeroBytesInUse)
{
    for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(4096)}) {
        KT::byte_buffer b(n);
        EXPECT_EQ(b.size(), n);
        EXPECT_EQ(b.capacity(), n) << n;
        if (n == 0) {
            EXPECT_TRUE(b.storage().empty());
        } else {
            EXPECT_TRUE(all_zero(b.data(), n)) << n;
        }
    }
}

TEST(ByteBuffer, ShrinkThenGrowKeepsWrittenBytes)
{
    KT::byte_buffer b;
    b.resize(8);
    ASSERT_EQ(b.size(), 8u);
    EXPECT_TRUE(all_zero(b.data(), 8));

    const uint8_t written[8] = {1, 2, 3, 4, 5, 6, 7, 0xFF};
    std::memcpy(b.data(), written, sizeof written);
    const uint8_t* before = b.data();

    b.resize(4);
    EXPECT_EQ(b.size(), 4u);
    EXPECT_EQ(b.capacity(), 8u);  // storage never shrinks
    EXPECT_EQ(b.data(), before);  // nor moves when it does not need to grow

    b.resize(8);
    EXPECT_EQ(b.size(), 8u);
    EXPECT_EQ(std::memcmp(b.data(), written, sizeof written), 0);
}

TEST(ByteBuffer, GrowingPastTheStorageAddsZerosAfterKeptBytes)
{
    KT::byte_buffer b(4);
    std::memset(b.data(), 0xAB, 4);
    b.resize(2);
    b.resize(10);
    ASSERT_EQ(b.size(), 10u);
    ASSERT_EQ(b.capacity(), 10u);
    // Bytes 2 and 3 were out of use but are still the written ones; 4.. are new.
    EXPECT_TRUE(std::all_of(b.data(), b.data() + 4, [](uint8_t x) { return x == 0xAB; }));
    EXPECT_TRUE(all_zero(b.data() + 4, 6));
}

TEST(ByteBuffer, TwoBitBlockMapSizes)
{
    // A map of two bits per block needs ceil(blocks / 4) bytes.
    struct Case {
        size_t blocks, bytes;
    };
    const Case cases[] = {{0, 0}, {1, 1}, {4, 1}, {5, 2}, {8, 2}, {1001, 251}};
    for (const auto& c : cases) {
        KT::byte_buffer map;
        map.resize((c.blocks + 3) / 4);
        EXPECT_EQ(map.size(), c.bytes) << c.blocks;
        EXPECT_TRUE(all_zero(map.data(), map.size())) << c.blocks;
    }
}

TEST(ByteBuffer, FailedGrowthLeavesTheBufferAsItWas)
{
    KT::byte_buffer b(3);
    b.data()[0] = 9;
    const size_t max = b.storage().max_size();

    EXPECT_THROW(b.resize(max + 1), std::length_error);
    // Far more than any machine can allocate, yet within the vector's limit.
    EXPECT_THROW(b.resize(max / 2 + 1), std::bad_alloc);

    EXPECT_EQ(b.size(), 3u);
    EXPECT_EQ(b.capacity(), 3u);
    EXPECT_EQ(b.data()[0], 9);
}

TEST(ByteBuffer, MoveLeavesTheSourceEmpty)
{
    KT::byte_buffer a(16);
    a.data()[15] = 42;

    KT::byte_buffer b(std::move(a));
    EXPECT_EQ(b.size(), 16u);
    EXPECT_EQ(b.data()[15], 42);
    // The source must not claim bytes it no longer holds.
    EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(a.capacity(), 0u);
    a.resize(2);  // still usable, and zero-filled
    EXPECT_TRUE(all_zero(a.data(), 2));

    KT::byte_buffer c(1);
    c = std::move(b);
    EXPECT_EQ(c.size(), 16u);
    EXPECT_EQ(c.data()[15], 42);
    EXPECT_EQ(b.size(), 0u);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(b.capacity(), 0u);
}

TEST(ByteBuffer, CopyAndSwapAreByValue)
{
    KT::byte_buffer a(4);
    a.data()[0] = 1;
    a.resize(2);

    KT::byte_buffer copy(a);
    copy.data()[0] = 2;
    EXPECT_EQ(a.data()[0], 1);
    EXPECT_EQ(copy.size(), 2u);

    KT::byte_buffer other(6);
    swap(a, other);
    EXPECT_EQ(a.size(), 6u);
    EXPECT_EQ(other.size(), 2u);
    EXPECT_EQ(other.capacity(), 4u);
    EXPECT_EQ(other.data()[0], 1);
}

} // namespace
