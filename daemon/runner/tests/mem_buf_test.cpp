#include "daemon/runner/mem_buf.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

struct owned {
    MemBuf buf;
    explicit owned(std::int32_t increment, std::uint32_t esize = 0, std::int32_t maximum = 0)
        : buf(membuf_make(increment)) {
        buf.element_size = esize;
        buf.maximum = maximum;
    }
    ~owned() { membuf_free(&buf); }
};

bool all_zero(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i])
            return false;
    return true;
}

TEST(MemBuf, MadeEmptyWithOnlyItsIncrement) {
    MemBuf b = membuf_make(128);
    EXPECT_EQ(b.increment, 128);
    EXPECT_EQ(b.capacity, 0);
    EXPECT_EQ(b.count, 0);
    EXPECT_EQ(b.mark, 0u);
    EXPECT_EQ(b.maximum, 0);
    EXPECT_EQ(b.element_size, 0u);
    EXPECT_EQ(b.data, nullptr);
}

TEST(MemBuf, CopiesOrZeroFillsAndAnswersTheFirstNewElement) {
    owned o(16, sizeof(std::uint32_t));
    const std::uint32_t src[3] = {7, 8, 9};
    auto* first = static_cast<std::uint32_t*>(dynarray_append(&o.buf, src, 3));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, membuf_at<std::uint32_t>(o.buf, 0));
    auto* more = static_cast<std::uint32_t*>(dynarray_append(&o.buf, nullptr, 2));
    ASSERT_NE(more, nullptr);
    EXPECT_EQ(more, membuf_at<std::uint32_t>(o.buf, 3));
    EXPECT_EQ(o.buf.count, 5);
    const std::vector<std::uint32_t> expect = {7, 8, 9, 0, 0};
    EXPECT_EQ(std::vector<std::uint32_t>(membuf_at<std::uint32_t>(o.buf, 0), membuf_at<std::uint32_t>(o.buf, 5)),
              expect);
}

// Growth: a first allocation is exactly the larger of the increment and the
// bytes needed; later ones add the larger of the increment and the shortfall.
TEST(MemBuf, GrowsByTheLargerOfIncrementAndShortfall) {
    struct step {
        std::size_t n;
        std::int32_t capacity_after;
    };
    struct scenario {
        std::int32_t increment;
        std::uint32_t esize;
        std::vector<step> steps;
    } cases[] = {
        {128, 1, {{10, 128}, {118, 128}, {1, 256}, {300, 429}}},
        {16384, 1, {{1, 16384}, {16384, 32768}}},
        {128, 200, {{1, 200}, {1, 400}, {3, 1000}}},
        {0, 4, {{2, 8}, {1, 12}}},
    };
    for (const auto& c : cases) {
        owned o(c.increment, c.esize);
        for (const auto& s : c.steps) {
            ASSERT_NE(dynarray_append(&o.buf, nullptr, s.n), nullptr);
            EXPECT_EQ(o.buf.capacity, s.capacity_after) << "increment " << c.increment << " esize " << c.esize;
        }
    }
}

TEST(MemBuf, KeepsOldElementsAndZeroFillsTheGrownPart) {
    owned o(4, 1);
    std::vector<unsigned char> pattern(100);
    std::iota(pattern.begin(), pattern.end(), 1);
    for (int round = 0; round < 5; ++round) {
        ASSERT_NE(dynarray_append(&o.buf, pattern.data(), 3), nullptr);
        // Bytes past the elements but inside the capacity are zero.
        EXPECT_TRUE(all_zero(static_cast<char*>(o.buf.data) + o.buf.count, o.buf.capacity - o.buf.count));
    }
    for (int i = 0; i < o.buf.count; ++i)
        EXPECT_EQ(static_cast<unsigned char*>(o.buf.data)[i], pattern[i % 3]) << i;
}

TEST(MemBuf, MaximumCutsOrRefuses) {
    struct scenario {
        std::int32_t maximum;
        std::size_t first, second;
        std::int32_t count_after_second;
        bool second_appends;
    } cases[] = {
        {5, 3, 4, 5, true},   // cut to the two that fit
        {5, 5, 1, 5, false},  // full: refused
        {5, 2, 3, 5, true},   // fits exactly
        {0, 5, 1000, 1005, true},
    };
    for (const auto& c : cases) {
        owned o(8, 2, c.maximum);
        ASSERT_NE(dynarray_append(&o.buf, nullptr, c.first), nullptr);
        void* r = dynarray_append(&o.buf, nullptr, c.second);
        EXPECT_EQ(r != nullptr, c.second_appends) << c.maximum << " " << c.first << "+" << c.second;
        EXPECT_EQ(o.buf.count, c.count_after_second);
    }
}

TEST(MemBuf, RefusesImpossibleRequestsAndKeepsTheData) {
    owned o(64, 8);
    const std::uint64_t v = 0x1122334455667788ull;
    ASSERT_NE(dynarray_append(&o.buf, &v, 1), nullptr);
    const void* data = o.buf.data;
    const std::int32_t capacity = o.buf.capacity;
    const std::size_t refused[] = {0, static_cast<std::size_t>(INT32_MAX) + 1, static_cast<std::size_t>(INT32_MAX),
                                   static_cast<std::size_t>(INT32_MAX) / 8};
    for (std::size_t n : refused) {
        EXPECT_EQ(dynarray_append(&o.buf, nullptr, n), nullptr) << n;
        EXPECT_EQ(o.buf.count, 1);
        EXPECT_EQ(o.buf.data, data);
        EXPECT_EQ(o.buf.capacity, capacity);
    }
    EXPECT_EQ(*membuf_at<std::uint64_t>(o.buf, 0), v);
}

TEST(MemBuf, FreeEmptiesButKeepsTheShape) {
    owned o(32, 4, 10);
    ASSERT_NE(dynarray_append(&o.buf, nullptr, 3), nullptr);
    membuf_free(&o.buf);
    EXPECT_EQ(o.buf.data, nullptr);
    EXPECT_EQ(o.buf.count, 0);
    EXPECT_EQ(o.buf.capacity, 0);
    EXPECT_EQ(o.buf.increment, 32);
    EXPECT_EQ(o.buf.element_size, 4u);
    EXPECT_NE(dynarray_append(&o.buf, nullptr, 1), nullptr);
}

}  // namespace
