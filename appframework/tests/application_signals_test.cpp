// Signal observers: signals sent to this process reach their observers on
// the main run loop, the latest registration first.
#include "appframework/application.h"
#include "appframework/tests/application_test_support.h"
#include "base/async_queue.h"
#include "base/run_tool.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/run_loop.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

// The signals of these tests are blocked before any thread of the test
// program starts (threads inherit the mask), so that they wait for the
// signalfd instead of ending the process.
const bool kSignalsBlocked = KTApplication::blockSignals({SIGUSR1, SIGUSR2, SIGHUP});

using Calls = std::vector<std::string>;

// Runs the main run loop until done() holds. The limit only keeps a broken
// build from hanging the run; nothing is timed.
template <class Done>
bool runMainLoopUntil(Done done)
{
    auto loop = ns::RunLoop::main();
    const auto giveUp = loop->clock()->now() + std::chrono::seconds(60);
    while (!done()) {
        if (loop->clock()->now() >= giveUp)
            return false;
        loop->runOnce(giveUp);
    }
    return true;
}

// Runs what the main run loop holds now: a block posted last runs after
// everything posted before it.
void drainMainQueue()
{
    bool marker = false;
    ns::mainQueue().async([&] { marker = true; });
    runMainLoopUntil([&] { return marker; });
}

bool pending(int signo)
{
    sigset_t set;
    sigemptyset(&set);
    sigpending(&set);
    return sigismember(&set, signo) == 1;
}

class SignalObservers : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kSignalsBlocked);
        ASSERT_TRUE(ns::isMainThread());
        app = KTApplication::create<appbase_test::RecordingApp>();
    }
    void TearDown() override
    {
        for (const void* observer : observers)
            app->removeObserver(observer, std::nullopt, -1);
    }

    // An observer that appends its name to calls.
    void observe(const int* who, const char* name, const char* selector, int signo)
    {
        observers.push_back(who);
        app->addObserver(who, selector, [this, name](int s) { calls.push_back(std::string(name) + ":" + std::to_string(s)); },
                         signo);
    }

    std::shared_ptr<KTApplication> app;
    std::vector<const void*> observers;
    Calls calls;
    int a = 0, b = 0, c = 0;
};

TEST_F(SignalObservers, LaterRegistrationsAreCalledFirstOnTheRunLoop)
{
    observe(&a, "a", "sig:", SIGUSR1);
    observe(&b, "b", "sig:", SIGUSR1);
    observe(&c, "c", "sig:", SIGHUP); // another signal: not called for SIGUSR1

    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    // Nothing runs inside the signal: delivery waits for the run loop.
    EXPECT_TRUE(calls.empty());
    ASSERT_TRUE(runMainLoopUntil([&] { return calls.size() >= 2; }));
    EXPECT_EQ(calls, (Calls{"b:" + std::to_string(SIGUSR1), "a:" + std::to_string(SIGUSR1)}));
    EXPECT_FALSE(pending(SIGUSR1));
}

TEST_F(SignalObservers, ThreeObserversOfHangupInReverseOrder)
{
    observe(&a, "a", "hup:", SIGHUP);
    observe(&b, "b", "hup:", SIGHUP);
    observe(&c, "c", "hup:", SIGHUP);
    ASSERT_EQ(::raise(SIGHUP), 0);
    ASSERT_TRUE(runMainLoopUntil([&] { return calls.size() >= 3; }));
    const std::string n = std::to_string(SIGHUP);
    EXPECT_EQ(calls, (Calls{"c:" + n, "b:" + n, "a:" + n}));
}

TEST_F(SignalObservers, AnEqualEntryIsAddedOnceAndSelectorsTellEntriesApart)
{
    observe(&a, "a1", "first:", SIGUSR1);
    observe(&a, "a1-again", "first:", SIGUSR1); // equal (observer, selector): ignored
    observe(&a, "a2", "second:", SIGUSR1);
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    ASSERT_TRUE(runMainLoopUntil([&] { return calls.size() >= 2; }));
    drainMainQueue();
    const std::string n = std::to_string(SIGUSR1);
    EXPECT_EQ(calls, (Calls{"a2:" + n, "a1:" + n}));
}

TEST_F(SignalObservers, RemovalBySelectorByObserverAndForEverySignal)
{
    observe(&a, "a-first", "first:", SIGUSR1);
    observe(&a, "a-second", "second:", SIGUSR1);
    observe(&b, "b-usr1", "sig:", SIGUSR1);
    observe(&b, "b-hup", "sig:", SIGHUP);
    observe(&c, "c-usr1", "sig:", SIGUSR1); // the witness that delivery happened
    observe(&c, "c-hup", "sig:", SIGHUP);

    app->removeObserver(&a, std::string("first:"), SIGUSR1); // only that selector
    app->removeObserver(&b, std::nullopt, -1);                 // b everywhere
    app->removeObserver(&c, std::nullopt, SIGHUP);             // c for one signal

    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    ASSERT_TRUE(runMainLoopUntil([&] { return calls.size() >= 2; }));
    drainMainQueue();
    EXPECT_EQ(calls, (Calls{"c-usr1:" + std::to_string(SIGUSR1), "a-second:" + std::to_string(SIGUSR1)}));
    // SIGHUP had no observer left; it was read (and dropped) all the same.
    EXPECT_FALSE(pending(SIGHUP));
}

TEST_F(SignalObservers, AnObserverMayRemoveAnotherDuringDelivery)
{
    observe(&a, "a", "sig:", SIGUSR1);
    observers.push_back(&b);
    app->addObserver(&b, "remover:", [&](int) {
        calls.push_back("b");
        app->removeObserver(&a, std::nullopt, SIGUSR1);
    }, SIGUSR1);
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    ASSERT_TRUE(runMainLoopUntil([&] { return !calls.empty(); }));
    drainMainQueue();
    // The delivery in progress still calls a; the next one does not.
    EXPECT_EQ(calls, (Calls{"b", "a:" + std::to_string(SIGUSR1)}));
    calls.clear();
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    ASSERT_TRUE(runMainLoopUntil([&] { return !calls.empty(); }));
    drainMainQueue();
    EXPECT_EQ(calls, (Calls{"b"}));
}

TEST_F(SignalObservers, DisabledDeliveryLeavesSignalsWaitingInTheKernel)
{
    observe(&a, "a", "sig:", SIGUSR1);
    ASSERT_TRUE(app->disableSignals());
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    drainMainQueue();
    ns::RunLoop::main()->runOnce(ns::Clock::duration::zero());
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(pending(SIGUSR1)) << "the signal waits, neither lost nor delivered";

    ASSERT_TRUE(app->enableSignals());
    ASSERT_TRUE(runMainLoopUntil([&] { return !calls.empty(); }));
    EXPECT_EQ(calls, (Calls{"a:" + std::to_string(SIGUSR1)}));
    EXPECT_FALSE(pending(SIGUSR1));
}

TEST_F(SignalObservers, AddingAnObserverBlocksTheSignalInTheCallingThread)
{
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ASSERT_FALSE(pending(SIGUSR2));
    // Unblocked in this thread only, for the moment of the check (the other
    // threads keep it blocked, so nothing can be lost meanwhile).
    ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr), 0);
    observe(&a, "a", "sig:", SIGUSR2);
    sigset_t now;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &now), 0);
    EXPECT_EQ(sigismember(&now, SIGUSR2), 1);
    ::pthread_sigmask(SIG_BLOCK, &usr2, nullptr); // as it was, whatever happened
    ASSERT_EQ(::raise(SIGUSR2), 0);
    ASSERT_TRUE(runMainLoopUntil([&] { return !calls.empty(); }));
    EXPECT_EQ(calls, (Calls{"a:" + std::to_string(SIGUSR2)}));
}

TEST_F(SignalObservers, ObserversCanTerminateTheRun)
{
    struct HangupApp : appbase_test::RecordingApp {
        void applicationDidFinishLaunching(const ns::Notification* n) override
        {
            KTApplication::applicationDidFinishLaunching(n);
            addObserver(this, "terminate:", [this](int) { terminate(); }, SIGHUP);
            ::kill(::getpid(), SIGHUP);
        }
    };
    auto hangup = KTApplication::create<HangupApp>();
    observers.push_back(hangup.get());
    KTApplication::setArguments({"prog"});
    hangup->run(); // returns once the observer has terminated it
    EXPECT_EQ(hangup->exits, std::vector<int>{0});
    hangup->removeObserver(hangup.get(), std::nullopt, -1);
}

// --- disable / enable counting ---------------------------------------------------------

struct CountStep {
    char op;          // 'd' disableSignals, 'e' enableSignals
    bool returns;     // what the call returns
    bool delivering;  // deliverSignals() afterwards
};

struct CountCase {
    const char* what;
    std::vector<CountStep> steps;
};

const CountCase kCountCases[] = {
    {"one disable, one enable", {{'d', true, false}, {'e', true, true}}},
    {"two disables need two enables",
     {{'d', true, false}, {'d', false, false}, {'e', false, false}, {'e', true, true}}},
    {"three deep", {{'d', true, false}, {'d', false, false}, {'d', false, false}, {'e', false, false},
                    {'e', false, false}, {'e', true, true}}},
    {"an unmatched enable is not banked",
     {{'e', false, true}, {'e', false, true}, {'d', true, false}, {'e', true, true}}},
    {"off again after a full round", {{'d', true, false}, {'e', true, true}, {'d', true, false}, {'e', true, true}}},
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.what; }

class SignalCounting : public ::testing::TestWithParam<CountCase> {};

TEST_P(SignalCounting, FollowsTheCount)
{
    auto app = KTApplication::create<appbase_test::RecordingApp>();
    EXPECT_TRUE(app->deliverSignals());
    int step = 0;
    for (const auto& s : GetParam().steps) {
        const bool returned = s.op == 'd' ? app->disableSignals() : app->enableSignals();
        EXPECT_EQ(returned, s.returns) << GetParam().what << ", step " << step;
        EXPECT_EQ(app->deliverSignals(), s.delivering) << GetParam().what << ", step " << step;
        ++step;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SignalCounting, ::testing::ValuesIn(kCountCases));

TEST(SignalCountingSetter, SetDeliverSignalsCountsLikeTheCalls)
{
    auto app = KTApplication::create<appbase_test::RecordingApp>();
    app->setDeliverSignals(false);
    app->setDeliverSignals(false);
    app->setDeliverSignals(true);
    EXPECT_FALSE(app->deliverSignals());
    app->setDeliverSignals(true);
    EXPECT_TRUE(app->deliverSignals());
}

// --- proxies ------------------------------------------------------------------------------

TEST_F(SignalObservers, AProxyRunsItsHandlerOnTheMainQueueByDefault)
{
    std::vector<std::pair<int, bool>> handled; // signal, on the main thread
    auto proxy = app->addObserverForSignal(SIGUSR1, nullptr, [&](int s) { handled.emplace_back(s, ns::isMainThread()); });
    ASSERT_TRUE(proxy);
    observe(&a, "witness", "sig:", SIGUSR1);
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    // The witness, registered later, is called first; the proxy's handler
    // was handed to the main queue and runs in a later pass.
    ASSERT_TRUE(runMainLoopUntil([&] { return !calls.empty(); }));
    EXPECT_TRUE(handled.empty());
    ASSERT_TRUE(runMainLoopUntil([&] { return !handled.empty(); }));
    EXPECT_EQ(handled, (std::vector<std::pair<int, bool>>{{SIGUSR1, true}}));
    app->removeObserverForSignal(SIGUSR1, proxy);
}

TEST_F(SignalObservers, AProxyRunsItsHandlerOnItsQueue)
{
    KT::async::queue queue("com.kestrunelabs.test.signals", true, KT::async::priority_default);
    std::promise<std::pair<int, bool>> handled;
    auto done = handled.get_future();
    std::atomic<bool> set{false};
    auto proxy = app->addObserverForSignal(SIGHUP, &queue, [&](int s) {
        if (!set.exchange(true))
            handled.set_value({s, ns::isMainThread()});
        ns::RunLoop::main()->post([] {}); // wakes the waiting test
    });
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    ASSERT_TRUE(runMainLoopUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(done.get(), (std::pair<int, bool>{SIGHUP, false}));
    app->removeObserverForSignal(SIGHUP, proxy);
    queue.wait();
}

TEST_F(SignalObservers, TheTableKeepsAProxyUntilItIsRemoved)
{
    int handled = 0;
    auto proxy = app->addObserverForSignal(SIGUSR1, nullptr, [&](int) { ++handled; });
    std::weak_ptr<KTSignalProxy> weak = proxy;
    proxy.reset();
    ASSERT_FALSE(weak.expired()) << "registered proxies are owned by the table";

    observe(&a, "witness", "sig:", SIGUSR1);
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    ASSERT_TRUE(runMainLoopUntil([&] { return handled == 1; }));

    app->removeObserverForSignal(SIGUSR1, weak.lock());
    EXPECT_TRUE(weak.expired());
    calls.clear();
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    ASSERT_TRUE(runMainLoopUntil([&] { return !calls.empty(); }));
    drainMainQueue();
    EXPECT_EQ(handled, 1) << "a removed proxy is not called";

    // Something that is not a proxy is ignored.
    app->addObserverForSignal(SIGUSR1, std::shared_ptr<KTSignalProxy>());
    app->removeObserverForSignal(SIGUSR1, std::shared_ptr<KTSignalProxy>());
}

TEST_F(SignalObservers, AGivenProxyCanBeAddedAndRemoved)
{
    int handled = 0;
    auto proxy = KTSignalProxy::create([&](int s) { handled += s; });
    app->addObserverForSignal(SIGHUP, proxy);
    app->addObserverForSignal(SIGHUP, proxy); // once only
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    ASSERT_TRUE(runMainLoopUntil([&] { return handled != 0; }));
    drainMainQueue();
    EXPECT_EQ(handled, SIGHUP);
    app->removeObserverForSignal(SIGHUP, proxy);
    EXPECT_EQ(proxy.use_count(), 1);
}

} // namespace

namespace {

// A signal sent to the process goes to any thread that does not block it.
// Blocked first thing in main, the observed signals stay blocked in every
// thread started afterwards (the trace writer, queue workers), so each one
// waits for the observers; blocked only when the observer is added, after
// other threads started, the first one ends the process. A held signal
// nobody observes still does what it would have done unblocked.
TEST(SignalBlocking, SignalsBlockedBeforeTheFirstThreadAllReachTheirObservers)
{
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        KT::tool_end end;
        int status;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"blocked before the threads start", {"held", "300"}, KT::tool_end::exited, 0, "seen 300\n"},
        {"blocked when observed, after the threads started", {"late", "300"}, KT::tool_end::signaled, 128 + SIGUSR1,
         ""},
        {"held and never observed", {"unobserved"}, KT::tool_end::signaled, 128 + SIGTERM, ""},
    };
    for (const auto& c : cases) {
        ns::Data output;
        KT::tool_options options;
        options.time_limit = 120; // only so that a broken build fails instead of hanging
        const auto result = KT::run_tool(VELMORA_SIGNAL_PROBE, c.arguments, {}, &output, nullptr, options);
        EXPECT_EQ(result.end, c.end) << c.what;
        EXPECT_EQ(result.status, c.status) << c.what;
        if (c.end == KT::tool_end::exited) { EXPECT_EQ(std::string(output.view()), c.output) << c.what; }
    }
}

// A held signal that ends the process (a session's SIGTERM at log-out) runs
// no exit handler: the trace log's records still in memory are written
// before it does what it would have done.
TEST(SignalBlocking, AHeldSignalThatEndsTheProcessWritesItsTraceLogFirst)
{
    velmora_test::ScratchDir dir("signal-log");
    const std::string log = dir.file("probe.tlg");
    KT::tool_options options;
    options.time_limit = 120;
    const auto result = KT::run_tool(VELMORA_SIGNAL_PROBE, {"unobserved", log}, {}, nullptr, nullptr, options);
    EXPECT_EQ(result.end, KT::tool_end::signaled);
    EXPECT_EQ(result.status, 128 + SIGTERM);
    // The record keeps its format text as written.
    EXPECT_NE(velmora_test::readFile(log).find("the last record before SIGTERM"), std::string::npos);
}

} // namespace
