// Resizing a volume in place: the allocation bitmap, the allocation file's
// extents and the headers.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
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

// The blocks below `total` that hold the last 1024 bytes of a span of
// `end` bytes (the alternate header and the sector after it).
std::set<std::uint64_t> alternate_header_blocks(std::uint64_t end, std::uint64_t block_size, std::uint64_t total)
{
    std::set<std::uint64_t> blocks;
    for (const std::uint64_t at : {end - 1024, end - 512})
        if (at / block_size < total) blocks.insert(at / block_size);
    return blocks;
}

// The longest run of clear bits among blocks [first, end), the earliest of
// equally long ones.
struct clear_run {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};
clear_run longest_clear_run(const std::uint8_t* bits, std::uint64_t first, std::uint64_t end)
{
    clear_run best, current;
    for (std::uint64_t block = first; block < end; ++block) {
        if (hfs_internal::bit_set(bits, block)) {
            current.length = 0;
            continue;
        }
        if (current.length++ == 0) current.start = block;
        if (current.length > best.length) best = current;
    }
    return best;
}

// The blocks at the end of a volume that hold its alternate header.
std::uint64_t alternate_header_block_count(std::uint64_t block_size) { return block_size == 512 ? 2 : 1; }

// Gathers the allocation file's later extents next to its first one inside
// the metadata zone, where the file system keeps its own files: the blocks
// of a free run there are marked used, those of the moved extents free, and
// the fork's extent list is rewritten in memory. No byte is copied: the
// bitmap in memory is the file's whole content and is written through the
// new extents afterwards. True when extents were moved (or merged).
bool compact_allocation_extents(hfs_volume* volume, hfs_bitmap& bitmap)
{
    hfs_metadata_zone_info zone{};
    (void)hfs_metadata_zone(volume, &zone);
    const std::uint64_t z = zone.block_count;
    auto& fork = volume->header.allocationFile;
    struct extent {
        std::uint64_t start, count;
    };
    std::vector<extent> extents;
    for (const auto& e : fork.extents) {
        if (e.blockCount.get() == 0) break;
        extents.push_back({e.startBlock.get(), e.blockCount.get()});
    }
    if (z == 0 || extents.empty()) return false;
    if (std::none_of(extents.begin(), extents.end(), [&](const extent& e) { return e.start > z; })) return false;
    if (extents[0].count > fork.totalBlocks.get()) return false;
    std::uint64_t need = fork.totalBlocks.get() - extents[0].count;
    // Only blocks of the volume as it stands, short of its alternate header.
    const std::uint64_t r = alternate_header_block_count(volume->block_size);
    const std::uint64_t limit =
        std::min<std::uint64_t>(std::uint64_t{bitmap.length} * 8, volume->total_blocks > r ? volume->total_blocks - r : 0);
    clear_run target = longest_clear_run(bitmap.bytes, 1, std::min(z + 1, limit));
    if (target.length < need) {
        target = longest_clear_run(bitmap.bytes, 1, std::min(2 * z + 1, limit));
        need = std::min(need, target.length);
    }
    if (need == 0) return false;

    const bool extends_first = target.start == extents[0].start + extents[0].count;
    extent fresh{target.start, 0};
    std::uint64_t end = target.start;  // where the next moved extent goes
    std::vector<bool> taken(extents.size(), false);
    for (std::size_t i = 1; i < extents.size(); ++i) {
        const extent& e = extents[i];
        if (!extends_first && e.start + e.count == fresh.start) {
            // Already in place just before the run: it joins the new extent.
            fresh.start = e.start;
            fresh.count += e.count;
            taken[i] = true;
        } else if (e.start >= target.start) {
            if (e.count > need) break;
            hfs_bitmap_set_run(bitmap.bytes, static_cast<std::uint32_t>(e.start), static_cast<std::uint32_t>(e.count), false);
            hfs_bitmap_set_run(bitmap.bytes, static_cast<std::uint32_t>(end), static_cast<std::uint32_t>(e.count), true);
            end += e.count;
            need -= e.count;
            fresh.count += e.count;
            taken[i] = true;
        }
    }
    if (fresh.count == 0) return false;

    std::vector<extent> result;
    result.push_back(extends_first ? extent{extents[0].start, extents[0].count + fresh.count} : extents[0]);
    bool placed = extends_first;
    for (std::size_t i = 1; i < extents.size(); ++i) {
        if (!taken[i]) {
            result.push_back(extents[i]);
        } else if (!placed) {
            result.push_back(fresh);
            placed = true;
        }
    }
    for (auto& e : fork.extents) {
        e.startBlock.set(0);
        e.blockCount.set(0);
    }
    for (std::size_t i = 0; i < result.size(); ++i) {
        fork.extents[i].startBlock.set(static_cast<std::uint32_t>(result[i].start));
        fork.extents[i].blockCount.set(static_cast<std::uint32_t>(result[i].count));
    }
    return true;
}

} // namespace

int hfs_consolidate_allocation_file(hfs_volume* volume)
{
    if (volume == nullptr) return EINVAL;
    if (volume->embed_offset != 0) return ENOTSUP;
    auto bitmap = hfs_bitmap_new(volume);
    if (!bitmap) return ENOMEM;
    if (int rc = hfs_read_allocation_file(volume, bitmap.get())) return rc;
    const hfs_fork_data before = volume->header.allocationFile;
    if (!compact_allocation_extents(volume, *bitmap)) return 0;
    // The whole bitmap goes to the new extents first; the header that
    // points at them is written last, so an interruption leaves the old
    // extents and their bitmap in force.
    if (int rc = hfs_write_fork_blocks(volume, &volume->header.allocationFile, bitmap->bytes, 0,
                                       volume->header.allocationFile.totalBlocks.get())) {
        volume->header.allocationFile = before;
        return rc;
    }
    return hfs_volume_write_header(volume, -1);
}

int hfs_volume_settle_alternate_header(hfs_volume* volume)
{
    if (volume == nullptr) return EINVAL;
    if (volume->device_block_size == 0) return ENODEV;
    if (volume->embed_offset != 0) return ENOTSUP;
    const std::uint64_t b = volume->block_size;
    const std::uint64_t t = volume->total_blocks;
    if (volume->device_size < t * b || t * b < 1024) return EINVAL;
    const auto before = alternate_header_blocks(t * b, b, t);
    const auto after = alternate_header_blocks(volume->device_size, b, t);
    if (before != after) {
        auto bitmap = hfs_bitmap_new(volume);
        if (!bitmap) return ENOMEM;
        if (int rc = hfs_read_allocation_file(volume, bitmap.get())) return rc;
        if (bitmap->length * 8ull < t) return EINVAL;
        std::int64_t free_blocks = volume->header.freeBlocks.get();
        std::vector<std::uint64_t> changed;
        for (const auto block : before) {
            if (after.count(block) != 0 || !hfs_internal::bit_set(bitmap->bytes, block)) continue;
            hfs_bitmap_set_run(bitmap->bytes, static_cast<std::uint32_t>(block), 1, false);
            ++free_blocks;
            changed.push_back(block);
        }
        for (const auto block : after) {
            if (hfs_internal::bit_set(bitmap->bytes, block)) continue;
            hfs_bitmap_set_run(bitmap->bytes, static_cast<std::uint32_t>(block), 1, true);
            --free_blocks;
            changed.push_back(block);
        }
        if (free_blocks < 0 || free_blocks > static_cast<std::int64_t>(t)) return EINVAL;
        for (const auto block : changed)
            if (int rc = write_bitmap_bytes(volume, *bitmap, block / 8, 1)) return rc;
        volume->header.freeBlocks.set(static_cast<std::uint32_t>(free_blocks));
    }
    return hfs_volume_write_header(volume, -1);
}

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
    const std::uint32_t r = b == 512 ? 2 : 1;
    // Every volume holds its boot blocks with the header and the alternate
    // header's blocks: a header that counts fewer blocks is damaged, and the
    // alternate header's place (t - r) would lie before the volume's start.
    if (t < (kHFSVolumeHeaderOffset + kHFSVolumeHeaderSize + b - 1) / b + r) return EINVAL;
    if (t2 == t) return EFBIG;
    if (t2 * b < b * (t - vh.freeBlocks.get())) return EFBIG;

    // The allocation file gathered into the metadata zone first; a volume
    // that cannot be is resized all the same.
    (void)hfs_consolidate_allocation_file(volume);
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
            // Gathered into the metadata zone where it has one: then the
            // whole bitmap is written through the new extents.
            if (compact_allocation_extents(volume, *bitmap)) ranges.assign(1, {0, bitmap->length});
            // Whatever stays in the added space must lie before the new
            // alternate header: a small grow of a volume whose allocation
            // file is full has no room for the extent there.
            for (const auto& e : vh.allocationFile.extents) {
                if (e.blockCount.get() != 0 && std::uint64_t{e.startBlock.get()} + e.blockCount.get() > t2 - r)
                    return EFBIG;
            }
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
