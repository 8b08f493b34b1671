// The Apple partition map engine.
//
// An Apple partition map is a driver descriptor record in block 0 and one
// 512-byte entry per partition from block 1 on; the map is itself one of
// the partitions ("Apple_partition_map"), and free space is described by
// entries of type "Apple_Free". The engine reads the whole map into memory
// (apm_open_map), edits it there (apm_add_partition, apm_delete_partition,
// apm_create_map) and writes it back in one go (apm_write_map); an edit
// that fails leaves the device untouched.
//
// All positions here are in the map's logical blocks (512 bytes unless the
// map's entries sit at a larger spacing). Numbers on disk are big-endian and
// fields the engine does not interpret are written back as they were read.
//
//   auto map = apm_open_map("/dev/sdb", O_RDWR);
//   std::uint32_t number = 0;
//   if (map && apm_add_partition("Data", "Apple_HFS", 2048, 40960, map.get(), &number))
//       apm_write_map(map.get());
//
// Errors go to the daemon's trace log (the message, then the system's text
// for the error number when there is one).
#pragma once

#include "daemon/partmap/endian_fields.h"
#include "daemon/partmap/pt_partition.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct MemBuf;

namespace partmap {

// Block 0: the driver descriptor record.
struct apm_driver_descriptor {
    be32 start;   // in physical blocks
    be16 size;    // in physical blocks
    be16 system_type;
};
static_assert(sizeof(apm_driver_descriptor) == 8);

inline constexpr std::size_t apm_max_drivers = 61;  // as many as fit in the record

struct apm_block0 {
    be16 signature;  // "ER"
    be16 block_size;
    be32 block_count;
    be16 device_type;
    be16 device_id;
    be32 data;
    be16 driver_count;
    apm_driver_descriptor drivers[apm_max_drivers];
    std::uint8_t pad[6];
};
static_assert(sizeof(apm_block0) == 512);

// One map entry.
struct apm_entry_record {
    be16 signature;  // "PM"
    be16 reserved;
    be32 map_entries;
    be32 start;
    be32 block_count;
    char name[32];
    char type[32];
    be32 data_start;
    be32 data_count;
    be32 status;
    std::uint8_t boot[420];  // boot code fields, kept as read
};
static_assert(sizeof(apm_entry_record) == 512);

inline constexpr std::uint16_t apm_block0_signature = 0x4552;  // "ER"
inline constexpr std::uint16_t apm_entry_signature = 0x504D;   // "PM"

inline constexpr std::uint32_t apm_status_hfs = 0x4000037F;
inline constexpr std::uint32_t apm_status_new = 0x33;
inline constexpr std::uint32_t apm_status_fresh_free = 0x31;

}  // namespace partmap

// A device seen as an array of bytes that is read and written in whole
// blocks. apm_open_media gives one over a device or image file; the map
// works through a 512-byte view of it.
class apm_media {
public:
    virtual ~apm_media() = default;
    std::uint32_t block_size() const { return block_size_; }
    // Bytes; 0 when unknown.
    std::uint64_t size() const { return size_; }
    virtual bool read(std::uint64_t offset, std::uint64_t count, void* buffer) = 0;
    virtual bool write(std::uint64_t offset, std::uint64_t count, const void* buffer) = 0;
    // After the map was written: lets the system see the new table.
    virtual void reload() {}

protected:
    std::uint32_t block_size_ = 0;
    std::uint64_t size_ = 0;
};

// Device media over `path` opened through pt_retry_open; none when it
// cannot be opened.
std::unique_ptr<apm_media> apm_open_media(const char* path, int flags, mode_t mode);

// A 512-byte-block view of other media; none when the other's block size is
// neither a divisor nor a multiple of 512.
std::unique_ptr<apm_media> apm_reblock_media(std::unique_ptr<apm_media> other);

struct apm_map;

struct apm_entry {
    partmap::apm_entry_record record;
    std::uint32_t number = 0;  // 1-based map position
    apm_map* map = nullptr;
    bool holds_driver = false;

    std::uint64_t start() const { return record.start.get(); }
    std::uint64_t count() const { return record.block_count.get(); }
    std::uint64_t end() const { return start() + count(); }
    std::string type() const;
    std::string name() const;
};

struct apm_map {
    std::unique_ptr<apm_media> media;  // 512-byte view
    std::string path;
    std::vector<std::unique_ptr<apm_entry>> entries;  // map order
    std::vector<apm_entry*> by_start;                  // start order
    std::optional<partmap::apm_block0> block0;
    bool writable = false;
    std::uint32_t physical_block_size = 512;
    std::uint32_t logical_block_size = 512;
    std::int64_t capacity = -1;      // blocks of the map's own entry; -1 without one
    std::uint64_t media_blocks = 0;  // media size in logical blocks
    std::uint32_t blocks_on_disk = 0;  // entries the device held when read

    std::size_t entry_count() const { return entries.size(); }
};

// Opens the map of a device; mode is the open flags (O_RDONLY or O_RDWR).
// None when the device cannot be opened or holds no readable map.
std::unique_ptr<apm_map> apm_open_map(const char* path, int mode);

// Writes block 0 and every entry; stale entry blocks of a map that shrank
// are zeroed. Every block is attempted; -1 when any write failed.
int apm_write_map(apm_map* map);

// Releases the map without writing it.
void apm_free_map(std::unique_ptr<apm_map>& map);

// Adds an entry over [start, start + length) cut out of a free entry.
// Answers 1 on success with the new entry's number in *number, 0 on failure.
int apm_add_partition(const char* name, const char* type, std::uint32_t start, std::uint32_t length, apm_map* map,
                      std::uint32_t* number);

// The entry with that map number, or null.
apm_entry* apm_find_entry(apm_map* map, std::uint32_t number);

// Turns an entry into free space and merges it with free neighbours.
// 0, or -1 for the map's own entry.
int apm_delete_partition(apm_entry* entry);

// Gives an entry a new type and/or name (null keeps it) where it is; the
// map's own entry and free entries are refused, and so is "Apple_Free" or
// "Apple_partition_map" as a type. 0 or -1.
int apm_retype_entry(apm_entry* entry, const char* type, const char* name);

// Gives an entry a new place: within its own blocks and those of the free
// entries beside it (for the last entry, up to the media's end). The free
// entries grow, shrink, go or come so that the map still covers the disk
// in disk order; the entry's number then follows its map position. The
// map's own entry, free entries, an entry holding a driver and one whose
// data does not start at its first block are refused. 0 or -1 (nothing
// changed).
int apm_move_entry(apm_entry* entry, std::uint64_t start, std::uint64_t count);

// A new empty map of the old one's geometry: block 0 without drivers, the
// map's own entry and one free entry. The old map is consumed; when the new
// one cannot be made the old one is answered.
std::unique_ptr<apm_map> apm_create_map(const char* path, std::unique_ptr<apm_map> old_map);
std::unique_ptr<apm_map> apm_reinit_map(const char* path, std::unique_ptr<apm_map> old_map);

// Adds a listed partition again (the rebuild): "MSDOS" becomes
// "DOS_FAT_32", "ExFAT" and "NTFS" become "Windows_NTFS".
int apm_add_partition_typed(apm_map* map, const pt_partition& row);

// Fills `list` with pt_partition rows in map order (start and size in
// logical blocks). -1 without a map.
int apm_list_partitions(apm_map* map, MemBuf* list, pt_list_form form);
