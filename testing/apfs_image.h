// Test support: writes into an APFS container that mkapfs made, for tests
// of readers of volume superblocks. mkapfs makes one volume with no role
// and no volume group; this sets those fields and adds a second volume.
//
//     velmora_test::apfs_image image(path);           // mkapfs has made it
//     image.set_volume(0, 0x0001, group);            // System, in `group`
//     image.add_volume("Data", uuid);                // slot 1
//     image.set_volume(1, 0x0040, group);            // Data, same group
//
// Every block written is sealed with its Fletcher-64 checksum. Only what a
// fresh mkapfs container holds is understood (the object map's tree is one
// leaf node); anything else makes the calls answer false with the reason in
// error().
//
// The containers that these writes leave pass apfsck; a group's data
// volume needs its system volume for that.
#pragma once

#include "platform/iokit/apfs_container.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace velmora_test {

class apfs_image {
public:
    using uuid = std::array<std::uint8_t, 16>;

    explicit apfs_image(std::string path) : path_(std::move(path)) {}

    // A new sparse 1 GiB container with one volume named `label` (mkapfs),
    // then made a system volume and a data volume "<label> - Data" of the
    // volume group `group`. False, with the reason in `why`, when a step
    // fails.
    static bool make_system_and_data(const std::string& path, const std::string& label, const uuid& group,
                                     std::string& why)
    {
        const std::string command = "truncate -s 1G '" + path + "' && mkapfs -L '" + label + "' '" + path + "' >/dev/null";
        if (std::system(command.c_str()) != 0) {
            why = "mkapfs failed: " + command;
            return false;
        }
        apfs_image image(path);
        const uuid data = {0xDA, 0x7A, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x80, 0x00, 0, 0, 0, 0, 0, 1};
        if (image.set_volume(0, 0x0001, group) && image.add_volume(label + " - Data", data) &&
            image.set_volume(1, 0x0040, group))
            return true;
        why = image.error();
        return false;
    }

    const std::string& error() const { return error_; }

    // Writes the role field and the volume-group UUID of the volume in
    // `slot` (a null UUID: in no group), with the feature flag that a
    // member of a group carries.
    bool set_volume(unsigned slot, std::uint16_t role, const uuid& group)
    {
        std::uint64_t address = 0;
        std::vector<std::uint8_t> fs;
        if (!volume_block(slot, address, fs))
            return false;
        constexpr std::uint64_t group_feature = 0x10;
        const bool member = group != uuid{};
        put16(fs, 964, role);
        std::memcpy(fs.data() + 1008, group.data(), group.size());
        put64(fs, 40, member ? get64(fs, 40) | group_feature : get64(fs, 40) & ~group_feature);
        return write(address, fs);
    }

    // Adds a second volume named `name` with UUID `id` in slot 1: a copy
    // of the first volume with trees of its own, in blocks taken from the
    // first chunk's free space.
    bool add_volume(const std::string& name, const uuid& id)
    {
        std::vector<std::uint8_t> nx;
        if (!read(0, nx))
            return false;
        const std::uint64_t xid = get64(nx, 16);
        const std::uint64_t oid = get64(nx, 88);  // the next free object id
        if (get32(nx, 180) < 2)
            return fail("the container has room for one volume (1 GiB and more have two)");
        if (get64(nx, 184 + 8) != 0)
            return fail("slot 1 is taken");
        std::uint64_t first = 0;
        std::vector<std::uint8_t> fs;
        if (!volume_block(0, first, fs))
            return false;
        std::vector<std::uint64_t> blocks;
        if (!allocate(nx, 6, blocks))
            return false;

        // The volume's physical trees and its object map, each at its new
        // place (a physical object's id is its address).
        std::vector<std::uint8_t> omap, omap_node, root;
        if (!read(get64(fs, 128), omap) || !read(get64(omap, 48), omap_node))
            return false;
        if ((get16(omap_node, 32) & 7) != 7 || get32(omap_node, 36) != 1)
            return fail("the volume's object map is more than its root tree");
        if (!read(get64(omap_node, omap_node.size() - 40 - 16 + 8), root) || !write(blocks[0], root))
            return false;
        put64(omap_node, omap_node.size() - 40 - 16 + 8, blocks[0]);
        put64(omap_node, 8, blocks[1]);
        put64(omap, 48, blocks[1]);
        put64(omap, 8, blocks[2]);
        if (!write(blocks[1], omap_node) || !write(blocks[2], omap))
            return false;
        for (std::size_t field : {std::size_t{144}, std::size_t{152}}) {  // extent references, snapshots
            std::vector<std::uint8_t> tree;
            const std::uint64_t to = blocks[field == 144 ? 3 : 4];
            if (!read(get64(fs, field), tree))
                return false;
            put64(tree, 8, to);
            if (!write(to, tree))
                return false;
            put64(fs, field, to);
        }
        const std::uint64_t at = blocks[5];
        put64(fs, 128, blocks[2]);
        put64(fs, 8, oid);
        put32(fs, 36, 1);
        std::memcpy(fs.data() + 240, id.data(), id.size());
        std::memset(fs.data() + 704, 0, 256);
        std::memcpy(fs.data() + 704, name.data(), std::min<std::size_t>(name.size(), 255));
        if (!write(at, fs))
            return false;

        // The object map's leaf gets the record (oid, xid) -> at, after the
        // volume that is there.
        std::uint64_t node_address = 0;
        std::vector<std::uint8_t> node;
        if (!omap_leaf(nx, node_address, node))
            return false;
        const std::size_t size = node.size();
        const std::uint32_t keys = get32(node, 36);
        const std::size_t toc = 56 + get16(node, 40);
        const std::size_t key_area = toc + get16(node, 42);
        const std::uint16_t free_off = get16(node, 44);
        const std::uint16_t free_len = get16(node, 46);
        if ((keys + 1) * 4 > get16(node, 42) || free_len < 32)
            return fail("no room in the object map's node");
        put16(node, toc + 4 * keys, static_cast<std::uint16_t>(keys * 16));
        put16(node, toc + 4 * keys + 2, static_cast<std::uint16_t>((keys + 1) * 16));
        put64(node, key_area + keys * 16, oid);
        put64(node, key_area + keys * 16 + 8, xid);
        const std::size_t value = size - 40 - (keys + 1) * 16;
        put32(node, value, 0);
        put32(node, value + 4, static_cast<std::uint32_t>(size));
        put64(node, value + 8, at);
        put32(node, 36, keys + 1);
        put16(node, 44, static_cast<std::uint16_t>(free_off + 16));
        put16(node, 46, static_cast<std::uint16_t>(free_len - 32));
        put64(node, size - 16, get64(node, size - 16) + 1);  // the tree's key count
        if (!write(node_address, node))
            return false;

        // Every copy of the container superblock lists the volume.
        return update_superblocks([&](std::vector<std::uint8_t>& s) {
            put64(s, 184 + 8, oid);
            put64(s, 88, oid + 1);
        });
    }

    // Blocks by address, and where a fresh container keeps its objects.
    bool read(std::uint64_t address, std::vector<std::uint8_t>& block)
    {
        const std::uint32_t size = block_size();
        if (size == 0)
            return fail("no container superblock");
        block.assign(size, 0);
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(address * size));
        if (!in.read(reinterpret_cast<char*>(block.data()), size))
            return fail("cannot read block " + std::to_string(address));
        return true;
    }

    // Writes the block, sealed with its checksum unless `seal` is false.
    bool write(std::uint64_t address, std::vector<std::uint8_t>& block, bool seal = true)
    {
        if (seal)
            put64(block, 0, iokit::apfs::object_checksum(block.data(), block.size()));
        std::fstream out(path_, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(static_cast<std::streamoff>(address * block.size()));
        if (!out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size())))
            return fail("cannot write block " + std::to_string(address));
        return true;
    }

    // The block of the object map's one node; 0 when there is none.
    std::uint64_t omap_node_address()
    {
        std::vector<std::uint8_t> nx, node;
        std::uint64_t address = 0;
        return read(0, nx) && omap_leaf(nx, address, node) ? address : 0;
    }

    // The block of the volume superblock in `slot`; 0 when there is none.
    std::uint64_t volume_address(unsigned slot)
    {
        std::uint64_t address = 0;
        std::vector<std::uint8_t> fs;
        return volume_block(slot, address, fs) ? address : 0;
    }

    static std::uint16_t get16(const std::vector<std::uint8_t>& b, std::size_t at)
    {
        return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
    }
    static std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at)
    {
        return get16(b, at) | static_cast<std::uint32_t>(get16(b, at + 2)) << 16;
    }
    static std::uint64_t get64(const std::vector<std::uint8_t>& b, std::size_t at)
    {
        return get32(b, at) | static_cast<std::uint64_t>(get32(b, at + 4)) << 32;
    }
    static void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v)
    {
        b[at] = static_cast<std::uint8_t>(v);
        b[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    static void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v)
    {
        put16(b, at, static_cast<std::uint16_t>(v));
        put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
    }
    static void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v)
    {
        put32(b, at, static_cast<std::uint32_t>(v));
        put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
    }

private:
    bool fail(const std::string& why)
    {
        error_ = path_ + ": " + why;
        return false;
    }

    std::uint32_t block_size()
    {
        if (block_size_ == 0) {
            std::ifstream in(path_, std::ios::binary);
            std::vector<std::uint8_t> head(40);
            if (in.read(reinterpret_cast<char*>(head.data()), 40) && std::memcmp(head.data() + 32, "NXSB", 4) == 0)
                block_size_ = get32(head, 36);
        }
        return block_size_;
    }

    // Takes `count` free blocks of the first chunk from the space manager
    // (its bitmap, the chunk's and the device's free counts).
    bool allocate(const std::vector<std::uint8_t>& nx, unsigned count, std::vector<std::uint64_t>& blocks)
    {
        // The space manager is found through the checkpoint's map.
        const std::uint64_t base = get64(nx, 112);
        std::uint64_t manager = 0;
        for (std::uint32_t i = 0; i < get32(nx, 104) && manager == 0; ++i) {
            std::vector<std::uint8_t> map;
            if (!read(base + i, map))
                return false;
            if ((get32(map, 24) & 0xffff) != 0x0c)
                continue;
            for (std::uint32_t j = 0; j < get32(map, 36) && 40 + 40 * (j + 1) <= map.size(); ++j)
                if (get64(map, 40 + 40 * j + 24) == get64(nx, 152))
                    manager = get64(map, 40 + 40 * j + 32);
        }
        std::vector<std::uint8_t> sm, cib, bitmap;
        if (manager == 0 || !read(manager, sm))
            return fail("no space manager");
        if (get32(sm, 68) != 0 || !read(get64(sm, get32(sm, 80)), cib) || !read(get64(cib, 40 + 24), bitmap))
            return fail("the space manager has more levels than a fresh one");
        const std::uint32_t chunk_blocks = get32(cib, 40 + 16);
        for (std::uint32_t b = 0; b < chunk_blocks && blocks.size() < count; ++b) {
            if (bitmap[b / 8] & (1u << (b % 8)))
                continue;
            bitmap[b / 8] = static_cast<std::uint8_t>(bitmap[b / 8] | 1u << (b % 8));
            blocks.push_back(get64(cib, 40 + 8) + b);
        }
        if (blocks.size() < count)
            return fail("the first chunk is full");
        put32(cib, 40 + 20, get32(cib, 40 + 20) - count);
        put64(sm, 48 + 24, get64(sm, 48 + 24) - count);
        return write(get64(cib, 40 + 24), bitmap, false) && write(get64(sm, get32(sm, 80)), cib) && write(manager, sm);
    }

    // The object map's tree of a fresh container: one root leaf node.
    bool omap_leaf(const std::vector<std::uint8_t>& nx, std::uint64_t& address, std::vector<std::uint8_t>& node)
    {
        std::vector<std::uint8_t> omap;
        if (!read(get64(nx, 160), omap))
            return false;
        address = get64(omap, 48);
        if (!read(address, node))
            return false;
        if ((get16(node, 32) & 7) != 7)  // root, leaf, fixed sizes
            return fail("the object map is more than one leaf");
        return true;
    }

    bool volume_block(unsigned slot, std::uint64_t& address, std::vector<std::uint8_t>& fs)
    {
        std::vector<std::uint8_t> nx, node;
        std::uint64_t node_address = 0;
        if (!read(0, nx) || !omap_leaf(nx, node_address, node))
            return false;
        const std::uint64_t oid = get64(nx, 184 + 8 * slot);
        const std::size_t toc = 56 + get16(node, 40);
        const std::size_t key_area = toc + get16(node, 42);
        for (std::uint32_t i = 0; i < get32(node, 36); ++i) {
            if (get64(node, key_area + get16(node, toc + 4 * i)) != oid)
                continue;
            address = get64(node, node.size() - 40 - get16(node, toc + 4 * i + 2) + 8);
            if (!read(address, fs))
                return false;
            if (std::memcmp(fs.data() + 32, "APSB", 4) != 0)
                return fail("no volume superblock at block " + std::to_string(address));
            return true;
        }
        return fail("no volume in slot " + std::to_string(slot));
    }

    // Block 0 and every container superblock of the checkpoint area.
    template <typename Change>
    bool update_superblocks(Change change)
    {
        std::vector<std::uint8_t> nx;
        if (!read(0, nx))
            return false;
        const std::uint64_t base = get64(nx, 112);
        const std::uint32_t count = get32(nx, 104);
        std::vector<std::uint64_t> at{0};
        for (std::uint32_t i = 0; i < count; ++i) {
            std::vector<std::uint8_t> b;
            if (read(base + i, b) && (get32(b, 24) & 0xffff) == 1 && std::memcmp(b.data() + 32, "NXSB", 4) == 0)
                at.push_back(base + i);
        }
        for (std::uint64_t a : at) {
            std::vector<std::uint8_t> b;
            if (!read(a, b))
                return false;
            change(b);
            if (!write(a, b))
                return false;
        }
        return true;
    }

    std::string path_;
    std::string error_;
    std::uint32_t block_size_ = 0;
};

}  // namespace velmora_test
