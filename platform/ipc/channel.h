// Channel: one connected Unix stream socket carrying frames (frame.h), read
// by a Dispatcher and written by whoever sends.
//
// A Dispatcher is one thread with an epoll set. It accepts the peers of the
// listeners given to it (listener.h) and reads every started channel without
// blocking, so a peer that sends garbage or stops in the middle of a frame
// harms no other peer:
// - a frame longer than kMaxFrameLength closes that channel (EMSGSIZE);
// - a frame that was begun but not finished within the frame timeout
//   (30 seconds unless set) closes it (ETIMEDOUT);
// - end of stream closes it with reason 0; a read error with its errno.
// The callbacks of a channel run on the dispatcher's thread, one at a time
// and in the order of the stream, and must not block: hand the work to a
// queue. After the closed callback, none of its callbacks runs again and the
// channel lets go of them. A started channel is held by its dispatcher until
// it closes: close() it when done with it.
//
//   auto channel = ipc::Channel::connect(path, &error);
//   channel->start({.frame = [](ns::Data payload) { ... },
//                   .closed = [](int reason) { ... }});
//   channel->sendFrame(payload, std::chrono::seconds(5), &error);
//
// Writes happen on the caller's thread under the channel's write lock, with
// a time limit: a peer that does not read cannot hold a writer for longer.
// A write that timed out after part of a frame went out leaves the stream
// out of step, so the channel is closed then (ETIMEDOUT).
//
// Descriptors are close-on-exec and never raise SIGPIPE (MSG_NOSIGNAL).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/clock.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/peer_credentials.h"

namespace ipc {

class Channel;
class Listener;

namespace detail {
struct DispatcherCore;
}

class Dispatcher {
public:
    // A dispatcher with its own thread (started at once). The clock measures
    // the frame timeout; a ManualClock lets tests move it by hand.
    static std::shared_ptr<Dispatcher> create(std::shared_ptr<ns::Clock> clock = {});
    // The process's dispatcher, made on first use, never destroyed.
    static std::shared_ptr<Dispatcher> shared();

    // Closes every channel (closed callbacks with ESHUTDOWN) and listener it
    // serves, and ends the thread. Safe from a callback of this dispatcher.
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    static constexpr ns::Clock::duration kDefaultFrameTimeout = std::chrono::seconds(30);
    // Longest time from the first byte of a frame to its last.
    void setFrameTimeout(ns::Clock::duration timeout);
    ns::Clock::duration frameTimeout() const;

    // Longest frame its channels take from their peers (1 to
    // kMaxFrameLength, the default); a longer one closes that peer
    // (EMSGSIZE) before any of it is read. Channels made afterwards take it:
    // a server that only ever hears short requests sets it before it
    // listens, so that no peer can make it hold more.
    void setMaxFrameLength(std::uint32_t length);
    std::uint32_t maxFrameLength() const;

    // Number of channels and listeners being served (for tests and logs).
    std::size_t registrationCount() const;

private:
    friend class Channel;
    friend class Listener;
    explicit Dispatcher(std::shared_ptr<detail::DispatcherCore> core);
    std::shared_ptr<detail::DispatcherCore> core_;
};

class Channel : public std::enable_shared_from_this<Channel> {
public:
    struct Handlers {
        // One complete frame's payload.
        std::function<void(ns::Data payload)> frame;
        // Once: 0 when the peer ended the stream, ECANCELED after close(),
        // EMSGSIZE for an oversized frame, ETIMEDOUT for a stalled frame or
        // write, ESHUTDOWN when the dispatcher ended, else a read errno.
        std::function<void(int reason)> closed;
    };

    static constexpr std::chrono::milliseconds kDefaultSendTimeout{60000};

    // Connects to the socket at path (not started).
    static std::shared_ptr<Channel> connect(const std::string& path, ns::Error* error = nullptr,
                                            std::shared_ptr<Dispatcher> dispatcher = {});
    // Takes a connected stream socket; reads the peer's credentials now.
    static std::shared_ptr<Channel> adopt(int fd, std::shared_ptr<Dispatcher> dispatcher = {});

    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Starts reading; a second call does nothing. Closing before start still
    // calls the closed callback (ECANCELED) once started.
    void start(Handlers handlers);

    // Writes one frame. False (and the error) when the channel is closed
    // (EPIPE), the payload is too long (EMSGSIZE, channel kept), the peer did
    // not take it within timeout (ETIMEDOUT) or the write failed.
    bool sendFrame(std::string_view payload, std::chrono::milliseconds timeout = kDefaultSendTimeout,
                   ns::Error* error = nullptr);
    bool sendFrame(const ns::Data& payload, std::chrono::milliseconds timeout = kDefaultSendTimeout,
                   ns::Error* error = nullptr)
    {
        return sendFrame(payload.view(), timeout, error);
    }
    // encodePayload(message) in one frame.
    bool sendMessage(const ns::Dict& message, std::chrono::milliseconds timeout = kDefaultSendTimeout,
                     ns::Error* error = nullptr);

    // Stops or starts reading the peer again (any thread, callbacks
    // included): a receiver whose queue of frames is full pauses, and the
    // peer's writes then wait on a full socket (back-pressure) instead of
    // the receiver holding more. Once paused, no further frame callback
    // runs, not even for frames already read, until reading resumes; a
    // frame under way is not timed meanwhile. An end of stream is seen once
    // reading resumes.
    void setReadingPaused(bool paused);
    bool readingPaused() const { return readPaused_.load(); }

    // Shuts the socket down; the dispatcher then calls the closed callback
    // (ECANCELED) unless the channel closed for another reason first. Any
    // thread, callbacks included.
    void close();
    // False once close() was called or the dispatcher closed it.
    bool isOpen() const { return !closing_.load(); }

    // The peer as read when the channel was made; nullopt when the kernel
    // gave none.
    const std::optional<PeerCredentials>& peerCredentials() const { return peer_; }
    // The descriptor (owned by the channel until it is destroyed).
    int fd() const { return fd_; }

private:
    friend struct detail::DispatcherCore;
    friend class Listener;
    Channel(int fd, std::shared_ptr<detail::DispatcherCore> core);
    // Closes with that reason unless a close is already under way.
    void closeWithReason(int reason);

    const int fd_;
    std::shared_ptr<detail::DispatcherCore> core_;
    std::optional<PeerCredentials> peer_;
    std::atomic<bool> closing_{false};
    std::atomic<int> closeReason_{0};
    std::atomic<bool> started_{false};
    std::atomic<std::uint64_t> registeredId_{0};
    std::atomic<bool> readPaused_{false};
    // The listener's count of this connection, given back on destruction
    // (after the descriptor is closed).
    std::shared_ptr<void> admission_;
    std::mutex writeMutex_;

    // Dispatcher thread only.
    Handlers handlers_;
    FrameDecoder decoder_;
    std::optional<ns::Clock::time_point> frameStarted_;
    bool finished_ = false;
    // Out of the epoll set while reading is paused.
    bool unwatched_ = false;
};

// Blocking helpers for simple clients and tests: the descriptor stays the
// caller's. connectToSocket gives a close-on-exec connected socket or -1.
int connectToSocket(const std::string& path, ns::Error* error = nullptr);
bool writeFrame(int fd, std::string_view payload, std::chrono::milliseconds timeout, ns::Error* error = nullptr);
// The next frame's payload within timeout; nullopt at the end of the
// stream (ECONNRESET), on timeout (ETIMEDOUT), for an oversized frame
// (EMSGSIZE, its payload left unread) or a read error (its errno).
std::optional<ns::Data> readFrame(int fd, std::chrono::milliseconds timeout, ns::Error* error = nullptr);

} // namespace ipc
