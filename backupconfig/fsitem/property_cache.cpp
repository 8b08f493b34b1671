#include "backupconfig/fsitem/property_cache.h"

#include <mutex>
#include <new>

namespace KT::FS {

PropertyCache::PropertyCache() { table.max_load_factor(1.0f); }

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
