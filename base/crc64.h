// CRC-64 with the ECMA-182 polynomial (0x42F0E1EBA9EA3693), not reflected,
// most significant bit first: the value of the byte-at-a-time table
// method, computed eight bytes at a step through eight tables. `crc`
// carries a running value; the caller applies its variant's initial value
// and final inversion (CRC-64/WE: both all ones).
//
//   std::uint64_t we = ~KT::crc64_ecma182(text.data(), text.size());
#pragma once

#include <cstddef>
#include <cstdint>

namespace KT {

std::uint64_t crc64_ecma182(const void* data, std::size_t length, std::uint64_t crc = ~std::uint64_t{0});

} // namespace KT
