#include "platform/net/operation_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(OperationQueue, SerialQueueRunsBlocksInOrderOnOneThread)
{
    auto queue = ns::OperationQueue::create("test.serial", 1);
    std::vector<int> order;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 200; ++i)
        queue->async([&, i] {
            order.push_back(i);
            threads.insert(std::this_thread::get_id());
        });
    queue->waitUntilAllOperationsAreFinished();
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(OperationQueue, ABlockWaitingForALaterBlockDoesNotStallTheQueue)
{
    auto queue = ns::OperationQueue::create("test.concurrent", 4);
    std::promise<void> second;
    auto secondRan = second.get_future();
    std::promise<bool> first;
    queue->async([&] { first.set_value(secondRan.wait_for(std::chrono::seconds(30)) == std::future_status::ready); });
    queue->async([&] { second.set_value(); });
    auto firstResult = first.get_future();
    ASSERT_EQ(firstResult.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(firstResult.get());
}

TEST(OperationQueue, ConcurrencyNeverExceedsTheLimit)
{
    auto queue = ns::OperationQueue::create("test.limit", 3);
    std::atomic<int> now{0}, peak{0};
    std::mutex mutex;
    std::condition_variable cv;
    int released = 0;
    for (int i = 0; i < 9; ++i)
        queue->async([&] {
            int n = ++now;
            int p = peak.load();
            while (n > p && !peak.compare_exchange_weak(p, n)) {
            }
            std::unique_lock lock(mutex);
            // Hold until three blocks are in, so that the limit is reached.
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return released > 0 || now.load() >= 3; });
            ++released;
            cv.notify_all();
            --now;
        });
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(peak.load(), 3);
}

TEST(OperationQueue, DestructionRunsWhatIsQueued)
{
    std::atomic<int> ran{0};
    {
        auto queue = ns::OperationQueue::create("test.drain", 2);
        for (int i = 0; i < 50; ++i)
            queue->async([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 50);
}

TEST(OperationQueue, AThrowingBlockDoesNotStopTheQueue)
{
    auto queue = ns::OperationQueue::create("test.throw", 1);
    std::atomic<bool> after{false};
    queue->async([] { throw std::runtime_error("block failed on purpose"); });
    queue->async([] { throw 7; });
    queue->async([&] { after = true; });
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(after.load());
}

TEST(OperationQueue, TheLastReferenceMayGoInsideABlock)
{
    auto queue = ns::OperationQueue::create("test.self", 1);
    std::promise<bool> done;
    std::weak_ptr<ns::OperationQueue> weak = queue;
    queue->async([q = queue, &done]() mutable {
        bool current = q->isCurrentQueue();
        q.reset();
        done.set_value(current);
    });
    queue.reset();
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

TEST(OperationQueue, ZeroLimitMeansSerial)
{
    auto queue = ns::OperationQueue::create("test.zero", 0);
    EXPECT_EQ(queue->maxConcurrentOperationCount(), 1u);
    EXPECT_FALSE(queue->isCurrentQueue());
}

} // namespace
