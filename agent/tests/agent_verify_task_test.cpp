// The agent's scheduled consistency check: which volumes get a task, when a
// task may run (local hours from date(1) in a named zone), the stop that a
// volume in use ignores, and the run's end moving the stored date.
#include "agent/agent_verify_task.h"

#include <gtest/gtest.h>

#include <tuple>

#include "media/fs_types.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/operations/operation_support.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/date_oracle.h"
#include "testing/environment.h"
#include "testing/scratch_dir.h"

using namespace vltest;

namespace {

// The zone in which all the local times below are meant. It has daylight saving, which the July
// case relies on.
constexpr char kVerifyZone[] = "Europe/Berlin";

// Turns a Date, a double count of seconds since 1970, into the time point that the manual clock
// takes. The cast cuts off whatever is finer than the clock's own tick.
ns::Clock::wall_time_point verifyWall(ns::Date date)
{
    return ns::Clock::wall_time_point(std::chrono::duration_cast<ns::Clock::wall_time_point::duration>(
        std::chrono::duration<double>(date.timeIntervalSince1970())));
}

// Runs the tasks on a clock moved by hand, so that hours and days pass without waiting. The tests
// play the daemon's part themselves: they look at the starts and aborts that a task sent, and feed
// reports and the end of the command back through progressReport and endAsyncCommand.
class AgentVerifyTaskTest : public TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        // The loop is built on the clock and then given to the tasks, so the three steps have to
        // stay in this order. The start at noon lies outside the night window; a test that needs
        // the night calls at() first.
        clock_ = ns::ManualClock::create(verifyWall(velmora_test::localDateIn(kVerifyZone, "2026-12-17 12:00")));
        loop_ = ns::RunLoop::create(clock_);
        VLScheduledTask::setScheduleLoop(loop_);
        defaults_ = ns::UserDefaults::create("com.kestrunelabs.agentverify", dir_.path());
        VLSetOperationDefaults(defaults_);
    }
    void TearDown() override
    {
        // The defaults and the loop are process-wide, so both are cleared here rather than left
        // pointing to this test's objects.
        VLSetOperationDefaults(nullptr);
        VLScheduledTask::setScheduleLoop(nullptr);
        TaskTest::TearDown();
    }
    // Sets the clock outright and may move it backwards, as the daylight saving case does when it
    // goes from December to July.
    void at(const std::string& localTime) { clock_->setWallNow(verifyWall(velmora_test::localDateIn(kVerifyZone, localTime))); }

    // An unmounted writable volume of the type.
    static std::shared_ptr<KTMedia> unmounted(const std::string& name, KTMediaFSType type,
                                              const std::function<void(KTMediaFields&)>& fill = {})
    {
        auto media = KTMedia::initWithDeviceName(name, {});
        media->modify([&](KTMediaFields& f) {
            f.e_fsType = type;
            f.set(KTMediaFlag::mediaWritable, true);
            f.e_volCaps = 0x18;
            // The caller's changes come last, so they win over the values above; this is how a
            // case makes the volume read-only.
            if (fill) fill(f);
        });
        return media;
    }
    // The mounted counterpart of unmounted(). The file system name is derived from the type so
    // that the two cannot disagree, and fill again runs after the preset value.
    static std::shared_ptr<KTMedia> mounted(const std::string& name, KTMediaFSType type, const std::string& where,
                                            const std::function<void(KTMediaFields&)>& fill = {})
    {
        return media_test::mountedVolume(name, type, std::string(KTMediaFileSystemShortName(type)), where, [&](KTMediaFields& f) {
            f.e_volCaps = 0x18;
            if (fill) fill(f);
        });
    }
    // An APFS container holding the volumes.
    static std::shared_ptr<KTMedia> container(const std::vector<std::shared_ptr<KTMedia>>& volumes)
    {
        // The counter is static and keeps rising from test to test, although each test has a new
        // fixture object, so no two containers share a name.
        auto made = unmounted("velmoratest" + std::to_string(++containers_), kKTMediaFSTypeAPFSContainer);
        for (const auto& v : volumes) media_test::link(made, v);
        return made;
    }

    // The local hour follows the process's zone, so TZ is set for the fixture's whole life:
    // members are built before SetUp and destroyed after TearDown.
    velmora_test::ScopedEnv zone_{"TZ", std::string(kVerifyZone)};
    media_test::NoHomeOrApplicationVolume noHome_;
    velmora_test::ScratchDir dir_{"agent-verify"};
    std::shared_ptr<ns::UserDefaults> defaults_;
    std::shared_ptr<ns::ManualClock> clock_;
    std::shared_ptr<ns::RunLoop> loop_;
    static inline int containers_ = 0;
};

// The type and the writable flag decide together. The last row repeats a type that got a task
// above, this time read-only, so only the flag can be what refuses it.
TEST_F(AgentVerifyTaskTest, OnlyWritableVolumesOfTheCheckedFileSystemsGetATask)
{
    struct Case {
        KTMediaFSType type;
        bool writable;
        bool task;
    } cases[] = {
        {kKTMediaFSTypeHFS, true, true},          {kKTMediaFSTypeHFSPlus, true, true},
        {kKTMediaFSTypeHFSPlusJ, true, true},     {kKTMediaFSTypeHFSPlusCSJ, true, true},
        {kKTMediaFSTypeExFAT, true, true},        {kKTMediaFSTypeAPFS, true, true},
        {kKTMediaFSTypeAPFSContainer, true, false}, {kKTMediaFSTypeExt4, true, false},
        {kKTMediaFSTypeFAT, true, false},         {kKTMediaFSTypeHFSPlusJ, false, false},
    };
    for (const auto& c : cases) {
        auto media = unmounted("velmoratest1", c.type,
                               [&](KTMediaFields& f) { f.set(KTMediaFlag::mediaWritable, c.writable); });
        auto task = VLAgentVerifyTask::taskWithMedia(media);
        EXPECT_EQ(task != nullptr, c.task) << KTMediaFileSystemShortName(c.type) << " writable " << c.writable;
        if (task) {
            // 86400 seconds is one day, the wait after a clean run.
            EXPECT_EQ(task->runInterval(), 86400);
            EXPECT_EQ(task->toolID(), VLVerifyToolID);
            EXPECT_EQ(task->toolSelectionID(), "E1DF596A-21AC-4692-B800-E3CDC9BDE195");
            EXPECT_TRUE(task->isHighImpact());
            EXPECT_TRUE(task->flags() & vltask::kNoFailureMessage);
            task->terminate();
        }
    }
    // The class is offered every media by the agent.
    bool registered = false;
    // It is not enough that the class is listed: the entry must be marked as scheduled, and its
    // own factory must yield a task for a suitable volume. If the name is not found, registered
    // stays false and the test fails.
    for (const auto& k : VLTask::allTasks())
        if (k.className == "VLAgentVerifyTask")
            registered = k.scheduled && k.taskWithMedia(unmounted("velmoratest2", kKTMediaFSTypeHFSPlusJ)) != nullptr;
    EXPECT_TRUE(registered);
}

// Asks one task per volume at several hours without running it, so the answers change with the
// clock alone and no run date is moved. The night window crosses midnight, and the system volume
// is tested at its edges: 21:59 and 07:00 are refused, 22:00 and 06:59 allowed.
TEST_F(AgentVerifyTaskTest, AVolumeInUseIsCheckedOnlyAtNightAndAnyOtherWhenItsTypeAllows)
{
    // The system's APFS volume, an APFS volume beside it in its container,
    // an APFS volume alone in a container of removable volumes, a locked
    // encrypted one there, and the exFAT and HFS+ cases.
    auto system = mounted("velmoratest3", kKTMediaFSTypeAPFS, "/");
    auto beside = mounted("velmoratest4", kKTMediaFSTypeAPFS, "/media/u/Data");
    // The container is what tells the next two volumes apart. Both are APFS mounted below
    // /media/u, but the one that shares a container with the system volume must wait for the
    // night, while the other may be checked at noon.
    container({system, beside});
    auto alone = mounted("velmoratest5", kKTMediaFSTypeAPFS, "/media/u/Stick");
    auto locked = unmounted("velmoratest6", kKTMediaFSTypeAPFS, [](KTMediaFields& f) {
        f.set(KTMediaFlag::encrypted, true);
    });
    container({alone, locked});
    // Being mounted matters by type: mounted exFAT is refused at noon and at night, while mounted
    // HFS+ may be checked at noon.
    auto exfatMounted = mounted("velmoratest7", kKTMediaFSTypeExFAT, "/media/u/Card");
    auto exfatUnmounted = unmounted("velmoratest8", kKTMediaFSTypeExFAT);
    auto hfsMounted = mounted("velmoratest9", kKTMediaFSTypeHFSPlusJ, "/media/u/Mac");
    auto hfsUnmounted = unmounted("velmoratest10", kKTMediaFSTypeHFSPlusJ);

    struct Case {
        const char* name;
        std::shared_ptr<KTMedia> volume;
        std::vector<std::pair<const char*, bool>> hours;  // local time, may run
    } cases[] = {
        {"system APFS", system,
         {{"2026-12-17 12:00", false}, {"2026-12-17 21:30", false}, {"2026-12-17 21:59", false},
          {"2026-12-17 22:00", true}, {"2026-12-18 03:00", true}, {"2026-12-18 06:59", true},
          {"2026-12-18 07:00", false}}},
        {"APFS beside the system", beside, {{"2026-12-17 12:00", false}, {"2026-12-17 23:00", true}}},
        {"APFS in removable container", alone, {{"2026-12-17 12:00", true}, {"2026-12-17 23:00", true}}},
        {"locked encrypted APFS", locked, {{"2026-12-17 12:00", false}, {"2026-12-17 23:00", false}}},
        {"mounted exFAT", exfatMounted, {{"2026-12-17 12:00", false}, {"2026-12-17 23:00", false}}},
        {"unmounted exFAT", exfatUnmounted, {{"2026-12-17 12:00", true}}},
        {"mounted HFS+", hfsMounted, {{"2026-12-17 12:00", true}}},
        {"unmounted HFS+", hfsUnmounted, {{"2026-12-17 12:00", true}}},
    };
    for (const auto& c : cases) {
        auto task = VLAgentVerifyTask::taskWithMedia(c.volume);
        ASSERT_TRUE(task) << c.name;
        for (const auto& [when, may] : c.hours) {
            at(when);
            // Compares the task's idea of the hour with date(1) first, so that a wrong hour is
            // reported as such and not as a wrong canRun. stoi reads "03" as 3, as it works in
            // base 10.
            ASSERT_EQ(VLAgentVerifyTask::localHour(),
                      std::stoi(velmora_test::dateText(kVerifyZone, VLScheduledTask::now(), "%H")))
                << when;
            EXPECT_EQ(task->canRun(), may) << c.name << " at " << when;
        }
        task->terminate();
    }
    // Daylight saving does not move the window: 22:30 local in July.
    at("2026-07-10 22:30");
    // 22:30 in July is 20:30 UTC. Adding the winter offset of one hour would give 21:30 and a
    // refusal, so this passes only if the summer offset is used.
    auto summer = VLAgentVerifyTask::taskWithMedia(system);
    EXPECT_TRUE(summer->canRun());
    at("2026-07-10 21:30");
    EXPECT_FALSE(summer->canRun());
    summer->terminate();
}

// In use is narrower than mounted here: both volumes are mounted, but only the system's APFS
// volume refuses to be suspended or stopped.
TEST_F(AgentVerifyTaskTest, AVolumeInUseIsNeverSuspendedAndIgnoresAStop)
{
    // The system volume may run only at night, so the clock has to be moved before its run.
    at("2026-12-17 23:00");
    auto system = mounted("velmoratest11", kKTMediaFSTypeAPFS, "/");
    auto other = mounted("velmoratest12", kKTMediaFSTypeHFSPlusJ, "/media/u/Mac");
    auto inUse = VLAgentVerifyTask::taskWithMedia(system);
    auto free = VLAgentVerifyTask::taskWithMedia(other);
    EXPECT_FALSE(inUse->flags() & vltask::kMaySuspend);
    EXPECT_TRUE(free->flags() & vltask::kMaySuspend);

    inUse->run();
    ASSERT_TRUE(inUse->running());
    // The check has gone out to the daemon, with the volume's device name in the request; the stop
    // below therefore meets a command under way.
    ASSERT_EQ(daemon->starts.back().selector, "startFsckCheck:");
    EXPECT_EQ(daemon->starts.back().request.get("dev").stringValue(), "velmoratest11");
    inUse->stop();
    EXPECT_TRUE(daemon->aborts.empty()) << "the check of a volume in use runs to its end";
    EXPECT_TRUE(inUse->running());
    // The test ends the command in the daemon's place. An empty dictionary is an end without an
    // error, as in the clean case of the next test.
    inUse->endAsyncCommand(ns::Dict{});

    free->run();
    ASSERT_TRUE(free->running());
    free->stop();
    ASSERT_FALSE(daemon->aborts.empty());
    // For the volume that is not in use, the same stop() does send an abort, with dieNow set.
    EXPECT_EQ(daemon->aborts.front().get("dieNow"), ns::Value(true));
    inUse->terminate();
    free->terminate();
}

// Plays three runs on one volume, from reports to end, and compares the messages, the error count
// and the next date. A failed end halves the wait from 86400 to 43200 seconds, whether errors were
// found or the volume was not opened.
TEST_F(AgentVerifyTaskTest, ARunCountsLikeTheVerifyToolAndMovesTheDateByItsInterval)
{
    auto volume = unmounted("velmoratest13", kKTMediaFSTypeHFSPlusJ);
    // The two failing cases differ in their reports. One with an error key gives the level 4
    // message and is counted; one with not_started gives a level 2 message with the code in
    // brackets and weight 0, and is not counted as a consistency error.
    struct Case {
        const char* name;
        std::vector<ns::Dict> reports;
        ns::Dict end;
        double wait;  // the next date after the end
        std::vector<std::tuple<std::string, int, double>> messages;  // text, level, health weight
    } cases[] = {
        {"clean", {ns::Dict{{"type", "fsck"}, {"info", "Checking catalog"}, {"log_level", 0}}}, ns::Dict{}, 86400, {}},
        {"errors",
         {ns::Dict{{"type", "fsck"}, {"info", "Invalid key length"}, {"log_level", 0}, {"error", "fsck_err"}}},
         ns::Dict{{"error", "failed"}, {"errCode", 8}},
         43200,
         {{"velmoratest13 has consistency errors; it should be repaired as soon as possible.", 4, 0.8}}},
        {"not opened",
         {ns::Dict{{"error", "failed"}, {"info", "cannot open"}, {"errCode", 1}, {"not_started", true}}},
         ns::Dict{{"error", "failed"}, {"errCode", 1}},
         43200,
         {{"velmoratest13 could not be opened. (1)", 2, 0.0}}},
    };
    // The cases fall on the 17th, 19th and 21st. The clean run at noon on the 17th sets the next
    // date to noon on the 18th, which has passed when the second case starts.
    int day = 17;
    for (const auto& c : cases) {
        // Each case two days after the last, so that the stored date is past.
        at("2026-12-" + std::to_string(day) + " 12:00");
        day += 2;
        auto task = VLAgentVerifyTask::taskWithMedia(volume);
        std::vector<std::tuple<std::string, int, double>> seen;
        std::vector<ns::Dict> handedOn;
        // The fallback of -1 keeps a missing key apart from a real level or weight of 0, so a
        // message without them cannot match the table.
        auto messages = watchMessages(task, [&](const ns::Dict& info) {
            seen.emplace_back(info.get(VLTaskMessageKey).stringValue(),
                              static_cast<int>(info.get(VLTaskMessageLevelKey).int64Value(-1)),
                              info.get(VLTaskMessageSystemHealthWeightKey).doubleValue(-1));
        });
        // Collects what the task passes on to its own observers, which the last case searches for
        // the rewritten text.
        auto progress = ns::NotificationCenter::defaultCenter().addObserver(
            VLTaskProgressUpdate, task.get(), nullptr,
            [&](const ns::Notification& n) { handedOn.push_back(n.userInfo()); });
        ASSERT_TRUE(task->canRun()) << c.name;
        task->run();
        ASSERT_TRUE(task->running()) << c.name;
        EXPECT_EQ(task->statusDescription(), "Checking the consistency of velmoratest13…");
        for (const auto& r : c.reports) task->progressReport(r);
        // The clock stands still unless at() moves it, so the end is known exactly and the next
        // date can be compared with a tolerance of a millisecond, which leaves room only for
        // rounding.
        const double endedAt = VLScheduledTask::now().timeIntervalSinceReferenceDate();
        task->endAsyncCommand(c.end);
        ns::NotificationCenter::defaultCenter().removeObserver(messages);
        ns::NotificationCenter::defaultCenter().removeObserver(progress);
        EXPECT_EQ(seen, c.messages) << c.name;
        // The expected count comes from the table: 1 for a single message of level 4, otherwise 0.
        // The size is tested first because the clean case has no message to look at.
        EXPECT_EQ(task->verifyRun().errors(), c.messages.size() == 1 && std::get<1>(c.messages[0]) == 4 ? 1u : 0u)
            << c.name;
        ASSERT_TRUE(task->runDate()) << c.name;
        EXPECT_NEAR(task->runDate()->timeIntervalSinceReferenceDate(), endedAt + c.wait, 0.001) << c.name;
        EXPECT_FALSE(task->canRun()) << c.name;
        // The name is a char pointer, so it is wrapped in a string to compare the text and not the
        // addresses.
        if (std::string(c.name) == "not opened") {
            bool carried = false;
            // The daemon's report said only "cannot open"; what observers receive must have the
            // full sentence in its place, along with the level.
            for (const auto& d : handedOn)
                if (d.get("info").stringValue() == "velmoratest13 could not be opened. (1)")
                    carried = d.get(VLTaskMessageLevelKey).int64Value(-1) == 2;
            EXPECT_TRUE(carried) << "the report handed on carries the text at level 2";
        }
        task->terminate();
    }
}

} // namespace
