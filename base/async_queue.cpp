#include "base/async_queue.h"

#include "platform/foundation/main_queue.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace KT::async {

namespace {

// Trace records of the queues: subsystem 100 ("async"), event 0, the label
// as the one argument.
void async_trace(std::uint8_t level, const char* format, const std::string& label)
{
    if (auto log = KT::trace::global_logger())
        log->write(KT::trace::subsystems::async, 0, level, format, label);
}

// How long a worker thread without work stays before it ends.
constexpr std::chrono::seconds idle_lifetime{5};
// Most threads a concurrent queue runs at once. Tasks that block (a tool
// run, a wait) hold their thread, so the bound is well above the number of
// processors.
constexpr int concurrent_width = 64;

} // namespace

namespace detail {

// What a handle submits to: a group of worker threads, or the main queue.
class executor {
public:
    virtual ~executor() = default;
    virtual void submit(std::packaged_task<void()> task, bool barrier) = 0;
    // The state that owns the queue is gone; no more work will come.
    virtual void release() {}
    virtual const std::string& label() const = 0;
};

} // namespace detail

namespace {

using detail::executor;

// The queue whose task the calling thread is running, if any: how a queue
// finds out that it is asked to wait for itself.
thread_local const executor* current_executor = nullptr;

class current_executor_scope {
public:
    explicit current_executor_scope(const executor* e) : previous_(current_executor) { current_executor = e; }
    ~current_executor_scope() { current_executor = previous_; }
    current_executor_scope(const current_executor_scope&) = delete;
    current_executor_scope& operator=(const current_executor_scope&) = delete;

private:
    const executor* previous_;
};

void run_task(std::packaged_task<void()>& task, const std::string& label)
{
    // The task keeps its own exceptions for its future; what reaches here is
    // a task that had been run already (promise_already_satisfied). It must
    // not take the worker thread, and so the process, down with it.
    try {
        task();
    } catch (const std::future_error&) {
        async_trace(1, "q task ran twice: %s", label);
    }
}

class thread_executor;

// Starts every worker thread of the process. A new thread inherits the nice
// value of the thread that makes it, and a thread that has raised its nice
// value may not lower it again; were workers made by whatever thread
// submitted work, a default queue fed from a background task would run in
// the background for the rest of its worker's life. This thread stays at the
// process's own level, so each worker starts there and only ever raises its
// nice value to its queue's class.
class spawner {
public:
    static spawner& instance()
    {
        static spawner* const one = new spawner;
        return *one;
    }

    void spawn(std::shared_ptr<thread_executor> target)
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(target));
        cv_.notify_one();
    }

    int base_nice() const { return base_nice_; }

private:
    spawner()
    {
        errno = 0;
        int nice_value = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
        base_nice_ = errno == 0 ? nice_value : 0;
        std::thread([this] { run(); }).detach();
    }

    void run();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<thread_executor>> pending_;
    int base_nice_ = 0;
};

class thread_executor final : public executor, public std::enable_shared_from_this<thread_executor> {
public:
    thread_executor(std::string label, int width, qos_class qos) : label_(std::move(label)), width_(width), qos_(qos) {}

    const std::string& label() const override { return label_; }

    void submit(std::packaged_task<void()> task, bool barrier) override
    {
        std::unique_lock lock(mutex_);
        jobs_.push_back({std::move(task), barrier});
        bool more_threads = threads_ < width_ && jobs_.size() > static_cast<std::size_t>(idle_);
        if (more_threads)
            ++threads_;
        if (idle_ > 0)
            cv_.notify_all();
        lock.unlock();
        if (more_threads)
            spawner::instance().spawn(shared_from_this());
    }

    void release() override
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

    // The body of a worker thread.
    void work()
    {
        current_executor_scope scope(this);
        set_thread_attributes();
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!startable()) {
                if (jobs_.empty() && released_)
                    break;
                ++idle_;
                std::cv_status woke = cv_.wait_for(lock, idle_lifetime);
                --idle_;
                if (woke == std::cv_status::timeout && jobs_.empty())
                    break;
                continue;
            }
            bool barrier = jobs_.front().barrier;
            std::packaged_task<void()> task = std::move(jobs_.front().task);
            jobs_.pop_front();
            ++running_;
            if (barrier)
                barrier_running_ = true;
            lock.unlock();
            run_task(task, label_);
            // The task's captures go here, outside the lock: one of them may
            // be the last handle of this very queue.
            task = std::packaged_task<void()>();
            lock.lock();
            --running_;
            if (barrier)
                barrier_running_ = false;
            if (idle_ > 0)
                cv_.notify_all();
        }
        --threads_;
    }

    // The spawner could not start a thread that submit counted on.
    void spawn_failed()
    {
        std::lock_guard lock(mutex_);
        --threads_;
        async_trace(1, "q no thread: %s", label_);
    }

private:
    struct job {
        std::packaged_task<void()> task;
        bool barrier;
    };

    // A barrier starts once nothing else runs, and nothing starts while it
    // runs; other tasks start while fewer than width_ run.
    bool startable() const
    {
        if (jobs_.empty() || barrier_running_)
            return false;
        return jobs_.front().barrier ? running_ == 0 : running_ < width_;
    }

    void set_thread_attributes()
    {
        std::string name = label_.substr(0, 15);
        pthread_setname_np(pthread_self(), name.c_str());
        int increment = nice_increment(qos_);
        if (increment != 0) {
            int target = std::min(19, spawner::instance().base_nice() + increment);
            setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), target);
        }
    }

    const std::string label_;
    const int width_;
    const qos_class qos_;

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<job> jobs_;
    int threads_ = 0; // started or being started
    int idle_ = 0;    // waiting for work
    int running_ = 0;
    bool barrier_running_ = false;
    bool released_ = false;
};

void spawner::run()
{
    pthread_setname_np(pthread_self(), "kt.async.spawn");
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), base_nice_);
    for (;;) {
        std::shared_ptr<thread_executor> target;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return !pending_.empty(); });
            target = std::move(pending_.front());
            pending_.pop_front();
        }
        // Thread creation fails only while the process is out of threads
        // or memory; that passes, so it is tried again for a while.
        for (int attempt = 0;; ++attempt) {
            try {
                std::thread([target] { target->work(); }).detach();
                break;
            } catch (const std::system_error&) {
                if (attempt == 50) {
                    target->spawn_failed();
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
}

// The main queue: blocks run on the main thread's run loop.
class main_executor final : public executor {
public:
    const std::string& label() const override { return label_; }

    void submit(std::packaged_task<void()> task, bool) override
    {
        auto shared = std::make_shared<std::packaged_task<void()>>(std::move(task));
        ns::mainQueue().async([this, shared] {
            current_executor_scope scope(this);
            run_task(*shared, label_);
        });
    }

private:
    const std::string label_ = "kt.main-thread";
};

std::shared_ptr<qshuttle> make_shared_state(std::shared_ptr<executor> target, int kind)
{
    auto state = std::make_shared<qshuttle>();
    state->label = target->label();
    state->queue = std::move(target);
    state->kind = kind;
    return state;
}

} // namespace

qos_class qos_for_priority(int priority)
{
    switch (priority) {
    case priority_high:
        return qos_class::user_initiated;
    case priority_low:
        return qos_class::utility;
    case priority_background:
        return qos_class::background;
    default:
        return qos_class::default_class;
    }
}

int nice_increment(qos_class qos)
{
    switch (qos) {
    case qos_class::utility:
        return 5;
    case qos_class::background:
        return 19;
    case qos_class::user_initiated:
    case qos_class::default_class:
        break;
    }
    return 0;
}

qshuttle::~qshuttle()
{
    if (queue && kind != 0)
        queue->release();
}

queue::queue(const std::string& label, bool serial, int priority)
{
    auto target = std::make_shared<thread_executor>(label, serial ? 1 : concurrent_width, qos_for_priority(priority));
    state_ = make_shared_state(std::move(target), serial ? 1 : 2);
    async_trace(6, "q create %s", state_->label);
}

queue::queue(std::shared_ptr<qshuttle> state) : state_(std::move(state)) {}

queue::~queue()
{
    destroy();
}

queue::queue(const queue& other) : state_(other.state_) {}

queue& queue::operator=(const queue& other)
{
    if (this != &other && state_ != other.state_) {
        destroy();
        state_ = other.state_;
    }
    return *this;
}

queue::queue(queue&& other) noexcept : state_(std::move(other.state_)) {}

queue& queue::operator=(queue&& other) noexcept
{
    if (this != &other) {
        destroy();
        state_ = std::move(other.state_);
    }
    return *this;
}

void queue::async(std::packaged_task<void()>&& task)
{
    // Keeps the state alive for the call even if another thread destroys
    // the last handle meanwhile.
    std::shared_ptr<qshuttle> state = state_;
    if (!state || state->dead.load()) {
        async_trace(2, "q zombie! %s", state ? state->label : std::string());
        return;
    }
    if (!task.valid())
        throw std::future_error(std::future_errc::no_state);
    state->queue->submit(std::move(task), false);
}

namespace {

// Waits until the work submitted to the queue before the call has run. On a
// concurrent queue the marker is a barrier: it runs once the tasks before it
// have ended, running ones included.
void wait_for_queue(const qshuttle& state)
{
    std::packaged_task<void()> marker([] {});
    std::future<void> done = marker.get_future();
    state.queue->submit(std::move(marker), state.kind == 2);
    async_trace(6, "q wait %s", state.label);
    done.wait();
    async_trace(6, "q woke %s", state.label);
}

} // namespace

void queue::wait()
{
    if (!state_)
        return;
    if (state_->kind == 0)
        throw std::runtime_error("wait on global queue!");
    if (current_executor == state_->queue.get())
        throw std::runtime_error("wait on own queue!");
    wait_for_queue(*state_);
}

void queue::destroy()
{
    if (!state_)
        return;
    std::shared_ptr<qshuttle> state = std::move(state_);
    // The process-wide queues outlive every handle: a copy of one that goes
    // away must not take the queue from the rest of the process.
    if (state->kind != 0 && state->dead.exchange(true))
        async_trace(2, "q dead! %s", state->label);
    async_trace(6, "q destroy %s", state->label);
    if (state->kind != 0) {
        if (current_executor == state->queue.get()) {
            // A task of this queue lets go of it (often the owner, which the
            // task had captured): waiting would wait for this very task.
            async_trace(5, "q destroy deadlock avoidance: %s", state->label);
        } else {
            wait_for_queue(*state);
        }
    }
}

const std::string& queue::label() const
{
    static const std::string none;
    return state_ ? state_->label : none;
}

bool queue::dead() const
{
    return state_ && state_->dead.load();
}

std::array<queue, 5>& standard_queues()
{
    static std::array<queue, 5>* const table = [] {
        auto global = [](const char* label, qos_class qos) {
            return queue(make_shared_state(std::make_shared<thread_executor>(label, concurrent_width, qos), 0));
        };
        return new std::array<queue, 5>{
            queue(make_shared_state(std::make_shared<main_executor>(), 0)),
            global("kt.root.user-initiated-qos", qos_class::user_initiated),
            global("kt.root.default-qos", qos_class::default_class),
            global("kt.root.utility-qos", qos_class::utility),
            global("kt.root.background-qos", qos_class::background),
        };
    }();
    return *table;
}

queue& main_queue()
{
    return standard_queues()[main_queue_index];
}

queue& high_queue()
{
    return standard_queues()[high_queue_index];
}

queue& default_queue()
{
    return standard_queues()[default_queue_index];
}

queue& low_queue()
{
    return standard_queues()[low_queue_index];
}

queue& background_queue()
{
    return standard_queues()[background_queue_index];
}

} // namespace KT::async
