// KT::ostream_format: the printf-style formatter that the text logger and
// the library's messages use. It prints onto a std::ostream, reading each
// argument through a KT::format_arg record, so that it is type safe and
// needs no va_list:
//
//     KT::format("%5.2f|%-4d|%04x|%s", 3.14159, 7, 255, "ab");
//     // " 3.14|7   |00ff|ab"
//
// Directives are those of printf (flags "#0- +", width, precision, "*" for
// either, length letters, which are skipped) mapped onto the stream's own
// format flags; each argument's type decides how it prints, not the
// conversion letter alone (a byte prints as a character unless the letter
// is d, i, o, u, x or X; an int prints as a character for c; "%.3s" cuts
// any argument's text to three characters). When the arguments run out,
// the rest of the format is written up to its next directive and
// formatting stops there.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace kestrune {
class u8string;
}

namespace KT {

// One argument of KT::ostream_format.
//
// format: prints the value onto the stream, whose flags, width, precision
// and fill were already set from the directive; [begin, end) is the
// directive from its "%" to one past its conversion letter (the letter is
// end[-1] when the format did not end inside the directive); truncation is
// the precision of an "s" conversion, else -1.
// to_int: the value as an int, for "*" widths and precisions.
struct format_arg {
    using format_fn = void (*)(std::ostream& os, const char* begin, const char* end,
                               std::ptrdiff_t truncation, const void* value);
    using to_int_fn = int (*)(const void* value);

    const void* value;
    format_fn format;
    to_int_fn to_int;
};

// Writes `format` onto `os` with its directives replaced by the `count`
// arguments, in order. The stream's width, precision, flags and fill are
// the same afterwards as before.
void ostream_format(std::ostream& os, const char* format, const format_arg* args,
                    std::size_t count);

namespace format_detail {
void put_char(std::ostream&, const char*, const char*, std::ptrdiff_t, const void*);
void put_schar(std::ostream&, const char*, const char*, std::ptrdiff_t, const void*);
void put_uchar(std::ostream&, const char*, const char*, std::ptrdiff_t, const void*);
void put_bool(std::ostream&, const char*, const char*, std::ptrdiff_t, const void*);
void put_short(std::ostream&, const char*, const char*, std::ptrdiff_t, const void*);
void put_ushort(std::ostream&, const char*, const char*, std::ptrdiff_t, const void*);
void put_int(std::ostream&, const char*, const char*, std::ptrdiff_t, const void*);
void put_uint(std::ostream&, const char*, const char*, std::ptrdiff_t, const void*);
void put_long(std::ostream&, const char*, const char*, std::ptrdiff_t, const void*);
void put_ulong(std::ostream&, const char*, const char*, std::ptrdiff_t, const void*);
void put_llong(std::ostream&, const char*, const char*, std::ptrdiff_t, const void*);
void put_ullong(std::ostream&, const char*, const char*, std::ptrdiff_t, const void*);
void put_float(std::ostream&, const char*, const char*, std::ptrdiff_t, const void*);
void put_double(std::ostream&, const char*, const char*, std::ptrdiff_t, const void*);
void put_ldouble(std::ostream&, const char*, const char*, std::ptrdiff_t, const void*);
// value is the character pointer itself (may be null: prints "(null)").
void put_cstring(std::ostream&, const char*, const char*, std::ptrdiff_t, const void*);
void put_string(std::ostream&, const char*, const char*, std::ptrdiff_t, const void*);
void put_string_view(std::ostream&, const char*, const char*, std::ptrdiff_t, const void*);
void put_u8string(std::ostream&, const char*, const char*, std::ptrdiff_t, const void*);
// value is the pointer itself.
void put_pointer(std::ostream&, const char*, const char*, std::ptrdiff_t, const void*);

int char_to_int(const void*);
int schar_to_int(const void*);
int uchar_to_int(const void*);
int bool_to_int(const void*);
int short_to_int(const void*);
int ushort_to_int(const void*);
int int_to_int(const void*);
int uint_to_int(const void*);
int long_to_int(const void*);
int ulong_to_int(const void*);
int llong_to_int(const void*);
int ullong_to_int(const void*);
int float_to_int(const void*);
int double_to_int(const void*);
int ldouble_to_int(const void*);
int zero_to_int(const void*);
} // namespace format_detail

// The record for one argument. The record points at the argument, which
// must outlive the formatting call (as arguments of a call always do).
inline format_arg make_format_arg(const char& v) { return {&v, format_detail::put_char, format_detail::char_to_int}; }
inline format_arg make_format_arg(const signed char& v) { return {&v, format_detail::put_schar, format_detail::schar_to_int}; }
inline format_arg make_format_arg(const unsigned char& v) { return {&v, format_detail::put_uchar, format_detail::uchar_to_int}; }
inline format_arg make_format_arg(const bool& v) { return {&v, format_detail::put_bool, format_detail::bool_to_int}; }
inline format_arg make_format_arg(const short& v) { return {&v, format_detail::put_short, format_detail::short_to_int}; }
inline format_arg make_format_arg(const unsigned short& v) { return {&v, format_detail::put_ushort, format_detail::ushort_to_int}; }
inline format_arg make_format_arg(const int& v) { return {&v, format_detail::put_int, format_detail::int_to_int}; }
inline format_arg make_format_arg(const unsigned& v) { return {&v, format_detail::put_uint, format_detail::uint_to_int}; }
inline format_arg make_format_arg(const long& v) { return {&v, format_detail::put_long, format_detail::long_to_int}; }
inline format_arg make_format_arg(const unsigned long& v) { return {&v, format_detail::put_ulong, format_detail::ulong_to_int}; }
inline format_arg make_format_arg(const long long& v) { return {&v, format_detail::put_llong, format_detail::llong_to_int}; }
inline format_arg make_format_arg(const unsigned long long& v) { return {&v, format_detail::put_ullong, format_detail::ullong_to_int}; }
inline format_arg make_format_arg(const float& v) { return {&v, format_detail::put_float, format_detail::float_to_int}; }
inline format_arg make_format_arg(const double& v) { return {&v, format_detail::put_double, format_detail::double_to_int}; }
inline format_arg make_format_arg(const long double& v) { return {&v, format_detail::put_ldouble, format_detail::ldouble_to_int}; }
inline format_arg make_format_arg(const char* v) { return {v, format_detail::put_cstring, format_detail::zero_to_int}; }
inline format_arg make_format_arg(const std::string& v) { return {&v, format_detail::put_string, format_detail::zero_to_int}; }
inline format_arg make_format_arg(const std::string_view& v) { return {&v, format_detail::put_string_view, format_detail::zero_to_int}; }
inline format_arg make_format_arg(const kestrune::u8string& v) { return {&v, format_detail::put_u8string, format_detail::zero_to_int}; }
inline format_arg make_format_arg(const void* v) { return {v, format_detail::put_pointer, format_detail::zero_to_int}; }
inline format_arg make_format_arg(std::nullptr_t) { return {nullptr, format_detail::put_pointer, format_detail::zero_to_int}; }

// Formats into a fresh string.
template <class... Args>
std::string format(const char* fmt, const Args&... args);

std::string format_args(const char* fmt, const format_arg* args, std::size_t count);

template <class... Args>
std::string format(const char* fmt, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return format_args(fmt, nullptr, 0);
    } else {
        const format_arg records[] = {make_format_arg(args)...};
        return format_args(fmt, records, sizeof...(Args));
    }
}

} // namespace KT
