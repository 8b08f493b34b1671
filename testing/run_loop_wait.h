// Runs a run loop on the test's thread until a condition holds, at most a
// limit, so that a test waiting for a block posted to that loop never hangs.
// A loop on a manual clock waits for work, never for time; while these run
// it, a helper thread wakes it every 20 ms so that the limit still counts.
#pragma once

#include "platform/foundation/run_loop.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace velmora_test {

class LoopWaker {
public:
    explicit LoopWaker(ns::RunLoop& loop)
    {
        if (!loop.clock()->isManual())
            return;
        thread_ = std::thread([this, &loop] {
            while (!done_.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                loop.post([] {});
            }
        });
    }
    ~LoopWaker()
    {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

inline bool runLoopUntil(ns::RunLoop& loop, const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    LoopWaker waker(loop);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        loop.runOnce(std::chrono::milliseconds(20));
    }
    return true;
}

// Runs the loop for a while whatever happens (to show that nothing arrives).
inline void runLoopFor(ns::RunLoop& loop, std::chrono::milliseconds span)
{
    LoopWaker waker(loop);
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end)
        loop.runOnce(std::chrono::milliseconds(20));
}

} // namespace velmora_test
