// Size estimate of the metadata zone that HFS+ keeps at the start of large
// journaled volumes (the hot-file area, extents, catalog and attributes
// growth room, journal), in bytes.
#pragma once

#include <cstdint>

// The estimate for a volume of `volumeSize` bytes with allocation blocks of
// `blockSize` bytes: a multiple of blockSize. 0 when blockSize is 0 or above 1 GiB
// (the format's largest block).
std::uint64_t KTHFSMetadataEstimate(std::uint64_t volumeSize, std::uint32_t blockSize);
