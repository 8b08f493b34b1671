// Binary size units, for sizes of volumes, partitions and buffers.
//
//     const std::uint64_t size = 64 * KT::kMiB;
#pragma once

#include <cstdint>

namespace KT {

inline constexpr std::uint64_t kKiB = 1ull << 10;
inline constexpr std::uint64_t kMiB = 1ull << 20;
inline constexpr std::uint64_t kGiB = 1ull << 30;

}  // namespace KT
