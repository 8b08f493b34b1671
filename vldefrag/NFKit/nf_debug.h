// The defragmenter's levelled diagnostic log on standard error.
//
// Levels: 1 panic, 2 err, 3 warn, 4 info, 5 debug, 6 debug_more. A message
// is written when its level is at most the threshold: 3, or the level named
// by the environment variable NFDebugLevel (read once, names compared
// without regard to case). Each thread builds its lines in its own buffer
// and writes a whole line with one write, so lines of threads never mix:
//
//   2026-12-17 09:30:00.123 vldefrag[4711]: WARNING: text
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vldefrag {

enum debug_level : int { kPanic = 1, kErr = 2, kWarn = 3, kInfo = 4, kDebug = 5, kDebugMore = 6 };

void NFDebugLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool NFDebugLevelEnabled(int level);

// A hex dump of memory to the debug log at `level` (nothing above the
// threshold): a header line, then 16 bytes a line with the low 32 bits of
// their address, as hexadecimal pairs and as characters; a run of all-zero
// lines is written as one "*" line.
void NFDebugDump(int level, const void* address, std::size_t length);
// The text NFDebugDump writes.
std::string hex_dump(const void* address, std::size_t length);

// The calling thread's stack to the debug log at `level` (nothing above
// the threshold): a header line, then one line per frame from the
// outermost to the innermost, at most 50 frames counted from the caller,
// leaving out the `skip` innermost ones:
//   "  <frame address>  <return address>  <symbol>+<offset>" or
//   "  <frame address>  <return address>  (unknown)"
// Symbols come from the image's dynamic symbols, else from the symbol
// table of its file on disk.
void NFDebugBacktrace(int level, int skip);
// The text NFDebugBacktrace writes, for the caller of this function.
std::string backtrace_text(int skip);

// The name of the task whose thread this is ("" on other threads), for
// the debug lines that begin with it.
void set_thread_task_name(const std::string& name);
const std::string& thread_task_name();

// The threshold from a value of NFDebugLevel (null: unset): 3 unless the
// value names a level.
int debug_threshold_from(const char* value);

} // namespace vldefrag
