// Damage written into a fresh HFS+ image (one made by the formatter's test
// support), for the checker's tests: two header counts a repair mends, and
// a catalog leaf no repair mends.
//
//   hfs_damage::addToFreeCount(image);   // fsck_hfs and hfsplus-check fail, a repair mends it
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "systools/newfs_hfs/fixtures/hfs_fixture.h"

namespace hfs_damage {

inline std::uint32_t bigEndian32(const std::vector<std::uint8_t>& b)
{
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// The volume header's free-block count raised by 5.
inline void addToFreeCount(const std::string& image)
{
    auto bytes = hfs_test::read_bytes(image, 1024 + 0x30, 4);
    hfs_test::write_bytes(image, 1024 + 0x30, {bytes[0], bytes[1], bytes[2], static_cast<std::uint8_t>(bytes[3] + 5)});
}

// The volume header's file count raised by 3.
inline void addToFileCount(const std::string& image)
{
    auto bytes = hfs_test::read_bytes(image, 1024 + 0x20, 4);
    hfs_test::write_bytes(image, 1024 + 0x20, {bytes[0], bytes[1], bytes[2], static_cast<std::uint8_t>(bytes[3] + 3)});
}

// The catalog's first leaf node claims a height other than 1: the B-tree
// itself is damaged, which no repair mends.
inline void breakCatalogLeaf(const std::string& image)
{
    const std::uint64_t blockSize = bigEndian32(hfs_test::read_bytes(image, 1024 + 0x28, 4));
    const std::uint64_t catalog = bigEndian32(hfs_test::read_bytes(image, 1024 + 0x120, 4)) * blockSize;
    // The header record follows the 14-byte node descriptor of node 0.
    const std::uint64_t firstLeaf = bigEndian32(hfs_test::read_bytes(image, catalog + 14 + 10, 4));
    const auto size = hfs_test::read_bytes(image, catalog + 14 + 18, 2);
    const std::uint64_t nodeSize = (std::uint64_t{size[0]} << 8) | size[1];
    hfs_test::write_bytes(image, catalog + firstLeaf * nodeSize + 9, {5});
}

} // namespace hfs_damage
