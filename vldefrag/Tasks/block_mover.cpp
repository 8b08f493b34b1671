/*
 * Copies blocks through one aligned buffer and brackets a run's writes with the cleanly-unmounted
 * bit. prepare has to succeed before either copy method, as both fill the buffer it allocates.
 * copy streams any amount in buffer-sized rounds, while copy_pieces needs its whole list to fit at
 * once. Both yield the gate after each transfer and succeed only once the final sync does.
 */
#include "vldefrag/Tasks/block_mover.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace vldefrag {

bool begin_volume_writes(HFSPlusVolume& volume, VLDefragError* error)
{
    bool empty = false;
    if (!volume.journalEmpty(&empty, error)) return false;
    if (!empty) return fail(error, make_error("The volume's journal is not empty."));
    return volume.setCleanlyUnmounted(false, error);
}

bool end_volume_writes(HFSPlusVolume& volume, bool consistent, bool ok, VLDefragError* error)
{
    // The error is left as it is here, so the caller's own failure has to be in it already.
    if (!consistent) return false;
    VLDefragError close_error;
    // The sync comes first, so that the bit is set only after the moved data and records have been
    // flushed.
    if (volume.sync(&close_error) && volume.setCleanlyUnmounted(true, &close_error)) return ok;
    if (ok) *error = close_error;
    return false;
}

std::uint64_t block_mover::buffer_size(std::uint64_t memory)
{
    if (memory == 0) return 16u << 20;
    if (memory > 0x3FFFFFFFu) return 64u << 20;
    // 512 MiB of memory gives 32 MiB; from 1 GiB on the fixed 64 MiB above applies.
    return memory / 16;
}

std::uint64_t block_mover::physical_memory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

void block_mover::free_deleter::operator()(std::uint8_t* p) const
{
    std::free(p);
}

bool block_mover::prepare(VLDefragError* error, std::uint32_t limit_blocks)
{
    const std::uint32_t B = volume_.blockSize();
    // At least one block even when a block is larger than the computed size; with none, copy could
    // make no progress.
    buffer_blocks_ = static_cast<std::uint32_t>(std::max<std::uint64_t>(buffer_size(physical_memory()) / B, 1));
    if (limit_blocks != 0) buffer_blocks_ = std::min(buffer_blocks_, limit_blocks);
    constexpr std::size_t kAlignment = 4096;
    // aligned_alloc takes a size that is a multiple of the alignment: a single 512-byte block is
    // rounded up to 4096 bytes.
    const std::uint64_t bytes = (std::uint64_t{buffer_blocks_} * B + kAlignment - 1) / kAlignment * kAlignment;
    buffer_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kAlignment, bytes)));
    if (!buffer_) return fail(error, make_error("Out of memory."));
    return true;
}

bool block_mover::copy(const std::vector<HFSPlusExtentDescriptor>& sources, std::uint32_t destination,
                       VLDefragError* error)
{
    const std::uint64_t B = volume_.blockSize();
    std::uint32_t written = 0;  // blocks of the destination written
    std::uint32_t filled = 0;   // blocks in the buffer
    auto write_out = [&]() {
        if (filled == 0) return true;
        if (!volume_.write(buffer_.get(), filled * B, (std::uint64_t{destination} + written) * B, error)) return false;
        volume_.yieldGate();
        written += filled;
        filled = 0;
        return true;
    };
    for (const HFSPlusExtentDescriptor& e : sources) {
        for (std::uint32_t done = 0; done < e.count;) {
            // Extents share the buffer. With 4 buffer blocks and extents of 3 and 3, it reads 3
            // and 1, writes 4, reads 2, and the final write_out puts those 2 at destination + 4.
            if (filled == buffer_blocks_ && !write_out()) return false;
            const std::uint32_t n = std::min(e.count - done, buffer_blocks_ - filled);
            if (!volume_.read(buffer_.get() + filled * B, n * B, (std::uint64_t{e.start} + done) * B, error))
                return false;
            volume_.yieldGate();
            done += n;
            filled += n;
        }
    }
    return write_out() && volume_.sync(error);
}

bool block_mover::copy_pieces(const std::vector<piece>& pieces, VLDefragError* error)
{
    const std::uint64_t B = volume_.blockSize();
    std::uint64_t total = 0;
    for (const piece& p : pieces) total += p.count;
    // The sum is 64-bit, so a long list cannot wrap round and pass this check.
    if (total > buffer_blocks_) return fail(error, internal_error("Tasks/HFSPlusDefragTask", 1300));
    // Runs of pieces that follow each other on the device, at `source`
    // (reads) or at `destination` (writes).
    auto for_each_run = [&](auto field, auto io) {
        // Both passes walk the list in the same order, so each piece is written from where it was
        // read, even when the runs are grouped differently.
        std::uint64_t at = 0;  // buffer position in blocks
        for (std::size_t i = 0; i < pieces.size();) {
            std::size_t j = i + 1;
            std::uint64_t count = pieces[i].count;
            // Sources 10 (2 blocks) and 12 (3 blocks) join into one read of 5 blocks at 10; a
            // following piece at 20 starts a new run.
            while (j < pieces.size() && std::uint64_t{pieces[j - 1].*field} + pieces[j - 1].count == pieces[j].*field)
                count += pieces[j++].count;
            if (!io(buffer_.get() + at * B, count * B, std::uint64_t{pieces[i].*field} * B)) return false;
            volume_.yieldGate();
            at += count;
            i = j;
        }
        return true;
    };
    return for_each_run(&piece::source,
                        [&](std::uint8_t* data, std::uint64_t size, std::uint64_t offset) {
                            return volume_.read(data, size, offset, error);
                        }) &&
           for_each_run(&piece::destination,
                        [&](std::uint8_t* data, std::uint64_t size, std::uint64_t offset) {
                            return volume_.write(data, size, offset, error);
                        }) &&
           volume_.sync(error);
}

} // namespace vldefrag
