#include "platform/copyfile/copyfile.h"

#include "testing/command.h"
#include "testing/file_tree.h"
#include "testing/files.h"
#include "testing/refused_syscall.h"
#include "testing/run_as_user.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using velmora_test::command_output;
using velmora_test::ScratchDir;

constexpr std::uint32_t everything = copyfile::data | copyfile::xattr | copyfile::security | copyfile::recursive |
                                     copyfile::excl | copyfile::nofollow;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Items whose names show a temporary copy left behind.
std::vector<std::string> leftovers(const ScratchDir& dir)
{
    std::vector<std::string> found;
    for (const auto& name : dir.entries())
        if (name.find(".vlcopy-") != std::string::npos) found.push_back(name);
    return found;
}

TEST(CopyfileTree, RsyncFindsNothingToDoAfterARecursiveCopy)
{
    ScratchDir dir("copyfile-tree");
    const auto tree = velmora_test::makeEveryKindTree(dir / "src");
    std::string note;
    ASSERT_EQ(copyfile::copy(dir / "src", dir / "dst", everything, {}, &note), 0) << std::strerror(errno);

    // rsync, comparing checksums, finds no item, attribute, ACL, link or
    // time to change; the socket is the one item left out, with a note. It
    // is left out of the comparisons too: removing it would change the
    // source folder's time.
    if (!tree.socket.empty()) {
        EXPECT_NE(note.find(dir / "src/sock"), std::string::npos) << note;
        struct stat st {};
        EXPECT_NE(::lstat((dir / "dst/sock").c_str(), &st), 0);
    }
    const std::string rsync = "rsync -n -a -H -A -X --checksum -i --exclude=/sock " + quoted(dir / "src/") + " " +
                              quoted(dir / "dst/");
    EXPECT_EQ(command_output(rsync + " 2>&1"), "");
    // The same seen by diff, getfacl and getfattr.
    EXPECT_EQ(command_output("diff -r --no-dereference -x fifo -x null-device -x sock " + quoted(dir / "src") + " " +
                             quoted(dir / "dst") + " 2>&1; echo $?"),
              "0\n");
    ::unlink((dir / "src/sock").c_str()); // ACLs and attributes show no times
    const std::string acls = "getfacl -R -p -n . 2>&1";
    EXPECT_EQ(command_output("cd " + quoted(dir / "dst") + " && " + acls),
              command_output("cd " + quoted(dir / "src") + " && " + acls));
    const std::string attrs = "getfattr -R -h -d -m - -e hex . 2>&1";
    EXPECT_EQ(command_output("cd " + quoted(dir / "dst") + " && " + attrs),
              command_output("cd " + quoted(dir / "src") + " && " + attrs));
    // The holes stayed holes: the copy uses no more blocks than the source.
    const auto used = [&](const std::string& p, const char* how) {
        return std::stoull(command_output("du -B1 " + std::string(how) + " " + quoted(p) + " | cut -f1"));
    };
    EXPECT_EQ(used(dir / "dst/sparse.img", "--apparent-size"), 4u << 20);
    EXPECT_LE(used(dir / "dst/sparse.img", ""), used(dir / "src/sparse.img", ""));
    EXPECT_LT(used(dir / "dst/sparse.img", ""), 1u << 20);
    // The link's 3000-byte target is whole.
    EXPECT_EQ(command_output("readlink " + quoted(dir / "dst/long-link")),
              command_output("readlink " + quoted(dir / "src/long-link")));
}

TEST(CopyfileTree, StatusCallbackDecidesAboutItemsThatCannotBeCopied)
{
    ScratchDir dir("copyfile-status");
    const auto tree = velmora_test::makeEveryKindTree(dir / "src");
    if (tree.socket.empty()) GTEST_SKIP() << "no socket could be made in the scratch folder";
    struct Case {
        int answer;
        int result;
    } cases[] = {{copyfile::answer_continue, 0}, {copyfile::answer_quit, -1}};
    for (const auto& c : cases) {
        const std::string to = dir / ("dst" + std::to_string(c.answer));
        std::vector<std::string> failed;
        int failed_errno = 0;
        auto status = [&](int kind, int stage, const std::string& from, const std::string&) {
            if (stage != copyfile::stage_error) return copyfile::answer_continue;
            failed_errno = errno;
            failed.push_back(from.substr(from.rfind('/') + 1) + ":" + std::to_string(kind));
            return c.answer;
        };
        EXPECT_EQ(copyfile::copy(dir / "src", to, everything, status), c.result);
        EXPECT_EQ(failed, std::vector<std::string>{"sock:1"});
        EXPECT_EQ(failed_errno, ENOTSUP);
    }
}

TEST(CopyfileItem, ReplacesATargetOnlyWhenAllowedAndNeverHalfWay)
{
    ScratchDir dir("copyfile-item");
    const std::string from = dir.write("from", "new content\n");
    struct Case {
        const char* name;
        std::uint32_t flags;
        int result;
        const char* target_after;
    } cases[] = {
        {"refused", copyfile::data | copyfile::excl | copyfile::nofollow, EEXIST, "old target\n"},
        {"replaced", copyfile::data | copyfile::nofollow, 0, "new content\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string to = dir.write(std::string("to-") + c.name, "old target\n");
        errno = 0;
        const int r = copyfile::copy(from, to, c.flags);
        EXPECT_EQ(r == 0 ? 0 : errno, c.result);
        EXPECT_EQ(velmora_test::readFile(to), c.target_after);
    }
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

// Times that cannot be set fail the copy: a file that came without them is
// not a finished copy, so the previous target stays and nothing is left
// beside it. (The machine is made to refuse utimensat in a child.)
TEST(CopyfileItem, ATimeThatCannotBeSetFailsTheCopyAndKeepsThePrevious)
{
    ScratchDir dir("copyfile-times");
    const std::string from = dir.write("from", "new content\n");
    struct Case {
        const char* name;
        bool previous;
        std::uint32_t flags;
    } cases[] = {
        {"replacing", true, copyfile::data | copyfile::stat | copyfile::nofollow},
        {"new", false, copyfile::data | copyfile::stat | copyfile::nofollow},
        {"metadata only", true, copyfile::stat | copyfile::nofollow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string to = dir / (std::string("to-") + c.name);
        if (c.previous) velmora_test::writeFile(to, "old target\n");
        const int answer = velmora_test::inChildRefusing(SYS_utimensat, EPERM, [&] {
            errno = 0;
            return copyfile::copy(from, to, c.flags) == -1 && errno == EPERM ? 0 : 1;
        });
        if (answer == velmora_test::refusal_unavailable) GTEST_SKIP() << "seccomp filters are refused here";
        EXPECT_EQ(answer, 0);
        if (c.previous)
            EXPECT_EQ(velmora_test::readFile(to), "old target\n");
        else
            EXPECT_FALSE(std::filesystem::exists(to));
    }
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
    // Unrefused, the same copy succeeds: the refusal was the cause.
    EXPECT_EQ(copyfile::copy(from, dir / "to-replacing", cases[0].flags), 0);
    EXPECT_EQ(velmora_test::readFile(dir / "to-replacing"), "new content\n");
}

// The target's own attributes go only after the source's are in place: a
// copy that cannot set them leaves the target's as they were (getfattr).
TEST(CopyfileItem, ATargetKeepsItsAttributesWhenTheNewOnesCannotBeSet)
{
    ScratchDir dir("copyfile-xattr-order");
    const std::string from = dir.write("from", "data\n"), to = dir.write("to", "data\n");
    velmora_test::setAttribute(from, "user.new", "source's");
    velmora_test::setAttribute(to, "user.old", "target's");
    const auto listing = [&] { return command_output("getfattr -d --absolute-names " + quoted(to) + " | grep user"); };
    const std::string before = listing();
    ASSERT_EQ(before, "user.old=\"target's\"\n");
    const int answer = velmora_test::inChildRefusing(SYS_fsetxattr, EPERM, [&] {
        return copyfile::copy(from, to, copyfile::xattr | copyfile::nofollow) == -1 ? 0 : 1;
    });
    if (answer == velmora_test::refusal_unavailable) GTEST_SKIP() << "seccomp filters are refused here";
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(listing(), before);
    ASSERT_EQ(copyfile::copy(from, to, copyfile::xattr | copyfile::nofollow), 0);
    EXPECT_EQ(listing(), "user.new=\"source's\"\n");
}

TEST(CopyfileItem, AnAttributeCopyRemovesTheTargetsOthersAndKeepsItsData)
{
    ScratchDir dir("copyfile-attr");
    const std::string from = dir.write("from", "source");
    const std::string to = dir.write("to", "target data");
    velmora_test::setAttribute(from, "user.kept", "from source");
    velmora_test::setAttribute(to, "user.kept", "old");
    velmora_test::setAttribute(to, "user.gone", "only on the target");
    ASSERT_EQ(copyfile::copy(from, to, copyfile::xattr | copyfile::nofollow), 0) << std::strerror(errno);
    EXPECT_EQ(command_output("getfattr -d --absolute-names " + quoted(to) + " | tail -n +2"),
              "user.kept=\"from source\"\n\n");
    EXPECT_EQ(velmora_test::readFile(to), "target data");
}

TEST(CopyfileItem, MetadataNeverLandsThroughALinkAtTheTarget)
{
    ScratchDir dir("copyfile-link-target");
    const std::string victim = dir / "victim";
    velmora_test::writeFile(victim, "not to be touched", 0600);
    velmora_test::writeFile(dir / "file", "source", 0777);
    velmora_test::setAttribute(dir / "file", "user.planted", "x");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0777), 0);
    for (const char* source : {"file", "fifo"}) {
        SCOPED_TRACE(source);
        const std::string target = dir / (std::string("link-for-") + source);
        ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
        EXPECT_EQ(copyfile::copy(dir / source, target, copyfile::stat | copyfile::xattr | copyfile::nofollow), -1);
        struct stat st {};
        ASSERT_EQ(::stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(command_output("getfattr --absolute-names -d " + quoted(victim)), "");
    }
}

TEST(CopyfileItem, PermissionDeniedLeavesThePreviousCopy)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ScratchDir dir("copyfile-denied", {.mode = 0777});
    const std::string from = dir / "secret";
    const std::string to = dir / "copy";
    velmora_test::writeFile(from, "not for nobody", 0600);
    velmora_test::writeFile(to, "previous copy", 0666);
    const int error = velmora_test::inChildAsUser(65534, 65534, [&] {
        return copyfile::copy(from, to, copyfile::data | copyfile::nofollow) == 0 ? 0 : errno;
    });
    EXPECT_EQ(error, EACCES);
    EXPECT_EQ(velmora_test::readFile(to), "previous copy");
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

// A new item made in a folder with a default ACL inherits an access ACL;
// the copy of a source without one must not keep it (it would grant what
// the source does not), while a source's own ACL is copied.
TEST(CopyFile, ANewItemKeepsNoACLItsSourceLacks)
{
    ScratchDir dir("copyfile-inherit");
    velmora_test::writeFile(dir / "plain", "no acl", 0640);
    velmora_test::writeFile(dir / "with-acl", "acl", 0640);
    ::mkdir((dir / "plain-folder").c_str(), 0750);
    ::mkdir((dir / "target").c_str(), 0755);
    ASSERT_EQ(command_output("setfacl -d -m u:23456:rwx " + quoted(dir / "target") + " && setfacl -m u:12345:r " +
                             quoted(dir / "with-acl") + " && echo ok"),
              "ok\n");
    const struct {
        const char* name;
        const char* expected;  // getfacl's entries other than the base ones
    } cases[] = {{"plain", ""}, {"plain-folder", ""}, {"with-acl", "user:12345:r--\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string to = dir / (std::string("target/") + c.name);
        ASSERT_EQ(copyfile::copy(dir / c.name, to, copyfile::data | copyfile::security | copyfile::xattr), 0)
            << std::strerror(errno);
        EXPECT_EQ(command_output("getfacl -cpn " + quoted(to) + " | grep -E '^(user|group):[0-9]' || true"), c.expected);
        EXPECT_EQ(command_output("getfacl -cpn " + quoted(to) + " | grep -c '^default:' || true"), "0\n");
    }
}

}  // namespace
