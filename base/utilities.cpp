#include "base/utilities.h"

#include "base/error.h"
#include "base/exception.h"
#include "base/path.h"
#include "base/text_log.h"
#include "base/text_utils.h"
#include "base/u8string_algo.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

// --- geometry ----------------------------------------------------------------

KTSize KTSizeScaledToFit(KTSize size, KTSize target) {
    if (size.width == target.width && size.height == target.height) {
        return size;
    }
    // fmax skips a ratio that is 0/0 (a zero side against a zero target),
    // which says nothing about the fit.
    const double s = std::fmax(size.height / target.height, size.width / target.width);
    if (!(s > 0)) {
        return size; // 0 by 0, or nothing to compare with
    }
    return {std::round(size.width / s), std::round(size.height / s)};
}

KTRect KTRectForSizeInRect(bool scale_down, KTSize size, KTRect rect) {
    const bool larger = size.width > rect.size.width || size.height > rect.size.height;
    if (scale_down && larger) {
        size = KTSizeScaledToFit(size, rect.size);
    }
    return {{rect.origin.x + std::floor((rect.size.width - size.width) / 2),
             rect.origin.y + std::floor((rect.size.height - size.height) / 2)},
            size};
}

// --- text messages ------------------------------------------------------------

namespace {

void log_message(int level, const char* format, std::va_list args) {
    if (KT::log::level() < level) {
        return;
    }
    char* text = nullptr;
    if (::vasprintf(&text, format, args) < 0) {
        return;
    }
    std::unique_ptr<char, void (*)(void*)> owner(text, std::free);
    KT::log::write(level, "%s", static_cast<const char*>(text));
}

} // namespace

#define KT_DEFINE_LOG_FUNCTION(name, level)                                                        \
    void name(const char* format, ...) {                                                           \
        std::va_list args;                                                                         \
        va_start(args, format);                                                                    \
        log_message(level, format, args);                                                          \
        va_end(args);                                                                              \
    }

KT_DEFINE_LOG_FUNCTION(KTLogError, KT::log::level_error)
KT_DEFINE_LOG_FUNCTION(KTLogWarning, KT::log::level_warning)
KT_DEFINE_LOG_FUNCTION(KTLogInfo, KT::log::level_info)
KT_DEFINE_LOG_FUNCTION(KTLogDebug, KT::log::level_debug)

#undef KT_DEFINE_LOG_FUNCTION

// --- system-call wrappers -------------------------------------------------------

int kt_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

int kt_stat(const char* path, struct stat* buf) {
    try {
        // Validated, not normalised: the bytes are the file's name.
        if (path == nullptr)
            throw std::invalid_argument("u8string NULL");
        const auto text = kestrune::u8string::from_native(path);
        return ::stat(text.c_str(), buf);
    } catch (...) {
        errno = EINVAL;
        return -1;
    }
}

FILE* kt_fopen(const kestrune::filesystem::v1::path& path, const char* mode,
               std::shared_ptr<KT::Error>* error) {
    FILE* f = ::fopen(path.c_str(), mode);
    if (!f && error) {
        const int err = errno;
        try {
            *error = KT::posix_error(err);
        } catch (...) {
            // Out of memory for the message: the caller still sees NULL.
        }
        errno = err;
    }
    return f;
}

int kt_unlink(const std::string& path) {
    return KT::detail::retry_once_on_eintr([&] { return ::unlink(path.c_str()); });
}

int kt_rename(const std::string& from, const std::string& to) {
    return KT::detail::retry_once_on_eintr([&] { return ::rename(from.c_str(), to.c_str()); });
}

int kt_usleep(std::uint64_t microseconds) {
    return KT::detail::usleep_with(microseconds, ::nanosleep);
}

void kt_random_bytes(void* buf, std::size_t size) {
    KT::detail::random_bytes_from(buf, size, [](void* b, std::size_t n) -> long {
        return ::getrandom(b, n, 0);
    });
}

namespace KT {

bool stat_is_directory(const std::string& path, bool* is_directory, bool follow_links) {
    struct stat st {};
    const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) {
        return false;
    }
    if (is_directory) {
        *is_directory = S_ISDIR(st.st_mode);
    }
    return true;
}

namespace {

void trace_list_failure(const std::string& path, int err) {
    if (auto log = trace::global_logger()) {
        log->write(trace::subsystems::text, 0, 1, "listxattr for '%s' failed: %d", path, err);
    }
}

} // namespace

std::vector<xattr_entry> list_xattrs(const std::string& path, bool follow_links) {
    const auto list = follow_links ? ::listxattr : ::llistxattr;
    const auto get = follow_links ? ::getxattr : ::lgetxattr;

    const ssize_t size = list(path.c_str(), nullptr, 0);
    if (size == 0) {
        return {};
    }
    if (size < 0) {
        trace_list_failure(path, errno);
        return {};
    }
    std::string names(static_cast<std::size_t>(size), '\0');
    const ssize_t got = list(path.c_str(), names.data(), names.size());
    if (got != size) {
        // An attribute came or went between the two calls (ERANGE when the
        // list grew); the caller gets nothing rather than a torn list.
        trace_list_failure(path, got < 0 ? errno : ERANGE);
        return {};
    }

    std::vector<std::string> parts;
    split(names, std::string(1, '\0'), parts, 0);

    std::vector<xattr_entry> entries;
    entries.reserve(parts.size());
    for (const std::string& name : parts) {
        const ssize_t value_size = get(path.c_str(), name.c_str(), nullptr, 0);
        if (value_size < 0) {
            continue;
        }
        try {
            entries.push_back({kestrune::u8string(name), static_cast<std::int64_t>(value_size)});
        } catch (const std::exception& e) {
            print_exception(e, 116);
        } catch (...) {
            print_unknown_exception(116);
        }
    }
    return entries;
}

namespace detail {

int retry_once_on_eintr(const std::function<int()>& call) {
    const int rc = call();
    if (rc == -1 && errno == EINTR) {
        return call();
    }
    return rc;
}

int usleep_with(std::uint64_t microseconds, nanosleep_fn sleeper) {
    timespec request{};
    request.tv_sec = static_cast<time_t>(microseconds / 1'000'000);
    request.tv_nsec = static_cast<long>(microseconds % 1'000'000 * 1000);
    for (;;) {
        timespec remaining{};
        if (sleeper(&request, &remaining) == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
        if (remaining.tv_sec == 0 && remaining.tv_nsec < 1000) {
            return 0;
        }
        request = remaining;
    }
}

void random_bytes_from(void* buf, std::size_t size, random_source_fn source) {
    auto* p = static_cast<unsigned char*>(buf);
    while (size > 0) {
        const long n = source(p, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::system_category(), "getrandom");
        }
        if (n == 0) {
            // A source that gives nothing would keep this loop spinning.
            throw std::system_error(EIO, std::system_category(), "getrandom");
        }
        const auto got = static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size;
        p += got;
        size -= got;
    }
}

} // namespace detail
} // namespace KT
