// "COMPACT [-q|--quiet]": slides the volume's movable data down towards
// its start, so that the free space gathers after the data.
//
// From the first free block after the data that is already packed, each
// cycle (hfsplus_defrag_task.h) fills the copy zone at the front with the next
// allocated extents in block order. What stays where it is: the special
// files, the journal, blocks the bitmap marks in use that no file owns,
// and extents whose move would leave a record with more extents than it
// holds; data above them moves into the free space around them.
#pragma once

#include "vldefrag/Tasks/hfsplus_defrag_task.h"

#include <cstdint>

namespace vldefrag {

class compact_task : public HFSPlusDefragTask {
public:
    compact_task(HFSPlusVolume* volume, std::vector<std::string> arguments, double interval);
    void run() override;

    // The task body without its start and done lines and without the gate.
    bool compact(VLDefragError* error) { return moveData(error); }

private:
    int getSourceEntry(HFSPlusSourceEntry* out, VLDefragError* error) override;
    bool putSourceEntry(const HFSPlusSourceEntry& piece, VLDefragError* error) override;
    bool skipSourceEntry(const HFSPlusSourceEntry& piece, VLDefragError* error) override;
    void updateSource() override;
    bool startsHere(const HFSPlusExtentMapEntry* entry, bool* here, VLDefragError* error) override;
    // No allocated extent after the cursor in this window.
    int none_in_window(VLDefragError* error);

    // The cursor: where the current source extent begins (0 before the
    // first), its length when it was taken, consecutive fruitless searches
    // and the piece still to move.
    std::uint32_t start_block_ = 0;
    std::uint32_t block_count_ = 0;
    std::uint32_t retries_ = 0;
    HFSPlusSourceEntry piece_;
};

} // namespace vldefrag
