/*
 * Checks which tasks a clone request queues for its source and its target, and which requests are
 * refused, using media records instead of real disks. A test builds drives and volumes, calls
 * VLCloneTask::beginTaskWithItem and compares the queues, turned into text by describe, with
 * literal strings. The two flags of Page steer the plan towards a copy set or a file-level copy.
 * Image paths are resolved to volumes through a lookup that the fixture installs over its own
 * records. queueOf also remembers the controllers it reads, and TearDown terminates what is still
 * queued there, so plans must be ended before the records are used again.
 */
#include "app/clone/clone_task.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "media/media.h"
#include "app/clone/tests/support/clone_media.h"
#include "tasks/operations/fsck_tasks.h"
#include "tasks/operations/scan_task.h"
#include "tasks/operations/volume_tasks.h"
#include "tasks/task_controller.h"
#include "tasks/task_group.h"
#include "tasks/tests/support/task_fixtures.h"

using namespace vltest;

namespace {

using clone_test::MiB;
using MediaPtr = std::shared_ptr<KTMedia>;
using Spec = clone_test::MediaSpec;

// The media are records named after no device of the machine: a task that
// ran by mistake would find nothing to act on.
//
// The members of a group or queue, one word each: the class, its media,
// and the options the planner sets ("!" a failure that is ignored, "boot" a
// boot-zone scan, "quick" a quick verify); groups show their members.
std::string describe(const std::shared_ptr<VLTask>& task)
{
    std::string out = task->className();
    // A task without a media shows its class name alone, as VLTaskEventSync does in the expected
    // queues.
    if (task->media()) out += "(" + task->media()->bsdName() + ")";
    if (auto u = std::dynamic_pointer_cast<VLUnmountTask>(task); u && u->ignoreFailure()) out += "!";
    if (auto s = std::dynamic_pointer_cast<VLScanTask>(task); s && s->bootZoneCheck()) out += " boot";
    if (auto v = std::dynamic_pointer_cast<VLVerifyTask>(task); v && v->quick()) out += " quick";
    // The class name is compared as well as the type, so only a plain VLTaskGroup is opened. Other
    // kinds, such as VLTaskSet or VLTaskConditionalGroup, stay a single word, and their members
    // are not part of the comparison.
    if (auto g = std::dynamic_pointer_cast<VLTaskGroup>(task); g && task->className() == "VLTaskGroup") {
        out += "[";
        bool first = true;
        for (const auto& t : g->tasks()) {
            // Members go through describe again, so a plain group inside a group would show its
            // own brackets.
            out += (first ? "" : ", ") + describe(t);
            first = false;
        }
        out += "]";
    }
    return out;
}

std::string describe(const std::vector<std::shared_ptr<VLTask>>& tasks)
{
    std::string out;
    // Queue entries are parted by "; " and group members by ", ", so the text tells whether a task
    // stands in the queue itself or inside a group. An empty queue gives "", which the refusal
    // tests rely on.
    for (const auto& t : tasks) out += (out.empty() ? "" : "; ") + describe(t);
    return out;
}

// Stands in for the user's choices. With both flags false the planner picks the copy method from
// the media alone; the tests set a flag before beginTaskWithItem, which is when the plan is made.
class Page : public VLCloneTaskDelegate {
public:
    bool copySet = false;
    bool fileCopy = false;
    std::vector<std::string> ran;
    bool usingCopySet() override { return copySet; }
    bool prefersFileCopy() override { return fileCopy; }
    void taskWillRun(const ns::Notification& n) override { ran.push_back(n.objectAs<VLTask>()->className()); }
};

class ClonePlanner : public TaskTest {
protected:
    clone_test::MediaRecords records;
    // Filled by queueOf only. A controller that no test has asked about is not reached by
    // TearDown, so a test that skips queueOf for a media must terminate the group itself.
    std::vector<std::shared_ptr<VLTaskController>> controllers;

    void SetUp() override
    {
        TaskTest::SetUp();
        // The lookup captures this fixture by pointer, so TearDown has to take it out again before
        // the fixture is destroyed.
        VLCloneTask::setTargetVolumeLookup([this](const std::string& path) { return volumeFor(path); });
    }
    void TearDown() override
    {
        // Nothing planned here may run: the disks are records only.
        for (const auto& c : controllers)
            for (const auto& t : c->tasks()) t->terminate();
        // Removed only after the tasks are terminated, so the lookup over the records is still in
        // place while they end.
        VLCloneTask::setTargetVolumeLookup(nullptr);
        TaskTest::TearDown();
    }
    MediaPtr add(const std::string& bsd, const MediaPtr& parent, Spec s) { return records.add(bsd, parent, s); }
    MediaPtr drive(const std::string& bsd, std::uint64_t size, const char* scheme = "GUID_partition_scheme")
    {
        // A drive is an unmounted whole disk without a name or file system of its own. Its content
        // string is the partition scheme, by which the MBR case differs from the GUID ones.
        return add(bsd, nullptr, {kKTMediaFSTypeUnknown, scheme, size, "", false, {KTMediaFlag::wholeDisk}});
    }
    MediaPtr volume(const std::string& bsd, const MediaPtr& disk, KTMediaFSType type, const char* content,
                    std::uint64_t size, const std::string& name, bool mounted = true)
    {
        // Volumes are mounted unless the caller says otherwise. That matters to image targets,
        // which are found by mount point.
        return add(bsd, disk, {type, content, size, name, mounted});
    }
    // The mounted volume whose mount point holds path (the longest).
    MediaPtr volumeFor(const std::string& path)
    {
        MediaPtr best;
        for (const auto& m : records.table->media()) {
            const std::string where = m->mountPoint();
            // The added "/" makes the match end at a folder border: a volume at /m/Mac does not
            // claim /m/Mac2/x.img. Of nested mounts the longer path wins, so with volumes at /m
            // and /m/in the file /m/in/x.img belongs to the second. A path on no known volume
            // gives null.
            if (!where.empty() && path.rfind(where + "/", 0) == 0 &&
                (!best || where.size() > best->mountPoint().size()))
                best = m;
        }
        return best;
    }
    // The source group's and the target group's controllers' queues.
    std::string queueOf(const MediaPtr& media)
    {
        auto c = VLMediaTaskController::controllerForMedia(media);
        // Kept even when the queue is empty; a media asked about twice is entered twice.
        controllers.push_back(c);
        return describe(c->tasks());
    }
};

TEST_F(ClonePlanner, TheCommonClonesGetTheirGroups)
{
    // The sizes are chosen so that each source fits its target: 100000 MiB onto 200000, 40000 onto
    // 60000 or 150000. A source larger than its target could not be block copied and would change
    // the plan.
    auto a = drive("xda", 100000 * MiB);
    auto mac = volume("xda2", a, kKTMediaFSTypeHFSPlusJ, "Apple_HFS", 40000 * MiB, "Mac");
    auto b = drive("xdb", 200000 * MiB);
    auto old = volume("xdb2", b, kKTMediaFSTypeHFSPlusJ, "Apple_HFS", 150000 * MiB, "Old");
    auto m = drive("xdm", 100000 * MiB, "FDisk_partition_scheme");
    // The volume is reached only through its parent drive, the source of the MBR case, so the
    // returned pointer is not kept.
    volume("xdm1", m, kKTMediaFSTypeHFSPlusJ, "Apple_HFS", 40000 * MiB, "MBR Mac");
    auto f = drive("xdf", 100000 * MiB);
    auto stick = volume("xdf1", f, kKTMediaFSTypeFAT, "Microsoft Basic Data", 900 * MiB, "STICK");
    auto g = drive("xdg", 100000 * MiB);
    auto part = volume("xdg1", g, kKTMediaFSTypeHFSPlusJ, "Apple_HFS", 60000 * MiB, "Part");

    struct Case {
        const char* what;
        MediaPtr source;
        MediaPtr target;
        bool copySet, fileCopy;
        // A source group that starts with an unmount is a block copy; the file-level copies and
        // the copy set leave the source mounted. The "!" shows that the copy goes on even if that
        // unmount fails.
        const char* sourceQueue;
        // Initialisation appears where the target is made anew: VLInitializeTask for a drive,
        // VLInitializeVolumeTask for a partition that needs the source's format. The HFS+ block
        // copy onto a partition has neither, and the copy set keeps the target volume and checks
        // it first.
        const char* targetQueue;
    } cases[] = {
        {"a drive onto a drive: block copy onto the drive made anew with the source's layout", a, b, false, false,
         "VLTaskGroup(xda)[VLUnmountTask(xda)!, VLCloneTask(xda), VLTaskEventSync]; VLTaskSet(xda)",
         "VLTaskGroup(xdb)[VLUnmountTask(xdb), VLScanTask(xdb) boot, VLInitializeTask(xdb), "
         "VLTaskConditionalGroup(xdb), VLTaskSynchronization(xdb), VLTaskSet(xdb)]; VLTaskSet(xdb)"},
        {"the same as a continuous copy: the source stays mounted", a, b, false, true,
         "VLTaskGroup(xda)[VLCloneTask(xda), VLTaskEventSync]; VLTaskSet(xda)",
         "VLTaskGroup(xdb)[VLUnmountTask(xdb), VLScanTask(xdb) boot, VLInitializeTask(xdb), "
         "VLTaskConditionalGroup(xdb), VLTaskSynchronization(xdb), VLTaskSet(xdb)]; VLTaskSet(xdb)"},
        {"a drive with an MBR map is copied file by file", m, b, false, false,
         "VLTaskGroup(xdm)[VLCloneTask(xdm), VLTaskEventSync]; VLTaskSet(xdm)",
         "VLTaskGroup(xdb)[VLUnmountTask(xdb), VLScanTask(xdb) boot, VLInitializeTask(xdb), "
         "VLTaskConditionalGroup(xdb), VLTaskSynchronization(xdb), VLTaskSet(xdb)]; VLTaskSet(xdb)"},
        {"an HFS+ partition onto a partition: block copy, no initialisation", mac, part, false, false,
         "VLTaskGroup(xda2)[VLUnmountTask(xda2)!, VLCloneTask(xda2), VLTaskEventSync]; VLTaskSet(xda2)",
         "VLTaskGroup(xdg1)[VLUnmountTask(xdg1), VLScanTask(xdg1) boot, VLTaskSynchronization(xdg1), "
         "VLTaskSet(xdg1)]; VLTaskSet(xdg1)"},
        {"a FAT partition onto a partition: file level onto the partition formatted alike", stick, part, false, false,
         "VLTaskGroup(xdf1)[VLCloneTask(xdf1), VLTaskEventSync]; VLTaskSet(xdf1)",
         "VLTaskGroup(xdg1)[VLUnmountTask(xdg1), VLScanTask(xdg1) boot, VLInitializeVolumeTask(xdg1), "
         "VLTaskConditionalGroup(xdg1), VLTaskSynchronization(xdg1), VLTaskSet(xdg1)]; VLTaskSet(xdg1)"},
        {"a copy set: into the existing volume, checked, mounted and renamed", mac, old, true, false,
         "VLTaskGroup(xda2)[VLCloneTask(xda2), VLTaskEventSync]; VLTaskSet(xda2)",
         "VLTaskGroup(xdb2)[VLVerifyTask(xdb2) quick, VLScanTask(xdb2) boot, VLMountTask(xdb2), "
         "VLRenameVolumeTask(xdb2), VLTaskSynchronization(xdb2), VLTaskSet(xdb2)]; VLTaskSet(xdb2)"},
    };
    for (const auto& c : cases) {
        auto page = std::make_shared<Page>();
        page->copySet = c.copySet;
        page->fileCopy = c.fileCopy;
        ns::Error error;
        // The target item is a media with an empty path; image targets are the reverse, a null
        // media with a path.
        auto group = VLCloneTask::beginTaskWithItem(c.source, {c.target, {}}, page, &error);
        ASSERT_TRUE(group) << c.what << ": " << error.localizedDescription();
        EXPECT_EQ(queueOf(c.source), c.sourceQueue) << c.what;
        EXPECT_EQ(queueOf(c.target), c.targetQueue) << c.what;
        // Cancelling the source group ends the target group with it.
        auto targetGroup = VLMediaTaskController::controllerForMedia(c.target)->tasks().front();
        group->terminate();
        EXPECT_TRUE(targetGroup->terminated()) << c.what;
        // The next case uses some of the same media, and whole queues are compared, so a leftover
        // VLTaskSet would spoil its text. Running the fixture's steps by hand empties the queues;
        // the records are members of the fixture and remain.
        TearDown();
        SetUp();
    }
}

TEST_F(ClonePlanner, ACloneThatCannotBeMadeIsRefusedWithNothingQueued)
{
    auto a = drive("xda", 100000 * MiB);
    auto ntfs = volume("xda1", a, kKTMediaFSTypeNTFS, "Microsoft Basic Data", 40000 * MiB, "WIN");
    auto root = drive("xdr", 100000 * MiB);
    auto rootNTFS = add("xdr1", root, {kKTMediaFSTypeNTFS, "Microsoft Basic Data", 40000 * MiB, "ROOT", false});
    // The record is added unmounted and then given "/" as its mount point by hand. This alone sets
    // it apart from the first NTFS volume, and it changes the reason from "unsupported" to
    // "unrecognized".
    rootNTFS->modify([](KTMediaFields& f) {
        f.set(KTMediaFlag::mounted, true);
        f.e_where = "/";
    });
    auto big = drive("xdc", 900000 * MiB);
    // 900000 MiB do not fit on the 100000 MiB drive, which leaves only a file-level copy, and the
    // drive's one volume is NTFS, which is not copied file by file. So neither method remains.
    auto bigNTFS = volume("xdc1", big, kKTMediaFSTypeNTFS, "Microsoft Basic Data", 800000 * MiB, "BIG", false);
    auto small = drive("xdd", 100000 * MiB);
    auto part = volume("xdd1", small, kKTMediaFSTypeNTFS, "Microsoft Basic Data", 60000 * MiB, "T");

    const std::string unsupported =
        "The drive is using an unsupported format and cannot be cloned. Please check for an update to Velmora.";
    const std::string unrecognized =
        "The drive is using an unrecognized format and cannot be cloned. Please check for an update to Velmora.";
    struct Case {
        const char* what;
        MediaPtr source;
        MediaPtr target;
        bool fileCopy;
        std::string reason;
    } cases[] = {
        {"an NTFS volume cannot be copied file by file", ntfs, part, true, unsupported},
        {"the same on the drive of the running system", rootNTFS, part, true, unrecognized},
        {"a source larger than the target needs a file-level copy", big, small, false, unsupported},
    };
    for (const auto& c : cases) {
        auto page = std::make_shared<Page>();
        page->fileCopy = c.fileCopy;
        // A new error each round, so that the reason of an earlier case cannot satisfy this one.
        ns::Error error;
        EXPECT_FALSE(VLCloneTask::beginTaskWithItem(c.source, {c.target, {}}, page, &error)) << c.what;
        EXPECT_EQ(error.domain(), ns::NSPOSIXErrorDomain) << c.what;
        EXPECT_EQ(error.code(), ENOTSUP) << c.what;
        EXPECT_EQ(error.localizedDescription(), "Not Supported") << c.what;
        EXPECT_EQ(error.userInfo().get(ns::NSLocalizedFailureReasonErrorKey).stringValue(), c.reason) << c.what;
        // Both sides are read because a plan is made of two groups; half a plan left on either
        // would show here.
        EXPECT_EQ(queueOf(c.source), "") << c.what;
        EXPECT_EQ(queueOf(c.target), "") << c.what;
    }
}

TEST_F(ClonePlanner, ADiskImageIsWrittenBesideTheSourceNeverIntoIt)
{
    auto a = drive("xda", 100000 * MiB);
    auto mac = volume("xda2", a, kKTMediaFSTypeHFSPlusJ, "Apple_HFS", 40000 * MiB, "Mac");
    auto b = drive("xdb", 200000 * MiB);
    auto store = volume("xdb1", b, kKTMediaFSTypeHFSPlusJ, "Apple_HFS", 150000 * MiB, "Store");

    // Beside the source: a block copy (the unmount of the source must
    // succeed), the image's volume checked and held.
    ns::Error error;
    // No delegate is given, so the method is the planner's own choice.
    auto group = VLCloneTask::beginTaskWithItem(mac, {nullptr, store->mountPoint() + "/mac.img"}, nullptr, &error);
    ASSERT_TRUE(group) << error.localizedDescription();
    // Unlike the clone onto a partition, the unmount has no "!": here its failure is not ignored.
    EXPECT_EQ(queueOf(mac), "VLTaskGroup(xda2)[VLUnmountTask(xda2), VLCloneTask(xda2), VLTaskEventSync]; VLTaskSet(xda2)");
    // The image's volume is neither unmounted nor scanned, since the image is written as a file on
    // it. No VLTaskSet follows the group either.
    EXPECT_EQ(queueOf(store), "VLTaskGroup(xdb1)[VLVerifyTask(xdb1) quick, VLTaskSynchronization]");
    group->terminate();

    // On a volume the disk model does not know: no target group.
    group = VLCloneTask::beginTaskWithItem(mac, {nullptr, std::string("/nowhere/mac.img")}, nullptr, &error);
    ASSERT_TRUE(group);
    // Without a target group there is nobody to signal, so the VLTaskEventSync that ends the other
    // source groups is absent.
    EXPECT_EQ(describe(group->tasks()), "VLUnmountTask(xda2); VLCloneTask(xda2)");
    group->terminate();

    // Inside the volume being copied, or inside a volume of the drive being
    // copied: refused, nothing queued.
    for (const auto& source : {mac, a}) {
        error = ns::Error();
        EXPECT_FALSE(VLCloneTask::beginTaskWithItem(source, {nullptr, mac->mountPoint() + "/mac.img"}, nullptr, &error))
            << source->bsdName();
        EXPECT_EQ(error.code(), EINVAL);
        EXPECT_EQ(error.localizedDescription(), "Invalid Destination");
    }
    TearDown();
    SetUp();
    EXPECT_EQ(queueOf(a), "");
}

TEST_F(ClonePlanner, ADiskImageAnywhereOnTheSourceDriveIsRefused)
{
    auto a = drive("xda", 100000 * MiB);
    auto mac = volume("xda1", a, kKTMediaFSTypeHFSPlusJ, "Apple_HFS", 40000 * MiB, "Mac");
    auto data = volume("xda2", a, kKTMediaFSTypeHFSPlusJ, "Apple_HFS", 40000 * MiB, "Data");
    auto b = drive("xdb", 200000 * MiB);
    auto store = volume("xdb1", b, kKTMediaFSTypeHFSPlusJ, "Apple_HFS", 150000 * MiB, "Store");
    // A loop drive whose image file lies on the source's drive, with a
    // volume of its own.
    auto loop = drive("loop7", 10000 * MiB);
    auto onLoop = volume("loop7p1", loop, kKTMediaFSTypeHFSPlusJ, "Apple_HFS", 9000 * MiB, "Loop");
    // This ties loop7 to xda2. An image written to loop7p1 would thus end up on xda, the drive of
    // the source, although loop7p1 has another parent drive.
    loop->setPhysicalBackingStore({data});
    struct Case {
        const char* what;
        MediaPtr source;
        MediaPtr imageVolume;
        bool refused;
    };
    const Case cases[] = {
        {"into the source volume", mac, mac, true},
        {"another partition of the source's drive", mac, data, true},
        {"a partition of the whole source drive", a, data, true},
        {"a volume backed by a file on the source's drive", mac, onLoop, true},
        {"another drive", mac, store, false},
        {"the loop volume's own drive, from the loop volume", onLoop, store, false},
    };
    for (const auto& c : cases) {
        ns::Error error;
        // The path starts with the volume's mount point, which is how the fixture's lookup finds
        // the volume again.
        auto group = VLCloneTask::beginTaskWithItem(c.source, {nullptr, c.imageVolume->mountPoint() + "/clone.img"},
                                                    nullptr, &error);
        // Compared as two truth values, so both a missing refusal and a needless one fail.
        EXPECT_EQ(group == nullptr, c.refused) << c.what;
        if (c.refused) {
            EXPECT_EQ(error.code(), EINVAL) << c.what;
            EXPECT_EQ(error.localizedDescription(), "Invalid Destination") << c.what;
            EXPECT_EQ(queueOf(c.source), "") << c.what;
        } else if (group) {
            // The image volume's controller is never read through queueOf in this test, so
            // TearDown would not end a group queued there. Terminating the source group does.
            group->terminate();
        }
    }
}

TEST_F(ClonePlanner, TwoPartitionsOfOneDriveGetTheirOwnControllers)
{
    auto a = drive("xda", 100000 * MiB);
    auto mac = volume("xda1", a, kKTMediaFSTypeHFSPlusJ, "Apple_HFS", 40000 * MiB, "Mac");
    auto spare = volume("xda2", a, kKTMediaFSTypeHFSPlusJ, "Apple_HFS", 50000 * MiB, "Spare");
    auto page = std::make_shared<Page>();
    // With a file-level copy the source stays mounted, so its group has no unmount.
    page->fileCopy = true;
    ns::Error error;
    auto group = VLCloneTask::beginTaskWithItem(mac, {spare, {}}, page, &error);
    ASSERT_TRUE(group) << error.localizedDescription();
    // The target group is not on the drive's controller, where it would wait
    // behind the source group that waits for it.
    EXPECT_EQ(queueOf(mac), "VLTaskGroup(xda1)[VLCloneTask(xda1), VLTaskEventSync]; VLTaskSet(xda1)");
    group->terminate();
}

TEST_F(ClonePlanner, AnAPFSSourceOntoAWholeDriveTakesTheAPFSPlan)
{
    auto a = drive("xda", 100000 * MiB);
    // The container carries the size and the partition type; its two volumes hang below it with
    // size 0 and no content string. One is mounted and one is not.
    auto c = add("xda2", a, {kKTMediaFSTypeAPFSContainer, "Apple_APFS", 90000 * MiB, "", false, {KTMediaFlag::apfsContainer}});
    add("xda2v1", c, {kKTMediaFSTypeAPFS, nullptr, 0, "Mac", true, {KTMediaFlag::apfsVolume}});
    add("xda2v2", c, {kKTMediaFSTypeAPFS, nullptr, 0, "Data", false, {KTMediaFlag::apfsVolume}});
    auto b = drive("xdb", 200000 * MiB);
    volume("xdb1", b, kKTMediaFSTypeHFSPlusJ, "Apple_HFS", 150000 * MiB, "Old");
    auto page = std::make_shared<Page>();
    ns::Error error;
    auto group = VLCloneTask::beginTaskWithItem(c, {b, {}}, page, &error);
    ASSERT_TRUE(group) << error.localizedDescription();
    // Neither unmounted nor remounted, the source; the target only unmounted,
    // held and mounted again.
    EXPECT_EQ(queueOf(c), "VLTaskGroup(xda2)[VLCloneTask(xda2), VLTaskEventSync]");
    EXPECT_EQ(queueOf(b), "VLTaskGroup(xdb)[VLUnmountTask(xdb), VLTaskSynchronization(xdb), VLTaskSet(xdb)]; "
                          "VLTaskSet(xdb)");
    // The cast gives null if anything but the clone task comes first, for example an unmount of
    // the source.
    auto clone = std::dynamic_pointer_cast<VLCloneTask>(group->tasks().front());
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->cloneMethod(), 0);
    group->terminate();

    // A shared controller is refused rather than replaced, with the general
    // plan's "not supported" error.
    auto sameDrive = drive("xdc", 100000 * MiB);
    // This container lies on the very drive that is the target, so source and target would meet on
    // one controller.
    auto c2 = add("xdc1", sameDrive, {kKTMediaFSTypeAPFSContainer, "Apple_APFS", 90000 * MiB, "", false, {KTMediaFlag::apfsContainer}});
    add("xdc1v1", c2, {kKTMediaFSTypeAPFS, nullptr, 0, "Mac", true, {KTMediaFlag::apfsVolume}});
    // Cleared, so that the code and reason below can only come from this call.
    error = ns::Error();
    EXPECT_FALSE(VLCloneTask::beginTaskWithItem(c2, {sameDrive, {}}, page, &error));
    EXPECT_EQ(error.code(), ENOTSUP);
    EXPECT_EQ(error.userInfo().get(ns::NSLocalizedFailureReasonErrorKey).stringValue(),
              "The drive is using an unsupported format and cannot be cloned. Please check for an update to Velmora.");
    EXPECT_EQ(queueOf(sameDrive), "");
}

} // namespace
