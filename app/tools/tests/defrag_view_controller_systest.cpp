// The Defragment page on a loop device of an HFS+ volume through velmorad's
// test build with the real vlscan, fsck_hfs and vldefrag: the independent
// HFS+ checker writes the fixture's files in interleaved pieces and is the
// oracle of what is fragmented (`hfsplus-check extents`), of the volume's
// health after the run (`check`) and of every file's bytes (`cat`). The page
// lists what the checker counts, runs the chain unmount → boot-zone scan →
// verify → defragment, then lists nothing, and the files read as before.
// HFS+ cannot be mounted here: a volume the disk model calls mounted cannot
// be taken down, and the chain stops there with the page saying why.
#include <gtest/gtest.h>

#include <QAbstractButton>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/tests/support/tool_page_on_velmorad.h"
#include "app/tools/defrag_view_controller.h"
#include "app/tools/tests/support/recording_confirmations.h"
#include "appframework/gui/confirm_operation_controller.h"
#include "media/fs_types.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/notification_center.h"
#include "platform/qt/tests/support/screenshots.h"
#include "systools/newfs_hfs/fixtures/hfs_fixture.h"
#include "tasks/operations/operation_support.h"
#include "tasks/tool_registry.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "vldefrag/tests/support/defrag_fixtures.h"

namespace defrag_page_sys {

using namespace velmorad_test;

// Above the page's free-space minimum (64 MiB at most) with room to spare.
constexpr std::uint64_t kVolumeSize = 96ull << 20;

class DefragPageOnADevice : public toolpage_test::PageOnVelmorad {
protected:
    void SetUp() override
    {
        PageOnVelmorad::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        installTools({{"vlscan", VLSCAN_PROGRAM}, {"vldefrag", VLDEFRAG_PROGRAM}, {"fsck_hfs", FSCK_HFS_PROGRAM}});
        useOperationDefaults();
        VLTask::setStopTimeout(10s);
        toolpage_test::defaults()->setObject(kVLDefragShowPackageContentsKey, false);
        toolpage_test::defaults()->removeObjectForKey("DoNotConfirmOperations");
        previousAlerts_ = ns::setAlertPresenter(alerts_);
        previousConfirm_ = VLConfirmOperationController::setPresenter(confirmations_);

        image_ = hfs_test::make_hfs_image(images_, "frag.img", kVolumeSize, {});
        ASSERT_FALSE(image_.empty());
        for (const auto& [name, size] : std::vector<std::pair<std::string, std::size_t>>{
                 {"alpha", 25000}, {"Beta", 45000}, {"gamma notes.txt", 70000}})
            interleaved_.push_back(defrag_test::host_file(images_, name, size));
        defrag_test::add_files(image_, 4, interleaved_);
        whole_.push_back(defrag_test::host_file(images_, "single", 30000));
        defrag_test::add_files(image_, 0, whole_);
    }
    void TearDown() override
    {
        page_.reset();
        if (previousConfirm_ || confirmations_) VLConfirmOperationController::setPresenter(previousConfirm_);
        if (previousAlerts_ || alerts_) ns::setAlertPresenter(previousAlerts_);
        PageOnVelmorad::TearDown();
    }

    // The disk model's record of the loop device's volume, with the
    // checker's figures of the image.
    std::shared_ptr<KTMedia> volumeOf(const std::string& name)
    {
        const auto info = hfs_test::checker_info(image_);
        const std::uint64_t blockSize = std::stoull(info.at("blockSize"));
        const std::uint64_t blocks = std::stoull(info.at("totalBlocks"));
        const std::uint64_t freeBlocks = std::stoull(info.at("freeBlocks"));
        const bool journaled = info.at("journaled") == "true";
        return media_test::makeMedia(name, table_, [&](KTMediaFields& f) {
            f.e_media.set("Size", kVolumeSize);
            f.e_size = kVolumeSize;
            f.e_fsType = journaled ? kKTMediaFSTypeHFSPlusJ : kKTMediaFSTypeHFSPlus;
            f.e_volCaps = journaled ? 0x10 : 0;
            f.e_volName = "Archive";
            f.e_devBlockSize = 512;
            f.set(KTMediaFlag::mediaWritable, true);
            f.e_probedAttributes.set("fsBlockSize", blockSize);
            f.e_probedAttributes.set("fsBlockCount", blocks);
            f.e_probedAttributes.set("fsFreeBlockCount", freeBlocks);
        });
    }
    // What the checker counts as fragmented: root file name -> extents.
    std::map<std::string, std::uint64_t> checkerFragmented() const
    {
        std::map<std::string, std::uint64_t> out;
        for (const auto& [name, count] : defrag_test::checker_extent_counts(image_))
            if (count > 1) out[name] = static_cast<std::uint64_t>(count);
        return out;
    }
    // The page's list once its information run has ended.
    std::map<std::string, std::uint64_t> listedOnceQuiet()
    {
        EXPECT_TRUE(runUntil([&] { return page_->fragInfoTask() && page_->fragInfoTask()->running(); }, 10000ms) ||
                    !page_->fragInfoTask());
        EXPECT_TRUE(runUntil([&] { return !page_->fragInfoTask() && !page_->busy(); }, 60000ms))
            << "the information run ends";
        // Package lookups hand their rows back through the main queue.
        runUntil([] { return false; }, 300ms);
        std::map<std::string, std::uint64_t> out;
        for (const auto& row : page_->rows()) out[row.displayName()] = row.numberOfFragments();
        return out;
    }
    void open(const std::shared_ptr<KTMedia>& volume)
    {
        page_ = VLToolViewController::create<VLDefragViewController>(VLDefragmentToolID);
        window_.show(page_->view());
        page_->setRepresentedObject(VLRepresentedObject(volume));
        ASSERT_TRUE(page_->diskMapView());
    }
    std::string said() const { return page_->progressView()->description().toStdString(); }
    // Presses the button, confirms, and follows the chain to its end.
    bool press()
    {
        confirmations_->answers = {VLConfirmOperationController::kOKButtonTag};
        auto* button = page_->progressButton();
        EXPECT_TRUE(button && button->isEnabled());
        page_->progressButtonClicked(button);
        EXPECT_TRUE(runUntil([&] { return page_->busy(); }, 20000ms)) << said();
        const bool ended = runUntil([&] { return !page_->busy(); }, 120000ms);
        EXPECT_TRUE(ended) << "the chain ends; last said: " << said();
        return ended;
    }
    // Every fixture file reads from the volume as the bytes written.
    void expectFilesUnchanged()
    {
        std::vector<std::string> all = interleaved_;
        all.insert(all.end(), whole_.begin(), whole_.end());
        for (const auto& host : all) {
            const std::string name = host.substr(host.rfind('/') + 1);
            const auto cat = hfs_test::run({hfs_test::hfsplus_check(), "cat", image_, name});
            EXPECT_EQ(cat.status, 0) << name << ": " << cat.err;
            EXPECT_TRUE(cat.out == velmora_test::readFile(host)) << name << " changed";
        }
    }

    std::shared_ptr<KTMediaTable> table_ = KTMediaTable::create();
    hfs_test::scratch_dir images_;
    std::string image_;
    std::vector<std::string> interleaved_, whole_;
    std::shared_ptr<toolpage_test::AnsweringPresenter> alerts_ = std::make_shared<toolpage_test::AnsweringPresenter>();
    std::shared_ptr<ns::AlertPresenter> previousAlerts_;
    std::shared_ptr<pages_test::RecordingConfirmations> confirmations_ =
        std::make_shared<pages_test::RecordingConfirmations>();
    std::shared_ptr<VLConfirmPresenter> previousConfirm_;
    media_test::NoHomeOrApplicationVolume noHome_;
    toolpage_test::PageWindow window_;
    std::shared_ptr<VLDefragViewController> page_;
};

TEST_F(DefragPageOnADevice, TheListIsTheCheckersAndADefragmentationLeavesNoneWithTheFilesIntact)
{
    if (IsSkipped()) return;
    const auto before = checkerFragmented();
    ASSERT_EQ(before.size(), interleaved_.size()) << "the fixture is not fragmented as written";
    std::string why;
    auto loop = velmora_test::loop_device::attach(image_, why);
    if (!loop) GTEST_SKIP() << why;
    startDaemon();
    ASSERT_TRUE(connectProxy());

    open(volumeOf(loop->name()));
    if (HasFatalFailure()) return;
    EXPECT_EQ(listedOnceQuiet(), before);
    EXPECT_EQ(page_->numberOfFragmentedFiles(), before.size());
    velmora_test::saveScreenshots(window_.window, "pages", "defrag-device-before");

    ASSERT_TRUE(press());
    ASSERT_EQ(confirmations_->asked.size(), 1u);
    EXPECT_NE(confirmations_->asked[0].find(kVLDefragSSDNote), std::string::npos) << confirmations_->asked[0];
    EXPECT_EQ(said(), page_->toolName() + " completed successfully.");
    // The page looks again once the chain is over: nothing is fragmented,
    // as the checker says too.
    EXPECT_TRUE(listedOnceQuiet().empty());
    for (const auto& [name, count] : defrag_test::checker_extent_counts(image_)) EXPECT_LE(count, 1) << name;
    loop.reset();
    const auto check = hfs_test::run({hfs_test::hfsplus_check(), "check", image_});
    EXPECT_EQ(check.status, 0) << check.out;
    expectFilesUnchanged();
}


// The disk model calls the volume mounted, but nothing is (HFS+ cannot be
// mounted here): the chain's first step cannot take it down and says so,
// the page ends "failed" with that step's reason, and nothing after it
// touches the volume: it is as fragmented as before, and whole.
TEST_F(DefragPageOnADevice, AVolumeThatCannotBeTakenDownIsLeftAsItWasAndThePageSaysWhy)
{
    if (IsSkipped()) return;
    const auto before = checkerFragmented();
    std::string why;
    auto loop = velmora_test::loop_device::attach(image_, why);
    if (!loop) GTEST_SKIP() << why;
    startDaemon();
    ASSERT_TRUE(connectProxy());
    auto volume = volumeOf(loop->name());
    const std::string where = dir_.file("Archive");
    ::mkdir(where.c_str(), 0755);
    volume->setIsMounted(KTMediaMountRecord{"hfsplus", where});
    // What a mounted volume reports free: the volume's own figure.
    const std::uint32_t blockSize = volume->fsBlockSize();
    const std::uint64_t freeBlocks = volume->fsFreeBlockCount();
    volume->modify([&](KTMediaFields& f) {
        f.e_fsBlockSize = blockSize;
        f.e_blockAvail = freeBlocks;
    });

    // The chain's steps that end with an error, and every step that ran.
    std::vector<std::string> failed;
    std::vector<std::string> started;
    auto& centre = ns::NotificationCenter::defaultCenter();
    auto ran = centre.addObserver(VLTaskDidRun, nullptr, nullptr, [&](const ns::Notification& n) {
        if (auto task = n.objectAs<VLTask>()) started.push_back(task->className());
    });
    auto ended = centre.addObserver(VLTaskDidTerminate, nullptr, nullptr, [&](const ns::Notification& n) {
        // The chain's own steps: support tasks (a remount that finds
        // nothing to do, another program's mount) are not its steps.
        if (auto task = n.objectAs<VLTask>();
            task && task->hasError() && task->className() != "VLTaskGroup" && !task->supportTask())
            failed.push_back(task->className() + ": " + task->lastErrorInfo());
    });
    open(volume);
    if (HasFatalFailure()) return;
    EXPECT_EQ(listedOnceQuiet(), before);
    started.clear();
    ASSERT_TRUE(press());
    centre.removeObserver(ran);
    centre.removeObserver(ended);
    ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(failed);
    EXPECT_EQ(failed[0].rfind("VLUnmountTask: Failed to unmount", 0), 0u) << failed[0];
    EXPECT_EQ(said(), page_->toolName() + " failed. " + failed[0].substr(std::string("VLUnmountTask: ").size()));
    for (const char* later : {"VLScanTask", "VLVerifyTask", "VLDefragTask"})
        EXPECT_EQ(std::count(started.begin(), started.end(), later), 0) << later << " ran after the failed unmount";
    loop.reset();
    EXPECT_EQ(checkerFragmented(), before) << "the volume was defragmented after all";
    const auto check = hfs_test::run({hfs_test::hfsplus_check(), "check", image_});
    EXPECT_EQ(check.status, 0) << check.out;
    expectFilesUnchanged();
}

} // namespace defrag_page_sys
