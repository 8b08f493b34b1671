// The Physical Check page over a disk model of a made-up machine, its
// tasks answered by a scripted daemon: the estimate and the solid-state
// warning under the extended option, the restart for the startup drive, the
// message list with its closing line, the initialise after a check that
// revived areas and the question before cancelling it, and the alert of a
// check that cannot be built.
#include "app/tools/scan_view_controller.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>

#include <chrono>
#include <functional>
#include <optional>

#include "app/tools/tests/support/page_test_support.h"
#include "app/tools/tests/support/recording_confirmations.h"
#include "app/presentation/status_content.h"
#include "app/presentation/status_item_view.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/tool_page_support.h"
#include "appframework/gui/confirm_operation_controller.h"
#include "appframework/gui/gui_application.h"
#include "media/media.h"
#include "media/tests/fake_machine.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/tests/support/screenshots.h"
#include "tasks/operations/operation_support.h"
#include "tasks/task_text.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/environment.h"
#include "testing/scratch_defaults.h"
#include "testing/scratch_dir.h"

namespace {

using namespace std::chrono_literals;

using pages_test::runUntil;

using pages_test::RecordingConfirmations;

// One entry of the page's status list, cut down to its text and its level. The defaulted
// comparison needs both to match, so whole vectors of expected lines can be compared with one
// EXPECT_EQ.
struct ScanLine {
    std::string text;
    unsigned status;
    friend bool operator==(const ScanLine&, const ScanLine&) = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ScanLine. Without it a failed comparison would print raw bytes instead of the text and level.
std::ostream& operator<<(std::ostream& os, const ScanLine& l) { return os << "{" << l.text << ", " << l.status << "}"; }

// Builds the machine, the scripted daemon and the page afresh for each test. A test picks an item
// with show(), sets the options, calls startScan() and then plays the daemon's part itself by
// calling the returned task with reports, an end or a cancel. What the page made of it is read
// back through lines(), started() and the recorded questions.
class ScanPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt needs an application object before any widget is created, so this comes ahead of the
        // page and its window.
        velmora_test::testApplication();
        ns::UserDefaults::standardUserDefaults()->setObject(kVLHideAllInlineToolHelpKey, true);
        // Has to follow the write above, so that the reload sees the new value.
        VLToolViewController::reloadHiddenToolHelp();
        KTMedia::setApplicationVolumeDevice(std::nullopt);
        KTMedia::setHomeFolderDevice(std::nullopt);
        ::mkdir(defaultsDir.file("ops").c_str(), 0700);
        operationDefaults = ns::UserDefaults::create("com.kestrunelabs.scanpage", defaultsDir.file("ops"));
        // No check in these tests reports more than one area, so the counts stay well under this
        // 10.
        operationDefaults->setObject("BadBlockThreshold", 10);
        // These hooks are global and not tied to the page. They are set before the page is
        // created, and TearDown puts them back. The presenter replaced here is kept for that
        // purpose.
        VLSetOperationDefaults(operationDefaults);
        VLSetTaskDaemonChannel(daemon);
        previousConfirm = VLConfirmOperationController::setPresenter(confirmations);
        // The device numbers follow Linux's sd numbering, 16 minors to a disk: sda begins at 8:0,
        // sdb at 8:16 and sdc at 8:32, with partitions counted up from the disk's own number.
        machine.sataDisk("sda", "8:0", {{"sda1", "8:1"}, {"sda2", "8:2"}});
        machine.sataDisk("sdb", "8:16", {{"sdb1", "8:17"}});
        // A blank drive: the one the initialise after sparing can erase
        // (it keeps no ext4 volume).
        machine.sataDisk("sdc", "8:32");
        // A rotational value of 0 is how Linux marks a drive without spinning platters. It is
        // written before the machine starts, and the solid-state test depends on it; sda keeps its
        // setting as the contrast.
        machine.sys().device_file("sdb", "queue/rotational", "0");
        // This mount makes sda the startup drive, which the restart test relies on.
        machine.mount("sda1", "8:1", "/");
        ASSERT_TRUE(machine.start());
        // The mount reaches the model asynchronously. Going on without waiting could show the page
        // a startup drive that does not yet count as one.
        ASSERT_TRUE(machine.waitFor([&] { return machine.media("sda1")->isRoot(); }));
        page = VLToolViewController::create<VLScanViewController>(VLPhysicalCheckToolID);
        window.emplace();
        window->show(page->view());
    }
    void TearDown() override
    {
        // The page goes first, while the daemon channel, the defaults and the presenter it was
        // created with are still installed. If an assertion in SetUp failed early, the page is
        // still null and the reset does nothing.
        page.reset();
        VLConfirmOperationController::setPresenter(previousConfirm);
        VLSetTaskDaemonChannel(nullptr);
        VLSetOperationDefaults(nullptr);
    }
    // Setting a new item also puts the three options back to their defaults, so tests call this
    // before they tick anything.
    void show(const std::string& name) { page->setRepresentedObject(VLRepresentedObject(machine.media(name))); }
    // Flattens the page's status entries, in list order, into comparable values. An entry without
    // one of the keys would come out as empty text or level 0 rather than stop the test.
    std::vector<ScanLine> lines() const
    {
        std::vector<ScanLine> out;
        for (const auto& entry : page->statusContent()) {
            const auto map = entry.toMap();
            out.push_back({map.value(VLContentStringValueKey).toString().toStdString(),
                           map.value(VLContentStatusKey).toUInt()});
        }
        return out;
    }
    // The task velmorad was last asked to run selector for.
    std::shared_ptr<VLTask> started(const std::string& selector, std::size_t* count = nullptr)
    {
        std::shared_ptr<VLTask> last;
        std::size_t n = 0;
        for (const auto& s : daemon->starts)
            if (s.selector == selector) {
                ++n;
                // The daemon's record holds the delegate weakly, so this is null if the task is
                // gone or is of another type. A later match replaces an earlier one even then:
                // with two starts of the same selector the second decides the result.
                last = std::dynamic_pointer_cast<VLTask>(s.delegate.lock());
            }
        if (count) *count = n;
        return last;
    }
    // Starts the check and waits until velmorad is asked for the scan.
    std::shared_ptr<VLTask> startScan()
    {
        page->runTool();
        std::shared_ptr<VLTask> scan;
        // Being asked for is not enough, since reports are meant for a running task. The
        // assignment inside the condition keeps a strong reference, which lets the tests use the
        // scan after the page has finished with it. On a timeout the result may be null, so
        // callers assert it.
        const bool ok = runUntil([&] { return (scan = started("startScan:")) && scan->running(); });
        EXPECT_TRUE(ok) << "no scan asked for";
        return scan;
    }
    // Plays a progress message from the daemon. The position and the maximum are counted in blocks
    // but the address is in bytes: block 100 of 2048 gives address 51200.
    void report(const std::shared_ptr<VLTask>& scan, const char* info, std::uint64_t block)
    {
        scan->progressReport(ns::Dict{{"current", block}, {"max", 2048}, {"info", info}, {"addr", block * 512}});
    }
    // Builds the expected message with the same block-to-byte step as report(), so block 100
    // becomes the count text of 51200. The item name fills the first placeholder and the offset
    // the second.
    std::string areaText(const char* format, const std::string& item, std::uint64_t block)
    {
        return VLFormat(VLLocalized(format), {item, VLCountText(block * 512)});
    }

    // Members are destroyed in reverse order of declaration, so the scratch settings declared
    // first outlive the rest, and the page declared last would go before the window, machine and
    // daemon.
    velmora_test::ScratchDefaults settings{"scan-page-settings"};
    velmora_test::ScratchDir defaultsDir{"scan-page-defaults"};
    std::shared_ptr<ns::UserDefaults> operationDefaults;
    std::shared_ptr<vltest::FakeDaemon> daemon = std::make_shared<vltest::FakeDaemon>();
    std::shared_ptr<RecordingConfirmations> confirmations = std::make_shared<RecordingConfirmations>();
    std::shared_ptr<VLConfirmPresenter> previousConfirm;
    media_test::FakeMachine machine{"scan-page"};
    std::optional<toolpage_test::PageWindow> window;
    std::shared_ptr<VLScanViewController> page;
};

// 30 minutes a decimal gigabyte, rounded down to whole gigabytes; nothing
// below two.
TEST_F(ScanPageTest, TheExtendedEstimateFollowsTheDrivesSize)
{
    // One byte short of 2 GB rounds down to 1, which is below the minimum and gives no text.
    // Exactly 2 GB gives 2 × 30 minutes, or 1 hour. The last size rounds down to 500, and 500 × 30
    // minutes is 250 hours, or 10 days and 10 hours.
    EXPECT_EQ(VLScanViewController::extendedTimeEstimateText(1999999999), "");
    EXPECT_EQ(VLScanViewController::extendedTimeEstimateText(2000000000), "Approximately 1 hour will be required.");
    EXPECT_EQ(VLScanViewController::extendedTimeEstimateText(500107862016ull),
              "Approximately 10 days, 10 hours will be required.");

    // On the page, from the disk's size in sectors.
    struct Case {
        // Sectors of 512 bytes. 3906250 of them make exactly 2,000,000,000 bytes, so one sector
        // less falls under the limit; 976773168 make the 500107862016 bytes used above.
        std::uint64_t sectors;
        const char* shown;
    } cases[] = {{3906249, ""},  // 1,999,999,488 bytes
                 {3906250, "Approximately 1 hour will be required."},
                 {976773168, "Approximately 10 days, 10 hours will be required."}};
    for (const auto& c : cases) {
        machine.sys().device_file("sda", "size", std::to_string(c.sectors));
        // The device file and the model's field are given the same size. Setting the field
        // directly makes the new size visible at once, which the next assertion confirms before
        // the page is asked.
        machine.media("sda")->modify([&](KTMediaFields& f) { f.e_media.set("Size", c.sectors * 512); });
        ASSERT_EQ(machine.media("sda")->deviceSize(), c.sectors * 512);
        // From the second round on sda is already the page's item. Going by way of sdb1 makes it a
        // new item again, so the changed size is taken up and the options start from their
        // defaults.
        show("sdb1");
        show("sda");
        EXPECT_TRUE(page->extendedTimeEstimate()->text().isEmpty());
        page->extended()->setChecked(true);
        EXPECT_EQ(page->extendedTimeEstimate()->text().toStdString(), c.shown) << c.sectors;
        // An estimate leaves the tool tip empty; the solid-state warning, shown in the same field,
        // fills it.
        EXPECT_TRUE(page->extendedTimeEstimate()->toolTip().isEmpty());
        page->extended()->setChecked(false);
        EXPECT_TRUE(page->extendedTimeEstimate()->text().isEmpty());
    }
}

TEST_F(ScanPageTest, TheExtendedCheckOfASolidStateDriveShowsTheWarningInRed)
{
    // Both drives are checked first, so that a mistake in the model is not taken for one in the
    // page.
    ASSERT_TRUE(machine.media("sdb")->isSolidState());
    ASSERT_FALSE(machine.media("sda")->isSolidState());
    show("sdb");
    page->extended()->setChecked(true);
    QLabel* field = page->extendedTimeEstimate();
    // On a solid-state drive the warning takes the place of the time estimate in the same label.
    EXPECT_EQ(field->text().toStdString(), kVLScanSolidStateWarning);
    EXPECT_EQ(field->toolTip().toStdString(), kVLScanSolidStateWarning);
    EXPECT_EQ(field->palette().color(QPalette::WindowText), KTGUIApplication::errorTextColor());
    EXPECT_EQ(velmora_test::saveScreenshots(*page->view(), "pages", "physical-check-idle-ssd").size(), 4u);
}

// Sparing or the extended check on the drive holding / needs a restart;
// turning both off again, or another drive, does not.
TEST_F(ScanPageTest, TheStartupDriveNeedsARestartForAWritingCheck)
{
    struct Case {
        // The four sda rows cover both options in all combinations. The sdb row turns both on for
        // a drive that does not hold the root volume, and the sda1 row shows that choosing the
        // root partition itself counts too.
        const char* item;
        bool spare, extended, restart;
    } cases[] = {{"sda", true, false, true},  {"sda", false, true, true}, {"sda", true, true, true},
                 {"sda", false, false, false}, {"sdb", true, true, false}, {"sda1", true, false, true}};
    for (const auto& c : cases) {
        show("sdb1");
        show(c.item);
        page->spareBadBlocks()->setChecked(c.spare);
        page->extended()->setChecked(c.extended);
        EXPECT_EQ(page->requiresRestart(), c.restart) << c.item << c.spare << c.extended;
        // Compares two truth values, so the button must show the restart state when one is needed
        // and must not show it otherwise.
        EXPECT_EQ(page->progressButtonState() == VLToolViewController::kStateRestart, c.restart) << c.item;
        // Clearing the options on the same item shows that the restart state is dropped again
        // without choosing another item.
        page->spareBadBlocks()->setChecked(false);
        page->extended()->setChecked(false);
        EXPECT_FALSE(page->requiresRestart()) << c.item;
        EXPECT_EQ(page->progressButtonState(), VLToolViewController::kStateReady) << c.item;
    }
}

// The initialise option is there only while sparing is enabled and on; a
// new item starts with the defaults.
TEST_F(ScanPageTest, TheInitializeOptionFollowsSparing)
{
    show("sdb");
    EXPECT_FALSE(page->spareBadBlocks()->isChecked());
    EXPECT_FALSE(page->extended()->isChecked());
    // Checked but disabled: the option is on by default, yet it has no use until sparing is turned
    // on.
    EXPECT_TRUE(page->initializeIfSpared()->isChecked());
    EXPECT_FALSE(page->initializeIfSpared()->isEnabled());
    page->spareBadBlocks()->setChecked(true);
    EXPECT_TRUE(page->initializeIfSpared()->isEnabled());
    // Disabling the page has to win over the sparing rule, which on its own would leave the option
    // enabled here.
    page->setEnabled(false);
    EXPECT_FALSE(page->initializeIfSpared()->isEnabled());
    EXPECT_FALSE(page->spareBadBlocks()->isEnabled());
    page->setEnabled(true);
    // Together with sparing, still on from above, all three options now differ from their
    // defaults, so the change of item below has something to reset in each.
    page->initializeIfSpared()->setChecked(false);
    page->extended()->setChecked(true);
    show("sdb1");
    EXPECT_FALSE(page->spareBadBlocks()->isChecked());
    EXPECT_FALSE(page->extended()->isChecked());
    EXPECT_TRUE(page->initializeIfSpared()->isChecked());
    // Every option is named for assistive technology.
    for (QWidget* w : std::initializer_list<QWidget*>{page->spareBadBlocks(), page->initializeIfSpared(),
                                                      page->extended(), page->extendedTimeEstimate()})
        EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
}

// A check's messages in the list with their levels, then one closing line.
TEST_F(ScanPageTest, TheChecksMessagesThenTheClosingLine)
{
    // The events are what the daemon reports, and the area lines are the messages expected from
    // them, given as an unfilled format and a block because the item's name is known only once the
    // scan exists.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::uint64_t>> events;
        std::vector<std::pair<const char*, std::uint64_t>> areaLines;  // format, block
        ScanLine closing;
    } cases[] = {
        {"clean", {}, {}, {kVLScanSucceededLine, VLStatusItemStatusSuccess}},
        {"a dubious area",
         {{"WARN", 100}},
         {{"A dubious physical area was found on %@. (Offset %@.)", 100}},
         {kVLScanFailedLine, VLStatusItemStatusWarning}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        show("sdb");
        page->spareBadBlocks()->setChecked(true);
        // With the initialise off, even the case that ends in a warning must finish after the
        // scan; the check for startInitializeDisk: further down depends on this.
        page->initializeIfSpared()->setChecked(false);
        const auto scan = startScan();
        ASSERT_TRUE(scan);
        // While the check runs, the options give way to the run view and can no longer be changed.
        EXPECT_TRUE(page->optionsBox()->isHidden());
        EXPECT_FALSE(page->runView()->isHidden());
        EXPECT_FALSE(page->spareBadBlocks()->isEnabled());
        for (const auto& [info, block] : c.events) report(scan, info, block);
        if (std::string(c.name) == "a dubious area") {
            EXPECT_EQ(velmora_test::saveScreenshots(*page->view(), "pages", "physical-check-running").size(), 4u);
        }
        // An empty reply ends the scan without an error. The page handles the end in its own time,
        // so its lines are read only after it stops being busy.
        scan->endAsyncCommand(ns::Dict{});
        ASSERT_TRUE(runUntil([&] { return !page->busy(); }));
        const auto shown = lines();
        // At least the activity line and the closing line, plus the area messages: 2 for the clean
        // check and 3 for the dubious one. Stopping here also keeps front() and back() off an
        // empty list.
        ASSERT_GE(shown.size(), 2u + c.areaLines.size());
        // The check's own activity first, as information.
        EXPECT_EQ(shown.front().status, VLStatusItemStatusInfo);
        EXPECT_FALSE(shown.front().text.empty());
        std::vector<ScanLine> areas;
        // The closing line of a failed check has the warning level too. Without the test on its
        // text it would be counted as a second area in the dubious case.
        for (const auto& l : shown)
            if (l.status == VLStatusItemStatusWarning && l.text != kVLScanFailedLine) areas.push_back(l);
        std::vector<ScanLine> expected;
        for (const auto& [format, block] : c.areaLines)
            expected.push_back({areaText(format, scan->itemName(), block), VLStatusItemStatusWarning});
        EXPECT_EQ(areas, expected);
        EXPECT_EQ(shown.back(), c.closing);
        // Looking at the last line alone would miss an additional closing line earlier in the
        // list, so both wordings are counted over the whole list.
        const auto closings = std::count_if(shown.begin(), shown.end(), [](const ScanLine& l) {
            return l.text == kVLScanSucceededLine || l.text == kVLScanFailedLine;
        });
        EXPECT_EQ(closings, 1);
        EXPECT_EQ(started("startInitializeDisk:"), nullptr) << "no initialise without the option";
        EXPECT_EQ(page->buttonTitle(), "Done");
        if (std::string(c.name) == "clean") {
            EXPECT_EQ(velmora_test::saveScreenshots(*page->view(), "pages", "physical-check-finished").size(), 4u);
        }
        // Brings the options back, but the button can still read "Done", so one more press is
        // needed before the next case can start a check.
        page->resetState();
        EXPECT_FALSE(page->optionsBox()->isHidden());
        EXPECT_TRUE(page->runView()->isHidden());
        page->runTool(); // "Done" back to "Start"
        ASSERT_TRUE(runUntil([&] { return page->buttonTitle() != "Done"; }));
        // Otherwise started() could still find this round's scan when the next case looks for its
        // own.
        daemon->starts.clear();
    }
}

// Sparing with the initialise: a check that revived an area (a warning)
// is followed by the initialise, and only then does a cancel ask first; a
// clean check or one with an error never initialises.
TEST_F(ScanPageTest, TheInitializeRunsOnlyAfterAWarningAndOnlyItsCancelAsks)
{
    // SPARED stands for the revived area that leads to the initialise, BAD for damage that must
    // prevent it, and the null event for a check with nothing to report.
    struct Case {
        const char* name;
        const char* event;  // null: none
        bool initialises;
    } cases[] = {{"spared", "SPARED", true}, {"clean", nullptr, false}, {"damaged", "BAD", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        daemon->starts.clear();
        confirmations->asked.clear();
        show("sdc");
        page->spareBadBlocks()->setChecked(true);
        // Relies on the default after a new item. If the option were off, the spared case could
        // not reach the initialise.
        ASSERT_TRUE(page->initializeIfSpared()->isChecked());
        const auto scan = startScan();
        ASSERT_TRUE(scan);
        if (c.event) report(scan, c.event, 200);
        // A report can itself bring the scan to an end, and a terminated task must not be ended a
        // second time.
        if (!scan->terminated()) scan->endAsyncCommand(ns::Dict{});
        if (!c.initialises) {
            ASSERT_TRUE(runUntil([&] { return !page->busy(); }));
            EXPECT_EQ(started("startInitializeDisk:"), nullptr);
            // The event alone decides the closing line here: "damaged" expects the failed line as
            // a warning, "clean" the succeeded line as a success.
            EXPECT_EQ(lines().back(), (ScanLine{c.event ? kVLScanFailedLine : kVLScanSucceededLine,
                                            c.event ? VLStatusItemStatusWarning : VLStatusItemStatusSuccess}));
            for (const auto& l : lines()) EXPECT_NE(l.text, kVLScanInitializeLine);
            EXPECT_TRUE(confirmations->asked.empty());
        } else {
            // The initialise is recognised by its own line in the list. The cancel below has to
            // wait for it, because a cancel during the scan would test a different situation.
            ASSERT_TRUE(runUntil([&] {
                const auto shown = lines();
                return std::any_of(shown.begin(), shown.end(), [](const ScanLine& l) { return l.text == kVLScanInitializeLine; });
            })) << "the initialise did not run";
            EXPECT_TRUE(page->progressView()->indeterminate());
            // A cancel now asks; carrying on (the second button) keeps the
            // initialise.
            confirmations->answers = {VLConfirmOperationController::kCancelButtonTag};
            page->cancelToolOperation(page->progressButton());
            // Exactly one question so far, so neither starting the check nor moving on to the
            // initialise asked anything.
            ASSERT_EQ(confirmations->asked.size(), 1u);
            EXPECT_EQ(confirmations->asked[0], "Canceling may leave the drive or its contents in an unusable state.");
            // Nothing is meant to change here, so there is no condition to wait for. Ten turns of
            // up to 10 ms each give an unwanted stop the chance to show before the page is
            // checked.
            for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            EXPECT_TRUE(page->busy());
            // Its first button stops it, and the page goes back to its
            // options.
            confirmations->answers = {VLConfirmOperationController::kOKButtonTag};
            page->cancelToolOperation(page->progressButton());
            EXPECT_EQ(confirmations->asked.size(), 2u);
            // The daemon is scripted, so the test must confirm the abort itself, and only once one
            // has been sent. The task is looked up on each turn because its start may not have
            // been requested yet, and the terminated check prevents a second confirmation.
            ASSERT_TRUE(runUntil([&] {
                if (auto t = started("startInitializeDisk:"); t && !t->terminated() && !daemon->aborts.empty())
                    t->commandDidCancel(ns::Dict{});
                return !page->busy();
            }));
            ASSERT_TRUE(runUntil([&] { return !page->optionsBox()->isHidden(); }));
        }
        // Pressed only when the button reads "Done". In its start state the same call would begin
        // another check and spoil the next case.
        if (page->buttonTitle() == "Done") page->runTool();
        runUntil([&] { return page->buttonTitle() != "Done"; });
    }
}

// Without a warning, or with the initialise off, a cancel stops at once.
TEST_F(ScanPageTest, ACancelWithoutAnInitializeToComeDoesNotAsk)
{
    // Each round lacks one of the two conditions for the question: first the option is on but no
    // area was revived, then an area was revived but the option is off. The test before this one
    // covers both together.
    for (const bool initialise : {true, false}) {
        daemon->starts.clear();
        confirmations->asked.clear();
        show("sdc");
        page->spareBadBlocks()->setChecked(true);
        page->initializeIfSpared()->setChecked(initialise);
        const auto scan = startScan();
        ASSERT_TRUE(scan);
        if (!initialise) report(scan, "SPARED", 300);
        page->cancelToolOperation(page->progressButton());
        // velmorad confirms the abort it was sent.
        ASSERT_TRUE(runUntil([&] {
            // Waits for the page to send its abort before answering it, and answers once only,
            // since a terminated task is left alone.
            if (!scan->terminated() && !daemon->aborts.empty()) scan->commandDidCancel(ns::Dict{});
            return !page->busy();
        }));
        EXPECT_TRUE(confirmations->asked.empty()) << initialise;
        ASSERT_TRUE(runUntil([&] { return !page->optionsBox()->isHidden(); }));
        // A cancelled check leaves no closing line behind.
        for (const auto& l : lines()) {
            EXPECT_NE(l.text, kVLScanSucceededLine);
            EXPECT_NE(l.text, kVLScanFailedLine);
        }
    }
}

// A check that cannot be built: the alert, no task, no closing line, and
// the button back at its start.
TEST_F(ScanPageTest, TheFailedBuildAlertLeavesNoClosingLine)
{
    auto alerts = std::make_shared<toolpage_test::AnsweringPresenter>();
    // The alert presenter is global, so the one replaced here is kept and put back once the page
    // has had its chance to show the alert.
    auto previous = ns::setAlertPresenter(alerts);
    // A disk image is never checked.
    auto image = media_test::makeMedia("velmoraimage", nullptr,
                                       [](KTMediaFields& f) { f.e_media.set("Size", std::uint64_t{1} << 30); });
    // The transport is what makes this medium a disk image; the assertion below makes sure of it,
    // as an ordinary medium would start a real check.
    image->setIOTransport(kKTMediaTransportBusDiskImage);
    ASSERT_TRUE(image->isDiskImage());
    page->setRepresentedObject(VLRepresentedObject(image));
    page->runTool();
    // There is no end to wait for when no task is expected, so a fixed number of event turns lets
    // a late alert or an unwanted start come through.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Done ahead of the assertions below, because a failing ASSERT leaves the test at once and
    // would otherwise keep this test's presenter installed.
    ns::setAlertPresenter(previous);
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].message, "Not Supported");
    // The expected text is taken from the task's own error, which ties the alert to that error
    // instead of to a copy of its wording.
    EXPECT_EQ(alerts->shown[0].informative, VLScanTask::notSupportedError().localizedDescription());
    EXPECT_FALSE(page->busy());
    // The refusal has to come before the daemon is involved, so no start of any kind may be on
    // record.
    EXPECT_TRUE(daemon->starts.empty());
    EXPECT_TRUE(page->statusContent().isEmpty());
    EXPECT_FALSE(page->optionsBox()->isHidden());
    EXPECT_EQ(page->progressButtonState(), VLToolViewController::kStateReady);
    // There is nothing to acknowledge after a refused check, so the user must not have to press
    // "Done" before trying another item.
    EXPECT_NE(page->buttonTitle(), "Done");
}

} // namespace
