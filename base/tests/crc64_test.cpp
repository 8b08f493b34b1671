// CRC-64 over the ECMA-182 polynomial: the published check value of
// CRC-64/WE, and the table method against a bit-by-bit reference for every
// length and alignment around the eight-byte steps.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/crc64.h"

namespace {

// Bit by bit, most significant first: the definition of the checksum.
std::uint64_t bitwise(const std::string& bytes, std::uint64_t crc)
{
    for (unsigned char c : bytes) {
        crc ^= static_cast<std::uint64_t>(c) << 56;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & (1ull << 63)) ? (crc << 1) ^ 0x42F0E1EBA9EA3693ull : crc << 1;
    }
    return crc;
}

TEST(Crc64, TheCheckValueOfCrc64We)
{
    EXPECT_EQ(~KT::crc64_ecma182("123456789", 9), 0x62EC59E3F1A4F00Aull);
    EXPECT_EQ(~KT::crc64_ecma182("", 0), 0u);
}

TEST(Crc64, EveryLengthAndAlignmentGivesTheBitByBitValue)
{
    std::string bytes(300, '\0');
    std::uint32_t x = 12345;
    for (auto& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    for (std::size_t offset = 0; offset < 8; ++offset)
        for (std::size_t length = 0; length + offset <= 80; ++length) {
            const std::string part = bytes.substr(offset, length);
            ASSERT_EQ(KT::crc64_ecma182(part.data(), part.size()), bitwise(part, ~0ull)) << offset << " " << length;
        }
    // A running value carries over from one call to the next.
    const std::uint64_t first = KT::crc64_ecma182(bytes.data(), 101);
    EXPECT_EQ(KT::crc64_ecma182(bytes.data() + 101, 199, first), bitwise(bytes, ~0ull));
    EXPECT_EQ(KT::crc64_ecma182(bytes.data(), bytes.size(), 0), bitwise(bytes, 0));
}

} // namespace
