// HFS+ volume library: reads and rewrites the volume header of an HFS+ or
// HFSX volume on a raw device or an image file, without the kernel's file
// system code, and reads what the tools need of the allocation file and the
// catalog B-tree.
//
// Everything here follows the published HFS Plus volume format (Apple
// Technical Note TN1150) and, for wrapped volumes, the HFS Master Directory
// Block. On-disk numbers are big-endian: the structures below are byte
// arrays (alignment 1) whose fields are decoded through get()/set(), so a
// buffer read from a disk can be copied into them safely whatever it holds.
//
//   int fd = hfs_open_device("/dev/sdb2", O_RDONLY);
//   hfs_volume* volume = nullptr;
//   if (fd >= 0 && hfs_volume_open(fd, &volume, nullptr) == 0) {
//       std::uint32_t free_blocks = volume->header.freeBlocks.get();
//       ...
//       hfs_volume_free(volume);
//   }
//   close(fd);  // the library never closes the caller's descriptor
//
// The library is procedural over one record and keeps no state of its own,
// apart from two process-wide settings made once by a tool: the report
// callback (catalog corruption lines) and the stop flag of the I/O retry
// loops. Every operation returns 0 or an errno value unless said otherwise.
// One thread works on one record at a time.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

// --- big-endian fields ------------------------------------------------------

struct hfs_be16 {
    std::uint8_t b[2];
    constexpr std::uint16_t get() const noexcept {
        return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
    }
    constexpr void set(std::uint16_t v) noexcept {
        b[0] = static_cast<std::uint8_t>(v >> 8);
        b[1] = static_cast<std::uint8_t>(v);
    }
};

struct hfs_be32 {
    std::uint8_t b[4];
    constexpr std::uint32_t get() const noexcept {
        return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 |
               std::uint32_t{b[3]};
    }
    constexpr void set(std::uint32_t v) noexcept {
        for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    }
};

struct hfs_be64 {
    std::uint8_t b[8];
    constexpr std::uint64_t get() const noexcept {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | b[i];
        return v;
    }
    constexpr void set(std::uint64_t v) noexcept {
        for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    }
};

static_assert(sizeof(hfs_be16) == 2 && alignof(hfs_be16) == 1);
static_assert(sizeof(hfs_be32) == 4 && alignof(hfs_be32) == 1);
static_assert(sizeof(hfs_be64) == 8 && alignof(hfs_be64) == 1);

// --- on-disk structures (TN1150 names) ---------------------------------------

inline constexpr std::uint16_t kHFSSigWord = 0x4244;      // "BD", HFS (wrapper)
inline constexpr std::uint16_t kHFSPlusSigWord = 0x482B;  // "H+"
inline constexpr std::uint16_t kHFSXSigWord = 0x4858;     // "HX", case-sensitive

// Volume attribute bits (HFSPlusVolumeHeader.attributes).
inline constexpr std::uint32_t kHFSVolumeHardwareLockBit = 1u << 7;
inline constexpr std::uint32_t kHFSVolumeUnmountedBit = 1u << 8;
inline constexpr std::uint32_t kHFSBootVolumeInconsistentBit = 1u << 11;
inline constexpr std::uint32_t kHFSVolumeJournaledBit = 1u << 13;
inline constexpr std::uint32_t kHFSVolumeSoftwareLockBit = 1u << 15;

// The volume header sits 1024 bytes into the volume; the alternate header
// 1024 bytes before its end.
inline constexpr std::uint64_t kHFSVolumeHeaderOffset = 1024;
inline constexpr std::size_t kHFSVolumeHeaderSize = 512;

// Finder-info words with a meaning for the tools.
inline constexpr int kHFSFinderInfoBlessedFolder = 5;
inline constexpr int kHFSFinderInfoVolumeIDHigh = 6;
inline constexpr int kHFSFinderInfoVolumeIDLow = 7;

// Catalog node ids.
inline constexpr std::uint32_t kHFSRootParentID = 1;
inline constexpr std::uint32_t kHFSRootFolderID = 2;

struct hfs_extent_descriptor {
    hfs_be32 startBlock;
    hfs_be32 blockCount;
};
static_assert(sizeof(hfs_extent_descriptor) == 8);

inline constexpr int kHFSPlusExtentDensity = 8;

struct hfs_fork_data {
    hfs_be64 logicalSize;
    hfs_be32 clumpSize;
    hfs_be32 totalBlocks;
    hfs_extent_descriptor extents[kHFSPlusExtentDensity];
};
static_assert(sizeof(hfs_fork_data) == 80);

struct hfs_plus_volume_header {
    hfs_be16 signature;               // 0
    hfs_be16 version;                 // 2
    hfs_be32 attributes;              // 4
    std::uint8_t lastMountedVersion[4];  // 8, four characters
    hfs_be32 journalInfoBlock;        // 12
    hfs_be32 createDate;              // 16, seconds since 1904 (local time)
    hfs_be32 modifyDate;              // 20, seconds since 1904 (GMT)
    hfs_be32 backupDate;              // 24
    hfs_be32 checkedDate;             // 28
    hfs_be32 fileCount;               // 32
    hfs_be32 folderCount;             // 36
    hfs_be32 blockSize;               // 40, bytes per allocation block
    hfs_be32 totalBlocks;             // 44
    hfs_be32 freeBlocks;              // 48
    hfs_be32 nextAllocation;          // 52
    hfs_be32 rsrcClumpSize;           // 56
    hfs_be32 dataClumpSize;           // 60
    hfs_be32 nextCatalogID;           // 64
    hfs_be32 writeCount;              // 68
    hfs_be64 encodingsBitmap;         // 72
    hfs_be32 finderInfo[8];           // 80
    hfs_fork_data allocationFile;     // 112
    hfs_fork_data extentsFile;        // 192
    hfs_fork_data catalogFile;        // 272
    hfs_fork_data attributesFile;     // 352
    hfs_fork_data startupFile;        // 432
};
static_assert(sizeof(hfs_plus_volume_header) == 512);

struct hfs_ext_descriptor {  // HFS (16-bit) extent
    hfs_be16 startBlock;
    hfs_be16 blockCount;
};
static_assert(sizeof(hfs_ext_descriptor) == 4);

// The HFS Master Directory Block, at byte 1024 of an HFS volume or wrapper.
struct hfs_master_directory_block {
    hfs_be16 drSigWord;               // 0
    hfs_be32 drCrDate;                // 2
    hfs_be32 drLsMod;                 // 6
    hfs_be16 drAtrb;                  // 10
    hfs_be16 drNmFls;                 // 12
    hfs_be16 drVBMSt;                 // 14
    hfs_be16 drAllocPtr;              // 16
    hfs_be16 drNmAlBlks;              // 18
    hfs_be32 drAlBlkSiz;              // 20
    hfs_be32 drClpSiz;                // 24
    hfs_be16 drAlBlSt;                // 28, in 512-byte units
    hfs_be32 drNxtCNID;               // 30
    hfs_be16 drFreeBks;               // 34
    std::uint8_t drVN[28];            // 36, Pascal string
    hfs_be32 drVolBkUp;               // 64
    hfs_be16 drVSeqNum;               // 68
    hfs_be32 drWrCnt;                 // 70
    hfs_be32 drXTClpSiz;              // 74
    hfs_be32 drCTClpSiz;              // 78
    hfs_be16 drNmRtDirs;              // 82
    hfs_be32 drFilCnt;                // 84
    hfs_be32 drDirCnt;                // 88
    hfs_be32 drFndrInfo[8];           // 92
    hfs_be16 drEmbedSigWord;          // 124
    hfs_ext_descriptor drEmbedExtent; // 126
    hfs_be32 drXTFlSize;              // 130
    hfs_ext_descriptor drXTExtRec[3]; // 134
    hfs_be32 drCTFlSize;              // 146
    hfs_ext_descriptor drCTExtRec[3]; // 150
};
static_assert(sizeof(hfs_master_directory_block) == 162);

// B-tree node descriptor, at the start of every node.
struct hfs_bt_node_descriptor {
    hfs_be32 fLink;
    hfs_be32 bLink;
    std::int8_t kind;
    std::uint8_t height;
    hfs_be16 numRecords;
    hfs_be16 reserved;
};
static_assert(sizeof(hfs_bt_node_descriptor) == 14);

inline constexpr std::int8_t kBTLeafNode = -1;
inline constexpr std::int8_t kBTIndexNode = 0;
inline constexpr std::int8_t kBTHeaderNode = 1;
inline constexpr std::int8_t kBTMapNode = 2;

// B-tree header record: the first record of node 0, right after its
// descriptor.
struct hfs_bt_header_rec {
    hfs_be16 treeDepth;
    hfs_be32 rootNode;
    hfs_be32 leafRecords;
    hfs_be32 firstLeafNode;
    hfs_be32 lastLeafNode;
    hfs_be16 nodeSize;
    hfs_be16 maxKeyLength;
    hfs_be32 totalNodes;
    hfs_be32 freeNodes;
    hfs_be16 reserved1;
    hfs_be32 clumpSize;
    std::uint8_t btreeType;
    std::uint8_t keyCompareType;
    hfs_be32 attributes;
    hfs_be32 reserved3[16];
};
static_assert(sizeof(hfs_bt_header_rec) == 106);

inline constexpr std::uint32_t kBTBadCloseMask = 0x1;
inline constexpr std::uint32_t kBTBigKeysMask = 0x2;
inline constexpr std::uint32_t kBTVariableIndexKeysMask = 0x4;

// --- the open volume -----------------------------------------------------------

struct hfs_volume {
    hfs_plus_volume_header header;    // as stored on disk (big-endian)
    std::uint64_t embed_offset;       // bytes from the device start to the HFS+ volume; 0 unless wrapped
    std::uint64_t device_size;        // bytes of the device (or image file); 0 when unknown
    std::uint32_t device_block_size;  // logical sector size; 0 when the descriptor is no device or image
    std::int32_t descriptor;          // the caller's descriptor, never closed here
    std::uint32_t block_size;         // allocation block size, host order
    std::uint32_t total_blocks;       // allocation blocks of the volume, host order
};

struct hfs_metadata_zone_info {
    std::uint32_t start_block;
    std::uint32_t block_count;
};

struct hfs_allocation_info {
    std::uint32_t last_used_block;
    std::uint32_t metadata_zone_start;
    std::uint32_t metadata_zone_count;
    std::uint32_t metadata_zone_used;  // set bits among blocks 1 .. count - 1
    std::uint8_t uuid[16];             // the volume UUID (see hfs_volume_uuid)
};

// One bit per allocation block, most significant bit first: block n is bit
// 7 - n % 8 of byte n / 8.
struct hfs_bitmap {
    std::uint32_t length = 0;       // bytes
    std::uint8_t* bytes = nullptr;  // owned; page-aligned so direct reads land in it

    hfs_bitmap() = default;
    ~hfs_bitmap();
    hfs_bitmap(const hfs_bitmap&) = delete;
    hfs_bitmap& operator=(const hfs_bitmap&) = delete;
};

// The catalog reader. Holds the volume without owning it.
struct hfs_catalog {
    hfs_volume* volume = nullptr;
    hfs_fork_data fork{};           // the catalog fork record, as stored
    std::uint32_t node_size = 0;    // host order
    std::uint32_t root_node = 0;
    std::uint8_t* header_node = nullptr;  // the first bytes read from the fork (header node first)
    std::size_t header_bytes = 0;         // how many of them
    std::uint8_t* node = nullptr;         // the root node once read by the name lookup; null before
    std::uint8_t* buffer = nullptr;       // the 4 MiB node buffer (owned, page-aligned)
    std::size_t buffer_left = 0;          // bytes of it not used by the header read
    bool root_read = false;

    hfs_catalog() = default;
    ~hfs_catalog();
    hfs_catalog(const hfs_catalog&) = delete;
    hfs_catalog& operator=(const hfs_catalog&) = delete;
};

inline constexpr std::size_t kHFSCatalogBufferSize = 4u << 20;

// --- devices -------------------------------------------------------------------

// Opens a device or image for raw access: close-on-exec, with O_DIRECT where
// the file system allows it (retried without it when refused). -1 with
// errno on failure. `flags` are the open flags (O_RDONLY or O_RDWR ...).
int hfs_open_device(const char* path, int flags);

// Logical sector size and byte size: BLKSSZGET and BLKGETSIZE64 for a block
// device, 512 and the file size for a regular file. ENOTBLK for anything
// else (both outputs 0), or the errno of the failing call.
[[nodiscard]] int hfs_device_geometry(int fd, std::uint32_t* block_size, std::uint64_t* size);

// Positioned read and write, repeated after EINTR (unless the stop flag is
// set) and after short transfers until done or the end of the file; -1 with
// errno on failure, else the bytes transferred (fewer only at the end of the
// file). Requests that a descriptor opened with O_DIRECT cannot take as
// they are (unaligned buffer, offset or length) go through an aligned
// bounce buffer.
ssize_t hfs_pread(int fd, void* buffer, std::size_t length, std::uint64_t offset);
ssize_t hfs_pwrite(int fd, const void* data, std::size_t length, std::uint64_t offset);

// The process-wide stop flag: once set (non-zero), an interrupted read or
// write gives up with -1/EINTR instead of retrying. Null disarms it. The
// flag must outlive every later I/O call.
void hfs_set_stop_flag(const volatile std::sig_atomic_t* flag);

// The process-wide receiver of the library's report lines (the catalog
// corruption line); null restores the default, which writes the line to
// the text log as a warning.
using hfs_report_callback = void (*)(const char* text);
void hfs_set_report_callback(hfs_report_callback callback);

// --- the volume header ----------------------------------------------------------

// Reads the volume header from the caller's descriptor. On success *volume
// is a new record (free it with hfs_volume_free). With `mdb` given, the HFS
// Master Directory Block at byte 1024 is copied there when there is one
// (its signature is zero otherwise); a plain HFS volume then answers 0 with
// *volume null. 22 for anything that is not HFS+/HFSX (or has an allocation
// block size that is not a power of two from 512 bytes to 1 GiB).
[[nodiscard]] int hfs_volume_open(int fd, hfs_volume** volume, hfs_master_directory_block* mdb);
void hfs_volume_free(hfs_volume* volume);

struct hfs_volume_deleter {
    void operator()(hfs_volume* volume) const noexcept { hfs_volume_free(volume); }
};
using hfs_volume_ptr = std::unique_ptr<hfs_volume, hfs_volume_deleter>;

// Start is always 0; offset is the embed offset in bytes. Either may be null.
int hfs_volume_embed_offset(const hfs_volume* volume, std::uint64_t* start, std::uint64_t* offset);

// The metadata zone from the header alone: start 1; count 0 unless the
// volume is journaled and at least 10 GiB.
int hfs_metadata_zone(const hfs_volume* volume, hfs_metadata_zone_info* zone);

// Reads the allocation file: last used block, metadata-zone usage, UUID.
[[nodiscard]] int hfs_scan_allocation(const hfs_volume* volume, hfs_allocation_info* info);

// The volume UUID: RFC 4122 version 3 (MD5) in the HFS+ namespace over the
// eight identifier bytes (finder-info words 6 and 7 as stored).
void hfs_volume_uuid(const hfs_volume* volume, std::uint8_t uuid[16]);
// Upper-case 8-4-4-4-12 text.
std::string hfs_uuid_string(const std::uint8_t uuid[16]);

// The 64-bit volume identifier: finder-info word 6 high, word 7 low.
std::uint64_t hfs_volume_id(const hfs_volume* volume);

// Give the volume a fresh random identifier, or the one given, and write
// the header. 45 (ENOTSUP) for a volume inside a wrapper, nothing written.
[[nodiscard]] int hfs_volume_generate_id(hfs_volume* volume);
[[nodiscard]] int hfs_volume_set_id(hfs_volume* volume, std::uint64_t identifier);

// Stamps "Vlmr" into lastMountedVersion, adds one to writeCount, and writes
// the 512-byte header: first the alternate copy 1024 bytes before the
// device's end, then the primary at byte 1024 (stopping at the first
// failure). No other byte of the device changes: boot blocks and the last
// 512 bytes (where vlfs keeps its tag) are left as they are. With
// `extra_end` not negative, one more alternate copy is written to end 1024
// bytes before that byte offset (its result is ignored). 19 (ENODEV) when
// the descriptor is neither a device nor an image file; 22 when the device
// is too small to hold both copies. The stamp and count stay in the record
// even when a write fails.
[[nodiscard]] int hfs_volume_write_header(hfs_volume* volume, std::int64_t extra_end);
// 45 for a volume inside a wrapper, else hfs_volume_write_header(volume, -1).
[[nodiscard]] int hfs_volume_flush_header(hfs_volume* volume);

// --- forks and the allocation file -----------------------------------------------

// Reads `count` allocation blocks of the fork, numbered from its start,
// into `buffer` (count × block size bytes). 27 (EFBIG) when the eight
// extents of the record end first; the extents-overflow file is never
// consulted.
[[nodiscard]] int hfs_read_fork_blocks(const hfs_volume* volume, const hfs_fork_data* fork, void* buffer,
                                       std::uint32_t first_block, std::uint32_t count);

// The same for writing: `count` blocks from `data` over the fork's blocks
// from `first_block` on (the caller holds the device's exclusive claim).
[[nodiscard]] int hfs_write_fork_blocks(const hfs_volume* volume, const hfs_fork_data* fork, const void* data,
                                        std::uint32_t first_block, std::uint32_t count);

// A bitmap of block size × allocationFile.totalBlocks bytes (not cleared);
// null when memory runs out or the size does not fit 32 bits.
std::unique_ptr<hfs_bitmap> hfs_bitmap_new(const hfs_volume* volume);
[[nodiscard]] int hfs_read_allocation_file(const hfs_volume* volume, hfs_bitmap* bitmap);

// Sets or clears `count` bits from `first_block` on. The caller keeps the
// run inside the bytes; the bitmap overload checks it (22 when it is not).
void hfs_bitmap_set_run(std::uint8_t* bytes, std::uint32_t first_block, std::uint32_t count, bool set);
[[nodiscard]] int hfs_bitmap_set_run(hfs_bitmap* bitmap, std::uint32_t first_block, std::uint32_t count,
                                     bool set);
// True when block n is marked used; false beyond the bitmap.
bool hfs_bitmap_test(const hfs_bitmap* bitmap, std::uint32_t block);

// --- the catalog --------------------------------------------------------------------

// 0, 12 (no memory), 22 (bad node size), 27 (the catalog's extents do not
// reach) or the read error. *reader is null on failure.
[[nodiscard]] int hfs_catalog_open(hfs_volume* volume, hfs_catalog** reader);
// 0, or 22 with *message (when given) set to a static text.
[[nodiscard]] int hfs_catalog_check_header(const hfs_catalog* reader, const char** message);
// The volume name in UTF-8, cut to size - 1 bytes at a character boundary
// and always terminated; empty when none is found.
void hfs_catalog_volume_name(hfs_catalog* reader, char* buffer, std::size_t size);
void hfs_catalog_free(hfs_catalog* reader);

inline constexpr char kHFSCatalogInconsistent[] = "The file system catalog structure is inconsistent.";
