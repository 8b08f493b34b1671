// The copy queue of one root and the copy thread that drains it: the walk
// of a root decides what has to happen to each item and appends it here;
// the copy thread applies the items to the store in order, keeps the
// completion percentage, saves the walk's position after each item it
// handled, and stops on a stop request, a full destination, a critical
// hardware error or an internal error.
//
//     KT::backup::CopyQueue queue;
//     std::atomic<bool> full{false};
//     std::thread copier([&] { KT::backup::copyThread(queue, {working, relay, full, "/src/", store}); });
//     queue.push({item, position, KT::backup::CopyKind::process}, size);
//     queue.done = true;
//     copier.join();
//
// A position is saved once every item up to it was handled (items that
// share a position are all handled first): after the first item that
// failed, nothing more is saved for the root, so the next run starts
// before that item and tries it again.
#pragma once

#include "backupconfig/store.h"
#include "clone/backup/iteration/iterator.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace KT::backup {

enum class CopyKind : std::uint8_t { process = 0, postprocess = 1, remove = 2 };

struct CopyItem {
    FS::Item item;
    IteratorSerializedState state = 0;
    CopyKind kind = CopyKind::process;
};

struct CopyQueue {
    std::deque<CopyItem> copyItems;
    std::mutex mutex;
    std::atomic<bool> done{false};
    std::atomic<bool> stop{false};
    // Set by the copy thread at the first item the store did not handle;
    // from then on no position is saved.
    std::atomic<bool> failed{false};
    std::atomic<std::uint64_t> bytesTotal{0};
    std::atomic<std::uint64_t> bytesDone{0};
    std::function<void(const IteratorSerializedState&)> saveState;
    // Set for a walk of changes: after each item the store handled, the
    // item's folder (below the root) is finished again, so that its times
    // are the source's even when a run was killed between replacing the
    // item and finishing the folder, and no later event tells the folder.
    bool finishParents = false;

    // Appends an item; `size` (non-folders only) counts in bytesTotal first.
    void push(CopyItem item, std::uint64_t size);
};

struct copy_context {
    State& working;
    progress_callback relay;
    std::atomic<bool>& destinationFull;
    std::string rootText;  // the root's path with a trailing "/"
    Store& store;
};

// The body of the copy thread of one root; returns when the queue is
// drained after `done`, or when the copy stops.
void copyThread(CopyQueue& queue, copy_context context);

// The progress callback that a root's store reports to: plain progress is
// dropped, a failure goes to `relay` with the completion `percent` gives,
// and the last failure tells whether the destination is full. Answers what
// the relay answers (an exception of the relay is printed and swallowed).
progress_callback failure_relay(progress_callback relay, std::atomic<bool>& destinationFull,
                                std::function<double()> percent);

// Stops a root's copy once: the stop flag set, `english` reported through
// the relay as a failure of the whole root, `trace` recorded with the
// root's path. A later call for the same flag reports nothing.
void stop_copy(std::atomic<bool>& stop, std::atomic<bool>& reported, const copy_context& context, std::int64_t code,
               const char* english, const char* trace);

// The size of an item as the queue counts it (0 when unknown), and whether
// it is a folder.
std::uint64_t item_total_size(const FS::Item& item);
bool item_is_folder(const FS::Item& item);

// The path of `item` relative to `rootText` (which ends with "/"): empty
// for the root itself or for a path outside it.
FS::path relative_to_root(const FS::Item& item, const std::string& rootText);

}  // namespace KT::backup
