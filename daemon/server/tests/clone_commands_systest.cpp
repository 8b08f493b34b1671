// The backup-set and APFS-clone requests end to end with scripted stand-ins
// for vlfsclone and makeignivane in the daemon's tools folder: the command
// lines they get, the reports their lines give, and what a client may name.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "daemon/server/tests/support/velmorad_fixture.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"

namespace {

using namespace velmorad_test;

using CloneCommandsTest = VelmoradTest;

// Follows one run in both directions: the request's keys become the tool's arguments, and the
// tool's output lines become the client's events.
TEST_F(CloneCommandsTest, ABackupSetRunGetsPrivateCopiesOfTheSetFilesAndReportsTheToolsLines)
{
    // The stand-in writes its arguments and the files it was given, then
    // prints the lines of a run that fails.
    const std::string log = dir_.file("vlfsclone.log");
    // Each argument is logged as an "arg" line, and each one that begins with a slash also as a
    // "file" line with its contents. The contents must be logged while the tool runs, because the
    // copies are gone once the command has ended.
    velmora_test::fake_tool(dir_, "tools/vlfsclone",
                            "for a in \"$@\"; do echo \"arg $a\" >> '" + log + "'; done\n"
                            "for a in \"$@\"; do case \"$a\" in /*) echo \"file $a $(cat \"$a\")\" >> '" + log +
                                "';; esac; done\n"
                            "echo 'PROGRESS,42,\"/Users/a,b\"'\n"
                            "echo 'WARN,1,something'\n"
                            "echo 'INFO,hello'\n"
                            "echo 'REMOVED,/x'\n"
                            "echo 'short'\n"
                            "echo 'PROGRESS,100,FIN'\n"
                            "echo 'ERROR,28,No space left, on target'\n"
                            "exit 3");
    const std::string sets = makeFolders("sets", 0);
    velmora_test::writeFile(sets + "/one.yaml", "first set");
    velmora_test::writeFile(sets + "/two.yaml", "second set");
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    auto task = runTask(proxy, "startBackupSet:",
                    ns::Dict{{"fspaths", ns::Array{ns::Value(sets + "/one.yaml"), ns::Value(sets + "/two.yaml")}},
                             {"uuid", "SET-7"},
                             {"fullTreeScan", true}});
    // Seven lines are printed but only the two PROGRESS lines become events of their own. The
    // ERROR line and the exit status 3 show up in the single end event, and the other lines give
    // the client nothing.
    ASSERT_EQ(task->events.size(), 3u);
    // The path in this line holds a quoted comma, which must not disturb the number before it.
    EXPECT_EQ(task->events[0].dict.get("current").int64Value(), 42);
    EXPECT_EQ(task->events[0].dict.get("max").int64Value(), 100);
    EXPECT_TRUE(task->events[0].dict.get("fullTreeScan").boolValue());
    EXPECT_EQ(task->events[1].dict.get("current").int64Value(), 100);
    EXPECT_EQ(task->events[2].kind, "end");
    EXPECT_EQ(task->events[2].dict.get("error").stringValue(), "failed");
    // The tool's text is "No space left, on target"; the report stops at its comma.
    EXPECT_EQ(task->events[2].dict.get("info").stringValue(), "No space left");
    EXPECT_TRUE(task->events[2].dict.get("fullTreeScan").boolValue());

    const std::string text = velmora_test::readFile(log);
    std::vector<std::string> args, files;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        // For a last line without a newline, end is npos and substr clamps the huge length to the
        // rest of the text; the next line then ends the loop.
        const std::string line = text.substr(at, end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.rfind("arg ", 0) == 0) args.push_back(line.substr(4));
        if (line.rfind("file ", 0) == 0) files.push_back(line.substr(5));
    }
    // Three flags, two --config-file pairs and one --set pair make 3 + 4 + 2 = 9. The paths at 4
    // and 6 are chosen by the daemon, so they are left out of the list below and checked through
    // the logged contents.
    ASSERT_EQ(args.size(), 9u) << text;
    EXPECT_EQ((std::vector<std::string>{args[0], args[1], args[2], args[3], args[5], args[7], args[8]}),
              (std::vector<std::string>{"--delete", "--verbose", "--full-scan", "--config-file", "--config-file",
                                        "--set", "SET-7"}));
    // Copies, not the client's files, with the same contents; gone afterwards.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], args[4] + " first set");
    EXPECT_EQ(files[1], args[6] + " second set");
    // A result of npos from rfind at position 0 means that the path does not begin with the
    // client's folder.
    EXPECT_EQ(args[4].rfind(sets, 0), std::string::npos);
    // lstat does not follow links, so even a dangling link left at that path would count as still
    // there.
    struct stat st {};
    EXPECT_NE(::lstat(args[4].c_str(), &st), 0) << "the private copy is removed at the end";
}

// A duplicate request that names backup-set files is a backup-set run.
TEST_F(CloneCommandsTest, ADuplicateRequestWithSetFilesRunsTheSets)
{
    const std::string log = dir_.file("vlfsclone.log");
    // The log is overwritten with a single >, so each round of the loop below reads the command
    // line of its own run.
    velmora_test::fake_tool(dir_, "tools/vlfsclone",
                            "echo \"$@\" > '" + log + "'\necho 'PROGRESS,100,FIN'");
    const std::string sets = makeFolders("sets", 0);
    velmora_test::writeFile(sets + "/one.yaml", "first set");
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    for (const char* selector : {"startDuplicateDisk:", "startDuplicateVolume:"}) {
        SCOPED_TRACE(selector);
        auto task = runTask(proxy, selector,
                            ns::Dict{{"fspaths", ns::Array{ns::Value(sets + "/one.yaml")}}, {"uuid", "SET-9"}});
        ASSERT_FALSE(task->events.empty());
        EXPECT_EQ(task->events.back().kind, "end");
        EXPECT_EQ(task->events.back().dict.get("error").stringValue(), "");
        const std::string args = velmora_test::readFile(log);
        // The request has no fullTreeScan, so --config-file follows --verbose directly, without
        // the --full-scan of the run above.
        EXPECT_EQ(args.rfind("--delete --verbose --config-file ", 0), 0u) << args;
        EXPECT_NE(args.find(" --set SET-9"), std::string::npos) << args;
    }
}

// A file-level clone between two mounted volumes whose paths only root can
// change runs vlfsclone with the Part's arguments; any other pair of paths
// is refused before a tool runs.
TEST_F(CloneCommandsTest, AFileLevelCloneRunsOnlyBetweenVolumeRootsOnPathsOnlyRootCanChange)
{
    std::string why;
    // The tmpfs mounts below stay invisible to the rest of the machine. A process started
    // afterwards inherits this namespace, so it has to be entered before the daemon starts.
    if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
    // The accepted pair needs a path that only root can change, which rules out the test's own
    // folder below /tmp.
    char pattern[] = "/run/velmora-clone-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string base = pattern;
    const std::string from = base + "/from", to = base + "/to", plain = base + "/plain";
    for (const auto& d : {from, to, plain}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    const std::string open = dir_.file("open-volume");  // below /tmp, which everybody may write
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    // plain is left unmounted on purpose, as the ordinary folder among the refusals. open is
    // mounted, so it is a volume root like the others and differs from them in where it lies.
    for (const auto& d : {from, to, open})
        if (::mount("tmpfs", d.c_str(), "tmpfs", 0, "size=4m") != 0) GTEST_SKIP() << "tmpfs mount refused";
    // The link leads to a target that is accepted under its own path, so a refusal can only be due
    // to the link.
    ASSERT_EQ(::symlink(to.c_str(), (base + "/link").c_str()), 0);

    const std::string log = dir_.file("vlfsclone.log");
    velmora_test::fake_tool(dir_, "tools/vlfsclone", "echo \"$@\" > '" + log + "'\necho 'PROGRESS,100,FIN'");
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    // dev and destdev hold mount point paths here, not the disk names that the APFS requests use.
    auto task = runTask(proxy, "startDuplicateDisk:",
                        ns::Dict{{"dev", from}, {"destdev", to}, {"recovery", "Recovery HD"}, {"noPreflight", true}});
    ASSERT_FALSE(task->events.empty());
    EXPECT_EQ(task->events.back().kind, "end");
    EXPECT_EQ(task->events.back().dict.get("error").stringValue(), "");
    // --delete and --verbose come without being asked for. The options from the request follow,
    // and the source and target paths close the line in that order.
    EXPECT_EQ(velmora_test::readFile(log),
              "--delete --verbose --make-sys-recovery Recovery HD --no-preflight " + from + " " + to + "\n");

    // Each entry changes one side of the accepted pair. The climbing path resolves to the accepted
    // target, so it is the spelling that is refused. The field why only labels a failure.
    struct Refused {
        std::string source, target, why;
    } refused[] = {
        {from, plain, "not the root of a volume"},
        {from, base + "/link", "through a link"},
        {from, "/", "the running system's root volume"},
        {from, open, "below a folder others may write"},
        {from, from, "the source itself"},
        {from, base + "/from/../to", "a component that climbs"},
        {open, to, "a source below a folder others may write"},
    };
    for (const auto& r : refused) {
        auto recorder = std::make_shared<Recorder>("x");
        // A refused request starts no command, so there is no end event to wait for: the answer is
        // -1 at once, where a started command gets a serial above 0.
        EXPECT_EQ(proxy->startCommand("startDuplicateDisk:", ns::Dict{{"dev", r.source}, {"destdev", r.target}}, recorder),
                  -1)
            << r.why;
    }
    ::umount2(from.c_str(), MNT_DETACH);
    ::umount2(to.c_str(), MNT_DETACH);
    ::umount2(open.c_str(), MNT_DETACH);
    // The unmounts have to come first, since a folder cannot be removed while something is mounted
    // on it.
    std::filesystem::remove_all(base);
}

// The daemon may read files that the client could not, so following a client's link would hand the
// tool the contents of a file outside the folder of sets.
TEST_F(CloneCommandsTest, ASetFileReachedThroughALinkIsNotRead)
{
    velmora_test::fake_tool(dir_, "tools/vlfsclone", "echo 'PROGRESS,1'");
    const std::string sets = makeFolders("sets", 0);
    velmora_test::writeFile(dir_.file("secret.yaml"), "not the client's");
    ASSERT_EQ(::symlink(dir_.file("secret.yaml").c_str(), (sets + "/link.yaml").c_str()), 0);
    startDaemon();
    ns::Error error;
    auto client = VLDaemonConnection::connect(socket_, &error);
    ASSERT_TRUE(client);
    // One path for each request, so that no refusal can hide behind another: a link to an existing
    // file, a name that does not exist, and a path that is not absolute.
    for (const auto& path : {sets + "/link.yaml", sets + "/missing.yaml", std::string("relative.yaml")}) {
        const auto reply = client->call("startBackupSet:", {ns::Value(ns::Dict{{"fspaths", ns::Array{ns::Value(path)}}})});
        // The refusal is an ordinary reply whose result is -1; the call itself succeeds.
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.result, ns::Value(-1)) << path;
    }
}

// Each pair in boot_uuids holds a folder's present name and its new one. The request names no set
// files, so the rename depends only on destdev, the pairs and a successful run.
TEST_F(CloneCommandsTest, TheCloneOfARecoveryVolumeRenamesItsSystemFoldersAfterTheTool)
{
    velmora_test::fake_tool(dir_, "tools/vlfsclone", "echo 'PROGRESS,100,FIN'");
    const std::string volume = makeFolders("Recovery", 0);
    ::mkdir((volume + "/AAAA-1111").c_str(), 0755);
    ::mkdir((volume + "/bbbb-2222").c_str(), 0755);
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    // The first pair is lower case where the folder is upper case, and the second the other way
    // round, so names must match without regard to case in both directions.
    const ns::Array pairs{ns::Value(ns::Array{ns::Value("aaaa-1111"), ns::Value("CCCC-3333")}),
                          ns::Value(ns::Array{ns::Value("BBBB-2222"), ns::Value("DDDD-4444")})};
    auto task = runTask(proxy, "startBackupSet:", ns::Dict{{"destdev", volume}, {"boot_uuids", pairs}});
    ASSERT_FALSE(task->events.empty());
    EXPECT_EQ(task->events.back().dict.get("error").stringValue(), "");
    struct stat st {};
    EXPECT_EQ(::lstat((volume + "/CCCC-3333").c_str(), &st), 0);
    EXPECT_EQ(::lstat((volume + "/DDDD-4444").c_str(), &st), 0);
    // The old name has to be gone as well, which tells a rename from a copy.
    EXPECT_NE(::lstat((volume + "/AAAA-1111").c_str(), &st), 0);
}

// A run the tool ends with a status other than 0 (stopped, or items that
// failed) is a failure even without an ERROR line, and the recovery
// volume's folders are left as they were.
TEST_F(CloneCommandsTest, ARunTheToolEndsWithAFailureStatusFailsAndFixesNothingUp)
{
    velmora_test::fake_tool(dir_, "tools/vlfsclone", "echo 'PROGRESS,40,STOPPED'\nexit 20");
    const std::string volume = makeFolders("Recovery", 0);
    ::mkdir((volume + "/AAAA-1111").c_str(), 0755);
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    // The old name is spelled exactly as on disk, so a folder left alone is due to the failed run
    // and not to a name that did not match.
    const ns::Array pairs{ns::Value(ns::Array{ns::Value("AAAA-1111"), ns::Value("CCCC-3333")})};
    auto task = runTask(proxy, "startBackupSet:", ns::Dict{{"destdev", volume}, {"boot_uuids", pairs}});
    ASSERT_FALSE(task->events.empty());
    EXPECT_EQ(task->events.back().kind, "end");
    EXPECT_EQ(task->events.back().dict.get("error").stringValue(), "failed");
    struct stat st {};
    EXPECT_EQ(::lstat((volume + "/AAAA-1111").c_str(), &st), 0);
    EXPECT_NE(::lstat((volume + "/CCCC-3333").c_str(), &st), 0);
}

// No Linux driver writes APFS: an APFS clone copies the whole container
// block for block with vldupe onto the target drive. apfsck judges the
// copy; a target too small ends the clone with the tool's error.
TEST_F(CloneCommandsTest, AnAPFSCloneCopiesTheContainerAndFailsWithTheToolsError)
{
    // This test runs the real vldupe, copied into the daemon's tools folder with mode 0755 so that
    // it can be executed.
    velmora_test::writeFile(dir_.file("tools/vldupe"), velmora_test::readFile(VLDUPE_PROGRAM), 0755);
    const std::string sourceImage = dir_.file("apfs.img");
    velmora_test::writeFile(sourceImage, "");
    // Growing the empty file gives a sparse image of 128 MiB that takes up almost no disk space
    // until it is written.
    ASSERT_EQ(::truncate(sourceImage.c_str(), 128 << 20), 0);
    if (std::system(("mkapfs -L Clone " + sourceImage + " >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << "no mkapfs";
    std::string why;
    auto container = velmora_test::loop_device::attach(sourceImage, why);
    if (!container) GTEST_SKIP() << why;
    const std::string image = dir_.file("target.img");
    velmora_test::writeFile(image, "");
    // Half the size of the source, so that the first clone must fail.
    ASSERT_EQ(::truncate(image.c_str(), 64 << 20), 0);
    auto loop = velmora_test::loop_device::attach(image, why);
    ASSERT_TRUE(loop) << why;
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    auto small = runTask(proxy, "startCloneAPFS:", ns::Dict{{"dev", container->name()}, {"destdev", loop->name()}});
    ASSERT_FALSE(small->events.empty());
    EXPECT_EQ(small->events.back().kind, "end");
    EXPECT_EQ(small->events.back().dict.get("error").stringValue(), "failed");
    EXPECT_EQ(small->events.back().dict.get("info").stringValue(),
              "The destination drive is smaller than the source drive. (27)");
    // A loop device takes its size when it is attached, so the image is detached, grown to 128 MiB
    // and attached again. Without that the second run would still see 64 MiB.
    loop.reset();
    ASSERT_EQ(::truncate(image.c_str(), 128 << 20), 0);
    loop = velmora_test::loop_device::attach(image, why);
    ASSERT_TRUE(loop) << why;
    auto task = runTask(proxy, "startCloneAPFS:", ns::Dict{{"dev", container->name()}, {"destdev", loop->name()}});
    ASSERT_FALSE(task->events.empty());
    EXPECT_EQ(task->events.back().kind, "end");
    EXPECT_EQ(task->events.back().dict.get("error").stringValue(), "") << task->events.back().dict.string("info").value_or("");
    ASSERT_GE(task->events.size(), 2u);
    // The total is reported in bytes and covers the whole container, 128 << 20 = 134217728,
    // however little of it is in use.
    EXPECT_EQ(task->events[0].dict.get("max").uint64(), std::uint64_t{128} << 20);
    // Detached first, because apfsck reads the image file itself and not the device.
    loop.reset();
    EXPECT_EQ(std::system(("apfsck " + image + " >/dev/null 2>&1").c_str()), 0) << "apfsck finds the copy damaged";

    // A disk without APFS, as a target of the refusals and as a source.
    velmora_test::writeFile(dir_.file("plain.img"), std::string(1 << 20, '\0'));
    // From here on loop is a disk of 1 MiB of zeros, while container stays attached as the valid
    // source.
    loop = velmora_test::loop_device::attach(dir_.file("plain.img"), why);
    ASSERT_TRUE(loop) << why;
    ns::Error error;
    auto client = VLDaemonConnection::connect(socket_, &error);
    ASSERT_TRUE(client);
    const std::string folder = makeFolders("notavolume", 0);
    // The first two requests lack a source or a target. The others have both, but among them are a
    // folder that is no volume, device paths in place of names, unknown names and a source without
    // APFS.
    for (const ns::Dict& request :
         {ns::Dict{{"destdev", loop->name()}}, ns::Dict{{"fspath", "/"}},
          ns::Dict{{"fspath", folder}, {"destdev", loop->name()}},
          ns::Dict{{"fspath", "/"}, {"destdev", loop->device()}}, ns::Dict{{"fspath", "/"}, {"destdev", "nosuchdisk"}},
          ns::Dict{{"dev", loop->name()}, {"destdev", container->name()}},
          ns::Dict{{"dev", "nosuchdisk"}, {"destdev", loop->name()}},
          ns::Dict{{"dev", container->device()}, {"destdev", loop->name()}}}) {
        const auto reply = client->call("startCloneAPFS:", {ns::Value(request)});
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.result, ns::Value(-1)) << ns::Value(request).description();
    }

    // A damaged block of the container: nobody is asked about it; velmorad
    // answers the tool's question "n" itself and the clone fails with the
    // tool's read error. (A stand-in vldupe asks, and says what it got.)
    velmora_test::fake_tool(dir_, "tools/vldupe",
                            "echo 'PROMPT,BADBLK,4096'\nread answer\n"
                            "echo \"ERROR,33554437,answered $answer\" >&2\nexit 5");
    auto damaged = runTask(proxy, "startCloneAPFS:", ns::Dict{{"dev", container->name()}, {"destdev", loop->name()}});
    ASSERT_FALSE(damaged->events.empty());
    for (const auto& e : damaged->events) EXPECT_FALSE(e.dict.contains("name")) << "a prompt reached the client";
    EXPECT_EQ(damaged->events.back().dict.get("error").stringValue(), "failed");
    EXPECT_EQ(damaged->events.back().dict.get("type").stringValue(), "s");
    EXPECT_EQ(damaged->events.back().dict.get("info").stringValue(), "answered n (5)");
}

} // namespace
