// The catalog reader: the catalog B-tree's header node and, from its root
// node, the volume name (the key of the root folder's record, whose parent
// is node id 1).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/u8string.h"
#include "hfsvolume/hfs_btree_internal.h"
#include "hfsvolume/hfs_io_internal.h"
#include "hfsvolume/hfs_volume.h"

namespace {

constexpr std::uint32_t kMaxNodeSize = 32768;
using hfs_internal::kNodeDescriptorSize;

std::uint16_t be16_at(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32_at(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Copied out rather than cast, so the node's bytes need no particular alignment.
hfs_bt_node_descriptor descriptor_of(const std::uint8_t* node)
{
    hfs_bt_node_descriptor d;
    std::memcpy(&d, node, sizeof d);
    return d;
}

// The header record follows the descriptor in node 0, so header_node must be loaded before this is
// called.
hfs_bt_header_rec header_record_of(const hfs_catalog* reader)
{
    hfs_bt_header_rec h;
    std::memcpy(&h, reader->header_node + kNodeDescriptorSize, sizeof h);
    return h;
}

// UTF-16BE code units to code points; false on an unpaired surrogate.
bool decode_utf16be(const std::uint8_t* p, std::size_t units, std::u32string& out)
{
    out.clear();
    for (std::size_t i = 0; i < units; ++i) {
        char32_t u = be16_at(p + 2 * i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units) return false;
            char32_t low = be16_at(p + 2 * (i + 1));
            if (low < 0xDC00 || low > 0xDFFF) return false;
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            out.push_back(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        } else {
            out.push_back(u);
        }
    }
    return true;
}

// Copies UTF-8 text into buffer, cut at a character boundary so that it
// fits size - 1 bytes.
void copy_cut(const std::string& text, char* buffer, std::size_t size)
{
    // The size must be at least 1, for the terminator. "aé" is the bytes 61 C3 A9; for a buffer of
    // 3, n starts at 2, where A9 is the middle of a character, so it steps back to 1 and only "a"
    // is copied.
    std::size_t n = text.size();
    if (n > size - 1) {
        n = size - 1;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// Reads the root node into reader->node. False when it cannot be read.
bool read_root_node(hfs_catalog* reader)
{
    const hfs_volume* volume = reader->volume;
    const std::uint64_t b = volume->block_size;
    const std::uint64_t node_size = reader->node_size;
    // Node 0 is the header node: an empty tree has no root.
    if (reader->root_node == 0) return false;
    // With blocks larger than nodes, the node starts inside its block.
    const std::uint64_t byte_offset = std::uint64_t{reader->root_node} * node_size;
    // Root node 3 of 4096 bytes on 8192-byte blocks starts at byte 12288: first = 1, within =
    // 4096, and one block is enough. On 512-byte blocks it is first = 24, within = 0 and eight
    // blocks.
    const std::uint64_t first = byte_offset / b;
    const std::uint64_t within = byte_offset % b;
    const std::uint64_t blocks = (within + node_size + b - 1) / b;
    // Whole blocks are read, so they, and not just the node, must fit what the header node left of
    // the buffer. The first test keeps the casts below from losing bits.
    if (first + blocks > UINT32_MAX || blocks * b > reader->buffer_left) return false;
    std::uint8_t* target = reader->buffer + (kHFSCatalogBufferSize - reader->buffer_left);
    if (hfs_read_fork_blocks(volume, &reader->fork, target, static_cast<std::uint32_t>(first),
                             static_cast<std::uint32_t>(blocks)) != 0) {
        return false;
    }
    reader->node = target + within;
    return true;
}

} // namespace

// Frees the buffer on every path, so the failure paths of hfs_catalog_open need only delete the
// reader.
hfs_catalog::~hfs_catalog() { std::free(buffer); }

// On success the caller owns the reader and ends it with hfs_catalog_free. The reader keeps the
// volume pointer, so the volume must outlive it. After a failure *out is null.
int hfs_catalog_open(hfs_volume* volume, hfs_catalog** out)
{
    if (out == nullptr) return EINVAL;
    *out = nullptr;
    if (volume == nullptr || volume->block_size == 0) return EINVAL;
    auto* reader = new (std::nothrow) hfs_catalog;
    if (reader == nullptr) return ENOMEM;
    reader->buffer = hfs_internal::allocate_aligned(kHFSCatalogBufferSize);
    if (reader->buffer == nullptr) {
        delete reader;
        return ENOMEM;
    }
    reader->volume = volume;
    reader->fork = volume->header.catalogFile;

    const std::uint64_t b = volume->block_size;
    // The node size is not known until the header is read, so this takes as many blocks as the
    // largest node needs: eight of 4096 bytes. Blocks above 32768 bytes divide to 0 and become
    // one.
    std::uint64_t blocks = std::min<std::uint64_t>(reader->fork.totalBlocks.get(), kMaxNodeSize / b);
    if (blocks == 0) blocks = 1;
    // Allocation blocks of a megabyte or more leave no room for the root node.
    if (blocks * b > kHFSCatalogBufferSize / 2) {
        delete reader;
        return EINVAL;
    }
    int result = hfs_read_fork_blocks(volume, &reader->fork, reader->buffer, 0, static_cast<std::uint32_t>(blocks));
    if (result != 0) {
        delete reader;
        return result;
    }
    reader->header_node = reader->buffer;
    reader->header_bytes = static_cast<std::size_t>(blocks * b);
    // Rounded up to the alignment, so that the root node's blocks, which are read to just behind
    // this, land on an aligned address as well.
    std::size_t used = (reader->header_bytes + hfs_internal::kDirectAlignment - 1) &
                       ~(hfs_internal::kDirectAlignment - 1);
    reader->buffer_left = kHFSCatalogBufferSize - used;

    hfs_bt_header_rec header = header_record_of(reader);
    std::uint32_t node_size = header.nodeSize.get();
    // Only multiples of 4096 pass, so a later division by the node size cannot be by zero. Nodes
    // of 512 to 2048 bytes, which btree::open takes, are refused here.
    if (node_size == 0 || node_size > kMaxNodeSize || node_size % 4096 != 0) {
        delete reader;
        return EINVAL;
    }
    reader->node_size = node_size;
    reader->root_node = header.rootNode.get();
    *out = reader;
    return 0;
}

int hfs_catalog_check_header(const hfs_catalog* reader, const char** message)
{
    if (message != nullptr) *message = nullptr;
    // The tests below divide by the node size and read the header node, so they run only after
    // these hold. A null reader counts as inconsistent.
    bool ok = reader != nullptr && reader->header_node != nullptr && reader->node_size != 0;
    if (ok) {
        hfs_bt_node_descriptor node = descriptor_of(reader->header_node);
        hfs_bt_header_rec header = header_record_of(reader);
        std::uint32_t total = header.totalNodes.get();
        ok = node.bLink.get() == 0 && node.kind == kBTHeaderNode && node.height == 0 &&
             reader->fork.logicalSize.get() % reader->node_size == 0 && header.freeNodes.get() <= total &&
             header.firstLeafNode.get() <= total && header.lastLeafNode.get() <= total &&
             (header.attributes.get() & kBTBigKeysMask) != 0;
    }
    if (ok) return 0;
    if (message != nullptr) *message = kHFSCatalogInconsistent;
    return EINVAL;
}

// Leaves a terminated string whatever happens, empty when no name can be had; there is no error
// code.
void hfs_catalog_volume_name(hfs_catalog* reader, char* buffer, std::size_t size)
{
    if (buffer == nullptr || size == 0) return;
    buffer[0] = '\0';
    if (reader == nullptr || reader->node_size == 0) return;
    if (!reader->root_read) {
        // Set before the attempt, so a failed read is not tried again: later calls give an empty
        // name at once.
        reader->root_read = true;
        if (!read_root_node(reader)) reader->node = nullptr;
    }
    if (reader->node == nullptr) return;

    const std::uint8_t* node = reader->node;
    const std::uint32_t node_size = reader->node_size;
    std::uint32_t records = descriptor_of(node).numRecords.get();
    // Each record needs at least its two-byte offset at the node's end.
    records = std::min<std::uint32_t>(records, (node_size - kNodeDescriptorSize) / 2);
    for (std::uint32_t i = 0; i < records; ++i) {
        std::uint32_t slot = node_size - 2 - 2 * i;
        std::uint32_t offset = be16_at(node + slot);
        // A bad offset costs only its own record; the root folder's key may still be found among
        // the rest.
        if (offset >= slot || offset < kNodeDescriptorSize) {
            char line[128];
            std::snprintf(line, sizeof line, "HFS catalog corruption: invalid key offset %u for record %u", offset, i);
            hfs_internal::report(line);
            continue;
        }
        // keyLength, parentID, name length: eight bytes that must lie
        // before the offset table.
        if (offset + 8 > slot) continue;
        const std::uint8_t* key = node + offset;
        // Only the key is looked at, and index and leaf records both begin with one, so a root
        // node of either kind will do.
        if (be32_at(key + 2) != kHFSRootParentID) continue;

        std::uint32_t units = be16_at(key + 6);
        if (units >= 256) return;
        if (units == 0) return;
        // The name must end before the offset table and lie inside its key, whose length counts
        // six bytes before the name.
        if (offset + 8 + 2 * units > slot || 6 + 2 * units > be16_at(key)) return;
        std::u32string points;
        if (!decode_utf16be(key + 8, units, points)) return;
        try {
            kestrune::u8string text(points);
            copy_cut(text.str(), buffer, size);
        } catch (...) {
            // A failed conversion or allocation gives an empty name and does not reach the caller.
            buffer[0] = '\0';
        }
        return;
    }
}

// Null is accepted, so the result of a failed open may be passed.
void hfs_catalog_free(hfs_catalog* reader) { delete reader; }
