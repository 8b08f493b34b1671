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

const char* const kLevelNames[] = {"panic", "err", "warn", "info", "debug", "debug_more"};

int threshold()
{
    static const int value = debug_threshold_from(std::getenv("NFDebugLevel"));
    return value;
}

const std::string& line_prefix()
{
    static const std::string prefix = [] {
        char name[256] = "vldefrag";
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) {
            exe[n] = 0;
            const char* slash = std::strrchr(exe, '/');
            std::snprintf(name, sizeof name, "%s", slash ? slash + 1 : exe);
        }
        char text[320];
        std::snprintf(text, sizeof text, "%s[%u]: ", name, static_cast<unsigned>(getpid()));
        return std::string(text);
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
    int level = 0;
    std::string buffer;

    void end_line()
    {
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
    std::snprintf(head, sizeof head, "%s.%03u ", when, static_cast<unsigned>(now.tv_usec / 1000));
    buffer += head;
    buffer += line_prefix();
    buffer += level_tag(level);
}

void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Length of the whitespace character at text[i], 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t i)
{
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    if (text[i] == ' ' || text[i] == '\t') return 1;
    if (i + 1 < text.size() && b(i) == 0xC2 && b(i + 1) == 0xA0) return 2;  // U+00A0
    if (i + 2 < text.size()) {
        const unsigned c = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
        if (c == 0xE19A80) return 3;                       // U+1680
        if (c >= 0xE28080 && c <= 0xE2808A) return 3;      // U+2000..U+200A
        if (c == 0xE280AF || c == 0xE2819F) return 3;      // U+202F, U+205F
        if (c == 0xE38080) return 3;                       // U+3000
    }
    return 0;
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
    for (int i = 0; i < 6; ++i)
        if (strcasecmp(value, kLevelNames[i]) == 0) return i + 1;
    return kWarn;
}

bool debug_level_enabled(int level)
{
    return level <= threshold();
}

void debug_log(int level, const char* format, ...)
{
    if (level > threshold()) return;
    std::va_list args;
    va_start(args, format);
    std::va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);

    line_record& line = t_line;
    if (!line.at_start && line.level != level) line.end_line();
    for (char c : text) {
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
        const std::string head = text;
        out += head + pairs(at, 16) + "'" + characters(at, 16) + "'\n";
    }
    if (at < length) {
        if (zero_run) out += "*\n";
        std::string h = pairs(at, length - at);
        if (length >= 16) h.resize(42, ' ');
        std::snprintf(text, sizeof text, "%08X:  ", low(at));
        out += std::string(text) + h + "'" + characters(at, length - at) + "'\n";
    }
    return out;
}

void debug_dump(int level, const void* address, std::size_t length)
{
    if (!debug_level_enabled(level)) return;
    debug_log(level, "%s", hex_dump(address, length).c_str());
}

std::string output_safe(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case ',': out += "\\,"; break;
        case '\0': out += "\\xC0\\x80"; break;
        case '\n': out += "\\x0A"; break;
        case '\r': out += "\\x0D"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string utf16_to_utf8(const std::u16string& units)
{
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

std::string hfs_name_string(const std::uint8_t* stored, std::size_t available)
{
    if (available < 2) return {};
    std::size_t length = static_cast<std::size_t>(stored[0] << 8 | stored[1]);
    if (length > 255) length = 255;
    if (length > (available - 2) / 2) length = (available - 2) / 2;
    std::u16string units(length, u'\0');
    for (std::size_t i = 0; i < length; ++i) {
        char16_t u = static_cast<char16_t>(stored[2 + 2 * i] << 8 | stored[3 + 2 * i]);
        units[i] = u == u'/' ? u':' : u;
    }
    return utf16_to_utf8(units);
}

std::string trim(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t n = space_at(text, begin);
        if (n == 0) break;
        begin += n;
    }
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        std::size_t n = space_at(text, i);
        if (n == 0) {
            ++i;
            end = i;
        } else {
            i += n;
        }
    }
    return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> split_words(std::string_view text)
{
    std::vector<std::string> words;
    std::string current;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = space_at(text, i);
        if (n == 0) {
            current.push_back(text[i]);
            ++i;
            continue;
        }
        if (!current.empty()) words.push_back(std::move(current));
        current.clear();
        i += n;
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

std::string first_word(std::string_view text)
{
    std::vector<std::string> words = split_words(text);
    return words.empty() ? std::string() : words.front();
}

std::string pretty_size(std::uint64_t n)
{
    char text[64];
    if (n < 1024) {
        std::snprintf(text, sizeof text, "%lluB", static_cast<unsigned long long>(n));
        return text;
    }
    const char* unit = n < (1ull << 20) ? "KiB" : n < (1ull << 30) ? "MiB" : "GiB";
    const std::uint64_t size = n < (1ull << 20) ? 1024 : n < (1ull << 30) ? (1ull << 20) : (1ull << 30);
    const unsigned long long whole = n / size;
    const std::uint64_t rest = n % size;
    // Thousandths, truncated; computed without overflow for any 64-bit n.
    const std::uint64_t f = static_cast<std::uint64_t>((static_cast<unsigned __int128>(rest) * 1000) / size);
    if (f == 0) {
        std::snprintf(text, sizeof text, "%llu%s", whole, unit);
    } else if (f % 100 == 0) {
        std::snprintf(text, sizeof text, "%llu.%llu%s", whole, static_cast<unsigned long long>(f / 100), unit);
    } else if (f % 10 == 0) {
        std::snprintf(text, sizeof text, "%llu.%02llu%s", whole, static_cast<unsigned long long>(f / 10), unit);
    } else {
        std::snprintf(text, sizeof text, "%llu.%03llu%s", whole, static_cast<unsigned long long>(f), unit);
    }
    return text;
}

} // namespace vldefrag
