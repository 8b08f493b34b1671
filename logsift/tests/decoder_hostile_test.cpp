// Decoding logs built by hand: bad prologues, truncated files, damage in the
// middle (recovery), malformed records and argument slots, formats with
// huge widths, and the integer reading rule.
#include "decode_support.h"

#include "logsift/decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

#include <utf8.h>

namespace {

using namespace logsift_test;

// What a decode left behind, also when it failed.
struct outcome {
    std::string output;  // lines written before the end or the failure
    std::string diagnostics;
    bool failed = false;
    std::string error;
    std::function<bool(const std::exception&)> is_a;  // kept for the type check
    const std::type_info* type = nullptr;
    std::vector<KT::trace::decoded_entry> records;
};

outcome run(const std::string& bytes, std::uint64_t options = KT::trace::no_watch) {
    outcome o;
    std::istringstream in(bytes);
    std::ostringstream out, diag;
    try {
        KT::trace::decode_stream(
            in,
            [&o](const KT::trace::decoded_entry& e, unsigned long) {
                o.records.push_back(e);
                return e.message;
            },
            options, out, diag);
    } catch (const std::exception& e) {
        o.failed = true;
        o.error = e.what();
        o.type = &typeid(e);
    }
    o.output = out.str();
    o.diagnostics = diag.str();
    return o;
}

std::string ok_record(const std::string& text) { return record(1000, 0, 3, payload(text)); }

// --- prologue -----------------------------------------------------------------

TEST(DecodeHostile, Prologue) {
    struct row {
        const char* title;
        std::string bytes;
        const char* error;  // null: decodes
    };
    const row rows[] = {
        {"empty input", "", "Failed to read prologue."},
        {"ten bytes", prologue().substr(0, 10), "Failed to read prologue."},
        {"byte order", prologue(2, 0, 8, 1, 0xD2040000u),
         "File was written with a different byte order (not supported yet)."},
        {"magic", prologue(2, 0, 8, 1, 1234, "KTTX"), "Unknown prologue magic."},
        {"version 3", prologue(3), "Unknown prologue version."},
        {"version 0", prologue(0), "Unknown prologue version."},
        {"pointer size 16", prologue(2, 0, 16), "Invalid prologue (ptr size)."},
        {"version 1", prologue(1), nullptr},
        {"pointer size 4", prologue(2, 0, 4), nullptr},
        {"prologue alone", prologue(), nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.title);
        const outcome o = run(r.bytes);
        if (r.error) {
            EXPECT_TRUE(o.failed);
            EXPECT_EQ(o.error, r.error);
            EXPECT_EQ(*o.type, typeid(std::invalid_argument));
        } else {
            EXPECT_FALSE(o.failed) << o.error;
            EXPECT_TRUE(o.records.empty());
        }
    }
}

// --- truncation ---------------------------------------------------------------

TEST(DecodeHostile, TruncatedAnywhereGivesTheCompleteRecordsAndReportsTheCut) {
    // Five short records of 32 bytes, then one long record of 24 + 24 bytes.
    std::string log = prologue();
    std::vector<std::size_t> ends{log.size()};
    for (int i = 0; i < 5; ++i) {
        log += record(1000, 0, 3, payload("r%d").number(static_cast<std::uint64_t>(i)));
        ends.push_back(log.size());
    }
    log += record(1000, 0, 3, payload("long %s").text("x"), 1'700'000'000'000'000ull, true);
    ends.push_back(log.size());
    for (std::size_t cut = 16; cut <= log.size(); ++cut) {
        SCOPED_TRACE(cut);
        const outcome o = run(log.substr(0, cut));
        // Where the last record that is there whole ends, and so where the
        // cut one begins.
        const auto last_whole = std::prev(std::upper_bound(ends.begin(), ends.end(), cut));
        const std::size_t whole_end = *last_whole;
        const auto complete = static_cast<std::size_t>(last_whole - ends.begin());
        ASSERT_EQ(o.records.size(), complete);
        if (complete == 6) {
            EXPECT_EQ(o.records.back().message, "long x");
        }
        if (whole_end == cut) {
            EXPECT_FALSE(o.failed) << o.error;
            EXPECT_EQ(o.diagnostics, "");
            continue;
        }
        const std::string damage =
            "Invalid entry (magic). Possible corruption in entry preceding expected entry at offset " +
            std::to_string(whole_end);
        const bool header_whole = cut - whole_end >= 16;
        ASSERT_TRUE(o.failed);
        EXPECT_EQ(o.error, damage);
        EXPECT_EQ(*o.type, typeid(std::runtime_error));
        EXPECT_EQ(o.diagnostics, damage + "\nAttempting recovery...\n" +
                                     (header_whole ? "Entry stream recovery failed after scanning 0 bytes.\n"
                                                   : "Entry stream recovery not possible after scanning 0 bytes.\n"));
    }
}

TEST(DecodeHostile, RecordsHeldBackByGroupCollapsingComeOutBeforeTheCutIsReported) {
    // A group opens, a record inside it, then a second group opens and the
    // log is cut inside the next record: the held group-open record is a
    // whole record and is handed out before the decode fails.
    const std::string whole = prologue() + record(2, 1, 3, payload("g::A")) + ok_record("inside") +
                              record(2, 1, 3, payload("g::B"));
    const std::string cut_record = ok_record("never seen").substr(0, 20);
    for (const std::uint64_t flags : {std::uint64_t{0}, KT::trace::collapse_empty_groups}) {
        SCOPED_TRACE(flags);
        const outcome o = run(whole + cut_record, KT::trace::no_watch | flags);
        ASSERT_EQ(o.records.size(), 3u);
        EXPECT_EQ(o.records[0].message, "g::A");
        EXPECT_EQ(o.records[1].message, "inside");
        EXPECT_EQ(o.records[2].message, "g::B");
        ASSERT_TRUE(o.failed);
        EXPECT_EQ(o.error, "Invalid entry (magic). Possible corruption in entry preceding expected entry at offset " +
                               std::to_string(whole.size()));
    }
}

// --- damage and recovery ---------------------------------------------------------

TEST(DecodeHostile, RecoveryFindsTheNextEntry) {
    struct row {
        std::size_t garbage;  // bytes of 0xFF between the two entries
        std::uint64_t skipped;
    };
    const std::string first = ok_record("first");  // 24 bytes, so the damage starts at 40
    for (const row r : {row{8, 0}, row{16, 16}, row{24, 16}, row{40, 32}}) {
        SCOPED_TRACE(r.garbage);
        const std::string log = prologue() + first + std::string(r.garbage, '\xFF') + ok_record("second");
        const outcome o = run(log);
        EXPECT_FALSE(o.failed) << o.error;
        EXPECT_EQ(o.output, "first\nsecond\n");
        EXPECT_EQ(o.diagnostics,
                  "Invalid entry (magic). Possible corruption in entry preceding expected entry at offset 40\n"
                  "Attempting recovery...\n"
                  "Entry stream recovered after scanning " +
                      std::to_string(r.skipped) + " bytes.\n");
    }
}

TEST(DecodeHostile, RecoveryGivesUp) {
    const std::string head = prologue() + ok_record("first");
    const std::string damage =
        "Invalid entry (magic). Possible corruption in entry preceding expected entry at offset 40";
    struct row {
        const char* title;
        std::string tail;
        const char* last_line;
    };
    const row rows[] = {
        {"too much damage", std::string(20000, '\xFF'),
         "Entry stream recovery not possible after scanning 16384 bytes.\n"},
        {"input ends while scanning", std::string(40, '\xFF'),
         "Entry stream recovery not possible after scanning 16 bytes.\n"},
        // A plausible header whose payload is not there.
        {"recovered header is cut",
         std::string(16, '\xFF') + record(1000, 0, 3, payload("0123456789012345678901234567890")).substr(0, 30),
         "Entry stream recovery failed after scanning 16 bytes.\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.title);
        const outcome o = run(head + r.tail);
        EXPECT_TRUE(o.failed);
        EXPECT_EQ(o.error, damage);
        EXPECT_EQ(*o.type, typeid(std::runtime_error));
        EXPECT_EQ(o.output, "first\n");
        EXPECT_EQ(o.diagnostics, damage + "\nAttempting recovery...\n" + r.last_line);
    }
}

TEST(DecodeHostile, LevelAboveSevenIsDamage) {
    const std::string log =
        prologue() + ok_record("first") + record(1000, 0, 9, payload("bad")) + ok_record("second");
    const outcome o = run(log);
    EXPECT_FALSE(o.failed) << o.error;
    EXPECT_EQ(o.output, "first\nsecond\n");
    EXPECT_NE(o.diagnostics.find("Entry stream recovered after scanning 16 bytes."), std::string::npos);
}

// --- malformed records --------------------------------------------------------------

struct malformed {
    const char* title;
    std::string entry;
    std::string error;
    const std::type_info* type;
    std::uint8_t text_flag = 0;
};

std::string long_header(std::uint32_t length) {
    std::string s;
    put_u64(s, 1'700'000'000'000'000ull);
    put_u16(s, 1000);
    put_u16(s, 0);
    put_u16(s, 0);
    s.push_back(3);
    s.push_back(static_cast<char>(0xAA));
    put_u32(s, length);
    put_u32(s, 0);
    return s;
}

TEST(DecodeHostile, MalformedRecordsFailWithTheirReason) {
    const std::string corrupt = "argstack corruption, invalid offset, potential unterminated string";
    const malformed rows[] = {
        {"two conversions, one slot", record(1000, 0, 3, payload("%d %d").number(1)), "argstack entries missing!",
         &typeid(std::range_error)},
        {"text slot uses the whole area", record(1000, 0, 3, payload("%s %d").text("abcdefghijk")),
         "argstack entries missing!", &typeid(std::range_error)},
        {"no conversion letter", record(1000, 0, 3, payload("abc %5").number(1)),
         "Entry contains an invalid format specifier.", &typeid(std::runtime_error)},
        {"%@ kept as written", record(1000, 0, 3, payload("%@").text("x")),
         "Entry contains an invalid format specifier.", &typeid(std::runtime_error), 1},
        {"payload not a multiple of 8", record(1000, 0, 3, std::string("abc\0\0\0\0\0\0\0\0\0", 12)),
         "entry data size is not aligned!", &typeid(std::runtime_error)},
        {"text argument without its NUL", record(1000, 0, 3, payload("%s").raw("abcdefgh")), corrupt,
         &typeid(std::logic_error)},
        {"UTF-16 argument without its zero unit",
         record(1000, 0, 3, payload("%s").utf16(u"abcd", false)), corrupt, &typeid(std::logic_error)},
        {"format without its NUL", record(1000, 0, 3, std::string("abcdefgh")),
         "Entry format text is not terminated.", &typeid(std::runtime_error)},
        {"long entry of length 0", long_header(0), "Invalid entry size: 0", &typeid(std::runtime_error)},
        {"long entry over 512 MiB", long_header(0x20000001), "Invalid entry size: 536870913",
         &typeid(std::runtime_error)},
        {"long entry over the buffer", long_header(0x200000), "Read buf too small", &typeid(std::runtime_error)},
    };
    for (const auto& r : rows) {
        // A record of a level that is not shown fails as any other.
        for (const bool hidden : {false, true}) {
            SCOPED_TRACE(std::string(r.title) + (hidden ? ", level hidden" : ""));
            const outcome o = run(prologue(2, r.text_flag) + ok_record("before") + r.entry + ok_record("after"),
                                  KT::trace::with_hidden_levels(KT::trace::no_watch, hidden ? 1u << 3 : 0u));
            EXPECT_TRUE(o.failed);
            EXPECT_EQ(o.error, r.error);
            ASSERT_NE(o.type, nullptr);
            EXPECT_EQ(*o.type, *r.type);
            EXPECT_EQ(o.output, hidden ? "" : "before\n");
        }
    }
}

TEST(DecodeHostile, FormatTextRulesWithoutArguments) {
    struct row {
        const char* title;
        std::string entry;
        std::string message;
    };
    const row rows[] = {
        {"%% stays doubled without arguments", record(1000, 0, 3, payload("50%% done")), "50%% done"},
        {"conversions without arguments are text", record(1000, 0, 3, payload("%d of %s")), "%d of %s"},
        {"empty payload", record(1000, 0, 3, std::string()), ""},
        {"lone % at the end is text", record(1000, 0, 3, payload("%d%").number(4)), "4%"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.title);
        const outcome o = run(prologue() + r.entry);
        EXPECT_FALSE(o.failed) << o.error;
        ASSERT_EQ(o.records.size(), 1u);
        EXPECT_EQ(o.records[0].message, r.message);
    }
}

// --- the integer rule ------------------------------------------------------------

TEST(DecodeHostile, IntegersAreReadByTheirConversion) {
    struct row {
        const char* format;
        std::uint64_t slot;
        const char* expected;  // what printf gives for the value the writer stored
    };
    double half = 0.5;
    std::uint64_t half_bits;
    std::memcpy(&half_bits, &half, sizeof half_bits);
    const row rows[] = {
        {"%d", 0xFF, "255"},
        {"%d", 0x80, "128"},
        {"%d", 0xFFFFFFFFFFFFFFFFull, "-1"},
        {"%x", 0xFFFFFFFFFFFFFFFFull, "ffffffffffffffff"},
        {"%d", 0xFFFFFFFBull, "-5"},  // int -5
        {"%u", 0xFFFFFFFBull, "4294967291"},
        {"%lld", 0xFFFFFFFFFFFFFFFBull, "-5"},
        {"%lld", 0xFFFFFFFBull, "4294967291"},
        {"%d", 0x100000000ull, "4294967296"},  // a 64-bit value under %d
        {"%hhd", 0xFFFFFF80ull, "-128"},  // a char -128, promoted to int
        {"%hhu", 0xC8, "200"},
        {"%hd", 0xFFFFFED4ull, "-300"},
        {"%hu", 0xFFFF, "65535"},
        {"%i", 0, "0"},
        {"%x", 0, "0"},
        {"%o", 8, "10"},
        {"%X", 0xABC, "ABC"},
        {"%c", 0x41, "A"},
        {"%p", 0x7fff0000ull, "7fff0000"},
        {"%f", half_bits, "0.500000"},
    };
    for (std::uint8_t int_flag : {0, 1}) {
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(r.format) + " flag " + std::to_string(int_flag));
            const outcome o = run(prologue(2, 0, 8, int_flag) + record(1000, 0, 3, payload(r.format).number(r.slot)));
            EXPECT_FALSE(o.failed) << o.error;
            ASSERT_EQ(o.records.size(), 1u);
            EXPECT_EQ(o.records[0].message, r.expected);
        }
    }
}

// --- UTF-16 text slots -------------------------------------------------------------

TEST(DecodeHostile, Utf16Text) {
    struct row {
        const char* title;
        std::string format;
        std::u16string units;
        std::string expected;
    };
    const row rows[] = {
        {"plain", "%s|", u"abc", "abc|"},
        {"decomposed text is composed", "%s", u"e\u0301", "\xC3\xA9"},
        {"surrogate pair", "%s", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"precision counts bytes", "%.1s", u"\u00E9", "\xC3"},
        {"followed by a number", "%s=%d", u"n", "n=7"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.title);
        payload p(r.format);
        p.utf16(r.units);
        if (r.format.find("%d") != std::string::npos)
            p.number(7);
        const outcome o = run(prologue() + record(1000, 0, 3, p));
        EXPECT_FALSE(o.failed) << o.error;
        ASSERT_EQ(o.records.size(), 1u);
        EXPECT_EQ(o.records[0].message, r.expected);
    }

    const outcome bad = run(prologue() + record(1000, 0, 3, payload("%s").utf16(u"a\xD800" u"b")));
    EXPECT_TRUE(bad.failed);
    ASSERT_NE(bad.type, nullptr);
    EXPECT_EQ(*bad.type, typeid(utf8::invalid_utf16));
}

// --- widths and precisions from the file ---------------------------------------------

TEST(DecodeHostile, HugeWidthsAndPrecisionsAreCut) {
    struct row {
        const char* title;
        std::string format;
        std::vector<std::uint64_t> slots;
        std::size_t max_size;
        std::string ends_with;
    };
    double one = 1.0;
    std::uint64_t one_bits;
    std::memcpy(&one_bits, &one, sizeof one_bits);
    const row rows[] = {
        {"star width", "%*d|%d", {2000000000, 7}, 4097, "7|"},
        {"negative star width", "%*d|%d", {0x80000000ull, 7}, 4097, " |"},
        {"literal width", "%2147483647d", {5}, 4096, "5"},
        {"literal width past long", "%99999999999999999999999d", {5}, 4096, "5"},
        {"literal precision", "%.2147483647f", {one_bits}, 4098, "0"},
        {"star precision", "%.*d%d", {0x7FFFFFFF, 3}, 4096, "3"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.title);
        payload p(r.format);
        for (auto s : r.slots)
            p.number(s);
        const outcome o = run(prologue() + record(1000, 0, 3, p));
        EXPECT_FALSE(o.failed) << o.error;
        ASSERT_EQ(o.records.size(), 1u);
        const std::string& m = o.records[0].message;
        EXPECT_LE(m.size(), r.max_size);
        EXPECT_GE(m.size(), r.ends_with.size());
        EXPECT_EQ(m.substr(m.size() - std::min(m.size(), r.ends_with.size())), r.ends_with);
    }
}

TEST(DecodeHostile, ManyHugeDirectivesStayBounded) {
    // 8000 directives, each asking for the widest padding, in a long record.
    for (const char* directive : {"%*d", "%999999d", "%.999999f"}) {
        SCOPED_TRACE(directive);
        std::string format;
        for (int i = 0; i < 8000; ++i)
            format += directive;
        payload p(format);
        for (int i = 0; i < 16000; ++i)
            p.number(0x7FFFFFFF);
        const outcome o = run(prologue() + record(1000, 0, 3, p.bytes(), 1, true));
        EXPECT_FALSE(o.failed) << o.error;
        ASSERT_EQ(o.records.size(), 1u);
        EXPECT_LT(o.records[0].message.size(), std::size_t{4} << 20);
    }
}

// --- start near the end on damaged input -------------------------------------------------

TEST(DecodeHostile, StartNearEndOnDamagedHeaders) {
    struct row {
        const char* title;
        std::string tail;
        const char* error;
    };
    const row rows[] = {
        {"bad marker", std::string(16, '\xFF') + ok_record("x"), "Invalid entry (magic)"},
        {"long header without its length", long_header(64).substr(0, 20), "Invalid xentry"},
        {"long header with a bad length", long_header(0) + ok_record("x"), "Invalid entry size: 0"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.title);
        const outcome o =
            run(prologue() + ok_record("a") + r.tail, KT::trace::no_watch | KT::trace::start_near_end);
        EXPECT_TRUE(o.failed);
        EXPECT_EQ(o.error, r.error);
        EXPECT_EQ(o.output, "");
    }
}

}  // namespace
