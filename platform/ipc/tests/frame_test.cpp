/*
 * Checks the framing and payload layers that the socket code builds on, using no sockets. Frames
 * are a four-byte big-endian length followed by the payload; the tests pin the header bytes, the
 * size limit, and how FrameDecoder turns fed chunks back into frames. Decoding is a cycle: feed()
 * takes bytes in, next() hands out finished frames, while broken() and inFrame() report the state
 * between them. The payload tests take a dictionary to a binary property list and back, with
 * plistutil as an independent second opinion.
 */
#include "platform/ipc/frame.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

#include "platform/foundation/plist.h"
#include "platform/ipc/tests/ipc_test_support.h"

namespace {

std::string bytesOf(const ns::Data& d) { return std::string(d.view()); }

// The same n and seed give the same bytes on each run, since the generator's sequence is fixed by
// the C++ standard, so a failure can be repeated. Values span the whole byte range, zero included.
std::string frame_pattern(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

TEST(IpcFrameHeader, IsTheLengthInNetworkByteOrder)
{
    // 255 and 256 sit on either side of a byte boundary, and 0x01020304 has four different bytes,
    // so any swapped order shows. The last value is above kMaxFrameLength and must still convert:
    // the header functions apply no limit.
    const std::uint32_t lengths[] = {0, 1, 255, 256, 0x01020304u, ipc::kMaxFrameLength, 0xFFFFFFFFu};
    for (const auto length : lengths) {
        // Oracle: the C library's host-to-network conversion.
        const std::uint32_t network = htonl(length);
        std::uint8_t expected[4];
        std::memcpy(expected, &network, 4);
        const auto header = ipc::encodeFrameHeader(length);
        EXPECT_EQ(0, std::memcmp(header.data(), expected, 4)) << length;
        EXPECT_EQ(length, ipc::decodeFrameHeader(expected)) << length;
    }
}

TEST(IpcFrame, EncodeRefusesPayloadsAboveTheLimit)
{
    // The limit is inclusive and counts the payload without its header: one byte over is refused,
    // and after pop_back() exactly kMaxFrameLength bytes pass.
    std::string big(ipc::kMaxFrameLength + 1, 'x');
    EXPECT_FALSE(ipc::encodeFrame(big).has_value());
    big.pop_back();
    auto frame = ipc::encodeFrame(big);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->size(), big.size() + 4);
}

TEST(IpcFrameDecoder, ReassemblesFramesWhateverTheChunking)
{
    // Empty payloads must come out as frames of their own, not vanish. The 70000-byte one is
    // larger than any chunk below, so it always spans several feeds.
    const std::vector<std::string> payloads = {"", "a", frame_pattern(3, 1), frame_pattern(70000, 2), "", frame_pattern(4, 3)};
    std::string stream;
    for (const auto& p : payloads) {
        auto f = ipc::encodeFrame(p);
        stream.append(f->begin(), f->end());
    }
    // Chunk sizes: one byte at a time, a size that splits headers, and
    // random sizes.
    std::mt19937 rng(7);
    for (int round = 0; round < 12; ++round) {
        ipc::FrameDecoder decoder;
        std::vector<std::string> got;
        std::size_t at = 0;
        while (at < stream.size()) {
            // Round 1 splits the first header 3 + 1; later rounds draw 1 to 9000 bytes.
            std::size_t chunk = round == 0 ? 1 : round == 1 ? 3 : 1 + rng() % 9000;
            chunk = std::min(chunk, stream.size() - at);
            // One chunk can finish several frames (the first three take 4 + 5 + 7 = 16 bytes), so
            // next() is called until it yields nothing. An empty frame does not stop that loop,
            // because the test is on the optional, not on its content.
            decoder.feed(stream.data() + at, chunk);
            at += chunk;
            while (auto f = decoder.next()) got.push_back(bytesOf(*f));
        }
        EXPECT_FALSE(decoder.broken());
        EXPECT_FALSE(decoder.inFrame());
        // Has to be an ASSERT: the loop below indexes got by the positions of payloads.
        ASSERT_EQ(got.size(), payloads.size()) << "round " << round;
        for (std::size_t i = 0; i < payloads.size(); ++i) EXPECT_EQ(got[i], payloads[i]) << "round " << round;
    }
}

TEST(IpcFrameDecoder, TracksAFrameUnderWay)
{
    ipc::FrameDecoder decoder;
    EXPECT_FALSE(decoder.inFrame());
    const std::uint8_t header[] = {0, 0, 0, 5};
    decoder.feed(header, 2);
    EXPECT_TRUE(decoder.inFrame()); // half a header already counts
    // The length is unknown until all four header bytes are in.
    EXPECT_FALSE(decoder.announcedLength().has_value());
    decoder.feed(header + 2, 2);
    EXPECT_TRUE(decoder.inFrame());
    EXPECT_EQ(decoder.announcedLength(), 5u);
    decoder.feed("abcd", 4);
    EXPECT_FALSE(decoder.next().has_value());
    decoder.feed("e", 1);
    // Checked before next() on purpose: a complete frame still waiting to be taken does not count
    // as under way.
    EXPECT_FALSE(decoder.inFrame());
    auto f = decoder.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(bytesOf(*f), "abcde");
}

TEST(IpcFrameDecoder, AnOversizedLengthBreaksTheStreamForGood)
{
    struct Case {
        std::uint32_t limit;
        std::uint32_t announced;
        bool broken;
    };
    const Case cases[] = {
        {ipc::kMaxFrameLength, ipc::kMaxFrameLength, false},
        {ipc::kMaxFrameLength, ipc::kMaxFrameLength + 1, true},
        {ipc::kMaxFrameLength, 0xFFFFFFFFu, true},
        {16, 16, false},
        {16, 17, true},
    };
    for (const auto& c : cases) {
        ipc::FrameDecoder decoder(c.limit);
        auto good = ipc::encodeFrame("ok");
        decoder.feed(good->data(), good->size());
        const auto header = ipc::encodeFrameHeader(c.announced);
        decoder.feed(header.data(), header.size());
        // The header alone decides, with no payload byte fed and next() not yet called. With a
        // limit of 16, announcing 16 is fine and 17 breaks the stream.
        EXPECT_EQ(decoder.broken(), c.broken) << c.announced;
        // The frame before the bad header is still there.
        auto first = decoder.next();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(bytesOf(*first), "ok");
        if (c.broken) {
            // Nothing after it is believed.
            decoder.feed(good->data(), good->size());
            // The bytes just fed are a valid frame by themselves, so getting nothing shows that
            // the broken state lasts.
            EXPECT_FALSE(decoder.next().has_value());
        }
    }
}

TEST(IpcPayload, RoundTripsADictionary)
{
    ns::Dict message{{"__Xd_", ns::Data(std::string_view("envelope"))}, {"__Xr_", true}, {"__Xi_", 42}};
    auto payload = ipc::encodePayload(message);
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->view().substr(0, 8), "bplist00");
    auto back = ipc::decodePayload(*payload);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, message);
}

TEST(IpcPayload, ReadsWhatAnIndependentWriterProduced)
{
    // Oracle: plistutil turns an XML property list into the binary form;
    // our reader must see the same dictionary.
    ipctest::ScratchDir dir;
    {
        // The inner scope closes the stream, which flushes the file before plistutil opens it.
        std::ofstream xml(dir / "in.plist");
        xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\"><dict>"
               "<key>__Xd_</key><data>AAEC/w==</data>"
               "<key>__Xi_</key><integer>7</integer>"
               "<key>__Xr_</key><true/>"
               "</dict></plist>\n";
    }
    ASSERT_TRUE(ipctest::runTool({"plistutil", "-i", dir / "in.plist", "-o", dir / "out.bplist", "-f", "bin"}));
    std::ifstream in(dir / "out.bplist", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto dict = ipc::decodePayload(ns::Data(std::string_view(bytes)));
    ASSERT_TRUE(dict.has_value());
    // A zero byte and a 255 show that data is neither cut at a terminator nor altered by char's
    // sign.
    const std::uint8_t expected[] = {0, 1, 2, 255};
    EXPECT_EQ(dict->data("__Xd_"), ns::Data(expected, 4));
    EXPECT_EQ(dict->int64("__Xi_"), 7);
    EXPECT_EQ(dict->boolean("__Xr_"), true);

    // And what we write, plistutil reads back to the same text.
    auto ours = ipc::encodePayload(*dict);
    ASSERT_TRUE(ours.has_value());
    {
        std::ofstream out(dir / "ours.bplist", std::ios::binary);
        out.write(reinterpret_cast<const char*>(ours->bytes()), static_cast<std::streamsize>(ours->length()));
    }
    auto xml = ipctest::runTool({"plistutil", "-i", dir / "ours.bplist", "-f", "xml"});
    ASSERT_TRUE(xml.has_value());
    // Looks for fragments instead of comparing the whole text, whose header and layout are
    // plistutil's own.
    EXPECT_NE(xml->find("AAEC/w=="), std::string::npos) << *xml;
    EXPECT_NE(xml->find("<integer>7</integer>"), std::string::npos) << *xml;
}

TEST(IpcPayload, RefusesAnythingButABinaryDictionary)
{
    // Valid binary form with the wrong root type; the XML payload below is the reverse, a
    // dictionary in the wrong format.
    ns::Array array{1, 2};
    auto arrayPayload = ns::dataFromPropertyList(ns::Value(array), ns::PropertyListFormat::Binary);
    auto xmlPayload =
        ns::dataFromPropertyList(ns::Value(ns::Dict{{"a", 1}}), ns::PropertyListFormat::XML);
    ASSERT_TRUE(arrayPayload && xmlPayload);
    // The truncated case keeps the leading magic but loses the end of the list, where the binary
    // format has its trailer, so recognising the first eight bytes is not enough to accept a
    // payload.
    const std::vector<std::pair<const char*, ns::Data>> cases = {
        {"empty", ns::Data()},
        {"garbage", ns::Data(std::string_view("not a property list at all"))},
        {"magic only", ns::Data(std::string_view("bplist00"))},
        {"truncated", ns::Data(ipc::encodePayload(ns::Dict{{"k", "v"}})->view().substr(0, 20))},
        {"array", *arrayPayload},
        {"xml dictionary", *xmlPayload},
    };
    for (const auto& [name, payload] : cases) EXPECT_FALSE(ipc::decodePayload(payload).has_value()) << name;
}

} // namespace
