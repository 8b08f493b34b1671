// Fuzz entry: any bytes as what a peer writes on an IPC socket. The stream
// goes through the frame decoder in pieces of a size the first byte picks;
// each frame is read as a payload, as an envelope (with and without the
// helper's tag block) and as a message packet, and the message's type,
// error and packet are taken. The frames the decoder gives must be exactly
// the stream's bytes, in order, and it must be inside a frame exactly when
// bytes are left over.
#include "appframework/ipc_message.h"
#include "platform/ipc/frame.h"
#include "testing/fuzz/fuzz_entry.h"

#include <algorithm>
#include <cstring>

namespace {

using velmora_fuzz::require;

void read_packet(const std::optional<ns::Data>& packet)
{
    const auto message = KTIPCMessage::messageWithPacketData(packet);
    require(message != nullptr, "no message made from a packet");
    (void)message->type();
    (void)message->error();
    (void)message->allKeys();
    if (const auto written = message->packetData()) {
        const auto again = KTIPCMessage::messageWithPacketData(written);
        const auto rewritten = again->packetData();
        require(rewritten && *rewritten == *written, "a message packet changes when read and written again");
    }
}

} // namespace

void velmora_fuzz::run_one(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return;
    const std::size_t piece = 1 + data[0] % 64;
    const std::uint8_t* stream = data + 1;
    const std::size_t length = size - 1;

    static const auto tagged = [] {
        auto context = KTIPCContext::context();
        context->setAerrorHandler(KTIPCServiceTagBlock("com.kestrune.fuzz"));
        return context;
    }();

    ipc::FrameDecoder decoder(1u << 20);
    std::size_t consumed = 0;
    for (std::size_t at = 0; at < length && !decoder.broken(); at += piece) {
        decoder.feed(stream + at, std::min(piece, length - at));
        while (auto frame = decoder.next()) {
            const auto whole = ipc::encodeFrame(frame->view());
            require(whole.has_value(), "a received frame cannot be framed again");
            require(whole->size() <= length - consumed &&
                        std::memcmp(whole->data(), stream + consumed, whole->size()) == 0,
                    "a frame that is not the stream's next bytes");
            consumed += whole->size();

            (void)ipc::decodePayload(*frame);
            read_packet(KTIPCDecodeEnvelope(nullptr, *frame));
            read_packet(KTIPCDecodeEnvelope(tagged.get(), *frame));
            read_packet(*frame);
        }
    }
    if (!decoder.broken())
        require(decoder.inFrame() == (consumed < length), "the decoder lost track of a partial frame");
}
