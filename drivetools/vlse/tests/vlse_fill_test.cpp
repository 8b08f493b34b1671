// Fill schemes and the -u pattern, checked on the buffer the filler makes.
#include "drivetools/vlse/vlse_fill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using vlse::fill_kind;
using vlse::filler;

// A random source that hands out 0xA0, 0xA1, ... so that a test knows
// which "random" byte each pass must use.
struct counting_source {
    std::uint8_t next = 0xA0;
    void operator()(void* buf, std::size_t n) {
        auto* p = static_cast<std::uint8_t*>(buf);
        for (std::size_t i = 0; i < n; ++i) p[i] = next++;
    }
};

TEST(VlseFill, OneByteSchemesWriteTheirBytePerPass) {
    // -1: the next byte of the random source.
    struct row {
        char option;
        int count;
        std::vector<int> bytes;
    };
    const row rows[] = {
        {'z', 1, {0x00}},
        {'s', 1, {-1}},
        {'n', 3, {-1, -1, -1}},
        {'m', 1, {0xF6, 0x00, 0xFF, -1, 0x00, 0xFF, -1}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("-") + r.option);
        const auto* scheme = vlse::scheme_for_option(r.option);
        ASSERT_NE(scheme, nullptr);
        filler fill(scheme->kind, r.count);
        counting_source source;
        fill.set_random_source(std::ref(source));
        ASSERT_EQ(fill.passes(), static_cast<int>(r.bytes.size()));
        EXPECT_EQ(fill.period(), 1u);
        EXPECT_EQ(fill.extra(), 0u);
        int random_seen = 0;
        for (int pass = 1; pass <= fill.passes(); ++pass) {
            std::vector<std::uint8_t> buf(1000, 0x5A);
            ASSERT_EQ(fill.fill(pass, buf.data(), buf.size()), 0);
            int want = r.bytes[pass - 1];
            std::uint8_t expected = want >= 0 ? static_cast<std::uint8_t>(want)
                                              : static_cast<std::uint8_t>(0xA0 + random_seen++);
            EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [&](std::uint8_t b) { return b == expected; }))
                << "pass " << pass;
        }
        std::uint8_t dummy;
        EXPECT_EQ(fill.fill(fill.passes() + 1, &dummy, 1), EINVAL);
    }
}

TEST(VlseFill, GutmannUsesEveryFixedPatternOncePerTarget) {
    // The fixed passes 5 to 31 of the Gutmann method, written out here
    // independently of the table in the code.
    const char* method[] = {"555555", "aaaaaa", "924924", "492492", "249249", "000000", "111111",
                            "222222", "333333", "444444", "555555", "666666", "777777", "888888",
                            "999999", "aaaaaa", "bbbbbb", "cccccc", "dddddd", "eeeeee", "ffffff",
                            "924924", "492492", "249249", "6db6db", "b6db6d", "db6db6"};
    std::multiset<std::string> expected(std::begin(method), std::end(method));

    filler fill(fill_kind::gutmann);
    ASSERT_EQ(fill.passes(), 35);
    ASSERT_EQ(fill.period(), 3u);
    ASSERT_GE(fill.extra(), fill.period() - 1);
    for (int target = 0; target < 2; ++target) {
        std::multiset<std::string> seen;
        for (int pass = 1; pass <= 35; ++pass) {
            std::vector<std::uint8_t> buf(301);
            ASSERT_EQ(fill.fill(pass, buf.data(), buf.size()), 0);
            for (std::size_t i = 3; i < buf.size(); ++i) ASSERT_EQ(buf[i], buf[i % 3]) << "pass " << pass;
            if (pass >= 5 && pass <= 31) {
                char hex[7];
                std::snprintf(hex, sizeof hex, "%02x%02x%02x", buf[0], buf[1], buf[2]);
                seen.insert(hex);
            }
        }
        EXPECT_EQ(seen, expected);
        fill.reset_target();
    }
}

TEST(VlseFill, GutmannRunsOutRatherThanRepeatWithoutReset) {
    filler fill(fill_kind::gutmann);
    std::vector<std::uint8_t> buf(3);
    for (int pass = 5; pass <= 31; ++pass) ASSERT_EQ(fill.fill(pass, buf.data(), buf.size()), 0);
    EXPECT_EQ(fill.fill(5, buf.data(), buf.size()), EAGAIN);
}

TEST(VlseFill, UserPatternArgument) {
    struct row {
        const char* text;
        std::optional<std::vector<std::uint8_t>> bytes;
    };
    const row rows[] = {
        {"1A2B", std::vector<std::uint8_t>{0x1A, 0x2B}},
        {"0x00ff", std::vector<std::uint8_t>{0xFF}},
        {"7", std::vector<std::uint8_t>{0x07}},
        {"0102030405060708", std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}},
        {"10000", std::vector<std::uint8_t>{0x01, 0x00, 0x00}},
        {"0", std::nullopt},
        {"zz", std::nullopt},
        {"", std::nullopt},
        {"123456789ABCDEF012", std::nullopt},  // more than 64 bits
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(vlse::parse_user_pattern(r.text), r.bytes);
    }
}

TEST(VlseFill, UserPatternRepeatsAndContinuesAtAnyPhase) {
    filler fill(fill_kind::user_pattern, 1, std::vector<std::uint8_t>{0x1A, 0x2B, 0x3C});
    ASSERT_EQ(fill.period(), 3u);
    ASSERT_GE(fill.extra(), 2u);
    std::vector<std::uint8_t> buf(512 + fill.extra());
    ASSERT_EQ(fill.fill(1, buf.data(), buf.size()), 0);
    const std::uint8_t want[3] = {0x1A, 0x2B, 0x3C};
    // Writes of 512 bytes starting at (bytes so far) % 3 join up into one
    // unbroken stream.
    std::vector<std::uint8_t> stream;
    for (int w = 0; w < 5; ++w) {
        std::size_t phase = stream.size() % fill.period();
        stream.insert(stream.end(), buf.begin() + phase, buf.begin() + phase + 512);
    }
    for (std::size_t i = 0; i < stream.size(); ++i) ASSERT_EQ(stream[i], want[i % 3]) << i;
}

TEST(VlseFill, UserSchemeWithoutPatternFails) {
    filler fill(fill_kind::user_pattern);
    std::uint8_t b[4];
    EXPECT_EQ(fill.fill(1, b, sizeof b), ENOENT);
}

TEST(VlseFill, EveryOptionHasOneRow) {
    std::set<char> options;
    for (const auto& row : vlse::fill_schemes()) EXPECT_TRUE(options.insert(row.option).second) << row.option;
    EXPECT_EQ(options, (std::set<char>{'h', 'm', 'n', 's', 'u', 'z'}));
}

}  // namespace
