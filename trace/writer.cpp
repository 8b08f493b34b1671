#include "trace/writer.h"

#include "base/io_priority.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace KT::trace {

namespace {

// Lowest I/O priority for the calling thread: the log is written when the
// disk is otherwise idle.
void lower_io_priority() noexcept {
    KT::set_io_priority(KT::io_priority::throttled);
}

}  // namespace

writer& writer::instance() {
    // Never destroyed: the thread may still use it while static objects
    // are torn down at exit.
    static writer* const the_writer = new writer();
    return *the_writer;
}

writer::writer() {
    try {
        std::thread(&writer::run, this).detach();
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "thread constructor failed");
    }
}

void writer::request_flush(unsigned mode) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requested_ = mode;
    }
    cv_.notify_one();
}

void writer::notify() noexcept {
    if (wake_.load(std::memory_order_relaxed) || wake_.exchange(true, std::memory_order_acq_rel))
        return;
    // Taking the mutex orders this wake-up against the thread's check of
    // wake_ before it blocks, so it cannot be lost.
    { std::lock_guard<std::mutex> lock(mutex_); }
    cv_.notify_one();
}

void writer::add(std::shared_ptr<logger> l) {
    std::lock_guard<std::mutex> lock(mutex_);
    loggers_.push_front(std::move(l));
}

void writer::remove(const logger* l) {
    std::lock_guard<std::mutex> lock(mutex_);
    loggers_.remove_if([l](const std::shared_ptr<logger>& p) { return p.get() == l; });
}

void writer::set_idle_period(std::chrono::milliseconds period) noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        period_ms_.store(period.count(), std::memory_order_relaxed);
    }
    cv_.notify_one();
}

std::chrono::milliseconds writer::idle_period() const noexcept {
    return std::chrono::milliseconds(period_ms_.load(std::memory_order_relaxed));
}

void writer::run() {
    lower_io_priority();
    ::pthread_setname_np(::pthread_self(), "logsift_writer");
    std::vector<std::shared_ptr<logger>> copy;
    for (;;) {
        unsigned mode;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The period is read again after every wake-up, so that a new
            // one takes effect at once.
            const auto began = std::chrono::steady_clock::now();
            bool idle = false;
            while (requested_ == 0 && !wake_.load(std::memory_order_acquire)) {
                const auto deadline = began + idle_period();
                if (std::chrono::steady_clock::now() >= deadline) {
                    idle = true;
                    break;
                }
                cv_.wait_until(lock, deadline);
            }
            wake_.store(false, std::memory_order_release);
            mode = idle ? 1 : requested_;
            requested_ = 0;
            copy.assign(loggers_.begin(), loggers_.end());
        }
        flush_global_logger(mode);
        for (auto& l : copy) {
            try {
                logger::flush(l.get(), mode);
            } catch (...) {
            }
        }
        copy.clear();
    }
}

void request_flush(unsigned mode) { writer::instance().request_flush(mode); }

}  // namespace KT::trace
