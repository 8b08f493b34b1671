// The boot profile of DEFRAG: the forks the volume's system reads while it
// starts, batch by batch, as its boot cache playlist lists them, which a
// defragmentation places first, in that order, at the front of the data
// area (before those of the application profile). A fork already in the
// set keeps its earlier place.
//
//   HFSPlusFileForkSet forks;
//   auto built = HFSPlusBootCacheProfile::initWithVolume(volume, forks, &aborted, &error);
//   if (built == profile_result::built && !HFSPlusBootCacheProfile::reset(volume)) ...;
#pragma once

#include "vldefrag/HFSPlus/hfsplus_file_fork_set.h"
#include "vldefrag/HFSPlus/hfsplus_volume.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vldefrag {

inline constexpr const char* kBootCachePlaylistPath = "/private/var/db/BootCache.playlist";

// The playlist's bounds: a file outside them is not read.
inline constexpr std::uint64_t kPlaylistMinimumSize = 12;
inline constexpr std::uint64_t kPlaylistMaximumSize = 1u << 20;

// The playlist's magic in the byte order of the machine that wrote it.
inline constexpr std::uint32_t kPlaylistMagic = 0xA1B2C3D6;

// One read of the playlist: a byte range of the volume and its batch.
struct playlist_entry {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint32_t batch = 0;
};

// The playlist's entries: a 12-byte head (magic, entry count, a word not
// used here) and 20-byte entries (offset u64, length u64, batch u32). The
// magic in this host's order reads the fields as they stand, in the other
// order byte-swapped. False (no entries) for a size outside the bounds, an
// unknown magic or a count the bytes cannot hold; nothing is read beyond
// `size`.
bool parse_boot_cache_playlist(const std::uint8_t* data, std::size_t size, std::vector<playlist_entry>* out);

// The blocks an entry covers on a volume of `total_blocks` blocks of
// `block_size` bytes: false when it lies below `first_data_block` (the
// metadata area) or beyond the volume, or covers no block; a range that
// runs past the volume's end is cut there.
bool playlist_entry_blocks(const playlist_entry& entry, std::uint32_t block_size, std::uint32_t total_blocks,
                           std::uint32_t first_data_block, std::uint32_t* start, std::uint32_t* count);

class HFSPlusBootCacheProfile {
public:
    // Adds the boot profile's forks to `forks`: each fork one of whose
    // extents begins inside a block range of the playlist, ordered by batch
    // and, within a batch, by the range's first block. `none` (no error)
    // when the volume has no usable playlist; `failed` with the error when
    // the catalog, the playlist or an extents overflow record cannot be
    // read, or `aborted` was set.
    static profile_result initWithVolume(HFSPlusVolume& owner, HFSPlusFileForkSet& forks,
                                         const std::atomic<bool>* aborted, VLDefragError* error);

    // Empties the playlist on a writable volume: its data fork loses its
    // blocks and its length (the blocks are freed after the record is
    // written). A playlist that cannot be read stays as it is. False when
    // the emptying failed once it had begun to write: the record, the
    // bitmap and the free count may then disagree. The caller has cleared
    // the volume's cleanly-unmounted bit.
    static bool reset(HFSPlusVolume& owner);

    HFSPlusBootCacheProfile() = delete;
};

} // namespace vldefrag
