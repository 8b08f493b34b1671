// A task that holds a serial queue until the test opens the gate, so that
// work posted behind it is known to be still waiting.
#pragma once

#include "base/async_queue.h"

#include <condition_variable>
#include <future>
#include <mutex>

namespace appframework_test {

class Gate {
public:
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void block(KT::async::queue& queue)
    {
        std::packaged_task<void()> task([this] {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return open_; });
        });
        queue.async(std::move(task));
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

} // namespace appframework_test
