/*
 * Turns a playlist of byte ranges into an ordered set of the forks stored there, and can empty
 * that playlist afterwards. initWithVolume reads and parses the playlist, converts entries to
 * block ranges in a skip list, then scans the catalog's files so that fork_matcher can label the
 * ranges in which fork extents begin. Labelled ranges are sorted by batch and handed to the set.
 * The ranges must all be in the list before the scan, because the matcher looks them up and adds
 * none.
 */
#include "vldefrag/HFSPlus/hfsplus_boot_cache_profile.h"

#include "vldefrag/HFSPlus/hfsplus_fork_extents.h"
#include "vldefrag/HFSPlus/skiplist.h"
#include "vldefrag/NFKit/nf_debug.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace vldefrag {

namespace {

std::uint32_t swap32(std::uint32_t v)
{
    return __builtin_bswap32(v);
}

std::uint64_t swap64(std::uint64_t v)
{
    return __builtin_bswap64(v);
}

// Copies the bytes instead of casting the pointer, since the 20-byte entries that follow a 12-byte
// head leave 64-bit fields unaligned.
template <typename T>
T load(const std::uint8_t* at, bool swapped)
{
    T v;
    std::memcpy(&v, at, sizeof v);
    if (!swapped) return v;
    if constexpr (sizeof(T) == 8) return swap64(v);
    else return swap32(v);
}

// A block range of the playlist while the profile is built: a record of
// the skip list, ordered by its first block.
struct boot_cache_extent {
    std::uint32_t start;
    std::uint32_t count;
    std::uint32_t file_id;  // 0 until a fork extent begins inside it
    std::uint8_t fork;
    std::uint8_t pad[3];
    std::uint32_t batch;
};
// Records are copied byte for byte into list nodes created with this size; `pad` spells out the
// gap before `batch`.
static_assert(sizeof(boot_cache_extent) == 20);

int compare_starts(const void* a, const void* b)
{
    const auto* x = static_cast<const boot_cache_extent*>(a);
    const auto* y = static_cast<const boot_cache_extent*>(b);
    return x->start < y->start ? -1 : x->start > y->start ? 1 : 0;
}

// The range that holds the block: ranges that end before it lie before
// the position sought.
int search_containing(const void* record, const void* value)
{
    // For start 100 and count 20, block 99 gives 1, block 119 gives 0 and block 120 gives -1. The
    // sum is formed in 64 bits so that it cannot wrap.
    const auto* e = static_cast<const boot_cache_extent*>(record);
    const std::uint32_t block = *static_cast<const std::uint32_t*>(value);
    if (std::uint64_t{e->start} + e->count <= block) return -1;
    return e->start <= block ? 0 : 1;
}

// The skip list, which frees its linked nodes when it goes.
class boot_cache_extents {
public:
    // Levels drawn from a generator of its own with a fixed seed, so that
    // the same playlist always gives the same list.
    boot_cache_extents()
    {
        r250_init(&levels_, 0x5EED);
        list_.reset(skiplist_create(6, sizeof(boot_cache_extent), compare_starts, &levels_));
    }

    bool insert(const boot_cache_extent& e, VLDefragError* error)
    {
        // A list that could not be created shows up here, at the first insertion, as lack of
        // memory.
        void* node = list_ ? skiplist_new_node(list_.get()) : nullptr;
        if (!node) return fail(error, make_error("Out of memory."));
        std::memcpy(node, &e, sizeof e);
        skiplist_insert(list_.get(), node);
        return true;
    }
    // The record may be changed through the result, but its start must stay, as the list is
    // ordered by it.
    boot_cache_extent* containing(std::uint32_t block) const
    {
        if (!list_) return nullptr;
        return static_cast<boot_cache_extent*>(skiplist_search(list_.get(), search_containing, &block));
    }
    const boot_cache_extent* first() const
    {
        return list_ ? static_cast<const boot_cache_extent*>(skiplist_first(list_.get())) : nullptr;
    }
    const boot_cache_extent* next(const boot_cache_extent* e) const
    {
        return static_cast<const boot_cache_extent*>(skiplist_next(list_.get(), e));
    }

private:
    // Declared before the list that was given its address, so it is destroyed after it.
    r250 levels_;
    skiplist_ptr list_;
};

// Gives every range that holds the first block of a fork extent that
// extent's file and fork.
class fork_matcher : public HFSPlusCatalogFileScanner {
public:
    fork_matcher(HFSPlusVolume& owner, boot_cache_extents& extents) : volume_(owner), extents_(extents) {}

    bool scanCatalogFile(const std::uint8_t* record, std::size_t record_size, const std::uint8_t*, std::size_t,
                         VLDefragError* error) override
    {
        HFSPlusCatalogFile file;
        if (!HFSPlusCatalogFileToHost(record, record_size, &file))
            return fail(error, make_error("Catalog file is inconsistent."));
        return match(file.fileID, kDataFork, file.dataFork, error) &&
               match(file.fileID, kResourceFork, file.resourceFork, error);
    }

private:
    bool match(std::uint32_t file_id, std::uint8_t fork_type, const HFSPlusForkData& fork, VLDefragError* error)
    {
        if (fork.totalBlocks == 0) return true;
        return walk_fork_extents(
            volume_.extents(), file_id, fork_type, fork,
            [&](const HFSPlusExtentDescriptor& e) {
                // What counts is the extent's first block: an extent that begins before a range
                // and runs into it does not label it. If several extents begin in one range, the
                // last one scanned stays.
                if (boot_cache_extent* found = extents_.containing(e.start)) {
                    found->file_id = file_id;
                    found->fork = fork_type;
                }
            },
            error);
    }

    HFSPlusVolume& volume_;
    boot_cache_extents& extents_;
};

} // namespace

bool parse_boot_cache_playlist(const std::uint8_t* data, std::size_t size, std::vector<playlist_entry>* out)
{
    out->clear();
    if (data == nullptr || size < kPlaylistMinimumSize || size > kPlaylistMaximumSize) return false;
    const std::uint32_t magic = load<std::uint32_t>(data, false);
    bool swapped = false;
    if (magic == kPlaylistMagic) {
        swapped = false;
    } else if (magic == swap32(kPlaylistMagic)) {
        swapped = true;
    } else {
        return false;
    }
    const std::uint64_t count = load<std::uint32_t>(data + 4, swapped);
    // Dividing the room left avoids multiplying an unchecked count. 52 bytes hold (52 - 12) / 20 =
    // 2 entries, so a count of 3 is refused.
    if (count > (size - kPlaylistMinimumSize) / 20) return false;
    out->reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* at = data + kPlaylistMinimumSize + 20 * i;
        out->push_back({load<std::uint64_t>(at, swapped), load<std::uint64_t>(at + 8, swapped),
                        load<std::uint32_t>(at + 16, swapped)});
    }
    return true;
}

bool playlist_entry_blocks(const playlist_entry& entry, std::uint32_t block_size, std::uint32_t total_blocks,
                           std::uint32_t first_data_block, std::uint32_t* start, std::uint32_t* count)
{
    *start = *count = 0;
    if (block_size == 0) return false;
    const std::uint64_t first = entry.offset / block_size;
    // With `first` below the block count, `room` is at least one block and both results fit in 32
    // bits.
    if (first < first_data_block || first >= total_blocks) return false;
    // Bytes from the start of the first block; an entry longer than the
    // volume is cut at its end (this also keeps the sum from overflowing).
    const std::uint64_t room = (std::uint64_t{total_blocks} - first) * block_size;
    // The entry's offset inside its first block counts as covered. With 4096-byte blocks, offset
    // 10000 and length 5000 give first block 2 and 1808 + 5000 = 6808 bytes, thus 2 blocks.
    const std::uint64_t bytes = std::min<std::uint64_t>(entry.offset % block_size + std::min(entry.length, room), room);
    const std::uint64_t blocks = (bytes + block_size - 1) / block_size;
    // Happens for an entry of length 0 on a block boundary; one of length 0 inside a block still
    // covers that block.
    if (blocks == 0) return false;
    *start = static_cast<std::uint32_t>(first);
    *count = static_cast<std::uint32_t>(blocks);
    return true;
}

profile_result HFSPlusBootCacheProfile::initWithVolume(HFSPlusVolume& owner, HFSPlusFileForkSet& forks,
                                                       const std::atomic<bool>* aborted, VLDefragError* error)
{
    HFSPlusCatalogRecord record;
    if (!owner.catalog().copyRecord(&record, kBootCachePlaylistPath, error)) return profile_result::failed;
    if (record.type != kFileRecord) return profile_result::none;
    const std::uint64_t size = record.file.dataFork.logicalSize;
    // Tested before the allocation, so the length in the catalog record cannot ask for more than 1
    // MiB.
    if (size < kPlaylistMinimumSize || size > kPlaylistMaximumSize) return profile_result::none;

    std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[size]);
    if (!bytes) return fail(error, make_error("Out of memory.")), profile_result::failed;
    const HFSPlusForkData playlist_fork = record.file.dataFork;
    HFSPlusFile playlist(&owner, record.file.fileID, kDataFork, &playlist_fork);
    if (!playlist.read(bytes.get(), size, 0, error)) return profile_result::failed;

    std::vector<playlist_entry> entries;
    if (!parse_boot_cache_playlist(bytes.get(), static_cast<std::size_t>(size), &entries)) {
        NFDebugLog(kInfo, "The boot cache playlist is not usable\n");
        return profile_result::none;
    }
    bytes.reset();

    boot_cache_extents extents;
    for (const playlist_entry& entry : entries) {
        boot_cache_extent e{};
        // Entries in the metadata area or beyond the volume are passed over without spoiling the
        // rest of the playlist.
        if (!playlist_entry_blocks(entry, owner.blockSize(), owner.totalBlocks(), owner.firstDataBlock(), &e.start,
                                   &e.count))
            continue;
        e.batch = entry.batch;
        if (!extents.insert(e, error)) return profile_result::failed;
    }

    fork_matcher matcher(owner, extents);
    if (!owner.scanCatalogFiles(matcher, aborted, error)) return profile_result::failed;

    // Batch by batch, each in block order: the ranges in block order,
    // sorted stably by batch.
    std::vector<const boot_cache_extent*> matched;
    for (const boot_cache_extent* e = extents.first(); e; e = extents.next(e))
        if (e->file_id != 0) matched.push_back(e);
    // Ranges at block 300 of batch 2 and at blocks 500 and 900 of batch 1 come out as 500, 900,
    // 300.
    std::stable_sort(matched.begin(), matched.end(),
                     [](const boot_cache_extent* a, const boot_cache_extent* b) { return a->batch < b->batch; });
    for (const boot_cache_extent* e : matched) forks.add(e->file_id, e->fork);
    return profile_result::built;
}

bool HFSPlusBootCacheProfile::reset(HFSPlusVolume& owner)
{
    if (!owner.isWritable()) return true;
    HFSPlusCatalogRecord record;
    VLDefragError ignored;
    // This and the returns up to the update count as success because nothing has been written yet;
    // a failed update alone gives false.
    if (!owner.catalog().copyRecord(&record, kBootCachePlaylistPath, &ignored)) return true;
    if (record.type != kFileRecord || record.file.dataFork.logicalSize == 0) return true;
    auto fork = HFSPlusForkExtents::initWithVolume(owner, record.file.fileID, kDataFork, &ignored);
    if (!fork) return true;
    fork->deleteAllExtents();
    if (fork->update(&ignored)) return true;
    NFDebugLog(kInfo, "The boot cache playlist was not emptied: %s\n", ignored.description().c_str());
    return false;
}

} // namespace vldefrag
