#include "base/process.h"
#include "base/run_tool.h"

#include "base/tests/child_support.h"
#include "base/tests/command_output.h"
#include "base/tests/trace_capture.h"
#include "base/text_log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using kt_test::open_descriptor_count;
using kt_test::read_file;
using kt_test::scratch_folder;
using kt_test::split_lines;
using kt_test::without_carriage_returns;
using kt_test::write_file;

const std::vector<std::string> test_path{"PATH=/usr/bin:/bin"};

std::vector<std::string> with_path(std::vector<std::string> more)
{
    more.insert(more.begin(), test_path.begin(), test_path.end());
    return more;
}

// Reads a terminal master until the child side is gone (EIO) or nothing
// has come for a minute (a hang guard, not a measurement).
std::string read_terminal(int master)
{
    std::string text;
    char chunk[4096];
    for (;;) {
        pollfd fd{master, POLLIN, 0};
        if (poll(&fd, 1, 60'000) <= 0) {
            ADD_FAILURE() << "no end of output from the child";
            break;
        }
        long n = KT::read_eintr(master, chunk, sizeof chunk);
        if (n <= 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

// Starts /bin/sh -c script on a terminal and returns everything it printed
// and its wait status.
struct terminal_run {
    std::string output;
    int status = -1;
};

terminal_run run_on_terminal(const std::string& script, const std::vector<std::string>& environment, int flags = 0,
    const std::string& input = {})
{
    terminal_run result;
    KT::c_string_vector argv({"/bin/sh", "-c", script});
    KT::c_string_vector envp(environment);
    pid_t pid = 0;
    int master = -1;
    int error = ktlaunch("/bin/sh", argv.get(), envp.get(), flags, &pid, &master);
    EXPECT_EQ(error, 0) << strerror(error);
    if (error != 0)
        return result;
    if (!input.empty()) {
        EXPECT_EQ(write(master, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    result.output = read_terminal(master);
    close(master);
    waitpid(pid, &result.status, 0);
    return result;
}

// Runs /bin/sh -c script without a terminal, waits for it, and returns what
// it wrote to the file that $OUT names.
std::string run_to_file(const std::string& script, int flags = 0)
{
    scratch_folder folder;
    std::string out = folder.file("out");
    KT::c_string_vector argv({"/bin/sh", "-c", script});
    KT::c_string_vector envp(with_path({"OUT=" + out}));
    pid_t pid = 0;
    int status = ktlaunch("/bin/sh", argv.get(), envp.get(), flags | ktlaunch_wait, &pid, nullptr);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(pid, -1);
    return read_file(out);
}

TEST(Ktlaunch, TerminalModesFollowTheCanonicalFlag)
{
    // stty reports the modes of the terminal on its standard input: the
    // child's side of the pseudo-terminal.
    struct mode_case {
        int flags;
        const char* icanon;
    } cases[] = {{0, "-icanon"}, {ktlaunch_canonical, "icanon"}};
    for (const auto& c : cases) {
        terminal_run run = run_on_terminal("stty -a", test_path, c.flags);
        std::string words = " " + without_carriage_returns(run.output) + " ";
        for (char& ch : words)
            if (ch == '\n' || ch == ';')
                ch = ' ';
        EXPECT_NE(words.find(std::string(" ") + c.icanon + " "), std::string::npos) << run.output;
        EXPECT_NE(words.find(" -echo "), std::string::npos) << run.output;
    }
}

TEST(Ktlaunch, RawTerminalPassesInputAtOnceWithoutEcho)
{
    // In raw mode a single byte without a line end reaches the child's
    // read; with echo off the output holds it once, as head printed it.
    terminal_run run = run_on_terminal("head -c 1; printf '|done'", test_path, 0, "x");
    EXPECT_EQ(run.output, "x|done");
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
}

TEST(Ktlaunch, TerminalIsTheChildsStandardInputOutputAndError)
{
    terminal_run run = run_on_terminal("tty; readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2", test_path);
    std::vector<std::string> lines = split_lines(without_carriage_returns(run.output));
    ASSERT_EQ(lines.size(), 4u) << run.output;
    EXPECT_EQ(lines[0].rfind("/dev/pts/", 0), 0u) << lines[0];
    for (int fd = 1; fd <= 3; ++fd)
        EXPECT_EQ(lines[fd], lines[0]);
}

TEST(Ktlaunch, WithoutTerminalOutputAndErrorGoToDevNull)
{
    // dash sets up a command's redirections in the shell itself, so the
    // descriptors are read inside command substitutions (whose output pipes
    // belong to the substituting child, not to the shell).
    std::string text = run_to_file(
        "a=$(readlink /proc/$$/fd/1); b=$(readlink /proc/$$/fd/2); printf '%s\\n%s\\n' \"$a\" \"$b\" > \"$OUT\"");
    EXPECT_EQ(text, "/dev/null\n/dev/null\n");
}

TEST(Ktlaunch, ChildGetsExactlyTheGivenEnvironment)
{
    const std::vector<std::vector<std::string>> environments = {
        {},
        {"A=1"},
        {"B=two words", "C=", "A=1", "PATH=/nowhere"},
    };
    for (const auto& environment : environments) {
        KT::c_string_vector envp(environment);
        pid_t pid = 0;
        int master = -1;
        ASSERT_EQ(ktlaunch("/usr/bin/env", nullptr, envp.get(), 0, &pid, &master), 0);
        std::string output = without_carriage_returns(read_terminal(master));
        close(master);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_EQ(split_lines(output), environment);
    }
}

// A descriptor the parent holds without close-on-exec (as a privileged
// program may have inherited it from whoever started it) never reaches a
// child: the shell lists its own descriptors, and finds 0, 1 and 2 alone,
// on a terminal, without one, and through KTRunTool.
TEST(Ktlaunch, ChildGetsOnlyItsStandardDescriptors)
{
    const int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    // The listed shell runs ls alone: for a pipeline or a substitution a
    // shell holds a pipe's ends of its own for a moment, and for a
    // redirection a saved copy of the descriptor; all would show in its
    // listing. So the launched shell takes any redirection and then
    // becomes the shell that lists (the saved copy closes at exec).
    const std::string listing = "exec sh -c 'ls -1 /proc/$$/fd'";
    const auto in_one_line = [](std::string names) {
        std::replace(names.begin(), names.end(), '\n', ' ');
        return names;
    };
    struct launcher_case {
        const char* name;
        std::function<std::string()> run;
    };
    const launcher_case cases[] = {
        {"terminal", [&] { return without_carriage_returns(run_on_terminal(listing, with_path({})).output); }},
        {"no terminal", [&] { return run_to_file(listing + " > \"$OUT\""); }},
        {"KTRunTool", [&] {
             ns::Data printed;
             EXPECT_EQ(KTRunTool("/bin/sh", {"-c", listing}, ns::Data(), &printed, nullptr, 0), 0);
             return std::string(printed.view());
         }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(in_one_line(c.run()), "0 1 2 ") << c.name;
    close(leaked);
}

TEST(Ktlaunch, NullEnvironmentIsRefused)
{
    pid_t pid = 12345;
    int fds_before = open_descriptor_count();
    EXPECT_EQ(ktlaunch("/bin/true", nullptr, nullptr, 0, &pid, nullptr), EINVAL);
    EXPECT_EQ(pid, 12345);
    EXPECT_EQ(open_descriptor_count(), fds_before);
}

TEST(Ktlaunch, NullArgumentVectorPassesThePathAlone)
{
    scratch_folder folder;
    std::string script = folder.file("args.sh");
    write_file(script, "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$#\" > \"$OUT\"\n", 0755);
    std::string out = folder.file("out");
    KT::c_string_vector envp(with_path({"OUT=" + out}));
    int status = ktlaunch(script.c_str(), nullptr, envp.get(), ktlaunch_wait, nullptr, nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(out), script + "|0");
}

TEST(Ktlaunch, WaitFlagReturnsTheWaitStatus)
{
    struct status_case {
        const char* script;
        bool exited;
        int value; // exit code or signal
    } cases[] = {
        {"exit 0", true, 0},
        {"exit 3", true, 3},
        {"exit 255", true, 255},
        {"kill -TERM $$", false, SIGTERM},
        {"kill -KILL $$", false, SIGKILL},
    };
    for (const auto& c : cases) {
        KT::c_string_vector argv({"/bin/sh", "-c", c.script});
        KT::c_string_vector envp(test_path);
        pid_t pid = 0;
        int status = ktlaunch("/bin/sh", argv.get(), envp.get(), ktlaunch_wait, &pid, nullptr);
        EXPECT_EQ(pid, -1) << c.script;
        if (c.exited) {
            EXPECT_TRUE(WIFEXITED(status)) << c.script;
            EXPECT_EQ(WEXITSTATUS(status), c.value) << c.script;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status)) << c.script;
            EXPECT_EQ(WTERMSIG(status), c.value) << c.script;
        }
    }
    // The raw form: exit code 3 is the wait status 3 << 8.
    KT::c_string_vector argv({"/bin/sh", "-c", "exit 3"});
    KT::c_string_vector envp(test_path);
    int master = -1;
    EXPECT_EQ(ktlaunch("/bin/sh", argv.get(), envp.get(), ktlaunch_wait, nullptr, &master), 768);
    EXPECT_GE(master, 0);
    close(master);
}

TEST(Ktlaunch, ProgramThatCannotStartLeavesNothingBehind)
{
    scratch_folder folder;
    std::string plain = folder.file("plain");
    write_file(plain, "#!/bin/sh\nexit 0\n", 0644);
    std::string no_interpreter = folder.file("no-interpreter");
    write_file(no_interpreter, "not a program\n", 0755);
    struct start_case {
        std::string path;
        int error;
    } cases[] = {
        {folder.file("missing"), ENOENT},
        {plain, EACCES},
        {folder.file(""), EACCES}, // a folder
        {no_interpreter, ENOEXEC},
    };
    KT::c_string_vector envp(test_path);
    for (const auto& c : cases) {
        for (bool terminal : {false, true}) {
            int fds_before = open_descriptor_count();
            pid_t pid = 4242;
            int master = 4343;
            int error = ktlaunch(c.path.c_str(), nullptr, envp.get(), 0, &pid, terminal ? &master : nullptr);
            EXPECT_EQ(error, c.error) << c.path << " terminal " << terminal;
            EXPECT_EQ(pid, 4242);
            EXPECT_EQ(master, 4343);
            EXPECT_EQ(open_descriptor_count(), fds_before) << c.path << " terminal " << terminal;
        }
    }
}

TEST(Ktlaunch, PriorityFlagsSetTheChildsSchedulingPolicy)
{
    // chrt (util-linux) reads the policy back from the kernel.
    struct policy_case {
        int flags;
        const char* policy;
    } cases[] = {
        {0, "SCHED_OTHER"},
        {ktlaunch_utility, "SCHED_BATCH"},
        {ktlaunch_background, "SCHED_IDLE"},
        {ktlaunch_utility | ktlaunch_background, "SCHED_IDLE"},
    };
    for (const auto& c : cases) {
        std::string text = run_to_file("chrt -p $$ > \"$OUT\"; exit 0", c.flags);
        EXPECT_NE(text.find(std::string(c.policy) + "\n"), std::string::npos) << c.flags << ": " << text;
    }
}

TEST(Ktlaunch, ChildStartsWithNoBlockedOrIgnoredSignals)
{
    // The calling thread blocks SIGTERM and the process ignores SIGPIPE and
    // SIGHUP; none of that may reach the child. grep, started directly (a
    // shell would clear its mask itself), shows the kernel's view of its own
    // signal state.
    std::string text;
    std::thread caller([&] {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &block, nullptr);
        struct sigaction ignore{}, old_pipe{}, old_hup{};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &old_pipe);
        sigaction(SIGHUP, &ignore, &old_hup);
        KT::c_string_vector argv({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
        KT::c_string_vector envp(test_path);
        pid_t pid = 0;
        int master = -1;
        int error = ktlaunch("/bin/grep", argv.get(), envp.get(), 0, &pid, &master);
        sigaction(SIGPIPE, &old_pipe, nullptr);
        sigaction(SIGHUP, &old_hup, nullptr);
        ASSERT_EQ(error, 0);
        text = without_carriage_returns(read_terminal(master));
        close(master);
        waitpid(pid, nullptr, 0);
    });
    caller.join();
    // Signals 1 to 31; above them are the C library's own real-time
    // signals, whose state is the library's business.
    std::vector<std::string> lines = split_lines(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    for (const std::string& line : lines) {
        ASSERT_GT(line.size(), 8u);
        unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        EXPECT_EQ(mask & 0x7fffffffull, 0u) << line;
    }
}

TEST(Ktlaunch, ExecFlagReplacesTheCallingProcess)
{
    // The death test's child must not be a fork of a process with threads.
    std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    KT::c_string_vector argv({"/bin/sh", "-c", "exit 7"});
    KT::c_string_vector envp(test_path);
    EXPECT_EXIT(ktlaunch("/bin/sh", argv.get(), envp.get(), ktlaunch_exec, nullptr, nullptr),
        testing::ExitedWithCode(7), ".*");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(Ktlaunch, FailedExecLeavesTheCallerAsItWas)
{
    struct stat before[3], after[3];
    for (int fd = 0; fd < 3; ++fd)
        fstat(fd, &before[fd]);
    int fds_before = open_descriptor_count();
    KT::c_string_vector envp(test_path);
    for (bool terminal : {false, true}) {
        int master = -1;
        EXPECT_EQ(ktlaunch("/nonexistent/tool", nullptr, envp.get(), ktlaunch_exec, nullptr,
                      terminal ? &master : nullptr),
            ENOENT);
    }
    for (int fd = 0; fd < 3; ++fd) {
        ASSERT_EQ(fstat(fd, &after[fd]), 0);
        EXPECT_EQ(after[fd].st_ino, before[fd].st_ino) << fd;
        EXPECT_EQ(after[fd].st_dev, before[fd].st_dev) << fd;
    }
    EXPECT_EQ(open_descriptor_count(), fds_before);
}

// launch_and_read

struct read_log {
    std::string output;
    int chunks = 0;
    int end_calls = 0;
    bool data_after_end = false;
};

std::function<bool(const char*, long)> recorder(read_log& log, std::function<bool(const std::string&)> go_on = {})
{
    return [&log, go_on](const char* data, long length) {
        if (data == nullptr) {
            EXPECT_EQ(length, 0);
            ++log.end_calls;
            return true;
        }
        if (log.end_calls > 0)
            log.data_after_end = true;
        ++log.chunks;
        log.output.append(data, static_cast<size_t>(length));
        return go_on ? go_on(log.output) : true;
    };
}

KT::launch_options options_with(std::vector<std::string> environment, std::chrono::milliseconds grace = std::chrono::seconds(30))
{
    KT::launch_options options;
    options.environment = std::move(environment);
    options.kill_grace = grace;
    return options;
}

TEST(LaunchAndRead, OutputArrivesInOrderAndComplete)
{
    // Lines to both streams, interleaved; the shell with 2>&1 into a pipe
    // gives the order to expect.
    const std::string script =
        "i=0; while [ $i -lt 300 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done; printf tail";
    std::string expected = kt_test::command_output("/bin/sh -c " + kt_test::shell_quote(script) + " 2>&1");
    ASSERT_FALSE(expected.empty());
    read_log log;
    int code = KT::launch_and_read("/bin/sh", {"-c", script}, recorder(log), options_with(test_path));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(without_carriage_returns(log.output), expected);
    EXPECT_EQ(log.end_calls, 1);
    EXPECT_FALSE(log.data_after_end);
}

TEST(LaunchAndRead, ReturnsTheExitCodeOrMinusOneForASignal)
{
    struct code_case {
        const char* script;
        int expected;
    } cases[] = {
        {"exit 0", 0},
        {"echo x; exit 2", 2},
        {"exit 8", 8},
        {"exit 255", 255},
        {"kill -TERM $$", -1},
        {"echo x; kill -KILL $$", -1},
    };
    for (const auto& c : cases) {
        read_log log;
        EXPECT_EQ(KT::launch_and_read("/bin/sh", {"-c", c.script}, recorder(log), options_with(test_path)), c.expected)
            << c.script;
        EXPECT_EQ(log.end_calls, 1) << c.script;
    }
}

TEST(ChildStatus, AnEndThatCannotBeLearnedIsNotSuccess)
{
    // With SIGCHLD ignored the system reaps the child itself: whatever the
    // tool exited with is gone, and neither call may report an exit of 0.
    kt_test::sigchld_ignored ignored;
    for (const char* script : {"exit 3", "kill -KILL $$"}) {
        read_log log;
        EXPECT_EQ(KT::launch_and_read("/bin/sh", {"-c", script}, recorder(log), options_with(test_path)), -1)
            << script;
        EXPECT_EQ(log.end_calls, 1) << script;

        KT::c_string_vector argv({"/bin/sh", "-c", script});
        KT::c_string_vector envp(test_path);
        const int status = ktlaunch("/bin/sh", argv.get(), envp.get(), ktlaunch_wait, nullptr, nullptr);
        EXPECT_FALSE(WIFEXITED(status)) << script << " status " << status;
        EXPECT_FALSE(WIFSIGNALED(status)) << script << " status " << status;
    }
}

TEST(LaunchAndRead, ProcessLeftBehindDoesNotHoldTheCallerUp)
{
    // The tool starts a background process that keeps the terminal open and
    // exits. Everything the tool printed arrives and its exit code comes
    // back while that process still runs: the call ends with the tool, not
    // with whatever it left behind.
    for (const bool stop_at_end : {false, true}) {
        SCOPED_TRACE(stop_at_end ? "reader stops at the end call" : "reader goes on");
        read_log log;
        std::function<bool(const char*, long)> record = recorder(log);
        const auto reader = [&](const char* data, long length) {
            const bool go_on = record(data, length);
            return data == nullptr ? !stop_at_end : go_on;
        };
        const int code = KT::launch_and_read(
            "/bin/sh", {"-c", "echo before; sleep 20 & echo \"left $!\"; echo after; exit 4"}, reader,
            options_with(test_path));
        const std::string text = without_carriage_returns(log.output);
        const std::size_t at = text.find("left ");
        ASSERT_NE(at, std::string::npos) << text;
        const pid_t left = static_cast<pid_t>(std::stol(text.substr(at + 5)));
        const bool still_running = kt_test::process_running(left);
        kill(left, SIGKILL);
        EXPECT_EQ(code, 4);
        EXPECT_EQ(text, "before\nleft " + std::to_string(left) + "\nafter\n");
        EXPECT_EQ(log.end_calls, 1);
        EXPECT_TRUE(still_running) << "the call waited for the process the tool left behind";
    }
}

TEST(LaunchAndRead, SilentToolGetsOnlyTheEndCall)
{
    read_log log;
    EXPECT_EQ(KT::launch_and_read("/bin/true", {}, recorder(log), options_with(test_path)), 0);
    EXPECT_EQ(log.chunks, 0);
    EXPECT_EQ(log.end_calls, 1);
}

TEST(LaunchAndRead, ToolThatCannotStartGivesMinusOneAndNoCalls)
{
    read_log log;
    int fds_before = open_descriptor_count();
    EXPECT_EQ(KT::launch_and_read("/nonexistent/tool", {"a"}, recorder(log), options_with(test_path)), -1);
    EXPECT_EQ(log.chunks + log.end_calls, 0);
    EXPECT_EQ(open_descriptor_count(), fds_before);
}

TEST(LaunchAndRead, EnvironmentIsExactlyTheGivenOne)
{
    std::vector<std::string> environment{"ONE=1", "TWO=a b", "EMPTY="};
    read_log log;
    EXPECT_EQ(KT::launch_and_read("/usr/bin/env", {}, recorder(log), options_with(environment)), 0);
    EXPECT_EQ(split_lines(without_carriage_returns(log.output)), environment);
}

TEST(LaunchAndRead, ReaderThatStopsEndsTheTool)
{
    // The reader says stop once the tool has announced itself; what the
    // tool does with the SIGTERM decides how it ends. One that ignores it,
    // sleeping or printing without end, is killed after the grace period.
    using std::chrono::milliseconds;
    struct stop_case {
        const char* script;
        milliseconds grace;
        int expected;
    } cases[] = {
        {"echo ready; exec sleep 600", milliseconds(200), -1},
        {"trap '' TERM; echo ready; exec sleep 600", milliseconds(200), -1},
        {"trap '' TERM; echo ready; while :; do echo more; done", milliseconds(200), -1},
        // A tool that handles SIGTERM ends by itself, with its own code.
        {"trap 'exit 5' TERM; echo ready; while :; do :; done", std::chrono::minutes(5), 5},
    };
    for (const auto& c : cases) {
        read_log log;
        auto stop_at_ready = [](const std::string& text) { return text.find("ready") == std::string::npos; };
        int code = KT::launch_and_read(
            "/bin/sh", {"-c", c.script}, recorder(log, stop_at_ready), options_with(test_path, c.grace));
        EXPECT_EQ(code, c.expected) << c.script;
        EXPECT_EQ(log.end_calls, 1) << c.script;
    }
}

TEST(LaunchAndRead, ReaderThatStopsAtTheEndCallStopsTheTool)
{
    // The tool closes its output but goes on running; a reader that
    // answers false at the end has it stopped instead of waited for.
    int end_calls = 0;
    auto reader = [&](const char* data, long) {
        if (data == nullptr)
            ++end_calls;
        return data != nullptr;
    };
    int code = KT::launch_and_read("/bin/sh", {"-c", "exec sleep 600 </dev/null >/dev/null 2>&1"}, reader,
        options_with(test_path, std::chrono::milliseconds(200)));
    EXPECT_EQ(code, -1);
    EXPECT_EQ(end_calls, 1);
}

TEST(LaunchAndRead, ReaderExceptionStopsAndReapsTheTool)
{
    int fds_before = open_descriptor_count();
    pid_t child = 0;
    std::string text;  // the output so far: the number may come in pieces
    auto reader = [&](const char* data, long length) -> bool {
        text.append(data ? data : "", data ? static_cast<size_t>(length) : 0);
        if (text.find('\n') != std::string::npos) {
            child = std::stoi(text);
            throw std::runtime_error("reader failed");
        }
        return true;
    };
    EXPECT_THROW(KT::launch_and_read("/bin/sh", {"-c", "echo $$; exec sleep 600"}, reader,
                     options_with(test_path, std::chrono::milliseconds(200))),
        std::runtime_error);
    ASSERT_GT(child, 0);
    EXPECT_FALSE(kt_test::process_exists(child));
    EXPECT_EQ(open_descriptor_count(), fds_before);
}

TEST(LaunchAndRead, EmptyReaderIsRefusedBeforeAnythingStarts)
{
    int fds_before = open_descriptor_count();
    std::function<bool(const char*, long)> none;
    EXPECT_THROW(KT::launch_and_read("/bin/true", {}, none, options_with(test_path)), std::bad_function_call);
    EXPECT_EQ(open_descriptor_count(), fds_before);
}

// Text messages as the installed logger receives them.
class message_recorder : public KT::log::logger {
public:
    struct message {
        int level;
        std::string text;
    };
    void write(int level, const char* format, const KT::format_arg* args, std::size_t count) override
    {
        messages.push_back({level, KT::format_args(format, args, count)});
    }
    void set_level(int) override {}
    std::vector<message> messages;
};

TEST(LaunchAndRead, StartFailureIsADebugMessage)
{
    // Written at level 6, so only a text level of 6 or more lets it out.
    struct level_case {
        int text_level;
        bool written;
    } cases[] = {{4, false}, {6, true}, {7, true}};
    int saved_level = KT::log::level();
    for (const auto& c : cases) {
        auto recorder_logger = std::make_shared<message_recorder>();
        KT::log::set_logger(recorder_logger);
        KT::log::set_level(c.text_level);
        read_log log;
        KT::launch_and_read("/nonexistent/tool", {}, recorder(log), options_with(test_path));
        KT::log::remove_logger();
        KT::log::set_level(saved_level);
        std::vector<message_recorder::message> expected;
        if (c.written)
            expected.push_back({6, "ktlaunch failed: " + std::to_string(ENOENT)});
        ASSERT_EQ(recorder_logger->messages.size(), expected.size()) << c.text_level;
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(recorder_logger->messages[i].level, expected[i].level);
            EXPECT_EQ(recorder_logger->messages[i].text, expected[i].text);
        }
    }
}

TEST(Ktlaunch, WritesProcTraceRecords)
{
    kt_test::trace_capture trace;
    KT::c_string_vector envp(test_path);
    const std::string missing = "/nonexistent/kt-trace-tool";
    EXPECT_EQ(ktlaunch(missing.c_str(), nullptr, envp.get(), ktlaunch_background, nullptr, nullptr), ENOENT);
    int master = -1;
    EXPECT_EQ(ktlaunch("/bin/true", nullptr, envp.get(), ktlaunch_wait | ktlaunch_canonical | ktlaunch_utility,
                  nullptr, &master),
        0);
    close(master);

    struct expected_record {
        int level;
        std::string format;
        std::vector<std::string> texts;
        std::vector<std::uint64_t> numbers;
    };
    const std::vector<expected_record> expected = {
        {7, "QOS background launch: '%s'", {missing}, {}},
        {1, "%s: posix_spawn failed for %s (%d)", {"launch", missing}, {ENOENT}},
        {7, "%s: buffering pty input", {"launch"}, {}},
        {7, "QOS utility launch: '%s'", {"/bin/true"}, {}},
    };
    std::vector<kt_test::trace_record> seen;
    for (auto& r : trace.records())
        if (r.subsystem == 114)
            seen.push_back(std::move(r));
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(seen[i].event, 0);
        EXPECT_EQ(seen[i].level, expected[i].level) << i;
        EXPECT_EQ(seen[i].format, expected[i].format) << i;
        EXPECT_EQ(seen[i].texts, expected[i].texts) << i;
        EXPECT_EQ(seen[i].numbers, expected[i].numbers) << i;
    }
}

TEST(ChildEnvironment, MinimalEnvironmentHoldsOnlySystemPathAndLocale)
{
    std::vector<std::string> env = KT::minimal_environment();
    ASSERT_EQ(env.size(), 2u);
    EXPECT_EQ(env[0], "PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    EXPECT_EQ(env[1], "LC_ALL=C.UTF-8");
}

TEST(ChildEnvironment, DefaultFollowsPrivilege)
{
    // The kernel's view of our ids decides what a child inherits.
    std::string status = read_file("/proc/self/status");
    bool root = status.find("\nUid:\t0\t") != std::string::npos;
    if (root)
        EXPECT_EQ(KT::default_child_environment(), KT::minimal_environment());
    else
        EXPECT_EQ(KT::default_child_environment(), KT::inherited_environment());
    EXPECT_EQ(KT::process_is_privileged(), root || getuid() != geteuid() || getgid() != getegid());
}

} // namespace
