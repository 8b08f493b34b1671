// The full walk of a folder root into a file store, by a few threads at
// once: each folder is listed through the descriptor of its folder (opened
// from the root down, never through a link), its items are compared and
// copied in batches by whichever thread is free, and the folder is finished
// once everything in it is. It does what the walk and the copy thread of a
// root do one item at a time (clone/backup/engine/root_sync.h), with the
// same reports, counts and stops:
//
//     KT::backup::tree_walk walk{store, working, relay, destinationFull, filter};
//     const KT::backup::tree_walk_result r = KT::backup::walkTree(walk);
//     if (r.stopped) ...
//
// What the walk takes: every item the filter accepts, asked with its path
// below the root ("/" and the path); a refused folder is neither copied nor
// walked; a folder on which another volume is mounted is made and finished
// but not walked; inside a package (a folder the suite copies as one item)
// the filter is not asked, and only the package's direct items count.
// Names that are not UTF-8 are left to the finishing of their folder,
// which copies them by their bytes; a name beginning "._" is an item like
// any other.
//
// Reports: a copied item through `relay` with the completion in percent
// (-1 until every folder has been listed, then bytes handled over bytes
// found), the store's failures through the working state's callback, the
// "ITEMS=…;BYTES=…" summary once the listing is complete, a listing failure
// as a WARN line. A stop asked through `relay`, a full destination, or a
// hardware error with options.hardErrorStop ends the walk: items being
// copied are completed (each copy takes its target's place whole or not at
// all), nothing more is begun, and no folder after the stop is finished.
#pragma once

#include "backupconfig/store.h"
#include "clone/backup/stores/file_store.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace KT::backup {

struct tree_walk {
    FSBackupStore& store;
    // The root's working state: its progress callback takes the store's
    // failures (and tells a full destination); its percent is the walk's.
    State& working;
    progress_callback relay;
    std::atomic<bool>& destinationFull;
    std::function<bool(const FS::Item&)> filter;
    // Threads that list and copy; 0: as many as suit the machine.
    unsigned threads = 0;
};

struct tree_walk_result {
    std::uint64_t items = 0;     // the ITEMS of the summary
    std::uint64_t accepted = 0;  // everything taken, folders too
    std::uint64_t bytes = 0;     // the BYTES of the summary
    bool failed = false;         // an item was not handled
    bool stopped = false;
    bool broken = false;         // the listing failed internally (and stopped)
};

// Walks the state's root (a folder, already synchronised itself) and
// everything below it. Throws only what setting the walk up throws.
tree_walk_result walkTree(tree_walk& walk);

// The threads a walk uses when not told.
unsigned default_walk_threads();

}  // namespace KT::backup
