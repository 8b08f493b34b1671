// The Qt run loop against the run-loop contract, side by side with the
// epoll loop (the reference backend), and what only the Qt loop does: run
// inside Qt's own event loop.
#include "platform/qt/qt_run_loop.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/foundation/main_queue.h"
#include "platform/foundation/tests/run_loop_test_support.h"
#include "platform/foundation/timer.h"
#include "platform/qt/application_extensions.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "testing/pipe.h"

namespace {

using namespace std::chrono_literals;
using ns::Clock;
using ns::FdEvents;
using ns::RunLoop;
using ns::Timer;
using RunResult = RunLoop::RunResult;

// One run-loop implementation under test: make builds a fresh loop on the clock it is handed, and
// name becomes part of the test names. The contract tests see a loop only through this struct, so
// the same body runs against both backends; a test of what only the Qt loop does belongs in
// QtLoopInQt below.
struct Backend {
    const char* name;
    std::function<std::shared_ptr<RunLoop>(std::shared_ptr<Clock>)> make;
};

// A new entry is picked up by the RunLoopContract and RunLoopTimerOrder suites without further
// changes. Its name must be unique and hold only letters, digits or underscores, since GoogleTest
// makes it part of a test name.
const Backend kBackends[] = {
    {"epoll", [](std::shared_ptr<Clock> c) { return RunLoop::create(std::move(c)); }},
    {"qt", [](std::shared_ptr<Clock> c) { return ns::createQtRunLoop(std::move(c)); }},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Backend's namespace;
// without it a failure message would show the struct's raw bytes.
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

using velmora_test::Pipe;

class RunLoopContract : public testing::TestWithParam<Backend> {
protected:
    // The application has to exist before a Qt loop is made. testApplication() builds it on the
    // first call and hands back the same one afterwards.
    void SetUp() override { velmora_test::testApplication(); }

    // Time stands still on this clock until a test advances it, so what runOnce answers does not
    // depend on how fast the machine is. GoogleTest makes a new fixture for each test, so no test
    // inherits another's time.
    std::shared_ptr<ns::ManualClock> clock = ns::ManualClock::create();
    std::shared_ptr<RunLoop> manualLoop() { return GetParam().make(clock); }
    // For the tests that call run() and need real time or real threads to end it.
    std::shared_ptr<RunLoop> realLoop() { return GetParam().make(Clock::system()); }
};

INSTANTIATE_TEST_SUITE_P(Backends, RunLoopContract, testing::ValuesIn(kBackends),
                         [](const testing::TestParamInfo<Backend>& info) { return std::string(info.param.name); });

TEST_P(RunLoopContract, BlocksFromManyThreadsRunOnTheLoopThreadInOrderPerThread)
{
    auto loop = realLoop();
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    // Written without a lock: only posted blocks touch seen, total and allOnLoopThread, and the
    // contract says those run on the loop thread alone.
    std::vector<std::vector<int>> seen(kThreads);
    int total = 0;
    bool allOnLoopThread = true;
    const auto loopThread = std::this_thread::get_id();
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // t and i are copied because the poster moves on before the block runs. The rest
                // is captured by reference, which holds since this frame outlives both run() and
                // the joins.
                loop->post([&, t, i] {
                    seen[t].push_back(i);
                    allOnLoopThread = allOnLoopThread && std::this_thread::get_id() == loopThread;
                    // The 800th block (4 threads × 200) ends the loop, so a lost block shows up as
                    // a run() that does not return.
                    if (++total == kThreads * kPerThread) loop->stop();
                });
            }
        });
    }
    // Posters may already have posted before this line; those blocks have to wait in the loop and
    // still count towards the 800.
    loop->run();
    for (auto& p : posters) p.join();
    EXPECT_TRUE(allOnLoopThread);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), size_t(kPerThread)) << "thread " << t;
        for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

TEST_P(RunLoopContract, BlockPostedFromABlockRunsInALaterPass)
{
    auto loop = manualLoop();
    std::string log;
    loop->post([&] {
        log += "a";
        // Posted while a pass is under way, so it must wait for the next one. Otherwise a block
        // that keeps posting itself could hold a pass open for ever.
        loop->post([&] { log += "b"; });
    });
    EXPECT_EQ(loop->runOnce(0ns), RunResult::HandledSource);
    EXPECT_EQ(log, "a");
    EXPECT_EQ(loop->runOnce(0ns), RunResult::HandledSource);
    EXPECT_EQ(log, "ab");
    // Both blocks are used up, so a third pass has nothing to do.
    EXPECT_EQ(loop->runOnce(0ns), RunResult::TimedOut);
}

struct TimerCase {
    const char* name;
    std::vector<std::pair<const char*, int>> timers; // label, fire time in ms, scheduled in this order
    std::vector<const char*> posts;                  // posted after the timers
    // The steps add up. For NothingBeforeItIsDue, {0, 9, 1, 5} puts the clock at 0, 9, 10 and 15
    // ms; the timer due at 10 fires in the third pass only, which gives "||t||".
    std::vector<int> advancesMs;                     // one pass after each
    const char* expected;                            // "|" ends a pass
};

// Each backend is combined with each case, so 2 backends and 5 cases make 10 tests.
class RunLoopTimerOrder : public testing::TestWithParam<std::tuple<Backend, TimerCase>> {};

TEST_P(RunLoopTimerOrder, FiresInDateThenSchedulingOrder)
{
    // This suite has no SetUp of its own, so the application is made here, before the Qt loop
    // needs it.
    velmora_test::testApplication();
    const auto& [backend, c] = GetParam();
    auto clock = ns::ManualClock::create();
    auto loop = backend.make(clock);
    std::string log;
    // Taken once, before any advance, so that equal ms values give exactly equal fire dates and
    // only the scheduling order can separate them.
    const auto start = clock->now();
    std::vector<std::shared_ptr<Timer>> timers;
    for (const auto& [label, ms] : c.timers) {
        std::string l = label;
        auto t = Timer::create(start + std::chrono::milliseconds(ms), 0ns, false, [&log, l](Timer&) { log += l; });
        t->schedule(*loop);
        timers.push_back(t);
    }
    for (const char* label : c.posts) {
        std::string l = label;
        loop->post([&log, l] { log += l; });
    }
    // OnePassPerAdvance, traced: at 10 ms only a is due, giving "a|"; at 20 ms b and c are both
    // due and fire in one pass in scheduling order, giving "a|bc|".
    for (int ms : c.advancesMs) {
        clock->advance(std::chrono::milliseconds(ms));
        loop->runOnce(0ns);
        log += "|";
    }
    EXPECT_EQ(log, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, RunLoopTimerOrder,
    testing::Combine(testing::ValuesIn(kBackends),
                     testing::Values(TimerCase{"SameDateInSchedulingOrder", {{"b", 10}, {"a", 10}, {"c", 10}}, {}, {10}, "bac|"},
                                     TimerCase{"EarlierDateFirst", {{"z", 30}, {"y", 20}, {"x", 10}}, {}, {30}, "xyz|"},
                                     TimerCase{"NothingBeforeItIsDue", {{"t", 10}}, {}, {0, 9, 1, 5}, "||t||"},
                                     TimerCase{"PostedBlocksBeforeDueTimers", {{"t", 0}}, {"p", "q"}, {0}, "pqt|"},
                                     TimerCase{"OnePassPerAdvance", {{"a", 10}, {"b", 20}, {"c", 20}}, {}, {10, 10}, "a|bc|"})),
    [](const testing::TestParamInfo<std::tuple<Backend, TimerCase>>& info) {
        // Gives names such as "qt_EarlierDateFirst".
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

TEST_P(RunLoopContract, RealClockTimerFiresWhileTheLoopWaits)
{
    auto loop = realLoop();
    bool fired = false;
    auto timer = Timer::scheduled(*loop, 20ms, false, [&](Timer&) {
        fired = true;
        loop->stop();
    });
    loop->run(); // nothing else can end it
    EXPECT_TRUE(fired);
    // A timer that does not repeat becomes invalid by firing.
    EXPECT_FALSE(timer->isValid());
}

TEST_P(RunLoopContract, StopFromAnotherThreadEndsRun)
{
    auto loop = realLoop();
    std::atomic<bool> running{false};
    // Set from inside the loop, so the stopper sees true only once run() is serving blocks.
    // Stopping earlier would test a different case: a stop before the run.
    loop->post([&] { running = true; });
    std::thread stopper([&] {
        while (!running.load()) std::this_thread::yield();
        loop->stop();
    });
    loop->run();
    stopper.join();
    EXPECT_TRUE(running.load());
}

TEST_P(RunLoopContract, PipeReportsReadableThenHangup)
{
    auto loop = manualLoop();
    Pipe p;
    std::string got;
    std::vector<FdEvents> reports;
    std::shared_ptr<ns::FdSource> source;
    // The callback captures source by reference so that it can invalidate its own source. That
    // works because callbacks are served only inside a pass, and the first pass comes after the
    // assignment.
    source = loop->addSource(p.read, FdEvents::Readable, [&](FdEvents ready) {
        reports.push_back(ready);
        // Bytes left in the pipe would keep it readable, and the next pass would report it again
        // instead of timing out.
        got += p.drain();
        // Reading does not clear a hangup: the closed pipe would be reported in pass after pass.
        // Invalidating the source is what lets the last pass time out.
        if (ns::any(ready & FdEvents::Hangup)) source->invalidate();
    });
    EXPECT_EQ(loop->runOnce(0ns), RunResult::TimedOut);
    p.put("abc");
    EXPECT_EQ(loop->runOnce(0ns), RunResult::HandledSource);
    EXPECT_EQ(got, "abc");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], FdEvents::Readable);
    EXPECT_EQ(loop->runOnce(0ns), RunResult::TimedOut); // drained: not reported again

    p.closeWrite();
    EXPECT_EQ(loop->runOnce(0ns), RunResult::HandledSource);
    ASSERT_EQ(reports.size(), 2u);
    // Tested as a bit, not for equality as the first report is, because a hangup may come together
    // with Readable.
    EXPECT_TRUE(ns::any(reports[1] & FdEvents::Hangup));
    EXPECT_FALSE(source->isValid());
    EXPECT_EQ(loop->runOnce(0ns), RunResult::TimedOut);
}

TEST_P(RunLoopContract, WritableEndReportsWritable)
{
    auto loop = manualLoop();
    Pipe p;
    int calls = 0;
    FdEvents last = FdEvents::None;
    std::shared_ptr<ns::FdSource> source;
    source = loop->addSource(p.write, FdEvents::Writable, [&](FdEvents ready) {
        ++calls;
        last = ready;
        // An empty pipe stays writable, so without switching the interest off the next pass would
        // report it again.
        source->setEvents(FdEvents::None);
    });
    EXPECT_EQ(loop->runOnce(0ns), RunResult::HandledSource);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(last, FdEvents::Writable);
    EXPECT_EQ(loop->runOnce(0ns), RunResult::TimedOut);
}

TEST_P(RunLoopContract, DisabledSourceIsSilentUntilEnabled)
{
    auto loop = manualLoop();
    Pipe p;
    int calls = 0;
    auto source = loop->addSource(p.read, FdEvents::Readable, [&](FdEvents) {
        ++calls;
        p.drain();
    });
    source->setEvents(FdEvents::None);
    p.put("x");
    // Leaves both data and a hangup pending. epoll reports a hangup even when no events are asked
    // for, so a disabled source has to be kept silent about that too.
    p.closeWrite();
    EXPECT_EQ(loop->runOnce(0ns), RunResult::TimedOut);
    EXPECT_EQ(calls, 0);
    source->setEvents(FdEvents::Readable);
    EXPECT_EQ(source->events(), FdEvents::Readable);
    EXPECT_EQ(loop->runOnce(0ns), RunResult::HandledSource);
    EXPECT_EQ(calls, 1);
    source->invalidate();
}

TEST_P(RunLoopContract, InvalidatedSourceIsSilentReleasesItsCallbackAndFreesTheDescriptor)
{
    auto loop = manualLoop();
    Pipe p;
    auto payload = std::make_shared<int>(1);
    std::weak_ptr<int> weak = payload;
    int calls = 0;
    // Once payload is reset below, the callback holds the only strong reference. weak expiring
    // therefore shows that invalidate() destroyed the callback itself and did not merely stop
    // calling it.
    auto source = loop->addSource(p.read, FdEvents::Readable, [&calls, payload](FdEvents) { ++calls; });
    payload.reset();
    p.put("x");
    source->invalidate();
    EXPECT_FALSE(source->isValid());
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(loop->runOnce(0ns), RunResult::TimedOut);
    EXPECT_EQ(calls, 0);
    // The same descriptor can be added again only if the old registration is really gone. The "x"
    // was never read, so the new source is served at once and calls goes from 0 to 1.
    auto again = loop->addSource(p.read, FdEvents::Readable, [&](FdEvents) {
        ++calls;
        p.drain();
    });
    EXPECT_EQ(loop->runOnce(0ns), RunResult::HandledSource);
    EXPECT_EQ(calls, 1);
    again->invalidate();
}

TEST_P(RunLoopContract, RefusesWhatEpollRefuses)
{
    auto loop = manualLoop();
    Pipe p;
    auto first = loop->addSource(p.read, FdEvents::Readable, [&](FdEvents) { p.drain(); });
    // A fatal assertion in a helper leaves only the helper; this wrapper ends the test as well.
    ASSERT_NO_FATAL_FAILURE(ns::testing::expectDescriptorRefusals(*loop, p));
    // The refused attempts must not disturb the source already registered, which still has to
    // deliver the byte written next.
    EXPECT_TRUE(first->isValid());
    p.put("x");
    EXPECT_EQ(loop->runOnce(0ns), RunResult::HandledSource);
    first->invalidate();
}

TEST_P(RunLoopContract, DataFromAnotherThreadEndsAWaitWithoutLimit)
{
    auto loop = manualLoop();
    Pipe p;
    std::string got;
    auto source = loop->addSource(p.read, FdEvents::Readable, [&](FdEvents) { got += p.drain(); });
    EXPECT_EQ(loop->runOnce(0ns), RunResult::TimedOut);
    std::thread writer([&] { p.put("late"); });
    // The manual clock never moves here, so only the pipe can end this wait. The writer may get in
    // before the wait starts or during it; both must give HandledSource.
    EXPECT_EQ(loop->runOnce(Clock::distantFuture()), RunResult::HandledSource);
    writer.join();
    EXPECT_EQ(got, "late");
    source->invalidate();
}

TEST_P(RunLoopContract, SourceAddedOnAnotherThreadIsServedOnTheLoopThread)
{
    auto loop = manualLoop();
    Pipe p;
    std::shared_ptr<ns::FdSource> source;
    std::thread::id servedOn;
    std::thread adder([&] {
        source = loop->addSource(p.read, FdEvents::Readable, [&](FdEvents) {
            servedOn = std::this_thread::get_id();
            p.drain();
        });
        p.put("x");
    });
    // Joining first makes the adder's write to source visible here without a lock, and guarantees
    // that the byte is already in the pipe.
    adder.join();
    EXPECT_EQ(loop->runOnce(Clock::distantFuture()), RunResult::HandledSource);
    EXPECT_EQ(servedOn, std::this_thread::get_id());
    source->invalidate();
}

TEST_P(RunLoopContract, BlockThatRaisesLeavesTheRestForTheNextPass)
{
    auto loop = manualLoop();
    std::string log;
    loop->post([&] {
        log += "a";
        throw std::runtime_error("boom");
    });
    loop->post([&] { log += "b"; });
    // The exception leaves through runOnce to its caller. The block that threw is spent and the
    // one behind it stays queued, hence "ab" after the next pass and not "aab".
    EXPECT_THROW(loop->runOnce(0ns), std::runtime_error);
    EXPECT_EQ(log, "a");
    EXPECT_EQ(loop->runOnce(0ns), RunResult::HandledSource);
    EXPECT_EQ(log, "ab");
}

// ---------------------------------------------------------------------------
// The Qt loop inside Qt's own event loop.

class QtLoopInQt : public testing::Test {
protected:
    void SetUp() override { velmora_test::testApplication(); }

    // Runs Qt's event loop (not an ns run function) until done is called.
    // A broken loop would never call it: after a minute the loop is left
    // anyway, and the test fails on what did not happen instead of hanging.
    static void runQtUntilDone(const std::function<void(std::function<void()> done)>& start)
    {
        QEventLoop qtLoop;
        // With qtLoop as its context object, the timer is dropped when the loop is destroyed on
        // return, so the lambda cannot reach a dead loop.
        QTimer::singleShot(std::chrono::minutes(1), &qtLoop, [&qtLoop] {
            ADD_FAILURE() << "Qt's loop was never told to end";
            qtLoop.quit();
        });
        // quit() has no effect on a loop that is not yet running, so start must arrange for done
        // to be called later, from work the loop serves, and not call it directly.
        start([&qtLoop] { qtLoop.quit(); });
        qtLoop.exec();
    }
};

TEST_F(QtLoopInQt, TheMainRunLoopIsTheQtOne)
{
    EXPECT_TRUE(ns::isQtRunLoop(*RunLoop::main()));
    EXPECT_TRUE(ns::installQtMainRunLoop()); // again: still the Qt loop
    // Installing the Qt loop changes the main run loop only; create() still makes the epoll one.
    EXPECT_FALSE(ns::isQtRunLoop(*RunLoop::create()));
}

TEST_F(QtLoopInQt, MainQueueTimersAndSourcesRunInsideQtsLoop)
{
    auto main = RunLoop::main();
    Pipe p;
    std::vector<std::string> log;
    std::shared_ptr<ns::FdSource> source;
    std::shared_ptr<Timer> timer;
    std::thread writer;
    runQtUntilDone([&](std::function<void()> done) {
        ns::mainQueue().async([&] { log.push_back("block 1"); });
        // done is copied here and in each callback below because it is a parameter of the outer
        // lambda, which has returned by the time they run. The other captures refer to the test's
        // own locals, which live on.
        ns::mainQueue().async([&, done] {
            log.push_back(std::string("block 2 on main thread: ") + (ns::isMainThread() ? "yes" : "no"));
            timer = Timer::scheduled(*main, 5ms, false, [&, done](Timer&) {
                log.push_back("timer");
                source = main->addSource(p.read, FdEvents::Readable, [&, done](FdEvents) {
                    log.push_back("pipe: " + p.drain());
                    source->invalidate();
                    done();
                });
                // Each step starts the next (block, timer, source, thread), so the order in the
                // log is fixed although a second thread takes part.
                writer = std::thread([&] { p.put("from a thread"); });
            });
        });
    });
    writer.join();
    const std::vector<std::string> expected = {"block 1", "block 2 on main thread: yes", "timer",
                                               "pipe: from a thread"};
    EXPECT_EQ(log, expected);
}

TEST_F(QtLoopInQt, QtEventsAreDispatchedWhileAPassWaits)
{
    auto loop = ns::createQtRunLoop(Clock::system());
    bool qtTimerRan = false;
    QTimer::singleShot(0, [&] {
        qtTimerRan = true;
        loop->post([] {});
    });
    // Only the Qt timer can end this pass (through the block it posts).
    EXPECT_EQ(loop->runOnce(Clock::distantFuture()), RunResult::HandledSource);
    EXPECT_TRUE(qtTimerRan);
}

TEST_F(QtLoopInQt, AModalLoopOpenedWhileAPassWaitsStillRunsPostedBlocks)
{
    auto loop = ns::createQtRunLoop(Clock::system());
    std::vector<std::string> log;
    QTimer::singleShot(0, [&] {
        // As a modal dialog does: a deeper Qt loop inside the pass's wait.
        QEventLoop modal;
        // If this fallback fires, the log lacks its first entry and the comparison fails.
        QTimer::singleShot(std::chrono::minutes(1), &modal, [&modal] { modal.quit(); }); // a broken loop fails, not hangs
        // Posted while the outer pass is still on the stack. Its entry coming before "modal loop
        // ended" shows that the inner loop served it, not a later pass.
        loop->post([&] {
            log.push_back("block inside the modal loop");
            modal.quit();
        });
        modal.exec();
        log.push_back("modal loop ended");
    });
    loop->runOnce(Clock::distantFuture());
    const std::vector<std::string> expected = {"block inside the modal loop", "modal loop ended"};
    EXPECT_EQ(log, expected);
}

TEST_F(QtLoopInQt, ManualClockAdvancedFromAnotherThreadFiresTheTimer)
{
    auto clock = ns::ManualClock::create();
    auto loop = ns::createQtRunLoop(clock);
    bool fired = false;
    std::thread mover;
    runQtUntilDone([&](std::function<void()> done) {
        // An hour on the manual clock: real time cannot make the timer due, so the advance from
        // the other thread has to wake Qt's loop as well.
        Timer::scheduled(*loop, std::chrono::hours(1), false, [&, done](Timer&) {
            fired = true;
            done();
        });
        mover = std::thread([&] { clock->advance(std::chrono::hours(1)); });
    });
    mover.join();
    EXPECT_TRUE(fired);
}

TEST_F(QtLoopInQt, BlockThatRaisesUnderQtsLoopIsReportedAndTheLoopGoesOn)
{
    auto loop = ns::createQtRunLoop(Clock::system());
    bool laterRan = false;
    // Under Qt's loop there is no runOnce caller to receive the exception, so the test looks for
    // its message on stderr and expects the second block to run regardless.
    testing::internal::CaptureStderr();
    runQtUntilDone([&](std::function<void()> done) {
        loop->post([] { throw std::runtime_error("disk vanished"); });
        loop->post([&, done] {
            laterRan = true;
            done();
        });
    });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(laterRan);
    EXPECT_NE(err.find("disk vanished"), std::string::npos) << err;
}

// ---------------------------------------------------------------------------
// Waiting in the event loop.

class WaitInEventLoop : public QtLoopInQt {};

TEST_F(WaitInEventLoop, DispatchesEventsAndPostedBlocksUntilTheTimeHasPassed)
{
    bool qtEvent = false;
    bool block = false;
    QTimer::singleShot(0, [&] { qtEvent = true; });
    ns::mainQueue().async([&] { block = true; });
    const auto start = std::chrono::steady_clock::now();
    ns::waitInEventLoopFor(0.05);
    // Only a lower bound is checked, since a busy machine may overrun the 0.05 s.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_TRUE(qtEvent);
    EXPECT_TRUE(block);
}

TEST_F(WaitInEventLoop, EndsEarlyOnceAskedTo)
{
    bool done = false;
    QTimer::singleShot(0, [&] { done = true; });
    ns::waitInEventLoopFor(3600, [&] { return done; }); // only the answer can end it
    EXPECT_TRUE(done);
}

TEST_F(WaitInEventLoop, NoTimeMeansNoEvents)
{
    // NaN is listed because every ordered comparison with it is false: a plain "seconds <= 0"
    // check would let it through.
    for (double seconds : {0.0, -1.0, std::nan("")}) {
        bool dispatched = false;
        QTimer::singleShot(0, [&] { dispatched = true; });
        ns::waitInEventLoopFor(seconds);
        EXPECT_FALSE(dispatched) << seconds;
        QCoreApplication::processEvents(); // let this round's timer go before the next
        // Shows that the timer was pending all along, so the false above means that the wait
        // dispatched nothing.
        EXPECT_TRUE(dispatched) << seconds;
    }
}

TEST_F(WaitInEventLoop, ServesTheMainLoopEvenInsideAPassThatWaits)
{
    auto main = RunLoop::main();
    std::vector<std::string> log;
    QTimer::singleShot(0, [&] {
        ns::mainQueue().async([&] { log.push_back("block"); });
        // Runs inside the wait of main's own pass, so the main queue has to be served one level
        // deeper for "block" to come before "wait over".
        ns::waitInEventLoopFor(0.02);
        log.push_back("wait over");
        main->post([] {}); // ends the pass below
    });
    main->runOnce(Clock::distantFuture());
    const std::vector<std::string> expected = {"block", "wait over"};
    EXPECT_EQ(log, expected);
}

} // namespace
