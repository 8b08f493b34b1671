#include "drivetools/common/vltool.h"

#include "platform/foundation/bundle.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/value.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

volatile std::sig_atomic_t vltool_stop_flag = 0;
char vltool_message_buffer[kVLToolMessageSize] = {};

namespace {

// The bundle the table came from is kept beside it, as the table's owner.
struct strings_table {
    std::shared_ptr<ns::Bundle> bundle;
    ns::Dict table;
};

std::optional<strings_table>& loaded()
{
    static std::optional<strings_table> value;
    return value;
}

// The bundle's localization that the user prefers: the first preferred
// language that the bundle has, else its development region, else its
// first localization.
std::optional<std::string> preferred_localization(const ns::Bundle& bundle)
{
    std::vector<std::string> available = bundle.localizations();
    if (available.empty()) return std::nullopt;
    for (const std::string& language : ns::Bundle::preferredLanguages()) {
        if (std::find(available.begin(), available.end(), language) != available.end()) return language;
    }
    if (auto region = bundle.infoDictionary().string(ns::kCFBundleDevelopmentRegionKey)) {
        if (std::find(available.begin(), available.end(), *region) != available.end()) return region;
    }
    return available.front();
}

// Largest length <= limit that does not split a UTF-8 sequence.
std::size_t utf8_cut(const char* text, std::size_t length, std::size_t limit)
{
    if (length <= limit) return length;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

void write_all(int fd, const std::string& line)
{
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void print_line(const char* kind, int code, const char* format, std::va_list args)
{
    // stdout may hold records not yet written: keep the order of the two
    // streams as the tool produced them.
    std::fflush(stdout);
    write_all(STDERR_FILENO, vltool_format_line(kind, code, format, args));
}

} // namespace

void vltool_load_strings(const char* bundle_path)
{
    if (bundle_path == nullptr) return;
    struct stat st {};
    if (::stat(bundle_path, &st) != 0 || !S_ISDIR(st.st_mode)) return;
    std::shared_ptr<ns::Bundle> bundle = ns::Bundle::bundleWithPath(bundle_path);
    if (!bundle) return;
    std::optional<std::string> localization = preferred_localization(*bundle);
    if (!localization) return;
    std::string file = bundle->resourcePath() + "/" + *localization + ".lproj/Localizable.strings";
    ns::Value value = ns::propertyListFromFile(file);
    const ns::Dict* table = value.dictPtr();
    if (table == nullptr) return;
    loaded() = strings_table{std::move(bundle), *table};
}

void vltool_unload_strings() { loaded().reset(); }

std::string vltool_localized(const char* english)
{
    if (english == nullptr) return {};
    if (const auto& strings = loaded()) {
        if (std::optional<std::string> text = strings->table.string(english)) {
            if (vltool_format_conversions(text->c_str()) == vltool_format_conversions(english)) return *text;
        }
    }
    return english;
}

const char* vltool_message(const char* english)
{
    std::string text = vltool_localized(english);
    std::size_t length = utf8_cut(text.data(), text.size(), kVLToolMessageSize - 1);
    std::memcpy(vltool_message_buffer, text.data(), length);
    vltool_message_buffer[length] = '\0';
    return vltool_message_buffer;
}

std::string vltool_format_line(const char* kind, int code, const char* format, std::va_list args)
{
    char text[kVLToolMessageSize];
    int n = std::vsnprintf(text, sizeof text, format, args);
    if (n < 0) text[0] = '\0';
    std::size_t length = std::strlen(text);
    // vsnprintf cuts at a byte; do not leave half a character behind.
    if (n >= 0 && static_cast<std::size_t>(n) > length && length > 0) {
        std::size_t lead = length - 1;
        while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
        auto first = static_cast<unsigned char>(text[lead]);
        std::size_t need = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
        if (lead + need > length) length = lead;
    }
    std::string line = kind;
    line += ',';
    line += std::to_string(code);
    line += ',';
    line.append(text, length);
    line += '\n';
    return line;
}

void vltool_fatal(int status, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    vltool_vfatal(status, format, args);
}

void vltool_vfatal(int status, const char* format, std::va_list args)
{
    print_line("ERROR", status, format, args);
    std::exit(status);
}

void vltool_error(int code, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    print_line("ERROR", code, format, args);
    va_end(args);
}

void vltool_warn(int code, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    print_line("WARN", code, format, args);
    va_end(args);
}

void vltool_stop(int) { vltool_stop_flag = 1; }

void vltool_install_stop_handlers()
{
    struct sigaction action {};
    action.sa_handler = vltool_stop;
    sigemptyset(&action.sa_mask);
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        ::sigaction(signal_number, &action, nullptr);
        sigaddset(&stops, signal_number);
    }
    ::sigprocmask(SIG_UNBLOCK, &stops, nullptr);
}

std::string vltool_format_conversions(const char* format)
{
    std::string out;
    if (format == nullptr) return out;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        std::string directive = "%";
        // An argument position ("%2$s") is part of what the directive
        // reads, so it is kept; a width is not.
        const char* digits = p;
        while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
        if (*p == '$' && p > digits) {
            directive.append(digits, static_cast<std::size_t>(p - digits) + 1);
            ++p;
        } else {
            p = digits;
        }
        while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr) ++p;  // flags read no argument
        while (*p != '\0' && (std::isdigit(static_cast<unsigned char>(*p)) || *p == '*')) {
            if (*p == '*') directive += '*';
            ++p;
        }
        if (*p == '.') {
            ++p;
            while (*p != '\0' && (std::isdigit(static_cast<unsigned char>(*p)) || *p == '*')) {
                if (*p == '*') directive += ".*";
                ++p;
            }
        }
        while (*p != '\0' && std::strchr("hljztLqI", *p) != nullptr) directive += *p++;
        if (*p == '\0') {
            out += directive + "?";
            break;
        }
        directive += *p;
        out += directive;
    }
    return out;
}
