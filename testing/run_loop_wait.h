// Runs a run loop on the test's thread until a condition holds, at most a
// limit, so that a test waiting for a block posted to that loop never hangs.
#pragma once

#include "platform/foundation/run_loop.h"

#include <chrono>
#include <functional>

namespace velmora_test {

inline bool runLoopUntil(ns::RunLoop& loop, const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(10))
{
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
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end)
        loop.runOnce(std::chrono::milliseconds(20));
}

} // namespace velmora_test
