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
// large or too little free space), 2 (no free extent slot for the
// allocation file), 12 or an I/O errno. A shrink also clears the device's
// last blocks (those of the old alternate header), just before the headers,
// which are written last.
[[nodiscard]] int hfs_volume_resize(hfs_volume* volume, std::uint64_t new_size);
