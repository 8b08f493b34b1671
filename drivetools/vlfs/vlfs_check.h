// The quick HFS+ check: validates the volume header against the device,
// the alternate header, the four fork records, the catalog's header node,
// and recounts the free blocks from the allocation bitmap. It reads the
// header, the two 4 KiB ends of the volume, up to 32 KiB of the catalog and
// the allocation file (at most 512 MiB); it never walks the catalog's
// leaves, never writes and never repairs.
//
//   vlfs_set_check_callback(vlfs_check_progress);   // "CK,PROGRESS,<step>"
//   std::string message;
//   if (hfs_check_volume(volume, &message) != 0) ... message says what failed
//
// Also the gate before a resize, and compiled into vldupe.
#pragma once

#include "hfsvolume/hfs_volume.h"

#include <cstdint>
#include <string>

// Receives each progress text of the check (printf-style), and the HFS+
// library's report lines.
using vlfs_check_callback = void (*)(const char* format, ...);

// Prints the text and a line feed on standard output: the default.
void vlfs_print_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The check mode's callback: the text (cut to 1023 bytes) as the record
// "CK,PROGRESS,<text>" on standard output, nothing once the stop flag is set.
void vlfs_check_progress(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Makes `callback` (null: vlfs_print_line) the process-wide check
// callback and routes the HFS+ library's report lines to it.
void vlfs_set_check_callback(vlfs_check_callback callback);
vlfs_check_callback vlfs_get_check_callback();

// 0 when the volume passes; 30 (EROFS) when a test fails, with *message
// (localized) saying which; 12 with "An internal error occurred." when the
// bitmap cannot be allocated; 22 without a volume.
int hfs_check_volume(hfs_volume* volume, std::string* message);

// 0 when the fork record is consistent with the volume, else 30.
int hfs_check_fork(const hfs_volume* volume, const hfs_fork_data* fork);

// Clear bits among the first `bits` bits of a bitmap (most significant bit
// of each byte first).
std::uint64_t hfs_count_free_bits(const std::uint8_t* bytes, std::uint64_t bits);

// Texts of the check, as the strings files know them.
inline constexpr char kCheckHeaderStep[] = "Checking file system header";
inline constexpr char kCheckAllocationStep[] = "Checking allocation file";
inline constexpr char kCheckExtentsStep[] = "Checking indirect extents file";
inline constexpr char kCheckCatalogStep[] = "Checking catalog file";
inline constexpr char kCheckAttributesStep[] = "Checking attributes file";
inline constexpr char kCheckAllocationContentStep[] = "Checking allocation file content";

inline constexpr char kCheckBadHeaderCounts[] =
    "The file system's block size, total block count or free block count is invalid.";
inline constexpr char kCheckLargerThanDevice[] =
    "The file system is larger than its device or the file system block size is less than the device block size.";
inline constexpr char kCheckNotShutDown[] = "The file system was not shutdown properly.";
inline constexpr char kCheckBackupHeader[] = "The file system backup header is missing or inconsistent.";
inline constexpr char kCheckAllocationExtents[] = "The file system allocation map extents are corrupt.";
inline constexpr char kCheckAllocationSize[] = "The file system allocation map size is invalid.";
inline constexpr char kCheckExtentsExtents[] = "The file system indirect extents map extents are corrupt.";
inline constexpr char kCheckCatalogExtents[] = "The file system catalog extents are corrupt.";
inline constexpr char kCheckCatalogUnreadable[] = "The file system catalog file could not be read.";
inline constexpr char kCheckAttributesExtents[] = "The file system attributes file extents are corrupt.";
inline constexpr char kCheckInternalError[] = "An internal error occurred.";
inline constexpr char kCheckAllocationUnreadable[] = "The file system allocation file could not be read.";
inline constexpr char kCheckFreeCount[] = "The file system free count does not equal the allocation file free count.";
