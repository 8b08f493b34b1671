// The data half of a move: source extents read back to back through one
// buffer and written to one destination run, then flushed. Nothing points
// to the destination yet, so a stop in the middle loses nothing; the
// records are switched afterwards (HFSPlusForkExtents::update).
#pragma once

#include "vldefrag/HFSPlus/hfsplus_volume.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vldefrag {

// Before a run's first write: refuses a volume whose journal is not empty
// (replaying it later would write old metadata over the moves) and clears
// the cleanly-unmounted bit.
bool begin_volume_writes(HFSPlusVolume& volume, VLDefragError* error);
// After the run: when every record update completed (`consistent`), flushes
// and sets the bit again; otherwise the bit stays clear so that the volume
// is checked before it is used. `ok` is the run's result so far; a failure
// here becomes the error only when there was none.
bool end_volume_writes(HFSPlusVolume& volume, bool consistent, bool ok, VLDefragError* error);

class block_mover {
public:
    // The copy buffer's size for a host with `memory` bytes (0: unknown):
    // a sixteenth of it, at most 64 MiB, 16 MiB when unknown.
    static std::uint64_t buffer_size(std::uint64_t memory);
    // This host's physical memory (0 when it cannot be read).
    static std::uint64_t physical_memory();

    explicit block_mover(HFSPlusVolume& volume) : volume_(volume) {}
    // Allocates the buffer ("Out of memory." when it cannot), of at most
    // `limit_blocks` blocks when that is not 0.
    bool prepare(VLDefragError* error, std::uint32_t limit_blocks = 0);
    std::uint32_t buffer_blocks() const { return buffer_blocks_; }

    // Copies the sources, in order, to [destination, destination + their
    // total) and flushes; the volume's gate is yielded after each read and
    // write.
    bool copy(const std::vector<HFSPlusExtentDescriptor>& sources, std::uint32_t destination, VLDefragError* error);

    // One piece of a copy list: `count` blocks from `source` to
    // `destination`.
    struct piece {
        std::uint32_t source;
        std::uint32_t count;
        std::uint32_t destination;
    };
    // Reads every piece's source into the buffer, back to back in list
    // order (pieces whose sources follow each other in one read), then
    // writes them out (pieces whose destinations follow each other in one
    // write) and flushes. All reads come before the first write, so a
    // destination may be a block that another piece reads. The pieces
    // together fit the buffer.
    bool copy_pieces(const std::vector<piece>& pieces, VLDefragError* error);

private:
    HFSPlusVolume& volume_;
    std::uint32_t buffer_blocks_ = 0;
    // Aligned for direct I/O, so that reads and writes go straight to the
    // device instead of through a bounce buffer.
    struct free_deleter {
        void operator()(std::uint8_t* p) const;
    };
    std::unique_ptr<std::uint8_t, free_deleter> buffer_;
};

} // namespace vldefrag
