// KT::backup::StoreEngine: brings one store of a set (a KT::BackupStore and
// its KT::backup::Store) up to date with the set's source roots on a thread
// of its own, and reports everything through a progress callback on the
// report queue (the main queue of the program).
//
//     auto engine = KT::backup::StoreEngine::make(backupStore);
//     engine->enqueue(KT::FS::Item::make("/home/ann/Projects"), {});
//     engine->synchronize(progress, filter, set->options);   // returns at once
//     ...
//     engine->stop(progress);                                  // ends the run early
//
// The callback receives each root's reports with a percentage folded over
// the roots, never 100 before the end, and then exactly one end report of
// the run: (empty item, syncDoneMarker, 100) when every root was handled,
// (empty item, syncStoppedMarker, 100) when the run was stopped or had no
// root. A stop adds a second stopped report once the run has ended. The
// callback's answer is ignored; a stop is asked for with stop().
//
// Each root is framed by the notifications BackupStoreWillBeginNotification
// (posted on the report queue and waited for) and
// BackupStoreWillCompleteNotification, with the engine as object and
// {"root": source path, "store": the store's root path} as payload.
//
// The engine's threads hold it by shared pointer, so it lives until its
// last report has been delivered.
#pragma once

#include "backupconfig/store.h"
#include "clone/backup/engine/root_sync.h"
#include "platform/foundation/queue.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace KT::backup {

class StoreEngine : public std::enable_shared_from_this<StoreEngine> {
public:
    // `reports`: where every report and end task runs (null: the main
    // queue); `changes`: the source of change histories of the walks.
    static std::shared_ptr<StoreEngine> make(std::shared_ptr<BackupStore> store, ns::Queue* reports = nullptr,
                                             change_source* changes = nullptr);

    // `place`: the folder below the store's root that the root's items go
    // to (empty: the store's root); `filter`: the root's own item filter
    // (empty: the one synchronize is given).
    void enqueue(FS::Item source, FS::path livePath, FS::path place = {}, item_filter filter = {});
    // Starts the run unless one runs or a stop is pending. Throws
    // std::system_error when no thread can be made.
    void synchronize(progress_callback progress, item_filter filter, std::shared_ptr<BackupOptions> options);
    // Asks the run to stop after its current item; the stop is reported
    // once the run has ended (at once on an idle engine).
    void stop(progress_callback progress);

    bool running() const { return running_; }
    bool stopRequested() const { return stopRequested_; }
    BackupStore& backupStore() const { return *store_; }
    // How long a change walk waits for a late notification (tests shorten it).
    void setQuietTime(std::chrono::milliseconds quiet) { quiet_ = quiet; }

private:
    StoreEngine(std::shared_ptr<BackupStore> store, ns::Queue* reports, change_source* changes);
    void syncThread(progress_callback progress, item_filter filter, std::shared_ptr<BackupOptions> options);
    // Hands a root's report to the report queue. Reports that come while
    // earlier ones still wait there join them: the queue is woken once for
    // all of them, and they are delivered in the order they came.
    void relayReport(const progress_callback& progress, FS::Item item, std::shared_ptr<Error> error, double percent);

    struct relayed_report {
        FS::Item item;
        std::shared_ptr<Error> error;
        double percent;
    };
    std::mutex relayMutex_;
    std::vector<relayed_report> relayed_;  // guarded by relayMutex_

    std::shared_ptr<BackupStore> store_;
    ns::Queue* reports_;
    change_source* changes_;
    std::chrono::milliseconds quiet_ = std::chrono::seconds(6);
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> running_{false};
};

// Folds a root's percentage with the roots done and still waiting into one
// value below 100 (99.9 at most once nothing more waits).
double fold_root_percent(double percent, std::uint32_t done, std::uint32_t remaining);

}  // namespace KT::backup
