// reach: whether a host can be reached now, without opening a connection to
// it, and notice when that changes.
//
//   auto target = reach::Target::create("updates.example.org");
//   if (target) {
//       auto flags = target->flags();                   // nullopt: cannot tell
//       target->watch([](std::uint32_t flags) { ... }, queue);
//   }
//
// The answer comes from NetworkManager over the system bus (its State and
// Connectivity) where it runs, and otherwise from the kernel's routing table
// (a default route in the main table, through netlink). Loopback hosts are
// always reachable. No name is looked up and nothing is sent to the host.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ns {
class Queue;
}
namespace dbus {
class Connection;
}

namespace reach {

// The reachability flags, with the values applications already know.
enum Flags : std::uint32_t {
    TransientConnection = 1u << 0,
    Reachable = 1u << 1,
    ConnectionRequired = 1u << 2,
    ConnectionOnTraffic = 1u << 3,
    InterventionRequired = 1u << 4,
    ConnectionOnDemand = 1u << 5,
    IsLocalAddress = 1u << 16,
    IsDirect = 1u << 17,
};

// NetworkManager's global states and connectivity values.
enum NMState : std::uint32_t {
    NMStateUnknown = 0,
    NMStateAsleep = 10,
    NMStateDisconnected = 20,
    NMStateDisconnecting = 30,
    NMStateConnecting = 40,
    NMStateConnectedLocal = 50,
    NMStateConnectedSite = 60,
    NMStateConnectedGlobal = 70,
};
enum NMConnectivity : std::uint32_t {
    NMConnectivityUnknown = 0,
    NMConnectivityNone = 1,
    NMConnectivityPortal = 2,
    NMConnectivityLimited = 3,
    NMConnectivityFull = 4,
};

// What the system says about the network at one moment.
struct Snapshot {
    // Set when NetworkManager answered.
    std::optional<std::uint32_t> nmState;
    std::optional<std::uint32_t> nmConnectivity;
    // A default route in the main routing table (IPv4 or IPv6).
    bool defaultRoute = false;
};

// Whether host names this machine: "localhost" (or a name under
// ".localhost"), 127.0.0.0/8, ::1.
bool isLoopbackHost(const std::string& host);

// The flags of a host under a snapshot:
// - a loopback host: Reachable | IsLocalAddress | IsDirect;
// - with NetworkManager: connected globally is Reachable, behind a captive
//   portal Reachable | ConnectionRequired | InterventionRequired (the user
//   must sign in first); connected to the local network or site only is
//   Reachable when a default route exists; connecting is
//   ConnectionRequired | TransientConnection; anything else is nothing;
// - without it: Reachable when a default route exists.
std::uint32_t flagsFor(const std::string& host, const Snapshot& snapshot);

// The host of a URL ("https://user@host:443/x" -> "host", "[::1]" -> "::1");
// empty when there is none.
std::string hostOfURL(const std::string& url);

// Whether the main routing table holds a default route, asked through
// netlink; nullopt when the kernel does not answer.
std::optional<bool> kernelHasDefaultRoute();

class Target : public std::enable_shared_from_this<Target> {
public:
    struct Environment {
        // NetworkManager's bus. Null: the process's system-bus connection
        // (no bus at all: the routing table alone); useSystemBus false: no
        // bus.
        std::shared_ptr<dbus::Connection> systemBus;
        bool useSystemBus = true;
        // Reads the routing table. Null: kernelHasDefaultRoute.
        std::function<std::optional<bool>()> defaultRoute;
        // Whether to watch the kernel's route and link changes.
        bool watchKernel = true;
    };

    // Null for an empty host.
    static std::shared_ptr<Target> create(const std::string& host);
    static std::shared_ptr<Target> create(const std::string& host, Environment environment);
    ~Target();

    const std::string& host() const { return host_; }

    // The flags now; waits at most half a second for NetworkManager.
    // nullopt when neither NetworkManager nor the routing table answers.
    std::optional<std::uint32_t> flags();

    // Calls callback on queue with the flags, once at once and again after
    // every change NetworkManager or the kernel reports. False (nothing
    // watched) when neither can be watched or it already watches.
    bool watch(std::function<void(std::uint32_t flags)> callback, std::shared_ptr<ns::Queue> queue);
    // Stops watching; a callback already on the queue may still run. Also
    // done by the destructor.
    void stop();

    struct Watcher;

private:
    Target(std::string host, Environment environment);
    std::shared_ptr<dbus::Connection> bus();
    Snapshot snapshot(bool* routeKnown = nullptr);

    const std::string host_;
    Environment env_;
    std::shared_ptr<Watcher> watcher_;
};

} // namespace reach
