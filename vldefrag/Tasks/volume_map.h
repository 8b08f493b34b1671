// The extent map of a whole volume, as the moving tasks need it: the boot
// blocks, the alternate header's blocks, the special files and the forks
// that must stay (the journal's) as immutable, every other fork's extents
// as allocated with its owner, and blocks the bitmap marks in use that no
// file owns as immutable too.
#pragma once

#include "vldefrag/HFSPlus/extent_map.h"
#include "vldefrag/HFSPlus/hfsplus_volume.h"

#include <atomic>
#include <memory>

namespace vldefrag {

// Null with the error when the catalog or the extents overflow file
// cannot be read, two owners claim a block ("Invalid overlapping
// extent..."), a file's block is marked free in the bitmap ("Volume is
// inconsistent.": moving around it could hand that block to another file),
// or `aborted` was set.
std::unique_ptr<hfsplus::extent_map> build_volume_map(hfsplus::volume& volume, const std::atomic<bool>* aborted,
                                                      defrag_error* error);

} // namespace vldefrag
