// The backend-independent half of ns::RunLoop: posted blocks, the timer
// table, the run functions built on runOnce, and the per-thread loops.
#include "platform/foundation/run_loop.h"

#include <stdexcept>
#include <vector>

#include "platform/foundation/main_queue.h"
#include "platform/foundation/timer.h"

namespace ns {

namespace {

std::mutex& mainMutex()
{
    static auto* m = new std::mutex;
    return *m;
}

// Never freed: blocks may still be posted to the main loop from threads that
// run while static objects are destroyed at exit.
std::shared_ptr<RunLoop>& mainSlot()
{
    static auto* slot = new std::shared_ptr<RunLoop>;
    return *slot;
}

} // namespace

RunLoop::RunLoop(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : Clock::processDefault()) {}

RunLoop::~RunLoop()
{
    if (clockObserver_ != 0) clock_->removeAdvanceObserver(clockObserver_);

    // Timers of a loop that ends are invalid; their blocks are released
    // outside the locks, since a block's captures may end anything.
    std::map<TimerKey, std::shared_ptr<Timer>> timers;
    {
        std::lock_guard lock(mutex_);
        timers.swap(timers_);
    }
    std::vector<std::shared_ptr<const Timer::Block>> blocks;
    for (auto& [key, timer] : timers) {
        std::lock_guard lock(timer->mutex_);
        timer->inLoop_ = false;
        timer->valid_ = false;
        blocks.push_back(std::move(timer->block_));
    }
}

void RunLoop::observeClock()
{
    std::weak_ptr<RunLoop> weak = weak_from_this();
    clockObserver_ = clock_->addAdvanceObserver([weak] {
        if (auto loop = weak.lock()) loop->wake();
    });
}

std::shared_ptr<RunLoop> RunLoop::main()
{
    std::lock_guard lock(mainMutex());
    auto& slot = mainSlot();
    if (!slot) slot = create();
    return slot;
}

bool RunLoop::installMain(std::shared_ptr<RunLoop> loop)
{
    if (!loop) return false;
    std::lock_guard lock(mainMutex());
    auto& slot = mainSlot();
    if (slot) return false;
    slot = std::move(loop);
    return true;
}

std::shared_ptr<RunLoop> RunLoop::current()
{
    if (isMainThread()) return main();
    thread_local std::shared_ptr<RunLoop> loop;
    if (!loop) loop = create();
    return loop;
}

void RunLoop::post(Block block)
{
    if (!block) return;
    {
        std::lock_guard lock(mutex_);
        posted_.emplace_back(nextPostOrder_++, std::move(block));
    }
    wake();
}

bool RunLoop::runPostedBlocks()
{
    std::uint64_t limit;
    {
        std::lock_guard lock(mutex_);
        limit = nextPostOrder_;
    }
    bool ran = false;
    for (;;) {
        Block block;
        {
            std::lock_guard lock(mutex_);
            if (posted_.empty() || posted_.front().first >= limit) break;
            block = std::move(posted_.front().second);
            posted_.pop_front();
        }
        ran = true;
        block();
    }
    return ran;
}

void RunLoop::addTimer(const std::shared_ptr<Timer>& timer)
{
    if (!timer) return;
    {
        std::lock_guard lock(mutex_);
        std::lock_guard timerLock(timer->mutex_);
        if (!timer->valid_) return;
        if (timer->everScheduled_) throw std::logic_error("ns::Timer: already scheduled on a run loop");
        timer->everScheduled_ = true;
        timer->inLoop_ = true;
        timer->loop_ = weak_from_this();
        timer->order_ = nextTimerOrder_++;
        timers_.emplace(TimerKey{timer->fireDate_, timer->order_}, timer);
    }
    wake();
}

void RunLoop::rescheduleTimer(Timer& timer, Clock::time_point fireDate)
{
    {
        std::lock_guard lock(mutex_);
        std::lock_guard timerLock(timer.mutex_);
        if (!timer.valid_) return;
        if (timer.inLoop_) {
            auto node = timers_.extract(TimerKey{timer.fireDate_, timer.order_});
            timer.fireDate_ = fireDate;
            node.key() = TimerKey{fireDate, timer.order_};
            timers_.insert(std::move(node));
        } else {
            timer.fireDate_ = fireDate;
        }
    }
    wake(); // a waiting pass recomputes how long to sleep
}

void RunLoop::removeTimer(Timer& timer)
{
    // Declared before the locks so that the last references to the timer and
    // its block go after they are released.
    std::shared_ptr<Timer> entry;
    std::shared_ptr<const Timer::Block> block;
    {
        std::lock_guard lock(mutex_);
        std::lock_guard timerLock(timer.mutex_);
        if (timer.inLoop_) {
            auto it = timers_.find(TimerKey{timer.fireDate_, timer.order_});
            if (it != timers_.end()) {
                entry = std::move(it->second);
                timers_.erase(it);
            }
            timer.inLoop_ = false;
        }
        timer.valid_ = false;
        block = std::move(timer.block_);
    }
}

void RunLoop::invalidateTimers(const void* tag)
{
    if (tag == nullptr) return;
    std::vector<std::shared_ptr<Timer>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, timer] : timers_) {
            std::lock_guard timerLock(timer->mutex_);
            if (timer->tag_ == tag) matching.push_back(timer);
        }
    }
    for (const auto& timer : matching) removeTimer(*timer);
}

Clock::time_point RunLoop::nextTimerDate() const
{
    std::lock_guard lock(mutex_);
    return timers_.empty() ? Clock::distantFuture() : timers_.begin()->first.fireDate;
}

void RunLoop::fireDueTimers()
{
    const Clock::time_point now = clock_->now();
    std::vector<std::shared_ptr<Timer>> due;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, timer] : timers_) {
            if (key.fireDate > now) break;
            due.push_back(timer);
        }
    }
    for (const auto& timer : due) {
        std::shared_ptr<const Timer::Block> block;
        {
            std::lock_guard lock(mutex_);
            std::lock_guard timerLock(timer->mutex_);
            // An earlier block of this pass (or a nested pass) may have fired,
            // moved or invalidated it.
            if (!timer->inLoop_ || !timer->valid_ || timer->fireDate_ > now) continue;
            auto node = timers_.extract(TimerKey{timer->fireDate_, timer->order_});
            block = timer->block_;
            if (timer->repeats_) {
                // Re-armed before the block runs, so that a block that raises
                // leaves the timer on its schedule.
                timer->fireDate_ = timer->nextFireDate(timer->fireDate_, now);
                node.key() = TimerKey{timer->fireDate_, timer->order_};
                timers_.insert(std::move(node));
            } else {
                timer->inLoop_ = false;
                timer->valid_ = false;
                timer->block_.reset();
            }
        }
        if (block && *block) (*block)(*timer);
    }
}

RunLoop::RunResult RunLoop::runOnce(Clock::duration timeout)
{
    return runOnce(addSaturating(clock_->now(), timeout));
}

RunLoop::RunResult RunLoop::runUntil(Clock::time_point limit)
{
    for (;;) {
        if (runOnce(limit) == RunResult::Stopped) return RunResult::Stopped;
        if (clock_->now() >= limit) return RunResult::TimedOut;
    }
}

void RunLoop::run()
{
    while (runOnce(Clock::distantFuture()) != RunResult::Stopped) {
    }
}

void RunLoop::stop()
{
    stopRequested_.store(true);
    wake();
}

RunLoop::RunningGuard::RunningGuard(RunLoop& loop) : loop_(loop)
{
    const auto self = std::this_thread::get_id();
    auto expected = std::thread::id{};
    if (!loop_.runner_.compare_exchange_strong(expected, self) && expected != self) {
        throw std::logic_error("ns::RunLoop: already running on another thread");
    }
    ++loop_.runDepth_;
}

RunLoop::RunningGuard::~RunningGuard()
{
    if (--loop_.runDepth_ == 0) loop_.runner_.store(std::thread::id{});
}

} // namespace ns
