// The questions the rest of the system asks a media: file-system family,
// where the system runs, device kind, special volumes, user visibility and
// sizes.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "media/media.h"
#include "base/byte_units.h"
#include "media/media_trace.h"
#include "media/private_mounts.h"
#include "platform/diskarbitration/disk_requests.h"
#include "media/text_compare.h"
#include "platform/iokit/registry.h"
#include "platform/volumes/mount_table.h"

namespace {



// Gives the number of the file system that holds a path, following symbolic links. An empty path
// or a failed stat gives no value, and the callers read that as "no match", never as a device of
// its own.
std::optional<std::uint64_t> deviceOf(const std::string& path)
{
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_dev);
}

// A file or folder below a mount point is there when it can be reached.
bool existsBelow(const std::string& mountPoint, const char* relative)
{
    // Without this test an empty mount point would leave only the relative part, which would then
    // be looked up in the process's working directory.
    if (mountPoint.empty())
        return false;
    // With an error code, exists() reports a failed lookup as false instead of throwing, so a
    // folder that cannot be reached counts as absent.
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(mountPoint) / relative, ec);
}

// HOME wins when it is set and not empty, then the password database is asked. When both fail the
// result is empty, and deviceOf turns that into an unknown device.
std::string homeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return {};
}

// The devices of the program's and the user's file systems, each looked up once. The read flags
// are kept apart from the values because a failed lookup is remembered too: an empty value with
// its flag set means "asked, and unknown". The mutex guards all the fields.
struct SystemDevices {
    std::mutex mutex;
    bool appRead = false, homeRead = false;
    std::optional<std::uint64_t> app, home;
};

SystemDevices& systemDevices()
{
    static SystemDevices devices;
    return devices;
}

// The first call does the lookup while holding the mutex, and later calls return the stored
// answer. If setApplicationVolumeDevice ran first, the lookup never happens.
std::optional<std::uint64_t> applicationDevice()
{
    auto& d = systemDevices();
    std::lock_guard guard(d.mutex);
    if (!d.appRead) {
        // This entry is a link to the running executable, and stat follows it, so the device is
        // that of the file system the program was started from.
        d.app = deviceOf("/proc/self/exe");
        d.appRead = true;
    }
    return d.app;
}

// Works like applicationDevice. A home folder that moves after the first call goes unnoticed until
// setHomeFolderDevice is called.
std::optional<std::uint64_t> homeDevice()
{
    auto& d = systemDevices();
    std::lock_guard guard(d.mutex);
    if (!d.homeRead) {
        d.home = deviceOf(homeFolder());
        d.homeRead = true;
    }
    return d.home;
}

// Paths looked for below a mount point with existsBelow. They must not begin with a slash: joining
// an absolute path to the mount point would discard the mount point.
constexpr char kAppDistributionMarker[] = ".com.kestrunelabs.appdist";
constexpr char kBackupMarker[] = ".com.kestrunelabs.backup";
constexpr char kRecoveryMarker[] = ".com.kestrunelabs.recoverydisk";
constexpr char kCoreServices[] = "System/Library/CoreServices";
constexpr char kLinuxSystemRelease[] = "etc/os-release";

using KT::kMiB;

}  // namespace

// Overrides the cached device and marks it as read, so it is not looked up again. Passing no value
// makes the device unknown, and isAppRoot is then false for every media.
void KTMedia::setApplicationVolumeDevice(std::optional<std::uint64_t> device)
{
    auto& d = systemDevices();
    std::lock_guard guard(d.mutex);
    d.app = device;
    d.appRead = true;
}

void KTMedia::setHomeFolderDevice(std::optional<std::uint64_t> device)
{
    auto& d = systemDevices();
    std::lock_guard guard(d.mutex);
    d.home = device;
    d.homeRead = true;
}

// Runs one const predicate over the list and stops at the first media that passes. An empty list
// gives false; the pointers in it must not be null.
bool KTMedia::anyOf(const std::vector<std::shared_ptr<KTMedia>>& media, bool (KTMedia::*test)() const)
{
    return std::any_of(media.begin(), media.end(), [&](const auto& m) { return ((*m).*test)(); });
}

// --- file system ------------------------------------------------------------------

bool KTMedia::hasFileSystem() const
{
    // The comparison depends on the order of the enumeration: types numbered below
    // kKTMediaFSTypeUnknown count as identified. A type inserted on the wrong side of it would
    // change the answer here and in userAccessible.
    std::shared_lock guard(lock_);
    return f_.e_fsType < kKTMediaFSTypeUnknown && !f_.has(KTMediaFlag::notMountable);
}

// The probed type or the volume flag is enough alone, and notMountable is not consulted, unlike in
// the HFS and Windows tests.
bool KTMedia::APFS() const
{
    std::shared_lock guard(lock_);
    return f_.e_fsType == kKTMediaFSTypeAPFS || f_.has(KTMediaFlag::apfsVolume);
}

// A range test: the enumerators from kKTMediaFSTypeHFS to kKTMediaFSTypeHFSPlusCSJ must stay
// contiguous. isHFSPlus uses the same upper end with a later start.
bool KTMedia::isHFS() const
{
    std::shared_lock guard(lock_);
    return f_.e_fsType >= kKTMediaFSTypeHFS && f_.e_fsType <= kKTMediaFSTypeHFSPlusCSJ &&
           !f_.has(KTMediaFlag::notMountable);
}

bool KTMedia::isHFSPlus() const
{
    std::shared_lock guard(lock_);
    return f_.e_fsType >= kKTMediaFSTypeHFSPlus && f_.e_fsType <= kKTMediaFSTypeHFSPlusCSJ &&
           !f_.has(KTMediaFlag::notMountable);
}

bool KTMedia::isEmbeddedHFSPlus() const
{
    bool embedded = false;
    // The value is copied out first and isHFSPlus is called only after read() has returned,
    // because isHFSPlus takes lock_ itself.
    read([&](const KTMediaFields& f) { embedded = f.e_probedAttributes["embedded"].boolValue(false); });
    return embedded && isHFSPlus();
}

// Accepts the partition type by name or by identifier, since content() may give either form. Case
// does not matter.
bool KTMedia::isHiddenHFS() const
{
    const std::string c = content();
    return KTMediaText::equalsIgnoringCase(c, "Hidden_HFS") ||
           KTMediaText::equalsIgnoringCase(c, "48AB5423-983E-4181-B04E-302B613618B5");
}

bool KTMedia::isWindowsFS() const
{
    std::shared_lock guard(lock_);
    const auto t = f_.e_fsType;
    return (t == kKTMediaFSTypeFAT || t == kKTMediaFSTypeNTFS || t == kKTMediaFSTypeExFAT) &&
           !f_.has(KTMediaFlag::notMountable);
}

// Looks at the type alone: a volume flagged notMountable still counts here, though it does not in
// isHFS or isWindowsFS.
bool KTMedia::isExtFS() const
{
    const auto t = fsType();
    return t == kKTMediaFSTypeExt2 || t == kKTMediaFSTypeExt3 || t == kKTMediaFSTypeExt4;
}

// Passes the raw property through KTMediaPartitionTypeDisplay, with an empty string standing in
// for a missing one. It takes lock_, so a method that already holds lock_ must not call it.
std::string KTMedia::content() const
{
    std::shared_lock guard(lock_);
    return KTMediaPartitionTypeDisplay(f_.e_media.string("Content").value_or(""));
}

std::string KTMedia::contentHint() const
{
    std::shared_lock guard(lock_);
    return KTMediaPartitionTypeDisplay(f_.e_media.string("Content Hint").value_or(""));
}

// Only a media without a parent can qualify. Empty content is accepted as well, so a disk that
// reports no partition table passes. An FDisk table does not, although possiblePartitionTableType
// knows it.
bool KTMedia::isVLSupportedPartitionTable() const
{
    if (parent()) return false;
    const std::string c = content();
    return c.empty() || KTMediaText::containsIgnoringCase(c, "Apple_partition") ||
           KTMediaText::containsIgnoringCase(c, "GUID_partition");
}

// Returns 2 for a GUID table, 1 for an Apple one, 3 for FDisk, and 0 for anything else or for a
// media with a parent. The test looks for a part of the text, so "GUID_partition_scheme" gives 2.
int KTMedia::possiblePartitionTableType() const
{
    if (parent()) return 0;
    const std::string c = content();
    if (KTMediaText::containsIgnoringCase(c, "GUID_partition")) return 2;
    if (KTMediaText::containsIgnoringCase(c, "Apple_partition")) return 1;
    if (KTMediaText::containsIgnoringCase(c, "FDisk_partition")) return 3;
    return 0;
}

bool KTMedia::isVLDevice() const
{
    if (parent() || hasFileSystem() || isRAMDisk()) return false;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // An unmounted media has an empty mount point and passes.
    return mountPoint().rfind("/private", 0) != 0;
}

bool KTMedia::isEFI() const { return KTMediaText::equalsIgnoringCase(content(), "EFI"); }
bool KTMedia::isAppleBoot() const { return KTMediaText::equalsIgnoringCase(content(), "Apple_Boot"); }

// --- where the system runs -----------------------------------------------------------

bool KTMedia::isRoot() const { return mountPoint() == "/"; }

// Compares device numbers rather than paths, so the mount point need not resemble the program's
// path. If either device is unknown the answer is false.
bool KTMedia::isAppRoot() const
{
    const std::string where = mountPoint();
    if (where.empty())
        return false;
    const auto device = deviceOf(where);
    const auto app = applicationDevice();
    return device && app && *device == *app;
}

bool KTMedia::isHomeFolder() const
{
    const std::string where = mountPoint();
    if (where.empty())
        return false;
    const auto device = deviceOf(where);
    const auto home = homeDevice();
    return device && home && *device == *home;
}

// Tells whether anything in use forbids an unmount, not whether the media is mounted: an unmounted
// one with no holders and no active swap gives true. The mount point comparison comes first, and
// the walk over the swaps runs only when all else has passed.
bool KTMedia::canUnmount() const
{
    return !isRoot() && !isAppRoot() && !isHomeFolder() && !holdsSystemFolder() && holders().empty() &&
           !holdsSwapInUse();
}

bool KTMedia::holdsSystemFolder() const
{
    const std::string where = mountPoint();
    return where == "/usr" || where == "/var";
}

// Copies the names out under the lock. Entries that are not strings are skipped, and a missing
// property gives an empty list.
std::vector<std::string> KTMedia::holders() const
{
    std::vector<std::string> out;
    std::shared_lock guard(lock_);
    if (auto list = f_.e_media.array(iokit::kHoldersKey))
        for (const auto& h : *list)
            if (auto name = h.string())
                out.push_back(*name);
    return out;
}

// A swap partition is matched by its device node, mounted or not. A swap file is matched by path,
// which needs a mounted volume. Without a provider there is nothing to ask, and the answer is
// false.
bool KTMedia::holdsSwapInUse() const
{
    const auto source = provider();
    if (!source)
        return false;
    const std::string where = isMounted() ? mountPoint() : std::string();
    for (const auto& swap : source->swapsInUse()) {
        if (!swap.file) {
            if (swap.source == "/dev/" + bsdName())
                return true;
            continue;
        }
        // A swap file lies on the volume of the longest mount point that
        // leads its path.
        if (where.empty() || !volumes::path_has_prefix(swap.source, where))
            continue;
        // Both mount points lead the same path, so the longer one lies deeper. For a swap file
        // /home/swapfile, the media at "/" finds another at "/home" and is not the holder; the
        // media at "/home" finds none deeper and is.
        const auto deeper = source->mediaPassingTest([&](const KTMediaRef& m) {
            const std::string other = m->isMounted() ? m->mountPoint() : std::string();
            return other.size() > where.size() && volumes::path_has_prefix(swap.source, other);
        });
        if (deeper.empty())
            return true;
    }
    return false;
}

bool KTMedia::containsBoot() { return anyOf(selfAndDescendants(), &KTMedia::isRoot); }

// Wider than containsBoot: the volume the program runs from counts as well as the one mounted at
// "/".
bool KTMedia::containsRoot()
{
    for (const auto& m : selfAndDescendants())
        if (m->isRoot() || m->isAppRoot())
            return true;
    return false;
}

bool KTMedia::containsMountedVolumes() { return anyOf(selfAndDescendants(), &KTMedia::isMounted); }

// True when canUnmount() refuses at least one media of the tree, so one busy partition is enough
// to answer for the whole disk.
bool KTMedia::containsUnmountableVolumes()
{
    for (const auto& m : selfAndDescendants())
        if (!m->canUnmount())
            return true;
    return false;
}

bool KTMedia::containsHomeFolder() { return anyOf(selfAndDescendants(), &KTMedia::isHomeFolder); }

// --- device -------------------------------------------------------------------------------

bool KTMedia::isRemovable() const
{
    std::shared_lock guard(lock_);
    return f_.e_media["Removable"].boolValue(false);
}

bool KTMedia::lockedByHardware() const
{
    std::shared_lock guard(lock_);
    return f_.e_probedAttributes["hLocked"].boolValue(false);
}

bool KTMedia::lockedBySoftware() const
{
    std::shared_lock guard(lock_);
    return f_.e_probedAttributes["sLocked"].boolValue(false);
}

// The flag is read on the top of the tree, so a partition answers as its disk does. The recursion
// ends at the media whose progenitor() is itself.
bool KTMedia::isTargetDiskModeDevice()
{
    auto top = progenitor();
    if (top.get() != this)
        return top->isTargetDiskModeDevice();
    return flag(KTMediaFlag::targetDiskMode);
}

bool KTMedia::isPossibleTargetDiskModeDevice()
{
    auto top = progenitor();
    if (top.get() != this)
        return top->isPossibleTargetDiskModeDevice();
    // Both the bus and the flags are those of the top media, since any other has already handed
    // the question up.
    return flag(KTMediaFlag::targetDiskMode) || (transportBus() == 0x400 && flag(KTMediaFlag::appleDevice));
}

bool KTMedia::isPossibleiPod() { return progenitor()->flag(KTMediaFlag::iPod); }

// The file system must be FAT or exFAT whatever the hardware. One bus value then settles it; on
// others the media must be ejectable, not optical and below the size limit. A card of
// 128,000,000,000 bytes passes, one of 128,100,000,000 does not.
bool KTMedia::isPossibleCameraCard()
{
    const auto type = volumeProxy()->fsType();
    if (type != kKTMediaFSTypeFAT && type != kKTMediaFSTypeExFAT)
        return false;
    if (transportBus() == 0x40000)
        return true;
    return isEjectable() && !isOptical() && size() < 128'100'000'000ull;
}

// The flags only admit a candidate; what decides is that more than one physical store backs it.
bool KTMedia::isPossibleOSXFusionDrive()
{
    if (!anyFlag(KTMediaFlagMask(KTMediaFlag::coreStorageLogical, KTMediaFlag::restricted, KTMediaFlag::apfsVolume)))
        return false;
    return physicalBackingStore().size() > 1;
}

// --- special volumes ----------------------------------------------------------------------

bool KTMedia::isPossibleOSXRecoveryVolume()
{
    // The flags are read once, so the tests on them below judge the same state. The role flag
    // settles the matter alone; without it the rest is a guess from the flags, the partition table
    // and the size.
    const auto flags = attr_flags();
    if (flags & KTMediaFlagMask(KTMediaFlag::roleRecovery))
        return true;
    if (!(flags & KTMediaFlagMask(KTMediaFlag::notMountable)) || (flags & kKTMediaHiddenRoleMask))
        return false;
    // Partitions that merely store another volume's data are ruled out, as they could otherwise
    // fit the size test below.
    if (flags & KTMediaFlagMask(KTMediaFlag::coreStoragePhysical, KTMediaFlag::apfsStore))
        return false;
    auto top = progenitor();
    if (top.get() == this)
        return false;
    // The range runs from 512 MiB (536,870,912 bytes), included, to 10 GiB (10,737,418,240 bytes),
    // excluded.
    const std::uint64_t bytes = size();
    return KTMediaText::containsIgnoringCase(top->content(), "GUID_partition") && bytes >= 512 * kMiB &&
           bytes < 10 * 1024 * kMiB;
}

// Recognised by what is missing: a system folder without Finder in it, on a volume that is not a
// recovery volume of either kind. An unmounted media fails at the first test.
bool KTMedia::isPossibleOSXInstallerVolume()
{
    const std::string where = mountPoint();
    if (!existsBelow(where, kCoreServices))
        return false;
    if (existsBelow(where, "System/Library/CoreServices/Finder.app"))
        return false;
    return !isKestruneRecoveryVolume() && !isPossibleOSXRecoveryVolume();
}

bool KTMedia::isPossibleTimeMachineVolume() const
{
    // The other system's backup folder, and Timeshift's snapshots (rsync
    // mode at the volume's root, btrfs mode in its own folder).
    const std::string where = mountPoint();
    return existsBelow(where, "Backups.backupdb") || existsBelow(where, "timeshift/snapshots") ||
           existsBelow(where, "timeshift-btrfs/snapshots");
}

// The running system's root never counts, even if the marker lies there.
bool KTMedia::isKestruneAppDistributionDiskAtMountedPath(const std::string& path)
{
    return path != "/" && existsBelow(path, kAppDistributionMarker);
}

bool KTMedia::isKestruneAppDistributionDisk() const
{
    const std::string where = mountPoint();
    return !where.empty() && isKestruneAppDistributionDiskAtMountedPath(where);
}

bool KTMedia::isKestruneRecoveryVolumeAtMountedPath(const std::string& path)
{
    // The suite's recovery volume holds a system: the maker's, or a Linux
    // root (the clone tool's recovery set-up marks a copy of this system).
    return existsBelow(path, kRecoveryMarker) &&
           (existsBelow(path, kCoreServices) || existsBelow(path, kLinuxSystemRelease));
}

bool KTMedia::isKestruneRecoveryVolume() const { return isKestruneRecoveryVolumeAtMountedPath(mountPoint()); }

bool KTMedia::isKestruneBackupAtPath(const std::string& path) { return existsBelow(path, kBackupMarker); }

// A volume that carries both sets of marks is reported as a recovery volume only.
bool KTMedia::isKestruneBackupVolume() const
{
    return isKestruneBackupAtPath(mountPoint()) && !isKestruneRecoveryVolume();
}

// --- user visibility ------------------------------------------------------------------------

bool KTMedia::userAccessible() const
{
    // Privacy is asked only when there is a file system. A private one also ends in false:
    // hasFileSystem() requires a type below kKTMediaFSTypeUnknown, so the last test cannot match
    // that same type.
    const bool fileSystem = hasFileSystem();
    const bool privateFS = fileSystem && isFilesystemPrivate();
    if (fileSystem && !privateFS)
        return true;
    if (!fileSystem)
        KTMediaTrace(6, "!user, no FS: %@", *this);
    else
        KTMediaTrace(6, "!user, private FS: %@", *this);
    // A mountable media whose file system is not identified yet.
    return fsType() == kKTMediaFSTypeUnknown && canMount();
}

std::vector<std::shared_ptr<KTMedia>> KTMedia::userVolumes(const std::vector<std::shared_ptr<KTMedia>>& media)
{
    std::vector<std::shared_ptr<KTMedia>> out;
    for (const auto& m : media) {
        if (m->userAccessible()) {
            KTMediaTrace(7, "user: %@", *m);
            out.push_back(m);
        }
    }
    return out;
}

// Grouped children stand in for the media itself. If there are some but none is accessible, the
// result is empty; it does not fall back to this media.
std::vector<std::shared_ptr<KTMedia>> KTMedia::userAccessibleVolumes()
{
    if (auto grouped = groupedChildren(); !grouped.empty())
        return userVolumes(grouped);
    if (userAccessible())
        return {shared_from_this()};
    return {};
}

// Looks at direct children only. The first test that matches gives the reason, which serves both
// as the trace format and as the sign that the child is reserved.
std::vector<std::shared_ptr<KTMedia>> KTMedia::reservedVolumes()
{
    std::vector<std::shared_ptr<KTMedia>> out;
    for (const auto& child : children()) {
        const char* reason = nullptr;
        if (child->anyFlag(kKTMediaHiddenRoleMask))
            reason = "APFS: %@";
        else if (child->isEFI())
            reason = "EFI: %@";
        else if (child->isAppleBoot())
            reason = "Boot: %@";
        else if (child->isPossibleOSXRecoveryVolume())
            reason = "Recovery: %@";
        else if (child->content() == "Apple_partition_map")
            reason = "APM map: %@";
        if (reason) {
            KTMediaTrace(6, reason, *child);
            out.push_back(child);
        } else {
            KTMediaTrace(7, "!reserve: %@", *child);
        }
    }
    return out;
}

bool KTMedia::isFilesystemPrivate() const
{
    if (suppressedUI()) {
        KTMediaTrace(7, "suppressedUI: %@", *this);
        return true;
    }
    if (mountedPrivate()) {
        KTMediaTrace(7, "DontBrowse: %@", *this);
        return true;
    }
    return false;
}

// Linux mounts carry no "do not browse" flag: a private mount is one made
// below the private mount root, which file managers do not list.
bool KTMedia::mountedPrivate() const
{
    const std::string where = mountPoint();
    return isMounted() && !where.empty() && KTIsBelowMountRoot(where, KTPrivateMountRoot());
}

namespace {
std::mutex g_privateRootMutex;

// Read on the disk-event threads, which may outlive the exit handlers: never destroyed.
std::string& privateRootSlot()
{
    static auto* root = new std::string;
    return *root;
}
} // namespace

// A root set by KTSetPrivateMountRoot wins; while none is set the disk request places supply it.
// It returns a copy, because another thread may replace the stored string at any time.
std::string KTPrivateMountRoot()
{
    {
        // The inner block releases the mutex before the default is fetched, so no other code runs
        // while it is held.
        std::lock_guard guard(g_privateRootMutex);
        if (!privateRootSlot().empty()) return privateRootSlot();
    }
    return diskarb::request_places().private_root;
}

// An empty root brings back the default, since KTPrivateMountRoot reads empty as "not set".
void KTSetPrivateMountRoot(std::string root)
{
    std::lock_guard guard(g_privateRootMutex);
    privateRootSlot() = std::move(root);
}

// Compares the paths as text, without touching the disk or resolving links. With the root
// "/run/p", "/run/p/a" gives "a" and passes; "/run/p" itself gives "." and "/run/pq" gives
// "../pq", so both fail.
bool KTIsBelowMountRoot(const std::string& mountPoint, const std::string& root)
{
    if (root.empty()) return false;
    const std::filesystem::path where = std::filesystem::path(mountPoint).lexically_normal();
    std::filesystem::path base = std::filesystem::path(root).lexically_normal();
    // "/run/p/" keeps its separator when normalised and then has no file name; its parent path is
    // "/run/p", the form the comparison expects.
    if (!base.has_filename()) base = base.parent_path(); // a trailing separator
    if (!where.is_absolute() || !base.is_absolute()) return false;
    const std::filesystem::path relative = where.lexically_relative(base);
    // The first component is compared whole, so a folder whose name merely begins with two dots
    // still counts as below the root.
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// Goes from the explicit setting through the flags and the container's volumes to the partition
// type; the first reason found hides the media.
bool KTMedia::suppressedUI() const
{
    std::uint64_t flags = 0;
    bool suppressed = false;
    // Both values are taken in one read, and the later tests run outside it because they call
    // methods that take the lock themselves.
    read([&](const KTMediaFields& f) {
        flags = f.e_attributeFlags;
        suppressed = f.e_values[kKTMediaSuppressGUIKey].boolValue(false);
    });
    if (suppressed)
        return true;
    if (flags & (kKTMediaHiddenRoleMask |
                 KTMediaFlagMask(KTMediaFlag::apfsStore, KTMediaFlag::groupMember, KTMediaFlag::incompatible)))
        return true;
    if (flags & KTMediaFlagMask(KTMediaFlag::apfsContainer)) {
        // A container's volumes are its grouped children, never the
        // container itself (asking whether the container is one of its own
        // volumes would ask this again). A media that is not owned by a
        // shared pointer has no tree to look at.
        auto self = std::const_pointer_cast<KTMedia>(weak_from_this().lock());
        // userVolumes asks each volume userAccessible(), which leads back to suppressedUI() for
        // that volume. One visible volume keeps the container from being hidden here.
        if (self && userVolumes(self->groupedChildren()).empty())
            return true;
    }
    if (isEFI() || isAppleBoot())
        return true;
    const std::string c = content();
    return KTMediaText::equalsIgnoringCase(c, "Apple_APFS_ISC") ||
           KTMediaText::equalsIgnoringCase(c, "Apple_APFS_Recovery");
}

void KTMedia::setSuppressedUI(bool suppressed)
{
    // Turning suppression off stores an empty value, which suppressedUI reads as false. A media
    // hidden by its flags or partition type stays hidden.
    setValueForKey(suppressed ? ns::Value(true) : ns::Value(), kKTMediaSuppressGUIKey);
}

// --- sizes --------------------------------------------------------------------------------------

std::uint64_t KTMedia::deviceSize() const
{
    std::shared_lock guard(lock_);
    return f_.e_media["Size"].uint64().value_or(0);
}

// Rounds down to whole blocks: 1,000,000 bytes in blocks of 512 give 1953. A block size of zero
// means unknown and gives 0 instead of a division by zero.
std::uint64_t KTMedia::devBlockCount() const
{
    std::shared_lock guard(lock_);
    const std::uint64_t bytes = f_.e_media["Size"].uint64().value_or(0);
    return f_.e_devBlockSize == 0 ? 0 : bytes / f_.e_devBlockSize;
}

std::uint32_t KTMedia::devBlockSize() const
{
    std::shared_lock guard(lock_);
    return f_.e_devBlockSize;
}

// The probe's figure wins, even when it is zero; the stored count is used only while the volume is
// mounted.
std::uint64_t KTMedia::fsBlockCount() const
{
    std::shared_lock guard(lock_);
    if (auto n = f_.e_probedAttributes["fsBlockCount"].uint64())
        return *n;
    return f_.has(KTMediaFlag::mounted) ? f_.e_blockCount : 0;
}

std::uint64_t KTMedia::fsFreeBlockCount() const
{
    std::shared_lock guard(lock_);
    return f_.e_probedAttributes["fsFreeBlockCount"].uint64().value_or(0);
}

// Follows the same order as fsBlockCount. A result of 0 means unknown, and deviceUsedSize depends
// on that.
std::uint32_t KTMedia::fsBlockSize() const
{
    std::shared_lock guard(lock_);
    if (auto n = f_.e_probedAttributes["fsBlockSize"].uint64())
        return static_cast<std::uint32_t>(*n);
    return f_.has(KTMediaFlag::mounted) ? f_.e_fsBlockSize : 0;
}

// With 1,000,000 bytes and 4096-byte blocks, 244 blocks fit. 200 free blocks leave 180,800 bytes
// used, while 245 would exceed the device and give 0. The check divides because the product could
// overflow. With no block size or no free count, the whole size counts as used.
std::uint64_t KTMedia::deviceUsedSize() const
{
    const std::uint64_t total = size();
    const std::uint64_t blockBytes = fsBlockSize();
    const std::uint64_t freeBlocks = fsFreeBlockCount();
    // A probe that reports more free space than the device holds (a stale
    // or hostile property list) means nothing is known to be used; the
    // difference must not wrap around to an enormous count.
    if (blockBytes != 0 && freeBlocks > total / blockBytes)
        return 0;
    return total - blockBytes * freeBlocks;
}

// A mounted volume is measured and others rely on the probe. An unmounted volume in a shared pool
// gives 0, as the device's figures are not its own.
std::uint64_t KTMedia::usedSize() const
{
    if (isMounted())
        return space().used;
    if (volumesUseSharedStoragePool())
        return 0;
    return deviceUsedSize();
}

// Used and free need not add up to the total. With 1000 blocks of 4096 bytes, 100 free and 50 of
// them open to users, the total is 4,096,000, free 204,800 and used 3,686,400; the reserve makes
// up the difference.
KTMediaSpaceInfo KTMedia::space() const
{
    KTMediaSpaceInfo info;
    const std::string where = mountPoint();
    struct statvfs st {};
    // A mounted file system that gives its figures is measured: one its
    // users have filled has no free space and only its blocks in use are
    // used (root's reserve included), whatever the device's probe said.
    bool measured = false;
    if (!where.empty() && ::statvfs(where.c_str(), &st) == 0 && st.f_blocks != 0) {
        // The block counts are in units of f_frsize; f_bsize is used only when that is zero.
        const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
        info.total = static_cast<std::uint64_t>(st.f_blocks) * unit;
        info.free = static_cast<std::uint64_t>(st.f_bavail) * unit;
        // Limiting the free count to the total keeps the unsigned subtraction from wrapping round.
        info.used = static_cast<std::uint64_t>(st.f_blocks - std::min(st.f_blocks, st.f_bfree)) * unit;
        measured = unit != 0;
    }
    if (info.total == 0)
        info.total = size();
    // Only an unmeasured volume falls back to the probe. One in a shared pool keeps zero for used
    // and free, with just the total filled in.
    if (!measured && info.free == 0 && !volumesUseSharedStoragePool()) {
        info.used = deviceUsedSize();
        info.free = info.used > info.total ? 0 : info.total - info.used;
    }
    return info;
}

// The permission is kept in the table under the BSD name, not in this object. With no provider, or
// one that is not a KTMediaTable, the call does nothing.
void KTMedia::setMountAllowed(bool allowed)
{
    if (auto table = std::dynamic_pointer_cast<KTMediaTable>(provider()))
        table->setMountAllowed(bsdName_, allowed);
}
