#include "logsift/lib/message_format.h"

#include "logsift/lib/short_copy.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <locale.h>

namespace KT::trace {

namespace {

using detail::adjust;
using detail::base;
using detail::notation;
using spec = detail::directive_spec;

bool is_number_conversion(char c) {
    return c == 'X' || c == 'd' || c == 'i' || c == 'o' || c == 'u' || c == 'x';
}

// Pads `text` to the width: left adjusted after it; internal (numbers only)
// after a leading sign or "0x"/"0X"; otherwise before it.
void append_padded(std::string& out, std::string_view text, const spec& s, bool number) {
    if (s.width <= static_cast<long>(text.size())) {
        out.append(text);
        return;
    }
    const std::size_t fill = static_cast<std::size_t>(s.width) - text.size();
    if (s.adjustment == adjust::left) {
        out.append(text);
        out.append(fill, s.fill);
        return;
    }
    std::size_t keep = 0;
    if (number && s.adjustment == adjust::internal) {
        if (!text.empty() && (text[0] == '-' || text[0] == '+'))
            keep = 1;
        else if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
            keep = 2;
    }
    out.append(text.substr(0, keep));
    out.append(fill, s.fill);
    out.append(text.substr(keep));
}

void append_char(std::string& out, char c, const spec& s) { append_padded(out, std::string_view(&c, 1), s, false); }

// Writes u in decimal so that it ends at `end`; returns where it begins.
char* put_decimal(char* end, std::uint64_t u) {
    // Two digits at a time.
    static constexpr char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char* p = end;
    // Four digits per 64-bit division, split in 32 bits.
    while (u >= 10000) {
        const std::uint64_t q = u / 10000;
        const auto r = static_cast<std::uint32_t>(u - q * 10000);
        p -= 4;
        std::memcpy(p, pairs + 2 * (r / 100), 2);
        std::memcpy(p + 2, pairs + 2 * (r % 100), 2);
        u = q;
    }
    if (u >= 100) {
        p -= 2;
        std::memcpy(p, pairs + 2 * (u % 100), 2);
        u /= 100;
    }
    if (u >= 10) {
        p -= 2;
        std::memcpy(p, pairs + 2 * u, 2);
    } else {
        *--p = static_cast<char>('0' + u);
    }
    return p;
}

// An integer as a stream prints it: decimal with its sign ("+" for a
// non-negative signed value under showpos); octal and hexadecimal as the
// unsigned bits, with "0" or "0x" in front under showbase when not zero.
void append_integer(std::string& out, const spec& s, std::uint64_t bits, bool is_signed) {
    const bool dec = s.basefield != base::oct && s.basefield != base::hex;
    const auto sv = static_cast<std::int64_t>(bits);
    const bool negative = is_signed && dec && sv < 0;
    std::uint64_t u = negative ? 0 - bits : bits;
    char buf[32];
    char* const end = buf + sizeof buf;
    char* p = end;
    if (dec) {
        p = put_decimal(end, u);
    } else if (s.basefield == base::oct) {
        do {
            *--p = static_cast<char>('0' + (u & 7));
            u >>= 3;
        } while (u != 0);
    } else {
        const char* digits = s.uppercase ? "0123456789ABCDEF" : "0123456789abcdef";
        do {
            *--p = digits[u & 15];
            u >>= 4;
        } while (u != 0);
    }
    if (dec) {
        if (negative)
            *--p = '-';
        else if (is_signed && s.showpos)
            *--p = '+';
    } else if (s.showbase && bits != 0) {
        if (s.basefield == base::oct) {
            *--p = '0';
        } else {
            *--p = s.uppercase ? 'X' : 'x';
            *--p = '0';
        }
    }
    append_padded(out, std::string_view(p, static_cast<std::size_t>(end - p)), s, true);
}

// printf's conversion of a double in the classic locale, for the rare
// forms that std::to_chars does not offer ("#": keep the point and the
// trailing zeros).
void append_printf_double(std::string& out, const char* directive, long precision, double v) {
    static const locale_t classic = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const locale_t was = classic ? ::uselocale(classic) : static_cast<locale_t>(nullptr);
    const int p = static_cast<int>(precision);
    const int n = std::snprintf(nullptr, 0, directive, p, v);
    if (n > 0) {
        const std::size_t at = out.size();
        out.resize(at + static_cast<std::size_t>(n) + 1);
        std::snprintf(out.data() + at, static_cast<std::size_t>(n) + 1, directive, p, v);
        out.resize(at + static_cast<std::size_t>(n));
    }
    if (classic)
        ::uselocale(was);
}

// Fixed notation with at most nine decimals of a double below 1e9 in
// magnitude, computed exactly in integers: the value is mantissa * 2^e, and
// mantissa * 10^precision (at most 83 bits) shifted right by -e is the
// decimal digits, rounded to nearest with ties to even on the exact binary
// value, as printf rounds. The text is written so that it ends at `end`
// (at most 20 bytes before it); the answer is where it begins, or null,
// having written nothing, for other values.
char* put_small_fixed(char* end, double v, long precision) {
    static constexpr std::uint64_t powers[] = {1,         10,         100,         1000,         10000,
                                               100000,    1000000,    10000000,    100000000,    1000000000};
    if (precision < 0 || precision > 9 || !(std::fabs(v) < 1e9))  // NaN fails the comparison
        return nullptr;
    const auto bits = std::bit_cast<std::uint64_t>(v);
    const auto exponent_field = static_cast<int>((bits >> 52) & 0x7FF);
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    int exponent = -1074;  // subnormal
    if (exponent_field != 0) {
        mantissa |= std::uint64_t{1} << 52;
        exponent = exponent_field - 1075;
    }
    const std::uint64_t scale = powers[precision];
    const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * scale;
    std::uint64_t digits;
    if (exponent >= 0) {
        digits = static_cast<std::uint64_t>(scaled << exponent);  // below 1e18: |v| < 1e9
    } else if (-exponent >= 120) {
        digits = 0;  // scaled < 2^83, far below half of 2^-exponent
    } else {
        const int shift = -exponent;
        const unsigned __int128 one = 1;
        digits = static_cast<std::uint64_t>(scaled >> shift);
        const unsigned __int128 rest = scaled & ((one << shift) - 1);
        const unsigned __int128 half = one << (shift - 1);
        if (rest > half || (rest == half && (digits & 1) != 0))
            ++digits;
    }
    char* p = end;
    if (precision > 0) {
        // The fraction's digits, with the zeros that lead them.
        char* const fraction_start = end - precision;
        p = put_decimal(end, digits % scale);
        while (p > fraction_start)
            *--p = '0';
        *--p = '.';
    }
    p = put_decimal(p, digits / scale);
    if ((bits >> 63) != 0)
        *--p = '-';
    return p;
}

// The same appended to `out`; false, having written nothing, for the values
// it does not take.
bool append_small_fixed(std::string& out, double v, long precision) {
    char text[32];
    char* const end = text + sizeof text;
    const char* const p = put_small_fixed(end, v, precision);
    if (!p)
        return false;
    out.append(p, static_cast<std::size_t>(end - p));
    return true;
}

// A double as a stream prints it: printf's "%.*f" for fixed, "%.*e" for
// scientific, "%.*g" otherwise (upper case for the latter two under the
// uppercase flag, never for fixed), "+" under showpos, "#" under showpoint.
void append_double_text(std::string& out, const spec& s, double v) {
    const long precision = s.precision < 0 ? 6 : s.precision;
    if (s.showpoint) {
        char directive[8];
        char* d = directive;
        *d++ = '%';
        if (s.showpos)
            *d++ = '+';
        *d++ = '#';
        *d++ = '.';
        *d++ = '*';
        *d++ = s.floats == notation::fixed ? 'f'
             : s.floats == notation::scientific ? (s.uppercase ? 'E' : 'e')
                                                : (s.uppercase ? 'G' : 'g');
        *d = 0;
        append_printf_double(out, directive, precision, v);
        return;
    }
    const std::size_t at = out.size();
    if (s.showpos && !std::signbit(v))
        out.push_back('+');
    if (s.floats == notation::fixed && append_small_fixed(out, v, precision))
        return;
    const std::size_t start = out.size();
    // Fixed notation of the largest double: 309 digits before the point.
    out.resize(start + static_cast<std::size_t>(precision) + 340);
    const std::chars_format form = s.floats == notation::fixed        ? std::chars_format::fixed
                                   : s.floats == notation::scientific ? std::chars_format::scientific
                                                                      : std::chars_format::general;
    const auto r = std::to_chars(out.data() + start, out.data() + out.size(), v, form, static_cast<int>(precision));
    if (r.ec != std::errc()) {
        out.resize(at);
        return;
    }
    out.resize(static_cast<std::size_t>(r.ptr - out.data()));
    if (s.uppercase && s.floats != notation::fixed) {
        for (std::size_t i = start; i < out.size(); ++i)
            if (out[i] >= 'a' && out[i] <= 'z')
                out[i] = static_cast<char>(out[i] - 'a' + 'A');
    }
}

// Reused scratch text for values that are built before they are padded.
std::string& text_scratch(int which) {
    thread_local std::string texts[3];
    std::string& t = texts[which];
    t.clear();
    return t;
}

void append_double(std::string& out, const spec& s, double v) {
    if (s.width == 0) {
        append_double_text(out, s, v);
        return;
    }
    std::string& t = text_scratch(0);
    append_double_text(t, s, v);
    append_padded(out, t, s, true);
}

// A value under an "s" directive with a precision: printed without
// padding, cut to the precision, then padded as text.
template <class Print>
void append_truncated(std::string& out, const spec& s, Print print) {
    spec bare = s;
    bare.width = 0;
    std::string& t = text_scratch(1);
    print(t, bare);
    std::string_view text = t;
    if (static_cast<std::size_t>(s.truncation) < text.size())
        text = text.substr(0, static_cast<std::size_t>(s.truncation));
    append_padded(out, text, s, false);
}

void print_value(std::string& out, const spec& s, const message_arg& a) {
    switch (a.kind) {
    case message_arg::signed_number:
    case message_arg::unsigned_number: {
        const bool is_signed = a.kind == message_arg::signed_number;
        const std::uint64_t bits = is_signed ? static_cast<std::uint64_t>(a.i) : a.u;
        if (s.conversion == 'c') {
            append_char(out, static_cast<char>(bits), s);
        } else if (s.truncation >= 0) {
            append_truncated(out, s, [&](std::string& t, const spec& b) { append_integer(t, b, bits, is_signed); });
        } else {
            append_integer(out, s, bits, is_signed);
        }
        return;
    }
    case message_arg::floating:
        if (s.conversion == 'c') {
            // The integer part's low byte (0 for values without one),
            // computed without a conversion that could overflow.
            const double low = std::isfinite(a.d) ? std::fmod(std::trunc(a.d), 256.0) : 0.0;
            append_char(out, static_cast<char>(static_cast<int>(low)), s);
        } else if (s.truncation >= 0) {
            append_truncated(out, s, [&](std::string& t, const spec& b) { append_double_text(t, b, a.d); });
        } else {
            append_double(out, s, a.d);
        }
        return;
    case message_arg::character:
        if (is_number_conversion(s.conversion)) {
            // As the int it promotes to; octal and hexadecimal show that
            // int's unsigned bits.
            const int promoted = a.c;
            const bool unsigned_bits = s.basefield == base::oct || s.basefield == base::hex;
            const std::uint64_t bits = unsigned_bits ? std::uint64_t{static_cast<unsigned>(promoted)}
                                                     : static_cast<std::uint64_t>(std::int64_t{promoted});
            append_integer(out, s, bits, true);
        } else {
            append_char(out, a.c, s);
        }
        return;
    case message_arg::text:
        if (s.conversion == 'p') {
            // The text's address, as a stream prints a pointer.
            spec p = s;
            p.basefield = base::hex;
            p.showbase = true;
            p.uppercase = false;
            append_integer(out, p, reinterpret_cast<std::uintptr_t>(a.s.data()), false);
            return;
        }
        append_padded(out,
                      s.truncation >= 0 && static_cast<std::size_t>(s.truncation) < a.s.size()
                          ? a.s.substr(0, static_cast<std::size_t>(s.truncation))
                          : a.s,
                      s, false);
        return;
    }
}

void print_argument(std::string& out, const spec& s, const message_arg& a) {
    if (!s.blank_for_positive) {
        print_value(out, s, a);
        return;
    }
    // The blank flag: the value printed with and without "+", and the sign
    // that "+" added (the first place where the two differ) made a blank. A
    // "+" that belongs to the value (an exponent, a text) stays.
    spec with_plus = s;
    with_plus.showpos = true;
    std::string& plus = text_scratch(2);
    print_value(plus, with_plus, a);
    const std::size_t at = out.size();
    print_value(out, s, a);
    if (std::string_view(out).substr(at) != plus) {
        const std::size_t sign = plus.find('+');
        if (sign != std::string::npos)
            plus[sign] = ' ';
    }
    out.resize(at);
    out.append(plus);
}

int star_value(const message_arg* args, std::size_t count, std::size_t& next, int cap) {
    if (next >= count)
        return 0;
    const message_arg& a = args[next++];
    switch (a.kind) {
    case message_arg::signed_number:
        return static_cast<int>(std::clamp<std::int64_t>(a.i, -cap, cap));
    case message_arg::unsigned_number:
        return a.u > static_cast<std::uint64_t>(cap) ? cap : static_cast<int>(a.u);
    case message_arg::floating:
        if (!(a.d == a.d))
            return 0;
        return static_cast<int>(std::clamp<double>(a.d, -cap, cap));
    case message_arg::character:
        return std::clamp<int>(a.c, -cap, cap);
    case message_arg::text:
        return 0;
    }
    return 0;
}

// A negative "*" value left-adjusts with blanks and counts by its magnitude.
long magnitude_left_adjusted(spec& s, int v) {
    if (v < 0) {
        s.fill = ' ';
        s.adjustment = adjust::left;
        return -static_cast<long>(v);
    }
    return v;
}

long read_decimal(const char*& p) {
    long v = 0;
    while (*p >= '0' && *p <= '9') {
        if (v < (__LONG_MAX__ - 9) / 10)
            v = v * 10 + (*p - '0');
        ++p;
    }
    return v;
}

// Reads the directive at `percent`; returns one past it. `stop`: a "*" took
// the last argument, nothing is left to print.
const char* parse_directive(spec& s, const char* percent, const message_arg* args, std::size_t count,
                            std::size_t& next, int cap, bool& stop) {
    s.width = 0;
    s.precision = 6;
    s.fill = ' ';
    s.adjustment = adjust::right;
    s.showpos = false;
    s.showbase = false;
    s.showpoint = false;
    s.uppercase = false;
    s.basefield = base::none;
    s.floats = notation::general;
    s.conversion = 0;
    s.truncation = -1;
    s.blank_for_positive = false;
    const char* p = percent + 1;
    long sign_width = 0;  // "+" makes room for the sign in a minimum digit count
    for (;; ++p) {
        const char c = *p;
        if (c == '#') {
            s.showbase = true;
            s.showpoint = true;
        } else if (c == '0') {
            if (s.adjustment != adjust::left) {
                s.fill = '0';
                s.adjustment = adjust::internal;
            }
        } else if (c == '-') {
            s.fill = ' ';
            s.adjustment = adjust::left;
        } else if (c == ' ') {
            if (!s.showpos)
                s.blank_for_positive = true;
        } else if (c == '+') {
            s.showpos = true;
            s.blank_for_positive = false;
            sign_width = 1;
        } else {
            break;
        }
    }

    long width = 0;
    while ((*p >= '0' && *p <= '9') || *p == '*') {
        if (*p == '*') {
            ++p;
            width = magnitude_left_adjusted(s, star_value(args, count, next, cap));
        } else {
            width = read_decimal(p);
        }
    }
    s.width = width;

    bool has_precision = false;
    long precision = 0;
    if (*p == '.') {
        ++p;
        has_precision = true;
        if (*p == '*') {
            ++p;
            precision = magnitude_left_adjusted(s, star_value(args, count, next, cap));
        } else if (*p >= '0' && *p <= '9') {
            precision = read_decimal(p);
        } else if (*p == '-' && p[1] >= '0' && p[1] <= '9') {
            ++p;
            read_decimal(p);
            precision = 0;
        }
        s.precision = precision;
    }

    while (*p && std::strchr("hjlLtz", *p))
        ++p;

    const char conv = *p;
    if (conv != 0)
        ++p;
    switch (conv) {
    case 'd':
    case 'i':
    case 'u':
        s.basefield = base::dec;
        break;
    case 'o':
        s.basefield = base::oct;
        break;
    case 'x':
    case 'p':
        s.basefield = base::hex;
        break;
    case 'X':
        s.basefield = base::hex;
        s.uppercase = true;
        break;
    case 'E':
        s.uppercase = true;
        [[fallthrough]];
    case 'e':
        s.floats = notation::scientific;
        s.basefield = base::dec;
        break;
    case 'F':
        s.uppercase = true;
        [[fallthrough]];
    case 'f':
        s.floats = notation::fixed;
        break;
    case 'G':
        s.uppercase = true;
        [[fallthrough]];
    case 'g':
        s.basefield = base::dec;
        s.floats = notation::general;
        break;
    case 's':
        if (has_precision)
            s.truncation = precision;
        break;
    default:
        break;
    }

    // A precision of an integer conversion is a minimum digit count: zero
    // fill after the sign.
    const bool integer_conversion =
        conv == 'd' || conv == 'i' || conv == 'u' || conv == 'o' || conv == 'x' || conv == 'X' || conv == 'p';
    if (integer_conversion && has_precision && width == 0) {
        s.width = precision + sign_width;
        s.adjustment = adjust::internal;
        s.fill = '0';
    }
    s.conversion = p - percent >= 2 ? p[-1] : 0;
    stop = next >= count;
    return p;
}

// Copies literal text up to the next directive ("%%" writes "%"); returns
// the directive's "%", or the terminating NUL.
const char* copy_literal(std::string& out, const char* p) {
    for (;;) {
        const char* q = p;
        while (*q && *q != '%')
            ++q;
        out.append(p, static_cast<std::size_t>(q - p));
        if (*q == '%' && q[1] == '%') {
            out.push_back('%');
            p = q + 2;
            continue;
        }
        return q;
    }
}

// Whether a directive prints its value unchanged: no width, no sign or
// blank flag, no "#", no truncation.
message_program::plain_kind plain_form(const spec& s) {
    if (s.width != 0 || s.showpos || s.blank_for_positive || s.showbase || s.showpoint || s.truncation >= 0)
        return message_program::plain_kind::none;
    switch (s.conversion) {
    case 's':
        return message_program::plain_kind::text;
    case 'd':
    case 'i':
    case 'u':
        return message_program::plain_kind::decimal;
    case 'f':
        return message_program::plain_kind::fixed;
    default:
        return message_program::plain_kind::none;
    }
}

}  // namespace

message_program::message_program(std::string format)
    : format_(std::move(format)), has_star_(format_.find('*') != std::string::npos) {
    if (has_star_)
        return;
    const char* p = format_.c_str();
    for (;;) {
        p = copy_literal(literals_, p);
        piece next_piece{literals_.size(), *p != 0, spec()};
        if (!next_piece.has_directive) {
            pieces_.push_back(next_piece);
            return;
        }
        // Without a "*" a directive reads no argument: its settings are
        // those of every record.
        std::size_t unused = 0;
        bool stop = false;
        p = parse_directive(next_piece.spec, p, nullptr, 0, unused, 0, stop);
        next_piece.plain = plain_form(next_piece.spec);
        pieces_.push_back(next_piece);
    }
}

namespace {

// Appends to a string through a piece of stack: a message is a handful of
// short pieces, and one append of them all costs less than one per piece.
class staged_text {
public:
    explicit staged_text(std::string& out) noexcept : out_(out) {}
    staged_text(const staged_text&) = delete;
    staged_text& operator=(const staged_text&) = delete;

    // The string with everything staged so far in it, for writing to it
    // directly.
    std::string& flushed() {
        out_.append(stage_, static_cast<std::size_t>(at_ - stage_));
        at_ = stage_;
        return out_;
    }
    void append(const char* text, std::size_t n) {
        if (n <= static_cast<std::size_t>(stage_ + sizeof stage_ - at_)) {
            at_ = put_bytes(at_, text, n);
        } else {
            flushed().append(text, n);
        }
    }
    // Room for `n` bytes (at most a quarter of the stage) at the returned
    // place; commit(end) takes what was written there.
    char* room(std::size_t n) {
        if (n > static_cast<std::size_t>(stage_ + sizeof stage_ - at_))
            flushed();
        return at_;
    }
    void commit(char* end) noexcept { at_ = end; }

private:
    std::string& out_;
    char stage_[512];
    char* at_ = stage_;
};

// A number is written backwards into the first half of a scratch piece,
// ending at its middle, and copied out as 32 bytes from its first digit:
// one fixed-size copy, of which only the number's bytes are kept.
constexpr std::size_t number_room = 32;
struct number_scratch {
    char bytes[2 * number_room];
    char* end() noexcept { return bytes + number_room; }
};

// Copies the number that begins at `begin` and ends at s.end() to `to`
// (room for number_room bytes); returns its end there.
char* put_number(char* to, const char* begin, number_scratch& s) {
    std::memcpy(to, begin, number_room);
    return to + (s.end() - begin);
}

}  // namespace

void append_message(std::string& out, const message_program& program, const message_arg* args,
                    std::size_t count, int star_cap) {
    if (program.has_star_) {
        append_message(out, program.format_.c_str(), args, count, star_cap);
        return;
    }
    staged_text text(out);
    std::size_t literal_start = 0;
    std::size_t next = 0;
    const char* const literals = program.literals_.data();
    for (const message_program::piece& piece : program.pieces_) {
        text.append(literals + literal_start, piece.literal_end - literal_start);
        literal_start = piece.literal_end;
        if (!piece.has_directive || next >= count)
            break;
        const message_arg& a = args[next++];
        // The directives without width, flags or truncation, the most
        // common by far, print their value as it is.
        number_scratch number;
        char* const number_end = number.end();
        switch (piece.plain) {
        case message_program::plain_kind::text:
            if (a.kind == message_arg::text) {
                text.append(a.s.data(), a.s.size());
                continue;
            }
            break;
        case message_program::plain_kind::decimal:
            if (a.kind == message_arg::signed_number || a.kind == message_arg::unsigned_number) {
                char* p;
                if (a.kind == message_arg::signed_number && a.i < 0) {
                    p = put_decimal(number_end, 0 - static_cast<std::uint64_t>(a.i));
                    *--p = '-';
                } else {
                    p = put_decimal(number_end,
                                    a.kind == message_arg::signed_number ? static_cast<std::uint64_t>(a.i) : a.u);
                }
                text.commit(put_number(text.room(number_room), p, number));
                continue;
            }
            break;
        case message_program::plain_kind::fixed:
            if (a.kind == message_arg::floating) {
                if (const char* p = put_small_fixed(number_end, a.d, piece.spec.precision)) {
                    text.commit(put_number(text.room(number_room), p, number));
                    continue;
                }
            }
            break;
        case message_program::plain_kind::none:
            break;
        }
        print_argument(text.flushed(), piece.spec, a);
    }
    text.flushed();
}

void append_message(std::string& out, const char* format, const message_arg* args, std::size_t count,
                    int star_cap) {
    if (!format)
        return;
    std::size_t next = 0;
    const char* p = format;
    spec s;
    for (;;) {
        p = copy_literal(out, p);
        if (*p == 0 || next >= count)
            break;
        bool stop = false;
        const char* end = parse_directive(s, p, args, count, next, star_cap, stop);
        if (stop)
            break;
        print_argument(out, s, args[next++]);
        p = end;
    }
}

}  // namespace KT::trace
