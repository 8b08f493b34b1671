#include "vldefrag/Tasks/volume_map.h"

#include "vldefrag/NFKit/nf_debug.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace vldefrag {

namespace {

using fork_ids = std::set<std::pair<std::uint32_t, std::uint8_t>>;

// Extents whose bitmap bits are checked in one batch, sorted by start so
// that the bitmap's chunks are read in order (2 MiB of extents).
constexpr std::size_t kMarkedCheckBatch = 262144;

class map_filler : public HFSPlusCatalogFileScanner {
public:
    map_filler(HFSPlusVolume& v, HFSPlusExtentMap& map, const fork_ids& immutable, bool whole_volume)
        : volume_(v), map_(map), immutable_(immutable), whole_volume_(whole_volume)
    {
    }

    // Every extent of the volume, not just those inside the window, must be
    // marked in use: the free space after the window is where the data in
    // a copy zone goes, and a block there that a file owns but the bitmap
    // calls free would be written over. Checks the extents gathered so far.
    bool check_marked(VLDefragError* error)
    {
        std::sort(owned_.begin(), owned_.end(),
                  [](const HFSPlusExtentDescriptor& a, const HFSPlusExtentDescriptor& b) { return a.start < b.start; });
        HFSPlusAllocation& bitmap = volume_.allocation();
        const std::uint64_t T = volume_.totalBlocks();
        for (const HFSPlusExtentDescriptor& e : owned_) {
            // The part inside the volume: the window clips the rest alike.
            if (e.start >= T) continue;
            const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{e.start} + e.count, T);
            const auto count = static_cast<std::uint32_t>(end - e.start);
            std::uint32_t run = 0;
            if (!bitmap.isSet(e.start, count, &run, error)) return false;
            if (run < count) {
                NFDebugLog(kWarn, "Allocation bitmap block = %08X with count = %u was not set\n", e.start + run,
                           count - run);
                return fail(error, make_error("Volume is inconsistent."));
            }
        }
        owned_.clear();
        return true;
    }

    bool insert_fork(std::uint32_t cnid, std::uint8_t type, const HFSPlusForkData& fork, std::uint8_t kind,
                     VLDefragError* error)
    {
        if (fork.totalBlocks == 0) return true;
        if (immutable_.count({cnid, type}) != 0) kind = kExtentImmutable;
        std::vector<HFSPlusExtentDescriptor> extents;
        if (!walk_fork_extents(
                volume_.extents(), cnid, type, fork, [&](const HFSPlusExtentDescriptor& e) { extents.push_back(e); },
                error))
            return false;
        for (const HFSPlusExtentDescriptor& e : extents)
            if (!map_.insert(e.start, e.count, cnid, extent_info(kind, type), error)) return false;
        // The window's own blocks are checked against the bitmap below.
        if (!whole_volume_) return true;
        owned_.insert(owned_.end(), extents.begin(), extents.end());
        return owned_.size() < kMarkedCheckBatch || check_marked(error);
    }

    bool scanCatalogFile(const std::uint8_t* record, std::size_t record_size, const std::uint8_t*, std::size_t,
                         VLDefragError* error) override
    {
        HFSPlusCatalogFile file;
        if (!HFSPlusCatalogFileToHost(record, record_size, &file))
            return fail(error, make_error("Catalog file is inconsistent."));
        return insert_fork(file.fileID, kDataFork, file.dataFork, kExtentAllocated, error) &&
               insert_fork(file.fileID, kResourceFork, file.resourceFork, kExtentAllocated, error);
    }

private:
    HFSPlusVolume& volume_;
    HFSPlusExtentMap& map_;
    const fork_ids& immutable_;
    const bool whole_volume_;
    std::vector<HFSPlusExtentDescriptor> owned_;  // extents whose bitmap bits are not checked yet
};

} // namespace

std::unique_ptr<HFSPlusExtentMap> build_window_map(HFSPlusVolume& volume, std::uint32_t start, std::uint64_t capacity,
                                                   const std::atomic<bool>* aborted, VLDefragError* error,
                                                   bool whole_volume)
{
    const std::uint32_t T = volume.totalBlocks();
    const std::uint32_t B = volume.blockSize();
    if (start >= T) return fail(error, internal_error("Tasks/HFSPlusDefragTask", 1100)), nullptr;
    auto map = std::make_unique<HFSPlusExtentMap>(start, T);
    map->limitMemoryUsageTo(capacity * HFSPlusExtentMap::kBytesPerEntry);
    const std::uint32_t immutable = extent_info(kExtentImmutable, 0);
    // The boot blocks with the volume header, and the alternate header.
    if (!map->insert(0, (1536 + B - 1) / B, 0, immutable, error)) return nullptr;
    const std::uint32_t tail = B <= 512 ? 2 : 1;
    if (!map->insert(T - tail, tail, 0, immutable, error)) return nullptr;
    fork_ids stay;
    if (!volume.immutableForkIDs(true, &stay, error)) return nullptr;
    map_filler filler(volume, *map, stay, whole_volume);
    // The attributes, catalog and extents overflow files move like other
    // forks (their extents are rewritten in both volume headers); the
    // allocation file and the startup file stay where they are.
    for (std::uint32_t id : {kAllocationFileID, kAttributesFileID, kCatalogFileID, kExtentsFileID, kStartupFileID}) {
        const bool movable = id == kAttributesFileID || id == kCatalogFileID || id == kExtentsFileID;
        if (!filler.insert_fork(id, kDataFork, *volume.hostForkData(id), movable ? kExtentAllocated : kExtentImmutable,
                                error))
            return nullptr;
    }
    HFSPlusCatalogRecord bad;
    VLDefragError ignored;
    if (volume.catalog().copyRecord(&bad, kBadBlockFileID, &ignored) && bad.type == kFileRecord &&
        !filler.insert_fork(kBadBlockFileID, kDataFork, bad.file.dataFork, kExtentImmutable, error))
        return nullptr;
    if (!volume.scanCatalogFiles(filler, aborted, error)) return nullptr;
    if (aborted && *aborted) return fail(error, VLDefragError::errorUserCancelled()), nullptr;
    if (!filler.check_marked(error)) return nullptr;

    // Cross-check with the bitmap: in-use blocks that nothing owns stay
    // where they are; an owned block marked free is an inconsistency.
    HFSPlusAllocation& bitmap = volume.allocation();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> unowned;
    std::uint32_t length = 0;
    for (const auto* e = map->firstEntry(&length); e; e = map->nextEntry(e, &length)) {
        const bool free_entry = e->info == kFreeInfo;
        for (std::uint32_t at = e->startBlock, end = e->startBlock + length; at < end;) {
            std::uint32_t run = 0;
            if (!bitmap.isSet(at, end - at, &run, error)) return nullptr;
            if (run > 0) {
                if (free_entry) unowned.push_back({at, run});
                at += run;
                continue;
            }
            if (!bitmap.isClear(at, end - at, &run, error)) return nullptr;
            if (run == 0) return fail(error, make_error("Volume is inconsistent.")), nullptr;
            if (!free_entry) {
                NFDebugLog(kWarn, "Allocation bitmap block = %08X with count = %u was not set\n", at, run);
                return fail(error, make_error("Volume is inconsistent.")), nullptr;
            }
            at += run;
        }
    }
    for (const auto& [first, count] : unowned) {
        NFDebugLog(kWarn, "Allocation bitmap block = %08X with count = %u was not clear, marking range immutable.\n",
                   first, count);
        if (!map->insert(first, count, 0, immutable, error)) return nullptr;
    }
    map->limitMemoryUsageTo(0);
    return map;
}

} // namespace vldefrag
