// The applications' general log call: one formatted text line written as a
// "%s" trace record of trace subsystem 0 ("text"), event 0.
//
//   VLLog(16, "probe of %s took %d ms", name.c_str(), ms);   // trace level 7
//   VLLogInfo("%s", report.c_str());                         // trace level 3
//
// Log levels and the trace level each is written at: 0 and 1 give 1 (error),
// 2 gives 2 (warning), 3 gives 3 (info), 4 gives 4, 10 gives 5, 15 gives 6,
// 16 gives 7; any other level gives 3. Nothing is written without a global
// trace logger.
#pragma once

#include <cstdint>

namespace KT::trace {

// The trace level of a log level (table above).
std::uint8_t trace_level_of_log_level(int level);

}  // namespace KT::trace

void VLLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// VLLog at log level 3 (info).
void VLLogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
