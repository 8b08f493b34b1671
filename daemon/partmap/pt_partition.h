// Records shared by the partition-map engines and the daemon's partition
// commands: the table type numbers and the partition row.
//
// Positions and sizes in a pt_partition are in 512-byte units whatever the
// device's block size; the engines work in device blocks, and pt_table
// converts at its edge (pt_table.h).
#pragma once

#include <cstdint>
#include <type_traits>

// Table type numbers: what detection answers, what pt_open takes, and what
// clients receive as "table_type".
inline constexpr int pt_type_unknown = 0;     // unknown or unreadable
inline constexpr int pt_type_apm = 1;         // Apple partition map
inline constexpr int pt_type_gpt = 2;         // GPT behind a protective MBR
inline constexpr int pt_type_mbr = 3;         // MBR only (mbr_map.h)
inline constexpr int pt_type_gpt_hybrid = 4;  // GPT behind a hybrid MBR

// pt_partition.flags
inline constexpr std::uint32_t pt_flag_bootable = 1u << 0;   // active in the hybrid MBR
inline constexpr std::uint32_t pt_flag_gpt_attr0 = 1u << 1;  // GPT attribute bit 0 (required partition)
// A free area of an MBR where a new partition would find no slot (all four
// in use, the area outside the extended partition).
inline constexpr std::uint32_t pt_flag_no_entry = 1u << 2;
// An MBR's logical partition, or a free area inside the extended partition.
inline constexpr std::uint32_t pt_flag_logical = 1u << 3;

// One partition of a listing, and the request record of an add.
struct pt_partition {
    std::int64_t start;   // first block, 512-byte units
    std::int64_t size;    // length, 512-byte units
    std::uint32_t index;  // Apple map entry number or 1-based GPT entry number; 0 for a GPT free area
    char name[40];        // Apple entry name, NUL-terminated; in a request the name to give
    char type[40];        // type name, NUL-terminated
    std::uint8_t gpt_name[72];     // GPT entry name: 36 UTF-16LE code units as stored
    std::uint8_t type_guid[16];    // standard UUID byte order (first three groups big-endian)
    std::uint8_t unique_guid[16];  // standard UUID byte order
    std::uint32_t flags;           // pt_flag_*
    std::uint64_t attributes;      // GPT entry attribute bits, all 64 as stored; 0 elsewhere
};
static_assert(std::is_trivially_copyable_v<pt_partition>, "listings are MemBuf elements");

// Which rows a scheme's listing gives.
enum class pt_list_form {
    display,   // what a client shows: free space and the partitions worth showing
    complete,  // every partition, for rebuilding a table
};

// Growth increment of a listing's MemBuf.
inline constexpr int pt_list_increment = 128;
