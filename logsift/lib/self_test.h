// logsift's two checks of the trace logger it shares with the suite.
//
// run_performance_test times one million trace writes with the level
// threshold letting them through (ON) and filtering them out (OFF), for a
// record without arguments and for one with five, into a logger that
// discards its output. run_log_self_test writes a small log of unusual
// records (oversize arguments, a record too large for any buffer) into a
// fresh temporary file and prints it back through logsift's decoder.
#pragma once

#include "logsift/decoder.h"

#include <cstdint>
#include <iosfwd>
#include <string>

namespace KT::trace {

// Writes "PERFORMANCE" and four result lines
// ("'<scenario>' ON : <n> iterations: <ms> ms") to `err`.
void run_performance_test(std::ostream& err, std::uint64_t iterations = 1'000'000);

// Writes the decoded test log to `out` and its count line (or the decode
// failure) to `err`. The test file is created with a name of its own
// ("logsifttest-XXXXXX.tlg", O_EXCL and O_NOFOLLOW) in the temporary folder
// and removed afterwards. Returns 0, or an errno value when no test file
// could be made (reported on `err` as "Log self-test exception: ...").
int run_log_self_test(std::uint64_t options, const formatter& format, std::ostream& out, std::ostream& err);
// With the process-wide option word, format_line, standard output and error.
int run_log_self_test();

}  // namespace KT::trace
