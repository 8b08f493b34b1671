// Symbolic links planted in the install root: the installer neither follows
// them to install, chown, chmod, remove or strip attributes elsewhere, nor
// lets them steer an uninstall. Every case checks the link's target with
// stat, find and getfattr afterwards.
#include "appframework/install_file_operations.h"
#include "appframework/trusted_installer.h"
#include "appframework/tests/trusted_installer_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

using namespace installer_test;

namespace {

// Each test plants symbolic links that lead to one folder kept beside the install root, runs the
// installer or its descriptor-level operations, and then compares state() with the snapshot in
// before. An operation that went through a link would change the folder's items, modes, owners,
// marks or content, and the two strings would differ.
class PlantedLinks : public InstallerFixture {
public:
    void SetUp() override {
        InstallerFixture::SetUp();
        // What an attacker would like the installer to touch.
        writeFile(victim + "/secret", "secret\n", 0600);
        // The installer strips this same attribute from what it copies, so a removal that went
        // through a link would show as a missing mark in state().
        setAttribute(victim + "/secret", KTQuarantineAttributeName, "keep me");
        ::chmod(victim.c_str(), 0700);
        // Taken last, once the mode and mark are set; an earlier snapshot would differ from later
        // ones even if the installer touched nothing.
        before = state();
    }

    // Everything an install could change about the victim folder: its items
    // with type, mode, owner and size, its own mode, and the quarantine marks.
    std::string state() const {
        // find also prints the starting folder, with an empty %P, which is how its own mode gets
        // in. Sorting in the C locale keeps the string independent of directory order and of the
        // user's language settings.
        return run("find " + quote(victim) + " -printf '%P %y %m %u %g %s\\n' | LC_ALL=C sort").output +
               itemsWithAttribute(victim, KTQuarantineAttributeName) + readFile(victim + "/secret");
    }

    const std::string victim = dir / "victim";
    std::string before;
};

} // namespace

// The link stands for a parent folder of the destination here, not for the destination itself.
// Such an entry must fail with ELOOP, whether it copies a file, copies a tree or just makes a
// folder.
TEST_F(PlantedLinks, AFolderOnTheWayThatIsALinkStopsTheEntry) {
    struct {
        const char* name;
        const char* linkAt;   // made in the install root, pointing to the victim
        ns::Dict entry;
    } const cases[] = {
        {"copy of a file below a linked folder", "/opt", installEntry("Contents/MacOS/vurid", "/opt/vurid", "4755")},
        {"copy of a tree below a linked folder", "/opt", installEntry("Contents/Resources/Payload", "/opt/Payload", "777")},
        {"copy below a linked folder deeper down", "/usr/local",
         installEntry("Contents/MacOS/vurid", "/usr/local/bin/vurid", "755")},
        {"folder made below a linked folder", "/opt", installEntry("", "/opt/kestrune/Velmora", "755")},
    };
    // The root is rebuilt for each case, because several cases plant their link at /opt and
    // symlink fails with EEXIST if the name is taken.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::system(("rm -rf " + quote(root) + " && mkdir -p " + quote(root)).c_str());
        const std::string link = inRoot(c.linkAt);
        // Only the link's parent is made: for /usr/local that is /usr, which leaves the name local
        // free for the link.
        makeFolders(std::filesystem::path(link).parent_path());
        ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
        // With bin present, /usr/local/bin/vurid would resolve through the link to a real folder,
        // so only a refusal to follow can stop the copy. The folder alters state(), hence a second
        // snapshot for the comparison inside the loop.
        makeFolders(victim + "/bin");
        const std::string withBin = state();
        auto installer = installerFor(plan(ns::Array{c.entry}, ns::Array{}));
        auto error = installer->install();
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->is(ns::NSPOSIXErrorDomain, ELOOP)) << error->description();
        EXPECT_EQ(state(), withBin);
        // The refused install must also leave the link in place, not clear it out of the way.
        EXPECT_TRUE(isSymlink(link));
        ::rmdir((victim + "/bin").c_str());
    }
    EXPECT_EQ(state(), before);
}

// The entry names a file that does exist behind the link, so the uninstall cannot fail merely
// because nothing is there.
TEST_F(PlantedLinks, UninstallRefusesAPathThroughALinkedFolder) {
    makeFolders(inRoot("/opt"));
    ASSERT_EQ(::symlink(victim.c_str(), inRoot("/opt/kestrune").c_str()), 0);
    auto installer = installerFor(plan(ns::Array{}, ns::Array{uninstallEntry("/opt/kestrune/secret")}));
    auto error = installer->uninstall();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(ns::NSPOSIXErrorDomain, ELOOP)) << error->description();
    // The error names the link that stopped the walk, /opt/kestrune, and not the full path of the
    // entry.
    EXPECT_EQ(error->userInfo().string(NSURLErrorFailingURLStringErrorKey),
              std::optional<std::string>(KTFileURLString(inRoot("/opt/kestrune"))));
    EXPECT_EQ(state(), before);
    EXPECT_TRUE(isSymlink(inRoot("/opt/kestrune")));
}

// One link leads to a file and sits at the top of the tree, the other leads to a folder and sits
// one level down. readlink prints the stored target, so both copies must still be links with their
// absolute targets unchanged.
TEST_F(PlantedLinks, ALinkInsideTheCopiedTreeIsCopiedAsALinkAndNotFollowed) {
    ASSERT_EQ(::symlink((victim + "/secret").c_str(), (payload() + "/escape-file").c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), (payload() + "/sub/escape-folder").c_str()), 0);
    makeFolders(inRoot("/opt"));
    auto installer = installerFor(plan(ns::Array{installEntry("Contents/Resources/Payload", "/opt/Payload", "777")},
                                       ns::Array{}));
    EXPECT_EQ(installer->install(), std::nullopt);
    EXPECT_EQ(trimmed(run("readlink " + quote(inRoot("/opt/Payload/escape-file"))).output), victim + "/secret");
    EXPECT_EQ(trimmed(run("readlink " + quote(inRoot("/opt/Payload/sub/escape-folder"))).output), victim);
    // Quarantine removal, chown and modes stayed inside the tree.
    EXPECT_EQ(state(), before);
    EXPECT_EQ(itemsWithAttribute(inRoot("/opt"), KTQuarantineAttributeName), "");
}

// The old folder is replaced, not merged: into-victim is not among the copied items and must be
// gone, while a.txt is also a payload file and must end up as the copied file in place of the
// link.
TEST_F(PlantedLinks, ReplacingADestinationRemovesLinksInsideItNotTheirTargets) {
    makeFolders(inRoot("/opt/Payload"));
    ASSERT_EQ(::symlink(victim.c_str(), inRoot("/opt/Payload/into-victim").c_str()), 0);
    ASSERT_EQ(::symlink((victim + "/secret").c_str(), inRoot("/opt/Payload/a.txt").c_str()), 0);
    auto installer = installerFor(plan(ns::Array{installEntry("Contents/Resources/Payload", "/opt/Payload", "755")},
                                       ns::Array{}));
    EXPECT_EQ(installer->install(), std::nullopt);
    EXPECT_EQ(state(), before);
    EXPECT_FALSE(exists(inRoot("/opt/Payload/into-victim")));
    EXPECT_EQ(statField("%F", inRoot("/opt/Payload/a.txt")), "regular file");
}

// Unlike a link on the way, a link at the destination itself does not stop a copy. The install
// succeeds, and the new file and folder take the links' names with the planned mode 700.
TEST_F(PlantedLinks, ADestinationThatIsALinkIsReplacedNotWrittenThrough) {
    makeFolders(inRoot("/opt"));
    ASSERT_EQ(::symlink((victim + "/secret").c_str(), inRoot("/opt/vurid").c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), inRoot("/opt/Payload").c_str()), 0);
    auto installer = installerFor(plan(ns::Array{installEntry("Contents/MacOS/vurid", "/opt/vurid", "700"),
                                                 installEntry("Contents/Resources/Payload", "/opt/Payload", "700")},
                                       ns::Array{}));
    EXPECT_EQ(installer->install(), std::nullopt);
    EXPECT_EQ(state(), before);
    EXPECT_EQ(statField("%F %a", inRoot("/opt/vurid")), "regular file 700");
    EXPECT_EQ(statField("%F %a", inRoot("/opt/Payload")), "directory 700");
}

// An entry with an empty source only makes a folder. Where a link already has that name, the
// install reports success, keeps the link and does not apply 777 to its target, whose 0700 would
// otherwise change in state().
TEST_F(PlantedLinks, AFolderEntryAtALinkLeavesBothAlone) {
    makeFolders(inRoot("/opt"));
    ASSERT_EQ(::symlink(victim.c_str(), inRoot("/opt/kestrune").c_str()), 0);
    auto installer = installerFor(plan(ns::Array{installEntry("", "/opt/kestrune", "777")}, ns::Array{}));
    EXPECT_EQ(installer->install(), std::nullopt);
    EXPECT_TRUE(isSymlink(inRoot("/opt/kestrune")));
    EXPECT_EQ(state(), before);
}

TEST_F(PlantedLinks, ForcedCleanOfAFolderWithLinksRemovesOnlyTheLinks) {
    makeFolders(inRoot("/opt/kestrune/Velmora/logs"));
    ASSERT_EQ(::symlink(victim.c_str(), inRoot("/opt/kestrune/Velmora/logs/victim").c_str()), 0);
    ASSERT_EQ(::symlink((victim + "/secret").c_str(), inRoot("/opt/kestrune/Velmora/secret").c_str()), 0);
    // The last argument makes install() carry out the uninstall entries as well, which is why a
    // plan without install entries still removes the folder.
    auto installer = installerFor(plan(ns::Array{}, ns::Array{uninstallEntry("/opt/kestrune/Velmora")}, true));
    EXPECT_EQ(installer->install(), std::nullopt);
    EXPECT_FALSE(exists(inRoot("/opt/kestrune/Velmora")));
    EXPECT_EQ(state(), before);
}

// The descriptor-level operations on their own: a tree holding links to the
// victim, walked by each operation.
TEST_F(PlantedLinks, TreeWalksNeverLeaveTheTree) {
    const std::string tree = dir / "tree";
    writeFile(tree + "/file", "f\n", 0644);
    setAttribute(tree + "/file", KTQuarantineAttributeName, "q");
    makeFolders(tree + "/folder");
    ASSERT_EQ(::symlink(victim.c_str(), (tree + "/folder/to-victim").c_str()), 0);
    ASSERT_EQ(::symlink((victim + "/secret").c_str(), (tree + "/to-secret").c_str()), 0);

    KT::install_fs::FileDescriptor fd(::open(tree.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(fd.valid());
    // Using the process's own effective ids lets the call work without root.
    KT::install_fs::chownTree(fd.get(), geteuid(), getegid());
    EXPECT_EQ(state(), before);

    KT::install_fs::FileDescriptor parent(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    // The item is named relative to its parent's descriptor, and an empty error result counts as
    // success. Repeating the removal below must report ENOENT.
    EXPECT_FALSE(KT::install_fs::removeItem(parent.get(), "tree", tree));
    EXPECT_FALSE(exists(tree));
    EXPECT_EQ(state(), before);
    EXPECT_EQ(KT::install_fs::removeItem(parent.get(), "tree", tree).code, ENOENT);
}

TEST_F(PlantedLinks, OnlyUserAttributesAreCopied) {
    // A POSIX access ACL that would give another user write access: version
    // 2, then {tag, permissions, id} for owner, user 4242, group, mask, other.
    struct Entry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    // 0xFFFFFFFF marks an entry without an id of its own. The mask of 7 limits nothing, so user
    // 4242 really gets read, write and execute.
    const Entry entries[] = {{0x01, 6, 0xFFFFFFFF}, {0x02, 7, 4242}, {0x04, 4, 0xFFFFFFFF},
                             {0x10, 7, 0xFFFFFFFF}, {0x20, 4, 0xFFFFFFFF}};
    std::string acl(4, '\0');
    // The version is a 32-bit little-endian number, so 2 goes into the first byte. Five entries of
    // 2 + 2 + 4 = 8 bytes follow without padding, 44 bytes in all.
    acl[0] = 2;
    for (const Entry& e : entries) {
        acl.append(reinterpret_cast<const char*>(&e), sizeof e);
    }
    const std::string file = payload() + "/a.txt";
    if (::setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
        GTEST_SKIP() << "this file system takes no POSIX ACLs: " << std::strerror(errno);
    }
    // Confirms that getfattr lists the ACL on the source; otherwise its absence from the copy
    // would prove nothing.
    ASSERT_NE(run("getfattr --absolute-names -m - -d " + quote(file)).output.find("system.posix_acl_access"),
              std::string::npos);
    makeFolders(inRoot("/opt"));
    auto installer = installerFor(plan(ns::Array{installEntry("Contents/Resources/Payload", "/opt/Payload", "755")},
                                       ns::Array{}));
    EXPECT_EQ(installer->install(), std::nullopt);
    const std::string attributes = run("getfattr --absolute-names -m - -d " + quote(inRoot("/opt/Payload/a.txt"))).output;
    EXPECT_EQ(attributes.find("system.posix_acl_access"), std::string::npos) << attributes;
    // A surviving user attribute shows that attributes were copied at all, so the missing ACL is a
    // matter of selection.
    EXPECT_NE(attributes.find("user.keep"), std::string::npos) << attributes;
}
