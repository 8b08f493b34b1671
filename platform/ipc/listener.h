// Listener: a listening Unix stream socket, bound here or handed over by
// the service manager (socket activation).
//
// Binding (bind()):
// - the socket's folder is made when missing (mode 0755; only the missing
//   components, never changing an existing folder);
// - something already at the path is removed only when it is a socket
//   (lstat, never followed) that nobody listens on any more; a live socket
//   gives EADDRINUSE, anything else (a file, a folder, a symbolic link)
//   EEXIST and is left alone;
// - after bind the socket file gets mode 0666: peers are told apart by
//   their kernel credentials (peer_credentials.h), not by the file's mode.
//   The mode is set through a descriptor of the file itself, after checking
//   that it is a socket owned by us, so a link swapped in is not followed.
// - close() removes the socket file again, when it is still the one bound.
//
// Socket activation (inherited()): the service manager passes listening
// sockets from descriptor 3 on, with LISTEN_PID (must be our pid),
// LISTEN_FDS (how many) and optionally LISTEN_FDNAMES (colon-separated
// names). A service takes the descriptor named after it (the service name,
// or the name with ".socket" appended); when none is named so and exactly
// one descriptor was passed, that one. The descriptor must be a listening
// Unix stream socket; it gets FD_CLOEXEC. Each descriptor is taken once per
// process. The environment is left as it is (changing it in a threaded
// program is unsafe); LISTEN_PID keeps children from taking it.
//
// Accept-time peer policy (setPeerPolicy()): a service that runs as root
// decides on each peer from its kernel credentials (peer_credentials.h)
// as soon as the connection is accepted, before one byte of what the peer
// sent is read. A refused peer is never started: its bytes stay unread in
// the socket, it may get one fixed frame (written without waiting), and its
// connection is closed. An accepted peer goes to the accept callback as
// usual. The decision may take time (an administrator check may ask polkit),
// so a runner can move it off the dispatcher's thread; the peer is not read
// meanwhile.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/ipc/peer_credentials.h"

namespace ipc {

class Channel;
class Dispatcher;

namespace detail {
struct DispatcherCore;
}

// One descriptor passed by the service manager.
struct InheritedSocket {
    int fd = -1;
    std::string name; // from LISTEN_FDNAMES; empty when none was given
};

// What an accept-time policy says of a peer.
struct PeerVerdict {
    bool accepted = false;
    // For a refused peer: the payload of a frame written to it (without
    // waiting) before its connection is closed; empty for none.
    std::string refusalFrame;
};

// How many connections a listener keeps at once (setConnectionLimits()).
// Each connection costs the server a descriptor and more (a thread, a
// queue): without limits one user holding connections open takes the
// server to its descriptor limit, and nobody else gets in.
struct ConnectionLimits {
    // Connections of one user (uid); 0 for no limit.
    std::size_t perUser = 0;
    // Connections of all users together; 0 for no limit.
    std::size_t total = 0;
    // Privileged peers are held to neither bound: they may open `reserve`
    // connections past the total, so that they are let in while other
    // users hold every ordinary place.
    std::size_t reserve = 0;
    // Whether a peer is privileged; asked only of a peer that is over a
    // bound, on the dispatcher's thread, so it must be quick (no polkit).
    std::function<bool(const PeerCredentials& peer)> privileged;
    // How long its answer for a user is kept: a user past its share who
    // keeps connecting is not looked up each time (an account lookup may
    // take a good part of a second on the dispatcher's thread).
    std::chrono::steady_clock::duration privilegedAnswerLife = std::chrono::seconds(10);
    // The payload of the frame an excess peer gets (written without
    // waiting) before it is closed; empty for none.
    std::string refusalFrame;
};

// Decides on a peer from its credentials as read at accept (nullopt when
// the kernel gave none). An exception out of it refuses the peer.
using PeerPolicy = std::function<PeerVerdict(const std::optional<PeerCredentials>& peer)>;
// Runs a decision elsewhere than on the dispatcher's thread; false when it
// cannot (the decision then runs on the dispatcher's thread).
using DecisionRunner = std::function<bool(std::function<void()> decide)>;

// The descriptors passed to this process (LISTEN_PID equal to getpid());
// empty otherwise. Reads the environment on each call.
std::vector<InheritedSocket> inheritedSockets();

class Listener : public std::enable_shared_from_this<Listener> {
public:
    using AcceptCallback = std::function<void(std::shared_ptr<Channel> peer)>;

    static constexpr mode_t kFolderMode = 0755;
    static constexpr mode_t kSocketMode = 0666;

    static std::shared_ptr<Listener> bind(const std::string& path, ns::Error* error = nullptr);
    // nullptr (error ENOENT) when no suitable descriptor was passed;
    // ENOTSOCK when the named descriptor is not a listening stream socket.
    static std::shared_ptr<Listener> inherited(std::string_view serviceName, ns::Error* error = nullptr);
    // inherited(serviceName) when the service manager passed one, else
    // bind(path).
    static std::shared_ptr<Listener> open(std::string_view serviceName, const std::string& path,
                                          ns::Error* error = nullptr);

    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Accepts peers on the dispatcher (the shared one when none); each new
    // peer comes as a channel, not yet started, whose credentials were read
    // right after accept. Runs on the dispatcher's thread (with a peer
    // policy that has a runner: on the runner's); must not block.
    // A second call does nothing.
    void start(AcceptCallback onAccept, std::shared_ptr<Dispatcher> dispatcher = {});
    // Decides on every peer before it is handed to the accept callback (see
    // the top of this file); runner, when given, runs the decisions. Only
    // before start(): false (and nothing changed) afterwards.
    bool setPeerPolicy(PeerPolicy policy, DecisionRunner runner = {});
    // Peers the policy refused so far.
    std::uint64_t refusedPeerCount() const { return refusedPeers_.load(); }

    // Bounds the connections held at once (see ConnectionLimits); a peer
    // past them is refused at accept, before the peer policy and before
    // any of its bytes is read. A connection counts until its channel is
    // destroyed (its descriptor closed). Only before start(): false (and
    // nothing changed) afterwards.
    bool setConnectionLimits(ConnectionLimits limits);
    // Peers refused for the limits so far.
    std::uint64_t excessPeerCount() const { return excessPeers_.load(); }
    // Connections accepted and not yet closed.
    std::size_t openConnectionCount() const;

    // Stops accepting, closes the socket and removes the file this listener
    // bound. Any thread. The end of its dispatcher does the same.
    void close();
    bool isOpen() const { return !closed_.load(); }

    // The bound path; for an inherited socket the address it has.
    const std::string& path() const { return path_; }
    bool isInherited() const { return inherited_; }
    int fd() const { return fd_; }

private:
    friend struct detail::DispatcherCore;
    Listener(int fd, std::string path, bool inherited);
    // Removes the socket file when it is still the one this listener bound.
    // Called with mutex_ held.
    void removeOwnedFile();
    // A peer just accepted: to the accept callback, or first to the policy.
    void admit(std::shared_ptr<Channel> peer);
    void judge(std::shared_ptr<Channel> peer);
    void handOver(const std::shared_ptr<Channel>& peer);
    // Counts the peer in, or refuses it (false) when it is past the limits.
    bool withinLimits(const std::shared_ptr<Channel>& peer);

    struct Tally;

    int fd_;
    const std::string path_;
    const bool inherited_;
    // The socket file as bound (to recognise it when removing it).
    dev_t fileDevice_ = 0;
    ino_t fileInode_ = 0;
    bool ownsFile_ = false;

    std::mutex mutex_;
    std::atomic<bool> closed_{false};
    std::shared_ptr<detail::DispatcherCore> core_; // once started
    std::uint64_t id_ = 0;
    AcceptCallback onAccept_; // dispatcher thread; under mutex_ elsewhere
    // Set before start, read-only afterwards.
    PeerPolicy policy_;
    DecisionRunner runner_;
    std::atomic<std::uint64_t> refusedPeers_{0};
    std::atomic<std::uint64_t> excessPeers_{0};
    ConnectionLimits limits_;
    std::shared_ptr<Tally> tally_;
};

} // namespace ipc
