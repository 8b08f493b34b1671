// The Find Large Files and Find Duplicates page on small trees the test
// makes: the engine options the settings give, the rows against find and
// sha256sum, the marks' messages and button, the removal's request and its
// outcome (removed, refused), the CSV export read back with Python's csv
// module, and pictures of the page.
#include "app/tools/thinmoor_view_controller.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QButtonGroup>
#include <QTableView>
#include <QTest>
#include <QToolTip>
#include <QHelpEvent>
#include <QUrl>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <future>
#include <thread>

#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/tool_page_support.h"
#include "appframework/gui/confirm_operation_controller.h"
#include "appframework/multi_step_progress.h"
#include "base/byte_values.h"
#include "platform/dbus/bus.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/tests/support/screenshots.h"
#include "search/gui/search_result_models.h"
#include "search/gui/search_results_view.h"
#include "search/search_options_controller.h"
#include "search/thinmoor_task.h"
#include "platform/qt/alert.h"
#include "platform/qt/file_chooser.h"
#include "tasks/media_rules.h"
#include "tasks/operations/operation_support.h"
#include "tasks/operations/user_notifications.h"
#include "tasks/task_controller.h"
#include "tasks/task_group.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/command.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/mount_namespace.h"
#include "testing/private_bus.h"
#include "testing/scratch_defaults.h"
#include "testing/scratch_dir.h"

namespace thinmoor_page_test {

using namespace std::chrono_literals;
using Node = QNSearchController::Node;

// Every confirmation answered with its OK button; the last message kept.
class AcceptingPresenter : public VLConfirmPresenter {
public:
    // Counts sheets only; runModal answers without touching the count or the kept texts.
    int asked = 0;
    std::string message, okTitle;
    void beginSheet(const VLConfirmOperationController& panel, std::function<void(long)> answered) override
    {
        ++asked;
        message = panel.message();
        okTitle = panel.okButtonTitle();
        // The answer is given before beginSheet returns, so one click on the page's button both
        // asks for the removal and confirms it, and no test has to work a dialog.
        answered(VLConfirmOperationController::kOKButtonTag);
    }
    long runModal(const VLConfirmOperationController&) override { return VLConfirmOperationController::kOKButtonTag; }
};

// The rows of a CSV file as Python's csv module reads them.
std::vector<std::vector<std::string>> pythonCSVRows(const std::string& path)
{
    // Each field travels as the hex of its UTF-8 bytes, so commas, quotes and line breaks inside a
    // field cannot be mistaken for the separators of this output: "a,b" is printed as 612c62. An
    // empty field is printed as "-", since an empty word would vanish when the line is split at
    // spaces. The newline='' leaves line ends to the csv module, which keeps a quoted one as part
    // of its field.
    const std::string script =
        "import csv,sys\n"
        "for row in csv.reader(open(sys.argv[1], newline='', encoding='utf-8')):\n"
        "    print(' '.join(f.encode('utf-8').hex() or '-' for f in row))\n";
    const std::string out = velmora_test::command_output("/usr/bin/python3 -c " + velmora_test::shell_quote(script) +
                                                         " " + velmora_test::shell_quote(path));
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(out);
    std::string line;
    // One line of output is one CSV row, even when a field of that row holds a line break, because
    // the break arrives as 0a.
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream words(line);
        std::string hex;
        // Splitting at white space gives back the fields in column order. The "-" words keep the
        // empty columns in place, so a row's size is its true number of cells.
        while (words >> hex) {
            std::string field;
            // A "-" leaves the field empty. Other words are decoded two digits at a time: "2c" is
            // 44 in base 16, the comma.
            if (hex != "-")
                for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
                    field += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            fields.push_back(field);
        }
        rows.push_back(fields);
    }
    return rows;
}

// The save panel answered with the path given (or cancelled); what the
// page asked for kept.
class SavePresenter : public ns::FileChooserPresenter {
public:
    // The modal and the sheet form share answer(), so a test sees the same record whichever of the
    // two the page uses.
    long runModal(ns::SavePanel& panel) override { return answer(panel); }
    void beginSheet(ns::SavePanel& panel, QWidget*, std::function<void(long)> completion) override
    {
        // The completion runs inside the call, so by the time beginSheet returns the page already
        // has its answer.
        completion(answer(panel));
    }
    long answer(ns::SavePanel& panel)
    {
        ++asked;
        // What the page proposed is copied out while the panel is at hand; the tests read the
        // copies afterwards.
        types = panel.allowedFileTypes();
        name = panel.nameFieldStringValue();
        panel.setURLs({path});
        return ns::kModalResponseOK;
    }
    // Must be set before the page asks to save, since it is handed to the panel as the user's
    // choice.
    std::string path;
    int asked = 0;
    std::vector<std::string> types;
    std::string name;
};

// Fixture that runs the real page and the real search engine on a scratch tree, with scratch
// settings and a presenter that accepts every confirmation. A test fills the tree, calls open()
// for one of the two tools, then search(), and reads the outcome from page. The daemon member
// comes from the base fixture and records the removals the page starts.
class ThinmoorPage : public vltest::TaskTest {
protected:
    void SetUp() override
    {
        vltest::TaskTest::SetUp();
        velmora_test::testApplication();
        auto defaults = ns::UserDefaults::standardUserDefaults();
        defaults->setObject(kVLHideAllInlineToolHelpKey, true);
        // Registered values stand in for keys nobody has set, so the searches run with the tools'
        // own size and age limits unless a test sets a key.
        defaults->registerDefaults(QNSearchOptionsController::defaults(std::vector<std::string>{"en"}));
        // Returns the hidden-items setting to unset, a state the options test treats as a case of
        // its own, next to true and false.
        defaults->removeObjectForKey(QNIncludeHiddenItemsKey);
        // Has to follow the change of the help setting above, which it reads again.
        VLToolViewController::reloadHiddenToolHelp();
        // The presenter is shared by all controllers, so the one it replaces is kept and put back
        // in TearDown.
        previous = VLConfirmOperationController::setPresenter(presenter);
    }
    void TearDown() override
    {
        // The page goes first and pending events are run after it, while the accepting presenter
        // and the base fixture are still in place.
        page.reset();
        toolpage_test::settle();
        VLConfirmOperationController::setPresenter(previous);
        vltest::TaskTest::TearDown();
    }
    void open(const char* tool, const std::string& folder)
    {
        // A second open() in a test replaces the page but leaves enginePaths and engineOptions as
        // they are, so the records of earlier pages stay in them.
        page = VLToolViewController::create<VLThinmoorViewController>(tool);
        page->setRepresentedObject(VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(folder))));
        // The factory notes what the page asks for and then builds a real engine from the same
        // values, so a test can check the request and still get genuine results. It refers to the
        // fixture, which outlives the page because TearDown drops the page first.
        page->setEngineFactory([this](const std::string& path, unsigned options) {
            enginePaths.push_back(path);
            engineOptions.push_back(options);
            return VLItemSearchController::searchWithSource(path, options);
        });
        window.show(page->view());
    }
    // Presses the button and waits for the search to be over.
    void search()
    {
        QTest::mouseClick(page->progressButton(), Qt::LeftButton);
        // Both conditions are needed for the end of a search: the proxy task is gone and the
        // results controller has finished its own work. A timeout ends only this helper, not the
        // calling test, which goes on with the failure recorded.
        ASSERT_TRUE(toolpage_test::runUntil([&] { return !page->searchProxyTask() && !page->resultsController()->isWorking(); }, 20s))
            << "the search ends";
    }
    // Find Duplicates over two copies of a file: one result.
    void findTwoCopies()
    {
        // At 2048 bytes the files are over the 1024-byte minimum. Two equal files give one result
        // because one of them is the master, which is named by the copy and not listed itself.
        writeCopies({"a.bin", "b.bin"}, velmora_test::pseudoRandomBytes(2048, 6));
        open(kVLFindDuplicatesToolID, tree.path());
        search();
    }
    std::set<std::string> resultPaths() const
    {
        std::set<std::string> out;
        // A set, so comparisons do not depend on the order in which the engine found the files.
        for (const auto& node : page->resultsController()->searchResults()) out.insert(*node->path());
        return out;
    }
    void writeCopies(const std::vector<std::string>& names, const std::string& bytes)
    {
        for (const auto& name : names) {
            // A name may contain folders, such as "two/deeper/c.bin", and they must exist before
            // the file is written.
            std::filesystem::create_directories(std::filesystem::path(tree.file(name)).parent_path());
            velmora_test::writeFile(tree.file(name), bytes);
        }
    }
    // The copies sha256sum finds among the files of at least 1024 bytes
    // outside hidden folders and files: every member of a group of equal
    // sums, by group.
    std::map<std::string, std::set<std::string>> oracleGroups() const
    {
        // In find, +1023c means strictly more than 1023 bytes, hence 1024 and up. The -prune stops
        // at a hidden folder, so its contents are left out even if their own names are ordinary.
        // With -r, xargs runs nothing when no file matches; otherwise sha256sum would read its
        // standard input.
        const std::string out = velmora_test::command_output(
            "find " + velmora_test::shell_quote(tree.path()) +
            " -name '.*' -prune -o -type f -size +1023c -print0 | xargs -0 -r sha256sum");
        std::map<std::string, std::set<std::string>> groups;
        std::istringstream lines(out);
        std::string line;
        // A line of sha256sum is 64 hex digits, two more characters and the path, which therefore
        // starts at position 66. Shorter lines carry no path and are passed over.
        while (std::getline(lines, line))
            if (line.size() > 66) groups[line.substr(0, 64)].insert(line.substr(66));
        // A checksum with a single member is a unique file and no duplicate.
        std::erase_if(groups, [](const auto& g) { return g.second.size() < 2; });
        return groups;
    }

    velmora_test::ScratchDefaults settings{"thinmoor-settings"};
    velmora_test::ScratchDir tree{"thinmoor-tree"};
    std::shared_ptr<AcceptingPresenter> presenter = std::make_shared<AcceptingPresenter>();
    std::shared_ptr<VLConfirmPresenter> previous;
    toolpage_test::PageWindow window;
    std::shared_ptr<VLThinmoorViewController> page;
    // What the page handed to the engine factory, one entry for each engine made, in the order of
    // the calls.
    std::vector<std::string> enginePaths;
    std::vector<unsigned> engineOptions;
};

// In the table, turning hidden items on lowers the options by 2 for either tool (7 to 5, 3 to 1),
// and an unset setting counts like false. Whatever the setting, the two tools differ by 4.
TEST_F(ThinmoorPage, TheEngineGetsTheOptionsOfTheToolAndTheHiddenItemsSetting)
{
    velmora_test::writeFile(tree.file("a.bin"), std::string(2048, 'a'));
    struct Case {
        const char* tool;
        std::optional<bool> hidden;
        unsigned options;
    } cases[] = {
        {kVLFindLargeFilesToolID, std::nullopt, 7}, {kVLFindLargeFilesToolID, true, 5},
        {kVLFindLargeFilesToolID, false, 7},        {kVLFindDuplicatesToolID, std::nullopt, 3},
        {kVLFindDuplicatesToolID, true, 1},         {kVLFindDuplicatesToolID, false, 3},
    };
    auto defaults = ns::UserDefaults::standardUserDefaults();
    for (const auto& c : cases) {
        // Unset is not the same as false here: the key is removed, so the page falls back on the
        // registered value.
        if (c.hidden)
            defaults->setObject(QNIncludeHiddenItemsKey, *c.hidden);
        else
            defaults->removeObjectForKey(QNIncludeHiddenItemsKey);
        // The options are cleared for each case so that the count below shows one engine per
        // search. The paths are not cleared, so their last entry is the one to look at.
        engineOptions.clear();
        open(c.tool, tree.path());
        search();
        ASSERT_EQ(engineOptions.size(), 1u) << c.tool;
        EXPECT_EQ(engineOptions.front(), c.options) << c.tool << " hidden " << c.hidden.value_or(false);
        EXPECT_EQ(enginePaths.back(), tree.path());
    }
    // The page never writes the links setting: the user's choice stays.
    defaults->setObject(QNDuplicateCreateAliasesKey, false);
    open(kVLFindDuplicatesToolID, tree.path());
    EXPECT_FALSE(defaults->boolForKey(QNDuplicateCreateAliasesKey, true));
}

// Each file that must stay out fails exactly one condition: new-big.img was read too recently,
// old-small.img is too small, and .hidden-big.img is hidden. That leaves old-big.img and
// sub/old-big2.img, together 2 × 11,000,000 = 22,000,000 bytes.
TEST_F(ThinmoorPage, FindLargeFilesListsWhatFindGivesForTheRegisteredSizeAndDays)
{
    // Sparse files: sizes without the bytes.
    for (const char* name : {"old-big.img", "new-big.img", "old-small.img", "sub/old-big2.img", ".hidden-big.img"})
        std::filesystem::create_directories(std::filesystem::path(tree.file(name)).parent_path());
    const std::string q = velmora_test::shell_quote(tree.path());
    // touch -a changes only the access time, so the files are old by last reading while their
    // modification time is that of the test. The && chain gives 0 only if every step worked.
    ASSERT_EQ(std::system(("cd " + q + " && truncate -s 11000000 old-big.img new-big.img sub/old-big2.img .hidden-big.img"
                           " && truncate -s 9000000 old-small.img"
                           " && touch -a -d '40 days ago' old-big.img old-small.img sub/old-big2.img .hidden-big.img"
                           " && touch -a -d '2 days ago' new-big.img")
                              .c_str()),
              0);
    open(kVLFindLargeFilesToolID, tree.path());
    search();
    // find: larger than 10,000,000 bytes, last read more than 30 days ago,
    // no hidden items.
    std::set<std::string> expected;
    // The age is in minutes: 30 × 24 × 60 = 43200. Both +10000000c and +43200 mean strictly more
    // than the number.
    std::istringstream found(velmora_test::command_output("find " + q +
                                                          " -name '.*' -prune -o -type f -size +10000000c -amin +43200 -print"));
    // Reading path by path and line by line works because no name in this tree contains a line
    // break.
    for (std::string line; std::getline(found, line);) expected.insert(line);
    // If find itself does not see two files, the tree is wrong, for instance through access times
    // that were not kept, and the page cannot be judged by it.
    ASSERT_EQ(expected.size(), 2u) << "the fixture";
    EXPECT_EQ(resultPaths(), expected);
    EXPECT_EQ(page->foundItems(), 2u);
    EXPECT_EQ(page->foundSize(), 22000000u);
    // The size is put into words by the same formatter the page's text is compared with, so only
    // the sentence around it is fixed here.
    EXPECT_EQ(page->progressView()->description().toStdString(),
              "2 files (" + KTNumberByteValue::humanReadableStringFromByteCount(22000000).str() +
                  ") found. Review the files, making sure you recognize and understand their purpose, and then mark "
                  "the ones you wish to remove, or cancel to search again.");
    // With results listed and none marked, the button offers to drop them. It becomes the removal
    // button once a file is marked.
    EXPECT_EQ(page->buttonTitle().toStdString(), "Cancel");

    // Nothing above the threshold: the tool's own text once cancelled.
    auto defaults = ns::UserDefaults::standardUserDefaults();
    // Files of 11,000,000 bytes fall under a threshold of 50, so the setting counts in a unit much
    // larger than a byte.
    defaults->setObject(QNLargeFileThresholdKey, std::int64_t(50));
    open(kVLFindLargeFilesToolID, tree.path());
    search();
    EXPECT_TRUE(resultPaths().empty());
    // The nothing-found text is kept as the completion message, while the progress view has
    // already gone back to the tool's description.
    EXPECT_EQ(page->completionMessage().toStdString(),
              "No files were found. Try refining your search by changing the search options.");
    EXPECT_EQ(page->progressView()->description(), page->defaultDescription()) << "a search without results ends idle";
    defaults->removeObjectForKey(QNLargeFileThresholdKey);
}

// Follows a removal from the search to the recount. The page builds the request, the test takes
// the daemon's place by changing the disk and reporting each file, and the page then has to drop
// the removed file and keep the refused one marked with its reason.
TEST_F(ThinmoorPage, FindDuplicatesMarksAndRemovesThroughTheDaemonAndCountsTheRefusals)
{
    const std::string content = velmora_test::pseudoRandomBytes(4096, 7);
    // This content has three visible copies, and the 3000-byte one below has two. The other files
    // are there to be left out: too small, hidden, or without a twin.
    writeCopies({"one/a.bin", "two/b.bin", "two/deeper/c.bin"}, content);
    writeCopies({"x.dat", "y.dat"}, velmora_test::pseudoRandomBytes(3000, 9));
    writeCopies({"tiny1", "tiny2"}, std::string(900, 't'));         // under 1 KB
    writeCopies({".secret/a.bin"}, content);                         // hidden
    velmora_test::writeFile(tree.file("unique.bin"), velmora_test::pseudoRandomBytes(5000, 3));

    open(kVLFindDuplicatesToolID, tree.path());
    search();
    const auto groups = oracleGroups();
    // Two groups remain: the hidden fourth copy is pruned, the 900-byte pair is too small and the
    // unique file stands alone.
    ASSERT_EQ(groups.size(), 2u) << "the fixture";
    std::size_t expectedCount = 0;
    // Maps each path to its checksum, so a copy and its master can be compared by content without
    // reading either file again.
    std::map<std::string, std::string> groupOf;
    for (const auto& [sum, members] : groups) {
        // One member of each group is the master and is not listed: (3 - 1) + (2 - 1) = 3 results.
        expectedCount += members.size() - 1;
        for (const auto& m : members) groupOf[m] = sum;
    }
    const auto results = page->resultsController()->searchResults();
    ASSERT_EQ(results.size(), expectedCount);
    std::set<std::string> masters;
    for (const auto& node : results) {
        // Checked before the operator[] below, which would quietly add an unknown path with an
        // empty checksum. An unknown master gets that empty checksum and so fails the comparison.
        ASSERT_TRUE(groupOf.count(*node->path())) << *node->path();
        EXPECT_EQ(groupOf[node->duplicateOf()], groupOf[*node->path()]) << "a copy names a master of its own content";
        EXPECT_NE(node->duplicateOf(), *node->path());
        masters.insert(node->duplicateOf());
    }
    EXPECT_EQ(masters.size(), 2u) << "one master per content";

    // One marked file: the singular text, the button removes.
    auto& controller = *page->resultsController();
    // Positions in results serve as the list positions setListState takes. Two results have 4096
    // bytes, and big ends as the later of them; small is the only 3000-byte one.
    std::size_t big = 0, small = 0;
    for (std::size_t i = 0; i < results.size(); ++i)
        (results[i]->size() == 4096 ? big : small) = i;
    controller.setListState(big, true);
    EXPECT_EQ(page->progressView()->description().toStdString(),
              "1 files (" + KTNumberByteValue::humanReadableStringFromByteCount(4096).str() +
                  ") marked. To cancel, unmark the files.");
    // A single mark is enough to turn the button from Cancel into the removal.
    EXPECT_EQ(page->buttonTitle().toStdString(), "Tharve Folder");
    controller.setListState(small, true);
    // The sizes are added up, 4096 + 3000 = 7096 bytes, and with more than one mark the closing
    // words change from "the files" to "all files".
    EXPECT_EQ(page->progressView()->description().toStdString(),
              "2 files (" + KTNumberByteValue::humanReadableStringFromByteCount(4096 + 3000).str() +
                  ") marked. To cancel, unmark all files.");

    // Taken as copies before the removal, because the list changes under it and the paths are
    // needed to the end of the test.
    const std::string removedPath = *results[big]->path();
    const std::string refusedPath = *results[small]->path();
    // The count before the click lets the wait recognise the start that this click causes.
    const std::size_t starts = daemon->starts.size();
    QTest::mouseClick(page->progressButton(), Qt::LeftButton);
    ASSERT_TRUE(toolpage_test::runUntil([&] { return daemon->starts.size() > starts; })) << "the removal goes to the daemon";
    EXPECT_EQ(presenter->okTitle, "Tharve Folder");
    const auto& start = daemon->starts.back();
    EXPECT_EQ(start.selector, "startRemoveFiles:");
    // The task is reached through the start's weak delegate; holding it here keeps it alive while
    // the test plays the daemon.
    auto task = std::dynamic_pointer_cast<VLThinmoorTask>(start.delegate.lock());
    ASSERT_TRUE(task);
    const ns::Dict request = task->requestPropertyList();
    std::set<std::string> sent;
    // A request without a "files" list reads as empty and fails the comparison below instead of
    // stopping the test here.
    for (const auto& v : request.get("files").array().value_or(ns::Array{})) sent.insert(v.stringValue());
    EXPECT_EQ(sent, (std::set<std::string>{removedPath, refusedPath}));
    // The links setting is unset: each duplicate is to become a link to its master.
    const auto aliases = request.get("duplicateAliases").dict();
    ASSERT_TRUE(aliases);
    // The dictionary goes from the duplicate's path to its master's, so the daemon knows where
    // each new link has to point.
    EXPECT_EQ(aliases->get(removedPath).stringValue(), results[big]->duplicateOf());
    EXPECT_EQ(page->buttonTitle().toStdString(), "Cancel");

    // The daemon's part, played here: the first file becomes a link to
    // its master, the second is refused.
    ASSERT_TRUE(toolpage_test::runUntil([&] { return task->running(); }));
    // The disk has to change for real, since the page looks at it again for its recount. The file
    // must go before the link is made, because symlink does not replace an existing name.
    ASSERT_EQ(::unlink(removedPath.c_str()), 0);
    ASSERT_EQ(::symlink(results[big]->duplicateOf().c_str(), removedPath.c_str()), 0);
    // One report per file, in which itemError 0 means removed and any other value is the errno
    // that explains the refusal.
    task->progressReport(ns::Dict{{"fspath", removedPath}, {"itemError", std::int64_t(0)}});
    task->progressReport(ns::Dict{{"fspath", refusedPath}, {"itemError", std::int64_t(EACCES)}});
    // The end of the command comes after both reports; the page's running task is cleared only
    // after it.
    task->endAsyncCommand(ns::Dict{});
    ASSERT_TRUE(toolpage_test::runUntil([&] { return !page->runningTask(); }));
    toolpage_test::settle();

    EXPECT_EQ(page->removalFailures().size(), 1u);
    EXPECT_EQ(page->removalFailures().count(refusedPath), 1u);
    // Three results less the one that is now a link leave 2. The refused file still counts, since
    // it is still there.
    EXPECT_EQ(page->foundItems(), expectedCount - 1) << "the recount leaves the removed file out";
    const auto marked = controller.markedFiles();
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(*marked.front()->path(), refusedPath) << "a refused file keeps its mark";
    // With -type l find prints nothing unless the path is itself a link, and %l prints the link's
    // target without a line end.
    EXPECT_TRUE(velmora_test::command_output("find " + velmora_test::shell_quote(removedPath) + " -type l -printf %l") ==
                results[big]->duplicateOf());
    // The refused file is still marked, so the page is ready to try the removal again.
    EXPECT_EQ(page->buttonTitle().toStdString(), "Tharve Folder");
    // The refused row's tooltip says why, after the views' own text.
    auto* table = page->resultsView()->resultsTableView();
    // The list tab has to be in front, and laid out, before the position of a cell is asked for
    // below.
    page->resultsView()->selectTab(QNSearchResultsView::kListTab);
    toolpage_test::settle();
    int refusedRow = -1;
    // The model hands out the node's address as a number. Rows that carry none are skipped, and
    // refusedRow stays -1 if no row matches, which the assertion below catches.
    for (int r = 0; r < table->model()->rowCount(); ++r)
        if (auto address = table->model()->index(r, 1).data(QNResultNodeRole).value<quintptr>())
            if (*reinterpret_cast<const QNSearchResultNode*>(address)->path() == refusedPath) refusedRow = r;
    ASSERT_GE(refusedRow, 0);
    const QString own = table->model()->index(refusedRow, 1).data(Qt::ToolTipRole).toString();
    EXPECT_FALSE(own.isEmpty());
    // The page keeps the model's text and adds the reason on a line of its own.
    EXPECT_EQ(page->toolTipForPath(refusedPath, own).toStdString(),
              own.toStdString() + "\nNot removed: " + std::strerror(EACCES));
    const QRect cell = table->visualRect(table->model()->index(refusedRow, 1));
    // The event is sent to the viewport, where Qt's item views take their tooltip events, with the
    // cell's centre in the viewport's coordinates and in the screen's. No hover time has to pass.
    QHelpEvent help(QEvent::ToolTip, cell.center(), table->viewport()->mapToGlobal(cell.center()));
    QCoreApplication::sendEvent(table->viewport(), &help);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text().toStdString(), page->toolTipForPath(refusedPath, own).toStdString());
    // The text combines both facts: the 3000-byte file that is still marked, and the count of
    // files the daemon refused.
    EXPECT_EQ(page->progressView()->description().toStdString(),
              "1 files (" + KTNumberByteValue::humanReadableStringFromByteCount(3000).str() +
                  ") marked. To cancel, unmark the files. 1 file could not be removed.");
    EXPECT_EQ(velmora_test::trimmed(velmora_test::command_output("readlink " + velmora_test::shell_quote(removedPath))),
              results[big]->duplicateOf());

    velmora_test::saveScreenshots(*page->view(), "thinmoor", "duplicates-after-removal");
}

TEST_F(ThinmoorPage, TheCSVExportReadsBackWithPythonsCsvModule)
{
    const std::string content = velmora_test::pseudoRandomBytes(4096, 11);
    // Each name but the first holds something that could upset a CSV reader or a spreadsheet: a
    // separator, a quote, a line break, or a first character that starts a formula.
    const std::vector<std::string> names = {"a-master.bin", "b,comma.bin", "c\"quote.bin", "d\nline.bin",
                                            "=SUM(A1).bin", "+cmd.bin", "@at.bin", "-minus.bin"};
    writeCopies(names, content);
    open(kVLFindDuplicatesToolID, tree.path());
    // An empty page: the header alone.
    const std::string empty = tree.file("../thinmoor-empty.csv");
    std::string why;
    ASSERT_TRUE(page->exportResults(empty, &why)) << why;
    // Before any search the export still succeeds and writes the column names, ended by CR LF.
    EXPECT_EQ(velmora_test::readFile(empty), "PATH,SIZE,DUPLICATE OF PATH,REMOVED\r\n");
    // This file lies beside the scratch tree, not in it, so the search does not meet it and it has
    // to be removed by hand.
    std::filesystem::remove(empty);

    search();
    const auto results = page->resultsController()->searchResults();
    // Eight equal files make one master and 7 results.
    ASSERT_EQ(results.size(), names.size() - 1);
    // One copy disappears: it is listed as removed.
    const std::string gone = *results.front()->path();
    // The file goes after the search, so the list still holds its row. Only a fresh look at the
    // disk during the export can tell that it is gone.
    ASSERT_EQ(::unlink(gone.c_str()), 0);
    // With a decimal comma the size itself contains the CSV separator, so that column needs
    // quoting too.
    page->setExportNumberStyle(KTNumberStyle{",", ".", 3});

    velmora_test::ScratchDir out{"thinmoor-csv"};
    const std::string file = out.file("results.csv");
    ASSERT_TRUE(page->exportResults(file, &why)) << why;
    const std::string bytes = velmora_test::readFile(file);
    // Searching backwards with a limit of 0 can match only at the very start, so anything before
    // the header makes this fail.
    EXPECT_EQ(bytes.rfind("PATH,SIZE,DUPLICATE OF PATH,REMOVED\r\n", 0), 0u) << "the header first, no byte-order mark";
    const auto rows = pythonCSVRows(file);
    // Seven copies and the header make 8 rows. Counting lines in the file would give one more,
    // because of the name with a line break in it.
    ASSERT_EQ(rows.size(), results.size() + 1);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"PATH", "SIZE", "DUPLICATE OF PATH", "REMOVED"}));
    KTNumberStyle german{",", ".", 3};
    const std::string size = KTByteValue(german).humanReadableStringFromByteCount(4096).str();
    EXPECT_NE(size.find(','), std::string::npos) << "the fixture: a decimal comma";
    // Keyed by path, so the cells are checked whatever the order of the rows; the place of the
    // removed row is checked at the end.
    std::map<std::string, std::vector<std::string>> byPath;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 4u);
        byPath[rows[i][0]] = rows[i];
    }
    for (const auto& node : results) {
        const std::string path = *node->path();
        // A spreadsheet would run a cell beginning with one of these: it
        // gets a quote mark before its text.
        const std::string name = std::filesystem::path(path).filename().string();
        // Even "=SUM(A1).bin" stands after its folder in the cell, so none of these paths gets the
        // quote mark, and the cell must equal the path exactly.
        const std::string expectedCell = path; // paths begin with "/"
        ASSERT_TRUE(byPath.count(expectedCell)) << path;
        const auto& row = byPath[expectedCell];
        EXPECT_EQ(row[1], size);
        EXPECT_EQ(row[2], node->duplicateOf());
        EXPECT_EQ(row[3], path == gone ? "YES" : "NO") << name;
    }
    // Removed rows come after the present ones.
    EXPECT_EQ(rows.back()[0], gone);
    EXPECT_EQ(rows.back()[3], "YES");
}

// A search waits behind another task of the same drive; saving meanwhile
// only warns; once it is over, Save writes the file the panel names.
TEST_F(ThinmoorPage, ASearchQueuesBehindTheDrivesTaskAndSaveWaitsForIt)
{
    writeCopies({"a.bin", "b.bin"}, velmora_test::pseudoRandomBytes(2048, 4));
    // The alert and file panel presenters are shared by the program, so the earlier ones are kept
    // and put back at the end of the test.
    auto alerts = std::make_shared<toolpage_test::AnsweringPresenter>();
    auto alertsBefore = ns::setAlertPresenter(alerts);
    auto saves = std::make_shared<SavePresenter>();
    velmora_test::ScratchDir out{"thinmoor-save"};
    saves->path = out.file("Velmora Search Results.txt");
    auto savesBefore = ns::setFileChooserPresenter(saves);

    // Held jointly by the test and the block, so the flag exists for as long as the block looks at
    // it. It is atomic because the block runs on a background queue.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto blocker = VLBlockTask::taskWithQueue(&VLBackgroundQueue(), 0, [release](std::optional<ns::Error>&) {
        while (!release->load()) std::this_thread::sleep_for(5ms);
    });
    // The blocker must sit on the controller that the page will choose for this folder, or the
    // search would not wait at all; the assertion on the proxy's controller below confirms it.
    VLMediaRules::networkDrivesController()->addTaskAndRunNext(blocker);
    // The blocker has to be running before the search is started, so that the search is certain to
    // come second.
    ASSERT_TRUE(toolpage_test::runUntil([&] { return blocker->running(); }));

    open(kVLFindDuplicatesToolID, tree.path());
    QTest::mouseClick(page->progressButton(), Qt::LeftButton);
    // Gives the page time to start whatever it would start, so that finding no engine afterwards
    // means something.
    toolpage_test::settle();
    ASSERT_TRUE(page->searchProxyTask());
    ASSERT_EQ(page->searchProxyTask()->controller(), VLMediaRules::networkDrivesController()) << "the fixture";
    EXPECT_FALSE(page->searchProxyTask()->running()) << "the proxy waits for the drive's task";
    EXPECT_TRUE(enginePaths.empty()) << "no walk before the proxy runs";
    EXPECT_EQ(page->searchProxyTask()->progressDescription(), "Searching for duplicate files\u2026");

    // The call counts as handled even though it only shows the warning.
    EXPECT_TRUE(page->saveDocument());
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown.back().message, "Search in Progress");
    EXPECT_EQ(alerts->shown.back().informative, "A search is in progress, please wait until the search is done.");
    EXPECT_EQ(saves->asked, 0) << "no panel during a search";

    release->store(true);
    // Besides the usual two conditions, an engine must have been made, which shows that the search
    // really ran once the drive was free.
    ASSERT_TRUE(toolpage_test::runUntil(
        [&] { return !enginePaths.empty() && !page->searchProxyTask() && !page->resultsController()->isWorking(); },
        20s));
    ASSERT_EQ(page->resultsController()->numberOfSearchResults(), 1u);

    EXPECT_TRUE(page->saveDocument());
    EXPECT_EQ(saves->asked, 1);
    EXPECT_EQ(saves->types, (std::vector<std::string>{"csv", "txt"}));
    EXPECT_EQ(saves->name, "Velmora Search Results.txt");
    // The file is written after saveDocument has returned, so the test waits for it to appear.
    ASSERT_TRUE(toolpage_test::runUntil([&] { return std::filesystem::exists(saves->path); }, 10s));
    const auto rows = pythonCSVRows(saves->path);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][3], "NO");
    // The whole listing is compared, so the saved file must be the only entry, hidden names
    // included.
    EXPECT_EQ(velmora_test::command_output("ls -A " + velmora_test::shell_quote(out.path())),
              "Velmora Search Results.txt\n")
        << "no temporary file is left beside it";

    ns::setFileChooserPresenter(savesBefore);
    ns::setAlertPresenter(alertsBefore);
}

// Cancelling while the engine walks ends with an empty page and the tool's
// nothing-found text.
TEST_F(ThinmoorPage, ACancelDuringTheSearchResetsThePage)
{
    writeCopies({"a.bin", "b.bin"}, velmora_test::pseudoRandomBytes(2048, 4));
    open(kVLFindDuplicatesToolID, tree.path());
    // The walk is held on a queue of the test's own until the cancel.
    auto walk = std::make_shared<KT::async::queue>("test.thinmoor.walk", true, KT::async::priority_default);
    auto release = std::make_shared<std::atomic<bool>>(false);
    // This block takes its place on the queue before the engine's walk does, and the walk cannot
    // begin until it ends.
    walk->async(std::packaged_task<void()>([release] {
        while (!release->load()) std::this_thread::sleep_for(5ms);
    }));
    // Replaces the factory that open() installed. The queue is set on the engine before the page
    // receives it, so no walk can start elsewhere.
    page->setEngineFactory([&](const std::string& path, unsigned options) {
        enginePaths.push_back(path);
        auto engine = VLItemSearchController::searchWithSource(path, options);
        engine->setWalkQueue(walk);
        return engine;
    });
    QTest::mouseClick(page->progressButton(), Qt::LeftButton);
    // Waiting for the engine makes sure that the second click cancels a search under way and not a
    // proxy that is still queued.
    ASSERT_TRUE(toolpage_test::runUntil([&] { return page->searchController() != nullptr; }));
    EXPECT_EQ(page->buttonTitle().toStdString(), "Cancel");
    // The same button now cancels. The walk is let go only after this click, so it cannot finish
    // with a result first.
    QTest::mouseClick(page->progressButton(), Qt::LeftButton);
    release->store(true);
    ASSERT_TRUE(toolpage_test::runUntil(
        [&] { return !page->searchProxyTask() && !page->resultsController()->isWorking(); }, 20s));
    toolpage_test::settle();
    // The page keeps the engine after the cancel, so it can still be asked how it ended.
    EXPECT_TRUE(page->searchController()->cancelled());
    EXPECT_EQ(page->resultsController()->numberOfSearchResults(), 0u);
    EXPECT_EQ(page->foundItems(), 0u);
    EXPECT_EQ(page->progressView()->description().toStdString(), "No files were found.");
    EXPECT_EQ(page->buttonTitle(), page->defaultButtonTitle());
}

TEST_F(ThinmoorPage, ACellThatLooksLikeAFormulaIsWrittenAsText)
{
    // Fields as the export writes them, read back by Python's csv module:
    // a cell a spreadsheet would take for a formula gets a leading "'".
    struct Case {
        const char* field;
        const char* read;
    } cases[] = {
        {"=SUM(A1)", "'=SUM(A1)"}, {"+1", "'+1"},       {"-2", "'-2"},         {"@x", "'@x"},
        {"\tt", "'\tt"},           {"\rr", "'\rr"},     {"/plain/path", "/plain/path"},
        {"a,b", "a,b"},            {"q\"q", "q\"q"},    {"", ""},
    };
    velmora_test::ScratchDir out{"thinmoor-cells"};
    for (const auto& c : cases) {
        // The second cell shows where the first one ends: if a comma or quote got out of the first
        // cell, the row would not have exactly two cells, the last of them "end".
        const std::string line = KTCSVFormulaSafeQuotedString(c.field) + ",end\r\n";
        velmora_test::writeFile(out.file("cell.csv"), line);
        const auto rows = pythonCSVRows(out.file("cell.csv"));
        ASSERT_EQ(rows.size(), 1u) << c.field;
        ASSERT_EQ(rows[0].size(), 2u) << c.field;
        EXPECT_EQ(rows[0][0], c.read) << c.field;
        // Quoting is demanded only where it matters: for a comma or a quote in the field, and for
        // the cells that get the "'" mark. For example a,b must be written as "a,b" in quotes,
        // while nothing is asked of /plain/path. The empty field is no exception, since its first
        // character reads as the terminating zero.
        if (std::string(c.field).find_first_of(",\"") != std::string::npos || c.read[0] == '\'') {
            EXPECT_EQ(line.front(), '"') << c.field;
        }
    }
}

// The notifications the page posted: a python3-dbusmock notification
// daemon on a session bus of the test's own takes them in place of the
// desktop's.
class NotificationServer {
public:
    NotificationServer()
    {
        // Any step that fails leaves ready_ false and the reason in why_, and the tests then skip
        // instead of failing on a machine that lacks the bus or the template.
        if (!bus_.ready() || !bus_.startTemplate("notification_daemon")) {
            why_ = bus_.why();
            return;
        }
        std::string error;
        auto connection = dbus::Connection::openAddress(bus_.address(), &error);
        if (!connection) {
            why_ = error;
            return;
        }
        // The controller is the one shared by the whole program, so from here on everything it
        // posts goes to the test's bus.
        VLUserNotificationController::defaultPassiveNotificationController().setConnection(connection);
        ready_ = true;
    }
    ~NotificationServer()
    {
        // Runs before bus_ is destroyed, so the shared controller lets go of the connection while
        // its bus still exists. If the connection was never replaced there is nothing to undo.
        if (ready_) VLUserNotificationController::defaultPassiveNotificationController().setConnection(nullptr);
    }
    bool ready() const { return ready_; }
    const std::string& why() const { return why_; }
    // "summary|body|urgency|error mark" of each notification so far.
    std::vector<std::string> sent(std::size_t atLeast)
    {
        // Of the arguments of Notify, a[3] is the summary, a[4] the body and a[6] the hints. A
        // notification without an urgency hint counts as 1, normal, and one without the error mark
        // as False. An empty body leaves two bars together, as in "Exporting search
        // results||1|False".
        return bus_.methodCalls("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "Notify",
                                "'%s|%s|%d|%s' % (a[3], a[4], int(a[6].get('urgency', 1)), "
                                "bool(a[6].get('x-velmora-VLIsErrorNotificationKey', False)))",
                                atLeast);
    }

private:
    velmora_test::PrivateBus bus_{velmora_test::PrivateBus::Type::session};
    bool ready_ = false;
    std::string why_;
};

// Whether a file can be made in folder by this thread (a probe file,
// removed again).
bool canCreateIn(const std::string& folder)
{
    // O_EXCL makes the probe succeed only by creating a new file, so a file of that name already
    // there also gives false.
    const std::string probe = folder + "/.probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

// A folder nothing is written into, for this thread and the threads it
// starts while the object lives, and writable again after. For an ordinary
// user its mode is 0555. Root writes into a folder whatever its mode: for
// root it is covered by a read-only tmpfs in a mount namespace of this
// thread's own (which the threads it starts meanwhile share).
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::string path) : path_(std::move(path))
    {
        // Taking away the write permission is enough for an ordinary user, and no namespace is
        // needed.
        if (::geteuid() != 0) {
            ready_ = ::chmod(path_.c_str(), 0555) == 0;
            if (!ready_) why_ = std::strerror(errno);
            return;
        }
        // The namespace has to be entered before the mount, so that the mount is seen only by this
        // thread and those it starts, not by the rest of the system.
        own_.emplace();
        if (!own_->entered()) {
            why_ = own_->why();
            return;
        }
        // The empty tmpfs covers the folder's own contents while it is mounted; what is listed or
        // opened at this path meanwhile belongs to the tmpfs.
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=64k") == 0;
        ready_ = mounted_;
        if (!ready_) why_ = std::string("a read-only tmpfs: ") + std::strerror(errno);
    }
    ~ReadOnlyFolder() { undo(); }
    bool ready() const { return ready_; }
    const std::string& why() const { return why_; }
    // May be called early and again by the destructor: the flags are cleared, so the second call
    // does nothing.
    void undo()
    {
        // Unmounting comes before leaving the namespace, because the mount exists only inside it.
        // MNT_DETACH takes it off the path even if something still has a file open there.
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        mounted_ = false;
        // own_ is set only on the root path, so the mode is given back only where it was taken
        // away, and only if that had worked.
        if (own_) own_.reset();
        else if (ready_) ::chmod(path_.c_str(), 0755);
        ready_ = false;
    }

private:
    std::string path_;
    std::optional<velmora_test::ThreadMountNamespace> own_;
    bool mounted_ = false;
    bool ready_ = false;
    std::string why_;
};

// The export of results into a folder nothing may be written into fails
// with a reason, posts the error as a critical notification and leaves no
// file behind (for root too: ReadOnlyFolder).
TEST_F(ThinmoorPage, AnExportIntoAReadOnlyFolderFailsAndLeavesNoFile)
{
    NotificationServer notes;
    if (!notes.ready()) GTEST_SKIP() << notes.why();
    findTwoCopies();
    ASSERT_EQ(page->resultsController()->searchResults().size(), 1u) << "a row to export";

    velmora_test::ScratchDir out{"thinmoor-readonly"};
    // Declared after the scratch folder, so it is undone before that folder is deleted.
    ReadOnlyFolder readOnly(out.path());
    if (!readOnly.ready()) GTEST_SKIP() << readOnly.why();
    // Checks the fixture by trying it, so a failed export below can be put down to the folder.
    ASSERT_FALSE(canCreateIn(out.path())) << "the fixture: a folder nothing is written into";

    std::string why;
    EXPECT_FALSE(page->exportResults(out.file("results.csv"), &why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(velmora_test::command_output("ls -A " + velmora_test::shell_quote(out.path())), "") << "no partial file";
    const auto lines = notes.sent(1);
    ASSERT_EQ(lines.size(), 1u);
    const auto summary = lines[0].substr(0, lines[0].find('|'));
    // The caller and the user get the same reason: the text returned through why is the
    // notification's summary.
    EXPECT_EQ(summary, why) << lines[0];
    // Critical (2), with the error mark.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 7), "|2|True") << lines[0];

    // Ends the read-only state early; the destructor then finds nothing left to do.
    readOnly.undo();
    // The same page writes the file once the folder takes it: what failed
    // was the folder.
    ASSERT_TRUE(canCreateIn(out.path()));
    EXPECT_TRUE(page->exportResults(out.file("results.csv"), &why)) << why;
    EXPECT_EQ(pythonCSVRows(out.file("results.csv")).size(), 2u) << "the header and the copy";
}

// Save through the panel into a folder nothing is written into: the start,
// the error and the end are posted, in that order, and no file is left.
// The write runs on a thread of its own, which the page's thread starts.
TEST_F(ThinmoorPage, SavingIntoAReadOnlyFolderPostsTheStartTheErrorAndTheEnd)
{
    NotificationServer notes;
    if (!notes.ready()) GTEST_SKIP() << notes.why();
    findTwoCopies();
    velmora_test::ScratchDir out{"thinmoor-readonly-save"};
    ReadOnlyFolder readOnly(out.path());
    if (!readOnly.ready()) GTEST_SKIP() << readOnly.why();
    ASSERT_FALSE(canCreateIn(out.path())) << "the fixture: a folder nothing is written into";
    auto saves = std::make_shared<SavePresenter>();
    saves->path = out.file("Velmora Search Results.txt");
    auto savesBefore = ns::setFileChooserPresenter(saves);
    // True here says that the save was started. The failure shows only in the notifications, since
    // the write goes on elsewhere.
    EXPECT_TRUE(page->saveDocument());
    // Waiting for the third notification also waits for the end of the write, so the folder
    // listing below is final.
    const auto lines = notes.sent(3);
    ns::setFileChooserPresenter(savesBefore);
    EXPECT_EQ(saves->asked, 1);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Exporting search results||1|False");
    // The last 7 characters are "|2|True", the urgency and the error mark, so the check does not
    // depend on the wording of the error.
    EXPECT_EQ(lines[1].substr(lines[1].size() - 7), "|2|True") << lines[1];
    EXPECT_EQ(lines[2], "Export search results finished||1|False");
    EXPECT_EQ(velmora_test::command_output("ls -A " + velmora_test::shell_quote(out.path())), "") << "no partial file";
}

// The controls a user can reach with Tab (enabled, shown, taking Tab focus).
std::set<QWidget*> tabControls(QWidget* root)
{
    std::set<QWidget*> out;
    // isVisibleTo asks whether the widget would show along with root, whatever the state of the
    // window. A widget with a focus proxy is left out because the focus goes to the proxy, which
    // is counted in its own right.
    for (auto* w : root->findChildren<QWidget*>())
        if (w->isVisibleTo(root) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy())
            out.insert(w);
    return out;
}

// Tab from the first control visits every control, Shift+Tab too; every
// button without a text has a name.
TEST_F(ThinmoorPage, TheTabChainVisitsEveryControlBothWaysAndIconButtonsHaveNames)
{
    writeCopies({"a.bin", "b.bin"}, velmora_test::pseudoRandomBytes(2048, 4));
    // Only the duplicates page gets a result from this tree; for large files the files are far too
    // small, so the chain is tried on a filled and on an empty page.
    for (const char* tool : {kVLFindLargeFilesToolID, kVLFindDuplicatesToolID}) {
        open(tool, tree.path());
        search();
        QWidget* root = page->view();
        root->window()->activateWindow();
        // Qt reports a focus widget only for the active window, so without this the loop could see
        // no focus at all.
        QApplication::setActiveWindow(root->window());
        const auto controls = tabControls(root);
        // Guards against a pass for nothing: with hardly any controls the loops below would prove
        // little.
        ASSERT_GT(controls.size(), 2u) << tool;
        for (int key : {int(Qt::Key_Tab), int(Qt::Key_Backtab)}) {
            (*controls.begin())->setFocus(Qt::TabFocusReason);
            std::set<QWidget*> visited;
            // More presses than one round needs, to leave room for stops that are not in the set:
            // with 8 controls, 3 × 8 + 10 = 34. The chain is a ring, so it does not matter which
            // control comes first.
            for (std::size_t i = 0; i < 3 * controls.size() + 10; ++i) {
                // Noted before the key is pressed, so the starting control counts as visited.
                if (auto* focus = QApplication::focusWidget()) visited.insert(focus);
                QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : root,
                                static_cast<Qt::Key>(key), key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
            }
            // Of an exclusive group's buttons Tab reaches the checked one
            // (the arrow keys move between them).
            auto reached = [&](QWidget* w) {
                if (visited.count(w)) return true;
                auto* button = qobject_cast<QAbstractButton*>(w);
                // Only an exclusive group excuses a button that was not visited. A lone button, or
                // one in a group without that rule, has to be reached itself.
                if (!button || !button->group() || !button->group()->exclusive()) return false;
                for (auto* other : button->group()->buttons())
                    if (visited.count(other)) return true;
                return false;
            };
            for (auto* w : controls)
                EXPECT_TRUE(reached(w)) << tool << (key == Qt::Key_Tab ? " Tab" : " Shift+Tab") << " misses "
                                              << w->metaObject()->className() << " " << w->objectName().toStdString()
                                              << " " << w->accessibleName().toStdString();
        }
        for (auto* button : root->findChildren<QAbstractButton*>())
            if (button->isVisibleTo(root) && button->text().trimmed().isEmpty()) {
                // An icon alone tells a screen reader nothing, so the accessible name must come
                // from somewhere other than the button's text.
                EXPECT_FALSE(QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name).isEmpty())
                    << tool << ": " << button->metaObject()->className() << " " << button->objectName().toStdString();
            }
    }
}

TEST_F(ThinmoorPage, PicturesOfBothToolsWithResults)
{
    const std::string content = velmora_test::pseudoRandomBytes(4096, 5);
    writeCopies({"photos/a.jpg", "photos/b.jpg", "backup/a.jpg"}, content);
    // At 12,000,000 bytes and 60 days the film passes both limits of the large files tool, and
    // having no twin it stays out of the duplicates pictures.
    ASSERT_EQ(std::system(("truncate -s 12000000 " + velmora_test::shell_quote(tree.file("movie.mkv")) +
                           " && touch -a -d '60 days ago' " + velmora_test::shell_quote(tree.file("movie.mkv")))
                              .c_str()),
              0);
    open(kVLFindDuplicatesToolID, tree.path());
    search();
    ASSERT_FALSE(page->resultsController()->searchResults().empty());
    page->resultsView()->selectTab(QNSearchResultsView::kListTab);
    auto shots = velmora_test::saveScreenshots(*page->view(), "thinmoor", "duplicates-list");
    EXPECT_FALSE(shots.empty());
    // Marked between the two pictures, so the second shows the marked row and the changed text and
    // button.
    page->resultsController()->setListState(0, true);
    velmora_test::saveScreenshots(*page->view(), "thinmoor", "duplicates-marked");
    page->resultsView()->selectTab(QNSearchResultsView::kOutlineTab);
    velmora_test::saveScreenshots(*page->view(), "thinmoor", "duplicates-outline");

    open(kVLFindLargeFilesToolID, tree.path());
    // Taken before the search, while the page still shows its options.
    velmora_test::saveScreenshots(*page->view(), "thinmoor", "large-files-options");
    search();
    // Only the film qualifies; the photos have 4096 bytes each.
    EXPECT_EQ(page->resultsController()->numberOfSearchResults(), 1u);
    page->resultsView()->selectTab(QNSearchResultsView::kListTab);
    velmora_test::saveScreenshots(*page->view(), "thinmoor", "large-files-list");
}

} // namespace thinmoor_page_test
