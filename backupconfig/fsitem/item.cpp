/*
 * Two layers answer for one file-system item: an object that owns the path and talks to the
 * system, and a handle that shares that object and picks the cache a read goes through. A read on
 * the handle is first capped to a cache mode, then goes to the object or to the process-wide
 * shared cache. Writes go to the object, after which the handle drops cached values so that later
 * reads see the new state. Batch calls gather failures by property and hand them back in one
 * error.
 */
#include "backupconfig/fsitem/item.h"

#include "backupconfig/fsitem/property_cache.h"

#include "trace/global.h"
#include "trace/logger.h"
#include "base/filesystem.h"

#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <cerrno>
#include <stdexcept>
#include <thread>
#include <vector>

namespace KT::FS::detail {

Item::~Item() = default;

void trace_long_path(const path& p)
{
    if (auto log = KT::trace::global_logger()) log->write(KT::trace::subsystems::fs, 0, 2, "Long path: '%s'", p);
}

path Item::resolvePath() { throw std::runtime_error("FS::Item empty path!"); }

// A double check around a spin lock. resolvePath() runs between the two locked parts, so a slow or
// throwing one never holds the lock. Two threads may both resolve; the second test keeps the first
// result. A path that is not empty is not assigned again here, which is why the reference stays
// usable after the lock is released.
const path& Item::itemPath()
{
    while (lock_.test_and_set(std::memory_order_acquire))
        std::this_thread::yield();
    const bool known = !path_.empty();
    lock_.clear(std::memory_order_release);
    if (known)
        return path_;
    path resolved = resolvePath();
    while (lock_.test_and_set(std::memory_order_acquire))
        std::this_thread::yield();
    if (path_.empty())
        path_ = std::move(resolved);
    lock_.clear(std::memory_order_release);
    return path_;
}

namespace {

FileIdentity lstat_identity(const path& p)
{
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return {};
    return {static_cast<std::int32_t>(st.st_dev), st.st_ino};
}

// A copy of the error with the item's path under "kt.error.suberr" (a key
// already there is kept).
std::shared_ptr<KT::Error> with_item(const std::shared_ptr<KT::Error>& error, const path& item)
{
    auto copy = std::make_shared<KT::Error>(*error);
    copy->user_info.emplace(KT::suberror_key, *make_property_error(item));
    return copy;
}

template <class... Args>
void trace(std::uint8_t level, const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger())
        log->write(KT::trace::subsystems::fs, 0, level, format, args...);
}

}  // namespace

std::any Item::getProperty(property_id which, error_slot error) { return property(which).get(itemPath(), error); }

property_values Item::getProperties(const property_set& which, error_slot error)
{
    property_values values;
    values.max_load_factor(1.0f);
    values.reserve(which.size());
    if (!exists()) {
        if (error)
            *error = with_item(KT::posix_error(ENOENT), itemPath());
        return values;
    }
    property_errors failures;
    failures.max_load_factor(1.0f);
    for (property_id id : which) {
        std::shared_ptr<KT::Error> local;
        std::any value = getProperty(id, &local);
        if (value.has_value()) {
            values.emplace(id, std::move(value));
        } else if (local) {
            failures.emplace(id, *local);
            trace(1, "getProperty:%d '%s' failed: %s:%d", static_cast<int>(id), itemPath(), local->domain,
                  static_cast<int>(local->code));
        }
    }
    // Too few values make the summary error, even if no getter reported one. With 3 ids, 2 values
    // and no error for the third, it is the plain not-implemented error; otherwise it also lists
    // the failures by id.
    if (error && values.size() < which.size()) {
        auto summary = std::make_shared<KT::Error>(*not_implemented_error());
        if (!failures.empty()) {
            summary->user_info.emplace(unset_pids_key, std::move(failures));
            summary->user_info.emplace(KT::suberror_key, *make_property_error(itemPath()));
        }
        *error = std::move(summary);
    }
    return values;
}

// Success is judged by the error slot that the property's setter fills. A setter reporting
// not_implemented_code still gives true, but with the error passed on, so a caller that must know
// whether the value was stored has to look at both.
bool Item::setProperty(const std::any& value, property_id which, error_slot error)
{
    if (!value.has_value()) {
        if (error)
            *error = with_item(empty_value_error(), itemPath());
        trace(2, "setProperty:%d '%s' empty value", static_cast<int>(which), itemPath());
        return false;
    }
    std::shared_ptr<KT::Error> local;
    property(which).set(itemPath(), value, &local);
    if (!local)
        return true;
    if (error)
        *error = with_item(local, itemPath());
    if (local->code == not_implemented_code)
        return true;
    trace(1, "setProperty:%d '%s' failed: %s:%d", static_cast<int>(which), itemPath(), local->domain,
          static_cast<int>(local->code));
    return false;
}

// The result is false when the item is missing or a failure is a hard one. Properties that are
// merely not implemented leave it true, while `error` still lists them.
bool Item::setProperties(const property_values& values, error_slot error)
{
    if (!exists()) {
        if (error)
            *error = with_item(KT::posix_error(ENOENT), itemPath());
        return false;
    }
    std::vector<property_id> order;
    // Single flags covered by the flag word are not written on their own, so the word decides when
    // a batch holds both.
    property_set skip;
    for (const auto& [id, value] : values) {
        order.push_back(id);
        // The flag word carries the three single flags.
        if (id == property_id::attribute_flags)
            skip.insert({property_id::is_immutable, property_id::is_system_immutable, property_id::is_hidden});
    }
    // Higher rank is written first; ids of equal rank keep the order in which the map gave them.
    std::stable_sort(order.begin(), order.end(), [](property_id a, property_id b) {
        return property(a).descriptor().rank > property(b).descriptor().rank;
    });
    bool failed = false;
    property_errors failures;
    failures.max_load_factor(1.0f);
    for (property_id id : order) {
        if (property(id).descriptor().read_only)
            throw property_readonly_error(id);
        if (skip.count(id))
            continue;
        std::shared_ptr<KT::Error> local;
        const bool ok = setProperty(values.at(id), id, &local);
        if (!ok) {
            // A failure without an error object counts as hard, because nothing says it was merely
            // unsupported.
            const bool hard = !local || local->code != not_implemented_code;
            if (local)
                failures.emplace(id, *local);
            if (hard)
                failed = true;
            trace(hard ? 1 : 2, "setProperty:%d '%s' failed: %s:%d", static_cast<int>(id), itemPath(),
                  local ? local->domain : std::string(), local ? static_cast<int>(local->code) : 0);
        } else if (local) {
            failures.emplace(id, *local);
            trace(2, "setProperty:%d '%s' failed: %s:%d", static_cast<int>(id), itemPath(), local->domain,
                  static_cast<int>(local->code));
        }
    }
    if (error && !failures.empty()) {
        auto batch = std::make_shared<KT::Error>(fs_error_domain, not_implemented_code,
                                                 kestrune::u8string("One or more property changes failed."));
        batch->user_info.emplace(unset_pids_key, std::move(failures));
        batch->user_info.emplace(KT::suberror_key, *make_property_error(itemPath()));
        *error = std::move(batch);
    }
    return !failed;
}

FileIdentity POSIX::identity() const { return lstat_identity(const_cast<POSIX*>(this)->itemPath()); }

// Device and inode decide while this item can be reached, so two hard links to one file compare
// equal. An unreachable other item has {0, 0}, which cannot match. When this item is gone, the
// path text decides.
int POSIX::compare(Item& other)
{
    const FileIdentity mine = lstat_identity(itemPath());
    if (mine.device != 0) {
        const FileIdentity theirs = lstat_identity(other.itemPath());
        return mine == theirs ? 0 : -1;
    }
    return itemPath().native().compare(other.itemPath().native(), 0) == 0 ? 0 : -1;
}

// lstat lets a symbolic link count as existing even when its target is gone.
bool POSIX::exists()
{
    struct stat st {};
    return ::lstat(itemPath().c_str(), &st) == 0;
}

}  // namespace KT::FS::detail

namespace KT::FS {

namespace {
// With the limit at 3, a request of 2 stays 2 and one of 7 becomes 3, then 2 by the clamp. With
// the limit at 1, a request of 2 becomes 1. Negative requests give 0.
std::atomic<int> mode_limit{3};

// The smaller of the request and the limit, as one of the three modes.
int effective_mode(int requested) { return std::clamp(std::min(requested, mode_limit.load()), 0, 2); }
}  // namespace

int cache_mode_limit() { return mode_limit.load(); }
void set_cache_mode_limit(int limit) { mode_limit.store(limit); }

// A reload forgets just this property before reading, where the batch form below forgets the
// item's whole cache.
std::any Item::getProperty(property_id which, error_slot error, int mode) const
{
    switch (effective_mode(mode)) {
    case cache_item: return object_->getProperty(which, error);
    case cache_shared: return detail::shared_property_cache.get(*object_, which, error);
    default:
        object_->clearCachedProperty(which);
        return object_->getProperty(which, error);
    }
}

property_values Item::getProperties(const property_set& which, error_slot error, int mode) const
{
    switch (effective_mode(mode)) {
    case cache_item: return object_->getProperties(which, error);
    case cache_shared: return detail::shared_property_cache.getProperties(*object_, which, error);
    default:
        object_->clearPropertyCache();
        return object_->getProperties(which, error);
    }
}

// The item's own cache and the shared one are separate, so both are cleared. The shared entry is
// found by device and inode, looked up afresh here.
void Item::refresh() const
{
    object_->clearPropertyCache();
    // An item without an identity (gone, or not reachable) has no entry:
    // none is ever made for it.
    const detail::FileIdentity id = object_->identity();
    if (id.device != 0 && id.inode != 0) detail::shared_property_cache.invalidate(id);
}

// The read-only test sits here because the object's single write does not make it. A failed write
// leaves the caches alone, unlike a failed batch.
bool Item::setProperty(const std::any& value, property_id which, error_slot error) const
{
    if (property(which).descriptor().read_only) throw property_readonly_error(which);
    const bool ok = object_->setProperty(value, which, error);
    if (ok) refresh();
    return ok;
}

bool Item::setProperties(const property_values& values, error_slot error) const
{
    const bool ok = object_->setProperties(values, error);
    // A batch that failed may still have set some values: what was cached
    // is forgotten either way.
    refresh();
    return ok;
}

bool Item::isDirectory(int mode) const { return is_directory::from_any(getProperty(property_id::is_directory, nullptr, mode)); }
bool Item::isVolume(int mode) const { return is_volume::from_any(getProperty(property_id::is_volume, nullptr, mode)); }
bool Item::isMountTrigger(int shared) const
{
    return is_mount_trigger::from_any(
        getProperty(property_id::is_mount_trigger, nullptr, shared ? cache_shared : cache_reload));
}
VolumeIdentifier Item::volumeIdentifier(int mode) const
{
    return volume_identifier::from_any(getProperty(property_id::volume_identifier, nullptr, mode));
}
// The volume answer may come from the shared cache; the mount trigger is read afresh, and only if
// the first answer was no.
bool Item::isMountPoint() const { return isVolume(cache_shared) || isMountTrigger(0); }

Item Item::make(const item_path& p, int canonical)
{
    if (p.empty()) throw std::invalid_argument("path is empty.");
    if (p.native().size() >= 1024) detail::trace_long_path(p);
    if (!canonical) return make(p);
    std::error_code ec;
    std::error_code cwd_ec;
    const item_path base = kestrune::filesystem::v1::current_path(cwd_ec);
    return Item(std::make_shared<detail::POSIX>(kestrune::filesystem::v1::canonical(p, base, ec), true));
}

Item Item::canonical() const
{
    if (object_->canonical()) return *this;
    return make(path(), 1);
}

Item Item::parentItem() const
{
    item_path parent = path().parent_path();
    if (parent.empty()) parent = path().root_path();
    return Item(std::make_shared<detail::POSIX>(parent));
}

int Item::compare(const Item& other) const
{
    if (!other) return -1;
    return object_->compare(*other.object_);
}

// The volumes are compared first, then the path text. Both paths are made canonical because a text
// comparison cannot see through links or "..".
bool Item::isSameVolume(const Item& folder) const
{
    if (!folder || !folder.isDirectory(cache_shared))
        return false;
    const Item a = make(path(), 1), b = make(folder.path(), 1);
    const auto volume_of = [](const Item& i) { return i.volumeIdentifier(cache_shared); };
    const VolumeIdentifier vb = volume_of(b);
    VolumeIdentifier va = volume_of(a);
    // An item whose volume cannot be told borrows its parent's. If that is unknown too, the volume
    // test is passed over and the paths decide alone.
    if (!va.valid()) va = volume_of(a.parentItem());
    if (va.valid() && !(va == vb)) return false;
    const std::string pa = a.path().c_str(), pb = b.path().c_str();
    // The separator keeps names apart: for folder "/srv/data", "/srv/data/x" matches, but
    // "/srv/database" and "/srv/data" itself do not. The root already ends in a slash, and the
    // length test keeps "/" from lying inside itself.
    if (!pb.empty() && pb.back() == '/') return pa.rfind(pb, 0) == 0 && pa.size() > pb.size();
    return pa.rfind(pb + "/", 0) == 0;
}

// Asks the object directly, so neither the mode limit nor the shared cache takes part. The type
// test keeps any_cast from throwing: a box that is not a bool gives false.
bool property_flag(const Item& item, property_id which)
{
    if (!item)
        return false;
    std::shared_ptr<KT::Error> ignored;
    const std::any box = item.object()->getProperty(which, &ignored);
    if (!box.has_value() || box.type() != typeid(bool))
        return false;
    return std::any_cast<bool>(box);
}

}  // namespace KT::FS
