#include "platform/foundation/clock.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace ns {

namespace {

class SystemClock final : public Clock {
public:
    time_point now() const override
    {
        return std::chrono::time_point_cast<duration>(std::chrono::steady_clock::now());
    }
    wall_time_point wallNow() const override { return std::chrono::system_clock::now(); }
};

std::mutex& defaultMutex()
{
    static auto* m = new std::mutex;
    return *m;
}

std::shared_ptr<Clock>& defaultSlot()
{
    static auto* slot = new std::shared_ptr<Clock>;
    return *slot;
}

} // namespace

std::uint64_t Clock::addAdvanceObserver(std::function<void()>) { return 0; }

void Clock::removeAdvanceObserver(std::uint64_t) {}

std::shared_ptr<Clock> Clock::system()
{
    // Never freed: run loops of threads that outlive static destruction may
    // still read it.
    static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
    return *clock;
}

std::shared_ptr<Clock> Clock::processDefault()
{
    std::lock_guard lock(defaultMutex());
    if (!defaultSlot()) return system();
    return defaultSlot();
}

void Clock::setProcessDefault(std::shared_ptr<Clock> clock)
{
    std::lock_guard lock(defaultMutex());
    defaultSlot() = std::move(clock);
}

ManualClock::ManualClock(wall_time_point wallStart)
    // An origin well away from zero, so that code which mistakes the reading
    // for an absolute time or subtracts past the origin shows up in tests.
    : now_(time_point(std::chrono::hours(1000))), wall_(wallStart)
{
}

std::shared_ptr<ManualClock> ManualClock::create()
{
    return std::make_shared<ManualClock>(std::chrono::system_clock::now());
}

std::shared_ptr<ManualClock> ManualClock::create(wall_time_point wallStart)
{
    return std::make_shared<ManualClock>(wallStart);
}

Clock::time_point ManualClock::now() const
{
    std::lock_guard lock(mutex_);
    return now_;
}

Clock::wall_time_point ManualClock::wallNow() const
{
    std::lock_guard lock(mutex_);
    return wall_;
}

void ManualClock::advance(duration step)
{
    if (step < duration::zero()) throw std::invalid_argument("ManualClock: time cannot go back");
    {
        std::lock_guard lock(mutex_);
        now_ = addSaturating(now_, step);
        wall_ += std::chrono::duration_cast<wall_time_point::duration>(step);
    }
    notifyAdvanced();
}

void ManualClock::advanceTo(time_point t)
{
    duration step;
    {
        std::lock_guard lock(mutex_);
        step = t - now_;
    }
    advance(step);
}

void ManualClock::setWallNow(wall_time_point t)
{
    std::lock_guard lock(mutex_);
    wall_ = t;
}

std::uint64_t ManualClock::addAdvanceObserver(std::function<void()> observer)
{
    std::lock_guard lock(mutex_);
    const std::uint64_t id = nextObserverId_++;
    observers_.emplace(id, std::make_shared<const std::function<void()>>(std::move(observer)));
    return id;
}

void ManualClock::removeAdvanceObserver(std::uint64_t id)
{
    std::lock_guard lock(mutex_);
    observers_.erase(id);
}

void ManualClock::notifyAdvanced()
{
    // Called without the lock, so that an observer may read the clock or
    // remove itself.
    std::vector<std::shared_ptr<const std::function<void()>>> observers;
    {
        std::lock_guard lock(mutex_);
        observers.reserve(observers_.size());
        for (const auto& [id, observer] : observers_) observers.push_back(observer);
    }
    for (const auto& observer : observers) (*observer)();
}

Clock::duration fromSeconds(double seconds)
{
    if (std::isnan(seconds)) return Clock::duration::zero();
    const double ns = seconds * 1e9;
    // 2^63 is an exact double; every double below it fits a 64-bit count.
    const double kLimit = std::ldexp(1.0, 63);
    if (ns >= kLimit) return Clock::duration::max();
    if (ns <= -kLimit) return Clock::duration::min();
    return Clock::duration(static_cast<Clock::duration::rep>(std::llround(ns)));
}

double toSeconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Clock::time_point addSaturating(Clock::time_point t, Clock::duration d)
{
    using rep = Clock::duration::rep;
    const rep a = t.time_since_epoch().count();
    const rep b = d.count();
    rep sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? Clock::time_point::max() : Clock::time_point::min();
    }
    return Clock::time_point(Clock::duration(sum));
}

} // namespace ns
