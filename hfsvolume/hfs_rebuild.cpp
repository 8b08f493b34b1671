// Rebuilding the catalog B-tree's index from its leaf nodes: the leaf
// chain is read from the header's first leaf on, every node of it checked,
// and new index nodes are built above the leaves in nodes the leaves do not
// use. The leaves themselves are not written, so their records stay where
// they are; the header node, with the tree's root, depth, counts and node
// map, is written last.
#include <unistd.h>

#include <algorithm>
#include <set>

#include "hfsvolume/hfs_btree_internal.h"
#include "hfsvolume/hfs_check.h"

namespace {

using namespace hfs_internal;

// Offsets in the header node: the header record after the descriptor, the
// map record after the header record and the 128-byte user record.
constexpr std::size_t kHeaderRecord = kNodeDescriptorSize;
constexpr std::size_t kMapRecord = kNodeDescriptorSize + sizeof(hfs_bt_header_rec) + 128;

struct leaf_node {
    std::uint32_t number;
    bytes first_key;  // with its length field
    std::size_t records;
};

void set32(std::uint8_t* p, std::uint32_t v)
{
    set16(p, static_cast<std::uint16_t>(v >> 16));
    set16(p + 2, static_cast<std::uint16_t>(v));
}

// The ordered leaf chain, every node a leaf of height 1 whose records hold
// catalog keys; false when the chain is broken.
bool read_leaf_chain(const btree& tree, std::vector<leaf_node>& leaves, std::string& why)
{
    const auto& h = tree.header();
    bytes node;
    std::vector<bytes> list;
    std::set<std::uint32_t> seen;
    for (std::uint32_t n = h.firstLeafNode.get(), previous = 0; n != 0;) {
        if (n >= h.totalNodes.get() || !seen.insert(n).second || tree.read(n, node) != 0) {
            why = "the leaf chain loops or leaves the tree at node " + std::to_string(n);
            return false;
        }
        if (static_cast<std::int8_t>(node[8]) != kBTLeafNode || node[9] != 1 || be32(node.data() + 4) != previous ||
            !tree.records(node, list) || list.empty()) {
            why = "leaf node " + std::to_string(n) + " is damaged";
            return false;
        }
        for (const auto& r : list) {
            catalog_key key;
            if (!parse_key(r, key)) {
                why = "leaf node " + std::to_string(n) + " holds a broken key";
                return false;
            }
        }
        catalog_key first;
        parse_key(list.front(), first);
        leaves.push_back({n, bytes(list.front().begin(), list.front().begin() + static_cast<long>(first.size)),
                          list.size()});
        previous = n;
        n = be32(node.data());
    }
    if (leaves.empty()) why = "the catalog has no leaf node";
    return !leaves.empty();
}

} // namespace

int hfs_volume_rebuild_catalog(hfs_volume* volume, hfs_check_result* after)
{
    if (volume == nullptr || after == nullptr) return EINVAL;
    *after = {};
    if (volume->embed_offset != 0) return ENOTSUP;
    btree tree(volume, volume->header.catalogFile);
    if (tree.open() != 0) {
        after->problems.push_back("catalog B-tree: no header node");
        after->structural = true;
        return EINVAL;
    }
    const auto& h = tree.header();
    const std::uint32_t node_size = tree.node_size();
    const std::uint32_t total = h.totalNodes.get();
    bytes header;
    if (int rc = tree.read(0, header)) return rc;
    // The node map must lie whole in the header node: map nodes are not
    // rewritten here.
    const std::size_t map_bytes = node_size - kMapRecord - 2 * 4;
    if (be32(header.data()) != 0 || std::uint64_t{total} > map_bytes * 8) {
        after->problems.push_back("catalog B-tree: the node map reaches beyond the header node");
        after->structural = true;
        return EINVAL;
    }
    std::vector<leaf_node> leaves;
    std::string why;
    if (!read_leaf_chain(tree, leaves, why)) {
        after->problems.push_back("catalog B-tree: " + why);
        after->structural = true;
        return EINVAL;
    }

    // Nodes for the index: free ones first, then those of the old index.
    std::vector<bool> is_leaf(total, false);
    for (const auto& l : leaves) is_leaf[l.number] = true;
    const auto used = [&](std::uint32_t n) { return (header[kMapRecord + n / 8] & (0x80u >> (n % 8))) != 0; };
    std::vector<std::uint32_t> spare;
    for (int pass = 0; pass < 2; ++pass)
        for (std::uint32_t n = 1; n < total; ++n)
            if (!is_leaf[n] && used(n) == (pass == 1)) spare.push_back(n);
    std::size_t next_spare = 0;

    const bool variable_keys = (h.attributes.get() & kBTVariableIndexKeysMask) != 0;
    const std::size_t fixed_key = 2u + h.maxKeyLength.get();
    struct entry {
        bytes key;
        std::uint32_t child;
    };
    std::vector<entry> level;
    for (const auto& l : leaves) level.push_back({l.first_key, l.number});
    std::vector<std::pair<std::uint32_t, bytes>> written;  // index nodes to write
    std::uint16_t height = 1;
    while (level.size() > 1) {
        ++height;
        std::vector<entry> above;
        std::vector<std::vector<bytes>> nodes;
        std::size_t room = 0;
        for (const auto& e : level) {
            bytes record = e.key;
            if (!variable_keys) {
                if (record.size() > fixed_key) return EINVAL;
                record.resize(fixed_key, 0);
                set16(record.data(), static_cast<std::uint16_t>(fixed_key - 2));
            }
            put32(record, e.child);
            const std::size_t need = record.size() + 2;
            if (nodes.empty() || need > room) {
                nodes.emplace_back();
                room = node_size - kNodeDescriptorSize - 2;
                above.push_back({e.key, 0});
            }
            nodes.back().push_back(std::move(record));
            room -= need;
        }
        if (nodes.size() >= level.size()) return EINVAL;  // a key too long for a node
        if (next_spare + nodes.size() > spare.size()) {
            after->problems.push_back("catalog B-tree: no free nodes for a new index");
            after->structural = true;
            return ENOSPC;
        }
        for (std::size_t i = 0; i < nodes.size(); ++i) above[i].child = spare[next_spare + i];
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            bytes node(node_size, 0);
            set32(node.data(), i + 1 < nodes.size() ? above[i + 1].child : 0);
            set32(node.data() + 4, i > 0 ? above[i - 1].child : 0);
            node[8] = static_cast<std::uint8_t>(kBTIndexNode);
            node[9] = static_cast<std::uint8_t>(height);
            if (!tree.rebuild(node, nodes[i])) return EINVAL;
            written.emplace_back(above[i].child, std::move(node));
        }
        next_spare += nodes.size();
        level = std::move(above);
    }
    for (const auto& [number, node] : written)
        if (int rc = tree.write(number, node)) return rc;

    // The header record and the map: the header node, the leaves and the
    // new index in use, every other node free.
    std::size_t records = 0;
    for (const auto& l : leaves) records += l.records;
    std::uint8_t* rec = header.data() + kHeaderRecord;
    set16(rec, height);
    set32(rec + 2, level.front().child);
    set32(rec + 6, static_cast<std::uint32_t>(records));
    set32(rec + 10, leaves.front().number);
    set32(rec + 14, leaves.back().number);
    std::fill(header.begin() + kMapRecord, header.begin() + static_cast<long>(kMapRecord + map_bytes), 0);
    std::uint32_t in_use = 0;
    const auto mark = [&](std::uint32_t n) {
        header[kMapRecord + n / 8] |= static_cast<std::uint8_t>(0x80u >> (n % 8));
        ++in_use;
    };
    mark(0);
    for (const auto& l : leaves) mark(l.number);
    for (const auto& w : written) mark(w.first);
    set32(rec + 26, total - in_use);
    if (int rc = tree.write(0, header)) return rc;
    if (::fdatasync(volume->descriptor) != 0 && errno != EINVAL && errno != EROFS) return errno;
    // Counts, valences and the bitmap as the repair mends them.
    return hfs_volume_repair(volume, after);
}
