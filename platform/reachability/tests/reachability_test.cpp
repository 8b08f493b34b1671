// Reachability flags from a snapshot of the network, the host of a URL,
// and the kernel's default route checked against iproute2.
#include "platform/reachability/reachability.h"

#include "testing/command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace reach;

// flagsFor gets everything through its arguments, so the rows need neither a bus nor a kernel
// route, and states that are hard to reach on a real machine can be listed directly.
TEST(ReachabilityFlags, FromNetworkManagerOrTheRoutingTable)
{
    struct Case {
        const char* host;
        Snapshot snapshot;
        std::uint32_t flags;
    };
    // An absent connectivity counts like a full one when the state is ConnectedGlobal.
    // NMStateUnknown is still an answer from NetworkManager and gives 0 even with a default route;
    // only an absent state lets the route decide. The loopback rows keep their three flags
    // whatever the snapshot says, even when asleep or disconnected.
    const Case cases[] = {
        {"example.org", {NMStateConnectedGlobal, NMConnectivityFull, false}, Reachable},
        {"example.org", {NMStateConnectedGlobal, std::nullopt, false}, Reachable},
        {"example.org", {NMStateConnectedGlobal, NMConnectivityPortal, true},
         Reachable | ConnectionRequired | InterventionRequired},
        {"example.org", {NMStateConnectedSite, NMConnectivityLimited, true}, Reachable},
        {"example.org", {NMStateConnectedSite, NMConnectivityLimited, false}, 0},
        {"example.org", {NMStateConnectedLocal, NMConnectivityPortal, false},
         Reachable | ConnectionRequired | InterventionRequired},
        {"example.org", {NMStateConnecting, NMConnectivityNone, true}, ConnectionRequired | TransientConnection},
        {"example.org", {NMStateDisconnected, NMConnectivityNone, true}, 0},
        {"example.org", {NMStateAsleep, std::nullopt, true}, 0},
        {"example.org", {NMStateUnknown, std::nullopt, true}, 0},
        {"example.org", {std::nullopt, std::nullopt, true}, Reachable},
        {"example.org", {std::nullopt, std::nullopt, false}, 0},
        {"localhost", {NMStateDisconnected, NMConnectivityNone, false}, Reachable | IsLocalAddress | IsDirect},
        {"127.0.0.53", {std::nullopt, std::nullopt, false}, Reachable | IsLocalAddress | IsDirect},
        {"::1", {NMStateAsleep, std::nullopt, false}, Reachable | IsLocalAddress | IsDirect},
    };
    for (const Case& c : cases) {
        // 999 only labels the rows without a state in the failure text; flagsFor receives the
        // empty optional.
        SCOPED_TRACE(std::string(c.host) + " state " + std::to_string(c.snapshot.nmState.value_or(999)));
        EXPECT_EQ(flagsFor(c.host, c.snapshot), c.flags);
    }
}

TEST(ReachabilityHosts, LoopbackNames)
{
    const std::pair<const char*, bool> cases[] = {
        {"localhost", true},    {"LocalHost", true},      {"a.localhost", true}, {"127.0.0.1", true},
        {"127.255.0.9", true},  {"::1", true},            {"128.0.0.1", false},  {"::2", false},
        {"localhost.example", false}, {"mylocalhost", false}, {"10.0.0.1", false}, {"", false},
    };
    for (const auto& [host, loopback] : cases)
        EXPECT_EQ(isLoopbackHost(host), loopback) << host;
}

TEST(ReachabilityHosts, HostOfURL)
{
    const std::pair<const char*, const char*> cases[] = {
        {"https://example.org/path?q=1", "example.org"},
        {"https://user:pw@example.org:8443/x", "example.org"},
        {"http://[::1]:8080/", "::1"},
        {"http://127.0.0.1:5000", "127.0.0.1"},
        {"https://example.org#frag", "example.org"},
        {"file:///etc/hosts", ""},
        {"no scheme", ""},
        {"http://[::1", ""},
    };
    for (const auto& [url, host] : cases)
        EXPECT_EQ(hostOfURL(url), host) << url;
}

TEST(ReachabilityKernel, DefaultRouteAsIproute2SeesIt)
{
    const std::string v4 = velmora_test::command_output("ip -4 route show default table main 2>/dev/null");
    const std::string v6 = velmora_test::command_output("ip -6 route show default table main 2>/dev/null");
    // Without the tool both texts above are empty, which would look like a machine with no default
    // route, so the test has to skip before they are used.
    if (velmora_test::command_output("command -v ip").empty())
        GTEST_SKIP() << "iproute2 is not installed";
    // Unicast default routes only: "unreachable default ..." and the like
    // lead no packet anywhere.
    bool expected = false;
    // One matching line in either family is enough. The match is anchored at the start of the
    // line, so "default via ..." counts and "unreachable default ..." does not.
    for (const std::string& text : {v4, v6}) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("default", 0) == 0)
                expected = true;
    }
    const auto answer = kernelHasDefaultRoute();
    // An empty answer means the kernel could not be asked. It has to stop the test here, before
    // the value is dereferenced.
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, expected) << v4 << v6;
}

TEST(ReachabilityTarget, NoHostNoTarget)
{
    EXPECT_EQ(Target::create(""), nullptr);
}

TEST(ReachabilityTarget, LoopbackIsReachableWithoutAsking)
{
    Target::Environment env;
    env.useSystemBus = false;
    // Counts the calls of the route source, since the flags alone would not show whether it had
    // been consulted for a loopback host.
    int asked = 0;
    env.defaultRoute = [&]() -> std::optional<bool> {
        ++asked;
        return false;
    };
    auto target = Target::create("127.0.0.1", env);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->flags(), Reachable | IsLocalAddress | IsDirect);
    EXPECT_EQ(asked, 0);
}

TEST(ReachabilityTarget, WithoutNetworkManagerTheRoutingTableDecides)
{
    // The third pair keeps "not known" apart from "not reachable": when the route source has no
    // answer, flags() is empty and not 0.
    const std::pair<std::optional<bool>, std::optional<std::uint32_t>> cases[] = {
        {true, Reachable}, {false, 0u}, {std::nullopt, std::nullopt}};
    for (const auto& [route, flags] : cases) {
        Target::Environment env;
        env.useSystemBus = false;
        // The init-capture makes a copy under the same name, because a structured binding cannot
        // be captured directly before C++20.
        env.defaultRoute = [route = route] { return route; };
        auto target = Target::create("example.org", env);
        EXPECT_EQ(target->flags(), flags);
    }
}

} // namespace
