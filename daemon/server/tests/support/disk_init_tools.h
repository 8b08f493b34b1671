// The suite's programs copied from the build into a test daemon's tools
// folder: any list of them, or the disk-initialization set (diskutil and the
// newfs tools it runs).
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "testing/files.h"

namespace velmorad_test {

// Copies built programs into a test daemon's tools folder (which ends with
// "/") under the names the daemon starts them by.
inline void installTools(const std::string& toolsFolder,
                         std::initializer_list<std::pair<const char*, const char*>> namesAndPrograms)
{
    for (const auto& [name, program] : namesAndPrograms)
        velmora_test::writeFile(toolsFolder + name, velmora_test::readFile(program), 0755);
}

inline void installDiskInitTools(const std::string& toolsFolder)
{
    installTools(toolsFolder, {{"diskutil", DISKUTIL_PROGRAM},
                               {"newfs_hfs", NEWFS_HFS_PROGRAM},
                               {"newfs_msdos", NEWFS_MSDOS_PROGRAM},
                               {"newfs_exfat", NEWFS_EXFAT_PROGRAM},
                               {"newfs_apfs", NEWFS_APFS_PROGRAM}});
}

} // namespace velmorad_test
