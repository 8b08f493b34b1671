// The daemon's disk-initialization programs (diskutil and the newfs tools
// it runs), copied from the build into a test daemon's tools folder.
#pragma once

#include <string>
#include <utility>

#include "testing/files.h"

namespace velmorad_test {

inline void installDiskInitTools(const std::string& toolsFolder)
{
    for (const auto& [name, program] :
         {std::pair{"diskutil", DISKUTIL_PROGRAM}, std::pair{"newfs_hfs", NEWFS_HFS_PROGRAM},
          std::pair{"newfs_msdos", NEWFS_MSDOS_PROGRAM}, std::pair{"newfs_exfat", NEWFS_EXFAT_PROGRAM},
          std::pair{"newfs_apfs", NEWFS_APFS_PROGRAM}})
        velmora_test::writeFile(toolsFolder + name, velmora_test::readFile(program), 0755);
}

} // namespace velmorad_test
