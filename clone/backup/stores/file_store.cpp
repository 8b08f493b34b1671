#include "clone/backup/stores/file_store.h"

#include "backupconfig/copy/item_copy.h"
#include "backupconfig/fsitem/linux_metadata.h"
#include "backupconfig/fsitem/property.h"
#include "base/exception.h"
#include "base/text_utils.h"
#include "clone/backup/marker_file.h"
#include "clone/backup/output_line.h"
#include "clone/backup/sync_records.h"
#include "clone/backup/trace_record.h"
#include "platform/copyfile/copyfile.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace KT {

namespace {

using backup::State;
using backup::fstore_channel;
using backup::general_channel;
using backup::trace_record;

struct lstat_result {
    bool ok = false;
    int error = 0;
    struct stat st {};
};

lstat_result look(const std::string& p)
{
    lstat_result r;
    r.ok = ::lstat(p.c_str(), &r.st) == 0;
    r.error = r.ok ? 0 : errno;
    return r;
}
lstat_result look(const FS::Item& item) { return look(std::string(item.path().c_str())); }

// An item reached through the folder that holds it: the folder opened from
// a root down without following a link (ns::openFolderBeneath) and held
// while the item is worked on, and the item's path through that descriptor
// (ns::pathInHeldFolder), which every path call resolves inside the held
// folder, wherever it has been moved and whatever now has its name. An
// empty relative path holds the root itself.
struct held_item {
    ns::FileDescriptor folder;
    FS::Item item;  // empty when the folder could not be opened
    int error = 0;  // then why: ELOOP for a link on the way, ENOENT, ...
    explicit operator bool() const { return static_cast<bool>(item); }
};

held_item hold_beneath(int root, std::string relative)
{
    held_item held;
    while (!relative.empty() && relative.back() == '/')
        relative.pop_back();
    const auto slash = relative.find_last_of('/');
    const std::string parent = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (root < 0 || name == "..") {
        held.error = root < 0 ? EBADF : EXDEV;
        return held;
    }
    held.folder.reset(ns::openFolderBeneath(root, parent, O_PATH));
    if (!held.folder) {
        held.error = errno;
        return held;
    }
    held.item = FS::Item::make(ns::pathInHeldFolder(held.folder.get(), name));
    return held;
}

lstat_result look(const held_item& held)
{
    if (held)
        return look(held.item);
    lstat_result r;
    r.error = held.error;
    return r;
}

// The path of a source item below the run's source root (without a leading
// slash); false for the root itself and for an item outside it.
bool source_relative(const FS::Item& source, const FS::Item& root, std::string& relative)
{
    if (!root)
        return false;
    const std::string path = source.path().c_str();
    std::string prefix = root.path().c_str();
    while (prefix.size() > 1 && prefix.back() == '/')
        prefix.pop_back();
    if (prefix != "/")
        prefix += '/';
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
        return false;
    relative = path.substr(prefix.size());
    return true;
}

// The source item through its folder beneath the source root (held at
// `sourceRoot`); the root itself, and an item outside it, by the path the
// run named it with.
held_item hold_source(const FS::Item& source, const FS::Item& root, int sourceRoot)
{
    std::string relative;
    if (!source_relative(source, root, relative)) {
        held_item held;
        held.item = source;
        return held;
    }
    return hold_beneath(sourceRoot, relative);
}

// Whether lstat proves that the item is not there. Any other failure (a
// refused or failing lookup) leaves the question open, and nothing is
// removed on an open question.
bool surely_missing(const lstat_result& r) { return !r.ok && (r.error == ENOENT || r.error == ENOTDIR); }

bool is_special(mode_t mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode); }

bool same_time(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
bool zero_time(const struct timespec& t) { return t.tv_sec == 0 && t.tv_nsec == 0; }
bool later_or_equal(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}


bool is_locked(const FS::Item& item)
{
    return FS::property_flag(item, FS::property_id::is_immutable) ||
           FS::property_flag(item, FS::property_id::is_system_immutable);
}

// The inode flags that keep an item from being renamed, replaced, removed
// or given new attributes: immutable and append-only.
constexpr std::uint32_t lock_flags = FS::flag_bits::system_immutable | FS::flag_bits::system_append;

// Clears the item's immutable and append-only flags; the ones that were set.
std::uint32_t clear_locks(const std::string& path)
{
    std::uint32_t flags = 0;
    if (FS::linux_metadata::read_flags(path, flags) != 0 || !(flags & lock_flags))
        return 0;
    if (FS::linux_metadata::write_flags(path, flags & ~lock_flags) != 0)
        return 0;
    return flags & lock_flags;
}
std::uint32_t clear_locks(const FS::Item& item)
{
    const std::uint32_t cleared = clear_locks(std::string(item.path().c_str()));
    if (cleared)
        FS::refresh(item);
    return cleared;
}

// Sets the given lock flags again (0 or an errno value).
int restore_locks(const std::string& path, std::uint32_t cleared)
{
    std::uint32_t flags = 0;
    if (!cleared)
        return 0;
    if (const int error = FS::linux_metadata::read_flags(path, flags))
        return error;
    return FS::linux_metadata::write_flags(path, flags | cleared);
}
void restore_locks(const FS::Item& item, std::uint32_t cleared)
{
    if (cleared && restore_locks(std::string(item.path().c_str()), cleared) == 0)
        FS::refresh(item);
}

bool remove_unlocked(const FS::Item& item, std::shared_ptr<Error>& error)
{
    clear_locks(item);
    const bool removed = FS::Remove(item, FS::item_predicate(), &error);
    FS::refresh(item);
    return removed;
}

const BackupOptions& options_of(const State& state)
{
    return state.options ? *state.options : BackupOptions::global();
}
bool dry_run(const State& state) { return options_of(state).dryRun; }

int rename_retrying(const std::string& from, const std::string& to)
{
    int r = ::rename(from.c_str(), to.c_str());
    if (r != 0 && errno == EINTR)
        r = ::rename(from.c_str(), to.c_str());
    return r;
}

// The folder holding `p`, named with a final "." so that calls which do not
// follow a final link (lstat, utimensat with AT_SYMLINK_NOFOLLOW) still
// reach the folder: a held folder's own path is a /proc link.
std::string parent_of(const std::string& p)
{
    const auto slash = p.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return p.substr(0, slash) + "/.";
}

// Renames `from` over `to` and gives `to`'s folder back the times it had
// before: replacing an item's data leaves the source's folder untouched,
// so the mirror's folder keeps its times too (a folder whose content did
// change gets the source's times when it is finished). 0 or -1 (errno).
int place_keeping_folder_times(const std::string& from, const std::string& to)
{
    const std::string folder = parent_of(to);
    struct stat before {};
    const bool known = ::lstat(folder.c_str(), &before) == 0;
    if (rename_retrying(from, to) != 0)
        return -1;
    if (known) {
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        (void)::utimensat(AT_FDCWD, folder.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    return 0;
}

// Puts a finished shadow copy in the target's place. The copy carries the
// source's flags, but an immutable or append-only item cannot be renamed:
// those flags go on only once the item is in place. Both paths name their
// items through held folders. 0 or an errno value.
int place_shadow(const std::string& shadow, const std::string& to)
{
    const std::uint32_t locks = clear_locks(shadow);
    if (place_keeping_folder_times(shadow, to) != 0)
        return errno;
    return restore_locks(to, locks);
}

// Reads and closes the stream; false when it cannot be read whole.
bool list_dir(DIR* dir, std::unordered_set<std::string>* names)
{
    bool ok = true;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            ok = errno == 0;
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (names)
            names->insert(name);
    }
    ::closedir(dir);
    return ok;
}

// The names of the folder a descriptor holds.
bool list_names_in(int folder, std::unordered_set<std::string>* names)
{
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    return list_dir(dir, names);
}

// The source root may stand for its items' absence only when it is there
// and, for a folder, can be listed and is not empty: an unmounted volume
// leaves an empty mount point, and a vanished or unreadable root says
// nothing about its items. `sourceRoot` holds the root's folder.
bool source_root_usable(const State& state, int sourceRoot)
{
    if (!state.root)
        return false;
    const auto r = look(state.root);
    if (!r.ok)
        return false;
    if (!S_ISDIR(r.st.st_mode))
        return true;
    std::unordered_set<std::string> names;
    return sourceRoot >= 0 && list_names_in(sourceRoot, &names) && !names.empty();
}

// A relative path that stays below the target root.
bool stays_inside(const FS::path& relative)
{
    if (!relative.root_directory().empty())
        return false;
    for (const auto& element : relative)
        if (element.str() == "..")
            return false;
    return true;
}

// `relative` below a root's place in the target root (an empty place: the
// target root itself).
std::string placed(const std::string& place, const std::string& relative)
{
    if (place.empty())
        return relative;
    return relative.empty() ? place : place + "/" + relative;
}

FS::Item join(const FS::path& base, const FS::path& relative)
{
    return FS::Item::make(relative.empty() ? base : base / relative.native());
}

std::shared_ptr<Error> removed_marker()
{
    return std::make_shared<Error>(backup::error_domain, backup::removed_code, kestrune::u8string());
}

// A name in `folder` that nothing has: `stem`, else `stem.1`, `stem.2`...
std::string free_name(const std::string& folder, const std::string& stem)
{
    for (unsigned n = 0; n < 1000; ++n) {
        std::string candidate = folder + "/" + stem + (n ? "." + std::to_string(n) : std::string());
        const auto r = look(candidate);
        if (!r.ok && r.error == ENOENT)
            return candidate;
    }
    return {};
}

// Puts `from`'s inode at `to` by a fresh link in `folder` and a rename, so
// that `to` is never missing or half-made meanwhile. 0 or an errno value.
int link_into_place(const std::string& from, const std::string& to, std::uint64_t tag, const std::string& folder)
{
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string temporary = free_name(folder, std::string(backup::temporary_prefix) + "link." + std::to_string(tag));
        if (temporary.empty())
            return EEXIST;
        if (::link(from.c_str(), temporary.c_str()) != 0) {
            if (errno == EEXIST)
                continue;
            return errno;
        }
        if (place_keeping_folder_times(temporary, to) != 0) {
            const int error = errno;
            ::unlink(temporary.c_str());
            return error;
        }
        return 0;
    }
    return EEXIST;
}

struct copy_context {
    FS::path anchorFolder;  // the target root
    bool dryRun = false;
    FS::Item shown;         // the source as reports name it (empty: the source copied)
};

// Where the new data of `to` is made before it takes `to`'s place: the
// target root, whose temporaries every finished run removes (so that a
// killed run leaves nothing behind in the mirror), unless `to` lies on
// another file system than the root (a rename cannot cross it); then the
// folder of `to` itself.
std::string shadow_folder(const copy_context& cx, const std::string& to)
{
    const std::string parent = parent_of(to);
    if (cx.anchorFolder.empty())
        return parent;
    const auto root = look(cx.anchorFolder.c_str());
    const auto here = look(parent);
    return root.ok && here.ok && root.st.st_dev == here.st.st_dev ? std::string(cx.anchorFolder.c_str()) : parent;
}

// Whether the target's attributes were written after the source's last
// changed: its status-change time is not earlier than the source's.
bool attributes_current(const struct stat& target, const struct stat& source)
{
    return !zero_time(target.st_ctim) && !zero_time(source.st_ctim) && later_or_equal(target.st_ctim, source.st_ctim);
}

// Brings the target's attributes up to date. INT_MIN: nothing to do (or
// silent), 0: written, else the failure code.
std::int64_t copy_metadata(const FS::Item& source, const FS::Item& target, bool force, const copy_context& cx)
{
    const auto s = look(source);
    auto t = look(target);
    if (!s.ok)
        return s.error;
    if (t.ok && (s.st.st_mode & S_IFMT) != (t.st.st_mode & S_IFMT)) {
        // A target of another kind is replaced by a whole copy.
        if (cx.dryRun)
            return 0;
        std::shared_ptr<Error> error;
        if (!remove_unlocked(target, error))
            return error ? error->code : -1;
        return coordinated_copy_step(source, target, 0);
    }
    if (!t.ok)
        return cx.dryRun ? 0 : t.error;  // a dry run made no target to look at
    if (!force && attributes_current(t.st, s.st))
        return backup::result_nothing;
    if (cx.dryRun)
        return 0;
    // The pass gives the target the source's flags: a lock the source
    // dropped stays off.
    const std::uint32_t cleared = clear_locks(target);
    std::shared_ptr<Error> error;
    if (FS::Copy(source, target, 0x26, &error)) {
        FS::refresh(target);
        return BackupOptions::global().silentMetadataChange ? backup::result_nothing : backup::result_written;
    }
    FS::refresh(target);
    const bool locked = is_locked(target);
    // The target keeps the lock it had, whatever the pass left undone.
    restore_locks(target, cleared);
    FS::refresh(target);
    if (locked)
        return 0;
    return error ? error->code : -1;
}

// A special file made anew (a named pipe, a device); false when it could
// not be made and the ordinary copy should try.
bool make_special(const FS::Item& source, const FS::Item& target, const struct stat& st)
{
    const std::string to = target.path().c_str();
    if (!look(target).ok) {
        if (S_ISFIFO(st.st_mode)) {
            if (::mkfifo(to.c_str(), 0700) != 0)
                return false;
        } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
            if (::mknod(to.c_str(), st.st_mode, st.st_rdev) != 0)
                return false;
        } else {
            return true;  // a socket cannot be made by copying
        }
    }
    for (auto which : {FS::property_id::creation_date, FS::property_id::security_info}) {
        std::shared_ptr<Error> ignored;
        const std::any value = source.object()->getProperty(which, &ignored);
        if (value.has_value())
            target.object()->setProperty(value, which, &ignored);
    }
    // The times to the nanosecond (the item's dates hold microseconds), so
    // that the next run finds the node current.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
    FS::refresh(target);
    return true;
}

// Links the target to the anchor of the source's inode, making the anchor
// (or adopting the target's own inode) first. 0 when linked, INT_MIN when
// the target already shares the anchor's inode and is current, another
// value when the ordinary copy should be made instead.
std::int64_t link_through_anchor(const FS::Item& source, const FS::Item& target, const struct stat& s,
                                 const copy_context& cx)
{
    if (s.st_ino == 0 || cx.anchorFolder.empty())
        return -1;
    const std::string anchor = std::string(cx.anchorFolder.c_str()) + "/" + backup::temporary_prefix + "iNode" +
                               std::to_string(s.st_ino) + "-" + std::to_string(s.st_dev);
    const std::string to = target.path().c_str();
    const auto matches = [&](const struct stat& other) {
        return S_ISREG(other.st_mode) && other.st_size == s.st_size && same_time(other.st_mtim, s.st_mtim);
    };

    auto a = look(anchor);
    if (a.ok && !(matches(a.st) && a.st.st_nlink <= s.st_nlink + 1)) {
        // Left by an earlier run for another file, or changed since: never
        // linked to again.
        trace_record(fstore_channel, 2, "stale anchor removed: '%s'", anchor.c_str());
        if (::unlink(anchor.c_str()) != 0 && errno != ENOENT)
            return errno;
        a = lstat_result{};
    }
    const auto t = look(target);
    if (!a.ok) {
        if (t.ok && matches(t.st) && t.st.st_nlink <= s.st_nlink && ::link(to.c_str(), anchor.c_str()) == 0) {
            // The current target holds the data already and no name that
            // the source does not share: it becomes the anchor.
        } else {
            std::shared_ptr<Error> error;
            if (!FS::Copy(source, FS::Item::make(anchor), 7, &error) && !look(anchor).ok)
                return error ? error->code : -1;
        }
        a = look(anchor);
        if (!a.ok)
            return a.error;
    }
    if (t.ok && t.st.st_dev == a.st.st_dev && t.st.st_ino == a.st.st_ino)
        return backup::result_nothing;
    std::uint32_t cleared = 0;
    if (t.ok && S_ISDIR(t.st.st_mode)) {
        std::shared_ptr<Error> error;
        if (!remove_unlocked(target, error))
            return error ? error->code : -1;
    } else if (t.ok) {
        cleared = clear_locks(target);
    }
    const int placed = link_into_place(anchor, to, s.st_ino, shadow_folder(cx, to));
    // A locked target that stays is locked again.
    if (placed != 0 && cleared)
        restore_locks(target, cleared);
    return placed;
}

// Writes one non-folder item, or with copy_metadata_pass the attributes of
// any item, and reports the outcome.
std::int64_t copy_item(const FS::Item& source, const FS::Item& target, const progress_callback& progress,
                       unsigned options, const copy_context& cx)
{
    std::int64_t result = backup::result_nothing;
    const FS::Item& reported = cx.shown ? cx.shown : source;
    try {
        if (options & backup::copy_metadata_pass) {
            result = copy_metadata(source, target, true, cx);
        } else {
            const auto s = look(source);
            const auto t = look(target);
            const bool sameKind = t.ok && s.ok && (s.st.st_mode & S_IFMT) == (t.st.st_mode & S_IFMT);
            const bool linkedFile = s.ok && S_ISREG(s.st.st_mode) && s.st.st_nlink > 1;
            if (!s.ok) {
                result = s.error;
            } else if (S_ISSOCK(s.st.st_mode)) {
                // A socket is made by the program that listens on it: no
                // copy can make one. The output says so, once for the item.
                backup::report_to(progress, reported,
                                  std::make_shared<Error>(backup::error_domain, backup::info_code,
                                                          kestrune::u8string("Socket not copied: " +
                                                                             backup::quote_path(reported.path().c_str()))),
                                  100.0, 243);
                return backup::result_nothing;
            } else if (sameKind && !linkedFile && !zero_time(s.st.st_mtim) && same_time(s.st.st_mtim, t.st.st_mtim) &&
                       s.st.st_size == t.st.st_size && (S_ISDIR(t.st.st_mode) || t.st.st_nlink == 1)) {
                // Current: a target name that still shares its inode with
                // another name is not (the source's names were split).
                result = is_special(s.st.st_mode) ? 0 : copy_metadata(source, target, false, cx);
            } else if (cx.dryRun) {
                result = 0;  // would be written
            } else {
                if (t.ok && !sameKind) {
                    std::shared_ptr<Error> error;
                    if (!remove_unlocked(target, error))
                        throw std::runtime_error("target in the way could not be removed");
                }
                bool done = false;
                if (is_special(s.st.st_mode) && make_special(source, target, s.st)) {
                    result = 0;
                    done = true;
                }
                if (!done && linkedFile) {
                    const std::int64_t linked = link_through_anchor(source, target, s.st, cx);
                    if (linked == 0) {
                        result = 0;
                        done = true;
                    } else if (linked == backup::result_nothing) {
                        // Making the target the anchor links its inode once
                        // more, which changes its status-change time: the
                        // attributes are judged by the time seen before.
                        result = copy_metadata(source, target, !(t.ok && attributes_current(t.st, s.st)), cx);
                        done = true;
                    }
                }
                if (!done)
                    result = [&]() -> std::int64_t {
                        const auto now = look(target);
                        const bool lockedSource = is_locked(source);
                        // A locked target is unlocked so that the new copy
                        // can take its place, and locked again when the copy
                        // fails: it stays until its replacement is complete.
                        const std::uint32_t cleared = now.ok ? clear_locks(target) : 0;
                        const auto relock = [&](std::int64_t rc) {
                            if (rc != 0 && cleared && look(target).ok)
                                restore_locks(target, cleared);
                            return rc;
                        };
                        std::string shadow;
                        const std::string to = target.path().c_str();
                        if (BackupOptions::global().safeCopy && !lockedSource) {
                            struct statvfs vs {};
                            const bool known = ::statvfs(parent_of(to).c_str(), &vs) == 0;
                            const unsigned long long free = known ? static_cast<unsigned long long>(vs.f_bavail) * vs.f_frsize : 0;
                            if (known && static_cast<unsigned long long>(s.st.st_size) < free)
                                shadow = free_name(shadow_folder(cx, to),
                                                   std::string(backup::temporary_prefix) + "shadow." +
                                                       std::to_string(s.st.st_ino));
                            else if (known)
                                backup::write_info(1, "Not enough space to perform FS shadow copy: " +
                                                          backup::quote_path(to) + "\n");
                        }
                        if (shadow.empty() && now.ok && S_ISLNK(now.st.st_mode) && S_ISLNK(s.st.st_mode)) {
                            std::shared_ptr<Error> error;
                            if (!remove_unlocked(target, error))
                                return relock(error ? error->code : -1);
                        }
                        const int copyOptions = (options & backup::copy_with_shadow) ? copy_safe : 0;
                        int rc = coordinated_copy(source, shadow.empty() ? target : FS::Item::make(shadow), copyOptions);
                        if (rc == 0 && !shadow.empty())
                            rc = place_shadow(shadow, to);
                        if (rc != 0 && !shadow.empty()) {
                            std::shared_ptr<Error> ignored;
                            (void)remove_unlocked(FS::Item::make(shadow), ignored);
                        }
                        return relock(rc);
                    }();
                FS::refresh(target);
            }
        }
    } catch (const std::exception& e) {
        print_exception(e, 233);
        backup::report_to(progress, reported,
                          backup::make_error(backup::error_domain, backup::exception_code, "Item copy failed."), 100.0, 234);
        return backup::result_failed;
    }
    if (result == backup::result_nothing || result == 0)
        backup::report_to(progress, reported, nullptr, 100.0, 235);
    else
        backup::report_to(progress, reported,
                          backup::make_error(backup::system_domain, result, "Item copy failed."), 100.0, 236);
    return result;
}

// Removes the target folder's children whose source counterpart is surely
// gone. Nothing is removed unless the source folder and the source root
// could be listed. Both folders are held (`sourceFolder`, `targetFolder`:
// descriptors opened beneath their roots); `shownTarget` names the target
// folder in reports.
void reverse_sync(int sourceFolder, int targetFolder, const FS::Item& shownTarget, const State& state,
                  bool sourceRootUsable, const std::function<bool(const std::string& name)>& keep)
{
    struct stat folder {};
    if (sourceFolder < 0 || ::fstat(sourceFolder, &folder) != 0 || !S_ISDIR(folder.st_mode))
        throw std::runtime_error("reverse sync source is not a dir!");
    trace_record(general_channel, 7, "FSStore reverse_sync: tgt:'%s'", shownTarget.path().c_str());
    std::unordered_set<std::string> present, targets;
    if (!sourceRootUsable || !list_names_in(sourceFolder, &present)) {
        trace_record(general_channel, 2, "reverse_sync: source not listed, nothing removed: '%s'",
                     shownTarget.path().c_str());
        return;
    }
    if (targetFolder < 0 || !list_names_in(targetFolder, &targets))
        return;
    const bool dry = dry_run(state);
    for (const auto& name : targets) {
        if (present.count(name) || (keep && keep(name)))
            continue;
        if (!kestrune::is_valid_utf8(name.c_str())) {
            // No item path holds the name: the item is looked at and
            // removed by its bytes inside the held folders, and named with
            // them escaped.
            lstat_result counterpart;
            counterpart.ok = ::fstatat(sourceFolder, name.c_str(), &counterpart.st, AT_SYMLINK_NOFOLLOW) == 0;
            counterpart.error = counterpart.ok ? 0 : errno;
            if (!surely_missing(counterpart))
                continue;
            const std::string gone = std::string(shownTarget.path().c_str()) + "/" + name;
            if (!dry) {
                std::shared_ptr<Error> error;
                clear_locks(ns::pathInHeldFolder(targetFolder, name));
                if (!FS::RemoveChild(FS::Item::make(ns::pathInHeldFolder(targetFolder, "")), name, &error)) {
                    state.report(shownTarget, posix_error(error ? static_cast<int>(error->code) : EIO), state.percent,
                                 237);
                    continue;
                }
            }
            backup::write_line("REMOVED," + std::to_string(static_cast<long long>(std::llround(state.percent))) + "," +
                               backup::quote_path(gone) + "\n");
            continue;
        }
        lstat_result counterpart;
        counterpart.ok = ::fstatat(sourceFolder, name.c_str(), &counterpart.st, AT_SYMLINK_NOFOLLOW) == 0;
        counterpart.error = counterpart.ok ? 0 : errno;
        if (!surely_missing(counterpart))
            continue;
        const FS::Item child = FS::Item::make(shownTarget.path() / kestrune::u8string::from_native(name));
        std::shared_ptr<Error> report;
        if (dry) {
            report = removed_marker();
        } else {
            std::shared_ptr<Error> error;
            report = remove_unlocked(FS::Item::make(ns::pathInHeldFolder(targetFolder, name)), error) ? removed_marker()
                                                                                                      : error;
        }
        state.report(child, report, state.percent, 237);
    }
}

// The items of a held source folder whose names are not UTF-8, which no
// item path can hold: copied by their bytes into the held target folder (a
// folder with what it holds), each named in a line of its own with the
// bytes escaped (`shownSource`, `shownTarget`: the folders' paths in
// reports). A file whose copy is current (same size and modification
// time) is left alone.
void copy_children_named_in_bytes(int sourceFolder, int targetFolder, const FS::Item& shownSource,
                                  const State& state)
{
    std::unordered_set<std::string> names;
    if (sourceFolder < 0 || !list_names_in(sourceFolder, &names))
        return;
    const std::string from = shownSource.path().c_str();
    for (const auto& name : names) {
        if (kestrune::is_valid_utf8(name.c_str()))
            continue;
        const std::string shown = from + "/" + name;
        lstat_result s, t;
        s.ok = ::fstatat(sourceFolder, name.c_str(), &s.st, AT_SYMLINK_NOFOLLOW) == 0;
        t.ok = targetFolder >= 0 && ::fstatat(targetFolder, name.c_str(), &t.st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!s.ok || S_ISSOCK(s.st.st_mode))
            continue;
        if (t.ok && S_ISREG(s.st.st_mode) && S_ISREG(t.st.st_mode) && s.st.st_size == t.st.st_size &&
            same_time(s.st.st_mtim, t.st.st_mtim) && s.st.st_nlink == 1)
            continue;
        const std::string percent = std::to_string(static_cast<long long>(std::llround(state.percent)));
        if (dry_run(state)) {
            backup::write_line("PROGRESS," + percent + "," + backup::quote_path(shown) + "\n");
            continue;
        }
        if (targetFolder < 0)
            continue;
        const std::string target = ns::pathInHeldFolder(targetFolder, name);
        if (t.ok && (s.st.st_mode & S_IFMT) != (t.st.st_mode & S_IFMT) && !S_ISDIR(t.st.st_mode)) {
            // Another kind of item in the way goes (a folder in the way
            // stays, and the copy's failure is reported).
            clear_locks(target);
            (void)::unlinkat(targetFolder, name.c_str(), 0);
        }
        const std::uint32_t flags = copyfile::data | copyfile::security | copyfile::xattr | copyfile::recursive |
                                    copyfile::nofollow;
        if (copyfile::copy(ns::pathInHeldFolder(sourceFolder, name), target, flags) == 0) {
            backup::write_line("PROGRESS," + percent + "," + backup::quote_path(shown) + "\n");
        } else {
            // Reported on its folder (no item holds the name), which the
            // message names escaped.
            const int error = errno;
            state.report(shownSource,
                         std::make_shared<Error>(backup::system_domain, error,
                                                 kestrune::u8string("Item copy failed: " + backup::quote_path(shown))),
                         state.percent, 244);
        }
    }
}

// Removes from a held target folder the partial copies that a killed run
// left beside their targets, unless the held source folder has an item of
// the name.
void remove_partial_copies(int sourceFolder, int targetFolder, const FS::Item& shownTarget)
{
    std::unordered_set<std::string> names;
    if (sourceFolder < 0 || targetFolder < 0 || !list_names_in(targetFolder, &names))
        return;
    for (const auto& name : names) {
        if (!backup::is_partial_copy_name(name))
            continue;
        lstat_result counterpart;
        counterpart.ok = ::fstatat(sourceFolder, name.c_str(), &counterpart.st, AT_SYMLINK_NOFOLLOW) == 0;
        counterpart.error = counterpart.ok ? 0 : errno;
        if (!surely_missing(counterpart))
            continue;
        struct stat t {};
        if (::fstatat(targetFolder, name.c_str(), &t, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(t.st_mode))
            continue;
        // A leftover that took the source's locks is unlocked first.
        if (S_ISREG(t.st_mode))
            clear_locks(ns::pathInHeldFolder(targetFolder, name));
        if (::unlinkat(targetFolder, name.c_str(), 0) == 0)
            trace_record(fstore_channel, 6, "removed a partial copy: '%s/%s'", shownTarget.path().c_str(), name.c_str());
    }
}

// Removes the suite's temporaries from a held target folder.
void remove_temporaries(int rootFolder, const FS::Item& shownRoot)
{
    backup::write_info(1, "FS sync remove tempories: " + backup::quote_path(shownRoot.path().c_str()) + "\n");
    std::unordered_set<std::string> names;
    if (rootFolder < 0 || !list_names_in(rootFolder, &names))
        return;
    const std::string prefix = backup::temporary_prefix;
    for (const auto& name : names) {
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::shared_ptr<Error> ignored;
        (void)remove_unlocked(FS::Item::make(ns::pathInHeldFolder(rootFolder, name)), ignored);
    }
}

// The direct children of a held target folder as store items, named below
// `folder`, the folder's path.
std::list<BackupItem> items_of(int held, const FS::path& folder)
{
    std::list<BackupItem> out;
    std::unordered_set<std::string> names;
    if (held < 0 || !list_names_in(held, &names))
        return out;
    for (const auto& name : names)
        if (kestrune::is_valid_utf8(name.c_str()))  // no item path holds any other name
            out.push_back(BackupItem{(folder / kestrune::u8string::from_native(name)).native()});
    return out;
}

std::string decode_file_url(const std::string& text)
{
    std::string rest = text.substr(7);  // after "file://"
    if (rest.compare(0, 9, "localhost") == 0)
        rest = rest.substr(9);
    std::string out;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(rest[i]);
        }
    }
    return out;
}

}  // namespace

namespace backup {

bool is_partial_copy_name(const std::string& name)
{
    static constexpr char mark[] = ".vlcopy-";
    constexpr std::size_t digits = 12, tail = sizeof mark - 1 + digits;
    if (name.size() < tail + 2 || name[0] != '.' || name.compare(name.size() - tail, sizeof mark - 1, mark) != 0)
        return false;
    for (std::size_t i = name.size() - digits; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool is_kept_name(const std::string& name)
{
    static const std::unordered_set<std::string> kept = {
        ".hotfiles.btree", ".Spotlight-V100", ".TemporaryItems", "lost+found",
        ".com.kestrunelabs.recoverydisk", ".com.kestrunelabs.backup", "Kestrune 3rd Party Applications"};
    return kept.count(name) != 0;
}

}  // namespace backup

FSBackupStore::FSBackupStore(const BackupLocation& location) : backup::Store(location)
{
    const std::string text = location.text().str();
    rootText_ = text.compare(0, 7, "file://") == 0 ? kestrune::u8string::from_native(decode_file_url(text))
                                                   : location.text();
    root_ = FS::Item::make(FS::path(rootText_));
}

std::int64_t FSBackupStore::syncItem(const FS::Item& source, const FS::path& relative, backup::State& state)
{
    return sync(source, relative, state, 0);
}

std::int64_t FSBackupStore::postSyncItem(const FS::Item& source, const FS::path& relative, backup::State& state)
{
    return sync(source, relative, state, 1);
}

ns::FileDescriptor FSBackupStore::targetFolder() const
{
    return ns::FileDescriptor(::open(root_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

ns::FileDescriptor FSBackupStore::sourceFolder(const FS::Item& sourceRoot)
{
    return ns::FileDescriptor(sourceRoot ? ::open(sourceRoot.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1);
}

std::int64_t FSBackupStore::sync(const FS::Item& source, const FS::path& relative, backup::State& state, int mode)
{
    if (!stays_inside(relative)) {
        trace_record(fstore_channel, 1, "relative path leaves the target: '%s'", relative.c_str());
        return backup::result_nothing;
    }
    // The source item through its held folder: a source folder swapped for
    // a link fails here instead of letting the copy read what it leads to.
    const ns::FileDescriptor sourceRoot = sourceFolder(state.root);
    const held_item from = hold_source(source, state.root, sourceRoot.get());
    if (!from) {
        trace_record(fstore_channel, 1, "source item not reached without a link: '%s' (%d)", source.path().c_str(),
                     from.error);
        state.report(source, posix_error(from.error), state.percent, 238);
        return backup::result_failed;
    }
    const auto s = look(from.item);
    const bool folder = s.ok && S_ISDIR(s.st.st_mode);
    // The root is made by the path the run was given; every other item, and
    // the root once it is there, is reached through held folders. A root
    // with a place of its own goes into that folder of the target root:
    // every target path below is relative to the target root.
    const std::string place = state.place.c_str();
    const bool makingRoot = relative.empty() && folder && mode == 0 && place.empty();
    std::string targetRelative = relative.c_str();
    if (relative.empty() && !folder) {
        targetRelative = last_component(source.path()).c_str();
        if (targetRelative.empty() || targetRelative == "." || targetRelative == "..")
            throw std::runtime_error("invalid item path");
    }
    targetRelative = placed(place, targetRelative);
    if (relative.empty() && folder && mode == 0 && !place.empty() && !dry_run(state) && !look(root_).ok) {
        // The target root, which the place goes into, is made first.
        std::shared_ptr<Error> ignored;
        (void)FS::CreateFolder(root_, false, FS::empty_property_values, &ignored);
        FS::refresh(root_);
    }
    const ns::FileDescriptor rootHeld = targetFolder();
    const int root = rootHeld.get();
    // The folder that hard-link anchors go to: the root's place.
    const ns::FileDescriptor placeHeld(place.empty() || root < 0 ? -1 : ns::openFolderBeneath(root, place, O_PATH));
    const int base = place.empty() ? root : placeHeld.get();
    held_item to;
    if (makingRoot) {
        to.item = root_;
    } else {
        to = hold_beneath(root, targetRelative);
        if (!to) {
            // A dry run reaches no folder that it only would have made.
            if (dry_run(state) && (root < 0 || to.error == ENOENT))
                return folder && mode != 0 ? backup::result_nothing : backup::result_written;
            trace_record(fstore_channel, 1, "target item not reached without a link: '%s' (%d)",
                         targetRelative.c_str(), to.error);
            state.report(source, posix_error(to.error), state.percent, 238);
            return backup::result_failed;
        }
    }
    const FS::Item& target = to.item;
    const copy_context cx{FS::path(base >= 0 ? ns::pathInHeldFolder(base, "") : std::string()), dry_run(state), source};
    const bool safe = options_of(state).safeCopy;
    std::int64_t result;
    if (!folder) {
        result = copy_item(from.item, target, state.progress,
                           (mode == 1 ? backup::copy_metadata_pass : 0u) | (safe ? backup::copy_with_shadow : 0u), cx);
    } else if (mode == 0) {
        const auto t = look(target);
        if (cx.dryRun)
            return t.ok && S_ISDIR(t.st.st_mode) ? backup::result_nothing : backup::result_written;
        // The target folder itself is never replaced when it is a link.
        if (t.ok && !S_ISDIR(t.st.st_mode) && !(relative.empty() && S_ISLNK(t.st.st_mode))) {
            std::shared_ptr<Error> ignored;
            (void)remove_unlocked(target, ignored);
        } else if (t.ok) {
            // A locked folder takes no new, replaced or removed items: it
            // stays open while its content is synchronised, and gets the
            // source's flags when the folder is finished.
            (void)clear_locks(target);
        }
        std::shared_ptr<Error> error;
        const bool made = FS::CreateFolder(target, false, FS::empty_property_values, &error);
        FS::refresh(target);
        const auto now = look(target);
        if (now.ok && S_ISDIR(now.st.st_mode))
            return made ? backup::result_written : backup::result_nothing;
        state.report(source, error, state.percent, 238);
        return backup::result_failed;
    } else {
        const bool reverse =
            !relative.empty() && (options_of(state).twoWaySync || FS::property_flag(from.item, FS::property_id::is_package));
        // The reverse sync removes them with everything else the source
        // lacks; without one, a killed run's partial copies go here.
        const bool rootReversed = relative.empty() && (options_of(state).twoWaySync || options_of(state).rootTwoWaySync);
        std::string sourceRelative;
        const ns::FileDescriptor sourceHeld(source_relative(source, state.root, sourceRelative)
                                                ? ns::openFolderBeneath(sourceRoot.get(), sourceRelative, O_PATH)
                                                : -1);
        const int sourceFolderHeld = relative.empty() ? sourceRoot.get() : sourceHeld.get();
        const ns::FileDescriptor targetHeld(root < 0 ? -1 : ns::openFolderBeneath(root, targetRelative, O_PATH));
        copy_children_named_in_bytes(sourceFolderHeld, targetHeld.get(), source, state);
        if (!reverse && !rootReversed && !cx.dryRun)
            remove_partial_copies(sourceFolderHeld, targetHeld.get(), join(placePath(state), relative));
        if (reverse) {
            const auto t = look(target);
            if (!t.ok) {
                if (cx.dryRun)
                    return backup::result_nothing;
                state.report(source, posix_error(ENOENT), state.percent, 239);
                trace_record(fstore_channel, 1, "target dir '%s' does not exist", relative.c_str());
                return backup::result_failed;
            }
            reverse_sync(sourceHeld.get(), targetHeld.get(), join(placePath(state), relative), state,
                         source_root_usable(state, sourceRoot.get()), nullptr);
        }
        result = copy_item(from.item, target, state.progress,
                           backup::copy_metadata_pass | (safe ? backup::copy_with_shadow : 0u), cx);
    }
    if (result != 0 && result != backup::result_nothing) {
        const auto t = look(target);
        if (t.ok && S_ISDIR(t.st.st_mode))
            result = backup::result_nothing;
    }
    return result;
}

std::int64_t FSBackupStore::removeItem(const FS::Item& source, const FS::path& relative, backup::State& state)
{
    // Looked up through the held source folders: a folder on the way that
    // became a link leaves the question open, and the target item stays.
    const ns::FileDescriptor sourceRoot = sourceFolder(state.root);
    if (!surely_missing(look(hold_source(source, state.root, sourceRoot.get())))) {
        trace_record(general_channel, 2, "remove_item: '%s' exists", source.path().c_str());
        return backup::result_nothing;
    }
    if (relative.empty()) {
        trace_record(general_channel, 2, "remove_item: '%s' relative path is empty", source.path().c_str());
        return backup::result_nothing;
    }
    if (!stays_inside(relative) || !source_root_usable(state, sourceRoot.get())) {
        trace_record(general_channel, 2, "remove_item: source root not usable, kept: '%s'", source.path().c_str());
        return backup::result_nothing;
    }
    const FS::Item shown = join(placePath(state), relative);
    const held_item target = hold_beneath(targetFolder().get(), placed(state.place.c_str(), relative.c_str()));
    if (!look(target).ok) {
        trace_record(general_channel, 6, "remove_item: target does not exist '%s'", shown.path().c_str());
        return backup::result_nothing;
    }
    std::shared_ptr<Error> report;
    std::int64_t result = backup::result_removed;
    if (dry_run(state)) {
        report = removed_marker();
    } else {
        std::shared_ptr<Error> error;
        if (remove_unlocked(target.item, error)) {
            report = removed_marker();
        } else {
            result = backup::result_nothing;
            report = error;
            if (error)
                trace_record(general_channel, 2, "remove_item: failed: '%s' (%d)", shown.path().c_str(),
                      static_cast<int>(error->code));
        }
    }
    state.report(shown, report, state.percent, 240);
    return result;
}

std::list<BackupItem> FSBackupStore::items() { return items_of(targetFolder().get(), rootPath()); }

std::list<BackupItem> FSBackupStore::rootItems(const backup::State& state)
{
    const ns::FileDescriptor root = targetFolder();
    if (state.place.empty())
        return items_of(root.get(), rootPath());
    const ns::FileDescriptor place(root.get() < 0 ? -1 : ns::openFolderBeneath(root.get(), state.place.c_str(), O_PATH));
    return items_of(place.get(), placePath(state));
}

FS::Item FSBackupStore::placeItem(const backup::State& state) const
{
    return state.place.empty() ? root_ : FS::Item::make(placePath(state));
}

std::list<BackupComputer> FSBackupStore::computers() { return {BackupComputer::current()}; }

bool FSBackupStore::acceptSource(const FS::Item& source, const backup::State& state, std::shared_ptr<Error>& error)
{
    const FS::Item base = placeItem(state);
    // The target folder is never a link: a link would be replaced by a
    // folder, or followed to wherever it points.
    for (const FS::Item& folder : {root_, base}) {
        std::string named = folder.path().c_str();
        while (named.size() > 1 && named.back() == '/')
            named.pop_back();
        const auto t = look(named);
        if (t.ok && S_ISLNK(t.st.st_mode)) {
            error = backup::make_error(backup::system_domain, ELOOP,
                                       "The target folder is a symbolic link; it is neither replaced nor followed.");
            return false;
        }
    }
    if (source.compare(base) == 0 || base.isSameVolume(source) || root_.isSameVolume(source)) {
        error = backup::make_error(backup::error_domain, backup::over_itself_code, "Item cannot be copied over itself.");
        return false;
    }
    // A source inside the target root would be overwritten by its own copy,
    // and the root's reverse sync would remove it.
    if (source.parentItem().compare(base) == 0 || source.isSameVolume(base)) {
        error = backup::make_error(backup::error_domain, backup::over_itself_code, "Item cannot be copied over its parent.");
        return false;
    }
    return true;
}

bool FSBackupStore::finishSource(const FS::Item& item, const backup::State& state)
{
    if (item.compare(state.root) != 0)
        return true;
    const auto r = look(state.root);
    if (!r.ok || !S_ISDIR(r.st.st_mode))
        return true;
    const bool dry = dry_run(state);
    const auto& options = options_of(state);
    const ns::FileDescriptor rootHeld = targetFolder(), sourceHeld = sourceFolder(state.root);
    const std::string place = state.place.c_str();
    const ns::FileDescriptor placeHeld(place.empty() || rootHeld.get() < 0
                                           ? -1
                                           : ns::openFolderBeneath(rootHeld.get(), place, O_PATH));
    // The held folder that the root went to, and its path in reports.
    const int root = place.empty() ? rootHeld.get() : placeHeld.get(), sourceRoot = sourceHeld.get();
    const FS::Item base = placeItem(state);
    try {
        if (!dry)
            remove_temporaries(root, base);
        if (!state.stopped && (options.twoWaySync || options.rootTwoWaySync))
            reverse_sync(sourceRoot, root, base, state, source_root_usable(state, sourceRoot),
                         [](const std::string& name) { return backup::is_kept_name(name); });
    } catch (const std::exception& e) {
        print_exception(e, 241);
    } catch (...) {
        print_unknown_exception(242);
    }
    // An empty source root (an unmounted volume's mount point) was not
    // synchronised: the target gets neither a marker nor its attributes.
    const bool usable = source_root_usable(state, sourceRoot);
    if (!dry && usable && root >= 0 && !FS::property_flag(item, FS::property_id::is_package))
        create_marker_file(FS::Item::make(ns::pathInHeldFolder(root, backup::backup_marker_name)));
    if (!state.stopped && usable) {
        backup::State copy = state;
        (void)postSyncItem(item, FS::path(), copy);
    }
    return true;
}

namespace {

bool locked_by(const struct statx& sx)
{
    return (sx.stx_attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0;
}

// Whether statx told the lock flags, so that their absence means something.
bool locks_known(const struct statx& sx)
{
    constexpr std::uint64_t both = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    return (sx.stx_attributes_mask & both) == both;
}

struct timespec time_of(const struct statx_timestamp& t)
{
    struct timespec out {};
    out.tv_sec = t.tv_sec;
    out.tv_nsec = t.tv_nsec;
    return out;
}

// A fresh name for new data beside `name` in its folder, of the form the
// copy routine gives its partial copies: a killed run's leftovers are
// removed when the folder is finished.
std::string partial_name(const std::string& name)
{
    thread_local std::mt19937_64 random{std::random_device{}()};
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%012llx", static_cast<unsigned long long>(random() & 0xffffffffffffULL));
    return "." + (name.size() > 200 ? name.substr(0, 200) : name) + ".vlcopy-" + suffix;
}

// The code a failed copy reports: a full volume as such.
int copy_failure_code(int error)
{
    if (error == ENOSPC || error == ERANGE || error == EDQUOT)
        return ENOSPC;
    return error == 0 ? EINVAL : error;
}

}  // namespace

namespace backup {

bool folder_passes_on(int targetFolder)
{
    struct statx sx {};
    if (targetFolder < 0 || ::statx(targetFolder, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) != 0)
        return true;
    // Some file systems hand a folder's no-dump flag on to what is made in it.
    if (!(sx.stx_attributes_mask & STATX_ATTR_NODUMP) || (sx.stx_attributes & STATX_ATTR_NODUMP))
        return true;
    const std::string self = ns::pathInHeldFolder(targetFolder, "");
    const ssize_t size = ::getxattr(self.c_str(), "system.posix_acl_default", nullptr, 0);
    return size >= 0 || (errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP);
}

}  // namespace backup

ns::FileDescriptor FSBackupStore::heldPlace(const backup::State& state) const
{
    ns::FileDescriptor root = targetFolder();
    if (state.place.empty() || !root)
        return root;
    return ns::FileDescriptor(ns::openFolderBeneath(root.get(), state.place.c_str(), O_PATH));
}

ns::FileDescriptor FSBackupStore::heldSourceRoot(const backup::State& state)
{
    return ns::FileDescriptor(state.root ? ::open(state.root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
}

bool FSBackupStore::shadowFits(int targetFolder, std::uint64_t size)
{
    long long known = freeSpace_.load();
    if (known < 0 || static_cast<unsigned long long>(known) <= size) {
        // Unknown, or seemingly too little: asked again before the answer
        // is no.
        struct statvfs vs {};
        if (::fstatvfs(targetFolder, &vs) != 0)
            return false;
        known = static_cast<long long>(static_cast<unsigned long long>(vs.f_bavail) * vs.f_frsize);
        freeSpace_ = known;
    }
    if (static_cast<unsigned long long>(known) <= size)
        return false;
    freeSpace_ -= static_cast<long long>(size);
    return true;
}

std::int64_t FSBackupStore::syncEntry(const backup::held_folders& where, const std::string& entry,
                                      const struct statx& sx, const FS::Item& source, const FS::path& relative,
                                      backup::State& state)
{
    const auto slow = [&] {
        std::lock_guard lock(slowLane_);
        return sync(source, relative, state, 0);
    };
    // Only a plain file of one name, not locked, in a reachable target
    // folder, outside a dry run, is handled here.
    if (!S_ISREG(sx.stx_mode) || sx.stx_nlink != 1 || where.source < 0 || where.target < 0 || dry_run(state) ||
        locked_by(sx) || !stays_inside(relative))
        return slow();
    const char* name = entry.c_str();
    struct statx t {};
    const unsigned mask = STATX_TYPE | STATX_NLINK | STATX_SIZE | STATX_MTIME | STATX_CTIME;
    const bool there = ::statx(where.target, name, AT_SYMLINK_NOFOLLOW, mask, &t) == 0;
    if (!there && errno != ENOENT)
        return slow();
    if (there) {
        if (!S_ISREG(t.stx_mode) || locked_by(t))
            return slow();
        const bool current = (sx.stx_mtime.tv_sec != 0 || sx.stx_mtime.tv_nsec != 0) &&
                             sx.stx_mtime.tv_sec == t.stx_mtime.tv_sec && sx.stx_mtime.tv_nsec == t.stx_mtime.tv_nsec &&
                             sx.stx_size == t.stx_size && t.stx_nlink == 1;
        if (current) {
            struct stat ts {}, ss {};
            ts.st_ctim = time_of(t.stx_ctime);
            ss.st_ctim = time_of(sx.stx_ctime);
            if (!attributes_current(ts, ss))
                return slow();  // the attributes alone
            backup::report_to(state.progress, source, nullptr, 100.0, 235);
            return backup::result_nothing;
        }
    }

    // A copy: the source opened without following a link, and proven to be
    // the file that was listed.
    ns::FileDescriptor in(::openat(where.source, name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != sx.stx_ino ||
        st.st_dev != makedev(sx.stx_dev_major, sx.stx_dev_minor) || st.st_nlink != 1)
        return slow();
    // With a safe copy the new data always goes to a fresh name first, so a
    // target is never half written; without one a new target is written in
    // its place.
    // An existing target is replaced through a fresh name either way.
    const bool safe = BackupOptions::global().safeCopy;
    const bool fits = !safe || shadowFits(where.target, static_cast<std::uint64_t>(st.st_size));
    if (!fits)
        backup::write_info(1, "Not enough space to perform FS shadow copy: " +
                                  backup::quote_path(std::string(placePath(state).c_str()) + "/" + relative.c_str()) +
                                  "\n");
    // A new target with a safe copy is written as a file without a name in
    // its folder, which gets the name only once complete (a killed run
    // leaves nothing); where the volume cannot make such files, and for a
    // target that is replaced, under a fresh name beside it, renamed over it.
    const bool shadow = there || (safe && fits);
    const bool unnamed = !there && safe && fits && unnamedFiles_.load(std::memory_order_relaxed);
    std::string written = entry;
    ns::FileDescriptor out;
    if (unnamed) {
        out.reset(::openat(where.target, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (!out && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
            unnamedFiles_ = false;
    }
    for (int attempt = 0; attempt < 100 && !out && !(unnamed && unnamedFiles_); ++attempt) {
        if (shadow)
            written = partial_name(entry);
        out.reset(::openat(where.target, written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out && (errno != EEXIST || !shadow))
            break;
    }
    const bool named = !(unnamed && unnamedFiles_);
    if (!out) {
        if (errno == EEXIST)
            return slow();  // made meanwhile
        const int code = copy_failure_code(errno);
        if (code == ENOSPC)
            freeSpace_ = -1;
        backup::report_to(state.progress, source, backup::make_error(backup::system_domain, code, "Item copy failed."),
                          100.0, 236);
        return code;
    }
    const std::uint32_t flags = copyfile::data | copyfile::xattr | copyfile::security |
                                (where.targetInherits ? 0u : copyfile::plain_target);
    int code = 0;
    const auto place = [&] {
        if (!named) {
            const std::string self = "/proc/self/fd/" + std::to_string(out.get());
            return ::linkat(AT_FDCWD, self.c_str(), where.target, name, AT_SYMLINK_FOLLOW);
        }
        return shadow ? ::renameat(where.target, written.c_str(), where.target, name) : 0;
    };
    if (copyfile::copy_open_file(in.get(), out.get(), st, flags, hints_) != 0 || place() != 0) {
        const int error = errno;
        if (named)
            ::unlinkat(where.target, written.c_str(), 0);
        if ((error == EEXIST && !named) || (error == EPERM && there))
            return slow();  // made meanwhile, or a lock statx did not tell: as any other target
        code = copy_failure_code(error);
    } else if ((sx.stx_attributes & STATX_ATTR_NODUMP) || where.targetInherits || !locks_known(sx)) {
        // The flags go on once the file is in its place.
        if (copyfile::copy_inode_flags(in.get(), out.get()) != 0)
            code = copy_failure_code(errno);
    }
    if (code != 0) {
        if (code == ENOSPC)
            freeSpace_ = -1;
        backup::report_to(state.progress, source, backup::make_error(backup::system_domain, code, "Item copy failed."),
                          100.0, 236);
        return code;
    }
    backup::report_to(state.progress, source, nullptr, 100.0, 235);
    return backup::result_written;
}

std::unique_ptr<backup::Store> FSBackupStore::create(const BackupLocation& location, make_kind)
{
    const std::string scheme = location.scheme().str();
    if (scheme.empty() || scheme == "file")
        return std::make_unique<FSBackupStore>(location);
    trace_record(general_channel, 6, "file store ignored '%s'", location.text().c_str());
    return nullptr;
}

void register_file_store()
{
    static backup::Store::Registrar once(FSBackupStore::type_text, &FSBackupStore::create);
}

}  // namespace KT
