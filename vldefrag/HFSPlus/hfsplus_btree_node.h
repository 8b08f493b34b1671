// One node of a B-tree file in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vldefrag {

// One node in memory, its bytes in disk order. The record table was
// checked when the node was read: every record lies inside the node.
class HFSPlusBTreeNode {
public:
    HFSPlusBTreeNode(std::uint32_t index, std::vector<std::uint8_t> bytes) : index_(index), data_(std::move(bytes)) {}

    // Whether the descriptor and the offset table describe records that lie
    // inside the node, in ascending order.
    bool wellFormed() const;

    std::uint32_t index() const { return index_; }
    std::uint32_t size() const { return static_cast<std::uint32_t>(data_.size()); }
    const std::uint8_t* data() const { return data_.data(); }
    std::uint32_t fLink() const;
    std::uint32_t bLink() const;
    std::int8_t kind() const { return static_cast<std::int8_t>(data_[8]); }
    std::uint8_t height() const { return data_[9]; }
    std::uint16_t recordCount() const { return static_cast<std::uint16_t>(data_[10] << 8 | data_[11]); }
    const std::uint8_t* recordDataAtIndex(std::uint16_t i) const;
    std::uint16_t recordSizeAtIndex(std::uint16_t i) const;

private:
    std::uint16_t offset_of(std::uint16_t i) const;
    std::uint32_t index_;
    std::vector<std::uint8_t> data_;
};

using node_ref = std::shared_ptr<const HFSPlusBTreeNode>;

} // namespace vldefrag
