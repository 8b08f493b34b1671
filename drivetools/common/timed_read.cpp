#include "drivetools/common/timed_read.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

// Each read runs on a reader thread rather than through the C library's
// asynchronous I/O: that library serves the requests of one descriptor in
// order on one thread, so a read abandoned after its time-out would hold up
// every later read of the device. A reader is one thread with one buffer
// and one eventfd, made once and used for read after read; the caller waits
// on the eventfd with ppoll, so that a signal interrupts the wait. A reader
// whose read was abandoned finishes it and only then takes another one (or
// ends, when its owner has let it go): the buffer lives until the kernel
// answered the read, whoever gave up on it.

namespace {

std::atomic<std::uint32_t> g_outstanding{0};
std::mutex g_outstanding_mutex;
std::condition_variable g_outstanding_zero;

void count_finished() {
    if (g_outstanding.fetch_sub(1) == 1) {
        std::lock_guard lock(g_outstanding_mutex);
        g_outstanding_zero.notify_all();
    }
}

long elapsed_seconds(const timeval& start) {
    timeval now {};
    ::gettimeofday(&now, nullptr);
    long seconds = now.tv_sec - start.tv_sec;
    if (now.tv_usec < start.tv_usec) --seconds;
    return seconds;
}

constexpr std::size_t kAlignment = 4096;

std::size_t rounded(std::size_t size) { return (size + kAlignment - 1) / kAlignment * kAlignment; }

}  // namespace

class vltool_reader : public std::enable_shared_from_this<vltool_reader> {
public:
    // A reader with a buffer of at least `size` bytes and its thread, or
    // null with errno (ENOMEM, or EAGAIN when no thread can be started).
    static std::shared_ptr<vltool_reader> make(std::size_t size) {
        std::shared_ptr<vltool_reader> reader;
        try {
            reader = std::make_shared<vltool_reader>();
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
            return nullptr;
        }
        reader->done_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (reader->done_fd_ < 0 || !reader->reserve(size)) {
            if (errno != EMFILE && errno != ENFILE) errno = ENOMEM;
            return nullptr;
        }
        // The thread keeps its own reference and takes no signals: a stop
        // signal must reach the thread that waits, so that its wait ends.
        auto* self = new (std::nothrow) std::shared_ptr<vltool_reader>(reader);
        if (!self) {
            errno = ENOMEM;
            return nullptr;
        }
        sigset_t all, old;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &old);
        pthread_attr_t attr;
        ::pthread_attr_init(&attr);
        ::pthread_attr_setstacksize(&attr, 256 * 1024);
        ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        int rc = ::pthread_create(&thread, &attr, &vltool_reader::thread_main, self);
        ::pthread_attr_destroy(&attr);
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (rc != 0) {
            delete self;
            errno = rc;
            return nullptr;
        }
        return reader;
    }

    vltool_reader() = default;
    ~vltool_reader() {
        std::free(buffer_);
        if (done_fd_ >= 0) ::close(done_fd_);
    }
    vltool_reader(const vltool_reader&) = delete;
    vltool_reader& operator=(const vltool_reader&) = delete;

    // Grows the buffer of an idle reader; false when memory is short.
    bool reserve(std::size_t size) {
        size = rounded(size ? size : 1);
        if (size <= capacity_) return true;
        char* grown = static_cast<char*>(std::aligned_alloc(kAlignment, size));
        if (!grown) return false;
        std::free(buffer_);
        buffer_ = grown;
        capacity_ = size;
        return true;
    }

    char* buffer() const { return buffer_; }
    std::size_t capacity() const { return capacity_; }

    // Takes an idle reader for a new read; false while it still finishes an
    // abandoned one.
    bool claim() {
        std::lock_guard lock(mutex_);
        if (state_ != state::idle) return false;
        state_ = state::claimed;
        return true;
    }

    // Hands a read of the reader's buffer to its thread.
    void start(int fd, std::size_t length, off_t offset) {
        g_outstanding.fetch_add(1);
        {
            std::lock_guard lock(mutex_);
            fd_ = fd;
            length_ = length;
            offset_ = offset;
            state_ = state::running;
        }
        wake_.notify_one();
    }

    // Waits for the read with the time-out: 0 when it finished (result()
    // and error() hold), -1 with errno EAGAIN after the time-out or EINTR
    // after a signal.
    int wait(long seconds) {
        pollfd p{done_fd_, POLLIN, 0};
        timespec limit{seconds, 0};
        int rc = ::ppoll(&p, 1, &limit, nullptr);
        if (rc > 0) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t r = ::read(done_fd_, &count, sizeof count);
            return 0;
        }
        if (rc == 0) errno = EAGAIN;
        return -1;
    }

    // The answer of a finished read; the lock orders the reads of its
    // bytes after the reader thread's writes.
    ssize_t result() {
        std::lock_guard lock(mutex_);
        return result_;
    }
    int error() {
        std::lock_guard lock(mutex_);
        return error_;
    }

    // After the read was collected: the reader takes the next one.
    void release() {
        std::lock_guard lock(mutex_);
        state_ = state::idle;
    }

    // Gives up a read that was not waited for to its end. True when it is
    // still with the kernel: its thread finishes it and then becomes idle,
    // or ends with `retire`. False when it had finished: its answer is
    // dropped and the reader is idle again.
    bool abandon(bool retire) {
        std::lock_guard lock(mutex_);
        if (state_ == state::running) {
            state_ = state::abandoned;
            retired_ = retire;
            return true;
        }
        if (state_ == state::done) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t r = ::read(done_fd_, &count, sizeof count);
        }
        state_ = state::idle;
        return false;
    }

    // Ends the thread of an idle reader.
    void retire() {
        {
            std::lock_guard lock(mutex_);
            retired_ = true;
        }
        wake_.notify_one();
    }

private:
    enum class state { idle, claimed, running, done, abandoned };

    static void* thread_main(void* arg) {
        std::shared_ptr<vltool_reader> self = std::move(*static_cast<std::shared_ptr<vltool_reader>*>(arg));
        delete static_cast<std::shared_ptr<vltool_reader>*>(arg);
        self->loop();
        return nullptr;
    }

    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return state_ == state::running || (retired_ && state_ == state::idle); });
            if (state_ != state::running) return;
            const int fd = fd_;
            const std::size_t length = length_;
            const off_t offset = offset_;
            lock.unlock();
            ssize_t n = ::pread(fd, buffer_, length, offset);
            int error = n < 0 ? errno : 0;
            // The kernel has let go of the request: it no longer counts as
            // outstanding, even before its answer is collected.
            count_finished();
            lock.lock();
            result_ = n;
            error_ = error;
            if (state_ == state::abandoned) {
                state_ = state::idle;
                if (retired_) return;
                continue;
            }
            state_ = state::done;
            std::uint64_t one = 1;
            [[maybe_unused]] ssize_t w = ::write(done_fd_, &one, sizeof one);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    state state_ = state::idle;
    bool retired_ = false;
    int fd_ = -1;
    std::size_t length_ = 0;
    off_t offset_ = 0;
    ssize_t result_ = -1;
    int error_ = 0;
    char* buffer_ = nullptr;
    std::size_t capacity_ = 0;
    int done_fd_ = -1;
};

namespace {

// The readers of vltool_timed_read, kept for the whole process: a reader
// whose read was abandoned is taken again once it finished it. Never
// destroyed, as readers may still finish reads while the process exits.
struct reader_pool {
    std::mutex mutex;
    std::vector<std::shared_ptr<vltool_reader>> readers;
};

reader_pool& pool() {
    static auto* p = new reader_pool;
    return *p;
}

// An idle reader with room for `length` bytes, or null with errno.
std::shared_ptr<vltool_reader> take_reader(std::size_t length) {
    reader_pool& p = pool();
    std::lock_guard lock(p.mutex);
    for (const auto& r : p.readers) {
        if (!r->claim()) continue;
        if (!r->reserve(length)) {
            r->release();
            errno = ENOMEM;
            return nullptr;
        }
        return r;
    }
    std::shared_ptr<vltool_reader> r = vltool_reader::make(length);
    if (!r) return nullptr;
    r->claim();
    try {
        p.readers.push_back(r);
    } catch (const std::bad_alloc&) {
        r->retire();
        errno = ENOMEM;
        return nullptr;
    }
    return r;
}

// What a wait for a started read came to.
enum class outcome { finished, abandoned, abandoned_pending };

// Waits for `reader`'s read with the time-out. After a failed wait the read
// is abandoned (a read that finished meanwhile is dropped) and `kept` holds
// EAGAIN for a time-out (also for an interruption in the last second of
// the time-out while the read is pending) or the errno of the wait.
outcome await(vltool_reader& reader, long seconds, const timeval& start, bool retire, int& kept) {
    if (reader.wait(seconds) == 0) return outcome::finished;
    kept = errno;
    if (!reader.abandon(retire)) return outcome::abandoned;
    if (elapsed_seconds(start) >= seconds - 1) kept = EAGAIN;
    return outcome::abandoned_pending;
}

// After an abandoned read: true when it is to be read again, with the time
// in `half` and no stop flag (an interruption without a stop request);
// otherwise errno holds the answer's error.
bool read_again(int kept, const timespec* timeout, const volatile std::sig_atomic_t* stop_flag, timespec& half) {
    if (kept == EINTR) {
        if (!(stop_flag && *stop_flag) && timeout->tv_sec >= 2) {
            half = {timeout->tv_sec / 2, 0};
            return true;
        }
        errno = EINTR;
        return false;
    }
    errno = kept == EAGAIN ? EIO : kept;
    return false;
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
    timeval start {};
    ::gettimeofday(&start, nullptr);

    // No thread to spare is retried once a second until the time-out.
    std::shared_ptr<vltool_reader> reader;
    while (!(reader = take_reader(length))) {
        if (errno != EAGAIN) return -1;
        if (elapsed_seconds(start) >= timeout->tv_sec) {
            errno = EIO;
            return -1;
        }
        ::sleep(1);
    }
    reader->start(fd, length, offset);

    int kept = 0;
    if (await(*reader, timeout->tv_sec, start, false, kept) != outcome::finished) {
        timespec half {};
        if (read_again(kept, timeout, stop_flag, half)) return vltool_timed_read(fd, buffer, length, offset, &half, nullptr);
        return -1;
    }
    ssize_t result = reader->result();
    int error = reader->error();
    if (result >= 0) {
        std::memcpy(buffer, reader->buffer(), static_cast<std::size_t>(result));
        std::memset(static_cast<char*>(buffer) + result, 0, length - static_cast<std::size_t>(result));
    }
    reader->release();
    if (result == -1) errno = error;
    return result;
}

vltool_read_ahead::vltool_read_ahead(int fd, std::size_t request_bytes, unsigned depth)
    : fd_(fd), request_bytes_(request_bytes ? request_bytes : kAlignment), depth_(depth ? depth : 1) {}

vltool_read_ahead::~vltool_read_ahead() {
    drop();
    for (auto& r : idle_) r->retire();
    std::free(aside_);
}

void vltool_read_ahead::plan(planner next) {
    drop();
    planner_ = std::move(next);
}

void vltool_read_ahead::release(request& r) {
    if (!r.reader) return;
    if (r.reader->abandon(true)) {
        r.reader.reset();  // it ends once the kernel answered
        return;
    }
    idle_.push_back(std::move(r.reader));
}

void vltool_read_ahead::drop() {
    if (held_) {
        held_->release();
        idle_.push_back(std::move(held_));
    }
    for (auto& r : queue_) release(r);
    queue_.clear();
}

std::shared_ptr<vltool_reader> vltool_read_ahead::free_reader() {
    if (!idle_.empty()) {
        std::shared_ptr<vltool_reader> r = std::move(idle_.back());
        idle_.pop_back();
        r->claim();
        return r;
    }
    // One more than the depth: the reader whose data the caller holds.
    // More only after reads were abandoned.
    std::shared_ptr<vltool_reader> r = vltool_reader::make(request_bytes_);
    if (r) r->claim();
    return r;
}

void vltool_read_ahead::fill(off_t after) {
    if (!planner_) return;
    if (!queue_.empty()) after = queue_.back().offset + static_cast<off_t>(queue_.back().length);
    while (queue_.size() < depth_) {
        off_t offset = 0;
        std::size_t length = 0;
        if (!planner_(after, offset, length) || length == 0) return;
        length = std::min(length, request_bytes_);
        std::shared_ptr<vltool_reader> reader = free_reader();
        if (!reader) return;  // the reads are then issued one by one
        reader->start(fd_, length, offset);
        try {
            queue_.push_back(request{reader, offset, length});
        } catch (const std::bad_alloc&) {
            reader->abandon(true);
            return;
        }
        after = offset + static_cast<off_t>(length);
    }
}

ssize_t vltool_read_ahead::read_aside(std::size_t length, off_t offset, const timespec* timeout,
                                      const volatile std::sig_atomic_t* stop_flag, const char** data) {
    if (aside_size_ < length) {
        std::free(aside_);
        aside_size_ = 0;
        aside_ = static_cast<char*>(std::aligned_alloc(kAlignment, rounded(length)));
        if (!aside_) {
            errno = ENOMEM;
            return -1;
        }
        aside_size_ = length;
    }
    ssize_t n = vltool_timed_read(fd_, aside_, length, offset, timeout, stop_flag);
    if (n >= 0) *data = aside_;
    return n;
}

ssize_t vltool_read_ahead::read(std::size_t length, off_t offset, const timespec* timeout,
                                const volatile std::sig_atomic_t* stop_flag, const char** data) {
    if (!timeout) {
        errno = EINVAL;
        return -1;
    }
    if (held_) {
        held_->release();
        idle_.push_back(std::move(held_));
    }
    const off_t end = offset + static_cast<off_t>(length);
    // Requests wholly before this read are passed.
    std::size_t passed = 0;
    while (passed < queue_.size() && queue_[passed].offset + static_cast<off_t>(queue_[passed].length) <= offset)
        release(queue_[passed++]);
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(passed));

    request* r = queue_.empty() ? nullptr : &queue_.front();
    if (!r || r->offset != offset || r->length != length) {
        // A read before the first request (the blocks of a failed read, a
        // retry) leaves the requests in flight.
        if (r && end <= r->offset) return read_aside(length, offset, timeout, stop_flag, data);
        // Only a read the plan starts with this very request starts the
        // requests anew; no request is ever issued that the caller will
        // not read.
        off_t first = 0;
        std::size_t first_length = 0;
        if (!planner_ || !planner_(offset, first, first_length) || first != offset ||
            std::min(first_length, request_bytes_) != length)
            return read_aside(length, offset, timeout, stop_flag, data);
        drop();
        fill(offset);
        r = queue_.empty() ? nullptr : &queue_.front();
        if (!r || r->offset != offset || r->length != length)
            return read_aside(length, offset, timeout, stop_flag, data);
    }

    timeval start {};
    ::gettimeofday(&start, nullptr);
    int kept = 0;
    const outcome o = await(*r->reader, timeout->tv_sec, start, true, kept);
    if (o != outcome::finished) {
        if (o == outcome::abandoned) idle_.push_back(std::move(r->reader));
        queue_.erase(queue_.begin());
        timespec half {};
        if (read_again(kept, timeout, stop_flag, half)) return read_aside(length, offset, &half, nullptr, data);
        return -1;
    }
    const ssize_t result = r->reader->result();
    const int error = r->reader->error();
    char* bytes = r->reader->buffer();
    if (result >= 0 && static_cast<std::size_t>(result) < length)
        std::memset(bytes + result, 0, length - static_cast<std::size_t>(result));
    held_ = std::move(r->reader);
    queue_.erase(queue_.begin());
    fill(end);
    if (result < 0) {
        errno = error;
        return -1;
    }
    *data = bytes;
    return result;
}
