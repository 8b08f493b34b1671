/*
 * Converts on-disk volume structures to host structures and back, and compares file names held as
 * big-endian 16-bit units. The catalog converters check size and record type before they touch
 * their output, and build on the fork converter for the two forks of a file. The folded name
 * comparison maps each unit through a two-level table and passes over units that map to zero; the
 * binary one compares the units as they are.
 */
#include "vldefrag/HFSPlus/hfsplus_format.h"

#include <cstring>

namespace vldefrag {
namespace {

const std::uint16_t kFoldTable[] = {
#include "vldefrag/HFSPlus/name_fold_table.inc"
};
// Stops the build if the included table has a different number of entries.
static_assert(sizeof kFoldTable / sizeof kFoldTable[0] == 2816);

// Puts the unit together from two bytes, high byte first, so neither alignment nor the host's byte
// order matters. The index counts units, not bytes, and the caller keeps it in range.
std::uint16_t unit_at(const std::uint8_t* p, std::size_t i)
{
    return static_cast<std::uint16_t>(p[2 * i] << 8 | p[2 * i + 1]);
}

} // namespace

HFSPlusForkData HFSPlusForkDataToHost(const hfs_fork_data& disk)
{
    HFSPlusForkData f;
    f.logicalSize = disk.logicalSize.get();
    f.clumpSize = disk.clumpSize.get();
    f.totalBlocks = disk.totalBlocks.get();
    for (int i = 0; i < kHFSPlusExtentDensity; ++i) {
        f.extents[i].start = disk.extents[i].startBlock.get();
        f.extents[i].count = disk.extents[i].blockCount.get();
    }
    return f;
}

hfs_fork_data HFSPlusForkDataToDisk(const HFSPlusForkData& host)
{
    hfs_fork_data d{};
    d.logicalSize.set(host.logicalSize);
    d.clumpSize.set(host.clumpSize);
    d.totalBlocks.set(host.totalBlocks);
    for (int i = 0; i < kHFSPlusExtentDensity; ++i) {
        d.extents[i].startBlock.set(host.extents[i].start);
        d.extents[i].blockCount.set(host.extents[i].count);
    }
    return d;
}

// Reads a full record of eight descriptors, so `disk` must hold that many. The copy into a local
// array lets it point at any byte of a node, aligned or not.
void HFSPlusExtentRecordToHost(const std::uint8_t* disk, HFSPlusExtentRecord2 out)
{
    hfs_extent_descriptor d[kHFSPlusExtentDensity];
    std::memcpy(d, disk, sizeof d);
    for (int i = 0; i < kHFSPlusExtentDensity; ++i) {
        out[i].start = d[i].startBlock.get();
        out[i].count = d[i].blockCount.get();
    }
}

void HFSPlusExtentRecordToDisk(const HFSPlusExtentRecord2 host, std::uint8_t* disk)
{
    hfs_extent_descriptor d[kHFSPlusExtentDensity];
    for (int i = 0; i < kHFSPlusExtentDensity; ++i) {
        d[i].startBlock.set(host[i].start);
        d[i].blockCount.set(host[i].count);
    }
    std::memcpy(disk, d, sizeof d);
}

BTHeaderRec BTHeaderRecToHost(const hfs_bt_header_rec& d)
{
    BTHeaderRec h;
    h.treeDepth = d.treeDepth.get();
    h.rootNode = d.rootNode.get();
    h.leafRecords = d.leafRecords.get();
    h.firstLeafNode = d.firstLeafNode.get();
    h.lastLeafNode = d.lastLeafNode.get();
    h.nodeSize = d.nodeSize.get();
    h.maxKeyLength = d.maxKeyLength.get();
    h.totalNodes = d.totalNodes.get();
    h.freeNodes = d.freeNodes.get();
    h.clumpSize = d.clumpSize.get();
    // Single bytes have no byte order, so these two are copied as they are.
    h.btreeType = d.btreeType;
    h.keyCompareType = d.keyCompareType;
    h.attributes = d.attributes.get();
    return h;
}

// Sets just the fields BTHeaderRec carries; anything else in *d keeps its value.
void BTHeaderRecToDisk(const BTHeaderRec& h, hfs_bt_header_rec* d)
{
    d->treeDepth.set(h.treeDepth);
    d->rootNode.set(h.rootNode);
    d->leafRecords.set(h.leafRecords);
    d->firstLeafNode.set(h.firstLeafNode);
    d->lastLeafNode.set(h.lastLeafNode);
    d->nodeSize.set(h.nodeSize);
    d->maxKeyLength.set(h.maxKeyLength);
    d->totalNodes.set(h.totalNodes);
    d->freeNodes.set(h.freeNodes);
    d->clumpSize.set(h.clumpSize);
    d->btreeType = h.btreeType;
    d->keyCompareType = h.keyCompareType;
    d->attributes.set(h.attributes);
}

std::int16_t record_type(const std::uint8_t* data, std::size_t size)
{
    // Too short to hold a type: 0 matches neither a file nor a folder record.
    if (size < 2) return 0;
    return static_cast<std::int16_t>(data[0] << 8 | data[1]);
}

bool HFSPlusCatalogFileToHost(const std::uint8_t* data, std::size_t size, HFSPlusCatalogFile* out)
{
    // A longer record is accepted and its extra bytes ignored; a short one or one of another type
    // returns false with *out unchanged.
    if (size < sizeof(hfs_catalog_file) || record_type(data, size) != kFileRecord) return false;
    hfs_catalog_file d;
    std::memcpy(&d, data, sizeof d);
    out->recordType = static_cast<std::int16_t>(d.recordType.get());
    out->flags = d.flags.get();
    out->fileID = d.fileID.get();
    out->createDate = d.createDate.get();
    out->contentModDate = d.contentModDate.get();
    out->attributeModDate = d.attributeModDate.get();
    out->accessDate = d.accessDate.get();
    out->backupDate = d.backupDate.get();
    out->fdType = d.userInfo.fdType.get();
    out->fdCreator = d.userInfo.fdCreator.get();
    out->dataFork = HFSPlusForkDataToHost(d.dataFork);
    out->resourceFork = HFSPlusForkDataToHost(d.resourceFork);
    return true;
}

bool HFSPlusCatalogFolderToHost(const std::uint8_t* data, std::size_t size, HFSPlusCatalogFolder* out)
{
    // The same rule as for files: *out is written only after both tests pass.
    if (size < sizeof(hfs_catalog_folder) || record_type(data, size) != kFolderRecord) return false;
    hfs_catalog_folder d;
    std::memcpy(&d, data, sizeof d);
    out->recordType = static_cast<std::int16_t>(d.recordType.get());
    out->valence = d.valence.get();
    out->folderID = d.folderID.get();
    out->createDate = d.createDate.get();
    out->contentModDate = d.contentModDate.get();
    out->accessDate = d.accessDate.get();
    return true;
}

// The high byte picks an entry in the first part of the table. Zero there means the whole page
// maps to itself; otherwise the entry is the index where the page begins, and the low byte is
// added to it. For c = 0x0141, entry 1 gives the page and 0x41 the place in it.
std::uint16_t fold_character(std::uint16_t c)
{
    const std::uint16_t page = kFoldTable[c >> 8];
    return page != 0 ? kFoldTable[page + (c & 0xFF)] : c;
}

// Lengths are in units. Each side has its own index, because units that fold to zero are skipped
// and may stand at different places in the two names.
int HFSPlusCompareNamesFolded(const std::uint8_t* a, std::size_t length_a, const std::uint8_t* b, std::size_t length_b)
{
    std::size_t i = 0;
    std::size_t j = 0;
    for (;;) {
        std::uint16_t ca = 0;
        while (i < length_a && ca == 0) ca = fold_character(unit_at(a, i++));
        std::uint16_t cb = 0;
        while (j < length_b && cb == 0) cb = fold_character(unit_at(b, j++));
        // A name that has run out leaves 0 here, which is below any folded unit, so "ab" sorts
        // before "abc". Two zeros mean that both have ended, and the names are equal.
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
}

int HFSPlusCompareNamesBinary(const std::uint8_t* a, std::size_t length_a, const std::uint8_t* b, std::size_t length_b)
{
    const std::size_t n = length_a < length_b ? length_a : length_b;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t ca = unit_at(a, i);
        const std::uint16_t cb = unit_at(b, i);
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    // With all shared units equal, the shorter name sorts first.
    if (length_a == length_b) return 0;
    return length_a < length_b ? -1 : 1;
}

} // namespace vldefrag
