// The extent map of a window of a volume, as the moving tasks need it: the
// boot blocks, the alternate header's blocks, the allocation and startup
// files and the forks that must stay (the journal's, hot files in the
// metadata zone) as immutable, every other fork's extents (the catalog's,
// the extents overflow file's and the attributes file's among them) as
// allocated with its owner, and blocks the bitmap marks in use that no file
// owns as immutable too.
#pragma once

#include "vldefrag/HFSPlus/hfsplus_extent_map.h"
#include "vldefrag/HFSPlus/hfsplus_volume.h"

#include <atomic>
#include <memory>

namespace vldefrag {

// The window begins at `start` (below the volume's total blocks) and holds
// at most `capacity` entries while it is built (0: no limit, the window
// reaching the volume's end): where more would be needed, entries leave
// from its end and the window ends early. The limit is lifted when the map
// is returned, so that later edits never clip it.
//
// Null with the error when the catalog or the extents overflow file
// cannot be read, two owners claim a block ("Invalid overlapping
// extent..."), a file's block anywhere on the volume (not only in the
// window) is marked free in the bitmap ("Volume is inconsistent.": moving
// around it could hand that block to another file), or `aborted` was set.
// The blocks outside the window are checked only with `whole_volume`: a
// run checks them at its first window, and its own moves keep the bitmap
// and the extents in step after that.
std::unique_ptr<HFSPlusExtentMap> build_window_map(HFSPlusVolume& volume, std::uint32_t start, std::uint64_t capacity,
                                                   const std::atomic<bool>* aborted, VLDefragError* error,
                                                   bool whole_volume = true);

} // namespace vldefrag
