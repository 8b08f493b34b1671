#include "daemon/runner/proc_runner.h"

#include "base/tests/child_support.h"

#include "testing/environment.h"
#include "testing/fake_tool.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using velmora_test::ScratchDir;

using velmora_test::fake_tool;

std::string output_of(Cmd* cmd) {
    std::lock_guard<std::mutex> guard(cmd->lock);
    return std::string(static_cast<const char*>(cmd->output.data), static_cast<std::size_t>(cmd->output.count));
}

// What the reader thread reports to the owner.
struct Owner {
    std::mutex mutex;
    std::condition_variable changed;
    int chunks = 0;
    bool exited = false;
    int chunks_at_exit = -1;

    static Owner* of(Cmd* cmd) { return static_cast<Owner*>(cmd->owner); }
    static void on_chunk(Cmd* cmd) {
        auto* o = of(cmd);
        std::lock_guard<std::mutex> guard(o->mutex);
        ++o->chunks;
    }
    static void on_exit(Cmd* cmd) {
        auto* o = of(cmd);
        std::lock_guard<std::mutex> guard(o->mutex);
        o->exited = true;
        o->chunks_at_exit = o->chunks;
        o->changed.notify_all();
    }
    bool wait_exit() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return exited; });
    }
};

// Starts path with args asynchronously, waits for its end.
Cmd* run_async(const std::string& path, const std::vector<std::string>& args, Owner& owner) {
    Cmd* cmd = proc_runner_new(path.c_str(), 0);
    proc_runner_args_reset(cmd);
    for (const auto& a : args)
        proc_runner_args_add(cmd, a.c_str());
    proc_runner_args_finish(cmd);
    cmd->owner = &owner;
    cmd->output_callback = &Owner::on_chunk;
    cmd->exit_callback = &Owner::on_exit;
    EXPECT_EQ(proc_runner_start(cmd), 0);
    EXPECT_TRUE(owner.wait_exit());
    return cmd;
}

bool process_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(ArgumentVector, PathThenArgumentsThenNull) {
    struct Case {
        std::vector<std::string> args;
    };
    for (const Case& c : {Case{{}}, Case{{"-c", "/dev/loop0"}}, Case{{"a b", "", "x"}}}) {
        Cmd* cmd = proc_runner_new("/opt/tool", 0);
        proc_runner_args_reset(cmd);
        for (const auto& a : c.args)
            proc_runner_args_add(cmd, a.c_str());
        proc_runner_args_finish(cmd);
        char* const* v = proc_runner_args_vector(cmd);
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v[0], "/opt/tool");
        for (std::size_t i = 0; i < c.args.size(); ++i)
            EXPECT_EQ(std::string(v[i + 1]), c.args[i]);
        EXPECT_EQ(v[c.args.size() + 1], nullptr);
        proc_runner_free(&cmd);
        EXPECT_EQ(cmd, nullptr);
    }
}

TEST(ChildProcess, ReceivesItsArgumentsAsGivenWithoutAShell) {
    ScratchDir dir("runner");
    const std::string path = fake_tool(dir, "args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
    Owner owner;
    Cmd* cmd = run_async(path, {"one two", "$(touch " + dir.file("pwned") + ")", ";ls"}, owner);
    EXPECT_EQ(output_of(cmd), "[one two][$(touch " + dir.file("pwned") + ")][;ls]");
    EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));
    proc_runner_free(&cmd);
}

TEST(ChildProcess, GetsOnlyTheFixedMinimalEnvironment) {
    ScratchDir dir("runner");
    velmora_test::ScopedEnv leak("VELMORA_CALLER_SECRET", std::string("from the caller"));
    velmora_test::ScopedEnv ld("LD_PRELOAD", std::string("/nonexistent/evil.so"));
    const std::string path = fake_tool(dir, "env", "exec /usr/bin/env");
    Owner owner;
    Cmd* cmd = run_async(path, {}, owner);
    const std::string out = output_of(cmd);
    EXPECT_EQ(out.find("VELMORA_CALLER_SECRET"), std::string::npos) << out;
    EXPECT_EQ(out.find("LD_PRELOAD"), std::string::npos) << out;
    EXPECT_NE(out.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), std::string::npos) << out;
    proc_runner_free(&cmd);
}

TEST(ChildProcess, StandardErrorAndOutputShareOneChannelInOrder) {
    ScratchDir dir("runner");
    const std::string path = fake_tool(dir, "mixed", "echo one; echo two >&2; echo three; echo four >&2");
    Owner owner;
    Cmd* cmd = run_async(path, {}, owner);
    // The terminal turns each line feed into CR LF.
    EXPECT_EQ(output_of(cmd), "one\r\ntwo\r\nthree\r\nfour\r\n");
    EXPECT_GE(owner.chunks_at_exit, 1);
    EXPECT_EQ(owner.chunks_at_exit, owner.chunks) << "no chunk may follow the exit callback";
    proc_runner_free(&cmd);
}

TEST(ChildProcess, ExitStatusAndSignalsAreDecoded) {
    struct Case {
        const char* body;
        int status;
        bool abnormal;
    };
    const Case cases[] = {
        {"exit 0", 0, false},
        {"exit 5", 5, false},
        {"exit 255", 255, false},
        {"kill -INT $$", 0, false},  // the daemon's own stop signal is no abnormal end
        {"kill -KILL $$", SIGKILL, true},
        {"kill -TERM $$", SIGTERM, true},
        {"kill -SEGV $$", SIGSEGV, true},
    };
    ScratchDir dir("runner");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // A shell ignores SIGINT sent to itself only when interactive; this one is not.
        const std::string path = fake_tool(dir, "status", std::string("trap - INT; ") + c.body);
        Owner owner;
        Cmd* cmd = run_async(path, {}, owner);
        EXPECT_EQ(cmd->exit_status, c.status);
        EXPECT_EQ((cmd->flags & cmd_abnormal_exit) != 0, c.abnormal);
        EXPECT_TRUE(proc_runner_ended(cmd));
        EXPECT_EQ(cmd->channel, -1);
        proc_runner_free(&cmd);
    }
}

// Started with SIGCHLD ignored, the daemon's children are reaped by the
// system and their end cannot be learned: that is no success.
TEST(ChildProcess, AnEndThatCannotBeLearnedIsAbnormal) {
    ScratchDir dir("runner");
    kt_test::sigchld_ignored ignored;
    for (const char* body : {"exit 0", "exit 5"}) {
        SCOPED_TRACE(body);
        const std::string path = fake_tool(dir, "status", body);
        Owner owner;
        Cmd* cmd = run_async(path, {}, owner);
        EXPECT_EQ(cmd->exit_status, -1);
        EXPECT_NE(cmd->flags & cmd_abnormal_exit, 0u);
        EXPECT_TRUE(proc_runner_ended(cmd));
        proc_runner_free(&cmd);
    }
}

TEST(ChildProcess, ALaunchThatFailsStartsNothing) {
    ScratchDir dir("runner");
    Cmd* cmd = proc_runner_new(dir.file("missing").c_str(), 0);
    EXPECT_EQ(proc_runner_start(cmd), -1);
    EXPECT_EQ(cmd->channel, -1);
    EXPECT_TRUE(proc_runner_ended(cmd));
    EXPECT_EQ(proc_runner_run(cmd, nullptr), -1);
    proc_runner_free(&cmd);
}

TEST(ChildProcess, AStubbornChildIsStoppedAndReapedWhenItsOwnerLetsGo) {
    ScratchDir dir("runner");
    // Ignores SIGINT and SIGTERM; only SIGKILL ends it.
    const std::string path = fake_tool(dir, "stubborn", "trap '' INT TERM; echo ready; while :; do sleep 0.05; done");
    Owner owner;
    Cmd* cmd = proc_runner_new(path.c_str(), 0);
    cmd->stop_grace_ms = 100;
    cmd->owner = &owner;
    cmd->output_callback = &Owner::on_chunk;
    cmd->exit_callback = &Owner::on_exit;
    ASSERT_EQ(proc_runner_start(cmd), 0);
    const pid_t pid = cmd->pid;
    // Wait until the trap is set.
    for (int i = 0; i < 600 && output_of(cmd).find("ready") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(output_of(cmd).find("ready"), std::string::npos);
    proc_runner_free(&cmd);
    bool gone = false;
    for (int i = 0; i < 600 && !gone; ++i) {
        gone = process_gone(pid);
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "the child is still running or was never reaped";
    std::lock_guard<std::mutex> guard(owner.mutex);
    EXPECT_FALSE(owner.exited) << "no callback may reach an owner that let go";
}

TEST(ChildProcess, StopEscalatesFromInterruptToKill) {
    ScratchDir dir("runner");
    struct Case {
        const char* traps;
        bool abnormal;  // ended by SIGTERM or SIGKILL rather than SIGINT
        int status;
    };
    const Case cases[] = {
        {"", false, 0},
        {"trap '' INT;", true, SIGTERM},
        {"trap '' INT TERM;", true, SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.traps);
        const std::string path = fake_tool(dir, "stop", std::string(c.traps) + " echo ready; while :; do sleep 0.05; done");
        Owner owner;
        Cmd* cmd = proc_runner_new(path.c_str(), 0);
        cmd->stop_grace_ms = 100;
        cmd->owner = &owner;
        cmd->exit_callback = &Owner::on_exit;
        ASSERT_EQ(proc_runner_start(cmd), 0);
        for (int i = 0; i < 600 && output_of(cmd).find("ready") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        proc_runner_stop(cmd);
        ASSERT_TRUE(owner.wait_exit());
        EXPECT_EQ((cmd->flags & cmd_abnormal_exit) != 0, c.abnormal);
        EXPECT_EQ(cmd->exit_status, c.status);
        EXPECT_EQ(proc_runner_signal(cmd, SIGKILL), -1) << "a reaped child is never signalled";
        proc_runner_free(&cmd);
    }
}

std::vector<std::string>* collected_lines = nullptr;
void collect_line(Cmd* cmd) {
    collected_lines->push_back(static_cast<const char*>(cmd->output.data));
}

TEST(SynchronousRun, LineCallbackGetsEveryLineAndTheUnendedLast) {
    ScratchDir dir("runner");
    // Raw bytes: the terminal makes "\n" into "\r\n", so printf's "\n" are
    // CR LF pairs, "\r" alone stays a CR.
    struct Case {
        const char* printf_text;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"first\\nsecond\\nlast", {"first", "second", "last"}},
        {"a\\rb\\n", {"a", "b"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printf_text);
        const std::string path = fake_tool(dir, "lines", std::string("printf '") + c.printf_text + "'");
        std::vector<std::string> got;
        collected_lines = &got;
        Cmd* cmd = proc_runner_new(path.c_str(), 0);
        cmd->line_callback = &collect_line;
        EXPECT_EQ(proc_runner_run(cmd, nullptr), 0);
        EXPECT_EQ(got, c.lines);
        proc_runner_free(&cmd);
        collected_lines = nullptr;
    }
}

TEST(SynchronousRun, InputReachesTheChildAndAllOutputIsKept) {
    ScratchDir dir("runner");
    const std::string path = fake_tool(dir, "echoer", "read answer; echo \"got $answer\"; exit 3");
    Cmd* cmd = proc_runner_new(path.c_str(), cmd_line_buffered);
    EXPECT_EQ(proc_runner_run(cmd, "yes please\n"), 0);
    EXPECT_EQ(output_of(cmd), "got yes please\r\n");
    EXPECT_EQ(cmd->exit_status, 3);
    proc_runner_free(&cmd);

    const std::string quiet = fake_tool(dir, "quiet", "exit 0");
    cmd = proc_runner_new(quiet.c_str(), 0);
    EXPECT_EQ(proc_runner_run(cmd, nullptr), 0);
    EXPECT_EQ(cmd->output.count, 0);
    proc_runner_free(&cmd);
}

TEST(TakeOutput, AnswersTheUnreadBytesAndMovesToTheEnd) {
    MemBuf buf = membuf_make(16);
    dynarray_append(&buf, "abcdef", 6);
    std::string text;
    int index = 2;
    proc_runner_take_output(&buf, &text, &index);
    EXPECT_EQ(text, "cdef");
    EXPECT_EQ(index, 6);
    proc_runner_take_output(&buf, &text, &index);
    EXPECT_EQ(text, "");
    membuf_free(&buf);
}

}  // namespace
