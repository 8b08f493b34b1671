// A change iterator: the changed paths of one tree, collected by a change
// monitor into a set that its owner drains.
//
//     fs::change_iterator_config config{[](const fs::change_registration&) { wake_owner(); },
//                                       {fs::change_is_file}, 5000, saved_text};
//     std::error_code ec;
//     fs::change_iterator changes(folder, fs::change_iterator_created | fs::change_iterator_modified,
//                                 std::move(config), ec);
//     ...                                             // on the owner's thread, once woken
//     for (const auto& item : changes.pending_paths()) rescan(item);
//     if (changes.finished()) start_over();           // the monitor stopped: rescan the tree
//
// Options: change_iterator_created (created and renamed items, a renamed
// item under its new name) and/or change_iterator_modified (items whose
// contents were written); at least one is needed. Removals and changes of
// attributes alone are never collected. With
// directory_options::skip_permission_denied a root the caller cannot read
// gives an iterator that is finished at once instead of EACCES.
//
// The monitor's end (events lost, a file system unmounted below the root,
// the root moved or gone) sets the iterator finished and ends the monitor;
// the paths collected before stay pending. The callback of the config runs
// on the monitor's delivery queue after each notification taken in (with
// the monitor's registration, empty once it has ended); owners hop to their
// own thread before draining. A saved-state text in the config is loaded
// without replay: one with a UUID fails the construction with
// platform_errc::restore_monitor (inotify cannot resume), the owner then
// scans in full and starts from now.
//
// Copies share one state; the last one to go ends the monitor.
#pragma once

#include "base/change_monitor.h"
#include "base/directory_iterator.h"

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace kestrune::filesystem::v1 {

inline constexpr directory_options change_iterator_created = static_cast<directory_options>(0x10000);
inline constexpr directory_options change_iterator_modified = static_cast<directory_options>(0x20000);

using change_filter = bool (*)(const change_notification&);

struct change_iterator_config {
    std::function<void(const change_registration&)> callback;  // may be empty
    std::vector<change_filter> filters;                         // in order; null entries are passed over
    std::int64_t latency_ms = 0;
    std::string saved_state;                                    // may be empty
};

// Stock filters: the item is a file; the item (its new name after a
// rename) exists now.
bool change_is_file(const change_notification& n);
bool change_item_exists(const change_notification& n);

namespace detail {
class change_iterator_state;
}

class change_iterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = directory_entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const directory_entry*;
    using reference = const directory_entry&;

    // The end iterator.
    change_iterator() noexcept = default;
    // Starts the monitor; on failure the code is set and the iterator is the
    // end iterator: EINVAL for options without either collecting option or
    // for invalid settings, the monitor's errors otherwise (EACCES cleared
    // under skip_permission_denied, see above). The callback and filters are
    // moved out of the config. Right after construction the current path is
    // empty and the iterator is not at its end.
    change_iterator(const path& root, directory_options options, change_iterator_config&& config,
                    std::error_code& ec);

    // Takes one pending path (the first in the set's order) as the current
    // entry; an empty path when none is pending. Never fails.
    change_iterator& increment(std::error_code& ec) noexcept;
    change_iterator& operator++();

    const directory_entry& operator*() const noexcept;
    const directory_entry* operator->() const noexcept { return &**this; }

    // Finished, nothing pending and the current entry empty (always for the
    // end iterator).
    bool at_end() const noexcept;
    // Moves every pending path out, in the set's order.
    std::vector<path> pending_paths();
    // The monitor has ended; true for the end iterator.
    bool finished() const noexcept;
    // The monitor's registration; empty once it has ended.
    change_registration registration() const;

    // Equal when both share one state or both are at their end.
    friend bool operator==(const change_iterator& a, const change_iterator& b) noexcept {
        return a.state_ == b.state_ || (a.at_end() && b.at_end());
    }

private:
    std::shared_ptr<detail::change_iterator_state> state_;
};

}  // namespace kestrune::filesystem::v1
