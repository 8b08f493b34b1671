#include "backupconfig/fsitem/property_cache.h"

#include <mutex>
#include <new>
#include <stdexcept>

namespace KT::FS {

namespace {

// Counts a user of the cache for as long as it holds the lock, so that
// try_clear never empties the table under it.
struct Inside {
    explicit Inside(PropertyCache& cache) : cache_(cache) { ++cache_.busy; }
    ~Inside() { --cache_.busy; }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    PropertyCache& cache_;
};

bool is_uncached(property_id id) { return detail::uncached_properties().count(id) != 0; }

// What must be unchanged for an entry to serve an item: its change time,
// and its size and modification time as well, because a device number and
// an inode are given out again (a volume mounted anew, a file made after
// one was removed) and a change time alone may then match by chance.
property_values stamp_of(detail::Item& item)
{
    static const property_set stamp_ids{property_id::metadata_modification_date,
                                        property_id::content_modification_date, property_id::item_size};
    return item.getProperties(stamp_ids, nullptr);
}

bool same_value(property_id id, const std::any& a, const std::any& b)
{
    if (!a.has_value() || !b.has_value()) return a.has_value() == b.has_value();
    if (id == property_id::item_size) return std::any_cast<size_info>(a).size == std::any_cast<size_info>(b).size;
    return std::any_cast<time_point>(a) == std::any_cast<time_point>(b);
}

// An entry serves while every part of the item's present stamp is the one
// stored in it; without a change time nothing is served.
bool current(const property_values& entry, const property_values& stamp)
{
    if (!stamp.count(property_id::metadata_modification_date)) return false;
    for (const auto& [id, value] : stamp) {
        const auto stored = entry.find(id);
        if (stored == entry.end() || !same_value(id, stored->second, value)) return false;
    }
    return true;
}

bool has_change_time(const property_values& stamp) { return stamp.count(property_id::metadata_modification_date) != 0; }

}  // namespace

PropertyCache::PropertyCache() { table.max_load_factor(1.0f); }

std::any PropertyCache::get(detail::Item& item, property_id which, error_slot error)
{
    if (is_uncached(which)) return item.getProperty(which, error);
    property_values found = getProperties(item, property_set{which}, error);
    const auto value = found.find(which);
    return value == found.end() ? std::any() : std::move(value->second);
}

property_values PropertyCache::getProperties(detail::Item& item, const property_set& which, error_slot error)
{
    property_values result;
    property_set missing;
    const property_values now = stamp_of(item);
    bool was_current = false;
    if (has_change_time(now)) {
        const detail::FileIdentity id = item.identity();
        std::shared_lock lock(mutex);
        Inside inside(*this);
        const auto entry = table.find(id);
        if (entry != table.end() && current(entry->second, now)) {
            was_current = true;
            for (property_id p : which) {
                if (p == property_id::metadata_modification_date) {
                    result.emplace(p, now.at(p));
                    continue;
                }
                const auto value = entry->second.find(p);
                if (is_uncached(p) || value == entry->second.end())
                    missing.insert(p);
                else
                    result.emplace(p, value->second);
            }
        }
    }
    if (was_current && missing.empty()) return result;
    if (!was_current) {
        result.clear();
        missing = which;
        missing.insert(detail::prefetch_properties().begin(), detail::prefetch_properties().end());
    }

    // The item is read without the lock held; the entry is checked again
    // against a second reading of the change time before it is filled.
    std::shared_ptr<KT::Error> failure;
    property_values fetched = item.getProperties(missing, &failure);
    if (!fetched.empty() && detail::property_cache_enabled.load()) {
        property_values keep;
        for (const auto& [p, value] : fetched)
            if (!is_uncached(p)) keep.emplace(p, value);
        if (!keep.empty()) {
            const property_values then = stamp_of(item);
            const detail::FileIdentity id = item.identity();
            std::unique_lock lock(mutex);
            Inside inside(*this);
            auto entry = table.find(id);
            if (entry != table.end() && !current(entry->second, then)) entry->second.clear();
            // Without a change time nothing could validate the values later.
            if (has_change_time(then)) {
                if (entry == table.end() && id.device != 0 && id.inode != 0)
                    entry = table.emplace(id, property_values{}).first;
                if (entry != table.end()) {
                    for (auto& [p, value] : keep) entry->second[p] = value;
                    for (const auto& [p, value] : then) entry->second[p] = value;
                }
            }
        }
    }
    bool all = true;
    for (property_id p : which) {
        auto value = fetched.find(p);
        if (value != fetched.end())
            result[p] = std::move(value->second);
        else if (!result.count(p))
            all = false;
    }
    // Only a failure of what the caller asked for is the caller's.
    if (!all && error && failure) *error = std::move(failure);
    return result;
}

void PropertyCache::invalidate(const detail::FileIdentity& id)
{
    if (id.device == 0 || id.inode == 0)
        throw std::runtime_error(
            "Item ID is invalid. The item has restrictive permissions or was removed from disk before invalidating.");
    std::unique_lock lock(mutex);
    Inside inside(*this);
    table.erase(id);
}

bool PropertyCache::try_clear(PropertyCache& cache, bool disable)
{
    if (disable)
        detail::property_cache_enabled.store(false);
    if (cache.busy.load() != 0)
        return false;
    std::unique_lock lock(cache.mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    decltype(cache.table) old;
    old.max_load_factor(1.0f);
    ++cache.busy;
    cache.table.swap(old);
    --cache.busy;
    lock.unlock();
    // `old` goes here, outside the lock.
    return true;
}

namespace detail {

PropertyCache shared_property_cache;
std::atomic<bool> property_cache_enabled{true};

const property_set& uncached_properties()
{
    static const property_set set = [] {
        property_set s{property_id::null_property,   property_id::item_name,
                       property_id::content_access_date, property_id::metadata_modification_date,
                       property_id::volume_size_free, property_id::parent_directory_path,
                       property_id::localized_name,   property_id::uniform_type_identifier,
                       property_id::localized_type_description};
        s.max_load_factor(1.0f);
        return s;
    }();
    return set;
}

const property_set& prefetch_properties()
{
    static const property_set set = [] {
        property_set s;
        s.max_load_factor(1.0f);
        for (int id = 0; id < static_cast<int>(property_id::null_property); ++id) {
            const auto p = static_cast<property_id>(id);
            if (p == property_id::is_extension_hidden || p == property_id::volume_is_casesensitive) continue;
            if (!uncached_properties().count(p)) s.insert(p);
        }
        return s;
    }();
    return set;
}

namespace {
std::atomic<std::new_handler> previous_handler{nullptr};
}  // namespace

void out_of_memory_handler()
{
    std::set_new_handler(previous_handler.load());
    PropertyCache::try_clear(shared_property_cache, true);
}

void install_out_of_memory_handler()
{
    const std::new_handler previous = std::set_new_handler(&out_of_memory_handler);
    if (previous != &out_of_memory_handler)
        previous_handler.store(previous);
}

namespace {
// Installed at program start, with the cache it protects.
const bool handler_installed = (install_out_of_memory_handler(), true);
}  // namespace

}  // namespace detail
}  // namespace KT::FS
