// The defragmenter's model of one HFS Plus or HFSX volume on its device
// (VLDefragVolume): the volume header, an embedded volume inside an HFS
// wrapper, the metadata zone, the special files (extents overflow, catalog,
// allocation, attributes) and the walk over every file record of the
// catalog that the tasks use.
//
//   VLDefragError error;
//   std::unique_ptr<HFSPlusVolume> volume = VLDefragVolume::initWithDevice("/dev/sdb2", false, &error);
//   if (!volume) print(error.description());
//
// Every structure read from the disk is checked before it is used: a node
// whose record offsets leave the node, a key longer than its record, or a
// loop in a chain of nodes is an inconsistency error, never a read outside
// a buffer.
#pragma once

#include "vldefrag/HFSPlus/hfsplus_allocation.h"
#include "vldefrag/HFSPlus/hfsplus_attributes.h"
#include "vldefrag/HFSPlus/hfsplus_catalog.h"
#include "vldefrag/HFSPlus/hfsplus_extents.h"
#include "vldefrag/HFSPlus/hfsplus_format.h"
#include "vldefrag/defrag_error.h"
#include "vldefrag/defrag_volume.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace vldefrag {

// What the catalog scan hands each file record to. Pointers are into a
// cached node and valid during the call only.
class HFSPlusCatalogFileScanner {
public:
    virtual ~HFSPlusCatalogFileScanner() = default;
    virtual void scanCatalogFilesWillStart() {}
    virtual bool scanCatalogFile(const std::uint8_t* record, std::size_t record_size, const std::uint8_t* key,
                                 std::size_t key_size, VLDefragError* error) = 0;
    virtual void scanCatalogFilesDidFinish() {}
};

class HFSPlusVolume : public VLDefragVolume {
public:
    // The probe: whether the device holds an HFS Plus or HFSX volume, plain
    // or inside an HFS wrapper (false only when a read failed).
    static bool probe(const VLDefragVolume& device, bool* valid, VLDefragError* error);
    ~HFSPlusVolume() override;

    // The volume header as read when the volume was opened, in disk order
    // (the HFS+ volume library's big-endian fields), updated as this volume
    // rewrites it.
    const hfs_plus_volume_header& volumeHeader() const { return header_; }
    std::uint32_t blockSize() const { return block_size_; }
    std::uint32_t totalBlocks() const { return total_blocks_; }
    bool isHFSX() const { return hfsx_; }
    bool isJournaled() const;
    bool hasMetadataZone() const { return metadata_first_ != 0; }
    std::uint32_t firstDataBlock() const;
    std::uint64_t startOffset() const { return start_offset_; }

    // Whether a file ID is one of the special files (3, 4, 6, 7, 8).
    static bool isSpecialFile(std::uint32_t file_id);

    HFSPlusCatalog& catalog() { return *catalog_; }
    HFSPlusExtents& extents() { return *extents_; }
    HFSPlusAllocation& allocation() { return *allocation_; }
    HFSPlusAttributes* attributes() { return attributes_.get(); }

    // The fork data, host order, of a special file (from the volume
    // header), or of an ordinary file opened by ID (the hot-files file)
    // whose fork data was cached; null for any other ID. A cache entry keeps
    // its address until it is removed.
    const HFSPlusForkData* hostForkData(std::uint32_t file_id) const;
    const HFSPlusForkData* cacheHostForkData(const HFSPlusForkData& fork, std::uint32_t file_id);
    void uncacheHostForkData(std::uint32_t file_id);

    // The forks that must never move: the journal's two files, and with
    // `hot_files` the hot forks in the metadata zone.
    bool immutableForkIDs(bool hot_files, std::set<std::pair<std::uint32_t, std::uint8_t>>* forks,
                          VLDefragError* error);

    // Volume-relative transfers (the offset within an HFS wrapper's
    // embedded volume is added); the write is an error on a volume opened
    // read-only.
    bool read(void* buffer, std::uint64_t size, std::uint64_t offset, VLDefragError* error) const;
    bool write(const void* buffer, std::uint64_t size, std::uint64_t offset, VLDefragError* error);
    // Sets or clears the volume header's cleanly-unmounted bit and writes
    // the header; a cleared bit tells a checker that the volume was changed
    // and may need repair, so it is cleared before the first change and set
    // only after the last one is on the device.
    bool setCleanlyUnmounted(bool clean, VLDefragError* error);
    // Raises the volume header's free block count by `count` (blocks just
    // cleared in the bitmap) and writes the header.
    bool addFreeBlocks(std::uint32_t count, VLDefragError* error);
    // Gives a special file (the catalog, the extents overflow or the
    // attributes file) the eight extents of `extents` in both volume
    // headers, the primary first, each write flushed; the file's fork data
    // in memory follows. The file's block count stays.
    bool updateForkExtents(const HFSPlusExtentRecord2 extents, std::uint32_t file_id, VLDefragError* error);
    // Whether the journal (when the volume has one in this file system)
    // holds no transactions: replaying a full journal later would write old
    // metadata over what was moved in place.
    bool journalEmpty(bool* empty, VLDefragError* error);

    // Called with the volume-relative offset and size before every write;
    // tests use it to stop a process at a chosen write.
    using write_observer = std::function<void(std::uint64_t offset, std::uint64_t size)>;
    void setWriteObserver(write_observer observer) { observer_ = std::move(observer); }

    // Translates a fork's logical offset into a volume offset; the result is
    // the number of bytes that follow contiguously (0: no translation, with
    // the error).
    std::uint64_t translateOffset(std::uint64_t* offset, std::uint32_t file_id, std::uint8_t fork_type,
                                  const HFSPlusForkData& fork, VLDefragError* error);

    // Every file record of the catalog, leaf by leaf; `aborted` (when given)
    // is tested before every node and at the end.
    bool scanCatalogFiles(HFSPlusCatalogFileScanner& visitor, const std::atomic<bool>* aborted, VLDefragError* error);

    // Diagnostic dumps of one file record (host order), written as
    // debug-level lines of the debug log; nothing is written when they
    // fail. No command calls them: they serve whoever inspects a volume.
    //
    // The start block and block count of every extent of the data fork and
    // then of the resource fork (overflow records included) on one line:
    // "s, c, s, c, ...".
    bool dumpFileExtents(const HFSPlusCatalogFile& file, VLDefragError* error);
    // For a file whose data fork does not fit in its eight extents: the ID
    // and path, then every extent of the data fork with the first and last
    // volume byte it holds, a blank line after each group of eight.
    bool dumpFileExtentsOverflows(const HFSPlusCatalogFile& file, VLDefragError* error);
    // The ID and path of the file ("Path lookup failed for CNID n." when
    // it has none).
    bool dumpFilePath(const HFSPlusCatalogFile& file, VLDefragError* error);
    // As dumpFilePath, after checking that the path leads back to a file
    // record of the same ID.
    bool dumpFilePathFull(const HFSPlusCatalogFile& file, VLDefragError* error);

    // The metadata zone's block count for a header (0: no zone).
    static std::uint32_t metadataBlockCount(std::uint32_t block_size, std::uint32_t total_blocks, bool journaled);

private:
    friend class VLDefragVolume;
    HFSPlusVolume() = default;
    // Opens the volume on the device: the header (inside an HFS wrapper
    // when there is one), its checks, the special files and the metadata
    // zone.
    bool initWithVolume(VLDefragError* error);
    bool file_path_line(const HFSPlusCatalogFile& file, bool verify, std::string* line, VLDefragError* error);
    // Reads the primary header, lets `change` edit it, writes it back and
    // flushes; the attributes and free count in memory follow.
    bool rewrite_primary_header(const std::function<void(hfs_plus_volume_header&)>& change, VLDefragError* error);

    hfs_plus_volume_header header_{};
    std::string name_;
    bool hfsx_ = false;
    std::uint32_t block_size_ = 0;
    std::uint32_t total_blocks_ = 0;
    std::uint64_t start_offset_ = 0;
    std::uint64_t volume_size_ = 0;
    std::uint32_t metadata_first_ = 0;
    std::uint32_t metadata_last_ = 0;
    HFSPlusForkData special_[5];  // allocation, extents, catalog, attributes, startup

    std::unique_ptr<HFSPlusExtents> extents_;
    std::unique_ptr<HFSPlusAllocation> allocation_;
    std::unique_ptr<HFSPlusCatalog> catalog_;
    std::unique_ptr<HFSPlusAttributes> attributes_;
    std::map<std::uint32_t, std::unique_ptr<HFSPlusForkData>> fork_cache_;
    write_observer observer_;
};

} // namespace vldefrag
