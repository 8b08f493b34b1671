// ns::RunLoop: the event loop of a thread. It runs posted blocks, fires
// timers (ns::Timer, platform/foundation/timer.h) and calls back when file
// descriptors become readable or writable.
//
// One interface, several backends: RunLoop::create() makes the epoll loop
// that programs without a GUI run; the GUI programs install a loop over Qt's
// event loop as the main run loop (installMain) before anything asks for it.
//
//   auto loop = ns::RunLoop::current();
//   auto source = loop->addSource(fd, ns::FdEvents::Readable, [&](ns::FdEvents) { readSome(fd); });
//   loop->post([] { /* runs in a later pass, on the loop's thread */ });
//   loop->run(); // until stop()
//
// Order: posted blocks run in the order they were posted (FIFO across all
// posting threads); timers due at the same moment fire in the order they
// were scheduled; a block posted from inside a callback runs in a later
// pass, never from inside the post; so does a timer that a callback made
// due. Within one pass the loop runs the blocks posted before the pass
// began, then waits for (when nothing ran) and serves file descriptors, then
// fires the timers that are due.
//
// Threads: post(), stop() and every operation of timers and sources is
// safe from any thread. The run functions are called on one thread at a
// time (the loop's thread: the main thread for main(), the calling thread
// for current()); a run function may be called again from inside a callback
// (a nested run, as a synchronous wait does).
//
// Exceptions raised by a callback leave the run function that called it;
// the loop stays consistent (the remaining posted blocks run in the next
// pass, a repeating timer is already re-armed) and can be run again.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/foundation/clock.h"
#include "platform/foundation/queue.h"

namespace ns {

class Timer;

// What a file-descriptor source waits for, and what it was told. Hangup and
// Error are always reported to an enabled source; they are never asked for.
enum class FdEvents : unsigned {
    None = 0,
    Readable = 1u << 0,
    Writable = 1u << 1,
    Hangup = 1u << 2,
    Error = 1u << 3,
};

constexpr FdEvents operator|(FdEvents a, FdEvents b)
{
    return static_cast<FdEvents>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr FdEvents operator&(FdEvents a, FdEvents b)
{
    return static_cast<FdEvents>(static_cast<unsigned>(a) & static_cast<unsigned>(b));
}
constexpr bool any(FdEvents e) { return e != FdEvents::None; }

// A file descriptor watched by a run loop. The loop keeps the source until it
// is invalidated (or the loop ends); the descriptor stays the caller's:
// invalidate the source before closing it. One source per descriptor and
// loop: a second enabled source on the same descriptor is refused.
class FdSource {
public:
    virtual ~FdSource() = default;

    virtual int fd() const = 0;
    // The events asked for: Readable, Writable, both, or None (disabled: no
    // callback at all, not even for a hang-up, until enabled again).
    virtual FdEvents events() const = 0;
    // Raises std::system_error when the kernel refuses the descriptor.
    virtual void setEvents(FdEvents events) = 0;
    // Stops the source for good and releases its callback; a callback already
    // running finishes. Nothing is called after this returns on the loop's
    // thread.
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
};

class RunLoop : public Queue, public std::enable_shared_from_this<RunLoop> {
public:
    enum class RunResult {
        HandledSource, // a posted block ran or a file descriptor was served
        TimedOut,      // the limit passed without either
        Stopped,       // stop() was called
    };

    using Block = std::function<void()>;
    using FdCallback = std::function<void(FdEvents ready)>;

    // A new epoll loop, not bound to a thread until it is run. Without a
    // clock it takes Clock::processDefault().
    static std::shared_ptr<RunLoop> create(std::shared_ptr<Clock> clock = {});

    // The main thread's run loop, made on first use with the process default
    // clock (unless one was installed) and kept for the life of the process.
    static std::shared_ptr<RunLoop> main();
    // Makes loop the main run loop (the GUI programs' Qt loop); must come
    // before the first main(). Returns false, changing nothing, afterwards.
    static bool installMain(std::shared_ptr<RunLoop> loop);
    // The calling thread's run loop: main() on the main thread, otherwise a
    // loop made on first use that lives as long as the thread.
    static std::shared_ptr<RunLoop> current();

    ~RunLoop() override;

    const std::shared_ptr<Clock>& clock() const { return clock_; }

    // Queues block to run on the loop's thread in a later pass, and wakes the
    // loop. Any thread. ns::Queue's async is the same.
    void post(Block block);
    void async(std::function<void()> block) override { post(std::move(block)); }

    // Fires timer at its fire date (ns::Timer::schedule calls this). Adding
    // an invalid timer does nothing; a timer already scheduled on a loop
    // raises std::logic_error.
    void addTimer(const std::shared_ptr<Timer>& timer);
    // Invalidates every timer of this loop whose tag is tag (the delayed
    // performs of one object, see ns::cancelPerforms). A null tag matches
    // nothing.
    void invalidateTimers(const void* tag);
    // The earliest fire date of the loop's timers, or distantFuture().
    Clock::time_point nextTimerDate() const;

    // Watches fd for events and calls callback on the loop's thread with the
    // events that are ready. Raises std::system_error when the kernel refuses
    // the descriptor.
    virtual std::shared_ptr<FdSource> addSource(int fd, FdEvents events, FdCallback callback) = 0;

    // One pass, waiting at most until limit (monotonic time of the loop's
    // clock): returns once a posted block ran or a descriptor was served,
    // when the limit has passed, or when stopped. Timers fire along the way
    // without ending the pass. A limit not later than now never waits: the
    // loop serves what is ready and returns.
    virtual RunResult runOnce(Clock::time_point limit) = 0;
    RunResult runOnce(Clock::duration timeout);
    // Passes until limit or until stopped: TimedOut or Stopped.
    virtual RunResult runUntil(Clock::time_point limit);
    // Passes until stopped.
    virtual void run();

    // Makes the innermost run function of this loop return Stopped; when
    // none is running, the next one returns at once. Any thread.
    virtual void stop();

    // True while a run function of this loop is executing on the calling
    // thread (a block or timer of the loop is the caller, or the thread
    // running the loop).
    bool runsOnCurrentThread() const { return runner_.load() == std::this_thread::get_id(); }

protected:
    explicit RunLoop(std::shared_ptr<Clock> clock);

    // Makes a waiting pass look at its work again. Any thread.
    virtual void wake() = 0;

    // Runs the blocks that were posted before the call, in order; true when
    // at least one ran. A nested pass inside one of them takes over the rest,
    // so FIFO order holds across nesting.
    bool runPostedBlocks();
    // Fires the timers due at the clock's current reading, in order of fire
    // date and then of scheduling; a timer scheduled or made due by one of
    // them fires in a later pass.
    void fireDueTimers();
    // Lets a manual clock wake the loop when it is advanced; the factory
    // calls it once the loop is owned by a shared_ptr.
    void observeClock();
    // Consumes a pending stop request.
    bool takeStopRequest() { return stopRequested_.exchange(false); }

    // Marks the loop as run by the calling thread for the lifetime of the
    // guard; a loop run by another thread raises std::logic_error.
    class RunningGuard {
    public:
        explicit RunningGuard(RunLoop& loop);
        ~RunningGuard();
        RunningGuard(const RunningGuard&) = delete;
        RunningGuard& operator=(const RunningGuard&) = delete;

    private:
        RunLoop& loop_;
    };

private:
    friend class Timer;
    struct TimerKey {
        Clock::time_point fireDate;
        std::uint64_t order;
        auto operator<=>(const TimerKey&) const = default;
    };

    void rescheduleTimer(Timer& timer, Clock::time_point fireDate);
    void removeTimer(Timer& timer);

    std::shared_ptr<Clock> clock_;
    std::uint64_t clockObserver_ = 0;

    mutable std::mutex mutex_; // guards the posted blocks and the timers
    std::deque<std::pair<std::uint64_t, Block>> posted_;
    std::uint64_t nextPostOrder_ = 0;
    std::map<TimerKey, std::shared_ptr<Timer>> timers_;
    std::uint64_t nextTimerOrder_ = 0;

    std::atomic<bool> stopRequested_{false};
    std::atomic<std::thread::id> runner_{};
    int runDepth_ = 0; // touched by the running thread only
};

} // namespace ns
