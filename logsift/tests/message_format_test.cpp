// The message formatter, against two oracles:
//  - C's snprintf on the same directive and argument, for the directives
//    whose output printf defines the same way (a table, end to end: the
//    record written by the suite's trace logger and decoded);
//  - the stream formatter of the base library (KT::ostream_format, which
//    prints through the standard library's num_put) for every combination
//    of flags, width, precision and conversion over typed values, including
//    those where the stream's reading of a directive is not printf's.
#include "logsift/lib/message_format.h"

#include "base/ostream_format.h"
#include "decode_support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace {

using KT::trace::append_message;
using KT::trace::message_arg;
using logsift_test::decode_path;
using logsift_test::scratch_dir;
using logsift_test::write_log;

// One argument as the writer's caller passes it.
using value = std::variant<int, long long, unsigned, unsigned long long, double, const char*>;

std::string printf_oracle(const std::string& directive, const value& v) {
    return std::visit(
        [&](auto x) {
            const int n = std::snprintf(nullptr, 0, directive.c_str(), x);
            EXPECT_GE(n, 0);
            std::string out(static_cast<std::size_t>(std::max(n, 0)) + 1, '\0');
            std::snprintf(out.data(), out.size(), directive.c_str(), x);
            out.pop_back();
            return out;
        },
        v);
}

struct format_case {
    const char* directive;
    value argument;
};

// Directives whose printf output the formatter must match byte for byte.
const format_case printf_cases[] = {
    {"%d", 0}, {"%d", -1}, {"%d", 2147483647}, {"%d", std::numeric_limits<int>::min()},
    {"%i", 42}, {"%5d", -42}, {"%-5d|", -42}, {"%05d", -42}, {"%+d", 7}, {"%+d", 0},
    {"% d", 7}, {"% d", -7}, {"% 5d", 7}, {"% 05d", 7}, {"%+05d", 7}, {"%-+6d|", 7},
    {"%lld", std::numeric_limits<long long>::min()}, {"%lld", std::numeric_limits<long long>::max()},
    {"%lli", -5LL}, {"%20lld", 1234567890123LL}, {"%hd", 70000}, {"%hhd", -128}, {"%hhd", 300},
    {"%.3d", 5}, {"%.0d", 12}, {"%+.3d", 5},
    {"%u", 0u}, {"%u", 4294967295u}, {"%llu", std::numeric_limits<unsigned long long>::max()},
    {"%+u", 5u}, {"% u", 5u}, {"%8u", 99u}, {"%-8u|", 99u}, {"%08u", 99u}, {"%.5u", 99u},
    {"%x", 255u}, {"%X", 255u}, {"%#x", 255u}, {"%#X", 255u}, {"%#x", 0u}, {"%08x", 3054u},
    {"%#08x", 3054u}, {"%-#8x|", 3054u}, {"%llx", 0xDEADBEEFCAFEF00DULL}, {"%lX", 0xABCDEFULL},
    {"%.6x", 255u}, {"%hx", 0x12345u}, {"%hhx", 0x1FFu},
    {"%o", 8u}, {"%#o", 8u}, {"%#o", 0u}, {"%6o", 511u}, {"%-6o|", 511u}, {"%llo", 01777777777777777777777ULL},
    {"%c", 65}, {"%3c", 66}, {"%-3c|", 67},
    {"%s", "text"}, {"%s", ""}, {"%8s", "ab"}, {"%-8s|", "ab"}, {"%.2s", "abcdef"}, {"%.0s", "abc"},
    {"%6.3s", "abcdef"}, {"%-6.3s|", "abcdef"}, {"%.10s", "abc"}, {"%s", "100% sure %d"},
    {"%s", "\xc3\xa9t\xc3\xa9"},
    {"%f", 3.14159}, {"%f", -0.0}, {"%f", 1e300}, {"%.0f", 2.5}, {"%.0f", 3.5}, {"%.2f", 0.125},
    {"%10.3f", -3.14159}, {"%-10.3f|", 3.14159}, {"%010.3f", -3.14159}, {"%+f", 1.0}, {"% f", 1.0},
    {"%#.0f", 3.0}, {"%.17f", 0.1}, {"%f", 5e-324}, {"%F", 12.5}, {"%f", std::numeric_limits<double>::max()},
    {"%e", 3.14159}, {"%E", 3.14159}, {"%.0e", 12345.0}, {"%#.0e", 12345.0}, {"%12.4e", -1e-300},
    {"%-12.4e|", 1e300}, {"%+e", 0.0}, {"% e", 2.0}, {"%012.3E", 6.02e23},
    {"%g", 0.0001}, {"%g", 0.00001}, {"%g", 123456.0}, {"%g", 1234567.0}, {"%G", 1e-10}, {"%.3g", 3.14159},
    {"%.0g", 3.14159}, {"%#g", 1.0}, {"%#.3g", 1.0}, {"%10g", -2.5}, {"%-10g|", 2.5}, {"%010g", -2.5},
    {"%+g", 2.5}, {"% g", 2.5}, {"%.20g", 0.1}, {"%g", 1e300},
    {"%f", std::numeric_limits<double>::infinity()}, {"%e", -std::numeric_limits<double>::infinity()},
    {"%g", std::numeric_limits<double>::quiet_NaN()}, {"%+g", std::numeric_limits<double>::infinity()},
    {"%8f", std::numeric_limits<double>::infinity()}, {"%-8g|", std::numeric_limits<double>::quiet_NaN()},
    {"%E", std::numeric_limits<double>::infinity()}, {"%G", std::numeric_limits<double>::quiet_NaN()},
};

// End to end: each directive in a record of the suite's logger, decoded by
// the reader, prints what printf prints for the same argument.
TEST(MessageFormat, DecodedRecordsPrintAsPrintfDoes) {
    scratch_dir dir;
    const auto file = dir / "conversions.tlg";
    write_log(file, [](KT::trace::logger& log) {
        for (const format_case& c : printf_cases)
            std::visit([&](auto x) { log.write(1000, 1, 3, c.directive, x); }, c.argument);
    });
    std::vector<std::string> messages;
    for (const auto& shown : decode_path(file).records)
        if (shown.entry.subsystem == 1000)  // not the log's time-zone record
            messages.push_back(shown.entry.message);
    ASSERT_EQ(messages.size(), std::size(printf_cases));
    for (std::size_t i = 0; i < std::size(printf_cases); ++i) {
        SCOPED_TRACE(printf_cases[i].directive);
        EXPECT_EQ(messages[i], printf_oracle(printf_cases[i].directive, printf_cases[i].argument));
    }
}

// A format read beforehand gathers a message's pieces before appending
// them: messages of every length around that gathering, with texts,
// numbers and a directive with a width in all positions, print as printf
// prints them, after what the string held already.
TEST(MessageFormat, LongMessagesOfManyPiecesPrintAsPrintfDoes) {
    const char* const formats[] = {"%s|%d|%f|%s|%5d|%s", "%s%s%s", "x%sy%lldz%.3f%s-%s", "%-8s%s%u%s%d"};
    const std::size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 100, 240, 250, 255, 256, 470, 479,
                                   480, 481, 490, 500, 505, 511, 512, 513, 1000, 3000};
    for (const char* format : formats) {
        for (const std::size_t length : lengths) {
            SCOPED_TRACE(std::string(format) + " with texts of " + std::to_string(length));
            const std::string a(length, 'a');
            const std::string b(length / 2, 'b');
            const std::string c(length % 7, 'c');
            std::vector<message_arg> args;
            std::string expected;
            // The directives of each format in turn, with printf's own
            // arguments next to ours.
            std::vector<char> out(2 * length + 512);
            int n = -1;
            if (format == formats[0]) {
                args = {message_arg::of_text(a), message_arg::of_signed(-1234567), message_arg::of_double(3.125),
                        message_arg::of_text(b), message_arg::of_signed(42), message_arg::of_text(c)};
                n = std::snprintf(out.data(), out.size(), format, a.c_str(), -1234567, 3.125, b.c_str(), 42,
                                  c.c_str());
            } else if (format == formats[1]) {
                args = {message_arg::of_text(a), message_arg::of_text(b), message_arg::of_text(c)};
                n = std::snprintf(out.data(), out.size(), format, a.c_str(), b.c_str(), c.c_str());
            } else if (format == formats[2]) {
                args = {message_arg::of_text(b), message_arg::of_signed(-9223372036854775807LL - 1),
                        message_arg::of_double(-0.0625), message_arg::of_text(a), message_arg::of_text(c)};
                n = std::snprintf(out.data(), out.size(), format, b.c_str(), -9223372036854775807LL - 1, -0.0625,
                                  a.c_str(), c.c_str());
            } else {
                args = {message_arg::of_text(c), message_arg::of_text(a), message_arg::of_unsigned(4294967295u),
                        message_arg::of_text(b), message_arg::of_signed(0)};
                n = std::snprintf(out.data(), out.size(), format, c.c_str(), a.c_str(), 4294967295u, b.c_str(), 0);
            }
            ASSERT_GE(n, 0);
            ASSERT_LT(static_cast<std::size_t>(n), out.size());
            expected.assign(out.data(), static_cast<std::size_t>(n));
            std::string got = "kept:";
            append_message(got, KT::trace::message_program(format), args.data(), args.size(), 4096);
            EXPECT_EQ(got, "kept:" + expected);
        }
    }
}

// ---------------------------------------------------------------------------
// Against the stream formatter

// The same typed value for both formatters. The stream formatter reads it
// through the base library's records; "*" values stay small, where both
// read a number the same way.
struct typed {
    message_arg arg;
    long long i = 0;
    unsigned long long u = 0;
    double d = 0;
    char c = 0;
    std::string_view s;
};

typed of_signed(long long v) { typed t; t.arg = message_arg::of_signed(v); t.i = v; return t; }
typed of_unsigned(unsigned long long v) { typed t; t.arg = message_arg::of_unsigned(v); t.u = v; return t; }
typed of_double(double v) { typed t; t.arg = message_arg::of_double(v); t.d = v; return t; }
typed of_char(char v) { typed t; t.arg = message_arg::of_char(v); t.c = v; return t; }
typed of_text(std::string_view v) { typed t; t.arg = message_arg::of_text(v); t.s = v; return t; }

// The reader prints a double that meets a "c" directive as its integer
// part's low byte; the stream formatter would print the number.
void put_double_or_char(std::ostream& os, const char* b, const char* e, std::ptrdiff_t t, const void* v) {
    const double d = *static_cast<const double*>(v);
    if (e - b >= 2 && e[-1] == 'c') {
        const double low = std::isfinite(d) ? std::fmod(std::trunc(d), 256.0) : 0.0;
        const char c = static_cast<char>(static_cast<int>(low));
        KT::format_detail::put_char(os, b, e, t, &c);
        return;
    }
    KT::format_detail::put_double(os, b, e, t, v);
}

KT::format_arg stream_record(const typed& t) {
    switch (t.arg.kind) {
    case message_arg::signed_number: return KT::make_format_arg(t.i);
    case message_arg::unsigned_number: return KT::make_format_arg(t.u);
    case message_arg::floating: return {&t.d, put_double_or_char, KT::format_detail::double_to_int};
    case message_arg::character: return KT::make_format_arg(t.c);
    case message_arg::text: return KT::make_format_arg(t.s);
    }
    return {};
}

std::string through_stream(const std::string& format, const std::vector<typed>& values) {
    std::vector<KT::format_arg> records;
    for (const typed& t : values)
        records.push_back(stream_record(t));
    return KT::format_args(format.c_str(), records.data(), records.size());
}

std::string through_formatter(const std::string& format, const std::vector<typed>& values) {
    std::vector<message_arg> args;
    for (const typed& t : values)
        args.push_back(t.arg);
    std::string out = "kept:";
    append_message(out, format.c_str(), args.data(), args.size(), 4096);
    EXPECT_EQ(out.substr(0, 5), "kept:") << "the formatter appends";
    // The format read beforehand, as the decoder keeps it, prints the same
    // (the formatter has shortcuts of its own for the plain directives).
    std::string kept = "kept:";
    append_message(kept, KT::trace::message_program(format), args.data(), args.size(), 4096);
    EXPECT_EQ(kept, out) << "format read beforehand: " << format;
    return out.substr(5);
}

std::vector<typed> sample_values() {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {of_signed(0), of_signed(7), of_signed(-7), of_signed(255), of_signed(-1234567),
            of_signed(std::numeric_limits<long long>::min()), of_signed(std::numeric_limits<long long>::max()),
            of_unsigned(0), of_unsigned(42), of_unsigned(0xBEEF), of_unsigned(~0ULL),
            // around the digit writer's groups of two and four digits
            of_unsigned(99), of_unsigned(9999), of_unsigned(10000), of_signed(-99999999), of_unsigned(100000000),
            of_double(0.0), of_double(-0.0), of_double(1.5), of_double(-2.75), of_double(3.14159265358979),
            of_double(1e-7), of_double(123456789.0), of_double(1e300), of_double(-1e-300), of_double(65.7),
            of_double(inf), of_double(-inf), of_double(nan), of_double(-nan),
            of_char('A'), of_char('\0'), of_char(static_cast<char>(-3)),
            of_text(""), of_text("abc"), of_text("+plus"), of_text("a longer piece of text")};
}

TEST(MessageFormat, EveryDirectiveAgreesWithTheStreamFormatter) {
    const char* flag_sets[] = {"", "-", "0", "+", " ", "#", "-0", "0-", "+ ", " +", "#0", "-#", "+0", "- ", "#+0"};
    const char* widths[] = {"", "1", "6", "12"};
    const char* precisions[] = {"", ".", ".0", ".1", ".3", ".8", ".20"};
    const char conversions[] = "diouxXcpaAeEfFgGs";
    const auto values = sample_values();
    std::size_t mismatches = 0;
    for (const char* flags : flag_sets)
        for (const char* width : widths)
            for (const char* precision : precisions)
                for (const char* c = conversions; *c; ++c) {
                    const std::string format = std::string("<%") + flags + width + precision + *c + ">";
                    for (const typed& v : values) {
                        const std::string expected = through_stream(format, {v});
                        const std::string got = through_formatter(format, {v});
                        if (got != expected && ++mismatches <= 20)
                            ADD_FAILURE() << format << " of value " << testing::PrintToString(expected)
                                          << ": got " << testing::PrintToString(got);
                    }
                }
    EXPECT_EQ(mismatches, 0u);
}

// "*" takes its value from the next argument, which may be of any kind; a
// negative value left-adjusts; a "*" that takes the last argument ends the
// message; arguments that run out end it at the next directive.
TEST(MessageFormat, StarsAndShortArgumentListsAgreeWithTheStreamFormatter) {
    const struct {
        const char* format;
        std::vector<typed> values;
    } cases[] = {
        {"[%*d]", {of_signed(6), of_signed(42)}},
        {"[%*d]", {of_signed(-6), of_signed(42)}},
        {"[%0*d]", {of_unsigned(5), of_signed(-42)}},
        {"[%.*f]", {of_signed(2), of_double(3.14159)}},
        {"[%.*f]", {of_signed(-2), of_double(3.14159)}},
        {"[%*.*e]", {of_signed(14), of_signed(3), of_double(-1234.5)}},
        {"[%.*s]", {of_char(2), of_text("abcdef")}},
        {"[%*s]", {of_double(7.9), of_text("ab")}},
        {"[%*s]", {of_text("x"), of_text("ab")}},
        {"[%*d] [%s] tail", {of_signed(4), of_text("ab")}},
        {"[%*d]", {of_signed(4)}},
        {"a=%d b=%s c=%x", {of_signed(1), of_text("two")}},
        {"a=%d %% b", {of_signed(1)}},
        {"100%% %s", {of_text("done")}},
        {"%d%", {of_signed(3)}},
        {"[%c]", {of_signed(0x141)}},
        {"[%c]", {of_double(321.5)}},
        {"[%5c]", {of_double(-1e300)}},
        {"[%x]", {of_char(static_cast<char>(-1))}},
        {"[%#o]", {of_char(static_cast<char>(-1))}},
        {"[%+d]", {of_char('A')}},
        {"[%.2s]", {of_double(3.14159)}},
        {"[%.3s]", {of_signed(-123456)}},
        {"[% .3s]", {of_signed(123456)}},
        {"[%8.2s]", {of_unsigned(987654)}},
        {"[%X]", {of_double(0.000012345)}},
        {"[%e]", {of_unsigned(12)}},
        {"[%p]", {of_unsigned(0xABC)}},
        {"[%#p]", {of_signed(0)}},
        {"[%hhlld|%zu]", {of_signed(5), of_unsigned(6)}},
        {"[%5", {of_signed(5)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(through_formatter(c.format, c.values), through_stream(c.format, c.values));
    }
}

// "*" values are cut to the cap handed in (the stream formatter's own
// limit is INT_MAX, so this is checked against a width written out).
TEST(MessageFormat, StarValuesAreCutToTheCap) {
    const message_arg args[] = {message_arg::of_signed(1'000'000), message_arg::of_text("x"),
                                message_arg::of_double(-1e18), message_arg::of_text("y")};
    std::string out;
    append_message(out, "%*s|%*s|", args, 4, 16);
    EXPECT_EQ(out, std::string(15, ' ') + "x|y" + std::string(15, ' ') + "|");
}

// Formats are read once and kept; a log of many distinct long formats
// (more than the reader keeps) and of formats too long to keep still reads
// every record with its own format, also a format met again after the
// kept ones were let go.
TEST(MessageFormat, ManyAndLongFormatsEachFormatTheirOwnRecords) {
    scratch_dir dir;
    const auto file = dir / "formats.tlg";
    struct written {
        std::string format;
        int value;
    };
    std::vector<written> records;
    for (int i = 0; i < 3600; ++i) {
        if (i % 3 == 0)
            records.push_back({"again %d", i});
        else if (i % 7 == 0)
            records.push_back({"long " + std::to_string(i) + " %d " + std::string(3000, 'L'), i});
        else
            records.push_back({"record " + std::to_string(i) + " value %05d " +
                                   std::string(1000, static_cast<char>('a' + i % 26)),
                               -i});
    }
    write_log(
        file,
        [&](KT::trace::logger& log) {
            for (const written& w : records)
                log.write(1000, 0, 3, w.format.c_str(), w.value);
        },
        7, std::size_t{16} << 20);
    std::vector<std::string> messages;
    for (const auto& shown : decode_path(file).records)
        if (shown.entry.subsystem == 1000)
            messages.push_back(shown.entry.message);
    ASSERT_EQ(messages.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string expected = printf_oracle(records[i].format, records[i].value);
        if (messages[i] != expected) {
            ADD_FAILURE() << "record " << i << ": " << messages[i].substr(0, 40);
            break;
        }
    }
}

// Records of one subsystem and event whose formats begin alike or are
// pieces of one another, in turns: each record prints its own format.
TEST(MessageFormat, FormatsThatBeginAlikeOnOneEventEachPrintTheirOwn) {
    scratch_dir dir;
    const auto file = dir / "alike.tlg";
    const char* formats[] = {"v", "v %d", "v %d!", "v", "", "v %d!", "v %d", "w %d", "v %dx%%", "v"};
    write_log(file, [&](KT::trace::logger& log) {
        for (int round = 0; round < 3; ++round)
            for (std::size_t i = 0; i < std::size(formats); ++i) {
                if (std::strstr(formats[i], "%d"))
                    log.write(1000, 7, 3, formats[i], static_cast<int>(i) - 4);
                else
                    log.write(1000, 7, 3, formats[i]);
            }
    });
    std::vector<std::string> messages;
    for (const auto& shown : decode_path(file).records)
        if (shown.entry.subsystem == 1000)
            messages.push_back(shown.entry.message);
    ASSERT_EQ(messages.size(), 3 * std::size(formats));
    for (std::size_t k = 0; k < messages.size(); ++k) {
        const std::size_t i = k % std::size(formats);
        EXPECT_EQ(messages[k], printf_oracle(formats[i], static_cast<int>(i) - 4)) << "record " << k;
    }
}

// Fixed notation rounds the exact binary value to nearest, ties to even:
// halfway cases, values that lie just off a half, values at the edges of
// the magnitudes and precisions, and many values of random bits, each
// against printf.
TEST(MessageFormat, FixedNotationRoundsAsPrintfDoes) {
    std::vector<double> values = {0.5,  1.5,        2.5,        -2.5,      0.125,        0.375,     1.0 / 3,
                                  -0.0, 5e-324,     -5e-324,    1e-7,      -4e-7,        0.0000005, 0.0000015,
                                  1e9,  999999999.5, 999999999.4999999, -999999999.9999999, 123456789.123456789,
                                  0.1,  0.7,        2.675,      1.005,     4503599627370497.0, 1e-300, 9.5,
                                  0.045, 0.0449999999999999};
    std::mt19937_64 random(20240301);
    for (int i = 0; i < 4000; ++i) {
        // Random bits over the exponents from 2^-40 to 2^31, and uniform
        // values below a few powers of ten.
        const std::uint64_t mantissa = random() & ((std::uint64_t{1} << 52) - 1);
        const std::uint64_t exponent = 1023 - 40 + random() % 72;
        values.push_back(std::bit_cast<double>((random() & (std::uint64_t{1} << 63)) | (exponent << 52) | mantissa));
        values.push_back(std::uniform_real_distribution<double>(-1.0, 1.0)(random) * std::pow(10.0, i % 10));
    }
    const char* directives[] = {"%f", "%.0f", "%.1f", "%.2f", "%.3f", "%.5f", "%.9f", "%.10f",
                                "%+.4f", "%12.3f", "%-12.3f|", "%012.3f", "% .2f", "%F"};
    std::size_t mismatches = 0;
    for (const char* directive : directives)
        for (const double v : values) {
            const message_arg arg = message_arg::of_double(v);
            std::string got;
            append_message(got, directive, &arg, 1, 4096);
            const std::string expected = printf_oracle(directive, v);
            if (got != expected && ++mismatches <= 20)
                ADD_FAILURE() << directive << " of " << std::hexfloat << v << ": got " << got << ", printf "
                              << expected;
        }
    EXPECT_EQ(mismatches, 0u);
}

}  // namespace
