// Objects this layer serves and names it owns, on a private bus: calls from
// another connection and from gdbus (a program of its own, which learns the
// signatures by introspection), the caller's uid, byte arrays both ways,
// failures, the end of an export, and the four answers of RequestName.
#include "platform/dbus/bus.h"

#include "platform/foundation/run_loop.h"
#include "testing/command.h"
#include "testing/private_bus.h"
#include "testing/run_loop_wait.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace {

using velmora_test::PrivateBus;

// Two connections share one private bus: server_ exports an object whose handlers come from
// joinAndEcho, and client_ or an outside program calls it. Handlers given loop_ as their queue run
// only while the test's thread runs that loop, so such calls go through callServing, which makes
// the blocking call on another thread. An export lasts as long as the token returned for it. Names
// are asked for and given back on the connections directly, with no loop involved.
constexpr char kServedPath[] = "/org/velmora/Served";
constexpr char kServedIface[] = "org.velmora.Served";
constexpr char kServedName[] = "org.velmora.Served";

class ExportedObjects : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!bus_.ready())
            GTEST_SKIP() << bus_.why();
        std::string error;
        server_ = dbus::Connection::openAddress(bus_.address(), &error);
        client_ = dbus::Connection::openAddress(bus_.address(), &error);
        ASSERT_TRUE(server_ && client_) << error;
    }

    // Runs `call` on a thread while the test's loop serves the export.
    dbus::Reply callServing(dbus::MethodCall call)
    {
        // Calling directly from the test's thread would block the very loop that has to run the
        // handler, and the call could only time out. The lambda may refer to the parameter because
        // get() below waits for the thread to finish.
        auto future = std::async(std::launch::async, [&] { return client_->call(std::move(call)); });
        EXPECT_TRUE(velmora_test::runLoopUntil(*loop_, [&] {
            return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }));
        return future.get();
    }

    PrivateBus bus_{PrivateBus::Type::session};
    std::shared_ptr<ns::RunLoop> loop_ = ns::RunLoop::create();
    std::shared_ptr<dbus::Connection> server_;
    std::shared_ptr<dbus::Connection> client_;
};

// The handlers keep references to calls, loop and offLoop, so these have to outlive the export;
// the tests declare them before the token for that reason.
std::vector<dbus::ExportedMethod> joinAndEcho(std::vector<dbus::IncomingCall>& calls, ns::RunLoop& loop,
                                              bool& offLoop)
{
    return {
        {"Join", "sas", "s",
         [&](const dbus::IncomingCall& call) {
             // A plain bool is enough when the handler runs on the loop, which is the test's own
             // thread. With no queue given it is set on the connection's thread, and that test
             // does not read it.
             if (!loop.runsOnCurrentThread())
                 offLoop = true;
             calls.push_back(call);
             // Arguments have been checked against "sas" before the handler runs, so both indexes
             // exist. "a" with ["b", "c d"] gives "a+b+c d".
             std::string joined = call.arguments.at(0).asString().value_or("?");
             for (const auto& item : call.arguments.at(1).members())
                 joined += "+" + item.asString().value_or("?");
             return dbus::MethodAnswer{{joined}, std::nullopt};
         }},
        {"Echo", "ay", "ayu",
         [&](const dbus::IncomingCall& call) {
             calls.push_back(call);
             const std::string bytes = call.arguments.at(0).asBytes().value_or("?");
             // Returns two values to match "ayu": the bytes as they came and their count.
             return dbus::MethodAnswer{{dbus::ByteArray{bytes}, std::uint32_t(bytes.size())}, std::nullopt};
         }},
        {"Refuse", "", "", [](const dbus::IncomingCall&) -> dbus::MethodAnswer {
             // A returned error reaches the caller under its own name, while an exception, as in
             // "Throw", turns into the general Failed error.
             return {{}, dbus::Error{"org.velmora.Error.NotToday", "refused on purpose"}};
         }},
        {"Throw", "", "", [](const dbus::IncomingCall&) -> dbus::MethodAnswer { throw std::runtime_error("broken"); }},
    };
}

TEST_F(ExportedObjects, CallsReachTheHandlerOnItsQueueWithTheCallersUid)
{
    std::vector<dbus::IncomingCall> calls;
    bool offLoop = false;
    auto served = server_->exportObject(kServedPath, kServedIface, joinAndEcho(calls, *loop_, offLoop), loop_);
    ASSERT_TRUE(served);

    const dbus::Reply r = callServing(
        {server_->uniqueName(), kServedPath, kServedIface, "Join", {std::string("a"), dbus::StringArray{{"b", "c d"}}}});
    ASSERT_TRUE(r.ok()) << r.error->name << ": " << r.error->message;
    ASSERT_EQ(r.arguments.size(), 1u);
    EXPECT_EQ(r.arguments[0].asString(), "a+b+c d");
    // Checked before "Echo" is called, since that handler adds to the same list.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(offLoop);
    EXPECT_EQ(calls[0].sender, client_->uniqueName());
    EXPECT_EQ(calls[0].path, kServedPath);
    EXPECT_EQ(calls[0].member, "Join");
    // Both connections belong to this process, so the uid reported for the caller has to be its
    // own.
    EXPECT_EQ(calls[0].senderUid, ::geteuid());

    // Every byte value goes through unchanged, both ways.
    std::string all;
    // The counter is an int because a char could not reach 256 and the loop would not end. The
    // zero byte comes first, so code that stops at a terminator would lose everything.
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    const dbus::Reply echoed = callServing({server_->uniqueName(), kServedPath, kServedIface, "Echo", {dbus::ByteArray{all}}});
    ASSERT_TRUE(echoed.ok()) << echoed.error->message;
    ASSERT_EQ(echoed.arguments.size(), 2u);
    EXPECT_EQ(echoed.arguments[0].asBytes(), all);
    EXPECT_EQ(echoed.arguments[1].asUInt64(), 256u);
    // A byte array is not offered as text, even though both are held in a std::string here.
    EXPECT_EQ(echoed.arguments[0].asString(), std::nullopt);
}

TEST_F(ExportedObjects, AProgramOfItsOwnCallsThroughIntrospection)
{
    std::vector<dbus::IncomingCall> calls;
    bool offLoop = false;
    // Answered on the connection's own thread: the test's thread is free
    // to wait for gdbus.
    auto served = server_->exportObject(kServedPath, kServedIface, joinAndEcho(calls, *loop_, offLoop));
    ASSERT_TRUE(served);
    // gdbus finds the object by this name, so it has to be owned before the command starts; the
    // object is already exported by then.
    ASSERT_EQ(server_->requestName(kServedName), dbus::NameRequest::primaryOwner);
    // Standard error is joined to the output, so a failed call shows its message in the
    // comparison. gdbus prints the answer as a tuple, hence the trailing comma.
    const std::string out = velmora_test::command_output(
        "DBUS_SESSION_BUS_ADDRESS='" + bus_.address() + "' gdbus call --session --dest " + kServedName +
        " --object-path " + kServedPath + " --method " + kServedIface + ".Join 'x' \"['y', 'z']\" 2>&1");
    EXPECT_EQ(out, "('x+y+z',)\n");
    const std::string introspected = velmora_test::command_output(
        "DBUS_SESSION_BUS_ADDRESS='" + bus_.address() + "' gdbus introspect --session --dest " + kServedName +
        " --object-path " + kServedPath + " 2>&1");
    EXPECT_NE(introspected.find("Echo("), std::string::npos) << introspected;
}

TEST_F(ExportedObjects, FailuresAndTheEndOfAnExportAreAnswersToo)
{
    std::vector<dbus::IncomingCall> calls;
    bool offLoop = false;
    auto served = server_->exportObject(kServedPath, kServedIface, joinAndEcho(calls, *loop_, offLoop), loop_);
    ASSERT_TRUE(served);
    const std::string at = server_->uniqueName();
    struct Case {
        const char* member;
        std::vector<dbus::Argument> arguments;
        const char* error;
    };
    // "Join" is given a number where "sas" is declared and is turned away with InvalidArgs;
    // "Nothing" was not exported at all.
    const Case cases[] = {
        {"Refuse", {}, "org.velmora.Error.NotToday"},
        {"Throw", {}, "org.freedesktop.DBus.Error.Failed"},
        {"Join", {std::uint32_t(1)}, "org.freedesktop.DBus.Error.InvalidArgs"},
        {"Nothing", {}, "org.freedesktop.DBus.Error.UnknownMethod"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        const dbus::Reply r = callServing({at, kServedPath, kServedIface, c.member, c.arguments});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error->name, c.error) << r.error->message;
    }
    // Dropping the token ends the export while the connection stays open, so the next call gets an
    // error rather than silence. Either error name is accepted.
    served.reset();
    const dbus::Reply gone = callServing({at, kServedPath, kServedIface, "Join", {std::string("a"), dbus::StringArray{}}});
    ASSERT_FALSE(gone.ok());
    EXPECT_TRUE(gone.error->name == "org.freedesktop.DBus.Error.UnknownObject" ||
                gone.error->name == "org.freedesktop.DBus.Error.UnknownMethod")
        << gone.error->name;
    // A path has to start with a slash and an interface name needs at least one dot; with either
    // wrong, no token comes back.
    EXPECT_FALSE(server_->exportObject("not a path", kServedIface, {}));
    EXPECT_FALSE(server_->exportObject(kServedPath, "no", {}));
}

TEST_F(ExportedObjects, ANameHasOneOwnerAndPassesOnWhenGivenBack)
{
    // Asks the bus through client_, so it can only be used until that connection is reset below.
    // No owner reads as an empty string.
    auto owner = [&] {
        const dbus::Reply r = client_->call(
            {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner", {kServedName}});
        return r.ok() && !r.arguments.empty() ? r.arguments[0].asString().value_or("") : std::string();
    };
    EXPECT_EQ(server_->requestName(kServedName), dbus::NameRequest::primaryOwner);
    EXPECT_EQ(server_->requestName(kServedName), dbus::NameRequest::alreadyOwner);
    EXPECT_EQ(client_->requestName(kServedName), dbus::NameRequest::exists);
    EXPECT_EQ(owner(), server_->uniqueName());
    // With true the client waits in line for the name instead of being turned away, so the release
    // that follows hands it over without another request.
    EXPECT_EQ(client_->requestName(kServedName, true), dbus::NameRequest::inQueue);
    EXPECT_TRUE(server_->releaseName(kServedName));
    // The name is no longer the server's to give back, so a second release answers false.
    EXPECT_FALSE(server_->releaseName(kServedName));
    EXPECT_EQ(owner(), client_->uniqueName());
    // A connection that ends gives its names back.
    client_.reset();
    std::string error;
    auto third = dbus::Connection::openAddress(bus_.address(), &error);
    ASSERT_TRUE(third) << error;
    dbus::NameRequest taken = dbus::NameRequest::failed;
    // The bus may notice the closed connection a little later, so the request is repeated, up to
    // 100 times with 20 ms between, about 2 seconds. Starting from failed makes sure that it is
    // tried at least once.
    for (int attempt = 0; attempt < 100 && taken != dbus::NameRequest::primaryOwner; ++attempt) {
        taken = third->requestName(kServedName);
        if (taken != dbus::NameRequest::primaryOwner)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(taken, dbus::NameRequest::primaryOwner);
}

}  // namespace
