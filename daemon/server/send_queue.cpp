/*
 * Lets callers hand over messages without waiting for the client's socket. push() encodes a
 * message and queues it under the mutex, and the writer thread in run() sends the frames in order
 * with the mutex released. A queue past its bound or a failed send goes through drop(), which
 * empties the queue and closes it for good; the channel is then closed outside the mutex.
 */
#include "daemon/server/send_queue.h"

#include "platform/ipc/channel.h"
#include "platform/ipc/frame.h"

#include <algorithm>
#include <cerrno>

VLSendQueue::VLSendQueue(std::shared_ptr<ipc::Channel> channel, std::size_t maxBytes,
                         std::chrono::milliseconds sendTimeout, std::shared_ptr<VLSendBudget> budget)
    : channel_(std::move(channel)), maxBytes_(maxBytes), sendTimeout_(sendTimeout), budget_(std::move(budget))
{
    writer_ = std::thread([this] { run(); });
}

VLSendQueue::~VLSendQueue()
{
    close();
    // The writer may be inside a send to a client that does not read:
    // shutting the socket down ends it at once.
    if (writer_.joinable()) {
        channel_->close();
        writer_.join();
    }
}

bool VLSendQueue::push(const ns::Dict& message)
{
    auto payload = ipc::encodePayload(message);
    if (!payload) return false;
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    // bytes_ still includes the frame the writer is sending, since run() releases it after the
    // send.
    const bool overOwn = bytes_ + payload->length() > maxBytes_;
    // A queue holding 65536 bytes or less is exempt from the shared limit: with the budget used
    // up, one at 65536 still takes the message and one at 65537 is dropped.
    const bool overAll = budget_ && bytes_ > kVLSendQueueFairShare &&
                         budget_->bytes.load() + payload->length() > budget_->limit;
    if (overOwn || overAll) {
        // The client does not read: drop it rather than hold the daemon.
        drop("the client left " + std::to_string(bytes_) + " bytes unread (at most " +
             (overOwn ? std::to_string(maxBytes_) : std::to_string(budget_->limit) + " for all clients") + ")");
        lock.unlock();
        wake_.notify_all();
        channel_->close();
        return false;
    }
    bytes_ += payload->length();
    if (budget_) budget_->bytes += payload->length();
    frames_.push_back(std::move(*payload));
    lock.unlock();
    wake_.notify_one();
    return true;
}

void VLSendQueue::release(std::size_t n)
{
    // drop() may already have given back the frame being sent; without the clamp, run() would
    // subtract it a second time and wrap the counters.
    n = std::min(n, bytes_);
    bytes_ -= n;
    if (budget_) budget_->bytes -= n;
}

void VLSendQueue::drop(std::string reason)
{
    // An empty reason keeps the earlier one, so close() after a drop does not erase the text for
    // the log.
    if (!reason.empty()) dropReason_ = std::move(reason);
    closed_ = true;
    frames_.clear();
    release(bytes_);
}

void VLSendQueue::close()
{
    {
        std::lock_guard lock(mutex_);
        drop({});
    }
    wake_.notify_all();
}

std::string VLSendQueue::dropReason() const
{
    std::lock_guard lock(mutex_);
    return dropReason_;
}

std::size_t VLSendQueue::queuedBytes() const
{
    std::lock_guard lock(mutex_);
    return bytes_;
}

void VLSendQueue::run()
{
    for (;;) {
        ns::Data frame;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closed_ || !frames_.empty(); });
            if (frames_.empty()) return; // closed and drained
            frame = std::move(frames_.front());
            frames_.pop_front();
        }
        ns::Error error;
        const bool sent = channel_->sendFrame(frame, sendTimeout_, &error);
        std::unique_lock lock(mutex_);
        release(frame.length());
        // push() or close() may have closed the queue during the send; the closed_ test below then
        // keeps a timeout from replacing the recorded reason.
        if (!sent) {
            // A client that went away (a reset, a closed socket) was not
            // dropped: only one that stopped taking frames was.
            drop(!closed_ && (error.code() == ETIMEDOUT || error.code() == EAGAIN)
                     ? "the client took no frame within " + std::to_string(sendTimeout_.count()) + " ms"
                     : std::string());
            lock.unlock();
            channel_->close();
            return;
        }
    }
}
