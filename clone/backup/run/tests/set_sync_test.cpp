#include "clone/backup/run/set_sync.h"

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

KT::FS::Item at(const std::string& p) { return KT::FS::Item::make(KT::FS::path(p)); }

std::shared_ptr<KT::BackupStore> file_target(const std::string& p)
{
    fs::create_directories(p);
    return std::make_shared<KT::BackupStore>(std::make_unique<KT::FSBackupStore>(KT::BackupLocation(kestrune::u8string(p))));
}

std::shared_ptr<KT::BackupSet> mirror_set(const std::string& source)
{
    KT::BackupOptions options;
    options.twoWaySync = true;
    auto set = std::make_shared<KT::BackupSet>(kestrune::u8string(""), options);
    set->addSource({kestrune::u8string(source), {}, {}});
    return set;
}

// What the rules decide for paths below a source root, the system rules
// included; patterns ignore letter case.
TEST(SetFilter, RulesDecideAsTheirListsSay)
{
    ScratchDir dir("set-filter");
    struct rule_case {
        const char* name;
        std::vector<const char*> include, exclude, force;
        const char* path;
        bool taken;
    };
    const rule_case cases[] = {
        {"no rule matches", {}, {}, {}, "/docs/a.txt", true},
        {"an include list without a match", {"/Users/"}, {}, {}, "/Applications/X.app", false},
        {"an include list with a match", {"/Users/"}, {}, {}, "/Users/ann/a", true},
        {"an exclusion", {}, {"\\.tmp$"}, {}, "/docs/a.TMP", false},
        {"force-include beats exclusion", {}, {"\\.tmp$"}, {"keep\\.tmp$"}, "/docs/keep.tmp", true},
        {"force-include beats a missing inclusion", {"/Users/"}, {}, {"/etc/"}, "/etc/hosts", true},
        {"system rule, any letter case", {}, {}, {}, "/x/backups.BACKUPDB/y", false},
        {"system rule for the engine's temporaries", {}, {}, {}, "/d/.com.kestrunelabs.tmp.shadow.5", false},
        {"system force-include", {}, {}, {}, "/System/Library/Caches/com.apple.bootefi.x", true},
        {"a folder named like a mount point of this machine", {}, {}, {}, "/proc", true},
        {"a hidden item in Mobile Documents", {}, {}, {}, "/Users/ann/Library/Mobile Documents/.Trash", false},
        {"its kept names", {}, {}, {}, "/Users/ann/Library/Mobile Documents/.DS_Store", true},
        {"a visible item there", {}, {}, {}, "/Users/ann/Library/Mobile Documents/Notes", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KT::BackupSet set(kestrune::u8string(""), KT::BackupOptions());
        for (const char* p : c.include) set.addInclude(kestrune::u8string(p));
        for (const char* p : c.exclude) set.addExclude(kestrune::u8string(p));
        for (const char* p : c.force) set.addForceInclude(kestrune::u8string(p));
        KT::backup::addSystemFiltersToSet(&set);
        auto filter = KT::backup::make_item_filter({set.includes, set.excludes, set.forceIncludes});
        EXPECT_EQ(filter(at(c.path)), c.taken) << c.path;
    }
}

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
        for (std::size_t hit : {std::size_t{0}, n / 2, n - 1}) {
            KT::ItemFilters rules;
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
    KT::backup::addSystemFiltersToSet(set.get());
    auto sync = KT::backup::SetSync::make(set);
    int completed = 0;
    auto token = ns::NotificationCenter::defaultCenter().addObserver(KT::BackupSetDidCompleteNotification, nullptr,
                                                                     nullptr, [&](const ns::Notification&) { ++completed; });
    QuietLines quiet;
    report_log log;
    sync->synchronize(log.callback(false));
    sync->synchronize(log.callback(false));  // a started set is not started again
    ASSERT_TRUE(run_main_until([&] { return log.count(done_code) + log.count(stopped_code) > 0; }));
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(log.count(done_code), 1u);
    EXPECT_EQ(completed, 1);
    const auto reports = log.reports();
    EXPECT_EQ(reports.back().code, done_code);
    EXPECT_EQ(reports.back().percent, 100.0);
    std::size_t halfway = 0;
    for (const auto& r : reports) {
        if (&r != &reports.back()) EXPECT_LT(r.percent, 100.0);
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
    full->script["b"] = {ENOSPC, {ENOSPC}};
    set->addTarget(std::make_shared<KT::BackupStore>(std::move(full)));
    auto sync = KT::backup::SetSync::make(set);
    QuietLines quiet;
    report_log log;
    sync->synchronize(log.callback(false));
    ASSERT_TRUE(run_main_until([&] { return log.count(done_code) + log.count(stopped_code) > 0; }));
    EXPECT_EQ(log.count(done_code), 0u);
    EXPECT_EQ(log.count(stopped_code), 1u);
    EXPECT_EQ(log.reports().back().percent, 100.0);
}

// A stop ends with one stop report, also when a store was already being
// stopped by someone else, and leaves the set ready for another start.
TEST(SetSync, AStopEndsOnceAndNeverWaitsForAStoreStoppedElsewhere)
{
    ScratchDir dir("set-stop");
    const std::string src = dir / "src";
    for (int i = 0; i < 300; ++i)
        writeFile(src + "/d" + std::to_string(i % 6) + "/f" + std::to_string(i), std::string(16384, 'x'));
    auto set = mirror_set(src);
    set->addTarget(file_target(dir / "one"));
    set->addTarget(file_target(dir / "two"));
    auto sync = KT::backup::SetSync::make(set);
    QuietLines quiet;
    report_log run, elsewhere, cancel;
    sync->synchronize(run.callback(false));
    sync->engines()[0]->stop(elsewhere.callback());
    sync->stop(cancel.callback());
    sync->stop(cancel.callback());  // a second stop does nothing
    ASSERT_TRUE(run_main_until([&] {
        return cancel.count(stopped_code) > 0 && !sync->engines()[0]->running() && !sync->engines()[1]->running() &&
               !sync->engines()[0]->stopRequested() && !sync->engines()[1]->stopRequested();
    })) << "the set's stop never ended";
    EXPECT_EQ(cancel.reports().size(), 1u);
    EXPECT_EQ(cancel.reports()[0].percent, 100.0);
    EXPECT_EQ(run.count(done_code), 0u);
    EXPECT_FALSE(sync->started());
    EXPECT_FALSE(sync->stopRequested());

    report_log again;
    sync->synchronize(again.callback(false));
    ASSERT_TRUE(run_main_until([&] { return again.count(done_code) + again.count(stopped_code) > 0; }));
    EXPECT_EQ(again.count(done_code), 1u);
    EXPECT_EQ(rsync_differences(src, dir / "one"), "");
    EXPECT_EQ(rsync_differences(src, dir / "two"), "");
}

}  // namespace
