// Turning logsift's input arguments into the list of logs to read.
//
// A file argument is read as given. A folder stands for the newest trace log
// (".tlg" or ".zip") in it and, unless no_recurse, in each of its
// sub-folders, depth first, each followed by its rejects sidecar unless
// no_rejects. mtime_offset picks an older log instead: -1 the one before
// the newest, and so on; past the oldest, the oldest.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace KT::trace {

// Folder arguments that cannot be made a path of the base library (not
// UTF-8) are reported on `err` as "Input exception: <text> Ignoring <arg>"
// and skipped.
std::vector<std::string> discover_inputs(const std::vector<std::string>& arguments, bool no_recurse,
                                         bool no_rejects, std::int64_t mtime_offset, std::ostream& err);

// "rejects-x.tlg" and "rejects-x.tlg.zip".
bool is_rejects_log_name(std::string_view name) noexcept;

// The --mtime value: a base-10 integer (leading blanks and a sign allowed,
// trailing text ignored) of at most 0. std::invalid_argument "mtime offset
// must be <= 0" above 0; the conversion's own text without a number or out
// of range.
std::int64_t parse_mtime_offset(const std::string& text);

}  // namespace KT::trace
