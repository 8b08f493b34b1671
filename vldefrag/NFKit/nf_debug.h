// The defragmenter's levelled diagnostic log on standard error and the
// small string helpers every part of the tool uses.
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

void debug_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool debug_level_enabled(int level);

// A hex dump of memory to the debug log at `level` (nothing above the
// threshold): a header line, then 16 bytes a line with the low 32 bits of
// their address, as hexadecimal pairs and as characters; a run of all-zero
// lines is written as one "*" line.
void debug_dump(int level, const void* address, std::size_t length);
// The text debug_dump writes.
std::string hex_dump(const void* address, std::size_t length);

// The calling thread's stack to the debug log at `level` (nothing above
// the threshold): a header line, then one line per frame from the
// outermost to the innermost, at most 50 frames counted from the caller,
// leaving out the `skip` innermost ones:
//   "  <frame address>  <return address>  <symbol>+<offset>" or
//   "  <frame address>  <return address>  (unknown)"
// Symbols come from the image's dynamic symbols, else from the symbol
// table of its file on disk.
void debug_backtrace(int level, int skip);
// The text debug_backtrace writes, for the caller of this function.
std::string backtrace_text(int skip);

// The name of the task whose thread this is ("" on other threads), for
// the debug lines that begin with it.
void set_thread_task_name(const std::string& name);
const std::string& thread_task_name();

// The threshold from a value of NFDebugLevel (null: unset): 3 unless the
// value names a level.
int debug_threshold_from(const char* value);

// A text made safe for one field of a comma-separated output line: a
// backslash becomes two, a comma gets a backslash in front, U+0000 becomes
// the eight characters \xC0\x80, and a line feed or carriage return becomes
// \x0A or \x0D so that no text can end a line or begin a record of its own.
std::string output_safe(std::string_view text);

// The string of an HFS Plus name as stored (big-endian length, then that
// many big-endian UTF-16 units, at most 255 of them and at most what
// `available` bytes hold), in UTF-8; a stored "/" comes back as ":".
// Unpaired surrogates become U+FFFD.
std::string hfs_name_string(const std::uint8_t* stored, std::size_t available);
// UTF-16 units (host order) to UTF-8, unpaired surrogates as U+FFFD.
std::string utf16_to_utf8(const std::u16string& units);

// Whitespace: blank, tab and the other Unicode space separators, not line
// breaks (as UTF-8).
std::string trim(std::string_view text);
// The trimmed text cut at each run of whitespace; empty for an empty or
// all-whitespace text.
std::vector<std::string> split_words(std::string_view text);
// The trimmed text up to its first whitespace.
std::string first_word(std::string_view text);

// "512B", "1KiB", "1.062KiB", "1.5GiB" (no unit above GiB).
std::string pretty_size(std::uint64_t bytes);

} // namespace vldefrag
