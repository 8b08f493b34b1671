// The drive list over a made-up machine: the rows it shows and what
// assistive technology reads of them, the selection and the current page
// following each other, the busy spinner, the coalesced refresh, file items
// and the delete key, the headings' accent fill.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <filesystem>

#include <set>

#include "app/fs_item_manager.h"
#include "app/mainwindow/disk_controller.h"
#include "app/mainwindow/media_event_handler.h"
#include "app/presentation/presentation_controller.h"
#include "app/presentation/presentation_manager.h"
#include "app/presentation/presentation_notifications.h"
#include "app/presentation/presentation_view.h"
#include "app/presentation/status_content.h"
#include "app/presentation/status_item_view.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tool_page_support.h"
#include "app/single_instance.h"
#include "app/tool_selection.h"
#include "appframework/gui/gui_application.h"
#include "media/media.h"
#include "media/media_notifications.h"
#include "media/tests/fake_machine.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/notification_center.h"
#include "platform/qt/tests/support/screenshots.h"
#include "tasks/task_controller.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/scratch_dir.h"
#include "uikit/theme.h"

namespace disk_controller_tests {

// A page with a title and the object it shows.
class TitledPage : public VLPresentationController {
public:
    // The object is what ties a page to a row: the list finds the page for a chosen entry, and the
    // row for a current page, through it.
    TitledPage(const QVariant& object, QString title) : title_(std::move(title)) { setRepresentedObject(object); }

protected:
    void loadView() override
    {
        // The title is set on the view, so it exists once the view has been loaded.
        auto* chrome = new VLPresentationView(QRect(0, 0, 400, 300));
        chrome->setTitle(title_);
        setView(chrome);
    }

private:
    QString title_;
};

// What assistive technology reads of each row: (name, description).
std::vector<std::pair<QString, QString>> accessibleRows(VLStatusView* view)
{
    std::vector<std::pair<QString, QString>> out;
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(view);
    EXPECT_NE(list, nullptr);
    if (!list) return out;
    for (int i = 0; i < list->childCount(); ++i) {
        QAccessibleInterface* child = list->child(i);
        // Children with other roles are passed over, so positions in the result count drives,
        // items and headings alone.
        if (!child || (child->role() != QAccessible::ListItem && child->role() != QAccessible::Heading)) continue;
        out.emplace_back(child->text(QAccessible::Name), child->text(QAccessible::Description));
    }
    return out;
}

// Fixture with three fake disks, one page per disk plus an overview page, and a list controller
// joined to them through the presentation manager. Tests feed drives in with
// setRepresentedObject() or a notice, then compare the rows, the selection and the current page.
// Because the file item manager is shared by the process, it is emptied before and after each
// test.
class DiskList : public vltest::TaskTest {
protected:
    void SetUp() override
    {
        vltest::TaskTest::SetUp();
        // The shapes matter to the tests: vda carries the root volume, sdb has a single partition
        // and so is named by it, and sda has two, which lets a task on a partition be told from
        // one on its drive.
        machine.virtioDisk("vda", "254:0", {{"vda1", "254:1"}});
        machine.usbDisk("sdb", "8:16", {{"sdb1", "8:17"}});
        machine.sataDisk("sda", "8:0", {{"sda1", "8:1"}, {"sda2", "8:2"}});
        machine.mount("vda1", "254:1", "/");
        ASSERT_TRUE(machine.start());
        // The mount is noticed with a delay. Going on sooner could build the list before vda
        // counts as the startup drive.
        ASSERT_TRUE(media_test::FakeMachine::waitFor([&] { return machine.media("vda1")->isRoot(); }));
        // Items left by an earlier test would add headings and rows, and shift the indexes the
        // tests rely on.
        for (const auto& item : VLFSItemManager::sharedItemManager()->allItems())
            VLFSItemManager::sharedItemManager()->removeItem(item);
        pages = std::make_shared<VLPresentationManager>();
        overview = std::make_shared<TitledPage>(QString::fromLatin1(velmora::kVLMainPageMarker), "Overview");
        pages->addPresentation(overview);
        // The pages are added in an order that differs from the expected rows (vda, sda, sdb), so
        // the list cannot pass by copying the order of the pages.
        for (const char* name : {"sdb", "vda", "sda"}) {
            auto disk = machine.media(name);
            auto page = std::make_shared<TitledPage>(VLRepresentedObject(disk),
                                                     QString::fromStdString(disk->volumeProxy()->displayName()));
            diskPages[name] = page;
            pages->addPresentation(page);
        }
        // Makes the overview the current page, which is the state the first test starts from.
        pages->first();
        controller = std::make_unique<VL4MainWindowDiskController>(pages, KTUITheme::create());
        controller->statusView()->resize(220, 700);
    }
    void TearDown() override
    {
        // The items go while the controller is still there to hear of it, and before the next test
        // begins.
        for (const auto& item : VLFSItemManager::sharedItemManager()->allItems())
            VLFSItemManager::sharedItemManager()->removeItem(item);
        controller.reset();
        vltest::TaskTest::TearDown();
    }
    // The spinner of the row at index, or null.
    QWidget* spinnerOfRow(std::size_t index) const
    {
        VLStatusItemView* item = controller->statusView()->tableViewForContentIndex(index, true);
        // Limited to direct children, so a spinner is credited to the row that holds it. A missing
        // row gives null, just like a row without a spinner.
        return item ? item->findChild<QWidget*>(VLDiskListBusyIndicatorName, Qt::FindDirectChildrenOnly) : nullptr;
    }
    static std::shared_ptr<vltest::CommandTask> queuedTask(const std::shared_ptr<KTMedia>& media)
    {
        auto task = VLTask::create<vltest::CommandTask>(media);
        task->markTerminateWhenFinished();
        // The queue belongs to the media's controller. The returned pointer lets the test end the
        // task when it wants to.
        VLMediaTaskController::controllerForMedia(media)->addTask(task);
        return task;
    }
    KTMediaList disks(std::initializer_list<const char*> names)
    {
        KTMediaList out;
        for (auto n : names)
            out.push_back(machine.media(n));
        return out;
    }
    // The content as names: disks by BSD name, headings in brackets.
    std::vector<QString> contentNames() const
    {
        std::vector<QString> out;
        // Each entry is tried as a drive, then as a heading, then as a URL, and what remains is
        // taken as plain text. A drive therefore prints as "sda", a heading as "[DRIVES]" and a
        // folder as its full URI.
        for (const QVariant& entry : controller->statusView()->content()) {
            if (auto media = VLMediaOfObject(entry)) out.push_back(QString::fromStdString(media->bsdName()));
            else if (VLStatusItemSeparator::isSeparatorItem(entry))
                out.push_back("[" + VLStatusItemSeparator::titleOfSeparatorItem(entry).string() + "]");
            else if (auto url = VLURLOfObject(entry)) out.push_back(url->toString());
            else out.push_back(entry.toString());
        }
        return out;
    }
    long selectedIndex() const
    {
        const auto& sel = controller->statusView()->selectionIndexes();
        // -1 stands for no selection, which an unsigned index could not express. With several rows
        // selected, just the first would be reported.
        return sel.empty() ? -1 : static_cast<long>(sel.firstIndex());
    }

    // Members are destroyed in reverse order, so the fake machine outlives the pages that refer to
    // its drives, and this guard outlives the machine.
    media_test::NoHomeOrApplicationVolume noHome;
    media_test::FakeMachine machine{"disklist"};
    std::shared_ptr<VLPresentationManager> pages;
    std::shared_ptr<VLPresentationController> overview;
    std::map<std::string, std::shared_ptr<VLPresentationController>> diskPages;
    std::unique_ptr<VL4MainWindowDiskController> controller;
};

TEST_F(DiskList, ShowsTheOverviewUntilTheDrivesArriveThenTheDrivesInOrder)
{
    EXPECT_EQ(contentNames(), std::vector<QString>{velmora::kVLMainPageMarker});
    auto rows = accessibleRows(controller->statusView());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].first, "Overview");

    // Passed in a shuffled order; the expected rows show that the controller sorts them itself.
    controller->setRepresentedObject(disks({"sdb", "sda", "vda"}));
    EXPECT_EQ(contentNames(), (std::vector<QString>{"vda", "sda", "sdb"}));
    // Names and size lines as the model reads them from each drive's volume.
    rows = accessibleRows(controller->statusView());
    ASSERT_EQ(rows.size(), 3u);
    const auto& model = controller->model();
    for (int r = 0; r < 3; ++r) {
        // Compared with the model's own roles instead of fixed text, so the check is that
        // assistive technology gets what the model holds, whatever the wording.
        EXPECT_EQ(rows[std::size_t(r)].first, model.data(model.index(r), VLSidebarModel::NameRole).toString());
        EXPECT_EQ(rows[std::size_t(r)].second, model.data(model.index(r), VLSidebarModel::SizeLineRole).toString());
        EXPECT_FALSE(rows[std::size_t(r)].second.isEmpty());
    }
    EXPECT_EQ(rows[2].first, "sdb1") << "a drive with one volume is named by it";
    // "Startup Drive" only on vda's row.
    std::vector<QString> second;
    for (std::size_t i = 0; i < 3; ++i)
        second.push_back(controller->statusView()->tableViewForContentIndex(i, true)->secondaryAttributedStringValue().string());
    EXPECT_EQ(second, (std::vector<QString>{"Startup Drive", "", ""}));
    EXPECT_EQ(selectedIndex(), -1) << "the overview is current, and no row shows it any more";
}

TEST_F(DiskList, ChoosingARowMakesItsPageCurrentAndAPageMadeCurrentSelectsItsRow)
{
    controller->setRepresentedObject(disks({"sdb", "sda", "vda"}));
    auto* view = controller->statusView();
    // Row 1 is sda in the sorted order vda, sda, sdb. This is the direction from list to page; the
    // lines after it go from page to list.
    view->setSelectionIndexes(VLIndexSet{1});
    EXPECT_EQ(pages->current(), diskPages["sda"]);
    pages->setCurrent(diskPages["sdb"]);
    EXPECT_EQ(selectedIndex(), 2);
    pages->setCurrent(overview);
    EXPECT_EQ(selectedIndex(), -1) << "no row shows the overview";
    pages->setCurrent(diskPages["vda"]);
    EXPECT_EQ(selectedIndex(), 0);
    // A rebuild (sdb unplugged) keeps the row of the current page selected.
    controller->setRepresentedObject(disks({"sda", "vda"}));
    // vda is row 0 both before and after sdb leaves, so what is tested is that the rebuild neither
    // clears the selection nor changes the page.
    EXPECT_EQ(selectedIndex(), 0);
    EXPECT_EQ(pages->current(), diskPages["vda"]);
    // Choosing the current page's row again changes nothing.
    int changes = 0;
    // The comparison adds 1 for the key "current" and 0 for other keys, so unrelated notices do
    // not count.
    const int token = pages->addObserver([&](const std::string& key) { changes += key == "current"; });
    view->setSelectionIndexes(VLIndexSet{0});
    EXPECT_EQ(changes, 0);
    // The observer refers to a local counter and has to go before that goes out of scope.
    pages->removeObserver(token);
}

// The spinner comes with the first task queued for a drive (a partition's
// task queues on its drive) and goes with the last; other rows never get one.
TEST_F(DiskList, TheBusySpinnerComesWithTheFirstQueuedTaskAndGoesWithTheLast)
{
    controller->setRepresentedObject(disks({"sdb", "sda", "vda"}));
    const std::size_t sda = 1;
    EXPECT_EQ(spinnerOfRow(sda), nullptr);
    // Queued on the partition sda1, yet the spinner is expected on the row of sda.
    auto first = queuedTask(machine.media("sda1"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return spinnerOfRow(sda) != nullptr; }, 5000)) << "no spinner with a queued task";
    QWidget* spinner = spinnerOfRow(sda);
    EXPECT_TRUE(spinner->isVisibleTo(spinner->parentWidget()));
    EXPECT_TRUE(static_cast<VLStatusSpinner*>(spinner)->isAnimating());
    // At the row's top right corner, 4 pixels in.
    EXPECT_EQ(spinner->geometry().right(), spinner->parentWidget()->width() - 4 - 1);
    // The matching check on the right edge subtracts 1 because QRect::right() is the last column
    // inside the rectangle: in a row 220 pixels wide, a gap of 4 puts it at 215.
    EXPECT_EQ(spinner->geometry().top(), 4);

    auto second = queuedTask(machine.media("sda"));
    // No change is expected, so there is no condition to poll for; the fixed wait gives a wrong
    // second spinner time to appear.
    QTest::qWait(50);
    EXPECT_EQ(spinnerOfRow(sda), spinner) << "one spinner however many tasks wait";
    first->terminate();
    QTest::qWait(50);
    // Makes sure the second task is still queued, otherwise the spinner check after it would prove
    // nothing.
    ASSERT_FALSE(VLMediaTaskController::controllerForMedia(machine.media("sda"))->tasks().empty());
    EXPECT_NE(spinnerOfRow(sda), nullptr) << "a task still waits";
    second->terminate();
    EXPECT_TRUE(QTest::qWaitFor([&] { return spinnerOfRow(sda) == nullptr; }, 5000)) << "the spinner stays after the last task";
    EXPECT_EQ(spinnerOfRow(0), nullptr);
    EXPECT_EQ(spinnerOfRow(2), nullptr);
}

// The shared controller: one for the process, fed by the window's notice;
// a burst of media-information and icon notices makes one refresh 0.2 s
// after the last of them.
TEST_F(DiskList, TheSharedControllerFollowsTheKnownDisksAndFoldsABurstOfNoticesIntoOneRefresh)
{
    // The fixture's own controller goes first, so that the shared one alone follows these pages.
    controller.reset();
    auto shared = VL4MainWindowDiskController::diskControllerWithPresentationManager(pages, KTUITheme::create());
    auto other = KTUITheme::create();
    other->setIdentifier("other");
    // The second call passes a different manager and theme and must still return the first object.
    // The identifiers checked next show that the theme named "other" was not taken up.
    EXPECT_EQ(VL4MainWindowDiskController::diskControllerWithPresentationManager(
                  std::make_shared<VLPresentationManager>(), other),
              shared);
    EXPECT_EQ(shared->UITheme()->identifier(), VLDiskListThemeIdentifier);
    EXPECT_EQ(shared->separatorUITheme()->identifier(), VLDiskListSeparatorThemeIdentifier);

    auto& center = ns::NotificationCenter::defaultCenter();
    // The drives travel as the notice's object. They are posted as sda, vda, and vda must still
    // come out first.
    center.post(VL4UIControllerDidUpdateKnownDisksNotification,
                std::make_shared<const KTMediaList>(disks({"sda", "vda"})));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shared->statusView()->content().size() == 2; }, 5000));
    EXPECT_EQ(VLMediaOfObject(shared->statusView()->content().at(0)), machine.media("vda"));

    // One refresh is seen as one dataChanged signal from the model, so the spy's count is the
    // number of refreshes.
    QSignalSpy refreshed(&shared->model(), &QAbstractItemModel::dataChanged);
    QElapsedTimer clock;
    clock.start();
    center.post(kKTMediaNotificationUpdatedInfo, machine.media("sda"));
    center.post(VLDidLoadMediaIconsNotification);
    center.post(kKTMediaNotificationUpdatedInfo, machine.media("vda"));
    // Half of the 0.2 s delay: long enough for the notices to have been handled, short enough that
    // no refresh is due.
    QTest::qWait(100);
    EXPECT_TRUE(shared->updateScheduled());
    EXPECT_EQ(refreshed.count(), 0) << "nothing before 0.2 s";
    // A further notice moves the refresh on.
    center.post(kKTMediaNotificationUpdatedInfo, machine.media("sda"));
    // Taken after the last post, so the interval measured is at most the real one.
    const qint64 lastNotice = clock.elapsed();
    ASSERT_TRUE(QTest::qWaitFor([&] { return refreshed.count() > 0; }, 5000));
    // The bound sits 10 ms under the 200 ms delay, so a timer that fires slightly early still
    // passes.
    EXPECT_GE(clock.elapsed() - lastNotice, 190);
    // Longer than the delay, so a second refresh started by one of the earlier notices would show
    // up in the count.
    QTest::qWait(300);
    EXPECT_EQ(refreshed.count(), 1) << "one refresh for the burst";
    EXPECT_FALSE(shared->updateScheduled());
    // This controller outlives the test, so it is emptied of drives that belong to this test's
    // machine.
    shared->setRepresentedObject({});
}

// Opened files and folders follow the drives under two headings; the
// delete key removes a selected item and nothing else; an item that went
// away is titled in the error colour.
TEST_F(DiskList, FileItemsFollowTheDrivesUnderHeadingsAndTheDeleteKeyRemovesOnlyThem)
{
    velmora_test::ScratchDir dir{"disklist-items"};
    std::filesystem::create_directories(dir / "Photos");
    const std::string photos = velmora::VLFileURI(dir / "Photos");
    controller->setRepresentedObject(disks({"sdb", "sda", "vda"}));
    VLFSItemManager::sharedItemManager()->addItem(photos);
    // Six entries: two headings, three drives and one item. The list follows the item manager with
    // a delay, hence the wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->statusView()->content().size() == 6; }, 5000));
    EXPECT_EQ(contentNames(), (std::vector<QString>{"[DRIVES]", "vda", "sda", "sdb", "[FILES & FOLDERS]",
                                                    QString::fromStdString(photos)}));
    auto rows = accessibleRows(controller->statusView());
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0].first, "DRIVES");
    EXPECT_EQ(rows[5].first, "Photos");

    // The headings are filled with the accent colour.
    auto* heading = dynamic_cast<VLStatusItemSeparatorView*>(
        controller->statusView()->itemsTable()->viewAtColumn(0, 0, true));
    // The cast yields null when row 0 is not a heading view, and the test stops before using it.
    ASSERT_NE(heading, nullptr);
    ASSERT_TRUE(heading->backgroundGradient().has_value());
    EXPECT_EQ(heading->backgroundGradient()->stops.front().second, QApplication::palette().color(QPalette::Highlight));

    // A drive selected: the delete key does nothing.
    controller->statusView()->setSelectionIndexes(VLIndexSet{2});
    // Index 2 is sda here, not sdb: the heading at index 0 moves each drive down by one.
    EXPECT_EQ(pages->current(), diskPages["sda"]);
    controller->deleteBackward();
    // Leaves time for a removal that comes late, so the check after it does not pass too early.
    QTest::qWait(20);
    EXPECT_EQ(VLFSItemManager::sharedItemManager()->allItems(), std::vector<std::string>{photos});

    // The folder goes away: its row turns to the error colour.
    std::filesystem::remove_all(dir / "Photos");
    // The notice is posted by hand, so the test does not depend on something else noticing that
    // the folder is gone.
    VLFSItemManager::sharedItemManager()->postNotification(VLFSItemIsNotAccesibleNotification, photos);
    auto titleColour = [&] {
        const auto title = controller->statusView()->tableViewForContentIndex(5, true)->attributedStringValue();
        // Reads the colour of the first character. A title without a colour gives an invalid
        // QColor, which does not match the error colour.
        return title.attributesAtIndex(0).foregroundColor.value_or(QColor());
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return titleColour() == KTGUIApplication::errorTextColor(); }, 5000));

    // The item selected: the delete key removes it, and the headings go.
    controller->statusView()->setSelectionIndexes(VLIndexSet{5});
    controller->deleteBackward();
    // The manager must have dropped the item by the time the key handler returns; the rows follow
    // later. Without items the headings go too, which takes the count from 6 to 3.
    EXPECT_TRUE(VLFSItemManager::sharedItemManager()->allItems().empty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->statusView()->content().size() == 3; }, 5000));
    EXPECT_EQ(contentNames(), (std::vector<QString>{"vda", "sda", "sdb"}));
}

// A new accent colour refills the headings.
TEST_F(DiskList, TheHeadingsFollowTheAccentColour)
{
    velmora_test::ScratchDir dir{"disklist-accent"};
    velmora_test::writeFile(dir / "notes.txt", "notes");
    VLFSItemManager::sharedItemManager()->addItem(velmora::VLFileURI(dir / "notes.txt"));
    // With one drive and one file the content is heading, vda, heading, file, which puts the
    // headings at 0 and 2.
    controller->setRepresentedObject(disks({"vda"}));
    // The palette belongs to the whole application, so it is kept here and put back at the end for
    // later tests.
    const QPalette saved = QApplication::palette();
    QPalette accent = saved;
    const QColor green(20, 160, 60);
    accent.setColor(QPalette::Highlight, green);
    QApplication::setPalette(accent);
    QApplication::processEvents();
    auto stops = [&](std::size_t index) {
        // A heading's entry is a map that carries its own theme, and the gradient is read from
        // there, so no row view is needed. Without a theme the result is empty and the size check
        // fails.
        const QVariantMap entry = controller->statusView()->content().at(qsizetype(index)).toMap();
        const auto theme = entry.value(VLSeparatorThemeKey).value<std::shared_ptr<KTUIThemeProtocol>>();
        return theme ? theme->objectForKeyedSubscript(KTUIThemeBackgroundFillGradientKey).value<KTGradient>().stops
                     : QGradientStops();
    };
    for (std::size_t heading : {std::size_t(0), std::size_t(2)}) {
        const auto s = stops(heading);
        ASSERT_EQ(s.size(), 2) << heading;
        EXPECT_EQ(s.front().second, green);
        EXPECT_LT(s.back().second.lightness(), green.lightness()) << "fading to a darker shade";
    }
    // Going back is part of the test: the headings must return to the old accent, not just take a
    // new one once.
    QApplication::setPalette(saved);
    QApplication::processEvents();
    EXPECT_EQ(stops(0).front().second, saved.color(QPalette::Highlight));
}

// Pictures of the list with drives of three kinds and two file items.
TEST_F(DiskList, Screenshots)
{
    velmora_test::ScratchDir dir{"disklist-shots"};
    std::filesystem::create_directories(dir / "Photos");
    VLFSItemManager::sharedItemManager()->addItem(velmora::VLFileURI(dir / "Photos"));
    // This file is never created, so the pictures include an item that does not exist beside one
    // that does.
    VLFSItemManager::sharedItemManager()->addItem(velmora::VLFileURI(dir / "gone.txt"));
    controller->setRepresentedObject(disks({"sdb", "sda", "vda"}));
    QTest::qWait(50);
    QWidget* view = controller->view();
    view->resize(220, 1100);
    view->show();
    pages->setCurrent(diskPages["sda"]);
    // The busy drive is sdb while the current page is that of sda, so the selection and the
    // spinner appear on different rows.
    auto busy = queuedTask(machine.media("sdb"));
    QTest::qWait(100);
    const auto written = velmora_test::saveScreenshots(*view, "mainwindow", "drive-list", [&] { controller->update(); });
    EXPECT_EQ(written.size(), 4u);
    // Ends the queued task before the fixture removes the controller and the machine.
    busy->terminate();
}

} // namespace disk_controller_tests
