// The full HFS+ check and the repair of what an unmounted volume most
// often needs, for fsck_hfs.
//
//   hfs_check_result found;
//   if (hfs_volume_verify(volume, &found) == 0 && !found.problems.empty())
//       hfs_volume_repair(volume, &found);     // writes; the caller holds the exclusive claim
//
// The verify walks the catalog and extents-overflow B-trees from their
// roots and along their leaf chains (node kinds and heights, record
// offsets, key order, index keys, leaf counts), the catalog's records and
// threads (every record has its thread, every thread its record), folder
// valences, the header's file and folder counts and next identifier, every
// fork's extents against the allocation bitmap (no block owned twice, none
// in use marked free, none marked used that nothing owns), the free count,
// the alternate header and the journal (empty, inside the volume).
//
// The repair mends the counts and the next identifier, the bitmap and the
// free count, folder valences, the catalog's leaf count and the alternate
// header. Damage to the B-trees' structure or their records (a thread
// without its record included), blocks owned twice and a journal that
// holds transactions are reported as structural: nothing is written for
// them.
#pragma once

#include <string>
#include <vector>

#include "hfsvolume/hfs_volume.h"

struct hfs_check_result {
    std::vector<std::string> problems;  // one line each, in the order found
    bool structural = false;            // some problem is beyond the repair
};

// 0 with the result filled (no problems: the volume is clean), or the
// errno of a volume that cannot be read at all.
[[nodiscard]] int hfs_volume_verify(const hfs_volume* volume, hfs_check_result* result);

// Verifies, mends what it can and verifies again into *after. 0 when the
// volume is clean afterwards; 22 when structural damage stops the repair
// (nothing written), or an I/O errno. A clean volume is not written.
[[nodiscard]] int hfs_volume_repair(hfs_volume* volume, hfs_check_result* after);

// Rebuilds the catalog B-tree's index from its leaf records: the leaf
// chain is followed from the first leaf, every leaf checked (kind, height,
// back link, records and keys), and new index nodes are written above the
// leaves into nodes they do not use (free ones first); the header node
// with the root, depth, leaf count and node map is written last, and the
// repair then mends what else it can. The leaves are not moved. 0 when
// the volume is clean afterwards; 22 with a structural line in *after
// when the leaf chain or the header node is damaged, or the node map lies
// partly in map nodes (nothing written); 28 when the tree has too few free
// nodes for the index; 45 for a volume inside a wrapper; or an I/O errno.
[[nodiscard]] int hfs_volume_rebuild_catalog(hfs_volume* volume, hfs_check_result* after);
