// The defragmenter's map of free space: HFSPlusFreeMap collects the free runs of
// the allocation bitmap above a block, largest first, and hands them out to
// data that must leave a range.
#pragma once

#include "vldefrag/HFSPlus/skiplist.h"
#include "vldefrag/defrag_error.h"

#include <cstdint>
#include <functional>

namespace vldefrag {

struct HFSPlusFreeMapEntry {
    std::uint32_t start;
    std::uint32_t count;
};

class HFSPlusFreeMap {
public:
    // The allocation bitmap as the map reads it: the length of the run of
    // set (or clear) bits from `start`, at most `count`.
    using bitmap_runs = std::function<bool(bool set, std::uint32_t start, std::uint32_t count, std::uint32_t* run,
                                           VLDefragError* error)>;

    // Reads the bitmap's free runs from `start` up to `total_blocks`,
    // keeping the `capacity` largest (0: all) and stopping once one run
    // alone holds `desired` blocks. Errors leave `ok()` false.
    HFSPlusFreeMap(std::uint32_t start, std::uint32_t total_blocks, std::uint32_t desired, std::uint64_t capacity,
                   const bitmap_runs& bitmap, VLDefragError* error, r250* levels = nullptr);

    bool ok() const { return ok_; }
    std::uint32_t blockCount() const { return blocks_; }
    std::uint64_t entryCount() const { return count_; }

    bool insert(std::uint32_t start, std::uint32_t count, VLDefragError* error);
    // The start of the largest run; *count becomes what was granted (at
    // most the run's length). 0 with the error when the map is empty.
    std::uint32_t allocate(std::uint32_t* count, VLDefragError* error);

    const HFSPlusFreeMapEntry* firstEntry() const;
    const HFSPlusFreeMapEntry* nextEntry(const HFSPlusFreeMapEntry* after) const;
    void deleteEntry(const HFSPlusFreeMapEntry* entry);
    void dump(std::uint32_t block_size) const;

private:
    void clip_last_entry();

    skiplist_ptr list_;
    std::uint32_t start_;
    std::uint32_t blocks_ = 0;
    std::uint64_t capacity_;
    std::uint64_t count_ = 0;
    bool ok_ = false;
};

} // namespace vldefrag
