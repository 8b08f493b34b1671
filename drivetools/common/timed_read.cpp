#include "drivetools/common/timed_read.h"

#include <liburing.h>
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
// answered the read, whoever gave up on it. The read-ahead's requests go
// to an io_uring instead where the kernel gives one (see ring_core): the
// same rules, without a thread hand-off for every request.

namespace {

std::atomic<std::uint32_t> g_outstanding{0};
std::mutex g_outstanding_mutex;
std::condition_variable g_outstanding_zero;

void count_finished(std::uint32_t requests = 1) {
    if (g_outstanding.fetch_sub(requests) == requests) {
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
            issued_ = false;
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
    // or ends with `retire`. False when it had finished, or its thread had
    // not yet taken it (it is then never issued): its answer is dropped and
    // the reader is idle again.
    bool abandon(bool retire) {
        std::lock_guard lock(mutex_);
        if (state_ == state::running && !issued_) {
            state_ = state::idle;
            count_finished();
            return false;
        }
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
            issued_ = true;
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
    bool issued_ = false;  // the thread took the read to the kernel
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


// The requests of one read-ahead on an io_uring: many reads are put in the
// submission queue and handed to the kernel with one system call, and their
// answers are collected in a batch from the completion queue. Each request
// reads into a slot, a buffer made once and used for request after request.
// A slot whose request was abandoned stays taken until the kernel answered
// it. The ring and its slots live on until every request was answered, even
// after their read-ahead was destroyed (an orphan): the registry below keeps
// them, and vltool_wait_for_outstanding_reads collects their answers.
struct ring_core {
    enum class state { free, queued, done, abandoned };
    struct slot {
        char* buffer = nullptr;
        int fixed = -1;  // its index among the ring's registered buffers
        state st = state::free;
        ssize_t result = -1;
        int error = 0;
    };

    io_uring ring {};
    std::mutex mutex;  // held by whoever works on the queues
    std::vector<slot> slots;
    std::vector<int> free_slots;
    std::size_t slot_bytes = 0;
    unsigned entries = 0;
    unsigned pending = 0;  // requests queued and not yet collected
    bool orphan = false;

    bool ready = false;  // the ring was set up

    ~ring_core() {
        if (ready) ::io_uring_queue_exit(&ring);
        for (auto& s : slots) std::free(s.buffer);
    }

    // Makes `count` slots (one per request in flight, and the one whose
    // data the caller holds) and registers their buffers with the kernel,
    // which then need not pin their pages for every read. Slots made later
    // (after reads were abandoned) are used unregistered, as are all of them
    // when the kernel refuses the registration.
    void make_slots(unsigned count) {
        std::vector<iovec> buffers;
        for (unsigned i = 0; i < count; ++i) {
            char* buffer = static_cast<char*>(std::aligned_alloc(kAlignment, slot_bytes));
            if (!buffer) break;
            try {
                slots.push_back(slot{buffer});
                free_slots.push_back(static_cast<int>(slots.size() - 1));
                buffers.push_back(iovec{buffer, slot_bytes});
            } catch (const std::bad_alloc&) {
                if (slots.empty() || slots.back().buffer != buffer) std::free(buffer);
                break;
            }
        }
        if (buffers.empty() ||
            ::io_uring_register_buffers(&ring, buffers.data(), static_cast<unsigned>(buffers.size())) != 0)
            return;
        for (std::size_t i = 0; i < buffers.size(); ++i) slots[i].fixed = static_cast<int>(i);
    }

    // Hands the kernel the requests still in the submission queue (a
    // submission the kernel turned away for the moment). Under `mutex`.
    void submit_queued() {
        if (::io_uring_sq_ready(&ring) > 0) ::io_uring_submit(&ring);
    }

    // Moves every answer in the completion queue to its slot. Under `mutex`.
    void collect() {
        io_uring_cqe* cqe = nullptr;
        unsigned head = 0, seen = 0;
        io_uring_for_each_cqe(&ring, head, cqe) {
            const auto index = static_cast<std::size_t>(::io_uring_cqe_get_data64(cqe));
            slot& s = slots[index];
            if (s.st == state::abandoned) {
                s.st = state::free;
                free_slots.push_back(static_cast<int>(index));
            } else {
                s.st = state::done;
                s.result = cqe->res < 0 ? -1 : cqe->res;
                s.error = cqe->res < 0 ? -cqe->res : 0;
            }
            ++seen;
        }
        if (seen == 0) return;
        ::io_uring_cq_advance(&ring, seen);
        pending -= seen;
        count_finished(seen);
    }
};

// Every ring that still has or may get requests, orphans included.
struct ring_registry {
    std::mutex mutex;  // taken before a ring's own
    std::vector<std::shared_ptr<ring_core>> rings;
};

ring_registry& rings() {
    static auto* r = new ring_registry;
    return *r;
}

// Collects the answers of every ring and lets go of the orphans that have
// none pending. True while some ring still waits for the kernel.
bool collect_rings() {
    ring_registry& r = rings();
    std::lock_guard lock(r.mutex);
    bool waiting = false;
    for (auto it = r.rings.begin(); it != r.rings.end();) {
        ring_core& core = **it;
        std::unique_lock ring_lock(core.mutex);
        core.submit_queued();
        core.collect();
        const bool idle_orphan = core.orphan && core.pending == 0;
        waiting = waiting || core.pending > 0;
        ring_lock.unlock();
        it = idle_orphan ? r.rings.erase(it) : it + 1;
    }
    return waiting;
}

}  // namespace

// The owner's side of a ring (see ring_core); used by one thread at a time.
class vltool_ring {
public:
    // A ring for `depth` requests of up to `bytes` each, or null when the
    // kernel refuses one (no io_uring, a filter, no memory).
    static std::unique_ptr<vltool_ring> make(unsigned depth, std::size_t bytes) {
        auto core = std::make_shared<ring_core>();
        unsigned entries = 8;
        while (entries < 2 * depth && entries < 4096) entries *= 2;
        // Answers are posted when the scan next enters the kernel rather
        // than by interrupting it; a kernel without that mode gets a plain
        // ring.
        if (::io_uring_queue_init(entries, &core->ring, IORING_SETUP_COOP_TASKRUN) != 0 &&
            ::io_uring_queue_init(entries, &core->ring, 0) != 0)
            return nullptr;
        core->ready = true;
        core->entries = entries;
        core->slot_bytes = rounded(bytes ? bytes : 1);
        core->make_slots(depth + 1);
        ring_registry& r = rings();
        std::lock_guard lock(r.mutex);
        r.rings.push_back(core);
        return std::unique_ptr<vltool_ring>(new vltool_ring(std::move(core), std::max(1u, depth / 4)));
    }

    ~vltool_ring() {
        ring_registry& r = rings();
        std::lock_guard lock(r.mutex);
        std::lock_guard ring_lock(core_->mutex);
        core_->submit_queued();
        core_->collect();
        if (core_->pending > 0) {
            core_->orphan = true;  // collected by whoever waits for the reads
            return;
        }
        std::erase(r.rings, core_);
    }
    vltool_ring(const vltool_ring&) = delete;
    vltool_ring& operator=(const vltool_ring&) = delete;

    // Queues a read of `length` bytes at `offset` into a free slot (not yet
    // handed to the kernel: see submit). The slot, or -1 when the ring is
    // full or memory is short.
    int start(int fd, std::size_t length, off_t offset) {
        std::lock_guard lock(core_->mutex);
        if (core_->pending >= core_->entries || length > core_->slot_bytes) return -1;
        int index = -1;
        if (!core_->free_slots.empty()) {
            index = core_->free_slots.back();
        } else {
            char* buffer = static_cast<char*>(std::aligned_alloc(kAlignment, core_->slot_bytes));
            if (!buffer) return -1;
            try {
                core_->slots.push_back(ring_core::slot{buffer});
                core_->free_slots.push_back(static_cast<int>(core_->slots.size() - 1));
            } catch (const std::bad_alloc&) {
                std::free(buffer);
                return -1;
            }
            index = core_->free_slots.back();
        }
        io_uring_sqe* sqe = ::io_uring_get_sqe(&core_->ring);
        if (!sqe) {
            ::io_uring_submit(&core_->ring);
            sqe = ::io_uring_get_sqe(&core_->ring);
            if (!sqe) return -1;
        }
        core_->free_slots.pop_back();
        ring_core::slot& s = core_->slots[static_cast<std::size_t>(index)];
        if (s.fixed >= 0)
            ::io_uring_prep_read_fixed(sqe, fd, s.buffer, static_cast<unsigned>(length),
                                       static_cast<std::uint64_t>(offset), s.fixed);
        else
            ::io_uring_prep_read(sqe, fd, s.buffer, static_cast<unsigned>(length), static_cast<std::uint64_t>(offset));
        ::io_uring_sqe_set_data64(sqe, static_cast<std::uint64_t>(index));
        s.st = ring_core::state::queued;
        ++core_->pending;
        g_outstanding.fetch_add(1);
        return index;
    }

    // Hands every queued read to the kernel in one system call.
    void submit() {
        std::lock_guard lock(core_->mutex);
        core_->submit_queued();
    }

    // Waits for the read of `index` with the time-out (whole seconds),
    // collecting the answers of the others on the way: 0 when it finished,
    // -1 with errno EAGAIN after the time-out or EINTR after a signal.
    int wait(int index, long seconds) {
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::int64_t deadline = now.tv_sec * 1000000000LL + now.tv_nsec + seconds * 1000000000LL;
        std::lock_guard lock(core_->mutex);
        const ring_core::slot& s = core_->slots[static_cast<std::size_t>(index)];
        for (;;) {
            core_->collect();
            if (s.st == ring_core::state::done) return 0;
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const std::int64_t left = deadline - (now.tv_sec * 1000000000LL + now.tv_nsec);
            if (left <= 0) {
                errno = EAGAIN;
                return -1;
            }
            core_->submit_queued();
            // Woken once for a batch of answers rather than for each: the
            // wait ends when `gather` answers are in or after 2 ms, and
            // then waits again within the read's own time-out.
            const unsigned answers = std::min(core_->pending, gather_);
            const std::int64_t span = answers > 1 ? std::min<std::int64_t>(left, kGatherNanoseconds) : left;
            __kernel_timespec limit{span / 1000000000LL, span % 1000000000LL};
            io_uring_cqe* cqe = nullptr;
            const int rc = ::io_uring_wait_cqes(&core_->ring, &cqe, std::max(answers, 1u), &limit, nullptr);
            if (rc < 0 && rc != -ETIME && rc != -EAGAIN) {
                errno = -rc;
                return -1;
            }
        }
    }

    // Gives up the read of `index`. True when the kernel still has it: the
    // slot stays taken until its answer comes. False when it had finished:
    // its answer is dropped and the slot is free again.
    bool abandon(int index) {
        std::lock_guard lock(core_->mutex);
        core_->collect();
        ring_core::slot& s = core_->slots[static_cast<std::size_t>(index)];
        if (s.st == ring_core::state::done) {
            s.st = ring_core::state::free;
            core_->free_slots.push_back(index);
            return false;
        }
        s.st = ring_core::state::abandoned;
        return true;
    }

    // The answer of a finished read, and its bytes (the slot's buffer).
    ssize_t result(int index) const { return core_->slots[static_cast<std::size_t>(index)].result; }
    int error(int index) const { return core_->slots[static_cast<std::size_t>(index)].error; }
    char* buffer(int index) const { return core_->slots[static_cast<std::size_t>(index)].buffer; }

    // The answer was used: the slot takes the next read.
    void release(int index) {
        std::lock_guard lock(core_->mutex);
        core_->slots[static_cast<std::size_t>(index)].st = ring_core::state::free;
        core_->free_slots.push_back(index);
    }

private:
    static constexpr std::int64_t kGatherNanoseconds = 2000000;

    vltool_ring(std::shared_ptr<ring_core> core, unsigned gather) : core_(std::move(core)), gather_(gather) {}
    std::shared_ptr<ring_core> core_;
    unsigned gather_;  // answers a wait gathers before it wakes
};

std::uint32_t vltool_outstanding_reads() { return g_outstanding.load(); }

void vltool_wait_for_outstanding_reads() {
    while (g_outstanding.load() != 0) {
        // A ring's answers are only counted once collected: while a ring
        // waits for the kernel, it is looked at often.
        const bool rings_waiting = collect_rings();
        std::unique_lock lock(g_outstanding_mutex);
        if (g_outstanding.load() == 0) break;
        g_outstanding_zero.wait_for(lock, rings_waiting ? std::chrono::milliseconds(10) : std::chrono::milliseconds(1000));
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

vltool_read_ahead::vltool_read_ahead(int fd, std::size_t request_bytes, unsigned depth, mechanism how)
    : fd_(fd), request_bytes_(request_bytes ? request_bytes : kAlignment), depth_(depth ? depth : 1), how_(how) {}

vltool_read_ahead::~vltool_read_ahead() {
    drop();
    ring_.reset();
    for (auto& r : idle_) r->retire();
    std::free(aside_);
}

void vltool_read_ahead::plan(planner next) {
    drop();
    planner_ = std::move(next);
}

void vltool_read_ahead::release(request& r) {
    if (r.slot >= 0) {
        ring_->abandon(r.slot);  // a pending one keeps its slot until answered
        r.slot = -1;
        return;
    }
    if (!r.reader) return;
    if (r.reader->abandon(true)) {
        r.reader.reset();  // it ends once the kernel answered
        return;
    }
    idle_.push_back(std::move(r.reader));
}

void vltool_read_ahead::release_held() {
    if (held_) {
        held_->release();
        idle_.push_back(std::move(held_));
    }
    if (held_slot_ >= 0) {
        ring_->release(held_slot_);
        held_slot_ = -1;
    }
}

void vltool_read_ahead::drop() {
    release_held();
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

bool vltool_read_ahead::start(off_t offset, std::size_t length) {
    if (!ring_tried_) {
        ring_tried_ = true;
        if (how_ == mechanism::automatic) ring_ = vltool_ring::make(depth_, request_bytes_);
    }
    request r;
    r.offset = offset;
    r.length = length;
    if (ring_) {
        r.slot = ring_->start(fd_, length, offset);
        if (r.slot < 0) return false;
    } else {
        if (queue_.size() >= kMaxThreadReads) return false;
        r.reader = free_reader();
        if (!r.reader) return false;
        r.reader->start(fd_, length, offset);
    }
    try {
        queue_.push_back(r);
    } catch (const std::bad_alloc&) {
        release(r);
        return false;
    }
    return true;
}

void vltool_read_ahead::fill(off_t after) {
    if (!planner_) return;
    if (!queue_.empty()) after = queue_.back().offset + static_cast<off_t>(queue_.back().length);
    // A ring is topped up a quarter of its depth at a time, so that one
    // system call hands the kernel many requests.
    if (ring_ && !queue_.empty() && queue_.size() + std::max(1u, depth_ / 4) > depth_) return;
    while (queue_.size() < depth_) {
        off_t offset = 0;
        std::size_t length = 0;
        if (!planner_(after, offset, length) || length == 0) break;
        length = std::min(length, request_bytes_);
        if (!start(offset, length)) break;  // the reads are then issued one by one
        after = offset + static_cast<off_t>(length);
    }
    if (ring_) ring_->submit();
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
    release_held();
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
    bool finished = true;
    if (r->slot >= 0) {
        if (ring_->wait(r->slot, timeout->tv_sec) != 0) {
            kept = errno;
            finished = false;
            if (ring_->abandon(r->slot) && elapsed_seconds(start) >= timeout->tv_sec - 1) kept = EAGAIN;
        }
    } else {
        const outcome o = await(*r->reader, timeout->tv_sec, start, true, kept);
        finished = o == outcome::finished;
        if (o == outcome::abandoned) idle_.push_back(std::move(r->reader));
    }
    if (!finished) {
        queue_.erase(queue_.begin());
        timespec half {};
        if (read_again(kept, timeout, stop_flag, half)) return read_aside(length, offset, &half, nullptr, data);
        return -1;
    }
    ssize_t result;
    int error;
    char* bytes;
    if (r->slot >= 0) {
        result = ring_->result(r->slot);
        error = ring_->error(r->slot);
        bytes = ring_->buffer(r->slot);
        held_slot_ = r->slot;
    } else {
        result = r->reader->result();
        error = r->reader->error();
        bytes = r->reader->buffer();
        held_ = std::move(r->reader);
    }
    if (result >= 0 && static_cast<std::size_t>(result) < length)
        std::memset(bytes + result, 0, length - static_cast<std::size_t>(result));
    queue_.erase(queue_.begin());
    fill(end);
    if (result < 0) {
        errno = error;
        return -1;
    }
    *data = bytes;
    return result;
}
