/*
 * Runs VLCloneTask against a scripted daemon that records start commands in starts and stop
 * requests in aborts. Commands and ends travel over the main queue, so a test calls run(), pumps
 * the queue until the command shows up, and then plays the daemon's part itself by calling
 * progressReport, endAsyncCommand or commandDidCancel on the copy subtask. The clone's progress,
 * error and canceled state are then read back. The last test leaves the daemon aside and checks
 * isFileCopySupported on real folders.
 */
#include "app/clone/clone_task.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "app/clone/copy_task.h"
#include "media/media.h"
#include "app/clone/tests/support/clone_media.h"
#include "tasks/task_controller.h"
#include "tasks/task_group.h"
#include "tasks/task_sync.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

using namespace vltest;

namespace {

using clone_test::MiB;
using media_test::link;
using media_test::makeMedia;
using MediaPtr = std::shared_ptr<KTMedia>;

// The clone task run against a scripted daemon: what its copies send, how
// their progress and ends become the clone's. The media are records named
// after no device of the machine.
class CloneRun : public TaskTest {
protected:
    // Declared before table, which refers into it, so that the records exist when the reference is
    // bound. Media made through records.add and through makeMedia share this one table.
    clone_test::MediaRecords records;
    std::shared_ptr<KTMediaTable>& table = records.table;

    MediaPtr volume(const std::string& bsd, const MediaPtr& disk, std::uint64_t size, bool mounted)
    {
        // The device name serves as the volume name too, which is why a waiting clone is expected
        // to say "Waiting for xdb1…".
        return records.add(bsd, disk, {kKTMediaFSTypeFAT, "Microsoft Basic Data", size, bsd, mounted});
    }
    MediaPtr drive(const std::string& bsd)
    {
        return records.add(bsd, nullptr,
                           {kKTMediaFSTypeUnknown, "FDisk_partition_scheme", 1000 * MiB, "", false, {KTMediaFlag::wholeDisk}});
    }
    std::shared_ptr<VLCopyTask> copyAt(const std::shared_ptr<VLCloneTask>& clone, std::size_t index)
    {
        // Call it after run(), when the subtasks exist. A missing index throws, and a subtask of
        // another type gives null.
        return std::dynamic_pointer_cast<VLCopyTask>(clone->subtasks()->tasks().at(index));
    }
};

TEST_F(CloneRun, AMountedVolumeIsCopiedFileByFileAndItsCopyDecidesTheEnd)
{
    auto source = volume("xda1", drive("xda"), 400 * MiB, true);
    auto target = volume("xdb1", drive("xdb"), 800 * MiB, true);
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the copy fails" : "the copy succeeds");
        // The daemon outlives both passes. With the old command left in the list, the wait below
        // would end at once and the test would read the first pass's request.
        daemon->starts.clear();
        auto clone = VLCloneTask::taskWithMedia(source, target);
        clone->run();
        ASSERT_TRUE(clone->running());
        ASSERT_TRUE(runMainUntil([&] { return !daemon->starts.empty(); }));
        // A reference into the list, valid only until the list is changed by the next pass.
        const auto& sent = daemon->starts.front();
        EXPECT_EQ(sent.selector, "startDuplicateDisk:");
        // A file-level copy is told the mount points, not the device names that the block copy
        // further down sends.
        EXPECT_EQ(sent.request.get("dev").stringValue(), "/nonexistent/mnt/xda1");
        EXPECT_EQ(sent.request.get("destdev").stringValue(), "/nonexistent/mnt/xdb1");
        auto copy = copyAt(clone, 0);
        ASSERT_TRUE(copy);
        EXPECT_EQ(clone->progress(), -1) << "indeterminate until the copy reports";
        // 25 of 100 gives 0.25. The clone has this one copy, so its progress is the copy's own.
        copy->progressReport(ns::Dict{{"current", 25}, {"max", 100}});
        EXPECT_DOUBLE_EQ(clone->progress(), 0.25);
        // An error key in the closing dictionary makes the copy a failed one, and its info text
        // becomes the clone's lastErrorInfo. An empty dictionary is a success.
        copy->endAsyncCommand(fails ? ns::Dict{{"error", "failed"}, {"info", "disk full"}} : ns::Dict{});
        ASSERT_TRUE(runMainUntil([&] { return !clone->running(); }));
        EXPECT_EQ(clone->hasError(), fails);
        EXPECT_FALSE(clone->canceled());
        if (fails) { EXPECT_EQ(clone->lastErrorInfo(), "disk full"); }
    }
}

// The clone waits for its target's synchronisation: nothing is copied until
// the target's controller runs it, and a target group that ends first (its
// checks failed) leaves the clone canceled without a copy.
TEST_F(CloneRun, TheCloneWaitsForItsTarget)
{
    auto source = volume("xda1", drive("xda"), 400 * MiB, true);
    auto target = volume("xdb1", drive("xdb"), 800 * MiB, true);
    for (const bool released : {true, false}) {
        SCOPED_TRACE(released ? "the target is free" : "the target group failed");
        daemon->starts.clear();
        std::shared_ptr<VLTaskSynchronization> sync;
        // Passing &sync is what makes the clone wait: the call hands back the synchronisation
        // task, which the test either runs or ends.
        auto clone = VLCloneTask::taskWithItem(source, VLCloneTargetItem{target, {}}, &sync);
        ASSERT_TRUE(sync);
        clone->run();
        EXPECT_TRUE(clone->waitingForTaskSync());
        EXPECT_EQ(clone->statusDescription(), "Waiting for xdb1…");
        // Gives a command sent too early 20 ms to arrive; without pumping the queue the check for
        // an empty list would prove nothing.
        runMainFor(std::chrono::milliseconds(20));
        EXPECT_TRUE(daemon->starts.empty());
        auto controller = VLTaskController::taskController();
        if (released) {
            // Running the synchronisation is the signal that the target is free, and only then
            // does the copy command go out.
            controller->addTaskAndRunNext(sync);
            ASSERT_TRUE(runMainUntil([&] { return !daemon->starts.empty(); }));
            EXPECT_FALSE(clone->waitingForTaskSync());
            // terminate() only asks for the stop. The copy ends when the daemon confirms, which
            // the next line does in its place.
            clone->terminate();
            copyAt(clone, 0)->commandDidCancel(ns::Dict{});
        } else {
            // Ends the synchronisation without ever running it, as a failed target group would.
            sync->terminate();
        }
        ASSERT_TRUE(runMainUntil([&] { return clone->terminated(); }));
        EXPECT_TRUE(clone->canceled());
        EXPECT_FALSE(clone->hasError());
        // Both ways end canceled and without an error; the number of commands tells them apart,
        // one for the released clone and none for the other.
        EXPECT_EQ(daemon->starts.size(), released ? 1u : 0u);
    }
}

// velmorad refuses the copy's command: the clone ends failed instead of
// waiting for a copy that never runs.
TEST_F(CloneRun, ACopyVelmoradRefusesEndsTheClone)
{
    auto source = volume("xda1", drive("xda"), 400 * MiB, true);
    auto target = volume("xdb1", drive("xdb"), 800 * MiB, true);
    // Set before run(), so that the clone's first command already meets the refusal.
    daemon->refuse = true;
    auto clone = VLCloneTask::taskWithMedia(source, target);
    clone->run();
    // Nobody reports an end for the copy here, so the clone has to finish on the refusal alone
    // within five seconds.
    ASSERT_TRUE(runMainUntil([&] { return !clone->running(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(clone->hasError());
    EXPECT_FALSE(clone->lastErrorInfo().empty());
}

TEST_F(CloneRun, AnUnmountedDriveIsCopiedBlockByBlockIntoAnImageAndCanBeStopped)
{
    auto disk = drive("xda");
    volume("xda1", disk, 400 * MiB, false);
    // A target item without media but with a path stands for an image file. The path goes to the
    // daemon unchanged as destdev.
    auto clone = VLCloneTask::taskWithItem(disk, VLCloneTargetItem{nullptr, std::string("/nonexistent/xda.img")});
    clone->run();
    ASSERT_TRUE(runMainUntil([&] { return !daemon->starts.empty(); }));
    const auto& sent = daemon->starts.front();
    // The source is named by its device, since an unmounted drive has no mount point to send.
    EXPECT_EQ(sent.request.get("dev").stringValue(), "xda");
    EXPECT_EQ(sent.request.get("destdev").stringValue(), "/nonexistent/xda.img");
    EXPECT_TRUE(sent.request.get("verify").boolValue(false));
    ASSERT_EQ(clone->subtasks()->tasks().size(), 1u) << "an image gets no follow-up group";
    auto copy = copyAt(clone, 0);
    copy->progressReport(ns::Dict{{"current", 60}, {"max", 100}});
    EXPECT_DOUBLE_EQ(clone->progress(), 0.6) << "a block copy's own progress";

    clone->terminate();
    // Checked without pumping the main queue first: the abort must be sent within terminate()
    // itself.
    ASSERT_FALSE(daemon->aborts.empty()) << "the stop reaches the copy's command";
    // The daemon's confirmation, without which the clone would still count as running.
    copy->commandDidCancel(ns::Dict{});
    ASSERT_TRUE(runMainUntil([&] { return clone->terminated(); }));
    EXPECT_TRUE(clone->canceled());
    EXPECT_FALSE(clone->hasError());
}

TEST_F(CloneRun, AContainerVolumeWithoutCounterpartFailsTheStartWithItsReason)
{
    auto a = drive("xda");
    auto c = makeMedia("xda2", table, [](KTMediaFields& f) {
        f.e_fsType = kKTMediaFSTypeAPFSContainer;
        f.set(KTMediaFlag::apfsContainer, true);
    });
    link(a, c);
    // Two volumes named after their devices, xda2v1 and xda2v2. The target gets only an xda2v1, so
    // the second has no partner and the whole clone fails, although the first could be copied.
    for (const char* name : {"xda2v1", "xda2v2"}) {
        auto v = makeMedia(name, table, [&](KTMediaFields& f) {
            f.e_fsType = kKTMediaFSTypeAPFS;
            f.e_volName = name;
            f.set(KTMediaFlag::apfsVolume, true);
        });
        link(c, v);
    }
    auto t = makeMedia("xdb2", table, [](KTMediaFields& f) {
        f.e_fsType = kKTMediaFSTypeAPFSContainer;
        f.set(KTMediaFlag::apfsContainer, true);
        f.set(KTMediaFlag::mediaWritable, true);
    });
    auto tv = makeMedia("xdb2v1", table, [](KTMediaFields& f) {
        f.e_fsType = kKTMediaFSTypeAPFS;
        // The volume name, not the device name xdb2v1, is what matches the source volume.
        f.e_volName = "xda2v1";
        f.set(KTMediaFlag::apfsVolume, true);
    });
    link(t, tv);
    auto clone = VLCloneTask::taskWithMedia(c, t);
    clone->run();
    // No queue is pumped between run() and this check, so the failure has to be settled before
    // run() returns.
    EXPECT_FALSE(clone->running());
    EXPECT_TRUE(daemon->starts.empty()) << "nothing is copied";
    EXPECT_EQ(clone->lastErrorInfo(), "Could not find target volume for APFS clone.");
    EXPECT_EQ(clone->lastErrorCode(), ENOENT);
}

// The APFS plan: velmorad copies the whole container whichever volume it is
// given, so a container with two user volumes is copied once, never a
// second time over the volumes already copied.
TEST_F(CloneRun, AnAPFSContainerIsClonedOnceWhateverItsVolumes)
{
    auto a = drive("xda");
    auto c = records.add("xda2", a, {kKTMediaFSTypeAPFSContainer, "Apple_APFS", 900 * MiB, "", false,
                                     {KTMediaFlag::apfsContainer}});
    records.add("xda2v1", c, {kKTMediaFSTypeAPFS, nullptr, 0, "Mac", true, {KTMediaFlag::apfsVolume}});
    records.add("xda2v2", c, {kKTMediaFSTypeAPFS, nullptr, 0, "Data", false, {KTMediaFlag::apfsVolume}});
    // An empty drive without a container or volumes, so there is nothing here that volumes could
    // be paired with by name.
    auto target = records.add("xdb", nullptr, {kKTMediaFSTypeUnknown, "GUID_partition_scheme", 2000 * MiB, "", false,
                                               {KTMediaFlag::wholeDisk}});
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the copy fails" : "the copy succeeds");
        daemon->starts.clear();
        auto clone = VLCloneTask::taskWithMedia(c, target);
        // Has to come before run(), which starts the copy.
        clone->setCloneMethod(0);
        clone->run();
        ASSERT_TRUE(clone->running());
        ASSERT_TRUE(runMainUntil([&] { return !daemon->starts.empty(); }));
        // Waits on after the first command, so that a second one for the Data volume would be seen
        // by the count below.
        runMainFor(std::chrono::milliseconds(20));
        ASSERT_EQ(daemon->starts.size(), 1u);
        EXPECT_EQ(daemon->starts[0].selector, "startCloneAPFS:");
        EXPECT_EQ(daemon->starts[0].request.get("destdev").stringValue(), "xdb");
        // Taken as a plain task and not through copyAt, because this test makes no demand on its
        // being a VLCopyTask.
        auto copy = clone->subtasks()->tasks().at(0);
        copy->progressReport(ns::Dict{{"current", 1}, {"max", 4}});
        EXPECT_DOUBLE_EQ(clone->progress(), 0.25);
        copy->endAsyncCommand(fails ? ns::Dict{{"error", "failed"}, {"info", "read error"}} : ns::Dict{});
        ASSERT_TRUE(runMainUntil([&] { return !clone->running(); }));
        // Counted again after the end, since a finished copy is the moment when a clone would
        // start its next one.
        EXPECT_EQ(daemon->starts.size(), 1u) << "one copy of the container";
        EXPECT_EQ(clone->hasError(), fails);
    }
}

TEST_F(CloneRun, ADedicatedTimeMachineVolumeIsNotCopiedFileByFile)
{
    velmora_test::ScratchDir dir("clone-tm");
    // The mount point is a real folder, because the check looks at the items in it and at their
    // owner.
    auto makeVolume = [&](const std::string& bsd, const std::string& where) {
        return makeMedia(bsd, table, [&](KTMediaFields& f) {
            f.e_fsType = kKTMediaFSTypeHFSPlusJ;
            f.set(KTMediaFlag::mounted, true);
            f.e_where = where;
        });
    };
    // Folders made here belong to whoever runs the test, so ownership cannot be chosen freely.
    // Root runs the three rootOwned cases, any other user only the one with backups owned by a
    // user.
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        std::vector<std::string> folders;
        bool rootOwned;
        bool supported;
    } cases[] = {
        {"only backups, owned by root", {"Backups.backupdb", ".Spotlight", "tmbootpicker.efi"}, true, false},
        {"backups beside another item", {"Backups.backupdb", "Documents"}, true, true},
        {"backups owned by a user", {"Backups.backupdb"}, false, true},
        {"an empty volume", {}, true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        if (c.rootOwned != root) continue; // ownership as the test's user can make it
        const std::string where = dir.path() + "/v" + std::to_string(n);
        ::mkdir(where.c_str(), 0755);
        // Every item is made as a folder, tmbootpicker.efi included; that is enough for the first
        // case to be refused.
        for (const auto& f : c.folders) ::mkdir((where + "/" + f).c_str(), 0755);
        auto v = makeVolume("xdt" + std::to_string(n++), where);
        EXPECT_EQ(VLCloneTask::isFileCopySupported(v), c.supported) << c.what;
        // The answer is kept for this turn of the main queue only.
        for (const auto& f : c.folders) ::rmdir((where + "/" + f).c_str());
        // The folders are gone by now, so a fresh look would find an empty volume. Getting the old
        // answer shows that it was kept.
        EXPECT_EQ(VLCloneTask::isFileCopySupported(v), c.supported) << c.what << " (cached)";
        runMainFor(std::chrono::milliseconds(20));
        // Pumping the queue ended the turn and dropped the kept answer. The volume is empty now,
        // so the answer is true in each case, even the first.
        EXPECT_TRUE(VLCloneTask::isFileCopySupported(v)) << c.what << " (looked at again)";
    }
    // Fails if the ownership filter skipped all cases, which would leave the loop passing without
    // a check.
    EXPECT_GT(n, 0);

    // File systems: HFS, APFS and the Windows ones but NTFS.
    struct FS {
        KTMediaFSType type;
        bool supported;
    } systems[] = {{kKTMediaFSTypeFAT, true},  {kKTMediaFSTypeExFAT, true}, {kKTMediaFSTypeNTFS, false},
                   {kKTMediaFSTypeExt4, false}, {kKTMediaFSTypeAPFS, true},  {kKTMediaFSTypeHFSPlusJ, true}};
    for (const auto& s : systems) {
        // These records have no mount point and no mounted flag, so the file-system type alone
        // decides. The type's number goes into the name to keep the records apart.
        auto v = makeMedia("xdf" + std::to_string(s.type), table, [&](KTMediaFields& f) { f.e_fsType = s.type; });
        EXPECT_EQ(VLCloneTask::isFileCopySupported(v), s.supported) << s.type;
    }
}

} // namespace
