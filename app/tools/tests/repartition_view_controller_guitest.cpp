// The Repartition page over a made-up drive: its map comes from a loader
// the test controls (the rows velmorad would send) and its actions go to a
// recording set of operations. What the user sees is checked: the page
// before and after the map arrives, the list under a model tester, the
// tabs each row allows and the texts of the ones it does not, the list and
// the pie selecting together, the previews' angles against a computation of
// their own, the reload after another program changed the map, the rename
// and size refusals (nothing sent), and pictures of each tab.
#include "app/tools/repartition/repartition_view_controller.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QKeyEvent>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>

#include "app/presentation/tool_container_view.h"
#include "app/presentation/tool_page_support.h"
#include "app/tools/tool_pages.h"
#include "app/views/pie_chart_drive_view.h"
#include "appframework/gui/confirm_operation_controller.h"
#include "base/byte_values.h"
#include "media/fs_types.h"
#include "media/media.h"
#include "media/media_notifications.h"
#include "media/media_provider.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/desktop_services.h"
#include "platform/qt/popover.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "tasks/operations/operation_support.h"
#include "tasks/operations/partition_tasks.h"
#include "tasks/task.h"
#include "tasks/task_group.h"
#include "uikit/alert.h"
#include "testing/environment.h"
#include "testing/scratch_defaults.h"
#include "testing/scratch_dir.h"

namespace {

using namespace std::chrono_literals;

// The map counts in 512-byte blocks, so 1 MiB is 1048576 / 512 = 2048 of them. The operations and
// the size fields count in bytes, which is why the tests multiply or divide by 512 when they
// compare the two.
constexpr std::int64_t kMiBBlocks = 2048; // blocks
// 1024 * 2048 = 2097152 blocks.
constexpr std::int64_t kGiBBlocks = 1024 * kMiBBlocks;
constexpr std::int64_t kGap = 262144; // 128 MiB in blocks
constexpr double kTwoPi = 2 * std::numbers::pi;

// The condition is checked before the clock, so one that already holds returns true without
// running an event. Between checks the event loop is pumped here, on the GUI thread, because the
// tasks end on a background queue and the page takes up their results through events. At the limit
// it returns false and leaves the failure to the caller.
bool pageRunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Types text into a field key by key, as a keyboard would (QTest's key
// clicks know ASCII only).
void typeInto(QLineEdit* field, const QString& text)
{
    // The loop goes by UTF-16 unit: a character such as é or ✓ is one event, while one beyond the
    // first 65536 would be split over two.
    for (const QChar ch : text) {
        // The key code is left unknown because the line edit inserts the text the event carries.
        // sendEvent delivers at once, so the event can live on the stack.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QCoreApplication::sendEvent(field, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QCoreApplication::sendEvent(field, &release);
    }
}

// Handling one event may post another, so several short passes are made. There is no condition to
// wait for: work still running on a background queue may not be finished when this returns, and
// pageRunUntil is the one to use for that.
void pageSettle()
{
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Whether the one alert open shows the title and the message.
::testing::AssertionResult theAlertSays(const std::string& title, const std::string& message)
{
    const auto alerts = KTAlert::openAlertWindows();
    // Two alerts fail as surely as none, so an action that reports itself twice is noticed.
    if (alerts.size() != 1) return ::testing::AssertionFailure() << alerts.size() << " alerts open";
    bool titled = false, explained = false;
    // The title and the message are looked for in whatever labels the alert has, each compared as
    // a whole text, so the check does not depend on the alert's layout.
    for (auto* label : alerts.front()->findChildren<QLabel*>()) {
        titled = titled || label->text().toStdString() == title;
        explained = explained || label->text().toStdString() == message;
    }
    if (titled && explained) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "title shown: " << titled << ", message shown: " << explained;
}

// One map entry: type, size in blocks and the partition's kernel name.
struct Entry {
    std::string type;
    std::int64_t size;
    std::string bsd;
    std::int64_t flags = 0;
};

// The map velmorad would send, read by a task like the real one (on the
// background queue); the test may hold the read, fail it or change the map.
class FakeMap {
public:
    void set(std::vector<Entry> entries)
    {
        std::lock_guard lock(mutex_);
        entries_ = std::move(entries);
    }
    std::vector<Entry> entries() const
    {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // The reason stays set, so each later read fails with it too until it is replaced by an empty
    // string.
    void fail(std::string why)
    {
        std::lock_guard lock(mutex_);
        failure_ = std::move(why);
    }
    // While true, a task sleeps before it looks at the failure or the entries, so what the test
    // sets during the hold is what the read then finds.
    std::atomic<bool> hold{false};
    // Counts failed reads as well, and goes up before the result is handed over: a test that sees
    // it rise knows a read has begun, not that the page has taken the map.
    std::atomic<int> reads{0};
    // Handed to the page with the rows. 2 stands for the GUID map of most tests here; the master
    // boot record test sets 3 before it opens the page.
    std::atomic<int> scheme{2};

    ns::Array table() const
    {
        std::lock_guard lock(mutex_);
        ns::Array out;
        // The rows are laid end to end from block 2048: with kDrive the EFI row covers 2048 to
        // 411648 and the HFS+ volume starts at 411648. The fixture's startOf() repeats this sum
        // and has to change with it.
        std::int64_t start = 2048;
        int index = 0;
        for (const auto& e : entries_) {
            // The name is filled with the kernel name too, so a list showing "Archive" instead of
            // "sdq2" must have taken it from the media.
            out.push_back(ns::Value(ns::Dict{{"index", index++}, {"type", e.type}, {"name", e.bsd}, {"start", start},
                                             {"size", e.size}, {"bsdname", e.bsd}, {"flags", e.flags}}));
            start += e.size;
        }
        return out;
    }

    // The lambda keeps this object's address, not a copy, so later calls of set() and fail() reach
    // a loader already given to a page.
    VLRepartitionMapLoader loader()
    {
        return [this](const std::shared_ptr<KTMedia>&, VLRepartitionMapCompletion completion) -> std::shared_ptr<VLTask> {
            auto task = VLBlockTask::taskWithQueue(&VLBackgroundQueue(), 0,
                                                   [this, completion](std::optional<ns::Error>& error) {
                                                       while (hold) std::this_thread::sleep_for(2ms);
                                                       ++reads;
                                                       std::string failure;
                                                       {
                                                           // The lock is held for the copy alone. table() takes
                                                           // the same mutex, which is not recursive, so still
                                                           // holding it at the completion below would lock up
                                                           // the task.
                                                           std::lock_guard lock(mutex_);
                                                           failure = failure_;
                                                       }
                                                       if (!failure.empty()) {
                                                           // A failed read sets the task's error and leaves the
                                                           // completion uncalled, so the page has to learn of
                                                           // it from the end of the task.
                                                           error = ns::Error(VLTaskErrorDomain, 22,
                                                                             ns::Dict{{ns::NSLocalizedDescriptionKey,
                                                                                       failure}});
                                                           return;
                                                       }
                                                       completion(VLRepartitionLoadedMap{scheme, table(), std::nullopt});
                                                   });
            task->setSupportTask(true);
            return task;
        };
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::string failure_;
};

// Every call the page makes, and a task that ends when the test lets it.
class RecordingOperations : public VLRepartitionOperations {
public:
    // The overrides fill this by position, so the order of the fields matters. Sizes are in bytes
    // and starts in blocks; -1 means the action gave no start, and an action without a row or a
    // name leaves those empty.
    struct Call {
        std::string action;
        std::string bsd{};
        ns::Dict row{};
        std::uint64_t size = 0;
        std::string name{};
        std::int64_t targetStart = -1;
        // Last, so that the overrides can leave it out: record() fills it from the context for
        // every action alike.
        std::optional<std::string> generationID{};
    };
    std::vector<Call> calls;
    std::atomic<bool> hold{false};
    // An action whose task cannot be built: its call throws this reason.
    std::string refuse;

    std::shared_ptr<VLTask> record(Call call, const VLRepartitionOperationContext& context)
    {
        // Thrown before the call is stored, so a refused action leaves the list of calls empty, as
        // if nothing had been sent.
        if (call.action == refuse) throw VLRepartitionOperationError("Cannot Reset", "The map is neither GPT nor APM.");
        call.generationID = context.generationID;
        calls.push_back(std::move(call));
        auto task = VLBlockTask::taskWithQueue(&VLBackgroundQueue(), 0, [this](std::optional<ns::Error>&) {
            while (hold) std::this_thread::sleep_for(2ms);
        });
        // The call was moved into the list above, so its action is read from there.
        task->setName(calls.back().action);
        task->setSupportTask(true);
        return task;
    }
    static std::string bsdOf(const VLRepartRow& r) { return r.row.get("bsdname").stringValue(); }

    std::shared_ptr<VLTask> addTask(const VLRepartitionOperationContext& c, const VLRepartRow& r) override
    {
        // The row's size is in blocks and becomes bytes here: 2097152 blocks are recorded as
        // 1073741824. The row is the one the page made for the new volume, so its start is where
        // the volume would go.
        return record({"add", bsdOf(r), r.row, static_cast<std::uint64_t>(r.row.get("size").int64Value(0)) * 512,
                       r.row.get("name").stringValue(), r.row.get("start").int64Value(0)},
                      c);
    }
    std::shared_ptr<VLTask> removeTask(const VLRepartitionOperationContext& c, const VLRepartRow& r) override
    {
        return record({"delete", bsdOf(r), r.row}, c);
    }
    std::shared_ptr<VLTask> moveTask(const VLRepartitionOperationContext& c, const VLRepartRow& r,
                                     const VLRepartRow& target) override
    {
        // The target is a row of its own, and its start is the block the volume would move to. The
        // 0 and the empty name only fill the places before it.
        return record({"move", bsdOf(r), r.row, 0, {}, target.row.get("start").int64Value(-1)}, c);
    }
    std::shared_ptr<VLTask> resizeTask(const VLRepartitionOperationContext& c, const VLRepartRow& r,
                                       std::uint64_t size) override
    {
        return record({"resize", bsdOf(r), r.row, size}, c);
    }
    std::shared_ptr<VLTask> hideTask(const VLRepartitionOperationContext& c, const VLRepartRow& r) override
    {
        return record({"hide", bsdOf(r), r.row}, c);
    }
    std::shared_ptr<VLTask> revealTask(const VLRepartitionOperationContext& c, const VLRepartRow& r) override
    {
        return record({"reveal", bsdOf(r), r.row}, c);
    }
    std::shared_ptr<VLTask> renameTask(const VLRepartitionOperationContext& c, const VLRepartRow& r,
                                       const std::string& name) override
    {
        return record({"rename", bsdOf(r), r.row, 0, name}, c);
    }
    std::shared_ptr<VLTask> resetTask(const VLRepartitionOperationContext& c) override { return record({"reset"}, c); }
};

// Confirmations answered as the test says, each message kept.
class AnsweringConfirmPresenter : public VLConfirmPresenter {
public:
    // OK unless a test says otherwise, so a click on the page's button goes straight on to the
    // operation.
    long answer = VLConfirmOperationController::kOKButtonTag;
    std::vector<std::string> messages;
    void beginSheet(const VLConfirmOperationController& panel, std::function<void(long)> answered) override
    {
        messages.push_back(panel.message());
        // The answer comes before beginSheet returns, where a real sheet would answer later. That
        // is why the tests can look at the recorded calls right after a click.
        answered(answer);
    }
    long runModal(const VLConfirmOperationController& panel) override
    {
        messages.push_back(panel.message());
        return answer;
    }
};

// The drive: an EFI system partition, an HFS+ volume, free space, an exFAT
// volume, more free space and a FAT volume (rows 0 to 5).
const std::vector<Entry> kDrive = {{"EFI System Partition", 200 * kMiBBlocks, "sdq1"}, {"Apple_HFS", 2 * kGiBBlocks, "sdq2"},
                                   {"Apple_Free", kGiBBlocks, ""},                     {"ExFAT", kGiBBlocks, "sdq4"},
                                   {"Apple_Free", 2 * kGiBBlocks, ""},                 {"MSDOS", 600 * kMiBBlocks, "sdq6"}};
// The values serve as indices into kDrive, the list and the pie alike, so a row added to kDrive
// shifts them. Tests that set a map with other rows use plain numbers instead.
enum Row { kEFI = 0, kArchive = 1, kFree1 = 2, kShared = 3, kFree2 = 4, kCamera = 5 };

class RepartitionPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The application object has to exist before a widget is created, so this comes first.
        velmora_test::testApplication();
        // With the help hidden the page opens on the map and its button starts actions. The reload
        // makes the controllers take up the changed setting; the test of the help sets it back the
        // same way.
        ns::UserDefaults::standardUserDefaults()->setObject(kVLHideAllInlineToolHelpKey, true);
        VLToolViewController::reloadHiddenToolHelp();
        // Presenter and beeper are shared by the whole process. The previous ones are kept here
        // and put back in TearDown, as the beeper's lambda points at this fixture.
        previous = VLConfirmOperationController::setPresenter(presenter);
        previousBeeper = ns::setBeeper([this] { ++beeps; });
        disk = media_test::makeMedia("sdq", table, [](KTMediaFields& f) {
            f.set(KTMediaFlag::wholeDisk, true);
            f.e_media.set("Size", std::uint64_t{8} * 1024 * 1024 * 1024);
        });
        // Each partition gets a media with the kernel name used in kDrive, and the page finds its
        // volume name and file system there. The free rows have none.
        volume("sdq1", kKTMediaFSTypeFAT, "EFI");
        volume("sdq2", kKTMediaFSTypeHFSPlusJ, "Archive");
        volume("sdq4", kKTMediaFSTypeExFAT, "Shared");
        volume("sdq6", kKTMediaFSTypeFAT, "CAMERA");
        map.set(kDrive);
    }
    void TearDown() override
    {
        // The holds are released before the wait: a held task loops until then, and the wait below
        // would run to its limit.
        map.hold = false;
        operations->hold = false;
        // The tasks point at the map and the operations, so they must have ended before the
        // fixture goes away. The page is null in a test that made its own controller.
        if (page) pageRunUntil([&] { return !page->busy() && !page->loadPartitionMapTask(); }, 5s);
        for (auto* alert : KTAlert::openAlertWindows()) alert->close();
        pageSettle();
        VLConfirmOperationController::setPresenter(previous);
        ns::setBeeper(previousBeeper);
    }

    std::shared_ptr<KTMedia> volume(const std::string& bsd, KTMediaFSType type, const std::string& name)
    {
        auto m = media_test::makeMedia(bsd, table, [&](KTMediaFields& f) {
            f.e_fsType = type;
            f.e_volName = name;
            f.set(KTMediaFlag::mediaWritable, true);
            f.set(KTMediaFlag::volumeWritable, true);
        });
        // Linked to the whole disk, which is how a partition's media belongs to the drive the page
        // shows.
        media_test::link(disk, m);
        return m;
    }

    // The page for the drive, shown, with the map loaded.
    void open(bool waitForMap = true)
    {
        page = VLToolViewController::create<VLRepartitionViewController>(VLRepartitionToolID);
        // Operations, loader and summary source are set before the page gets its drive and
        // appears, so the first read already goes to the fake map.
        page->setOperations(operations);
        page->setMapLoader(map.loader());
        // The summary is read when the page asks, so a test may replace it before opening the
        // page. Volumes other than sdq2 have none to offer.
        page->setSummarySource([this](const VLRepartRow& row) -> std::optional<ns::Dict> {
            if (row.row.get("bsdname").stringValue() != "sdq2") return std::nullopt;
            return summary;
        });
        page->view()->resize(760, 620);
        page->view()->show();
        page->setRepresentedObject(VLRepresentedObject(disk));
        page->toolWillAppear();
        if (waitForMap) { ASSERT_TRUE(waitForLoad()); }
    }
    // The loading task being gone is not enough, since a failed read ends it too: the page must
    // also be enabled and hold rows. After a read meant to fail this would wait out the full
    // limit, so those tests wait for the task alone. It returns at once when a loaded map is still
    // there.
    bool waitForLoad()
    {
        return pageRunUntil([&] {
            return !page->loadPartitionMapTask() && page->enabled() && !page->model().volumeList().empty();
        });
    }
    // Goes through the pie, and the list and the tabs follow. The row is an index in the map
    // shown, free spaces included.
    void select(int row)
    {
        page->pieChartView()->setSelectedItemIndex(row);
        pageSettle();
    }
    void tab(long index)
    {
        page->tabsView()->selectIndex(index, true);
        pageSettle();
    }
    // The text explaining why a tab is not available. It is empty when the tab shows its real
    // pane, so comparing it with a reason also proves that the pane is not the one shown.
    QString shownText()
    {
        auto* content = page->tabsView()->contentView();
        return content == page->disabledView() ? page->disabledViewField()->text() : QString();
    }
    void clickProgressButton()
    {
        auto* button = page->progressButton();
        ASSERT_NE(button, nullptr);
        if (button->isEnabled()) button->click();
        pageSettle();
    }
    // The slice of list index i (not a placeholder).
    const VLPieChartSlice& slice(long i)
    {
        const auto* s = page->pieChartView()->sliceForVolumeListIndex(i);
        EXPECT_NE(s, nullptr);
        return *s;
    }
    // The first block of a row of kDrive, worked out apart from the page: row 3 starts at 2048 +
    // 409600 + 4194304 + 2097152 = 6703104. It knows nothing of a changed map given to FakeMap.
    static std::int64_t startOf(int row)
    {
        std::int64_t start = 2048;
        for (int i = 0; i < row; ++i) start += kDrive[static_cast<std::size_t>(i)].size;
        return start;
    }
    // 14221312 blocks for kDrive. The 2048 blocks before the first row are not part of it, nor is
    // the rest of the 8 GiB drive.
    static std::int64_t totalBlocks()
    {
        std::int64_t total = 0;
        for (const auto& e : kDrive) total += e.size;
        return total;
    }
    // The angle of a block of the drive, as the pie lays the map around
    // from its first row.
    static double angleOf(std::int64_t block)
    {
        // The first row's start gives 0 and the last row's end a full turn. Block 6703104 lies
        // 6701056 blocks in, or 0.4712 of the whole, which is about 2.961 radians.
        return static_cast<double>(block - startOf(0)) * kTwoPi / static_cast<double>(totalBlocks());
    }

    velmora_test::ScratchDefaults settings{"repart-settings"};
    std::shared_ptr<KTMediaTable> table = KTMediaTable::create("/dev/null", "/nonexistent");
    std::shared_ptr<KTMedia> disk;
    FakeMap map;
    std::shared_ptr<RecordingOperations> operations = std::make_shared<RecordingOperations>();
    std::shared_ptr<AnsweringConfirmPresenter> presenter = std::make_shared<AnsweringConfirmPresenter>();
    std::shared_ptr<VLConfirmPresenter> previous;
    ns::Beeper previousBeeper;
    int beeps = 0;
    // The HFS+ volume: 2 GiB, a quarter of it used.
    ns::Dict summary{{"totalBlocks", 2 * kGiBBlocks}, {"free_blocks", 3 * kGiBBlocks / 2}, {"block_size", 4096}, {"lastused", 100}};
    // Declared last and so destroyed first, while the map, the operations and the drive it works
    // with still exist.
    std::shared_ptr<VLRepartitionViewController> page;
};

TEST_F(RepartitionPage, IsDisabledUntilTheMapArrivesAndKeepsTheReadError)
{
    // Held before the page opens; otherwise the read could end before the empty page is looked at.
    map.hold = true;
    open(false);
    ASSERT_TRUE(page->loadPartitionMapTask());
    EXPECT_FALSE(page->enabled());
    EXPECT_EQ(page->partitionsModel()->rowCount(), 0);
    EXPECT_FALSE(page->progressButton()->isEnabled());
    for (long i = 0; i < 5; ++i) EXPECT_FALSE(page->tabsView()->isIndexEnabled(i)) << i;
    map.hold = false;
    ASSERT_TRUE(waitForLoad());
    EXPECT_EQ(page->partitionsModel()->rowCount(), static_cast<int>(kDrive.size()));
    EXPECT_TRUE(page->privateCachedMediaGenerationID().has_value());

    // A read that fails: its reason stays, the page stays disabled with no rows.
    map.fail("velmorad: not connected");
    // Starts a new read from a page that had a good map, so the old rows must go as well.
    page->resetState();
    // waitForLoad() cannot be used here, since the page does not become enabled after a failure.
    ASSERT_TRUE(pageRunUntil([&] { return !page->loadPartitionMapTask(); }));
    EXPECT_EQ(page->loadError(), "velmorad: not connected");
    EXPECT_EQ(page->progressView()->description().toStdString(), "velmorad: not connected");
    EXPECT_FALSE(page->enabled());
    EXPECT_EQ(page->partitionsModel()->rowCount(), 0);
    pageSettle();
    // Checked a second time after more events have run, as a late update of the page could put
    // another text in place of the reason.
    EXPECT_EQ(page->progressView()->description().toStdString(), "velmorad: not connected");
    EXPECT_FALSE(page->progressButton()->isEnabled());
}

// With its inline help shown the page's button reads "Next" and can be
// pressed, before and after the map arrives (the page takes no edits until
// then, but the help is not an edit); pressed, it leaves the help for the
// map and reads "Start", disabled until an action is chosen.
TEST_F(RepartitionPage, TheInlineHelpsNextButtonCanBePressedWhileTheMapLoads)
{
    // Undoes what SetUp chose, and has to come before the page is made and shown.
    ns::UserDefaults::standardUserDefaults()->setObject(kVLHideAllInlineToolHelpKey, false);
    VLToolViewController::reloadHiddenToolHelp();
    map.hold = true;
    open(false);
    ASSERT_TRUE(page->isHelpViewShowing());
    EXPECT_EQ(page->buttonTitle().toStdString(), "Next");
    EXPECT_TRUE(page->progressButton()->isEnabled()) << "while the map loads";
    map.hold = false;
    ASSERT_TRUE(waitForLoad());
    ASSERT_TRUE(page->isHelpViewShowing());
    EXPECT_TRUE(page->progressButton()->isEnabled()) << "once the map is there";
    clickProgressButton();
    EXPECT_FALSE(page->isHelpViewShowing());
    EXPECT_EQ(page->buttonTitle().toStdString(), "Start");
    EXPECT_FALSE(page->progressButton()->isEnabled()) << "no action chosen";
    // Leaving the help chooses nothing by itself: the button is enabled after a row that allows an
    // action is selected and its tab opened.
    select(kFree1);
    tab(0);
    EXPECT_TRUE(page->progressButton()->isEnabled()) << "Add chosen";
}

TEST_F(RepartitionPage, ThePartitionListHoldsTheRowsThroughLoadsPreviewsAndReloads)
{
    map.hold = true;
    open(false);
    // Attached while the model is still empty, so that it follows the rows being inserted and
    // later removed. In fatal mode a model that breaks Qt's rules ends the test run on the spot.
    QAbstractItemModelTester tester(page->partitionsModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    map.hold = false;
    ASSERT_TRUE(waitForLoad());
    auto* model = page->partitionsModel();
    ASSERT_EQ(model->rowCount(), static_cast<int>(kDrive.size()));
    // Volumes are named by their media and free spaces are numbered in map order, as their rows
    // have no name.
    const std::vector<std::string> names = {"EFI", "Archive", "Free space #1", "Shared", "Free space #2", "CAMERA"};
    for (int i = 0; i < model->rowCount(); ++i) {
        const auto& e = kDrive[static_cast<std::size_t>(i)];
        const QModelIndex index = model->index(i, 0);
        EXPECT_EQ(index.data().toString().toStdString(), names[static_cast<std::size_t>(i)]);
        EXPECT_EQ(index.data(VLRepartitionPartitionListModel::TypeRole).toString().toStdString(), e.type);
        EXPECT_EQ(index.data(VLRepartitionPartitionListModel::SizeTextRole).toString().toStdString(),
                  KTNumberByteValue::humanReadableStringFromByteCount(static_cast<std::uint64_t>(e.size) * 512).str());
        // The list's colour is compared with the pie's for the same row, so the two can be read
        // together.
        EXPECT_EQ(index.data(VLRepartitionPartitionListModel::ColorRole).value<QColor>(),
                  page->pieChartView()->colorForVolumeListIndex(i));
        EXPECT_TRUE(index.data(Qt::AccessibleTextRole).toString().contains(QString::fromStdString(e.type)));
    }
    // Previews leave the rows as they are.
    select(kShared);
    // Both visits make the pie draw a layout that differs from the map. The list shows what is on
    // the drive, so it must stay at six rows.
    tab(VLRepartitionViewController::tabIndexMove);
    select(kArchive);
    tab(VLRepartitionViewController::tabIndexResize);
    EXPECT_EQ(model->rowCount(), static_cast<int>(kDrive.size()));
    // A reload of a changed map: the free space after the HFS+ volume taken.
    auto changed = kDrive;
    // The size stays the same, so the rows after it keep their places and the type alone tells the
    // new map from the old.
    changed[kFree1] = {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", kGiBBlocks, "sdq3"};
    map.set(changed);
    page->resetState();
    // No events run between the reset and this check: the old rows must be gone when resetState()
    // returns, not once the new map arrives.
    EXPECT_EQ(model->rowCount(), 0);
    ASSERT_TRUE(waitForLoad());
    ASSERT_EQ(model->rowCount(), static_cast<int>(changed.size()));
    EXPECT_EQ(model->index(kFree1, 0).data(VLRepartitionPartitionListModel::TypeRole).toString().toStdString(),
              changed[kFree1].type);
}

// One page goes through all rows, so each selection must also take back what the row before it
// allowed.
TEST_F(RepartitionPage, EachRowEnablesTheTabsOfTheActionsItAllows)
{
    open();
    struct Case {
        int row;
        const char* what;
        bool add, remove, resize, move, rename;
    } cases[] = {
        {kEFI, "the EFI system partition", false, false, false, false, false},
        {kArchive, "an HFS+ volume before 1 GiB of free space", false, true, true, true, true},
        {kFree1, "1 GiB of free space", true, false, false, false, false},
        {kShared, "an exFAT volume between free spaces", false, true, false, true, true},
        {kFree2, "2 GiB of free space", true, false, false, false, false},
        {kCamera, "a FAT volume after free space", false, true, false, true, true},
    };
    for (const auto& c : cases) {
        select(c.row);
        auto* tabs = page->tabsView();
        EXPECT_EQ(tabs->isIndexEnabled(VLRepartitionViewController::tabIndexAdd), c.add) << c.what;
        EXPECT_EQ(tabs->isIndexEnabled(VLRepartitionViewController::tabIndexDelete), c.remove) << c.what;
        EXPECT_EQ(tabs->isIndexEnabled(VLRepartitionViewController::tabIndexResize), c.resize) << c.what;
        EXPECT_EQ(tabs->isIndexEnabled(VLRepartitionViewController::tabIndexMove), c.move) << c.what;
        EXPECT_EQ(tabs->isIndexEnabled(VLRepartitionViewController::tabIndexRename), c.rename) << c.what;
        // The gear menu: Hide only for the HFS+ volume, Reset while enabled.
        const auto actions = page->advancedMenu()->actions();
        // The menu entries are found by position, Hide first and Reset last. A new entry at either
        // end would make this test and others trigger the wrong action.
        ASSERT_GE(actions.size(), 3);
        EXPECT_EQ(actions.front()->isEnabled(), c.row == kArchive) << c.what;
        EXPECT_TRUE(actions.back()->isEnabled()) << c.what;
    }
}

// On a master boot record whose four entries are in use, free space
// outside the extended partition takes no new volume and the Add tab says
// why; free space inside it does.
TEST_F(RepartitionPage, OnAMasterBootRecordFreeSpaceWithoutAnEntrySaysWhyNoVolumeGoesThere)
{
    map.scheme = 3;
    // The flags come with the rows, as the page would get them: row 1 is free space with no entry
    // left, rows 2 and 3 lie inside the extended partition. The numbers selected below are places
    // in this map, not values of Row.
    map.set({{"Linux", kGiBBlocks, "sdq9"},
             {"Apple_Free", kGiBBlocks, "", VLRepartMBRNoEntryFlag},
             {"Linux", kGiBBlocks, "sdq10", VLRepartMBRLogicalFlag},
             {"Apple_Free", kGiBBlocks, "", VLRepartMBRLogicalFlag}});
    open();
    select(1);
    tab(VLRepartitionViewController::tabIndexAdd);
    EXPECT_EQ(shownText().toStdString(), VLRepartNoMBREntryText);
    // The same row under another tab gives the general text, so the reason about entries belongs
    // to Add.
    tab(VLRepartitionViewController::tabIndexDelete);
    EXPECT_EQ(shownText().toStdString(), VLRepartActionUnavailableText);
    select(3);
    tab(VLRepartitionViewController::tabIndexAdd);
    EXPECT_EQ(page->tabsView()->contentView(), page->addVolumeViewController().view());
}

TEST_F(RepartitionPage, UnavailableTabsSayWhyForTheReservedRowAndDuringAnOperation)
{
    open();
    select(kEFI);
    for (long t = 0; t < 5; ++t) {
        tab(t);
        EXPECT_EQ(shownText().toStdString(), VLRepartReservedText) << t;
        EXPECT_FALSE(page->progressButton()->isEnabled());
    }
    select(kFree1);
    tab(VLRepartitionViewController::tabIndexDelete);
    EXPECT_EQ(shownText().toStdString(), VLRepartActionUnavailableText);

    // An operation runs: every tab of a volume says so; the EFI row still
    // says it is reserved.
    operations->hold = true;
    select(kShared);
    tab(VLRepartitionViewController::tabIndexDelete);
    EXPECT_EQ(page->tabsView()->contentView(), page->deleteView());
    clickProgressButton();
    ASSERT_EQ(operations->calls.size(), 1u);
    EXPECT_EQ(operations->calls[0].action, "delete");
    EXPECT_EQ(operations->calls[0].bsd, "sdq4");
    // The operation is given the generation of the map the page was showing, which ties the
    // request to what the user saw.
    EXPECT_EQ(operations->calls[0].generationID, page->privateCachedMediaGenerationID());
    // The call is recorded when the task is made; the page counts as running once the task has
    // started, which takes a few more events.
    ASSERT_TRUE(pageRunUntil([&] { return page->running(); }));
    page->tabsView()->updateView();
    for (long t = 0; t < 5; ++t) {
        tab(t);
        EXPECT_EQ(shownText().toStdString(), VLRepartOperationInProgressText) << t;
    }
    // Being reserved goes before the running operation: the row would still be refused after the
    // operation ends.
    select(kEFI);
    tab(VLRepartitionViewController::tabIndexRename);
    EXPECT_EQ(shownText().toStdString(), VLRepartReservedText);
    // The end: the map is read again and the page takes edits.
    const int reads = map.reads;
    operations->hold = false;
    ASSERT_TRUE(pageRunUntil([&] { return !page->busy() && map.reads > reads; }));
    // The count rises before the rows are delivered, so the load itself is waited for as well. The
    // fake deletes nothing: the same six rows come back and the exFAT volume can be selected
    // again.
    ASSERT_TRUE(waitForLoad());
    select(kShared);
    EXPECT_TRUE(page->tabsView()->isIndexEnabled(VLRepartitionViewController::tabIndexDelete));
}

TEST_F(RepartitionPage, CancellingAConfirmationQueuesNothing)
{
    open();
    presenter->answer = VLConfirmOperationController::kCancelButtonTag;
    select(kShared);
    tab(VLRepartitionViewController::tabIndexDelete);
    clickProgressButton();
    EXPECT_EQ(presenter->messages.size(), 1u);
    // Hide is enabled for this row alone, and triggering a disabled action would ask nothing. The
    // count of three messages relies on both entries asking.
    select(kArchive);
    page->advancedMenu()->actions().front()->trigger(); // Hide
    page->advancedMenu()->actions().back()->trigger();  // Reset
    pageSettle();
    EXPECT_EQ(presenter->messages.size(), 3u);
    EXPECT_TRUE(operations->calls.empty());
    EXPECT_FALSE(page->busy());
    // Confirmed, the gear menu's actions reach the operations.
    presenter->answer = VLConfirmOperationController::kOKButtonTag;
    ASSERT_TRUE(page->advancedMenu()->actions().front()->isEnabled());
    page->advancedMenu()->actions().front()->trigger();
    EXPECT_EQ(presenter->messages.size(), 4u);
    // Waits for more than the call: the page reads the map again after an operation, and the test
    // should not end in the middle of that.
    ASSERT_TRUE(pageRunUntil([&] { return !operations->calls.empty() && !page->busy() && page->enabled(); }));
    ASSERT_EQ(operations->calls.size(), 1u);
    EXPECT_EQ(operations->calls[0].action, "hide");
    EXPECT_EQ(operations->calls[0].bsd, "sdq2");
}

TEST_F(RepartitionPage, TheRepartitionToolGetsThisPageWhichReadsTheMapThroughVelmorad)
{
    VLRegisterToolPages();
    // The default is static, so it is set just before the controller is made and cleared right
    // after, and pages made later in the process do not get this test's operations.
    VLRepartitionViewController::setDefaultOperations(operations);
    auto made = VLToolViewController::controllerWithToolID(VLRepartitionToolID, VLRepresentedObject(disk));
    VLRepartitionViewController::setDefaultOperations(nullptr);
    auto repartition = std::dynamic_pointer_cast<VLRepartitionViewController>(made);
    ASSERT_NE(repartition, nullptr);
    repartition->view();
    // No velmorad here: the read fails, its reason stays, the page stays off.
    ASSERT_TRUE(pageRunUntil([&] { return !repartition->loadPartitionMapTask(); }));
    // The wording depends on how the connection fails, so it is enough that there is a reason and
    // that the page shows that same text.
    EXPECT_FALSE(repartition->loadError().empty());
    EXPECT_EQ(repartition->progressView()->description().toStdString(), repartition->loadError());
    EXPECT_FALSE(repartition->enabled());
    // It got the default operations: a reset (always offered while enabled)
    // would reach them; here the page is off, so nothing is sent.
    repartition->rebuildHandler();
    pageSettle();
    EXPECT_TRUE(presenter->messages.empty());
    EXPECT_TRUE(operations->calls.empty());
}

TEST_F(RepartitionPage, AnOperationThatCannotBeBuiltIsReportedInAnAlert)
{
    open();
    // record() throws for this action. The confirmation is answered with OK first, so the failure
    // comes from building the task and not from the user's answer.
    operations->refuse = "reset";
    select(kShared);
    page->advancedMenu()->actions().back()->trigger();
    ASSERT_TRUE(pageRunUntil([&] { return !KTAlert::openAlertWindows().empty(); }));
    EXPECT_TRUE(theAlertSays("Cannot Reset", "The map is neither GPT nor APM."));
    // After the alert the page must be as before: nothing recorded, not busy and open for edits.
    EXPECT_TRUE(operations->calls.empty());
    EXPECT_FALSE(page->busy());
    EXPECT_TRUE(page->enabled());
}

TEST_F(RepartitionPage, AVolumeRenamedElsewhereIsShownWithoutReadingTheMapAgain)
{
    open();
    select(kCamera);
    const int reads = map.reads;
    auto shared = table->mediaWithBSDName("sdq4");
    // The change of the media sends nothing here; the notification posted after it is what the
    // page has to react to.
    shared->modify([](KTMediaFields& f) { f.e_volName = "Holiday"; });
    ns::NotificationCenter::defaultCenter().post(kKTMediaNotificationRenamed, shared);
    ASSERT_TRUE(pageRunUntil(
        [&] { return page->partitionsModel()->index(kShared, 0).data().toString() == QLatin1String("Holiday"); }));
    EXPECT_EQ(map.reads, reads);
    // The row selected before the rename is still selected, so the names were refreshed in place
    // and the list was not started over.
    EXPECT_EQ(page->pieChartView()->selectedItemIndex(), kCamera);
    // A media of another drive changes nothing.
    auto other = media_test::makeMedia("sdz1", table, [](KTMediaFields& f) { f.e_volName = "Other"; });
    ns::NotificationCenter::defaultCenter().post(kKTMediaNotificationMounted, other);
    pageSettle();
    EXPECT_EQ(page->partitionsModel()->rowCount(), static_cast<int>(kDrive.size()));
    EXPECT_EQ(map.reads, reads);
}

TEST_F(RepartitionPage, TheListAndThePieSelectTogether)
{
    open();
    auto* list = page->partitionsTableView();
    const QRect rowRect = list->visualRect(list->model()->index(kShared, 0));
    // A real click at the row's place, so the path from the view's selection to the pie is
    // covered. The reverse way is tested by setting the pie directly.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, rowRect.center());
    pageSettle();
    EXPECT_EQ(page->pieChartView()->selectedItemIndex(), kShared);
    EXPECT_EQ(page->selectedVolumeInformation().row.get("bsdname").stringValue(), "sdq4");

    page->pieChartView()->setSelectedItemIndex(kCamera);
    pageSettle();
    const auto rows = list->selectionModel()->selectedRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().row(), kCamera);

    // -1 selects nothing. The list has to drop its selection too, and with no row there is no
    // action, so all five tabs go off.
    page->pieChartView()->setSelectedItemIndex(-1);
    pageSettle();
    EXPECT_TRUE(list->selectionModel()->selectedRows().isEmpty());
    for (long t = 0; t < 5; ++t) EXPECT_FALSE(page->tabsView()->isIndexEnabled(t));
}

TEST_F(RepartitionPage, MoveAndResizePreviewsPutTheSliceWhereTheOperationWill)
{
    open();
    // The exFAT volume (1 GiB, not under 1 GiB) on a GUID map keeps a gap
    // after it when moved right and one before it when moved left.
    select(kShared);
    tab(VLRepartitionViewController::tabIndexMove);
    auto& move = page->moveVolumeViewController();
    EXPECT_TRUE(move.beforeButton()->isEnabled());
    EXPECT_TRUE(move.afterButton()->isChecked());
    const std::int64_t size = kDrive[kShared].size;
    // The volume ends one gap short of the end of the second free space: 8800256 + 4194304 -
    // 2097152 - 262144 = 10635264. It was not clicked for: moving right is the choice the pane
    // opens with.
    const std::int64_t right = startOf(kFree2) + kDrive[kFree2].size - size - kGap;
    EXPECT_NEAR(slice(kShared).startAngle(), angleOf(right), 1e-9);
    EXPECT_NEAR(slice(kShared).endAngle(), angleOf(right + size), 1e-9);
    // The free slice begins where the moved volume ends, at block 12732416, so the slice left over
    // is the gap of 262144 blocks before the FAT volume.
    EXPECT_NEAR(slice(kFree2).startAngle(), angleOf(right + size), 1e-9);

    move.beforeButton()->click();
    pageSettle();
    // One gap into the free space before it: 4605952 + 262144 = 4868096. The free slice in front
    // ends there.
    const std::int64_t left = startOf(kFree1) + kGap;
    EXPECT_NEAR(slice(kShared).startAngle(), angleOf(left), 1e-9);
    EXPECT_NEAR(slice(kFree1).endAngle(), angleOf(left), 1e-9);
    velmora_test::saveScreenshots(*page->view(), "repartition", "move-preview", [] { pageSettle(); });

    clickProgressButton();
    ASSERT_EQ(operations->calls.size(), 1u);
    EXPECT_EQ(operations->calls[0].action, "move");
    // The block sent is the one the preview was drawn with, so what the user saw is what would be
    // done.
    EXPECT_EQ(operations->calls[0].targetStart, left);
    // The map is read again after the move. The fake did not move anything, so angles worked out
    // from kDrive hold for the resize part too.
    ASSERT_TRUE(pageRunUntil([&] { return !page->busy() && page->enabled(); }));

    // Resize of the HFS+ volume: it may grow into the free space after it.
    select(kArchive);
    tab(VLRepartitionViewController::tabIndexResize);
    auto& resize = page->resizeVolumeViewController();
    ASSERT_TRUE(resize.enabled());
    const std::uint64_t current = static_cast<std::uint64_t>(kDrive[kArchive].size) * 512;
    // The limit is the volume and the free space right after it, 2147483648 + 1073741824 =
    // 3221225472 bytes. The second free space does not count, as another volume lies between.
    EXPECT_EQ(resize.maxSize(), current + static_cast<std::uint64_t>(kDrive[kFree1].size) * 512);
    auto* field = resize.sizeControl();
    field->selectAll();
    QTest::keyClicks(field, "2.5 GiB");
    pageSettle();
    // 2.5 GiB in blocks: 5 * 2097152 / 2 = 5242880, which times 512 gives the 2684354560 bytes
    // expected in the call below. The start stays put and the free space gives up what the volume
    // gains.
    const std::int64_t blocks = 5 * kGiBBlocks / 2;
    EXPECT_NEAR(slice(kArchive).startAngle(), angleOf(startOf(kArchive)), 1e-9);
    EXPECT_NEAR(slice(kArchive).endAngle(), angleOf(startOf(kArchive) + blocks), 1e-9);
    EXPECT_NEAR(slice(kFree1).startAngle(), angleOf(startOf(kArchive) + blocks), 1e-9);
    // The slider follows the typed size.
    const double fraction = (2.5 * 1073741824.0 - static_cast<double>(resize.minSize())) /
                            static_cast<double>(resize.maxSize() - resize.minSize());
    EXPECT_NEAR(resize.slider()->value(), fraction * VLRepartitionResizeViewController::kSliderSteps, 1.0);
    velmora_test::saveScreenshots(*page->view(), "repartition", "resize-preview", [] { pageSettle(); });

    // Dragging the slider to its end: the maximum in the field and the pie.
    resize.slider()->setValue(VLRepartitionResizeViewController::kSliderSteps);
    pageSettle();
    ASSERT_TRUE(resize.size().has_value());
    // The end is worked out from the size the pane reports and not from maxSize(), so a rounding
    // of the size is followed by the pie.
    EXPECT_NEAR(slice(kArchive).endAngle(),
                angleOf(startOf(kArchive)) + static_cast<double>(*resize.size() / 512) * kTwoPi / totalBlocks(), 1e-9);

    // The slider has replaced the typed text, so the size is typed again before the action is
    // started.
    field->selectAll();
    QTest::keyClicks(field, "2.5 GiB");
    pageSettle();
    clickProgressButton();
    ASSERT_EQ(operations->calls.size(), 2u);
    EXPECT_EQ(operations->calls[1].action, "resize");
    EXPECT_EQ(operations->calls[1].size, 2684354560u);
    ASSERT_FALSE(presenter->messages.empty());
    // The message writes the byte count with the locale's digit grouping, so the expected text is
    // made the same way instead of being spelled out.
    EXPECT_NE(presenter->messages.back().find(QLocale().toString(2684354560ull).toStdString()), std::string::npos)
        << presenter->messages.back();
}

TEST_F(RepartitionPage, ResizeOfAVolumeWithoutRoomShowsTheAlertAndKeepsThePaneOff)
{
    // Now 100 MiB are free and 1948 MiB in use. Set before the page opens, so the page meets no
    // other summary for this volume.
    summary = ns::Dict{{"totalBlocks", 2 * kGiBBlocks}, {"free_blocks", 100 * kMiBBlocks}, {"block_size", 4096}, {"lastused", 9}};
    open();
    select(kArchive);
    // Noted after the row is selected, so that the beep counted is the one from opening the tab.
    const int before = beeps;
    tab(VLRepartitionViewController::tabIndexResize);
    EXPECT_GT(beeps, before);
    EXPECT_TRUE(theAlertSays(VLRepartCannotResizeTitle, VLRepartNoFreeSpaceText));
    EXPECT_FALSE(page->resizeVolumeViewController().enabled());
    EXPECT_FALSE(page->progressButton()->isEnabled());
    clickProgressButton();
    EXPECT_TRUE(operations->calls.empty());
}

TEST_F(RepartitionPage, AMapChangedWhileThePageWasHiddenIsReadAgain)
{
    open();
    select(kShared);
    page->toolWillDisappear();
    // Shown again with the same map: read, compared, nothing reset.
    int reads = map.reads;
    page->toolWillAppear();
    ASSERT_TRUE(pageRunUntil([&] { return map.reads > reads; }));
    // The read being counted does not mean it was compared yet. The events run here give the page
    // time for that, so a wrong reset would show in the selection.
    pageSettle();
    EXPECT_EQ(page->pieChartView()->selectedItemIndex(), kShared);
    EXPECT_EQ(page->partitionsModel()->rowCount(), static_cast<int>(kDrive.size()));

    // Another program added a partition meanwhile.
    page->toolWillDisappear();
    auto changed = kDrive;
    changed[kFree2] = {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", 2 * kGiBBlocks, "sdq5"};
    map.set(changed);
    reads = map.reads;
    page->toolWillAppear();
    ASSERT_TRUE(pageRunUntil([&] {
        // Two reads are needed: the one that finds the map changed, and the one that loads the
        // rows after the reset. The type is checked as well, since the second read is counted
        // before its rows arrive.
        return map.reads >= reads + 2 && page->enabled() &&
               page->partitionsModel()->index(kFree2, 0).data(VLRepartitionPartitionListModel::TypeRole).toString() ==
                   QString::fromStdString(changed[kFree2].type);
    }));
    // While it shows, a change of the drive's information is checked too.
    changed[kFree1] = {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", kGiBBlocks, "sdq3"};
    map.set(changed);
    // The page was not hidden this time, so the notification for the drive is the only thing that
    // tells it to look again.
    ns::NotificationCenter::defaultCenter().post(kKTMediaNotificationUpdatedInfo, disk);
    ASSERT_TRUE(pageRunUntil([&] {
        return page->enabled() &&
               page->partitionsModel()->index(kFree1, 0).data(VLRepartitionPartitionListModel::TypeRole).toString() ==
                   QString::fromStdString(changed[kFree1].type);
    }));
}

TEST_F(RepartitionPage, TheRenamePaneRefusesNamesTheFileSystemCannotHoldAndSendsNothing)
{
    open();
    struct Case {
        int row;
        KTMediaFSType fsType;
        const char* typed;
        bool accepted;
    } cases[] = {
        {kCamera, kKTMediaFSTypeFAT, "ABCDEFGHIJKL", false},         // 12 characters
        {kCamera, kKTMediaFSTypeFAT, "CAM\u2713", false},             // not in Windows-1252
        {kCamera, kKTMediaFSTypeFAT, "CAM1:", false},                 // a character FAT refuses
        {kCamera, kKTMediaFSTypeFAT, "CARD", true},
        {kShared, kKTMediaFSTypeExFAT, "Shared-Files", false},        // 12 characters
        {kShared, kKTMediaFSTypeExFAT, "Shared Disk", true},          // 11
        {kCamera, kKTMediaFSTypeExt4, "abcdefghijklmnopq", false},    // 17 bytes
        {kCamera, kKTMediaFSTypeExt4, "caf\u00e9-\u00e9t\u00e9-20245", false}, // 14 characters, 17 bytes
        {kCamera, kKTMediaFSTypeExt4, "home-2024", true},
    };
    for (const auto& c : cases) {
        // The file system is changed in the media while the map's row keeps its type, so the rules
        // for names follow the media. It is done before the tab is opened for this case.
        table->mediaWithBSDName(c.row == kCamera ? "sdq6" : "sdq4")->modify([&](KTMediaFields& f) {
            f.e_fsType = c.fsType;
        });
        // Each case starts with an empty list, so an accepted name must give exactly one call.
        operations->calls.clear();
        select(c.row);
        tab(VLRepartitionViewController::tabIndexRename);
        auto& rename = page->renameVolumeViewController();
        ASSERT_EQ(page->tabsView()->contentView(), rename.view()) << c.typed;
        auto* field = rename.textField();
        // Selecting everything makes the typed name replace what the pane or the case before left
        // in the field.
        field->selectAll();
        typeInto(field, QString::fromUtf8(c.typed));
        pageSettle();
        EXPECT_EQ(rename.isValid(), c.accepted) << c.typed;
        EXPECT_EQ(rename.errorField()->text().isEmpty(), c.accepted) << c.typed;
        EXPECT_EQ(page->progressButton()->isEnabled(), c.accepted) << c.typed;
        const std::string shown = field->text().toStdString();
        // Calls the handler directly, past the button, which is disabled for a refused name. The
        // page itself must refuse as well and not rely on the button alone.
        page->progressButtonClicked(page->progressButton());
        pageSettle();
        if (c.accepted) {
            ASSERT_EQ(operations->calls.size(), 1u) << c.typed;
            EXPECT_EQ(operations->calls[0].action, "rename");
            EXPECT_EQ(operations->calls[0].name, c.typed);
            // Until the operation has ended and the map is back, the tabs would show the progress
            // text and the next case could not open the pane.
            ASSERT_TRUE(pageRunUntil([&] { return !page->busy() && page->enabled(); }));
        } else {
            EXPECT_TRUE(operations->calls.empty()) << c.typed << " sent as " << shown;
        }
    }
}

TEST_F(RepartitionPage, TheSizeFieldRefusesWhatItCannotUseAndTheActionDoesNothing)
{
    open();
    select(kFree2);
    tab(VLRepartitionViewController::tabIndexAdd);
    auto& add = page->addVolumeViewController();
    EXPECT_EQ(add.name(), "Untitled");
    auto* field = add.sizeControl();
    struct Case {
        const char* typed;
        const char* says;
        bool limitButton;
    } cases[] = {
        {"lots", "not valid", false},
        {"10 MB", "minimum", true},
        {"5 GB", "maximum", true},
    };
    for (const auto& c : cases) {
        field->selectAll();
        QTest::keyClicks(field, c.typed);
        // Typing may have opened a popover already. It is closed so that the one examined below
        // can only come from the click.
        add.closePopover();
        const int beepsBefore = beeps;
        // Unlike the rename pane, a bad size does not disable the button: the refusal comes on the
        // click, with a beep and a popover.
        ASSERT_TRUE(page->progressButton()->isEnabled()) << c.typed;
        // The window is the active one again once the popover closed (the
        // offscreen platform leaves none active, which closes any popup).
        pageSettle();
        page->view()->window()->activateWindow();
        pageSettle();
        clickProgressButton();
        EXPECT_GT(beeps, beepsBefore) << c.typed;
        // The field keeps what was typed, so the user can correct it; the limit is put in only
        // when its button is pressed.
        EXPECT_EQ(field->text().toStdString(), c.typed);
        ASSERT_NE(add.popover(), nullptr) << c.typed;
        auto* label = add.popover()->findChild<QLabel*>(QStringLiteral("popoverMessage"));
        ASSERT_NE(label, nullptr);
        EXPECT_TRUE(label->text().contains(QLatin1String(c.says))) << label->text().toStdString();
        EXPECT_EQ(add.popover()->findChild<QPushButton*>(QStringLiteral("useLimit")) != nullptr, c.limitButton);
        EXPECT_TRUE(presenter->messages.empty()) << c.typed;
        EXPECT_TRUE(operations->calls.empty()) << c.typed;
    }
    // The button puts the limit (the maximum, 2 GiB) in the field.
    add.popover()->findChild<QPushButton*>(QStringLiteral("useLimit"))->click();
    pageSettle();
    // 4194304 * 512 = 2147483648 bytes, the whole of the second free space.
    EXPECT_EQ(add.size(), std::optional<std::uint64_t>(static_cast<std::uint64_t>(kDrive[kFree2].size) * 512));

    // A size it can use: the confirmation names what will be written.
    field->selectAll();
    QTest::keyClicks(field, "1 GB");
    clickProgressButton();
    ASSERT_EQ(operations->calls.size(), 1u);
    const auto& call = operations->calls[0];
    EXPECT_EQ(call.action, "add");
    // 1 GB is decimal here, 1000000000 bytes. The volume may be a little smaller because of
    // alignment, by less than 4096 bytes, but not larger than asked.
    EXPECT_LE(call.size, 1000000000u);
    EXPECT_GT(call.size, 1000000000u - 4096);
    EXPECT_GE(call.targetStart, startOf(kFree2));
    // This is the first confirmation of the test: the refused sizes were stopped before the user
    // was asked.
    ASSERT_EQ(presenter->messages.size(), 1u);
    EXPECT_NE(presenter->messages[0].find(QLocale().toString(static_cast<qulonglong>(call.size)).toStdString()),
              std::string::npos)
        << presenter->messages[0];
}

TEST_F(RepartitionPage, ChoosingFATForADefaultNameUpperCasesIt)
{
    open();
    select(kFree2);
    tab(VLRepartitionViewController::tabIndexAdd);
    auto& add = page->addVolumeViewController();
    auto* format = add.formatAsControl();
    format->setCurrentIndex(format->findData(VLRepartFormatFAT));
    // QComboBox emits activated when the user picks an entry, not when the index is set from code,
    // so the signal is sent by hand to look like a user's choice.
    Q_EMIT format->activated(format->currentIndex());
    pageSettle();
    // The pane's own default name "Untitled" is changed along with the format.
    EXPECT_EQ(add.name(), "UNTITLED");
    EXPECT_EQ(add.formatType(), kKTMediaFSTypeFAT);
    ASSERT_NE(add.popover(), nullptr);
}

TEST_F(RepartitionPage, EveryControlIsNamedForAssistiveTechnology)
{
    open();
    for (long t : {VLRepartitionViewController::tabIndexAdd, VLRepartitionViewController::tabIndexMove,
                   VLRepartitionViewController::tabIndexRename}) {
        // A tab shows its pane only for a row that allows the action: free space for Add, the
        // exFAT volume for Move and Rename. Resize is opened last, for the HFS+ volume.
        select(t == VLRepartitionViewController::tabIndexAdd ? kFree2 : kShared);
        tab(t);
    }
    select(kArchive);
    tab(VLRepartitionViewController::tabIndexResize);
    // The panes not shown have no parent: each is looked at on its own.
    QList<QWidget*> widgets = page->view()->findChildren<QWidget*>();
    for (QWidget* pane : {page->addVolumeViewController().view(), page->moveVolumeViewController().view(),
                          page->resizeVolumeViewController().view(), page->renameVolumeViewController().view()})
        widgets += pane->findChildren<QWidget*>();
    int checked = 0;
    for (QWidget* w : widgets) {
        // Push and radio buttons are caught by their common base class. The pie and the tabs are
        // the page's own views, so they are recognised by pointer.
        const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) ||
                             qobject_cast<QComboBox*>(w) || qobject_cast<QSlider*>(w) ||
                             qobject_cast<QListView*>(w) || w == page->pieChartView() || w == page->tabsView();
        if (!control) continue;
        ++checked;
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        ASSERT_NE(a, nullptr);
        EXPECT_FALSE(a->text(QAccessible::Name).isEmpty()) << w->metaObject()->className() << " "
                                                           << w->objectName().toStdString();
    }
    // Guards against a search that finds next to nothing and so passes without checking. The pane
    // shown is found both in the page and on its own, so this is not a count of different
    // controls.
    EXPECT_GT(checked, 8);
}

TEST_F(RepartitionPage, PicturesOfEachTab)
{
    open();
    const struct {
        int row;
        long tab;
        const char* name;
    } shots[] = {
        {kFree2, VLRepartitionViewController::tabIndexAdd, "add"},
        {kShared, VLRepartitionViewController::tabIndexDelete, "delete"},
        {kArchive, VLRepartitionViewController::tabIndexResize, "resize"},
        {kCamera, VLRepartitionViewController::tabIndexMove, "move"},
        {kShared, VLRepartitionViewController::tabIndexRename, "rename"},
        {kEFI, VLRepartitionViewController::tabIndexDelete, "reserved"},
        {kShared, -1, "no-action"},
    };
    for (const auto& s : shots) {
        select(s.row);
        tab(s.tab);
        const auto files = velmora_test::saveScreenshots(*page->view(), "repartition", s.name, [] { pageSettle(); });
        // Each call saves the view as four pictures; a smaller number means one of them could not
        // be made.
        EXPECT_EQ(files.size(), 4u) << s.name;
        // A label whose text does not fit its place fails the test, so the layout is checked
        // without anyone looking at the pictures.
        EXPECT_TRUE(velmora_test::cutLabels(page->view()).empty())
            << s.name << ": " << velmora_test::describeCut(velmora_test::cutLabels(page->view()));
    }
}

} // namespace
