// The Speed Test page measures a loop device through velmorad's test build:
// the gauge shows a speed, the page ends at "Done", and the run is kept as
// the drive's record, which plistutil reads back from the results file; the
// speed the page reports agrees with fio reading the same pattern from the
// same device in the same test.
#include <gtest/gtest.h>

#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/tests/support/tool_page_on_velmorad.h"
#include "app/tools/speed_test_results_db.h"
#include "app/tools/speed_view_controller.h"
#include "base/byte_units.h"
#include "base/byte_values.h"
#include "media/media.h"
#include "media/media_provider.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/run_loop.h"
#include "tasks/operations/speed_test_task.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "uikit/speedometer_view.h"
#include "uikit/tests/support/kit_test_support.h"

namespace {

using namespace velmorad_test;

class SpeedPageOnADevice : public toolpage_test::PageOnVelmorad {
protected:
    void SetUp() override
    {
        PageOnVelmorad::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ::mkdir(dir_.file("support").c_str(), 0700);
        VLSpeedTestResultsDB::setSharedDB(
            VLSpeedTestResultsDB::initWithVersion(0, dir_.file("support"), ns::RunLoop::main(), table_));
    }
    void TearDown() override
    {
        VLSpeedTestResultsDB::setSharedDB(nullptr);
        PageOnVelmorad::TearDown();
    }
    // A whole disk of the loop device's.
    std::shared_ptr<KTMedia> diskOn(const velmora_test::loop_device& loop, std::uint64_t size)
    {
        return media_test::makeMedia(loop.name(), table_, [&](KTMediaFields& f) {
            f.e_media.set("Size", size);
            f.e_devBlockSize = 512;
            f.e_volName = "Loop Drive";
            f.set(KTMediaFlag::wholeDisk, true);
        });
    }
    // Starts the page's tool and waits for the run's end; the run's task.
    std::shared_ptr<VLSpeedTestTask> runPage(VLSpeedViewController& page)
    {
        page.runTool();
        EXPECT_TRUE(page.currentTask());
        EXPECT_TRUE(toolpage_test::runUntil([&] { return !page.busy(); }, 60000ms)) << "the run ends";
        auto task = page.currentTask();
        if (task) { EXPECT_FALSE(task->hasError()) << task->lastErrorInfo(); }
        return task;
    }
    std::shared_ptr<KTMediaTable> table_ = KTMediaTable::create();
};

// What fio reads per second from device in the speed test's pattern: reads
// of io bytes at each stride (the measuring pass reads evenly spread
// samples of 1 MiB at most, one stride apart, size / 128 each), direct, one
// at a time, four sweeps; 0 when fio fails.
double fioReadRate(const std::string& device, std::uint64_t size)
{
    const std::uint64_t stride = size / 128;
    const std::uint64_t io = std::min<std::uint64_t>(stride, KT::kMiB);
    std::uint64_t samples = 0;
    while (samples < 128 && samples * stride + io < size) ++samples;
    const std::string command = "fio --name=speed --filename=" + velmora_test::shell_quote(device) +
                                " --readonly --rw=read:" + std::to_string(stride - io) + " --bs=" + std::to_string(io) +
                                " --direct=1 --ioengine=psync --iodepth=1 --size=" + std::to_string(stride * samples) +
                                " --loops=4 --output-format=json | jq .jobs[0].read.bw_bytes";
    return std::strtod(velmora_test::command_output(command).c_str(), nullptr);
}

TEST_F(SpeedPageOnADevice, ARunShowsASpeedAndKeepsItAsTheDrivesRecord)
{
    if (IsSkipped()) return;
    velmora_test::KitBundle artwork;
    const std::string image = dir_.file("disk.img");
    velmora_test::writeFile(image, std::string(4 * KT::kMiB, 's'));
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << why;
    startDaemon();
    ASSERT_TRUE(connectProxy());

    auto disk = diskOn(*loop, 4 * KT::kMiB);
    media_test::NoHomeOrApplicationVolume noHome;
    toolpage_test::PageWindow window;
    auto page = VLToolViewController::create<VLSpeedViewController>(VLSpeedToolID);
    page->setRepresentedObject(VLRepresentedObject(disk));
    window.show(page->view());

    auto task = runPage(*page);
    ASSERT_TRUE(task);
    ASSERT_FALSE(page->busy());
    EXPECT_GT(task->numberOfSamples(), 1u);
    // A small device is read within velmorad's first report: the gauge
    // shows the run's speed at its end.
    const auto& gauge = *page->speedometer();
    EXPECT_GT(*gauge.accessibleCurrentValue(), 0) << "the gauge shows a speed";
    EXPECT_LE(*gauge.accessibleCurrentValue(), gauge.accessibleMaximumValue());
    EXPECT_TRUE(gauge.unitLabel().endsWith("B/s")) << gauge.unitLabel().toStdString();

    const std::uint64_t median = task->readResults().median();
    ASSERT_GT(median, 0u);
    auto store = VLSpeedTestResultsDB::sharedDB();
    const std::string key = VLSpeedTestResultsDB::keyForMedia(disk);
    EXPECT_EQ(store->readResultForKey(key), median);
    ASSERT_TRUE(store->_persist());
    const auto printed = velmora_test::command_output("plistutil -i " +
                                                      velmora_test::shell_quote(store->URL()));
    EXPECT_NE(printed.find("<key>" + key + "</key>"), std::string::npos) << printed;
    EXPECT_NE(printed.find("<integer>" + std::to_string(median) + "</integer>"), std::string::npos) << printed;
    EXPECT_NE(printed.find("<string>Loop Drive</string>"), std::string::npos) << printed;
    EXPECT_EQ(page->comparePopup()->itemText(0), "Loop Drive");
}

TEST_F(SpeedPageOnADevice, TheReportedSpeedAgreesWithFioOnTheSameDevice)
{
    if (IsSkipped()) return;
    if (std::system("command -v fio > /dev/null && command -v jq > /dev/null") != 0)
        GTEST_SKIP() << "fio and jq are needed (scripts/install-deps)";
    velmora_test::KitBundle artwork;
    const std::uint64_t size = 32 * KT::kMiB;
    const std::string image = dir_.file("disk.img");
    velmora_test::writeFile(image, std::string(size, 'f'));
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << why;
    startDaemon();
    ASSERT_TRUE(connectProxy());

    auto disk = diskOn(*loop, size);
    media_test::NoHomeOrApplicationVolume noHome;
    toolpage_test::PageWindow window;
    auto page = VLToolViewController::create<VLSpeedViewController>(VLSpeedToolID);
    page->setRepresentedObject(VLRepresentedObject(disk));
    window.show(page->view());

    // fio before and after the page's run: the medium as it was meanwhile.
    const double before = fioReadRate(loop->device(), size);
    auto task = runPage(*page);
    ASSERT_TRUE(task);
    const double after = fioReadRate(loop->device(), size);
    ASSERT_GT(before, 0) << "fio read nothing";
    ASSERT_GT(after, 0) << "fio read nothing";
    const double reported = static_cast<double>(task->readResults().median());
    // A loop device over a cached file on a shared machine gives no steadier
    // figures than a factor of 4: enough to tell a wrong unit (bits, kB for
    // MB, a sweep's total), never a slow drive.
    EXPECT_GE(reported, std::min(before, after) / 4) << "page " << reported << " B/s, fio " << before << " and " << after;
    EXPECT_LE(reported, std::max(before, after) * 4) << "page " << reported << " B/s, fio " << before << " and " << after;
    // The page's text says the same figure.
    EXPECT_EQ(page->progressView()->description(),
              QString::fromStdString("Using optimal patterns, the sequential read speed is " +
                                     KTNumberByteValue::humanReadableStringFromByteCount(task->readResults().median(), 2).str() +
                                     "/s."));
    std::printf("page %.1f MB/s, fio %.1f and %.1f MB/s\n", reported / 1e6, before / 1e6, after / 1e6);
}

} // namespace
