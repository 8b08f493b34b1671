// Tool pages among the main window's pages: the factory and its cache per
// disk, tool lists that host a page, the tool presentation's selections and
// chrome, the history with its menu and Alt+Left/Right, and transient pages
// of dropped folders. A selection receiver of the test stands in for the
// main window: it makes the selected page current and selects its tool.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenuBar>
#include <QTest>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "app/presentation/presentation_manager.h"
#include "app/presentation/presentation_view.h"
#include "app/presentation/status_content.h"
#include "app/presentation/status_item_view.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/tool_presentation.h"
#include "app/presentation/tool_presentation_history.h"
#include "app/presentation/tool_presentation_support.h"
#include "app/presentation/tool_view_cache.h"
#include "app/presentation/transient_presentation_manager.h"
#include "app/tool_selection.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/qt/desktop_services.h"
#include "tasks/tool_registry.h"
#include "testing/scratch_dir.h"

namespace {

using namespace toolpage_test;
using namespace std::chrono_literals;

// The test's pages of these tools are scripted ones (Secure Erase and
// Malware Scan work on folders, the Physical Check on disks).
bool registerScriptedPages()
{
    bool all = true;
    // The registration call stands left of `&& all`, so it runs for each tool even after an
    // earlier one has failed; with `all && ...` a first false would skip the other two. kSpeed is
    // left out on purpose of the checks below: a page asked for it is a plain
    // VLToolViewController.
    for (const char* tool : {kPhysicalCheck, kSecureErase, kMalwareScan})
        all = VLToolViewController::registerToolViewControllerClass(
                  tool, [](const std::string& t) { return VLToolViewController::create<ScriptedPage>(t); }) &&
              all;
    return all;
}
// Runs while the program's globals are set up, before any test starts, so a failure can't be
// reported here. The result is kept and SetUp() asserts it for each test.
const bool registered = registerScriptedPages();

// A tool list: a status view whose entries open their tool's page.
class ToolList : public ns::ViewController, public VLToolPresentationSupport {
public:
    // The list stays empty until setRepresentedObject() fills it, since every entry's action needs
    // the object to open its page for.
    explicit ToolList(std::vector<std::string> tools) : tools_(std::move(tools)) {}
    // The cast holds because loadView() below sets a VLStatusView and nothing else; a change of
    // the view's class there must be followed here.
    VLStatusView* statusViewForToolPages() override { return static_cast<VLStatusView*>(view()); }
    void setRepresentedObject(const QVariant& object) override
    {
        // The base class takes the object first: fill() reads it back through representedObject()
        // and would otherwise build entries for the previous object.
        ns::ViewController::setRepresentedObject(object);
        fill();
    }
    // Replaces the whole content with one entry per tool, in the order of tools_. Each entry
    // carries the tool's id, its registered name as the text, and an action that fetches the
    // tool's page from the factory and hosts it in this list.
    void fill()
    {
        QVariantList content;
        for (const auto& tool : tools_) {
            QVariantMap entry;
            entry[QStringLiteral("ID")] = QString::fromStdString(tool);
            entry[QString::fromLatin1(VLContentStringValueKey)] = QString::fromStdString(VLToolRegistry::nameOfTool(tool));
            // Copied into the action below by value, like the tool's id, because the loop's
            // variables are gone when the action runs. An entry therefore opens its page for the
            // object the list had when it was filled, and a new object needs a new fill(). The
            // list itself is captured as a bare pointer, so it has to outlive the actions.
            const QVariant object = representedObject();
            entry[QString::fromLatin1(VLContentActionKey)] = VLStatusItemBlock::make([this, tool, object](VLStatusItemView*) {
                setSelectedContentController(VLToolViewController::controllerWithToolID(tool, object));
            });
            content << entry;
        }
        statusViewForToolPages()->setContent(content);
    }

protected:
    void loadView() override
    {
        auto* view = new VLStatusView(QRect(0, 0, 900, 600));
        view->setItemContentViewReplacesSelectionView(true);
        view->setItemPrototype(new VLStatusItemView);
        view->setPrepareItemHandler(VLStatusViewStandardPrepareItemHandler);
        // The tests count on a page having no tool until they select one: a plain visit of P has
        // to give the history entry "P", not "P" with the first tool of its list.
        view->setAutoSelectsFirstItem(false);
        setView(view);
    }

private:
    // Tool ids in the order of the entries; a tool that isn't among them has no entry to select.
    std::vector<std::string> tools_;
};

class TestToolPresentation : public VLToolPresentation {
public:
    std::string name() const override { return "TestToolPresentation"; }
};

// A page whose item is another than its object: a drive page's item is
// the volume chosen on it.
class DrivePresentation : public TestToolPresentation {
public:
    QVariant representedItem() const override { return itemSet ? item : representedObject(); }
    // From this call on the item is the given value, even an invalid one. A test passes QVariant()
    // to take the item away, so that the page has nothing its tools could work on.
    void setItem(const QVariant& value)
    {
        item = value;
        itemSet = true;
    }
    QVariant item;
    // Kept apart from the item's own validity: an invalid item that was set must stay invalid,
    // while an item never set falls back to the represented object.
    bool itemSet = false;
};

// A page titled title with a list of tools, for the object.
template <class Page = TestToolPresentation>
std::shared_ptr<Page> makePage(const QString& title, const QVariant& object,
                               std::vector<std::string> tools = {kSecureErase, kMalwareScan, kSpeed})
{
    // Assembles by hand what a nib would deliver. The chrome, the status controller and the object
    // are all in place before awakeFromNib() is called as the last step. The page is not yet known
    // to any manager; that is up to the caller.
    auto page = std::make_shared<Page>();
    auto* chrome = new VLPresentationView(QRect(0, 0, 1000, 700), KTUITheme::currentTheme());
    chrome->setTitle(title);
    page->setView(chrome);
    auto list = std::make_shared<ToolList>(std::move(tools));
    page->setStatusController(list);
    chrome->setContentView(list->view());
    page->setRepresentedObject(object);
    // The list gets the same object as the page by a call of its own, because its entries carry
    // their own copy of it. With different objects, selecting a tool would open a page for
    // something other than what the page shows.
    list->setRepresentedObject(object);
    page->awakeFromNib();
    return page;
}

// Joins a presentation manager, the history and a real window as the application does. A change of
// the current page goes through the change handler, which swaps the views in the window. A history
// step takes the longer way: it posts a selection, the observer logs it and showSelection() makes
// the page current and selects the tool. Since that happens in later turns of the event loop,
// tests wait with settle() or runUntil() before they look at the outcome.
class Pages : public vltest::TaskTest {
protected:
    void SetUp() override
    {
        vltest::TaskTest::SetUp();
        ASSERT_TRUE(registered);
        velmora_test::testApplication();
        defaults()->setObject(kVLHideAllInlineToolHelpKey, true);
        // The cache is shared by the whole process. A page left by an earlier test would come back
        // from the factory and upset the counts of keys, so the cache is emptied here and again in
        // TearDown().
        VLToolViewCache::sharedCache(true)->removeAllViews();
        window.window.resize(1000, 760);
        menuBar = new QMenuBar(&window.window);
        // The menus have to exist before the history manager is made below, as it places its own
        // menu among them. The tags go with the titles in ascending order, Help having the
        // highest.
        addMenu("Velmora", 100);
        view = addMenu("View", 200);
        addMenu("Go", 300);
        addMenu("Window", 400);
        addMenu("Help", 9900);
        pages = std::make_shared<VLPresentationManager>();
        // The outgoing view is hidden and taken out of the window before the new one is placed, so
        // the window holds one page at a time and doesn't own the view of a page that isn't
        // showing. isViewLoaded() comes first because asking for the view of a page that never
        // showed could create it just to hide it. Either page may be null, as at the first change
        // or when no page is left.
        pages->setChangeHandler([this](const VLPresentationManager::Page& previous,
                                       const VLPresentationManager::Page& current) {
            if (previous && previous->isViewLoaded()) {
                previous->view()->hide();
                previous->view()->setParent(nullptr);
            }
            if (current) window.place(current->view());
        });
        history = VLToolPresentationHistoryManager::sharedPresentationHistoryWithPresentationManager(pages, menuBar);
        // No sender is named, so selections from everywhere arrive: those of the history and those
        // of the transient pages. The log is written before the selection is carried out, so it
        // holds selections that find no page as well.
        selections = ns::NotificationCenter::defaultCenter().addObserver(
            velmora::kVLSelectToolNotification, nullptr, nullptr, [this](const ns::Notification& n) {
                received.push_back(n.userInfo());
                showSelection(n.userInfo());
            });
    }
    void TearDown() override
    {
        // The observer goes first, since its callback uses this fixture and a late selection must
        // not reach it while it is taken apart.
        ns::NotificationCenter::defaultCenter().removeObserver(selections);
        // The handlers are static to the class and those of TransientPages capture the fixture, so
        // they must not outlast the test.
        VLTransientPresentationManager::setURLOpener(nullptr);
        VLTransientPresentationManager::setURLRemover(nullptr);
        // The fixture's reference goes before the shared one, so that no history is left here to
        // follow the removal of the pages below. The next SetUp() then gets a history for its own
        // manager and menu bar.
        history.reset();
        VLToolPresentationHistoryManager::resetSharedPresentationHistory();
        for (const auto& p : pages->allPresentations()) pages->removePresentation(p);
        VLToolViewCache::sharedCache(true)->removeAllViews();
        // Work that the removals have queued runs now, while the window and the managers still
        // exist, not in the next test.
        settle();
        vltest::TaskTest::TearDown();
    }
    // The tag is a dynamic property of the menu's action, not of the menu; the test that builds a
    // second menu bar sets it in the same place.
    QMenu* addMenu(const char* title, int tag)
    {
        QMenu* menu = menuBar->addMenu(QString::fromLatin1(title));
        menu->menuAction()->setProperty("tag", tag);
        return menu;
    }
    // The main window's part: the page of the selection's object becomes
    // current and gets the tool.
    void showSelection(const ns::Dict& selection)
    {
        // Stays invalid when the selection names no path.
        QVariant object;
        if (auto path = selection.string(velmora::kVLSelectionPathKey))
            object = VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(*path)));
        for (const auto& p : pages->allPresentations()) {
            // Pages are found by their object, not by title or pointer. If none matches, as after
            // the page's removal, the loop runs out and the selection has no effect: the current
            // page stays.
            if (!VLObjectsEqual(p->representedObject(), object)) continue;
            pages->setCurrent(p);
            // The page is current before it gets the tool, the same order as in visit(). A
            // selection without a tool becomes the empty id, which clears the page's tool, so a
            // step to the entry "P" also undoes a tool chosen on P later.
            if (auto* tools = dynamic_cast<VLToolPresentationController*>(p.get()))
                tools->setSelectedTool(selection.string(velmora::kVLSelectionToolKey).value_or(""));
            return;
        }
    }
    QVariant folder(const std::string& name)
    {
        const std::string path = dir.path() + "/" + name;
        // The directory is really made, because the tools are offered a folder that exists. Asking
        // twice for one name does no harm: an existing directory is left as it is and the same
        // path results.
        std::filesystem::create_directories(path);
        return VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(path)));
    }
    // Adds the page without showing it, so it has no entry in the history yet. The name serves as
    // both folder and title, and the title is what entries() and the menu report.
    std::shared_ptr<TestToolPresentation> addPage(const std::string& name)
    {
        auto page = makePage(QString::fromStdString(name), folder(name));
        pages->addPresentation(page);
        return page;
    }
    // Visits the page, with tool selected when one is given, as a user does
    // it: the page first, then the tool on it.
    void visit(const std::shared_ptr<TestToolPresentation>& page, const std::string& tool = {})
    {
        pages->setCurrent(page);
        // The tool is selected after the page has become current, which makes it a change of its
        // own for the history. A test that wants a single entry for page and tool selects the tool
        // before the visit instead.
        if (!tool.empty()) {
            page->setSelectedTool(tool);
            EXPECT_TRUE(runUntil([&] { return page->selectedTool() == tool; }, std::chrono::seconds(2)));
        }
        settle();
    }
    // Pages P, Q and R; P and Q visited, then a back step from Q towards P
    // that has not arrived yet.
    std::tuple<std::shared_ptr<TestToolPresentation>, std::shared_ptr<TestToolPresentation>,
               std::shared_ptr<TestToolPresentation>>
    backFromQToP()
    {
        // R is added but not visited, so the history is Q, P and the step goes from index 0 to
        // index 1. No event loop runs after goBack(), which is why the caller still finds the step
        // under way and can interfere with it.
        auto p = addPage("P");
        auto q = addPage("Q");
        auto r = addPage("R");
        visit(p);
        visit(q);
        history->goBack(history->backItem());
        return {p, q, r};
    }
    std::vector<std::string> menuTitles()
    {
        std::vector<std::string> out;
        // Titles in the menu's order, to be compared with the history's order from newest to
        // oldest.
        for (QAction* a : history->entryItems()) out.push_back(a->text().toStdString());
        return out;
    }
    // Gives "P" for a page without a tool and "P:Malware Scan" for one with a tool, the form that
    // the expectations below use. The index must be within the history; at() throws otherwise.
    std::string entryOf(std::size_t i)
    {
        const auto& e = history->history().at(i);
        // Remains when no page of the manager has the entry's address, so an entry that outlived
        // its page shows up as "?" in a comparison instead of being followed through a stale
        // pointer.
        std::string name = "?";
        for (const auto& p : pages->allPresentations())
            if (p.get() == e.page) name = p->presentationView()->title().toStdString();
        return name + (e.toolID.empty() ? "" : ":" + VLToolRegistry::nameOfTool(e.toolID));
    }
    std::vector<std::string> entries()
    {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < history->history().size(); ++i) out.push_back(entryOf(i));
        return out;
    }

    // Declared first and so destroyed last, after the history and the manager. It is also the Qt
    // parent of the menu bar, which in turn owns its menus, so the bare pointers below need no
    // deletion.
    PageWindow window;
    QMenuBar* menuBar = nullptr;
    QMenu* view = nullptr;
    std::shared_ptr<VLPresentationManager> pages;
    std::shared_ptr<VLToolPresentationHistoryManager> history;
    // Must be given back in TearDown(), as the callback behind it captures the fixture.
    ns::NotificationCenter::ObserverToken selections;
    // The contents of the selections in order of arrival; back() is the one of the latest step.
    std::vector<ns::Dict> received;
    velmora_test::ScratchDir dir{"toolpages"};
};

// --- the factory and cache ------------------------------------------------------------------------

TEST_F(Pages, OnePageServesEveryVolumeOfADiskWhileIdle)
{
    media_test::NoHomeOrApplicationVolume noHome;
    auto disk = KTMedia::initWithDeviceName("velmoratest1", {});
    auto a = KTMedia::initWithDeviceName("velmoratest1p1", {});
    auto b = KTMedia::initWithDeviceName("velmoratest1p2", {});
    // The links decide the outcome of this test: through them both volumes lead to the same disk,
    // and the disk is what the cache uses as its key.
    media_test::link(disk, a);
    media_test::link(disk, b);
    auto first = VLToolViewController::controllerWithToolID(kPhysicalCheck, VLRepresentedObject(a));
    ASSERT_TRUE(dynamic_cast<ScriptedPage*>(first.get())) << "the tool's registered class";
    auto second = VLToolViewController::controllerWithToolID(kPhysicalCheck, VLRepresentedObject(b));
    EXPECT_EQ(first, second) << "one page per tool and disk";
    // The idle page was moved from the first volume to the second. The next lookup asks for the
    // first volume again and still finds it, since both requests come down to the disk; hence two
    // requests and a single key.
    EXPECT_EQ(second->mediaObject(), b);
    EXPECT_EQ(VLToolViewController::activeControllerForToolID(kPhysicalCheck, VLRepresentedObject(a)), first);
    EXPECT_EQ(VLToolViewCache::sharedCache()->keys().size(), 1u);
    EXPECT_EQ(VLMediaOfObject(VLToolViewCache::sharedCache()->keys()[0]), disk);

    // Another tool, another page; an unlisted tool gets the base class.
    auto speed = VLToolViewController::controllerWithToolID(kSpeed, VLRepresentedObject(a));
    EXPECT_NE(speed, first);
    EXPECT_EQ(speed->className(), "VLToolViewController");
    // Without an object the page is neither given one nor cached.
    auto loose = VLToolViewController::controllerWithToolID(kPhysicalCheck, QVariant());
    EXPECT_NE(loose, first);
    EXPECT_FALSE(loose->representedObject().isValid());
}

TEST_F(Pages, ABusyPageKeepsItsVolumeAndAnotherVolumeGetsAPageOfItsOwnThatQueuesBehindIt)
{
    media_test::NoHomeOrApplicationVolume noHome;
    auto disk = KTMedia::initWithDeviceName("velmoratest2", {});
    auto a = KTMedia::initWithDeviceName("velmoratest2p1", {});
    auto b = KTMedia::initWithDeviceName("velmoratest2p2", {});
    media_test::link(disk, a);
    media_test::link(disk, b);
    // The static cast relies on registerScriptedPages() having named ScriptedPage as this tool's
    // class. For kSpeed it would be wrong.
    auto busy = std::static_pointer_cast<ScriptedPage>(
        VLToolViewController::controllerWithToolID(kPhysicalCheck, VLRepresentedObject(a)));
    window.show(busy->view());
    busy->runTool();
    ASSERT_TRUE(runUntil([&] { return busy->running(); }));

    auto other = std::static_pointer_cast<ScriptedPage>(
        VLToolViewController::controllerWithToolID(kPhysicalCheck, VLRepresentedObject(b)));
    // A busy page can't be moved to another volume as an idle one is, so the factory makes a
    // second page. The lookup for the second volume still returns the busy page, which means that
    // the new one is not in the cache and is held by this test's pointer.
    ASSERT_NE(other, busy);
    EXPECT_EQ(other->mediaObject(), b) << "no empty page: it shows the volume asked for";
    EXPECT_EQ(busy->mediaObject(), a);
    EXPECT_EQ(VLToolViewController::activeControllerForToolID(kPhysicalCheck, VLRepresentedObject(b)), busy)
        << "the busy page stays the disk's cached page";
    EXPECT_EQ(VLToolViewController::controllerWithToolID(kPhysicalCheck, VLRepresentedObject(a)), busy);
    EXPECT_TRUE(busy->running()) << "asking again changes nothing of its work";

    // Its run waits for the busy one on the disk's controller.
    other->view()->setParent(&window.window);
    // Both pages now have work for one disk. The second is busy() as soon as it is queued but not
    // running(), and the daemon has seen a single start. A scripted task ends when the test calls
    // endAsyncCommand(), so the first has to be ended by hand before the count can reach 2.
    other->runTool();
    settle();
    EXPECT_TRUE(other->busy());
    EXPECT_EQ(daemon->starts.size(), 1u);
    busy->task->endAsyncCommand(ns::Dict{});
    ASSERT_TRUE(runUntil([&] { return other->running(); }));
    EXPECT_EQ(daemon->starts.size(), 2u);
    other->task->endAsyncCommand(ns::Dict{});
    ASSERT_TRUE(runUntil([&] { return !other->busy(); }));
}

TEST_F(Pages, DisksThatLeaveTakeTheirPagesAlongButFilesStay)
{
    media_test::NoHomeOrApplicationVolume noHome;
    auto gone = KTMedia::initWithDeviceName("velmoratest3", {});
    auto kept = KTMedia::initWithDeviceName("velmoratest4", {});
    auto url = folder("stays");
    // The returned pages are dropped at once: that they can be found below shows that the cache
    // keeps them alive by itself.
    VLToolViewController::controllerWithToolID(kPhysicalCheck, VLRepresentedObject(gone));
    VLToolViewController::controllerWithToolID(kPhysicalCheck, VLRepresentedObject(kept));
    VLToolViewController::controllerWithToolID(kPhysicalCheck, url);
    // The notification carries the full list of disks still present, not the ones that left. A
    // cached disk missing from it loses its page: first the one not listed, then, with the empty
    // list further down, the other one too.
    ns::NotificationCenter::defaultCenter().post(VL4UIControllerDidUpdateKnownDisksNotification,
                                                 std::make_shared<VLKnownDisks>(VLKnownDisks{kept}));
    EXPECT_FALSE(VLToolViewController::activeControllerForToolID(kPhysicalCheck, VLRepresentedObject(gone)));
    EXPECT_TRUE(VLToolViewController::activeControllerForToolID(kPhysicalCheck, VLRepresentedObject(kept)));
    EXPECT_TRUE(VLToolViewController::activeControllerForToolID(kPhysicalCheck, url));
    ns::NotificationCenter::defaultCenter().post(VL4UIControllerDidUpdateKnownDisksNotification,
                                                 std::make_shared<VLKnownDisks>());
    EXPECT_FALSE(VLToolViewController::activeControllerForToolID(kPhysicalCheck, VLRepresentedObject(kept)));
    EXPECT_TRUE(VLToolViewController::activeControllerForToolID(kPhysicalCheck, url)) << "files are never evicted";
}

// --- hosting ---------------------------------------------------------------------------------------

TEST_F(Pages, AToolListLetsGoOfAPageBeforeItShowsTheNext)
{
    auto list = std::make_shared<ToolList>(std::vector<std::string>{kPhysicalCheck, kSpeed});
    window.show(list->view());
    const QVariant object = folder("hosted");
    auto a = VLToolViewController::controllerWithToolID(kPhysicalCheck, object);
    auto b = VLToolViewController::controllerWithToolID(kSpeed, object);
    // Called directly, without entries or a click, so what is tested is the hosting alone. The
    // cleanup token stands for the list's observation of the page it hosts: set while the page is
    // hosted, empty once it is let go.
    list->setSelectedContentController(a);
    EXPECT_EQ(list->selectedContentController(), a);
    EXPECT_EQ(list->statusViewForToolPages()->itemContentView(), a->view());
    EXPECT_TRUE(a->cleanupToken());
    list->setSelectedContentController(b);
    EXPECT_EQ(list->selectedContentController(), b);
    EXPECT_FALSE(a->cleanupToken()) << "A's observation went before B was recorded";
    EXPECT_TRUE(b->cleanupToken());
    // Letting go without another page: the record stays until the content
    // changes.
    list->setSelectedContentController(nullptr);
    // The observation ends at once although the record and the view on screen are still those of
    // B.
    EXPECT_FALSE(b->cleanupToken());
    EXPECT_EQ(list->selectedContentController(), b);
    EXPECT_EQ(list->statusViewForToolPages()->itemContentView(), b->view());
}

// --- the tool presentation -------------------------------------------------------------------------

TEST_F(Pages, SelectingAndRunningAToolShowsItsPageAndRunsIt)
{
    auto page = addPage("Docs");
    visit(page);
    page->selectAndRunTool(kMalwareScan, page->representedObject());
    // The page appears some turns of the event loop after the call, and the tool's run starts
    // later still, hence two separate waits.
    ASSERT_TRUE(runUntil([&] { return page->selectedToolPage() != nullptr; }));
    EXPECT_EQ(page->selectedTool(), std::optional<std::string>(kMalwareScan));
    auto tool = std::static_pointer_cast<ScriptedPage>(page->selectedToolPage());
    ASSERT_TRUE(runUntil([&] { return tool->running(); }));
    EXPECT_EQ(tool->starts, 1);
    tool->task->endAsyncCommand(ns::Dict{});
    ASSERT_TRUE(runUntil([&] { return !tool->busy(); }));

    // The empty tool clears the selection; a tool not in the list changes
    // nothing.
    page->setSelectedTool(kFindDuplicates);
    // A refused selection gives nothing to wait for, so the queued work is run off and the old
    // tool must still be there.
    settle();
    EXPECT_EQ(page->selectedTool(), std::optional<std::string>(kMalwareScan));
    page->setSelectedTool("");
    settle();
    EXPECT_FALSE(page->selectedTool());
}

TEST_F(Pages, AToolThatCannotWorkOnTheItemIsNotSelected)
{
    auto page = makePage("Text", folder("notes"), {kMalwareScan, kSpeed});
    pages->addPresentation(page);
    visit(page);
    int beeps = 0;
    // The beeper is global and this one refers to a local counter. It is put back before the
    // checks, because a failed ASSERT leaves the test at once and would leave the beeper pointing
    // to a variable that is gone.
    auto previous = ns::setBeeper([&] { ++beeps; });
    std::vector<ns::Dict> refused;
    // Limited to this page as the sender, so refusals of other pages don't count.
    const auto token = ns::NotificationCenter::defaultCenter().addObserver(
        VLToolPresentationControllerDidNotSelectTool, page.get(), nullptr,
        [&](const ns::Notification& n) { refused.push_back(n.userInfo()); });
    // A folder is no drive: the speed test refuses it.
    page->selectAndRunTool(kSpeed, page->representedObject());
    settle();
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    ns::setBeeper(previous);
    EXPECT_EQ(beeps, 1);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].string("toolID"), std::string(kSpeed));
    EXPECT_FALSE(page->selectedTool());
}

TEST_F(Pages, ADiskWithOneVolumeStandsInForItsVolumeWhenTheToolWorksOnDisksOnly)
{
    constexpr char kRepartition[] = "DDF0E6EA-F6C7-4FD5-BAD0-239712A64903";
    media_test::NoHomeOrApplicationVolume noHome;
    // A writable medium with a partition scheme as its content, in contrast to the volumes below,
    // which have a file system. The registry has to tell the two apart; the assertions in the loop
    // make sure that it does before the page is tried.
    auto makeDisk = [](const std::string& name) {
        return media_test::makeMedia(name, nullptr, [](KTMediaFields& f) {
            f.e_media.set("Content", "GUID_partition_scheme");
            f.set(KTMediaFlag::mediaWritable, true);
        });
    };
    auto makeVolume = [](const std::string& name) {
        return media_test::makeMedia(name, nullptr, [](KTMediaFields& f) {
            f.e_fsType = kKTMediaFSTypeExt4;
            f.set(KTMediaFlag::mediaWritable, true);
            f.set(KTMediaFlag::volumeWritable, true);
        });
    };
    struct Case {
        const char* name;
        int volumes;
        bool selected;
    } cases[] = {
        {"one volume: the disk stands in", 1, true},
        {"two volumes: the volume alone decides", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives velmoratest21 with one volume and velmoratest22 with two, so the cases share no
        // device name and no cached page.
        const std::string diskName = "velmoratest" + std::to_string(20 + c.volumes);
        auto disk = makeDisk(diskName);
        std::vector<std::shared_ptr<KTMedia>> volumes;
        for (int i = 1; i <= c.volumes; ++i) {
            volumes.push_back(makeVolume(diskName + "p" + std::to_string(i)));
            media_test::link(disk, volumes.back());
        }
        // Preconditions of the case. If a volume weren't counted, or if the tool took a volume
        // directly, the selection below would succeed or fail for a reason that has nothing to do
        // with the number of volumes.
        ASSERT_EQ(disk->userAccessibleVolumes().size(), static_cast<std::size_t>(c.volumes));
        ASSERT_FALSE(VLToolRegistry::canToolOperateOnMedia(kRepartition, volumes[0])) << "disks only";
        ASSERT_TRUE(VLToolRegistry::canToolOperateOnMedia(kRepartition, disk));

        auto page = makePage<DrivePresentation>(QString::fromStdString(diskName), VLRepresentedObject(disk),
                                                {kRepartition, kPhysicalCheck});
        // The page's object is the disk, but its item is the first volume, and the tool is first
        // judged by the item. It refuses velmoratest21p1, yet that is the disk's single volume, so
        // the disk is taken instead: selected, no beep. With velmoratest22p1 there is a second
        // volume that the tool would affect as well, so the refusal stands: not selected, one
        // beep.
        page->setItem(VLRepresentedObject(volumes[0]));
        pages->addPresentation(page);
        visit(page);

        int beeps = 0;
        auto previous = ns::setBeeper([&] { ++beeps; });
        page->setSelectedTool(kRepartition);
        settle();
        ns::setBeeper(previous);
        EXPECT_EQ(page->selectedTool() == std::optional<std::string>(kRepartition), c.selected);
        EXPECT_EQ(beeps, c.selected ? 0 : 1);
        // The manager is shared by the cases, so each one takes its page out again.
        pages->removePresentation(page);
    }
}

TEST_F(Pages, TheChromeFollowsTheToolAndTheWindowsLayoutStyle)
{
    auto page = addPage("Chrome");
    visit(page);
    // Registered after the visit, so the count starts with the first tool. The observer holds the
    // vector by a shared pointer of its own and can't outlive it.
    auto changes = std::make_shared<std::vector<const void*>>();
    const auto token = ns::NotificationCenter::defaultCenter().addObserver(
        VLToolPresentationControllerDidChangeToolNotification, nullptr, nullptr,
        [changes](const ns::Notification& n) { changes->push_back(n.object()); });
    // Removes the observer on every way out of the test, including a failed ASSERT in the middle,
    // which returns from the function.
    struct Removal {
        ns::NotificationCenter::ObserverToken token;
        ~Removal() { ns::NotificationCenter::defaultCenter().removeObserver(token); }
    } removal{token};
    VLPresentationView* chrome = page->presentationView();
    page->setSelectedTool(kMalwareScan);
    ASSERT_TRUE(runUntil([&] { return changes->size() == 1; }));
    EXPECT_EQ((*changes)[0], static_cast<const void*>(page.get()));
    EXPECT_DOUBLE_EQ(chrome->iconOpacity(), 0.2) << "the content opacity while a tool shows";
    EXPECT_EQ(chrome->layoutStyle(), 0) << "the window's style";
    EXPECT_TRUE(page->displaysBackgroundEffects());

    // A later change of the window's style reaches the chrome.
    VLContentLayoutManager::setLayoutStyle(1, &window.window);
    // Checked without letting the event loop run: the chrome has to follow the window's style
    // within the call itself.
    EXPECT_EQ(chrome->layoutStyle(), 1);
    VLContentLayoutManager::setLayoutStyle(0, &window.window);
    EXPECT_EQ(chrome->layoutStyle(), 0);

    page->setSelectedTool("");
    settle();
    // Clearing the tool counts as a change like choosing one: one notification each, two in all.
    EXPECT_EQ(changes->size(), 2u);
    EXPECT_DOUBLE_EQ(chrome->iconOpacity(), 0.5) << "the theme's background opacity without a tool";
    // The window's style is 0 at this point, so the 1 is the chrome's own style for a page without
    // a tool.
    EXPECT_EQ(chrome->layoutStyle(), 1);
    EXPECT_FALSE(page->displaysBackgroundEffects());
    // Without a tool the window's style no longer moves the chrome.
    VLContentLayoutManager::setLayoutStyle(0, &window.window);
    EXPECT_EQ(chrome->layoutStyle(), 1);
}

// --- the history ------------------------------------------------------------------------------------

TEST_F(Pages, TheHistoryMenuSitsTwoPlacesAfterTheViewMenu)
{
    const QList<QAction*> actions = menuBar->actions();
    qsizetype at = -1, viewAt = -1;
    for (qsizetype i = 0; i < actions.size(); ++i) {
        if (actions[i]->menu() == history->historyMenu()) at = i;
        if (actions[i]->menu() == view) viewAt = i;
    }
    // With the five menus of SetUp(), View is at 1 and Go at 2, so History must be at 3, between
    // Go and Window.
    EXPECT_EQ(at, viewAt + 2);
    EXPECT_EQ(history->historyMenu()->title(), "History");
    EXPECT_EQ(history->backItem()->shortcut(), QKeySequence(QKeySequence::Back));
    EXPECT_EQ(history->forwardItem()->shortcut(), QKeySequence(QKeySequence::Forward));
    // The standard keys checked above depend on the platform; these two lines pin down which keys
    // they must be here.
    EXPECT_EQ(history->backItem()->shortcut(), QKeySequence(Qt::ALT | Qt::Key_Left));
    EXPECT_EQ(history->forwardItem()->shortcut(), QKeySequence(Qt::ALT | Qt::Key_Right));

    // Without a View menu: before the Help menu.
    QMenuBar bar;
    bar.addMenu(QStringLiteral("Velmora"))->menuAction()->setProperty("tag", 100);
    QMenu* help = bar.addMenu(QStringLiteral("Help"));
    help->menuAction()->setProperty("tag", 9900);
    // A manager of its own for this bar, not the shared one. Being declared after the bar, it is
    // destroyed before it.
    VLToolPresentationHistoryManager other(pages, &bar);
    ASSERT_EQ(bar.actions().size(), 3);
    EXPECT_EQ(bar.actions()[1]->menu(), other.historyMenu());
    EXPECT_EQ(bar.actions()[2]->menu(), help);
}

TEST_F(Pages, AVisitAlreadyInTheHistoryMovesToTheTop)
{
    auto p = addPage("P");
    auto q = addPage("Q");
    p->setSelectedTool(kMalwareScan); // chosen before P shows
    settle();
    // The first two visits give Q, P. The third finds the pair of P and its tool already listed
    // and moves it up instead of adding it again, so two entries remain and the position is back
    // at 0.
    visit(p);
    visit(q);
    visit(p);
    EXPECT_EQ(entries(), (std::vector<std::string>{"P:Malware Scan", "Q"}));
    EXPECT_EQ(menuTitles(), (std::vector<std::string>{"Go to P: Malware Scan", "Go to Q"}));
    EXPECT_EQ(history->historyIndex(), 0u);
}

TEST_F(Pages, ElevenVisitsKeepTheTenNewestNewestFirst)
{
    std::vector<std::shared_ptr<TestToolPresentation>> made;
    // All pages exist before the first visit, which shows that adding a page leaves no entry; the
    // visits alone fill the history.
    for (int i = 0; i < 11; ++i) made.push_back(addPage("Page " + std::to_string(i)));
    for (const auto& p : made) visit(p);
    ASSERT_EQ(history->history().size(), 10u);
    std::vector<std::string> expected;
    // Page 0, the oldest of the eleven, has dropped out: the titles run from Page 10 down to Page
    // 1.
    for (int i = 10; i >= 1; --i) expected.push_back("Go to Page " + std::to_string(i));
    EXPECT_EQ(menuTitles(), expected);
    history->rebuildHistoryMenu();
    EXPECT_EQ(menuTitles(), expected) << "the same after a rebuild";
}

TEST_F(Pages, GoingBackIsNotAVisitAndALaterVisitIsTheNewest)
{
    auto p = addPage("P");
    auto q = addPage("Q");
    auto r = addPage("R");
    visit(p);
    visit(q);
    // Newest first, so going back raises the index and going forward lowers it. At index 0 there
    // is something older but nothing newer.
    ASSERT_EQ(entries(), (std::vector<std::string>{"Q", "P"}));
    EXPECT_TRUE(history->canGoBack());
    EXPECT_FALSE(history->canGoForward());
    // The call marks the step and posts its selection; the page itself changes later. The next two
    // checks therefore have to come before any wait.
    history->goBack(history->backItem());
    EXPECT_TRUE(history->historySelectionInProgress());
    EXPECT_FALSE(history->backItem()->isEnabled()) << "everything waits for the step";
    ASSERT_TRUE(runUntil([&] { return pages->current() == p; }));
    settle();
    EXPECT_FALSE(history->historySelectionInProgress());
    EXPECT_EQ(entries(), (std::vector<std::string>{"Q", "P"})) << "the step's page change is no visit";
    // P is the oldest of two entries, so from index 1 the way leads forward to Q and no further
    // back.
    EXPECT_EQ(history->historyIndex(), 1u);
    EXPECT_TRUE(history->canGoForward());
    EXPECT_FALSE(history->canGoBack());
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back().get(velmora::kVLSelectionAutoRunKey), ns::Value(false)) << "a step never runs a tool";

    visit(r);
    // A visit made from index 1 does not cut off the newer entry Q, as a web browser's history
    // would. R goes on top, everything else stays, and the position returns to 0.
    EXPECT_EQ(entries(), (std::vector<std::string>{"R", "Q", "P"}));
    EXPECT_EQ(history->historyIndex(), 0u);
}

TEST_F(Pages, AStepWaitsForItsOwnPageWhenAnotherChangeComesFirst)
{
    auto [p, q, r] = backFromQToP();
    // Another page becomes current before the step's selection is handled.
    pages->setCurrent(r);
    // R is not the page the step is heading for, so its arrival must not end the step. Ending it
    // here would make the later arrival of P look like a visit and move P to the top.
    EXPECT_TRUE(history->historySelectionInProgress());
    ASSERT_TRUE(runUntil([&] { return pages->current() == p; }));
    settle();
    EXPECT_FALSE(history->historySelectionInProgress());
    // R was current for a moment but is not recorded, because page changes during a step are not
    // visits.
    EXPECT_EQ(entries(), (std::vector<std::string>{"Q", "P"}));
}

TEST_F(Pages, AStepToAToolThePageNoLongerTakesEndsAndLaterVisitsCount)
{
    // P lists its tools for a folder; its item can be taken away, after
    // which it refuses every tool.
    auto p = makePage<DrivePresentation>("P", folder("P"));
    p->setItem(p->representedObject());
    pages->addPresentation(p);
    auto q = addPage("Q");
    // Two tools on one page are two entries, so the step back has the same page as its target and
    // differs in the tool alone.
    visit(p, kMalwareScan);
    visit(p, kSecureErase);
    ASSERT_EQ(entries()[0], "P:" + VLToolRegistry::nameOfTool(kSecureErase));
    ASSERT_EQ(entries()[1], "P:" + VLToolRegistry::nameOfTool(kMalwareScan));

    // From here on P refuses the step's tool. P is already current, so no page change will come
    // either; the refusal is the one sign by which the step can end. Without it the items would
    // stay disabled and later visits would be ignored.
    p->setItem(QVariant());
    int beeps = 0;
    auto previous = ns::setBeeper([&] { ++beeps; });
    history->goBack(history->backItem());
    settle();
    ns::setBeeper(previous);
    EXPECT_EQ(beeps, 1) << "the page refused the step's tool";
    EXPECT_EQ(p->selectedTool(), std::optional<std::string>(kSecureErase));
    EXPECT_FALSE(history->historySelectionInProgress()) << "the step's page will never come";
    EXPECT_EQ(history->historyIndex(), 0u) << "the user is where the step started";
    EXPECT_TRUE(history->backItem()->isEnabled());

    visit(q);
    EXPECT_EQ(entries()[0], "Q") << "a later visit is recorded";
    EXPECT_EQ(history->historyIndex(), 0u);
}

TEST_F(Pages, AStepWhosePageIsRemovedOnTheWayEndsAndLaterVisitsCount)
{
    auto [p, q, r] = backFromQToP();
    ASSERT_TRUE(history->historySelectionInProgress());
    // P goes before the step's selection reaches it.
    pages->removePresentation(p);
    // The step's selection is handled now and finds no page with P's object, so showSelection()
    // changes nothing. The step has to end because of the removal, not because of an arrival.
    settle();
    EXPECT_FALSE(history->historySelectionInProgress()) << "the step's page is gone";
    EXPECT_EQ(entries(), (std::vector<std::string>{"Q"}));
    visit(r);
    EXPECT_EQ(entries(), (std::vector<std::string>{"R", "Q"})) << "a later visit is recorded";
    EXPECT_EQ(history->historyIndex(), 0u);
}

TEST_F(Pages, RemovingAPageDropsItsEntries)
{
    auto p = addPage("P");
    auto q = addPage("Q");
    auto r = addPage("R");
    visit(p);
    visit(q);
    visit(r);
    visit(q);
    // After three visits the order is R, Q, P; the second visit of Q lifts it over R.
    ASSERT_EQ(entries(), (std::vector<std::string>{"Q", "R", "P"}));
    history->goBack(history->backItem()); // to R
    ASSERT_TRUE(runUntil([&] { return pages->current() == r && !history->historySelectionInProgress(); }));
    ASSERT_EQ(history->historyIndex(), 1u);
    // P lies at index 2, behind the position, so its removal must not shift the index.
    pages->removePresentation(p);
    EXPECT_EQ(entries(), (std::vector<std::string>{"Q", "R"}));
    EXPECT_EQ(history->historyIndex(), 1u) << "the position follows its entry";
    // This removes the entry at the position itself, and there is none left at index 1. The
    // position falls back to 0, the one entry that remains.
    pages->removePresentation(r);
    EXPECT_EQ(entries(), (std::vector<std::string>{"Q"}));
    EXPECT_EQ(history->historyIndex(), 0u) << "its entry went: back to the newest";
    EXPECT_EQ(menuTitles(), (std::vector<std::string>{"Go to Q"}));
}

TEST_F(Pages, TheMenusItemsFollowTheHistory)
{
    auto p = addPage("P");
    auto q = addPage("Q");
    visit(p);
    EXPECT_FALSE(history->backItem()->isEnabled()) << "one entry: nowhere to go";
    EXPECT_FALSE(history->forwardItem()->isEnabled());
    visit(q);
    EXPECT_TRUE(history->backItem()->isEnabled());
    EXPECT_FALSE(history->forwardItem()->isEnabled());
    auto items = history->entryItems();
    ASSERT_EQ(items.size(), 2u);
    // An entry is enabled when it leads somewhere else: with Q current, that is P alone.
    EXPECT_FALSE(items[0]->isEnabled()) << "the current page's own entry";
    EXPECT_TRUE(items[1]->isEnabled());
    history->setNavigationEnabled(false);
    EXPECT_FALSE(history->backItem()->isEnabled());
    EXPECT_FALSE(history->entryItems()[1]->isEnabled()) << "nothing while a sheet is open";
    // Lifting the block restores what the history allows and doesn't simply enable everything:
    // back works again because P is older than Q.
    history->setNavigationEnabled(true);
    EXPECT_TRUE(history->backItem()->isEnabled());

    // Choosing an entry selects its page.
    history->entryItems()[1]->trigger();
    ASSERT_TRUE(runUntil([&] { return pages->current() == p; }));
}

TEST_F(Pages, AltLeftAndAltRightStepThroughTheHistory)
{
    auto p = addPage("P");
    auto q = addPage("Q");
    // Each page's tool chosen before it shows: one visit each.
    p->setSelectedTool(kMalwareScan);
    q->setSelectedTool(kSecureErase);
    settle();
    visit(p);
    visit(q);
    ASSERT_EQ(entries(), (std::vector<std::string>{"Q:Secure Erase", "P:Malware Scan"}));
    // Qt gives shortcuts to the active window, so the keys are sent after the window has become
    // active. Otherwise they could be lost and the wait below would run out for an unrelated
    // reason.
    window.window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window.window));
    QTest::keyClick(&window.window, Qt::Key_Left, Qt::AltModifier);
    // Waits for both conditions, because the page becomes current before its tool is selected.
    // Looking at the tool, or pressing the next key, while the step is under way would be too
    // early.
    ASSERT_TRUE(runUntil([&] { return pages->current() == p && !history->historySelectionInProgress(); }));
    EXPECT_EQ(p->selectedTool(), std::optional<std::string>(kMalwareScan));
    EXPECT_EQ(history->historyIndex(), 1u);
    QTest::keyClick(&window.window, Qt::Key_Right, Qt::AltModifier);
    ASSERT_TRUE(runUntil([&] { return pages->current() == q && !history->historySelectionInProgress(); }));
    EXPECT_EQ(q->selectedTool(), std::optional<std::string>(kSecureErase));
    EXPECT_EQ(history->historyIndex(), 0u);
    EXPECT_EQ(entries(), (std::vector<std::string>{"Q:Secure Erase", "P:Malware Scan"})) << "steps are no visits";
}

// --- transient pages ---------------------------------------------------------------------------------

class TransientPages : public Pages {
protected:
    void SetUp() override
    {
        Pages::SetUp();
        // The main window's file list: a page per item opened, removed with
        // the item.
        VLTransientPresentationManager::setURLOpener([this](const QUrl& url) {
            // Logged before the check for an existing page, so the log counts the requests and not
            // the pages made.
            opened.push_back(url);
            if (pages->presentationWithRepresentedObject(VLRepresentedObject(url))) return;
            pages->addPresentation(makePage(QFileInfo(url.toLocalFile()).fileName(), VLRepresentedObject(url)));
        });
        VLTransientPresentationManager::setURLRemover([this](const QUrl& url) {
            // Logged even if no page matches, so a request for removal is noticed in the tests
            // that expect none.
            removed.push_back(url);
            if (auto page = pages->presentationWithRepresentedObject(VLRepresentedObject(url)))
                pages->removePresentation(page);
        });
        // The page to come from and to leave for. It is current before anything is dropped, so
        // that the dropped folder's page causes a real change.
        home = addPage("Home");
        visit(home);
    }
    std::vector<QUrl> opened, removed;
    std::shared_ptr<TestToolPresentation> home;
};

TEST_F(TransientPages, ADroppedFolderGetsAPageWithTheToolThatGoesWhenTheUserLeaves)
{
    const QVariant dropped = folder("Dropped");
    // The dereference is valid since folder() builds its object from a file URL.
    const QUrl url = *VLURLOfObject(dropped);
    VLTransientPresentationManager::handlePresentationOfPossibleTransientURL(url, kMalwareScan);
    // A manager is alive for as long as the page counts as transient, so the wait also covers the
    // opening of the page, which is looked up right after it.
    ASSERT_TRUE(runUntil([&] { return !VLTransientPresentationManager::liveManagers().empty(); }));
    auto page = std::dynamic_pointer_cast<TestToolPresentation>(pages->presentationWithRepresentedObject(dropped));
    ASSERT_TRUE(page);
    ASSERT_TRUE(runUntil([&] { return page->selectedTool().has_value(); }));
    EXPECT_EQ(pages->current(), page);
    EXPECT_EQ(page->selectedTool(), std::optional<std::string>(kMalwareScan));
    ASSERT_EQ(opened.size(), 1u);

    visit(home);
    // The removal follows the change of page with a delay, hence the wait on the log that the
    // remover writes.
    ASSERT_TRUE(runUntil([&] { return !removed.empty(); }));
    EXPECT_EQ(removed[0], url);
    EXPECT_FALSE(pages->presentationWithRepresentedObject(dropped)) << "its page went with the item";
    EXPECT_TRUE(VLTransientPresentationManager::liveManagers().empty());
}

TEST_F(TransientPages, AnotherToolOnTheTransientPageRemovesIt)
{
    const QVariant dropped = folder("Other tool");
    VLTransientPresentationManager::handlePresentationOfPossibleTransientURL(*VLURLOfObject(dropped), kMalwareScan);
    ASSERT_TRUE(runUntil([&] { return !VLTransientPresentationManager::liveManagers().empty(); }));
    auto page = std::dynamic_pointer_cast<TestToolPresentation>(pages->presentationWithRepresentedObject(dropped));
    ASSERT_TRUE(page);
    ASSERT_TRUE(runUntil([&] { return page->selectedTool() == std::optional<std::string>(kMalwareScan); }));
    page->setSelectedTool(kMalwareScan); // the same tool again: stays
    settle();
    EXPECT_TRUE(removed.empty());
    page->setSelectedTool(kSecureErase);
    // Home isn't visited here: the change of tool alone has to bring about the removal, while the
    // page is still the current one.
    ASSERT_TRUE(runUntil([&] { return !removed.empty(); }));
}

TEST_F(TransientPages, AFolderThatWasOpenAlreadyIsNeverRemoved)
{
    auto open = addPage("Open already");
    const QUrl url = *VLURLOfObject(open->representedObject());
    VLTransientPresentationManager::handlePresentationOfPossibleTransientURL(url, kMalwareScan);
    ASSERT_TRUE(runUntil([&] { return pages->current() == open && open->selectedTool(); }));
    EXPECT_EQ(open->selectedTool(), std::optional<std::string>(kMalwareScan));
    // The page was there before the drop, so no manager watches it. It gets the tool like any
    // other page and stays when the user leaves it.
    EXPECT_TRUE(VLTransientPresentationManager::liveManagers().empty());
    visit(home);
    // There is no event to wait for when nothing is supposed to happen. The main loop runs for a
    // while so that a delayed removal would have time to show.
    vltest::runMainFor(50ms);
    EXPECT_TRUE(removed.empty());
    EXPECT_TRUE(pages->presentationWithRepresentedObject(open->representedObject()));
}

TEST_F(TransientPages, ATransientPageRemovedByOtherMeansLeavesTheFileListAlone)
{
    const QVariant dropped = folder("Removed elsewhere");
    VLTransientPresentationManager::handlePresentationOfPossibleTransientURL(*VLURLOfObject(dropped), kMalwareScan);
    ASSERT_TRUE(runUntil([&] { return !VLTransientPresentationManager::liveManagers().empty(); }));
    pages->removePresentation(pages->presentationWithRepresentedObject(dropped));
    // Checked without a wait: the manager has to go together with its page. Were it still alive,
    // it could ask for the removal of an item whose page is already gone, which the empty log
    // below rules out.
    EXPECT_TRUE(VLTransientPresentationManager::liveManagers().empty());
    vltest::runMainFor(50ms);
    EXPECT_TRUE(removed.empty());
}

} // namespace
