// The initialize tasks end to end through velmorad_testing on loop devices:
// a whole disk gets its scheme and volume (blkid and sgdisk read them), a
// volume is formatted in place, and a request velmorad refuses ends the
// task with its failure, never with success.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include <string>
#include <vector>

#include "daemon/server/tests/support/task_messages.h"
#include "daemon/server/tests/support/disk_init_tools.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "media/media.h"
#include "tasks/operations/initialize_tasks.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"

namespace {

using namespace velmorad_test;

// Each test starts the daemon and the proxy once, then goes through a table of cases: it prepares
// an image file, attaches it as a loop device, wraps the device name in a KTMedia made by hand,
// and lets the case build its task from that. runToEnd drives the task until it stops and hands
// back the messages it posted. Success is then judged by outside tools reading the device, refusal
// by comparing the image's bytes. When no loop device can be attached, the reason lands in why_
// and the test skips with it.
class InitializeTasks : public VelmoradTest {
protected:
    void SetUp() override
    {
        VelmoradTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be asked for
        // again here before the tools are installed.
        if (IsSkipped()) return;
        installDiskInitTools(dir_.file("tools/"));
    }

    std::unique_ptr<velmora_test::loop_device> attach(const std::string& name, std::uint64_t size, bool partitions)
    {
        const std::string image = dir_.file(name);
        velmora_test::writeFile(image, "");
        // Growing the emptied file leaves it reading as zeros, so a case finds no table or volume
        // from the one before. EXPECT is used because ASSERT cannot return from a function that
        // gives a value.
        EXPECT_EQ(::truncate(image.c_str(), static_cast<off_t>(size)), 0);
        return velmora_test::loop_device::attach(image, why_, {.partitions = partitions});
    }

    static std::shared_ptr<KTMedia> mediaOf(const std::string& name, bool wholeDisk)
    {
        auto media = KTMedia::initWithDeviceName(name, {});
        // No media controller fills in this media, so its flags are set by hand; wholeDisk has to
        // agree with how the image was attached.
        media->modify([&](KTMediaFields& f) {
            f.set(KTMediaFlag::mediaWritable, true);
            f.set(KTMediaFlag::wholeDisk, wholeDisk);
        });
        return media;
    }

    static std::vector<TaskMessage> runToEnd(const std::shared_ptr<VLTask>& task)
    {
        std::vector<TaskMessage> messages;
        // Observing starts before run(), so that messages posted during the start are caught too.
        auto token = observeMessages(task, messages);
        task->run();
        // A refused start leaves the task stopped with its error rather than ended.
        EXPECT_TRUE(runUntil([&] { return task->terminated() || (!task->running() && task->hasError()); }, 60000ms))
            << task->description();
        // The observer fills the local vector and must go before the function returns. A timeout
        // above only records a failure, so this line is still reached.
        ns::NotificationCenter::defaultCenter().removeObserver(token);
        return messages;
    }

    static std::string blkid(const std::string& tag, const std::string& node)
    {
        // With -p blkid probes the device itself instead of its cache, and a tag it does not find
        // gives an empty string, which the volume in place relies on for PTTYPE.
        return velmora_test::trimmed(velmora_test::command_output("blkid -p -o value -s " + tag + " " + node));
    }

    std::string why_;
};

TEST_F(InitializeTasks, DisksAndVolumesGetTheLayoutTheTaskAskedFor)
{
    startDaemon();
    ASSERT_TRUE(connectProxy());
    struct Case {
        const char* what;
        bool wholeDisk;
        // Called only once the loop device exists, since the media needs its name.
        std::function<std::shared_ptr<VLTask>(std::shared_ptr<KTMedia>)> make;
        const char* pttype; // empty: no partition table (a volume in place)
        const char* fsType;
        const char* label;
    };
    const std::vector<Case> cases = {
        {"GUID disk with journaled HFS+", true,
         [](auto m) { return VLInitializeTask::initializeMedia(m, 2, kKTMediaFSTypeHFSPlusJ, std::string("Data")); },
         "gpt", "hfsplus", "Data"},
        {"MBR disk with FAT", true,
         [](auto m) { return VLInitializeTask::initializeMedia(m, 3, kKTMediaFSTypeFAT, std::string("STICK")); },
         "dos", "vfat", "STICK"},
        {"hybrid scheme written as GUID", true,
         [](auto m) { return VLInitializeTask::initializeMedia(m, 4, kKTMediaFSTypeExFAT, std::string("Ex")); },
         "gpt", "exfat", "Ex"},
        {"FAT volume in place", false,
         [](auto m) { return VLInitializeVolumeTask::initializeMedia(m, kKTMediaFSTypeFAT, "VOL1"); }, "", "vfat",
         "VOL1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The device lives for one pass, so it is released before the next case empties the same
        // image.
        auto loop = attach("init.img", 96 << 20, c.wholeDisk);
        if (!loop) GTEST_SKIP() << why_;
        auto task = c.make(mediaOf(loop->name(), c.wholeDisk));
        ASSERT_TRUE(task);
        const auto messages = runToEnd(task);
        EXPECT_FALSE(task->hasError()) << task->lastErrorInfo();
        // The streamed text is evaluated only when the check fails, so front() is not reached on
        // an empty vector.
        EXPECT_TRUE(messages.empty()) << messages.front().text;
        std::string node = loop->device();
        if (*c.pttype) {
            EXPECT_EQ(blkid("PTTYPE", loop->device()), c.pttype);
            // One partition holds the volume (GUID disks may also carry an EFI partition first).
            const std::string table = velmora_test::command_output("sfdisk -d " + loop->device() + " 2>/dev/null");
            std::string last;
            // Keeps the last partition node in the dump: with /dev/loop7p1 and /dev/loop7p2
            // listed, each match is cut at the next space and node becomes /dev/loop7p2. The bare
            // device name in the header has no "p" after it and does not match.
            for (std::size_t at = 0; (at = table.find(loop->device() + "p", at)) != std::string::npos; ++at)
                last = table.substr(at, table.find(' ', at) - at);
            ASSERT_FALSE(last.empty()) << table;
            node = last;
            if (std::string(c.pttype) == "gpt") {
                const std::string verify = velmora_test::command_output("sgdisk -v " + loop->device());
                EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
            }
        } else {
            EXPECT_EQ(blkid("PTTYPE", loop->device()), "");
        }
        EXPECT_EQ(blkid("TYPE", node), c.fsType) << node;
        EXPECT_EQ(blkid("LABEL", node), c.label) << node;
    }
}

TEST_F(InitializeTasks, ARefusedOrFailedInitializeEndsInFailureAndLeavesTheDisk)
{
    startDaemon();
    ASSERT_TRUE(connectProxy());
    struct Case {
        const char* what;
        std::function<std::shared_ptr<VLTask>(std::shared_ptr<KTMedia>)> make;
    };
    const std::vector<Case> cases = {
        // Without a template velmorad lays out a volume only for schemes 1 and 2.
        {"MBR without a template", [](auto m) { return VLInitializeTask::initWithMedia(m, 3, std::nullopt); }},
        {"two entries that both take the rest",
         [](auto m) {
             // Both entries give only a type and a name, so nothing says how to divide the disk
             // between them.
             return VLInitializeTask::initWithMedia(
                 m, 2,
                 ns::Array{ns::Value(ns::Dict{{"type", "JHFS+"}, {"name", "A"}}),
                           ns::Value(ns::Dict{{"type", "JHFS+"}, {"name", "B"}})});
         }},
        {"a scheme outside 1 to 4", [](auto m) { return VLInitializeTask::initWithMedia(m, 9, std::nullopt); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = dir_.file("keep.img");
        // Random content makes a stray write visible, even one of zeros, and it is written afresh
        // for each case.
        const std::string bytes = randomBytes(4 << 20, 3);
        velmora_test::writeFile(image, bytes);
        auto loop = velmora_test::loop_device::attach(image, why_, {.partitions = true});
        if (!loop) GTEST_SKIP() << why_;
        auto failing = c.make(mediaOf(loop->name(), true));
        const auto messages = runToEnd(failing);
        EXPECT_TRUE(failing->hasError());
        // ASSERT, because the next line indexes the first message.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0].text.find("did not complete successfully"), std::string::npos) << messages[0].text;
        // The device is let go before its backing file is read back.
        loop.reset();
        // Compared inside EXPECT_TRUE so that a mismatch does not print 4 MiB of binary data.
        EXPECT_TRUE(velmora_test::readFile(image) == bytes) << "the disk was changed";
    }
}

} // namespace
