// The fuzzer's seed logs (logsift/tests/corpus), decoded as regression cases.
// Each was built by hand for one area of the reader; what it must decode to
// follows from how it was built (see the comments).
#include "decode_support.h"

#include "logsift/decoder.h"

#include <gtest/gtest.h>

namespace {

using namespace logsift_test;

fs::path corpus(const char* name) { return fs::path(VELMORA_SOURCE_DIR) / "logsift" / "tests" / "corpus" / name; }

struct line {
    std::string message;
    unsigned long depth;
    std::string group;
};

std::vector<line> decoded_lines_of(const decode_result& r) {
    std::vector<line> out;
    for (const auto& s : r.records)
        out.push_back({s.entry.message, s.depth, s.entry.group});
    return out;
}

void expect_lines(const decode_result& r, const std::vector<line>& expected) {
    const auto got = decoded_lines_of(r);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].message, expected[i].message);
        EXPECT_EQ(got[i].depth, expected[i].depth);
        EXPECT_EQ(got[i].group, expected[i].group);
    }
}

// Time-zone 3600, names "launch"/"start", then: a text and a 64-bit count;
// an int -5, unsigned 7, 255 as hex, 'A', pi, a char -128 promoted to int;
// a format without arguments; a long record of 40 x.
TEST(DecoderCorpus, Basic) {
    const auto r = decode_path(corpus("basic.tlg"), KT::trace::no_watch | KT::trace::local_time);
    expect_lines(r, {{"copied a.txt: 4096 bytes", 0, ""},
                     {"-5|7|ff|A| 3.14|-128", 0, ""},
                     {"plain 100%% text", 0, ""},
                     {std::string(40, 'x'), 0, ""}});
    EXPECT_EQ(r.records[0].entry.subsystem_name, "launch");
    EXPECT_EQ(r.records[0].entry.event_name, "start");
    EXPECT_EQ(r.records[1].entry.event_name, "6");
    for (const auto& s : r.records)
        EXPECT_EQ(s.entry.tz_offset, 3600);
}

// open A, open B, close B, "inside 1", open C, "deeper", close A (out of
// order), close C, close Z (never opened), "after".
TEST(DecoderCorpus, Groups) {
    const auto r = decode_path(corpus("groups.tlg"), KT::trace::no_watch | KT::trace::collapse_empty_groups);
    expect_lines(r, {{"g::A", 0, ""},
                     {"inside 1", 1, "g::A"},
                     {"g::C", 1, "g::A"},
                     {"deeper", 2, "g::C"},
                     {"g::A", 2, "g::C"},
                     {"g::C", 0, ""},
                     {"g::Z", 0, ""},
                     {"after", 0, ""}});
}

// UTF-16 "e" + combining acute + U+1F600 then 2; "%@ and %.2s" with "obj"
// and UTF-16 "abc".
TEST(DecoderCorpus, Utf16) {
    expect_lines(decode_path(corpus("utf16.tlg")),
                 {{"\xC3\xA9\xF0\x9F\x98\x80=2", 0, ""}, {"obj and ab", 0, ""}});
}

// "first" (24 bytes after the prologue), 16 bytes of 0xFF, "second %d".
TEST(DecoderCorpus, Recovery) {
    const auto r = decode_path(corpus("recovery.tlg"));
    expect_lines(r, {{"first", 0, ""}, {"second 2", 0, ""}});
    EXPECT_EQ(r.diagnostics,
              "Invalid entry (magic). Possible corruption in entry preceding expected entry at offset 40\n"
              "Attempting recovery...\nEntry stream recovered after scanning 16 bytes.\n");
}

// Star widths and precisions of the largest values, then literal ones.
TEST(DecoderCorpus, Widths) {
    const auto r = decode_path(corpus("widths.tlg"));
    ASSERT_EQ(r.records.size(), 2u);
    EXPECT_LE(r.records[0].entry.message.size(), 3 * 4096u + 16);
    EXPECT_EQ(r.records[1].entry.message, std::string(4095, ' ') + "1 abc");
}

// A double reaching a "%c" directive (the star took the char argument):
// its integer part's low byte, also for a value no integer type holds
// (1e300 is a multiple of 256) and for 321.5 (321 = 256 + 65, "A").
TEST(DecoderCorpus, DoubleUnderCharConversion) {
    const auto r = decode_path(corpus("char-double.tlg"));
    ASSERT_EQ(r.records.size(), 2u);
    EXPECT_EQ(r.records[0].entry.message, std::string(1, '\0'));
    EXPECT_EQ(r.records[1].entry.message, "A");
}

}  // namespace
