// The string helpers every part of the tool uses: output-line escaping,
// HFS Plus names, words of a command line and short size texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vldefrag {

// A text made safe for one field of a comma-separated output line: a
// backslash becomes two, a comma gets a backslash in front, U+0000 becomes
// the eight characters \xC0\x80, and a line feed or carriage return becomes
// \x0A or \x0D so that no text can end a line or begin a record of its own.
std::string outputSafeString(std::string_view text);

// The string of an HFS Plus name as stored (big-endian length, then that
// many big-endian UTF-16 units, at most 255 of them and at most what
// `available` bytes hold), in UTF-8; a stored "/" comes back as ":".
// Unpaired surrogates become U+FFFD.
std::string stringWithHFSUniStr255(const std::uint8_t* stored, std::size_t available);
// UTF-16 units (host order) to UTF-8, unpaired surrogates as U+FFFD.
std::string utf16_to_utf8(const std::u16string& units);

// Whitespace: blank, tab and the other Unicode space separators, not line
// breaks (as UTF-8).
std::string trim(std::string_view text);
// The trimmed text cut at each run of whitespace (the set of characters
// above); empty for an empty or all-whitespace text.
std::vector<std::string> trimmedComponentsSeparatedByCharactersInSet(std::string_view text);
// The trimmed text up to its first whitespace.
std::string firstComponentSeparatedByCharactersInSet(std::string_view text);

// "512B", "1KiB", "1.062KiB", "1.5GiB" (no unit above GiB).
std::string stringWithPrettySize(std::uint64_t bytes);

} // namespace vldefrag
