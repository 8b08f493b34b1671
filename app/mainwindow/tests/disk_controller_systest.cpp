// The drive list over the real disk model with two ext4 loop devices, one
// mounted: the free-space line against df, the total of the other against
// blockdev, the disk holding "/" (findmnt and lsblk) first and alone marked
// "Startup Drive".
#include <gtest/gtest.h>

#include <QAccessible>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <regex>

#include "app/fs_item_manager.h"
#include "app/mainwindow/disk_controller.h"
#include "app/presentation/presentation_manager.h"
#include "app/presentation/status_item_view.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tool_page_support.h"
#include "media/media_controller.h"
#include "media/tests/media_test_support.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/byte_figures.h"
#include "testing/command.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"
#include "testing/scratch_dir.h"
#include "uikit/theme.h"

namespace {

// The two loop devices differ in one point: "mounted" carries a mounted ext4 volume, "idle" has a
// file system that is not mounted. A step of SetUp that the machine does not allow skips the test
// instead of failing it. googletest still calls TearDown after such a skip, so the members filled
// late may be null there.
class DiskListOnLoopDevices : public vltest::TaskTest {
protected:
    void SetUp() override
    {
        vltest::TaskTest::SetUp();
        velmora_test::testApplication();
        std::string why;
        if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
        for (const char* name : {"a.img", "b.img"}) {
            const std::string image = dir / name;
            // The images are sparse files of 48 MiB, 50331648 bytes. mkfs.ext4 needs -F here
            // because its target is a regular file, not a block device.
            if (std::system(("truncate -s 48M '" + image + "' && mkfs.ext4 -q -F '" + image + "' >/dev/null 2>&1")
                                .c_str()) != 0)
                GTEST_SKIP() << "mkfs.ext4 could not make " << name;
        }
        mounted = velmora_test::loop_device::attach(dir / "a.img", why);
        if (!mounted) GTEST_SKIP() << why;
        idle = velmora_test::loop_device::attach(dir / "b.img", why);
        if (!idle) GTEST_SKIP() << why;
        // The mount below needs the folder dir/mnt to exist. The placeholder file itself is hidden
        // as soon as the mount covers the folder.
        velmora_test::writeFile(dir / "mnt/.keep", "");
        if (!mounted->mount_at(dir / "mnt", "ext4", why)) GTEST_SKIP() << why;
        // Some use, so that the free share is not a round figure.
        ASSERT_EQ(std::system(("head -c 7340032 /dev/urandom > '" + (dir / "mnt") + "/fill' && sync").c_str()), 0);

        // The media controller starts after the mount, so its first discovery can already find
        // both devices. The SMART query is replaced by a fixed result, which keeps the test from
        // asking the machine's real drives.
        KTMediaControllerOptions options;
        options.smartQuery = [](const std::string&) { return -2; };
        std::error_code ec;
        media = KTMediaController::create(options, ec);
        ASSERT_TRUE(media) << ec.message();
        ASSERT_TRUE(h.runUntil([&] { return seen("InitialDiscoveryCompleted"); }));
        // The end of the discovery does not by itself prove that the volume's mount state is
        // known. The row of an unmounted volume shows its total, so reading it too early would
        // miss the free-space line.
        ASSERT_TRUE(h.runUntil([&] {
            auto a = media->mediaWithBSDName(mounted->name());
            return a && media->mediaWithBSDName(idle->name()) && a->volumeProxy()->isMounted();
        }));
        // The item manager is shared by the whole process. File items left in it could add rows,
        // while the test expects exactly one row for each disk it hands over.
        for (const auto& item : VLFSItemManager::sharedItemManager()->allItems())
            VLFSItemManager::sharedItemManager()->removeItem(item);
        controller = std::make_unique<VL4MainWindowDiskController>(std::make_shared<VLPresentationManager>(),
                                                                   KTUITheme::create());
        controller->statusView()->resize(220, 900);
    }
    // The controller goes first, while the disks it shows still exist. The volume is unmounted
    // before its loop device is let go, because a mounted file system keeps the device busy. The
    // null check covers a SetUp that skipped early.
    void TearDown() override
    {
        controller.reset();
        if (mounted) mounted->unmount();
        mounted.reset();
        idle.reset();
        vltest::TaskTest::TearDown();
    }
    bool seen(const std::string& line)
    {
        const auto lines = h.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // What assistive technology reads of the row of a disk: name and
    // description.
    std::pair<QString, QString> rowOf(const std::shared_ptr<KTMedia>& disk)
    {
        // The index of an entry in the content is also the index of its accessible child, so the
        // disk is looked up in the one and read from the other. A disk without a row gives two
        // empty strings.
        const QVariantList& content = controller->statusView()->content();
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(controller->statusView());
        for (qsizetype i = 0; i < content.size(); ++i)
            if (VLMediaOfObject(content.at(i)) == disk && list && list->child(int(i)))
                return {list->child(int(i))->text(QAccessible::Name), list->child(int(i))->text(QAccessible::Description)};
        return {};
    }
    QString startupNote(std::size_t index)
    {
        return controller->statusView()->tableViewForContentIndex(index, true)->secondaryAttributedStringValue().string();
    }

    // Members are destroyed in reverse order, so the loop devices and the media controller go
    // before the scratch folder that holds the image files.
    media_test::NoHomeOrApplicationVolume noHome;
    velmora_test::ScratchDir dir{"disklist_loops"};
    media_test::PosterHarness h;
    std::shared_ptr<KTMediaController> media;
    std::unique_ptr<velmora_test::loop_device> mounted;
    std::unique_ptr<velmora_test::loop_device> idle;
    std::unique_ptr<VL4MainWindowDiskController> controller;
};

// Every expected figure comes from a system command run during the test, not from the disk model.
// The mounted device is read twice, first with its free share and then, after the unmount, with
// its total.
TEST_F(DiskListOnLoopDevices, SizeLinesAgainstDfAndTheStartupDriveAgainstFindmnt)
{
    const auto a = media->mediaWithBSDName(mounted->name());
    const auto b = media->mediaWithBSDName(idle->name());
    // The disk that holds "/", when a disk does (not in every container).
    const std::string rootSource = velmora_test::trimmed(velmora_test::command_output("findmnt -n -o SOURCE /"));
    // (Its parent disk, or the device itself when the file system fills a
    // whole disk.)
    std::string rootDiskName;
    if (rootSource.rfind("/dev/", 0) == 0) {
        // For a partition such as /dev/sda2 the parent name is "sda". For a file system on the
        // whole of /dev/sdb the parent is empty and the type is "disk", so cutting the five
        // characters of "/dev/" leaves "sdb". A source such as "overlay" never gets here and
        // leaves the name empty.
        rootDiskName = velmora_test::trimmed(velmora_test::command_output("lsblk -no PKNAME '" + rootSource + "' | head -1"));
        if (rootDiskName.empty() &&
            velmora_test::trimmed(velmora_test::command_output("lsblk -dno TYPE '" + rootSource + "'")) == "disk")
            rootDiskName = rootSource.substr(5);
    }
    const auto rootDisk = rootDiskName.empty() ? nullptr : media->mediaWithBSDName(rootDiskName);
    // The root disk is put in last on purpose: finding it at index 0 then proves that the list
    // sorted it to the front.
    KTMediaList known{b, a};
    if (rootDisk) known.push_back(rootDisk);
    else std::cout << "[ NOTE     ] no disk holds / here (" << rootSource << "): no row may say Startup Drive\n";
    controller->setRepresentedObject(known);

    const QVariantList& content = controller->statusView()->content();
    ASSERT_EQ(content.size(), qsizetype(known.size()));
    for (std::size_t i = 0; i < known.size(); ++i) {
        const auto disk = VLMediaOfObject(content.at(qsizetype(i)));
        ASSERT_TRUE(disk);
        const bool holdsRoot = rootDisk && disk == rootDisk;
        EXPECT_EQ(startupNote(i), holdsRoot ? QString("Startup Drive") : QString()) << disk->bsdName();
        if (holdsRoot) { EXPECT_EQ(i, 0u) << "the disk holding / comes first"; }
    }

    // The mounted volume: its free share and bytes, as df counts them
    // (avail: what its users may still write; ext4 reclaims nothing more).
    const std::string mnt = dir / "mnt";
    // -B1 makes df count in single bytes, and tail drops the header line.
    const auto df = [&](const char* field) {
        return std::stoull(velmora_test::trimmed(
            velmora_test::command_output(std::string("df -B1 --output=") + field + " '" + mnt + "' | tail -1")));
    };
    const std::uint64_t avail = df("avail"), size = df("size");
    ASSERT_GT(avail, 0u);
    ASSERT_LT(avail, size);
    const auto [nameA, lineA] = rowOf(a);
    EXPECT_EQ(nameA.toStdString(), a->volumeProxy()->displayName());
    std::smatch m;
    // The match results keep iterators into the searched text, so the line needs a named string
    // that lives as long as they do.
    const std::string line = lineA.toStdString();
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(([0-9]+)% \((.+)\) Free)"))) << line;
    // The share is rounded to the nearest whole percent. With 30000000 of 45000000 bytes free,
    // 66.67 becomes 67.
    EXPECT_EQ(std::stoi(m[1]), std::lround(100.0 * double(avail) / double(size))) << line;
    // Fraction digits: none below 10^9 bytes, one below 10^12.
    const auto digits = [](std::uint64_t bytes) { return bytes < 1000000000ull ? 0 : bytes < 1000000000000ull ? 1 : 2; };
    velmora_test::expectSameRoundedFigure(m[2], avail, digits(avail));

    // The volume not mounted: its total, the device's size.
    const std::uint64_t deviceSize = std::stoull(
        velmora_test::trimmed(velmora_test::command_output("blockdev --getsize64 /dev/" + idle->name())));
    const auto [nameB, lineB] = rowOf(b);
    EXPECT_FALSE(nameB.isEmpty());
    EXPECT_EQ(lineB.toStdString().find("Free"), std::string::npos) << lineB.toStdString();
    velmora_test::expectSameRoundedFigure(lineB.toStdString(), deviceSize, digits(deviceSize));

    // Unmounted, the first one shows its total as well.
    ASSERT_TRUE(mounted->unmount());
    // The kernel has already unmounted the volume, but the model learns of it later. The list is
    // refreshed after that, or it could still show the free share.
    ASSERT_TRUE(h.runUntil([&] { return !a->volumeProxy()->isMounted(); }));
    controller->update();
    const std::string after = rowOf(a).second.toStdString();
    EXPECT_EQ(after.find("Free"), std::string::npos) << after;
    // Unmounting leaves the loop device attached, so blockdev can still read its size.
    const std::uint64_t sizeA = std::stoull(
        velmora_test::trimmed(velmora_test::command_output("blockdev --getsize64 /dev/" + mounted->name())));
    velmora_test::expectSameRoundedFigure(after, sizeA, digits(sizeA));
}

} // namespace
