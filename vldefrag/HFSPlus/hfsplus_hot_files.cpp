/*
 * Finds the forks recorded in the hot-files B-tree that must not be moved. initWithVolume looks
 * the file up in the catalog, stores its data fork in the volume's fork cache and opens a tree
 * over that copy, so the volume's catalog must be open first. mergeFileIDs then follows the leaf
 * chain and checks each key against the catalog's current record of the fork. The destructor takes
 * the cached fork out of the volume again, so the volume must outlive the object.
 */
#include "vldefrag/HFSPlus/hfsplus_hot_files.h"

#include "vldefrag/HFSPlus/hfsplus_volume.h"

#include <algorithm>
#include <cstring>

namespace vldefrag {

HFSPlusHotFiles::HFSPlusHotFiles(HFSPlusVolume* owner, std::uint32_t file_id, const HFSPlusForkData* fork)
    : HFSPlusBTreeFile(owner, file_id, fork, "The hotfiles.btree file is inconsistent.")
{
}

HFSPlusHotFiles::~HFSPlusHotFiles()
{
    if (fileID() != 0) volume_->uncacheHostForkData(fileID());
}

bool HFSPlusHotFiles::initWithVolume(HFSPlusVolume& owner, std::unique_ptr<HFSPlusHotFiles>* out, VLDefragError* error)
{
    out->reset();
    HFSPlusCatalogRecord record;
    if (!owner.catalog().copyRecord(&record, "/.hotfiles.btree", error)) return false;
    // A successful lookup that yields no file record counts as a volume without hot files: the
    // result is true and *out stays null.
    if (record.type != kFileRecord) return true;
    // The tree is given the volume's cached copy, since the local record ends with this call.
    const HFSPlusForkData* fork = owner.cacheHostForkData(record.file.dataFork, record.file.fileID);
    // From here the destructor removes the cache entry, also when open fails. The constructor is
    // private, which rules out make_unique.
    std::unique_ptr<HFSPlusHotFiles> file(new HFSPlusHotFiles(&owner, record.file.fileID, fork));
    if (!file->open(error)) return false;
    *out = std::move(file);
    return true;
}

int HFSPlusHotFiles::compare(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b, std::size_t b_size) const
{
    // Temperature, then file ID, then fork type.
    const std::uint32_t ta = be32_or_zero(a, a_size, 4);
    // A key too short to hold a field compares as if that field were 0, so damaged keys still have
    // an order and nothing is read past their end.
    const std::uint32_t tb = be32_or_zero(b, b_size, 4);
    if (ta != tb) return ta < tb ? -1 : 1;
    const std::uint32_t fa = be32_or_zero(a, a_size, 8);
    const std::uint32_t fb = be32_or_zero(b, b_size, 8);
    if (fa != fb) return fa < fb ? -1 : 1;
    const std::uint8_t ka = a_size > 2 ? a[2] : 0;
    const std::uint8_t kb = b_size > 2 ? b[2] : 0;
    return ka == kb ? 0 : (ka < kb ? -1 : 1);
}

bool HFSPlusHotFiles::forkQualifies(const HFSPlusForkData& fork, std::uint32_t first_data_block)
{
    int pieces = 0;
    for (const HFSPlusExtentDescriptor& e : fork.extents) {
        // Unused descriptors do not count as pieces, which is how an empty fork qualifies with
        // none.
        if (e.start == 0 || e.count == 0) continue;
        ++pieces;
        // The end is exclusive: with a first data block of 1000, {900, 100} passes and {950, 51}
        // does not. The sum is 64-bit so that a damaged extent cannot wrap to a low block.
        if (std::uint64_t{e.start} + e.count > first_data_block) return false;
    }
    return pieces <= 1;
}

bool HFSPlusHotFiles::mergeFileIDs(std::set<std::pair<std::uint32_t, std::uint8_t>>& forks, VLDefragError* error)
{
    const std::uint32_t first_data_block = volume_->firstDataBlock();
    std::uint32_t n = headerRecord().firstLeafNode;
    std::uint32_t visited = 0;
    while (n != 0) {
        // A chain with more links than the tree has nodes must loop; the count ends it.
        if (++visited > headerRecord().totalNodes) return fail(error, inconsistent());
        node_ref node = this->cachedNodeWithIndex(n, error);
        if (!node) return false;
        if (node->kind() != kBTLeafNode) return fail(error, inconsistent());
        for (std::uint16_t i = 0; i < node->recordCount(); ++i) {
            const std::uint8_t* record = node->recordDataAtIndex(i);
            const std::size_t ks = keySizeOf(record, node->recordSizeAtIndex(i));
            // The fields read below reach up to byte 12 of the record.
            if (ks < 12) return fail(error, inconsistent());
            const std::uint8_t fork_type = record[2];
            const std::uint32_t temperature = be32(record + 4);
            const std::uint32_t file_id = be32(record + 8);
            if (temperature == 0xFFFFFFFF || (fork_type != kDataFork && fork_type != kResourceFork)) continue;
            HFSPlusCatalogRecord found;
            // A failed lookup skips this one entry, and its error is dropped so that the merge can
            // go on.
            VLDefragError ignored;
            if (!volume_->catalog().copyRecord(&found, file_id, &ignored) || found.type != kFileRecord) continue;
            const HFSPlusForkData& fork = fork_type == kDataFork ? found.file.dataFork : found.file.resourceFork;
            if (forkQualifies(fork, first_data_block)) forks.insert({file_id, fork_type});
        }
        // A forward link of 0 ends the chain.
        n = node->fLink();
    }
    return true;
}

} // namespace vldefrag
