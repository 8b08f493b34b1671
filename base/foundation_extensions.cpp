#include "base/foundation_extensions.h"

#include <execinfo.h>
#include <limits.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "base/filesystem.h"
#include "base/process.h"
#include "base/run_tool.h"
#include "base/string_extensions.h"
#include "base/text_utils.h"
#include "base/utilities.h"
#include "platform/foundation/plist.h"

namespace {

constexpr char kBookmarkPathKey[] = "KTBookmarkPath";
constexpr char kBookmarkReadOnlyKey[] = "KTBookmarkReadOnly";
constexpr char kBookmarkRelativePathKey[] = "KTBookmarkRelativePath";

bool item_exists(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// The folder that holds the document, its symbolic links resolved as far
// as the document exists.
std::filesystem::path document_folder(const std::string& document)
{
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(document, ec), ec);
    if (ec)
        p = std::filesystem::path(document);
    return p.parent_path();
}

std::string trimmed_output(const ns::Data& data) { return NSString::kt_stringByTrimmingWhitespace(data.view()); }

// A path that a tool cannot mistake for one of its options.
std::string as_operand(const std::string& path)
{
    if (!path.empty() && path.front() == '-')
        return "./" + path;
    return path;
}

bool valid_identifier(const std::string& identifier)
{
    return !identifier.empty() && identifier != "." && identifier != ".." &&
           identifier.find('/') == std::string::npos && identifier.find('\0') == std::string::npos;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m)
{
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// A small reader over the date text.
class DateReader {
public:
    explicit DateReader(std::string_view text) : text_(text) {}

    bool name(const char* const* names, int count, int& index)
    {
        if (pos_ + 3 > text_.size())
            return false;
        for (int i = 0; i < count; ++i) {
            bool same = true;
            for (int k = 0; k < 3; ++k)
                same = same && std::tolower(static_cast<unsigned char>(text_[pos_ + static_cast<std::size_t>(k)])) ==
                                   std::tolower(static_cast<unsigned char>(names[i][k]));
            if (same) {
                index = i;
                pos_ += 3;
                return true;
            }
        }
        return false;
    }
    bool literal(char c)
    {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool spaces()
    {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] == ' ')
            ++pos_;
        return pos_ > start;
    }
    bool number(std::size_t min_digits, std::size_t max_digits, unsigned& value)
    {
        std::size_t n = 0;
        value = 0;
        while (pos_ < text_.size() && n < max_digits && text_[pos_] >= '0' && text_[pos_] <= '9') {
            value = value * 10 + static_cast<unsigned>(text_[pos_] - '0');
            ++pos_;
            ++n;
        }
        return n >= min_digits;
    }
    bool word(std::string_view w)
    {
        if (text_.substr(pos_, w.size()) == w) {
            pos_ += w.size();
            return true;
        }
        return false;
    }
    bool at_end()
    {
        while (pos_ < text_.size() && text_[pos_] == ' ')
            ++pos_;
        return pos_ == text_.size();
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

} // namespace

// --- NSURL -----------------------------------------------------------------------

namespace NSURL {

std::optional<ns::Data> _persistentAccessBookmarkWithContainer(const std::string& url,
                                                                const std::optional<std::string>& document,
                                                                bool readOnly)
{
    char resolved[PATH_MAX];
    if (url.empty() || !::realpath(url.c_str(), resolved)) {
        const int err = url.empty() ? ENOENT : errno;
        KTLogError("failed to create security-scoped bookmark to %s: %s", url.c_str(), std::strerror(err));
        return std::nullopt;
    }
    ns::Dict bookmark;
    bookmark.set(kBookmarkPathKey, std::string(resolved));
    bookmark.set(kBookmarkReadOnlyKey, readOnly);
    if (document) {
        const std::filesystem::path relative =
            std::filesystem::path(resolved).lexically_relative(document_folder(*document));
        if (!relative.empty())
            bookmark.set(kBookmarkRelativePathKey, relative.string());
    }
    ns::Error error;
    auto data = ns::dataFromPropertyList(bookmark, ns::PropertyListFormat::Binary, &error);
    if (!data)
        KTLogError("failed to create security-scoped bookmark to %s: %s", url.c_str(),
                   error.localizedDescription().c_str());
    return data;
}

std::optional<ns::Data> persistentAccessBookmark(const std::string& url)
{
    return _persistentAccessBookmarkWithContainer(url, std::nullopt, false);
}

std::optional<ns::Data> persistentAccessReadOnlyBookmark(const std::string& url)
{
    return _persistentAccessBookmarkWithContainer(url, std::nullopt, true);
}

std::optional<ns::Data> persistentAccessBookmarkContainedInDocument(const std::string& url,
                                                                    const std::string& document)
{
    return _persistentAccessBookmarkWithContainer(url, document, false);
}

std::optional<std::string> URLWithPersistentAccessBookmark(const std::optional<ns::Data>& bookmark,
                                                           const std::optional<std::string>& document)
{
    if (!bookmark)
        return std::nullopt;
    const ns::Value plist = ns::propertyListFromData(*bookmark);
    const ns::Dict* dict = plist.dictPtr();
    const auto path = dict ? dict->string(kBookmarkPathKey) : std::nullopt;
    if (!path) {
        KTLogError("failed to resolve security-scoped bookmark: %s", "the data is not a bookmark");
        return std::nullopt;
    }
    if (document) {
        if (const auto relative = dict->string(kBookmarkRelativePathKey)) {
            const std::string candidate = (document_folder(*document) / *relative).lexically_normal().string();
            if (item_exists(candidate))
                return candidate;
        }
    }
    if (item_exists(*path))
        return *path;
    KTLogError("failed to resolve security-scoped bookmark: %s", std::strerror(ENOENT));
    return std::nullopt;
}

std::string URLByAppendingPathComponents(const std::string& url, const std::vector<std::string>& components)
{
    std::string out = url;
    for (const std::string& component : components) {
        if (component.empty())
            continue;
        if (!out.empty() && out.back() != '/')
            out += '/';
        out += component;
    }
    return out;
}

std::vector<std::string> URLsForBundleIdentifier(const std::string& identifier, ns::Error* error)
{
    return KT::detail::desktop_entries(identifier, KT::detail::application_folders(), error);
}

std::optional<std::string> URLForDefaultApplicationOpeningURL(const std::string& url, ns::Error* error)
{
    return KT::detail::default_application(url, "/usr/bin/xdg-mime", KT::detail::application_folders(), error);
}

} // namespace NSURL

// --- NSCalendar, NSRunLoop, NSTimer ------------------------------------------------

namespace {

ns::Date local_day_start(double unix_seconds, int day_offset)
{
    const std::time_t t = static_cast<std::time_t>(std::floor(unix_seconds));
    std::tm tm{};
    if (!::localtime_r(&t, &tm))
        return ns::Date::fromUnixTime(unix_seconds);
    tm.tm_mday += day_offset;
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return ns::Date::fromUnixTime(static_cast<double>(std::mktime(&tm)));
}

} // namespace

namespace NSCalendar {

ns::Date midnight() { return midnight(*ns::Clock::processDefault()); }

ns::Date midnight(const ns::Clock& clock)
{
    const auto since_epoch = clock.wallNow().time_since_epoch();
    const double unix_seconds = std::chrono::duration<double>(since_epoch).count();
    return local_day_start(unix_seconds, 1);
}

ns::Date midnightOfDay(ns::Date day) { return local_day_start(day.timeIntervalSince1970(), 0); }

} // namespace NSCalendar

namespace NSRunLoop {

ns::RunLoop::RunResult waitForEventWithTimeout(double seconds)
{
    return waitForEventWithTimeout(*ns::RunLoop::current(), seconds);
}

ns::RunLoop::RunResult waitForEventWithTimeout(ns::RunLoop& loop, double seconds)
{
    return loop.runOnce(ns::fromSeconds(seconds));
}

} // namespace NSRunLoop

namespace NSTimer {

double defaultToleranceForTimerInterval(double seconds)
{
    if (!(seconds >= 0.001))
        return 0;
    return std::min(seconds / 10, 1.0);
}

} // namespace NSTimer

// --- call stacks ---------------------------------------------------------------------

namespace NSException {

std::vector<std::string> kt_formattedCallStackReturnAddresses(const std::vector<std::uintptr_t>& returnAddresses)
{
    std::vector<std::string> out;
    out.reserve(returnAddresses.size() + 1);
    for (std::uintptr_t address : returnAddresses)
        out.push_back(KT::string_printf("0x%lx", static_cast<unsigned long>(address)));
    out.push_back(KT::string_printf("0x%llx", static_cast<unsigned long long>(KT::lowest_mapped_address())));
    return out;
}

} // namespace NSException

namespace KT {

std::vector<std::uintptr_t> call_stack_return_addresses()
{
    void* frames[128];
    const int n = ::backtrace(frames, 128);
    std::vector<std::uintptr_t> out;
    // The first frame is this function itself.
    for (int i = 1; i < n; ++i)
        out.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
    return out;
}

std::uint64_t lowest_mapped_address()
{
    static const std::uint64_t base = [] {
        std::ifstream in("/proc/self/maps");
        const std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return detail::lowest_mapped_address_from_maps(maps).value_or(UINT64_MAX);
    }();
    return base;
}

namespace detail {

std::optional<std::uint64_t> lowest_mapped_address_from_maps(std::string_view maps)
{
    std::optional<std::uint64_t> lowest;
    std::size_t start = 0;
    while (start < maps.size()) {
        std::size_t end = maps.find('\n', start);
        if (end == std::string_view::npos)
            end = maps.size();
        const std::string_view line = maps.substr(start, end - start);
        start = end + 1;
        const std::size_t dash = line.find('-');
        if (dash == 0 || dash == std::string_view::npos || dash > 16)
            continue;
        std::uint64_t v = 0;
        bool ok = true;
        for (char c : line.substr(0, dash)) {
            int digit = -1;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            if (digit < 0) {
                ok = false;
                break;
            }
            v = v << 4 | static_cast<std::uint64_t>(digit);
        }
        if (ok && (!lowest || v < *lowest))
            lowest = v;
    }
    return lowest;
}

int active_user_from_seat_file(std::string_view contents)
{
    std::size_t start = 0;
    while (start < contents.size()) {
        std::size_t end = contents.find('\n', start);
        if (end == std::string_view::npos)
            end = contents.size();
        const std::string_view line = contents.substr(start, end - start);
        start = end + 1;
        if (!line.starts_with("ACTIVE_UID="))
            continue;
        const std::string_view digits = line.substr(11);
        if (digits.empty() || digits.size() > 10)
            return -1;
        long long uid = 0;
        for (char c : digits) {
            if (c < '0' || c > '9')
                return -1;
            uid = uid * 10 + (c - '0');
        }
        return uid > INT_MAX ? -1 : static_cast<int>(uid);
    }
    return -1;
}

std::vector<std::string> application_folders()
{
    std::vector<std::string> folders;
    auto add = [&](const std::string& data_folder) {
        if (!data_folder.empty() && data_folder.front() == '/')
            folders.push_back(data_folder + (data_folder.back() == '/' ? "" : "/") + "applications");
    };
    if (KT::process_is_privileged()) {
        // A privileged process takes no folder from its environment.
        add("/usr/local/share");
        add("/usr/share");
        return folders;
    }
    if (const char* home_data = std::getenv("XDG_DATA_HOME"); home_data && home_data[0] == '/')
        add(home_data);
    else if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        add(std::string(home) + "/.local/share");
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string list = dirs && dirs[0] ? dirs : "/usr/local/share:/usr/share";
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t colon = list.find(':', start);
        if (colon == std::string::npos)
            colon = list.size();
        add(list.substr(start, colon - start));
        start = colon + 1;
    }
    return folders;
}

std::vector<std::string> desktop_entries(const std::string& identifier,
                                         const std::vector<std::string>& applicationFolders, ns::Error* error)
{
    std::vector<std::string> out;
    if (!valid_identifier(identifier)) {
        ns::fail(error, ns::Error::posix(EINVAL));
        return out;
    }
    for (const std::string& folder : applicationFolders) {
        const std::string entry = folder + "/" + identifier + ".desktop";
        struct stat st{};
        if (::stat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            out.push_back(entry);
    }
    return out;
}

std::optional<std::string> default_application(const std::string& url, const std::string& xdgMime,
                                               const std::vector<std::string>& applicationFolders,
                                               ns::Error* error)
{
    tool_options options;
    options.time_limit = 10;
    ns::Data out;
    tool_result r = run_tool(xdgMime, {"query", "filetype", as_operand(url)}, ns::Data(), &out, nullptr, options);
    if (r.end == tool_end::not_started) {
        ns::fail(error, ns::Error::posix(r.error ? r.error : ENOENT));
        return std::nullopt;
    }
    const std::string type = trimmed_output(out);
    // A MIME type: "major/minor", nothing that could pass for an option.
    if (r.end != tool_end::exited || r.status != 0 || type.empty() || type.front() == '-' ||
        type.find_first_of(" \t\n") != std::string::npos || type.find('/') == std::string::npos) {
        ns::fail(error, ns::Error::posix(ENOTSUP));
        return std::nullopt;
    }
    out = ns::Data();
    r = run_tool(xdgMime, {"query", "default", type}, ns::Data(), &out, nullptr, options);
    std::string desktop = trimmed_output(out);
    if (r.end != tool_end::exited || r.status != 0 || !desktop.ends_with(".desktop")) {
        ns::fail(error, ns::Error::posix(ENOTSUP));
        return std::nullopt;
    }
    desktop.erase(desktop.size() - 8);
    const std::vector<std::string> entries = desktop_entries(desktop, applicationFolders, error);
    if (entries.empty()) {
        ns::fail(error, ns::Error::posix(ENOTSUP));
        return std::nullopt;
    }
    return entries.front();
}

} // namespace detail
} // namespace KT

kestrune::filesystem::v1::principal KTConsoleUser()
{
    std::ifstream in("/run/systemd/seats/seat0");
    const std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return {kestrune::filesystem::v1::principal::user, KT::detail::active_user_from_seat_file(contents)};
}

// --- KTAppcastUtils --------------------------------------------------------------------

namespace KTAppcastUtils {

std::optional<ns::Date> dateFromString(std::string_view text)
{
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    DateReader r(text);
    int weekday = 0;
    int month = 0;
    unsigned day = 0;
    unsigned year = 0;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    if (!r.name(days, 7, weekday) || !r.literal(',') || !r.spaces() || !r.number(1, 2, day) || !r.spaces() ||
        !r.name(months, 12, month) || !r.spaces() || !r.number(4, 4, year) || !r.spaces() ||
        !r.number(1, 2, hour) || !r.literal(':') || !r.number(2, 2, minute) || !r.literal(':') ||
        !r.number(2, 2, second) || !r.spaces())
        return std::nullopt;
    int offset_minutes = 0;
    const bool east = r.literal('+');
    if (east || r.literal('-')) {
        unsigned hhmm = 0;
        if (!r.number(4, 4, hhmm) || hhmm % 100 > 59 || hhmm / 100 > 23)
            return std::nullopt;
        offset_minutes = (east ? 1 : -1) * static_cast<int>(hhmm / 100 * 60 + hhmm % 100);
    } else if (!r.word("GMT") && !r.word("UTC")) {
        return std::nullopt;
    }
    if (!r.at_end())
        return std::nullopt;
    const unsigned m = static_cast<unsigned>(month) + 1;
    if (day < 1 || day > days_in_month(year, m) || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    const std::int64_t seconds = days_from_civil(year, m, day) * 86400 + hour * 3600 + minute * 60 + second -
                                 static_cast<std::int64_t>(offset_minutes) * 60;
    return ns::Date::fromUnixTime(static_cast<double>(seconds));
}

} // namespace KTAppcastUtils

namespace NSNumberFormatter {

std::optional<std::string> stringFromUnsignedInt(const ns::NumberFormatter& formatter, unsigned int value)
{
    return formatter.stringFromNumber(ns::Value(static_cast<std::int64_t>(value)));
}

std::optional<std::string> stringFromInt(const ns::NumberFormatter& formatter, int value)
{
    return formatter.stringFromNumber(ns::Value(static_cast<std::int64_t>(value)));
}

std::optional<std::string> stringFromUnsignedInteger(const ns::NumberFormatter& formatter, unsigned long value)
{
    return formatter.stringFromNumber(ns::Value(static_cast<std::uint64_t>(value)));
}

std::optional<std::string> stringFromInteger(const ns::NumberFormatter& formatter, long value)
{
    return formatter.stringFromNumber(ns::Value(static_cast<std::int64_t>(value)));
}

std::optional<std::string> stringFromUnsignedLongLong(const ns::NumberFormatter& formatter, unsigned long long value)
{
    return formatter.stringFromNumber(ns::Value(static_cast<std::uint64_t>(value)));
}

std::optional<std::string> stringFromFloat(const ns::NumberFormatter& formatter, float value)
{
    return formatter.stringFromNumber(ns::Value(static_cast<double>(value)));
}

std::optional<std::string> stringFromDouble(const ns::NumberFormatter& formatter, double value)
{
    return formatter.stringFromNumber(ns::Value(value));
}

} // namespace NSNumberFormatter

