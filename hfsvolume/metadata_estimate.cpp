#include "hfsvolume/metadata_estimate.h"
#include "base/byte_units.h"

namespace {

constexpr std::uint64_t kKiB = 1ull << 10;
using KT::kMiB;
using KT::kGiB;
constexpr std::uint64_t kTiB = 1ull << 40;

std::uint64_t power_of_two_at_least(std::uint64_t n)
{
    std::uint64_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

} // namespace

// Integer arithmetic throughout: the terms grow with the volume's size in
// GiB (G) and in hundreds of GiB (H) and with its bitmap (E, less the
// rounding L); the sum T becomes T + B - (T mod 8 B^2) - 1 and is then cut
// down to whole allocation blocks.
std::uint64_t KTHFSMetadataEstimate(std::uint64_t volumeSize, std::uint32_t blockSize)
{
    // Above 1 GiB (no HFS+ block size) 8 B^2 no longer fits 64 bits.
    if (blockSize == 0 || blockSize > (1u << 30)) return 0;
    const std::uint64_t S = volumeSize;
    const std::uint64_t B = blockSize;
    const std::uint64_t G = S / kGiB;
    const std::uint64_t H = S / (100 * kGiB);
    const std::uint64_t E = (S / B) / 8 + B;
    const std::uint64_t L = ((S / B) / 8 + B - 1) % B;
    const std::uint64_t Z1 = (G * 10 * kMiB < kGiB ? G * 10 * kMiB : kGiB) | 255;
    const std::uint64_t Z2 = H < 31 ? (H + 1) * 4 * kMiB : 128 * kMiB;
    const std::uint64_t Z3 = H < 63 ? (H + 1) * 8 * kMiB : 512 * kMiB;
    std::uint64_t C = S < 103 * kGiB ? G * 5 * kMiB : 512 * kMiB;
    if (C < 11 * kMiB) C = 10 * kMiB;
    std::uint64_t A1 = S < 8 * kTiB ? G * 256 : 2 * kMiB;
    if (A1 < 2304) A1 = 2048;
    std::uint64_t A2 = S < 8 * kTiB ? G * 32 : 256 * kKiB;
    if (A2 < 2080) A2 = 2048;
    const std::uint64_t P1 = power_of_two_at_least(A1);
    const std::uint64_t P2 = power_of_two_at_least(A2);
    std::uint64_t T = E + Z1 + 8 * B * B + Z2 + Z3 + C + 64 * (P1 - 1 + P2 - 1) - L - 1;
    T = T + B - (T % (8 * B * B)) - 1;
    return T - (T % B);
}
