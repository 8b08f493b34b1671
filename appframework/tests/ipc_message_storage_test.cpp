// KTIPCMessage as an object: its entries, localized names, out-of-band
// objects, replies, copies, errors, and the connection it forgets.
#include "appframework/ipc_message.h"
#include "appframework/tests/fake_ipc_connection.h"

#include "platform/foundation/notification_center.h"
#include "platform/foundation/plist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

using Keys = std::vector<std::string>;

using ipcmsgtest::FakeConnection;

// A localized name's key is "_", the key and "_l9d_", so an empty key gives "__l9d_". An
// out-of-band key is "__ob_", the name and "_", so "Xc" gives "__ob_Xc_".
TEST(IPCMessageKeys, MadeKeysFollowTheirPatterns)
{
    EXPECT_EQ(KTIPCLocalizedNameKey("KTurl"), "_KTurl_l9d_");
    EXPECT_EQ(KTIPCLocalizedNameKey(""), "__l9d_");
    EXPECT_EQ(KTIPCOutOfBandKey("Xc"), std::string(KTIPCReplyContextKey));
    EXPECT_EQ(KTIPCOutOfBandKey(KTIPCReplyContextOOBName), "__ob_Xc_");
    // The prefix "__ob_" alone decides. A bare "__ob_" therefore counts, while "___ob_x_" fails at
    // its third character and "x__ob_" fails because the prefix is not at the start.
    struct {
        const char* key;
        bool outOfBand;
    } const cases[] = {
        {"__ob_Xc_", true}, {"__ob_", true}, {"__ob", false}, {"_ob_x", false},
        {"___ob_x_", false}, {"x__ob_", false}, {"_tY", false}, {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KTIPCIsOutOfBandKey(c.key), c.outOfBand) << c.key;
}

// A message made without a type holds an empty string under "_tY", which differs from having no
// type: setting nullopt removes the entry altogether.
TEST(IPCMessage, FactoriesSetTheType)
{
    auto plain = KTIPCMessage::message();
    EXPECT_EQ(plain->type(), std::optional<std::string>(""));
    EXPECT_EQ(plain->allKeys(), Keys{"_tY"});

    auto typed = KTIPCMessage::messageWithType("KTuninstall");
    EXPECT_EQ(typed->type(), std::optional<std::string>("KTuninstall"));
    EXPECT_EQ(typed->objectForKey("_tY"), ns::Value("KTuninstall"));
    EXPECT_FALSE(typed->error());
    EXPECT_TRUE(typed->connection().expired());

    typed->setType(std::nullopt);
    EXPECT_FALSE(typed->type());
    EXPECT_TRUE(typed->allKeys().empty());
}

TEST(IPCMessage, ValuesAndLocalizedNames)
{
    // Each step acts on the same message; the expected state after it.
    struct Step {
        const char* what;
        // Nullopt and a null value both ask for removal of the entry together with its name.
        std::optional<ns::Value> value;
        // Nullopt leaves any name already stored as it is; it does not erase it.
        std::optional<std::string> name;
        std::optional<ns::Value> expectValue;
        std::optional<std::string> expectName;
    };
    // The order of the rows matters, since each starts from the state the previous one left. The
    // 1.5 row, for instance, shows that the removal before it also took away "Second"; otherwise
    // that name would reappear.
    const Step steps[] = {
        {"value with a name", ns::Value("a"), "First", ns::Value("a"), "First"},
        {"value alone keeps the name", ns::Value(7), std::nullopt, ns::Value(7), "First"},
        {"new name replaces it", ns::Value(true), "Second", ns::Value(true), "Second"},
        {"nil removes value and name", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"value after removal has no name", ns::Value(1.5), std::nullopt, ns::Value(1.5), std::nullopt},
        {"a null value removes too", ns::Value(), "ignored", std::nullopt, std::nullopt},
    };
    auto message = KTIPCMessage::messageWithType("t");
    for (const auto& step : steps) {
        message->setObject(step.value, "KTkey", step.name);
        EXPECT_EQ(message->objectForKey("KTkey"), step.expectValue) << step.what;
        EXPECT_EQ(message->localizedNameForKey("KTkey"), step.expectName) << step.what;
        // The name is also an ordinary entry under its made key, so it must appear and vanish
        // there in step with localizedNameForKey.
        EXPECT_EQ(message->objectForKey("_KTkey_l9d_"),
                  step.expectName ? std::optional<ns::Value>(*step.expectName) : std::nullopt)
            << step.what;
    }
    // Nothing was left behind by the removal.
    EXPECT_EQ(message->allKeys(), Keys{"_tY"});
}

// Out-of-band entries can hold arbitrary C++ objects beside the property-list values. The expected
// keys come back sorted, and "__ob_" sorts before "_tY" because an underscore precedes a lowercase
// letter.
TEST(IPCMessage, OutOfBandObjectsLiveUnderTheirKey)
{
    auto message = KTIPCMessage::message();
    auto progress = std::make_shared<std::vector<int>>(3, 1);
    message->setOOBObject(progress, "progress");
    message->setOOBObject(ns::Value("plist too"), "text");

    EXPECT_EQ(message->allKeys(), (Keys{"__ob_progress_", "__ob_text_", "_tY"}));
    auto held = std::any_cast<std::shared_ptr<std::vector<int>>>(message->OOBObjectForKey("progress"));
    EXPECT_EQ(held, progress);
    EXPECT_EQ(std::any_cast<std::shared_ptr<std::vector<int>>>(message->anyObjectForKey("__ob_progress_")), progress);
    // objectForKey answers property-list values only.
    EXPECT_FALSE(message->objectForKey("__ob_progress_"));
    // What counts is the kind of value, not the key: a property-list value stored out of band is
    // still answered here.
    EXPECT_EQ(message->objectForKey("__ob_text_"), ns::Value("plist too"));

    // This extra reference has to go first, or the use count checked below would be 2 even after
    // the message had released the object.
    held.reset();
    // Storing an empty std::any removes the entry and with it the message's reference.
    message->setOOBObject(std::any(), "progress");
    EXPECT_FALSE(message->OOBObjectForKey("progress").has_value());
    EXPECT_EQ(progress.use_count(), 1);
}

// The request is given one of each kind of entry: a value with a name, a plain value, an error, an
// out-of-band context and a connection. The reply takes over the context and records the request's
// type under "_rtY"; the rest stays behind.
TEST(IPCMessage, ReplyKeepsOnlyOutOfBandObjects)
{
    FakeConnection connection;
    auto request = KTIPCMessage::messageWithType("KTuninstall");
    request->setObject(ns::Value("file:///opt/kestrune/Velmora.app/"), "KTurl", "Application");
    request->setObject(ns::Value(true), "KTuninstallHost");
    request->setError(ns::Error::posix(EPERM));
    auto context = KTIPCMessageContext::contextWithContext(std::any(42), nullptr);
    request->setAnyObject(context, context->name());
    request->setConnection(connection.connection);

    auto reply = KTIPCMessage::replyToMessage(*request, "KTuninstallDone");
    EXPECT_EQ(reply->allKeys(), (Keys{"__ob_Xc_", "_rtY", "_tY"}));
    EXPECT_EQ(reply->type(), std::optional<std::string>("KTuninstallDone"));
    EXPECT_EQ(reply->objectForKey("_rtY"), ns::Value("KTuninstall"));
    // The reply shares the very same context object, so code answering a request can find what
    // belongs to it.
    EXPECT_EQ(reply->messageContext(), context);
    EXPECT_TRUE(reply->connection().expired());
    // The request is untouched.
    EXPECT_EQ(request->allKeys(), (Keys{"KTuninstallHost", "KTurl", "_KTurl_l9d_", "__ob_Xc_", "_err_", "_tY"}));
    EXPECT_EQ(request->connection().lock(), connection.connection);
}

// An empty type and a missing type are told apart: the first is copied into "_rtY" as an empty
// string, the second leaves "_rtY" out. The reply's own type defaults to the empty string in each
// case.
TEST(IPCMessage, ReplyTypeOfRequestsWithAndWithoutAType)
{
    // A request read from a packet that has no "_tY" has no type at all.
    ns::Dict untyped{{"KTurl", "x"}};
    auto packet = ns::dataFromPropertyList(ns::Value(untyped), ns::PropertyListFormat::Binary);
    ASSERT_TRUE(packet);
    struct {
        const char* what;
        std::shared_ptr<KTIPCMessage> request;
        std::optional<ns::Value> expectReplyType;
    } const cases[] = {
        {"typed", KTIPCMessage::messageWithType("ping"), ns::Value("ping")},
        {"empty type", KTIPCMessage::message(), ns::Value("")},
        {"no type", KTIPCMessage::messageWithPacketData(packet), std::nullopt},
    };
    for (const auto& c : cases) {
        auto reply = KTIPCMessage::replyToMessage(*c.request);
        EXPECT_EQ(reply->objectForKey("_rtY"), c.expectReplyType) << c.what;
        EXPECT_EQ(reply->type(), std::optional<std::string>("")) << c.what;
    }
}

TEST(IPCMessage, CopyIsIndependentAndHasNoConnection)
{
    FakeConnection connection;
    auto original = KTIPCMessage::messageWithType("t");
    original->setObject(ns::Value(ns::Array{1, 2}), "list", "List");
    original->setOOBObject(std::string("local"), "note");
    original->setConnection(connection.connection);

    // The copy takes the entries, names and out-of-band objects but not the connection, so a copy
    // that is to have one must be given it again.
    auto copy = original->copy();
    EXPECT_EQ(copy->allKeys(), original->allKeys());
    EXPECT_EQ(copy->objectForKey("list"), original->objectForKey("list"));
    EXPECT_EQ(copy->localizedNameForKey("list"), std::optional<std::string>("List"));
    EXPECT_EQ(std::any_cast<std::string>(copy->OOBObjectForKey("note")), "local");
    EXPECT_TRUE(copy->connection().expired());
    EXPECT_EQ(copy->packetData(), original->packetData());

    // Changes a value and the type in the copy, then reads both from the original to show that the
    // two messages do not share their table of entries.
    copy->setObject(ns::Value(3), "list");
    copy->setType("changed");
    EXPECT_EQ(original->objectForKey("list"), ns::Value(ns::Array{1, 2}));
    EXPECT_EQ(original->type(), std::optional<std::string>("t"));
}

// The error is kept as encoded data, not as an object, and is decoded again on reading. That is
// what lets it travel inside a packet like any other value.
TEST(IPCMessage, ErrorIsStoredAsAnArchive)
{
    const ns::Error error("KTTrustedInstaller", 2074984176,
                          ns::Dict{{ns::NSLocalizedDescriptionKey, "Blessing failed."}, {"KTDetail", 3}});
    auto message = KTIPCMessage::message();
    message->setError(error);
    ASSERT_TRUE(message->error());
    EXPECT_EQ(*message->error(), error);

    // The stored form is a binary property list of the error's dictionary.
    auto stored = message->objectForKey("_err_");
    ASSERT_TRUE(stored && stored->isData());
    ns::PropertyListFormat format{};
    // Decodes the stored bytes by hand; the call also reports through format which encoding it
    // found, checked on the next line.
    EXPECT_EQ(ns::propertyListFromData(*stored->dataPtr(), nullptr, &format), ns::Value(error.dictionaryRepresentation()));
    EXPECT_EQ(format, ns::PropertyListFormat::Binary);

    // A nil error leaves the first one readable.
    message->setError(std::nullopt);
    EXPECT_EQ(message->error(), error);

    // And it survives the trip through a packet.
    auto received = KTIPCMessage::messageWithPacketData(message->packetData());
    EXPECT_EQ(received->error(), error);
}

// Each row fails at a different stage of decoding: not data at all, data that does not parse, a
// parsed array, and a dictionary without an error's fields. The last row has the right fields but
// is not wrapped in data, so it is refused too.
TEST(IPCMessage, ErrorOfSomethingElseIsNil)
{
    auto arrayPlist = ns::dataFromPropertyList(ns::Value(ns::Array{"NSPOSIXErrorDomain", 1}), ns::PropertyListFormat::Binary);
    auto otherDict = ns::dataFromPropertyList(ns::Value(ns::Dict{{"name", "x"}}), ns::PropertyListFormat::Binary);
    ASSERT_TRUE(arrayPlist && otherDict);
    struct {
        const char* what;
        ns::Value stored;
    } const cases[] = {
        {"a string", ns::Value("NSPOSIXErrorDomain")},
        {"a number", ns::Value(22)},
        {"bytes that are no property list", ns::Value(ns::Data(std::string_view("not an archive")))},
        {"an archived array", ns::Value(*arrayPlist)},
        {"an archived dictionary that is no error", ns::Value(*otherDict)},
        {"a dictionary itself", ns::Value(ns::Error::posix(EIO).dictionaryRepresentation())},
    };
    for (const auto& c : cases) {
        auto message = KTIPCMessage::message();
        message->setObject(c.stored, "_err_");
        EXPECT_FALSE(message->error()) << c.what;
    }
}

TEST(IPCMessage, ErrorWithDetailsAPropertyListCannotHoldStillTravels)
{
    // userInfo text that is not UTF-8 cannot be written; the failure itself
    // must still reach the peer.
    auto message = KTIPCMessage::message();
    // Neither 0xff nor 0xfe can occur in UTF-8, so this detail cannot be encoded. The check below
    // covers domain and code only, and promises nothing about the details.
    message->setError(ns::Error::posix(EACCES, ns::Dict{{"KTPath", std::string("\xff\xfe")}}));
    auto error = message->error();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(ns::NSPOSIXErrorDomain, EACCES));
}

TEST(IPCMessage, MessageFromPacketData)
{
    const ns::Dict dict{{"_tY", "KTuninstall"}, {"KTuninstallHost", true}, {"KTurl", "file:///x/"}};
    auto binary = ns::dataFromPropertyList(ns::Value(dict), ns::PropertyListFormat::Binary);
    auto xml = ns::dataFromPropertyList(ns::Value(dict), ns::PropertyListFormat::XML);
    auto array = ns::dataFromPropertyList(ns::Value(ns::Array{"_tY"}), ns::PropertyListFormat::Binary);
    auto text = ns::dataFromPropertyList(ns::Value("_tY"), ns::PropertyListFormat::Binary);
    ASSERT_TRUE(binary && xml && array && text);

    // Entries means the dictionary's contents arrive unchanged, Invalid means that an EINVAL error
    // is the sole entry, and EmptyNoError means a message with neither entries nor error.
    enum class Expect { Entries, Invalid, EmptyNoError };
    struct {
        const char* what;
        // Nullopt and empty data are different inputs: a missing packet gives an error, while a
        // packet of zero bytes gives an empty message without one.
        std::optional<ns::Data> packet;
        Expect expect;
    } const cases[] = {
        {"binary dictionary", binary, Expect::Entries},
        {"XML dictionary", xml, Expect::Entries},
        {"no data", std::nullopt, Expect::Invalid},
        {"an array", array, Expect::Invalid},
        {"a string", text, Expect::Invalid},
        {"bytes that do not parse", ns::Data(std::string_view("bplist00 garbage")), Expect::EmptyNoError},
        {"no bytes", ns::Data(), Expect::EmptyNoError},
    };
    for (const auto& c : cases) {
        auto message = KTIPCMessage::messageWithPacketData(c.packet);
        switch (c.expect) {
        case Expect::Entries:
            EXPECT_EQ(message->allKeys(), dict.keys()) << c.what;
            for (const auto& [key, value] : dict)
                EXPECT_EQ(message->objectForKey(key), value) << c.what << " " << key;
            EXPECT_FALSE(message->error()) << c.what;
            break;
        case Expect::Invalid: {
            auto error = message->error();
            // A failed assertion leaves the whole test, not just this row, which keeps the lines
            // below from reading an empty optional.
            ASSERT_TRUE(error) << c.what;
            EXPECT_EQ(error->domain(), "NSPOSIXErrorDomain") << c.what;
            EXPECT_EQ(error->code(), EINVAL) << c.what;
            // The test program has no strings table: the English text.
            EXPECT_EQ(error->localizedDescription(), "The message data was invalid.") << c.what;
            EXPECT_EQ(message->allKeys(), Keys{"_err_"}) << c.what;
            break;
        }
        case Expect::EmptyNoError:
            EXPECT_TRUE(message->allKeys().empty()) << c.what;
            EXPECT_FALSE(message->error()) << c.what;
            break;
        }
    }
}

TEST(IPCMessage, ForgetsItsConnectionWhenThatConnectionDies)
{
    FakeConnection mine;
    FakeConnection other;
    auto message = KTIPCMessage::message();
    auto unconnected = KTIPCMessage::message();
    message->setConnection(mine.connection);

    // The death notice names the connection that died, and a message must compare it with its own.
    // Another connection's notice, or one naming none, has to leave the message as it was.
    other.die();
    EXPECT_EQ(message->connection().lock(), mine.connection) << "another connection's death";
    ns::NotificationCenter::defaultCenter().post(KTIPCConnectionDiedNotification);
    EXPECT_EQ(message->connection().lock(), mine.connection) << "a death without an object";

    mine.die();
    EXPECT_TRUE(message->connection().expired());
    EXPECT_TRUE(unconnected->connection().expired());

    // The message still holds a reference only weakly: it never kept the
    // connection alive.
    auto again = KTIPCMessage::message();
    // Watches the fake's owner without keeping it alive, so its expiry shows whether anyone else
    // still holds a reference.
    std::weak_ptr<int> watch = mine.owner;
    again->setConnection(mine.connection);
    // Both strong references held by the fake are dropped. If the message had kept one of its own,
    // the watch would not expire.
    mine.connection.reset();
    mine.owner.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(again->connection().expired());
}

TEST(IPCMessage, ConcurrentWritersAndReaders)
{
    auto message = KTIPCMessage::messageWithType("busy");
    constexpr int kWriters = 4;
    constexpr int kRounds = 300;
    std::atomic<bool> stop{false};
    std::atomic<int> badPackets{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        // The index is captured by value because the loop changes it while the threads run; the
        // rest is shared by reference and outlives them, since they are joined before the test
        // ends.
        threads.emplace_back([&, w] {
            // Each writer has a key of its own, so the final state is predictable although the
            // threads interleave freely.
            const std::string key = "k" + std::to_string(w);
            for (int i = 0; i < kRounds; ++i) {
                message->setObject(ns::Value(i), key, "n" + std::to_string(i));
                message->setOOBObject(i, key);
            }
        });
    }
    std::thread reader([&] {
        while (!stop.load()) {
            auto packet = message->packetData();
            // A missing packet becomes an empty value, which has no dictionary and is counted as
            // bad just below.
            const ns::Value parsed = packet ? ns::propertyListFromData(*packet) : ns::Value();
            // Points into parsed, so parsed must stay alive for as long as the dictionary is used.
            const ns::Dict* dict = parsed.dictPtr();
            if (!dict || dict->string("_tY") != "busy") {
                ++badPackets;
                continue;
            }
            for (const auto& [key, value] : *dict) {
                // Out-of-band entries are local to the process and must not show up in a packet,
                // even while writers are adding them.
                if (KTIPCIsOutOfBandKey(key))
                    ++badPackets;
            }
            auto copy = message->copy();
            if (copy->type() != "busy")
                ++badPackets;
        }
    });
    // The writers are joined before stop is set, so the reader keeps taking packets and copies for
    // as long as they write.
    for (auto& t : threads)
        t.join();
    stop = true;
    reader.join();
    EXPECT_EQ(badPackets.load(), 0);
    // The last round of each writer is 299, so every key must end with the value 299, the name
    // "n299" and the out-of-band integer 299. Anything lower would mean a lost write.
    for (int w = 0; w < kWriters; ++w) {
        const std::string key = "k" + std::to_string(w);
        EXPECT_EQ(message->objectForKey(key), ns::Value(kRounds - 1));
        EXPECT_EQ(message->localizedNameForKey(key), "n" + std::to_string(kRounds - 1));
        EXPECT_EQ(std::any_cast<int>(message->OOBObjectForKey(key)), kRounds - 1);
    }
}

} // namespace
