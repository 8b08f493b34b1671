#include "platform/ipc/channel.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <thread>

#include "platform/ipc/listener.h"
#include "platform/ipc/tests/ipc_test_support.h"
#include "testing/threads.h"

namespace {

using namespace std::chrono_literals;

std::string pattern(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// A listener on its own dispatcher whose peers' frames and ends are
// recorded, per peer, in arrival order.
class Server {
public:
    struct Peer {
        std::shared_ptr<ipc::Channel> channel;
        std::vector<std::string> frames;
        std::vector<int> closes;
    };

    Server(const std::string& path, std::shared_ptr<ns::Clock> clock = {})
        : dispatcher_(ipc::Dispatcher::create(std::move(clock))), listener_(ipc::Listener::bind(path))
    {
        listener_->start(
            [this](std::shared_ptr<ipc::Channel> channel) {
                std::size_t index;
                signal_.notify([&] {
                    index = peers_.size();
                    peers_.push_back(Peer{channel, {}, {}});
                });
                std::weak_ptr<ipc::Channel> weak = channel;
                channel->start({.frame =
                                    [this, index, weak](ns::Data payload) {
                                        if (onFrame) onFrame(index, payload, weak.lock());
                                        signal_.notify(
                                            [&] { peers_[index].frames.emplace_back(payload.view()); });
                                    },
                                .closed =
                                    [this, index](int reason) {
                                        signal_.notify([&] { peers_[index].closes.push_back(reason); });
                                    }});
            },
            dispatcher_);
    }

    // The dispatcher goes first: its callbacks use the members below.
    ~Server() { dispatcher_.reset(); }

    // What peer i has; waits until pred(peer) holds.
    bool waitForPeer(std::size_t i, const std::function<bool(const Peer&)>& pred)
    {
        return signal_.waitFor([&] { return peers_.size() > i && pred(peers_[i]); });
    }
    Peer peer(std::size_t i)
    {
        std::lock_guard lock(signal_.mutex());
        return peers_.at(i);
    }
    std::size_t peerCount()
    {
        std::lock_guard lock(signal_.mutex());
        return peers_.size();
    }

    std::function<void(std::size_t, const ns::Data&, std::shared_ptr<ipc::Channel>)> onFrame;
    std::shared_ptr<ipc::Dispatcher> dispatcher_;
    std::shared_ptr<ipc::Listener> listener_;
    ipctest::Signal signal_;
    std::vector<Peer> peers_;
};

class IpcChannel : public ::testing::Test {
protected:
    ipctest::ScratchDir dir_;
    std::string path_ = dir_ / "s.sock";
};

TEST_F(IpcChannel, FramesArriveWholeAndInOrder)
{
    Server server(path_);
    const std::vector<std::string> payloads = {"", "x", pattern(65536, 1), pattern(1024 * 1024 + 3, 2), "end"};
    auto client = ipc::Channel::connect(path_);
    ASSERT_TRUE(client);
    client->start({});
    for (const auto& p : payloads) ASSERT_TRUE(client->sendFrame(std::string_view(p)));
    ASSERT_TRUE(server.waitForPeer(0, [&](const Server::Peer& p) { return p.frames.size() == payloads.size(); }));
    EXPECT_EQ(server.peer(0).frames, payloads);
}

TEST_F(IpcChannel, ManyPeersAtOnceEachGetTheirOwnStream)
{
    Server server(path_);
    constexpr int kPeers = 16;
    constexpr int kFrames = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kPeers; ++t) {
        threads.emplace_back([&, t] {
            auto client = ipc::Channel::connect(path_);
            ASSERT_TRUE(client);
            client->start({});
            // The first frame says who we are; the rest are numbered.
            client->sendFrame("peer " + std::to_string(t));
            for (int i = 0; i < kFrames; ++i) client->sendFrame(std::to_string(t) + ":" + std::to_string(i));
            client->sendFrame(std::string_view("done"));
            // What was sent before the end is still read.
            client->close();
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(server.signal_.waitFor([&] {
        if (server.peers_.size() != kPeers) return false;
        for (auto& p : server.peers_)
            if (p.frames.empty() || p.frames.back() != "done") return false;
        return true;
    }));
    for (std::size_t i = 0; i < kPeers; ++i) {
        auto peer = server.peer(i);
        ASSERT_EQ(peer.frames.size(), static_cast<std::size_t>(kFrames + 2));
        const std::string who = peer.frames[0].substr(5);
        for (int f = 0; f < kFrames; ++f) EXPECT_EQ(peer.frames[1 + f], who + ":" + std::to_string(f));
    }
}

TEST_F(IpcChannel, AnOversizedLengthClosesThatPeerOnly)
{
    Server server(path_);
    const int bad = ipc::connectToSocket(path_);
    ASSERT_GE(bad, 0);
    ASSERT_TRUE(ipc::writeFrame(bad, "fine", 5s));
    const auto header = ipc::encodeFrameHeader(ipc::kMaxFrameLength + 1);
    ASSERT_EQ(::write(bad, header.data(), header.size()), 4);
    ASSERT_TRUE(server.waitForPeer(0, [](const Server::Peer& p) { return !p.closes.empty(); }));
    auto peer = server.peer(0);
    EXPECT_EQ(peer.frames, std::vector<std::string>{"fine"});
    EXPECT_EQ(peer.closes, std::vector<int>{EMSGSIZE});
    // The bad peer sees the end of its stream.
    EXPECT_FALSE(ipc::readFrame(bad, 5s).has_value());
    ::close(bad);

    // The listener goes on serving.
    auto good = ipc::Channel::connect(path_);
    ASSERT_TRUE(good);
    good->start({});
    ASSERT_TRUE(good->sendFrame(std::string_view("still here")));
    ASSERT_TRUE(server.waitForPeer(1, [](const Server::Peer& p) { return !p.frames.empty(); }));
    EXPECT_EQ(server.peer(1).frames, std::vector<std::string>{"still here"});
}

// A dispatcher set to a lower bound takes a frame of that length and closes
// a peer that announces one byte more, before any payload arrives.
TEST_F(IpcChannel, ADispatchersOwnFrameBoundClosesAPeerAtOnce)
{
    Server server(path_);
    server.dispatcher_->setMaxFrameLength(1024);
    EXPECT_EQ(server.dispatcher_->maxFrameLength(), 1024u);
    const int bad = ipc::connectToSocket(path_);
    ASSERT_GE(bad, 0);
    ASSERT_TRUE(ipc::writeFrame(bad, std::string(1024, 'x'), 5s));
    const auto header = ipc::encodeFrameHeader(1025);
    ASSERT_EQ(::write(bad, header.data(), header.size()), 4);
    ASSERT_TRUE(server.waitForPeer(0, [](const Server::Peer& p) { return !p.closes.empty(); }));
    auto peer = server.peer(0);
    EXPECT_EQ(peer.frames, std::vector<std::string>{std::string(1024, 'x')});
    EXPECT_EQ(peer.closes, std::vector<int>{EMSGSIZE});
    ::close(bad);

    // The bound stays within what any frame may be.
    server.dispatcher_->setMaxFrameLength(0);
    EXPECT_EQ(server.dispatcher_->maxFrameLength(), 1u);
    server.dispatcher_->setMaxFrameLength(0xFFFFFFFFu);
    EXPECT_EQ(server.dispatcher_->maxFrameLength(), ipc::kMaxFrameLength);
}

TEST_F(IpcChannel, APeerStalledInAFrameHoldsUpNobodyAndIsClosedAtTheFrameTimeout)
{
    auto clock = ns::ManualClock::create();
    Server server(path_, clock);
    server.dispatcher_->setFrameTimeout(10s);
    server.onFrame = [](std::size_t, const ns::Data& payload, std::shared_ptr<ipc::Channel> channel) {
        if (channel) channel->sendFrame(std::string("re:") + std::string(payload.view()));
    };

    struct Stall {
        const char* what;
        std::string bytes;
    };
    const auto header = ipc::encodeFrameHeader(100);
    const Stall stalls[] = {
        {"half a header", std::string(reinterpret_cast<const char*>(header.data()), 2)},
        {"a header and part of the payload",
         std::string(reinterpret_cast<const char*>(header.data()), 4) + std::string(10, 'p')},
    };
    std::size_t peerIndex = 0;
    for (const auto& stall : stalls) {
        const int stalled = ipc::connectToSocket(path_);
        ASSERT_GE(stalled, 0);
        ASSERT_EQ(::write(stalled, stall.bytes.data(), stall.bytes.size()),
                  static_cast<ssize_t>(stall.bytes.size()));
        const std::size_t stalledIndex = peerIndex++;
        ASSERT_TRUE(server.waitForPeer(stalledIndex, [](const Server::Peer&) { return true; }));

        // Another peer is served meanwhile, several times over.
        const int other = ipc::connectToSocket(path_);
        ASSERT_GE(other, 0);
        peerIndex++;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(ipc::writeFrame(other, "q" + std::to_string(i), 5s));
            auto answer = ipc::readFrame(other, 30s);
            ASSERT_TRUE(answer.has_value()) << stall.what;
            EXPECT_EQ(answer->view(), "re:q" + std::to_string(i));
        }
        EXPECT_TRUE(server.peer(stalledIndex).closes.empty()) << stall.what << ": closed before its time";

        clock->advance(9s);
        // Served once more after the advance: the dispatcher has looked at
        // its deadlines and found none due.
        ASSERT_TRUE(ipc::writeFrame(other, "again", 5s));
        ASSERT_TRUE(ipc::readFrame(other, 30s).has_value());
        EXPECT_TRUE(server.peer(stalledIndex).closes.empty()) << stall.what << ": closed before its time";

        clock->advance(1s);
        ASSERT_TRUE(server.waitForPeer(stalledIndex, [](const Server::Peer& p) { return !p.closes.empty(); }))
            << stall.what;
        EXPECT_EQ(server.peer(stalledIndex).closes, std::vector<int>{ETIMEDOUT}) << stall.what;
        EXPECT_TRUE(server.peer(stalledIndex).frames.empty()) << stall.what;
        EXPECT_TRUE(server.peer(stalledIndex + 1).closes.empty()) << stall.what << ": the other peer was closed";
        ::close(stalled);
        ::close(other);
    }
}

TEST_F(IpcChannel, AFrameIsTimedFromItsOwnFirstByteHoweverItsBytesTrickleIn)
{
    auto clock = ns::ManualClock::create();
    Server server(path_, clock);
    server.dispatcher_->setFrameTimeout(10s);
    server.onFrame = [](std::size_t, const ns::Data& payload, std::shared_ptr<ipc::Channel> channel) {
        if (channel) channel->sendFrame(std::string("re:") + std::string(payload.view()));
    };

    // Peer 0 asks questions. settle(writer) first waits until the server has
    // read everything `writer` sent (a Unix socket's send queue empties only
    // as its peer reads), then asks: the answer leaves after the pass that
    // read those bytes has handled them, and before the dispatcher looks at
    // its deadlines again, so everything written and every clock move
    // before it has been handled.
    const int asker = ipc::connectToSocket(path_);
    ASSERT_GE(asker, 0);
    ASSERT_TRUE(server.waitForPeer(0, [](const Server::Peer&) { return true; }));
    auto settle = [&](int writer) {
        int unread = 0;
        for (int i = 0; i < 10000 && ::ioctl(writer, SIOCOUTQ, &unread) == 0 && unread > 0; ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(unread, 0) << "the server never read what was sent";
        for (const char* q : {"q1", "q2"}) {
            ASSERT_TRUE(ipc::writeFrame(asker, q, 5s));
            ASSERT_TRUE(ipc::readFrame(asker, 30s).has_value());
        }
    };

    const auto h = ipc::encodeFrameHeader(100);
    const std::string header(reinterpret_cast<const char*>(h.data()), h.size());
    const std::string first(100, 'a');
    struct Step {
        std::string write;              // sent by the peer, then...
        std::chrono::seconds advance;   // ...the clock moves
        bool open;                      // whether the peer is still served then
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> frames; // delivered before the end
    };
    const Case cases[] = {
        // Every few bytes of a frame do not buy it more time.
        {"a frame whose bytes trickle in",
         {{header.substr(0, 2), 6s, true}, {header.substr(2) + "12345", 3s, true}, {"", 1s, false}},
         {}},
        // The frame after a complete one is timed from its own first byte.
        {"the next frame begun in the same write that ends the first",
         {{header + first.substr(0, 50), 6s, true},
          {first.substr(50) + header.substr(0, 2), 6s, true},
          {"", 3s, true},
          {"", 1s, false}},
         {first}},
    };
    std::size_t index = 1;
    for (const auto& c : cases) {
        const int peer = ipc::connectToSocket(path_);
        ASSERT_GE(peer, 0) << c.what;
        const std::size_t at = index++;
        ASSERT_TRUE(server.waitForPeer(at, [](const Server::Peer&) { return true; })) << c.what;
        int stepNumber = 0;
        for (const auto& step : c.steps) {
            ++stepNumber;
            if (!step.write.empty()) {
                ASSERT_EQ(::write(peer, step.write.data(), step.write.size()), static_cast<ssize_t>(step.write.size()))
                    << c.what;
            }
            settle(peer);
            clock->advance(step.advance);
            if (step.open) {
                settle(peer);
                EXPECT_TRUE(server.peer(at).closes.empty()) << c.what << ", step " << stepNumber << ": closed early";
            } else {
                ASSERT_TRUE(server.waitForPeer(at, [](const Server::Peer& p) { return !p.closes.empty(); }))
                    << c.what << ", step " << stepNumber;
                EXPECT_EQ(server.peer(at).closes, std::vector<int>{ETIMEDOUT}) << c.what;
            }
        }
        EXPECT_EQ(server.peer(at).frames, c.frames) << c.what;
        ::close(peer);
    }
    EXPECT_TRUE(server.peer(0).closes.empty()) << "the asking peer was closed";
    ::close(asker);
}

TEST_F(IpcChannel, EachEndIsReportedOnceWithItsReason)
{
    Server server(path_);
    // The peer ends its stream.
    {
        auto client = ipc::Channel::connect(path_);
        ASSERT_TRUE(client);
        client->start({});
        ASSERT_TRUE(client->sendFrame(std::string_view("a")));
        ASSERT_TRUE(server.waitForPeer(0, [](const Server::Peer& p) { return !p.frames.empty(); }));
        client->close();
    }
    ASSERT_TRUE(server.waitForPeer(0, [](const Server::Peer& p) { return !p.closes.empty(); }));
    EXPECT_EQ(server.peer(0).closes, std::vector<int>{0});

    // We close it: ECANCELED, once, however often close() is called, and
    // no frame after it.
    const int raw = ipc::connectToSocket(path_);
    ASSERT_TRUE(ipc::writeFrame(raw, "first", 5s));
    ASSERT_TRUE(server.waitForPeer(1, [](const Server::Peer& p) { return !p.frames.empty(); }));
    auto channel = server.peer(1).channel;
    channel->close();
    channel->close();
    EXPECT_FALSE(channel->isOpen());
    ns::Error error;
    EXPECT_FALSE(channel->sendFrame(std::string_view("late"), 1s, &error));
    EXPECT_TRUE(error.is(ns::NSPOSIXErrorDomain, EPIPE));
    ipc::writeFrame(raw, "after close", 1s); // may or may not be accepted by the kernel
    ASSERT_TRUE(server.waitForPeer(1, [](const Server::Peer& p) { return !p.closes.empty(); }));
    EXPECT_FALSE(ipc::readFrame(raw, 5s).has_value()) << "the peer sees the end";
    // One more pass of the dispatcher (another peer) before looking again.
    auto third = ipc::Channel::connect(path_);
    third->start({});
    third->sendFrame(std::string_view("x"));
    ASSERT_TRUE(server.waitForPeer(2, [](const Server::Peer& p) { return !p.frames.empty(); }));
    EXPECT_EQ(server.peer(1).closes, std::vector<int>{ECANCELED});
    EXPECT_EQ(server.peer(1).frames, std::vector<std::string>{"first"});
    ::close(raw);
}

TEST_F(IpcChannel, ACallbackThatRaisesDoesNotStopTheDispatcher)
{
    Server server(path_);
    server.onFrame = [](std::size_t, const ns::Data& payload, std::shared_ptr<ipc::Channel>) {
        if (payload.view() == "boom") throw std::runtime_error("handler failed");
    };
    const int a = ipc::connectToSocket(path_);
    ASSERT_TRUE(ipc::writeFrame(a, "boom", 5s));
    ASSERT_TRUE(ipc::writeFrame(a, "after", 5s));
    ASSERT_TRUE(server.waitForPeer(0, [](const Server::Peer& p) { return p.frames.size() == 1; }));
    EXPECT_EQ(server.peer(0).frames, std::vector<std::string>{"after"});
    ::close(a);
}

TEST_F(IpcChannel, AWriteToAPeerThatDoesNotReadEndsAtItsLimit)
{
    Server server(path_);
    auto client = ipc::Channel::connect(path_);
    ASSERT_TRUE(client);
    ASSERT_TRUE(server.waitForPeer(0, [](const Server::Peer&) { return true; }));
    auto serverSide = server.peer(0).channel;
    // The client never reads (not started): the server's write fills the
    // socket buffers, then waits at most its limit.
    const std::string big = pattern(16 * 1024 * 1024, 9);
    ns::Error error;
    EXPECT_FALSE(serverSide->sendFrame(std::string_view(big), 50ms, &error));
    EXPECT_TRUE(error.is(ns::NSPOSIXErrorDomain, ETIMEDOUT)) << error.description();
    // Part of the frame is out: the stream is out of step and is closed.
    ASSERT_TRUE(server.waitForPeer(0, [](const Server::Peer& p) { return !p.closes.empty(); }));
    EXPECT_EQ(server.peer(0).closes, std::vector<int>{ETIMEDOUT});
}

TEST_F(IpcChannel, CloseReleasesAWriterBlockedOnAFullSocket)
{
    Server server(path_);
    auto client = ipc::Channel::connect(path_);
    ASSERT_TRUE(client);
    ASSERT_TRUE(server.waitForPeer(0, [](const Server::Peer&) { return true; }));
    auto serverSide = server.peer(0).channel;
    // Fill the socket (the client never reads) so that the next write waits.
    const std::string chunk(65536, 'f');
    while (::send(serverSide->fd(), chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
    }
    std::atomic<pid_t> writerTid{0};
    std::atomic<bool> returned{false};
    ns::Error error;
    std::thread writer([&] {
        writerTid = ::gettid();
        serverSide->sendFrame(std::string_view("more"), std::chrono::hours(1), &error);
        returned = true;
    });
    // The writer is blocked once its thread sleeps (in poll: nothing else
    // on its way can sleep).
    while (!velmora_test::threadIsSleeping(writerTid.load()) && !returned.load()) std::this_thread::yield();
    EXPECT_FALSE(returned.load()) << "the write should be waiting for room";
    serverSide->close();
    writer.join(); // would wait for an hour if close did not wake it
    EXPECT_TRUE(returned);
    EXPECT_TRUE(error.is(ns::NSPOSIXErrorDomain, EPIPE)) << error.description();
}

TEST_F(IpcChannel, TheDispatchersEndClosesWhatItServes)
{
    auto server = std::make_unique<Server>(path_);
    auto client = ipc::Channel::connect(path_);
    ASSERT_TRUE(client);
    client->start({});
    client->sendFrame(std::string_view("hi"));
    ASSERT_TRUE(server->waitForPeer(0, [](const Server::Peer& p) { return !p.frames.empty(); }));
    auto serverSide = server->peer(0).channel;
    EXPECT_EQ(server->dispatcher_->registrationCount(), 2u); // the listener and one peer
    server->dispatcher_.reset();
    EXPECT_EQ(server->peer(0).closes, std::vector<int>{ESHUTDOWN});
    EXPECT_FALSE(serverSide->isOpen());
    EXPECT_FALSE(server->listener_->isOpen());
    // Nobody accepts any more.
    EXPECT_LT(ipc::connectToSocket(path_), 0);
}

TEST_F(IpcChannel, BlockingHelpersReportEndsAndLimits)
{
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ns::Error error;
    EXPECT_FALSE(ipc::readFrame(sv[0], 20ms, &error));
    EXPECT_TRUE(error.is(ns::NSPOSIXErrorDomain, ETIMEDOUT));
    const auto header = ipc::encodeFrameHeader(ipc::kMaxFrameLength + 1);
    ASSERT_EQ(::write(sv[1], header.data(), 4), 4);
    EXPECT_FALSE(ipc::readFrame(sv[0], 1s, &error));
    EXPECT_TRUE(error.is(ns::NSPOSIXErrorDomain, EMSGSIZE));
    ASSERT_TRUE(ipc::writeFrame(sv[1], "abc", 1s));
    ::close(sv[1]);
    // The rest of the stream is still in step for the next frame.
    auto frame = ipc::readFrame(sv[0], 1s, &error);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->view(), "abc");
    EXPECT_FALSE(ipc::readFrame(sv[0], 1s, &error));
    EXPECT_TRUE(error.is(ns::NSPOSIXErrorDomain, ECONNRESET));
    ::close(sv[0]);
}

} // namespace

namespace {

// Paused reading: no frame is handed over, even one already read with
// others; the peer's writes then stall on the full socket; resumed, every
// frame arrives whole and in order.
TEST_F(IpcChannel, APausedChannelHandsOverNothingAndHoldsItsWriterBack)
{
    Server server(path_);
    std::atomic<bool> pauseAfterFirst{true};
    server.onFrame = [&](std::size_t, const ns::Data&, std::shared_ptr<ipc::Channel> channel) {
        if (channel && pauseAfterFirst.exchange(false)) channel->setReadingPaused(true);
    };
    ns::Error error;
    const int fd = ipc::connectToSocket(path_, &error);
    ASSERT_GE(fd, 0) << error.description();
    // Many frames in one write: the reader has them all in one read.
    std::string burst;
    std::vector<std::string> sent;
    for (int i = 0; i < 50; ++i) {
        sent.push_back("frame " + std::to_string(i));
        const auto header = ipc::encodeFrameHeader(static_cast<std::uint32_t>(sent.back().size()));
        burst += std::string(header.begin(), header.end()) + sent.back();
    }
    ASSERT_EQ(::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL), static_cast<ssize_t>(burst.size()));
    ASSERT_TRUE(server.waitForPeer(0, [](const Server::Peer& p) { return p.frames.size() == 1; }));
    // Writes go on until the socket is full, and then wait.
    const std::string big = pattern(256 * 1024, 7);
    bool stalled = false;
    for (int i = 0; i < 400 && !stalled; ++i) {
        stalled = !ipc::writeFrame(fd, big, 200ms, &error);
        if (!stalled) sent.push_back(big);
    }
    EXPECT_TRUE(stalled) << "a paused reader kept reading";
    EXPECT_EQ(error.code(), ETIMEDOUT);
    EXPECT_EQ(server.peer(0).frames.size(), 1u) << "frames handed over while paused";
    EXPECT_TRUE(server.peer(0).channel->readingPaused());
    // The timed-out write may have left part of a frame: the stream ends at
    // the last whole frame once what is written has been read.
    server.peer(0).channel->setReadingPaused(false);
    ASSERT_TRUE(server.waitForPeer(0, [&](const Server::Peer& p) { return p.frames.size() >= sent.size(); }));
    EXPECT_EQ(server.peer(0).frames, sent);
    EXPECT_TRUE(server.peer(0).closes.empty());
    ::close(fd);
}

// A peer that hangs up while its channel is paused is seen to be gone once
// reading resumes, after the frames it sent.
TEST_F(IpcChannel, AnEndWhilePausedIsReportedAfterTheFramesOnResume)
{
    Server server(path_);
    std::atomic<bool> pause{true};
    server.onFrame = [&](std::size_t, const ns::Data&, std::shared_ptr<ipc::Channel> channel) {
        if (channel && pause.exchange(false)) channel->setReadingPaused(true);
    };
    auto client = ipc::Channel::connect(path_);
    ASSERT_TRUE(client);
    client->start({});
    for (const char* p : {"one", "two", "three"}) ASSERT_TRUE(client->sendFrame(std::string_view(p)));
    ASSERT_TRUE(server.waitForPeer(0, [](const Server::Peer& p) { return p.frames.size() == 1; }));
    client->close();
    client.reset();
    server.peer(0).channel->setReadingPaused(false);
    ASSERT_TRUE(server.waitForPeer(0, [](const Server::Peer& p) { return p.closes.size() == 1; }));
    EXPECT_EQ(server.peer(0).frames, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(server.peer(0).closes, std::vector<int>{0});
}

} // namespace
