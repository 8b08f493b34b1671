/*
 * Walks a tree's used nodes in index order and fetches a run of neighbouring nodes with one read.
 * Nodes of the run pass through the tree's cache, so a copy already cached wins over the bytes
 * just read. The tree must be open before construction, because its node size is the divisor for
 * the run length.
 */
#include "vldefrag/HFSPlus/hfsplus_btree_bulk_iterator.h"

#include <algorithm>

namespace vldefrag {

HFSPlusBTreeBulkIterator::HFSPlusBTreeBulkIterator(HFSPlusBTreeFile* tree) : tree_(tree)
{
    const std::uint32_t size = tree->nodeSize();
    // Nodes of 4096 bytes give 256 per run, already a multiple of 8.
    per_buffer_ = (1048576 + size - 1) / size;
    per_buffer_ = (per_buffer_ + 7) / 8 * 8;
}

bool HFSPlusBTreeBulkIterator::nextCachedNode(node_ref* out, VLDefragError* error)
{
    *out = nullptr;
    const std::uint32_t total = tree_->headerRecord().totalNodes;
    const std::uint32_t size = tree_->nodeSize();
    std::uint32_t i = next_;
    while (i < total && !tree_->nodeUsed(i)) ++i;
    if (i >= total) {
        next_ = total;
        return true;
    }
    next_ = i + 1;
    if (!valid_ || i - base_ >= per_buffer_) {
        const std::uint64_t bytes =
            std::min<std::uint64_t>(std::uint64_t{per_buffer_} * size, std::uint64_t{total - i} * size);
        try {
            buffer_.resize(bytes);
        } catch (const std::bad_alloc&) {
            return fail(error, make_error("Out of memory."));
        }
        valid_ = false;
        if (!tree_->read(buffer_.data(), bytes, std::uint64_t{i} * size, error)) return false;
        base_ = i;
        valid_ = true;
        const std::uint32_t end =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{i} + per_buffer_, total));
        // No error is taken here: a malformed node further on is reported when its own turn comes.
        for (std::uint32_t j = i; j < end; ++j) {
            if (tree_->nodeUsed(j))
                (void)tree_->cachedNodeWithIndex(j, nullptr, buffer_.data() + std::uint64_t{j - i} * size);
        }
    }
    *out = tree_->cachedNodeWithIndex(i, error, buffer_.data() + std::uint64_t{i - base_} * size);
    return *out != nullptr;
}

} // namespace vldefrag
