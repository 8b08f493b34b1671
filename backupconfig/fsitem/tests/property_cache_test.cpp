// The shared property cache gives way: it is emptied only when nobody is
// inside, and a failed allocation empties it and switches it off.
#include "backupconfig/fsitem/property_cache.h"

#include <gtest/gtest.h>

#include <new>
#include <thread>

namespace {

using KT::FS::PropertyCache;
using KT::FS::detail::FileIdentity;

void fill(PropertyCache& cache)
{
    cache.table[FileIdentity{1, 2}][KT::FS::property_id::item_size] = KT::FS::size_info{1, 1, 512};
    cache.table[FileIdentity{1, 3}];
}

TEST(PropertyCache, ClearsOnlyWhenNobodyIsInside)
{
    PropertyCache cache;
    fill(cache);
    KT::FS::detail::property_cache_enabled = true;

    cache.busy = 1;
    EXPECT_FALSE(PropertyCache::try_clear(cache, false));
    EXPECT_EQ(cache.table.size(), 2u);
    cache.busy = 0;

    // A reader holding the shared lock on another thread.
    std::shared_lock reader(cache.mutex);
    bool cleared = true;
    std::thread([&] { cleared = PropertyCache::try_clear(cache, true); }).join();
    EXPECT_FALSE(cleared);
    EXPECT_EQ(cache.table.size(), 2u);
    EXPECT_FALSE(KT::FS::detail::property_cache_enabled);  // switched off all the same
    reader.unlock();

    EXPECT_TRUE(PropertyCache::try_clear(cache, false));
    EXPECT_TRUE(cache.table.empty());
    EXPECT_EQ(cache.busy, 0);
    KT::FS::detail::property_cache_enabled = true;
}

bool sentinel_called = false;
void sentinel_handler() { sentinel_called = true; }

TEST(PropertyCache, AFailedAllocationEmptiesAndSwitchesOffTheSharedCache)
{
    // The handler is in place from the start of the program.
    EXPECT_EQ(std::get_new_handler(), &KT::FS::detail::out_of_memory_handler);
    std::set_new_handler(&sentinel_handler);
    KT::FS::detail::install_out_of_memory_handler();
    fill(KT::FS::detail::shared_property_cache);
    KT::FS::detail::property_cache_enabled = true;

    std::get_new_handler()();  // what operator new does when memory runs out
    EXPECT_TRUE(KT::FS::detail::shared_property_cache.table.empty());
    EXPECT_FALSE(KT::FS::detail::property_cache_enabled);
    // The next failure goes to the handler that was there before.
    EXPECT_EQ(std::get_new_handler(), &sentinel_handler);
    EXPECT_FALSE(sentinel_called);

    KT::FS::detail::property_cache_enabled = true;
    std::set_new_handler(nullptr);
    KT::FS::detail::install_out_of_memory_handler();
}

TEST(PropertyCache, UncachedPropertiesAreTheOnesThatChangeWithoutAChangeTime)
{
    const auto& set = KT::FS::detail::uncached_properties();
    for (int id : {37, 1, 17, 19, 27, 23, 33, 34, 35})
        EXPECT_EQ(set.count(static_cast<KT::FS::property_id>(id)), 1u) << id;
    EXPECT_EQ(set.size(), 9u);
}

}  // namespace
