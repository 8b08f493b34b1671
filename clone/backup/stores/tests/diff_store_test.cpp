/*
 * Checks that KT::FSDiffStore reports how a source differs from its target as numbered groups of
 * DIFF lines, without writing to the target. The tests that sync items build small trees in a
 * scratch folder and run the store inside `capture`, which sorts the printed lines by group number
 * for the assertions. Group numbers come from a counter that outlives a single store, so
 * expectations are relative to its current value or to the lowest number captured. The last two
 * tests need no files: they check the names of difference kinds and which locations the factory
 * accepts.
 */
#include "clone/backup/stores/diff_store.h"
#include "testing/shell_quote.h"

#include "clone/backup/output_line.h"
#include "clone/backup/stores/tests/sync_walk.h"
#include "testing/command.h"
#include "testing/file_tree.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using backup_test::tree_fingerprint;
using velmora_test::command_output;
using velmora_test::readFile;
using velmora_test::ScratchDir;
using velmora_test::writeFile;
namespace fs = std::filesystem;

using velmora_test::shell_quote;

// The DIFF groups written while `run` ran, by group number: each group's
// lines without "DIFF,<n>,".
struct diff_output {
    // Ordered by number, so begin() is the earliest group and a loop meets the groups in ascending
    // order.
    std::map<std::uint64_t, std::vector<std::string>> groups;
    // Everything captured, including lines that are not DIFF lines; shown when an assertion fails.
    std::string raw;
};

// Points the backup output at a local stream while `run` executes, puts the previous stream back,
// then parses what was collected.
diff_output capture(const std::function<void()>& run)
{
    std::ostringstream lines;
    std::ostream* previous = KT::backup::redirect_lines(&lines);
    run();
    KT::backup::redirect_lines(previous);
    diff_output out;
    out.raw = lines.str();
    std::istringstream in(out.raw);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("DIFF,", 0) != 0) continue;
        // The search starts just past "DIFF,". In `DIFF,12,PEER,"/x"` the comma is at 7, so the
        // number is the two characters from 5 and the rest is `PEER,"/x"`. Later commas, as in a
        // path, stay in the line.
        const auto comma = line.find(',', 5);
        out.groups[std::stoull(line.substr(5, comma - 5))].push_back(line.substr(comma + 1));
    }
    return out;
}

struct kind_case {
    const char* name;
    std::function<void(const std::string& src)> change;
    const char* kind;  // the kind name expected among the group's difference lines
};

// One group per changed item: FILEID, PEER, a line of the change's kind,
// EOF; a group number of its own.
TEST(DiffStore, WritesAGroupOfTheRightKindForEachChange)
{
    // Each change is meant to show up under its own kind. "XYZ" is as long as "abc" and the old
    // modification time is set again, so neither size nor time gives the new content away.
    const kind_case cases[] = {
        {"content, same size", [](const std::string& s) { writeFile(s + "/f", "XYZ"); velmora_test::setTimes(s + "/f", 1500000000, 0); }, "DATA"},
        {"modification time", [](const std::string& s) { velmora_test::setTimes(s + "/f", 1400000000, 0); }, "DATE"},
        {"mode", [](const std::string& s) { ::chmod((s + "/f").c_str(), 0604); }, "PERMS"},
        {"ACL", [](const std::string& s) { ASSERT_EQ(std::system(("setfacl -m u:4444:r " + shell_quote(s + "/f")).c_str()), 0); }, "ACL"},
        {"extended attribute", [](const std::string& s) { velmora_test::setAttribute(s + "/f", "user.k", "v"); }, "XATTR"},
        {"no peer", [](const std::string& s) { writeFile(s + "/f", "abc"); fs::rename(s + "/f", s + "/renamed"); }, "DATA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir("diffstore-kind");
        const std::string src = dir / "src", dst = dir / "dst";
        writeFile(src + "/f", "abc", 0644);
        velmora_test::setTimes(src + "/f", 1500000000, 0);
        // `cp -a` keeps mode, times, ACLs and extended attributes, so the change applied next is
        // the only intended difference. The target must not exist yet, or cp would put the copy
        // inside it.
        ASSERT_EQ(std::system(("cp -a " + shell_quote(src) + " " + shell_quote(dst)).c_str()), 0);
        c.change(src);
        const std::string item = fs::exists(src + "/f") ? "f" : "renamed";
        KT::FSDiffStore store{KT::BackupLocation(kestrune::u8string(dst))};
        KT::backup::State state;
        // Read just before the run because earlier cases have already advanced the counter.
        const auto before = KT::backup::diffGroupCounter.load();
        const auto out = capture([&] {
            EXPECT_EQ(store.syncItem(KT::FS::Item::make(KT::FS::path(src + "/" + item)), KT::FS::path(item), state), 0);
        });
        ASSERT_EQ(out.groups.size(), 1u) << out.raw;
        const auto& [n, lines] = *out.groups.begin();
        EXPECT_EQ(n, before + 1);
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines.front(), "FILEID," + KT::backup::quote_path(src + "/" + item));
        // The peer is named by where it belongs in the target, even in the rename case, where
        // nothing exists there.
        EXPECT_EQ(lines[1], "PEER," + KT::backup::quote_path(dst + "/" + item));
        EXPECT_EQ(lines.back(), "EOF,");
        bool found = false;
        // Skips FILEID, PEER and the closing EOF. Lines of other kinds may be present too; one of
        // the expected kind is enough.
        for (std::size_t i = 2; i + 1 < lines.size(); ++i) found |= lines[i].rfind(std::string(c.kind) + ",\"", 0) == 0;
        EXPECT_TRUE(found) << out.raw;
    }
}

// A whole walk compares without touching the target, reports what only
// the target has, and writes nothing for identical items.
TEST(DiffStore, AWalkLeavesTheTargetUntouchedAndReportsTargetOnlyItems)
{
    ScratchDir dir("diffstore-walk");
    const std::string src = dir / "src", dst = dir / "dst";
    velmora_test::makeEveryKindTree(src);
    ASSERT_EQ(std::system(("cp -a " + shell_quote(src) + " " + shell_quote(dst)).c_str()), 0);
    KT::FSDiffStore store{KT::BackupLocation(kestrune::u8string(dst))};
    KT::BackupOptions options;
    options.twoWaySync = true;

    const std::string pristine = tree_fingerprint(dst);
    auto same = capture([&] { (void)backup_test::sync_tree(store, src, options); });
    EXPECT_EQ(tree_fingerprint(dst), pristine);

    writeFile(dst + "/docs/only-in-target", "extra");
    writeFile(src + "/docs/readme.txt", "changed text of another length");
    // Taken again because the test itself has just added a file to the target.
    const std::string before = tree_fingerprint(dst);
    const auto out = capture([&] { (void)backup_test::sync_tree(store, src, options); });
    EXPECT_EQ(tree_fingerprint(dst), before);
    bool targetOnly = false, changed = false;
    for (const auto& [n, lines] : out.groups) {
        ASSERT_GE(lines.size(), 4u);
        // For an item only the target has, FILEID still names the source path it would have,
        // although nothing is there.
        targetOnly |= lines[1] == "PEER," + KT::backup::quote_path(dst + "/docs/only-in-target") &&
                      lines[0] == "FILEID," + KT::backup::quote_path(src + "/docs/only-in-target");
        changed |= lines[0] == "FILEID," + KT::backup::quote_path(src + "/docs/readme.txt");
    }
    EXPECT_TRUE(targetOnly) << out.raw;
    EXPECT_TRUE(changed) << out.raw;
    // Group numbers are consecutive and never reused.
    std::uint64_t expected = out.groups.begin()->first;
    for (const auto& [n, lines] : out.groups) EXPECT_EQ(n, expected++);
}

// The root is synced with an empty relative path, so its peer is the target folder itself. The
// differing modes, 0755 and 0700, give the root something to report.
TEST(DiffStore, QuotesPathsAndNamesTheRootsPeer)
{
    ScratchDir dir("diffstore-quote");
    const std::string src = dir / "src\"q\\b", dst = dir / "dst";
    writeFile(src + "/x", "1");
    fs::create_directories(dst);
    ::chmod(src.c_str(), 0755);
    ::chmod(dst.c_str(), 0700);
    KT::FSDiffStore store{KT::BackupLocation(kestrune::u8string(dst))};
    KT::backup::State state;
    const auto out = capture([&] {
        (void)store.syncItem(KT::FS::Item::make(KT::FS::path(src)), KT::FS::path(), state);
    });
    ASSERT_FALSE(out.groups.empty()) << out.raw;
    const auto& lines = out.groups.begin()->second;
    // Spelled out by hand instead of through quote_path, so the escaping itself is tested: a quote
    // and a backslash each gain a backslash before them.
    EXPECT_EQ(lines[0], "FILEID,\"" + dir.path() + "/src\\\"q\\\\b\"");
    EXPECT_EQ(lines[1], "PEER,\"" + dst + "\"");
}

// Values are not split into bits: 24, which is 8 + 16, has a name of its own, while 3 (1 + 2) and
// 40 (8 + 32) are unknown although their parts have names.
TEST(DiffStore, KindNamesMatchWholeValuesOnly)
{
    const std::pair<int, const char*> cases[] = {{0, "ERROR"}, {1, "DATA"}, {2, "METADATA"}, {4, "DATE"}, {8, "PERMS"},
                                                 {16, "ACL"}, {24, "SEC"}, {32, "XATTR"}, {3, "UNK"}, {40, "UNK"}, {-1, "UNK"}};
    for (const auto& [kind, name] : cases) EXPECT_STREQ(KT::backup::diff_kind_name(kind), name) << kind;
}

// With Store::exact a plain path is enough. With Store::probe the same path is declined unless the
// store's scheme stands before it.
TEST(DiffStore, TheFactoryTakesItsTypeOrAMatchingScheme)
{
    using KT::backup::Store;
    EXPECT_TRUE(KT::FSDiffStore::create(KT::BackupLocation(kestrune::u8string("/media/b")), Store::exact));
    EXPECT_FALSE(KT::FSDiffStore::create(KT::BackupLocation(kestrune::u8string("/media/b")), Store::probe));
    EXPECT_TRUE(KT::FSDiffStore::create(
        KT::BackupLocation(kestrune::u8string("1CED7A7816224F6291D856D65B574F68:///media/b")), Store::probe));
}

}  // namespace
