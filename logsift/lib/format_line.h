// The text line of one decoded trace record, and the decoding of one input
// in plain decoding.
//
// A line reads
//   || 2024-03-01T12:34:56.789012Z [E:launch:start] hello
// with one "|" per enclosing group, the time stamp (UTC, or the log's own
// zone with --local-time), the tag [level letter:subsystem:event] and the
// message, coloured by level when colour is on.
//
// format_line is the formatter that logsift hands to the decoder. It reads
// the process-wide run_state (colour and record filter), which the command
// line fills in before the first record and leaves alone afterwards.
#pragma once

#include "logsift/decoder.h"
#include "logsift/lib/record_filter.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace KT::trace {

// What the command line decided for the whole run.
struct run_state {
    bool colour = false;
    // The decoder's option word (flags and watched descriptor).
    std::uint64_t decoder_options = collapse_empty_groups | no_watch;
    bool no_recurse = false;
    bool no_rejects = false;
    std::int64_t mtime_offset = 0;
    record_filter filter;
};

// The one run_state of the process.
run_state& process_state();

// ESC [..m of a level while colour is on; empty for levels 3, 5 and above 7.
std::string_view level_colour(unsigned level) noexcept;
inline constexpr std::string_view colour_reset = "\x1b[0m";

// The tag's letter: R E W I U V D T for levels 0 to 7, D for any other.
char level_letter(unsigned level) noexcept;

// time: microseconds since 1970 UTC; offset_seconds: the zone's offset.
// 0 gives "2024-03-01T12:34:56.789012Z", others the local time with the
// offset, "2024-03-01T14:34:56.789012+02:00".
std::string format_time(std::uint64_t time, std::int64_t offset_seconds);
// The same, appended to `out`.
void append_time(std::string& out, std::uint64_t time, std::int64_t offset_seconds);

// [G::] for groups, [I::] without names, else [E:diskm:vgfwn].
std::string format_tag(const decoded_entry& e);

// The line without its newline; empty when the record is not printed
// (group close records, records the filter drops).
std::string format_line(const decoded_entry& e, unsigned long depth, bool colour, const record_filter& filter);
// The same with the process-wide colour flag and filter.
std::string format_line(const decoded_entry& e, unsigned long depth);
// The line appended to `line` (true), or nothing (false): the formatter of
// decode_lines, without a string per record.
bool append_line(const decoded_entry& e, unsigned long depth, bool colour, const record_filter& filter,
                 std::string& line);
bool append_line(const decoded_entry& e, unsigned long depth, std::string& line);

// A count as the environment's locale writes numbers (1,024 in English,
// 1024 in the C locale).
std::string format_count(std::uint64_t n);

// Plain decoding of one input: a ".zip" path through its first member
// (never followed), anything else as a file with the full option word.
// Writes the lines to `out`, and the count line ("N messages") or
// "Decode exception: <text>" to `err`. Never throws. Returns the number of
// lines printed (0 after a failure).
std::size_t decode_input(const std::string& path, std::uint64_t options, const formatter& format,
                         std::ostream& out, std::ostream& err);
std::size_t decode_input(const std::string& path, std::uint64_t options, const line_formatter& format,
                         std::ostream& out, std::ostream& err);
// The same with the process-wide option word, append_line, standard output
// and standard error.
std::size_t decode_input(const std::string& path);

// Calls `each` for every input in order; with more than one input, each
// call stands between "START: <input>" and "END  : <input>" on `out`.
void for_each_input(const std::vector<std::string>& inputs, const std::function<void(const std::string&)>& each,
                    std::ostream& out);
void for_each_input(const std::vector<std::string>& inputs, const std::function<void(const std::string&)>& each);

}  // namespace KT::trace

namespace KT {

// The format with three text arguments (KT::ostream_format); the arguments
// go in as they are, so a "%" inside them prints unchanged.
std::string format_to_string(const char* format, std::string_view a, std::string_view b, std::string_view c);

}  // namespace KT
