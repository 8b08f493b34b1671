/*
 * Compares the walk of a folder iterator with what find prints for the same tree, then checks how
 * a walk ends when a folder cannot be opened. walk() and find_answer() each turn their side into a
 * sorted list of relative names, so the order of the visit is not compared, but a missing, extra
 * or doubled item is. The last two tests pass an error handler and look at its reports and at the
 * state the iterator is left in.
 */
#include "backupconfig/copy/item_iterator.h"

#include "testing/command.h"
#include "testing/files.h"
#include "testing/run_as_user.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

using velmora_test::command_output;
using velmora_test::ScratchDir;
using velmora_test::writeFile;
namespace FS = KT::FS;

// What the iterator gives, relative to the folder, sorted; folders seen
// after their contents get a trailing "/post".
std::vector<std::string> walk(const std::string& folder, int options)
{
    std::vector<std::string> seen;
    FS::ItemIterator it(FS::Item::make(folder), options, {});
    // The first increment() moves onto the first item, so it has to come before the comparison
    // with end().
    for (it.increment(); it != FS::ItemIterator::end(); it.increment()) {
        // Cuts the folder and the slash after it: for "/t/x", the path "/t/x/sub/a" becomes
        // "sub/a". The folder must therefore come without a trailing slash.
        std::string p = std::string(it.item().path().c_str()).substr(folder.size() + 1);
        if (it.postorder()) p += "/post";
        seen.push_back(p);
    }
    std::sort(seen.begin(), seen.end());
    return seen;
}

// find's answer for the same question, as the independent oracle.
std::vector<std::string> find_answer(const std::string& folder, const std::string& args, bool postorder)
{
    std::vector<std::string> seen;
    // -mindepth 1 leaves out the folder itself, as its relative name would be empty.
    std::istringstream lines(command_output("cd '" + folder + "' && find . -mindepth 1 " + args + " -printf '%P %y\\n'"));
    for (std::string line; std::getline(lines, line);) {
        // Each line ends in a space and a type letter: "sub d" gives the name "sub" and the type
        // 'd'.
        const std::string name = line.substr(0, line.size() - 2);
        seen.push_back(name);
        if (postorder && line.back() == 'd') seen.push_back(name + "/post");
    }
    std::sort(seen.begin(), seen.end());
    return seen;
}

TEST(ItemIterator, OptionsSelectTheItemsAsFindDoes)
{
    ScratchDir dir("itemiter");
    writeFile(dir / "a.txt", "a");
    writeFile(dir / ".profile", "p");
    writeFile(dir / "report.pdf", "r");
    // Names beginning "._" are items of their own, beside an item of the
    // rest of the name or not.
    writeFile(dir / "._report.pdf", "the user's own");
    writeFile(dir / "._lonely.pdf", "the user's own too");
    writeFile(dir / "sub/inner.txt", "i");
    writeFile(dir / "sub/deeper/x", "x");
    struct Case {
        const char* name;
        int options;
        // -name tests just the last part of a path, so find would still list visible files inside
        // a hidden folder. Keep hidden folders out of this tree, or change the filter with them.
        std::string find_args;
        bool postorder;
    } cases[] = {
        {"recursive", 0, "", false},
        {"no descent", FS::iterate_no_descent, "-maxdepth 1", false},
        {"twice", FS::iterate_postorder, "", true},
        {"no hidden", FS::iterate_skip_hidden, "! -name '.*'", false},
    };
    // The files above make nine entries with sub and sub/deeper. One level has six, the hidden
    // filter leaves six, and postorder gives eleven, as the two folders come twice.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(walk(dir.path(), c.options), find_answer(dir.path(), c.find_args, c.postorder));
    }
}

TEST(ItemIterator, AFolderThatCannotBeOpenedIsReportedOnceAndEndsTheWalk)
{
    ScratchDir dir("itemiter-missing");
    std::vector<std::string> reports;
    FS::ItemIterator it(FS::Item::make(dir / "missing"), 0, [&](const FS::path& p, const std::shared_ptr<KT::Error>& e) {
        reports.push_back(std::string(p.c_str()) + ":" + std::to_string(e->code) + ":" + e->domain);
        return true;
    });
    // The failure shows before the first increment().
    EXPECT_TRUE(it.openFailed());
    it.increment();
    EXPECT_TRUE(it == FS::ItemIterator::end());
    EXPECT_FALSE(it.item());
    EXPECT_EQ(reports, std::vector<std::string>{dir / "missing" + ":" + std::to_string(ENOENT) + ":KT::SYSTEM"});
}

TEST(ItemIterator, AHandlerThatStopsLeavesTheIteratorAtItsEnd)
{
    ScratchDir dir("itemiter-stop", {.mode = 0755});
    writeFile(dir / "closed/x", "x");
    writeFile(dir / "open/y", "y");
    ::chmod((dir / "closed").c_str(), 0);
    // The walk as an ordinary user (root reads every folder): the number of
    // reports, and whether the iterator ended with an empty item.
    const auto run = [&] {
        int calls = 0;
        FS::ItemIterator it(FS::Item::make(dir.path()), 0, [&](const FS::path&, const std::shared_ptr<KT::Error>&) {
            ++calls;
            return false;
        });
        for (it.increment(); it != FS::ItemIterator::end(); it.increment()) {
        }
        // Packs both facts into one number: one report and an empty item give 11, two reports
        // would give 21, and an item left behind 10.
        return calls * 10 + (it.item() ? 0 : 1);
    };
    int result = -1;
    if (::geteuid() != 0) {
        result = run();
    } else {
        result = velmora_test::inChildAsUser(65534, 65534, run);
    }
    ::chmod((dir / "closed").c_str(), 0700);
    EXPECT_EQ(result, 11);
}

}  // namespace
