// The defragmenter's two in-memory maps of a volume's blocks.
//
// extent_map describes a window [start, end) of the volume as a gapless
// sequence of typed entries (immutable, free, allocated), each with the
// owning file and fork; an entry runs to the next entry's start. It is
// filled from the catalog and the special files, edited as data moves, and
// drops entries from its end when it would hold more than its capacity.
//
//   extent_map map(0, total_blocks);
//   map.insert(40, 8, cnid, extent_info(kExtentAllocated, 0), &error);
//   std::uint32_t length = 0;
//   for (auto* e = map.first_entry(&length); e; e = map.next_entry(e, &length)) ...
//
// free_map collects the free runs of the allocation bitmap above a block,
// largest first, and hands them out to data that must leave a range.
#pragma once

#include "vldefrag/HFSPlus/skiplist.h"
#include "vldefrag/defrag_error.h"

#include <cstdint>
#include <functional>

namespace vldefrag {


enum extent_type : std::uint8_t { kExtentImmutable = 0, kExtentFree = 1, kExtentAllocated = 2 };

// An entry's info: type in bits 24-31, fork byte (0 data, 0xFF resource) in
// bits 16-23.
constexpr std::uint32_t extent_info(std::uint8_t type, std::uint8_t fork)
{
    return std::uint32_t{type} << 24 | std::uint32_t{fork} << 16;
}
constexpr std::uint8_t info_type(std::uint32_t info) { return static_cast<std::uint8_t>(info >> 24); }
constexpr std::uint8_t info_fork(std::uint32_t info) { return static_cast<std::uint8_t>(info >> 16); }
constexpr std::uint32_t kFreeInfo = extent_info(kExtentFree, 0);

struct extent_map_entry {
    std::uint32_t startBlock;
    std::uint32_t cnid;
    std::uint32_t info;
};
static_assert(sizeof(extent_map_entry) == 12);

class extent_map {
public:
    static constexpr std::uint64_t kDefaultCapacity = 262144;
    static constexpr std::uint64_t kBytesPerEntry = 32;

    // The window [start, end), one free entry over all of it, the default
    // capacity in force. `end` above `start`.
    extent_map(std::uint32_t start, std::uint32_t end, r250* levels = nullptr);

    std::uint32_t start_block() const { return start_; }
    std::uint32_t end_block() const { return end_; }
    std::uint32_t block_count() const { return end_ - start_; }
    std::uint32_t data_block_total() const { return data_block_total_; }
    std::uint32_t block_count_for_type(std::uint8_t type) const;
    std::uint64_t entry_count() const { return count_; }

    // 0 lifts the limit; otherwise the capacity is bytes / 32 entries (more
    // than 32 bytes) and entries leave from the end until it holds.
    void limit_memory_usage_to(std::uint64_t bytes);

    // Marks [block, block + count) as owned (type immutable or allocated).
    // The range is clipped to the window; it must lie in one free entry.
    bool insert(std::uint32_t block, std::uint32_t count, std::uint32_t cnid, std::uint32_t info, VLDefragError* error);
    // Turns [block, block + count) (clipped) into free space, merging it
    // with free neighbours.
    bool remove_range(std::uint32_t block, std::uint32_t count, VLDefragError* error);
    // Removes the first entry; the window then starts after it.
    bool remove_entry(const extent_map_entry* entry, VLDefragError* error);
    // Drops everything before `block` from the window.
    bool remove_to_block(std::uint32_t block, VLDefragError* error);

    const extent_map_entry* find_entry(std::uint32_t block, std::uint32_t* length) const;
    const extent_map_entry* first_entry(std::uint32_t* length) const;
    const extent_map_entry* next_entry(const extent_map_entry* after, std::uint32_t* length) const;
    std::uint32_t block_count_for_entry(const extent_map_entry* entry) const;

    // Whether every type counter equals the sum of its entries' lengths
    // (diagnostic; the debug log gets the figures when they differ).
    bool validate(bool verbose) const;
    void dump() const;

private:
    extent_map_entry* entry_at(std::uint32_t block) const;
    extent_map_entry* last_entry() const;
    std::uint32_t end_of(const extent_map_entry* e) const;
    extent_map_entry* split(extent_map_entry* e, std::uint32_t at, VLDefragError* error);
    void unlink(extent_map_entry* e);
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

struct free_map_entry {
    std::uint32_t start;
    std::uint32_t count;
};

class free_map {
public:
    // The allocation bitmap as the map reads it: the length of the run of
    // set (or clear) bits from `start`, at most `count`.
    using bitmap_runs = std::function<bool(bool set, std::uint32_t start, std::uint32_t count, std::uint32_t* run,
                                           VLDefragError* error)>;

    // Reads the bitmap's free runs from `start` up to `total_blocks`,
    // keeping the `capacity` largest (0: all) and stopping once one run
    // alone holds `desired` blocks. Errors leave `ok()` false.
    free_map(std::uint32_t start, std::uint32_t total_blocks, std::uint32_t desired, std::uint64_t capacity,
             const bitmap_runs& bitmap, VLDefragError* error, r250* levels = nullptr);

    bool ok() const { return ok_; }
    std::uint32_t block_count() const { return blocks_; }
    std::uint64_t entry_count() const { return count_; }

    bool insert(std::uint32_t start, std::uint32_t count, VLDefragError* error);
    // The start of the largest run; *count becomes what was granted (at
    // most the run's length). 0 with the error when the map is empty.
    std::uint32_t allocate(std::uint32_t* count, VLDefragError* error);

    const free_map_entry* first_entry() const;
    const free_map_entry* next_entry(const free_map_entry* after) const;
    void delete_entry(const free_map_entry* entry);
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
