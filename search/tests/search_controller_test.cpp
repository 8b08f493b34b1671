// The results controller: the flat list and the folder tree its worker
// builds, folder sizes, a cancel in the middle of a batch, marks and the
// folder check boxes, check-all, replaced masters and merged bundles.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "search/item_search_controller.h"
#include "search/search_controller.h"
#include "search/search_rules.h"
#include "testing/files.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace {

using Node = QNSearchController::Node;

// One object serves as both delegate and views and only counts the calls. The counters are never
// reset, so a test that needs a change takes the value before the step and compares with it
// afterwards.
class ControllerWatcher : public QNSearchControllerDelegate, public QNSearchControllerViews {
public:
    void searchControllerDidChangeNumberOfMarkedFiles(QNSearchController&) override { ++marks; }
    void searchControllerDidFinishWorking(QNSearchController&) override { ++finished; }
    void updateViews() override { ++updates; }
    int marks = 0;
    int finished = 0;
    int updates = 0;
};

// Builds an item with the keys the engine uses. The master's key is set only when a master is
// given, so a plain result lacks the key altogether instead of carrying an empty path.
ns::Dict listItem(const std::string& path, std::uint64_t size, const std::string& master = {})
{
    ns::Dict d{{VLSearchPathKey, path}, {NSFileSize, ns::Value(size)}, {NSFileType, NSFileTypeRegular}};
    if (!master.empty()) d.set(VLDuplicateOfKey, master);
    return d;
}

// Ties a controller to its watcher and an empty result list, but does not begin a search. Each
// test calls beginSearch itself, because results added before that are refused.
struct ControllerFixture {
    std::shared_ptr<QNSearchController> controller = QNSearchController::initWithToolID(std::nullopt);
    std::shared_ptr<ControllerWatcher> watcher = std::make_shared<ControllerWatcher>();

    explicit ControllerFixture(const std::string& source)
    {
        controller->setDelegate(watcher);
        controller->setViews(watcher);
        controller->setSourcePath(source);
        controller->clearResults();
    }
    bool finish()
    {
        // The count is taken before endSearch, so even a finish reported during that call is
        // noticed. The main loop has to run here for the report to arrive, and the long limit
        // leaves the worker time for the largest test.
        const int before = watcher->finished;
        controller->endSearch();
        return velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return watcher->finished > before; },
                                          std::chrono::seconds(60));
    }
    // Every leaf of the tree, and every folder node by its path.
    void walk(const Node& node, std::vector<Node>& leaves, std::map<std::string, Node>& folders) const
    {
        // Goes down depth first through childrenOf. The starting node itself is not recorded, so a
        // walk from the root lists only the folders below the source.
        for (const auto& child : controller->childrenOf(node)) {
            if (child->isLeaf()) {
                leaves.push_back(child);
            } else {
                // emplace refuses a path it already holds, so this fails when the worker made two
                // nodes for one folder instead of reusing the first.
                EXPECT_TRUE(folders.emplace(*child->path(), child).second) << *child->path();
                walk(child, leaves, folders);
            }
        }
    }
    Node result(const std::string& path) const
    {
        // Searches the flat list, not the tree, so it also finds results the worker never placed.
        for (const auto& r : controller->searchResults())
            if (r->path() == path) return r;
        ADD_FAILURE() << "no result " << path;
        return nullptr;
    }
};

// The folders a result is placed in: below the source, each component of
// its folder; the folder of a result outside the source, all of them.
std::vector<std::string> expectedPlacement(const std::string& path, const std::string& source)
{
    auto folder = path.substr(0, path.find_last_of('/'));
    auto parts = vl_path_components(folder);
    const auto sourceParts = vl_path_components(source);
    // Compares whole components, not text: "/srcx" begins with the letters of "/src", but its
    // component "srcx" is not "src", so nothing is erased. The size check comes first because
    // std::equal would otherwise read past the end of a shorter folder path.
    if (parts.size() >= sourceParts.size() && std::equal(sourceParts.begin(), sourceParts.end(), parts.begin()))
        parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(sourceParts.size()));
    std::vector<std::string> out;
    std::string at = source;
    // The path grows with each step, so every folder on the way is listed, outermost first. With
    // source "/s", "/s/a/one" gives "/s/a", and "/o/x/f" gives "/s/o" and "/s/o/x". A file
    // directly in the source gives an empty list.
    for (auto p : parts) out.push_back(at += "/" + std::string(p));
    return out;
}

// Works out the expected folders, sums and parents from the input alone, then compares them with
// the tree the worker built while batches were still arriving.
TEST(SearchController, PlacesAHundredThousandResultsWithFoldersThatSumWhatLiesBelow)
{
    ControllerFixture f("/src");
    f.controller->beginSearch();
    std::vector<ns::Dict> all;
    for (int i = 0; i < 100000; ++i) {
        // Every 50th file lies directly in the source. The others spread over 97 outer folders
        // with 13 inner ones each; as 97 and 13 share no factor, all 1261 pairs occur. With the
        // three folders of the two outside results that makes 1361 folder nodes.
        std::string path = i % 50 == 0 ? "/src/f" + std::to_string(i)
                                       : "/src/d" + std::to_string(i % 97) + "/e" + std::to_string(i % 13) + "/f" +
                                             std::to_string(i);
        // 7919 shares no factor with 100000, so the sizes are the numbers 1 to 100000, each once
        // and out of order: 1 for i = 0, 7920 for i = 1, 2948 for i = 13. Results therefore do not
        // arrive sorted, and the order check below has something to prove.
        all.push_back(listItem(path, static_cast<std::uint64_t>(i) * 7919 % 100000 + 1));
    }
    all.push_back(listItem("/elsewhere/x/y", 5));
    all.push_back(listItem("/srcx/z", 6)); // not below /src, though its text begins so
    std::size_t made = 0;
    for (std::size_t at = 0; at < all.size(); at += 1000) {
        // There are 100002 items, so the last batch holds only two; std::min keeps its end inside
        // the vector.
        std::vector<ns::Dict> batch(all.begin() + static_cast<std::ptrdiff_t>(at),
                                    all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + 1000)));
        made += f.controller->addSearchResults(batch);
        // The worker places batches while more come.
        ns::RunLoop::main()->runOnce(std::chrono::milliseconds(0));
    }
    EXPECT_EQ(made, all.size());
    EXPECT_EQ(f.controller->numberOfSearchResults(), all.size());
    ASSERT_TRUE(f.finish());
    EXPECT_FALSE(f.controller->isWorking());
    EXPECT_EQ(f.controller->nodesToProcessCount(), 0u);

    std::map<std::string, std::uint64_t> sums;
    std::map<std::string, std::string> parentOf;
    for (const auto& d : all) {
        const std::string path = d.get("path").stringValue();
        const auto folders = expectedPlacement(path, "/src");
        // Each size goes to every folder above the file, not just the nearest, which is what a
        // folder node must show: an outer folder's size covers its inner folders too.
        for (const auto& folder : folders) sums[folder] += d.get(NSFileSize).uint64().value_or(0);
        // An empty list means the file lies directly in the source, so its parent is the root
        // node, whose path must be "/src".
        parentOf[path] = folders.empty() ? "/src" : folders.back();
    }
    std::vector<Node> leaves;
    std::map<std::string, Node> folders;
    f.walk(f.controller->rootNode(), leaves, folders);
    EXPECT_EQ(leaves.size(), all.size());
    EXPECT_EQ(folders.size(), sums.size());
    for (const auto& [path, sum] : sums) {
        auto found = folders.find(path);
        ASSERT_NE(found, folders.end()) << path;
        EXPECT_EQ(found->second->size(), sum) << path;
    }
    std::set<std::string> placed;
    for (const auto& leaf : leaves) {
        // A second insert of the same path fails, so a result placed twice is noticed even if the
        // number of leaves happens to agree.
        EXPECT_TRUE(placed.insert(*leaf->path()).second) << *leaf->path();
        auto parent = leaf->parent();
        ASSERT_TRUE(parent) << *leaf->path();
        EXPECT_EQ(parent->path().value_or(""), parentOf[*leaf->path()]) << *leaf->path();
    }
    // Larger first in every folder.
    for (const auto& [path, folder] : folders) {
        const auto children = f.controller->childrenOf(folder);
        for (std::size_t i = 1; i < children.size(); ++i) EXPECT_GE(children[i - 1]->size(), children[i]->size());
    }
    EXPECT_GE(f.watcher->updates, 1);
}

TEST(SearchController, ACancelInTheMiddleOfABatchLeavesTheRestOutOfTheTree)
{
    ControllerFixture f("/src");
    // The two promises stop the worker at a known point: "reached" tells the test that 100 results
    // are placed, and "release" holds the worker there until the cancel has been made.
    std::promise<void> reached, release;
    auto releaseFuture = release.get_future().share();
    f.controller->setPlacementObserver([&, releaseFuture](std::size_t placed) {
        // Must match only once, since setting a promise a second time throws. The observer blocks
        // the thread that calls it, so placement has to run off the main thread, or the test would
        // wait for itself.
        if (placed == 100) {
            reached.set_value();
            releaseFuture.wait();
        }
    });
    f.controller->beginSearch();
    std::vector<ns::Dict> batch;
    for (int i = 0; i < 1000; ++i) batch.push_back(listItem("/src/d" + std::to_string(i % 7) + "/f" + std::to_string(i), 10));
    ASSERT_EQ(f.controller->addSearchResults(batch), 1000u);
    // A plain wait that does not run the main loop, so the worker has to get this far without help
    // from the main thread.
    ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const int updatesBefore = f.watcher->updates;
    f.controller->cancelSearch();
    // The worker is still held in the observer here, so it is the cancel itself that drops the 900
    // waiting results from the count, not the worker noticing it later.
    EXPECT_EQ(f.controller->nodesToProcessCount(), 0u);
    release.set_value();
    // endSearch is never called in this test; a cancelled search still reports its finish, and
    // does so once.
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return f.watcher->finished == 1; }));
    std::vector<Node> leaves;
    std::map<std::string, Node> folders;
    f.walk(f.controller->rootNode(), leaves, folders);
    EXPECT_EQ(leaves.size(), 100u);
    // The cancel cuts the tree short, not the flat list: all 1000 results stay listed, and the 900
    // that were not placed are told apart by having no parent.
    EXPECT_EQ(f.controller->numberOfSearchResults(), 1000u);
    std::size_t withParent = 0;
    for (const auto& r : f.controller->searchResults()) withParent += r->parent() ? 1 : 0;
    EXPECT_EQ(withParent, 100u);
    std::uint64_t sum = 0;
    // The folders d0 to d6 lie side by side with none inside another, so adding their sizes counts
    // each placed file once: 100 files of 10 bytes make 1000.
    for (const auto& [path, folder] : folders) sum += folder->size();
    EXPECT_EQ(sum, 100u * 10);
    // The tree was refreshed at once.
    velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(50));
    EXPECT_GT(f.watcher->updates, updatesBefore);
    // No more results are taken.
    EXPECT_EQ(f.controller->addSearchResults({listItem("/src/late", 1)}), 0u);
}

// "/s/top" hangs directly on the root, and the two files in "/s/a" share one node of size 2 + 3 =
// 5. "/o/x/f" lies outside the source, so its whole folder path is rebuilt below the root as
// "/s/o/x".
TEST(SearchController, ResultsInAndOutsideTheSourceFolder)
{
    ControllerFixture f("/s");
    f.controller->beginSearch();
    f.controller->addSearchResults({listItem("/s/top", 1), listItem("/s/a/one", 2), listItem("/s/a/two", 3), listItem("/o/x/f", 4)});
    ASSERT_TRUE(f.finish());
    std::vector<Node> leaves;
    std::map<std::string, Node> folders;
    f.walk(f.controller->rootNode(), leaves, folders);
    EXPECT_EQ(f.result("/s/top")->parent(), f.controller->rootNode());
    EXPECT_EQ(f.result("/s/a/one")->parent(), f.result("/s/a/two")->parent());
    EXPECT_EQ(folders.at("/s/a")->size(), 5u);
    EXPECT_EQ(f.result("/o/x/f")->parent(), folders.at("/s/o/x"));
    EXPECT_EQ(folders.at("/s/o/x")->parent(), folders.at("/s/o"));
    EXPECT_EQ(folders.at("/s/o")->parent(), f.controller->rootNode());
}

TEST(SearchController, FolderCheckBoxesFollowTheirChildren)
{
    ControllerFixture f("/s");
    f.controller->beginSearch();
    f.controller->addSearchResults({listItem("/s/a/x1", 1), listItem("/s/a/x2", 1), listItem("/s/b/y1", 1), listItem("/s/b/c/z1", 1),
                                    listItem("/s/b/c/z2", 1), listItem("/s/d/w1", 1)});
    ASSERT_TRUE(f.finish());
    std::vector<Node> leaves;
    std::map<std::string, Node> folders;
    f.walk(f.controller->rootNode(), leaves, folders);
    using S = QNCheckState;
    // The paths in marked are the leaves switched on; a, b, c and d are the states then expected
    // for "/s/a", "/s/b", "/s/b/c" and "/s/d".
    struct Case {
        std::set<std::string> marked;
        S a, b, c, d;
    };
    // A folder is on when all leaves below it at any depth are marked, off when none is, and mixed
    // otherwise. With z1 and z2 marked, "/s/b/c" is on, but "/s/b" is only mixed because y1 is
    // not.
    const Case cases[] = {
        {{}, S::off, S::off, S::off, S::off},
        {{"/s/a/x1"}, S::mixed, S::off, S::off, S::off},
        {{"/s/a/x1", "/s/a/x2"}, S::on, S::off, S::off, S::off},
        {{"/s/b/c/z1"}, S::off, S::mixed, S::mixed, S::off},
        {{"/s/b/y1", "/s/b/c/z1"}, S::off, S::mixed, S::mixed, S::off},
        {{"/s/b/c/z1", "/s/b/c/z2"}, S::off, S::mixed, S::on, S::off},
        {{"/s/b/y1", "/s/b/c/z1", "/s/b/c/z2", "/s/d/w1"}, S::off, S::on, S::on, S::on},
    };
    for (const Case& c : cases) {
        // Sets every leaf, marked or not, so that no mark from the case before carries over.
        for (const auto& leaf : leaves) leaf->setState(c.marked.count(*leaf->path()) != 0);
        const std::string what = std::to_string(c.marked.size()) + " marked";
        EXPECT_EQ(f.controller->checkState(folders.at("/s/a")), c.a) << what;
        EXPECT_EQ(f.controller->checkState(folders.at("/s/b")), c.b) << what;
        EXPECT_EQ(f.controller->checkState(folders.at("/s/b/c")), c.c) << what;
        EXPECT_EQ(f.controller->checkState(folders.at("/s/d")), c.d) << what;
    }
    // Setting a folder's box sets every leaf below it.
    for (const auto& leaf : leaves) leaf->setState(false);
    const int marks = f.watcher->marks;
    f.controller->setOutlineState(folders.at("/s/b"), true);
    // Three leaves changed (y1, z1 and z2), but the delegate is told once for the whole folder.
    EXPECT_EQ(f.watcher->marks, marks + 1);
    // rfind with position 0 tests for a prefix. The leaves outside "/s/b" must still be off.
    for (const auto& leaf : leaves) EXPECT_EQ(leaf->state(), leaf->path()->rfind("/s/b/", 0) == 0) << *leaf->path();
    f.controller->setListState(0, false);
    EXPECT_EQ(f.watcher->marks, marks + 2);
}

// "gone" is listed but never written to disk. It tells apart the calls that go by the list from
// those that look at whether the file exists.
TEST(SearchController, CheckAllMarksWhileAnyExistingResultIsUnmarked)
{
    velmora_test::ScratchDir dir("controller");
    for (const char* name : {"a", "b", "c"}) velmora_test::writeFile(dir.file(name), name);
    ControllerFixture f(dir.path());
    f.controller->beginSearch();
    f.controller->addSearchResults({listItem(dir.file("a"), 1), listItem(dir.file("b"), 1), listItem(dir.file("c"), 1),
                                    listItem(dir.file("gone"), 1)});
    ASSERT_TRUE(f.finish());
    EXPECT_FALSE(f.controller->toggleAllStates(false)) << "check boxes off";
    f.controller->setCheckboxesEnabled(true);
    auto state = [&](const char* name) { return f.result(dir.file(name))->state(); };
    f.result(dir.file("a"))->setState(true);
    f.result(dir.file("b"))->setState(true);
    // a and b are marked but c is not, so this call marks everything. "gone" is marked along with
    // the rest, yet markedFiles leaves it out and returns three.
    ASSERT_TRUE(f.controller->toggleAllStates(false));
    EXPECT_TRUE(state("a") && state("b") && state("c") && state("gone"));
    EXPECT_EQ(f.controller->markedFiles().size(), 3u);
    // A result that is gone is unmarked when its row shows.
    EXPECT_FALSE(f.controller->checkboxEnabledFor(*f.result(dir.file("gone"))));
    EXPECT_FALSE(state("gone"));
    EXPECT_TRUE(f.controller->checkboxEnabledFor(*f.result(dir.file("a"))));
    // a, b and c are all marked now, so the call unmarks them. "gone" has just lost its mark but
    // does not turn this into another check-all, because only existing results count.
    ASSERT_TRUE(f.controller->toggleAllStates(true));
    EXPECT_FALSE(state("a") || state("b") || state("c"));
    std::vector<Node> accessible, removed;
    f.controller->getAccessibleFiles(&accessible, &removed);
    EXPECT_EQ(accessible.size(), 3u);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0]->path(), dir.file("gone"));
}

TEST(SearchController, AReplacedMasterKeepsEveryDuplicateOfBoth)
{
    ControllerFixture f("/s");
    f.controller->beginSearch();
    f.controller->addSearchResults({listItem("/s/d1", 1, "/s/m"), listItem("/s/d2", 1, "/s/n")});
    // "/s/n" already has a duplicate of its own, so the two lists must be joined, not one put in
    // place of the other.
    f.controller->replaceDuplicateMaster("/s/m", "/s/n");
    f.controller->addSearchResults({listItem("/s/d3", 1, "/s/n")});
    ASSERT_TRUE(f.finish());
    EXPECT_EQ(f.result("/s/d1")->duplicateOf(), "/s/n");
    std::vector<std::string> named;
    for (const auto& d : f.controller->duplicatesOfMaster("/s/n")) named.push_back(*d->path());
    // The order shows how the lists are joined: d2 was there first, d1 moved over behind it with
    // the replacement, and d3 came with the later batch.
    EXPECT_EQ(named, (std::vector<std::string>{"/s/d2", "/s/d1", "/s/d3"}));
    EXPECT_TRUE(f.controller->duplicatesOfMaster("/s/m").empty());
    EXPECT_EQ(f.controller->masterOfDuplicate("/s/d1"), "/s/n");
}

TEST(SearchController, ResultsOutsideASearchAreRefusedAndBundlesMergeTheirItems)
{
    velmora_test::ScratchDir dir("controller");
    const std::string app = dir.file("App.app");
    velmora_test::writeFile(app + "/Contents/one", "1");
    velmora_test::writeFile(app + "/Contents/two", "2");
    ControllerFixture f(dir.path());
    // The fixture has cleared the controller but no search has begun, so the item is neither
    // counted nor kept.
    EXPECT_EQ(f.controller->addSearchResults({listItem(dir.file("x"), 1)}), 0u);
    EXPECT_EQ(f.controller->numberOfSearchResults(), 0u);
    f.controller->beginSearch();
    ns::Dict first = listItem(app + "/Contents/one", 100);
    first.set(VLContainingBundlePathKey, app);
    ns::Dict second = listItem(app + "/Contents/two", 50);
    second.set(VLContainingBundlePathKey, app);
    // Three items make two results: both files name the same containing bundle and become one
    // result under the bundle's path, and "y" stands alone. The return value counts results made,
    // not items given.
    EXPECT_EQ(f.controller->addSearchResults({first, second, listItem(dir.file("y"), 1)}), 2u);
    ASSERT_TRUE(f.finish());
    const Node bundle = f.result(app);
    // The merged result carries the sum of its items, 100 + 50, not the size of the first.
    EXPECT_EQ(bundle->size(), 150u);
    // A package deletes only what was merged into it.
    EXPECT_EQ(bundle->workingPaths(), (std::vector<std::string>{app + "/Contents/one", app + "/Contents/two"}));
}

} // namespace
