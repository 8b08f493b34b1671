// The drives' icons: every icon name a media can have answers a picture of
// the icon's size, a volume's custom icon file gives way to its drive's
// picture, and a name nobody registered still answers nothing.
#include "tasks/gui/media_icons.h"

#include "platform/qt/tests/support/screenshots.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "tasks/media_rules.h"
#include "uikit/image_manager.h"

namespace media_icons_tests {

// Follows each kind of drive through three steps: the rules give the expected name, iconForMedia
// gives a picture, and the image manager gives the same picture for that name.
TEST(MediaIcons, EveryDriveKindAnswersAPictureOfTheIconSize)
{
    velmora_test::testApplication();
    using F = KTMediaFlag;
    struct Case {
        const char* bsd;
        std::uint32_t transport;
        std::uint64_t flags;
        const char* icon; // the name the media goes by
    };
    // sr0 and sda share one transport value yet expect different names, so transport alone cannot
    // decide the icon.
    const Case cases[] = {
        {"sr0", 0x4000 | 1, KTMediaFlagMask(F::cd, F::ejectable), "media-optical"},
        {"md0", 0x10000 | 1, KTMediaFlagMask(F::raidSet), "drive-multidisk"},
        {"mmcblk0", 0x40000 | 2, KTMediaFlagMask(F::ejectable), "media-flash"},
        {"sdb", 0x800 | 2, KTMediaFlagMask(F::ejectable), "drive-harddisk-usb"},
        {"sdc", 0x400 | 2, 0, "drive-harddisk-ieee1394"},
        {"loop3", 0x2000 | 4, KTMediaFlagMask(F::ejectable), "drive-removable-media"},
        {"nvme0n1", 0x200000 | 1, KTMediaFlagMask(F::solidState), "drive-harddisk-solidstate"},
        {"sda", 0x4000 | 1, 0, "drive-harddisk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bsd);
        // Assigns the whole flag word, so no flag set earlier stays beside those of the case.
        auto media = media_test::makeMedia(c.bsd, nullptr, [&](KTMediaFields& f) { f.e_attributeFlags = c.flags; });
        media->setIOTransport(c.transport);
        // Checked before the picture, so a changed naming rule fails here by name and not as a
        // puzzling image difference.
        ASSERT_EQ(VLMediaRules::vlicon(media, true), c.icon);
        const QImage icon = VLMediaIcons::iconForMedia(media);
        ASSERT_FALSE(icon.isNull());
        EXPECT_EQ(icon.size(), QSize(256, 256));
        EXPECT_GT(velmora_test::coloursIn(icon), 4u) << "a picture, not a blank square";
        EXPECT_EQ(VLImageManager::imageWithResourceNamed(c.icon), icon) << "the name itself answers it";
    }
    // Relies on the loop above: iconForMedia has registered the names, and this test never calls
    // loadMediaIcons itself.
    for (const char* name : {"hdd", "ssd"}) EXPECT_FALSE(VLImageManager::imageWithResourceNamed(name).isNull()) << name;
    // Shares its beginning with a registered name, so this also shows that a lookup does not fall
    // back to the shorter "drive-harddisk".
    EXPECT_TRUE(VLImageManager::imageWithResourceNamed("drive-harddisk-nonesuch").isNull());
}

TEST(MediaIcons, AVolumesCustomIconFileGivesWayToItsDrivesPicture)
{
    velmora_test::testApplication();
    // Both media are whole disks without flags of a special kind; beyond the device name only
    // e_icon differs, so equal pictures mean the custom path was passed over.
    auto plain = media_test::makeMedia("sdc", nullptr, [](KTMediaFields& f) { f.set(KTMediaFlag::wholeDisk, true); });
    auto custom = media_test::makeMedia("sdd", nullptr, [](KTMediaFields& f) {
        f.set(KTMediaFlag::wholeDisk, true);
        f.e_icon = "/media/user/Photos/.VolumeIcon.icns";
    });
    // Guards the test's premise: if icon() did not return the path, the comparison below would
    // pass without trying the fallback.
    ASSERT_NE(custom->icon().find('/'), std::string::npos);
    const QImage icon = VLMediaIcons::iconForMedia(custom);
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon, VLMediaIcons::iconForMedia(plain)) << "the default hard-disk picture";
    // A null media is allowed and answers a null image, which compares equal to a default QImage.
    EXPECT_EQ(VLMediaIcons::iconForMedia(nullptr), QImage());
}

} // namespace media_icons_tests
