/*
 * Loads a fork's extent records, applies moves to a flat copy of its descriptors, and writes the
 * result back into the same records. The records stay as read while moves gather in a separate
 * list, so an update can compare old and new blocks to decide what to mark in use and what to
 * free. Before writing, the moved list is fitted back into the existing records, and a list that
 * does not fit is refused. Emptying a fork takes its own path, which clears the record before
 * freeing the blocks.
 */
#include "vldefrag/HFSPlus/hfsplus_fork_extents.h"

#include "vldefrag/NFKit/nf_debug.h"

#include <algorithm>

namespace vldefrag {

namespace {

constexpr const char* kForkUnit = "HFSPlus/HFSPlusForkExtents";

using range = std::pair<std::uint64_t, std::uint64_t>;  // [first, end)

// Empty descriptors are dropped, and the end is computed in 64 bits so that start plus count
// cannot wrap. The order by start is what lets subtract cut from left to right.
std::vector<range> sorted_ranges(const std::vector<HFSPlusExtentDescriptor>& extents)
{
    std::vector<range> out;
    for (const HFSPlusExtentDescriptor& e : extents)
        if (e.start != 0 && e.count != 0) out.push_back({e.start, std::uint64_t{e.start} + e.count});
    std::sort(out.begin(), out.end());
    return out;
}

// The blocks of `a` that are not in `b`, as runs.
std::vector<range> subtract(const std::vector<HFSPlusExtentDescriptor>& a,
                            const std::vector<HFSPlusExtentDescriptor>& b)
{
    const std::vector<range> x = sorted_ranges(a), y = sorted_ranges(b);
    std::vector<range> out;
    // r is a copy that shrinks as cuts are taken from its front. [10, 20) cut by [12, 14) and [18,
    // 25) gives [10, 12), then [14, 18); the front then stands at 25, past the end, so no tail is
    // added.
    for (range r : x) {
        for (const range& cut : y) {
            if (cut.second <= r.first || cut.first >= r.second) continue;
            if (cut.first > r.first) out.push_back({r.first, cut.first});
            r.first = std::max(r.first, cut.second);
            if (r.first >= r.second) break;
        }
        if (r.first < r.second) out.push_back(r);
    }
    return out;
}

// Narrowing is lossless here: every range passed in is a descriptor's range or a piece of one, so
// start and length fit 32 bits.
std::vector<std::pair<std::uint32_t, std::uint32_t>> as_runs(const std::vector<range>& ranges)
{
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const range& r : ranges)
        out.push_back({static_cast<std::uint32_t>(r.first), static_cast<std::uint32_t>(r.second - r.first)});
    return out;
}

std::uint64_t block_sum(const std::vector<HFSPlusExtentDescriptor>& extents)
{
    std::uint64_t n = 0;
    for (const HFSPlusExtentDescriptor& e : extents) n += e.count;
    return n;
}

} // namespace

// A special file has only a data fork, any other file a data or a resource fork. The object is
// handed out only once all its records have been read, so a caller never holds a partial list.
std::unique_ptr<HFSPlusForkExtents> HFSPlusForkExtents::initWithVolume(HFSPlusVolume& owner, std::uint32_t file_id,
                                                                       std::uint8_t fork_type, VLDefragError* error)
{
    std::unique_ptr<HFSPlusForkExtents> f(new HFSPlusForkExtents(owner, file_id, fork_type));
    f->special_ = HFSPlusVolume::isSpecialFile(file_id);
    if (f->special_ && fork_type != kDataFork) {
        fail(error, internal_error(kForkUnit, 76));
        return nullptr;
    }
    if (!f->special_ && fork_type != kDataFork && fork_type != kResourceFork) {
        fail(error, make_error("File ID = %1$u (%2$@) has invalid fork type = %3$u.",
                               {std::to_string(file_id), f->name(), std::to_string(fork_type)}));
        return nullptr;
    }
    if (!f->read_records(error)) return nullptr;
    return f;
}

// Serves error messages only. A failed lookup gives an empty name and puts its error in a local,
// so it cannot replace the error being reported.
std::string HFSPlusForkExtents::name() const
{
    if (file_id_ == 0) return {};
    HFSPlusCatalogRecord record;
    VLDefragError ignored;
    if (volume_.catalog().copyRecord(&record, file_id_, &ignored) && record.type == kFileRecord) return record.name;
    return {};
}

// Gathers records until their blocks add up to the fork's total. The fork data gives record 0,
// whose start block stays 0; each further record must begin exactly at the fork block where the
// previous ones end.
bool HFSPlusForkExtents::read_records(VLDefragError* error)
{
    if (special_) {
        const HFSPlusForkData* fork = volume_.hostForkData(file_id_);
        if (!fork) return fail(error, internal_error(kForkUnit, 540));
        fork_ = *fork;
    } else {
        HFSPlusCatalogRecord record;
        if (!volume_.catalog().copyRecord(&record, file_id_, error)) return false;
        if (record.type != kFileRecord) {
            return fail(error, make_error("File ID = %1$u (%2$@) could not be found. The catalog file may be corrupt.",
                                          {std::to_string(file_id_), name()}));
        }
        fork_ = fork_type_ == kDataFork ? record.file.dataFork : record.file.resourceFork;
    }
    record first;
    std::copy(std::begin(fork_.extents), std::end(fork_.extents), first.extents);
    records_.push_back(first);
    // Counting stops once the total is reached, so descriptors after that point add nothing to the
    // sum.
    auto sum_of = [](const record& r, std::uint64_t sum, std::uint64_t total) {
        for (const HFSPlusExtentDescriptor& e : r.extents) {
            if (sum >= total) break;
            if (e.start != 0 && e.count != 0) sum += e.count;
        }
        return sum;
    };
    std::uint64_t sum = sum_of(first, 0, fork_.totalBlocks);
    while (sum < fork_.totalBlocks) {
        record r;
        // Fits 32 bits, because the loop runs only while sum is below the 32-bit total.
        std::uint32_t block = static_cast<std::uint32_t>(sum);
        if (!volume_.extents().copyExtentRecord(r.extents, &block, file_id_, fork_type_, error)) return false;
        // The lookup may return an earlier record than the one wanted, so the key is compared too.
        // If the first record covers 100 of 150 blocks, a record keyed 90 is refused and one keyed
        // 100 accepted.
        if (r.extents[0].start == 0 || block != sum) {
            return fail(error, make_error("Extents for file ID = %1$u (%2$@) could not be found. The extents overflow "
                                          "file may be corrupt.",
                                          {std::to_string(file_id_), name()}));
        }
        r.start_block = block;
        const std::uint64_t before = sum;
        sum = sum_of(r, sum, fork_.totalBlocks);
        // A record that adds no blocks would make the loop look up the same key again without end.
        if (sum == before) {
            return fail(error, make_error("Extents for file ID = %1$u (%2$@) could not be found. The extents overflow "
                                          "file may be corrupt.",
                                          {std::to_string(file_id_), name()}));
        }
        records_.push_back(r);
    }
    return true;
}

std::vector<HFSPlusExtentDescriptor> HFSPlusForkExtents::modifiedDescriptors() const
{
    if (modified_) return moved_;
    std::vector<HFSPlusExtentDescriptor> out;
    for (const record& r : records_)
        for (const HFSPlusExtentDescriptor& e : r.extents)
            if (e.start != 0 && e.count != 0) out.push_back(e);
    return out;
}

std::vector<HFSPlusExtentDescriptor> HFSPlusForkExtents::copyExtentDescriptors(std::uint32_t block) const
{
    std::vector<HFSPlusExtentDescriptor> out;
    for (const record& r : records_) {
        for (const HFSPlusExtentDescriptor& e : r.extents) {
            if (e.start == 0 || e.count == 0) continue;
            const std::uint64_t end = std::uint64_t{e.start} + e.count;
            // For block 120, a descriptor of 50 blocks at 100 becomes 30 blocks at 120, while one
            // that ends at 120 is left out.
            if (end <= block) continue;
            if (e.start >= block) out.push_back(e);
            else out.push_back({block, static_cast<std::uint32_t>(end - block)});
        }
    }
    return out;
}

VLDefragError HFSPlusForkExtents::range_error(std::uint32_t from, std::uint32_t count)
{
    return make_error("Invalid extent range with start block = %1$u and block count = %2$u encountered when "
                      "processing file ID = %3$u (%4$@).",
                      {std::to_string(from), std::to_string(count), std::to_string(file_id_), name()});
}

// The list stays in file order; a move splits a descriptor where needed and changes only the start
// of the piece that moved. Because the search runs over the moved list, `from` is where the blocks
// lie after earlier moves, not where they were read. Moving 20 blocks from 110 to 500 turns {100,
// 50} into {100, 10}, {500, 20}, {130, 20}.
bool HFSPlusForkExtents::move(std::uint32_t from, std::uint32_t to, std::uint32_t count, VLDefragError* error)
{
    if (count == 0) return true;
    if (!modified_) {
        // The copy must be taken before modified_ is set, since modifiedDescriptors would
        // otherwise return the still empty moved_.
        moved_ = modifiedDescriptors();
        modified_ = true;
    }
    auto it = std::find_if(moved_.begin(), moved_.end(), [&](const HFSPlusExtentDescriptor& e) {
        return from >= e.start && from - e.start < e.count;
    });
    if (it == moved_.end() || std::uint64_t{from} + count > std::uint64_t{it->start} + it->count)
        return fail(error, range_error(from, count));
    // Cuts off the part before `from`. The insertion can reallocate the vector, so `it` is taken
    // anew from its result and then points at the tail.
    if (it->start < from) {
        const HFSPlusExtentDescriptor tail{from, it->count - (from - it->start)};
        it->count = from - it->start;
        it = moved_.insert(it + 1, tail);
        if (it->start != from) return fail(error, internal_error(kForkUnit, 270));
    }
    // Cuts off the part behind the range; stepping back one from the inserted tail returns to the
    // piece to move.
    if (it->count > count) {
        const HFSPlusExtentDescriptor tail{from + count, it->count - count};
        it->count = count;
        it = moved_.insert(it + 1, tail) - 1;
    }
    if (it->start != from || it->count != count) return fail(error, internal_error(kForkUnit, 304));
    it->start = to;
    return true;
}

// records_ is left alone, because update_deleted still needs the old extents to know which blocks
// to free.
void HFSPlusForkExtents::deleteAllExtents()
{
    moved_.clear();
    modified_ = true;
    deleted_ = true;
}

std::vector<HFSPlusExtentDescriptor> HFSPlusForkExtents::merged(const std::vector<HFSPlusExtentDescriptor>& descriptors)
{
    std::vector<HFSPlusExtentDescriptor> out;
    for (const HFSPlusExtentDescriptor& e : descriptors) {
        if (e.start == 0 || e.count == 0) continue;
        // Only neighbours in file order are joined: {10, 5}, {15, 3} becomes {10, 8}, but {15, 3},
        // {10, 5} stays as two. A join whose count would exceed 32 bits is not made.
        if (!out.empty() && std::uint64_t{out.back().start} + out.back().count == e.start &&
            std::uint64_t{out.back().count} + e.count <= 0xFFFFFFFFu)
            out.back().count += e.count;
        else
            out.push_back(e);
    }
    return out;
}

std::vector<HFSPlusForkExtents::record> HFSPlusForkExtents::new_records() const
{
    // Every record keeps the fork block it begins at, which is its key in
    // the extents overflow B-tree: the moved descriptors that fall inside
    // it are joined where adjacent and must fit its eight slots. A list
    // that cannot be laid out so gives no records.
    std::vector<std::vector<HFSPlusExtentDescriptor>> parts(records_.size());
    // `at` is the fork block the next descriptor begins at, and r the record that covers it. With
    // records keyed 0 and 100, descriptors of 60, 40 and 30 blocks begin at 0, 60 and 100, so the
    // first two go to record 0 and the third to record 1.
    std::uint64_t at = 0;
    std::size_t r = 0;
    for (const HFSPlusExtentDescriptor& e : moved_) {
        if (e.start == 0 || e.count == 0) continue;
        while (r + 1 < records_.size() && at >= records_[r + 1].start_block) ++r;
        // Moves only split descriptors, so none crosses into the next
        // record; one that does is refused rather than repacked.
        if (r + 1 < records_.size() && at + e.count > records_[r + 1].start_block) return {};
        parts[r].push_back(e);
        at += e.count;
    }
    std::vector<record> fresh(records_.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::vector<HFSPlusExtentDescriptor> joined = merged(parts[i]);
        // Joining comes before the count, so a record cut into more than eight pieces still fits
        // if enough of them lie next to each other on the volume.
        if (joined.empty() || joined.size() > kHFSPlusExtentDensity) return {};
        fresh[i].start_block = records_[i].start_block;
        std::copy(joined.begin(), joined.end(), fresh[i].extents);
    }
    return fresh;
}

bool HFSPlusForkExtents::rewritableInPlace() const
{
    if (!modified_) return true;
    // A fork emptied keeps only its catalog record: one with records in the
    // extents overflow file would have to lose them.
    if (deleted_) return !special_ && records_.size() == 1;
    // Only records that keep their keys are rewritten in place: the same
    // number of records, each beginning at the same fork block, so that no
    // record is added to or removed from the extents overflow B-tree and
    // its structure never changes.
    // A special file's extents live in the volume headers; only those
    // without extents overflow records are rewritten, and never the
    // allocation file, whose new place would have to hold the bits that
    // mark that place in use before it is copied there, nor the startup
    // file, which a boot loader finds by its blocks.
    if (special_ && (records_.size() != 1 || (file_id_ != kCatalogFileID && file_id_ != kExtentsFileID &&
                                              file_id_ != kAttributesFileID)))
        return false;
    const std::vector<record> fresh = new_records();
    // The empty list that new_records gives on failure is caught by the size test, as a loaded
    // fork has at least record 0. The block totals must agree as well, so a rewrite never changes
    // the fork's length in blocks.
    if (fresh.size() != records_.size() || block_sum(moved_) != block_sum(copyExtentDescriptors(0))) return false;
    for (std::size_t i = 0; i < fresh.size(); ++i)
        if (fresh[i].start_block != records_[i].start_block) return false;
    return true;
}

bool HFSPlusForkExtents::update(VLDefragError* error)
{
    if (!modified_) return true;
    if (!rewritableInPlace()) {
        return fail(error, make_error("The extent records of file ID = %1$u (%2$@) cannot be rewritten in place.",
                                      {std::to_string(file_id_), name()}));
    }
    if (deleted_) return update_deleted(error);
    // Both lists and the new records are worked out before the loop below, which overwrites
    // records_, the source of `before`.
    const std::vector<HFSPlusExtentDescriptor> before = copyExtentDescriptors(0);
    const std::vector<HFSPlusExtentDescriptor> after = merged(moved_);
    const std::vector<record> fresh = new_records();
    HFSPlusAllocation& bitmap = volume_.allocation();
    // Only blocks the fork did not already hold are marked. Going from {100, 10} to {105, 10}
    // marks 110 to 114 here and frees 100 to 104 at the end; 105 to 109 stay marked throughout.
    if (!bitmap.markRuns(as_runs(subtract(after, before)), true, error) || !volume_.sync(error)) return false;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        // A record whose eight slots are unchanged is not written.
        if (std::equal(std::begin(fresh[i].extents), std::end(fresh[i].extents), std::begin(records_[i].extents),
                       [](const HFSPlusExtentDescriptor& a, const HFSPlusExtentDescriptor& b) {
                           return a.start == b.start && a.count == b.count;
                       }))
            continue;
        // Record 0 goes to the volume for a special file and to the catalog for any other; later
        // records go to the extents overflow file under their unchanged key.
        const bool ok = i == 0 ? special_ ? volume_.updateForkExtents(fresh[0].extents, file_id_, error)
                                          : volume_.catalog().updateForkExtents(fresh[i].extents, file_id_, fork_type_,
                                                                                false, error)
                               : volume_.extents().updateExtentRecord(fresh[i].extents, fresh[i].start_block, file_id_,
                                                                      fork_type_, error);
        if (!ok) return false;
        // The copy in memory follows each successful write, so after a failure it still shows the
        // records written so far.
        records_[i] = fresh[i];
        if (i == 0) std::copy(std::begin(fresh[0].extents), std::end(fresh[0].extents), fork_.extents);
    }
    if (!volume_.sync(error)) return false;
    if (!bitmap.markRuns(as_runs(subtract(before, after)), false, error) || !volume_.sync(error)) return false;
    modified_ = false;
    moved_.clear();
    return true;
}

bool HFSPlusForkExtents::update_deleted(VLDefragError* error)
{
    // The record first: a stop after it leaves blocks marked in use that
    // nothing owns, never a fork whose blocks are marked free.
    const std::vector<HFSPlusExtentDescriptor> before = copyExtentDescriptors(0);
    const HFSPlusExtentRecord2 none{};
    if (!volume_.catalog().updateForkExtents(none, file_id_, fork_type_, true, error) || !volume_.sync(error))
        return false;
    // rewritableInPlace has made sure that this is the only record. Its old extents are already in
    // `before`, so it can be cleared ahead of the freeing.
    records_[0] = record{};
    fork_ = HFSPlusForkData{};
    modified_ = deleted_ = false;
    const std::uint64_t freed = block_sum(before);
    // Nothing is kept, so the whole old list is freed without a subtraction. The volume's free
    // count is raised last, by the same number of blocks.
    if (!volume_.allocation().markRuns(as_runs(sorted_ranges(before)), false, error) || !volume_.sync(error))
        return false;
    return volume_.addFreeBlocks(static_cast<std::uint32_t>(freed), error);
}

} // namespace vldefrag
