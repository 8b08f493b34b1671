// A volume icon set by root on a volume owned by someone else, whose root
// folder hands an access control list down to new files.
#include "base/volume_icon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/tests/command_output.h"
#include "base/tests/fs_test_support.h"

namespace {

using kt_test::command_output;
using kt_test::shell_quote;

// A default ACL in the kernel's extended-attribute form: version 2, then
// entries of tag, permissions and id (all little-endian).
std::vector<std::uint8_t> default_acl_with_named_user(std::uint32_t uid)
{
    std::vector<std::uint8_t> out;
    auto put16 = [&out](std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    auto put32 = [&out](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put32(2);
    const struct {
        std::uint16_t tag, perm;
        std::uint32_t id;
    } entries[] = {
        {0x01, 7, 0xFFFFFFFF},  // owner
        {0x02, 6, uid},         // a named user
        {0x04, 5, 0xFFFFFFFF},  // owning group
        {0x10, 7, 0xFFFFFFFF},  // mask
        {0x20, 5, 0xFFFFFFFF},  // others
    };
    for (const auto& e : entries) {
        put16(e.tag);
        put16(e.perm);
        put32(e.id);
    }
    return out;
}

bool has_access_acl(const std::string& path)
{
    const std::string out = command_output("getfattr --absolute-names -m - -d " + shell_quote(path) + " 2>/dev/null");
    return out.find("system.posix_acl_access") != std::string::npos;
}

TEST(VolumeIconAsRoot, CopyTakesTheVolumeOwnerAndNoAcl)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another user";
    kt_test::scratch_tree tree("voliconroot");
    const std::string volume = tree.dir("Volume");
    const std::string icon = tree.file("Drive.icns", "icon bytes");
    ::chmod(icon.c_str(), 0600);
    ASSERT_EQ(::chown(volume.c_str(), 65534, 65534), 0);

    const auto acl = default_acl_with_named_user(4321);
    if (::setxattr(volume.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "no POSIX ACLs here: " << std::strerror(errno);
    // The folder really hands its ACL down to a new file.
    const std::string probe = tree.file("Volume/probe", "");
    if (!has_access_acl(probe))
        GTEST_SKIP() << "new files do not inherit the default ACL here";
    std::remove(probe.c_str());

    ASSERT_TRUE(NSFileManager::setCustomIconWithICNSResource(icon, volume));
    const std::string copy = volume + "/" + KTVolumeIconFileName;
    struct stat st{};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(has_access_acl(copy)) << command_output("getfattr -m - -d " + shell_quote(copy));
    EXPECT_TRUE(NSFileManager::itemHasCustomIcon(volume));
}

} // namespace
