// The connection monitor following NetworkManager (the dbusmock template on
// a private system bus): going offline and back posts one notification each.
#include "appframework/network_connection.h"

#include "platform/dbus/bus.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "testing/private_bus.h"
#include "testing/run_loop_wait.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Runs a connection monitor against a mocked NetworkManager and checks which notifications its
// state changes lead to. The monitor gets one run loop with a thread of its own for callbacks, and
// a main loop that the test turns by hand. The test awaits each expected notification before it
// sets the next state, which fixes their order. It is skipped when the bus or the template cannot
// be started.
TEST(NetworkConnectionMonitorOverNetworkManager, OfflineAndBackPostOneNotificationEach)
{
    velmora_test::PrivateBus bus(velmora_test::PrivateBus::Type::system);
    if (!bus.ready())
        GTEST_SKIP() << bus.why();
    if (!bus.startTemplate("networkmanager"))
        GTEST_SKIP() << bus.why();
    auto connection = dbus::Connection::openAddress(bus.address());
    ASSERT_TRUE(connection);

    auto main = ns::RunLoop::create();
    auto callbacks = ns::RunLoop::create();
    // The lambda holds its own shared pointer, so the loop lives as long as the thread that runs
    // it.
    std::thread callbackThread([callbacks] { callbacks->run(); });
    ns::NotificationCenter center;
    std::vector<std::string> seen;
    center.addObserver({}, nullptr, nullptr, [&](const ns::Notification& n) { seen.push_back(n.name()); });

    KTNetworkConnectionMonitor::Environment env;
    env.reachability.systemBus = connection;
    // With the kernel watch off and the default route fixed at false, a connected answer can only
    // come from the bus.
    env.reachability.watchKernel = false;
    env.reachability.defaultRoute = []() -> std::optional<bool> { return false; };
    env.center = &center;
    env.mainQueue = main.get();
    auto monitor = KTNetworkConnectionMonitor::initWithURL("https://updates.example.org/list", callbacks, env);
    ASSERT_TRUE(monitor->isMonitoring());

    // The state found at the start counts as a change, so one notification arrives before the mock
    // is touched.
    ASSERT_TRUE(velmora_test::runLoopUntil(*main, [&] { return seen.size() == 1; }));
    EXPECT_TRUE(monitor->connected());
    ASSERT_TRUE(bus.mock("org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                         "SetGlobalConnectionState(20)"))
        << bus.why();
    ASSERT_TRUE(velmora_test::runLoopUntil(*main, [&] { return seen.size() == 2; }));
    EXPECT_FALSE(monitor->connected());
    // Behind a captive portal the host is not connected either: no change.
    ASSERT_TRUE(bus.mock("org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager", "SetConnectivity(2)"))
        << bus.why();
    // State 70 alone does not reconnect the monitor while connectivity is still 2; only
    // connectivity 4 below brings the third notification.
    ASSERT_TRUE(bus.mock("org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                         "SetGlobalConnectionState(70)"))
        << bus.why();
    // An absent notification cannot be awaited, so the loop runs for a fixed time and the count
    // must still be 2.
    velmora_test::runLoopFor(*main, std::chrono::milliseconds(300));
    EXPECT_EQ(seen.size(), 2u);
    ASSERT_TRUE(bus.mock("org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager", "SetConnectivity(4)"))
        << bus.why();
    ASSERT_TRUE(velmora_test::runLoopUntil(*main, [&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (std::vector<std::string>{KTNetworkConnectionMonitorDidConnectNotification,
                                              KTNetworkConnectionMonitorDidDisconnectNotification,
                                              KTNetworkConnectionMonitorDidConnectNotification}));
    // The monitor stops while its callback loop still runs. Stopping the loop then lets run()
    // return, without which the join would wait forever.
    monitor->stop();
    callbacks->stop();
    callbackThread.join();
}

} // namespace
