// What the reading tasks share: the FILE line of SCAN and MAP and the
// reader of their options' integers.
#pragma once

#include "vldefrag/HFSPlus/hfsplus_volume.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vldefrag {

// The leading integer of a text (blanks and a sign allowed before it).
std::optional<long long> leading_integer(const std::string& text);

// The head of a file line (task name, "FILE", parent ID, file ID, the
// name made output-safe, the creation, content modification and access
// dates as seconds since 1970, Finder type and creator) and the
// start/count pairs of both forks; the line is ended with its line feed
// also when an extent lookup fails.
bool file_line(HFSPlusVolume& volume, const std::string& task, std::uint32_t parent_id, const HFSPlusCatalogFile& file,
               const std::string& name, std::string* line, VLDefragError* error);

} // namespace vldefrag
