#include "appframework/system_information.h"

#include "base/machine_id.h"
#include "base/utilities.h"
#include "platform/foundation/plist.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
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
    std::size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t'))
        ++start;
    return text.substr(start);
}

std::optional<long long> parseNumber(std::string_view text)
{
    std::string copy = trimmed(std::string(text));
    if (copy.empty())
        return std::nullopt;
    char* end = nullptr;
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
    while (pos <= text.size()) {
        std::size_t comma = text.find(',', pos);
        std::string_view item = std::string_view(text).substr(pos, comma == std::string::npos ? std::string::npos
                                                                                              : comma - pos);
        std::size_t dash = item.find('-');
        auto first = parseNumber(item.substr(0, dash));
        auto last = dash == std::string_view::npos ? first : parseNumber(item.substr(dash + 1));
        if (!first || !last || *first < 0 || *last < *first)
            return 0;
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
        if (name.size() > 3 && name.starts_with("cpu") &&
            name.find_first_not_of("0123456789", 3) == std::string_view::npos)
            names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

} // namespace

std::shared_ptr<KTSystemInformation> KTSystemInformation::systemInformation()
{
    static const std::shared_ptr<KTSystemInformation> shared(new KTSystemInformation(std::string()));
    return shared;
}

std::shared_ptr<KTSystemInformation> KTSystemInformation::create(std::string root)
{
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return std::shared_ptr<KTSystemInformation>(new KTSystemInformation(std::move(root)));
}

KTSystemInformation::KTSystemInformation(std::string root) : root_(std::move(root)) {}

std::string KTSystemInformation::path(const char* absolute) const
{
    return root_ + absolute;
}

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
            std::string line = text->substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9);
            std::size_t unit = line.find("kB");
            auto kib = parseNumber(line.substr(0, unit));
            if (kib && *kib > 0)
                bytes = static_cast<std::uint64_t>(*kib) * 1024;
        }
        if (bytes == 0)
            error = EINVAL;
    } else {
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
        if (count == 0)
            count = static_cast<unsigned>(cpuFolders(path("/sys/devices/system/cpu")).size());
    }
    availableCPUCount_ = count > 0 ? count : 1u;
    return *availableCPUCount_;
}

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
        std::string line = " " + cpuinfo->substr(at, end == std::string::npos ? std::string::npos : end - at) + " ";
        if (line.find(" lm ") != std::string::npos)
            return true;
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
    if (name.empty())
        return std::nullopt;
    machineModelName_ = std::move(name);
    return machineModelName_;
}

namespace KT::system_information_detail {

std::optional<std::string> readFile(const std::string& path)
{
    ns::Error error;
    auto data = ns::readFileContents(path, &error);
    if (!data) {
        errno = static_cast<int>(error.code());
        return std::nullopt;
    }
    return std::string(data->view());
}

} // namespace KT::system_information_detail
