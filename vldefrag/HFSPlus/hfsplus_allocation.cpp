/*
 * Answers which blocks of a volume are in use, and changes that state, through a bitmap with one
 * bit per block, the high bit of a byte first. Queries go through run_of, which walks the bitmap
 * in chunks kept in a least-recently-used cache. Changes go through markRuns, which reads the
 * bitmap blocks concerned past the cache, edits them, drops the cached chunks they overlap and
 * writes them back. open has to succeed before either path is used, since both divide by the chunk
 * size it sets.
 */
#include "vldefrag/HFSPlus/hfsplus_allocation.h"

#include "vldefrag/HFSPlus/hfsplus_volume.h"

#include "vldefrag/NFKit/nf_debug.h"
#include "vldefrag/NFKit/nf_string_utilities.h"

#include <algorithm>

namespace vldefrag {

HFSPlusAllocation::HFSPlusAllocation(HFSPlusVolume* owner, const HFSPlusForkData* fork)
    : HFSPlusFile(owner, kAllocationFileID, kDataFork, fork)
{
}

bool HFSPlusAllocation::open(VLDefragError* error)
{
    chunk_size_ = std::max<std::uint32_t>(volume_->blockSize(), 32768);
    // With 4 KiB blocks a chunk is 32768 bytes and 16 of them are kept. Blocks above 512 KiB make
    // the limit 0, which cachedChunkWithChunkIndex takes as no limit.
    cache_limit_ = 524288 / chunk_size_;
    // The bitmap may be longer than the volume needs but not shorter; markRuns relies on this when
    // it subtracts a group's start from the logical size.
    if (logicalSize() * 8 < volume_->totalBlocks()) return fail(error, make_error("Allocation file is inconsistent."));
    NFDebugLog(kInfo, "Allocation size     = %s (total blocks = %lu)\n", stringWithPrettySize(logicalSize()).c_str(),
               static_cast<unsigned long>(totalBlocks()));
    return true;
}

std::uint32_t HFSPlusAllocation::chunkCount() const
{
    return static_cast<std::uint32_t>((logicalSize() + chunk_size_ - 1) / chunk_size_);
}

std::uint32_t HFSPlusAllocation::chunkSizeFromChunkIndex(std::uint32_t index) const
{
    const std::uint64_t L = logicalSize();
    const std::uint64_t start = std::uint64_t{index} * chunk_size_;
    if (index >= chunkCount() || start >= L) return 0;
    if (start + chunk_size_ <= L) return chunk_size_;
    // The tail is rounded up to whole blocks: 40000 logical bytes with 4096-byte blocks leave 7232
    // bytes for chunk 1, which becomes 8192.
    const std::uint64_t B = volume_->blockSize();
    return static_cast<std::uint32_t>((L - start + B - 1) / B * B);
}

std::shared_ptr<const std::vector<std::uint8_t>> HFSPlusAllocation::cachedChunkWithChunkIndex(std::uint32_t index,
                                                                                              VLDefragError* error)
{
    if (auto it = cache_.find(index); it != cache_.end()) {
        lru_.remove(index);
        lru_.push_front(index);
        return it->second;
    }
    const std::uint32_t size = chunkSizeFromChunkIndex(index);
    if (size == 0) {
        fail(error, make_error("Allocation chunk %1$lu is out of range.", {std::to_string(index)}));
        return nullptr;
    }
    auto data = std::make_shared<std::vector<std::uint8_t>>(size);
    // The last chunk is whole blocks; of a file whose logical size ends
    // inside a block (as other writers leave it) only the logical bytes are
    // read and the rest of the chunk stays clear.
    const std::uint64_t start = std::uint64_t{index} * chunk_size_;
    const std::uint64_t wanted = std::min<std::uint64_t>(size, logicalSize() - start);
    if (!read(data->data(), wanted, start, error)) return nullptr;
    cache_.emplace(index, data);
    lru_.push_front(index);
    // The new chunk is at the front, so it survives the trimming. A caller still holding an
    // evicted chunk keeps it alive through its shared pointer.
    while (cache_limit_ != 0 && cache_.size() > cache_limit_) {
        cache_.erase(lru_.back());
        lru_.pop_back();
    }
    return data;
}

// Counts the bits equal to `set` from `start` up to the first that differs. If a chunk cannot be
// read, the result is false and `*run` holds what was counted before it. The bound is the bitmap's
// own length, which can exceed the volume's block count.
bool HFSPlusAllocation::run_of(bool set, std::uint32_t start, std::uint32_t count, std::uint32_t* run,
                               VLDefragError* error)
{
    *run = 0;
    const std::uint64_t end = std::uint64_t{start} + count;
    if (end > logicalSize() * 8)
        return fail(error, make_error("Allocation block %1$lu is out of range.", {std::to_string(end)}));
    std::uint64_t block = start;
    std::uint32_t passed = 0;
    const std::uint64_t bits_per_chunk = std::uint64_t{chunk_size_} * 8;
    while (passed < count) {
        const std::uint32_t index = static_cast<std::uint32_t>(block / bits_per_chunk);
        auto data = cachedChunkWithChunkIndex(index, error);
        if (!data) {
            *run = passed;
            return false;
        }
        // Non-zero in the first chunk at most. With 262144 bits per chunk, a run from block 262140
        // takes 4 bits of chunk 0 and goes on at bit 0 of chunk 1.
        const std::uint64_t first = block - std::uint64_t{index} * bits_per_chunk;
        const std::uint64_t n = std::min<std::uint64_t>(count - passed, data->size() * 8 - first);
        for (std::uint64_t i = first; i < first + n; ++i) {
            const bool bit = ((*data)[i / 8] & (0x80 >> (i % 8))) != 0;
            if (bit != set) {
                *run = passed;
                return true;
            }
            ++passed;
        }
        block += n;
    }
    *run = count;
    return true;
}

bool HFSPlusAllocation::isClear(std::uint32_t start, std::uint32_t count, std::uint32_t* run, VLDefragError* error)
{
    return run_of(false, start, count, run, error);
}

bool HFSPlusAllocation::isSet(std::uint32_t start, std::uint32_t count, std::uint32_t* run, VLDefragError* error)
{
    return run_of(true, start, count, run, error);
}

bool HFSPlusAllocation::mark(std::uint32_t start, std::uint32_t count, bool set, VLDefragError* error)
{
    return markRuns({{start, count}}, set, error);
}

bool HFSPlusAllocation::markRuns(std::vector<std::pair<std::uint32_t, std::uint32_t>> runs, bool set,
                                 VLDefragError* error)
{
    const std::uint64_t B = volume_->blockSize();
    const std::uint64_t bits_per_block = B * 8;
    // In block order a group's first run has its lowest bitmap block, so comparing a run with
    // `last` is enough to find a gap.
    std::sort(runs.begin(), runs.end());
    std::size_t i = 0;
    while (i < runs.size()) {
        // Runs whose bitmap blocks touch or overlap are changed with one
        // read and one write of those blocks.
        std::uint64_t first = 0, last = 0;
        std::size_t j = i;
        for (; j < runs.size(); ++j) {
            const auto [start, count] = runs[j];
            // Empty runs are skipped before `end - 1` is formed. A run that is not empty ends at
            // byte B or later, so `last == 0` can stand for a group not yet begun.
            if (count == 0) continue;
            const std::uint64_t end = std::uint64_t{start} + count;
            if (end > volume_->totalBlocks())
                return fail(error, make_error("Allocation block %1$lu is out of range.", {std::to_string(end)}));
            // Byte range of the whole bitmap blocks that hold the run: with 4096-byte blocks,
            // start 40000 and count 10 give bytes 4096 to 8192.
            const std::uint64_t a = start / bits_per_block * B, b = ((end - 1) / bits_per_block + 1) * B;
            if (last == 0) {
                first = a;
                last = b;
            } else if (a <= last) {
                last = std::max(last, b);
            } else {
                break;
            }
        }
        // Nothing but empty runs was left.
        if (last == 0) break;
        std::vector<std::uint8_t> bytes(last - first);
        const std::uint64_t readable = std::min<std::uint64_t>(last, logicalSize()) - first;
        if (!read(bytes.data(), readable, first, error)) return false;
        for (std::size_t k = i; k < j; ++k) {
            for (std::uint64_t b = runs[k].first; b < std::uint64_t{runs[k].first} + runs[k].second; ++b) {
                // `bytes` begins at file offset `first`, so the bitmap byte index is shifted by
                // it.
                std::uint8_t& byte = bytes[b / 8 - first];
                const std::uint8_t bit = static_cast<std::uint8_t>(0x80u >> (b % 8));
                byte = set ? byte | bit : byte & ~bit;
            }
        }
        // The cached chunks that overlap are dropped before the write, so
        // that a failed write leaves no cached state the device does not have.
        for (std::uint64_t c = first / chunk_size_; c <= (last - 1) / chunk_size_; ++c) {
            if (cache_.erase(static_cast<std::uint32_t>(c)) != 0) lru_.remove(static_cast<std::uint32_t>(c));
        }
        // Whole blocks are written, with zeros after the logical end. Groups written earlier stay
        // changed if a later one fails.
        if (!write(bytes.data(), bytes.size(), first, error)) return false;
        i = j;
    }
    return true;
}

} // namespace vldefrag
