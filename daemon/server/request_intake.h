// The way in of velmorad's client frames: from the socket reader to the
// main loop, bounded at every step so that no client can make the daemon
// hold without limit or keep others waiting.
//
// - Each connection's frames wait in its inbox. An inbox past its bound
//   (frames or bytes), or any inbox while the daemon holds its total bound
//   of client bytes, stops its socket being read (ipc::Channel's paused
//   reading): the client's writes then wait on a full socket. Reading
//   resumes once the inbox is half empty and the total is back under its
//   bound.
// - Frames are decoded off the main loop by a few decoder threads, within
//   the property-list limits (elements and string bytes), one frame of a
//   connection at a time and connections in turn, so a heavy frame costs
//   its own connection the wait and the others at most one frame's turn.
// - A connection's next frame is decoded only once the main loop has
//   handled its previous one, and at most a fixed number of decoded
//   requests exist at once: what the daemon holds decoded stays bounded.
// The main loop gets each decoded request (or nullopt for a frame that is
// no property list within the limits) with the frame it came in.
//
//   VLRequestIntake intake(VLRequestIntake::Limits{});
//   auto inbox = intake.open(channel, [](std::optional<ns::Dict> message, const ns::Data& frame) { ... });
//   channel->start({.frame = [&intake, inbox](ns::Data p) { intake.take(inbox, std::move(p)); }, ...});
//   ...
//   intake.close(inbox); // the connection is gone: its frames are dropped
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/foundation/plist.h"
#include "platform/foundation/value.h"

namespace ipc {
class Channel;
}

class VLRequestIntake {
public:
    struct Limits {
        // Frames and bytes one connection may have waiting.
        std::size_t framesPerConnection = 64;
        std::size_t bytesPerConnection = 4u << 20;
        // Frame bytes held for all connections together.
        std::size_t totalBytes = 32u << 20;
        // Requests decoded or being decoded, not yet handled, at once.
        std::size_t decodedAtOnce = 2;
        std::size_t decoders = 2;
        // What one frame may build.
        ns::PropertyListLimits decode{.maxNodes = 1u << 18, .maxContentBytes = 8u << 20, .binaryOnly = true};
    };
    // Runs on the main loop, for each frame in the order of the stream.
    using Deliver = std::function<void(std::optional<ns::Dict> message, const ns::Data& frame)>;

    struct Inbox;

    explicit VLRequestIntake(Limits limits);
    // Ends the decoder threads; requests not yet delivered are dropped.
    ~VLRequestIntake();
    VLRequestIntake(const VLRequestIntake&) = delete;
    VLRequestIntake& operator=(const VLRequestIntake&) = delete;

    std::shared_ptr<Inbox> open(const std::shared_ptr<ipc::Channel>& channel, Deliver deliver);
    // A frame read from the inbox's channel (the reader's thread).
    void take(const std::shared_ptr<Inbox>& inbox, ns::Data frame);
    // The connection is over: its waiting frames are dropped, nothing more
    // is delivered (main loop).
    void close(const std::shared_ptr<Inbox>& inbox);

    // Frame bytes held now for all connections (for tests and logs).
    std::size_t heldBytes() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::vector<std::thread> decoders_;
};
