/*
 * Keeps a window of volume blocks as a gapless, ordered run of entries in a skip list. An entry
 * stores only its start block; its length comes from the next entry's start, or from end_ for the
 * last one, so adding or unlinking an entry silently resizes its predecessor. Edits therefore find
 * the entry covering a block, split it at the range's edges, retype the middle piece and, when
 * freeing, merge it with free neighbours. The per-type block counters and the entry count are
 * adjusted by hand alongside each such step and must stay in line with the list, which validate
 * checks.
 */
#include "vldefrag/HFSPlus/hfsplus_extent_map.h"

#include "vldefrag/NFKit/nf_debug.h"
#include "vldefrag/NFKit/nf_string_utilities.h"

#include <algorithm>
#include <cstdlib>

namespace vldefrag {
namespace {

// Passed to internal_error together with a number that differs for each check, so a report shows
// which consistency test failed.
constexpr const char* kMapUnit = "HFSPlus/HFSPlusExtentMap";

// For broken preconditions, and for allocation failure in the constructor, which has no error
// parameter. It logs and aborts, so callers need no code path after it.
[[noreturn]] void programming_error(const char* what)
{
    NFDebugLog(kPanic, "%s\n", what);
    NFDebugBacktrace(kPanic, 1);
    std::abort();
}

// Compares instead of subtracting, because the difference of two unsigned 32-bit block numbers
// need not fit in an int.
int compare_start(const void* a, const void* b)
{
    const auto sa = static_cast<const HFSPlusExtentMapEntry*>(a)->startBlock;
    const auto sb = static_cast<const HFSPlusExtentMapEntry*>(b)->startBlock;
    return sa < sb ? -1 : sa > sb ? 1 : 0;
}

// The entry that holds a block: the last one that starts at or before it.
struct block_probe {
    const skiplist* list;
    std::uint32_t block;
    std::uint32_t end;
};

// Returns 1 when the record starts after the block, 0 when it covers the block and -1 when it ends
// at or before it. The end must be read from the successor, so the probe carries the list and the
// window's end for the last entry. With starts 0, 40 and 48, block 45 gives 0 at the entry
// starting at 40.
int search_block(const void* record, const void* value)
{
    const auto* e = static_cast<const HFSPlusExtentMapEntry*>(record);
    const auto* probe = static_cast<const block_probe*>(value);
    if (probe->block < e->startBlock) return 1;
    const auto* next = static_cast<const HFSPlusExtentMapEntry*>(skiplist_next(probe->list, record));
    const std::uint32_t end = next ? next->startBlock : probe->end;
    return probe->block < end ? 0 : -1;
}

} // namespace

// --- extent map -----------------------------------------------------------------

HFSPlusExtentMap::HFSPlusExtentMap(std::uint32_t start, std::uint32_t end, r250* levels)
    : list_(skiplist_create(12, sizeof(HFSPlusExtentMapEntry), compare_start, levels)), start_(start),
      end_(std::max(start, end))
{
    if (!list_) programming_error("Out of memory.");
    // An empty window, including one whose end was given below its start, gets no entry at all;
    // insert then reports an error for a nonzero count.
    if (end_ == start_) return;
    auto* e = static_cast<HFSPlusExtentMapEntry*>(skiplist_new_node(list_.get()));
    if (!e) programming_error("Out of memory.");
    *e = {start_, 0, kFreeInfo};
    skiplist_insert(list_.get(), e);
    count_ = 1;
    counters_[kExtentFree] = end_ - start_;
}

std::uint32_t HFSPlusExtentMap::blockCountForType(std::uint8_t type) const
{
    if (type > kExtentAllocated) programming_error("extent type out of range");
    return counters_[type];
}

void HFSPlusExtentMap::limitMemoryUsageTo(std::uint64_t bytes)
{
    // Zero is the stored mark for no limit, so the division below must not yield it; the check for
    // more than kBytesPerEntry ensures that. For example, 100 bytes give a capacity of 3 entries.
    if (bytes == 0) {
        capacity_ = 0;
        return;
    }
    if (bytes <= kBytesPerEntry) programming_error("extent map memory limit too small");
    capacity_ = bytes / kBytesPerEntry;
    while (count_ > capacity_) clip_last_extent();
}

std::uint32_t HFSPlusExtentMap::end_of(const HFSPlusExtentMapEntry* e) const
{
    const auto* next = static_cast<const HFSPlusExtentMapEntry*>(skiplist_next(list_.get(), e));
    return next ? next->startBlock : end_;
}

std::uint32_t HFSPlusExtentMap::blockCountForEntry(const HFSPlusExtentMapEntry* entry) const
{
    return end_of(entry) - entry->startBlock;
}

// The window's end goes into the probe because the last entry has no successor to bound it. A
// block outside the window matches no entry.
HFSPlusExtentMapEntry* HFSPlusExtentMap::entry_at(std::uint32_t block) const
{
    block_probe probe{list_.get(), block, end_};
    return static_cast<HFSPlusExtentMapEntry*>(skiplist_search(list_.get(), search_block, &probe));
}

// The length is written only when an entry is found; otherwise the caller's variable keeps its old
// value. The returned pointer lasts until an edit unlinks that entry.
const HFSPlusExtentMapEntry* HFSPlusExtentMap::findEntry(std::uint32_t block, std::uint32_t* length) const
{
    const HFSPlusExtentMapEntry* e = entry_at(block);
    if (e && length) *length = blockCountForEntry(e);
    return e;
}

const HFSPlusExtentMapEntry* HFSPlusExtentMap::firstEntry(std::uint32_t* length) const
{
    const auto* e = static_cast<const HFSPlusExtentMapEntry*>(skiplist_first(list_.get()));
    if (e && length) *length = blockCountForEntry(e);
    return e;
}

// A null argument starts the iteration from the first entry.
const HFSPlusExtentMapEntry* HFSPlusExtentMap::nextEntry(const HFSPlusExtentMapEntry* after,
                                                         std::uint32_t* length) const
{
    if (!after) return firstEntry(length);
    const auto* e = static_cast<const HFSPlusExtentMapEntry*>(skiplist_next(list_.get(), after));
    if (e && length) *length = blockCountForEntry(e);
    return e;
}

HFSPlusExtentMapEntry* HFSPlusExtentMap::last_entry() const
{
    // The entry holding the last block of the window.
    return end_ > start_ ? entry_at(end_ - 1) : nullptr;
}

// Cuts an entry in two at a block strictly inside it. The tail copies owner and type, and the head
// shortens by itself because the tail now follows it. The blocks keep their type, so the counters
// stay as they are; a caller that retypes either half must adjust them.
HFSPlusExtentMapEntry* HFSPlusExtentMap::split(HFSPlusExtentMapEntry* e, std::uint32_t at, VLDefragError* error)
{
    auto* tail = static_cast<HFSPlusExtentMapEntry*>(skiplist_new_node(list_.get()));
    if (!tail) return fail(error, make_error("Out of memory.")), nullptr;
    *tail = {at, e->cnid, e->info};
    skiplist_insert(list_.get(), tail);
    ++count_;
    return tail;
}

// The entry leaves the list before its memory is released, and the pointer is dead afterwards.
// Counters are left to the caller, since the blocks may either pass to the preceding entry or
// leave the window.
void HFSPlusExtentMap::unlink(HFSPlusExtentMapEntry* e)
{
    skiplist_delete(list_.get(), e);
    skiplist_free_node(list_.get(), e);
    --count_;
}

// Gives up the window's tail to save an entry: end_ moves back to the last entry's start, so those
// blocks are no longer described at all. The counter is reduced first, while end_ and the entry
// still give the length.
void HFSPlusExtentMap::clip_last_extent()
{
    HFSPlusExtentMapEntry* last = last_entry();
    if (!last) return;
    counters_[info_type(last->info)] -= end_ - last->startBlock;
    end_ = last->startBlock;
    unlink(last);
}

bool HFSPlusExtentMap::clip(std::uint32_t* block, std::uint32_t* count) const
{
    // The sum is taken in 64 bits so that a range reaching past the 32-bit limit cannot wrap. In a
    // window of 100 to 200, block 90 with count 20 becomes block 100 with count 10.
    std::uint64_t b = *block, e = std::uint64_t{*block} + *count;
    if (*count == 0 || e <= start_ || b >= end_) return false;
    b = std::max<std::uint64_t>(b, start_);
    e = std::min<std::uint64_t>(e, end_);
    *block = static_cast<std::uint32_t>(b);
    *count = static_cast<std::uint32_t>(e - b);
    return true;
}

// Carves the range out of one free entry, back edge first and then front. In a free window of 0 to
// 100, inserting 8 blocks at 40 splits at 48, then at 40, leaving free 0-40, owned 40-48 and free
// 48-100, with counters of 92 free and 8 owned.
bool HFSPlusExtentMap::insert(std::uint32_t block, std::uint32_t count, std::uint32_t cnid, HFSPlusExtentInfo info,
                              VLDefragError* error)
{
    if (info > 0x2FFFFFFu) programming_error("extent info type out of range");
    if (count == 0) return true;
    if (count_ == 0) return fail(error, internal_error(kMapUnit, 153));
    // Added before clipping, so this total also takes in blocks outside the window, and
    // removeRange does not lower it again.
    if (info_type(info) == kExtentAllocated) data_block_total_ += count;
    if (!clip(&block, &count)) return true;
    HFSPlusExtentMapEntry* d = entry_at(block);
    if (!d) return fail(error, internal_error(kMapUnit, 180));
    const std::uint32_t d_end = end_of(d);
    if (d->info != kFreeInfo || std::uint64_t{block} + count > d_end) {
        return fail(error, make_error("Invalid overlapping extent with start block = %1$u, block count = %2$u, CNID "
                                      "%3$u, and next free extent start of %4$u.",
                                      {std::to_string(block), std::to_string(count), std::to_string(cnid),
                                       std::to_string(d_end)}));
    }
    if (d_end > block + count && !split(d, block + count, error)) return false;
    if (end_of(d) != block + count) return fail(error, internal_error(kMapUnit, 198));
    // Takes the whole remaining piece off the free counter; if a free head stays in front of the
    // range, its blocks are added back below, also when the split fails.
    counters_[kExtentFree] -= end_of(d) - d->startBlock;
    HFSPlusExtentMapEntry* owner = d;
    if (d->startBlock == block) {
        d->cnid = cnid;
        d->info = info;
    } else {
        owner = split(d, block, error);
        if (!owner) {
            counters_[kExtentFree] += end_of(d) - d->startBlock;
            return false;
        }
        owner->cnid = cnid;
        owner->info = info;
        counters_[kExtentFree] += end_of(d) - d->startBlock;
    }
    // The counters must be complete before entries are clipped, since clipping subtracts from
    // them. The clipped entries may include the one just inserted, and the call still succeeds.
    counters_[info_type(info)] += count;
    while (capacity_ != 0 && count_ > capacity_) clip_last_extent();
    return true;
}

// Walks the range entry by entry, so it may span several owners and free gaps. Owned entries are
// trimmed to the range by splitting, then freed and merged.
bool HFSPlusExtentMap::removeRange(std::uint32_t block, std::uint32_t count, VLDefragError* error)
{
    if (!clip(&block, &count)) return true;
    std::uint32_t m = block;
    std::uint32_t remaining = count;
    while (remaining > 0) {
        HFSPlusExtentMapEntry* d = entry_at(m);
        if (!d) return fail(error, internal_error(kMapUnit, 275));
        if (d->info == kFreeInfo) {
            // Measured from m, not from the entry's start, because an earlier merge can leave m
            // inside a larger free entry.
            const std::uint32_t skip = std::min(remaining, end_of(d) - m);
            m += skip;
            remaining -= skip;
            continue;
        }
        if (d->startBlock < m) {
            d = split(d, m, error);
            if (!d) return false;
            if (d->startBlock != m) return fail(error, internal_error(kMapUnit, 302));
        }
        if (end_of(d) - m > remaining) {
            if (!split(d, m + remaining, error)) return false;
            if (end_of(d) - m > remaining) return fail(error, internal_error(kMapUnit, 318));
        }
        // Saved before merging, because absorbing the successor lengthens d and merging backwards
        // releases it.
        const std::uint32_t freed = end_of(d) - d->startBlock;
        counters_[info_type(d->info)] -= freed;
        counters_[kExtentFree] += freed;
        d->cnid = 0;
        d->info = kFreeInfo;
        if (auto* next = static_cast<HFSPlusExtentMapEntry*>(skiplist_next(list_.get(), d));
            next && next->info == kFreeInfo)
            unlink(next);
        // Freeing 40-48 between free 0-40 and 48-100 first unlinks the entry at 48, then the one
        // at 40, leaving one entry from 0 to 100. The start_ test keeps the lookup inside the
        // window.
        if (d->startBlock > start_) {
            HFSPlusExtentMapEntry* before = entry_at(d->startBlock - 1);
            if (before && before != d && before->info == kFreeInfo) unlink(d);
        }
        m += freed;
        remaining -= freed;
    }
    return true;
}

// Accepts only the first entry: unlinking a later one would hand its blocks to the predecessor
// instead of dropping them.
bool HFSPlusExtentMap::removeEntry(const HFSPlusExtentMapEntry* entry, VLDefragError* error)
{
    auto* first = static_cast<HFSPlusExtentMapEntry*>(skiplist_first(list_.get()));
    if (!first || first != entry) return fail(error, internal_error(kMapUnit, 367));
    const std::uint32_t end = end_of(first);
    counters_[info_type(first->info)] -= end - first->startBlock;
    start_ = end;
    unlink(first);
    return true;
}

// With a first entry of 10-30 and block 20, the counter falls by 10 and the entry becomes 20-30. A
// block at or beyond the window's end empties the map.
bool HFSPlusExtentMap::removeToBlock(std::uint32_t block, VLDefragError* error)
{
    while (auto* first = static_cast<HFSPlusExtentMapEntry*>(skiplist_first(list_.get()))) {
        if (first->startBlock >= block) break;
        if (end_of(first) > block) {
            counters_[info_type(first->info)] -= block - first->startBlock;
            // The entry keeps its place in the order: nothing starts
            // between its old start and `block`.
            first->startBlock = block;
            start_ = block;
            break;
        }
        if (!removeEntry(first, error)) return false;
    }
    return true;
}

bool HFSPlusExtentMap::validate(bool verbose) const
{
    // Entries with a type beyond the three known ones are added to slot 0, which keeps the index
    // inside the array.
    std::uint64_t sums[3] = {0, 0, 0};
    for (auto* e = firstEntry(nullptr); e; e = nextEntry(e, nullptr))
        sums[info_type(e->info) <= kExtentAllocated ? info_type(e->info) : 0] += blockCountForEntry(e);
    const bool same = sums[0] == counters_[0] && sums[1] == counters_[1] && sums[2] == counters_[2];
    if (verbose || !same) {
        NFDebugLog(kDebug, "_dataBlockTotal = %08X\n", data_block_total_);
        NFDebugLog(kDebug, "immutable = %08X vs %08X\n", counters_[0], static_cast<unsigned>(sums[0]));
        NFDebugLog(kDebug, "unalloced = %08X vs %08X\n", counters_[1], static_cast<unsigned>(sums[1]));
        NFDebugLog(kDebug, "allocated = %08X vs %08X\n", counters_[2], static_cast<unsigned>(sums[2]));
    }
    return same;
}

void HFSPlusExtentMap::dump() const
{
    NFDebugLog(kDebug, "--------\n");
    NFDebugLog(kDebug, "extent count: %lu (%s)\n", static_cast<unsigned long>(count_),
               stringWithPrettySize(count_ * kBytesPerEntry).c_str());
    NFDebugLog(kDebug, "block range: %08X - %08X\n", start_, end_ - 1);
    std::uint32_t length = 0;
    for (auto* e = firstEntry(&length); e; e = nextEntry(e, &length))
        NFDebugLog(kDebug, "start = %08X, count = %08X, cnid = %08X, info = %02X %06X\n", e->startBlock, length,
                   e->cnid, info_type(e->info), e->info & 0xFFFFFFu);
}

} // namespace vldefrag
