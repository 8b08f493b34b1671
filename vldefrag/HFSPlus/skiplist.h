// An ordered list of fixed-size records with randomized levels (a skip
// list), and the R250 shift-register generator that draws the levels.
//
//   vldefrag::skiplist_ptr list(vldefrag::skiplist_create(12, 12, compare_start_blocks));
//   void* record = vldefrag::skiplist_new_node(list.get());   // zero-filled, not linked
//   fill(record);
//   vldefrag::skiplist_insert(list.get(), record);
//   for (void* r = skiplist_first(list.get()); r; r = skiplist_next(list.get(), r)) use(r);
//   vldefrag::skiplist_delete(list.get(), record);            // unlinks exactly this node
//   vldefrag::skiplist_free_node(list.get(), record);
//
// Callers hold record pointers; a node's level and forward links are kept
// in the same allocation, behind the record. A list has no lock: it is used
// by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vldefrag {

// The R250 generator: 250 words, each step the exclusive or of two of them.
struct r250 {
    std::uint32_t words[250];
    unsigned index = 0;
};

// Fills the state from a Park-Miller minimal standard sequence seeded with
// `seed` (0 is replaced by 1, which the sequence needs to be non-zero).
void r250_init(r250* generator, std::uint32_t seed);
std::uint32_t r250_next(r250* generator);
// The process's generator, seeded from the monotonic clock on first use
// (safe when first reached by several threads at once).
r250* r250_shared();

// The list.
struct skiplist;

// Negative when a sorts before b, 0 when equal, positive when after.
using skiplist_compare = int (*)(const void* a, const void* b);
// Negative when the sought position lies after the record, 0 when the
// record is the one sought, positive when it lies before it.
using skiplist_search_callback = int (*)(const void* record, const void* value);

// An empty list: `max_level` at least 1; records are `record_size` bytes
// rounded up to a multiple of 4. Levels are drawn from `levels` (the shared
// generator when null). Null when memory runs out.
skiplist* skiplist_create(int max_level, std::size_t record_size, skiplist_compare compare, r250* levels = nullptr);
// Unlinks and frees every node still linked, then the list.
void skiplist_destroy(skiplist* list);

std::size_t skiplist_record_size(const skiplist* list);
int skiplist_top_level(const skiplist* list);

// A zero-filled record with a random level, not linked; null when memory
// runs out.
void* skiplist_new_node(skiplist* list);
// Frees a node that is not linked.
void skiplist_free_node(skiplist* list, void* record);
// The level drawn for a node.
int skiplist_node_level(const skiplist* list, const void* record);

// Links the record before any records that compare equal to it.
void skiplist_insert(skiplist* list, void* record);
// Unlinks the node of this very record (not another one that compares
// equal); false when it is not linked. The node is not freed.
bool skiplist_delete(skiplist* list, void* record);
// The record the callback answers 0 for, at the first position it does
// not answer negative; null when there is none.
void* skiplist_search(const skiplist* list, skiplist_search_callback callback, const void* value);
void* skiplist_first(const skiplist* list);
void* skiplist_next(const skiplist* list, const void* record);

// A list that destroys itself.
struct skiplist_deleter {
    void operator()(skiplist* list) const { skiplist_destroy(list); }
};
using skiplist_ptr = std::unique_ptr<skiplist, skiplist_deleter>;

} // namespace vldefrag
