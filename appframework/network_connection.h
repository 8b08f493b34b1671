// Whether the network lets this machine reach a host: the one-off test of a
// URL's host, and the monitor that posts a notification when it changes.
//
//   if (KTURLConnectionPossible("https://updates.example.org/list")) ...
//   KTURLConnectionPossibleWithHandler(url, [](bool possible) { ... });   // main queue
//
//   auto& monitor = KTNetworkConnectionMonitor::sharedConnectionMonitor();
//   center.addObserver(KTNetworkConnectionMonitorDidConnectNotification, nullptr, nullptr, ...);
//
// The flags come from platform/reachability (NetworkManager, else the
// routing table); no connection to the host is opened.
#pragma once

#include "platform/reachability/reachability.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ns {
class NotificationCenter;
class Queue;
} // namespace ns

inline constexpr char KTNetworkConnectionMonitorDidConnectNotification[] = "KTNetworkConnectionMonitorDidConnect";
inline constexpr char KTNetworkConnectionMonitorDidDisconnectNotification[] = "KTNetworkConnectionMonitorDidDisconnect";

// --- the one-off test ------------------------------------------------------------------

// Whether a connection to the URL's host is possible now. interaction: the
// caller accepts a connection that needs the user first (a captive portal).
// A URL without a host answers interaction itself.
bool KTURLConnectionPossibleWithInteraction(const std::string& url, bool interaction);
bool KTURLConnectionPossible(const std::string& url);
// The same, computed on the low-priority queue; handler gets the answer on
// queue (which must outlive the call), or on the main queue.
void KTURLConnectionPossibleWithHandler(const std::string& url, std::function<void(bool)> handler,
                                        ns::Queue& queue);
void KTURLConnectionPossibleWithHandler(const std::string& url, std::function<void(bool)> handler);

namespace KT::detail {
// The decision: hasHost false when no target could be made; flags nullopt
// when they could not be read.
bool connection_possible(bool hasHost, std::optional<std::uint32_t> flags, bool interaction);
// Whether flags say "connected" for the monitor: reachable, and either no
// connection required or one made on traffic or on demand without the
// user's intervention.
bool flags_mean_connected(std::uint32_t flags);
// The reachability environment the functions above use; tests replace it.
void set_reachability_environment(std::optional<reach::Target::Environment> environment);
reach::Target::Environment reachability_environment();
} // namespace KT::detail

// --- the monitor ----------------------------------------------------------------------

class KTNetworkConnectionMonitor : public std::enable_shared_from_this<KTNetworkConnectionMonitor> {
public:
    struct Environment {
        reach::Target::Environment reachability;
        // Where the notifications go and on which queue they are posted.
        // Defaults: the default centre, the main queue.
        ns::NotificationCenter* center = nullptr;
        ns::Queue* mainQueue = nullptr;
    };

    // Made and started at once (start's result is not looked at). queue
    // runs the reachability callbacks.
    static std::shared_ptr<KTNetworkConnectionMonitor> initWithURL(const std::string& url,
                                                                   std::shared_ptr<ns::Queue> queue);
    static std::shared_ptr<KTNetworkConnectionMonitor> initWithURL(const std::string& url,
                                                                   std::shared_ptr<ns::Queue> queue,
                                                                   Environment environment);
    ~KTNetworkConnectionMonitor();

    // Watches the URL's host; false, leaving the monitor stopped, when the
    // URL has no host or nothing can be watched.
    bool start(const std::string& url, std::shared_ptr<ns::Queue> queue);
    // Ends watching; a second call does nothing.
    void stop();
    bool connected() const { return connected_.load() == 1; }
    bool isMonitoring() const { return netReachRef_ != nullptr; }

    // The process-wide monitor of the maker's web site (the setting below),
    // reporting on the main queue. Made on first use from the main thread.
    static KTNetworkConnectionMonitor& sharedConnectionMonitor();
    // The web site it watches, set before the first use; by default the
    // service host setting (KTServiceHost).
    static void setSharedURL(std::string url);
    static std::string sharedURL();

    // What the reachability callback does with new flags.
    void reachabilityChanged(std::uint32_t flags);

private:
    explicit KTNetworkConnectionMonitor(Environment environment);

    Environment env_;
    std::shared_ptr<reach::Target> netReachRef_;
    std::atomic<std::int64_t> connected_{0};
};
