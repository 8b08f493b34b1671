// The iterators of a root's synchronisation: KT::backup::Iterator walks the
// whole tree (each folder before and again after its content), and
// KT::backup::ChangeIterator walks only what changed since a saved position,
// from a change source that replays a volume's change history.
//
//     auto [it, kvs] = KT::backup::makeIterator(options, root, onError);
//     for (it->advance(); KT::FS::Item item = it->current(); it->advance())
//         queue(item, it->removal(), it->postVisit(), it->serializedState());
//
// makeIterator tries the change walk when the options allow it and the
// root's iteration-state file holds a position, and falls back to the full
// scan when that walk cannot be set up (unless the options deny the
// fallback). Linux keeps no history of a volume's changes (inotify sees the
// present only), so the platform's change source makes no position and
// replays nothing: every run is a full scan there, and the change walk is
// reached through a source that can replay (tests give one).
//
// The change walk hands out the items of changes inside the tree: a rename
// becomes the removal of the old name and the creation of the new one; an
// item that no longer exists becomes a removal; a folder that appears (made,
// renamed or moved in) is followed by every item inside it, so that its
// content reaches the target too. "Inside the tree" compares whole path
// components: with the root /a/b, /a/bc is outside.
#pragma once

#include "backupconfig/backup_set.h"
#include "backupconfig/copy/item_iterator.h"
#include "base/change_monitor.h"
#include "clone/backup/iteration/state_file.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace KT::backup {

using IteratorSerializedState = std::uint64_t;
using iterator_error_handler = std::function<bool(const FS::path&, std::shared_ptr<Error>)>;

class IteratorBase {
public:
    IteratorBase() = default;
    virtual ~IteratorBase();
    IteratorBase(const IteratorBase&) = delete;
    IteratorBase& operator=(const IteratorBase&) = delete;

    // The current item; empty before the first advance() and after the end.
    virtual FS::Item current() const = 0;
    virtual bool equals(const IteratorBase& other) const = 0;
    // More items can still come.
    virtual bool valid() const = 0;
    virtual IteratorBase& advance() = 0;
    virtual bool incremental() const = 0;
    virtual int depth() const = 0;
    // The current item is a folder met again after its content.
    virtual bool postVisit() const = 0;
    virtual void disableRecursionPending() = 0;
    // A state text from which a later run continues; empty when none.
    virtual std::string serialize() const = 0;
    virtual IteratorSerializedState serializedState() const = 0;
    virtual std::string serialize(const IteratorSerializedState& position) const = 0;
    // The walk could not describe every change: the next run scans fully.
    virtual bool rescanRequired() const = 0;
    // The current item is gone from the source.
    virtual bool removal() const = 0;
};

// A running replay of a volume's change history below one folder.
class change_feed {
public:
    virtual ~change_feed();
    virtual bool alive() const = 0;
    // The state text at that event ({"evid":…,"uuid":…}); empty when none.
    virtual std::string serialize(std::uint64_t event_id) const = 0;
};

// Where change histories come from.
class change_source {
public:
    virtual ~change_source();
    // The state text of the volume holding `p` at this moment; empty (with
    // the reason in `ec`) when the volume keeps no history.
    virtual std::string current_state(const FS::path& p, std::error_code& ec) = 0;
    // Replays the changes below `root` after the saved `state`, then sends a
    // final notification (flags change_stopped | change_history_done). Null,
    // with the reason in `ec`, when it cannot; a state text that is not JSON
    // raises the JSON library's parse_error.
    virtual std::shared_ptr<change_feed> start(const FS::path& root, const std::string& state,
                                               kestrune::filesystem::v1::change_callback handler,
                                               std::error_code& ec) = 0;
};

// The platform's source: no history on Linux, so no state (ENOTSUP) and
// no replay (ENOTSUP).
change_source& platform_change_source();

// The full scan.
class Iterator final : public IteratorBase {
public:
    Iterator(const FS::Item& root, iterator_error_handler onError, change_source& source = platform_change_source());

    FS::Item current() const override { return items_.item(); }
    bool equals(const IteratorBase& other) const override;
    bool valid() const override { return !(items_ == FS::ItemIterator::end()); }
    IteratorBase& advance() override;
    bool incremental() const override { return false; }
    int depth() const override { return items_.depth(); }
    bool postVisit() const override { return items_.postorder(); }
    void disableRecursionPending() override { items_.disable_recursion_pending(); }
    std::string serialize() const override;
    IteratorSerializedState serializedState() const override { return 0; }
    std::string serialize(const IteratorSerializedState&) const override { return {}; }
    bool rescanRequired() const override { return false; }
    bool removal() const override { return false; }

private:
    FS::ItemIterator items_;
    FS::Item root_;
    change_source* source_;
};

// The walk over the changes since a saved position.
class ChangeIterator final : public IteratorBase {
public:
    // `quiet`: how long a walk waits for the next notification before it
    // ends on its own.
    ChangeIterator(const FS::Item& root, const std::string& state, iterator_error_handler onError,
                   change_source& source = platform_change_source(),
                   std::chrono::milliseconds quiet = std::chrono::seconds(6));
    ~ChangeIterator() override;

    FS::Item current() const override;
    bool equals(const IteratorBase& other) const override;
    bool valid() const override;
    IteratorBase& advance() override;
    bool incremental() const override { return true; }
    int depth() const override { return 0; }
    bool postVisit() const override { return false; }
    void disableRecursionPending() override {}
    std::string serialize() const override;
    IteratorSerializedState serializedState() const override;
    std::string serialize(const IteratorSerializedState& position) const override;
    bool rescanRequired() const override;
    bool removal() const override;

    // Whether the replay started (a walk that did not gives no item).
    bool started() const;

    struct impl;

private:
    std::shared_ptr<impl> impl_;
};

// The iterator for a root, and the store of its iteration-state file
// (options.cachePath; may be null). Throws std::invalid_argument
// "Fallback to full scan denied." when the change walk cannot be made and
// options.noFullScan is set.
std::pair<std::unique_ptr<IteratorBase>, std::shared_ptr<key_value_store>>
makeIterator(const BackupOptions& options, const FS::Item& root, iterator_error_handler onError,
             change_source& source = platform_change_source(),
             std::chrono::milliseconds quiet = std::chrono::seconds(6));

// Whether `p` is `root` or lies below it, by whole path components.
bool inside_tree(const std::string& p, const std::string& root);

}  // namespace KT::backup
