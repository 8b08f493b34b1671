// The fixed name tables of the disk model: optical media kinds, the
// interconnect texts of the device registry, transport names and the texts
// of refused disk requests.
//
//   KTOpticalMediaTypeForName("DVD+RW")     // 7
//   KTOpticalMediaNameForType(9)            // "Blu-ray"
//   KTMediaInterconnectCode("USB")          // 0x800
//   KTMediaTransportName(0x800)             // "USB"
//   KTDiskArbitrationStatusText(0xF8DA0002) // "Device is busy"
//
// Every table is built once and never changed; all functions may be called
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/value.h"

// The optical type number of a registry "Type" name; 0 for a name not in
// the table.
std::uint32_t KTOpticalMediaTypeForName(std::string_view name);
// The display name of an optical type, or nothing for a number not in the
// table (32767 is "Unknown Optical Disc").
std::optional<std::string> KTOpticalMediaNameForType(std::uint32_t type);

// The transport code of a registry interconnect or location text
// ("Physical Interconnect", "Physical Interconnect Location"), or nothing.
std::optional<std::uint32_t> KTMediaInterconnectCode(std::string_view text);

// The display name of a transport code without its location bits; codes
// above 0x80000000 count as 0x80000000 ("Unknown"). A code not in the table
// writes "BUG: missing name for transport type: %u" and answers "Unknown".
std::string KTMediaTransportName(std::uint32_t code);

// Bus codes the model tests itself.
inline constexpr std::uint32_t kKTMediaBusFireWire = 0x400;
inline constexpr std::uint32_t kKTMediaBusUSB = 0x800;
inline constexpr std::uint32_t kKTMediaBusSecureDigital = 0x40000;

// Index (0 to 12) into the status texts for a disk request's status: a
// wrapped Unix error carries its number in the low byte.
unsigned KTDiskArbitrationStatusIndex(std::uint32_t status);
// The status text for a status ("" for 0).
std::string KTDiskArbitrationStatusText(std::uint32_t status);

// Whether exFAT volumes can be mounted: the kernel has the file system
// (a line "exfat" or "nodev exfat" in procFilesystems) or a mount helper
// for it exists in sbin ("mount.exfat").
bool KTMediaHasExFATSupport(const std::string& procFilesystems = "/proc/filesystems",
                            const std::string& sbin = "/sbin");

// The texts of refused disk requests: "DAStringsTableKey" (the 13 status
// texts) and one dictionary per operation with "DAOpTitleKey" and, for
// mount and unmount, "DAOpMessageKey".
inline constexpr char kDAStringsTableKey[] = "DAStringsTableKey";
inline constexpr char kDAOpTitleKey[] = "DAOpTitleKey";
inline constexpr char kDAOpMessageKey[] = "DAOpMessageKey";
inline constexpr char kDAEjectStringsKey[] = "DAEjectStringsKey";
inline constexpr char kDAChangeRequestStringsKey[] = "DAChangeRequestStringsKey";
inline constexpr char kDAUnknownStringsKey[] = "DAUnknownStringsKey";
const ns::Dict& KTDiskArbitrationStrings();
