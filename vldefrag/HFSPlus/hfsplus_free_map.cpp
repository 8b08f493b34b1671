/*
 * Keeps runs of free blocks in a skip list ordered by length, so that the head is the run to hand
 * out next. The constructor fills it by walking the allocation bitmap in alternating clear and set
 * runs; allocate takes the head and returns the unused tail through insert. The totals of entries
 * and blocks change only in insert and deleteEntry, so a node that entered or left the list any
 * other way would make them wrong. With a non-zero capacity, insert also drops the smallest runs.
 */
#include "vldefrag/HFSPlus/hfsplus_free_map.h"

#include "vldefrag/HFSPlus/hfsplus_extent_map.h"
#include "vldefrag/NFKit/nf_debug.h"
#include "vldefrag/NFKit/nf_string_utilities.h"

namespace vldefrag {
namespace {

// Larger counts first, equal counts by start.
int compare_free(const void* a, const void* b)
{
    // The tie on start gives two runs of equal length a definite order, so a search in the list
    // can tell them apart. The fields are unsigned, so they are compared and not subtracted.
    const auto* x = static_cast<const HFSPlusFreeMapEntry*>(a);
    const auto* y = static_cast<const HFSPlusFreeMapEntry*>(b);
    if (x->count != y->count) return x->count > y->count ? -1 : 1;
    return x->start < y->start ? -1 : x->start > y->start ? 1 : 0;
}

} // namespace

HFSPlusFreeMap::HFSPlusFreeMap(std::uint32_t start, std::uint32_t total_blocks, std::uint32_t desired,
                               std::uint64_t capacity, const bitmap_runs& bitmap, VLDefragError* error, r250* levels)
    : list_(skiplist_create(6, sizeof(HFSPlusFreeMapEntry), compare_free, levels)), start_(start), capacity_(capacity)
{
    if (!list_) {
        fail(error, make_error("Out of memory."));
        return;
    }
    if (start >= total_blocks) {
        fail(error, make_error("Invalid allocation bitmap block = %1$u.", {std::to_string(start)}));
        return;
    }
    // Each turn asks for clear bits first and for set bits only when there are none. From block
    // 10, with 4 clear bits and then 6 set ones, the entry {10, 4} is inserted, p moves to 14, the
    // next turn finds no clear run, and the set run takes p to 20.
    std::uint32_t p = start;
    while (p < total_blocks) {
        std::uint32_t run = 0;
        if (!bitmap(false, p, total_blocks - p, &run, error)) return;
        if (run > 0) {
            if (!insert(p, run, error)) return;
            p += run;
            // The head is the longest run, so looking at it alone answers whether any single run
            // is long enough; the rest of the bitmap is then left unread.
            if (const HFSPlusFreeMapEntry* largest = firstEntry(); largest && largest->count >= desired) break;
            continue;
        }
        if (!bitmap(true, p, total_blocks - p, &run, error)) return;
        // Neither a clear nor a set run at p means no progress, and the loop would repeat forever
        // without this exit.
        if (run == 0) {
            fail(error, make_error("Invalid state for allocation bitmap block = %1$u.", {std::to_string(p)}));
            return;
        }
        p += run;
    }
    // Reached after a full walk or the early stop; the error returns above leave the flag false.
    ok_ = true;
}

bool HFSPlusFreeMap::insert(std::uint32_t start, std::uint32_t count, VLDefragError* error)
{
    auto* e = static_cast<HFSPlusFreeMapEntry*>(skiplist_new_node(list_.get()));
    if (!e) return fail(error, make_error("Out of memory."));
    *e = {start, count};
    // The new entry takes part in the clipping below, so when the list is full and this run is the
    // smallest, it is itself the one dropped.
    skiplist_insert(list_.get(), e);
    ++count_;
    blocks_ += count;
    while (capacity_ != 0 && count_ > capacity_) clip_last_entry();
    return true;
}

std::uint32_t HFSPlusFreeMap::allocate(std::uint32_t* count, VLDefragError* error)
{
    const HFSPlusFreeMapEntry* x = firstEntry();
    if (!x) return fail(error, make_error("The amount of free space is insufficient.")), 0;
    // The entry is copied because deleteEntry frees the node that x points to.
    const HFSPlusFreeMapEntry taken = *x;
    deleteEntry(x);
    // With {100, 50} at the head, a request for 20 returns 100 and puts {120, 30} back, while a
    // request for 80 returns 100 and lowers *count to 50. The head has already left the list, so
    // the remainder takes its place without exceeding the capacity.
    if (*count >= taken.count) {
        *count = taken.count;
    } else if (!insert(taken.start + *count, taken.count - *count, error)) {
        return 0;
    }
    return taken.start;
}

const HFSPlusFreeMapEntry* HFSPlusFreeMap::firstEntry() const
{
    return static_cast<const HFSPlusFreeMapEntry*>(skiplist_first(list_.get()));
}

const HFSPlusFreeMapEntry* HFSPlusFreeMap::nextEntry(const HFSPlusFreeMapEntry* after) const
{
    if (!after) return firstEntry();
    return static_cast<const HFSPlusFreeMapEntry*>(skiplist_next(list_.get(), after));
}

void HFSPlusFreeMap::deleteEntry(const HFSPlusFreeMapEntry* entry)
{
    auto* e = const_cast<HFSPlusFreeMapEntry*>(entry);
    // An entry that is not in the list leaves the totals alone.
    if (!skiplist_delete(list_.get(), e)) return;
    --count_;
    // The length must be read before the node is freed on the next line.
    blocks_ -= e->count;
    skiplist_free_node(list_.get(), e);
}

void HFSPlusFreeMap::clip_last_entry()
{
    // The list is walked from the head to its end, so a clip costs time in proportion to the
    // number of entries. Among the shortest runs, the one with the highest start goes.
    const HFSPlusFreeMapEntry* last = nullptr;
    for (const HFSPlusFreeMapEntry* e = firstEntry(); e; e = nextEntry(e)) last = e;
    if (last) deleteEntry(last);
}

void HFSPlusFreeMap::dump(std::uint32_t block_size) const
{
    NFDebugLog(kDebug, "--------\n");
    NFDebugLog(kDebug, "entry count: %lu (%s)\n", static_cast<unsigned long>(count_),
               stringWithPrettySize(count_ * HFSPlusExtentMap::kBytesPerEntry).c_str());
    NFDebugLog(kDebug, "block count: %lu (%s)\n", static_cast<unsigned long>(blocks_),
               stringWithPrettySize(std::uint64_t{blocks_} * block_size).c_str());
    for (const HFSPlusFreeMapEntry* e = firstEntry(); e; e = nextEntry(e))
        NFDebugLog(kDebug, "count = %08X, start = %08X (%s)\n", e->count, e->start,
                   stringWithPrettySize(std::uint64_t{e->count} * block_size).c_str());
}

} // namespace vldefrag
