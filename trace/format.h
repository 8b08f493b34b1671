// The bytes of a trace log (.tlg), writer side.
//
// File: a 16-byte prologue, then records back to back; all integers
// little-endian. A record is a 16-byte header (24 bytes in the long form,
// used when the short form would exceed 0xFFF8 bytes) and a payload whose
// length is a multiple of 8: the format text with its NUL, zero-padded to a
// multiple of 8, then one slot per conversion (8 bytes for a number, the
// text with its NUL, zero-padded, at most 0xFFF8 bytes, for a string).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace KT::trace::format {

inline constexpr std::size_t prologue_size = 16;
// Byte-order mark 1234, "KTTR", version 2, then 0, pointer width 8, 1, 0.
inline constexpr unsigned char prologue[prologue_size] = {0xD2, 0x04, 0x00, 0x00, 'K', 'T', 'T', 'R',
                                                          0x02, 0x00, 0x00, 0x00, 0x00, 0x08, 0x01, 0x00};

inline constexpr std::size_t short_header_size = 16;
inline constexpr std::size_t long_header_size = 24;
// Largest record (header included) that still uses the short header, and
// the largest string slot.
inline constexpr std::size_t short_record_limit = 0xFFF8;
inline constexpr std::size_t max_text_slot = 0xFFF8;
inline constexpr std::size_t max_text_bytes = max_text_slot - 1;
inline constexpr std::uint8_t short_marker = 0x55;
inline constexpr std::uint8_t long_marker = 0xAA;
inline constexpr std::uint8_t max_level = 7;

// The slot of a NUL-terminated text of `length` bytes: at least one NUL,
// padded to a multiple of 8.
constexpr std::size_t padded(std::size_t length) { return (length + 8) & ~std::size_t{7}; }
constexpr std::size_t text_slot(std::size_t length) { return std::min(padded(length), max_text_slot); }

// The number of slots a format asks for, counted as the reader counts them:
// "%%" is literal; at any other "%" the conversion runs to the first
// conversion letter (s @ d i u o x X c p a A e E f F g G), everything between
// being flags, width, precision and length; a "%" that ends the text is
// literal. A "%" whose letter never comes still counts, so that such a
// format does not go through unnoticed with fewer arguments.
std::size_t count_conversions(const char* text, std::size_t length) noexcept;

// 64-bit number of an event-name record: subsystem | event << 16 | 2 << 32.
constexpr std::uint64_t event_key(std::uint16_t subsystem, std::uint16_t event) {
    return std::uint64_t{subsystem} | (std::uint64_t{event} << 16) | (std::uint64_t{2} << 32);
}

}  // namespace KT::trace::format
