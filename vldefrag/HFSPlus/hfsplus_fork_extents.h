// The complete extent list of one fork, the moves made to it in memory and
// the write-back of the changed list.
//
//   auto fork = HFSPlusForkExtents::initWithVolume(volume, cnid, kDataFork, &error);
//   fork->move(old_start, new_start, count, &error);   // in memory only
//   fork->update(&error);                              // bitmap, catalog, overflow records
//
// update() writes in the order that keeps the volume readable if the
// process stops between two writes: the new blocks are marked in use
// first, then the records that point to them are written, then the blocks
// no longer used are marked free. A stop in between leaves blocks marked
// in use that no file owns (a checker's repair frees them), never a file
// whose blocks are marked free or whose records point to the wrong data.
#pragma once

#include "vldefrag/HFSPlus/hfsplus_volume.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vldefrag {

class HFSPlusForkExtents {
public:
    // Reads the fork's records: the catalog record (or the volume header for
    // a special file) and every extents overflow record. Null with the error
    // when the file or a record cannot be found.
    static std::unique_ptr<HFSPlusForkExtents> initWithVolume(HFSPlusVolume& owner, std::uint32_t file_id,
                                                              std::uint8_t fork_type, VLDefragError* error);

    std::uint32_t fileID() const { return file_id_; }
    std::uint8_t forkType() const { return fork_type_; }
    bool specialFile() const { return special_; }
    std::uint32_t totalBlocks() const { return fork_.totalBlocks; }
    std::size_t recordCount() const { return records_.size(); }

    // The non-empty descriptors as read, in file order, that end after
    // volume block `block`; one that holds `block` is cut to start there.
    // Moves made since the last update are not seen.
    std::vector<HFSPlusExtentDescriptor> copyExtentDescriptors(std::uint32_t block) const;
    // The list with the moves made so far (the list as read before any).
    std::vector<HFSPlusExtentDescriptor> modifiedDescriptors() const;

    // Records that [from, from + count) of the fork now lies at `to`. The
    // range must lie inside one descriptor.
    bool move(std::uint32_t from, std::uint32_t to, std::uint32_t count, VLDefragError* error);
    // The fork loses all its extents and its length at the next update,
    // which frees its blocks in the bitmap and the volume header's count
    // (a fork with extents overflow records is refused: they would have
    // to leave the B-tree).
    void deleteAllExtents();

    // Whether update() can write the moved list: every record keeps its key
    // (no extents overflow record has to be added or removed) and the
    // descriptors that fall in it, adjacent ones joined, fit its slots.
    bool rewritableInPlace() const;
    // Writes the moved list back (nothing when nothing moved). A list that
    // is not rewritable in place is refused before anything is written.
    bool update(VLDefragError* error);

    // Adjacent descriptors joined; the records they fill, eight a record.
    static std::vector<HFSPlusExtentDescriptor> merged(const std::vector<HFSPlusExtentDescriptor>& descriptors);

private:
    HFSPlusForkExtents(HFSPlusVolume& owner, std::uint32_t file_id, std::uint8_t fork_type)
        : volume_(owner), file_id_(file_id), fork_type_(fork_type)
    {
    }
    bool read_records(VLDefragError* error);
    bool update_deleted(VLDefragError* error);
    struct record;
    std::vector<record> new_records() const;
    std::string name() const;
    VLDefragError range_error(std::uint32_t from, std::uint32_t count);

    HFSPlusVolume& volume_;
    std::uint32_t file_id_;
    std::uint8_t fork_type_;
    bool special_ = false;
    HFSPlusForkData fork_{};
    // Records as read: record 0 from the fork data, then each overflow
    // record with the fork block it begins at.
    struct record {
        std::uint32_t start_block = 0;
        HFSPlusExtentDescriptor extents[kHFSPlusExtentDensity] = {};
    };
    std::vector<record> records_;
    bool modified_ = false;
    bool deleted_ = false;
    std::vector<HFSPlusExtentDescriptor> moved_;
};

} // namespace vldefrag
