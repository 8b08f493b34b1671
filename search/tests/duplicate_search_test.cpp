// The duplicate search against jdupes and rmlint on the same tree, the
// master that changes hands (more recently used, or outside the Trash),
// extended attributes and access lists that make equal bytes no
// duplicates, and access times left as they were.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "search/duplicate_candidates.h"
#include "search/tests/support/duplicate_tree.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace {

using namespace search_test;

TEST(DuplicateSearch, TheGroupsAreJdupesAndRmlintGroups)
{
    velmora_test::ScratchDir dir("dupes");
    makeDuplicateTree(dir.file("tree"));
    expectSameGroupsAsJdupesAndRmlint(dir.file("tree"), dir.path());
}

// More files of one size than the walk hands over at a time, beginning
// alike and each differing from the first in one byte around the chunk
// edges, with copies inside a run, across runs and in a later folder; and
// masters first read in their first chunk only, met again by files that
// begin like them.
TEST(DuplicateSearch, RunsOfManyFilesOfOneSizeGiveTheGroupsOfJdupesAndRmlint)
{
    velmora_test::ScratchDir dir("dupes");
    const std::string root = dir.file("tree");
    const std::string base = bytesOf(20000, 30);
    std::vector<std::string> contents{base};
    for (std::size_t at : {0, 1, 8191, 8192, 12000, 16383, 16384, 19999}) {
        std::string variant = base;
        variant[at] = static_cast<char>(variant[at] ^ 1);
        contents.push_back(variant);
    }
    for (int i = 0; i < 300; ++i) {
        const std::string name = root + "/run/f" + std::to_string(i);
        if (i % 3 == 0)
            fileOf(name, bytesOf(20000, 100 + static_cast<unsigned>(i))); // alone
        else
            fileOf(name, contents[static_cast<std::size_t>(i / 3) % contents.size()]);
    }
    const std::string x = bytesOf(30000, 40);
    std::string other = x;
    other[20000] = static_cast<char>(other[20000] ^ 1);
    fileOf(root + "/run/x", x);
    fileOf(root + "/run/y", bytesOf(30000, 41));
    fileOf(root + "/run/later/x-copy", x);
    fileOf(root + "/run/later/x-other", other);
    fileOf(root + "/run/later/base-copy", base);
    // Longer files read further a stretch at a time (16, 128, 1024 chunks):
    // they differ past the first and the second stretch.
    const std::string big = bytesOf(1100000, 50);
    std::string past16 = big, past128 = big;
    past16[140000] = static_cast<char>(past16[140000] ^ 1);
    past128[1050000] = static_cast<char>(past128[1050000] ^ 1);
    fileOf(root + "/run/big", big);
    fileOf(root + "/run/big-past16", past16);
    fileOf(root + "/run/big-past128", past128);
    fileOf(root + "/run/later/big-copy", big);
    fileOf(root + "/run/later/big-past128-copy", past128);
    // Its master was read as far as it began like another.
    fileOf(root + "/run/later/big-past16-copy", past16);
    // One group per content, x's and three of the longer files.
    expectSameGroupsAsJdupesAndRmlint(root, dir.path(), contents.size() + 4);
}

TEST(DuplicateSearch, TheChecksumIsCrc64We)
{
    // The published check value of CRC-64/WE.
    EXPECT_EQ(VLChunkChecksum("123456789", 9), 0x62EC59E3F1A4F00Aull);
}

// The engine's calls in order, with what they carried.
class DuplicateCalls : public VLItemSearchDelegate {
public:
    void itemSearchWillBegin(VLItemSearchController&) override {}
    void itemSearchFoundResults(VLItemSearchController&, const std::vector<ns::Dict>& results) override
    {
        for (const auto& r : results)
            calls.push_back("result " + r.get("path").stringValue() + " of " + r.get("VLDuplicateOf").stringValue());
    }
    void itemSearchReplacedDuplicateMaster(VLItemSearchController&, const std::string& oldMaster,
                                           const std::string& newMaster) override
    {
        calls.push_back("replaced " + oldMaster + " by " + newMaster);
    }
    void itemSearchFailedWithError(VLItemSearchController&, const ns::Error& e) override
    {
        calls.push_back("error " + e.description());
    }
    void itemSearchDidComplete(VLItemSearchController&) override { done = true; }
    std::vector<std::string> calls;
    bool done = false;
};

std::vector<std::string> duplicateCallsOf(const std::string& root, unsigned bits)
{
    auto calls = std::make_shared<DuplicateCalls>();
    auto search = VLItemSearchController::searchWithSource(root, bits);
    search->setDelegate(calls);
    search->findDuplicateFilesLargerThan(1023);
    EXPECT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return calls->done; }));
    return calls->calls;
}

TEST(DuplicateSearch, ALaterUsedCopyTakesOverAndTheReplacementComesFirst)
{
    velmora_test::ScratchDir dir("dupes");
    const std::string root = dir.file("tree");
    const std::time_t now = std::time(nullptr);
    const std::string bytes = bytesOf(9000, 20);
    // The files of a folder are met before its subfolders.
    fileOf(root + "/first", bytes, now - 86400 * 100);
    fileOf(root + "/sub/second", bytes, now);
    fileOf(root + "/sub/deeper/third", bytes);
    // Neither used nor changed after the second.
    ASSERT_EQ(std::system(("touch -d @" + std::to_string(now - 86400 * 200) + " " + quoted(root + "/sub/deeper/third")).c_str()), 0);
    const auto calls = duplicateCallsOf(root, 1);
    const std::vector<std::string> expected = {
        "replaced " + root + "/first by " + root + "/sub/second",
        "result " + root + "/first of " + root + "/sub/second",
        "result " + root + "/sub/deeper/third of " + root + "/sub/second",
    };
    EXPECT_EQ(calls, expected);
    // The controller re-points the duplicates of a replaced master.
    VLSearchRun::Options options;
    options.bits = 1;
    auto run = runSearch(root, options);
    for (const auto& r : run->results()->searchResults()) EXPECT_EQ(r->duplicateOf(), root + "/sub/second");
    EXPECT_EQ(groupsOf(*run), jdupesGroups("-r " + quoted(root)));
}

// In one folder: a copy that keeps the master as it is, then one that
// takes over. The first is handed over before the replacement, so the
// controller moves it to the new master too: one group, one master.
TEST(DuplicateSearch, ACopyMetBeforeATakeOverInItsFolderFollowsTheNewMaster)
{
    velmora_test::ScratchDir dir("dupes");
    const std::string root = dir.file("tree");
    const std::string bytes = bytesOf(9000, 21);
    for (const char* name : {"a", "b", "c", "d", "e"}) fileOf(root + "/" + name, bytes);
    // The times follow the order the folder lists its names in: the first
    // is the master, the second older (it stays a result), the third newer
    // (it takes over), and so on.
    std::vector<std::string> listed;
    if (DIR* folder = ::opendir(root.c_str())) {
        while (const dirent* d = ::readdir(folder))
            if (d->d_name[0] != '.') listed.push_back(root + "/" + d->d_name);
        ::closedir(folder);
    }
    ASSERT_EQ(listed.size(), 5u);
    const std::time_t now = std::time(nullptr);
    const std::time_t days[] = {50, 80, 20, 90, 10};
    for (std::size_t i = 0; i < listed.size(); ++i)
        ASSERT_EQ(std::system(("touch -d @" + std::to_string(now - 86400 * days[i]) + " " + search_test::quoted(listed[i])).c_str()), 0);

    const auto calls = duplicateCallsOf(root, 1);
    const auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
    EXPECT_LT(at("result " + listed[1] + " of " + listed[0]), at("replaced " + listed[0] + " by " + listed[2]))
        << ::testing::PrintToString(calls);

    VLSearchRun::Options options;
    options.bits = 1;
    auto run = runSearch(root, options);
    for (const auto& r : run->results()->searchResults()) EXPECT_EQ(r->duplicateOf(), listed[4]) << r->path().value_or("");
    EXPECT_EQ(groupsOf(*run), jdupesGroups("-r " + quoted(root)));
}

TEST(DuplicateSearch, ACopyInTheTrashIsNeverTheMaster)
{
    velmora_test::ScratchDir dir("dupes");
    const std::string root = dir.file("tree");
    const std::time_t now = std::time(nullptr);
    const std::string bytes = bytesOf(4000, 21);
    const std::string other = bytesOf(4000, 22);
    // The Trash copies are the ones used last: by the dates alone they
    // would be kept.
    fileOf(root + "/kept", bytes, now - 86400 * 10);
    fileOf(root + "/.Trash/copy", bytes, now);
    fileOf(root + "/.Trash-0/files/copy", bytes, now);
    fileOf(root + "/share/Trash/files/copy", bytes, now);
    fileOf(root + "/.Trash/alone-a", other);
    fileOf(root + "/.Trash/alone-b", other);
    fileOf(root + "/zz/other-copy", other, now - 86400 * 10);
    VLSearchRun::Options options;
    options.bits = 1;
    VLSearchRuleSources sources;
    sources.userTrash = root + "/share/Trash";
    options.ruleSources = sources;
    auto run = runSearch(root, options);
    std::set<std::string> masters;
    for (const auto& r : run->results()->searchResults()) masters.insert(r->duplicateOf());
    EXPECT_EQ(masters, (std::set<std::string>{root + "/kept", root + "/zz/other-copy"}));
    EXPECT_EQ(run->results()->numberOfSearchResults(), 5u);
}

TEST(DuplicateSearch, EqualBytesWithOtherAttributesOrAccessListsAreNoDuplicates)
{
    velmora_test::ScratchDir dir("dupes");
    const std::string root = dir.file("tree");
    const std::string bytes = bytesOf(3000, 23);
    for (const char* name : {"plain1", "plain2", "fork1", "fork2", "same1", "same2", "acl1", "acl2"})
        fileOf(root + "/" + name, bytes + name[0]);
    const std::string fork = "resource fork bytes";
    if (::setxattr((root + "/fork2").c_str(), "user.kestrune.resourcefork", fork.data(), fork.size(), 0) != 0)
        GTEST_SKIP() << "no user extended attributes here";
    for (const char* name : {"same1", "same2"})
        ASSERT_EQ(::setxattr((root + "/" + name).c_str(), "user.note", "n", 1, 0), 0);
    ASSERT_EQ(std::system(("setfacl -m u:65534:r " + quoted(root + "/acl2")).c_str()), 0);
    VLSearchRun::Options options;
    options.bits = 1;
    auto run = runSearch(root, options);
    std::set<std::string> results;
    for (const auto& r : run->results()->searchResults()) results.insert(r->path()->substr(root.size() + 1, 4));
    // plain, same: one duplicate each; fork and acl: none.
    EXPECT_EQ(results, (std::set<std::string>{"plai", "same"}));
}

TEST(DuplicateSearch, TheComparisonLeavesAccessTimesAsTheyWere)
{
    velmora_test::ScratchDir dir("dupes");
    const std::string root = dir.file("tree");
    makeDuplicateTree(root);
    // Old access times: a read would bring them up to date (relatime).
    ASSERT_EQ(std::system(("find " + quoted(root) + " -type f -exec touch -a -d 2005-01-01 {} +").c_str()), 0);
    const std::string stamps = "find " + quoted(root) + " -type f -printf '%p %A@\\n' | sort";
    const std::string before = velmora_test::command_output(stamps);
    VLSearchRun::Options options;
    options.bits = 1;
    auto run = runSearch(root, options);
    EXPECT_GT(run->results()->numberOfSearchResults(), 5u);
    EXPECT_EQ(velmora_test::command_output(stamps), before);
}

TEST(DuplicateSearch, ResultsCarryWhatTheRemovalChecksAgainst)
{
    velmora_test::ScratchDir dir("dupes");
    const std::string root = dir.file("tree");
    const std::string bytes = bytesOf(6000, 24);
    fileOf(root + "/a", bytes, 1000000000);
    fileOf(root + "/sub/b", bytes, 1000000000);
    VLSearchRun::Options options;
    options.bits = 1;
    auto run = runSearch(root, options);
    const auto results = run->results()->searchResults();
    ASSERT_EQ(results.size(), 1u);
    const auto& r = results[0];
    auto expectIdentity = [](const ns::Dict& id, const std::string& path) {
        const std::string stat = velmora_test::command_output("stat -c '%d %i %s %Y' " + quoted(path));
        EXPECT_EQ(std::to_string(*id.get("device").uint64()) + " " + std::to_string(*id.get("inode").uint64()) + " " +
                      std::to_string(*id.get("size").int64()) + " " + std::to_string(*id.get("mtime").int64()) + "\n",
                  stat)
            << path;
    };
    ASSERT_TRUE(r->identity());
    ASSERT_TRUE(r->duplicateOfIdentity());
    expectIdentity(*r->identity(), *r->path());
    expectIdentity(*r->duplicateOfIdentity(), r->duplicateOf());
    EXPECT_EQ(run->results()->identityOfMaster(r->duplicateOf()), r->duplicateOfIdentity());
}

} // namespace
