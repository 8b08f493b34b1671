// The common base of the volume's B-tree files (catalog, extents overflow,
// attributes, hot files).
#pragma once

#include "vldefrag/HFSPlus/hfsplus_btree_node.h"
#include "vldefrag/HFSPlus/hfsplus_file.h"

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vldefrag {

// A B-tree file: header record, free-node map and a node cache whose idle
// nodes are evicted least recently used first.
class HFSPlusBTreeFile : public HFSPlusFile {
public:
    HFSPlusBTreeFile(HFSPlusVolume* owner, std::uint32_t file_id, const HFSPlusForkData* fork,
                     std::string inconsistent_message)
        : HFSPlusFile(owner, file_id, kDataFork, fork), inconsistent_(std::move(inconsistent_message))
    {
    }
    virtual ~HFSPlusBTreeFile() = default;

    // Reads and checks the header node and the free-node map.
    bool open(VLDefragError* error);

    const BTHeaderRec& headerRecord() const { return header_; }
    std::uint32_t nodeSize() const { return header_.nodeSize; }
    const std::vector<std::uint8_t>& freeNodeMap() const { return map_; }
    bool nodeUsed(std::uint32_t n) const;

    std::uint64_t nodeCacheSize() const { return cache_limit_ * header_.nodeSize; }
    void setNodeCacheSize(std::uint64_t bytes) { cache_limit_ = header_.nodeSize ? bytes / header_.nodeSize : 0; }

    // The node, from the cache or read (with `bytes` when given, instead of
    // reading); null with the error when it cannot be had or is malformed.
    node_ref cachedNodeWithIndex(std::uint32_t n, VLDefragError* error, const std::uint8_t* bytes = nullptr);

    // The error that names this file's inconsistency.
    VLDefragError inconsistent() const;

    // Writes a changed node (whole, `nodeSize()` bytes, checked well formed
    // first) to the tree's file and puts it in the cache in place of the old
    // one.
    bool writeNode(std::uint32_t n, const std::vector<std::uint8_t>& bytes, VLDefragError* error);

    // Follows the index nodes from the root to the node that would hold
    // `key`, choosing in each index node the last record whose key is not
    // above it (the first when every key is above). Ends at the first node
    // that is not an index node.
    node_ref descend(const std::uint8_t* key, std::size_t key_size, VLDefragError* error);

    // Key order of the tree: -1, 0, 1. Sizes are those available.
    virtual int compare(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b, std::size_t b_size) const = 0;

    // The key size of a record (keyLength + 2), 0 when it does not fit.
    static std::size_t keySizeOf(const std::uint8_t* record, std::size_t record_size);

protected:
    // The tree's size and root lines on the debug log (info level), each
    // after its label: "<size label>= 4MiB (node size = 4KiB, total nodes =
    // 1024[, free nodes = 1000])" and "<root label>= 1 (first leaf node =
    // 1, last leaf node = 1)".
    void logHeader(const char* size_label, const char* root_label, bool with_free_nodes) const;

private:
    void touch(std::uint32_t n);

    std::string inconsistent_;
    BTHeaderRec header_;
    std::vector<std::uint8_t> map_;
    std::uint64_t cache_limit_ = 0;
    std::list<std::uint32_t> lru_;  // most recent first
    std::unordered_map<std::uint32_t, std::pair<node_ref, std::list<std::uint32_t>::iterator>> cache_;
};

} // namespace vldefrag
