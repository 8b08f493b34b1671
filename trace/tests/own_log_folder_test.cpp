// The no-follow form of a program's own log folder: every folder below the
// logs root is opened without following a link and must be the process's.
#include "trace/log_folders.h"

#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using velmora_test::ScratchDir;

// Each test gets its own empty logs root inside a scratch folder, so it can plant links and
// foreign folders without touching the real logs.
class OwnLogFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = dir_.file("Logs");
        ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
        // The override is given with a trailing slash while the tests build their paths without
        // one, so the comparison with the root has to cope with both. It is process-wide, which is
        // why TearDown clears it.
        KT::trace::set_logs_root_override(kestrune::filesystem::v1::path(root_ + "/"));
    }
    void TearDown() override { KT::trace::set_logs_root_override({}); }

    ScratchDir dir_{"own-log-folder"};
    std::string root_;
};

TEST_F(OwnLogFolder, AFolderOfTheUsersOwnOpensAndIsTheOneOnDisk)
{
    const std::string folder = root_ + "/com_kestrunelabs_logs/Velmora";
    ASSERT_EQ(::mkdir((root_ + "/com_kestrunelabs_logs").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0750), 0);
    std::error_code ec;
    const auto fd = KT::trace::open_own_log_folder(folder, ec);
    ASSERT_TRUE(fd.valid()) << ec.message();
    struct stat byDescriptor {}, byPath {};
    ASSERT_EQ(::fstat(fd.get(), &byDescriptor), 0);
    ASSERT_EQ(::stat(folder.c_str(), &byPath), 0);
    // The inode is read once through the descriptor and once by path; equal numbers show that the
    // descriptor stands for the folder on disk.
    EXPECT_EQ(byDescriptor.st_ino, byPath.st_ino);
}

TEST_F(OwnLogFolder, ALinkAnywhereBelowTheRootIsRefused)
{
    const std::string elsewhere = dir_.file("elsewhere");
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((elsewhere + "/Velmora").c_str(), 0755), 0);
    // The middle folder is a link; then the last one.
    ASSERT_EQ(::symlink(elsewhere.c_str(), (root_ + "/com_kestrunelabs_logs").c_str()), 0);
    std::error_code ec;
    EXPECT_FALSE(KT::trace::open_own_log_folder(root_ + "/com_kestrunelabs_logs/Velmora", ec).valid());
    // The target of the link holds a real Velmora folder, so following the link would have
    // succeeded. ELOOP shows that the link itself caused the refusal.
    EXPECT_EQ(ec.value(), ELOOP);

    ASSERT_EQ(::unlink((root_ + "/com_kestrunelabs_logs").c_str()), 0);
    ASSERT_EQ(::mkdir((root_ + "/com_kestrunelabs_logs").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((elsewhere + "/Velmora").c_str(), (root_ + "/com_kestrunelabs_logs/Velmora").c_str()), 0);
    EXPECT_FALSE(KT::trace::open_own_log_folder(root_ + "/com_kestrunelabs_logs/Velmora", ec).valid());
    EXPECT_EQ(ec.value(), ELOOP);
}

TEST_F(OwnLogFolder, FoldersOutsideTheRootOrClimbingOutOfItAreRefused)
{
    std::error_code ec;
    // Four ways to be outside: another folder, the root itself, a sibling whose name merely begins
    // with the root's text, and a path that climbs out with "..".
    for (const std::string& folder : {dir_.file("other"), root_, root_ + "-sibling/Velmora", root_ + "/../other"}) {
        SCOPED_TRACE(folder);
        ::mkdir(dir_.file("other").c_str(), 0755);
        EXPECT_FALSE(KT::trace::open_own_log_folder(folder, ec).valid());
        EXPECT_EQ(ec.value(), EINVAL);
    }
    // A missing folder below the root passes the path check and fails at opening, hence ENOENT and
    // not EINVAL.
    EXPECT_FALSE(KT::trace::open_own_log_folder(root_ + "/missing", ec).valid());
    EXPECT_EQ(ec.value(), ENOENT);
}

TEST_F(OwnLogFolder, SomeoneElsesFolderIsRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    const std::string folder = root_ + "/com_kestrunelabs_logs";
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    // This inner folder belongs to the process itself. The refusal comes from the foreign parent,
    // so checking the owner of the last folder alone would not be enough.
    ASSERT_EQ(::mkdir((folder + "/Velmora").c_str(), 0755), 0);
    std::error_code ec;
    EXPECT_FALSE(KT::trace::open_own_log_folder(folder + "/Velmora", ec).valid());
    EXPECT_EQ(ec.value(), EPERM);
}

}  // namespace
