// The records of an HFS Plus volume that the defragmenter reads, beyond
// the volume header and B-tree structures of the HFS+ volume library
// (hfsvolume/hfs_volume.h, whose big-endian field types these layouts
// share), their decoded host-order forms, and the two orders in which
// catalog names compare.
//
// Records inside B-tree nodes stay in disk order; a caller decodes what it
// needs into a host-order copy. Every decoder takes the bytes available
// and refuses a record that does not fit in them, so that a damaged node
// can never make a read run past its buffer.
#pragma once

#include "hfsvolume/hfs_volume.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vldefrag {

inline constexpr std::uint32_t kExtentsFileID = 3;
inline constexpr std::uint32_t kCatalogFileID = 4;
inline constexpr std::uint32_t kBadBlockFileID = 5;
inline constexpr std::uint32_t kAllocationFileID = 6;
inline constexpr std::uint32_t kStartupFileID = 7;
inline constexpr std::uint32_t kAttributesFileID = 8;

inline constexpr std::uint8_t kDataFork = 0x00;
inline constexpr std::uint8_t kResourceFork = 0xFF;

inline constexpr std::int16_t kFolderRecord = 1;
inline constexpr std::int16_t kFileRecord = 2;
inline constexpr std::int16_t kFolderThreadRecord = 3;
inline constexpr std::int16_t kFileThreadRecord = 4;

// Seconds between 1904-01-01 and 1970-01-01, both GMT.
inline constexpr std::int64_t kHFSEpochOffset = 2082844800;

// --- disk order ---------------------------------------------------------------

struct hfs_catalog_key_head {  // followed by nameLength units of the name
    hfs_be16 keyLength;
    hfs_be32 parentID;
    hfs_be16 nameLength;
};
static_assert(sizeof(hfs_catalog_key_head) == 8);

struct HFSPlusExtentKey {
    hfs_be16 keyLength;  // 10
    std::uint8_t forkType;
    std::uint8_t pad;
    hfs_be32 fileID;
    hfs_be32 startBlock;
};
static_assert(sizeof(HFSPlusExtentKey) == 12);

struct hfs_finder_file_info {
    hfs_be32 fdType;
    hfs_be32 fdCreator;
    hfs_be16 fdFlags;
    hfs_be16 fdLocationV;
    hfs_be16 fdLocationH;
    hfs_be16 opaque;
};
static_assert(sizeof(hfs_finder_file_info) == 16);

struct hfs_catalog_file {
    hfs_be16 recordType;
    hfs_be16 flags;
    hfs_be32 reserved1;
    hfs_be32 fileID;
    hfs_be32 createDate;
    hfs_be32 contentModDate;
    hfs_be32 attributeModDate;
    hfs_be32 accessDate;
    hfs_be32 backupDate;
    std::uint8_t bsdInfo[16];
    hfs_finder_file_info userInfo;
    std::uint8_t finderInfo[16];
    hfs_be32 textEncoding;
    hfs_be32 reserved2;
    hfs_fork_data dataFork;
    hfs_fork_data resourceFork;
};
static_assert(sizeof(hfs_catalog_file) == 248);

struct hfs_catalog_folder {
    hfs_be16 recordType;
    hfs_be16 flags;
    hfs_be32 valence;
    hfs_be32 folderID;
    hfs_be32 createDate;
    hfs_be32 contentModDate;
    hfs_be32 attributeModDate;
    hfs_be32 accessDate;
    hfs_be32 backupDate;
    std::uint8_t bsdInfo[16];
    std::uint8_t userInfo[16];
    std::uint8_t finderInfo[16];
    hfs_be32 textEncoding;
    hfs_be32 folderCount;
};
static_assert(sizeof(hfs_catalog_folder) == 88);

struct hfs_catalog_thread_head {  // followed by the name (length and units)
    hfs_be16 recordType;
    hfs_be16 reserved;
    hfs_be32 parentID;
};
static_assert(sizeof(hfs_catalog_thread_head) == 8);

// --- host order ----------------------------------------------------------------
//
// Copies of the records under their TN1150 names, with the fields the
// defragmenter uses.

// startBlock and blockCount.
struct HFSPlusExtentDescriptor {
    std::uint32_t start = 0;
    std::uint32_t count = 0;
};

// One extent record: eight descriptors.
using HFSPlusExtentRecord2 = HFSPlusExtentDescriptor[kHFSPlusExtentDensity];

struct HFSPlusForkData {
    std::uint64_t logicalSize = 0;
    std::uint32_t clumpSize = 0;
    std::uint32_t totalBlocks = 0;
    HFSPlusExtentDescriptor extents[kHFSPlusExtentDensity];
};

struct HFSPlusCatalogFile {
    std::int16_t recordType = 0;
    std::uint16_t flags = 0;
    std::uint32_t fileID = 0;
    std::uint32_t createDate = 0;
    std::uint32_t contentModDate = 0;
    std::uint32_t attributeModDate = 0;
    std::uint32_t accessDate = 0;
    std::uint32_t backupDate = 0;
    std::uint32_t fdType = 0;
    std::uint32_t fdCreator = 0;
    HFSPlusForkData dataFork;
    HFSPlusForkData resourceFork;
};

struct HFSPlusCatalogFolder {
    std::int16_t recordType = 0;
    std::uint32_t valence = 0;
    std::uint32_t folderID = 0;
    std::uint32_t createDate = 0;
    std::uint32_t contentModDate = 0;
    std::uint32_t accessDate = 0;
};

struct BTHeaderRec {
    std::uint16_t treeDepth = 0;
    std::uint32_t rootNode = 0;
    std::uint32_t leafRecords = 0;
    std::uint32_t firstLeafNode = 0;
    std::uint32_t lastLeafNode = 0;
    std::uint16_t nodeSize = 0;
    std::uint16_t maxKeyLength = 0;
    std::uint32_t totalNodes = 0;
    std::uint32_t freeNodes = 0;
    std::uint32_t clumpSize = 0;
    std::uint8_t btreeType = 0;
    std::uint8_t keyCompareType = 0;
    std::uint32_t attributes = 0;
};

// --- converters --------------------------------------------------------------------

HFSPlusForkData HFSPlusForkDataToHost(const hfs_fork_data& disk);
hfs_fork_data HFSPlusForkDataToDisk(const HFSPlusForkData& host);
void HFSPlusExtentRecordToHost(const std::uint8_t* disk, HFSPlusExtentRecord2 out);  // 64 bytes
void HFSPlusExtentRecordToDisk(const HFSPlusExtentRecord2 host, std::uint8_t* disk);
BTHeaderRec BTHeaderRecToHost(const hfs_bt_header_rec& disk);
void BTHeaderRecToDisk(const BTHeaderRec& host, hfs_bt_header_rec* disk);  // keeps the reserved bytes

// A catalog file or folder record from `size` bytes of a leaf record's
// data; false when they do not hold one of that type.
bool HFSPlusCatalogFileToHost(const std::uint8_t* data, std::size_t size, HFSPlusCatalogFile* out);
bool HFSPlusCatalogFolderToHost(const std::uint8_t* data, std::size_t size, HFSPlusCatalogFolder* out);

// The big-endian 32-bit value at `p`.
inline std::uint32_t be32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
// The big-endian 32-bit value `at` bytes into `size` bytes at `p`; 0 when
// it does not lie inside them.
inline std::uint32_t be32_or_zero(const std::uint8_t* p, std::size_t size, std::size_t at)
{
    return size >= at + 4 ? be32(p + at) : 0;
}

// The number of UTF-16 units of the name stored `at` bytes into `size`
// bytes at `p` (a big-endian length, then the units): the stored length,
// at most 255 and at most what the bytes hold.
inline std::size_t name_units(const std::uint8_t* p, std::size_t size, std::size_t at)
{
    if (size < at + 2) return 0;
    const std::size_t stored = static_cast<std::size_t>(p[at] << 8 | p[at + 1]);
    return std::min({stored, std::size_t{255}, (size - at - 2) / 2});
}

// The record type (the big-endian 16-bit value a record's data begins
// with); 0 when fewer than two bytes are there.
std::int16_t record_type(const std::uint8_t* data, std::size_t size);

// --- name orders ---------------------------------------------------------------------

// Both names as they stand in a key: `length` big-endian UTF-16 units.
// The case-insensitive order of HFS Plus: characters are folded through the
// format's lower-case table, characters that fold to 0 are skipped, and
// U+0000 sorts after every other character.
int HFSPlusCompareNamesFolded(const std::uint8_t* a, std::size_t length_a, const std::uint8_t* b, std::size_t length_b);
// The binary order of HFSX: unit by unit, a prefix first.
int HFSPlusCompareNamesBinary(const std::uint8_t* a, std::size_t length_a, const std::uint8_t* b, std::size_t length_b);
// The folded value of one character (0 for an ignorable one).
std::uint16_t fold_character(std::uint16_t c);

// The size of the descriptor at the start of every B-tree node.
inline constexpr std::size_t kNodeDescriptorSize = sizeof(hfs_bt_node_descriptor);

} // namespace vldefrag
