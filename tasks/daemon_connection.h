// The client's end of the socket to velmorad: requests that wait for their
// reply, one-way requests, and the reports velmorad pushes.
//
// The daemon is recognised by what the kernel says of the socket's other
// end (SO_PEERCRED), never by anything it sends: a connection whose peer
// does not run as the expected user (root) is refused and closed before a
// request goes out. Nothing secret is compiled in, and messages carry no
// authentication code: a code made with a block every program holds would
// only prove that the sender has the programs. The checks of each end at
// connection take its place: this one's of the daemon's user, and the
// daemon's of the client (its user, its program, and the administrator
// check for what needs one), made when it accepts the connection, before
// it reads a request.
//
// When the connection dies (end of the stream, the daemon killed) every
// request still waiting is answered with an error at once, and the death
// handler runs; a connection the daemon refused answers every request with
// the daemon's refusal text.
//
// A two-way request that gets no reply within the reply time-out answers an
// error, and the time-out handler runs (once per connection): a daemon that
// stopped answering is treated as lost by the helper proxy.
//
//   auto conn = VLDaemonConnection::connect(path, &error);
//   auto reply = conn->call("getPID", {});
//   if (reply.ok) pid = reply.result.int64Value();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/protocol/daemon_protocol.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace ipc {
class Channel;
}

class VLDaemonConnection : public std::enable_shared_from_this<VLDaemonConnection> {
public:
    struct Reply {
        bool ok = false;
        ns::Value result;  // null for requests that answer nothing
        std::string error; // when not ok
        // The daemon's code of an error (vld::kAuthorizationDenied,
        // vld::kAuthorizationCanceled); 0 for others and for failures here.
        std::int64_t errorCode = 0;
    };
    using ReportHandler = std::function<void(const vld::Message& report)>;
    using DeathHandler = std::function<void()>;
    using TimeoutHandler = std::function<void()>;

    // How long a two-way request waits for its reply.
    static constexpr std::chrono::milliseconds kDefaultReplyTimeout{120000};

    // Connects to the daemon's socket; null with the error (EACCES when the
    // peer is not the expected user) when it cannot.
    static std::shared_ptr<VLDaemonConnection> connect(const std::string& socketPath, ns::Error* error = nullptr,
                                                       uid_t daemonUid = 0);
    ~VLDaemonConnection();

    // Set before the first request. Both run on the connection's reader
    // thread and must not block.
    void setReportHandler(ReportHandler handler);
    void setDeathHandler(DeathHandler handler);
    void setTimeoutHandler(TimeoutHandler handler);
    void setReplyTimeout(std::chrono::milliseconds timeout);
    // Whether velmorad may let polkit ask the user when a request needs an
    // administrator (true by default; the agent asks without).
    void setAllowsUserInteraction(bool allowed);

    // A two-way request: waits for its reply or the connection's death.
    Reply call(std::string_view selector, const ns::Array& arguments);
    // The same with a reply time-out of its own (a request whose answer
    // waits for a person at polkit's dialogue); its time-out does not count
    // as the daemon's silence.
    Reply call(std::string_view selector, const ns::Array& arguments, std::chrono::milliseconds timeout);
    // A one-way request; false when it could not be sent.
    bool send(std::string_view selector, const ns::Array& arguments);

    bool isAlive() const;
    void close();
    // The daemon's process as the kernel reported it.
    pid_t daemonPid() const { return daemonPid_; }

private:
    VLDaemonConnection() = default;
    void received(const ns::Data& payload);
    void died(const std::string& why);

    std::shared_ptr<ipc::Channel> channel_;
    pid_t daemonPid_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable answered_;
    std::int64_t nextSequence_ = 1;
    std::map<std::int64_t, std::optional<Reply>> waiting_;
    std::optional<std::string> deadReason_;
    ReportHandler reportHandler_;
    DeathHandler deathHandler_;
    TimeoutHandler timeoutHandler_;
    std::chrono::milliseconds replyTimeout_ = kDefaultReplyTimeout;
    bool timedOut_ = false;
    bool allowsUserInteraction_ = true;

    Reply callWithin(std::string_view selector, const ns::Array& arguments, std::chrono::milliseconds timeout,
                     bool reportTimeout);
};
