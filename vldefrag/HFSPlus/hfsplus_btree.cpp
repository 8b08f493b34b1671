/*
 * Reads, checks, caches and writes the nodes of a B-tree file. btree_file::open takes the node
 * size from the header, then gathers the node-use bitmap from the header node and its chain of map
 * nodes. btree_file::node hands out shared, read-only nodes that passed well_formed, on which the
 * unchecked accessors of btree_node depend. descend follows one key down from the root, while
 * bulk_iterator goes through the used nodes in file order with large reads. Both obtain their
 * nodes through the same cache, and both need a tree that has been opened.
 */
#include "vldefrag/HFSPlus/hfsplus_volume.h"

#include <algorithm>
#include <cstring>

namespace vldefrag {


namespace {

constexpr std::size_t kDescriptorSize = sizeof(hfs_bt_node_descriptor);
constexpr unsigned kMaxTreeLevels = 64;

std::uint32_t be32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

VLDefragError header_inconsistent()
{
    return make_error("B-Tree header is inconsistent.");
}

} // namespace

// --- nodes -----------------------------------------------------------------------

std::uint16_t btree_node::offset_of(std::uint16_t i) const
{
    // The offset table grows backwards from the node's end: in a 512-byte node record 0 has its
    // offset at byte 510, record 1 at byte 508.
    const std::size_t at = data_.size() - 2 * (std::size_t{i} + 1);
    return static_cast<std::uint16_t>(data_[at] << 8 | data_[at + 1]);
}

// There are n + 1 offsets, the last marking the start of the free space. They must not decrease
// and must lie between the descriptor and the table, so that record and record_size stay inside
// the node without checks of their own.
bool btree_node::well_formed() const
{
    if (data_.size() < kDescriptorSize + 2) return false;
    const std::size_t n = record_count();
    const std::size_t table = 2 * (n + 1);
    if (kDescriptorSize + table > data_.size()) return false;
    const std::size_t limit = data_.size() - table;
    std::size_t previous = kDescriptorSize;
    for (std::size_t i = 0; i <= n; ++i) {
        const std::size_t o = offset_of(static_cast<std::uint16_t>(i));
        if (o < previous || o > limit) return false;
        previous = o;
    }
    return true;
}

std::uint32_t btree_node::flink() const
{
    return be32(data_.data());
}

std::uint32_t btree_node::blink() const
{
    return be32(data_.data() + 4);
}

const std::uint8_t* btree_node::record(std::uint16_t i) const
{
    return data_.data() + offset_of(i);
}

std::uint16_t btree_node::record_size(std::uint16_t i) const
{
    // For the last record the next offset is that of the free space.
    return static_cast<std::uint16_t>(offset_of(static_cast<std::uint16_t>(i + 1)) - offset_of(i));
}

// --- the B-tree file ----------------------------------------------------------------

std::size_t btree_file::key_size_of(const std::uint8_t* record, std::size_t record_size)
{
    // The size includes the two-byte length field itself, so a stored length of 6 gives 8. 0 means
    // that the record cannot hold its key.
    if (record_size < 2) return 0;
    const std::size_t size = std::size_t{static_cast<std::size_t>(record[0] << 8 | record[1])} + 2;
    return size <= record_size ? size : 0;
}

VLDefragError btree_file::inconsistent() const
{
    return make_error(inconsistent_);
}

bool btree_file::open(VLDefragError* error)
{
    // The node size is not known until the header record has been read, so the start of the file
    // is read raw first and node 0 is fetched as a whole node later.
    std::uint8_t head[512];
    const std::uint64_t want = std::min<std::uint64_t>(std::max<std::uint32_t>(volume_->device_block_size(), 512),
                                                       sizeof head);
    if (!read(head, want, 0, error)) return false;
    hfs_bt_node_descriptor descriptor;
    std::memcpy(&descriptor, head, sizeof descriptor);
    if (descriptor.bLink.get() != 0 || descriptor.kind != kBTHeaderNode || descriptor.height != 0)
        return fail(error, header_inconsistent());
    hfs_bt_header_rec record;
    std::memcpy(&record, head + kDescriptorSize, sizeof record);
    header_ = BTHeaderRecToHost(record);
    const std::uint32_t size = header_.nodeSize;
    // Node sizes are powers of two from 512 to 32768 bytes; the tree's nodes
    // lie inside its file.
    if (size < 512 || size > 32768 || (size & (size - 1)) != 0 || logical_size() % size != 0 ||
        header_.totalNodes > logical_size() / size || header_.freeNodes > header_.totalNodes ||
        header_.firstLeafNode > header_.totalNodes || header_.lastLeafNode > header_.totalNodes ||
        (header_.attributes & kBTBigKeysMask) == 0) {
        return fail(error, header_inconsistent());
    }
    // Keeps up to 8 MiB of nodes, 1024 of them at 8192 bytes each.
    cache_limit_ = 8388608 / size;

    node_ref header_node = node(0, error);
    if (!header_node) return false;
    if (header_node->kind() != kBTHeaderNode || header_node->record_count() < 3)
        return fail(error, header_inconsistent());
    // Record 2 of the header node holds the first part of the node-use bitmap; the map nodes
    // continue it in the order of their links.
    map_.assign(header_node->record(2), header_node->record(2) + header_node->record_size(2));
    std::uint32_t next = header_node->flink();
    std::uint32_t hops = 0;
    while (next != 0) {
        // A chain longer than the tree has nodes must contain a loop.
        if (++hops > header_.totalNodes) return fail(error, make_error("B-Tree file has inconsistent map node."));
        node_ref map_node = node(next, error);
        if (!map_node) return false;
        if (map_node->kind() != kBTMapNode || map_node->record_count() < 1)
            return fail(error, make_error("B-Tree file has inconsistent map node."));
        map_.insert(map_.end(), map_node->record(0), map_node->record(0) + map_node->record_size(0));
        next = map_node->flink();
    }
    return true;
}

bool btree_file::node_used(std::uint32_t n) const
{
    const std::size_t byte = n / 8;
    // Nodes beyond the end of the gathered bitmap count as unused.
    return byte < map_.size() && (map_[byte] & (0x80 >> (n % 8))) != 0;
}

void btree_file::touch(std::uint32_t n)
{
    auto& entry = cache_.at(n);
    // Splicing moves the list element without invalidating the iterator kept in the cache entry.
    lru_.splice(lru_.begin(), lru_, entry.second);
}

// With `bytes` the node is built from a buffer the caller has already read, of at least one node
// size; a cached node takes precedence over it.
node_ref btree_file::node(std::uint32_t n, VLDefragError* error, const std::uint8_t* bytes)
{
    if (n >= header_.totalNodes) {
        fail(error, make_error("B-Tree node %1$lu is out of range.", {std::to_string(n)}));
        return nullptr;
    }
    if (auto it = cache_.find(n); it != cache_.end()) {
        touch(n);
        return it->second.first;
    }
    std::vector<std::uint8_t> data;
    try {
        data.resize(header_.nodeSize);
    } catch (const std::bad_alloc&) {
        fail(error, make_error("Out of memory."));
        return nullptr;
    }
    if (bytes != nullptr) {
        std::memcpy(data.data(), bytes, data.size());
    } else if (!read(data.data(), data.size(), std::uint64_t{n} * header_.nodeSize, error)) {
        return nullptr;
    }
    auto made = std::make_shared<const btree_node>(n, std::move(data));
    // Checked before it enters the cache, so a hit needs no second check.
    if (!made->well_formed()) {
        fail(error, inconsistent());
        return nullptr;
    }
    lru_.push_front(n);
    cache_.emplace(n, std::make_pair(made, lru_.begin()));
    // Evict idle nodes (held by the cache alone), least recently used first.
    if (cache_limit_ != 0 && cache_.size() > cache_limit_) {
        for (auto it = lru_.end(); it != lru_.begin() && cache_.size() > cache_limit_;) {
            --it;
            auto found = cache_.find(*it);
            // The node just made is also held by `made`, so it is not evicted here. Nodes in use
            // elsewhere are passed over as well, and the cache may exceed its limit while they are
            // held.
            if (found->second.first.use_count() == 1) {
                cache_.erase(found);
                it = lru_.erase(it);
            }
        }
    }
    return made;
}

// Checks the new bytes before writing and replaces the cached node after the write has succeeded.
// Holders of the earlier node keep seeing its old bytes. The cache is not trimmed here but by the
// next load in node.
bool btree_file::write_node(std::uint32_t n, const std::vector<std::uint8_t>& bytes, VLDefragError* error)
{
    if (n >= header_.totalNodes || bytes.size() != header_.nodeSize) return fail(error, inconsistent());
    auto made = std::make_shared<const btree_node>(n, bytes);
    if (!made->well_formed()) return fail(error, inconsistent());
    if (!write(bytes.data(), bytes.size(), std::uint64_t{n} * header_.nodeSize, error)) return false;
    if (auto it = cache_.find(n); it != cache_.end()) {
        lru_.erase(it->second.second);
        cache_.erase(it);
    }
    lru_.push_front(n);
    cache_.emplace(n, std::make_pair(made, lru_.begin()));
    return true;
}

// Returns the first node on the path that is not an index node, or null on failure. Its kind is
// not checked to be a leaf.
node_ref btree_file::descend(const std::uint8_t* key, std::size_t key_size, VLDefragError* error)
{
    node_ref current = node(header_.rootNode, error);
    for (unsigned level = 0; current && current->kind() == kBTIndexNode; ++level) {
        if (level >= kMaxTreeLevels || current->record_count() == 0) {
            fail(error, inconsistent());
            return nullptr;
        }
        std::uint32_t child = 0;
        for (std::uint16_t i = 0; i < current->record_count(); ++i) {
            const std::uint8_t* record = current->record(i);
            const std::size_t size = current->record_size(i);
            const std::size_t ks = key_size_of(record, size);
            if (ks == 0 || size < ks + 4) {
                fail(error, inconsistent());
                return nullptr;
            }
            // Takes the last record whose key is not above the one sought: among 10, 20 and 30,
            // key 25 goes to the child of 20. Record 0 is taken without comparing, so key 5 goes
            // to the child of 10.
            if (i > 0 && compare_keys(record, ks, key, key_size) > 0) break;
            child = be32(record + ks);
        }
        current = node(child, error);
    }
    return current;
}

// --- bulk iterator -------------------------------------------------------------------

bulk_iterator::bulk_iterator(btree_file* tree) : tree_(tree)
{
    const std::uint32_t size = tree->node_size();
    // As many nodes as fill 1 MiB, rounded up to a multiple of 8: 128 nodes of 8192 bytes.
    per_buffer_ = (1048576 + size - 1) / size;
    per_buffer_ = (per_buffer_ + 7) / 8 * 8;
}

// Yields the used nodes by ascending number. The end is reported as true with a null `*out`, a
// failure as false.
bool bulk_iterator::next(node_ref* out, VLDefragError* error)
{
    *out = nullptr;
    const std::uint32_t total = tree_->header().totalNodes;
    const std::uint32_t size = tree_->node_size();
    std::uint32_t i = next_;
    while (i < total && !tree_->node_used(i)) ++i;
    if (i >= total) {
        next_ = total;
        return true;
    }
    next_ = i + 1;
    // `next_` does not go back, so `i` is not below `base_` and the unsigned difference cannot
    // wrap.
    if (!valid_ || i - base_ >= per_buffer_) {
        const std::uint64_t bytes = std::min<std::uint64_t>(std::uint64_t{per_buffer_} * size,
                                                            std::uint64_t{total - i} * size);
        try {
            buffer_.resize(bytes);
        } catch (const std::bad_alloc&) {
            return fail(error, make_error("Out of memory."));
        }
        // Cleared first, so that after a failed read the partly filled buffer is not taken for
        // good data.
        valid_ = false;
        if (!tree_->read(buffer_.data(), bytes, std::uint64_t{i} * size, error)) return false;
        base_ = i;
        valid_ = true;
        const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{i} + per_buffer_, total));
        for (std::uint32_t j = i; j < end; ++j) {
            // Puts the used nodes of the buffer into the cache ahead of need. A bad node is
            // ignored here and reported when the iteration reaches it.
            if (tree_->node_used(j)) (void)tree_->node(j, nullptr, buffer_.data() + std::uint64_t{j - i} * size);
        }
    }
    *out = tree_->node(i, error, buffer_.data() + std::uint64_t{i - base_} * size);
    return *out != nullptr;
}

} // namespace vldefrag
