// The skip list, its level generator, and the extent and free maps built
// on it, driven through tables of edits and checked against a plain model
// of the blocks (one owner per block) kept beside them.
#include "vldefrag/HFSPlus/hfsplus_extent_map.h"
#include "vldefrag/HFSPlus/hfsplus_free_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

using namespace vldefrag;

namespace {

// Order and lookup depend on the key alone; the tag tells apart records whose keys are equal.
struct rec {
    std::uint32_t key;
    std::uint32_t tag;
};

int compare_key(const void* a, const void* b)
{
    const auto ka = static_cast<const rec*>(a)->key, kb = static_cast<const rec*>(b)->key;
    // Compared rather than subtracted: the keys are unsigned, so 1 - 2 would wrap to a huge value
    // instead of giving a negative result.
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

// The sign says where the record lies relative to the wanted key, negative when it comes before
// it. The record is the first argument and the bare key the second, so swapping them would reverse
// the search.
int search_key(const void* record, const void* value)
{
    const auto k = static_cast<const rec*>(record)->key, want = *static_cast<const std::uint32_t*>(value);
    return k < want ? -1 : k == want ? 0 : 1;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> contents(const skiplist* list)
{
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (void* r = skiplist_first(list); r; r = skiplist_next(list, r))
        out.push_back({static_cast<rec*>(r)->key, static_cast<rec*>(r)->tag});
    return out;
}

// The key has to be filled in before the insert, because the insert places the record by comparing
// it. The returned pointer is the handle that later deletes exactly this record.
rec* add(skiplist* list, std::uint32_t key, std::uint32_t tag)
{
    auto* r = static_cast<rec*>(skiplist_new_node(list));
    r->key = key;
    r->tag = tag;
    skiplist_insert(list, r);
    return r;
}

r250 seeded(std::uint32_t seed)
{
    r250 generator;
    r250_init(&generator, seed);
    return generator;
}

} // namespace

TEST(SkipList, KeepsOrderAndFindsKeysWhateverTheInsertionOrder)
{
    // Declared before the lists, so it is destroyed after them; each list is given its address,
    // not a copy.
    r250 gen = seeded(12345);
    // A maximum of 1 reduces the structure to a plain linked list, which is why every node must
    // then report level 0.
    for (int max_level : {1, 6, 12}) {
        skiplist_ptr owner(skiplist_create(max_level, sizeof(rec), compare_key, &gen));
        skiplist* list = owner.get();
        EXPECT_EQ(skiplist_first(list), nullptr);
        const std::uint32_t none = 5;
        EXPECT_EQ(skiplist_search(list, search_key, &none), nullptr);
        std::vector<std::uint32_t> keys(300);
        // Keys run from 1000 down to 103 in steps of 3, so they are distinct and the value 1
        // looked up later is absent. The first 150 go in strictly descending, each at the front;
        // the shuffled rest lands in arbitrary places.
        for (std::uint32_t i = 0; i < keys.size(); ++i) keys[i] = 1000 - 3 * i;  // descending
        std::shuffle(keys.begin() + 150, keys.end(), std::mt19937(7));
        for (std::uint32_t k : keys) add(list, k, k * 2);
        auto got = contents(list);
        ASSERT_EQ(got.size(), keys.size());
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << max_level;
        for (std::uint32_t k : keys) {
            auto* r = static_cast<rec*>(skiplist_search(list, search_key, &k));
            ASSERT_NE(r, nullptr) << k;
            EXPECT_EQ(r->tag, k * 2);
            if (max_level == 1) {
                EXPECT_EQ(skiplist_node_level(list, r), 0);
            }
        }
        const std::uint32_t missing = 1;
        EXPECT_EQ(skiplist_search(list, search_key, &missing), nullptr);
        // Deleting everything brings the list back to one level.
        while (void* r = skiplist_first(list)) {
            // Deleting only unlinks the record; its memory is released by the separate call after
            // it. The loop asks for the first record afresh each time because a freed record
            // cannot be stepped from.
            EXPECT_TRUE(skiplist_delete(list, r));
            skiplist_free_node(list, r);
        }
        EXPECT_EQ(skiplist_top_level(list), 0);
        EXPECT_EQ(skiplist_first(list), nullptr);
    }
}

// Records that compare equal: the later one comes first, and removing a
// record unlinks that record's node, never an equal neighbour.
TEST(SkipList, EqualKeysRemoveTheNodeAskedFor)
{
    r250 gen = seeded(99);
    skiplist_ptr owner(skiplist_create(12, sizeof(rec), compare_key, &gen));
    skiplist* list = owner.get();
    std::vector<rec*> same;
    for (std::uint32_t tag = 1; tag <= 40; ++tag) {
        add(list, 10, 100 + tag);
        same.push_back(add(list, 20, tag));
        add(list, 30, 200 + tag);
    }
    ASSERT_EQ(static_cast<rec*>(skiplist_first(list))->tag, 140u);  // the last key-10 record inserted
    // Remove the key-20 records in an order unrelated to their places.
    std::vector<int> order(same.size());
    // 17 and 40 share no factor, so the products modulo 40 visit each index exactly once: 0, 17,
    // 34, 11, 28 and so on.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>((i * 17) % order.size());
    std::vector<std::uint32_t> left;
    for (rec* r : same) left.push_back(r->tag);
    for (int i : order) {
        rec* r = same[static_cast<std::size_t>(i)];
        // Copied now because the record is freed before the tag is last used.
        const std::uint32_t tag = r->tag;
        ASSERT_TRUE(skiplist_delete(list, r)) << tag;
        skiplist_free_node(list, r);
        left.erase(std::find(left.begin(), left.end(), tag));
        std::vector<std::uint32_t> seen;
        for (auto [k, t] : contents(list))
            if (k == 20) seen.push_back(t);
        // What is left is kept in insertion order, while the list puts later equals first, hence
        // the reversal. After tag 1 is removed, the list must show 40 down to 2.
        std::vector<std::uint32_t> expected(left.rbegin(), left.rend());
        ASSERT_EQ(seen, expected) << "after removing " << tag;
    }
    // This record was never part of the list and no key-20 record remains, so the delete must
    // report failure and leave the 40 records of key 10 and 40 of key 30 alone.
    rec stray{20, 0};
    EXPECT_FALSE(skiplist_delete(list, &stray));
    EXPECT_EQ(contents(list).size(), 80u);
}

TEST(R250, SameSeedSameSequenceAndLevelsHalveEachStep)
{
    r250 a = seeded(4242), b = seeded(4242), c = seeded(4243);
    bool differs = false;
    for (int i = 0; i < 1000; ++i) {
        const std::uint32_t x = r250_next(&a);
        EXPECT_EQ(x, r250_next(&b));
        // The third generator advances only until the first difference, since the short circuit
        // skips its call afterwards.
        differs = differs || x != r250_next(&c);
    }
    EXPECT_TRUE(differs);
    skiplist_ptr owner(skiplist_create(12, sizeof(rec), compare_key, &a));
    skiplist* list = owner.get();
    std::map<int, int> levels;
    const int n = 200000;
    for (int i = 0; i < n; ++i) {
        // The level is fixed when the node is created, so it can be counted without inserting, and
        // the node can be freed without a delete.
        void* r = skiplist_new_node(list);
        ++levels[skiplist_node_level(list, r)];
        skiplist_free_node(list, r);
    }
    // The expected counts are 100000, 50000 and 25000, each allowed to be off by 4000. That is
    // many standard deviations, so a fair generator passes with any seed.
    EXPECT_NEAR(levels[0], n / 2, n / 50);
    EXPECT_NEAR(levels[1], n / 4, n / 50);
    EXPECT_NEAR(levels[2], n / 8, n / 50);
    EXPECT_LT(levels.rbegin()->first, 12);
}

// --- extent map ---------------------------------------------------------------

namespace {

constexpr std::uint32_t kAlloc = extent_info(kExtentAllocated, 0);
constexpr std::uint32_t kImm = extent_info(kExtentImmutable, 0);

// A flat copy of one map entry, with equality and printing so that whole vectors can be compared
// and shown on failure.
struct entry_view {
    std::uint32_t start, length, cnid, info;
    bool operator==(const entry_view& o) const
    {
        return start == o.start && length == o.length && cnid == o.cnid && info == o.info;
    }
};
std::ostream& operator<<(std::ostream& os, const entry_view& e)
{
    return os << "{" << e.start << "+" << e.length << " cnid " << e.cnid << " info " << std::hex << e.info << std::dec
              << "}";
}

std::vector<entry_view> entries(const HFSPlusExtentMap& map)
{
    std::vector<entry_view> out;
    std::uint32_t length = 0;
    // An entry's length comes back through the out parameter at each step of the walk, so it must
    // be read before the next step overwrites it.
    for (auto* e = map.firstEntry(&length); e; e = map.nextEntry(e, &length))
        out.push_back({e->startBlock, length, e->cnid, e->info});
    return out;
}

// A block-by-block model: owner (cnid, info) of every block of the window.
struct model {
    std::uint32_t start, end;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> owner;
    model(std::uint32_t s, std::uint32_t e) : start(s), end(e), owner(e - s, {0, kFreeInfo}) {}
    // Rebuilds the entry list from single blocks by growing the last run while the owner stays the
    // same. With only blocks 10 to 14 owned by cnid 20 in a window of 64, it gives 0+10 free, 10+5
    // and 15+49 free.
    std::vector<entry_view> runs() const
    {
        std::vector<entry_view> out;
        for (std::uint32_t b = start; b < end; ++b) {
            auto o = owner[b - start];
            if (!out.empty() && out.back().cnid == o.first && out.back().info == o.second &&
                (o.second == kFreeInfo || out.back().start + out.back().length == b))
                ++out.back().length;
            else
                out.push_back({b, 1, o.first, o.second});
        }
        return out;
    }
};

// The map's entries with adjacent entries of one owner joined (the map
// does not join allocated entries on insertion).
std::vector<entry_view> joined(const std::vector<entry_view>& in)
{
    // Starts are not checked for adjacency here; a gap between two entries of one owner would give
    // a joined length shorter than the model's, and the comparison would fail.
    std::vector<entry_view> out;
    for (const auto& e : in) {
        if (!out.empty() && out.back().cnid == e.cnid && out.back().info == e.info) out.back().length += e.length;
        else out.push_back(e);
    }
    return out;
}

} // namespace

TEST(ExtentMap, EditsAgreeWithABlockModelAndKeepTheCounters)
{
    struct edit {
        char op;  // i insert, d delete
        std::uint32_t block, count, cnid, info;
        bool ok;
    };
    const std::vector<edit> edits = {
        {'i', 10, 5, 20, kAlloc, true},     // free, allocated, free
        {'i', 0, 3, 0, kImm, true},         // at the window's front
        {'i', 12, 2, 21, kAlloc, false},    // overlaps cnid 20
        {'i', 15, 5, 21, extent_info(kExtentAllocated, 0xFF), true},  // right after: separate entry
        {'d', 11, 2, 0, 0, true},           // middle of cnid 20: allocated, free, allocated
        {'i', 11, 1, 22, kAlloc, true},
        {'d', 13, 4, 0, 0, true},           // across two owners
        {'d', 0, 64, 0, 0, true},           // everything: one free entry again
        {'i', 60, 10, 30, kAlloc, true},    // runs past the end: clipped
        {'i', 0, 0, 30, kAlloc, true},      // nothing
        {'i', 63, 1, 31, kAlloc, false},    // taken by cnid 30
        {'d', 62, 1, 0, 0, true},
        {'i', 62, 1, 31, kAlloc, true},
    };
    HFSPlusExtentMap map(0, 64);
    model m(0, 64);
    std::uint32_t data_total = 0;
    for (std::size_t i = 0; i < edits.size(); ++i) {
        const edit& e = edits[i];
        VLDefragError error;
        bool ok = e.op == 'i' ? map.insert(e.block, e.count, e.cnid, e.info, &error)
                              : map.removeRange(e.block, e.count, &error);
        // Counted before the result is looked at and with the full requested length, so refused
        // and clipped inserts add to the total as well. Immutable extents do not, and deletes
        // never lower it; this table ends at 25.
        if (e.op == 'i' && info_type(e.info) == kExtentAllocated) data_total += e.count;
        ASSERT_EQ(ok, e.ok) << "edit " << i << ": " << error.description();
        if (ok) {
            // The upper bound repeats the map's clipping: the insert of 10 blocks at 60 marks only
            // 60 to 63. After a refused edit the model stays as it was, so the comparison below
            // also proves that a failed insert changed nothing.
            for (std::uint32_t b = e.block; b < std::min(e.block + e.count, 64u); ++b)
                m.owner[b] = e.op == 'i' ? std::make_pair(e.cnid, e.info) : std::make_pair(0u, kFreeInfo);
        } else {
            EXPECT_NE(error.description().find("Invalid overlapping extent with start block = " +
                                               std::to_string(e.block)),
                      std::string::npos)
                << error.description();
        }
        EXPECT_EQ(joined(entries(map)), m.runs()) << "edit " << i;
        EXPECT_TRUE(map.validate(false)) << "edit " << i;
        // Recounted from the model after every edit, to catch counters that drift from the
        // entries. The three type values serve as indexes, so they must be 0, 1 and 2.
        std::uint32_t sums[3] = {0, 0, 0};
        for (auto& o : m.owner) ++sums[info_type(o.second)];
        for (std::uint8_t t = 0; t < 3; ++t) EXPECT_EQ(map.blockCountForType(t), sums[t]) << "edit " << i;
        // Free space is never split in two neighbouring entries.
        auto all = entries(map);
        for (std::size_t k = 1; k < all.size(); ++k)
            EXPECT_FALSE(all[k - 1].info == kFreeInfo && all[k].info == kFreeInfo) << "edit " << i;
        EXPECT_EQ(map.dataBlockTotal(), data_total);
    }
}

TEST(ExtentMap, OverlapErrorNamesTheEndOfTheEntryFound)
{
    HFSPlusExtentMap map(0, 100);
    VLDefragError error;
    ASSERT_TRUE(map.insert(10, 10, 5, kAlloc, &error));
    // Block 15 falls inside the entry 10+10, so the message gives that entry's end, 20.
    EXPECT_FALSE(map.insert(15, 2, 6, kAlloc, &error));
    EXPECT_EQ(error.description(),
              "Invalid overlapping extent with start block = 15, block count = 2, CNID 6, and next free "
              "extent start of 20.");
    // A free run too short for the extent: the end named is the run's.
    EXPECT_FALSE(map.insert(5, 10, 7, kAlloc, &error));
    EXPECT_NE(error.description().find("next free extent start of 10."), std::string::npos) << error.description();
}

TEST(ExtentMap, WindowClipsAndFrontRemovalMoveTheStart)
{
    HFSPlusExtentMap map(50, 100);
    VLDefragError error;
    ASSERT_TRUE(map.insert(40, 20, 1, kAlloc, &error));  // keeps 50..59
    ASSERT_TRUE(map.insert(10, 5, 2, kAlloc, &error));   // wholly below: ignored but counted
    // 20 + 5: both requests count in full, although only 10 blocks were stored.
    EXPECT_EQ(map.dataBlockTotal(), 25u);
    EXPECT_EQ(entries(map), (std::vector<entry_view>{{50, 10, 1, kAlloc}, {60, 40, 0, kFreeInfo}}));
    // Only the first entry may leave through remove_entry.
    std::uint32_t length = 0;
    const auto* second = map.nextEntry(map.firstEntry(nullptr), &length);
    EXPECT_FALSE(map.removeEntry(second, &error));
    // The text is compared whole, so the number at its end has to match what the map reports.
    EXPECT_EQ(error.description(), "Internal error: HFSPlus/HFSPlusExtentMap:367");
    // Takes out the whole entry 50+10 and the first ten blocks of the free one. Removed blocks
    // leave the window instead of turning free, so the free count drops from 40 to 30.
    ASSERT_TRUE(map.removeToBlock(70, &error));
    EXPECT_EQ(map.startBlock(), 70u);
    EXPECT_EQ(entries(map), (std::vector<entry_view>{{70, 30, 0, kFreeInfo}}));
    EXPECT_EQ(map.blockCountForType(kExtentAllocated), 0u);
    EXPECT_EQ(map.blockCountForType(kExtentFree), 30u);
}

TEST(ExtentMap, CapacityDropsEntriesFromTheEnd)
{
    HFSPlusExtentMap map(0, 1000);
    map.limitMemoryUsageTo(4 * HFSPlusExtentMap::kBytesPerEntry);
    VLDefragError error;
    ASSERT_TRUE(map.insert(100, 10, 1, kAlloc, &error));  // 3 entries
    // The five entries would be 0+100, 100+10, 110+190, 300+10 and 310+690. Dropping the last one
    // pulls the end of the window back to 310.
    ASSERT_TRUE(map.insert(300, 10, 2, kAlloc, &error));  // 5 -> clipped to 4
    EXPECT_EQ(map.entryCount(), 4u);
    EXPECT_EQ(map.endBlock(), 310u);
    EXPECT_TRUE(map.validate(false));
    // Zero lifts the limit. The dropped tail does not return, but the insert at 150 can now split
    // the free run 110+190 into three, taking the count from 4 to 6.
    map.limitMemoryUsageTo(0);
    ASSERT_TRUE(map.insert(305, 1, 3, kAlloc, &error) == false);  // still owned by cnid 2
    ASSERT_TRUE(map.insert(150, 10, 4, kAlloc, &error));
    EXPECT_EQ(map.entryCount(), 6u);
}

// --- free map -------------------------------------------------------------------

namespace {

// The callable holds a reference to the bits, so the vector must outlive it and a temporary must
// not be passed. It reports how many blocks from the start match the asked state, capped by the
// count and the bitmap's end, and zero if the first one differs.
HFSPlusFreeMap::bitmap_runs bitmap_runs_of(const std::vector<bool>& bits)
{
    return [&bits](bool set, std::uint32_t start, std::uint32_t count, std::uint32_t* run, VLDefragError*) {
        std::uint32_t n = 0;
        while (n < count && start + n < bits.size() && bits[start + n] == set) ++n;
        *run = n;
        return true;
    };
}

std::vector<bool> bitmap(const std::string& pattern)
{
    std::vector<bool> bits;
    for (char c : pattern) bits.push_back(c == '1');
    return bits;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> free_entries(const HFSPlusFreeMap& map)
{
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (auto* e = map.firstEntry(); e; e = map.nextEntry(e)) out.push_back({e->start, e->count});
    return out;
}

} // namespace

TEST(FreeMap, CollectsLargestRunsFirstWithinItsCapacity)
{
    //                        0         1         2
    //                        0123456789012345678901234567
    const auto bits = bitmap("1100011110000111000011100111");
    struct row {
        // Collecting stops once the desired number of blocks is held, even if larger runs follow.
        // A capacity of 0 means no limit; with 2, the run 2+3 is met first but gives way to the
        // two runs of 4. Starting at 10 cuts the run 9+4 down to 10+3.
        std::uint32_t start, desired;
        std::uint64_t capacity;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> want;
    };
    const std::vector<row> rows = {
        {0, 100, 0, {{9, 4}, {16, 4}, {2, 3}, {23, 2}}},  // all; equal counts by start
        {0, 100, 2, {{9, 4}, {16, 4}}},
        {0, 3, 0, {{2, 3}}},                              // the first run already holds 3
        {10, 100, 0, {{16, 4}, {10, 3}, {23, 2}}},
    };
    for (const row& r : rows) {
        VLDefragError error;
        HFSPlusFreeMap map(r.start, 28, r.desired, r.capacity, bitmap_runs_of(bits), &error);
        ASSERT_TRUE(map.ok()) << error.description();
        EXPECT_EQ(free_entries(map), r.want) << r.start << " " << r.desired << " " << r.capacity;
        std::uint32_t sum = 0;
        for (auto& e : r.want) sum += e.second;
        EXPECT_EQ(map.blockCount(), sum);
    }
    VLDefragError error;
    // A start equal to the end leaves no block to look at; the constructor reports this through
    // ok() and the error.
    HFSPlusFreeMap beyond(28, 28, 1, 0, bitmap_runs_of(bits), &error);
    EXPECT_FALSE(beyond.ok());
    EXPECT_EQ(error.description(), "Invalid allocation bitmap block = 28.");
}

TEST(FreeMap, AllocateGrantsAtMostTheLargestRun)
{
    const auto bits = bitmap("0000110011111111");  // runs 0+4, 6+2
    VLDefragError error;
    HFSPlusFreeMap map(0, 16, 100, 0, bitmap_runs_of(bits), &error);
    ASSERT_TRUE(map.ok());
    // The argument carries the request in and the grant out. Asking for 10 yields only the 4
    // blocks of the largest run, since runs are not combined.
    std::uint32_t n = 10;
    EXPECT_EQ(map.allocate(&n, &error), 0u);  // start 0 is a real block here
    EXPECT_EQ(n, 4u);
    n = 1;
    // A partial grant comes from the front of the run, leaving 7+1.
    EXPECT_EQ(map.allocate(&n, &error), 6u);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(free_entries(map), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{7, 1}}));
    n = 5;
    EXPECT_EQ(map.allocate(&n, &error), 7u);
    EXPECT_EQ(n, 1u);
    // With nothing left the result is 0, the same value as the valid grant of block 0 above, so
    // the error text is what shows the failure here.
    EXPECT_EQ(map.allocate(&n, &error), 0u);
    EXPECT_EQ(error.description(), "The amount of free space is insufficient.");
    EXPECT_EQ(map.blockCount(), 0u);
}
