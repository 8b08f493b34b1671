// ns::Timer: a block fired by a run loop at a moment, once or repeatedly;
// and the delayed performs built on it.
//
//   auto t = ns::Timer::scheduled(*ns::RunLoop::current(), std::chrono::seconds(30), false,
//                                 [](ns::Timer&) { mountDidTimeOut(); });
//   ...
//   t->invalidate(); // the mount completed in time
//
// Times are monotonic readings of the loop's clock (ns::Clock). A repeating
// timer that fell behind (the loop was busy, or a manual clock jumped ahead)
// fires once and then keeps to its schedule: its next fire date is the first
// multiple of the interval after now, counted from the date it was due.
// A tolerance can be set and read back but the loop fires timers on time.
//
// Every operation is safe from any thread; the block runs on the loop's
// thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/foundation/clock.h"

namespace ns {

class RunLoop;

class Timer : public std::enable_shared_from_this<Timer> {
public:
    using Block = std::function<void(Timer&)>;

    // The shortest interval of a repeating timer: a smaller or negative one
    // is raised to it, so that a repeating timer can never fire endlessly
    // within one pass.
    static constexpr Clock::duration kMinimumInterval = std::chrono::microseconds(100);

    // A timer that is not scheduled yet; it first fires at fireDate, then,
    // when it repeats, every interval. A one-shot timer's interval reads 0.
    static std::shared_ptr<Timer> create(Clock::time_point fireDate, Clock::duration interval, bool repeats,
                                         Block block);
    // A timer scheduled on loop, first firing interval after the loop's now.
    static std::shared_ptr<Timer> scheduled(RunLoop& loop, Clock::duration interval, bool repeats, Block block);

    // Schedules the timer on loop (RunLoop::addTimer). A timer belongs to one
    // loop for its life: scheduling it again raises std::logic_error.
    void schedule(RunLoop& loop);

    Clock::time_point fireDate() const;
    // Moves the next firing; a date in the past makes it due at the next
    // pass. A timer that is far in the future sleeps, and can be woken by
    // setting an earlier date. Does nothing once the timer is invalid.
    void setFireDate(Clock::time_point date);
    Clock::duration interval() const;
    bool repeats() const;
    Clock::duration tolerance() const;
    void setTolerance(Clock::duration tolerance);

    // Stops the timer for good and releases its block (so a block that
    // holds the timer does not keep it alive). A one-shot timer invalidates
    // itself when it fires, before its block runs.
    void invalidate();
    bool isValid() const;

    // An opaque owner mark: RunLoop::invalidateTimers(tag) cancels every
    // timer of a loop that carries it.
    const void* tag() const;
    void setTag(const void* tag);

    Timer(Clock::time_point fireDate, Clock::duration interval, bool repeats, Block block); // use create()

private:
    friend class RunLoop;

    // The next date after now for a repeating timer that was due at due.
    Clock::time_point nextFireDate(Clock::time_point due, Clock::time_point now) const;
    std::shared_ptr<RunLoop> loop() const;

    mutable std::mutex mutex_; // taken after the loop's mutex, never before
    std::weak_ptr<RunLoop> loop_;
    bool everScheduled_ = false;
    bool inLoop_ = false; // entered in the loop's timer table
    bool valid_ = true;
    Clock::time_point fireDate_;
    Clock::duration interval_;
    bool repeats_;
    Clock::duration tolerance_{};
    std::uint64_t order_ = 0;
    const void* tag_ = nullptr;
    std::shared_ptr<const Block> block_;
};

// Runs block on loop once delay has passed (a delay of 0 or less: in the
// next pass). The timer is tagged with target when one is given, so that
// cancelPerforms can drop every pending perform of that target; the returned
// timer cancels this one alone.
std::shared_ptr<Timer> performAfterDelay(RunLoop& loop, Clock::duration delay, std::function<void()> block,
                                         const void* target = nullptr);
// Cancels the pending delayed performs of target on loop.
void cancelPerforms(RunLoop& loop, const void* target);

} // namespace ns
