// The Linux rules of the item search: case sensitivity from the file
// system's type and the folder's flags, the system folders by whole
// components, swap files as /proc/swaps lists them, the Trash, and the
// mount's noatime.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <string>

#include "search/search_rules.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace {

TEST(SearchRules, CaseSensitivityFollowsTheFileSystemAndTheFolder)
{
    struct Case {
        const char* what;
        std::uint64_t type;
        bool hfsx;
        unsigned flags;
        bool sensitive;
    };
    const Case cases[] = {
        {"ext4", vl_fs_ext4, false, 0, true},
        {"ext4 case-folded folder", vl_fs_ext4, false, vl_casefold_flag, false},
        {"ext4 other flags", vl_fs_ext4, false, 0x80000 /* extents */, true},
        {"f2fs case-folded folder", vl_fs_f2fs, false, vl_casefold_flag | 0x10, false},
        {"tmpfs", vl_fs_tmpfs, false, 0, true},
        {"vfat", vl_fs_vfat, false, 0, false},
        {"exfat", vl_fs_exfat, false, 0, false},
        {"ntfs3", vl_fs_ntfs3, false, 0, false},
        {"HFS+", vl_fs_hfsplus, false, 0, false},
        {"HFSX", vl_fs_hfsplus, true, 0, true},
        {"btrfs", 0x9123683E, false, 0, true},
        {"xfs, signature ignored", 0x58465342, true, 0, true},
    };
    for (const Case& c : cases) EXPECT_EQ(VLNamesAreCaseSensitive(c.type, c.hfsx, c.flags), c.sensitive) << c.what;
}

TEST(SearchRules, SystemFoldersMatchWholeComponentsFromTheRootOrTheVolume)
{
    velmora_test::ScratchDir dir("rules");
    VLSearchRuleSources sources;
    sources.swaps = dir.file("no-swaps");
    sources.supportFolders = std::vector<std::string>{};
    const VLSearchRules rules = VLSearchRules::forRoot(dir.path(), 0, sources);
    struct Case {
        std::string path;
        bool caseSensitive;
        bool system;
    };
    const std::string volume = rules.volumeRoot() == "/" ? "" : rules.volumeRoot();
    const Case cases[] = {
        {"/etc", true, true},
        {"/etc/apt", true, true},
        {"/run/user", true, true},
        {"/var/lib/dpkg", true, true},
        {"/var/lib/dpkg/info", true, true},
        {"/var/lib/apt/lists", true, true},
        {"/var/spool/cron", true, true},
        {"/var/cache/apt/archives", true, true},
        {"/var/lib", true, false},
        {"/var/cache/fonts", true, false},
        {"/var/lib/dpkgx", true, false},
        {"/home/u/private/etc-notes", true, false},
        {"/home/u/etc", true, false},
        {"/ETC", true, false},
        {"/ETC", false, true},
        {"/home/u/project/.git", true, false},
        {"/home/u/project/.git/objects", true, true},
        {"/home/u/project/.svn/pristine", true, true},
        {"/home/u/project/.hg/store", true, true},
        {"/home/u/project/.GIT/objects", false, true},
        {"/home/u/project/.GIT/objects", true, false},
        {"/home/u/project/git/objects", true, false},
        {volume + "/etc/x", true, true},
    };
    for (const Case& c : cases) EXPECT_EQ(rules.isSystemFolder(c.path, c.caseSensitive), c.system) << c.path;
}

TEST(SearchRules, TheVolumeRootNamesGrowWithOptionBitOne)
{
    velmora_test::ScratchDir dir("rules");
    VLSearchRuleSources sources;
    sources.swaps = dir.file("no-swaps");
    const auto plain = VLSearchRules::forRoot(dir.path(), 0, sources);
    const auto system = VLSearchRules::forRoot(dir.path(), vl_search_skip_system, sources);
    for (const char* name : {"lost+found", ".Trashes", ".Spotlight-V100"}) {
        EXPECT_TRUE(plain.ignoredBelowVolumeRoot(name)) << name;
        EXPECT_TRUE(system.ignoredBelowVolumeRoot(name)) << name;
    }
    for (const char* name : {"usr", "var", "proc", "lib64", "snap", "Library"}) {
        EXPECT_FALSE(plain.ignoredBelowVolumeRoot(name)) << name;
        EXPECT_TRUE(system.ignoredBelowVolumeRoot(name)) << name;
    }
    for (const char* name : {"home", "LOST+FOUND", "Usr", "media"}) EXPECT_FALSE(system.ignoredBelowVolumeRoot(name)) << name;
}

TEST(SearchRules, SwapFilesAreKnownByTheirFileAsProcSwapsNamesThem)
{
    velmora_test::ScratchDir dir("rules");
    velmora_test::writeFile(dir.file("swap file"), std::string(4096, '\0'));
    velmora_test::writeFile(dir.file("plain"), "x");
    const std::string text = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n" + [&] {
        std::string escaped;
        for (char c : dir.file("swap file")) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
        return escaped;
    }() + "                               file\t\t4\t\t0\t\t-2\n/dev/vdb2 partition\t2097148\t\t0\t\t-3\n";
    EXPECT_EQ(VLSearchRules::swapFilesOf(text), (std::vector<std::string>{dir.file("swap file"), "/dev/vdb2"}));
    velmora_test::writeFile(dir.file("swaps"), text);
    VLSearchRuleSources sources;
    sources.swaps = dir.file("swaps");
    const auto rules = VLSearchRules::forRoot(dir.path(), 0, sources);
    struct stat swap {}, plain {};
    ASSERT_EQ(::stat(dir.file("swap file").c_str(), &swap), 0);
    ASSERT_EQ(::stat(dir.file("plain").c_str(), &plain), 0);
    EXPECT_TRUE(rules.isSwapFile(swap.st_dev, swap.st_ino));
    EXPECT_FALSE(rules.isSwapFile(plain.st_dev, plain.st_ino));
}

TEST(SearchRules, TrashFoldersAndTheUsersTrash)
{
    struct Case {
        const char* path;
        bool inTrash;
    };
    for (const Case& c : {Case{"/home/u/.Trash/a", true}, Case{"/media/usb/.Trash-1000/files/a", true},
                          Case{"/home/u/.local/share/Trash/files/a", true}, Case{"/home/u/.Trash", false},
                          Case{"/home/u/.Trash-x/a", false}, Case{"/home/u/Trash/a", false},
                          Case{"/home/u/.local/share/Trashy/a", false}, Case{"/media/usb/.Trash-/a", false}})
        EXPECT_EQ(VLPathIsInTrash(c.path, "/home/u/.local/share/Trash"), c.inTrash) << c.path;
    EXPECT_TRUE(VLIsTrashFolderName(".Trash-0"));
    EXPECT_FALSE(VLIsTrashFolderName(".trash"));
}

TEST(SearchRules, AMountWithNoatimeKeepsNoLastUseAndTheSupportFoldersAreLeftAlone)
{
    velmora_test::ScratchDir dir("rules");
    struct stat st {};
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
    // One mount of the scratch folder's own device at "/", in the form of
    // /proc/self/mountinfo.
    auto mountinfo = [&](const char* options) {
        return "26 1 " + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) + " / / " +
               options + " shared:1 - ext4 /dev/test rw\n";
    };
    VLSearchRuleSources sources;
    sources.swaps = dir.file("no-swaps");
    sources.supportFolders = std::vector<std::string>{dir.file("data/Velmora/")};
    velmora_test::writeFile(dir.file("noatime"), mountinfo("rw,nosuid,noatime"));
    velmora_test::writeFile(dir.file("relatime"), mountinfo("rw,relatime"));
    sources.mountinfo = dir.file("noatime");
    const auto without = VLSearchRules::forRoot(dir.path(), 0, sources);
    EXPECT_TRUE(without.mountKeepsNoAccessTimes());
    EXPECT_EQ(without.volumeRoot(), "/");
    sources.mountinfo = dir.file("relatime");
    const auto with = VLSearchRules::forRoot(dir.path(), 0, sources);
    EXPECT_FALSE(with.mountKeepsNoAccessTimes());
    EXPECT_TRUE(with.isSupportFolder(dir.file("data/Velmora"), true));
    EXPECT_FALSE(with.isSupportFolder(dir.file("data/velmora"), true));
    EXPECT_TRUE(with.isSupportFolder(dir.file("data/velmora"), false));
    EXPECT_FALSE(with.isSupportFolder(dir.file("data/Velmora/sub"), true));
}

} // namespace
