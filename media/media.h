// KTMedia: one node of the disk tree (a whole disk, a partition, an APFS
// container or volume, a RAID or CoreStorage member, a disk image, an
// optical disc), named by its BSD name: the kernel name (sda, sda1,
// nvme0n1p2, loop3, mmcblk0p1).
//
// The media controller makes one object per name and owns it while the
// device is present; everything else asks it for names, paths, sizes, the
// file-system type, mount state, roles, transport and special-volume tests.
//
//   auto m = KTMedia::initWithIORegProperties(registryProperties, table);
//   m->modify([](KTMediaFields& f) { f.e_where = "/media/usb"; });
//   if (m->isMounted() && m->userAccessible()) show(m->displayName());
//
// Locking: every field lives in KTMediaFields behind one reader/writer lock
// (shared to read, exclusive to write). The BSD name is fixed at creation;
// the transport word and the optical type are single atomic values. The
// lock is not re-entrant: methods release it before they call other methods
// of this or another media, so a predicate that reads several fields is not
// atomic with respect to an update running meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "media/fs_types.h"
#include "media/media_flags.h"
#include "media/media_provider.h"
#include "platform/foundation/value.h"

namespace ns {
class NotificationCenter;
class RunLoop;
}  // namespace ns

class KTVolumeGroup;

// Total, free, used and purgeable bytes of a volume.
struct KTMediaSpaceInfo {
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    std::uint64_t used = 0;
    std::uint64_t purgeable = 0;
    friend bool operator==(const KTMediaSpaceInfo&, const KTMediaSpaceInfo&) = default;
};

// The mounted file system's record (what statfs reports), the input of
// setIsMounted.
struct KTMediaMountRecord {
    std::string fsTypeName;  // the kernel's type name: "ext4", "vfat", "hfsplus"...
    std::string mountPoint;
    bool readOnly = false;
    bool ignoreOwnership = false;
    std::uint32_t blockSize = 0;
    std::uint64_t blocks = 0;
    std::uint64_t blocksAvailable = 0;  // to an unprivileged user
    std::uint64_t blocksFree = 0;
};

// One entry of the device registry: its class, its name and its
// properties (propertiesReadable false: they could not be read).
struct KTMediaServiceEntry {
    std::string className;
    std::string name;
    ns::Dict properties;
    bool propertiesReadable = true;
};

// What the service-tree reader looks at: the media's own registry entry and
// the entries above it, nearest first, up to the root.
struct KTMediaServicePath {
    KTMediaServiceEntry service;
    std::vector<KTMediaServiceEntry> ancestors;
};

// Transport words: location in the low three bits, one bus flag above.
inline constexpr std::uint32_t kKTMediaTransportLocationMask = 7;
inline constexpr std::uint32_t kKTMediaTransportBusNone = 0x80000000;
inline constexpr std::uint32_t kKTMediaTransportBusDiskImage = 0x2000;
inline constexpr std::uint32_t kKTMediaTransportBusRAM = 0x80000;
inline constexpr std::uint32_t kKTMediaTransportBusRAID = 0x10000;
// A disk a hypervisor gives the machine (virtio): a real disk of the
// machine, no image.
inline constexpr std::uint32_t kKTMediaTransportBusVirtio = 0x800000;
// The location of a media that is no hardware of its own (a file, a set).
inline constexpr std::uint32_t kKTMediaTransportTypeVirtual = 4;
inline constexpr std::uint32_t kKTMediaOpticalNone = 0x7fff;

// The fields of a media, read and written under its lock (modify, read).
struct KTMediaFields {
    ns::Dict e_probedAttributes;  // the probe tool's last property list
    std::shared_ptr<KTMedia> e_parent;
    std::vector<std::shared_ptr<KTMedia>> e_children;  // insertion order
    ns::Dict e_media;                                   // registry properties
    ns::Dict e_iconDesc;
    std::shared_ptr<void> e_object;  // the represented object of the user interface
    std::string e_where;             // mount point; empty while not mounted
    std::string e_ioregName;
    std::string e_volName;
    std::string e_uuid;
    std::string e_vendor, e_model, e_preferredName;
    std::uint64_t e_size = 0;
    std::uint64_t e_blockCount = 0;
    std::uint64_t e_blockAvail = 0;
    std::uint64_t e_blockFree = 0;
    std::int64_t e_lastFSUpdate = 0;
    std::uint64_t e_attributeFlags = 0;
    std::uint32_t e_devBlockSize = 0;
    std::uint32_t e_fsBlockSize = 0;
    std::uint32_t e_volCaps = 0;
    std::uint32_t e_fileCount = 0, e_dirCount = 0;
    KTMediaFSType e_fsType = kKTMediaFSTypeUnknown;
    std::string e_virtualLocation;
    ns::Dict e_values;  // the value store for keys without a field
    // Objects of the layers above that live as long as the media (a drive's
    // task controller), by key.
    std::map<std::string, std::shared_ptr<void>> e_objectValues;
    std::string e_icon;  // the cached icon name; empty until looked up
    // The physical media behind a logical volume (backing-store discovery);
    // nothing until it has run.
    std::optional<std::vector<std::weak_ptr<KTMedia>>> e_backingStore;
    std::int64_t e_lastSMARTUpdate = 0;
    std::int32_t e_smartStatus = 0;
    // The registry entry that keeps the disk's S.M.A.R.T. data, once
    // found; dropped at the next registry update.
    std::optional<KTMediaServiceEntry> e_smartService;
    // The volume group the media is a member of (volume_group.h).
    std::weak_ptr<KTVolumeGroup> e_volumeGroup;
    // A probe of the media has run to its end, with an answer or without.
    bool e_probeEnded = false;

    bool has(KTMediaFlag flag) const { return (e_attributeFlags & KTMediaFlagMask(flag)) != 0; }
    void set(KTMediaFlag flag, bool on)
    {
        if (on)
            e_attributeFlags |= KTMediaFlagMask(flag);
        else
            e_attributeFlags &= ~KTMediaFlagMask(flag);
    }
};

// Keys of the value store.
inline constexpr char kKTMediaPersistentIDKey[] = "$persistantID$";
inline constexpr char kKTMediaSuppressGUIKey[] = "ktSupressGUI";
inline constexpr char kKTMediaProbedNameKey[] = "KTMediaProbedNameKey";
inline constexpr char kKTMediaSerialNumberKey[] = "e_SerialNumber_";
inline constexpr char kKTMediaDeviceSerialNumberKey[] = "e_DeviceSerialNumber_";
inline constexpr char kKTMediaAPFSRefContainerKey[] = "e_APFSRefContainer_";
inline constexpr char kKTMediaRAIDUUIDKey[] = "raiduuid";
inline constexpr char kKTMediaCoreStorageLVGKey[] = "com.apple.corestorage.lvg.uuid";
inline constexpr char kKTMediaStatisticsKey[] = "Statistics";
inline constexpr char kKTMediaTimeAttachedKey[] = "KTMediaTimeAttached";
inline constexpr char kKTMediaStatisticsExpiryKey[] = "__cdate";

class KTMedia : public std::enable_shared_from_this<KTMedia> {
public:
    // --- creation ---------------------------------------------------------
    // From the registry properties of the device ("BSD Name", "Size", ...):
    // flags uses-disk-arbitration and attribute-list, no file system, then
    // the properties are read in (updateProperties).
    static std::shared_ptr<KTMedia> initWithIORegProperties(const ns::Dict& properties,
                                                            std::weak_ptr<KTMediaProvider> provider);
    // A media without registry entry yet: e_media holds only "BSD Name".
    static std::shared_ptr<KTMedia> initWithDeviceName(std::string bsdName, std::weak_ptr<KTMediaProvider> provider);

    // The one media that stands for a disk image not attached yet, made on
    // the first call with that provider and kept for the process.
    static std::shared_ptr<KTMedia> newDiskImagePlaceholderMedia(std::weak_ptr<KTMediaProvider> provider);
    // The media of tasks that belong to no drive (the disk-image
    // placeholder): the same object as newDiskImagePlaceholderMedia's.
    static std::shared_ptr<KTMedia> schedulingPlaceholderMedia();

    KTMedia(std::string bsdName, std::weak_ptr<KTMediaProvider> provider);  // use the factories
    ~KTMedia();
    KTMedia(const KTMedia&) = delete;
    KTMedia& operator=(const KTMedia&) = delete;

    // --- fields and locking -------------------------------------------------
    // Runs change with the lock held exclusively / reader with it shared.
    // Neither may call methods of a media.
    void modify(const std::function<void(KTMediaFields&)>& change);
    void read(const std::function<void(const KTMediaFields&)>& reader) const;
    KTMediaFields snapshot() const;
    void lock(bool exclusive) const;
    void unlock(bool exclusive) const;
    std::shared_ptr<KTMediaProvider> provider() const;

    // --- identity -----------------------------------------------------------
    const std::string& bsdName() const { return bsdName_; }
    // "<sda1, 0x...>"
    std::string description() const;
    std::size_t hash() const;
    bool isEqual(const KTMedia& other) const;
    // -1, 0, 1: the same object is equal; otherwise the names with runs of
    // digits compared by value (sda2 before sda10), and names that still
    // tie (sda01 and sda1) by their bytes, so that only equal names compare
    // equal and the order is a strict weak ordering.
    int compare(const KTMedia& other) const;
    std::string persistentID();
    std::string generatePersistentID();
    static std::shared_ptr<KTMedia> mediaWithPersistentID(const KTMediaProvider& provider, std::string_view id);
    std::string serialNumber() const;
    // The name under which a volume is listed among its group's members:
    // "<volume name> (<BSD name>)".
    std::string groupMemberName() const;

    // --- value store ----------------------------------------------------------
    ns::Value valueForKey(std::string_view key) const;
    // A null value removes the key.
    void setValueForKey(ns::Value value, std::string key);
    ns::Dict internalState() const;
    // Objects kept with the media; a null object removes the key.
    std::shared_ptr<void> objectForKey(const std::string& key) const;
    void setObjectForKey(std::shared_ptr<void> object, const std::string& key);

    // --- tree -----------------------------------------------------------------
    std::shared_ptr<KTMedia> parent() const;
    std::vector<std::shared_ptr<KTMedia>> children() const;
    std::size_t childCount() const;
    void addChild(const std::shared_ptr<KTMedia>& child);
    void remChild(const std::shared_ptr<KTMedia>& child);
    std::shared_ptr<KTMedia> progenitor();
    std::vector<std::shared_ptr<KTMedia>> descendants();
    std::vector<std::shared_ptr<KTMedia>> selfAndDescendants();
    // children, descendants and logicalVolumes with the members of a volume
    // group given once, as the member that represents the group; the order
    // of the input is kept otherwise.
    std::vector<std::shared_ptr<KTMedia>> groupedChildren();
    std::vector<std::shared_ptr<KTMedia>> groupedDescendants();
    std::vector<std::shared_ptr<KTMedia>> groupedLogicalVolumes();
    // The media's volume group (volume_group.h), none when it is in none
    // or the group is gone; setVolumeGroup links it (and sets the
    // group-member flag) or unlinks it (null).
    std::shared_ptr<KTVolumeGroup> getVolumeGroup() const;
    std::shared_ptr<KTVolumeGroup> volumeGroup() const { return getVolumeGroup(); }
    void setVolumeGroup(const std::shared_ptr<KTVolumeGroup>& group);
    std::vector<std::shared_ptr<KTMedia>> physicalBackingStore();
    // Everything the media rests on, without the media itself: its parent
    // chain, its physical backing store and each store's parent chain.
    std::vector<std::shared_ptr<KTMedia>> ancestors();
    // Marks the media and its ancestors restricted (their devices cannot be
    // read); each one newly marked is traced and posted as updated.
    void setRestrictedDeviceAndAncestors();
    void setPhysicalBackingStore(const std::vector<std::shared_ptr<KTMedia>>& store);
    // Empty when there are none.
    std::vector<std::shared_ptr<KTMedia>> logicalVolumes();
    std::string devicePath() const;
    std::string rawDevicePath() const;

    // --- volume probe (media_probe.cpp) ----------------------------------------
    // The probe tool every media runs (vlprobe in the shared support folder,
    // a build setting); empty: no probe runs.
    static std::string probeToolPath();
    static void setProbeToolPath(std::string path);
    // No probe of the disk-image placeholder or of optical media.
    bool shouldProbe_() const;
    // Runs the probe tool on the BSD name: its property list, or none when
    // it failed, printed nothing readable or the media left its provider
    // meanwhile. Exit status EPERM or EACCES marks the media restricted.
    std::optional<ns::Dict> runProbe();
    // Probes unless a flag forbids it (a forced probe passes over the
    // suppressed and claimed flags and over a partition without file
    // system), stores what the tool reported and posts
    // "KTMediaNotificationProbed" then "KTMediaNotificationUpdatedInfo".
    void probe(bool force);
    // probe(false) / probe(true) / probe(true) of each child, each only
    // while the provider still has this media.
    void probe();
    void forceProbe();
    void forceProbeChildren();
    // The persistent identifier made again; a child whose identifier changed
    // is posted as probed.
    void probeDidFinish();
    // Whether the model has yet to read the media's file system: none is
    // known, the media could hold one (mountable, not mounted, readable),
    // and no probe has run to its end since the media appeared (one may be
    // waiting its turn on the probe queue). False where no probe tool is
    // set, the media is never probed or its provider no longer has it.
    bool fileSystemPending() const;

    // --- file-system information (media_probe.cpp) ------------------------------
    // Refreshes the volume name, free and available blocks and file count;
    // with the cache, nothing happens within 5 s of the last refresh. A
    // mounted volume is read through statfs (in its own block unit) and
    // keeps its label as name; one not mounted gets the label of its disk
    // description. 0, or EINVAL (not mounted, no label), or -1 (statfs
    // failed); "KTMediaNotificationUpdatedInfo" is posted after a refresh.
    int fsInfoUsingCache(bool useCache);
    int fsInfo() { return fsInfoUsingCache(true); }

    // --- flags ----------------------------------------------------------------
    std::uint64_t attr_flags() const;
    bool usesDiskArb() const { return flag(KTMediaFlag::usesDiskArbitration); }
    bool isMounted() const { return flag(KTMediaFlag::mounted); }
    bool isMediaWritable() const { return flag(KTMediaFlag::mediaWritable); }
    bool isEjectable() const { return flag(KTMediaFlag::ejectable); }
    bool isWholeDisk() const { return flag(KTMediaFlag::wholeDisk); }
    bool isLeafDisk() const { return flag(KTMediaFlag::leaf); }
    bool isOptical() const { return anyFlag(KTMediaFlagMask(KTMediaFlag::cd, KTMediaFlag::dvd)); }
    bool canMount() const { return !flag(KTMediaFlag::notMountable); }
    bool hasPermissions() const { return flag(KTMediaFlag::permissions); }
    // Whether the media may be asked for its S.M.A.R.T. status; once marked
    // not capable it stays so. The mark is not made while a S.M.A.R.T.
    // entry is cached: the registry says the disk keeps the data.
    bool isSMART() const { return !flag(KTMediaFlag::noSMART); }
    void setNotSMART();
    // The nearest entry of the path, the media's own first, whose
    // properties hold "SMART Capable" (whatever its value); none.
    static std::optional<KTMediaServiceEntry> SMARTServiceForService(const KTMediaServicePath& path);
    // The cached S.M.A.R.T. entry (a copy); none when none is cached.
    std::optional<KTMediaServiceEntry> SMARTService() const;
    // Caches the entry, only when none is cached.
    void setSMARTService(const KTMediaServiceEntry& service);
    // Whether this application holds an exclusive claim on the media's disk.
    bool claimedByApplication() const { return flag(KTMediaFlag::claimed); }
    void setClaimedExclusive(bool on) { modify([on](KTMediaFields& f) { f.set(KTMediaFlag::claimed, on); }); }
    // Whether the media is claimed exclusively by this application: its own
    // claimed flag, or that of any ancestor. (The kernel tells no process
    // of another's exclusive open without taking it: others' claims show
    // only when a claim of ours is refused.)
    bool claimedExclusive() const;
    // Marks the media, and everything below it, private (the flags of mask
    // and the hidden flag set, the interface told to leave it out) or no
    // longer private; a media already partly hidden, or not wholly private,
    // is left alone, and so are the media below it.
    void setPrivate(bool isPrivate, std::uint64_t mask);
    bool isWritable() const;
    bool isSolidState() const { return flag(KTMediaFlag::solidState); }
    bool isRAIDMember() const;
    // A thinly provisioned drive (a Drobo), or a loop device (or a
    // partition of one) over a sparse file: writing may fail for want of
    // space below.
    bool hasSparseBackingStore() const;
    // A Drobo: the sparse flag that only its vendor sets, never a loop device.
    bool isDrobo() const { return flag(KTMediaFlag::sparseBacking); }
    bool isCoreStorageMember() const { return flag(KTMediaFlag::coreStoragePhysical); }
    bool isEncrypted() const { return flag(KTMediaFlag::encrypted); }
    bool isCaseSensitive() const;
    bool APFSMember() const { return flag(KTMediaFlag::apfsStore); }
    bool restrictedDevice() const { return flag(KTMediaFlag::restricted); }
    bool isLogicalVolume() const { return anyFlag(kKTMediaLogicalVolumeMask); }
    bool logicalDevice() const { return anyFlag(kKTMediaLogicalDeviceMask); }
    bool volumesUseSharedStoragePool() const { return anyFlag(kKTMediaSharedPoolMask); }
    bool volumeGroupMember() const { return flag(KTMediaFlag::groupMember); }
    bool hasJournal() const { return (volCaps() & 0x8) != 0; }
    bool isJournaled() const { return (volCaps() & 0x10) != 0; }
    bool hasSparseFiles() const { return (volCaps() & 0x40) != 0; }
    bool isCasePreserving() const { return (volCaps() & 0x200) != 0; }
    KTMediaAPFSRole APFSRoles() const;

    // --- stored values ----------------------------------------------------------
    std::string ioRegistryName() const;
    std::string mountPoint() const;
    std::string vendorName() const;
    std::string modelName() const;
    std::string preferredName() const;
    std::string virtualLocation() const;
    std::uint64_t size() const;
    KTMediaFSType fsType() const;
    std::uint32_t opticalMediaType() const { return opticalType_.load(); }
    std::uint32_t ioTransport() const { return transport_.load(); }
    void setIOTransport(std::uint32_t word) { transport_.store(word); }
    void setOpticalMediaType(std::uint32_t type) { opticalType_.store(type); }
    std::shared_ptr<void> representedObject() const;
    void setRepresentedObject(std::shared_ptr<void> object);

    // --- derived ---------------------------------------------------------------
    std::uint32_t blockSize() const;
    std::uint64_t blockCount() const;
    // Of the mounted volume, after the cached file-system refresh (fsInfo):
    // the bytes available to a user, and the files and folders the file
    // system counts. A Linux file system counts the inodes in use, folders
    // among them, and no folders apart: fileCount is that count and
    // dirCount stays 0. availableSize is 0 while the volume is not
    // mounted; the counts stay as the last mounted refresh read them.
    std::uint64_t availableSize();
    std::uint32_t fileCount();
    std::uint32_t dirCount();
    // The file system's name of the volume, else the name the probe found;
    // for a volume of a known file system with neither, the name read by
    // an uncached refresh (fsInfoUsingCache(false)) unless the information
    // was read since the last mount or unmount. Empty when none.
    std::string volumeName() const;
    std::optional<std::string> volumeFormatName() const;
    bool isBlessed() const;
    std::string uuidString();
    // What identifies the media's content: the probe's generated UUID (a
    // partition map's own), else uuidString; empty when it has neither.
    std::string contentID();
    bool isDiskImage() const;
    std::uint32_t transportType() const { return ioTransport() & kKTMediaTransportLocationMask; }
    std::uint32_t transportBus() const { return ioTransport() & ~kKTMediaTransportLocationMask; }
    std::string transportName() const;
    std::string displayName();
    std::string deviceName();
    std::string deviceDisplayName();
    std::string prettySize() const;
    std::shared_ptr<KTMedia> volumeProxy();
    std::shared_ptr<KTMedia> storageProxy();
    std::shared_ptr<KTMedia> dataProxy() { return volumeProxy(); }
    std::shared_ptr<KTMedia> displayProxy() { return volumeProxy(); }
    // The mount point; empty while not mounted.
    std::string dataDirectory() const { return mountPoint(); }
    // The mount point as a folder path ending in "/"; none while not mounted.
    std::optional<std::string> mountURL() const;
    // A mount point as a folder path ending in "/"; none for an empty one.
    static std::optional<std::string> mountURLForPath(std::string where);
    // The name of the icon that shows the media, from the desktop's icon
    // theme (freedesktop icon naming): a media with a parent shows its
    // parent's icon; otherwise the kind of drive decides (media-optical,
    // drive-multidisk, media-flash, drive-harddisk-usb,
    // drive-harddisk-ieee1394, drive-removable-media,
    // drive-harddisk-solidstate, drive-harddisk). Looked up once and kept.
    // While a mounted volume's custom icon is loaded (loadCustomVolumeIcon)
    // it is that icon file's path instead, which begins with "/".
    std::string icon();

    // Where the volume UUID of a disk comes from when the registry gave
    // none (the Disk Arbitration description): the controller installs it.
    using UUIDLookup = std::function<std::string(std::string_view bsdName)>;
    static void setUUIDLookup(UUIDLookup lookup);

    // --- predicates (media_predicates.cpp) --------------------------------------
    bool hasFileSystem() const;
    bool APFS() const;
    bool APFSReferenceContainer() const { return flag(KTMediaFlag::apfsContainer); }
    bool isHFS() const;
    bool isHFSPlus() const;
    bool isEmbeddedHFSPlus() const;
    bool isHiddenHFS() const;
    bool isWindowsFS() const;
    bool isExtFS() const;
    std::string content() const;
    std::string contentHint() const;
    bool isEFI() const;
    // The product's view of a drive's partition map. A drive (no parent)
    // whose content is empty (no map) or an Apple or GUID map is one the
    // product edits; every media with a parent is not.
    bool isVLSupportedPartitionTable() const;
    // 0 none (or a media with a parent), 1 Apple, 2 GUID, 3 FDisk (MBR).
    int possiblePartitionTableType() const;
    // A device in the product's sense: a drive (no parent) without a file
    // system of its own that is no RAM disk, unless it is mounted below
    // "/private".
    bool isVLDevice() const;
    bool isAppleBoot() const;
    bool isRoot() const;
    bool isAppRoot() const;
    bool isAppRootExclusive() const { return isAppRoot() && !isRoot(); }
    bool isHomeFolder() const;
    // Whether the running system can let the media's volume go: not when it
    // is the root, the application's volume, the home folder's, the volume
    // mounted at /usr or /var, swap in use (the media itself, or a swap file
    // on its volume), or media that a dm or md device is built on.
    bool canUnmount() const;
    bool holdsSystemFolder() const;
    bool holdsSwapInUse() const;
    // The dm and md devices built on the media (the registry's "Holders").
    std::vector<std::string> holders() const;
    bool containsBoot();
    bool containsRoot();
    bool containsMountedVolumes();
    bool containsUnmountableVolumes();
    bool containsHomeFolder();
    bool isRemovable() const;
    bool appleHardwareEncryption() const { return flag(KTMediaFlag::hardwareEncryption); }
    bool lockedByHardware() const;
    bool lockedBySoftware() const;
    bool isTargetDiskModeDevice();
    bool isPossibleTargetDiskModeDevice();
    bool isPossibleiPod();
    bool isRAMDisk() const { return transportBus() == kKTMediaTransportBusRAM; }
    bool isPossibleCameraCard();
    bool isPossibleOSXFusionDrive();
    bool isFileVault2Volume() const { return isEncrypted(); }
    bool canAccessRawDevice() const { return true; }
    bool canAccessMountPoint() const { return true; }
    bool isPossibleOSXRecoveryVolume();
    bool isPossibleOSXInstallerVolume();
    // A volume that holds system backups: a Backups.backupdb folder, or
    // Timeshift's snapshots (timeshift/snapshots, timeshift-btrfs/snapshots).
    bool isPossibleTimeMachineVolume() const;
    bool isKestruneAppDistributionDisk() const;
    static bool isKestruneAppDistributionDiskAtMountedPath(const std::string& path);
    bool isKestruneRecoveryVolume() const;
    static bool isKestruneRecoveryVolumeAtMountedPath(const std::string& path);
    bool isKestruneBackupVolume() const;
    static bool isKestruneBackupAtPath(const std::string& path);
    bool userAccessible() const;
    static std::vector<std::shared_ptr<KTMedia>> userVolumes(const std::vector<std::shared_ptr<KTMedia>>& media);
    std::vector<std::shared_ptr<KTMedia>> userAccessibleVolumes();
    std::vector<std::shared_ptr<KTMedia>> reservedVolumes();
    bool isFilesystemPrivate() const;
    bool mountedPrivate() const;
    bool suppressedUI() const;
    void setSuppressedUI(bool suppressed);
    std::uint64_t deviceSize() const;
    std::uint64_t devBlockCount() const;
    std::uint32_t devBlockSize() const;
    std::uint64_t fsBlockCount() const;
    std::uint64_t fsFreeBlockCount() const;
    std::uint32_t fsBlockSize() const;
    std::uint64_t deviceUsedSize() const;
    std::uint64_t usedSize() const;
    KTMediaSpaceInfo space() const;
    void setMountAllowed(bool allowed);

    // --- volumes a copy takes along (media_copying.cpp) -----------------------
    // For a volume with a mountable file system: the EFI partition and the
    // recovery volume of the drives behind it (for the root volume, the EFI
    // partition of the boot drive first), around the volume itself, in the
    // order EFI, volume, recovery. An APFS volume adds the preboot, recovery
    // and VM volumes of its container; an APFS container adds all its
    // volumes. Empty for anything else.
    std::vector<std::shared_ptr<KTMedia>> volumePartitionsForCopying();

    // --- media for a path, boot media (boot_media.cpp) ---------------------------
    // The media of the volume that holds the item at path (of its folder
    // when the item cannot be reached), from the mount table in mountinfo.
    static std::shared_ptr<KTMedia> mediaForPath(const std::string& path, const KTMediaProvider& provider,
                                                 const std::string& mountinfo = "/proc/self/mountinfo");
    // True for a disk image whose image file lies on a volume that is not a
    // media of the provider (a network share, a file system of no disk):
    // the volume holding the image's folder is found in mountinfo.
    bool isDiskImageAttachedFromNetwork(const std::string& mountinfo = "/proc/self/mountinfo");
    // The media the firmware boots the running system from. The firmware's
    // boot entries name no device of the registry, so it is the volume
    // mounted at "/"; for a root on a logical volume (LVM, dm-crypt, md),
    // the volume that holds the boot loader (mounted at "/boot/efi", "/efi"
    // or "/boot") unless that is logical too; else none.
    static std::shared_ptr<KTMedia> nvramBootMedia(const KTMediaProvider& provider);
    // The boot media of the running system, computed on the first call and
    // kept: the media mounted at "/" unless it is a logical volume; for a
    // root on a logical volume, nvramBootMedia when it holds the boot
    // loader (an EFI, Apple_Boot or /boot partition) on a drive of the
    // root's physical backing store.
    static std::shared_ptr<KTMedia> possbileBootMediaForRootMedia(const KTMediaProvider& provider);
    static void forgetBootMediaForTesting();
    // Computes the boot media 150 ms after the first
    // "KTMediaNotificationInitialDiscoveryCompleted" of center, on loop.
    static void observeInitialDiscoveryForBootMedia(ns::NotificationCenter& center,
                                                    const std::shared_ptr<ns::RunLoop>& loop,
                                                    std::weak_ptr<KTMediaProvider> provider);

    // The device number of the volume holding the application, and of the
    // user's home folder; read once, settable for tests.
    static void setApplicationVolumeDevice(std::optional<std::uint64_t> device);
    static void setHomeFolderDevice(std::optional<std::uint64_t> device);

    // --- attributes from the registry (media_attributes.cpp) ---------------------
    // Reads the registry property dictionary of the device into the media.
    void updateProperties(const ns::Dict& properties);
    // Reads the registry entries above the media: parent media, transport,
    // vendor, model and serial number, solid state, optical kind, hidden
    // images, the icon description. A parent media the provider does not
    // know is made by makeParent from its own path (none: the media is read
    // as one without parent media). Answers false, changing nothing, when
    // the service's own properties could not be read (it left the registry).
    using ParentMaker = std::function<std::shared_ptr<KTMedia>(const KTMediaServicePath& parentPath)>;
    bool updateAttributesFromService(const KTMediaServicePath& path, const ParentMaker& makeParent = {});
    ns::Dict iconDescription() const;

    // --- I/O statistics (media_statistics.cpp) -----------------------------------
    // The disk's I/O counters ("Operations (Read)", "Bytes (Write)", ...) from
    // the registry entry that counts them (the provider's
    // statisticsProviderProperties), kept under "Statistics" in the value
    // store and read again at most once a second (ns::Clock::processDefault's
    // wall time). A media that is not ejectable also gets
    // "KTMediaTimeAttached": the system's boot time. "__cdate" is the moment
    // the cached copy expires. None when the provider has no such entry.
    std::optional<ns::Dict> ioStatistics();
    // The system's boot time, read once per process from /proc/stat.
    static std::optional<ns::Date> systemBootTime();

    // The custom icon of the mounted volume: when its root folder shows a
    // custom icon (base/volume_icon.h) and holds ".VolumeIcon.icns", that
    // file's path becomes the media's icon and the custom-icon flag is set;
    // true then. Otherwise false and nothing changes. A mount loads it, the
    // unmount drops it again.
    bool loadCustomVolumeIcon();
    // Records a mount (a record) or an unmount (none).
    void setIsMounted(const std::optional<KTMediaMountRecord>& record);

private:
    bool flag(KTMediaFlag f) const { return anyFlag(KTMediaFlagMask(f)); }
    bool anyFlag(std::uint64_t mask) const { return (attr_flags() & mask) != 0; }
    std::uint32_t volCaps() const;
    std::string keyText(bool ownProgenitor);
    bool anyOf(const std::vector<std::shared_ptr<KTMedia>>& media, bool (KTMedia::*test)() const);

    const std::string bsdName_;
    const std::weak_ptr<KTMediaProvider> provider_;
    std::atomic<std::uint32_t> transport_{0};
    std::atomic<std::uint32_t> opticalType_{kKTMediaOpticalNone};
    mutable std::shared_timed_mutex lock_;
    KTMediaFields f_;
};

// Stands for a media where the user interface needs an object of its own:
// hash, description and the value store answer from the proxied media,
// every other call goes to it through ->, and a proxy is equal to another
// proxy or to a media when the media it stands for are equal.
class KTMediaProxy {
public:
    explicit KTMediaProxy(std::shared_ptr<KTMedia> media = nullptr) : media_(std::move(media)) {}

    std::shared_ptr<KTMedia> proxiedObject() const
    {
        std::lock_guard guard(mutex_);
        return media_;
    }
    void setProxiedObject(std::shared_ptr<KTMedia> media)
    {
        std::lock_guard guard(mutex_);
        media_ = std::move(media);
    }
    // The proxied media; it must be set.
    std::shared_ptr<KTMedia> operator->() const;

    std::size_t hash() const;
    std::string description() const;
    ns::Value valueForKey(std::string_view key) const;
    void setValueForKey(ns::Value value, std::string key);
    bool isEqual(const KTMediaProxy& other) const;
    bool isEqual(const KTMedia& media) const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<KTMedia> media_;
};

// Orders media for display: a strict weak ordering for std::sort.
struct KTMediaDisplayOrder {
    bool operator()(const std::shared_ptr<KTMedia>& a, const std::shared_ptr<KTMedia>& b) const
    {
        return a->compare(*b) < 0;
    }
};

// Orders whole disks for the drive list, a strict weak ordering: disks that
// hold the running system ("/" or the application's volume) come first,
// among them the one whose volume is "/" itself, then one that holds "/"
// below it; then the smaller transport location (internal before external
// before virtual); then compare(). Each call reads the disks' mount state.
struct VLMediaDisplayOrder {
    // -1, 0, 1.
    static int compare(KTMedia& a, KTMedia& b);
    bool operator()(const std::shared_ptr<KTMedia>& a, const std::shared_ptr<KTMedia>& b) const
    {
        return compare(*a, *b) < 0;
    }
    // Sorts disks in this order, reading each disk's state once.
    static void sort(std::vector<std::shared_ptr<KTMedia>>& disks);
};

// By size, larger first / smaller first (-1, 0, 1); equal sizes compare equal.
int KTMediaSizeDescendingComparator(const KTMedia& a, const KTMedia& b);
int KTMediaSizeAscendingComparator(const KTMedia& a, const KTMedia& b);
