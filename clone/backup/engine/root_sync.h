// The synchronisation of one root of a set into one store: the root item
// through the store, then, for a folder, a walk (full scan or changes since
// the saved position) whose items go to the copy thread through a copy
// queue; a full scan into a file store, outside a dry run, lists and copies
// on several threads at once instead (clone/backup/engine/tree_walk.h).
// Every report goes through the root state's progress callback.
//
//     KT::backup::State state{source, setOptions, relay};
//     KT::backup::syncRoot(store, {source, livePath}, state, filter);
//
// The root's iteration-state file lives in the set's cache folder
// (options.cacheRoot) under a name derived from the source and the store's
// location. That folder is made 0700 and used only while it is a real
// folder of the running user, not writable by others; otherwise the root
// keeps no state and is scanned fully each time. A position is saved only
// up to the first item that failed, and a full walk whose items did not
// all succeed saves none, so that the next run tries the failed items
// again.
#pragma once

#include "backupconfig/store.h"
#include "clone/backup/iteration/iterator.h"

#include <chrono>
#include <functional>
#include <string>
#include <utility>

namespace KT::backup {

using item_filter = std::function<bool(const FS::Item&)>;

// The state file's name for a source key (the live path when the copy
// reads from a snapshot, else the source path) and a store location; empty
// when the location has a scheme and the source has no volume-UUID form.
std::string stateFileName(const std::string& sourceKey, const BackupLocation& location);

// The lower-case hexadecimal SHA-256 of the text.
std::string sha256_hex(const std::string& text);
// The SHA-256 of the path's volume-UUID form; empty when that form is.
std::string cache_name_for_path(const FS::path& p);

// Makes the set's cache folder (0700, missing parents too) when needed;
// true when it is then a folder (not a link) of the effective user that no
// one else may write to.
bool make_private_folder(const FS::path& folder);

// Synchronises one root; `root` is (source item, live path or empty). A
// source read from a snapshot has the live path of the same folder: its
// state file is keyed on the live path, a walk of changes follows the live
// volume's history (items are read from the snapshot), and a full walk
// walks the snapshot itself. The
// filter is asked with the item's path below the root ("/" followed by
// it); a folder on which another volume is mounted is never walked and
// never given to the filter.
void syncRoot(Store& store, const std::pair<FS::Item, FS::path>& root, State& state, item_filter filter,
              change_source& changes = platform_change_source(),
              std::chrono::milliseconds quiet = std::chrono::seconds(6));

// The WARN line of a listing error: "WARN,<code>,ls: <message> <quoted path>".
std::string listing_warning(const FS::path& p, const Error& error);

}  // namespace KT::backup
