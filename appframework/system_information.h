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
//
// An object made with a root folder reads everything below that folder
// instead (root + "/proc/meminfo", root + "/sys/devices/system/cpu/..."),
// the processor counts included (from the "possible" and "online" lists of
// /sys/devices/system/cpu): tests give it a fake machine.
//
// Every operation is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class KTSystemInformation {
public:
    // The process-wide object for the running machine, made once.
    static std::shared_ptr<KTSystemInformation> systemInformation();
    // An object that reads the machine below root ("" or "/": the running
    // machine, like systemInformation()).
    static std::shared_ptr<KTSystemInformation> create(std::string root);

    std::uint64_t physicalMemory();
    unsigned physicalCPUCount();
    unsigned availableCPUCount();
    unsigned activeCPUCount();
    bool sixtyFourBitSystem();
    std::optional<std::string> machineModelName();

    // The answer when the memory size cannot be read: 512 MiB.
    static constexpr std::uint64_t fallbackPhysicalMemory = 0x20000000;

private:
    explicit KTSystemInformation(std::string root);

    std::string path(const char* absolute) const;
    bool live() const { return root_.empty(); }

    const std::string root_; // empty: the running machine

    std::mutex mutex_;
    std::optional<std::uint64_t> physicalMemory_;
    std::optional<unsigned> physicalCPUCount_;
    std::optional<unsigned> availableCPUCount_;
    std::optional<std::string> machineModelName_;
};

namespace KT::system_information_detail {

// The whole of a small file of /proc or /sys, or nullopt with errno set.
std::optional<std::string> readFile(const std::string& path);

} // namespace KT::system_information_detail
