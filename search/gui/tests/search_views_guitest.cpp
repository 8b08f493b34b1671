// The search's views on results of a tree the test makes: the result cell's
// layout and its buttons' hit tests, the list and outline models under
// QAbstractItemModelTester, tooltips, removed items, the stored choice of
// view, the column menu, check-all, reveal through a mock file manager,
// the preview panel, the options view; pictures under
// build/screenshots/thinmoor.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QSpinBox>
#include <QTableView>
#include <QTest>
#include <QTreeView>

#include <set>
#include <string>
#include <vector>

#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/preview_panel.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "platform/workspace/file_manager.h"
#include "search/gui/result_cell.h"
#include "search/gui/search_options_view.h"
#include "search/gui/search_result_models.h"
#include "search/gui/search_results_view.h"
#include "search/search_options_controller.h"
#include "base/foundation_extensions.h"
#include "search/item_search_controller.h"
#include "search/search_rules.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/private_bus.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"
#include "uikit/cell_roles.h"

namespace {

using Node = QNSearchController::Node;

// Stands in for the application's side of a search: it counts finished searches, which
// Results::search() waits on, and answers reveal requests with whatever a test put in allow.
class Delegate : public QNSearchControllerDelegate {
public:
    void searchControllerDidFinishWorking(QNSearchController&) override { ++finished; }
    bool searchControllerShouldRevealFile(QNSearchController&, const std::string& path) override
    {
        // The path is noted before the answer is given, so refused requests count too; the reveal
        // test relies on this when it expects two entries after one refusal and one permission.
        asked.push_back(path);
        return allow;
    }
    int finished = 0;
    bool allow = true;
    std::vector<std::string> asked;
};

// A tree: big.iso and notes.txt in the folder itself, two copies of a
// photo in Photos/2023 (one the master of the other), and a file that is
// removed once listed.
struct Results {
    // Member order matters here. Members are built from top to bottom and destroyed in reverse, so
    // settingsDir exists when defaults takes its path, and both directories outlast the defaults
    // and the controller that work inside them.
    velmora_test::ScratchDir dir{"thinmoor-views"};
    velmora_test::ScratchDir settingsDir{"thinmoor-settings"};
    std::shared_ptr<ns::UserDefaults> defaults = ns::UserDefaults::create("test.thinmoor.views", settingsDir.path());
    // The identifier becomes the end of the view's defaults key, which is why the tests read and
    // write "TNTabIDTNLarge".
    std::shared_ptr<QNSearchController> controller = QNSearchController::initWithToolID(std::string("TNLarge"));
    std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
    std::string source = dir.path();

    Results()
    {
        ::mkdir((source + "/Photos").c_str(), 0755);
        ::mkdir((source + "/Photos/2023").c_str(), 0755);
        // The sizes differ so that the order by size is fixed: 3000, 2000, 1500 and the 24 bytes
        // of the notes. They must agree with the sizes search() reports, which are typed in by
        // hand there.
        velmora_test::writeFile(source + "/big.iso", std::string(3000, 'i'));
        velmora_test::writeFile(source + "/notes.txt", "first line of the notes\n");
        // This file is written to disk but never reported as a result. It appears only as the
        // master of b.jpg, so it adds nothing to the count of four results or to the size of the
        // Photos folder.
        velmora_test::writeFile(source + "/Photos/2023/a.jpg", std::string(2000, 'p'));
        velmora_test::writeFile(source + "/Photos/2023/b.jpg", std::string(2000, 'p'));
        velmora_test::writeFile(source + "/Photos/gone.bin", std::string(1500, 'g'));
        controller->setDelegate(delegate);
        controller->setSourcePath(source);
        controller->clearResults();
        controller->setCheckboxesEnabled(true);
    }
    // Builds the dictionary a search would report for one file. Nothing is read from disk: size
    // and master are the caller's word, and the modification date is fixed at 1,700,000,000
    // seconds after the Unix epoch, in November 2023.
    static ns::Dict item(const std::string& path, std::uint64_t size, const std::string& master = {})
    {
        ns::Dict d{{VLSearchPathKey, path},
                   {NSFileSize, ns::Value(size)},
                   {NSFileType, NSFileTypeRegular},
                   {NSFileModificationDate, ns::Value(ns::Date::fromUnixTime(1'700'000'000))}};
        // The key is left out entirely when there is no master, so that an ordinary result does
        // not carry an empty duplicate path.
        if (!master.empty()) d.set(VLDuplicateOfKey, master);
        return d;
    }
    // Plays a whole search by hand, with begin, one batch of four results and end, then waits for
    // the controller to report it. A failed ASSERT in here leaves just this function, so the
    // calling test carries on with whatever results there are.
    void search()
    {
        controller->beginSearch();
        controller->addSearchResults({item(source + "/big.iso", 3000), item(source + "/notes.txt", 24),
                                      item(source + "/Photos/2023/b.jpg", 2000, source + "/Photos/2023/a.jpg"),
                                      item(source + "/Photos/gone.bin", 1500)});
        controller->endSearch();
        // Completion arrives through the main run loop, so the loop has to be run here. The
        // counter is not reset, which makes this wait good for one search per Results; a second
        // call would see the old count and go straight on.
        ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return delegate->finished > 0; },
                                               std::chrono::seconds(30)));
        // Lets Qt deliver the events still queued, so that views are up to date before the test
        // looks at them.
        QApplication::processEvents();
    }
    // Returns the first result with this display name, or null. Most callers use the node without
    // a check, so a misspelt name or a failed search ends in a null dereference, not a tidy test
    // failure.
    Node find(const std::string& name) const
    {
        for (const auto& n : controller->searchResults())
            if (n->displayName() == name) return n;
        return nullptr;
    }
};

TEST(ResultCell, TheLayoutOfBothFormsAndTheButtonsSquares)
{
    QNResultCell large(true, false), small(false, false);
    // The origin is deliberately away from zero: a layout that ignored the frame's position would
    // pass with a frame at (0, 0) but fails here.
    const QRectF frame(10, 100, 400, 34);
    struct Case {
        QNResultCell* cell;
        bool location;
        QRectF icon, name, locationLine, reveal, quicklook;
    } cases[] = {
        {&large, true, {10, 100, 36, 34}, {46, 100, 304, 17}, {46, 117, 304, 14}, {366, 110, 14, 14}, {388, 110, 14, 14}},
        // A lone name is centred: floor(100 + (34 - 17) / 2) = 108.
        {&large, false, {10, 100, 36, 34}, {46, 108, 304, 17}, {}, {366, 110, 14, 14}, {388, 110, 14, 14}},
        {&small, true, {10, 100, 28, 34}, {38, 108, 372, 17}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        const auto l = c.cell->layoutForFrame(frame, c.location);
        EXPECT_EQ(l.icon, c.icon);
        EXPECT_EQ(l.name, c.name);
        EXPECT_EQ(l.location, c.locationLine);
        EXPECT_EQ(l.reveal, c.reveal);
        EXPECT_EQ(l.quicklook, c.quicklook);
    }
    using Hit = QNResultCell::Hit;
    // These hits are tested before a reveal target is set, so hitTest answers from geometry alone;
    // whether buttons are drawn is the separate question buttonsShown() answers below.
    EXPECT_EQ(large.hitTest(frame, {367, 111}), Hit::reveal);
    // Half a point inside the lower right corner of the quicklook square, which ends at (402,
    // 124). Together with the miss at x = 365, one point left of the reveal square, this pins the
    // edges.
    EXPECT_EQ(large.hitTest(frame, {401.5, 123.5}), Hit::quicklook);
    EXPECT_EQ(large.hitTest(frame, {365, 111}), Hit::none);
    EXPECT_EQ(large.hitTest(frame, {200, 111}), Hit::none);
    EXPECT_EQ(small.hitTest(frame, {367, 111}), Hit::none);
    EXPECT_FALSE(large.buttonsShown()) << "no target: no buttons";
    large.setRevealTarget([](const QModelIndex&) {});
    EXPECT_TRUE(large.buttonsShown());
}

TEST(SearchViews, TheModelsFollowASearchAndShowEachResult)
{
    Results r;
    QNSearchResultListModel list(r.controller);
    QNSearchResultTreeModel tree(r.controller);
    // The testers are attached while the models are still empty, so they also check the signals
    // sent as the rows arrive. In Fatal mode a broken model rule aborts the run at the spot. They
    // are declared after the models and so are destroyed before them.
    QAbstractItemModelTester listTester(&list, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QAbstractItemModelTester treeTester(&tree, QAbstractItemModelTester::FailureReportingMode::Fatal);
    r.search();
    // No view stands between the controller and these models, so nobody else tells them to load
    // the new results.
    list.reload();
    tree.reload();
    ASSERT_EQ(list.rowCount(), 4);
    // Larger first, as the controller orders its list.
    EXPECT_EQ(list.index(0, list.columnOf("Main")).data().toString(), "big.iso");
    EXPECT_EQ(list.index(0, list.columnOf("Size")).data(KTRawDataRole).toULongLong(), 3000u);
    // 3000 bytes read as 3 KB because a kilobyte counts 1000 here, and a no-break space joins
    // number and unit. The raw role above keeps the exact number.
    EXPECT_EQ(list.index(0, list.columnOf("Size")).data().toString(), "3\u00a0KB");
    const int photo = list.rowOf(r.find("b.jpg").get());
    ASSERT_GE(photo, 0);
    const QModelIndex main = list.index(photo, list.columnOf("Main"));
    EXPECT_EQ(main.data(KTSubtitleRole).toString(), "Photos/2023");
    EXPECT_EQ(list.index(list.rowOf(r.find("big.iso").get()), 1).data(KTSubtitleRole).toString(), "")
        << "an item of the folder itself has no location";
    EXPECT_EQ(main.data(Qt::AccessibleTextRole).toString(), "File to be tharved");
    EXPECT_EQ(main.data(Qt::AccessibleDescriptionRole).toString(), "b.jpg in Photos/2023.");
    // The duplicate's tooltip names its master below the searched folder.
    const QString tip = main.data(Qt::ToolTipRole).toString();
    EXPECT_TRUE(tip.startsWith("Accessed: ")) << tip.toStdString();
    EXPECT_TRUE(tip.endsWith("\nDuplicate of: Photos/2023/a.jpg")) << tip.toStdString();
    // Three line breaks make four lines: the access date comes first, the master last, and two
    // lines stand between them.
    EXPECT_EQ(tip.count('\n'), 3);

    // The tree, larger first: Photos (3500: the folder sums what is below
    // it), big.iso, notes.txt.
    ASSERT_EQ(tree.rowCount(), 3);
    const QModelIndex photos = tree.index(0, tree.columnOf("Main"));
    EXPECT_EQ(photos.data().toString(), "Photos");
    EXPECT_EQ(tree.index(1, tree.columnOf("Main")).data().toString(), "big.iso");
    // 2000 for b.jpg plus 1500 for gone.bin. The sum is what puts Photos ahead of big.iso with its
    // 3000, although neither file below the folder is that large.
    EXPECT_EQ(tree.index(0, tree.columnOf("Size")).data(KTRawDataRole).toULongLong(), 3500u);
    EXPECT_TRUE(photos.data(Qt::ToolTipRole).toString().isEmpty()) << "a folder has no tooltip";
    // The index taken above lies in the "Main" column, so the test moves to column 0 before it
    // counts. The two children are the 2023 folder and gone.bin.
    EXPECT_EQ(tree.rowCount(photos.siblingAtColumn(0)), 2) << "children hang off the first column";

    // Marks: a box in the list, the folder's mixed state in the outline.
    ASSERT_TRUE(list.setData(list.index(photo, list.columnOf("State")), Qt::Checked, Qt::CheckStateRole));
    EXPECT_TRUE(r.find("b.jpg")->state());
    // The mark was set through the list model. The tree shares the controller's nodes but is a
    // model of its own, so it is reloaded before its state is read.
    tree.reload();
    const QModelIndex photosState = tree.index(0, tree.columnOf("State"));
    // One of the two files below Photos is marked, b.jpg but not gone.bin, hence the mixed state.
    // Setting the folder's box next must reach down to gone.bin as well.
    EXPECT_EQ(photosState.data(Qt::CheckStateRole).toInt(), Qt::PartiallyChecked);
    ASSERT_TRUE(tree.setData(photosState, Qt::Checked, Qt::CheckStateRole));
    EXPECT_TRUE(r.find("gone.bin")->state());

    // A removed item: red name, box unmarked and disabled, its own tooltip.
    ASSERT_EQ(::unlink((r.source + "/Photos/gone.bin").c_str()), 0);
    const int gone = list.rowOf(r.find("gone.bin").get());
    const QModelIndex goneState = list.index(gone, list.columnOf("State"));
    EXPECT_FALSE(list.flags(goneState) & Qt::ItemIsEnabled);
    // gone.bin was marked through its folder a moment ago, so the empty box shows that a missing
    // file overrides an earlier mark in what the list displays.
    EXPECT_EQ(goneState.data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
    EXPECT_EQ(list.index(gone, 1).data(Qt::ForegroundRole).value<QColor>(), QColor(Qt::red));
    EXPECT_EQ(list.index(gone, 1).data(Qt::ToolTipRole).toString(), "The item is no longer accessible.");
    // Assistive technology hears it from the box (Qt does not pass a
    // disabled cell's state on); a present item's box says nothing more.
    EXPECT_EQ(goneState.data(Qt::AccessibleDescriptionRole).toString(), "The item is no longer accessible.");
    EXPECT_EQ(list.index(photo, list.columnOf("State")).data(Qt::AccessibleDescriptionRole).toString(), "");
    EXPECT_FALSE(list.setData(goneState, Qt::Checked, Qt::CheckStateRole));

    // Sorting by name, ascending.
    list.sort(list.columnOf("Main"), Qt::AscendingOrder);
    std::vector<std::string> names;
    for (int row = 0; row < list.rowCount(); ++row) names.push_back(list.index(row, 1).data().toString().toStdString());
    // "b.jpg" comes before "big.iso" because the full stop sorts ahead of the letter i. The
    // removed gone.bin keeps its row and is sorted like the others.
    EXPECT_EQ(names, (std::vector<std::string>{"b.jpg", "big.iso", "gone.bin", "notes.txt"}));
}

TEST(SearchViews, AResultNotPlacedYetHasNoTooltip)
{
    Results r;
    // This node is built directly and never handed to the controller. Its file does exist, so the
    // leaf flag is the one thing that changes between the two checks.
    auto node = QNSearchResultNode::initWithDictionary(Results::item(r.source + "/big.iso", 3000));
    EXPECT_TRUE(QNResultTexts::toolTip(*r.controller, *node).isEmpty());
    node->setLeaf(true);
    EXPECT_FALSE(QNResultTexts::toolTip(*r.controller, *node).isEmpty());
}

TEST(SearchViews, TheStoredChoiceOfViewIsRestored)
{
    struct Case {
        std::optional<std::string> stored;
        int tab;
    } cases[] = {{std::nullopt, 1}, {"TNTabList", 0}, {"TNTabOutline", 1}, {"anything", 1}};
    for (const auto& c : cases) {
        // A fresh Results with its own settings directory per case keeps one case's stored choice
        // from reaching the next. The value is stored before the view is built, since the view
        // shows the chosen tab from the start.
        Results r;
        if (c.stored) r.defaults->setObject("TNTabIDTNLarge", ns::Value(*c.stored));
        QNSearchResultsView view(r.controller, r.defaults);
        EXPECT_EQ(view.selectedTab(), c.tab);
        // Both arms need the cast: a table view and a tree view pointer have no common type the
        // conditional operator would find by itself.
        EXPECT_EQ(view.activeView(), c.tab == 0 ? static_cast<QWidget*>(view.resultsTableView())
                                                : static_cast<QWidget*>(view.resultsOutline()));
        EXPECT_TRUE((c.tab == 0 ? view.listButton() : view.outlineButton())->isChecked());
    }
    // Nothing is stored in this new set of defaults, so the view starts in the outline and the
    // click on the list button is a real change.
    Results r;
    QNSearchResultsView view(r.controller, r.defaults);
    QTest::mouseClick(view.listButton(), Qt::LeftButton);
    EXPECT_EQ(view.selectedTab(), 0);
    EXPECT_EQ(r.defaults->stringForKey("TNTabIDTNLarge"), "TNTabList");
    QTest::mouseClick(view.outlineButton(), Qt::LeftButton);
    EXPECT_EQ(r.defaults->stringForKey("TNTabIDTNLarge"), "TNTabOutline");
    // Without a tool identifier the key is "TNTabID" alone.
    auto untitled = QNSearchController::initWithToolID(std::nullopt);
    QNSearchResultsView plain(untitled, r.defaults);
    EXPECT_EQ(plain.tabDefaultsKey(), "TNTabID");
}

TEST(SearchViews, TheColumnMenuAddsAndRemovesColumnsAndTheStateHeaderChecksAll)
{
    Results r;
    r.defaults->setObject("TNTabIDTNLarge", ns::Value("TNTabList"));
    QNSearchResultsView view(r.controller, r.defaults);
    // The view already exists when the search runs and the test calls no reload, so the rows used
    // below get there through the controller's call to updateViews().
    r.search();
    auto* model = view.listModel();
    // The caller owns the menu. A context click leaves deletion to the closing menu, but this one
    // is never shown, so a unique_ptr holds it.
    std::unique_ptr<QMenu> menu(view.tableViewHeaderMenu(view.resultsTableView()));
    ASSERT_TRUE(menu);
    std::vector<std::pair<std::string, bool>> items;
    for (QAction* a : menu->actions()) items.emplace_back(a->text().toStdString(), a->isChecked());
    EXPECT_EQ(items, (std::vector<std::pair<std::string, bool>>{
                         {"Size", true}, {"Date Modified", false}, {"Date Created", false}, {"Date Accessed", false},
                         {"Kind", false}}));
    EXPECT_EQ(view.tableViewHeaderMenu(view.resultsOutline()), nullptr) << "the outline has no column menu";
    // Kind is added at the end, giving State, Main, Size, Kind; removing Size then moves Kind from
    // column 3 to column 2, where the next check reads it. DateModified is appended after it as
    // column 3.
    menu->actions()[4]->trigger(); // Kind
    menu->actions()[0]->trigger(); // Size off
    EXPECT_EQ(model->columns(), (std::vector<std::string>{"State", "Main", "Kind"}));
    const int txt = model->rowOf(r.find("notes.txt").get());
    EXPECT_EQ(model->index(txt, 2).data().toString().toStdString(), r.find("notes.txt")->kind());
    view.columnMenuItemSelected("DateModified");
    EXPECT_FALSE(model->index(txt, 3).data().toString().isEmpty());
    EXPECT_EQ(model->headerData(3, Qt::Horizontal).toString(), "Date Modified");
    EXPECT_EQ(model->headerData(0, Qt::Horizontal, Qt::ToolTipRole).toString(), "Check/Uncheck All");

    // A click on the "State" header marks every result, a second unmarks them.
    view.show();
    auto* header = view.resultsTableView()->horizontalHeader();
    // The header is a scroll area, so its mouse events go to the viewport, and the section's
    // position is asked for in the viewport's coordinates. Five points in from its corner lies
    // within the "State" section.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(header->sectionViewportPosition(0) + 5, 5));
    EXPECT_EQ(r.controller->markedFiles().size(), 4u);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(header->sectionViewportPosition(0) + 5, 5));
    EXPECT_EQ(r.controller->markedFiles().size(), 0u);
}

TEST(SearchViews, RevealShowsTheItemAndItsMasterInTheFileManager)
{
    // Reveal talks to the desktop's file manager over D-Bus. A private bus with a mock keeps the
    // test away from the user's real session; where the bus or the mock cannot start, the test is
    // skipped and not failed.
    velmora_test::PrivateBus bus(velmora_test::PrivateBus::Type::session);
    if (!bus.ready()) GTEST_SKIP() << bus.why();
    const std::string path = "/org/freedesktop/FileManager1";
    if (!bus.startMock(workspace::kFileManagerName, path, workspace::kFileManagerName)) GTEST_SKIP() << bus.why();
    // ShowItems takes an array of URIs and a string, written "ass" in D-Bus signatures, and
    // returns nothing. The mock records the calls it gets, and they are read back below.
    ASSERT_TRUE(bus.mock(workspace::kFileManagerName, path,
                         "AddMethods('" + std::string(workspace::kFileManagerName) + "', [('ShowItems', 'ass', '', '')])"))
        << bus.why();
    // The address must be in place before the first reveal, because this variable is how a D-Bus
    // client finds its session bus.
    velmora_test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());

    Results r;
    r.defaults->setObject("TNTabIDTNLarge", ns::Value("TNTabList"));
    QNSearchResultsView view(r.controller, r.defaults);
    view.resize(640, 300);
    view.show();
    r.search();
    auto* table = view.resultsTableView();
    const int row = view.listModel()->rowOf(r.find("b.jpg").get());
    // The cell is laid out in viewport coordinates, and the layout's rectangles share them, so the
    // centre of the reveal square can be clicked on the viewport directly. This needs the view
    // sized, shown and filled first.
    const QRect cellRect = table->visualRect(view.listModel()->index(row, 1));
    const auto l = view.listCell()->layoutForFrame(cellRect, true);
    // A refusal shows nothing.
    r.delegate->allow = false;
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, l.reveal.center().toPoint());
    EXPECT_EQ(view.tableSelectedEntry(), r.find("b.jpg")) << "the button's row is selected";
    r.delegate->allow = true;
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, l.reveal.center().toPoint());

    const std::string out = bus.dir().file("calls");
    // Reads the mock's call log from a separate Python client and writes one line per call: the
    // method's name, then the URIs from its first argument.
    ASSERT_TRUE(bus.python("o = dbus.Interface(bus.get_object('" + std::string(workspace::kFileManagerName) + "', '" +
                           path + "'), 'org.freedesktop.DBus.Mock')\n"
                                  "with open('" + out + "', 'w') as f:\n"
                                  "    for (t, name, args) in o.GetCalls():\n"
                                  "        f.write(name + ' ' + ' '.join(str(a) for a in args[0]) + '\\n')\n"))
        << bus.why();
    // The duplicate is shown first and its master second, in two separate calls. The refused click
    // left no call behind, or there would be more lines.
    EXPECT_EQ(velmora_test::readFile(out), "ShowItems " + workspace::file_uri(r.source + "/Photos/2023/b.jpg") +
                                               "\nShowItems " + workspace::file_uri(r.source + "/Photos/2023/a.jpg") +
                                               "\n");
    // One question for the refused click and one for the allowed one. The delegate is asked about
    // the selected result, not about its master, which would have made three.
    EXPECT_EQ(r.delegate->asked.size(), 2u);
}

TEST(SearchViews, ThePreviewPanelShowsTheSelectedResultAndTheSpaceBarTogglesIt)
{
    Results r;
    r.defaults->setObject("TNTabIDTNLarge", ns::Value("TNTabList"));
    QNSearchResultsView view(r.controller, r.defaults);
    view.resize(640, 300);
    view.show();
    r.search();
    auto* table = view.resultsTableView();
    // No row is selected yet, and -1 stands for no item to preview.
    EXPECT_EQ(view.quicklookPreviewIndex(), -1);
    const int row = view.listModel()->rowOf(r.find("notes.txt").get());
    table->selectRow(row);
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Space);
    auto* panel = ns::PreviewPanel::sharedPreviewPanel();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(view.controlsPreviewPanel());
    EXPECT_EQ(panel->numberOfPreviewItems(), 4);
    // The panel's items are the flat list in its present order, so a row number serves as the
    // item's index without conversion.
    EXPECT_EQ(panel->currentPreviewItemIndex(), row);
    EXPECT_EQ(panel->currentPath(), r.source + "/notes.txt");
    EXPECT_EQ(panel->shown(), ns::PreviewPanel::Shown::text);
    // Another row follows while the panel shows.
    const int iso = view.listModel()->rowOf(r.find("big.iso").get());
    table->selectRow(iso);
    EXPECT_EQ(panel->currentPath(), r.source + "/big.iso");
    velmora_test::saveScreenshots(*panel, "thinmoor", "preview-panel");
    QTest::keyClick(table, Qt::Key_Space);
    EXPECT_FALSE(panel->isVisible());
    // In the outline there is nothing to preview.
    view.selectTab(QNSearchResultsView::kOutlineTab);
    // big.iso is still the list's selection at this point; the answer is -1 because the outline is
    // the view on show.
    EXPECT_EQ(view.quicklookPreviewIndex(), -1);
    // Without a delegate nothing is previewed.
    view.selectTab(QNSearchResultsView::kListTab);
    // With no delegate there is nobody to allow the path, so the space bar must leave the panel
    // hidden even though a row is selected.
    r.controller->setDelegate({});
    table->selectRow(0);
    QTest::keyClick(table, Qt::Key_Space);
    EXPECT_FALSE(panel->isVisible());
    // The panel is shared by the whole process and outlives this test's view, so control is given
    // up before the view is destroyed.
    panel->takeControl(nullptr);
}

TEST(SearchViews, EveryIconOnlyButtonHasANameAndTheyArePictured)
{
    Results r;
    QNSearchResultsView view(r.controller, r.defaults);
    view.resize(640, 320);
    view.show();
    r.search();
    for (QAbstractButton* b : {view.listButton(), view.outlineButton()}) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(b);
        ASSERT_TRUE(a);
        EXPECT_FALSE(a->text(QAccessible::Name).isEmpty());
    }
    std::set<QString> actions;
    for (QAction* a : view.resultsTableView()->actions()) actions.insert(a->text());
    // The cell's buttons are drawn, not widgets, so the table offers the same two commands as
    // actions under the same names. Comparing sets leaves their order open.
    EXPECT_EQ(actions, (std::set<QString>{QNResultCell::revealButtonName(), QNResultCell::quicklookButtonName()}));
    view.resultsOutline()->expandAll();
    EXPECT_EQ(velmora_test::saveScreenshots(view, "thinmoor", "results-outline").size(), 4u);
    view.selectTab(QNSearchResultsView::kListTab);
    // The mark is set on the node itself, past the models, so the view has to be told to show it.
    r.find("b.jpg")->setState(true);
    view.updateViews();
    view.resultsTableView()->selectRow(0);
    EXPECT_EQ(velmora_test::saveScreenshots(view, "thinmoor", "results-list-marked").size(), 4u);
    QNSearchResultsView limited(r.controller, r.defaults, true);
    EXPECT_FALSE(limited.listCell()->buttonsShown()) << "a limited system draws no buttons";
}

TEST(SearchViews, TheOptionsViewIsBoundToTheSettingsAndItsSentencesFollow)
{
    Results r;
    // Registered defaults are fallback values: they fill the controls until something is stored,
    // which is where the 10 MB and 30 days of the first sentence come from.
    r.defaults->registerDefaults(QNSearchOptionsController::defaults(std::vector<std::string>{"en", "fr", "de"}));
    auto duplicates = QNSearchController::initWithToolID(std::string("TNDup"));
    duplicates->setTag(1);
    auto options = QNSearchOptionsController::initWithSearchControllers({r.controller, duplicates},
                                                                        "TNLargeFilesOptions", r.defaults,
                                                                        std::vector<std::string>{"en", "fr", "de"});
    QNSearchOptionsView view(options);
    ASSERT_EQ(view.descriptionLabels().size(), 2u);
    EXPECT_EQ(view.descriptionLabels()[0]->text(), "Find files larger than 10 MB and not accessed in the last 30 days.");
    // This goes from control to settings to sentence. The change of the last access threshold
    // below goes the other way, from the stored value to the spin box and the sentence, so both
    // directions of the binding are covered.
    view.spinBoxForKey(QNLargeFileThresholdKey)->setValue(25);
    EXPECT_EQ(r.defaults->integerForKey(QNLargeFileThresholdKey), 25);
    EXPECT_EQ(view.descriptionLabels()[0]->text(), "Find files larger than 25 MB and not accessed in the last 30 days.");
    r.defaults->setObject(QNLargeFileLastAccessedThresholdKey, 1);
    EXPECT_EQ(view.spinBoxForKey(QNLargeFileLastAccessedThresholdKey)->value(), 1);
    // A value of 1 checks the singular "day"; the earlier sentence with 30 had the plural.
    EXPECT_EQ(view.descriptionLabels()[0]->text(), "Find files larger than 25 MB and not accessed in the last 1 day.");
    view.checkBoxForKey(QNDuplicateCreateAliasesKey)->setChecked(false);
    EXPECT_FALSE(r.defaults->boolForKey(QNDuplicateCreateAliasesKey));
    EXPECT_EQ(view.descriptionLabels()[1]->text(), "Find duplicate files larger than 1 MB.");
    EXPECT_EQ(view.plansView()->searchControllers().size(), 2u);
    EXPECT_EQ(velmora_test::saveScreenshots(view, "thinmoor", "options-large-files").size(), 4u);

    auto all = QNSearchOptionsController::initWithSearchControllers({r.controller}, "QNSearchOptions", r.defaults,
                                                                    std::vector<std::string>{"en", "fr", "de"});
    QNSearchOptionsView full(all);
    ASSERT_EQ(full.languageBoxes().size(), 3u);
    EXPECT_TRUE(full.languageBoxes()[0]->isChecked());
    EXPECT_FALSE(full.languageBoxes()[0]->isEnabled()) << "the first language is always kept";
    // Ticking the third box puts "de" in the stored list, so a ticked box means its language is
    // listed there, in the order the languages were given.
    full.languageBoxes()[2]->setChecked(true);
    EXPECT_EQ(r.defaults->arrayForKey(QNSkippedLocalizationsKey),
              (ns::Array{ns::Value("en"), ns::Value("fr"), ns::Value("de")}));
    // The first untick leaves the 32-bit box on. Unticking that one too would leave no
    // architecture, and the 64-bit box comes back on in answer.
    full.checkBoxForKey(QNKeep64BitKey)->setChecked(false);
    full.checkBoxForKey(QNKeep32BitKey)->setChecked(false);
    EXPECT_TRUE(full.checkBoxForKey(QNKeep64BitKey)->isChecked()) << "one architecture stays on";
    EXPECT_EQ(velmora_test::saveScreenshots(full, "thinmoor", "options-all").size(), 4u);

    // The top-anchored view fills a taller viewport and never gets lower.
    TopAnchoredView anchored(120);
    // A height of 50 is asked for and 120 comes out, the minimum given to the constructor; the top
    // left corner and the width are taken as they are.
    anchored.setFrame(QRect(3, 4, 200, 50));
    EXPECT_EQ(anchored.geometry(), QRect(3, 4, 200, 120));
    // The plans view keeps one point free on each side of its rectangle for the border.
    EXPECT_EQ(view.plansView()->boundsOffsetByBorder(), QRectF(view.plansView()->rect()).adjusted(1, 1, -1, -1));
}

} // namespace
