// The defragmenter's model of one HFS Plus or HFSX volume on a device or
// image file: the device (read through the HFS+ volume library's raw I/O,
// opened read-only here), the volume header, an embedded volume inside an
// HFS wrapper, the metadata zone, the special files (extents overflow,
// catalog, allocation, attributes) and the walk over every file record of
// the catalog that the tasks use.
//
//   VLDefragError error;
//   auto volume = volume::open("/dev/sdb2", false, &error);
//   if (!volume) print(error.description());
//
// Every structure read from the disk is checked before it is used: a node
// whose record offsets leave the node, a key longer than its record, or a
// loop in a chain of nodes is an inconsistency error, never a read outside
// a buffer.
#pragma once

#include "vldefrag/HFSPlus/hfsplus_format.h"
#include "vldefrag/NFKit/nf_thread_gate.h"
#include "vldefrag/defrag_error.h"

#include <atomic>
#include <functional>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace vldefrag {


class volume;

// One fork of the volume read as a file, by logical byte offset.
class fork_file {
public:
    fork_file(volume* owner, std::uint32_t file_id, std::uint8_t fork_type, const HFSPlusForkData* fork)
        : volume_(owner), file_id_(file_id), fork_type_(fork_type), fork_(fork) {}

    std::uint32_t file_id() const { return file_id_; }
    std::uint64_t logical_size() const { return fork_->logicalSize; }
    std::uint32_t total_blocks() const { return fork_->totalBlocks; }
    const HFSPlusForkData& fork() const { return *fork_; }

    bool read(void* buffer, std::uint64_t size, std::uint64_t offset, VLDefragError* error) const;
    // Writes whole allocation blocks of the fork (offset and size multiples
    // of the block size) where its extents put them.
    bool write(const void* buffer, std::uint64_t size, std::uint64_t offset, VLDefragError* error);

protected:
    volume* volume_;
    std::uint32_t file_id_;
    std::uint8_t fork_type_;
    const HFSPlusForkData* fork_;
};

// One node in memory, its bytes in disk order. The record table was
// checked when the node was read: every record lies inside the node.
class btree_node {
public:
    btree_node(std::uint32_t index, std::vector<std::uint8_t> bytes) : index_(index), data_(std::move(bytes)) {}

    // Whether the descriptor and the offset table describe records that lie
    // inside the node, in ascending order.
    bool well_formed() const;

    std::uint32_t index() const { return index_; }
    std::uint32_t size() const { return static_cast<std::uint32_t>(data_.size()); }
    const std::uint8_t* data() const { return data_.data(); }
    std::uint32_t flink() const;
    std::uint32_t blink() const;
    std::int8_t kind() const { return static_cast<std::int8_t>(data_[8]); }
    std::uint8_t height() const { return data_[9]; }
    std::uint16_t record_count() const { return static_cast<std::uint16_t>(data_[10] << 8 | data_[11]); }
    const std::uint8_t* record(std::uint16_t i) const;
    std::uint16_t record_size(std::uint16_t i) const;

private:
    std::uint16_t offset_of(std::uint16_t i) const;
    std::uint32_t index_;
    std::vector<std::uint8_t> data_;
};

using node_ref = std::shared_ptr<const btree_node>;

// A B-tree file: header record, free-node map and a node cache whose idle
// nodes are evicted least recently used first.
class btree_file : public fork_file {
public:
    btree_file(volume* owner, std::uint32_t file_id, const HFSPlusForkData* fork, std::string inconsistent_message)
        : fork_file(owner, file_id, kDataFork, fork), inconsistent_(std::move(inconsistent_message)) {}
    virtual ~btree_file() = default;

    // Reads and checks the header node and the free-node map.
    bool open(VLDefragError* error);

    const BTHeaderRec& header() const { return header_; }
    std::uint32_t node_size() const { return header_.nodeSize; }
    const std::vector<std::uint8_t>& free_node_map() const { return map_; }
    bool node_used(std::uint32_t n) const;

    std::uint64_t node_cache_size() const { return cache_limit_ * header_.nodeSize; }
    void set_node_cache_size(std::uint64_t bytes) { cache_limit_ = header_.nodeSize ? bytes / header_.nodeSize : 0; }

    // The node, from the cache or read (with `bytes` when given, instead of
    // reading); null with the error when it cannot be had or is malformed.
    node_ref node(std::uint32_t n, VLDefragError* error, const std::uint8_t* bytes = nullptr);

    // The error that names this file's inconsistency.
    VLDefragError inconsistent() const;

    // Writes a changed node (whole, `node_size()` bytes, checked well formed
    // first) to the tree's file and puts it in the cache in place of the old
    // one.
    bool write_node(std::uint32_t n, const std::vector<std::uint8_t>& bytes, VLDefragError* error);

    // Follows the index nodes from the root to the node that would hold
    // `key`, choosing in each index node the last record whose key is not
    // above it (the first when every key is above). Ends at the first node
    // that is not an index node.
    node_ref descend(const std::uint8_t* key, std::size_t key_size, VLDefragError* error);

    // Key order of the tree: -1, 0, 1. Sizes are those available.
    virtual int compare_keys(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b,
                             std::size_t b_size) const = 0;

    // The key size of a record (keyLength + 2), 0 when it does not fit.
    static std::size_t key_size_of(const std::uint8_t* record, std::size_t record_size);

private:
    void touch(std::uint32_t n);

    std::string inconsistent_;
    BTHeaderRec header_;
    std::vector<std::uint8_t> map_;
    std::uint64_t cache_limit_ = 0;
    std::list<std::uint32_t> lru_;  // most recent first
    std::unordered_map<std::uint32_t, std::pair<node_ref, std::list<std::uint32_t>::iterator>> cache_;
};

// Reads every used node of a B-tree in node order, about 1 MiB per read,
// and offers each to the node cache.
class bulk_iterator {
public:
    explicit bulk_iterator(btree_file* tree);
    // The next used node, or null with true at the end.
    bool next(node_ref* out, VLDefragError* error);

private:
    btree_file* tree_;
    std::uint32_t next_ = 0;
    std::uint32_t per_buffer_ = 0;
    std::uint32_t base_ = 0;
    bool valid_ = false;
    std::vector<std::uint8_t> buffer_;
};

// A catalog lookup's result: type 0 (nothing), 1 folder or 2 file.
struct catalog_record {
    std::int16_t type = 0;
    std::uint32_t parent_id = 0;
    std::string name;  // UTF-8, "/" as ":"
    HFSPlusCatalogFile file;
    HFSPlusCatalogFolder folder;
};

class catalog : public btree_file {
public:
    catalog(volume* owner, const HFSPlusForkData* fork, bool hfsx);
    bool open(VLDefragError* error);

    bool binary_order() const { return binary_; }
    int compare_keys(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b,
                     std::size_t b_size) const override;

    // The full path of a CNID ("/" separated, names with "/" shown as ":");
    // nullopt with true when there is none.
    bool copy_path(std::optional<std::string>* path, std::uint32_t cnid, VLDefragError* error);
    bool copy_record(catalog_record* out, std::uint32_t cnid, VLDefragError* error);
    bool copy_record(catalog_record* out, const std::string& path, VLDefragError* error);

    // The children of a folder, in key order: files to `file`, folders to
    // `folder` (either may be empty), each with its record and key in disk
    // order; a false answer stops with the callback's error. A CNID that is
    // no folder iterates nothing.
    struct folder_visitor {
        std::function<void()> will_start;
        std::function<bool(const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t, VLDefragError*)> file;
        std::function<bool(const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t, VLDefragError*)> folder;
        std::function<void()> did_finish;
    };
    bool iterate_folder(std::uint32_t folder_id, const folder_visitor& visitor, VLDefragError* error);

    // Replaces the eight extent descriptors of one fork (0x00 data, 0xFF
    // resource) in the file record of `cnid`; with `zero_length` the fork's
    // logical size and block count become 0 as well. The record's leaf node
    // is written at once.
    bool update_fork_extents(std::uint32_t cnid, std::uint8_t fork_type, const HFSPlusExtentRecord2 record, bool zero_length,
                             VLDefragError* error);

private:
    // The record with exactly this key in the leaf the descent reaches:
    // its data and size; false with the error on failure, true with a null
    // data when it is not there.
    bool find(const std::vector<std::uint8_t>& key, node_ref* holder, const std::uint8_t** data,
              std::size_t* size, VLDefragError* error, bool require_leaf, std::uint16_t* index = nullptr);
    bool iterate_children(std::uint32_t folder_id, const folder_visitor& visitor, VLDefragError* error);
    bool binary_;
};

class extents_file : public btree_file {
public:
    extents_file(volume* owner, const HFSPlusForkData* fork);
    bool open(VLDefragError* error);
    int compare_keys(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b,
                     std::size_t b_size) const override;

    // The record of the fork whose start block is the largest one not above
    // *block; *block becomes its start block. Without one the record's first
    // extent stays zero and *block is unchanged.
    bool copy_extent_record(HFSPlusExtentRecord2 out, std::uint32_t* block, std::uint32_t file_id, std::uint8_t fork_type,
                            VLDefragError* error);
    // Rewrites the descriptors of the record with exactly this key in place
    // (its leaf node is written at once); an error when there is none.
    bool update_extent_record(std::uint32_t file_id, std::uint8_t fork_type, std::uint32_t start_block,
                              const HFSPlusExtentRecord2 record, VLDefragError* error);
};

class attributes_file : public btree_file {
public:
    attributes_file(volume* owner, const HFSPlusForkData* fork);
    bool open(VLDefragError* error);
    int compare_keys(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b,
                     std::size_t b_size) const override;
};

// The hot-files B-tree "/.hotfiles.btree": the forks that hot-file
// clustering placed in the metadata zone, which must stay where they are.
class hot_files_file : public btree_file {
public:
    // The volume's hot-files file; null with true when it has none.
    static bool open_file(volume& owner, std::unique_ptr<hot_files_file>* out, VLDefragError* error);
    ~hot_files_file() override;
    int compare_keys(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b,
                     std::size_t b_size) const override;

    // Adds (file ID, fork type) of every hot fork that lies in one piece
    // before the first data block (or is empty).
    bool merge_file_ids(std::set<std::pair<std::uint32_t, std::uint8_t>>& forks, VLDefragError* error);

    // Whether a fork lies in at most one extent that ends at or before
    // `first_data_block`.
    static bool fork_qualifies(const HFSPlusForkData& fork, std::uint32_t first_data_block);

private:
    hot_files_file(volume* owner, std::uint32_t file_id, const HFSPlusForkData* fork);
};

// The allocation bitmap, read in chunks of at least 32 KiB that stay in a
// small cache (512 KiB of them).
class allocation_file : public fork_file {
public:
    allocation_file(volume* owner, const HFSPlusForkData* fork);
    bool open(VLDefragError* error);

    std::uint32_t chunk_size() const { return chunk_size_; }
    std::uint32_t chunk_count() const;
    std::uint32_t chunk_size_of(std::uint32_t index) const;  // 0 beyond the file
    std::shared_ptr<const std::vector<std::uint8_t>> chunk(std::uint32_t index, VLDefragError* error);

    // The run of clear (or set) bits from `start`, at most `count`.
    bool is_clear(std::uint32_t start, std::uint32_t count, std::uint32_t* run, VLDefragError* error);
    bool is_set(std::uint32_t start, std::uint32_t count, std::uint32_t* run, VLDefragError* error);

    // Sets or clears the bits of [start, start + count) on the volume (the
    // bitmap blocks that hold them are read, changed and written at once).
    // The volume header's free count is the caller's to keep.
    bool mark(std::uint32_t start, std::uint32_t count, bool set, VLDefragError* error);
    // The same for several (start, count) runs: one write for each group of
    // runs whose bitmap blocks touch.
    bool mark_runs(std::vector<std::pair<std::uint32_t, std::uint32_t>> runs, bool set, VLDefragError* error);

private:
    bool run_of(bool set, std::uint32_t start, std::uint32_t count, std::uint32_t* run, VLDefragError* error);
    std::uint32_t chunk_size_ = 0;
    std::size_t cache_limit_ = 0;
    std::list<std::uint32_t> lru_;
    std::map<std::uint32_t, std::shared_ptr<const std::vector<std::uint8_t>>> cache_;
};

// What the catalog scan hands each file record to. Pointers are into a
// cached node and valid during the call only.
class catalog_file_visitor {
public:
    virtual ~catalog_file_visitor() = default;
    virtual void scan_will_start() {}
    virtual bool scan_file(const std::uint8_t* record, std::size_t record_size, const std::uint8_t* key,
                           std::size_t key_size, VLDefragError* error) = 0;
    virtual void scan_did_finish() {}
};

// Every extent of a fork, from its fork data and then from the extents
// overflow file while the extents seen cover fewer blocks than the fork's
// total; extents with a start or count of 0 are skipped. An overflow
// record that is missing, or that does not begin where the extents seen so
// far end, fails with "Overflow extent record missing.".
bool walk_fork_extents(extents_file& extents, std::uint32_t file_id, std::uint8_t fork_type, const HFSPlusForkData& fork,
                       const std::function<void(const HFSPlusExtentDescriptor&)>& visit, VLDefragError* error);

class volume {
public:
    // Opens the device read-only and the volume on it. Null with the error
    // ("Unsupported volume format." for a device without HFS Plus or HFSX).
    // With `safe_boot`, a device mounted read-only only counts as not
    // mounted (its attributes are then checked as for an unmounted one).
    // An unmounted device is opened for writing through the drive tools'
    // exclusive open (read-only when the system refuses that).
    static std::unique_ptr<volume> open(const std::string& path, bool safe_boot, VLDefragError* error);
    // The probe: whether the device holds an HFS Plus or HFSX volume
    // (false only when a read failed).
    static bool probe(int fd, std::uint64_t device_size, bool* valid, VLDefragError* error);
    ~volume();

    NFThreadGate& gate() { return gate_; }
    const std::string& path() const { return path_; }
    bool is_mounted() const { return mounted_; }
    bool is_writable() const { return writable_; }
    std::uint32_t device_block_size() const { return device_block_size_; }

    const hfs_plus_volume_header& header() const { return header_; }
    std::uint32_t block_size() const { return block_size_; }
    std::uint32_t total_blocks() const { return total_blocks_; }
    bool is_hfsx() const { return hfsx_; }
    bool is_journaled() const;
    bool has_metadata_zone() const { return metadata_first_ != 0; }
    std::uint32_t first_data_block() const;
    std::uint64_t start_offset() const { return start_offset_; }

    // The fork data of a special file (3, 4, 6, 7, 8), host order.
    const HFSPlusForkData* special_fork(std::uint32_t file_id) const;

    catalog& catalog_file() { return *catalog_; }
    extents_file& extents() { return *extents_; }
    allocation_file& allocation() { return *allocation_; }
    attributes_file* attributes() { return attributes_.get(); }

    // Fork data of ordinary files opened by ID (the hot-files file): the
    // entry keeps its address until it is removed.
    const HFSPlusForkData* cached_fork(std::uint32_t file_id) const;
    const HFSPlusForkData* cache_fork(std::uint32_t file_id, const HFSPlusForkData& fork);
    void uncache_fork(std::uint32_t file_id);

    // The forks that must never move: the journal's two files, and with
    // `hot_files` the hot forks in the metadata zone.
    bool immutable_fork_ids(bool hot_files, std::set<std::pair<std::uint32_t, std::uint8_t>>* forks,
                            VLDefragError* error);

    // Volume-relative read.
    bool read(void* buffer, std::uint64_t size, std::uint64_t offset, VLDefragError* error) const;

    // Volume-relative write; an error on a volume opened read-only.
    bool write(const void* buffer, std::uint64_t size, std::uint64_t offset, VLDefragError* error);
    // Waits until everything written so far is on the device.
    bool sync(VLDefragError* error);
    // Sets or clears the volume header's cleanly-unmounted bit and writes
    // the header; a cleared bit tells a checker that the volume was changed
    // and may need repair, so it is cleared before the first change and set
    // only after the last one is on the device.
    bool set_cleanly_unmounted(bool clean, VLDefragError* error);
    // Raises the volume header's free block count by `count` (blocks just
    // cleared in the bitmap) and writes the header.
    bool add_free_blocks(std::uint32_t count, VLDefragError* error);
    // Gives a special file (the catalog, the extents overflow or the
    // attributes file) the eight extents of `extents` in both volume
    // headers, the primary first, each write flushed; the file's fork data
    // in memory follows. The file's block count stays.
    bool write_special_extents(std::uint32_t file_id, const HFSPlusExtentRecord2 extents, VLDefragError* error);
    // Whether the journal (when the volume has one in this file system)
    // holds no transactions: replaying a full journal later would write old
    // metadata over what was moved in place.
    bool journal_empty(bool* empty, VLDefragError* error);

    // Called with the volume-relative offset and size before every write;
    // tests use it to stop a process at a chosen write.
    using write_observer = std::function<void(std::uint64_t offset, std::uint64_t size)>;
    void set_write_observer(write_observer observer) { observer_ = std::move(observer); }

    // Translates a fork's logical offset into a volume offset; the result is
    // the number of bytes that follow contiguously (0: no translation, with
    // the error).
    std::uint64_t translate_offset(std::uint64_t* offset, std::uint32_t file_id, std::uint8_t fork_type,
                                   const HFSPlusForkData& fork, VLDefragError* error);

    // Every file record of the catalog, leaf by leaf; `aborted` (when given)
    // is tested before every node and at the end.
    bool scan_catalog_files(catalog_file_visitor& visitor, const std::atomic<bool>* aborted, VLDefragError* error);

    // Diagnostic dumps of one file record (host order), written as
    // debug-level lines of the debug log; nothing is written when they
    // fail. No command calls them: they serve whoever inspects a volume.
    //
    // The start block and block count of every extent of the data fork and
    // then of the resource fork (overflow records included) on one line:
    // "s, c, s, c, ...".
    bool dump_file_extents(const vldefrag::HFSPlusCatalogFile& file, VLDefragError* error);
    // For a file whose data fork does not fit in its eight extents: the ID
    // and path, then every extent of the data fork with the first and last
    // volume byte it holds, a blank line after each group of eight.
    bool dump_file_extents_overflows(const vldefrag::HFSPlusCatalogFile& file, VLDefragError* error);
    // The ID and path of the file ("Path lookup failed for CNID n." when
    // it has none).
    bool dump_file_path(const vldefrag::HFSPlusCatalogFile& file, VLDefragError* error);
    // As dump_file_path, after checking that the path leads back to a file
    // record of the same ID.
    bool dump_file_path_full(const vldefrag::HFSPlusCatalogFile& file, VLDefragError* error);

    // The metadata zone's block count for a header (0: no zone).
    static std::uint32_t metadata_block_count(std::uint32_t block_size, std::uint32_t total_blocks, bool journaled);

private:
    volume() = default;
    bool device_read(void* buffer, std::uint64_t size, std::uint64_t offset, VLDefragError* error) const;
    bool open_volume(VLDefragError* error);
    bool file_path_line(const vldefrag::HFSPlusCatalogFile& file, bool verify, std::string* line, VLDefragError* error);
    // Reads the primary header, lets `change` edit it, writes it back and
    // flushes; the attributes and free count in memory follow.
    bool rewrite_primary_header(const std::function<void(hfs_plus_volume_header&)>& change, VLDefragError* error);

    NFThreadGate gate_;
    std::string path_;
    int fd_ = -1;
    bool mounted_ = false;
    bool writable_ = false;
    std::uint32_t device_block_size_ = 512;
    std::uint64_t device_size_ = 0;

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

    std::unique_ptr<extents_file> extents_;
    std::unique_ptr<allocation_file> allocation_;
    std::unique_ptr<catalog> catalog_;
    std::unique_ptr<attributes_file> attributes_;
    std::map<std::uint32_t, std::unique_ptr<HFSPlusForkData>> fork_cache_;
    write_observer observer_;
};

} // namespace vldefrag
