#include "base/ostream_format.h"
#include "base/u8string.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <iomanip>
#include <sstream>
#include <string>

namespace {

// printf(3) of the C library: the reference for every directive whose
// meaning the two share.
template <class... Args>
std::string c_printf(const char* format, Args... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    const int n = std::snprintf(nullptr, 0, format, args...);
    std::string out(static_cast<std::size_t>(n), '\0');
    std::snprintf(out.data(), out.size() + 1, format, args...);
#pragma GCC diagnostic pop
    return out;
}

struct int_case {
    const char* format;
    int value;
};
void PrintTo(const int_case& c, std::ostream* os) { *os << c.format << " with " << c.value; }

class FormatIntLikePrintf : public ::testing::TestWithParam<int_case> {};

TEST_P(FormatIntLikePrintf, SameTextAsPrintf) {
    const auto& c = GetParam();
    EXPECT_EQ(KT::format(c.format, c.value), c_printf(c.format, c.value)) << c.format << " " << c.value;
}

INSTANTIATE_TEST_SUITE_P(
    Directives, FormatIntLikePrintf,
    ::testing::Values(int_case{"%d", 42}, int_case{"%d", -42}, int_case{"%i", 0}, int_case{"[%5d]", 42},
                      int_case{"[%-5d]", 42}, int_case{"[%05d]", 42}, int_case{"[%05d]", -42},
                      int_case{"%+d", 5}, int_case{"%+d", -5}, int_case{"% d", 5}, int_case{"% d", -5},
                      int_case{"%+ d", 5}, int_case{"% +d", 5}, int_case{"[% 5d]", 5},
                      int_case{"[% 05d]", 5}, int_case{"%.3d", 7}, int_case{"%+.3d", 7},
                      int_case{"%x", 255}, int_case{"%X", 255}, int_case{"%#x", 255},
                      int_case{"%#X", 255}, int_case{"%x", -1}, int_case{"%o", 8}, int_case{"%#o", 8},
                      int_case{"[%04x]", 255}, int_case{"[%-#8x]", 255}, int_case{"%.4x", 10},
                      int_case{"%c", 'A'}, int_case{"[%3c]", 'z'}, int_case{"[%-3c]", 'z'},
                      int_case{"%hd", 12},
                      int_case{"a%%b%d", 3}, int_case{"%d%%", 50}, int_case{"%-0d|", 1},
                      int_case{"%0-4d|", 1}));

struct double_case {
    const char* format;
    double value;
};
void PrintTo(const double_case& c, std::ostream* os) { *os << c.format << " with " << c.value; }

class FormatDoubleLikePrintf : public ::testing::TestWithParam<double_case> {};

TEST_P(FormatDoubleLikePrintf, SameTextAsPrintf) {
    const auto& c = GetParam();
    EXPECT_EQ(KT::format(c.format, c.value), c_printf(c.format, c.value)) << c.format << " " << c.value;
}

INSTANTIATE_TEST_SUITE_P(
    Directives, FormatDoubleLikePrintf,
    ::testing::Values(double_case{"%f", 3.14159}, double_case{"[%5.2f]", 3.14159},
                      double_case{"[%-8.3f]", -2.5}, double_case{"[%08.2f]", -2.5},
                      double_case{"%.0f", 2.75}, double_case{"%e", 1234.5}, double_case{"%E", 1234.5},
                      double_case{"%.2e", 0.000123}, double_case{"% e", 1.5e10},
                      double_case{"%+e", 1.5e10}, double_case{"% f", 2.0}, double_case{"% f", -2.0},
                      double_case{"%g", 0.0001}, double_case{"%g", 1e20}, double_case{"%G", 1e-20},
                      double_case{"[%10.4g]", 3.14159265}, double_case{"%.3g", 1234.0},
                      double_case{"%#.0f", 3.0}, double_case{"%F", 1.5}, double_case{"%lf", 1.25}));

struct text_case {
    const char* format;
    const char* value;
};
void PrintTo(const text_case& c, std::ostream* os) { *os << c.format << " with \"" << c.value << "\""; }

class FormatTextLikePrintf : public ::testing::TestWithParam<text_case> {};

TEST_P(FormatTextLikePrintf, SameTextAsPrintf) {
    const auto& c = GetParam();
    EXPECT_EQ(KT::format(c.format, c.value), c_printf(c.format, c.value)) << c.format << " " << c.value;
    // The same text held by the string types prints the same.
    const std::string s = c.value;
    EXPECT_EQ(KT::format(c.format, s), c_printf(c.format, c.value));
    const kestrune::u8string u(c.value);
    EXPECT_EQ(KT::format(c.format, u), c_printf(c.format, c.value));
}

INSTANTIATE_TEST_SUITE_P(Directives, FormatTextLikePrintf,
                         ::testing::Values(text_case{"%s", "abc"}, text_case{"[%6s]", "abc"},
                                           text_case{"[%-6s]", "abc"}, text_case{"%.2s", "abc"},
                                           text_case{"[%5.2s]", "abc"}, text_case{"[%-5.2s]", "abc"},
                                           text_case{"%.0s|", "abc"}, text_case{"%.9s", "abc"},
                                           text_case{"<%s>", ""}, text_case{"%s", "caf\xC3\xA9"}));

TEST(OstreamFormat, CombinedDirectivesAndStars) {
    EXPECT_EQ(KT::format("%5.2f|%-4d|%04x|%s", 3.14159, 7, 255, "ab"), " 3.14|7   |00ff|ab");
    EXPECT_EQ(KT::format("[%*d]", 5, 42), c_printf("[%*d]", 5, 42));
    EXPECT_EQ(KT::format("[%*d]", -5, 42), c_printf("[%*d]", -5, 42));
    EXPECT_EQ(KT::format("[%-*d]", 5, 42), c_printf("[%-*d]", 5, 42));
    EXPECT_EQ(KT::format("%.*f", 2, 3.14159), c_printf("%.*f", 2, 3.14159));
    EXPECT_EQ(KT::format("%.*s", 2, "abc"), c_printf("%.*s", 2, "abc"));
    EXPECT_EQ(KT::format("%s=%d (%s)", "n", 3, "ok"), c_printf("%s=%d (%s)", "n", 3, "ok"));
    EXPECT_EQ(KT::format("%ld|%lu", -12L, 12UL), c_printf("%ld|%lu", -12L, 12UL));
    EXPECT_EQ(KT::format("%zu|%llx", std::size_t{77}, 0xABCDEFULL),
              c_printf("%zu|%llx", std::size_t{77}, 0xABCDEFULL));
    EXPECT_EQ(KT::format("%Lf", 1.25L), c_printf("%Lf", 1.25L));
}

// What the type of an argument decides, where printf would go by the
// conversion letter alone.
TEST(OstreamFormat, ArgumentTypesDecideHowTheyPrint) {
    struct row {
        std::string got;
        const char* expected;
    };
    const char letter = 'A';
    const unsigned char byte = 200;
    const bool yes = true;
    const int number = 12345;
    const long long big = 1234567890123LL;
    const char* null_text = nullptr;
    const row rows[] = {
        {KT::format("%d", letter), "65"},         // a byte is a number for d
        {KT::format("%x", byte), "c8"},           // and for x
        {KT::format("%s", letter), "A"},          // and a character otherwise
        {KT::format("%c", letter), "A"},
        {KT::format("%s", yes), "true"},          // s prints booleans as words
        {KT::format("%d", yes), "1"},
        {KT::format("%.2s", number), "12"},       // s with a precision cuts any text
        {KT::format("[%5.3s]", number), "[  123]"},
        {KT::format("%s", number), "12345"},
        {KT::format("%lld", big), "1234567890123"},
        {KT::format("%s", null_text), "(null)"},  // never a crash
        {KT::format("%.3s", null_text), "(nu"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.got, r.expected);
    }
}

TEST(OstreamFormat, StopsWhereTheArgumentsRunOut) {
    struct row {
        std::string got;
        const char* expected;
    };
    const row rows[] = {
        {KT::format("100%%"), "100%"},
        {KT::format("no directives"), "no directives"},
        {KT::format("a %d b %d c", 1), "a 1 b "},
        {KT::format("%d and %% then %s", 1), "1 and % then "},
        {KT::format("x%dy"), "x"},
        // "*" takes the last argument: nothing is left for the directive.
        {KT::format("w[%*d] tail", 5), "w["},
        {KT::format("trailing %", 1), "trailing 1"}, // the format ended inside the directive
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.got, r.expected);
    }
}

TEST(OstreamFormat, LeavesTheStreamStateAsItWas) {
    const auto check = [](const char* format, auto... args) {
        std::ostringstream os;
        os << std::hex << std::setfill('*') << std::setprecision(3) << std::showpos;
        os.width(7);
        const std::ios_base::fmtflags flags = os.flags();
        const KT::format_arg records[] = {KT::make_format_arg(args)...};
        KT::ostream_format(os, format, records, sizeof...(args));
        EXPECT_EQ(os.flags(), flags) << format;
        EXPECT_EQ(os.fill(), '*') << format;
        EXPECT_EQ(os.precision(), 3) << format;
        EXPECT_EQ(os.width(), 7) << format;
    };
    check("%-08.2f|%#X|% d|%s", 1.5, 255, 3, "t");
    check("%*d", 4);  // stops inside a directive: still restored
    check("%d %d", 1);
}

TEST(OstreamFormat, StreamsAreWrittenAfterTheirExistingContent) {
    std::ostringstream os;
    os << "prefix:";
    const int v = 9;
    const KT::format_arg arg = KT::make_format_arg(v);
    KT::ostream_format(os, "%03d", &arg, 1);
    EXPECT_EQ(os.str(), "prefix:009");
}

TEST(OstreamFormat, PointersPrintAsPrintfDoes) {
    int x = 0;
    const void* p = &x;
    EXPECT_EQ(KT::format("%p", p), c_printf("%p", p));
}

} // namespace
