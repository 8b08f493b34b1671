#include "base/u8string.h"

#include <gtest/gtest.h>
#include <utf8.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <ranges>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/tests/u8string_oracle.h"

using kestrune::u8string;
using u8test::from_hex;
using u8test::run_python;
using u8test::to_hex;
using u8test::words;

namespace {

constexpr char32_t kNoCodePoint = 0xFFFFFFFF;

std::u32string code_points(const u8string& s) { return std::u32string(s.begin(), s.end()); }

// --------------------------------------------------------------- validation

// Python's strict UTF-8 decoder is the judge: it refuses overlong forms,
// surrogates, values above U+10FFFF and truncated sequences, and reports
// where the bad sequence starts.
constexpr const char* kDecodeOracle = R"py(
import sys
for line in sys.stdin:
    b = bytes.fromhex(line.strip())
    try:
        b.decode('utf-8')
        print('ok', int(all(x < 0x80 for x in b)))
    except UnicodeDecodeError as e:
        print('bad', '%02x' % b[e.start])
)py";

struct DecodeCase {
    const char* hex;
    int expected_bad_byte;  // -1 for valid input; spelled out where the byte is specific
};

const DecodeCase kDecodeCases[] = {
    {"", -1},
    {"616263", -1},
    {"c3a9", -1},              // U+00E9
    {"e282ac", -1},            // U+20AC
    {"f0908d88", -1},          // U+10348
    {"f48fbfbf", -1},          // U+10FFFF, the last code point
    {"efbfbf", -1},            // U+FFFF
    {"ed9fbf", -1},            // U+D7FF, just below the surrogates
    {"ee8080", -1},            // U+E000, just above them
    {"2f612f62c3a92f", -1},    // mixed ASCII / non-ASCII path
    {"80", 0x80},              // lone continuation byte
    {"bf", 0xbf},
    {"6162bf", 0xbf},
    {"c080", 0xc0},            // overlong NUL
    {"c1bf", 0xc1},            // overlong '?'
    {"e08080", 0xe0},          // overlong 3-byte
    {"e09fbf", 0xe0},          // overlong U+07FF
    {"f08fbfbf", 0xf0},        // overlong U+FFFF
    {"eda080", 0xed},          // U+D800
    {"edbfbf", 0xed},          // U+DFFF
    {"f4908080", 0xf4},        // U+110000
    {"f5808080", 0xf5},
    {"f888808080", 0xf8},      // old 5-byte form
    {"fe", 0xfe},
    {"ff", 0xff},
    {"e282", 0xe2},            // cut short by the end of the text
    {"c3", 0xc3},
    {"f09f98", 0xf0},
    {"e28241", 0xe2},          // continuation replaced by ASCII
    {"41c328", 0xc3},
    {"c3a9c3", 0xc3},          // valid, then truncated
    {"61e282ace2", 0xe2},
};

enum class Form { ConstString, RvalueString, ByteRange, PointerLength };
const Form kForms[] = {Form::ConstString, Form::RvalueString, Form::ByteRange, Form::PointerLength};
const char* form_name(Form f) {
    switch (f) {
        case Form::ConstString: return "const std::string";
        case Form::RvalueString: return "std::string&&";
        case Form::ByteRange: return "[first, last)";
        case Form::PointerLength: return "pointer + length";
    }
    return "?";
}

u8string make(Form f, const std::string& bytes) {
    switch (f) {
        case Form::ConstString: return u8string(bytes);
        case Form::RvalueString: return u8string(std::string(bytes));
        case Form::ByteRange: return u8string(bytes.data(), bytes.data() + bytes.size());
        case Form::PointerLength: return u8string(bytes.data(), bytes.size());
    }
    return {};
}

TEST(U8StringValidation, AgreesWithPythonDecoderForEveryByteConstructor) {
    std::vector<std::string> input;
    for (const auto& c : kDecodeCases) input.push_back(c.hex);
    auto oracle = run_python(kDecodeOracle, input);
    if (!oracle) GTEST_SKIP() << "python3 is not available as an oracle";
    ASSERT_EQ(oracle->size(), input.size());

    for (std::size_t i = 0; i < input.size(); ++i) {
        const auto& c = kDecodeCases[i];
        auto verdict = words((*oracle)[i]);
        ASSERT_EQ(verdict.size(), 2u);
        std::string bytes = from_hex(c.hex);
        // The table's own expectation and the oracle must agree first.
        if (c.expected_bad_byte < 0) {
            ASSERT_EQ(verdict[0], "ok") << c.hex;
        } else {
            ASSERT_EQ(verdict, (std::vector<std::string>{"bad", to_hex(std::string(1, char(c.expected_bad_byte)))}))
                << c.hex;
        }

        for (Form f : kForms) {
            SCOPED_TRACE(std::string(c.hex) + " via " + form_name(f));
            if (verdict[0] == "ok") {
                u8string s = make(f, bytes);
                EXPECT_EQ(s.str(), bytes);  // no combining marks here: stored as given
                EXPECT_EQ(s.ascii_only(), verdict[1] == "1");
                EXPECT_EQ(s.code_point_count(), -1);
            } else {
                try {
                    make(f, bytes);
                    ADD_FAILURE() << "accepted invalid UTF-8";
                } catch (const utf8::invalid_utf8& e) {
                    EXPECT_EQ(to_hex(std::string(1, char(e.utf8_octet()))), verdict[1]);
                    EXPECT_STREQ(e.what(), "Invalid UTF-8");
                }
            }
        }

        const bool expect_ascii = verdict[0] == "ok" && verdict[1] == "1";
        bool ascii = !expect_ascii;  // must be overwritten either way
        EXPECT_EQ(kestrune::is_valid_utf8(bytes.c_str(), &ascii), verdict[0] == "ok") << c.hex;
        EXPECT_EQ(ascii, expect_ascii) << c.hex;
        EXPECT_EQ(kestrune::is_valid_utf8(bytes.c_str()), verdict[0] == "ok") << c.hex;
    }
}

TEST(U8StringValidation, EmbeddedNulIsAValidCodePoint) {
    std::string bytes("a\0b", 3);
    u8string s(bytes);
    EXPECT_EQ(s.size(), 3u);
    EXPECT_EQ(s.length(), 3u);
    EXPECT_EQ(s.at(1), U'\0');
    EXPECT_TRUE(s.ascii_only());
    EXPECT_EQ(u8string(bytes.data(), std::size_t{3}).str(), bytes);
}

// ------------------------------------------------------------ normalisation

// Python's unicodedata gives the combining classes and NFC. Text is stored
// in NFC when it holds a combining mark and byte for byte otherwise; UTF-32
// input is always stored in NFC.
constexpr const char* kNfcOracle = R"py(
import sys, unicodedata
for line in sys.stdin:
    s = ''.join(chr(int(x, 16)) for x in line.split())
    marked = any(unicodedata.combining(c) for c in s)
    nfc = unicodedata.normalize('NFC', s)
    stored = nfc if marked else s
    h = lambda t: t.encode('utf-8').hex() or '-'
    print(h(s), h(stored), h(nfc), len(stored), len(nfc))
)py";

const std::u32string kNfcCases[] = {
    U"",
    U"plain ascii",
    U"e\u0301",                  // composes to U+00E9
    U"caf\u00e9",                // already composed, no mark
    U"re\u0301sume\u0301",
    U"A\u030a",                  // U+00C5
    U"\u212b",                   // Angstrom sign: no mark, kept as is; NFC gives U+00C5
    U"\u2126",                   // Ohm sign: kept; NFC gives U+03A9
    U"\u2126\u0301",             // has a mark: the whole text goes to NFC (U+038F)
    U"q\u0307\u0323",            // marks reordered by combining class
    U"a\u0308\u0301x",
    U"\u1100\u1161",             // conjoining jamo: no combining class, left alone
    U"\u1100\u1161\u0301",       // with a mark: composed to a syllable
    U"\ufb01",                   // compatibility ligature is not folded by NFC
    U"/Users/\u00c5sa/e\u0301t\u00e9/\U0001F600",
    U"\u0301",                   // a mark with nothing to attach to
    U"\u0915\u093c",             // Devanagari nukta: composition excluded
};

TEST(U8StringNormalization, StoresNfcOnlyWhenCombiningMarksArePresent) {
    std::vector<std::string> input;
    for (const auto& c : kNfcCases) input.push_back(u8test::code_points_hex(c));
    auto oracle = run_python(kNfcOracle, input);
    if (!oracle) GTEST_SKIP() << "python3 is not available as an oracle";
    ASSERT_EQ(oracle->size(), input.size());

    auto unhex = [](const std::string& h) { return h == "-" ? std::string() : from_hex(h); };
    for (std::size_t i = 0; i < input.size(); ++i) {
        SCOPED_TRACE(input[i]);
        auto w = words((*oracle)[i]);
        ASSERT_EQ(w.size(), 5u);
        std::string utf8 = unhex(w[0]);

        for (Form f : kForms) {
            SCOPED_TRACE(form_name(f));
            u8string s = make(f, utf8);
            EXPECT_EQ(to_hex(s.str()), to_hex(unhex(w[1])));
            EXPECT_EQ(s.length(), std::stoul(w[3]));
        }

        u8string from_u32(kNfcCases[i]);
        EXPECT_EQ(to_hex(from_u32.str()), to_hex(unhex(w[2])));
        EXPECT_EQ(from_u32.length(), std::stoul(w[4]));
        EXPECT_FALSE(from_u32.ascii_only());
        u8string from_ptr(kNfcCases[i].c_str());
        EXPECT_EQ(from_ptr.str(), from_u32.str());
    }
}

TEST(U8StringNormalization, IsCombiningAgreesWithPython) {
    const char32_t cps[] = {0x41, 0xE9, 0x300, 0x301, 0x327, 0x345, 0x5B0, 0x93C, 0x200D,
                            0x3099, 0x1100, 0x20D0, 0xFE20, 0x1D165, 0x10FFFF};
    std::vector<std::string> input;
    for (char32_t c : cps) input.push_back(u8test::code_points_hex(std::u32string(1, c)));
    auto oracle = run_python(
        "import sys, unicodedata\n"
        "for line in sys.stdin: print(int(unicodedata.combining(chr(int(line, 16))) > 0))\n",
        input);
    if (!oracle) GTEST_SKIP() << "python3 is not available as an oracle";
    ASSERT_EQ(oracle->size(), input.size());
    for (std::size_t i = 0; i < input.size(); ++i)
        EXPECT_EQ(kestrune::is_combining(cps[i]), (*oracle)[i] == "1") << input[i];
    EXPECT_FALSE(kestrune::is_combining(0x110000));
    EXPECT_FALSE(kestrune::is_combining(0xFFFFFFFF));
}

TEST(U8StringNormalization, Utf8NormalizeLengthZeroReadsToNul) {
    const std::string text = "e\u0301!";
    EXPECT_EQ(kestrune::utf8_normalize(text.c_str(), 0, 10), "\u00e9!");
    EXPECT_EQ(kestrune::utf8_normalize(text.c_str(), 1, 10), "e");  // stops before the mark
    EXPECT_EQ(kestrune::utf8_normalize("", 0, 10), "");
    // Case folding (1024) on top of NFC.
    EXPECT_EQ(kestrune::utf8_normalize("\u00c9COLE", 0, 10 | 1024), "\u00e9cole");
}

// -------------------------------------------------------------- construction

TEST(U8StringConstruction, DefaultAndEmpty) {
    u8string d;
    EXPECT_TRUE(d.empty());
    EXPECT_TRUE(d.ascii_only());
    EXPECT_EQ(d.code_point_count(), -1);
    EXPECT_STREQ(d.c_str(), "");

    u8string e("");
    EXPECT_TRUE(e.empty());
    EXPECT_EQ(e.length(), 0u);
    EXPECT_TRUE(e.ascii_only());
}

TEST(U8StringConstruction, PointerLengths) {
    const char* abc = "abc";
    EXPECT_EQ(u8string(abc, std::size_t{0}).str(), "abc");  // 0: up to the NUL
    EXPECT_EQ(u8string(abc, 0).str(), "abc");
    EXPECT_EQ(u8string(abc, 2).str(), "ab");
    EXPECT_EQ(u8string(abc, abc + 1).str(), "a");
    EXPECT_EQ(u8string(abc, 0).length(), 3u);

    const char32_t* cps = U"a\u00e9z";
    EXPECT_EQ(u8string(cps).str(), "a\u00e9z");  // 0: up to the first zero
    EXPECT_EQ(u8string(cps, 2).str(), "a\u00e9");
    EXPECT_EQ(u8string(std::u32string(U"abc")).length(), 3u);
    EXPECT_FALSE(u8string(std::u32string(U"abc")).ascii_only());
}

TEST(U8StringConstruction, NullPointersAreRefused) {
    auto expect_null = [](const std::function<void()>& f) {
        try {
            f();
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "u8string NULL");
        }
    };
    expect_null([] { u8string(static_cast<const char*>(nullptr)); });
    expect_null([] { u8string(static_cast<const char*>(nullptr), 4); });
    expect_null([] { u8string(static_cast<const char32_t*>(nullptr)); });
    expect_null([] { u8string(static_cast<const char32_t*>(nullptr), 2); });
}

TEST(U8StringConstruction, Utf32RefusesSurrogatesAndValuesAboveUnicode) {
    for (char32_t bad : {char32_t(0xD800), char32_t(0xDBFF), char32_t(0xDC00), char32_t(0xDFFF),
                         char32_t(0x110000), char32_t(0xFFFFFFFF)}) {
        std::u32string text = U"ok";
        text.push_back(bad);
        try {
            u8string s(text);
            ADD_FAILURE() << std::hex << static_cast<std::uint32_t>(bad) << " accepted";
        } catch (const utf8::invalid_code_point& e) {
            EXPECT_EQ(e.code_point(), static_cast<std::uint32_t>(bad));
            EXPECT_STREQ(e.what(), "Invalid code point");
        }
    }
}

TEST(U8StringConstruction, AdoptingAndIteratorRange) {
    struct Case {
        std::string bytes;
        std::int64_t count;
        bool assume_ascii;
        bool ascii;
    } cases[] = {
        {"abc", 3, false, true},
        {"abc", -1, false, true},
        {"a\u00e9", -1, false, false},
        {"a\u00e9", 2, false, false},
        {"abc", -1, true, true},
        {"", 0, false, true},
    };
    for (auto& c : cases) {
        u8string s(std::string(c.bytes), c.count, c.assume_ascii);
        EXPECT_EQ(s.str(), c.bytes);
        EXPECT_EQ(s.code_point_count(), c.count);
        EXPECT_EQ(s.ascii_only(), c.ascii);
    }
    // Adopted bytes are not revalidated or normalised.
    EXPECT_EQ(u8string(std::string("e\u0301"), -1, false).str(), "e\u0301");

    u8string src("ab\u00e9cd");
    auto first = std::next(src.begin());
    auto last = std::next(first, 3);
    u8string mid(first, last);
    EXPECT_EQ(mid.str(), "b\u00e9c");
    EXPECT_FALSE(mid.ascii_only());
    EXPECT_EQ(mid.code_point_count(), -1);
    u8string tail(std::next(src.begin(), 3), src.end());
    EXPECT_EQ(tail.str(), "cd");
    EXPECT_TRUE(tail.ascii_only());
    EXPECT_TRUE(u8string(first, first).empty());
    EXPECT_THROW(u8string(last, first), std::out_of_range);
    u8string other("xyz");
    EXPECT_THROW(u8string(src.begin(), other.end()), std::logic_error);
}

// ---------------------------------------------------------- length and at()

TEST(U8StringLength, CountedLazilyAndCached) {
    u8string s("a\u00e9\U0001F600");
    EXPECT_EQ(s.code_point_count(), -1);
    EXPECT_EQ(s.length(), 3u);
    EXPECT_EQ(s.code_point_count(), 3);
    EXPECT_EQ(s.size(), 7u);

    s.invalidate_length();
    EXPECT_EQ(s.code_point_count(), -1);
    EXPECT_EQ(s.length(), 3u);

    u8string ascii("hello");
    EXPECT_EQ(ascii.code_point_count(), -1);
    EXPECT_EQ(ascii.length(), 5u);
    EXPECT_EQ(ascii.code_point_count(), 5);
}

TEST(U8StringLength, ConcurrentReadersOfAConstStringAgree) {
    const u8string s(std::u32string(2000, U'\u00e9') + U"tail");
    std::vector<std::size_t> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&, t] { seen[t] = s.length(); });
    for (auto& th : threads) th.join();
    for (std::size_t n : seen) EXPECT_EQ(n, 2004u);
    EXPECT_EQ(s.code_point_count(), 2004);
}

TEST(U8StringAt, CodePointsByIndex) {
    // The compiler's own encoding of the same literal is the reference.
    const std::u32string expected = U"/a\u00e9\U0001F600z\u4e2d/";
    const u8string bytes("/a\u00e9\U0001F600z\u4e2d/");
    const u8string wide(expected);
    const u8string ascii("plain/text");
    for (const u8string* s : {&bytes, &wide}) {
        ASSERT_EQ(s->length(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(s->at(i), expected[i]) << i;
        EXPECT_EQ(s->at(expected.size()), kNoCodePoint);
        EXPECT_EQ(s->at(u8string::npos), kNoCodePoint);
    }
    EXPECT_EQ(ascii.at(6), U't');
    EXPECT_EQ(ascii.at(ascii.length()), kNoCodePoint);
    EXPECT_EQ(u8string().at(0), kNoCodePoint);
}

// ---------------------------------------------------------------- iterators

static_assert(std::bidirectional_iterator<u8string::const_iterator>);

TEST(U8StringIterator, WalksCodePointsBothWays) {
    const std::u32string expected = U"a\u00e9\U0001F600\u4e2dz";
    const u8string s("a\u00e9\U0001F600\u4e2dz");
    EXPECT_EQ(code_points(s), expected);
    EXPECT_EQ(std::ranges::distance(s.begin(), s.end()), static_cast<std::ptrdiff_t>(expected.size()));

    auto it = s.end();
    std::u32string backwards;
    while (it != s.begin()) backwards.push_back(*--it);
    EXPECT_EQ(std::u32string(backwards.rbegin(), backwards.rend()), expected);
    EXPECT_EQ(it.index(), -static_cast<std::int64_t>(expected.size()));

    auto fwd = s.begin();
    auto old = fwd++;
    EXPECT_EQ(*old, U'a');
    EXPECT_EQ(*fwd, U'\u00e9');
    EXPECT_EQ(fwd.index(), 1);
    EXPECT_EQ(fwd.base() - s.data(), 1);
    ++fwd;
    EXPECT_EQ(fwd.base() - s.data(), 3);
    EXPECT_EQ(*fwd--, U'\U0001F600');
    EXPECT_EQ(fwd.index(), 1);
}

TEST(U8StringIterator, ThrowsAtTheEndsOfItsRange) {
    const u8string s("x\u00e9");
    auto end = s.end();
    EXPECT_THROW(++end, utf8::not_enough_room);
    auto begin = s.begin();
    EXPECT_THROW(--begin, utf8::not_enough_room);
    const u8string empty;
    auto e = empty.begin();
    EXPECT_THROW(++e, utf8::not_enough_room);
    EXPECT_THROW(--e, utf8::not_enough_room);
    try {
        ++end;
    } catch (const utf8::not_enough_room& ex) {
        EXPECT_STREQ(ex.what(), "Not enough space");
    }
}

TEST(U8StringIterator, PositionMustLieInItsRange) {
    const u8string s("abc");
    const char* d = s.data();
    EXPECT_NO_THROW(u8string::const_iterator(d, d, d + 3));
    EXPECT_NO_THROW(u8string::const_iterator(d + 3, d, d + 3));
    for (const char* bad : {d - 1, d + 4}) {
        try {
            u8string::const_iterator it(bad, d, d + 3);
            ADD_FAILURE() << "made outside its range";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "Invalid utf-8 iterator position");
        }
    }
}

TEST(U8StringIterator, EqualityNeedsTheSameRangeAndIgnoresTheStepIndex) {
    const u8string a("same");
    const u8string b("same");
    try {
        (void)(a.begin() == b.begin());
        ADD_FAILURE() << "compared iterators of two strings";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Comparing utf-8 iterators defined with different ranges");
    }
    const char* d = a.data();
    u8string::const_iterator late(d + 2, d, d + 4, 17);
    EXPECT_TRUE(late == std::next(a.begin(), 2));
    EXPECT_FALSE(late == a.begin());
    // A narrower range over the same bytes is a different range.
    u8string::const_iterator narrow(d, d, d + 2);
    EXPECT_THROW((void)(narrow == a.begin()), std::logic_error);
    EXPECT_TRUE(u8string::const_iterator() == u8string::const_iterator());
}

// ------------------------------------------------------------------ editing

struct EditCase {
    const char* name;
    std::function<u8string()> start;
    std::function<void(u8string&)> edit;
    std::string bytes;        // expected UTF-8
    bool ascii;               // expected ascii_only()
    std::int64_t count;       // expected cached count right after the edit
    std::size_t length;       // expected length()
};

u8string counted(const char* text) {
    u8string s(text);
    s.length();
    return s;
}
u8string wide(const char32_t* text) { return u8string(text); }

const EditCase kEdits[] = {
    // push_back
    {"push ascii", [] { return u8string("ab"); }, [](u8string& s) { s.push_back(U'c'); }, "abc", true, 3, 3},
    {"push onto empty", [] { return u8string(); }, [](u8string& s) { s.push_back(U'x'); }, "x", true, 1, 1},
    {"push non-ascii", [] { return u8string("ab"); }, [](u8string& s) { s.push_back(U'\u00e9'); },
     "ab\u00e9", false, -1, 3},
    {"push mark composes", [] { return u8string("e"); }, [](u8string& s) { s.push_back(0x301); }, "\u00e9",
     false, -1, 1},
    {"push angstrom sign", [] { return u8string("a"); }, [](u8string& s) { s.push_back(0x212B); },
     "a\u00c5", false, -1, 2},
    {"push ascii onto non-ascii", [] { return wide(U"ab"); }, [](u8string& s) { s.push_back(U'c'); }, "abc",
     false, -1, 3},
    // pop_back
    {"pop ascii", [] { return u8string("abc"); }, [](u8string& s) { s.pop_back(); }, "ab", true, 2, 2},
    {"pop ascii after non-ascii", [] { return u8string("\u00e9b"); }, [](u8string& s) { s.pop_back(); },
     "\u00e9", false, 1, 1},
    {"pop two-byte", [] { return u8string("a\u00e9"); }, [](u8string& s) { s.pop_back(); }, "a", false, 1, 1},
    {"pop four-byte", [] { return u8string("\U0001F600x\U0001F600"); }, [](u8string& s) { s.pop_back(); },
     "\U0001F600x", false, 2, 2},
    {"pop empty", [] { return u8string(); }, [](u8string& s) { s.pop_back(); }, "", true, 0, 0},
    {"pop last non-ascii", [] { return u8string("\u00e9"); }, [](u8string& s) { s.pop_back(); }, "", true, 0,
     0},
    {"pop last ascii", [] { return u8string("a"); }, [](u8string& s) { s.pop_back(); }, "", true, 0, 0},
    // append
    {"append ascii", [] { return u8string("ab"); }, [](u8string& s) { s.append(u8string("cd")); }, "abcd",
     true, 4, 4},
    {"append non-ascii", [] { return u8string("ab"); }, [](u8string& s) { s.append(u8string("\u00e9")); },
     "ab\u00e9", false, -1, 3},
    {"append leading mark", [] { return u8string("e"); }, [](u8string& s) { s.append(wide(U"\u0301x")); },
     "\u00e9x", false, -1, 2},
    {"append empty keeps all", [] { return counted("\u00e9"); }, [](u8string& s) { s.append(u8string()); },
     "\u00e9", false, 1, 1},
    {"append wide to empty", [] { return u8string(); }, [](u8string& s) { s.append(wide(U"ab")); }, "ab",
     false, -1, 2},
    {"append mark renormalises all", [] { return u8string("\u2126"); },
     [](u8string& s) { s.append(u8string("\u0301")); }, "\u038f", false, -1, 1},
    {"append non-mark leaves text", [] { return u8string("\u2126"); },
     [](u8string& s) { s.append(u8string("\u00e9")); }, "\u2126\u00e9", false, -1, 2},
    // insert
    {"insert ascii", [] { return u8string("abd"); }, [](u8string& s) { s.insert(2, u8string("c")); }, "abcd",
     true, 4, 4},
    {"insert after non-ascii", [] { return u8string("ab\u00e9d"); },
     [](u8string& s) { s.insert(3, u8string("c")); }, "ab\u00e9cd", false, -1, 5},
    {"insert between non-ascii", [] { return u8string("\u00e9\u00e8"); },
     [](u8string& s) { s.insert(1, u8string("x")); }, "\u00e9x\u00e8", false, -1, 3},
    {"insert at length appends", [] { return u8string("\u00e9"); },
     [](u8string& s) { s.insert(1, u8string("x")); }, "\u00e9x", false, -1, 2},
    {"insert mark composes", [] { return u8string("e\u00e8"); },
     [](u8string& s) { s.insert(1, u8string("\u0301")); }, "\u00e9\u00e8", false, -1, 2},
    {"insert at 0", [] { return u8string("\u00e8"); }, [](u8string& s) { s.insert(0, u8string("ab")); },
     "ab\u00e8", false, -1, 3},
    // erase
    {"erase ascii", [] { return u8string("abcdef"); }, [](u8string& s) { s.erase(1, 2); }, "adef", true, 4, 4},
    {"erase to npos", [] { return u8string("a\u00e9bc"); }, [](u8string& s) { s.erase(2, u8string::npos); }, "a\u00e9",
     false, -1, 2},
    {"erase the non-ascii", [] { return u8string("a\u00e9bc"); }, [](u8string& s) { s.erase(1, 1); }, "abc",
     false, -1, 3},
    {"erase past end", [] { return u8string("a\u00e9bc"); }, [](u8string& s) { s.erase(1, 10); }, "a", false,
     -1, 1},
    {"erase at length", [] { return u8string("a\u00e9bc"); }, [](u8string& s) { s.erase(4, 1); },
     "a\u00e9bc", false, -1, 4},
    {"erase four-byte", [] { return u8string("\U0001F600\U0001F601\U0001F602"); },
     [](u8string& s) { s.erase(1, 1); }, "\U0001F600\U0001F602", false, -1, 2},
    // replace
    {"replace ascii", [] { return u8string("abcd"); }, [](u8string& s) { s.replace(1, 2, u8string("XY Z")); },
     "aXY Zd", true, 6, 6},
    {"replace non-ascii", [] { return u8string("a\u00e9bc"); },
     [](u8string& s) { s.replace(1, 1, u8string("e")); }, "aebc", false, -1, 4},
    {"replace to npos", [] { return u8string("a\u00e9bc"); },
     [](u8string& s) { s.replace(1, u8string::npos, u8string("\u00f1")); }, "a\u00f1", false, -1, 2},
    {"replace with nothing", [] { return u8string("a\u00e9bc"); },
     [](u8string& s) { s.replace(2, 100, u8string()); }, "a\u00e9", false, -1, 2},
    {"replace at length appends", [] { return u8string("e"); },
     [](u8string& s) { s.replace(1, 0, wide(U"\u0301x")); }, "\u00e9x", false, -1, 2},
    {"replace does not renormalise", [] { return wide(U"ab"); },
     [](u8string& s) { s.replace(1, 1, u8string("\u0301")); }, "a\u0301", false, -1, 2},
    {"replace makes ascii string non-ascii", [] { return u8string("abc"); },
     [](u8string& s) { s.replace(0, 1, u8string("\u00e9")); }, "\u00e9bc", false, -1, 3},
    // clear
    {"clear", [] { return u8string("\u00e9x"); }, [](u8string& s) { s.clear(); }, "", true, 0, 0},
};

TEST(U8StringEdit, TableOfEdits) {
    for (const auto& c : kEdits) {
        SCOPED_TRACE(c.name);
        u8string s = c.start();
        c.edit(s);
        EXPECT_EQ(to_hex(s.str()), to_hex(c.bytes));
        EXPECT_EQ(s.ascii_only(), c.ascii);
        EXPECT_EQ(s.code_point_count(), c.count);
        EXPECT_EQ(s.length(), c.length);
        EXPECT_EQ(std::strlen(s.c_str()), s.size());
    }
}

struct SubstrCase {
    const char* text;
    bool wide_start;
    std::size_t pos, n;
    const char* bytes;
    bool ascii;
    std::int64_t count;
};

const SubstrCase kSubstrs[] = {
    {"abcdef", false, 2, 3, "cde", true, 3},
    {"abcdef", false, 4, u8string::npos, "ef", true, 2},
    {"abc", false, 3, 5, "", true, 0},
    {"a\u00e9b\U0001F600c", false, 1, 3, "\u00e9b\U0001F600", false, 3},
    {"a\u00e9bc", false, 2, u8string::npos, "bc", true, 2},
    {"a\u00e9bc", false, 0, 0, "", true, 0},
    {"a\u00e9bc", false, 4, 5, "", true, -1},   // at length(): the empty string
    {"a\u00e9bc", false, 7, 1, "", true, -1},   // past length(): the empty string
    {"abc", true, 1, 1, "b", true, 1},           // code-point path, ASCII by scan
};

TEST(U8StringEdit, Substrings) {
    for (const auto& c : kSubstrs) {
        SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.pos));
        u8string s = c.wide_start ? u8string(std::u32string(c.text, c.text + std::strlen(c.text))) : u8string(c.text);
        const std::string before = s.str();
        u8string sub = s.substr(c.pos, c.n);
        EXPECT_EQ(sub.str(), c.bytes);
        EXPECT_EQ(sub.ascii_only(), c.ascii);
        EXPECT_EQ(sub.code_point_count(), c.count);
        EXPECT_EQ(s.str(), before);
    }
}

// Erasing between iterators: the answer stands at the erase place in the
// new text (the end, after the last code point), and the count stays known
// only for ASCII-only text.
TEST(U8StringEdit, EraseBetweenIterators) {
    struct Case {
        const char* text;
        int first, last;  // code-point steps from begin()
        const char* bytes;
        std::int64_t cached;  // code_point_count() right after the erase
        std::size_t length;
        bool at_end;
    };
    const Case cases[] = {
        {"abc", 2, 3, "ab", 2, 2, true},
        {"abc", 0, 3, "", 0, 0, true},
        {"abc", 1, 1, "abc", 3, 3, false},
        {"a\u00e9b\u4e2d", 1, 3, "a\u4e2d", -1, 2, false},
        {"\u00e9x", 0, 1, "x", -1, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.first) + ".." + std::to_string(c.last));
        u8string s(c.text);
        auto first = s.begin(), last = s.begin();
        for (int i = 0; i < c.first; ++i) ++first;
        for (int i = 0; i < c.last; ++i) ++last;
        const auto offset = first.base() - s.data();
        const auto at = s.erase(first, last);
        EXPECT_EQ(s.str(), c.bytes);
        EXPECT_EQ(s.code_point_count(), c.cached);
        EXPECT_EQ(s.length(), c.length);
        EXPECT_EQ(at.base() - s.data(), offset);
        EXPECT_EQ(at == s.end(), c.at_end);
    }
    // Iterators of another text, or out of order, change nothing.
    u8string s("abc"), other("xyz");
    EXPECT_THROW(s.erase(other.begin(), other.end()), std::out_of_range);
    auto second = ++s.begin();
    EXPECT_THROW(s.erase(second, s.begin()), std::out_of_range);
    EXPECT_EQ(s.str(), "abc");
}

TEST(U8StringEdit, FailedEditsChangeNothing) {
    struct Case {
        const char* name;
        std::function<u8string()> start;
        std::function<void(u8string&)> edit;
        std::function<void(const std::exception&)> check;
    };
    auto out_of_range_with = [](const char* text) {
        return [text](const std::exception& e) {
            EXPECT_NE(dynamic_cast<const std::out_of_range*>(&e), nullptr);
            EXPECT_STREQ(e.what(), text);
        };
    };
    auto is_std_range = [](const std::exception& e) {
        EXPECT_NE(dynamic_cast<const std::out_of_range*>(&e), nullptr) << e.what();
    };
    auto no_room = [](const std::exception& e) {
        EXPECT_NE(dynamic_cast<const utf8::not_enough_room*>(&e), nullptr) << e.what();
    };
    auto bad_cp = [](std::uint32_t cp) {
        return [cp](const std::exception& e) {
            auto* p = dynamic_cast<const utf8::invalid_code_point*>(&e);
            ASSERT_NE(p, nullptr) << e.what();
            EXPECT_EQ(p->code_point(), cp);
        };
    };
    const Case cases[] = {
        {"insert past end, code points", [] { return u8string("a\u00e9"); },
         [](u8string& s) { s.insert(3, u8string("x")); }, out_of_range_with("u8string insert")},
        {"insert past end, other not ascii", [] { return u8string("ab"); },
         [](u8string& s) { s.insert(3, wide(U"x")); }, out_of_range_with("u8string insert")},
        {"insert past end, bytes", [] { return u8string("abc"); },
         [](u8string& s) { s.insert(4, u8string("x")); }, is_std_range},
        {"erase past end, code points", [] { return u8string("a\u00e9"); },
         [](u8string& s) { s.erase(3, 1); }, no_room},
        {"erase past end, bytes", [] { return u8string("abc"); }, [](u8string& s) { s.erase(4); },
         is_std_range},
        {"replace past end, code points", [] { return u8string("a\u00e9"); },
         [](u8string& s) { s.replace(3, 1, u8string("x")); }, out_of_range_with("u8string replace")},
        {"replace past end, bytes", [] { return u8string("abc"); },
         [](u8string& s) { s.replace(4, 1, u8string("x")); }, is_std_range},
        {"substr past end, bytes", [] { return u8string("abc"); }, [](u8string& s) { (void)s.substr(4); },
         is_std_range},
        {"push surrogate", [] { return u8string("ab"); }, [](u8string& s) { s.push_back(0xD800); },
         bad_cp(0xD800)},
        {"push above unicode", [] { return u8string("\u00e9"); }, [](u8string& s) { s.push_back(0x110000); },
         bad_cp(0x110000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        u8string s = c.start();
        const std::string before = s.str();
        const bool ascii_before = s.ascii_only();
        try {
            c.edit(s);
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            c.check(e);
        }
        EXPECT_EQ(s.str(), before);
        EXPECT_EQ(s.ascii_only(), ascii_before);
    }
}

// ------------------------------------------------------ copy, move and swap

TEST(U8StringValue, CopyKeepsAllThreeFields) {
    u8string counted_text("a\u00e9");
    counted_text.length();
    const u8string uncounted("xyz");
    for (const u8string* src : {static_cast<const u8string*>(&counted_text), &uncounted}) {
        u8string copy(*src);
        EXPECT_EQ(copy.str(), src->str());
        EXPECT_EQ(copy.ascii_only(), src->ascii_only());
        EXPECT_EQ(copy.code_point_count(), src->code_point_count());
        u8string assigned("something else");
        assigned = *src;
        EXPECT_EQ(assigned.str(), src->str());
        EXPECT_EQ(assigned.ascii_only(), src->ascii_only());
        EXPECT_EQ(assigned.code_point_count(), src->code_point_count());
        EXPECT_NE(copy.data(), src->data());
    }
    u8string self("self \u00e9");
    const u8string& alias = self;
    self = alias;
    EXPECT_EQ(self.str(), "self \u00e9");
}

TEST(U8StringValue, MoveLeavesTheSourceEmpty) {
    const std::u32string text = U"long enough to live on the heap: \u00e9\u00e8\u00ea";
    const auto n = static_cast<std::int64_t>(text.size());
    u8string src(text);
    src.length();
    const std::string bytes = src.str();
    u8string moved(std::move(src));
    EXPECT_EQ(moved.str(), bytes);
    EXPECT_FALSE(moved.ascii_only());
    EXPECT_EQ(moved.code_point_count(), n);
    EXPECT_TRUE(src.empty());  // NOLINT(bugprone-use-after-move): the state is specified
    EXPECT_TRUE(src.ascii_only());
    EXPECT_EQ(src.code_point_count(), -1);

    u8string target("old");
    target = std::move(moved);
    EXPECT_EQ(target.str(), bytes);
    EXPECT_EQ(target.code_point_count(), n);
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(moved.ascii_only());
}

TEST(U8StringValue, SwapExchangesEverything) {
    u8string a("a\u00e9");
    a.length();
    u8string b("plain");
    a.swap(b);
    EXPECT_EQ(a.str(), "plain");
    EXPECT_TRUE(a.ascii_only());
    EXPECT_EQ(a.code_point_count(), -1);
    EXPECT_EQ(b.str(), "a\u00e9");
    EXPECT_FALSE(b.ascii_only());
    EXPECT_EQ(b.code_point_count(), 2);
    using std::swap;
    swap(a, b);
    EXPECT_EQ(a.str(), "a\u00e9");
    EXPECT_EQ(a.code_point_count(), 2);
    a.swap(a);
    EXPECT_EQ(a.str(), "a\u00e9");
}

TEST(U8StringValue, EqualityHashAndStreamUseTheBytes) {
    const u8string composed("\u00c5");
    const u8string angstrom("\u212b");
    EXPECT_NE(composed, angstrom);              // different bytes...
    EXPECT_EQ(composed, u8string(U"\u212b"));   // ...but UTF-32 input is normalised
    EXPECT_EQ(u8string("abc"), u8string(U"abc"));
    EXPECT_LT(u8string("a"), u8string("b"));
    EXPECT_LT(u8string("z"), u8string("\u00e9"));
    EXPECT_LT(u8string("\u00e9"), u8string("\U0001F600"));

    std::unordered_set<u8string> set{u8string("x"), u8string(U"x"), u8string("y")};
    EXPECT_EQ(set.size(), 2u);

    std::ostringstream os;
    os << u8string("a\u00e9") << '|' << u8string(std::string("n\0l", 3));
    EXPECT_EQ(os.str(), std::string("a\u00e9|n\0l", 7));

    EXPECT_EQ((u8string("e") + u8string("\u0301")).str(), "\u00e9");
}

}  // namespace
