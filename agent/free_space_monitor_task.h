// VLFreeSpaceMonitorTask: the agent's watch on a volume's free space. Every
// minute (a light task of the agent's task controller) it measures what the
// volume still has, in the agent itself, against a minimum and warns when
// the volume has less: at most once every 30 minutes for the boot volume,
// once an hour for the others ("FreeSpaceLastLow", kept per volume).
//
//   auto task = VLFreeSpaceMonitorTask::taskWithMedia(volume); // null: not served
//   if (task->canRun()) task->run();
//
// What counts as available: the blocks an ordinary user may still take
// (statvfs f_bavail × f_frsize; Linux keeps nothing purgeable), plus the
// temporary file of a speed test that runs on the volume
// (<root>/.vlspeedtest-*/D2140C50D7FD4618A416AB59C3E2F899), which goes when
// the test ends.
//
// The minimum: 0.1 % of the volume's capacity, at most 1 GiB; for the boot
// volume (mounted at "/") the swap the machine's memory calls for (2 × M
// below 16 GiB, M below 32 GiB, else M / 2) less the swap it has (the total
// of /proc/swaps), at least 0; when the machine hibernates into a swap file
// on that volume (the kernel's resume= names the file's device, or the file
// itself), the room that file still needs to hold all memory (M − its size)
// is added, the sum at least 0; plus 2 GiB.
//
// No warning while a secure erase runs (velmorad sees its tool running):
// erasing free space fills the volume on purpose.
//
// The warning's text and its level come from one comparison: available at
// most half the minimum is critical (level 10 while the user works, 3 while
// the user is away), in the words and in the level alike.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/scheduled_task.h"
#include "platform/foundation/value.h"

class KTSystemInformation;

inline constexpr char VLFreeSpaceMonitorToolID[] = "31BD4FE9-BA0E-4964-9693-58FBCF2EABE5";
inline constexpr char VLFreeSpaceMonitorToolSelectionID[] = "2AC52C17-81B1-426D-9ADB-0758C7B42A29";
inline constexpr char VLFreeSpaceLastLowKey[] = "FreeSpaceLastLow";

class VLFreeSpaceMonitorTask : public VLScheduledTask {
public:
    // What the check reads of the machine; every field has the real source
    // as its default.
    struct Environment {
        std::shared_ptr<KTSystemInformation> system; // memory and swap (systemInformation())
        std::string procRoot = "/proc";              // cmdline and swaps of the hibernation file
        std::function<bool()> eraseRunning;          // velmorad: the erase tool runs
        std::function<bool(double seconds)> userIdle; // KTSystemIdle::hasSystemBeenIdleFor
    };
    static void setEnvironment(Environment environment);
    static Environment environment();

    // What one check found (bytes).
    struct Figures {
        std::uint64_t capacity = 0;
        std::uint64_t available = 0;
        std::uint64_t used = 0;
        std::uint64_t purgeable = 0;
        std::uint64_t minFree = 0;
        std::uint64_t sysmem = 0;     // boot volume: physical memory
        std::uint64_t vmreserved = 0; // boot volume: swap in place
        std::uint64_t sleepimage = 0; // boot volume: the hibernation file's size
    };

    // A task for a writable volume with a file system that is no disk image.
    static std::shared_ptr<VLFreeSpaceMonitorTask> taskWithMedia(std::shared_ptr<KTMedia> media);
    static std::string taskName();

    std::string className() const override { return "VLFreeSpaceMonitorTask"; }
    std::string name() const override { return taskName(); }
    std::string toolID() const override { return VLFreeSpaceMonitorToolID; }
    std::string toolSelectionID() const override { return VLFreeSpaceMonitorToolSelectionID; }
    double runInterval() const override { return 60; }
    bool canRun() const override;
    bool start() override;
    // A check is short and cannot be cancelled.
    void stop() override {}

    bool isUserIdle() const;
    std::string freeSpaceWarning(std::uint64_t available, std::uint64_t minFree) const;
    std::string secondaryFreeSpaceWarningMessage() const;
    bool supportsMockError() const override { return true; }
    void mockError() override;

    // Whether a check is under way.
    bool checking() const { return checking_; }

    // --- the rules, for any volume ----------------------------------------
    // 0.1 % of the capacity, rounded, at most 1 GiB.
    static std::uint64_t volumeMinimum(std::uint64_t capacity);
    // The boot volume's minimum from memory M, swap V and, when the machine
    // hibernates, the hibernation file's size S.
    static std::uint64_t bootVolumeMinimum(std::uint64_t memory, std::uint64_t swap,
                                           std::optional<std::uint64_t> sleepImage);
    // Whether available is at most half the minimum (the critical case).
    static bool isCritical(std::uint64_t available, std::uint64_t minFree) { return available <= minFree / 2; }
    // The level of the warning: 3, or for the critical case 10 while the
    // user works and 3 while the user is away.
    static int warningLevel(std::uint64_t available, std::uint64_t minFree, bool userIdle);
    // The file the kernel resumes from after hibernation when it is a swap
    // file on the volume mounted at volumeRoot: resume= names the file, or
    // (with resume_offset=) the device of a swap file /proc/swaps lists.
    // None without hibernation into such a file.
    static std::optional<std::string> hibernationFile(const std::string& procRoot, const std::string& volumeRoot);
    // The bytes of the speed test's temporary files at the volume's root
    // (none: the root could not be opened).
    static std::optional<std::uint64_t> speedTestBytes(const std::string& volumeRoot);

    // --- the power configuration, shared by every free-space task ----------
    // "hibernatefile" (the resume swap file on the root volume), "sleep",
    // "hibernatemode"; read again at each change of the power source.
    static ns::Dict powerConfig();
    static void setPowerConfig(ns::Dict config);
    // The configuration as the kernel's settings give it now.
    static ns::Dict readPowerConfig(const std::string& procRoot);
    static bool hibernationEnabled(const ns::Dict& config);
    // Returns once the readings of the configuration asked for so far have
    // been stored (tests; not from the configuration's own queue).
    static void waitForPowerConfig();

    // The figures of a check of the volume now (on any thread).
    std::optional<Figures> measure() const;

protected:
    friend class VLTask;
    explicit VLFreeSpaceMonitorTask(std::shared_ptr<KTMedia> media) : VLScheduledTask(std::move(media)) {}
    void commonInit() override;

private:
    void check();
    void warn(const Figures& figures);

    bool checking_ = false;
};
