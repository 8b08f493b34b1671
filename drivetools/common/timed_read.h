// Positioned reads of a raw device that give up after a time-out.
//
// A failing drive can leave a read hanging for minutes. vltool_timed_read
// issues the read on a reader thread into a buffer of its own
// and waits for it with a time-out. A request that does not finish in time
// is reported as EIO and left to its reader thread, which waits for the
// kernel to finish it; the caller's buffer is free as soon as the call
// returns. Whoever closes or reopens the device waits for
// vltool_outstanding_reads() to reach 0 first
// (vltool_wait_for_outstanding_reads), so that no abandoned request ever
// lands on a reused descriptor.
//
//   timespec limit{10, 0};
//   ssize_t n = vltool_timed_read(fd, buf, len, offset, &limit, &vltool_stop_flag);
//   if (n < 0 && errno == EIO) ...   // media error or time-out
//
// vltool_read_ahead keeps the next reads of a sequential pass in flight
// while the caller works on the data of the last one, with the same
// answers and the same time-out for every read. Its requests go to the
// kernel's submission queue (io_uring) many at a time where the kernel
// allows one, else to a fixed set of reader threads:
//
//   vltool_read_ahead ahead(fd, 1 << 20, 4);
//   ahead.plan([&](off_t after, off_t& offset, std::size_t& length) { ...; return more; });
//   const char* data;
//   ssize_t n = ahead.read(length, offset, &limit, &vltool_stop_flag, &data);
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

// Reads `length` bytes at byte `offset` of `fd` into `buffer` within the
// time-out (whole seconds count; nanoseconds are ignored). Answers the byte
// count of the completed read (a short answer leaves zeros after the data,
// the whole `length` is written), or -1 with errno: EINVAL without a
// time-out, ENOMEM when the request cannot be set up, EIO for a time-out,
// EINTR for an interruption while `stop_flag` is set (or with a time-out
// under 2 s), else the error of the request. An interruption without a
// stop request issues the read again with half the time-out.
ssize_t vltool_timed_read(int fd, void* buffer, std::size_t length, off_t offset, const timespec* timeout,
                          const volatile std::sig_atomic_t* stop_flag);

// Requests set up and not yet finished by the kernel (for a request queued
// on an io_uring: whose answer was not yet collected).
std::uint32_t vltool_outstanding_reads();

// Waits until vltool_outstanding_reads() is 0, collecting the answers of
// the rings; checks at least once a second.
void vltool_wait_for_outstanding_reads();

class vltool_reader;
class vltool_ring;

// Reads issued ahead of their use. Up to `depth` requests are kept in
// flight, each with a buffer of `request_bytes` (made once; another one
// only after a read was abandoned); the planner names them. They are queued
// on an io_uring of their own, submitted and collected in batches; where
// the kernel refuses a ring (or with `threads`), a fixed set of reader
// threads carries at most kMaxThreadReads of them. A read() of exactly the
// range of the first request is answered from it, as vltool_timed_read
// would answer; a read before the first request is issued on its own with
// vltool_timed_read and leaves the requests in flight (the single blocks of
// a failed chunk); a read that the plan from its offset starts with drops
// them and starts the requests anew there; any other read is issued on its
// own. The time-out of a request counts from the moment read() starts
// waiting for it, so every read gets its whole time-out however long it
// was queued. Requests are only ever the reads the caller will make: a
// drive that fails a read a few times before it reads sees the same reads
// as without read-ahead.
class vltool_read_ahead {
public:
    // The request that follows the byte `after` (the end of the last
    // request, or the offset of a read no request held): false when there
    // is none. Requests longer than `request_bytes` are cut.
    using planner = std::function<bool(off_t after, off_t& offset, std::size_t& length)>;

    enum class mechanism { automatic, threads };
    static constexpr unsigned kMaxThreadReads = 16;

    vltool_read_ahead(int fd, std::size_t request_bytes, unsigned depth, mechanism how = mechanism::automatic);
    ~vltool_read_ahead();
    vltool_read_ahead(const vltool_read_ahead&) = delete;
    vltool_read_ahead& operator=(const vltool_read_ahead&) = delete;

    // Replaces the planner and drops every request issued so far.
    void plan(planner next);

    // Drops every request: those still with the kernel are abandoned (they
    // still count as outstanding until the kernel answers).
    void drop();

    // Answers like vltool_timed_read. On success `*data` points at the
    // bytes read (and zeros after a short answer), valid until the next
    // call of read(), plan() or drop().
    ssize_t read(std::size_t length, off_t offset, const timespec* timeout,
                 const volatile std::sig_atomic_t* stop_flag, const char** data);

    // True once requests went to an io_uring (known after the first one).
    bool uses_ring() const { return ring_ != nullptr; }

private:
    // A request in flight: on a reader thread, or in a slot of the ring.
    struct request {
        std::shared_ptr<vltool_reader> reader;
        int slot = -1;
        off_t offset = 0;
        std::size_t length = 0;
    };

    void fill(off_t after);
    void release(request& r);
    std::shared_ptr<vltool_reader> free_reader();
    bool start(off_t offset, std::size_t length);
    void release_held();
    ssize_t read_aside(std::size_t length, off_t offset, const timespec* timeout,
                       const volatile std::sig_atomic_t* stop_flag, const char** data);

    int fd_;
    std::size_t request_bytes_;
    unsigned depth_;
    mechanism how_;
    bool ring_tried_ = false;
    std::unique_ptr<vltool_ring> ring_;
    int held_slot_ = -1;  // the ring's slot whose data was handed out last
    planner planner_;
    std::deque<request> queue_;  // in the order of their offsets
    std::vector<std::shared_ptr<vltool_reader>> idle_;
    std::shared_ptr<vltool_reader> held_;  // its data was handed out last
    char* aside_ = nullptr;
    std::size_t aside_size_ = 0;
};
