// Test support: runs the main run loop (where the engine delivers its
// reports) on the test's thread until a condition holds, at most a limit,
// so that a test waiting for a report never hangs.
#pragma once

#include "platform/foundation/run_loop.h"

#include <chrono>
#include <functional>

namespace engine_test {

inline bool run_main_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60))
{
    auto loop = ns::RunLoop::main();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        loop->runOnce(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace engine_test
