/*
 * Declares the attributes file as a B-tree file that brings its own key order by overriding the
 * comparison of raw keys.
 */
#pragma once

#include "vldefrag/HFSPlus/hfsplus_btree_file.h"

#include <cstddef>
#include <cstdint>

namespace vldefrag {

// The attributes file.
class HFSPlusAttributes : public HFSPlusBTreeFile {
public:
    HFSPlusAttributes(HFSPlusVolume* owner, const HFSPlusForkData* fork);
    bool open(VLDefragError* error);
    int compare(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b, std::size_t b_size) const override;
};

} // namespace vldefrag
