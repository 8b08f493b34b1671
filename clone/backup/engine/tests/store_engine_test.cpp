/*
 * Runs StoreEngine from queued roots to its end report, with the file store for real copies and a
 * scripted store for a full target. Each engine test queues its roots, starts synchronize with a
 * report_log's callback and then keeps the main loop turning through run_main_until, until the log
 * holds the awaited end report. Only then are the reports, the target and the engine's state
 * checked. The last test needs no engine and checks the arithmetic that folds one root's
 * percentage into that of the run.
 */
#include "clone/backup/engine/store_engine.h"

#include "clone/backup/engine/tests/main_loop.h"
#include "clone/backup/engine/tests/scripted_store.h"
#include "clone/backup/stores/file_store.h"
#include "clone/backup/stores/tests/sync_walk.h"
#include "clone/backup/sync_records.h"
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
using engine_test::scripted_store;
using KT::backup::StoreEngine;
using velmora_test::command_output;
using velmora_test::readFile;
using velmora_test::ScratchDir;
using velmora_test::writeFile;
namespace fs = std::filesystem;

using KT::backup::done_code;
using KT::backup::stopped_code;

// The backup store takes ownership of the file store; each call gives a separate pair.
std::shared_ptr<KT::BackupStore> file_store_at(const std::string& target)
{
    return std::make_shared<KT::BackupStore>(
        std::make_unique<KT::FSBackupStore>(KT::BackupLocation(kestrune::u8string(target))));
}

// Counts both kinds of end report, so a run that ends the wrong way stops the waiting too and
// fails in the checks that follow.
std::size_t ends(const report_log& log) { return log.count(done_code) + log.count(stopped_code); }

TEST(StoreEngine, SynchronisesEveryRootAndEndsWithOneDoneReport)
{
    ScratchDir dir("engine-roots");
    const std::string src = dir / "src", dst = dir / "dst";
    writeFile(src + "/a", "a");
    writeFile(src + "/f/b", std::string(5000, 'b'));
    writeFile(dir / "single.txt", "single");
    fs::create_symlink(src, dir / "link");
    fs::create_directories(dst);
    QuietLines quiet;
    auto engine = StoreEngine::make(file_store_at(dst));
    std::vector<std::string> began;
    // Records the root named by each begin notification, in order; the list shows which roots got
    // as far as the store.
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        KT::backup::BackupStoreWillBeginNotification, nullptr, nullptr,
        [&](const ns::Notification& n) { began.push_back(n.userInfo().get("root").stringValue()); });
    // Two roots that can be copied stand around two that cannot, a missing path and a link, so the
    // run has to go on past a refused root to reach src.
    for (const std::string& root : {dir / "single.txt", dir / "missing", dir / "link", src})
        engine->enqueue(KT::FS::Item::make(KT::FS::path(root)), {});
    report_log log;
    engine->synchronize(log.callback(), nullptr, std::make_shared<KT::BackupOptions>());
    ASSERT_TRUE(run_main_until([&] { return ends(log) > 0; }));
    // Removed before the checks because the observer refers to the local list began.
    ns::NotificationCenter::defaultCenter().removeObserver(token);

    EXPECT_EQ(log.count(done_code), 1u);
    EXPECT_EQ(log.count(stopped_code), 0u);
    EXPECT_FALSE(engine->running());
    const auto reports = log.reports();
    EXPECT_EQ(reports.back().code, done_code);
    EXPECT_EQ(reports.back().percent, 100.0);
    bool missing = false, link = false;
    // Leaves out the last report, which is the end report checked above.
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
        EXPECT_LT(reports[i].percent, 100.0) << "only the end report says 100";
        // The path and the code must meet in the same report; the right code on another root does
        // not count.
        missing |= reports[i].path == dir / "missing" && reports[i].code == KT::backup::no_item_code;
        link |= reports[i].path == dir / "link" && reports[i].code == KT::backup::symlink_root_code;
    }
    EXPECT_TRUE(missing);
    EXPECT_TRUE(link);
    // Roots the store refused never reach it: no notification for them.
    EXPECT_EQ(began, (std::vector<std::string>{dir / "single.txt", src}));
    EXPECT_EQ(readFile(dst + "/single.txt"), "single");
    // The option --delete is left out on purpose: single.txt lies in the same target but not in
    // src, and would otherwise be listed as a difference.
    EXPECT_EQ(command_output("rsync -n -a -i --checksum '" + src + "/' '" + dst + "/'"), "");
}

// The run's life cycle: an empty queue, a second start while running, a
// stop of an idle engine, and a start after that.
TEST(StoreEngine, StartsOnceReportsAStopOnceAndStaysUsable)
{
    ScratchDir dir("engine-cycle");
    writeFile(dir / "src/a", "a");
    fs::create_directories(dir / "dst");
    QuietLines quiet;
    auto engine = StoreEngine::make(file_store_at(dir / "dst"));
    report_log empty;
    // Nothing was queued, so the run has no root to synchronise; it must still report its end,
    // once and as stopped.
    engine->synchronize(empty.callback(), nullptr, std::make_shared<KT::BackupOptions>());
    ASSERT_TRUE(run_main_until([&] { return ends(empty) > 0; }));
    EXPECT_EQ(empty.reports().size(), 1u);
    EXPECT_EQ(empty.count(stopped_code), 1u);

    report_log idle;
    engine->stop(idle.callback());
    // Also waits for the stop request to be cleared, so the start further down does not meet a
    // stop that is still pending.
    ASSERT_TRUE(run_main_until([&] { return ends(idle) > 0 && !engine->stopRequested(); }));
    EXPECT_EQ(idle.reports().size(), 1u);
    EXPECT_EQ(idle.count(stopped_code), 1u);

    engine->enqueue(KT::FS::Item::make(KT::FS::path(dir / "src")), {});
    report_log first, second;
    engine->synchronize(first.callback(), nullptr, std::make_shared<KT::BackupOptions>());
    // Both starts are made before the main loop turns again, so the second one meets a run still
    // in progress. Its callback must stay silent, without even an end report.
    engine->synchronize(second.callback(), nullptr, std::make_shared<KT::BackupOptions>());
    ASSERT_TRUE(run_main_until([&] { return ends(first) > 0; }));
    EXPECT_EQ(first.count(done_code), 1u);
    EXPECT_TRUE(second.reports().empty()) << "a second start while running does nothing";
    EXPECT_EQ(readFile(dir / "dst/a"), "a");
}

// A stop ends a long run promptly with stopped reports only; every file
// the target holds is a whole copy, and the next run completes it.
TEST(StoreEngine, AStopEndsTheRunEarlyAndLeavesAConsistentTarget)
{
    ScratchDir dir("engine-stop");
    const std::string src = dir / "src", dst = dir / "dst";
    // 400 files of 16 KiB in ten folders of forty, about 6.3 MiB in all, to give the stop
    // something to interrupt.
    for (int i = 0; i < 400; ++i)
        writeFile(src + "/d" + std::to_string(i % 10) + "/f" + std::to_string(i), std::string(16384, static_cast<char>('a' + i % 26)));
    fs::create_directories(dst);
    QuietLines quiet;
    auto engine = StoreEngine::make(file_store_at(dst));
    engine->enqueue(KT::FS::Item::make(KT::FS::path(src)), {});
    report_log log;
    bool asked = false;
    // The run and the stop below both report into this one log, which is why two stopped reports
    // are awaited.
    auto record = log.callback();
    KT::progress_callback progress = [&](KT::FS::Item item, std::shared_ptr<KT::Error> error, double percent) {
        record(item, error, percent);
        // The first item copied (its percentage may still be unknown, -1,
        // while the walk counts), not the root's own begin report.
        if (!asked && item && !error && std::string(item.path().c_str()) != src) {
            asked = true;
            engine->stop(record);
        }
        return true;
    };
    auto options = std::make_shared<KT::BackupOptions>();
    options->twoWaySync = true;
    engine->synchronize(progress, nullptr, options);
    // Waiting for the first end report would return too early: the second stopped report, or the
    // clearing of the request, could still be outstanding.
    ASSERT_TRUE(run_main_until([&] { return log.count(stopped_code) == 2 && !engine->stopRequested(); }))
        << "the stop never ended the run";
    EXPECT_EQ(log.count(done_code), 0u);
    const std::string copied = command_output("cd '" + dst + "' && find . -type f ! -name '.com.kestrunelabs.*' | sort");
    // Compares each file in the target with the one of the same relative path in the source and
    // prints the names that differ, so empty output means that no partial copy is left.
    const std::string mismatched = command_output("cd '" + dst + "' && find . -type f ! -name '.com.kestrunelabs.*' "
                                                  "-exec sh -c 'cmp -s \"$1\" \"" + src + "/$1\" || echo \"$1\"' _ {} \\;");
    EXPECT_EQ(mismatched, "");
    // The list has one line per file, so the newlines count the copies. All 400 would mean that
    // the run was never cut short.
    EXPECT_LT(std::count(copied.begin(), copied.end(), '\n'), 400) << "the stop came after the whole copy";

    report_log again;
    // The same engine is used again, with the root queued anew for this run.
    engine->enqueue(KT::FS::Item::make(KT::FS::path(src)), {});
    engine->synchronize(again.callback(), nullptr, options);
    ASSERT_TRUE(run_main_until([&] { return ends(again) > 0; }));
    EXPECT_EQ(again.count(done_code), 1u);
    EXPECT_EQ(rsync_differences(src, dst), "");
}

// A root whose copy was cut short (a full destination here) ends the run
// as stopped, never as complete.
TEST(StoreEngine, ACopyCutShortEndsTheRunAsStopped)
{
    ScratchDir dir("engine-full");
    writeFile(dir / "src/a", "a");
    writeFile(dir / "src/b", "b");
    auto store = std::make_unique<scripted_store>();
    // Makes item b report ENOSPC and return it, while a, which has no entry, succeeds. No real
    // volume has to be filled.
    store->script["b"] = {ENOSPC, {ENOSPC}};
    auto engine = StoreEngine::make(std::make_shared<KT::BackupStore>(std::move(store)));
    engine->enqueue(KT::FS::Item::make(KT::FS::path(dir / "src")), {});
    report_log log;
    QuietLines quiet;
    engine->synchronize(log.callback(), nullptr, std::make_shared<KT::BackupOptions>());
    ASSERT_TRUE(run_main_until([&] { return ends(log) > 0; }));
    EXPECT_EQ(log.count(done_code), 0u);
    EXPECT_EQ(log.count(stopped_code), 1u);
    std::size_t fullReports = 0;
    // The scripted report is made for item b, so it is not counted here; the one expected is the
    // separate report, without an item, that the target is full.
    for (const auto& r : log.reports()) fullReports += r.path.empty() && r.code == ENOSPC;
    EXPECT_EQ(fullReports, 1u);
}

// The expected values fit (100 x done + percent) / (done + remaining + 1), with percent held to
// 100 and the result to 99.9. For 50 with one root done and none remaining that is 150 / 2 = 75;
// for 120 with one remaining it is 100 / 2 = 50, not 60. The cap leaves 100 to the end report.
TEST(StoreEngine, RootPercentagesFoldBelowOneHundred)
{
    const struct {
        double percent;
        // Neither number includes the root now running, which is the 1 added in the divisor.
        std::uint32_t done, remaining;
        double expected;
    } cases[] = {
        {50.0, 0, 0, 50.0}, {100.0, 0, 0, 99.9}, {50.0, 1, 0, 75.0}, {0.0, 1, 2, 25.0},
        {100.0, 1, 2, 50.0}, {100.0, 3, 0, 99.9}, {120.0, 0, 1, 50.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(KT::backup::fold_root_percent(c.percent, c.done, c.remaining), c.expected)
            << c.percent << " " << c.done << " " << c.remaining;
}

}  // namespace
