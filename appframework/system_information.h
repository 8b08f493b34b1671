// KTSystemInformation: facts about the machine, read from the kernel's
// /proc and /sys.
//
//   auto info = KTSystemInformation::systemInformation();
//   std::uint64_t bytes = info->physicalMemory();
//
// physicalMemory     MemTotal of /proc/meminfo (the memory the kernel
//                    manages, a little less than what is installed); cached.
//                    When it cannot be read: a warning and 512 MiB, cached.
// physicalCPUCount   distinct (package, core) pairs of
//                    /sys/devices/system/cpu/cpu*/topology; cached; 1 when
//                    none can be read (cached).
// availableCPUCount  processors the system is configured for
//                    (sysconf(_SC_NPROCESSORS_CONF)); cached; 1 on failure.
// activeCPUCount     processors online now (sysconf(_SC_NPROCESSORS_ONLN));
//                    read at every call; 1 on failure.
// sixtyFourBitSystem whether the processor runs 64-bit code.
// machineModelName   the DMI product name (/sys/class/dmi/id/product_name),
//                    else the device-tree model; cached after the first
//                    success; nullopt while neither can be read.
// secondsSinceLastRestart  whole seconds of CLOCK_BOOTTIME (the time since
//                    the kernel started, suspended time included); -1 when
//                    it cannot be read.
// memoryStatistics   the virtual-memory counters (keys below) from
//                    /proc/vmstat, /proc/meminfo and /proc/swaps; a counter
//                    the kernel does not give answers 0, and a missing
//                    /proc/vmstat gives 0 for its counters and one warning
//                    per object.
// swapUsage          SwapTotal and SwapTotal − SwapFree of /proc/meminfo,
//                    in bytes, read at every call; nullopt when the file
//                    cannot be read or names neither figure (a SwapFree
//                    above SwapTotal counts as nothing used).
// systemProfile      the hardware profile: "machine_name" (DMI sys_vendor
//                    and product_name), "cpu_type" (the processor's model
//                    name in /proc/cpuinfo) and "current_processor_speed"
//                    ("2.6 GHz": its "cpu MHz", else cpufreq's current
//                    frequency); read once, cached.
// machineDescription, cpuDescription, lastRestartDescription: the short
//                    texts of the overview ("ThinkPad T14", "2.6 GHz
//                    Intel(R) Core(TM) i7, 4 cores, 8 threads", "2 hours,
//                    5 minutes since last restart"), localised.
//
// An object made with a root folder reads everything below that folder
// instead (root + "/proc/meminfo", root + "/sys/devices/system/cpu/..."),
// the processor counts included (from the "possible" and "online" lists of
// /sys/devices/system/cpu) and the uptime (/proc/uptime): tests give it a
// fake machine.
//
// Every operation is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

// Keys of the hardware profile.
inline constexpr char KTSystemProfileMachineNameKey[] = "machine_name";
inline constexpr char KTSystemProfileCPUTypeKey[] = "cpu_type";
inline constexpr char KTSystemProfileProcessorSpeedKey[] = "current_processor_speed";

// Keys of memoryStatistics. Byte counts: "free", "active", "inactive",
// "wired", "speculative", "vm-total", "vm-used"; "pagesz" and "vm-pagesz"
// are the page size; every other key counts pages or events.
inline constexpr const char* KTMemoryStatisticsKeys[] = {
    "pagesz",    "free",       "active",      "inactive",           "wired",
    "zero-fill", "reactivated", "pagein",     "pageout",            "faults",
    "cow-faults", "cache-look", "cache-hit",  "purged",             "purgeable",
    "decompressed", "compressed", "swapin",   "swapout",            "c-store-compressed",
    "c-store-uncompressed", "throttled", "file-backed", "anonymous", "vm-total",
    "vm-used",   "vm-pagesz",  "vm-encrypt",  "speculative",
};

class KTSystemInformation {
public:
    struct SwapUsage {
        std::uint64_t total = 0;
        std::uint64_t used = 0;
    };

    // The process-wide object for the running machine, made once and
    // warmed (below) as it is made: the launch makes it off the main thread
    // so that later readers find the facts cached.
    static std::shared_ptr<KTSystemInformation> systemInformation();
    // An object that reads the machine below root ("" or "/": the running
    // machine, like systemInformation()).
    static std::shared_ptr<KTSystemInformation> create(std::string root);

    // Reads and caches at once the facts that are cached: physicalMemory,
    // physicalCPUCount, availableCPUCount and machineModelName.
    void warmUp();

    std::uint64_t physicalMemory();
    unsigned physicalCPUCount();
    unsigned availableCPUCount();
    unsigned activeCPUCount();
    bool sixtyFourBitSystem();
    std::optional<std::string> machineModelName();
    std::int64_t secondsSinceLastRestart();
    ns::Dict memoryStatistics();
    std::optional<SwapUsage> swapUsage();
    ns::Dict systemProfile();
    std::string machineDescription();
    std::string cpuDescription();
    std::string lastRestartDescription();
    // The VM page size (4096 when it cannot be read).
    std::uint64_t pageSize() const { return pageSize_; }

    // The texts for given facts, as the descriptions above build them.
    static std::string lastRestartDescriptionForSeconds(std::int64_t seconds);
    static std::string cpuDescriptionFor(const std::string& speed, const std::string& type, unsigned physical,
                                         unsigned logical);

    // The answer when the memory size cannot be read: 512 MiB.
    static constexpr std::uint64_t fallbackPhysicalMemory = 0x20000000;

private:
    explicit KTSystemInformation(std::string root);

    std::string path(const char* absolute) const;
    bool live() const { return root_.empty(); }

    const std::string root_; // empty: the running machine
    const std::uint64_t pageSize_;

    std::mutex mutex_;
    std::optional<std::uint64_t> physicalMemory_;
    std::optional<unsigned> physicalCPUCount_;
    std::optional<unsigned> availableCPUCount_;
    std::optional<std::string> machineModelName_;
    std::optional<ns::Dict> systemProfile_;
    bool vmstatWarned_ = false;
};

namespace KT::system_information_detail {

// The whole of a small file of /proc or /sys, or nullopt with errno set.
std::optional<std::string> readFile(const std::string& path);

} // namespace KT::system_information_detail
