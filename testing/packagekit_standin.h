// The suite's PackageKit stand-in (testing/dbusmock/packagekit.py) on a
// private system bus of the test's own, with a connection to that bus and
// the transaction calls the stand-in saw.
//
//   velmora_test::PackageKitStandIn packagekit;
//   if (!packagekit.start("{'installed': ['velmora;1.0.0;amd64;installed']}"))
//       GTEST_SKIP() << packagekit.why();
//   KTPackageKit::removePackages(*packagekit.connection(), {"velmora;1.0.0;amd64;installed"});
//   EXPECT_EQ(packagekit.calls(),
//             std::vector<std::string>{"RemovePackages 0 velmora;1.0.0;amd64;installed false false"});
//
// Parameters (a Python dictionary): "installed", "also_resolves" and
// "updates" (package ids), "fail" ({"method", "code", "details", "exit"}:
// that method ends with ErrorCode and that exit; {"method", "refuse"}: the
// call answers that D-Bus error). The template's own text says more.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/dbus/bus.h"
#include "testing/private_bus.h"

namespace velmora_test {

class PackageKitStandIn {
public:
    // The stand-in's template, by path.
    static std::string templatePath() { return std::string(VELMORA_SOURCE_DIR) + "/testing/dbusmock/packagekit.py"; }

    // False, with why(), when the machine has no bus daemon or dbusmock.
    bool start(const std::string& parameters)
    {
        if (!bus_.ready()) {
            why_ = bus_.why();
            return false;
        }
        if (!bus_.startTemplate(templatePath(), parameters)) {
            why_ = bus_.why();
            return false;
        }
        connection_ = dbus::Connection::openAddress(bus_.address(), &why_);
        return connection_ != nullptr;
    }

    const std::shared_ptr<dbus::Connection>& connection() const { return connection_; }
    PrivateBus& bus() { return bus_; }
    const std::string& why() const { return why_; }

    // "Method flags arg…" for every transaction call, in order.
    std::vector<std::string> calls() const
    {
        std::vector<std::string> seen;
        if (!connection_) return seen;
        dbus::MethodCall call{"org.freedesktop.PackageKit", "/org/freedesktop/PackageKit",
                              "org.freedesktop.PackageKit.Test", "Calls", {}};
        const auto reply = connection_->call(call);
        if (reply.ok() && !reply.arguments.empty())
            for (const auto& v : reply.arguments[0].members()) seen.push_back(v.asString().value_or(""));
        return seen;
    }

private:
    PrivateBus bus_{PrivateBus::Type::system};
    std::shared_ptr<dbus::Connection> connection_;
    std::string why_;
};

} // namespace velmora_test
