#include "platform/foundation/clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ns::Clock;

TEST(ClockSeconds, ConvertsAndSaturates)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double seconds;
        Clock::duration expected;
    } cases[] = {
        {0.0, 0ns},
        {0.85, 850ms},
        {-1.5, -1500ms},
        {1e-9, 1ns},
        {0.4e-9, 0ns}, // below a nanosecond rounds to the nearest
        {3185136000.0, std::chrono::seconds(3185136000LL)},
        {1e300, Clock::duration::max()},
        {inf, Clock::duration::max()},
        {-inf, Clock::duration::min()},
        {std::nan(""), 0ns},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ns::fromSeconds(c.seconds), c.expected) << c.seconds;
    }
    EXPECT_DOUBLE_EQ(ns::toSeconds(1500ms), 1.5);
}

TEST(ClockSeconds, AddSaturatingStopsAtTheEnds)
{
    const Clock::time_point t(1000s);
    EXPECT_EQ(ns::addSaturating(t, 5s), Clock::time_point(1005s));
    EXPECT_EQ(ns::addSaturating(t, -5s), Clock::time_point(995s));
    EXPECT_EQ(ns::addSaturating(t, Clock::duration::max()), Clock::time_point::max());
    EXPECT_EQ(ns::addSaturating(Clock::time_point(-1000s), Clock::duration::min()), Clock::time_point::min());
}

TEST(ManualClock, MovesOnlyWhenAdvanced)
{
    const auto wallStart = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    auto clock = ns::ManualClock::create(wallStart);
    EXPECT_TRUE(clock->isManual());
    const auto t0 = clock->now();
    EXPECT_EQ(clock->now(), t0);
    EXPECT_EQ(clock->wallNow(), wallStart);

    clock->advance(1500ms);
    EXPECT_EQ(clock->now() - t0, 1500ms);
    EXPECT_EQ(clock->wallNow() - wallStart, 1500ms);

    clock->advanceTo(t0 + 10s);
    EXPECT_EQ(clock->now(), t0 + 10s);

    // Setting the date moves the wall reading alone.
    clock->setWallNow(wallStart - std::chrono::hours(24));
    EXPECT_EQ(clock->now(), t0 + 10s);
    EXPECT_EQ(clock->wallNow(), wallStart - std::chrono::hours(24));

    EXPECT_THROW(clock->advance(-1ns), std::invalid_argument);
    EXPECT_THROW(clock->advanceTo(t0), std::invalid_argument);
    EXPECT_EQ(clock->now(), t0 + 10s);
}

TEST(ManualClock, TellsObserversAfterMoving)
{
    auto clock = ns::ManualClock::create();
    Clock::time_point seen{};
    int calls = 0;
    const auto id = clock->addAdvanceObserver([&] {
        ++calls;
        seen = clock->now(); // the observer may read the clock: no lock is held
    });
    ASSERT_NE(id, 0u);
    clock->advance(3s);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, clock->now());

    clock->removeAdvanceObserver(id);
    clock->advance(3s);
    EXPECT_EQ(calls, 1);
}

TEST(SystemClock, IsMonotonicAndNeverCallsObservers)
{
    auto clock = Clock::system();
    EXPECT_FALSE(clock->isManual());
    EXPECT_EQ(clock->addAdvanceObserver([] { FAIL(); }), 0u);
    const auto a = clock->now();
    const auto b = clock->now();
    EXPECT_LE(a, b);
    // The wall reading is the system's, within any sane scheduling delay.
    const auto diff = clock->wallNow() - std::chrono::system_clock::now();
    EXPECT_LT(std::chrono::abs(diff), std::chrono::minutes(1));
}

TEST(ClockDefault, InstalledClockIsGivenOutUntilReset)
{
    EXPECT_EQ(Clock::processDefault(), Clock::system());
    auto manual = ns::ManualClock::create();
    Clock::setProcessDefault(manual);
    EXPECT_EQ(Clock::processDefault(), manual);
    // Other threads see it too.
    std::shared_ptr<Clock> fromThread;
    std::thread([&] { fromThread = Clock::processDefault(); }).join();
    EXPECT_EQ(fromThread, manual);
    Clock::setProcessDefault(nullptr);
    EXPECT_EQ(Clock::processDefault(), Clock::system());
}

} // namespace
