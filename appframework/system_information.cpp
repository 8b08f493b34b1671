/*
 * Reads facts about the machine (memory, processors, model, uptime, swap) from /proc, /sys,
 * sysconf and the clock, and turns some of them into localised text for display. File paths go
 * through path(), which puts root_ in front, so an instance from create() can read a copied file
 * tree; live() decides whether the running kernel may be asked directly. Facts taken as fixed are
 * kept after the first reading, under mutex_, while counters, swap, uptime and the active
 * processor count are read anew on each call. readFile delivers the raw text, the helpers of the
 * unnamed namespace parse it, and a figure that cannot be read becomes a fallback value, zero, -1
 * or nullopt, depending on the method. The description methods build on systemProfile() and the
 * counting methods and read no files themselves.
 */
#include "appframework/system_information.h"

#include "base/machine_id.h"
#include "base/string_extensions.h"
#include "base/utilities.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/plist.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

namespace {

using KT::system_information_detail::readFile;

// Trailing line ends, blanks and NULs (device-tree strings end in one) off.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '\t' || text.back() == '\0'))
        text.pop_back();
    // Blanks in front matter too: keyedLines passes everything after the separator, so "MemFree:
    // 123 kB" arrives with its padding.
    std::size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t'))
        ++start;
    return text.substr(start);
}

// Takes a decimal number only if it fills the whole text apart from surrounding blanks: "42\n" is
// 42, while "42 kB", "" and a figure beyond long long give nullopt. A sign is accepted, so callers
// that need a count check for negatives themselves.
std::optional<long long> parseNumber(std::string_view text)
{
    std::string copy = trimmed(std::string(text));
    if (copy.empty())
        return std::nullopt;
    char* end = nullptr;
    // strtoll reports overflow through errno and leaves it alone on success, so an old error must
    // be cleared first or a good number would be refused.
    errno = 0;
    long long value = std::strtoll(copy.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0')
        return std::nullopt;
    return value;
}

// The number of processors in a kernel CPU list ("0-3,6,8-9" is 7); 0 for
// a list that is empty or malformed.
unsigned countCPUList(std::string_view list)
{
    std::string text = trimmed(std::string(list));
    if (text.empty())
        return 0;
    unsigned count = 0;
    std::size_t pos = 0;
    // The test includes pos == size so that a list ending in a comma yields one last empty item,
    // which fails to parse and makes the whole list count as malformed.
    while (pos <= text.size()) {
        std::size_t comma = text.find(',', pos);
        std::string_view item = std::string_view(text).substr(pos, comma == std::string::npos ? std::string::npos
                                                                                              : comma - pos);
        std::size_t dash = item.find('-');
        // Without a dash, substr takes the whole item and last equals first, so "6" counts as the
        // range 6-6. For "-1" the part before the dash is empty and the list is refused.
        auto first = parseNumber(item.substr(0, dash));
        auto last = dash == std::string_view::npos ? first : parseNumber(item.substr(dash + 1));
        // One bad item voids the whole count instead of giving a partial one, because callers take
        // 0 as the sign to use another source or their minimum of 1.
        if (!first || !last || *first < 0 || *last < *first)
            return 0;
        // Both ends belong to the range: in "0-3,6,8-9" the items add 4, 1 and 2.
        count += static_cast<unsigned>(*last - *first + 1);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return count;
}

// The names "cpu<digits>" in a folder.
std::vector<std::string> cpuFolders(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return names;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        // The digits test keeps out neighbours such as "cpufreq" and "cpuidle". The length test is
        // needed because a bare "cpu" has no character after position 3 and would pass the digits
        // test.
        if (name.size() > 3 && name.starts_with("cpu") &&
            name.find_first_not_of("0123456789", 3) == std::string_view::npos)
            names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// The "%u" and "%02u" placeholders of a (localised) format filled in order
// with the numbers; "%@" is left for NSString::stringByFillingPlaceholders.
std::string fillNumbers(std::string_view format, std::initializer_list<unsigned> numbers)
{
    std::string out;
    auto next = numbers.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        // Once the numbers are used up, further placeholders are copied as they stand; numbers
        // left over are ignored. cpuDescriptionFor relies on the latter when it passes two numbers
        // to a form with one "%u". Since filling goes strictly by position, a translation has to
        // keep the placeholders in the order of the original.
        if (format[i] == '%' && next != numbers.end()) {
            if (format.substr(i, 2) == "%u") {
                out += std::to_string(*next++);
                ++i;
                continue;
            }
            if (format.substr(i, 4) == "%02u") {
                char buffer[16];
                std::snprintf(buffer, sizeof buffer, "%02u", *next++);
                out += buffer;
                // Three here and one from the loop's own step pass the four characters of "%02u".
                i += 3;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

// "key: value" lines (/proc/cpuinfo) or "key value" lines (/proc/vmstat):
// the first value of each key.
std::map<std::string, std::string> keyedLines(const std::string& text, char separator)
{
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Only the first separator splits the line, so a value may contain it again. Lines without
        // one are skipped.
        std::size_t at = line.find(separator);
        if (at == std::string::npos)
            continue;
        std::string key = trimmed(line.substr(0, at));
        if (!key.empty())
            values.emplace(std::move(key), trimmed(line.substr(at + 1)));
    }
    return values;
}

// A missing, malformed or negative counter becomes 0, so a kernel that lacks one of several summed
// counters still gives a sum of the others.
std::uint64_t unsignedValue(const std::map<std::string, std::string>& values, const char* key)
{
    auto it = values.find(key);
    if (it == values.end())
        return 0;
    auto number = parseNumber(it->second);
    return number && *number > 0 ? static_cast<std::uint64_t>(*number) : 0;
}

// "2.6 GHz" for 2600 MHz: at most two decimals, trailing zeros dropped.
std::string speedText(double megahertz)
{
    // Written as a negation so that NaN is turned away together with zero and negative speeds.
    if (!(megahertz > 0))
        return {};
    char buffer[32];
    if (megahertz >= 1000) {
        std::snprintf(buffer, sizeof buffer, "%.2f", megahertz / 1000.0);
        std::string text = buffer;
        // "%.2f" always writes a decimal point, which stops this loop before the whole digits:
        // 3000 MHz goes from "3.00" to "3." and then, with the point removed, to "3 GHz".
        while (text.back() == '0')
            text.pop_back();
        if (text.back() == '.')
            text.pop_back();
        return text + " GHz";
    }
    std::snprintf(buffer, sizeof buffer, "%.0f MHz", megahertz);
    return buffer;
}

// The result is never 0, because page counts are multiplied and KiB figures divided by it.
std::uint64_t readPageSize()
{
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

} // namespace

std::shared_ptr<KTSystemInformation> KTSystemInformation::systemInformation()
{
    // The language runs a static local's initialiser once even when several threads arrive
    // together, so later callers get an instance whose warmUp() has already finished.
    static const std::shared_ptr<KTSystemInformation> shared = [] {
        std::shared_ptr<KTSystemInformation> made(new KTSystemInformation(std::string()));
        made->warmUp();
        return made;
    }();
    return shared;
}

// The calls are made for their side effect of filling the cached values; the results are dropped.
// Each method locks mutex_ for itself, so no lock is held here.
void KTSystemInformation::warmUp()
{
    (void)physicalMemory();
    (void)physicalCPUCount();
    (void)availableCPUCount();
    (void)machineModelName();
}

std::shared_ptr<KTSystemInformation> KTSystemInformation::create(std::string root)
{
    // path() joins by plain concatenation with a name that starts with a slash, so the root must
    // not end in one. "/" becomes the empty root, the same one the shared instance has.
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return std::shared_ptr<KTSystemInformation>(new KTSystemInformation(std::move(root)));
}

KTSystemInformation::KTSystemInformation(std::string root) : root_(std::move(root)), pageSize_(readPageSize()) {}

std::string KTSystemInformation::path(const char* absolute) const
{
    return root_ + absolute;
}

// Tries MemTotal, then sysconf if live(), then fallbackPhysicalMemory, and keeps whichever it got.
// The result is therefore not 0 after a failed reading, and the warning is logged at most once per
// instance.
std::uint64_t KTSystemInformation::physicalMemory()
{
    std::lock_guard lock(mutex_);
    if (physicalMemory_)
        return *physicalMemory_;
    std::uint64_t bytes = 0;
    int error = 0;
    if (auto text = readFile(path("/proc/meminfo"))) {
        // "MemTotal:       24682080 kB"
        // The key at the start of a line: "XMemTotal:" is another key.
        std::size_t at = text->starts_with("MemTotal:") ? 0 : text->find("\nMemTotal:");
        if (at != std::string::npos) {
            if (at > 0)
                ++at; // past the line end
            std::size_t end = text->find('\n', at);
            // 9 is the length of "MemTotal:". For the sample line the rest is cut at "kB",
            // 24682080 is parsed and times 1024 gives 25274449920 bytes.
            std::string line = text->substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9);
            std::size_t unit = line.find("kB");
            auto kib = parseNumber(line.substr(0, unit));
            if (kib && *kib > 0)
                bytes = static_cast<std::uint64_t>(*kib) * 1024;
        }
        if (bytes == 0)
            error = EINVAL;
    } else {
        // readFile leaves the reason in errno; it is saved before other calls can change it, for
        // the warning below.
        error = errno;
    }
    if (bytes == 0 && live()) {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        if (pages > 0 && pageSize > 0)
            bytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
        else
            error = errno ? errno : error;
    }
    if (bytes == 0) {
        KTLogWarning("sysctl:HW_MEMSIZE failed with %d", error);
        bytes = fallbackPhysicalMemory;
    }
    physicalMemory_ = bytes;
    return bytes;
}

// Counts distinct cores, not threads: two packages of two cores with two threads each show eight
// cpu folders but four pairs. A processor whose topology files are missing or unreadable is left
// out, and with no pair at all the answer is 1.
unsigned KTSystemInformation::physicalCPUCount()
{
    std::lock_guard lock(mutex_);
    if (physicalCPUCount_)
        return *physicalCPUCount_;
    // A core is a (package, core) pair: hardware threads of one core share
    // it, and core numbers repeat from one package to the next.
    const std::string folder = path("/sys/devices/system/cpu");
    std::set<std::pair<long long, long long>> cores;
    for (const auto& cpu : cpuFolders(folder)) {
        const std::string topology = folder + "/" + cpu + "/topology/";
        auto package = readFile(topology + "physical_package_id");
        auto core = readFile(topology + "core_id");
        if (!package || !core)
            continue;
        auto p = parseNumber(*package);
        auto c = parseNumber(*core);
        if (p && c)
            cores.emplace(*p, *c);
    }
    physicalCPUCount_ = cores.empty() ? 1u : static_cast<unsigned>(cores.size());
    return *physicalCPUCount_;
}

// Counts the logical processors the system is configured for, whether or not they are online, and
// keeps the number. Compare activeCPUCount().
unsigned KTSystemInformation::availableCPUCount()
{
    std::lock_guard lock(mutex_);
    if (availableCPUCount_)
        return *availableCPUCount_;
    unsigned count = 0;
    if (live()) {
        const long n = ::sysconf(_SC_NPROCESSORS_CONF);
        count = n > 0 ? static_cast<unsigned>(n) : 0;
    } else {
        if (auto list = readFile(path("/sys/devices/system/cpu/possible")))
            count = countCPUList(*list);
        // Reached when the list is missing, empty or malformed, since countCPUList gives 0 for the
        // last two.
        if (count == 0)
            count = static_cast<unsigned>(cpuFolders(path("/sys/devices/system/cpu")).size());
    }
    availableCPUCount_ = count > 0 ? count : 1u;
    return *availableCPUCount_;
}

// Not cached, because processors can go on and off line while the program runs. It touches no
// shared member and so takes no lock.
unsigned KTSystemInformation::activeCPUCount()
{
    unsigned count = 0;
    if (live()) {
        const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
        count = n > 0 ? static_cast<unsigned>(n) : 0;
    } else if (auto list = readFile(path("/sys/devices/system/cpu/online"))) {
        count = countCPUList(*list);
    }
    return count > 0 ? count : 1u;
}

bool KTSystemInformation::sixtyFourBitSystem()
{
    // A 64-bit program runs only on a 64-bit processor.
    if constexpr (sizeof(void*) >= 8)
        return true;
    // A 32-bit build on x86 asks the processor's "long mode" flag.
    auto cpuinfo = readFile(path("/proc/cpuinfo"));
    if (!cpuinfo)
        return false;
    std::size_t at = 0;
    while ((at = cpuinfo->find("flags", at)) != std::string::npos) {
        std::size_t end = cpuinfo->find('\n', at);
        // The added blanks let " lm " match as a whole word even at the end of the line, and keep
        // it from matching inside a longer flag name.
        std::string line = " " + cpuinfo->substr(at, end == std::string::npos ? std::string::npos : end - at) + " ";
        if (line.find(" lm ") != std::string::npos)
            return true;
        // If the last line has no line end, this is npos; a find from there fails and ends the
        // loop.
        at = end;
    }
    return false;
}

std::optional<std::string> KTSystemInformation::machineModelName()
{
    std::lock_guard lock(mutex_);
    if (machineModelName_)
        return machineModelName_;
    // PCs describe themselves through DMI; boards without firmware tables
    // (most ARM machines) through the device tree.
    std::string name = KT::machine_id::file_sources({},
                                                    {path("/sys/class/dmi/id/product_name"),
                                                     path("/proc/device-tree/model"),
                                                     path("/sys/firmware/devicetree/base/model")},
                                                    false)
                           .hardware_model();
    // A failure is not kept, unlike in the counting methods: the next call looks at the files
    // again.
    if (name.empty())
        return std::nullopt;
    machineModelName_ = std::move(name);
    return machineModelName_;
}

// Whole seconds since boot, rounded to the nearest, or -1 when unknown;
// lastRestartDescriptionForSeconds turns -1 into "Unknown".
std::int64_t KTSystemInformation::secondsSinceLastRestart()
{
    if (live()) {
        // CLOCK_BOOTTIME also runs while the machine is suspended, which CLOCK_MONOTONIC does not
        // on Linux.
        timespec now{};
        if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0)
            return -1;
        return static_cast<std::int64_t>(now.tv_sec) + (now.tv_nsec >= 500000000 ? 1 : 0);
    }
    // "12345.67 54321.00": the first figure is the time since boot.
    auto text = readFile(path("/proc/uptime"));
    if (!text)
        return -1;
    char* end = nullptr;
    errno = 0;
    // strtod stops at the blank after the first figure, so the rest of the line does no harm:
    // "12345.67 54321.00" gives 12346 after rounding. Equal pointers mean that no figure was
    // found.
    const double seconds = std::strtod(text->c_str(), &end);
    if (errno != 0 || end == text->c_str() || !(seconds >= 0))
        return -1;
    return static_cast<std::int64_t>(std::llround(seconds));
}

// A snapshot whose units differ by key: memory sizes and swap totals are bytes, while faults, page
// movements, "file-backed" and "anonymous" are counts. If /proc/vmstat cannot be read, vm stays
// empty and its counters come out as 0.
ns::Dict KTSystemInformation::memoryStatistics()
{
    const std::uint64_t page = pageSize_;
    std::map<std::string, std::string> vm;
    if (auto text = readFile(path("/proc/vmstat"))) {
        vm = keyedLines(*text, ' ');
    } else {
        // Saved first, because locking and logging may change errno. The flag limits the warning
        // to one per instance, as this method may be called again and again.
        const int error = errno;
        std::lock_guard lock(mutex_);
        if (!vmstatWarned_) {
            vmstatWarned_ = true;
            KTLogWarning("cannot read the virtual-memory counters (%s): %d", path("/proc/vmstat").c_str(), error);
        }
    }
    // Sums raw counters without converting them; the caller multiplies by page where bytes are
    // wanted. With 4096-byte pages, kibToPages below turns 8 KiB into 2 pages.
    auto pages = [&](std::initializer_list<const char*> keys) {
        std::uint64_t sum = 0;
        for (const char* key : keys)
            sum += unsignedValue(vm, key);
        return sum;
    };
    // pgpgin and pgpgout count KiB moved to and from storage.
    auto kibToPages = [&](const char* key) { return page ? unsignedValue(vm, key) * 1024 / page : 0; };

    // /proc/swaps: "Filename Type Size Used Priority", sizes in KiB.
    std::uint64_t swapTotal = 0;
    std::uint64_t swapUsed = 0;
    if (auto text = readFile(path("/proc/swaps"))) {
        std::istringstream lines(*text);
        std::string line;
        std::getline(lines, line); // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string name, type;
            long long size = 0, used = 0;
            // A line that does not have all four fields in the expected form is passed over; the
            // others still count, so several swap areas add up.
            if (fields >> name >> type >> size >> used && size >= 0 && used >= 0) {
                swapTotal += static_cast<std::uint64_t>(size) * 1024;
                swapUsed += static_cast<std::uint64_t>(used) * 1024;
            }
        }
    }

    // Free memory is the kernel's MemFree, as free(1) shows it: newer
    // kernels keep free pages in counters of their own beside
    // nr_free_pages (nr_free_pages_blocks), which then counts gigabytes
    // fewer. nr_free_pages where /proc/meminfo says nothing.
    std::uint64_t freeBytes = pages({"nr_free_pages"}) * page;
    if (auto text = readFile(path("/proc/meminfo"))) {
        const auto info = keyedLines(*text, ':');
        if (auto it = info.find("MemFree"); it != info.end()) {
            const std::string& value = it->second;
            // The unit is cut off at the first blank because parseNumber refuses "123 kB". Zero is
            // accepted here as a real reading and replaces the vmstat figure.
            if (auto kib = parseNumber(value.substr(0, value.find(' '))); kib && *kib >= 0)
                freeBytes = static_cast<std::uint64_t>(*kib) * 1024;
        }
    }

    ns::Dict stats;
    stats.set("pagesz", page);
    stats.set("free", freeBytes);
    stats.set("active", pages({"nr_active_anon", "nr_active_file"}) * page);
    stats.set("inactive", pages({"nr_inactive_anon", "nr_inactive_file"}) * page);
    // Memory that is never paged out: unevictable (mlocked) pages, the
    // kernel's unreclaimable slabs and the page tables.
    stats.set("wired", pages({"nr_unevictable", "nr_slab_unreclaimable", "nr_page_table_pages"}) * page);
    // No counter is read for the keys set to a constant 0; they are present so that a lookup still
    // finds a number.
    stats.set("zero-fill", std::uint64_t(0));
    stats.set("reactivated", pages({"pgactivate"}));
    stats.set("pagein", kibToPages("pgpgin"));
    stats.set("pageout", kibToPages("pgpgout"));
    stats.set("faults", pages({"pgfault"}));
    stats.set("cow-faults", std::uint64_t(0));
    stats.set("cache-look", std::uint64_t(0));
    stats.set("cache-hit", std::uint64_t(0));
    stats.set("purged", std::uint64_t(0));
    stats.set("purgeable", std::uint64_t(0));
    stats.set("decompressed", std::uint64_t(0));
    stats.set("compressed", std::uint64_t(0));
    stats.set("swapin", pages({"pswpin"}));
    stats.set("swapout", pages({"pswpout"}));
    stats.set("c-store-compressed", std::uint64_t(0));
    stats.set("c-store-uncompressed", std::uint64_t(0));
    stats.set("throttled", std::uint64_t(0));
    stats.set("file-backed", pages({"nr_file_pages"}));
    stats.set("anonymous", pages({"nr_anon_pages"}));
    stats.set("vm-total", swapTotal);
    stats.set("vm-used", swapUsed);
    stats.set("vm-pagesz", page);
    stats.set("vm-encrypt", std::uint64_t(0));
    stats.set("speculative", std::uint64_t(0));
    return stats;
}

// Gives nullopt only if the file or both figures are missing. A machine without swap reports
// SwapTotal as 0 and so gets a usage of zeros.
std::optional<KTSystemInformation::SwapUsage> KTSystemInformation::swapUsage()
{
    auto text = readFile(path("/proc/meminfo"));
    if (!text)
        return std::nullopt;
    // "SwapTotal:       2097148 kB"
    const auto values = keyedLines(*text, ':');
    const auto kib = [&](const char* key) -> std::optional<std::uint64_t> {
        auto it = values.find(key);
        if (it == values.end())
            return std::nullopt;
        std::string figure = it->second;
        if (figure.ends_with("kB"))
            figure.resize(figure.size() - 2);
        auto number = parseNumber(figure);
        if (!number || *number < 0)
            return std::nullopt;
        return static_cast<std::uint64_t>(*number) * 1024;
    };
    const auto total = kib("SwapTotal");
    const auto free = kib("SwapFree");
    if (!total && !free)
        return std::nullopt;
    SwapUsage usage;
    usage.total = total.value_or(0);
    // With SwapTotal 2097148 kB and SwapFree 2000000 kB, 97148 KiB are in use. The comparison
    // comes first because the subtraction is unsigned and would wrap if free exceeded total.
    // Without a SwapFree line the whole total counts as used.
    usage.used = free && *free < usage.total ? usage.total - *free : (free ? 0 : usage.total);
    return usage;
}

// Built once and then returned as kept, so the processor speed stays the one seen at the first
// call even where the source reports the current frequency.
ns::Dict KTSystemInformation::systemProfile()
{
    std::lock_guard lock(mutex_);
    if (systemProfile_)
        return *systemProfile_;
    auto dmi = [&](const char* name) {
        auto text = readFile(path((std::string("/sys/class/dmi/id/") + name).c_str()));
        return text ? trimmed(*text) : std::string();
    };
    std::string vendor = dmi("sys_vendor");
    std::string product = dmi("product_name");
    std::string machine = product;
    // Avoids naming the vendor twice: "Acme" with "Book 3" gives "Acme Book 3", while a product
    // already called "Acme Book 3" stays as it is. With no product name the vendor stands alone.
    if (!vendor.empty() && !product.starts_with(vendor))
        machine = product.empty() ? vendor : vendor + " " + product;
    if (machine.empty())
        machine = ns::localized("Computer");

    std::string type;
    double megahertz = 0;
    if (auto text = readFile(path("/proc/cpuinfo"))) {
        // The first processor's block.
        std::string first = text->substr(0, text->find("\n\n"));
        auto values = keyedLines(first, ':');
        // The keys differ between processor architectures; they are tried in this order and the
        // first with a value that is not empty wins.
        for (const char* key : {"model name", "Processor", "cpu model", "cpu"}) {
            auto it = values.find(key);
            if (it != values.end() && !it->second.empty()) {
                type = it->second;
                break;
            }
        }
        if (auto it = values.find("cpu MHz"); it != values.end())
            megahertz = std::strtod(it->second.c_str(), nullptr);
    }
    // Also reached when "cpu MHz" was there but unreadable, since strtod then gives 0. The cpufreq
    // figure is in kHz: 2600000 becomes 2600 MHz, which speedText shows as "2.6 GHz".
    if (!(megahertz > 0)) {
        if (auto text = readFile(path("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq"))) {
            if (auto khz = parseNumber(*text); khz && *khz > 0)
                megahertz = static_cast<double>(*khz) / 1000.0;
        }
    }
    if (type.empty())
        type = sixtyFourBitSystem() ? "64-bit" : "32-bit";

    ns::Dict profile;
    profile.set(KTSystemProfileMachineNameKey, machine);
    profile.set(KTSystemProfileCPUTypeKey, type);
    profile.set(KTSystemProfileProcessorSpeedKey, speedText(megahertz));
    systemProfile_ = profile;
    return profile;
}

std::string KTSystemInformation::machineDescription()
{
    return systemProfile().string(KTSystemProfileMachineNameKey).value_or(std::string());
}

std::string KTSystemInformation::cpuDescriptionFor(const std::string& speed, const std::string& type,
                                                   unsigned physical, unsigned logical)
{
    // A single core is described without any count, even if it has several threads.
    if (physical < 2)
        return NSString::stringByFillingPlaceholders("%@ %@", {speed, type});
    // Threads are named only if they outnumber the cores: 4 and 8 give "4 cores, 8 threads", 4 and
    // 4 just "4 cores".
    const char* form = physical < logical ? "%@ %@, %u cores, %u threads" : "%@ %@, %u cores";
    // The numbers go in before the texts, so a "%u" that happened to be in the processor's name
    // would not be taken for a placeholder.
    return NSString::stringByFillingPlaceholders(fillNumbers(ns::localized(form), {physical, logical}),
                                                 {speed, type});
}

std::string KTSystemInformation::cpuDescription()
{
    // systemProfile() has released mutex_ by the time it returns its copy, so the counting methods
    // below can lock it in turn.
    ns::Dict profile = systemProfile();
    return cpuDescriptionFor(profile.string(KTSystemProfileProcessorSpeedKey).value_or(std::string()),
                             profile.string(KTSystemProfileCPUTypeKey).value_or(std::string()), physicalCPUCount(),
                             availableCPUCount());
}

std::string KTSystemInformation::lastRestartDescriptionForSeconds(std::int64_t s)
{
    if (s <= 0)
        return ns::localized("Unknown");
    // For 93784 seconds d is 1 and r is 7384, hence h 2 and m 3: "1 day, 2:03".
    const auto d = static_cast<unsigned>(s / 86400);
    const auto r = static_cast<unsigned>(s % 86400);
    const unsigned h = r / 3600;
    const unsigned m = (r % 3600) / 60;
    // True for the first two minutes of an hour. It drops a remainder of 0 or 1 minutes, so "1
    // minutes" never appears: 3719 seconds read "1 hour" and 3720 read "1 hour, 2 minutes". Below
    // one hour it means "1 minute", even for 30 seconds. The forms with days do not use it.
    const bool nearTheHour = r % 3600 < 120;
    std::string span;
    if (d == 1)
        span = fillNumbers(ns::localized("1 day, %u:%02u"), {h, m});
    else if (d > 1)
        span = fillNumbers(ns::localized("%u days, %u:%02u"), {d, h, m});
    else if (r < 3600)
        span = nearTheHour ? ns::localized("1 minute") : fillNumbers(ns::localized("%u minutes"), {m});
    else if (r < 7200)
        span = nearTheHour ? ns::localized("1 hour") : fillNumbers(ns::localized("1 hour, %u minutes"), {m});
    else
        span = nearTheHour ? fillNumbers(ns::localized("%u hours"), {h})
                           : fillNumbers(ns::localized("%u hours, %u minutes"), {h, m});
    return NSString::stringByFillingPlaceholders(ns::localized("%@ since last restart"), {span});
}

std::string KTSystemInformation::lastRestartDescription()
{
    return lastRestartDescriptionForSeconds(secondsSinceLastRestart());
}

namespace KT::system_information_detail {

std::optional<std::string> readFile(const std::string& path)
{
    ns::Error error;
    auto data = ns::readFileContents(path, &error);
    if (!data) {
        // Hands the reason on the way a system call would. physicalMemory and memoryStatistics
        // read errno right after a failed call, so nothing that may change it should come between.
        errno = static_cast<int>(error.code());
        return std::nullopt;
    }
    return std::string(data->view());
}

} // namespace KT::system_information_detail
