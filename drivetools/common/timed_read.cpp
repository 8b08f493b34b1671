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
#include <utility>
#include <vector>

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
// Bounce buffers are reused: a fresh aligned buffer per block would be mapped
// and unmapped by the allocator for every read (the sizes are at its mmap
// threshold), which costs more than the read itself on a fast medium.
char* take_buffer(std::size_t size);
void give_back_buffer(char* buffer, std::size_t size);

class AIOControlBlock {
public:
    AIOControlBlock(int fd, std::size_t length, off_t offset) : fd_(fd), length_(length), offset_(offset) {
        if (length > 0) {
            rounded_ = (length + 4095) / 4096 * 4096;
            buffer_ = take_buffer(rounded_);
            std::memset(buffer_, 0, rounded_);
        }
        done_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (done_fd_ < 0) {
            give_back_buffer(buffer_, rounded_);
            throw std::bad_alloc();
        }
        g_outstanding.fetch_add(1);
        counted_.store(true);
    }
    ~AIOControlBlock() {
        release_count();
        give_back_buffer(buffer_, rounded_);
        ::close(done_fd_);
    }
    AIOControlBlock(const AIOControlBlock&) = delete;
    AIOControlBlock& operator=(const AIOControlBlock&) = delete;

    // Runs the read on its own thread, which keeps the block alive.
    static int submit(const std::shared_ptr<AIOControlBlock>& block);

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

    void run() {
        ssize_t n = ::pread(fd_, buffer_, length_, offset_);
        error_ = n < 0 ? errno : 0;
        result_ = n;
        // The kernel has let go of the request: it no longer counts as
        // outstanding, even while its reader still holds the block.
        release_count();
        finished_.store(true, std::memory_order_release);
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(done_fd_, &one, sizeof one);
    }

private:
    void release_count() {
        if (!counted_.exchange(false))
            return;
        if (g_outstanding.fetch_sub(1) == 1) {
            std::lock_guard lock(g_outstanding_mutex);
            g_outstanding_zero.notify_all();
        }
    }

    int fd_;
    std::size_t length_;
    off_t offset_;
    char* buffer_ = nullptr;
    std::size_t rounded_ = 0;
    int done_fd_ = -1;
    std::atomic<bool> finished_{false};
    std::atomic<bool> counted_{false};
    ssize_t result_ = -1;
    int error_ = 0;
};

// Reader threads. A read runs on a thread of its own so that the caller can
// give up on it while the kernel still holds it; the thread finishes the read
// later and only then lets go of the request. Threads are reused: after a
// read a thread offers itself as the idle reader (one is kept), so a scan
// does not pay a thread start and an 8 MiB stack per block; a request that
// was abandoned simply leaves its thread busy, and the next request gets
// another one. An idle reader ends after a few seconds without work.
struct Reader {
    std::mutex mutex;
    std::condition_variable wake;
    std::shared_ptr<AIOControlBlock> job;
};

struct ReaderPool {
    std::mutex mutex;
    std::shared_ptr<Reader> idle;
    std::vector<std::pair<std::size_t, char*>> spare_buffers;  // at most a few
};

// Never destroyed: detached readers may still use it while the process exits.
ReaderPool& reader_pool() {
    static ReaderPool* pool = new ReaderPool;
    return *pool;
}

char* take_buffer(std::size_t size) {
    ReaderPool& pool = reader_pool();
    {
        std::lock_guard lock(pool.mutex);
        for (auto it = pool.spare_buffers.begin(); it != pool.spare_buffers.end(); ++it) {
            if (it->first == size) {
                char* buffer = it->second;
                pool.spare_buffers.erase(it);
                return buffer;
            }
        }
    }
    char* buffer = static_cast<char*>(std::aligned_alloc(4096, size));
    if (!buffer) throw std::bad_alloc();
    return buffer;
}

void give_back_buffer(char* buffer, std::size_t size) {
    if (!buffer) return;
    ReaderPool& pool = reader_pool();
    {
        std::lock_guard lock(pool.mutex);
        if (pool.spare_buffers.size() < 4) {
            pool.spare_buffers.emplace_back(size, buffer);
            return;
        }
    }
    std::free(buffer);
}

void reader_loop(std::shared_ptr<Reader> self) {
    ReaderPool& pool = reader_pool();
    for (;;) {
        std::shared_ptr<AIOControlBlock> job;
        {
            std::unique_lock lock(self->mutex);
            if (!self->wake.wait_for(lock, std::chrono::seconds(5), [&] { return self->job != nullptr; })) {
                lock.unlock();
                std::lock_guard pool_lock(pool.mutex);
                if (pool.idle == self) {
                    pool.idle.reset();
                    return;
                }
                continue;  // taken from the pool just now: its job is on the way
            }
            job = std::move(self->job);
        }
        job->run();
        job.reset();
        std::lock_guard pool_lock(pool.mutex);
        if (pool.idle)
            return;  // another reader is already waiting for work
        pool.idle = self;
    }
}

int AIOControlBlock::submit(const std::shared_ptr<AIOControlBlock>& block) {
    ReaderPool& pool = reader_pool();
    std::shared_ptr<Reader> reader;
    {
        std::lock_guard lock(pool.mutex);
        reader = std::move(pool.idle);
    }
    if (!reader) {
        try {
            reader = std::make_shared<Reader>();
            std::thread(reader_loop, reader).detach();
        } catch (const std::system_error& e) {
            return e.code().value() ? e.code().value() : EAGAIN;
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
    }
    {
        std::lock_guard lock(reader->mutex);
        reader->job = block;
    }
    reader->wake.notify_one();
    return 0;
}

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
