/*
 * Turns a whole disk into a copy of the mounted source by driving two command-line tools and
 * reading what they print. makeignivane_main() parses the arguments and builds a Maker, whose
 * run() works on one disk list to find the source's disks and refuse an unsuitable target, then
 * partitions, mounts, copies and unmounts. The order matters, since nothing is written to the
 * target until the checks have passed. A failing step either returns 255 or throws, and
 * makeignivane_main() turns the throw into 255 too.
 */
#include "makeignivane/makeignivane.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "makeignivane/disks.h"
#include "makeignivane/process.h"

namespace mkiv {

namespace {

constexpr char kUsage[] = "Usage: makeignivane [source=MOUNTPOINT] target=PHYSICALDISK\n";
constexpr int kFailed = 255;
// Shared by three retry loops. A failed attempt is followed by a one-second sleep, the tenth
// included, so giving up costs ten seconds on top of the tool runs.
constexpr int kAttempts = 10;

// The partition scheme of an Ignivane drive: BIOS boot code's own
// partition, the EFI system partition, the root file system on the rest.
const std::vector<std::string> kLayout = {
    "3", "GPTFormat",
    "%21686148-6449-6E6F-744E-656564454649%", "%noformat%", "1048576B",
    "EFI", "EFI", "104857600B",
    "ext4", IGNIVANE_VOLUME_NAME, "R",
};

// Serves a single run: rootPhysicalDisks_ and lastPrinted_ are filled along the way and not reset.
class Maker {
public:
    Maker(std::string source, std::string target, const std::string& tools)
        : source_(std::move(source)), target_(std::move(target)), diskutil_(tools + "/diskutil"),
          vlfsclone_(tools + "/vlfsclone")
    {
    }

    int run();

private:
    std::vector<Disk> get_disks();
    void partition_disk();
    std::string find_target_volume();
    std::string mount_point_with_retries(const std::string& volume);
    void run_vlfsclone(const std::string& mountPoint);
    void print_progress(int value);

    const std::string source_, target_, diskutil_, vlfsclone_;
    std::vector<Disk> rootPhysicalDisks_;
    // Below any percentage that reaches print_progress(), so a first value of 0 is still printed.
    int lastPrinted_ = -1;
};

// Runs the tool anew on each call, so a loop waiting for a change sees fresh data. A non-zero exit
// throws and thereby leaves such a loop at once: the loops wait for a missing entry, not for a
// failing tool.
std::vector<Disk> Maker::get_disks()
{
    MKIV_DBG("get_disks()");
    const auto r = run_process_with_dbg(diskutil_, {"list", "-plist"});
    if (r.exitCode != 0) throw std::runtime_error("get_disks failed");
    return disks_parse_diskutil_stdout(r.stdOut);
}

// Repeats the whole command until it exits with 0. Only a non-zero exit is retried; a tool that
// cannot be started throws out of the first attempt.
void Maker::partition_disk()
{
    MKIV_DBG("partition_disk: " + dbg_quote(target_) + ", " + dbg_quote(IGNIVANE_VOLUME_NAME));
    std::vector<std::string> args = {"partitionDisk", target_};
    // Thirteen arguments in all: the verb, the disk and the eleven words of kLayout, which
    // describe three partitions of 1 MiB, 100 MiB and the remainder.
    args.insert(args.end(), kLayout.begin(), kLayout.end());
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (run_process_with_dbg(diskutil_, args).exitCode == 0) return;
        ::sleep(1);
    }
    throw std::runtime_error("partition_disk failed");
}

// The partition of the target that holds the new root file system, looked
// for in fresh lists until the kernel and the tools show it.
std::string Maker::find_target_volume()
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        MKIV_DBG("find_target_volume: " + dbg_quote(target_) + ", " + dbg_quote(IGNIVANE_VOLUME_NAME));
        for (const Disk& disk : get_disks()) {
            // Another attached drive made by this program carries the same volume name, so the
            // name counts only within the target disk.
            if (disk.deviceIdentifier() != target_) continue;
            for (const auto& p : disk.partitions())
                if (p.volumeName() == IGNIVANE_VOLUME_NAME) return p.deviceIdentifier();
        }
        MKIV_DBG("targetVolume not found");
        ::sleep(1);
    }
    return "";
}

// Learns from the disk list where the volume was mounted, because the mount command is given no
// place. The device identifier alone selects the partition; an entry whose mount point is still
// empty counts as not yet mounted. Returns an empty string after ten fruitless lists.
std::string Maker::mount_point_with_retries(const std::string& volume)
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        MKIV_DBG("mount_point_with_retries: " + dbg_quote(volume));
        for (const Disk& disk : get_disks())
            for (const auto& p : disk.partitions())
                if (p.deviceIdentifier() == volume && !p.mountPoint().empty()) return p.mountPoint();
        MKIV_DBG("mountPoint not found");
        ::sleep(1);
    }
    return "";
}

// Compares with the previous value only: 5, 5, 6 prints two lines, while a value that falls back
// is printed again.
void Maker::print_progress(int value)
{
    if (value == lastPrinted_) return;
    std::printf("PROGRESS %d\n", value);
    // Output to a pipe is block-buffered; without the flush a reading program would see the
    // progress late and in bursts.
    std::fflush(stdout);
    lastPrinted_ = value;
}

// Uses the line-by-line run so that progress gets through during the copy. That overload writes no
// diagnostics itself, hence the command, the lines and the exit code are logged here.
void Maker::run_vlfsclone(const std::string& mountPoint)
{
    MKIV_DBG("run_vlfsclone: " + dbg_quote(source_) + ", " + dbg_quote(mountPoint));
    const std::vector<std::string> args = {"--verbose", source_, mountPoint};
    MKIV_DBG("run_process: " + dbg_exe_with_args(vlfsclone_, args));
    int errors = 0;
    const int code = run_process(
        vlfsclone_, args,
        [&](const std::string& line) {
            MKIV_DBG("stdOut: " + line);
            if (line.rfind("ERROR,", 0) == 0) ++errors;
            // A progress line without a number throws inside the callback, which ends the child
            // and fails the run.
            if (const int n = vlfsclone_progress_of(line); n >= 0) print_progress(n);
        },
        [](const std::string& line) { MKIV_DBG("stdErr: " + line); });
    MKIV_DBG("exitCode: " + std::to_string(code));
    // A copy that reported an error is a failed copy, whatever the status.
    if (code != 0 || errors > 0) throw std::runtime_error("run_vlfsclone failed");
}

// The checks share this one list, and rootDisk and target point into it, so the vector must not
// change while they are in use.
int Maker::run()
{
    const std::vector<Disk> disks = get_disks();

    // The running system's disks: those holding the volume mounted at the
    // source, directly in a partition or through a container (device mapper,
    // md) whose stores are partitions; a container without stores is a disk
    // holding its file system itself.
    const Disk* rootDisk = nullptr;
    // The first disk with a matching mount point wins. With "/" on a volume of dm-0, rootDisk is
    // dm-0 and not yet the drive beneath it.
    for (const Disk& d : disks) {
        for (const auto& v : d.apfsVolumes())
            if (v.mountPoint() == source_) rootDisk = &d;
        for (const auto& p : d.partitions())
            if (p.mountPoint() == source_) rootDisk = &d;
        if (rootDisk) break;
    }
    if (!rootDisk) {
        MKIV_DBG("rootDisk not found");
        return kFailed;
    }
    MKIV_DBG("rootDisk: " + rootDisk->deviceIdentifier());
    if (rootDisk->apfsPhysicalStores().empty()) {
        rootPhysicalDisks_.push_back(*rootDisk);
    } else {
        // Goes from the stores to the drives: dm-0 with stores sda2 and sdb1 yields sda and sdb. A
        // drive holding two stores is added twice, which is harmless as the list is only searched
        // and logged. If no store matches a partition, the list stays empty and the run stops
        // below.
        for (const auto& store : rootDisk->apfsPhysicalStores())
            for (const Disk& d : disks)
                for (const auto& p : d.partitions())
                    if (p.deviceIdentifier() == store.deviceIdentifier()) rootPhysicalDisks_.push_back(d);
    }
    if (rootPhysicalDisks_.empty()) {
        MKIV_DBG("rootPhysicalDisks not found");
        return kFailed;
    }
    for (const Disk& d : rootPhysicalDisks_) MKIV_DBG("rootPhysicalDisk: " + d.deviceIdentifier());

    const Disk* target = nullptr;
    bool targetIsPartition = false;
    for (const Disk& d : disks) {
        // A disk listed without an identifier has an empty one, so an empty target must not be
        // compared or it would select that disk.
        if (!target && !target_.empty() && d.deviceIdentifier() == target_) target = &d;
        for (const auto& p : d.partitions())
            if (p.deviceIdentifier() == target_) targetIsPartition = true;
    }
    // Both refusals return the same status; the distinction lets the diagnostics tell a partition
    // such as sda1 from a name that is not listed.
    if (!target && targetIsPartition) {
        MKIV_DBG("target is not a physical disk");
        return kFailed;
    }
    if (!target) {
        MKIV_DBG("targetPhysicalDisk not found");
        return kFailed;
    }
    // A disk with stores is a container built on partitions, not a drive that can be partitioned
    // as a whole.
    if (!target->apfsPhysicalStores().empty()) {
        MKIV_DBG("target is not a physical disk");
        return kFailed;
    }
    for (const Disk& d : rootPhysicalDisks_)
        if (d.deviceIdentifier() == target_) {
            MKIV_DBG("target is rootPhysicalDisk");
            return kFailed;
        }
    // Nothing that is mounted may lie on the target: neither a file system
    // in one of its partitions or on the disk itself, nor a container built
    // on its partitions.
    for (const auto& p : target->partitions())
        if (!p.mountPoint().empty()) {
            MKIV_DBG("target has a mounted volume: " + p.mountPoint());
            return kFailed;
        }
    for (const auto& v : target->apfsVolumes())
        if (!v.mountPoint().empty()) {
            MKIV_DBG("target has a mounted volume: " + v.mountPoint());
            return kFailed;
        }
    // A container is listed as a disk of its own, so its mounts are reached through its stores:
    // for target sdb, a dm-0 with store sdb1 and a volume mounted at /data stops the run.
    for (const Disk& d : disks)
        for (const auto& store : d.apfsPhysicalStores())
            for (const auto& p : target->partitions())
                if (p.deviceIdentifier() == store.deviceIdentifier())
                    for (const auto& v : d.apfsVolumes())
                        if (!v.mountPoint().empty()) {
                            MKIV_DBG("target has a mounted volume: " + v.mountPoint());
                            return kFailed;
                        }

    // The first step that changes the target; a failure after this leaves the disk with its old
    // layout gone.
    partition_disk();

    const std::string volume = find_target_volume();
    if (volume.empty()) {
        MKIV_DBG("targetVolume not found");
        return kFailed;
    }
    MKIV_DBG("targetVolume: " + volume);
    if (run_process_with_dbg(diskutil_, {"mount", volume}).exitCode != 0) {
        MKIV_DBG("targetVolume mount failed");
        return kFailed;
    }
    // From here on the volume is unmounted again whatever happens.
    struct unmount_at_end {
        // Both references stay valid because the Maker and `volume` outlive the guard.
        const Maker& maker;
        const std::string& volume;
        bool done = false;
        bool unmount()
        {
            // Set before the tool runs, so that an unmount that fails or throws is not tried again
            // by the destructor.
            done = true;
            return run_process_with_dbg(maker.diskutil_, {"unmount", volume}).exitCode == 0;
        }
        // Covers the early return and the exceptions of the steps below. Errors are swallowed
        // because an exception leaving a destructor would terminate the program.
        ~unmount_at_end()
        {
            if (done) return;
            try {
                unmount();
            } catch (...) {
            }
        }
    } guard{*this, volume};

    const std::string mountPoint = mount_point_with_retries(volume);
    if (mountPoint.empty()) {
        MKIV_DBG("targetMountPoint not found");
        return kFailed;
    }
    MKIV_DBG("targetMountPoint: " + mountPoint);

    run_vlfsclone(mountPoint);

    // Unmounted explicitly, since the destructor would drop the result and success may be reported
    // only once the volume is released.
    if (!guard.unmount()) {
        MKIV_DBG("targetVolume unmount failed");
        return kFailed;
    }
    return 0;
}

} // namespace

// Cuts out the field between the prefix and the next comma, else the line feed, else the end:
// "PROGRESS,42,x" gives 42.
int vlfsclone_progress_of(const std::string& line)
{
    constexpr char kPrefix[] = "PROGRESS,";
    if (line.rfind(kPrefix, 0) != 0) return -1;
    // sizeof counts the terminating zero: 10 - 1 = 9, the index just after the comma.
    const std::size_t start = sizeof kPrefix - 1;
    std::size_t end = line.find(',', start);
    if (end == std::string::npos) end = line.find('\n', start);
    const std::string field = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    int n = 0;
    try {
        // Throws invalid_argument without digits and out_of_range beyond int; both are
        // logic_error, so one handler covers them.
        n = std::stoi(field);
    } catch (const std::logic_error&) {
        throw std::runtime_error("no progress number in " + dbg_quote(field));
    }
    return n < 0 ? -1 : n;
}

int makeignivane_main(const std::vector<std::string>& arguments, const std::string& toolsFolder)
{
    std::string source = "/";
    std::string target;
    bool haveTarget = false;
    bool usage = arguments.empty();
    // A repeated argument replaces the earlier one. "target=" counts as given, passes the usage
    // check and is refused later by run().
    for (const auto& a : arguments) {
        if (a.rfind("source=", 0) == 0) {
            // Both prefixes are seven characters long.
            source = a.substr(7);
        } else if (a.rfind("target=", 0) == 0) {
            target = a.substr(7);
            haveTarget = true;
        } else {
            usage = true;
            break;
        }
    }
    if (usage || !haveTarget) {
        std::fputs(kUsage, stderr);
        return kFailed;
    }
    MKIV_DBG("source: " + source);
    MKIV_DBG("target: " + target);
    MKIV_DBG("diskutil: " + toolsFolder + "/diskutil");
    MKIV_DBG("vlfsclone: " + toolsFolder + "/vlfsclone");
    try {
        return Maker(source, target, toolsFolder).run();
    } catch (const std::exception& e) {
        const std::string text = e.what();
        MKIV_DBG(text.empty() ? "Exception" : "Exception: " + text);
    } catch (...) {
        MKIV_DBG("Exception");
    }
    return kFailed;
}

} // namespace mkiv
