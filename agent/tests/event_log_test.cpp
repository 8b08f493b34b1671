// The event log on a scratch folder with an injected clock: entries newest
// first, the queries over this launch and the files of earlier ones, the
// purge, the file names under other time zones (against date(1)), the files
// read back by Python's plistlib, the flood and segment rules.
#include "agent/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "appframework/application.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/run_loop.h"
#include "testing/command.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"
#include "testing/shell_quote.h"

using namespace std::chrono_literals;
using vigilor::VLEventLog;

namespace event_log_test {

// 2020-03-10 12:00:00 UTC.
constexpr double kLaunch = 1583841600.0;

ns::Date atUnix(double seconds) { return ns::Date::fromUnixTime(seconds); }

// A log on its own scratch folder with a clock that a test moves by hand. The log's time function
// holds a pointer to this object, so a Fixture must stay where it was made and not be copied.
struct Fixture {
    velmora_test::ScratchDir dir{"evlog"};
    // One minute after the launch, so the first entry of a test is dated 12:01:00 unless the clock
    // is moved first.
    double clock = kLaunch + 60;
    std::shared_ptr<VLEventLog> log;

    explicit Fixture(double launch = kLaunch, std::size_t maxEntries = vigilor::kVLEventLogMaxEntries)
    {
        log = make(launch, maxEntries);
    }
    // The timer and the purge at start are switched off, so nothing is saved or removed unless a
    // test asks for it. The launch date settles the file names and decides where memory ends and
    // earlier files begin.
    std::shared_ptr<VLEventLog> make(double launch, std::size_t maxEntries = vigilor::kVLEventLogMaxEntries)
    {
        VLEventLog::Options options;
        options.folder = dir.path() + "/EventLog";
        options.launchDate = atUnix(launch);
        options.now = [this] { return atUnix(clock); };
        options.startTimer = false;
        options.purge = false;
        options.maxEntries = maxEntries;
        return VLEventLog::create(options);
    }
    std::string folder() const { return dir.path() + "/EventLog"; }
    // A file of an earlier launch with the given entries (newest first).
    void writeLaunch(const std::string& name, const std::vector<std::pair<std::string, double>>& entries, int level = 2)
    {
        // Entries are written in the order given and not sorted, so the caller has to pass them
        // newest first, as the log itself stores them.
        ns::Array array;
        for (const auto& [text, date] : entries)
            array.push_back(ns::Dict{{vigilor::kVLEventLogMessage, text},
                                     {vigilor::kVLEventLogLevel, std::int64_t{level}},
                                     {vigilor::kVLEventLogDate, atUnix(date)}});
        ASSERT_TRUE(ns::writePropertyListToFile(array, folder() + "/" + name, ns::PropertyListFormat::Binary));
    }
};

std::vector<std::string> messages(const ns::Array& entries)
{
    std::vector<std::string> out;
    // An entry that is no dictionary or has no text becomes "?", so it shows up in a comparison
    // and does not vanish from the list.
    for (const auto& e : entries) out.push_back(e.dict().value_or(ns::Dict{}).string(vigilor::kVLEventLogMessage).value_or("?"));
    return out;
}

// Splits the output at newlines. Empty lines are kept, and a last line without a newline counts
// too, so the tests can demand an exact number of lines.
std::vector<std::string> sh(const std::string& command)
{
    std::vector<std::string> lines;
    std::string out = velmora_test::command_output(command), line;
    for (char c : out) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

TEST(EventLog, EntriesStandNewestFirstAndAreAnnounced)
{
    Fixture f;
    std::vector<ns::Dict> posted;
    const void* object = nullptr;
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        vigilor::kVLEventLogDidReceiveNewMessage, nullptr, nullptr, [&](const ns::Notification& n) {
            posted.push_back(n.userInfo());
            object = n.object();
        });
    f.log->logMessage(std::nullopt, 4);
    f.log->logMessage(std::string(), 4);
    EXPECT_TRUE(posted.empty()) << "no text, no entry";
    EXPECT_FALSE(f.log->dirty());
    f.log->logMessage("first", 2);
    f.clock += 1;
    f.log->logMessage("second", 4, ns::Dict{{"objectID", "disk-a"}, {"type", "VLFsckTask"}});
    // The closure refers to locals of this test, and the centre outlives them, so the observer is
    // removed before the function can return.
    ns::NotificationCenter::defaultCenter().removeObserver(token);

    const ns::Array all = f.log->messagesSinceDate(std::nullopt, 0);
    EXPECT_EQ(messages(all), (std::vector<std::string>{"second", "first"}));
    EXPECT_FALSE(all[1].dict()->contains(vigilor::kVLEventLogInfo)) << "no info given, no info key";
    EXPECT_EQ(all[0].dict()->dict(vigilor::kVLEventLogInfo)->string("objectID"), "disk-a");
    // The clock started 60 seconds after the launch and was moved by one, and the date is taken
    // when the entry is logged.
    EXPECT_EQ(all[0].dict()->date(vigilor::kVLEventLogDate), atUnix(kLaunch + 61));
    ASSERT_EQ(posted.size(), 2u);
    // The notification carries the entry itself, not a summary. posted runs oldest first and the
    // query newest first, so index 1 there is index 0 here.
    EXPECT_EQ(posted[1], all[0].dict().value());
    EXPECT_EQ(object, f.log.get());
    EXPECT_TRUE(f.log->dirty());
}

TEST(EventLog, QueriesReadEarlierLaunchesOnlyForDatesBeforeTheLaunch)
{
    Fixture f;
    // An earlier launch; one entry dated (wrongly) after this launch shows
    // whether the file was read.
    f.writeLaunch("2020-03-09-120000.plist",
                  {{"old-late", kLaunch + 30}, {"old-2", kLaunch - 3600}, {"old-1", kLaunch - 7200}}, 3);
    f.writeLaunch("2020-03-08-120000.plist", {{"older", kLaunch - 86400 - 60}}, 2);
    // Dated and graded so that the three queries reaching before the launch would return it. It
    // stays out because its name is not that of a launch.
    f.writeLaunch("not-a-launch.plist", {{"stranger", kLaunch}}, 4);
    f.log->logMessage("info", 2);
    f.clock += 1;
    f.log->logMessage("warning", 3);
    f.clock += 1;
    f.log->logMessage("error", 4);
    f.clock += 1;
    f.log->logMessage("critical", 10);

    // The four entries of this launch stand at 60, 61, 62 and 63 seconds. From 61.5 on, that
    // leaves two; at level 3 "info" drops out. Going back 5000 seconds takes in "old-2" at -3600
    // but not "old-1" at -7200. Two days back reaches "older" too, which level 3 removes again, as
    // it was written at level 2.
    struct Case {
        std::optional<double> since;
        int level;
        std::vector<std::string> expected;
    } cases[] = {
        {std::nullopt, 0, {"critical", "error", "warning", "info"}},
        {kLaunch + 10, 0, {"critical", "error", "warning", "info"}}, // after the launch: memory only
        {kLaunch + 61.5, 0, {"critical", "error"}},
        {kLaunch + 60, 3, {"critical", "error", "warning"}},
        {kLaunch - 5000, 0, {"critical", "error", "warning", "info", "old-late", "old-2"}},
        {kLaunch - 2 * 86400, 0, {"critical", "error", "warning", "info", "old-late", "old-2", "old-1", "older"}},
        {kLaunch - 2 * 86400, 3, {"critical", "error", "warning", "old-late", "old-2", "old-1"}},
    };
    for (const auto& c : cases) {
        std::optional<ns::Date> since;
        // An absent date means this launch and no files, which is not the same as a very early
        // date.
        if (c.since) since = atUnix(*c.since);
        EXPECT_EQ(messages(f.log->messagesSinceDate(since, c.level)), c.expected)
            << "since " << c.since.value_or(0) - kLaunch << " level " << c.level;
    }
}

TEST(EventLog, ArchivedFilesModifiedBeforeTheDateAreNotOpened)
{
    Fixture f;
    f.writeLaunch("2020-03-09-120000.plist", {{"kept", kLaunch - 3600}});
    const std::string path = f.folder() + "/2020-03-09-120000.plist";
    // The file claims to be older than its own entry: modified 7200 seconds before the launch,
    // entry dated 3600 before. A query from 5000 before would return the entry if the file were
    // opened, so the empty result shows that it was passed over.
    const timespec times[2] = {{static_cast<time_t>(kLaunch - 7200), 0}, {static_cast<time_t>(kLaunch - 7200), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_TRUE(f.log->archivedMessagesSinceDate(atUnix(kLaunch - 5000)).empty());
    EXPECT_EQ(messages(f.log->archivedMessagesSinceDate(atUnix(kLaunch - 9000))), std::vector<std::string>{"kept"});
}

TEST(EventLog, EntriesAddedDuringABackgroundQueryStandInFront)
{
    Fixture f;
    f.log->logMessage("before", 2);
    f.clock += 1;
    f.log->logMessage("warned before", 3);
    // Optional, so that an answer with no entries can be told from an answer that has not come
    // yet.
    std::optional<ns::Array> result, errors;
    f.log->messagesSinceDate(atUnix(kLaunch), 0, [&](ns::Array a) { result = std::move(a); });
    f.log->messagesSinceDate(atUnix(kLaunch), 3, [&](ns::Array a) { errors = std::move(a); });
    // The completions run on the main queue, so these come in meanwhile.
    f.clock += 1;
    f.log->logMessage("during", 2);
    f.clock += 1;
    f.log->logMessage("warned during", 3);
    // The completions wait on the main queue and need the loop to turn. The limit of ten seconds
    // makes a lost completion a failure and not a hang.
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return result && errors; }, 10s));
    EXPECT_EQ(messages(*result), (std::vector<std::string>{"warned during", "during", "warned before", "before"}));
    // Entries that came in meanwhile pass the same level filter: "during" has level 2 and is left
    // out of the query for level 3.
    EXPECT_EQ(messages(*errors), (std::vector<std::string>{"warned during", "warned before"}));
}

TEST(EventLog, PurgeRemovesOnlyLaunchesWhosePeriodEndedBeforeTheEpoch)
{
    Fixture f;
    f.writeLaunch("2019-01-01-000000.plist", {{"january", atUnix(1546300800).timeIntervalSince1970()}});
    f.writeLaunch("2019-01-01-000000-1.plist", {{"january later", 1546300900}});
    f.writeLaunch("2019-06-01-000000.plist", {{"june", 1559347200}});
    f.writeLaunch("2020-03-10-120000.plist", {{"current", kLaunch}});
    f.writeLaunch("junk.plist", {{"junk", kLaunch}});
    const ns::Date epoch = atUnix(1580515200); // 2020-02-01
    // A launch's period runs until the next launch began. January's ended on 1 June 2019, before
    // the epoch, so both of its files go. June's ran until 10 March 2020, so its file stays
    // although its name is older than the epoch.
    const auto [removed, total] = VLEventLog::purge(f.folder(), epoch);
    EXPECT_EQ(removed, 2u);
    EXPECT_EQ(total, 4u) << "names that are no launch's are not counted";
    EXPECT_EQ(VLEventLog::sortedContentsOfEventLogDirectory(f.folder()),
              (std::vector<std::string>{"2019-06-01-000000.plist", "2020-03-10-120000.plist", "junk.plist"}));
    // The newest launch is never removed, however old.
    const auto [again, left] = VLEventLog::purge(f.folder(), atUnix(kLaunch + 365 * 86400.0));
    // With an epoch in March 2021 June's period is over as well, and one more file goes. The
    // current launch has no successor to end it.
    EXPECT_EQ(again, 1u);
    EXPECT_EQ(VLEventLog::sortedContentsOfEventLogDirectory(f.folder()),
              (std::vector<std::string>{"2020-03-10-120000.plist", "junk.plist"}));
}

TEST(EventLog, PurgeEpochIsTheStartOfTheDayAYearAgo)
{
    // Against date(1): local midnight of the same calendar day a year earlier.
    const char* zones[] = {"UTC", "Europe/Berlin", "America/New_York"};
    const std::string saved = std::getenv("TZ") ? std::getenv("TZ") : "";
    // Remembers whether TZ was set at all, since an unset variable and an empty one are different
    // things to restore.
    const bool had = std::getenv("TZ") != nullptr;
    for (const char* zone : zones) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        const double now = 1594300000; // 2020-07-09 13:06:40 UTC
        // The inner date finds the calendar day on which the moment falls in the zone, the outer
        // one takes a year off at 00:00. In Berlin the moment is 15:06 on 9 July 2020, so the
        // epoch is midnight of 9 July 2019, which is 22:00 UTC on the 8th.
        const auto oracle = sh(std::string("TZ=") + zone + " date -d \"$(TZ=" + zone +
                               " date -d @1594300000 '+%Y-%m-%d') -1 year 00:00\" +%s");
        ASSERT_EQ(oracle.size(), 1u);
        EXPECT_EQ(VLEventLog::purgeEpoch(atUnix(now)), atUnix(std::stod(oracle[0]))) << zone;
    }
    if (had) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

TEST(EventLog, FileNamesAreUtcAndSortByTimeAcrossDaylightSavingTime)
{
    // The night New York and Berlin fall back (2020-10-25 and 2020-11-01):
    // moments half an hour apart across each change.
    std::vector<double> moments;
    // Eight half-hour steps from 00:00 UTC on 25 October pass 01:00 UTC, when Berlin sets its
    // clocks back; those from 04:00 UTC on 1 November pass 06:00 UTC, when New York does. The 7
    // seconds keep the seconds field from being zero.
    for (double start : {1603584000.0, 1604203200.0})
        for (int i = 0; i < 8; ++i) moments.push_back(start + i * 1800.0 + 7);
    const std::string saved = std::getenv("TZ") ? std::getenv("TZ") : "";
    const bool had = std::getenv("TZ") != nullptr;
    const char* locale = std::getenv("LC_ALL");
    const std::string savedLocale = locale ? locale : "";
    ::setenv("LC_ALL", "C.UTF-8", 1);
    std::vector<std::string> names;
    for (const char* zone : {"America/New_York", "Europe/Berlin", "Asia/Kolkata"}) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        std::vector<std::string> these;
        for (double m : moments) these.push_back(VLEventLog::launchNameForDate(atUnix(m)));
        // The first zone's names become the reference for the other two, and are checked against
        // date(1) further down.
        if (names.empty()) names = these;
        EXPECT_EQ(these, names) << "the zone does not change a name: " << zone;
    }
    if (had) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    if (locale) ::setenv("LC_ALL", savedLocale.c_str(), 1);
    else ::unsetenv("LC_ALL");
    for (std::size_t i = 0; i < moments.size(); ++i) {
        const auto oracle = sh("date -u -d @" + std::to_string(static_cast<long long>(moments[i])) + " +%Y-%m-%d-%H%M%S");
        ASSERT_EQ(oracle.size(), 1u);
        EXPECT_EQ(names[i], oracle[0]);
        // The way back from name to time. A name without a suffix is segment 0.
        const auto parsed = VLEventLog::parseFileName(names[i] + ".plist");
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->first, atUnix(std::floor(moments[i])));
        EXPECT_EQ(parsed->second, 0);
        // Compared as text: the fields run from year to second with fixed widths, so the order of
        // the letters is the order of time. In local time the hour that is repeated would break
        // this.
        if (i > 0 && moments[i] > moments[i - 1]) {
            EXPECT_LT(names[i - 1], names[i]);
        }
    }
    // Segment numbers begin at 1 when written out: "-0" is refused, as the name without a suffix
    // already means segment 0. Month 13 and 31 June have the right shape but are no dates, so
    // counting digits is not enough.
    struct Case {
        const char* name;
        bool parses;
        int segment;
    } cases[] = {{"2020-10-25-013007.plist", true, 0}, {"2020-10-25-013007-12.plist", true, 12},
                 {"2020-10-25-013007-0.plist", false, 0}, {"2020-13-25-013007.plist", false, 0},
                 {"2020-06-31-000000.plist", false, 0},  {"2020-10-25-013007.xml", false, 0},
                 {"2020-10-25-01300x.plist", false, 0},  {"2020-10-25-013007-x.plist", false, 0}};
    for (const auto& c : cases) {
        const auto parsed = VLEventLog::parseFileName(c.name);
        EXPECT_EQ(parsed.has_value(), c.parses) << c.name;
        // The segment can be looked at only where the name was accepted; for the refused names the
        // expected value of 0 has no meaning.
        if (parsed) {
            EXPECT_EQ(parsed->second, c.segment) << c.name;
        }
    }
}

TEST(EventLog, OversizedFilesAreSkipped)
{
    Fixture f;
    f.writeLaunch("2020-03-08-120000.plist", {{"small", kLaunch - 86400}});
    const std::string big = f.folder() + "/2020-03-09-120000.plist";
    // 536870913 is 512 * 1024 * 1024 + 1, one byte above half a gibibyte. truncate sets the length
    // without writing data, so the file costs almost no disk space.
    ASSERT_EQ(velmora_test::run_command(f.dir, "truncate -s 536870913 " + velmora_test::shell_quote(big)).status, 0);
    // The newer file is passed over and the older one is still read: one file that is too large
    // does not end the query.
    EXPECT_EQ(messages(f.log->archivedMessagesSinceDate(atUnix(kLaunch - 2 * 86400))), std::vector<std::string>{"small"});
    struct stat st {};
    ASSERT_EQ(::stat(big.c_str(), &st), 0);
    // st_blocks counts units of 512 bytes, so this measures the space in use, not the length; it
    // must stay under one mebibyte.
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the big file was never filled (sparse, unread)";
}

TEST(EventLog, SavesWriteSegmentsThatPythonReadsAndLaterLaunchesJoin)
{
    Fixture f;
    f.log->logMessage("one", 2);
    f.clock += 1;
    f.log->logMessage("two", 4, ns::Dict{{"objectID", "disk-a"}, {"type", "VLFsckTask"},
                                         {"VLTaskMessageSystemHealthWeight", 0.5}});
    // With true the save has finished when the call returns, so the files can be looked at right
    // away. The test of quitting uses false, which leaves the write running.
    ASSERT_TRUE(f.log->save(true));
    EXPECT_FALSE(f.log->dirty());
    EXPECT_TRUE(f.log->save(true)) << "nothing new: nothing written";
    f.clock += 1;
    f.log->logMessage("three", 3);
    ASSERT_TRUE(f.log->save(true));
    // A later save adds a file and does not rewrite the first. In this listing "-1" stands in
    // front although it is newer, because '-' sorts before '.' as text; reading the launch back
    // must go by segment number.
    EXPECT_EQ(VLEventLog::sortedContentsOfEventLogDirectory(f.folder()),
              (std::vector<std::string>{"2020-03-10-120000-1.plist", "2020-03-10-120000.plist"}));

    // FMT_BINARY makes plistlib refuse any other format. The dates it returns are in UTC without a
    // zone, so timegm turns them back into seconds whatever the local zone is.
    const std::string script =
        "import calendar,plistlib,sys\n"
        "for name in sys.argv[1:]:\n"
        "  with open(name,'rb') as f: data = plistlib.load(f, fmt=plistlib.FMT_BINARY)\n"
        "  for e in data:\n"
        "    info = e.get('VLEventLogInfo', {})\n"
        "    print(e['VLEventLogMessage'], e['VLEventLogLevel'], calendar.timegm(e['VLEventLogDate'].utctimetuple()),"
        " info.get('objectID', '-'), info.get('VLTaskMessageSystemHealthWeight', '-'))\n";
    const auto lines = sh("/usr/bin/python3 -c " + velmora_test::shell_quote(script) + " " +
                          velmora_test::shell_quote(f.folder() + "/2020-03-10-120000.plist") + " " +
                          velmora_test::shell_quote(f.folder() + "/2020-03-10-120000-1.plist"));
    // Newest first holds within each file: "two" and "one" share the first segment, and "three",
    // logged after that save, stands alone in the second.
    EXPECT_EQ(lines, (std::vector<std::string>{"two 4 1583841661 disk-a 0.5", "one 2 1583841660 - -",
                                               "three 3 1583841662 - -"}));

    // The next launch reads this one back, segments joined newest first.
    Fixture later(kLaunch + 3600);
    // Each Fixture has a folder of its own, so the files are carried over to where the later log
    // looks for them.
    std::filesystem::copy(f.folder(), later.folder(), std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive);
    // The date lies before the later launch at 13:00, so the query has to go to the files; the
    // later log has no entries of its own.
    EXPECT_EQ(messages(later.log->messagesSinceDate(atUnix(kLaunch - 1), 0)),
              (std::vector<std::string>{"three", "two", "one"}));
}

TEST(EventLog, AFailedSaveIsRetried)
{
    Fixture f;
    f.log->logMessage("kept", 2);
    // A folder where the file belongs: the rename over it fails.
    const std::string blocker = f.folder() + "/2020-03-10-120000.plist";
    ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);
    // Something inside keeps the folder from being empty, so it cannot simply be replaced.
    ASSERT_EQ(::mkdir((blocker + "/x").c_str(), 0700), 0);
    EXPECT_FALSE(f.log->save(true));
    // Staying dirty is what makes the next save try again; the entry must not count as written.
    EXPECT_TRUE(f.log->dirty());
    f.clock += 1;
    f.log->logMessage("later", 2);
    std::filesystem::remove_all(blocker);
    // The retry goes to the same name: a failed save does not use up a segment number. Both
    // entries land in this one file, newest first.
    ASSERT_TRUE(f.log->save(true));
    const auto saved = ns::propertyListFromFile(blocker).array();
    ASSERT_TRUE(saved);
    EXPECT_EQ(messages(*saved), (std::vector<std::string>{"later", "kept"}));
}

TEST(EventLog, BackgroundSaveThenQuitWritesEverything)
{
    Fixture f;
    f.log->logMessage("a", 2);
    // Returns while the write may still be under way. "b" is logged after it was handed over and
    // is not part of it.
    ASSERT_TRUE(f.log->save(false));
    f.clock += 1;
    f.log->logMessage("b", 2);
    // Quit: the write in flight is waited for, then the rest is written.
    ns::NotificationCenter::defaultCenter().post(NSApplicationWillTerminateNotification);
    EXPECT_FALSE(f.log->dirty());
    // Two files, because the write begun first holds what was there when it started and the rest
    // goes into the next segment. Neither entry is lost or written twice.
    auto first = ns::propertyListFromFile(f.folder() + "/2020-03-10-120000.plist").array();
    auto second = ns::propertyListFromFile(f.folder() + "/2020-03-10-120000-1.plist").array();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(messages(*first), std::vector<std::string>{"a"});
    EXPECT_EQ(messages(*second), std::vector<std::string>{"b"});
    velmora_test::runLoopFor(*ns::RunLoop::main(), 50ms); // the late completion changes nothing
    EXPECT_FALSE(f.log->dirty());
}

TEST(EventLog, RepeatsAreFoldedIntoOneEntry)
{
    // Each step: seconds after the start, message, task, drive; "quit" and
    // "timer" stand for the agent's quit and the save timer.
    struct Step {
        double at;
        std::string text;
        std::string task;
        std::string drive;
    };
    // Text, task and drive together tell whether a message is a repeat. The first is logged and
    // later ones are only counted; the count is logged before the next different message, at
    // quitting or when the day is over. In the first case the repeats at 10 and 20 seconds give
    // "repeated 2 times" ahead of "good". Exactly 86400 seconds already count as a new day, and a
    // count of zero adds no entry.
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> expected; // oldest first
    } cases[] = {
        {"a repeat is logged once another message comes",
         {{0, "bad", "T", "d1"}, {10, "bad", "T", "d1"}, {20, "bad", "T", "d1"}, {30, "good", "T", "d1"}},
         {"bad", "bad (repeated 2 times)", "good"}},
        {"other drives and tasks are kept apart",
         {{0, "bad", "T", "d1"}, {1, "bad", "T", "d2"}, {2, "bad", "U", "d1"}, {3, "bad", "T", "d1"}},
         {"bad", "bad", "bad"}},
        {"after a day the message is logged again",
         {{0, "bad", "T", "d1"}, {100, "bad", "T", "d1"}, {86400, "bad", "T", "d1"}},
         {"bad", "bad (repeated 1 times)", "bad"}},
        {"the timer ends a window that is over",
         {{0, "bad", "T", "d1"}, {5, "bad", "T", "d1"}, {86401, "timer", "", ""}},
         {"bad", "bad (repeated 1 times)"}},
        {"the timer leaves an open window alone",
         {{0, "bad", "T", "d1"}, {5, "bad", "T", "d1"}, {600, "timer", "", ""}},
         {"bad"}},
        {"quitting logs the count",
         {{0, "bad", "T", "d1"}, {5, "bad", "T", "d1"}, {6, "bad", "T", "d1"}, {7, "quit", "", ""}},
         {"bad", "bad (repeated 2 times)"}},
        {"no repeat, no count",
         {{0, "bad", "T", "d1"}, {5, "good", "T", "d1"}, {7, "quit", "", ""}},
         {"bad", "good"}},
    };
    for (const auto& c : cases) {
        // A new log for each case, so that a count still open in one cannot spill into the next.
        Fixture f;
        for (const auto& s : c.steps) {
            f.clock = kLaunch + 60 + s.at;
            // Called directly and not through a notification, so only the log of this case is
            // told.
            if (s.text == "quit") f.log->applicationWillTerminate();
            else if (s.text == "timer") f.log->flushExpiredRepeats();
            else f.log->logMessage(s.text, 4, ns::Dict{{"type", s.task}, {"objectID", s.drive}});
        }
        auto got = messages(f.log->messagesSinceDate(std::nullopt, 0));
        // The query answers newest first, while the cases are written in the order in which things
        // happen.
        std::reverse(got.begin(), got.end());
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST(EventLog, ALaunchKeepsABoundedNumberOfEntries)
{
    // Room for three entries, so that the fourth and the fifth each push one out.
    Fixture f(kLaunch, 3);
    for (int i = 0; i < 5; ++i) {
        f.clock += 1;
        f.log->logMessage("m" + std::to_string(i), 2);
    }
    const ns::Array all = f.log->messagesSinceDate(std::nullopt, 0);
    // The limit is for real entries; the line about the missing ones comes on top, in the place
    // where they would have stood.
    EXPECT_EQ(messages(all), (std::vector<std::string>{"m4", "m3", "m2", "2 earlier entries of this launch are not shown"}));
    // The clock moves before each message, so m0 has second 61 and m1 second 62. Those two were
    // dropped, and m1 is the newer.
    EXPECT_EQ(all[3].dict()->date(vigilor::kVLEventLogDate), atUnix(kLaunch + 62)) << "dated as the newest dropped one";
    // Every entry still reaches the file.
    ASSERT_TRUE(f.log->save(true));
    const auto saved = ns::propertyListFromFile(f.folder() + "/2020-03-10-120000.plist").array();
    ASSERT_TRUE(saved);
    // What is dropped from memory is still owed to the file: the save writes all five, without the
    // line about missing entries.
    EXPECT_EQ(messages(*saved), (std::vector<std::string>{"m4", "m3", "m2", "m1", "m0"}));
}

} // namespace event_log_test
