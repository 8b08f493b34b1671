#include "appframework/text_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <new>

#include "appframework/application.h"
#include "appframework/build_info.h"
#include "base/async_queue.h"
#include "base/byte_values.h"
#include "base/process.h"
#include "base/text_utils.h"
#include "platform/foundation/bundle.h"

struct ktlog_handle {
    explicit ktlog_handle(std::string logPath, ktlog_clock logClock)
        : queue("com.kestrunelabs.log", true, KT::async::priority_background),
          path(std::move(logPath)),
          clock(std::move(logClock))
    {
    }

    // Every write, level change and hour-key update runs here, in the order
    // submitted.
    KT::async::queue queue;
    // The local year, month, day, hour and UTC offset of the last line
    // written; -1 before the first. Queue only.
    std::int64_t hourKey = -1;
    int descriptor = -1;
    // Threshold, compared unsigned with a line's level. Queue only.
    std::uint32_t level = 4;
    // Bit 0: write the header line at opening. No other bit is looked at.
    std::int32_t options = 7;
    std::string path;
    std::string header;

    std::mutex prefixLock;
    std::vector<std::string> prefixWords;

    ktlog_clock clock;
};

namespace {

constexpr int kRotations = 5; // stem0 (newest) ... stem4 (oldest)
constexpr std::size_t kLineRoom = 70; // marker, time, tag and line feed

void submit(ktlog_handle* handle, std::function<void()> work)
{
    std::packaged_task<void()> task(std::move(work));
    handle->queue.async(std::move(task));
}

// The hour key of a local time: equal keys share one hour marker. The year
// is part of it: a log left quiet for exactly a year must not go on under
// last year's marker.
std::int64_t hourKey(const std::tm& local)
{
    std::int64_t offsetMinutes = static_cast<std::int64_t>(local.tm_gmtoff) / 60;
    // Real offsets lie within a day either way; keep the key unambiguous.
    offsetMinutes = std::clamp<std::int64_t>(offsetMinutes, -2047, 2047) + 2048;
    const std::int64_t hourOfYear =
        ((static_cast<std::int64_t>(local.tm_year) * 12 + local.tm_mon) * 32 + local.tm_mday) * 24 + local.tm_hour;
    return hourOfYear * 4096 + offsetMinutes;
}

// write(2) of the whole buffer in one call, repeated while a signal
// interrupts it. A short write or another error is not retried: a log line
// is not worth blocking the queue for.
void writeOnce(int descriptor, const std::string& buffer)
{
    while (::write(descriptor, buffer.data(), buffer.size()) < 0 && errno == EINTR) {
    }
}

void writeLine(ktlog_handle& handle, int level, const std::string& text, const timeval& when)
{
    if ((level != -1 && static_cast<std::uint32_t>(level) > handle.level) || text.empty())
        return;
    try {
        std::tm local{};
        if (!handle.clock.local_time(when.tv_sec, &local))
            return;
        std::string buffer;
        buffer.reserve(text.size() + kLineRoom);
        const std::int64_t key = hourKey(local);
        if (key != handle.hourKey) {
            handle.hourKey = key;
            buffer += KT::text_log_file::hour_marker(local);
        }
        char prefix[48];
        std::snprintf(prefix, sizeof prefix, ":%02d:%02d.%-3ld: ", local.tm_min, local.tm_sec,
                      static_cast<long>(when.tv_usec / 1000));
        buffer += prefix;
        buffer += KT::text_log_file::level_tag(level);
        buffer += text;
        if (buffer.back() != '\n')
            buffer += '\n';
        writeOnce(handle.descriptor, buffer);
    } catch (const std::bad_alloc&) {
        // No memory for the line: it is dropped.
    }
}

// Queue only: the new threshold, then the line that says so at that level.
// Written here rather than queued again, so that the line stands right after
// the change whatever was queued meanwhile.
void changeLevel(ktlog_handle& handle, int level)
{
    handle.level = static_cast<std::uint32_t>(level);
    writeLine(handle, level, "log level changed", handle.clock.now());
}

// The folder part of a path, made absolute and free of symbolic links, plus
// the file name. Only the folder is resolved: the file itself is never
// followed (it is opened with O_NOFOLLOW), so a link in its place is rotated
// away like a file instead of sending the rotation to its target. When the
// folder cannot be resolved, the path as given.
std::string canonicalLogPath(const std::string& path)
{
    const auto slash = path.rfind('/');
    std::string folder;
    std::string name;
    if (slash == std::string::npos) {
        folder = ".";
        name = path;
    } else {
        folder = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
    if (name.empty())
        return path;
    char resolved[PATH_MAX];
    if (!::realpath(folder.c_str(), resolved))
        return path;
    std::string out(resolved);
    if (out.back() != '/')
        out += '/';
    return out + name;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void rotate(const std::string& path)
{
    for (int n = kRotations - 1; n >= -1; --n) {
        const std::string name = KT::text_log_file::rotated_name(path, n);
        if (!exists(name))
            continue;
        if (n == kRotations - 1) {
            if (::unlink(name.c_str()) != 0)
                std::fprintf(stderr, "Can't unlink %s\n", name.c_str());
        } else {
            const std::string next = KT::text_log_file::rotated_name(path, n + 1);
            if (::rename(name.c_str(), next.c_str()) != 0)
                std::fprintf(stderr, "Can't rename %s to %s\n", name.c_str(), next.c_str());
        }
    }
}

// Opens the log file for writing: created when missing (created = true),
// never through a symbolic link, and only when it is a regular file (a FIFO
// in its place would block the opening; O_NONBLOCK is dropped again after
// the check).
int openLogFile(const std::string& path, bool& created)
{
    constexpr int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    created = true;
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(path.c_str(), flags);
    }
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool defaultLocalTime(std::time_t moment, std::tm* out) { return ::localtime_r(&moment, out) != nullptr; }

timeval defaultNow()
{
    timeval now{};
    ::gettimeofday(&now, nullptr);
    return now;
}

std::string withoutBlanks(std::string text)
{
    std::erase(text, ' ');
    return text;
}

} // namespace

// --- the public functions -----------------------------------------------------

ktlog_handle* ktlog_open(const std::string& path) { return ktlog_open(path, ktlog_clock{}); }

ktlog_handle* ktlog_open(const std::string& path, ktlog_clock clock)
{
    if (path.empty() || path.back() == '/')
        return nullptr; // no file name: nothing to rotate or open
    if (!clock.now)
        clock.now = defaultNow;
    if (!clock.local_time)
        clock.local_time = defaultLocalTime;

    const std::string canonical = canonicalLogPath(path);
    int fd = -1;
    bool created = false;
    // Rotation and creation run with the real user's file-system
    // credentials when a root process works for another user, so that the
    // file belongs to that user from the start and no link planted in the
    // user's folder can make root rename, delete or create a file elsewhere.
    // The file is never given away afterwards by its path.
    const bool switched = KT::with_real_user_credentials([&] {
        rotate(canonical);
        fd = openLogFile(path, created);
    });
    if (!switched) {
        std::printf("%s: Can't chown file\n", "ktlog_open");
        return nullptr;
    }
    if (fd < 0)
        return nullptr;

    // Linux has no per-descriptor switch for buffered writes that bypass the
    // page cache: O_DIRECT needs aligned buffers, offsets and sizes, which
    // short text lines are not. Dropping the file's cached pages once is the
    // nearest honest equivalent.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);

    auto* handle = new ktlog_handle(path, std::move(clock));
    handle->descriptor = fd;
    if (created) {
        submit(handle, [handle] { writeOnce(handle->descriptor, "\xEF\xBB\xBF"); });
    } else {
        ::lseek(fd, 0, SEEK_END);
    }
    handle->header = std::string("**** ") + withoutBlanks(KTAppProductName()) + " v" + KTAppVersion() + " build " +
                     KTAppBuildNumber() + " [" + KTAppSourceRevision() + "] ****";
    if (handle->options & 1)
        ktlogmsg(handle, -1, "%s", handle->header.c_str());
    return handle;
}

void ktlogmsg(ktlog_handle* handle, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    ktlogmsgv(handle, level, format, args);
    va_end(args);
}

void ktlogmsgv(ktlog_handle* handle, int level, const char* format, std::va_list args)
{
    if (!handle || !format)
        return;
    const timeval when = handle->clock.now();

    const std::string message = KT::string_vprintf(format, args);
    if (message.empty())
        return; // not formattable, or empty

    std::string text;
    {
        std::lock_guard guard(handle->prefixLock);
        for (const std::string& word : handle->prefixWords) {
            text += word;
            text += ' ';
        }
    }
    text += message;
    submit(handle, [handle, level, text = std::move(text), when] { writeLine(*handle, level, text, when); });
}

void ktlog_setlevel(ktlog_handle* handle, int level)
{
    if (!handle)
        return;
    submit(handle, [handle, level] { changeLevel(*handle, level); });
}

void ktlog_setprefixwords(ktlog_handle* handle, std::vector<std::string> words)
{
    if (!handle)
        return;
    std::lock_guard guard(handle->prefixLock);
    handle->prefixWords = std::move(words);
}

void ktlog_sync(ktlog_handle* handle)
{
    if (!handle)
        return;
    handle->queue.wait();
}

void ktlog_close(ktlog_handle* handle)
{
    if (!handle)
        return;
    handle->queue.destroy(); // waits for everything queued before
    if (handle->descriptor >= 0)
        ::close(handle->descriptor);
    delete handle;
}

std::string ktlog_path(const ktlog_handle* handle) { return handle ? handle->path : std::string(); }

// --- helpers ----------------------------------------------------------------

namespace KT::text_log_file {

std::string rotated_name(const std::string& path, int n)
{
    if (n < 0)
        return path;
    const auto slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const auto dot = path.rfind('.');
    const std::string number = std::to_string(n);
    if (dot == std::string::npos || dot < nameStart)
        return path + number;
    return path.substr(0, dot) + number + path.substr(dot);
}

const char* level_tag(int level)
{
    switch (level) {
    case 0:
        return "[C] ";
    case 1:
        return "[E] ";
    case 2:
        return "[W] ";
    case 3:
        return "[I] ";
    case 4:
        return "[U] ";
    case 10:
        return "[V] ";
    case 15:
        return "[D] ";
    default:
        return level >= 16 ? "[T] " : "";
    }
}

std::string hour_marker(const std::tm& local)
{
    // The offset as signed whole hours (not padded) and two digits of
    // minutes: +000, +100, -500, +530, -330. The sign is the whole offset's,
    // so that half an hour west of UTC reads -030, not +030.
    const long offsetMinutes = static_cast<long>(local.tm_gmtoff) / 60;
    const char sign = offsetMinutes < 0 ? '-' : '+';
    const long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    char line[96];
    std::snprintf(line, sizeof line, "%d-%02d-%02d %02d:00:00 %c%ld%02ld\n", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, sign, magnitude / 60, magnitude % 60);
    return line;
}

bool create_folder_as_real_user(const std::string& folder)
{
    if (folder.empty()) {
        errno = ENOENT;
        return false;
    }
    int error = 0;
    const bool switched = KT::with_real_user_credentials([&] {
        std::string partial;
        std::size_t start = 0;
        while (start <= folder.size()) {
            auto end = folder.find('/', start);
            if (end == std::string::npos)
                end = folder.size();
            partial = folder.substr(0, end);
            start = end + 1;
            if (partial.empty() || partial.back() == '/')
                continue; // the root, or a doubled "/"
            if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
                error = errno;
                return;
            }
        }
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0)
            error = errno;
        else if (!S_ISDIR(st.st_mode))
            error = ENOTDIR;
    });
    if (!switched)
        error = EPERM;
    errno = error;
    return error == 0;
}

} // namespace KT::text_log_file

// --- KTApplication::createLogFile ---------------------------------------------

namespace {

// The running application's name for people: the localised CFBundleName of
// the main bundle, else the program's file name.
std::string applicationName()
{
    if (const auto bundle = ns::Bundle::mainBundle()) {
        if (auto name = bundle->localizedInfoDictionary().string(ns::kCFBundleNameKey); name && !name->empty())
            return *name;
    }
    if (program_invocation_short_name && *program_invocation_short_name)
        return program_invocation_short_name;
    return KTAppProductName();
}

// The processor's nominal frequency in Hz: the highest frequency cpufreq
// knows for the first processor, else the "cpu MHz" of /proc/cpuinfo; 0
// when neither can be read. 64-bit: processors beyond 4.29 GHz exist.
std::uint64_t processorFrequency()
{
    {
        std::ifstream in("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
        std::uint64_t kilohertz = 0;
        if (in >> kilohertz && kilohertz > 0)
            return kilohertz * 1000;
    }
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("cpu MHz"))
            continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            break;
        const double megahertz = std::strtod(line.c_str() + colon + 1, nullptr);
        return megahertz > 0 ? static_cast<std::uint64_t>(megahertz * 1e6) : 0;
    }
    return 0;
}

} // namespace

void KTApplication::createLogFile(const std::optional<std::string>& fileName, const std::optional<std::string>& directory)
{
    const std::string name = fileName ? *fileName : applicationName() + ".log";
    std::string folder;
    if (directory) {
        folder = *directory;
    } else {
        const std::string support = applicationSupportPath();
        if (support.empty())
            return; // no support folder known: no place for the default log
        folder = support + "/Logs";
    }
    // Errors are ignored here: the opening below fails on its own when the
    // folder is not there. Linux has no backup-exclusion mark that the suite
    // uses for folders, so the folder is not marked.
    KT::text_log_file::create_folder_as_real_user(folder);

    ktlog_handle* handle = ktlog_open(folder + "/" + name);
    if (!handle)
        return;
    setLogHandle(handle);

    const unsigned physical = physicalCPUCount();
    const unsigned available = availableCPUCount();
    const std::string cpus = physical < available ? std::to_string(physical) + " (" + std::to_string(available) + ")"
                                                  : std::to_string(physical);
    const std::string memory = KTNumberByteValue::binaryHumanReadableStringFromByteCount(physicalMemory()).str();
    logWithLevel(3, "**** %s: %s CPUs @ %llu Mhz, %s RAM ****", machineModelName().value_or("").c_str(),
                 cpus.c_str(), static_cast<unsigned long long>(processorFrequency() / 1000000), memory.c_str());
    // Holding the two modifier keys while the log opens asks for its debug
    // lines, unless a higher threshold was set meanwhile.
    if (verboseLogKeysHeld()) {
        submit(handle, [handle] {
            if (handle->level <= 14)
                changeLevel(*handle, 15);
        });
    }
}
