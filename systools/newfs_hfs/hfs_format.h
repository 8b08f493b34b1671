// The HFS+ formatter behind newfs_hfs: writes an empty HFS+ or HFSX volume
// (optionally journaled) over a whole block device or image file, laid out
// as the HFS Plus volume format (Apple TN1150) describes:
//
//   block 0..        boot blocks (zero), the volume header at byte 1024
//   then             allocation file, extents-overflow B-tree, catalog
//                    B-tree (root folder and its thread), attributes B-tree,
//                    and for a journaled volume the journal info block and
//                    an empty journal
//   free space
//   the last bytes   the alternate volume header, 1024 bytes before the end
//
//   newfs_hfs::format_options options;
//   options.volume_name = "Backup";
//   options.journaled = true;
//   std::string error;
//   int rc = newfs_hfs::format_path("/tmp/disk.img", options, &error);
//
// Nothing here links a module above platform/: the big-endian structure
// writing is this tool's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace newfs_hfs {

struct format_options {
    std::string volume_name = "untitled";  // UTF-8
    bool journaled = false;
    bool case_sensitive = false;           // HFSX with binary name order
    std::uint32_t block_size = 0;          // allocation block size; 0 chooses one
};

// Where everything went: for the tool's summary and for tests.
struct format_layout {
    std::uint64_t device_size = 0;         // bytes
    std::uint32_t sector_size = 0;         // the device's logical sector size
    std::uint32_t block_size = 0;
    std::uint32_t total_blocks = 0;
    std::uint32_t free_blocks = 0;
    std::uint32_t next_free_block = 0;     // first block after the metadata
    std::uint32_t allocation_start = 0, allocation_blocks = 0;
    std::uint32_t extents_start = 0, extents_blocks = 0;
    std::uint32_t catalog_start = 0, catalog_blocks = 0;
    std::uint32_t attributes_start = 0, attributes_blocks = 0;
    std::uint32_t journal_info_block = 0;  // 0 when not journaled
    std::uint32_t journal_start = 0, journal_blocks = 0;
    std::uint32_t tail_start = 0;          // first block kept for the alternate header (total_blocks: none)
    std::uint64_t volume_id = 0;           // finder-info words 6 (high) and 7 (low)
};

inline constexpr std::uint32_t kExtentsNodeSize = 4096;
inline constexpr std::uint32_t kCatalogNodeSize = 8192;
inline constexpr std::uint32_t kAttributesNodeSize = 8192;

// The allocation block size used when none is asked for: 4096, or the
// smallest larger power of two that keeps the block count within 32 bits.
std::uint32_t default_block_size(std::uint64_t device_size);

// The journal's allocation blocks for a device of `device_size` bytes: 1/128
// of it between 512 KiB and 8 MiB, growing by 8 MiB per 128 GiB above
// 128 GiB up to 512 MiB, in whole blocks, sectors and block-list headers.
std::uint32_t journal_blocks(std::uint64_t device_size, std::uint32_t block_size, std::uint32_t sector);
// The journal info block (block_size bytes) of a journal kept in the file
// system at byte journal_offset of the volume, journal_size bytes long.
std::vector<std::uint8_t> journal_info_block(std::uint32_t block_size, std::uint64_t journal_offset,
                                             std::uint64_t journal_size);
// The header of an empty journal (one sector: start and end just past it).
std::vector<std::uint8_t> empty_journal_header(std::uint32_t sector_size, std::uint64_t journal_size);

// Plans the volume for a device of `device_size` bytes. Fails (nullopt,
// with a message) when the block size is not a power of two between 512
// and 1 MiB, or the device is too small for the metadata.
std::optional<format_layout> plan_layout(std::uint64_t device_size, std::uint32_t sector_size,
                                         const format_options& options, std::string* error);

// The volume name as HFS+ stores it: UTF-16 in canonical decomposition
// (apart from the ranges TN1150 leaves composed). nullopt for text that is
// not UTF-8, holds a NUL or a control character, or is longer than 255
// UTF-16 units.
std::optional<std::u16string> hfs_unicode_name(std::string_view utf8);

// Writes the volume over the whole of `fd` (a block device: its size from
// BLKGETSIZE64; a regular file: its size). 0 or an errno value, with a
// message in *error. On success *layout (when given) describes the result.
int format_descriptor(int fd, const format_options& options, format_layout* layout, std::string* error);

// Opens `path` (exclusively when it is a block device, so a mounted
// device is refused) and formats it.
int format_path(const std::string& path, const format_options& options, format_layout* layout,
                std::string* error);

// The command line: [-J] [-s] [-v name] [-b block-size] device.
struct command_line {
    format_options options;
    std::string device;
    bool help = false;
};
std::optional<command_line> parse_command_line(const std::vector<std::string>& arguments, std::string* error);
inline constexpr char kUsage[] =
    "usage: newfs_hfs [-J] [-s] [-v volume-name] [-b block-size] device\n"
    "  -J  journaled\n"
    "  -s  case-sensitive (HFSX)\n"
    "  -v  volume name (default \"untitled\")\n"
    "  -b  allocation block size in bytes: a power of two from 512 to 1048576 (default 4096)\n";

} // namespace newfs_hfs
