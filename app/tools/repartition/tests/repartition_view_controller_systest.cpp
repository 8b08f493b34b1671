// The Repartition page on partitioned loop disks through velmorad's test
// build, driven as a user drives it: tabs, typed sizes and names, the
// progress button and the confirmation sheet. After each action sgdisk,
// blkid and the file systems' own checkers read the disk, the page shows the
// map as it is now, and every partition the action did not touch keeps its
// bytes (sha256 of their blocks). On a drive with a master boot record a
// new volume goes into the extended partition.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/presentation/tool_container_view.h"
#include "app/presentation/tool_page_support.h"
#include "app/tools/repartition/repartition_operations.h"
#include "app/tools/repartition/repartition_view_controller.h"
#include "app/tools/repartition/tests/support/loop_disk_media.h"
#include "app/tools/tests/support/recording_confirmations.h"
#include "appframework/gui/confirm_operation_controller.h"
#include "daemon/partmap/tests/support/partmap_support.h"
#include "daemon/server/tests/support/daemon_disk_model.h"
#include "daemon/server/tests/support/disk_init_tools.h"
#include "media/fs_types.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/run_loop.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "systools/newfs_hfs/fixtures/hfs_fixture.h"
#include "tasks/operations/partition_tasks.h"
#include "tasks/operations/volume_tasks.h"
#include "app/tools/repartition/partition_editor_operations.h"
#include "tasks/task.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/scratch_defaults.h"
#include "uikit/alert.h"

namespace repartition_page_sys {

using namespace velmorad_test;
constexpr std::uint64_t kMiB = 1 << 20;

// Runs the main loop (Qt's, with the page's windows) until done or the time
// is up.
bool pageRunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        ns::RunLoop::main()->runOnce(std::chrono::milliseconds(10));
    }
    return true;
}
void pageSettle()
{
    for (int i = 0; i < 5; ++i) ns::RunLoop::main()->runOnce(std::chrono::milliseconds(0));
}

class RepartitionPageOnADisk : public DiskModelTest {
protected:
    void SetUp() override
    {
        // The main run loop is Qt's, made before anything asks for it.
        velmora_test::testApplication();
        // The resizer serves velmorad alone: it looks at its parent's name.
        runDaemonAsVelmorad();
        DiskModelTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        images_ = std::make_unique<hfs_test::scratch_dir>();
        installDiskInitTools(dir_.file("tools/"));
        installTools(dir_.file("tools/"), {{"vlfs", VLFS_PROGRAM}, {"vldefrag", VLDEFRAG_PATH}});
        ::mkdir(dir_.file("defaults").c_str(), 0700);
        defaults_ = ns::UserDefaults::create("com.kestrunelabs.repartpagesys", dir_.file("defaults"));
        VLTask::setPersistenceDefaults(defaults_);
        ns::UserDefaults::standardUserDefaults()->setObject(kVLHideAllInlineToolHelpKey, true);
        VLToolViewController::reloadHiddenToolHelp();
        previousConfirm_ = VLConfirmOperationController::setPresenter(confirmations_);
    }
    void TearDown() override
    {
        if (page_) pageRunUntil([&] { return !page_->busy() && !page_->loadPartitionMapTask(); }, 20000ms);
        for (auto* alert : KTAlert::openAlertWindows()) alert->close();
        page_.reset();
        if (previousConfirm_) VLConfirmOperationController::setPresenter(previousConfirm_);
        VLTask::setPersistenceDefaults(nullptr);
        DiskModelTest::TearDown();
    }

    // Runs a volume task to its end; it ends without an error.
    static void runToEnd(const std::shared_ptr<VLTask>& task)
    {
        ASSERT_TRUE(task);
        task->run();
        EXPECT_TRUE(pageRunUntil([&] { return task->terminated(); }, 30000ms)) << task->className();
        EXPECT_FALSE(task->hasError()) << task->lastErrorInfo();
    }

    // Bytes written at a 512-byte block of an image.
    static void put(const std::string& image, std::int64_t block, const std::string& file, std::uint64_t bytes)
    {
        pmtest::write_bytes(image, static_cast<std::uint64_t>(block) * 512,
                            hfs_test::read_bytes(file, 0, static_cast<std::size_t>(bytes)));
    }

    // A GUID map: partition 1 an ext4 volume "Alpha" (8 MiB at 1 MiB),
    // partition 2 an HFS+ volume of 512-byte blocks holding "file.bin"
    // (160 MiB at 10 MiB: more than 128 MiB of it free, so that it may be
    // resized), then free space to the end of 512 MiB.
    std::string gptDisk()
    {
        const std::string image = pmtest::make_image(dir_.file("gpt.img"), 512 * kMiB);
        pmtest::run_ok({"/usr/sbin/sgdisk", "-o", "-n", "1:2048:+8M", "-t", "1:8300", "-c", "1:Alpha", "-n",
                        "2:20480:+160M", "-t", "2:AF00", "-c", "2:Beta", "-A", "2:set:2", image});
        const std::string ext4 = dir_.file("ext4.img");
        pmtest::make_image(ext4, 8 * kMiB);
        pmtest::run_ok({"/usr/sbin/mkfs.ext4", "-q", "-F", "-L", "Alpha", ext4});
        put(image, 2048, ext4, 8 * kMiB);
        newfs_hfs::format_options options;
        options.journaled = true;
        options.block_size = 512;
        const std::string volume = hfs_test::make_hfs_image(*images_, "volume.img", 160 * kMiB, options);
        const std::string file = hfs_test::make_random_image(*images_, "file.bin", 3 * kMiB);
        pmtest::run_ok({hfs_test::hfsplus_check(), "addfiles", volume, file});
        fileContents_ = velmora_test::readFile(file);
        put(image, 20480, volume, 160 * kMiB);
        return image;
    }

    // The disk on a partitioned loop device, once the disk model lists it
    // with `partitions` partitions; false (why_ says) when refused.
    bool attachDisk(const std::string& image, std::size_t partitions)
    {
        loop_ = attach(image);
        if (!loop_) return false;
        // A kernel without the map's reader lists the partitions through partx.
        std::string why;
        EXPECT_TRUE(loop_->show_partitions(why)) << why;
        // The name may still stand for another program's device that went a
        // moment before, whose media the disk model then takes away. A
        // master boot record's partitions have no unique GUID to tell.
        const bool dos = velmora_test::trimmed(velmora_test::command_output("blkid -p -o value -s PTTYPE " +
                                                                            loop_->device())) == "dos";
        const std::string guid = dos ? std::string() : velmora_test::firstPartitionGUID(*loop_);
        EXPECT_TRUE(runUntil(
            [&] {
                disk_ = controller_->mediaWithBSDName(loop_->name());
                return velmora_test::diskHoldsImage(disk_, partitions, guid);
            },
            20000ms));
        return disk_ != nullptr;
    }

    // The page for the disk, shown, with its map read.
    void openPage()
    {
        page_ = VLToolViewController::create<VLRepartitionViewController>(VLRepartitionToolID);
        page_->setOperations(VLRepartitionEditorOperations());
        page_->setRepresentedObject(VLRepresentedObject(disk_));
        page_->view()->resize(900, 640);
        page_->view()->show();
        page_->toolWillAppear();
        ASSERT_TRUE(pageRunUntil([&] { return !page_->loadPartitionMapTask(); }, 30000ms));
    }
    bool mapShown()
    {
        return pageRunUntil(
            [&] {
                return !page_->busy() && !page_->loadPartitionMapTask() && page_->enabled() &&
                       !page_->model().volumeList().empty();
            },
            30000ms);
    }

    // The list index of the page's row starting at a block (-1: none).
    long rowAt(std::int64_t start) const
    {
        const auto& rows = page_->model().volumeList();
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].row.get("start").int64Value(-1) == start) return static_cast<long>(i);
        return -1;
    }
    long freeRow() const
    {
        const auto& rows = page_->model().volumeList();
        long best = -1;
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (VLRepartIsFreeRow(rows[i]) &&
                (best < 0 || rows[i].row.get("size").int64Value(0) >
                                 rows[static_cast<std::size_t>(best)].row.get("size").int64Value(0)))
                best = static_cast<long>(i);
        return best;
    }
    // Chooses the row and its tab as the user does. A late word of the disk
    // model (a probe that ends, a media changed by the test) can make the
    // page read the map again and choose for itself: chosen again until the
    // page has kept the choice for a moment.
    void select(long row, long tab)
    {
        for (int round = 0; round < 10; ++round) {
            page_->pieChartView()->setSelectedItemIndex(row);
            pageSettle();
            page_->tabsView()->selectIndex(tab, true);
            pageSettle();
            (void)pageRunUntil([] { return false; }, 200ms);
            if (!page_->loadPartitionMapTask() && page_->pieChartView()->selectedItemIndex() == row &&
                page_->tabsView()->selectedIndex() == tab)
                return;
            (void)mapShown();
        }
        ADD_FAILURE() << "the page did not keep row " << row << " and tab " << tab;
    }
    static void type(QLineEdit* field, const QString& text)
    {
        field->selectAll();
        QTest::keyClicks(field, text);
    }

    // Presses "Start" with the sheet's answer queued (none: no sheet is
    // expected) and waits until the page shows the map read after the
    // operation; the operation's task.
    std::shared_ptr<VLTask> press(bool confirmed)
    {
        const std::size_t asked = confirmations_->asked.size();
        if (confirmed) confirmations_->answers.push_back(VLConfirmOperationController::kOKButtonTag);
        EXPECT_TRUE(page_->progressButton()->isEnabled());
        EXPECT_EQ(page_->buttonTitle().toStdString(), "Start");
        page_->progressButtonClicked(page_->progressButton());
        std::shared_ptr<VLTask> task;
        EXPECT_TRUE(pageRunUntil(
            [&] {
                task = page_->runningTask();
                return task || !KTAlert::openAlertWindows().empty();
            },
            20000ms))
            << "the action starts a task";
        EXPECT_EQ(confirmations_->asked.size(), asked + (confirmed ? 1 : 0));
        EXPECT_TRUE(task) << "the action started nothing";
        EXPECT_TRUE(pageRunUntil([&] { return !task || task->terminated(); }, 120000ms)) << "it ends";
        EXPECT_TRUE(mapShown());
        for (auto* alert : KTAlert::openAlertWindows()) {
            std::string shown;
            for (auto* label : alert->findChildren<QLabel*>()) shown += label->text().toStdString() + " ";
            ADD_FAILURE() << "an alert: " << shown;
            alert->close();
        }
        if (task) { EXPECT_FALSE(task->hasError()) << task->lastErrorInfo(); }
        // The page is ready for the next action on the map read afresh.
        EXPECT_EQ(page_->buttonTitle().toStdString(), "Start");
        return task;
    }

    // This machine's kernel may have no HFS+ driver: the disk model then
    // knows an HFS+ volume only as unmountable. Partition `number`'s media
    // as a system with the driver sees it; false when there is none.
    bool knownAsHFSPlus(unsigned number)
    {
        auto hfs = controller_->mediaWithBSDName(loop_->name() + "p" + std::to_string(number));
        if (!hfs) return false;
        hfs->modify([](KTMediaFields& f) {
            f.e_fsType = kKTMediaFSTypeHFSPlusJ;
            f.set(KTMediaFlag::notMountable, false);
        });
        return true;
    }

    // Adds a FAT volume of a typed size in a free row from the Add tab and
    // confirms it on the sheet.
    void addFATVolume(long row, const char* name, const char* size)
    {
        select(row, VLRepartitionViewController::tabIndexAdd);
        auto& add = page_->addVolumeViewController();
        auto* format = add.formatAsControl();
        format->setCurrentIndex(format->findData(VLRepartFormatFAT));
        Q_EMIT format->activated(format->currentIndex());
        add.closePopover();
        pageSettle();
        add.nameControl()->setText(QString::fromUtf8(name));
        type(add.sizeControl(), QString::fromUtf8(size));
        press(true);
    }

    // The sha256 of blocks [start, start + count) of the disk, read past
    // the page cache: the whole disk's cache does not see what was written
    // through a partition's node.
    std::string blocks(std::int64_t start, std::int64_t count)
    {
        return velmora_test::trimmed(velmora_test::command_output(
            "dd if=" + loop_->device() + " bs=1M skip=" + std::to_string(start * 512) + " count=" +
            std::to_string(count * 512) + " iflag=direct,skip_bytes,count_bytes status=none | sha256sum | cut -d' ' -f1"));
    }
    std::string blocks(const pmtest::sg_part& p) { return blocks(p.first, p.last - p.first + 1); }
    static const pmtest::sg_part* part(const pmtest::sg_table& table, unsigned number)
    {
        for (const auto& p : table.parts)
            if (p.number == number) return &p;
        return nullptr;
    }
    std::string node(unsigned number) const { return "/dev/" + loop_->name() + "p" + std::to_string(number); }
    static std::string label(const std::string& node)
    {
        return velmora_test::trimmed(velmora_test::command_output("blkid -p -o value -s LABEL " + node));
    }
    // Partition `number`'s bytes in a file (the HFS+ checker reads files).
    std::string copyOf(const pmtest::sg_part& p)
    {
        const std::string copy = dir_.file("part" + std::to_string(p.number) + ".img");
        velmora_test::command_output("dd if=" + loop_->device() + " of=" + copy + " bs=1M skip=" +
                                     std::to_string(p.first * 512) + " count=" +
                                     std::to_string((p.last - p.first + 1) * 512) +
                                     " iflag=direct,skip_bytes,count_bytes status=none");
        return copy;
    }
    // The exact byte count as the confirmation writes it.
    static std::string exactBytes(std::uint64_t bytes)
    {
        return QLocale().toString(static_cast<qulonglong>(bytes)).toStdString() + " bytes";
    }
    // Every partition but `except` with the same place, identity and bytes
    // as in `before`, whose digests are `digests`.
    void expectOthersUntouched(const pmtest::sg_table& before, const std::map<unsigned, std::string>& digests,
                               const std::vector<unsigned>& except)
    {
        const auto now = pmtest::sgdisk_read(loop_->device());
        for (const auto& was : before.parts) {
            if (std::find(except.begin(), except.end(), was.number) != except.end()) continue;
            SCOPED_TRACE("partition " + std::to_string(was.number));
            const auto* is = part(now, was.number);
            ASSERT_TRUE(is);
            EXPECT_EQ(is->first, was.first);
            EXPECT_EQ(is->last, was.last);
            EXPECT_EQ(is->unique_guid, was.unique_guid);
            EXPECT_EQ(is->name, was.name);
            EXPECT_EQ(is->attributes, was.attributes);
            EXPECT_EQ(blocks(*is), digests.at(was.number));
        }
    }
    std::map<unsigned, std::string> digestsOf(const pmtest::sg_table& table)
    {
        std::map<unsigned, std::string> out;
        for (const auto& p : table.parts) out[p.number] = blocks(p);
        return out;
    }

    std::unique_ptr<hfs_test::scratch_dir> images_;
    std::string fileContents_;
    std::shared_ptr<ns::UserDefaults> defaults_;
    std::shared_ptr<pages_test::RecordingConfirmations> confirmations_ =
        std::make_shared<pages_test::RecordingConfirmations>();
    std::shared_ptr<VLConfirmPresenter> previousConfirm_;
    velmora_test::loop_device* loop_ = nullptr;
    std::shared_ptr<KTMedia> disk_;
    velmora_test::ScratchDefaults settings_{"repart-page-settings"};
    media_test::NoHomeOrApplicationVolume noHome_;
    std::shared_ptr<VLRepartitionViewController> page_;
};

// Resize the HFS+ volume, add a FAT volume of a typed size, rename it and
// the ext4 volume, delete the FAT volume: each from its tab, each checked on
// the disk.
TEST_F(RepartitionPageOnADisk, EachActionFromItsTabChangesTheDiskAndNothingElse)
{
    const std::string image = gptDisk();
    if (!attachDisk(image, 2)) GTEST_SKIP() << why_;
    openPage();
    ASSERT_TRUE(mapShown()) << page_->loadError();
    const std::string dev = loop_->device();
    std::string report;
    pmtest::sg_table before = pmtest::sgdisk_read(dev);
    ASSERT_EQ(before.parts.size(), 2u);
    std::map<unsigned, std::string> digests = digestsOf(before);

    {
        SCOPED_TRACE("resize the HFS+ volume");
        ASSERT_TRUE(knownAsHFSPlus(2));
        select(rowAt(20480), VLRepartitionViewController::tabIndexResize);
        auto& resize = page_->resizeVolumeViewController();
        // The tab shows its pane once the page has taken the choice in.
        ASSERT_TRUE(pageRunUntil([&] { return page_->tabsView()->contentView() == resize.view(); }, 5000ms));
        ASSERT_TRUE(resize.enabled());
        type(resize.sizeControl(), QStringLiteral("230 MB"));
        press(true);
        const auto now = pmtest::sgdisk_read(dev);
        const auto* p = part(now, 2);
        ASSERT_TRUE(p);
        const std::uint64_t bytes = static_cast<std::uint64_t>(p->last - p->first + 1) * 512;
        EXPECT_LE(bytes, 230000000u);
        EXPECT_GT(bytes, 230000000u - 4096);
        EXPECT_NE(confirmations_->asked.back().find(exactBytes(bytes)), std::string::npos)
            << "the sheet names the size written: " << confirmations_->asked.back();
        EXPECT_EQ(p->unique_guid, part(before, 2)->unique_guid);
        EXPECT_EQ(p->name, "Beta");
        EXPECT_EQ(p->attributes, 4u);
        EXPECT_TRUE(pmtest::sgdisk_verify(dev, &report)) << report;
        const std::string copy = copyOf(*p);
        auto info = hfs_test::checker_info(copy);
        EXPECT_EQ(std::stoull(info["totalBlocks"]) * std::stoull(info["blockSize"]), bytes)
            << "the file system fills the partition";
        const auto check = hfs_test::run({hfs_test::hfsplus_check(), "check", copy});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        EXPECT_EQ(hfs_test::run({hfs_test::hfsplus_check(), "cat", copy, "file.bin"}).out, fileContents_);
        expectOthersUntouched(before, digests, {2});
        const long shown = rowAt(20480);
        ASSERT_GE(shown, 0);
        EXPECT_EQ(static_cast<std::uint64_t>(page_->model().volumeList()[static_cast<std::size_t>(shown)]
                                                 .row.get("size")
                                                 .int64Value(0)) *
                      512,
                  bytes)
            << "the page shows the new size";
        before = now;
        digests = digestsOf(before);
    }

    std::int64_t fatStart = 0;
    {
        SCOPED_TRACE("add a FAT volume");
        addFATVolume(freeRow(), "NEWFAT", "100 MB");
        const auto now = pmtest::sgdisk_read(dev);
        ASSERT_EQ(now.parts.size(), 3u);
        const auto* p = part(now, 3);
        ASSERT_TRUE(p);
        fatStart = p->first;
        const std::uint64_t bytes = static_cast<std::uint64_t>(p->last - p->first + 1) * 512;
        EXPECT_LE(bytes, 100000000u);
        EXPECT_GT(bytes, 100000000u - kMiB);
        EXPECT_NE(confirmations_->asked.back().find(exactBytes(bytes)), std::string::npos)
            << "the sheet names the size written: " << confirmations_->asked.back();
        EXPECT_EQ(p->type_guid, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
        EXPECT_TRUE(pmtest::sgdisk_verify(dev, &report)) << report;
        const auto checked = hfs_test::run({"fsck.fat", "-n", node(3)});
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
        EXPECT_EQ(label(node(3)), "NEWFAT");
        expectOthersUntouched(before, digests, {});
        EXPECT_GE(rowAt(fatStart), 0) << "the page lists the new partition";
        before = now;
        digests = digestsOf(before);
    }

    // Without udev the disk model learns a volume's file system from its
    // first mount: until then a rename is refused with the reason and
    // nothing is written. The FAT volume is then renamed unmounted, the
    // ext4 volume while it is mounted.
    {
        SCOPED_TRACE("a rename before the file system is known");
        auto volume = media(loop_->name() + "p1");
        ASSERT_TRUE(volume);
        if (!volume->hasFileSystem()) {
            const std::string sum = pmtest::sha256(dev);
            select(rowAt(2048), VLRepartitionViewController::tabIndexRename);
            auto& rename = page_->renameVolumeViewController();
            type(rename.textField(), QStringLiteral("unknown"));
            pageSettle();
            page_->progressButtonClicked(page_->progressButton());
            ASSERT_TRUE(pageRunUntil([&] { return !KTAlert::openAlertWindows().empty(); }, 20000ms));
            bool said = false;
            for (auto* l : KTAlert::openAlertWindows().front()->findChildren<QLabel*>())
                said = said || l->text().toStdString() == VLRepartUnknownFileSystemText;
            EXPECT_TRUE(said);
            for (auto* alert : KTAlert::openAlertWindows()) alert->close();
            EXPECT_FALSE(page_->runningTask());
            EXPECT_EQ(pmtest::sha256(dev), sum);
            EXPECT_EQ(label(node(1)), "Alpha");
        }
    }
    struct Rename {
        const char* what;
        unsigned number;
        std::int64_t start;
        const char* name;
        bool mounted;
        std::vector<std::string> check; // the device node is appended
    } renames[] = {
        {"rename the FAT volume, unmounted", 3, fatStart, "RENAMED", false, {"fsck.fat", "-n"}},
        {"rename the ext4 volume, mounted", 1, 2048, "home-2024", true, {"/usr/sbin/e2fsck", "-fn"}},
    };
    for (const auto& r : renames) {
        SCOPED_TRACE(r.what);
        auto volume = media(loop_->name() + "p" + std::to_string(r.number));
        ASSERT_TRUE(volume);
        if (r.mounted) {
            runToEnd(VLMountTask::taskWithMedia(volume));
            ASSERT_TRUE(pageRunUntil([&] { return volume->hasFileSystem() && volume->isMounted(); }, 20000ms));
        } else {
            // As udev would tell the model of the new FAT volume (vfat
            // mounts of a volume of unknown type are refused here).
            volume->modify([](KTMediaFields& f) { f.e_fsType = kKTMediaFSTypeFAT; });
            ASSERT_TRUE(volume->hasFileSystem());
        }
        ASSERT_TRUE(mapShown());
        select(rowAt(r.start), VLRepartitionViewController::tabIndexRename);
        auto& rename = page_->renameVolumeViewController();
        // The tab shows its pane once the page has taken the choice in.
        ASSERT_TRUE(pageRunUntil([&] { return page_->tabsView()->contentView() == rename.view(); }, 5000ms));
        type(rename.textField(), QString::fromUtf8(r.name));
        pageSettle();
        ASSERT_TRUE(rename.isValid()) << rename.errorField()->text().toStdString();
        press(false);
        EXPECT_EQ(label(node(r.number)), r.name);
        if (volume->isMounted()) {
            runToEnd(VLUnmountTask::taskWithMedia(volume));
            ASSERT_TRUE(pageRunUntil([&] { return !volume->isMounted(); }, 20000ms));
        }
        std::vector<std::string> check = r.check;
        check.push_back(node(r.number));
        const auto checked = hfs_test::run(check);
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
        // The map is as it was; only the renamed volume's bytes changed.
        const auto now = pmtest::sgdisk_read(dev);
        ASSERT_EQ(now.parts.size(), before.parts.size());
        const auto* p = part(now, r.number);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->first, part(before, r.number)->first);
        EXPECT_EQ(p->last, part(before, r.number)->last);
        EXPECT_EQ(p->name, part(before, r.number)->name);
        expectOthersUntouched(before, digests, {r.number});
        digests[r.number] = blocks(*p);
    }

    {
        SCOPED_TRACE("delete the FAT volume");
        select(rowAt(fatStart), VLRepartitionViewController::tabIndexDelete);
        press(true);
        const auto now = pmtest::sgdisk_read(dev);
        EXPECT_EQ(now.parts.size(), 2u);
        EXPECT_FALSE(part(now, 3));
        EXPECT_TRUE(pmtest::sgdisk_verify(dev, &report)) << report;
        expectOthersUntouched(before, digests, {3});
        const long shown = rowAt(fatStart);
        ASSERT_GE(shown, 0);
        EXPECT_TRUE(VLRepartIsFreeRow(page_->model().volumeList()[static_cast<std::size_t>(shown)]))
            << "the page shows free space there";
    }
}

// A drive whose map is a master boot record: a FAT volume added in the
// extended partition's free space becomes a logical partition and is
// deleted again, the other partitions keeping their places and bytes as
// sfdisk and the device read them; the logical HFS+ partition moves right
// with its data and is hidden and revealed (type 0x17, then 0xAF); a reset
// is refused with the reason and writes nothing.
TEST_F(RepartitionPageOnADisk, OnAMasterBootRecordVolumesAreAddedDeletedMovedHiddenAndRevealed)
{
    const std::string image = pmtest::make_image(dir_.file("mbr.img"), 512 * kMiB);
    pmtest::run_ok({"/usr/sbin/sfdisk", "-q", image}, "label: dos\n2048,16384,83\n32768,,5\n34816,204800,af\n");
    pmtest::run_ok({"/usr/bin/dd", "if=/dev/urandom", "of=" + image, "bs=512", "seek=2048", "count=4096",
                    "conv=notrunc", "status=none"});
    // The logical partition holds an HFS+ volume, so that it may be hidden.
    put(image, 34816, hfs_test::make_hfs_image(*images_, "logical.img", 100 * kMiB, {}), 100 * kMiB);
    if (!attachDisk(image, 2)) GTEST_SKIP() << why_;
    openPage();
    ASSERT_TRUE(mapShown()) << page_->loadError();
    EXPECT_EQ(page_->model().partitionTableType(), 3);
    const std::string dev = loop_->device();
    auto partitions = [&] {
        std::map<unsigned, pmtest::sf_part> out;
        for (const auto& p : pmtest::sfdisk_read(dev).parts)
            if (p.type != "5") out[p.number] = p;
        return out;
    };
    const auto before = partitions();
    ASSERT_EQ(before.size(), 2u);
    std::map<unsigned, std::string> digests;
    for (const auto& [number, p] : before) digests[number] = blocks(p.start, p.size);
    auto expectOthersKept = [&] {
        const auto now = partitions();
        for (const auto& [number, p] : before) {
            SCOPED_TRACE("partition " + std::to_string(number));
            ASSERT_TRUE(now.count(number));
            EXPECT_EQ(now.at(number).start, p.start);
            EXPECT_EQ(now.at(number).size, p.size);
            EXPECT_EQ(now.at(number).type, p.type);
            EXPECT_EQ(blocks(p.start, p.size), digests.at(number));
        }
    };

    std::int64_t fatStart = 0;
    {
        SCOPED_TRACE("add a FAT volume");
        const long free = freeRow();
        ASSERT_GE(free, 0);
        const auto& row = page_->model().volumeList()[static_cast<std::size_t>(free)];
        EXPECT_NE(row.row.get("flags").int64Value(0) & VLRepartMBRLogicalFlag, 0) << "inside the extended partition";
        addFATVolume(free, "NEWFAT", "100 MB");
        const auto now = partitions();
        ASSERT_EQ(now.size(), 3u);
        ASSERT_TRUE(now.count(6)) << "the second logical partition";
        fatStart = now.at(6).start;
        const std::uint64_t bytes = static_cast<std::uint64_t>(now.at(6).size) * 512;
        EXPECT_LE(bytes, 100000000u);
        EXPECT_GT(bytes, 100000000u - kMiB);
        EXPECT_EQ(now.at(6).type, "C");
        const auto checked = hfs_test::run({"fsck.fat", "-n", node(6)});
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
        EXPECT_EQ(label(node(6)), "NEWFAT");
        expectOthersKept();
        EXPECT_GE(rowAt(fatStart), 0) << "the page lists the new partition";
    }
    {
        SCOPED_TRACE("delete it");
        select(rowAt(fatStart), VLRepartitionViewController::tabIndexDelete);
        press(true);
        EXPECT_EQ(partitions().size(), 2u);
        expectOthersKept();
    }
    {
        SCOPED_TRACE("move the logical partition right");
        // Its only neighbour for a move is the free space after it inside
        // the extended partition; the small free space before the extended
        // partition is not one.
        select(rowAt(34816), VLRepartitionViewController::tabIndexMove);
        press(true);
        const auto now = partitions();
        ASSERT_TRUE(now.count(5));
        // 128 MiB kept before the extended partition's end, as a small
        // partition moving right keeps on maps other than GUID ones.
        EXPECT_EQ(now.at(5).start, 1048576 - 204800 - 262144);
        EXPECT_EQ(now.at(5).size, 204800);
        EXPECT_EQ(now.at(5).type, "AF");
        EXPECT_EQ(blocks(now.at(5).start, now.at(5).size), digests.at(5)) << "the data moved with it";
        EXPECT_EQ(blocks(2048, 16384), digests.at(1));
        EXPECT_EQ(now.at(1).start, 2048);
    }
    {
        SCOPED_TRACE("hide and reveal the logical HFS+ partition");
        ASSERT_TRUE(knownAsHFSPlus(5));
        struct Step {
            bool reveal;
            const char* type;
        } steps[] = {{false, "17"}, {true, "AF"}};
        for (const auto& step : steps) {
            SCOPED_TRACE(step.type);
            const std::int64_t start = partitions().at(5).start;
            page_->pieChartView()->setSelectedItemIndex(rowAt(start));
            pageSettle();
            confirmations_->answers.push_back(VLConfirmOperationController::kOKButtonTag);
            if (step.reveal)
                page_->revealHandler();
            else
                page_->hideHandler();
            std::shared_ptr<VLTask> task;
            ASSERT_TRUE(pageRunUntil([&] { return (task = page_->runningTask()) != nullptr; }, 20000ms));
            ASSERT_TRUE(pageRunUntil([&] { return task->terminated(); }, 60000ms));
            EXPECT_FALSE(task->hasError()) << task->lastErrorInfo();
            ASSERT_TRUE(mapShown());
            const auto now = partitions();
            EXPECT_EQ(now.at(5).type, step.type);
            EXPECT_EQ(now.at(5).start, start);
            EXPECT_EQ(blocks(now.at(5).start, now.at(5).size), digests.at(5)) << "the volume's bytes stay";
            EXPECT_EQ(blocks(2048, 16384), digests.at(1));
        }
    }
    {
        SCOPED_TRACE("reset");
        const std::string sum = pmtest::sha256(image);
        confirmations_->answers.push_back(VLConfirmOperationController::kOKButtonTag);
        page_->rebuildHandler();
        // The refusal shows once the operation has ended, the drive's
        // volumes mounted again: as long as any other operation here.
        ASSERT_TRUE(pageRunUntil([&] { return !KTAlert::openAlertWindows().empty(); }, 60000ms));
        std::string shown;
        for (auto* l : KTAlert::openAlertWindows().front()->findChildren<QLabel*>())
            shown += l->text().toStdString() + " ";
        EXPECT_NE(shown.find("Only a GUID partition map or an Apple partition map can be reset."), std::string::npos)
            << shown;
        for (auto* alert : KTAlert::openAlertWindows()) alert->close();
        EXPECT_FALSE(page_->runningTask());
        EXPECT_EQ(pmtest::sha256(image), sum);
    }
}

} // namespace repartition_page_sys
