/*
 * Compares two items by running an ordered list of checks and gathering what each one finds.
 * Existence and type come first and can end the run, so the later checks may take for granted that
 * both sides exist and are of one kind. A check hands back one difference, or an empty one for a
 * match; a check that can find several puts them in the shared state and hands back an empty one.
 * Type, size, flags and times come through the property cache, while modes, ACLs, link texts,
 * contents and extended attributes are read from the two paths.
 */
#include "backupconfig/copy/item_compare.h"

#include "backupconfig/copy/data_transform.h"
#include "backupconfig/fsitem/acl_entry.h"
#include "base/ostream_format.h"
#include "platform/copyfile/copyfile.h"
#include "platform/crypto/digest.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace KT::FS {

namespace {

struct CompareState {
    // Compare moves these entries to the result only after a check that returned an empty
    // Difference, so a check that ends by adding entries here must return an empty one.
    std::vector<Difference> added;
    int options = 0;
    // Compare tests this after it has stored the check's finding, so the difference that ends the
    // run is still reported.
    bool stop = false;
};

using Check = Difference (*)(const Item&, const Item&, CompareState&);

std::string item_text(const Item& item) { return std::string(item.path().c_str()); }

// Properties through the shared cache: the comparison asks each item about
// its type, size, flags and times, and one fill answers them all.
template <class T>
typename T::value_type read(const Item& item)
{
    return T::from_any(item.getProperty(T::id, nullptr, cache_shared));
}

const char* type_name(property_id type)
{
    switch (type) {
    case property_id::is_directory: return "dir";
    case property_id::is_file: return "file";
    case property_id::is_link: return "symlink";
    case property_id::is_char_device: return "char_dev";
    case property_id::is_block_device: return "block_dev";
    case property_id::is_pipe: return "pipe";
    case property_id::is_socket: return "socket";
    default: return "unknown";
    }
}

// The item is tested before the peer: when both are missing, the one difference reported is the
// item's. Either case ends the run, because the later checks would have nothing to read.
Difference existence(const Item& item, const Item& peer, CompareState& state)
{
    if (!item.object()->exists()) {
        state.stop = true;
        return {item, difference_data, "Does not exist"};
    }
    if (!peer.object()->exists()) {
        state.stop = true;
        return {peer, difference_data, "Peer does not exist"};
    }
    return {};
}

Difference type(const Item& item, const Item& peer, CompareState& state)
{
    // A mismatch ends the run because the later checks look at one side's type only: data() picks
    // between link text and file content by the item's type and then reads the peer the same way.
    const property_id a = read<item_type>(item), b = read<item_type>(peer);
    if (a == b) return {};
    state.stop = true;
    return {item, difference_metadata, KT::format("Type mismatch: %s, %s", type_name(a), type_name(b))};
}

Difference link_count(const Item& item, const Item& peer, CompareState&)
{
    // The link count of a directory follows from its subdirectories on many file systems, so it
    // says nothing about extra names and is left out.
    if (read<is_directory>(item)) return {};
    const std::uint64_t a = read<hardlink_count>(item), b = read<hardlink_count>(peer);
    // A count of zero on the item's side skips the comparison, while a zero on the peer's side
    // does not: 0 against 3 passes, 3 against 0 is a difference.
    if (a == 0 || a == b) return {};
    return {item, difference_metadata, KT::format("Hard link count does not match: %d, %d", a, b)};
}

Difference flags(const Item& item, const Item& peer, CompareState& state)
{
    // The constant has every bit set but 0x20, so that flag is ignored unless the shifted options
    // put it back. Only compare_compressed_flag does: 0x40 >> 1 is 0x20, and the mask becomes
    // 0xFFFFFFFF. With compare_all, 0x3F >> 1 is 0x1F and the mask stays 0xFFFFFFDF.
    const std::uint32_t mask = static_cast<std::uint32_t>(state.options >> 1) | 0xFFFFFFDFu;
    const std::uint32_t a = read<attribute_flags>(item).flags & mask;
    const std::uint32_t b = read<attribute_flags>(peer).flags & mask;
    if (a == b) return {};
    return {item, difference_metadata, KT::format("Attribute flags do not match: %X, %X", a, b)};
}

Difference perms(const Item& item, const Item& peer, CompareState& state)
{
    // lstat looks at a link itself, not at what it leads to. Mode, owner and group are judged
    // independently, so one call can add up to three differences.
    struct stat a {}, b {};
    if (::lstat(item.path().c_str(), &a) != 0) return {item, difference_perms, KT::format("stat failed: %d", errno)};
    if (::lstat(peer.path().c_str(), &b) != 0)
        return {peer, difference_perms, KT::format("stat (peer) failed: %d", errno)};
    // The whole mode word is compared and printed, with the file type bits in it: a regular file
    // with rights 644 shows as 100644.
    if (a.st_mode != b.st_mode)
        state.added.push_back({item, difference_perms, KT::format("mode does not match: %o, %o", a.st_mode, b.st_mode)});
    if (a.st_uid != b.st_uid)
        state.added.push_back({item, difference_perms, KT::format("uid does not match: %d, %d", a.st_uid, b.st_uid)});
    if (a.st_gid != b.st_gid)
        state.added.push_back({item, difference_perms, KT::format("gid does not match: %d, %d", a.st_gid, b.st_gid)});
    return {};
}

// Entries match in order: kind, flags, rights and tag, then the id of a
// resolved identity, else the GUID. (Linux entries carry no GUIDs, so the
// GUID alone never decides for an entry that names an id.)
bool same_acl(const std::vector<acl_entry>& a, const std::vector<acl_entry>& b)
{
    if (a.size() != b.size()) return false;
    // Entries are paired by position, so two lists holding the same entries in another order do
    // not match.
    for (std::size_t i = 0; i < a.size(); ++i) {
        const acl_entry &x = a[i], &y = b[i];
        if (x.allow != y.allow || x.flags != y.flags || x.permissions != y.permissions || x.tag != y.tag) return false;
        if (x.kind != acl_kind_unresolved ? (x.kind != y.kind || x.id != y.id) : x.guid != y.guid) return false;
    }
    return true;
}

// The ACL of the item itself (a final link is not followed).
Difference acls(const Item& item, const Item& peer, CompareState&)
{
    std::error_code error;
    const std::vector<acl_entry> a = read_acl(item_text(item), error, true);
    if (error) {
        // An item on a volume without ACL support has nothing to compare, and the peer is not
        // read. The same error from the peer is reported, since by then the item's own ACL has
        // been read.
        if (error.value() == ENOTSUP) return {};
        return {item, difference_acl, KT::format("Failed to get ACL: %d", error.value())};
    }
    const std::vector<acl_entry> b = read_acl(item_text(peer), error, true);
    if (error) return {peer, difference_acl, KT::format("Failed to get peer ACL: %d", error.value())};
    if (same_acl(a, b)) return {};
    return {item, difference_acl, "ACLs do not match"};
}

// A time that cannot be read counts as time zero.
time_point time_of(const Item& item, property_id which)
{
    const std::any box = item.getProperty(which, nullptr, cache_shared);
    return box.has_value() ? std::any_cast<time_point>(box) : time_point(0);
}

Difference seconds_of(const Item& item, const Item& peer, property_id which, const char* name)
{
    // Times are in microseconds and are cut to whole seconds before the comparison: 1000000 and
    // 1999999 both give 1 and match, while 1999999 and 2000000 give 1 and 2 and differ.
    const std::int64_t sa = time_of(item, which) / 1000000, sb = time_of(peer, which) / 1000000;
    if (sa == sb) return {};
    return {item, difference_date, KT::format("%s time does not match: %d, %d", name, sa, sb)};
}

Difference modification(const Item& item, const Item& peer, CompareState&)
{
    return seconds_of(item, peer, property_id::content_modification_date, "Modification");
}

template <class... Args>
void compare_trace(const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger()) log->write(KT::trace::subsystems::fs, 0, 1, format, args...);
}

struct DigestResult {
    std::string hex;
    int error = 0;
};

// The SHA-1 digest of a file, run through the data-transform pipeline
// from a file endpoint into a digest sink. A file that cannot be opened or
// read gives its errno instead.
DigestResult digest_of(const std::string& path)
{
    std::error_code ec;
    auto file = KT::make_file_transform(path.c_str(), KT::open_in | KT::open_binary, ec);
    // An open that fails without a code becomes EIO, so that an error of 0 in the result means the
    // digest is there. The callers test nothing else.
    if (!file) return {{}, ec.value() ? ec.value() : EIO};
    crypto::Digest context(crypto::Algorithm::sha1);
    std::uint8_t sum[crypto::kSHA1Length] = {};
    // The sink keeps references to the digest context and the sum, so both are declared before it
    // and outlive it.
    auto sink = KT::make_external_transform(
        [&](const void* data, std::size_t size, KT::data_transform::attrs attributes) -> long {
            // The finalising call only closes the digest; bytes are hashed in the plain data
            // calls. Returning the size tells the transfer that everything was taken, as a shorter
            // count would not be a complete transfer.
            if (attributes & KT::data_transform::end_of_data)
                context.final(sum);
            else
                context.update(data, size);
            return static_cast<long>(size);
        },
        0);
    // The sum is read only after the transfer has succeeded, which includes finalising the sink,
    // so the digest has been written by then.
    if (!KT::transform(*file, *sink, ec)) return {{}, ec.value() ? ec.value() : EIO};
    return {crypto::to_hex(sum, sizeof sum), 0};
}

Difference data(const Item& item, const Item& peer, CompareState&)
{
    const property_id kind = read<item_type>(item);
    // Links are compared by their stored text and not by where they lead: "a" and "./a" differ
    // even when both reach the same file.
    if (kind == property_id::is_link) {
        std::string a, b;
        int error = 0;
        if (!copyfile::read_link(item_text(item), a, error))
            return {item, difference_data, KT::format("Failed to resolve symlink: %d", error)};
        if (!copyfile::read_link(item_text(peer), b, error))
            return {peer, difference_data, KT::format("Failed to resolve peer symlink: %d", error)};
        if (a == b) return {};
        return {item, difference_data, KT::format("Symlinks do not match: '%s', '%s'", a, b)};
    }
    if (kind != property_id::is_file) return {};
    // Unequal sizes settle the matter without reading either file, and two empty files match
    // without a digest.
    const std::uint64_t a = read<item_size>(item).size, b = read<item_size>(peer).size;
    if (a != b) return {item, difference_data, KT::format("Data size does not match: %u, %u", a, b)};
    if (a == 0) return {};
    DigestResult mine, theirs;
    // The limit is 1048575 bytes: a file of that size is still read on this thread, and one byte
    // more starts two threads. Each thread gets its own copy of the path, so nothing is shared
    // between them.
    if (a > 0xFFFFF) {
        // Both sides at once: the time of the slower one, not the sum.
        auto first = std::async(std::launch::async, digest_of, item_text(item));
        auto second = std::async(std::launch::async, digest_of, item_text(peer));
        mine = first.get();
        theirs = second.get();
    } else {
        mine = digest_of(item_text(item));
        // The peer is not read once the item has failed. Its result then stays empty with error 0,
        // which does no harm because the item's error is tested first below.
        if (mine.error == 0) theirs = digest_of(item_text(peer));
    }
    // A side that cannot be read is a difference of its own, not an
    // exception: the comparison goes on with the next item.
    if (mine.error != 0) {
        compare_trace("data txfm failed '%s': %d", item_text(item), mine.error);
        return {item, difference_data, KT::format("Data content check failed: %d", mine.error)};
    }
    if (theirs.error != 0) {
        compare_trace("data txfm failed '%s': %d", item_text(peer), theirs.error);
        return {peer, difference_data, KT::format("Data content check failed: %d", theirs.error)};
    }
    if (mine.hex == theirs.hex) return {};
    return {item, difference_data, KT::format("Data does not match: %s, %s", mine.hex, theirs.hex)};
}

// The POSIX ACLs are stored as attributes too (under other names on XFS);
// the ACL check compares them.
void drop_acl_attributes(std::vector<std::string>& names)
{
    std::erase_if(names, [](const std::string& n) { return copyfile::is_acl_attribute(n); });
}

Difference xattrs(const Item& item, const Item& peer, CompareState& state)
{
    std::vector<std::string> names, peer_names;
    if (!copyfile::list_attributes(item_text(item), names))
        return {item, difference_data, KT::format("Xattr content check failed: %d", errno)};
    drop_acl_attributes(names);
    // The first attribute that fails or differs ends the check, so at most one difference comes
    // out of this loop.
    for (const auto& name : names) {
        std::string a, b;
        if (!copyfile::read_attribute(item_text(item), name, a)) {
            compare_trace("data txfm failed '%s': %d", name, errno);
            return {item, difference_data, KT::format("Xattr content check failed: %d", errno)};
        }
        if (!copyfile::read_attribute(item_text(peer), name, b)) {
            if (errno != ENODATA) {
                compare_trace("data txfm failed '%s': %d", name, errno);
                return {item, difference_data, KT::format("Xattr peer content check failed: %d", errno)};
            }
            b.clear();  // missing on the peer: empty content
        }
        // Digests are compared in place of the raw values, which gives the message short printable
        // text even for large or binary attributes.
        const std::string da = crypto::to_hex(crypto::sha1(a.data(), a.size()));
        const std::string db = crypto::to_hex(crypto::sha1(b.data(), b.size()));
        if (da != db) return {item, difference_xattr, KT::format("Xattr '%s' does not match: %s, %s", name, da, db)};
    }
    if (!copyfile::list_attributes(item_text(peer), peer_names)) return {};
    drop_acl_attributes(peer_names);
    // The loop above visits only the item's names, so attributes that the peer alone has are found
    // here. Each one becomes a difference of its own.
    for (const auto& name : peer_names)
        if (std::find(names.begin(), names.end(), name) == names.end())
            state.added.push_back({peer, difference_xattr, KT::format("Xattr '%s' exists in peer only", name)});
    return {};
}

}  // namespace

std::vector<Difference> Compare(const Item& item, const Item& peer, int options)
{
    // With options 0 these two checks are the whole comparison. The order of the list matters, as
    // both can stop the run before a later check reads anything.
    std::vector<Check> checks{existence, type};
    // One bit selects two checks. The compressed-flag bit adds no check by itself and only widens
    // the mask used in flags().
    if (options & compare_links_flags) {
        checks.push_back(link_count);
        checks.push_back(flags);
    }
    if (options & compare_perms) checks.push_back(perms);
    if (options & compare_acl) checks.push_back(acls);
    if (options & compare_dates) {
        // Linux keeps a birth time but lets no one set it, so a copy always
        // has its own: only the modification time can tell a stale copy.
        checks.push_back(modification);
    }
    if (options & compare_data) checks.push_back(data);
    if (options & compare_xattrs) checks.push_back(xattrs);

    CompareState state;
    state.options = options;
    std::vector<Difference> result;
    for (Check check : checks) {
        Difference found = check(item, peer, state);
        // An empty item marks "no difference", so a check that has found something must fill in
        // the item or its finding is lost.
        if (found.item) {
            result.push_back(std::move(found));
        } else {
            for (auto& d : state.added) result.push_back(std::move(d));
            state.added.clear();
        }
        if (state.stop) break;
    }
    return result;
}

}  // namespace KT::FS
