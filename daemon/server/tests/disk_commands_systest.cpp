// The disk tool requests end to end: the test build of velmorad runs the
// real vlscan, vlse and vldupe on loop devices (over the faulty device where
// bad blocks are wanted) and the reports reach this process through the
// helper proxy as they reach the application.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "daemon/server/command_server.h"
#include "platform/foundation/plist.h"
#include "testing/faulty_device/faulty_device_client.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/run_as_user.h"
#include "daemon/server/tests/support/disk_init_tools.h"
#include "daemon/server/tests/support/velmorad_fixture.h"

namespace {

using namespace velmorad_test;

// The unit in which a scan counts: current and max in its reports are numbers of such blocks,
// while addr is in bytes.
constexpr std::uint64_t kBlock = 512;

// The fixture for the disk requests. It puts the tools in place before a test starts the daemon;
// the daemon, the loop devices and the images are each test's own affair, as their order differs
// from test to test.
class DiskCommandsTest : public VelmoradTest {
protected:
    void SetUp() override
    {
        VelmoradTest::SetUp();
        // The base SetUp may have skipped the test, which does not stop this function by itself.
        if (IsSkipped()) return;
        // The daemon starts the suite's tools from its tools folder.
        installTools(dir_.file("tools/"), {{"vlscan", VLSCAN_PROGRAM},
                                           {"vlse", VLSE_PROGRAM},
                                           {"vldupe", VLDUPE_PROGRAM},
                                           {"fsck_exfat", FSCK_EXFAT_PROGRAM},
                                           {"fsck_msdos", FSCK_MSDOS_PROGRAM},
                                           {"fsck_apfs", FSCK_APFS_PROGRAM},
                                           {"fsck_hfs", FSCK_HFS_PROGRAM}});
        installDiskInitTools(dir_.file("tools/"));
    }

    // Starts a request and waits for its end; the task's reports.
    std::shared_ptr<Recorder> run(const std::shared_ptr<VLHelperProxy>& proxy, const char* selector,
                                  const ns::Dict& request, std::chrono::milliseconds limit = 30000ms)
    {
        // The limit covers the whole request, from its start to its end report.
        return runTask(proxy, selector, request, limit);
    }
};

TEST_F(DiskCommandsTest, AScanOfAFaultyDiskReportsEachBadBlockAtOnceAndThrottlesTheRest)
{
    // 4 MiB are 8192 blocks of 512 bytes, the max that each progress report must name.
    const std::uint64_t size = 4 << 20;
    const std::string image = dir_.file("disk.img");
    velmora_test::writeFile(image, randomBytes(size, 1));
    std::string why;
    auto faulty = FaultyDevice::start(image, why);
    if (!faulty) GTEST_SKIP() << why;
    // One bad block in the second MiB, two neighbours near the end.
    const std::set<std::uint64_t> bad = {2048 + 5, 6144 + 7, 6144 + 8};
    // The device takes byte offsets and lengths: block 2053 begins at 1051136. The second command
    // covers 1024 bytes from block 6151 on, which makes 6151 and 6152 bad together.
    ASSERT_TRUE(faulty->command("fail " + std::to_string(2053 * kBlock) + " 512"));
    ASSERT_TRUE(faulty->command("fail " + std::to_string(6151 * kBlock) + " 1024"));
    auto loop = velmora_test::loop_device::attach(faulty->disk_path(), why);
    if (!loop) GTEST_SKIP() << why;
    // Small transfers make the tool print many chunk records a second.
    std::ofstream("/sys/class/block/" + loop->name() + "/queue/max_sectors_kb") << "8";
    // Read back because a failed write through the stream above would go unnoticed. At 8 KiB a
    // transfer covers 16 blocks, so the 4 MiB take at least 512 of them, plenty for the throttling
    // to show.
    ASSERT_EQ(velmora_test::readFile("/sys/class/block/" + loop->name() + "/queue/max_sectors_kb"), "8\n");
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);

    const auto began = std::chrono::steady_clock::now();
    auto task = run(proxy, "startScan:", ns::Dict{{"dev", loop->name()}});
    // The cast cuts off the fraction, so a scan of 2.9 seconds counts as 2. The bound at the end
    // of the test adds 2 to make up for this and for the second the scan began in.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    ASSERT_FALSE(task->events.empty());
    EXPECT_EQ(task->events.back().kind, "end");
    EXPECT_EQ(task->events.back().dict.string("error").value_or(""), "") << ns::Value(task->events.back().dict).description();
    std::set<std::uint64_t> reportedBad;
    std::size_t chunkReports = 0;
    bool reachedEnd = false;
    // Stops before the last event, which is the end report and has been checked already.
    for (std::size_t i = 0; i + 1 < task->events.size(); ++i) {
        const ns::Dict& d = task->events[i].dict;
        EXPECT_EQ(task->events[i].kind, "progress");
        EXPECT_EQ(d.uint64("max"), size / kBlock);
        EXPECT_EQ(d.string("$uid$"), "task");
        // Three kinds of progress are told apart: a bad block carries info, the chunk that reaches
        // the end has current equal to max, and the rest are the chunk reports subject to the
        // throttle. Bad blocks and the final chunk are left out of that count.
        if (d.contains("info")) {
            EXPECT_EQ(d.string("info"), "BAD");
            // A report without a position falls back to block 0, which is not among the bad ones
            // and so fails the comparison of the sets.
            const std::uint64_t block = d.uint64("current").value_or(0);
            EXPECT_EQ(d.uint64("addr"), block * kBlock);
            // The set would hide a repeated block, so the result of the insertion is checked here.
            // Block 2053 must come with the address 1051136.
            EXPECT_TRUE(reportedBad.insert(block).second) << "block " << block << " reported twice";
        } else if (d.uint64("current") == size / kBlock) {
            reachedEnd = true;
        } else {
            ++chunkReports;
        }
    }
    EXPECT_EQ(reportedBad, bad);
    EXPECT_TRUE(reachedEnd) << "the chunk that reaches the last block is always reported";
    // At most one chunk report a second: one per second the scan took, and
    // one for the second it began in.
    EXPECT_LE(chunkReports, static_cast<std::size_t>(seconds.count()) + 2);
}

TEST_F(DiskCommandsTest, AScanThatCannotStartEndsWithTheToolsErrorAndNamesOnlyKnownDisks)
{
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    // No device: the tool refuses, and the end says it never started.
    auto task = run(proxy, "startScan:", ns::Dict{});
    // Unlike the refusals further down, a request without a device is accepted and its failure
    // arrives as an end report. The 22 in its text is EINVAL.
    ASSERT_FALSE(task->events.empty());
    const ns::Dict& end = task->events.back().dict;
    EXPECT_EQ(task->events.back().kind, "end");
    EXPECT_EQ(end.string("error"), "failed");
    EXPECT_EQ(end.string("info"), "Drive path not supplied. (22)");
    EXPECT_EQ(end.get("not_started"), ns::Value(true));
    // Anything but a disk the kernel knows is refused before a tool runs.
    for (const char* dev : {"../../etc/passwd", "no-such-disk", "", "/dev/null"}) {
        // These requests are turned down by startCommand itself with -1, so this recorder is not
        // waited on.
        auto refused = std::make_shared<Recorder>("x");
        EXPECT_EQ(proxy->startCommand("startScan:", ns::Dict{{"dev", dev}}, refused), -1) << dev;
        EXPECT_EQ(proxy->startCommand("startShred:", ns::Dict{{"dev", dev}, {"numpasses", 0}}, refused), -1) << dev;
        // The copy gets the unknown name both as its source and as its target.
        EXPECT_EQ(proxy->startCommand("startDuplicateDisk:", ns::Dict{{"dev", dev}, {"destdev", dev}}, refused), -1)
            << dev;
    }
}

TEST_F(DiskCommandsTest, EraseOfADeviceWritesEveryBlockOfEachPass)
{
    // Small enough to be read back whole after each erase.
    const std::uint64_t size = 2 << 20;
    const std::string image = dir_.file("erase.img");
    velmora_test::writeFile(image, randomBytes(size, 2));
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << why;
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    // The count asked for and the count reported can differ: 0 passes asked for still means one
    // pass, which writes zeros.
    struct Case {
        int numpasses;
        std::int64_t passes;
    };
    for (const Case c : {Case{0, 1}, Case{3, 3}}) {
        // Filled with known bytes again, so that zeros left by the first case cannot pass for the
        // work of the second.
        velmora_test::writeFile(image, randomBytes(size, 3));
        auto task = run(proxy, "startShred:", ns::Dict{{"dev", loop->name()}, {"numpasses", c.numpasses}});
        ASSERT_FALSE(task->events.empty());
        EXPECT_EQ(task->events.back().kind, "end");
        EXPECT_EQ(task->events.back().dict.string("error"), "") << task->events.back().dict.string("info").value_or("");
        // Kept over the whole request and not reset between passes, so a position that starts
        // again from 0 with a new pass fails the test.
        std::uint64_t last = 0;
        for (std::size_t i = 0; i + 1 < task->events.size(); ++i) {
            const ns::Dict& d = task->events[i].dict;
            EXPECT_EQ(d.int64("totalpasses"), c.passes);
            // Reports without a position are allowed, but they too must name the right number of
            // passes.
            if (!d.contains("current")) continue;
            const std::uint64_t current = d.uint64("current").value_or(0);
            EXPECT_GE(current, last) << "the position runs forward across passes";
            EXPECT_LE(current, d.uint64("max").value_or(0));
            last = current;
        }
        // The backing file is read whole and its size checked first, since an erase must neither
        // shorten nor extend it.
        const std::string after = velmora_test::readFile(image);
        ASSERT_EQ(after.size(), size);
        // The single zero pass has a result that can be compared byte for byte. After three passes
        // the contents are not predicted; the test only asks that the first 4096 bytes of the old
        // data, made again from the same seed, occur nowhere.
        if (c.numpasses == 0)
            EXPECT_EQ(after, std::string(size, '\0'));
        else
            EXPECT_EQ(after.find(randomBytes(size, 3).substr(0, 4096)), std::string::npos);
    }
}

TEST_F(DiskCommandsTest, EraseOfFilesRemovesThemAndOfFreeSpaceKeepsTheVolumesFiles)
{
    std::string why;
    auto loop = mountExt4Volume("mnt", 8, why);
    if (!loop) GTEST_SKIP() << why;
    const std::string mount = dir_.file("mnt");
    const std::string keep = mount + "/keep";
    // Kept in memory to compare with the file after the free space around it has been overwritten.
    const std::string kept = randomBytes(100000, 4);
    velmora_test::writeFile(keep, kept);
    ::mkdir((mount + "/folder").c_str(), 0755);
    velmora_test::writeFile(mount + "/folder/a", randomBytes(70000, 5));
    velmora_test::writeFile(mount + "/b", randomBytes(3000, 6));
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);

    // One request names a folder that still holds a file and a plain file beside it, so the erase
    // has to descend as well as remove what it is given.
    auto files = run(proxy, "startShred:",
                     ns::Dict{{"fspaths", ns::Array{ns::Value(mount + "/folder"), ns::Value(mount + "/b")}},
                              {"numpasses", 1}});
    ASSERT_FALSE(files->events.empty());
    EXPECT_EQ(files->events.back().dict.string("error"), "") << files->events.back().dict.string("info").value_or("");
    // Each path is collected from the reports that name one. Only the plain file is looked for, as
    // the reports may name a folder's contents in their own way.
    std::set<std::string> announced;
    for (const auto& e : files->events)
        if (auto path = e.dict.string("fspath")) announced.insert(*path);
    EXPECT_TRUE(announced.count(mount + "/b"));
    struct stat st {};
    // lstat must fail for both, which shows that the names themselves are gone and not just the
    // contents.
    EXPECT_NE(::lstat((mount + "/b").c_str(), &st), 0);
    EXPECT_NE(::lstat((mount + "/folder").c_str(), &st), 0);

    // The request names the device, not the folder it is mounted on. With 0 passes the free space
    // is overwritten once.
    auto free = run(proxy, "startShred:", ns::Dict{{"dev", loop->name()}, {"freeSpace", "YES"}, {"numpasses", 0}});
    ASSERT_FALSE(free->events.empty());
    EXPECT_EQ(free->events.back().dict.string("error"), "") << free->events.back().dict.string("info").value_or("");
    EXPECT_EQ(velmora_test::readFile(keep), kept);
    // Nothing of the erase is left on the volume.
    std::set<std::string> names;
    // The names at the top of the volume are compared exactly, so a filler file left behind would
    // show. The lost+found folder comes from the making of the ext4 volume.
    for (const auto& entry : std::filesystem::directory_iterator(mount)) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"keep", "lost+found"}));
    // A disk with no mounted volume has no free space to erase.
    const std::string other = dir_.file("other.img");
    velmora_test::writeFile(other, std::string(1 << 20, '\0'));
    // Attached but not mounted. The kernel knows this disk, so the refusals that follow are not
    // those of an unknown name.
    auto unmounted = velmora_test::loop_device::attach(other, why);
    ASSERT_TRUE(unmounted) << why;
    auto task = std::make_shared<Recorder>("x");
    EXPECT_EQ(proxy->startCommand("startShred:", ns::Dict{{"dev", unmounted->name()}, {"freeSpace", "YES"}}, task), -1);
    // The user pattern needs its value.
    EXPECT_EQ(proxy->startCommand("startShred:", ns::Dict{{"dev", unmounted->name()}, {"numpasses", 99}}, task), -1);
}

TEST_F(DiskCommandsTest, OnlyWhatTheClientCouldWriteAndRemoveMayBeErased)
{
    // The ids of an unprivileged user, the client on whose behalf the paths are judged. The test
    // itself runs as root, which the chown calls need.
    constexpr uid_t user = 65534;
    const std::string home = dir_.file("home");
    ::mkdir(home.c_str(), 0755);
    ASSERT_EQ(::chown(home.c_str(), user, user), 0);
    ::mkdir((home + "/sub").c_str(), 0755);
    ASSERT_EQ(::chown((home + "/sub").c_str(), user, user), 0);
    velmora_test::writeFile(home + "/own", "x", 0644);
    ASSERT_EQ(::chown((home + "/own").c_str(), user, user), 0);
    // The user could remove this file, since the folder is the user's, but could not overwrite it.
    // Erasing needs both.
    velmora_test::writeFile(home + "/roots", "x", 0644); // root's, in the user's folder
    // The opposite case: anyone may write the file, but only the owner of the folder may remove
    // it.
    velmora_test::writeFile(dir_.file("secret"), "x", 0666); // writable, in root's folder
    ASSERT_EQ(::symlink((home + "/own").c_str(), (home + "/link").c_str()), 0);
    ASSERT_EQ(::chown((home + "/link").c_str(), user, user), 0);
    // Leads to the user's own folder, so that a path can end in a file the user may erase and
    // still pass through a link on its way.
    ASSERT_EQ(::symlink(home.c_str(), dir_.file("linkedhome").c_str()), 0);
    // A folder of the user's holding a file of root's, deeper down: the
    // folder is the user's to remove, its file not the user's to overwrite.
    for (const char* folder : {"/mixed", "/mixed/deeper", "/clean", "/clean/deeper"}) {
        ::mkdir((home + folder).c_str(), 0755);
        // The list names each folder before the one inside it, as mkdir makes a single level. Its
        // result is not looked at, but a folder that was not made fails here.
        ASSERT_EQ(::chown((home + folder).c_str(), user, user), 0);
    }
    // Written by root and left so. One such file two levels down is enough to refuse the whole of
    // /mixed.
    velmora_test::writeFile(home + "/mixed/deeper/roots", "x", 0644);
    velmora_test::writeFile(home + "/clean/deeper/own", "x", 0644);
    // The same layout as /mixed with the file handed to the user, so that the owner of the
    // innermost file decides between the two answers.
    ASSERT_EQ(::chown((home + "/clean/deeper/own").c_str(), user, user), 0);
    ASSERT_EQ(::symlink("/etc/passwd", (home + "/clean/deeper/link").c_str()), 0);  // removed, never followed
    // Apart from ownership, the form of the path counts: a relative path, one with a .. in it, one
    // with a trailing slash and the root folder are all refused, even where they lead to the
    // user's own file.
    const std::vector<std::pair<std::string, bool>> cases = {
        {home + "/own", true},
        {home + "/sub", true},
        {home + "/mixed", false},
        {home + "/clean", true},
        {home + "/roots", false},
        {dir_.file("secret"), false},
        {home + "/link", false},
        {dir_.file("linkedhome") + "/own", false},
        {home + "/sub/../own", false},
        {home + "/missing", false},
        {"relative/own", false},
        {home + "/own/", false},
        {"/", false},
    };
    // The function is called directly with the client's user and group ids; no daemon is started
    // in this test.
    for (const auto& [path, allowed] : cases) EXPECT_EQ(VLClientMayErase(path, user, user), allowed) << path;
    // Root may erase what it owns.
    EXPECT_TRUE(VLClientMayErase(home + "/roots", 0, 0));
}

TEST_F(DiskCommandsTest, ACopyAsksTheClientAboutABadBlockAndSkipsTheRestWhenTold)
{
    const std::uint64_t size = 4 << 20;
    const std::string source = dir_.file("source.img");
    const std::string bytes = randomBytes(size, 7);
    velmora_test::writeFile(source, bytes);
    const std::string target = dir_.file("target.img");
    std::string why;
    auto faulty = FaultyDevice::start(source, why);
    if (!faulty) GTEST_SKIP() << why;
    // Whole pages: the loop device reads its backing file through the page
    // cache, so a bad range there spoils the page that holds it.
    constexpr std::uint64_t kPage = 4096;
    // The offsets are 1048576 + 8192 = 1056768 and 3145728 + 12288 = 3158016, both multiples of
    // 4096. They lie 2 MiB apart, so the second cannot belong to the same read error as the first.
    const std::uint64_t first = (1 << 20) + 2 * kPage;
    const std::uint64_t second = (3 << 20) + 3 * kPage;
    ASSERT_TRUE(faulty->command("fail " + std::to_string(first) + " " + std::to_string(kPage)));
    ASSERT_TRUE(faulty->command("fail " + std::to_string(second) + " " + std::to_string(kPage)));
    auto from = velmora_test::loop_device::attach(faulty->disk_path(), why);
    if (!from) GTEST_SKIP() << why;
    // The daemon is started once and serves both answers; the source stays attached throughout,
    // while the target is made anew for each.
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);

    // What the client replies to the prompt: whether to skip this block, and whether to skip the
    // later ones without asking.
    struct Answer {
        const char* name;
        bool skip;
        bool skipAll;
    };
    for (const Answer a : {Answer{"skip all", true, true}, Answer{"refuse", false, false}}) {
        // Filled with a byte other than zero, so that zeros found in the skipped pages must have
        // been written by the copy.
        velmora_test::writeFile(target, std::string(size, '\x55'));
        auto to = velmora_test::loop_device::attach(target, why);
        ASSERT_TRUE(to) << why;
        auto task = std::make_shared<Recorder>("copy");
        // A positive serial means that the request was accepted. The reply to the prompt has to
        // carry it, which is how the answer finds its command.
        const std::int32_t serial =
            proxy->startCommand("startDuplicateDisk:", ns::Dict{{"dev", from->name()}, {"destdev", to->name()}}, task);
        ASSERT_GT(serial, 0) << a.name;
        // Gathers the addresses afresh from the events at each call, so the same helper serves for
        // waiting and for the checks before and after the reply.
        auto prompts = [&] {
            std::vector<std::uint64_t> out;
            for (const auto& e : task->events)
                if (e.dict.string("name") == "BADBLK") out.push_back(e.dict.uint64("addr").value_or(0));
            return out;
        };
        // Also stops when the task has ended, so that a copy which fails before it asks is seen at
        // once and not after the full 30 seconds.
        ASSERT_TRUE(runUntil([&] { return !prompts().empty() || task->ended(); }, 30000ms)) << a.name;
        ASSERT_EQ(prompts(), std::vector<std::uint64_t>{first}) << a.name;
        // The copy stands still at the first bad block until this reply, which names the prompt it
        // answers and gives both choices.
        proxy->respondToPrompt(ns::Dict{{"cmdserial", serial}, {"name", "BADBLK"}, {"SKIPBLK", a.skip},
                                        {"ASKIPBLK", a.skipAll}});
        ASSERT_TRUE(runUntil([&] { return task->ended(); }, 30000ms)) << a.name;
        // The second bad block is never put to the client.
        EXPECT_EQ(prompts(), std::vector<std::uint64_t>{first}) << a.name;
        const ns::Dict& end = task->events.back().dict;
        EXPECT_EQ(task->events.back().kind, "end");
        if (a.skip) {
            EXPECT_EQ(end.string("error"), "") << end.string("info").value_or("");
            // The end report repeats the choice to skip all.
            EXPECT_EQ(end.get("ASKIPBLK"), ns::Value(true));
            // The copy goes on past both bad pages and leaves 4096 zeros in the place of each; all
            // other bytes must equal the source.
            std::string expected = bytes;
            expected.replace(first, kPage, std::string(kPage, '\0'));
            expected.replace(second, kPage, std::string(kPage, '\0'));
            // The loop device is detached before its backing file is read, so that what was
            // written to the device has reached the file.
            to.reset();
            // A plain truth check, since EXPECT_EQ would print 4 MiB of binary data on a
            // difference.
            EXPECT_TRUE(velmora_test::readFile(target) == expected) << "the copy differs from the source";
        } else {
            // A refusal ends the copy with the error it asked about: the offset is the 1056768 of
            // the first bad page, and the 5 is EIO.
            EXPECT_EQ(end.string("error"), "failed");
            EXPECT_EQ(end.string("type"), "s");
            EXPECT_EQ(end.string("info"), "A source read error occurred at offset " + std::to_string(first) + ". (5)");
        }
    }
}

// Runs a command through the shell and returns its exit status, or -1 when it did not exit
// normally. The redirection is put at the end of the text, so in a chain joined by && it silences
// only the last command.
int shellStatus(const std::string& command)
{
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(DiskCommandsTest, ADamagedVolumeFailsItsCheckUntilARepairMendsIt)
{
    // One kind of damage and the way back from it. The type is the file system's number in the
    // request. The bytes are a std::string because some of them are NULs, which a plain C string
    // would end at.
    struct Case {
        const char* name;
        int type;
        const char* make;      // with %s for the image
        std::uint64_t offset;  // bytes the damage overwrites
        std::string bytes;
        const char* oracle;    // the Linux tool's verify, with %s
        const char* mend = "startFsckRepair:";
    };
    // The damage is placed by the layout of each file system. For HFS+ the volume header starts at
    // byte 1024 and its free-block count lies 48 bytes in, at 1072; the four bytes written make
    // that count 5. For exFAT, sector 11 begins at byte 5632.
    const std::vector<Case> cases = {
        // The second FAT differs from the first.
        {"fat", 10, "truncate -s 4M %s && mkfs.fat %s", 7 * 512 + 8, "\x34\x12", "fsck.fat -n %s"},
        // The boot region's checksum sector is overwritten.
        {"exfat", 13, "truncate -s 8M %s && mkfs.exfat %s", 11 * 512, std::string(16, '\xde'), "fsck.exfat -n %s"},
        // The volume header's free-block count is wrong.
        {"hfs", 4, "truncate -s 8M %s && " NEWFS_HFS_PROGRAM " -J %s >/dev/null", 1024 + 48, std::string("\0\0\0\5", 4),
         VELMORA_ORACLES "/hfsplus-check check %s"},
        // The same, mended by a rebuild of the catalog (which repairs
        // after it).
        {"hfs-rebuild", 4, "truncate -s 8M %s && " NEWFS_HFS_PROGRAM " -J %s >/dev/null", 1024 + 48,
         std::string("\0\0\0\5", 4), VELMORA_ORACLES "/hfsplus-check check %s", "startFsckRebuild:"},
    };
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    for (const auto& c : cases) {
        const std::string image = dir_.file(std::string(c.name) + ".img");
        // Replaces every %s, as the making commands name the image twice, once for truncate and
        // once for the formatter. The search goes on from the place of the last replacement.
        auto with = [&](std::string text) {
            for (auto at = text.find("%s"); at != std::string::npos; at = text.find("%s", at))
                text.replace(at, 2, image);
            return text;
        };
        // A missing formatter skips the whole test, including the cases still to come.
        if (shellStatus(with(c.make)) != 0) GTEST_SKIP() << "cannot make " << c.name;
        {
            // Opened for reading and writing so that the image is not truncated. The enclosing
            // block closes the stream, and with it flushes the damage, before the checker reads
            // the file.
            std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(c.offset));
            f.write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
        }
        // Without this the test could pass on damage that no tool notices, and the failed check
        // expected next would mean nothing.
        ASSERT_NE(shellStatus(with(c.oracle)), 0) << c.name << ": the damage was not seen";
        std::string why;
        auto loop = velmora_test::loop_device::attach(image, why);
        if (!loop) GTEST_SKIP() << why;
        const ns::Dict request{{"dev", loop->name()}, {"type", c.type}};

        auto check = run(proxy, "startFsckCheck:", request);
        ASSERT_FALSE(check->events.empty());
        // A reference into the recorder's events, valid as long as the recorder is held by check.
        const ns::Dict& failed = check->events.back().dict;
        EXPECT_EQ(failed.string("error"), "failed") << c.name;
        EXPECT_EQ(failed.int64("errCode"), 8) << c.name;
        // Besides the end report, some event on the way must say that the checker itself reported
        // a failure. One such event is enough.
        bool sawFail = false;
        for (const auto& e : check->events)
            sawFail |= e.dict.string("error") == "fsck_fail" && e.dict.string("type") == "fsck";
        EXPECT_TRUE(sawFail) << c.name;

        // The same request goes to the repair or, in the last case, to the rebuild, both of which
        // must end without an error.
        auto repair = run(proxy, c.mend, request);
        ASSERT_FALSE(repair->events.empty());
        EXPECT_EQ(repair->events.back().dict.string("error"), "") << c.name;
        // The device is given up first, so that the independent checker reads an image to which
        // the repair has been written out.
        loop.reset();
        EXPECT_EQ(shellStatus(with(c.oracle)), 0) << c.name << ": still damaged after the repair";

        loop = velmora_test::loop_device::attach(image, why);
        ASSERT_TRUE(loop) << why;
        // The request is built again because the image may have come back under another loop
        // device name.
        auto again = run(proxy, "startFsckCheck:", ns::Dict{{"dev", loop->name()}, {"type", c.type}});
        ASSERT_FALSE(again->events.empty());
        EXPECT_EQ(again->events.back().dict.string("error"), "") << c.name;
        // A clean check leaves the code out altogether; it does not report a 0.
        EXPECT_FALSE(again->events.back().dict.contains("errCode")) << c.name;
    }
}

TEST_F(DiskCommandsTest, ACheckersFailureMessageOrStatusIsNeverAPass)
{
    const std::string image = dir_.file("blank.img");
    velmora_test::writeFile(image, std::string(1 << 20, '\0'));
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << why;
    // A checker whose failure message is followed by a clean status, and a
    // quick check that prints its steps and exits 1.
    const std::string fail =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
        "<key>fsck_msg_type</key><string>FAIL</string>"
        "<key>fsck_msg_string</key><string>The volume cannot be checked: it is encrypted.</string></dict></plist>";
    // Replaces the checker that SetUp installed. The message is put between single quotes for the
    // shell, so its text must not contain one.
    velmora_test::fake_tool(dir_, "tools/fsck_apfs", "printf '%s\\n' '" + fail + "'; exit 0");
    velmora_test::fake_tool(dir_, "tools/vlfs", "echo CK,PROGRESS,Checking catalog; exit 1");
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    // Type 15 is checked with fsck_apfs. The script exits with 0, so the failure can come only
    // from its message, whose text must reach the client unchanged.
    auto apfs = run(proxy, "startFsckCheck:", ns::Dict{{"dev", loop->name()}, {"type", 15}});
    ASSERT_FALSE(apfs->events.empty());
    EXPECT_EQ(apfs->events.back().dict.string("error"), "failed");
    EXPECT_EQ(apfs->events.back().dict.string("info"), "The volume cannot be checked: it is encrypted.");

    // With minimalCheck an HFS+ volume goes to vlfs and not to fsck_hfs. Here it is the other way
    // round: the output reads like ordinary progress and only the exit status 1 tells of the
    // failure.
    auto quick = run(proxy, "startFsckCheck:", ns::Dict{{"dev", loop->name()}, {"type", 4}, {"minimalCheck", true}});
    // At least a progress report and the end report, so that front and back below are different
    // events.
    ASSERT_GE(quick->events.size(), 2u);
    EXPECT_EQ(quick->events.front().dict.string("info"), "Checking catalog");
    EXPECT_EQ(quick->events.back().dict.string("error"), "failed");
    EXPECT_EQ(quick->events.back().dict.int64("errCode"), 1);

    // Types without a checker, and a rebuild outside the HFS family, start nothing.
    auto task = std::make_shared<Recorder>("x");
    EXPECT_EQ(proxy->startCommand("startFsckCheck:", ns::Dict{{"dev", loop->name()}, {"type", 16}}, task), -1);
    // Type 13 does have a checker, as the repair test shows, so it is the rebuild that is refused
    // here. The next request has a valid type and is refused for its device name.
    EXPECT_EQ(proxy->startCommand("startFsckRebuild:", ns::Dict{{"dev", loop->name()}, {"type", 13}}, task), -1);
    EXPECT_EQ(proxy->startCommand("startFsckCheck:", ns::Dict{{"dev", "../sda"}, {"type", 13}}, task), -1);
}

// Returns what a command prints on its standard output, without the newlines at the end. A command
// that cannot be started gives an empty string, and its exit status is not reported.
std::string commandOutput(const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        // A line longer than the buffer arrives in several pieces, which are joined again as they
        // are appended.
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST_F(DiskCommandsTest, AFormatMakesTheRequestedFileSystemAndAnUnknownTypeTouchesNothing)
{
    // The name is what the client asks for, the label what the formatter is expected to make of
    // it. An empty label means that it is not compared.
    struct Case {
        int type;
        const char* name;
        const char* blkidType;
        const char* label;
        std::string oracle; // with %s for the image
        std::uint64_t size;
    };
    // FAT drops the colon, the dot and the star and turns the rest into capitals, so my:disk.name*
    // becomes MYDISKNAME. The exFAT name is cut to 11 characters: Twenty characters!!! becomes
    // Twenty char.
    const std::vector<Case> cases = {
        {4, "Velmora HD", "hfsplus", "Velmora HD", std::string(VELMORA_ORACLES) + "/hfsplus-check check %s", 32 << 20},
        {10, "my:disk.name*", "vfat", "MYDISKNAME", "fsck.fat -n %s", 64 << 20},
        {13, "Twenty characters!!!", "exfat", "Twenty char", "fsck.exfat -n %s", 32 << 20},
        {15, "Mac", "apfs", "", "apfsck %s", 128 << 20},
    };
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    for (const auto& c : cases) {
        const std::string image = dir_.file("format" + std::to_string(c.type) + ".img");
        velmora_test::writeFile(image, "");
        // Extends an empty file to its full size without writing data, so even the 128 MiB image
        // takes little room until it is formatted.
        ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(c.size)), 0);
        std::string why;
        auto loop = velmora_test::loop_device::attach(image, why);
        if (!loop) GTEST_SKIP() << why;
        // A format is a direct call with a reply, not a command with reports and an end, so the
        // result is read from the reply itself.
        const auto reply = proxyConnection_->call(
            "volumeInit:", {ns::Value(ns::Dict{{"dev", loop->name()}, {"type", c.type}, {"name", c.name}})});
        // Here ok only says that the call was answered; whether the format worked is told by the
        // error in the result, which is empty on success.
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.result["error"].stringValue(), "") << c.type << ": " << reply.result["info"].stringValue();
        // With -p blkid probes the device itself and does not answer from its cache, which could
        // still describe an earlier loop device of the same name.
        EXPECT_EQ(commandOutput("blkid -p -o value -s TYPE " + loop->device()), c.blkidType) << c.type;
        if (*c.label) {
            EXPECT_EQ(commandOutput("blkid -p -o value -s LABEL " + loop->device()), c.label) << c.type;
        }
        // The checkers read the image once the loop device is gone.
        loop.reset();
        std::string oracle = c.oracle;
        oracle.replace(oracle.find("%s"), 2, image);
        // On a failure the checker is run a second time for its output, as shellStatus discards
        // it.
        EXPECT_EQ(shellStatus(oracle), 0) << oracle << ": " << commandOutput(oracle + " 2>&1");
    }
    // A type without a formatter is refused before anything is written.
    const std::string image = dir_.file("keep.img");
    // Kept to compare with the device after all the refused formats that follow, those of unknown
    // types and the one without its tool.
    const std::string bytes = randomBytes(1 << 20, 9);
    velmora_test::writeFile(image, bytes);
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    ASSERT_TRUE(loop) << why;
    // The request gives no name either, yet the reason in the reply is the type.
    for (int type : {14, 16, -1}) {
        const auto reply =
            proxyConnection_->call("volumeInit:", {ns::Value(ns::Dict{{"dev", loop->name()}, {"type", type}})});
        EXPECT_EQ(reply.result["error"].stringValue(), "failed");
        EXPECT_EQ(reply.result["info"].stringValue(), "Unsupported format");
    }
    // A formatter missing from the tools folder: refused with its reason,
    // never answered as made, and the device keeps every byte.
    ASSERT_EQ(::unlink(dir_.file("tools/newfs_msdos").c_str()), 0);
    // Type 10 was formatted successfully above, so the tool just removed is what makes the
    // difference.
    const auto reply =
        proxyConnection_->call("volumeInit:", {ns::Value(ns::Dict{{"dev", loop->name()}, {"type", 10}, {"name", "NONE"}})});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.result["error"].stringValue(), "failed");
    // A search backwards from position 0 can match only at the start, so the text must begin with
    // ERROR,2, where 2 is ENOENT. What follows the second comma is left open.
    EXPECT_EQ(reply.result["info"].stringValue().rfind("ERROR," + std::to_string(ENOENT) + ",", 0), 0u)
        << reply.result["info"].stringValue();
    // Detached before the file is compared, so that a write still held by the device would be
    // seen.
    loop.reset();
    EXPECT_TRUE(velmora_test::readFile(image) == bytes) << "the device was changed";
}

} // namespace

// A block copy into an image file runs for the client: vldupe opens and
// creates the file with the client's ids, so the image is the client's,
// a folder the client may not write is refused, no link on the way is
// followed, and an image on the drive being copied is refused before it
// is made.
TEST_F(DiskCommandsTest, ACopyIntoAnImageFileIsWrittenAsTheClientAndNeverThroughALink)
{
    // The client runs with these ids, while the daemon and the preparations below run as root.
    constexpr uid_t kNobody = 65534;
    // An empty path means that the client program cannot be made available to the user, and the
    // test is skipped with the reason.
    const std::string client = userClient();
    if (client.empty()) GTEST_SKIP() << forUser_.why();
    const std::string bytes = randomBytes(2 << 20, 9);
    velmora_test::writeFile(dir_.file("source.img"), bytes);
    std::string why;
    auto source = velmora_test::loop_device::attach(dir_.file("source.img"), why);
    if (!source) GTEST_SKIP() << why;
    // A volume being copied, mounted read-only (a copy of a volume mounted
    // for writing is refused for that reason first).
    const std::string volumeImage = dir_.file("volume.img");
    // A second source with a file system of its own, needed for the case where the image would lie
    // on the volume being copied.
    velmora_test::writeFile(volumeImage, std::string(8 << 20, '\0'));
    if (shellStatus("mkfs.ext4 -q -F " + volumeImage) != 0) GTEST_SKIP() << "no mkfs.ext4";
    auto volume = velmora_test::loop_device::attach(volumeImage, why);
    ASSERT_TRUE(volume) << why;
    const std::string mounted = dir_.file("mounted");
    ::mkdir(mounted.c_str(), 0755);
    if (::mount(volume->device().c_str(), mounted.c_str(), "ext4", MS_RDONLY, nullptr) != 0)
        GTEST_SKIP() << "ext4 mount refused";
    mounts_.push_back(mounted);

    const std::string images = makeFolders("images", kNobody);
    // Anyone may write this file, so its permissions would not stop a copy that followed the link
    // to it. Only the refusal of the link itself keeps the contents.
    velmora_test::writeFile(dir_.file("victim"), "root's file", 0666);
    ASSERT_EQ(::symlink(dir_.file("victim").c_str(), (images + "/link.img").c_str()), 0);
    // lchown changes the owner of the link and not of the file it points to, so the link is the
    // client's and the file stays root's.
    ASSERT_EQ(::lchown((images + "/link.img").c_str(), kNobody, kNobody), 0);
    // Leads to a folder the client may write, so the refusal of a path through it must come from
    // the link and not from missing rights.
    ASSERT_EQ(::symlink(images.c_str(), dir_.file("linked").c_str()), 0);
    // Has to be set before the daemon is started, as it becomes part of its command line.
    extraDaemonArgs_ = {"--administrator", std::to_string(kNobody)};
    startDaemon();

    // The target goes into destdev, where the other copies have a device name. For a refused copy,
    // info is a part of the reason: 13 is EACCES and 40 is ELOOP on Linux.
    struct Case {
        const char* name;
        std::string dev, image;
        bool copied;
        std::string info;  // part of the failure's text
    } cases[] = {
        {"the client's folder", source->name(), images + "/copy.img", true, ""},
        {"a folder of root's", source->name(), dir_.file("roots.img"), false, "(13)"},
        {"a link the client made", source->name(), images + "/link.img", false, "(40)"},
        {"a linked folder", source->name(), dir_.file("linked") + "/via.img", false, "(40)"},
        {"inside the volume being copied", volume->name(), mounted + "/inside.img", false, "same drive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string request = dir_.file("request.plist");
        // The client program takes its request from a property list file, which is written again
        // for each case.
        ASSERT_TRUE(ns::writePropertyListToFile(ns::Value(ns::Dict{{"dev", c.dev}, {"destdev", c.image}}), request,
                                                ns::PropertyListFormat::XML));
        // The client runs as a process of its own with all its ids given up, so the daemon sees an
        // unprivileged user at the other end of the socket.
        auto r = velmora_test::runAsUser(kNobody, kNobody, velmora_test::Drop::allIds,
                                         {client, socket_, "request", "startDuplicateDisk:", request});
        // The client prints the reports as they arrive. Only the text from the end report on is
        // searched, so that words in earlier progress cannot decide the case.
        const auto end = r.out.find("endAsyncCommand:");
        ASSERT_NE(end, std::string::npos) << r.out << r.err;
        const std::string report = r.out.substr(end);
        struct stat st {};
        if (c.copied) {
            EXPECT_EQ(report.find("failed"), std::string::npos) << report;
            ASSERT_EQ(::lstat(c.image.c_str(), &st), 0);
            // Both ids must be the client's. An image created by root and readable by all would
            // pass the comparison of contents but fail here.
            EXPECT_EQ(st.st_uid, kNobody);
            EXPECT_EQ(st.st_gid, kNobody);
            // Compared by cmp with the source's backing file, so the image must match it in length
            // as well as in content.
            EXPECT_EQ(shellStatus("cmp " + dir_.file("source.img") + " " + c.image), 0) << "cmp: the image differs";
        } else {
            EXPECT_NE(report.find("failed"), std::string::npos) << report;
            EXPECT_NE(report.find(c.info), std::string::npos) << report;
        }
    }
    // Nothing was made or changed where the copies were refused.
    struct stat st {};
    EXPECT_NE(::lstat(dir_.file("roots.img").c_str(), &st), 0);
    // The linked folder points to images, so a copy that had followed the link would have left its
    // file there.
    EXPECT_NE(::lstat((images + "/via.img").c_str(), &st), 0);
    EXPECT_EQ(velmora_test::readFile(dir_.file("victim")), "root's file");
    EXPECT_NE(::lstat((mounted + "/inside.img").c_str(), &st), 0);
}
