// What the clone tool does with a backup set: the item filter of each root
// (a copy of the set's rules and the root's built-in rules), the start of
// one store engine per target with every source queued, the fold of the
// stores' reports into the set's, and the stop of every store.
//
//     auto sync = KT::backup::SetSync::make(set);
//     sync->synchronize(runFold);      // every report, then one end report
//     sync->stop(cancelFold);          // the set's stop, once every store stopped
//
// The filter answers for a path relative to the source root ("/" for the
// root itself); mount points are told by the root's walk on the real item,
// never by this relative path.
#pragma once

#include "backupconfig/backup_set.h"
#include "clone/backup/engine/store_engine.h"
#include "clone/backup/sync_records.h"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace KT::backup {

// A rule that is a named function of the item.
class Filter final : public Predicate<FS::Item> {
public:
    Filter(std::function<bool(const FS::Item&)> test, kestrune::u8string name)
        : test_(std::move(test)), name_(std::move(name))
    {
    }
    bool matches(const FS::Item& item) const override { return test_(item); }
    const kestrune::u8string& text() const override { return name_; }

private:
    std::function<bool(const FS::Item&)> test_;
    kestrune::u8string name_;
};

// How a list of n rules is cut for `threads` hardware threads: the chunk
// size and the number of full chunks tested in parallel ({0, 0}: tested in
// order on the calling thread).
std::pair<std::size_t, std::size_t> match_chunks(std::size_t n, unsigned threads);
// The first rule of the list that matches (in parallel chunks for long
// lists: then one that matches), or null.
const Predicate<FS::Item>* pattern_match_concurrent(const ItemFilters& rules, const FS::Item& item);

// The rules of a run, copied from the set when the run starts, and the
// built-in rules of one root (builtin_rules.h).
struct SyncContext {
    ItemFilters include, exclude, forceInclude;
    ItemFilters builtin;
};
// The item filter over a run's rules: force-include wins, a non-empty
// include list must match, an exclusion refuses, then a built-in rule
// refuses (and counts the item in left_out_count), anything else is
// taken.
item_filter make_item_filter(SyncContext context);

// Where each source of a set goes in every store of the set, in source
// order. A set of one source mirrors it onto the store's folder itself.
// With several, each source's items go to the folder of the store named
// after the source's own folder (the configured path's last name, not the
// snapshot's), and a file source keeps its name in the store's folder, so
// that no source's items meet another's and no source's removals touch
// another's. Throws std::runtime_error, naming the set and the sources,
// when two sources would land on one name or a source has no name ("/").
std::vector<FS::path> source_places(const BackupSet& set);

class SetSync : public std::enable_shared_from_this<SetSync> {
public:
    // One engine per target of the set; `reports` and `changes` as for the
    // store engine. Throws what source_places throws, before anything is
    // copied.
    static std::shared_ptr<SetSync> make(std::shared_ptr<BackupSet> set, ns::Queue* reports = nullptr,
                                         change_source* changes = nullptr);

    void synchronize(progress_callback progress);
    void stop(progress_callback progress);

    const std::shared_ptr<BackupSet>& set() const { return set_; }
    const std::vector<std::shared_ptr<StoreEngine>>& engines() const { return engines_; }
    bool started() const { return started_; }
    bool stopRequested() const { return stopRequested_; }

private:
    SetSync(std::shared_ptr<BackupSet> set, ns::Queue* reports, change_source* changes);

    std::shared_ptr<BackupSet> set_;
    ns::Queue* reports_;
    std::vector<std::shared_ptr<StoreEngine>> engines_;
    std::vector<FS::path> places_;  // source_places of the set
    ProgressCounter counter_;
    // Touched on the report queue (folds) and by the caller of
    // synchronize and stop, which runs there too in the clone tool.
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> started_{false};
};

}  // namespace KT::backup
