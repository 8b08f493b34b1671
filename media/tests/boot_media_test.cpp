/*
 * Tests how media are matched to paths and mounts, how the boot media is found and kept, and what
 * the disk image placeholder and a disk description report. Most tests write a mount table into a
 * scratch folder, create a media table over it and fill that with hand-made media, so the disks of
 * the running machine play no part. The boot media is state of the whole process, so the tests
 * that compute it share a fixture that forgets it before and after each one. Expected failures are
 * checked through captured trace records as well as return values.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <functional>
#include <map>
#include <tuple>

#include "base/tests/trace_capture.h"
#include "media/media.h"
#include "media/disk_description.h"
#include "media/tests/media_test_support.h"
#include "testing/scratch_dir.h"

namespace {

using media_test::makeMedia;

// A mount table whose records the test writes: "/" from sda2 and one
// mount at the scratch folder from sdb1.
std::string mountinfoWith(const velmora_test::ScratchDir& dir, const std::string& mountPoint)
{
    // The third field, major:minor, names the device of a record: 8:2 is sda2 and 8:17 is sdb1.
    // The fifth is the mount point, which decides which paths belong to the volume.
    return dir.write("mountinfo", "21 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
                                  "30 21 8:17 / " + mountPoint + " rw - vfat /dev/sdb1 rw\n");
}

TEST(MediaForPath, TheVolumeHoldingAnItemOrItsFolder)
{
    velmora_test::ScratchDir dir("media-path");
    const std::string volume = dir.path() + "/volume";
    dir.write("volume/photos/a.jpg", "x");
    const std::string mountinfo = mountinfoWith(dir, volume);
    // The folder "no-sysfs" is never created, so the table holds just the media made below.
    auto table = KTMediaTable::create(mountinfo, dir.path() + "/no-sysfs");
    auto rootMedia = makeMedia("sda2", table);
    auto card = makeMedia("sdb1", table);

    EXPECT_EQ(KTMedia::mediaForPath(volume + "/photos/a.jpg", *table, mountinfo), card);
    EXPECT_EQ(KTMedia::mediaForPath(volume + "/photos/missing.jpg", *table, mountinfo), card)
        << "placed by its folder";
    EXPECT_EQ(KTMedia::mediaForPath(volume, *table, mountinfo), card);
    // The scratch folder lies above the card's mount point, so the record for "/" is the one that
    // holds it.
    EXPECT_EQ(KTMedia::mediaForPath(dir.path(), *table, mountinfo), rootMedia);
    EXPECT_EQ(KTMedia::mediaForPath("", *table, mountinfo), nullptr);
    // The mount record of sdb1 is still there after the removal. The answer must be nothing, not
    // the media of "/", which would be the wrong volume.
    table->remove("sdb1");
    EXPECT_EQ(KTMedia::mediaForPath(volume, *table, mountinfo), nullptr) << "a volume the model does not know";
}

TEST(MediaForPath, ADiskImageIsFromTheNetworkWhenItsFileLiesOnNoMediaOfTheModel)
{
    velmora_test::ScratchDir dir("media-image");
    const std::string volume = dir.path() + "/volume";
    dir.write("volume/images/a.img", "x");
    dir.write("elsewhere/b.img", "x");
    const std::string mountinfo = mountinfoWith(dir, volume);
    auto table = KTMediaTable::create(mountinfo, dir.path() + "/no-sysfs");
    auto card = makeMedia("sdb1", table);
    // Builds a whole disk with one partition and returns the partition. Only the disk carries the
    // image file's path, so the question put to the partition can be answered only by way of its
    // disk.
    auto image = [&](const std::string& name, const std::string& file, std::uint32_t transport) {
        auto disk = makeMedia(name, table, [&](KTMediaFields& f) { f.e_virtualLocation = file; });
        disk->setIOTransport(transport);
        auto part = makeMedia(name + "p1", table);
        part->setIOTransport(transport);
        media_test::link(disk, part);
        return part;
    };
    // A false answer can mean "not from the network" or "could not be found out"; the traced
    // member tells the two apart, since only the second writes a level 1 record.
    struct Case {
        std::shared_ptr<KTMedia> media;
        bool fromNetwork;
        bool traced;
    };
    // In the transport codes 0x2000 is a disk image and 4 its virtual location, while 0x800 with 2
    // is an external USB drive. The last case has an image file on an unknown volume too, so only
    // its transport keeps the answer false.
    const Case cases[] = {
        // The image lies on sdb1, a media of the model.
        {image("loop1", volume + "/images/a.img", 0x2000 | 4), false, false},
        // On "/", whose device sda2 the model does not hold.
        {image("loop2", dir.path() + "/elsewhere/b.img", 0x2000 | 4), true, false},
        // Its folder is gone: no volume can be found.
        {image("loop3", dir.path() + "/gone/c.img", 0x2000 | 4), false, true},
        // No image file, or not a disk image.
        {image("loop4", "", 0x2000 | 4), false, false},
        {image("sdc", dir.path() + "/elsewhere/b.img", 0x800 | 2), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.media->bsdName());
        // A new capture for each case keeps a record of an earlier case from being counted for
        // this one.
        kt_test::trace_capture capture;
        EXPECT_EQ(c.media->isDiskImageAttachedFromNetwork(mountinfo), c.fromNetwork);
        const auto records = capture.records(KT::trace::subsystems::diskm);
        // Only the first record is looked at, so a level 1 record that followed another one would
        // read as not traced.
        EXPECT_EQ(!records.empty() && records[0].level == 1, c.traced);
    }
}

TEST(MediaForPath, MountURLIsTheMountPointAsAFolder)
{
    // The URL form gains a trailing slash, except for "/", which must not become "//". A media
    // that is not mounted has no URL at all, while its data directory is an empty text.
    auto mounted = makeMedia("sdb1", nullptr, [](KTMediaFields& f) { f.e_where = "/media/jane/Card"; });
    auto root = makeMedia("sda2", nullptr, [](KTMediaFields& f) { f.e_where = "/"; });
    auto idle = makeMedia("sdb2", nullptr);
    EXPECT_EQ(mounted->mountURL(), "/media/jane/Card/");
    EXPECT_EQ(mounted->dataDirectory(), "/media/jane/Card");
    EXPECT_EQ(root->mountURL(), "/");
    EXPECT_EQ(idle->mountURL(), std::nullopt);
    EXPECT_EQ(idle->dataDirectory(), "");
}

// The boot media is kept per process: each test starts and ends without one.
class BootMedia : public ::testing::Test {
protected:
    void SetUp() override { KTMedia::forgetBootMediaForTesting(); }
    void TearDown() override { KTMedia::forgetBootMediaForTesting(); }
    // Each call gives a table without media over the same mount records, which lets a test tell a
    // kept boot media from one computed anew.
    std::shared_ptr<KTMediaTable> newTable() const { return KTMediaTable::create(mountinfo, dir.path() + "/no-sysfs"); }

    velmora_test::ScratchDir dir{"media-boot"};
    // Must be declared after dir: members are initialised in the order of their declaration, and
    // this one writes its file into the scratch folder.
    const std::string mountinfo = mountinfoWith(dir, dir.path() + "/elsewhere");
};

TEST_F(BootMedia, RootVolumeUnlessLogicalComputedOnce)
{
    // Capturing starts before the first call, so the count at the end covers every computation in
    // this test.
    kt_test::trace_capture capture;
    auto table = newTable();
    EXPECT_EQ(KTMedia::possbileBootMediaForRootMedia(*table), nullptr) << "no media known yet";
    auto root = makeMedia("sda2", table);
    // A result of nothing is kept like any other, so adding sda2 changes nothing until the boot
    // media is forgotten.
    EXPECT_EQ(KTMedia::possbileBootMediaForRootMedia(*table), nullptr) << "kept from the first call";

    KTMedia::forgetBootMediaForTesting();
    EXPECT_EQ(KTMedia::possbileBootMediaForRootMedia(*table), root);
    table->remove("sda2");
    // The kept media is returned although the table no longer holds it, so the table is not asked
    // again.
    EXPECT_EQ(KTMedia::possbileBootMediaForRootMedia(*table), root);

    KTMedia::forgetBootMediaForTesting();
    // Now the media at "/" is a logical volume, which cannot be the boot media itself. The search
    // turns to a mounted boot loader volume, and the mount table has none.
    auto logical = makeMedia("sda2", table, [](KTMediaFields& f) { f.set(KTMediaFlag::coreStorageLogical, true); });
    EXPECT_EQ(KTMedia::possbileBootMediaForRootMedia(*table), nullptr) << "nothing mounted holds a boot loader";
    int notFound = 0;
    // The position 0 from rfind means that the text begins with these words. The comparison yields
    // 0 or 1, which is added to the count.
    for (const auto& r : capture.records(101))
        notFound += r.format.rfind("Could not find NVRAM boot media", 0) == 0 && r.level == 2;
    // Exactly one record also shows that the first computation, which found no media at all, did
    // not write this message.
    EXPECT_EQ(notFound, 1);
}

// Which media the firmware boots from, for each way a root can be laid:
// the root volume itself, or for a root on a logical volume the volume
// that holds the boot loader, which is the boot media only when it lies on
// a drive of the root's backing store.
TEST_F(BootMedia, RootOrTheBootLoaderOnTheRootsDrive)
{
    // The two expected answers differ only in the row with the EFI partition on another drive: the
    // firmware media is sdb1, but the root's backing store sda3 lies on sda, so there is no boot
    // media.
    struct Layout {
        const char* what;
        std::vector<std::string> mounts;  // "<device> <mount point>"
        const char* rootStore;            // the physical store of dm-0; "" when the root is not dm-0
        const char* firmware;             // nvramBootMedia; "" for none
        const char* boot;                 // possbileBootMediaForRootMedia; "" for none
    } layouts[] = {
        {"plain root", {"sda2 /", "sda1 /boot/efi"}, "", "sda2", "sda2"},
        {"LVM root, EFI partition on its drive", {"dm-0 /", "sda1 /boot/efi"}, "sda3", "sda1", "sda1"},
        {"LVM root, /boot of its own", {"dm-0 /", "sda2 /boot"}, "sda3", "sda2", "sda2"},
        {"LVM root, EFI partition on another drive", {"dm-0 /", "sdb1 /boot/efi"}, "sda3", "sdb1", ""},
        {"LVM root, no boot loader mounted", {"dm-0 /"}, "sda3", "", ""},
        {"LVM root, its /boot on LVM too", {"dm-0 /", "dm-1 /boot"}, "sda3", "", ""},
        {"nothing at the root", {"sda1 /boot/efi"}, "", "", ""},
    };
    // The device numbers that go into the mount records. The lookup uses at(), so a device name
    // missing here throws instead of writing a bad record.
    const std::map<std::string, std::string> numbers = {{"sda1", "8:1"}, {"sda2", "8:2"}, {"sda3", "8:3"},
                                                        {"sdb1", "8:17"}, {"dm-0", "253:0"}, {"dm-1", "253:1"}};
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.what);
        // The result of the previous layout would otherwise be returned for this one.
        KTMedia::forgetBootMediaForTesting();
        std::string text;
        int id = 21;
        for (const auto& m : l.mounts) {
            // Splits at the first space: "sda1 /boot/efi" becomes the device "sda1" and the mount
            // point "/boot/efi".
            const std::string device = m.substr(0, m.find(' '));
            const std::string where = m.substr(m.find(' ') + 1);
            text += std::to_string(id++) + " 1 " + numbers.at(device) + " / " + where + " rw - ext4 /dev/" + device +
                    " rw\n";
        }
        const std::string info = dir.write("mountinfo-layout", text);
        auto table = KTMediaTable::create(info, dir.path() + "/no-sysfs");
        auto sda = makeMedia("sda", table, [](KTMediaFields& f) { f.set(KTMediaFlag::wholeDisk, true); });
        auto sdb = makeMedia("sdb", table, [](KTMediaFields& f) { f.set(KTMediaFlag::wholeDisk, true); });
        // The content value is the GPT partition type of an EFI system partition.
        auto efi = [](KTMediaFields& f) { f.e_media.set("Content", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"); };
        std::map<std::string, KTMediaRef> byName;
        // The first element spells out its tuple type because a type cannot be deduced from the
        // braced ones after it. An empty function stands for a partition with nothing to fill in.
        for (const auto& [name, disk, fill] :
             {std::tuple{"sda1", sda, std::function<void(KTMediaFields&)>(efi)}, {"sda2", sda, {}},
              {"sda3", sda, {}}, {"sdb1", sdb, efi}}) {
            byName[name] = makeMedia(name, table, fill);
            // The link to the whole disk is what makes "on the same drive" decidable: sda1, sda2
            // and sda3 share sda, and sdb1 does not.
            media_test::link(disk, byName[name]);
        }
        auto logical = [](KTMediaFields& f) { f.set(KTMediaFlag::coreStorageLogical, true); };
        // Both logical volumes exist in every layout; in those where they are not mounted they
        // must not affect the answer.
        byName["dm-0"] = makeMedia("dm-0", table, logical);
        byName["dm-1"] = makeMedia("dm-1", table, logical);
        // An empty text begins with the terminating null, so the backing store is set only where
        // the row names one.
        if (*l.rootStore)
            byName["dm-0"]->setPhysicalBackingStore({byName.at(l.rootStore)});
        for (const auto& m : l.mounts) {
            const std::string device = m.substr(0, m.find(' '));
            const std::string where = m.substr(m.find(' ') + 1);
            // The mount point is held twice, in the mount records and in the media itself, and
            // both have to agree for the layout to be consistent.
            byName.at(device)->modify([&](KTMediaFields& f) { f.e_where = where; });
        }
        const auto firmware = KTMedia::nvramBootMedia(*table);
        EXPECT_EQ(firmware ? firmware->bsdName() : std::string(), l.firmware);
        const auto boot = KTMedia::possbileBootMediaForRootMedia(*table);
        EXPECT_EQ(boot ? boot->bsdName() : std::string(), l.boot);
    }
}

TEST_F(BootMedia, ComputedSoonAfterTheFirstDiscovery)
{
    media_test::PosterHarness h;
    auto table = newTable();
    KTMedia::observeInitialDiscoveryForBootMedia(h.center, h.loop, table);
    // Posting the notification twice checks that a repeat does not spoil the result.
    h.center.post(kKTMediaNotificationInitialDiscoveryCompleted);
    h.center.post(kKTMediaNotificationInitialDiscoveryCompleted);
    h.drain();
    // The delay is 150 ms: at 149 nothing may have been computed, and the one more millisecond
    // below completes it.
    h.advance(std::chrono::milliseconds(149));
    // The root media is known only now: a computation before the delay
    // would have kept nothing.
    auto root = makeMedia("sda2", table);
    h.advance(std::chrono::milliseconds(1));
    // The table passed here is new and holds no media, so sda2 can only come from the result the
    // observer had computed.
    EXPECT_EQ(KTMedia::possbileBootMediaForRootMedia(*newTable()), root) << "computed by the observer, then kept";
}

TEST(DiskImagePlaceholder, StandsForAnImageNotAttachedYet)
{
    auto table = KTMediaTable::create();
    auto placeholder = KTMedia::newDiskImagePlaceholderMedia(table);
    // The same object comes back even without a table, so the placeholder is made once and shared.
    EXPECT_EQ(KTMedia::newDiskImagePlaceholderMedia({}), placeholder);
    EXPECT_EQ(placeholder->bsdName(), "newDiskImagePlaceholder");
    // 0x2004 is 0x2000, a disk image, with the location bit 4.
    EXPECT_EQ(placeholder->ioTransport(), 0x2004u);
    EXPECT_TRUE(placeholder->isDiskImage());
    // The whole set of flags is compared, so an additional flag fails the test just as a missing
    // one does.
    EXPECT_EQ(placeholder->attr_flags(), KTMediaFlagMask(KTMediaFlag::mediaWritable, KTMediaFlag::probeBlocked,
                                                         KTMediaFlag::undeterminedContent));
    EXPECT_EQ(placeholder->fsType(), kKTMediaFSTypeUnknown);
    EXPECT_EQ(placeholder->devBlockSize(), 512u);
    EXPECT_EQ(placeholder->uuidString(), "5B300A61-6162-42C6-B19D-D23BEDA65B57");
    EXPECT_EQ(placeholder->displayName(), "New Disk Image");
    EXPECT_EQ(placeholder->iconDescription().string("IOBundleResourceFile"),
              std::optional<std::string>("Removable.icns"));
}

TEST(DiskDescription, FactsOfADescriptionDictionary)
{
    velmora_test::ScratchDir dir("media-description");
    // The volume path is the scratch folder because it has to exist: the same key with a path that
    // leads nowhere does not count as mounted.
    const auto mounted = KTDiskDescription::fromDictionary(ns::Dict{{"DAMediaBSDName", "sdc1"},
                                                                    {"DAVolumePath", dir.path()},
                                                                    {"DAVolumeName", "PHOTOS"},
                                                                    {"DAVolumeUUID", "1234-ABCD"},
                                                                    {"DAVolumeKind", "vfat"},
                                                                    {"DAVolumeMountable", true}});
    EXPECT_EQ(mounted.bsdName, "sdc1");
    EXPECT_EQ(mounted.volumeName, std::optional<std::string>("PHOTOS"));
    EXPECT_EQ(mounted.volumeUUID, std::optional<std::string>("1234-ABCD"));
    EXPECT_EQ(mounted.volumeKind, std::optional<std::string>("vfat"));
    EXPECT_EQ(mounted.mountable, std::optional<bool>(true));
    EXPECT_TRUE(mounted.isMounted());

    // Each dictionary fails for a different reason. The number 42 shows that a value of the wrong
    // kind is treated as missing, not converted to text.
    struct Case {
        const char* what;
        ns::Dict dict;
    } unmounted[] = {
        {"no path", ns::Dict{{"DAMediaBSDName", "sdc1"}}},
        {"empty path", ns::Dict{{"DAVolumePath", ""}}},
        {"nothing at the path", ns::Dict{{"DAVolumePath", dir.path() + "/gone"}}},
        {"path of another kind", ns::Dict{{"DAVolumePath", 42}}},
    };
    for (const Case& c : unmounted)
        EXPECT_FALSE(KTDiskDescription::fromDictionary(c.dict).isMounted()) << c.what;
    // An empty UUID and a name that is a number both count as absent. The device name is no
    // optional, so a missing one is an empty text.
    const auto bare = KTDiskDescription::fromDictionary(ns::Dict{{"DAVolumeUUID", ""}, {"DAVolumeName", 7}});
    EXPECT_EQ(bare.bsdName, "");
    EXPECT_FALSE(bare.volumeUUID.has_value());
    EXPECT_FALSE(bare.volumeName.has_value());
}

}  // namespace
