// The scheduled-task base: the stored next-run date per class and item
// (read back with plistutil), the rules that move it, the schedule texts
// (date(1) formats the expected dates and times) and their refresh at
// midnight, after a time-zone change and at wake. Time is an ns::ManualClock.
#include "agent/scheduled_task.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "agent/time_zone_monitor.h"
#include "appframework/power.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/date_formatter.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/command.h"
#include "testing/date_oracle.h"
#include "testing/environment.h"
#include "testing/scratch_dir.h"
#include "testing/stored_task_values.h"

using namespace vltest;
using namespace std::chrono_literals;

namespace {

// A scheduled task whose class name and interval the test chooses.
class IntervalTask : public VLScheduledTask {
public:
    // The name is part of the stored keys, "SchedDate-" and "LastRun-" followed by the class, so
    // tasks given different names keep separate dates though they share one C++ type.
    std::string className() const override { return name_; }
    double runInterval() const override { return interval_; }
    // Sends a command to the test daemon and keeps its number. The number is -1 when the daemon
    // refuses, and run() then leaves the task not running. The test itself ends an accepted run
    // with endAsyncCommand().
    bool start() override
    {
        setCid(VLTaskDaemonChannel()->startCommand("startTestTool:", ns::Dict{}, shared_from_this()));
        return cid() != -1;
    }

protected:
    // The constructors are protected and VLTask::create builds the object, so VLTask needs access
    // to them.
    friend class VLTask;
    IntervalTask(std::string name, double interval, std::shared_ptr<KTMedia> media)
        : VLScheduledTask(std::move(media)), name_(std::move(name)), interval_(interval)
    {
    }
    // A task on paths instead of a drive. With an empty list it has no identifier to store its
    // date under.
    IntervalTask(std::string name, double interval, std::vector<std::string> paths)
        : VLScheduledTask(std::move(paths)), name_(std::move(name)), interval_(interval)
    {
    }

private:
    std::string name_;
    double interval_;
};

using velmora_test::localDateIn;
using velmora_test::plainSpaces;
ns::Date localDate(const std::string& tz, const std::string& when) { return localDateIn(tz, when); }
// The hour has no leading zero, so three in the afternoon is "3:00 PM"; the day below likewise
// reads "December 7, 2026" and not "December 07".
std::string timeText(const std::string& tz, ns::Date d) { return velmora_test::dateText(tz, d, "%-I:%M %p"); }
std::string dayText(const std::string& tz, ns::Date d) { return velmora_test::dateText(tz, d, "%B %-d, %Y"); }

// Turns the date's seconds since 1970, a double, into a time point of the manual clock. The cast
// is explicit because going from floating seconds to the clock's own unit drops what is finer than
// that unit.
ns::Clock::wall_time_point wall(ns::Date date)
{
    return ns::Clock::wall_time_point(std::chrono::duration_cast<ns::Clock::wall_time_point::duration>(
        std::chrono::duration<double>(date.timeIntervalSince1970())));
}

// How often the recorder has seen this notification since it was made or last cleared. The cast is
// there because std::count returns a signed number and the tests compare with unsigned ones.
std::size_t count(const Recorder& r, const std::string& name)
{
    return static_cast<std::size_t>(std::count(r.names.begin(), r.names.end(), name));
}

// Runs the tasks on a clock that moves only when a test says so, with their timers on a loop
// driven by that clock. Midnight or thirty days then pass without waiting, and dates can be
// compared almost exactly.
class ScheduledTaskTest : public TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        clock_ = ns::ManualClock::create(wall(localDate("UTC", "2026-12-17 15:00")));
        // The loop takes the manual clock, so its timers come due by advance() and not by real
        // time. It must be set before the first task is made, since tasks put their refresh timers
        // on it.
        loop_ = ns::RunLoop::create(clock_);
        VLScheduledTask::setScheduleLoop(loop_);
        restart();
    }
    void TearDown() override
    {
        // The schedule loop is set for the class as a whole, so it would otherwise stay in place
        // for the next test after this fixture is gone.
        VLScheduledTask::setScheduleLoop(nullptr);
        TaskTest::TearDown();
    }
    // A fresh defaults object on the same file: what the next launch reads.
    void restart()
    {
        VLTask::setPersistenceDefaults(ns::UserDefaults::create("com.kestrunelabs.schedtest", dir_.path()));
    }
    // Only sets the wall time and does not run the loop; advance() also lets the timers that came
    // due fire.
    void setNow(ns::Date date) { clock_->setWallNow(wall(date)); }
    void advance(ns::Clock::duration step)
    {
        clock_->advance(step);
        // A wait of zero handles what is due now and returns. Without this turn the clock would
        // have moved but no refresh would have run.
        loop_->runOnce(0ns);
    }
    std::shared_ptr<KTMedia> drive(const std::string& name, const std::string& uuid)
    {
        // Drives differ by name and UUID only. A test that wants a drive without a stored date
        // gives it a UUID not used before.
        return media_test::makeMedia(name, table_, [&](KTMediaFields& f) {
            f.e_size = 500107862016;
            f.e_uuid = uuid;
        });
    }
    // The stored "SchedDate-<class>" of the item as plistutil reads the file.
    std::optional<double> storedDate(const std::string& id, const std::string& className)
    {
        // Goes around ns::UserDefaults on purpose: the value comes from the file through another
        // tool, so a date that is only in memory is not taken for a stored one.
        const auto text = velmora_test::storedTaskValue(dir_.file("com.kestrunelabs.schedtest.plist"), id,
                                                        VLScheduledTask::scheduleKeyForClass(className));
        if (!text) return std::nullopt;
        return std::stod(*text);
    }

    velmora_test::ScratchDir dir_{"sched-defaults"};
    std::shared_ptr<ns::ManualClock> clock_;
    std::shared_ptr<ns::RunLoop> loop_;
    std::shared_ptr<KTMediaTable> table_ = KTMediaTable::create();
};

// --- the stored date -----------------------------------------------------------

TEST_F(ScheduledTaskTest, EachClassAndDriveKeepsItsOwnDateAcrossARestart)
{
    auto first = drive("sdq", "5A5A-0001");
    auto second = drive("sdr", "5A5A-0002");
    // One task to make twice, before and after the restart. The first loop fills in expected, and
    // the second compares the file and the new task with it.
    struct Made {
        std::string className;
        double interval;
        std::shared_ptr<KTMedia> media;
        double expected = 0;
    };
    // Two classes on two drives give four dates, and each pair shares either the class or the
    // drive. A key that left one of them out would make two entries overwrite each other.
    std::vector<Made> made = {{"VLTestScanTask", 2592000, first},
                              {"VLTestScanTask", 2592000, second},
                              {"VLTestVerifyTask", 86400, first},
                              {"VLTestVerifyTask", 86400, second}};
    for (auto& m : made) {
        auto task = VLTask::create<IntervalTask>(m.className, m.interval, m.media);
        // Never run on this drive: due at once.
        EXPECT_TRUE(task->canRun());
        ASSERT_TRUE(task->runDate());
        EXPECT_EQ(*task->runDate(), VLScheduledTask::distantPast());
        EXPECT_EQ(task->progressDescription(), "Scheduled to run as soon as possible.");
        task->run();
        ASSERT_TRUE(task->running());
        // The clock stands still until the run ends on the next line, so this is the date the task
        // should compute. The runs are ten seconds apart, so even two tasks with equal intervals
        // differ by far more than the tolerance of 0.001 below.
        m.expected = VLScheduledTask::now().timeIntervalSinceReferenceDate() + m.interval;
        task->endAsyncCommand({});
        EXPECT_FALSE(task->canRun()) << "waits for its next date";
        task->terminate();
        advance(10s); // each run ends at another moment
    }
    // From here on the dates can come only from the file: the earlier tasks are gone and the
    // defaults object is new.
    restart();
    for (const auto& m : made) {
        SCOPED_TRACE(m.className + " on " + m.media->bsdName());
        // The file holds the date as seconds since 2001 under the class's key.
        const auto stored = storedDate(m.media->persistentID(), m.className);
        ASSERT_TRUE(stored);
        EXPECT_NEAR(*stored, m.expected, 0.001);
        // A task made again after the restart finds it before its first offer.
        auto again = VLTask::create<IntervalTask>(m.className, m.interval, m.media);
        ASSERT_TRUE(again->runDate());
        EXPECT_NEAR(again->runDate()->timeIntervalSinceReferenceDate(), m.expected, 0.001);
        EXPECT_FALSE(again->canRun());
        again->terminate();
    }
    // Past the verify interval, only the verify tasks are due.
    advance(std::chrono::seconds(86400));
    auto verify = VLTask::create<IntervalTask>("VLTestVerifyTask", 86400, first);
    auto scan = VLTask::create<IntervalTask>("VLTestScanTask", 2592000, first);
    EXPECT_TRUE(verify->canRun());
    EXPECT_FALSE(scan->canRun());
}

TEST_F(ScheduledTaskTest, ATaskWithoutAnIdentifierStoresNothingAndAPathTaskLoadsOnRequest)
{
    auto plain = VLTask::create<IntervalTask>("VLTestPlainTask", 60, std::vector<std::string>{});
    plain->run();
    plain->endAsyncCommand({});
    EXPECT_FALSE(plain->canRun()) << "the date moves in memory";
    // Passes if the file was never written or if it exists without this key, since storing nothing
    // may leave either state.
    EXPECT_FALSE(std::ifstream(dir_.file("com.kestrunelabs.schedtest.plist")).good() &&
                 velmora_test::command_output("plistutil -f xml -i '" + dir_.file("com.kestrunelabs.schedtest.plist") +
                                              "' -o - 2>/dev/null")
                         .find("SchedDate-VLTestPlainTask") != std::string::npos);

    const std::vector<std::string> paths = {"/home/u/Documents"};
    auto task = VLTask::create<IntervalTask>("VLTestPathTask", 3600, paths);
    task->run();
    task->endAsyncCommand({});
    const double expected = task->runDate()->timeIntervalSinceReferenceDate();
    restart();
    auto again = VLTask::create<IntervalTask>("VLTestPathTask", 3600, paths);
    // Not loaded yet: its first offer makes it due.
    EXPECT_FALSE(again->runDate());
    // A path task does not read its stored date when it is made, as the drive tasks above do; this
    // call loads it. The date must then be the one from before the restart and not due at once.
    again->persistenceChanged();
    ASSERT_TRUE(again->runDate());
    EXPECT_NEAR(again->runDate()->timeIntervalSinceReferenceDate(), expected, 0.001);
    EXPECT_NEAR(*storedDate(again->persistentID(), "VLTestPathTask"), expected, 0.001);
}

TEST_F(ScheduledTaskTest, TheEndOfARunMovesTheDateByItsIntervalOrTheErrorInterval)
{
    struct Case {
        double interval;
        const char* error; // the result's "error"
        std::optional<double> delay; // none: the date does not move
    };
    // After an error the wait is 43200 seconds or the interval, whichever is shorter: 86400
    // becomes 43200, while 3600 and 60 stay. An error so never puts a task off for longer than a
    // good run would. With an interval of 0 no end moves the date.
    const Case cases[] = {
        {2592000, "", 2592000},
        {2592000, "io_error", 43200},
        {60, "", 60},
        {60, "io_error", 60},
        {86400, "io_error", 43200},
        {3600, "io_error", 3600},
        {0, "", std::nullopt},
        {0, "io_error", std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("interval " + std::to_string(c.interval) + " error '" + c.error + "'");
        // Each row gets its own drive, "sda" with "77-0", then "sdb" with "77-1". On a shared
        // drive the date stored by one row would be loaded in the next, and its task would not be
        // due at the start.
        auto media = drive("sd" + std::string(1, static_cast<char>('a' + n)), "77-" + std::to_string(n));
        ++n;
        auto task = VLTask::create<IntervalTask>("VLTestTask", c.interval, media);
        ASSERT_TRUE(task->canRun());
        const auto before = task->runDate();
        task->run();
        ns::Dict result;
        // Tests the first character, so the empty text leaves the key out altogether and the
        // result is that of a good run.
        if (*c.error) result.set("error", c.error);
        task->endAsyncCommand(result);
        if (c.delay) {
            ASSERT_TRUE(task->runDate());
            EXPECT_NEAR(task->runDate()->timeIntervalSince(VLScheduledTask::now()), *c.delay, 0.001);
            EXPECT_FALSE(task->canRun());
            // Stops one second short of the date, and the next step lands right on it. The two
            // checks pin the limit: a date equal to the present counts as due.
            advance(ns::fromSeconds(*c.delay - 1));
            EXPECT_FALSE(task->canRun());
            advance(1s);
            EXPECT_TRUE(task->canRun()) << "due exactly at its date";
        } else {
            // With interval 0 the date stays what it was before the run, so the task remains due
            // and may be run again at once.
            EXPECT_EQ(task->runDate(), before);
            EXPECT_TRUE(task->canRun());
        }
        task->terminate();
    }
}

TEST_F(ScheduledTaskTest, ARefusedStartOrAnotherRunsEndLeavesTheDate)
{
    auto task = VLTask::create<IntervalTask>("VLTestTask", 2592000, drive("sdq", "88-1"));
    // Makes the daemon turn the command down, so start() returns false and the run never begins.
    // With no end of a run, nothing moves the date.
    daemon->refuse = true;
    task->run();
    EXPECT_FALSE(task->running());
    EXPECT_EQ(*task->runDate(), VLScheduledTask::distantPast()) << "a failed start keeps the date";
    EXPECT_TRUE(task->canRun()) << "offered again at the next pass";
    daemon->refuse = false;
    task->run();
    ASSERT_TRUE(task->running());
    // A result that names another run must be ignored: the task keeps running and keeps its date.
    // The same call with the task's own instance ID ends the run below. A result without "$uid$",
    // as the other tests send, is accepted too.
    task->endAsyncCommand(ns::Dict{{"$uid$", "an-older-run"}});
    EXPECT_EQ(*task->runDate(), VLScheduledTask::distantPast());
    EXPECT_TRUE(task->running());
    task->endAsyncCommand(ns::Dict{{"$uid$", task->instanceID()}});
    EXPECT_NEAR(task->runDate()->timeIntervalSince(VLScheduledTask::now()), 2592000, 0.001);
}

TEST_F(ScheduledTaskTest, ARunningTaskKeepsItsDateWhenItsMediaIsProbedAgain)
{
    auto media = drive("sdq", "99-1");
    auto task = VLTask::create<IntervalTask>("VLTestTask", 600, media);
    task->run();
    // Another process (or task) stores a date meanwhile.
    task->setPersistentValue(VLScheduledTask::now().timeIntervalSinceReferenceDate() + 5000, "SchedDate-VLTestTask");
    ns::NotificationCenter::defaultCenter().post(kKTMediaNotificationProbed, media);
    // The probe would load the date stored above, 5000 seconds ahead, but a running task leaves
    // its date alone until the run ends.
    EXPECT_EQ(*task->runDate(), VLScheduledTask::distantPast());
    // Ending the run stores a date of its own, 600 seconds ahead, over the 5000 written before.
    // That is why the value is stored a second time for the next probe.
    task->endAsyncCommand({});
    // Idle now: a probe reloads what is stored.
    task->setPersistentValue(VLScheduledTask::now().timeIntervalSinceReferenceDate() + 5000, "SchedDate-VLTestTask");
    ns::NotificationCenter::defaultCenter().post(kKTMediaNotificationProbed, media);
    // 5000 and not 600: the date comes from the store and no longer from the run that has just
    // ended.
    EXPECT_NEAR(task->runDate()->timeIntervalSince(VLScheduledTask::now()), 5000, 0.001);
    EXPECT_NE(task->description().find(", @ "), std::string::npos);
}

// --- the schedule texts ------------------------------------------------------------

TEST_F(ScheduledTaskTest, TheScheduleTextFollowsTheDistanceAndTheUsersCalendar)
{
    // The locale and zone are set before any date is made, because both the task's texts and the
    // expected ones depend on them. The earlier values come back when the test ends.
    velmora_test::ScopedEnv locale("LC_ALL", "en_US.UTF-8");
    const std::string tz = "America/New_York";
    velmora_test::ScopedEnv zone("TZ", tz);
    const ns::Date now = localDate(tz, "2026-12-17 10:00");
    setNow(now);
    enum class Said { asap, verySoon, soon, today, tomorrow, dateAndTime, dateOnly };
    // Each row gives either an offset or a local time. The first suits limits counted in seconds,
    // the second those that follow the calendar.
    struct Case {
        std::optional<double> offset; // seconds from now, or
        const char* local;            // a local time
        Said said;
    };
    // The nearest texts go by seconds: up to 900 inclusive is very soon, and 901 to 3600 is soon.
    // After that the calendar day decides, so 23:59 is today and a minute later is tomorrow. The
    // last change goes by distance again: from 10:00 on the 17th, 09:59 on the 20th is a minute
    // short of three days and keeps its time, while 10:00 shows the date alone.
    const Case cases[] = {
        {-60, nullptr, Said::asap},
        {600, nullptr, Said::verySoon},
        {900, nullptr, Said::verySoon},
        {901, nullptr, Said::soon},
        {3600, nullptr, Said::soon},
        {std::nullopt, "2026-12-17 15:00", Said::today},
        {std::nullopt, "2026-12-17 23:59", Said::today},
        {std::nullopt, "2026-12-18 00:00", Said::tomorrow},
        {std::nullopt, "2026-12-18 23:59", Said::tomorrow},
        // From the start of the day after tomorrow: the date.
        {std::nullopt, "2026-12-19 00:00", Said::dateAndTime},
        {std::nullopt, "2026-12-20 09:59", Said::dateAndTime},
        // Three days and more: the date alone.
        {std::nullopt, "2026-12-20 10:00", Said::dateOnly},
        {std::nullopt, "2026-12-21 10:00", Said::dateOnly},
    };
    // One task serves all rows. Its interval of 600 does not matter here, since setRunDate() sets
    // each date directly.
    auto task = VLTask::create<IntervalTask>("VLTestTask", 600, drive("sdq", "AA-1"));
    for (const Case& c : cases) {
        const ns::Date date = c.offset ? now.addingTimeInterval(*c.offset) : localDate(tz, c.local);
        SCOPED_TRACE(velmora_test::dateText(tz, date, "%F %T"));
        task->setRunDate(date);
        const std::string time = timeText(tz, date);
        const std::string day = dayText(tz, date);
        std::string expected;
        switch (c.said) {
        case Said::asap: expected = "Scheduled to run as soon as possible."; break;
        case Said::verySoon: expected = "Scheduled to run very soon."; break;
        case Said::soon: expected = "Scheduled to run soon."; break;
        case Said::today: expected = "Scheduled to run today at " + time + "."; break;
        case Said::tomorrow: expected = "Scheduled to run tomorrow at " + time + "."; break;
        case Said::dateAndTime: expected = "Scheduled to run on " + day + " at " + time + "."; break;
        case Said::dateOnly: expected = "Scheduled to run on " + day + "."; break;
        }
        // The spaces in the task's text are made plain before comparing, because the expected text
        // is put together with ordinary ones.
        EXPECT_EQ(plainSpaces(task->progressDescription()), expected);
    }
    // No date at all reads like a date already past, so a task that has not loaded its date yet
    // still has a text.
    task->setRunDate(std::nullopt);
    EXPECT_EQ(task->progressDescription(), "Scheduled to run as soon as possible.");

    // The last run follows on a line of its own; a running task says nothing.
    const ns::Date ran = localDate(tz, "2026-12-17 08:30");
    // The last run is stored as a date object, whereas "SchedDate-" holds a number of seconds.
    // 08:30 is on the same day as the clock's 10:00, hence "today".
    task->setPersistentValue(ran, "LastRun-VLTestTask");
    task->setRunDate(now.addingTimeInterval(600));
    EXPECT_EQ(plainSpaces(task->progressDescription()),
              "Scheduled to run very soon.\nLast ran today at " + timeText(tz, ran) + ".");
    // Puts a date already past in place of the one ten minutes ahead, so the task is due when it
    // is run.
    task->setRunDate(VLScheduledTask::distantPast());
    task->run();
    ASSERT_TRUE(task->running());
    EXPECT_EQ(task->progressDescription(), "");
}

TEST_F(ScheduledTaskTest, TheTextIsRefreshedJustAfterMidnight)
{
    velmora_test::ScopedEnv locale("LC_ALL", "en_US.UTF-8");
    const std::string tz = "Europe/Berlin";
    velmora_test::ScopedEnv zone("TZ", tz);
    setNow(localDate(tz, "2026-12-17 23:58"));
    auto task = VLTask::create<IntervalTask>("VLTestTask", 600, drive("sdq", "BB-1"));
    const ns::Date date = localDate(tz, "2026-12-18 15:00");
    task->setRunDate(date);
    const std::string time = timeText(tz, date);
    EXPECT_EQ(plainSpaces(task->progressDescription()), "Scheduled to run tomorrow at " + time + ".");
    ASSERT_TRUE(task->refreshDate());
    // The refresh is set five seconds after midnight, not on it, so that the new day has surely
    // begun when the text is made again.
    EXPECT_EQ(*task->refreshDate(), localDate(tz, "2026-12-18 00:00:05"));

    // Made only after the date is set, so the updates counted below come from the timer and not
    // from setRunDate().
    Recorder recorder(objectOf(task));
    advance(2min); // 00:00:00
    EXPECT_EQ(count(recorder, VLTaskProgressUpdate), 0u) << "not before midnight + 5 s";
    // Brings the clock to 00:00:09, four seconds past the set time, because the timer may fire a
    // little late within its tolerance. Exactly one update shows that the timer set again for the
    // next night does not fire at once.
    advance(9s); // past 00:00:05 and its tolerance
    EXPECT_EQ(count(recorder, VLTaskProgressUpdate), 1u);
    EXPECT_EQ(plainSpaces(task->progressDescription()), "Scheduled to run today at " + time + ".");
    ASSERT_TRUE(task->refreshDate());
    EXPECT_EQ(*task->refreshDate(), localDate(tz, "2026-12-19 00:00:05")) << "armed for the next midnight";

    // A task that terminated refreshes nothing.
    task->terminate();
    EXPECT_FALSE(task->refreshDate());
    recorder.clear();
    // From 00:00:09 this runs to 01:00:09 on the 19th, beyond the refresh that had been set for
    // 00:00:05 that day. A timer left behind by terminate() would show up in the count.
    advance(std::chrono::hours(25));
    EXPECT_EQ(count(recorder, VLTaskProgressUpdate), 0u);
}

TEST_F(ScheduledTaskTest, ATimeZoneChangeOrAWakeRefreshesAtOnceForTheNewMidnight)
{
    velmora_test::ScopedEnv locale("LC_ALL", "en_US.UTF-8");
    velmora_test::ScopedEnv zone("TZ", "America/New_York");
    setNow(localDate("America/New_York", "2026-12-17 20:00"));
    auto task = VLTask::create<IntervalTask>("VLTestTask", 600, drive("sdq", "CC-1"));
    // The moment is chosen to fall on different days: 06:00 in New York is 20:00 in Tokyo, and the
    // present 20:00 on the 17th is 10:00 on the 18th there. The same date so changes from tomorrow
    // to today by the zone alone.
    const ns::Date date = localDate("America/New_York", "2026-12-18 06:00");
    task->setRunDate(date);
    EXPECT_EQ(plainSpaces(task->progressDescription()),
              "Scheduled to run tomorrow at " + timeText("America/New_York", date) + ".");
    EXPECT_EQ(*task->refreshDate(), localDate("America/New_York", "2026-12-18 00:00:05"));

    Recorder recorder(objectOf(task));
    // Covers the New York value while both objects live. They are destroyed in reverse order, so
    // New York is restored first and then the value from before the test.
    velmora_test::ScopedEnv tokyo("TZ", "Asia/Tokyo");
    ns::NotificationCenter::defaultCenter().post(VLSystemTimeZoneDidChangeNotification);
    // Checked without turning the loop: the refresh happens while the notification is being
    // posted, not at a later timer.
    EXPECT_EQ(count(recorder, VLTaskProgressUpdate), 1u);
    // In Tokyo it is already the 18th: the same moment is today.
    EXPECT_EQ(plainSpaces(task->progressDescription()),
              "Scheduled to run today at " + timeText("Asia/Tokyo", date) + ".");
    EXPECT_EQ(*task->refreshDate(), localDate("Asia/Tokyo", "2026-12-19 00:00:05"));

    // Neither the date nor the zone has changed this time, but a wake still refreshes, since
    // midnight may have passed during the sleep.
    ns::NotificationCenter::defaultCenter().post(KTPowerDidWakeNotification);
    EXPECT_EQ(count(recorder, VLTaskProgressUpdate), 2u);
}

TEST(TimeZoneMonitor, AReplacedZoneFilePostsTheChange)
{
    velmora_test::ScratchDir dir("tz-monitor");
    {
        std::ofstream(dir.file("localtime")) << "zone one";
    }
    // A loop on the real clock, unlike the fixture's, because the file events come from the system
    // and have to be waited for.
    auto loop = ns::RunLoop::create();
    VLTimeZoneMonitor::Environment env;
    env.zoneFile = dir.file("localtime");
    env.loop = loop;
    auto monitor = VLTimeZoneMonitor::create(env);
    ASSERT_TRUE(monitor->watchesFile());
    // The environment names a file and a loop only, so the file watch alone must notice the change
    // below.
    EXPECT_FALSE(monitor->watchesBus());
    int posted = 0;
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        VLSystemTimeZoneDidChangeNotification, nullptr, nullptr, [&](const ns::Notification&) { ++posted; });
    // Another file in the folder is not the zone.
    { std::ofstream(dir.file("hostname")) << "box"; }
    // Gives an event for the other file time to come through; checking at once would pass even if
    // the monitor reacted to it.
    velmora_test::runLoopFor(*loop, 100ms);
    EXPECT_EQ(posted, 0);
    // The zone is replaced the way timedatectl does: a new link renamed over it.
    ASSERT_EQ(::symlink("/usr/share/zoneinfo/Asia/Tokyo", dir.file("localtime.new").c_str()), 0);
    // The rename puts a new file under the old name without writing to the old one. The monitor
    // must therefore notice the name being replaced and not only changes to the file it first
    // found.
    ASSERT_EQ(::rename(dir.file("localtime.new").c_str(), dir.file("localtime").c_str()), 0);
    // At least one, since a single replacement may raise more than one event. The wait ends as
    // soon as the first post arrives and gives up after five seconds.
    EXPECT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return posted >= 1; }, 5s));
    // The observer writes to the local counter, so it must be gone before the test returns; a
    // later zone notification would otherwise reach a dead variable.
    ns::NotificationCenter::defaultCenter().removeObserver(token);
}

} // namespace
