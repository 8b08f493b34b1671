// Partition-table handles: one way into a disk's table whatever its scheme.
//
// The daemon's partition commands open a handle, list, add or delete, and
// close it; the handle picks the Apple partition map engine (apm.h), the
// GPT engine (gpt.h) or the MBR engine (mbr_map.h) and converts between the
// 512-byte units of the command protocol and the device's blocks.
//
//   auto table = pt_open("/dev/sdb", pt_type_unknown, O_RDWR);   // detect
//   if (table && pt_add_partition(table.get(), request) == 0)
//       number = table->new_partition;
//   pt_write_apple_map(table.get());          // an Apple map changes in memory only
//   pt_close(table);                          // waits until the disk opens again
//
// A GPT or MBR handle holds no descriptor between operations: each one
// opens the device, writes its change and closes it again.
#pragma once

#include "daemon/partmap/apm.h"
#include "daemon/partmap/pt_partition.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct MemBuf;

// pt_table.flags
inline constexpr std::uint8_t pt_keep_hybrid_mbr = 1u << 0;

struct pt_table {
    std::unique_ptr<apm_map> apm;  // a type-1 handle's open map
    int type = pt_type_unknown;
    int mode = 0;                  // O_RDONLY or O_RDWR
    int gpt_fd = -1;               // the GPT engine's descriptor while one operation runs
    std::uint32_t new_partition = 0;
    std::uint32_t block_size = 512;  // bytes per device block (an Apple map: per map block)
    std::uint8_t flags = 0;
    std::string path;
    std::uint8_t saved_mbr[512] = {};  // a hybrid MBR kept while a table is rebuilt
    // When set, a change is written only while the map on the disk, read
    // again under the write's exclusive open, has this digest (pt_digest.h).
    std::optional<std::string> expected_digest;
    // The last change found another map than expected_digest and wrote nothing.
    bool changed = false;
    // Why the last change of an MBR was refused, for the user.
    std::string why;
};

// The table type of an open device, from its first 8 KiB; 0 when it cannot
// tell.
int pt_detect_type(int fd);

// A handle on the table of `path`; type 0 detects. None for an unknown
// table and when an Apple map cannot be read.
std::unique_ptr<pt_table> pt_open(const char* path, int type, int mode);

// Releases the handle; a write handle first waits until the device opens
// again, so that the kernel's re-reading of the table has settled.
void pt_close(std::unique_ptr<pt_table>& table);

// The two listing routines a caller picks: the display forms (free space
// included) or the complete forms (every partition, for a rebuild).
struct pt_listers {
    std::function<int(apm_map*, MemBuf*)> apm;
    std::function<int(int fd, MemBuf*)> gpt;
    std::function<int(int fd, MemBuf*)> mbr;
};
pt_listers pt_display_listers();
pt_listers pt_complete_listers();

// Fills `list` (positions in 512-byte units). 0, or -1 / the lister's error.
int pt_get_partitions(pt_table* table, MemBuf* list, const pt_listers& listers);

// Adds the request (positions in 512-byte units); the new partition's
// number is left in table->new_partition. 0 or -1.
int pt_add_partition(pt_table* table, const pt_partition& request);

int pt_delete_partition(pt_table* table, std::uint32_t index);

// A change of one entry in place: its new place (512-byte units, whole
// device blocks) and what else it takes; an absent field keeps what the
// entry holds.
struct pt_entry_change {
    std::int64_t start = 0;
    std::int64_t size = 0;
    // A type as the listing names it (kept when it names the entry's own
    // type), a name of the GPT add table, a GPT type GUID as text, or an
    // Apple map type ("MSDOS", "ExFAT" and "NTFS" become the map's
    // "DOS_FAT_32" and "Windows_NTFS"), or an MBR type (mbr_type_for_name).
    std::optional<std::string> type;
    std::optional<std::array<std::uint8_t, 16>> unique_guid;  // GPT, standard order
    std::optional<std::array<std::uint8_t, 72>> gpt_name;     // GPT, UTF-16LE as stored
    std::optional<std::string> name;                          // Apple map entry name
    std::optional<std::uint64_t> attributes;                  // GPT
};

// Rewrites entry `index` in one table write (on GPT both copies); the
// entry's number afterwards goes to table->new_partition (an Apple map
// entry's number follows its map position, apm_move_entry). An Apple map
// changes in memory: pt_write_apple_map writes it. 0 or -1 (nothing
// written).
int pt_change_partition(pt_table* table, std::uint32_t index, const pt_entry_change& change);

// Writes an Apple map's in-memory changes to the disk; nothing for another
// kind of table (its changes are written as they are made). False when a block of the map could not be written (a
// disk the kernel keeps read-only, an I/O error): the change is then not on
// the disk, whatever the edit answered.
bool pt_write_apple_map(pt_table* table);

// The 512-byte units per device block: block_size / 512 when the block
// size is a larger multiple of 512, else 1.
std::int64_t pt_units_per_block(std::uint32_t block_size);

// Converts a request's start and size from 512-byte units to device blocks.
// A start that falls inside a block rounds up to the next one and an end
// rounds down, so the partition never reaches outside what was asked for
// (and never into a neighbour); 0 keeps its meaning "any" for the start and
// "all" for the size. False, with the request unchanged, when nothing of the
// range is left or a value is negative.
bool pt_units_to_blocks(pt_partition& request, std::uint32_t block_size);

// A listing row from device blocks to 512-byte units.
void pt_blocks_to_units(pt_partition& row, std::uint32_t block_size);
