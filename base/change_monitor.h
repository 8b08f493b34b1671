// File-system change monitors: the platform part of each running monitor,
// the process-wide registry that keeps it, and ending a monitor.
//
// A monitor watches one tree through inotify. Every monitor of the process
// is served by one run loop on its own thread ("the monitor thread"); the
// batches of changes go to the monitor's callback on one serial delivery
// queue, so no two batches of the process are delivered at the same time and
// the batches of one monitor arrive in order.
//
//     std::error_code ec;
//     auto registration = fs::start_platform_monitor(folder, {nullptr, 0, 62, 0},
//         [](fs::change_batch&& batch) { for (auto& n : batch) note(n.item_path, n.change_flags); }, ec);
//     ...
//     fs::remove_change_registration(registration, ec);  // stopped when this returns
//
// The registry holds the only strong reference to a running monitor's
// state; a registration is a raw pointer to it plus a weak reference to its
// owner. Ending a registration takes the state out of the registry, stops
// its inotify stream on the monitor thread and waits for that, and waits for
// a batch being delivered at that moment; batches still queued are dropped.
// Ending must therefore not be asked for on the monitor thread (it is done
// there at once instead of waiting for itself).
#pragma once

#include "base/path.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace kestrune::filesystem::v1 {

namespace detail {
class platform_state;
}

// Bits of change_notification::change_flags.
inline constexpr std::uint32_t change_created = 0x00000002;
inline constexpr std::uint32_t change_modified = 0x00000004;     // contents written
inline constexpr std::uint32_t change_attributes = 0x00000008;   // mode, owner, times, extended attributes
inline constexpr std::uint32_t change_removed = 0x00000010;
inline constexpr std::uint32_t change_renamed = 0x00000020;
inline constexpr std::uint32_t change_history_done = 0x10000000;
// The change cannot be described item by item: a file system below the tree
// was unmounted, events were lost, the watched root changed.
inline constexpr std::uint32_t change_rescan = 0x20000000;
// The monitor stopped its stream after this notification.
inline constexpr std::uint32_t change_stopped = 0x80000000;

enum item_kind : std::int32_t {
    item_unknown = 0,
    item_file = 1,
    item_directory = 2,
    item_symlink = 3,
};

struct change_notification {
    path item_path;  // the item; for a rename, its old name
    path new_path;   // a rename's new name, or the watched root's new place; else empty
    const detail::platform_state* source_monitor = nullptr;  // never owned
    // Increasing over the process's monitors; 0 only on the replay-end
    // notification. inotify keeps no history, so ids are not persistent.
    std::uint64_t event_id = 0;
    std::uint32_t change_flags = 0;
    std::int32_t item_kind = item_unknown;
};

using change_batch = std::deque<change_notification>;
using change_callback = std::function<void(change_batch&&)>;

// The saved or live state of a change monitor.
class change_state {
public:
    virtual ~change_state();
    // The last event id handed to the monitor's client; 0 in this base.
    virtual std::uint64_t event_id() const;
    // The saved-state text at event_id().
    virtual std::string serialize() const;
    // The saved-state text for an event id: empty here. A platform monitor
    // gives the compact JSON object {"uuid":"<event-stream UUID>","evid":<id>}
    // (the UUID in upper-case 8-4-4-4-12 form), or the empty text when the
    // id is 0 or the monitor has no UUID (its file system has none).
    virtual std::string serialize(std::uint64_t event_id) const;
};

// Error codes of platform_error_category(), named "Platform filesystem
// monitor". Messages: 1 "Could not convert path to native type.", 2 "Could
// not create filesystem event monitor.", 3 "Could not start filesystem
// event monitor.", 4 "Could not restore filesystem event monitor.", 5
// "Could not replay filesystem event monitor as the event stream is in the
// past.", 6 "Unsupported filesystem event monitor option.", 0 empty, any
// other "Unknown filesystem event monitor error".
enum class platform_errc : int {
    convert_path = 1,
    create_monitor = 2,
    start_monitor = 3,
    restore_monitor = 4,
    replay_in_past = 5,
    unsupported_option = 6,
};
const std::error_category& platform_error_category() noexcept;
std::error_code make_error_code(platform_errc e) noexcept;

// The event-stream UUID of a monitor on a file system: a name-based UUID
// made from the file system's UUID (libblkid), the boot id and a random
// value drawn once per process, so that it names this file system's events
// as this process sees them. Empty for a file system without a UUID.
// inotify keeps no history: events of another boot, of another process or
// of a stopped monitor can never be had again.
std::string event_stream_uuid(const path& item);

// Reads saved-state text (made by serialize) into a state that serves only
// as a start's saved_state: its UUID and last event id, and with flag bit
// 0x2 a request to replay up to now and stop. The empty text gives a state
// without UUID (a start from now). Malformed JSON raises
// nlohmann::json::parse_error; a member of the wrong type its type_error.
// Members are read in any order; a "uuid" that is not ASCII is ignored.
std::unique_ptr<change_state> load_platform_state(const std::string& text, int flags);
inline constexpr int load_state_replay = 0x2;

// What a monitor hands to its user: the state and a weak reference to the
// object that owns it (for a platform monitor, the state itself).
struct change_registration {
    change_state* state = nullptr;
    std::weak_ptr<void> owner;

    // True when there is nothing to end.
    bool empty() const noexcept { return state == nullptr || owner.expired(); }
};

// Ends a registration: with its owner alive (and held for the call) and a
// state, the code is cleared and detail::remove_platform_state runs;
// otherwise EINVAL. Raises std::bad_cast for a state that is not a platform
// monitor's.
void remove_change_registration(const change_registration& registration, std::error_code& ec);

struct platform_monitor_settings {
    // A position to resume from (from load_platform_state). inotify keeps no
    // history, so a position can never be resumed: a saved state with a
    // UUID fails the start with platform_errc::restore_monitor, a replay
    // request with platform_errc::replay_in_past; the caller falls back to
    // a full scan. A saved state without a UUID starts from now.
    const change_state* saved_state = nullptr;
    std::int64_t latency_ms = 0;      // must not be negative
    std::uint32_t event_mask = 62;    // must not be 0; every change is delivered regardless
    std::uint32_t monitor_options = 0;  // must be 0
};

// Starts watching `root` and every folder below it (folders created or moved
// in later included) and returns the live registration; blocks until the
// watches are in place on the monitor thread. Failures give an empty
// registration and: EINVAL for an empty root, invalid settings or an empty
// callback; the errno of lstat on the root; codes 4 and 5 of
// platform_error_category() for a saved state (above); the errno of inotify
// (EMFILE, ENOSPC when the user's watch limit is reached, EACCES for a root
// the caller cannot read, ...). The callback is moved into the monitor and
// runs on the delivery queue.
//
// When the kernel's event queue overflows (events were lost), the monitor
// delivers one notification for the root with change_stopped |
// change_rescan and stops.
//
// Notifications: writes give change_modified, removals change_removed, a
// rename inside the tree one change_renamed with both names, an item moved
// out of the tree change_renamed with its old name, one moved in
// change_renamed with its new name; change_created, change_attributes as
// named. The end of the root gives one final notification (item_directory)
// and stops the stream: still there (unmounted, or events were lost)
// change_stopped | change_rescan; moved, change_stopped | change_renamed,
// with the new place as new_path when it was renamed within its folder
// (inotify does not tell where else it went); gone change_stopped |
// change_rescan | change_removed. A file system unmounted below the root
// gives change_rescan for its folder and the stream goes on. The monitor
// holds no descriptor of the tree, so it never keeps a volume from being
// unmounted.
change_registration start_platform_monitor(const path& root, const platform_monitor_settings& settings,
                                           change_callback callback, std::error_code& ec);

namespace detail {

// The registry: the platform state of every running monitor of the process.
// Made on first use and never freed.
class run_loop_registry {
public:
    static run_loop_registry& instance();

    // Under the registry's lock: the first entry whose state is `state`
    // (empty when none); with `erase` it is also taken out (later entries
    // keep their order).
    std::shared_ptr<platform_state> find(const change_state* state, bool erase);
    // Appends a started monitor's state (the registry's is then its only
    // strong reference).
    void add(std::shared_ptr<platform_state> state);
    // The number of registered monitors.
    std::size_t size();

private:
    run_loop_registry() = default;
    std::mutex mutex_;  // guards states_ only; never held while waiting for the monitor thread
    std::vector<std::shared_ptr<platform_state>> states_;
};

// run_loop_registry::instance().find(state, erase).
std::shared_ptr<platform_state> find_registration(const change_state* state, bool erase);

// Takes the platform state out of the registry and stops its stream on the
// monitor thread, waiting for that (ENOENT, nothing stopped, when it is not
// registered). Raises std::bad_cast for a null state or one of another kind.
void remove_platform_state(change_state* state, std::error_code& ec);

// The change_state of the monitor that sent a notification.
const change_state* monitor_state(const platform_state* source) noexcept;

// Returns once every batch handed to the delivery queue before the call has
// been delivered or dropped. Not from a monitor callback.
void wait_for_deliveries();

// Runs work on the monitor thread and returns once it has run. While it
// runs no monitor of the process reads its events (the kernel queues them):
// for tests that need the kernel's queue to fill. Not from the monitor
// thread.
void perform_on_monitor_thread(const std::function<void()>& work);

}  // namespace detail

}  // namespace kestrune::filesystem::v1

template <>
struct std::is_error_code_enum<kestrune::filesystem::v1::platform_errc> : std::true_type {};
