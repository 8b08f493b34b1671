/*
 * Keeps a deque for the order and a set for quick lookup in step: a pair enters both or neither,
 * and removal by index takes it out of both.
 */
#include "vldefrag/HFSPlus/hfsplus_file_fork_set.h"

namespace vldefrag {

bool HFSPlusFileForkSet::add(std::uint32_t file_id, std::uint8_t fork)
{
    if (!members_.insert({file_id, fork}).second) return false;
    order_.push_back({file_id, fork});
    return true;
}

bool HFSPlusFileForkSet::contains(std::uint32_t file_id, std::uint8_t fork) const
{
    return members_.count({file_id, fork}) != 0;
}

void HFSPlusFileForkSet::removeFileForkAtIndex(std::size_t index)
{
    if (index >= order_.size()) return;
    members_.erase(order_[index]);
    order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(index));
}

} // namespace vldefrag
