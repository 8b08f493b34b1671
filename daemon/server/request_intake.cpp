/*
 * Moves frames from socket readers through decoder threads to the main loop, and pauses reading
 * when too much is held. take() queues a frame in its connection's inbox and puts the inbox on the
 * ready list; a decoder takes one frame from the front inbox, decodes it without the mutex and
 * posts the result. On the main loop the inbox's callback runs, then handled() gives the bytes
 * back and queues the inbox again if frames wait. One mutex in State guards the lists and
 * counters.
 */
#include "daemon/server/request_intake.h"

#include <algorithm>

#include "platform/foundation/run_loop.h"
#include "platform/ipc/channel.h"
#include "platform/ipc/frame.h"

struct VLRequestIntake::Inbox {
    std::weak_ptr<ipc::Channel> channel;
    Deliver deliver;
    std::deque<ns::Data> frames;
    // Bytes of the waiting frames and of the one being decoded or handled.
    std::size_t bytes = 0;
    // In the ready list, being decoded, or waiting for the main loop.
    bool scheduled = false;
    bool paused = false;
    bool closed = false;
};

// Shared by the decoder threads and the tasks they post, so a task that runs after the
// VLRequestIntake is gone still finds it.
struct VLRequestIntake::State {
    explicit State(Limits l) : limits(std::move(l)) {}

    const Limits limits;
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::deque<std::shared_ptr<Inbox>> ready;
    std::vector<std::shared_ptr<Inbox>> paused;
    std::size_t totalBytes = 0;
    std::size_t decoded = 0;

    // With mutex held. take() asks after adding its frame, so the frame that reaches a bound is
    // kept, not dropped.
    bool full(const Inbox& inbox) const
    {
        return inbox.frames.size() >= limits.framesPerConnection || inbox.bytes >= limits.bytesPerConnection ||
               totalBytes >= limits.totalBytes;
    }
    // With mutex held. Half the inbox's own bounds, so reading does not stop and start at each
    // frame: paused at 64 frames of 64, an inbox waits until 32 are left.
    bool roomy(const Inbox& inbox) const
    {
        return inbox.frames.size() <= limits.framesPerConnection / 2 &&
               inbox.bytes <= limits.bytesPerConnection / 2 && totalBytes < limits.totalBytes;
    }

    // With mutex held: inboxes that have room again read again.
    void resumeRoomy()
    {
        auto keep = paused.begin();
        for (auto& inbox : paused) {
            if (!inbox->closed && !roomy(*inbox)) {
                *keep++ = std::move(inbox);
                continue;
            }
            inbox->paused = false;
            if (auto channel = inbox->channel.lock()) channel->setReadingPaused(false);
        }
        paused.erase(keep, paused.end());
    }

    // Main loop: the request of frameBytes from inbox has been handled.
    void handled(const std::shared_ptr<Inbox>& inbox, std::size_t frameBytes)
    {
        std::lock_guard lock(mutex);
        --decoded;
        inbox->bytes -= frameBytes;
        totalBytes -= frameBytes;
        // scheduled stays true and the inbox goes to the back, so other connections get their
        // turn: if A has two frames and B one, the order is A, B, A.
        if (!inbox->closed && !inbox->frames.empty())
            ready.push_back(inbox);
        else
            inbox->scheduled = false;
        resumeRoomy();
        wake.notify_all();
    }

    void decodeLoop(const std::shared_ptr<State>& self)
    {
        for (;;) {
            std::shared_ptr<Inbox> inbox;
            ns::Data frame;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || (!ready.empty() && decoded < limits.decodedAtOnce); });
                if (stopping) return;
                inbox = std::move(ready.front());
                ready.pop_front();
                // close() empties an inbox but leaves its entry in ready; the entry is discarded
                // here, before decoded is raised.
                if (inbox->closed || inbox->frames.empty()) {
                    inbox->scheduled = false;
                    continue;
                }
                frame = std::move(inbox->frames.front());
                inbox->frames.pop_front();
                ++decoded;
            }
            std::optional<ns::Dict> message = ipc::decodePayload(frame, limits.decode);
            // Read before frame is moved into the task: handled() must subtract exactly what
            // take() added.
            const std::size_t frameBytes = frame.length();
            ns::RunLoop::main()->post([self, inbox, message = std::move(message), frame = std::move(frame),
                                       frameBytes]() mutable {
                if (!inbox->closed && inbox->deliver) inbox->deliver(std::move(message), frame);
                self->handled(inbox, frameBytes);
            });
        }
    }
};

VLRequestIntake::VLRequestIntake(Limits limits) : state_(std::make_shared<State>(std::move(limits)))
{
    // With no decoder thread, queued frames would never be decoded.
    const std::size_t count = std::max<std::size_t>(1, state_->limits.decoders);
    for (std::size_t i = 0; i < count; ++i) {
        auto state = state_;
        decoders_.emplace_back([state] { state->decodeLoop(state); });
    }
}

VLRequestIntake::~VLRequestIntake()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        for (auto& inbox : state_->paused) inbox->closed = true;
    }
    state_->wake.notify_all();
    for (auto& thread : decoders_) thread.join();
}

std::shared_ptr<VLRequestIntake::Inbox> VLRequestIntake::open(const std::shared_ptr<ipc::Channel>& channel,
                                                              Deliver deliver)
{
    auto inbox = std::make_shared<Inbox>();
    inbox->channel = channel;
    inbox->deliver = std::move(deliver);
    return inbox;
}

void VLRequestIntake::take(const std::shared_ptr<Inbox>& inbox, ns::Data frame)
{
    std::lock_guard lock(state_->mutex);
    if (inbox->closed || state_->stopping) return;
    inbox->bytes += frame.length();
    state_->totalBytes += frame.length();
    inbox->frames.push_back(std::move(frame));
    if (!inbox->scheduled) {
        inbox->scheduled = true;
        state_->ready.push_back(inbox);
        state_->wake.notify_one();
    }
    if (!inbox->paused && state_->full(*inbox)) {
        inbox->paused = true;
        state_->paused.push_back(inbox);
        if (auto channel = inbox->channel.lock()) channel->setReadingPaused(true);
    }
}

void VLRequestIntake::close(const std::shared_ptr<Inbox>& inbox)
{
    std::lock_guard lock(state_->mutex);
    if (inbox->closed) return;
    inbox->closed = true;
    inbox->deliver = nullptr;
    std::size_t waiting = 0;
    for (const auto& frame : inbox->frames) waiting += frame.length();
    inbox->frames.clear();
    // A frame being decoded or handled has left frames, and handled() still subtracts its bytes
    // later; taking them off here too would wrap the unsigned counters.
    inbox->bytes -= waiting;
    state_->totalBytes -= waiting;
    std::erase(state_->paused, inbox);
    state_->resumeRoomy();
}

std::size_t VLRequestIntake::heldBytes() const
{
    std::lock_guard lock(state_->mutex);
    return state_->totalBytes;
}
