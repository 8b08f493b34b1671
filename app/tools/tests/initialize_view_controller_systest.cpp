// The Initialize page erases loop devices through velmorad's test build:
// each choice gets its partition map (sgdisk, sfdisk and mmls read it) and its
// file system (blkid, and each format's own checker), a GUID map holds no
// EFI system partition, and the custom icon of a mounted ext4 volume that
// is erased is read before the erase and set byte for byte on a volume.
#include <gtest/gtest.h>

#include <sys/xattr.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>

#include <string>
#include <vector>

#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/tests/support/tool_page_on_velmorad.h"
#include "app/tools/initialize_view_controller.h"
#include "base/volume_icon.h"
#include "daemon/server/tests/support/disk_init_tools.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/qt/tests/support/screenshots.h"
#include "tasks/operations/set_icon_task.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"

namespace initialize_page_sys {

using namespace velmorad_test;

class InitializePageOnADevice : public toolpage_test::PageOnVelmorad {
protected:
    void SetUp() override
    {
        PageOnVelmorad::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        installDiskInitTools(dir_.file("tools/"));
        toolpage_test::defaults()->setObject("DoNotConfirmOperations", true);
    }
    void TearDown() override
    {
        toolpage_test::defaults()->removeObjectForKey("DoNotConfirmOperations");
        PageOnVelmorad::TearDown();
    }
    static std::shared_ptr<KTMedia> driveOf(const std::string& name, std::uint64_t size)
    {
        return media_test::makeMedia(name, nullptr, [&](KTMediaFields& f) {
            f.e_media.set("Size", size);
            f.e_devBlockSize = 512;
            f.set(KTMediaFlag::mediaWritable, true);
            f.set(KTMediaFlag::wholeDisk, true);
        });
    }
    static std::string sh(const std::string& command)
    {
        return velmora_test::trimmed(velmora_test::command_output(command + " 2>&1"));
    }
    // Runs the page to its end with the choice made.
    void initialize(const std::shared_ptr<VLInitializeViewController>& page, int tag, bool compatible,
                    const std::string& name)
    {
        page->formatCell(tag)->click();
        if (page->formatCompatibleControl()->isEnabled()) page->formatCompatibleControl()->setChecked(compatible);
        page->nameControl()->setText(QString::fromStdString(name));
        page->runTool();
        run_ = page->runningTask();
        ASSERT_TRUE(run_);
        ASSERT_TRUE(toolpage_test::runUntil([&] { return !page->busy(); }, 90000ms));
    }
    std::shared_ptr<VLTask> run_; // the page's last run
    media_test::NoHomeOrApplicationVolume noHome_;
};

TEST_F(InitializePageOnADevice, EachChoiceGetsItsSchemeAndFileSystem)
{
    startDaemon();
    ASSERT_TRUE(connectProxy());
    struct Case {
        const char* what;
        int tag;
        bool compatible;
        const char* name;
        std::string mapCheck;               // command over the device; its output holds each mapText
        std::vector<std::string> mapTexts;
        const char* entryName;              // the volume's entry name in the map ("": the map has none)
        const char* fsType;
        const char* label;
        std::string fsCheck;                // with %s for the partition
    };
    // The HFS+ checker reads image files only: it gets a copy.
    const std::string hfsCheck = "dd if=%s of=" + dir_.file("part.img") + " bs=1M status=none && " +
                                 std::string(VELMORA_ORACLES) + "/hfsplus-check check " + dir_.file("part.img");
    const Case cases[] = {
        {"GUID map with APFS", 0, false, "Mac", "sgdisk -p %d", {"Number"}, "", "apfs", "", "apfsck %s"},
        {"GUID map with case-sensitive Mac OS Extended", 1, true, "Cases", "sgdisk -p %d", {"Number"}, "Cases",
         "hfsplus", "Cases", hfsCheck},
        {"master boot record with FAT", 2, true, "STICK", "sfdisk --json %d", {"\"label\": \"dos\""}, "", "vfat",
         "STICK", "fsck.fat -n %s"},
        {"Apple partition map with Mac OS Extended", 3, true, "Classic", "mmls %d",
         {"Apple_partition_map", "Apple_HFS"}, "Classic", "hfsplus", "Classic", hfsCheck},
    };
    toolpage_test::PageWindow window;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = dir_.file("drive.img");
        velmora_test::writeFile(image, "");
        ASSERT_EQ(::truncate(image.c_str(), 160 << 20), 0);
        std::string why;
        auto loop = velmora_test::loop_device::attach(image, why, {.partitions = true});
        if (!loop) GTEST_SKIP() << why;
        auto page = VLToolViewController::create<VLInitializeViewController>(VLInitializeToolID);
        page->setRepresentedObject(VLRepresentedObject(driveOf(loop->name(), 160 << 20)));
        window.show(page->view());
        initialize(page, c.tag, c.compatible, c.name);
        ASSERT_TRUE(run_);
        EXPECT_FALSE(run_->hasError()) << run_->lastErrorInfo();
        EXPECT_EQ(page->progressView()->description().toStdString().find("did not"), std::string::npos)
            << page->progressView()->description().toStdString();
        const auto replace = [&](std::string text, const char* key, const std::string& value) {
            for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, 2, value);
            return text;
        };
        const std::string map = sh(replace(c.mapCheck, "%d", loop->device()));
        for (const auto& text : c.mapTexts) EXPECT_NE(map.find(text), std::string::npos) << text << " in " << map;
        ASSERT_TRUE(loop->show_partitions(why)) << why;
        // One volume, and no EFI system partition beside it (an Apple map's
        // entries for itself and for free space are no volumes).
        std::vector<std::string> volumes;
        for (const auto& part : loop->partition_names()) {
            const std::string type = sh("blkid -p -o value -s PART_ENTRY_TYPE /dev/" + part);
            if (type != "Apple_partition_map" && type != "Apple_Free") volumes.push_back(part);
        }
        ASSERT_EQ(volumes.size(), 1u) << map;
        EXPECT_EQ(sh("blkid -p -o value -s PART_ENTRY_TYPE /dev/" + volumes.front()).find("c12a7328"),
                  std::string::npos);
        const std::string node = "/dev/" + volumes.front();
        EXPECT_EQ(sh("blkid -p -o value -s TYPE " + node), c.fsType) << map;
        if (*c.entryName) { EXPECT_EQ(sh("blkid -p -o value -s PART_ENTRY_NAME " + node), c.entryName); }
        if (*c.label) { EXPECT_EQ(sh("blkid -p -o value -s LABEL " + node), c.label); }
        const std::string check = replace(c.fsCheck, "%s", node);
        EXPECT_EQ(std::system((check + " >/dev/null 2>&1").c_str()), 0) << check << ": " << sh(check);
        if (c.tag == 0) velmora_test::saveScreenshots(*page->view(), "tools", "initialize-done");
    }
}

// A mounted ext4 volume with a custom icon is initialised: the icon read
// before the erase is the file's bytes, and set on a volume through
// velmorad it is that file again (cmp). The new volume itself cannot be
// mounted here (no HFS+, FAT or APFS in this kernel), so the page's own
// mount-and-set step is not what writes it.
TEST_F(InitializePageOnADevice, TheCustomIconIsKeptByteForByteAcrossTheErase)
{
    std::string why;
    auto loop = mountExt4Volume("icon", 16, why);
    if (!loop) GTEST_SKIP() << why;
    const std::string root = dir_.file("icon");
    const std::string icon = std::string("icns\0\0\x10\0", 8) + randomBytes(4088, 7);
    velmora_test::writeFile(root + "/.VolumeIcon.icns", icon);
    const unsigned char flags[2] = {KTFinderFlagHasCustomIcon >> 8, 0};
    if (::setxattr(root.c_str(), KTFinderFlagsAttribute, flags, 2, 0) != 0) GTEST_SKIP() << "no user attributes";
    startDaemon();
    ASSERT_TRUE(connectProxy());
    auto volume = media_test::mountedVolume(loop->name(), kKTMediaFSTypeExt4, "ext4", root, [](KTMediaFields& f) {
        f.set(KTMediaFlag::wholeDisk, true);
        f.e_media.set("Size", std::uint64_t(16) << 20);
        f.e_devBlockSize = 512;
    });
    toolpage_test::PageWindow window;
    auto page = VLToolViewController::create<VLInitializeViewController>(VLInitializeToolID);
    page->setRepresentedObject(VLRepresentedObject(volume));
    window.show(page->view());
    ASSERT_EQ(page->selectedTag(), 0);
    page->formatCompatibleControl()->setChecked(true);
    page->nameControl()->setText("Iconic");
    page->runTool();
    ASSERT_TRUE(page->initializeInfo());
    ASSERT_TRUE(page->initializeInfo()->customVolumeIcon);
    const std::string kept = *page->initializeInfo()->customVolumeIcon;
    EXPECT_TRUE(kept == icon) << "the icon read before the erase";
    ASSERT_TRUE(toolpage_test::runUntil([&] { return !page->busy(); }, 90000ms));

    // The kept bytes set on a fresh mounted volume through velmorad.
    auto target = mountExt4Volume("target", 8, why);
    ASSERT_TRUE(target) << why;
    auto targetVolume = media_test::mountedVolume(target->name(), kKTMediaFSTypeExt4, "ext4", dir_.file("target"));
    auto set = VLSetIconTask::taskWithMediaIconData(targetVolume, kept);
    set->run();
    ASSERT_TRUE(toolpage_test::runUntil([&] { return set->terminated(); }, 30000ms));
    EXPECT_FALSE(set->hasError()) << set->lastErrorInfo();
    velmora_test::writeFile(dir_.file("expected.icns"), icon);
    const std::string cmp = "cmp '" + dir_.file("target") + "/.VolumeIcon.icns' '" + dir_.file("expected.icns") + "'";
    EXPECT_EQ(std::system(cmp.c_str()), 0) << cmp;
}

} // namespace initialize_page_sys
