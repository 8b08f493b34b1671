// The sd-bus layer against mock services on a private bus: values of every
// basic type through Properties.Get, method calls with arguments, errors and
// time-outs, signal matches delivered on the caller's loop, and the end of a
// connection with calls still waiting.
#include "platform/dbus/bus.h"

#include "platform/foundation/run_loop.h"
#include "testing/private_bus.h"
#include "testing/run_loop_wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using velmora_test::PrivateBus;

// Each test starts a private bus with a mock service on it, then teaches that service its
// properties or methods by handing it Python source text through bus_. Only after that does the
// test use connection_, the client side being checked, so a failure while preparing the mock is
// reported apart from a failure of the layer. Synchronous calls give a Reply that holds either
// arguments or an error. Signals and asynchronous answers come back through callbacks, and those
// tests need a running loop or a future to see them.
constexpr char kName[] = "org.velmora.Test";
constexpr char kPath[] = "/org/velmora/Test";
constexpr char kIface[] = "org.velmora.Test";

// connection_ is declared after bus_ and so is destroyed first: the client leaves while its bus
// still exists. Tests may also reset it earlier themselves.
class DbusOnPrivateBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A machine without a usable bus or mock skips the test. Once both run, a connection that
        // cannot be opened is a failure.
        if (!bus_.ready())
            GTEST_SKIP() << bus_.why();
        if (!bus_.startMock(kName, kPath, kIface))
            GTEST_SKIP() << bus_.why();
        std::string error;
        connection_ = dbus::Connection::openAddress(bus_.address(), &error);
        ASSERT_TRUE(connection_) << error;
    }

    // The text is run as a Python call on the mock object, so strings inside it need Python
    // quoting within the C++ quoting.
    bool mock(const std::string& call) { return bus_.mock(kName, kPath, call); }

    PrivateBus bus_{PrivateBus::Type::session};
    std::shared_ptr<dbus::Connection> connection_;
};

TEST_F(DbusOnPrivateBus, PropertiesOfEachTypeReadBack)
{
    // The numbers lie outside narrower types: 4000000000 is above the signed 32-bit maximum of
    // 2147483647 and -5000000000 is below the minimum, so a truncating conversion would show.
    ASSERT_TRUE(mock("AddProperties('org.velmora.Test', {"
                     "'Yes': dbus.Boolean(True), 'No': dbus.Boolean(False),"
                     "'Small': dbus.UInt32(4000000000), 'Negative': dbus.Int64(-5000000000),"
                     "'Big': dbus.UInt64(18446744073709551615), 'Ratio': dbus.Double(-2.5),"
                     "'Text': dbus.String('h\\u00e9llo'), 'Where': dbus.ObjectPath('/a/b'),"
                     "'Byte': dbus.Byte(200), 'Short': dbus.Int16(-300)})"))
        << bus_.why();

    // An empty optional is an expectation too: that accessor has to answer nullopt for the
    // property.
    struct Case {
        const char* name;
        char type;
        std::optional<bool> b;
        std::optional<std::int64_t> i;
        std::optional<std::uint64_t> u;
        std::optional<double> d;
        std::optional<std::string> s;
    };
    // Integers convert only where the value fits. "Small" reads as signed and unsigned, "Negative"
    // has no unsigned form, and "Big", 2^64 - 1, has no signed one; as a double it rounds to 2^64.
    // Booleans are not numbers here, and -2.5 is not cut to an integer.
    const Case cases[] = {
        {"Yes", 'b', true, {}, {}, {}, {}},
        {"No", 'b', false, {}, {}, {}, {}},
        {"Small", 'u', {}, 4000000000LL, 4000000000ULL, 4e9, {}},
        {"Negative", 'x', {}, -5000000000LL, {}, -5e9, {}},
        {"Big", 't', {}, {}, UINT64_MAX, 18446744073709551615.0, {}},
        {"Ratio", 'd', {}, {}, {}, -2.5, {}},
        {"Text", 's', {}, {}, {}, {}, std::string("h\xc3\xa9llo")},
        {"Where", 'o', {}, {}, {}, {}, std::string("/a/b")},
        {"Byte", 'y', {}, 200, 200, 200.0, {}},
        {"Short", 'n', {}, -300, {}, -300.0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const dbus::Reply r = connection_->getProperty(kName, kPath, kIface, c.name);
        ASSERT_TRUE(r.ok()) << r.error->name << ": " << r.error->message;
        ASSERT_EQ(r.arguments.size(), 1u);
        const dbus::Value& v = r.arguments[0];
        // Properties.Get answers with a variant; the type seen here is that of the value inside,
        // not 'v'.
        EXPECT_EQ(v.type(), c.type);
        EXPECT_EQ(v.asBool(), c.b);
        EXPECT_EQ(v.asInt64(), c.i);
        EXPECT_EQ(v.asUInt64(), c.u);
        EXPECT_EQ(v.asDouble(), c.d);
        EXPECT_EQ(v.asString(), c.s);
    }
}

TEST_F(DbusOnPrivateBus, MethodArgumentsGoAndAnswersComeBack)
{
    // The signature 'sutbd' has to agree, in order, with the C++ types passed below: string,
    // uint32, uint64, bool, double. 1 << 40 gives 1099511627776, which would not survive a 32-bit
    // path, and the boolean prints as 1.
    ASSERT_TRUE(mock("AddMethod('org.velmora.Test', 'Join', 'sutbd', 's', "
                     "'ret = \"%s|%d|%d|%s|%.2f\" % (args[0], args[1], args[2], args[3], args[4])')"))
        << bus_.why();
    ASSERT_TRUE(mock("AddMethod('org.velmora.Test', 'Table', '', 'a{sv}', "
                     "'ret = {\"n\": dbus.UInt32(7), \"s\": \"seven\"}')"))
        << bus_.why();

    dbus::Reply r = connection_->call(
        {kName, kPath, kIface, "Join", {std::string("a b"), std::uint32_t(42), std::uint64_t(1) << 40, true, 0.25}});
    ASSERT_TRUE(r.ok()) << r.error->message;
    ASSERT_EQ(r.arguments.size(), 1u);
    EXPECT_EQ(r.arguments[0].asString(), "a b|42|1099511627776|1|0.25");

    r = connection_->call({kName, kPath, kIface, "Table", {}});
    ASSERT_TRUE(r.ok()) << r.error->message;
    ASSERT_EQ(r.arguments.size(), 1u);
    const dbus::Value* n = r.arguments[0].lookup("n");
    const dbus::Value* s = r.arguments[0].lookup("s");
    // lookup answers null for a key that is not there, so both pointers are checked before they
    // are used.
    ASSERT_TRUE(n && s);
    EXPECT_EQ(n->asUInt64(), 7u);
    EXPECT_EQ(s->asString(), "seven");
    EXPECT_EQ(r.arguments[0].lookup("absent"), nullptr);
}

TEST_F(DbusOnPrivateBus, FileDescriptorsLiveAsLongAsTheirValue)
{
    const std::string file = bus_.dir().file("passed.txt");
    velmora_test::writeFile(file, "through the bus\n");
    ASSERT_TRUE(mock("AddMethod('org.velmora.Test', 'Open', '', 'h', "
                     "'import os; ret = dbus.types.UnixFd(os.open(\"" +
                     file + "\", os.O_RDONLY))')"))
        << bus_.why();
    // Kept outside the block so that the number can still be examined after the reply that owns
    // the descriptor is destroyed. The test itself must not close it.
    int fd = -1;
    {
        const dbus::Reply r = connection_->call({kName, kPath, kIface, "Open", {}});
        ASSERT_TRUE(r.ok()) << r.error->message;
        ASSERT_EQ(r.arguments.size(), 1u);
        fd = r.arguments[0].fileDescriptor();
        ASSERT_GE(fd, 0);
        char buffer[64] = {};
        // The text is 16 bytes long, so asking for 64 also shows that nothing follows it. pread
        // leaves the file offset alone.
        ASSERT_EQ(::pread(fd, buffer, sizeof buffer, 0), 16);
        EXPECT_EQ(std::string(buffer, 16), "through the bus\n");
        // Without close-on-exec, a child program started by this process would inherit the
        // received descriptor.
        EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
    // The reply is gone and with it the descriptor: the number is closed,
    // or already reused by another thread for something else. (The bus
    // thread may hold the last copy of the answer a moment longer.)
    struct stat passed {};
    ASSERT_EQ(::stat(file.c_str(), &passed), 0);
    // Device and inode together identify the file. A closed number makes fstat fail, and a reused
    // one shows another file; both count as released.
    const auto stillOurs = [&] {
        struct stat now {};
        return ::fstat(fd, &now) == 0 && now.st_dev == passed.st_dev && now.st_ino == passed.st_ino;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (stillOurs() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(stillOurs());
}

TEST_F(DbusOnPrivateBus, FailuresComeBackAsErrors)
{
    // The mock sleeps 3 seconds, ten times the 300 ms allowed to the call further down.
    ASSERT_TRUE(mock("AddMethod('org.velmora.Test', 'Slow', '', 'u', 'import time; time.sleep(3); ret = 1')"))
        << bus_.why();
    struct Case {
        dbus::MethodCall call;
        const char* errorName;
    };
    // The first error comes from the bus itself, as nobody owns that name; the second comes from
    // the mock, which is there but lacks the method.
    const Case cases[] = {
        {{"org.velmora.Absent", kPath, kIface, "Ping", {}}, "org.freedesktop.DBus.Error.ServiceUnknown"},
        {{kName, kPath, kIface, "NoSuchMethod", {}}, "org.freedesktop.DBus.Error.UnknownMethod"},
    };
    for (const Case& c : cases) {
        const dbus::Reply r = connection_->call(c.call);
        ASSERT_FALSE(r.ok()) << c.call.member;
        EXPECT_EQ(r.error->name, c.errorName) << r.error->message;
    }

    // A service that does not answer in time: the call fails after its own
    // time-out, not the service's.
    const auto start = std::chrono::steady_clock::now();
    const dbus::Reply slow = connection_->call({kName, kPath, kIface, "Slow", {}, std::chrono::milliseconds(300)});
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(slow.ok());
    EXPECT_TRUE(slow.error->name == "org.freedesktop.DBus.Error.Timeout" ||
                slow.error->name == "org.freedesktop.DBus.Error.NoReply")
        << slow.error->name;
    // 2500 ms leaves room for a slow machine yet stays below the service's 3 seconds, so waiting
    // for the real answer would fail here.
    EXPECT_LT(waited, std::chrono::milliseconds(2500));
}

TEST_F(DbusOnPrivateBus, SignalsArriveOnTheCallersLoopUntilTheMatchGoes)
{
    auto loop = ns::RunLoop::create();
    // Filled by the handler and read by the test without a lock, which works because this thread
    // is the one that runs the loop. offLoop is atomic for the case where that does not hold.
    std::vector<dbus::Signal> received;
    std::atomic<bool> offLoop{false};
    // The fields are sender, path, interface, member and first argument; the empty ones are left
    // out of the rule. The handler refers to locals declared before the match, so the match is
    // gone before they are.
    auto match = connection_->addMatch({"", kPath, kIface, "Changed", ""},
                                       [&](const dbus::Signal& s) {
                                           if (!loop->runsOnCurrentThread())
                                               offLoop = true;
                                           received.push_back(s);
                                       },
                                       loop);
    ASSERT_TRUE(match);
    // The match is installed asynchronously: a round trip on the same
    // connection orders it before the first emission.
    ASSERT_TRUE(connection_->call({kName, kPath, "org.freedesktop.DBus.Introspectable", "Introspect", {}}).ok());

    ASSERT_TRUE(mock("EmitSignal('org.velmora.Test', 'Changed', 'us', [dbus.UInt32(1), 'first'])")) << bus_.why();
    ASSERT_TRUE(mock("EmitSignal('org.velmora.Test', 'Other', 'u', [dbus.UInt32(9)])")) << bus_.why();
    ASSERT_TRUE(mock("EmitSignal('org.velmora.Test', 'Changed', 'us', [dbus.UInt32(2), 'second'])")) << bus_.why();
    // Had "Other" passed the match, it would have come second and failed the member check below,
    // so stopping at two signals hides nothing.
    ASSERT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return received.size() >= 2; }));
    ASSERT_EQ(received.size(), 2u);
    EXPECT_FALSE(offLoop.load());
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(received[i].path, kPath);
        EXPECT_EQ(received[i].interface, kIface);
        EXPECT_EQ(received[i].member, "Changed");
        ASSERT_EQ(received[i].arguments.size(), 2u);
        EXPECT_EQ(received[i].arguments[0].asUInt64(), i + 1);
    }
    EXPECT_EQ(received[1].arguments[1].asString(), "second");

    match.reset();
    ASSERT_TRUE(mock("EmitSignal('org.velmora.Test', 'Changed', 'us', [dbus.UInt32(3), 'third'])")) << bus_.why();
    // The absence of a signal cannot be waited for, so the loop runs for a fixed time in which a
    // third one would have arrived.
    velmora_test::runLoopFor(*loop, std::chrono::milliseconds(300));
    EXPECT_EQ(received.size(), 2u);
}

TEST_F(DbusOnPrivateBus, ClosingAnswersCallsStillWaiting)
{
    ASSERT_TRUE(mock("AddMethod('org.velmora.Test', 'Slow', '', 'u', 'import time; time.sleep(3); ret = 1')"))
        << bus_.why();
    // A promise takes one value only: a second run of the callback would throw, so the call has to
    // be answered exactly once.
    std::promise<dbus::Reply> answered;
    auto future = answered.get_future();
    // The time-out of 20 seconds and the mock's 3 both lie beyond the 2 seconds waited below, so
    // neither can supply the answer in time.
    connection_->callAsync({kName, kPath, kIface, "Slow", {}, std::chrono::seconds(20)},
                           [&](const dbus::Reply& r) { answered.set_value(r); });
    // Gives the call time to leave, so that the connection closes with it pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    connection_.reset();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    const dbus::Reply r = future.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->name, dbus::kErrorDisconnected);
}

} // namespace
