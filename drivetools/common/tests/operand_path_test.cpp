// Operand paths of the drive tools: split into folder and name, folders
// opened without following a link anywhere, and operands opened beneath
// them with O_NOFOLLOW. Links are checked against what the kernel's own
// resolution would have reached (stat of the same path).
#include "drivetools/common/operand_path.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

using velmora_test::readFile;
using velmora_test::ScratchDir;

// Checks how an operand path is cut into folder and name, and how folders and operands are opened
// without following links. The split is tested on strings alone; the opens run on a small real
// tree of folders and symbolic links that the fixture builds anew for each test. A refused path
// must give -1 and a particular errno. A successful folder open is compared by device and inode
// with what stat reaches, and files are read back afterwards to show that refused opens changed
// nothing.
TEST(VLToolOperandPath, SplitsFolderAndName)
{
    // Trailing and doubled slashes vanish, a bare name gets "." as its folder, and ".." is kept as
    // a name instead of being resolved. "/" gives an empty name, so callers must expect one.
    struct split_case {
        const char* path;
        const char* folder;
        const char* name;
    } cases[] = {
        {"a/b", "a", "b"},       {"a/b/", "a", "b"},   {"name", ".", "name"}, {"/x", "/", "x"},
        {"/", "/", ""},          {"//x", "/", "x"},    {"/a/b/c", "/a/b", "c"}, {"a/..", "a", ".."},
        {"./x", ".", "x"},
    };
    for (const split_case& c : cases) {
        std::string folder, name;
        vltool_split_path(c.path, &folder, &name);
        EXPECT_EQ(folder, c.folder) << c.path;
        EXPECT_EQ(name, c.name) << c.path;
    }
}

class VLToolOperandFolders : public ::testing::Test {
protected:
    // The three links cover different places in a path: link-a is an absolute link to a folder,
    // link-b a relative one further down, and link-file a link to a file as the last component.
    void SetUp() override
    {
        ASSERT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir / "a/b").c_str(), 0755), 0);
        velmora_test::writeFile(dir / "a/b/file", "data");
        ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "link-a").c_str()), 0);
        // A relative target is resolved from the folder that holds the link, so this one reaches
        // a/b.
        ASSERT_EQ(::symlink("b", (dir / "a/link-b").c_str()), 0);
        ASSERT_EQ(::symlink((dir / "a/b/file").c_str(), (dir / "a/b/link-file").c_str()), 0);
    }

    // Device and inode of what the kernel reaches at `path`, following links.
    static std::pair<dev_t, ino_t> identity(const std::string& path)
    {
        struct stat st {};
        // Not an ASSERT, which gtest allows only in functions returning void. After a failed stat
        // the zeroed st is returned and the test goes on, already marked as failed.
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return {st.st_dev, st.st_ino};
    }

    ScratchDir dir{"operand-path"};
};

// A link is refused wherever it stands: link-a/b ends in a real folder and still gives ELOOP.
// link-file gives ELOOP and not ENOTDIR, so the link is reported before the type of its target
// matters. "." and ".." are allowed as components. The first row also needs the scratch folder's
// own path to be free of links.
TEST_F(VLToolOperandFolders, OpensFoldersWithoutLinksAndRefusesEveryLink)
{
    struct folder_case {
        std::string path;
        int error;  // 0: opened, and it is the folder stat(2) reaches
    } cases[] = {
        {dir.path(), 0},
        {dir / "a/b", 0},
        {dir / "a/./b/", 0},
        {dir / "a/b/..", 0},
        {dir / "link-a", ELOOP},
        {dir / "link-a/b", ELOOP},
        {dir / "a/link-b", ELOOP},
        {dir / "a/b/file", ENOTDIR},
        {dir / "a/b/link-file", ELOOP},
        {dir / "a/missing", ENOENT},
        {"", ENOENT},
    };
    for (const folder_case& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        const int fd = vltool_open_folder_nofollow(c.path);
        if (c.error != 0) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.error);
            continue;
        }
        ASSERT_GE(fd, 0) << std::strerror(errno);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        ::close(fd);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(std::make_pair(st.st_dev, st.st_ino), identity(c.path));
    }
}

// The current folder belongs to the whole process, so it is put back before the results are
// checked; a fatal failure in between would leave later tests in the wrong folder.
TEST_F(VLToolOperandFolders, RelativePathsStartAtTheCurrentFolder)
{
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir((dir / "a").c_str()), 0);
    const int good = vltool_open_operand("b/file", O_RDONLY);
    const int linked = vltool_open_operand("link-b/file", O_RDONLY);
    // Saved at once, because the chdir below may overwrite errno.
    const int linked_errno = errno;
    ASSERT_EQ(::chdir(previous), 0);
    ASSERT_GE(good, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(good, &st), 0);
    ::close(good);
    EXPECT_EQ(std::make_pair(st.st_dev, st.st_ino), identity(dir / "a/b/file"));
    EXPECT_EQ(linked, -1);
    EXPECT_EQ(linked_errno, ELOOP);
}

// The link is the last component, the first folder or the second folder of the path. If one were
// followed, O_TRUNC would empty a/b/file, which is why its content is read again at the end.
TEST_F(VLToolOperandFolders, OperandThatIsALinkIsNotOpenedNorTruncated)
{
    for (const std::string& path : {dir / "a/b/link-file", dir / "link-a/b/file", dir / "a/link-b/file"}) {
        SCOPED_TRACE(path);
        errno = 0;
        EXPECT_EQ(vltool_open_operand(path, O_RDWR | O_TRUNC), -1);
        EXPECT_EQ(errno, ELOOP);
    }
    // An exclusive creation lands neither on a link nor beyond one.
    errno = 0;
    EXPECT_EQ(vltool_open_operand(dir / "a/b/link-file", O_RDWR | O_CREAT | O_EXCL, 0600), -1);
    // With O_CREAT and O_EXCL an existing link counts as an existing file, hence EEXIST here. In
    // the two paths below the link is in the folder part, so the open fails with ELOOP before
    // anything is created.
    EXPECT_EQ(errno, EEXIST);
    for (const std::string& path : {dir / "link-a/b/new.img", dir / "a/link-b/new.img"}) {
        errno = 0;
        EXPECT_EQ(vltool_open_operand(path, O_RDWR | O_CREAT | O_EXCL, 0600), -1) << path;
        EXPECT_EQ(errno, ELOOP) << path;
    }
    EXPECT_EQ(readFile(dir / "a/b/file"), "data");
    // Both refused paths would have created this same file had their links been followed.
    EXPECT_NE(::access((dir / "a/b/new.img").c_str(), F_OK), 0);
}

TEST_F(VLToolOperandFolders, CreatesAndOpensPlainOperands)
{
    const int created = vltool_open_operand(dir / "a/b/new.img", O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(created, 0);
    ASSERT_EQ(::write(created, "xyz", 3), 3);
    struct stat st {};
    ASSERT_EQ(::fstat(created, &st), 0);
    ::close(created);
    // 0600 has no bits for group or others, so a umask that clears only those leaves the mode as
    // it was asked for.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(dir / "a/b/new.img"), "xyz");
    // The descriptor is closed on exec and is no terminal of ours.
    const int fd = vltool_open_operand(dir / "a/b/file", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
    errno = 0;
    // The root splits into folder "/" and an empty name, so there is no operand to open beneath
    // it. The answer is EISDIR even for reading, where a plain open would succeed.
    EXPECT_EQ(vltool_open_operand("/", O_RDONLY), -1);
    EXPECT_EQ(errno, EISDIR);
}

}  // namespace
