// Frames: how messages travel on the suite's Unix stream sockets.
//
// A frame is a 4-byte length in network byte order (big-endian), then that
// many payload bytes. The payload of every message is a binary property
// list whose top object is a dictionary (encodePayload / decodePayload);
// the frame layer itself carries any bytes.
//
//   [00 00 00 2a][ 42 bytes of "bplist00..." ]
//
// A length above kMaxFrameLength is refused: the sender gets EMSGSIZE and a
// receiver treats it as a broken peer (closes it), because the stream can no
// longer be trusted to be in step.
//
// FrameDecoder turns a byte stream into frames without ever blocking, so
// one reader can serve many peers; it is what Channel (channel.h) uses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/foundation/plist.h"
#include "platform/foundation/value.h"

namespace ipc {

inline constexpr std::size_t kFrameHeaderLength = 4;
// 64 MiB: far above any message of the suite (the largest are install
// plans of a few hundred kilobytes), low enough that a hostile length cannot
// make a privileged reader allocate without bound.
inline constexpr std::uint32_t kMaxFrameLength = 64u * 1024u * 1024u;

// The header of a frame of `length` payload bytes.
std::array<std::uint8_t, kFrameHeaderLength> encodeFrameHeader(std::uint32_t length);
// The length a header announces.
std::uint32_t decodeFrameHeader(const std::uint8_t* header);

// The whole frame (header and payload); nullopt when payload is longer than
// kMaxFrameLength.
std::optional<std::vector<std::uint8_t>> encodeFrame(std::string_view payload);

// Incremental reader of a frame stream. Feed it the bytes as they arrive;
// take the complete frames with next(). Once it has seen a length above
// kMaxFrameLength it is broken for good (broken() true) and ignores further
// input: the caller closes the peer.
class FrameDecoder {
public:
    explicit FrameDecoder(std::uint32_t maxLength = kMaxFrameLength) : maxLength_(maxLength) {}

    void feed(const void* bytes, std::size_t length);
    // The oldest complete frame's payload, or nullopt when none is complete.
    std::optional<ns::Data> next();

    bool broken() const { return broken_; }
    // True while a complete frame waits to be taken.
    bool hasComplete() const { return !complete_.empty(); }
    // True while part of a frame (at least one byte of its header) has
    // arrived but not all of it: the moment a stalled peer is measured from.
    bool inFrame() const { return headerFill_ > 0 || payloadExpected_.has_value(); }
    // Payload bytes announced by the header of the frame being read, when
    // its header is complete.
    std::optional<std::uint32_t> announcedLength() const { return payloadExpected_; }

private:
    std::uint32_t maxLength_;
    std::array<std::uint8_t, kFrameHeaderLength> header_{};
    std::size_t headerFill_ = 0;
    std::optional<std::uint32_t> payloadExpected_;
    std::vector<std::uint8_t> payload_;
    std::deque<ns::Data> complete_;
    bool broken_ = false;
};

// The payload form of a message: dict as a binary property list; nullopt
// when it holds something a property list cannot, or is too long for a frame.
std::optional<ns::Data> encodePayload(const ns::Dict& message);
// The dictionary a payload holds; nullopt unless the bytes are a binary
// property list (XML ones are refused: the wire format is binary only)
// whose top object is a dictionary, and within limits (a server sets
// bounds fit for its largest request on what a client's frame may build).
std::optional<ns::Dict> decodePayload(const ns::Data& payload, const ns::PropertyListLimits& limits = {});

} // namespace ipc
