#include "platform/ipc/peer_credentials.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/ipc/channel.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/tests/ipc_test_support.h"

namespace {

std::string statLine(const std::string& comm, std::uint64_t startTime)
{
    // pid (comm) state ppid pgrp session tty_nr tpgid flags minflt cminflt
    // majflt cmajflt utime stime cutime cstime priority nice num_threads
    // itrealvalue starttime vsize ...
    std::string line = "4242 (" + comm + ") S";
    for (int field = 4; field <= 21; ++field) line += " " + std::to_string(field * 11);
    line += " " + std::to_string(startTime);
    line += " 123456 789 18446744073709551615\n";
    return line;
}

TEST(IpcPeerCredentials, StartTimeIsFieldTwentyTwoWhateverTheCommandName)
{
    const std::pair<std::string, std::uint64_t> cases[] = {
        {"bash", 1},
        {"a b c", 987654321},
        {"evil) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20", 55},
        {"((", 18446744073709551615ull},
        {"", 0},
    };
    for (const auto& [comm, start] : cases)
        EXPECT_EQ(ipc::parseStartTimeFromStat(statLine(comm, start)), start) << comm;
    EXPECT_FALSE(ipc::parseStartTimeFromStat("4242 no parenthesis 1 2 3"));
    EXPECT_FALSE(ipc::parseStartTimeFromStat("4242 (short) S 1 2 3\n"));
    EXPECT_FALSE(ipc::parseStartTimeFromStat(statLine("x", 5).replace(statLine("x", 5).find(" 5 "), 3, " 5x ")));
}

TEST(IpcPeerCredentials, StartTimeOfThisProcessMatchesTheKernelsTable)
{
    // Oracle: cut reading field 22 of the same file (our command name has
    // no blanks, so plain field splitting is right here).
    auto text = ipctest::runTool({"cut", "-d", " ", "-f", "22", "/proc/" + std::to_string(::getpid()) + "/stat"});
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(ipc::processStartTime(::getpid()), std::stoull(*text));
    EXPECT_FALSE(ipc::processStartTime(0));
    EXPECT_FALSE(ipc::processStartTime(-5));
}

// Field 22 of /proc/<pid>/stat read by python, for a process with an awkward
// name.
std::string startTimeByPython(pid_t pid)
{
    auto out = ipctest::runTool(
        {"python3", "-c",
         "import sys; s=open('/proc/%s/stat' % sys.argv[1]).read(); print(s[s.rindex(')')+2:].split()[19])",
         std::to_string(pid)});
    return out ? out->substr(0, out->find('\n')) : std::string();
}

TEST(IpcPeerCredentials, StartTimeOfAProcessWithAnAwkwardNameAgreesWithProcStat)
{
    if (!ipctest::runTool({"python3", "--version"}))
        GTEST_SKIP() << "python3 is not installed";
    auto self = ipc::processStartTime(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(std::to_string(*self), startTimeByPython(::getpid()));

    // A child whose command name holds spaces and parentheses, waiting on a
    // pipe until we are done with it.
    ipctest::ScratchDir dir;
    std::string weird = dir / "x) (y z";
    ASSERT_EQ(::symlink("/bin/cat", weird.c_str()), 0);
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(in[0], 0);
        ::close(in[1]);
        ::execl(weird.c_str(), weird.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ASSERT_GT(child, 0);
    // Wait until the exec is done: the command name then holds the link's name.
    for (;;) {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "x) (y z")
            break;
        ::sched_yield();
    }
    auto started = ipc::processStartTime(child);
    ASSERT_TRUE(started);
    EXPECT_EQ(std::to_string(*started), startTimeByPython(child));
    EXPECT_GE(*started, *self);
    ::close(in[1]);
    int status;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Gone now (the pid may in theory be reused; a reused one started later).
    auto after = ipc::processStartTime(child);
    EXPECT_TRUE(!after || *after != *started);
    EXPECT_FALSE(ipc::processStartTime(0));
    EXPECT_FALSE(ipc::processStartTime(-1));
}

TEST(IpcPeerCredentials, ExecutableOfThisProcess)
{
    char buf[PATH_MAX];
    ASSERT_NE(::realpath("/proc/self/exe", buf), nullptr);
    EXPECT_EQ(ipc::processExecutablePath(::getpid()), std::string(buf));
}

// A child process connects; the server side reads who it is.
class IpcPeerIdentity : public ::testing::Test {
protected:
    struct Seen {
        std::optional<ipc::PeerCredentials> credentials;
        ns::Dict about;
        std::shared_ptr<ipc::Channel> channel;
    };

    // Runs the peer program with args after "connect <path>", and returns
    // what the server saw, with the child still waiting for our answer.
    Seen connectFromChild(const std::vector<std::string>& extra, pid_t* childPid)
    {
        auto listener = ipc::Listener::bind(dir_ / "s.sock");
        EXPECT_TRUE(listener);
        listener->start(
            [this](std::shared_ptr<ipc::Channel> channel) {
                std::weak_ptr<ipc::Channel> weak = channel;
                channel->start({.frame =
                                    [this, weak](ns::Data payload) {
                                        signal_.notify([&] {
                                            if (got_) return;
                                            seen_.channel = weak.lock();
                                            seen_.credentials = seen_.channel->peerCredentials();
                                            seen_.about = ipc::decodePayload(payload).value_or(ns::Dict());
                                            got_ = true;
                                        });
                                    },
                                .closed = [](int) {}});
            },
            dispatcher_);
        ipctest::SpawnOptions options;
        options.argv = {VELMORA_IPC_TEST_PEER, "connect", dir_ / "s.sock"};
        options.argv.insert(options.argv.end(), extra.begin(), extra.end());
        auto child = ipctest::spawn(options);
        ::close(child.stdoutFd);
        *childPid = child.pid;
        EXPECT_TRUE(signal_.waitFor([&] { return got_; }));
        listener->close();
        std::lock_guard lock(signal_.mutex());
        return seen_;
    }

    ipctest::ScratchDir dir_;
    ipctest::Signal signal_;
    Seen seen_;
    bool got_ = false;
    // Last, so that it ends first: its callbacks use the members above.
    std::shared_ptr<ipc::Dispatcher> dispatcher_ = ipc::Dispatcher::create();
};

TEST_F(IpcPeerIdentity, TheKernelNamesTheConnectingProcessAndItsProgram)
{
    pid_t pid = -1;
    Seen seen = connectFromChild({}, &pid);
    ASSERT_TRUE(seen.credentials.has_value());
    const auto& cred = *seen.credentials;
    // Oracles: fork's pid and our own ids (the child inherits them), the
    // program we started, and what the child says about itself.
    EXPECT_EQ(cred.pid, pid);
    EXPECT_EQ(seen.about.int64("pid"), pid);
    EXPECT_EQ(cred.uid, ::getuid());
    EXPECT_EQ(cred.gid, ::getgid());
    EXPECT_EQ(cred.executablePath, std::filesystem::canonical(VELMORA_IPC_TEST_PEER).string());
    EXPECT_NE(cred.startTime, 0u);
    EXPECT_EQ(seen.about.uint64("startTime"), cred.startTime);
    EXPECT_TRUE(cred.isSameProcess());

    // Let the child go; once it is reaped its pid names nobody (or someone
    // else, with another start time).
    ASSERT_TRUE(seen.channel->sendMessage(ns::Dict{{"bye", true}}));
    const int status = ipctest::waitForExit(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(cred.isSameProcess());
    // What was read at connection time stays.
    EXPECT_EQ(seen.channel->peerCredentials()->pid, pid);
}

TEST_F(IpcPeerIdentity, APeerThatDroppedToAnotherUserIsSeenAsThatUser)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a peer as another user";
    // The peer takes the other uid after it started; it needs to reach the
    // socket's folder then.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    pid_t pid = -1;
    Seen seen = connectFromChild({"65534"}, &pid);
    ASSERT_TRUE(seen.credentials.has_value());
    EXPECT_EQ(seen.credentials->uid, 65534u);
    EXPECT_EQ(seen.credentials->gid, 65534u);
    EXPECT_EQ(seen.about.int64("uid"), 65534);
    EXPECT_EQ(seen.credentials->pid, pid);
    seen.channel->sendMessage(ns::Dict{{"bye", true}});
    ipctest::waitForExit(pid);
}

TEST_F(IpcPeerIdentity, AClientSeesTheServer)
{
    auto listener = ipc::Listener::bind(dir_ / "c.sock");
    ASSERT_TRUE(listener);
    auto client = ipc::Channel::connect(dir_ / "c.sock");
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->peerCredentials().has_value());
    EXPECT_EQ(client->peerCredentials()->pid, ::getpid());
    EXPECT_EQ(client->peerCredentials()->uid, ::geteuid());
    EXPECT_EQ(client->peerCredentials()->startTime, ipc::processStartTime(::getpid()));
}

} // namespace
