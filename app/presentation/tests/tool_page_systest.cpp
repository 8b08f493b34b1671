// A tool page runs a real surface scan: the page's task goes through the
// helper proxy to velmorad_testing (as root), which runs vlscan on a loop
// device over a device some of whose reads are slow, so that the scan
// reports its progress on the way. The progress reaches both the page's
// footer and its round button, the page ends at "Done", and a change of the
// page's object while it works is ignored.
#include <gtest/gtest.h>

#include <QApplication>

#include <cmath>
#include <vector>

#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/tests/support/tool_page_on_velmorad.h"
#include "app/views/progress_button.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "tasks/operations/operation_support.h"
#include "tasks/operations/scan_task.h"
#include "tasks/tool_registry.h"
#include "testing/faulty_device/faulty_device_client.h"
#include "uikit/progress_view.h"

namespace {

using namespace velmorad_test;
constexpr std::uint64_t kBlock = 512;
constexpr std::uint64_t kSize = 8 << 20;

std::shared_ptr<KTMedia> diskOf(const std::string& name) { return media_test::diskOfSize(name, kSize, kBlock); }

// The Physical Check page as the drive pages build it: a scan of the disk,
// queued on its controller, followed by the page's monitor.
class ScanPage : public VLToolViewController {
public:
    std::string className() const override { return "VLScanTestViewController"; }
    void progressButtonClicked(QAbstractButton* sender) override
    {
        if (!busy() && progressButtonState() == kStateReady) {
            scan = VLScanTask::taskWithMedia(mediaObject());
            if (!scan) {
                alertWithTitle("Physical Check", "Not for this drive.", {"OK"}, nullptr);
                return;
            }
            VLToolViewTaskMonitor::defaultTaskMonitorWithTask(scan, shared_from_this());
            progressView()->setStyle(1);
            setRunningTask(scan);
            VLMediaTaskController::controllerForMedia(mediaObject())->addTaskAndRunNext(scan);
        }
        VLToolViewController::progressButtonClicked(sender);
    }
    void taskDidTerminate(const ns::Notification& n) override { runningTaskDidEnd(&n); }
    std::shared_ptr<VLScanTask> scan;

protected:
    friend class VLToolViewController;
    ScanPage() = default;
};

class ToolPageScan : public toolpage_test::PageOnVelmorad {
protected:
    void SetUp() override
    {
        PageOnVelmorad::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        installTools({{"vlscan", VLSCAN_PROGRAM}});
        defaults_->setObject("BadBlockThreshold", 10);
        useOperationDefaults();
        VLTask::setStopTimeout(10s);
    }
};

TEST_F(ToolPageScan, AScanThroughVelmoradReachesTheFooterAndTheRing)
{
    if (IsSkipped()) return;
    const std::string image = dir_.file("scan.img");
    velmora_test::writeFile(image, randomBytes(kSize, 5));
    std::string why;
    auto slow = FaultyDevice::start(image, why);
    if (!slow) GTEST_SKIP() << why;
    // The middle half reads slowly: the scan takes some seconds and reports
    // its progress on the way (velmorad sends at most one report a second).
    ASSERT_TRUE(slow->command("slow " + std::to_string(kSize / 4) + " " + std::to_string(kSize / 2) + " 150"));
    auto loop = velmora_test::loop_device::attach(slow->disk_path(), why);
    if (!loop) GTEST_SKIP() << why;
    startDaemon();
    ASSERT_TRUE(connectProxy());

    toolpage_test::PageWindow window;
    auto page = VLToolViewController::create<ScanPage>(VLPhysicalCheckToolID);
    const auto disk = diskOf(loop->name());
    page->setRepresentedObject(VLRepresentedObject(disk));
    window.show(page->view());
    auto* ring = dynamic_cast<VLProgressButton*>(page->progressButton());
    ASSERT_TRUE(ring);
    KTProgressView* footer = page->containerView()->realProgressView();
    ASSERT_TRUE(footer);

    toolpage_test::OperationRecorder ops;
    page->runTool();
    ASSERT_TRUE(page->scan) << "the scan was made";
    // Registered after the page's monitor: each report has reached the
    // views when this runs.
    struct Seen {
        double task, ring, footer;
    };
    std::vector<Seen> seen;
    const auto token = ns::NotificationCenter::defaultCenter().addObserver(
        VLTaskProgressUpdate, page->scan.get(), nullptr, [&](const ns::Notification&) {
            if (page->scan->running())
                seen.push_back({page->scan->progress() * 100, ring->doubleValue(), footer->doubleValue()});
        });

    ASSERT_TRUE(runUntil([&] { return page->running(); }, 10000ms));
    EXPECT_EQ(ring->progressStyle(), 1u);
    EXPECT_EQ(ring->title(), "Cancel");
    // A change of object while the scan runs is ignored.
    page->setRepresentedObject(VLRepresentedObject(diskOf("velmoranodisk")));
    EXPECT_EQ(page->mediaObject(), disk);

    ASSERT_TRUE(runUntil([&] { return !page->busy(); }, 60000ms)) << "the scan ends";
    ns::NotificationCenter::defaultCenter().removeObserver(token);

    // Progress was seen on the way, the same in both views.
    std::size_t between = 0;
    for (const auto& s : seen) {
        if (s.task <= 0 || s.task >= 100) continue;
        ++between;
        EXPECT_NEAR(s.ring, s.task, 1e-6);
        EXPECT_NEAR(s.footer, s.task, 1e-6);
    }
    EXPECT_GT(between, 0u) << "no progress report came between the start and the end";
    EXPECT_FALSE(page->scan->hasError()) << page->scan->lastErrorInfo();
    EXPECT_EQ(page->scan->lastBlock(), kSize / kBlock) << "the scan reached the last block";
    EXPECT_EQ(ring->title(), "Done");
    EXPECT_EQ(footer->description().toStdString(), VLToolRegistry::nameOfTool(VLPhysicalCheckToolID) +
                                                         " completed successfully.");
    EXPECT_EQ(ring->progressStyle(), VLProgressButton::kNoProgress) << "the ring is put away at the end";
    ASSERT_FALSE(ops.posted.empty());
    EXPECT_EQ(ops.posted.front().name, VLToolOperationDidStartNotification);
    EXPECT_EQ(ops.posted.front().info.string(VLToolOperationItemKey), loop->name());
    EXPECT_EQ(ops.posted.back().name, VLToolOperationDidFinishNotification);
    EXPECT_EQ(ops.posted.back().info.get(VLToolOperationCancelledKey), ns::Value(false));
    EXPECT_EQ(ops.posted.back().info.string(VLToolOperationErrorKey), std::string());
}

} // namespace
