// The quick check end to end: a disk with two HFS+ volumes on a partitioned
// loop device, the second one damaged; the quick check's group runs on the
// drive's controller, and velmorad_testing runs the real vlscan, vldefrag
// and fsck_hfs for its subtasks. The independent HFS+ checker says which
// volume is damaged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/server/tests/support/two_hfs_volumes.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "media/media.h"
#include "media/fs_types.h"
#include "platform/foundation/error.h"
#include "platform/foundation/user_defaults.h"
#include "systools/newfs_hfs/fixtures/hfs_fixture.h"
#include "tasks/operations/defrag_tasks.h"
#include "tasks/operations/fsck_tasks.h"
#include "tasks/operations/glintcheck_task.h"
#include "tasks/operations/operation_support.h"
#include "tasks/task_controller.h"
#include "tasks/task_text.h"
#include "testing/files.h"
#include "testing/loop_device.h"

namespace {

using namespace velmorad_test;

class GlintcheckEndToEnd : public VelmoradTest {
protected:
    void SetUp() override
    {
        VelmoradTest::SetUp();
        if (IsSkipped()) return;
        velmora_test::writeFile(dir_.file("tools/vlscan"), velmora_test::readFile(VLSCAN_PROGRAM), 0755);
        velmora_test::writeFile(dir_.file("tools/vldefrag"), velmora_test::readFile(VLDEFRAG_PATH), 0755);
        velmora_test::writeFile(dir_.file("tools/fsck_hfs"), velmora_test::readFile(FSCK_HFS_PROGRAM), 0755);
        ::mkdir(dir_.file("defaults").c_str(), 0700);
        auto defaults = ns::UserDefaults::create("com.kestrunelabs.glintcheck", dir_.file("defaults"));
        defaults->setObject("BadBlockThreshold", 10);
        VLSetOperationDefaults(defaults);
    }
    void TearDown() override
    {
        VLSetOperationDefaults(nullptr);
        VelmoradTest::TearDown();
    }
};

// The group runs, in order, the minimal scan of the whole disk, then for
// each volume its fragmentation report and its live verification; only the
// damaged volume's verification finds errors, and the group ends in error
// because of it.
TEST_F(GlintcheckEndToEnd, ADiskWithTwoVolumesIsScannedAndEachVolumeReportedAndVerified)
{
    hfs_test::scratch_dir images;
    const auto made = makeTwoHFSVolumes(images, dir_.file("two.img"));
    ASSERT_FALSE(made.image.empty());
    ASSERT_TRUE(made.cleanChecks);
    ASSERT_FALSE(made.hurtChecks);
    const std::string image = made.image;
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why, {.partitions = true});
    if (!loop || !loop->show_partitions(why)) GTEST_SKIP() << why;
    const auto parts = loop->partition_names();
    ASSERT_EQ(parts.size(), 2u);

    auto disk = twoVolumesMedia(loop->name(), kTwoVolumesDiskSize, false);
    std::vector<std::shared_ptr<KTMedia>> volumes;
    for (const auto& part : parts) {
        auto volume = twoVolumesMedia(part, kTwoVolumesVolumeSize, true);
        disk->addChild(volume);
        volume->modify([&](KTMediaFields& f) { f.e_parent = disk; });
        volumes.push_back(volume);
    }

    startDaemon();
    ASSERT_TRUE(connectProxy());
    // Every task that starts, in order, and how each ended.
    std::vector<std::string> ran;
    auto& center = ns::NotificationCenter::defaultCenter();
    auto runToken = center.addObserver(VLTaskWillRun, nullptr, nullptr, [&](const ns::Notification& n) {
        if (auto t = n.objectAs<VLTask>()) ran.push_back(t->className() + " " + t->media()->bsdName());
    });
    ns::Error error(ns::NSPOSIXErrorDomain, EIO);
    auto group = VLGlintcheckTask::beginTaskWithItem(disk, nullptr, &error);
    ASSERT_TRUE(group);
    EXPECT_TRUE(error.domain().empty());
    // Each task's errors (messages above level 3), wherever posted.
    std::vector<std::string> errors;
    auto messageToken = center.addObserver(VLTaskMessageNotification, nullptr, nullptr, [&](const ns::Notification& n) {
        auto t = n.objectAs<VLTask>();
        if (t && n.userInfo().get(VLTaskMessageLevelKey).int64Value(0) > 3)
            errors.push_back(t->media()->bsdName() + ": " + n.userInfo().get(VLTaskMessageKey).stringValue());
    });
    EXPECT_TRUE(runUntil([&] { return group->terminated(); }, 120000ms));
    center.removeObserver(runToken);
    center.removeObserver(messageToken);

    const std::string d = loop->name();
    EXPECT_EQ(ran, (std::vector<std::string>{"VLGlintcheckTaskGroup " + d, "VLLogicalScanTask " + d, "VLScanTask " + d,
                                             "VLFragInfoTask " + parts[0], "VLLiveVerifyTask " + parts[0],
                                             "VLFragInfoTask " + parts[1], "VLLiveVerifyTask " + parts[1]}));
    const auto tasks = group->tasks();
    ASSERT_EQ(tasks.size(), 5u);
    // The scan and the two fragmentation reports.
    for (std::size_t i : {0u, 1u, 3u})
        EXPECT_FALSE(tasks[i]->hasError()) << tasks[i]->description() << ": " << tasks[i]->lastErrorInfo();
    auto first = std::dynamic_pointer_cast<VLVerifyTask>(tasks[2]);
    auto second = std::dynamic_pointer_cast<VLVerifyTask>(tasks[4]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->errors(), 0u);
    EXPECT_FALSE(first->hasError());
    EXPECT_GT(second->errors(), 0u);
    EXPECT_TRUE(second->hasError());
    EXPECT_TRUE(group->hasError());
    EXPECT_EQ(errors, std::vector<std::string>{parts[1] + ": " +
                                               VLFormat("%@ has consistency errors; it should be repaired as soon as "
                                                        "possible.",
                                                        {volumes[1]->displayName()})});
    EXPECT_TRUE(VLMediaTaskController::controllerForMedia(disk)->tasks().empty());
}

} // namespace
