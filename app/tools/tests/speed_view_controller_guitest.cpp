// The Speed Test page: the gauge's range from the run's peak and the past
// result, the first sample that keeps the range, the second needle with
// its "Now" and "Past" labels and "None" that hides it, the default second
// needle from the task's previous result, the compare pop-up's entries,
// the result stored at the end of a successful run only, the offers
// button, and pictures of the page.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QComboBox>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/tools/speed_test_results_db.h"
#include "app/tools/speed_view_controller.h"
#include "media/media.h"
#include "media/media_provider.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/run_loop.h"
#include "platform/qt/desktop_services.h"
#include "platform/qt/tests/support/screenshots.h"
#include "tasks/operations/speed_test_task.h"
#include "testing/scratch_dir.h"
#include "uikit/speedometer_view.h"
#include "uikit/tests/support/kit_test_support.h"

namespace {

using namespace toolpage_test;
using namespace std::chrono_literals;

// A sample as velmorad reports it, in bytes per second.
ns::Dict sample(std::uint64_t raw, std::uint64_t max, std::uint64_t median)
{
    // The raw speed also serves as the minimum, and the step counters are fixed, since the tests
    // vary the raw speed, the peak and the median alone.
    return ns::Dict{{"current", 1}, {"max", 4}, {"rraw", raw}, {"rmax", max}, {"rmin", raw}, {"rmedian", median}};
}

class SpeedPage : public vltest::TaskTest {
protected:
    void SetUp() override
    {
        vltest::TaskTest::SetUp();
        velmora_test::testApplication();
        // The setting is read again by the reload on the next line, so it has to be stored first,
        // and both come before a page is made.
        defaults()->setObject(kVLHideAllInlineToolHelpKey, true);
        VLToolViewController::reloadHiddenToolHelp();
        // The page takes its store from sharedDB(), so the shared one is replaced by an empty
        // store in the scratch folder before any page opens.
        VLSpeedTestResultsDB::setSharedDB(
            VLSpeedTestResultsDB::initWithVersion(0, dir.path(), ns::RunLoop::main(), table));
        drive = media_test::makeMedia("sdx", table, [](KTMediaFields& f) {
            f.e_media.set("Size", std::uint64_t(500107862016ull));
            f.e_values.set(kKTMediaSerialNumberKey, "WD-0001");
            f.e_volName = "Archive Disk";
            f.set(KTMediaFlag::wholeDisk, true);
        });
        other = media_test::makeMedia("sdy", table, [](KTMediaFields& f) {
            f.e_media.set("Size", std::uint64_t(64000000000ull));
            f.e_values.set(kKTMediaSerialNumberKey, "SD-7");
            f.e_volName = "Camera Card";
            f.set(KTMediaFlag::wholeDisk, true);
        });
    }
    void TearDown() override
    {
        // The page goes first, while the shared store it reads is still there. The settle lets
        // queued work run before the store is taken away, and the base fixture, set up first, is
        // torn down last.
        page.reset();
        settle();
        VLSpeedTestResultsDB::setSharedDB(nullptr);
        vltest::TaskTest::TearDown();
    }
    std::shared_ptr<VLSpeedTestResultsDB> store() { return VLSpeedTestResultsDB::sharedDB(); }

    void open(const std::shared_ptr<KTMedia>& media)
    {
        page = VLToolViewController::create<VLSpeedViewController>(VLSpeedToolID);
        page->setRepresentedObject(VLRepresentedObject(media));
        window.show(page->view());
        ASSERT_TRUE(page->speedometer());
        // The needles stand where the page sets them at the next pass.
        page->speedometer()->setAnimationDuration(0);
    }
    // Clicks Start and answers the daemon's start: the run's task.
    std::shared_ptr<VLSpeedTestTask> start()
    {
        // The daemon keeps the starts of earlier runs. With one run behind it the list already has
        // one entry, so the wait below is for a second and cannot be met by the old one.
        const std::size_t before = daemon->starts.size();
        QTest::mouseClick(page->progressButton(), Qt::LeftButton);
        settle();
        // The fatal assertions of the test library do not compile in a function that returns a
        // value, so this one expects, and callers assert the returned task.
        EXPECT_TRUE(runUntil([&] { return daemon->starts.size() > before && page->running(); }));
        EXPECT_EQ(daemon->starts.back().selector, "startSpeedTest:");
        return page->currentTask();
    }
    void finish(const std::shared_ptr<VLSpeedTestTask>& task, const ns::Dict& end = {})
    {
        // An empty dictionary ends the run as a success, and one with an "error" entry as a
        // failure. The page takes the end in later passes of the loop, hence the wait until it is
        // no longer busy.
        task->endAsyncCommand(end);
        settle();
        runUntil([&] { return !page->busy(); });
    }
    // One whole run whose last sample has the median.
    void run(std::uint64_t median)
    {
        auto task = start();
        ASSERT_TRUE(task);
        task->progressReport(sample(median, median, median));
        // The first sample leaves the gauge's range as it was. The second one makes it fit the
        // speed.
        task->progressReport(sample(median, median, median));
        finish(task);
    }
    KTSpeedometerView& gauge() { return *page->speedometer(); }
    QStringList popupTitles()
    {
        QStringList out;
        for (int i = 0; i < page->comparePopup()->count(); ++i) out << page->comparePopup()->itemText(i);
        return out;
    }
    void choose(const QString& title)
    {
        const int index = page->comparePopup()->findText(title);
        ASSERT_GE(index, 0) << title.toStdString();
        page->comparePopup()->setCurrentIndex(index);
        // A combo box sends activated() for a user's choice and not for setCurrentIndex(), so the
        // signal is sent by hand to have the page act on the new entry.
        Q_EMIT page->comparePopup()->activated(index);
        settle();
    }

    velmora_test::KitBundle artwork;
    velmora_test::ScratchDir dir{"speed-page"};
    std::shared_ptr<KTMediaTable> table = KTMediaTable::create();
    media_test::NoHomeOrApplicationVolume noHome;
    std::shared_ptr<KTMedia> drive, other;
    PageWindow window;
    std::shared_ptr<VLSpeedViewController> page;
};

// The larger speed picks a scale that lies above it: 24 MB/s fits 25, 25 already needs 50, and 70
// needs 75. A past 70 over a peak of 24 gives 75 too. The speed is rounded first, so 24.4 counts
// as 24 and stays on 25. At 3.4 GB/s the scale ends at the speed itself with three units.
TEST_F(SpeedPage, TheRangeFollowsTheLargerOfThePeakAndThePastResultInItsUnit)
{
    struct Case {
        const char* name;
        std::uint64_t peak, past;
        // One sample shows the rule for the first: the unit and the needle already follow it,
        // while the range keeps its initial 100 with five units.
        int samples;
        double max;
        std::uint64_t units;
        const char* label;
        double value; // the main needle, in the unit
    } cases[] = {
        {"70 MB/s", 70000000, 0, 2, 75, 5, "MB/s", 70},
        {"24 MB/s", 24000000, 0, 2, 25, 5, "MB/s", 24},
        {"25 MB/s", 25000000, 0, 2, 50, 5, "MB/s", 25},
        {"24.4 MB/s rounds to 24", 24400000, 0, 2, 25, 5, "MB/s", 24.4},
        {"a past 70 MB/s over a peak of 24", 24000000, 70000000, 2, 75, 5, "MB/s", 24},
        {"3.4 GB/s within the units, two samples", 3400000000, 0, 2, 3.4, 3, "GB/s", 3.4},
        {"3.4 GB/s within the units, first sample", 3400000000, 0, 1, 100, 5, "GB/s", 3.4},
    };
    for (const auto& c : cases) {
        open(drive);
        auto task = start();
        ASSERT_TRUE(task) << c.name;
        for (int i = 0; i < c.samples; ++i) task->progressReport(sample(c.peak, c.peak, c.peak));
        ASSERT_EQ(task->numberOfSamples(), std::uint64_t(c.samples)) << c.name;
        // The past result is handed in directly, so these cases need no stored record and no
        // choice in the pop-up.
        page->updateSpeedometerUsingTask(task, c.past);
        EXPECT_DOUBLE_EQ(gauge().maxValue(), c.max) << c.name;
        EXPECT_EQ(gauge().numberOfUnits(), c.units) << c.name;
        EXPECT_EQ(gauge().unitLabel(), QString::fromUtf8(c.label)) << c.name;
        // Speeds such as 24.4 and 3.4 have no exact binary form, and the needle's value comes from
        // a division by the unit, so a small tolerance is allowed here.
        EXPECT_NEAR(gauge().doubleValue(), std::min(c.value, c.max), 1e-9) << c.name;
        // Ending with an error stores nothing, so the next case again starts from an empty store
        // and its range depends on its own numbers.
        finish(task, ns::Dict{{"error", "stopped"}});
        page.reset();
        settle();
    }
}

TEST_F(SpeedPage, TheSecondNeedleShowsAChosenPastResultUntilNoneIsChosen)
{
    store()->addReadResult(70000000, other);
    open(drive);
    EXPECT_EQ(popupTitles(), (QStringList{"Camera Card", "None"}));
    EXPECT_TRUE(page->comparePopup()->isEnabled());

    // Before any run a choice changes nothing that shows.
    choose("Camera Card");
    // Minus infinity is the value of a hidden second needle. Zero would not do, as it is a place
    // on the scale.
    EXPECT_EQ(gauge().secondaryDoubleValue(), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(gauge().secondaryUnitLabel().isEmpty());
    EXPECT_DOUBLE_EQ(gauge().maxValue(), 100);

    auto task = start();
    ASSERT_TRUE(task);
    // The page keeps the past result in bytes per second, and the gauge shows it in its own unit:
    // 70000000 here becomes 70 below.
    EXPECT_EQ(page->secondaryValue(), 70000000u) << "the chosen result, not the task's default";
    task->progressReport(sample(24000000, 24000000, 24000000));
    EXPECT_EQ(gauge().secondaryUnitLabel(), "Now");
    EXPECT_EQ(gauge().tertiaryUnitLabel(), "Past");
    EXPECT_DOUBLE_EQ(gauge().secondaryDoubleValue(), 70);
    EXPECT_DOUBLE_EQ(gauge().maxValue(), 75) << "the past result widens the range";
    EXPECT_DOUBLE_EQ(gauge().doubleValue(), 24);
    EXPECT_EQ(gauge().accessibleDescription(), QString::fromUtf8("Past: 70\u00a0MB/s")) << "read out with the gauge";

    // No sample follows this choice, so the needle, both labels and the description have to be
    // cleared by the choice itself, in the middle of the run.
    choose("None");
    EXPECT_EQ(page->secondaryValue(), 0u);
    EXPECT_EQ(gauge().secondaryDoubleValue(), -std::numeric_limits<double>::infinity()) << "the needle is hidden";
    EXPECT_TRUE(gauge().secondaryUnitLabel().isEmpty());
    EXPECT_TRUE(gauge().tertiaryUnitLabel().isEmpty());
    EXPECT_TRUE(gauge().accessibleDescription().isEmpty());
    finish(task);
}

TEST_F(SpeedPage, ASuccessfulRunIsStoredForItsDriveAndDescribed)
{
    open(drive);
    EXPECT_EQ(popupTitles(), (QStringList{"None"}));
    EXPECT_FALSE(page->comparePopup()->isEnabled()) << "nothing to compare with yet";
    // "None" is in the list, but an index of -1 says that it was not chosen. After the first
    // stored result the current entry is "None".
    EXPECT_EQ(page->comparePopup()->currentIndex(), -1);

    run(50000000);
    const std::string key = VLSpeedTestResultsDB::keyForMedia(drive);
    EXPECT_EQ(store()->readResultForKey(key), 50000000u);
    EXPECT_EQ(store()->allKeys(), std::vector<std::string>{key});
    EXPECT_EQ(page->progressView()->description(),
              QString::fromUtf8("Using optimal patterns, the sequential read speed is 50\u00a0MB/s."));
    EXPECT_EQ(popupTitles(), (QStringList{"Archive Disk", "None"})) << "the pop-up follows the store";
    EXPECT_EQ(page->comparePopup()->currentText(), "None");
    EXPECT_TRUE(store()->savePending());

    // A second run replaces the drive's record.
    run(60000000);
    // Records are kept by drive key, so the second run overwrites the speed of the first and the
    // list does not grow.
    EXPECT_EQ(store()->results().size(), 1u);
    EXPECT_EQ(store()->readResultForKey(key), 60000000u);
}

TEST_F(SpeedPage, ARunAfterTheResetOfLeavingThePageComparesWithThePopupsChoice)
{
    store()->addReadResult(70000000, other);
    open(drive);
    run(50000000);
    ASSERT_FALSE(page->busy());
    // Unlike a choice before any run, this one shows at once, because the gauge still holds the
    // finished run's values to compare with.
    choose("Camera Card");
    EXPECT_DOUBLE_EQ(gauge().secondaryDoubleValue(), 70) << "shown with the last run";

    // Leaving the page resets it, the second needle too; the pop-up keeps
    // its choice, and the next run compares with it.
    page->resetState();
    EXPECT_EQ(page->secondaryValue(), 0u);
    EXPECT_EQ(page->comparePopup()->currentText(), "Camera Card");
    auto task = start();
    ASSERT_TRUE(task);
    // The reset had set the value to zero, so it can come from the pop-up's entry alone, read
    // again when the run starts. The drive's own last result of 50 MB/s does not take its place.
    EXPECT_EQ(page->secondaryValue(), 70000000u) << "the pop-up's choice, as it shows";
    task->progressReport(sample(40000000, 40000000, 40000000));
    EXPECT_DOUBLE_EQ(gauge().secondaryDoubleValue(), 70);
    EXPECT_EQ(gauge().tertiaryUnitLabel(), "Past");
    finish(task);
}

TEST_F(SpeedPage, AFailedOrCancelledRunSetsTheGaugeToZeroAndStoresNothing)
{
    struct Case {
        const char* name;
        bool cancel;
    } cases[] = {{"error", false}, {"cancelled", true}};
    for (const auto& c : cases) {
        open(drive);
        auto task = start();
        ASSERT_TRUE(task);
        // The sample moves the needle to 40, so the zero at the end shows a reset and not a needle
        // that never moved. It also gives the run a median that could have been stored by mistake.
        task->progressReport(sample(40000000, 40000000, 40000000));
        EXPECT_DOUBLE_EQ(gauge().doubleValue(), 40) << c.name;
        if (c.cancel) {
            QTest::mouseClick(page->progressButton(), Qt::LeftButton); // "Cancel"
            settle();
            // The click merely asks for the abort. The test plays the daemon: it waits for the
            // request to arrive and then reports the cancellation, which is what lets the page
            // stop being busy.
            ASSERT_TRUE(runUntil([&] { return !daemon->aborts.empty(); })) << c.name;
            task->commandDidCancel(ns::Dict{});
            settle();
            ASSERT_TRUE(runUntil([&] { return !page->busy(); })) << c.name;
            daemon->aborts.clear();
        } else {
            finish(task, ns::Dict{{"error", "failed"}, {"info", "read error"}});
        }
        EXPECT_DOUBLE_EQ(gauge().doubleValue(), 0) << c.name;
        EXPECT_TRUE(store()->results().empty()) << c.name;
        page.reset();
        settle();
    }
}

TEST_F(SpeedPage, WithAnEmptyStoreTheSecondNeedleDefaultsToTheTasksPreviousResult)
{
    open(drive);
    run(50000000);
    // The stored results are gone (a new support folder), the task's own
    // last result stays.
    VLSpeedTestResultsDB::setSharedDB(VLSpeedTestResultsDB::initWithVersion(0, dir.file("new"), ns::RunLoop::main(), table));
    // The list still shows the old store's record, so it is made again from the empty one. That
    // leaves no entry chosen, the state in which the task's previous result is used.
    page->updateSavedResultsMenu();
    ASSERT_EQ(page->comparePopup()->currentIndex(), -1);

    auto task = start();
    ASSERT_TRUE(task);
    EXPECT_EQ(page->secondaryValue(), 50000000u);
    task->progressReport(sample(45000000, 45000000, 45000000));
    EXPECT_DOUBLE_EQ(gauge().secondaryDoubleValue(), 50);
    EXPECT_EQ(gauge().tertiaryUnitLabel(), "Past");
    finish(task);
}

TEST_F(SpeedPage, ThePopupNamesPresentDrivesAsTheyAreNowWithTheirIconsAndAbsentOnesByTheStoredName)
{
    store()->addReadResult(70000000, other);
    // The pop-up is ordered by time, so the two records need different times. Without the pause
    // they could carry the same one and the order would not be settled.
    vltest::runMainFor(5ms);
    store()->addReadResult(30000000, drive);
    // The drive leaves the table before it is renamed, so its entry has to show "Archive Disk"
    // from the record. The card is still in the table and shows its new name.
    table->remove("sdx");
    drive->modify([](KTMediaFields& f) { f.e_volName = "Renamed"; });
    other->modify([](KTMediaFields& f) { f.e_volName = "Card Now"; });
    open(other);
    EXPECT_EQ(popupTitles(), (QStringList{"Archive Disk", "Card Now", "None"})) << "newest first";
    EXPECT_TRUE(page->comparePopup()->itemIcon(0).isNull()) << "an absent drive has no icon";
    ASSERT_FALSE(page->comparePopup()->itemIcon(1).isNull());
    // The value(0) call gives an invalid size for an icon without sizes, so an empty list fails
    // the comparison instead of being read out of range.
    EXPECT_EQ(page->comparePopup()->itemIcon(1).availableSizes().value(0), QSize(16, 16));

    // The choice is kept when the list is made again.
    choose("Card Now");
    // Once the drive is back in the table, its first entry changes from the stored name to
    // "Renamed". The choice stays on the card although the list was filled anew.
    table->add(drive);
    page->updateSavedResultsMenu();
    EXPECT_EQ(popupTitles(), (QStringList{"Renamed", "Card Now", "None"}));
    EXPECT_EQ(page->comparePopup()->currentText(), "Card Now");
}

TEST_F(SpeedPage, TheSystemsDriveIsMeasuredOnItsMountedRootVolumeAndKeptAsTheDrivesRecord)
{
    // Drives of two volumes each (so the page's media is its own volume
    // proxy); what velmorad is asked to read.
    struct Case {
        const char* name;
        const char* first; // where the drive's volumes are mounted
        const char* second;
        bool appOnDrive;   // the second is the application's volume (mounted on a folder of the test's)
        ns::Dict request;
    } cases[] = {
        {"the system's drive", "/", "/srv/data", false, ns::Dict{{"mountpath", "/"}}},
        {"the system's drive, root second", "/srv/data", "/", false, ns::Dict{{"mountpath", "/"}}},
        {"a drive without the system", "/srv/a", "/srv/b", false, ns::Dict{{"dev", "sdr"}}},
        {"the application's drive, the system elsewhere", "/srv/a", "", true, ns::Dict{{"dev", "sdr"}}},
    };
    // The running system on another drive, listed first.
    auto elsewhere = media_test::mountedVolume("sdq1", kKTMediaFSTypeExt4, "ext4", "/");
    table->add(elsewhere);
    for (const auto& c : cases) {
        const bool rootOnDrive = std::string(c.first) == "/" || std::string(c.second) == "/";
        // One volume at a time may be mounted at "/". The stand-by system volume leaves the table
        // for the cases whose drive holds the root and returns at the end of each.
        if (rootOnDrive) table->remove("sdq1");
        auto disk = media_test::makeMedia("sdr", table, [](KTMediaFields& f) {
            f.e_media.set("Size", std::uint64_t(256060514304ull));
            f.e_values.set(kKTMediaSerialNumberKey, "NVME-42");
            f.set(KTMediaFlag::wholeDisk, true);
        });
        std::vector<std::shared_ptr<KTMedia>> volumes;
        int number = 1;
        // The application's case mounts its second volume on the scratch folder, which really
        // exists, so that stat() can supply the device number that marks it as the application's
        // volume.
        const std::string second = c.appOnDrive ? dir.path() : c.second;
        for (const std::string& where : {std::string(c.first), second}) {
            auto volume = media_test::mountedVolume("sdr" + std::to_string(number++), kKTMediaFSTypeExt4, "ext4", where);
            media_test::link(disk, volume);
            table->add(volume);
            volumes.push_back(volume);
        }
        struct stat folder {};
        if (c.appOnDrive) {
            ASSERT_EQ(::stat(dir.path().c_str(), &folder), 0);
            KTMedia::setApplicationVolumeDevice(std::uint64_t(folder.st_dev));
        }
        ASSERT_EQ(disk->volumeProxy(), disk) << c.name;
        // containsRoot() is true for the application's drive as well, so it does not settle what
        // is read. The last case has it true and still expects the device "sdr", because "/" is
        // mounted on another drive.
        ASSERT_EQ(disk->containsRoot(), rootOnDrive || c.appOnDrive) << c.name;

        open(disk);
        auto task = start();
        ASSERT_TRUE(task) << c.name;
        // The requests are compared as printed text, which also shows both of them when they
        // differ.
        EXPECT_EQ(ns::Value(daemon->starts.back().request).description(), ns::Value(c.request).description()) << c.name;
        task->progressReport(sample(80000000, 80000000, 80000000));
        finish(task);
        EXPECT_EQ(store()->readResultForKey(VLSpeedTestResultsDB::keyForMedia(disk)), 80000000u)
            << c.name << ": the record is the drive's";

        page.reset();
        settle();
        // The device number is set on the class and outlives the case, so it is moved off the
        // scratch folder's number before the next drive is made.
        KTMedia::setApplicationVolumeDevice(std::uint64_t(0xfffffff1));
        for (const auto& volume : volumes) table->remove(volume->bsdName());
        table->remove("sdr");
        if (rootOnDrive) table->add(elsewhere);
    }
}

TEST_F(SpeedPage, TheOffersButtonShowsOnlyForAnHttpsAddressOfTheBuild)
{
    std::vector<QUrl> opened;
    // The recorder takes the place of the real opener, so no browser starts. It refers to the
    // local list, so the previous opener has to be put back before the test ends.
    auto previous = ns::setURLOpener([&](const QUrl& url) {
        opened.push_back(url);
        return true;
    });
    open(drive);
    // This build names no offers page.
    EXPECT_TRUE(VLSpeedViewController::offersAddress().isEmpty());
    EXPECT_FALSE(page->offersButton()->isVisible());
    // Without an address the action answers false and leaves the list of opened addresses empty,
    // even when it is called directly and not through the hidden button.
    EXPECT_FALSE(page->driveSpecials());
    EXPECT_TRUE(opened.empty());
    ns::setURLOpener(previous);
}

TEST_F(SpeedPage, Pictures)
{
    store()->addReadResult(70000000, other);
    open(drive);
    choose("Camera Card");
    auto task = start();
    ASSERT_TRUE(task);
    // The raw speed, the peak and the median all differ, so the check of the angle below tells
    // that the main needle follows the raw 52 and neither 56 nor 51.
    task->progressReport(sample(52000000, 56000000, 51000000));
    task->progressReport(sample(52000000, 56000000, 51000000));
    // The needles reach their places at the next pass of the loop, so the angles and pictures are
    // taken after a settle.
    settle();
    EXPECT_NEAR(gauge().needleAngle(), gauge().angleForValue(52), 1e-9);
    EXPECT_NEAR(gauge().secondNeedleAngle(), gauge().angleForValue(70), 1e-9);
    const auto written = velmora_test::saveScreenshots(*page->view(), "tools", "speed-test-running");
    EXPECT_EQ(written.size(), 4u);
    // A widget that painted nothing but its background would have very few colours, so a count
    // above eight tells a drawn gauge from a blank one without a reference picture.
    EXPECT_GT(velmora_test::coloursIn(page->speedometer()->grab().toImage()), 8u) << "the gauge is drawn";
    finish(task);
    velmora_test::saveScreenshots(*page->view(), "tools", "speed-test-done");
}

} // namespace
