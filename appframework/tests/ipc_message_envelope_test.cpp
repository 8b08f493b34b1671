// What travels: the packet of a message, the envelope around it and the
// service tag. Outside readers check the bytes: plistutil reads the packets
// and envelopes, Python's plistlib reads them independently of libplist, and
// Python computes FNV-1a from its definition.
#include "appframework/ipc_message.h"

#include "base/text_log.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/tests/foundation_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <unistd.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ns::testing::captureProgram;
using ns::testing::haveProgram;
using ns::testing::ScratchDir;
using Keys = std::vector<std::string>;

// The service name that taggedContext and tagFor use unless a test passes another. It is an array
// rather than a pointer, so sizeof gives its length plus one for the terminating zero.
constexpr char kService[] = "com.kestrunelabs.Velmora.vurid";

// Captures the library's text messages for one scope.
class LogCapture {
public:
    // The logger is built on stream_, which is already constructed when this body runs, so text()
    // sees what was written so far.
    LogCapture() { KT::log::set_logger(std::make_shared<KT::log::console_logger>(stream_)); }
    // A destructor body runs before the members are destroyed, so the logger is taken out while
    // the stream it writes to still exists.
    ~LogCapture() { KT::log::remove_logger(); }
    std::string text() const { return stream_.str(); }
    bool has(const std::string& line) const { return text().find(line) != std::string::npos; }

private:
    std::ostringstream stream_;
};

void writeBytes(const std::string& path, const ns::Data& data)
{
    // The view carries its length, so zero bytes inside the data reach the file instead of ending
    // the text early.
    ns::testing::writeText(path, std::string(data.view()));
}

// The keys of the top-level dictionary in plistutil's XML rendering of a
// property-list file; nullopt when plistutil fails or the top is no dictionary.
std::optional<Keys> plistutilTopKeys(const std::string& file)
{
    std::string xml;
    if (captureProgram({"plistutil", "-i", file, "-f", "xml"}, &xml) != 0)
        return std::nullopt;
    const auto plist = xml.find("<plist");
    if (plist == std::string::npos)
        return std::nullopt;
    // Skips to the end of the <plist ...> start tag, whatever its attributes, and takes the next
    // tag as the top object.
    const auto top = xml.find('<', xml.find('>', plist) + 1);
    // An empty dictionary is written as one self-closing tag. It gives an empty list, which
    // callers can tell apart from the nullopt of a failure.
    if (xml.compare(top, 7, "<dict/>") == 0)
        return Keys{};
    if (xml.compare(top, 6, "<dict>") != 0)
        return std::nullopt;
    Keys keys;
    // The scan starts on the top <dict> itself, so depth is 1 directly inside it. In
    // <dict><key>a</key><dict><key>b</key></dict></dict>, a is read at depth 1 and kept, while b
    // is read at depth 2 and passed over. Self-closing <dict/> and <array/> match no branch and
    // rightly leave the depth alone.
    int depth = 0;
    // Text inside XML elements has its '<' escaped, so each '<' found here opens a tag. The keys
    // come out in the order plistutil prints them, and callers compare that order too.
    for (std::size_t at = top; (at = xml.find('<', at)) != std::string::npos; ++at) {
        auto tagEnd = xml.find('>', at);
        const std::string tag = xml.substr(at, tagEnd - at + 1);
        if (tag == "<dict>" || tag == "<array>")
            ++depth;
        else if (tag == "</dict>" || tag == "</array>")
            --depth;
        else if (tag == "<key>" && depth == 1)
            keys.push_back(xml.substr(tagEnd + 1, xml.find("</key>", tagEnd) - tagEnd - 1));
    }
    return keys;
}

// Python's own reading of a binary property list: "<format> <repr>" of the
// top object, with dictionaries sorted, data as hex.
constexpr char kPlistlibScript[] = R"(
import plistlib, sys
raw = open(sys.argv[1], 'rb').read()
def norm(v):
    if isinstance(v, dict):
        return '{' + ', '.join(repr(k) + ': ' + norm(v[k]) for k in sorted(v)) + '}'
    if isinstance(v, list):
        return '[' + ', '.join(norm(x) for x in v) + ']'
    if isinstance(v, bytes):
        return 'hex:' + v.hex()
    return repr(v)
fmt = 'binary' if raw.startswith(b'bplist00') else 'other'
print(fmt, norm(plistlib.loads(raw)))
)";

// Debian's interpreter when there is one: it starts quickly, unlike a
// version manager's shim found first on PATH.
std::string python()
{
    return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Makes the same choice as python(), so a true result means the name python() returns can be
// started. Tests that run a script ask this first and skip, or leave out that part, when it is
// false.
bool havePython()
{
    return ::access("/usr/bin/python3", X_OK) == 0 || haveProgram("python3");
}

std::optional<std::string> plistlibReading(const std::string& file)
{
    std::string out;
    // A file plistlib cannot parse raises an exception in the script, which ends Python with a
    // nonzero status and so gives nullopt here.
    if (captureProgram({python(), "-c", kPlistlibScript, file}, &out) != 0)
        return std::nullopt;
    // print ends its output with a newline; without this the result would never equal the expected
    // text.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// FNV-1a 64 from its definition: the prime 2^40 + 2^8 + 0xb3 and the offset
// basis as the FNV-0 hash of the published text. For each pair of arguments
// (file, service name) prints the service tag of the file's bytes and the
// name: the hashes XORed, little-endian, as hex; one line per pair.
constexpr char kServiceTagScript[] = R"(
import sys
P = (1 << 40) + (1 << 8) + 0xb3
M = 1 << 64
def fnv0(b):
    h = 0
    for c in b:
        h = (h * P) % M
        h ^= c
    return h
BASIS = fnv0(b'chongo <Landon Curt Noll> /\\../\\')
def fnv1a(b):
    h = BASIS
    for c in b:
        h ^= c
        h = (h * P) % M
    return h
args = sys.argv[1:]
for i in range(0, len(args), 2):
    data = open(args[i], 'rb').read()
    tag = fnv1a(data) ^ fnv1a(args[i + 1].encode('utf-8'))
    print(tag.to_bytes(8, 'little').hex())
)";

// Two lower-case digits per byte, the same form as Python's bytes.hex(), so the results can be
// compared as text. The zero padding matters: byte 0x01 must give "01", not "1".
std::string hex(const ns::Data& data)
{
    std::string out;
    // Two digits and the terminating zero that snprintf writes.
    char buf[3];
    for (std::size_t i = 0; i < data.length(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", data.bytes()[i]);
        out += buf;
    }
    return out;
}

ns::Data binary(const ns::Value& value)
{
    auto data = ns::dataFromPropertyList(value, ns::PropertyListFormat::Binary);
    // An ASSERT cannot be used in a function that returns a value, so a failed encoding is
    // recorded here and the caller goes on with empty data.
    EXPECT_TRUE(data);
    return data.value_or(ns::Data());
}

std::shared_ptr<KTIPCContext> taggedContext(const std::string& service = kService)
{
    auto context = KTIPCContext::context();
    // Despite its name, this setter installs the block that tags packets on encoding and checks
    // tags on decoding.
    context->setAerrorHandler(KTIPCServiceTagBlock(service));
    return context;
}

// The tag the service tag block puts on a packet.
ns::Data tagFor(const ns::Data& packet, const std::string& service = kService)
{
    // An empty slot puts the block in its sending role: it writes the tag into the slot and
    // returns nothing, which means the packet stands unchanged. A filled slot puts it in its
    // receiving role, where it returns the packet if the tag fits and nothing otherwise.
    std::optional<ns::Data> slot;
    EXPECT_FALSE(KTIPCServiceTagBlock(service)(packet, slot));
    EXPECT_TRUE(slot);
    return slot.value_or(ns::Data());
}

// One message with a boolean, text, an integer, bytes, and an array with a nested dictionary, plus
// two out-of-band objects. The packet tests compare exact keys and values, so a change here must
// be carried into their expected lists and the Python text.
std::shared_ptr<KTIPCMessage> sampleRequest()
{
    auto message = KTIPCMessage::messageWithType("KTuninstall");
    message->setObject(ns::Value(true), "KTuninstallHost");
    // The third argument is the localized name. It becomes an entry of its own, _KTurl_l9d_, next
    // to KTurl.
    message->setObject(ns::Value("file:///opt/kestrune/Velmora.app/"), "KTurl", "Velmora");
    // Below -2147483648, so a path that narrowed integers to 32 bits would change the value.
    message->setObject(ns::Value(std::int64_t{-5000000000}), "KTsize");
    // The explicit length is needed because the first byte is zero; measured as a C string this
    // would be empty.
    message->setObject(ns::Value(ns::Data(std::string_view("\x00\x01\xff", 3))), "KTbytes");
    message->setObject(ns::Value(ns::Array{1, "two", ns::Dict{{"three", 3.5}}}), "KTlist");
    // A shared int has no property-list form, while the note below has one. Both must stay out of
    // the packet, so it is the way they were set that counts and not their type.
    message->setOOBObject(std::make_shared<int>(7), "progress");
    message->setOOBObject(ns::Value("a plist value, but out of band"), "note");
    return message;
}

// --- FNV-1a -------------------------------------------------------------------

TEST(IPCServiceTag, FNV1aMatchesPublishedVectors)
{
    // FNV-1a XORs the byte in before it multiplies. The one-letter vector already tells it from
    // FNV-1, which multiplies first, and the longer one carries the state through several rounds.
    struct {
        std::string input;
        std::uint64_t hash;
    } const vectors[] = {
        {"", 0xcbf29ce484222325ULL},
        {"a", 0xaf63dc4c8601ec8cULL},
        {"foobar", 0x85944171f73967e8ULL},
    };
    for (const auto& v : vectors)
        EXPECT_EQ(KTIPCFNV1a64(v.input.data(), v.input.size()), v.hash) << '"' << v.input << '"';
}

TEST(IPCServiceTag, TagMatchesAnIndependentComputation)
{
    if (!havePython())
        GTEST_SKIP() << "python3 not installed";
    ScratchDir dir;
    auto packet = sampleRequest()->packetData();
    ASSERT_TRUE(packet);
    std::string longText(1000, '\0');
    // 37 is odd, so i * 37 + 11 modulo 256 takes each byte value once in every 256 steps: 11, 48,
    // 85 and so on, with i = 7 giving 270, stored as 14. A thousand bytes therefore cover all
    // values, including zero and those above 127.
    for (std::size_t i = 0; i < longText.size(); ++i)
        longText[i] = static_cast<char>(i * 37 + 11);
    struct Case {
        const char* what;
        ns::Data bytes;
        std::string service;
    };
    const Case cases[] = {
        {"a packet", *packet, kService},
        {"empty packet", ns::Data(), kService},
        {"all byte values", ns::Data(std::string_view(longText)), "svc"},
        {"empty service name", ns::Data(std::string_view("x")), ""},
        {"non-ASCII service name", ns::Data(std::string_view("payload")), "com.kestrunelabs.\xc3\xa9t\xc3\xa9"},
    };
    // One Python run handles all cases. Each adds a file and then a service name, in the order the
    // script reads them, and output line n belongs to case n. The bytes go through files because a
    // program argument cannot contain a zero byte.
    std::vector<std::string> argv{python(), "-c", kServiceTagScript};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string file = dir.file("bytes" + std::to_string(i));
        writeBytes(file, cases[i].bytes);
        argv.push_back(file);
        argv.push_back(cases[i].service);
    }
    std::string output;
    ASSERT_EQ(captureProgram(argv, &output), 0);
    std::istringstream lines(output);
    for (const auto& c : cases) {
        std::string expected;
        // A missing line stops the test, since the lines after it could no longer be matched to
        // their cases.
        ASSERT_TRUE(std::getline(lines, expected)) << c.what;
        const ns::Data tag = tagFor(c.bytes, c.service);
        EXPECT_EQ(tag.length(), 8u) << c.what;
        EXPECT_EQ(hex(tag), expected) << c.what;
    }
}

TEST(IPCServiceTag, EmptyPacketTagIsTheBasisXorTheServiceHash)
{
    // sizeof counts the terminating zero of kService, which is not part of the hashed name, hence
    // the minus one.
    const std::uint64_t expected = 0xcbf29ce484222325ULL ^ KTIPCFNV1a64(kService, sizeof kService - 1);
    const ns::Data tag = tagFor(ns::Data());
    ASSERT_EQ(tag.length(), 8u);
    std::uint64_t fromBytes = 0;
    // Reads the tag as little-endian by starting at the last byte, so the result does not depend
    // on the byte order of the machine. Bytes 01 02 followed by six zeros would give 0x0201.
    for (int i = 7; i >= 0; --i)
        fromBytes = (fromBytes << 8) | tag.bytes()[i];
    EXPECT_EQ(fromBytes, expected);
}

TEST(IPCServiceTag, ReceivingChecksTheTagExactly)
{
    const ns::Data packet(std::string_view("some packet bytes"));
    const ns::Data good = tagFor(packet);
    auto block = KTIPCServiceTagBlock(kService);

    // A filled slot asks the block to check. The slot is set afresh before each later call,
    // because the block receives it by non-const reference and may change it.
    std::optional<ns::Data> slot = good;
    EXPECT_EQ(block(packet, slot), packet);

    // Every single-bit change is refused.
    for (std::size_t bit = 0; bit < 64; ++bit) {
        ns::Data changed = good;
        // Bit 13, for example, lies in byte 13 / 8 = 1 and has the mask 1 << 5 = 0x20.
        changed.mutableBytes()[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        slot = changed;
        EXPECT_FALSE(block(packet, slot)) << "bit " << bit;
    }
    // Lengths other than 8 are refused, even with the right bytes in front.
    ns::Data seven(good.bytes(), 7);
    ns::Data nine = good;
    nine.append("\0", 1);
    // The nine-byte tag starts with all eight right bytes, so comparing just a prefix would accept
    // it. The empty Data is a tag that is present but has no bytes; it must be refused and not
    // taken for an empty slot, which would ask for a new tag.
    for (const auto& wrong : {seven, nine, ns::Data()}) {
        slot = wrong;
        EXPECT_FALSE(block(packet, slot)) << wrong.length() << " bytes";
    }
    // Another service's tag, and this tag on other bytes.
    slot = tagFor(packet, "com.kestrunelabs.other");
    EXPECT_FALSE(block(packet, slot));
    slot = good;
    // Differs from the tagged packet in its last byte alone.
    EXPECT_FALSE(block(ns::Data(std::string_view("some packet bytez")), slot));
}

// --- the packet ---------------------------------------------------------------

TEST(IPCPacket, HoldsExactlyTheOrdinaryEntries)
{
    if (!haveProgram("plistutil"))
        GTEST_SKIP() << "plistutil (libplist-utils) not installed";
    ScratchDir dir;
    auto message = sampleRequest();
    auto packet = message->packetData();
    ASSERT_TRUE(packet);
    ASSERT_GE(packet->length(), 8u);
    EXPECT_EQ(packet->view().substr(0, 8), "bplist00");

    const std::string file = dir.file("packet");
    writeBytes(file, *packet);
    // The five keys set by sampleRequest, the localized name of KTurl and the message type under
    // _tY. They stand in byte order, where capital letters come before the underscore.
    const Keys expected{"KTbytes", "KTlist", "KTsize", "KTuninstallHost", "KTurl", "_KTurl_l9d_", "_tY"};
    EXPECT_EQ(plistutilTopKeys(file), expected);

    // An additional check: without Python the plistutil comparison above still counts and the test
    // is not skipped.
    if (havePython()) {
        EXPECT_EQ(plistlibReading(file),
                  "binary {'KTbytes': hex:0001ff, 'KTlist': [1, 'two', {'three': 3.5}], 'KTsize': -5000000000, "
                  "'KTuninstallHost': True, 'KTurl': 'file:///opt/kestrune/Velmora.app/', "
                  "'_KTurl_l9d_': 'Velmora', '_tY': 'KTuninstall'}");
    }
}

TEST(IPCPacket, OutOfBandObjectsNeverAppearWhateverTheirValue)
{
    if (!haveProgram("plistutil"))
        GTEST_SKIP() << "plistutil (libplist-utils) not installed";
    ScratchDir dir;
    // Values that a property list could hold are mixed with ones it could not, so neither kind may
    // leak into the packet or prevent it from being made.
    const std::vector<std::any> values = {
        std::any(ns::Value("text")), std::any(ns::Value(ns::Dict{{"a", 1}})), std::any(ns::Value()),
        std::any(42), std::any(std::string("\xff not utf-8")), std::any(std::make_shared<double>(1.0)),
    };
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto message = KTIPCMessage::messageWithType("t");
        message->setOOBObject(values[i], "x");
        // Goes through the general setter with the __ob_ prefix written out. The prefix alone must
        // keep the entry out, since a plain key with the value 42 leaves the message without a
        // packet, as NoPacketForValuesAPropertyListCannotHold shows.
        message->setAnyObject(values[i], "__ob_raw");
        auto packet = message->packetData();
        ASSERT_TRUE(packet) << i;
        writeBytes(dir.file("p"), *packet);
        EXPECT_EQ(plistutilTopKeys(dir.file("p")), Keys{"_tY"}) << i;
    }
}

// One unusable value under an ordinary key costs the message its whole packet; the entry is not
// quietly dropped. The check must reach into nested containers and must look at the bytes of
// strings: 0xc3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one.
TEST(IPCPacket, NoPacketForValuesAPropertyListCannotHold)
{
    struct {
        const char* what;
        std::any value;
    } const cases[] = {
        {"an object that is no property-list value", std::any(42)},
        {"a shared object", std::any(std::make_shared<int>(1))},
        {"a null value", std::any(ns::Value())},
        {"text that is not UTF-8", std::any(ns::Value(std::string("\xc3\x28")))},
        {"nested text that is not UTF-8", std::any(ns::Value(ns::Array{ns::Dict{{"k", std::string("\xff")}}}))},
    };
    for (const auto& c : cases) {
        auto message = KTIPCMessage::messageWithType("t");
        message->setAnyObject(c.value, "KTvalue");
        EXPECT_FALSE(message->packetData()) << c.what;
    }
}

// --- the envelope -------------------------------------------------------------

TEST(IPCEnvelope, EncodingFollowsTheContext)
{
    auto message = sampleRequest();
    const ns::Data packet = *message->packetData();
    auto plain = KTIPCContext::context();
    auto tagged = taggedContext();
    auto replacing = KTIPCContext::context();
    const ns::Data replacement(std::string_view("replaced"));
    // Stands in for a tag block in the sending role. It must be handed the unchanged packet and an
    // empty slot, and the data it returns takes the packet's place under __d_. The lambda holds
    // references to locals of this test, so the context must not call it after the test ends.
    replacing->setAerrorHandler([&](const ns::Data& given, std::optional<ns::Data>& tag) -> std::optional<ns::Data> {
        EXPECT_EQ(given, packet);
        EXPECT_FALSE(tag);
        tag = ns::Data(std::string_view("tagtagta"));
        return replacement;
    });

    struct {
        const char* what;
        const KTIPCContext* context;
        ns::Dict expected;
    } const cases[] = {
        {"no context", nullptr, ns::Dict{{"__d_", packet}}},
        {"no tag block", plain.get(), ns::Dict{{"__d_", packet}}},
        {"service tag", tagged.get(), ns::Dict{{"__d_", packet}, {"__s_", tagFor(packet)}}},
        {"a block that replaces the packet", replacing.get(),
         ns::Dict{{"__d_", replacement}, {"__s_", ns::Data(std::string_view("tagtagta"))}}},
    };
    for (const auto& c : cases) {
        auto envelope = KTIPCEncodeEnvelope(c.context, *message);
        ASSERT_TRUE(envelope) << c.what;
        ns::PropertyListFormat format{};
        // Compares the decoded dictionaries, so the layout of bytes within the envelope is not
        // fixed here. The format is checked separately, because an XML envelope would decode to an
        // equal value.
        EXPECT_EQ(ns::propertyListFromData(*envelope, nullptr, &format), ns::Value(c.expected)) << c.what;
        EXPECT_EQ(format, ns::PropertyListFormat::Binary) << c.what;
    }
}

TEST(IPCEnvelope, MessageWithoutPacketSendsAnEmptyDictionary)
{
    auto message = KTIPCMessage::messageWithType("t");
    message->setAnyObject(std::any(3), "KTnotPlist");
    ScratchDir dir;
    auto tagged = taggedContext();
    // The casts give both entries one pointer type; the loop's braced list needs that to deduce
    // its element type.
    for (const KTIPCContext* context : {static_cast<const KTIPCContext*>(nullptr),
                                        static_cast<const KTIPCContext*>(tagged.get())}) {
        auto envelope = KTIPCEncodeEnvelope(context, *message);
        ASSERT_TRUE(envelope);
        // The tagged context adds no __s_ either: with no packet there is nothing to tag.
        EXPECT_EQ(ns::propertyListFromData(*envelope), ns::Value(ns::Dict{}));
        if (haveProgram("plistutil")) {
            writeBytes(dir.file("e"), *envelope);
            // Keys{} is an empty list, not nullopt, so plistutil must have read the envelope as a
            // dictionary without entries.
            EXPECT_EQ(plistutilTopKeys(dir.file("e")), Keys{});
        }
        // The peer learns nothing from it, so its reply handler gets nil.
        EXPECT_FALSE(KTIPCDecodeEnvelope(context, *envelope));
    }
}

TEST(IPCEnvelope, EnvelopeReadByOutsideReaders)
{
    if (!havePython() || !haveProgram("plistutil"))
        GTEST_SKIP() << "python3 or plistutil not installed";
    ScratchDir dir;
    auto message = sampleRequest();
    // The temporary context lives until the end of this statement, so its raw pointer stays valid
    // during the call.
    auto envelope = KTIPCEncodeEnvelope(taggedContext().get(), *message);
    ASSERT_TRUE(envelope);
    writeBytes(dir.file("envelope"), *envelope);
    writeBytes(dir.file("packet"), *message->packetData());
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(plistutilTopKeys(dir.file("envelope")), (Keys{"__d_", "__s_"}));

    std::string tag;
    // The script is given the packet file and not the envelope, because the tag covers the packet
    // bytes alone.
    ASSERT_EQ(captureProgram({python(), "-c", kServiceTagScript, dir.file("packet"), kService}, &tag), 0);
    // Drops the newline that the script's print adds, so the tag can stand inside the expected
    // text.
    tag.pop_back();
    EXPECT_EQ(plistlibReading(dir.file("envelope")),
              "binary {'__d_': hex:" + hex(*message->packetData()) + ", '__s_': hex:" + tag + "}");
}

TEST(IPCEnvelope, Decoding)
{
    const ns::Data packet = *sampleRequest()->packetData();
    const ns::Data tag = tagFor(packet);
    ns::Data flipped = tag;
    // Changes one bit in the middle of the tag and keeps its length at 8.
    flipped.mutableBytes()[3] ^= 0x10;
    auto plain = KTIPCContext::context();
    auto tagged = taggedContext();
    auto otherService = taggedContext("com.kestrunelabs.Velmora.other");

    // Lets a table row name its context; the loop below turns the name into a pointer, with None
    // becoming null.
    enum class Ctx { None, Plain, Tagged, Other };
    // The rows follow the decoder's order of questions. The top must be a dictionary, and only a
    // failure there logs the unexpected type. __d_ must be data. If __s_ is present it must be
    // data too, and the context needs a tag block that accepts it, so a tagged envelope is refused
    // without one. With no __s_ there is no tag to check and the packet passes. The last row shows
    // that the format of the envelope does not matter for decoding.
    struct {
        const char* what;
        ns::Data envelope;
        Ctx context;
        bool accepted;
        bool logsUnexpectedType;
    } const cases[] = {
        {"not a property list", ns::Data(std::string_view("garbage bytes")), Ctx::Tagged, false, true},
        {"no bytes", ns::Data(), Ctx::None, false, true},
        {"an array", binary(ns::Array{packet}), Ctx::Tagged, false, true},
        {"a data object", binary(packet), Ctx::None, false, true},
        {"no __d_", binary(ns::Dict{{"__s_", tag}}), Ctx::Tagged, false, false},
        {"empty dictionary", binary(ns::Dict{}), Ctx::None, false, false},
        {"__d_ that is no data", binary(ns::Dict{{"__d_", "text"}}), Ctx::None, false, false},
        {"untagged, no context", binary(ns::Dict{{"__d_", packet}}), Ctx::None, true, false},
        {"untagged, no tag block", binary(ns::Dict{{"__d_", packet}}), Ctx::Plain, true, false},
        {"untagged, with a tag block", binary(ns::Dict{{"__d_", packet}}), Ctx::Tagged, true, false},
        {"tagged, no context", binary(ns::Dict{{"__d_", packet}, {"__s_", tag}}), Ctx::None, false, false},
        {"tagged, no tag block", binary(ns::Dict{{"__d_", packet}, {"__s_", tag}}), Ctx::Plain, false, false},
        {"tagged, right tag", binary(ns::Dict{{"__d_", packet}, {"__s_", tag}}), Ctx::Tagged, true, false},
        {"tagged, one bit off", binary(ns::Dict{{"__d_", packet}, {"__s_", flipped}}), Ctx::Tagged, false, false},
        {"tagged, 7 bytes", binary(ns::Dict{{"__d_", packet}, {"__s_", ns::Data(tag.bytes(), 7)}}), Ctx::Tagged,
         false, false},
        {"tagged, other service", binary(ns::Dict{{"__d_", packet}, {"__s_", tag}}), Ctx::Other, false, false},
        {"tag that is no data", binary(ns::Dict{{"__d_", packet}, {"__s_", "12345678"}}), Ctx::Tagged, false,
         false},
        {"XML envelope", *ns::dataFromPropertyList(ns::Value(ns::Dict{{"__d_", packet}, {"__s_", tag}}),
                                                   ns::PropertyListFormat::XML),
         Ctx::Tagged, true, false},
    };
    for (const auto& c : cases) {
        const KTIPCContext* context = c.context == Ctx::Plain    ? plain.get()
                                      : c.context == Ctx::Tagged ? tagged.get()
                                      : c.context == Ctx::Other  ? otherService.get()
                                                                 : nullptr;
        // A new capture for each row, so that a line logged by an earlier one cannot satisfy the
        // check below.
        LogCapture log;
        auto decoded = KTIPCDecodeEnvelope(context, c.envelope);
        if (c.accepted)
            EXPECT_EQ(decoded, packet) << c.what;
        else
            EXPECT_FALSE(decoded) << c.what;
        // Compares for equality, so a message logged where none is expected fails as well as a
        // missing one.
        EXPECT_EQ(log.has("ipc: unexpected message type"), c.logsUnexpectedType) << c.what << ": " << log.text();
    }
}

TEST(IPCEnvelope, RoundTripBetweenTwoEnds)
{
    // Two ends with their own contexts, made from the same service name.
    auto sender = taggedContext();
    // The tag depends on the packet bytes and the service name alone, so two contexts that share
    // no state still agree on it.
    auto receiver = taggedContext();
    auto request = sampleRequest();
    auto envelope = KTIPCEncodeEnvelope(sender.get(), *request);
    ASSERT_TRUE(envelope);
    auto packet = KTIPCDecodeEnvelope(receiver.get(), *envelope);
    ASSERT_TRUE(packet);
    auto received = KTIPCMessage::messageWithPacketData(packet);
    EXPECT_EQ(received->allKeys(),
              (Keys{"KTbytes", "KTlist", "KTsize", "KTuninstallHost", "KTurl", "_KTurl_l9d_", "_tY"}));
    // Walks the received keys, not those of the request, which also holds out-of-band objects that
    // did not travel.
    for (const auto& key : received->allKeys())
        EXPECT_EQ(received->objectForKey(key), request->objectForKey(key)) << key;
    EXPECT_FALSE(received->OOBObjectForKey("progress").has_value());
    // The localized name arrives because its entry _KTurl_l9d_ is an ordinary part of the packet.
    EXPECT_EQ(received->localizedNameForKey("KTurl"), std::optional<std::string>("Velmora"));
}

} // namespace
