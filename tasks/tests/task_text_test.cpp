/*
 * Checks the texts shown for tasks: item lists, filled formats, percentages, counts, elapsed time
 * and the last-run sentence. Most expected texts are written out by hand, while the clock times
 * and dates of the last-run sentence come from date(1), so the formatter is not measured against
 * itself. Time zone and locale are set through ScopedEnv objects whose scope must cover both the
 * call and the comparison.
 */
#include "tasks/task_text.h"

#include <gtest/gtest.h>

#include "base/string_extensions.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/command.h"
#include "testing/date_oracle.h"
#include "testing/environment.h"

namespace {

TEST(ItemList, NamesAreSortedLimitedAndJoinedWithTheCountOfTheRest)
{
    // Only the last path component counts, a trailing slash is dropped, and sorting ignores case
    // and compares digits by value, so File9 precedes File10. Sorting comes before the cut: of
    // five items with limit 3, alpha, Bravo and Charlie stay and 2 are counted. A single leftover
    // is written as "one other item", and the comma before "and" is kept even with two names.
    struct Case {
        std::vector<std::string> items;
        long limit;
        std::string text;
    } cases[] = {
        {{"/a/Charlie", "/b/alpha", "/c/Bravo"}, 3, "alpha, Bravo, and Charlie"},
        {{"/c/Bravo", "/b/alpha"}, 3, "alpha, and Bravo"},
        {{"/only/one.txt"}, 3, "one.txt"},
        {{}, 3, ""},
        {{"/e/Echo", "/d/delta", "/a/Charlie", "/b/alpha", "/c/Bravo"}, 3, "alpha, Bravo, Charlie, and 2 other items…"},
        {{"/d/delta", "/a/Charlie", "/b/alpha", "/c/Bravo"}, 3, "alpha, Bravo, Charlie, and one other item…"},
        {{"/x/File10", "/x/File9"}, 3, "File9, and File10"},
        {{"/folder/", "relative"}, 3, "folder, and relative"},
        {{"b", "a", "c"}, 1, "a, and 2 other items…"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VLListDescriptionForItems(c.items, c.limit), c.text) << ::testing::PrintToString(c.items);
}

TEST(ItemList, FormatFillsPlaceholdersInOrderAndNeverInsideAFilledValue)
{
    EXPECT_EQ(VLFormat("%@ of %@", {"1", "2"}), "1 of 2");
    // A filled-in "%@" is not a placeholder: rescanning the result would put "x" into the first
    // value and give "x of %@".
    EXPECT_EQ(VLFormat("%@ of %@", {"%@", "x"}), "%@ of x");
    // With too few values the remaining placeholder stays in the text, and with too many the spare
    // ones are dropped.
    EXPECT_EQ(VLFormat("%@ and %@", {"one"}), "one and %@");
    EXPECT_EQ(VLFormat("none", {"spare"}), "none");
}

TEST(ItemList, PercentagesHaveAtMostOneDecimal)
{
    EXPECT_EQ(VLPercentText(0.256), "25.6 %");
    EXPECT_EQ(VLPercentText(1), "100 %");
    // 12.345 percent is cut to one decimal, while a whole number gets none. Values above 1 are not
    // capped, so 12.5 becomes a grouped 1,250.
    EXPECT_EQ(VLPercentText(0.12345), "12.3 %");
    EXPECT_EQ(VLPercentText(12.5), "1,250 %");
}

TEST(ItemList, CountsAreGroupedWholeNumbers)
{
    // Grouped by hand: a comma before every third digit from the right.
    for (const std::uint64_t n : {0ull, 7ull, 999ull, 1000ull, 1234567ull, 18446744073709551615ull}) {
        std::string grouped = std::to_string(n);
        // Working from the right keeps the positions further left valid: "1234567" gets a comma at
        // 4, then at 1, and becomes "1,234,567". The index is signed because short numbers start
        // below zero, as "7" does at -2, and must skip the loop.
        for (int at = static_cast<int>(grouped.size()) - 3; at > 0; at -= 3) grouped.insert(at, ",");
        EXPECT_EQ(VLCountText(n), grouped) << n;
    }
}

class TaskItemName : public vltest::TaskTest {};

class PlainPathTask : public VLTask {
protected:
    // The constructor is protected, so VLTask::create can build the object only as a friend.
    friend class VLTask;
    explicit PlainPathTask(std::vector<std::string> paths) : VLTask(std::move(paths)) {}
};

TEST_F(TaskItemName, ATaskOnPathsNamesUpToThreeOfThem)
{
    auto three = VLTask::create<PlainPathTask>(std::vector<std::string>{"/a/Charlie", "/b/alpha", "/c/Bravo"});
    EXPECT_EQ(three->itemName(), "alpha, Bravo, and Charlie");
    auto four = VLTask::create<PlainPathTask>(std::vector<std::string>{"/d/delta", "/a/Charlie", "/b/alpha", "/c/Bravo"});
    EXPECT_EQ(four->itemName(), "alpha, Bravo, Charlie, and one other item…");
}

TEST_F(TaskItemName, TheElapsedTimeTextCarriesTheProgressWhenItIsKnown)
{
    auto task = VLTask::create<vltest::CommandTask>();
    task->run();
    // The elapsed time comes from the main loop's clock: whatever it is, the
    // phrase is the one the time-interval formatter gives for it.
    task->progressReport(ns::Dict{{"current", 1}, {"max", 4}});
    std::string text = task->elapsedRunTimeDescription();
    // rfind with position 0 can match only at the start, which makes this a prefix test. 1 of 4
    // gives the 25 %.
    EXPECT_EQ(text.rfind("25 % complete. ", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 9), " elapsed.") << text;
    // A max of 0 makes the progress unknown, and the percentage sentence must then disappear.
    task->progressReport(ns::Dict{{"max", 0}});
    text = task->elapsedRunTimeDescription();
    EXPECT_EQ(text.find("complete"), std::string::npos) << text;
    task->endAsyncCommand(ns::Dict{});
    EXPECT_EQ(text, NSString::stringWithTimeInterval(task->elapsedRunTimeInterval(), 1) + " elapsed.");
    task->terminate();
}


// --- the last-run sentence ----------------------------------------------------

// The oracle: date(1) in the C locale, which writes English month names
// and a 12-hour clock as the en_US formats do.
std::string oracle(const std::string& tz, const std::string& args) { return velmora_test::dateOracle(tz, args); }
using velmora_test::plainSpaces;

ns::Date localDate(const std::string& tz, const std::string& when) { return velmora_test::localDateIn(tz, when); }

// The four forms of the sentence, from the nearest run to the farthest.
enum class Said { today, yesterday, dateAndTime, dateOnly };

TEST(LastRan, TheSentenceFollowsTheUsersCalendarAndClock)
{
    velmora_test::ScopedEnv locale("LC_ALL", "en_US.UTF-8");
    struct Case {
        const char* tz;
        const char* now;
        const char* ran;
        Said said;
    };
    // Today and yesterday go by calendar days, not by hours: 00:00 on the 16th is 34 hours back
    // and still yesterday, while 23:59 on the 15th, one minute earlier, is not. The time of day is
    // dropped at exactly 72 hours, so 10:01 on the 14th keeps it and 10:00 does not.
    const Case cases[] = {
        {"America/New_York", "2026-12-17 10:00", "2026-12-17 09:59", Said::today},
        {"America/New_York", "2026-12-17 10:00", "2026-12-17 00:00", Said::today},
        {"America/New_York", "2026-12-17 10:00", "2026-12-16 23:30", Said::yesterday},
        {"America/New_York", "2026-12-17 10:00", "2026-12-16 00:00", Said::yesterday},
        {"America/New_York", "2026-12-17 10:00", "2026-12-15 23:59", Said::dateAndTime},
        {"America/New_York", "2026-12-17 10:00", "2026-12-14 10:01", Said::dateAndTime},
        // Three days away or more: the date alone.
        {"America/New_York", "2026-12-17 10:00", "2026-12-14 10:00", Said::dateOnly},
        {"America/New_York", "2026-12-17 10:00", "2026-11-02 08:00", Said::dateOnly},
        // Yesterday had 23 hours (the clocks went forward): 24 hours before
        // the start of today is still the day before yesterday.
        {"America/New_York", "2026-03-09 00:30", "2026-03-08 00:15", Said::yesterday},
        {"America/New_York", "2026-03-07 23:30", "2026-03-07 23:30", Said::today},
        {"America/New_York", "2026-03-09 00:30", "2026-03-07 23:30", Said::dateAndTime},
        // Days are the user's, not UTC's: in Tokyo this is yesterday, in
        // UTC the same day.
        {"Asia/Tokyo", "2026-12-17 08:00", "2026-12-16 23:30", Said::yesterday},
        {"Asia/Tokyo", "2026-12-17 08:00", "2026-12-17 00:30", Said::today},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " now " + c.now + ", ran " + c.ran);
        // Set anew for each row and put back at its end, since the sentence takes its calendar
        // days from the environment's zone.
        velmora_test::ScopedEnv zone("TZ", c.tz);
        const ns::Date ran = localDate(c.tz, c.ran);
        // Hands date(1) the instant in seconds since 1970, so only the zone decides which day and
        // hour it writes.
        const std::string at = "-d @" + std::to_string(static_cast<long long>(ran.timeIntervalSince1970()));
        // The dash drops the leading zero: 09:59 becomes "9:59 AM" and midnight "12:00 AM".
        const std::string time = oracle(c.tz, at + " '+%-I:%M %p'");
        const std::string day = oracle(c.tz, at + " '+%B %-d, %Y'");
        std::string expected;
        switch (c.said) {
        case Said::today: expected = "Last ran today at " + time + "."; break;
        case Said::yesterday: expected = "Last ran yesterday at " + time + "."; break;
        case Said::dateAndTime: expected = "Last ran " + day + " at " + time + "."; break;
        case Said::dateOnly: expected = "Last ran " + day + "."; break;
        }
        EXPECT_EQ(plainSpaces(VLLastRanDescription(ran, localDate(c.tz, c.now))), expected);
    }
    // A task without a last run gets an empty text and not a sentence.
    EXPECT_EQ(VLLastRanDescription(std::nullopt, ns::Date::now()), "");
}

TEST(LastRan, TheDateIsWrittenInTheUsersLanguage)
{
    velmora_test::ScopedEnv zone("TZ", "Europe/Berlin");
    const ns::Date now = localDate("Europe/Berlin", "2026-12-17 10:00");
    // More than three days back, so the sentence holds the date alone and no clock format gets
    // involved.
    const ns::Date ran = localDate("Europe/Berlin", "2026-11-02 08:00");
    struct Case {
        const char* locale;
        const char* expected;
    };
    // Only the date follows the locale; the words around it stay English.
    for (const Case& c : {Case{"de_DE.UTF-8", "Last ran 2. November 2026."},
                          Case{"fr_FR.UTF-8", "Last ran 2 novembre 2026."},
                          Case{"C", "Last ran November 2, 2026."}}) {
        velmora_test::ScopedEnv locale("LC_ALL", c.locale);
        EXPECT_EQ(VLLastRanDescription(ran, now), c.expected) << c.locale;
    }
    // LC_ALL wins over LC_TIME, which wins over LANG.
    velmora_test::ScopedEnv noAll("LC_ALL", std::nullopt);
    velmora_test::ScopedEnv time("LC_TIME", "de_DE.UTF-8");
    velmora_test::ScopedEnv lang("LANG", "fr_FR.UTF-8");
    // With LC_ALL removed, German from LC_TIME must win over French from LANG.
    EXPECT_EQ(VLLastRanDescription(ran, now), "Last ran 2. November 2026.");
}

class TaskLastRan : public vltest::TaskTest {};

class ItemTask : public vltest::CommandTask {
public:
    // The class name is part of the key under which the last run is stored, so it must match
    // "LastRun-ItemTask" below.
    std::string className() const override { return "ItemTask"; }

protected:
    friend class VLTask;
    explicit ItemTask(std::vector<std::string> paths) { setPaths(std::move(paths)); }
};

TEST_F(TaskLastRan, ATaskTellsWhenItsLastCommandEnded)
{
    velmora_test::ScopedEnv locale("LC_ALL", "en_US.UTF-8");
    velmora_test::ScopedEnv zone("TZ", "UTC");
    auto task = VLTask::create<ItemTask>(std::vector<std::string>{"/home/u/report.txt"});
    EXPECT_EQ(task->lastRanDescription(), "") << "a task that never ran";
    const ns::Date now = ns::Date::now();
    // Stores the time directly under the key that lastRanDescription() reads, so no command has to
    // run.
    task->setPersistentValue(now, "LastRun-ItemTask");
    const std::string time = oracle(
        "UTC", "-d @" + std::to_string(static_cast<long long>(now.timeIntervalSince1970())) + " '+%-I:%M %p'");
    EXPECT_EQ(plainSpaces(task->lastRanDescription()), "Last ran today at " + time + ".");
}

} // namespace
