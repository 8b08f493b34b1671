// The disk-initialization set (diskutil and the newfs tools it runs) copied
// from the build into a test daemon's tools folder.
#pragma once

#include <string>

#include "daemon/server/tests/support/installed_tools.h"

namespace velmorad_test {

inline void installDiskInitTools(const std::string& toolsFolder)
{
    installTools(toolsFolder, {{"diskutil", DISKUTIL_PROGRAM},
                               {"newfs_hfs", NEWFS_HFS_PROGRAM},
                               {"newfs_msdos", NEWFS_MSDOS_PROGRAM},
                               {"newfs_exfat", NEWFS_EXFAT_PROGRAM},
                               {"newfs_apfs", NEWFS_APFS_PROGRAM}});
}

} // namespace velmorad_test
