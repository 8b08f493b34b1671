// KT::trace::writer: the one thread per process that moves trace buffers to
// their files.
//
// It sleeps on a condition variable and wakes when a logger's buffer fills
// (flush mode 0: the inactive buffers), when a flush is requested, or after
// an idle period (120 s; mode 1: both buffers, so that a lone record does not
// stay in memory for ever). Each time it flushes the global logger
// (trace/global.h) and then every logger registered here. Its disk I/O runs
// in the idle I/O priority class, so that log writing yields to the disk
// work of the suite. The thread is named "logsift_writer", is created on
// first use and never ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <forward_list>
#include <memory>
#include <mutex>

namespace KT::trace {

class logger;

class writer {
public:
    // The process's writer, started on first use. std::system_error
    // "thread constructor failed" when the thread cannot be started.
    static writer& instance();

    // Stores the mode (1: both buffers, 2: final) and wakes the thread.
    void request_flush(unsigned mode);
    // Wakes the thread for a mode-0 flush. Cheap when a wake-up is already
    // pending: only the first caller takes the mutex.
    void notify() noexcept;

    // Loggers other than the global one that the thread flushes too (the
    // trace-log reader registers its own). Newest first.
    void add(std::shared_ptr<logger> l);
    void remove(const logger* l);

    // The idle period after which both buffers are written.
    void set_idle_period(std::chrono::milliseconds period) noexcept;
    std::chrono::milliseconds idle_period() const noexcept;

    writer(const writer&) = delete;
    writer& operator=(const writer&) = delete;

private:
    writer();
    ~writer() = delete;  // lives until the process ends
    void run();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::forward_list<std::shared_ptr<logger>> loggers_;
    std::uint32_t requested_ = 0;
    std::atomic<bool> wake_{false};
    std::atomic<std::int64_t> period_ms_{120000};
};

// writer::instance().request_flush(mode).
void request_flush(unsigned mode);

}  // namespace KT::trace
