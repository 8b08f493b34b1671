/*
 * Turns payloads into frames of a four-byte length followed by that many bytes, and cuts an
 * incoming byte stream back into payloads. The decoder keeps its place between feed() calls, so a
 * frame may arrive in pieces or several in one read; finished payloads queue until next() takes
 * them in stream order. Separate helpers convert a dictionary to and from a binary property list
 * payload.
 */
#include "platform/ipc/frame.h"

#include <algorithm>
#include <cstring>

#include "platform/foundation/plist.h"

namespace ipc {

std::array<std::uint8_t, kFrameHeaderLength> encodeFrameHeader(std::uint32_t length)
{
    // Most significant byte first, whatever the host's byte order: 258 becomes 0, 0, 1, 2.
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::uint32_t decodeFrameHeader(const std::uint8_t* header)
{
    return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) | (std::uint32_t{header[2]} << 8) |
           std::uint32_t{header[3]};
}

std::optional<std::vector<std::uint8_t>> encodeFrame(std::string_view payload)
{
    // Checked before the cast below, which could otherwise cut a larger size down to 32 bits.
    if (payload.size() > kMaxFrameLength) return std::nullopt;
    const auto header = encodeFrameHeader(static_cast<std::uint32_t>(payload.size()));
    std::vector<std::uint8_t> frame;
    frame.reserve(kFrameHeaderLength + payload.size());
    frame.insert(frame.end(), header.begin(), header.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

void FrameDecoder::feed(const void* bytes, std::size_t length)
{
    auto p = static_cast<const std::uint8_t*>(bytes);
    while (length > 0 && !broken_) {
        if (!payloadExpected_) {
            // A header may be split across reads: with 3 bytes held, only 1 more is taken here.
            const std::size_t take = std::min(length, kFrameHeaderLength - headerFill_);
            std::memcpy(header_.data() + headerFill_, p, take);
            headerFill_ += take;
            p += take;
            length -= take;
            if (headerFill_ < kFrameHeaderLength) break;
            const std::uint32_t announced = decodeFrameHeader(header_.data());
            headerFill_ = 0;
            if (announced > maxLength_) {
                // Ends decoding, since the next header can't be found without the skipped payload.
                // Frames completed earlier stay available through next().
                broken_ = true;
                payload_.clear();
                payload_.shrink_to_fit();
                break;
            }
            payloadExpected_ = announced;
            payload_.clear();
            // Grows with what arrives rather than trusting the announced
            // length up front: a peer announcing 64 MiB and sending nothing
            // costs nothing.
            payload_.reserve(std::min<std::uint32_t>(announced, 64 * 1024));
        }
        // Zero for an empty frame, which therefore completes in this same pass, even with no input
        // left.
        const std::size_t missing = *payloadExpected_ - payload_.size();
        const std::size_t take = std::min(length, missing);
        payload_.insert(payload_.end(), p, p + take);
        p += take;
        length -= take;
        if (payload_.size() == *payloadExpected_) {
            complete_.emplace_back(std::move(payload_));
            // A moved-from vector has no guaranteed contents, so the next frame starts from a
            // fresh one.
            payload_ = {};
            payloadExpected_.reset();
        }
    }
}

std::optional<ns::Data> FrameDecoder::next()
{
    if (complete_.empty()) return std::nullopt;
    ns::Data front = std::move(complete_.front());
    complete_.pop_front();
    return front;
}

std::optional<ns::Data> encodePayload(const ns::Dict& message)
{
    auto data = ns::dataFromPropertyList(ns::Value(message), ns::PropertyListFormat::Binary);
    if (!data || data->length() > kMaxFrameLength) return std::nullopt;
    return data;
}

std::optional<ns::Dict> decodePayload(const ns::Data& payload, const ns::PropertyListLimits& limits)
{
    static constexpr std::string_view kMagic = "bplist00";
    if (payload.length() < kMagic.size() || payload.view().substr(0, kMagic.size()) != kMagic) return std::nullopt;
    // Starts as XML so that only a parse that reports Binary passes the check below.
    ns::PropertyListFormat format = ns::PropertyListFormat::XML;
    ns::PropertyListLimits binaryOnly = limits;
    binaryOnly.binaryOnly = true;
    ns::Value value = ns::propertyListFromData(payload.view(), binaryOnly, nullptr, &format);
    if (format != ns::PropertyListFormat::Binary) return std::nullopt;
    return value.dict();
}

} // namespace ipc
