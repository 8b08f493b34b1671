// The process-wide cache of item properties that the copy engine's item
// handles read through: values by item identity, served only while the
// item's change time is the one stored with them (the reader's rule).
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

// The handler that a failed allocation calls: it puts back the handler it
// replaced, then empties and switches off the shared cache. Installed when
// the program starts.
void out_of_memory_handler();
void install_out_of_memory_handler();

}  // namespace detail
}  // namespace KT::FS
