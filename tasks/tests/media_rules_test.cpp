#include "tasks/media_rules.h"

#include <gtest/gtest.h>

#include "media/volume_group.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/task_controller.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

using media_test::link;
using media_test::makeMedia;

namespace {

constexpr char kEFIType[] = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";

class MediaRules : public ::testing::Test {
protected:
    media_test::NoHomeOrApplicationVolume noHome;
    std::shared_ptr<KTMediaTable> table = KTMediaTable::create();

    KTMediaRef drive(const std::string& name, const std::string& title = "Drive")
    {
        return makeMedia(name, table, [&](KTMediaFields& f) {
            f.e_ioregName = title;
            f.set(KTMediaFlag::wholeDisk, true);
            f.set(KTMediaFlag::mediaWritable, true);
        });
    }
    // A volume with an ext4 file system on parent.
    KTMediaRef volume(const KTMediaRef& parent, const std::string& name, const std::string& label)
    {
        auto v = makeMedia(name, table, [&](KTMediaFields& f) {
            f.e_volName = label;
            f.e_fsType = kKTMediaFSTypeExt4;
            f.set(KTMediaFlag::mediaWritable, true);
        });
        link(parent, v);
        return v;
    }
};

// Every media of a drive answers the drive's one controller, made once and
// kept with the drive; another drive has its own.
TEST_F(MediaRules, OneTaskControllerPerDrive)
{
    auto sda = drive("sdr"), sdb = drive("sds");
    auto one = volume(sda, "sdr1", "One"), two = volume(sda, "sdr2", "Two");
    auto controller = VLMediaTaskController::controllerForMedia(one);
    ASSERT_TRUE(controller);
    EXPECT_EQ(VLMediaTaskController::controllerForMedia(two), controller);
    EXPECT_EQ(VLMediaTaskController::controllerForMedia(sda), controller);
    EXPECT_EQ(controller->media(), sda);
    EXPECT_NE(VLMediaTaskController::controllerForMedia(sdb), controller);

    // A logical volume on both drives: its own controller first, then the
    // controllers of the drives it rests on, each once.
    auto logical = makeMedia("md9", table, [](KTMediaFields& f) {
        f.set(KTMediaFlag::wholeDisk, true);
        f.set(KTMediaFlag::raidSet, true);
    });
    logical->setPhysicalBackingStore({one, sdb});
    const auto list = VLMediaRules::sharedItemControllersUsingKnownMedia({one, two, logical});
    const std::vector<std::shared_ptr<VLTaskController>> expected = {
        controller, controller, VLMediaTaskController::controllerForMedia(logical), VLMediaTaskController::controllerForMedia(sdb)};
    EXPECT_EQ(list, expected);
}

// Items on no known media go to the one "Network Drives" controller; a URL
// that is no file URL and lies on no media is refused.
TEST_F(MediaRules, ItemsOnNoMediaGoToNetworkDrives)
{
    velmora_test::ScratchDir dir("media_rules_url");
    const std::string file = dir / "item";
    velmora_test::writeFile(file, "x");
    auto first = VLMediaRules::taskControllerForItemAtURL("file://" + file, *table);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name(), "Network Drives");
    EXPECT_EQ(VLMediaRules::taskControllerForItemAtURL(file, *table), first);
    EXPECT_TRUE(VLMediaRules::hasNetworkDrivesController());
    EXPECT_THROW(VLMediaRules::taskControllerForItemAtURL("https://example.invalid/item", *table),
                 std::invalid_argument);
}

// What the user interface leaves out, rule by rule.
TEST_F(MediaRules, WhatTheInterfaceLeavesOut)
{
    velmora_test::ScratchDir dir("media_rules_defaults");
    auto defaults = ns::UserDefaults::create("com.kestrunelabs.mediarules", dir.path());
    const struct {
        const char* name;
        std::function<void(KTMediaFields&)> fill;
        bool suppressIPods;
        bool left;
    } cases[] = {
        {"read-only disk image", [](KTMediaFields& f) { f.set(KTMediaFlag::mediaWritable, false); }, false, true},
        {"writable local disk image", [](KTMediaFields&) {}, false, false},
        {"optical", [](KTMediaFields& f) { f.set(KTMediaFlag::dvd, true); }, false, true},
        {"possible iPod, switch off", [](KTMediaFields& f) { f.set(KTMediaFlag::iPod, true); }, false, false},
        {"possible iPod, switch on", [](KTMediaFields& f) { f.set(KTMediaFlag::iPod, true); }, true, true},
        {"no file system", [](KTMediaFields& f) { f.e_fsType = kKTMediaFSTypeUnknown; }, false, false},
        {"suppressed", [](KTMediaFields& f) { f.e_values.set(kKTMediaSuppressGUIKey, true); }, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto media = makeMedia("sdt1", nullptr, [&](KTMediaFields& f) {
            f.e_fsType = kKTMediaFSTypeExt4;
            f.set(KTMediaFlag::mediaWritable, true);
            c.fill(f);
        });
        if (std::string(c.name).find("disk image") != std::string::npos)
            media->setIOTransport(kKTMediaTransportBusDiskImage | kKTMediaTransportTypeVirtual);
        defaults->setObject(VLMediaRules::kSuppressiPodsKey, c.suppressIPods);
        EXPECT_EQ(VLMediaRules::shouldSupressInUI(media, defaults), c.left);
    }
}

// The storage text names three volumes and counts the rest; a drive whose
// only child stores an APFS container says so.
TEST_F(MediaRules, StorageDescription)
{
    auto sdu = drive("sdu", "Big Drive");
    for (int i = 1; i <= 4; ++i)
        volume(sdu, "sdu" + std::to_string(i), "Vol" + std::to_string(i));
    EXPECT_EQ(VLMediaRules::deviceStorageDescription(sdu),
              "Big Drive provides storage for Vol1, Vol2, Vol3, and one other item….");

    auto sdv = drive("sdv", "Store Drive");
    auto store = makeMedia("sdv1", table, [](KTMediaFields& f) {
        f.set(KTMediaFlag::apfsStore, true);
        f.set(KTMediaFlag::notMountable, true);
    });
    link(sdv, store);
    EXPECT_EQ(VLMediaRules::deviceStorageDescription(sdv), "Store Drive provides storage for an APFS container.");
    EXPECT_EQ(VLMediaRules::deviceStorageDescription(drive("sdw")), std::nullopt);
}

// Copying the root volume takes its EFI partition before it and its
// recovery volume after it; a volume that cannot be mounted brings only
// its container's role volumes.
TEST_F(MediaRules, PartitionsForCopying)
{
    KTMedia::forgetBootMediaForTesting();
    auto sdx = drive("sdx");
    auto efi = makeMedia("sdx1", table, [](KTMediaFields& f) { f.e_media.set("Content", kEFIType); });
    link(sdx, efi);
    ASSERT_TRUE(efi->isEFI());
    auto root = volume(sdx, "sdx2", "System");
    root->modify([](KTMediaFields& f) {
        f.e_where = "/";
        f.set(KTMediaFlag::mounted, true);
    });
    auto recovery = makeMedia("sdx3", table, [](KTMediaFields& f) { f.set(KTMediaFlag::roleRecovery, true); });
    link(sdx, recovery);
    EXPECT_EQ(VLMediaRules::volumePartitionsForCopying(root, *table), (KTMediaList{efi, root, recovery}));
    KTMedia::forgetBootMediaForTesting();

    auto container = makeMedia("sdy2", table, [](KTMediaFields& f) { f.set(KTMediaFlag::apfsContainer, true); });
    auto data = makeMedia("sdy2s1", table, [](KTMediaFields& f) {
        f.set(KTMediaFlag::apfsVolume, true);
        f.set(KTMediaFlag::notMountable, true);
        f.set(KTMediaFlag::roleData, true);
    });
    auto preboot = makeMedia("sdy2s2", table, [](KTMediaFields& f) {
        f.set(KTMediaFlag::apfsVolume, true);
        f.set(KTMediaFlag::rolePreBoot, true);
    });
    link(container, data);
    link(container, preboot);
    EXPECT_EQ(VLMediaRules::volumePartitionsForCopying(data, *table), (KTMediaList{preboot}));
    EXPECT_EQ(VLMediaRules::volumePartitionsForCopying(container, *table), (KTMediaList{data, preboot}));
    EXPECT_EQ(VLMediaRules::apfsContainerChildren(data), (KTMediaList{data, preboot}));
}

// A drive is repartitioned as itself; a partition is not; an APFS volume on
// one store is repartitioned through that store's drive while the drive
// shows no volume to the user.
TEST_F(MediaRules, WhatIsRepartitioned)
{
    auto sdz = drive("sdz");
    auto part = volume(sdz, "sdz1", "Part");
    EXPECT_EQ(VLMediaRules::partitionableMedia(sdz), sdz);
    EXPECT_EQ(VLMediaRules::partitionableMedia(part), nullptr);
    EXPECT_EQ(VLMediaRules::formatableMedia(part), part);
    EXPECT_EQ(VLMediaRules::formatableMedia(sdz), nullptr);

    auto other = drive("sdaa");
    auto store = makeMedia("sdaa1", table, [](KTMediaFields& f) {
        f.set(KTMediaFlag::apfsStore, true);
        f.set(KTMediaFlag::notMountable, true);
    });
    link(other, store);
    auto apfs = makeMedia("sdab", table, [](KTMediaFields& f) { f.set(KTMediaFlag::apfsContainer, true); });
    apfs->setPhysicalBackingStore({store});
    EXPECT_EQ(VLMediaRules::partitionableMedia(apfs), other);
    apfs->setPhysicalBackingStore({store, part});
    EXPECT_EQ(VLMediaRules::partitionableMedia(apfs), nullptr);
}

TEST_F(MediaRules, ErrorSwitchesPerOperation)
{
    auto media = volume(drive("sdac"), "sdac1", "V");
    EXPECT_FALSE(VLMediaRules::ignoreErrorsForOperation(media, "KTMediaNotificationMounted"));
    VLMediaRules::setIgnoreErrors(media, true, "KTMediaNotificationMounted");
    EXPECT_TRUE(VLMediaRules::ignoreErrorsForOperation(media, "KTMediaNotificationMounted"));
    EXPECT_FALSE(VLMediaRules::ignoreErrorsForOperation(media, "KTMediaNotificationUnmounted"));
    VLMediaRules::setIgnoreErrors(media, false, "KTMediaNotificationMounted");
    EXPECT_FALSE(VLMediaRules::ignoreErrorsForOperation(media, "KTMediaNotificationMounted"));
    EXPECT_TRUE(media->valueForKey("KTMediaNotificationMounted").isNull());
}

// The waiting lookup: its steps, and that it stops as soon as the media is
// there.
TEST_F(MediaRules, LookupWithTimeOut)
{
    const struct {
        double timeout;
        int appearsAtLookup;  // 0: never
        std::vector<double> sleeps;
        bool found;
    } cases[] = {
        {0, 0, {}, false},
        {0.5, 0, {0.25, 0.25}, false},
        {2, 3, {0.2, 0.2}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout);
        auto t = KTMediaTable::create();
        std::vector<double> slept;
        int lookups = 1;
        auto found = VLMediaRules::mediaWithBSDName(*t, "sdad", c.timeout, [&](double s) {
            slept.push_back(s);
            if (++lookups == c.appearsAtLookup)
                makeMedia("sdad", t);
        });
        EXPECT_EQ(found != nullptr, c.found);
        ASSERT_EQ(slept.size(), c.sleeps.size());
        for (std::size_t i = 0; i < slept.size(); ++i)
            EXPECT_DOUBLE_EQ(slept[i], c.sleeps[i]);
    }
}

}  // namespace

namespace {

// The product's default drive icon by kind until the media icons are
// loaded; the media's own icon after.
TEST(MediaRulesIcons, DefaultsUntilTheMediaIconsAreLoaded)
{
    auto ssd = makeMedia("sdae", nullptr, [](KTMediaFields& f) {
        f.set(KTMediaFlag::wholeDisk, true);
        f.set(KTMediaFlag::solidState, true);
    });
    auto hdd = makeMedia("sdaf", nullptr, [](KTMediaFields& f) { f.set(KTMediaFlag::wholeDisk, true); });
    EXPECT_EQ(VLMediaRules::vlicon(ssd, false), "ssd");
    EXPECT_EQ(VLMediaRules::vlicon(hdd, false), "hdd");
    ASSERT_FALSE(ssd->icon().empty());
    EXPECT_EQ(VLMediaRules::vlicon(ssd, true), ssd->icon());
    EXPECT_EQ(VLMediaRules::vlicon(hdd, true), hdd->icon());
}

}  // namespace
