#include "base/crc64.h"

#include <array>
#include <cstring>

namespace {

constexpr std::uint64_t kPolynomial = 0x42F0E1EBA9EA3693ull;

// kTables[0] is the table of one byte; kTables[k] holds the value of a byte
// followed by k zero bytes, so that eight bytes are taken in one step with
// the same result as eight steps of one byte ("slicing by eight").
using Table = std::array<std::uint64_t, 256>;

constexpr std::array<Table, 8> makeTables()
{
    std::array<Table, 8> tables{};
    for (std::uint64_t i = 0; i < 256; ++i) {
        std::uint64_t crc = i << 56;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & (1ull << 63)) ? (crc << 1) ^ kPolynomial : crc << 1;
        tables[0][i] = crc;
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (std::size_t i = 0; i < 256; ++i)
            tables[k][i] = (tables[k - 1][i] << 8) ^ tables[0][tables[k - 1][i] >> 56];
    return tables;
}

constexpr std::array<Table, 8> kTables = makeTables();

} // namespace

std::uint64_t KT::crc64_ecma182(const void* data, std::size_t length, std::uint64_t crc)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    const auto& t = kTables;
    for (; length >= 8; length -= 8, p += 8) {
        // The next eight bytes, the first one the most significant.
        std::uint64_t word = 0;
        for (int i = 0; i < 8; ++i) word = (word << 8) | p[i];
        const std::uint64_t x = crc ^ word;
        crc = t[7][x >> 56] ^ t[6][(x >> 48) & 0xFF] ^ t[5][(x >> 40) & 0xFF] ^ t[4][(x >> 32) & 0xFF] ^
              t[3][(x >> 24) & 0xFF] ^ t[2][(x >> 16) & 0xFF] ^ t[1][(x >> 8) & 0xFF] ^ t[0][x & 0xFF];
    }
    for (std::size_t i = 0; i < length; ++i) crc = t[0][((crc >> 56) ^ p[i]) & 0xFF] ^ (crc << 8);
    return crc;
}
