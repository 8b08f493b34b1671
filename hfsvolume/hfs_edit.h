// In-place changes to an unmounted HFS+ volume: its name and its journal.
//
//   int fd = device_access::open_for_writing("/dev/sdb2", O_RDWR);   // exclusive: refused while mounted
//   hfs_volume* volume = nullptr;
//   if (fd >= 0 && hfs_volume_open(fd, &volume, nullptr) == 0) {
//       int rc = hfs_volume_rename(volume, *newfs_hfs::hfs_unicode_name("Backup"));
//       rc = hfs_volume_set_journaled(volume, false);
//       hfs_volume_free(volume);
//   }
//
// Every change is planned in memory and checked before the first byte is
// written; the writes are ordered so that an interruption leaves at worst
// blocks marked used that nothing owns, never blocks owned twice. A volume
// inside an HFS wrapper answers 45 (ENOTSUP) and one whose journal holds
// transactions not yet replayed answers 16 (EBUSY): both are left as they
// are. The caller holds the device's exclusive claim.
#pragma once

#include <string>

#include "hfsvolume/hfs_volume.h"

// The volume name is the key of the root folder's catalog record and the
// name in the root folder's thread record. `name` is the name as HFS+
// stores it (UTF-16 in canonical decomposition), 1 to 255 units. 0, or 22
// (an empty or too long name, or a catalog whose first records are not the
// root folder and its thread), 28 (ENOSPC: a catalog node has no room for
// the longer name), 27 (the catalog lies beyond its eight extents) or an
// I/O error. Nothing is written on failure before the writes begin.
[[nodiscard]] int hfs_volume_rename(hfs_volume* volume, const std::u16string& name);

// Switches the journal on or off. On: one journal info block and an empty
// journal (sized for the volume as the formatter sizes it) are taken from
// the first free run long enough, written, marked in the allocation file,
// and the header points at them. Off: the header's journal bit and info
// block are cleared and the blocks given back, unless catalog files own
// them (a journal kept in files stays with its files). A volume already in
// the asked state is left as it is (0). 28 when no free run is long enough.
[[nodiscard]] int hfs_volume_set_journaled(hfs_volume* volume, bool journaled);

// Whether the volume's journal (when it has one) holds no transaction:
// 0 with *empty set, or 22 for an info block or journal header that is not
// one.
[[nodiscard]] int hfs_volume_journal_empty(const hfs_volume* volume, bool* empty);

// Sets the volume to `new_size` bytes (rounded down to whole allocation
// blocks) in place, for a partition about to shrink or just grown: only the
// allocation bitmap, the allocation file's extents and the headers change.
// A shrink needs every used block and the new alternate header's blocks
// below the new end; a grow gives the allocation file one more extent in
// the added space when its bitmap needs more blocks. 0, or 19 (no device),
// 34 (beyond 2^32 - 1 blocks), 22 (a size that is not whole device
// blocks, or a wrapped volume), 27 (the same size, used space or the last
// used block beyond the new end, a size beyond the device, a bitmap too
// large, too little free space, or a grow too small to hold the allocation
// file's new extent), 2 (no free extent slot for the allocation file), 12
// or an I/O errno. The allocation file is first gathered into the metadata
// zone (hfs_consolidate_allocation_file), and so is its new extent. A shrink also clears the device's
// last blocks (those of the old alternate header), just before the headers,
// which are written last.
[[nodiscard]] int hfs_volume_resize(hfs_volume* volume, std::uint64_t new_size);

// Gathers the allocation file's extents into the metadata zone (journaled
// volumes of 10 GiB or more): its later extents move next to its first one,
// into the zone's longest free run, as far as the run holds them. Only
// bitmap bits and the fork's extent list change; the bitmap is written
// whole through the new extents before the header that points at them.
// 0 (also when nothing moves), 45 (a volume inside a wrapper), 12, or the
// errno of a read or write.
[[nodiscard]] int hfs_consolidate_allocation_file(hfs_volume* volume);

// Puts the alternate header where it belongs once the volume lies in a
// device longer than its blocks (a partition moved onto a volume that sat
// inside a wrapper): 1024 bytes before the device's end. The blocks that
// held it at the end of the volume's own blocks are given back (marked
// free, the free count raised) unless they still hold the device's last
// 1024 bytes, and the header is written at byte 1024 and at the device's
// end as hfs_volume_flush_header writes it. 0, or 19 (no device), 45 (a
// volume inside a wrapper), 22 (a device shorter than the volume, or an
// allocation file that does not cover the volume), 12 or an I/O errno.
[[nodiscard]] int hfs_volume_settle_alternate_header(hfs_volume* volume);
