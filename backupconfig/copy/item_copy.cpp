/*
 * Copies, creates and removes file system items. Copy chooses between two engines: by default one
 * call to the copyfile layer does the work and the birth time is carried over afterwards, while
 * the item engine decides by type and handles links, files and folders itself. For a recursive
 * folder the item engine goes through CopyTree, which walks the source and calls Copy again for
 * each entry, this time on the default engine. Removal works from an open parent folder downwards,
 * naming each child relative to its folder's descriptor. Failures come back as a false or nonzero
 * result, with the details in an error slot that may be null.
 */
#include "backupconfig/copy/item_copy.h"

#include "backupconfig/copy/item_iterator.h"
#include "backupconfig/fsitem/linux_metadata.h"
#include "backupconfig/fsitem/property_cache.h"
#include "base/filesystem.h"
#include "platform/copyfile/copyfile.h"
#include "platform/foundation/file_descriptor.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace KT::FS {

namespace {

// Returned when a step failed and its own code is either already in the error slot or not known.
constexpr std::int64_t internal_failure = -999999;
// remove_at looks for this code together with the fs domain to tell a refusal, after which it goes
// on with the other children, from a real failure, which stops it.
constexpr std::int64_t predicate_denied = -4;

// The English texts below are also the keys that lookup_message searches by, so rewording one
// changes which replacement text it would find.
constexpr char msg_full[] = "An item could not be copied because the destination is full.";
constexpr char msg_system[] = "An item could not be copied due to a system error.";
constexpr char msg_special[] = "An item could not be copied because it is not a file or directory.";
constexpr char msg_exists[] = "An item could not be copied because its destination already exists.";
constexpr char msg_conflict[] =
    "An item could not be copied because its destination already exists with a conflicting name.";
constexpr char msg_not_folder[] =
    "A folder could not be copied because the destination already exists and is not a folder itself.";
constexpr char msg_attributes[] = "Could not copy one or more extended attributes for an item.";
constexpr char msg_alias[] = "An alias could not be copied due to a system error.";
constexpr char msg_source[] = "Could not copy file as the source could not be opened.";
constexpr char msg_data[] = "Could not copy file due to a system error.";
constexpr char msg_mkdir[] = "The folder could not be created due to a system error.";
constexpr char msg_unlink[] = "An item could not be removed due to a system error.";
constexpr char msg_rmdir[] = "A folder could not be removed due to a system error. (It may not be empty.)";
constexpr char msg_denied[] = "Item predicate denied operation.";

template <class... Args>
void trace(std::uint8_t level, const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger()) log->write(KT::trace::subsystems::fs, 0, level, format, args...);
}

std::string text(const path& p) { return std::string(p.c_str()); }

void store_copy_error(error_slot slot, std::int64_t code, const char* message, const std::string& from,
                      const std::string& to)
{
    // A caller that passes no slot wants no details. Otherwise the new error replaces whatever the
    // slot held, so callers that want to keep an earlier error test the slot first.
    if (!slot) return;
    auto error = std::make_shared<KT::Error>(KT::system_error_domain, code, lookup_message(message));
    error->user_info.emplace(copy_source_key, from);
    error->user_info.emplace(copy_dest_key, to);
    *slot = std::move(error);
}

// A folder or removal error: errno, the message and the item's path.
void store_item_error(error_slot slot, const std::string& domain, std::int64_t code, const char* message,
                      const path& item)
{
    if (!slot) return;
    auto error = std::make_shared<KT::Error>(domain, code, lookup_message(message));
    error->user_info.emplace(KT::suberror_key, *make_property_error(item));
    *slot = std::move(error);
}

property_id type_of(const Item& item)
{
    // The error is dropped on purpose: an item whose type cannot be read comes back as
    // null_property, which item_copy then answers with ENOENT.
    std::shared_ptr<KT::Error> ignored;
    const std::any box = item.object()->getProperty(property_id::item_type, &ignored);
    if (!box.has_value()) return property_id::null_property;
    return item_type::from_any(box);
}

// Uses lstat, so a link that leads to a folder does not count as one. CopyTree and
// check_destination rely on this to refuse such a link as an existing folder.
bool is_folder(const Item& item)
{
    struct stat st {};
    return ::lstat(item.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_symlink(const Item& item)
{
    struct stat st {};
    return ::lstat(item.path().c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

const property_set& writable_properties()
{
    static const property_set set = [] {
        property_set s;
        // The loop runs over the ids from 0 up to null_property, so null_property has to stay the
        // last id and the ids before it must have no gaps.
        for (int id = 0; id < static_cast<int>(property_id::null_property); ++id)
            if (!property(id).descriptor().read_only) s.insert(static_cast<property_id>(id));
        return s;
    }();
    return set;
}

// Returns 0 both when the time was set and when there was nothing to do. system_copy does not use
// the result, so on that engine a birth time that cannot be set leaves a trace line and the copy
// still succeeds.
int set_birthtime(const Item& source, const Item& target, CopyOptions options)
{
    if (!(options & copy_metadata)) return 0;
    try {
        std::shared_ptr<KT::Error> error;
        const std::any value = source.object()->getProperty(property_id::creation_date, nullptr);
        if (!value.has_value()) return 0;  // no birth time on this volume
        target.object()->setProperty(value, property_id::creation_date, &error);
        // A target that does not implement setting a birth time is no failure, since there is
        // nothing a retry or the caller could change.
        if (error && error->code != not_implemented_code) {
            trace(1, "set_birthtime error '%s': %s:%d", text(target.path()), error->domain,
                  static_cast<int>(error->code));
            return static_cast<int>(error->code);
        }
        return 0;
    } catch (const std::exception& e) {
        trace(1, "set_birthtime exception '%s': %s", text(source.path()), std::string(e.what()));
        return 22;
    }
}

// Carries the restricted flag over. Linux keeps no such flag (the flags
// word read from an item never holds it), so there is never one to carry.
void set_restricted(const std::string&, const std::string&, CopyOptions) {}

// ---- system engine --------------------------------------------------------

std::uint32_t system_flags(CopyOptions options)
{
    // Starts from the strict form, which refuses an existing target and does not follow links, and
    // lets two options lift these limits. Data with overwrite, for instance, gives data and
    // nofollow without excl. Skipping special files has no flag here; the status callback in
    // system_copy deals with it.
    std::uint32_t flags = copyfile::excl | copyfile::nofollow;
    if (options & copy_data) flags |= copyfile::data;
    if (options & copy_metadata) flags |= copyfile::xattr;
    if (options & copy_security) flags |= copyfile::security;
    if (options & copy_recursive) flags |= copyfile::recursive;
    if (options & copy_overwrite) flags &= ~copyfile::excl;
    if (options & copy_follow_links) flags &= ~copyfile::nofollow;
    return flags;
}

bool system_copy(const Item& source, const Item& target, CopyOptions options, error_slot slot)
{
    const std::string from = text(source.path());
    const std::string to = text(target.path());
    // The item a recursive copy failed on, reported instead of the top.
    std::string failed_from = from, failed_to = to;
    // Stays empty for a single item; only a recursive copy needs to hear about the items on the
    // way.
    copyfile::status_callback status;
    if (options & copy_recursive) {
        status = [&](int kind, int stage, const std::string& a, const std::string& b) {
            if (stage == copyfile::stage_error) {
                // Saved at once because looking up the type below makes system calls that can
                // change errno. It is put back before quitting, as the code after the copy reads
                // errno to learn the cause.
                const int error = errno;
                if (kind == copyfile::recurse_file && (options & copy_skip_special)) {
                    try {
                        // Only an item that is there and is special is
                        // passed over; one that cannot be read (gone,
                        // refused) is a failure of the copy.
                        const property_id type = type_of(Item::make(a));
                        if (type == property_id::is_char_device || type == property_id::is_block_device ||
                            type == property_id::is_pipe || type == property_id::is_socket) {
                            trace(2, "Can't copy '%s' of type: %d", a, static_cast<int>(type));
                            // Continuing passes over this one special file and lets the rest of
                            // the tree be copied. Any other failed item falls through to the lines
                            // below and ends the copy.
                            return copyfile::answer_continue;
                        }
                    } catch (const std::exception&) {
                    }
                }
                failed_from = a;
                failed_to = b;
                errno = error;
                return copyfile::answer_quit;
            }
            if (kind == copyfile::recurse_dir_cleanup && stage == copyfile::stage_start)
                set_birthtime(Item::make(a), Item::make(b), options);
            if (stage == copyfile::stage_finish) {
                if (kind == copyfile::recurse_file) set_birthtime(Item::make(a), Item::make(b), options);
                set_restricted(a, b, options);
            }
            return copyfile::answer_continue;
        };
    }
    std::string note;
    int code = 0;
    if (copyfile::copy(from, to, system_flags(options), status, &note) != 0) {
        const int error = errno;
        // ERANGE is treated as a full destination. A failure that left errno at 0 is given 22,
        // because a code of 0 at the end of this function means success.
        code = (error == ENOSPC || error == ERANGE) ? ENOSPC : (error == 0 ? 22 : error);
        if (code == ENOSPC) store_copy_error(slot, ENOSPC, msg_full, failed_from, failed_to);
    } else if (!(options & copy_recursive)) {
        // When links were followed, the bytes went to the file behind the link, so the birth time
        // is read from and set on the resolved paths and not on the links.
        Item s = source, t = target;
        if ((options & copy_follow_links) && is_symlink(source)) {
            std::error_code ec;
            s = Item::make(kestrune::filesystem::v1::canonical(source.path(), path("/"), ec));
            t = Item::make(kestrune::filesystem::v1::canonical(target.path(), path("/"), ec));
        }
        set_birthtime(s, t, options);
        set_restricted(text(s.path()), text(t.path()), options);
    }
    if (!note.empty()) trace(2, "%s", note);
    // Done after a failure too, since a copy that broke off may already have changed the target
    // and its cached properties.
    refresh(target);
    // The full-disk error stored above is kept, and so is an error that the caller's slot already
    // held.
    if (code != 0 && slot && !*slot) store_copy_error(slot, code, msg_system, failed_from, failed_to);
    return code == 0;
}

// ---- item engine ----------------------------------------------------------

// The name of `p` as its folder stores it. In a folder that ignores case
// the path may spell the name differently: the entry of the same inode is
// looked up then. The spelled name when nothing better is found.
std::string stored_name(const std::string& p, bool folds)
{
    // Splits the path by hand to cover the short forms: "/etc" gives the folder "/" and the name
    // "etc", while "notes" without a slash gives "." and "notes".
    const auto slash = p.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    // A case-sensitive folder finds an entry only under its exact name, so the spelling in the
    // path is already the stored one and no listing is needed.
    if (!folds) return name;
    ns::FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat item {};
    if (!dir || ::fstatat(dir.get(), name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0) return name;
    // closedir also closes the descriptor the listing was made from. The duplicate leaves the
    // original open for the fstatat calls in the loop.
    DIR* listing = ::fdopendir(::dup(dir.get()));
    if (!listing) return name;
    std::string found = name;
    while (const dirent* entry = ::readdir(listing)) {
        struct stat s {};
        // The inode number in the entry is a cheap first filter. The stat call then confirms it
        // together with the device, because for a mount point the listing can show the number of
        // the covered folder.
        if (entry->d_ino == item.st_ino && ::fstatat(dir.get(), entry->d_name, &s, AT_SYMLINK_NOFOLLOW) == 0 &&
            s.st_dev == item.st_dev && s.st_ino == item.st_ino) {
            found = entry->d_name;
            break;
        }
    }
    ::closedir(listing);
    return found;
}

// Whether the folder holding `p` compares names without regard to case (an
// unreadable flag counts as case sensitive, the Linux default).
bool folder_of_folds(const std::string& p)
{
    const auto slash = p.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    bool folds = false;
    return linux_metadata::folder_folds_case(folder, folds) == 0 && folds;
}

}  // namespace

bool names_conflict(const std::string& source_name, bool source_folds, const std::string& target_name,
                    bool target_folds)
{
    // When both sides treat case alike they also agree on which names are the same, so nothing can
    // be merged by surprise. With "Readme" from a case-sensitive folder and "README" in one that
    // ignores case the names conflict; with "Readme" on both sides they do not.
    if (source_folds == target_folds || source_name == target_name) return false;
    return kestrune::u8string(source_name).compare(kestrune::u8string(target_name), 1) == 0;
}

namespace {

// A target that exists under a name differing from the source's only in
// case, where one side ignores case and the other does not: copying would
// merge two items the case-sensitive side keeps apart.
bool case_conflict(const Item& source, const Item& target)
{
    // Without an existing target there is no second item to merge with, and the folder lookups are
    // spared.
    if (!target.object()->exists()) return false;
    const std::string from = text(source.path()), to = text(target.path());
    const bool source_folds = folder_of_folds(from), target_folds = folder_of_folds(to);
    return names_conflict(stored_name(from, source_folds), source_folds, stored_name(to, target_folds), target_folds);
}

// Returns 0 when the copy may go ahead and EEXIST when something is in the way.
int check_destination(const Item& target, CopyOptions options, const std::string& from, error_slot slot)
{
    if ((options & copy_overwrite) || !target.object()->exists()) return 0;
    // An existing folder does not block a recursive copy, because CopyTree then puts the copy
    // inside it.
    if ((options & copy_recursive) && is_folder(target)) return 0;
    store_copy_error(slot, EEXIST, msg_exists, from, text(target.path()));
    return EEXIST;
}

// Has to run as the last step on an item: writing data or adding entries to a folder moves the
// modification time, and a date set earlier would be lost.
int copy_dates(const Item& source, const Item& target)
{
    const property_set dates{property_id::creation_date, property_id::content_access_date,
                             property_id::content_modification_date, property_id::metadata_modification_date};
    const property_values values = source.object()->getProperties(dates, nullptr);
    std::shared_ptr<KT::Error> error;
    if (target.object()->setProperties(values, &error)) return 0;
    // A refusal that comes without an error object still needs a nonzero result, or the caller
    // would take it for success.
    return error ? static_cast<int>(error->code) : internal_failure;
}

int copy_metadata_of(const Item& source, const Item& target, CopyOptions options, error_slot slot)
{
    const std::string from = text(source.path()), to = text(target.path());
    property_set wanted;
    if (options & copy_metadata) {
        // The source's attributes are set first and the target's others
        // removed after, so the target is never without them half-way.
        if (copyfile::copy(from, to, copyfile::xattr | copyfile::nofollow) != 0) {
            trace(1, "attribute copy '%s' failed: %d", from, errno);
            store_copy_error(slot, internal_failure, msg_attributes, from, to);
        }
        // Everything that can be written is asked for, and security is then taken out unless it
        // was requested too. With copy_security alone, in the branch below, security is the only
        // property carried.
        wanted = writable_properties();
        if (!(options & copy_security)) wanted.erase(property_id::security_info);
    } else if (options & copy_security) {
        wanted = {property_id::security_info};
    }
    property_values values = source.object()->getProperties(wanted, nullptr);
    auto flags = values.find(property_id::attribute_flags);
    if (flags != values.end()) {
        AttributeFlags value = attribute_flags::from_any(flags->second);
        // For example, source flags of 0x61 reach the target as 0x01. The entry is absent when
        // only security was asked for, hence the test above.
        value.flags &= ~(0x20u | 0x40u);  // compressed and tracked belong to the source's volume
        flags->second = attribute_flags::to_any(value);
    }
    std::shared_ptr<KT::Error> error;
    if (target.object()->setProperties(values, &error)) return 0;
    // An attribute error stored earlier in this function is kept in the slot, as is one the caller
    // brought along.
    if (slot && !*slot) *slot = error;
    return error ? static_cast<int>(error->code) : internal_failure;
}

int copy_link(const Item& source, const Item& target, CopyOptions options, error_slot slot)
{
    const std::string from = text(source.path()), to = text(target.path());
    if (const int code = check_destination(target, options, from, slot)) return code;
    // The link's whole text; a link already at the target is replaced in
    // one rename, never removed first.
    int code = 0;
    // The code is taken from errno right away, before the metadata copy and the refresh can change
    // it. The excl flag is not passed, because check_destination has already decided whether an
    // existing target may be replaced.
    if (copyfile::copy(from, to, copyfile::data | copyfile::nofollow) != 0) code = errno ? errno : 22;
    // For a link this step is done as far as it goes: its result is dropped and no slot is passed,
    // so only the link text and, below, the dates decide whether the copy succeeded.
    if (code == 0 && (options & (copy_metadata | copy_security))) copy_metadata_of(source, target, options, nullptr);
    refresh(target);
    if (code != 0) {
        store_copy_error(slot, code, msg_alias, from, to);
        return code;
    }
    if (options & copy_metadata) return copy_dates(source, target);
    return 0;
}

int copy_file_data(const Item& source, const Item& target, error_slot slot)
{
    const std::string from = text(source.path()), to = text(target.path());
    {
        // Opened only to tell an unreadable source from a failed write, which have different
        // messages. The inner block closes it again before the copy begins.
        ns::FileDescriptor probe(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!probe) {
            store_copy_error(slot, errno, msg_source, from, to);
            return internal_failure;
        }
    }
    if (copyfile::copy(from, to, copyfile::data | copyfile::data_sparse | copyfile::nofollow) == 0) return 0;
    // Kept before anything else runs, since building the error object could change errno. The slot
    // gets this real code, while the function itself returns internal_failure.
    const int error = errno;
    if (error == ENOSPC)
        store_copy_error(slot, ENOSPC, msg_full, from, to);
    else
        store_copy_error(slot, error, msg_data, from, to);
    return internal_failure;
}

// The handle of what a link leads to (the handle itself when the path
// cannot be resolved: a dangling link stays a link).
Item resolved(const Item& item)
{
    const Item canonical = item.canonical();
    return canonical.path().empty() ? item : canonical;
}

int item_copy(const Item& given_source, const Item& given_target, CopyOptions options, error_slot slot)
{
    // Errors name the path the caller gave, even when a link is followed and another file is
    // copied in its place.
    const std::string from = text(given_source.path());
    Item source = given_source;
    property_id type = type_of(source);
    // Following links, a link is copied as what it leads to; a link that
    // leads nowhere is a missing source.
    if (type == property_id::is_link && (options & copy_follow_links)) {
        source = resolved(given_source);
        type = type_of(source);
        // Still a link after resolving means that it leads nowhere. It is turned into
        // null_property so that the switch below answers ENOENT.
        if (type == property_id::is_link) type = property_id::null_property;
    }
    switch (type) {
    case property_id::is_directory:
    case property_id::is_file:
    case property_id::is_link: break;
    case property_id::is_char_device:
    case property_id::is_block_device:
    case property_id::is_pipe:
    case property_id::is_socket:
        if (slot) {
            trace(2, "Can't copy '%s' of type: %d", from, static_cast<int>(type));
            store_copy_error(slot, ENOTSUP, msg_special, "", from);
        }
        return ENOTSUP;
    // Returns without filling the slot; Copy then stores the general system error with this code.
    default: return ENOENT;
    }
    if (type == property_id::is_link && !(options & copy_follow_links))
        return copy_link(source, given_target, options, slot);

    // A link at the target is written through only when links are followed;
    // otherwise the copy takes its place.
    Item target = given_target;
    if ((options & copy_follow_links) && is_symlink(given_target)) target = resolved(given_target);
    // One item reached by two paths is not copied onto itself: identities
    // decide, never names.
    if (source.object()->compare(*target.object()) == 0) return 0;
    // Stands before check_destination so that copy_overwrite cannot wave a case conflict through.
    if (case_conflict(source, target)) {
        store_copy_error(slot, EEXIST, msg_conflict, from, text(target.path()));
        return EEXIST;
    }
    if (const int code = check_destination(target, options, from, slot)) return code;

    int code = 0;
    if (type == property_id::is_directory) {
        // Returns at once because CopyTree applies the folder's metadata and dates itself, after
        // its entries are in place. The target passed here is a local handle, so a redirection
        // into an existing folder does not reach the caller.
        if (options & copy_recursive) return CopyTree(source, target, options, slot);
        // An existing folder is reused as it is. A new one is made with a single mkdir, so its
        // parent must already exist.
        if (!is_folder(target) && !CreateFolder(target, false, empty_property_values, slot))
            code = (slot && *slot) ? static_cast<int>((*slot)->code) : internal_failure;
        if (code == 0 && (options & (copy_metadata | copy_security)))
            code = copy_metadata_of(source, target, options, slot);
    } else {
        if (options & copy_data) code = copy_file_data(source, target, slot);
        if (code == 0 && (options & (copy_metadata | copy_security)))
            code = copy_metadata_of(source, target, options, slot);
    }
    try {
        // The copy is already done here; a cache that cannot be refreshed does not turn it into a
        // failure.
        refresh(target);
    } catch (...) {
    }
    // A date that cannot be set is a failed copy, not a silent one.
    if (code == 0 && (options & copy_metadata)) code = copy_dates(source, target);
    return code;
}

// ---- removal --------------------------------------------------------------

// Removes `name` in the folder `parent` (a descriptor), which is the item
// `item`; folders are entered through descriptors opened without following
// links, so nothing outside the tree is reached.
bool remove_at(int parent, const std::string& name, const Item& item, const item_predicate& predicate,
               error_slot slot, bool retry)
{
    // Asked before anything is touched. Refusing a folder therefore keeps its whole content, as
    // its children are not even listed.
    if (predicate && !predicate(item)) {
        store_item_error(slot, fs_error_domain, predicate_denied, msg_denied, item.path());
        return false;
    }
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // An item that is already gone counts as removed, here and at the later steps, so another
        // process deleting at the same time causes no error.
        if (errno == ENOENT) return true;
        store_item_error(slot, KT::system_error_domain, errno, msg_unlink, item.path());
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        try {
            refresh(item);
        } catch (...) {
        }
        if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return true;
        store_item_error(slot, KT::system_error_domain, errno, msg_unlink, item.path());
        return false;
    }
    std::shared_ptr<KT::Error> local;
    // The loop below has to read why a child failed, even if the caller wants no details, so a
    // local slot takes the place of a null one.
    error_slot children_slot = slot ? slot : &local;
    {
        ns::FileDescriptor folder(
            ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) {
            if (errno == ENOENT) return true;
            store_item_error(slot, KT::system_error_domain, errno, msg_rmdir, item.path());
            return false;
        }
        // The whole listing first, then the removals.
        std::vector<std::string> names;
        {
            // Names are collected before the first removal because POSIX leaves open what readdir
            // returns for entries removed during a scan. The listing works on a duplicate
            // descriptor, as closedir closes the one it owns and the children still need the
            // folder's.
            DIR* dir = ::fdopendir(::dup(folder.get()));
            if (!dir) {
                store_item_error(slot, KT::system_error_domain, errno, msg_rmdir, item.path());
                return false;
            }
            while (const dirent* entry = ::readdir(dir)) {
                const std::string n = entry->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            ::closedir(dir);
        }
        // Set when a child was refused. Its siblings are still removed, but the folder is kept:
        // with "a" refused and "b" allowed, "b" goes, while "a" and the folder stay and the call
        // returns false.
        bool denied = false;
        for (const auto& n : names) {
            // A name that is not UTF-8 cannot make an item: without a
            // predicate the child is removed by its name all the same (its
            // folder names it in errors); a predicate, which cannot be
            // shown it, does not allow its removal.
            const bool nameable = kestrune::is_valid_utf8(n.c_str());
            if (!nameable && predicate) {
                store_item_error(children_slot, fs_error_domain, predicate_denied, msg_denied, item.path());
                denied = true;
                continue;
            }
            const Item child = nameable ? Item::make(item.path() / kestrune::u8string::from_native(n)) : item;
            if (remove_at(folder.get(), n, child, predicate, children_slot, false)) continue;
            // A child that failed without leaving an error gets the unspecified one, so that the
            // caller's slot is not empty after a failure.
            if (!*children_slot) {
                if (slot) *slot = std::make_shared<KT::Error>(*unspecified_error());
                return false;
            }
            if ((*children_slot)->code == predicate_denied && (*children_slot)->domain == fs_error_domain) {
                denied = true;
                continue;
            }
            return false;
        }
        // The folder still has the refused child in it, so removing it is not tried. The slot
        // already holds the refusal.
        if (denied) return false;
    }
    try {
        refresh(item);
    } catch (...) {
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    // Something may have appeared in the folder after it was listed, or the name may now belong to
    // something other than a folder. One more full pass deals with both and asks the predicate
    // again; the retry flag keeps it to that one pass, so a folder that keeps filling up cannot
    // hold the loop forever.
    if ((errno == ENOTEMPTY || errno == ENOTDIR) && !retry)
        return remove_at(parent, name, item, predicate, slot, true);
    store_item_error(slot, KT::system_error_domain, errno, msg_rmdir, item.path());
    return false;
}

}  // namespace

kestrune::u8string lookup_message(const char* text)
{
    // The process's table of replacement texts: empty unless a program adds
    // entries; looked up by the English text.
    static const std::unordered_map<std::string, std::string> table;
    try {
        // The search builds a temporary string, which can throw when memory runs out. The handlers
        // then fall through to the text as given, so a message comes back either way.
        auto found = table.find(text);
        if (found != table.end()) return kestrune::u8string(found->second.c_str());
    } catch (const std::exception& e) {
        std::printf("Exception @ %d: %s\n", __LINE__, e.what());
    } catch (...) {
    }
    return kestrune::u8string(text);
}

void refresh(const Item& item) { item.refresh(); }

bool Copy(const Item& source, const Item& target, CopyOptions options, error_slot error)
{
    // An empty handle is a mistake of the caller and is thrown, unlike failures of the copy, which
    // go to the result and the slot.
    if (!source || !target) throw std::invalid_argument("FS::Copy source or target item is invalid.");
    if (!(options & copy_item_engine)) return system_copy(source, target, options, error);
    const int code = item_copy(source, target, options & ~copy_item_engine, error);
    // Some paths of the item engine return a code without an error object. A missing source, for
    // example, comes back as a bare ENOENT and gets the general message here.
    if (code != 0 && error && !*error)
        store_copy_error(error, code, msg_system, text(source.path()), text(target.path()));
    return code == 0;
}

int CopyTree(const Item& source, Item& target, CopyOptions options, error_slot slot)
{
    if (target.object()->exists()) {
        if (!is_folder(target)) {
            store_copy_error(slot, ENOTDIR, msg_not_folder, text(source.path()), text(target.path()));
            return ENOTDIR;
        }
        // Copying /a/src onto an existing folder /b makes /b/src. The parameter is a reference, so
        // the caller's handle is redirected too.
        target = Item::make(target.path() / last_component(source.path()).native());
    }
    // A plain mkdir fails on an existing folder, so a /b/src that is already there stops the copy
    // here and is not merged with.
    if (!CreateFolder(target, false, empty_property_values, slot)) return 1;

    int result = 0;
    // Called when the walk itself fails. Setting the result ends the loop below, and returning
    // false tells the iterator not to go on.
    ItemIterator it(source, iterate_postorder, [&](const path&, const std::shared_ptr<KT::Error>& error) {
        if (slot) *slot = error;
        result = error ? static_cast<int>(error->code) : 1;
        return false;
    });
    // Files with several names are linked again in the copy.
    std::map<std::pair<dev_t, ino_t>, std::string> linked;
    // The iterator already does the walking, so entries are copied without the recursive option.
    // Dropping the engine option as well sends each of them through system_copy.
    const CopyOptions entry_options = options & ~(copy_item_engine | copy_recursive);
    for (it.increment(); result == 0 && it != ItemIterator::end(); it.increment()) {
        const Item& entry = it.item();
        path rel = relative(entry.path(), source.path());
        const Item entry_target = Item::make(rel.empty() ? entry.path() : target.path() / rel.native());
        const property_id type = type_of(entry);
        if (type == property_id::is_file || type == property_id::is_link) {
            struct stat st {};
            // The link count stays 0 for symbolic links and for a file whose stat failed, so
            // neither is entered in the table after its copy.
            if (type == property_id::is_file && ::lstat(entry.path().c_str(), &st) == 0 && st.st_nlink > 1) {
                auto known = linked.find({st.st_dev, st.st_ino});
                // If x and y are two names of one file, x is copied first and y becomes a hard
                // link to that copy. When the link cannot be made, for instance because the file
                // has reached its limit of names, y is copied like any other file.
                if (known != linked.end() && ::link(known->second.c_str(), entry_target.path().c_str()) == 0)
                    continue;
            }
            if (!Copy(entry, entry_target, entry_options & 0x67, slot))
                result = 1;
            else if (st.st_nlink > 1)
                linked.emplace(std::make_pair(st.st_dev, st.st_ino), text(entry_target.path()));
        } else if (type == property_id::is_directory) {
            // A folder comes up twice. The first visit makes it, so that its entries have a place
            // to go; the second, after the entries, puts on its metadata, because adding entries
            // changes the folder's modification time.
            if (!it.postorder()) {
                if ((entry_options & 0x61) && !Copy(entry, entry_target, entry_options & 0x61, slot)) result = 1;
            } else if (entry_options & (copy_metadata | copy_security)) {
                if (!Copy(entry, entry_target, entry_options & 0x66, slot)) result = 1;
            }
        } else if (!(options & copy_skip_special)) {
            // Ends the walk, as the loop condition requires a result of 0. With copy_skip_special
            // the entry is passed over without a word.
            result = ENOTSUP;
            if (slot) {
                trace(2, "Can't copy '%s' of type: %d", text(entry.path()), static_cast<int>(type));
                store_copy_error(slot, ENOTSUP, msg_special, "", text(entry.path()));
            }
        }
    }
    // The top folder was created without properties and gets them only now, when its entries can
    // no longer disturb its dates.
    if (result == 0 && (options & (copy_metadata | copy_security))) {
        result = copy_metadata_of(source, target, options & ~(copy_recursive | copy_skip_special), slot);
        if (!(options & copy_security))
            target.object()->setProperty(source.object()->getProperty(property_id::security_info, nullptr),
                                         property_id::security_info, nullptr);
        if (result == 0 && (options & copy_metadata)) result = copy_dates(source, target);
    }
    return result;
}

bool CreateFolder(const Item& folder, bool parents, const property_values& properties, error_slot error)
{
    std::error_code ec;
    bool made = false;
    if (parents) {
        // create_directories returns false when the folder was already there, even without an
        // error. Such a call counts as not made and is reported below as EEXIST.
        made = kestrune::filesystem::v1::create_directories(folder.path(), 0777, ec) && !ec;
    } else {
        int r;
        // A signal can interrupt the call, which is then repeated. The mode 0777 is cut down by
        // the process's umask.
        do r = ::mkdir(folder.path().c_str(), 0777);
        while (r != 0 && errno == EINTR);
        made = r == 0;
        if (!made) ec.assign(errno, std::generic_category());
    }
    if (!made) {
        store_item_error(error, KT::system_error_domain, ec ? ec.value() : EEXIST, msg_mkdir, folder.path());
        return false;
    }
    if (properties.empty()) return true;
    // The folder stays in place when its properties cannot be set, although the call returns
    // false.
    const bool ok = folder.object()->setProperties(properties, error);
    // Clears what setting the properties may have noted on the way, so that a true result comes
    // with an empty slot.
    if (ok && error) error->reset();
    try {
        refresh(folder);
    } catch (const std::exception& e) {
        std::printf("Exception @ %d: %s\n", ok ? 47 : 49, e.what());
    }
    return ok;
}

bool Remove(const Item& item, const item_predicate& predicate, error_slot error)
{
    std::string full = text(item.path());
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    // The parent and the name are cut at the last slash: "/a/b/" has lost its trailing slash and
    // gives "/a" and "b", "/b" gives an empty parent that becomes "/" below, and a bare "b" gets
    // ".".
    std::string parent = full.substr(0, full.find_last_of('/') == std::string::npos ? 0 : full.find_last_of('/'));
    std::string name = full.substr(parent.size() + (full.find('/') == std::string::npos ? 0 : 1));
    if (full.find('/') == std::string::npos) parent = ".";
    else if (parent.empty()) parent = "/";
    // Links in the path up to the parent are followed as usual. From here down the work is
    // relative to this descriptor, so renaming a folder higher up does not lead the removal
    // elsewhere.
    ns::FileDescriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        if (errno == ENOENT) return true;
        store_item_error(error, KT::system_error_domain, errno, msg_unlink, item.path());
        return false;
    }
    return remove_at(folder.get(), name, item, predicate, error, false);
}

bool RemoveChild(const Item& folder, const std::string& name, error_slot error)
{
    // The name must be a single component. With ".." or a slash in it the calls in remove_at would
    // reach outside the given folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        store_item_error(error, KT::system_error_domain, EINVAL, msg_unlink, folder.path());
        return false;
    }
    // Unlike in Remove, the folder must not itself be a link, or the child would be removed from
    // wherever the link leads.
    ns::FileDescriptor parent(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent) {
        if (errno == ENOENT) return true;
        store_item_error(error, KT::system_error_domain, errno, msg_unlink, folder.path());
        return false;
    }
    // The folder stands in as the item, so the child's name need not be valid UTF-8, and errors
    // about the child carry the folder's path. No predicate is passed, so nothing below is
    // refused.
    return remove_at(parent.get(), name, folder, item_predicate(), error, false);
}

}  // namespace KT::FS
