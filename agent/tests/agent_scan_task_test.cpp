// The agent's scheduled surface scan on a scripted daemon: the stored
// position and damage (read back from the defaults file with plistutil), the
// abort rule and its count, the boot drive's threshold, the permanent limit,
// the open-failure and hardware-error messages of the retries, and the
// expiry of an old position. Time is an ns::ManualClock.
#include "agent/agent_scan_task.h"

#include <gtest/gtest.h>

#include <regex>

#include "appframework/application.h"

#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/operations/operation_support.h"
#include "tasks/operations/user_notifications.h"
#include "tasks/tests/support/task_fixtures.h"
#include "tasks/task_text.h"
#include "testing/scratch_dir.h"
#include "testing/stored_task_values.h"

using namespace vltest;
using namespace std::chrono_literals;

namespace {

// Runs the surface scan's task with no real drive or daemon behind it. A test builds a medium,
// makes a task for it and calls run(), then plays the daemon's part by handing the task progress,
// cancel and end reports. The results are read from the task itself, from the starts and aborts
// the scripted daemon recorded, from the messages an observer collects, and from the file on disk.
// Stored values belong to a drive's id, so a restart is tested by making the same drive again,
// while looped cases give each drive its own uuid. Time moves only through advance(), so run dates
// can be checked to the millisecond.
constexpr std::uint64_t kBlocks = 2000000; // 1 GB in 512-byte blocks
// Also the name of the file: stored() looks for this domain plus ".plist" in dir_, so restart()
// and stored() have to use the same constant.
constexpr char kDomain[] = "com.kestrunelabs.agentscan";

// One task message as the observer received it. The level is -1 when the notification carried
// none, so such a message matches none of the levels the tests ask for.
struct Message {
    std::string text;
    int level;
};

ns::Clock::wall_time_point wall(double unixSeconds)
{
    // The explicit cast is needed because a duration counted in double does not convert implicitly
    // to one counted in integers.
    return ns::Clock::wall_time_point(std::chrono::duration_cast<ns::Clock::wall_time_point::duration>(
        std::chrono::duration<double>(unixSeconds)));
}

class AgentScanTaskTest : public TaskTest {
protected:
    // The schedule loop and the operation defaults are process-wide, so they are set before
    // restart() and before a test makes its first task.
    void SetUp() override
    {
        TaskTest::SetUp();
        clock_ = ns::ManualClock::create(wall(1797000000)); // December 2026
        loop_ = ns::RunLoop::create(clock_);
        VLScheduledTask::setScheduleLoop(loop_);
        operationDefaults_ = ns::UserDefaults::create("com.kestrunelabs.agentscan-ops", opsDir_.path());
        // The base of the limits expected below: 10 damaged areas for an ordinary drive, half of
        // that for the boot drive.
        operationDefaults_->setObject("BadBlockThreshold", 10);
        VLSetOperationDefaults(operationDefaults_);
        restart();
    }
    // The observers go first, because their callbacks write to messages_ through this. The
    // process-wide loop and defaults are then unset, so that the next test does not inherit
    // objects that belong to this one.
    void TearDown() override
    {
        for (const auto& token : tokens_) ns::NotificationCenter::defaultCenter().removeObserver(token);
        VLSetOperationDefaults(nullptr);
        VLScheduledTask::setScheduleLoop(nullptr);
        TaskTest::TearDown();
    }
    // A fresh defaults object on the same file: what the next launch reads.
    void restart() { VLTask::setPersistenceDefaults(ns::UserDefaults::create(kDomain, dir_.path())); }
    // Moves the clock, then gives the loop one pass with a zero wait, so that what has come due
    // can run without real time passing.
    void advance(ns::Clock::duration step)
    {
        clock_->advance(step);
        loop_->runOnce(0ns);
    }
    // A new medium on each call, but with the same uuid unless told otherwise. Two calls with
    // equal arguments thus stand for the same drive seen by two launches, and the second finds
    // what the first stored.
    std::shared_ptr<KTMedia> drive(bool holdsRoot = false, const std::string& uuid = "5CA1-0001")
    {
        auto media = KTMedia::initWithDeviceName("velmoratest7", {});
        media->modify([&](KTMediaFields& f) {
            f.e_media.set("Size", kBlocks * 512);
            f.e_devBlockSize = 512;
            f.e_uuid = uuid;
            // Being mounted at the root is what makes this the boot drive, with the lower
            // threshold.
            if (holdsRoot) f.e_where = "/";
        });
        return media;
    }
    // Hands back null when no task is made for the medium; otherwise the task is already being
    // watched, so messages from its first run on are recorded.
    std::shared_ptr<VLAgentScanTask> make(const std::shared_ptr<KTMedia>& media)
    {
        auto task = VLAgentScanTask::taskWithMedia(media);
        if (!task) return task;
        task->setProgressNotificationIsThrottled(false);
        // Kept, so that no later task takes its address (the observers go
        // by the object).
        tasks_.push_back(task);
        // The token is kept for TearDown, which has to remove the observer before the fixture it
        // captures is gone.
        tokens_.push_back(watchMessages(task, [this](const ns::Dict& info) {
            messages_.push_back({info.get(VLTaskMessageKey).stringValue(),
                                 static_cast<int>(info.get(VLTaskMessageLevelKey).int64Value(-1))});
        }));
        return task;
    }
    // Matches the exact level, in order of arrival, over all tasks of the test and not just the
    // latest. In these tests level 3 carries single findings, 2 the abort and 10 the closing
    // summary.
    std::vector<Message> at(int level) const
    {
        std::vector<Message> out;
        for (const auto& m : messages_)
            if (m.level == level) out.push_back(m);
        return out;
    }
    // The "block" of the last startScan: request.
    std::uint64_t startedAt() const
    {
        // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
        // The fallback below then avoids calling back() on an empty list; it is a block number no
        // drive here has.
        EXPECT_FALSE(daemon->starts.empty());
        return daemon->starts.empty() ? ~0ull : *daemon->starts.back().request.get("block").uint64();
    }
    // Reports one finding as the daemon would: the position in blocks, the address in bytes. Block
    // 5000 gives address 2560000, the offset the message then shows.
    void area(const std::shared_ptr<VLAgentScanTask>& task, const char* info, std::uint64_t block)
    {
        task->progressReport(ns::Dict{{"current", block}, {"max", kBlocks}, {"info", info}, {"addr", block * 512}});
    }
    // Completes a stop the task asked the daemon for.
    void confirmStop(const std::shared_ptr<VLAgentScanTask>& task) { task->commandDidCancel({}); }

    // The item's stored value under key as plistutil reads the file.
    std::optional<std::string> stored(const std::string& id, const std::string& key)
    {
        // Reading the file, and not the task's defaults object, shows that the value really
        // reached the disk. The result is empty when the key is not stored.
        return velmora_test::storedTaskValue(dir_.file(std::string(kDomain) + ".plist"), id, key);
    }

    velmora_test::ScratchDir dir_{"agent-scan"};
    // A directory of its own keeps the operation defaults apart from the file whose stored task
    // values are checked.
    velmora_test::ScratchDir opsDir_{"agent-scan-ops"};
    std::shared_ptr<ns::UserDefaults> operationDefaults_;
    std::shared_ptr<ns::ManualClock> clock_;
    std::shared_ptr<ns::RunLoop> loop_;
    std::vector<ns::NotificationCenter::ObserverToken> tokens_;
    std::vector<std::shared_ptr<VLAgentScanTask>> tasks_;
    std::vector<Message> messages_;
};

// Three launches on one drive: the first is interrupted, the second finishes the scan, the third
// begins a new one after thirty days.
TEST_F(AgentScanTaskTest, AnInterruptedScanResumesAtItsStoredBlockAfterARestart)
{
    auto media = drive();
    auto task = make(media);
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->canRun());
    task->run();
    ASSERT_TRUE(task->running());
    EXPECT_EQ(startedAt(), 0u);
    // A reference into the daemon's list of starts, so it is read before another run() adds to
    // that list.
    const ns::Dict& request = daemon->starts.back().request;
    EXPECT_EQ(daemon->starts.back().selector, "startScan:");
    EXPECT_EQ(request.get("dev").stringValue(), "velmoratest7");
    // The fallback is true, so an option missing from the request fails here as well: each has to
    // be sent, and sent as false. The killSafe check below turns this round with a fallback of
    // false.
    for (const char* option : {"spareBlks", "extScan", "bootScan", "minimalCheck", "lowpri"})
        EXPECT_FALSE(request.get(option).boolValue(true)) << option;
    EXPECT_TRUE(request.get("killSafe").boolValue(false));

    task->progressReport(ns::Dict{{"current", std::uint64_t{1000000}}, {"max", kBlocks}});
    area(task, "BAD", 1000100);
    // One damaged area is under the threshold of 10 and the drive is only half done, so the short
    // interval applies.
    EXPECT_EQ(task->runInterval(), 60);
    // The user comes back: the agent suspends the scan, then quits.
    ASSERT_TRUE(task->suspend());
    confirmStop(task);
    EXPECT_TRUE(task->suspended());
    // The scan goes on after the damaged block it reported last.
    EXPECT_EQ(stored(media->persistentID(), "ScanLastBlock"), "1000101");
    EXPECT_EQ(stored(media->persistentID(), "ScanBadBlocks"), "1");
    EXPECT_TRUE(stored(media->persistentID(), "ScanLastProgress"));
    // The first task is finished before the defaults are replaced, so the next one can know the
    // position only from the file.
    task->terminate();

    restart();
    auto again = make(drive());
    EXPECT_EQ(again->lastBlock(), 1000101u);
    EXPECT_EQ(again->badBlocks(), 1u);
    EXPECT_EQ(again->progressDescription(), VLPercentText(1000101.0 / kBlocks));
    ASSERT_TRUE(again->canRun());
    again->run();
    EXPECT_EQ(startedAt(), 1000101u) << "the scan goes on where it was";
    // A run that ends without an error completed the drive.
    again->endAsyncCommand({});
    // The end report carries no block. The task itself moves the position to the drive's size,
    // which marks the scan complete and brings the thirty-day interval.
    EXPECT_EQ(stored(media->persistentID(), "ScanLastBlock"), std::to_string(kBlocks));
    EXPECT_FALSE(stored(media->persistentID(), "ScanLastProgress"));
    EXPECT_EQ(again->runInterval(), 2592000);
    // ASSERT, because the next line dereferences the date.
    ASSERT_TRUE(again->runDate());
    EXPECT_NEAR(again->runDate()->timeIntervalSince(VLScheduledTask::now()), 2592000, 0.001);
    // The one damaged area is summarised at the end.
    ASSERT_EQ(at(10).size(), 1u) << "a suspension says nothing; the end sums up";
    EXPECT_EQ(at(10).back().text, "velmoratest7 contains a damaged area. The drive should be backed up and erased "
                                  "(using zeros) as soon as possible.");
    again->terminate();

    // Thirty days on, the complete scan starts over from block 0, all counts
    // cleared.
    restart();
    auto later = make(drive());
    // The new launch has read the stored run date, which is still thirty days off. Advancing by
    // exactly the interval is enough to make the task runnable.
    EXPECT_FALSE(later->canRun());
    advance(std::chrono::seconds(2592000));
    ASSERT_TRUE(later->canRun());
    later->run();
    EXPECT_EQ(startedAt(), 0u);
    EXPECT_EQ(later->badBlocks(), 0u);
    // A fresh scan removes the keys and does not store zeros; a missing count reads as 0.
    EXPECT_FALSE(stored(media->persistentID(), "ScanBadBlocks"));
    EXPECT_FALSE(stored(media->persistentID(), "ScanLastBlock"));
}

// The first run stops at five areas in total, the second at five areas more than it started with.
TEST_F(AgentScanTaskTest, TheBootDrivesHalvedThresholdStopsARunThatThenJudgesOnlyNewDamage)
{
    auto media = drive(true);
    auto task = make(media);
    // 10 halved. The warning threshold is not halved and stays at 10.
    EXPECT_EQ(task->badBlockThreshold(), 5u);
    EXPECT_EQ(task->warningThreshold(), 10u);
    task->run();
    for (std::uint64_t i = 1; i <= 4; ++i) area(task, "BAD", 1000 * i);
    EXPECT_TRUE(task->running()) << "four damaged areas do not stop the boot drive's scan";
    EXPECT_TRUE(at(2).empty());
    area(task, "BAD", 5000);
    EXPECT_FALSE(task->running());
    // The task no longer counts as running once it has asked for the abort, before the daemon
    // confirms it.
    ASSERT_EQ(daemon->aborts.size(), 1u) << "the command is stopped";
    confirmStop(task);
    EXPECT_TRUE(task->suspended());
    // Each damaged area has its own message at level 3; the abort and the summary come on top,
    // once each.
    ASSERT_EQ(at(3).size(), 5u);
    EXPECT_EQ(at(3)[4].text, "A damaged physical area was found on velmoratest7. (Offset " + VLCountText(5000 * 512) +
                                 ".)");
    ASSERT_EQ(at(2).size(), 1u);
    EXPECT_EQ(at(2)[0].text,
              "Aborting check of velmoratest7 due to a significant number of critical failures.");
    ASSERT_EQ(at(10).size(), 1u);
    EXPECT_EQ(at(10)[0].text, "velmoratest7 contains a significant number of damaged areas. The drive should be "
                              "backed up and replaced as soon as possible.");
    EXPECT_NEAR(task->runDate()->timeIntervalSince(VLScheduledTask::now()), 259200, 0.001);
    EXPECT_EQ(stored(media->persistentID(), "ScanAborts"), "1");
    EXPECT_EQ(stored(media->persistentID(), "ScanBadBlocks"), "5");

    // Three days on the suspended scan resumes; only damage beyond the five
    // counts now.
    EXPECT_FALSE(task->canRun());
    // 259200 seconds are three days, the wait after too much damage.
    advance(std::chrono::seconds(259200));
    ASSERT_TRUE(task->canRun());
    task->run();
    ASSERT_TRUE(task->running());
    // The count at the start of the run becomes its baseline. Areas 6 to 9 make 9 - 5 = 4 new ones
    // and the scan goes on; the tenth makes 10 - 5 = 5 and stops it. Without the baseline the
    // sixth area would already stop the run.
    EXPECT_EQ(task->badBlocksDelta(), 5u);
    for (std::uint64_t i = 6; i <= 9; ++i) area(task, "BAD", 1000 * i);
    EXPECT_TRUE(task->running());
    area(task, "BAD", 10000);
    EXPECT_FALSE(task->running()) << "the fifth new damaged area stops it again";
    // Read before any confirmStop(), so the stop is counted when the task decides on it, not when
    // the daemon confirms it.
    EXPECT_EQ(stored(media->persistentID(), "ScanAborts"), "2");
    EXPECT_EQ(stored(media->persistentID(), "ScanBadBlocks"), "10");
}

// With fewer than three earlier stops, 10 areas of any of the three kinds stop the run. From three
// stops on it takes 15 BAD areas, and 30 WARN areas do not stop it. The pairs 14 and 15, 9 and 10
// mark the edges.
TEST_F(AgentScanTaskTest, AfterThreeStopsOnlySevereNewDamageStopsARun)
{
    struct Case {
        std::uint32_t aborts;
        const char* info;
        std::uint64_t areas;
        bool stops;
    } cases[] = {
        {0, "BAD", 10, true},  {2, "BAD", 10, true},   {3, "BAD", 10, false},
        {3, "BAD", 14, false}, {3, "BAD", 15, true},   {7, "BAD", 15, true},
        {3, "WARN", 30, false}, {2, "WARN", 10, true}, {2, "SPARED", 10, true},
        {0, "WARN", 9, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.aborts) + " stops, " + std::to_string(c.areas) + " " + c.info);
        auto media = drive(false, "5CA1-1" + std::to_string(n++));
        auto task = make(media);
        // Seeded before run(), so that the rule sees the earlier stops from the first area on.
        task->setPersistentValue(ns::Value(std::uint64_t{c.aborts}), "ScanAborts");
        task->run();
        std::uint64_t reported = 0;
        while (reported < c.areas && task->running()) area(task, c.info, 100 * ++reported);
        EXPECT_EQ(!task->running(), c.stops);
        // Catches a run that stops too early: if the row with 15 areas stopped at 12, reported
        // would be 12.
        EXPECT_EQ(reported, c.areas) << "a run stops at the area that passes the rule";
        EXPECT_EQ(stored(media->persistentID(), "ScanAborts"), std::to_string(c.aborts + (c.stops ? 1 : 0)));
        // Only a stopped run has a cancel waiting to be confirmed; the others are terminated while
        // still running.
        if (c.stops) confirmStop(task);
        task->terminate();
    }
}

TEST_F(AgentScanTaskTest, FiftyStoredDamagedAreasDisableTheTaskForGood)
{
    // One below the limit, the limit itself and one above it: 50 already disables the task.
    for (std::uint64_t stored : {49u, 50u, 51u}) {
        SCOPED_TRACE(stored);
        auto media = drive(false, "5CA1-2" + std::to_string(stored));
        auto task = make(media);
        task->setPersistentValue(ns::Value(stored), "ScanBadBlocks");
        task->setPersistentValue(ns::Value(std::uint64_t{1000}), "ScanLastBlock");
        // A progress date of now keeps the stored position from being treated as expired.
        task->setPersistentValue(ns::Value(VLScheduledTask::now()), "ScanLastProgress");
        // The values were written after the task was made, so it is told to take them into
        // account.
        task->persistenceChanged();
        const bool disabled = stored >= 50;
        EXPECT_EQ(task->maximumBadBlockThresholdExceeded(), disabled);
        EXPECT_EQ(task->canRun(), !disabled);
        if (disabled) {
            EXPECT_EQ(task->statusDescription(), "Disabled");
            EXPECT_EQ(task->progressDescription(), "The drive is in critical condition.");
            // Called although canRun() is false: run() itself has to refuse a disabled drive.
            task->run();
            EXPECT_FALSE(task->running());
        } else {
            EXPECT_EQ(task->progressDescription(), VLPercentText(1000.0 / kBlocks));
            // 49 areas are under the permanent limit but well over the threshold of 10, hence the
            // long wait.
            EXPECT_EQ(task->runInterval(), 259200) << "at the threshold it waits three days";
        }
        task->terminate();
    }
}

TEST_F(AgentScanTaskTest, RetriesThatCannotOpenTheDriveSayItOnceAtLevelThreeThenOnceAtLevelTwo)
{
    auto media = drive();
    auto task = make(media);
    // The not_started flag is what makes this a failed open. The hardware error further down lacks
    // it and is treated as a run that did open the drive.
    const ns::Dict unopened{{"error", "failed"}, {"info", "Resource busy (16)"}, {"not_started", true}};
    const std::string text = "velmoratest7 could not be opened. (Resource busy (16))";
    std::vector<int> levels;
    for (int attempt = 0; attempt < 4; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(task->canRun());
        task->run();
        task->endAsyncCommand(unopened);
        // The count goes on rising through the silent retries; only the messages stop.
        EXPECT_EQ(task->openFailures(), static_cast<std::uint64_t>(attempt + 1));
        EXPECT_NEAR(task->runDate()->timeIntervalSince(VLScheduledTask::now()), 60, 0.001);
        // Reaches the new run date exactly, so that canRun() holds on the next pass.
        advance(60s);
    }
    std::vector<Message> opened;
    for (const auto& m : messages_)
        if (m.text == text) opened.push_back(m);
    ASSERT_EQ(opened.size(), 2u) << "the third and fourth retries stay silent";
    EXPECT_EQ(opened[0].level, 3);
    EXPECT_EQ(opened[1].level, 2);

    // A run that opens the drive (here: ends with another error) starts the
    // count again; the same hardware error is said once while it repeats.
    messages_.clear();
    const ns::Dict hardware{{"error", "failed"}, {"info", "Input/output error (5)"}};
    // Three equal errors give one message. A different error text then gives a second, and the
    // failed open a third, which makes the three expected below.
    for (int attempt = 0; attempt < 3; ++attempt) {
        task->run();
        task->endAsyncCommand(hardware);
        EXPECT_EQ(task->openFailures(), 0u);
        advance(60s);
    }
    task->run();
    task->endAsyncCommand(ns::Dict{{"error", "failed"}, {"info", "Device not configured (6)"}});
    advance(60s);
    task->run();
    task->endAsyncCommand(unopened);
    ASSERT_EQ(messages_.size(), 3u);
    EXPECT_EQ(messages_[0].text,
              "A possible hardware error was encountered while checking velmoratest7. (Input/output error (5))");
    EXPECT_EQ(messages_[0].level, 3);
    EXPECT_EQ(messages_[1].text,
              "A possible hardware error was encountered while checking velmoratest7. (Device not configured (6))");
    EXPECT_EQ(messages_[2].text, text);
    EXPECT_EQ(messages_[2].level, 3) << "the first failed open after an opened run";
    EXPECT_FALSE(stored(media->persistentID(), "ScanLastBlock")) << "nothing was scanned";
}

// Each case is stored by one task and judged by a second one made for the same drive, as the
// expiry is applied when a task is created. Where no progress date is stored, the run date serves
// as the age of the position.
TEST_F(AgentScanTaskTest, AStoredPositionExpiresAfterThirtyDaysAndASpuriousDateIsPulledIn)
{
    const double day = 86400;
    struct Case {
        const char* name;
        std::optional<double> progressAgo; // days before now; none: not stored
        // Negative values lie in the past. The last case is 30 seconds ahead, inside the 60-second
        // interval for a half-done drive with two damaged areas, so it stays; ten days ahead is
        // too far and is pulled in to 60 seconds.
        double runDateIn;                  // days from now
        std::optional<double> rescheduledIn; // seconds; none: the date stays
        bool reset;
    } cases[] = {
        {"recent progress", 29, 0, std::nullopt, false},
        {"old progress", 31, 0, 1, true},
        {"run date as origin, recent", std::nullopt, -29, std::nullopt, false},
        {"run date as origin, old", std::nullopt, -31, 1, true},
        {"run date set back", 1, 10, 60, false},
        {"run date within the interval", 1, 30.0 / day, std::nullopt, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto media = drive(false, "5CA1-3" + std::to_string(n++));
        auto seed = make(media);
        const ns::Date now = VLScheduledTask::now();
        seed->setPersistentValue(ns::Value(std::uint64_t{1000000}), "ScanLastBlock");
        seed->setPersistentValue(ns::Value(std::uint64_t{2}), "ScanBadBlocks");
        seed->setPersistentValue(ns::Value(std::uint64_t{1}), "ScanAborts");
        if (c.progressAgo)
            seed->setPersistentValue(ns::Value(now.addingTimeInterval(-*c.progressAgo * day)), "ScanLastProgress");
        const ns::Date runDate = now.addingTimeInterval(c.runDateIn * day);
        // Stored as a plain number of seconds since the reference date, unlike ScanLastProgress,
        // which is stored as a date.
        seed->setPersistentValue(runDate.timeIntervalSinceReferenceDate(),
                                 VLScheduledTask::scheduleKeyForClass("VLAgentScanTask"));
        seed->terminate();

        auto task = make(media);
        ASSERT_TRUE(task->runDate());
        if (c.rescheduledIn)
            EXPECT_NEAR(task->runDate()->timeIntervalSince(now), *c.rescheduledIn, 0.001);
        else
            EXPECT_NEAR(task->runDate()->timeIntervalSince(runDate), 0, 0.001);
        EXPECT_EQ(task->lastBlock(), c.reset ? 0u : 1000000u);
        EXPECT_EQ(task->badBlocks(), c.reset ? 0u : 2u);
        // An expired position takes the damage and the stops with it: the keys are removed, not
        // set to zero.
        EXPECT_EQ(stored(media->persistentID(), "ScanLastBlock").has_value(), !c.reset);
        EXPECT_EQ(stored(media->persistentID(), "ScanAborts").has_value(), !c.reset);
        task->terminate();
    }
}

// A scan counts as complete from the last block on: 1999999 waits thirty days, 1999998 only a
// minute. Short of that the damage decides, with 9 against 10 on an ordinary drive and 5 on the
// boot drive.
TEST_F(AgentScanTaskTest, TheRunIntervalFollowsDamageAndPosition)
{
    struct Case {
        std::uint64_t last, bad;
        bool boot;
        double interval;
    } cases[] = {
        {0, 0, false, 60},          {kBlocks - 2, 0, false, 60}, {kBlocks - 1, 0, false, 2592000},
        {kBlocks, 0, false, 2592000}, {500, 9, false, 60},       {500, 10, false, 259200},
        {500, 5, true, 259200},     {kBlocks, 4, true, 2592000},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        auto task = make(drive(c.boot, "5CA1-4" + std::to_string(n++)));
        task->setPersistentValue(ns::Value(c.last), "ScanLastBlock");
        task->setPersistentValue(ns::Value(c.bad), "ScanBadBlocks");
        task->setPersistentValue(ns::Value(VLScheduledTask::now()), "ScanLastProgress");
        task->persistenceChanged();
        EXPECT_EQ(task->runInterval(), c.interval);
        task->terminate();
    }
}

} // namespace

namespace {

// The user reads the scan's class as the tool's name: the title of its
// alerts and notifications ("Vigilor Physical Check") and its event-log
// lines, never the class name.
TEST_F(AgentScanTaskTest, TheScansClassShowsAsPhysicalCheck)
{
    auto task = make(drive());
    EXPECT_EQ(task->classTitle(), "Physical Check");
    VLUserNotificationController titles;
    // The notification's title has to agree with classTitle(). The schedule key used in the expiry
    // test is still built from the class name.
    EXPECT_EQ(titles.suggestedTitleForTask(task.get(), 3), "Physical Check");
}

TEST_F(AgentScanTaskTest, TheStatusNamesTheDriveWhileRunningWithThreeDotsOnASingleUserBoot)
{
    auto task = make(drive());
    // Kept to show at the end that the running text leaves nothing behind.
    const std::string idle = task->statusDescription();
    EXPECT_EQ(idle.find("Checking"), std::string::npos);
    task->run();
    for (const bool minimal : {false, true}) {
        KT::application_detail::set_minimal_system(minimal);
        // The ordinary text ends in the single ellipsis character, the minimal system's in three
        // ASCII dots.
        EXPECT_EQ(task->statusDescription(), minimal ? "Checking velmoratest7..." : "Checking velmoratest7…");
    }
    // Drops the override, which would otherwise carry over into later tests. The checks in the
    // loop are EXPECTs, so a failure there still reaches this line.
    KT::application_detail::set_minimal_system(std::nullopt);
    task->endAsyncCommand({});
    EXPECT_EQ(task->statusDescription(), idle);
}

TEST_F(AgentScanTaskTest, AMockErrorPostsASynthesizedDamageSummaryAndCountsNothing)
{
    auto task = make(drive());
    std::vector<ns::Dict> infos;
    tokens_.push_back(watchMessages(task, [&](const ns::Dict& info) { infos.push_back(info); }));
    // One area, two to nine areas, or the significant number: regex_match needs the whole text to
    // be one of these, so "1 damaged areas" fails.
    const std::regex summary("velmoratest7 contains (a damaged area|([2-9]) damaged areas)\\. The drive should be "
                             "backed up and erased \\(using zeros\\) as soon as possible\\.|velmoratest7 contains a "
                             "significant number of damaged areas\\. The drive should be backed up and replaced as "
                             "soon as possible\\.");
    for (int i = 0; i < 20; ++i) task->mockError();
    ASSERT_EQ(infos.size(), 20u);
    for (const auto& info : infos) {
        EXPECT_TRUE(std::regex_match(info.get(VLTaskMessageKey).stringValue(), summary))
            << info.get(VLTaskMessageKey).stringValue();
        // Level 3, whereas the summary of a real scan comes at level 10.
        EXPECT_EQ(info.get(VLTaskMessageLevelKey).int64Value(0), 3);
        EXPECT_EQ(info.get("VLTaskMessageSynthesized").stringValue(), "mockBadBlock");
        // The fallback of -1 makes a missing weight fail, so the zero has to be there explicitly.
        EXPECT_EQ(info.get(VLTaskMessageSystemHealthWeightKey).doubleValue(-1), 0.0);
        EXPECT_TRUE(info.get("force").boolValue(false));
    }
    EXPECT_EQ(task->badBlocks(), 0u);
    EXPECT_FALSE(stored(task->persistentID(), "ScanBadBlocks"));
}

} // namespace
