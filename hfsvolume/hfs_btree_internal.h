// The B-trees of an HFS+ volume as the library's writers see them: nodes
// read and written through the fork's extents, split into records and
// packed again. Not part of the library's interface.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hfsvolume/hfs_volume.h"

namespace hfs_internal {

using bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kNodeDescriptorSize = sizeof(hfs_bt_node_descriptor);

// Catalog record types and the sizes of the file and folder records.
inline constexpr std::uint16_t kFolderRecord = 1;
inline constexpr std::uint16_t kFileRecord = 2;
// A thread record's type is the type of its file or folder plus 2 (1 and 3, 2 and 4); the checker
// relies on this when it matches the two.
inline constexpr std::uint16_t kFolderThreadRecord = 3;
inline constexpr std::uint16_t kFileThreadRecord = 4;
inline constexpr std::size_t kFolderRecordSize = 88;
inline constexpr std::size_t kFileRecordSize = 248;

inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened before the shift: as a plain int, a first byte of 0x80 or more shifted by
// 24 would run into the sign bit.
inline std::uint32_t be32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t{be32(p)} << 32 | be32(p + 4); }
inline std::uint32_t le32(const std::uint8_t* p)
{
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}
inline std::uint64_t le64(const std::uint8_t* p) { return std::uint64_t{le32(p + 4)} << 32 | le32(p); }
inline void put16(bytes& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
inline void put32(bytes& out, std::uint32_t v)
{
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}
inline void set16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// A failed call gives its errno; a short transfer, which sets none, becomes EIO. The result is
// never 0, so callers can return it as an error.
inline int io_error(ssize_t n) { return n < 0 && errno != 0 ? errno : EIO; }

// Byte ranges of a fork, read and written through whole allocation blocks.
inline int fork_range(const hfs_volume* volume, const hfs_fork_data& fork, std::uint64_t offset, std::uint8_t* data,
               std::size_t length, bool write)
{
    // The length must be at least 1, as the last byte is found by subtracting one. With 4096-byte
    // blocks, offset 6000 and length 4000 give first = 1 and last = 9999 / 4096 = 2, and the range
    // starts 6000 - 4096 = 1904 bytes into the two blocks.
    const std::uint64_t b = volume->block_size;
    const std::uint64_t first = offset / b;
    const std::uint64_t last = (offset + length - 1) / b;
    if (last >= fork.totalBlocks.get()) return EFBIG;
    bytes blocks((last - first + 1) * b);
    const auto count = static_cast<std::uint32_t>(last - first + 1);
    // A write reads the blocks first too, so that the bytes around the range go back unchanged.
    if (int rc = hfs_read_fork_blocks(volume, &fork, blocks.data(), static_cast<std::uint32_t>(first), count))
        return rc;
    if (!write) {
        std::memcpy(data, blocks.data() + (offset - first * b), length);
        return 0;
    }
    std::memcpy(blocks.data() + (offset - first * b), data, length);
    return hfs_write_fork_blocks(volume, &fork, blocks.data(), static_cast<std::uint32_t>(first), count);
}

// One B-tree file: its header record and its nodes as lists of records.
class btree {
public:
    btree(const hfs_volume* volume, const hfs_fork_data& fork) : volume_(volume), fork_(fork) {}

    // Has to succeed before the other methods are used: they take the node size and the node count
    // from what it loads.
    int open()
    {
        std::uint8_t first[kNodeDescriptorSize + sizeof(hfs_bt_header_rec)];
        if (int rc = fork_range(volume_, fork_, 0, first, sizeof(first), false)) return rc;
        std::memcpy(&header_, first + kNodeDescriptorSize, sizeof(header_));
        node_size_ = header_.nodeSize.get();
        // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 &
        // 6143 is 4096 and is refused.
        if (node_size_ < 512 || node_size_ > 32768 || (node_size_ & (node_size_ - 1)) != 0) return EINVAL;
        return 0;
    }

    const hfs_bt_header_rec& header() const { return header_; }
    std::uint32_t node_size() const { return node_size_; }

    int read(std::uint32_t number, bytes& node) const
    {
        if (number >= header_.totalNodes.get()) return EINVAL;
        node.assign(node_size_, 0);
        return fork_range(volume_, fork_, std::uint64_t{number} * node_size_, node.data(), node_size_, false);
    }

    int write(std::uint32_t number, const bytes& node) const
    {
        // fork_range takes a mutable pointer for both directions, hence the copy. The node must
        // hold node_size_ bytes.
        bytes copy = node;
        return fork_range(volume_, fork_, std::uint64_t{number} * node_size_, copy.data(), node_size_, true);
    }

    // The node's records; false for offsets that do not describe records.
    bool records(const bytes& node, std::vector<bytes>& out) const
    {
        const std::uint16_t count = be16(node.data() + 10);
        // The offset table has one entry more than there are records, the last for the start of
        // the free space. Three records need 14 bytes of descriptor and 8 of offsets.
        if (kNodeDescriptorSize + 2u * (count + 1u) > node_size_) return false;
        out.clear();
        for (std::uint16_t i = 0; i < count; ++i) {
            // Offsets are stored backwards from the node's end: record 0's in the last two bytes,
            // record 1's in the two before. A record ends where the next one starts, so its length
            // is the difference of neighbouring entries.
            const std::uint16_t start = be16(node.data() + node_size_ - 2 * (i + 1));
            const std::uint16_t end = be16(node.data() + node_size_ - 2 * (i + 2));
            if (start < kNodeDescriptorSize || end < start || end > node_size_ - 2u * (count + 1u)) return false;
            out.emplace_back(node.begin() + start, node.begin() + end);
        }
        return true;
    }

    // The node with its records replaced; false when they do not fit.
    bool rebuild(bytes& node, const std::vector<bytes>& records) const
    {
        // The sizes are added up before anything is built, so a false answer leaves the node as it
        // was.
        std::size_t used = kNodeDescriptorSize;
        for (const auto& r : records) used += r.size();
        if (used + 2 * (records.size() + 1) > node_size_) return false;
        bytes out(node_size_, 0);
        // Links, kind and height are carried over with the descriptor; only the record count is
        // replaced. Free space becomes zeros.
        std::memcpy(out.data(), node.data(), kNodeDescriptorSize);
        set16(out.data() + 10, static_cast<std::uint16_t>(records.size()));
        std::size_t at = kNodeDescriptorSize;
        for (std::size_t i = 0; i < records.size(); ++i) {
            set16(out.data() + node_size_ - 2 * (i + 1), static_cast<std::uint16_t>(at));
            std::memcpy(out.data() + at, records[i].data(), records[i].size());
            at += records[i].size();
        }
        // The extra entry marks where the free space starts, and gives records() the end of the
        // last record.
        set16(out.data() + node_size_ - 2 * (records.size() + 1), static_cast<std::uint16_t>(at));
        node = std::move(out);
        return true;
    }

    // Calls visit(record) for every leaf record in key order until it
    // answers false; 22 for a chain that loops or leaves the tree.
    template <class Visit>
    int each_leaf_record(Visit visit) const
    {
        std::uint32_t number = header_.firstLeafNode.get();
        bytes node;
        std::vector<bytes> list;
        for (std::uint32_t seen = 0; number != 0; ++seen) {
            // A chain cannot have more nodes than the tree, so a loop ends here after at most
            // totalNodes + 1 reads.
            if (seen > header_.totalNodes.get()) return EINVAL;
            if (int rc = read(number, node)) return rc;
            if (static_cast<std::int8_t>(node[8]) != kBTLeafNode || !records(node, list)) return EINVAL;
            // The visitor gets the node number, the index within the node and the record. Stopping
            // early returns 0 just like reaching the end, so a visitor has to note for itself
            // whether it found something.
            for (std::size_t i = 0; i < list.size(); ++i)
                if (!visit(number, i, list[i])) return 0;
            number = be32(node.data());
        }
        return 0;
    }

private:
    const hfs_volume* volume_;
    hfs_fork_data fork_;
    hfs_bt_header_rec header_{};
    std::uint32_t node_size_ = 0;
};

// A catalog key's parent and name length; false when the record is too
// short for its key.
struct catalog_key {
    std::uint32_t parent = 0;
    std::uint16_t name_units = 0;
    std::size_t size = 0;  // bytes, with the key length field
};
// The length field does not count its own two bytes, hence the 2 added. A name of three units
// needs a length of at least 12, which makes size 14 = 8 + 2 * 3. Longer keys pass as long as the
// record holds them.
inline bool parse_key(const bytes& record, catalog_key& key)
{
    if (record.size() < 8) return false;
    key.size = 2u + be16(record.data());
    key.parent = be32(record.data() + 2);
    key.name_units = be16(record.data() + 6);
    return key.size >= 8u + 2u * key.name_units && key.size <= record.size();
}

// Builds a key that parse_key accepts. Three name units give a length field of 12 and 14 bytes in
// all; with pad_to_key_length 20 the field says 20 and zeros fill the key up to 22 bytes.
inline bytes key_bytes(std::uint32_t parent, const std::u16string& name, std::size_t pad_to_key_length = 0)
{
    bytes out;
    const std::size_t length = std::max<std::size_t>(6 + 2 * name.size(), pad_to_key_length);
    put16(out, static_cast<std::uint16_t>(length));
    put32(out, parent);
    put16(out, static_cast<std::uint16_t>(name.size()));
    for (char16_t u : name) put16(out, static_cast<std::uint16_t>(u));
    out.resize(2 + length, 0);
    return out;
}

} // namespace hfs_internal
