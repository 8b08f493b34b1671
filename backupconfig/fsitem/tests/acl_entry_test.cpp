// The ACL entries of an item, checked against what getfacl reads.
#include "backupconfig/fsitem/acl_entry.h"

#include "testing/command.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/acl.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace FS = KT::FS;
using velmora_test::command_output;

// One getfacl line ("user:12345:rwx", "default:mask::r-x") as an entry.
FS::acl_entry from_getfacl(std::string line)
{
    FS::acl_entry e;
    if (line.rfind("default:", 0) == 0) {
        // The prefix is eight characters long; once it is cut, "default:mask::r-x" parses like the
        // access line "mask::r-x", and only the flags tell the two apart.
        line = line.substr(8);
        e.flags = FS::acl_flag_file_inherit | FS::acl_flag_directory_inherit | FS::acl_flag_only_inherit;
    }
    // For "user:12345:rwx" the colons are at 4 and 10, which gives "user", "12345" and "rwx". In
    // "mask::r-x" they are adjacent, at 4 and 5, so the qualifier is empty.
    const auto c1 = line.find(':'), c2 = line.find(':', c1 + 1);
    const std::string word = line.substr(0, c1), qualifier = line.substr(c1 + 1, c2 - c1 - 1),
                      rights = line.substr(c2 + 1);
    e.id = qualifier.empty() ? 0xFFFFFFFFu : static_cast<std::uint32_t>(std::stoul(qualifier));
    if (word == "user") {
        e.tag = qualifier.empty() ? ACL_USER_OBJ : ACL_USER;
        e.kind = FS::acl_kind_user;
    } else if (word == "group") {
        e.tag = qualifier.empty() ? ACL_GROUP_OBJ : ACL_GROUP;
        e.kind = FS::acl_kind_group;
    } else {
        e.tag = word == "mask" ? ACL_MASK : ACL_OTHER;
        e.kind = FS::acl_kind_none;
    }
    // Each letter stands for several bits: r adds 0x101, w 0x606 and x 0x30, so "r-x" becomes
    // 0x131 and "rwx" 0x737.
    if (rights[0] == 'r') e.permissions |= 0x1 | 0x100;
    if (rights[1] == 'w') e.permissions |= 0x2 | 0x200 | 0x4 | 0x400;
    if (rights[2] == 'x') e.permissions |= 0x10 | 0x20;
    return e;
}

// getfacl's entries with numeric ids; the access ACL only when it says
// more than the mode (more than its three base entries).
std::vector<FS::acl_entry> oracle(const std::string& path)
{
    std::vector<FS::acl_entry> access, inherited;
    // -c leaves out the header, -n keeps the ids numeric for std::stoul, and -E drops the
    // effective-rights remarks that would follow the three letters.
    std::istringstream in(command_output("getfacl -c -n -E '" + path + "' 2>/dev/null"));
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        (line.rfind("default:", 0) == 0 ? inherited : access).push_back(from_getfacl(line));
    }
    // A file with mode 0640 alone gives user, group and other, three entries that are dropped.
    // Only the access list is counted, so the default entries of a folder survive even when its
    // access list is cleared.
    if (access.size() <= 3) access.clear();
    access.insert(access.end(), inherited.begin(), inherited.end());
    return access;
}

TEST(AclEntries, ReadAsGetfaclReadsThem)
{
    velmora_test::ScratchDir dir("acl-entries");
    velmora_test::writeFile(dir / "plain", "p", 0640);
    velmora_test::writeFile(dir / "named", "n", 0640);
    std::filesystem::create_directories(dir / "folder");
    std::filesystem::create_directories(dir / "inheriting");
    // The commands are chained with &&, so "ok" is printed only when all three setfacl calls
    // worked; otherwise the test stops here instead of comparing lists that lack the named
    // entries.
    ASSERT_EQ(command_output("setfacl -m u:12345:rwx,g:4294967294:r-x '" + dir / "named" + "' && setfacl -m u:34567:r-x '" +
                             dir / "folder" + "' && setfacl -d -m u:23456:r-x,g:7:rw- '" + dir / "inheriting" +
                             "' && echo ok"),
              "ok\n")
        << "setfacl";
    ASSERT_EQ(::symlink((dir / "named").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);

    struct Case {
        std::string name;
        bool no_follow;
        int error;
        std::string like;  // the item whose getfacl answer is expected
    } cases[] = {
        {"plain", true, 0, "plain"},           // nothing beyond the mode: empty
        {"named", true, 0, "named"},
        {"folder", true, 0, "folder"},
        {"inheriting", false, 0, "inheriting"},
        {"link", true, 0, ""},                 // the link itself has none
        {"link", false, 0, "named"},           // its target's
        {"dangling", false, ENOENT, ""},
        {"missing", true, ENOENT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + (c.no_follow ? " (link itself)" : ""));
        // Starts out as a failure, so the cases that expect 0 also prove that read_acl resets the
        // error on success.
        std::error_code error = std::make_error_code(std::errc::io_error);
        const auto entries = FS::read_acl(dir / c.name, error, c.no_follow);
        EXPECT_EQ(error.value(), c.error);
        const auto expected = c.like.empty() ? std::vector<FS::acl_entry>{} : oracle(dir / c.like);
        // The loop indexes both lists with one counter, so a difference in length must end the
        // test first. Order counts as well.
        ASSERT_EQ(entries.size(), expected.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(entries[i].tag, expected[i].tag);
            EXPECT_EQ(entries[i].id, expected[i].id);
            EXPECT_EQ(entries[i].kind, expected[i].kind);
            EXPECT_EQ(entries[i].permissions, expected[i].permissions);
            EXPECT_EQ(entries[i].flags, expected[i].flags);
            EXPECT_EQ(entries[i].allow, 1u);
        }
    }

    // Entries without an id (mask, others) stay in the list with Linux's
    // 0xFFFFFFFF; an allowed read and search of a folder is 0x131.
    std::error_code error;
    const auto named = FS::read_acl(dir / "named", error, true);
    std::vector<std::int32_t> tags;
    for (const auto& e : named) tags.push_back(e.tag);
    EXPECT_EQ(tags, (std::vector<std::int32_t>{ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_GROUP, ACL_MASK, ACL_OTHER}));
    EXPECT_EQ(named.back().id, 0xFFFFFFFFu);
    // This is the named group; its id is one below 0xFFFFFFFF, so a real id at the top of the
    // range must not be taken for a missing one.
    EXPECT_EQ(named[3].id, 4294967294u);
    for (const auto& e : FS::read_acl(dir / "folder", error, true))
        if (e.tag == ACL_USER) { EXPECT_EQ(e.permissions, 0x131u); }
}

TEST(AclEntries, AGuidNamesNoLinuxIdentity)
{
    FS::acl_entry identity;
    identity.kind = FS::acl_kind_user;
    identity.id = 1000;
    const std::array<std::uint8_t, 16> guid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    FS::xattr_guid_to_id(identity, guid);
    // The conversion has to replace the user kind and the id 1000 set above. The resulting id
    // differs from the 0xFFFFFFFF of entries without an id, and the guid itself is kept.
    EXPECT_EQ(identity.kind, FS::acl_kind_unresolved);
    EXPECT_EQ(identity.id, 0xFFFFFFFDu);
    EXPECT_EQ(identity.guid, guid);
}

}  // namespace
