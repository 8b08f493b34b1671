#include "platform/ipc/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/ipc/channel.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/tests/ipc_test_support.h"

namespace {

// A socket file nobody listens on: bound, then closed without removing it
// (what a crashed server leaves behind).
void makeStaleSocket(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
}

// A raw listening socket for the activation tests (not ours to remove).
int rawListeningSocket(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) return -1;
    return fd;
}

std::string statOracle(const std::string& path)
{
    // Oracle: coreutils stat, not our own lstat reading.
    return ipctest::runTool({"stat", "-c", "%a %F", path}).value_or("?");
}

bool roundTrip(const std::string& path)
{
    const int fd = ipc::connectToSocket(path);
    if (fd < 0) return false;
    bool ok = ipc::writeFrame(fd, "ping", std::chrono::seconds(10)) &&
              ipc::readFrame(fd, std::chrono::seconds(10)).value_or(ns::Data()).view() == "pong";
    ::close(fd);
    return ok;
}

// Answers "pong" to every frame.
void servePong(const std::shared_ptr<ipc::Listener>& listener, std::shared_ptr<ipc::Dispatcher> dispatcher = {})
{
    listener->start(
        [](std::shared_ptr<ipc::Channel> channel) {
            std::weak_ptr<ipc::Channel> weak = channel;
            channel->start({.frame =
                                [weak](ns::Data) {
                                    if (auto c = weak.lock()) c->sendFrame(std::string_view("pong"));
                                },
                            .closed = [](int) {}});
        },
        std::move(dispatcher));
}

class IpcListener : public ::testing::Test {
protected:
    ipctest::ScratchDir dir_;
};

TEST_F(IpcListener, BindMakesTheFolderAndAWorldConnectableSocket)
{
    // A strict umask must not narrow the modes the listener sets.
    const mode_t old = ::umask(077);
    ns::Error error;
    auto listener = ipc::Listener::bind(dir_ / "a/b/svc.sock", &error);
    ::umask(old);
    ASSERT_TRUE(listener) << error.description();
    EXPECT_EQ(statOracle(dir_ / "a"), "755 directory\n");
    EXPECT_EQ(statOracle(dir_ / "a/b"), "755 directory\n");
    EXPECT_EQ(statOracle(dir_ / "a/b/svc.sock"), "666 socket\n");
    EXPECT_FALSE(listener->isInherited());
    EXPECT_EQ(listener->path(), dir_ / "a/b/svc.sock");
    const int flags = ::fcntl(listener->fd(), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);

    servePong(listener);
    EXPECT_TRUE(roundTrip(dir_ / "a/b/svc.sock"));
    listener->close();
    struct stat st{};
    EXPECT_NE(::lstat((dir_ / "a/b/svc.sock").c_str(), &st), 0) << "close removes the socket it bound";
    EXPECT_FALSE(roundTrip(dir_ / "a/b/svc.sock"));
}

TEST_F(IpcListener, AnExistingFolderKeepsItsMode)
{
    ASSERT_EQ(::mkdir((dir_ / "f").c_str(), 0700), 0);
    auto listener = ipc::Listener::bind(dir_ / "f/svc.sock");
    ASSERT_TRUE(listener);
    EXPECT_EQ(statOracle(dir_ / "f"), "700 directory\n");
}

TEST_F(IpcListener, AStaleSocketIsReplaced)
{
    const std::string path = dir_ / "svc.sock";
    makeStaleSocket(path);
    ASSERT_EQ(statOracle(path).substr(4), "socket\n");
    ns::Error error;
    auto listener = ipc::Listener::bind(path, &error);
    ASSERT_TRUE(listener) << error.description();
    servePong(listener);
    EXPECT_TRUE(roundTrip(path));
}

TEST_F(IpcListener, ALiveSocketIsLeftToItsServer)
{
    const std::string path = dir_ / "svc.sock";
    auto first = ipc::Listener::bind(path);
    ASSERT_TRUE(first);
    servePong(first);
    ns::Error error;
    EXPECT_FALSE(ipc::Listener::bind(path, &error));
    EXPECT_TRUE(error.is(ns::NSPOSIXErrorDomain, EADDRINUSE)) << error.description();
    EXPECT_TRUE(roundTrip(path)) << "the first server still serves";
}

TEST_F(IpcListener, WhatIsNotASocketIsNeverRemovedNorFollowed)
{
    // Targets a link could point at: a file with a mode to keep, and a
    // stale socket elsewhere that is not ours to remove.
    const std::string target = dir_ / "precious";
    { std::ofstream(target) << "keep me"; }
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    const std::string staleElsewhere = dir_ / "elsewhere.sock";
    makeStaleSocket(staleElsewhere);

    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
    };
    const Case cases[] = {
        {"regular file", [](const std::string& p) { std::ofstream(p) << "data"; }},
        {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }},
        {"link to a file", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); }},
        {"link to a stale socket",
         [&](const std::string& p) { ASSERT_EQ(::symlink(staleElsewhere.c_str(), p.c_str()), 0); }},
        {"dangling link", [&](const std::string& p) { ASSERT_EQ(::symlink((dir_ / "nowhere").c_str(), p.c_str()), 0); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = dir_ / ("case" + std::to_string(n++) + ".sock");
        c.make(path);
        struct stat before{};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        ns::Error error;
        EXPECT_FALSE(ipc::Listener::bind(path, &error)) << c.what;
        EXPECT_TRUE(error.is(ns::NSPOSIXErrorDomain, EEXIST)) << c.what << ": " << error.description();
        struct stat after{};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0) << c.what << " was removed";
        EXPECT_EQ(before.st_ino, after.st_ino) << c.what;
        EXPECT_EQ(before.st_mode, after.st_mode) << c.what;
    }
    EXPECT_EQ(statOracle(target), "600 regular file\n");
    EXPECT_EQ(statOracle(staleElsewhere).substr(4), "socket\n");
    EXPECT_TRUE(std::ifstream(dir_ / "nowhere").fail()) << "a dangling link's target was created";
}

TEST_F(IpcListener, CloseLeavesANewerServersSocketAlone)
{
    const std::string path = dir_ / "svc.sock";
    auto old = ipc::Listener::bind(path);
    ASSERT_TRUE(old);
    // Another server took the path over (removed ours, bound its own).
    ASSERT_EQ(::unlink(path.c_str()), 0);
    auto newer = ipc::Listener::bind(path);
    ASSERT_TRUE(newer);
    servePong(newer);
    old->close();
    EXPECT_TRUE(roundTrip(path));
}

// --- socket activation ----------------------------------------------------------

struct ActivationResult {
    int exitCode = -1;
    std::string output;
    std::optional<ns::Dict> reply;
};

// Starts the peer in "inherit" mode with the given listening sockets at 3,
// 4, ... and the environment of the service manager protocol, then talks to
// it over connectPath.
ActivationResult runActivated(const std::vector<int>& sockets, const std::vector<std::string>& env,
                              const std::string& service, const std::string& connectPath, bool listenPidIsChild = true)
{
    ipctest::SpawnOptions options;
    options.argv = {VELMORA_IPC_TEST_PEER, "inherit", service};
    for (std::size_t i = 0; i < sockets.size(); ++i) options.fds[3 + static_cast<int>(i)] = sockets[i];
    options.env = env;
    options.listenPidIsChild = listenPidIsChild;
    auto child = ipctest::spawn(options);
    ActivationResult result;
    if (!connectPath.empty()) {
        const int fd = ipc::connectToSocket(connectPath);
        if (fd >= 0) {
            ipc::writeFrame(fd, "hello", std::chrono::seconds(30));
            if (auto frame = ipc::readFrame(fd, std::chrono::seconds(30))) result.reply = ipc::decodePayload(*frame);
            ::close(fd);
        }
    }
    result.output = ipctest::readAll(child.stdoutFd);
    const int status = ipctest::waitForExit(child.pid);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST_F(IpcListener, TakesTheSocketTheServiceManagerPassed)
{
    const std::string path = dir_ / "activated.sock";
    const int fd = rawListeningSocket(path);
    ASSERT_GE(fd, 0);
    auto r = runActivated({fd}, {"LISTEN_FDS=1", "LISTEN_FDNAMES=svc.socket"}, "svc", path);
    ::close(fd);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    ASSERT_TRUE(r.reply.has_value());
    EXPECT_EQ(r.reply->boolean("inherited"), true);
    EXPECT_EQ(r.reply->string("path"), path);
    EXPECT_EQ(r.reply->boolean("cloexec"), true);
    EXPECT_EQ(r.reply->int64("fd"), 3);
    // The file belongs to the service manager: using it does not remove it.
    EXPECT_EQ(statOracle(path).substr(4), "socket\n");
}

TEST_F(IpcListener, PicksTheDescriptorNamedForTheService)
{
    const std::string other = dir_ / "other.sock";
    const std::string mine = dir_ / "mine.sock";
    const int a = rawListeningSocket(other);
    const int b = rawListeningSocket(mine);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    auto r = runActivated({a, b}, {"LISTEN_FDS=2", "LISTEN_FDNAMES=other:svc"}, "svc", mine);
    ::close(a);
    ::close(b);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    ASSERT_TRUE(r.reply.has_value());
    EXPECT_EQ(r.reply->int64("fd"), 4);
    EXPECT_EQ(r.reply->string("path"), mine);
}

TEST_F(IpcListener, RefusesWhatIsNotItsToTake)
{
    const std::string path = dir_ / "x.sock";
    const int listening = rawListeningSocket(path);
    ASSERT_GE(listening, 0);
    const int file = ::open((dir_ / "plain").c_str(), O_CREAT | O_RDWR, 0600);
    const int unconnected = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(file, 0);
    struct Case {
        const char* what;
        std::vector<int> fds;
        std::vector<std::string> env;
        bool listenPidIsChild;
        int expectedErrno;
    };
    const Case cases[] = {
        {"another process's descriptors", {listening}, {"LISTEN_FDS=1", "LISTEN_PID=1"}, false, ENOENT},
        {"no count", {listening}, {}, true, ENOENT},
        {"a count of zero", {listening}, {"LISTEN_FDS=0"}, true, ENOENT},
        {"a count that is no number", {listening}, {"LISTEN_FDS=1x"}, true, ENOENT},
        {"several, none named so", {listening, listening}, {"LISTEN_FDS=2", "LISTEN_FDNAMES=a:b"}, true, ENOENT},
        {"a regular file", {file}, {"LISTEN_FDS=1"}, true, ENOTSOCK},
        {"a socket that does not listen", {unconnected}, {"LISTEN_FDS=1"}, true, ENOTSOCK},
    };
    for (const auto& c : cases) {
        auto r = runActivated(c.fds, c.env, "svc", "", c.listenPidIsChild);
        EXPECT_EQ(r.exitCode, 3) << c.what;
        EXPECT_EQ(r.output, std::to_string(c.expectedErrno) + "\n") << c.what;
    }
    ::close(listening);
    ::close(file);
    ::close(unconnected);
}

TEST_F(IpcListener, OpenBindsWhenNothingWasPassed)
{
    // This test process was not socket-activated.
    EXPECT_TRUE(ipc::inheritedSockets().empty());
    ns::Error error;
    auto listener = ipc::Listener::open("svc", dir_ / "svc.sock", &error);
    ASSERT_TRUE(listener) << error.description();
    EXPECT_FALSE(listener->isInherited());
    servePong(listener);
    EXPECT_TRUE(roundTrip(dir_ / "svc.sock"));
}

// The accept-time policy: a listener with a policy hands a peer to its
// accept callback only once the policy accepted it. The decision is held
// here until the peer has written, so that what the peer wrote is surely
// in the socket when the policy refuses it.
class IpcPeerPolicy : public IpcListener {
protected:
    struct Outcome {
        std::optional<ns::Data> firstFrame; // what the peer read first
        int endError = 0;                   // errno of the read after it (0: end of stream)
        bool endOfStream = false;
    };

    // Starts a listener whose decisions wait in held_ until release().
    void startListener(ipc::PeerPolicy policy)
    {
        listener_ = ipc::Listener::bind(dir_ / "svc.sock");
        ASSERT_TRUE(listener_);
        ASSERT_TRUE(listener_->setPeerPolicy(std::move(policy), [this](std::function<void()> decide) {
            signal_.notify([&] { held_.push_back(std::move(decide)); });
            return true;
        }));
        listener_->start([this](std::shared_ptr<ipc::Channel> channel) {
            std::weak_ptr<ipc::Channel> weak = channel;
            channel->start({.frame =
                                [this, weak](ns::Data) {
                                    signal_.notify([&] { ++framesRead_; });
                                    if (auto c = weak.lock()) c->sendFrame(std::string_view("pong"));
                                },
                            .closed = [](int) {}});
            signal_.notify([&] { ++accepted_; });
        });
        EXPECT_FALSE(listener_->setPeerPolicy({})) << "a started listener keeps its policy";
    }

    // Connects, writes bytes, lets the decision run, and reads what comes:
    // the first frame when one is expected, then (unless the peer is to be
    // served) the end of the stream.
    Outcome connectWriteAndRelease(const std::string& bytes, bool expectFrame, bool expectEnd)
    {
        Outcome out;
        const int fd = ipc::connectToSocket(dir_ / "svc.sock");
        EXPECT_GE(fd, 0);
        if (fd < 0) return out;
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        std::function<void()> decide;
        EXPECT_TRUE(signal_.waitFor([&] { return !held_.empty(); }));
        {
            std::lock_guard lock(signal_.mutex());
            EXPECT_EQ(accepted_, 0) << "handed over before the policy decided";
            if (!held_.empty()) {
                decide = std::move(held_.front());
                held_.erase(held_.begin());
            }
        }
        if (decide) decide();
        if (expectFrame) out.firstFrame = ipc::readFrame(fd, std::chrono::seconds(10));
        if (expectEnd) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 10000);
            char byte;
            const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
            out.endOfStream = n == 0 || (n < 0 && errno == ECONNRESET);
            out.endError = n < 0 ? errno : 0;
        }
        ::close(fd);
        return out;
    }

    std::shared_ptr<ipc::Listener> listener_;
    ipctest::Signal signal_;
    std::vector<std::function<void()>> held_;
    int accepted_ = 0;
    int framesRead_ = 0;
};

TEST_F(IpcPeerPolicy, ARefusedPeerIsClosedWithNothingOfItsRead)
{
    std::optional<ipc::PeerCredentials> seen;
    struct Case {
        const char* what;
        std::function<ipc::PeerVerdict()> verdict;
        std::optional<std::string> refusalFrame;
    };
    const std::vector<Case> cases = {
        {"refused with a frame", [] { return ipc::PeerVerdict{false, "go away"}; }, "go away"},
        {"refused without a frame", [] { return ipc::PeerVerdict{false, ""}; }, std::nullopt},
        {"a policy that raises", []() -> ipc::PeerVerdict { throw std::runtime_error("broken policy"); }, std::nullopt},
    };
    std::size_t at = 0;
    startListener([&](const std::optional<ipc::PeerCredentials>& peer) {
        seen = peer;
        return cases[at].verdict();
    });
    // A well-formed request, and a frame announcing more than any channel
    // takes: had either been read, the first would be answered "pong" and
    // the second close the peer for its length (after reading its header).
    const auto pingHeader = ipc::encodeFrameHeader(4);
    const std::string ping = std::string(pingHeader.begin(), pingHeader.end()) + "ping";
    const auto huge = ipc::encodeFrameHeader(0xffffffffu);
    const std::string hugeBytes = std::string(huge.begin(), huge.end()) + "garbage";
    for (at = 0; at < cases.size(); ++at) {
        const auto& c = cases[at];
        for (const auto& bytes : {ping, hugeBytes}) {
            seen.reset();
            const std::uint64_t refusedBefore = listener_->refusedPeerCount();
            const Outcome out = connectWriteAndRelease(bytes, c.refusalFrame.has_value(), true);
            if (c.refusalFrame) {
                ASSERT_TRUE(out.firstFrame) << c.what;
                EXPECT_EQ(out.firstFrame->view(), *c.refusalFrame) << c.what;
            }
            EXPECT_TRUE(out.endOfStream) << c.what;
            // The kernel resets a stream closed with bytes still unread in
            // it; a server that had read them would have ended it plainly.
            EXPECT_EQ(out.endError, ECONNRESET) << c.what;
            EXPECT_EQ(listener_->refusedPeerCount(), refusedBefore + 1) << c.what;
            ASSERT_TRUE(seen) << c.what;
            EXPECT_EQ(seen->uid, ::getuid()) << c.what;
            EXPECT_EQ(seen->pid, ::getpid()) << c.what;
        }
    }
    std::lock_guard lock(signal_.mutex());
    EXPECT_EQ(accepted_, 0);
    EXPECT_EQ(framesRead_, 0);
}

TEST_F(IpcPeerPolicy, AnAcceptedPeerIsServedAsWithoutAPolicy)
{
    startListener([](const std::optional<ipc::PeerCredentials>& peer) {
        return ipc::PeerVerdict{peer && peer->uid == ::getuid(), "refused"};
    });
    const auto header = ipc::encodeFrameHeader(4);
    const Outcome out = connectWriteAndRelease(std::string(header.begin(), header.end()) + "ping", true, false);
    ASSERT_TRUE(out.firstFrame);
    EXPECT_EQ(out.firstFrame->view(), "pong");
    EXPECT_EQ(listener_->refusedPeerCount(), 0u);
    std::lock_guard lock(signal_.mutex());
    EXPECT_EQ(accepted_, 1);
    EXPECT_EQ(framesRead_, 1);
}

} // namespace

namespace {

using namespace std::chrono_literals;

// Whether the listener's count of open connections reaches n within a
// bound (a channel lets go of its place when its last holder, maybe the
// dispatcher's thread, drops it).
bool openCountBecomes(const ipc::Listener& listener, std::size_t n)
{
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (listener.openConnectionCount() != n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Connection limits: past a user's share the peer gets the refusal frame
// and its end, before anything of its own is read; a place comes free when
// a channel goes; a privileged peer may use the reserve past the total.
TEST(IpcConnectionLimits, TheExcessIsRefusedAtAcceptAndAPlaceComesFreeWhenAChannelGoes)
{
    ipctest::ScratchDir dir;
    auto dispatcher = ipc::Dispatcher::create();
    auto listener = ipc::Listener::bind(dir / "limits.sock");
    ASSERT_TRUE(dispatcher && listener);
    std::atomic<bool> privileged{false};
    std::atomic<int> asked{0};
    ipc::ConnectionLimits limits;
    limits.perUser = 2;
    limits.total = 3;
    limits.reserve = 1;
    limits.privileged = [&](const ipc::PeerCredentials& peer) {
        ++asked;
        EXPECT_EQ(peer.uid, ::getuid());
        return privileged.load();
    };
    limits.refusalFrame = "too many";
    limits.privilegedAnswerLife = {}; // asked afresh each time
    ASSERT_TRUE(listener->setConnectionLimits(limits));
    ipctest::Signal signal;
    std::vector<std::shared_ptr<ipc::Channel>> accepted;
    listener->start(
        [&](std::shared_ptr<ipc::Channel> channel) {
            channel->start({.frame = [](ns::Data) {}, .closed = [](int) {}});
            signal.notify([&] { accepted.push_back(channel); });
        },
        dispatcher);
    EXPECT_FALSE(listener->setConnectionLimits(limits)) << "a started listener keeps its limits";

    auto connect = [&] {
        const int fd = ipc::connectToSocket(dir / "limits.sock");
        EXPECT_GE(fd, 0);
        return fd;
    };
    // Outside a wait (whose condition runs with the lock held).
    auto acceptedCount = [&] {
        std::lock_guard lock(signal.mutex());
        return accepted.size();
    };
    // What a refused peer reads: the frame, then the end.
    auto refusedWithFrame = [](int fd) {
        const auto frame = ipc::readFrame(fd, 10s);
        if (!frame || frame->view() != "too many") return false;
        ns::Error error;
        return !ipc::readFrame(fd, 10s, &error) && error.code() == ECONNRESET;
    };
    std::vector<int> fds = {connect(), connect()};
    ASSERT_TRUE(signal.waitFor([&] { return accepted.size() == 2; }));
    EXPECT_EQ(listener->openConnectionCount(), 2u);
    EXPECT_EQ(asked.load(), 0) << "a peer within the limits is not asked about";

    const int third = connect();
    EXPECT_TRUE(refusedWithFrame(third));
    ::close(third);
    EXPECT_EQ(listener->excessPeerCount(), 1u);
    EXPECT_EQ(acceptedCount(), 2u);

    // The privileged are held to no share, and reach the total plus the reserve.
    privileged = true;
    fds.push_back(connect());
    fds.push_back(connect());
    ASSERT_TRUE(signal.waitFor([&] { return accepted.size() == 4; }));
    const int fifth = connect();
    EXPECT_TRUE(refusedWithFrame(fifth));
    ::close(fifth);
    EXPECT_EQ(listener->openConnectionCount(), 4u);

    // A channel that goes gives its place back.
    privileged = false;
    std::shared_ptr<ipc::Channel> first;
    {
        std::lock_guard lock(signal.mutex());
        first = accepted.front();
        accepted.erase(accepted.begin());
    }
    first->close();
    first.reset();
    EXPECT_TRUE(openCountBecomes(*listener, 3));
    // Every peer gone: every place is free, and a new peer is served.
    for (int fd : fds) ::close(fd);
    {
        std::lock_guard lock(signal.mutex());
        accepted.clear();
    }
    EXPECT_TRUE(openCountBecomes(*listener, 0));
    const int again = connect();
    ASSERT_TRUE(signal.waitFor([&] { return accepted.size() == 1; }));
    ::close(again);
    listener->close();
    dispatcher.reset();
}

// The privileged check may be slow (an account lookup): a user past its
// share who keeps connecting is asked about once while the answer lives.
TEST(IpcConnectionLimits, ThePrivilegedAnswerIsKeptForItsLife)
{
    ipctest::ScratchDir dir;
    auto dispatcher = ipc::Dispatcher::create();
    auto listener = ipc::Listener::bind(dir / "kept.sock");
    ASSERT_TRUE(dispatcher && listener);
    std::atomic<int> asked{0};
    ipc::ConnectionLimits limits;
    limits.perUser = 1;
    limits.privileged = [&](const ipc::PeerCredentials&) {
        ++asked;
        return false;
    };
    limits.refusalFrame = "too many";
    ASSERT_TRUE(listener->setConnectionLimits(limits));
    ipctest::Signal signal;
    std::vector<std::shared_ptr<ipc::Channel>> accepted;
    listener->start(
        [&](std::shared_ptr<ipc::Channel> channel) {
            channel->start({.frame = [](ns::Data) {}, .closed = [](int) {}});
            signal.notify([&] { accepted.push_back(channel); });
        },
        dispatcher);
    const int first = ipc::connectToSocket(dir / "kept.sock");
    ASSERT_TRUE(signal.waitFor([&] { return accepted.size() == 1; }));
    for (int i = 0; i < 5; ++i) {
        const int fd = ipc::connectToSocket(dir / "kept.sock");
        ASSERT_GE(fd, 0);
        const auto frame = ipc::readFrame(fd, 10s);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->view(), "too many");
        ::close(fd);
    }
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(listener->excessPeerCount(), 5u);
    ::close(first);
    {
        std::lock_guard lock(signal.mutex());
        accepted.clear();
    }
    listener->close();
    dispatcher.reset();
}

} // namespace
