#include "platform/foundation/folder_walk.h"

#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// Every element is opened beneath the one before and none is followed when
// it is a link, for both kinds of descriptor, from a start folder or from
// the root; what is opened is the folder the path names (same device and
// inode), and a readable descriptor can be listed.
TEST(FolderWalk, OpensTheFolderAndRefusesALinkAnywhereOnTheWay)
{
    velmora_test::ScratchDir dir("folder-walk");
    velmora_test::writeFile(dir / "a/b/file", "x");
    fs::create_symlink(dir / "a", dir / "link-a");
    fs::create_symlink("b", dir / "a/link-b");
    fs::create_symlink("file", dir / "a/b/link-file");
    const int start = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(start, 0);

    struct walk_case {
        std::string path;
        const char* names;  // the folder it names, relative to dir; null when refused
        int error;
    } cases[] = {
        {"a/b", "a/b", 0},
        {"./a//b/", "a/b", 0},
        {"a/b/..", "a", 0},
        {"", ".", 0},
        {dir / "a", "a", 0},  // absolute: the start folder plays no part
        {"link-a", nullptr, ELOOP},
        {"link-a/b", nullptr, ELOOP},
        {"a/link-b", nullptr, ELOOP},
        {dir / "a/link-b", nullptr, ELOOP},
        {"a/b/link-file", nullptr, ELOOP},
        {"a/b/file", nullptr, ENOTDIR},
        {"a/missing/b", nullptr, ENOENT},
    };
    for (const int flags : {O_RDONLY, O_PATH}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path + (flags == O_PATH ? " (O_PATH)" : " (O_RDONLY)"));
            errno = 0;
            const int fd = ns::openFolderNoFollowAt(start, c.path, flags);
            if (!c.names) {
                EXPECT_EQ(fd, -1);
                EXPECT_EQ(errno, c.error) << std::strerror(errno);
                continue;
            }
            ASSERT_GE(fd, 0) << std::strerror(errno);
            struct stat got {}, want {};
            ASSERT_EQ(::fstat(fd, &got), 0);
            ASSERT_EQ(::stat((dir / c.names).c_str(), &want), 0);
            EXPECT_EQ(got.st_dev, want.st_dev);
            EXPECT_EQ(got.st_ino, want.st_ino);
            if (flags == O_RDONLY) {
                DIR* listing = ::fdopendir(fd);
                ASSERT_NE(listing, nullptr);
                ::closedir(listing);
            } else {
                ::close(fd);
            }
        }
    }
    ::close(start);
}

}  // namespace
