// Filling a media from the device registry's property dictionary and from
// the mounted file system's record.
#include <algorithm>
#include <array>
#include <cctype>

#include <sys/stat.h>

#include "base/volume_icon.h"
#include "media/media.h"
#include "media/media_notifications.h"
#include "media/media_trace.h"
#include "media/text_compare.h"

namespace {

// Partition types that hold no file system to mount: maps, boot, driver and
// RAID partitions, APFS and CoreStorage stores, swap.
constexpr std::array<std::string_view, 16> kNotMountableTypes = {
    "024DEE41-33E7-11D3-9D69-0008C781F39F", "E3C9E316-0B5C-4DB8-817D-F92DF00215AE",
    "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F",
    "8DA63339-0007-60C0-C436-083AC8230908", "4A6F7572-6E61-11AA-AA11-00306543ECAC",
    "52414944-0000-11AA-AA11-00306543ECAC", "52414944-5F4F-11AA-AA11-00306543ECAC",
    "426F6F74-0000-11AA-AA11-00306543ECAC", "5361644D-6163-11AA-AA11-00306543ECAC",
    "53746F72-6167-11AA-AA11-00306543ECAC", "7C3457EF-0000-11AA-AA11-00306543ECAC",
    "EF57347C-0000-11AA-AA11-00306543ECAC", "B6FA30DA-92D2-4A9A-96F1-871EC6486200",
    "2E313465-19B9-463F-8126-8A7993773801", "FA709C7E-65B1-4593-BFD5-E71D61DE9B02",
};

// Each word may stand anywhere in the text, with case respected, so "Apple_partition_map" is
// caught by "partition" and "Apple_Driver43" by "Driver". The list above needs the whole string to
// match.
constexpr std::array<std::string_view, 8> kNotMountableWords = {
    "partition", "Boot", "Driver", "Patches", "CD_DA", "Apple_Boot", "Apple_RAID", "Apple_Boot_RAID",
};

constexpr char kAPFSVolumeType[] = "41504653-0000-11AA-AA11-00306543ECAC";
constexpr char kAPFSStoreType[] = "7C3457EF-0000-11AA-AA11-00306543ECAC";
constexpr char kAPFSContainerType[] = "EF57347C-0000-11AA-AA11-00306543ECAC";
constexpr char kCoreStorageType[] = "53746F72-6167-11AA-AA11-00306543ECAC";

// The comparison is exact and case-sensitive, so a GUID has to arrive in upper case to be found.
bool isNotMountableType(std::string_view type)
{
    return std::find(kNotMountableTypes.begin(), kNotMountableTypes.end(), type) != kNotMountableTypes.end();
}

bool containsNotMountableWord(std::string_view type)
{
    return std::any_of(kNotMountableWords.begin(), kNotMountableWords.end(),
                       [&](std::string_view word) { return type.find(word) != std::string_view::npos; });
}

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> set)
{
    return std::find(set.begin(), set.end(), value) != set.end();
}


}  // namespace

// Rebuilds the media from the dictionary under one exclusive hold of lock_, so that another holder
// of the lock sees the old set of fields or the new one and no mixture. It runs again when a known
// disk is refreshed, so stale values have to be cleared as well as new ones set.
void KTMedia::updateProperties(const ns::Dict& p)
{
    // The role names are read before the lock: an unknown one is traced.
    std::optional<std::uint32_t> roles;
    if (const ns::Array* array = p["Role"].arrayPtr())
        roles = KTMediaAPFSRolesFromArray(*array);

    std::unique_lock guard(lock_);
    KTMediaFields& f = f_;
    f.e_media = p;
    // The registry changed: the S.M.A.R.T. entry is looked up again.
    f.e_smartService.reset();
    f.e_size = p["Size"].uint64().value_or(0);
    f.e_devBlockSize = static_cast<std::uint32_t>(p["Preferred Block Size"].uint64().value_or(0));
    opticalType_.store(kKTMediaOpticalNone);

    // Further down notMountable and undeterminedContent are only ever switched on, so without this
    // reset a disk that was repartitioned would keep the verdict of its former content.
    for (KTMediaFlag flag : {KTMediaFlag::ejectable, KTMediaFlag::mediaWritable, KTMediaFlag::wholeDisk,
                             KTMediaFlag::leaf, KTMediaFlag::notMountable, KTMediaFlag::undeterminedContent})
        f.set(flag, false);
    f.set(KTMediaFlag::ejectable, p["Ejectable"].boolean().value_or(false));
    f.set(KTMediaFlag::mediaWritable, p["Writable"].boolean().value_or(false));
    f.set(KTMediaFlag::wholeDisk, p["Whole"].boolean().value_or(false));
    f.set(KTMediaFlag::leaf, p["Leaf"].boolean().value_or(false));

    const std::optional<std::string> content = p.string("Content");
    std::string type = content.value_or("");
    // A missing Content is as final as a listed type: the media is not mountable and the hint is
    // not consulted. Only a Content that is present but empty hands the decision to the hint.
    if (!content || isNotMountableType(*content) || containsNotMountableWord(*content)) {
        f.set(KTMediaFlag::notMountable, true);
    } else if (content->empty()) {
        const std::optional<std::string> hint = p.string("Content Hint");
        if (hint && hint->empty()) {
            // Content and hint are both present and empty, so the dictionary says nothing of the
            // content. The file system type recorded so far then decides whether the media stays
            // mountable.
            f.set(KTMediaFlag::undeterminedContent, true);
            if (f.e_fsType >= kKTMediaFSTypeUnknown)
                f.set(KTMediaFlag::notMountable, true);
        } else if (!hint || isNotMountableType(*hint) || hint->find("partition") != std::string::npos) {
            // The hint is tested against the type list and the one word "partition", not against
            // the whole word list. "Apple_Boot" as a hint therefore leaves the media mountable,
            // while the same text in Content does not.
            f.set(KTMediaFlag::notMountable, true);
        }
        // From here on the hint stands in for the empty Content, so the type tests below work on
        // whichever of the two was filled.
        type = hint.value_or("");
    }

    // The three types tested here are all in kNotMountableTypes, so the flag is already set when
    // one of them was found above. It is sampled before the roles below can set it for another
    // reason.
    const bool notMountable = f.has(KTMediaFlag::notMountable);
    f.set(KTMediaFlag::coreStoragePhysical, notMountable && type == kCoreStorageType);
    f.set(KTMediaFlag::apfsContainer, notMountable && type == kAPFSContainerType);
    f.set(KTMediaFlag::apfsStore, notMountable && type == kAPFSStoreType);

    // The APFS volume type is not in the list of unmountable types, so such a volume stays
    // mountable unless its role says otherwise. Its file system type is known here without any
    // mount.
    if (type == kAPFSVolumeType) {
        f.set(KTMediaFlag::apfsVolume, true);
        f.set(KTMediaFlag::restricted, true);
        f.e_fsType = kKTMediaFSTypeAPFS;
    } else {
        f.set(KTMediaFlag::apfsVolume, false);
        f.set(KTMediaFlag::restricted, false);
        // Only an APFS type left from an earlier dictionary is withdrawn. A type recorded by a
        // mount, such as ext3, survives the refresh.
        if (f.e_fsType == kKTMediaFSTypeAPFS)
            f.e_fsType = kKTMediaFSTypeUnknown;
    }

    // Membership and SoftRAID are separate flags: the type starting FA709C7E is in both lists and
    // sets both, "Apple_RAID" sets raidMember alone.
    f.set(KTMediaFlag::raidMember, isOneOf(type, {"52414944-0000-11AA-AA11-00306543ECAC",
                                                  "52414944-5F4F-11AA-AA11-00306543ECAC", "Apple_RAID",
                                                  "Apple_Boot_RAID", "FA709C7E-65B1-4593-BFD5-E71D61DE9B02"}));
    f.set(KTMediaFlag::softRAID, isOneOf(type, {"B6FA30DA-92D2-4A9A-96F1-871EC6486200",
                                                "2E313465-19B9-463F-8126-8A7993773801",
                                                "FA709C7E-65B1-4593-BFD5-E71D61DE9B02"}));

    // The value may come as a number or as a boolean, and zero counts as no RAID. RAID is tested
    // before CoreStorage, and both file the UUID under the same key, so a media holds one such
    // UUID at a time.
    if (const ns::Value& raid = p["RAID"]; (raid.isInteger() || raid.isBoolean()) && raid.int64Value() > 0) {
        f.set(KTMediaFlag::raidSet, true);
        if (auto uuid = p.string("UUID"))
            f.e_values.set(kKTMediaRAIDUUIDKey, *uuid);
        if (p.contains("SoftRAID Volume ID"))
            f.set(KTMediaFlag::softRAID, true);
    } else if (p["CoreStorage"].boolean().value_or(false)) {
        f.set(KTMediaFlag::coreStorageLogical, true);
        if (auto uuid = p.string("UUID"))
            f.e_values.set(kKTMediaRAIDUUIDKey, *uuid);
        if (auto group = p.string("CoreStorage LVG UUID"))
            f.e_values.set(kKTMediaCoreStorageLVGKey, *group);
    } else {
        f.set(KTMediaFlag::raidSet, false);
        f.e_values.remove(kKTMediaRAIDUUIDKey);
    }

    f.set(KTMediaFlag::encrypted, p["Encrypted"].boolean().value_or(false));
    f.set(KTMediaFlag::caseSensitive, p["CaseSensitive"].boolean().value_or(false));

    if (roles) {
        struct RoleFlag {
            std::uint32_t bit;
            KTMediaFlag flag;
            bool notMountable;
        };
        // The last column marks roles whose volumes are not to be mounted. A volume with the
        // PreBoot bit thus becomes unmountable here although its APFS type had passed the tests
        // above.
        constexpr RoleFlag kRoleFlags[] = {
            {KTMediaRoleBits::PreBoot, KTMediaFlag::rolePreBoot, true},
            {KTMediaRoleBits::Recovery, KTMediaFlag::roleRecovery, true},
            {KTMediaRoleBits::VM, KTMediaFlag::roleVM, false},
            {KTMediaRoleBits::System, KTMediaFlag::roleSystem, false},
            {KTMediaRoleBits::Data, KTMediaFlag::roleData, false},
            {KTMediaRoleBits::Update, KTMediaFlag::roleUpdate, true},
        };
        for (const RoleFlag& r : kRoleFlags) {
            if (*roles & r.bit) {
                f.set(r.flag, true);
                if (r.notMountable)
                    f.set(KTMediaFlag::notMountable, true);
            }
        }
    } else {
        // Without a Role array all role flags go at once through the mask, so none outlives the
        // dictionary that named it.
        f.e_attributeFlags &= ~kKTMediaRoleMask;
    }

    // Accepts a boolean or the text "Yes" in any case; a missing value or any other text means not
    // sealed.
    const ns::Value& sealed = p["Sealed"];
    if (auto b = sealed.boolean())
        f.set(KTMediaFlag::sealed, *b);
    else
        f.set(KTMediaFlag::sealed, sealed.isString() && KTMediaText::equalsIgnoringCase(*sealed.stringPtr(), "Yes"));

    f.set(KTMediaFlag::incompatible, p.string("Status") == std::optional<std::string>("Incompatible"));

    // A missing or empty UUID leaves the one already known in place.
    if (auto uuid = p.string("UUID"); uuid && !uuid->empty())
        f.e_uuid = *uuid;
}

// The file checks run before lock_ is taken, so a slow volume does not hold up other users of the
// media. The caller must not hold lock_ either, since it is taken here for the two writes.
bool KTMedia::loadCustomVolumeIcon()
{
    const auto root = mountURL();
    if (!root || !NSFileManager::itemHasCustomIcon(*root))
        return false;
    const std::string file = *root + KTVolumeIconFileName;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    std::unique_lock guard(lock_);
    f_.e_icon = file;
    f_.set(KTMediaFlag::customIcon, true);
    return true;
}

// A record means mounted and its absence means unmounted. Repeated calls with a record refresh
// type, sizes and mount point, but the icon lookup and the notice belong to the change from
// unmounted to mounted.
void KTMedia::setIsMounted(const std::optional<KTMediaMountRecord>& record)
{
    if (record) {
        KTMediaFSType type = KTMediaFSTypeForMountTypeName(record->fsTypeName);
        if (type == kKTMediaFSTypeUnknown && record->fsTypeName != "Unknown")
            KTMediaTrace(5, "Unknown filesystem '%s'", record->fsTypeName);
        bool wasMounted = false;
        {
            std::unique_lock guard(lock_);
            KTMediaFields& f = f_;
            // The old state is read under the same lock that sets the new one, so of two
            // simultaneous calls just one finds the media unmounted and posts the notice.
            wasMounted = f.has(KTMediaFlag::mounted);
            f.e_fsType = type;
            f.set(KTMediaFlag::mounted, true);
            // "CD_DA" content made the disc unmountable in updateProperties; being mounted
            // overrules that.
            if (type == kKTMediaFSTypeCDAudio)
                f.set(KTMediaFlag::notMountable, false);
            if (record->readOnly)
                f.set(KTMediaFlag::volumeWritable, false);
            else if (f.has(KTMediaFlag::mediaWritable))
                f.set(KTMediaFlag::volumeWritable, true);
            if (!record->ignoreOwnership)
                f.set(KTMediaFlag::permissions, true);
            f.e_fsBlockSize = record->blockSize;
            f.e_blockCount = record->blocks;
            // The file system's size replaces the registry's while mounted. With 4096-byte blocks,
            // 2,000,000 of them make 8,192,000,000 bytes, more than 32 bits hold, hence the
            // widening before the product.
            f.e_size = static_cast<std::uint64_t>(record->blockSize) * record->blocks;
            f.e_blockAvail = record->blocksAvailable;
            f.e_blockFree = record->blocksFree;
            f.e_where = record->mountPoint;
        }
        if (!wasMounted)
            loadCustomVolumeIcon();
        // The volume's name, counts and free blocks as the mounted file
        // system has them now.
        fsInfoUsingCache(false);
        // The type was just written as ext2 from the record, so this correction is repeated at
        // each call for a journaled volume.
        if (type == kKTMediaFSTypeExt2 && hasJournal())
            modify([](KTMediaFields& f) { f.e_fsType = kKTMediaFSTypeExt3; });
        // Posted last and without the lock, when icon, name and counts are already in place for
        // the observers.
        if (!wasMounted)
            KTPostMediaNotification(kKTMediaNotificationMounted, shared_from_this());
        return;
    }

    {
        std::unique_lock guard(lock_);
        KTMediaFields& f = f_;
        // An unmount reported twice ends here, with no second notice.
        if (!f.has(KTMediaFlag::mounted))
            return;
        f.set(KTMediaFlag::mounted, false);
        f.set(KTMediaFlag::permissions, false);
        f.e_fsBlockSize = 0;
        f.e_blockCount = 0;
        f.e_blockAvail = 0;
        f.e_blockFree = 0;
        f.e_lastFSUpdate = 0;
        // The size of the device comes back from the dictionary kept by updateProperties, since
        // the file system's figure no longer applies.
        f.e_size = f.e_media["Size"].uint64().value_or(0);
        f.e_where.clear();
        f.set(KTMediaFlag::volumeWritable, false);
        // Only an icon taken from the volume goes away with it; an icon set otherwise is kept.
        if (f.has(KTMediaFlag::customIcon)) {
            f.set(KTMediaFlag::customIcon, false);
            f.e_icon.clear();
        }
    }
    // The name the volume has while it is not mounted.
    fsInfoUsingCache(false);
    KTPostMediaNotification(kKTMediaNotificationUnmounted, shared_from_this());
}
