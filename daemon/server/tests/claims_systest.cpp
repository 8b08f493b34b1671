// Claims on a disk that holds a mounted volume, end to end: the process's
// real claims on a session bus of the test's own (VLInstallTaskMediaClaims),
// a disk model whose requests velmorad_testing carries, the real vlscan, and
// a GPT loop device whose first partition holds an ext4 volume mounted
// through the model. The quick check and the Physical Check run on that
// disk; a claim that a second program of the suite holds stops a Physical
// Check that writes, and the task's text names that program. findmnt says
// what became of the volume.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/server/tests/support/daemon_disk_model.h"
#include "daemon/server/tests/support/mount_oracles.h"
#include "daemon/server/tests/support/task_messages.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "platform/dbus/bus.h"
#include "platform/foundation/error.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/media_claims.h"
#include "tasks/operations/glintcheck_task.h"
#include "tasks/operations/operation_support.h"
#include "tasks/operations/scan_task.h"
#include "tasks/operations/volume_tasks.h"
#include "tasks/task_controller.h"
#include "tasks/task_group.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/private_bus.h"

namespace {

using namespace velmorad_test;
using velmora_test::PrivateBus;

// The tasks that ran, "class media" (or "class name") in order, every
// message any task posted, and those above the informational level.
struct QueueRun {
    std::vector<std::string> ran;
    std::vector<std::string> messages;
    std::vector<std::string> problems;

    // Where a task ran first; the end when it never ran.
    std::size_t position(const std::string& task) const
    {
        return static_cast<std::size_t>(std::find(ran.begin(), ran.end(), task) - ran.begin());
    }
};

class ClaimsEndToEnd : public DiskModelTest {
protected:
    void SetUp() override
    {
        DiskModelTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!bus_.ready()) GTEST_SKIP() << bus_.why();
        velmora_test::writeFile(dir_.file("tools/vlscan"), velmora_test::readFile(VLSCAN_PROGRAM), 0755);
        ::mkdir(dir_.file("defaults").c_str(), 0700);
        auto defaults = ns::UserDefaults::create("com.kestrunelabs.claims", dir_.file("defaults"));
        defaults->setObject("BadBlockThreshold", 10);
        VLSetOperationDefaults(defaults);
        std::string error;
        auto connection = dbus::Connection::openAddress(bus_.address(), &error);
        ASSERT_TRUE(connection) << error;
        center_ = ns::DistributedNotificationCenter::create(connection);
        claims_ = VLInstallTaskMediaClaims(controller_, center_);
    }
    void TearDown() override
    {
        VLSetTaskMediaClaims(nullptr);
        VLSetOperationDefaults(nullptr);
        claims_.reset();
        center_.reset();
        DiskModelTest::TearDown();
    }

    // A GPT loop disk whose first partition holds an ext4 volume, as a
    // drive (below).
    std::pair<std::shared_ptr<KTMedia>, std::shared_ptr<KTMedia>> driveWithExt4(const std::string& label)
    {
        auto [disk, volume] = ext4Disk(label);
        if (!volume || !disk) return {};
        if (disk->isDiskImage()) disk->setIOTransport(0x4000 | 2);
        // A drive is its own physical store (the model's store of a loop
        // device is the disk its image file lies on: this machine's own).
        disk->setPhysicalBackingStore({disk});
        return {disk, volume};
    }

    // The same disk with its ext4 volume mounted
    // through the model (as the user's own mount is): the disk and the
    // volume, none (why_ says) when the machine refuses. The loop device
    // stands in for a drive: the model takes a loop device for an attached
    // image, which the Physical Check leaves alone, so the disk is given the
    // bus of an external SATA drive and is its own physical store.
    std::pair<std::shared_ptr<KTMedia>, std::shared_ptr<KTMedia>> diskWithMountedExt4(const std::string& label)
    {
        auto [disk, volume] = driveWithExt4(label);
        if (!volume || !disk) return {};
        auto mount = VLMountTask::taskWithMedia(volume);
        mount->run();
        EXPECT_TRUE(runUntil([&] { return mount->terminated(); }, 30000ms));
        EXPECT_FALSE(mount->hasError()) << mount->lastErrorInfo();
        EXPECT_EQ(mountsOf(device_).size(), 1u);
        EXPECT_TRUE(runUntil([&] { return volume->isMounted(); }, 10000ms));
        return {disk, volume};
    }

    // Runs the main loop until the drive's task controller is empty again.
    QueueRun runQueued(const std::shared_ptr<KTMedia>& disk, const std::shared_ptr<VLTask>& task)
    {
        QueueRun run;
        auto& center = ns::NotificationCenter::defaultCenter();
        auto started = center.addObserver(VLTaskWillRun, nullptr, nullptr, [&](const ns::Notification& n) {
            if (auto t = n.objectAs<VLTask>())
                run.ran.push_back(t->className() + " " + (t->media() ? t->media()->bsdName() : t->name()));
        });
        auto messages = center.addObserver(VLTaskMessageNotification, nullptr, nullptr, [&](const ns::Notification& n) {
            const std::string text = n.userInfo().get(VLTaskMessageKey).stringValue();
            run.messages.push_back(text);
            if (n.userInfo().get(VLTaskMessageLevelKey).int64Value(0) >= 3) run.problems.push_back(text);
        });
        auto controller = VLMediaTaskController::controllerForMedia(disk);
        EXPECT_TRUE(runUntil([&] { return task->terminated() && controller->tasks().empty(); }, 120000ms));
        center.removeObserver(started);
        center.removeObserver(messages);
        return run;
    }

    PrivateBus bus_{PrivateBus::Type::session};
    std::shared_ptr<ns::DistributedNotificationCenter> center_;
    std::shared_ptr<VLMediaClaimsAdapter> claims_;
};

// The quick check of a disk whose volume is mounted runs under its claim:
// the minimal scan reads the disk with the volume left mounted, and nothing
// is refused.
TEST_F(ClaimsEndToEnd, TheQuickCheckRunsOnADiskWithAMountedVolume)
{
    if (IsSkipped()) return;
    auto [disk, volume] = diskWithMountedExt4("E2EQUICK");
    if (!disk) GTEST_SKIP() << why_;
    ns::Error error;
    auto group = VLGlintcheckTask::beginTaskWithItem(disk, nullptr, &error);
    ASSERT_TRUE(group);
    const auto run = runQueued(disk, group);
    const std::string d = disk->bsdName();
    EXPECT_EQ(run.ran, (std::vector<std::string>{"VLGlintcheckTaskGroup " + d, "VLLogicalScanTask " + d,
                                                 "VLScanTask " + d}));
    EXPECT_FALSE(group->hasError()) << group->lastErrorInfo();
    EXPECT_TRUE(run.problems.empty()) << run.problems.front();
    EXPECT_EQ(mountsOf(device_).size(), 1u) << "the quick check leaves the volume mounted";
    EXPECT_TRUE(claims_->heldClaims().empty()) << "the claim was given back";
}

// The Physical Check of the same disk takes its claim, then unmounts the
// volume itself, scans the disk and mounts the volume again.
TEST_F(ClaimsEndToEnd, ThePhysicalCheckUnmountsScansAndRemountsUnderItsClaim)
{
    if (IsSkipped()) return;
    auto [disk, volume] = diskWithMountedExt4("E2EPHYS");
    if (!disk) GTEST_SKIP() << why_;
    // Whether the volume was mounted when the scan began.
    std::optional<bool> mountedAtScan;
    auto& center = ns::NotificationCenter::defaultCenter();
    auto token = center.addObserver(VLTaskWillRun, nullptr, nullptr, [&](const ns::Notification& n) {
        auto t = n.objectAs<VLTask>();
        if (t && t->className() == "VLScanTask") mountedAtScan = !mountsOf(device_).empty();
    });
    ns::Error error;
    auto task = VLScanTask::beginTaskWithItem(disk, {}, &error);
    ASSERT_TRUE(task) << error.localizedDescription();
    const auto run = runQueued(disk, task);
    center.removeObserver(token);
    const std::string d = disk->bsdName();
    const auto scan = run.position("VLScanTask " + d);
    ASSERT_LT(scan, run.ran.size()) << "the disk was scanned";
    EXPECT_EQ(run.ran.front(), "VLLogicalScanTask " + d);
    EXPECT_LT(run.position("VLUnmountTask " + d), scan) << "unmounted before the scan";
    EXPECT_EQ(run.ran.back(), "VLMountTask " + volume->bsdName()) << "mounted again after it";
    EXPECT_FALSE(task->hasError()) << task->lastErrorInfo();
    EXPECT_TRUE(task->scanDidRun());
    EXPECT_TRUE(run.problems.empty()) << run.problems.front();
    EXPECT_EQ(mountedAtScan, std::optional<bool>(false));
    EXPECT_EQ(mountsOf(device_).size(), 1u) << "mounted again";
    EXPECT_TRUE(claims_->heldClaims().empty());
}

// A second program of the suite holds the disk: a Physical Check that
// spares bad blocks (and so writes the disk) does not start, says which
// program holds the disk, and leaves the volume mounted; once that program
// is gone, the same check runs.
TEST_F(ClaimsEndToEnd, ASecondProgramsClaimStopsAWritingCheckAndIsNamed)
{
    if (IsSkipped()) return;
    auto [disk, volume] = diskWithMountedExt4("E2EHELD");
    if (!disk) GTEST_SKIP() << why_;
    const std::string d = disk->bsdName();
    ASSERT_TRUE(bus_.startService({VELMORA_CLAIM_HOLDER, d}, VLMediaClaimBusName(d))) << bus_.why();
    const pid_t holder = bus_.lastPid();
    const std::string held = "The disk " + d + " is in use by velmora_claim_holder (process " +
                             std::to_string(holder) + ").";

    ns::Error error;
    auto task = VLScanTask::beginTaskWithItem(disk, {}, &error);
    ASSERT_TRUE(task);
    task->setSpareBadBlocks(true);
    auto run = runQueued(disk, task);
    EXPECT_TRUE(task->hasError());
    EXPECT_EQ(task->lastErrorInfo(), held);
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_NE(run.messages.front().find(held), std::string::npos) << run.messages.front();
    EXPECT_EQ(run.position("VLUnmountTask " + d), run.ran.size()) << "nothing was unmounted";
    EXPECT_EQ(run.position("VLScanTask " + d), run.ran.size()) << "nothing was scanned";
    EXPECT_EQ(mountsOf(device_).size(), 1u) << "the volume was left alone";

    ASSERT_EQ(::kill(holder, SIGTERM), 0);
    ASSERT_TRUE(runUntil([&] { return !claims_->claimedElsewhere(d); }, 10000ms));
    auto again = VLScanTask::beginTaskWithItem(disk, {}, &error);
    ASSERT_TRUE(again);
    again->setSpareBadBlocks(true);
    run = runQueued(disk, again);
    EXPECT_FALSE(again->hasError()) << again->lastErrorInfo();
    EXPECT_LT(run.position("VLScanTask " + d), run.ran.size()) << "the disk was scanned";
    EXPECT_EQ(mountsOf(device_).size(), 1u) << "mounted again after the check";
}

// A program that is not of the suite holds the disk with the kernel's
// exclusive open: the suite's claim is granted, but the writer's own
// exclusive open is refused, and the check says which processes have the
// disk open, that program among them.
TEST_F(ClaimsEndToEnd, AnotherProgramsExclusiveOpenStopsTheWriterWhichNamesIt)
{
    if (IsSkipped()) return;
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
    auto [disk, volume] = driveWithExt4("E2EEXCL");
    if (!disk) GTEST_SKIP() << why_;
    const std::string d = disk->bsdName();
    const std::string log = dir_.file("holder.log");
    const std::string script = "import os, time; fd = os.open('/dev/" + d +
                               "', os.O_RDONLY | os.O_EXCL); print('held', flush=True); time.sleep(300)";
    const pid_t holder = std::atoi(
        velmora_test::command_output("/usr/bin/python3 -c \"" + script + "\" >" + log + " 2>&1 & echo $!").c_str());
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(runUntil([&] { return velmora_test::readFile(log).find("held") != std::string::npos; }, 10000ms))
        << velmora_test::readFile(log);
    const std::string named =
        std::filesystem::canonical("/usr/bin/python3").filename().string() + " (process " + std::to_string(holder) + ")";

    ns::Error error;
    auto task = VLScanTask::beginTaskWithItem(disk, {}, &error);
    ASSERT_TRUE(task);
    task->setSpareBadBlocks(true);
    const auto run = runQueued(disk, task);
    ::kill(holder, SIGKILL);
    EXPECT_LT(run.position("VLScanTask " + d), run.ran.size()) << "the claim let the check start";
    EXPECT_FALSE(task->hasError()) << "a device that does not open is a warning";
    EXPECT_TRUE(task->hasWarning());
    // The scan's warning, as the scan and the check that forwards it post it.
    ASSERT_FALSE(run.problems.empty());
    for (const auto& problem : run.problems) {
        EXPECT_EQ(problem.rfind(d + " could not be opened. (The drive is in use by ", 0), 0u) << problem;
        EXPECT_NE(problem.find(named), std::string::npos) << problem;
    }
}

} // namespace
