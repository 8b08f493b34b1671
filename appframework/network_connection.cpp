/*
 * Decides from reachability flags whether a URL's host can be reached, once on request or
 * continuously through a monitor. Both ways make a reach::Target from the URL's host; the one-off
 * test reads its flags directly, while the monitor has the target call back with new ones. The
 * monitor reduces them to connected or not, and a flip of that state queues a notification. The
 * environment override and the shared URL are process-wide, each under its own mutex.
 */
#include "appframework/network_connection.h"

#include "appframework/service_host.h"
#include "base/async_queue.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/notification_center.h"

#include <future>
#include <mutex>

namespace {

std::mutex environment_mutex;
std::optional<reach::Target::Environment>& environment_override()
{
    static std::optional<reach::Target::Environment> environment;
    return environment;
}

std::mutex shared_url_mutex;
std::string& shared_url()
{
    static std::string url;  // empty: the maker's service host setting
    return url;
}

} // namespace

namespace KT::detail {

bool connection_possible(bool hasHost, std::optional<std::uint32_t> flags, bool interaction)
{
    if (!hasHost)
        return interaction;
    // Flags that could not be read count as reachable with a connection required when interaction
    // is accepted, which ends in true below; otherwise they become 0, which ends in false.
    const std::uint32_t f =
        flags.value_or(interaction ? (reach::Reachable | reach::ConnectionRequired) : 0u);
    // Without interaction a required connection must come up by itself: Reachable,
    // ConnectionRequired and ConnectionOnDemand together give true, and adding
    // InterventionRequired turns that into false.
    if (!interaction && (f & reach::ConnectionRequired))
        return (f & reach::Reachable) && !(f & reach::InterventionRequired) &&
               (f & (reach::ConnectionOnTraffic | reach::ConnectionOnDemand));
    return (f & reach::Reachable) != 0;
}

// Gives the same answer as connection_possible for a host with known flags and no interaction, so
// a change to one rule concerns both.
bool flags_mean_connected(std::uint32_t f)
{
    if (!(f & reach::Reachable))
        return false;
    if (!(f & reach::ConnectionRequired))
        return true;
    return (f & (reach::ConnectionOnTraffic | reach::ConnectionOnDemand)) && !(f & reach::InterventionRequired);
}

void set_reachability_environment(std::optional<reach::Target::Environment> environment)
{
    std::lock_guard lock(environment_mutex);
    environment_override() = std::move(environment);
}

reach::Target::Environment reachability_environment()
{
    std::lock_guard lock(environment_mutex);
    return environment_override().value_or(reach::Target::Environment{});
}

} // namespace KT::detail

bool KTURLConnectionPossibleWithInteraction(const std::string& url, bool interaction)
{
    auto target = reach::Target::create(reach::hostOfURL(url), KT::detail::reachability_environment());
    if (!target)
        return KT::detail::connection_possible(false, std::nullopt, interaction);
    return KT::detail::connection_possible(true, target->flags(), interaction);
}

bool KTURLConnectionPossible(const std::string& url)
{
    return KTURLConnectionPossibleWithInteraction(url, false);
}

void KTURLConnectionPossibleWithHandler(const std::string& url, std::function<void(bool)> handler, ns::Queue& queue)
{
    // The task's future is never taken, so an exception thrown during the test stays in the task
    // and the handler is not called.
    std::packaged_task<void()> task([url, handler = std::move(handler), &queue] {
        const bool possible = KTURLConnectionPossible(url);
        queue.async([handler, possible] { handler(possible); });
    });
    KT::async::low_queue().async(std::move(task));
}

void KTURLConnectionPossibleWithHandler(const std::string& url, std::function<void(bool)> handler)
{
    KTURLConnectionPossibleWithHandler(url, std::move(handler), ns::mainQueue());
}

// --- the monitor ---------------------------------------------------------------------

KTNetworkConnectionMonitor::KTNetworkConnectionMonitor(Environment environment) : env_(std::move(environment))
{
    if (!env_.center)
        env_.center = &ns::NotificationCenter::defaultCenter();
    if (!env_.mainQueue)
        env_.mainQueue = &ns::mainQueue();
}

std::shared_ptr<KTNetworkConnectionMonitor> KTNetworkConnectionMonitor::initWithURL(const std::string& url,
                                                                                   std::shared_ptr<ns::Queue> queue)
{
    return initWithURL(url, std::move(queue), Environment{});
}

std::shared_ptr<KTNetworkConnectionMonitor> KTNetworkConnectionMonitor::initWithURL(const std::string& url,
                                                                                   std::shared_ptr<ns::Queue> queue,
                                                                                   Environment environment)
{
    // A shared_ptr must own the monitor before start runs, because start takes weak_from_this for
    // its callback; inside the constructor that reference would be empty.
    std::shared_ptr<KTNetworkConnectionMonitor> monitor(new KTNetworkConnectionMonitor(std::move(environment)));
    monitor->start(url, std::move(queue));
    return monitor;
}

KTNetworkConnectionMonitor::~KTNetworkConnectionMonitor()
{
    stop();
}

// A restart ends the earlier watch but leaves connected_ as it was, so the new host is announced
// only if its state differs from the last.
bool KTNetworkConnectionMonitor::start(const std::string& url, std::shared_ptr<ns::Queue> queue)
{
    stop();
    auto target = reach::Target::create(reach::hostOfURL(url), env_.reachability);
    if (!target)
        return false;
    // The monitor is the callback's context, not kept alive by it.
    std::weak_ptr<KTNetworkConnectionMonitor> weak = weak_from_this();
    netReachRef_ = target;
    if (!target->watch(
            [weak](std::uint32_t flags) {
                if (auto self = weak.lock())
                    self->reachabilityChanged(flags);
            },
            std::move(queue))) {
        stop();
        return false;
    }
    return true;
}

void KTNetworkConnectionMonitor::stop()
{
    if (auto target = std::move(netReachRef_))
        target->stop();
}

void KTNetworkConnectionMonitor::reachabilityChanged(std::uint32_t flags)
{
    const std::int64_t now = KT::detail::flags_mean_connected(flags) ? 1 : 0;
    // The exchange stores and compares in one atomic step, so a repeated state posts nothing. From
    // the initial 0, the states 0, 1, 1, 0 queue two posts.
    if (connected_.exchange(now) == now)
        return;
    std::weak_ptr<KTNetworkConnectionMonitor> weak = weak_from_this();
    ns::NotificationCenter* center = env_.center;
    // The notification is chosen from the state when the block runs, not when it was queued. The
    // centre is a plain pointer and must outlive the block.
    env_.mainQueue->async([weak, center] {
        auto self = weak.lock();
        if (!self)
            return;
        center->post(self->connected() ? KTNetworkConnectionMonitorDidConnectNotification
                                       : KTNetworkConnectionMonitorDidDisconnectNotification,
                     self);
    });
}

KTNetworkConnectionMonitor& KTNetworkConnectionMonitor::sharedConnectionMonitor()
{
    static const std::shared_ptr<KTNetworkConnectionMonitor> shared = [] {
        // Adapts the main queue, which is reached by reference, to the shared_ptr that start
        // takes, without owning it.
        struct MainQueue final : ns::Queue {
            void async(std::function<void()> block) override { ns::mainQueue().async(std::move(block)); }
        };
        return initWithURL(sharedURL(), std::make_shared<MainQueue>());
    }();
    return *shared;
}

void KTNetworkConnectionMonitor::setSharedURL(std::string url)
{
    std::lock_guard lock(shared_url_mutex);
    shared_url() = std::move(url);
}

std::string KTNetworkConnectionMonitor::sharedURL()
{
    {
        // Held only while the URL is copied, and released before the service host setting is read.
        std::lock_guard lock(shared_url_mutex);
        if (!shared_url().empty())
            return shared_url();
    }
    // The maker's web site is the service host setting. Reachability looks
    // at the machine's network, not at the name (only a loopback name is
    // always reachable), so without a host a reserved name that no server
    // answers stands in for it.
    const KTServiceOrigin origin = KTServiceOriginSetting();
    return origin.host.empty() ? std::string("https://service.invalid/") : origin.url("/");
}
