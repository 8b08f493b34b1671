// The drive page on a loop device over a GPT image with an ext4, a FAT and
// an HFS+ partition, read by the real disk model: the header and its
// summary against lsblk and df, the volume pop-up against lsblk, the
// "Startup drive" suffix against findmnt, the pop-up disabled while a task
// waits on the drive, and a volume chosen from outside.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>

#include "app/presentation/data_item_status_controller.h"
#include "app/presentation/disk_presentation.h"
#include "app/presentation/presentation_view.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/tool_page_support.h"
#include "media/media_controller.h"
#include "media/tests/media_test_support.h"
#include "tasks/task_controller.h"
#include "testing/byte_figures.h"
#include "testing/command.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"
#include "testing/scratch_dir.h"

namespace {


using velmora_test::expectSameFigure;
using velmora_test::siValue;

// Fixture that builds a real partitioned drive, starts the disk model on it and opens the drive
// page last. What the machine may not offer, such as mount rights, loop devices or formatting
// tools, skips the test; a failure of the suite's own formatter or of the model fails it.
class DrivePageOnALoopDevice : public vltest::TaskTest {
protected:
    void SetUp() override
    {
        vltest::TaskTest::SetUp();
        velmora_test::testApplication();
        std::string why;
        // Mounts made from here on stay within the test's own namespace, and commands it starts,
        // such as df, see them too.
        if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
        const std::string image = dir / "disk.img";
        // 24 MiB: ext4 of 6 MiB, FAT of 6 MiB, HFS+ over the rest.
        const int made = std::system(("truncate -s 24M '" + image +
                                      "' && sgdisk -n1:2048:+6M -t1:8300 -n2:0:+6M -t2:0700 -n3:0:0 -t3:AF00 '" +
                                      image + "' >/dev/null && mkfs.ext4 -q -F -L VELEXT -E offset=1048576 '" + image +
                                      "' 6144 >/dev/null 2>&1 && mkfs.fat -n VELFAT --offset=14336 '" + image +
                                      "' 6144 >/dev/null 2>&1")
                                         .c_str());
        if (made != 0) GTEST_SKIP() << "sgdisk, mkfs.ext4 or mkfs.fat could not make the image";
        // The file matters only for its directory, which is the mount point used below.
        velmora_test::writeFile(dir / "mnt/.keep", "");

        loop = velmora_test::loop_device::attach(image, why, {.partitions = true});
        if (!loop) GTEST_SKIP() << why;
        if (!loop->show_partitions(why)) GTEST_SKIP() << why;
        // The names follow the partition order, and the tests rely on it: 0 is ext4, 1 is FAT, 2
        // is HFS+. The size check that follows keeps those indices in range.
        names = loop->partition_names();
        ASSERT_EQ(names.size(), 3u);
        // The HFS+ volume is made on the partition's device, so this has to wait until the loop
        // device shows its partitions.
        const int hfs = std::system((std::string(NEWFS_HFS_PROGRAM) + " -v 'Vel HFS' /dev/" + names[2] +
                                     " >/dev/null 2>&1")
                                        .c_str());
        ASSERT_EQ(hfs, 0) << "the suite's HFS+ formatter on " << names[2];
        // Only the ext4 volume is mounted. This gives the page one volume with figures from a live
        // file system beside two known from their partitions.
        if (!loop->mount_partition_at(names[0], dir / "mnt", "ext4", why)) GTEST_SKIP() << why;

        // The disk model starts on the finished drive.
        KTMediaControllerOptions options;
        // A fixed answer takes the place of asking the drive for its health.
        options.smartQuery = [](const std::string&) { return -2; };
        std::error_code ec;
        controller = KTMediaController::create(options, ec);
        ASSERT_TRUE(controller) << ec.message();
        // Looks through the recorded lines while events are handled, so a discovery that finished
        // before this call is found as well.
        ASSERT_TRUE(h.runUntil([&] { return seen("InitialDiscoveryCompleted"); }));
        disk = controller->mediaWithBSDName(loop->name());
        ASSERT_TRUE(disk);
        // The model reads the HFS+ volume once its formatter is done.
        ASSERT_TRUE(h.runUntil([&] { return disk->userAccessibleVolumes().size() == 3; }))
            << disk->userAccessibleVolumes().size() << " volumes";
        // Has the volumes' figures read anew, before the page below makes its summary from them.
        for (const auto& v : disk->userAccessibleVolumes()) v->fsInfoUsingCache(false);

        page = std::make_shared<VLDiskPresentation>();
        page->setView(new VLPresentationView(QRect(0, 0, 1000, 700), KTUITheme::currentTheme()));
        page->setRepresentedObject(VLRepresentedObject(disk));
        page->awakeFromNib();
        page->update();
    }
    // Also runs after SetUp has skipped or failed, when loop may still be null. The page goes
    // first, then the mount, and the device last, because a mounted file system keeps it busy.
    void TearDown() override
    {
        page.reset();
        if (loop) loop->unmount();
        loop.reset();
        vltest::TaskTest::TearDown();
    }
    bool seen(const std::string& line)
    {
        const auto lines = h.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    nlohmann::json lsblk(const std::string& device)
    {
        // Parsing is told not to throw: output that is not JSON gives a discarded value, which
        // becomes null here and fails the caller's is_array check. The -b option makes the sizes
        // plain byte counts.
        auto json = nlohmann::json::parse(velmora_test::command_output("lsblk --json -b -o NAME,SIZE,LABEL,FSTYPE /dev/" + device),
                                          nullptr, false);
        return json.is_discarded() ? nlohmann::json() : json["blockdevices"];
    }

    toolpage_test::PageWindow window;
    media_test::NoHomeOrApplicationVolume noHome;
    velmora_test::ScratchDir dir{"drive_page"};
    media_test::PosterHarness h;
    std::shared_ptr<KTMediaController> controller;
    std::unique_ptr<velmora_test::loop_device> loop;
    std::vector<std::string> names;
    std::shared_ptr<KTMedia> disk;
    std::shared_ptr<VLDiskPresentation> page;
};

TEST_F(DrivePageOnALoopDevice, TitleSummaryAndPopupAgainstLsblkDfAndFindmnt)
{
    VLPresentationView* chrome = page->presentationView();
    EXPECT_EQ(chrome->title().toStdString(), disk->displayName()) << "three volumes: the drive's own name";
    EXPECT_FALSE(chrome->stringHidden());

    // The volumes' sizes: a mounted volume's is its file system's (df), the
    // others' their partition's (lsblk); names as blkid reads the labels.
    const std::string mnt = dir / "mnt";
    // Reads one df column in bytes; tail drops the heading line. If df prints no number, stoull
    // throws and the test fails.
    const auto dfFigure = [&](const char* field) {
        return std::stoull(velmora_test::trimmed(
            velmora_test::command_output(std::string("df -B1 --output=") + field + " '" + mnt + "' | tail -1")));
    };
    const std::uint64_t ext4Used = dfFigure("used");
    const std::uint64_t ext4Size = dfFigure("size");
    // With nothing used, the comparisons of the used figure further down would prove nothing.
    ASSERT_GT(ext4Used, 0u);
    std::uint64_t total = 0;
    const auto rows = lsblk(loop->name());
    ASSERT_TRUE(rows.is_array()) << "lsblk";
    std::map<std::string, std::pair<std::string, std::uint64_t>> parts; // name → label, size
    for (const auto& child : rows.at(0)["children"]) {
        const std::string name = child["name"].get<std::string>();
        const std::uint64_t size = name == names[0] ? ext4Size : child["size"].get<std::uint64_t>();
        total += size;
        const std::string label = velmora_test::trimmed(
            velmora_test::command_output("blkid -p -s LABEL -o value /dev/" + name));
        // The map sorts by device name, which is the order expected of the pop-up, so the loop at
        // the end can walk both side by side.
        parts[name] = {label, size};
    }
    ASSERT_EQ(parts.size(), 3u);

    // Kept in a named string because the match results point into it and are read afterwards.
    const std::string summary = chrome->stringValue().toStdString();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(summary, m, std::regex(R"(3 volumes totaling (.+), (.+) used \((.+)\))"))) << summary;
    expectSameFigure(m[1], total);
    // The total use may be larger than the ext4 volume's, as the other volumes can add theirs. The
    // factor covers rounding: 1004999 bytes would show as 1 MB, and 1000000 x 1.006 = 1006000
    // still reaches them.
    EXPECT_GE(siValue(m[2]) * 1.006, static_cast<double>(ext4Used)) << "the ext4 volume's use counts in";
    const std::string findRoot = velmora_test::trimmed(velmora_test::command_output("findmnt -no SOURCE /"));
    EXPECT_EQ(findRoot.find(loop->name()), std::string::npos) << "the loop device does not hold /";
    EXPECT_EQ(summary.find("Startup drive"), std::string::npos) << "only the drive holding / says so";

    // The ext4 volume alone, against df.
    const auto ext4 = controller->mediaWithBSDName(names[0]);
    ASSERT_TRUE(ext4);
    // For a single volume the summary has no "3 volumes totaling" in front, and its used figure
    // can be compared with df directly.
    const std::string alone = VLDiskPresentation::summaryForDisk(ext4);
    ASSERT_TRUE(std::regex_match(alone, m, std::regex(R"((.+), (.+) used \((.+)\))"))) << alone;
    expectSameFigure(m[2], ext4Used);

    // The pop-up: "All Volumes", then the volumes in name order with sizes.
    QComboBox* popup = page->volumePopup();
    ASSERT_TRUE(popup);
    EXPECT_FALSE(popup->accessibleName().isEmpty());
    // Three volumes and the entry for the whole drive.
    ASSERT_EQ(popup->count(), 4);
    EXPECT_EQ(popup->itemText(0), QStringLiteral("All Volumes"));
    EXPECT_EQ(page->selectedMedia(), disk);
    int i = 1;
    for (const auto& [name, labelAndSize] : parts) {
        SCOPED_TRACE(name);
        const std::string text = popup->itemText(i).toStdString();
        ASSERT_TRUE(std::regex_match(text, m, std::regex(R"((.+) \((.+)\))"))) << text;
        EXPECT_EQ(m[1], labelAndSize.first) << "the volume's name as blkid reads its label";
        expectSameFigure(m[2], labelAndSize.second);
        // The entry must lead back to the right media, not only carry the right text.
        EXPECT_EQ(page->mediaOfPopupEntry(i)->bsdName(), name);
        ++i;
    }
}

TEST_F(DrivePageOnALoopDevice, APopupChoiceNarrowsTheToolsAndATaskDisablesIt)
{
    QComboBox* popup = page->volumePopup();
    ASSERT_TRUE(popup);
    int willChange = 0, didChange = 0;
    auto& center = ns::NotificationCenter::defaultCenter();
    // Both observers are bound to this page as the sender, so changes on another page are not
    // counted.
    auto t1 = center.addObserver(VLDiskPresentationWillChangeSelectedMediaNotification, page.get(), nullptr,
                                 [&](const ns::Notification&) { ++willChange; });
    auto t2 = center.addObserver(VLDiskPresentationDidChangeSelectedMediaNotification, page.get(), nullptr,
                                 [&](const ns::Notification&) { ++didChange; });

    // A volume chosen from outside: the pop-up follows, the tools are the
    // volume's.
    const auto fat = controller->mediaWithBSDName(names[1]);
    ASSERT_TRUE(page->selectPopupItemMedia(fat));
    // Entry 0 is the whole drive and entry 1 the ext4 volume, which puts the FAT volume at 2.
    EXPECT_EQ(popup->currentIndex(), 2);
    EXPECT_EQ(page->selectedMedia(), fat);
    EXPECT_EQ(VLMediaOfObject(page->representedItem()), fat);
    EXPECT_EQ(willChange, 1);
    EXPECT_EQ(didChange, 1);
    // With a volume chosen, a tool may still refer to the drive as a whole, but an entry for one
    // of the other two volumes would mean the list was not narrowed.
    for (const auto& e : page->diskStatusController()->statusView()->content()) {
        const QString ref = e.toMap().value(QStringLiteral("itemRef")).toString();
        EXPECT_TRUE(ref == QString::fromStdString(names[1]) || ref == QString::fromStdString(loop->name()))
            << ref.toStdString();
    }
    // A rebuild of the header keeps the chosen volume.
    page->update();
    EXPECT_EQ(popup->currentIndex(), 2);
    EXPECT_EQ(page->selectedMedia(), fat);
    EXPECT_EQ(didChange, 1) << "the same volume again: no change announced";

    // A task waiting on the drive disables the pop-up, and a choice from
    // outside is refused.
    auto queue = VLMediaTaskController::controllerForMedia(disk);
    auto task = VLTask::create<vltest::CommandTask>(disk);
    queue->addTask(task);
    // The pop-up follows the queue through events, so its state is waited for instead of being
    // read at once.
    ASSERT_TRUE(toolpage_test::runUntil([&] { return !popup->isEnabled(); })) << "a task waits on the drive";
    EXPECT_FALSE(page->selectPopupItemMedia(controller->mediaWithBSDName(names[2])));
    EXPECT_EQ(page->selectedMedia(), fat);
    queue->terminateTasks();
    ASSERT_TRUE(toolpage_test::runUntil([&] { return queue->tasks().empty() && popup->isEnabled(); }))
        << "the pop-up comes back once the drive's queue is empty";
    // The choice refused above is accepted now, so the refusal came from the waiting task and not
    // from the volume.
    EXPECT_TRUE(page->selectPopupItemMedia(controller->mediaWithBSDName(names[2])));
    center.removeObserver(t1);
    center.removeObserver(t2);
}

} // namespace
