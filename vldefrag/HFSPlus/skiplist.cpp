/*
 * Keeps caller-filled, fixed-size records in sorted order in a linked list with extra express
 * levels, whose heights come from a shift-register random generator. A node is allocated and given
 * its level first, filled by the caller, then linked, so the sort key must be set before insertion
 * and stay unchanged while linked. Insertion, deletion and search share one descent from the top
 * level in use down to level 0, which links every inserted record. Unlinking and freeing are
 * separate steps, in that order.
 */
#include "vldefrag/HFSPlus/skiplist.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

namespace vldefrag {

namespace {

// Park-Miller minimal standard step, x <- 16807 x mod (2^31 - 1), by
// Schrage's method where the product would overflow.
std::uint32_t park_miller(std::uint32_t& x)
{
    // Here m = 16807 * q + r, which keeps both products small. For x = 127774 the branch gives
    // 16807 * 1 - 2836 * 1 = 13971, the same as 16807 * 127774 mod m.
    constexpr std::int64_t m = 2147483647, q = 127773, r = 2836;
    std::int64_t v = x;
    if (v > q) {
        v = 16807 * (v % q) - r * (v / q);
        if (v <= 0) v += m;
    } else {
        v = (16807 * v) % m;
    }
    x = static_cast<std::uint32_t>(v);
    return x;
}

// Where a record's level and links begin: records are padded so that the
// links are aligned for pointers.
std::size_t link_offset(std::size_t record_size)
{
    return (record_size + alignof(void*) - 1) / alignof(void*) * alignof(void*);
}

struct node_tail {
    int level;
};

constexpr std::size_t kTailSize = (sizeof(node_tail) + alignof(void*) - 1) / alignof(void*) * alignof(void*);

} // namespace

void r250_init(r250* generator, std::uint32_t seed)
{
    // Zero would map to itself forever, so a seed that is 0 modulo 2^31 - 1 starts from 1.
    std::uint32_t x = (seed % 2147483647u) == 0 ? 1 : seed % 2147483647u;
    for (std::uint32_t& w : generator->words) w = park_miller(x);
    // The first pass yields values below 2^31, so bit 31 is still clear; a second pass of draws
    // sets it in about half of the words.
    for (std::uint32_t& w : generator->words)
        if (park_miller(x) > 0x40000000u) w |= 0x80000000u;
    // Make the words linearly independent: a diagonal of ones.
    for (unsigned k = 0; k < 32; ++k) {
        std::uint32_t& w = generator->words[3 + 7 * k];
        // Word 3 + 7k loses its bits above 31 - k and gets that bit set: for k = 1, word 10 has
        // bit 31 cleared and bit 30 set.
        w = (w & (0xFFFFFFFFu >> k)) | (0x80000000u >> k);
    }
    generator->index = 0;
}

std::uint32_t r250_next(r250* generator)
{
    const unsigned i = generator->index % 250;
    // This is (i + 103) mod 250 without a division: 146 pairs with 249, and 147 wraps to 0.
    const unsigned j = i <= 146 ? i + 103 : i - 147;
    const std::uint32_t value = generator->words[i] ^ generator->words[j];
    generator->words[i] = value;
    generator->index = i == 249 ? 0 : i + 1;
    return value;
}

r250* r250_shared()
{
    static r250* generator = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        generator = new r250;
        r250_init(generator, static_cast<std::uint32_t>(now.tv_sec * 1000000000ull + now.tv_nsec));
    });
    return generator;
}

struct skiplist {
    int max_level;
    std::size_t record_size;
    skiplist_compare compare;
    r250* levels;
    int top;
    void** head;  // max_level links
};

namespace {

// The links of the node that holds `record`.
void** links(const skiplist* list, const void* record)
{
    auto* base = static_cast<std::uint8_t*>(const_cast<void*>(record)) + link_offset(list->record_size);
    return reinterpret_cast<void**>(base + kTailSize);
}

// Each further level has about a one in two chance, capped at max_level - 1, so a max_level of 12
// gives levels 0 to 11.
int random_level(skiplist* list)
{
    int level = 0;
    while (r250_next(list->levels) < 0x7FFFFFFFu && level < list->max_level - 1) ++level;
    return level;
}

} // namespace

skiplist* skiplist_create(int max_level, std::size_t record_size, skiplist_compare compare, r250* levels)
{
    auto* list = new (std::nothrow) skiplist;
    if (!list) return nullptr;
    // The cap of 64 matches the update arrays in insert and delete, which are indexed by level.
    list->max_level = max_level < 1 ? 1 : max_level > 64 ? 64 : max_level;
    list->record_size = (record_size + 3) / 4 * 4;
    list->compare = compare;
    list->levels = levels ? levels : r250_shared();
    list->top = 0;
    list->head = new (std::nothrow) void*[static_cast<std::size_t>(list->max_level)]();
    if (!list->head) {
        delete list;
        return nullptr;
    }
    return list;
}

void skiplist_destroy(skiplist* list)
{
    if (!list) return;
    while (void* r = skiplist_first(list)) {
        skiplist_delete(list, r);
        skiplist_free_node(list, r);
    }
    delete[] list->head;
    delete list;
}

std::size_t skiplist_record_size(const skiplist* list)
{
    return list->record_size;
}

int skiplist_top_level(const skiplist* list)
{
    return list->top;
}

int skiplist_node_level(const skiplist* list, const void* record)
{
    const auto* base = static_cast<const std::uint8_t*>(record) + link_offset(list->record_size);
    return reinterpret_cast<const node_tail*>(base)->level;
}

void* skiplist_new_node(skiplist* list)
{
    const int level = random_level(list);
    // A node of level n has n + 1 links. With 8-byte pointers, a 12-byte record at level 2 takes
    // 16 + 8 + 24 = 48 bytes.
    const std::size_t size =
        link_offset(list->record_size) + kTailSize + sizeof(void*) * (static_cast<std::size_t>(level) + 1);
    void* record = std::calloc(1, size);
    if (!record) return nullptr;
    reinterpret_cast<node_tail*>(static_cast<std::uint8_t*>(record) + link_offset(list->record_size))->level = level;
    return record;
}

void skiplist_free_node(skiplist*, void* record)
{
    std::free(record);
}

void skiplist_insert(skiplist* list, void* record)
{
    void** update[64] = {};
    void** at = list->head;  // the links of the node we stand on
    for (int l = list->top; l >= 0; --l) {
        while (at[l] && list->compare(at[l], record) < 0) at = links(list, at[l]);
        // The head array is indexed like a node's links, so inserting at the front or into an
        // empty list needs no special case.
        update[l] = at;
    }
    int level = skiplist_node_level(list, record);
    if (level > list->top) {
        // The list grows by one level at a time; the node keeps its drawn
        // level but is linked only up to the new top.
        ++list->top;
        update[list->top] = list->head;
        level = list->top;
    }
    void** mine = links(list, record);
    for (int l = 0; l <= level; ++l) {
        // The successor must be copied before the next line overwrites the predecessor's link.
        mine[l] = update[l][l];
        update[l][l] = record;
    }
}

bool skiplist_delete(skiplist* list, void* record)
{
    void** update[64] = {};
    void** at = list->head;
    for (int l = list->top; l >= 0; --l) {
        while (at[l] && list->compare(at[l], record) < 0) at = links(list, at[l]);
        // Among records that compare equal, step to the one linked before
        // this very node, so that the node asked for is the one unlinked.
        void** probe = at;
        while (probe[l] && probe[l] != record && list->compare(probe[l], record) == 0) probe = links(list, probe[l]);
        // Only the probe moves past equal records; the descent continues from `at`, because on a
        // level without this node the probe may end up behind it.
        update[l] = probe;
    }
    if (update[0][0] != record) return false;
    void** mine = links(list, record);
    // The loop stops at the first level that does not link the record, since its drawn level can
    // be higher than its linked one. Emptied top levels are then dropped.
    for (int l = 0; l <= list->top && update[l][l] == record; ++l) update[l][l] = mine[l];
    while (list->top > 0 && list->head[list->top] == nullptr) --list->top;
    return true;
}

// The callback's sign must follow the list order, negative records first, or the descent skips
// matches.
void* skiplist_search(const skiplist* list, skiplist_search_callback callback, const void* value)
{
    void** at = list->head;
    for (int l = list->top; l >= 0; --l)
        while (at[l] && callback(at[l], value) < 0) at = links(list, at[l]);
    void* candidate = at[0];
    return candidate && callback(candidate, value) == 0 ? candidate : nullptr;
}

void* skiplist_first(const skiplist* list)
{
    return list->head[0];
}

void* skiplist_next(const skiplist* list, const void* record)
{
    return links(list, record)[0];
}

} // namespace vldefrag
