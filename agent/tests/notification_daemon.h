// Test support: python3-dbusmock's notification daemon on a private session
// bus, for tests that send the agent's notifications to a real bus peer.
//
//   agent_test::NotificationDaemon daemon;
//   if (!daemon.ready()) GTEST_SKIP() << daemon.why();
//   notes.setConnection(daemon.connection());
//   ... daemon.sent(1)[0] == "title|body"
//   ASSERT_TRUE(daemon.invokeAction(1, "default")) << daemon.why();
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/dbus/bus.h"
#include "testing/private_bus.h"

namespace agent_test {

class NotificationDaemon {
public:
    NotificationDaemon()
    {
        if (!bus_.ready() || !bus_.startTemplate("notification_daemon")) return;
        std::string error;
        connection_ = dbus::Connection::openAddress(bus_.address(), &error);
        // The bus runs: not reaching it is a fault, not a machine that
        // cannot run the test.
        if (!connection_) ADD_FAILURE() << "cannot connect to the private session bus: " << error;
    }

    // False where the machine cannot run the daemon (why() says why).
    bool ready() const { return connection_ != nullptr; }
    std::string why() const { return bus_.why(); }
    const std::shared_ptr<dbus::Connection>& connection() const { return connection_; }
    velmora_test::PrivateBus& bus() { return bus_; }

    // The Notify calls the daemon received, each as the Python expression
    // row makes it of the call's arguments `a` ("summary|body" unless
    // told), waiting (bounded) for at least atLeast of them.
    std::vector<std::string> sent(std::size_t atLeast, const std::string& row = "'%s|%s' % (a[3], a[4])")
    {
        return bus_.methodCalls(kName, kPath, "Notify", row, atLeast);
    }

    // What the desktop sends when the user clicks the notification (action
    // "default") or one of its buttons.
    bool invokeAction(std::uint32_t id, const std::string& action)
    {
        return bus_.mock(kName, kPath,
                         std::string("EmitSignal('") + kName + "', 'ActionInvoked', 'us', [dbus.UInt32(" +
                             std::to_string(id) + "), '" + action + "'])");
    }

private:
    static constexpr const char* kName = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";

    velmora_test::PrivateBus bus_{velmora_test::PrivateBus::Type::session};
    std::shared_ptr<dbus::Connection> connection_;
};

} // namespace agent_test
