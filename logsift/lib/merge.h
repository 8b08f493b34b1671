// logsift --merge: several trace logs printed as one stream in time order.
//
// Every input is read one record ahead; the earliest of those is printed and
// its input read on, so memory stays at one record per input whatever the
// logs' sizes. A record's event name gets ":M<n>", n being its input's
// position in the list, and the list of positions ("#[M0]=path") follows
// the count on the error stream. Group records are left out; lines carry no
// group indentation.
#pragma once

#include "logsift/decoder.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace KT::trace {

// Returns the number of lines printed. Failures are reported on `err`
// ("Merge exception: ..."); never throws.
std::uint64_t merge_inputs(const std::vector<std::string>& inputs, std::uint64_t options, const formatter& format,
                           std::ostream& out, std::ostream& err);
std::uint64_t merge_inputs(const std::vector<std::string>& inputs, std::uint64_t options,
                           const line_formatter& format, std::ostream& out, std::ostream& err);
// With the process-wide option word, append_line, standard output and error.
std::uint64_t merge_inputs(const std::vector<std::string>& inputs);

}  // namespace KT::trace
