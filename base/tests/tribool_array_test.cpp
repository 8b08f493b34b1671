// The packed two-bit array: where each element's bits lie in its byte, that
// neighbours keep their values, and the range errors.
#include <gtest/gtest.h>

#include <initializer_list>
#include <stdexcept>
#include <string>

#include "base/tribool_array.h"

namespace {

TEST(TriboolArray, PacksFourElementsPerByteMostSignificantFirst)
{
    struct Case {
        std::uint64_t index;
        int value;
        std::size_t byte;
        std::uint8_t expected;
    };
    // Each element set alone in a fresh array of ten: the byte that changes
    // and the bits it then holds.
    for (const Case& c : {Case{0, 1, 0, 0x40}, Case{0, 2, 0, 0x80}, Case{1, 1, 0, 0x10}, Case{2, 2, 0, 0x08},
                          Case{3, 1, 0, 0x01}, Case{3, 3, 0, 0x03}, Case{4, 2, 1, 0x80}, Case{9, 1, 2, 0x10}}) {
        SCOPED_TRACE("element " + std::to_string(c.index) + " = " + std::to_string(c.value));
        KT::TriboolArray a(10);
        ASSERT_EQ(a.storage().size(), 3u) << "ceil(10 / 4) bytes";
        a.set(c.index, c.value);
        for (std::size_t b = 0; b < a.storage().size(); ++b)
            EXPECT_EQ(a.storage().data()[b], b == c.byte ? c.expected : 0) << "byte " << b;
        for (std::uint64_t i = 0; i < a.count(); ++i) EXPECT_EQ(a.get(i), i == c.index ? c.value : 0) << i;
    }
}

TEST(TriboolArray, OverwritingAnElementKeepsItsNeighbours)
{
    KT::TriboolArray a(8);
    for (std::uint64_t i = 0; i < 8; ++i) a.set(i, static_cast<int>(i % 3));
    a.set(5, 0);
    a.set(2, 1);
    const int expected[] = {0, 1, 1, 0, 1, 0, 0, 1};
    for (std::uint64_t i = 0; i < 8; ++i) EXPECT_EQ(a.get(i), expected[i]) << i;
    // 0 1 1 0 | 1 0 0 1, two bits each.
    EXPECT_EQ(a.storage().data()[0], 0x14);
    EXPECT_EQ(a.storage().data()[1], 0x41);
}

TEST(TriboolArray, IndexesAtOrPastTheCountRaise)
{
    for (const std::uint64_t count : std::initializer_list<std::uint64_t>{0, 1, 5, 8}) {
        KT::TriboolArray a(count);
        EXPECT_EQ(a.storage().size(), (count + 3) / 4);
        for (const std::uint64_t index : std::initializer_list<std::uint64_t>{count, count + 1, count + 4, ~0ull}) {
            SCOPED_TRACE(std::to_string(index) + " of " + std::to_string(count));
            try {
                a.set(index, 1);
                ADD_FAILURE() << "set did not raise";
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), "tribool index out of range");
            }
            EXPECT_THROW((void)a.get(index), std::out_of_range);
        }
        if (count > 0) {
            EXPECT_NO_THROW(a.set(count - 1, 2));
        }
    }
}

} // namespace
