/*
 * Matches requests sent from many threads with replies that arrive on the channel's callbacks.
 * callWithin puts an empty slot in waiting_ under a sequence number, sends the request and sleeps
 * on answered_ until received() fills that slot or died() fills every open one. mutex_ guards the
 * slots, the handlers and the settings, and it is released before a message is sent or a handler
 * is called. Once deadReason_ is set it stays, and later requests fail at once with it.
 */
#include "tasks/daemon_connection.h"

#include <cerrno>
#include <chrono>

#include "platform/ipc/channel.h"
#include "platform/ipc/frame.h"

std::shared_ptr<VLDaemonConnection> VLDaemonConnection::connect(const std::string& socketPath, ns::Error* error,
                                                                uid_t daemonUid)
{
    auto channel = ipc::Channel::connect(socketPath, error);
    if (!channel) return nullptr;
    const auto& peer = channel->peerCredentials();
    // Missing credentials are refused just like a wrong user.
    if (!peer || peer->uid != daemonUid) {
        // Whoever listens there is not the daemon: say nothing to it.
        channel->close();
        if (error) *error = ns::Error::posix(EACCES);
        return nullptr;
    }
    // The constructor is private, which std::make_shared could not reach.
    std::shared_ptr<VLDaemonConnection> connection(new VLDaemonConnection());
    connection->channel_ = channel;
    connection->daemonPid_ = peer->pid;
    // The connection owns the channel, so callbacks holding a shared pointer would form a cycle
    // and the destructor would not run. channel_ is set before start() because received() may need
    // it as soon as frames arrive.
    std::weak_ptr<VLDaemonConnection> weak = connection;
    channel->start({.frame =
                        [weak](ns::Data payload) {
                            if (auto self = weak.lock()) self->received(payload);
                        },
                    .closed =
                        [weak](int reason) {
                            if (auto self = weak.lock())
                                self->died(reason == 0 ? "the connection to velmorad was lost"
                                                       : "the connection to velmorad failed");
                        }});
    return connection;
}

VLDaemonConnection::~VLDaemonConnection()
{
    if (channel_) channel_->close();
}

void VLDaemonConnection::setReportHandler(ReportHandler handler)
{
    std::lock_guard lock(mutex_);
    reportHandler_ = std::move(handler);
}

void VLDaemonConnection::setDeathHandler(DeathHandler handler)
{
    std::lock_guard lock(mutex_);
    deathHandler_ = std::move(handler);
}

void VLDaemonConnection::setTimeoutHandler(TimeoutHandler handler)
{
    std::lock_guard lock(mutex_);
    timeoutHandler_ = std::move(handler);
}

void VLDaemonConnection::setReplyTimeout(std::chrono::milliseconds timeout)
{
    std::lock_guard lock(mutex_);
    replyTimeout_ = timeout;
}

bool VLDaemonConnection::isAlive() const
{
    std::lock_guard lock(mutex_);
    return !deadReason_;
}

void VLDaemonConnection::close()
{
    if (channel_) channel_->close();
}

void VLDaemonConnection::setAllowsUserInteraction(bool allowed)
{
    std::lock_guard lock(mutex_);
    allowsUserInteraction_ = allowed;
}

VLDaemonConnection::Reply VLDaemonConnection::call(std::string_view selector, const ns::Array& arguments)
{
    std::chrono::milliseconds timeout;
    {
        // The lock covers only this copy: callWithin locks the same mutex, which is not recursive.
        std::lock_guard lock(mutex_);
        timeout = replyTimeout_;
    }
    return callWithin(selector, arguments, timeout, true);
}

VLDaemonConnection::Reply VLDaemonConnection::call(std::string_view selector, const ns::Array& arguments,
                                                   std::chrono::milliseconds timeout)
{
    return callWithin(selector, arguments, timeout, false);
}

// Both forms of call end here; reportTimeout says whether a missing reply may run the time-out
// handler.
VLDaemonConnection::Reply VLDaemonConnection::callWithin(std::string_view selector, const ns::Array& arguments,
                                                         std::chrono::milliseconds timeout, bool reportTimeout)
{
    std::unique_lock lock(mutex_);
    if (deadReason_) return {false, {}, *deadReason_};
    // Numbers start at 1, while one-way requests carry 0, so the two cannot be confused.
    const std::int64_t sequence = nextSequence_++;
    // The slot must exist before the request goes out, or a quick reply would find no entry and be
    // dropped by received().
    waiting_[sequence] = std::nullopt;
    const bool noInteraction = !allowsUserInteraction_;
    // Sending may block, and the reader needs this mutex to deliver replies to other callers
    // meanwhile.
    lock.unlock();
    ns::Error error;
    if (!channel_->sendMessage(vld::encodeRequest(selector, arguments, sequence, false, noInteraction),
                               ipc::Channel::kDefaultSendTimeout, &error)) {
        lock.lock();
        waiting_.erase(sequence);
        // A daemon that refused this client or died may have closed the
        // socket before its last words were read: wait for the reader to
        // take them, so the caller learns why.
        answered_.wait_for(lock, std::chrono::seconds(2), [&] { return deadReason_.has_value(); });
        return {false, {}, deadReason_ ? *deadReason_ : std::string("the request could not be sent")};
    }
    lock.lock();
    // notify_all wakes every waiting caller, so each one checks its own slot and sleeps on if it
    // is still empty.
    if (!answered_.wait_for(lock, timeout, [&] { return waiting_[sequence].has_value(); })) {
        // With the slot gone, a reply that comes later is ignored instead of staying in the map.
        waiting_.erase(sequence);
        TimeoutHandler handler;
        if (reportTimeout && !timedOut_) {
            timedOut_ = true;
            handler = timeoutHandler_;
        }
        // The handler runs unlocked, so it may call methods such as isAlive() or close() without a
        // deadlock.
        lock.unlock();
        if (handler) handler();
        return {false, {}, "velmorad did not answer in time"};
    }
    // The slot may hold a real reply or the error that died() wrote; both are returned the same
    // way.
    Reply reply = std::move(*waiting_[sequence]);
    waiting_.erase(sequence);
    return reply;
}

bool VLDaemonConnection::send(std::string_view selector, const ns::Array& arguments)
{
    bool noInteraction = false;
    {
        std::lock_guard lock(mutex_);
        if (deadReason_) return false;
        noInteraction = !allowsUserInteraction_;
    }
    // No slot is made, so a true result says nothing of how the daemon dealt with the request.
    return channel_->sendMessage(vld::encodeRequest(selector, arguments, 0, true, noInteraction));
}

void VLDaemonConnection::received(const ns::Data& payload)
{
    auto dict = ipc::decodePayload(payload);
    auto message = dict ? vld::decodeMessage(*dict) : std::nullopt;
    // A payload that does not decode is skipped and the connection stays up.
    if (!message) return;
    switch (message->kind) {
    case vld::MessageKind::reply: {
        std::lock_guard lock(mutex_);
        auto found = waiting_.find(message->sequence);
        if (found == waiting_.end() || found->second) return; // not asked, or answered already
        Reply reply;
        reply.ok = !message->error;
        reply.result = message->result;
        reply.error = message->error.value_or("");
        reply.errorCode = message->error ? message->code : 0;
        found->second = std::move(reply);
        answered_.notify_all();
        return;
    }
    case vld::MessageKind::report: {
        ReportHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = reportHandler_;
        }
        if (handler) handler(*message);
        return;
    }
    case vld::MessageKind::refused:
        // The refusal is recorded before the channel is closed, because died() keeps the first
        // reason and the closed callback would otherwise put its general text there.
        died(message->error.value_or("refused by velmorad"));
        channel_->close();
        return;
    case vld::MessageKind::request:
        return; // the daemon asks nothing of its clients
    }
}

void VLDaemonConnection::died(const std::string& why)
{
    DeathHandler handler;
    {
        std::lock_guard lock(mutex_);
        // A refusal followed by the close reaches this twice; returning here keeps the first
        // reason and runs the death handler once.
        if (deadReason_) return;
        deadReason_ = why;
        // Slots already filled keep their reply, so a caller that has not yet woken still gets its
        // real answer.
        for (auto& [sequence, reply] : waiting_)
            if (!reply) reply = Reply{false, {}, why};
        answered_.notify_all();
        handler = deathHandler_;
    }
    if (handler) handler();
}
