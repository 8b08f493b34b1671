// ns::Clock: where run loops, timers and delayed performs read the time.
//
// Two readings: a monotonic "now" that timers and run-loop limits are
// measured on (never jumps when the wall clock is set), and the wall-clock
// "now" for dates that are shown or stored.
//
// The process default is the real clock. A test makes a ManualClock, gives
// it to the run loop it builds (or installs it as the process default before
// anything reads it) and moves time by hand:
//
//   auto clock = ns::ManualClock::create();
//   auto loop = ns::RunLoop::create(clock);
//   ns::performAfterDelay(*loop, std::chrono::seconds(5), [&] { fired = true; });
//   clock->advance(std::chrono::seconds(5));
//   loop->runOnce(std::chrono::nanoseconds(0)); // fires it; nothing sleeps
//
// A run loop on a manual clock never waits for time to pass: it fires what
// is due at the clock's current reading, and when asked to wait until a
// later moment it waits only for file descriptors, posted blocks or the
// clock being advanced (from another thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace ns {

class Clock {
public:
    using duration = std::chrono::nanoseconds;
    // Monotonic time; its origin is arbitrary (boot time for the real clock).
    using time_point = std::chrono::time_point<std::chrono::steady_clock, duration>;
    using wall_time_point = std::chrono::system_clock::time_point;

    // A moment later than any timer will ever be scheduled for.
    static constexpr time_point distantFuture() { return time_point::max(); }

    virtual ~Clock() = default;

    virtual time_point now() const = 0;
    virtual wall_time_point wallNow() const = 0;

    // True when time moves only by hand: a run loop then never sleeps in
    // expectation of a moment.
    virtual bool isManual() const { return false; }

    // Called after a manual clock has moved, on the thread that moved it;
    // run loops use it to wake up and fire what became due. The real clock
    // never calls it. The returned id (0 when nothing was registered)
    // removes the observer again.
    virtual std::uint64_t addAdvanceObserver(std::function<void()> observer);
    virtual void removeAdvanceObserver(std::uint64_t id);

    // The real clock (steady_clock and system_clock).
    static std::shared_ptr<Clock> system();

    // The clock that run loops and other time users take when none is given:
    // the real clock unless a test installed another one. Installing affects
    // only what is made afterwards; null restores the real clock.
    static std::shared_ptr<Clock> processDefault();
    static void setProcessDefault(std::shared_ptr<Clock> clock);
};

// A clock that moves only when told to. Thread-safe.
class ManualClock final : public Clock {
public:
    // Starts at an arbitrary monotonic reading; the wall reading starts at
    // wallStart, or at the real wall time of creation when none is given.
    static std::shared_ptr<ManualClock> create();
    static std::shared_ptr<ManualClock> create(wall_time_point wallStart);

    time_point now() const override;
    wall_time_point wallNow() const override;
    bool isManual() const override { return true; }

    // Moves both readings forward and then wakes every observer. A negative
    // step raises std::invalid_argument: monotonic time never goes back.
    void advance(duration step);
    // Moves the monotonic reading to t (not earlier than now; see advance).
    void advanceTo(time_point t);
    // Sets the wall reading alone, as when the user changes the date; the
    // monotonic reading and the timers are not affected.
    void setWallNow(wall_time_point t);

    std::uint64_t addAdvanceObserver(std::function<void()> observer) override;
    void removeAdvanceObserver(std::uint64_t id) override;

    explicit ManualClock(wall_time_point wallStart); // use create()

private:
    void notifyAdvanced();

    mutable std::mutex mutex_;
    time_point now_;
    wall_time_point wall_;
    std::uint64_t nextObserverId_ = 1;
    std::map<std::uint64_t, std::shared_ptr<const std::function<void()>>> observers_;
};

// A duration given in seconds (the unit of the platform's time intervals),
// saturated to the range of Clock::duration; NaN counts as zero.
Clock::duration fromSeconds(double seconds);
double toSeconds(Clock::duration d);

// t + d without overflow: saturates at the ends of the time range.
Clock::time_point addSaturating(Clock::time_point t, Clock::duration d);

} // namespace ns
