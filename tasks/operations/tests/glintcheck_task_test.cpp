// The logical Physical Check and the quick check, composed over media trees
// of the test's own with a scripted daemon: which devices a logical scan
// covers and how it sums and ends them; what a quick check holds and where
// it is queued.
#include "tasks/operations/glintcheck_task.h"
#include "tasks/operations/scan_task.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "media/media.h"
#include "media/fs_types.h"
#include "media/media_provider.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/error.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/operations/defrag_tasks.h"
#include "tasks/operations/fsck_tasks.h"
#include "tasks/operations/operation_support.h"
#include "tasks/task_controller.h"
#include "tasks/task_guards.h"
#include "tasks/task_text.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/fake_tool.h"
#include "testing/scratch_dir.h"

using namespace vltest;

namespace {

using MediaRef = std::shared_ptr<KTMedia>;

// A disk, partition or volume of the given size in MiB.
MediaRef makeMedia(const std::string& name, std::uint64_t mebibytes, KTMediaFSType type = kKTMediaFSTypeUnknown,
                   std::initializer_list<KTMediaFlag> flags = {})
{
    auto media = KTMedia::initWithDeviceName(name, {});
    media->modify([&](KTMediaFields& f) {
        f.e_media.set("Size", mebibytes << 20);
        f.e_devBlockSize = 512;
        f.e_fsType = type;
        for (auto flag : flags) f.set(flag, true);
        if (type == kKTMediaFSTypeUnknown) f.set(KTMediaFlag::notMountable, true);
    });
    return media;
}

// Makes child a partition of parent.
void adopt(const MediaRef& parent, const MediaRef& child)
{
    parent->addChild(child);
    child->modify([&](KTMediaFields& f) { f.e_parent = parent; });
}

MediaRef makeVolume(const std::string& name, std::uint64_t mebibytes, KTMediaFSType type = kKTMediaFSTypeHFSPlusJ)
{
    return makeMedia(name, mebibytes, type, {KTMediaFlag::mediaWritable, KTMediaFlag::leaf});
}

// Records the claims asked and never answers them: a task behind a claim
// waits.
class PendingClaims : public VLMediaClaims {
public:
    void claimMedia(const MediaRef& media, Answer) override { asked.push_back(media->bsdName()); }
    void releaseClaimOnMedia(const MediaRef&) override {}
    std::vector<std::string> asked;
};

class LogicalScanTest : public TaskTest {
protected:
    void TearDown() override
    {
        VLSetTaskMediaClaims(nullptr);
        VLSetOperationDefaults(nullptr);
        VLSetVerifySuggestsFileManagerRelaunch(nullptr);
        TaskTest::TearDown();
    }

    // A container over two stores, each the only store of its disk: the
    // first of 1 unit on disk `first`, the second of 3 units on `second`.
    MediaRef containerOfTwoStores(const std::string& first, const std::string& second,
                                  const std::string& name)
    {
        auto disk1 = makeMedia(first, 1, kKTMediaFSTypeUnknown, {KTMediaFlag::wholeDisk});
        auto store1 = makeMedia(first + "s1", 1, kKTMediaFSTypeUnknown, {KTMediaFlag::apfsStore});
        adopt(disk1, store1);
        auto disk2 = makeMedia(second, 3, kKTMediaFSTypeUnknown, {KTMediaFlag::wholeDisk});
        auto store2 = makeMedia(second + "s1", 3, kKTMediaFSTypeUnknown, {KTMediaFlag::apfsStore});
        adopt(disk2, store2);
        auto container = makeMedia(name, 4, kKTMediaFSTypeUnknown, {KTMediaFlag::apfsContainer});
        container->setPhysicalBackingStore({store1, store2});
        return container;
    }
    // The devices the daemon was asked to scan, in order.
    std::vector<std::string> scannedDevices() const
    {
        std::vector<std::string> out;
        for (const auto& s : daemon->starts)
            if (s.selector == "startScan:") out.push_back(s.request.get("dev").stringValue());
        return out;
    }
    // The scan task the daemon was asked to run on dev.
    std::shared_ptr<VLTask> scanOf(const std::string& dev) const
    {
        for (const auto& s : daemon->starts)
            if (s.selector == "startScan:" && s.request.get("dev").stringValue() == dev)
                return std::dynamic_pointer_cast<VLTask>(s.delegate.lock());
        return nullptr;
    }
};

// Each scan kind covers the devices it should: a partition itself, a whole
// disk its physical store, a logical device the physical stores behind it
// (a disk without user volumes whole, and once), and a scan that writes the
// media itself after unmounting it.
TEST_F(LogicalScanTest, TheDevicesScannedFollowTheKindOfScanAndOfMedia)
{
    auto disk0 = makeMedia("vlt0", 8, kKTMediaFSTypeUnknown, {KTMediaFlag::wholeDisk});
    auto part0 = makeVolume("vlt0s1", 4);
    adopt(disk0, part0);
    // A disk whose two partitions are stores of the container and hold no
    // volume of the user, and one whose second partition holds one.
    auto disk1 = makeMedia("vlt1", 4, kKTMediaFSTypeUnknown, {KTMediaFlag::wholeDisk});
    auto store1a = makeMedia("vlt1s1", 1, kKTMediaFSTypeUnknown, {KTMediaFlag::apfsStore});
    auto store1b = makeMedia("vlt1s2", 1, kKTMediaFSTypeUnknown, {KTMediaFlag::apfsStore});
    adopt(disk1, store1a);
    adopt(disk1, store1b);
    auto disk2 = makeMedia("vlt2", 8, kKTMediaFSTypeUnknown, {KTMediaFlag::wholeDisk});
    auto store2 = makeMedia("vlt2s1", 3, kKTMediaFSTypeUnknown, {KTMediaFlag::apfsStore});
    adopt(disk2, store2);
    adopt(disk2, makeVolume("vlt2s2", 4));
    auto container = makeMedia("vlt9", 5, kKTMediaFSTypeUnknown, {KTMediaFlag::apfsContainer});
    container->setPhysicalBackingStore({store1a, store1b, store2});

    struct Case {
        const char* name;
        MediaRef media;
        bool spare, minimal;
        std::vector<std::string> scanned;
        std::uint64_t totalMiB;
        bool queued;
    } cases[] = {
        {"partition", part0, false, true, {"vlt0s1"}, 4, false},
        {"whole disk", disk0, false, true, {"vlt0"}, 8, false},
        {"logical device", container, false, true, {"vlt1", "vlt2s1"}, 4 + 3, true},
        {"logical device, sparing", container, true, false, {"vlt9"}, 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        daemon->starts.clear();
        auto task = VLScanTask::logicalScanTaskWithMedia(c.media, {});
        ASSERT_TRUE(task);
        task->setSpareBadBlocks(c.spare);
        task->setMinimalScan(c.minimal);
        task->run();
        ASSERT_TRUE(runMainUntil([&] { return scannedDevices().size() >= c.scanned.size(); }));
        EXPECT_EQ(scannedDevices(), c.scanned);
        EXPECT_TRUE(task->scanDidRun());
        EXPECT_EQ(task->totalSize(), c.totalMiB << 20);
        for (const auto& dev : c.scanned) {
            auto scan = scanOf(dev);
            ASSERT_TRUE(scan) << dev;
            EXPECT_TRUE(scan->supportTask());
            EXPECT_EQ(std::dynamic_pointer_cast<VLScanTask>(scan)->spareBadBlocks(), c.spare);
            // A queued scan runs on its own drive's controller.
            auto onDrive = VLMediaTaskController::controllerForMedia(scan->media())->tasks();
            EXPECT_EQ(std::find(onDrive.begin(), onDrive.end(), scan) != onDrive.end(), c.queued) << dev;
        }
        task->terminate();
        // The daemon confirms each stopped scan.
        for (const auto& dev : c.scanned)
            if (auto scan = scanOf(dev)) scan->commandDidCancel({});
        EXPECT_TRUE(runMainUntil([&] { return task->terminated(); }));
        EXPECT_TRUE(task->canceled());
    }
}

// Progress is summed by device size; the scans' messages come out as the
// logical scan's own; the logical scan ends without an error of its own once
// its last scan has gone, in the error state when a scan found damage.
TEST_F(LogicalScanTest, ProgressIsWeightedBySizeAndMessagesAndTheEndComeFromTheScans)
{
    auto container = containerOfTwoStores("vlt5", "vlt6", "vlt7");

    velmora_test::ScratchDir settings{"logical-scan"};
    auto defaults = ns::UserDefaults::create("com.kestrunelabs.scan", settings.path());
    defaults->setObject("BadBlockThreshold", 10);
    VLSetOperationDefaults(defaults);
    auto task = VLScanTask::logicalScanTaskWithMedia(container, {});
    task->setMinimalScan(true);
    task->setProgressNotificationIsThrottled(false);
    std::vector<std::pair<std::string, int>> messages;
    auto token = watchMessages(task, [&](const ns::Dict& info) {
        messages.emplace_back(info.get(VLTaskMessageKey).stringValue(),
                              static_cast<int>(info.get(VLTaskMessageLevelKey).int64Value(-1)));
    });
    task->run();
    ASSERT_TRUE(runMainUntil([&] { return scanOf("vlt5") && scanOf("vlt6"); }));
    auto small = scanOf("vlt5"), large = scanOf("vlt6");
    small->progressReport(ns::Dict{{"current", 1024}, {"max", 2048}});
    large->progressReport(ns::Dict{{"current", 614}, {"max", 6140}});
    ASSERT_TRUE(runMainUntil([&] { return task->progress() > 0.19; }));
    EXPECT_NEAR(task->progress(), 0.5 * 1 / 4 + 0.1 * 3 / 4, 1e-9);
    EXPECT_EQ(task->progressDescription(), VLFormat("Checking %@… %@ complete.", {task->itemName(), VLPercentText(0.2)}));

    large->progressReport(ns::Dict{{"current", 700}, {"max", 6140}, {"info", "BAD"}, {"addr", 358400}});
    small->endAsyncCommand({});
    ASSERT_TRUE(runMainUntil([&] { return small->terminated(); }));
    EXPECT_TRUE(task->running());
    large->endAsyncCommand({});
    ASSERT_TRUE(runMainUntil([&] { return task->terminated(); }));
    ns::NotificationCenter::defaultCenter().removeObserver(token);

    const std::string item = large->itemName();
    const std::vector<std::pair<std::string, int>> expected = {
        {VLFormat("A damaged physical area was found on %@. (Offset %@.)", {item, VLCountText(358400)}), 3},
        {VLFormat("%@ contains a damaged area. The drive should be backed up and erased (using zeros) as soon as "
                  "possible.",
                  {item}),
         10},
    };
    EXPECT_EQ(messages, expected);
    EXPECT_FALSE(task->canceled());
    EXPECT_TRUE(task->hasError());
    EXPECT_TRUE(task->lastErrorInfo().empty());
}

// A scan that has ended keeps its share of the progress: the whole check
// never goes backwards when one of its devices is done before the others.
TEST_F(LogicalScanTest, ADeviceScannedToItsEndKeepsItsShareOfTheProgress)
{
    auto container = containerOfTwoStores("vlt10", "vlt11", "vlt12");

    auto task = VLScanTask::logicalScanTaskWithMedia(container, {});
    task->setMinimalScan(true);
    task->setProgressNotificationIsThrottled(false);
    task->run();
    ASSERT_TRUE(runMainUntil([&] { return scanOf("vlt10") && scanOf("vlt11"); }));
    auto small = scanOf("vlt10"), large = scanOf("vlt11");
    small->setProgressNotificationIsThrottled(false);
    large->setProgressNotificationIsThrottled(false);
    // Each row: a report of one scan, then the whole check's progress.
    struct Step {
        std::shared_ptr<VLTask> scan;
        std::int64_t current, max;
        bool ends;
        double expected;
    } steps[] = {
        {small, 2048, 2048, false, 1.0 * 1 / 4},
        {large, 614, 6140, false, 1.0 * 1 / 4 + 0.1 * 3 / 4},
        {small, 0, 0, true, 1.0 * 1 / 4 + 0.1 * 3 / 4},
        {large, 1228, 6140, false, 1.0 * 1 / 4 + 0.2 * 3 / 4},
    };
    for (const auto& step : steps) {
        if (step.ends) {
            step.scan->endAsyncCommand({});
            ASSERT_TRUE(runMainUntil([&] { return step.scan->terminated(); }));
            large->progressReport(ns::Dict{{"current", 614}, {"max", 6140}});
        } else {
            step.scan->progressReport(ns::Dict{{"current", step.current}, {"max", step.max}});
        }
        runMainFor(std::chrono::milliseconds(20));
        EXPECT_NEAR(task->progress(), step.expected, 1e-9) << step.current << " of " << step.max;
    }
    EXPECT_TRUE(task->running());
    large->endAsyncCommand({});
    ASSERT_TRUE(runMainUntil([&] { return task->terminated(); }));
    EXPECT_FALSE(task->canceled());
}

// A logical device with no physical store behind it runs no scan: the check
// ends at once, with the warning that it did not run.
TEST_F(LogicalScanTest, AScanWithNoDeviceEndsWithAWarningInsteadOfWaitingForever)
{
    auto container = makeMedia("vlt8", 4, kKTMediaFSTypeUnknown, {KTMediaFlag::apfsContainer});
    container->setPhysicalBackingStore({});
    auto task = VLScanTask::logicalScanTaskWithMedia(container, {});
    task->setMinimalScan(true);
    std::vector<std::string> texts;
    auto token = watchMessages(task, [&](const ns::Dict& info) { texts.push_back(info.get(VLTaskMessageKey).stringValue()); });
    task->run();
    ASSERT_TRUE(runMainUntil([&] { return task->terminated(); }));
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_TRUE(scannedDevices().empty());
    EXPECT_EQ(texts, std::vector<std::string>{"Exclusive access could not be obtained; the check did not run."});
    EXPECT_TRUE(task->hasWarning());
    EXPECT_FALSE(task->hasError());
}

// Queuing a Physical Check: refused with error 45 where the tool may not
// run; otherwise the check waits for the drive's claim on the drive's
// controller, with the remount behind it.
TEST_F(LogicalScanTest, BeginningACheckQueuesItBehindTheClaimOrSaysWhyNot)
{
    auto claims = std::make_shared<PendingClaims>();
    VLSetTaskMediaClaims(claims);
    auto restricted = makeMedia("vlt3", 4, kKTMediaFSTypeUnknown, {KTMediaFlag::wholeDisk, KTMediaFlag::restricted});
    ns::Error error;
    EXPECT_FALSE(VLScanTask::beginTaskWithItem(restricted, {}, &error));
    EXPECT_EQ(error.domain(), ns::NSPOSIXErrorDomain);
    EXPECT_EQ(error.code(), ENOTSUP);
    EXPECT_EQ(error.localizedDescription(), "Physical Check is not supported on this drive.");

    auto disk = makeMedia("vlt4", 4, kKTMediaFSTypeUnknown, {KTMediaFlag::wholeDisk});
    auto task = VLScanTask::beginTaskWithItem(disk, {}, &error);
    ASSERT_TRUE(task);
    EXPECT_TRUE(error.domain().empty());
    auto controller = VLMediaTaskController::controllerForMedia(disk);
    EXPECT_TRUE(controller->tasks().empty()); // queued on a later pass of the main loop
    ASSERT_TRUE(runMainUntil([&] { return controller->tasks().size() == 2; }));
    EXPECT_EQ(controller->tasks()[0], task);
    EXPECT_EQ(controller->tasks()[1]->name(), "Mount");
    ASSERT_TRUE(runMainUntil([&] { return !claims->asked.empty(); }));
    EXPECT_EQ(claims->asked, std::vector<std::string>{"vlt4"});
    EXPECT_TRUE(scannedDevices().empty());
    controller->terminateTasks();
    EXPECT_TRUE(runMainUntil([&] { return task->terminated(); }));
}

// --- the quick check --------------------------------------------------------------------------

struct Composition {
    std::vector<std::string> group;  // "class media" of each subtask, in order
    std::vector<std::string> queued; // the drive controller's tasks
};

std::string describe(const std::shared_ptr<VLTask>& task)
{
    return task->className() + " " + (task->media() ? task->media()->bsdName() : task->name());
}

// What a quick check holds and where it goes: with a run, the file-manager
// steps frame the verifications (the quit inside the group, the launch after
// it on the drive); a volume the Defragment tool refuses gives only its
// verification; a group for showing holds no file-manager step and is never
// queued.
TEST_F(LogicalScanTest, AQuickCheckHoldsTheScanAndPerVolumeReportsAndVerifications)
{
    auto claims = std::make_shared<PendingClaims>();
    VLSetTaskMediaClaims(claims);
    struct Case {
        const char* name;
        bool run, relaunch;
        KTMediaFSType second;
        std::vector<std::string> group, queued;
    } cases[] = {
        {"run, file manager stepped aside", true, true, kKTMediaFSTypeHFSPlusJ,
         {"VLLogicalScanTask vlq0", "VLBlockTask Quit Finder", "VLFragInfoTask vlq0s1", "VLLiveVerifyTask vlq0s1",
          "VLFragInfoTask vlq0s2", "VLLiveVerifyTask vlq0s2"},
         {"VLGlintcheckTaskGroup vlq0", "VLBlockTask Launch Finder"}},
        {"run", true, false, kKTMediaFSTypeHFSPlusJ,
         {"VLLogicalScanTask vlq0", "VLFragInfoTask vlq0s1", "VLLiveVerifyTask vlq0s1", "VLFragInfoTask vlq0s2",
          "VLLiveVerifyTask vlq0s2"},
         {"VLGlintcheckTaskGroup vlq0"}},
        {"run, second volume not for defragmenting", true, false, kKTMediaFSTypeExFAT,
         {"VLLogicalScanTask vlq0", "VLFragInfoTask vlq0s1", "VLLiveVerifyTask vlq0s1", "VLLiveVerifyTask vlq0s2"},
         {"VLGlintcheckTaskGroup vlq0"}},
        {"shown only", false, true, kKTMediaFSTypeHFSPlusJ,
         {"VLLogicalScanTask vlq0", "VLFragInfoTask vlq0s1", "VLLiveVerifyTask vlq0s1", "VLFragInfoTask vlq0s2",
          "VLLiveVerifyTask vlq0s2"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        claims->asked.clear();
        VLSetVerifySuggestsFileManagerRelaunch([&](const MediaRef&) { return c.relaunch; });
        auto disk = makeMedia("vlq0", 16, kKTMediaFSTypeUnknown, {KTMediaFlag::wholeDisk});
        adopt(disk, makeVolume("vlq0s1", 8));
        adopt(disk, makeVolume("vlq0s2", 8, c.second));
        ns::Error error(ns::NSPOSIXErrorDomain, EIO);
        auto group = c.run ? VLGlintcheckTask::beginTaskWithItem(disk, nullptr, &error)
                           : VLGlintcheckTask::futureTaskWithItem(disk);
        ASSERT_TRUE(group);
        if (c.run) {
            EXPECT_TRUE(error.domain().empty());
        }
        EXPECT_EQ(group->name(), "Glintcheck");
        std::vector<std::string> held, queued;
        for (const auto& t : group->tasks()) held.push_back(describe(t));
        auto controller = VLMediaTaskController::controllerForMedia(disk);
        for (const auto& t : controller->tasks()) queued.push_back(describe(t));
        EXPECT_EQ(held, c.group);
        EXPECT_EQ(queued, c.queued);
        // A group that runs waits for the drive's claim before anything starts.
        if (c.run) {
            EXPECT_TRUE(runMainUntil([&] { return !claims->asked.empty(); }));
            EXPECT_EQ(claims->asked, std::vector<std::string>{"vlq0"});
        } else {
            runMainFor(std::chrono::milliseconds(50));
            EXPECT_TRUE(claims->asked.empty());
        }
        EXPECT_TRUE(daemon->starts.empty());
        if (!c.run) {
            EXPECT_TRUE(runMainUntil([&] { return group->terminated(); }));
            EXPECT_TRUE(daemon->starts.empty());
        }
        controller->terminateTasks();
        EXPECT_TRUE(runMainUntil([&] { return group->terminated() && controller->tasks().empty(); }));
    }
}

// A drive on which nothing of the quick check applies gives a group that is
// returned but not queued.
TEST_F(LogicalScanTest, AQuickCheckWithNothingToDoIsNotQueued)
{
    auto disk = makeMedia("vlq1", 4, kKTMediaFSTypeUnknown, {KTMediaFlag::wholeDisk, KTMediaFlag::restricted});
    auto group = VLGlintcheckTask::beginTaskWithItem(disk, nullptr, nullptr);
    ASSERT_TRUE(group);
    EXPECT_TRUE(group->tasks().empty());
    EXPECT_TRUE(VLMediaTaskController::controllerForMedia(disk)->tasks().empty());
}

// A check begun while the model has yet to read a volume's file system (its
// probe still waiting on the probe queue) waits for it, bounded: a late
// answer gives the volume its checks; a probe that ends without one leaves
// the volume out at once; one that takes longer than the limit leaves it
// out too, and where nothing else is left the error says the file system is
// not known yet.
TEST_F(LogicalScanTest, AQuickCheckWaitsForTheFileSystemsTheModelHasYetToRead)
{
    auto claims = std::make_shared<PendingClaims>();
    VLSetTaskMediaClaims(claims);
    VLSetVerifySuggestsFileManagerRelaunch([](const MediaRef&) { return false; });
    velmora_test::ScratchDir dir{"glintcheck-probe"};
    ASSERT_TRUE(ns::writePropertyListToFile(ns::Value(ns::Dict{{"fstype", kKTMediaFSTypeHFSPlusJ}, {"journaled", true}}),
                                            dir.file("hfs.plist"), ns::PropertyListFormat::XML));
    const std::string previousProbe = KTMedia::probeToolPath();
    struct Case {
        const char* name;
        std::string probe; // the probe tool's body
        bool knownVolume;  // a second volume of a known file system beside it
        std::vector<std::string> volumeTasks;
        bool queued;
        bool notKnownYet; // the error says so
        bool hidden;      // the volume is one the probe passes over
        int longestWaitMs;
    } cases[] = {
        {"a late answer", "sleep 0.5\ncat '" + dir.file("hfs.plist") + "'", true,
         {"VLFragInfoTask vlq2s1", "VLLiveVerifyTask vlq2s1", "VLFragInfoTask vlq2s2", "VLLiveVerifyTask vlq2s2"},
         true, false, false, 2500},
        {"a probe without an answer", "exit 3", true, {"VLFragInfoTask vlq2s1", "VLLiveVerifyTask vlq2s1"}, true, false,
         false, 2500},
        {"a probe that passes the volume over", "cat '" + dir.file("hfs.plist") + "'", true,
         {"VLFragInfoTask vlq2s1", "VLLiveVerifyTask vlq2s1"}, true, false, true, 2500},
        {"a probe past the limit", "sleep 5\ncat '" + dir.file("hfs.plist") + "'", false, {}, false, true, false, 4500},
    };
    VLGlintcheckTask::setFileSystemWaitLimit(std::chrono::seconds(3));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KTMedia::setProbeToolPath(velmora_test::fake_tool(dir, "vlprobe", c.probe));
        auto table = KTMediaTable::create();
        // Alone, the unread volume is all there is to check: the disk is
        // one the scan may not read.
        auto disk = media_test::makeMedia("vlq2", table, [&](KTMediaFields& f) {
            f.e_media.set("Size", std::uint64_t{16} << 20);
            f.e_devBlockSize = 512;
            f.set(KTMediaFlag::wholeDisk, true);
            f.set(KTMediaFlag::notMountable, true);
            f.set(KTMediaFlag::restricted, !c.knownVolume);
        });
        if (c.knownVolume) {
            auto known = makeVolume("vlq2s1", 8);
            table->add(known);
            adopt(disk, known);
        }
        // As the model lists a new partition: mountable, of no type yet.
        auto unread = media_test::makeMedia("vlq2s2", table, [&](KTMediaFields& f) {
            f.e_media.set("Size", std::uint64_t{8} << 20);
            f.e_devBlockSize = 512;
            f.set(KTMediaFlag::mediaWritable, true);
            f.set(KTMediaFlag::leaf, true);
            f.set(KTMediaFlag::hidden, c.hidden);
        });
        adopt(disk, unread);
        ASSERT_TRUE(unread->fileSystemPending());
        ns::Error error;
        const auto begun = std::chrono::steady_clock::now();
        auto group = VLGlintcheckTask::beginTaskWithItem(disk, nullptr, &error);
        const auto waited = std::chrono::steady_clock::now() - begun;
        ASSERT_TRUE(group);
        std::vector<std::string> volumeTasks;
        for (const auto& t : group->tasks())
            if (t->className() != "VLLogicalScanTask") volumeTasks.push_back(describe(t));
        EXPECT_EQ(volumeTasks, c.volumeTasks);
        auto controller = VLMediaTaskController::controllerForMedia(disk);
        EXPECT_EQ(!controller->tasks().empty(), c.queued);
        // Bounded (the limit is 3 s), and no longer than the probe takes.
        EXPECT_LT(waited, std::chrono::milliseconds(c.longestWaitMs));
        if (c.notKnownYet) {
            EXPECT_EQ(error.code(), EAGAIN);
            EXPECT_NE(error.localizedDescription().find("is not known yet"), std::string::npos)
                << error.localizedDescription();
        } else {
            EXPECT_TRUE(error.domain().empty()) << error.localizedDescription();
        }
        controller->terminateTasks();
        EXPECT_TRUE(runMainUntil([&] { return controller->tasks().empty(); }));
    }
    VLGlintcheckTask::setFileSystemWaitLimit(std::chrono::seconds(10));
    KTMedia::setProbeToolPath(previousProbe);
}

} // namespace
