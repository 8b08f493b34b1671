/*
 * Runs copyThread on hand-filled queues against a scripted store and compares the store calls,
 * saved positions, reports and stop flag with the expected ones. A test pushes items, sets
 * queue.done to say that no more will come, and compares the results once copyThread has returned.
 * The first test covers results and errors, the second the percentage, the third a stop asked for
 * by the relay's answer. Where items must be taken while the walk still counts as running,
 * copyThread gets a thread of its own.
 */
#include "clone/backup/engine/copy_queue.h"

#include "clone/backup/engine/tests/scripted_store.h"
#include "clone/backup/sync_records.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>
#include <thread>
#include <vector>

namespace {

using engine_test::report_log;
using engine_test::scripted_answer;
using engine_test::scripted_store;
using KT::backup::CopyKind;
using velmora_test::ScratchDir;
using velmora_test::writeFile;

struct queued {
    const char* relative;
    CopyKind kind;
    std::uint64_t position;
};

struct copy_case {
    const char* name;
    bool dryRun;
    bool hardErrorStop;
    std::vector<queued> items;
    // Answers are keyed by the item's relative path. Items not named here succeed, such as a in
    // the failed-item case, whose position 3 is saved.
    std::map<std::string, scripted_answer> script;
    const char* calls;             // store calls, in order
    std::vector<std::uint64_t> saved;  // positions handed to saveState
    std::int64_t stopCode;         // code of the stop report, 0 for none
    std::size_t itemReports;       // plain progress reports of items
};

std::string joined(const std::vector<std::string>& calls)
{
    std::string s;
    for (const auto& c : calls) s += c + ";";
    return s;
}

// The copy thread applies each queued item to the store, saves positions
// of handled items only while nothing before them failed, and stops for
// the reasons that end a root's copy.
TEST(CopyThread, AppliesItemsInOrderAndStopsForTheRightReasons)
{
    // A position is saved once the items sharing it are done and nothing up to there has failed.
    // In the second case old and new share 3, which is saved once, and 4 follows with c; d
    // succeeds at 5 but e fails at 5, so 5 is not saved. In the failed-item case c is still copied
    // at 5, yet only 3 is saved, because bad failed at 4.
    const copy_case cases[] = {
        {"every kind of item goes to its operation", false, false,
         {{"a", CopyKind::process, 3}, {"d", CopyKind::postprocess, 4}, {"gone", CopyKind::remove, 0}},
         {{"gone", {KT::backup::result_removed}}},
         "sync a;post d;remove gone;", {3}, 0, 1},
        {"items sharing a position are all handled before it is saved", false, false,
         {{"old", CopyKind::process, 3}, {"new", CopyKind::process, 3}, {"c", CopyKind::process, 4},
          {"d", CopyKind::process, 5}, {"e", CopyKind::process, 5}},
         {{"e", {EACCES}}}, "sync old;sync new;sync c;sync d;sync e;", {3, 4}, 0, 4},
        {"a dry run calls the store for nothing and reports every item", true, false,
         {{"a", CopyKind::process, 3}, {"d", CopyKind::postprocess, 4}, {"gone", CopyKind::remove, 5}},
         {}, "", {3, 4, 5}, 0, 3},
        {"nothing to report counts as handled", false, false,
         {{"same", CopyKind::process, 7}}, {{"same", {INT_MIN}}}, "sync same;", {7}, 0, 0},
        {"a failed item stops the saving of positions but not the copy", false, false,
         {{"a", CopyKind::process, 3}, {"bad", CopyKind::process, 4}, {"c", CopyKind::process, 5}},
         {{"bad", {EACCES}}}, "sync a;sync bad;sync c;", {3}, 0, 2},
        {"an I/O error fails the item only without hard-error stop", false, false,
         {{"a", CopyKind::process, 3}, {"io", CopyKind::process, 4}, {"c", CopyKind::process, 5}},
         {{"io", {EIO}}}, "sync a;sync io;sync c;", {3}, 0, 2},
        {"an I/O error stops the copy with hard-error stop", false, true,
         {{"a", CopyKind::process, 3}, {"io", CopyKind::process, 4}, {"c", CopyKind::process, 5}},
         {{"io", {EIO}}}, "sync a;sync io;", {3}, EIO, 1},
        {"a full destination stops after the item", false, false,
         {{"a", CopyKind::process, 3}, {"big", CopyKind::process, 4}, {"c", CopyKind::process, 5}},
         {{"big", {ENOSPC, {ENOSPC}}}}, "sync a;sync big;", {3}, ENOSPC, 1},
        {"a later error of another code clears the full destination", false, false,
         {{"big", CopyKind::process, 4}, {"c", CopyKind::process, 5}},
         {{"big", {EACCES, {ENOSPC, EACCES}}}}, "sync big;sync c;", {}, 0, 1},
        {"a store exception is an internal error of the item", false, false,
         {{"a", CopyKind::process, 3}, {"boom", CopyKind::process, 4}, {"c", CopyKind::process, 5}},
         {{"boom", {0, {}, true}}}, "sync a;sync boom;sync c;", {3}, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_store store;
        store.script = c.script;
        report_log log;
        std::atomic<bool> full{false};
        KT::backup::State working;
        working.options = std::make_shared<KT::BackupOptions>();
        working.options->dryRun = c.dryRun;
        working.options->hardErrorStop = c.hardErrorStop;
        auto relay = log.callback();
        // The store's errors reach the relay through the working state,
        // which raises the full-destination flag for the last one.
        working.progress = [&](KT::FS::Item item, std::shared_ptr<KT::Error> error, double percent) {
            // Only a report with an error touches the flag, so the last error decides: ENOSPC and
            // then EACCES for one item set it and clear it again, and the copy goes on to c.
            if (error) full = error->code == ENOSPC;
            return relay(item, error, percent);
        };
        KT::backup::CopyQueue queue;
        std::vector<std::uint64_t> saved;
        queue.saveState = [&](const KT::backup::IteratorSerializedState& p) { saved.push_back(p); };
        for (const auto& q : c.items)
            queue.push({KT::FS::Item::make(KT::FS::path(std::string("/r/") + q.relative)), q.position, q.kind}, 0);
        // Set before the call because copyThread runs on this thread here; with done still false
        // it would wait on the empty queue for items that nobody pushes.
        queue.done = true;
        KT::backup::copyThread(queue, {working, relay, full, "/r/", store});

        EXPECT_EQ(joined(store.calls), c.calls);
        EXPECT_EQ(saved, c.saved);
        std::size_t itemReports = 0, stops = 0, internal = 0;
        for (const auto& r : log.reports()) {
            if (r.code == 0 && !r.path.empty()) ++itemReports;
            // A report without a path speaks for the whole copy, while an EIO or ENOSPC with a
            // path is a failed item and is not counted. When stopCode is 0, the comparison below
            // fails for any stop report.
            if (r.path.empty() && (r.code == EIO || r.code == ENOSPC)) {
                ++stops;
                EXPECT_EQ(r.code, c.stopCode);
            }
            if (r.code == KT::backup::exception_code) ++internal;
        }
        EXPECT_EQ(itemReports, c.itemReports);
        EXPECT_EQ(stops, c.stopCode ? 1u : 0u);
        EXPECT_EQ(queue.stop.load(), c.stopCode != 0);
        // The case's name decides: one containing the word exception must give exactly one
        // internal error, the others none, so renaming a case can change what is expected.
        EXPECT_EQ(internal, std::string(c.name).find("exception") != std::string::npos ? 1u : 0u);
    }
}

// The percentage is -1 while the walk runs, then the share of the bytes
// taken, never above 100; a queue of folders only ends at 0.
TEST(CopyThread, PercentFollowsTheBytesTakenAfterTheWalk)
{
    ScratchDir dir("copy-percent");
    writeFile(dir / "r/a", std::string(3000, 'a'));
    writeFile(dir / "r/b", std::string(1000, 'b'));
    writeFile(dir / "r/folder/.keep", "");
    const std::string rootText = dir / "r/";
    struct percent_case {
        const char* name;
        std::vector<std::pair<const char*, std::uint64_t>> items;  // name, size counted when queued
        bool doneFirst;
        std::vector<double> expected;
    };
    // The total comes from the sizes given at the push, the share from the files on disk. After
    // the walk, a gives 3000 of 4000, so 75, and b makes it 100. In the grown case the total is
    // 2000 but a alone has 3000 bytes, so 150 is cut to 100; counting queued sizes would give 50
    // first. A folder adds nothing to a total of 0, which must give 0.
    const percent_case cases[] = {
        {"after the walk", {{"a", 3000}, {"b", 1000}}, true, {75.0, 100.0}},
        {"during the walk", {{"a", 3000}, {"b", 1000}}, false, {-1.0, -1.0}},
        {"files grown since they were queued", {{"a", 1000}, {"b", 1000}}, true, {100.0, 100.0}},
        {"folders only", {{"folder", 0}}, true, {0.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_store store;
        report_log log;
        std::atomic<bool> full{false};
        KT::backup::State working;
        working.options = std::make_shared<KT::BackupOptions>();
        auto relay = log.callback();
        KT::backup::CopyQueue queue;
        for (const auto& [name, size] : c.items)
            queue.push({KT::FS::Item::make(KT::FS::path(rootText + name)), 0, CopyKind::process}, size);
        std::thread copier;
        if (c.doneFirst) {
            queue.done = true;
            KT::backup::copyThread(queue, {working, relay, full, rootText, store});
        } else {
            // done is set only when every report is in, so that each percentage is worked out with
            // the walk still open. Setting it also lets the copier leave the empty queue; without
            // it join would not return.
            copier = std::thread([&] { KT::backup::copyThread(queue, {working, relay, full, rootText, store}); });
            while (log.reports().size() < c.items.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            queue.done = true;
            copier.join();
        }
        std::vector<double> got;
        for (const auto& r : log.reports()) got.push_back(r.percent);
        EXPECT_EQ(got, c.expected);
    }
}

// A stop request ends the copy before the next item, and items queued
// while the copy thread waits are all taken once the walk says it is done.
TEST(CopyThread, StopsOnRequestAndTakesItemsThatArriveLate)
{
    scripted_store store;
    std::atomic<bool> full{false};
    KT::backup::State working;
    working.options = std::make_shared<KT::BackupOptions>();
    int answered = 0;
    // The first report is answered true and the second false. The counter needs no lock, as only
    // the copier's thread calls the relay.
    KT::progress_callback relay = [&](KT::FS::Item, std::shared_ptr<KT::Error>, double) { return ++answered < 2; };
    KT::backup::CopyQueue queue;
    std::thread copier([&] { KT::backup::copyThread(queue, {working, relay, full, "/r/", store}); });
    for (const char* name : {"a", "b", "c", "d"}) {
        // The pauses give the copier time to empty the queue between pushes. The result does not
        // depend on them: the copy ends at b whether c and d are already queued or come later.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        queue.push({KT::FS::Item::make(KT::FS::path(std::string("/r/") + name)), 0, CopyKind::process}, 0);
    }
    queue.done = true;
    copier.join();
    // The second report was answered with a stop: nothing after "b".
    EXPECT_EQ(joined(store.calls), "sync a;sync b;");
    // Nothing in the test sets this flag, so it shows that copyThread raised it on the false
    // answer.
    EXPECT_TRUE(queue.stop.load());
}

}  // namespace
