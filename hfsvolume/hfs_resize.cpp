// Resizing a volume in place: the allocation bitmap, the allocation file's
// extents and the headers.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hfsvolume/hfs_edit.h"
#include "hfsvolume/hfs_io_internal.h"

namespace {

// Writes the allocation-file blocks that hold bitmap bytes [first, first + length).
int write_bitmap_bytes(const hfs_volume* volume, const hfs_bitmap& bitmap, std::uint64_t first, std::uint64_t length)
{
    const std::uint64_t b = volume->block_size;
    const std::uint64_t from = first / b;
    const std::uint64_t to = (first + length - 1) / b;
    return hfs_write_fork_blocks(volume, &volume->header.allocationFile, bitmap.bytes + from * b,
                                 static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to - from + 1));
}

} // namespace

int hfs_volume_resize(hfs_volume* volume, std::uint64_t new_size)
{
    if (volume == nullptr) return EINVAL;
    if (volume->device_block_size == 0) return ENODEV;
    if (volume->embed_offset != 0) return EINVAL;
    auto& vh = volume->header;
    const std::uint64_t b = volume->block_size;
    if (new_size > b * 0xFFFFFFFFull) return ERANGE;
    if (new_size % volume->device_block_size != 0) return EINVAL;
    if (volume->device_size != 0 && new_size > volume->device_size) return EFBIG;
    const std::uint64_t t = volume->total_blocks;
    const std::uint64_t t2 = new_size / b;
    if (t2 == t) return EFBIG;
    if (t2 * b < b * (t - vh.freeBlocks.get())) return EFBIG;
    const std::uint32_t r = b == 512 ? 2 : 1;

    auto bitmap = hfs_bitmap_new(volume);
    if (!bitmap) return ENOMEM;
    if (int rc = hfs_read_allocation_file(volume, bitmap.get())) return rc;
    if (bitmap->length * 8ull < t) return EINVAL;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // bitmap bytes to write
    auto add_range = [&](std::uint64_t first_block, std::uint64_t count) {
        ranges.push_back({first_block / 8, (first_block + count - 1) / 8 - first_block / 8 + 1});
    };
    std::uint64_t free_blocks = vh.freeBlocks.get();
    const bool shrink = t2 < t;
    if (shrink) {
        const std::uint64_t used = t > r + 1 ? hfs_internal::last_set_block(bitmap->bytes, t - r - 1) : 0;
        if (t2 < used + 1 + r) return EFBIG;
        if (t2 - r < vh.nextAllocation.get()) vh.nextAllocation.set(static_cast<std::uint32_t>(used + 1));
        free_blocks -= t - t2;
    } else {
        free_blocks += t2 - t;
    }
    // The old alternate header's blocks are given back.
    hfs_bitmap_set_run(bitmap->bytes, static_cast<std::uint32_t>(t - r), r, false);
    add_range(t - r, r);
    if (!shrink) {
        // The added space is free, whatever the bitmap's spare bits held.
        const std::uint64_t bits = std::uint64_t{bitmap->length} * 8;
        if (t < bits) {
            hfs_bitmap_set_run(bitmap->bytes, static_cast<std::uint32_t>(t),
                               static_cast<std::uint32_t>(std::min(t2, bits) - t), false);
            add_range(t, std::min(t2, bits) - t);
        }
        const std::uint64_t bytes_needed = (t2 + 7) / 8;
        if (bytes_needed > (1ull << 29)) return EFBIG;
        const std::uint64_t v = (bytes_needed + b - 1) / b;
        if (v >= free_blocks) return EFBIG;
        const std::uint64_t have = vh.allocationFile.totalBlocks.get();
        if (v > have) {
            // One more extent for the allocation file, at the start of the
            // added space, with up to 10 % (at most 512 blocks) to spare.
            const std::uint64_t total = v + std::min<std::uint64_t>(v / 10, 512);
            const std::uint64_t added = total - have;
            hfs_extent_descriptor* slot = nullptr;
            for (auto& e : vh.allocationFile.extents) {
                if (e.blockCount.get() == 0) {
                    slot = &e;
                    break;
                }
            }
            if (slot == nullptr) return ENOENT;
            if (added >= free_blocks) return EFBIG;
            std::uint8_t* larger = hfs_internal::allocate_aligned(static_cast<std::size_t>(total * b));
            if (larger == nullptr) return ENOMEM;
            std::memset(larger, 0, static_cast<std::size_t>(total * b));
            std::memcpy(larger, bitmap->bytes, bitmap->length);
            std::free(bitmap->bytes);
            bitmap->bytes = larger;
            bitmap->length = static_cast<std::uint32_t>(total * b);
            slot->startBlock.set(static_cast<std::uint32_t>(t));
            slot->blockCount.set(static_cast<std::uint32_t>(added));
            vh.allocationFile.totalBlocks.set(static_cast<std::uint32_t>(total));
            vh.allocationFile.logicalSize.set(total * b);
            free_blocks -= added;
            hfs_bitmap_set_run(bitmap->bytes, static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(added), true);
            ranges.push_back({t / 8, bitmap->length - t / 8});
        }
    }
    // The new alternate header's blocks.
    hfs_bitmap_set_run(bitmap->bytes, static_cast<std::uint32_t>(t2 - r), r, true);
    add_range(t2 - r, r);
    for (const auto& [first, length] : ranges) {
        if (first + length > bitmap->length) return EINVAL;
        if (int rc = write_bitmap_bytes(volume, *bitmap, first, length)) return rc;
    }
    if (shrink && volume->device_size >= r * b) {
        // The device's last blocks held the old volume's alternate header
        // and now lie beyond the volume: cleared, so that nothing there is
        // taken for this volume's header later. The header write below puts
        // a current copy back at the device's end. Done only once the bitmap
        // is written, so a failed shrink keeps the old alternate header; a
        // failed clear is no reason to stop.
        std::vector<std::uint8_t> zeros(static_cast<std::size_t>(r * b), 0);
        (void)hfs_pwrite(volume->descriptor, zeros.data(), zeros.size(), volume->device_size - r * b);
    }
    vh.totalBlocks.set(static_cast<std::uint32_t>(t2));
    vh.freeBlocks.set(static_cast<std::uint32_t>(free_blocks));
    volume->total_blocks = static_cast<std::uint32_t>(t2);
    return hfs_volume_write_header(volume, shrink ? static_cast<std::int64_t>(new_size) : -1);
}
