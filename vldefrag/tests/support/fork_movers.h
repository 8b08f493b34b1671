// Fixture makers for the defragmenter's own tests that move forks through
// the defragmenter's fork writer (so they link its core library, unlike
// defrag_fixtures.h, which other modules' tests share).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace defrag_test {

// Moves each named root-folder file whole, in one run, to the end of the
// volume's largest free run, leaving holes where it was: a volume with free
// space in front of data.
void move_to_end(const std::string& image, const std::vector<std::string>& names);
// The same for special files by file ID (3 extents overflow, 4 catalog, 8
// attributes), whose extents both volume headers then name.
void move_special_files_to_end(const std::string& image, const std::vector<std::uint32_t>& file_ids);

} // namespace defrag_test
