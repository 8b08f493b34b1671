#include "base/text_utils.h"

#include "base/tests/command_output.h"
#include "base/tests/trace_capture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <iterator>
#include <random>
#include <set>
#include <string>

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/kt_text_utils_XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf " + kt_test::shell_quote(path_)).c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// --- digests and printf ---------------------------------------------------

TEST(DigestHex, MatchesOdOnTheSameBytes) {
    TempDir dir;
    std::mt19937 gen(7);
    for (int round = 0; round < 3; ++round) {
        unsigned char digest[32];
        for (auto& b : digest) {
            b = static_cast<unsigned char>(round == 0 ? &b - digest : gen());
        }
        const std::string file = dir.path() + "/d";
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(digest), 32);
        std::string expected = kt_test::command_output("od -An -v -tx1 " + kt_test::shell_quote(file));
        std::erase_if(expected, [](char c) { return c == ' ' || c == '\n'; });
        EXPECT_EQ(KT::digest_hex(digest), expected);
    }
}

TEST(DigestHex, CountingBytesGiveTheirHexInOrder) {
    unsigned char digest[32];
    for (int i = 0; i < 32; ++i) {
        digest[i] = static_cast<unsigned char>(i);
    }
    const std::string hex = KT::digest_hex(digest);
    ASSERT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.substr(0, 6), "000102");
    EXPECT_EQ(hex.substr(60), "1e1f");
}

TEST(StringPrintf, FormatsLongTextsAsPrintfDoes) {
    const std::string long_text(5000, 'x');
    EXPECT_EQ(KT::string_printf("[%s|%05d|%.2f]", long_text.c_str(), 42, 2.5),
              "[" + long_text + "|00042|2.50]");
    EXPECT_EQ(KT::string_printf("%s", ""), "");
}

TEST(LocalizedString, IsTheEnglishText) {
    EXPECT_EQ(KT::localized_string("Disk not found").str(), "Disk not found");
}

// --- times ---------------------------------------------------------------

// Microsecond times that a date (a double of seconds since 2001) holds
// exactly enough to give back.
TEST(TimeConversions, DatesGiveBackTheirMicroseconds) {
    const std::int64_t times[] = {0,
                                  1,
                                  -1,
                                  999'999,
                                  -999'999,
                                  1'500'000,
                                  -1'500'000,
                                  978'307'200'000'000,    // 2001, the date's own epoch
                                  1'700'000'000'123'457,  // odd microseconds today
                                  -2'208'988'800'000'001, // just before 1900
                                  4'102'444'800'999'999}; // 2100
    for (std::int64_t t : times) {
        EXPECT_EQ(KT::to_time_point(KT::make_CFDate(t)), t) << t;
    }
}

TEST(TimeConversions, DatesHoldTheInstantSince1970) {
    struct row {
        std::int64_t us;
        double seconds_since_1970;
    };
    const row rows[] = {{1'500'000, 1.5}, {-1'500'000, -1.5}, {-500'000, -0.5}, {500'000, 0.5}, {0, 0}};
    for (const auto& r : rows) {
        EXPECT_DOUBLE_EQ(KT::make_CFDate(r.us).timeIntervalSince1970(), r.seconds_since_1970) << r.us;
        EXPECT_EQ(KT::to_time_point(ns::Date::fromUnixTime(r.seconds_since_1970)), r.us);
    }
}

TEST(TimeConversions, TheEndsOfTheRangeSurviveADate) {
    EXPECT_EQ(KT::to_time_point(KT::make_CFDate(KT::unknown_time)), KT::unknown_time);
    EXPECT_EQ(KT::unknown_time, kMin);
    EXPECT_EQ(KT::to_time_point(KT::make_CFDate(kMax)), kMax);
    // Dates that no microsecond count can hold.
    EXPECT_EQ(KT::to_time_point(ns::Date(std::nan(""))), KT::unknown_time);
    EXPECT_EQ(KT::to_time_point(ns::Date(-1e300)), KT::unknown_time);
    EXPECT_EQ(KT::to_time_point(ns::Date(-std::numeric_limits<double>::infinity())), KT::unknown_time);
    EXPECT_EQ(KT::to_time_point(ns::Date(1e300)), kMax);
}

// GNU date splits an instant into whole seconds and nanoseconds the way a
// timespec holds it.
TEST(TimeConversions, TimespecsAreNormalisedAsDateSplitsThem) {
    const std::int64_t times[] = {0, 1, -1, 1'500'000, -1'500'000, -999'999, 1'700'000'000'123'457};
    for (std::int64_t t : times) {
        const timespec ts = KT::to_timespec(t);
        const std::string at = KT::string_printf("@%s%lld.%06lld", t < 0 ? "-" : "",
                                                 static_cast<long long>(std::llabs(t) / 1'000'000),
                                                 static_cast<long long>(std::llabs(t) % 1'000'000));
        const std::string expected = kt_test::command_output("date -u -d " + at + " '+%s %N'");
        EXPECT_EQ(KT::string_printf("%lld %09ld\n", static_cast<long long>(ts.tv_sec), ts.tv_nsec),
                  expected)
            << t;
        EXPECT_GE(ts.tv_nsec, 0);
        EXPECT_LT(ts.tv_nsec, 1'000'000'000);
        EXPECT_EQ(KT::to_time_point(ts), t);
    }
}

TEST(TimeConversions, TimespecRoundTripKeepsTheEnds) {
    for (std::int64_t t : {kMin, kMin + 1, kMax, kMax - 1}) {
        EXPECT_EQ(KT::to_time_point(KT::to_timespec(t)), t) << t;
    }
}

TEST(TimeConversions, TimespecPartsBelowAMicrosecondRoundDown) {
    struct row {
        time_t sec;
        long nsec;
        std::int64_t us;
    };
    const row rows[] = {{0, 999, 0}, {0, 1999, 1}, {-1, 999'999'999, -1}, {-1, 999'999'000, -1},
                        {-2, 500'000'000, -1'500'000}, {-1, 1, -1'000'000}};
    for (const auto& r : rows) {
        timespec ts{};
        ts.tv_sec = r.sec;
        ts.tv_nsec = r.nsec;
        EXPECT_EQ(KT::to_time_point(ts), r.us) << r.sec << " " << r.nsec;
    }
}

// File times set by touch(1) and read back by stat(1), against ours read
// from the same stat buffer.
TEST(TimeConversions, FileTimesAgreeWithStat) {
    TempDir dir;
    const std::string file = dir.path() + "/f";
    for (const char* when : {"@-1.5", "@0.25", "@1700000000.123457", "@-86400.000001"}) {
        ASSERT_EQ(std::system(("touch -d " + std::string(when) + " " + kt_test::shell_quote(file)).c_str()), 0);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        const std::int64_t us = KT::to_time_point(st.st_mtim);
        const std::string theirs = kt_test::command_output("stat -c %.6Y " + kt_test::shell_quote(file));
        const std::string ours = KT::string_printf("%s%lld.%06lld\n", us < 0 ? "-" : "",
                                                   static_cast<long long>(std::llabs(us) / 1'000'000),
                                                   static_cast<long long>(std::llabs(us) % 1'000'000));
        EXPECT_EQ(ours, theirs) << when;
    }
}

// --- property-list values ----------------------------------------------------

TEST(CfDescription, NamesNullStringsAndOtherValues) {
    EXPECT_EQ(KT::cf_description(ns::Value()).str(), "nil");
    EXPECT_EQ(KT::cf_description(ns::Value("plain \"text\"")).str(), "plain \"text\"");
    EXPECT_EQ(KT::cf_description(ns::Value("")).str(), "");
    const ns::Value number(42);
    EXPECT_EQ(KT::cf_description(number).str(), number.description());
    const ns::Value dict(ns::Dict{{"k", 1}});
    EXPECT_EQ(KT::cf_description(dict).str(), dict.description());
}

TEST(CfTypeName, EveryTypeHasItsOwnName) {
    const ns::Value::Type types[] = {ns::Value::Type::Null,  ns::Value::Type::Boolean, ns::Value::Type::Integer,
                                     ns::Value::Type::Real,  ns::Value::Type::String,  ns::Value::Type::Data,
                                     ns::Value::Type::Date,  ns::Value::Type::Array,   ns::Value::Type::Dict};
    std::set<std::string> names;
    for (auto t : types) {
        const std::string name = KT::cf_type_name(t).str();
        EXPECT_FALSE(name.empty());
        names.insert(name);
    }
    EXPECT_EQ(names.size(), std::size(types));
    EXPECT_EQ(KT::cf_type_name(ns::Value::Type::String).str(), "string");
}

TEST(CfStringCopyCString, CopiesStringsOnly) {
    char* copy = KTCFStringCopyCString(ns::Value("caf\xC3\xA9"));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "caf\xC3\xA9");
    std::free(copy);
    EXPECT_EQ(KTCFStringCopyCString(ns::Value(3)), nullptr);
    EXPECT_EQ(KTCFStringCopyCString(ns::Value()), nullptr);
}

struct safe_get_case {
    const char* name;
    const char* key;
    ns::Value::Type expected;
    bool found;
    bool traced;
};

void PrintTo(const safe_get_case& c, std::ostream* os) { *os << c.name; }

class SafeGet : public ::testing::TestWithParam<safe_get_case> {};

TEST_P(SafeGet, ReturnsOnlyValuesOfTheExpectedType) {
    const auto& c = GetParam();
    const ns::Dict dict{{"name", "disk0"}, {"size", 500}, {"ratio", 0.5}, {"flag", true}};
    kt_test::trace_capture capture;
    const ns::Value* v = KT::safe_get(&dict, c.key, c.expected);
    const auto records = capture.records();
    EXPECT_EQ(v != nullptr, c.found);
    if (v) {
        EXPECT_EQ(v, dict.find(c.key)); // a pointer into the dictionary
    }
    ASSERT_EQ(records.size(), c.traced ? 1u : 0u);
    if (c.traced) {
        const auto& r = records[0];
        EXPECT_EQ(r.subsystem, 0);
        EXPECT_EQ(r.event, 0);
        EXPECT_EQ(r.level, 1);
        EXPECT_EQ(r.format, "Invalid value type for key %s. Expecting %s, got %s.");
        ASSERT_EQ(r.texts.size(), 3u);
        EXPECT_EQ(r.texts[0], c.key);
        EXPECT_EQ(r.texts[1], KT::cf_type_name(c.expected).str());
        EXPECT_EQ(r.texts[2], KT::cf_type_name(dict.find(c.key)->type()).str());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SafeGet,
    ::testing::Values(safe_get_case{"string", "name", ns::Value::Type::String, true, false},
                      safe_get_case{"string_for_number", "size", ns::Value::Type::String, false, true},
                      safe_get_case{"integer", "size", ns::Value::Type::Integer, true, false},
                      safe_get_case{"real_as_number", "ratio", ns::Value::Type::Integer, true, false},
                      safe_get_case{"integer_as_real", "size", ns::Value::Type::Real, true, false},
                      safe_get_case{"number_for_boolean", "flag", ns::Value::Type::Integer, false, true},
                      safe_get_case{"dict_for_string", "name", ns::Value::Type::Dict, false, true},
                      safe_get_case{"absent", "missing", ns::Value::Type::String, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SafeGetNullDictionary, ReturnsNullAndTracesIt) {
    kt_test::trace_capture capture;
    EXPECT_EQ(KT::safe_get(nullptr, "name", ns::Value::Type::String), nullptr);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 1);
    EXPECT_EQ(records[0].subsystem, 0);
    EXPECT_EQ(records[0].format, "%s: NULL ARG");
    EXPECT_EQ(records[0].texts, std::vector<std::string>{"safe_get"});
}

TEST(SafeGetWithoutTraceLog, StillAnswers) {
    const ns::Dict dict{{"size", 500}};
    EXPECT_EQ(KT::safe_get(&dict, "size", ns::Value::Type::String), nullptr);
    EXPECT_EQ(KT::safe_get(nullptr, "size", ns::Value::Type::String), nullptr);
}

} // namespace
