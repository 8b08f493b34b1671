// The vlfsclone program end to end on real trees: its lines, exit statuses
// and targets, with rsync's itemized dry run (checksums, hard links, ACLs
// and extended attributes) as the judge of equal trees.
#include "clone/vlfsclone_main.h"

#include "clone/output/progress.h"

#include "testing/command.h"
#include "testing/file_tree.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using velmora_test::readFile;
using velmora_test::ScratchDir;
using velmora_test::writeFile;

std::string shell_word(const std::string& word) { return "'" + word + "'"; }

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The differences rsync finds between two trees (source first), one line
// per item; folders' times aside, nothing when they are equal.
std::vector<std::string> rsync_differences(const std::string& from, const std::string& to, bool deletions = false,
                                           const std::string& rsyncOptions = "")
{
    const std::string out = velmora_test::command_output("rsync -n -a -H -A -X --checksum -i " +
                                                         std::string(deletions ? "--delete " : "") + rsyncOptions +
                                                         shell_word(from + "/") +
                                                         " " + shell_word(to + "/") + " 2>&1");
    std::vector<std::string> differences;
    for (const auto& line : lines_of(out)) {
        // A folder whose only difference is its time ("t" in the ninth
        // column of ".d..t......") holds nothing different.
        if (std::regex_match(line, std::regex(R"(\.d\.\.t\.{6} .*)")))
            continue;
        // The clone's own marker at the target's root is no copy of anything.
        if (line.find(".com.kestrunelabs.backup") != std::string::npos)
            continue;
        differences.push_back(line);
    }
    return differences;
}

class CloneTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A niced clone tool lowers its I/O priority and says so in a line
        // of its own; the tests read the output of a tool run at the normal
        // priority.
        errno = 0;
        if (::getpriority(PRIO_PROCESS, 0) > 0 && errno == 0 && ::setpriority(PRIO_PROCESS, 0, 0) != 0)
            GTEST_SKIP() << "the tests run niced, and a user's process cannot lower its nice value again";
        std::filesystem::create_directories(dir_.file("cache"));
        src_ = dir_.file("src");
        dst_ = dir_.file("dst");
        std::filesystem::create_directories(dst_);
    }

    // Runs the program with the test's own cache folder.
    velmora_test::command_result clone(const std::string& arguments)
    {
        return velmora_test::run_command(
            dir_, "env XDG_CACHE_HOME=" + shell_word(dir_.file("cache")) + " " VLFSCLONE_PROGRAM " " + arguments);
    }

    ScratchDir dir_{"vlfsclone"};
    std::string src_, dst_;
};

TEST_F(CloneTool, CommandLinesThatStartNoRun)
{
    writeFile(dir_.file("bad.txt"), "sets: []\n");
    struct Case {
        const char* what;
        std::string arguments;
        std::string out;  // a regular expression over the whole output
        std::string err;
    } cases[] = {
        {"no argument", "", "", ""},
        {"version", "--version --volume-id /", R"(1000\.00\.01\.[0-9a-z]+\nFeatures: 'cache: platform'\n)", ""},
        {"unknown option", "--dele /a /b", "", "Option '--dele' is not recognized.\n"},
        {"option without its argument", "--log-file", "", "Option '--log-file' requires an argument.\n"},
        {"one path", "/a", "ERROR,22,invalid backup arguments\n", ""},
        {"set file of an unknown kind", "-C " + dir_.file("bad.txt"), "ERROR,22,no valid sets\n", ""},
        {"volume id", "--volume-id --make-sys-recovery /A.app /x", "/x: [0-9a-fA-F-]*\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir_.file("cache/com_kestrune_cmnbackup"));
        const auto r = clone(c.arguments);
        EXPECT_EQ(r.status, 22);
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
        EXPECT_EQ(r.err, c.err);
        // Only a run being built makes the cache root.
        EXPECT_EQ(std::filesystem::exists(dir_.file("cache/com_kestrune_cmnbackup")),
                  c.out.rfind("ERROR", 0) == 0);
    }
}

// --help (or -h) prints the usage, naming every option, and ends well.
TEST_F(CloneTool, HelpPrintsTheUsageAndEndsWithZero)
{
    for (const char* arguments : {"--help", "-h", "--delete --help /a /b"}) {
        SCOPED_TRACE(arguments);
        const auto r = clone(arguments);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("Usage: vlfsclone ", 0), 0u) << r.out;
        for (const char* option : {"--config-file=FILE", "--set=ID", "--diff", "--exclude=PATTERN", "--exclude-from=FILE",
                                   "--make-sys-recovery=APP", "--delete", "--no-delete", "--dry-run", "--no-preflight",
                                   "--silent-mdchange", "--no-safe-copy", "--hard-error-stop", "--verbose", "--version",
                                   "--log-file=FILE", "--full-scan", "--no-full-scan", "--volume-id", "--help"})
            EXPECT_NE(r.out.find(std::string(" ") + option + " "), std::string::npos) << option << "\n" << r.out;
        EXPECT_FALSE(std::filesystem::exists(dir_.file("cache/com_kestrune_cmnbackup")));
        EXPECT_FALSE(std::filesystem::exists("/a")) << "a run was started";
    }
}

TEST_F(CloneTool, CloneThenIncrementalCloneMakeRsyncEqualTrees)
{
    const auto tree = velmora_test::makeEveryKindTree(src_);
    auto r = clone(shell_word(src_) + " " + shell_word(dst_));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(lines_of(r.out).back(), "PROGRESS,100,FIN");
    auto differences = rsync_differences(src_, dst_);
    // Only the socket, which the clone leaves out (a socket is made by its
    // server, not copied), is missing; the output says so in one line, the
    // only line that names it.
    ASSERT_EQ(differences.size(), 1u) << r.out;
    EXPECT_NE(differences[0].find(tree.socket), std::string::npos);
    std::vector<std::string> naming;
    for (const auto& line : lines_of(r.out))
        if (line.find(tree.socket) != std::string::npos)
            naming.push_back(line);
    EXPECT_EQ(naming, std::vector<std::string>{"INFO,Socket not copied: \"" + src_ + "/" + tree.socket + "\""}) << r.out;
    std::filesystem::remove(src_ + "/" + tree.socket);

    // Changes: a file's content, a new file, a removed file, a new folder.
    writeFile(src_ + "/docs/readme.txt", "read me again, it changed\n", 0640);
    writeFile(src_ + "/new-file", "new\n");
    std::filesystem::create_directories(src_ + "/new-folder/inner");
    writeFile(src_ + "/new-folder/inner/x", "x\n");
    std::filesystem::remove(src_ + "/empty");
    r = clone("--delete " + shell_word(src_) + " " + shell_word(dst_));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(lines_of(r.out).back(), "PROGRESS,100,FIN");
    EXPECT_EQ(rsync_differences(src_, dst_, true), std::vector<std::string>{}) << r.out;
    EXPECT_TRUE(std::filesystem::exists(dir_.file("cache/com_kestrune_cmnbackup")));
    EXPECT_EQ(std::filesystem::status(dir_.file("cache/com_kestrune_cmnbackup")).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    // Without --delete a file gone from the source stays in the target.
    std::filesystem::remove(src_ + "/new-file");
    r = clone(shell_word(src_) + " " + shell_word(dst_));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readFile(dst_ + "/new-file"), "new\n");
}

// FIFOs and device nodes get their source's times to the nanosecond, as
// files do; stat is the judge.
TEST_F(CloneTool, SpecialFilesKeepTheirTimesToTheNanosecond)
{
    std::filesystem::create_directories(src_);
    ASSERT_EQ(::mkfifo((src_ + "/fifo").c_str(), 0640), 0);
    std::vector<std::string> names{"fifo"};
    if (::geteuid() == 0 && ::mknod((src_ + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        names.push_back("null");
    const std::string stat_of = "stat -c '%n %F %y %x'";
    std::string listing = stat_of;
    for (const auto& name : names)
        listing += " " + name;
    for (const auto& name : names)
        ASSERT_EQ(velmora_test::command_output("touch -h -d '2021-03-04 05:06:07.123456789' " +
                                               shell_word(src_ + "/" + name) + " && echo ok"),
                  "ok\n");
    auto r = clone(shell_word(src_) + " " + shell_word(dst_));
    ASSERT_EQ(r.status, 0) << r.out;
    const auto in = [&](const std::string& root) {
        return velmora_test::command_output("cd " + shell_word(root) + " && " + listing);
    };
    EXPECT_NE(in(src_).find(".123456789"), std::string::npos) << in(src_);
    EXPECT_EQ(in(dst_), in(src_));
}

// Linux names are bytes: items whose names are not UTF-8 (a file, a folder
// with what it holds, a file deeper down) are copied like any other, kept
// by --delete while the source has them, and named with the odd bytes
// escaped; nothing is left out with a warning.
TEST_F(CloneTool, NamesThatAreNotUtf8AreCopiedAndPrintedEscaped)
{
    writeFile(src_ + "/plain", "plain\n");
    writeFile(src_ + "/bad-\xff-name", "bytes\n");
    writeFile(src_ + "/dir-\xfe/inner", "inner\n");
    writeFile(src_ + "/ok/deep-\xfd", "deep\n");
    for (const char* arguments : {"", "--delete "}) {
        SCOPED_TRACE(arguments);
        const auto r = clone(std::string(arguments) + shell_word(src_) + " " + shell_word(dst_));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("WARN,"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("warnings were encountered"), std::string::npos) << r.out;
        EXPECT_EQ(rsync_differences(src_, dst_, true), std::vector<std::string>{}) << r.out;
        if (arguments[0] == '\0') {
            EXPECT_NE(r.out.find("\"" + src_ + "/bad-\\xff-name\""), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("\"" + src_ + "/ok/deep-\\xfd\""), std::string::npos) << r.out;
        }
    }
    EXPECT_EQ(readFile(dst_ + "/dir-\xfe/inner"), "inner\n");
    // A changed file of such a name is copied again; one gone from the
    // source goes from the target with --delete.
    writeFile(src_ + "/bad-\xff-name", "bytes, changed\n");
    std::filesystem::remove(src_ + "/ok/deep-\xfd");
    const auto r = clone("--delete " + shell_word(src_) + " " + shell_word(dst_));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readFile(dst_ + "/bad-\xff-name"), "bytes, changed\n");
    EXPECT_EQ(rsync_differences(src_, dst_, true), std::vector<std::string>{}) << r.out;
}

TEST_F(CloneTool, DiffAndDryRunLeaveTheTargetAsItWas)
{
    std::filesystem::create_directories(src_ + "/d");
    writeFile(src_ + "/same", "same\n");
    writeFile(src_ + "/d/changed", "source text\n");
    writeFile(src_ + "/only-in-source", "s\n");
    ASSERT_EQ(clone(shell_word(src_) + " " + shell_word(dst_)).status, 0);
    writeFile(dst_ + "/d/changed", "target text, longer\n");
    writeFile(dst_ + "/only-in-target", "t\n");
    std::filesystem::remove(dst_ + "/only-in-source");
    const auto before = velmora_test::tree_listing(dst_);

    auto r = clone("--diff " + shell_word(src_) + " " + shell_word(dst_));
    EXPECT_EQ(lines_of(r.out).back(), "PROGRESS,100,FIN") << r.out;
    EXPECT_EQ(velmora_test::tree_listing(dst_), before);
    // Every item rsync finds different is named by a DIFF line, and no
    // other item is.
    std::vector<std::string> named;
    for (const auto& line : lines_of(r.out))
        if (line.rfind("DIFF,", 0) == 0)
            for (const char* name : {"same", "changed", "only-in-source", "only-in-target"})
                if (line.find(std::string("/") + name + "\"") != std::string::npos)
                    named.push_back(name);
    for (const char* name : {"changed", "only-in-source", "only-in-target"})
        EXPECT_NE(std::find(named.begin(), named.end(), name), named.end()) << name << "\n" << r.out;
    EXPECT_EQ(std::find(named.begin(), named.end(), "same"), named.end()) << r.out;

    r = clone("--dry-run --delete " + shell_word(src_) + " " + shell_word(dst_));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(lines_of(r.out).back(), "PROGRESS,100,FIN");
    EXPECT_EQ(velmora_test::tree_listing(dst_), before);
    EXPECT_FALSE(rsync_differences(src_, dst_, true).empty());
}

// Set files: every set of the files, or only those named with -S.
TEST_F(CloneTool, SetFilesRunTheChosenSets)
{
    for (const char* name : {"a", "b"}) {
        writeFile(src_ + "/" + name + "/file", std::string(name) + "\n");
        std::filesystem::create_directories(dst_ + "/" + name);
    }
    const std::string sets = dir_.file("sets.yaml");
    writeFile(sets, "sets:\n"
                    "  - uuid: set-a\n    from: " + src_ + "/a\n    to: " + dst_ + "/a\n"
                    "  - uuid: set-b\n    from: " + src_ + "/b\n    to: " + dst_ + "/b\n", 0600);
    auto r = clone("-C " + shell_word(sets) + " -S set-b");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(lines_of(r.out).back(), "PROGRESS,100,FIN");
    EXPECT_FALSE(std::filesystem::exists(dst_ + "/a/file"));
    EXPECT_EQ(rsync_differences(src_ + "/b", dst_ + "/b"), std::vector<std::string>{});

    r = clone("--config-file=" + shell_word(sets));
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* name : {"a", "b"})
        EXPECT_EQ(rsync_differences(src_ + "/" + name, dst_ + "/" + name), std::vector<std::string>{}) << name;
    // A set file others may write to is not trusted by a root run.
    if (::geteuid() == 0) {
        ::chmod(sets.c_str(), 0666);
        r = clone("-C " + shell_word(sets));
        EXPECT_EQ(r.status, 22);
        EXPECT_EQ(r.out, "ERROR,22,no valid sets\n");
    }
}

TEST_F(CloneTool, AMissingSourceIsNoCompleteRun)
{
    const auto r = clone(shell_word(dir_.file("missing")) + " " + shell_word(dst_));
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("WARN,"), std::string::npos) << r.out;
}

// SIGINT while the copy goes: the run stops, says so and leaves only whole
// copies; the next run completes the target.
TEST_F(CloneTool, SigintStopsTheRunAndLeavesWholeCopies)
{
    for (int d = 0; d < 40; ++d) {
        const std::string folder = src_ + "/f" + std::to_string(d);
        std::filesystem::create_directories(folder);
        for (int f = 0; f < 100; ++f)
            writeFile(folder + "/" + std::to_string(f), std::string(2048 + f, static_cast<char>('a' + f % 26)));
    }
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::string cache = "XDG_CACHE_HOME=" + dir_.file("cache");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::putenv(const_cast<char*>(cache.c_str()));
        ::execl(VLFSCLONE_PROGRAM, "vlfsclone", src_.c_str(), dst_.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    bool signalled = false;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
        // The first copied file: the copy is under way.
        if (!signalled && text.find("PROGRESS,") != std::string::npos && text.find("/f0/") != std::string::npos) {
            ::kill(pid, SIGINT);
            signalled = true;
        }
    }
    ::close(out[0]);
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    ASSERT_TRUE(signalled) << text;
    ASSERT_TRUE(WIFEXITED(raw)) << text;
    const auto lines = lines_of(text);
    ASSERT_FALSE(lines.empty());
    if (WEXITSTATUS(raw) == 0)
        GTEST_SKIP() << "the copy ended before the signal arrived";
    EXPECT_EQ(WEXITSTATUS(raw), vlfsclone::exit_stopped);
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex("PROGRESS,[0-9]+,STOPPED"))) << text;
    EXPECT_EQ(text.find("FIN"), std::string::npos);

    // Whatever reached the target is a whole copy: rsync finds only items
    // still to be made, never a file whose content differs.
    const auto differences = rsync_differences(src_, dst_);
    EXPECT_FALSE(differences.empty());
    for (const auto& line : differences)
        EXPECT_TRUE(line.rfind(">f+++++++++", 0) == 0 || line.rfind("cd+++++++++", 0) == 0) << line;

    const auto again = clone(shell_word(src_) + " " + shell_word(dst_));
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(rsync_differences(src_, dst_), std::vector<std::string>{});
}

// A set of two sources keeps both trees, each in the folder of its name,
// run after run, with and without removals; a file of one name in both
// sources' roots stays each source's own.
TEST_F(CloneTool, ASetOfTwoSourcesKeepsBothTreesRunAfterRun)
{
    const std::string a = src_ + "/ms_a", b = src_ + "/ms_b";
    writeFile(a + "/docs/report.txt", "report\n");
    writeFile(a + "/notes.txt", "notes of a\n");
    writeFile(b + "/photos/p1.jpg", std::string(5000, 'p'));
    writeFile(b + "/notes.txt", "notes of b, longer\n");
    for (const bool removals : {false, true}) {
        SCOPED_TRACE(removals ? "with removals" : "without removals");
        const std::string target = dir_.file(removals ? "dst-delete" : "dst-keep");
        std::filesystem::create_directories(target);
        const std::string sets = dir_.file(removals ? "two-delete.yaml" : "two-keep.yaml");
        writeFile(sets,
                  std::string("options:\n  - twoWaySync: ") + (removals ? "true" : "false") +
                      "\nsets:\n  - uuid: two-sources\n    source:\n      - path: " + a + "\n      - path: " + b +
                      "\n    store:\n      - where: " + target + "\n",
                  0600);
        for (int run = 1; run <= 3; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            if (run == 3) {
                // Between runs: a file added to one source, one removed
                // from the other.
                writeFile(a + "/docs/added.txt", "added\n");
                std::filesystem::remove(b + "/photos/p1.jpg");
                writeFile(b + "/photos/p2.jpg", "p2\n");
            }
            const auto r = clone("-C " + shell_word(sets));
            ASSERT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(lines_of(r.out).back(), "PROGRESS,100,FIN");
            EXPECT_EQ(rsync_differences(a, target + "/ms_a", removals), std::vector<std::string>{}) << r.out;
            const auto inB = rsync_differences(b, target + "/ms_b", removals);
            EXPECT_EQ(inB, std::vector<std::string>{}) << r.out;
            EXPECT_EQ(readFile(target + "/ms_a/notes.txt"), "notes of a\n");
            EXPECT_EQ(readFile(target + "/ms_b/notes.txt"), "notes of b, longer\n");
            // Only what a source lost is ever removed.
            for (const auto& line : lines_of(r.out)) {
                if (line.rfind("REMOVED,", 0) == 0) {
                    EXPECT_NE(line.find("/ms_b/photos/p1.jpg\""), std::string::npos) << line;
                }
            }
        }
        // Without removals the file gone from the source stays.
        EXPECT_EQ(std::filesystem::exists(target + "/ms_b/photos/p1.jpg"), !removals);
        std::filesystem::remove(b + "/photos/p2.jpg");
        writeFile(b + "/photos/p1.jpg", std::string(5000, 'p'));
        std::filesystem::remove(a + "/docs/added.txt");
    }
}

// Two sources of one name would share a folder: the set is refused with a
// line that names both, and nothing reaches the target.
TEST_F(CloneTool, TwoSourcesOfOneNameAreRefusedBeforeAnythingIsCopied)
{
    writeFile(src_ + "/one/data/a", "a\n");
    writeFile(src_ + "/two/data/b", "b\n");
    writeFile(src_ + "/three/c", "c\n");
    const std::string sets = dir_.file("clash.yaml");
    writeFile(sets,
              "sets:\n  - uuid: clash\n    source:\n      - path: " + src_ + "/three\n      - path: " + src_ +
                  "/one/data\n      - path: " + src_ + "/two/data\n    store:\n      - where: " + dst_ + "\n",
              0600);
    const auto r = clone("-C " + shell_word(sets));
    EXPECT_EQ(r.status, 22) << r.out;
    EXPECT_EQ(r.out, "ERROR,22,Set clash: the sources \"" + src_ + "/one/data\" and \"" + src_ +
                         "/two/data\" would both be copied to \"data\" in the target; a set's sources need folders "
                         "of different names.\n");
    EXPECT_TRUE(std::filesystem::is_empty(dst_));
}

// A target that is a symbolic link is refused, on the command line and in
// a set file: the link stays a link, and nothing is written where it
// points.
TEST_F(CloneTool, ATargetThatIsALinkIsRefusedAndStaysALink)
{
    writeFile(src_ + "/a", "a\n");
    const std::string elsewhere = dir_.file("other-disk"), link = dir_.file("backup");
    std::filesystem::create_directories(elsewhere);
    ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);

    for (const std::string& named : {link, link + "/"}) {
        const auto r = clone(shell_word(src_) + " " + shell_word(named));
        EXPECT_EQ(r.status, 22) << r.out;
        EXPECT_EQ(r.out, "ERROR,22,The target \"" + named +
                             "\" is a symbolic link; it is neither replaced nor followed. Give the folder it points "
                             "to.\n");
    }

    const std::string sets = dir_.file("link.yaml");
    writeFile(sets, "sets:\n  - uuid: to-a-link\n    from: " + src_ + "\n    to: " + link + "\n", 0600);
    const auto r = clone("-C " + shell_word(sets));
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("WARN,40,The target folder is a symbolic link; it is neither replaced nor followed.,\"" +
                         src_ + "\"\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// Names that mean something on macOS are ordinary data here: a home
// folder's dev/, Volumes/2019/, cores/, lost+found below the source's root
// and Spotlight's folder are copied whole, and nothing is left out.
TEST_F(CloneTool, FoldersWithMacNamesAreCopiedWhole)
{
    for (const char* p : {"dev/main.c", "Volumes/2019/photo.jpg", "cores/core.1", "lost+found/#1234",
                          ".Spotlight-V100/store.db", ".fseventsd/0001", ".DocumentRevisions-V100/x", ".hotfiles.btree",
                          "private/var/run/app.pid", "x/Backups.backupdb/y", ".MobileBackups/z", ".bzvol/v",
                          "Users/ann/Library/Mobile Documents/.Trash/t", "Volumes/usb"})
        writeFile(src_ + "/" + p, std::string(p) + "\n");
    const auto r = clone(shell_word(src_) + " " + shell_word(dst_));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(rsync_differences(src_, dst_, true), std::vector<std::string>{}) << r.out;
    EXPECT_EQ(r.out.find("left out"), std::string::npos) << r.out;
}

// A whole-system clone of a small Linux root tree leaves out exactly the
// runtime folders' content, /tmp's and /var/tmp's, lost+found at the root
// and the swap files of its fstab (rsync with those exclusions finds
// nothing else different), and its summary counts each item left out.
TEST_F(CloneTool, AWholeSystemCloneLeavesOutExactlyTheLinuxList)
{
    writeFile(src_ + "/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
    writeFile(src_ + "/usr/lib/systemd/systemd", "init\n", 0755);
    writeFile(src_ + "/etc/fstab", "UUID=0b1c / ext4 errors=remount-ro 0 1\n/swapfile none swap sw 0 0\n"
                                   "/var/swap/two none swap sw 0 0\n");
    const char* leftOut[] = {"proc/1/status", "sys/kernel/x", "dev/sda", "run/lock/l", "tmp/t1",
                             "tmp/t2",        "var/tmp/vt",   "lost+found/#12", "swapfile", "var/swap/two"};
    for (const char* p : leftOut)
        writeFile(src_ + "/" + p, "x\n");
    for (const char* p : {"home/ann/dev/code.c", "home/ann/tmp/keep", "home/ann/lost+found/k", "var/lib/state",
                          "var/swap/readme", "srv/proc/p"})
        writeFile(src_ + "/" + p, "kept\n");

    const auto r = clone(shell_word(src_) + " " + shell_word(dst_));
    EXPECT_EQ(lines_of(r.out).back(), "10 items were left out by built-in rules.") << r.out;
    EXPECT_NE(r.out.find("PROGRESS,100,FIN\n"), std::string::npos) << r.out;
    EXPECT_EQ(rsync_differences(src_, dst_, true,
                                "--exclude=/proc/* --exclude=/sys/* --exclude=/dev/* --exclude=/run/* "
                                "--exclude=/tmp/* --exclude=/var/tmp/* --exclude=/lost+found --exclude=/swapfile "
                                "--exclude=/var/swap/two "),
              std::vector<std::string>{})
        << r.out;
    for (const char* p : leftOut)
        EXPECT_FALSE(std::filesystem::exists(dst_ + "/" + p)) << p;
    // The folders the copied system mounts on are there, empty.
    for (const char* p : {"proc", "sys", "dev", "run", "tmp", "var/tmp"})
        EXPECT_TRUE(std::filesystem::is_directory(dst_ + "/" + p) && std::filesystem::is_empty(dst_ + "/" + p)) << p;
}

// Without safe copy an update is written beside its target under a
// temporary name; the partial copies a killed run left there are removed
// by the next run, also without --delete, and nothing else is.
TEST_F(CloneTool, PartialCopiesOfAKilledRunAreRemovedByTheNextRun)
{
    writeFile(src_ + "/d/a.txt", "a\n");
    writeFile(src_ + "/top.txt", "top\n");
    auto r = clone("--no-safe-copy " + shell_word(src_) + " " + shell_word(dst_));
    ASSERT_EQ(r.status, 0) << r.out;
    const char* leftovers[] = {"d/.a.txt.vlcopy-0123456789ab", ".top.txt.vlcopy-00000000abcd"};
    for (const char* p : leftovers)
        writeFile(dst_ + "/" + p, "half");
    // Names of another shape are the target's own items.
    for (const char* p : {"d/.a.txt.vlcopy-keep", "d/.a.txt.vlcopy-0123456789AB", "mine.vlcopy-0123456789ab"})
        writeFile(dst_ + "/" + p, "mine");
    writeFile(src_ + "/d/a.txt", "a, changed\n");

    r = clone("--no-safe-copy " + shell_word(src_) + " " + shell_word(dst_));
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* p : leftovers)
        EXPECT_FALSE(std::filesystem::exists(dst_ + "/" + p)) << p;
    for (const char* p : {"d/.a.txt.vlcopy-keep", "d/.a.txt.vlcopy-0123456789AB", "mine.vlcopy-0123456789ab"})
        EXPECT_EQ(readFile(dst_ + "/" + p), "mine") << p;
    EXPECT_EQ(rsync_differences(src_, dst_), std::vector<std::string>{}) << r.out;
}

TEST(ExclusionFile, LinesOfEveryEndingTrimmedWithoutBlanksAndComments)
{
    ScratchDir dir("vlfsexcl");
    writeFile(dir.file("list"), "  ^/tmp/.+  \n\n# comment\n/x\r\n\t/y\t\r/z");
    std::vector<std::string> got;
    for (const auto& p : vlfsclone::exclusion_file_patterns(dir.file("list")))
        got.push_back(p.str());
    EXPECT_EQ(got, (std::vector<std::string>{"^/tmp/.+", "/x", "/y", "/z"}));
    EXPECT_TRUE(vlfsclone::exclusion_file_patterns(dir.file("absent")).empty());
    // Never through a link at its name.
    ASSERT_EQ(::symlink(dir.file("list").c_str(), dir.file("link").c_str()), 0);
    EXPECT_TRUE(vlfsclone::exclusion_file_patterns(dir.file("link")).empty());
}

}  // namespace
