// The volume requests that answer at once, end to end: the test build of
// velmorad reads and changes volumes on loop devices, and what it did is
// read back by the independent HFS+ checker, blkid and the FAT and exFAT
// checkers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/byte_units.h"
#include "daemon/server/command_server.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "systools/newfs_hfs/fixtures/hfs_fixture.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"

namespace {

using namespace velmorad_test;

using KT::kMiB;

// Sends volume requests through the proxy connection and then reads the volume back with tools
// that share no code path with the request. Requests that answer at once go through call(), which
// returns the reply dictionary; resizing runs as a task whose last event carries the result. In
// most replies an empty "error" means success and "info" holds the explanation, while initUUID:
// answers success with an empty dictionary. Refusals are proved by comparing digests of the image
// from before and after, and images are mostly checked again once their loop device is released.
std::string blkidTag(const std::string& device, const char* tag)
{
    // The -p option probes the device itself and bypasses blkid's cache, so a label or UUID
    // changed a moment ago is seen. A tag the volume lacks gives an empty string.
    return velmora_test::trimmed(
        velmora_test::command_output(std::string("blkid -p -o value -s ") + tag + " " + device));
}

std::string digest(const std::string& path)
{
    // Reading from standard input keeps the file name out of the output, so equal contents give
    // equal strings. The path goes to the command unquoted.
    return velmora_test::command_output("sha256sum < " + path);
}

class HFSCommandsTest : public VelmoradTest {
protected:

    ns::Dict call(const char* selector, const ns::Dict& request)
    {
        // The selector takes a single argument, the request dictionary wrapped in a value.
        const auto reply = proxyConnection_->call(selector, {ns::Value(request)});
        EXPECT_TRUE(reply.ok) << selector << ": " << reply.error;
        const ns::Dict* answer = reply.result.dictPtr();
        EXPECT_TRUE(answer) << selector << " answered no dictionary";
        // A failed call also yields an empty dictionary, which looks like the success of
        // initUUID:. The expectations above have recorded the failure by then, so the test cannot
        // pass because of it.
        return answer ? *answer : ns::Dict{};
    }
    std::map<std::string, std::string> checked(const std::string& image, const std::string& when)
    {
        // Demands a clean volume before any field is read, so each use is a consistency check as
        // well as a lookup. The "when" text only labels a failure.
        const auto check = hfs_test::run({hfs_test::hfsplus_check(), "check", image});
        EXPECT_EQ(check.status, 0) << when << ":\n" << check.out;
        return hfs_test::checker_info(image);
    }
};

TEST_F(HFSCommandsTest, HFSVolumeRequestsReadAndChangeTheVolumeAsTheCheckerSeesIt)
{
    hfs_test::scratch_dir images;
    newfs_hfs::format_options options;
    options.journaled = true;
    options.volume_name = "Before";
    const std::string image = hfs_test::make_hfs_image(images, "v.img", 32 * kMiB, options);
    ASSERT_FALSE(image.empty());
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << why;
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    const ns::Dict dev{{"dev", loop->name()}};

    // Not const, because the lookups below use the map's operator[], which inserts an empty string
    // for a missing key.
    auto before = checked(image, "fresh");
    const ns::Dict info = call("getHFSInfo:", dev);
    EXPECT_EQ(std::to_string(info.uint64("blockSize").value_or(0)), before["blockSize"]);
    EXPECT_EQ(std::to_string(info.uint64("freeBlocks").value_or(0)), before["freeBlocks"]);

    const ns::Dict summary = call("getHFSInfoSummary:", dev);
    // The summary counts in 512-byte sectors and the checker in allocation blocks, so the counts
    // are converted. With 4096-byte blocks, for example, the 8192 blocks of a 32 MiB volume become
    // 4096 * 8192 / 512 = 65536 sectors.
    const std::uint64_t blockSize = std::stoull(before["blockSize"]);
    // Comparing with an optional that holds "" also fails when the key is absent, so a reply
    // without "error" does not count as success.
    EXPECT_EQ(summary.string("error"), std::optional<std::string>(""));
    EXPECT_EQ(summary.uint64("block_size"), blockSize);
    EXPECT_EQ(summary.uint64("totalBlocks"), blockSize * std::stoull(before["totalBlocks"]) / 512);
    EXPECT_EQ(summary.uint64("free_blocks"), blockSize * std::stoull(before["freeBlocks"]) / 512);
    EXPECT_EQ(summary.uint64("embedded_start"), std::uint64_t{0});

    EXPECT_TRUE(call("initUUID:", dev).empty());
    auto after = checked(image, "new identifier");
    EXPECT_NE(after["volumeID"], before["volumeID"]);
    EXPECT_NE(after["uuid"], before["uuid"]);
    // A UUID in text form has 32 hexadecimal digits and 4 hyphens, 36 characters in all.
    EXPECT_EQ(blkidTag(loop->device(), "UUID").size(), 36u);

    // The image starts out journaled, so each of the three requests really changes the state, and
    // the last one removes a journal that the daemon itself had turned on.
    for (const char* type : {"disable", "enable", "disable"}) {
        const ns::Dict result = call("setJournal:", ns::Dict{{"dev", loop->name()}, {"type", type}});
        EXPECT_EQ(result.string("error"), std::optional<std::string>("")) << type << ": " << result.string("info").value_or("");
        EXPECT_EQ(checked(image, type)["journaled"], std::string(type) == "enable" ? "true" : "false") << type;
    }

    // The leading dashes show that the name is stored as given and not taken for an option.
    const ns::Dict renamed = call("renameVolume:", ns::Dict{{"dev", loop->name()}, {"name", "--Named By Daemon"}});
    EXPECT_EQ(renamed.string("error"), std::optional<std::string>("")) << renamed.string("info").value_or("");
    EXPECT_EQ(checked(image, "renamed")["name"], "--Named By Daemon");
    EXPECT_EQ(blkidTag(loop->device(), "LABEL"), "--Named By Daemon");

    const ns::Dict reset = call("resetVolHeader:", dev);
    EXPECT_EQ(reset.string("error"), std::optional<std::string>("not supported"));
}

TEST_F(HFSCommandsTest, ADeviceThatIsNotHFSOrIsHeldIsRefusedAndLeftAsItWas)
{
    hfs_test::scratch_dir images;
    const std::string random = hfs_test::make_random_image(images, "random.img", 8 * kMiB);
    const std::string hfs = hfs_test::make_hfs_image(images, "held.img", 16 * kMiB, {});
    ASSERT_FALSE(hfs.empty());
    std::string why;
    auto notHFS = velmora_test::loop_device::attach(random, why);
    if (!notHFS) GTEST_SKIP() << why;
    auto held = velmora_test::loop_device::attach(hfs, why);
    if (!held) GTEST_SKIP() << why;
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    // The digests are taken before the first request and compared after the last, so a write by
    // any request in between would show.
    const std::string randomBefore = digest(random);
    const std::string hfsBefore = digest(hfs);

    // The two read requests refuse differently: this one answers an empty dictionary, the summary
    // one gives an error with its reason.
    EXPECT_TRUE(call("getHFSInfo:", ns::Dict{{"dev", notHFS->name()}}).empty());
    const ns::Dict summary = call("getHFSInfoSummary:", ns::Dict{{"dev", notHFS->name()}});
    EXPECT_EQ(summary.string("error"), std::optional<std::string>("failed"));
    EXPECT_EQ(summary.string("info"), std::optional<std::string>("The volume format is not supported."));

    struct Case {
        const char* selector;
        ns::Dict request;
        const char* info;
    };
    // Both setJournal: and initUUID: report a device that is not HFS+ as one they could not open,
    // while renameVolume:, which also serves other file systems, names the format. The request
    // with "/dev/" in front names the held device too, yet gets the open error and not "in use":
    // "dev" has to be the bare name.
    const std::vector<Case> cases = {
        {"initUUID:", ns::Dict{{"dev", notHFS->name()}}, "Could not open volume."},
        {"setJournal:", ns::Dict{{"dev", notHFS->name()}, {"type", "enable"}}, "Could not open volume."},
        {"renameVolume:", ns::Dict{{"dev", notHFS->name()}, {"name", "X"}}, "The volume format is not supported."},
        {"initUUID:", ns::Dict{{"dev", "/dev/" + held->name()}}, "Could not open volume."},
        {"initUUID:", ns::Dict{{"dev", held->name()}}, "The volume is in use."},
        {"setJournal:", ns::Dict{{"dev", held->name()}, {"type", "enable"}}, "The volume is in use."},
        {"renameVolume:", ns::Dict{{"dev", held->name()}, {"name", "X"}}, "The volume is in use."},
    };
    // Another program holds the HFS+ device exclusively, as a mount would.
    const int holder = ::open(held->device().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    // On Linux, O_EXCL without O_CREAT on a block device claims it exclusively, and another
    // exclusive open then fails as busy. The descriptor stays open across all the cases, since the
    // "in use" answers depend on it.
    ASSERT_GE(holder, 0);
    for (const auto& c : cases) {
        const ns::Dict result = call(c.selector, c.request);
        EXPECT_EQ(result.string("error"), std::optional<std::string>("failed")) << c.selector;
        EXPECT_EQ(result.string("info"), std::optional<std::string>(c.info)) << c.selector << " "
                                                                              << ns::Value(c.request).description();
    }
    ::close(holder);
    // Both devices are released before the images are read again, so the digests cover the files
    // as they finally stand.
    held.reset();
    notHFS.reset();
    EXPECT_EQ(digest(random), randomBefore);
    EXPECT_EQ(digest(hfs), hfsBefore);
}

TEST_F(HFSCommandsTest, FATAndExFATVolumesAreRenamedByTheirOwnToolsAndStayClean)
{
    struct Case {
        const char* make;
        const char* name;
        const char* label;
        const char* checker;
    };
    // Names that begin with a dash stay names, never options.
    const std::vector<Case> cases = {
        {"mkfs.fat -F 32", "-dash:name", "-DASHNAME", "fsck.fat -n"},
        {"mkfs.fat -F 32", "my:disk.name*", "MYDISKNAME", "fsck.fat -n"},
        {"mkfs.exfat", "-dash:name", "-dashname", "fsck.exfat -n"},
        {"mkfs.exfat", "Twenty characters!!!", "Twenty char", "fsck.exfat -n"},
    };
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    hfs_test::scratch_dir images;
    for (const auto& c : cases) {
        const std::string image = images.file("fat.img");
        // Every case reuses the same file name. Emptying the file and then extending it to 64 MiB
        // gives zeros throughout, so nothing of the previous format remains.
        velmora_test::writeFile(image, "");
        ASSERT_EQ(::truncate(image.c_str(), 64 << 20), 0);
        ASSERT_EQ(std::system((std::string(c.make) + " " + image + " >/dev/null 2>&1").c_str()), 0) << c.make;
        std::string why;
        auto loop = velmora_test::loop_device::attach(image, why);
        if (!loop) GTEST_SKIP() << why;
        const ns::Dict result = call("renameVolume:", ns::Dict{{"dev", loop->name()}, {"name", c.name}});
        EXPECT_EQ(result.string("error"), std::optional<std::string>("")) << c.make << ": " << result.string("info").value_or("");
        EXPECT_EQ(blkidTag(loop->device(), "LABEL"), c.label) << c.make;
        loop.reset();
        // With -n the checker only reports and repairs nothing, so a zero status means the rename
        // itself left the volume consistent.
        EXPECT_EQ(std::system((std::string(c.checker) + " " + image + " >/dev/null 2>&1").c_str()), 0)
            << c.checker << " after renaming to " << c.name;
    }
}

// A copied ext2, ext3 or ext4 volume gets a volume ID of its own from
// tune2fs, also after it was mounted (then tune2fs wants it checked first)
// and when the check first corrects a summary count; e2fsck finds it clean
// afterwards, and its files are untouched.
TEST_F(HFSCommandsTest, ExtVolumesGetANewUUIDAndStayClean)
{
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    hfs_test::scratch_dir images;
    struct Case {
        const char* type;
        bool countWrong;  // a free-block count the check corrects on its own
    };
    // The wrong count is tried on ext4 only; the other three passes cover a volume that was merely
    // mounted and unmounted.
    for (const Case c : {Case{"ext2", false}, Case{"ext3", false}, Case{"ext4", false}, Case{"ext4", true}}) {
        const char* type = c.type;
        SCOPED_TRACE(std::string(type) + (c.countWrong ? ", free count wrong" : ""));
        const std::string image = images.file("ext.img");
        velmora_test::writeFile(image, "");
        ASSERT_EQ(::truncate(image.c_str(), 32 << 20), 0);
        ASSERT_EQ(std::system((std::string("mkfs.") + type + " -q -F -L Copied " + image + " >/dev/null 2>&1").c_str()), 0);
        std::string why;
        auto loop = velmora_test::loop_device::attach(image, why);
        if (!loop) GTEST_SKIP() << why;
        // The directory is shared by all passes; from the second one on it already exists, and the
        // failing mkdir is ignored.
        const std::string mounted = images.file("mounted");
        ::mkdir(mounted.c_str(), 0755);
        // Mounting read-write does two jobs: it leaves the superblock marked as used since the
        // last check, and it lets the test store a file whose contents are compared at the end.
        if (!loop->mount_at(mounted, type, why)) GTEST_SKIP() << why;
        velmora_test::writeFile(mounted + "/kept.txt", "kept\n");
        ASSERT_TRUE(loop->unmount());
        if (c.countWrong) {
            ASSERT_EQ(std::system(("debugfs -w -R 'ssv free_blocks_count 1' " + loop->device() + " >/dev/null 2>&1").c_str()), 0);
            // Reads the count back to make sure that debugfs really stored the wrong value;
            // otherwise this pass would only repeat the one before.
            ASSERT_EQ(velmora_test::trimmed(velmora_test::command_output(
                          "dumpe2fs -h " + loop->device() + " 2>/dev/null | sed -n 's/^Free blocks: *//p'")),
                      "1");
        }
        const std::string before = blkidTag(loop->device(), "UUID");
        const ns::Dict result = call("initUUID:", ns::Dict{{"dev", loop->name()}});
        EXPECT_TRUE(result.empty()) << result.string("info").value_or("");
        const std::string after = blkidTag(loop->device(), "UUID");
        // Checked separately because an empty answer from blkid would also differ from the old
        // UUID.
        EXPECT_FALSE(after.empty());
        EXPECT_NE(after, before);
        EXPECT_EQ(blkidTag(loop->device(), "LABEL"), "Copied");
        loop.reset();
        // The -f option forces a full check even if the volume is marked clean, and -n keeps
        // e2fsck from mending anything that the request had left wrong.
        EXPECT_EQ(std::system(("e2fsck -fn " + image + " >/dev/null 2>&1").c_str()), 0) << "e2fsck after the new UUID";
        // Reads the file straight from the image, with no mount that could change the volume.
        EXPECT_EQ(velmora_test::command_output("debugfs -R 'cat /kept.txt' " + image + " 2>/dev/null"), "kept\n");
    }
}

TEST_F(HFSCommandsTest, AVolumeIsShrunkAndGrownByVlfsAndARefusedShrinkChangesNothing)
{
    velmora_test::writeFile(dir_.file("tools/vlfs"), velmora_test::readFile(VLFS_PROGRAM), 0755);
    hfs_test::scratch_dir images;
    newfs_hfs::format_options options;
    options.journaled = true;
    const std::string image = hfs_test::make_hfs_image(images, "v.img", 16 * kMiB, options);
    ASSERT_FALSE(image.empty());
    const std::string big = hfs_test::make_random_image(images, "big.bin", 5 * kMiB);
    ASSERT_EQ(hfs_test::run({hfs_test::hfsplus_check(), "addfiles", image, big}).status, 0);
    // The file as the checker returns it before any resize is the yardstick after every step,
    // including the refused one.
    const std::string contents = hfs_test::run({hfs_test::hfsplus_check(), "cat", image, "big.bin"}).out;
    // Has to come before startDaemon(), because vlfs works only for a parent that goes by the name
    // velmorad.
    runDaemonAsVelmorad();
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);

    struct Step {
        std::optional<std::uint64_t> size;  // none: grow to the device
        std::uint64_t device;               // the image's size while the command runs
        std::string error;                  // the end's "info", empty for success
        std::uint64_t blocks;               // the volume's blocks afterwards
    };
    // The steps build on each other. Blocks are 4096 bytes, so 16 MiB makes 4096 of them.
    // Shrinking to 4 MiB is refused because the 5 MiB file would not fit, and the count stays at
    // 4096. Shrinking to 10 MiB leaves 2560 blocks, and growing without a size fills the 24 MiB
    // device with 6144.
    const std::vector<Step> steps = {
        {4 * kMiB, 16 * kMiB, "The file system could not be resized.", 4096},
        {10 * kMiB, 16 * kMiB, "", 2560},
        {std::nullopt, 24 * kMiB, "", 6144},
    };
    for (const auto& step : steps) {
        // The image is sized before it is attached, so the loop device has the step's size from
        // the start. In the last step this extends the 10 MiB left by the shrink to 24 MiB.
        ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(step.device)), 0);
        // Taken after the truncate, so that for a refused step it differs later only if the resize
        // itself wrote something.
        const std::string before = digest(image);
        std::string why;
        auto loop = velmora_test::loop_device::attach(image, why);
        if (!loop) GTEST_SKIP() << why;
        ns::Dict request{{"dev", loop->name()}};
        if (step.size) request.set("size", static_cast<std::int64_t>(*step.size));
        auto task = runTask(proxy, "startResizeVolume:", request);
        ASSERT_FALSE(task->events.empty());
        // A reference into the recorded events, valid as long as task lives; it is still used
        // after the loop device is gone.
        const ns::Dict& end = task->events.back().dict;
        loop.reset();
        if (step.error.empty()) {
            // HFS+ keeps an alternate volume header 1024 bytes before the end of the volume, so
            // after a shrink the image has to end where the volume ends before the checker looks
            // at it.
            EXPECT_EQ(end.string("error"), std::optional<std::string>("")) << end.string("info").value_or("");
            // The partition is cut to the volume after a shrink.
            if (step.size) { ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(*step.size)), 0); }
            checked(image, "resized");
        } else {
            EXPECT_EQ(end.string("error"), std::optional<std::string>("failed"));
            EXPECT_NE(end.string("info").value_or("").find(step.error), std::string::npos) << ns::Value(end).description();
            EXPECT_EQ(end.int64("errCode"), 27);
            EXPECT_EQ(digest(image), before) << "a refused resize changed the volume";
        }
        // Applies to both outcomes: a refused step must still show the old block count, and the
        // large file must read back unchanged even where a shrink had to move its blocks.
        EXPECT_EQ(hfs_test::checker_info(image)["totalBlocks"], std::to_string(step.blocks));
        EXPECT_EQ(hfs_test::run({hfs_test::hfsplus_check(), "cat", image, "big.bin"}).out, contents);
    }
    // A size that is no whole number of bytes starts nothing.
    EXPECT_EQ(proxy->startCommand("startResizeVolume:", ns::Dict{{"dev", "loop0"}, {"size", "big"}},
                                  std::make_shared<Recorder>("x")),
              -1);
}

// vlfs resizes for velmorad alone and refuses any other parent with a
// status and no message: a daemon under another name gets that refusal,
// and it must reach the client as a failure, never as a resized volume.
TEST_F(HFSCommandsTest, AResizeTheToolRefusesWithoutAWordEndsAsAFailure)
{
    velmora_test::writeFile(dir_.file("tools/vlfs"), velmora_test::readFile(VLFS_PROGRAM), 0755);
    hfs_test::scratch_dir images;
    const std::string image = hfs_test::make_hfs_image(images, "v.img", 16 * kMiB, {});
    ASSERT_FALSE(image.empty());
    const std::string before = digest(image);
    // Unlike the previous test, this one does not call runDaemonAsVelmorad(), and that alone
    // provokes the refusal.
    startDaemon();  // the test build under its own name
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << why;
    // The previous test shrinks a 16 MiB volume to 10 MiB with a 5 MiB file on it, so the size
    // cannot be the reason for the failure here.
    auto task = runTask(proxy, "startResizeVolume:", ns::Dict{{"dev", loop->name()}, {"size", std::int64_t{10 * kMiB}}});
    ASSERT_FALSE(task->events.empty());
    const ns::Dict& end = task->events.back().dict;
    loop.reset();
    EXPECT_EQ(end.string("error"), std::optional<std::string>("failed")) << ns::Value(end).description();
    // The tool gives no message in this case, so the text has to be supplied on the way to the
    // client.
    EXPECT_NE(end.string("info").value_or("").find("could not be resized"), std::string::npos)
        << ns::Value(end).description();
    EXPECT_EQ(end.int64("errCode"), ENOTCONN);
    EXPECT_EQ(digest(image), before);
    // The full 16 MiB at 4096 bytes a block, so the volume kept its size.
    EXPECT_EQ(hfs_test::checker_info(image)["totalBlocks"], "4096");
}

} // namespace
