// The block copy task and the APFS clone task end to end: each sends its
// command through the helper proxy to velmorad_testing, which runs the real
// vldupe or vlfsclone on loop devices; cmp, rsync and apfsck judge the
// copies.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/clone/clone_apfs_task.h"
#include "app/clone/copy_task.h"
#include "app/clone/tests/support/copy_tools_fixture.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "media/media.h"
#include "platform/foundation/notification_center.h"
#include "testing/command.h"
#include "testing/faulty_device/faulty_device_client.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"
#include "app/clone/tests/support/mounted_volumes.h"

namespace {

using namespace velmorad_test;

// 8 MiB, or 8388608 bytes: the image size of the plain block copy and of the stop test. The other
// tests choose their own sizes.
constexpr std::uint64_t kSize = 8 << 20;

class Answering : public VLTaskUserInteractionDelegate {
public:
    explicit Answering(long choice) : choice_(choice) {}
    // Answers inside the call with the one fixed choice, whatever the error says, and counts the
    // questions so that a test can tell one answer for all blocks from one answer per block.
    void getRequiredResponseToError(const ns::Error&, std::function<void(long)> handler) override
    {
        ++asked;
        handler(choice_);
    }
    int asked = 0;

private:
    long choice_;
};

class CopyTaskEndToEnd : public clone_test::CopyToolsTest {
protected:
    // Builds a media from its device name alone, so the writable flag is set by hand; without it a
    // target would yield no task. An empty mount point leaves the media unmounted, which leads to
    // a block copy, while two mounted ones lead to a file-level copy.
    static std::shared_ptr<KTMedia> media(const std::string& name, const std::string& mountPoint = {})
    {
        auto m = KTMedia::initWithDeviceName(name, {});
        m->modify([](KTMediaFields& f) { f.set(KTMediaFlag::mediaWritable, true); });
        if (!mountPoint.empty()) m->setIsMounted(KTMediaMountRecord{"ext4", mountPoint});
        return m;
    }

    // Runs the task until it terminated; false when it did not in time.
    static bool runToEnd(const std::shared_ptr<VLCopyTask>& task, std::chrono::milliseconds limit = 60000ms)
    {
        // The wait is for a task that no longer runs, so true says nothing about success: a copy
        // that failed also gives true. Callers check hasError() afterwards.
        task->run();
        return runUntil([&] { return !task->running(); }, limit);
    }

    static int cmpStatus(const std::string& a, const std::string& b)
    {
        // The status is 0 only when cmp ran and found both files equal. A difference, a missing
        // file and a missing cmp all give something else, so none of them passes for a good copy.
        return std::system(("cmp -s '" + a + "' '" + b + "'").c_str());
    }
};

} // namespace

TEST_F(CopyTaskEndToEnd, ABlockCopyOfALoopDeviceMakesTheSameBytesOnTheOther)
{
    const std::string source = dir_.file("source.img");
    const std::string target = dir_.file("target.img");
    velmora_test::writeFile(source, randomBytes(kSize, 11));
    std::string why;
    auto from = velmora_test::loop_device::attach(source, why);
    // A machine that cannot attach loop devices skips the test. Once this first attach has worked,
    // a failure to attach the target counts as a real failure.
    if (!from) GTEST_SKIP() << why;
    startDaemon();
    ASSERT_TRUE(connectProxy());
    for (const bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "verified" : "unverified");
        // Every byte is set to 0x55 again for each round, so what the unverified round copied
        // cannot pass for the work of the verified one.
        velmora_test::writeFile(target, std::string(kSize, '\x55'));
        auto to = velmora_test::loop_device::attach(target, why);
        ASSERT_TRUE(to) << why;
        auto task = VLCopyTask::taskWithMedia(media(from->name()), media(to->name()));
        ASSERT_TRUE(task);
        task->setVerify(verify);
        ASSERT_TRUE(runToEnd(task));
        EXPECT_FALSE(task->hasError()) << task->lastErrorInfo();
        EXPECT_FALSE(task->canceled());
        EXPECT_FALSE(task->fsCopy());
        // The loop device is given up before cmp opens the image behind it, so the comparison
        // reads the file itself after all writing through the device is over.
        to.reset();
        EXPECT_EQ(cmpStatus(source, target), 0) << "cmp finds the copy different";
    }
}

TEST_F(CopyTaskEndToEnd, DamagedBlocksAreSkippedWhenTheUserSaysAlwaysIgnoreAndFailTheCopyOnCancel)
{
    constexpr std::uint64_t kPage = 4096;
    const std::uint64_t size = 4 << 20;
    const std::string source = dir_.file("source.img");
    const std::string bytes = randomBytes(size, 5);
    velmora_test::writeFile(source, bytes);
    std::string why;
    auto faulty = FaultyDevice::start(source, why);
    if (!faulty) GTEST_SKIP() << why;
    // Both offsets are multiples of 4096 inside the 4 MiB image: 1048576 + 4096 = 1052672 and
    // 3145728 + 8192 = 3153920. The good data between them shows that the copy goes on after the
    // first damaged page.
    const std::uint64_t first = (1 << 20) + kPage, second = (3 << 20) + 2 * kPage;
    ASSERT_TRUE(faulty->command("fail " + std::to_string(first) + " " + std::to_string(kPage)));
    ASSERT_TRUE(faulty->command("fail " + std::to_string(second) + " " + std::to_string(kPage)));
    auto from = velmora_test::loop_device::attach(faulty->disk_path(), why);
    if (!from) GTEST_SKIP() << why;
    startDaemon();
    ASSERT_TRUE(connectProxy());
    // vldupe asks once per damaged device block (the loop device's 512
    // bytes), until told to skip them all.
    const int blocks = static_cast<int>(2 * kPage / 512);
    // Choice 2 ignores all damage, so one question is enough. Choice 0 ignores just the block
    // asked about, so all 16 are asked. Choice 1 cancels at the first question and the copy fails.
    struct Case {
        long choice;  // the option the user picks
        int asked;    // questions put to the user
        bool copied;
    } cases[] = {{2, 1, true}, {0, blocks, true}, {1, 1, false}};
    const std::string target = dir_.file("target.img");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice);
        velmora_test::writeFile(target, std::string(size, '\x55'));
        auto to = velmora_test::loop_device::attach(target, why);
        ASSERT_TRUE(to) << why;
        auto task = VLCopyTask::taskWithMedia(media(from->name()), media(to->name()));
        // The test keeps its own reference to the delegate, because the number of questions is
        // read after the task has ended.
        auto user = std::make_shared<Answering>(c.choice);
        task->setUIDelegate(user);
        ASSERT_TRUE(runToEnd(task));
        EXPECT_EQ(user->asked, c.asked);
        EXPECT_EQ(task->hasError(), !c.copied) << task->lastErrorInfo();
        to.reset();
        if (c.copied) {
            // Skipped pages must arrive as zeros. The target was filled with 0x55 beforehand, so a
            // tool that merely passed over the damaged pages would leave 0x55 there and cmp would
            // report it.
            std::string expected = bytes;
            expected.replace(first, kPage, std::string(kPage, '\0'));
            expected.replace(second, kPage, std::string(kPage, '\0'));
            velmora_test::writeFile(dir_.file("expected.img"), expected);
            EXPECT_EQ(cmpStatus(dir_.file("expected.img"), target), 0) << "cmp finds the copy different";
        } else {
            // Cancelling the question is a failure and not a user's stop: the task has an error,
            // and its text carries the code 5 in brackets.
            EXPECT_NE(task->lastErrorInfo().find("(5)"), std::string::npos) << task->lastErrorInfo();
        }
    }
}

TEST_F(CopyTaskEndToEnd, AFileLevelCopyOfAMountedVolumeMatchesItsSourceForRsync)
{
    std::string why;
    // Has to come before the volumes are made, so that their mounts appear in the private
    // namespace and not among the mounts of the machine.
    if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
    // Mount points only root can change (velmorad copies between those only).
    clone_test::MountedVolumes volumes;
    // The mount points come back in the order of the names given here: points[0] is the source and
    // points[1] the target.
    if (!volumes.make(dir_.path(), {"from", "to"}, why)) GTEST_SKIP() << why;
    const auto& loops = volumes.loops;
    const std::string& from = volumes.points[0];
    const std::string& to = volumes.points[1];
    // The tree holds a top-level file, a nested file of 300000 bytes, an empty file and a relative
    // symbolic link. The target starts with a file the source lacks, so the copy must also delete
    // in order to match.
    velmora_test::writeFile(from + "/top.txt", "top level\n");
    velmora_test::writeFile(from + "/docs/deep/data.bin", randomBytes(300000, 3));
    velmora_test::writeFile(from + "/docs/empty", "");
    ASSERT_EQ(::symlink("docs/deep/data.bin", (from + "/link").c_str()), 0);
    velmora_test::writeFile(to + "/stale.txt", "only on the target\n");

    startDaemon();
    ASSERT_TRUE(connectProxy());
    // Both media carry a mount point, and that alone turns this into a file-level copy; fsCopy()
    // below confirms it.
    auto task = VLCopyTask::taskWithMedia(media(loops[0]->name(), from), media(loops[1]->name(), to));
    ASSERT_TRUE(task);
    ASSERT_TRUE(runToEnd(task, 120000ms));
    EXPECT_TRUE(task->fsCopy());
    EXPECT_FALSE(task->hasError()) << task->lastErrorInfo();
    // rsync names every file that is missing, differs or is extra.
    EXPECT_EQ(clone_test::rsyncDifferences(from, to), "");
}

TEST_F(CopyTaskEndToEnd, AStopEndsTheCopyCanceledAndVelmoradStopsTheTool)
{
    const std::string source = dir_.file("source.img");
    velmora_test::writeFile(source, randomBytes(kSize, 2));
    std::string why;
    auto faulty = FaultyDevice::start(source, why);
    if (!faulty) GTEST_SKIP() << why;
    // Every read past the first MiB waits: the copy takes far longer than
    // the stop.
    ASSERT_TRUE(faulty->command("slow " + std::to_string(1 << 20) + " " + std::to_string(kSize) + " 10"));
    auto from = velmora_test::loop_device::attach(faulty->disk_path(), why);
    if (!from) GTEST_SKIP() << why;
    const std::string target = dir_.file("target.img");
    velmora_test::writeFile(target, std::string(kSize, '\0'));
    auto to = velmora_test::loop_device::attach(target, why);
    ASSERT_TRUE(to) << why;
    startDaemon();
    ASSERT_TRUE(connectProxy());
    auto task = VLCopyTask::taskWithMedia(media(from->name()), media(to->name()));
    task->run();
    ASSERT_TRUE(task->running());
    // Progress above 0 shows that data is already being copied, so the stop hits a copy under way
    // and not one still starting. The first MiB is not slowed, which lets this point come soon.
    ASSERT_TRUE(runUntil([&] { return task->progress() > 0; }, 20000ms));
    // This only asks for the stop. The task ends later, when the main loop has taken in the
    // daemon's report, so terminated() is waited for.
    task->terminate();
    ASSERT_TRUE(runUntil([&] { return task->terminated(); }, 20000ms));
    // A stop is told apart from a failure: canceled() is set and no error is left behind.
    EXPECT_TRUE(task->canceled());
    EXPECT_FALSE(task->hasError()) << task->lastErrorInfo();
    // The tool let go of the target: it opens exclusively again.
    faulty->command("release");
    // Tried repeatedly, because the tool may need a moment to exit after the task has already
    // ended.
    EXPECT_TRUE(runUntil(
        [&] {
            // On a Linux block device O_EXCL without O_CREAT fails while another holder has the
            // device open exclusively or mounted, so a successful open proves that the target is
            // free.
            const int fd = ::open(to->device().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
            // Closed at once, so that the probe itself does not keep hold of the device.
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        },
        10000ms));
}

TEST_F(CopyTaskEndToEnd, ACopyVelmoradRefusesNeverEndsAsSuccess)
{
    const std::string source = dir_.file("source.img");
    velmora_test::writeFile(source, randomBytes(1 << 20, 4));
    std::string why;
    auto from = velmora_test::loop_device::attach(source, why);
    if (!from) GTEST_SKIP() << why;
    startDaemon();
    ASSERT_TRUE(connectProxy());
    // The tasks can be built in all three cases, since the target media are marked writable by
    // hand and the folders are only paths. The refusal therefore comes after run().
    struct Case {
        const char* name;
        std::shared_ptr<VLCopyTask> task;
    } cases[] = {
        {"a target the disk table does not know", VLCopyTask::taskWithMedia(media(from->name()), media("no-such-disk"))},
        {"a source the disk table does not know", VLCopyTask::taskWithMedia(media("no-such-disk"), media(from->name()))},
        {"a file-level copy onto a folder that is no volume",
         VLCopyTask::taskWithItem(dir_.path(), std::string(dir_.file("tools")))},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.task);
        c.task->run();
        // Waits for the error and not merely for the end, because a refused copy that just stopped
        // running would look like a finished one.
        EXPECT_TRUE(runUntil([&] { return c.task->hasError(); }, 5000ms));
        EXPECT_FALSE(c.task->running());
    }
}

// No Linux driver writes APFS: the clone of an APFS container is the whole
// container copied block for block onto the target drive.
TEST_F(CopyTaskEndToEnd, AnAPFSCloneCopiesTheContainerOntoTheTargetDrive)
{
    const std::string source = dir_.file("apfs.img");
    const std::string target = dir_.file("target.img");
    // Each image is created empty and then extended to 128 MiB, so it is sparse and reads as
    // zeros. Equal sizes let cmp compare the two whole files at the end.
    for (const auto& image : {source, target}) {
        velmora_test::writeFile(image, "");
        ASSERT_EQ(::truncate(image.c_str(), 128 << 20), 0);
    }
    // A nonzero status, from a missing mkapfs or from one that failed, skips the test, as there is
    // then no container to clone.
    if (std::system(("mkapfs -L Clone " + source + " >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << "no mkapfs";
    std::string why;
    auto from = velmora_test::loop_device::attach(source, why);
    if (!from) GTEST_SKIP() << why;
    auto to = velmora_test::loop_device::attach(target, why);
    ASSERT_TRUE(to) << why;
    startDaemon();
    ASSERT_TRUE(connectProxy());
    auto container = media(from->name());
    // media() sets nothing but the writable flag and the mount point, so the mark of an APFS
    // container is added here by hand.
    container->modify([](KTMediaFields& f) { f.set(KTMediaFlag::apfsContainer, true); });
    auto task = VLCloneAPFSTask::taskWithMedia(container, media(to->name()));
    ASSERT_TRUE(task);
    task->run();
    ASSERT_TRUE(runUntil([&] { return !task->running(); }, 60000ms));
    EXPECT_FALSE(task->hasError()) << task->lastErrorInfo();
    // As in the block copy, the device goes first, so that apfsck and cmp read the image file
    // after the writing is over.
    to.reset();
    // Two separate checks: apfsck judges whether the clone is a consistent container in itself,
    // and the cmp that follows whether it is byte for byte the source.
    EXPECT_EQ(std::system(("apfsck " + target + " >/dev/null 2>&1").c_str()), 0) << "apfsck finds the clone damaged";
    EXPECT_EQ(cmpStatus(source, target), 0);

    // A target the disk table does not know: velmorad refuses, the task fails.
    auto refused = VLCloneAPFSTask::taskWithMedia(container, media("no-such-disk"));
    refused->run();
    // The clone task reports a refusal in the same way as the copy task: the error arrives through
    // the main loop, some time after run().
    EXPECT_TRUE(runUntil([&] { return refused->hasError(); }, 5000ms));
}
