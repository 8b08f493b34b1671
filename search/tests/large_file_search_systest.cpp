// The large-file search at the root of a volume (an ext4 image on a loop
// device) against find: the names left alone below a volume root, the
// system folders counted from it, and a volume mounted inside the tree.
// And a search by a user who cannot read every folder: each such folder is
// reported and the walk goes on.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "search/tests/support/large_file_tree.h"
#include "testing/loop_volume.h"
#include "testing/run_as_user.h"

namespace {

using namespace search_test;

TEST(LargeFileSearchOnAVolume, FindsWhatFindFindsBelowAVolumeRoot)
{
    velmora_test::ScratchDir dir("large-volume");
    std::string why;
    auto volume = velmora_test::loop_volume::make(dir, velmora_test::ext4_volume, why);
    if (!volume) GTEST_SKIP() << why;
    const std::string root = volume->mount_point();
    LargeFileTree tree = makeLargeFileTree(root, dir.path());
    const std::string big = bytesOf(20000, 2);
    const std::time_t old = tree.cutoff - 30 * 86400;
    for (const char* path : {"/usr/big", "/var/lib/dpkg/big", "/var/lib/other/big", "/var/spool/cron/big",
                             "/home/u/var/lib/dpkg/big", "/run/big"})
        fileOf(root + path, big, old);
    // lost+found is mkfs's; a file in it is left alone too.
    fileOf(root + "/lost+found/kept", big, old);
    // A volume inside the tree is not entered.
    ::mkdir((root + "/mnt").c_str(), 0755);
    if (::mount("tmpfs", (root + "/mnt").c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "no tmpfs mount: " << std::strerror(errno);
    fileOf(root + "/mnt/big", big, old);
    for (unsigned bits : {1u, 3u, 0u}) {
        SCOPED_TRACE("options " + std::to_string(bits));
        expectSameAsFind(tree, bits, true);
    }
    ::umount2((root + "/mnt").c_str(), MNT_DETACH);
}

TEST(LargeFileSearchOnAVolume, AFolderTheUserCannotReadIsReportedAndTheWalkGoesOn)
{
    velmora_test::FolderForUser top("large-user", velmora_test::kNobody, velmora_test::kNobody);
    const std::string qnsearch = top.program(QNSEARCH_PROGRAM, "qnsearch");
    if (!top.why().empty()) GTEST_SKIP() << top.why();
    const std::string root = top.file("tree");
    const std::string big = bytesOf(30000, 3);
    fileOf(root + "/a/big", big);
    fileOf(root + "/closed/big", big);
    fileOf(root + "/z/big", big);
    ASSERT_EQ(std::system(("chown -R 65534:65534 " + quoted(root)).c_str()), 0);
    ASSERT_EQ(::chown((root + "/closed").c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod((root + "/closed").c_str(), 0700), 0);
    const auto r = velmora_test::runAsUser(velmora_test::kNobody, velmora_test::kNobody, velmora_test::Drop::allIds,
                                           {qnsearch, "--large=1000", root});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "PATH,SIZE,DUPLICATE OF PATH,REMOVED\n" + root + "/a/big,30000,,NO\n" + root +
                         "/z/big,30000,,NO\n");
    EXPECT_EQ(r.err, "qnsearch: " + root + "/closed: Permission denied\n");
}

} // namespace
