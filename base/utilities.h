// Small services of the base library: fitting sizes and rectangles for
// drawing, the library's text messages, thin system-call wrappers, random
// bytes and the list of a file's extended attributes.
//
// Text messages go through the process's text logger (base/text_log.h):
//
//     KTLogWarning("cannot open %s: %s", path.c_str(), strerror(errno));
//
// The format is printf(3)'s, checked by the compiler; the formatted text is
// written when the text level is at least the function's level (error 1,
// warning 2, information 3, debug 6; the level is 4 until set).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"  // kt_strerror_r
#include "base/u8string.h"

namespace kestrune::filesystem::v1 {
template <class String>
class basic_path;
using path = basic_path<kestrune::u8string>;
} // namespace kestrune::filesystem::v1

namespace KT {
class Error;
}

// --- geometry (points) ---------------------------------------------------

struct KTSize {
    double width = 0;
    double height = 0;
};
struct KTPoint {
    double x = 0;
    double y = 0;
};
struct KTRect {
    KTPoint origin;
    KTSize size;
};

// `size` scaled up or down, keeping its proportions, so that it just fits
// `target`; each side rounded to the nearest whole number (halves away from
// zero). Equal sizes, and a size with nothing to scale (0 by 0), come back
// unchanged.
KTSize KTSizeScaledToFit(KTSize size, KTSize target);

// A rectangle of `size` centred in `rect`, its origin floored to whole
// points. With `scale_down`, a size larger than the rectangle on either side
// is first scaled to fit it (KTSizeScaledToFit).
KTRect KTRectForSizeInRect(bool scale_down, KTSize size, KTRect rect);

// --- text messages -------------------------------------------------------

void KTLogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void KTLogWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void KTLogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void KTLogDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// --- system-call wrappers -------------------------------------------------

// open(2) as it is.
[[nodiscard]] int kt_open(const char* path, int flags, mode_t mode = 0);

// stat(2) of the path's NFC form. A path that is not valid UTF-8 gives -1
// with errno EINVAL; never throws.
[[nodiscard]] int kt_stat(const char* path, struct stat* buf);

// fopen(3) of the path; on failure, when `error` is given, it receives
// KT::posix_error(errno). Never throws for a failed open.
[[nodiscard]] FILE* kt_fopen(const kestrune::filesystem::v1::path& path, const char* mode,
                             std::shared_ptr<KT::Error>* error = nullptr);

// unlink(2) and rename(2), called once more when the first call is
// interrupted (EINTR); the second result is final.
[[nodiscard]] int kt_unlink(const std::string& path);
[[nodiscard]] int kt_rename(const std::string& from, const std::string& to);

// Sleeps for `microseconds`, going back to sleep for the rest after an
// interruption until less than a microsecond remains. 0, or -1 with errno
// when nanosleep fails for another reason.
int kt_usleep(std::uint64_t microseconds);

// `size` random bytes from the kernel's generator (getrandom(2)). Safe from
// any thread. Raises std::system_error in the unheard-of case that the
// kernel refuses: a caller that erases or tests a disk must never get
// predictable bytes in their place.
void kt_random_bytes(void* buf, std::size_t size);

namespace KT {

// stat(2) (follow_links) or lstat(2) of the path: false when it fails;
// else true, with *is_directory (when given) set.
[[nodiscard]] bool stat_is_directory(const std::string& path, bool* is_directory = nullptr,
                                     bool follow_links = true);

// One extended attribute of a file: its name ("user.comment") and the size
// of its value in bytes.
struct xattr_entry {
    kestrune::u8string name;
    std::int64_t size = 0;
};

// The extended attributes of the item at `path` (of a symbolic link itself
// unless follow_links), in the order the file system lists them. Never
// fails as a whole: an item that cannot be listed gives an empty list (and
// a trace record), a name that is not valid UTF-8 or whose value cannot be
// read is left out.
std::vector<xattr_entry> list_xattrs(const std::string& path, bool follow_links);

namespace detail {

// The retry and sleep loops above, over replaceable system calls.
int retry_once_on_eintr(const std::function<int()>& call);
using nanosleep_fn = int (*)(const timespec* request, timespec* remaining);
int usleep_with(std::uint64_t microseconds, nanosleep_fn sleeper);
// Reads up to `size` bytes into buf: the count read, or -1 with errno.
using random_source_fn = long (*)(void* buf, std::size_t size);
void random_bytes_from(void* buf, std::size_t size, random_source_fn source);

} // namespace detail
} // namespace KT
