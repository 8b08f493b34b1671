// The agent's fragmentation check through velmorad's test build and the
// real vldefrag, on loop devices of HFS+ volumes that the independent HFS+
// checker writes with interleaved files (the defragmenter's fixtures). The
// same fragmented files on a volume more than half full are a warning
// (level 3); on a volume mostly empty, a note (level 2). The checker's
// figures of the image are the disk model's record of the volume, and its
// extent counts say the files are in pieces.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent/agent_frag_status_task.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "media/fs_types.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/user_defaults.h"
#include "systools/newfs_hfs/fixtures/hfs_fixture.h"
#include "tasks/operations/operation_support.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/run_loop_wait.h"
#include "vldefrag/tests/support/defrag_fixtures.h"

namespace {

using namespace velmorad_test;

class AgentFragOnVelmorad : public VelmoradTest {
protected:
    void SetUp() override
    {
        VelmoradTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        velmora_test::writeFile(dir_.file("tools/vldefrag"), velmora_test::readFile(VLDEFRAG_PATH), 0755);
        ::mkdir(dir_.file("defaults").c_str(), 0700);
        defaults_ = ns::UserDefaults::create("com.kestrunelabs.agentfragtest", dir_.file("defaults"));
        defaults_->registerDefaults(ns::Dict{{"fragWarningThreshold", 25}});
        VLSetOperationDefaults(defaults_);
        VLTask::setPersistenceDefaults(defaults_);
        startDaemon();
        proxy_ = connectProxy();
        ASSERT_TRUE(proxy_);
    }
    void TearDown() override
    {
        VLSetOperationDefaults(nullptr);
        VLTask::setPersistenceDefaults(nullptr);
        VelmoradTest::TearDown();
    }
    // An HFS+ image of `size` bytes with three files in interleaved pieces
    // (about 1.2 MB) and one whole file of `filler` bytes.
    std::string image(const std::string& name, std::uint64_t size, std::size_t filler)
    {
        const std::string path = hfs_test::make_hfs_image(images_, name, size, {});
        EXPECT_FALSE(path.empty());
        defrag_test::add_files(path, 4,
                               {defrag_test::host_file(images_, name + "-a", 400000),
                                defrag_test::host_file(images_, name + "-b", 400000),
                                defrag_test::host_file(images_, name + "-c", 400000)});
        if (filler) defrag_test::add_files(path, 0, {defrag_test::host_file(images_, name + "-whole", filler)});
        return path;
    }
    // The disk model's record of the volume: the checker's figures.
    std::shared_ptr<KTMedia> volumeOf(const std::string& device, const std::string& path, std::uint64_t size,
                                      double& usedShare)
    {
        const auto info = hfs_test::checker_info(path);
        const std::uint64_t blockSize = std::stoull(info.at("blockSize"));
        const std::uint64_t blocks = std::stoull(info.at("totalBlocks"));
        const std::uint64_t freeBlocks = std::stoull(info.at("freeBlocks"));
        usedShare = static_cast<double>(size - freeBlocks * blockSize) / static_cast<double>(size);
        return media_test::makeMedia(device, nullptr, [&](KTMediaFields& f) {
            f.e_media.set("Size", size);
            f.e_size = size;
            f.e_fsType = info.at("journaled") == "true" ? kKTMediaFSTypeHFSPlusJ : kKTMediaFSTypeHFSPlus;
            f.e_volName = "Archive";
            f.e_uuid = "A6E1-" + device;
            f.e_devBlockSize = 512;
            f.set(KTMediaFlag::mediaWritable, true);
            f.e_probedAttributes.set("fsBlockSize", blockSize);
            f.e_probedAttributes.set("fsBlockCount", blocks);
            f.e_probedAttributes.set("fsFreeBlockCount", freeBlocks);
        });
    }
    // One run of the agent's task to its end; the messages it posted.
    std::vector<ns::Dict> run(const std::shared_ptr<VLAgentFragStatusTask>& task)
    {
        std::vector<ns::Dict> messages;
        auto token = ns::NotificationCenter::defaultCenter().addObserver(
            VLTaskMessageNotification, task.get(), nullptr,
            [&](const ns::Notification& n) { messages.push_back(n.userInfo()); });
        task->run();
        EXPECT_TRUE(task->running());
        EXPECT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return !task->running(); },
                                               std::chrono::seconds(60)));
        ns::NotificationCenter::defaultCenter().removeObserver(token);
        EXPECT_FALSE(task->hasError()) << task->lastErrorInfo();
        return messages;
    }

    hfs_test::scratch_dir images_;
    std::shared_ptr<ns::UserDefaults> defaults_;
    std::shared_ptr<VLHelperProxy> proxy_;
};

TEST_F(AgentFragOnVelmorad, TheSameFragmentationIsAWarningOnlyOnAVolumeAtLeastHalfFull)
{
    const struct {
        const char* name;
        std::uint64_t size;
        std::size_t filler;
        bool halfFull;
    } cases[] = {
        {"full", 4ull << 20, 1000000, true},
        {"empty", 24ull << 20, 0, false},
    };
    for (const auto& c : cases) {
        const std::string path = image(c.name, c.size, c.filler);
        ASSERT_FALSE(path.empty());
        for (const auto& [file, extents] : defrag_test::checker_extent_counts(path))
            if (file.find("-whole") == std::string::npos && file.find(c.name) == 0) {
                EXPECT_GT(extents, 1) << file << " is in pieces";
            }
        std::string why;
        auto loop = velmora_test::loop_device::attach(path, why);
        if (!loop) GTEST_SKIP() << why;
        double used = 0;
        auto task = VLAgentFragStatusTask::taskWithMedia(volumeOf(loop->name(), path, c.size, used));
        ASSERT_TRUE(task) << c.name;
        EXPECT_EQ(used >= 0.5, c.halfFull) << c.name << ": the fixture's fullness " << used;
        const auto messages = run(task);
        ASSERT_EQ(messages.size(), 1u) << c.name;
        const std::string text = messages[0].get(VLTaskMessageKey).stringValue();
        EXPECT_EQ(text.rfind("The used space on Archive is ", 0), 0u) << text;
        EXPECT_EQ(messages[0].get(VLTaskMessageLevelKey).int64Value(-1), c.halfFull ? 3 : 2) << c.name << ": " << text;
        EXPECT_FALSE(task->canRun()) << "due again in a week";
        task->terminate();
    }
}

} // namespace
