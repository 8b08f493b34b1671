/*
 * Checks the answers a media entry derives from its raw fields, its transport and its relatives:
 * file system, content, size, role, visibility and place in the running system. Most tests run a
 * table of cases: a Fill writes the fields, makeMedia builds the entry, link ties it to its disk
 * where the answer depends on one, and the loop compares the answers. Others use scratch
 * directories, stat and statements of the shell to compare with the real file system. The home and
 * application devices and the private mount root are shared by all entries, so the tests that set
 * them reset them at their end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <functional>
#include <sstream>

#include "base/tests/command_output.h"
#include "base/byte_units.h"
#include "base/tests/trace_capture.h"
#include "media/media.h"
#include "media/private_mounts.h"
#include "media/tests/media_test_support.h"
#include "testing/scratch_dir.h"

namespace {

using media_test::link;
using media_test::makeMedia;
using Fill = std::function<void(KTMediaFields&)>;

using KT::kMiB;
// The size rule for recovery volumes applies to partitions of a disk with this content; under an
// FDisk disk the same partition is refused.
constexpr char kGPTContent[] = "GUID_partition_scheme";

// Flags are only switched on, so an empty list changes nothing, and the same Fill can be handed to
// modify() on an existing entry without disturbing its other flags.
Fill flags(std::initializer_list<KTMediaFlag> list)
{
    // The list's array ends with the full expression: keep a copy.
    return [set = std::vector<KTMediaFlag>(list)](KTMediaFields& f) {
        for (KTMediaFlag flag : set)
            f.set(flag, true);
    };
}

// The returned function holds copies of the flags and the type, so it may outlive this call, as it
// must in the tables of cases.
Fill fsType(KTMediaFSType type, std::initializer_list<KTMediaFlag> set = {})
{
    auto base = flags(set);
    return [=](KTMediaFields& f) {
        base(f);
        f.e_fsType = type;
    };
}

// Only the pointer is kept, not the text: pass a literal, or something that lives until the Fill
// has run.
Fill content(const char* text)
{
    return [text](KTMediaFields& f) { f.e_media.set("Content", text); };
}

// A type marked notMountable counts as no file system, and the family answers go with it. isHFS()
// is wider than isHFSPlus(): type 2 satisfies the first alone, types 4 and 5 both. The APFS flag
// without a known type makes APFS() true but leaves hasFileSystem() false.
TEST(MediaPredicates, FileSystemFamilies)
{
    struct Case {
        const char* what;
        Fill fill;
        // The answers stand in the order in which the loop asks for them. A value left out at the
        // end of a row would silently count as false.
        bool hasFS, apfs, hfs, hfsPlus, windows, ext;
    } cases[] = {
        {"HFS+ journaled", fsType(4), true, false, true, true, false, false},
        {"HFS+ not mountable", fsType(4, {KTMediaFlag::notMountable}), false, false, false, false, false, false},
        {"HFS standard", fsType(2), true, false, true, false, false, false},
        {"HFS+ case-sensitive", fsType(5), true, false, true, true, false, false},
        {"FAT", fsType(10), true, false, false, false, true, false},
        {"NTFS", fsType(11), true, false, false, false, true, false},
        {"exFAT not mountable", fsType(13, {KTMediaFlag::notMountable}), false, false, false, false, false, false},
        {"ext2", fsType(0), true, false, false, false, false, true},
        {"ext3", fsType(1), true, false, false, false, false, true},
        {"ext4", fsType(kKTMediaFSTypeExt4), true, false, false, false, false, true},
        {"XFS", fsType(kKTMediaFSTypeXFS), true, false, false, false, false, false},
        {"APFS by type", fsType(15), true, true, false, false, false, false},
        {"APFS by flag", fsType(kKTMediaFSTypeUnknown, {KTMediaFlag::apfsVolume}), false, true, false, false,
         false, false},
        {"unknown", fsType(kKTMediaFSTypeUnknown), false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        auto m = makeMedia("sda1", nullptr, c.fill);
        EXPECT_EQ(m->hasFileSystem(), c.hasFS) << c.what;
        EXPECT_EQ(m->APFS(), c.apfs) << c.what;
        EXPECT_EQ(m->isHFS(), c.hfs) << c.what;
        EXPECT_EQ(m->isHFSPlus(), c.hfsPlus) << c.what;
        EXPECT_EQ(m->isWindowsFS(), c.windows) << c.what;
        EXPECT_EQ(m->isExtFS(), c.ext) << c.what;
    }
    // The same object is asked before and after it becomes notMountable, so the answer has to be
    // worked out from the present fields and not remembered.
    auto embedded = makeMedia("sda2", nullptr, [](KTMediaFields& f) {
        f.e_fsType = 3;
        f.e_probedAttributes.set("embedded", true);
    });
    EXPECT_TRUE(embedded->isEmbeddedHFSPlus());
    embedded->modify([](KTMediaFields& f) { f.set(KTMediaFlag::notMountable, true); });
    EXPECT_FALSE(embedded->isEmbeddedHFSPlus());
}

// Known GUIDs are shown by a short name, while other text keeps its spelling. The predicates
// ignore case: "efi" is shown as it was given, yet counts as EFI just as the GUID does.
TEST(MediaPredicates, ContentNames)
{
    struct Case {
        const char* content;
        const char* shown;
        bool efi, appleBoot, hiddenHFS;
    } cases[] = {
        {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI", true, false, false},
        {"efi", "efi", true, false, false},
        {"426F6F74-0000-11AA-AA11-00306543ECAC", "Apple_Boot", false, true, false},
        {"48AB5423-983E-4181-B04E-302B613618B5", "Hidden_HFS", false, false, true},
        {"hidden_hfs", "hidden_hfs", false, false, true},
        {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux_Filesystem", false, false, false},
        {"", "", false, false, false},
    };
    for (const Case& c : cases) {
        auto m = makeMedia("sdb1", nullptr, content(c.content));
        EXPECT_EQ(m->content(), c.shown) << c.content;
        EXPECT_EQ(m->isEFI(), c.efi) << c.content;
        EXPECT_EQ(m->isAppleBoot(), c.appleBoot) << c.content;
        EXPECT_EQ(m->isHiddenHFS(), c.hiddenHFS) << c.content;
    }
    EXPECT_EQ(makeMedia("sdb2", nullptr)->content(), "") << "no Content at all";
    // The hint lives under a key of its own but goes through the same translation from GUID to
    // name.
    auto hinted = makeMedia("sdb3", nullptr, [](KTMediaFields& f) {
        f.e_media.set("Content Hint", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    });
    EXPECT_EQ(hinted->contentHint(), "EFI");
}

// Without a role, a recovery volume is guessed: a partition of a GPT disk, not mountable, of
// fitting size, and neither APFS store, CoreStorage nor PreBoot. 512 MiB passes and 511 MiB fails;
// 10240 MiB fails and one byte less passes. The Recovery role outweighs both size and
// mountability, as the 50 GiB row shows.
TEST(MediaPredicates, PossibleRecoveryVolume)
{
    struct Case {
        const char* what;
        std::uint64_t size;
        Fill fill;
        bool onDisk;  // a partition of a GPT disk, else a whole disk
        bool expected;
    } cases[] = {
        {"650 MB reserved partition", 650'000'000, flags({KTMediaFlag::notMountable}), true, true},
        {"10 GiB", 10240 * kMiB, flags({KTMediaFlag::notMountable}), true, false},
        {"just below 10 GiB", 10240 * kMiB - 1, flags({KTMediaFlag::notMountable}), true, true},
        {"512 MiB", 512 * kMiB, flags({KTMediaFlag::notMountable}), true, true},
        {"511 MiB", 511 * kMiB, flags({KTMediaFlag::notMountable}), true, false},
        {"mountable", 650'000'000, flags({}), true, false},
        {"APFS store", 650'000'000, flags({KTMediaFlag::notMountable, KTMediaFlag::apfsStore}), true, false},
        {"CoreStorage", 650'000'000, flags({KTMediaFlag::notMountable, KTMediaFlag::coreStoragePhysical}), true,
         false},
        {"PreBoot role", 650'000'000, flags({KTMediaFlag::notMountable, KTMediaFlag::rolePreBoot}), true, false},
        {"Recovery role, any size", 50 * 1024 * kMiB, flags({KTMediaFlag::roleRecovery}), true, true},
        {"whole disk", 650'000'000, flags({KTMediaFlag::notMountable}), false, false},
    };
    for (const Case& c : cases) {
        // The names sdc and sdc2 recur in each case; a table of its own keeps a case apart from
        // the entries of those before it.
        auto table = KTMediaTable::create();
        auto m = makeMedia("sdc2", table, c.fill);
        // Written after the Fill has run, so the size of the case stands whatever the Fill did.
        m->modify([&](KTMediaFields& f) { f.e_size = c.size; });
        // Without the link there is no GPT disk above the media, and the guess by size must not be
        // made.
        if (c.onDisk)
            link(makeMedia("sdc", table, content(kGPTContent)), m);
        EXPECT_EQ(m->isPossibleOSXRecoveryVolume(), c.expected) << c.what;
    }
    // A disk of another partition scheme holds no recovery volume.
    auto table = KTMediaTable::create();
    // Size and flag are those of the first row, which passes; the scheme of the parent disk is the
    // only thing that turns the answer.
    auto m = makeMedia("sdd2", table, flags({KTMediaFlag::notMountable}));
    m->modify([](KTMediaFields& f) { f.e_size = 650'000'000; });
    link(makeMedia("sdd", table, content("FDisk_partition_scheme")), m);
    EXPECT_FALSE(m->isPossibleOSXRecoveryVolume());
}

// A camera card is guessed from a FAT or exFAT type on an ejectable device that is not optical and
// not too large: 128 GB passes, 256 GB does not. On the SD bus the 256 GB card passes even though
// it is not ejectable.
TEST(MediaPredicates, DeviceKinds)
{
    auto table = KTMediaTable::create();
    struct Card {
        const char* what;
        KTMediaFSType type;
        std::uint64_t size;
        // Bus and location share one number: 0x800 | 2 is USB at location 2, 0x40000 | 1 the SD
        // bus at location 1.
        std::uint32_t transport;
        bool ejectable, optical, expected;
    } cards[] = {
        {"128 GB FAT card", 10, 128'000'000'000ull, 0x800 | 2, true, false, true},
        {"256 GB FAT card", 10, 256'000'000'000ull, 0x800 | 2, true, false, false},
        {"256 GB on the SD bus", 10, 256'000'000'000ull, 0x40000 | 1, false, false, true},
        {"exFAT card", 13, 64'000'000'000ull, 0x800 | 2, true, false, true},
        {"ext4 stick", kKTMediaFSTypeExt4, 64'000'000'000ull, 0x800 | 2, true, false, false},
        {"fixed FAT disk", 10, 64'000'000'000ull, 0x4000 | 1, false, false, false},
        {"optical FAT", 10, 700'000'000ull, 0x200 | 2, true, true, false},
    };
    for (const Card& c : cards) {
        auto m = makeMedia("sde1", nullptr, [&](KTMediaFields& f) {
            f.e_fsType = c.type;
            f.e_size = c.size;
            f.set(KTMediaFlag::ejectable, c.ejectable);
            f.set(KTMediaFlag::cd, c.optical);
        });
        m->setIOTransport(c.transport);
        EXPECT_EQ(m->isPossibleCameraCard(), c.expected) << c.what;
    }

    // The volume carries no flags of its own, so its answers must come from the disk it is linked
    // to. An Apple device on this bus is a possible target disk already; the definite answer waits
    // for the targetDiskMode flag.
    auto mac = makeMedia("sdf", table, flags({KTMediaFlag::appleDevice, KTMediaFlag::iPod}));
    mac->setIOTransport(0x400 | 2);
    auto volume = makeMedia("sdf1", table);
    link(mac, volume);
    EXPECT_TRUE(volume->isPossibleTargetDiskModeDevice());
    EXPECT_FALSE(volume->isTargetDiskModeDevice());
    EXPECT_TRUE(volume->isPossibleiPod());
    mac->modify(flags({KTMediaFlag::targetDiskMode}));
    EXPECT_TRUE(volume->isTargetDiskModeDevice());
    // The flag is cleared together with the change of bus, so that the answer below rests on the
    // transport alone.
    mac->setIOTransport(0x800 | 2);
    mac->modify([](KTMediaFields& f) { f.set(KTMediaFlag::targetDiskMode, false); });
    EXPECT_FALSE(volume->isPossibleTargetDiskModeDevice()) << "an Apple device on USB";

    // One transport value has to satisfy both questions: a RAM disk counts as a disk image too, so
    // a caller that wants to tell them apart must ask isRAMDisk() as well.
    auto ram = makeMedia("ram0", nullptr);
    ram->setIOTransport(0x80004);
    EXPECT_TRUE(ram->isRAMDisk());
    EXPECT_TRUE(ram->isDiskImage());

    // Two backing stores make a possible Fusion drive, one does not. The second call must replace
    // the list, not add to it, or the answer would stay true.
    auto fusion = makeMedia("dm-1", table, flags({KTMediaFlag::apfsVolume}));
    fusion->setPhysicalBackingStore({makeMedia("sdg1", table), makeMedia("nvme0n1p1", table)});
    EXPECT_TRUE(fusion->isPossibleOSXFusionDrive());
    fusion->setPhysicalBackingStore({makeMedia("sdh1", table)});
    EXPECT_FALSE(fusion->isPossibleOSXFusionDrive());

    auto removable = makeMedia("sdi", nullptr, [](KTMediaFields& f) { f.e_media.set("Removable", true); });
    EXPECT_TRUE(removable->isRemovable());
    // The two locks are separate answers: one found in the hardware must not show up as a software
    // lock.
    auto locked = makeMedia("sdj", nullptr, [](KTMediaFields& f) { f.e_probedAttributes.set("hLocked", true); });
    EXPECT_TRUE(locked->lockedByHardware());
    EXPECT_FALSE(locked->lockedBySoftware());
}

// A refusal has to leave a record saying why, besides giving the answer. The volume not identified
// yet is the special case: it is recorded as having no file system but stays accessible as long as
// it is mountable.
TEST(MediaPredicates, UserVisibility)
{
    kt_test::trace_capture capture;
    struct Case {
        const char* what;
        Fill fill;
        bool accessible;
        const char* refusal;  // the level-6 record, or null
    } cases[] = {
        {"ext4 volume", fsType(kKTMediaFSTypeExt4), true, nullptr},
        {"not identified yet, mountable", fsType(kKTMediaFSTypeUnknown), true, "!user, no FS: %@"},
        {"not identified, not mountable", fsType(kKTMediaFSTypeUnknown, {KTMediaFlag::notMountable}), false,
         "!user, no FS: %@"},
        {"FAT, not mountable", fsType(10, {KTMediaFlag::notMountable}), false, "!user, no FS: %@"},
        {"suppressed FAT",
         [](KTMediaFields& f) {
             // A mountable FAT would be accessible by its type, so only the suppression key can
             // turn it away here; the record then says private, not missing.
             f.e_fsType = 10;
             f.e_values.set(kKTMediaSuppressGUIKey, true);
         },
         false, "!user, private FS: %@"},
        {"EFI with FAT", [](KTMediaFields& f) {
             // The EFI content has the same effect as the suppression key, without that key being
             // set.
             f.e_fsType = 10;
             f.e_media.set("Content", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
         },
         false, "!user, private FS: %@"},
    };
    for (const Case& c : cases) {
        auto m = makeMedia("sdk1", nullptr, c.fill);
        // The capture collects over all cases; only records from this count onwards belong to the
        // call below.
        const auto before = capture.records(101).size();
        EXPECT_EQ(m->userAccessible(), c.accessible) << c.what;
        std::vector<std::string> refusals;
        const auto records = capture.records(101);
        for (std::size_t i = before; i < records.size(); ++i)
            if (records[i].level == 6)
                refusals.push_back(records[i].format);
        // Comparing whole lists also catches a refusal recorded twice, or one recorded for a
        // volume that should pass without any.
        EXPECT_EQ(refusals, c.refusal ? std::vector<std::string>{c.refusal} : std::vector<std::string>{})
            << c.what;
    }

    // A disk's user volumes are its accessible children; a lone volume is its own.
    auto table = KTMediaTable::create();
    auto disk = makeMedia("sdl", table);
    auto efi = makeMedia("sdl1", table, [](KTMediaFields& f) {
        f.e_fsType = 10;
        f.e_media.set("Content", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    });
    auto data = makeMedia("sdl2", table, fsType(kKTMediaFSTypeExt4));
    link(disk, efi);
    link(disk, data);
    EXPECT_EQ(disk->userAccessibleVolumes(), (std::vector<std::shared_ptr<KTMedia>>{data}));
    // The proxy is the volume that stands for a drive: with one accessible child it is that child,
    // while efi, which has no accessible volume, stands for itself.
    EXPECT_EQ(disk->volumeProxy(), data);
    EXPECT_EQ(data->userAccessibleVolumes(), (std::vector<std::shared_ptr<KTMedia>>{data}));
    EXPECT_TRUE(efi->userAccessibleVolumes().empty());
    EXPECT_EQ(efi->volumeProxy(), efi);
}

// Suppression has several independent sources: the key, flags and roles, and the content. Of the
// key the value counts, not its presence, and of the roles VM hides a volume while Data does not.
TEST(MediaPredicates, SuppressedFromTheInterface)
{
    struct Case {
        const char* what;
        Fill fill;
        bool expected;
    } cases[] = {
        {"plain volume", fsType(kKTMediaFSTypeExt4), false},
        {"suppression key", [](KTMediaFields& f) { f.e_values.set(kKTMediaSuppressGUIKey, true); }, true},
        {"suppression key false", [](KTMediaFields& f) { f.e_values.set(kKTMediaSuppressGUIKey, false); }, false},
        {"APFS store", flags({KTMediaFlag::apfsStore}), true},
        {"VM role", flags({KTMediaFlag::roleVM}), true},
        {"Data role", flags({KTMediaFlag::roleData}), false},
        {"group member", flags({KTMediaFlag::groupMember}), true},
        {"incompatible", flags({KTMediaFlag::incompatible}), true},
        {"EFI", content("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"), true},
        {"Apple_Boot", content("Apple_Boot"), true},
        {"APFS recovery partition", content("52637672-7900-11AA-AA11-00306543ECAC"), true},
        {"APFS ISC partition", content("apple_apfs_isc"), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(makeMedia("sdm1", nullptr, c.fill)->suppressedUI(), c.expected) << c.what;

    // This container has no reason of its own to be hidden; its volumes decide. With only PreBoot
    // and VM it is suppressed, and linking one Data volume brings it back, so the answer must
    // follow later links.
    auto table = KTMediaTable::create();
    auto container = makeMedia("sdn1c", table, flags({KTMediaFlag::apfsContainer}));
    auto preboot = makeMedia("sdn1v1", table, fsType(15, {KTMediaFlag::rolePreBoot, KTMediaFlag::notMountable}));
    auto vm = makeMedia("sdn1v2", table, fsType(15, {KTMediaFlag::roleVM}));
    link(container, preboot);
    link(container, vm);
    EXPECT_TRUE(container->suppressedUI()) << "every volume suppressed";
    auto data = makeMedia("sdn1v3", table, fsType(15, {KTMediaFlag::roleData}));
    link(container, data);
    EXPECT_FALSE(container->suppressedUI()) << "a user volume in it";

    // A container whose own entry names a file system and that holds no
    // volumes yet: nothing in it for the user (and no endless question of
    // whether the container is one of its own volumes).
    auto empty = makeMedia("sdp1c", table, fsType(15, {KTMediaFlag::apfsContainer}));
    EXPECT_TRUE(empty->suppressedUI());
    EXPECT_FALSE(empty->userAccessible());

    auto m = makeMedia("sdo1", nullptr);
    // Switching off removes the key instead of storing false, so the internal state keeps no trace
    // of the earlier choice.
    m->setSuppressedUI(true);
    EXPECT_TRUE(m->suppressedUI());
    EXPECT_TRUE(m->internalState().contains(kKTMediaSuppressGUIKey));
    m->setSuppressedUI(false);
    EXPECT_FALSE(m->suppressedUI());
    EXPECT_FALSE(m->internalState().contains(kKTMediaSuppressGUIKey));
}

// The disk goes through its children in link order and keeps those with a reason to be reserved.
// The reasons differ on purpose: EFI content, a role, boot content, the size rule and a partition
// map; sdp2, a plain ext4 volume, is passed over.
TEST(MediaPredicates, ReservedVolumesInOrderWithTheirRecords)
{
    kt_test::trace_capture capture;
    auto table = KTMediaTable::create();
    auto disk = makeMedia("sdp", table, content(kGPTContent));
    // Reserved by the recovery guess alone, which holds because the disk above it has GPT content.
    auto notMountable650 = [](KTMediaFields& f) {
        f.set(KTMediaFlag::notMountable, true);
        f.e_size = 650'000'000;
    };
    const std::pair<const char*, Fill> children[] = {
        {"sdp1", content("C12A7328-F81F-11D2-BA4B-00A0C93EC93B")},
        {"sdp2", fsType(kKTMediaFSTypeExt4)},
        {"sdp3", flags({KTMediaFlag::roleUpdate})},
        {"sdp4", content("Apple_Boot")},
        {"sdp5", notMountable650},
        {"sdp6", content("Apple_partition_map")},
    };
    // Linked in the listed order, on which both expected lists below depend.
    for (const auto& [name, fill] : children)
        link(disk, makeMedia(name, table, fill));
    std::vector<std::string> reserved;
    for (const auto& m : disk->reservedVolumes())
        reserved.push_back(m->bsdName());
    EXPECT_EQ(reserved, (std::vector<std::string>{"sdp1", "sdp3", "sdp4", "sdp5", "sdp6"}));

    std::vector<std::string> records;
    // Keeps the records of the form "reason: %@" with one argument, leaving out those of the
    // visibility and suppression questions. The reason is the format up to its colon, and the name
    // is four characters of the argument after its first one, so "EFI: %@" for sdp1 gives "EFI
    // sdp1". A child with a name of another length would not fit this cut.
    for (const auto& r : capture.records(101))
        if ((r.level == 6 || r.level == 7) && r.texts.size() == 1 && r.format.find(": %@") != std::string::npos &&
            r.format.find("user") == std::string::npos && r.format.find("suppressed") == std::string::npos)
            records.push_back(r.format.substr(0, r.format.find(':')) + " " + r.texts[0].substr(1, 4));
    // sdp2 appears here although it is not returned: being passed over leaves a record too.
    EXPECT_EQ(records, (std::vector<std::string>{"EFI sdp1", "!reserve sdp2", "APFS sdp3", "Boot sdp4",
                                                 "Recovery sdp5", "APM map sdp6"}));
}

TEST(MediaPredicates, SizesOfUnmountedMedia)
{
    // blockSize must not be 0, since the block count is a division. It rounds down: 1'000'000 /
    // 4096 gives 244 blocks, or 999'424 bytes, so the expected total of 1'000'000 can only come
    // from e_size.
    auto probed = [](std::uint64_t size, std::uint64_t blockSize, std::uint64_t freeBlocks) -> Fill {
        return [=](KTMediaFields& f) {
            f.e_size = size;
            f.e_probedAttributes.set("fsBlockSize", blockSize);
            f.e_probedAttributes.set("fsFreeBlockCount", freeBlocks);
            f.e_probedAttributes.set("fsBlockCount", size / blockSize);
        };
    };
    // In the first row 100 free blocks of 4096 bytes are 409'600 free, which leaves 590'400 used.
    // With 1000 free blocks the claim is 4'096'000 bytes, which is cut to the size of the device,
    // leaving 0 used. Without a probe the whole size counts as used.
    struct Case {
        const char* what;
        Fill fill;
        std::uint64_t deviceUsed, used, total, free;
    } cases[] = {
        {"probed volume", probed(1'000'000, 4096, 100), 590'400, 590'400, 1'000'000, 409'600},
        {"no probe", [](KTMediaFields& f) { f.e_size = 5000; }, 5000, 5000, 5000, 0},
        // A probe that claims more free space than the device has: nothing
        // is known to be used (the difference must not wrap around).
        {"free beyond size", probed(1'000'000, 4096, 1000), 0, 0, 1'000'000, 1'000'000},
        {"APFS volume", [](KTMediaFields& f) {
             // Here the two used figures part: the device counts its whole size as taken, while
             // the volume's own use is reported as 0.
             f.e_size = 5000;
             f.set(KTMediaFlag::apfsVolume, true);
         },
         5000, 0, 5000, 0},
    };
    for (const Case& c : cases) {
        auto m = makeMedia("sdq1", nullptr, c.fill);
        EXPECT_EQ(m->deviceUsedSize(), c.deviceUsed) << c.what;
        EXPECT_EQ(m->usedSize(), c.used) << c.what;
        const KTMediaSpaceInfo space = m->space();
        EXPECT_EQ(space.total, c.total) << c.what;
        EXPECT_EQ(space.free, c.free) << c.what;
    }

    // The stored block count of 99 differs from the derived one on purpose: devBlockCount()
    // divides the size by the device block, 1'048'576 / 4096 = 256.
    auto m = makeMedia("sdr", nullptr, [](KTMediaFields& f) {
        f.e_media.set("Size", std::uint64_t{1 << 20});
        f.e_devBlockSize = 4096;
        f.e_blockCount = 99;
        f.e_fsBlockSize = 1024;
    });
    EXPECT_EQ(m->deviceSize(), 1u << 20);
    EXPECT_EQ(m->devBlockCount(), 256u);
    EXPECT_EQ(m->fsBlockCount(), 0u) << "not mounted, no probe";
    EXPECT_EQ(m->fsBlockSize(), 0u);
    // The stored file system figures count only once the volume is mounted; the same fields,
    // ignored a moment ago, are now returned.
    m->modify(flags({KTMediaFlag::mounted}));
    EXPECT_EQ(m->fsBlockCount(), 99u);
    EXPECT_EQ(m->fsBlockSize(), 1024u);
}

TEST(MediaPredicates, MountedVolumeSpaceComesFromTheFileSystem)
{
    velmora_test::ScratchDir dir("media-space");
    // The size of 1 is a decoy: a total taken from the entry instead of the file system at e_where
    // would show at once.
    auto m = makeMedia("sds1", nullptr, [&](KTMediaFields& f) {
        f.e_where = dir.path();
        f.e_size = 1;
        f.set(KTMediaFlag::mounted, true);
    });
    // stat -f: total blocks, fundamental block size, free blocks. Other
    // programs write to the same file system meanwhile: the used count must
    // lie between what stat -f reads just before and just after.
    auto statf = [&] {
        std::istringstream fields(
            kt_test::command_output("stat -f -c '%b %S %f' " + kt_test::shell_quote(dir.path())));
        // Zeroed, so that a command without output leaves a block size of 0, which the ASSERT
        // below catches.
        std::array<std::uint64_t, 3> v{};
        fields >> v[0] >> v[1] >> v[2];
        return v;
    };
    bool within = false;
    KTMediaSpaceInfo space;
    std::uint64_t used = 0, low = 0, high = 0;
    // space() and usedSize() read the file system separately, and a writer may come between them
    // and the two outer readings; a few tries find a quiet moment.
    for (int attempt = 0; attempt < 20 && !within; ++attempt) {
        const auto before = statf();
        space = m->space();
        used = m->usedSize();
        const auto after = statf();
        ASSERT_NE(before[1], 0u) << "stat -f gave no figures";
        EXPECT_EQ(space.total, before[0] * before[1]);
        // The larger free count gives the lower limit of use, the smaller one the upper. With 1000
        // blocks, 300 free before and 290 after, the used count must lie between 700 and 710
        // blocks.
        low = (before[0] - std::max(before[2], after[2])) * before[1];
        high = (before[0] - std::min(before[2], after[2])) * before[1];
        within = space.used >= low && space.used <= high && used >= low && used <= high;
    }
    EXPECT_TRUE(within) << space.used << " not in [" << low << ", " << high << "]";
    // A file system that nobody writes: the device nodes' (used 0).
    auto dev = makeMedia("sds2", nullptr, [](KTMediaFields& f) {
        f.e_where = "/dev";
        f.set(KTMediaFlag::mounted, true);
    });
    std::istringstream devFields(kt_test::command_output("stat -f -c '%b %S %f %a' /dev"));
    std::uint64_t blocks = 0, unit = 0, freeBlocks = 0, available = 0;
    ASSERT_TRUE(devFields >> blocks >> unit >> freeBlocks >> available);
    const KTMediaSpaceInfo devSpace = dev->space();
    EXPECT_EQ(devSpace.total, blocks * unit);
    // Used space is reckoned from all free blocks, but free space from those available to ordinary
    // users, which can be fewer; so used and free need not add up to the total.
    EXPECT_EQ(devSpace.used, (blocks - freeBlocks) * unit);
    if (available != 0) {
        EXPECT_EQ(devSpace.free, available * unit);
    }
}

// Root is known by its path "/", the application's and the home volume by the device number of the
// place where they are mounted. The disk above answers for its partitions.
TEST(MediaPredicates, WhereTheSystemRuns)
{
    velmora_test::ScratchDir app("media-app");
    struct stat st {};
    ASSERT_EQ(::stat(app.path().c_str(), &st), 0);
    // The device number of the scratch directory plays the application's, so a volume mounted
    // there must be recognised as the one the program runs from.
    KTMedia::setApplicationVolumeDevice(st.st_dev);
    KTMedia::setHomeFolderDevice(std::nullopt);

    auto table = KTMediaTable::create();
    auto disk = makeMedia("sdt", table);
    auto root = makeMedia("sdt1", table, [](KTMediaFields& f) { f.e_where = "/"; });
    auto appVolume = makeMedia("sdt2", table, [&](KTMediaFields& f) { f.e_where = app.path(); });
    auto idle = makeMedia("sdt3", table);
    link(disk, root);
    link(disk, appVolume);
    link(disk, idle);

    EXPECT_TRUE(root->isRoot());
    EXPECT_FALSE(root->canUnmount());
    EXPECT_TRUE(appVolume->isAppRoot());
    // Exclusive means that the application's volume is not the root volume as well, hence the
    // comparison with "/".
    EXPECT_EQ(appVolume->isAppRootExclusive(), app.path() != "/");
    EXPECT_FALSE(appVolume->canUnmount());
    EXPECT_FALSE(idle->isAppRoot()) << "not mounted";
    EXPECT_TRUE(idle->canUnmount());
    EXPECT_TRUE(disk->containsBoot());
    EXPECT_TRUE(disk->containsRoot());
    EXPECT_TRUE(disk->containsUnmountableVolumes());
    EXPECT_FALSE(idle->containsBoot());
    // Root and application volume both have a path, but this question goes by the mounted flag;
    // setting it on idle, which has no path, is enough to change the answer.
    EXPECT_FALSE(disk->containsMountedVolumes()) << "no mounted flag set";
    idle->modify(flags({KTMediaFlag::mounted}));
    EXPECT_TRUE(disk->containsMountedVolumes());

    // Home and application now share one device number, and a volume can be both.
    KTMedia::setHomeFolderDevice(st.st_dev);
    EXPECT_TRUE(appVolume->isHomeFolder());
    EXPECT_TRUE(disk->containsHomeFolder());
    // Both settings belong to the class, not to an entry; left in place they would change the
    // answers in later tests.
    KTMedia::setHomeFolderDevice(std::nullopt);
    KTMedia::setApplicationVolumeDevice(std::nullopt);
}

// Recovery takes the marker file and a system beside it, either System/Library/CoreServices or
// etc/os-release with sbin/init; neither half is enough. A recovery volume is not reported as a
// backup volume even if it has that marker too. Timeshift counts only with something below its
// snapshots folder.
TEST(MediaPredicates, SpecialVolumesByMarkers)
{
    struct Case {
        const char* what;
        std::vector<std::string> files;
        bool recovery, backup, appDist, timeMachine, installer;
    } cases[] = {
        {"empty", {}, false, false, false, false, false},
        {"backup marker", {".com.kestrunelabs.backup"}, false, true, false, false, false},
        {"recovery and backup",
         {".com.kestrunelabs.backup", ".com.kestrunelabs.recoverydisk", "System/Library/CoreServices/x"},
         true, false, false, false, false},
        {"recovery marker alone", {".com.kestrunelabs.recoverydisk"}, false, false, false, false, false},
        {"Linux recovery volume", {".com.kestrunelabs.recoverydisk", "etc/os-release", "sbin/init"}, true, false, false,
         false, false},
        {"Linux system without the marker", {"etc/os-release", "sbin/init"}, false, false, false, false, false},
        {"distribution disk", {".com.kestrunelabs.appdist"}, false, false, true, false, false},
        {"time machine", {"Backups.backupdb/x"}, false, false, false, true, false},
        {"Timeshift snapshots", {"timeshift/snapshots/2024-05-01_10-00-01/info.json"}, false, false, false, true, false},
        {"Timeshift btrfs snapshots", {"timeshift-btrfs/snapshots/2024-05-01_10-00-01/@/x"}, false, false, false, true,
         false},
        {"Timeshift folder without snapshots", {"timeshift/log.txt"}, false, false, false, false, false},
        {"installer", {"System/Library/CoreServices/boot.efi"}, false, false, false, false, true},
        {"system with Finder", {"System/Library/CoreServices/Finder.app/x"}, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        // A new directory for each case, so that no marker of an earlier one is found.
        velmora_test::ScratchDir dir("media-markers");
        for (const auto& file : c.files)
            dir.write(file, "");
        // Only the path is set, not the mounted flag: the marker questions look below e_where.
        auto m = makeMedia("sdu1", nullptr, [&](KTMediaFields& f) { f.e_where = dir.path(); });
        EXPECT_EQ(m->isKestruneRecoveryVolume(), c.recovery) << c.what;
        EXPECT_EQ(m->isKestruneBackupVolume(), c.backup) << c.what;
        EXPECT_EQ(m->isKestruneAppDistributionDisk(), c.appDist) << c.what;
        EXPECT_EQ(m->isPossibleTimeMachineVolume(), c.timeMachine) << c.what;
        EXPECT_EQ(m->isPossibleOSXInstallerVolume(), c.installer) << c.what;
        // With no path there is nowhere to look, and the answer must be no.
        auto unmounted = makeMedia("sdu2", nullptr);
        EXPECT_FALSE(unmounted->isKestruneBackupVolume());
        EXPECT_FALSE(unmounted->isPossibleTimeMachineVolume());
    }
    EXPECT_FALSE(KTMedia::isKestruneAppDistributionDiskAtMountedPath("/"));
}

}  // namespace

namespace {

// Which partition maps the product edits, and which drives are devices in
// its sense (a drive without a file system of its own).
TEST(MediaPredicates, PartitionMapsAndDevices)
{
    // Knowing a map and supporting it are separate: FDisk is recognised as type 3 but not
    // supported, while a drive without a map name is supported with type 0. Names match in either
    // case.
    struct Case {
        const char* content;
        bool supported;
        int type;
    } cases[] = {
        {"GUID_partition_scheme", true, 2},
        {"guid_partition_scheme", true, 2},
        {"Apple_partition_scheme", true, 1},
        {"FDisk_partition_scheme", false, 3},
        {"", true, 0},
        {"atari", false, 0},
    };
    for (const Case& c : cases) {
        auto table = KTMediaTable::create();
        auto disk = makeMedia("sdr", table, content(c.content));
        EXPECT_EQ(disk->isVLSupportedPartitionTable(), c.supported) << c.content;
        EXPECT_EQ(disk->possiblePartitionTableType(), c.type) << c.content;
        EXPECT_TRUE(disk->isVLDevice()) << c.content;
        // A partition is never a drive with a map, whatever its content.
        auto part = makeMedia("sdr1", table, content(c.content));
        // The link to a disk is what makes sdr1 a partition; the same content on the disk above
        // gave other answers.
        media_test::link(disk, part);
        EXPECT_FALSE(part->isVLSupportedPartitionTable()) << c.content;
        EXPECT_EQ(part->possiblePartitionTableType(), 0) << c.content;
        EXPECT_FALSE(part->isVLDevice()) << c.content;
    }

    // A drive stops being a device when it has a mountable file system of its own, is a RAM disk,
    // or is mounted below /private. An empty Fill stands for a drive with no fields set, so
    // makeMedia has to accept one.
    struct DeviceCase {
        const char* what;
        Fill fill;
        std::uint32_t transport;
        bool device;
    } devices[] = {
        {"drive without a file system", {}, 0, true},
        {"drive with a file system of its own", fsType(kKTMediaFSTypeExt4), 0, false},
        {"drive whose file system cannot be mounted", fsType(kKTMediaFSTypeExt4, {KTMediaFlag::notMountable}), 0,
         true},
        {"RAM disk", {}, kKTMediaTransportBusRAM, false},
        {"drive mounted below /private", [](KTMediaFields& f) { f.e_where = "/private/var/vm"; }, 0, false},
        {"drive mounted elsewhere", [](KTMediaFields& f) { f.e_where = "/media/x"; }, 0, true},
    };
    for (const auto& d : devices) {
        auto m = makeMedia("sds", nullptr, d.fill);
        m->setIOTransport(d.transport);
        EXPECT_EQ(m->isVLDevice(), d.device) << d.what;
    }
}

} // namespace

// A volume mounted below the private mount root is mounted private, and so
// not one of the user's; a mount elsewhere, or one whose path only begins
// with the root's text, is not.
TEST(MediaPredicates, MountsBelowThePrivateRootArePrivate)
{
    // Given with a slash at its end, while the third case names the same folder without one and
    // must still count as the root itself, which is not below itself.
    KTSetPrivateMountRoot("/run/velmora/mounts/");
    // Paths are judged after ".." is resolved: mounts/jane/../jane/DATA stays inside,
    // mounts/../media/jane/DATA leads out. Whole components count, or mounts-other would pass as a
    // folder below mounts.
    struct Case {
        const char* where;
        bool isPrivate;
    } cases[] = {
        {"/run/velmora/mounts/jane/DATA", true},
        {"/run/velmora/mounts/jane/../jane/DATA", true},
        {"/run/velmora/mounts", false},
        {"/run/velmora/mounts-other/jane/DATA", false},
        {"/run/velmora/mounts/../media/jane/DATA", false},
        {"/run/media/jane/DATA", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto m = makeMedia("sdm1", nullptr, [&](KTMediaFields& f) {
            f.e_fsType = kKTMediaFSTypeExt4;
            f.e_where = c.where;
            // The flag follows the path, so the last case is an unmounted volume, which must
            // remain accessible.
            f.set(KTMediaFlag::mounted, *c.where != '\0');
        });
        // The three answers have to agree: a private mount makes the file system private, and that
        // in turn takes the volume away from the user.
        EXPECT_EQ(m->mountedPrivate(), c.isPrivate) << c.where;
        EXPECT_EQ(m->isFilesystemPrivate(), c.isPrivate) << c.where;
        EXPECT_EQ(m->userAccessible(), !c.isPrivate) << c.where;
    }
    // The root is kept outside the entries and would otherwise still apply in tests that run
    // later.
    KTSetPrivateMountRoot("");
}
