// The volume tag: a 64-bit value that vlfs keeps, big-endian, in the 8
// bytes that end 8 bytes before the end of the device (device size - 16 to
// device size - 9), inside the last 512 bytes that HFS+ leaves unused.
// Header rewrites leave those bytes alone, so a tag outlives a new volume
// identifier.
#pragma once

#include "hfsvolume/hfs_volume.h"

#include <cstdint>

inline constexpr std::uint64_t kVolumeTagEndOffset = 16;  // bytes before the device's end

// 0 when the device holds `tag`; 2 when it holds another value or the read
// fails; ENOTSUP for allocation blocks below 1024 bytes.
int hfs_volume_check_tag(const hfs_volume* volume, std::uint64_t tag);

// Writes `tag` by rewriting the device's last allocation block, and flushes
// it; 0, or 2 when the read, the write or the flush fails; ENOTSUP for
// allocation blocks below 1024 bytes.
int hfs_volume_set_tag(const hfs_volume* volume, std::uint64_t tag);
