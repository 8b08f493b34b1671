// KT::async::queue: the suite's work queues.
//
// A handle either owns a labelled serial or concurrent queue that it made,
// or stands for one of the five process-wide queues of standard_queues():
// the main queue (blocks run on the main thread, through ns::mainQueue())
// and four shared concurrent queues of falling priority. Work goes in as a
// std::packaged_task, so a caller that keeps the task's future can wait for
// its result or its exception:
//
//   KT::async::queue q("com.kestrunelabs.scan", true, KT::async::priority_low);
//   std::packaged_task<void()> job([&] { scan(); });
//   auto done = job.get_future();
//   q.async(std::move(job));
//   done.get(); // raises what scan() raised
//
// Handles are normally moved. A copy shares the queue, but only the handle
// that made it (or received it by a move) is its owner. Destroying any
// handle of a queue that it made marks the queue dead for every handle that
// shares it: async then refuses work. The destruction waits for the work
// queued before it, except when it runs on that very queue, where waiting
// would wait for itself.
//
// Threads: worker threads are started when work arrives and end after a few
// idle seconds, or at once when their queue is gone and its work is done. A
// serial queue runs one task at a time in the order given; a concurrent one
// runs up to 64 at once. The priority of a queue is the scheduling (nice)
// value of its threads: background and utility run below normal programs,
// user-initiated and default at the process's own level.
#pragma once

#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <string>

namespace KT::async {

// Priorities of queues (the int given to the constructor).
inline constexpr int priority_high = 2;        // user initiated
inline constexpr int priority_default = 0;     // any value not listed here
inline constexpr int priority_low = -2;        // utility
inline constexpr int priority_background = -254;

enum class qos_class {
    user_initiated,
    default_class,
    utility,
    background,
};

qos_class qos_for_priority(int priority);

// The nice value the threads of a queue get, relative to the process's own:
// 0 for user-initiated and default, 5 for utility, 19 for background.
int nice_increment(qos_class qos);

namespace detail {
class executor;
}

// The state shared by the handles of one queue and its work in flight.
struct qshuttle {
    std::shared_ptr<detail::executor> queue;
    std::atomic<bool> dead{false};
    std::string label;
    int kind = 0; // 0 shared process-wide queue, 1 serial, 2 concurrent

    ~qshuttle();
};

class queue {
public:
    // Makes a serial or concurrent queue with the priority's class.
    queue(const std::string& label, bool serial, int priority);
    // destroy().
    ~queue();

    queue(const queue& other);
    queue& operator=(const queue& other);
    queue(queue&& other) noexcept;
    queue& operator=(queue&& other) noexcept;

    // Submits the task. A dead queue (or a handle without a queue) refuses
    // it: the task stays with the caller, untouched, and the refusal is the
    // trace record "q zombie! %s". A task without a shared state raises
    // std::future_error (no_state) here, at once.
    void async(std::packaged_task<void()>&& task);

    // Returns once all work submitted before the call has run; on a
    // concurrent queue that includes the tasks still running. Raises
    // std::runtime_error "wait on global queue!" for a queue of
    // standard_queues(), and "wait on own queue!" when called from a task
    // of this queue (it would wait for itself). A handle without a queue
    // returns at once.
    void wait();

    // Marks the queue dead, waits for the work queued before (unless called
    // from a task of this queue) and lets go of the queue. The handle holds
    // no queue afterwards. The queues of standard_queues() are never marked
    // dead: destroying a copy of one only lets go of it.
    void destroy();

    // The label; empty for a handle without a queue.
    const std::string& label() const;
    bool valid() const { return state_ != nullptr; }
    // True once a handle of the queue has been destroyed.
    bool dead() const;

private:
    friend std::array<queue, 5>& standard_queues();
    explicit queue(std::shared_ptr<qshuttle> state);
    void take(std::shared_ptr<qshuttle> state);

    std::shared_ptr<qshuttle> state_;
};

// Indexes of standard_queues().
inline constexpr int main_queue_index = 0;
inline constexpr int high_queue_index = 1;
inline constexpr int default_queue_index = 2;
inline constexpr int low_queue_index = 3;
inline constexpr int background_queue_index = 4;

// The process-wide table: the main queue, then the shared concurrent queues
// at high, default, low and background priority. Made on first use, never
// destroyed.
std::array<queue, 5>& standard_queues();

queue& main_queue();
queue& high_queue();
queue& default_queue();
queue& low_queue();
queue& background_queue();

} // namespace KT::async
