// The Physical Check page checks loop devices through velmorad's test build
// with the real vlscan: the areas the faulty device fails become the page's
// lines, named by the offsets the test chose, and the page closes with one
// line on the outcome; with sparing and the erase after it, an area the
// check rewrote is followed by the erase of the drive (its line, a cancel
// question only then, and blkid finding the new map afterwards), while a
// cancel before any area was found stops at once without asking.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/presentation/status_content.h"
#include "app/presentation/status_item_view.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/tests/support/tool_page_on_velmorad.h"
#include "app/tools/scan_view_controller.h"
#include "app/tools/tests/support/recording_confirmations.h"
#include "appframework/gui/confirm_operation_controller.h"
#include "daemon/server/tests/support/disk_init_tools.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/operations/operation_support.h"
#include "tasks/task_text.h"
#include "testing/command.h"
#include "testing/faulty_device/faulty_device_client.h"
#include "testing/files.h"
#include "testing/loop_device.h"

namespace scan_page_sys {

using namespace velmorad_test;
constexpr std::uint64_t kBlock = 512;

struct Line {
    std::string text;
    unsigned status;
    friend bool operator==(const Line&, const Line&) = default;
};
std::ostream& operator<<(std::ostream& os, const Line& l) { return os << "{" << l.text << ", " << l.status << "}"; }

class ScanPageOnADevice : public toolpage_test::PageOnVelmorad {
protected:
    void SetUp() override
    {
        PageOnVelmorad::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        installTools({{"vlscan", VLSCAN_PROGRAM}});
        installDiskInitTools(dir_.file("tools/"));
        defaults_->setObject("BadBlockThreshold", 10);
        useOperationDefaults();
        VLTask::setStopTimeout(10s);
        previousConfirm_ = VLConfirmOperationController::setPresenter(confirmations_);
    }
    void TearDown() override
    {
        if (!IsSkipped()) VLConfirmOperationController::setPresenter(previousConfirm_);
        PageOnVelmorad::TearDown();
    }
    // A blank whole disk of the loop device's, as the disk model shows one.
    static std::shared_ptr<KTMedia> diskOf(const std::string& name, std::uint64_t size)
    {
        return media_test::makeMedia(name, nullptr, [&](KTMediaFields& f) {
            f.e_media.set("Size", size);
            f.e_devBlockSize = kBlock;
            f.set(KTMediaFlag::mediaWritable, true);
            f.set(KTMediaFlag::wholeDisk, true);
        });
    }
    std::shared_ptr<VLScanViewController> pageFor(const std::shared_ptr<KTMedia>& disk)
    {
        auto page = VLToolViewController::create<VLScanViewController>(VLPhysicalCheckToolID);
        page->setRepresentedObject(VLRepresentedObject(disk));
        window_.show(page->view());
        return page;
    }
    static std::vector<Line> lines(const VLScanViewController& page)
    {
        std::vector<Line> out;
        for (const auto& entry : page.statusContent()) {
            const auto map = entry.toMap();
            out.push_back({map.value(VLContentStringValueKey).toString().toStdString(),
                           map.value(VLContentStatusKey).toUInt()});
        }
        return out;
    }
    static bool shows(const VLScanViewController& page, const std::string& text)
    {
        const auto all = lines(page);
        return std::any_of(all.begin(), all.end(), [&](const Line& l) { return l.text == text; });
    }
    static long closingLines(const std::vector<Line>& shown)
    {
        return std::count_if(shown.begin(), shown.end(), [](const Line& l) {
            return l.text == kVLScanSucceededLine || l.text == kVLScanFailedLine;
        });
    }
    static std::string areaText(const char* format, const std::string& item, std::uint64_t block)
    {
        return VLFormat(VLLocalized(format), {item, VLCountText(block * kBlock)});
    }

    std::shared_ptr<pages_test::RecordingConfirmations> confirmations_ =
        std::make_shared<pages_test::RecordingConfirmations>();
    std::shared_ptr<VLConfirmPresenter> previousConfirm_;
    media_test::NoHomeOrApplicationVolume noHome_;
    toolpage_test::PageWindow window_;
};

// A read-only check: the check's activity first, one warning line per area
// the device fails (at the offset the test chose), the summary of a damaged
// area as an error, and one closing line that says how it went.
TEST_F(ScanPageOnADevice, TheChecksMessagesFillTheListAndOneLineCloses)
{
    constexpr std::uint64_t kSize = 4 << 20;
    struct Case {
        const char* name;
        std::optional<std::uint64_t> damaged;  // a block whose reads always fail
    } cases[] = {{"clean", std::nullopt}, {"a damaged area", 3000}};
    startDaemon();
    ASSERT_TRUE(connectProxy());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = dir_.file(std::string(c.name) + ".img");
        velmora_test::writeFile(image, randomBytes(kSize, 7));
        std::string why;
        // The clean case needs no FUSE: a loop device over the image itself.
        std::unique_ptr<FaultyDevice> faulty;
        if (c.damaged) {
            faulty = FaultyDevice::start(image, why);
            if (!faulty) GTEST_SKIP() << why;
            ASSERT_TRUE(faulty->command("fail " + std::to_string(*c.damaged * kBlock) + " " + std::to_string(kBlock)));
        }
        auto loop = velmora_test::loop_device::attach(faulty ? faulty->disk_path() : image, why);
        if (!loop) GTEST_SKIP() << why;
        const auto disk = diskOf(loop->name(), kSize);
        // The disk model's name for the drive, in the check's messages.
        const std::string item = disk->displayName();
        auto page = pageFor(disk);
        page->runTool();
        ASSERT_TRUE(page->busy());
        ASSERT_TRUE(toolpage_test::runUntil([&] { return !page->busy(); }, 60000ms)) << "the check ends";
        EXPECT_TRUE(page->optionsBox()->isHidden()) << "the list stays until the page is reset";
        EXPECT_FALSE(page->runView()->isHidden());
        const auto shown = lines(*page);
        ASSERT_GE(shown.size(), 2u) << ::testing::PrintToString(shown);
        EXPECT_EQ(shown.front().status, VLStatusItemStatusInfo);
        EXPECT_FALSE(shown.front().text.empty());
        std::vector<Line> warnings, errors;
        for (const auto& l : shown) {
            if (l.status == VLStatusItemStatusWarning && l.text != kVLScanFailedLine) warnings.push_back(l);
            if (l.status == VLStatusItemStatusError) errors.push_back(l);
        }
        EXPECT_EQ(closingLines(shown), 1) << ::testing::PrintToString(shown);
        if (!c.damaged) {
            EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(shown);
            EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(shown);
            EXPECT_EQ(shown.back(), (Line{kVLScanSucceededLine, VLStatusItemStatusSuccess}));
        } else {
            EXPECT_EQ(warnings, (std::vector<Line>{
                                    {areaText("A damaged physical area was found on %@. (Offset %@.)", item, *c.damaged),
                                     VLStatusItemStatusWarning}}));
            ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(shown);
            EXPECT_EQ(errors[0].text, VLFormat(VLLocalized("%@ contains a damaged area. The drive should be backed up "
                                                           "and erased (using zeros) as soon as possible."),
                                               {item}));
            EXPECT_EQ(shown.back(), (Line{kVLScanFailedLine, VLStatusItemStatusWarning}));
        }
        EXPECT_EQ(page->buttonTitle(), "Done");
        EXPECT_TRUE(confirmations_->asked.empty());
        page->resetState();
        EXPECT_FALSE(page->optionsBox()->isHidden());
    }
}

// Sparing with the erase after it, on a drive that spares the area it is
// given back (the faulty device's remapping): the area becomes a warning,
// then the erase runs with its line; a cancel asks only now, and carrying on
// lets the erase finish, which leaves a new partition map on the device.
TEST_F(ScanPageOnADevice, ARevivedAreaIsFollowedByTheEraseWhoseCancelAsksFirst)
{
    constexpr std::uint64_t kSize = 16 << 20;
    constexpr std::uint64_t kDamaged = 5000;
    const std::string image = dir_.file("spare.img");
    velmora_test::writeFile(image, randomBytes(kSize, 9));
    std::string why;
    auto faulty = FaultyDevice::start(image, why);
    if (!faulty) GTEST_SKIP() << why;
    ASSERT_TRUE(faulty->command("remap on"));
    ASSERT_TRUE(faulty->command("fail " + std::to_string(kDamaged * kBlock) + " " + std::to_string(kBlock)));
    auto loop = velmora_test::loop_device::attach(faulty->disk_path(), why, {.partitions = true});
    if (!loop) GTEST_SKIP() << why;
    startDaemon();
    ASSERT_TRUE(connectProxy());
    const auto disk = diskOf(loop->name(), kSize);
    const std::string item = disk->displayName();
    auto page = pageFor(disk);
    page->spareBadBlocks()->setChecked(true);
    ASSERT_TRUE(page->initializeIfSpared()->isEnabled());
    ASSERT_TRUE(page->initializeIfSpared()->isChecked());
    page->runTool();
    ASSERT_TRUE(page->busy());
    // Cancels asked while the erase runs: the first is answered "carry on".
    bool askedDuringErase = false;
    ASSERT_TRUE(toolpage_test::runUntil(
        [&] {
            if (!askedDuringErase && shows(*page, kVLScanInitializeLine) && page->busy()) {
                askedDuringErase = true;
                confirmations_->answers = {VLConfirmOperationController::kCancelButtonTag};
                page->cancelToolOperation(page->progressButton());
            }
            return !page->busy();
        },
        90000ms))
        << "the check and the erase end";
    const auto shown = lines(*page);
    const auto at = [&](const std::string& text) {
        return std::find_if(shown.begin(), shown.end(), [&](const Line& l) { return l.text == text; });
    };
    const auto revived = at(areaText("A damaged physical area was recovered on %@. (Offset %@.)", item, kDamaged));
    const auto erasing = at(kVLScanInitializeLine);
    ASSERT_NE(revived, shown.end()) << ::testing::PrintToString(shown);
    EXPECT_EQ(revived->status, VLStatusItemStatusWarning);
    ASSERT_NE(erasing, shown.end()) << ::testing::PrintToString(shown);
    EXPECT_LT(revived, erasing) << "the erase follows the revived area";
    EXPECT_EQ(erasing->status, VLStatusItemStatusInfo);
    for (const auto& l : shown) EXPECT_NE(l.status, VLStatusItemStatusError) << l;

    // Asked once, while the erase ran, with the page's own words; carrying
    // on kept the run going to its end.
    EXPECT_TRUE(askedDuringErase);
    EXPECT_EQ(confirmations_->asked,
              std::vector<std::string>{"Canceling may leave the drive or its contents in an unusable state."});
    EXPECT_EQ(closingLines(shown), 1) << ::testing::PrintToString(shown);
    // The check warned (it found an area), so it did not complete cleanly.
    EXPECT_EQ(shown.back(), (Line{kVLScanFailedLine, VLStatusItemStatusWarning}));
    EXPECT_EQ(page->buttonTitle(), "Done");
    // The erase wrote a new map over the random bytes.
    const std::string type =
        velmora_test::trimmed(velmora_test::command_output("blkid -p -o value -s PTTYPE " + loop->device()));
    EXPECT_FALSE(type.empty()) << "no partition map after the erase";
    EXPECT_GT(faulty->counter("writes"), 0u);
}

// With sparing and the erase on, a cancel before the check found anything
// stops at once: no question, no erase, no closing line, the options back.
TEST_F(ScanPageOnADevice, ACancelBeforeAnyAreaWasFoundStopsWithoutAsking)
{
    constexpr std::uint64_t kSize = 4 << 20;
    const std::string image = dir_.file("slow.img");
    velmora_test::writeFile(image, randomBytes(kSize, 13));
    std::string why;
    auto faulty = FaultyDevice::start(image, why);
    if (!faulty) GTEST_SKIP() << why;
    // Every read past the first quarter waits: the check is still running
    // when the cancel comes.
    ASSERT_TRUE(faulty->command("slow " + std::to_string(kSize / 4) + " " + std::to_string(kSize / 2) + " 200"));
    auto loop = velmora_test::loop_device::attach(faulty->disk_path(), why);
    if (!loop) GTEST_SKIP() << why;
    startDaemon();
    ASSERT_TRUE(connectProxy());

    auto page = pageFor(diskOf(loop->name(), kSize));
    page->spareBadBlocks()->setChecked(true);
    ASSERT_TRUE(page->initializeIfSpared()->isChecked());
    page->runTool();
    ASSERT_TRUE(toolpage_test::runUntil([&] { return page->running() && !page->statusContent().isEmpty(); }, 20000ms));
    page->cancelToolOperation(page->progressButton());
    ASSERT_TRUE(faulty->command("release"));
    ASSERT_TRUE(toolpage_test::runUntil([&] { return !page->busy(); }, 30000ms)) << "the cancel ends the run";
    EXPECT_TRUE(confirmations_->asked.empty());
    EXPECT_FALSE(shows(*page, kVLScanInitializeLine));
    EXPECT_EQ(closingLines(lines(*page)), 0);
    ASSERT_TRUE(toolpage_test::runUntil([&] { return !page->optionsBox()->isHidden(); }));
    EXPECT_TRUE(page->runView()->isHidden());
    EXPECT_TRUE(page->spareBadBlocks()->isEnabled());
}

} // namespace scan_page_sys
