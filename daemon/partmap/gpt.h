// The GPT engine: GUID partition tables with a protective or hybrid MBR.
//
// A disk with a GPT holds an MBR in sector 0, the primary header in sector
// 1 and its entry table after it, and a secondary (backup) table and header
// at the end of the disk. The engine reads all of it into an area map - the
// disk as an ordered list of areas that cover every sector - and every
// change is checked against that map before anything is written.
//
// Each operation works inside one open of the device:
//
//   int fd = gpt_open_device("/dev/sdb");     // reads; a damaged copy is rebuilt in memory
//   std::uint32_t number = 0;
//   if (fd >= 0) {
//       gpt_addpi(fd, request, &number);       // writes both tables at once
//       gpt_close_device(fd);                  // tells the kernel, forgets the map
//   }
//
// Opening never writes. A damaged primary or secondary GPT is rebuilt from
// the other copy in memory and flagged in gpt_state::pending_repair; it
// reaches the disk with the next change of the table, or when the caller
// asks for it with gpt_write_repair.
//
// Writes go backup first: the secondary table and header, then the primary
// table and header, then the MBR, so that an interrupted update leaves one
// consistent copy. Every write is checked.
//
// The engine's state (device, sector size, area map) is process-wide and
// unlocked: partition operations run one at a time on the daemon's main
// thread. Messages go to the daemon's trace log; most are written only
// while the diagnostic level is above 0.
#pragma once

#include "daemon/partmap/endian_fields.h"
#include "daemon/partmap/pt_partition.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct MemBuf;

namespace partmap {

// GPT header (UEFI 2.x, "GPT Header"); the rest of its sector is reserved.
struct gpt_header_record {
    char signature[8];  // "EFI PART"
    le32 revision;
    le32 header_size;
    le32 header_crc;
    le32 reserved;
    le64 my_lba;
    le64 alternate_lba;
    le64 first_usable_lba;
    le64 last_usable_lba;
    std::uint8_t disk_guid[16];  // mixed byte order
    le64 table_lba;
    le32 entry_count;
    le32 entry_size;
    le32 table_crc;
};
static_assert(sizeof(gpt_header_record) == 92);

// GPT partition entry; entries larger than 128 bytes keep their tail as read.
struct gpt_entry_record {
    std::uint8_t type_guid[16];    // mixed byte order; all zeros: unused
    std::uint8_t unique_guid[16];  // mixed byte order
    le64 first_lba;
    le64 last_lba;
    le64 attributes;
    std::uint8_t name[72];  // UTF-16LE
};
static_assert(sizeof(gpt_entry_record) == 128);

struct mbr_slot {
    std::uint8_t status;  // 0x80 active
    std::uint8_t start_chs[3];
    std::uint8_t type;
    std::uint8_t end_chs[3];
    le32 start_lba;
    le32 sector_count;
};
static_assert(sizeof(mbr_slot) == 16);

struct mbr_sector {
    std::uint8_t boot_code[440];
    le32 disk_signature;
    std::uint8_t reserved[2];
    mbr_slot slots[4];
    std::uint8_t signature[2];  // 0x55 0xAA
};
static_assert(sizeof(mbr_sector) == 512);

inline constexpr std::uint8_t mbr_type_gpt_protective = 0xEE;
inline constexpr std::uint32_t gpt_revision_1_0 = 0x00010000;
inline constexpr std::uint32_t gpt_header_size = 92;
inline constexpr std::uint32_t gpt_entry_size = 128;

// CRC-32 as GPT uses it (IEEE 802.3, reflected, 0xFFFFFFFF in and out).
std::uint32_t gpt_crc32(const void* data, std::size_t size);

// GUIDs are stored with their first three groups little-endian; everything
// outside the engine uses the standard (big-endian) UUID byte order.
void gpt_guid_to_uuid(const std::uint8_t stored[16], std::uint8_t uuid[16]);
void uuid_to_gpt_guid(const std::uint8_t uuid[16], std::uint8_t stored[16]);
// "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" <-> standard-order bytes.
bool uuid_parse(const char* text, std::uint8_t uuid[16]);
std::string uuid_text(const std::uint8_t uuid[16]);

// The CHS triple of an LBA (255 heads, 63 sectors; 1023/254/63 beyond).
std::array<std::uint8_t, 3> mbr_chs(std::uint64_t lba);

}  // namespace partmap

// ---- area map ----------------------------------------------------------------

enum gpt_area_kind : int {
    gpt_area_free = 0,
    gpt_area_mbr = 1,            // sector 0 holds an MBR that is not purely protective
    gpt_area_mbr_partition = 2,  // never made by this engine; a GPT partition may replace it
    gpt_area_primary_header = 3,
    gpt_area_secondary_header = 4,
    gpt_area_primary_table = 5,
    gpt_area_secondary_table = 6,
    gpt_area_partition = 7,
    gpt_area_protective_mbr = 8,
};

struct gpt_area {
    std::int64_t start = 0;  // sectors
    std::int64_t size = 0;   // sectors
    int kind = gpt_area_free;
    int index = 0;  // 1-based table position of a GPT partition, else 0
    // The sectors of a header, table or MBR area; the primary and secondary
    // tables of a freshly created GPT share one buffer.
    std::shared_ptr<std::vector<std::uint8_t>> data;
};

// The device as an ordered list of areas that together cover sectors 0 to
// N-1, by start.
using gpt_area_map = std::vector<gpt_area>;

struct gpt_state {
    std::string path;         // as opened
    std::string device_name;  // for messages
    std::uint32_t sector_size = 512;
    std::int64_t media_size = 0;  // bytes
    bool read_only = false;
    bool wrote = false;  // something was written during this open
    // gpt_repair_* bits: copies rebuilt in memory at open and not yet
    // written; a caller shows them as a warning.
    unsigned pending_repair = 0;
    gpt_area_map map;

    std::int64_t sectors() const { return sector_size ? media_size / sector_size : 0; }
};

// The engine's process-wide state.
gpt_state& gpt_current();

inline constexpr unsigned gpt_repair_primary = 1u << 0;    // the primary was rebuilt from the secondary
inline constexpr unsigned gpt_repair_secondary = 1u << 1;  // the secondary was rebuilt (or moved to the disk's end)

// Opens read-write and exclusively and reads the device into the area map.
// A damaged secondary GPT is rebuilt from the primary, or a damaged primary
// from the secondary, in memory only (see pending_repair). -1 (errno set)
// when the device cannot be opened or holds no usable GPT.
int gpt_open_device(const char* path);
// The same, opened read-only.
int gpt_open_device_readonly(const char* path);
// Writes the copies rebuilt at open (backup first) and clears
// pending_repair. 0 (also when nothing is pending) or -1 (errno set; EROFS
// on a read-only open).
int gpt_write_repair(int fd);
// Tells the kernel about a table that changed during this open, closes the
// device and forgets the area map.
void gpt_close_device(int fd);

// Replaces the GPT of an open device by a new, empty one with `entries`
// table entries and a protective MBR. 0 or -1.
int gpt_create(int fd, unsigned entries);

// Forgets the area map.
void map_delete();

// Area-map operations for the partition code.
gpt_area* gpt_map_insert(std::int64_t start, std::int64_t size, int kind, std::shared_ptr<std::vector<std::uint8_t>> data,
                         int index = 0);
// Places a new GPT partition: start and size in sectors, 0 meaning "the
// first free area that fits" and "all of it". Only sectors between the
// first and last usable LBA are offered.
gpt_area* gpt_map_find_space(std::int64_t start, std::int64_t size, int index);
gpt_area* gpt_map_first(int kind);
// Reads sector 0 and both GPTs again into a fresh map. 0 or -1.
int gpt_map_reread(int fd);

// Sector I/O on the open device; every call is checked by its caller.
bool gpt_read_sectors(int fd, std::int64_t lba, std::int64_t count, std::vector<std::uint8_t>& out);
bool gpt_write_bytes(int fd, std::int64_t offset, const void* data, std::size_t size);

// ---- partitions and hybrid MBR ---------------------------------------------------

// Adds a partition of request.type (a name of the add table: "hfs", "MSDOS",
// "efi", ...) at request.start / request.size in sectors. 0 or -1; the
// 1-based entry number goes to *number (0 on failure).
int gpt_addpi(int fd, const pt_partition& request, std::uint32_t* number);
// The used entries of the primary table, whole, in disk order.
std::vector<partmap::gpt_entry_record> gpt_entries();
// Puts whole entries (types, identities, places, attributes, names) into
// the first unused positions of both tables, each exactly at its place,
// and writes both GPTs once. The MBR is left as it is. 0, or -1 with
// nothing written when an entry has no free position or its place is not
// free.
int gpt_put_entries(int fd, const std::vector<partmap::gpt_entry_record>& entries);
// What gpt_change rewrites in one entry; an absent field keeps what the
// entry holds. Start and size in sectors; GUIDs in standard order; the name
// as 36 UTF-16LE code units.
struct gpt_entry_change {
    std::int64_t start = 0;
    std::int64_t size = 0;
    std::optional<std::array<std::uint8_t, 16>> type_guid;
    std::optional<std::array<std::uint8_t, 16>> unique_guid;
    std::optional<std::array<std::uint8_t, 72>> name;
    std::optional<std::uint64_t> attributes;
};
// Rewrites entry `index` in place in both tables and writes both GPTs once:
// its new place must lie between the first and last usable LBA and overlap
// no other partition. A hybrid MBR slot that mirrors the partition moves
// with it (type byte and boot flag kept; a new GPT type with an MBR type
// gives its byte), written after both GPTs. 0, or -1 (nothing written when
// the change was refused).
int gpt_change(int fd, std::uint32_t index, const gpt_entry_change& change);
// Marks entry `index` unused in both tables. 0, also when no entry has that
// index; -1 when the GPT is incomplete or a write failed.
int gpt_remove(int fd, std::uint32_t index);
// Lists the partitions (and, in the display form, the free areas) in disk
// order, positions in sectors. Always 0.
int gpt_get_partitions(int fd, MemBuf* list, pt_list_form form);

using mbr_copy = std::array<std::uint8_t, 512>;

// Sector 0 when it is a valid protective or hybrid MBR.
std::optional<mbr_copy> mbr_mbr(int fd);
bool mbr_is_hybrid(const mbr_copy& mbr);
// Rebuilds the hybrid MBR's slots from the GPT and writes it. 0 or -1.
int mbr_make(int fd, mbr_copy& mbr);
// Writes the 512 bytes at the start of sector 0 (the disk signature is
// kept). 0 or -1.
int mbr_write(int fd, const mbr_copy& mbr);

// Copies sector 0 when it holds a hybrid MBR, else zeros.
void gpt_save_mbr(int fd, std::uint8_t buffer[512]);
// Writes a saved hybrid MBR back to sector 0 when it is one. 0 or -1.
int gpt_setmbr(int fd, const std::uint8_t buffer[512]);

// The add table and the listing's names.
struct gpt_type_row {
    const char* name;
    const char* guid;
    int mbr_type;  // -1: none
    bool uses_bootable;
};
// The add table's row for a type name ("ExFAT" matched without case), or null.
const gpt_type_row* gpt_type_for_name(const char* name);
// The listing's name of a type GUID (standard order), before the hybrid-MBR renaming.
const char* gpt_name_for_type(const std::uint8_t uuid[16]);
// The hybrid MBR slot type of a GPT type (standard order); -1 for none.
int mbr_type_for_gpt_type(const std::uint8_t uuid[16]);
