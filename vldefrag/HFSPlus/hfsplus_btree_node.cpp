/*
 * Decodes a node's big-endian descriptor and finds its records through the offset table at the
 * node's end. The record accessors do no range checks of their own, so wellFormed() must have
 * passed first and the index must be below recordCount().
 */
#include "vldefrag/HFSPlus/hfsplus_btree_node.h"

#include "vldefrag/HFSPlus/hfsplus_format.h"

namespace vldefrag {
namespace {


} // namespace

std::uint16_t HFSPlusBTreeNode::offset_of(std::uint16_t i) const
{
    // Offsets are stored backwards from the end: in a 4096-byte node, record 0 has its offset at
    // 4094 and record 1 at 4092.
    const std::size_t at = data_.size() - 2 * (std::size_t{i} + 1);
    return static_cast<std::uint16_t>(data_[at] << 8 | data_[at + 1]);
}

bool HFSPlusBTreeNode::wellFormed() const
{
    if (data_.size() < kNodeDescriptorSize + 2) return false;
    const std::size_t n = recordCount();
    // One offset more than there are records; the extra one marks where the last record ends.
    const std::size_t table = 2 * (n + 1);
    if (kNodeDescriptorSize + table > data_.size()) return false;
    const std::size_t limit = data_.size() - table;
    std::size_t previous = kNodeDescriptorSize;
    for (std::size_t i = 0; i <= n; ++i) {
        const std::size_t o = offset_of(static_cast<std::uint16_t>(i));
        if (o < previous || o > limit) return false;
        previous = o;
    }
    return true;
}

std::uint32_t HFSPlusBTreeNode::fLink() const
{
    return be32(data_.data());
}

std::uint32_t HFSPlusBTreeNode::bLink() const
{
    return be32(data_.data() + 4);
}

const std::uint8_t* HFSPlusBTreeNode::recordDataAtIndex(std::uint16_t i) const
{
    return data_.data() + offset_of(i);
}

std::uint16_t HFSPlusBTreeNode::recordSizeAtIndex(std::uint16_t i) const
{
    return static_cast<std::uint16_t>(offset_of(static_cast<std::uint16_t>(i + 1)) - offset_of(i));
}

} // namespace vldefrag
