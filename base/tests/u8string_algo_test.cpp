#include "base/u8string_algo.h"

#include <gtest/gtest.h>
#include <utf8.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/tests/u8string_oracle.h"

using kestrune::u8string;
using u8test::from_hex;
using u8test::run_python;
using u8test::to_hex;

namespace {

constexpr std::size_t npos = u8string::npos;

// The comparator's rule, judged with Python's Unicode data: ASCII pairs by
// value when case matters; otherwise the full canonical decomposition (NFD)
// of each code point, case-folded first when case is ignored, compared as
// sequences (a longer sequence with an equal start sorts after).
constexpr const char* kCompareOracle = R"py(
import sys, unicodedata
def key(c, fold):
    t = chr(c)
    if fold:
        t = t.casefold()
    return [ord(x) for x in unicodedata.normalize('NFD', t)]
def cmp_cp(a, b, fold):
    if a < 0x80 and b < 0x80 and not fold:
        return (a > b) - (a < b)
    ka, kb = key(a, fold), key(b, fold)
    return (ka > kb) - (ka < kb)
def text(h):
    return '' if h == '-' else bytes.fromhex(h).decode('utf-8')
for line in sys.stdin:
    kind, a, b, fold = line.split()
    fold = fold == '1'
    if kind == 'cp':
        print(cmp_cp(int(a, 16), int(b, 16), fold))
        continue
    a, b = text(a), text(b)
    r = 0
    for x, y in zip(a, b):
        r = cmp_cp(ord(x), ord(y), fold)
        if r:
            break
    else:
        r = (len(a) > len(b)) - (len(a) < len(b))
    print(r)
)py";

std::string hex_or_dash(const std::string& bytes) { return bytes.empty() ? "-" : to_hex(bytes); }

TEST(U8StringComparator, AgreesWithPythonUnicodeData) {
    const std::pair<char32_t, char32_t> pairs[] = {
        {0xC5, 0x212B},   // A with ring / Angstrom sign
        {0xE9, 'e'},      {0xE9, 'f'},     {'A', 'a'},       {'a', 'B'},     {'z', 'z'},
        {0, 0x7F},        {0x7F, 0x80},    {0xDF, 's'},      {0x1E9E, 0xDF}, {0x3A3, 0x3C2},
        {0x212A, 'k'},    {0x130, 'i'},    {0xFB01, 'f'},    {0xAC00, 0x1100}, {0x1E0A, 'D'},
        {0x3D3, 0x3D2},   {0x4E2D, 0x4E2D}, {0x1F600, 0x1F601}, {0xE9, 0x301}, {0xC9, 0xE9},
    };
    std::vector<std::string> input;
    for (auto [a, b] : pairs)
        for (int fold : {0, 1}) {
            std::ostringstream os;
            os << "cp " << std::hex << std::uint32_t(a) << ' ' << std::uint32_t(b) << ' ' << fold;
            input.push_back(os.str());
        }
    auto oracle = run_python(kCompareOracle, input);
    if (!oracle) GTEST_SKIP() << "python3 is not available as an oracle";
    ASSERT_EQ(oracle->size(), input.size());
    std::size_t row = 0;
    for (auto [a, b] : pairs)
        for (int fold : {0, 1}) {
            EXPECT_EQ(kestrune::compare_code_points(a, b, fold == 1), std::stoi((*oracle)[row]))
                << input[row];
            ++row;
        }
}

TEST(U8StringComparator, InvalidCodePointsAlwaysCompareLess) {
    for (bool fold : {false, true}) {
        EXPECT_EQ(kestrune::compare_code_points(0xD800, 'A', fold), -1);
        EXPECT_EQ(kestrune::compare_code_points('A', 0xDFFF, fold), -1);
        EXPECT_EQ(kestrune::compare_code_points(0x110000, 0x110000, fold), -1);
    }
}

TEST(U8StringCompare, WholeStringsAgreeWithPython) {
    const std::pair<const char*, const char*> pairs[] = {
        {"abc", "ABC"},
        {"abc", "abd"},
        {"abc", "ab"},
        {"", ""},
        {"", "a"},
        {"\u00c5", "\u212b"},
        {"\u00e9", "f"},
        {"\u00e9", "e"},
        {"\u00c9COLE", "\u00e9cole"},
        {"Stra\u00dfe", "STRASSE"},
        {"\u03a3\u03af\u03c3\u03c5\u03c6\u03bf\u03c2", "\u03a3\u038a\u03a3\u03a5\u03a6\u039f\u03a3"},
        {"/Users/\u00c5sa", "/users/\u00e5sa"},
        {"a\u00e9b", "a\u00e9c"},
        {"KELVIN \u212a", "kelvin k"},
        {"\u65e5\u672c", "\u65e5\u672c\u8a9e"},
        {"\U0001F600", "\U0001F601"},
        {"e\u0301t\u00e9", "\u00e9T\u00c9"},
    };
    std::vector<std::string> input;
    std::vector<std::pair<u8string, u8string>> strings;
    for (auto [a, b] : pairs) {
        // The oracle judges the texts as stored (NFC where marks were given).
        strings.emplace_back(u8string(a), u8string(b));
        for (int options : {0, 1, 2, 3})
            input.push_back("s " + hex_or_dash(strings.back().first.str()) + " " +
                            hex_or_dash(strings.back().second.str()) + " " + std::to_string(options & 1));
    }
    auto oracle = run_python(kCompareOracle, input);
    if (!oracle) GTEST_SKIP() << "python3 is not available as an oracle";
    ASSERT_EQ(oracle->size(), input.size());
    std::size_t row = 0;
    for (const auto& [a, b] : strings)
        for (int options : {0, 1, 2, 3}) {
            SCOPED_TRACE(input[row]);
            const int expected = std::stoi((*oracle)[row++]);
            const int r = a.compare(b, options);
            const bool byte_path = (options & 1) == 0 && a.ascii_only() && b.ascii_only();
            if (byte_path)
                EXPECT_EQ((r > 0) - (r < 0), expected);
            else
                EXPECT_EQ(r, expected);
            // The same with every position and length spelled out.
            EXPECT_EQ(a.compare(0, npos, b, 0, npos, options), r);
            // Code-point path on the same texts (UTF-32 copies are never
            // ascii_only): the exact -1, 0, 1.
            EXPECT_EQ(u8string(std::u32string(a.begin(), a.end())).compare(b, options), expected);
        }
}

TEST(U8StringCompare, PositionsAndLengthsCountCodePoints) {
    const u8string text("ab\u00e9cd");
    const u8string ascii("abcd");
    struct Case {
        const u8string* self;
        std::size_t pos1, len1;
        u8string other;
        std::size_t pos2, len2;
        int options;
        int sign;
    } cases[] = {
        {&text, 2, 1, u8string("\u00e9"), 0, npos, 0, 0},
        {&text, 2, 2, u8string("\u00e9c"), 0, npos, 0, 0},
        {&text, 2, npos, u8string("\u00e9cd"), 0, npos, 0, 0},
        {&text, 2, 10, u8string("\u00e9cd"), 0, npos, 0, 0},        // length clamps at the end
        {&text, 2, 1, u8string("\u00e9c"), 0, npos, 0, -1},         // other range is longer
        {&text, 2, 2, u8string("\u00e9"), 0, npos, 0, 1},
        {&text, 5, 3, u8string(""), 0, npos, 0, 0},                 // pos1 == length(): empty range
        {&text, 5, 3, u8string("x"), 0, npos, 0, -1},
        {&text, 1, 2, u8string("xb\u00e9y"), 1, 2, 0, 0},
        {&text, 1, 3, u8string("xb\u00e9y"), 1, 3, 0, -1},          // c < y
        {&text, 2, 1, u8string("\u00c9"), 0, npos, 1, 0},           // case ignored
        {&text, 0, 3, u8string("AB\u00c9"), 0, npos, 1, 0},
        {&text, 0, 3, u8string("AB\u00c9"), 0, npos, 0, 1},
        {&ascii, 1, 2, u8string("bc"), 0, npos, 0, 0},              // byte path
        {&ascii, 1, 2, u8string("xbcx"), 1, 2, 0, 0},
        {&ascii, 1, 2, u8string("BC"), 0, npos, 1, 0},
        {&ascii, 4, 0, u8string(""), 0, npos, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.self->str() + " vs " + c.other.str());
        int r = c.self->compare(c.pos1, c.len1, c.other, c.pos2, c.len2, c.options);
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        if (c.pos2 == 0 && c.len2 == npos) {
            EXPECT_EQ(c.self->compare(c.pos1, c.len1, c.other, c.options), r);
        }
    }
}

TEST(U8StringCompare, PrefixTest) {
    const u8string path("/Volumes/\u00c5sa/Documents");
    for (const char* prefix : {"/Volumes", "/Volumes/\u00c5sa", "", "/Volumes/\u00c5sa/Documents"})
        EXPECT_EQ(path.compare(0, u8string(prefix).length(), u8string(prefix), 0), 0) << prefix;
    for (const char* prefix : {"/Volumez", "/Volumes/Asa", "/Volumes/\u00c5sa/Documents/x"})
        EXPECT_NE(path.compare(0, u8string(prefix).length(), u8string(prefix), 0), 0) << prefix;
}

TEST(U8StringCompare, StartPositionsPastTheEnd) {
    const u8string text("a\u00e9");
    EXPECT_THROW(text.compare(3, 1, u8string("x")), utf8::not_enough_room);
    EXPECT_THROW(text.compare(0, 1, u8string("\u00e9"), 2, 1), utf8::not_enough_room);
    EXPECT_THROW(u8string("ab").compare(3, 1, u8string("x")), std::out_of_range);
}

// ------------------------------------------------------------------- search

// std::u32string's find and rfind over the same code points are the
// reference for case-sensitive search: positions there are code-point
// positions by construction.
TEST(U8StringSearch, AgreesWithU32StringAtEveryPosition) {
    const std::u32string texts[] = {
        U"a/b/\u00e9/c\u00e9d/\u00e9",
        U"\U0001F600x\U0001F600xx",
        U"aaaa\u00e9aaa",
        U"abcabc/abc",
        U"",
        U"x",
    };
    const std::u32string needles[] = {U"/", U"\u00e9", U"\u00e9/", U"aa", U"x\U0001F600", U"zz", U"abc", U"x"};
    for (const auto& t32 : texts) {
        const u8string wide(t32);                 // never ascii_only: code-point paths
        const u8string bytes(wide.str());         // ascii_only when it is ASCII: byte paths
        const u8string* forms[] = {&wide, &bytes};
        for (const auto& n32 : needles) {
            const u8string needle_wide(n32);
            const u8string needle(needle_wide.str());
            for (std::size_t pos = 0; pos <= t32.size() + 2; ++pos) {
                for (std::size_t p : {pos, npos}) {
                    SCOPED_TRACE(wide.str() + " / " + needle.str() + " @ " + std::to_string(p));
                    for (const u8string* t : forms) {
                        EXPECT_EQ(t->find(needle, p), t32.find(n32, p));
                        EXPECT_EQ(t->find(needle_wide, p), t32.find(n32, p));
                        EXPECT_EQ(t->find(needle, p, 2), t32.find(n32, p));
                        EXPECT_EQ(t->rfind(needle, p), t32.rfind(n32, p));
                        EXPECT_EQ(t->rfind(needle_wide, p), t32.rfind(n32, p));
                    }
                }
            }
        }
        for (char32_t c : {U'/', U'\u00e9', U'a', U'x', U'\U0001F600', U'q', U'\u012f'}) {
            for (std::size_t pos = 0; pos <= t32.size() + 2; ++pos) {
                for (std::size_t p : {pos, npos}) {
                    SCOPED_TRACE(wide.str() + " / U+" + std::to_string(std::uint32_t(c)) + " @ " +
                                 std::to_string(p));
                    for (const u8string* t : forms) {
                        EXPECT_EQ(t->find(c, p), t32.find(c, p));
                        EXPECT_EQ(t->find(c, p, 2), t32.find(c, p));
                        EXPECT_EQ(t->rfind(c, p), t32.rfind(c, p));
                    }
                }
            }
        }
    }
}

TEST(U8StringSearch, EmptyNeedleDependsOnThePath) {
    const u8string ascii("abc");
    const u8string wide(U"abc");
    const u8string empty;
    for (std::size_t pos : {std::size_t{0}, std::size_t{2}, std::size_t{3}, std::size_t{4}, npos}) {
        SCOPED_TRACE(pos);
        // Byte path: as std::string does.
        EXPECT_EQ(ascii.find(empty, pos), ascii.str().find("", pos));
        EXPECT_EQ(ascii.rfind(empty, pos), ascii.str().rfind("", pos));
        // Code-point path: only positions inside the text are found.
        const std::size_t inside = pos < 3 ? pos : npos;
        EXPECT_EQ(wide.find(empty, pos), inside);
        EXPECT_EQ(ascii.find(empty, pos, 2), inside);
        EXPECT_EQ(wide.rfind(empty, pos), npos);
    }
    EXPECT_EQ(ascii.find(empty, 3), 3u);
    EXPECT_EQ(wide.find(empty, 3), npos);
    EXPECT_EQ(u8string().rfind(U'a'), npos);
    EXPECT_EQ(u8string(U"").rfind(U'a'), npos);
    EXPECT_EQ(u8string(U"").rfind(u8string(U"a")), npos);
}

TEST(U8StringSearch, IgnoringCaseAndCanonicalEquivalence) {
    struct Case {
        u8string text;
        u8string needle;
        std::size_t pos;
        int options;
        std::size_t expected;
    } cases[] = {
        {u8string("AXY"), u8string("x"), 0, 1, 1},
        {u8string("AXY"), u8string("x"), 0, 0, npos},
        {u8string("AXY"), u8string("X"), 0, 2, 1},
        {u8string("abc"), u8string("B"), 0, 2, npos},
        {u8string("\u00c9COLE"), u8string("\u00e9c"), 0, 1, 0},
        {u8string("x\u00c9COLE"), u8string("\u00e9col"), 0, 1, 1},
        {u8string("x\u00c9COLE"), u8string("\u00e9col"), 2, 1, npos},
        {u8string("Stra\u00dfe"), u8string("SS"), 0, 1, npos},      // code points match one for one
        {u8string("Stra\u00dfe"), u8string("\u00df"), 0, 1, 4},
        {u8string("STRA\u1e9eE"), u8string("\u00dfe"), 0, 1, 4},
        {u8string("Kelvin: \u212a"), u8string("k"), 1, 1, 8},
        {u8string("Kelvin: \u212a"), u8string("k"), 0, 1, 0},
        {u8string("Kelvin: \u212a"), u8string("k"), 1, 0, npos},
        {u8string("abc"), u8string("ABCD"), 0, 1, npos},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.str() + " / " + c.needle.str() + " options " + std::to_string(c.options));
        EXPECT_EQ(c.text.find(c.needle, c.pos, c.options), c.expected);
    }

    EXPECT_EQ(u8string("AXY").find(U'x', 0, 1), 1u);
    EXPECT_EQ(u8string("CAF\u00c9").find(U'\u00e9', 0, 1), 3u);
    EXPECT_EQ(u8string("CAF\u00c9").find(U'\u00e9', 0, 0), npos);
    // A single code point matches its canonical equivalents.
    EXPECT_EQ(u8string("x\u00c5").find(U'\u212b'), 1u);
    EXPECT_EQ(u8string("x\u212b").rfind(U'\u00c5'), 1u);
    // A code point above 0x7F never matches an ASCII-only text, even when
    // its low byte is one of the text's bytes (U+012F ends in 0x2F, '/').
    EXPECT_EQ(u8string("a/b").find(U'\u012f'), npos);
    EXPECT_EQ(u8string("a/b").rfind(U'\u012f'), npos);
}

TEST(U8StringSearch, RfindWindow) {
    const u8string axb(U"axb");
    EXPECT_EQ(axb.rfind(u8string("x"), 0), npos);
    EXPECT_EQ(axb.rfind(u8string("x"), 1), 1u);
    EXPECT_EQ(axb.rfind(u8string("xb"), 1), 1u);
    EXPECT_EQ(axb.rfind(u8string("xb"), 2), 1u);
    EXPECT_EQ(axb.rfind(u8string("axbc"), npos), npos);
    EXPECT_EQ(axb.rfind(U'b', 1), npos);
    EXPECT_EQ(axb.rfind(U'a', 0), 0u);
}

// ---------------------------------------------------------------- splitting

struct SplitCase {
    std::string text;
    std::string delimiters;
    int mode;
    std::vector<std::string> fields;
};

const SplitCase kSplits[] = {
    {"a/b//c", "/", 0, {"a", "b", "", "c"}},
    {"a/b//c", "/", 1, {"a", "b", "c"}},
    {"a/b//c", "/", 2, {"a", "b", "", "c"}},  // any mode but 1 keeps empty fields
    {"/a/", "/", 0, {"a"}},
    {"", "/", 0, {}},
    {"/", "/", 0, {}},
    {"//", "/", 0, {""}},
    {"//", "/", 1, {}},
    {"//a", "/", 0, {"", "a"}},
    {"a//", "/", 0, {"a", ""}},
    {"a//", "/", 1, {"a"}},
    {"abc", "/", 0, {"abc"}},
    {"abc", "", 0, {"abc"}},
    {"a,b;c", ",;", 0, {"a", "b", "c"}},
    {"a,;b", ",;", 0, {"a", "", "b"}},
    {std::string("key\0user.tag\0", 13), std::string(1, '\0'), 0, {"key", "user.tag"}},
    {"\u00e9/\u00fc//\u00df", "/", 0, {"\u00e9", "\u00fc", "", "\u00df"}},
    {"x\u012fy/z", "/", 0, {"x\u012fy", "z"}},
};

TEST(U8StringSplit, CodePointsAndBytesFollowTheSameFieldRule) {
    for (const auto& c : kSplits) {
        SCOPED_TRACE(to_hex(c.text) + " at " + to_hex(c.delimiters) + " mode " + std::to_string(c.mode));
        std::vector<std::string> bytes_out{"kept"};
        KT::split(c.text.data(), c.text.data() + c.text.size(), c.delimiters, bytes_out, c.mode);
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.fields.begin(), c.fields.end());
        EXPECT_EQ(bytes_out, expected);

        std::vector<std::string> from_string;
        KT::split(c.text, c.delimiters, from_string, c.mode);
        EXPECT_EQ(from_string, c.fields);

        std::vector<u8string> out{u8string("kept")};
        kestrune::split(u8string(c.text), out, u8string(c.delimiters), c.mode);
        ASSERT_EQ(out.size(), expected.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].str(), expected[i]);
            bool ascii = true;
            for (unsigned char b : expected[i]) ascii = ascii && b < 0x80;
            EXPECT_EQ(out[i].ascii_only(), ascii) << i;
            if (i > 0 && !out[i].empty()) {
                EXPECT_EQ(out[i].code_point_count(), -1) << i;
            }
        }
    }
}

TEST(U8StringSplit, CodePointDelimiters) {
    std::vector<u8string> out;
    kestrune::split(u8string("a\u00b7b\u00b7\u00b7c"), out, u8string("\u00b7"), 0);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].str(), "a");
    EXPECT_EQ(out[1].str(), "b");
    EXPECT_EQ(out[2].str(), "");
    EXPECT_TRUE(out[2].ascii_only());
    EXPECT_EQ(out[3].str(), "c");

    // Over bytes, the same two-byte delimiter cuts at each of its bytes.
    std::vector<std::string> bytes_out;
    KT::split(std::string("a\u00b7b"), std::string("\u00b7"), bytes_out, 0);
    EXPECT_EQ(bytes_out, (std::vector<std::string>{"a", "", "b"}));

    // A non-ASCII delimiter set compares with canonical equivalence.
    out.clear();
    kestrune::split(u8string("x\u212by"), out, u8string(U"\u00c5"), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].str(), "x");
    EXPECT_EQ(out[1].str(), "y");
}

TEST(U8StringSplit, BetweenIterators) {
    const u8string text("\u00e9\u00e9/a/b/yy");
    std::vector<u8string> out;
    kestrune::split(std::next(text.begin(), 3), std::next(text.begin(), 6), out, u8string("/"), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].str(), "a");
    EXPECT_EQ(out[1].str(), "b");

    out.clear();
    kestrune::split(std::next(text.begin(), 2), std::next(text.begin(), 7), out, u8string("/"), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].str(), "b");

    out.clear();
    kestrune::split(text.begin(), text.begin(), out, u8string("/"), 0);
    EXPECT_TRUE(out.empty());

    const u8string other("a/b");
    EXPECT_THROW(kestrune::split(text.begin(), other.end(), out, u8string("/"), 0), std::logic_error);
}

}  // namespace
