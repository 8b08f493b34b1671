#include "agent/system_health_analyzation_engine.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "agent/drive_health_monitor_task.h"
#include "agent/event_log.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "tasks/task.h"
#include "media/media_notifications.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/plist.h"
#include "tasks/system_health_analyzer.h"
#include "testing/command.h"
#include "testing/date_oracle.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/refused_syscall.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace {

using vigilor::VLSystemHealthAnalyzationEngine;

// TZ for one scope; the C library reads it again at both ends.
struct TimeZone {
    explicit TimeZone(const char* zone)
    {
        env.emplace("TZ", zone);
        ::tzset();
    }
    ~TimeZone()
    {
        env.reset();
        ::tzset();
    }
    std::optional<velmora_test::ScopedEnv> env;
};

constexpr char kBoot[] = "boot-drive";
constexpr char kOther[] = "second-drive";
constexpr char kImage[] = "disk-image";

// The moment of the analysis and a day (the tests' zone is UTC, so a day is
// 86400 seconds).
const ns::Date kEnd = ns::Date::fromUnixTime(1790000000);
constexpr double kDay = 86400;

struct Event {
    double daysOld;
    int level;
    std::optional<double> weight;
    std::string drive = kBoot;
};

ns::Array entriesOf(std::vector<Event> events)
{
    // Newest first, as the event log answers.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.daysOld < b.daysOld; });
    ns::Array out;
    for (const auto& e : events) {
        ns::Dict info{{vigilor::kVLEventLogInfoObjectID, e.drive}, {vigilor::kVLEventLogInfoType, "VLTestTask"}};
        if (e.weight) info.set(vigilor::kVLEventLogInfoHealthWeight, *e.weight);
        out.push_back(ns::Dict{{vigilor::kVLEventLogMessage, "event"},
                               {vigilor::kVLEventLogLevel, e.level},
                               {vigilor::kVLEventLogDate, kEnd.addingTimeInterval(-e.daysOld * kDay)},
                               {vigilor::kVLEventLogInfo, info}});
    }
    return out;
}

// The engine's options in the tests: the folder, the fixed end date, mains
// power and the two drives (any other is not attached, or a disk image).
VLSystemHealthAnalyzationEngine::Options engineOptions(const std::string& folder)
{
    VLSystemHealthAnalyzationEngine::Options o;
    o.folder = folder;
    o.observe = false;
    o.background = false;
    o.now = [] { return kEnd; };
    o.onBattery = [] { return false; };
    o.driveOf = [](const std::string& id) -> std::optional<VLSystemHealthAnalyzationEngine::Drive> {
        if (id == kBoot) return VLSystemHealthAnalyzationEngine::Drive{kBoot, true};
        if (id == kOther) return VLSystemHealthAnalyzationEngine::Drive{kOther, false};
        return std::nullopt;
    };
    return o;
}

class HealthEngine : public ::testing::Test {
protected:
    std::shared_ptr<VLSystemHealthAnalyzationEngine> engine() { return VLSystemHealthAnalyzationEngine::create(engineOptions(dir.path())); }
    std::optional<ns::Dict> score(const std::vector<Event>& events)
    {
        return engine()->scoreEvents(entriesOf(events), kEnd, kEnd.addingTimeInterval(-2 * kDay));
    }
    std::string file() const { return dir.path() + "/SystemHealth.plist"; }
    std::string previous() const { return dir.path() + "/SystemHealth-Previous.plist"; }

    TimeZone tz{"UTC"};
    velmora_test::ScratchDir dir{"health-engine"};
};

double field(const ns::Dict& root, const std::string& key, const char* name)
{
    const ns::Dict* entry = root.get(key).dictPtr();
    return entry ? entry->get(name).doubleValue(-1) : -1;
}

// Two finished-task entries on the boot drive: enough check samples, and
// the oldest one makes the span 90 days.
std::vector<Event> withChecks(std::vector<Event> events)
{
    events.push_back({90, 2, std::nullopt});
    events.push_back({5, 2, std::nullopt});
    return events;
}

TEST_F(HealthEngine, EventValuesFollowLevelDriveWeightAndAge)
{
    struct Case {
        const char* what;
        Event event;
        const char* drive;
        double expectedValue; // the event's contribution to the drive's sum
    };
    const double span = 90;
    const std::vector<Case> cases = {
        {"boot warning 10 days old", {10, 3, std::nullopt}, kBoot, 2 * 0.5 * (1 - 10 / span)},
        {"boot warning 10 days old, weight 0.5", {10, 3, 0.5}, kBoot, 0.5 * 2 * 0.5 * (1 - 10 / span)},
        {"critical 30 days old keeps its value", {30, 10, std::nullopt, kOther}, kOther, 2},
        {"critical 44 days old keeps its value", {44, 10, std::nullopt, kOther}, kOther, 2},
        {"critical 45 days old is aged", {45, 10, std::nullopt, kOther}, kOther, 2 * (1 - 45 / span)},
        {"boot error counts as critical", {30, 4, std::nullopt}, kBoot, 4},
        {"error on another drive, aged", {20, 4, std::nullopt, kOther}, kOther, 1 * (1 - 20 / span)},
        {"warning with weight 0 is a zero sample", {20, 3, 0.0, kOther}, kOther, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto root = score(withChecks({c.event}));
        ASSERT_TRUE(root);
        // The two check samples add nothing to the boot drive's sum.
        EXPECT_NEAR(field(*root, c.drive, "sampleValue"), c.expectedValue, 1e-12);
        const double count = std::string(c.drive) == kBoot ? 3 : 1;
        EXPECT_EQ(field(*root, c.drive, "sampleCount"), count);
        const double average = c.expectedValue / count;
        EXPECT_NEAR(field(*root, c.drive, "score"), average < 1 ? 1 - average : 0, 1e-12);
    }
}

TEST_F(HealthEngine, EventsOfTheLastTwoDaysAndOfUnknownDrivesAreNotCounted)
{
    const auto root = score(withChecks({{1, 4, std::nullopt, kOther},
                                        {1, 10, std::nullopt},
                                        {20, 10, std::nullopt, kImage},
                                        {20, 10, std::nullopt, "gone"}}));
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->get(kOther).isNull());
    EXPECT_TRUE(root->get(kImage).isNull());
    EXPECT_TRUE(root->get("gone").isNull());
    EXPECT_EQ(field(*root, kBoot, "sampleCount"), 2);
    EXPECT_EQ(field(*root, kBoot, "score"), 1);
    EXPECT_EQ(field(*root, VLSystemHealthStoreKey, "score"), 1);
}

TEST_F(HealthEngine, FewerThanTwoBootSamplesWriteNothing)
{
    struct Case {
        const char* what;
        std::vector<Event> events;
    };
    const std::vector<Case> cases = {
        {"no entries", {}},
        {"one finished task on the boot drive", {{10, 2, std::nullopt}}},
        {"a second boot entry of weight 0 is skipped", {{10, 2, std::nullopt}, {12, 2, 0.0}}},
        {"other drives do not count", {{10, 2, std::nullopt}, {12, 2, std::nullopt, kOther}, {3, 3, 1.0, kOther}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(score(c.events));
        EXPECT_FALSE(engine()->analyzeEvents(entriesOf(c.events), kEnd, kEnd.addingTimeInterval(-2 * kDay)));
        EXPECT_FALSE(std::filesystem::exists(file()));
    }
}

TEST_F(HealthEngine, TheComputersScoreIsTheBootDrivesUnlessItIsAboveDegraded)
{
    // A critical event 30 days old on the boot drive is worth 4 × weight;
    // with the two zero-valued checks the boot average is 4w/3.
    struct Case {
        const char* what;
        double bootWeight;
        double otherWeight; // critical on the other drive: 2 × weight
        double expected;
    };
    const std::vector<Case> cases = {
        {"boot 0.8 decides whatever the others", 0.15, 0.25, 0.8},
        {"boot 0.9 and another at 0.5: the mean", 0.075, 0.25, 1 - (0.1 + 0.5) / 2},
        {"a drive past 1 counts as 0", 0.075, 1.0, std::max(0.0, 1 - (0.1 + 2.0) / 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto root = score(withChecks({{30, 10, c.bootWeight}, {30, 10, c.otherWeight, kOther}}));
        ASSERT_TRUE(root);
        EXPECT_NEAR(field(*root, VLSystemHealthStoreKey, "score"), c.expected, 1e-12);
        EXPECT_NEAR(field(*root, kOther, "score"), std::max(0.0, 1 - 2 * c.otherWeight), 1e-12);
    }
}

TEST_F(HealthEngine, TheFileIsABinaryPropertyListThatPythonAndTheAnalyzerRead)
{
    auto e = engine();
    ASSERT_TRUE(e->analyzeEvents(entriesOf(withChecks({{30, 10, 0.075}, {30, 10, 0.25, kOther}})), kEnd,
                                 kEnd.addingTimeInterval(-2 * kDay)));
    const std::string script =
        "import plistlib,sys,datetime\n"
        "raw=open(sys.argv[1],'rb').read()\n"
        "assert raw.startswith(b'bplist00'), raw[:8]\n"
        "p=plistlib.loads(raw)\n"
        "c=p['com.kestrunelabs.Velmora.SystemHealth']\n"
        "assert type(c['score']) is float and type(c['version']) is float and c['version']==1.0\n"
        "assert isinstance(c['sampleStart'],datetime.datetime) and isinstance(c['sampleEnd'],datetime.datetime)\n"
        "b=p['boot-drive']\n"
        "assert type(b['sampleCount']) is int and b['root'] is True and p['second-drive']['root'] is False\n"
        "print('%.6f %.6f %.6f %d %d' % (c['score'], b['score'], p['second-drive']['score'], b['sampleCount'],"
        " (c['sampleEnd']-c['sampleStart']).days))\n";
    velmora_test::writeFile(dir.path() + "/check.py", script);
    const auto out = velmora_test::command_output("/usr/bin/python3 " + velmora_test::shell_quote(dir.path() + "/check.py") +
                                                  " " + velmora_test::shell_quote(file()));
    EXPECT_EQ(out, "0.700000 0.900000 0.500000 3 90\n");

    VLSystemHealthAnalyzer::setSupportFolder(dir.path());
    const auto store = VLSystemHealthAnalyzer::healthStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(VLSystemHealthAnalyzer::levelOfEntry(store->get(VLSystemHealthStoreKey)), VLHealthPoor);
    EXPECT_EQ(VLSystemHealthAnalyzer::levelOfEntry(store->get(kBoot)), VLHealthDegraded);
    EXPECT_EQ(VLSystemHealthAnalyzer::levelOfEntry(store->get(kOther)), VLHealthCritical);
    VLSystemHealthAnalyzer::setSupportFolder(std::nullopt);
}

TEST_F(HealthEngine, EachWriteKeepsTheFileItReplacesAsThePreviousOne)
{
    auto e = engine();
    const auto cutoff = kEnd.addingTimeInterval(-2 * kDay);
    ASSERT_TRUE(e->analyzeEvents(entriesOf(withChecks({{30, 10, 0.075}})), kEnd, cutoff));
    const std::string first = velmora_test::readFile(file());
    EXPECT_FALSE(std::filesystem::exists(previous()));
    ASSERT_TRUE(e->analyzeEvents(entriesOf(withChecks({{30, 10, 0.15}})), kEnd, cutoff));
    const std::string second = velmora_test::readFile(file());
    EXPECT_NE(first, second);
    EXPECT_EQ(velmora_test::readFile(previous()), first);
    ASSERT_TRUE(e->analyzeEvents(entriesOf(withChecks({{30, 10, 0.2}})), kEnd, cutoff));
    EXPECT_EQ(velmora_test::readFile(previous()), second);
    // Nothing but the two files stays in the folder.
    std::size_t names = 0;
    for ([[maybe_unused]] const auto& item : std::filesystem::directory_iterator(dir.path())) ++names;
    EXPECT_EQ(names, 2u);
}

TEST_F(HealthEngine, AFailedWriteLeavesTheCompleteFileInPlace)
{
    auto e = engine();
    const auto cutoff = kEnd.addingTimeInterval(-2 * kDay);
    ASSERT_TRUE(e->analyzeEvents(entriesOf(withChecks({{30, 10, 0.075}})), kEnd, cutoff));
    const std::string before = velmora_test::readFile(file());
    struct Case {
        const char* what;
        long syscall;
        int error;
    };
    const std::vector<Case> cases = {
        {"read-only folder", SYS_openat, EROFS},
        {"full file system", SYS_write, ENOSPC},
        {"sync fails", SYS_fsync, EIO},
        {"no second name", SYS_linkat, EPERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int answer = velmora_test::inChildRefusing(c.syscall, c.error, [&] {
            return e->analyzeEvents(entriesOf(withChecks({{30, 10, 0.2}})), kEnd, cutoff) ? 1 : 0;
        });
        if (answer == velmora_test::refusal_unavailable) GTEST_SKIP() << "seccomp filters are refused here";
        EXPECT_EQ(answer, 0);
        EXPECT_EQ(velmora_test::readFile(file()), before);
        for (const auto& item : std::filesystem::directory_iterator(dir.path()))
            EXPECT_EQ(item.path().filename().string().rfind(".", 0), std::string::npos) << item.path();
    }
}

TEST_F(HealthEngine, CalendarDaysAreWholeLocalDaysAcrossDaylightSavingChanges)
{
    TimeZone berlin{"Europe/Berlin"};
    // 47 hours across the spring change are two calendar days; 48 hours
    // across the autumn change are not yet two.
    struct Case {
        const char* from;
        const char* to;
        int days;
    };
    const std::vector<Case> cases = {
        {"2026-03-28 12:00", "2026-03-30 12:00", 2},
        {"2026-03-28 12:00", "2026-03-30 11:59", 1},
        {"2026-10-24 12:00", "2026-10-26 11:30", 1},
        {"2026-10-24 12:00", "2026-10-26 12:00", 2},
        {"2026-10-26 12:00", "2026-10-24 12:00", -2},
        {"2026-01-01 00:00", "2026-04-01 00:00", 90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " → " + c.to);
        const ns::Date from = velmora_test::localDateIn("Europe/Berlin", c.from);
        const ns::Date to = velmora_test::localDateIn("Europe/Berlin", c.to);
        EXPECT_EQ(vigilor::wholeCalendarDays(from, to), c.days);
    }
    // Three months before 31 May is the last day of February.
    const ns::Date may = velmora_test::localDateIn("Europe/Berlin", "2026-05-31 10:00");
    EXPECT_EQ(vigilor::addingCalendarMonths(may, -3), velmora_test::localDateIn("Europe/Berlin", "2026-02-28 10:00"));
    EXPECT_EQ(vigilor::addingCalendarDays(velmora_test::localDateIn("Europe/Berlin", "2026-03-28 12:00"), 2),
              velmora_test::localDateIn("Europe/Berlin", "2026-03-30 12:00"));
}

TEST_F(HealthEngine, AStartQueriesThreeMonthsOfEntriesAtLevelTwoAndLeavesOutTheLastTwoDays)
{
    std::optional<ns::Date> asked;
    int askedLevel = -1;
    VLSystemHealthAnalyzationEngine::Options o = engineOptions(dir.path());
    o.driveOf = [](const std::string& id) -> std::optional<VLSystemHealthAnalyzationEngine::Drive> {
        return VLSystemHealthAnalyzationEngine::Drive{id, id == kBoot};
    };
    o.query = [&](ns::Date since, int level, std::function<void(ns::Array)> done) {
        asked = since;
        askedLevel = level;
        // An error within the last two days must not count.
        done(entriesOf(withChecks({{1.5, 10, std::nullopt}})));
    };
    auto e = VLSystemHealthAnalyzationEngine::create(o);
    e->startAnalyzation();
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked, velmora_test::localDateIn("UTC", velmora_test::dateOracle("UTC", "-d @1790000000 '+%F %T'") +
                                                           " 3 months ago"));
    EXPECT_EQ(askedLevel, 2);
    EXPECT_EQ(e->analyzationInProgress(), 0);
    VLSystemHealthAnalyzer::setSupportFolder(dir.path());
    const auto store = VLSystemHealthAnalyzer::healthStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(VLSystemHealthAnalyzer::levelOfEntry(store->get(VLSystemHealthStoreKey)), VLHealthGood);
    VLSystemHealthAnalyzer::setSupportFolder(std::nullopt);
}

} // namespace

namespace {

// Delayed starts on a loop of the test's own with a manual clock.
class HealthEngineSchedule : public ::testing::Test {
protected:
    std::shared_ptr<VLSystemHealthAnalyzationEngine> engine(bool battery)
    {
        VLSystemHealthAnalyzationEngine::Options o;
        o.folder = dir.path();
        o.observe = false;
        o.background = false;
        o.runLoop = loop;
        o.now = [] { return kEnd; };
        o.onBattery = [battery] { return battery; };
        o.driveOf = [](const std::string&) { return std::nullopt; };
        o.query = [this](ns::Date, int, std::function<void(ns::Array)> done) {
            ++starts;
            pending = std::move(done);
        };
        return VLSystemHealthAnalyzationEngine::create(o);
    }
    // Moves the clock on and runs what is due.
    void after(double seconds)
    {
        clock->advance(std::chrono::duration_cast<ns::Clock::duration>(std::chrono::duration<double>(seconds)));
        for (int i = 0; i < 4; ++i) loop->runOnce(std::chrono::milliseconds(0));
    }
    void finishQuery()
    {
        auto done = std::move(pending);
        pending = nullptr;
        if (done) done({});
    }

    velmora_test::ScratchDir dir{"health-schedule"};
    std::shared_ptr<ns::ManualClock> clock = ns::ManualClock::create();
    std::shared_ptr<ns::RunLoop> loop = ns::RunLoop::create(clock);
    int starts = 0;
    std::function<void(ns::Array)> pending;
};

TEST_F(HealthEngineSchedule, RepeatedTriggersPushTheStartBackAndOnlyTheLastCounts)
{
    auto e = engine(false);
    e->startAnalyzationAfterDelay(60);
    after(30);
    e->startAnalyzationAfterDelay(60);
    after(59);
    EXPECT_EQ(starts, 0);
    after(1);
    EXPECT_EQ(starts, 1);
    finishQuery();
    EXPECT_EQ(e->analyzationInProgress(), 0);
    after(600);
    EXPECT_EQ(starts, 1);
}

TEST_F(HealthEngineSchedule, AStartDuringAnAnalysisIsPostponedNotDropped)
{
    for (const bool battery : {false, true}) {
        SCOPED_TRACE(battery ? "battery" : "mains");
        starts = 0;
        auto e = engine(battery);
        const double delay = battery ? 180 : 60;
        EXPECT_EQ(e->shortDelay(), delay);
        e->startAnalyzation();
        ASSERT_EQ(starts, 1);
        EXPECT_EQ(e->analyzationInProgress(), 1);
        e->startAnalyzation(); // aborted, rescheduled
        EXPECT_EQ(starts, 1);
        EXPECT_EQ(e->analyzationInProgress(), 1);
        finishQuery();
        EXPECT_EQ(e->analyzationInProgress(), 0);
        after(delay - 1);
        EXPECT_EQ(starts, 1);
        after(1);
        EXPECT_EQ(starts, 2);
        finishQuery();
    }
}

TEST_F(HealthEngineSchedule, TheFirstDiscoveryStartsAfterSixMinutes)
{
    auto e = engine(false);
    e->initialMediaDiscoveryCompleted(ns::Notification(kKTMediaNotificationInitialDiscoveryCompleted));
    after(359);
    EXPECT_EQ(starts, 0);
    after(1);
    EXPECT_EQ(starts, 1);
    finishQuery();
}

} // namespace

namespace {

std::shared_ptr<KTMedia> writableDisk(const std::string& name, std::uint32_t transport, bool writable)
{
    auto media = media_test::makeMedia(name, nullptr, [&](KTMediaFields& f) {
        f.set(KTMediaFlag::wholeDisk, true);
        f.set(KTMediaFlag::mediaWritable, writable);
    });
    media->setIOTransport(transport);
    return media;
}

TEST(HealthEngineMedia, DiskImagesAndReadOnlyMediaAreNotScored)
{
    EXPECT_FALSE(vigilor::ignoreHealthAnalyzation(writableDisk("sda", 0, true)));
    EXPECT_TRUE(vigilor::ignoreHealthAnalyzation(writableDisk("sr0", 0, false)));
    EXPECT_TRUE(vigilor::ignoreHealthAnalyzation(writableDisk("loop0", kKTMediaTransportBusDiskImage, true)));
    EXPECT_TRUE(vigilor::ignoreHealthAnalyzation(writableDisk("ram0", kKTMediaTransportBusRAM, true)));
    EXPECT_TRUE(vigilor::ignoreHealthAnalyzation(nullptr));
}

TEST_F(HealthEngineSchedule, ADriveAppearingWaitsTenMinutesAndAnImageTriggersNothing)
{
    auto e = engine(true);
    e->attachedMediaChanged(
        ns::Notification(kKTMediaNotificationAppeared, writableDisk("loop1", kKTMediaTransportBusDiskImage, true)));
    after(3600);
    EXPECT_EQ(starts, 0);
    e->attachedMediaChanged(ns::Notification(kKTMediaNotificationAppeared, writableDisk("sdb", 0, true)));
    after(599);
    EXPECT_EQ(starts, 0);
    after(1);
    EXPECT_EQ(starts, 1);
    finishQuery();
    // A drive going: three minutes on battery.
    e->attachedMediaChanged(ns::Notification(kKTMediaNotificationDisappeared, writableDisk("sdb", 0, true)));
    after(179);
    EXPECT_EQ(starts, 1);
    after(1);
    EXPECT_EQ(starts, 2);
    finishQuery();
}

TEST_F(HealthEngineSchedule, TwoMessagesAboutADriveWithinAMinuteStartOneAnalysis)
{
    auto e = engine(false);
    auto task = VLDriveHealthMonitorTask::taskWithMedia(writableDisk("sdc", 0, true));
    ASSERT_TRUE(task);
    auto message = [&](int level) {
        e->handleTaskMessage(ns::Notification(VLTaskMessageNotification, std::static_pointer_cast<VLTask>(task),
                                              ns::Dict{{VLTaskMessageLevelKey, level}}));
    };
    message(3);
    after(40);
    message(3);
    message(1); // level 1 pushes nothing back
    after(59);
    EXPECT_EQ(starts, 0);
    after(1);
    EXPECT_EQ(starts, 1);
    finishQuery();
    after(3600);
    EXPECT_EQ(starts, 1);
}

} // namespace

namespace {

// The engine on the agent's own event log: entries logged as the agent logs
// them, a month apart, scored through the log's background query.
TEST(HealthEngineOnTheEventLog, ScoresWhatTheLogHoldsSinceThreeMonths)
{
    using namespace std::chrono_literals;
    TimeZone tz{"UTC"};
    velmora_test::ScratchDir dir{"health-evlog"};
    double clock = kEnd.timeIntervalSince1970() - 200 * kDay;
    vigilor::VLEventLog::Options lo;
    lo.folder = dir.path() + "/EventLog";
    lo.launchDate = ns::Date::fromUnixTime(clock);
    lo.now = [&] { return ns::Date::fromUnixTime(clock); };
    lo.startTimer = false;
    lo.purge = false;
    auto log = vigilor::VLEventLog::create(lo);
    vigilor::VLEventLog::setEventLog(log);
    auto logAt = [&](double daysOld, const std::string& text, int level, const std::string& drive,
                     std::optional<double> weight) {
        clock = kEnd.timeIntervalSince1970() - daysOld * kDay;
        ns::Dict info{{vigilor::kVLEventLogInfoObjectID, drive}, {vigilor::kVLEventLogInfoType, "VLTestTask"}};
        if (weight) info.set(vigilor::kVLEventLogInfoHealthWeight, *weight);
        log->logMessage(text, level, info);
    };
    // Oldest first, as they happen: one critical event older than three
    // months (left out), the boot drive's checks, an error on the second
    // drive 30 days old, an informational entry below the query's level.
    logAt(120, "old failure", 10, kOther, std::nullopt);
    logAt(60, "checked", 2, kBoot, std::nullopt);
    logAt(30, "read error", 4, kOther, std::nullopt);
    logAt(20, "checked again", 2, kBoot, std::nullopt);
    logAt(10, "note", 1, kOther, std::nullopt);
    clock = kEnd.timeIntervalSince1970();

    VLSystemHealthAnalyzationEngine::Options o = engineOptions(dir.path());
    o.driveOf = [](const std::string& id) -> std::optional<VLSystemHealthAnalyzationEngine::Drive> {
        return VLSystemHealthAnalyzationEngine::Drive{id, id == kBoot};
    };
    auto e = VLSystemHealthAnalyzationEngine::create(o);
    bool posted = false;
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        vigilor::kVLSystemHealthAnalyzationEngineDidCompleteAnalyzation, nullptr, nullptr,
        [&](const ns::Notification&) { posted = true; });
    e->startAnalyzation();
    EXPECT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return posted; }, 10s));
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    vigilor::VLEventLog::setEventLog(nullptr);

    const ns::Value root = ns::propertyListFromFile(dir.path() + "/SystemHealth.plist");
    ASSERT_TRUE(root.dictPtr());
    const ns::Dict& store = *root.dictPtr();
    // The span runs from the oldest entry the query gave (60 days).
    const double span = 60;
    EXPECT_EQ(field(store, kOther, "sampleCount"), 1);
    EXPECT_NEAR(field(store, kOther, "sampleValue"), 1 * (1 - 30 / span), 1e-12);
    EXPECT_EQ(field(store, kBoot, "sampleCount"), 2);
    EXPECT_NEAR(field(store, VLSystemHealthStoreKey, "score"), 1 - (0 + (1 - 30 / span)) / 2, 1e-12);
    EXPECT_EQ(store.get(VLSystemHealthStoreKey).dictPtr()->get("sampleStart").date(),
              kEnd.addingTimeInterval(-60 * kDay));
}

} // namespace
