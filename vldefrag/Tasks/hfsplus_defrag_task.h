// The engine that DEFRAG and COMPACT share: it works through the volume
// window by window, from low to high blocks, and moves data cycle by cycle
// into the front of the current window.
//
// A window is an extent map (volume_map.h) of at most 262,144 entries; a
// cycle sizes the copy zone at the window's front (at most one copy buffer,
// and never more than the window's free blocks, so that what is in the way
// can always be moved out), moves the data in the zone out to the largest
// free runs above it (eviction), fills the zone with the pieces the
// command's source strategy chooses, and executes the copy list.
//
// A copy list is executed as one unit, in the order that keeps every file's
// bytes if the process stops between two writes: all sources are read, all
// destinations (free blocks no record points to) written and flushed; then,
// fork by fork, HFSPlusForkExtents::update marks the new blocks in use, rewrites
// the records and marks the old blocks free, each step flushed. Blocks that
// a list frees are held as immutable in the map until the list has been
// executed, so they are never a destination before the records that free
// them are on the device. A piece whose move would leave a record with more
// extents than it holds (records keep their keys: the extents overflow
// B-tree never changes shape) is not moved; its extent stays where it is
// for the rest of the run, and data is placed around it.
//
// The volume header's cleanly-unmounted bit is cleared before the first
// write and set again after the last flush, only when every record update
// completed.
#pragma once

#include "vldefrag/HFSPlus/hfsplus_extent_map.h"
#include "vldefrag/HFSPlus/hfsplus_fork_extents.h"
#include "vldefrag/Tasks/block_mover.h"
#include "vldefrag/defrag_task.h"

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace vldefrag {

// The unit that internal errors of the defragmenting tasks name.
inline constexpr char kDefragTaskUnit[] = "Tasks/HFSPlusDefragTask";

class HFSPlusDefragTask : public VLDefragTask {
public:
    // The task of "DEFRAG" (`compact` false, defragment_task.h) or
    // "COMPACT" (compact_task.h) with the words of its command line.
    static std::unique_ptr<HFSPlusDefragTask> initWithVolume(HFSPlusVolume* volume, bool compact,
                                                             std::vector<std::string> arguments, double interval);

    HFSPlusDefragTask(HFSPlusVolume* volume, std::string name, std::vector<std::string> arguments, double interval);
    ~HFSPlusDefragTask() override;

    // The entry limit of a window while it is built (at least 2) and the
    // copy buffer's size in blocks (0: sized from the host's memory); tests
    // set them small to make a small volume take several windows and
    // cycles.
    void setWindowCapacity(std::uint64_t entries) { window_capacity_ = std::max<std::uint64_t>(entries, 2); }
    void setCopyBufferBlocks(std::uint32_t blocks) { buffer_limit_ = blocks; }

    // The windows that were built, and the evictions executed (for tests).
    unsigned windowsBuilt() const { return windows_built_; }
    unsigned evictions() const { return evictions_; }

    // The task body without its start and done lines and without the gate.
    bool moveData(VLDefragError* error);

protected:
    // One piece of data to move: `count` blocks at `start` + `offset` of
    // the fork's extent that begins at `start`; `start` 0 is none.
    struct HFSPlusSourceEntry {
        std::uint32_t start = 0;
        std::uint32_t offset = 0;
        std::uint32_t count = 0;
        std::uint32_t cnid = 0;
        std::uint8_t fork = 0;
    };

    // The source strategy. get: -1 error, 0 nothing in this window (the run
    // builds the window again at its front), 1 a piece. put: the first
    // `count` blocks of the piece are in the copy list. skip: the piece
    // cannot move and stays (its blocks are immutable for the rest of the
    // run). update: after each executed copy list.
    virtual int getSourceEntry(HFSPlusSourceEntry* out, VLDefragError* error) = 0;
    virtual bool putSourceEntry(const HFSPlusSourceEntry& piece, VLDefragError* error) = 0;
    virtual bool skipSourceEntry(const HFSPlusSourceEntry& piece, VLDefragError* error) = 0;
    virtual void updateSource() = 0;
    // Whether the run starts at this entry, the first of the window after
    // the data (and the immutable areas) already in order.
    virtual bool startsHere(const HFSPlusExtentMapEntry* entry, bool* here, VLDefragError* error) = 0;
    // Called when the run ends, however it ends.
    virtual void endSource() {}
    // Called before the starting point is looked for; a strategy that
    // writes here calls beginWrites() first.
    virtual bool prepareSource(VLDefragError*) { return true; }

    // Clears the volume's cleanly-unmounted bit before the run's first
    // write (once); the run sets it again at its end.
    bool beginWrites(VLDefragError* error);

    // A write of the run's own failed part-way: the run leaves the
    // cleanly-unmounted bit clear at its end, so the volume gets checked.
    void markInconsistent() { consistent_ = false; }

    // Builds the window that begins at `start`; the extents that stay are
    // immutable in it.
    bool buildWindow(std::uint32_t start, VLDefragError* error);
    // Removes entries below the first data block from the front of the
    // windows, adding their allocated blocks to skipped_; *done when no
    // window is left.
    bool skipMetadataZone(bool* done, VLDefragError* error);
    // Leaves the window at the entry where the run starts, adding the
    // allocated blocks passed over to skipped_; *done when the windows
    // reached the volume's end without finding one.
    bool findStartingPoint(bool* done, VLDefragError* error);
    // Builds the next window when the current one is used up; *done when
    // the windows reached the volume's end.
    bool nextWindowIfEmpty(bool* done, VLDefragError* error);
    // Marks [start, start + count) as staying where it is.
    bool markStays(std::uint32_t start, std::uint32_t count, std::uint32_t cnid, std::uint8_t fork,
                   VLDefragError* error);
    bool stays(std::uint32_t block) const;
    // The extents without the blocks that stay.
    std::vector<HFSPlusExtentDescriptor> withoutStays(const std::vector<HFSPlusExtentDescriptor>& extents) const;

    HFSPlusExtentMap& map() { return *map_; }
    std::uint32_t nextStart() const { return next_start_; }

    bool verbose_ = true;
    std::uint32_t allocated_blocks_ = 0;
    std::uint64_t skipped_ = 0;

private:
    struct HFSPlusCopyEntry {
        std::uint32_t source;
        std::uint32_t count;
        std::uint32_t destination;
        std::uint32_t cnid;
        std::uint8_t fork;
    };
    bool run(VLDefragError* error);
    std::uint32_t count_zone_free_blocks(std::uint32_t wanted) const;
    bool evict_zone(std::uint32_t wanted, bool* stayed, VLDefragError* error);
    // Adds a piece; *moved false (nothing added) when the fork's records
    // could not hold the move.
    bool append(std::uint32_t source, std::uint32_t count, std::uint32_t destination, std::uint32_t cnid,
                std::uint8_t fork, bool* moved, VLDefragError* error);
    // Blocks a piece frees, held immutable until the list is executed.
    bool hold(std::uint32_t start, std::uint32_t count, std::uint32_t cnid, std::uint8_t fork, VLDefragError* error);
    bool perform_copy_list(bool counted, VLDefragError* error);
    void dispose_copy_list();
    bool apply_stays(VLDefragError* error);

    // Blocks of [start, start + count) at or above the window's end.
    std::uint32_t beyond_window(std::uint32_t start, std::uint32_t count) const;

    std::unique_ptr<HFSPlusExtentMap> map_;
    std::uint32_t next_start_ = 0;
    // Free blocks of the volume after the window (the bitmap's count when
    // the window was built, kept up to date as lists execute).
    std::uint64_t beyond_free_ = 0;
    std::uint64_t window_capacity_ = HFSPlusExtentMap::kDefaultCapacity;
    std::uint32_t buffer_limit_ = 0;
    block_mover mover_;
    std::uint64_t progress_total_ = 0;
    std::uint64_t progress_done_ = 0;
    bool writes_begun_ = false;
    bool consistent_ = true;
    unsigned windows_built_ = 0;
    unsigned evictions_ = 0;

    std::vector<HFSPlusCopyEntry> copy_list_;
    std::vector<std::unique_ptr<HFSPlusForkExtents>> copy_forks_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> held_;
    // Extents that stay: start -> (count, cnid, fork).
    struct stay {
        std::uint32_t count;
        std::uint32_t cnid;
        std::uint8_t fork;
    };
    std::map<std::uint32_t, stay> stays_;
};

} // namespace vldefrag
