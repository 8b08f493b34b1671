#include "platform/foundation/timer.h"

#include "platform/foundation/run_loop.h"

namespace ns {

Timer::Timer(Clock::time_point fireDate, Clock::duration interval, bool repeats, Block block)
    : fireDate_(fireDate), interval_(repeats ? std::max(interval, kMinimumInterval) : Clock::duration::zero()),
      repeats_(repeats), block_(std::make_shared<const Block>(std::move(block)))
{
}

std::shared_ptr<Timer> Timer::create(Clock::time_point fireDate, Clock::duration interval, bool repeats,
                                     Block block)
{
    return std::make_shared<Timer>(fireDate, interval, repeats, std::move(block));
}

std::shared_ptr<Timer> Timer::scheduled(RunLoop& loop, Clock::duration interval, bool repeats, Block block)
{
    auto timer = create(addSaturating(loop.clock()->now(), interval), interval, repeats, std::move(block));
    loop.addTimer(timer);
    return timer;
}

void Timer::schedule(RunLoop& loop) { loop.addTimer(shared_from_this()); }

std::shared_ptr<RunLoop> Timer::loop() const
{
    std::lock_guard lock(mutex_);
    return loop_.lock();
}

Clock::time_point Timer::fireDate() const
{
    std::lock_guard lock(mutex_);
    return fireDate_;
}

void Timer::setFireDate(Clock::time_point date)
{
    if (auto loop = this->loop()) {
        loop->rescheduleTimer(*this, date);
        return;
    }
    std::lock_guard lock(mutex_);
    if (valid_ && !inLoop_) fireDate_ = date;
}

Clock::duration Timer::interval() const
{
    std::lock_guard lock(mutex_);
    return interval_;
}

bool Timer::repeats() const
{
    std::lock_guard lock(mutex_);
    return repeats_;
}

Clock::duration Timer::tolerance() const
{
    std::lock_guard lock(mutex_);
    return tolerance_;
}

void Timer::setTolerance(Clock::duration tolerance)
{
    std::lock_guard lock(mutex_);
    tolerance_ = tolerance < Clock::duration::zero() ? Clock::duration::zero() : tolerance;
}

void Timer::invalidate()
{
    if (auto loop = this->loop()) {
        loop->removeTimer(*this);
        return;
    }
    std::shared_ptr<const Block> block; // released after the lock
    std::lock_guard lock(mutex_);
    valid_ = false;
    block = std::move(block_);
}

bool Timer::isValid() const
{
    std::lock_guard lock(mutex_);
    return valid_;
}

const void* Timer::tag() const
{
    std::lock_guard lock(mutex_);
    return tag_;
}

void Timer::setTag(const void* tag)
{
    std::lock_guard lock(mutex_);
    tag_ = tag;
}

Clock::time_point Timer::nextFireDate(Clock::time_point due, Clock::time_point now) const
{
    const Clock::time_point next = addSaturating(due, interval_);
    if (next > now) return next;
    // Missed firings are dropped: jump to the first date of the schedule
    // that is after now. Wide arithmetic, as due may be any reading a caller
    // set, however far in the past.
    const __int128 elapsed = static_cast<__int128>(now.time_since_epoch().count()) - due.time_since_epoch().count();
    const __int128 step = interval_.count();
    const __int128 result = static_cast<__int128>(due.time_since_epoch().count()) + (elapsed / step + 1) * step;
    if (result >= static_cast<__int128>(Clock::duration::max().count())) return Clock::distantFuture();
    return Clock::time_point(Clock::duration(static_cast<Clock::duration::rep>(result)));
}

std::shared_ptr<Timer> performAfterDelay(RunLoop& loop, Clock::duration delay, std::function<void()> block,
                                         const void* target)
{
    auto timer = Timer::create(addSaturating(loop.clock()->now(), std::max(delay, Clock::duration::zero())),
                               Clock::duration::zero(), false, [block = std::move(block)](Timer&) {
                                   if (block) block();
                               });
    timer->setTag(target);
    loop.addTimer(timer);
    return timer;
}

void cancelPerforms(RunLoop& loop, const void* target) { loop.invalidateTimers(target); }

} // namespace ns
