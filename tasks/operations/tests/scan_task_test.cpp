/*
 * Exercises the surface scan task from its thresholds to its final messages, with the test itself
 * playing the daemon's part. The daemon of the base fixture records start requests and aborts; the
 * tests then feed the running task through progressReport and finish it with endAsyncCommand or
 * commandDidCancel. What the task tells the user comes back through an observer into lists that
 * the tests compare by level and text. The threshold lives in a defaults store private to the
 * test, and a test that sets it does so before it makes its task.
 */
#include "tasks/operations/operation_support.h"
#include "tasks/operations/scan_task.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "appframework/application.h"
#include "media/media.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/task_text.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/scratch_dir.h"

using namespace vltest;

namespace {

// A scan that stays after its end, as the agent's scheduled scan does, so
// that it can run again.
class RepeatedScanTask : public VLScanTask {
protected:
    // Lets VLTask::create, which the tests use to make this class, reach the members that are
    // protected here.
    friend class VLTask;
    using VLScanTask::VLScanTask;
    void commonInit() override
    {
        // The base sets itself up first; clearing the flag before that would let the base's own
        // value win.
        VLScanTask::commonInit();
        setFlags(0, vltask::kTerminateWhenFinished);
    }
};

struct Message {
    std::string text;
    // A message without a level is stored as -1, which matches none of the levels the tests ask
    // for.
    int level;
};

// The fixture gives the scan settings of its own in a scratch directory, so results do not depend
// on the settings of the user who runs the tests.
class ScanTaskTest : public TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        defaults = ns::UserDefaults::create("com.kestrunelabs.scan", dir.path());
        VLSetOperationDefaults(defaults);
    }
    void TearDown() override
    {
        // The store is installed through a global function and so outlives the test object; it is
        // taken out before the scratch directory goes.
        VLSetOperationDefaults(nullptr);
        TaskTest::TearDown();
    }
    // The medium has 1 MiB in blocks of 512 bytes, that is 2048 blocks, the "max" of the reports
    // below. With holdsRoot it is mounted at "/", which is what makes it count as the boot drive.
    std::shared_ptr<VLScanTask> makeTask(bool holdsRoot = false)
    {
        auto media = KTMedia::initWithDeviceName("velmoratest4", {});
        media->modify([&](KTMediaFields& f) {
            f.e_media.set("Size", std::uint64_t{1} << 20);
            f.e_devBlockSize = 512;
            if (holdsRoot) f.e_where = "/";
        });
        auto task = VLScanTask::taskWithMedia(media);
        // Reports follow each other without a pause here, and a throttled task could hold some
        // notifications back.
        if (task) task->setProgressNotificationIsThrottled(false);
        return task;
    }
    // An empty value removes the key, which is a different state from a stored 0, though the
    // thresholds come out as 0 in both.
    void setThreshold(std::optional<int> value)
    {
        if (value)
            defaults->setObject("BadBlockThreshold", *value);
        else
            defaults->removeObjectForKey("BadBlockThreshold");
    }
    // The task's messages from now on.
    void record(const std::shared_ptr<VLScanTask>& task)
    {
        // The token is overwritten, so a test that records a second task must remove the first
        // observer before. The callback captures the fixture.
        token = watchMessages(task, [this](const ns::Dict& info) {
            messages.push_back({info.get(VLTaskMessageKey).stringValue(),
                                static_cast<int>(info.get(VLTaskMessageLevelKey).int64Value(-1))});
            // Filled together with messages, so the same index in both lists means the same
            // message; clear both before indexing infos.
            infos.push_back(info);
        });
    }
    // The callback must not outlive the fixture it writes to. This also runs with a default token
    // when record was never called, and with one that a test has already removed.
    ~ScanTaskTest() override { ns::NotificationCenter::defaultCenter().removeObserver(token); }
    std::vector<Message> at(int level) const
    {
        std::vector<Message> out;
        for (const auto& m : messages)
            if (m.level == level) out.push_back(m);
        return out;
    }

    // Declared before the defaults, so the directory is destroyed after the fixture's reference to
    // the store.
    velmora_test::ScratchDir dir{"scan-task"};
    std::shared_ptr<ns::UserDefaults> defaults;
    ns::NotificationCenter::ObserverToken token;
    std::vector<Message> messages;
    std::vector<ns::Dict> infos;
};

TEST_F(ScanTaskTest, ThresholdsFollowTheDefaultTheBootDriveAndTheOptions)
{
    // The boot drive halves the bad-block threshold, rounding down (10 and 11 both give 5), and
    // leaves the warning threshold alone. A boot zone check lowers both to 1, sparing only the
    // first. The row with all three shows that the strictest wins, and the last two that 0 is
    // neither halved nor raised.
    struct Case {
        std::optional<int> setting;
        bool holdsRoot, bootZone, spare;
        std::uint64_t bad, warn;
    } cases[] = {
        {10, false, false, false, 10, 10}, {10, true, false, false, 5, 10}, {11, true, false, false, 5, 11},
        {10, false, true, false, 1, 1},    {10, false, false, true, 1, 10}, {10, true, true, true, 1, 1},
        {std::nullopt, false, false, false, 0, 0}, {0, true, false, false, 0, 0},
    };
    for (const auto& c : cases) {
        setThreshold(c.setting);
        auto task = makeTask(c.holdsRoot);
        ASSERT_TRUE(task);
        task->setBootZoneCheck(c.bootZone);
        task->setSpareBadBlocks(c.spare);
        const std::string label = std::to_string(c.setting.value_or(-1)) + (c.holdsRoot ? " root" : "") +
                                  (c.bootZone ? " boot" : "") + (c.spare ? " spare" : "");
        EXPECT_EQ(task->badBlockThreshold(), c.bad) << label;
        EXPECT_EQ(task->warningThreshold(), c.warn) << label;
    }
}

TEST_F(ScanTaskTest, TheRequestCarriesTheOptionsAndOnlyAReadingScanMayBeKilled)
{
    struct Case {
        bool spare, extended, bootZone, minimal;
    } cases[] = {{false, false, false, false}, {true, false, false, false}, {false, true, true, true}};
    for (const auto& c : cases) {
        // Starts add up over the loop; without this the size check and starts[0] would refer to an
        // earlier case.
        daemon->starts.clear();
        auto task = makeTask();
        task->setSpareBadBlocks(c.spare);
        task->setExtendedScan(c.extended);
        task->setBootZoneCheck(c.bootZone);
        task->setMinimalScan(c.minimal);
        task->run();
        ASSERT_TRUE(task->running());
        ASSERT_EQ(daemon->starts.size(), 1u);
        const ns::Dict& r = daemon->starts[0].request;
        EXPECT_EQ(daemon->starts[0].selector, "startScan:");
        EXPECT_EQ(r.get("dev").stringValue(), "velmoratest4");
        // The fallback of -1 makes a missing key fail, where 0 would hide it. The fallback of true
        // for "lowpri" below does the same: the request has to carry an explicit false.
        EXPECT_EQ(r.get("block").int64Value(-1), 0);
        EXPECT_EQ(r.get("spareBlks").boolValue(), c.spare);
        EXPECT_EQ(r.get("extScan").boolValue(), c.extended);
        EXPECT_EQ(r.get("bootScan").boolValue(), c.bootZone);
        EXPECT_EQ(r.get("minimalCheck").boolValue(), c.minimal);
        EXPECT_FALSE(r.get("lowpri").boolValue(true));
        // Either sparing or an extended scan takes the mark away. The last case sets extended,
        // boot zone and minimal together, so it does not show what the latter two do alone.
        EXPECT_EQ(r.get("killSafe").boolValue(), !c.spare && !c.extended);
        task->endAsyncCommand(ns::Dict{});
    }
}

// A run fed a sequence of events: the messages, whether it stopped the scan
// and what it ends with.
TEST_F(ScanTaskTest, EventsAreCountedAndThresholdsStopTheScanWithItsSummary)
{
    const std::string item = "velmoratest4";
    // The first placeholder takes the device name, the second the count; without a count only the
    // name is passed.
    auto fill = [&](const char* text, const std::string& count = {}) {
        return count.empty() ? VLFormat(text, {item}) : VLFormat(text, {item, count});
    };
    const char* oneArea = "%@ contains a damaged area. The drive should be backed up and erased (using zeros) as "
                          "soon as possible.";
    const char* counted = "%@ contains %@ damaged areas. The drive should be backed up and erased (using zeros) as "
                          "soon as possible.";
    const char* significant = "%@ contains a significant number of damaged areas. The drive should be backed up and "
                              "replaced as soon as possible.";
    const char* critical = "%@ has critical failures. The drive should be backed up and replaced as soon as possible.";
    // A WARN and a SPARED each give an area message, but only BAD enters the count of the summary:
    // "three bad" has four messages and the text says 3. "spared below" shows that recovered areas
    // do not reach the sparing threshold of 1. With a threshold of 0 or none, the first report
    // stops the scan, even one whose event is unknown and gives no message. "boot zone warn" stops
    // without a summary, since a stop alone is no error.
    struct Case {
        const char* name;
        std::optional<int> setting;
        bool spare, extended, bootZone;
        std::vector<std::string> events;
        std::size_t areaMessages;  // level 3
        bool aborted;
        std::optional<std::string> summary;  // level 10
    } cases[] = {
        {"one bad", 10, false, false, false, {"BAD"}, 1, false, fill(oneArea)},
        {"three bad", 10, false, false, false, {"BAD", "WARN", "BAD", "BAD"}, 4, false, fill(counted, "3")},
        {"ten bad", 10, false, false, false, std::vector<std::string>(10, "BAD"), 10, true, fill(significant)},
        {"nothing", 10, false, false, false, {}, 0, false, std::nullopt},
        {"spare one bad", 10, true, false, false, {"BAD"}, 1, true, fill(critical)},
        {"spared below", 10, true, false, false, {"SPARED", "SPARED"}, 2, false, std::nullopt},
        {"extended warns", 3, false, true, false, {"WARN", "WARN", "WARN"}, 3, true, fill(critical)},
        {"boot zone warn", 10, false, false, true, {"WARN"}, 1, true, std::nullopt},
        {"threshold zero", 0, false, false, false, {"SOMETHING"}, 0, true, std::nullopt},
        {"none registered", std::nullopt, false, false, false, {"SPARED"}, 1, true, std::nullopt},
    };
    for (const auto& c : cases) {
        setThreshold(c.setting);
        messages.clear();
        daemon->aborts.clear();
        auto task = makeTask();
        task->setSpareBadBlocks(c.spare);
        task->setExtendedScan(c.extended);
        task->setBootZoneCheck(c.bootZone);
        // Observing starts before the run, so messages sent while starting would be seen too.
        record(task);
        task->run();
        ASSERT_TRUE(task->running()) << c.name;
        std::uint64_t block = 100;
        for (const auto& e : c.events) {
            if (!task->running()) break;  // a stopped scan gets no more events here
            // The address is the block times 512, in bytes: the first event has block 100 and
            // address 51200.
            task->progressReport(ns::Dict{{"current", block}, {"max", 2048}, {"info", e}, {"addr", block * 512}});
            block += 10;
        }
        if (c.aborted) {
            EXPECT_EQ(daemon->aborts.size(), 1u) << c.name;
            // The abort is only a request to the daemon; this call plays its confirmation, and the
            // closing messages are checked after it.
            task->commandDidCancel(ns::Dict{});
            EXPECT_TRUE(task->terminated()) << c.name;
            ASSERT_EQ(at(2).size(), 1u) << c.name;
            EXPECT_EQ(at(2)[0].text, fill("Aborting check of %@ due to a significant number of critical failures."));
        } else {
            EXPECT_TRUE(daemon->aborts.empty()) << c.name;
            // An empty dictionary is an end without an error. The summary of areas found is
            // expected after this end as well, not just after an abort.
            task->endAsyncCommand(ns::Dict{});
            EXPECT_TRUE(at(2).empty()) << c.name;
        }
        EXPECT_EQ(at(3).size(), c.areaMessages) << c.name;
        const auto summaries = at(10);
        if (c.summary) {
            ASSERT_EQ(summaries.size(), 1u) << c.name;
            EXPECT_EQ(summaries[0].text, *c.summary) << c.name;
            EXPECT_TRUE(task->hasError()) << c.name;
        } else {
            // The streamed text is evaluated only if the check fails, and then there is a first
            // summary to index.
            EXPECT_TRUE(summaries.empty()) << c.name << ": " << summaries[0].text;
            EXPECT_FALSE(task->hasError()) << c.name;
        }
        // The next round overwrites the token, after which this observer could no longer be
        // removed.
        ns::NotificationCenter::defaultCenter().removeObserver(token);
    }
}

TEST_F(ScanTaskTest, EachAreaMessageNamesItsOffsetAndAReportWithoutABlockKeepsTheLastOne)
{
    setThreshold(10);
    auto task = makeTask();
    record(task);
    task->run();
    // Block 1024 of 2048 gives the 50 % of the description.
    task->progressReport(ns::Dict{{"current", 1024}, {"max", 2048}});
    EXPECT_EQ(task->lastBlock(), 1024u);
    EXPECT_EQ(task->progressDescription(), "Checking velmoratest4… 50 % complete.");
    task->progressReport(ns::Dict{{"max", 2048}});
    EXPECT_EQ(task->lastBlock(), 1024u);
    // The offset in the text is the byte address with grouped digits, not the block, which is 1500
    // in all three reports. An address of 0 is printed like any other.
    const struct {
        const char* info;
        std::uint64_t addr;
        const char* text;
    } events[] = {{"BAD", 1234567, "A damaged physical area was found on velmoratest4. (Offset 1,234,567.)"},
                  {"WARN", 512, "A dubious physical area was found on velmoratest4. (Offset 512.)"},
                  {"SPARED", 0, "A damaged physical area was recovered on velmoratest4. (Offset 0.)"}};
    for (const auto& e : events) {
        messages.clear();
        task->progressReport(ns::Dict{{"current", 1500}, {"max", 2048}, {"info", e.info}, {"addr", e.addr}});
        ASSERT_EQ(messages.size(), 1u) << e.info;
        EXPECT_EQ(messages[0].text, e.text);
        EXPECT_EQ(messages[0].level, 3);
    }
    EXPECT_EQ(task->badBlocks(), 1u);
    EXPECT_EQ(task->warnBlocks(), 1u);
    EXPECT_EQ(task->sparedBlocks(), 1u);
    // A report of an earlier run counts for nothing.
    messages.clear();
    // The other reports carry no "$uid$" and are accepted; this one names a different run and
    // changes neither messages nor counters.
    task->progressReport(ns::Dict{{"$uid$", "another-run"}, {"current", 9}, {"info", "BAD"}, {"addr", 9}});
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(task->badBlocks(), 1u);
    task->endAsyncCommand(ns::Dict{});
}

TEST_F(ScanTaskTest, ADeviceThatCannotBeOpenedIsAWarningCountedOverConsecutiveRuns)
{
    setThreshold(10);
    // One task goes through all the cases, so their order matters: two failed opens count 1 and 2,
    // the hardware error sets the count back to 0, the next failed open starts again at 1, and the
    // clean end clears it.
    struct Case {
        ns::Dict end;
        bool warning, error;
        std::uint64_t openFailures;
        const char* message;
    } cases[] = {
        {{{"error", "failed"}, {"info", "No such device"}, {"not_started", true}}, true, false, 1,
         "velmoratest4 could not be opened. (No such device)"},
        {{{"error", "failed"}, {"info", "No such device"}, {"not_started", true}}, true, false, 2,
         "velmoratest4 could not be opened. (No such device)"},
        {{{"error", "failed"}, {"info", "Input/output error"}, {"errCode", 5}}, true, true, 0,
         "A possible hardware error was encountered while checking velmoratest4. (Input/output error)"},
        {{{"error", "failed"}, {"info", "No such device"}, {"not_started", true}}, true, false, 1,
         "velmoratest4 could not be opened. (No such device)"},
        {{}, false, false, 0, nullptr},
    };
    // Only the medium is taken from makeTask; the task made there is dropped, and its throttling
    // setting with it.
    auto task = VLTask::create<RepeatedScanTask>(makeTask()->media());
    record(task);
    for (const auto& c : cases) {
        messages.clear();
        infos.clear();
        ASSERT_TRUE(task->canRun());
        task->run();
        ASSERT_TRUE(task->running());
        task->endAsyncCommand(c.end);
        EXPECT_EQ(task->hasWarning(), c.warning) << c.end.get("info").stringValue();
        // The fourth case expects no error right after one that had it, so each run must start
        // with a clean state.
        EXPECT_EQ(task->hasError(), c.error) << c.end.get("info").stringValue();
        EXPECT_EQ(task->openFailures(), c.openFailures);
        if (c.message) {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].text, c.message);
            EXPECT_EQ(messages[0].level, 3);
            if (c.end.contains("not_started")) {
                // A failed open must carry an explicit weight of 0 for the drive's health; a
                // missing key would read as -1 and fail.
                EXPECT_EQ(infos[0].get(VLTaskMessageSystemHealthWeightKey).doubleValue(-1), 0.0);
            }
        } else {
            EXPECT_TRUE(messages.empty());
        }
        if (c.error) {
            EXPECT_EQ(task->lastErrorInfo(), "Input/output error");
            EXPECT_EQ(task->lastErrorCode(), 5);
        }
    }
}

TEST_F(ScanTaskTest, AreasAreCountedPerRun)
{
    // Two dubious areas in the first run, one in the second: with a
    // threshold of 3 neither run has reason to stop.
    setThreshold(3);
    auto task = VLTask::create<RepeatedScanTask>(makeTask()->media());
    // Counters carried over would make 2 + 1 = 3 dubious areas in the second run, reach the
    // threshold and leave an abort.
    for (const int areas : {2, 1}) {
        daemon->aborts.clear();
        ASSERT_TRUE(task->canRun());
        task->run();
        for (int i = 0; i < areas; ++i)
            task->progressReport(ns::Dict{{"current", 10 + i}, {"max", 2048}, {"info", "WARN"}, {"addr", 512 * i}});
        // In the first run this is the third area after two dubious ones, so the empty abort list
        // also shows that recovered areas are not added to the warnings.
        task->progressReport(ns::Dict{{"current", 20}, {"max", 2048}, {"info", "SPARED"}, {"addr", 0}});
        EXPECT_EQ(task->warnBlocks(), static_cast<std::uint64_t>(areas));
        EXPECT_EQ(task->sparedBlocks(), 1u);
        EXPECT_TRUE(daemon->aborts.empty()) << "run with " << areas << " areas";
        task->endAsyncCommand(ns::Dict{});
    }
}

TEST_F(ScanTaskTest, TheRunningStatusUsesThreeDotsOnASingleUserBootOnly)
{
    auto task = makeTask();
    task->run();
    // The setting changes while the same task runs, so the status text has to be worked out at
    // each call; the intent keeps its ellipsis either way.
    for (const bool minimal : {false, true}) {
        KT::application_detail::set_minimal_system(minimal);
        EXPECT_EQ(task->statusDescription(), minimal ? "Checking velmoratest4..." : "Checking velmoratest4…");
        EXPECT_EQ(task->intentDescription(), "Checking velmoratest4…");
    }
    // Gives up the override, which would otherwise reach later tests in the process.
    KT::application_detail::set_minimal_system(std::nullopt);
    task->endAsyncCommand(ns::Dict{});
}

} // namespace
