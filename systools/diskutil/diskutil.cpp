/*
 * Runs the diskutil command line on Linux: it partitions and formats disks, mounts and unmounts
 * volumes, and lists disks as text or as a property list. main picks a command by its words and
 * returns 0 or an errno number as the exit status. Partitioning is split in two: the argument
 * parser and the planner turn words and a disk size into tool command lines without touching the
 * disk, and partitionDisk then holds the disk, runs them and formats the new partitions. External
 * tools go through run, and the listings are gathered first and turned into text by separate
 * functions.
 */
#include "systools/diskutil/diskutil.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "base/process.h"
#include "drivetools/common/device_access.h"
#include "platform/foundation/plist.h"
#include "platform/iokit/device_names.h"
#include "platform/volumes/mount_table.h"

#include <filesystem>
#include <fstream>

namespace diskutil {

namespace {

constexpr std::uint64_t kAlign = 2048; // sectors: partitions start on 1 MiB boundaries
// Given as a volume's name, this leaves the partition unformatted. A GUID map then gets no
// partition name, and an Apple map gets "untitled".
constexpr char kNoFormat[] = "%noformat%";

std::string upper(std::string s)
{
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool isGuid(const std::string& s)
{
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

// A system tool's program in the system folders (never from PATH).
std::string systemTool(const std::string& name)
{
    // A name with a slash, such as a formatter's path in the tools folder, is used as it stands; a
    // bare name goes to the first folder that holds an executable of that name.
    if (name.find('/') != std::string::npos) return name;
    for (const char* folder : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        const std::string path = folder + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return name;
}

// The whole output of a tool run with the fixed environment; its exit code.
int run(const std::vector<std::string>& argv, std::string* output = nullptr)
{
    std::string text;
    const int status = KT::launch_and_read(
        systemTool(argv.front()), std::vector<std::string>(argv.begin() + 1, argv.end()),
        [&](const char* data, long length) {
            if (data) text.append(data, static_cast<std::size_t>(length));
            return true;
        },
        KT::launch_options{KT::minimal_environment()});
    if (output)
        *output = text;
    else if (!text.empty())
        std::fputs(text.c_str(), stderr);
    return status;
}

std::string toolsFolder()
{
    return KT::executable_folder();
}

int fail(int status, const std::string& text)
{
    std::printf("Error: %s\n", text.c_str());
    std::fflush(stdout);
    return status;
}

std::string kernelName(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Rounds up to the next multiple of kAlign and leaves a multiple alone: 2048 stays 2048 and 2049
// becomes 4096.
std::uint64_t align(std::uint64_t sector)
{
    return (sector + kAlign - 1) / kAlign * kAlign;
}

} // namespace

std::optional<personality> find_personality(const std::string& type)
{
    // A raw type is a GUID between percent signs, 36 + 2 = 38 characters. Its empty mbr_type makes
    // the parser refuse it outside a GUID map, and its empty formatter list makes partitionDisk
    // leave the partition unformatted.
    if (type.size() == 38 && type.front() == '%' && type.back() == '%' && isGuid(type.substr(1, 36)))
        return personality{upper(type.substr(1, 36)), "", "", {}};
    struct named {
        const char* word;
        personality kind;
    };
    // The columns are the word, sgdisk's type code, parted's file-system hints for the master boot
    // record and the Apple map, and the formatter with its fixed arguments. The match is exact,
    // upper and lower case included. The last two fields of the ext4 row set the formatter's label
    // option and say that it is a system tool rather than one from this program's own folder.
    static const std::vector<named> table = {
        {"JHFS+", {"AF00", "hfs+", "hfs+", {"newfs_hfs", "-J"}}},
        {"Journaled HFS+", {"AF00", "hfs+", "hfs+", {"newfs_hfs", "-J"}}},
        {"HFS+", {"AF00", "hfs+", "hfs+", {"newfs_hfs"}}},
        {"JHFSX", {"AF00", "hfs+", "hfs+", {"newfs_hfs", "-s", "-J"}}},
        {"Case-sensitive Journaled HFS+", {"AF00", "hfs+", "hfs+", {"newfs_hfs", "-s", "-J"}}},
        {"APFS", {"AF0A", "hfs+", "hfs+", {"newfs_apfs"}}},
        {"MS-DOS FAT32", {"0700", "fat32", "fat32", {"newfs_msdos", "-F", "32"}}},
        {"FAT32", {"0700", "fat32", "fat32", {"newfs_msdos", "-F", "32"}}},
        {"MS-DOS", {"0700", "fat32", "fat32", {"newfs_msdos", "-F", "32"}}},
        {"ExFAT", {"0700", "ntfs", "fat32", {"newfs_exfat"}}},
        // Linux's own: an EFI system partition and an ext4 file system.
        {"EFI", {"EF00", "", "", {"newfs_msdos", "-F", "32"}}},
        {"ext4", {"8300", "ext2", "ext2", {"mkfs.ext4", "-F", "-q"}, "-L", true}},
    };
    for (const auto& n : table)
        if (type == n.word) return n.kind;
    return std::nullopt;
}

std::string device_path(const std::string& disk)
{
    return disk.find('/') == std::string::npos ? iokit::raw_device_path(disk) : disk;
}

// Checks the words and fills in a plan; on a bad word it returns nothing and sets error. For
// example, sda 2 GPT JHFS+ Data 1000000000B APFS Rest R is nine words, 3 + 3 * 2, and gives a
// volume of 1000000000 bytes and one that takes what is left. In a returned plan at most one
// volume has no size, which map_commands_for relies on when it adds up the sizes behind that one.
std::optional<partition_plan> parse_partition_disk(const std::vector<std::string>& args, std::string& error)
{
    if (args.size() < 3) {
        error = "partitionDisk needs a disk, a count and a scheme";
        return std::nullopt;
    }
    partition_plan plan;
    plan.device = device_path(args[0]);
    char* end = nullptr;
    const unsigned long count = std::strtoul(args[1].c_str(), &end, 10);
    if (args[1].empty() || *end != '\0' || count == 0 || count > 64) {
        error = "the partition count is not a number from 1 to 64: " + args[1];
        return std::nullopt;
    }
    const std::string& word = args[2];
    if (word == "GPTFormat" || word == "GPT")
        plan.map = scheme::gpt;
    else if (word == "MBRFormat" || word == "MBR")
        plan.map = scheme::mbr;
    else if (word == "APMFormat" || word == "APM")
        plan.map = scheme::apm;
    else {
        error = "unknown partition scheme " + word;
        return std::nullopt;
    }
    if (args.size() != 3 + 3 * count) {
        error = "the count says " + args[1] + " volumes, the arguments give another number";
        return std::nullopt;
    }
    bool rest = false;
    for (unsigned long i = 0; i < count; ++i) {
        volume v;
        v.type = args[3 + 3 * i];
        v.name = args[4 + 3 * i];
        const std::string& size = args[5 + 3 * i];
        auto kind = find_personality(v.type);
        if (!kind) {
            error = "unknown file system or partition type " + v.type;
            return std::nullopt;
        }
        v.kind = *kind;
        // The kinds without an mbr_type are EFI and the raw GUIDs, so these are refused for MBR
        // and APM alike.
        if (plan.map != scheme::gpt && v.kind.mbr_type.empty()) {
            error = "the type " + v.type + " needs a GUID partition map";
            return std::nullopt;
        }
        if (v.name.empty()) {
            error = "a volume without a name";
            return std::nullopt;
        }
        if (size == "R" || size == "100%") {
            if (rest) {
                error = "A volume was already specified to take all space.";
                return std::nullopt;
            }
            rest = true;
        } else {
            const unsigned long long bytes = std::strtoull(size.c_str(), &end, 10);
            // strtoull would take leading blanks or a sign, so the first character must be a
            // digit, and the number must stop exactly at the closing B: 4096B passes, while 4096,
            // 40x6B and 0B are refused.
            if (size.size() < 2 || size.back() != 'B' || !std::isdigit(static_cast<unsigned char>(size.front())) ||
                end != size.c_str() + size.size() - 1 || bytes == 0) {
                error = "the size " + size + " is not a number of bytes";
                return std::nullopt;
            }
            v.size = bytes;
        }
        plan.volumes.push_back(std::move(v));
    }
    return plan;
}

// Lays the volumes out in 512-byte sectors in the order given, then writes the tool command lines
// for that layout. On a disk of 2097152 sectors a volume of 209715200 bytes takes 409600 sectors
// from 2048, the next starts at 411648, and if that one takes the rest it gets 1683456 sectors,
// 822 whole MiB.
std::optional<map_commands> map_commands_for(const partition_plan& plan, std::uint64_t sectors, std::string& error)
{
    // Each volume starts on the next 1 MiB boundary; the end keeps room for
    // a backup GPT.
    std::uint64_t next = kAlign;
    // The first sector that no volume may use. A disk of 34 sectors or fewer gets 0 here, so every
    // volume is refused.
    const std::uint64_t last = sectors > 34 ? sectors - 34 : 0;
    struct extent {
        std::uint64_t start, count;
    };
    std::vector<extent> extents;
    for (std::size_t i = 0; i < plan.volumes.size(); ++i) {
        const volume& v = plan.volumes[i];
        std::uint64_t count;
        if (v.size) {
            count = (*v.size + 511) / 512;
        } else {
            // The rest: what the volumes after this one leave.
            std::uint64_t after = 0;
            // Each later volume is counted at its rounded size plus one spare kAlign, which leaves
            // room for rounding its start up. The sizes can be read without a test because only
            // the current volume has none.
            for (std::size_t j = i + 1; j < plan.volumes.size(); ++j)
                after += align((*plan.volumes[j].size + 511) / 512) + kAlign;
            // Keeps at least one kAlign for this volume. It also guards the unsigned subtraction
            // below, which would wrap if next and after together went past last.
            if (next + after + kAlign > last) {
                error = "the volumes do not fit on the disk";
                return std::nullopt;
            }
            count = (last - next - after) / kAlign * kAlign;
        }
        if (next + count > last) {
            error = "the volumes do not fit on the disk";
            return std::nullopt;
        }
        extents.push_back({next, count});
        next = align(next + count);
    }
    map_commands out;
    const std::string& dev = plan.device;
    if (plan.map == scheme::gpt) {
        std::vector<std::string> sgdisk = {"sgdisk", "--clear"};
        for (std::size_t i = 0; i < extents.size(); ++i) {
            const std::string n = std::to_string(i + 1);
            // sgdisk takes an inclusive last sector, hence the minus one: 409600 sectors from 2048
            // are --new=1:2048:411647.
            sgdisk.push_back("--new=" + n + ":" + std::to_string(extents[i].start) + ":" +
                             std::to_string(extents[i].start + extents[i].count - 1));
            sgdisk.push_back("--typecode=" + n + ":" + plan.volumes[i].kind.gpt_type);
            if (plan.volumes[i].name != kNoFormat)
                sgdisk.push_back("--change-name=" + n + ":" + plan.volumes[i].name);
        }
        sgdisk.push_back(dev);
        out.commands = {{"sgdisk", "--zap-all", dev}, sgdisk};
    } else {
        // parted for the master boot record and the Apple partition map: the
        // file-system hint gives the MBR type byte or the APM type.
        const bool mbr = plan.map == scheme::mbr;
        if (mbr && extents.size() > 4) {
            error = "a master boot record holds at most 4 volumes";
            return std::nullopt;
        }
        out.commands = {{"sgdisk", "--zap-all", dev}, {"parted", "--script", dev, "mklabel", mbr ? "msdos" : "mac"}};
        for (std::size_t i = 0; i < extents.size(); ++i) {
            const volume& v = plan.volumes[i];
            const std::string name = v.name == kNoFormat ? "untitled" : v.name;
            // The word after mkpart is the partition kind for a master boot record but the
            // partition's name for an Apple map.
            out.commands.push_back({"parted", "--script", dev, "unit", "s", "mkpart", mbr ? "primary" : name,
                                    mbr ? v.kind.mbr_type : v.kind.apm_type, std::to_string(extents[i].start),
                                    std::to_string(extents[i].start + extents[i].count - 1)});
        }
    }
    return out;
}

std::string size_text(std::uint64_t bytes)
{
    static const char* units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Units step by 1000, not 1024, and stop at PB: 4096 is shown as 4.1 KB and 1500000 as 1.5 MB.
    // Below 1000 the plain byte count is shown.
    while (value >= 1000.0 && unit < 5) {
        value /= 1000.0;
        ++unit;
    }
    char buffer[32];
    if (unit == 0)
        std::snprintf(buffer, sizeof buffer, "%llu Bytes", static_cast<unsigned long long>(bytes));
    else
        std::snprintf(buffer, sizeof buffer, "%.1f %s", value, units[unit]);
    return buffer;
}

// Compares in upper case, which turns 0xaf into 0XAF; that is why the short codes are spelled with
// a capital X. A GUID not in the table comes back in upper case, another code as it was given, and
// an empty type as Unknown.
std::string type_column(const std::string& parttype)
{
    const std::string t = upper(parttype);
    static const std::vector<std::pair<const char*, const char*>> names = {
        {"48465300-0000-11AA-AA11-00306543ECAC", "Apple_HFS"},
        {"7C3457EF-0000-11AA-AA11-00306543ECAC", "Apple_APFS"},
        {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Microsoft_Basic_Data"},
        {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI"},
        {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux_Filesystem"},
        {"0XAF", "Apple_HFS"},
        {"0XC", "DOS_FAT_32"},
        {"0XB", "DOS_FAT_32"},
        {"0X7", "Windows_NTFS"},
        {"0X83", "Linux"},
    };
    for (const auto& [code, name] : names)
        if (t == code) return name;
    if (parttype.empty()) return "Unknown";
    return isGuid(parttype) ? t : parttype;
}

std::string format_listing(const std::string& device, const std::vector<row>& rows)
{
    std::string out = device + ":\n   #:                       TYPE NAME                    SIZE       IDENTIFIER\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        char line[512];
        const std::string size = (i == 0 ? "*" : "") + size_text(rows[i].size);
        std::snprintf(line, sizeof line, "%4zu: %26s %-23s %10s   %s\n", i, rows[i].type.c_str(), rows[i].name.c_str(),
                      size.c_str(), rows[i].identifier.c_str());
        out += line;
    }
    return out;
}

std::string plist_listing(const std::vector<listed_disk>& disks)
{
    auto volumeDict = [](const listed_volume& v, bool withSize) {
        ns::Dict d;
        d.set("DeviceIdentifier", ns::Value(v.identifier));
        if (withSize) d.set("Size", ns::Value(v.size));
        if (!v.name.empty()) d.set("VolumeName", ns::Value(v.name));
        if (!v.mount_point.empty()) d.set("MountPoint", ns::Value(v.mount_point));
        return d;
    };
    ns::Array all;
    for (const auto& disk : disks) {
        ns::Dict d;
        d.set("DeviceIdentifier", ns::Value(disk.identifier));
        d.set("Size", ns::Value(disk.size));
        ns::Array partitions, stores, volumes;
        for (const auto& p : disk.partitions) partitions.push_back(ns::Value(volumeDict(p, true)));
        for (const auto& s : disk.stores) stores.push_back(ns::Value(ns::Dict{{"DeviceIdentifier", ns::Value(s)}}));
        for (const auto& v : disk.volumes) volumes.push_back(ns::Value(volumeDict(v, false)));
        d.set("Partitions", ns::Value(partitions));
        // One filled list is enough for both keys to appear, the other then being an empty array;
        // a disk with neither has neither key.
        if (!disk.stores.empty() || !disk.volumes.empty()) {
            d.set("APFSPhysicalStores", ns::Value(stores));
            d.set("APFSVolumes", ns::Value(volumes));
        }
        all.push_back(ns::Value(d));
    }
    ns::Dict top;
    top.set("AllDisksAndPartitions", ns::Value(all));
    const auto data = ns::dataFromPropertyList(ns::Value(top), ns::PropertyListFormat::XML);
    return data ? std::string(reinterpret_cast<const char*>(data->bytes()), data->length()) : std::string();
}

namespace {

// sysfs counts in units of 512 bytes whatever the device's own sector size, hence the callers'
// factor of 512. A file that is missing or unreadable gives 0.
std::uint64_t sectorsOf(const std::string& sysfsFolder)
{
    std::ifstream in(sysfsFolder + "/size");
    std::uint64_t sectors = 0;
    in >> sectors;
    return sectors;
}

// The file-system label of a block device, "" when it has none.
std::string labelOf(const std::string& name)
{
    // Without -p: blkid then reads a device in use (a mounted root) too.
    std::string label;
    if (run({"blkid", "-o", "value", "-s", "LABEL", iokit::raw_device_path(name)}, &label) != 0) return "";
    while (!label.empty() && (label.back() == '\n' || label.back() == '\r')) label.pop_back();
    return label;
}

// Walks /sys/block, fills one listed_disk for each device with a size and prints them all as one
// property list. ec keeps a folder that cannot be opened from throwing: its loop then has no
// entries. Disks and stores are sorted because a directory has no fixed order.
int listPlist()
{
    namespace fs = std::filesystem;
    iokit::device_names names;
    std::error_code ec;
    const auto mounts = volumes::mount_table::read(volumes::default_mountinfo, ec);
    auto mountPointOf = [&](const std::string& name) -> std::string {
        const auto number = names.device_number(name);
        if (!number) return "";
        const auto whole = mounts.whole_volume_mounts(number->first, number->second);
        return whole.empty() ? std::string() : whole.front().mount_point;
    };
    std::vector<std::string> diskNames;
    for (const auto& entry : fs::directory_iterator("/sys/block", ec)) diskNames.push_back(entry.path().filename());
    std::sort(diskNames.begin(), diskNames.end());
    std::vector<listed_disk> disks;
    for (const auto& name : diskNames) {
        const std::string folder = "/sys/block/" + name;
        listed_disk disk;
        disk.identifier = name;
        disk.size = sectorsOf(folder) * 512;
        if (disk.size == 0) continue;
        for (const auto& part : names.partitions(name))
            disk.partitions.push_back(
                {part, labelOf(part), mountPointOf(part), sectorsOf(folder + "/" + part) * 512});
        // slaves names the devices this one is built on, such as the partitions under a
        // device-mapper disk.
        for (const auto& entry : fs::directory_iterator(folder + "/slaves", ec))
            disk.stores.push_back(entry.path().filename());
        std::sort(disk.stores.begin(), disk.stores.end());
        // A file system straight on an unpartitioned device is listed as that device's own volume,
        // but only when there is a store, a mount or a label to show.
        if (disk.partitions.empty()) {
            listed_volume self{name, labelOf(name), mountPointOf(name), disk.size};
            if (!disk.stores.empty() || !self.mount_point.empty() || !self.name.empty())
                disk.volumes.push_back(self);
        }
        disks.push_back(std::move(disk));
    }
    std::fputs(plist_listing(disks).c_str(), stdout);
    return 0;
}

// The folder below which "mount" makes its mount points: root's own run
// folder, else the temporary folder (each mount point is a fresh 0700
// folder made there with mkdtemp, so nobody else can place it).
std::string mountFolderPattern()
{
    return std::string(::access("/run", W_OK) == 0 ? "/run" : "/tmp") + "/diskutil-mount-XXXXXX";
}

// Mounts a partition's file system at a fresh folder.
int mountVolume(const std::string& name)
{
    const std::string node = device_path(name);
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return fail(ENODEV, name + " is not a disk");
    std::string type;
    // mount(2) does not detect the file system itself, so the type comes from blkid. Text from a
    // failed probe is dropped, which leads to the same answer as no file system.
    if (run({"blkid", "-p", "-o", "value", "-s", "TYPE", node}, &type) != 0) type.clear();
    while (!type.empty() && (type.back() == '\n' || type.back() == '\r')) type.pop_back();
    if (type.empty()) return fail(EINVAL, name + " holds no file system");
    std::string folder = mountFolderPattern();
    // mkdtemp replaces the six X characters in the string itself, so folder is the real path from
    // here on.
    if (!::mkdtemp(folder.data())) return fail(errno, "no mount point: " + std::string(std::strerror(errno)));
    // Set-user-ID programs and device nodes on the volume have no effect while it is mounted this
    // way.
    if (::mount(node.c_str(), folder.c_str(), type.c_str(), MS_NOSUID | MS_NODEV, nullptr) != 0) {
        // Saved first because rmdir may change errno.
        const int error = errno;
        ::rmdir(folder.c_str());
        return fail(error, name + " could not be mounted: " + std::strerror(error));
    }
    std::printf("Volume on %s mounted\n", kernelName(node).c_str());
    return 0;
}

// Unmounts every mount of a partition's file system; the folders "mount"
// made go away with them.
int unmountVolume(const std::string& name)
{
    const std::string node = device_path(name);
    iokit::device_names names;
    const auto number = names.device_number(kernelName(node));
    if (!number) return fail(ENODEV, name + " is not a disk");
    std::error_code ec;
    const auto mounts = volumes::mount_table::read(volumes::default_mountinfo, ec);
    // The pattern without its six X characters, for example /run/diskutil-mount-. Only mount
    // points that begin with it are removed after unmounting; a folder made by other means stays.
    const std::string ours = mountFolderPattern().substr(0, mountFolderPattern().size() - 6);
    bool any = false;
    // The last mount first: a later one may lie over an earlier one.
    for (auto it = mounts.records().rbegin(); it != mounts.records().rend(); ++it) {
        if (it->major != number->first || it->minor != number->second) continue;
        any = true;
        // The first failure ends the command, and mounts already undone stay undone.
        // UMOUNT_NOFOLLOW keeps a symbolic link at the mount point from being followed.
        if (::umount2(it->mount_point.c_str(), UMOUNT_NOFOLLOW) != 0)
            return fail(errno, it->mount_point + " could not be unmounted: " + std::strerror(errno));
        if (it->mount_point.rfind(ours, 0) == 0) ::rmdir(it->mount_point.c_str());
    }
    if (!any) return fail(EINVAL, name + " is not mounted");
    std::printf("Volume on %s unmounted\n", kernelName(node).c_str());
    return 0;
}

// The words, the device, its uses, its size and the fit of the volumes are checked before the
// first tool runs, so those refusals leave the disk unchanged. Once the tools run the old map is
// lost, and a later failure leaves the disk as far as it got. The claim is closed on each way out
// of the map step.
int partitionDisk(const std::vector<std::string>& args)
{
    std::string error;
    auto plan = parse_partition_disk(args, error);
    if (!plan) return fail(EINVAL, error);
    struct stat st {};
    if (::stat(plan->device.c_str(), &st) != 0) return fail(errno, plan->device + ": " + std::strerror(errno));
    if (!S_ISBLK(st.st_mode)) return fail(ENOTBLK, plan->device + " is not a disk");
    const auto uses = device_access::path_uses(plan->device);
    if (!uses.empty()) return fail(EBUSY, plan->device + " is in use: " + uses.front().reason());
    // The disk is held for the whole partition-map step: nothing mounts or
    // claims it meanwhile.
    const int claim = device_access::open_for_writing(plan->device, O_RDWR);
    if (claim < 0) return fail(errno, plan->device + ": " + std::strerror(errno));
    std::uint64_t bytes = 0;
    if (::ioctl(claim, BLKGETSIZE64, &bytes) != 0) {
        ::close(claim);
        return fail(EIO, "the size of " + plan->device + " cannot be read");
    }
    auto commands = map_commands_for(*plan, bytes / 512, error);
    if (!commands) {
        ::close(claim);
        return fail(ENOSPC, error);
    }
    std::printf("Started partitioning on %s\n", plan->device.c_str());
    std::fflush(stdout);
    for (const auto& argv : commands->commands) {
        const int status = run(argv);
        if (status != 0) {
            ::close(claim);
            return fail(EIO, argv.front() + " failed with status " + std::to_string(status));
        }
    }
    ::fsync(claim);
    // The kernel reads the new map itself where it knows the scheme; where it
    // does not (a kernel built without that reader), partx tells it each
    // partition the map holds.
    ::ioctl(claim, BLKRRPART);
    run({"partx", "--update", plan->device});
    ::close(claim);

    const std::string disk = kernelName(plan->device);
    iokit::device_names names;
    auto parts = names.partitions(disk);
    // The Apple partition map lists itself as the first partition.
    const std::size_t first = plan->map == scheme::apm ? 1 : 0;
    // Volume i is parts[first + i], so too short a list would be read past its end. For an Apple
    // map with 2 volumes at least 3 partitions must show.
    if (parts.size() < first + plan->volumes.size())
        return fail(EIO, "the kernel shows " + std::to_string(parts.size()) + " partitions on " + disk);
    const std::string tools = toolsFolder();
    for (std::size_t i = 0; i < plan->volumes.size(); ++i) {
        const volume& v = plan->volumes[i];
        if (v.name == kNoFormat || v.kind.newfs.empty()) continue;
        const std::string node = iokit::raw_device_path(parts[first + i]);
        std::printf("Formatting %s as %s with name %s\n", node.c_str(), v.type.c_str(), v.name.c_str());
        std::fflush(stdout);
        std::vector<std::string> argv = v.kind.newfs;
        // argv becomes the formatter, its fixed arguments, the label option, the name and the
        // node: an ext4 volume Data gives mkfs.ext4 -F -q -L Data and then the node. Formatters
        // that are not system tools get a full path into this program's own folder, which
        // systemTool passes through.
        if (!v.kind.system_formatter) argv.front() = tools + "/" + argv.front();
        argv.insert(argv.end(), {v.kind.label_option, v.name, node});
        if (const int status = run(argv); status != 0)
            return fail(EIO, "formatting " + node + " failed with status " + std::to_string(status));
    }
    std::printf("Finished partitioning on %s\n", plan->device.c_str());
    return 0;
}

// KEY="value" pairs of one line of partx -P (\xNN escapes decoded).
std::map<std::string, std::string> pairsOf(const std::string& line)
{
    // In NR="1" NAME="My\x20Disk" the first =" is found after NR, and the key runs from the last
    // space before it, or from at when there is none. The value runs to the next quote, and the
    // search goes on behind that quote. The second pair gives NAME and My Disk.
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto eq = line.find("=\"", at);
        if (eq == std::string::npos) break;
        std::size_t key = line.rfind(' ', eq);
        key = key == std::string::npos || key < at ? at : key + 1;
        std::string value;
        std::size_t i = eq + 2;
        for (; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\' && i + 3 < line.size() && line[i + 1] == 'x') {
                value += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
                i += 3;
            } else {
                value += line[i];
            }
        }
        out[line.substr(key, eq - key)] = value;
        at = i + 1;
    }
    return out;
}

int list(const std::string& disk)
{
    const std::string device = device_path(disk);
    std::string scheme;
    run({"blkid", "-p", "-o", "value", "-s", "PTTYPE", device}, &scheme);
    while (!scheme.empty() && (scheme.back() == '\n' || scheme.back() == '\r')) scheme.pop_back();
    std::string table;
    if (scheme.empty() || run({"partx", "-P", "-b", "-o", "NR,SIZE,TYPE,NAME", device}, &table) != 0)
        return fail(EINVAL, "no partition map on " + device);
    std::uint64_t size = 0;
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::ioctl(fd, BLKGETSIZE64, &size);
        ::close(fd);
    }
    const std::string name = kernelName(device);
    std::vector<row> rows;
    rows.push_back({scheme == "gpt"   ? "GUID_partition_scheme"
                    : scheme == "dos" ? "FDisk_partition_scheme"
                    : scheme == "mac" ? "Apple_partition_scheme"
                                      : scheme,
                    "", name, size});
    std::size_t at = 0;
    while (at < table.size()) {
        auto end = table.find('\n', at);
        std::string line = table.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? table.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto p = pairsOf(line);
        // Lines without a partition number, such as a blank one, give no row. Reading a key with
        // [] adds it as an empty string, so a partition without a name shows an empty one.
        if (p["NR"].empty()) continue;
        rows.push_back({type_column(p["TYPE"]), p["NAME"],
                        iokit::device_names::partition_name(name, static_cast<unsigned>(std::stoul(p["NR"]))),
                        std::strtoull(p["SIZE"].c_str(), nullptr, 10)});
    }
    std::fputs(format_listing(device, rows).c_str(), stdout);
    return 0;
}

// The whole disk and 1-based number of a partition name.
std::optional<std::pair<std::string, unsigned>> partitionOf(const std::string& name)
{
    iokit::device_names names;
    auto number = names.partition_number(name);
    const std::string disk = names.whole_disk(name);
    if (!number || disk.empty() || disk == name) return std::nullopt;
    return std::make_pair(disk, *number);
}

// Marks the partition as an APFS one by changing its type code; no file system is made until
// addVolume. The container goes by the partition's own name, which is the name printed and one
// that addVolume takes.
int createContainer(const std::string& name)
{
    auto part = partitionOf(kernelName(name));
    if (!part) return fail(EINVAL, name + " is not a partition");
    const std::string disk = iokit::raw_device_path(part->first);
    if (!device_access::path_uses(iokit::raw_device_path(kernelName(name))).empty())
        return fail(EBUSY, name + " is in use");
    std::string scheme;
    run({"blkid", "-p", "-o", "value", "-s", "PTTYPE", disk}, &scheme);
    // Only the start is compared because the text still ends in blkid's line break. Without a GUID
    // map the type is set through sfdisk, as MBR type af.
    const bool gpt = scheme.rfind("gpt", 0) == 0;
    const std::string n = std::to_string(part->second);
    const int status = gpt ? run({"sgdisk", "--typecode=" + n + ":AF0A", disk})
                           : run({"sfdisk", "--quiet", "--part-type", disk, n, "af"});
    if (status != 0) return fail(EIO, "the partition type of " + name + " could not be changed");
    run({"partx", "--update", disk});
    std::printf("Creating container with %s\nDisk from APFS operation: %s\nFinished APFS operation\n",
                kernelName(name).c_str(), kernelName(name).c_str());
    return 0;
}

// Makes the container's one volume by running newfs_apfs on the partition, after checking that it
// is a partition, that the type is known and that blkid finds no APFS on it yet.
int addVolume(const std::vector<std::string>& args)
{
    // container, type, name, then -role R and -nomount in any order.
    if (args.size() < 3) return fail(EINVAL, "addVolume needs a container, a type and a name");
    const std::string node = device_path(args[0]);
    if (!partitionOf(kernelName(node))) return fail(EINVAL, args[0] + " is not an APFS container");
    if (args[1] != "APFS" && args[1] != "Case-sensitive APFS") return fail(EINVAL, "unknown APFS type " + args[1]);
    for (std::size_t i = 3; i < args.size(); ++i) {
        // -role takes the next argument with it. As the last word it has no value and falls
        // through to the unknown-option error.
        if (args[i] == "-role" && i + 1 < args.size())
            ++i;
        else if (args[i] != "-nomount")
            return fail(EINVAL, "unknown option " + args[i]);
    }
    // blkid fails on a partition without a file system, which is the normal case here, so its
    // status is not checked and an empty answer passes.
    std::string probe;
    run({"blkid", "-p", "-o", "value", "-s", "TYPE", node}, &probe);
    if (probe.find("apfs") != std::string::npos)
        return fail(ENOTSUP, "a second volume in one APFS container is not supported on this system");
    std::vector<std::string> argv = {toolsFolder() + "/newfs_apfs", "-v", args[2], node};
    if (const int status = run(argv); status != 0)
        return fail(EIO, "the APFS volume could not be made (status " + std::to_string(status) + ")");
    std::printf("Created new APFS Volume %s\n", args[2].c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "partitionDisk")
        return partitionDisk(std::vector<std::string>(args.begin() + 1, args.end()));
    // Must stand before the general list case, which would otherwise take -plist for a disk name.
    if (args.size() == 2 && args[0] == "list" && args[1] == "-plist") return listPlist();
    if (args.size() == 2 && args[0] == "mount") return mountVolume(args[1]);
    if (args.size() == 2 && args[0] == "unmount") return unmountVolume(args[1]);
    if (args.size() == 2 && args[0] == "list") return list(args[1]);
    if (args.size() == 3 && args[0] == "apfs" && args[1] == "createContainer") return createContainer(args[2]);
    if (args.size() >= 5 && args[0] == "apfs" && args[1] == "addVolume")
        return addVolume(std::vector<std::string>(args.begin() + 2, args.end()));
    std::fprintf(stderr,
                 "usage: diskutil partitionDisk disk count scheme [type name size]...\n"
                 "       diskutil list disk\n"
                 "       diskutil list -plist\n"
                 "       diskutil mount partition\n"
                 "       diskutil unmount partition\n"
                 "       diskutil apfs createContainer partition\n"
                 "       diskutil apfs addVolume container type name [-role roles] [-nomount]\n");
    return EINVAL;
}

} // namespace diskutil
