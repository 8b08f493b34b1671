// The bulk reader of a B-tree's used nodes.
#pragma once

#include "vldefrag/HFSPlus/hfsplus_btree_file.h"

#include <cstdint>
#include <vector>

namespace vldefrag {

// Reads every used node of a B-tree in node order, about 1 MiB per read,
// and offers each to the node cache.
class HFSPlusBTreeBulkIterator {
public:
    explicit HFSPlusBTreeBulkIterator(HFSPlusBTreeFile* tree);
    // The next used node, or null with true at the end.
    bool nextCachedNode(node_ref* out, VLDefragError* error);

private:
    HFSPlusBTreeFile* tree_;
    std::uint32_t next_ = 0;
    std::uint32_t per_buffer_ = 0;
    std::uint32_t base_ = 0;
    bool valid_ = false;
    std::vector<std::uint8_t> buffer_;
};

} // namespace vldefrag
