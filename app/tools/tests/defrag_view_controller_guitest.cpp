// The Defragment page: the free-space test around the journaled boundary
// and the memory minimum, the verdict texts, the map's scale, the list's
// package grouping and its toggle, a press during the information run that
// goes on as a fresh press, the chain it queues, and pictures of the page.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/tools/defrag_view_controller.h"
#include "app/tools/tests/support/page_test_support.h"
#include "app/views/defrag_view.h"
#include "appframework/gui/confirm_operation_controller.h"
#include "media/fs_types.h"
#include "media/media.h"
#include "media/media_provider.h"
#include "media/tests/media_test_support.h"
#include "platform/qt/alert.h"
#include "platform/qt/tests/support/screenshots.h"
#include "tasks/operations/fsck_tasks.h"
#include "tasks/operations/scan_task.h"
#include "tasks/operations/volume_tasks.h"
#include "tasks/task_group.h"
#include "tasks/task_text.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "uikit/tests/support/kit_test_support.h"

namespace {

using namespace toolpage_test;

// The ull literal makes these 64-bit, so a product such as 500 * GiB is worked out in 64 bits and
// does not overflow an int.
constexpr std::uint64_t GiB = 1ull << 30;
constexpr std::uint64_t MiB = 1ull << 20;

// The tests fill this by position: size, block size, free bytes, journaled, solid state. A new
// field belongs at the end, or the figures in the case tables shift to the wrong members without a
// compile error where the types still fit.
struct Volume {
    std::uint64_t bytes = 0;       // blocks × block size
    std::uint32_t blockSize = 4096;
    std::uint64_t freeBytes = 0;
    bool journaled = false;
    bool solidState = false;
};

// Turns byte figures into what a probe would record, in whole blocks. Both divisions round down:
// 10 GiB + 4096 bytes at 4096 gives 2,621,441 blocks, while free space that is not a multiple of
// the block size loses its remainder.
std::shared_ptr<KTMedia> hfsVolume(const std::string& name, const std::shared_ptr<KTMediaTable>& table, const Volume& v)
{
    return media_test::makeMedia(name, table, [&](KTMediaFields& f) {
        f.e_media.set("Size", v.bytes);
        f.e_size = v.bytes;
        f.e_fsType = v.journaled ? kKTMediaFSTypeHFSPlusJ : kKTMediaFSTypeHFSPlus;
        f.e_volCaps = v.journaled ? 0x10 : 0;
        f.e_volName = "Archive";
        f.e_devBlockSize = 512;
        // A block size of 0 would divide by zero. That branch still reports 1000 blocks, so the
        // volume differs from one that reports no blocks at all; the free-space test covers both.
        if (v.blockSize) {
            f.e_probedAttributes.set("fsBlockCount", v.bytes / v.blockSize);
            f.e_probedAttributes.set("fsFreeBlockCount", v.freeBytes / v.blockSize);
        } else {
            f.e_probedAttributes.set("fsBlockCount", std::uint64_t(1000));
        }
        f.e_probedAttributes.set("fsBlockSize", std::uint64_t(v.blockSize));
        f.set(KTMediaFlag::solidState, v.solidState);
    });
}

// Drives the page with the test in the daemon's place: open() makes the page start its information
// run, then answerBitmap() and reportFile() feed that run's task the reports a daemon would send.
// The page handles them later, so tests wait with runUntil before reading its rows.
class DefragPage : public vltest::TaskTest {
protected:
    void SetUp() override
    {
        vltest::TaskTest::SetUp();
        velmora_test::testApplication();
        defaults()->setObject(kVLHideAllInlineToolHelpKey, true);
        defaults()->setObject(kVLDefragShowPackageContentsKey, false);
        VLToolViewController::reloadHiddenToolHelp();
        // The presenter in use before is kept so that TearDown can put it back; otherwise later
        // tests would go on using this fixture's scripted answers.
        previous = ns::setAlertPresenter(presenter);
    }
    void TearDown() override
    {
        // The page goes first, while the scripted presenter and the base fixture are still in
        // place for whatever it does on its way out.
        page.reset();
        pages_test::runUntil([] { return true; });
        ns::setAlertPresenter(previous);
        vltest::TaskTest::TearDown();
    }
    void open(const std::shared_ptr<KTMedia>& media)
    {
        page = VLToolViewController::create<VLDefragViewController>(VLDefragmentToolID);
        window.show(page->view());
        // Setting the volume is what starts the information run, so the page is already in its
        // window by then. Reports can be sent once this has been called.
        page->setRepresentedObject(VLRepresentedObject(media));
        ASSERT_TRUE(page->diskMapView());
    }
    // The run the page started: its bitmap (blocks, one bit each, the
    // first `used` set) and files.
    std::shared_ptr<VLFragInfoTask> answerBitmap(std::uint64_t blocks, std::uint64_t used)
    {
        // Waits until the task runs, so that the report below reaches a started run. If none
        // appears the result is null, which callers must test before using it.
        EXPECT_TRUE(pages_test::runUntil([&] { return page->fragInfoTask() && page->fragInfoTask()->running(); }));
        auto task = page->fragInfoTask();
        if (!task) return nullptr;
        // Rounds up to whole bytes, so 10 blocks take 2 bytes. `used` must not exceed `blocks`, or
        // the loop below writes past the end.
        std::vector<std::uint8_t> bits((blocks + 7) / 8, 0);
        // The highest bit of a byte is its first block: block 0 sets 0x80 in byte 0, block 9 sets
        // 0x40 in byte 1.
        for (std::uint64_t b = 0; b < used; ++b) bits[b / 8] |= std::uint8_t(0x80 >> (b % 8));
        task->progressReport(ns::Dict{{"data", ns::Data(bits)}, {"metadataZone_endBlock", 8}});
        return task;
    }
    // `extents` is a flat list of start and length pairs, so {100, 2, 300, 2} means two fragments.
    // Every file gets the same CNID and size, which leaves the path as what tells them apart.
    void reportFile(const std::shared_ptr<VLFragInfoTask>& task, const std::string& path,
                    std::vector<std::int64_t> extents)
    {
        ns::Array list;
        for (auto e : extents) list.push_back(e);
        task->progressReport(ns::Dict{{"CNID", 20},
                                      {"fspath", path},
                                      {"display_name", path.substr(path.rfind('/') + 1)},
                                      {"size", 4096 * 3},
                                      {"extents", list}});
    }
    // name → fragments, in the list's order.
    std::vector<std::pair<std::string, std::uint64_t>> listed() const
    {
        std::vector<std::pair<std::string, std::uint64_t>> out;
        for (const auto& row : page->rows()) out.emplace_back(row.displayName(), row.numberOfFragments());
        return out;
    }

    velmora_test::KitBundle artwork;
    std::shared_ptr<KTMediaTable> table = KTMediaTable::create();
    media_test::NoHomeOrApplicationVolume noHome;
    std::shared_ptr<AnsweringPresenter> presenter = std::make_shared<AnsweringPresenter>();
    std::shared_ptr<ns::AlertPresenter> previous;
    PageWindow window;
    // Declared last and so destroyed first, before the window that shows its view, even if
    // TearDown has not released it.
    std::shared_ptr<VLDefragViewController> page;
};

TEST(DefragFreeSpace, TheJournaledBoundaryTheMetadataEstimateAndTheMemoryMinimumDecide)
{
    auto table = KTMediaTable::create();
    // The estimate of a 100 GiB volume with 4096-byte blocks is 1536 MiB,
    // of 500 GiB 1,744,830,464 bytes.
    const std::uint64_t est100 = 1536 * MiB, est500 = 1744830464ull;
    // The limits are inclusive. On 100 GiB journaled, 1600 MiB free less the 1536 MiB estimate
    // leaves exactly 64 MiB and passes; one block less fails. The short cases take off 4096 bytes
    // because hfsVolume records whole blocks. Where free space is below the estimate the answer
    // must be no, which an unsigned subtraction that wrapped round would turn into yes.
    struct Case {
        const char* name;
        Volume volume;
        // Memory is passed in, so the outcome does not depend on the machine running the test.
        std::uint64_t memory;
        bool expected;
    } cases[] = {
        {"10 GiB journaled keeps its whole free space", {10 * GiB, 4096, 64 * MiB, true}, 2 * GiB, true},
        {"one block more has the estimate taken off", {10 * GiB + 4096, 4096, 64 * MiB, true}, 2 * GiB, false},
        {"100 GiB journaled, estimate + minimum", {100 * GiB, 4096, est100 + 64 * MiB, true}, 2 * GiB, true},
        {"100 GiB journaled, one byte short", {100 * GiB, 4096, est100 + 64 * MiB - 4096, true}, 2 * GiB, false},
        {"100 GiB not journaled keeps all", {100 * GiB, 4096, 64 * MiB, false}, 2 * GiB, true},
        {"500 GiB journaled, estimate + minimum", {500 * GiB, 4096, est500 + 64 * MiB, true}, 2 * GiB, true},
        {"500 GiB journaled, below the estimate", {500 * GiB, 4096, est500 - 4096, true}, 2 * GiB, false},
        {"2 GiB of memory: 64 MiB needed", {GiB, 4096, 64 * MiB - 4096, false}, 2 * GiB, false},
        {"512 MiB of memory: 32 MiB is enough", {GiB, 4096, 32 * MiB, false}, 512 * MiB, true},
        {"512 MiB of memory: below 32 MiB", {GiB, 4096, 32 * MiB - 4096, false}, 512 * MiB, false},
        {"16 GiB of memory is capped at 64 MiB", {GiB, 4096, 64 * MiB, false}, 16 * GiB, true},
        {"no block size: no test", {GiB, 0, 0, true}, 2 * GiB, true},
        // A block size the estimate cannot take answers 0: no room.
        {"blocks above 1 GiB on a journaled volume", {16 * GiB, 2u << 30, 8 * GiB, true}, 2 * GiB, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The volumes share one table, so each gets its own name: disk9s1, disk9s2 and so on.
        auto media = hfsVolume("disk9s" + std::to_string(++n), table, c.volume);
        EXPECT_EQ(VLDefragViewController::canDefragMedia(*media, c.memory), c.expected) << c.name;
    }
    // A volume reporting no file-system blocks skips the test.
    auto none = media_test::makeMedia("disk8s1", table, [](KTMediaFields& f) { f.e_fsType = kKTMediaFSTypeHFSPlus; });
    EXPECT_TRUE(VLDefragViewController::canDefragMedia(*none, 2 * GiB));
}

TEST(DefragVerdict, TheTextsFollowTheFiguresTheThresholdAndTheVolume)
{
    auto table = KTMediaTable::create();
    auto rotatingHalf = hfsVolume("disk5s1", table, {100 * GiB, 4096, 50 * GiB, false});
    // Differs from disk5s1 in the solid-state flag alone, so the missing recommendation in its
    // case can come from nothing else.
    auto ssdHalf = hfsVolume("disk5s2", table, {100 * GiB, 4096, 50 * GiB, false, true});
    auto rotatingFull = hfsVolume("disk5s3", table, {100 * GiB, 4096, 0, false});
    auto rotatingEmpty = hfsVolume("disk5s4", table, {100 * GiB, 4096, 95 * GiB, false});
    // VLPercentText takes fractions while fragInfoMessage takes percentages: the 30 and 5 of the
    // cases below are the 0.30 and 0.05 here.
    const std::string figures = VLFormat("The used space is %@ fragmented (%@ of total space).",
                                         {VLPercentText(0.30), VLPercentText(0.05)});
    struct Case {
        // Either figure being low is enough for the mild verdict: 0.5 of the used space, or 0.5 of
        // the total beside 30 of the used. A negative `used` stands for figures that could not be
        // loaded.
        double used, total;
        std::shared_ptr<KTMedia> media;
        std::string expected;
    } cases[] = {
        {0.5, 3, rotatingHalf, "The used space is not significantly fragmented."},
        {30, 0.5, rotatingHalf, "The used space is not significantly fragmented."},
        {30, 5, rotatingHalf, figures + " A defrag is recommended."},
        {30, 5, ssdHalf, figures},
        {30, 5, rotatingFull, figures},  // a full volume counts as empty
        {30, 5, rotatingEmpty, figures}, // under a tenth used
        {-1, 0, rotatingHalf, "Could not load fragmentation info"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VLDefragViewController::fragInfoMessage(c.used, c.total, c.media.get(), 25).toStdString(),
                  c.expected)
            << c.used << " " << c.total << " " << c.media->bsdName();
    // Under the threshold: the figures alone.
    EXPECT_EQ(VLDefragViewController::fragInfoMessage(30, 5, rotatingHalf.get(), 31).toStdString(), figures);
}

TEST(DefragScale, TheSmallestPowerOfTwoThatFitsTheMap)
{
    // The ratio must not be rounded down first: 4004 blocks on 1000 places is just over 4 and
    // needs 8, while exactly 4000 still fits at 4. Zero blocks with zero capacity gives 1 rather
    // than a division by zero, and the largest count stops at 1 << 30, which still fits the 32-bit
    // result.
    struct Case {
        std::uint64_t blocks, capacity;
        std::uint32_t zoom;
    } cases[] = {
        {1000, 1000, 1}, {1001, 1000, 2}, {4000, 1000, 4}, {4004, 1000, 8}, {0, 0, 1},
        {~std::uint64_t(0), 1, 1u << 30},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VLDefragViewController::zoomForBlocks(c.blocks, c.capacity), c.zoom) << c.blocks << "/" << c.capacity;
}

TEST(DefragPackages, TheNearestPackageAboveAFileIsItsGroup)
{
    velmora_test::ScratchDir dir("defrag-packages");
    // Two packages, one inside the other, with plain folders between them. The folders are made
    // one level at a time because mkdir does not create missing parents.
    const std::string outer = dir.file("Photos.app"), inner = outer + "/Contents/Plugins/Edit.bundle";
    ::mkdir(outer.c_str(), 0755);
    ::mkdir((outer + "/Contents").c_str(), 0755);
    ::mkdir((outer + "/Contents/Plugins").c_str(), 0755);
    ::mkdir(inner.c_str(), 0755);
    velmora_test::writeFile(outer + "/Contents/main", "x");
    velmora_test::writeFile(inner + "/code", "x");
    velmora_test::writeFile(dir.file("plain.txt"), "x");
    EXPECT_EQ(VLDefragViewController::topPackageURLForURL(outer + "/Contents"), outer);
    // A package is its own group, and the inner one wins over Photos.app around it, so the search
    // stops at the first package it meets going up.
    EXPECT_EQ(VLDefragViewController::topPackageURLForURL(inner), inner);
    EXPECT_EQ(VLDefragViewController::topPackageURLForURL(dir.path()), std::nullopt);
    // The root has no parent to go on to, so the search has to end here with no result. Empty and
    // absent paths below give the same answer.
    EXPECT_EQ(VLDefragViewController::topPackageURLForURL(std::string("/")), std::nullopt);
    EXPECT_EQ(VLDefragViewController::topPackageURLForURL(std::string()), std::nullopt);
    EXPECT_EQ(VLDefragViewController::topPackageURLForURL(std::nullopt), std::nullopt);
}

TEST_F(DefragPage, FilesFoldIntoTheirPackagesAndTheToggleGivesTheSameRowsBack)
{
    velmora_test::ScratchDir dir("defrag-list");
    const std::string app = dir.file("Photos.app"), plugin = app + "/Contents/Edit.bundle";
    ::mkdir(app.c_str(), 0755);
    ::mkdir((app + "/Contents").c_str(), 0755);
    ::mkdir(plugin.c_str(), 0755);
    // The sizes matter further down: main and data come to 5001 bytes, the least the Photos.app
    // row must show. The plugin's one byte would make it 5002, so the check holds whether or not
    // it is counted.
    velmora_test::writeFile(app + "/Contents/main", std::string(5000, 'a'));
    velmora_test::writeFile(app + "/Contents/data", "b");
    velmora_test::writeFile(plugin + "/code", "c");
    auto volume = hfsVolume("sdq1", table, {GiB, 4096, GiB / 2, false});
    open(volume);
    ASSERT_TRUE(page->fragInfoTask()) << "the page starts a run for an HFS+ volume";
    EXPECT_TRUE(pages_test::runUntil([&] { return !daemon->starts.empty(); }));
    ASSERT_FALSE(daemon->starts.empty());
    EXPECT_EQ(daemon->starts.back().selector, "startBitmapLoad:");
    // The request carries the page's scale, so the bitmap that comes back has one bit per map
    // block rather than one per file-system block.
    EXPECT_EQ(daemon->starts.back().request.get("size").int64Value(0), page->zoom());

    // A GiB of 4096-byte blocks is 262,144 blocks; at a scale of 4, for example, the map would
    // have 65,536.
    const std::uint64_t blocks = volume->fsBlockCount() / page->zoom();
    auto task = answerBitmap(blocks, blocks / 2);
    ASSERT_TRUE(task);
    EXPECT_EQ(page->diskMapView()->totalBlocks(), blocks);
    reportFile(task, app + "/Contents/main", {100, 2, 300, 2, 500, 2});    // 3 fragments
    reportFile(task, app + "/Contents/data", {700, 1, 900, 1});            // 2
    reportFile(task, plugin + "/code", {1100, 1, 1300, 1, 1500, 1, 1700, 1}); // 4, inner package
    reportFile(task, dir.file("loose.bin"), {2000, 1, 2100, 1});           // 2, in no package
    ASSERT_TRUE(pages_test::runUntil([&] { return page->numberOfFragmentedFiles() == 4; }));

    using Rows = std::vector<std::pair<std::string, std::uint64_t>>;
    // Photos.app adds up main's 3 and data's 2. The plugin's file counts for Edit.bundle alone,
    // its nearest package, and the rows run from most fragments to fewest.
    const Rows grouped = {{"Photos.app", 5}, {"Edit.bundle", 4}, {"loose.bin", 2}};
    EXPECT_EQ(listed(), grouped);
    EXPECT_EQ(page->fileFragmentsTableView()->rowCount(), 3);
    // The map goes on counting files, 4, while the table above has 3 rows because two files share
    // a package.
    EXPECT_EQ(page->diskMapView()->fragmentedFileCount(), 4u);
    // Extents are in file-system blocks, so the start at 100 is divided by the scale to find its
    // place on the map. That block is also in use by the bitmap, and fragmented has to win over
    // used.
    EXPECT_EQ(page->diskMapView()->blockAtIndex(100 / page->zoom()), VLDefragView::Fragmented);
    // The package row gets the folder's logical size.
    EXPECT_TRUE(pages_test::runUntil([&] {
        return !page->rows().empty() && page->rows().front().size() >= 5001;
    }));

    page->showPackageContentsBox()->setChecked(true);
    // Equal counts keep their names' order.
    const Rows contents = {{"code", 4}, {"main", 3}, {"data", 2}, {"loose.bin", 2}};
    // The rows are rebuilt some time after the toggle. The row count differs between the two
    // views, 4 against 3, so it shows when the new list is in.
    EXPECT_TRUE(pages_test::runUntil([&] { return listed().size() == 4; }));
    EXPECT_EQ(listed(), contents);
    page->showPackageContentsBox()->setChecked(false);
    EXPECT_TRUE(pages_test::runUntil([&] { return listed().size() == 3; }));
    EXPECT_EQ(listed(), grouped);

    // Files of a run that is no longer current are dropped.
    page->terminateFragInfoTask();
    reportFile(task, dir.file("late.bin"), {3000, 1, 3100, 1});
    // Something that must not happen gives no condition to wait for, so the main loop runs for a
    // fixed time in which a late file would have raised the count to 5.
    vltest::runMainFor(std::chrono::milliseconds(300));
    EXPECT_EQ(page->numberOfFragmentedFiles(), 4u);
}

TEST_F(DefragPage, APressDuringTheRunStopsItThenConfirmsAndQueuesTheChain)
{
    auto volume = hfsVolume("sdr1", table, {GiB, 4096, GiB / 2, false});
    open(volume);
    // Holds the task itself, because the page lets go of it when the run ends and the test still
    // has to send it the cancel reply.
    auto run = page->fragInfoTask();
    ASSERT_TRUE(run);
    EXPECT_TRUE(pages_test::runUntil([&] { return run->running(); }));
    // The answer is set before the click: the confirmation comes up by itself once the run has
    // ended, with no further step from the test in between.
    presenter->answers = {ns::kAlertFirstButtonReturn};
    QTest::mouseClick(page->progressButton(), Qt::LeftButton);
    // The run is asked to stop; its end presses the button again.
    EXPECT_FALSE(page->progressButton()->isEnabled());
    EXPECT_FALSE(page->busy());
    // Plays the daemon's reply to the stop. Until it arrives the button is disabled and the page
    // is not yet busy; afterwards the page drops the run and goes on to the confirmation.
    run->commandDidCancel(ns::Dict{});
    EXPECT_TRUE(pages_test::runUntil([&] { return !page->fragInfoTask(); }));
    ASSERT_TRUE(pages_test::runUntil([&] { return page->busy(); }));
    ASSERT_FALSE(presenter->shown.empty());
    EXPECT_NE(presenter->shown.back().informative.find(kVLDefragSSDNote), std::string::npos)
        << presenter->shown.back().informative;
    auto group = std::dynamic_pointer_cast<VLTaskGroup>(page->runningTask());
    ASSERT_TRUE(group);
    std::vector<std::string> classes;
    for (const auto& t : group->tasks()) classes.push_back(t->className());
    // Scan and verify tasks are expected where taskWithMedia can make one for this volume.
    // Otherwise the entry is an empty string, dropped below, so the order of the remaining steps
    // is still compared.
    const std::vector<std::string> expected = {"VLUnmountTask", VLScanTask::taskWithMedia(volume) ? "VLScanTask" : "",
                                               VLVerifyTask::taskWithMedia(volume) ? "VLVerifyTask" : "",
                                               "VLDefragTask"};
    std::vector<std::string> wanted;
    for (const auto& e : expected)
        if (!e.empty()) wanted.push_back(e);
    EXPECT_EQ(classes, wanted);
    for (const auto& t : group->tasks())
        if (auto scan = std::dynamic_pointer_cast<VLScanTask>(t)) {
            EXPECT_TRUE(scan->bootZoneCheck());
        }
}

TEST_F(DefragPage, NotEnoughFreeSpaceSaysSoAndQueuesNothing)
{
    // One free block of 4096 bytes is far under even the 32 MiB minimum, so the refusal does not
    // hinge on how much memory the test machine has.
    auto volume = hfsVolume("sds1", table, {GiB, 4096, 4096, false});
    open(volume);
    // Ends the information run first, so the click goes straight to the free-space test instead of
    // stopping the run and pressing again.
    page->terminateFragInfoTask();
    QTest::mouseClick(page->progressButton(), Qt::LeftButton);
    EXPECT_EQ(page->progressView()->description().toStdString(), kVLDefragNotEnoughSpaceMessage);
    EXPECT_FALSE(page->progressButton()->isEnabled());
    EXPECT_FALSE(page->busy());
    EXPECT_TRUE(presenter->shown.empty());
    // The refusal disables the button for a while only; it must come back without any action from
    // the user.
    EXPECT_TRUE(pages_test::runUntil([&] { return page->progressButton()->isEnabled(); }));
}

TEST_F(DefragPage, PicturesOfTheMapAndTheList)
{
    velmora_test::ScratchDir dir("defrag-shots");
    auto volume = hfsVolume("sdt1", table, {GiB, 4096, GiB / 2, false});
    open(volume);
    const std::uint64_t blocks = volume->fsBlockCount() / page->zoom();
    auto task = answerBitmap(blocks, blocks * 2 / 3);
    ASSERT_TRUE(task);
    // A twentieth of the file-system blocks is 5 percent of the volume, beside 30 percent of the
    // used space. Multiplying by the scale turns map blocks back into file-system blocks.
    task->progressReport(ns::Dict{{"fragInfo", true}, {"fragPercent", 30.0}, {"fragBlocks", blocks * page->zoom() / 20}});
    for (int i = 0; i < 12; ++i)
        reportFile(task, dir.file("file" + std::to_string(i) + ".mov"),
                   {1000 + i * 400, 40, 4000 + i * 500, 30, 9000 + i * 300, 20});
    // All twelve files must have arrived before the first picture, or the map and the list would
    // be caught half filled.
    ASSERT_TRUE(pages_test::runUntil([&] { return page->numberOfFragmentedFiles() == 12; }));
    EXPECT_NE(page->progressView()->description().toStdString().find("fragmented"), std::string::npos);
    const auto shots = velmora_test::saveScreenshots(*page->view(), "pages", "defrag-map");
    EXPECT_FALSE(shots.empty());
    // The first picture is of the page as it opened; switching the tab here brings up the file
    // list for the second.
    page->tabView()->setCurrentIndex(1);
    const auto list = velmora_test::saveScreenshots(*page->view(), "pages", "defrag-files");
    EXPECT_FALSE(list.empty());
}

} // namespace
