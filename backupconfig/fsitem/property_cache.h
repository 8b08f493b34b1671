// The process-wide cache of item properties that the copy engine's item
// handles read through (cache mode 2 of KT::FS::Item::getProperty): values
// by item identity, served only while the item's change time is the one
// stored with them. A miss reads the whole prefetch set in one batch, so
// later questions about the same file cost one change-time read.
//
//     std::any size = KT::FS::detail::shared_property_cache.get(
//         *item.object(), KT::FS::property_id::item_size, &err);
//
// The cache gives way when memory runs out: a failed allocation first
// empties it (when nobody is inside) and switches it off, then the
// allocation is tried again.
//
//     KT::FS::PropertyCache::try_clear(KT::FS::detail::shared_property_cache, false);
#pragma once

#include "backupconfig/fsitem/item.h"

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <unordered_map>

namespace KT::FS {

namespace detail {
struct file_identity_hash {
    std::size_t operator()(const FileIdentity& id) const noexcept
    {
        return std::hash<std::uint64_t>()(id.inode) ^ (static_cast<std::size_t>(static_cast<std::uint32_t>(id.device)) << 1);
    }
};
}  // namespace detail

struct PropertyCache {
    PropertyCache();

    std::atomic<std::int64_t> busy{0};  // readers inside
    std::shared_timed_mutex mutex;
    std::unordered_map<detail::FileIdentity, property_values, detail::file_identity_hash> table;

    // One value through the cache; never-cached ids come from the item.
    std::any get(detail::Item& item, property_id which, error_slot error);
    // Several values through the cache. Ids that neither the entry nor the
    // item supplied are absent; the error slot is filled only then.
    property_values getProperties(detail::Item& item, const property_set& which, error_slot error);
    // Drops the entry of an identity. A zero device or inode throws
    // std::runtime_error (no entry is ever made for one).
    void invalidate(const detail::FileIdentity& id);

    // Empties the table unless someone is inside or holds the lock (it never
    // waits); with `disable`, switches the cache off first. True when the
    // table was emptied.
    static bool try_clear(PropertyCache& cache, bool disable);
};

namespace detail {

extern PropertyCache shared_property_cache;
// While false, the reader makes no new entries.
extern std::atomic<bool> property_cache_enabled;

// Properties always read from the item itself: null, name, access date,
// change time, free volume space, parent, and the localized texts.
const property_set& uncached_properties();
// What a miss reads in one batch: every property 0..36 that is cached,
// less those the Linux layer never answers (they would only fail).
const property_set& prefetch_properties();

// The handler that a failed allocation calls: it puts back the handler it
// replaced, then empties and switches off the shared cache. Installed when
// the program starts.
void out_of_memory_handler();
void install_out_of_memory_handler();

}  // namespace detail
}  // namespace KT::FS
