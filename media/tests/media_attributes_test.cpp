/*
 * Feeds KTMedia objects with registry dictionaries and mount records and checks the flags, types,
 * sizes, icons and notifications that follow. Properties enter through initWithIORegProperties or
 * updateProperties, and mounts through setIsMounted, where nullopt means unmounted. Several tests
 * update one object twice, because what an update clears, keeps or adds to depends on the state
 * left by the one before. Tests that look at notifications give the media the harness's table and
 * drain the harness before they read what was seen.
 */
#include <gtest/gtest.h>

#include "base/tests/trace_capture.h"
#include "media/media.h"
#include "base/volume_icon.h"
#include "media/tests/media_test_support.h"
#include "testing/scratch_dir.h"

namespace {

using media_test::makeMedia;

// With a table the media is both created with it and added to it; with the default null it stands
// alone, which is enough for a test that only reads attributes.
std::shared_ptr<KTMedia> fromRegistry(const ns::Dict& properties, const std::shared_ptr<KTMediaTable>& table = {})
{
    auto media = KTMedia::initWithIORegProperties(properties, table);
    if (table)
        table->add(media);
    return media;
}

// The masked value is converted to bool as a whole, so a flag in the upper half of the 64 bits
// counts as well.
bool has(const std::shared_ptr<KTMedia>& m, KTMediaFlag flag) { return m->attr_flags() & KTMediaFlagMask(flag); }

TEST(MediaAttributes, CreationFromRegistryProperties)
{
    auto m = fromRegistry(ns::Dict{{"BSD Name", "sda"},
                                   {"Size", std::uint64_t{500107862016}},
                                   {"Preferred Block Size", 512},
                                   {"Whole", true},
                                   {"Leaf", false},
                                   {"Writable", true},
                                   {"Ejectable", false},
                                   {"Content", "GUID_partition_scheme"},
                                   {"UUID", "9C7E1A56-7A3B-4F7C-8E55-6C1C2C1F0A00"}});
    // This size does not fit in 32 bits, so a narrowing anywhere on the way from the dictionary to
    // size() would show here.
    EXPECT_EQ(m->bsdName(), "sda");
    EXPECT_EQ(m->size(), 500107862016u);
    EXPECT_EQ(m->devBlockSize(), 512u);
    EXPECT_EQ(m->fsType(), kKTMediaFSTypeUnknown);
    EXPECT_EQ(m->opticalMediaType(), 0x7fffu);
    EXPECT_EQ(m->uuidString(), "9C7E1A56-7A3B-4F7C-8E55-6C1C2C1F0A00");
    // The flags are compared as a whole, so one flag too many fails as surely as one missing. The
    // first two come with no property of their own in the dictionary, and notMountable follows
    // from the partition map in Content.
    const std::uint64_t expected =
        KTMediaFlagMask(KTMediaFlag::usesDiskArbitration, KTMediaFlag::attributeList, KTMediaFlag::wholeDisk,
                        KTMediaFlag::mediaWritable, KTMediaFlag::notMountable);
    EXPECT_EQ(m->attr_flags(), expected) << std::hex << m->attr_flags();
}

// A Content that is not empty decides alone: maps, EFI, swap and CD audio cannot be mounted. An
// empty one passes the question to Content Hint. If the hint is empty too, the content is
// undetermined and the known file system type decides: 4 may be mounted, 0x7fff may not. An empty
// Content with no hint at all is not mountable even with type 4, and is not undetermined.
TEST(MediaAttributes, MountabilityFromContentAndHint)
{
    struct Case {
        const char* what;
        ns::Dict properties;
        KTMediaFSType typeBefore;
        bool notMountable, undetermined;
    } cases[] = {
        {"HFS partition type", ns::Dict{{"Content", "48465300-0000-11AA-AA11-00306543ECAC"}}, 0x7fff, false, false},
        {"Linux data partition", ns::Dict{{"Content", "0FC63DAF-8483-4772-8E79-3D69D8477DE4"}}, 0x7fff, false,
         false},
        {"Apple_Free", ns::Dict{{"Content", "Apple_Free"}}, 0x7fff, false, false},
        {"no Content", ns::Dict{}, 0x7fff, true, false},
        {"EFI", ns::Dict{{"Content", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"}}, 0x7fff, true, false},
        {"Linux swap", ns::Dict{{"Content", "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"}}, 0x7fff, true, false},
        {"partition map", ns::Dict{{"Content", "GUID_partition_scheme"}}, 0x7fff, true, false},
        {"CD audio", ns::Dict{{"Content", "CD_DA"}}, 0x7fff, true, false},
        {"empty content and hint, no type", ns::Dict{{"Content", ""}, {"Content Hint", ""}}, 0x7fff, true, true},
        {"empty content and hint, typed", ns::Dict{{"Content", ""}, {"Content Hint", ""}}, 4, false, true},
        {"empty content, no hint", ns::Dict{{"Content", ""}}, 4, true, false},
        {"empty content, map hint", ns::Dict{{"Content", ""}, {"Content Hint", "FDisk_partition_scheme"}}, 4, true,
         false},
        {"empty content, data hint", ns::Dict{{"Content", ""}, {"Content Hint", "Linux_Data"}}, 4, false, false},
        // A whole disk without a table, named by the file system on it.
        {"whole-disk ext4", ns::Dict{{"Whole", true}, {"Content", "ext4"}, {"Content Hint", "ext4"}}, 0x7fff, false,
         false},
        {"whole-disk LUKS", ns::Dict{{"Whole", true}, {"Content", "crypto_LUKS"}, {"Content Hint", "crypto_LUKS"}},
         0x7fff, false, false},
    };
    for (const Case& c : cases) {
        // The type has to be in place before updateProperties runs, since the update reads it when
        // content and hint are both empty. A new media for each row keeps flags of one row out of
        // the next.
        auto m = makeMedia("sdb1", nullptr, [&](KTMediaFields& f) { f.e_fsType = c.typeBefore; });
        m->updateProperties(c.properties);
        EXPECT_EQ(has(m, KTMediaFlag::notMountable), c.notMountable) << c.what;
        EXPECT_EQ(has(m, KTMediaFlag::undeterminedContent), c.undetermined) << c.what;
    }
}

TEST(MediaAttributes, APFSAndStoreKinds)
{
    auto m = makeMedia("nvme0n1p2v1", nullptr);
    m->updateProperties(ns::Dict{{"Content", "41504653-0000-11AA-AA11-00306543ECAC"}});
    EXPECT_EQ(m->fsType(), kKTMediaFSTypeAPFS);
    EXPECT_TRUE(has(m, KTMediaFlag::apfsVolume));
    EXPECT_TRUE(m->restrictedDevice());
    // The same media is used again to show that the type, the flag and the restriction taken from
    // the APFS content are withdrawn. The type goes back to unknown and not to HFS, although the
    // new content is an HFS partition type.
    m->updateProperties(ns::Dict{{"Content", "48465300-0000-11AA-AA11-00306543ECAC"}});
    EXPECT_EQ(m->fsType(), kKTMediaFSTypeUnknown);
    EXPECT_FALSE(has(m, KTMediaFlag::apfsVolume));
    EXPECT_FALSE(m->restrictedDevice());

    // The first two GUIDs differ only in the byte order of their first group, EF57347C against
    // 7C3457EF, yet must set different flags; mixing them up would take a container for a store.
    struct Store {
        const char* content;
        KTMediaFlag flag;
    } stores[] = {
        {"EF57347C-0000-11AA-AA11-00306543ECAC", KTMediaFlag::apfsContainer},
        {"7C3457EF-0000-11AA-AA11-00306543ECAC", KTMediaFlag::apfsStore},
        {"53746F72-6167-11AA-AA11-00306543ECAC", KTMediaFlag::coreStoragePhysical},
    };
    for (const Store& s : stores) {
        auto store = makeMedia("sdc2", nullptr);
        store->updateProperties(ns::Dict{{"Content", s.content}});
        EXPECT_TRUE(has(store, KTMediaFlag::notMountable)) << s.content;
        EXPECT_TRUE(has(store, s.flag)) << s.content;
        // Ordinary Linux data content on the same media must take the kind flag away again, so the
        // flag follows the latest Content.
        store->updateProperties(ns::Dict{{"Content", "0FC63DAF-8483-4772-8E79-3D69D8477DE4"}});
        EXPECT_FALSE(has(store, s.flag)) << s.content;
    }

    auto raid = makeMedia("sdd1", nullptr);
    raid->updateProperties(ns::Dict{{"Content", "52414944-0000-11AA-AA11-00306543ECAC"}});
    EXPECT_TRUE(raid->isRAIDMember());
    auto soft = makeMedia("sdd2", nullptr);
    soft->updateProperties(ns::Dict{{"Content", "B6FA30DA-92D2-4A9A-96F1-871EC6486200"}});
    EXPECT_TRUE(has(soft, KTMediaFlag::softRAID));
    // A software RAID partition has a flag of its own and does not count as a RAID member, unlike
    // the partition type tested just above.
    EXPECT_FALSE(has(soft, KTMediaFlag::raidMember));
}

TEST(MediaAttributes, RolesSealingStatusAndSets)
{
    kt_test::trace_capture capture;
    struct Case {
        const char* what;
        // The rows carry the neutral Content x because a media without Content is not mountable in
        // any case, which would hide what the role does. PreBoot and Update make a volume not
        // mountable; Data and System do not.
        ns::Dict properties;
        // What APFSRoles() returns. Update is expected as 0 here since that role shows only as the
        // flag roleUpdate, and a Role that is no array gives no roles.
        std::uint32_t roles;
        bool notMountable, sealed, incompatible;
    } cases[] = {
        {"PreBoot", ns::Dict{{"Content", "x"}, {"Role", ns::Array{"PreBoot"}}}, KTMediaAPFSRolePreBoot, true, false,
         false},
        {"Data", ns::Dict{{"Content", "x"}, {"Role", ns::Array{"Data"}}}, KTMediaAPFSRoleData, false, false, false},
        {"System sealed", ns::Dict{{"Content", "x"}, {"Role", ns::Array{"System"}}, {"Sealed", "yes"}},
         KTMediaAPFSRoleSystem, false, true, false},
        {"sealed flag", ns::Dict{{"Content", "x"}, {"Sealed", true}}, 0, false, true, false},
        {"not sealed", ns::Dict{{"Content", "x"}, {"Sealed", "No"}}, 0, false, false, false},
        {"Update", ns::Dict{{"Content", "x"}, {"Role", ns::Array{"Update", "Bogus"}}}, 0, true, false, false},
        {"incompatible", ns::Dict{{"Content", "x"}, {"Status", "Incompatible"}}, 0, false, false, true},
        {"role not an array", ns::Dict{{"Content", "x"}, {"Role", "System"}}, 0, false, false, false},
    };
    for (const Case& c : cases) {
        auto m = makeMedia("sde1", nullptr);
        m->updateProperties(c.properties);
        EXPECT_EQ(m->APFSRoles(), c.roles) << c.what;
        EXPECT_EQ(has(m, KTMediaFlag::notMountable), c.notMountable) << c.what;
        EXPECT_EQ(has(m, KTMediaFlag::sealed), c.sealed) << c.what;
        EXPECT_EQ(has(m, KTMediaFlag::incompatible), c.incompatible) << c.what;
    }
    // A later role list adds its roles and leaves the others; no list clears all.
    auto m = makeMedia("sde2", nullptr);
    m->updateProperties(ns::Dict{{"Content", "x"}, {"Role", ns::Array{"Update"}}});
    m->updateProperties(ns::Dict{{"Content", "x"}, {"Role", ns::Array{"Data"}}});
    // Both roles are set at this point, but APFSRoles() leaves Update out, so the flag has to be
    // asked for separately.
    EXPECT_EQ(m->APFSRoles(), KTMediaAPFSRoleData);
    EXPECT_TRUE(has(m, KTMediaFlag::roleUpdate));
    m->updateProperties(ns::Dict{{"Content", "x"}});
    EXPECT_EQ(m->attr_flags() & kKTMediaRoleMask, 0u);
    int unknown = 0;
    // The format is compared first, so texts.at(0) is reached only for records of the role
    // message. Bogus stands in one row, and one update must trace it once.
    for (const auto& r : capture.records(101))
        unknown += r.format == "unknown APFS role: %s" && r.texts.at(0) == "Bogus";
    EXPECT_EQ(unknown, 1);

    auto set = makeMedia("md0", nullptr);
    set->updateProperties(ns::Dict{{"Content", "x"}, {"RAID", 2}, {"UUID", "R-1"}, {"SoftRAID Volume ID", 7}});
    EXPECT_TRUE(has(set, KTMediaFlag::raidSet));
    EXPECT_TRUE(has(set, KTMediaFlag::softRAID));
    EXPECT_TRUE(set->isLogicalVolume());
    EXPECT_EQ(set->valueForKey(kKTMediaRAIDUUIDKey).stringValue(), "R-1");
    // RAID 0 withdraws what RAID 2 set: the set flag and the RAID UUID, which was taken from the
    // UUID property R-1.
    set->updateProperties(ns::Dict{{"Content", "x"}, {"RAID", 0}});
    EXPECT_FALSE(has(set, KTMediaFlag::raidSet));
    EXPECT_TRUE(set->valueForKey(kKTMediaRAIDUUIDKey).isNull());

    auto cs = makeMedia("dm-2", nullptr);
    cs->updateProperties(ns::Dict{{"Content", "x"}, {"CoreStorage", true}, {"UUID", "L-1"},
                                  {"CoreStorage LVG UUID", "G-1"}, {"Encrypted", true}, {"CaseSensitive", true}});
    EXPECT_TRUE(has(cs, KTMediaFlag::coreStorageLogical));
    EXPECT_EQ(cs->valueForKey(kKTMediaCoreStorageLVGKey).stringValue(), "G-1");
    EXPECT_TRUE(cs->isEncrypted());
    EXPECT_TRUE(cs->isCaseSensitive());
    // Keys left out of an update do not all act alike: without Encrypted the media is no longer
    // encrypted, while CoreStorage stays set.
    cs->updateProperties(ns::Dict{{"Content", "x"}, {"UUID", ""}});
    EXPECT_TRUE(has(cs, KTMediaFlag::coreStorageLogical)) << "never cleared here";
    EXPECT_FALSE(cs->isEncrypted());
    EXPECT_EQ(cs->uuidString(), "L-1") << "an empty UUID keeps the old one";
}

TEST(MediaAttributes, MountAndUnmount)
{
    media_test::PosterHarness h;
    kt_test::trace_capture capture;
    auto m = fromRegistry(ns::Dict{{"BSD Name", "sdf1"}, {"Size", 1'000'000}, {"Writable", true},
                                   {"Content", "0FC63DAF-8483-4772-8E79-3D69D8477DE4"}},
                          h.table);
    // The first flag marks the mount read-only and the second switches permissions off, as the
    // table further down shows. The two numbers after them are the block size and the block count.
    KTMediaMountRecord ext4{"ext4", "/media/data", false, false, 4096, 200, 150, 160};
    m->setIsMounted(ext4);
    // Repeated on purpose: only the change from unmounted to mounted may post a notification, so a
    // refresh with the same record stays silent.
    m->setIsMounted(ext4);
    EXPECT_TRUE(m->isMounted());
    EXPECT_EQ(m->fsType(), kKTMediaFSTypeExt4);
    EXPECT_EQ(m->mountPoint(), "/media/data");
    // While mounted, the size is that of the file system, 4096 * 200 = 819200 bytes, and not the
    // 1000000 of the registry, which returns at unmount.
    EXPECT_EQ(m->size(), 4096u * 200);
    EXPECT_EQ(m->blockSize(), 4096u);
    EXPECT_EQ(m->blockCount(), 200u);
    EXPECT_TRUE(m->isWritable());
    EXPECT_TRUE(m->hasPermissions());
    // Notifications are looked at only after the queue is drained. The list is not emptied in
    // between, so the unmount below is expected as the second entry.
    h.drain();
    ASSERT_EQ(h.seen.size(), 1u) << "one notification for the change to mounted";
    EXPECT_EQ(h.seen[0].name, kKTMediaNotificationMounted);

    m->setIsMounted(std::nullopt);
    m->setIsMounted(std::nullopt);
    EXPECT_FALSE(m->isMounted());
    EXPECT_EQ(m->mountPoint(), "");
    EXPECT_EQ(m->size(), 1'000'000u);
    EXPECT_EQ(m->blockCount(), 0u) << "no device block size in the registry";
    EXPECT_FALSE(m->hasPermissions());
    h.drain();
    ASSERT_EQ(h.seen.size(), 2u);
    EXPECT_EQ(h.seen[1].name, kKTMediaNotificationUnmounted);

    struct Case {
        KTMediaMountRecord record;
        // Bit 0x8 turns a mount reported as ext2 into Ext3; the same record with 0 stays Ext2.
        std::uint32_t volCaps;
        KTMediaFSType type;
        bool writable, permissions;
    } cases[] = {
        {{"vfat", "/m", true, false, 512, 1, 1, 1}, 0, kKTMediaFSTypeFAT, false, true},
        {{"hfsplus", "/m", false, true, 4096, 1, 1, 1}, 0, kKTMediaFSTypeHFSPlus, true, false},
        {{"ext2", "/m", false, false, 1024, 1, 1, 1}, 0x8, kKTMediaFSTypeExt3, true, true},
        {{"ext2", "/m", false, false, 1024, 1, 1, 1}, 0, kKTMediaFSTypeExt2, true, true},
        {{"fuse.sshfs", "/m", false, false, 4096, 1, 1, 1}, 0, kKTMediaFSTypeUnknown, true, true},
    };
    for (const Case& c : cases) {
        auto v = makeMedia("sdg1", nullptr, [&](KTMediaFields& f) {
            // The media is writable in every row, so a difference in isWritable() can only come
            // from the mount record, as in the read-only vfat row.
            f.set(KTMediaFlag::mediaWritable, true);
            f.e_volCaps = c.volCaps;
        });
        v->setIsMounted(c.record);
        EXPECT_EQ(v->fsType(), c.type) << c.record.fsTypeName;
        EXPECT_EQ(v->isWritable(), c.writable) << c.record.fsTypeName;
        EXPECT_EQ(v->hasPermissions(), c.permissions) << c.record.fsTypeName;
    }
    // Counted over the whole test: only fuse.sshfs has no type of its own, and it is mounted once.
    int unknown = 0;
    for (const auto& r : capture.records(101))
        unknown += r.format == "Unknown filesystem '%s'" && r.level == 5 && r.texts.at(0) == "fuse.sshfs";
    EXPECT_EQ(unknown, 1);

    auto cd = makeMedia("sr0", nullptr, [](KTMediaFields& f) { f.set(KTMediaFlag::notMountable, true); });
    // A mount proves the media mountable: canMount() holds afterwards although notMountable was
    // set beforehand.
    cd->setIsMounted(KTMediaMountRecord{"cddafs", "/cd", true, false, 2352, 1, 0, 0});
    EXPECT_TRUE(cd->canMount());
}

// A custom icon needs two things on the mount point: the flag in the folder's extended attributes
// and the file .VolumeIcon.icns. The three folders have both, only the flag and only the file, and
// just the first may change the icon.
TEST(MediaAttributes, AMountedVolumesCustomIconIsShownUntilItUnmounts)
{
    velmora_test::ScratchDir dir("media-custom-icon");
    const std::string withIcon = dir.path() + "/Backup";
    const std::string flagOnly = dir.path() + "/Flagged";
    const std::string fileOnly = dir.path() + "/Plain";
    const std::string icns = dir.write("source.icns", "icns data");
    // Writing a file below each name brings the folder into being, which the icon calls need.
    dir.write("Backup/.keep", "");
    dir.write("Flagged/.keep", "");
    dir.write("Plain/.VolumeIcon.icns", "icns data");
    // This first call also finds out whether extended attributes work here. Once it has succeeded,
    // a failure of the second call is a real one and is asserted, not skipped.
    if (!NSFileManager::setCustomIconWithICNSResource(icns, withIcon))
        GTEST_SKIP() << "the scratch file system keeps no user extended attributes";
    // The flag set, the icon file taken away again.
    ASSERT_TRUE(NSFileManager::setCustomIconWithICNSResource(icns, flagOnly));
    ASSERT_EQ(::unlink((flagOnly + "/.VolumeIcon.icns").c_str()), 0);

    media_test::PosterHarness h;
    struct Case {
        std::string mountPoint;
        bool custom;
    };
    const Case cases[] = {{withIcon, true}, {flagOnly, false}, {fileOnly, false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mountPoint);
        // The rows share one table, so each media gets a device name of its own, sdk1 to sdk3.
        auto m = makeMedia("sdk" + std::to_string(++n), h.table);
        // The transport gives the media the USB drive icon, a known icon to fall back on when
        // there is no custom one.
        m->setIOTransport(0x800 | 2);
        // Mounting alone has to load the custom icon; the test does not call
        // loadCustomVolumeIcon() for these media.
        m->setIsMounted(KTMediaMountRecord{"vfat", c.mountPoint, false, false, 512, 100, 50, 50});
        EXPECT_EQ(has(m, KTMediaFlag::customIcon), c.custom);
        EXPECT_EQ(m->icon(), c.custom ? withIcon + "/.VolumeIcon.icns" : "drive-harddisk-usb");
        m->setIsMounted(std::nullopt);
        // Unmounting must clear the flag, or the media would go on pointing at an icon file below
        // a mount point it no longer has.
        EXPECT_FALSE(has(m, KTMediaFlag::customIcon));
        EXPECT_EQ(m->icon(), "drive-harddisk-usb") << "the drive's icon again";
    }
    // Not mounted: nothing to load.
    EXPECT_FALSE(makeMedia("sdk9", h.table)->loadCustomVolumeIcon());
}

}  // namespace
