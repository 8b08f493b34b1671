// An ordered set of (file ID, fork) pairs, and what building a profile
// into one gave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <utility>

namespace vldefrag {

// An ordered set of (file ID, fork) pairs: insertion order, one of each.
// Taking the first one costs no move of the rest (a profile is worked
// through from its front).
class HFSPlusFileForkSet {
public:
    bool add(std::uint32_t file_id, std::uint8_t fork);
    bool contains(std::uint32_t file_id, std::uint8_t fork) const;
    std::size_t count() const { return order_.size(); }
    // The pair at `index`: (file ID, fork).
    std::pair<std::uint32_t, std::uint8_t> file(std::size_t index) const { return order_.at(index); }
    void removeFileForkAtIndex(std::size_t index);

private:
    std::deque<std::pair<std::uint32_t, std::uint8_t>> order_;
    std::set<std::pair<std::uint32_t, std::uint8_t>> members_;
};

// A profile was built into the set, there was none to build (no error), or
// building it failed (with the error).
enum class profile_result { built, none, failed };

} // namespace vldefrag
