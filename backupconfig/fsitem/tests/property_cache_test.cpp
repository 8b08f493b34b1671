// The shared property cache gives way: it is emptied only when nobody is
// inside, and a failed allocation empties it and switches it off.
#include "backupconfig/fsitem/property_cache.h"

#include "testing/command.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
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

// The handle's reads in each cache mode, seen through a value planted in
// the shared cache: only a read through the cache can answer it.
namespace FS = KT::FS;

struct SharedCacheTest : ::testing::Test {
    void SetUp() override
    {
        FS::detail::property_cache_enabled = true;
        FS::set_cache_mode_limit(3);
        ASSERT_TRUE(PropertyCache::try_clear(cache(), false));
    }
    void TearDown() override
    {
        FS::set_cache_mode_limit(3);
        FS::detail::property_cache_enabled = true;
        PropertyCache::try_clear(cache(), false);
    }
    static PropertyCache& cache() { return FS::detail::shared_property_cache; }
    static FileIdentity identity(const std::string& path)
    {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return {static_cast<std::int32_t>(st.st_dev), st.st_ino};
    }
    // Plants a link count the file does not have into its (current) entry.
    static void plant(const std::string& path, std::uint64_t links)
    {
        auto entry = cache().table.find(identity(path));
        ASSERT_NE(entry, cache().table.end()) << "no entry for " << path;
        entry->second[FS::property_id::hardlink_count] = links;
    }
    static std::uint64_t links(const FS::Item& item, int mode)
    {
        return FS::hardlink_count::from_any(item.getProperty(FS::property_id::hardlink_count, nullptr, mode));
    }
};

TEST_F(SharedCacheTest, EachModeReadsWhereItSaysAndTheLimitCapsIt)
{
    velmora_test::ScratchDir dir("cache-modes");
    const std::string file = dir / "file";
    velmora_test::writeFile(file, "twelve bytes");
    const std::uint64_t real = 1;
    const FS::Item item = FS::Item::make(file);
    // The first read through the cache fills the entry from the file.
    EXPECT_EQ(links(item, 2), real);
    plant(file, 777);

    struct Case {
        int limit, mode;
        bool from_cache;
    } cases[] = {
        {3, 2, true}, {3, 1, false}, {3, 0, false}, {2, 2, true},
        {1, 2, false},  // the limit turns the shared read into the item's own
        {0, 2, false}, {1, 1, false}, {3, 5, true}, {3, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + " mode " + std::to_string(c.mode));
        FS::set_cache_mode_limit(c.limit);
        EXPECT_EQ(FS::cache_mode_limit(), c.limit);
        EXPECT_EQ(links(item, c.mode), c.from_cache ? 777 : real);
        const FS::property_values batch =
            item.getProperties({FS::property_id::hardlink_count, FS::property_id::item_name}, nullptr, c.mode);
        EXPECT_EQ(FS::hardlink_count::from_any(batch.at(FS::property_id::hardlink_count)), c.from_cache ? 777 : real);
        // The name is never cached, so it always comes from the item.
        EXPECT_STREQ(FS::item_name::from_any(batch.at(FS::property_id::item_name)).c_str(), "file");
    }
}

TEST_F(SharedCacheTest, AChangedItemGetsAFreshFillThatEmptiesTheOldEntry)
{
    velmora_test::ScratchDir dir("cache-stale");
    const std::string file = dir / "file";
    velmora_test::writeFile(file, "short");
    const FS::Item item = FS::Item::make(file);
    (void)item.getProperty(FS::property_id::item_size, nullptr, 2);
    // A value no fill brings back: a stale entry must lose it.
    cache().table[identity(file)][FS::property_id::is_extension_hidden] = true;

    velmora_test::writeFile(file, "a good deal longer now");  // a new change time
    const std::uint64_t real = std::filesystem::file_size(file);
    EXPECT_EQ(FS::item_size::from_any(item.getProperty(FS::property_id::item_size, nullptr, 2)).size, real);
    const auto& entry = cache().table.at(identity(file));
    EXPECT_EQ(entry.count(FS::property_id::is_extension_hidden), 0u);
    // The entry's validator is the present change time, read by stat.
    const std::string ctime = velmora_test::command_output("stat -c %Z " + file);
    EXPECT_EQ(FS::metadata_modification_date::from_any(entry.at(FS::property_id::metadata_modification_date)) / 1000000,
              std::stoll(ctime));
}

// Device numbers and inodes are given out again (a volume mounted anew, a
// file made after another was removed): an entry whose change time matches
// by chance still serves only the file it was filled from.
TEST_F(SharedCacheTest, AnEntryOfAnotherFileWithTheSameIdentityIsNotServed)
{
    velmora_test::ScratchDir dir("cache-reused");
    const std::string file = dir / "file";
    velmora_test::writeFile(file, "the file now here");
    const FS::Item item = FS::Item::make(file);
    EXPECT_EQ(links(item, 2), 1u);
    plant(file, 777);
    EXPECT_EQ(links(item, 2), 777u);  // the planted value serves while the stamp holds
    struct Case {
        const char* name;
        FS::property_id id;
        std::any earlier;
    } cases[] = {
        {"another size", FS::property_id::item_size, FS::size_info{5, 8, 512}},
        {"another modification time", FS::property_id::content_modification_date, FS::time_point(1000000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& entry = cache().table.at(identity(file));
        entry[c.id] = c.earlier;  // as the file that had the identity before
        EXPECT_EQ(links(item, 2), 1u);
        // The new fill holds the file's own size again.
        EXPECT_EQ(FS::item_size::from_any(cache().table.at(identity(file)).at(FS::property_id::item_size)).size,
                  std::filesystem::file_size(file));
        plant(file, 777);
    }
}

TEST_F(SharedCacheTest, WhatIsNeverStored)
{
    velmora_test::ScratchDir dir("cache-never");
    const std::string file = dir / "file";
    velmora_test::writeFile(file, "x");
    // A never-cached property makes no entry.
    EXPECT_STREQ(FS::item_name::from_any(FS::Item::make(file).getProperty(FS::property_id::item_name, nullptr, 2)).c_str(),
                 "file");
    EXPECT_TRUE(cache().table.empty());
    // Nor does anything while the fill switch is off; the value still comes.
    FS::detail::property_cache_enabled = false;
    EXPECT_EQ(FS::item_size::from_any(FS::Item::make(file).getProperty(FS::property_id::item_size, nullptr, 2)).size, 1u);
    EXPECT_TRUE(cache().table.empty());
    FS::detail::property_cache_enabled = true;
    // An item without an identity (missing) is never stored, and its error
    // reaches the caller.
    std::shared_ptr<KT::Error> error;
    EXPECT_FALSE(FS::Item::make(dir / "missing").getProperty(FS::property_id::item_size, &error, 2).has_value());
    EXPECT_TRUE(error);
    EXPECT_TRUE(cache().table.empty());
    try {
        cache().invalidate(FileIdentity{0, 5});
        ADD_FAILURE() << "a zero device was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Item ID is invalid. The item has restrictive permissions or was removed from disk before invalidating.");
    }
    EXPECT_THROW(cache().invalidate(FileIdentity{5, 0}), std::runtime_error);
    // A good read reports no error although the prefetch asks for more.
    error.reset();
    EXPECT_TRUE(FS::Item::make(file).getProperty(FS::property_id::hardlink_count, &error, 2).has_value());
    EXPECT_FALSE(error) << error->message.c_str();
}

TEST_F(SharedCacheTest, WritesAndRefreshDropTheEntry)
{
    velmora_test::ScratchDir dir("cache-writes");
    const std::string file = dir / "file";
    velmora_test::writeFile(file, "x");
    const FS::Item item = FS::Item::make(file);
    const auto fill = [&] {
        (void)item.getProperty(FS::property_id::item_size, nullptr, 2);
        ASSERT_EQ(cache().table.count(identity(file)), 1u);
    };
    fill();
    EXPECT_TRUE(item.setProperty(FS::content_modification_date::to_any(1500000000000000), FS::property_id::content_modification_date, nullptr));
    EXPECT_EQ(cache().table.count(identity(file)), 0u);
    EXPECT_EQ(velmora_test::command_output("stat -c %Y " + file), "1500000000\n");

    fill();
    FS::property_values values{{FS::property_id::content_access_date, FS::content_access_date::to_any(1400000000000000)}};
    EXPECT_TRUE(item.setProperties(values, nullptr));
    EXPECT_EQ(cache().table.count(identity(file)), 0u);
    EXPECT_EQ(velmora_test::command_output("stat -c %X " + file), "1400000000\n");

    fill();
    item.refresh();
    EXPECT_EQ(cache().table.count(identity(file)), 0u);
    FS::Item::make(dir / "missing").refresh();  // nothing to drop, nothing thrown

    EXPECT_THROW(item.setProperty(FS::item_size::to_any({1, 1, 1}), FS::property_id::item_size, nullptr),
                 FS::property_readonly_error);
}

TEST(ItemHandleVolumes, MountPointsAreWhatMountpointSays)
{
    velmora_test::ScratchDir dir("mount-points");
    for (const std::string& p : {std::string("/"), std::string("/proc"), std::string("/sys"), dir.path(), dir / "none"}) {
        SCOPED_TRACE(p);
        const bool oracle = std::system(("mountpoint -q " + p).c_str()) == 0;
        EXPECT_EQ(FS::Item::make(p).isMountPoint(), oracle);
    }
}

TEST(ItemHandleVolumes, VolumeIdentifiersWithoutAValidFormNeverCompareEqual)
{
    const FS::VolumeIdentifier real = FS::Item::make("/").volumeIdentifier(0);
    ASSERT_TRUE(real.valid());
    EXPECT_TRUE(real == FS::Item::make("/").volumeIdentifier(2));
    const FS::VolumeIdentifier none, empty{std::shared_ptr<FS::detail::PlatformVolumeIdentifier>()};
    EXPECT_FALSE(real == none);
    EXPECT_FALSE(none == real);
    EXPECT_FALSE(none == none);
    EXPECT_FALSE(empty == real);
    EXPECT_FALSE(real == empty);
    EXPECT_FALSE(empty.valid());

    FS::Item a = FS::Item::make("/"), b = FS::Item::make("/proc");
    a.swap(b);
    EXPECT_STREQ(a.path().c_str(), "/proc");
    EXPECT_STREQ(b.path().c_str(), "/");
}

}  // namespace
