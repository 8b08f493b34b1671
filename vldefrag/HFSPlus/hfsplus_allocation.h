#pragma once

#include "vldefrag/HFSPlus/hfsplus_file.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace vldefrag {

// The allocation bitmap, read in chunks of at least 32 KiB that stay in a
// small cache (512 KiB of them).
class HFSPlusAllocation : public HFSPlusFile {
public:
    HFSPlusAllocation(HFSPlusVolume* owner, const HFSPlusForkData* fork);
    bool open(VLDefragError* error);

    std::uint32_t chunkSize() const { return chunk_size_; }
    std::uint32_t chunkCount() const;
    std::uint32_t chunkSizeFromChunkIndex(std::uint32_t index) const;  // 0 beyond the file
    std::shared_ptr<const std::vector<std::uint8_t>> cachedChunkWithChunkIndex(std::uint32_t index,
                                                                               VLDefragError* error);

    // The run of clear (or set) bits from `start`, at most `count`.
    bool isClear(std::uint32_t start, std::uint32_t count, std::uint32_t* run, VLDefragError* error);
    bool isSet(std::uint32_t start, std::uint32_t count, std::uint32_t* run, VLDefragError* error);

    // Sets or clears the bits of [start, start + count) on the volume (the
    // bitmap blocks that hold them are read, changed and written at once).
    // The volume header's free count is the caller's to keep.
    bool mark(std::uint32_t start, std::uint32_t count, bool set, VLDefragError* error);
    // The same for several (start, count) runs: one write for each group of
    // runs whose bitmap blocks touch.
    bool markRuns(std::vector<std::pair<std::uint32_t, std::uint32_t>> runs, bool set, VLDefragError* error);

private:
    bool run_of(bool set, std::uint32_t start, std::uint32_t count, std::uint32_t* run, VLDefragError* error);
    std::uint32_t chunk_size_ = 0;
    std::size_t cache_limit_ = 0;
    std::list<std::uint32_t> lru_;
    std::map<std::uint32_t, std::shared_ptr<const std::vector<std::uint8_t>>> cache_;
};

} // namespace vldefrag
