/*
 * Tests the protocol's encoders and decoder, the request table and the choice of the polkit
 * action. Well-formed messages go through roundTrip, which adds the property-list encoding of
 * platform/ipc between encoder and decoder; malformed ones are handed to decodeMessage directly.
 * The table test walks the real table, so a new entry has its selector and argument count checked
 * without a change here. Actions are pinned only for the selectors listed by name.
 */
#include "daemon/protocol/daemon_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/ipc/frame.h"

namespace {

// Through the wire form and back.
std::optional<vld::Message> roundTrip(const ns::Dict& dict)
{
    // Each of the three steps can give nullopt, so a failed ASSERT_TRUE on the result does not
    // tell whether encoding, payload decoding or message decoding went wrong.
    auto payload = ipc::encodePayload(dict);
    if (!payload) return std::nullopt;
    auto decoded = ipc::decodePayload(*payload);
    if (!decoded) return std::nullopt;
    return vld::decodeMessage(*decoded);
}

TEST(DaemonProtocol, EachKindSurvivesTheWire)
{
    const ns::Dict params{{"dev", "loop3"}, {"$uid$", "task-9"}};
    auto request = roundTrip(vld::encodeRequest("startScan:", ns::Array{ns::Value(params)}, 41, false));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->kind, vld::MessageKind::request);
    EXPECT_EQ(request->selector, "startScan:");
    EXPECT_EQ(request->sequence, 41);
    EXPECT_FALSE(request->oneway);
    ASSERT_EQ(request->arguments.size(), 1u);
    EXPECT_EQ(request->arguments[0], ns::Value(params));

    // No arguments and sequence 0: both keys must still be in the dictionary, or the decoder would
    // reject the request.
    auto oneway = roundTrip(vld::encodeRequest("quit", {}, 0, true));
    ASSERT_TRUE(oneway);
    EXPECT_TRUE(oneway->oneway);

    auto reply = roundTrip(vld::encodeReply(41, ns::Value(17)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, vld::MessageKind::reply);
    EXPECT_EQ(reply->result, ns::Value(17));
    EXPECT_FALSE(reply->error);

    // A null result travels as a missing "res" key; the decoder has to accept that and give null
    // back.
    auto empty = roundTrip(vld::encodeReply(42, ns::Value()));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->result.isNull());

    auto error = roundTrip(vld::encodeErrorReply(43, "not built yet: startScan:"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error, std::optional<std::string>("not built yet: startScan:"));

    auto report = roundTrip(vld::encodeReport(vld::kProgressReport, vld::kReportToDelegate, params));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->kind, vld::MessageKind::report);
    EXPECT_EQ(report->reportTo, vld::kReportToDelegate);
    EXPECT_EQ(report->reportArgument, params);

    auto refused = roundTrip(vld::encodeRefusal("no"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, vld::MessageKind::refused);
}

TEST(DaemonProtocol, MalformedMessagesAreRejected)
{
    // Apart from the first three, which are about "k" itself, each case leaves out or mistypes a
    // single required or checked field, so a failure points at the check that let it through.
    const std::vector<ns::Dict> cases = {
        {},
        {{"k", "what"}},
        {{"k", 3}},
        {{"k", "req"}, {"args", ns::Array{}}, {"seq", 1}},                  // no selector
        {{"k", "req"}, {"sel", "getPID"}, {"seq", 1}},                      // no arguments
        {{"k", "req"}, {"sel", "getPID"}, {"args", ns::Array{}}},           // no sequence
        {{"k", "req"}, {"sel", 5}, {"args", ns::Array{}}, {"seq", 1}},      // selector not text
        {{"k", "rep"}},                                                     // no sequence
        {{"k", "rep"}, {"seq", 1}, {"err", 5}},                             // error not text
        {{"k", "cb"}, {"sel", "progressReport:"}, {"to", "ui"}},            // no argument
        {{"k", "cb"}, {"sel", "progressReport:"}, {"arg", ns::Dict{}}},     // no target
    };
    for (const auto& c : cases) EXPECT_FALSE(vld::decodeMessage(c)) << ns::Value(c).description();
}

TEST(DaemonProtocol, TableNamesEveryRequestOnceWithItsShape)
{
    std::set<std::string> seen;
    for (const auto& spec : vld::requestTable()) {
        // insert() reports false in second when the selector is already in the set, which is how a
        // duplicate row shows up.
        EXPECT_TRUE(seen.insert(spec.selector).second) << spec.selector;
        // A selector has one argument per colon.
        const std::string s = spec.selector;
        EXPECT_EQ(spec.argumentCount, static_cast<int>(std::count(s.begin(), s.end(), ':'))) << s;
        // Compares addresses, not contents: the lookup must return this very row of the shared
        // table, neither a copy nor an earlier row with the same selector.
        EXPECT_EQ(vld::findRequest(s), &spec);
    }
    // A selector without its colon is a different selector; there is no prefix matching.
    EXPECT_EQ(vld::findRequest("startScan"), nullptr);
    EXPECT_EQ(vld::findRequest(""), nullptr);
    // Destructive and raw-device requests (a read that hands back a disk's
    // bytes among them) need the disk action, those that only read a disk
    // for a verdict the inspect action, the client's own set-up none.
    for (const char* s : {"startShred:", "startInitializeDisk:", "partitionCreate:", "partitionDelete:", "partitionChange:",
                          "writeSector:", "readSector:", "startDuplicateDisk:", "volumeInit:", "startDefragment:", "openDevice:",
                          "startFsckRepair:", "mountDisk:", "authorize"}) {
        // ASSERT_NE leaves the test on a missing selector, so the next line never dereferences
        // null.
        ASSERT_NE(vld::findRequest(s), nullptr) << s;
        EXPECT_EQ(vld::findRequest(s)->action, vld::Action::disk) << s;
    }
    for (const char* s : {"startScan:", "startFsckCheck:", "startBitmapLoad:", "getPartitionTable:", "keepDiskAwake:",
                          "getHFSInfo:"}) {
        ASSERT_NE(vld::findRequest(s), nullptr) << s;
        EXPECT_EQ(vld::findRequest(s)->action, vld::Action::inspect) << s;
    }
    for (const char* s : {"getPID", "setUIProxy:bundlePath:", "abortAsyncCommand:", "quit", "setPreferences:",
                          "compareFiles:directory1:directory2:", "closeDevice:"}) {
        ASSERT_NE(vld::findRequest(s), nullptr) << s;
        EXPECT_EQ(vld::findRequest(s)->action, vld::Action::none) << s;
    }
}

TEST(DaemonProtocol, TheActionFollowsWhatTheRequestAsksFor)
{
    // The rows come from the real table, so the cases without a special argument also check the
    // action stored there.
    const auto* scan = vld::findRequest("startScan:");
    const auto* speed = vld::findRequest("startSpeedTest:");
    ASSERT_TRUE(scan && speed);
    struct Case {
        const vld::RequestSpec* spec;
        ns::Dict request;
        vld::Action action;
    };
    // The scan rows show that a missing "spareBlks" equals false. The last speed row has both
    // keys: the mount path decides, and the device does not raise the action to inspect.
    const Case cases[] = {
        {scan, ns::Dict{{"dev", "sdb"}}, vld::Action::inspect},
        {scan, ns::Dict{{"dev", "sdb"}, {"spareBlks", false}}, vld::Action::inspect},
        {scan, ns::Dict{{"dev", "sdb"}, {"spareBlks", true}}, vld::Action::disk},
        {speed, ns::Dict{{"dev", "sdb"}}, vld::Action::inspect},
        {speed, ns::Dict{{"mountpath", "/media/x"}}, vld::Action::none},
        {speed, ns::Dict{{"mountpath", "/media/x"}, {"dev", "sdb1"}}, vld::Action::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vld::requestAction(*c.spec, ns::Array{ns::Value(c.request)}), c.action)
            << c.spec->selector << " " << ns::Value(c.request).description();
    // STREQ compares the characters, since actionID returns a plain C string. The names are
    // spelled out here, so a changed constant in the header fails the test.
    EXPECT_STREQ(vld::actionID(vld::Action::disk), "com.kestrunelabs.velmora.disk");
    EXPECT_STREQ(vld::actionID(vld::Action::inspect), "com.kestrunelabs.velmora.inspect");
}

TEST(DaemonProtocol, InteractionAndErrorCodesTravel)
{
    // Encoder and decoder are joined directly here, without the wire form.
    auto request = vld::decodeMessage(vld::encodeRequest("authorize", {}, 3, false, true));
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->noInteraction);
    request = vld::decodeMessage(vld::encodeRequest("getPID", {}, 4, false));
    ASSERT_TRUE(request);
    // The encoder left "ni" out, and the decoder must read that as permission to ask.
    EXPECT_FALSE(request->noInteraction);
    auto reply = vld::decodeMessage(vld::encodeErrorReply(3, "authentication cancelled: authorize", -60006));
    ASSERT_TRUE(reply);
    // The error was encoded with the literal -60006, which ties the constant to its number on the
    // wire.
    EXPECT_EQ(reply->code, vld::kAuthorizationCanceled);
    EXPECT_EQ(reply->error, "authentication cancelled: authorize");
    reply = vld::decodeMessage(vld::encodeErrorReply(3, "bad arguments: x"));
    ASSERT_TRUE(reply);
    // No code was given, so none was sent, and the field reads 0.
    EXPECT_EQ(reply->code, 0);
}

} // namespace
