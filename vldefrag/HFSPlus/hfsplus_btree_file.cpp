/*
 * Opens a B-tree file and serves its nodes through a cache that searches and node writes share.
 * open() fills header_ first, since node loading takes its range check and node size from there,
 * and then gathers the node map through the same cache. cache_ and lru_ move in step: a cached
 * node has one list entry, and the map keeps the iterator to it. Nodes are immutable and shared,
 * so a caller holding a node_ref keeps its bytes after an eviction or a write. descend() orders
 * keys with compare(), which the derived tree supplies.
 */
#include "vldefrag/HFSPlus/hfsplus_btree_file.h"
#include "vldefrag/HFSPlus/hfsplus_format.h"

#include "vldefrag/HFSPlus/hfsplus_volume.h"
#include "vldefrag/NFKit/nf_debug.h"
#include "vldefrag/NFKit/nf_string_utilities.h"

#include <algorithm>
#include <cstring>

namespace vldefrag {
namespace {

constexpr unsigned kMaxTreeLevels = 64;

VLDefragError header_inconsistent()
{
    return make_error("B-Tree header is inconsistent.");
}

} // namespace

std::size_t HFSPlusBTreeFile::keySizeOf(const std::uint8_t* record, std::size_t record_size)
{
    // The length is big-endian and leaves out its own two bytes: 00 06 means a key of 8 bytes, and
    // a record shorter than 8 then yields 0.
    if (record_size < 2) return 0;
    const std::size_t size = std::size_t{static_cast<std::size_t>(record[0] << 8 | record[1])} + 2;
    return size <= record_size ? size : 0;
}

VLDefragError HFSPlusBTreeFile::inconsistent() const
{
    return make_error(inconsistent_);
}

bool HFSPlusBTreeFile::open(VLDefragError* error)
{
    // The node size is still unknown, so the first read takes 512 bytes, the smallest node size
    // accepted below; descriptor and header record both lie within it.
    std::uint8_t head[512];
    const std::uint64_t want =
        std::min<std::uint64_t>(std::max<std::uint32_t>(volume_->deviceBlockSize(), 512), sizeof head);
    if (!read(head, want, 0, error)) return false;
    hfs_bt_node_descriptor descriptor;
    std::memcpy(&descriptor, head, sizeof descriptor);
    if (descriptor.bLink.get() != 0 || descriptor.kind != kBTHeaderNode || descriptor.height != 0)
        return fail(error, header_inconsistent());
    hfs_bt_header_rec record;
    std::memcpy(&record, head + kNodeDescriptorSize, sizeof record);
    header_ = BTHeaderRecToHost(record);
    const std::uint32_t size = header_.nodeSize;
    // Node sizes are powers of two from 512 to 32768 bytes; the tree's nodes
    // lie inside its file.
    if (size < 512 || size > 32768 || (size & (size - 1)) != 0 || logicalSize() % size != 0 ||
        header_.totalNodes > logicalSize() / size || header_.freeNodes > header_.totalNodes ||
        header_.firstLeafNode > header_.totalNodes || header_.lastLeafNode > header_.totalNodes ||
        (header_.attributes & kBTBigKeysMask) == 0) {
        return fail(error, header_inconsistent());
    }
    // A budget of 8 MiB, counted in nodes: 2048 nodes of 4096 bytes.
    cache_limit_ = 8388608 / size;

    node_ref header_node = cachedNodeWithIndex(0, error);
    if (!header_node) return false;
    if (header_node->kind() != kBTHeaderNode || header_node->recordCount() < 3)
        return fail(error, header_inconsistent());
    // The map begins in the header node's third record and goes on in the first record of each
    // linked map node. The pieces are joined in link order, which nodeUsed() relies on to find a
    // node's bit.
    map_.assign(header_node->recordDataAtIndex(2),
                header_node->recordDataAtIndex(2) + header_node->recordSizeAtIndex(2));
    std::uint32_t next = header_node->fLink();
    std::uint32_t hops = 0;
    while (next != 0) {
        // More hops than the tree has nodes means the links form a loop; without this count the
        // walk would not end.
        if (++hops > header_.totalNodes) return fail(error, make_error("B-Tree file has inconsistent map node."));
        node_ref map_node = cachedNodeWithIndex(next, error);
        if (!map_node) return false;
        if (map_node->kind() != kBTMapNode || map_node->recordCount() < 1)
            return fail(error, make_error("B-Tree file has inconsistent map node."));
        map_.insert(map_.end(), map_node->recordDataAtIndex(0),
                    map_node->recordDataAtIndex(0) + map_node->recordSizeAtIndex(0));
        next = map_node->fLink();
    }
    return true;
}

void HFSPlusBTreeFile::logHeader(const char* size_label, const char* root_label, bool with_free_nodes) const
{
    const BTHeaderRec& h = header_;
    const std::string size = stringWithPrettySize(std::uint64_t{h.nodeSize} * h.totalNodes);
    const std::string node = stringWithPrettySize(h.nodeSize);
    if (with_free_nodes) {
        NFDebugLog(kInfo, "%s= %s (node size = %s, total nodes = %lu, free nodes = %lu)\n", size_label, size.c_str(),
                   node.c_str(), static_cast<unsigned long>(h.totalNodes), static_cast<unsigned long>(h.freeNodes));
    } else {
        NFDebugLog(kInfo, "%s= %s (node size = %s, total nodes = %lu)\n", size_label, size.c_str(), node.c_str(),
                   static_cast<unsigned long>(h.totalNodes));
    }
    NFDebugLog(kInfo, "%s= %lu (first leaf node = %lu, last leaf node = %lu)\n", root_label,
               static_cast<unsigned long>(h.rootNode), static_cast<unsigned long>(h.firstLeafNode),
               static_cast<unsigned long>(h.lastLeafNode));
}

bool HFSPlusBTreeFile::nodeUsed(std::uint32_t n) const
{
    // Bits run from the highest down: node 10 is byte 1, mask 0x20. A node past the end of the map
    // counts as unused.
    const std::size_t byte = n / 8;
    return byte < map_.size() && (map_[byte] & (0x80 >> (n % 8))) != 0;
}

void HFSPlusBTreeFile::touch(std::uint32_t n)
{
    // Splicing moves the entry without invalidating the iterator stored in cache_. The node must
    // already be cached, since at() throws otherwise.
    auto& entry = cache_.at(n);
    lru_.splice(lru_.begin(), lru_, entry.second);
}

node_ref HFSPlusBTreeFile::cachedNodeWithIndex(std::uint32_t n, VLDefragError* error, const std::uint8_t* bytes)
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
    auto made = std::make_shared<const HFSPlusBTreeNode>(n, std::move(data));
    if (!made->wellFormed()) {
        fail(error, inconsistent());
        return nullptr;
    }
    // The list entry has to exist before the map entry, which stores the iterator to it.
    lru_.push_front(n);
    cache_.emplace(n, std::make_pair(made, lru_.begin()));
    // Evict idle nodes (held by the cache alone), least recently used first.
    if (cache_limit_ != 0 && cache_.size() > cache_limit_) {
        // Walks from the oldest entry to the newest. erase() returns the entry behind the removed
        // one, so the next decrement lands on the next older-to-newer candidate. The new node is
        // also held by `made` and cannot be evicted here. When all nodes are in use the cache
        // stays above its limit; a limit of 0 turns eviction off.
        for (auto it = lru_.end(); it != lru_.begin() && cache_.size() > cache_limit_;) {
            --it;
            auto found = cache_.find(*it);
            if (found->second.first.use_count() == 1) {
                cache_.erase(found);
                it = lru_.erase(it);
            }
        }
    }
    return made;
}

bool HFSPlusBTreeFile::writeNode(std::uint32_t n, const std::vector<std::uint8_t>& bytes, VLDefragError* error)
{
    if (n >= header_.totalNodes || bytes.size() != header_.nodeSize) return fail(error, inconsistent());
    auto made = std::make_shared<const HFSPlusBTreeNode>(n, bytes);
    if (!made->wellFormed()) return fail(error, inconsistent());
    // The cached copy is replaced only after the write succeeds, so a failed write leaves the old
    // node in the cache. Nothing is evicted here; the next node loaded from outside the cache
    // brings the size back down.
    if (!write(bytes.data(), bytes.size(), std::uint64_t{n} * header_.nodeSize, error)) return false;
    if (auto it = cache_.find(n); it != cache_.end()) {
        lru_.erase(it->second.second);
        cache_.erase(it);
    }
    lru_.push_front(n);
    cache_.emplace(n, std::make_pair(made, lru_.begin()));
    return true;
}

node_ref HFSPlusBTreeFile::descend(const std::uint8_t* key, std::size_t key_size, VLDefragError* error)
{
    node_ref current = cachedNodeWithIndex(header_.rootNode, error);
    for (unsigned level = 0; current && current->kind() == kBTIndexNode; ++level) {
        // The level limit stops child links that loop back to an index node.
        if (level >= kMaxTreeLevels || current->recordCount() == 0) {
            fail(error, inconsistent());
            return nullptr;
        }
        std::uint32_t child = 0;
        for (std::uint16_t i = 0; i < current->recordCount(); ++i) {
            const std::uint8_t* record = current->recordDataAtIndex(i);
            const std::size_t size = current->recordSizeAtIndex(i);
            const std::size_t ks = keySizeOf(record, size);
            if (ks == 0 || size < ks + 4) {
                fail(error, inconsistent());
                return nullptr;
            }
            // Keys ascend, so the first one above the search key ends the scan and `child` still
            // holds the record before it. With keys 10, 20 and 30, a search for 25 follows 20.
            // Record 0 is exempt from the test, so a search for 5 follows 10.
            if (i > 0 && compare(record, ks, key, key_size) > 0) break;
            child = be32(record + ks);
        }
        current = cachedNodeWithIndex(child, error);
    }
    return current;
}

} // namespace vldefrag
