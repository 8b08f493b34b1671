#include "drivetools/common/timed_read.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

// Each read runs on a reader thread of its own rather than through the C
// library's asynchronous I/O: that library serves the requests of one
// descriptor in order on one thread, so a read abandoned after its time-out
// would hold up every later read of the device. The reader thread holds the
// second reference to the block and is its reaper: the block lives until
// the kernel answered the read, whoever gave up on it.

namespace {

std::atomic<std::uint32_t> g_outstanding{0};
std::mutex g_outstanding_mutex;
std::condition_variable g_outstanding_zero;

// One read and the buffer it reads into. The buffer is aligned for O_DIRECT
// descriptors and zero-filled, so a short read leaves zeros.
class AIOControlBlock {
public:
    AIOControlBlock(int fd, std::size_t length, off_t offset) : fd_(fd), length_(length), offset_(offset) {
        if (length > 0) {
            std::size_t rounded = (length + 4095) / 4096 * 4096;
            buffer_ = static_cast<char*>(std::aligned_alloc(4096, rounded));
            if (!buffer_) throw std::bad_alloc();
            std::memset(buffer_, 0, rounded);
        }
        done_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (done_fd_ < 0) {
            std::free(buffer_);
            throw std::bad_alloc();
        }
        g_outstanding.fetch_add(1);
    }
    ~AIOControlBlock() {
        std::free(buffer_);
        ::close(done_fd_);
        if (g_outstanding.fetch_sub(1) == 1) {
            std::lock_guard lock(g_outstanding_mutex);
            g_outstanding_zero.notify_all();
        }
    }
    AIOControlBlock(const AIOControlBlock&) = delete;
    AIOControlBlock& operator=(const AIOControlBlock&) = delete;

    // Runs the read on its own thread, which keeps the block alive.
    static int submit(const std::shared_ptr<AIOControlBlock>& block) {
        try {
            std::thread([block] { block->run(); }).detach();
            return 0;
        } catch (const std::system_error& e) {
            return e.code().value() ? e.code().value() : EAGAIN;
        }
    }

    // 0 when the read finished, -1 with errno (EAGAIN after the time-out,
    // EINTR after a signal) otherwise.
    int wait(long seconds) {
        pollfd p{done_fd_, POLLIN, 0};
        timespec limit{seconds, 0};
        int rc = ::ppoll(&p, 1, &limit, nullptr);
        if (rc > 0) return 0;
        if (rc == 0) errno = EAGAIN;
        return -1;
    }

    bool finished() const { return finished_.load(std::memory_order_acquire); }
    ssize_t result() const { return result_; }
    int error() const { return error_; }
    const char* data() const { return buffer_; }

private:
    void run() {
        ssize_t n = ::pread(fd_, buffer_, length_, offset_);
        error_ = n < 0 ? errno : 0;
        result_ = n;
        finished_.store(true, std::memory_order_release);
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(done_fd_, &one, sizeof one);
    }

    int fd_;
    std::size_t length_;
    off_t offset_;
    char* buffer_ = nullptr;
    int done_fd_ = -1;
    std::atomic<bool> finished_{false};
    ssize_t result_ = -1;
    int error_ = 0;
};

long elapsed_seconds(const timeval& start) {
    timeval now {};
    ::gettimeofday(&now, nullptr);
    long seconds = now.tv_sec - start.tv_sec;
    if (now.tv_usec < start.tv_usec) --seconds;
    return seconds;
}

}  // namespace

std::uint32_t vltool_outstanding_reads() { return g_outstanding.load(); }

void vltool_wait_for_outstanding_reads() {
    std::unique_lock lock(g_outstanding_mutex);
    while (g_outstanding.load() != 0) {
        g_outstanding_zero.wait_for(lock, std::chrono::seconds(1));
    }
}

ssize_t vltool_timed_read(int fd, void* buffer, std::size_t length, off_t offset, const timespec* timeout,
                          const volatile std::sig_atomic_t* stop_flag) {
    if (!timeout) {
        errno = EINVAL;
        return -1;
    }
    std::shared_ptr<AIOControlBlock> block;
    try {
        block = std::make_shared<AIOControlBlock>(fd, length, offset);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    timeval start {};
    ::gettimeofday(&start, nullptr);

    // No thread to spare is retried once a second until the time-out.
    while (int error = AIOControlBlock::submit(block)) {
        if (error != EAGAIN) {
            errno = error;
            return -1;
        }
        if (elapsed_seconds(start) >= timeout->tv_sec) {
            errno = EIO;
            return -1;
        }
        ::sleep(1);
    }

    if (block->wait(timeout->tv_sec) == 0) {
        ssize_t result = block->result();
        if (result != -1) {
            std::memcpy(buffer, block->data(), length);
            return result;
        }
        errno = block->error();
        return -1;
    }

    int kept = errno;  // EAGAIN after the time-out, EINTR after a signal
    // A read still with the kernel is left to its reader thread; a read that
    // finished in the meantime is dropped.
    if (!block->finished() && elapsed_seconds(start) >= timeout->tv_sec - 1) kept = EAGAIN;
    block.reset();

    if (kept == EINTR) {
        if (stop_flag && *stop_flag) {
            errno = EINTR;
            return -1;
        }
        if (timeout->tv_sec >= 2) {
            timespec half = {timeout->tv_sec / 2, 0};
            return vltool_timed_read(fd, buffer, length, offset, &half, nullptr);
        }
        errno = EINTR;
        return -1;
    }
    errno = kept == EAGAIN ? EIO : kept;
    return -1;
}
