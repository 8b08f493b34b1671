#include "clone/backup/engine/tree_walk.h"

#include "clone/backup/engine/root_sync.h"
#include "clone/backup/engine/tests/scripted_store.h"
#include "clone/backup/stores/file_store.h"
#include "clone/backup/stores/tests/sync_walk.h"
#include "clone/backup/sync_records.h"
#include "testing/command.h"
#include "testing/file_tree.h"
#include "testing/files.h"
#include "testing/killed_child.h"
#include "testing/scratch_dir.h"
#include "testing/shell_quote.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>

namespace {

using backup_test::QuietLines;
using backup_test::rsync_differences;
using engine_test::report_log;
using velmora_test::command_output;
using velmora_test::readFile;
using velmora_test::ScratchDir;
using velmora_test::shell_quote;
using velmora_test::writeFile;
namespace fs = std::filesystem;

std::shared_ptr<KT::BackupOptions> mirror_options()
{
    auto o = std::make_shared<KT::BackupOptions>();
    o->twoWaySync = true;
    return o;
}

// One root as the engine runs it: the full walk (which a file store takes
// on several threads), then the store's finish.
void run_root(KT::FSBackupStore& store, const std::string& src, report_log& log,
              std::shared_ptr<KT::BackupOptions> options = mirror_options())
{
    KT::backup::State state;
    state.root = KT::FS::Item::make(KT::FS::path(src));
    state.options = std::move(options);
    state.progress = log.callback();
    KT::backup::syncRoot(store, {state.root, KT::FS::path()}, state, nullptr);
    state.percent = 100.0;
    store.finishSource(state.root, state);
}

bool shell(const std::string& command) { return std::system(("set -e; " + command + " >/dev/null 2>&1").c_str()) == 0; }

// What a finished run may never leave in the target: new data that did
// not take its place, anchors, shadows.
std::string leftovers(const std::string& dst)
{
    return command_output("find " + shell_quote(dst) + " -name '.com.kestrunelabs.tmp.*' -o -name '*.vlcopy-*'");
}

// Permissions, owners and ACLs of every item, and the no-dump flag where
// the volume keeps flags; rsync -A compares ACLs, but a new file that took
// its folder's default ACL must lose it, and no-dump is no attribute rsync
// sees.
std::string acls_and_flags(const std::string& root, bool flags)
{
    const std::string items = "cd " + shell_quote(root) +
                              " && find . -mindepth 1 ! -type l ! -type s ! -name .com.kestrunelabs.backup -print0 | "
                              "sort -z | xargs -0 -r ";
    std::string out = command_output(items + "getfacl -p 2>/dev/null");
    if (flags)
        out += command_output(items + "lsattr -d 2>/dev/null | awk '{ print (index($1, \"d\") ? \"nodump\" : \"-\"), $2 }'");
    return out;
}

struct change_case {
    const char* name;
    std::function<void(const std::string& src)> apply;
};

// Every change that the walk's own copy path decides about, one after the
// other on one tree; after each run rsync finds nothing left to do, the ACLs
// and no-dump flags match, and nothing of the run's own is left behind.
TEST(TreeWalk, EveryKindOfChangeEndsInAnEqualTree)
{
    ScratchDir dir("tree-walk-changes");
    const std::string src = dir / "src", dst = dir / "dst";
    velmora_test::makeEveryKindTree(src);
    // More items in one folder than one batch holds, and folders of
    // folders.
    for (int i = 0; i < 300; ++i)
        writeFile(src + "/many/f" + std::to_string(i), std::string(static_cast<std::size_t>(i * 13 % 5000), 'm'));
    for (int i = 0; i < 20; ++i)
        writeFile(src + "/wide/w" + std::to_string(i) + "/x/y", "deep " + std::to_string(i));
    fs::create_directories(src + "/inherit");
    fs::create_directories(dst);
    const bool acls = shell("setfacl -d -m u:1234:rwx,m::rwx " + shell_quote(src + "/inherit"));
    const bool flags = shell("chattr +d " + shell_quote(src + "/inherit"));
    const std::string socketExclude = "--exclude=/sock";

    const change_case changes[] = {
        {"first copy", [](const std::string&) {}},
        {"content changed, same size", [](const std::string& s) {
             writeFile(s + "/many/f7", std::string(91, 'n'));
         }},
        {"size changed, old time kept", [](const std::string& s) {
             writeFile(s + "/many/f8", "longer than before, and then some");
             velmora_test::setTimes(s + "/many/f8", 1500000000, 1);
             velmora_test::setTimes(s + "/many/f9", 1500000000, 1);
         }},
        {"mode changed only", [](const std::string& s) { ::chmod((s + "/many/f10").c_str(), 0600); }},
        {"attribute added", [](const std::string& s) { velmora_test::setAttribute(s + "/many/f11", "user.colour", "red"); }},
        {"ACL added, then a file with an ACL made", [&](const std::string& s) {
             if (!acls) return;
             ASSERT_TRUE(shell("setfacl -m u:4321:r " + shell_quote(s + "/many/f12")));
             writeFile(s + "/many/new-with-acl", "acl\n");
             ASSERT_TRUE(shell("setfacl -m g:4321:rw " + shell_quote(s + "/many/new-with-acl")));
         }},
        // The target folder has the source's default ACL and no-dump flag by
        // now: a file made in it takes both, and must lose what its source
        // lacks.
        {"new plain files in a folder that hands things on", [&](const std::string& s) {
             writeFile(s + "/inherit/plain", "no ACL, no flag\n", 0640);
             if (acls) {
                ASSERT_TRUE(shell("setfacl -b " + shell_quote(s + "/inherit/plain")));
            }
             if (flags) {
                ASSERT_TRUE(shell("chattr -d " + shell_quote(s + "/inherit/plain")));
            }
             writeFile(s + "/inherit/second", "another\n", 0600);
             if (acls) {
                ASSERT_TRUE(shell("setfacl -b " + shell_quote(s + "/inherit/second")));
            }
             if (flags) {
                ASSERT_TRUE(shell("chattr -d " + shell_quote(s + "/inherit/second")));
            }
         }},
        {"file made a folder, folder made a file", [](const std::string& s) {
             fs::remove(s + "/many/f13");
             writeFile(s + "/many/f13/inside", "was a file");
             fs::remove_all(s + "/wide/w3");
             writeFile(s + "/wide/w3", "was a folder");
         }},
        {"file made a link", [](const std::string& s) {
             fs::remove(s + "/many/f14");
             fs::create_symlink("f15", s + "/many/f14");
         }},
        {"two files linked, then parted", [](const std::string& s) {
             fs::remove(s + "/many/f16");
             fs::create_hard_link(s + "/many/f17", s + "/many/f16");
         }},
        {"...parted again", [](const std::string& s) {
             writeFile(s + "/many/f16.tmp", readFile(s + "/many/f16"));
             fs::rename(s + "/many/f16.tmp", s + "/many/f16");
         }},
        {"files and folders removed", [](const std::string& s) {
             fs::remove(s + "/many/f20");
             fs::remove_all(s + "/wide/w5");
         }},
        {"nothing changed", [](const std::string&) {}},
    };
    KT::FSBackupStore store{KT::BackupLocation(kestrune::u8string(dst))};
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        change.apply(src);
        QuietLines quiet;
        report_log log;
        run_root(store, src, log);
        EXPECT_EQ(rsync_differences(src, dst, socketExclude), "");
        EXPECT_EQ(leftovers(dst), "");
        EXPECT_EQ(acls_and_flags(dst, flags), acls_and_flags(src, flags));
        for (const auto& r : log.reports())
            EXPECT_TRUE(r.code == 0 || r.code == KT::backup::info_code || r.code == KT::backup::removed_code)
                << r.path << " " << r.code << " " << r.message;
    }
}

// What a root's synchronisation reports and leaves, in order-free form:
// the summary, and each item written or failed with its code.
struct walk_outcome {
    std::multiset<std::string> notes;  // the summary and every other INFO
    std::multiset<std::string> items;
};

walk_outcome sync_with(KT::backup::Store& store, const std::string& src, const KT::backup::item_filter& filter)
{
    report_log log;
    KT::backup::State state;
    state.root = KT::FS::Item::make(KT::FS::path(src));
    state.options = mirror_options();
    state.progress = log.callback();
    KT::backup::syncRoot(store, {state.root, KT::FS::path()}, state, filter);
    state.percent = 100.0;
    store.finishSource(state.root, state);
    walk_outcome out;
    for (const auto& r : log.reports()) {
        if (r.code == KT::backup::info_code)
            out.notes.insert(r.message);
        else if (!r.path.empty() && r.percent != -100.0)
            out.items.insert(r.path + " " + std::to_string(r.code));
    }
    return out;
}

// The walk on several threads takes, counts, reports and copies what the
// walk of one item at a time does, on a tree with every kind of item, a
// package (whose content the filter is not asked about), names beginning
// "._" (the user's own items, beside an item of the rest of the name or
// not), attributes (which the summary's bytes count) and a filter that
// refuses a folder and a file.
TEST(TreeWalk, TakesCountsAndCopiesWhatTheWalkOfOneItemAtATimeDoes)
{
    ScratchDir dir("tree-walk-same");
    const std::string src = dir / "src";
    velmora_test::makeEveryKindTree(src);
    writeFile(src + "/Tool.app/Contents/Info.plist", "<plist/>");
    writeFile(src + "/Tool.app/Contents/MacOS/tool", "binary");
    writeFile(src + "/Tool.app/skip-inside", "taken: the filter is not asked inside a package");
    writeFile(src + "/Bundle/Contents/Info.plist", "<plist/>");
    writeFile(src + "/Bundle/data", "a package by its Info.plist");
    writeFile(src + "/notes", "notes");
    writeFile(src + "/._notes", "an item of its own beside notes");
    writeFile(src + "/._alone", "an item of its own");
    writeFile(src + "/skip/a", "refused with its folder");
    writeFile(src + "/docs/skip-me", "refused");
    velmora_test::setAttribute(src + "/notes", "user.size", std::string(500, 'x'));
    const KT::backup::item_filter filter = [](const KT::FS::Item& item) {
        const std::string p = item.path().c_str();
        return p != "/skip" && p != "/docs/skip-me";
    };
    QuietLines quiet;
    const std::string oneDst = dir / "one", manyDst = dir / "many";
    fs::create_directories(oneDst);
    fs::create_directories(manyDst);
    engine_test::file_store_behind one(oneDst);
    KT::FSBackupStore many{KT::BackupLocation(kestrune::u8string(manyDst))};
    const walk_outcome a = sync_with(one, src, filter), b = sync_with(many, src, filter);
    EXPECT_EQ(a.notes.count("ITEMS=0;BYTES=0"), 0u);
    EXPECT_FALSE(a.notes.empty());
    EXPECT_EQ(b.notes, a.notes);
    EXPECT_EQ(b.items, a.items);
    EXPECT_EQ(rsync_differences(oneDst, manyDst), "");
    EXPECT_TRUE(fs::exists(manyDst + "/Tool.app/skip-inside"));
    EXPECT_EQ(readFile(manyDst + "/._notes"), "an item of its own beside notes");
    EXPECT_EQ(readFile(oneDst + "/._notes"), "an item of its own beside notes");
    EXPECT_FALSE(fs::exists(manyDst + "/skip"));
    EXPECT_FALSE(fs::exists(manyDst + "/docs/skip-me"));
}

// A run of a second unchanged tree writes nothing and reports no item: the
// items keep their inodes and times, and the only lines are the root's.
TEST(TreeWalk, ASecondRunOfAnUnchangedTreeWritesAndReportsNothing)
{
    ScratchDir dir("tree-walk-quiet");
    const std::string src = dir / "src", dst = dir / "dst";
    for (int i = 0; i < 500; ++i)
        writeFile(src + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i), std::string(static_cast<std::size_t>(i), 'q'));
    fs::create_directories(dst);
    KT::FSBackupStore store{KT::BackupLocation(kestrune::u8string(dst))};
    QuietLines quiet;
    report_log first, second;
    run_root(store, src, first);
    std::size_t written = 0;
    for (const auto& r : first.reports())
        written += r.code == 0 && r.percent != -100.0 && !r.path.empty() && r.path != src;
    EXPECT_EQ(written, 500u + 7u) << "every file and folder once";
    const std::string listing = "cd " + shell_quote(dst) + " && find . -type f -printf '%p %i %T@ %s\\n' | sort";
    const std::string before = command_output(listing);
    run_root(store, src, second);
    EXPECT_EQ(command_output(listing), before);
    for (const auto& r : second.reports())
        EXPECT_TRUE(r.path.empty() || r.path == src) << r.path;
}

// More folders than the walk holds open at once: the folders listed last
// let go of their descriptors and open them again beneath the roots for
// their items, and every item still lands in its own folder. The listing
// ends before the first file is copied, so every file's report carries its
// completion, as the walk of one item at a time gives it.
TEST(TreeWalk, ManyFoldersAreListedFirstAndCopiedIntoTheirOwnPlaces)
{
    ScratchDir dir("tree-walk-many");
    const std::string src = dir / "src", dst = dir / "dst";
    for (int i = 0; i < 700; ++i) {
        const std::string folder = src + "/g" + std::to_string(i % 7) + "/h" + std::to_string(i);
        writeFile(folder + "/one", "one " + std::to_string(i));
        writeFile(folder + "/two", std::string(static_cast<std::size_t>(i), 't'));
    }
    fs::create_directories(dst);
    KT::FSBackupStore store{KT::BackupLocation(kestrune::u8string(dst))};
    QuietLines quiet;
    report_log log;
    run_root(store, src, log);
    EXPECT_EQ(rsync_differences(src, dst), "");
    std::size_t files = 0;
    for (const auto& r : log.reports()) {
        const std::string name = fs::path(r.path).filename().string();
        if (r.code != 0 || (name != "one" && name != "two"))
            continue;
        ++files;
        EXPECT_GE(r.percent, 0.0) << r.path << " was copied before the listing ended";
    }
    EXPECT_EQ(files, 1400u);
}

// Runs killed at random moments, each followed by a complete one: the
// complete run ends with a target equal to the source and nothing left
// behind, and a killed run leaves every file either as it was or whole.
TEST(TreeWalk, RunsKilledAtRandomMomentsAndStartedAgainEndEqual)
{
    ScratchDir dir("tree-walk-killed");
    const std::string src = dir / "src", dst = dir / "dst";
    std::mt19937 random(20260311);
    const auto content = [](char c, std::size_t blocks) { return std::string(4096 * blocks, c); };
    for (int folder = 0; folder < 8; ++folder)
        for (int file = 0; file < 40; ++file)
            writeFile(src + "/f" + std::to_string(folder) + "/file" + std::to_string(file),
                      content(static_cast<char>('a' + file % 26), 1 + random() % 16));
    fs::create_hard_link(src + "/f0/file0", src + "/f1/linked");
    fs::create_directories(dst);
    int killedMidway = 0;
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        for (int k = 0; k < 30; ++k)
            writeFile(src + "/f" + std::to_string(random() % 8) + "/file" + std::to_string(random() % 40),
                      content(static_cast<char>('A' + round % 26), 1 + random() % 16));
        fs::remove(src + "/f" + std::to_string(random() % 8) + "/file" + std::to_string(random() % 40));
        writeFile(src + "/f" + std::to_string(random() % 8) + "/new" + std::to_string(round), "added");

        killedMidway += velmora_test::killedMidway(
            [&] {
                QuietLines quiet;
                KT::FSBackupStore store{KT::BackupLocation(kestrune::u8string(dst))};
                report_log log;
                run_root(store, src, log);
            },
            std::chrono::microseconds(random() % 30000));
        // Whatever the killed run reached: no file in a target's place is
        // half written (each is one letter over whole blocks).
        for (const auto& e : fs::recursive_directory_iterator(dst)) {
            const std::string name = e.path().filename().string();
            if (!e.is_regular_file() || name.rfind("file", 0) != 0)
                continue;
            const std::string now = readFile(e.path().string());
            EXPECT_TRUE(now.size() % 4096 == 0 && now.find_first_not_of(now.empty() ? '\0' : now[0]) == std::string::npos)
                << "a partly written copy: " << e.path();
        }
        {
            QuietLines quiet;
            KT::FSBackupStore store{KT::BackupLocation(kestrune::u8string(dst))};
            report_log log;
            run_root(store, src, log);
        }
        EXPECT_EQ(rsync_differences(src, dst), "");
        EXPECT_EQ(leftovers(dst), "");
    }
    RecordProperty("killed_midway", killedMidway);
    EXPECT_GT(killedMidway, 0) << "no run was killed before it ended";
}

// A stop asked for while the walk runs: nothing more is begun, what was
// copied is whole, and the next run completes the copy.
TEST(TreeWalk, AStopEndsTheWalkAndTheNextRunCompletesIt)
{
    ScratchDir dir("tree-walk-stop");
    const std::string src = dir / "src", dst = dir / "dst";
    for (int i = 0; i < 2000; ++i)
        writeFile(src + "/d" + std::to_string(i % 10) + "/f" + std::to_string(i), std::string(100 + i % 300, 's'));
    fs::create_directories(dst);
    KT::FSBackupStore store{KT::BackupLocation(kestrune::u8string(dst))};
    QuietLines quiet;
    std::atomic<int> written{0};
    KT::backup::State state;
    state.root = KT::FS::Item::make(KT::FS::path(src));
    state.options = mirror_options();
    state.progress = [&](KT::FS::Item item, std::shared_ptr<KT::Error> error, double) {
        if (item && !error) ++written;
        return written < 100;
    };
    KT::backup::syncRoot(store, {state.root, KT::FS::path()}, state, nullptr);
    EXPECT_TRUE(state.stopped);
    const std::string copied = command_output("find " + shell_quote(dst) + " -type f | wc -l | tr -d '\\n'");
    EXPECT_LT(std::stoi(copied), 1500) << "the walk went on after the stop";
    for (const auto& e : fs::recursive_directory_iterator(dst))
        if (e.is_regular_file() && e.path().filename().string().rfind("f", 0) == 0) {
            EXPECT_EQ(readFile(e.path().string()), readFile(src + "/" + fs::relative(e.path(), dst).string()));
        }
    report_log log;
    run_root(store, src, log);
    EXPECT_EQ(rsync_differences(src, dst), "");
    EXPECT_EQ(leftovers(dst), "");
}

}  // namespace
