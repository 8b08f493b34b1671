// The text line of a record: time stamps against GNU date, tags, colour
// escapes, indentation, and the counts written in the environment's locale
// against coreutils printf.
#include "logsift/lib/format_line.h"

#include "cli_support.h"

#include <gtest/gtest.h>

#include <clocale>
#include <limits>
#include <regex>
#include <sstream>

namespace {

using KT::trace::decoded_entry;
using logcli_test::quoted;
using logcli_test::shell;

const std::string esc = "\x1b";

decoded_entry make_entry(std::uint64_t time, std::uint16_t subsystem, std::uint16_t event, std::uint8_t level,
                         std::string message, std::string subsystem_name = {}, std::string event_name = {}) {
    decoded_entry e;
    e.time = time;
    e.subsystem = subsystem;
    e.event = event;
    e.level = level;
    e.message = std::move(message);
    e.subsystem_name = std::move(subsystem_name);
    e.event_name = std::move(event_name);
    return e;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// GNU date shows the same instant: UTC with "Z", or in a zone of a fixed
// offset (POSIX TZ writes the offset with the opposite sign).
std::string date_oracle(std::uint64_t us, std::int64_t offset) {
    const std::string when = "@" + std::to_string(us / 1'000'000) + "." + [&] {
        std::string f = std::to_string(us % 1'000'000);
        return std::string(6 - f.size(), '0') + f;
    }();
    if (offset == 0)
        return trimmed(shell("date -u -d " + quoted(when) + " +%Y-%m-%dT%H:%M:%S.%6NZ"));
    const std::int64_t west = -offset;
    const char sign = west < 0 ? '-' : '+';
    const std::int64_t a = west < 0 ? -west : west;
    char tz[32];
    std::snprintf(tz, sizeof tz, "XXX%c%02lld:%02lld", sign, static_cast<long long>(a / 3600),
                  static_cast<long long>(a / 60 % 60));
    return trimmed(shell(std::string("TZ=") + tz + " date -d " + quoted(when) + " +%Y-%m-%dT%H:%M:%S.%6N%:z"));
}

TEST(FormatTime, AgreesWithGnuDate) {
    struct sample {
        std::uint64_t us;
        std::int64_t offset;
    };
    const sample samples[] = {
        {1'709'296'496'789'012ull, 0},        // 2024-03-01T12:34:56.789012Z
        {1'709'296'496'789'012ull, 7200},     // the same, two hours east
        {1'709'296'496'789'012ull, -16200},   // four and a half hours west
        {951'782'400'000'001ull, 0},          // 2000-02-29, a leap day of a century
        {4'107'542'399'999'999ull, 0},        // the last microsecond of 2099
        {1'000'000ull, 0},                    // one second after the epoch
        {1'704'067'199'500'000ull, 3600},     // new year only in local time
        {1'704'067'200'000'000ull, -3600},    // ... and back into the old year
        {1'700'000'000'000'000ull, 20700},    // +05:45
        // Stamps in turn within one second, across its edges, in another
        // zone, and before the epoch in local time: the text of the last
        // second is reused only for its own second and zone.
        {1'709'296'496'789'012ull, 0},
        {1'709'296'496'000'000ull, 0},
        {1'709'296'496'999'999ull, 0},
        {1'709'296'497'000'000ull, 0},
        {1'709'296'496'999'999ull, 0},
        {1'709'296'495'999'999ull, 0},
        {1'709'296'495'999'999ull, 3600},
        {0ull, -3600},
        {500'000ull, -3600},
        {999'999ull, -3600},
        {1'000'000ull, -3600},
    };
    for (const sample& s : samples) {
        SCOPED_TRACE(std::to_string(s.us) + " offset " + std::to_string(s.offset));
        const std::string expected = date_oracle(s.us, s.offset);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(KT::trace::format_time(s.us, s.offset), expected);
    }
}

TEST(FormatTime, NonsenseFromADamagedLogStillGivesAStamp) {
    // Time and offset are read from the file: any 64-bit values.
    const std::regex stamp(R"(^-?\d{4,}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(Z|[+-]\d{2,}:\d\d)$)");
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    const std::int64_t small = std::numeric_limits<std::int64_t>::min();
    for (std::uint64_t t : {std::uint64_t{0}, std::uint64_t{1}, ~std::uint64_t{0}, std::uint64_t{1} << 63})
        for (std::int64_t offset : {std::int64_t{0}, big, small, std::int64_t{-1}, std::int64_t{86400} * 400})
            EXPECT_TRUE(std::regex_match(KT::trace::format_time(t, offset), stamp))
                << t << " " << offset << " " << KT::trace::format_time(t, offset);
}

TEST(FormatTag, ByKindOfRecord) {
    struct row {
        decoded_entry e;
        const char* tag;
    };
    const row rows[] = {
        {make_entry(1, 1007, 5, 1, "x", "launch", "start"), "[E:launch:start]"},
        {make_entry(1, 1007, 5, 3, "x", "1007", "5"), "[I:1007:5]"},
        {make_entry(1, 1, 0, 2, "sz=1", "self", "drop"), "[W:self:drop]"},
        {make_entry(1, 1007, 0, 3, "x", "launch", ""), "[I:launch:]"},
        {make_entry(1, 0, 0, 3, "x"), "[I::]"},
        {make_entry(1, 0, 0, 9, "x"), "[D::]"},
        {make_entry(1, 0, 0, 0, "TZOFF=3600"), "[R::]"},
        {make_entry(1, 2, 1, 0, "g::work"), "[G::]"},
        {make_entry(1, 0, 0, 7, "x"), "[T::]"},
    };
    for (const row& r : rows)
        EXPECT_EQ(KT::trace::format_tag(r.e), r.tag) << r.e.message;
}

TEST(FormatLine, ColourIndentationAndBody) {
    const std::uint64_t t = 1'709'296'496'789'012ull;
    const std::string stamp = "2024-03-01T12:34:56.789012Z";
    KT::trace::record_filter none;
    struct row {
        decoded_entry e;
        unsigned long depth;
        bool colour;
        std::string line;
    };
    decoded_entry in_group = make_entry(t, 2, 1, 0, "g::work");
    in_group.group = "g::outer";
    const row rows[] = {
        {make_entry(t, 1007, 5, 1, "hello", "launch", "start"), 2, true,
         "|| " + esc + "[31m" + stamp + " [E:launch:start] hello" + esc + "[0m"},
        {make_entry(t, 1007, 5, 3, "hello", "launch", "start"), 2, true, "|| " + stamp + " [I:launch:start] hello"},
        {make_entry(t, 1007, 5, 5, "hello", "launch", "start"), 0, true, stamp + " [V:launch:start] hello"},
        {make_entry(t, 1007, 5, 1, "hello", "launch", "start"), 0, false, stamp + " [E:launch:start] hello"},
        {make_entry(t, 0, 0, 9, "deep"), 0, true, stamp + " [D::] deep" + esc + "[0m"},
        {make_entry(t, 0, 0, 7, "x"), 0, true, esc + "[1;36m" + stamp + " [T::] x" + esc + "[0m"},
        {make_entry(t, 0, 0, 0, "x"), 0, true, esc + "[35m" + stamp + " [R::] x" + esc + "[0m"},
        {make_entry(t, 0, 0, 2, "x"), 0, true, esc + "[33m" + stamp + " [W::] x" + esc + "[0m"},
        {make_entry(t, 0, 0, 4, "x"), 0, true, esc + "[32m" + stamp + " [U::] x" + esc + "[0m"},
        {make_entry(t, 0, 0, 6, "x"), 0, true, esc + "[36m" + stamp + " [D::] x" + esc + "[0m"},
        {make_entry(t, 1007, 5, 3, "", "launch", "start"), 0, false, stamp + " [I:launch:start]"},
        {in_group, 1, false, "| " + stamp + " [G::] work"},
        {make_entry(t, 2, 2, 0, "g::work"), 1, true, ""},
        // A "%" in the message is text, not a directive.
        {make_entry(t, 0, 0, 3, "100% done %s"), 0, false, stamp + " [I::] 100% done %s"},
    };
    for (const row& r : rows)
        EXPECT_EQ(KT::trace::format_line(r.e, r.depth, r.colour, none), r.line) << r.e.message;
}

TEST(FormatLine, FilteredRecordsGiveNoLine) {
    const std::uint64_t t = 1'709'296'496'789'012ull;
    KT::trace::record_filter f;
    f.set_message_pattern(".*", false);
    // The pattern matches the empty text, yet a record without a message
    // never passes a message filter.
    EXPECT_EQ(KT::trace::format_line(make_entry(t, 0, 0, 3, ""), 0, false, f), "");
    EXPECT_NE(KT::trace::format_line(make_entry(t, 0, 0, 3, "x"), 0, false, f), "");
}

TEST(FormatToString, ArgumentsAreInsertedAsTheyAre) {
    EXPECT_EQ(KT::format_to_string("%s %s %s", "a%d", "b%s%%", "100%"), "a%d b%s%% 100%");
    EXPECT_EQ(KT::format_to_string("[%s:%s:%s]", "E", "diskm", "vgfwn"), "[E:diskm:vgfwn]");
}

TEST(FormatCount, MatchesPrintfInTheEnvironmentLocale) {
    // The process's environment decides (as for logsift itself);
    // coreutils printf with the same environment is the oracle.
    for (std::uint64_t n : {0ull, 7ull, 999ull, 1024ull, 1234567ull, 18446744073709551615ull}) {
        const std::string expected = trimmed(shell("/usr/bin/printf \"%'u\\n\" " + std::to_string(n)));
        EXPECT_EQ(KT::trace::format_count(n), expected) << n;
    }
}

TEST(ForEachInput, FramesOnlySeveralInputs) {
    std::vector<std::string> seen;
    std::ostringstream out;
    const auto each = [&](const std::string& input) {
        seen.push_back(input);
        out << "body " << input << '\n';
    };
    KT::trace::for_each_input({"one"}, each, out);
    EXPECT_EQ(out.str(), "body one\n");

    out.str("");
    KT::trace::for_each_input({"a", "b"}, each, out);
    EXPECT_EQ(out.str(), "START: a\nbody a\nEND  : a\nSTART: b\nbody b\nEND  : b\n");
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "a", "b"}));
}

}  // namespace
