#pragma once

#include "vldefrag/HFSPlus/hfsplus_btree_file.h"

#include <cstdint>
#include <functional>

namespace vldefrag {

// The extents overflow file: the extent records of forks beyond their
// first eight extents, keyed by file ID, fork and start block.
class HFSPlusExtents : public HFSPlusBTreeFile {
public:
    HFSPlusExtents(HFSPlusVolume* owner, const HFSPlusForkData* fork);
    bool open(VLDefragError* error);
    int compare(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b, std::size_t b_size) const override;

    // The record of the fork whose start block is the largest one not above
    // *block; *block becomes its start block. Without one the record's first
    // extent stays zero and *block is unchanged.
    bool copyExtentRecord(HFSPlusExtentRecord2 out, std::uint32_t* block, std::uint32_t file_id, std::uint8_t fork_type,
                          VLDefragError* error);
    // Rewrites the descriptors of the record with exactly this key in place
    // (its leaf node is written at once); an error when there is none.
    bool updateExtentRecord(const HFSPlusExtentRecord2 record, std::uint32_t start_block, std::uint32_t file_id,
                            std::uint8_t fork_type, VLDefragError* error);
};

// Every extent of a fork, from its fork data and then from the extents
// overflow file while the extents seen cover fewer blocks than the fork's
// total; extents with a start or count of 0 are skipped. An overflow
// record that is missing, or that does not begin where the extents seen so
// far end, fails with "Overflow extent record missing.".
bool walk_fork_extents(HFSPlusExtents& extents, std::uint32_t file_id, std::uint8_t fork_type,
                       const HFSPlusForkData& fork, const std::function<void(const HFSPlusExtentDescriptor&)>& visit,
                       VLDefragError* error);

} // namespace vldefrag
