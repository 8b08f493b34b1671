// The bytes that the logger puts into a .tlg file, compared with the bytes
// that the test's own encoder (support/tlg_file.cpp, written from the file
// format) expects.
#include "trace/logger.h"

#include "base/path.h"
#include "platform/foundation/value.h"
#include "support/tlg_file.h"
#include "support/trace_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using KT::trace::logger;
using tlg_test::value;

using tlg_test::now_us;

std::uint64_t bits(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// A logger on a file of its own in a scratch folder.
struct log_file {
    explicit log_file(std::size_t size = 1 << 20, std::uint8_t threshold = 7)
        : path(dir / "t.tlg"),
          log(std::make_unique<logger>(KT::trace::make_nocache_sink(path.string()), nullptr, size, threshold)) {}

    tlg_test::file flushed() {
        logger::flush(log.get(), 1);
        return tlg_test::parse_file(path);
    }

    // The records after the header records that every log begins with.
    std::vector<tlg_test::record> written() {
        tlg_test::file f = flushed();
        std::size_t first = 0;
        while (first < f.records.size() && f.records[first].subsystem == 3)
            ++first;
        return {f.records.begin() + static_cast<std::ptrdiff_t>(first), f.records.end()};
    }

    tlg_test::temp_dir dir;
    std::filesystem::path path;
    std::unique_ptr<logger> log;
};

// Sets TZ for the test's length (the child `date` sees it too).
struct scoped_tz {
    explicit scoped_tz(const char* value) {
        if (const char* old = std::getenv("TZ"))
            saved = old;
        had = std::getenv("TZ") != nullptr;
        if (value)
            ::setenv("TZ", value, 1);
        else
            ::unsetenv("TZ");
    }
    ~scoped_tz() {
        if (had)
            ::setenv("TZ", saved.c_str(), 1);
        else
            ::unsetenv("TZ");
    }
    std::string saved;
    bool had = false;
};

TEST(TraceFormat, FileBeginsWithPrologueAndHeaderRecords) {
    // The time-zone record holds the offset that `date +%z` prints.
    for (const char* tz : {static_cast<const char*>(nullptr), "America/New_York", "Asia/Kolkata", "UTC0",
                           "Pacific/Chatham"}) {
        SCOPED_TRACE(tz ? tz : "TZ unset");
        scoped_tz zone(tz);
        const std::int64_t before = now_us();
        log_file f;
        const std::int64_t after = now_us();
        const tlg_test::bytes data = tlg_test::read_all(f.path);
        // Nothing but the prologue reaches the file before a flush.
        EXPECT_EQ(data, tlg_test::expected_prologue());

        const tlg_test::file parsed = f.flushed();
        ASSERT_FALSE(parsed.records.empty());
        std::size_t next = 0;
        const tlg_test::record& first = parsed.records[0];
        if (!tz && !std::filesystem::exists("/etc/localtime")) {
            // No zone of the machine: the record is left out.
            EXPECT_FALSE(first.subsystem == 3 && first.event == 0);
        } else {
            ASSERT_EQ(first.subsystem, 3);
            ASSERT_EQ(first.event, 0);
            // The offset is a 64-bit count, so a zone west of UTC reads back
            // as a negative number.
            const auto offset = static_cast<std::uint64_t>(static_cast<std::int64_t>(tlg_test::date_utc_offset()));
            EXPECT_EQ(first.body, tlg_test::encode_body(3, 0, 0, "TZOFF=%d", {value::num(offset)}));
            ++next;
        }
        for (const auto& e : tlg_test::builtin_name_records()) {
            ASSERT_LT(next, parsed.records.size());
            const tlg_test::record& r = parsed.records[next++];
            EXPECT_EQ(r.body, tlg_test::encode_body(e.subsystem, e.event, e.level, e.format, e.values))
                << "record " << next - 1 << " " << e.values[1].text;
            EXPECT_GE(r.time, before);
            EXPECT_LE(r.time, after);
        }
        EXPECT_EQ(next, parsed.records.size());
    }
}

struct record_case {
    const char* name;
    std::function<bool(logger&)> write;
    std::string format;
    std::vector<value> expected;
};

std::string repeat(std::size_t n, char c = 'x') { return std::string(n, c); }

std::vector<record_case> record_cases() {
    static const std::string s65600 = [] {
        std::string s;
        for (std::size_t i = 0; i < 65600; ++i)
            s.push_back(static_cast<char>('a' + i % 26));
        return s;
    }();
    static int anchor = 0;
    const ns::Value described(std::string("text value"));
    return {
        {"empty format", [](logger& l) { return l.write(10, 1, 3, ""); }, "", {}},
        {"seven characters", [](logger& l) { return l.write(10, 1, 3, "abcdefg"); }, "abcdefg", {}},
        {"eight characters", [](logger& l) { return l.write(10, 1, 3, "abcdefgh"); }, "abcdefgh", {}},
        {"doubled percent", [](logger& l) { return l.write(10, 1, 3, "100%% sure"); }, "100%% sure", {}},
        {"lone percent at the end", [](logger& l) { return l.write(10, 1, 3, "50%"); }, "50%", {}},
        {"int -5", [](logger& l) { return l.write(10, 2, 3, "%d", -5); }, "%d", {value::num(0xFFFFFFFBull)}},
        {"int64 -5", [](logger& l) { return l.write(10, 2, 3, "%lld", std::int64_t{-5}); }, "%lld",
         {value::num(0xFFFFFFFFFFFFFFFBull)}},
        {"signed char -5 as an int", [](logger& l) { return l.write(10, 2, 3, "%d", static_cast<signed char>(-5)); },
         "%d", {value::num(0xFFFFFFFBull)}},
        {"short -5 as an int", [](logger& l) { return l.write(10, 2, 3, "%hd", static_cast<short>(-5)); }, "%hd",
         {value::num(0xFFFFFFFBull)}},
        {"unsigned char 200", [](logger& l) { return l.write(10, 2, 3, "%u", static_cast<unsigned char>(200)); },
         "%u", {value::num(200)}},
        {"unsigned short 65535",
         [](logger& l) { return l.write(10, 2, 3, "%u", static_cast<unsigned short>(65535)); }, "%u",
         {value::num(65535)}},
        {"bool", [](logger& l) { return l.write(10, 2, 3, "%d", true); }, "%d", {value::num(1)}},
        {"unsigned max", [](logger& l) { return l.write(10, 2, 3, "%u", 0xFFFFFFFFu); }, "%u",
         {value::num(0xFFFFFFFFull)}},
        {"uint64", [](logger& l) { return l.write(10, 2, 3, "%llx", 0x0123456789ABCDEFull); }, "%llx",
         {value::num(0x0123456789ABCDEFull)}},
        {"double", [](logger& l) { return l.write(10, 2, 3, "%.2f", 1.5); }, "%.2f", {value::num(bits(1.5))}},
        {"float as double", [](logger& l) { return l.write(10, 2, 3, "%g", 0.1f); }, "%g",
         {value::num(bits(static_cast<double>(0.1f)))}},
        {"pointer", [](logger& l) { return l.write(10, 2, 3, "%p", static_cast<const void*>(&anchor)); }, "%p",
         {value::num(reinterpret_cast<std::uintptr_t>(&anchor))}},
        {"C string", [](logger& l) { return l.write(10, 3, 3, "<%s>", "abc"); }, "<%s>", {value::str("abc")}},
        {"std::string of 12 bytes", [](logger& l) { return l.write(10, 3, 3, "%s", std::string("hello world!")); },
         "%s", {value::str("hello world!")}},
        {"string_view", [](logger& l) { return l.write(10, 3, 3, "%s", std::string_view("view")); }, "%s",
         {value::str("view")}},
        {"u8string", [](logger& l) { return l.write(10, 3, 3, "%s", kestrune::u8string("d\xC3\xA9j\xC3\xA0")); },
         "%s", {value::str("d\xC3\xA9j\xC3\xA0")}},
        {"path", [](logger& l) { return l.write(10, 3, 3, "%s", kestrune::filesystem::v1::path("/var/log/x")); },
         "%s", {value::str("/var/log/x")}},
        {"exception", [](logger& l) { return l.write(10, 3, 3, "%s", std::runtime_error("boom")); }, "%s",
         {value::str("boom")}},
        {"null object", [](logger& l) { return l.write(10, 3, 3, "%@", nullptr); }, "%@", {value::str("nil")}},
        {"null C string", [](logger& l) { return l.write(10, 3, 3, "%s", static_cast<const char*>(nullptr)); },
         "%s", {value::str("nil")}},
        {"null value", [](logger& l) { return l.write(10, 3, 3, "%@", ns::Value()); }, "%@", {value::str("nil")}},
        {"described value", [described](logger& l) { return l.write(10, 3, 3, "%@", described); }, "%@",
         {value::str(described.description())}},
        {"text with a NUL is cut there",
         [](logger& l) { return l.write(10, 3, 3, "%s|%d", std::string("ab\0cdefghijklmnop", 17), 7); }, "%s|%d",
         {value::str("ab"), value::num(7)}},
        {"mixed slots", [](logger& l) { return l.write(10, 4, 3, "%s=%d (%s)", "key", 42, std::string()); },
         "%s=%d (%s)", {value::str("key"), value::num(42), value::str("")}},
        {"percent inside a conversion", [](logger& l) { return l.write(10, 4, 3, "% %d", 9); }, "% %d",
         {value::num(9)}},
        {"string of 65,600 bytes is cut to 65,527",
         [](logger& l) { return l.write(10, 5, 3, "%s", s65600); }, "%s", {value::str(s65600.substr(0, 65527))}},
        {"string of 65,527 bytes", [](logger& l) { return l.write(10, 5, 3, "%s", repeat(65527)); }, "%s",
         {value::str(repeat(65527))}},
        // 16 + 8 (format) + 0xFFE0 (slot of 0xFFD8 bytes) = 0xFFF8: still short.
        {"short form at exactly 0xFFF8", [](logger& l) { return l.write(10, 5, 3, "%s", repeat(0xFFD8)); }, "%s",
         {value::str(repeat(0xFFD8))}},
        {"long form one slot above", [](logger& l) { return l.write(10, 5, 3, "%s", repeat(0xFFE0)); }, "%s",
         {value::str(repeat(0xFFE0))}},
    };
}

TEST(TraceFormat, RecordsMatchAnIndependentEncoding) {
    for (const record_case& c : record_cases()) {
        SCOPED_TRACE(c.name);
        log_file f;
        const std::int64_t before = now_us();
        EXPECT_TRUE(c.write(*f.log));
        const std::int64_t after = now_us();
        const std::vector<tlg_test::record> records = f.written();
        ASSERT_EQ(records.size(), 1u);
        const tlg_test::record& r = records[0];
        const tlg_test::bytes expected =
            tlg_test::encode_body(r.subsystem, r.event, r.level, c.format, c.expected);
        EXPECT_EQ(r.body.size(), expected.size());
        EXPECT_TRUE(r.body == expected) << "got      " << tlg_test::hex(r.body) << "\nexpected "
                                        << tlg_test::hex(expected);
        EXPECT_EQ(r.values, c.expected);
        EXPECT_GE(r.time, before);
        EXPECT_LE(r.time, after);
    }
}

TEST(TraceFormat, HeaderFormDependsOnTheRecordSize) {
    struct {
        std::size_t text;
        bool long_form;
    } cases[] = {{0xFFD8, false}, {0xFFDF, false}, {0xFFE0, true}, {65600, true}};
    for (const auto& c : cases) {
        log_file f;
        ASSERT_TRUE(f.log->write(7, 7, 3, "%s", repeat(c.text)));
        const auto records = f.written();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].long_form, c.long_form) << c.text;
        // The file offset of every record is a multiple of 8.
        EXPECT_EQ(records[0].offset % 8, 0u);
    }
}

TEST(TraceFormat, ConversionCountMustMatchTheArguments) {
    struct {
        const char* name;
        std::function<void(logger&)> write;
    } cases[] = {
        {"two conversions, one argument", [](logger& l) { l.write(1, 1, 3, "%s %s", "a"); }},
        {"empty format with an argument", [](logger& l) { l.write(1, 1, 3, "", 1); }},
        {"conversion without argument", [](logger& l) { l.write(1, 1, 3, "%d"); }},
        {"doubled percent is no conversion", [](logger& l) { l.write(1, 1, 3, "%%", 1); }},
        {"lone final percent is no conversion", [](logger& l) { l.write(1, 1, 3, "x %", 1); }},
    };
    for (const auto& c : cases) {
        log_file f;
        try {
            c.write(*f.log);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "arg count does not match format specifier count") << c.name;
        }
        EXPECT_TRUE(f.written().empty()) << c.name << ": nothing may be reserved";
    }
}

TEST(TraceFormat, RefusedLevelsLeaveNoTrace) {
    log_file f(1 << 16, 5);
    // Refused before the format is looked at, so a mismatch raises nothing.
    EXPECT_FALSE(f.log->write(1, 1, 6, "%s %s", "only one"));
    EXPECT_FALSE(f.log->write(1, 1, 7, "plain"));
    // A level above 7 would read as damage: never written.
    f.log->set_level_threshold(255);
    EXPECT_FALSE(f.log->write(1, 1, 8, "plain"));
    EXPECT_TRUE(f.written().empty());
}

TEST(TraceFormat, FormatTextOfSixtyFourKiBIsRefused) {
    log_file f;
    const std::string huge(0xFFF8, 'f');
    EXPECT_THROW(f.log->write(1, 1, 3, huge.c_str()), std::invalid_argument);
    const std::string largest(0xFFF7, 'f');
    EXPECT_TRUE(f.log->write(1, 1, 3, largest.c_str()));
    const auto records = f.written();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].body, tlg_test::encode_body(1, 1, 3, largest, {}));
}

}  // namespace
