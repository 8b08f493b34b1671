// KT::trace::logger: the binary trace log of a process.
//
// A trace call costs the caller a clock reading, a short spin lock and a
// copy of its format and arguments into a buffer that was allocated when the
// logger was made; the writer thread (trace/writer.h) later hands whole
// buffers to the file. Records are (subsystem, event, level, printf-style
// format, arguments); the format and the arguments are stored, not the
// formatted text, and the reader formats them when the log is shown.
//
//   auto log = KT::trace::open_logger("/tmp/x.tlg", KT::trace::default_buffer_size, 5);
//   log->write(1000, 0, 3, "copied %s: %llu bytes", name, count);
//   log->write(1000, 1, 6, "debug detail %d", 7);   // level 6 > 5: rejects file
//   KT::trace::logger::flush(log.get(), 1);
//
// Argument kinds and where they go (one slot per conversion of the format):
//   - integers and enums: their value, an integer narrower than int first
//     widened to int (C's default promotion), stored in its own width with the
//     upper bytes zero; pointers other than text: their address;
//   - float and double: the double's IEEE-754 bits;
//   - const char*, std::string, std::string_view, kestrune::u8string,
//     kestrune::filesystem::v1::path: their bytes (a null C string as "nil");
//   - exceptions: their what() text;
//   - objects with a description() member (ns::Value, or pointers and shared
//     pointers to such objects): the description, "nil" for a null one.
// Text is cut at its first NUL and at 65,527 bytes.
//
// Levels run from 0 to 7: 0 for the log's own records, 1 error, 2 warning,
// 3 information, 5 verbose, 6 debug, 7 trace. A logger takes the records
// whose level is at most its threshold and passes the others down its chain
// (the rejects logger of open_logger); with no taker a record is dropped.
#pragma once

#include "base/path.h"

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace KT::trace {

// The output of a logger. write() answers true only when every byte went out.
class sink {
public:
    virtual ~sink() = default;
    virtual bool is_open() const = 0;
    virtual void sync() = 0;
    virtual bool write(const void* data, std::size_t length) = 0;
};

// A file sink that keeps the log out of the page cache, so that a long trace
// log does not push the data of the disk work it describes out of memory.
// The file is created (or truncated) with mode 0640, close-on-exec, and a
// symbolic link in its place is not followed; it is opened through its
// folder's descriptor as trace/log_folders.h describes (create_log_file). A file that cannot be opened
// gives a sink that is not open; nothing is reported.
std::unique_ptr<sink> make_nocache_sink(const char* path);
std::unique_ptr<sink> make_nocache_sink(const std::string& path);
std::unique_ptr<sink> make_nocache_sink(const kestrune::filesystem::v1::path& path);

// "dir/name" -> "dir/rejects-name"; "name" -> "rejects-name"; "" -> "".
kestrune::filesystem::v1::path rejects_path(const kestrune::filesystem::v1::path& path);

// One record buffer. The fill position only grows while the buffer is
// active; `reservations` counts records reserved but not yet filled, so that
// a flush can wait for them before the bytes leave.
struct buffer {
    char* storage = nullptr;  // malloc'ed, buffer_size bytes
    char* start = nullptr;
    char* fill = nullptr;
    std::atomic<std::uint64_t> reservations{0};

    bool empty() const noexcept { return fill == start; }
};

// Where a steady clock reading comes from: the logger's timed buffer switch
// and the writer's idle period are measured on it. Tests install their own.
using steady_source = std::chrono::steady_clock::time_point (*)();
void set_steady_source(steady_source source) noexcept;  // null restores the real clock
std::chrono::steady_clock::time_point steady_now() noexcept;

namespace detail {

// One argument of a record, described without copying it. Text points into
// the caller's argument, which lives until the write returns.
struct arg {
    enum kind_t : std::uint8_t { number, text, object };
    kind_t kind;
    const void* data;    // text bytes, or the object (null: "nil")
    std::uint64_t value; // number bits, or text length in bytes
    void (*describe)(const void* object, std::string& out);
};

template <class T>
concept describable = requires(const T& t) {
    { t.description() } -> std::convertible_to<std::string_view>;
};

template <class T>
void describe_object(const void* object, std::string& out) {
    const T& t = *static_cast<const T*>(object);
    if constexpr (requires { { t.isNull() } -> std::convertible_to<bool>; }) {
        if (t.isNull()) {
            out = "nil";
            return;
        }
    }
    out = std::string_view(t.description());
}

inline arg text_arg(const char* s, std::size_t n) noexcept { return {arg::text, s, n, nullptr}; }

template <class T>
    requires(std::integral<T> || std::is_enum_v<T>)
arg make_arg(T v) noexcept {
    if constexpr (std::is_enum_v<T>) {
        return make_arg(static_cast<std::underlying_type_t<T>>(v));
    } else {
        static_assert(sizeof(T) <= 8, "integer arguments are at most 64 bits wide");
        if constexpr (sizeof(T) < sizeof(int)) {
            // As in a C variadic call: the reader sizes a number by its
            // highest non-zero byte and cannot tell a 1- or 2-byte value's sign.
            return make_arg(static_cast<int>(v));
        } else if constexpr (sizeof(T) == 4) {
            return {arg::number, nullptr, static_cast<std::uint32_t>(v), nullptr};
        } else {
            return {arg::number, nullptr, static_cast<std::uint64_t>(v), nullptr};
        }
    }
}

template <std::floating_point T>
arg make_arg(T v) noexcept {
    const double d = static_cast<double>(v);
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return {arg::number, nullptr, bits, nullptr};
}

inline arg make_arg(const char* s) noexcept {
    return s ? text_arg(s, std::strlen(s)) : text_arg("nil", 3);
}
inline arg make_arg(const std::string& s) noexcept { return text_arg(s.data(), s.size()); }
inline arg make_arg(std::string_view s) noexcept { return text_arg(s.data(), s.size()); }
inline arg make_arg(const kestrune::u8string& s) noexcept { return text_arg(s.data(), s.size()); }
inline arg make_arg(const kestrune::filesystem::v1::path& p) noexcept {
    return make_arg(p.native());
}
inline arg make_arg(std::nullptr_t) noexcept { return text_arg("nil", 3); }

template <class E>
    requires std::derived_from<E, std::exception>
arg make_arg(const E& e) noexcept {
    return make_arg(static_cast<const std::exception&>(e).what());
}

template <class T>
arg make_arg(T* p) noexcept {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, char>) {
        return make_arg(static_cast<const char*>(p));
    } else if constexpr (describable<U>) {
        return {arg::object, p, 0, &describe_object<U>};
    } else {
        return {arg::number, nullptr, reinterpret_cast<std::uintptr_t>(p), nullptr};
    }
}

template <describable T>
arg make_arg(const std::shared_ptr<T>& p) noexcept {
    return {arg::object, p.get(), 0, &describe_object<std::remove_cv_t<T>>};
}

template <describable T>
    requires(!std::derived_from<T, std::exception>)
arg make_arg(const T& t) noexcept {
    return {arg::object, &t, 0, &describe_object<T>};
}

}  // namespace detail

class logger {
public:
    // Takes ownership of the sink and the chain. When the sink is open, the
    // prologue goes straight to it and the header records (time-zone offset,
    // built-in subsystem and event names) into the buffers, so that they
    // come first in the file. std::bad_alloc when the buffers cannot be had.
    logger(std::unique_ptr<sink> output, std::unique_ptr<logger> chained, std::size_t buffer_size,
           std::uint8_t level_threshold);
    // Waits for records still being filled and for a running flush; does
    // not flush itself (flush first: the global logger is flushed at exit).
    ~logger();
    logger(const logger&) = delete;
    logger& operator=(const logger&) = delete;

    // Writes one record into the first logger of the chain whose threshold
    // admits the level. Answers whether the record got a place: false when
    // no logger of the chain takes the level, or when the buffers stayed
    // full (levels 0 and 1 wait up to 4 x 100 us for room, the others not).
    // std::invalid_argument "arg count does not match format specifier
    // count" when the conversions of the format and the arguments differ,
    // and "format text too long" for a format of 65,528 bytes or more.
    template <class... Args>
    bool write(std::uint16_t subsystem, std::uint16_t event, std::uint8_t level, const char* format,
               const Args&... args) {
        if constexpr (sizeof...(Args) == 0) {
            return write_args(subsystem, event, level, format, nullptr, 0);
        } else {
            detail::arg items[] = {detail::make_arg(args)...};
            return write_args(subsystem, event, level, format, items, sizeof...(Args));
        }
    }

    // The group-open record (subsystem 2, event 1, level 0, "g::%s"); the
    // close record is write(2, 2, 0, "g::%s", name).
    void begin_group(std::string_view name);

    // Reserves `size` bytes for one record. The caller fills them and then
    // decrements *counter. A size above the buffer size is refused with the
    // "sz=%u" record (subsystem 1, event 0, level 2). attempt 1 to 4 retries
    // after 100 us while both buffers are busy, up to attempt 5.
    struct reservation {
        char* place = nullptr;
        std::atomic<std::uint64_t>* counter = nullptr;
    };
    reservation reserve(std::size_t size, int attempt);

    // Writes the inactive buffer; mode 1 and 2 also the active one. Does
    // not take the flush-in-progress flag: use flush().
    void flush_buffers(unsigned mode);
    // The flush of the writer thread and of process exit: this logger and
    // then its chain. Modes 0 and 1 wait for a running flush of the logger
    // and then write; mode 2 (final) waits without sleeping and always
    // writes both buffers, so that records written before exit reach the
    // file. Nothing happens for a null logger or a closed sink.
    static void flush(logger* target, unsigned mode);

    bool is_open() const noexcept { return open_; }
    std::size_t buffer_size() const noexcept { return size_; }
    std::uint8_t level_threshold() const noexcept { return threshold_.load(std::memory_order_relaxed); }
    void set_level_threshold(std::uint8_t level) noexcept {
        threshold_.store(level, std::memory_order_relaxed);
    }
    logger* chained() const noexcept { return chain_.get(); }
    // True while a record is being filled into A or B or a flush runs.
    bool busy() const noexcept;

private:
    bool write_args(std::uint16_t subsystem, std::uint16_t event, std::uint8_t level,
                    const char* format, detail::arg* args, std::size_t count);
    void write_header_records();
    void lock() const noexcept;
    void unlock() const noexcept;
    bool write_buffer(buffer& b);
    buffer& active() noexcept { return *active_; }
    buffer& inactive() noexcept { return active_ == &a_ ? b_ : a_; }
    void flush_locked_all();

    std::unique_ptr<sink> sink_;
    std::unique_ptr<logger> chain_;
    std::size_t size_;
    std::size_t wake_threshold_;
    bool open_;
    mutable std::atomic<std::uint8_t> spin_{0};
    buffer a_, b_, w_;
    buffer* active_;
    std::int64_t last_flush_;  // steady clock, ns; guarded by the spin lock
    std::atomic<std::uint32_t> flushing_{0};
    std::atomic<std::uint8_t> threshold_;
};

// The buffer size a program's main log should be opened with. Records are
// taken while either of the two buffers has room, and a burst outruns the
// writer thread (which writes a buffer and waits for the disk before it
// takes the next): two buffers of this size hold a burst of 100,000 records
// of a format and three or four arguments with a path among them (about
// 140 bytes each) even when the writer frees nothing meanwhile.
inline constexpr std::size_t default_buffer_size = std::size_t{8} << 20;

// The main logger on `path` with its rejects logger ("rejects-" beside it,
// buffer min(buffer_size, 1 MiB), threshold 7) chained behind it. A file
// that cannot be opened gives a logger that takes records and never writes.
std::unique_ptr<logger> open_logger(const kestrune::filesystem::v1::path& path,
                                    std::size_t buffer_size, std::uint8_t level_threshold);

}  // namespace KT::trace
