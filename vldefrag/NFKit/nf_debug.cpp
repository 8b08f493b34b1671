/*
 * Builds log lines in per-thread buffers and writes each finished line to standard error.
 * NFDebugLog drops a message above the threshold, expands the others and feeds them character by
 * character into the thread's line_record, which gets a head (time, program, process, level tag)
 * before the first character and is written out at the line feed. The threshold and the program
 * prefix are worked out once and shared by all threads, while the open line and the task name
 * belong to one thread. NFDebugDump sends the text of hex_dump along the same path.
 */
#include "vldefrag/NFKit/nf_debug.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <strings.h>
#include <sys/time.h>

namespace vldefrag {
namespace {

// Index i names level i + 1, so the order must follow debug_level, and the loop in
// debug_threshold_from counts on exactly six entries.
const char* const kLevelNames[] = {"panic", "err", "warn", "info", "debug", "debug_more"};

int threshold()
{
    static const int value = debug_threshold_from(std::getenv("NFDebugLevel"));
    return value;
}

const std::string& line_prefix()
{
    static const std::string prefix = [] {
        std::string name = "vldefrag";
        char exe[4096];
        // readlink adds no terminating zero, so one byte is held back for it. When the call fails,
        // the name stays "vldefrag".
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) {
            exe[n] = 0;
            const char* slash = std::strrchr(exe, '/');
            name = slash ? slash + 1 : exe;
        }
        return name + "[" + std::to_string(static_cast<unsigned>(getpid())) + "]: ";
    }();
    return prefix;
}

const char* level_tag(int level)
{
    switch (level) {
    case kPanic: return "PANIC: ";
    case kErr: return "ERROR: ";
    case kWarn: return "WARNING: ";
    default: return "";
    }
}

// The line a thread is building; a partial line is written when the
// thread ends.
struct line_record {
    bool at_start = true;
    // Has a meaning only while at_start is false: the level whose head the open line carries.
    int level = 0;
    std::string buffer;

    void end_line()
    {
        // The line feed joins the buffer first so that a single write carries the whole line. The
        // result is dropped, so a failed or short write is not retried.
        buffer.push_back('\n');
        (void)!write(STDERR_FILENO, buffer.data(), buffer.size());
        buffer.clear();
        at_start = true;
    }
    ~line_record()
    {
        if (!at_start) end_line();
    }
};

thread_local line_record t_line;

void append_head(std::string& buffer, int level)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    char when[64];
    std::strftime(when, sizeof when, "%F %T", &local);
    char head[128];
    // Microseconds are cut to milliseconds, not rounded: 123999 gives ".123".
    std::snprintf(head, sizeof head, "%s.%03u ", when, static_cast<unsigned>(now.tv_usec / 1000));
    buffer += head;
    buffer += line_prefix();
    buffer += level_tag(level);
}

thread_local std::string t_task_name;

} // namespace

void set_thread_task_name(const std::string& name)
{
    t_task_name = name;
}

const std::string& thread_task_name()
{
    return t_task_name;
}

int debug_threshold_from(const char* value)
{
    if (value == nullptr) return kWarn;
    // "WARN" matches index 2 and gives 3. Only names count: "5" matches none and falls through to
    // kWarn.
    for (int i = 0; i < 6; ++i)
        if (strcasecmp(value, kLevelNames[i]) == 0) return i + 1;
    return kWarn;
}

bool NFDebugLevelEnabled(int level)
{
    return level <= threshold();
}

void NFDebugLog(int level, const char* format, ...)
{
    if (level > threshold()) return;
    std::va_list args;
    va_start(args, format);
    // The measuring pass uses up the argument list it reads, so it gets a copy and args stays
    // fresh for the pass that writes.
    std::va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    // The extra byte is the terminating zero, which lands on the string's own terminator. A format
    // error (negative n) leaves the text empty.
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);

    line_record& line = t_line;
    // A line has one tag, so a change of level closes the open line first: "a" at level 3 and then
    // "b\n" at level 4 come out as two lines.
    if (!line.at_start && line.level != level) line.end_line();
    for (char c : text) {
        // The head waits for a character, so the time is that of the line's first one, and a text
        // ending in a line feed leaves no bare head behind.
        if (line.at_start) {
            line.level = level;
            append_head(line.buffer, level);
            line.at_start = false;
        }
        if (c == '\n') {
            line.end_line();
        } else {
            line.buffer.push_back(c);
        }
    }
}

std::string hex_dump(const void* address, std::size_t length)
{
    const auto* bytes = static_cast<const std::uint8_t*>(address);
    char text[160];
    std::snprintf(text, sizeof text, "Displaying %u bytes from %p\n", static_cast<unsigned>(length), address);
    std::string out = text;
    const auto low = [&](std::size_t at) {
        return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(bytes + at) & 0xFFFFFFFFu);
    };
    const auto characters = [&](std::size_t at, std::size_t n) {
        std::string c;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t b = bytes[at + i];
            c.push_back(b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.');
        }
        return c;
    };
    const auto pairs = [&](std::size_t at, std::size_t n) {
        std::string h;
        for (std::size_t i = 0; i < n; ++i) {
            std::snprintf(text, sizeof text, "%02X", bytes[at + i]);
            h += text;
            // Tested before the odd case, since 7 is odd too: the wider gap parts the two halves
            // of eight bytes.
            if (i == 7) {
                h += "  ";
            } else if (i % 2 == 1) {
                h += (i == 15) ? "  " : " ";
            }
        }
        return h;
    };
    bool zero_run = false;
    std::size_t at = 0;
    for (; at + 16 <= length; at += 16) {
        bool zero = true;
        for (std::size_t i = 0; i < 16; ++i) zero = zero && bytes[at + i] == 0;
        if (zero) {
            zero_run = true;
            continue;
        }
        if (zero_run) out += "*\n";
        zero_run = false;
        std::snprintf(text, sizeof text, "%08X:  ", low(at));
        // pairs() overwrites the shared text buffer, so the address is copied out before it is
        // called.
        const std::string head = text;
        out += head + pairs(at, 16) + "'" + characters(at, 16) + "'\n";
    }
    if (at < length) {
        if (zero_run) out += "*\n";
        std::string h = pairs(at, length - at);
        // A full line has 32 digits and 10 blanks, 42 in all. Padding a short last line to that
        // keeps its characters in the column above; a dump under 16 bytes has no line to match.
        if (length >= 16) h.resize(42, ' ');
        std::snprintf(text, sizeof text, "%08X:  ", low(at));
        out += std::string(text) + h + "'" + characters(at, length - at) + "'\n";
    }
    return out;
}

void NFDebugDump(int level, const void* address, std::size_t length)
{
    if (!NFDebugLevelEnabled(level)) return;
    NFDebugLog(level, "%s", hex_dump(address, length).c_str());
}

} // namespace vldefrag
