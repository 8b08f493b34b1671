// The agent's scheduled surface scan end to end: VLAgentScanTask sends its
// scan through the helper proxy to velmorad_testing, which runs the real
// vlscan on a loop device over the faulty device (damaged areas fail every
// read). The offsets vlscan reports show where each run really read; the
// stored state is read back from the defaults file with plistutil. The
// schedule's clock is an ns::ManualClock, moved by days between runs.
#include "agent/agent_scan_task.h"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "daemon/server/tests/support/task_messages.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/operations/operation_support.h"
#include "tasks/task_text.h"
#include "testing/command.h"
#include "testing/faulty_device/faulty_device_client.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/stored_task_values.h"

namespace {

using namespace velmorad_test;

constexpr std::uint64_t kBlock = 512;
constexpr std::uint64_t kSize = 2 << 20;
constexpr std::uint64_t kBlocks = kSize / kBlock;
constexpr char kDomain[] = "com.kestrunelabs.agentscan";

ns::Clock::wall_time_point wall(double unixSeconds)
{
    return ns::Clock::wall_time_point(std::chrono::duration_cast<ns::Clock::wall_time_point::duration>(
        std::chrono::duration<double>(unixSeconds)));
}

class AgentScanEndToEnd : public VelmoradTest {
protected:
    void SetUp() override
    {
        VelmoradTest::SetUp();
        if (IsSkipped()) return;
        velmora_test::writeFile(dir_.file("tools/vlscan"), velmora_test::readFile(VLSCAN_PROGRAM), 0755);
        ::mkdir(dir_.file("defaults").c_str(), 0700);
        ::mkdir(dir_.file("store").c_str(), 0700);
        operationDefaults_ = ns::UserDefaults::create("com.kestrunelabs.agentscan-ops", dir_.file("defaults"));
        operationDefaults_->setObject("BadBlockThreshold", 10);
        VLSetOperationDefaults(operationDefaults_);
        clock_ = ns::ManualClock::create(wall(1797000000));
        scheduleLoop_ = ns::RunLoop::create(clock_);
        VLScheduledTask::setScheduleLoop(scheduleLoop_);
        restart();
        VLTask::setStopTimeout(10s);
    }
    void TearDown() override
    {
        for (const auto& token : tokens_) ns::NotificationCenter::defaultCenter().removeObserver(token);
        VLScheduledTask::setScheduleLoop(nullptr);
        VLSetOperationDefaults(nullptr);
        VelmoradTest::TearDown();
    }
    // What the agent reads at its next launch.
    void restart() { VLTask::setPersistenceDefaults(ns::UserDefaults::create(kDomain, dir_.file("store"))); }
    void advanceDays(double days)
    {
        clock_->advance(ns::fromSeconds(days * 86400));
        scheduleLoop_->runOnce(0ns);
    }

    // A faulty device with damaged areas at the blocks, on a loop device.
    bool attach(const std::string& name, const std::vector<std::uint64_t>& damaged, std::string& why)
    {
        const std::string image = dir_.file(name + ".img");
        velmora_test::writeFile(image, randomBytes(kSize, 5));
        faulty_ = FaultyDevice::start(image, why);
        if (!faulty_) return false;
        for (const std::uint64_t block : damaged) damage(block);
        loop_ = velmora_test::loop_device::attach(faulty_->disk_path(), why);
        return loop_ != nullptr;
    }
    void damage(std::uint64_t block)
    {
        ASSERT_TRUE(faulty_->command("fail " + std::to_string(block * kBlock) + " " + std::to_string(kBlock)));
    }
    // Every read of the block after this one waits 2 s: a stop the task asks
    // for at this block ends the scan before it reads further.
    void holdAfter(std::uint64_t block)
    {
        ASSERT_TRUE(faulty_->command("slow " + std::to_string((block + 1) * kBlock) + " " + std::to_string(kBlock) +
                                     " 2000"));
    }
    std::shared_ptr<KTMedia> disk(bool holdsRoot = false, const std::string& uuid = "A6E7-5CA1-0001")
    {
        return media_test::makeMedia(loop_->name(), nullptr, [&](KTMediaFields& f) {
            f.e_media.set("Size", kSize);
            f.e_devBlockSize = kBlock;
            f.e_uuid = uuid;
            if (holdsRoot) f.e_where = "/";
        });
    }
    std::shared_ptr<VLAgentScanTask> make(const std::shared_ptr<KTMedia>& media)
    {
        auto task = VLAgentScanTask::taskWithMedia(media);
        // Kept, so that no later task takes its address (the observers go
        // by the object).
        if (!task) return task;
        tokens_.push_back(observeMessages(task, messages_));
        tasks_.push_back(task);
        return task;
    }
    // Runs the task until its command has ended or been stopped.
    void runOnce(const std::shared_ptr<VLAgentScanTask>& task)
    {
        ASSERT_TRUE(task->canRun());
        task->run();
        ASSERT_TRUE(runUntil([&] { return !(task->flags() & vltask::kRunning); }, 60000ms));
    }
    // The blocks of the damaged-area messages since the last clear, in order.
    std::vector<std::uint64_t> damagedBlocksReported() const
    {
        std::vector<std::uint64_t> out;
        const std::regex damaged("A damaged physical area was found on .*\\. \\(Offset ([0-9,.  ]+)\\.\\)");
        for (const auto& m : messages_) {
            std::smatch match;
            if (!std::regex_match(m.text, match, damaged)) continue;
            std::string digits;
            for (char c : match[1].str())
                if (c >= '0' && c <= '9') digits += c;
            out.push_back(std::stoull(digits) / kBlock);
        }
        return out;
    }
    // The drive's stored count as plistutil reads the file.
    std::optional<std::uint64_t> stored(const std::string& id, const std::string& key)
    {
        const auto text =
            velmora_test::storedTaskValue(dir_.file("store/" + std::string(kDomain) + ".plist"), id, key);
        if (!text) return std::nullopt;
        return std::stoull(*text);
    }

    std::shared_ptr<ns::UserDefaults> operationDefaults_;
    std::shared_ptr<ns::ManualClock> clock_;
    std::shared_ptr<ns::RunLoop> scheduleLoop_;
    std::unique_ptr<FaultyDevice> faulty_;
    std::unique_ptr<velmora_test::loop_device> loop_;
    std::vector<ns::NotificationCenter::ObserverToken> tokens_;
    std::vector<std::shared_ptr<VLAgentScanTask>> tasks_;
    std::vector<TaskMessage> messages_;
};

TEST_F(AgentScanEndToEnd, AStoppedScanResumesAtItsStoredBlockAfterTheAgentRestarts)
{
    operationDefaults_->setObject("BadBlockThreshold", 2);
    std::string why;
    if (!attach("resume", {1000, 1500}, why)) GTEST_SKIP() << why;
    holdAfter(1500);
    startDaemon();
    ASSERT_TRUE(connectProxy());
    auto media = disk();
    auto task = make(media);
    ASSERT_TRUE(task);
    runOnce(task);
    // The second damaged area stops the run: the position is stored.
    EXPECT_EQ(damagedBlocksReported(), (std::vector<std::uint64_t>{1000, 1500}));
    EXPECT_TRUE(task->suspended());
    const auto position = stored(media->persistentID(), "ScanLastBlock");
    ASSERT_TRUE(position);
    EXPECT_GE(*position, 1500u);
    EXPECT_LT(*position, kBlocks);
    EXPECT_EQ(stored(media->persistentID(), "ScanBadBlocks"), 2u);
    EXPECT_EQ(stored(media->persistentID(), "ScanAborts"), 1u);
    task->terminate();
    runUntil([&] { return task->terminated(); });

    // New damage on both sides of the position (the old stays); the agent
    // starts again.
    damage(200);
    damage(3000);
    restart();
    messages_.clear();
    auto again = make(disk());
    EXPECT_EQ(again->lastBlock(), *position);
    EXPECT_FALSE(again->canRun()) << "a stopped scan waits three days";
    advanceDays(3);
    runOnce(again);
    // The run read on after the last area it had reported: blocks 200 and
    // 1500 went unread.
    EXPECT_EQ(damagedBlocksReported(), (std::vector<std::uint64_t>{3000}));
    EXPECT_FALSE(again->suspended()) << "one new damaged area is below the threshold";
    EXPECT_EQ(stored(media->persistentID(), "ScanLastBlock"), kBlocks);
    EXPECT_EQ(stored(media->persistentID(), "ScanBadBlocks"), 3u);
    const auto summaries = messagesAtLevel(messages_, 10);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].text, loop_->name() + " contains a significant number of damaged areas. The drive should "
                                                 "be backed up and replaced as soon as possible.");

    // Thirty days after the complete scan it starts over from block 0.
    operationDefaults_->setObject("BadBlockThreshold", 10);
    messages_.clear();
    advanceDays(30);
    runOnce(again);
    EXPECT_EQ(damagedBlocksReported(), (std::vector<std::uint64_t>{200, 1000, 1500, 3000}));
    EXPECT_EQ(stored(media->persistentID(), "ScanBadBlocks"), 4u) << "the counts start again";
    EXPECT_FALSE(stored(media->persistentID(), "ScanAborts"));
}

TEST_F(AgentScanEndToEnd, TheBootDriveStopsAtHalfTheThreshold)
{
    struct Case {
        bool boot;
        bool stops;
    } cases[] = {{true, true}, {false, false}};
    startDaemon();
    ASSERT_TRUE(connectProxy());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.boot ? "boot drive" : "other drive");
        std::string why;
        loop_.reset();
        faulty_.reset();
        if (!attach(c.boot ? "boot" : "other", {400, 800, 1200, 1600, 2000, 2400}, why)) GTEST_SKIP() << why;
        holdAfter(2000);
        messages_.clear();
        auto media = disk(c.boot, c.boot ? "A6E7-B007" : "A6E7-0THE");
        auto task = make(media);
        runOnce(task);
        EXPECT_EQ(task->suspended(), c.stops);
        if (c.stops) {
            EXPECT_EQ(damagedBlocksReported(), (std::vector<std::uint64_t>{400, 800, 1200, 1600, 2000}));
            ASSERT_EQ(messagesAtLevel(messages_, 2).size(), 1u);
            EXPECT_EQ(messagesAtLevel(messages_, 2)[0].text,
                      "Aborting check of " + loop_->name() + " due to a significant number of critical failures.");
            EXPECT_NEAR(task->runDate()->timeIntervalSince(VLScheduledTask::now()), 259200, 0.001);
            EXPECT_EQ(stored(media->persistentID(), "ScanAborts"), 1u);
        } else {
            EXPECT_EQ(damagedBlocksReported().size(), 6u);
            EXPECT_TRUE(messagesAtLevel(messages_, 2).empty());
            EXPECT_NEAR(task->runDate()->timeIntervalSince(VLScheduledTask::now()), 2592000, 0.001);
            EXPECT_FALSE(stored(media->persistentID(), "ScanAborts"));
        }
        task->terminate();
        runUntil([&] { return task->terminated(); });
    }
}

TEST_F(AgentScanEndToEnd, ARunThatReachesFiftyDamagedAreasDisablesTheScanOfThatDrive)
{
    // A drive with 38 damaged areas on record, stopped three times before:
    // its next run stops only for more than 14 new areas, so it reads to the
    // end through the 13 new ones.
    std::vector<std::uint64_t> damaged;
    for (std::uint64_t i = 1; i <= 13; ++i) damaged.push_back(i * 300);
    std::string why;
    if (!attach("failing", damaged, why)) GTEST_SKIP() << why;
    startDaemon();
    ASSERT_TRUE(connectProxy());
    auto media = disk();
    {
        auto seed = make(media);
        seed->setPersistentValue(ns::Value(std::uint64_t{38}), "ScanBadBlocks");
        seed->setPersistentValue(ns::Value(std::uint64_t{3}), "ScanAborts");
        seed->terminate();
    }
    auto task = make(media);
    EXPECT_EQ(task->badBlocks(), 38u);
    runOnce(task);
    EXPECT_FALSE(task->suspended());
    EXPECT_EQ(damagedBlocksReported(), damaged) << "each area found once, in order";
    EXPECT_EQ(stored(media->persistentID(), "ScanBadBlocks"), 51u);
    EXPECT_EQ(stored(media->persistentID(), "ScanLastBlock"), kBlocks);
    EXPECT_EQ(task->statusDescription(), "Disabled");
    EXPECT_EQ(task->progressDescription(), "The drive is in critical condition.");
    advanceDays(60);
    EXPECT_FALSE(task->canRun()) << "disabled for good";
    restart();
    EXPECT_FALSE(make(disk())->canRun()) << "also after the agent restarts";
}

TEST_F(AgentScanEndToEnd, RunsThatCannotOpenTheDrivePostLevelThreeThenLevelTwoOnce)
{
    // The drive holds a writable ext4 volume the agent has not heard of yet:
    // vlscan refuses to read it at full speed.
    const std::string image = dir_.file("mounted.img");
    velmora_test::writeFile(image, std::string(kSize * 4, '\0'));
    std::string why;
    loop_ = velmora_test::loop_device::attach(image, why);
    if (!loop_) GTEST_SKIP() << why;
    ASSERT_EQ(std::system(("mkfs.ext4 -q -F " + loop_->device() + " >/dev/null 2>&1").c_str()), 0);
    const std::string where = dir_.file("mnt");
    ::mkdir(where.c_str(), 0755);
    if (!loop_->mount_at(where, "ext4", why)) GTEST_SKIP() << why;
    startDaemon();
    ASSERT_TRUE(connectProxy());
    auto media = media_test::makeMedia(loop_->name(), nullptr, [&](KTMediaFields& f) {
        f.e_media.set("Size", kSize * 4);
        f.e_devBlockSize = kBlock;
        f.e_uuid = "A6E7-5CA1-0002";
    });
    auto task = make(media);
    for (int attempt = 0; attempt < 4; ++attempt) {
        SCOPED_TRACE(attempt);
        runOnce(task);
        EXPECT_EQ(task->openFailures(), static_cast<std::uint64_t>(attempt + 1));
        EXPECT_NEAR(task->runDate()->timeIntervalSince(VLScheduledTask::now()), 60, 0.001);
        advanceDays(60.0 / 86400);
    }
    ASSERT_EQ(messages_.size(), 2u) << "the third and fourth attempt say nothing new";
    const std::regex unopened(loop_->name() + " could not be opened\\. \\(.+\\)");
    EXPECT_TRUE(std::regex_match(messages_[0].text, unopened)) << messages_[0].text;
    EXPECT_EQ(messages_[0].level, 3);
    EXPECT_EQ(messages_[1].text, messages_[0].text);
    EXPECT_EQ(messages_[1].level, 2);

    // Unmounted, the drive opens and is scanned to its end.
    ASSERT_TRUE(loop_->unmount());
    messages_.clear();
    runOnce(task);
    EXPECT_EQ(task->openFailures(), 0u);
    EXPECT_TRUE(messages_.empty());
    EXPECT_EQ(stored(media->persistentID(), "ScanLastBlock"), kSize * 4 / kBlock);
}

} // namespace
