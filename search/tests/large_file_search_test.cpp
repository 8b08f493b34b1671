// The large-file search against find on the same tree: the files find lists
// with the search's rules written as prune expressions (find ROOT -xdev
// -type f -size +Nc ! -newerat @CUTOFF) are the files the search reports,
// each once, for the option sets the pages use.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "search/tests/support/large_file_tree.h"

namespace {

using namespace search_test;

// The tree is built once and searched under four option sets, so a search that changed it would
// spoil the comparisons after it. The last argument is false because this root is an ordinary
// folder; the volume test passes true for a volume's root.
TEST(LargeFileSearch, FindsWhatFindFindsWithTheRulesAsPrunes)
{
    velmora_test::ScratchDir dir("large");
    const std::string root = dir.file("tree");
    LargeFileTree tree = makeLargeFileTree(root, dir.path());
    for (unsigned bits : {1u, 3u, 7u, 0u}) {
        SCOPED_TRACE("options " + std::to_string(bits));
        expectSameAsFind(tree, bits, false);
    }
}

// Three files around two limits. With 4096 bytes and a cut-off 30 days back, "exact" fails because
// 4096 is not larger than 4096, "used" fails because its date is now, and only "one-more", 4097
// bytes and 90 days old, passes both.
TEST(LargeFileSearch, TheSizeIsStrictAndAFileWithoutUseIsFoundByItsDates)
{
    velmora_test::ScratchDir dir("large");
    const std::string root = dir.file("tree");
    const std::time_t now = std::time(nullptr);
    fileOf(root + "/exact", std::string(4096, 'e'), now - 90 * 86400);
    fileOf(root + "/one-more", std::string(4097, 'o'), now - 90 * 86400);
    fileOf(root + "/used", std::string(8000, 'u'), now);
    VLSearchRun::Options options;
    options.duplicates = false;
    options.bytes = 4096;
    options.unusedSince = ns::Date::fromUnixTime(static_cast<double>(now - 30 * 86400));
    auto run = runSearch(root, options);
    std::set<std::string> paths;
    for (const auto& r : run->results()->searchResults()) paths.insert(*r->path());
    EXPECT_EQ(paths, (std::set<std::string>{root + "/one-more"}));
    // Without a cut-off every file larger than the size is found.
    options.unusedSince.reset();
    // With no cut-off the 8000 bytes of "used" are enough, so it joins "one-more". "exact" stays
    // out, since the size rule does not depend on the dates.
    run = runSearch(root, options);
    EXPECT_EQ(run->results()->numberOfSearchResults(), 2u);
}

// The plain file holds 100000 bytes against a limit of 10, so it would show up as a result if a
// root that is a file were taken as an item of its own search.
TEST(LargeFileSearch, ARootThatIsNoFolderIsAnErrorAndNothingElse)
{
    velmora_test::ScratchDir dir("large");
    velmora_test::writeFile(dir.file("file"), std::string(100000, 'f'));
    VLSearchRun::Options options;
    options.duplicates = false;
    options.bytes = 10;
    for (const std::string& root : {dir.file("file"), dir.file("missing")}) {
        auto run = runSearch(root, options);
        EXPECT_TRUE(run->failed()) << root;
        // This has to be an ASSERT, because the checks below read errors()[0].
        ASSERT_EQ(run->errors().size(), 1u) << root;
        EXPECT_EQ(run->results()->numberOfSearchResults(), 0u) << root;
        if (root == dir.file("file")) {
            EXPECT_EQ(run->errors()[0].code(), ENOTDIR);
            EXPECT_EQ(run->errors()[0].localizedDescription(), "Search requires a folder.");
        } else {
            EXPECT_EQ(run->errors()[0].code(), ENOENT);
        }
    }
}

// Records the delegate's calls in order.
class WalkCalls : public VLItemSearchDelegate {
public:
    void itemSearchWillBegin(VLItemSearchController&) override { calls.push_back("begin"); }
    void itemSearchFoundResults(VLItemSearchController& s, const std::vector<ns::Dict>& r) override
    {
        calls.push_back("results");
        found += r.size();
        // Cancels from inside the engine's own callback, and again on each further batch, so
        // cancel must bear being called more than once and in the middle of a delivery.
        if (cancelOnResults) s.cancel();
    }
    void itemSearchReplacedDuplicateMaster(VLItemSearchController&, const std::string&, const std::string&) override
    {
        calls.push_back("replaced");
    }
    void itemSearchFailedWithError(VLItemSearchController&, const ns::Error&) override { calls.push_back("error"); }
    void itemSearchDidComplete(VLItemSearchController&) override { calls.push_back("complete"); }
    // Looks at the last call only, so a call that came after "complete" would make this false
    // again.
    bool done() const { return !calls.empty() && calls.back() == "complete"; }

    std::vector<std::string> calls;
    // Counts the items over all batches, while calls gets one "results" entry per batch.
    std::size_t found = 0;
    bool cancelOnResults = false;
};

// The 50000-byte file is well above the limit of 10, so a walk that ran in spite of the cancel
// would add "results" between the two calls. The delegate still gets its end, so whoever waits for
// "complete" is not left hanging.
TEST(LargeFileSearch, ACancelBeforeTheStartAnnouncesTheSearchAndItsEndOnly)
{
    velmora_test::ScratchDir dir("large");
    fileOf(dir.file("tree/big"), std::string(50000, 'b'));
    auto calls = std::make_shared<WalkCalls>();
    auto search = VLItemSearchController::searchWithSource(dir.file("tree"), 1);
    search->setDelegate(calls);
    search->cancel();
    EXPECT_TRUE(search->finished());
    search->findFilesLargerThan(10, std::nullopt);
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return calls->done(); }));
    EXPECT_EQ(calls->calls, (std::vector<std::string>{"begin", "complete"}));
}

// Each of the 300 folders holds one matching file, and the first batch triggers the cancel. How
// far the walk got by then depends on timing, so the count is only bounded: at least the batch
// that cancelled, at most all 300.
TEST(LargeFileSearch, ACancelDuringTheWalkEndsItWithoutAnError)
{
    velmora_test::ScratchDir dir("large");
    for (int i = 0; i < 300; ++i) fileOf(dir.file("tree/d" + std::to_string(i) + "/big"), std::string(2000, 'b'));
    auto calls = std::make_shared<WalkCalls>();
    calls->cancelOnResults = true;
    auto search = VLItemSearchController::searchWithSource(dir.file("tree"), 1);
    search->setDelegate(calls);
    search->findFilesLargerThan(1000, std::nullopt);
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return calls->done(); }));
    EXPECT_TRUE(search->cancelled());
    EXPECT_EQ(std::count(calls->calls.begin(), calls->calls.end(), "error"), 0);
    EXPECT_EQ(calls->calls.front(), "begin");
    EXPECT_LE(calls->found, 300u);
    EXPECT_GE(calls->found, 1u);
}

TEST(LargeFileSearch, NotSupportedSearchesSayItAtOnce)
{
    auto calls = std::make_shared<WalkCalls>();
    auto search = VLItemSearchController::searchWithSource("/", 1);
    search->setDelegate(calls);
    search->findLocalizations({"en"});
    // An unsupported search sends no "complete", so waiting on done() would run into the time
    // limit; the first call of whatever kind ends this wait.
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return !calls->calls.empty(); }));
    // Gives a stray "begin" or "complete" time to arrive after the error, so that the comparison
    // below would catch it.
    velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(50));
    EXPECT_EQ(calls->calls, std::vector<std::string>{"error"});
}

} // namespace
