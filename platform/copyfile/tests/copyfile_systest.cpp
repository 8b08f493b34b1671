// Copies that fail half-way on real volumes: a full file system and a
// source with unreadable blocks. The previous copy of the item survives
// both, and nothing is left beside it.
#include "platform/copyfile/copyfile.h"

#include "testing/faulty_device/faulty_device_client.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_volume.h"
#include "testing/mount_namespace.h"
#include "testing/scratch_dir.h"
#include "testing/shell_quote.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using velmora_test::ScratchDir;

std::vector<std::string> leftovers(const ScratchDir& dir, const std::string& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".vlcopy-") != std::string::npos) found.push_back(name);
    }
    (void)dir;
    return found;
}

TEST(CopyfileFailure, AFullVolumeKeepsThePreviousCopy)
{
    std::string why;
    if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
    ScratchDir dir("copyfile-full");
    const std::string volume = dir / "small";
    std::filesystem::create_directory(volume);
    if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    const std::string previous = std::string(300 * 1024, 'p');
    velmora_test::writeFile(volume + "/copy", previous);
    // Plain data, then data with holes: neither fits beside the old copy.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {{"dense", std::string(900 * 1024, 'n')},
                 {"sparse", std::string(8192, 's') + std::string(900 * 1024, '\0') + "x"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string from = dir.write(c.name, c.bytes);
        errno = 0;
        EXPECT_EQ(copyfile::copy(from, volume + "/copy", copyfile::data | copyfile::security | copyfile::nofollow), -1);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(velmora_test::readFile(volume + "/copy"), previous);
        EXPECT_EQ(leftovers(dir, volume), std::vector<std::string>{});
    }
    ::umount2(volume.c_str(), MNT_DETACH);
}

TEST(CopyfileFailure, AReadErrorKeepsThePreviousCopy)
{
    ScratchDir dir("copyfile-badblock");
    const std::string image = dir.write("image", std::string(256 * 1024, 'i'));
    std::string why;
    auto device = FaultyDevice::start(image, why);
    if (!device) GTEST_SKIP() << why;
    ASSERT_TRUE(device->command("fail 131072 4096 -1"));
    const std::string target = dir.write("copy", "the previous copy");
    errno = 0;
    EXPECT_EQ(copyfile::copy(device->disk_path(), target, copyfile::data | copyfile::nofollow), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(velmora_test::readFile(target), "the previous copy");
    // A new target that failed half-way is not left behind either.
    EXPECT_EQ(copyfile::copy(device->disk_path(), dir / "new-copy", copyfile::data | copyfile::nofollow), -1);
    EXPECT_EQ(errno, EIO);
    struct stat st {};
    EXPECT_NE(::lstat((dir / "new-copy").c_str(), &st), 0);
    EXPECT_EQ(leftovers(dir, dir.path()), std::vector<std::string>{});
}

// XFS shows each ACL twice among the attributes, also as
// "trusted.SGI_ACL_FILE" / "trusted.SGI_ACL_DEFAULT". Copies onto items
// that have ACLs already (a folder's metadata pass, a file's attributes)
// and onto new ones, from XFS and from ext4, end with the source's ACLs,
// mask included, and no raw ACL attribute of the other file system.
TEST(CopyfileAcls, EveryFileSystemPairEndsWithTheSourcesAcls)
{
    ScratchDir dir("copyfile-acls");
    std::string why;
    auto xfs = velmora_test::loop_volume::make(dir, velmora_test::xfs_volume, why);
    if (!xfs) GTEST_SKIP() << why;
    auto ext4 = velmora_test::loop_volume::make(dir, velmora_test::ext4_volume, why);
    if (!ext4) GTEST_SKIP() << why;
    using velmora_test::command_output;
    using velmora_test::shell_quote;
    const auto getfacl = [](const std::string& item) {
        return command_output("cd " + shell_quote(item) + "/.. && getfacl -p -n " +
                              shell_quote(std::filesystem::path(item).filename().string()) + " 2>&1");
    };
    struct Case {
        const char* what;
        std::string from, to;
    } cases[] = {{"XFS to XFS", xfs->mount_point() + "/a", xfs->mount_point() + "/b"},
                 {"ext4 to XFS", ext4->mount_point() + "/a", xfs->mount_point() + "/c"},
                 {"XFS to ext4", xfs->mount_point() + "/a", ext4->mount_point() + "/b"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        velmora_test::writeFile(c.from + "/folder/file", "data", 0640);
        // The target's own ACLs first (a copy made earlier), then the
        // source's new ones.
        velmora_test::writeFile(c.to + "/folder/file", "old", 0640);
        const std::string f = shell_quote(c.from + "/folder"), t = shell_quote(c.to + "/folder");
        ASSERT_EQ(command_output("setfacl -m u:99:rwx " + t + " && setfacl -d -m u:99:r " + t + " && setfacl -m u:98:r " +
                                 t + "/file && setfacl -m u:1234:rx,g:2345:rwx,m::rx " + f + " && setfacl -d -m "
                                 "u:1234:rwx,m::rwx " + f + " && setfacl -m g:2345:r,m::r " + f + "/file && echo ok"),
                  "ok\n");
        for (const char* item : {"/folder", "/folder/file"}) {
            SCOPED_TRACE(item);
            for (const auto flags : {copyfile::security | copyfile::xattr | copyfile::nofollow,
                                     copyfile::data | copyfile::security | copyfile::xattr | copyfile::nofollow}) {
                ASSERT_EQ(copyfile::copy(c.from + item, c.to + item, flags), 0) << std::strerror(errno);
                EXPECT_EQ(getfacl(c.to + item), getfacl(c.from + item));
                EXPECT_EQ(command_output("getfattr -m '^trusted\\.SGI_ACL' --absolute-names -d " +
                                         shell_quote(c.to + item) + " 2>/dev/null | grep -c SGI_ACL || true"),
                          c.to.rfind(xfs->mount_point(), 0) == 0 ? (item == std::string("/folder") ? "2\n" : "1\n")
                                                                 : "0\n");
            }
        }
        // A new item of the source's kind made by the copy.
        ASSERT_EQ(copyfile::copy(c.from + "/folder", c.to + "/new", copyfile::data | copyfile::security |
                                                                        copyfile::xattr | copyfile::recursive |
                                                                        copyfile::nofollow),
                  0);
        EXPECT_EQ(getfacl(c.to + "/new"), getfacl(c.from + "/folder").replace(8, 6, "new"));
    }
}

}  // namespace
