#include "base/async_queue.h"

#include "base/tests/trace_capture.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/run_loop.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using KT::async::queue;

// Generous limits that only keep a broken queue from hanging the run; no
// test measures time.
constexpr auto hang_guard = std::chrono::seconds(60);

// Submits work and hands back its future.
std::future<void> submit(queue& q, std::function<void()> work)
{
    std::packaged_task<void()> task(std::move(work));
    std::future<void> done = task.get_future();
    q.async(std::move(task));
    return done;
}

bool finishes(std::future<void>& f)
{
    return f.wait_for(hang_guard) == std::future_status::ready;
}

// A gate that tasks wait at until the test opens it.
class gate {
public:
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool pass()
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, hang_guard, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Counts how many tasks run at the same moment, and the most seen.
class overlap_meter {
public:
    void enter()
    {
        int now = ++running_;
        int seen = most_.load();
        while (now > seen && !most_.compare_exchange_weak(seen, now)) {
        }
    }
    void leave() { --running_; }
    int most() const { return most_.load(); }

private:
    std::atomic<int> running_{0};
    std::atomic<int> most_{0};
};

// The calling thread's nice value as the kernel reports it (field 19 of
// /proc/thread-self/stat, counted after the command name's parenthesis).
int kernel_nice_of_this_thread()
{
    std::ifstream in("/proc/thread-self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19; ++i)
        fields >> field;
    return std::stoi(field);
}

TEST(AsyncQueue, SerialQueueRunsTasksOneAtATimeInOrder)
{
    queue q("kt.test.serial-order", true, KT::async::priority_default);
    std::vector<int> order;
    std::mutex order_lock;
    overlap_meter meter;
    std::vector<std::future<void>> done;
    // Submitted from several threads, each in its own order; the queue must
    // keep each thread's order and never overlap two tasks.
    constexpr int threads = 4, per_thread = 200;
    std::vector<std::thread> submitters;
    std::mutex done_lock;
    for (int t = 0; t < threads; ++t) {
        submitters.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                int value = t * per_thread + i;
                auto f = submit(q, [&, value] {
                    meter.enter();
                    {
                        std::lock_guard lock(order_lock);
                        order.push_back(value);
                    }
                    meter.leave();
                });
                std::lock_guard lock(done_lock);
                done.push_back(std::move(f));
            }
        });
    }
    for (auto& s : submitters)
        s.join();
    q.wait();
    ASSERT_EQ(order.size(), static_cast<size_t>(threads * per_thread));
    for (auto& f : done)
        EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(meter.most(), 1);
    for (int t = 0; t < threads; ++t) {
        std::vector<int> mine;
        for (int v : order)
            if (v / per_thread == t)
                mine.push_back(v);
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end())) << "thread " << t;
    }
}

TEST(AsyncQueue, ConcurrentQueueRunsTasksAtTheSameTime)
{
    // Four tasks each wait until all four have started: only a queue that
    // runs them at once lets them finish.
    queue q("kt.test.concurrent", false, KT::async::priority_default);
    constexpr int tasks = 4;
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    std::vector<std::future<void>> done;
    std::atomic<int> met{0};
    for (int i = 0; i < tasks; ++i) {
        done.push_back(submit(q, [&] {
            std::unique_lock lock(m);
            ++arrived;
            cv.notify_all();
            if (cv.wait_for(lock, hang_guard, [&] { return arrived == tasks; }))
                ++met;
        }));
    }
    for (auto& f : done)
        ASSERT_TRUE(finishes(f));
    EXPECT_EQ(met.load(), tasks);
}

TEST(AsyncQueue, WaitReturnsOnlyAfterEarlierWork)
{
    struct wait_case {
        bool serial;
    } cases[] = {{true}, {false}};
    for (const auto& c : cases) {
        queue q(c.serial ? "kt.test.wait-serial" : "kt.test.wait-concurrent", c.serial, 0);
        gate hold;
        std::atomic<int> finished{0};
        constexpr int blocked = 3;
        std::atomic<int> started{0};
        for (int i = 0; i < blocked; ++i) {
            submit(q, [&] {
                ++started;
                hold.pass();
                ++finished;
            });
        }
        for (int i = 0; i < 50; ++i)
            submit(q, [&] { ++finished; });
        // On the concurrent queue the blocked tasks are already running
        // when the wait begins: the barrier has to wait for them too.
        if (!c.serial)
            while (started.load() < blocked)
                std::this_thread::yield();
        std::atomic<bool> waiting{false};
        std::promise<int> seen;
        std::thread waiter([&] {
            waiting = true;
            q.wait();
            seen.set_value(finished.load());
        });
        while (!waiting.load())
            std::this_thread::yield();
        hold.open();
        std::future<int> result = seen.get_future();
        ASSERT_EQ(result.wait_for(hang_guard), std::future_status::ready);
        EXPECT_EQ(result.get(), blocked + 50) << (c.serial ? "serial" : "concurrent");
        waiter.join();
    }
}

TEST(AsyncQueue, ExceptionOfATaskReachesItsFutureAndTheQueueGoesOn)
{
    queue q("kt.test.exception", true, 0);
    auto failing = submit(q, [] { throw std::runtime_error("task failed"); });
    std::atomic<bool> later_ran{false};
    auto later = submit(q, [&] { later_ran = true; });
    ASSERT_TRUE(finishes(failing));
    EXPECT_THROW(
        {
            try {
                failing.get();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "task failed");
                throw;
            }
        },
        std::runtime_error);
    ASSERT_TRUE(finishes(later));
    EXPECT_TRUE(later_ran.load());
}

TEST(AsyncQueue, TaskWithoutStateIsRefusedAtOnce)
{
    queue q("kt.test.no-state", true, 0);
    std::packaged_task<void()> empty;
    try {
        q.async(std::move(empty));
        ADD_FAILURE() << "no exception";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::no_state);
    }
}

TEST(AsyncQueue, DestroyedQueueRefusesWorkThroughEveryHandle)
{
    kt_test::trace_capture trace;
    queue owner("kt.test.zombie", true, 0);
    queue copy = owner;
    owner.destroy();
    EXPECT_FALSE(owner.valid());
    EXPECT_TRUE(copy.dead());

    std::atomic<bool> ran{false};
    std::packaged_task<void()> task([&] { ran = true; });
    std::future<void> result = task.get_future();
    copy.async(std::move(task));
    // The refused task is still the caller's, untouched.
    EXPECT_TRUE(task.valid());
    task = std::packaged_task<void()>();
    try {
        result.get();
        ADD_FAILURE() << "no broken promise";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
    EXPECT_FALSE(ran.load());
    // A second destruction says so and still waits, which must not hang.
    copy.destroy();

    int zombie = 0, dead = 0, destroys = 0;
    for (const auto& r : trace.records()) {
        if (r.texts.empty() || r.texts[0] != "kt.test.zombie")
            continue;
        EXPECT_EQ(r.subsystem, 100);
        EXPECT_EQ(r.event, 0);
        if (r.format == "q zombie! %s") {
            ++zombie;
            EXPECT_EQ(r.level, 2);
        }
        if (r.format == "q dead! %s")
            ++dead;
        if (r.format == "q destroy %s")
            ++destroys;
    }
    EXPECT_EQ(zombie, 1);
    EXPECT_EQ(dead, 1);
    EXPECT_EQ(destroys, 2);
}

TEST(AsyncQueue, DestroyWaitsForQueuedWork)
{
    for (bool serial : {true, false}) {
        auto q = std::make_unique<queue>("kt.test.destroy-waits", serial, 0);
        gate hold;
        std::atomic<int> finished{0};
        submit(*q, [&] {
            hold.pass();
            ++finished;
        });
        for (int i = 0; i < 100; ++i)
            submit(*q, [&] { ++finished; });
        std::thread opener([&] { hold.open(); });
        q.reset(); // the destructor destroys
        EXPECT_EQ(finished.load(), 101) << (serial ? "serial" : "concurrent");
        opener.join();
    }
}

TEST(AsyncQueue, DestroyFromATaskOfTheQueueDoesNotWaitForItself)
{
    // The handle that goes away inside a task of its own queue: the owner,
    // moved into the task's object; a copy, which shares the queue.
    struct holder {
        queue q;
    };
    enum class which { moved_owner, copy };
    for (which w : {which::moved_owner, which::copy}) {
        kt_test::trace_capture trace;
        auto original = std::make_unique<queue>("kt.test.self-destroy", true, 0);
        auto inside = std::make_shared<holder>(holder{w == which::moved_owner ? std::move(*original) : *original});
        std::atomic<bool> after_destroy{false};
        auto done = submit(inside->q, [&, inside] {
            inside->q.destroy();
            after_destroy = true;
        });
        ASSERT_TRUE(finishes(done));
        EXPECT_TRUE(after_destroy.load());
        EXPECT_FALSE(inside->q.valid());
        original.reset();
        int avoided = 0;
        for (const auto& r : trace.records())
            if (r.format == "q destroy deadlock avoidance: %s" && r.texts.size() == 1 && r.texts[0] == "kt.test.self-destroy") {
                ++avoided;
                EXPECT_EQ(r.level, 5);
            }
        EXPECT_EQ(avoided, 1);
    }
}

TEST(AsyncQueue, LastHandleReleasedByItsOwnTaskEndsCleanly)
{
    // The only handle is captured by the task that runs on its queue; when
    // the task object is dropped after the run, the queue goes away from
    // its own worker thread.
    std::promise<void> ran;
    auto ran_future = ran.get_future();
    {
        auto q = std::make_shared<queue>("kt.test.last-handle", true, 0);
        std::packaged_task<void()> task([q, &ran] { ran.set_value(); });
        q->async(std::move(task));
    }
    ASSERT_EQ(ran_future.wait_for(hang_guard), std::future_status::ready);
}

TEST(AsyncQueue, WaitFromATaskOfTheSameQueueIsRefused)
{
    for (bool serial : {true, false}) {
        queue q("kt.test.self-wait", serial, 0);
        std::string message;
        auto done = submit(q, [&] {
            try {
                q.wait();
            } catch (const std::runtime_error& e) {
                message = e.what();
            }
        });
        ASSERT_TRUE(finishes(done));
        EXPECT_EQ(message, "wait on own queue!");
    }
}

TEST(AsyncQueue, WaitOnAStandardQueueIsRefused)
{
    for (int index = 0; index < 5; ++index) {
        try {
            KT::async::standard_queues()[index].wait();
            ADD_FAILURE() << "index " << index;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "wait on global queue!");
        }
    }
}

TEST(AsyncQueue, StandardQueuesRunWorkAndSurviveACopysEnd)
{
    auto& table = KT::async::standard_queues();
    EXPECT_EQ(&table[KT::async::default_queue_index], &KT::async::default_queue());
    for (int index = 1; index < 5; ++index) {
        {
            queue copy = table[index];
            auto done = submit(copy, [] {});
            ASSERT_TRUE(finishes(done));
        }
        // The copy's end left the shared queue alive for everyone else.
        EXPECT_FALSE(table[index].dead());
        auto done = submit(table[index], [] {});
        ASSERT_TRUE(finishes(done)) << index;
    }
}

TEST(AsyncQueue, StandardConcurrentQueuesRunTasksAtOnce)
{
    overlap_meter meter;
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 3; ++i)
        done.push_back(submit(KT::async::default_queue(), [&] {
            meter.enter();
            std::unique_lock lock(m);
            ++arrived;
            cv.notify_all();
            cv.wait_for(lock, hang_guard, [&] { return arrived == 3; });
            meter.leave();
        }));
    for (auto& f : done)
        ASSERT_TRUE(finishes(f));
    EXPECT_EQ(meter.most(), 3);
}

TEST(AsyncQueue, MainQueueRunsItsWorkOnTheMainThread)
{
    ASSERT_TRUE(ns::isMainThread()) << "tests run on the main thread";
    std::atomic<bool> on_main{false};
    std::atomic<int> order{0};
    int first = -1, second = -1;
    auto loop = ns::RunLoop::main();
    submit(KT::async::main_queue(), [&] {
        on_main = ns::isMainThread();
        first = order++;
    });
    submit(KT::async::main_queue(), [&] {
        second = order++;
        loop->stop();
    });
    EXPECT_EQ(loop->runUntil(ns::Clock::processDefault()->now() + hang_guard), ns::RunLoop::RunResult::Stopped);
    EXPECT_TRUE(on_main.load());
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

TEST(AsyncQueue, PriorityDecidesTheNiceValueOfTheWorkers)
{
    errno = 0;
    int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    ASSERT_EQ(errno, 0);
    struct priority_case {
        int priority;
        int expected_nice;
    } cases[] = {
        {KT::async::priority_high, base},
        {1, base},
        {KT::async::priority_default, base},
        {KT::async::priority_low, std::min(19, base + 5)},
        {KT::async::priority_background, std::min(19, base + 19)},
        {-32768, base}, // the platform's own background number is no class here
    };
    for (const auto& c : cases) {
        for (bool serial : {true, false}) {
            queue q("kt.test.priority", serial, c.priority);
            int seen = -100;
            auto done = submit(q, [&] { seen = kernel_nice_of_this_thread(); });
            ASSERT_TRUE(finishes(done));
            EXPECT_EQ(seen, c.expected_nice) << "priority " << c.priority << (serial ? " serial" : " concurrent");
        }
    }
}

TEST(AsyncQueue, WorkSubmittedFromABackgroundTaskRunsAtItsOwnQueuesLevel)
{
    // A background task feeds a default queue whose worker starts then:
    // the worker must not inherit the background task's nice value.
    queue background("kt.test.bg-feeder", true, KT::async::priority_background);
    queue normal("kt.test.fed", true, KT::async::priority_default);
    errno = 0;
    int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    int seen = -100;
    std::promise<std::future<void>> inner;
    auto outer = submit(background, [&] { inner.set_value(submit(normal, [&] { seen = kernel_nice_of_this_thread(); })); });
    ASSERT_TRUE(finishes(outer));
    auto fed = inner.get_future().get();
    ASSERT_TRUE(finishes(fed));
    EXPECT_EQ(seen, base);
}

TEST(AsyncQueue, MovedHandleKeepsTheQueueAndTheOldOneIsEmpty)
{
    queue a("kt.test.move", true, 0);
    queue b = std::move(a);
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(a.label(), "");
    EXPECT_EQ(b.label(), "kt.test.move");
    EXPECT_FALSE(b.dead());
    a.wait();    // nothing to wait for
    a.destroy(); // nothing to destroy
    std::packaged_task<void()> task([] {});
    a.async(std::move(task));
    EXPECT_TRUE(task.valid()) << "an empty handle keeps the task with the caller";
    auto done = submit(b, [] {});
    ASSERT_TRUE(finishes(done));

    // Assigning over a handle ends its own queue first.
    queue c("kt.test.move-target", true, 0);
    queue c_copy = c;
    c = std::move(b);
    EXPECT_TRUE(c_copy.dead());
    EXPECT_EQ(c.label(), "kt.test.move");
}

TEST(AsyncQueue, QosTableFollowsThePriorityNumbers)
{
    using KT::async::qos_class;
    struct qos_case {
        int priority;
        qos_class qos;
    } cases[] = {
        {2, qos_class::user_initiated}, {-2, qos_class::utility},   {-254, qos_class::background},
        {0, qos_class::default_class},  {1, qos_class::default_class}, {-32768, qos_class::default_class},
        {3, qos_class::default_class},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KT::async::qos_for_priority(c.priority), c.qos) << c.priority;
}

} // namespace
