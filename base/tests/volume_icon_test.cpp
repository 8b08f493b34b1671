// Custom volume icons on a folder standing in for a volume's root, and the
// recovery-volume mark. The flags attribute is checked with getfattr.
#include "base/volume_icon.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "base/tests/command_output.h"
#include "base/tests/fs_test_support.h"

namespace {

using kt_test::command_output;
using kt_test::scratch_tree;
using kt_test::shell_quote;

std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The flags attribute as getfattr shows it ("0x0400"), or "" when absent.
std::string flags_attribute(const std::string& path)
{
    const std::string name = KTFinderFlagsAttribute;
    std::string out = command_output("getfattr --absolute-names -e hex -n " + name + " " + shell_quote(path) +
                                     " 2>/dev/null | sed -n 's/^" + name + "=//p'");
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

void set_flags_attribute(const std::string& path, const char* hex)
{
    int status = 0;
    command_output("setfattr -n " + std::string(KTFinderFlagsAttribute) + " -v " + hex + " " + shell_quote(path),
                   &status);
    ASSERT_EQ(status, 0);
}

bool same_bytes(const std::string& a, const std::string& b)
{
    int status = 0;
    command_output("cmp -s " + shell_quote(a) + " " + shell_quote(b), &status);
    return status == 0;
}

class VolumeIcon : public ::testing::Test {
protected:
    void SetUp() override
    {
        volume = tree.dir("Volume");
        icon = tree.file("Drive.icns", std::string("icns") + std::string(5000, '\x7f'));
        ::chmod(icon.c_str(), 0640);
        // A folder without user extended attributes cannot take the flag.
        if (::setxattr(volume.c_str(), "user.kt-probe", "1", 1, 0) != 0)
            GTEST_SKIP() << "the temporary folder's file system has no user extended attributes";
        ::removexattr(volume.c_str(), "user.kt-probe");
    }

    std::string volume_icon() const { return volume + "/" + KTVolumeIconFileName; }

    scratch_tree tree{"volicon"};
    std::string volume;
    std::string icon;
};

TEST_F(VolumeIcon, SetThenRemove)
{
    EXPECT_FALSE(NSFileManager::itemHasCustomIcon(volume));
    ASSERT_TRUE(NSFileManager::setCustomIconWithICNSResource(icon, volume));
    EXPECT_TRUE(same_bytes(icon, volume_icon()));
    EXPECT_EQ(flags_attribute(volume), "0x0400");
    EXPECT_TRUE(NSFileManager::itemHasCustomIcon(volume));
    EXPECT_TRUE(NSFileManager::itemHasCustomIcon(volume + "/"));

    ASSERT_TRUE(NSFileManager::setCustomIconWithICNSResource(std::nullopt, volume));
    struct stat st{};
    EXPECT_NE(::lstat(volume_icon().c_str(), &st), 0);
    EXPECT_EQ(flags_attribute(volume), "0x0000");
    EXPECT_FALSE(NSFileManager::itemHasCustomIcon(volume));

    // Removing again succeeds: there is nothing to take away.
    EXPECT_TRUE(NSFileManager::setCustomIconWithICNSResource(std::nullopt, volume));
}

TEST_F(VolumeIcon, OtherFlagsAreKept)
{
    set_flags_attribute(volume, "0x4001");
    ASSERT_TRUE(NSFileManager::setCustomIconWithICNSResource(icon, volume));
    EXPECT_EQ(flags_attribute(volume), "0x4401");
    ASSERT_TRUE(NSFileManager::setCustomIconWithICNSResource(std::nullopt, volume));
    EXPECT_EQ(flags_attribute(volume), "0x4001");
}

TEST_F(VolumeIcon, AnAttributeOfAnotherShapeReadsAsNoFlags)
{
    set_flags_attribute(volume, "0x040000");
    EXPECT_FALSE(NSFileManager::itemHasCustomIcon(volume));
    ASSERT_TRUE(NSFileManager::setCustomIconWithICNSResource(icon, volume));
    EXPECT_EQ(flags_attribute(volume), "0x0400");
}

TEST_F(VolumeIcon, ReplacesAnExistingIcon)
{
    tree.file("Volume/.VolumeIcon.icns", "old icon");
    ASSERT_TRUE(NSFileManager::setCustomIconWithICNSResource(icon, volume));
    EXPECT_TRUE(same_bytes(icon, volume_icon()));
    // Giving the volume the icon it already has keeps it.
    ASSERT_TRUE(NSFileManager::setCustomIconWithICNSResource(volume_icon(), volume));
    EXPECT_TRUE(same_bytes(icon, volume_icon()));
    EXPECT_TRUE(NSFileManager::itemHasCustomIcon(volume));
}

TEST_F(VolumeIcon, ALinkAtTheIconsNameIsReplacedNotFollowed)
{
    const std::string outside = tree.file("outside", "keep me");
    tree.link(outside, "Volume/.VolumeIcon.icns");
    ASSERT_TRUE(NSFileManager::setCustomIconWithICNSResource(icon, volume));
    EXPECT_EQ(read_all(outside), "keep me");
    struct stat st{};
    ASSERT_EQ(::lstat(volume_icon().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(same_bytes(icon, volume_icon()));
}

TEST_F(VolumeIcon, FailuresAnswerNo)
{
    tree.file("Volume/.VolumeIcon.icns", "old icon");
    // The old icon goes first; a copy that cannot be made leaves none and no flag.
    EXPECT_FALSE(NSFileManager::setCustomIconWithICNSResource(tree.at("missing.icns"), volume));
    struct stat st{};
    EXPECT_NE(::lstat(volume_icon().c_str(), &st), 0);
    EXPECT_FALSE(NSFileManager::itemHasCustomIcon(volume));

    tree.dir("folder.icns");
    EXPECT_FALSE(NSFileManager::setCustomIconWithICNSResource(tree.at("folder.icns"), volume));
    EXPECT_FALSE(NSFileManager::setCustomIconWithICNSResource(icon, tree.at("NoVolume")));
    EXPECT_FALSE(NSFileManager::setCustomIconWithICNSResource(icon, icon));

    // An icon name that cannot be removed (a folder) stops everything.
    tree.dir("Volume/.VolumeIcon.icns");
    EXPECT_FALSE(NSFileManager::setCustomIconWithICNSResource(icon, volume));
    EXPECT_FALSE(NSFileManager::itemHasCustomIcon(volume));
}

// The desktop's form beside the icns: the PNG and the volume-info file that
// names it, gone again with the icon; a volume-info file with keys of
// someone else's is never touched.
TEST_F(VolumeIcon, TheDesktopsFormComesAndGoesWithTheIcon)
{
    const std::string png = tree.file("Drive.png", std::string("\x89PNG\r\n\x1a\n", 8) + "picture");
    const std::string info = volume + "/" + KTVolumeInfoFileName;
    const std::string placed_png = volume + "/" + KTVolumeIconPNGFileName;
    struct stat st{};
    struct Case {
        const char* what;
        std::optional<std::string> existing_info; // the volume-info file before
        std::string info_after_set;              // "" : none
        std::string info_after_removal;
    } cases[] = {
        {"no volume-info file", std::nullopt, "[Volume Info]\nIcon=.VolumeIcon.png\n", ""},
        {"the writer's own", "# made before\n[Volume Info]\nIcon=.VolumeIcon.png\n",
         "[Volume Info]\nIcon=.VolumeIcon.png\n", ""},
        {"the user's own, with a name", "[Volume Info]\nName=Photos\n", "[Volume Info]\nName=Photos\n",
         "[Volume Info]\nName=Photos\n"},
        {"another group", "[Desktop Entry]\nIcon=.VolumeIcon.png\n", "[Desktop Entry]\nIcon=.VolumeIcon.png\n",
         "[Desktop Entry]\nIcon=.VolumeIcon.png\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(info.c_str());
        if (c.existing_info)
            tree.file("Volume/" + std::string(KTVolumeInfoFileName), *c.existing_info);
        ASSERT_TRUE(NSFileManager::setCustomIconWithICNSResource(icon, volume, png));
        EXPECT_TRUE(same_bytes(icon, volume_icon()));
        EXPECT_TRUE(same_bytes(png, placed_png));
        EXPECT_EQ(::lstat(info.c_str(), &st) == 0 ? read_all(info) : "", c.info_after_set);
        EXPECT_EQ(flags_attribute(volume), "0x0400");

        ASSERT_TRUE(NSFileManager::setCustomIconWithICNSResource(std::nullopt, volume));
        EXPECT_NE(::lstat(volume_icon().c_str(), &st), 0);
        EXPECT_NE(::lstat(placed_png.c_str(), &st), 0);
        EXPECT_EQ(::lstat(info.c_str(), &st) == 0 ? read_all(info) : "", c.info_after_removal);
        EXPECT_EQ(flags_attribute(volume), "0x0000");
    }

    // An icon set again without a PNG takes the old PNG and its pointer away.
    ::unlink(info.c_str());
    ASSERT_TRUE(NSFileManager::setCustomIconWithICNSResource(icon, volume, png));
    ASSERT_TRUE(NSFileManager::setCustomIconWithICNSResource(icon, volume));
    EXPECT_NE(::lstat(placed_png.c_str(), &st), 0);
    EXPECT_NE(::lstat(info.c_str(), &st), 0);
    EXPECT_TRUE(same_bytes(icon, volume_icon()));

    // A PNG that cannot be read changes nothing.
    EXPECT_FALSE(NSFileManager::setCustomIconWithICNSResource(icon, volume, tree.at("missing.png")));
    EXPECT_TRUE(same_bytes(icon, volume_icon()));
}

TEST_F(VolumeIcon, PermissionsOfTheCopy)
{
    // An ordinary process keeps the icon file's own permission bits.
    ASSERT_TRUE(KT::detail::set_custom_icon(icon, volume, false));
    struct stat st{};
    ASSERT_EQ(::stat(volume_icon().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // As root the copy is readable by all and owned as the root folder is.
    ASSERT_TRUE(KT::detail::set_custom_icon(icon, volume, true));
    struct stat root{};
    ASSERT_EQ(::stat(volume_icon().c_str(), &st), 0);
    ASSERT_EQ(::stat(volume.c_str(), &root), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, root.st_uid);
    EXPECT_EQ(st.st_gid, root.st_gid);
}

TEST(CustomIconFlag, NoItemHasNoIcon)
{
    EXPECT_FALSE(NSFileManager::itemHasCustomIcon(std::nullopt));
    EXPECT_FALSE(NSFileManager::itemHasCustomIcon(std::string()));
    EXPECT_FALSE(NSFileManager::itemHasCustomIcon(std::string("/nonexistent/kt/volume")));
}

TEST(RecoveryVolume, NeedsTheMarkerAndTheSystemFolder)
{
    scratch_tree tree("recovery");
    struct Case {
        const char* name;
        bool marker;
        bool system_folder;
        bool expected;
    };
    const Case cases[] = {
        {"both", true, true, true},
        {"marker", true, false, false},
        {"system", false, true, false},
        {"neither", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = tree.dir(c.name);
        if (c.marker)
            tree.file(std::string(c.name) + "/" + KTRecoveryVolumeMarkerFileName, "");
        if (c.system_folder) {
            tree.dir(std::string(c.name) + "/System");
            tree.dir(std::string(c.name) + "/System/Library");
            tree.dir(std::string(c.name) + "/System/Library/CoreServices");
        }
        EXPECT_EQ(NSFileManager::isKestruneRecoveryVolumeAtMountedURL(root), c.expected);
        EXPECT_EQ(NSFileManager::isKestruneRecoveryVolumeAtMountedURL(root + "/"), c.expected);
    }
}

} // namespace

namespace {

// What the icon reader takes and refuses: the icon kept across an erase must
// be the volume's own picture, never a file a link points to, a huge file or
// something that is no image.
TEST(VolumeIconReader, TakesOnlyASmallRegularImageFileBeneathTheRoot)
{
    scratch_tree tree{"iconread"};
    const std::string secret = tree.file("secret.txt", std::string("icns") + "private text of the user");
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, 'p');
    const std::string icns = std::string("icns") + std::string(5000, '\x7f');
    struct Case {
        const char* what;
        std::function<void(const std::string& root)> make;
        bool taken;
        std::string bytes;
    } cases[] = {
        {"an icns file", [&](const std::string& r) { tree.file(r + "/.VolumeIcon.icns", icns); }, true, icns},
        {"a PNG file", [&](const std::string& r) { tree.file(r + "/.VolumeIcon.icns", png); }, true, png},
        {"exactly 1 MiB",
         [&](const std::string& r) {
             tree.file(r + "/.VolumeIcon.icns", "icns" + std::string(KTVolumeIconReadLimit - 4, 'a'));
         },
         true, "icns" + std::string(KTVolumeIconReadLimit - 4, 'a')},
        {"2 MiB",
         [&](const std::string& r) { tree.file(r + "/.VolumeIcon.icns", "icns" + std::string(2 << 20, 'a')); }, false,
         ""},
        {"a link to another file",
         [&](const std::string& r) { ASSERT_EQ(::symlink(secret.c_str(), tree.at(r + "/.VolumeIcon.icns").c_str()), 0); },
         false, ""},
        {"no image", [&](const std::string& r) { tree.file(r + "/.VolumeIcon.icns", "just some text here"); }, false, ""},
        {"a folder", [&](const std::string& r) { tree.dir(r + "/.VolumeIcon.icns"); }, false, ""},
        {"a FIFO",
         [&](const std::string& r) { ASSERT_EQ(::mkfifo(tree.at(r + "/.VolumeIcon.icns").c_str(), 0600), 0); }, false,
         ""},
        {"no icon", [](const std::string&) {}, false, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = "v" + std::to_string(++n);
        tree.dir(root);
        c.make(root);
        std::string why;
        const auto bytes = NSFileManager::readCustomVolumeIcon(tree.at(root), &why);
        EXPECT_EQ(bytes.has_value(), c.taken) << why;
        if (c.taken && bytes) {
            EXPECT_TRUE(*bytes == c.bytes);
        }
        if (!c.taken) {
            EXPECT_FALSE(why.empty());
        }
    }
    // No folder at all.
    EXPECT_FALSE(NSFileManager::readCustomVolumeIcon(tree.at("nothing-here")));
}

} // namespace
