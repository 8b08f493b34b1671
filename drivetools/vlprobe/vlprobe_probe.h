// vlprobe's recognisers: what lies on a device (a file system, a partition
// map, an Apple RAID member or nothing known), with its block geometry,
// identifier, name and a few HFS+ flags, and the XML property list the
// disk model reads.
//
//   vlprobe::device dev{fd, size, sector_size};
//   vlprobe::probe_result result;
//   vlprobe::probe_device(dev, first_16k, &result);
//   std::string xml = vlprobe::result_plist(result);
//
// Every byte read from the device is untrusted: offsets and lengths taken
// from it are checked against the buffers and the device before use.
#pragma once

#include "platform/foundation/value.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vlprobe {

// File-system type numbers as the disk model knows them ("fstype").
inline constexpr std::uint32_t kFSTypeExt2 = 0;
inline constexpr std::uint32_t kFSTypeExt3 = 1;
inline constexpr std::uint32_t kFSTypeHFS = 2;
inline constexpr std::uint32_t kFSTypeHFSPlus = 3;
inline constexpr std::uint32_t kFSTypeJournaledHFSPlus = 4;
inline constexpr std::uint32_t kFSTypeCaseSensitiveHFSPlus = 5;
inline constexpr std::uint32_t kFSTypeUFS = 6;
inline constexpr std::uint32_t kFSTypeFAT = 10;
inline constexpr std::uint32_t kFSTypeNTFS = 11;
inline constexpr std::uint32_t kFSTypeExFAT = 13;
inline constexpr std::uint32_t kFSTypeAPFSContainer = 14;
// A partition map, or nothing recognised.
inline constexpr std::uint32_t kFSTypeUnknown = 0x7FFF;
inline constexpr std::uint32_t kFSTypeAppleRAID = 0x8000;

// Output keys.
inline constexpr char kProbeNameKey[] = "name";
inline constexpr char kProbeUUIDKey[] = "uuid";
inline constexpr char kProbeGeneratedUUIDKey[] = "genuuid";
inline constexpr char kProbeJournaledKey[] = "journaled";
inline constexpr char kProbeFSBlockSizeKey[] = "fsBlockSize";
inline constexpr char kProbeFSBlockCountKey[] = "fsBlockCount";
inline constexpr char kProbeBlessedKey[] = "blessed";
inline constexpr char kProbeHardwareLockedKey[] = "hLocked";
inline constexpr char kProbeSoftwareLockedKey[] = "sLocked";
inline constexpr char kProbeEmbeddedKey[] = "embedded";
inline constexpr char kProbeFSTypeKey[] = "fstype";
inline constexpr char kProbeFreeBlockCountKey[] = "fsFreeBlockCount";
inline constexpr char kProbeRAIDUUIDKey[] = "raiduuid";

// The first bytes every probe looks at.
inline constexpr std::size_t kProbeHeadSize = 16 * 1024;

struct device {
    int fd = -1;
    std::uint64_t size = 0;        // bytes
    std::uint32_t block_size = 0;  // logical sector size
    std::uint64_t block_count() const { return block_size != 0 ? size / block_size : 0; }
};

struct probe_result {
    std::uint64_t device_block_count = 0;
    std::uint32_t device_block_size = 0;
    std::uint32_t fstype = kFSTypeUnknown;
    std::optional<std::string> name;
    std::optional<std::string> identifier;
    bool generated_identifier = false;  // a digest of the first bytes, or a GPT disk GUID
    ns::Dict extra;
    std::uint32_t fs_block_size = 0;
    std::uint64_t fs_block_count = 0;
    bool journaled = false;
    bool blessed = false;
    bool software_locked = false;
    bool hardware_locked = false;
    bool embedded = false;
    std::uint64_t embed_offset = 0;  // bytes, for a volume inside an HFS wrapper
};

// Recognises what is on `dev`; `head` holds its first kProbeHeadSize bytes.
// Always gives a result (kFSTypeUnknown with a generated identifier when
// nothing matched); further reads that fail only make a probe not match.
void probe_device(const device& dev, const std::uint8_t* head, probe_result* result);

// SHA-1 of the first `length` bytes of `head`, 40 lower-case hex digits.
std::string generated_identifier(const std::uint8_t* head, std::size_t length);

// The version-3 UUID of an HFS-family volume from its 64-bit identifier
// bytes as stored (finder-info words 6 and 7), upper-case text.
std::string hfs_family_uuid(const std::uint8_t identifier[8]);

// The output dictionary and its XML property-list text.
ns::Dict result_dictionary(const probe_result& result);
std::string result_plist(const probe_result& result);

}  // namespace vlprobe
