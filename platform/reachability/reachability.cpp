/*
 * Works out reachability flags from a snapshot of NetworkManager's state and the kernel's routes,
 * and reports when they change. flagsFor() is the pure decision; Target::snapshot() gathers its
 * input, and both flags() and the watch thread pass through the two. The thread sleeps in poll()
 * on an eventfd, which bus signals and halt() write to, and on a netlink socket for kernel
 * changes. Each wake takes a whole new snapshot rather than reading the event. The thread owns its
 * Watcher but holds the Target only weakly, so watching does not keep a target alive.
 */
#include "platform/reachability/reachability.h"

#include "platform/dbus/bus.h"
#include "platform/foundation/queue.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace reach {

namespace {

constexpr char kNMName[] = "org.freedesktop.NetworkManager";
constexpr char kNMPath[] = "/org/freedesktop/NetworkManager";
constexpr char kNMInterface[] = "org.freedesktop.NetworkManager";
// The limit for each single property request, not for a whole snapshot.
constexpr std::chrono::milliseconds kAskLimit{500};

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Reads one netlink dump answer; calls onRoute for each route message.
// False when the kernel does not answer.
bool dumpRoutes(int family, const std::function<void(const rtmsg&, const nlmsghdr&)>& onRoute)
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    struct {
        nlmsghdr header;
        rtmsg message;
    } request{};
    // The length covers the netlink header plus the rtmsg, and it is also the number of bytes sent
    // below.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.message.rtm_family = static_cast<unsigned char>(family);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        ::close(fd);
        return false;
    }
    std::vector<char> buffer(32768);
    bool done = false, ok = true;
    // A dump can arrive as several datagrams, each holding several messages, so reading goes on
    // until NLMSG_DONE or an error. Routes seen before a failure have already been passed to
    // onRoute.
    while (!done) {
        pollfd p{fd, POLLIN, 0};
        // Keeps a silent kernel from blocking the caller: two seconds without data count as no
        // answer.
        if (::poll(&p, 1, 2000) <= 0) {
            ok = false;
            break;
        }
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                ok = false;
                done = true;
                break;
            }
            if (h->nlmsg_type == RTM_NEWROUTE && h->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg)))
                onRoute(*static_cast<const rtmsg*>(NLMSG_DATA(h)), *h);
        }
    }
    ::close(fd);
    return ok;
}

// The table field in rtmsg is only 8 bits wide, so larger table numbers come in an RTA_TABLE
// attribute. That attribute wins where present; otherwise the short field stands.
std::uint32_t routeTable(const rtmsg& route, const nlmsghdr& header)
{
    std::uint32_t table = route.rtm_table;
    int length = static_cast<int>(RTM_PAYLOAD(&header));
    for (auto* a = RTM_RTA(&route); RTA_OK(a, length); a = RTA_NEXT(a, length))
        if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(std::uint32_t))
            std::memcpy(&table, RTA_DATA(a), sizeof table);
    return table;
}

} // namespace

bool isLoopbackHost(const std::string& host)
{
    const std::string h = lower(host);
    // ".localhost" has 10 characters, so the size check demands at least one character in front of
    // it.
    if (h == "localhost" || h == "localhost." || (h.size() > 10 && h.ends_with(".localhost")))
        return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, h.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

std::uint32_t flagsFor(const std::string& host, const Snapshot& s)
{
    // Comes first because the loopback interface needs neither NetworkManager nor a route.
    if (isLoopbackHost(host))
        return Reachable | IsLocalAddress | IsDirect;
    if (!s.nmState)
        return s.defaultRoute ? std::uint32_t{Reachable} : 0u;
    switch (*s.nmState) {
    case NMStateConnectedGlobal:
        // A missing connectivity value compares unequal to the portal value, so a global
        // connection then counts as plainly reachable.
        if (s.nmConnectivity == NMConnectivityPortal)
            return Reachable | ConnectionRequired | InterventionRequired;
        return Reachable;
    case NMStateConnectedSite:
    case NMStateConnectedLocal:
        if (s.nmConnectivity == NMConnectivityPortal)
            return Reachable | ConnectionRequired | InterventionRequired;
        // NetworkManager vouches only for the local network or site here, so the routing table
        // decides whether traffic can go further.
        return s.defaultRoute ? std::uint32_t{Reachable} : 0u;
    case NMStateConnecting:
        return ConnectionRequired | TransientConnection;
    default:
        return 0;
    }
}

std::string hostOfURL(const std::string& url)
{
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return {};
    std::size_t start = scheme + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Takes the last '@', so one inside the user part does not end up in the host.
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);
    // An IPv6 literal is full of colons, so it must leave here, before the port is cut at the
    // first colon: "[::1]:80" gives "::1". Without a closing bracket there is no host.
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        return close == std::string::npos ? std::string() : authority.substr(1, close - 1);
    }
    if (const std::size_t colon = authority.find(':'); colon != std::string::npos)
        authority.erase(colon);
    return authority;
}

std::optional<bool> kernelHasDefaultRoute()
{
    bool found = false;
    bool answered = false;
    for (int family : {AF_INET, AF_INET6}) {
        // The |= asks both families even when the first has answered, and one answer is enough to
        // make the result known.
        answered |= dumpRoutes(family, [&](const rtmsg& route, const nlmsghdr& header) {
            // A prefix length of 0 matches every destination. Default routes of other types, such
            // as unreachable or blackhole, lead nowhere and do not count.
            if (route.rtm_dst_len == 0 && route.rtm_type == RTN_UNICAST && routeTable(route, header) == RT_TABLE_MAIN)
                found = true;
        });
    }
    if (!answered)
        return std::nullopt;
    return found;
}

// --- watching --------------------------------------------------------------------------

// A thread that recomputes the flags whenever it is woken: by a signal of
// NetworkManager (through the bus's thread) or by a route or link message
// of the kernel.
struct Target::Watcher {
    std::thread thread;
    // The eventfd that ends the poll() of the thread.
    int wake = -1;
    // The netlink socket for route and link changes, or -1 when the kernel is not watched.
    int kernel = -1;
    std::atomic<bool> stopping{false};
    std::vector<std::unique_ptr<dbus::Connection::Match>> matches;

    // Adds one to the eventfd counter. Several pokes before the thread reads merge into one wake,
    // which is enough because each wake looks at everything again.
    void poke()
    {
        std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }

    // Ends the thread; the thread holds the watcher until it has ended.
    void halt()
    {
        matches.clear();
        // Set before the poke, so the woken thread finds it. The poll has no time limit, so
        // without the poke the join below could wait forever.
        stopping = true;
        poke();
        if (thread.joinable()) {
            if (thread.get_id() == std::this_thread::get_id())
                thread.detach(); // the target was let go from its own watcher
            else
                thread.join();
        }
    }

    ~Watcher()
    {
        if (wake >= 0)
            ::close(wake);
        if (kernel >= 0)
            ::close(kernel);
    }
};

std::shared_ptr<Target> Target::create(const std::string& host)
{
    return create(host, Environment{});
}

std::shared_ptr<Target> Target::create(const std::string& host, Environment environment)
{
    if (host.empty())
        return nullptr;
    // The constructor is private, which rules out make_shared. The shared_ptr is required, as
    // watch() relies on weak_from_this().
    return std::shared_ptr<Target>(new Target(host, std::move(environment)));
}

Target::Target(std::string host, Environment environment) : host_(std::move(host)), env_(std::move(environment))
{
    // Filled in once here, so snapshot() can call it without a check.
    if (!env_.defaultRoute)
        env_.defaultRoute = kernelHasDefaultRoute;
}

Target::~Target()
{
    stop();
}

std::shared_ptr<dbus::Connection> Target::bus()
{
    // A bus passed in wins even when useSystemBus is false; with neither, the result is null and
    // callers go on without a bus.
    if (env_.systemBus || !env_.useSystemBus)
        return env_.systemBus;
    return dbus::Connection::shared(dbus::BusKind::system);
}

Snapshot Target::snapshot(bool* routeKnown)
{
    Snapshot s;
    if (auto connection = bus()) {
        const dbus::Reply state = connection->getProperty(kNMName, kNMPath, kNMInterface, "State", kAskLimit);
        if (state.ok())
            if (const auto v = state.arguments[0].asUInt64())
                s.nmState = static_cast<std::uint32_t>(*v);
        // Connectivity is asked for only after State was answered, so an absent NetworkManager
        // costs one wait and not two.
        if (s.nmState) {
            const dbus::Reply c = connection->getProperty(kNMName, kNMPath, kNMInterface, "Connectivity", kAskLimit);
            if (c.ok())
                if (const auto v = c.arguments[0].asUInt64())
                    s.nmConnectivity = static_cast<std::uint32_t>(*v);
        }
    }
    // Read even when NetworkManager answered, since flagsFor() needs it for the site and local
    // states.
    const auto route = env_.defaultRoute();
    if (route)
        s.defaultRoute = *route;
    // Tells "no default route" apart from "could not be read", which both leave defaultRoute
    // false.
    if (routeKnown)
        *routeKnown = route.has_value();
    return s;
}

std::optional<std::uint32_t> Target::flags()
{
    // Answers at once, without asking the bus or the kernel.
    if (isLoopbackHost(host_))
        return flagsFor(host_, {});
    bool routeKnown = false;
    const Snapshot s = snapshot(&routeKnown);
    if (!s.nmState && !routeKnown)
        return std::nullopt;
    return flagsFor(host_, s);
}

bool Target::watch(std::function<void(std::uint32_t)> callback, std::shared_ptr<ns::Queue> queue)
{
    // One watch at a time; after stop() a new one may begin.
    if (watcher_ || !callback || !queue)
        return false;
    auto w = std::make_shared<Watcher>();
    w->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w->wake < 0)
        return false;
    if (env_.watchKernel) {
        w->kernel = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        sockaddr_nl groups{};
        groups.nl_family = AF_NETLINK;
        groups.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_LINK;
        if (w->kernel >= 0 && ::bind(w->kernel, reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0) {
            ::close(w->kernel);
            // A failed bind is not fatal: the watch can still run on bus signals alone.
            w->kernel = -1;
        }
    }
    if (auto connection = bus()) {
        // The watcher owns the matches, so a strong pointer in their callback would form a cycle
        // and keep it alive.
        std::weak_ptr<Watcher> weakWatcher = w;
        auto poke = [weakWatcher](const dbus::Signal&) {
            if (auto watcher = weakWatcher.lock())
                watcher->poke();
        };
        // The rules cover NetworkManager's own signals, its property changes, and its name gaining
        // or losing an owner, which shows the service starting or stopping.
        for (dbus::MatchRule rule : {dbus::MatchRule{kNMName, kNMPath, kNMInterface, "", ""},
                                     dbus::MatchRule{kNMName, kNMPath, "org.freedesktop.DBus.Properties", "", ""},
                                     dbus::MatchRule{"org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "NameOwnerChanged", kNMName}}) {
            if (auto match = connection->addMatch(rule, poke))
                w->matches.push_back(std::move(match));
        }
    }
    if (w->kernel < 0 && w->matches.empty())
        return false;
    std::weak_ptr<Target> weak = weak_from_this();
    // Started after the socket and matches are in place, so a change during the first snapshot
    // still causes a wake.
    w->thread = std::thread([weak, raw = w, callback = std::move(callback), queue = std::move(queue)] {
        pthread_setname_np(pthread_self(), "kt.reach");
        std::optional<std::uint32_t> last;
        bool first = true;
        while (!raw->stopping.load()) {
            // The strong reference ends with this block, so a sleeping thread does not hold the
            // target. If it is the last one, the destructor runs here, and halt() detaches this
            // thread and wakes it to finish.
            if (auto self = weak.lock()) {
                const std::uint32_t now = flagsFor(self->host_, self->snapshot());
                // Wakes that leave the flags as they were post nothing. The callback runs on the
                // queue, not on this thread.
                if (first || last != now)
                    queue->async([callback, now] { callback(now); });
                last = now;
                first = false;
            }
            pollfd fds[2] = {{raw->wake, POLLIN, 0}, {raw->kernel, POLLIN, 0}};
            // The second entry is left out when there is no kernel socket. A signal interrupting
            // the wait just leads to another look.
            if (::poll(fds, raw->kernel >= 0 ? 2 : 1, -1) < 0 && errno != EINTR)
                break;
            std::uint64_t count;
            (void)!::read(raw->wake, &count, sizeof count);
            // The messages are thrown away unread, but they must be taken out, or the next poll()
            // would return at once. What arrives after this emptying wakes the thread again.
            char drain[8192];
            if (raw->kernel >= 0)
                while (::recv(raw->kernel, drain, sizeof drain, MSG_DONTWAIT) > 0) {
                }
        }
    });
    watcher_ = std::move(w);
    return true;
}

void Target::stop()
{
    if (watcher_) {
        // Waits for the thread unless called on it, so this can block while a running snapshot
        // finishes.
        watcher_->halt();
        watcher_.reset();
    }
}

} // namespace reach
