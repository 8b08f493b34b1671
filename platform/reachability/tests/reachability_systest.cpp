// Reachability from NetworkManager on a private system bus (the dbusmock
// template): the flags of each global state and connectivity, and the
// changes delivered to a watcher on the caller's run loop.
#include "platform/reachability/reachability.h"

#include "platform/dbus/bus.h"
#include "platform/foundation/run_loop.h"
#include "testing/private_bus.h"
#include "testing/run_loop_wait.h"

#include <gtest/gtest.h>

namespace {

using namespace reach;
using velmora_test::PrivateBus;

constexpr char kNM[] = "org.freedesktop.NetworkManager";
constexpr char kNMPath[] = "/org/freedesktop/NetworkManager";

// Each test gets its own bus with a mocked NetworkManager on it, so the states set here never
// depend on the machine's real network.
class ReachabilityOverNetworkManager : public ::testing::Test {
protected:
    // A missing bus or template skips the test, while a failed connection to a bus that did start
    // is a failure. Either way the test body does not run, so it may use connection_ without
    // checking it.
    void SetUp() override
    {
        if (!bus_.ready())
            GTEST_SKIP() << bus_.why();
        if (!bus_.startTemplate("networkmanager"))
            GTEST_SKIP() << bus_.why();
        std::string error;
        connection_ = dbus::Connection::openAddress(bus_.address(), &error);
        ASSERT_TRUE(connection_) << error;
    }

    // Builds a target that sees only the mocked bus and a canned route answer. The host's own
    // routes therefore cannot turn an expected 0 into Reachable.
    std::shared_ptr<Target> target(bool defaultRoute = false)
    {
        Target::Environment env;
        env.systemBus = connection_;
        env.defaultRoute = [defaultRoute]() -> std::optional<bool> { return defaultRoute; };
        env.watchKernel = false;
        return Target::create("updates.example.org", env);
    }

    // The number is pasted into a call on the mock object: setState(70) sends the text
    // "SetGlobalConnectionState(70)". False means the mock call failed, and bus_.why() is printed
    // with the assertion.
    bool setState(std::uint32_t state)
    {
        return bus_.mock(kNM, kNMPath, "SetGlobalConnectionState(" + std::to_string(state) + ")");
    }
    bool setConnectivity(std::uint32_t connectivity)
    {
        return bus_.mock(kNM, kNMPath, "SetConnectivity(" + std::to_string(connectivity) + ")");
    }

    // Declared before connection_ because members are destroyed in reverse order: the fixture lets
    // go of its connection before the bus goes away.
    PrivateBus bus_{PrivateBus::Type::system};
    std::shared_ptr<dbus::Connection> connection_;
};

TEST_F(ReachabilityOverNetworkManager, FlagsOfEachState)
{
    struct Case {
        std::uint32_t state;
        std::uint32_t connectivity;
        bool defaultRoute;
        std::uint32_t flags;
    };
    // The first row has no default route and is still Reachable, so NetworkManager's word outranks
    // the route. The two ConnectedSite rows differ only in the route: with limited connectivity it
    // decides between Reachable and 0. The last row shows that a default route cannot rescue a
    // disconnected state.
    const Case cases[] = {
        {NMStateConnectedGlobal, NMConnectivityFull, false, Reachable},
        {NMStateConnectedGlobal, NMConnectivityPortal, false, Reachable | ConnectionRequired | InterventionRequired},
        {NMStateConnectedSite, NMConnectivityLimited, true, Reachable},
        {NMStateConnectedSite, NMConnectivityLimited, false, 0},
        {NMStateConnecting, NMConnectivityNone, true, ConnectionRequired | TransientConnection},
        {NMStateDisconnected, NMConnectivityNone, true, 0},
    };
    // State and connectivity are both set before a new target is made, so no row can see flags
    // kept from the row before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        ASSERT_TRUE(setState(c.state)) << bus_.why();
        ASSERT_TRUE(setConnectivity(c.connectivity)) << bus_.why();
        EXPECT_EQ(target(c.defaultRoute)->flags(), c.flags);
    }
}

// Each wait counts the reports so far, so a change reported twice would break the next step's
// count.
TEST_F(ReachabilityOverNetworkManager, ChangesReachTheWatcherOnItsQueue)
{
    auto loop = ns::RunLoop::create();
    std::vector<std::uint32_t> seen;
    // Gathered with |= over all callbacks and checked once near the end, so one call on a wrong
    // thread is enough to fail.
    bool offLoop = false;
    auto t = target();
    ASSERT_TRUE(t->watch(
        [&](std::uint32_t flags) {
            offLoop |= !loop->runsOnCurrentThread();
            seen.push_back(flags);
        },
        loop));
    // The first answer comes at once.
    ASSERT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return seen.size() == 1; }));
    EXPECT_EQ(seen[0], Reachable);

    ASSERT_TRUE(setState(NMStateDisconnected)) << bus_.why();
    ASSERT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[1], 0u);

    ASSERT_TRUE(setState(NMStateConnectedGlobal)) << bus_.why();
    ASSERT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return seen.size() == 3; }));
    EXPECT_EQ(seen[2], Reachable);

    // A change that leaves the flags as they were reports nothing.
    ASSERT_TRUE(setConnectivity(NMConnectivityLimited)) << bus_.why();
    // The absence of a report cannot be waited for, so the loop runs for a fixed time and the
    // count must still be 3.
    velmora_test::runLoopFor(*loop, std::chrono::milliseconds(300));
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_FALSE(offLoop);

    t->stop();
    // This same change produced a report earlier in the test, so silence now is the effect of
    // stop().
    ASSERT_TRUE(setState(NMStateDisconnected)) << bus_.why();
    velmora_test::runLoopFor(*loop, std::chrono::milliseconds(300));
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(ReachabilityOverNetworkManager, NetworkManagerLeavingHandsOverToTheRoutingTable)
{
    auto loop = ns::RunLoop::create();
    std::vector<std::uint32_t> seen;
    // The route answer has to differ from the mock's Reachable. With a default route the flags
    // would be the same after NetworkManager left, and no second report would come.
    auto t = target(false); // no default route
    ASSERT_TRUE(t->watch([&](std::uint32_t flags) { seen.push_back(flags); }, loop));
    ASSERT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return seen.size() == 1; }));
    EXPECT_EQ(seen[0], Reachable);
    // Asks the bus daemon which process owns NetworkManager's name and ends that process, so the
    // name vanishes from a bus that keeps running.
    ASSERT_TRUE(bus_.python("import os, signal\n"
                            "pid = bus.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus', "
                            "'org.freedesktop.DBus', 'GetConnectionUnixProcessID', 's', "
                            "['org.freedesktop.NetworkManager'])\n"
                            "os.kill(pid, signal.SIGTERM)\n"))
        << bus_.why();
    ASSERT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[1], 0u);
}

// Does not use the fixture, whose SetUp would start the NetworkManager template. The bus here is
// up but nobody owns that name, and the flags must follow the route in both directions.
TEST(ReachabilityWithoutNetworkManager, ABusWithoutItLeavesTheRoutingTable)
{
    PrivateBus bus(PrivateBus::Type::system);
    if (!bus.ready())
        GTEST_SKIP() << bus.why();
    auto connection = dbus::Connection::openAddress(bus.address());
    ASSERT_TRUE(connection);
    for (bool route : {true, false}) {
        Target::Environment env;
        env.systemBus = connection;
        env.defaultRoute = [route]() -> std::optional<bool> { return route; };
        EXPECT_EQ(Target::create("example.org", env)->flags(), route ? Reachable : 0u);
    }
}

} // namespace
