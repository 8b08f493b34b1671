// Renaming an HFS+ volume and switching its journal, in place.
#include "hfsvolume/hfs_edit.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "hfsvolume/hfs_btree_internal.h"
#include "hfsvolume/hfs_io_internal.h"
#include "systools/newfs_hfs/hfs_format.h"

namespace {

using namespace hfs_internal;

// Lengths are counted in UTF-16 units, as std::u16string counts them, so a character stored as a
// surrogate pair uses up two of the 255.
constexpr std::size_t kMaxNameUnits = 255;

constexpr std::uint32_t kJournalInFS = 0x1;
constexpr std::uint32_t kJournalOnOtherDevice = 0x2;
constexpr std::uint32_t kJournalNeedInit = 0x4;
// The journal header may be in either byte order. This magic and the endian mark below are tried
// big-endian and then little-endian, and the order that matches both is used for the offsets.
constexpr std::uint32_t kJournalMagic = 0x4A4E4C78;
constexpr std::uint32_t kJournalEndian = 0x12345678;


} // namespace

// Finds the journal through the info block and compares the start and end offsets in its header. A
// volume without a journal counts as empty. *empty is set to true before any check, so it means
// something only when the return value is 0.
int hfs_volume_journal_empty(const hfs_volume* volume, bool* empty)
{
    if (volume == nullptr || empty == nullptr) return EINVAL;
    *empty = true;
    if ((volume->header.attributes.get() & kHFSVolumeJournaledBit) == 0) return 0;
    // Held in 64 bits so that block times size cannot wrap: block 2,000,000 at 4096 bytes lies at
    // 8,192,000,000, beyond 32 bits.
    const std::uint64_t b = volume->block_size;
    const std::uint32_t jib = volume->header.journalInfoBlock.get();
    if (jib == 0 || jib >= volume->total_blocks) return EINVAL;
    std::uint8_t info[52];
    // A short read sets no errno, so a value left by an earlier call must not linger here.
    errno = 0;
    ssize_t n = hfs_pread(volume->descriptor, info, sizeof(info), volume->embed_offset + jib * b);
    if (n != static_cast<ssize_t>(sizeof(info))) return io_error(n);
    const std::uint32_t flags = be32(info);
    if ((flags & kJournalInFS) == 0 || (flags & kJournalOnOtherDevice) != 0) return EINVAL;
    // A journal still waiting to be initialised has no header worth reading, so it holds no
    // transactions.
    if (flags & kJournalNeedInit) return 0;
    const std::uint64_t offset = be64(info + 36);
    std::uint8_t header[24];
    errno = 0;
    n = hfs_pread(volume->descriptor, header, sizeof(header), volume->embed_offset + offset);
    if (n != static_cast<ssize_t>(sizeof(header))) return io_error(n);
    // Equal start and end offsets mean nothing waits for replay: 512 and 512 is empty, 512 and
    // 4608 is not.
    if (be32(header) == kJournalMagic && be32(header + 4) == kJournalEndian) {
        *empty = be64(header + 8) == be64(header + 16);
    } else if (le32(header) == kJournalMagic && le32(header + 4) == kJournalEndian) {
        *empty = le64(header + 8) == le64(header + 16);
    } else {
        return EINVAL;
    }
    return 0;
}

// Replaces the name in the root folder's key, in its thread record and in the index keys that lead
// to the first leaf. All new nodes are built in memory before the first write, so a refused name
// or a malformed tree leaves the disk as it was. Keys sort by parent first, so a new name never
// moves the record.
int hfs_volume_rename(hfs_volume* volume, const std::u16string& name)
{
    if (volume == nullptr) return EINVAL;
    if (name.empty() || name.size() > kMaxNameUnits) return EINVAL;
    if (is_wrapped(volume)) return ENOTSUP;
    bool empty = true;
    // Transactions still in the journal could put older copies of these nodes back when replayed,
    // so a journal in use refuses the rename.
    if (int rc = hfs_volume_journal_empty(volume, &empty)) return rc;
    if (!empty) return EBUSY;

    btree catalog(volume, volume->header.catalogFile);
    if (int rc = catalog.open()) return rc;
    const auto& h = catalog.header();
    const std::uint16_t depth = h.treeDepth.get();
    if (depth == 0) return EINVAL;

    // The root folder's record is the catalog's smallest key (parent 1) and
    // its thread's (parent 2, no name) comes right after every parent-1 key.
    std::map<std::uint32_t, bool> changed;
    std::uint32_t root_node = 0;
    bool root_found = false;
    bool thread_found = false;
    bool bad = false;
    // Returning false ends the walk without an error code, both on success and on damage. The
    // expression !(bad = true) therefore records the damage and stops in one step.
    int rc = catalog.each_leaf_record([&](std::uint32_t node, std::size_t, const bytes& record) {
        catalog_key key;
        if (!parse_key(record, key)) return !(bad = true);
        if (!root_found) {
            // The very first leaf record must be the root folder (id 2).
            if (key.parent != kHFSRootParentID || record.size() < key.size + kFolderRecordSize ||
                be16(record.data() + key.size) != kFolderRecord ||
                be32(record.data() + key.size + 8) != kHFSRootFolderID)
                return !(bad = true);
            // Only the map's keys matter. The folder record and its thread usually share a leaf
            // and give one entry; if the folder record is the last in its leaf, there are two.
            changed[node];  // rebuilt below
            root_node = node;
            root_found = true;
            return true;
        }
        if (key.parent == kHFSRootParentID) return !(bad = true);  // a second volume root
        if (key.parent != kHFSRootFolderID || key.name_units != 0) return !(bad = true);
        // Ten bytes are the smallest thread: type, reserved, a four-byte parent and the name
        // length.
        if (record.size() < key.size + 10 || be16(record.data() + key.size) != kFolderThreadRecord ||
            be32(record.data() + key.size + 4) != kHFSRootParentID)
            return !(bad = true);
        changed[node];
        thread_found = true;
        return false;
    });
    if (rc != 0) return rc;
    if (bad || !root_found || !thread_found) return EINVAL;

    // Every changed leaf, rebuilt in memory.
    std::map<std::uint32_t, bytes> nodes;
    for (const auto& entry : changed) {
        const std::uint32_t number = entry.first;
        bytes node;
        std::vector<bytes> list;
        if ((rc = catalog.read(number, node))) return rc;
        if (!catalog.records(node, list)) return EINVAL;
        for (auto& record : list) {
            catalog_key key;
            if (!parse_key(record, key)) return EINVAL;
            // The payload is copied out first because the record it comes from is overwritten
            // below.
            bytes data(record.begin() + static_cast<long>(key.size), record.end());
            if (key.parent == kHFSRootParentID && number == root_node) {
                record = key_bytes(kHFSRootParentID, name);
                record.insert(record.end(), data.begin(), data.end());
            } else if (key.parent == kHFSRootFolderID && key.name_units == 0 && data.size() >= 10 &&
                       be16(data.data()) == kFolderThreadRecord) {
                record = key_bytes(kHFSRootFolderID, u"");
                // The name follows these eight bytes as a length and its units, so a name of 4
                // units makes a payload of 8 + 2 + 8 = 18 bytes.
                record.insert(record.end(), data.begin(), data.begin() + 8);  // type, reserved, parent
                put16(record, static_cast<std::uint16_t>(name.size()));
                for (char16_t u : name) put16(record, static_cast<std::uint16_t>(u));
            }
        }
        // A longer name has to fit into the node's own free space, since no node is split here.
        if (!catalog.rebuild(node, list)) return ENOSPC;
        nodes[number] = std::move(node);
    }

    // Index nodes carry the first key of each child: the root folder's key
    // heads every index node down the leftmost path.
    std::uint32_t number = h.rootNode.get();
    const bool variable_keys = (h.attributes.get() & kBTVariableIndexKeysMask) != 0;
    // With depth 3 the loop rewrites the nodes at levels 3 and 2 and leaves number at the leaf.
    // With depth 1 the root is itself the leaf and no index key exists.
    for (std::uint16_t level = depth; level > 1; --level) {
        bytes node;
        std::vector<bytes> list;
        if ((rc = catalog.read(number, node))) return rc;
        if (static_cast<std::int8_t>(node[8]) != kBTIndexNode || !catalog.records(node, list) || list.empty())
            return EINVAL;
        catalog_key key;
        if (!parse_key(list[0], key) || key.parent != kHFSRootParentID || list[0].size() < key.size + 4)
            return EINVAL;
        // The child's node number is saved before the record is replaced; it is appended to the
        // new key and also gives the next node down.
        const bytes pointer(list[0].begin() + static_cast<long>(key.size), list[0].begin() + static_cast<long>(key.size) + 4);
        // Without variable index keys, keys in index nodes take up the tree's maximum key length,
        // so that length is passed along.
        list[0] = key_bytes(kHFSRootParentID, name, variable_keys ? 0 : h.maxKeyLength.get());
        list[0].insert(list[0].end(), pointer.begin(), pointer.end());
        if (!catalog.rebuild(node, list)) return ENOSPC;
        nodes[number] = std::move(node);
        number = be32(pointer.data());
    }
    // The leftmost path has to end at the leaf the header calls first; otherwise the index and the
    // leaf chain disagree and nothing is written.
    if (depth > 1 && number != h.firstLeafNode.get()) return EINVAL;

    for (const auto& [n, node] : nodes)
        if ((rc = catalog.write(n, node))) return rc;
    // EINVAL and EROFS come from descriptors that do not support syncing and are not write
    // failures.
    if (::fdatasync(volume->descriptor) != 0 && errno != EINVAL && errno != EROFS) return errno;
    return 0;
}

namespace {

// Writes the allocation-file blocks that hold the bits of blocks
// first .. first + count - 1.
int write_bitmap_run(const hfs_volume* volume, const hfs_bitmap& bitmap, std::uint32_t first, std::uint32_t count)
{
    const std::uint32_t b = volume->block_size;
    // One bitmap byte covers eight blocks. With 4096-byte blocks, first 32760 and count 16 touch
    // bytes 4095 to 4096, so bitmap blocks 0 and 1 are both written.
    const std::uint32_t from = first / 8 / b;
    const std::uint32_t to = (first + count - 1) / 8 / b;
    return hfs_write_fork_blocks(volume, &volume->header.allocationFile, bitmap.bytes + std::size_t{from} * b, from,
                                 to - from + 1);
}

// True when a catalog file's fork extents cover `block`.
int owned_by_file(const hfs_volume* volume, std::uint32_t block, bool* owned)
{
    *owned = false;
    btree catalog(volume, volume->header.catalogFile);
    if (int rc = catalog.open()) return rc;
    return catalog.each_leaf_record([&](std::uint32_t, std::size_t, const bytes& record) {
        catalog_key key;
        if (!parse_key(record, key) || record.size() < key.size + kFileRecordSize) return true;
        const std::uint8_t* data = record.data() + key.size;
        if (be16(data) != kFileRecord) return true;
        // The data fork starts at byte 88 of a file record and the resource fork at 168; in each,
        // the extents follow 16 bytes of sizes and counts.
        for (std::size_t fork : {88u, 168u}) {
            for (int i = 0; i < kHFSPlusExtentDensity; ++i) {
                const std::uint32_t start = be32(data + fork + 16 + 8 * i);
                const std::uint32_t blocks = be32(data + fork + 20 + 8 * i);
                // Subtracting avoids the wrap that start + blocks could cause, and an unused
                // extent of 0, 0 matches no block.
                if (block >= start && block - start < blocks) *owned = true;
            }
        }
        return !*owned;
    });
}

} // namespace

// Switches journaling on or off, and writes nothing when the volume is already in the wanted
// state. Switching on marks the blocks used before the header names them; switching off updates
// the header before the blocks are freed.
int hfs_volume_set_journaled(hfs_volume* volume, bool journaled)
{
    if (volume == nullptr) return EINVAL;
    if (is_wrapped(volume)) return ENOTSUP;
    auto& header = volume->header;
    const bool now = (header.attributes.get() & kHFSVolumeJournaledBit) != 0;
    if (now == journaled) return 0;
    const std::uint64_t b = volume->block_size;
    const std::uint32_t total = volume->total_blocks;
    auto bitmap = hfs_bitmap_new(volume);
    if (!bitmap) return ENOMEM;
    if (int rc = hfs_read_allocation_file(volume, bitmap.get())) return rc;
    // The bitmap needs a bit for every block of the volume, or the scans below would read past its
    // end.
    if (bitmap->length * 8ull < total) return EINVAL;

    if (journaled) {
        const std::uint32_t sector = std::max<std::uint32_t>(volume->device_block_size, 512);
        const std::uint32_t journal = newfs_hfs::journal_blocks(std::uint64_t{total} * b, volume->block_size, sector);
        // The extra block is for the journal info block, which sits directly in front of the
        // journal.
        const std::uint32_t need = journal + 1;
        if (header.freeBlocks.get() < need) return ENOSPC;
        std::uint32_t start = 0;
        std::uint32_t run = 0;
        // Takes the first free run that is long enough. With need 3, blocks 6 and 7 free, 8 used
        // and 9 to 11 free, the run resets at 8 and ends with start 9. Enough free blocks in total
        // do not guarantee such a run.
        for (std::uint32_t block = 1; block < total && run < need; ++block) {
            if (hfs_bitmap_test(bitmap.get(), block)) {
                run = 0;
            } else if (run++ == 0) {
                start = block;
            }
        }
        if (run < need) return ENOSPC;
        const std::uint64_t journal_offset = (std::uint64_t{start} + 1) * b;
        const bytes info = newfs_hfs::journal_info_block(volume->block_size, journal_offset, journal * b);
        // Only the header is written; with start equal to end, whatever the rest of the area holds
        // is not replayed.
        const bytes empty = newfs_hfs::empty_journal_header(sector, journal * b);
        errno = 0;
        ssize_t n = hfs_pwrite(volume->descriptor, info.data(), info.size(), volume->embed_offset + start * b);
        if (n != static_cast<ssize_t>(info.size())) return io_error(n);
        errno = 0;
        n = hfs_pwrite(volume->descriptor, empty.data(), empty.size(), volume->embed_offset + journal_offset);
        if (n != static_cast<ssize_t>(empty.size())) return io_error(n);
        // The blocks are taken before the header points at them.
        hfs_bitmap_set_run(bitmap->bytes, start, need, true);
        if (int rc = write_bitmap_run(volume, *bitmap, start, need)) return rc;
        header.freeBlocks.set(header.freeBlocks.get() - need);
        header.journalInfoBlock.set(start);
        header.attributes.set(header.attributes.get() | kHFSVolumeJournaledBit);
        return hfs_volume_write_header(volume, -1);
    }

    bool empty = true;
    if (int rc = hfs_volume_journal_empty(volume, &empty)) return rc;
    if (!empty) return EBUSY;
    // The emptiness check above has already refused a block number of zero or one beyond the
    // volume.
    const std::uint32_t jib = header.journalInfoBlock.get();
    std::uint8_t info[52];
    errno = 0;
    ssize_t n = hfs_pread(volume->descriptor, info, sizeof(info), volume->embed_offset + jib * b);
    if (n != static_cast<ssize_t>(sizeof(info))) return io_error(n);
    const std::uint64_t offset = be64(info + 36);
    const std::uint64_t size = be64(info + 44);
    if (offset % b != 0 || size % b != 0 || offset / b + size / b > total || offset == 0) return EINVAL;
    bool owned = false;
    // When a catalog file holds the info block, the journal's blocks belong to files and must stay
    // marked used. The answer for the info block decides for both runs.
    if (int rc = owned_by_file(volume, jib, &owned)) return rc;
    // The header lets go of the journal before its blocks are given back:
    // an interruption leaves blocks marked used, never a journal in free space.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs{{jib, 1},
                                                              {static_cast<std::uint32_t>(offset / b),
                                                               static_cast<std::uint32_t>(size / b)}};
    // Only blocks now marked used are counted, so the free count rises by exactly the bits that
    // will be cleared.
    std::uint32_t freed = 0;
    if (!owned) {
        for (const auto& [first, count] : runs)
            for (std::uint32_t block = first; block < first + count; ++block)
                if (hfs_bitmap_test(bitmap.get(), block)) ++freed;
    }
    header.attributes.set(header.attributes.get() & ~kHFSVolumeJournaledBit);
    header.journalInfoBlock.set(0);
    header.freeBlocks.set(header.freeBlocks.get() + freed);
    if (int rc = hfs_volume_write_header(volume, -1)) return rc;
    if (owned) return 0;
    for (const auto& [first, count] : runs) {
        hfs_bitmap_set_run(bitmap->bytes, first, count, false);
        if (int rc = write_bitmap_run(volume, *bitmap, first, count)) return rc;
    }
    if (::fdatasync(volume->descriptor) != 0 && errno != EINVAL && errno != EROFS) return errno;
    return 0;
}
