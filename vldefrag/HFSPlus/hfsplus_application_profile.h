// The application profile of DEFRAG: every non-empty fork of every file
// below "/Applications", which a defragmentation places first, in set
// order, at the front of the data area (after those of the boot profile).
//
//   HFSPlusFileForkSet forks;
//   auto built = HFSPlusApplicationProfile::initWithVolume(volume, forks, &error);
#pragma once

#include "vldefrag/HFSPlus/hfsplus_file_fork_set.h"
#include "vldefrag/HFSPlus/hfsplus_volume.h"

namespace vldefrag {

inline constexpr const char* kApplicationsPath = "/Applications";

class HFSPlusApplicationProfile {
public:
    // Adds every non-empty fork of every file below "/Applications" to
    // `forks`, data fork before resource fork, the folders visited depth
    // first, each folder's files before its subfolders, each level in
    // catalog order; a fork already in the set keeps its place. `none`
    // when there is no such folder; `failed` with the error when the
    // catalog cannot be read or names a folder twice (a loop).
    static profile_result initWithVolume(HFSPlusVolume& owner, HFSPlusFileForkSet& forks, VLDefragError* error);

    HFSPlusApplicationProfile() = delete;
};

} // namespace vldefrag
