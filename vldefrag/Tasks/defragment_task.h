// "DEFRAG [-q|--quiet] [-p|--profile LIST]": makes the volume's forks
// contiguous, working from the first fork that is not contiguous (or the
// first free block) to the end of the volume.
//
// Each cycle (hfsplus_defrag_task.h) fills the copy zone at the front with all the
// remaining extents of one fork, in file order, then with the next fork's:
// the owner of the first allocated extent after the front. A fork larger
// than the zone continues in the next cycle right after it. Data in the
// zone is moved out first, to the largest free runs above it. So every
// fork that is moved ends in one extent (one a record, for a fork whose
// records in the extents overflow file keep their keys), unless an
// immutable area lies in the zone or a record could not hold the move.
//
// With profiles ("-p boot", "-p app" or both) the forks of the boot
// profile and then of the application profile (HFSPlus/hfsplus_boot_cache_profile.h) come
// first, in profile order: the run starts at the first data that is not
// the next profile fork already in place, and each cycle takes the next
// profile fork while any is left, then goes on as without profiles. After
// the boot profile has been read, the boot cache playlist is emptied (its
// block lists would no longer match). Forks that must never move (the
// journal's) are left out of the profiles.
#pragma once

#include "vldefrag/HFSPlus/hfsplus_file_fork_set.h"
#include "vldefrag/Tasks/hfsplus_defrag_task.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vldefrag {

class defragment_task : public HFSPlusDefragTask {
public:
    defragment_task(HFSPlusVolume* volume, std::vector<std::string> arguments, double interval);
    void run() override;

    // The task body without its start and done lines, the volume checks and
    // the gate: the options, then the run.
    bool defragment(VLDefragError* error) { return parse_options(error) && moveData(error); }

private:
    bool parse_options(VLDefragError* error);
    int getSourceEntry(HFSPlusSourceEntry* out, VLDefragError* error) override;
    bool putSourceEntry(const HFSPlusSourceEntry& piece, VLDefragError* error) override;
    bool skipSourceEntry(const HFSPlusSourceEntry& piece, VLDefragError* error) override;
    void updateSource() override;
    bool startsHere(const HFSPlusExtentMapEntry* entry, bool* here, VLDefragError* error) override;
    void endSource() override { extents_.clear(); }
    bool prepareSource(VLDefragError* error) override;
    // The current fork is finished: it leaves the profile when it is the
    // profile's next fork (which it must be while a profile is left).
    bool finish_fork(VLDefragError* error);
    // Drops the profile's first fork; the profile goes when it is empty.
    void drop_profile_fork();
    // The current fork's extents from the window's front on, in file
    // order, without those that stay; false only on error.
    bool load_extents(VLDefragError* error);
    // The first extent of the list has been placed or stays.
    bool drop_first_extent(VLDefragError* error);

    bool use_app_profile_ = false;
    bool use_boot_profile_ = false;
    // Profile forks still to be placed, in placing order; null when none.
    std::unique_ptr<HFSPlusFileForkSet> profile_;

    // The cursor: the fork being made contiguous (file ID 0: none), its
    // extents still to move, consecutive windows without an allocated
    // extent, and the piece still to move.
    std::uint32_t file_id_ = 0;
    std::uint8_t fork_type_ = 0;
    std::uint32_t retries_ = 0;
    std::vector<HFSPlusExtentDescriptor> extents_;
    HFSPlusSourceEntry piece_;
};

} // namespace vldefrag
