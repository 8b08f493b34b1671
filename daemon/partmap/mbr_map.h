// The MBR engine: disks whose only map is a master boot record.
//
// Sector 0 holds four slots. A slot of an extended type (0x05, 0x0F, 0x85)
// is a container: its first sector holds an extended boot record (EBR)
// whose first slot is a logical partition (relative to the EBR) and whose
// second slot links to the next EBR (relative to the container's start).
// Partitions are numbered as the kernel numbers them: slots 1-4, then the
// logical partitions from 5 in chain order.
//
// The engine reads the map into an mbr_layout, edits the layout in memory
// and writes back only the sectors whose bytes changed:
//
//   auto layout = mbr_read_layout(fd);          // fd: the exclusive open
//   mbr_layout edited = *layout;
//   if (layout && mbr_remove(edited, 6, &why) == 0)
//       mbr_write_layout(fd, *layout, edited);   // sector 0 and the chain
//
// A slot whose values an edit leaves alone keeps its bytes (CHS fields
// included) as another program wrote them. The container is never moved
// or resized; logical partitions stay inside it and keep their chain
// order, each with its EBR in the free sectors before it (the first EBR is
// the container's first sector). Positions are device sectors; starts and
// sizes are 32-bit numbers.
#pragma once

#include "daemon/partmap/pt_partition.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct MemBuf;

struct mbr_part {
    std::uint32_t number = 0;  // 1-4 a slot, 5 and up a logical partition
    std::uint64_t start = 0;   // device sectors, absolute
    std::uint64_t size = 0;
    std::uint8_t type = 0;     // the slot's type byte
    std::uint8_t status = 0;   // 0x80: active
    std::uint64_t ebr = 0;     // a logical partition's EBR sector
};

struct mbr_layout {
    std::uint32_t sector_size = 512;
    std::uint64_t sectors = 0;
    std::array<std::uint8_t, 512> sector0{};
    int extended_slot = -1;  // 0-3, or -1 without a container
    std::uint64_t ext_start = 0, ext_size = 0;
    std::vector<mbr_part> primaries;  // slots in use other than the container, by slot
    std::vector<mbr_part> logicals;   // chain order
    // The chain's EBR sectors as read (sector, first 512 bytes).
    std::vector<std::pair<std::uint64_t, std::array<std::uint8_t, 512>>> chain;
    // Empty while the engine can change the map; else why it will not (a
    // protective MBR, a damaged chain, partitions over each other or past
    // the disk).
    std::string refusal;
};

// The listing name of a type byte ("MSDOS", "NTFS", "Apple_HFS", "Linux",
// "0x27" for one without a name).
std::string mbr_name_for_type(std::uint8_t type);
// The byte a type name gives a new or retyped partition; -1 for an unknown
// name. "MSDOS" 0x0C, "ExFAT" and "NTFS" 0x07, "Apple_HFS" and "Apple_HFSX"
// 0xAF, "Hidden_HFS" 0x17, "EFI System Partition" 0xEF, "Linux" 0x83, and a
// byte written as "0xNN".
int mbr_type_for_name(const std::string& name);
// Whether a type name is what the listing shows for this byte ("MSDOS" for
// 0x0B, "ExFAT" for 0x07, "Apple_HFSX" for 0xAF): a change naming it keeps
// the byte.
bool mbr_name_keeps_type(const std::string& name, std::uint8_t type);

// The map of an open device (geometry through pt_device_geometry), or none
// when sector 0 cannot be read or holds no MBR signature.
std::optional<mbr_layout> mbr_read_layout(int fd);

// The partitions and, in the display form, the free areas a partition may
// take, in disk order, in device sectors. Free areas start 1 MiB into the
// disk; inside the container each leaves 1 MiB before it for its EBR and
// ends where the next partition's EBR is, so that a partition placed
// anywhere in one can be written. Logical partitions and the free areas
// inside the container have pt_flag_logical set; a free area outside it
// while all four slots are in use has pt_flag_no_entry.
void mbr_list(const mbr_layout& layout, MemBuf* list, pt_list_form form);

// Edits of the layout in memory: 0, or -1 with the reason in *why and the
// layout unchanged. A partition outside the container takes a free slot,
// one inside it becomes a logical partition.
int mbr_add(mbr_layout& layout, std::uint64_t start, std::uint64_t size, std::uint8_t type, bool active,
            std::uint32_t* number, std::string* why);
int mbr_remove(mbr_layout& layout, std::uint32_t number, std::string* why);
// A new place, and a new type byte when given; the number stays.
int mbr_change(mbr_layout& layout, std::uint32_t number, std::uint64_t start, std::uint64_t size,
               std::optional<std::uint8_t> type, std::string* why);

// Writes what differs between the layout as read and the edited one:
// sector 0 and the chain's EBRs, each placed in the free sectors before its
// partition. False when a write failed or an EBR has no room (nothing
// written then). `after` receives the EBR places it was written with.
bool mbr_write_layout(int fd, const mbr_layout& before, mbr_layout& after, std::string* why);

// The partitions as the kernel should know them (the container as a
// stub of 1 KiB or one sector, as the kernel's reader makes it).
struct pt_kernel_partition;
std::vector<pt_kernel_partition> mbr_kernel_table(const mbr_layout& layout);
