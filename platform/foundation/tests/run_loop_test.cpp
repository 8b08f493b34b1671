/*
 * Drives a run loop through posted blocks, timers and file-descriptor sources, and checks what
 * fires, in which pass and in which order. Most tests use a loop tied to a manual clock: they
 * schedule work, advance the clock, run one pass that never waits, and compare a log or counter,
 * so timing is exact and needs no sleeping. Blocks, timer callbacks and source callbacks run
 * inside a pass on the thread that runs the loop, which is why most counters are plain variables.
 * The tests that need a blocked loop start a second thread, often from a block already running in
 * the loop, and join it before reading what it wrote.
 */
#include "platform/foundation/run_loop.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/foundation/tests/run_loop_test_support.h"
#include "platform/foundation/timer.h"
#include "testing/pipe.h"
#include "testing/threads.h"

namespace {

using namespace std::chrono_literals;
using ns::Clock;
using ns::FdEvents;
using ns::RunLoop;
using ns::Timer;
using RunResult = RunLoop::RunResult;

// A loop on its own manual clock: time moves only when the test says so.
struct ManualLoop {
    // Declared before the loop because members are initialized in declaration order and the loop's
    // initializer reads this pointer. Swapping the two would pass an unconstructed pointer to
    // create.
    std::shared_ptr<ns::ManualClock> clock = ns::ManualClock::create();
    std::shared_ptr<RunLoop> loop = RunLoop::create(clock);

    // One pass that never waits.
    RunResult pass() { return loop->runOnce(0ns); }
};

using velmora_test::Pipe;

// ---------------------------------------------------------------------------
// Order of posted blocks and timers under a manual clock.

struct ScheduleItem {
    enum Kind { Post, OneShot, Repeating, Perform } kind;
    const char* label;
    int atMs;    // first fire, from the start (timers and performs)
    int everyMs; // interval of a repeating timer
};

// One row of the order table. Times count from the clock's reading before anything is scheduled,
// and the clock stays put while the items are added, so items with equal atMs are due at the very
// same instant.
struct OrderCase {
    const char* name;
    std::vector<ScheduleItem> items; // scheduled in this order, at time 0
    // Each entry is relative to the one before it and runs exactly one pass, so {0, 9, 1, 100}
    // gives passes at 0, 9, 10 and 110 ms. An entry of 0 still runs a pass.
    std::vector<int> advancesMs;     // before each pass
    const char* expected;            // labels fired per pass; "|" ends a pass
};

// GoogleTest finds this overload through the argument's namespace and prints the case name in
// failure messages instead of dumping the struct.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class RunLoopOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(RunLoopOrder, FiresInTheExpectedOrder)
{
    const OrderCase& c = GetParam();
    ManualLoop m;
    std::string log;
    const auto start = m.clock->now();
    std::vector<std::shared_ptr<Timer>> timers;
    for (const auto& item : c.items) {
        const std::string label = item.label;
        // The label is captured by value because the local string dies at the end of this
        // iteration, long before a pass runs the block. The log outlives all the passes, so a
        // reference is enough.
        auto note = [&log, label] { log += label + " "; };
        const auto at = start + std::chrono::milliseconds(item.atMs);
        switch (item.kind) {
        case ScheduleItem::Post:
            m.loop->post(note);
            break;
        // Both timer kinds share one path: only the repeats flag differs, and the one-shot rows
        // give 0 as their interval.
        case ScheduleItem::OneShot:
        case ScheduleItem::Repeating: {
            auto t = Timer::create(at, std::chrono::milliseconds(item.everyMs), item.kind == ScheduleItem::Repeating,
                                   [note](Timer&) { note(); });
            t->schedule(*m.loop);
            timers.push_back(t);
            break;
        }
        case ScheduleItem::Perform:
            ns::performAfterDelay(*m.loop, std::chrono::milliseconds(item.atMs), note);
            break;
        }
    }
    for (int ms : c.advancesMs) {
        m.clock->advance(std::chrono::milliseconds(ms));
        m.pass();
        // Written even when nothing fired, so an empty pass shows up in the comparison. "||t ||"
        // means two silent passes, one that fired t, and one more silent pass.
        log += "|";
    }
    EXPECT_EQ(log, c.expected);
}

using S = ScheduleItem;
// The last two rows pin down how repeating timers are re-armed. In the interleaving row, r and y
// are both due at 20 ms and r goes first, although r was re-armed for that time after y had been
// scheduled. In the late row, the timer is due at 10 but its first pass comes at 35: it fires
// once, not three times, and is next due at 40 rather than 45. So the pass at 39 is silent, and
// those at 40 and 50 fire.
INSTANTIATE_TEST_SUITE_P(
    Schedules, RunLoopOrder,
    testing::Values(
        OrderCase{"PostsRunFirstInFirstOut", {{S::Post, "a", 0, 0}, {S::Post, "b", 0, 0}, {S::Post, "c", 0, 0}},
                  {0}, "a b c |"},
        OrderCase{"SameDueTimeFiresInSchedulingOrder",
                  {{S::OneShot, "b", 10, 0}, {S::OneShot, "a", 10, 0}, {S::Perform, "d", 10, 0}, {S::OneShot, "c", 10, 0}},
                  {10},
                  "b a d c |"},
        OrderCase{"EarlierFireDateFirst",
                  {{S::OneShot, "late", 20, 0}, {S::Perform, "mid", 15, 0}, {S::OneShot, "early", 10, 0}},
                  {30},
                  "early mid late |"},
        OrderCase{"NothingFiresBeforeItIsDue", {{S::OneShot, "t", 10, 0}}, {0, 9, 1, 100}, "||t ||"},
        OrderCase{"PostedBlocksBeforeDueTimers", {{S::OneShot, "t", 0, 0}, {S::Post, "p", 0, 0}}, {0}, "p t |"},
        OrderCase{"ZeroDelayPerformRunsInTheFirstPass", {{S::Perform, "x", 0, 0}}, {0}, "x |"},
        OrderCase{"RepeatingInterleavesWithOneShots",
                  {{S::Repeating, "r", 10, 10}, {S::OneShot, "x", 15, 0}, {S::OneShot, "y", 20, 0}},
                  {10, 5, 5, 10},
                  "r |x |r y |r |"},
        OrderCase{"LateRepeatingTimerFiresOnceAndKeepsItsPhase",
                  {{S::Repeating, "r", 10, 10}},
                  {35, 4, 1, 10},
                  "r ||r |r |"}),
    [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// A pass runs only the blocks that were waiting when it began, so a block that keeps posting
// itself cannot hold one pass forever. The third pass times out, which shows that the inner block
// ran once and left nothing queued.
TEST(RunLoopPosting, BlockPostedFromABlockRunsInALaterPass)
{
    ManualLoop m;
    std::string log;
    m.loop->post([&] {
        log += "outer ";
        m.loop->post([&] { log += "inner "; });
    });
    EXPECT_EQ(m.pass(), RunResult::HandledSource);
    EXPECT_EQ(log, "outer ");
    EXPECT_EQ(m.pass(), RunResult::HandledSource);
    EXPECT_EQ(log, "outer inner ");
    EXPECT_EQ(m.pass(), RunResult::TimedOut);
}

// The same rule for timers. The second perform is due at once, since the clock has not moved, yet
// it must wait for the next pass; otherwise a chain of zero-delay performs would never let a pass
// end.
TEST(RunLoopPosting, TimerMadeDueByATimerFiresInALaterPass)
{
    ManualLoop m;
    std::string log;
    ns::performAfterDelay(*m.loop, 0ns, [&] {
        log += "first ";
        ns::performAfterDelay(*m.loop, 0ns, [&] { log += "second "; });
    });
    m.pass();
    EXPECT_EQ(log, "first ");
    m.pass();
    EXPECT_EQ(log, "first second ");
}

TEST(RunLoopPosting, NestedPassKeepsFirstInFirstOut)
{
    ManualLoop m;
    std::string log;
    m.loop->post([&] {
        log += "a< ";
        m.loop->post([&] { log += "d "; });
        // The nested pass must see b and c, which the outer pass has still to run, ahead of the
        // newly posted d. If the outer pass kept them to itself, the log would read "a< d >a b c".
        // Since the nested pass runs all three, the outer one has nothing left to do when a
        // returns.
        m.loop->runOnce(0ns); // a synchronous wait inside a block
        log += ">a ";
    });
    m.loop->post([&] { log += "b "; });
    m.loop->post([&] { log += "c "; });
    m.pass();
    m.pass();
    EXPECT_EQ(log, "a< b c d >a ");
}

TEST(RunLoopPosting, BlocksFromManyThreadsAllRunInOrderPerThread)
{
    auto loop = RunLoop::create(ns::ManualClock::create());
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    std::vector<std::vector<int>> seen(kThreads); // touched on the loop's thread only
    // Needs no atomic, because the posted blocks that change it all run on the thread inside run,
    // and that same thread reads it afterwards.
    int total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                loop->post([&, t, i] {
                    seen[size_t(t)].push_back(i);
                    // The 2000th block (4 threads times 500) ends the run. Counting inside the
                    // blocks, not at the post calls, means run cannot return while a block is
                    // still waiting.
                    if (++total == kThreads * kPerThread) loop->stop();
                });
            }
        });
    }
    loop->run(); // blocks in epoll between posts: the clock is manual
    for (auto& th : threads) th.join();
    EXPECT_EQ(total, kThreads * kPerThread);
    for (int t = 0; t < kThreads; ++t) {
        // A fatal assertion, because the loop below indexes kPerThread elements and would read
        // past the end of a shorter vector.
        ASSERT_EQ(seen[size_t(t)].size(), size_t(kPerThread));
        for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[size_t(t)][size_t(i)], i) << "thread " << t;
    }
}

// The exception leaves the pass through runOnce. The block that threw is gone from the queue,
// while c, which had not started, is kept: the second pass adds only "c " and does not throw
// again.
TEST(RunLoopPosting, BlockThatRaisesLeavesTheRestForTheNextPass)
{
    ManualLoop m;
    std::string log;
    m.loop->post([&] { log += "a "; });
    m.loop->post([&] { throw std::runtime_error("boom"); });
    m.loop->post([&] { log += "c "; });
    EXPECT_THROW(m.pass(), std::runtime_error);
    EXPECT_EQ(log, "a ");
    EXPECT_EQ(m.pass(), RunResult::HandledSource);
    EXPECT_EQ(log, "a c ");
}

TEST(RunLoopPosting, RunLoopIsAQueue)
{
    ManualLoop m;
    ns::Queue& q = *m.loop;
    bool ran = false;
    q.async([&] { ran = true; });
    EXPECT_FALSE(ran); // never inline
    m.pass();
    EXPECT_TRUE(ran);
}

// ---------------------------------------------------------------------------
// Running and stopping.

TEST(RunLoopRun, StopRequestedBeforeRunEndsTheNextRunAtOnce)
{
    ManualLoop m;
    m.loop->stop();
    // The distant limit makes the check strict: if the early stop were forgotten, this call would
    // block, since nothing is queued and the manual clock stands still.
    EXPECT_EQ(m.loop->runOnce(Clock::distantFuture()), RunResult::Stopped);
    // Consumed: the next pass runs normally.
    EXPECT_EQ(m.pass(), RunResult::TimedOut);
}

TEST(RunLoopRun, StopFromABlockEndsRun)
{
    ManualLoop m;
    int after = 0;
    m.loop->post([&] { m.loop->stop(); });
    m.loop->run();
    // Posted after the run has ended, so it stays queued until somebody runs the loop again. The
    // earlier stop was used up by run and does not cut the next pass short.
    m.loop->post([&] { ++after; });
    EXPECT_EQ(after, 0);
    m.pass();
    EXPECT_EQ(after, 1);
}

TEST(RunLoopRun, StopFromAnotherThreadWakesABlockedRun)
{
    ManualLoop m;
    // Read here, on the thread that will run the loop; inside the stopper the same call would give
    // the stopper's own id.
    const pid_t loopThread = ::gettid();
    // Atomic because the loop thread sets it while the stopper polls it. The two plain flags are
    // written by the stopper alone and read only after the join.
    std::atomic<bool> returned{false};
    bool waitedBeforeStop = false;
    bool wokenByStop = false;
    std::thread stopper;
    // Started from inside run; the stop comes once the loop thread sleeps
    // (waiting in epoll with nothing to do). Should the stop not wake it, a
    // posted block does, so that the test fails instead of hanging.
    m.loop->post([&] {
        stopper = std::thread([&] {
            waitedBeforeStop = velmora_test::waitUntilThreadSleeps(loopThread, 10s);
            m.loop->stop();
            // Real time, since the manual clock never moves in this test and a deadline on it
            // would never pass.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!returned.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
            wokenByStop = returned.load();
            if (!wokenByStop) m.loop->post([] {});
        });
    });
    m.loop->run();
    // Must come before the join. The stopper polls this flag, so joining first would make it wait
    // out its 10 s and report that the stop had not worked.
    returned = true;
    stopper.join();
    EXPECT_TRUE(waitedBeforeStop) << "the loop never waited: the stop did not meet a blocked run";
    EXPECT_TRUE(wokenByStop) << "run() went on waiting after stop() from another thread";
    // The run ended for the stop: a block posted now waits for the next pass.
    int after = 0;
    m.loop->post([&] { ++after; });
    EXPECT_EQ(after, 0);
    EXPECT_EQ(m.pass(), RunResult::HandledSource);
    EXPECT_EQ(after, 1);
}

// The perform and the limit fall on the same instant, 10 s from the start. The timer still has to
// fire before the run gives up, so the result is TimedOut and fired is true.
TEST(RunLoopRun, ManualClockAdvancedFromAnotherThreadEndsRunUntil)
{
    ManualLoop m;
    const auto limit = m.clock->now() + 10s;
    bool fired = false;
    ns::performAfterDelay(*m.loop, 10s, [&] { fired = true; });
    std::thread mover;
    // The thread is started from a block so that the clock moves only once runUntil is under way.
    // An advance made before the call would leave nothing to wake.
    m.loop->post([&] { mover = std::thread([&] { m.clock->advance(10s); }); });
    // Blocks without a timeout: only the advance can end it.
    EXPECT_EQ(m.loop->runUntil(limit), RunResult::TimedOut);
    mover.join();
    EXPECT_TRUE(fired);
    EXPECT_EQ(m.clock->now(), limit);
}

TEST(RunLoopRun, PassWithNothingToDoTimesOutWithoutWaiting)
{
    ManualLoop m;
    EXPECT_EQ(m.pass(), RunResult::TimedOut);
    // A limit in the past never waits either.
    EXPECT_EQ(m.loop->runUntil(m.clock->now() - 1s), RunResult::TimedOut);
}

// Uses the system clock, so the loop really sleeps. Only lower bounds are checked, because a busy
// machine may wake the thread late but the loop must not return early.
TEST(RunLoopRun, RealClockLoopSleepsUntilItsTimer)
{
    auto loop = RunLoop::create(Clock::system());
    bool fired = false;
    // Read before the timer is made: its delay counts from then, and a
    // thread put off between the two would see less than 2 ms.
    const auto before = loop->clock()->now();
    ns::performAfterDelay(*loop, 2ms, [&] {
        fired = true;
        loop->stop();
    });
    loop->run();
    EXPECT_TRUE(fired);
    EXPECT_GE(loop->clock()->now() - before, 2ms); // never fired early
    const auto limit = loop->clock()->now() + 1ms;
    // An idle pass must also last until its limit. Waking slightly too soon and reporting TimedOut
    // would break the check that follows.
    EXPECT_EQ(loop->runOnce(limit), RunResult::TimedOut);
    EXPECT_GE(loop->clock()->now(), limit);
}

TEST(RunLoopRun, RunningOnTwoThreadsAtOnceIsRefused)
{
    ManualLoop m;
    bool refused = false;
    m.loop->post([&] {
        // The thread is joined inside the block, so its attempt surely overlaps the outer pass.
        // The exception has to be caught on that thread, because one that escapes a std::thread
        // ends the process.
        std::thread([&] {
            try {
                m.loop->runOnce(0ns);
            } catch (const std::logic_error&) {
                refused = true;
            }
        }).join();
    });
    m.pass();
    EXPECT_TRUE(refused);
    // Once the first thread is done, another may run it.
    RunResult fromThread{};
    // The refusal depends on a pass being in progress and not on which thread came first, so a
    // different thread may take over once the outer pass has returned.
    std::thread([&] { fromThread = m.pass(); }).join();
    EXPECT_EQ(fromThread, RunResult::TimedOut);
}

TEST(RunLoopRun, CurrentIsOnePerThread)
{
    // Holding the loops here keeps a1 alive after its thread has ended, so a loop made later for b
    // cannot reuse its address and compare equal by accident.
    std::shared_ptr<RunLoop> a1, a2, b;
    std::thread([&] {
        a1 = RunLoop::current();
        a2 = RunLoop::current();
    }).join();
    std::thread([&] { b = RunLoop::current(); }).join();
    EXPECT_EQ(a1, a2);
    EXPECT_NE(a1, b);
    EXPECT_NE(a1, RunLoop::main());
}

// ---------------------------------------------------------------------------
// Timers.

TEST(RunLoopTimer, RepeatingTimerFiresEveryInterval)
{
    ManualLoop m;
    int fires = 0;
    auto t = Timer::scheduled(*m.loop, 850ms, true, [&](Timer&) { ++fires; });
    const auto start = m.clock->now();
    EXPECT_EQ(t->fireDate(), start + 850ms);
    EXPECT_EQ(t->interval(), 850ms);
    for (int i = 1; i <= 5; ++i) {
        m.clock->advance(850ms);
        m.pass();
        EXPECT_EQ(fires, i);
        // The next date is worked out from the schedule: after the first advance the clock stands
        // at start + 850 ms and the timer is due at start + 1700 ms.
        EXPECT_EQ(t->fireDate(), start + 850ms * (i + 1));
    }
    t->invalidate();
    m.clock->advance(850ms);
    m.pass();
    EXPECT_EQ(fires, 5);
    EXPECT_FALSE(t->isValid());
}

// The timer is already invalid when its block runs, so the block sees isValid as false. After the
// reset, the block holds the only strong reference to the payload, so an expired weak pointer
// shows that the block was freed although t still keeps the timer itself.
TEST(RunLoopTimer, OneShotInvalidatesItselfAndReleasesItsBlock)
{
    ManualLoop m;
    auto payload = std::make_shared<int>(7);
    std::weak_ptr<int> weak = payload;
    bool validInside = true;
    auto t = Timer::scheduled(*m.loop, 1s, false, [payload, &validInside](Timer& self) {
        validInside = self.isValid();
    });
    payload.reset();
    EXPECT_EQ(t->interval(), 0ns);
    m.clock->advance(1s);
    m.pass();
    EXPECT_FALSE(validInside);
    EXPECT_FALSE(t->isValid());
    EXPECT_TRUE(weak.expired());
}

TEST(RunLoopTimer, BlockHoldingItsTimerIsFreedByInvalidate)
{
    ManualLoop m;
    // The usual cycle: the timer's block keeps the object that keeps the timer.
    struct Owner {
        std::shared_ptr<Timer> timer;
    };
    auto owner = std::make_shared<Owner>();
    int fires = 0;
    // The block owns the owner, which owns the timer, which owns the block. Once the test drops
    // its own reference, nothing but invalidate can break that ring. It is called from inside the
    // block on the second fire, so the last two of the four passes find no timer.
    owner->timer = Timer::scheduled(*m.loop, 1s, true, [owner, &fires](Timer& self) {
        if (++fires == 2) self.invalidate();
    });
    std::weak_ptr<Owner> weakOwner = owner;
    std::weak_ptr<Timer> weakTimer = owner->timer;
    owner.reset();
    for (int i = 0; i < 4; ++i) {
        m.clock->advance(1s);
        m.pass();
    }
    EXPECT_EQ(fires, 2);
    EXPECT_TRUE(weakOwner.expired());
    EXPECT_TRUE(weakTimer.expired());
}

TEST(RunLoopTimer, FireDateCanPutATimerToSleepAndWakeIt)
{
    ManualLoop m;
    int fires = 0;
    auto t = Timer::scheduled(*m.loop, 1s, true, [&](Timer&) { ++fires; });
    t->setFireDate(m.clock->now() + ns::fromSeconds(3185136000.0)); // asleep
    m.clock->advance(10s);
    m.pass();
    EXPECT_EQ(fires, 0);
    // A timer put to sleep remains scheduled and still counts as the loop's next date.
    EXPECT_EQ(m.loop->nextTimerDate(), t->fireDate());

    // The clock reads 10 s here, so the timer fires at 10.5 s and is next due at 11.5 s, counted
    // from the moved date and not from the schedule it had at creation.
    t->setFireDate(m.clock->now() + 500ms);
    m.clock->advance(500ms);
    m.pass();
    EXPECT_EQ(fires, 1);
    EXPECT_EQ(t->fireDate(), m.clock->now() + 1s); // the interval counts from the new date

    // A date in the past makes it due at the next pass.
    t->setFireDate(m.clock->now() - 5s);
    // Runs without moving the clock: the date now lies 5 s in the past, which is enough to make
    // the timer due.
    m.pass();
    EXPECT_EQ(fires, 2);
}

TEST(RunLoopTimer, TimerInvalidatedByAnEarlierTimerOfThePassDoesNotFire)
{
    ManualLoop m;
    std::string log;
    std::shared_ptr<Timer> second;
    // Both timers are due at the same instant, and scheduling order puts this one first. The block
    // reaches second by reference because that timer is created only afterwards, which works as
    // nothing fires before the pass.
    Timer::scheduled(*m.loop, 1s, false, [&](Timer&) {
        log += "first ";
        second->invalidate();
    });
    second = Timer::scheduled(*m.loop, 1s, false, [&](Timer&) { log += "second "; });
    m.clock->advance(1s);
    m.pass();
    EXPECT_EQ(log, "first ");
}

TEST(RunLoopTimer, ScheduleRules)
{
    ManualLoop m;
    auto other = RunLoop::create(m.clock);
    auto t = Timer::scheduled(*m.loop, 1s, false, [](Timer&) {});
    // A timer belongs to one loop for good: scheduling it again throws, whether on the loop it
    // already has or on another one.
    EXPECT_THROW(t->schedule(*m.loop), std::logic_error);
    EXPECT_THROW(t->schedule(*other), std::logic_error);

    // An invalid timer is not added at all.
    int fires = 0;
    // Due immediately, so it would fire in the next pass if addTimer took it in. An invalid timer
    // is ignored quietly, without the exception that a second scheduling raises.
    auto dead = Timer::create(m.clock->now(), 0ns, false, [&](Timer&) { ++fires; });
    dead->invalidate();
    m.loop->addTimer(dead);
    m.pass();
    EXPECT_EQ(fires, 0);

    // A repeating interval below the minimum is raised to it.
    auto fast = Timer::create(m.clock->now(), 0ns, true, [](Timer&) {});
    EXPECT_EQ(fast->interval(), Timer::kMinimumInterval);
    fast->setTolerance(100ms);
    EXPECT_EQ(fast->tolerance(), 100ms);
}

// The exception comes out of the pass, but the timer is already set for its next date, one second
// on. A failing callback therefore neither stops a repeating timer nor makes it fire again at
// once.
TEST(RunLoopTimer, RepeatingTimerThatRaisesStaysOnItsSchedule)
{
    ManualLoop m;
    int fires = 0;
    auto t = Timer::scheduled(*m.loop, 1s, true, [&](Timer&) {
        ++fires;
        throw std::runtime_error("tick");
    });
    m.clock->advance(1s);
    EXPECT_THROW(m.pass(), std::runtime_error);
    EXPECT_TRUE(t->isValid());
    EXPECT_EQ(t->fireDate(), m.clock->now() + 1s);
    m.clock->advance(1s);
    EXPECT_THROW(m.pass(), std::runtime_error);
    EXPECT_EQ(fires, 2);
}

TEST(RunLoopTimer, CancelPerformsDropsOnlyThatTarget)
{
    ManualLoop m;
    int a = 0, b = 0, untagged = 0;
    // Targets are matched by address and not by value: both hold 0, yet being separate objects
    // they count as different targets.
    const int targetA = 0, targetB = 0;
    ns::performAfterDelay(*m.loop, 1s, [&] { ++a; }, &targetA);
    ns::performAfterDelay(*m.loop, 2s, [&] { ++a; }, &targetA);
    ns::performAfterDelay(*m.loop, 1s, [&] { ++b; }, &targetB);
    auto single = ns::performAfterDelay(*m.loop, 1s, [&] { ++untagged; });
    ns::performAfterDelay(*m.loop, 1s, [&] { ++untagged; });
    ns::cancelPerforms(*m.loop, &targetA);
    // Performs made without a target must survive this call. Two were added and one is invalidated
    // through its handle, which leaves the single untagged fire expected below.
    ns::cancelPerforms(*m.loop, nullptr); // matches nothing
    single->invalidate();
    // Two seconds, so that both performs of the first target would be due had they not been
    // cancelled.
    m.clock->advance(2s);
    m.pass();
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(untagged, 1);
}

TEST(RunLoopTimer, TimersOfAnEndedLoopAreInvalid)
{
    auto clock = ns::ManualClock::create();
    auto payload = std::make_shared<int>(1);
    std::weak_ptr<int> weak = payload;
    std::shared_ptr<Timer> t;
    {
        auto loop = RunLoop::create(clock);
        // The block takes its own copy of the payload pointer, and the reset leaves it as the only
        // strong one. When the scope ends the loop, its timers become invalid and drop their
        // blocks, even though t keeps the timer object alive.
        t = Timer::scheduled(*loop, 1s, true, [payload](Timer&) {});
        payload.reset();
    }
    EXPECT_FALSE(t->isValid());
    EXPECT_TRUE(weak.expired());
    t->setFireDate(clock->now()); // harmless
    t->invalidate();
    clock->advance(1s); // the ended loop no longer listens
}

TEST(RunLoopTimer, FireDateMovedFromAnotherThreadWakesTheLoop)
{
    ManualLoop m;
    bool fired = false;
    auto t = Timer::scheduled(*m.loop, 1h, false, [&](Timer&) {
        fired = true;
        m.loop->stop();
    });
    std::thread mover;
    // The timer is an hour away and the manual clock does not move, so the loop would sleep
    // forever unless changing the date from the other thread wakes it to look again.
    m.loop->post([&] { mover = std::thread([&] { t->setFireDate(m.clock->now()); }); });
    m.loop->run();
    mover.join();
    EXPECT_TRUE(fired);
}

// ---------------------------------------------------------------------------
// File-descriptor sources.

TEST(RunLoopSource, ReadableWhenDataArrives)
{
    ManualLoop m;
    Pipe p;
    std::string got;
    FdEvents last = FdEvents::None;
    // The callback drains the pipe, and the last pass of this test relies on that: data left
    // unread would keep the descriptor readable.
    auto source = m.loop->addSource(p.read, FdEvents::Readable, [&](FdEvents ready) {
        last = ready;
        got += p.drain();
    });
    EXPECT_EQ(source->fd(), p.read);
    EXPECT_EQ(source->events(), FdEvents::Readable);
    EXPECT_EQ(m.pass(), RunResult::TimedOut);
    EXPECT_EQ(got, "");

    p.put("abc");
    EXPECT_EQ(m.pass(), RunResult::HandledSource);
    EXPECT_EQ(got, "abc");
    EXPECT_EQ(last, FdEvents::Readable);
    EXPECT_EQ(m.pass(), RunResult::TimedOut); // drained: not reported again
}

TEST(RunLoopSource, WritableEndReportsWritable)
{
    ManualLoop m;
    Pipe p;
    int calls = 0;
    FdEvents last = FdEvents::None;
    // Declared before it is assigned so that the callback can refer to it; the reference sees the
    // real source by the time a pass calls it.
    std::shared_ptr<ns::FdSource> source;
    source = m.loop->addSource(p.write, FdEvents::Writable, [&](FdEvents ready) {
        ++calls;
        last = ready;
        // An empty pipe stays writable, so the second pass times out only because the callback has
        // switched its own events off.
        source->setEvents(FdEvents::None); // one report is enough
    });
    EXPECT_EQ(m.pass(), RunResult::HandledSource);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(last, FdEvents::Writable);
    EXPECT_EQ(m.pass(), RunResult::TimedOut);
}

TEST(RunLoopSource, DisabledSourceIsSilentUntilEnabled)
{
    ManualLoop m;
    Pipe p;
    int calls = 0;
    auto source = m.loop->addSource(p.read, FdEvents::Readable, [&](FdEvents) {
        ++calls;
        p.drain();
    });
    // Clearing the requested events is not enough for silence by itself, because epoll reports a
    // hang-up even when no events were asked for. A disabled source has to keep that back as well,
    // or a closed peer would wake the loop over and over.
    source->setEvents(FdEvents::None);
    p.put("x");
    p.closeWrite(); // not even the hang-up is reported while disabled
    EXPECT_EQ(m.pass(), RunResult::TimedOut);
    EXPECT_EQ(calls, 0);
    source->setEvents(FdEvents::Readable);
    EXPECT_EQ(m.pass(), RunResult::HandledSource);
    EXPECT_EQ(calls, 1);
}

TEST(RunLoopSource, HangupIsReported)
{
    ManualLoop m;
    Pipe p;
    FdEvents last = FdEvents::None;
    std::shared_ptr<ns::FdSource> source;
    source = m.loop->addSource(p.read, FdEvents::Readable, [&](FdEvents ready) {
        last = ready;
        source->invalidate(); // the peer is gone: stop watching
    });
    p.closeWrite();
    EXPECT_EQ(m.pass(), RunResult::HandledSource);
    // Tested as a bit, since a hang-up may arrive together with other flags.
    EXPECT_TRUE(ns::any(last & FdEvents::Hangup));
    EXPECT_FALSE(source->isValid());
    EXPECT_EQ(m.pass(), RunResult::TimedOut);
}

TEST(RunLoopSource, InvalidatedSourceIsNotCalledAndReleasesItsCallback)
{
    ManualLoop m;
    Pipe p;
    auto payload = std::make_shared<int>(1);
    std::weak_ptr<int> weak = payload;
    int calls = 0;
    auto source = m.loop->addSource(p.read, FdEvents::Readable, [&calls, payload](FdEvents) { ++calls; });
    payload.reset();
    // Data is waiting before the source is invalidated, so the silent passes below come from the
    // invalidation and not from an empty pipe. The same unread byte later triggers the new source
    // on this descriptor.
    p.put("x");
    source->invalidate();
    EXPECT_FALSE(source->isValid());
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(m.pass(), RunResult::TimedOut);
    EXPECT_EQ(calls, 0);
    source->setEvents(FdEvents::Readable); // does nothing now
    EXPECT_EQ(m.pass(), RunResult::TimedOut);
    // The descriptor is free for a new source.
    auto again = m.loop->addSource(p.read, FdEvents::Readable, [&](FdEvents) { ++calls; });
    EXPECT_EQ(m.pass(), RunResult::HandledSource);
    EXPECT_EQ(calls, 1);
}

TEST(RunLoopSource, SourceRemovedByAnotherInTheSamePassIsNotCalled)
{
    ManualLoop m;
    Pipe p1, p2;
    std::shared_ptr<ns::FdSource> s1, s2;
    int calls = 0;
    s1 = m.loop->addSource(p1.read, FdEvents::Readable, [&](FdEvents) {
        ++calls;
        s2->invalidate();
    });
    s2 = m.loop->addSource(p2.read, FdEvents::Readable, [&](FdEvents) {
        ++calls;
        s1->invalidate();
    });
    p1.put("x");
    p2.put("y");
    // Both are ready in the same epoll report; whichever runs first removes
    // the other.
    EXPECT_EQ(m.pass(), RunResult::HandledSource);
    EXPECT_EQ(calls, 1);
    // Exactly one source must remain valid, without saying which, because the order inside one
    // epoll report is not fixed.
    EXPECT_NE(s1->isValid(), s2->isValid());
}

TEST(RunLoopSource, RefusedDescriptors)
{
    ManualLoop m;
    Pipe p;
    auto first = m.loop->addSource(p.read, FdEvents::Readable, [](FdEvents) {});

    // A fatal failure inside a helper only returns from that helper. The macro stops this test as
    // well, so the checks below do not run on a loop in an unknown state.
    ASSERT_NO_FATAL_FAILURE(ns::testing::expectDescriptorRefusals(*m.loop, p));
    // The refused ones left nothing behind: the first source still works.
    EXPECT_TRUE(first->isValid());
    p.put("x");
    EXPECT_EQ(m.pass(), RunResult::HandledSource);
}

TEST(RunLoopSource, ManualClockLoopWaitsForADescriptor)
{
    ManualLoop m;
    Pipe p;
    std::string got;
    auto source = m.loop->addSource(p.read, FdEvents::Readable, [&](FdEvents) { got += p.drain(); });
    EXPECT_EQ(m.pass(), RunResult::TimedOut);
    // The bytes may arrive before or after the pass starts waiting. Both orders work, since unread
    // data stays in the pipe and makes the descriptor ready at once.
    std::thread writer([&] { p.put("late"); });
    // No limit, no timer: only the writer can end this pass.
    EXPECT_EQ(m.loop->runOnce(Clock::distantFuture()), RunResult::HandledSource);
    writer.join();
    EXPECT_EQ(got, "late");
}

} // namespace
