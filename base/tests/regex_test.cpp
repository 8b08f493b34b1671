#include "base/regex.h"

#include "base/tests/command_output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Oniguruma's error codes (oniguruma.h cannot share a file with the C
// library's <regex.h>, which the test framework includes).
enum : int {
    ONIGERR_MEMORY = -5,
    ONIGERR_MATCH_STACK_LIMIT_OVER = -15,
    ONIGERR_INVALID_ARGUMENT = -30,
    ONIGERR_END_PATTERN_AT_LEFT_BRACE = -100,
    ONIGERR_EMPTY_CHAR_CLASS = -102,
    ONIGERR_PREMATURE_END_OF_CHAR_CLASS = -103,
    ONIGERR_END_PATTERN_AT_ESCAPE = -104,
    ONIGERR_CHAR_CLASS_VALUE_AT_END_OF_RANGE = -110,
    ONIGERR_CHAR_CLASS_VALUE_AT_START_OF_RANGE = -111,
    ONIGERR_TARGET_OF_REPEAT_OPERATOR_NOT_SPECIFIED = -113,
    ONIGERR_TARGET_OF_REPEAT_OPERATOR_INVALID = -114,
    ONIGERR_NESTED_REPEAT_OPERATOR = -115,
    ONIGERR_UNMATCHED_CLOSE_PARENTHESIS = -116,
    ONIGERR_END_PATTERN_WITH_UNMATCHED_PARENTHESIS = -117,
    ONIGERR_INVALID_REPEAT_RANGE_PATTERN = -123,
    ONIGERR_TOO_BIG_NUMBER_FOR_REPEAT_RANGE = -201,
    ONIGERR_UPPER_SMALLER_THAN_LOWER_IN_REPEAT_RANGE = -202,
    ONIGERR_EMPTY_RANGE_IN_CHAR_CLASS = -203,
    ONIGERR_TOO_BIG_BACKREF_NUMBER = -207,
    ONIGERR_INVALID_BACKREF = -208,
    ONIGERR_NUMBERED_BACKREF_OR_CALL_NOT_ALLOWED = -209,
};

using kestrune::regex;
using kestrune::regex_error;

struct span {
    std::int64_t start;
    std::int64_t length;
    bool operator==(const span&) const = default;
};

// The groups our search reports, or nothing when it finds no match.
std::optional<std::vector<span>> our_search(const regex& re, const std::string& text, int kind = 0,
                                            bool whole = false) {
    std::vector<span> groups;
    const bool found = kestrune::regex_search(
        re, text.data(), static_cast<std::int64_t>(text.size()), kind,
        [&](std::int64_t start, std::int64_t length) { groups.push_back({start, length}); }, whole);
    if (!found) {
        return std::nullopt;
    }
    return groups;
}

// Python's re over the same cases: the byte spans of the groups that took
// part, group 0 first, or "-" for no match. Ruby and Python syntax agree on
// the patterns used with it (no newlines in the texts, no full case folding).
std::vector<std::string> python_search(const std::vector<std::pair<std::string, std::string>>& cases,
                                       bool ignore_case, bool whole) {
    char path[] = "/tmp/kt_regex_cases_XXXXXX";
    const int fd = ::mkstemp(path);
    ::close(fd);
    {
        std::ofstream f(path, std::ios::binary);
        for (const auto& [pattern, text] : cases) {
            f << pattern << '\0' << text << '\0';
        }
    }
    const std::string script =
        "import re,sys\n"
        "parts=open(sys.argv[1],'rb').read().decode().split('\\0')[:-1]\n"
        "flags=re.I if sys.argv[2]=='1' else 0\n"
        "whole=sys.argv[3]=='1'\n"
        "b=lambda s,i: len(s[:i].encode())\n"
        "for p,t in zip(parts[0::2],parts[1::2]):\n"
        "  m=re.search(p,t,flags)\n"
        "  if not m or (whole and (m.end()-m.start())!=len(t)): print('-'); continue\n"
        "  print(' '.join('%d:%d'%(b(t,m.start(g)),b(t,m.end(g))-b(t,m.start(g)))\n"
        "        for g in range(m.re.groups+1) if m.start(g)>=0))\n";
    const std::string out = kt_test::command_output("/usr/bin/python3 -c " + kt_test::shell_quote(script) + " " + path +
                                                    (ignore_case ? " 1" : " 0") + (whole ? " 1" : " 0"));
    ::unlink(path);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string as_text(const std::optional<std::vector<span>>& groups) {
    if (!groups) {
        return "-";
    }
    std::string s;
    for (const auto& g : *groups) {
        s += (s.empty() ? "" : " ") + std::to_string(g.start) + ":" + std::to_string(g.length);
    }
    return s;
}

TEST(RegexSearch, AgreesWithPythonOnCommonSyntax) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc", "xxabcxx"},
        {"abc", "xxABCxx"},
        {"a(b)?c", "zac"},
        {"(\\d+)-(\\d+)", "tel 12-345 or 6-7"},
        {"^abc", "abcabc"},
        {"abc$", "abcabc"},
        {"a.c", "a\xC3\xA9" "c"},
        {"(caf\xC3\xA9)s?", "un caf\xC3\xA9 noir"},
        {"colou?r", "the color red"},
        {"(?:ab)+(c|d)", "xxababd"},
        {"[a-f]{2,3}", "zzzbeefy"},
        {"\\bword\\b", "a sword, a word"},
        {"(a)(b)(c)?(d)", "abd"},
        {"x*", "yyy"},
        {"(\\w+)@(\\w+)\\.com", "mail bob@example.com now"},
        {"(.)\\1", "abccd"},
        {"a+?", "aaa"},
        {"foo(?=bar)", "foobaz foobar"},
        {"nothing", "here"},
        {"", ""},
    };
    for (int ignore_case : {0, 1}) {
        for (bool whole : {false, true}) {
            const auto expected = python_search(cases, ignore_case, whole);
            ASSERT_EQ(expected.size(), cases.size());
            for (std::size_t i = 0; i < cases.size(); ++i) {
                const regex re(cases[i].first, ignore_case ? regex::ignore_case : 0);
                EXPECT_EQ(as_text(our_search(re, cases[i].second, 0, whole)), expected[i])
                    << "/" << cases[i].first << "/ on \"" << cases[i].second << "\" ignore_case "
                    << ignore_case << " whole " << whole;
            }
        }
    }
}

TEST(RegexSearch, FilterFlagsMatchAnywhereIgnoringCase) {
    const regex re("abc", 0x80000001);
    EXPECT_TRUE(our_search(re, "xxABCxx"));
    EXPECT_FALSE(our_search(re, "xxABCxx", 0, true));
    EXPECT_TRUE(our_search(re, "ABC", 0, true));
    EXPECT_TRUE(our_search(regex("\xC3\xA9t\xC3\xA9", 0x80000001), "\xC3\x89T\xC3\x89"));
}

TEST(RegexSearch, OptionalGroupThatTookNoPartIsNotReported) {
    const regex re("a(b)?(c)", 0);
    EXPECT_EQ(our_search(re, "xac"), (std::vector<span>{{1, 2}, {2, 1}}));
    EXPECT_EQ(our_search(re, "abc"), (std::vector<span>{{0, 3}, {1, 1}, {2, 1}}));
    const regex only("x(y)?", 0);
    EXPECT_EQ(our_search(only, "x"), (std::vector<span>{{0, 1}}));
}

TEST(RegexSearch, NoCallbackStillAnswers) {
    const regex re("b+", 0);
    const std::string text = "abbbc";
    EXPECT_TRUE(kestrune::regex_search(re, text.data(), 5, 0, nullptr, false));
    EXPECT_FALSE(kestrune::regex_search(re, text.data(), 1, 0, nullptr, false)); // "a" only
}

TEST(RegexSearch, MatchKindsAndOptions) {
    struct row {
        const char* pattern;
        int flags;
        const char* text;
        int kind;
        bool found;
    };
    const row rows[] = {
        {"^abc", 0, "abc", kestrune::match_default, true},
        {"^abc", 0, "abc", kestrune::match_not_bol, false},
        {"abc$", 0, "abc", kestrune::match_not_eol, false},
        {"abc$", 0, "abc", kestrune::match_not_bol, true},
        {"\\Aabc", 0, "abc", 7, true},                      // other kinds: no option
        // Ruby's "$" matches at any line end; single-line makes it \Z, the
        // end of the text (or before a newline that ends it).
        {"abc$", 0, "abc\nx", 0, true},
        {"abc$", regex::single_line, "abc\nx", 0, false},
        {"abc$", regex::single_line, "abc\n", 0, true},
        {"^x", 0, "abc\nx", 0, true},
        {"^x", regex::single_line, "abc\nx", 0, false},
        {"ABC", 0, "abc", 0, false},
        {"ABC", regex::ignore_case, "abc", 0, true},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(our_search(regex(r.pattern, r.flags), r.text, r.kind).has_value(), r.found)
            << r.pattern << " flags " << r.flags << " kind " << r.kind;
    }
}

TEST(RegexSearch, DontCaptureGroupReportsTheWholeMatchOnly) {
    EXPECT_EQ(our_search(regex("(a)(b)", regex::dont_capture_group), "xab"), (std::vector<span>{{1, 2}}));
    EXPECT_EQ(our_search(regex("(a)(b)", 0), "xab"), (std::vector<span>{{1, 2}, {1, 1}, {2, 1}}));
}

// Syntax bits against grep(1): -G reads basic expressions and -E extended
// ones, as POSIX basic, grep and POSIX extended syntax do here.
TEST(RegexSyntax, AgreesWithGrep) {
    struct row {
        int flags;
        const char* grep_mode;
        const char* pattern;
        const char* text;
    };
    const row rows[] = {
        {regex::posix_basic, "-G", "a+", "aa"},
        {regex::posix_basic, "-G", "a+", "xa+y"},
        {regex::posix_basic, "-G", "\\(ab\\)*c", "ababc"},
        {regex::posix_basic, "-G", "(ab)", "(ab)"},
        {regex::posix_basic, "-G", "a\\{2\\}", "xaax"},
        {regex::posix_basic, "-G", "a\\{2\\}", "xax"},
        {regex::grep, "-G", "a\\+", "aa"},
        {regex::grep, "-G", "a\\|b", "b"},
        {regex::grep, "-G", "a+", "aa"},
        {regex::posix_extended, "-E", "a+", "aa"},
        {regex::posix_extended, "-E", "(ab)+c", "xababc"},
        {regex::posix_extended, "-E", "a{2}", "xax"},
        {regex::posix_extended, "-E", "x|y", "y"},
    };
    for (const auto& r : rows) {
        int status = 0;
        kt_test::command_output("printf '%s\\n' " + kt_test::shell_quote(r.text) + " | grep -q " + r.grep_mode +
                                    " -e " + kt_test::shell_quote(r.pattern),
                                &status);
        const bool grep_found = status == 0;
        EXPECT_EQ(our_search(regex(r.pattern, r.flags), r.text).has_value(), grep_found)
            << r.pattern << " on " << r.text << " flags " << r.flags;
    }
}

TEST(RegexSyntax, ExtendedGrepSyntaxIgnoresLayout) {
    const regex re("a b # comment", regex::grep_extended);
    EXPECT_TRUE(our_search(re, "xaby"));
    EXPECT_FALSE(our_search(regex("a b", regex::grep), "ab"));
}

TEST(RegexCompile, ErrorsCarryOnigurumasCodeAndTheirKind) {
    struct row {
        const char* pattern;
        int flags;
        int code;
        int kind;
    };
    const row rows[] = {
        {"a(b", 0, ONIGERR_END_PATTERN_WITH_UNMATCHED_PARENTHESIS, 4},
        {"a)b", 0, ONIGERR_UNMATCHED_CLOSE_PARENTHESIS, 4},
        {"[ab", 0, ONIGERR_PREMATURE_END_OF_CHAR_CLASS, 1},
        {"ab\\", 0, ONIGERR_END_PATTERN_AT_ESCAPE, 2},
        {"(a)\\2", 0, ONIGERR_INVALID_BACKREF, 3},
        {"*a", 0, ONIGERR_TARGET_OF_REPEAT_OPERATOR_NOT_SPECIFIED, 9},
        {"a{99999999}", 0, ONIGERR_TOO_BIG_NUMBER_FOR_REPEAT_RANGE, 9},
        {"[b-a]", 0, ONIGERR_EMPTY_RANGE_IN_CHAR_CLASS, -1},
    };
    for (const auto& r : rows) {
        try {
            regex re(r.pattern, r.flags);
            ADD_FAILURE() << r.pattern << " compiled";
        } catch (const regex_error& e) {
            EXPECT_EQ(e.code(), r.code) << r.pattern;
            EXPECT_EQ(e.kind(), r.kind) << r.pattern;
            EXPECT_STREQ(e.what(), "regex error");
        }
    }
}

TEST(RegexCompile, KindTableCoversEveryListedCode) {
    struct row {
        int code;
        int kind;
    };
    const row rows[] = {
        {ONIGERR_EMPTY_CHAR_CLASS, 1},
        {ONIGERR_PREMATURE_END_OF_CHAR_CLASS, 1},
        {ONIGERR_END_PATTERN_AT_ESCAPE, 2},
        {ONIGERR_TOO_BIG_BACKREF_NUMBER, 3},
        {ONIGERR_INVALID_BACKREF, 3},
        {ONIGERR_NUMBERED_BACKREF_OR_CALL_NOT_ALLOWED, 3},
        {ONIGERR_UNMATCHED_CLOSE_PARENTHESIS, 4},
        {ONIGERR_END_PATTERN_WITH_UNMATCHED_PARENTHESIS, 4},
        {ONIGERR_END_PATTERN_AT_LEFT_BRACE, 5},
        {ONIGERR_CHAR_CLASS_VALUE_AT_END_OF_RANGE, 7},
        {ONIGERR_CHAR_CLASS_VALUE_AT_START_OF_RANGE, 7},
        {ONIGERR_MEMORY, 8},
        {ONIGERR_TARGET_OF_REPEAT_OPERATOR_NOT_SPECIFIED, 9},
        {ONIGERR_TARGET_OF_REPEAT_OPERATOR_INVALID, 9},
        {ONIGERR_NESTED_REPEAT_OPERATOR, 9},
        {ONIGERR_INVALID_REPEAT_RANGE_PATTERN, 9},
        {ONIGERR_TOO_BIG_NUMBER_FOR_REPEAT_RANGE, 9},
        {ONIGERR_UPPER_SMALLER_THAN_LOWER_IN_REPEAT_RANGE, 9},
        {ONIGERR_MATCH_STACK_LIMIT_OVER, 11},
        {ONIGERR_EMPTY_RANGE_IN_CHAR_CLASS, -1},
        {ONIGERR_INVALID_ARGUMENT, -1},
        {-999, -1},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(regex_error::kind_for_code(r.code), r.kind) << r.code;
    }
}

TEST(RegexCompile, UnsupportedEncodingIsRefusedBeforeCompiling) {
    const std::string p = "a";
    for (int encoding : {1, 4, -1}) {
        kestrune::onig_pattern* out = nullptr;
        try {
            regex::compile(&out, p.data(), p.data() + p.size(), 0, encoding);
            ADD_FAILURE() << "encoding " << encoding << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "regex encoding is not supported");
        }
        EXPECT_EQ(out, nullptr);
    }
}

TEST(RegexCompile, Utf16PatternsSearchUtf16Text) {
    struct row {
        int encoding;
        std::string pattern;
        std::string text;
        span match;
    };
    // "b.d" and "abcd" in both byte orders; offsets are in bytes.
    const row rows[] = {
        {regex::utf16le, std::string("b\0.\0d\0", 6), std::string("a\0b\0c\0d\0", 8), {2, 6}},
        {regex::utf16be, std::string("\0b\0.\0d", 6), std::string("\0a\0b\0c\0d", 8), {2, 6}},
    };
    for (const auto& r : rows) {
        kestrune::onig_pattern* compiled = nullptr;
        regex::compile(&compiled, r.pattern.data(), r.pattern.data() + r.pattern.size(), 0, r.encoding);
        ASSERT_NE(compiled, nullptr);
        std::vector<span> groups;
        EXPECT_TRUE(kestrune::regex_search(
            compiled, r.text.data(), static_cast<std::int64_t>(r.text.size()), 0,
            [&](std::int64_t s, std::int64_t l) { groups.push_back({s, l}); }, false));
        EXPECT_EQ(groups, std::vector<span>{r.match});
        regex::free_compiled(compiled);
    }
}

TEST(Regex, KeepsItsPatternAndFlagsAndMoves) {
    regex a(kestrune::u8string("x+"), regex::ignore_case);
    EXPECT_EQ(a.pattern().str(), "x+");
    EXPECT_EQ(a.flags(), regex::ignore_case);
    ASSERT_NE(a.compiled(), nullptr);
    regex b(std::move(a));
    EXPECT_EQ(a.compiled(), nullptr);
    EXPECT_TRUE(our_search(b, "aXXb"));
    EXPECT_FALSE(our_search(a, "aXXb")); // a moved-from pattern matches nothing
    a = std::move(b);
    EXPECT_TRUE(our_search(a, "x"));
}

} // namespace
