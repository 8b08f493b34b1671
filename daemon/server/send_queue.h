// The outgoing side of one client connection of velmorad: replies and
// pushed reports wait here and a writer thread of the connection sends
// them, so the daemon's main loop never waits on a client.
//
// The queue is bounded in bytes: a client that stops reading fills it, and
// the push that would go past the bound closes the client's channel
// instead (its connection then dies as if the client had gone, and its
// commands are aborted). A frame that the client does not take within the
// send time limit closes the channel too.
//
//   auto queue = std::make_unique<VLSendQueue>(channel, 4 << 20, std::chrono::seconds(5));
//   if (!queue->push(message)) { /* the client is being dropped */ }
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/foundation/value.h"

namespace ipc {
class Channel;
}

// What all the connections' queues together may hold. Past it, a push to a
// queue that already holds more than kVLSendQueueFairShare drops that
// client: a client that reads keeps its queue nearly empty and is still
// served, one that does not cannot take the daemon's memory with the
// queues of its other connections.
struct VLSendBudget {
    explicit VLSendBudget(std::size_t limitBytes) : limit(limitBytes) {}
    const std::size_t limit;
    std::atomic<std::size_t> bytes{0};
};
inline constexpr std::size_t kVLSendQueueFairShare = 64 * 1024;

class VLSendQueue {
public:
    VLSendQueue(std::shared_ptr<ipc::Channel> channel, std::size_t maxBytes, std::chrono::milliseconds sendTimeout,
                std::shared_ptr<VLSendBudget> budget = {});
    // Stops the writer and closes the channel (what is still queued is
    // dropped): the queue lives as long as its connection.
    ~VLSendQueue();
    VLSendQueue(const VLSendQueue&) = delete;
    VLSendQueue& operator=(const VLSendQueue&) = delete;

    // Queues one message. False when it cannot be encoded, when the queue is
    // closed, or when it would pass the bound (the channel is then closed).
    bool push(const ns::Dict& message);
    // Stops taking messages; the writer ends once it has nothing in hand.
    void close();

    std::size_t queuedBytes() const;

    // Why the queue dropped its client: empty while it has not (or when the
    // connection was closed from elsewhere), else a short text for the log.
    std::string dropReason() const;

private:
    void run();
    // With mutex_ held: n bytes fewer in the queue (and the budget).
    void release(std::size_t n);
    // With mutex_ held: drops the client for reason (the caller closes the channel).
    void drop(std::string reason);

    std::shared_ptr<ipc::Channel> channel_;
    const std::size_t maxBytes_;
    const std::chrono::milliseconds sendTimeout_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::shared_ptr<VLSendBudget> budget_;
    std::deque<ns::Data> frames_;
    std::size_t bytes_ = 0;
    bool closed_ = false;
    std::string dropReason_;
    std::thread writer_;
};
