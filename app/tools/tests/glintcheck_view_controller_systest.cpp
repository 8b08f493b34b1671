// The Glintcheck page checks a loop device with two HFS+ volumes, the
// second one damaged, through velmorad's test build with the real vlscan,
// vldefrag and fsck_hfs: one line per test, each resolving to its result
// (the damaged volume's verification, as the independent HFS+ checker says,
// an error; the clean one's a success), the bar by whole tests and within
// the running one, and the results kept over a new probe of the drive.
#include <gtest/gtest.h>

#include <QApplication>

#include <algorithm>
#include <string>
#include <vector>

#include "app/presentation/status_content.h"
#include "app/presentation/status_item_view.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/tests/support/tool_page_on_velmorad.h"
#include "app/presentation/tool_container_view.h"
#include "app/tools/glintcheck_view_controller.h"
#include "daemon/server/tests/support/two_hfs_volumes.h"
#include "media/fs_types.h"
#include "media/media.h"
#include "media/media_notifications.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/operations/fsck_tasks.h"
#include "tasks/operations/operation_support.h"
#include "tasks/task_text.h"
#include "testing/faulty_device/faulty_device_client.h"
#include "testing/files.h"
#include "testing/loop_device.h"

namespace glintcheck_page_sys {

using namespace velmorad_test;
constexpr std::uint64_t kDiskSize = kTwoVolumesDiskSize;

class GlintcheckPageOnADevice : public toolpage_test::PageOnVelmorad {
protected:
    void SetUp() override
    {
        PageOnVelmorad::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        installTools({{"vlscan", VLSCAN_PROGRAM}, {"vldefrag", VLDEFRAG_PROGRAM}, {"fsck_hfs", FSCK_HFS_PROGRAM}});
        defaults_->setObject("BadBlockThreshold", 10);
        useOperationDefaults();
        VLTask::setStopTimeout(10s);
    }
    static std::vector<unsigned> statuses(const VLGlintcheckViewController& page)
    {
        std::vector<unsigned> out;
        for (const auto& e : page.statusContent()) out.push_back(e.toMap().value(VLContentStatusKey).toUInt());
        return out;
    }

    hfs_test::scratch_dir images_;
    media_test::NoHomeOrApplicationVolume noHome_;
};

TEST_F(GlintcheckPageOnADevice, EachTestResolvesTheBarFollowsAndTheResultsStay)
{
    const auto made = makeTwoHFSVolumes(images_, dir_.file("two.img"));
    const std::string image = made.image;
    ASSERT_FALSE(image.empty());
    ASSERT_TRUE(made.cleanChecks) << "the independent checker finds the clean volume damaged";
    ASSERT_FALSE(made.hurtChecks) << "the independent checker finds no damage";
    std::string why;
    auto faulty = FaultyDevice::start(image, why);
    if (!faulty) GTEST_SKIP() << why;
    auto loop = velmora_test::loop_device::attach(faulty->disk_path(), why, {.partitions = true});
    if (!loop || !loop->show_partitions(why)) GTEST_SKIP() << why;
    const auto parts = loop->partition_names();
    ASSERT_EQ(parts.size(), 2u);
    auto disk = twoVolumesMedia(loop->name(), kDiskSize, false);
    disk->modify([](KTMediaFields& f) { f.e_volName = "Loop Drive"; });
    for (const auto& part : parts) {
        auto volume = twoVolumesMedia(part, kTwoVolumesVolumeSize, true);
        disk->addChild(volume);
        volume->modify([&](KTMediaFields& f) { f.e_parent = disk; });
    }
    startDaemon();
    ASSERT_TRUE(connectProxy());

    toolpage_test::PageWindow window;
    auto page = VLToolViewController::create<VLGlintcheckViewController>(VLGlintcheckToolID);
    page->setRepresentedObject(VLRepresentedObject(disk));
    window.show(page->view());
    const qsizetype idle = page->statusView()->content().size();
    ASSERT_GT(idle, 0);

    // The quick scan reads the disk's first and last areas: those reads wait,
    // so that velmorad reports the scan's progress on its way.
    for (const std::uint64_t at : {std::uint64_t{0}, kDiskSize - (256 << 10)})
        ASSERT_TRUE(faulty->command("slow " + std::to_string(at) + " " + std::to_string(256 << 10) + " 1200 2"));

    // Every report of a test while it runs, after the page's monitor has
    // seen it: the test's place in the run, its fraction and the bar.
    struct Seen {
        std::size_t step;
        double fraction, bar;
    };
    std::vector<Seen> seen;
    auto& center = ns::NotificationCenter::defaultCenter();
    page->runTool();
    const auto group = std::dynamic_pointer_cast<VLTaskGroup>(page->runningTask());
    ASSERT_TRUE(group);
    const auto tests = group->tasks();
    ASSERT_EQ(tests.size(), 5u) << "a scan, then a fragmentation report and a verification for each volume";
    // Registered after the page's monitors: each report has reached the
    // bar when this runs.
    const auto token = center.addObserver(VLTaskProgressUpdate, nullptr, nullptr, [&](const ns::Notification& n) {
        const auto task = n.objectAs<VLTask>();
        if (!task || task == group || !task->running()) return;
        const auto all = group->tasks();
        const auto it = std::find(all.begin(), all.end(), task);
        if (it == all.end()) return;
        KTProgressView* bar = page->containerView()->realProgressView();
        const double range = bar->maxValue() - bar->minValue();
        seen.push_back({static_cast<std::size_t>(it - all.begin()), task->progress(),
                        range > 0 ? (bar->doubleValue() - bar->minValue()) / range : -1});
    });
    ASSERT_TRUE(toolpage_test::runUntil([&] { return !page->busy(); }, 120000ms)) << "the run ends";
    center.removeObserver(token);

    // One line per test, in the run's order, each resolved.
    const auto shown = statuses(*page);
    ASSERT_EQ(shown.size(), tests.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_TRUE(shown[i] == VLStatusItemStatusSuccess || shown[i] == VLStatusItemStatusWarning ||
                    shown[i] == VLStatusItemStatusError)
            << "line " << i << " left at " << shown[i];
        const auto line = page->statusContent()[static_cast<qsizetype>(i)].toMap();
        const auto title = line.value(VLContentAttributedStringValueKey).value<ns::AttributedString>().string();
        // The scan names the drive, the others their volume.
        const std::string named = i == 0 ? "Loop Drive" : parts[(i - 1) / 2];
        EXPECT_NE(title.section(QLatin1Char('\n'), 0, 0).toStdString().find(named), std::string::npos)
            << i << ": " << title.toStdString();
        EXPECT_TRUE(line.value(VLContentIconNameKey).toString().isEmpty());
    }
    // The quick scan of a sound disk passes; the verifications say what the
    // independent checker said of each volume.
    EXPECT_EQ(shown[0], VLStatusItemStatusSuccess);
    EXPECT_EQ(shown[2], VLStatusItemStatusSuccess);
    EXPECT_EQ(shown[4], VLStatusItemStatusError);
    ASSERT_TRUE(std::dynamic_pointer_cast<VLVerifyTask>(tests[4]));
    const auto hurtLine = page->statusContent()[4].toMap();
    EXPECT_TRUE(hurtLine.value(VLContentAttributedStringValueKey)
                    .value<ns::AttributedString>()
                    .string()
                    .contains(QStringLiteral("\n\n")))
        << "the error's detail under the title";

    // The bar: (whole tests done + the running one's fraction) / tests.
    std::size_t within = 0;
    for (const auto& s : seen) {
        if (s.fraction <= 0 || s.fraction >= 1) continue;
        ++within;
        EXPECT_NEAR(s.bar, (static_cast<double>(s.step) + s.fraction) / static_cast<double>(tests.size()), 1e-6)
            << "test " << s.step << " at " << s.fraction;
    }
    EXPECT_GT(within, 0u) << "no test reported a fraction while it ran";

    // A new probe of the drive keeps the results; "Done" brings the idle
    // list back.
    const QVariantList results = page->statusView()->content();
    EXPECT_EQ(results, page->statusContent());
    center.post(ns::Notification(kKTMediaNotificationProbed, disk));
    toolpage_test::settle();
    EXPECT_EQ(page->statusView()->content(), results);
    EXPECT_TRUE(page->displayingResults());
    page->runTool();
    ASSERT_TRUE(toolpage_test::runUntil([&] { return !page->displayingResults(); }));
    EXPECT_EQ(page->statusView()->content().size(), idle);
}

} // namespace glintcheck_page_sys
