// The formatter that turns a trace record's format text and its decoded
// argument slots into the message logsift prints.
//
// It prints exactly what KT::ostream_format (base/ostream_format.h) prints
// for the same directives and values on a stream in the classic locale, so
// that a log reads the same whichever path formats it, but it appends to a
// caller's string with its own number and padding code: no stream, no
// locale, no allocation once the string has grown to a record's size.
//
//   std::string out;
//   const KT::trace::message_arg args[] = {KT::trace::message_arg::of_signed(-5),
//                                          KT::trace::message_arg::of_text("ab")};
//   KT::trace::append_message(out, "%+05d|%-4s|", args, 2, 4096);  // "-0005|ab  |"
//
// The format is NUL-terminated and holds only the plain directive form the
// decoder writes: "%", flags "#0- +", a width (digits or "*"), "." and a
// precision (digits or "*"), the conversion letter. Length letters
// ("hjlLtz") are skipped. "%%" prints "%".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace KT::trace {

// One argument, typed by the directive whose slot it came from.
struct message_arg {
    enum kind_t : std::uint8_t { signed_number, unsigned_number, floating, character, text };
    kind_t kind = signed_number;
    std::int64_t i = 0;   // signed_number
    std::uint64_t u = 0;  // unsigned_number
    double d = 0;         // floating
    char c = 0;           // character
    std::string_view s;   // text (not owned)

    static message_arg of_signed(std::int64_t v) noexcept { message_arg a; a.kind = signed_number; a.i = v; return a; }
    static message_arg of_unsigned(std::uint64_t v) noexcept { message_arg a; a.kind = unsigned_number; a.u = v; return a; }
    static message_arg of_double(double v) noexcept { message_arg a; a.kind = floating; a.d = v; return a; }
    static message_arg of_char(char v) noexcept { message_arg a; a.kind = character; a.c = v; return a; }
    static message_arg of_text(std::string_view v) noexcept { message_arg a; a.kind = text; a.s = v; return a; }
};

namespace detail {
// What one directive sets up, in the terms of a stream's format state.
enum class adjust : std::uint8_t { right, left, internal };
enum class base : std::uint8_t { none, dec, oct, hex };
enum class notation : std::uint8_t { general, fixed, scientific };
struct directive_spec {
    long width = 0;
    long precision = 6;
    char fill = ' ';
    adjust adjustment = adjust::right;
    bool showpos = false;
    bool showbase = false;
    bool showpoint = false;
    bool uppercase = false;
    base basefield = base::none;
    notation floats = notation::general;
    // The directive's last character when it has one besides the "%" (its
    // conversion letter unless the format ended inside it), else 0.
    char conversion = 0;
    // The precision of an "s" directive (text is cut to it), else -1.
    std::ptrdiff_t truncation = -1;
    bool blank_for_positive = false;
};
}  // namespace detail

// A format read once, for formatting many records of it: its literal
// pieces ("%%" already as "%") and each directive's settings. A format with
// a "*" is kept as text (its settings depend on the arguments).
class message_program {
public:
    explicit message_program(std::string format);
    // About the memory the program holds.
    std::size_t size_in_bytes() const noexcept {
        return format_.capacity() + literals_.capacity() + pieces_.capacity() * sizeof(piece);
    }

private:
    friend void append_message(std::string& out, const message_program& program, const message_arg* args,
                               std::size_t count, int star_cap);
public:
    // A directive whose value prints as it is: text, a decimal integer, a
    // fixed-notation double (each checked against the argument's kind).
    enum class plain_kind : std::uint8_t { none, text, decimal, fixed };

private:
    struct piece {
        std::size_t literal_end;  // in literals_
        bool has_directive;
        detail::directive_spec spec;
        plain_kind plain = plain_kind::none;
    };
    std::string format_;
    bool has_star_;
    std::string literals_;
    std::vector<piece> pieces_;
};

// Appends `format` to `out` with its directives replaced by the `count`
// arguments, in order. A "*" width or precision takes the next argument as a
// number cut to [-star_cap, star_cap] (text counts as 0). When the arguments
// run out, the rest of the format is written up to its next directive and
// formatting stops there.
void append_message(std::string& out, const char* format, const message_arg* args, std::size_t count,
                    int star_cap);
// The same for a format read beforehand.
void append_message(std::string& out, const message_program& program, const message_arg* args,
                    std::size_t count, int star_cap);

}  // namespace KT::trace
