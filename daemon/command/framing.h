// Cutting a tool's output into lines and property-list documents.
//
// A tool's output is one byte buffer (the Cmd's output MemBuf) read from a
// position onwards; everything before the position is consumed. These
// functions work on the buffer and the position alone, so that the owner
// (Command) only adds its lock around them.
//
//   std::int32_t index = 0;
//   std::string_view line;
//   while (framing_take_line(buf, index, line)) use(line);
//   framing_compact(buf, index);
//
// A line ends at any run of CR and LF bytes (the terminal turns each line
// feed into CR LF, and empty lines do not exist for the readers); a tail
// without CR or LF is a partial line that stays unread. A document runs from
// "<plist version" through the next "</plist>".
#pragma once

#include "daemon/runner/mem_buf.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {
class regex;
}

// Consumed text at or above which the buffer is compacted.
inline constexpr std::int32_t framing_compaction_threshold = 1024;

// Takes the next complete line after `index`: skips a run of CR and LF, and
// when a line end follows, sets `line` to the bytes before it (a view into
// the buffer, valid until the buffer changes) and moves `index` past the
// whole run of line ends. False, with `index` only moved past leading line
// ends, when no complete line is present.
bool framing_take_line(const MemBuf& buf, std::int32_t& index, std::string_view& line);

// When `index` has reached the threshold: moves the unread bytes to the
// front, shrinks the count by `index`, and sets `index` and the mark to 0.
void framing_compact(MemBuf& buf, std::int32_t& index);

// Looks for a document at *index in the `end` bytes of `buf`: line ends
// there are skipped (the index moves past them); when "<plist version"
// follows with something after it and a complete "</plist>" later, answers
// its start, sets *length to its length through "</plist>" and moves
// *index past it. Otherwise null and *length 0.
const char* plist_frame_next(const char* buf, std::int64_t end, std::int64_t* index, std::int64_t* length);

enum class framing_plist { found, none, partial };

// Finds the first complete document at or after `index`. Text in front of a
// document start (an XML declaration, a document-type line) is consumed.
// found: `document` views it, and `index` is past it. partial: a document
// has begun but its end has not arrived; `index` stops at its start, so that
// a later call finds it whole. none: nothing that can begin a document; the
// text stays consumed, except a tail that could be the beginning of
// "<plist version" cut by a read, which stays unread.
framing_plist framing_take_plist(const MemBuf& buf, std::int32_t& index, std::string_view& document);

// One capture of a search: offset from the start of the range and the text.
struct regex_capture {
    std::int64_t offset = 0;
    std::string text;
};

namespace kestrune {
// Searches [begin, end) for the pattern; fills `captures` with the whole
// match and then each group that took part, in order. False, with the list
// empty, for an empty range, a null pattern or no match.
bool regex_search_captures(const char* begin, const char* end, std::vector<regex_capture>& captures,
                           const regex* pattern, int match_flags);
}  // namespace kestrune
