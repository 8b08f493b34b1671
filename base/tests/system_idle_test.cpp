// The idle monitor, driven by a fake idle-time source on a manual clock:
// time moves from one timer date to the next, so every notification is
// seen at the exact moment the monitor posts it.
#include "base/system_idle.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/fs_test_support.h"
#include "base/tests/trace_capture.h"
#include "platform/foundation/timer.h"

namespace {

using namespace std::chrono_literals;
using Clock = ns::Clock;

// Idle time = the clock's time since the last input, or unknown.
class FakeIdleSource final : public KTIdleTimeSource {
public:
    explicit FakeIdleSource(std::shared_ptr<ns::ManualClock> clock) : clock_(std::move(clock))
    {
        lastInput_ = clock_->now().time_since_epoch().count();
    }

    std::optional<std::int64_t> idleNanoseconds() override
    {
        ++calls;
        if (unknown)
            return std::nullopt;
        return clock_->now().time_since_epoch().count() - lastInput_.load();
    }

    void input() { lastInput_ = clock_->now().time_since_epoch().count(); }
    // As if the last input was `ago` before now.
    void inputAgo(Clock::duration ago) { lastInput_ = (clock_->now() - ago).time_since_epoch().count(); }

    std::atomic<int> calls{0};
    std::atomic<bool> unknown{false};

private:
    std::shared_ptr<ns::ManualClock> clock_;
    std::atomic<std::int64_t> lastInput_{0};
};

struct Seen {
    std::string name;
    std::optional<std::uint64_t> interval;
    Clock::duration at;  // since the test began
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s)
{
    return os << s.name << "(" << (s.interval ? std::to_string(*s.interval) : "-") << ") at "
              << std::chrono::duration<double>(s.at).count() << "s";
}

Seen idle(std::uint64_t interval, Clock::duration at) { return {KTSystemDidIdleNotification, interval, at}; }
Seen active(Clock::duration at) { return {KTSystemDidActivateNotification, std::nullopt, at}; }

class IdleMonitor : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock = ns::ManualClock::create();
        start = clock->now();
        source = std::make_shared<FakeIdleSource>(clock);
        mainLoop = ns::RunLoop::create(clock);
        tapLoop = ns::RunLoop::create(clock);
        monitor = KTSystemIdle::create({source, mainLoop, &center, tapLoop});
        activateToken = center.addObserver(KTSystemDidActivateNotification, nullptr, nullptr,
                                           [this](const ns::Notification& n) { record(n); });
    }

    void TearDown() override { monitor.reset(); }

    void record(const ns::Notification& n)
    {
        std::lock_guard lock(mutex);
        seen.push_back({n.name(), KTSystemIdle::intervalOfNotification(n), clock->now() - start});
    }

    ns::NotificationCenter::ObserverToken observe(double seconds)
    {
        return monitor->addObserver(nullptr, [this](const ns::Notification& n) { record(n); }, seconds);
    }

    // Runs both loops until nothing is due or posted at the current moment.
    // A timer that fires on one loop may post to the other, which a pass
    // reports as timed out: only two quiet passes in a row are the end.
    void pump()
    {
        int quiet = 0;
        for (int pass = 0; pass < 1000; ++pass) {
            const auto a = tapLoop->runOnce(0ns);
            const auto b = mainLoop->runOnce(0ns);
            const auto now = clock->now();
            if (a == ns::RunLoop::RunResult::TimedOut && b == ns::RunLoop::RunResult::TimedOut &&
                tapLoop->nextTimerDate() > now && mainLoop->nextTimerDate() > now) {
                if (++quiet == 2)
                    return;
            } else {
                quiet = 0;
            }
        }
        FAIL() << "the loops never settle";
    }

    // Moves the clock to `at` (since the test began), stopping at every
    // timer date on the way.
    void runUntil(Clock::duration at)
    {
        const auto target = start + at;
        pump();
        while (clock->now() < target) {
            const auto next = std::min({tapLoop->nextTimerDate(), mainLoop->nextTimerDate(), target});
            clock->advanceTo(std::max(next, clock->now()));
            pump();
        }
    }

    std::vector<Seen> notifications()
    {
        std::lock_guard lock(mutex);
        return seen;
    }

    std::shared_ptr<ns::ManualClock> clock;
    Clock::time_point start;
    std::shared_ptr<FakeIdleSource> source;
    std::shared_ptr<ns::RunLoop> mainLoop;
    std::shared_ptr<ns::RunLoop> tapLoop;
    ns::NotificationCenter center;
    std::shared_ptr<KTSystemIdle> monitor;
    ns::NotificationCenter::ObserverToken activateToken;
    std::mutex mutex;
    std::vector<Seen> seen;
};

TEST_F(IdleMonitor, IdleIsPostedWhenTheIntervalIsReached)
{
    observe(60);
    runUntil(10s);
    source->input();  // the last input, at 10 s
    runUntil(200s);
    // At 61 s the user has been away 51 s; the timer comes back at 70 s.
    EXPECT_EQ(notifications(), (std::vector<Seen>{idle(60, 70s)}));
    EXPECT_TRUE(monitor->isIdle());
    EXPECT_TRUE(monitor->isPolling());
}

TEST_F(IdleMonitor, ActivityIsNoticedWithinOnePollPeriod)
{
    observe(60);
    runUntil(200s);
    ASSERT_EQ(notifications(), (std::vector<Seen>{idle(60, 61s)}));
    source->input();  // at 200 s
    runUntil(250s);
    const auto all = notifications();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].name, KTSystemDidActivateNotification);
    EXPECT_FALSE(all[1].interval);
    EXPECT_GE(all[1].at, 200s);
    EXPECT_LE(all[1].at, 200s + KTSystemIdle::kPollPeriod);
    EXPECT_FALSE(monitor->isIdle());
    EXPECT_FALSE(monitor->isPolling());
}

TEST_F(IdleMonitor, NothingPollsWhileTheUserIsActive)
{
    observe(60);
    runUntil(1s);
    const int before = source->calls.load();
    // The user types every 10 s: only the interval timer asks, once per
    // period (at 61 s and 122 s), never the tap.
    for (int t = 10; t <= 150; t += 10) {
        runUntil(std::chrono::seconds(t));
        source->input();
    }
    runUntil(155s);
    EXPECT_EQ(source->calls.load() - before, 2);
    EXPECT_FALSE(monitor->isPolling());
    EXPECT_TRUE(notifications().empty());
}

TEST_F(IdleMonitor, SeveralIntervalsThenActivityRestartsEveryTimer)
{
    // One observer hears every registered interval, told apart by the object.
    observe(60);
    monitor->registerInterval(300);
    runUntil(400s);
    source->input();  // at 400 s
    runUntil(401s);
    auto all = notifications();
    ASSERT_EQ(all.size(), 3u) << ::testing::PrintToString(all);
    const Clock::duration back = all[2].at;
    EXPECT_EQ(all[0], idle(60, 61s));
    EXPECT_EQ(all[1], idle(300, 301s));
    EXPECT_EQ(all[2], active(back));
    EXPECT_LE(back, 400s + KTSystemIdle::kPollPeriod);

    runUntil(back + 400s);
    all = notifications();
    // Both timers begin a whole period again from the moment activity was seen.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[3], idle(60, back + 61s));
    EXPECT_EQ(all[4], idle(300, back + 301s));
}

TEST_F(IdleMonitor, ActivateOnlyFollowsAReachedInterval)
{
    observe(30);
    for (int t = 5; t <= 100; t += 5) {
        runUntil(std::chrono::seconds(t));
        source->input();
    }
    runUntil(110s);
    EXPECT_TRUE(notifications().empty());
}

TEST_F(IdleMonitor, AlreadyIdleUserIsToldAtOnce)
{
    source->inputAgo(120s);
    observe(60);
    EXPECT_TRUE(notifications().empty()) << "the first notice goes through the main loop";
    pump();
    EXPECT_EQ(notifications(), (std::vector<Seen>{idle(60, 0s)}));
    // Idle for less than the interval: the timer's first period decides.
    observe(300);
    pump();
    EXPECT_EQ(notifications().size(), 1u);
}

TEST_F(IdleMonitor, SharedTimerAndRemovalOfObservers)
{
    std::vector<std::string> first, second;
    auto t1 = monitor->addObserver(nullptr, [&](const ns::Notification& n) { first.push_back(n.name()); }, 60);
    auto t2 = monitor->addObserver(nullptr, [&](const ns::Notification& n) { second.push_back(n.name()); }, 60.4);
    EXPECT_EQ(monitor->registrationCount(60), 2u);
    EXPECT_TRUE(monitor->hasTimerForInterval(60));

    runUntil(100s);
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second.size(), 1u);

    monitor->removeObserver(t1, 60);
    EXPECT_EQ(monitor->registrationCount(60), 1u);
    source->input();
    runUntil(200s);
    EXPECT_EQ(first.size(), 1u) << "a removed observer is not called";
    EXPECT_EQ(second.size(), 2u);
    EXPECT_TRUE(monitor->hasTimerForInterval(60));

    monitor->removeObserver(t2, 59.6);
    EXPECT_EQ(monitor->registrationCount(60), 0u);
    EXPECT_TRUE(monitor->hasTimerForInterval(60)) << "the timer stays until it next reaches the interval";
    source->input();
    runUntil(300s);
    EXPECT_FALSE(monitor->hasTimerForInterval(60));
    EXPECT_EQ(second.size(), 2u);
    // Only the activations reach the recorder; no idle was posted without
    // a registration.
    for (const auto& s : notifications())
        EXPECT_EQ(s.name, KTSystemDidActivateNotification);
}

TEST_F(IdleMonitor, RegisteringAgainBeforeTheOldTimerNoticesPostsOnce)
{
    auto t = observe(60);
    monitor->removeObserver(t, 60);
    observe(60);  // the first timer has not fired since its registration went
    runUntil(100s);
    EXPECT_EQ(notifications(), (std::vector<Seen>{idle(60, 61s)}));
}

// The registration's question and the timer's are both under way when
// the user is found idle: the interval is told once for that idle period.
TEST_F(IdleMonitor, TwoAnswersForOneIdlePeriodPostOnce)
{
    source->inputAgo(100s);
    observe(60);
    clock->advanceTo(start + 61s);  // the timer is due before either question is answered
    runUntil(300s);
    EXPECT_EQ(notifications(), (std::vector<Seen>{idle(60, 61s)}));
}

TEST_F(IdleMonitor, UnknownIdleTimeCountsAsPresent)
{
    source->unknown = true;
    observe(1);
    runUntil(1000s);
    EXPECT_TRUE(notifications().empty());
    EXPECT_FALSE(monitor->isIdle());
    EXPECT_TRUE(KTSystemIdle::hasSystemBeenIdleFor(0, *source));
    EXPECT_FALSE(KTSystemIdle::hasSystemBeenIdleFor(1, *source));
}

TEST_F(IdleMonitor, TraceRecordsOfTheMonitor)
{
    kt_test::trace_capture capture;
    auto token = observe(60);
    runUntil(100s);
    source->input();
    runUntil(102s);
    monitor->removeObserver(token, 60.7);

    const auto records = capture.records(KT::trace::subsystems::uact);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].event, 0);
    EXPECT_EQ(records[0].level, 6);
    EXPECT_EQ(records[0].format, "add observer: %@");
    EXPECT_EQ(records[0].texts, std::vector<std::string>{"60"});
    EXPECT_EQ(records[1].event, 5);
    EXPECT_EQ(records[1].level, 7);
    EXPECT_EQ(records[1].format, "%.0f");
    ASSERT_EQ(records[1].numbers.size(), 1u);
    double d = 0;
    std::memcpy(&d, &records[1].numbers[0], sizeof d);
    EXPECT_EQ(d, 60.0);
    EXPECT_EQ(records[2].event, 4);
    EXPECT_EQ(records[2].format, "");
    EXPECT_EQ(records[3].format, "rem observer: %u");
    ASSERT_EQ(records[3].numbers.size(), 1u);
    EXPECT_EQ(records[3].numbers[0], 60u);
}

struct SecondsCase {
    double seconds;
    std::optional<std::uint64_t> interval;  // nullopt: refused
};

TEST(IdleIntervals, RoundedAndAtLeastOneSecond)
{
    const SecondsCase cases[] = {
        {0.5, std::nullopt},  {0.9999999, std::nullopt}, {0.999999999, 1}, {1, 1},       {1.4, 1},
        {1.5, 2},             {59.5, 60},                {-3, std::nullopt},             {std::nan(""), std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        if (c.interval) {
            EXPECT_EQ(KTSystemIdle::intervalForSeconds(c.seconds), *c.interval);
            continue;
        }
        try {
            (void)KTSystemIdle::intervalForSeconds(c.seconds);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Idle detection requires an interval of at least 1 second.");
        }
    }
}

TEST_F(IdleMonitor, RefusedRegistrationLeavesNothing)
{
    EXPECT_THROW(observe(0.5), std::invalid_argument);
    EXPECT_EQ(monitor->registrationCount(0), 0u);
    EXPECT_EQ(monitor->registrationCount(1), 0u);
    EXPECT_FALSE(monitor->hasTimerForInterval(0));
    runUntil(100s);
    EXPECT_TRUE(notifications().empty());
}

class FixedIdle final : public KTIdleTimeSource {
public:
    explicit FixedIdle(std::optional<std::int64_t> ns) : ns_(ns) {}
    std::optional<std::int64_t> idleNanoseconds() override { return ns_; }

private:
    std::optional<std::int64_t> ns_;
};

TEST(IdleQuestion, AtLeastTheSecondsLessAMicrosecond)
{
    struct Case {
        std::optional<std::int64_t> idle;
        double seconds;
        bool expected;
    };
    const Case cases[] = {
        {0, 0, true},
        {std::nullopt, 0, true},
        {999'999'000, 1, true},
        {999'998'999, 1, false},
        {std::nullopt, 1, false},
        {300'000'000'000, 300, true},
        {299'998'000'000, 300, false},
        {5, -1, true},
        {INT64_MAX, 1e30, false},
        {0, std::nan(""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        FixedIdle source(c.idle);
        EXPECT_EQ(KTSystemIdle::hasSystemBeenIdleFor(c.seconds, source), c.expected);
    }
}

TEST(LogindAnswer, HintIntoIdleTime)
{
    struct Case {
        bool hint;
        std::uint64_t since_us;
        std::int64_t now_us;
        std::optional<std::int64_t> idle;
    };
    const Case cases[] = {
        {false, 0, 5'000'000, 0},
        {false, 1000, 5'000'000, 0},
        {true, 2'000'000, 5'000'000, 3'000'000'000},
        {true, 5'000'000, 5'000'000, 0},
        {true, 6'000'000, 5'000'000, std::nullopt},  // a hint from the future
        {true, 0, 5'000'000, std::nullopt},          // idle, but since when is not known
        {true, UINT64_MAX, 5'000'000, std::nullopt},
        {true, 1, INT64_MAX, INT64_MAX},             // saturates instead of overflowing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.hint) + " " + std::to_string(c.since_us));
        EXPECT_EQ(KT::detail::logind_idle_nanoseconds(c.hint, c.since_us, c.now_us), c.idle);
    }
}

TEST(BusSource, WithoutAnyBusTheIdleTimeIsUnknown)
{
    EXPECT_EQ(KTIdleTimeSource::fromBuses(nullptr, nullptr)->idleNanoseconds(), std::nullopt);
}

// A monitor with a thread of its own, observed for a 2 s interval; the
// notifications it posts, by name.
class IdleMonitorThread : public ::testing::Test {
protected:
    void startMonitor(std::shared_ptr<KTIdleTimeSource> source)
    {
        monitor = KTSystemIdle::create({std::move(source), mainLoop, &center, nullptr});
        center.addObserver({}, nullptr, nullptr, [this](const ns::Notification& n) { seen.push_back(n.name()); });
        monitor->addObserver(nullptr, [](const ns::Notification&) {}, 2);
    }

    std::shared_ptr<ns::ManualClock> clock = ns::ManualClock::create();
    std::shared_ptr<ns::RunLoop> mainLoop = ns::RunLoop::create(clock);
    ns::NotificationCenter center;
    std::vector<std::string> seen;
    std::shared_ptr<KTSystemIdle> monitor;
};

// The tap polls on the monitor's thread and reaches the main loop through a
// post, which the test waits for.
TEST_F(IdleMonitorThread, ActivityReachesTheMainLoopFromTheMonitorThread)
{
    const auto start = clock->now();
    auto source = std::make_shared<FakeIdleSource>(clock);
    startMonitor(source);

    // The monitor's thread carries the kernel name the monitor gave it.
    bool named = false;
    for (int attempt = 0; attempt < 100000 && !named; ++attempt) {
        DIR* tasks = ::opendir("/proc/self/task");
        ASSERT_NE(tasks, nullptr);
        while (const dirent* e = ::readdir(tasks)) {
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            named = named || name == "kt.userActMon";
        }
        ::closedir(tasks);
        if (!named)
            std::this_thread::yield();
    }
    EXPECT_TRUE(named);

    clock->advanceTo(start + 3s);
    // The timer's question is answered on the monitor's thread and the
    // answer comes back as a post.
    while (seen.empty())
        mainLoop->runOnce(Clock::distantFuture());
    ASSERT_EQ(seen, std::vector<std::string>{KTSystemDidIdleNotification});
    ASSERT_TRUE(monitor->isPolling());

    source->input();
    clock->advance(KTSystemIdle::kPollPeriod);
    // Waits for the post from the monitor's thread; no time limit is needed
    // because the clock never moves on its own.
    while (seen.size() < 2)
        mainLoop->runOnce(Clock::distantFuture());
    EXPECT_EQ(seen[1], KTSystemDidActivateNotification);
    EXPECT_FALSE(monitor->isIdle());
    monitor.reset();  // stops and joins the thread
}

// An idle source that answers only when released (or after 10 s), as a
// desktop service that is slow to answer over D-Bus.
class SlowIdleSource final : public KTIdleTimeSource {
public:
    std::optional<std::int64_t> idleNanoseconds() override
    {
        std::unique_lock lock(mutex_);
        ++asking_;
        changed_.notify_all();
        changed_.wait_for(lock, 10s, [&] { return released_; });
        --asking_;
        return std::int64_t{3'000'000'000};
    }
    bool waitAsking()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return asking_ > 0; });
    }
    bool asking()
    {
        std::lock_guard lock(mutex_);
        return asking_ > 0;
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int asking_ = 0;
    bool released_ = false;
};

// A slow answer holds up the monitor's thread only: the main loop runs its
// other work meanwhile, and the interval is told once the answer comes.
TEST_F(IdleMonitorThread, ASlowIdleQuestionNeverHoldsUpTheMainLoop)
{
    auto source = std::make_shared<SlowIdleSource>();
    startMonitor(source);

    // The registration's own question is under way on the monitor's thread.
    ASSERT_TRUE(source->waitAsking());
    bool ran = false;
    mainLoop->post([&] { ran = true; });
    mainLoop->runOnce(0ns);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(source->asking()) << "the main loop waited for the idle time";
    EXPECT_TRUE(seen.empty());

    source->release();
    while (seen.empty())
        mainLoop->runOnce(Clock::distantFuture());
    EXPECT_EQ(seen, std::vector<std::string>{KTSystemDidIdleNotification});
    monitor.reset();
}

} // namespace

namespace {

// The category form: the observer goes on the given centre, the interval on
// the process's monitor.
TEST(IdleCategory, RegistersOnTheCentreAndTheSharedMonitor)
{
    ns::NotificationCenter center;
    int calls = 0;
    EXPECT_THROW(NSNotificationCenter::addObserver(center, nullptr, [&](const ns::Notification&) { ++calls; }, 0.2),
                 std::invalid_argument);
    center.post(KTSystemDidIdleNotification);
    EXPECT_EQ(calls, 0) << "a refused registration must not leave an observer";

    KTSystemIdle& shared = KTSystemIdle::shared();
    EXPECT_EQ(&shared, &KTSystemIdle::shared());
    const std::uint64_t before = shared.registrationCount(7);
    auto token = NSNotificationCenter::addObserver(center, nullptr, [&](const ns::Notification&) { ++calls; }, 7.2);
    EXPECT_EQ(shared.registrationCount(7), before + 1);
    EXPECT_TRUE(shared.hasTimerForInterval(7));
    center.post(KTSystemDidIdleNotification);
    EXPECT_EQ(calls, 1);

    NSNotificationCenter::removeObserver(center, token, 7);
    EXPECT_EQ(shared.registrationCount(7), before);
    center.post(KTSystemDidIdleNotification);
    EXPECT_EQ(calls, 1);
}

} // namespace
