// The duplicate search against jdupes and rmlint at the root of an ext4
// volume on a loop device and of a tmpfs mount.
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "search/tests/support/duplicate_tree.h"
#include "testing/loop_volume.h"

namespace {

using namespace search_test;

TEST(DuplicateSearchOnVolumes, TheGroupsAreJdupesAndRmlintGroupsOnExt4AndTmpfs)
{
    velmora_test::ScratchDir dir("dupes-volume");
    std::string why;
    auto volume = velmora_test::loop_volume::make(dir, velmora_test::ext4_volume, why);
    if (!volume) GTEST_SKIP() << why;
    makeDuplicateTree(volume->mount_point());
    {
        SCOPED_TRACE("ext4");
        expectSameGroupsAsJdupesAndRmlint(volume->mount_point(), dir.path());
    }
    const std::string memory = dir.file("memory");
    ::mkdir(memory.c_str(), 0755);
    if (::mount("tmpfs", memory.c_str(), "tmpfs", 0, "size=16m") != 0)
        GTEST_SKIP() << "no tmpfs mount: " << std::strerror(errno);
    makeDuplicateTree(memory);
    {
        SCOPED_TRACE("tmpfs");
        expectSameGroupsAsJdupesAndRmlint(memory, dir.path());
    }
    ::umount2(memory.c_str(), MNT_DETACH);
}

} // namespace
