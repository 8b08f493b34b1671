// Walks a directory, and unless told otherwise every directory below it,
// depth first, each directory's entry before its contents. The start
// directory itself is never reported; entries come in readdir order.
//
//     std::error_code ec;
//     for (fs::directory_iterator it(folder, fs::directory_options::none, ec), end;
//          !ec && it != end; it.increment(ec))
//         use(it->path(), it->type());              // one level
//
//     auto walk = fs::directory_iterator::walk(root, fs::directory_options::skip_hidden);
//     for (const auto& entry : walk) ...            // recursive, throwing
//
// Errors travel as std::error_code values: errno values in the system
// category, and code 1 of iterator_error_category() for a name that is not
// valid UTF-8. Such an entry comes back with an empty path; the walk can go
// on with the next increment. Copies of an iterator share its state and
// advance together.
#pragma once

#include "base/filesystem.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

namespace kestrune::filesystem::v1 {

enum class directory_options : std::uint32_t {
    none = 0,
    follow_directory_symlink = 0x1,     // descend through symbolic links to directories
    skip_permission_denied = 0x2,       // unreadable directories are skipped without error
    no_recurse = 0x100000,              // only the start directory
    skip_hidden = 0x200000,             // leave out items that is_hidden calls hidden
    skip_package_contents = 0x400000,   // list packages, do not enter them
    cross_mount_points = 0x800000,      // enter directories that are mount points
    include_postorder = 0x1000000,      // report every directory again after its contents
    pass_non_utf8_names = 0x4000000,    // pass over names that are not UTF-8 without an error
                                        // (the caller handles them by their bytes)
    // State bits, cleared at the start of every increment.
    recursion_pending = 0x20000000,     // the last increment opened a directory to enter
    postorder_visit = 0x80000000,       // the current entry is a directory's second visit
};

inline constexpr std::uint32_t directory_state_bits = 0xF0000000;

constexpr directory_options operator|(directory_options a, directory_options b) noexcept {
    return static_cast<directory_options>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr directory_options operator&(directory_options a, directory_options b) noexcept {
    return static_cast<directory_options>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}
constexpr directory_options operator~(directory_options a) noexcept {
    return static_cast<directory_options>(~static_cast<std::uint32_t>(a));
}
constexpr directory_options& operator|=(directory_options& a, directory_options b) noexcept { return a = a | b; }
constexpr directory_options& operator&=(directory_options& a, directory_options b) noexcept { return a = a & b; }
constexpr bool any(directory_options a) noexcept { return static_cast<std::uint32_t>(a) != 0; }

// One item of a walk. Type, size and time are atomics so that refresh may
// update them while another thread reads them; the path is set only by the
// walk that owns the entry.
class directory_entry {
public:
    directory_entry() noexcept;
    explicit directory_entry(const v1::path& p);
    directory_entry(const directory_entry& other);
    directory_entry& operator=(const directory_entry& other);

    const v1::path& path() const noexcept { return path_; }
    file_type type() const noexcept { return static_cast<file_type>(type_.load()); }
    std::int64_t size() const noexcept { return size_.load(); }  // -1 when not known
    std::int64_t last_write_time() const noexcept { return time_.load(); }  // unknown_time when not known

    // Reads type, size and modification time with symlink_status. On
    // failure they become none, -1 and unknown_time and the error is
    // reported; the throwing form raises "Failed to refresh dir ent." with
    // path1 = the entry's path.
    void refresh(std::error_code& ec) noexcept;
    void refresh();

    void assign(v1::path p) noexcept { path_ = std::move(p); }
    void set_type(file_type t) noexcept { type_.store(static_cast<std::int32_t>(t)); }
    void set_size(std::int64_t s) noexcept { size_.store(s); }
    void set_last_write_time(std::int64_t t) noexcept { time_.store(t); }
    // Back to "not known": type none, size -1, unknown_time (the path stays).
    void reset_attributes() noexcept;

private:
    v1::path path_;
    std::atomic<std::int32_t> type_;
    std::atomic<std::int64_t> size_;
    std::atomic<std::int64_t> time_;
};

// Code 1: "A non-UTF8 path name was encountered. It has been skipped."
// Category name "Filesystem iterator".
enum class iterator_errc : int { non_utf8_name = 1 };
const std::error_category& iterator_error_category() noexcept;
std::error_code make_error_code(iterator_errc e) noexcept;

namespace detail {
// EACCES in the system category: the code that skip_permission_denied clears.
const std::error_code& permission_denied_code() noexcept;
}  // namespace detail

namespace ifilesystem {

// What an iterator walks with. The concrete state of the library keeps a
// stack of open directories; other walks may derive their own.
class iterator_state {
public:
    explicit iterator_state(directory_options options) noexcept : options(options) {}
    iterator_state(const iterator_state&) = delete;
    iterator_state& operator=(const iterator_state&) = delete;
    virtual ~iterator_state();

    // The next item's path and type; the empty path at the end or with an
    // error in ec. Never throws.
    virtual v1::path increment(file_type& type, std::error_code& ec) noexcept = 0;
    virtual void pop() noexcept {}
    // 0 for the items of the start directory, 1 below, and so on.
    virtual int depth() const noexcept { return 0; }
    // Do not enter the directory that the last increment opened.
    virtual void disable_recursion_pending() noexcept {}
    virtual bool at_end() const noexcept { return current.path().empty(); }

    // increment, then the current entry holds the result: its path, type
    // none, size -1 and unknown_time, then the reported type unless that is
    // unknown. Returns the reported type.
    static file_type advance(iterator_state& state, std::error_code& ec) noexcept;

    directory_entry current;
    directory_options options;
};

}  // namespace ifilesystem

class directory_iterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = directory_entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const directory_entry*;
    using reference = const directory_entry&;

    // The end iterator.
    directory_iterator() noexcept = default;

    // Lists one directory (recursion and include_postorder are off) and
    // stands on its first entry; the end iterator when it is empty or cannot
    // be opened (the code says why; EACCES is cleared under
    // skip_permission_denied). Never throws.
    directory_iterator(const path& p, directory_options options, std::error_code& ec) noexcept;

    // Opens the start directory with the options as given and does not move:
    // the first increment gives the first entry. The end iterator and the
    // errno code when it cannot be opened (EACCES and EPERM under
    // skip_permission_denied give a valid iterator that ends at once).
    static directory_iterator open(const path& p, directory_options options, std::error_code& ec) noexcept;

    // open, throwing "Could not create dir iterator" (path1 = p) when that
    // fails, then the throwing increment onto the first entry.
    static directory_iterator walk(const path& p, directory_options options);

    // Moves to the next entry; at the end the iterator becomes the end
    // iterator. EACCES is cleared under skip_permission_denied. Never throws.
    directory_iterator& increment(std::error_code& ec) noexcept;
    // The same, throwing "Could not increment dir iterator" (no paths) for
    // any remaining code.
    directory_iterator& increment();
    directory_iterator& operator++() { return increment(); }

    // The current entry; a default entry for the end iterator.
    const directory_entry& operator*() const noexcept;
    const directory_entry* operator->() const noexcept { return &**this; }

    // Depth of the current entry (0 for the start directory's items).
    int depth() const noexcept;
    // The options with the state bits of the last increment.
    directory_options options() const noexcept;
    bool recursion_pending() const noexcept;
    bool postorder_visit() const noexcept;
    // Leave the directory just entered unvisited (call only while
    // recursion_pending() is true).
    void disable_recursion_pending() noexcept;
    // Leaves the current directory: the next increment goes on in its parent.
    void pop() noexcept;

    // Equal when both share one state or both are end iterators.
    friend bool operator==(const directory_iterator& a, const directory_iterator& b) noexcept {
        return a.state_ == b.state_;
    }

private:
    explicit directory_iterator(std::shared_ptr<ifilesystem::iterator_state> state) noexcept
        : state_(std::move(state)) {}

    std::shared_ptr<ifilesystem::iterator_state> state_;
};

// For range-for: the iterator itself and the end iterator.
inline directory_iterator begin(directory_iterator it) noexcept { return it; }
inline directory_iterator end(const directory_iterator&) noexcept { return {}; }

// Every entry from first up to last, incrementing with the throwing form.
std::vector<directory_entry> collect_entries(directory_iterator first, const directory_iterator& last);

}  // namespace kestrune::filesystem::v1

template <>
struct std::is_error_code_enum<kestrune::filesystem::v1::iterator_errc> : std::true_type {};
