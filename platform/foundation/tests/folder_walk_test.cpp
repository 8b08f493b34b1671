#include "platform/foundation/folder_walk.h"

#include "testing/files.h"
#include "testing/refused_syscall.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// Beneath a held root: the same folders as the walk, no link anywhere
// (the last element included), and nothing outside the root: an absolute
// path or a ".." element is refused before anything is opened. Run with
// openat2 and again in a child where the kernel refuses it, so that both
// ways answer alike.
TEST(FolderWalk, OpensBeneathARootWithOrWithoutOpenat2)
{
    velmora_test::ScratchDir dir("folder-beneath");
    velmora_test::writeFile(dir / "root/a/b/file", "x");
    fs::create_directories(dir / "outside");
    fs::create_symlink(dir / "outside", dir / "root/a/out");
    fs::create_symlink("b", dir / "root/a/link-b");
    const int root = ::open((dir / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);

    struct beneath_case {
        std::string path;
        const char* names;  // relative to root; null when refused
        int error;
    } cases[] = {
        {"a/b", "a/b", 0},
        {"a//b/", "a/b", 0},
        {"", ".", 0},
        {"a/link-b", nullptr, ELOOP},
        {"a/link-b/", nullptr, ELOOP},
        {"a/out", nullptr, ELOOP},
        {"a/b/file", nullptr, ENOTDIR},
        {"a/missing", nullptr, ENOENT},
        {"..", nullptr, EXDEV},
        {"a/../a", nullptr, EXDEV},
        {dir / "root/a", nullptr, EXDEV},
    };
    const auto check = [&](bool& ok) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path);
            errno = 0;
            const int fd = ns::openFolderBeneath(root, c.path, O_RDONLY);
            if (!c.names) {
                EXPECT_EQ(fd, -1);
                EXPECT_EQ(errno, c.error) << std::strerror(errno);
                ok = ok && fd == -1 && errno == c.error;
                if (fd >= 0) ::close(fd);
                continue;
            }
            struct stat got {}, want {};
            EXPECT_GE(fd, 0) << std::strerror(errno);
            ok = ok && fd >= 0 && ::fstat(fd, &got) == 0 && ::stat((dir / ("root/" + std::string(c.names))).c_str(), &want) == 0 &&
                 got.st_dev == want.st_dev && got.st_ino == want.st_ino;
            if (fd >= 0) ::close(fd);
        }
    };
    bool direct = true;
    check(direct);
    EXPECT_TRUE(direct);
    const int walked = velmora_test::inChildRefusing(SYS_openat2, ENOSYS, [&] {
        bool ok = true;
        check(ok);
        return ok ? 0 : 1;
    });
    if (walked == velmora_test::refusal_unavailable) GTEST_SKIP() << "no seccomp filter for the walk's half";
    EXPECT_EQ(walked, 0) << "the walk without openat2 answered otherwise";
    ::close(root);
}

// A path through a held folder acts in that folder after the folder was
// moved away and a link put in its place: nothing reaches the link's
// target.
TEST(FolderWalk, PathInAHeldFolderStaysInTheFolderThatWasOpened)
{
    velmora_test::ScratchDir dir("folder-held");
    fs::create_directories(dir / "t/d");
    fs::create_directories(dir / "victim");
    velmora_test::writeFile(dir / "victim/file", "victim");
    const int top = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top, 0);
    const int d = ns::openFolderBeneath(top, "t/d", O_PATH);
    ::close(top);
    ASSERT_GE(d, 0) << std::strerror(errno);
    fs::rename(dir / "t/d", dir / "t/aside");
    fs::create_symlink(dir / "victim", dir / "t/d");

    velmora_test::writeFile(ns::pathInHeldFolder(d, "new"), "new");
    EXPECT_EQ(::rename(ns::pathInHeldFolder(d, "new").c_str(), ns::pathInHeldFolder(d, "file").c_str()), 0);
    struct stat st {};
    EXPECT_EQ(::lstat(ns::pathInHeldFolder(d, "").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(velmora_test::readFile(dir / "t/aside/file"), "new");
    EXPECT_EQ(velmora_test::readFile(dir / "victim/file"), "victim");
    EXPECT_FALSE(fs::exists(dir / "victim/new"));
    ::close(d);
}

}  // namespace
