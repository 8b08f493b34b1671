// Small text, time and property-list helpers of the base library.
//
// Times: the library's time unit is a signed 64-bit count of microseconds
// since 1970-01-01 00:00:00 UTC. KT::unknown_time (the smallest 64-bit
// value) stands for a time that is not known; every conversion here carries
// it across and back unchanged.
//
// Property-list values: the "CF" helpers read ns::Value dictionaries and
// describe values for messages; a type error found by KT::safe_get is
// written to the trace log (subsystem 0, level 1).
#pragma once

#include "base/ostream_format.h"
#include "base/u8string.h"
#include "platform/foundation/value.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>

namespace KT {

// printf(3) into a std::string (vasprintf); empty when formatting fails.
std::string string_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string string_vprintf(const char* format, std::va_list args) __attribute__((format(printf, 1, 0)));

// 64 lower-case hexadecimal digits of a 32-byte digest (SHA-256).
std::string digest_hex(const unsigned char* digest);

// The value of one hexadecimal digit of either case; -1 for any other
// character.
constexpr int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The library's messages are shown in English: the text as it is.
kestrune::u8string localized_string(const char* english);
inline std::string localized_text(const char* english) { return localized_string(english).str(); }

// --- property-list values ---------------------------------------------

// The name of a value type for messages ("string", "integer", ...).
kestrune::u8string cf_type_name(ns::Value::Type type);
// "nil" for a null value, the text itself for a string, else the value's
// property-list description.
kestrune::u8string cf_description(const ns::Value& value);

// The value under `key` when it has the expected type (Integer and Real
// both accept any number, as a property-list number can be either); null
// when the dictionary is null, the key is absent or the value has another
// type. A null dictionary and a wrong type are written to the trace log.
// The result points into the dictionary.
const ns::Value* safe_get(const ns::Dict* dict, std::string_view key, ns::Value::Type expected);

// --- times -------------------------------------------------------------

inline constexpr std::int64_t unknown_time = std::numeric_limits<std::int64_t>::min();

// Microseconds of a date, rounded to the nearest microsecond. A date that
// is not a number, or earlier than the earliest microsecond time
// (KT::unknown_time, within the date's own precision there), gives
// KT::unknown_time; a date past the latest gives the largest value.
std::int64_t to_time_point(const ns::Date& date);
// The date of a microsecond time; KT::unknown_time gives the date that
// to_time_point turns back into KT::unknown_time.
ns::Date make_CFDate(std::int64_t microseconds);

// Microseconds of a timespec, rounded down to the microsecond (so that a
// moment before 1970 lands in the microsecond that holds it); saturating.
std::int64_t to_time_point(const timespec& ts);
// seconds = floor(microseconds / 10^6), nanoseconds in [0, 10^9): the
// normalised form for negative times too.
timespec to_timespec(std::int64_t microseconds);

// --- catch-all reporting ------------------------------------------------

// Writes "Unknown exception @ <line>" and a line end to standard output;
// for `catch (...)` blocks, which know nothing else.
void print_unknown_exception(int line);

} // namespace KT

// A malloc'd copy of the string value's bytes (the caller frees it); null
// when the value holds no string or memory runs out.
char* KTCFStringCopyCString(const ns::Value& string);
