// The Physical Check task end to end: a VLScanTask sends its scan through the
// helper proxy to velmorad_testing, which runs the real vlscan on a loop
// device over the faulty device, whose damaged areas fail every read and
// whose dubious areas fail only the first reads.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "daemon/server/tests/support/task_messages.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/operations/operation_support.h"
#include "tasks/operations/scan_task.h"
#include "tasks/task_text.h"
#include "testing/faulty_device/faulty_device_client.h"
#include "testing/files.h"
#include "testing/loop_device.h"

namespace {

using namespace velmorad_test;

constexpr std::uint64_t kBlock = 512;
constexpr std::uint64_t kSize = 2 << 20;

std::shared_ptr<KTMedia> diskOf(const std::string& name) { return media_test::diskOfSize(name, kSize, kBlock); }

class ScanTaskEndToEnd : public VelmoradTest {
protected:
    void SetUp() override
    {
        VelmoradTest::SetUp();
        if (IsSkipped()) return;
        velmora_test::writeFile(dir_.file("tools/vlscan"), velmora_test::readFile(VLSCAN_PROGRAM), 0755);
        ::mkdir(dir_.file("defaults").c_str(), 0700);
        defaults_ = ns::UserDefaults::create("com.kestrunelabs.scan", dir_.file("defaults"));
        VLSetOperationDefaults(defaults_);
        VLTask::setStopTimeout(10s);
    }
    void TearDown() override
    {
        VLSetOperationDefaults(nullptr);
        VelmoradTest::TearDown();
    }

    // Runs the task until it terminated; its messages.
    std::vector<TaskMessage> runScan(const std::shared_ptr<VLScanTask>& task)
    {
        std::vector<TaskMessage> messages;
        auto token = observeMessages(task, messages);
        task->run();
        EXPECT_TRUE(runUntil([&] { return task->terminated(); }, 60000ms));
        ns::NotificationCenter::defaultCenter().removeObserver(token);
        return messages;
    }

    std::shared_ptr<ns::UserDefaults> defaults_;
};

TEST_F(ScanTaskEndToEnd, DamagedAndDubiousAreasBecomeMessagesCountsAndASummary)
{
    struct Area {
        // count -1: every read fails (a damaged area); else the first count
        // reads fail, and the scan's second look at the block succeeds (a
        // dubious area). The loop device's page cache reads the area twice
        // (its read-ahead, then one retry) before the scan sees a failure.
        std::uint64_t block, count;
    };
    struct Case {
        const char* name;
        int threshold;
        std::vector<Area> areas;
        std::uint64_t bad, warn;
        bool aborted;
        std::optional<std::string> summary;
    } cases[] = {
        {"clean", 10, {}, 0, 0, false, std::nullopt},
        {"two damaged", 10, {{1000, static_cast<std::uint64_t>(-1)}, {3000, static_cast<std::uint64_t>(-1)}}, 2, 0,
         false,
         "%@ contains 2 damaged areas. The drive should be backed up and erased (using zeros) as soon as possible."},
        {"one dubious", 10, {{2000, 2}}, 0, 1, false, std::nullopt},
        {"threshold passed", 1, {{500, static_cast<std::uint64_t>(-1)}, {3500, static_cast<std::uint64_t>(-1)}}, 1,
         0, true,
         "%@ contains a significant number of damaged areas. The drive should be backed up and replaced as soon as "
         "possible."},
    };
    startDaemon();
    ASSERT_TRUE(connectProxy());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults_->setObject("BadBlockThreshold", c.threshold);
        const std::string image = dir_.file(std::string(c.name) + ".img");
        velmora_test::writeFile(image, randomBytes(kSize, 3));
        std::string why;
        auto faulty = FaultyDevice::start(image, why);
        if (!faulty) GTEST_SKIP() << why;
        for (const auto& a : c.areas) {
            std::string command = "fail " + std::to_string(a.block * kBlock) + " " + std::to_string(kBlock);
            if (a.count != static_cast<std::uint64_t>(-1)) command += " " + std::to_string(a.count);
            ASSERT_TRUE(faulty->command(command));
        }
        auto loop = velmora_test::loop_device::attach(faulty->disk_path(), why);
        if (!loop) GTEST_SKIP() << why;
        const std::string item = loop->name();

        auto task = VLScanTask::taskWithMedia(diskOf(item));
        ASSERT_TRUE(task);
        const auto messages = runScan(task);
        EXPECT_EQ(task->badBlocks(), c.bad);
        EXPECT_EQ(task->warnBlocks(), c.warn);
        EXPECT_EQ(task->sparedBlocks(), 0u);

        // One level-3 message per area reported, naming its offset.
        const auto areas = messagesAtLevel(messages, 3);
        ASSERT_EQ(areas.size(), c.bad + c.warn);
        for (std::size_t i = 0; i < areas.size(); ++i) {
            const auto& a = c.areas[i];
            const char* text = a.count != static_cast<std::uint64_t>(-1) ? "A dubious physical area was found on %@. (Offset %@.)"
                                            : "A damaged physical area was found on %@. (Offset %@.)";
            EXPECT_EQ(areas[i].text, VLFormat(text, {item, VLCountText(a.block * kBlock)}));
        }
        EXPECT_EQ(messagesAtLevel(messages, 2).size(), c.aborted ? 1u : 0u);
        EXPECT_EQ(task->canceled(), c.aborted);
        const auto summaries = messagesAtLevel(messages, 10);
        if (c.summary) {
            ASSERT_EQ(summaries.size(), 1u);
            EXPECT_EQ(summaries[0].text,
                      c.bad > 1 && !c.aborted ? VLFormat(*c.summary, {item, VLCountText(c.bad)})
                                              : VLFormat(*c.summary, {item}));
        } else {
            EXPECT_TRUE(summaries.empty());
        }
        EXPECT_EQ(task->hasError(), c.summary.has_value());
        EXPECT_EQ(task->hasWarning(), c.bad + c.warn > 0);
        if (!c.aborted) {
            // A scan that ran to the end reached the last block.
            EXPECT_EQ(task->lastBlock(), kSize / kBlock);
        } else {
            EXPECT_LT(task->lastBlock(), kSize / kBlock) << "the scan was stopped before its end";
        }
    }
}

TEST_F(ScanTaskEndToEnd, AScanTheDaemonRefusesEndsAsAnErrorNeverAsASuccess)
{
    defaults_->setObject("BadBlockThreshold", 10);
    startDaemon();
    ASSERT_TRUE(connectProxy());
    // No disk of this machine has that name: velmorad refuses the command.
    auto task = VLScanTask::taskWithMedia(diskOf("velmoranodisk"));
    ASSERT_TRUE(task);
    std::vector<TaskMessage> messages;
    auto token = observeMessages(task, messages);
    task->run();
    EXPECT_FALSE(task->running());
    ASSERT_TRUE(runUntil([&] { return !messages.empty(); }));
    runUntil([] { return false; }, 300ms);  // time for a second message to show
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "A possible hardware error was encountered while checking velmoranodisk. (" +
                                    std::string(vl_not_started_text) + ")");
    EXPECT_EQ(messages[0].level, 3);
    EXPECT_TRUE(task->hasError());
    EXPECT_EQ(task->lastErrorInfo(), vl_not_started_text);
}

} // namespace
