/*
 * Finds and rewrites overflow extent records, the B-tree records that continue a fork's block list
 * beyond the descriptors held in its file record. Lookups build a key from file, fork and starting
 * block, let the base class descend to a leaf and then scan that leaf's records in key order.
 * walk_fork_extents joins both sources into one sequence, using the number of blocks visited so
 * far as the key of the next record.
 */
#include "vldefrag/HFSPlus/hfsplus_extents.h"

#include "vldefrag/HFSPlus/hfsplus_volume.h"

#include <algorithm>
#include <cstring>

namespace vldefrag {

HFSPlusExtents::HFSPlusExtents(HFSPlusVolume* owner, const HFSPlusForkData* fork)
    : HFSPlusBTreeFile(owner, kExtentsFileID, fork, "Overflow extents file is inconsistent.")
{
}

// The base class must open the tree first; the header is logged only after that succeeds.
bool HFSPlusExtents::open(VLDefragError* error)
{
    if (!HFSPlusBTreeFile::open(error)) return false;
    logHeader("Extents size        ", "Extents root node   ", false);
    return true;
}

// Orders by file ID, then fork, then start block, so the records of one fork are adjacent and
// ascending. The fields sit at offsets 4, 2 and 8 of the big-endian key, and bytes missing from a
// short key count as zero.
int HFSPlusExtents::compare(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b, std::size_t b_size) const
{
    const std::uint32_t fa = be32_or_zero(a, a_size, 4);
    const std::uint32_t fb = be32_or_zero(b, b_size, 4);
    if (fa != fb) return fa < fb ? -1 : 1;
    const std::uint8_t ta = a_size > 2 ? a[2] : 0;
    const std::uint8_t tb = b_size > 2 ? b[2] : 0;
    if (ta != tb) return ta < tb ? -1 : 1;
    const std::uint32_t sa = be32_or_zero(a, a_size, 8);
    const std::uint32_t sb = be32_or_zero(b, b_size, 8);
    if (sa != sb) return sa < sb ? -1 : 1;
    return 0;
}

// Finds the record with the greatest start block not above *block and stores its actual start
// there. With records at 8 and 16, asking for 12 returns the one at 8.
bool HFSPlusExtents::copyExtentRecord(HFSPlusExtentRecord2 out, std::uint32_t* block, std::uint32_t file_id,
                                      std::uint8_t fork_type, VLDefragError* error)
{
    // Finding nothing still returns true, so a zero start in the first descriptor is how the
    // caller recognises it.
    out[0] = HFSPlusExtentDescriptor{};
    HFSPlusExtentKey key{};
    key.keyLength.set(10);
    // The length field does not count its own two bytes: fork, padding, file ID and start block
    // make 10.
    key.forkType = fork_type;
    key.fileID.set(file_id);
    key.startBlock.set(*block);
    std::uint8_t key_bytes[sizeof key];
    std::memcpy(key_bytes, &key, sizeof key);
    node_ref leaf = descend(key_bytes, sizeof key_bytes, error);
    if (!leaf) return false;
    if (leaf->kind() != kBTLeafNode) return fail(error, inconsistent());
    const std::uint8_t* best = nullptr;
    std::size_t best_key_size = 0;
    for (std::uint16_t i = 0; i < leaf->recordCount(); ++i) {
        const std::uint8_t* record = leaf->recordDataAtIndex(i);
        const std::size_t size = leaf->recordSizeAtIndex(i);
        const std::size_t ks = keySizeOf(record, size);
        // The data after the key must hold eight descriptors of 8 bytes each, 64 in all, before
        // anything is read from it.
        if (ks < sizeof key || size < ks + 64) return fail(error, inconsistent());
        if (compare(record, ks, key_bytes, sizeof key_bytes) > 0) break;
        // The nearest lower key may belong to another file or fork, so such records are passed
        // over.
        if (record[2] == fork_type && be32(record + 4) == file_id) {
            best = record;
            best_key_size = ks;
        }
    }
    if (best != nullptr) {
        HFSPlusExtentRecordToHost(best + best_key_size, out);
        *block = be32(best + 8);
    }
    return true;
}

// Unlike the lookup, this needs an exact key match, so a missing record is an error and no
// neighbour is overwritten.
bool HFSPlusExtents::updateExtentRecord(const HFSPlusExtentRecord2 record, std::uint32_t start_block,
                                        std::uint32_t file_id, std::uint8_t fork_type, VLDefragError* error)
{
    HFSPlusExtentKey key{};
    key.keyLength.set(10);
    key.forkType = fork_type;
    key.fileID.set(file_id);
    key.startBlock.set(start_block);
    std::uint8_t key_bytes[sizeof key];
    std::memcpy(key_bytes, &key, sizeof key);
    node_ref leaf = descend(key_bytes, sizeof key_bytes, error);
    if (!leaf) return false;
    if (leaf->kind() != kBTLeafNode) return fail(error, inconsistent());
    for (std::uint16_t i = 0; i < leaf->recordCount(); ++i) {
        const std::uint8_t* found = leaf->recordDataAtIndex(i);
        const std::size_t size = leaf->recordSizeAtIndex(i);
        const std::size_t ks = keySizeOf(found, size);
        if (ks < sizeof key || size < ks + 64) return fail(error, inconsistent());
        if (compare(found, ks, key_bytes, sizeof key_bytes) != 0) continue;
        // The whole node is copied and patched at the record's own offset, just past its key. The
        // data keeps its size, so no other record moves.
        std::vector<std::uint8_t> bytes(leaf->data(), leaf->data() + leaf->size());
        HFSPlusExtentRecordToDisk(record, bytes.data() + (found - leaf->data()) + ks);
        return writeNode(leaf->index(), bytes, error);
    }
    return fail(error, make_error("Overflow extent record missing."));
}

// Visits extents as they are found, so a failure can come after some have already been passed on.
// With 30 total blocks and 20 in the file record, the next lookup asks for block 20 and its record
// must supply the other 10.
bool walk_fork_extents(HFSPlusExtents& extents, std::uint32_t file_id, std::uint8_t fork_type,
                       const HFSPlusForkData& fork, const std::function<void(const HFSPlusExtentDescriptor&)>& visit,
                       VLDefragError* error)
{
    std::uint64_t t = 0;
    for (const HFSPlusExtentDescriptor& e : fork.extents) {
        // Unused descriptors are skipped and add nothing to the position.
        if (e.start == 0 || e.count == 0) continue;
        t += e.count;
        visit(e);
    }
    while (t < fork.totalBlocks) {
        HFSPlusExtentRecord2 record{};
        std::uint32_t block = static_cast<std::uint32_t>(t);
        if (!extents.copyExtentRecord(record, &block, file_id, fork_type, error)) return false;
        // The record found must begin at the first block not yet seen; an
        // earlier one was seen already, and following it again would never end.
        if (record[0].start == 0 || block != t) return fail(error, make_error("Overflow extent record missing."));
        const std::uint64_t before = t;
        for (const HFSPlusExtentDescriptor& e : record) {
            // Descriptors left in the record once the fork's total is reached are not visited.
            if (t >= fork.totalBlocks) break;
            if (e.start == 0 || e.count == 0) continue;
            t += e.count;
            visit(e);
        }
        // A record with only empty descriptors would leave t unchanged and repeat the same lookup
        // forever.
        if (t == before) return fail(error, make_error("Overflow extent record missing."));
    }
    return true;
}

} // namespace vldefrag
