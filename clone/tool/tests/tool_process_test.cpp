/*
 * Checks the code around a clone run against the real system: files, user ids, signals, priorities
 * and the end of the process. Calls that change the whole process or end it run in a forked child
 * through in_child, which hands back the exit status and the caught output, so the test process
 * keeps its own ids, handlers and priorities. Opening a log file with unchanged ids is checked
 * directly in the test process. Parts that need root are skipped without it.
 */
#include "clone/tool/tool_process.h"

#include "clone/output/output_entry.h"
#include "clone/output/progress.h"

#include "testing/command.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>

namespace {

using velmora_test::readFile;
using velmora_test::ScratchDir;
using velmora_test::writeFile;

struct ChildResult {
    int status = -1;  // exit status; -1 when it did not exit
    std::string out;
};

// Runs `work` in a forked child whose standard output is caught; the
// child's exit status is what `work` returns (or what it exits with).
ChildResult in_child(const ScratchDir& dir, const std::function<int()>& work)
{
    // Calls within one test share this name; O_TRUNC below clears the last case's text before the
    // next child writes.
    const std::string file = dir.file("child-out");
    // Text still buffered at the fork would exist in both processes, and the child's copy would
    // land in the caught output.
    std::cout.flush();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Opened before `work` runs, so output is still caught after `work` has changed its ids.
        // The duplicate at descriptor 1 does not carry O_CLOEXEC, so commands started by `work`
        // can write there too.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 1);
        const int rc = work();
        // _exit flushes no streams and runs none of the test program's exit handlers, so the C++
        // stream has to be flushed by hand.
        std::cout.flush();
        ::_exit(rc);
    }
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    // An exit status keeps only 8 bits, so `work` must return 0 to 255; an errno such as EACCES
    // (13) fits. A child killed by a signal gives -1.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(file)};
}

TEST(LogFile, OpenedFromItsStartNeverThroughALinkNorAnotherUsersFile)
{
    ScratchDir dir("logfile");
    writeFile(dir.file("mine"), "old content");
    // Read again after the loop: its text shows that nothing was emptied or written through the
    // link.
    writeFile(dir.file("target"), "keep");
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
    // Nobody reads this pipe, so a blocking open for writing would hang the test; open_log_file
    // turns it away after lstat, before any open.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
    // The link, the pipe and the folder are refused by the file type lstat reports. For the
    // missing folder lstat itself fails, so the open is tried and its ENOENT is passed on.
    struct Case {
        const char* what;
        std::string path;
        int error;  // 0: opened
    } cases[] = {
        {"new file", dir.file("new"), 0},
        {"own file", dir.file("mine"), 0},
        {"link to a file", dir.file("link"), ELOOP},
        {"pipe", dir.file("fifo"), EINVAL},
        {"folder", dir.file("folder"), EINVAL},
        {"missing folder", dir.file("none/log"), ENOENT},
    };
    for (const auto& c : cases) {
        int error = 0;
        const int fd = vlfsclone::open_log_file(c.path, error);
        if (c.error == 0) {
            ASSERT_GE(fd, 0) << c.what << ": " << std::strerror(error);
            ASSERT_EQ(::write(fd, "new\n", 4), 4);
            ::close(fd);
            // Shows the emptying as well as the write: had "old content" been kept, the four new
            // bytes would leave "new\ncontent".
            EXPECT_EQ(readFile(c.path), "new\n") << c.what;
            struct stat st {};
            ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, ::getuid());
        } else {
            EXPECT_EQ(fd, -1) << c.what;
            EXPECT_EQ(error, c.error) << c.what;
        }
    }
    EXPECT_EQ(readFile(dir.file("target")), "keep");
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The checks above have already run at this point; only the part with a foreign owner is left
    // out without root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's file needs root to make";
    writeFile(dir.file("theirs"), "their log");
    ASSERT_EQ(::chown(dir.file("theirs").c_str(), 65534, 65534), 0);
    int error = 0;
    EXPECT_EQ(vlfsclone::open_log_file(dir.file("theirs"), error), -1);
    // Root may open the file, so the refusal comes from comparing its owner (65534) with the real
    // user. That comparison stands before ftruncate, which is why the text survives.
    EXPECT_EQ(error, EPERM);
    EXPECT_EQ(readFile(dir.file("theirs")), "their log") << "another user's file is not emptied";
}

// Root working for a user (the user's real ids, effective root): the file
// is opened with the user's rights and becomes the user's.
TEST(LogFile, RootWorkingForAUserOpensWithTheUsersRights)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to take a user's real ids";
    // Mode 0755 lets the user pass through the scratch folder; otherwise each case would fail on
    // the way to its path and tell nothing about the file.
    ScratchDir dir("logfile-user", {.mode = 0755});
    const uid_t user = 65534;
    const gid_t group = 65534;
    ASSERT_EQ(::mkdir(dir.file("users").c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir.file("users").c_str(), user, group), 0);
    ASSERT_EQ(::mkdir(dir.file("roots").c_str(), 0755), 0);
    writeFile(dir.file("users/own"), "old");
    ASSERT_EQ(::chown(dir.file("users/own").c_str(), user, group), 0);
    writeFile(dir.file("users/roots-file"), "root's");
    struct Case {
        const char* what;
        std::string path;
        int error;  // 0: opened
    } cases[] = {
        {"new file in the user's folder", dir.file("users/new"), 0},
        {"the user's file", dir.file("users/own"), 0},
        {"new file in root's folder", dir.file("roots/new"), EACCES},
        {"root's file in the user's folder", dir.file("users/roots-file"), EACCES},
    };
    for (const auto& c : cases) {
        const auto r = in_child(dir, [&]() -> int {
            // Only the real ids become the user's; the effective and saved ids stay 0, as in a
            // set-user-id root tool started by that user. 100 marks a failed set-up, since no case
            // expects it.
            if (::setresgid(group, 0, 0) != 0 || ::setresuid(user, 0, 0) != 0)
                return 100;
            int error = 0;
            const int fd = vlfsclone::open_log_file(c.path, error);
            return fd >= 0 ? 0 : error;
        });
        // The child returns the errno itself, so one comparison covers both outcomes: 0 for
        // opened, EACCES for refused.
        EXPECT_EQ(r.status, c.error) << c.what;
        struct stat st {};
        if (c.error == 0) {
            ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << c.what;
            EXPECT_EQ(st.st_uid, user) << c.what;
            // For the user's own file this proves the emptying: it held the 3 bytes "old" before.
            EXPECT_EQ(st.st_size, 0) << c.what;
        }
    }
    struct stat gone {};
    EXPECT_NE(::stat(dir.file("roots/new").c_str(), &gone), 0) << "nothing made where the user may not write";
    EXPECT_EQ(readFile(dir.file("users/roots-file")), "root's");
}

TEST(ToolEnd, PrintsTheWarningCountAfterTheRunsLastLinesAndEndsWithTheStatus)
{
    ScratchDir dir("toolend");
    // Count and status vary separately: status 20 with no warnings must print no count line, and
    // the status must come through unchanged.
    struct Case {
        std::uint64_t warnings;
        int status;
        std::string out;
    } cases[] = {
        {3, 23, "ERROR,5,written while the run goes\n3 warnings were encountered.\n"},
        {0, 0, "ERROR,5,written while the run goes\n"},
        {0, 20, "ERROR,5,written while the run goes\n"},
    };
    for (const auto& c : cases) {
        const auto r = in_child(dir, [&]() -> int {
            // The count belongs to the whole process; setting it in the child leaves the next case
            // and the other tests untouched.
            vlfsclone::warning_count() = c.warnings;
            vlfsclone_print_exit(
                [] { KT::sink::entry::error(KT::sink::standard_output(), 5) << "written while the run goes\n"; },
                c.status);
        });
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(ToolSignals, EachTerminationSignalOnlySetsTheStopFlag)
{
    ScratchDir dir("toolsig");
    const auto r = in_child(dir, [] {
        vlfsclone_install_signal_handlers();
        int seen = 0;
        for (int s : {SIGHUP, SIGTERM, SIGINT, SIGQUIT}) {
            // Cleared before each signal, so a flag left over from the last one cannot count for a
            // handler that was not installed. raise returns only after the handler has run, so the
            // flag can be read at once: 1 + 1 + 1 + 1 = 4.
            vlfsclone::stop_flag() = 0;
            ::raise(s);
            seen += vlfsclone::stop_flag().load();
        }
        return seen;  // the process is still there to count
    });
    EXPECT_EQ(r.status, 4);
}

TEST(ToolIoPriority, LoweredWithTheToolsNiceAndRaisedFromAnInheritedThrottle)
{
    ScratchDir dir("toolio");
    // The oracle: ionice's reading of the process.
    auto ionice = [] { return velmora_test::trimmed(velmora_test::command_output("ionice -p " + std::to_string(::getpid()))); };
    struct Case {
        const char* what;
        std::function<void()> before;
        std::string out;
        std::string after;
    } cases[] = {
        {"started with a lowered priority", [] { ::setpriority(PRIO_PROCESS, 0, 5); },
            "INFO,Reduced I/O priority enabled.\n", "idle"},
        // The tests themselves may run niced: the nice value goes back to 0
        // first, so that only the inherited class is left to tell.
        {"inherited idle class",
            [] {
                ::setpriority(PRIO_PROCESS, 0, 0);
                // Puts the child into the idle class from outside, as if it had been started by a
                // throttled parent.
                std::system(("ionice -c3 -p " + std::to_string(::getpid())).c_str());
            },
            "", "best-effort: prio 4"},
    };
    // getpriority may return -1 as a real nice value, so errno has to be cleared beforehand to
    // tell a value from a failure.
    errno = 0;
    if (::getpriority(PRIO_PROCESS, 0) > 0 && errno == 0 && ::geteuid() != 0)
        GTEST_SKIP() << "the tests run niced, and a user's process cannot lower its nice value again";
    for (const auto& c : cases) {
        const auto r = in_child(dir, [&] {
            // Runs in the child, so the changed priorities end with it and the next case starts
            // from those of the test process.
            c.before();
            const int status = vlfsclone_lower_io_priority();
            // ionice() asks for getpid() when called, so it reads the child here. The "|" parts
            // the tool's own lines from that reading, as in "|best-effort: prio 4" when the tool
            // wrote nothing.
            std::cout << "|" << ionice() << std::flush;
            return status;
        });
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.out, c.out + "|" + c.after) << c.what;
    }
}

}  // namespace
