#include "platform/foundation/main_queue.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/run_loop.h"

namespace {

using ns::RunLoop;

// GoogleTest runs the tests on the process's main thread, so the main run
// loop is ours to turn here. Each test leaves it empty.

TEST(MainQueue, MainThreadIsTheProcessThread)
{
    EXPECT_TRUE(ns::isMainThread());
    bool inThread = true;
    std::thread([&] { inThread = ns::isMainThread(); }).join();
    EXPECT_FALSE(inThread);
    EXPECT_EQ(RunLoop::current(), RunLoop::main());
}

TEST(MainQueue, BlocksFromAWorkerRunOnTheMainLoopInOrder)
{
    std::vector<int> order;
    bool allOnMain = true;
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) {
            ns::mainQueue().async([&, i] {
                order.push_back(i);
                allOnMain = allOnMain && ns::isMainThread();
            });
        }
        ns::mainQueue().async([] { RunLoop::main()->stop(); });
    });
    RunLoop::main()->run();
    worker.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(allOnMain);
}

TEST(MainQueue, AsyncNeverRunsInline)
{
    bool ran = false;
    ns::mainQueue().async([&] { ran = true; });
    EXPECT_FALSE(ran);
    RunLoop::main()->runOnce(std::chrono::nanoseconds(0));
    EXPECT_TRUE(ran);
}

TEST(MainQueue, TheSharedPointerIsTheMainQueueAndOutlivesItsCopies)
{
    bool ran = false;
    {
        auto shared = ns::sharedMainQueue();
        EXPECT_EQ(shared.get(), &ns::mainQueue());
        EXPECT_EQ(shared.use_count(), 0) << "it owns nothing";
        shared->async([&] { ran = ns::isMainThread(); });
    }
    // The last copy went; the queue still runs what it was given.
    RunLoop::main()->runOnce(std::chrono::nanoseconds(0));
    EXPECT_TRUE(ran);
}

TEST(MainQueue, SyncOnMainWaitsForTheBlock)
{
    // On the main thread it runs at once.
    bool inline_ = false;
    ns::syncOnMain([&] { inline_ = ns::isMainThread(); });
    EXPECT_TRUE(inline_);

    std::string log;
    std::string error;
    std::thread worker([&] {
        ns::syncOnMain([&] { log += ns::isMainThread() ? "ran-on-main " : "ran-elsewhere "; });
        log += "worker-continued "; // the main thread is inside run() now, not reading log
        try {
            ns::syncOnMain([] { throw std::runtime_error("from main"); });
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        RunLoop::main()->stop();
    });
    RunLoop::main()->run();
    worker.join();
    EXPECT_EQ(log, "ran-on-main worker-continued ");
    EXPECT_EQ(error, "from main");
}

TEST(MainQueue, MainLoopCannotBeReplacedOnceMade)
{
    auto main = RunLoop::main();
    EXPECT_FALSE(RunLoop::installMain(RunLoop::create()));
    EXPECT_FALSE(RunLoop::installMain(nullptr));
    EXPECT_EQ(RunLoop::main(), main);
}

} // namespace
