/*
 * Tests the fragmentation report and the defragment task with the test playing the daemon: a case
 * builds a volume in memory, runs a task on it, feeds it progress reports and ends it with
 * endAsyncCommand. Messages arrive through a notification observer in one shared list, which
 * record() empties and ties to the next task, so it has to be called before run(). The settings
 * live in a scratch directory; they are handed to the operations in SetUp and withdrawn again in
 * TearDown.
 */
#include "tasks/operations/defrag_tasks.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/media.h"
#include "media/fs_types.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/operations/operation_support.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/scratch_dir.h"

using namespace vltest;

namespace {

// One task message as the observer saw it. A level of -1 means that the notification carried none,
// which no expected row accepts.
struct Message {
    std::string text;
    int level;
    std::string brief;
};

class DefragTasksTest : public TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        defaults = ns::UserDefaults::create("com.kestrunelabs.frag", dir.path());
        // The cases lie on both sides of this threshold: 30 percent can reach level 3, while 20
        // percent stays at level 2 with the same text.
        defaults->setObject("fragWarningThreshold", 25.0);
        VLSetOperationDefaults(defaults);
    }
    void TearDown() override
    {
        // The observer captures the fixture and writes to its messages, so it must be gone before
        // the fixture is.
        ns::NotificationCenter::defaultCenter().removeObserver(token);
        VLSetOperationDefaults(nullptr);
        TaskTest::TearDown();
    }
    // An HFS+ volume of 500,000 blocks of 4 KiB with `usedPercent` in use.
    static std::shared_ptr<KTMedia> volume(int usedPercent, std::uint64_t fsBlocks = 500000)
    {
        auto media = KTMedia::initWithDeviceName("velmoratest5", {});
        media->modify([&](KTMediaFields& f) {
            f.e_fsType = kKTMediaFSTypeHFSPlusJ;
            f.set(KTMediaFlag::mediaWritable, true);
            f.e_media.set("Size", std::uint64_t{500000} * 4096);
            f.e_devBlockSize = 512;
            f.e_size = std::uint64_t{500000} * 4096;
            // Passing 0 leaves the key out, so the total has to come from the size: 500,000 * 4096
            // bytes in 4 KiB blocks is 500,000 again, and the expected percentages stay the same.
            if (fsBlocks) f.e_probedAttributes.set("fsBlockCount", fsBlocks);
            f.e_probedAttributes.set("fsBlockSize", 4096);
            // Multiplied before it is divided, so the integer arithmetic loses nothing: 60 percent
            // used gives 500,000 * 40 / 100 = 200,000 free blocks.
            f.e_probedAttributes.set("fsFreeBlockCount", std::uint64_t{500000} * (100 - usedPercent) / 100);
        });
        return media;
    }
    // Follows one task at a time. The earlier observer is dropped first, so late messages of a
    // previous task cannot mix with those of the new one.
    void record(const std::shared_ptr<VLTask>& task)
    {
        ns::NotificationCenter::defaultCenter().removeObserver(token);
        messages.clear();
        token = watchMessages(task, [this](const ns::Dict& info) {
            messages.push_back({info.get(VLTaskMessageKey).stringValue(),
                                static_cast<int>(info.get(VLTaskMessageLevelKey).int64Value(-1)),
                                info.get("VLTaskMessageBriefDescription").stringValue()});
        });
    }

    velmora_test::ScratchDir dir{"frag-task"};
    std::shared_ptr<ns::UserDefaults> defaults;
    ns::NotificationCenter::ObserverToken token;
    std::vector<Message> messages;
};

TEST_F(DefragTasksTest, TheFragmentationFiguresDecideTheMessageAndItsLevel)
{
    const std::string quiet = "velmoratest5 is not significantly fragmented.";
    auto warning = [](const char* p, const char* l) {
        return std::string("The used space on velmoratest5 is ") + p + " fragmented (" + l +
               " of total space). Fragmented files may slow down data-intensive applications such as those using "
               "databases, music, or video.";
    };
    // A row gives the reported fragPercent and fragBlocks, the volume's fill level and what should
    // come out. The second info figure is the share of the whole volume: 1,000 of 500,000 blocks
    // is 0.2 percent and 25,000 is 5 percent. Under one percent neither handler nor message is
    // expected. Level 3 appears only at 60 percent full; the same figures at 40 or 100 percent
    // full give level 2.
    struct Case {
        const char* name;
        double percent;
        std::uint64_t blocks;
        int usedPercent;
        std::uint64_t fsBlocks;
        std::optional<std::pair<double, double>> info;
        std::optional<Message> message;
    } cases[] = {
        {"below one percent", 0.5, 1000, 60, 500000, std::nullopt, std::nullopt},
        {"little of the volume", 30, 1000, 60, 500000, std::pair{30.0, 0.2}, Message{quiet, 2, ""}},
        {"60 % full", 30, 25000, 60, 500000, std::pair{30.0, 5.0}, Message{warning("30 %", "5 %"), 3, ""}},
        {"40 % full", 30, 25000, 40, 500000, std::pair{30.0, 5.0}, Message{warning("30 %", "5 %"), 2, ""}},
        {"full", 30, 25000, 100, 500000, std::pair{30.0, 5.0}, Message{warning("30 %", "5 %"), 2, ""}},
        {"below the threshold", 20, 25000, 60, 500000, std::pair{20.0, 5.0}, Message{warning("20 %", "5 %"), 2, ""}},
        // No file-system block count: the device's bytes in 4 KiB blocks.
        {"device size", 30, 25000, 60, 0, std::pair{30.0, 5.0}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto task = VLFragInfoTask::taskWithMedia(volume(c.usedPercent, c.fsBlocks));
        ASSERT_TRUE(task) << c.name;
        std::vector<std::pair<double, double>> infos;
        // The handler keeps references to this pass's locals, so the task is ended before the pass
        // is over.
        task->setInfoHandler([&](double p, double l) { infos.emplace_back(p, l); });
        record(task);
        task->run();
        task->progressReport(ns::Dict{{"fragInfo", true}, {"fragPercent", c.percent}, {"fragBlocks", c.blocks}});
        if (c.info) {
            ASSERT_EQ(infos.size(), 1u) << c.name;
            EXPECT_DOUBLE_EQ(infos[0].first, c.info->first) << c.name;
            EXPECT_DOUBLE_EQ(infos[0].second, c.info->second) << c.name;
        } else {
            EXPECT_TRUE(infos.empty()) << c.name;
        }
        if (c.message) {
            ASSERT_EQ(messages.size(), 1u) << c.name;
            EXPECT_EQ(messages[0].text, c.message->text) << c.name;
            EXPECT_EQ(messages[0].level, c.message->level) << c.name;
            // The brief should be the message up to and including the first ")." and is worked out
            // from the received text. The quiet text has no such mark: find would return npos, and
            // npos + 2 wraps round to 1, so that text is left out.
            if (c.message->level == 3 || c.message->text != quiet) {
                EXPECT_EQ(messages[0].brief, messages[0].text.substr(0, messages[0].text.find(").") + 2)) << c.name;
            }
        } else if (!c.info) {
            // Checked only where the row expects neither figures nor a message; the device size
            // row is there for its figures alone.
            EXPECT_TRUE(messages.empty()) << c.name;
        }
        task->endAsyncCommand(ns::Dict{});
    }
}

TEST_F(DefragTasksTest, FileRecordsCarryTheirRangesAtTheScaleAndAThrowingHandlerStopsNothing)
{
    // Extents are a flat list of start and length pairs, and both halves are divided by the scale
    // with the remainder dropped. At scale 4, 301 and 8 become 75 and 2, and a length of 5 becomes
    // 1. An odd count yields no ranges at all, not even the complete first pair, yet the file
    // itself is still reported.
    struct Case {
        const char* name;
        std::int32_t scale;
        ns::Array extents;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    } cases[] = {
        {"scale 1", 1, ns::Array{ns::Value(100), ns::Value(5), ns::Value(300), ns::Value(7)}, {{100, 5}, {300, 7}}},
        {"scale 4", 4, ns::Array{ns::Value(100), ns::Value(5), ns::Value(301), ns::Value(8)}, {{25, 1}, {75, 2}}},
        {"odd count", 1, ns::Array{ns::Value(100), ns::Value(5), ns::Value(300)}, {}},
        {"empty", 1, ns::Array{}, {}},
    };
    for (const auto& c : cases) {
        auto task = VLFragInfoTask::taskWithMedia(volume(60));
        task->setScale(c.scale);
        std::vector<VLFragmentedFile> files;
        int bitmaps = 0;
        task->setFileHandler([&](const VLFragmentedFile& f) {
            files.push_back(f);
            // Thrown after the file is recorded, so the test sees both that the handler was called
            // and that the exception did not leave progressReport.
            throw std::runtime_error("handler failed");
        });
        task->setBitmapHandler([&](const ns::Data&, std::uint32_t end) {
            EXPECT_EQ(end, 42u);
            ++bitmaps;
        });
        task->run();
        // The scale has to reach the daemon as "size" in the start request.
        EXPECT_EQ(daemon->starts.back().request.get("size").int64Value(-1), c.scale);
        // One report carries a file record and a bitmap together, which is how the bitmap count
        // can show that handling went on past the throwing file handler.
        task->progressReport(ns::Dict{{"CNID", 20},
                                      {"fspath", "a/b"},
                                      {"display_name", "b"},
                                      {"size", 4096},
                                      {"extents", c.extents},
                                      {"data", ns::Data(std::string("\xff\x0f", 2))},
                                      {"metadataZone_endBlock", 42}});
        ASSERT_EQ(files.size(), 1u) << c.name;
        EXPECT_EQ(files[0].path, "a/b");
        EXPECT_EQ(files[0].displayName, "b");
        EXPECT_EQ(files[0].size, 4096u);
        EXPECT_EQ(files[0].blockRanges, c.ranges) << c.name;
        EXPECT_EQ(bitmaps, 1) << "the report is handled on after a handler threw";
        task->endAsyncCommand(ns::Dict{});
    }
}

TEST_F(DefragTasksTest, DefragmentTellsEachMoveAndItsEnd)
{
    auto task = VLDefragTask::taskWithMedia(volume(60));
    ASSERT_TRUE(task);
    // A bare device, with none of the fields that volume() sets, gets no task.
    EXPECT_FALSE(VLDefragTask::taskWithMedia(KTMedia::initWithDeviceName("sdz3", {})));
    record(task);
    task->run();
    EXPECT_EQ(daemon->starts.back().request, (ns::Dict{{"dev", "velmoratest5"}, {"compact", false}}));
    EXPECT_EQ(task->progressDescription(), "Defragmenting");
    EXPECT_EQ(task->statusDescription(), "Defragmenting velmoratest5...");
    // A count of one takes the singular "block", and numbers from a thousand up are grouped with
    // commas.
    task->progressReport(ns::Dict{{"type", "DefragToStart"}, {"nblocks", 1}, {"from", 1000}, {"to", 20}, {"max", 9}});
    EXPECT_EQ(task->progressDescription(),
              "Moved 1 block from the old starting block of 1,000 to the new starting block of 20.");
    // The "time" value is a percentage: 40 puts the progress at 0.4.
    task->progressReport(
        ns::Dict{{"type", "DefragToStart"}, {"nblocks", 2500}, {"from", 7}, {"to", 3}, {"time", 40}});
    EXPECT_EQ(task->progressDescription(),
              "Moved 2,500 blocks from the old starting block of 7 to the new starting block of 3.");
    EXPECT_DOUBLE_EQ(task->progress(), 0.4);
    // The error code picks the advice: with errCode 5 the text points to the hardware, without a
    // code to the file system. The daemon's info follows on a line of its own.
    struct Case {
        ns::Dict end;
        Message message;
        bool error;
    } cases[] = {
        {ns::Dict{}, Message{"Defragment succeeded", 2, ""}, false},
        {ns::Dict{{"error", "failed"}, {"errCode", 5}, {"info", "read failed"}},
         Message{"Defragment Failed: The disk may have a hardware issue. Please run Scan and try again.\nread failed", 4,
                 ""},
         true},
        {ns::Dict{{"error", "failed"}, {"info", "bad node"}},
         Message{"Defragment Failed: The file system may be corrupted. Please run Repair and try again.\nbad node", 4,
                 ""},
         true},
    };
    for (const auto& c : cases) {
        // Each ending needs a fresh task. The first one is still running, but record() has moved
        // the observer away from it, so its messages do not count here.
        auto run = VLDefragTask::taskWithMedia(volume(60));
        record(run);
        run->run();
        run->endAsyncCommand(c.end);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, c.message.text);
        EXPECT_EQ(messages[0].level, c.message.level);
        EXPECT_EQ(run->hasError(), c.error);
    }
    task->endAsyncCommand(ns::Dict{});
}

} // namespace
