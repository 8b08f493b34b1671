// The root associations of a recovery volume after a clone: new-style
// folders per system renamed, old-style ".root_uuid" and boot preferences
// rewritten, and nothing reached through a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/server/command_server.h"
#include "platform/foundation/plist.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace {

// Each test lays out a small volume in a scratch folder, passes pairs of old and new identifiers
// to VLUpdateRecoveryVolume, and judges the outcome only by what is then on disk. pairsOf() builds
// that argument as an array of two-string arrays, old identifier first. Its signature admits only
// complete pairs, so the test of malformed ones assembles its array by hand.
ns::Array pairsOf(std::initializer_list<std::pair<const char*, const char*>> list)
{
    ns::Array pairs;
    for (const auto& [a, b] : list) pairs.push_back(ns::Value(ns::Array{ns::Value(a), ns::Value(b)}));
    return pairs;
}

// lstat makes a link count as existing even when its target is missing.
bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

class RecoveryFixupTest : public ::testing::Test {
protected:
    velmora_test::ScratchDir dir_{"recovery"};
    // Initialized from dir_, so it has to stay declared after it.
    std::string volume_ = dir_.path();
};

TEST_F(RecoveryFixupTest, NewStyleFoldersAreRenamedIgnoringCase)
{
    ::mkdir((volume_ + "/AAAA").c_str(), 0755);
    ::mkdir((volume_ + "/bbbb").c_str(), 0755);
    // The case differs in both directions, "aaaa" against AAAA and "BBBB" against bbbb, while the
    // new names are used exactly as given.
    VLUpdateRecoveryVolume(volume_, pairsOf({{"aaaa", "CCCC"}, {"BBBB", "DDDD"}}));
    EXPECT_TRUE(exists(volume_ + "/CCCC"));
    EXPECT_TRUE(exists(volume_ + "/DDDD"));
    EXPECT_FALSE(exists(volume_ + "/AAAA"));
    // A volume handled through its renamed folders does not also get the old-style file.
    EXPECT_FALSE(exists(volume_ + "/.root_uuid"));
}

TEST_F(RecoveryFixupTest, NoMatchingFolderAndTwoPairsChangesNothing)
{
    ::mkdir((volume_ + "/com.apple.recovery.boot").c_str(), 0755);
    // The boot folder exists, but neither X nor Z names a folder and two pairs leave open which
    // new identifier would belong in ".root_uuid". The next test passes a single pair, and there
    // the file is written.
    VLUpdateRecoveryVolume(volume_, pairsOf({{"X", "Y"}, {"Z", "W"}}));
    EXPECT_FALSE(exists(volume_ + "/com.apple.recovery.boot/.root_uuid"));
    EXPECT_FALSE(exists(volume_ + "/Y"));
}

TEST_F(RecoveryFixupTest, AnOldStyleVolumeGetsTheNewUUIDInItsFileAndBootPreferences)
{
    const std::string boot = volume_ + "/com.apple.recovery.boot";
    ::mkdir(boot.c_str(), 0755);
    // "Kernel Flags" is there to show that rewriting "Root UUID" keeps the other keys.
    ASSERT_TRUE(ns::writePropertyListToFile(ns::Value(ns::Dict{{"Root UUID", "OLD"}, {"Kernel Flags", "-v"}}),
                                            boot + "/com.apple.Boot.plist", ns::PropertyListFormat::XML));
    VLUpdateRecoveryVolume(volume_, pairsOf({{"OLD", "NEW-UUID"}}));
    // The file holds the 8 characters of the identifier and two NUL bytes. The explicit length of
    // 10 is needed, since a string built from the literal alone would end at the first NUL.
    EXPECT_EQ(velmora_test::readFile(boot + "/.root_uuid"), std::string("NEW-UUID\0\0", 10));
    struct stat st {};
    ASSERT_EQ(::stat((boot + "/.root_uuid").c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits along with the permissions, so a stray one
    // fails the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // An unprivileged process cannot give a file to root, so the owner is checked only when the
    // test runs as root.
    if (::geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 0u);
    }
    // plistutil reads the rewritten preferences.
    const std::string xml = [&] {
        std::string out;
        // Error output is merged into the result, so a failing plistutil shows its message in the
        // assertions below; if popen fails, the empty string fails them as well.
        if (FILE* p = ::popen(("plistutil -i '" + boot + "/com.apple.Boot.plist' -f xml -o - 2>&1").c_str(), "r")) {
            char buffer[4096];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
            ::pclose(p);
        }
        return out;
    }();
    EXPECT_NE(xml.find("<string>NEW-UUID</string>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<string>-v</string>"), std::string::npos) << xml;
}

TEST_F(RecoveryFixupTest, PreferencesWithoutRootUUIDAreLeftAsTheyWere)
{
    const std::string boot = volume_ + "/com.apple.recovery.boot";
    ::mkdir(boot.c_str(), 0755);
    velmora_test::writeFile(boot + "/com.apple.Boot.plist",
                            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>x</key><string>y</string></dict></plist>");
    const std::string before = velmora_test::readFile(boot + "/com.apple.Boot.plist");
    VLUpdateRecoveryVolume(volume_, pairsOf({{"OLD", "NEW"}}));
    // The comparison is of bytes, so even writing the same content back in another layout would
    // fail.
    EXPECT_EQ(velmora_test::readFile(boot + "/com.apple.Boot.plist"), before);
}

TEST_F(RecoveryFixupTest, LinksOnTheVolumeAreNeverFollowed)
{
    // A volume whose boot folder holds links to files elsewhere.
    const std::string outside = dir_.file("outside");
    velmora_test::writeFile(outside, "keep");
    const std::string volume = dir_.file("vol");
    ::mkdir(volume.c_str(), 0755);
    const std::string boot = volume + "/com.apple.recovery.boot";
    ::mkdir(boot.c_str(), 0755);
    // Both files that an old-style update writes are links to the same outside file, so following
    // either one would replace "keep".
    ASSERT_EQ(::symlink(outside.c_str(), (boot + "/.root_uuid").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (boot + "/com.apple.Boot.plist").c_str()), 0);
    VLUpdateRecoveryVolume(volume, pairsOf({{"OLD", "NEW"}}));
    EXPECT_EQ(velmora_test::readFile(outside), "keep");
    // And a volume path through a link is not worked on at all.
    const std::string real = dir_.file("real");
    ::mkdir(real.c_str(), 0755);
    ::mkdir((real + "/AAAA").c_str(), 0755);
    ASSERT_EQ(::symlink(real.c_str(), dir_.file("via").c_str()), 0);
    // The pair matches the folder behind the link, so AAAA would be renamed if the path were
    // followed.
    VLUpdateRecoveryVolume(dir_.file("via"), pairsOf({{"AAAA", "BBBB"}}));
    EXPECT_TRUE(exists(real + "/AAAA"));
}

TEST_F(RecoveryFixupTest, EmptyOrMalformedPairsChangeNothing)
{
    ::mkdir((volume_ + "/AAAA").c_str(), 0755);
    VLUpdateRecoveryVolume(volume_, ns::Array{});
    // Three bad shapes: a pair without a new name, an empty new name, and one that leads out of
    // the volume. All of them name the existing AAAA, so a missing match cannot be what keeps the
    // folder in place.
    ns::Array bad{ns::Value(ns::Array{ns::Value("AAAA")}), ns::Value(ns::Array{ns::Value("AAAA"), ns::Value("")}),
                  ns::Value(ns::Array{ns::Value("AAAA"), ns::Value("../escape")})};
    VLUpdateRecoveryVolume(volume_, bad);
    EXPECT_TRUE(exists(volume_ + "/AAAA"));
    EXPECT_FALSE(exists(dir_.file("../escape")));
}

} // namespace
