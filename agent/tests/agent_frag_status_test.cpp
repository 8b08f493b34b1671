// The agent's fragmentation check: the request it sends velmorad, the
// figures it stays silent on, the level by the volume's fullness (the
// volume's used share set through the probe's free-block count), and the
// schedule it keeps.
#include "agent/agent_frag_status_task.h"

#include <gtest/gtest.h>

#include "media/fs_types.h"
#include "media/media.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/operations/defrag_tasks.h"
#include "tasks/operations/operation_support.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/scratch_dir.h"

using namespace vltest;

namespace {

// Serves both as the expected result in the case table and as the record of a posted message, so
// the two are compared field by field.
struct Message {
    std::string text;
    int level;
    std::string brief;
    double weight;
};

// The operation defaults are installed for the whole process, so each test sets them after the
// base set-up and takes them back before the base teardown. Otherwise the next test would run on
// settings from a scratch directory that is gone.
class AgentFragStatusTest : public TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        defaults_ = ns::UserDefaults::create("com.kestrunelabs.agentfrag", dir_.path());
        // A registered value is only the fallback: the case table overrides it with setObject,
        // while the other tests run at 25.
        defaults_->registerDefaults(ns::Dict{{"fragWarningThreshold", 25}});
        VLSetOperationDefaults(defaults_);
    }
    void TearDown() override
    {
        VLSetOperationDefaults(nullptr);
        TaskTest::TearDown();
    }
    // An HFS+ volume of `blocks` blocks of 4 KiB, `usedPercent` of them in use.
    // Each volume its own: the schedule is kept per volume.
    static std::shared_ptr<KTMedia> volume(int usedPercent, std::uint64_t blocks = 500000)
    {
        // Static, so the numbering runs on across the tests in this process and no volume inherits
        // the week-long wait another one earned by finishing a run.
        static int made = 0;
        const std::string uuid = "A6E1-77F0-" + std::to_string(++made);
        auto media = KTMedia::initWithDeviceName("velmoratest7", {});
        media->modify([&](KTMediaFields& f) {
            f.e_fsType = kKTMediaFSTypeHFSPlusJ;
            f.set(KTMediaFlag::mediaWritable, true);
            f.e_media.set("Size", blocks * 4096);
            f.e_devBlockSize = 512;
            f.e_size = blocks * 4096;
            f.e_uuid = uuid;
            f.e_probedAttributes.set("fsBlockCount", blocks);
            f.e_probedAttributes.set("fsBlockSize", 4096);
            // Multiplies before dividing to stay exact in integers: 60 percent used gives 500000 *
            // 40 / 100 = 200000 free blocks. usedPercent must lie within 0 to 100, since a larger
            // value would turn negative and wrap to a huge unsigned count.
            f.e_probedAttributes.set("fsFreeBlockCount", blocks * static_cast<std::uint64_t>(100 - usedPercent) / 100);
        });
        return media;
    }

    // Declared before defaults_, so the directory is still there when the defaults stored in it
    // are destroyed.
    velmora_test::ScratchDir dir_{"agent-frag"};
    std::shared_ptr<ns::UserDefaults> defaults_;
};

TEST_F(AgentFragStatusTest, SendsTheFragmentationRequestAtLowPriority)
{
    auto task = VLAgentFragStatusTask::taskWithMedia(volume(60));
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->isHighImpact());
    EXPECT_EQ(task->runInterval(), 604800);
    EXPECT_EQ(task->toolID(), "F3123E33-FD3C-4232-8E22-D67A9E507E05");
    EXPECT_EQ(task->name(), "Fragmentation Status");
    task->run();
    // Fatal on failure, because the next lines index the first start.
    ASSERT_EQ(daemon->starts.size(), 1u);
    EXPECT_EQ(daemon->starts[0].selector, "startBitmapLoad:");
    const ns::Dict& r = daemon->starts[0].request;
    EXPECT_EQ(r.get("dev").stringValue(), "velmoratest7");
    // The fallbacks passed to boolValue are the opposite of what is expected, here and in the next
    // two checks, so a key left out of the request fails the test as well.
    EXPECT_TRUE(r.get("fragInfo").boolValue(false));
    EXPECT_TRUE(r.get("lowpri").boolValue(false));
    EXPECT_FALSE(r.get("noFragFiles").boolValue(true));
    EXPECT_FALSE(r.contains("size")) << "velmorad's own scale";
    EXPECT_EQ(task->progressDescription(), "Analyzing fragmentation info for velmoratest7…");
    // Plays the daemon's final answer. Finishing the run is what books the next one, so the
    // schedule can only be checked after it.
    task->endAsyncCommand({});
    EXPECT_FALSE(task->canRun()) << "due again in a week";
    ASSERT_TRUE(task->runDate());
    // 604800 seconds is seven days. The five seconds of tolerance cover the time that passes
    // between booking the run and reading the clock again here.
    EXPECT_NEAR(task->runDate()->timeIntervalSince(VLScheduledTask::now()), 604800, 5);
    task->terminate();
}

TEST_F(AgentFragStatusTest, ReportsOnlySignificantFragmentationAtTheLevelOfItsFullness)
{
    // The second figure is fragBlocks over the whole volume, not over its used part: 25000 of
    // 500000 blocks is 5 %.
    const auto warning = [](const char* p, const char* l) {
        return std::string("The used space on velmoratest7 is ") + p + " fragmented (" + l +
               " of total space). Fragmented files may slow down data-intensive applications such as those using "
               "databases, music, or video.";
    };
    const auto brief = [](const char* p, const char* l) {
        return std::string("The used space on velmoratest7 is ") + p + " fragmented (" + l + " of total space).";
    };
    // Both figures must reach one percent before anything is posted: 4000 of 500000 blocks is 0.8
    // %, so that row is silent even at 30 % fragmentation. Level 3 then needs a percentage at or
    // above the threshold and a volume at least half full but not completely full. Every other
    // reported row is level 2.
    const struct {
        const char* name;
        double percent;
        std::uint64_t fragBlocks;
        int usedPercent;
        double threshold;
        std::optional<Message> message;
    } cases[] = {
        {"below one percent: silent", 0.5, 25000, 60, 25, std::nullopt},
        // Unlike the main application, nothing about a volume that is not
        // significantly fragmented.
        {"under 1 % of the volume: silent", 30, 4000, 60, 25, std::nullopt},
        {"30 % on a volume 60 % full", 30, 25000, 60, 25, Message{warning("30 %", "5 %"), 3, brief("30 %", "5 %"), 0}},
        {"30 % on a volume 40 % full", 30, 25000, 40, 25, Message{warning("30 %", "5 %"), 2, brief("30 %", "5 %"), 0}},
        {"exactly half full", 30, 25000, 50, 25, Message{warning("30 %", "5 %"), 3, brief("30 %", "5 %"), 0}},
        {"completely full", 30, 25000, 100, 25, Message{warning("30 %", "5 %"), 2, brief("30 %", "5 %"), 0}},
        {"below the threshold", 20, 25000, 60, 25, Message{warning("20 %", "5 %"), 2, brief("20 %", "5 %"), 0}},
        {"at a threshold of 20", 20, 25000, 60, 20, Message{warning("20 %", "5 %"), 3, brief("20 %", "5 %"), 0}},
    };
    for (const auto& c : cases) {
        defaults_->setObject("fragWarningThreshold", c.threshold);
        auto task = VLAgentFragStatusTask::taskWithMedia(volume(c.usedPercent));
        ASSERT_TRUE(task) << c.name;
        std::vector<Message> messages;
        // The observer is in place before the run starts, so no message is missed. The fallbacks
        // of -1 make an absent level or weight fail the comparisons below.
        auto token = watchMessages(task, [&](const ns::Dict& info) {
            messages.push_back({info.get(VLTaskMessageKey).stringValue(),
                                static_cast<int>(info.get(VLTaskMessageLevelKey).int64Value(-1)),
                                info.get("VLTaskMessageBriefDescription").stringValue(),
                                info.get(VLTaskMessageSystemHealthWeightKey).doubleValue(-1)});
        });
        task->run();
        // Stands in for the daemon's progress message. It carries no "$uid$", and such a report is
        // accepted as belonging to the current run.
        task->progressReport(ns::Dict{{"fragInfo", true}, {"fragPercent", c.percent}, {"fragBlocks", c.fragBlocks}});
        task->endAsyncCommand({});
        // The callback holds a reference to the local messages vector, so it has to go before the
        // vector does.
        ns::NotificationCenter::defaultCenter().removeObserver(token);
        if (!c.message) {
            EXPECT_TRUE(messages.empty()) << c.name << ": " << (messages.empty() ? "" : messages[0].text);
        } else {
            ASSERT_EQ(messages.size(), 1u) << c.name;
            EXPECT_EQ(messages[0].text, c.message->text) << c.name;
            EXPECT_EQ(messages[0].level, c.message->level) << c.name;
            EXPECT_EQ(messages[0].brief, c.message->brief) << c.name;
            // A weight of exactly zero also keeps these warnings out of the agent's e-mails, whose
            // rule turns down a level 3 message of weight 0.
            EXPECT_EQ(messages[0].weight, 0.0) << c.name;
        }
        task->terminate();
    }
}

TEST_F(AgentFragStatusTest, ReportsOfAnotherRunAreIgnored)
{
    auto task = VLAgentFragStatusTask::taskWithMedia(volume(60));
    ASSERT_TRUE(task);
    int messages = 0;
    auto token = watchMessages(task, [&](const ns::Dict&) { ++messages; });
    task->run();
    // These figures would be a warning if they were accepted: 40 % is above the threshold of 25,
    // 50000 of 500000 blocks is 10 %, and the volume is 60 % full. Only the foreign run identifier
    // can explain the silence.
    task->progressReport(
        ns::Dict{{"$uid$", "an-older-run"}, {"fragInfo", true}, {"fragPercent", 40.0}, {"fragBlocks", 50000}});
    EXPECT_EQ(messages, 0);
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    task->terminate();
}

TEST_F(AgentFragStatusTest, OnlyHFSPlusVolumesOnSpinningDisks)
{
    auto ext4 = KTMedia::initWithDeviceName("velmoratest8", {});
    ext4->modify([](KTMediaFields& f) {
        f.e_fsType = kKTMediaFSTypeExt4;
        f.set(KTMediaFlag::mediaWritable, true);
        f.e_size = 1 << 30;
    });
    // Differs from the accepted volume in the last check by the solid-state flag alone, apart from
    // its identifier, so the refusal is due to that flag.
    auto ssd = volume(10);
    ssd->modify([](KTMediaFields& f) { f.set(KTMediaFlag::solidState, true); });
    EXPECT_FALSE(VLAgentFragStatusTask::taskWithMedia(ext4));
    EXPECT_FALSE(VLAgentFragStatusTask::taskWithMedia(ssd));
    EXPECT_TRUE(VLAgentFragStatusTask::taskWithMedia(volume(10)));
}

} // namespace
