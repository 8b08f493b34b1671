/*
 * Moves data towards the front of the volume in cycles, using a map of one window of blocks at a
 * time. moveData prepares the strategy, finds the starting point and calls run(), where each cycle
 * chooses a copy zone at the window's front, moves foreign data out of it and fills it with the
 * pieces that the derived task supplies. Moves are first collected in a copy list and in pending
 * fork records, then carried out together by perform_copy_list. The window map, the list of
 * extents that must stay and the count of free blocks beyond the window have to agree with the
 * volume after each cycle, since the next zone is sized from them.
 */
#include "vldefrag/Tasks/hfsplus_defrag_task.h"

#include "vldefrag/Tasks/compact_task.h"
#include "vldefrag/Tasks/defragment_task.h"

#include "vldefrag/HFSPlus/hfsplus_free_map.h"
#include "vldefrag/NFKit/nf_debug.h"
#include "vldefrag/Tasks/volume_map.h"

#include <algorithm>

namespace vldefrag {

namespace {


bool of_type(const HFSPlusExtentMapEntry* e, std::uint8_t type)
{
    return info_type(e->info) == type;
}

// Marks a range owned in the window; a window that has been used up (the
// front reached its end) has nothing left to mark.
bool insert_owned(HFSPlusExtentMap& map, std::uint32_t start, std::uint32_t count, std::uint32_t cnid,
                  std::uint32_t info, VLDefragError* error)
{
    if (map.entryCount() == 0) return true;
    return map.insert(start, count, cnid, info, error);
}

} // namespace

std::unique_ptr<HFSPlusDefragTask> HFSPlusDefragTask::initWithVolume(HFSPlusVolume* volume, bool compact,
                                                                     std::vector<std::string> arguments,
                                                                     double interval)
{
    if (compact) return std::make_unique<compact_task>(volume, std::move(arguments), interval);
    return std::make_unique<defragment_task>(volume, std::move(arguments), interval);
}

HFSPlusDefragTask::HFSPlusDefragTask(HFSPlusVolume* volume, std::string name, std::vector<std::string> arguments,
                                     double interval)
    : VLDefragTask(volume, std::move(name), std::move(arguments), interval), mover_(*volume)
{
    const auto& h = volume->volumeHeader();
    // A move takes as many blocks as it frees, so the figure holds through the moves. A strategy
    // that frees blocks beforehand has to set it again.
    allocated_blocks_ = h.totalBlocks.get() - h.freeBlocks.get();
}

HFSPlusDefragTask::~HFSPlusDefragTask() = default;

// Counts the blocks of a range that lie past the window. For a window ending at 1000, the range
// 990+30 gives 20. Without a map the whole range counts.
std::uint32_t HFSPlusDefragTask::beyond_window(std::uint32_t start, std::uint32_t count) const
{
    const std::uint64_t end = map_ ? map_->endBlock() : 0;
    const std::uint64_t from = std::max<std::uint64_t>(start, end);
    const std::uint64_t to = std::uint64_t{start} + count;
    return to > from ? static_cast<std::uint32_t>(to - from) : 0;
}

bool HFSPlusDefragTask::buildWindow(std::uint32_t start, VLDefragError* error)
{
    // Entries of the old map die here, so callers must fetch the front again after a rebuild.
    map_.reset();
    map_ = build_window_map(*volume_, start, window_capacity_, &aborted_, error, windows_built_ == 0);
    if (!map_) {
        // With no map there is nothing to go on with, so the next start is put at the end of the
        // volume.
        next_start_ = volume_->totalBlocks();
        return false;
    }
    ++windows_built_;
    next_start_ = map_->endBlock();
    NFDebugLog(kDebug, "%s,DEBUG,Window %08X - %08X\n", name_.c_str(), map_->startBlock(), next_start_);
    beyond_free_ = 0;
    HFSPlusAllocation& bitmap = volume_->allocation();
    // Walks the bitmap behind the window as alternating free and used runs: 5 free, 3 used and 2
    // free blocks give 7. A free run of length zero is normal when a used block comes first.
    for (std::uint32_t at = next_start_, T = volume_->totalBlocks(); at < T;) {
        std::uint32_t run = 0;
        if (!bitmap.isClear(at, T - at, &run, error)) return false;
        beyond_free_ += run;
        at += run;
        if (at >= T) break;
        if (!bitmap.isSet(at, T - at, &run, error)) return false;
        // A block that is neither free nor used would keep the loop at the same place forever.
        if (run == 0) return fail(error, make_error("Invalid state for allocation bitmap block = %1$u.", {std::to_string(at)}));
        at += run;
    }
    // A newly built map knows nothing of the extents that must stay, so they are marked again for
    // each window.
    return apply_stays(error);
}

// On success either done is set or the window has a first entry, which lets callers use the front
// without a test for null.
bool HFSPlusDefragTask::nextWindowIfEmpty(bool* done, VLDefragError* error)
{
    *done = false;
    while (!map_->firstEntry(nullptr)) {
        if (next_start_ >= volume_->totalBlocks()) {
            *done = true;
            return true;
        }
        if (!buildWindow(next_start_, error)) return false;
        // The build may have been cut short by an abort, so its result is not used.
        if (aborted_) return fail(error, VLDefragError::errorUserCancelled());
    }
    return true;
}

// Takes everything that starts below the first data block out of the window, so that the front
// comes to lie behind the metadata zone. The allocated blocks passed here are counted, because
// moveData subtracts them from the progress total.
bool HFSPlusDefragTask::skipMetadataZone(bool* done, VLDefragError* error)
{
    if (!buildWindow(0, error)) return false;
    if (aborted_) return fail(error, VLDefragError::errorUserCancelled());
    const std::uint32_t first_data = volume_->firstDataBlock();
    while (true) {
        if (!nextWindowIfEmpty(done, error)) return false;
        if (*done) return true;
        std::uint32_t length = 0;
        const HFSPlusExtentMapEntry* e = map_->firstEntry(&length);
        if (e->startBlock >= first_data) return true;
        // An entry that starts below the first data block goes whole,
        // even when it reaches past it.
        if (of_type(e, kExtentAllocated)) skipped_ += length;
        if (!map_->removeEntry(e, error)) return false;
    }
}

// Entries that may stay where they are leave the window one by one until the strategy accepts one.
// What has been removed lies behind the front and is not used as a destination.
bool HFSPlusDefragTask::findStartingPoint(bool* done, VLDefragError* error)
{
    if (!skipMetadataZone(done, error)) return false;
    if (*done) return true;
    while (true) {
        if (!nextWindowIfEmpty(done, error)) return false;
        if (*done) return true;
        std::uint32_t length = 0;
        const HFSPlusExtentMapEntry* e = map_->firstEntry(&length);
        bool here = false;
        if (!startsHere(e, &here, error)) return false;
        if (here) return true;
        if (of_type(e, kExtentAllocated)) skipped_ += length;
        if (!map_->removeEntry(e, error)) return false;
    }
}

bool HFSPlusDefragTask::stays(std::uint32_t block) const
{
    // The only stay that can hold the block is the last one starting at or before it. For the stay
    // 100+20, block 119 gives 19 and is inside, while block 120 gives 20 and is not.
    auto it = stays_.upper_bound(block);
    if (it == stays_.begin()) return false;
    --it;
    return block - it->first < it->second.count;
}

// Cuts the staying ranges out and keeps the order of the rest. The extent 100+50 with a stay at
// 110+10 yields 100+10 and 120+30.
std::vector<HFSPlusExtentDescriptor> HFSPlusDefragTask::withoutStays(
    const std::vector<HFSPlusExtentDescriptor>& extents) const
{
    std::vector<HFSPlusExtentDescriptor> out;
    for (const HFSPlusExtentDescriptor& e : extents) {
        std::uint64_t at = e.start;
        const std::uint64_t end = std::uint64_t{e.start} + e.count;
        while (at < end) {
            auto it = stays_.upper_bound(static_cast<std::uint32_t>(at));
            if (it != stays_.begin()) {
                auto before = std::prev(it);
                const std::uint64_t stay_end = std::uint64_t{before->first} + before->second.count;
                // A stay covering the current block moves the position to its end. Otherwise the
                // next stay starts further on, so each turn makes progress.
                if (stay_end > at) {
                    at = stay_end;
                    continue;
                }
            }
            const std::uint64_t next_stay = it == stays_.end() ? end : std::min<std::uint64_t>(end, it->first);
            out.push_back({static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(next_stay - at)});
            at = next_stay;
        }
    }
    return out;
}

bool HFSPlusDefragTask::markStays(std::uint32_t start, std::uint32_t count, std::uint32_t cnid, std::uint8_t fork,
                                  VLDefragError* error)
{
    if (count == 0) return true;
    NFDebugLog(kInfo, "%s,DEBUG,Extent %08X+%u of file ID %u stays where it is\n", name_.c_str(), start, count, cnid);
    stays_[start] = {count, cnid, fork};
    // Blocks that stay will not be counted as done, so they leave the total, which is kept from
    // falling below the done count. With 500 in total, 480 done and 50 staying, only 20 are taken
    // off.
    progress_total_ -= std::min<std::uint64_t>(progress_total_ - std::min(progress_total_, progress_done_), count);
    // The range may still be listed as allocated, so it is removed before it goes in again as
    // immutable.
    return map_->removeRange(start, count, error) &&
           insert_owned(*map_, start, count, cnid, extent_info(kExtentImmutable, fork), error);
}

bool HFSPlusDefragTask::apply_stays(VLDefragError* error)
{
    for (const auto& [start, s] : stays_) {
        // Stays wholly outside the window are passed over; one that crosses an edge is handed to
        // the map in full.
        if (std::uint64_t{start} + s.count <= map_->startBlock() || start >= map_->endBlock()) continue;
        if (!map_->removeRange(start, s.count, error) ||
            !map_->insert(start, s.count, s.cnid, extent_info(kExtentImmutable, s.fork), error))
            return false;
    }
    return true;
}

// Adds up the free blocks from the front to the first allocated extent, passing over immutable
// ones. Free 10, immutable 5, free 8 and then data gives 18. The sum may exceed the wanted number,
// as the last run is added whole.
std::uint32_t HFSPlusDefragTask::count_zone_free_blocks(std::uint32_t wanted) const
{
    std::uint32_t sum = 0;
    std::uint32_t length = 0;
    for (const HFSPlusExtentMapEntry* e = map_->firstEntry(&length); e && sum < wanted;
         e = map_->nextEntry(e, &length)) {
        if (of_type(e, kExtentFree)) sum += length;
        else if (of_type(e, kExtentAllocated)) break;
    }
    return sum;
}

// Queues one move without touching the device. A move that the fork's records cannot hold is no
// error: it returns true with moved unset, and the caller then lets the extent stay.
bool HFSPlusDefragTask::append(std::uint32_t source, std::uint32_t count, std::uint32_t destination, std::uint32_t cnid,
                               std::uint8_t fork, bool* moved, VLDefragError* error)
{
    *moved = false;
    // All moves of a fork in one cycle share one object, so its records are updated once with the
    // sum of them.
    auto slot = std::find_if(copy_forks_.begin(), copy_forks_.end(),
                             [&](const auto& f) { return f->fileID() == cnid && f->forkType() == fork; });
    if (slot == copy_forks_.end()) {
        auto opened = HFSPlusForkExtents::initWithVolume(*volume_, cnid, fork, error);
        if (!opened) return false;
        copy_forks_.push_back(std::move(opened));
        slot = copy_forks_.end() - 1;
    }
    // The move is tried on a copy: one that the records cannot hold leaves
    // the fork's pending moves as they were.
    auto trial = std::make_unique<HFSPlusForkExtents>(**slot);
    VLDefragError refused;
    if (!trial->move(source, destination, count, &refused) || !trial->rewritableInPlace()) return true;
    *slot = std::move(trial);
    copy_list_.push_back({source, count, destination, cnid, fork});
    *moved = true;
    return true;
}

// Until the records are written they still name the source blocks. Marking these immutable keeps
// the rest of the cycle from using them as a destination.
bool HFSPlusDefragTask::hold(std::uint32_t start, std::uint32_t count, std::uint32_t cnid, std::uint8_t fork,
                             VLDefragError* error)
{
    held_.push_back({start, count});
    return map_->removeRange(start, count, error) &&
           insert_owned(*map_, start, count, cnid, extent_info(kExtentImmutable, fork), error);
}

// Has to follow perform_copy_list whether it worked or not; otherwise the next append would add to
// forks and pieces that have already been handled.
void HFSPlusDefragTask::dispose_copy_list()
{
    copy_list_.clear();
    copy_forks_.clear();
    held_.clear();
}

// Copies the data first and changes the records afterwards, so that no record names blocks that
// have not been filled. An empty list returns before any write is begun.
bool HFSPlusDefragTask::perform_copy_list(bool counted, VLDefragError* error)
{
    volume_->yieldGate();
    if (copy_list_.empty()) return true;
    if (!beginWrites(error)) return false;
    std::vector<block_mover::piece> pieces;
    for (const HFSPlusCopyEntry& p : copy_list_) pieces.push_back({p.source, p.count, p.destination});
    if (!mover_.copy_pieces(pieces, error)) return false;

    // The B-tree files switch first: the records of the other forks are
    // then written to the place that the volume headers name.
    std::stable_partition(copy_forks_.begin(), copy_forks_.end(), [](const auto& f) { return f->specialFile(); });
    for (const auto& fork : copy_forks_) {
        // Read before the update and again after it: the first list leaves the map and the second
        // enters it as allocated.
        const std::vector<HFSPlusExtentDescriptor> before = fork->copyExtentDescriptors(0);
        // The flag is down only while the records are being changed. If the update fails it stays
        // down, and moveData passes that on when the writes are ended.
        consistent_ = false;
        if (!fork->update(error)) return false;
        consistent_ = true;
        const std::uint32_t info = extent_info(kExtentAllocated, fork->forkType());
        for (const HFSPlusExtentDescriptor& e : before)
            if (!map_->removeRange(e.start, e.count, error)) return false;
        for (const HFSPlusExtentDescriptor& e : fork->copyExtentDescriptors(0))
            if (!insert_owned(*map_, e.start, e.count, fork->fileID(), info, error)) return false;
        for (const HFSPlusCopyEntry& p : copy_list_) {
            if (p.cnid != fork->fileID() || p.fork != fork->forkType()) continue;
            // Keeps the free count beyond the window right without reading the bitmap again.
            // Moving 20 blocks from the window to a place above it lowers the count by 20; it is
            // not allowed to go below zero.
            beyond_free_ += beyond_window(p.source, p.count);
            beyond_free_ -= std::min<std::uint64_t>(beyond_free_, beyond_window(p.destination, p.count));
            if (counted) progress_done_ += p.count;
            reportMoved(verbose_, progress_done_, progress_total_, p.source, p.destination, p.count, allocated_blocks_);
        }
        volume_->yieldGate();
    }
    // The records now name the new places, so the held source blocks can be given up.
    for (const auto& [start, count] : held_)
        if (!map_->removeRange(start, count, error)) return false;
    // The loops above put whole forks back as allocated, which also covers their staying parts, so
    // those have to be marked immutable again.
    return apply_stays(error) && volume_->sync(error);
}

// Empties the copy zone by moving its allocated blocks to free space above it. The stayed result
// tells the caller that some extents could not go and that the zone has to be sized anew.
bool HFSPlusDefragTask::evict_zone(std::uint32_t wanted, bool* stayed, VLDefragError* error)
{
    *stayed = false;
    // The zone: the first `wanted` blocks of the window that are not
    // immutable; what is allocated in it has to go.
    std::uint32_t zone = 0, immutable = 0, allocated = 0, length = 0;
    const HFSPlusExtentMapEntry* first = map_->firstEntry(nullptr);
    for (const HFSPlusExtentMapEntry* e = first; e && zone < wanted; e = map_->nextEntry(e, &length)) {
        length = map_->blockCountForEntry(e);
        if (of_type(e, kExtentImmutable)) {
            immutable += length;
            continue;
        }
        // With 100 blocks wanted and a window of 30 allocated, 5 immutable, 50 free and 40
        // allocated, the zone takes 30, 50 and 20. Of these 50 have to move, and the zone ends 105
        // blocks after the front.
        const std::uint32_t take = std::min(length, wanted - zone);
        zone += take;
        if (of_type(e, kExtentAllocated)) allocated += take;
    }
    if (zone < wanted || !first) return fail(error, internal_error(kDefragTaskUnit, 1200));
    if (allocated == 0) return true;
    const std::uint32_t zone_end = first->startBlock + immutable + zone;
    HFSPlusAllocation& bitmap = volume_->allocation();
    auto runs = [&bitmap](bool set, std::uint32_t start, std::uint32_t count, std::uint32_t* run, VLDefragError* e) {
        return set ? bitmap.isSet(start, count, run, e) : bitmap.isClear(start, count, run, e);
    };
    // Only the allocated blocks of the zone need room above it: the free
    // ones are in place already.
    HFSPlusFreeMap space(zone_end, volume_->totalBlocks(), allocated, allocated, runs, error);
    if (!space.ok()) return false;
    // Checked before the first move is queued, so that a lack of space ends the task without a
    // half-emptied zone.
    if (space.blockCount() < allocated) return fail(error, make_error("The amount of free space is insufficient."));

    struct stay_piece {
        std::uint32_t start, count, cnid;
        std::uint8_t fork;
    };
    // Collected first and marked after the walk, because marking changes the map that the loop is
    // walking through.
    std::vector<stay_piece> staying;
    std::uint32_t sum = 0;
    for (const HFSPlusExtentMapEntry* e = first; e && sum < wanted; e = map_->nextEntry(e, nullptr)) {
        length = map_->blockCountForEntry(e);
        if (of_type(e, kExtentImmutable)) continue;
        if (of_type(e, kExtentFree)) {
            sum += length;
            continue;
        }
        // An extent that reaches past the zone gives up only the part inside it.
        const std::uint32_t contribution = std::min(length, wanted - sum);
        // The free map may grant less than was asked for, so one extent can go to several places:
        // 50 blocks may be granted as 30 and then 20. A destination of 0 means failure.
        for (std::uint32_t placed = 0; placed < contribution;) {
            std::uint32_t granted = contribution - placed;
            const std::uint32_t destination = space.allocate(&granted, error);
            if (destination == 0) return false;
            bool moved = false;
            if (!append(e->startBlock + placed, granted, destination, e->cnid, info_fork(e->info), &moved, error))
                return false;
            if (!moved) {
                // The rest of the extent stays to its very end, beyond the zone as well, and no
                // further part of it is tried.
                staying.push_back({e->startBlock + placed, length - placed, e->cnid, info_fork(e->info)});
                break;
            }
            placed += granted;
        }
        sum += contribution;
    }
    for (const stay_piece& s : staying)
        if (!markStays(s.start, s.count, s.cnid, s.fork, error)) return false;
    *stayed = !staying.empty();
    ++evictions_;
    // Not counted as progress, because an evicted extent has not been placed yet.
    return perform_copy_list(false, error);
}

// Runs one cycle per turn: get a window, size the zone, empty it, fill it, write the list. It ends
// when the windows reach the end of the volume or when the zone cannot be emptied.
bool HFSPlusDefragTask::run(VLDefragError* error)
{
    if (aborted_) return fail(error, VLDefragError::errorUserCancelled());
    const std::uint32_t T = volume_->totalBlocks();
    // Set when the strategy has no piece for this window, to have the map built again from the
    // current front.
    bool rebuild = false;
    while (true) {
        const HFSPlusExtentMapEntry* front = map_->firstEntry(nullptr);
        if (!front || rebuild) {
            // The window is used up, or the strategy found nothing more in
            // it: the next window, or this one again from its front.
            if (next_start_ >= T) return true;
            if (!buildWindow(front ? front->startBlock : next_start_, error)) return false;
            rebuild = false;
            if (aborted_) return fail(error, VLDefragError::errorUserCancelled());
            continue;
        }
        std::uint32_t movable = map_->blockCount() - map_->blockCountForType(kExtentImmutable);
        // A window of nothing but immutable blocks is built once more from the same front. If it
        // is still so and the volume goes on behind it, there is no way past it.
        if (movable == 0) {
            if (next_start_ >= T) return true;
            if (!buildWindow(front->startBlock, error)) return false;
            movable = map_->blockCount() - map_->blockCountForType(kExtentImmutable);
            if (movable == 0) {
                if (next_start_ < T) return fail(error, make_error("Volume is too congested, unable to continue."));
                return true;
            }
        }
        // The zone never holds more blocks than are free from the front
        // on, so that what is in it can always be moved out.
        const std::uint64_t available = map_->blockCountForType(kExtentFree) + beyond_free_;
        if (available == 0) return fail(error, make_error("The amount of free space is insufficient."));
        // The smallest of three limits: with 9000 movable blocks, a buffer of 4096 and 500 free
        // blocks, the zone gets 500.
        const std::uint32_t wanted = static_cast<std::uint32_t>(
            std::min<std::uint64_t>({movable, mover_.buffer_blocks(), available}));
        if (count_zone_free_blocks(wanted) < wanted) {
            bool stayed = false;
            const bool evicted = evict_zone(wanted, &stayed, error);
            // Done before the result is looked at, so that no eviction moves remain in the list
            // that the filling uses.
            dispose_copy_list();
            if (!evicted) return false;
            if (aborted_) return fail(error, VLDefragError::errorUserCancelled());
            // Extents that cannot leave the zone stay: size it again.
            if (stayed) continue;
            // Ends the run without an error; what has been placed so far remains and the rest
            // keeps its place.
            if (count_zone_free_blocks(wanted) < wanted) {
                NFDebugLog(kInfo, "%s,DEBUG,The copy zone could not be made free\n", name_.c_str());
                return true;
            }
        }
        if (aborted_) return fail(error, VLDefragError::errorUserCancelled());

        std::uint32_t placed = 0;
        while (placed < wanted) {
            HFSPlusSourceEntry piece;
            const int got = getSourceEntry(&piece, error);
            if (got < 0) return false;
            // The pieces queued before this point are still written below; the rebuild comes at
            // the start of the next turn.
            if (got == 0) {
                rebuild = true;
                break;
            }
            std::uint32_t length = 0;
            const HFSPlusExtentMapEntry* d = map_->firstEntry(&length);
            // The front passes over immutable blocks, so a fork placed around them is split there.
            // The first entry is fetched again after each removal, as the old pointer is gone.
            while (d && of_type(d, kExtentImmutable)) {
                if (!map_->removeEntry(d, error)) return false;
                d = map_->firstEntry(&length);
            }
            if (!d) return fail(error, internal_error(kDefragTaskUnit, 2028));
            // The zone was found free before the filling began, so data here means that the map is
            // wrong.
            if (of_type(d, kExtentAllocated)) return fail(error, internal_error(kDefragTaskUnit, 2035));
            const std::uint32_t destination = d->startBlock;
            // A piece of 70 blocks meeting a free run of 40 is cut to 40; the strategy keeps the
            // other 30 and offers them again on the next turn.
            const std::uint32_t count = std::min({piece.count, length, wanted - placed});
            const std::uint32_t source = piece.start + piece.offset;
            bool moved = false;
            if (!append(source, count, destination, piece.cnid, piece.fork, &moved, error)) return false;
            if (!moved) {
                // The free run is not used up by a refused piece, so the next piece is tried at
                // the same destination.
                if (!skipSourceEntry(piece, error)) return false;
                continue;
            }
            HFSPlusSourceEntry taken = piece;
            taken.count = count;
            if (!putSourceEntry(taken, error)) return false;
            // The filled blocks leave the window; the source blocks are
            // held until the list's records are on the device.
            if (!map_->removeToBlock(destination + count, error) || !hold(source, count, piece.cnid, piece.fork, error))
                return false;
            placed += count;
        }
        if (placed == wanted) rebuild = false;
        const bool performed = perform_copy_list(true, error);
        dispose_copy_list();
        if (!performed) return false;
        // Comes after the write, so that the strategy reloads its extents from records and a front
        // that show the new places.
        updateSource();
        if (aborted_) return fail(error, VLDefragError::errorUserCancelled());
    }
}

// Opens the volume for writing once, at the first real change. The flag also tells moveData
// whether the writes have to be ended.
bool HFSPlusDefragTask::beginWrites(VLDefragError* error)
{
    if (writes_begun_) return true;
    if (!begin_volume_writes(*volume_, error)) return false;
    writes_begun_ = true;
    return true;
}

// Runs the whole task from the strategy's preparation to the end of the writes. If no starting
// point is found, nothing is moved and the result is still success.
bool HFSPlusDefragTask::moveData(VLDefragError* error)
{
    bool ok = prepareSource(error);
    bool done = false;
    if (ok) ok = findStartingPoint(&done, error);
    if (ok && !done && map_ && map_->firstEntry(nullptr)) {
        const std::uint64_t total = map_->dataBlockTotal();
        // The blocks passed over while looking for the start are no work to be done. The
        // comparison keeps the unsigned difference from wrapping around.
        progress_total_ = total >= skipped_ ? total - skipped_ : total;
        progress_done_ = 0;
        NFDebugLog(kDebug, "%s,DEBUG,Starting at block %08X\n", name_.c_str(), map_->firstEntry(nullptr)->startBlock);
        NFDebugLog(kDebug, "%s,DEBUG,%08X blocks remaining to process\n", name_.c_str(),
                   static_cast<unsigned>(progress_total_));
        ok = mover_.prepare(error, buffer_limit_) && run(error);
    }
    // The list and the strategy's cursor are cleared on every outcome, also after a failure in the
    // middle of a cycle.
    dispose_copy_list();
    endSource();
    if (!writes_begun_) return ok;
    // Writes that were begun are ended even after an error, with the consistency flag and the
    // result so far handed over.
    return end_volume_writes(*volume_, consistent_, ok, error);
}

} // namespace vldefrag
