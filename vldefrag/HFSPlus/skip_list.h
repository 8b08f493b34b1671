// An ordered list of fixed-size records with randomized levels (a skip
// list), and the R250 shift-register generator that draws the levels.
//
//   skip_list list(12, 12, compare_start_blocks);
//   void* record = list.new_node();          // zero-filled, not linked
//   fill(record);
//   list.insert(record);
//   for (void* r = list.first(); r; r = list.next(r)) use(r);
//   list.remove(record);                     // unlinks exactly this node
//   list.free_node(record);
//
// Callers hold record pointers; a node's level and forward links are kept
// in the same allocation, behind the record. A list has no lock: it is used
// by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vldefrag {

// The R250 generator: 250 words, each step the exclusive or of two of them.
class r250 {
public:
    // State filled from a Park-Miller minimal standard sequence seeded with
    // `seed` (0 is replaced by 1, which the sequence needs to be non-zero).
    explicit r250(std::uint32_t seed);
    std::uint32_t next();

    // The process's generator, seeded from the monotonic clock on first use
    // (safe when first reached by several threads at once).
    static r250& shared();

private:
    std::uint32_t words_[250];
    unsigned index_ = 0;
};

class skip_list {
public:
    // Negative when a sorts before b, 0 when equal, positive when after.
    using compare_fn = int (*)(const void* a, const void* b);
    // Negative when the sought position lies after the record, 0 when the
    // record is the one sought, positive when it lies before it.
    using search_fn = int (*)(const void* record, const void* value);

    // `max_level` at least 1; records are `record_size` bytes rounded up to
    // a multiple of 4. Levels are drawn from `levels` (the shared generator
    // when null).
    skip_list(int max_level, std::size_t record_size, compare_fn compare, r250* levels = nullptr);
    ~skip_list();
    skip_list(const skip_list&) = delete;
    skip_list& operator=(const skip_list&) = delete;

    std::size_t record_size() const { return record_size_; }
    int top_level() const { return top_; }

    // A zero-filled record with a random level, not linked; null when memory
    // runs out.
    void* new_node();
    // Frees a node that is not linked.
    void free_node(void* record);
    // The level drawn for a node.
    int level_of(const void* record) const;

    // Links the record before any records that compare equal to it.
    void insert(void* record);
    // Unlinks the node of this very record (not another one that compares
    // equal); false when it is not linked. The node is not freed.
    bool remove(void* record);
    // The record the callback answers 0 for, at the first position it does
    // not answer negative; null when there is none.
    void* search(search_fn callback, const void* value) const;
    void* first() const;
    void* next(const void* record) const;

private:
    void** links(const void* record) const;
    int random_level();

    int max_level_;
    std::size_t record_size_;
    compare_fn compare_;
    r250* levels_;
    int top_ = 0;
    void** head_;  // max_level_ links
};

} // namespace vldefrag
