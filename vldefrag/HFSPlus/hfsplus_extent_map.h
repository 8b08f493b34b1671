// The defragmenter's map of a window of a volume's blocks.
//
// HFSPlusExtentMap describes a window [start, end) of the volume as a gapless
// sequence of typed entries (immutable, free, allocated), each with the
// owning file and fork; an entry runs to the next entry's start. It is
// filled from the catalog and the special files, edited as data moves, and
// drops entries from its end when it would hold more than its capacity.
//
//   HFSPlusExtentMap map(0, total_blocks);
//   map.insert(40, 8, cnid, extent_info(kExtentAllocated, 0), &error);
//   std::uint32_t length = 0;
//   for (auto* e = map.firstEntry(&length); e; e = map.nextEntry(e, &length)) ...
#pragma once

#include "vldefrag/HFSPlus/skiplist.h"
#include "vldefrag/defrag_error.h"

#include <cstdint>

namespace vldefrag {

enum extent_type : std::uint8_t { kExtentImmutable = 0, kExtentFree = 1, kExtentAllocated = 2 };

// An entry's info: type in bits 24-31, fork byte (0 data, 0xFF resource) in
// bits 16-23.
using HFSPlusExtentInfo = std::uint32_t;
constexpr HFSPlusExtentInfo extent_info(std::uint8_t type, std::uint8_t fork)
{
    return HFSPlusExtentInfo{type} << 24 | HFSPlusExtentInfo{fork} << 16;
}
constexpr std::uint8_t info_type(HFSPlusExtentInfo info)
{
    return static_cast<std::uint8_t>(info >> 24);
}
constexpr std::uint8_t info_fork(HFSPlusExtentInfo info)
{
    return static_cast<std::uint8_t>(info >> 16);
}
constexpr HFSPlusExtentInfo kFreeInfo = extent_info(kExtentFree, 0);

struct HFSPlusExtentMapEntry {
    std::uint32_t startBlock;
    std::uint32_t cnid;
    HFSPlusExtentInfo info;
};
static_assert(sizeof(HFSPlusExtentMapEntry) == 12);

class HFSPlusExtentMap {
public:
    static constexpr std::uint64_t kDefaultCapacity = 262144;
    static constexpr std::uint64_t kBytesPerEntry = 32;

    // The window [start, end), one free entry over all of it, the default
    // capacity in force. `end` above `start`.
    HFSPlusExtentMap(std::uint32_t start, std::uint32_t end, r250* levels = nullptr);

    std::uint32_t startBlock() const { return start_; }
    std::uint32_t endBlock() const { return end_; }
    std::uint32_t blockCount() const { return end_ - start_; }
    std::uint32_t dataBlockTotal() const { return data_block_total_; }
    std::uint32_t blockCountForType(std::uint8_t type) const;
    std::uint64_t entryCount() const { return count_; }

    // 0 lifts the limit; otherwise the capacity is bytes / 32 entries (more
    // than 32 bytes) and entries leave from the end until it holds.
    void limitMemoryUsageTo(std::uint64_t bytes);

    // Marks [block, block + count) as owned (type immutable or allocated).
    // The range is clipped to the window; it must lie in one free entry.
    bool insert(std::uint32_t block, std::uint32_t count, std::uint32_t cnid, HFSPlusExtentInfo info,
                VLDefragError* error);
    // Turns [block, block + count) (clipped) into free space, merging it
    // with free neighbours.
    bool removeRange(std::uint32_t block, std::uint32_t count, VLDefragError* error);
    // Removes the first entry; the window then starts after it.
    bool removeEntry(const HFSPlusExtentMapEntry* entry, VLDefragError* error);
    // Drops everything before `block` from the window.
    bool removeToBlock(std::uint32_t block, VLDefragError* error);

    const HFSPlusExtentMapEntry* findEntry(std::uint32_t block, std::uint32_t* length) const;
    const HFSPlusExtentMapEntry* firstEntry(std::uint32_t* length) const;
    const HFSPlusExtentMapEntry* nextEntry(const HFSPlusExtentMapEntry* after, std::uint32_t* length) const;
    std::uint32_t blockCountForEntry(const HFSPlusExtentMapEntry* entry) const;

    // Whether every type counter equals the sum of its entries' lengths
    // (diagnostic; the debug log gets the figures when they differ).
    bool validate(bool verbose) const;
    void dump() const;

private:
    HFSPlusExtentMapEntry* entry_at(std::uint32_t block) const;
    HFSPlusExtentMapEntry* last_entry() const;
    std::uint32_t end_of(const HFSPlusExtentMapEntry* e) const;
    HFSPlusExtentMapEntry* split(HFSPlusExtentMapEntry* e, std::uint32_t at, VLDefragError* error);
    void unlink(HFSPlusExtentMapEntry* e);
    void clip_last_extent();
    // Clips [*block, *block + *count) to the window; false when nothing of
    // it lies inside.
    bool clip(std::uint32_t* block, std::uint32_t* count) const;

    skiplist_ptr list_;
    std::uint32_t start_;
    std::uint32_t end_;
    std::uint32_t data_block_total_ = 0;
    std::uint32_t counters_[3] = {0, 0, 0};
    std::uint64_t capacity_ = kDefaultCapacity;
    std::uint64_t count_ = 0;
};

} // namespace vldefrag
