// The main window over made-up disks and real folders: pages follow the
// disks (a current disk page that goes leaves another page current), a
// burst of file items makes only the first page current, tool selections
// by marker and by path, the quit check's two texts from the first task
// queue that holds tasks, closing the window, drops, icon packs, whether a
// tool runs, the recent documents and the window's pictures.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QTest>

#include <filesystem>
#include <fstream>

#include "app/fs_item_manager.h"
#include "app/main_menu.h"
#include "app/mainwindow/main_window_controller.h"
#include "app/presentation/disk_presentation.h"
#include "app/presentation/main_presentation.h"
#include "app/presentation/presentation_manager.h"
#include "app/presentation/presentation_notifications.h"
#include "app/presentation/task_activity_controller.h"
#include "app/presentation/tool_page_support.h"
#include "app/presentation/tool_presentation.h"
#include "app/presentation/tool_presentation_history.h"
#include "app/presentation/vigilor_presentation.h"
#include "app/tool_selection.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/alert.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "tasks/media_rules.h"
#include "tasks/task_controller.h"
#include "tasks/tool_registry.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/environment.h"
#include "testing/scratch_dir.h"

namespace main_window_tests {

using vltest::CommandTask;
using vltest::runMainFor;
using vltest::runMainUntil;

// Answers every alert with a button chosen by the test and keeps what it
// showed.
class AnsweringPresenter : public ns::AlertPresenter {
public:
    // The texts are copied out of the alert, so a test can compare them after the alert itself is
    // gone.
    struct Shown {
        std::string message, informative;
        std::vector<std::string> buttons;
    };
    // Nothing blocks here: the call records the alert and returns the preset answer at once. The
    // other two kinds of alert go through this method too, so "shown" holds them all in the order
    // they came.
    long runModal(const ns::Alert& alert) override
    {
        shown.push_back({alert.messageText(), alert.informativeText(), alert.buttonTitles()});
        return answer;
    }
    // A sheet is answered before this call returns, unlike a floating alert.
    void beginSheet(const ns::Alert& alert, QWidget*, std::function<void(long)> completion) override
    {
        const long a = runModal(alert);
        if (completion) completion(a);
    }
    // The answer is fixed at the moment the alert is shown; changing "answer" afterwards does not
    // affect an alert already pending. A test must therefore set it before the step that raises
    // the alert.
    void beginFloating(ns::Alert& alert, std::function<void(long)> completion) override
    {
        const long a = runModal(alert);
        pending.push_back([completion, a] {
            if (completion) completion(a);
        });
    }
    // Floating alerts answer when the test says so.
    void answerPending()
    {
        // The list is moved out before the callbacks run. A callback that raises another floating
        // alert then adds to the emptied list and not to the one being walked, and that new alert
        // waits for the next call.
        auto all = std::move(pending);
        pending.clear();
        for (auto& p : all) p();
    }
    long answer = ns::kAlertFirstButtonReturn;
    std::vector<Shown> shown;
    std::vector<std::function<void()>> pending;
};

// The bundle's file types, made known before any test reads the MIME
// database (it reads its folders once, and again only seconds later).
class BundleFileTypes : public ::testing::Environment {
public:
    // The shared MIME database expects its package files in mime/packages below a data folder, so
    // the bundle's file is copied into that layout and the data folder "share" is what gets
    // announced.
    void SetUp() override
    {
        const std::string packages = dir_.file("share/mime/packages");
        std::filesystem::create_directories(packages);
        std::filesystem::copy_file(VELMORA_MIME_FILE, packages + "/velmora.xml");
        VLUseBundleMimeTypes(dir_.file("share"));
    }

private:
    velmora_test::ScratchDir dir_{"window-mime"};
};
// The variable exists for its initializer, which registers the environment before main starts
// running tests. googletest takes ownership of the object and deletes it, so nothing here may.
[[maybe_unused]] ::testing::Environment* const bundleFileTypes =
    ::testing::AddGlobalTestEnvironment(new BundleFileTypes);

std::shared_ptr<ns::UserDefaults> sharedActivityDefaults()
{
    // Both statics are made on the first call and live until the process ends, because the
    // activity controller that receives the store is shared between tests. The folder is declared
    // first, so it is destroyed after the store that writes into it.
    static velmora_test::ScratchDir dir{"window-activity"};
    static auto defaults = ns::UserDefaults::create("com.kestrunelabs.activity", dir.path());
    return defaults;
}

// SetUp prepares the surroundings but builds no window: each test calls make() itself, and may
// change the environment first. The disks are made-up records in "table", handed over with
// setDevices(), so no disk model runs.
class MainWindow : public vltest::TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        velmora_test::testApplication();
        VLRegisterMainPresentation();
        VLRegisterVigilorPresentation();
        VLRegisterDiskPresentations();
        VLTaskActivityController::sharedActivityController(sharedActivityDefaults());
        // The presenter in place before is kept and put back in TearDown, so this test's answers
        // do not leak into later ones.
        previousPresenter = ns::setAlertPresenter(presenter);
        defaults = ns::UserDefaults::create("com.kestrunelabs.window", dir.file("defaults"));
        items = VLFSItemManager::create();
    }
    void TearDown() override
    {
        // The window goes first, while the presenter and the page history it may use are still
        // there. The zero-length run of the main queue lets work already queued finish before the
        // base class takes its own parts down.
        window.reset();
        VLToolPresentationHistoryManager::resetSharedPresentationHistory();
        ns::setAlertPresenter(previousPresenter);
        runMainFor(std::chrono::milliseconds(0));
        TaskTest::TearDown();
    }
    // "fill" runs after the defaults are set, so a test can replace any of them. The new window is
    // created before the assignment releases an old one; a test that wants a second window
    // therefore calls window.reset() first.
    std::shared_ptr<VL4MainWindowController> make(std::function<void(VL4MainWindowController::Environment&)> fill = {})
    {
        VL4MainWindowController::Environment environment;
        environment.menuBar = menu.menuBar();
        environment.defaults = defaults;
        environment.items = items;
        environment.limitedSystem = [] { return false; };
        // Quitting is recorded together with its sender instead of ending the test process.
        environment.terminate = [this](QAction* sender) { terminations.push_back(sender); };
        if (fill) fill(environment);
        window = VL4MainWindowController::create(std::move(environment));
        return window;
    }
    // Makes a whole disk of about 500 GB that cannot be mounted itself. Without a label the name
    // is derived from the device, so "sda" becomes "Drive sda". The two flags are added to those
    // the record already has.
    std::shared_ptr<KTMedia> disk(const std::string& name, const std::string& label = {})
    {
        return media_test::makeMedia(name, table, [&](KTMediaFields& f) {
            f.e_ioregName = label.empty() ? "Drive " + name : label;
            f.e_size = 500107862016ull;
            f.e_attributeFlags |= KTMediaFlagMask(KTMediaFlag::wholeDisk, KTMediaFlag::notMountable);
        });
    }
    std::string folder(const std::string& name)
    {
        const std::string path = dir.file(name);
        std::filesystem::create_directories(path);
        return path;
    }
    // Pages of files are looked up by a file URL, so a plain path has to be converted before it
    // can match.
    QVariant urlObject(const std::string& path)
    {
        return VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(path)));
    }
    // The represented object of every page, as text, in page order.
    std::vector<std::string> pageObjects() const
    {
        std::vector<std::string> out;
        // A page without a displayable object yields "unknown". For such a page the raw text of
        // the object is taken instead, which is how the markers of the two fixed pages become
        // visible to the tests.
        for (const auto& page : window->presentationManager()->allPresentations())
            out.push_back(VLObjectDisplayName(page->representedObject()) == "unknown"
                              ? page->representedObject().toString().toStdString()
                              : VLObjectDisplayName(page->representedObject()));
        return out;
    }
    void settle()
    {
        // Qt events and the main queue can each post work to the other, so one pass over both may
        // leave something behind. Four rounds let such chains run out without waiting for real
        // time.
        for (int i = 0; i < 4; ++i) {
            QApplication::processEvents();
            runMainFor(std::chrono::milliseconds(0));
        }
    }

    // Members are destroyed in reverse order. The window is declared last so that, even without
    // TearDown, it would go before the menu whose bar it was given and before the items and
    // defaults.
    velmora_test::ScratchDir dir{"main-window"};
    std::shared_ptr<KTMediaTable> table = KTMediaTable::create();
    std::shared_ptr<AnsweringPresenter> presenter = std::make_shared<AnsweringPresenter>();
    std::shared_ptr<ns::AlertPresenter> previousPresenter;
    std::shared_ptr<ns::UserDefaults> defaults;
    std::shared_ptr<VLFSItemManager> items;
    velmora::VLMainMenu menu;
    std::vector<QAction*> terminations;
    std::shared_ptr<VL4MainWindowController> window;
};

TEST_F(MainWindow, StartsOnTheOverviewTitledVelmoraWithItsMenus)
{
    make();
    QMainWindow* w = window->mainWindow();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->windowTitle(), "Velmora");
    EXPECT_EQ(w->accessibleName(), "Velmora");
    // These two pages are fixed: the overview at index 0 and the monitor at index 1. Other tests
    // rely on those positions and count disk and file pages from index 2.
    EXPECT_EQ(pageObjects(), (std::vector<std::string>{velmora::kVLMainPageMarker, velmora::kVLMonitorPageMarker}));
    EXPECT_EQ(window->currentPresentation(), window->presentationManager()->allPresentations().front());
    EXPECT_EQ(window->currentPresentation()->view()->parentWidget(), window->rootView());
    EXPECT_FALSE(window->knownDisks().has_value()) << "no disks known before the first list";
    ASSERT_TRUE(window->fullScreenAction());
    EXPECT_EQ(window->fullScreenAction()->shortcut(), QKeySequence(Qt::Key_F11));
    // The window's menus go before Help; History comes from the page history.
    QStringList titles;
    for (QAction* a : menu.menuBar()->actions()) titles << a->text();
    EXPECT_EQ(titles.indexOf("Help"), titles.size() - 1) << titles.join(",").toStdString();
    for (const char* title : {"File", "View", "Window", "History"}) EXPECT_TRUE(titles.contains(title)) << title;
    EXPECT_TRUE(window->openRecentMenu());

    // A limited system has no full screen.
    window.reset();
    VLToolPresentationHistoryManager::resetSharedPresentationHistory();
    // The override reaches the environment after make() has set its own value, so this window sees
    // a limited system.
    make([](auto& e) { e.limitedSystem = [] { return true; }; });
    EXPECT_EQ(window->fullScreenAction(), nullptr);
}

TEST_F(MainWindow, PagesFollowTheDisksAndTheKnownDisksAreAnnounced)
{
    make();
    std::vector<std::size_t> announced;
    // The notification carries the new disk list as its object. Keeping just the sizes is enough
    // to tell both how often it was sent and for which list: 3, 3 and finally 2.
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        VL4UIControllerDidUpdateKnownDisksNotification, nullptr, nullptr,
        [&](const ns::Notification& n) { announced.push_back(n.objectAs<KTMediaList>()->size()); });
    auto sdb = disk("sdb"), sda = disk("sda"), nvme = disk("nvme0n1");
    window->setDevices({sdb, nvme, sda});
    // Added disks get their pages in the disks' own order, after the two
    // fixed pages.
    const auto pages = window->presentationManager()->allPresentations();
    ASSERT_EQ(pages.size(), 5u);
    std::vector<std::string> names;
    for (std::size_t i = 2; i < pages.size(); ++i) names.push_back(VLMediaOfObject(pages[i]->representedObject())->bsdName());
    // The oracle: the disks' own comparison.
    KTMediaList byCompare = {sdb, nvme, sda};
    std::sort(byCompare.begin(), byCompare.end(), [](const auto& a, const auto& b) { return a->compare(*b) < 0; });
    std::vector<std::string> expected;
    for (const auto& m : byCompare) expected.push_back(m->bsdName());
    EXPECT_EQ(names, expected);

    // The same disks again change no page but are announced again.
    window->setDevices({sda, sdb, nvme});
    // The comparison is by pointer, so it also proves that the pages were kept and not rebuilt,
    // although the disks came in another order.
    EXPECT_EQ(window->presentationManager()->allPresentations(), pages);
    EXPECT_EQ(announced, (std::vector<std::size_t>{3, 3}));

    // The current disk page goes with its disk: another page is current and
    // on screen.
    auto sdbPage = window->presentationWithObject(VLRepresentedObject(sdb));
    ASSERT_TRUE(sdbPage);
    window->presentationManager()->setCurrent(sdbPage);
    EXPECT_EQ(window->currentPresentation(), sdbPage);
    window->setDevices({sda, nvme});
    // Two fixed pages and two remaining disks make four.
    EXPECT_EQ(window->presentationManager()->count(), 4u);
    EXPECT_FALSE(sdbPage->representedObject().isValid()) << "a removed page forgets its disk";
    auto current = window->currentPresentation();
    ASSERT_TRUE(current);
    EXPECT_NE(current, sdbPage);
    // The window and the presentation manager each report a current page, and they must agree
    // after a removal. The checks that follow make sure that the replacement is really shown, not
    // just recorded.
    EXPECT_EQ(current, window->presentationManager()->current());
    EXPECT_EQ(current->view()->parentWidget(), window->rootView());
    EXPECT_TRUE(current->view()->isVisibleTo(window->rootView()));
    EXPECT_EQ(announced.back(), 2u);
    // The observer writes into a local vector, so it has to be gone before that vector is.
    ns::NotificationCenter::defaultCenter().removeObserver(token);
}

// The tree is sdc, then sdc1, then sdc1s1, and sdc alone has a page. For sdc1 the parent answers.
// The parent of sdc1s1 has no page, so the search goes on to the progenitor sdc. sdz1 is linked to
// nothing and finds no page.
TEST_F(MainWindow, APageOfAMediumIsItsParentsElseItsProgenitorsElseNone)
{
    make();
    auto whole = disk("sdc");
    auto part = media_test::makeMedia("sdc1", table);
    media_test::link(whole, part);
    auto inner = media_test::makeMedia("sdc1s1", table);
    media_test::link(part, inner);
    auto stray = media_test::makeMedia("sdz1", table);
    window->setDevices({whole});
    auto page = window->presentationWithObject(VLRepresentedObject(whole));
    ASSERT_TRUE(page);
    EXPECT_EQ(window->presentationManager()->presentationWithMedia(part), page) << "its parent's";
    EXPECT_EQ(window->presentationManager()->presentationWithMedia(inner), page) << "its progenitor's";
    EXPECT_EQ(window->presentationManager()->presentationWithMedia(stray), nullptr);
}

TEST_F(MainWindow, ABurstOfFileItemsMakesOnlyTheFirstPageCurrentAndAllGetPages)
{
    make();
    const std::string a = folder("Photos"), b = folder("Music"), c = folder("Letters");
    // Adding the pages happens inside this call, which gives 2 + 3 = 5 pages, but making one
    // current is left to the main queue. That delay is what lets a burst count as one event and
    // choose its first item.
    window->openFiles({a, b, c});
    // Before the main queue runs, the pages exist and the overview is current.
    EXPECT_EQ(window->presentationManager()->count(), 5u);
    EXPECT_EQ(window->currentPresentation(), window->presentationManager()->allPresentations().front());
    settle();
    auto first = window->presentationWithObject(urlObject(a));
    ASSERT_TRUE(first);
    EXPECT_EQ(window->currentPresentation(), first);
    for (const auto& path : {b, c}) EXPECT_TRUE(window->presentationWithObject(urlObject(path))) << path;
    // Recent folders, newest first, and the menu lists them.
    EXPECT_EQ(window->recentDocuments(), (std::vector<std::string>{c, b, a}));
    QStringList recent;
    // Entries that carry no path in their data are not recent documents and are left out of the
    // comparison.
    for (QAction* item : window->openRecentMenu()->actions())
        if (!item->data().toString().isEmpty()) recent << item->data().toString();
    EXPECT_EQ(recent, (QStringList{QString::fromStdString(c), QString::fromStdString(b), QString::fromStdString(a)}));
    // A later item alone becomes current as well.
    const std::string d = folder("Later");
    window->openFiles({d});
    settle();
    EXPECT_EQ(window->currentPresentation(), window->presentationWithObject(urlObject(d)));
    // A removed item loses its page.
    items->removeItem(QUrl::fromLocalFile(QString::fromStdString(b)).toString().toStdString());
    EXPECT_FALSE(window->presentationWithObject(urlObject(b)));
}

TEST_F(MainWindow, ToolSelectionsByMarkerAndByPath)
{
    make();
    const std::string photos = folder("Photos");
    window->openFiles({photos});
    settle();
    auto photosPage = window->presentationWithObject(urlObject(photos));
    ASSERT_TRUE(photosPage);
    auto overview = window->presentationManager()->allPresentations()[0];
    auto monitor = window->presentationManager()->allPresentations()[1];
    // Any registered tool will do here; the test needs at least one to be registered.
    const std::string tool = *VLToolRegistry::allTools().begin();

    struct Case {
        std::vector<std::string> items;
        std::shared_ptr<VLPresentationController> current;
    };
    const std::string missing = dir.file("no-such-item");
    // The cases run in this order on one window, and the order matters. The last two must change
    // nothing, so they expect the photos page that the third case made current.
    const std::vector<Case> cases = {
        {{velmora::kVLMonitorPageMarker, photos}, monitor},
        {{velmora::kVLMainPageMarker}, overview},
        {{photos}, photosPage},
        {{}, photosPage},          // refused: no items
        {{missing}, photosPage},   // no page: nothing changes
    };
    for (const auto& c : cases) {
        window->selectToolWithID(tool, c.items, true);
        EXPECT_EQ(window->currentPresentation(), c.current) << (c.items.empty() ? "(none)" : c.items.front());
    }
    // The marker ignores the tool: the monitor page was never asked for one,
    // while the path selection set the tool on the file page.
    auto* tools = dynamic_cast<VLToolPresentationController*>(photosPage.get());
    ASSERT_TRUE(tools);
    window->selectToolWithID(tool, std::vector<std::string>{photos}, false);
    settle();
    EXPECT_EQ(tools->selectedTool().value_or(""), tool);
}

// A selection that comes with the launch, before the disk model has listed
// its drive (the agent's "Open Velmora" on a notification), is made once
// the drive's page comes; a later selection takes its place.
TEST_F(MainWindow, ASelectionOfADriveNotListedYetIsMadeWhenItsPageComes)
{
    make();
    auto sda = disk("sda"), sdb = disk("sdb"), sdc = disk("sdc");
    auto overview = window->presentationManager()->allPresentations()[0];
    // A tool the page of such a drive offers: one that a selection on a
    // listed drive selects.
    auto probe = disk("sdz");
    // A throwaway drive serves to find a suitable tool, because a registered tool need not be
    // offered for a drive. The loop selects one after the other and takes the first that the page
    // really reports as selected.
    window->setDevices({probe});
    auto* probeTools = dynamic_cast<VLToolPresentationController*>(
        window->presentationWithObject(VLRepresentedObject(probe)).get());
    ASSERT_TRUE(probeTools);
    std::string tool;
    for (const auto& candidate : VLToolRegistry::allTools()) {
        window->selectToolWithID(candidate, probe, false);
        settle();
        if (probeTools->selectedTool().value_or("") == candidate) {
            tool = candidate;
            break;
        }
    }
    ASSERT_FALSE(tool.empty()) << "no tool is offered for a drive";
    // The overview is made current before the probe drive goes. Removing a page that is not
    // current leaves the current one alone, so the next steps start from a known page with no
    // drive listed.
    window->presentationManager()->setCurrent(overview);
    window->setDevices({});

    // No page for sdb exists yet, so the request is held. Listing sda must not use it up; listing
    // sdb must, and both the page and the tool have to follow.
    window->selectToolWithID(tool, sdb, false);
    EXPECT_EQ(window->currentPresentation(), overview) << "nothing to select yet";
    window->setDevices({sda});
    EXPECT_EQ(window->currentPresentation(), overview) << "another drive's page is not the one asked for";
    window->setDevices({sda, sdb});
    auto sdbPage = window->presentationWithObject(VLRepresentedObject(sdb));
    ASSERT_TRUE(sdbPage);
    EXPECT_EQ(window->currentPresentation(), sdbPage);
    settle();
    auto* tools = dynamic_cast<VLToolPresentationController*>(sdbPage.get());
    ASSERT_TRUE(tools);
    EXPECT_EQ(tools->selectedTool().value_or(""), tool);

    // Held for sdc, then a selection of a listed drive: sdc's coming
    // later changes nothing.
    window->selectToolWithID(tool, sdc, false);
    auto sdaPage = window->presentationWithObject(VLRepresentedObject(sda));
    window->selectToolWithID(tool, sda, false);
    EXPECT_EQ(window->currentPresentation(), sdaPage);
    // The page of sdc comes last. If the request for it were still held, it would now pull the
    // window away from sda.
    window->setDevices({sda, sdb, sdc});
    EXPECT_EQ(window->currentPresentation(), sdaPage);
}

TEST_F(MainWindow, TheQuitCheckTakesItsTextFromTheFirstQueueWithTasks)
{
    make();
    auto first = disk("sda", "First"), second = disk("sdb", "Second");
    window->setDevices({first, second});
    bool answered = false, quit = false;
    // Resets "answered" before each question, so that a true value can only come from the callback
    // of this one. "quit" keeps its old value until then and means something only once "answered"
    // is set.
    auto ask = [&] {
        answered = false;
        return window->applicationShouldTerminate([&](bool q) {
            answered = true;
            quit = q;
        });
    };
    EXPECT_FALSE(window->isToolRunning());
    EXPECT_EQ(ask(), velmora::VLTerminateReply::now) << "no tasks: quit at once";
    EXPECT_TRUE(presenter->shown.empty());

    // The second drive runs a task, the first only holds a queued one: the
    // first queue decides (text B).
    auto running = VLTask::create<CommandTask>(second);
    running->markTerminateWhenFinished();
    VLMediaTaskController::controllerForMedia(second)->addTaskAndRunNext(running);
    ASSERT_TRUE(runMainUntil([&] { return running->running(); }));
    EXPECT_TRUE(window->isToolRunning()) << "a running task on a known drive";
    auto queued = VLTask::create<CommandTask>(first);
    queued->markTerminateWhenFinished();
    // addTask just queues the task. Nothing starts it until runNextTask is called further down,
    // and this gives the first drive a queue with waiting work only.
    VLMediaTaskController::controllerForMedia(first)->addTask(queued);

    // Checks the premise of the test: the queue of the first drive really is the first one looked
    // at. With another order the texts expected below would prove nothing.
    const auto controllers = VLMediaRules::sharedItemControllersUsingKnownMedia({first, second});
    ASSERT_FALSE(controllers.empty());
    const bool firstQueueIsFirst = controllers.front() == VLMediaTaskController::controllerForMedia(first);
    ASSERT_TRUE(firstQueueIsFirst) << "the known disks' order decides";

    presenter->answer = ns::kAlertFirstButtonReturn;
    EXPECT_EQ(ask(), velmora::VLTerminateReply::later);
    ASSERT_EQ(presenter->shown.size(), 1u);
    EXPECT_EQ(presenter->shown[0].message, "Quit Velmora?");
    // The second drive has a running task at this moment, yet the text speaks of waiting
    // utilities. That shows that the first queue with tasks decides alone and the states of the
    // queues are not combined.
    EXPECT_EQ(presenter->shown[0].informative,
              "Velmora has utilities waiting to run. If you quit, the utilities will be canceled.");
    EXPECT_EQ(presenter->shown[0].buttons, (std::vector<std::string>{"Continue", "Quit"}));
    EXPECT_FALSE(answered) << "the answer waits for the alert";
    presenter->answerPending();
    EXPECT_TRUE(answered);
    EXPECT_FALSE(quit) << "Continue stays";

    // With the first queue's task running too: text A, and Quit quits.
    VLMediaTaskController::controllerForMedia(first)->runNextTask();
    // Starting is not immediate, and the text depends on it: asked before the task runs, the check
    // would still find a waiting one.
    ASSERT_TRUE(runMainUntil([&] { return queued->running(); }));
    presenter->answer = ns::kAlertSecondButtonReturn;
    EXPECT_EQ(ask(), velmora::VLTerminateReply::later);
    // The records of earlier alerts are kept, so the second question is at index 1.
    ASSERT_EQ(presenter->shown.size(), 2u);
    EXPECT_EQ(presenter->shown[1].informative,
              "Velmora has active utilities. If you quit, the utilities will be canceled.");
    presenter->answerPending();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(quit);

    for (auto& t : {running, queued}) t->terminate();
    // The tasks end on the main queue, so it has to run before the window can report that no tool
    // is left.
    runMainUntil([&] { return !window->isToolRunning(); });
    EXPECT_FALSE(window->isToolRunning()) << "no task left on any known drive";
}

TEST_F(MainWindow, ClosingTheWindowAsksAndThenTakesTheQuitPath)
{
    make();
    window->showWindow();
    struct Case {
        long answer;
        bool quits;
    };
    // Both answers are tried on the same window. This works because a refused close leaves it
    // open, whichever button is chosen.
    for (const Case c : {Case{ns::kAlertFirstButtonReturn, false}, Case{ns::kAlertSecondButtonReturn, true}}) {
        presenter->shown.clear();
        terminations.clear();
        presenter->answer = c.answer;
        // QWidget::close() returns false when the close event is ignored. The window takes the
        // event as a request, raises the alert on a later turn, and leaves the quitting to the
        // terminate callback.
        EXPECT_FALSE(window->mainWindow()->close()) << "the window never closes itself";
        EXPECT_TRUE(presenter->shown.empty()) << "asked on a later turn";
        settle();
        ASSERT_EQ(presenter->shown.size(), 1u);
        EXPECT_EQ(presenter->shown[0].message, "Quit Velmora?");
        EXPECT_EQ(presenter->shown[0].informative, "Closing this window will quit Velmora.");
        EXPECT_EQ(presenter->shown[0].buttons, (std::vector<std::string>{"Continue", "Quit"}));
        EXPECT_TRUE(window->mainWindow()->isVisible());
        if (c.quits) {
            // The callback made in make() only records, so the test goes on and the window stays
            // visible even after Quit.
            ASSERT_EQ(terminations.size(), 1u);
            EXPECT_EQ(terminations[0], menu.quitItem()) << "the Quit item is the sender";
        } else {
            EXPECT_TRUE(terminations.empty());
        }
    }
}

TEST_F(MainWindow, DropsTakeLocalFilesOnlyAndOpenThemOneTurnLater)
{
    std::vector<std::vector<std::string>> opened;
    // The opener is replaced by one that records the paths, so what a drop passes on can be
    // checked without any page being made.
    make([&](auto& e) { e.openDroppedFiles = [&](const std::vector<std::string>& paths) { opened.push_back(paths); }; });
    window->showWindow();
    const std::string photos = folder("Photos");
    auto drop = [&](const QList<QUrl>& urls) { return window->performDragOperation(urls); };
    // Neither URL is a local file, so the drop is refused as a whole and nothing is left to open
    // later.
    EXPECT_FALSE(drop({QUrl("https://example.org/file.iso"), QUrl("sftp://host/home")}));
    settle();
    EXPECT_TRUE(opened.empty());

    // One local file is enough for the drop to be accepted. The remote URL is left out, and the
    // opener gets the photos path alone.
    EXPECT_TRUE(drop({QUrl("https://example.org/a"), QUrl::fromLocalFile(QString::fromStdString(photos))}));
    EXPECT_TRUE(opened.empty()) << "opened one turn later";
    settle();
    EXPECT_EQ(opened, (std::vector<std::vector<std::string>>{{photos}}));
}

TEST_F(MainWindow, AnIconPackIsNeverAFileItem)
{
    make();
    // Both are ordinary empty folders, and their names differ just in the extension, so that is
    // what sets the pack apart.
    const std::string pack = folder("Seasons.iconmerepack");
    const std::string plain = folder("Seasons");
    EXPECT_TRUE(VLIsIconPack(pack));
    EXPECT_FALSE(VLIsIconPack(plain));
    window->openFiles({pack, plain});
    // Handing over both at once shows that a pack is passed over without holding up the items next
    // to it.
    EXPECT_EQ(items->allItems(), (std::vector<std::string>{QUrl::fromLocalFile(QString::fromStdString(plain)).toString().toStdString()}));
}

TEST_F(MainWindow, TheFrameAndTheRecentDocumentsStayInTheDefaults)
{
    make();
    // An odd size is chosen so that finding it again later cannot be mistaken for a default.
    window->mainWindow()->setGeometry(40, 50, 1111, 777);
    const std::string notes = dir.file("notes.txt");
    std::ofstream(notes) << "x";
    window->openFiles({notes});
    settle();
    // The first window has to be gone before the stored values are read and the second one is
    // built. Both windows use the same defaults object, which is how the second gets the frame and
    // the recent files.
    window.reset();
    VLToolPresentationHistoryManager::resetSharedPresentationHistory();
    ASSERT_TRUE(defaults->dataForKey(kVLMainWindowFrameKey));
    auto files = defaults->arrayForKey(kVLRecentFilesKey);
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ((*files)[0].stringValue(), notes);

    make();
    // The size alone is compared, not the position the window was given.
    EXPECT_EQ(window->mainWindow()->size(), QSize(1111, 777));
    EXPECT_EQ(window->recentDocuments(), std::vector<std::string>{notes});
    for (QAction* item : window->openRecentMenu()->actions())
        if (item->objectName() == "Clear Menu") item->trigger();
    EXPECT_TRUE(window->recentDocuments().empty());
}

TEST_F(MainWindow, PicturesOfTheWindowWithDrivesOfThreeKindsAndFileItems)
{
    make();
    // The three drives differ in device name, label and size, about 1 TB, 32 GB and 100 MiB, so
    // their pages and rows can be told apart in the pictures.
    auto internal = media_test::makeMedia("nvme0n1", table, [](KTMediaFields& f) {
        f.e_ioregName = "Samsung SSD 980";
        f.e_size = 1000204886016ull;
        f.e_attributeFlags |= KTMediaFlagMask(KTMediaFlag::wholeDisk, KTMediaFlag::notMountable);
    });
    auto usb = media_test::makeMedia("sdb", table, [](KTMediaFields& f) {
        f.e_ioregName = "SanDisk Ultra";
        f.e_size = 32017047552ull;
        f.e_attributeFlags |= KTMediaFlagMask(KTMediaFlag::wholeDisk, KTMediaFlag::notMountable);
    });
    auto loop = media_test::makeMedia("loop0", table, [](KTMediaFields& f) {
        f.e_ioregName = "Disk Image";
        f.e_size = 104857600ull;
        f.e_attributeFlags |= KTMediaFlagMask(KTMediaFlag::wholeDisk, KTMediaFlag::notMountable);
    });
    window->setDevices({internal, usb, loop});
    window->openFiles({folder("Photos"), folder("Projects")});
    settle();
    window->mainWindow()->resize(1200, 760);
    // The test checks that four picture files were written and are not empty; how they look is not
    // compared.
    const auto written = velmora_test::saveScreenshots(*window->mainWindow(), "mainwindow", "main-window");
    EXPECT_EQ(written.size(), 4u);
    for (const auto& file : written) EXPECT_GT(std::filesystem::file_size(file), 0u) << file;
}

// The overview sums every drive's volumes; a volume's figures arrive after
// its drive, and the overview follows them (the oracle: the overview's own
// text for the drives as they are now).
TEST_F(MainWindow, TheOverviewFollowsTheVolumesFiguresAsTheyArrive)
{
    make();
    auto whole = disk("sdd");
    // The volume starts with a size of 0, standing for figures that have not arrived. It is
    // reached through its drive: the window is given the whole disk alone.
    auto volume = media_test::makeMedia("sdd1", table, [](KTMediaFields& f) {
        f.e_fsType = kKTMediaFSTypeExt4;
        f.e_size = 0;
    });
    media_test::link(whole, volume);
    window->setDevices({whole});
    auto overview = std::dynamic_pointer_cast<VLMainPresentation>(window->presentationManager()->allPresentations()[0]);
    ASSERT_TRUE(overview);
    auto status = VLMainPresentation::sharedStatusController();
    const std::string before = status->diskStatsDescription().value_or("");

    // The record is changed without telling the window. The text computed from the drives must now
    // differ from the one shown before, or the comparisons below could pass with an overview that
    // never updates.
    volume->modify([](KTMediaFields& f) { f.e_size = 250059350016ull; });
    const std::string expected = VLMainStatusController::drivesDescription({whole});
    ASSERT_NE(before, expected) << "the figures changed";
    // The two rounds take the two ways in which news arrives: first 250059350016 bytes announced
    // for the volume, then 120034123776 bytes announced for the whole drive. The size changes
    // between them, so text left over from the first round would fail the second.
    for (bool device : {false, true}) {
        SCOPED_TRACE(device ? "device info" : "volume info");
        volume->modify([device](KTMediaFields& f) { f.e_size = device ? 120034123776ull : 250059350016ull; });
        // The expected text is computed after the record has changed and before the window is
        // told, directly from the drive, so it does not depend on the update being tested.
        const std::string now = VLMainStatusController::drivesDescription({whole});
        if (device) window->deviceInfoDidChange(whole);
        else window->volumeInfoDidChange(volume);
        settle();
        EXPECT_EQ(status->diskStatsDescription().value_or(""), now);
    }
}

} // namespace main_window_tests
