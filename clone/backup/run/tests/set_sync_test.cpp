/*
 * Checks how a backup set becomes work: which items its rules let through, where each source
 * lands, how a long rule list is divided among threads, and how the engines of several stores
 * share one start, one end and one stop. The filter tests join a set's lists with the built-in
 * rules of a root and ask the resulting filter about single paths, without copying. The sync tests
 * build a set with its source, add the targets, hand it to SetSync and start it. They then drive
 * the main loop until the log holds an end report, and only after that read the reports or compare
 * the trees.
 */
#include "clone/backup/run/set_sync.h"
#include "clone/backup/run/builtin_rules.h"

#include "clone/backup/engine/tests/main_loop.h"
#include "clone/backup/engine/tests/scripted_store.h"
#include "clone/backup/stores/file_store.h"
#include "clone/backup/stores/tests/sync_walk.h"
#include "platform/foundation/notification_center.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace {

using backup_test::QuietLines;
using backup_test::rsync_differences;
using engine_test::report_log;
using engine_test::run_main_until;
using velmora_test::ScratchDir;
using velmora_test::writeFile;
namespace fs = std::filesystem;

using KT::backup::done_code;
using KT::backup::stopped_code;

// The paths are written from the source root, so "/docs/a.txt" stands for docs/a.txt in the
// source; the tests create nothing at these places.
KT::FS::Item at(const std::string& p) { return KT::FS::Item::make(KT::FS::path(p)); }

// The folder is made here, so a test can name a target that does not exist yet. The returned store
// owns the file store that writes into it.
std::shared_ptr<KT::BackupStore> file_target(const std::string& p)
{
    fs::create_directories(p);
    return std::make_shared<KT::BackupStore>(std::make_unique<KT::FSBackupStore>(KT::BackupLocation(kestrune::u8string(p))));
}

// The set comes back without a target: callers add theirs before they pass it to SetSync::make.
// The configured path, second in the source, stays empty because nothing here is read from a
// snapshot.
std::shared_ptr<KT::BackupSet> mirror_set(const std::string& source)
{
    KT::BackupOptions options;
    options.twoWaySync = true;
    auto set = std::make_shared<KT::BackupSet>(kestrune::u8string(""), options);
    set->addSource({kestrune::u8string(source), {}, {}});
    return set;
}

// What the rules decide for paths below a source root, the built-in rules
// of an ordinary folder included; the set's patterns ignore letter case,
// the built-in rules do not, and no macOS name means anything here.
TEST(SetFilter, RulesDecideAsTheirListsSay)
{
    ScratchDir dir("set-filter");
    // An ordinary folder, neither a system root nor the root of a volume, so the rules that hold
    // only at such roots must stay out of the filter.
    std::filesystem::create_directories(dir / "plain");
    struct rule_case {
        const char* name;
        std::vector<const char*> include, exclude, force;
        const char* path;
        bool taken;
    };
    // The lists have a fixed rank: a force-include wins over everything, then an exclusion or a
    // built-in rule refuses, and a non-empty include list refuses what it does not match. So
    // "/docs/keep.tmp" is taken although "\.tmp$" matches it, because "keep\.tmp$" does too. A
    // partial copy is known by its whole shape: 12 characters after "vlcopy-" are refused, 4 are
    // taken.
    const rule_case cases[] = {
        {"no rule matches", {}, {}, {}, "/docs/a.txt", true},
        {"an include list without a match", {"/Users/"}, {}, {}, "/Applications/X.app", false},
        {"an include list with a match", {"/Users/"}, {}, {}, "/Users/ann/a", true},
        {"an exclusion", {}, {"\\.tmp$"}, {}, "/docs/a.TMP", false},
        {"force-include beats exclusion", {}, {"\\.tmp$"}, {"keep\\.tmp$"}, "/docs/keep.tmp", true},
        {"force-include beats a missing inclusion", {"/Users/"}, {}, {"/etc/"}, "/etc/hosts", true},
        {"force-include beats a built-in rule", {}, {}, {"tmp\\.keep$"}, "/d/.com.kestrunelabs.tmp.keep", true},
        {"the engine's temporaries", {}, {}, {}, "/d/.com.kestrunelabs.tmp.shadow.5", false},
        {"a name that only looks like them", {}, {}, {}, "/d/.COM.kestrunelabs.tmp.shadow.5", true},
        {"a partial copy", {}, {}, {}, "/d/.a.txt.vlcopy-0123456789ab", false},
        {"a name of another shape", {}, {}, {}, "/d/.a.txt.vlcopy-0123", true},
        {"a folder named like a mount point of this machine", {}, {}, {}, "/proc", true},
        {"a user's dev folder", {}, {}, {}, "/dev/main.c", true},
        {"cores", {}, {}, {}, "/cores/core.1", true},
        {"a folder called Volumes", {}, {}, {}, "/Volumes/2019", true},
        {"lost+found below a volume's root", {}, {}, {}, "/lost+found", true},
        {"Spotlight's name", {}, {}, {}, "/.Spotlight-V100", true},
        {"a backupdb name", {}, {}, {}, "/x/Backups.backupdb/y", true},
        {"a hidden item in Mobile Documents", {}, {}, {}, "/Users/ann/Library/Mobile Documents/.Trash", true},
        {"private/var/run", {}, {}, {}, "/private/var/run/x.pid", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new set, so that no pattern of an earlier case can decide a later one.
        KT::BackupSet set(kestrune::u8string(""), KT::BackupOptions());
        for (const char* p : c.include) set.addInclude(kestrune::u8string(p));
        for (const char* p : c.exclude) set.addExclude(kestrune::u8string(p));
        for (const char* p : c.force) set.addForceInclude(kestrune::u8string(p));
        auto filter = KT::backup::make_item_filter(
            {set.includes, set.excludes, set.forceIncludes, KT::backup::builtin_rules_for(dir / "plain", dir / "plain")});
        EXPECT_EQ(filter(at(c.path)), c.taken) << c.path;
    }
}

// At the root of a Linux system the built-in rules leave out the runtime
// folders' content, lost+found and the swap files of its fstab, each
// counted, and nothing else; letter case counts.
TEST(SetFilter, ASystemRootLeavesOutExactlyTheLinuxList)
{
    ScratchDir dir("set-system");
    const std::string root = dir / "root";
    // Two marks make this tree a system: the os-release file and the init program. The second is
    // taken away further down to show that the first alone is not enough.
    writeFile(root + "/etc/os-release", "ID=debian\n");
    writeFile(root + "/usr/lib/systemd/systemd", "");
    // Of the four swap entries only the two that name a file in the tree may become rules. The
    // UUID and the /dev/sda3 entries name devices, and the case "/sda3" checks that no rule is
    // made from the last part of such a name.
    writeFile(root + "/etc/fstab", "# <file system> <mount point> <type>\nUUID=1234 / ext4 defaults 0 1\n"
                                   "/swapfile none swap sw 0 0\n/var/swap/two none swap sw 0 0\n"
                                   "UUID=5678 none swap sw 0 0\n/dev/sda3 none swap sw 0 0\n");
    ASSERT_TRUE(KT::backup::is_system_root(root));
    ASSERT_FALSE(KT::backup::is_system_root(dir / "root/etc"));
    const auto filter = KT::backup::make_item_filter({{}, {}, {}, KT::backup::builtin_rules_for(root, root)});
    // A runtime folder itself is kept and only its content refused, so a restored system still has
    // its mount points: "/proc" is taken, "/proc/1" is not. Names must match whole, which is why
    // "/var/tmpx/y" and "/swapfile2" are taken, and a folder that holds a swap file, "/var/swap",
    // is taken without that file.
    const struct {
        const char* path;
        bool taken;
    } cases[] = {
        {"/proc", true},          {"/proc/1", false},          {"/sys/kernel", false},     {"/dev/null", false},
        {"/run/lock", false},     {"/tmp/t1", false},          {"/var/tmp/vt", false},     {"/var/tmp", true},
        {"/var/tmpx/y", true},    {"/lost+found", false},      {"/home/ann/lost+found", true},
        {"/swapfile", false},     {"/swapfile2", true},        {"/var/swap/two", false},   {"/var/swap", true},
        {"/home/ann/dev/x", true}, {"/home/ann/tmp/x", true},  {"/Proc/1", true},          {"/etc/fstab", true},
        {"/sda3", true},
    };
    // The filter is asked once for each path, so the counter must rise by exactly the number of
    // refusals, 9 for this table. A rule that refused without counting, or counted twice, would
    // show here.
    const auto before = KT::backup::left_out_count().load();
    std::uint64_t refused = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(filter(at(c.path)), c.taken) << c.path;
        refused += !c.taken;
    }
    EXPECT_EQ(KT::backup::left_out_count().load() - before, refused);

    // The same tree without its init program is no system: only the
    // suite's own temporaries are left out.
    std::filesystem::remove(root + "/usr/lib/systemd/systemd");
    EXPECT_FALSE(KT::backup::is_system_root(root));
    // The rules are worked out again for the changed tree. Its fstab still lists the swap files,
    // but without a system root it has no effect, so even "/swapfile" is taken now.
    const auto plain = KT::backup::make_item_filter({{}, {}, {}, KT::backup::builtin_rules_for(root, root)});
    for (const auto& c : cases)
        EXPECT_TRUE(plain(at(c.path))) << c.path;
}

// Where each source of a set goes: one source onto the store's folder;
// several, each into the folder of its own name (the configured path's,
// not the snapshot's), a file into the store's folder under its name; two
// of one name, or one without a name, refuse the set.
TEST(SetPlaces, EachSourceOfSeveralGoesToTheFolderOfItsName)
{
    ScratchDir dir("set-places");
    writeFile(dir / "a/docs/x", "x");
    writeFile(dir / "b/photos/y", "y");
    writeFile(dir / "c/notes.txt", "n");
    writeFile(dir / "snap/home/docs/x", "x");
    writeFile(dir / "e/c", "a file named like a folder");
    struct place_case {
        const char* name;
        // An empty configured path means that the name comes from the path read.
        std::vector<std::pair<std::string, std::string>> sources;  // path read, configured path
        std::vector<std::string> places;                           // empty: refused
    };
    // A file's place is the empty string, the store's own folder, so equal places alone are no
    // clash: x and y both get "" and are accepted. What must differ is the name each source takes
    // there, hence the refusal of the folder c beside the file e/c. A slash at the end does not
    // hide the name, as "b/photos/" shows, while "/" has none and is refused beside another
    // source.
    const place_case cases[] = {
        {"one source", {{dir / "a/docs", ""}}, {""}},
        {"two folders", {{dir / "a/docs", ""}, {dir / "b/photos/", ""}}, {"docs", "photos"}},
        {"a folder and a file", {{dir / "a/docs", ""}, {dir / "c/notes.txt", ""}}, {"docs", ""}},
        {"read from a snapshot", {{dir / "snap/home/docs", dir / "a/docs"}, {dir / "b/photos", ""}}, {"docs", "photos"}},
        {"two of one name", {{dir / "a/docs", ""}, {dir / "snap/home/docs", ""}}, {}},
        {"files of other names", {{dir / "c", ""}, {dir / "a/docs/x", ""}, {dir / "b/photos/y", ""}}, {"c", "", ""}},
        {"a folder and a file of one name", {{dir / "c", ""}, {dir / "e/c", ""}}, {}},
        {"the root", {{"/", ""}, {dir / "a/docs", ""}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KT::BackupSet set(kestrune::u8string("S1"), KT::BackupOptions());
        for (const auto& [read, configured] : c.sources)
            set.addSource({kestrune::u8string(read), kestrune::u8string(configured), {}});
        // An accepted set has one place for each source, so an empty list can stand for a refusal
        // without being mistaken for a result.
        if (c.places.empty()) {
            EXPECT_THROW(KT::backup::source_places(set), std::runtime_error);
            continue;
        }
        std::vector<std::string> got;
        for (const auto& p : KT::backup::source_places(set))
            got.push_back(p.c_str());
        EXPECT_EQ(got, c.places);
    }
    // Two files of one name land on one place too.
    KT::BackupSet files(kestrune::u8string("S2"), KT::BackupOptions());
    writeFile(dir / "d/notes.txt", "m");
    files.addSource({kestrune::u8string(dir / "c/notes.txt"), {}, {}});
    files.addSource({kestrune::u8string(dir / "d/notes.txt"), {}, {}});
    EXPECT_THROW(KT::backup::source_places(files), std::runtime_error);
}

// A list is cut only from 64 rules on and with more than one thread; otherwise both numbers are 0.
// The chunk is the rules divided by the threads, rounded down, but 2 where that would give 1, and
// the count is the rules divided by the chunk, rounded down again. For 100 rules and 8 threads
// that is 12 and 8, which covers 96 rules and leaves 4 as the remainder. A thread count of 0 is
// included because std::thread::hardware_concurrency may return it.
TEST(SetFilter, LongListsAreCutIntoChunksPerThread)
{
    const struct {
        std::size_t rules;
        unsigned threads;
        std::size_t chunk, chunks;
    } cases[] = {
        {63, 4, 0, 0}, {64, 4, 16, 4}, {70, 12, 5, 14}, {100, 8, 12, 8}, {64, 1, 0, 0}, {64, 40, 2, 32}, {200, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const auto [chunk, chunks] = KT::backup::match_chunks(c.rules, c.threads);
        EXPECT_EQ(chunk, c.chunk) << c.rules << " rules, " << c.threads << " threads";
        EXPECT_EQ(chunks, c.chunks) << c.rules << " rules, " << c.threads << " threads";
    }
    // Whatever the chunks, a list finds its one matching rule, in a chunk
    // or in the remainder, and nothing when no rule matches.
    for (std::size_t n : {10u, 64u, 100u, 131u}) {
        // The first, the middle and the last rule are tried. With 100 rules in 8 chunks of 12,
        // rule 99 lies in the remainder, so a search that looked only at the chunks would miss it;
        // 10 rules are too few for chunks.
        for (std::size_t hit : {std::size_t{0}, n / 2, n - 1}) {
            KT::ItemFilters rules;
            // The slash and the "$" let only one rule match: without the "$", "/r1" would also
            // match "/x/r10" and the rule found could be the wrong one.
            for (std::size_t i = 0; i < n; ++i)
                rules.push_back(std::make_shared<KT::FSItemRegex>(kestrune::u8string("/r" + std::to_string(i) + "$")));
            const auto* found = KT::backup::pattern_match_concurrent(rules, at("/x/r" + std::to_string(hit)));
            ASSERT_NE(found, nullptr) << n << " " << hit;
            EXPECT_EQ(found->text().str(), "/r" + std::to_string(hit) + "$");
            EXPECT_EQ(KT::backup::pattern_match_concurrent(rules, at("/x/none")), nullptr);
        }
    }
}

// Two stores: the first one's end reaches the run as plain progress, the
// second's as the set's end, after the set's completion notification.
TEST(SetSync, StoresEndAsOneSetEnd)
{
    ScratchDir dir("set-two");
    const std::string src = dir / "src";
    writeFile(src + "/a", "a");
    writeFile(src + "/proc/inside", "kept");  // a name the machine mounts at its root
    writeFile(src + "/deep/b", std::string(3000, 'b'));
    auto set = mirror_set(src);
    set->addTarget(file_target(dir / "one"));
    set->addTarget(file_target(dir / "two"));
    auto sync = KT::backup::SetSync::make(set);
    int completed = 0;
    // The observer is added before the start, so it cannot miss the notification. It writes to a
    // local variable by reference and is therefore removed before the test returns.
    auto token = ns::NotificationCenter::defaultCenter().addObserver(KT::BackupSetDidCompleteNotification, nullptr,
                                                                     nullptr, [&](const ns::Notification&) { ++completed; });
    QuietLines quiet;
    report_log log;
    sync->synchronize(log.callback(false));
    // Both calls report into the same log, so a second start would show as a second end report or
    // a second completion.
    sync->synchronize(log.callback(false));  // a started set is not started again
    ASSERT_TRUE(run_main_until([&] { return log.count(done_code) + log.count(stopped_code) > 0; }));
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(log.count(done_code), 1u);
    EXPECT_EQ(completed, 1);
    const auto reports = log.reports();
    EXPECT_EQ(reports.back().code, done_code);
    EXPECT_EQ(reports.back().percent, 100.0);
    // Each of the two stores has half of the percentage, so the first one's 100 becomes 50. Its
    // end must come without a path and with code 0, or the caller would take it for an item or for
    // the end of the set.
    std::size_t halfway = 0;
    for (const auto& r : reports) {
        // The addresses are compared, not the values, to leave out just the last report: 100
        // percent belongs to the end of the set alone.
        if (&r != &reports.back()) { EXPECT_LT(r.percent, 100.0); }
        halfway += r.code == 0 && r.path.empty() && r.percent == 50.0;
    }
    EXPECT_EQ(halfway, 1u) << "the first store's end is plain progress at 50";
    EXPECT_EQ(rsync_differences(src, dir / "one"), "");
    EXPECT_EQ(rsync_differences(src, dir / "two"), "");
}

// A set whose store ended stopped (a full destination) ends stopped.
TEST(SetSync, AStoreThatStoppedMakesTheSetEndStopped)
{
    ScratchDir dir("set-full");
    const std::string src = dir / "src";
    writeFile(src + "/a", "a");
    writeFile(src + "/b", "b");
    auto set = mirror_set(src);
    set->addTarget(file_target(dir / "one"));
    auto full = std::make_unique<engine_test::scripted_store>();
    // The script gives ENOSPC for the item b and has no entry for a. It must be filled in before
    // the store is moved into its BackupStore, since the pointer is empty afterwards.
    full->script["b"] = {ENOSPC, {ENOSPC}};
    set->addTarget(std::make_shared<KT::BackupStore>(std::move(full)));
    auto sync = KT::backup::SetSync::make(set);
    QuietLines quiet;
    report_log log;
    sync->synchronize(log.callback(false));
    ASSERT_TRUE(run_main_until([&] { return log.count(done_code) + log.count(stopped_code) > 0; }));
    // The first store has room for everything, yet no done report may come: one stopped store
    // decides the end of the whole set.
    EXPECT_EQ(log.count(done_code), 0u);
    EXPECT_EQ(log.count(stopped_code), 1u);
    // The percentage does not tell success from failure, as a stopped set ends at 100 too; only
    // the code does.
    EXPECT_EQ(log.reports().back().percent, 100.0);
}

// A stop ends with one stop report, also when a store was already being
// stopped by someone else, and leaves the set ready for another start.
TEST(SetSync, AStopEndsOnceAndNeverWaitsForAStoreStoppedElsewhere)
{
    ScratchDir dir("set-stop");
    const std::string src = dir / "src";
    // 50 files of 16 KiB in each of six folders, about 4.7 MiB for each target, give the engines
    // something to be busy with when the stops follow right after the start.
    for (int i = 0; i < 300; ++i)
        writeFile(src + "/d" + std::to_string(i % 6) + "/f" + std::to_string(i), std::string(16384, 'x'));
    auto set = mirror_set(src);
    set->addTarget(file_target(dir / "one"));
    set->addTarget(file_target(dir / "two"));
    auto sync = KT::backup::SetSync::make(set);
    QuietLines quiet;
    // Each caller has a log of its own, so a report can be traced to the start, to the stop of the
    // single engine or to the stop of the set.
    report_log run, elsewhere, cancel;
    sync->synchronize(run.callback(false));
    // The first engine already has a stop request from another caller when the set asks it to
    // stop. A set that waited for that engine to answer its own request would wait forever.
    sync->engines()[0]->stop(elsewhere.callback());
    sync->stop(cancel.callback());
    sync->stop(cancel.callback());  // a second stop does nothing
    // The stop report alone is not enough to go on: both engines must also have come to rest and
    // dropped their stop requests, because the same engines are started again below.
    ASSERT_TRUE(run_main_until([&] {
        return cancel.count(stopped_code) > 0 && !sync->engines()[0]->running() && !sync->engines()[1]->running() &&
               !sync->engines()[0]->stopRequested() && !sync->engines()[1]->stopRequested();
    })) << "the set's stop never ended";
    // All reports are counted here, not just those with the stop code, so the second call to stop
    // must have added nothing at all.
    EXPECT_EQ(cancel.reports().size(), 1u);
    EXPECT_EQ(cancel.reports()[0].percent, 100.0);
    EXPECT_EQ(run.count(done_code), 0u);
    // The set has to forget both the start and the stop: a set that still counts as started
    // ignores synchronize, as the double start in StoresEndAsOneSetEnd shows.
    EXPECT_FALSE(sync->started());
    EXPECT_FALSE(sync->stopRequested());

    report_log again;
    sync->synchronize(again.callback(false));
    ASSERT_TRUE(run_main_until([&] { return again.count(done_code) + again.count(stopped_code) > 0; }));
    EXPECT_EQ(again.count(done_code), 1u);
    // Whatever the stopped run had left in the targets, the second run must bring both to the
    // state of the source.
    EXPECT_EQ(rsync_differences(src, dir / "one"), "");
    EXPECT_EQ(rsync_differences(src, dir / "two"), "");
}

}  // namespace
