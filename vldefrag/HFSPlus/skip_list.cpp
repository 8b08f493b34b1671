#include "vldefrag/HFSPlus/skip_list.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace vldefrag {

namespace {

// Park-Miller minimal standard step, x <- 16807 x mod (2^31 - 1), by
// Schrage's method where the product would overflow.
std::uint32_t park_miller(std::uint32_t& x)
{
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

r250::r250(std::uint32_t seed)
{
    std::uint32_t x = (seed % 2147483647u) == 0 ? 1 : seed % 2147483647u;
    for (std::uint32_t& w : words_) w = park_miller(x);
    for (std::uint32_t& w : words_)
        if (park_miller(x) > 0x40000000u) w |= 0x80000000u;
    // Make the words linearly independent: a diagonal of ones.
    for (unsigned k = 0; k < 32; ++k) {
        std::uint32_t& w = words_[3 + 7 * k];
        w = (w & (0xFFFFFFFFu >> k)) | (0x80000000u >> k);
    }
    index_ = 0;
}

std::uint32_t r250::next()
{
    const unsigned i = index_ % 250;
    const unsigned j = i <= 146 ? i + 103 : i - 147;
    const std::uint32_t value = words_[i] ^ words_[j];
    words_[i] = value;
    index_ = i == 249 ? 0 : i + 1;
    return value;
}

r250& r250::shared()
{
    static r250* generator = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        generator = new r250(static_cast<std::uint32_t>(now.tv_sec * 1000000000ull + now.tv_nsec));
    });
    return *generator;
}

skip_list::skip_list(int max_level, std::size_t record_size, compare_fn compare, r250* levels)
    : max_level_(max_level < 1 ? 1 : max_level > 64 ? 64 : max_level),
      record_size_((record_size + 3) / 4 * 4),
      compare_(compare),
      levels_(levels ? levels : &r250::shared()),
      head_(new void*[static_cast<std::size_t>(max_level_)]())
{
}

skip_list::~skip_list()
{
    while (void* r = first()) {
        remove(r);
        free_node(r);
    }
    delete[] head_;
}

void** skip_list::links(const void* record) const
{
    auto* base = static_cast<std::uint8_t*>(const_cast<void*>(record)) + link_offset(record_size_);
    return reinterpret_cast<void**>(base + kTailSize);
}

int skip_list::level_of(const void* record) const
{
    const auto* base = static_cast<const std::uint8_t*>(record) + link_offset(record_size_);
    return reinterpret_cast<const node_tail*>(base)->level;
}

int skip_list::random_level()
{
    int level = 0;
    while (levels_->next() < 0x7FFFFFFFu && level < max_level_ - 1) ++level;
    return level;
}

void* skip_list::new_node()
{
    const int level = random_level();
    const std::size_t size = link_offset(record_size_) + kTailSize + sizeof(void*) * (static_cast<std::size_t>(level) + 1);
    void* record = std::calloc(1, size);
    if (!record) return nullptr;
    reinterpret_cast<node_tail*>(static_cast<std::uint8_t*>(record) + link_offset(record_size_))->level = level;
    return record;
}

void skip_list::free_node(void* record)
{
    std::free(record);
}

void skip_list::insert(void* record)
{
    void** update[64] = {};
    void** at = head_;  // the links of the node we stand on
    for (int l = top_; l >= 0; --l) {
        while (at[l] && compare_(at[l], record) < 0) at = links(at[l]);
        update[l] = at;
    }
    int level = level_of(record);
    if (level > top_) {
        // The list grows by one level at a time; the node keeps its drawn
        // level but is linked only up to the new top.
        ++top_;
        update[top_] = head_;
        level = top_;
    }
    void** mine = links(record);
    for (int l = 0; l <= level; ++l) {
        mine[l] = update[l][l];
        update[l][l] = record;
    }
}

bool skip_list::remove(void* record)
{
    void** update[64] = {};
    void** at = head_;
    for (int l = top_; l >= 0; --l) {
        while (at[l] && compare_(at[l], record) < 0) at = links(at[l]);
        // Among records that compare equal, step to the one linked before
        // this very node, so that the node asked for is the one unlinked.
        void** probe = at;
        while (probe[l] && probe[l] != record && compare_(probe[l], record) == 0) probe = links(probe[l]);
        update[l] = probe;
    }
    if (update[0][0] != record) return false;
    void** mine = links(record);
    for (int l = 0; l <= top_ && update[l][l] == record; ++l) update[l][l] = mine[l];
    while (top_ > 0 && head_[top_] == nullptr) --top_;
    return true;
}

void* skip_list::search(search_fn callback, const void* value) const
{
    void** at = head_;
    for (int l = top_; l >= 0; --l)
        while (at[l] && callback(at[l], value) < 0) at = links(at[l]);
    void* candidate = at[0];
    return candidate && callback(candidate, value) == 0 ? candidate : nullptr;
}

void* skip_list::first() const
{
    return head_[0];
}

void* skip_list::next(const void* record) const
{
    return links(record)[0];
}

} // namespace vldefrag
