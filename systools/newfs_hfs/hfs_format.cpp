#include "systools/newfs_hfs/hfs_format.h"

#include "drivetools/common/device_access.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace newfs_hfs {
namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kGiB = 1024 * kMiB;

constexpr std::uint32_t kHeaderOffset = 1024;      // volume header, from the volume start
constexpr std::uint32_t kHeaderSize = 512;
constexpr std::uint64_t kWipeSpan = 1 * kMiB;      // wiped at both ends for stale signatures
constexpr std::uint32_t kMacEpochOffset = 2082844800;  // 1904-01-01 to 1970-01-01, seconds

// Catalog record types and ids (TN1150).
constexpr std::uint16_t kFolderRecord = 1;
constexpr std::uint16_t kFolderThreadRecord = 3;
constexpr std::uint32_t kRootParentID = 1;
constexpr std::uint32_t kRootFolderID = 2;
constexpr std::uint32_t kFirstUserCatalogNodeID = 16;

// B-tree header attributes and key limits.
constexpr std::uint32_t kBigKeys = 0x2;
constexpr std::uint32_t kVariableIndexKeys = 0x4;
constexpr std::uint16_t kExtentKeyMaximumLength = 10;
constexpr std::uint16_t kCatalogKeyMaximumLength = 516;
constexpr std::uint16_t kAttributeKeyMaximumLength = 266;
constexpr std::uint8_t kCaseFolding = 0xCF;
constexpr std::uint8_t kBinaryCompare = 0xBC;

// Volume attributes.
constexpr std::uint32_t kVolumeUnmounted = 1u << 8;
constexpr std::uint32_t kVolumeJournaled = 1u << 13;

// Journal (TN1150, "Journal"): the info block is big-endian like the rest
// of the volume; the journal header may be in either byte order (its endian
// field tells), and is written big-endian here.
constexpr std::uint32_t kJournalInFS = 0x1;
constexpr std::uint32_t kJournalMagic = 0x4A4E4C78;  // "JNLx"
constexpr std::uint32_t kJournalEndian = 0x12345678;
constexpr std::uint32_t kJournalHeaderChecksumBytes = 44;
constexpr std::uint32_t kJournalBlockListHeaderSize = 4096;

// --- big-endian writers --------------------------------------------------------

void put8(std::uint8_t* p, std::uint8_t v) { p[0] = v; }
void put16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

std::uint64_t round_up(std::uint64_t v, std::uint64_t unit) { return (v + unit - 1) / unit * unit; }
bool power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

std::string errno_text(int error) { return std::strerror(error); }

// --- I/O -------------------------------------------------------------------------

int write_all(int fd, const void* data, std::size_t length, std::uint64_t offset)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::pwrite(fd, p + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int write_zeros(int fd, std::uint64_t offset, std::uint64_t length)
{
    static const std::vector<std::uint8_t> zeros(kMiB, 0);
    while (length > 0) {
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, zeros.size()));
        if (int rc = write_all(fd, zeros.data(), chunk, offset); rc != 0) return rc;
        offset += chunk;
        length -= chunk;
    }
    return 0;
}

int device_size_of(int fd, std::uint64_t* size, std::uint32_t* sector)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    if (S_ISBLK(st.st_mode)) {
        int ss = 0;
        if (::ioctl(fd, BLKGETSIZE64, size) != 0) return errno;
        if (::ioctl(fd, BLKSSZGET, &ss) != 0 || ss <= 0) return errno != 0 ? errno : EINVAL;
        *sector = static_cast<std::uint32_t>(ss);
        return 0;
    }
    if (S_ISREG(st.st_mode)) {
        *size = static_cast<std::uint64_t>(st.st_size);
        *sector = 512;
        return 0;
    }
    return ENOTBLK;
}

int random_bytes(void* buffer, std::size_t length)
{
    auto* p = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::getrandom(p + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// --- structures -------------------------------------------------------------------

struct extent_plan {
    std::uint32_t start;
    std::uint32_t blocks;
};

// HFSPlusForkData with one extent.
void put_fork(std::uint8_t* p, extent_plan extent, std::uint32_t block_size)
{
    std::uint64_t bytes = std::uint64_t{extent.blocks} * block_size;
    put64(p, bytes);                        // logicalSize
    put32(p + 8, static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, UINT32_MAX)));  // clumpSize
    put32(p + 12, extent.blocks);           // totalBlocks
    put32(p + 16, extent.start);            // extents[0].startBlock
    put32(p + 20, extent.blocks);           // extents[0].blockCount
}

// Seconds since 1904 in the given offset from GMT.
std::uint32_t mac_time(std::time_t now, long offset_seconds)
{
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(now) + offset_seconds + kMacEpochOffset);
}

struct tree_spec {
    std::uint32_t node_size;
    std::uint32_t total_nodes;
    std::uint16_t depth;
    std::uint32_t root;             // 0 for an empty tree
    std::uint32_t leaf_records;
    std::uint16_t max_key_length;
    std::uint8_t key_compare_type;
    std::uint32_t attributes;
    std::uint32_t clump_size;
    std::uint32_t used_nodes;       // nodes 0 .. used_nodes - 1 are in use
};

// Node 0 of a B-tree: descriptor, header record, user-data record, map
// record (TN1150 "Header Node"). The map record covers every node of the
// trees made here (plan_layout keeps them small enough).
void build_header_node(std::uint8_t* node, const tree_spec& t)
{
    std::memset(node, 0, t.node_size);
    put8(node + 8, 1);                    // kind: header node
    put16(node + 10, 3);                  // numRecords
    std::uint8_t* h = node + 14;
    put16(h + 0, t.depth);                // treeDepth
    put32(h + 2, t.root);                 // rootNode
    put32(h + 6, t.leaf_records);         // leafRecords
    put32(h + 10, t.root);                // firstLeafNode
    put32(h + 14, t.root);                // lastLeafNode
    put16(h + 18, static_cast<std::uint16_t>(t.node_size));
    put16(h + 20, t.max_key_length);
    put32(h + 22, t.total_nodes);
    put32(h + 26, t.total_nodes - t.used_nodes);  // freeNodes
    put32(h + 32, t.clump_size);
    put8(h + 36, 0);                      // btreeType: a system B-tree
    put8(h + 37, t.key_compare_type);
    put32(h + 38, t.attributes);
    std::uint8_t* map = node + 248;
    for (std::uint32_t i = 0; i < t.used_nodes; ++i) map[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    const std::uint32_t n = t.node_size;
    put16(node + n - 2, 14);              // header record
    put16(node + n - 4, 120);             // user data record (128 bytes)
    put16(node + n - 6, 248);             // map record
    put16(node + n - 8, static_cast<std::uint16_t>(n - 8));  // free space
}

// A catalog key: keyLength, parentID, name (length and UTF-16BE units).
std::size_t put_catalog_key(std::uint8_t* p, std::uint32_t parent, const std::u16string& name)
{
    put16(p, static_cast<std::uint16_t>(6 + 2 * name.size()));
    put32(p + 2, parent);
    put16(p + 6, static_cast<std::uint16_t>(name.size()));
    for (std::size_t i = 0; i < name.size(); ++i) put16(p + 8 + 2 * i, name[i]);
    return 8 + 2 * name.size();
}

// Node 1 of the catalog: a leaf with the root folder (key: parent 1 and
// the volume name) and its thread (key: folder 2 and the empty name).
void build_catalog_leaf(std::uint8_t* node, std::uint32_t node_size, const std::u16string& name,
                        std::uint32_t now_gmt)
{
    std::memset(node, 0, node_size);
    put8(node + 8, 0xFF);                 // kind: leaf node (-1)
    put8(node + 9, 1);                    // height
    put16(node + 10, 2);                  // numRecords

    std::size_t offset = 14;
    const std::size_t first = offset;
    offset += put_catalog_key(node + offset, kRootParentID, name);
    std::uint8_t* folder = node + offset;  // HFSPlusCatalogFolder, 88 bytes
    put16(folder + 0, kFolderRecord);
    put32(folder + 8, kRootFolderID);     // folderID
    put32(folder + 12, now_gmt);          // createDate
    put32(folder + 16, now_gmt);          // contentModDate
    put32(folder + 20, now_gmt);          // attributeModDate
    put32(folder + 24, now_gmt);          // accessDate
    put32(folder + 32, static_cast<std::uint32_t>(::getuid()));  // permissions.ownerID
    put32(folder + 36, static_cast<std::uint32_t>(::getgid()));  // permissions.groupID
    put16(folder + 42, S_IFDIR | 0755);   // permissions.fileMode
    offset += 88;

    const std::size_t second = offset;
    offset += put_catalog_key(node + offset, kRootFolderID, u"");
    std::uint8_t* thread = node + offset;  // HFSPlusCatalogThread
    put16(thread + 0, kFolderThreadRecord);
    put32(thread + 4, kRootParentID);     // parentID
    put16(thread + 8, static_cast<std::uint16_t>(name.size()));
    for (std::size_t i = 0; i < name.size(); ++i) put16(thread + 10 + 2 * i, name[i]);
    offset += 10 + 2 * name.size();

    put16(node + node_size - 2, static_cast<std::uint16_t>(first));
    put16(node + node_size - 4, static_cast<std::uint16_t>(second));
    put16(node + node_size - 6, static_cast<std::uint16_t>(offset));  // free space
}

// A B-tree file: a whole number of nodes and of allocation blocks, about
// 1/256 of the volume, from four nodes up to 8 MiB.
std::uint32_t tree_blocks(std::uint64_t device_size, std::uint32_t node_size, std::uint32_t block_size)
{
    std::uint64_t bytes = std::clamp<std::uint64_t>(device_size / 256, 4 * std::uint64_t{node_size}, 8 * kMiB);
    bytes = round_up(bytes, std::max<std::uint64_t>(node_size, block_size));
    return static_cast<std::uint32_t>(bytes / block_size);
}


// The journal header's checksum (TN1150): over the first 44 bytes with the
// checksum field zero.
std::uint32_t journal_checksum(const std::uint8_t* p, std::size_t length)
{
    std::int32_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) {
        sum = static_cast<std::int32_t>((static_cast<std::uint32_t>(sum) << 8) ^
                                        static_cast<std::uint32_t>(sum + p[i]));
    }
    return static_cast<std::uint32_t>(~sum);
}

} // namespace

// The journal: 1/128 of the volume between 512 KiB and 8 MiB, growing by
// 8 MiB per 128 GiB above 128 GiB up to 512 MiB.
std::uint32_t journal_blocks(std::uint64_t device_size, std::uint32_t block_size, std::uint32_t sector)
{
    std::uint64_t bytes = std::clamp<std::uint64_t>(device_size / 128, 512 * kKiB, 8 * kMiB);
    if (device_size > 128 * kGiB) bytes = std::min<std::uint64_t>(8 * kMiB * (device_size / (128 * kGiB)), 512 * kMiB);
    bytes = round_up(bytes, std::max<std::uint64_t>({block_size, sector, kJournalBlockListHeaderSize}));
    return static_cast<std::uint32_t>(bytes / block_size);
}


std::vector<std::uint8_t> journal_info_block(std::uint32_t block_size, std::uint64_t journal_offset,
                                             std::uint64_t journal_size)
{
    std::vector<std::uint8_t> block(block_size, 0);
    put32(block.data(), kJournalInFS);            // flags
    put64(block.data() + 36, journal_offset);     // offset, bytes from the volume start
    put64(block.data() + 44, journal_size);       // size
    return block;
}

std::vector<std::uint8_t> empty_journal_header(std::uint32_t sector_size, std::uint64_t journal_size)
{
    const std::uint32_t jhdr_size = sector_size;
    std::vector<std::uint8_t> header(jhdr_size, 0);
    put32(header.data() + 0, kJournalMagic);
    put32(header.data() + 4, kJournalEndian);
    put64(header.data() + 8, jhdr_size);       // start
    put64(header.data() + 16, jhdr_size);      // end
    put64(header.data() + 24, journal_size);   // size
    put32(header.data() + 32, kJournalBlockListHeaderSize);  // blhdr_size
    put32(header.data() + 40, jhdr_size);      // jhdr_size
    put32(header.data() + 36, journal_checksum(header.data(), kJournalHeaderChecksumBytes));
    return header;
}

std::uint32_t default_block_size(std::uint64_t device_size)
{
    std::uint32_t b = 4096;
    while (device_size / b > UINT32_MAX && b < (1u << 20)) b <<= 1;
    return b;
}

std::optional<format_layout> plan_layout(std::uint64_t device_size, std::uint32_t sector_size,
                                         const format_options& options, std::string* error)
{
    auto fail = [&](const std::string& text) -> std::optional<format_layout> {
        if (error != nullptr) *error = text;
        return std::nullopt;
    };
    const std::uint32_t b = options.block_size != 0 ? options.block_size : default_block_size(device_size);
    if (!power_of_two(b) || b < 512 || b > (1u << 20)) {
        return fail("block size " + std::to_string(b) + " is not a power of two from 512 to 1048576");
    }
    if (sector_size == 0 || !power_of_two(sector_size)) return fail("bad device sector size");
    if (device_size / b > UINT32_MAX) return fail("block size too small for a device of this size");

    format_layout l;
    l.device_size = device_size;
    l.sector_size = sector_size;
    l.block_size = b;
    l.total_blocks = static_cast<std::uint32_t>(device_size / b);

    // Blocks that hold the boot blocks and the volume header (bytes 0..1535).
    std::uint64_t next = (kHeaderOffset + kHeaderSize + b - 1) / b;
    auto take = [&](std::uint64_t blocks, std::uint32_t* start, std::uint32_t* count) {
        *start = static_cast<std::uint32_t>(next);
        *count = static_cast<std::uint32_t>(blocks);
        next += blocks;
    };
    take(round_up((std::uint64_t{l.total_blocks} + 7) / 8, b) / b, &l.allocation_start, &l.allocation_blocks);
    take(tree_blocks(device_size, kExtentsNodeSize, b), &l.extents_start, &l.extents_blocks);
    take(tree_blocks(device_size, kCatalogNodeSize, b), &l.catalog_start, &l.catalog_blocks);
    take(tree_blocks(device_size, kAttributesNodeSize, b), &l.attributes_start, &l.attributes_blocks);
    if (options.journaled) {
        std::uint32_t one = 0;
        take(1, &l.journal_info_block, &one);
        take(journal_blocks(device_size, b, sector_size), &l.journal_start, &l.journal_blocks);
    }
    l.next_free_block = static_cast<std::uint32_t>(std::min<std::uint64_t>(next, UINT32_MAX));

    // The alternate header and the reserved sector after it take the last
    // 1024 bytes of the device; the allocation blocks that share a byte
    // with them stay marked used. When the device is not a whole number of
    // blocks those bytes may lie beyond the last block, which is then free.
    if (device_size < 2 * kHeaderOffset) return fail("the device is too small");
    l.tail_start = static_cast<std::uint32_t>(
        std::min<std::uint64_t>((device_size - kHeaderOffset) / b, l.total_blocks));

    // The metadata must end before the tail and leave some room for files.
    if (l.total_blocks == 0 || next + 1 > l.tail_start) {
        return fail("the device is too small for an HFS+ volume with these settings (" +
                    std::to_string(device_size) + " bytes)");
    }
    l.free_blocks = static_cast<std::uint32_t>(l.tail_start - next);
    return l;
}

int format_descriptor(int fd, const format_options& options, format_layout* layout_out, std::string* error)
{
    auto fail = [&](int code, const std::string& text) {
        if (error != nullptr) *error = text;
        return code;
    };
    std::optional<std::u16string> name = hfs_unicode_name(options.volume_name);
    if (!name) return fail(EINVAL, "the volume name is not valid (UTF-8 text of at most 255 UTF-16 units)");

    std::uint64_t device_size = 0;
    std::uint32_t sector = 0;
    if (int rc = device_size_of(fd, &device_size, &sector); rc != 0) {
        return fail(rc, "cannot read the device size: " + errno_text(rc));
    }
    std::string plan_error;
    std::optional<format_layout> planned = plan_layout(device_size, sector, options, &plan_error);
    if (!planned) return fail(EINVAL, plan_error);
    format_layout l = *planned;
    const std::uint32_t b = l.block_size;
    const std::uint64_t B = b;

    std::uint32_t id[2] = {0, 0};
    while (id[0] == 0 || id[1] == 0) {
        if (int rc = random_bytes(id, sizeof id); rc != 0) return fail(rc, "getrandom: " + errno_text(rc));
    }
    l.volume_id = std::uint64_t{id[0]} << 32 | id[1];

    // Wipe both ends (stale signatures of earlier file systems and
    // partition maps) and then lay the metadata over the start.
    const std::uint64_t wipe = std::min(kWipeSpan, device_size);
    if (int rc = write_zeros(fd, 0, wipe); rc != 0) return fail(rc, "write: " + errno_text(rc));
    if (int rc = write_zeros(fd, device_size - wipe, wipe); rc != 0) return fail(rc, "write: " + errno_text(rc));
    if (int rc = write_zeros(fd, 0, std::uint64_t{l.next_free_block} * B); rc != 0) {
        return fail(rc, "write: " + errno_text(rc));
    }

    // Allocation file: the metadata run from block 0 and the tail are used.
    {
        std::vector<std::uint8_t> chunk(std::max<std::size_t>(b, kMiB - kMiB % b), 0);
        const std::uint64_t bitmap_bytes = std::uint64_t{l.allocation_blocks} * B;
        for (std::uint64_t pos = 0; pos < bitmap_bytes; pos += chunk.size()) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bitmap_bytes - pos));
            std::fill(chunk.begin(), chunk.end(), 0);
            const std::uint64_t first_bit = pos * 8;
            const std::uint64_t end_bit = (pos + n) * 8;
            auto mark = [&](std::uint64_t from, std::uint64_t to) {
                for (std::uint64_t bit = std::max(from, first_bit); bit < std::min(to, end_bit); ++bit) {
                    chunk[(bit - first_bit) / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
                }
            };
            mark(0, l.next_free_block);
            mark(l.tail_start, l.total_blocks);
            if (int rc = write_all(fd, chunk.data(), n, l.allocation_start * B + pos); rc != 0) {
                return fail(rc, "write: " + errno_text(rc));
            }
        }
    }

    std::time_t now = std::time(nullptr);
    struct tm local {};
    long gmt_offset = ::localtime_r(&now, &local) != nullptr ? local.tm_gmtoff : 0;
    const std::uint32_t now_gmt = mac_time(now, 0);

    // The three B-trees.
    auto write_tree = [&](std::uint32_t start, const tree_spec& spec, bool with_catalog_leaf) -> int {
        std::vector<std::uint8_t> node(spec.node_size);
        build_header_node(node.data(), spec);
        if (int rc = write_all(fd, node.data(), node.size(), start * B); rc != 0) return rc;
        if (with_catalog_leaf) {
            build_catalog_leaf(node.data(), spec.node_size, *name, now_gmt);
            if (int rc = write_all(fd, node.data(), node.size(), start * B + spec.node_size); rc != 0) return rc;
        }
        return 0;
    };
    auto nodes_of = [&](std::uint32_t blocks, std::uint32_t node_size) {
        return static_cast<std::uint32_t>(std::uint64_t{blocks} * B / node_size);
    };
    tree_spec extents{kExtentsNodeSize, nodes_of(l.extents_blocks, kExtentsNodeSize), 0, 0, 0,
                      kExtentKeyMaximumLength, 0, kBigKeys, l.extents_blocks * b, 1};
    tree_spec catalog{kCatalogNodeSize, nodes_of(l.catalog_blocks, kCatalogNodeSize), 1, 1, 2,
                      kCatalogKeyMaximumLength, options.case_sensitive ? kBinaryCompare : kCaseFolding,
                      kBigKeys | kVariableIndexKeys, l.catalog_blocks * b, 2};
    tree_spec attributes{kAttributesNodeSize, nodes_of(l.attributes_blocks, kAttributesNodeSize), 0, 0, 0,
                         kAttributeKeyMaximumLength, 0, kBigKeys | kVariableIndexKeys, l.attributes_blocks * b, 1};
    for (const tree_spec* t : {&extents, &catalog, &attributes}) {
        // The header node's map record holds (node size - 256) * 8 bits.
        if (t->total_nodes > (t->node_size - 256) * 8) return fail(EINVAL, "B-tree too large for its map");
    }
    if (int rc = write_tree(l.extents_start, extents, false); rc != 0) {
        return fail(rc, "write: " + errno_text(rc));
    }
    if (int rc = write_tree(l.catalog_start, catalog, true); rc != 0) {
        return fail(rc, "write: " + errno_text(rc));
    }
    if (int rc = write_tree(l.attributes_start, attributes, false); rc != 0) {
        return fail(rc, "write: " + errno_text(rc));
    }

    // Journal info block and an empty journal (start == end, just past the
    // journal header).
    if (options.journaled) {
        const std::vector<std::uint8_t> block =
            journal_info_block(b, l.journal_start * B, std::uint64_t{l.journal_blocks} * B);
        if (int rc = write_all(fd, block.data(), b, l.journal_info_block * B); rc != 0) {
            return fail(rc, "write: " + errno_text(rc));
        }
        const std::vector<std::uint8_t> header =
            empty_journal_header(l.sector_size, std::uint64_t{l.journal_blocks} * B);
        if (int rc = write_all(fd, header.data(), header.size(), l.journal_start * B); rc != 0) {
            return fail(rc, "write: " + errno_text(rc));
        }
    }

    // The volume header: alternate copy first, primary last, so that an
    // interrupted format never leaves a primary header over half-written
    // metadata.
    std::uint8_t vh[kHeaderSize] = {};
    put16(vh + 0, options.case_sensitive ? 0x4858 : 0x482B);        // signature "HX" / "H+"
    put16(vh + 2, options.case_sensitive ? 5 : 4);                  // version
    put32(vh + 4, kVolumeUnmounted | (options.journaled ? kVolumeJournaled : 0));
    std::memcpy(vh + 8, options.journaled ? "HFSJ" : "10.0", 4);     // lastMountedVersion
    put32(vh + 12, l.journal_info_block);
    put32(vh + 16, mac_time(now, gmt_offset));                      // createDate: local time
    put32(vh + 20, now_gmt);                                        // modifyDate
    put32(vh + 28, now_gmt);                                        // checkedDate
    put32(vh + 40, b);                                              // blockSize
    put32(vh + 44, l.total_blocks);
    put32(vh + 48, l.free_blocks);
    put32(vh + 52, l.next_free_block);                              // nextAllocation
    std::uint32_t clump = static_cast<std::uint32_t>(std::max<std::uint64_t>(B, 64 * kKiB));
    put32(vh + 56, clump);                                          // rsrcClumpSize
    put32(vh + 60, clump);                                          // dataClumpSize
    put32(vh + 64, kFirstUserCatalogNodeID);                        // nextCatalogID
    put64(vh + 72, 1);                                              // encodingsBitmap: MacRoman
    put32(vh + 80 + 4 * 6, id[0]);                                  // finderInfo[6], [7]: volume id
    put32(vh + 80 + 4 * 7, id[1]);
    put_fork(vh + 112, {l.allocation_start, l.allocation_blocks}, b);
    put_fork(vh + 192, {l.extents_start, l.extents_blocks}, b);
    put_fork(vh + 272, {l.catalog_start, l.catalog_blocks}, b);
    put_fork(vh + 352, {l.attributes_start, l.attributes_blocks}, b);

    if (int rc = write_all(fd, vh, sizeof vh, device_size - kHeaderOffset); rc != 0) {
        return fail(rc, "write: " + errno_text(rc));
    }
    if (::fdatasync(fd) != 0 && errno != EINVAL) return fail(errno, "fdatasync: " + errno_text(errno));
    if (int rc = write_all(fd, vh, sizeof vh, kHeaderOffset); rc != 0) return fail(rc, "write: " + errno_text(rc));
    if (::fsync(fd) != 0 && errno != EINVAL) return fail(errno, "fsync: " + errno_text(errno));

    if (layout_out != nullptr) *layout_out = l;
    return 0;
}

int format_path(const std::string& path, const format_options& options, format_layout* layout,
                std::string* error)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        int rc = errno;
        if (error != nullptr) *error = path + ": " + errno_text(rc);
        return rc;
    }
    // A block device is claimed exclusively: the open fails with EBUSY
    // while it (or, for a disk, any of its partitions) is mounted or held.
    int fd = device_access::open_for_writing(path, O_RDWR);
    if (fd < 0) {
        int rc = errno;
        if (error != nullptr) *error = path + ": " + errno_text(rc);
        return rc;
    }
    int rc = format_descriptor(fd, options, layout, error);
    if (::close(fd) != 0 && rc == 0) {
        rc = errno;
        if (error != nullptr) *error = "close: " + errno_text(rc);
    }
    return rc;
}

} // namespace newfs_hfs
