#include "base/ostream_format.h"

#include "base/u8string.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <ios>
#include <limits>
#include <ostream>
#include <sstream>

namespace KT {
namespace {

// The conversion letter of a directive, or 0 when the format ended inside
// it (end then stops at the terminating NUL, one past the last flag or
// digit, and end[-1] is not a conversion).
char conversion_of(const char* begin, const char* end) {
    if (end - begin < 2) {
        return 0;
    }
    return end[-1];
}

bool is_number_conversion(char c) {
    return c == 'X' || c == 'd' || c == 'i' || c == 'o' || c == 'u' || c == 'x';
}

// Writes `text` cut to `truncation` characters (bytes) when that is not
// negative, padded to the stream's width.
void put_text(std::ostream& os, std::string_view text, std::ptrdiff_t truncation) {
    if (truncation >= 0 && static_cast<std::size_t>(truncation) < text.size()) {
        text = text.substr(0, static_cast<std::size_t>(truncation));
    }
    os << text;
}

// A value with a truncation: formatted without padding into a string that
// follows the stream's other settings, cut, then padded on the stream.
template <class T>
void put_truncated(std::ostream& os, const T& v, std::ptrdiff_t truncation) {
    std::ostringstream tmp;
    tmp.copyfmt(os);
    tmp.width(0);
    tmp << v;
    put_text(os, tmp.str(), truncation);
}

template <class T>
void put_integer(std::ostream& os, const char* begin, const char* end, std::ptrdiff_t truncation,
                 const void* value) {
    const T v = *static_cast<const T*>(value);
    if (conversion_of(begin, end) == 'c') {
        os << static_cast<char>(v);
    } else if (truncation >= 0) {
        put_truncated(os, v, truncation);
    } else {
        os << v;
    }
}

template <class T>
void put_floating(std::ostream& os, const char*, const char*, std::ptrdiff_t truncation,
                  const void* value) {
    const T v = *static_cast<const T*>(value);
    if (truncation >= 0) {
        put_truncated(os, v, truncation);
    } else {
        os << v;
    }
}

// Bytes print as numbers for the integer conversions, as characters
// otherwise. As numbers they print as the int (or unsigned) they promote to.
template <class T, class Number>
void put_byte(std::ostream& os, const char* begin, const char* end, std::ptrdiff_t,
              const void* value) {
    const T v = *static_cast<const T*>(value);
    if (is_number_conversion(conversion_of(begin, end))) {
        os << static_cast<Number>(v);
    } else {
        os << static_cast<char>(v);
    }
}

template <class T>
int saturate_to_int(T v) {
    if constexpr (std::numeric_limits<T>::is_signed) {
        if (v < static_cast<T>(INT_MIN)) {
            return INT_MIN;
        }
    }
    if (v > static_cast<T>(INT_MAX)) {
        return INT_MAX;
    }
    return static_cast<int>(v);
}

template <class T>
int floating_to_int(T v) {
    if (std::isnan(v)) {
        return 0;
    }
    if (v <= static_cast<T>(INT_MIN)) {
        return INT_MIN;
    }
    if (v >= static_cast<T>(INT_MAX)) {
        return INT_MAX;
    }
    return static_cast<int>(v);
}

// The stream state that a directive sets up, and where it ends.
struct directive {
    const char* end = nullptr;     // one past the conversion letter
    bool blank_for_positive = false;
    std::ptrdiff_t truncation = -1;
    bool stop = false; // a "*" took the last argument: nothing left to print
};

// Reads the "*" argument; 0 when the arguments have run out.
int star_value(const format_arg* args, std::size_t count, std::size_t& next) {
    if (next >= count) {
        return 0;
    }
    const format_arg& a = args[next++];
    return a.to_int ? a.to_int(a.value) : 0;
}

// A negative "*" value left-adjusts with blanks and counts by its magnitude.
long magnitude_left_adjusted(std::ostream& os, int v) {
    if (v < 0) {
        os.fill(' ');
        os.setf(std::ios_base::left, std::ios_base::adjustfield);
        return -static_cast<long>(v);
    }
    return v;
}

long read_decimal(const char*& p) {
    long v = 0;
    while (*p >= '0' && *p <= '9') {
        if (v < (LONG_MAX - 9) / 10) {
            v = v * 10 + (*p - '0');
        }
        ++p;
    }
    return v;
}

directive parse_directive(std::ostream& os, const char* percent, const format_arg* args,
                          std::size_t count, std::size_t& next) {
    directive d;
    os.width(0);
    os.precision(6);
    os.fill(' ');
    os.flags(os.flags() & (std::ios_base::skipws | std::ios_base::unitbuf));

    const char* p = percent + 1;
    long sign_width = 0; // "+" makes room for the sign in a minimum digit count

    for (;; ++p) {
        const char c = *p;
        if (c == '#') {
            os.setf(std::ios_base::showbase | std::ios_base::showpoint);
        } else if (c == '0') {
            if (!(os.flags() & std::ios_base::left)) {
                os.fill('0');
                os.setf(std::ios_base::internal, std::ios_base::adjustfield);
            }
        } else if (c == '-') {
            os.fill(' ');
            os.setf(std::ios_base::left, std::ios_base::adjustfield);
        } else if (c == ' ') {
            if (!(os.flags() & std::ios_base::showpos)) {
                d.blank_for_positive = true;
            }
        } else if (c == '+') {
            os.setf(std::ios_base::showpos);
            d.blank_for_positive = false;
            sign_width = 1;
        } else {
            break;
        }
    }

    long width = 0;
    while ((*p >= '0' && *p <= '9') || *p == '*') {
        if (*p == '*') {
            ++p;
            width = magnitude_left_adjusted(os, star_value(args, count, next));
        } else {
            width = read_decimal(p);
        }
    }
    os.width(width);

    bool has_precision = false;
    long precision = 0;
    if (*p == '.') {
        ++p;
        has_precision = true;
        if (*p == '*') {
            ++p;
            precision = magnitude_left_adjusted(os, star_value(args, count, next));
        } else if (*p >= '0' && *p <= '9') {
            precision = read_decimal(p);
        } else if (*p == '-' && p[1] >= '0' && p[1] <= '9') {
            ++p;
            read_decimal(p);
            precision = 0;
        }
        os.precision(precision);
    }

    while (*p && std::strchr("hjlLtz", *p)) {
        ++p;
    }

    const char conv = *p;
    if (conv != 0) {
        ++p;
    }
    switch (conv) {
    case 'd':
    case 'i':
    case 'u':
        os.setf(std::ios_base::dec, std::ios_base::basefield);
        break;
    case 'o':
        os.setf(std::ios_base::oct, std::ios_base::basefield);
        break;
    case 'x':
    case 'p':
        os.setf(std::ios_base::hex, std::ios_base::basefield);
        break;
    case 'X':
        os.setf(std::ios_base::hex, std::ios_base::basefield);
        os.setf(std::ios_base::uppercase);
        break;
    case 'E':
        os.setf(std::ios_base::uppercase);
        [[fallthrough]];
    case 'e':
        os.setf(std::ios_base::scientific, std::ios_base::floatfield);
        os.setf(std::ios_base::dec, std::ios_base::basefield);
        break;
    case 'F':
        os.setf(std::ios_base::uppercase);
        [[fallthrough]];
    case 'f':
        os.setf(std::ios_base::fixed, std::ios_base::floatfield);
        break;
    case 'G':
        os.setf(std::ios_base::uppercase);
        [[fallthrough]];
    case 'g':
        os.setf(std::ios_base::dec, std::ios_base::basefield);
        os.unsetf(std::ios_base::floatfield);
        break;
    case 's':
        os.setf(std::ios_base::boolalpha);
        if (has_precision) {
            d.truncation = precision;
        }
        break;
    default:
        break;
    }

    // A precision of an integer conversion is a minimum digit count, which
    // a stream expresses as zero fill after the sign.
    const bool integer_conversion = conv == 'd' || conv == 'i' || conv == 'u' || conv == 'o' ||
                                    conv == 'x' || conv == 'X' || conv == 'p';
    if (integer_conversion && has_precision && width == 0) {
        os.width(precision + sign_width);
        os.setf(std::ios_base::internal, std::ios_base::adjustfield);
        os.fill('0');
    }

    d.end = p;
    d.stop = next >= count;
    return d;
}

void print_argument(std::ostream& os, const char* begin, const directive& d, const format_arg& a) {
    if (!a.format) {
        return;
    }
    if (!d.blank_for_positive) {
        a.format(os, begin, d.end, d.truncation, a.value);
        os.width(0);
        return;
    }
    // The blank flag: a stream knows only "+" for positive numbers, so the
    // value is printed with and without it and the sign that "+" added (the
    // first place where the two differ) becomes a blank. A "+" that belongs
    // to the value (an exponent, a text) stays.
    std::ostringstream plus;
    plus.copyfmt(os);
    plus.setf(std::ios_base::showpos);
    a.format(plus, begin, d.end, d.truncation, a.value);
    std::ostringstream plain;
    plain.copyfmt(os);
    a.format(plain, begin, d.end, d.truncation, a.value);
    std::string text = plus.str();
    if (text != plain.str()) {
        const std::size_t sign = text.find('+');
        if (sign != std::string::npos) {
            text[sign] = ' ';
        }
    }
    os.write(text.data(), static_cast<std::streamsize>(text.size()));
    os.width(0);
}

// Copies literal text up to the next directive ("%%" writes "%"); returns
// the position of the directive's "%", or the terminating NUL.
const char* copy_literal(std::ostream& os, const char* p) {
    for (;;) {
        const char* q = p;
        while (*q && *q != '%') {
            ++q;
        }
        if (q != p) {
            os.write(p, q - p);
        }
        if (*q == '%' && q[1] == '%') {
            os.put('%');
            p = q + 2;
            continue;
        }
        return q;
    }
}

} // namespace

void ostream_format(std::ostream& os, const char* format, const format_arg* args,
                    std::size_t count) {
    if (!format) {
        return;
    }
    const std::streamsize saved_width = os.width();
    const std::streamsize saved_precision = os.precision();
    const std::ios_base::fmtflags saved_flags = os.flags();
    const char saved_fill = os.fill();

    std::size_t next = 0;
    const char* p = format;
    for (;;) {
        p = copy_literal(os, p);
        if (*p == 0 || next >= count) {
            break;
        }
        const directive d = parse_directive(os, p, args, count, next);
        if (d.stop) {
            break;
        }
        print_argument(os, p, d, args[next++]);
        p = d.end;
    }

    os.width(saved_width);
    os.precision(saved_precision);
    os.flags(saved_flags);
    os.fill(saved_fill);
}

std::string format_args(const char* fmt, const format_arg* args, std::size_t count) {
    std::ostringstream out;
    ostream_format(out, fmt, args, count);
    return std::move(out).str();
}

namespace format_detail {

void put_char(std::ostream& os, const char* b, const char* e, std::ptrdiff_t t, const void* v) {
    put_byte<char, int>(os, b, e, t, v);
}
void put_schar(std::ostream& os, const char* b, const char* e, std::ptrdiff_t t, const void* v) {
    put_byte<signed char, int>(os, b, e, t, v);
}
void put_uchar(std::ostream& os, const char* b, const char* e, std::ptrdiff_t t, const void* v) {
    put_byte<unsigned char, unsigned>(os, b, e, t, v);
}
void put_bool(std::ostream& os, const char*, const char*, std::ptrdiff_t t, const void* v) {
    const bool b = *static_cast<const bool*>(v);
    if (t >= 0) {
        put_truncated(os, b, t);
    } else {
        os << b;
    }
}
void put_short(std::ostream& os, const char* b, const char* e, std::ptrdiff_t t, const void* v) {
    put_integer<short>(os, b, e, t, v);
}
void put_ushort(std::ostream& os, const char* b, const char* e, std::ptrdiff_t t, const void* v) {
    put_integer<unsigned short>(os, b, e, t, v);
}
void put_int(std::ostream& os, const char* b, const char* e, std::ptrdiff_t t, const void* v) {
    put_integer<int>(os, b, e, t, v);
}
void put_uint(std::ostream& os, const char* b, const char* e, std::ptrdiff_t t, const void* v) {
    put_integer<unsigned>(os, b, e, t, v);
}
void put_long(std::ostream& os, const char* b, const char* e, std::ptrdiff_t t, const void* v) {
    put_integer<long>(os, b, e, t, v);
}
void put_ulong(std::ostream& os, const char* b, const char* e, std::ptrdiff_t t, const void* v) {
    put_integer<unsigned long>(os, b, e, t, v);
}
void put_llong(std::ostream& os, const char* b, const char* e, std::ptrdiff_t t, const void* v) {
    put_integer<long long>(os, b, e, t, v);
}
void put_ullong(std::ostream& os, const char* b, const char* e, std::ptrdiff_t t, const void* v) {
    put_integer<unsigned long long>(os, b, e, t, v);
}
void put_float(std::ostream& os, const char* b, const char* e, std::ptrdiff_t t, const void* v) {
    const double d = *static_cast<const float*>(v);
    put_floating<double>(os, b, e, t, &d);
}
void put_double(std::ostream& os, const char* b, const char* e, std::ptrdiff_t t, const void* v) {
    put_floating<double>(os, b, e, t, v);
}
void put_ldouble(std::ostream& os, const char* b, const char* e, std::ptrdiff_t t, const void* v) {
    put_floating<long double>(os, b, e, t, v);
}

void put_cstring(std::ostream& os, const char* b, const char* e, std::ptrdiff_t t, const void* v) {
    if (conversion_of(b, e) == 'p') {
        os << v;
        return;
    }
    const char* s = static_cast<const char*>(v);
    if (!s) {
        put_text(os, "(null)", t);
        return;
    }
    if (t < 0) {
        os << s;
        return;
    }
    // Reads no further than the cut: the text need not be terminated there.
    put_text(os, std::string_view(s, ::strnlen(s, static_cast<std::size_t>(t))), t);
}
void put_string(std::ostream& os, const char* b, const char* e, std::ptrdiff_t t, const void* v) {
    const auto& s = *static_cast<const std::string*>(v);
    if (conversion_of(b, e) == 'p') {
        os << static_cast<const void*>(s.c_str());
        return;
    }
    put_text(os, s, t);
}
void put_string_view(std::ostream& os, const char* b, const char* e, std::ptrdiff_t t,
                     const void* v) {
    const auto& s = *static_cast<const std::string_view*>(v);
    if (conversion_of(b, e) == 'p') {
        os << static_cast<const void*>(s.data());
        return;
    }
    put_text(os, s, t);
}
void put_u8string(std::ostream& os, const char* b, const char* e, std::ptrdiff_t t, const void* v) {
    const auto& s = *static_cast<const kestrune::u8string*>(v);
    put_string(os, b, e, t, &s.str());
}
void put_pointer(std::ostream& os, const char*, const char*, std::ptrdiff_t t, const void* v) {
    if (t >= 0) {
        put_truncated(os, v, t);
    } else {
        os << v;
    }
}

int char_to_int(const void* v) { return *static_cast<const char*>(v); }
int schar_to_int(const void* v) { return *static_cast<const signed char*>(v); }
int uchar_to_int(const void* v) { return *static_cast<const unsigned char*>(v); }
int bool_to_int(const void* v) { return *static_cast<const bool*>(v) ? 1 : 0; }
int short_to_int(const void* v) { return *static_cast<const short*>(v); }
int ushort_to_int(const void* v) { return *static_cast<const unsigned short*>(v); }
int int_to_int(const void* v) { return *static_cast<const int*>(v); }
int uint_to_int(const void* v) { return saturate_to_int(*static_cast<const unsigned*>(v)); }
int long_to_int(const void* v) { return saturate_to_int(*static_cast<const long*>(v)); }
int ulong_to_int(const void* v) { return saturate_to_int(*static_cast<const unsigned long*>(v)); }
int llong_to_int(const void* v) { return saturate_to_int(*static_cast<const long long*>(v)); }
int ullong_to_int(const void* v) {
    return saturate_to_int(*static_cast<const unsigned long long*>(v));
}
int float_to_int(const void* v) { return floating_to_int(*static_cast<const float*>(v)); }
int double_to_int(const void* v) { return floating_to_int(*static_cast<const double*>(v)); }
int ldouble_to_int(const void* v) { return floating_to_int(*static_cast<const long double*>(v)); }
int zero_to_int(const void*) { return 0; }

} // namespace format_detail
} // namespace KT
