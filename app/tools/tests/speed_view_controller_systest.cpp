// The Speed Test page measures a loop device through velmorad's test build:
// the gauge shows a speed, the page ends at "Done", and the run is kept as
// the drive's record, which plistutil reads back from the results file.
#include <gtest/gtest.h>

#include <QApplication>

#include <string>

#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/tools/speed_test_results_db.h"
#include "app/tools/speed_view_controller.h"
#include "base/byte_units.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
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

class SpeedPageOnADevice : public VelmoradTest {
protected:
    void SetUp() override
    {
        VelmoradTest::SetUp();
        if (IsSkipped()) return;
        velmora_test::testApplication();
        ::mkdir(dir_.file("defaults").c_str(), 0700);
        ::mkdir(dir_.file("support").c_str(), 0700);
        defaults_ = ns::UserDefaults::create("com.kestrunelabs.speedpage", dir_.file("defaults"));
        VLTask::setPersistenceDefaults(defaults_);
        toolpage_test::defaults()->setObject(kVLHideAllInlineToolHelpKey, true);
        VLSpeedTestResultsDB::setSharedDB(
            VLSpeedTestResultsDB::initWithVersion(0, dir_.file("support"), ns::RunLoop::main(), table_));
    }
    void TearDown() override
    {
        VLSpeedTestResultsDB::setSharedDB(nullptr);
        VLTask::setPersistenceDefaults(nullptr);
        VelmoradTest::TearDown();
    }
    std::shared_ptr<ns::UserDefaults> defaults_;
    std::shared_ptr<KTMediaTable> table_ = KTMediaTable::create();
};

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

    auto disk = media_test::makeMedia(loop->name(), table_, [](KTMediaFields& f) {
        f.e_media.set("Size", std::uint64_t(4 * KT::kMiB));
        f.e_devBlockSize = 512;
        f.e_volName = "Loop Drive";
        f.set(KTMediaFlag::wholeDisk, true);
    });
    media_test::NoHomeOrApplicationVolume noHome;
    toolpage_test::PageWindow window;
    auto page = VLToolViewController::create<VLSpeedViewController>(VLSpeedToolID);
    page->setRepresentedObject(VLRepresentedObject(disk));
    window.show(page->view());

    page->runTool();
    ASSERT_TRUE(page->currentTask());
    ASSERT_TRUE(toolpage_test::runUntil([&] { return !page->busy(); }, 60000ms)) << "the run ends";
    auto task = page->currentTask();
    ASSERT_TRUE(task);
    EXPECT_FALSE(task->hasError()) << task->lastErrorInfo();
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

} // namespace
