// The URL reachability test and the connection monitor, with the network's
// answer given by the test.
#include "appframework/network_connection.h"
#include "appframework/service_host.h"

#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "testing/run_loop_wait.h"

#include <gtest/gtest.h>

namespace {

using namespace reach;

// Checks how reachability flags turn into a yes or no, both for a single URL and for a monitor
// that posts changes. Tables of flags go straight to the decision functions; the other tests
// replace the environment so that the default route is what the test says. WithRoute does so
// through a process-wide setting, while MonitorFixture gives each monitor its own environment. The
// run loops have no threads here, so callbacks and notifications arrive only while a test turns
// the loop concerned.
TEST(URLConnectionPossible, Decision)
{
    struct Case {
        bool hasHost;
        std::optional<std::uint32_t> flags;
        bool interaction;
        bool expected;
    };
    // With a target and readable flags, Reachable is needed in every case, and accepting
    // interaction does not replace it: flags 0 with interaction give false.
    const Case cases[] = {
        // No target: the caller's own flag.
        {false, std::nullopt, true, true},
        {false, std::nullopt, false, false},
        {false, Reachable, false, false},
        // Unreadable flags.
        {true, std::nullopt, true, true},
        {true, std::nullopt, false, false},
        {true, Reachable, false, true},
        {true, 0u, true, false},
        {true, ConnectionRequired, false, false},
        // A connection set up automatically counts without interaction...
        {true, Reachable | ConnectionRequired | ConnectionOnDemand, false, true},
        {true, Reachable | ConnectionRequired | ConnectionOnTraffic, false, true},
        // ...unless it needs the user.
        {true, Reachable | ConnectionRequired | ConnectionOnDemand | InterventionRequired, false, false},
        {true, Reachable | ConnectionRequired, false, false},
        // With interaction accepted, reachable is enough.
        {true, Reachable | ConnectionRequired | InterventionRequired, true, true},
        {true, ConnectionRequired | ConnectionOnDemand, false, false},
    };
    for (const Case& c : cases) {
        // The 9999 only labels absent flags in the trace text; the function under test gets the
        // empty optional.
        SCOPED_TRACE(std::to_string(c.hasHost) + " " + std::to_string(c.flags.value_or(9999)) + " " +
                     std::to_string(c.interaction));
        EXPECT_EQ(KT::detail::connection_possible(c.hasHost, c.flags, c.interaction), c.expected);
    }
}

// The shared monitor watches the maker's web site, which is the service
// host setting; one set explicitly wins; without either, a reserved name
// that is not loopback (reachability then follows the machine's network).
TEST(NetworkConnectionMonitor, TheSharedURLIsTheServiceHostSetting)
{
    KTSetServiceOriginOverride(KTServiceOrigin{"https", "updates.test:8443"});
    // The host setting may carry a port, which is kept, and the URL ends in a slash.
    EXPECT_EQ(KTNetworkConnectionMonitor::sharedURL(), "https://updates.test:8443/");
    KTSetServiceOriginOverride(KTServiceOrigin{"https", ""});
    EXPECT_EQ(KTNetworkConnectionMonitor::sharedURL(), "https://service.invalid/");
    KTNetworkConnectionMonitor::setSharedURL("https://mirror.test/");
    EXPECT_EQ(KTNetworkConnectionMonitor::sharedURL(), "https://mirror.test/");
    // Both settings are process-wide, so they are reset here and do not carry over into later
    // tests.
    KTNetworkConnectionMonitor::setSharedURL("");
    KTSetServiceOriginOverride(std::nullopt);
}

TEST(NetworkConnectionMonitor, FlagsThatMeanConnected)
{
    // The monitor has no user to ask, so these results match the decision above without
    // interaction. A required connection counts only with ConnectionOnTraffic or
    // ConnectionOnDemand, and not with InterventionRequired. IsDirect and IsLocalAddress change
    // nothing.
    const std::pair<std::uint32_t, bool> cases[] = {
        {0, false},
        {Reachable, true},
        {Reachable | IsDirect | IsLocalAddress, true},
        {Reachable | ConnectionRequired, false},
        {Reachable | ConnectionRequired | ConnectionOnTraffic, true},
        {Reachable | ConnectionRequired | ConnectionOnDemand, true},
        {Reachable | ConnectionRequired | ConnectionOnDemand | InterventionRequired, false},
        {ConnectionRequired | ConnectionOnDemand, false},
    };
    for (const auto& [flags, connected] : cases)
        EXPECT_EQ(KT::detail::flags_mean_connected(flags), connected) << flags;
}

// Answers reachability from a route chosen by the test. With the system bus and the kernel watch
// off, the machine's real network has no say.
class WithRoute : public ::testing::Test {
protected:
    // May be called repeatedly within a test, each call replacing the environment before it. An
    // empty optional means that the route cannot be determined, which differs from false, no
    // route.
    void use(std::optional<bool> route)
    {
        Target::Environment env;
        env.useSystemBus = false;
        env.watchKernel = false;
        // The route is captured by value because the function is called after use() has returned.
        env.defaultRoute = [route] { return route; };
        KT::detail::set_reachability_environment(env);
    }
    // The environment outlives the fixture object, so without this the next test would still get
    // this test's route.
    void TearDown() override { KT::detail::set_reachability_environment(std::nullopt); }
};

TEST_F(WithRoute, URLsAnsweredFromTheNetworksState)
{
    struct Case {
        const char* url;
        std::optional<bool> route;
        bool interaction;
        bool expected;
    };
    // An unknown route leaves the decision to the interaction flag, and so does a URL without a
    // host. A route known to be absent gives false even with interaction. The loopback address
    // needs no default route, so it is reachable in spite of false.
    const Case cases[] = {
        {"https://example.org/x", true, false, true},
        {"https://example.org/x", false, false, false},
        {"https://example.org/x", false, true, false},
        {"https://example.org/x", std::nullopt, true, true}, // nothing can tell
        {"https://example.org/x", std::nullopt, false, false},
        {"http://127.0.0.1:8080/", false, false, true},
        {"file:///no/host", true, false, false},
        {"file:///no/host", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        use(c.route);
        EXPECT_EQ(KTURLConnectionPossibleWithInteraction(c.url, c.interaction), c.expected);
        // The short form takes no interaction argument and must agree with interaction false, so
        // only those rows can check it.
        if (!c.interaction) {
            EXPECT_EQ(KTURLConnectionPossible(c.url), c.expected);
        }
    }
}

TEST_F(WithRoute, TheAsynchronousFormAnswersOnTheGivenQueue)
{
    auto loop = ns::RunLoop::create();
    for (bool route : {true, false}) {
        use(route);
        std::optional<bool> answer;
        bool onLoop = false;
        KTURLConnectionPossibleWithHandler(
            "https://example.org",
            [&](bool possible) {
                // Asked inside the handler, because only there is the current thread the one that
                // delivers the answer.
                onLoop = loop->runsOnCurrentThread();
                answer = possible;
            },
            *loop);
        // The handler refers to answer and onLoop, so the turn of the loop must not end before it
        // has run.
        ASSERT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return answer.has_value(); }));
        EXPECT_EQ(*answer, route);
        EXPECT_TRUE(onLoop);
    }
}

// Gives each test its own notification centre and loops, so that the names it sees come from its
// own monitors.
class MonitorFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Names and senders are stored side by side: objects_[i] is the object that came with
        // seen_[i].
        center_.addObserver({}, nullptr, nullptr, [this](const ns::Notification& n) {
            seen_.push_back(n.name());
            objects_.push_back(n.object());
        });
    }

    // The environment points to the fixture's centre and main loop without owning them, so a
    // monitor built from it must not be used after the fixture is gone.
    KTNetworkConnectionMonitor::Environment environment(std::optional<bool> route)
    {
        KTNetworkConnectionMonitor::Environment env;
        env.reachability.useSystemBus = false;
        env.reachability.watchKernel = false;
        env.reachability.defaultRoute = [route] { return route; };
        env.center = &center_;
        env.mainQueue = main_.get();
        return env;
    }

    std::shared_ptr<ns::RunLoop> main_ = ns::RunLoop::create();
    std::shared_ptr<ns::RunLoop> callbacks_ = ns::RunLoop::create();
    ns::NotificationCenter center_;
    std::vector<std::string> seen_;
    std::vector<const void*> objects_;
};

TEST_F(MonitorFixture, PostsOnlyChanges)
{
    // Without a bus or kernel watch nothing can be watched: the monitor
    // stays stopped, and the test drives the callback itself.
    auto monitor = KTNetworkConnectionMonitor::initWithURL("https://example.org", callbacks_, environment(true));
    EXPECT_FALSE(monitor->isMonitoring());
    // The route says true, but connected() stays false until a first report has come in.
    EXPECT_FALSE(monitor->connected());

    // A null name means that no notification is expected. Reachable | IsDirect differs from the
    // flags before it but still means connected, so it posts nothing; the same holds for 0 after a
    // state that was already disconnected.
    const std::pair<std::uint32_t, const char*> steps[] = {
        {Reachable, KTNetworkConnectionMonitorDidConnectNotification},
        {Reachable | IsDirect, nullptr},
        {Reachable | ConnectionRequired, KTNetworkConnectionMonitorDidDisconnectNotification},
        {0, nullptr},
        {Reachable | ConnectionRequired | ConnectionOnDemand, KTNetworkConnectionMonitorDidConnectNotification},
    };
    std::vector<std::string> expected;
    for (const auto& [flags, posted] : steps) {
        SCOPED_TRACE(flags);
        monitor->reachabilityChanged(flags);
        EXPECT_EQ(monitor->connected(), KT::detail::flags_mean_connected(flags));
        if (posted)
            expected.push_back(posted);
        // The loop runs even where nothing is expected, so that a surplus notification would show
        // up in the comparison.
        velmora_test::runLoopFor(*main_, std::chrono::milliseconds(30));
        EXPECT_EQ(seen_, expected);
    }
    for (const void* object : objects_)
        EXPECT_EQ(object, monitor.get());
}

TEST_F(MonitorFixture, TheNotificationSaysTheStateWhenItIsPosted)
{
    auto monitor = KTNetworkConnectionMonitor::initWithURL("https://example.org", callbacks_, environment(true));
    monitor->reachabilityChanged(Reachable);
    // The main loop has not turned yet, so the first notification is still waiting when the state
    // falls back to disconnected.
    monitor->reachabilityChanged(0);
    velmora_test::runLoopFor(*main_, std::chrono::milliseconds(50));
    // Two changes, two blocks; both run after the second change.
    EXPECT_EQ(seen_, (std::vector<std::string>{KTNetworkConnectionMonitorDidDisconnectNotification,
                                               KTNetworkConnectionMonitorDidDisconnectNotification}));
}

TEST_F(MonitorFixture, AURLWithoutHostIsNeverMonitored)
{
    auto env = environment(true);
    // The kernel watch is on, so the missing host is what keeps monitoring off.
    env.reachability.watchKernel = true;
    auto monitor = KTNetworkConnectionMonitor::initWithURL("file:///x", callbacks_, env);
    EXPECT_FALSE(monitor->isMonitoring());
    // The callback loop is turned before the main loop because a report would pass from the first
    // to the second.
    velmora_test::runLoopFor(*callbacks_, std::chrono::milliseconds(50));
    velmora_test::runLoopFor(*main_, std::chrono::milliseconds(50));
    EXPECT_FALSE(monitor->connected());
    EXPECT_TRUE(seen_.empty());
}

TEST_F(MonitorFixture, WatchingTheKernelReportsTheFirstStateAtOnce)
{
    auto env = environment(true);
    env.reachability.watchKernel = true;
    auto monitor = KTNetworkConnectionMonitor::initWithURL("https://example.org", callbacks_, env);
    if (!monitor->isMonitoring())
        GTEST_SKIP() << "the kernel refused a netlink route socket";
    // Turning the callback loop is enough to change connected(); the notification needs the main
    // loop as well, hence the second wait.
    ASSERT_TRUE(velmora_test::runLoopUntil(*callbacks_, [&] { return monitor->connected(); }));
    ASSERT_TRUE(velmora_test::runLoopUntil(*main_, [&] { return !seen_.empty(); }));
    EXPECT_EQ(seen_, (std::vector<std::string>{KTNetworkConnectionMonitorDidConnectNotification}));
    monitor->stop();
    // Stopping a monitor that is already stopped must do no harm.
    monitor->stop();
    EXPECT_FALSE(monitor->isMonitoring());
}

} // namespace
