// The text log file: line layout, level tags and thresholds, hour markers
// (with a clock and zone given by the test, and against date(1) in real
// zones), rotation in a scratch folder, ordering across threads, and the
// application base's createLogFile.
#include "appframework/text_log_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appframework/application.h"
#include "appframework/build_info.h"
#include "base/tests/command_output.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace {

namespace fsys = std::filesystem;
using kt_test::command_output;
using kt_test::shell_quote;

// The UTF-8 byte order mark, three bytes long; tests cut it off with substr(3) before they compare
// the first line.
const std::string kBom = "\xEF\xBB\xBF";

class LogScratchFolder : public velmora_test::ScratchDir {
public:
    LogScratchFolder() : velmora_test::ScratchDir("textlog") {}
};

using velmora_test::readFile;

// The temporary stream is closed at the end of the statement, so the text is in the file when the
// function returns. An existing file is overwritten.
void writeLogText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A final line feed adds no empty element, so the size of the result is the number of lines
// whether or not the text ends in one.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// A moment given as UTC parts plus microseconds.
timeval utc(int year, int month, int day, int hour, int minute, int second, long micros = 0)
{
    std::tm parts{};
    // std::tm counts years from 1900 and months from 0.
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // timegm reads the parts as UTC, so the result does not depend on the zone of the machine that
    // runs the test.
    return timeval{::timegm(&parts), micros};
}

// A clock that the test sets, and zones of fixed offsets (with a switch
// moment for daylight saving).
struct TestClock {
    // Guards the values that the callbacks read, so that set() may be called while a log uses the
    // clock from another thread. Tests assign the offsets without the lock, before they open a
    // log.
    std::mutex mutex;
    timeval now{};
    long offsetBefore = 0;      // seconds east of UTC
    long offsetAfter = 0;       // from switchAt on
    std::time_t switchAt = 0;   // 0: offsetBefore always

    void set(timeval t)
    {
        std::lock_guard guard(mutex);
        now = t;
    }
    // Both callbacks keep a pointer to this object, so it must outlive every log opened with the
    // clock.
    ktlog_clock clock()
    {
        ktlog_clock c;
        c.now = [this] {
            std::lock_guard guard(mutex);
            return now;
        };
        c.local_time = [this](std::time_t moment, std::tm* out) {
            long offset;
            {
                std::lock_guard guard(mutex);
                // The switch moment itself already has the new offset. With switchAt 0 the first
                // offset holds for all time.
                offset = (switchAt && moment >= switchAt) ? offsetAfter : offsetBefore;
            }
            // Shifting the moment and splitting it as UTC gives local parts without using the
            // process's zone.
            const std::time_t shifted = moment + offset;
            if (!::gmtime_r(&shifted, out))
                return false;
            // gmtime_r leaves an offset of zero here. Without this line every hour marker would
            // read "+000" whatever the test had set.
            out->tm_gmtoff = offset;
            return true;
        };
        return c;
    }
};

std::string headerText()
{
    // The revision is asked for at run time, so the expected header follows the build under test.
    return std::string("**** Velmora v1.0.0 build 1000.00.01 [") + KTAppSourceRevision() + "] ****";
}

// Gives each test its own folder and clock. Most tests open a log through openAt, write, close,
// and then read the file back; closing first matters because lines are queued.
class TextLogFileTest : public ::testing::Test {
protected:
    std::string logPath(const std::string& name = "Velmora.log") const { return scratch.path() + "/" + name; }

    // Opens at 2024-03-05 10:15:30.005 UTC with the threshold raised to
    // `level` and returns the handle; the caller closes it.
    ktlog_handle* openAt(const std::string& path, std::optional<int> level = std::nullopt)
    {
        // This replaces any moment set earlier, so a test sets its own time after opening. 5000
        // microseconds are 5 ms, hence the ":15:30.5  : " at the start of so many expected lines.
        clock.set(utc(2024, 3, 5, 10, 15, 30, 5000));
        ktlog_handle* handle = ktlog_open(path, clock.clock());
        // Changing the threshold writes a line of its own, so a log opened with a level has three
        // lines before the first message instead of two.
        if (handle && level)
            ktlog_setlevel(handle, *level);
        return handle;
    }

    LogScratchFolder scratch;
    TestClock clock;
};

// --- layout -------------------------------------------------------------------

TEST_F(TextLogFileTest, NewFileBeginsWithMarkOfOrderHourMarkerAndHeader)
{
    ktlog_handle* log = openAt(logPath());
    ASSERT_NE(log, nullptr);
    clock.set(utc(2024, 3, 5, 10, 16, 1, 123456));
    ktlogmsg(log, 3, "hello %s %d", "world", 7);
    ktlog_close(log);

    // The date and hour stand only in the marker; each message carries minute, second and
    // milliseconds. The header has no level tag, and 123456 microseconds are cut to 123.
    const std::string expected = kBom + "2024-03-05 10:00:00 +000\n" + ":15:30.5  : " + headerText() + "\n" +
                                 ":16:01.123: [I] hello world 7\n";
    EXPECT_EQ(readFile(logPath()), expected);
}

TEST_F(TextLogFileTest, LineEndsAndEmptyMessages)
{
    ktlog_handle* log = openAt(logPath());
    ASSERT_NE(log, nullptr);
    ktlogmsg(log, 3, "ends with a line feed\n");
    ktlogmsg(log, 3, "two\nlines");
    ktlogmsg(log, 3, "%s", "");    // empty: dropped
    ktlogmsg(log, 3, "plain");
    ktlogmsg(nullptr, 3, "no handle"); // ignored
    ktlog_close(log);

    // The mark of order is not cut off here, so it is part of all[0]; the checks begin after the
    // marker and the header.
    const auto all = lines(readFile(logPath()));
    // Marker, header, and four lines from three messages, as "two\nlines" takes two. The empty
    // message and the one without a handle leave nothing.
    ASSERT_EQ(all.size(), 6u) << readFile(logPath());
    EXPECT_EQ(all[2], ":15:30.5  : [I] ends with a line feed");
    EXPECT_EQ(all[3], ":15:30.5  : [I] two");
    // Just the first line of a message gets the time and tag; the rest is written as it came.
    EXPECT_EQ(all[4], "lines");
    EXPECT_EQ(all[5], ":15:30.5  : [I] plain");
    // The message that ended in a line feed got no second one.
    EXPECT_NE(readFile(logPath()).find("ends with a line feed\n:15:30.5  : [I] two\n"), std::string::npos);
}

TEST_F(TextLogFileTest, MillisecondsAreLeftAlignedInThreeColumns)
{
    struct Case {
        long micros;
        const char* field;
    };
    // Microseconds are cut, not rounded: 5999 stays 5 and 999999 stays 999 instead of running over
    // into the next second.
    const Case cases[] = {{0, "0  "}, {5000, "5  "}, {5999, "5  "}, {42000, "42 "}, {999999, "999"}, {100000, "100"}};
    ktlog_handle* log = openAt(logPath());
    ASSERT_NE(log, nullptr);
    for (const Case& c : cases) {
        clock.set(utc(2024, 3, 5, 10, 7, 9, c.micros));
        ktlogmsg(log, 2, "ms %ld", c.micros);
    }
    ktlog_close(log);
    const auto all = lines(readFile(logPath()));
    // The clock goes back from 10:15 to 10:07, but within the same hour, so no second marker adds
    // to the count.
    ASSERT_EQ(all.size(), 2 + std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(all[2 + i], std::string(":07:09.") + cases[i].field + ": [W] ms " + std::to_string(cases[i].micros));
}

TEST_F(TextLogFileTest, PrefixWordsGoBeforeEveryLaterMessage)
{
    ktlog_handle* log = openAt(logPath());
    ASSERT_NE(log, nullptr);
    ktlogmsg(log, 3, "before");
    // The words come after the level tag, each followed by a blank, and lines already logged keep
    // their form.
    ktlog_setprefixwords(log, {"alpha", "beta"});
    ktlogmsg(log, 2, "after");
    ktlog_close(log);
    const auto all = lines(readFile(logPath()));
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2], ":15:30.5  : [I] before");
    EXPECT_EQ(all[3], ":15:30.5  : [W] alpha beta after");
}

// --- levels ------------------------------------------------------------------

TEST_F(TextLogFileTest, EveryLevelCarriesItsTag)
{
    // The tag of each level, written out by hand.
    struct Case {
        int level;
        const char* tag;
    };
    // Levels between the named ones have no tag, such as 5 to 9 and 11 to 14, while everything
    // from 16 up shares [T].
    const Case cases[] = {{-1, ""},     {0, "[C] "},  {1, "[E] "}, {2, "[W] "}, {3, "[I] "}, {4, "[U] "},
                          {5, ""},      {7, ""},      {9, ""},     {10, "[V] "}, {11, ""},    {14, ""},
                          {15, "[D] "}, {16, "[T] "}, {17, "[T] "}, {40, "[T] "}, {1000, "[T] "}};
    // The threshold must reach the highest level of the table, or the last rows would be dropped.
    ktlog_handle* log = openAt(logPath(), 1000);
    ASSERT_NE(log, nullptr);
    for (const Case& c : cases)
        ktlogmsg(log, c.level, "level %d", c.level);
    ktlog_close(log);

    const auto all = lines(readFile(logPath()));
    ASSERT_EQ(all.size(), 3 + std::size(cases)) << readFile(logPath());
    // The line about the change is logged at the new level, 1000, which gives it the tag [T].
    EXPECT_EQ(all[2], ":15:30.5  : [T] log level changed");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(all[3 + i], std::string(":15:30.5  : ") + cases[i].tag + "level " + std::to_string(cases[i].level));
        // Checks the function by itself as well, because other tests build their expected lines
        // with it.
        EXPECT_EQ(KT::text_log_file::level_tag(cases[i].level), std::string(cases[i].tag));
    }
}

TEST_F(TextLogFileTest, ThresholdDecidesWhatIsWritten)
{
    // Each step: the threshold set before (nullopt: unchanged), the level
    // logged, and whether it must appear.
    struct Step {
        std::optional<int> threshold;
        int level;
        bool written;
    };
    // The steps build on each other: a threshold holds until a later row sets one. Setting the
    // same value again still logs a change, so the three rows with 15 each add that line. Level -1
    // passes at threshold 4, although -2 does not.
    const Step steps[] = {
        {std::nullopt, 4, true},   // threshold 4 at opening
        {std::nullopt, 5, false},  {std::nullopt, 10, false}, {std::nullopt, -1, true},
        {std::nullopt, -2, false}, // compared unsigned: far above any threshold
        {15, 10, true},            {15, 14, true},            {15, 16, false},
        {16, 16, true},            {16, 17, false},           {0, 0, true},
        {0, 1, false},             {-1, -2, true}, // threshold -1 is the largest one
    };
    ktlog_handle* log = openAt(logPath());
    ASSERT_NE(log, nullptr);
    std::vector<std::string> expected = {"2024-03-05 10:00:00 +000", ":15:30.5  : " + headerText()};
    int step = 0;
    for (const Step& s : steps) {
        // The change line is expected before the message of the step, since the threshold is set
        // first.
        if (s.threshold) {
            ktlog_setlevel(log, *s.threshold);
            // The change is itself logged at the new level, so always written.
            expected.push_back(std::string(":15:30.5  : ") + KT::text_log_file::level_tag(*s.threshold) +
                               "log level changed");
        }
        ktlogmsg(log, s.level, "step %d", step);
        if (s.written)
            expected.push_back(std::string(":15:30.5  : ") + KT::text_log_file::level_tag(s.level) + "step " +
                               std::to_string(step));
        ++step;
    }
    ktlog_close(log);
    std::string text = readFile(logPath());
    // The mark is checked and then cut off, so that the first line can be compared with the plain
    // marker.
    ASSERT_EQ(text.substr(0, 3), kBom);
    EXPECT_EQ(lines(text.substr(3)), expected);
}

// --- hour markers -------------------------------------------------------------

TEST_F(TextLogFileTest, NewHourStartsANewMarker)
{
    // Must be set before opening, because the first marker is already written in local time.
    clock.offsetBefore = 3600; // UTC+1 all along
    ktlog_handle* log = openAt(logPath());
    ASSERT_NE(log, nullptr);
    // Opening took place at 11:15 local, so this moment lies an hour back. A marker is due
    // whenever the hour differs, not just when it grows.
    clock.set(utc(2024, 3, 5, 9, 59, 59, 999000)); // 10:59:59.999 local
    ktlogmsg(log, 3, "last of ten");
    clock.set(utc(2024, 3, 5, 10, 0, 0, 0)); // 11:00:00.000 local
    ktlogmsg(log, 3, "first of eleven");
    clock.set(utc(2024, 3, 5, 10, 30, 0, 0));
    ktlogmsg(log, 3, "same hour");
    // Months are skipped here, yet one marker is enough: it names the hour of the next line, not
    // the hours without lines.
    clock.set(utc(2024, 12, 31, 22, 59, 0, 0)); // 23:59 local on New Year's Eve
    ktlogmsg(log, 3, "end of year");
    clock.set(utc(2024, 12, 31, 23, 0, 1, 0)); // 00:00:01 local on 1 January
    ktlogmsg(log, 3, "new year");
    ktlog_close(log);

    const std::vector<std::string> expected = {
        "2024-03-05 11:00:00 +100",   ":15:30.5  : " + headerText(),
        "2024-03-05 10:00:00 +100",   ":59:59.999: [I] last of ten",
        "2024-03-05 11:00:00 +100",   ":00:00.0  : [I] first of eleven",
        ":30:00.0  : [I] same hour",  "2024-12-31 23:00:00 +100",
        ":59:00.0  : [I] end of year", "2025-01-01 00:00:00 +100",
        ":00:01.0  : [I] new year",
    };
    // Comparing the whole file also proves that no marker was written for the second line within
    // 11:00.
    EXPECT_EQ(lines(readFile(logPath()).substr(3)), expected);
}

TEST_F(TextLogFileTest, SameHourOfAnotherYearStartsANewMarker)
{
    ktlog_handle* log = openAt(logPath()); // 2024-03-05 10:15 UTC
    ASSERT_NE(log, nullptr);
    // Month, day and hour equal those of the opening, so a comparison that left out the year would
    // miss the change.
    clock.set(utc(2025, 3, 5, 10, 45, 0));
    ktlogmsg(log, 3, "a year on");
    ktlog_close(log);
    const auto all = lines(readFile(logPath()).substr(3));
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2], "2025-03-05 10:00:00 +000");
    EXPECT_EQ(all[3], ":45:00.0  : [I] a year on");
}

TEST_F(TextLogFileTest, ChangeOfUtcOffsetStartsANewMarker)
{
    // Daylight saving ends at 01:00 UTC: 03:00 CEST (+2) becomes 02:00 CET
    // (+1), so local 02:xx happens twice.
    const timeval switchMoment = utc(2024, 10, 27, 1, 0, 0);
    // The offsets and the switch are in place before opening. The opening moment lies in March,
    // before the switch, so it uses the first offset.
    clock.offsetBefore = 7200;
    clock.offsetAfter = 3600;
    clock.switchAt = switchMoment.tv_sec;
    ktlog_handle* log = openAt(logPath()); // 12:15 local, +2
    ASSERT_NE(log, nullptr);
    clock.set(utc(2024, 10, 27, 0, 50, 0)); // 02:50 +2
    ktlogmsg(log, 3, "summer");
    // 00:50 UTC + 2 h and 01:10 UTC + 1 h both fall into local hour 02 of the same day. The offset
    // alone tells them apart, so it has to be part of the comparison.
    clock.set(utc(2024, 10, 27, 1, 10, 0)); // 02:10 +1
    ktlogmsg(log, 3, "winter");
    ktlog_close(log);
    const auto all = lines(readFile(logPath()).substr(3));
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[2], "2024-10-27 02:00:00 +200");
    EXPECT_EQ(all[3], ":50:00.0  : [I] summer");
    EXPECT_EQ(all[4], "2024-10-27 02:00:00 +100");
    EXPECT_EQ(all[5], ":10:00.0  : [I] winter");
}

TEST(TextLogHourMarker, OffsetIsSignedHoursAndTwoDigitMinutes)
{
    struct Case {
        long seconds;
        const char* offset;
    };
    // Hours have no leading zero but minutes have two digits: 49500 s is 13 h 45 min, "+1345", and
    // 0 gives "+000". For -1800 the whole hours are 0 and carry no sign, so the sign must come
    // from the seconds.
    const Case cases[] = {{0, "+000"},       {3600, "+100"},     {-18000, "-500"}, {19800, "+530"},
                          {-12600, "-330"},  {20700, "+545"},    {49500, "+1345"}, {-36000, "-1000"},
                          {-1800, "-030"}, // half an hour west keeps its sign
                          {50400, "+1400"}};
    for (const Case& c : cases) {
        std::tm local{};
        local.tm_year = 2024 - 1900;
        local.tm_mon = 0;
        local.tm_mday = 9;
        local.tm_hour = 7;
        // The marker takes the offset from this field and not from the zone of the process.
        local.tm_gmtoff = c.seconds;
        EXPECT_EQ(KT::text_log_file::hour_marker(local), std::string("2024-01-09 07:00:00 ") + c.offset + "\n");
    }
}

// The zone is the process's (TZ); date(1) says what the marker must read.
class ScopedTimeZone {
public:
    // TZ belongs to the whole process, so the object should live only as long as the log that
    // needs the zone. tzset makes the C library take up the new value.
    explicit ScopedTimeZone(const std::string& zone)
    {
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        ::setenv("TZ", zone.c_str(), 1);
        ::tzset();
    }
    ~ScopedTimeZone()
    {
        // A variable that was not set before is removed again; setting it to an empty text would
        // not be the same state.
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was not set at all, which differs from being set to an empty text.
    std::optional<std::string> old_;
};

// date's %z ("+0530") written the way the marker writes offsets ("+530").
std::string markerOffsetFromDate(const std::string& z)
{
    // The returned text cannot equal a marker, so the comparison in the caller fails and shows
    // what date printed.
    if (z.size() != 5)
        return "bad offset " + z;
    // stoi drops the leading zero of the hours: "+0530" becomes "+", "5" and "30". The sign is
    // copied apart from the number, so an offset such as "-0030" would keep it.
    return z.substr(0, 1) + std::to_string(std::stoi(z.substr(1, 2))) + z.substr(3, 2);
}

TEST(TextLogRealZones, MarkerAgreesWithDate)
{
    // Several of these zones are not whole hours from UTC, such as Kolkata at 5:30 and Kathmandu
    // at 5:45, and some lie west of it, so both the minutes and the sign are exercised.
    const char* zones[] = {"UTC",           "Europe/Berlin",    "America/New_York", "Asia/Kolkata",
                           "America/St_Johns", "Asia/Kathmandu", "Pacific/Chatham",  "Australia/Adelaide"};
    // A winter and a summer moment of the northern hemisphere.
    const std::time_t moments[] = {utc(2024, 1, 15, 12, 34, 56).tv_sec, utc(2024, 7, 15, 23, 45, 1).tv_sec};
    for (const char* zone : zones) {
        // Missing zone data is reported as a failure of its own; the C library would quietly treat
        // an unknown zone as UTC. The loop goes on with the other zones.
        if (std::string(zone) != "UTC" && !fsys::exists(std::string("/usr/share/zoneinfo/") + zone)) {
            ADD_FAILURE() << "time zone data for " << zone << " is missing (package tzdata)";
            continue;
        }
        for (std::time_t moment : moments) {
            SCOPED_TRACE(std::string(zone) + " @" + std::to_string(moment));
            // A new folder for each moment, so no earlier log is there to be rotated.
            LogScratchFolder scratch;
            const std::string path = scratch.path() + "/zone.log";
            {
                ScopedTimeZone tz(zone);
                ktlog_clock clock;
                // Only the time is given. 250000 microseconds show up as ".250" in the header line
                // below.
                clock.now = [moment] { return timeval{moment, 250000}; };
                ktlog_handle* log = ktlog_open(path, clock); // default local time: the TZ zone
                ASSERT_NE(log, nullptr);
                // Closed inside the block, while the zone still holds, and before the file is
                // read.
                ktlog_close(log);
            }
            // The zone is given to date in the command itself, so its answer does not depend on
            // the process's TZ. The bars part the marker's date and hour, the offset, and the
            // minute and second.
            const std::string date = command_output("TZ=" + shell_quote(zone) + " date -d @" +
                                                    std::to_string(moment) + " '+%Y-%m-%d %H:00:00|%z|%M:%S'");
            const auto bar1 = date.find('|');
            const auto bar2 = date.find('|', bar1 + 1);
            ASSERT_NE(bar2, std::string::npos) << date;
            const std::string expectedMarker =
                date.substr(0, bar1) + " " + markerOffsetFromDate(date.substr(bar1 + 1, bar2 - bar1 - 1));
            // Five characters, "MM:SS", which also leaves out the line feed at the end of date's
            // output.
            const std::string minuteSecond = date.substr(bar2 + 1, 5);
            const auto all = lines(readFile(path).substr(3));
            ASSERT_EQ(all.size(), 2u);
            EXPECT_EQ(all[0], expectedMarker);
            EXPECT_EQ(all[1], ":" + minuteSecond + ".250: " + headerText());
        }
    }
}

// --- rotation and opening -------------------------------------------------------

TEST(TextLogRotatedName, NumberGoesBeforeTheExtensionOfTheFileName)
{
    struct Case {
        const char* path;
        int n;
        const char* rotated;
    };
    // The number goes before the last dot of the last path component, so "x.tar.gz" becomes
    // "x.tar1.gz" and the dot in "/a.d" is not taken for an extension. Without an extension it
    // goes to the end, and -1 stands for the log itself.
    const Case cases[] = {
        {"/var/log/Velmora.log", 0, "/var/log/Velmora0.log"}, {"/var/log/Velmora.log", 4, "/var/log/Velmora4.log"},
        {"/var/log/Velmora.log", -1, "/var/log/Velmora.log"}, {"/var/log/messages", 2, "/var/log/messages2"},
        {"/a.d/messages", 3, "/a.d/messages3"},               {"/a/x.tar.gz", 1, "/a/x.tar1.gz"},
        {"plain.txt", 0, "plain0.txt"},                       {"plain", 0, "plain0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KT::text_log_file::rotated_name(c.path, c.n), c.rotated) << c.path << " " << c.n;
}

// Lists folders, pipes and links as well as files, by bare name, and leaves out the folder itself.
// The set makes the order of find's output irrelevant.
std::set<std::string> filesIn(const std::string& folder)
{
    std::set<std::string> names;
    std::istringstream in(command_output("find " + shell_quote(folder) + " -mindepth 1 -printf '%f\\n'"));
    for (std::string line; std::getline(in, line);)
        names.insert(line);
    return names;
}

TEST_F(TextLogFileTest, OpeningRotatesFiveGenerations)
{
    writeLogText(logPath(), "current\n");
    // All five generations exist beforehand, so the opening has to drop the oldest to make room.
    for (int n = 0; n < 5; ++n)
        writeLogText(logPath("Velmora" + std::to_string(n) + ".log"), "old " + std::to_string(n) + "\n");
    ktlog_handle* log = openAt(logPath());
    ASSERT_NE(log, nullptr);
    ktlog_close(log);

    EXPECT_EQ(filesIn(scratch.path()), (std::set<std::string>{"Velmora.log", "Velmora0.log", "Velmora1.log",
                                                              "Velmora2.log", "Velmora3.log", "Velmora4.log"}));
    EXPECT_EQ(readFile(logPath("Velmora0.log")), "current\n");
    // Each file moves up by one: generation 1 now holds "old 0" and generation 4 holds "old 3".
    // The former "old 4" is gone, as the six names above leave no place for it.
    for (int n = 1; n < 5; ++n)
        EXPECT_EQ(readFile(logPath("Velmora" + std::to_string(n) + ".log")), "old " + std::to_string(n - 1) + "\n");
    EXPECT_EQ(readFile(logPath()).substr(0, 3), kBom);
}

TEST_F(TextLogFileTest, OpeningTwiceKeepsTheFirstFileAsGenerationZero)
{
    ktlog_handle* first = openAt(logPath("trace"));
    ASSERT_NE(first, nullptr);
    ktlogmsg(first, 3, "from the first opening");
    ktlog_close(first);
    // Kept before the second opening, which renames the file, to show that rotation leaves the
    // content as it was.
    const std::string firstText = readFile(logPath("trace"));

    clock.set(utc(2024, 3, 5, 11, 0, 0));
    // Opened directly because openAt would set the clock back to 10:15, and the new file is to
    // start with the 11:00 marker.
    ktlog_handle* second = ktlog_open(logPath("trace"), clock.clock());
    ASSERT_NE(second, nullptr);
    ktlog_close(second);

    EXPECT_EQ(filesIn(scratch.path()), (std::set<std::string>{"trace", "trace0"}));
    EXPECT_EQ(readFile(logPath("trace0")), firstText);
    EXPECT_NE(firstText.find("[I] from the first opening"), std::string::npos);
    EXPECT_EQ(readFile(logPath("trace")),
              kBom + "2024-03-05 11:00:00 +000\n:00:00.0  : " + headerText() + "\n");
}

TEST_F(TextLogFileTest, RelativePathRotatesInTheCurrentFolder)
{
    const auto previous = fsys::current_path();
    fsys::current_path(scratch.path());
    ktlog_handle* first = openAt("relative.log");
    ktlog_close(first);
    ktlog_handle* second = openAt("relative.log");
    ktlog_close(second);
    // The folder is restored before the first ASSERT. A failing ASSERT leaves the test at once,
    // and later tests would then run in a scratch folder that no longer exists.
    fsys::current_path(previous);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(filesIn(scratch.path()), (std::set<std::string>{"relative.log", "relative0.log"}));
}

TEST_F(TextLogFileTest, LinkInPlaceOfTheLogIsNeverFollowed)
{
    // A link to an existing file is rotated away as a link; its target stays
    // as it was and the new log is a file of its own.
    const std::string target = scratch.path() + "/target.txt";
    // The target's text is compared afterwards, which would reveal both a write through the link
    // and a rename of the target in place of the link.
    writeLogText(target, "precious\n");
    fsys::create_symlink(target, logPath());
    ktlog_handle* log = openAt(logPath());
    ASSERT_NE(log, nullptr);
    ktlogmsg(log, 3, "into the new file");
    ktlog_close(log);
    EXPECT_EQ(readFile(target), "precious\n");
    EXPECT_TRUE(fsys::is_symlink(logPath("Velmora0.log")));
    EXPECT_FALSE(fsys::is_symlink(logPath()));
    EXPECT_NE(readFile(logPath()).find("into the new file"), std::string::npos);

    // A dangling link is not rotated (it names nothing) and not followed:
    // there is no log, and its target is not created.
    const std::string missing = scratch.path() + "/created-through-link";
    fsys::create_symlink(missing, logPath("dangling.log"));
    // No handle comes back, so there is nothing to close.
    EXPECT_EQ(openAt(logPath("dangling.log")), nullptr);
    EXPECT_FALSE(fsys::exists(missing));
}

TEST_F(TextLogFileTest, WhateverStandsInPlaceOfTheLogIsRotatedAway)
{
    // A folder or a pipe where the log should be: renamed to generation 0
    // like an old log (never opened: a pipe would block the opening), and a
    // new file is made.
    fsys::create_directories(logPath("folder.log"));
    // No process reads from this pipe, so a plain open for writing would wait without end.
    ASSERT_EQ(::mkfifo(logPath("pipe.log").c_str(), 0600), 0);
    for (const char* name : {"folder.log", "pipe.log"}) {
        SCOPED_TRACE(name);
        ktlog_handle* log = openAt(logPath(name));
        ASSERT_NE(log, nullptr);
        ktlog_close(log);
        // The type is checked as well as the text, to be sure that the old name now belongs to a
        // newly made file.
        EXPECT_TRUE(fsys::is_regular_file(logPath(name)));
        EXPECT_EQ(readFile(logPath(name)).substr(0, 3), kBom);
    }
    EXPECT_TRUE(fsys::is_directory(logPath("folder0.log")));
    EXPECT_TRUE(fsys::is_fifo(logPath("pipe0.log")));
}

TEST_F(TextLogFileTest, UnopenablePathsGiveNoHandle)
{
    // A folder that does not exist, an empty path, and a path that names a folder instead of a
    // file.
    const std::string cases[] = {scratch.path() + "/missing/Velmora.log", "", scratch.path() + "/"};
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(openAt(path), nullptr);
    }
    // A failed opening must not leave traces, neither a new folder nor a rotated name.
    EXPECT_EQ(filesIn(scratch.path()), std::set<std::string>{});
}

// --- threads and closing ----------------------------------------------------------

TEST_F(TextLogFileTest, LinesKeepTheOrderOfTheCallsAcrossThreads)
{
    ktlog_handle* log = openAt(logPath());
    ASSERT_NE(log, nullptr);
    constexpr int kThreads = 8;
    constexpr int kEach = 250;
    std::mutex order;
    // Needs no atomic type, as it is changed only while the order lock is held.
    int next = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // The lock makes the order of the calls known: sequence
                // numbers are handed out in the order ktlogmsg is entered.
                std::lock_guard guard(order);
                // The number is taken and the message handed over under one lock. If the lock were
                // released in between, another thread could overtake and the order in the file
                // would prove nothing.
                ktlogmsg(log, 3, "seq %d from %d", next++, t);
            }
        });
    for (auto& thread : threads)
        thread.join();
    ktlog_close(log); // drains the queue
    const auto all = lines(readFile(logPath()).substr(3));
    // Marker and header plus 8 * 250 = 2000 messages, so no line was lost or split. The clock
    // stands still, which rules out further markers.
    ASSERT_EQ(all.size(), 2u + kThreads * kEach);
    const std::regex line(R"(:15:30\.5  : \[I\] seq (\d+) from \d+)");
    for (int i = 0; i < kThreads * kEach; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(all[2 + static_cast<std::size_t>(i)], m, line)) << all[2 + i];
        // The number must equal the position of the line; the thread that wrote it does not
        // matter.
        ASSERT_EQ(std::stoi(m[1]), i);
    }
}

TEST_F(TextLogFileTest, SyncWaitsForQueuedLines)
{
    ktlog_handle* log = openAt(logPath());
    ASSERT_NE(log, nullptr);
    for (int i = 0; i < 100; ++i)
        ktlogmsg(log, 3, "line %d", i);
    // The log is still open when the file is read, so without this call the last lines might still
    // be waiting in the queue.
    ktlog_sync(log);
    const std::string text = readFile(logPath());
    EXPECT_NE(text.find("[I] line 99\n"), std::string::npos);
    EXPECT_EQ(ktlog_path(log), logPath());
    ktlog_close(log);
    // Closing a null handle does nothing, so callers need not test the result of a failed opening.
    ktlog_close(nullptr);
}

// --- the application base's log file ------------------------------------------------

TEST(TextLogApplication, CreateLogFileMakesTheFolderAndLogsTheMachine)
{
    LogScratchFolder scratch;
    auto app = KTApplication::create<KTApplication>();
    // Neither of the two folders exists yet, so both levels have to be made.
    const std::string folder = scratch.path() + "/Logs/deeper";
    app->createLogFile(std::string("app.log"), folder);
    ASSERT_NE(app->logHandle(), nullptr);
    app->logWithLevel(2, "through the application %d", 42);
    // The file may be read only after this call, since messages can still be queued until the
    // handle is closed.
    app->setLogHandle(nullptr); // closes, after the queued lines
    const auto all = lines(readFile(folder + "/app.log").substr(3));
    // Marker, header, machine line and the one message logged above. The real clock is in use
    // here, so the checks match patterns instead of fixed times.
    ASSERT_EQ(all.size(), 4u) << readFile(folder + "/app.log");
    EXPECT_TRUE(std::regex_match(all[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:00:00 [+-]\d{3,4})"))) << all[0];
    // The time field ":MM:SS.mmm: " is 12 characters long, thanks to the padded milliseconds, so
    // the header starts at a fixed place.
    EXPECT_EQ(all[1].substr(12), headerText());
    // "**** <model>: <cpus> CPUs @ <MHz> Mhz, <memory> RAM ****", tagged [I].
    const std::string nproc = command_output("nproc --all");
    const std::regex machine(R"(:\d\d:\d\d\.[0-9 ]{3}: \[I\] \*\*\*\* (.*): (\d+)( \((\d+)\))? CPUs @ (\d+) Mhz, (.+) RAM \*\*\*\*)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(all[2], m, machine)) << all[2];
    const unsigned available = static_cast<unsigned>(std::stoul(nproc));
    // The number in brackets appears when the processor count before it differs from the available
    // ones. If it is there it must equal nproc's answer, otherwise the first number must.
    if (m[3].matched)
        EXPECT_EQ(std::stoul(m[4]), available);
    else
        EXPECT_EQ(std::stoul(m[2]), available) << "fewer physical than available processors must show both";
    EXPECT_TRUE(std::regex_search(all[3], std::regex(R"(: \[W\] through the application 42$)"))) << all[3];
}

// An application whose keyboard the test decides.
class KeysApp : public KTApplication {
public:
    bool keysHeld = false;

protected:
    // createLogFile asks this to decide on the threshold, so a test can choose the answer without
    // a keyboard.
    bool verboseLogKeysHeld() const override { return keysHeld; }
};

TEST(TextLogApplication, HeldKeysRaiseTheThresholdToDebugLines)
{
    struct Case {
        bool held;
        bool debugWritten;
    };
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.held ? "keys held" : "no keys");
        LogScratchFolder scratch;
        auto app = KTApplication::create<KeysApp>();
        // Has to be set before createLogFile, which is where the keys are looked at.
        app->keysHeld = c.held;
        app->createLogFile(std::string("keys.log"), scratch.path());
        ASSERT_NE(app->logHandle(), nullptr);
        // Above the opening threshold of 4 and exactly at 15, so it is written only when the keys
        // raised the threshold.
        app->logWithLevel(15, "debug line");
        app->logWithLevel(16, "trace line"); // above 15 either way
        app->setLogHandle(nullptr);
        const std::string text = readFile(scratch.path() + "/keys.log");
        // The change line carries the tag of the new level, so [D] proves that the threshold
        // became 15 and not some higher value.
        EXPECT_EQ(text.find("[D] log level changed\n") != std::string::npos, c.debugWritten) << text;
        EXPECT_EQ(text.find("[D] debug line\n") != std::string::npos, c.debugWritten) << text;
        EXPECT_EQ(text.find("trace line"), std::string::npos) << text;
        // The change follows the machine line.
        if (c.debugWritten) {
            // Positions in the text stand for the order of the lines.
            EXPECT_LT(text.find(" RAM ****\n"), text.find("[D] log level changed")) << text;
        }
    }
}

TEST(TextLogApplication, DefaultNameIsTheProgramsName)
{
    LogScratchFolder scratch;
    auto app = KTApplication::create<KTApplication>();
    app->createLogFile(std::nullopt, scratch.path());
    ASSERT_NE(app->logHandle(), nullptr);
    app->setLogHandle(nullptr);
    // The kernel's link to the running program gives the name without relying on argv. The
    // extension ".log" is added to the whole file name.
    const std::string program = fsys::read_symlink("/proc/self/exe").filename().string();
    EXPECT_EQ(filesIn(scratch.path()), (std::set<std::string>{program + ".log"}));
}

} // namespace
