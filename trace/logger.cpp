#include "trace/logger.h"

#include "trace/format.h"
#include "trace/log_folders.h"
#include "trace/tz_offset.h"
#include "trace/writer.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

static_assert(std::endian::native == std::endian::little,
              "trace records are written in the machine's byte order, which must be little-endian");

namespace KT::trace {

namespace {

std::atomic<steady_source> g_steady_source{nullptr};

// The buffer-switch clock. Its only question is whether 30 s have passed,
// so the coarse monotonic clock (a few ms of resolution, and much cheaper to
// read than the fine one) does unless a test installed its own.
std::int64_t steady_ns() noexcept {
    if (g_steady_source.load(std::memory_order_acquire))
        return std::chrono::duration_cast<std::chrono::nanoseconds>(steady_now().time_since_epoch()).count();
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t system_micros() noexcept {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

constexpr std::int64_t timed_switch_ns = 30'000'000'000;  // 30 s without a flush
constexpr auto retry_pause = std::chrono::microseconds(100);
constexpr int claim_wait_limit = 102;
// The "sz=%u" record: header, padded format, one number slot.
constexpr std::size_t drop_record_size = format::short_header_size + format::padded(5) + 8;

inline void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// The file sink. Each write is followed by POSIX_FADV_DONTNEED so that the
// log's pages leave the cache once written back.
class nocache_sink final : public sink {
public:
    explicit nocache_sink(int fd) : fd_(fd) {}
    ~nocache_sink() override {
        if (fd_ >= 0)
            ::close(fd_);
    }

    bool is_open() const override { return fd_ >= 0; }

    void sync() override {
        if (fd_ >= 0)
            ::fdatasync(fd_);
    }

    // A short write is continued, and a write that fails part-way is cut
    // back to where it began, so the file always ends after a whole record:
    // a torn record would make the reader lose its footing for everything
    // written after it.
    bool write(const void* data, std::size_t length) override {
        if (fd_ < 0)
            return false;
        const char* p = static_cast<const char*>(data);
        std::size_t done = 0;
        int interrupted = 0;
        while (done < length) {
            const ssize_t n = ::write(fd_, p + done, length - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR && ++interrupted < 8)
                continue;
            break;
        }
        const bool ok = done == length;
        if (!ok && done > 0 && ::ftruncate(fd_, offset_) == 0)
            ::lseek(fd_, offset_, SEEK_SET);
        if (ok)
            offset_ += static_cast<off_t>(length);
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
        return ok;
    }

private:
    int fd_;
    off_t offset_ = 0;
};

template <class T>
inline char* put(char* p, T v) noexcept {
    std::memcpy(p, &v, sizeof v);
    return p + sizeof v;
}

}  // namespace

void set_steady_source(steady_source source) noexcept {
    g_steady_source.store(source, std::memory_order_release);
}

std::chrono::steady_clock::time_point steady_now() noexcept {
    if (auto source = g_steady_source.load(std::memory_order_acquire))
        return source();
    return std::chrono::steady_clock::now();
}

std::unique_ptr<sink> make_nocache_sink(const char* path) {
    ns::FileDescriptor fd = path ? create_log_file(path) : ns::FileDescriptor();
    return std::make_unique<nocache_sink>(fd.release());
}

std::unique_ptr<sink> make_nocache_sink(const std::string& path) { return make_nocache_sink(path.c_str()); }

std::unique_ptr<sink> make_nocache_sink(const kestrune::filesystem::v1::path& path) {
    return make_nocache_sink(path.c_str());
}

kestrune::filesystem::v1::path rejects_path(const kestrune::filesystem::v1::path& path) {
    const std::string& text = path.native().bytes();
    if (text.empty())
        return path;
    const std::size_t slash = text.rfind('/');
    const std::size_t cut = slash == std::string::npos ? 0 : slash + 1;
    std::string out;
    out.reserve(text.size() + 8);
    out.append(text, 0, cut).append("rejects-").append(text, cut, std::string::npos);
    // Cut at a "/", so the pieces of valid UTF-8 stay valid.
    return kestrune::filesystem::v1::path(kestrune::u8string(std::move(out), -1, false));
}

// ---------------------------------------------------------------------------

logger::logger(std::unique_ptr<sink> output, std::unique_ptr<logger> chained, std::size_t buffer_size,
               std::uint8_t level_threshold)
    : sink_(std::move(output)),
      chain_(std::move(chained)),
      size_(buffer_size),
      wake_threshold_(buffer_size / 8),
      open_(sink_ && sink_->is_open()),
      threshold_(level_threshold) {
    buffer* all[] = {&a_, &b_, &w_};
    for (buffer* b : all) {
        b->storage = static_cast<char*>(std::malloc(std::max<std::size_t>(size_, 1)));
        if (!b->storage) {
            for (buffer* f : all)
                std::free(f->storage);
            throw std::bad_alloc();
        }
        b->start = b->fill = b->storage;
    }
    active_ = &a_;
    last_flush_ = steady_ns();
    if (open_) {
        sink_->write(format::prologue, format::prologue_size);
        writer::instance();
        write_header_records();
    }
}

logger::~logger() {
    lock();
    while (a_.reservations.load(std::memory_order_acquire) != 0 ||
           b_.reservations.load(std::memory_order_acquire) != 0 ||
           flushing_.load(std::memory_order_acquire) != 0) {
        unlock();
        std::this_thread::sleep_for(retry_pause);
        lock();
    }
    unlock();
    chain_.reset();
    std::free(a_.storage);
    std::free(b_.storage);
    std::free(w_.storage);
    sink_.reset();
}

void logger::write_header_records() {
    if (auto offset = current_utc_offset())
        write(3, 0, 0, "TZOFF=%d", *offset);
    static constexpr struct {
        std::uint16_t number;
        const char* name;
    } builtin[] = {{1, "self"}, {2, "group"}, {3, "extend"}},
      library[] = {{100, "async"}, {101, "diskm"}, {102, "diskp"}, {103, "datatxfm"},
                   {104, "clock"}, {105, "AA"},    {106, "promo"}, {107, "note"},
                   {108, "udp"},   {110, "logm"},  {111, "FS"},    {112, "scmp"},
                   {113, "scch"},  {114, "proc"},  {115, "uact"},  {1000, "app"}};
    for (const auto& s : builtin)
        write(3, 1, 0, "%u=%s", s.number, s.name);
    write(3, 2, 0, "%u=%s", format::event_key(1, 0), "drop");
    for (const auto& s : library)
        write(3, 1, 0, "%u=%s", s.number, s.name);
}

void logger::lock() const noexcept {
    while (spin_.exchange(1, std::memory_order_acquire) != 0) {
        while (spin_.load(std::memory_order_relaxed) != 0)
            cpu_pause();
    }
}

void logger::unlock() const noexcept { spin_.store(0, std::memory_order_release); }

bool logger::busy() const noexcept {
    lock();
    const bool result = a_.reservations.load(std::memory_order_acquire) != 0 ||
                        b_.reservations.load(std::memory_order_acquire) != 0 ||
                        flushing_.load(std::memory_order_acquire) != 0;
    unlock();
    return result;
}

void logger::begin_group(std::string_view name) { write(2, 1, 0, "g::%s", name); }

// ---------------------------------------------------------------------------
// Writing a record

bool logger::write_args(std::uint16_t subsystem, std::uint16_t event, std::uint8_t level,
                        const char* fmt, detail::arg* args, std::size_t count) {
    if (level > format::max_level)
        return false;  // the reader would take the header for damage
    logger* target = this;
    while (target->threshold_.load(std::memory_order_relaxed) < level) {
        target = target->chain_.get();
        if (!target)
            return false;
    }
    const std::int64_t time = system_micros();

    if (!fmt)
        fmt = "";
    const std::size_t fmt_length = std::strlen(fmt);
    if (fmt_length >= format::max_text_slot)
        throw std::invalid_argument("format text too long");
    if (format::count_conversions(fmt, fmt_length) != count)
        throw std::invalid_argument("arg count does not match format specifier count");

    // Objects are asked for their description only now that the record is
    // known to be taken.
    std::vector<std::string> descriptions;
    std::size_t payload = format::padded(fmt_length);
    for (std::size_t i = 0; i < count; ++i) {
        detail::arg& a = args[i];
        if (a.kind == detail::arg::object) {
            if (descriptions.empty())
                descriptions.reserve(count);
            descriptions.emplace_back();
            if (a.data)
                a.describe(a.data, descriptions.back());
            else
                descriptions.back() = "nil";
            a = detail::text_arg(descriptions.back().data(), descriptions.back().size());
        }
        if (a.kind == detail::arg::number) {
            payload += 8;
            continue;
        }
        // The reader measures a string slot up to its first NUL.
        const std::size_t limit = std::min<std::size_t>(a.value, format::max_text_bytes);
        if (const void* nul = std::memchr(a.data, 0, limit))
            a.value = static_cast<std::size_t>(static_cast<const char*>(nul) - static_cast<const char*>(a.data));
        else
            a.value = limit;
        payload += format::text_slot(a.value);
    }

    const bool is_short = format::short_header_size + payload <= format::short_record_limit;
    const std::size_t size = payload + (is_short ? format::short_header_size : format::long_header_size);
    const reservation r = target->reserve(size, level <= 1 ? 1 : 0);
    if (!r.place)
        return false;

    char* p = r.place;
    p = put(p, time);
    p = put(p, subsystem);
    p = put(p, event);
    if (is_short) {
        p = put(p, static_cast<std::uint16_t>(payload));
        p = put(p, level);
        p = put(p, format::short_marker);
    } else {
        p = put(p, std::uint16_t{0});
        p = put(p, level);
        p = put(p, format::long_marker);
        p = put(p, static_cast<std::uint32_t>(payload));
        p = put(p, std::uint32_t{0});
    }
    std::memcpy(p, fmt, fmt_length);
    std::memset(p + fmt_length, 0, format::padded(fmt_length) - fmt_length);
    p += format::padded(fmt_length);
    for (std::size_t i = 0; i < count; ++i) {
        const detail::arg& a = args[i];
        if (a.kind == detail::arg::number) {
            p = put(p, a.value);
            continue;
        }
        const std::size_t slot = format::text_slot(a.value);
        std::memcpy(p, a.data, a.value);
        std::memset(p + a.value, 0, slot - a.value);
        p += slot;
    }
    r.counter->fetch_sub(1, std::memory_order_release);
    return true;
}

logger::reservation logger::reserve(std::size_t size, int attempt) {
    if (size > size_) {
        if (size_ >= drop_record_size)
            write(1, 0, 2, "sz=%u", static_cast<std::uint64_t>(size));
        return {};
    }
    for (;;) {
        const std::int64_t now = steady_ns();
        lock();
        bool wake;
        if (now - last_flush_ > timed_switch_ns && !active().empty() &&
            active().reservations.load(std::memory_order_relaxed) == 0 && inactive().empty() &&
            inactive().reservations.load(std::memory_order_relaxed) == 0) {
            // Quiet for a while: let the writer take what has gathered.
            active_ = &inactive();
            wake = open_;
        } else {
            wake = open_ && static_cast<std::size_t>(active().fill - active().start) >= wake_threshold_ &&
                   !inactive().empty();
        }
        buffer& current = active();
        if (size <= static_cast<std::size_t>(current.start + size_ - current.fill)) {
            char* place = current.fill;
            current.fill += size;
            current.reservations.fetch_add(1, std::memory_order_relaxed);
            unlock();
            if (wake)
                writer::instance().notify();
            return {place, &current.reservations};
        }
        buffer& other = inactive();
        if (other.empty() && other.reservations.load(std::memory_order_relaxed) == 0) {
            active_ = &other;
            char* place = other.fill;
            other.fill += size;
            other.reservations.fetch_add(1, std::memory_order_relaxed);
            unlock();
            if (open_)
                writer::instance().notify();
            return {place, &other.reservations};
        }
        unlock();
        if (wake)
            writer::instance().notify();
        if (attempt < 1 || attempt > 4)
            return {};
        ++attempt;
        std::this_thread::sleep_for(retry_pause);
    }
}

// ---------------------------------------------------------------------------
// Flushing

// Called and returns with the spin lock held; releases it around the waits
// and the sink write.
bool logger::write_buffer(buffer& b) {
    if (b.empty())
        return false;
    b.reservations.fetch_add(1, std::memory_order_acq_rel);  // the claim
    int waits = 0;
    while (b.reservations.load(std::memory_order_acquire) != 1) {
        if (waits == claim_wait_limit) {
            b.reservations.fetch_sub(1, std::memory_order_acq_rel);
            return false;
        }
        unlock();
        std::this_thread::sleep_for(retry_pause);
        lock();
        ++waits;
    }
    b.reservations.fetch_sub(1, std::memory_order_acq_rel);
    w_.fill = w_.start;
    if (b.reservations.load(std::memory_order_acquire) != 0 ||
        w_.reservations.load(std::memory_order_acquire) != 0)
        throw std::invalid_argument("A reserve is potentially outstanding!");
    std::swap(b.storage, w_.storage);
    std::swap(b.start, w_.start);
    std::swap(b.fill, w_.fill);
    unlock();
    try {
        sink_->write(w_.start, static_cast<std::size_t>(w_.fill - w_.start));
    } catch (...) {
        // A failed write loses its data, as a short one does; the log goes on.
    }
    lock();
    return true;
}

void logger::flush_buffers(unsigned mode) {
    bool wrote = false;
    lock();
    try {
        wrote = write_buffer(inactive());
        if (mode != 0) {
            // While the lock was released for the sink, a full active buffer
            // may have become the inactive one: its records are older than
            // those of the new active buffer and go first.
            for (int i = 0; i < 4 && !inactive().empty(); ++i)
                wrote = write_buffer(inactive()) || wrote;
            wrote = write_buffer(active()) || wrote;
        }
        if (wrote)
            last_flush_ = steady_ns();
    } catch (...) {
        unlock();
        throw;
    }
    unlock();
    if (wrote)
        sink_->sync();
}

void logger::flush(logger* target, unsigned mode) {
    if (!target || !target->open_)
        return;
    if (mode >= 2) {
        // Final: wait for a running flush without sleeping, then write
        // everything, so that nothing written before exit stays behind.
        unsigned spins = 0;
        while (target->flushing_.exchange(1, std::memory_order_acquire) != 0) {
            if (++spins < 4096)
                cpu_pause();
            else
                std::this_thread::yield();
        }
    } else {
        while (target->flushing_.exchange(1, std::memory_order_acquire) != 0)
            std::this_thread::sleep_for(retry_pause);
    }
    struct release {
        std::atomic<std::uint32_t>& flag;
        ~release() { flag.store(0, std::memory_order_release); }
    } done{target->flushing_};
    target->flush_buffers(mode);
    if (target->chain_)
        flush(target->chain_.get(), mode);
}

std::unique_ptr<logger> open_logger(const kestrune::filesystem::v1::path& path, std::size_t buffer_size,
                                    std::uint8_t level_threshold) {
    constexpr std::size_t rejects_limit = std::size_t{1} << 20;
    auto rejects = std::make_unique<logger>(make_nocache_sink(rejects_path(path)), nullptr,
                                            std::min(buffer_size, rejects_limit), 7);
    return std::make_unique<logger>(make_nocache_sink(path), std::move(rejects), buffer_size, level_threshold);
}

}  // namespace KT::trace
