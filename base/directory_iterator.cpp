/*
 * Walks directories depth first, with a stack of directory streams whose top is the one being
 * read. A directory_iterator holds a walk state; each step goes through iterator_state::advance()
 * to walk_state::next(), which reads a name, pushes a frame if it is a directory to enter, and
 * returns its path for the state's current entry. The options word carries the caller's choices
 * together with flags about the last step, which depth() and the queries read. A new state must be
 * opened, then advanced once, before it has an entry. An empty stack is the end.
 */
#include "base/directory_iterator.h"
#include "platform/foundation/errno_code.h"
#include "platform/foundation/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <utf8.h>

namespace kestrune::filesystem::v1 {

namespace {

constexpr std::uint32_t bits(directory_options o) noexcept { return static_cast<std::uint32_t>(o); }
constexpr bool has(directory_options o, directory_options flag) noexcept { return (bits(o) & bits(flag)) != 0; }

using ns::errno_code;

// p's text, one separator, then the name's bytes as readdir gave them: no
// normalisation, so the result names the item on a byte-exact file system.
path join_entry_name(const path& p, std::string_view name) {
    // Only a missing separator is added: "/" and "b" give "/b", "/a" and "b" give "/a/b", and an
    // empty p leaves "b" relative.
    std::string bytes = p.native().bytes();
    if (!bytes.empty() && bytes.back() != '/')
        bytes.push_back('/');
    bytes.append(name);
    return path(kestrune::u8string(std::move(bytes), -1, false));
}

file_type type_from_dirent(unsigned char d_type) noexcept {
    switch (d_type) {
    case DT_FIFO: return file_type::fifo;
    case DT_CHR: return file_type::character;
    case DT_DIR: return file_type::directory;
    case DT_BLK: return file_type::block;
    case DT_REG: return file_type::regular;
    case DT_LNK: return file_type::symlink;
    case DT_SOCK: return file_type::socket;
    default: return file_type::unknown;
    }
}

// One directory of the walk: its open stream, or none for a directory that
// is listed but not entered (refused, another volume, a package).
class frame {
public:
    frame(DIR* stream, path dir, dev_t dev, ino_t ino) noexcept
        : stream_(stream), dir_(std::move(dir)), dev_(dev), ino_(ino) {}
    static frame marker(path dir) noexcept { return frame(nullptr, std::move(dir), 0, 0, true); }

    // Moving empties the source's stream, so that exactly one frame closes it; growth of the stack
    // moves frames this way.
    frame(frame&& other) noexcept
        : stream_(std::exchange(other.stream_, nullptr)), dir_(std::move(other.dir_)), dev_(other.dev_),
          ino_(other.ino_), marker_(other.marker_) {}
    frame& operator=(frame&& other) noexcept {
        if (this != &other) {
            close();
            stream_ = std::exchange(other.stream_, nullptr);
            dir_ = std::move(other.dir_);
            dev_ = other.dev_;
            ino_ = other.ino_;
            marker_ = other.marker_;
        }
        return *this;
    }
    ~frame() { close(); }

    bool is_marker() const noexcept { return marker_; }
    DIR* stream() const noexcept { return stream_; }
    const path& dir() const noexcept { return dir_; }
    bool is(dev_t dev, ino_t ino) const noexcept { return !marker_ && dev_ == dev && ino_ == ino; }

private:
    frame(DIR* stream, path dir, dev_t dev, ino_t ino, bool marker) noexcept
        : stream_(stream), dir_(std::move(dir)), dev_(dev), ino_(ino), marker_(marker) {}
    void close() noexcept {
        if (stream_)
            ::closedir(stream_);
        stream_ = nullptr;
    }

    DIR* stream_ = nullptr;
    path dir_;
    dev_t dev_ = 0;  // identity of the open directory, to see symbolic-link cycles
    ino_t ino_ = 0;
    bool marker_ = false;
};

// The library's walk: a stack of directory frames, the start directory at
// the bottom.
class walk_state final : public ifilesystem::iterator_state {
public:
    explicit walk_state(directory_options options) noexcept : iterator_state(options) {}

    // Pushes the directory as a frame to read from, or as a marker when it
    // cannot be opened. With a parent descriptor, `name` in that directory
    // is opened without following a link (ELOOP: a folder that became a
    // link after it was read is not entered), and `dir` names it.
    std::error_code open(const path& dir, int parent = -1, const char* name = nullptr) noexcept;

    path increment(file_type& type, std::error_code& ec) noexcept override;
    void pop() noexcept override {
        if (!frames_.empty())
            frames_.pop_back();
    }
    int depth() const noexcept override;
    void disable_recursion_pending() noexcept override;
    bool at_end() const noexcept override { return frames_.empty(); }

private:
    path next(file_type& type, std::error_code& ec);
    bool on_open_stack(const struct stat& st) const noexcept;

    std::vector<frame> frames_;
};

std::error_code walk_state::open(const path& dir, int parent, const char* name) noexcept {
    try {
        // Growing the stack before anything is opened turns a lack of room into ENOMEM while there
        // is no stream to lose, and the pushes below need no reallocation.
        frames_.reserve(frames_.size() + 1);
    } catch (const std::bad_alloc&) {
        return errno_code(ENOMEM);
    }
    DIR* stream = nullptr;
    if (parent < 0) {
        // Opening by path follows links: this is the way for the start directory and for links the
        // caller wants entered.
        stream = ::opendir(dir.c_str());
    } else if (const int fd = ns::openFolderBeneath(parent, name, O_RDONLY); fd >= 0) {
        stream = ::fdopendir(fd);
        if (!stream) {
            // On success fdopendir takes over fd, on failure it is still ours; close may change
            // errno, which is read below as the cause of the failure.
            const int e = errno;
            ::close(fd);
            errno = e;
        }
    }
    if (stream) {
        struct stat st {};
        if (::fstat(::dirfd(stream), &st) != 0)
            st = {};
        // Set while the pushed directory is still to be read: depth() and
        // disable_recursion_pending() depend on it.
        options |= directory_options::recursion_pending;
        frames_.emplace_back(stream, dir, st.st_dev, st.st_ino);
        return {};
    }
    const int e = errno;
    options &= ~directory_options::recursion_pending;
    // The failed directory still gets a frame, so its postorder visit and depth() work as for one
    // that was entered. With skip_permission_denied a refused start directory becomes an empty
    // walk: next() pops the marker and finds nothing beneath.
    frames_.push_back(frame::marker(dir));
    if (has(options, directory_options::skip_permission_denied) && (e == EACCES || e == EPERM))
        return {};
    return errno_code(e);
}

bool walk_state::on_open_stack(const struct stat& st) const noexcept {
    // The stack holds only the directories from the start down to the current one, finished ones
    // being popped. So a link to a finished directory is walked again, and only a cycle is caught.
    for (const frame& f : frames_)
        if (f.is(st.st_dev, st.st_ino))
            return true;
    return false;
}

int walk_state::depth() const noexcept {
    if (frames_.empty())
        return 0;
    int d = static_cast<int>(frames_.size()) - 1;
    // A directory just listed already has its own frame on top, which must not count. With the
    // stack [S, a], listing S/a gives 2 - 1 - 1 = 0; with the flag clear, the file S/a/f read from
    // a gives 1.
    if (frames_.size() >= 2 && (has(options, directory_options::recursion_pending) || frames_.back().is_marker()))
        --d;
    return d;
}

void walk_state::disable_recursion_pending() noexcept {
    if (!has(options, directory_options::recursion_pending) || frames_.size() < 2)
        return;
    // The directory stays listed but unvisited, like one that could not be
    // entered, so include_postorder still reports it a second time.
    path dir = frames_.back().dir();
    frames_.back() = frame::marker(std::move(dir));
    options &= ~directory_options::recursion_pending;
}

path walk_state::increment(file_type& type, std::error_code& ec) noexcept {
    try {
        // next() allocates and may throw; here that becomes an error code, because this function
        // is noexcept. bad_alloc is itself a std::exception, so its handler has to come first.
        return next(type, ec);
    } catch (const std::bad_alloc&) {
        ec = errno_code(ENOMEM);
    } catch (const std::exception&) {
        ec = errno_code(EINVAL);
    }
    return {};
}

// One step: the second visit of a marker, else the next name in the top directory, else, at a
// directory's end, its postorder visit or the return to its parent. The path is empty at the end
// of the walk, and with ec set when a name or a directory could not be read.
path walk_state::next(file_type& type, std::error_code& ec) {
    const directory_options o = options;
    options &= static_cast<directory_options>(~directory_state_bits);
    const bool postorder = has(o, directory_options::include_postorder);

    // The second visit of a directory that was listed but not entered.
    if (postorder && frames_.size() >= 2 && frames_.back().is_marker()) {
        options |= directory_options::postorder_visit;
        path result = frames_.back().dir();
        type = file_type::directory;
        pop();
        return result;
    }

    while (!frames_.empty()) {
        frame& top = frames_.back();
        // A marker here was already listed, or is the refused start directory; either way there is
        // nothing to read.
        if (top.is_marker()) {
            pop();
            continue;
        }
        int error = 0;
        if (!top.stream()) {
            error = EINVAL;
        } else {
            for (;;) {
                // readdir returns null both at the end and on an error; only errno tells them
                // apart, so it must be zero beforehand.
                errno = 0;
                struct dirent* d = ::readdir(top.stream());
                if (!d) {
                    error = errno;
                    break;
                }
#ifdef DT_WHT
                if (d->d_type == DT_WHT)
                    continue;
#endif
                const std::string_view name(d->d_name);
                if (!utf8::is_valid(name.begin(), name.end())) {
                    if (has(o, directory_options::pass_non_utf8_names))
                        continue;
                    // The stream is already past this name, so the caller can step again and gets
                    // what follows it.
                    ec = make_error_code(iterator_errc::non_utf8_name);
                    return {};
                }
                if (name == "." || name == "..")
                    continue;

                const path& dir = top.dir();
                path result = join_entry_name(dir, name);
                // Linux marks hidden items by name only.
                if (has(o, directory_options::skip_hidden) && name.front() == '.')
                    continue;

                unsigned char d_type = d->d_type;
                if (d_type == DT_UNKNOWN && !has(o, directory_options::no_recurse)) {
                    // Some file systems leave the type to a stat; it decides
                    // only whether to descend.
                    struct stat st {};
                    if (::fstatat(::dirfd(top.stream()), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                        d_type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
                }
                if (!has(o, directory_options::no_recurse)) {
                    bool descend = d_type == DT_DIR;
                    const bool link = d_type == DT_LNK;
                    if (link && has(o, directory_options::follow_directory_symlink)) {
                        std::error_code ignored;
                        descend = status(result, 0, ignored).type == file_type::directory;
                    }
                    if (descend) {
                        std::error_code ignored;
                        // Mount points and packages become markers instead of being left off the
                        // stack, so that include_postorder still lists them twice.
                        if (!has(o, directory_options::cross_mount_points) && is_mount_point(result, ignored)) {
                            frames_.push_back(frame::marker(result));
                        } else if (has(o, directory_options::skip_package_contents) && is_package(result, ignored)) {
                            frames_.push_back(frame::marker(result));
                        } else if (link) {
                            std::error_code cwd_ec;
                            const path cwd = current_path(cwd_ec);
                            // The frame is named by the resolved target, so with /w/l pointing to
                            // /d the link is listed as /w/l and its contents as /d/x. If the
                            // target cannot be resolved, the link's own path serves.
                            path target = canonical(result, cwd, ignored);
                            struct stat st {};
                            // A link back to a directory already being walked
                            // would be entered again and again: list it only.
                            if (::stat(result.c_str(), &st) == 0 && on_open_stack(st))
                                frames_.push_back(frame::marker(result));
                            else
                                ec = open(target.empty() ? result : target);
                        } else {
                            // `top` refers into frames_ and may dangle once open() grows it, so
                            // nothing after this call in the step may use it. d stays valid,
                            // because moving a frame does not close its stream.
                            ec = open(result, ::dirfd(top.stream()), d->d_name);
                        }
                    }
                }
                // DT_UNKNOWN stays unknown here: the entry's type is left
                // "none" until the caller refreshes it.
                type = type_from_dirent(d->d_type);
                // ec may be set here beside a usable path: a folder that could not be entered is
                // still listed, and its marker lets the walk go on.
                return result;
            }
        }

        // End of the directory, or a read error.
        if (error == ENOENT)
            error = 0;
        // A directory that fails while being read is dropped, so the next step goes on in its
        // parent. The start directory is never listed itself and so has no postorder visit either.
        if (error != 0 || !postorder || frames_.size() == 1) {
            pop();
            if (error != 0) {
                ec = errno_code(error);
                return {};
            }
            continue;
        }
        options |= directory_options::postorder_visit;
        path result = frames_.back().dir();
        pop();
        return result;
    }
    return {};
}

class iterator_category_impl final : public std::error_category {
public:
    const char* name() const noexcept override { return "Filesystem iterator"; }
    std::string message(int code) const override {
        if (code == static_cast<int>(iterator_errc::non_utf8_name))
            return "A non-UTF8 path name was encountered. It has been skipped.";
        return std::strerror(EINVAL);
    }
};

const directory_entry& end_entry() noexcept {
    static const directory_entry entry;
    return entry;
}

}  // namespace

// --- directory_entry ----------------------------------------------------

directory_entry::directory_entry() noexcept
    : type_(static_cast<std::int32_t>(file_type::none)), size_(-1), time_(unknown_time) {}

// Touches no disk: until refresh() or a setter, type, size and time read as not known.
directory_entry::directory_entry(const v1::path& p) : directory_entry() { path_ = p; }

// Atomics cannot be copied as a whole, so each value is loaded by itself; the copy is not one
// snapshot of all three.
directory_entry::directory_entry(const directory_entry& other)
    : path_(other.path_), type_(other.type_.load()), size_(other.size_.load()), time_(other.time_.load()) {}

directory_entry& directory_entry::operator=(const directory_entry& other) {
    if (this != &other) {
        path_ = other.path_;
        type_.store(other.type_.load());
        size_.store(other.size_.load());
        time_.store(other.time_.load());
    }
    return *this;
}

void directory_entry::reset_attributes() noexcept {
    set_type(file_type::none);
    set_size(-1);
    set_last_write_time(unknown_time);
}

void directory_entry::refresh(std::error_code& ec) noexcept {
    const file_status st = symlink_status(path_, 6, ec);
    // A failed refresh clears the attributes, so that old values are not taken for current ones.
    if (ec) {
        reset_attributes();
        return;
    }
    set_type(st.type);
    set_size(static_cast<std::int64_t>(st.size));
    set_last_write_time(st.modification_time);
}

void directory_entry::refresh() {
    std::error_code ec;
    refresh(ec);
    if (ec)
        throw filesystem_error("Failed to refresh dir ent.", path_, ec);
}

// --- errors -------------------------------------------------------------

const std::error_category& iterator_error_category() noexcept {
    // Categories compare by address, so there must be one object only.
    static const iterator_category_impl category;
    return category;
}

std::error_code make_error_code(iterator_errc e) noexcept {
    return {static_cast<int>(e), iterator_error_category()};
}

namespace detail {
const std::error_code& permission_denied_code() noexcept {
    // Codes are equal only with the same category and value, so EPERM does not match this one,
    // though walk_state::open() lets both through.
    static const std::error_code code(EACCES, std::system_category());
    return code;
}
}  // namespace detail

// --- iterator_state -----------------------------------------------------

namespace ifilesystem {

iterator_state::~iterator_state() = default;

file_type iterator_state::advance(iterator_state& state, std::error_code& ec) noexcept {
    ec.clear();
    file_type type = file_type::unknown;
    path next = state.increment(type, ec);
    state.current.assign(std::move(next));
    // The old entry's size and time must not stay with the new path. The type is stored when the
    // listing told it, which can save the caller a stat; an unknown one leaves file_type::none.
    state.current.reset_attributes();
    if (type != file_type::unknown)
        state.current.set_type(type);
    return type;
}

}  // namespace ifilesystem

// --- directory_iterator -------------------------------------------------

directory_iterator::directory_iterator(const path& p, directory_options options, std::error_code& ec) noexcept {
    // no_recurse keeps next() from descending, whatever the caller passed, so this constructor
    // lists one directory only.
    const auto listing = (options & static_cast<directory_options>(0x0EEFFFFFu)) | directory_options::no_recurse;
    directory_iterator it = open(p, listing, ec);
    if (ec || !it.state_)
        return;
    // The first step puts the iterator on an entry; an empty directory ends at once and leaves
    // state_ null, as a failed open does.
    ifilesystem::iterator_state::advance(*it.state_, ec);
    if (it.state_->at_end())
        it.state_.reset();
    if (has(options, directory_options::skip_permission_denied) && ec == detail::permission_denied_code())
        ec.clear();
    state_ = std::move(it.state_);
}

// Opens the start directory without reading from it; the caller has to advance once before the
// iterator has an entry.
directory_iterator directory_iterator::open(const path& p, directory_options options, std::error_code& ec) noexcept {
    ec.clear();
    std::shared_ptr<walk_state> state;
    try {
        state = std::make_shared<walk_state>(options);
    } catch (const std::bad_alloc&) {
        ec = errno_code(ENOMEM);
        return {};
    }
    ec = state->open(p);
    if (ec)
        return {};
    return directory_iterator(std::move(state));
}

directory_iterator directory_iterator::walk(const path& p, directory_options options) {
    std::error_code ec;
    directory_iterator it = open(p, options, ec);
    if (ec)
        throw filesystem_error("Could not create dir iterator", p, ec);
    it.increment();
    return it;
}

directory_iterator& directory_iterator::increment(std::error_code& ec) noexcept {
    ec.clear();
    if (!state_)
        return *this;
    ifilesystem::iterator_state::advance(*state_, ec);
    // Dropping the state makes this an end iterator; an error that ended the walk stays in ec.
    if (state_->at_end())
        state_.reset();
    else if (has(state_->options, directory_options::skip_permission_denied) && ec == detail::permission_denied_code())
        ec.clear();
    return *this;
}

directory_iterator& directory_iterator::increment() {
    std::error_code ec;
    increment(ec);
    if (ec)
        throw filesystem_error("Could not increment dir iterator", ec);
    return *this;
}

const directory_entry& directory_iterator::operator*() const noexcept {
    // The reference is to the state's one entry, which the next step overwrites; copy it to keep
    // it.
    return state_ ? state_->current : end_entry();
}

int directory_iterator::depth() const noexcept { return state_ ? state_->depth() : 0; }

directory_options directory_iterator::options() const noexcept {
    return state_ ? state_->options : directory_options::none;
}

bool directory_iterator::recursion_pending() const noexcept {
    return has(options(), directory_options::recursion_pending);
}

bool directory_iterator::postorder_visit() const noexcept {
    return has(options(), directory_options::postorder_visit);
}

void directory_iterator::disable_recursion_pending() noexcept {
    if (state_)
        state_->disable_recursion_pending();
}

void directory_iterator::pop() noexcept {
    // Drops the top frame: the directory being read or, right after a directory is listed with its
    // frame pushed, that one. Emptying the stack leaves state_ in place until the next increment
    // finds nothing and resets it.
    if (state_)
        state_->pop();
}

std::vector<directory_entry> collect_entries(directory_iterator first, const directory_iterator& last) {
    std::vector<directory_entry> entries;
    // The throwing increment is used, so an error partway discards what was collected.
    for (; first != last; first.increment())
        entries.push_back(*first);
    return entries;
}

}  // namespace kestrune::filesystem::v1
