// Linux file flags (append-only, immutable) and POSIX ACLs through vlfsclone
// on real ext4, XFS and Btrfs volumes: lsattr and getfacl see the same on
// both sides after a first copy and after an update in which flags and ACLs
// were added and removed, with safe copy and without.
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_volume.h"
#include "testing/scratch_dir.h"
#include "testing/shell_quote.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using velmora_test::command_output;
using velmora_test::ScratchDir;
using velmora_test::volume_kind;
using velmora_test::writeFile;

std::string quoted(const std::string& word) { return velmora_test::shell_quote(word); }

// What an oracle prints for the tree, run inside it.
std::string in_tree(const std::string& root, const std::string& command)
{
    return command_output("cd " + quoted(root) + " && " + command + " 2>&1");
}

// The oracles list items in the folders' own order: the items' lines (or
// blocks) sorted, the clone's marker at the target's root left out.
std::string sorted_parts(const std::string& text, const std::string& separator)
{
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find(separator, at);
        if (end == std::string::npos)
            end = text.size();
        const std::string part = text.substr(at, end - at);
        if (!part.empty() && part.find(".com.kestrunelabs.backup") == std::string::npos)
            parts.push_back(part);
        at = end + separator.size();
    }
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (const auto& part : parts)
        out += part + separator;
    return out;
}
std::string flags_of(const std::string& root)
{
    // Each item's line ("----i---------e------- ./frozen"), not the
    // folders' headings.
    return sorted_parts(in_tree(root, "lsattr -R -a . | grep -E '^[^ ]+ \\./'"), "\n");
}
std::string acls_of(const std::string& root) { return sorted_parts(in_tree(root, "getfacl -R -p -n ."), "\n\n"); }

// Runs a shell command that must succeed (chattr, setfacl, ...).
bool shell(const std::string& command)
{
    return std::system(("set -e; " + command + " >/dev/null 2>&1").c_str()) == 0;
}

class FlagsAndAcls : public ::testing::TestWithParam<volume_kind> {};

TEST_P(FlagsAndAcls, TheTargetShowsWhatTheSourceShowsAfterEveryRun)
{
    const volume_kind kind = GetParam();
    ScratchDir dir(std::string("vlfsclone-flags-") + kind.type);
    std::string why;
    auto volume = velmora_test::loop_volume::make(dir, kind, why);
    if (!volume)
        GTEST_SKIP() << why;
    const std::string vol = volume->mount_point();
    if (!shell("touch " + quoted(vol + "/probe") + " && chattr +a " + quoted(vol + "/probe") + " && chattr -a " +
               quoted(vol + "/probe") + " && setfacl -m u:1234:r " + quoted(vol + "/probe")))
        GTEST_SKIP() << kind.type << " here takes no flags or no ACLs";
    std::filesystem::remove(vol + "/probe");

    for (const bool safe : {true, false}) {
        SCOPED_TRACE(safe ? "safe copy" : "--no-safe-copy");
        const std::string src = vol + (safe ? "/src-safe" : "/src-direct");
        const std::string dst = vol + (safe ? "/dst-safe" : "/dst-direct");
        std::filesystem::create_directories(dst);
        writeFile(src + "/plain", "plain\n");
        writeFile(src + "/append.log", "first line\n");
        writeFile(src + "/frozen", "frozen\n");
        writeFile(src + "/with-acl", "acl\n", 0640);
        writeFile(src + "/no-acl-yet", "none\n", 0644);
        writeFile(src + "/shared/inside", "inherits\n", 0664);
        writeFile(src + "/locked-folder/kept", "kept\n");
        const auto in = [&](const std::string& name) { return quoted(src + "/" + name); };
        ASSERT_TRUE(shell("setfacl -m u:1234:rw,g:2345:r,m::r " + in("with-acl") +
                          " && setfacl -m u:1234:rx,g:2345:rwx,m::rx " + in("shared") +
                          " && setfacl -d -m u:1234:rwx,g:2345:r,m::rwx " + in("shared") +
                          " && setfacl -m u:4321:r " + in("shared/inside") + " && chattr +a " + in("append.log") +
                          " && chattr +i " + in("frozen") + " && chattr +i " + in("locked-folder")));

        const std::string cache = dir / "cache";
        const auto clone = [&] {
            return velmora_test::run_command(dir, "env XDG_CACHE_HOME=" + quoted(cache) + " " VLFSCLONE_PROGRAM " " +
                                                      (safe ? "" : "--no-safe-copy ") + quoted(src) + " " +
                                                      quoted(dst));
        };
        const auto check = [&](const char* when, const velmora_test::command_result& r) {
            SCOPED_TRACE(when);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(flags_of(dst), flags_of(src)) << r.out;
            EXPECT_EQ(acls_of(dst), acls_of(src)) << r.out;
            EXPECT_EQ(command_output("find " + quoted(dst) + " -name '.com.kestrunelabs.tmp.*'"), "");
        };
        check("first run", clone());

        // Flags and ACLs added and removed, the append-only file grown, a
        // file made in the folder that is no longer locked.
        ASSERT_TRUE(shell("echo second line >> " + in("append.log") + " && chattr -i " + in("frozen") +
                          " && chattr +i " + in("plain") + " && setfacl -m g:777:r " + in("no-acl-yet") +
                          " && chattr +a " + in("no-acl-yet") + " && setfacl -b " + in("with-acl") + " && setfacl -k " +
                          in("shared") + " && setfacl -m u:1234:r,m::rwx " + in("shared") + " && chattr -i " +
                          in("locked-folder") + " && echo new > " + in("locked-folder/new") + " && chattr +a " +
                          in("locked-folder")));
        // Locked leftovers of a killed run in the target's root: the clean-up
        // unlocks and removes them.
        const std::string leftover = dst + "/.com.kestrunelabs.tmp.shadow.";
        writeFile(leftover + "77", "left by a killed run");
        writeFile(leftover + "78", "left by a killed run");
        ASSERT_TRUE(shell("chattr +a " + quoted(leftover + "77") + " && chattr +i " + quoted(leftover + "78")));
        check("update run", clone());
        EXPECT_EQ(velmora_test::readFile(dst + "/append.log"), "first line\nsecond line\n");
        EXPECT_EQ(velmora_test::readFile(dst + "/locked-folder/new"), "new\n");
        check("run without changes", clone());

        // The volume must be unmounted at the end: nothing stays locked.
        for (const auto& root : {src, dst})
            shell("chattr -R -i -a " + quoted(root));
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, FlagsAndAcls,
                         ::testing::Values(velmora_test::ext4_volume, velmora_test::xfs_volume,
                                           velmora_test::btrfs_volume),
                         [](const auto& info) { return std::string(info.param.type); });

}  // namespace
