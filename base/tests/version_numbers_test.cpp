// Packed versions, system versions and bundle version facts.
#include "base/version_numbers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/tests/command_output.h"
#include "base/tests/fs_test_support.h"
#include "platform/foundation/bundle.h"

namespace {

using kt_test::command_output;
using kt_test::shell_quote;

// Builds expected values with one byte for each part: pack(10, 15, 7, 0) is 0x0A0F0700. Nothing is
// masked, so each argument must be below 256; larger first components are written out by hand in
// the tables.
constexpr std::uint32_t pack(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t low)
{
    return a << 24 | b << 16 | c << 8 | low;
}

// Writes an XML property list and has plistutil (not our writer) turn it
// into the binary form that the system keeps.
void write_binary_plist(const std::string& path, const std::string& xml_body)
{
    // The XML goes into a file beside the target. Its stream is a temporary that closes at the end
    // of the next statement, so plistutil finds the complete text.
    const std::string xml_path = path + ".xml";
    std::ofstream(xml_path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                               "<plist version=\"1.0\">\n"
                            << xml_body << "\n</plist>\n";
    int status = 0;
    command_output("plistutil -i " + shell_quote(xml_path) + " -o " + shell_quote(path) + " -f bin", &status);
    // A failed ASSERT returns only from this helper, which must therefore return void. The test is
    // marked as failed, but the caller carries on.
    ASSERT_EQ(status, 0) << "plistutil failed for " << path;
    std::remove(xml_path.c_str());
}

// Absent text and empty text are different inputs: the first gives no components at all, the
// second gives one empty component.
struct ComponentsCase {
    std::optional<std::string> text;
    std::vector<std::string> components;
};

TEST(VersionComponents, CleansBuildLettersAndKeepsEmptyParts)
{
    // A build letter between digits parts them, as in 2.1b3, and a run of letters such as "abd"
    // does so only once. Other characters vanish and join their neighbours, so "0 (42)" becomes
    // "042" and the accented letter in the last row leaves "12". A leading letter adds no empty
    // part, but a trailing one does, as in 1.2a.
    const ComponentsCase cases[] = {
        {std::nullopt, {}},
        {"", {""}},
        {"10.13.6", {"10", "13", "6"}},
        {"a1.2", {"1", "2"}},
        {"1.2a", {"1", "2", ""}},
        {"2.1b3", {"2", "1", "3"}},
        {"4.2d1", {"4", "2", "1"}},
        {"1.0 (42)", {"1", "042"}},
        {"1abd2", {"1", "2"}},
        {"v3.x.7", {"3", "", "7"}},
        // Decimal digits of other scripts stay; other letters go.
        {"\u0661.\u0662", {"\u0661", "\u0662"}},
        {"1\u00e92", {"12"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("<nil>"));
        EXPECT_EQ(KTVersionComponents(c.text), c.components);
    }
}

// One text with its three packings: 32 bits with the fourth component in the low byte, 32 bits
// with that byte cleared, and the 64-bit number with a wider first component.
struct PackCase {
    std::optional<std::string> text;
    std::uint32_t full;
    std::uint32_t ignoring_build;
    std::uint64_t number;
};

TEST(VersionPacking, ThreePackingsFollowTheirBitLayout)
{
    const PackCase cases[] = {
        {std::nullopt, 0, 0, 0},
        {"", 0, 0, 0},
        {"0.0", 0, 0, 0},
        {"0.0.0.0", 0, 0, 0},
        {"1.2.3", pack(1, 2, 3, 0xFF), pack(1, 2, 3, 0), pack(1, 2, 3, 0xFF)},
        {"1.2.3.4", pack(1, 2, 3, 4), pack(1, 2, 3, 0), pack(1, 2, 3, 0xFF)},
        {"1.2.3.0", pack(1, 2, 3, 0), pack(1, 2, 3, 0), pack(1, 2, 3, 0xFF)},
        {"10.15", pack(10, 15, 0, 0xFF), pack(10, 15, 0, 0), pack(10, 15, 0, 0xFF)},
        {"10.15.7.2", pack(10, 15, 7, 2), pack(10, 15, 7, 0), pack(10, 15, 7, 0xFF)},
        {"1.2.3.4.5", pack(1, 2, 3, 4), pack(1, 2, 3, 0), pack(1, 2, 3, 0xFF)},
        // The first component is cut to 8 bits, or 20 bits in the 64-bit form.
        {"300.1", pack(44, 1, 0, 0xFF), pack(44, 1, 0, 0), (std::uint64_t{300} << 24) | (1 << 16) | 0xFF},
        {"1048577.0.1", pack(1, 0, 1, 0xFF), pack(1, 0, 1, 0), (std::uint64_t{1} << 24) | (1 << 8) | 0xFF},
        {"2.1b3", pack(2, 1, 3, 0xFF), pack(2, 1, 3, 0), pack(2, 1, 3, 0xFF)},
        {"0.0.0.7", pack(0, 0, 0, 7), 0, 0},
        {"99999999999999999999999.1", pack(0xFF, 1, 0, 0xFF), pack(0xFF, 1, 0, 0),
         (std::uint64_t{0xFFFFF} << 24) | (1 << 16) | 0xFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("<nil>"));
        EXPECT_EQ(KTVersionFromString(c.text), c.full);
        EXPECT_EQ(KTVersionFromStringIgnoringBuild(c.text), c.ignoring_build);
        EXPECT_EQ(KTVersionNumberFromString(c.text), c.number);
    }
}

TEST(VersionPacking, ThreePartVersionsSortAsSortVersionDoes)
{
    // For three components below 256 the packed order is the version order
    // that GNU sort -V and dpkg agree on.
    const std::vector<std::string> versions = {"10.9.5",  "10.10.0", "10.15.7", "1.2.10", "1.2.9",
                                               "1.10.0", "2.0.0",   "0.9.99",  "11.0.1", "10.15.10"};
    std::string input;
    for (const auto& v : versions)
        input += v + "\n";
    int status = 0;
    // The list is sorted in the C locale so that the result does not depend on the language
    // settings of the machine.
    const std::string sorted =
        command_output("printf %s " + shell_quote(input) + " | LC_ALL=C sort -V", &status);
    ASSERT_EQ(status, 0);
    std::vector<std::string> expected;
    std::istringstream lines(sorted);
    for (std::string line; std::getline(lines, line);)
        expected.push_back(line);

    std::vector<std::string> ours = versions;
    // All ten versions pack to different values, so the order is unique and an unstable sort will
    // do. Numeric order matters here: 10.9.5 is 0x0A0905FF and comes before 10.10.0 at 0x0A0A00FF,
    // although plain text comparison would swap them.
    std::sort(ours.begin(), ours.end(),
              [](const std::string& a, const std::string& b) { return KTVersionFromString(a) < KTVersionFromString(b); });
    EXPECT_EQ(ours, expected);

    std::sort(ours.begin(), ours.end(), [](const std::string& a, const std::string& b) {
        return KTVersionNumberFromString(a) < KTVersionNumberFromString(b);
    });
    EXPECT_EQ(ours, expected);
}

TEST(VersionPacking, DpkgAgreesOnPairsOfEqualLength)
{
    const std::pair<const char*, const char*> pairs[] = {
        {"1.2.3", "1.2.4"}, {"2.0.0", "10.0.0"}, {"3.1.2", "3.1.2"}, {"12.0.1", "12.0.0"}, {"0.1.0", "0.0.9"},
    };
    for (const auto& [a, b] : pairs) {
        SCOPED_TRACE(std::string(a) + " vs " + b);
        const auto pa = KTVersionFromString(a);
        const auto pb = KTVersionFromString(b);
        // The relation is taken from the packed values and then put to dpkg, which exits with 0 if
        // it holds. For 2.0.0 and 10.0.0 the question asked is whether 2.0.0 is less than 10.0.0.
        const char* op = pa < pb ? "lt" : pa == pb ? "eq" : "gt";
        int status = 0;
        command_output(std::string("dpkg --compare-versions ") + a + " " + op + " " + b, &status);
        EXPECT_EQ(status, 0) << "dpkg disagrees with " << op;
    }
}

TEST(SystemVersion, ReadsProductVersionOfAVolume)
{
    kt_test::scratch_tree tree("sysver");
    struct Case {
        const char* name;
        const char* plist;  // XML body, or null for no file
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"catalina", "<dict><key>ProductVersion</key><string>10.15.7</string></dict>", pack(10, 15, 7, 0)},
        {"four", "<dict><key>ProductVersion</key><string>13.6.1.4</string></dict>", pack(13, 6, 1, 0)},
        {"two", "<dict><key>ProductVersion</key><string>11.0</string></dict>", pack(11, 0, 0, 0)},
        {"nokey", "<dict><key>ProductName</key><string>Mac OS X</string></dict>", 0},
        {"notstring", "<dict><key>ProductVersion</key><integer>10</integer></dict>", 0},
        {"array", "<array><string>10.15</string></array>", 0},
        {"nofile", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = tree.dir(c.name);
        tree.dir(std::string(c.name) + "/System");
        tree.dir(std::string(c.name) + "/System/Library");
        tree.dir(std::string(c.name) + "/System/Library/CoreServices");
        if (c.plist)
            write_binary_plist(root + "/System/Library/CoreServices/SystemVersion.plist", c.plist);
        EXPECT_EQ(KTSystemVersionAtURL(root), c.expected);
        // A trailing slash names the same volume and must not change the answer.
        EXPECT_EQ(KTSystemVersionAtURL(root + "/"), c.expected);
    }
    for (const char* dir : {"garbage", "garbage/System", "garbage/System/Library", "garbage/System/Library/CoreServices"})
        tree.dir(dir);
    // Written directly and not through plistutil, because the content must not parse. Such a file
    // has to read like a missing one.
    tree.file("garbage/System/Library/CoreServices/SystemVersion.plist", "not a plist");
    EXPECT_EQ(KTSystemVersionAtURL(tree.at("garbage")), 0u);
}

// A Linux volume names its system in os-release(5): read from the volume,
// never from the running system, even through a link to an absolute path.
TEST(SystemVersion, ALinuxVolumesVersionComesFromItsOsRelease)
{
    kt_test::scratch_tree tree("sysver-linux");
    struct Case {
        const char* name;
        const char* etc;      // etc/os-release contents, or null
        const char* usrLib;   // usr/lib/os-release contents, or null
        const char* etcLink;  // etc/os-release as a link to this, or null
        std::uint32_t expected;
    };
    // The rows cover quoted and bare values, the fallback to usr/lib when etc has no file, and
    // both kinds of link. In 22.04 the second part is read as decimal, so the leading zero is
    // dropped and it packs as 4.
    const Case cases[] = {
        {"debian", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n", nullptr, nullptr,
         pack(12, 0, 0, 0)},
        {"ubuntu", "NAME=Ubuntu\nVERSION_ID=\"22.04\"\n", nullptr, nullptr, pack(22, 4, 0, 0)},
        {"usr-lib only", nullptr, "VERSION_ID=3.19.1\n", nullptr, pack(3, 19, 1, 0)},
        {"relative link", nullptr, "VERSION_ID=\"11\"\n", "../usr/lib/os-release", pack(11, 0, 0, 0)},
        // The running system's /usr/lib/os-release would be read if the link
        // were followed as it stands.
        {"absolute link", nullptr, "VERSION_ID=7.3\n", "/usr/lib/os-release", pack(7, 3, 0, 0)},
        {"no version", "ID=arch\nBUILD_ID=rolling\n", nullptr, nullptr, 0},
        {"nothing", nullptr, nullptr, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = tree.dir(c.name);
        tree.dir(std::string(c.name) + "/etc");
        tree.dir(std::string(c.name) + "/usr");
        tree.dir(std::string(c.name) + "/usr/lib");
        // No row sets both etc and etcLink. They would claim the same path, and create_symlink
        // throws if something is already there.
        if (c.etc)
            tree.file(std::string(c.name) + "/etc/os-release", c.etc);
        if (c.usrLib)
            tree.file(std::string(c.name) + "/usr/lib/os-release", c.usrLib);
        // The link stores its target exactly as given, without resolving it. An absolute target
        // therefore points out of the test's tree, and the lookup has to take it relative to the
        // volume's root to arrive at 7.3.
        if (c.etcLink)
            std::filesystem::create_symlink(c.etcLink, root + "/etc/os-release");
        EXPECT_EQ(KTSystemVersionAtURL(root), c.expected);
        EXPECT_EQ(KTSystemVersionAtURL(root + "/"), c.expected);
    }
    // A property list, where there is one, is the volume's own account.
    const std::string both = tree.dir("both");
    for (const char* dir : {"both/System", "both/System/Library", "both/System/Library/CoreServices", "both/etc"})
        tree.dir(dir);
    write_binary_plist(both + "/System/Library/CoreServices/SystemVersion.plist",
                       "<dict><key>ProductVersion</key><string>10.15.7</string></dict>");
    tree.file("both/etc/os-release", "VERSION_ID=12\n");
    // The property list gives 10.15.7 and os-release gives 12, so the result shows which of the
    // two was used.
    EXPECT_EQ(KTSystemVersionAtURL(both), pack(10, 15, 7, 0));
}

// A copy of the running system's os-release gives the running version, so
// that a copy of this system reads as up to date.
TEST(SystemVersion, ACopyOfTheRunningSystemReadsAsTheRunningVersion)
{
    kt_test::scratch_tree tree("sysver-copy");
    const std::string root = tree.dir("copy");
    tree.dir("copy/etc");
    std::string contents;
    // The copy is taken from the first of the two places that can be opened, and is stored under
    // etc whichever one it was.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        if (in) {
            contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            break;
        }
    }
    if (contents.empty())
        GTEST_SKIP() << "this machine has no os-release";
    tree.file("copy/etc/os-release", contents);
    EXPECT_EQ(KTSystemVersionAtURL(root), KTRunningSystemVersion());
}

TEST(SystemVersion, RunningVersionFromOsRelease)
{
    struct Case {
        const char* contents;
        std::uint32_t expected;
    };
    // Double quotes, single quotes and no quotes must all be accepted, and a text without
    // VERSION_ID gives 0. In the last row 300 wraps to 44 in the top byte, giving 0x2C010200; that
    // row also ends without a newline.
    const Case cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n", 12u << 24},
        {"VERSION_ID=22.04\n", 22u << 24 | 4u << 16},
        {"VERSION_ID='3.18.4'\n", 3u << 24 | 18u << 16 | 4u << 8},
        {"NAME=Arch\nBUILD_ID=rolling\n", 0},
        {"", 0},
        // Unmasked 32-bit arithmetic: 300 << 24 wraps.
        {"VERSION_ID=\"300.1.2\"", (300u << 24) + (1u << 16) + (2u << 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contents);
        EXPECT_EQ(KT::detail::running_system_version_from_os_release(c.contents), c.expected);
    }
}

TEST(SystemVersion, RunningVersionMatchesTheShellsReadingOfOsRelease)
{
    // The shell sources os-release itself, quotes and all.
    const std::string id = command_output(
        "sh -c '. /etc/os-release 2>/dev/null || . /usr/lib/os-release 2>/dev/null; printf %s \"$VERSION_ID\"'");
    std::uint32_t expected = 0;
    if (!id.empty()) {
        unsigned a = 0, b = 0, c = 0;
        // Parts that are not present keep their initial 0, so an id of "12" sets only the first
        // number and gives 0x0C000000.
        std::sscanf(id.c_str(), "%u.%u.%u", &a, &b, &c);
        expected = (a << 24) + (b << 16) + (c << 8);
    }
    EXPECT_EQ(KTRunningSystemVersion(), expected);
    EXPECT_EQ(KTRunningSystemVersion(), expected) << "the kept value changed";
}

// Builds small application bundles on disk for the tests below. Each test gets its own fixture
// object and with it its own tree, so bundles of the same name in different tests do not meet.
class BundleVersions : public ::testing::Test {
protected:
    kt_test::scratch_tree tree{"bundlever"};

    std::shared_ptr<ns::Bundle> make_bundle(const std::string& name, const std::string& info_body,
                                            const std::string& localized_body = {})
    {
        const std::string app = tree.dir(name);
        tree.dir(name + "/Contents");
        tree.dir(name + "/Contents/MacOS");
        write_binary_plist(app + "/Contents/Info.plist", "<dict>" + info_body + "</dict>");
        // With no localized text the Resources folder is not created at all, so the bundle has no
        // translation to offer, as opposed to an empty one.
        if (!localized_body.empty()) {
            tree.dir(name + "/Contents/Resources");
            tree.dir(name + "/Contents/Resources/en.lproj");
            write_binary_plist(app + "/Contents/Resources/en.lproj/InfoPlist.strings",
                               "<dict>" + localized_body + "</dict>");
        }
        // The bundle is opened only after all of its files are written, since it keeps the
        // information it has read and would not notice later additions.
        return ns::Bundle::bundleWithPath(app);
    }
};

TEST_F(BundleVersions, HumanReadableNameTakesTheFirstSourcePresent)
{
    struct Case {
        const char* folder;
        const char* info;
        const char* localized;
        const char* expected;
    };
    // Each row takes away the source that won before it: SUBundleName, then the localized
    // CFBundleName, then the plain one, and at last the folder name. From the folder name only the
    // final extension is removed, so Archive.v2.app becomes "Archive.v2".
    const Case cases[] = {
        {"A.app", "<key>SUBundleName</key><string>Updater Name</string><key>CFBundleName</key><string>Plain</string>",
         "<key>CFBundleName</key><string>Localised</string>", "Updater Name"},
        {"B.app", "<key>CFBundleName</key><string>Plain</string>", "<key>CFBundleName</key><string>Localised</string>",
         "Localised"},
        {"C.app", "<key>CFBundleName</key><string>Plain</string>", "", "Plain"},
        {"Disk Tool.app", "<key>CFBundleIdentifier</key><string>x.y</string>", "", "Disk Tool"},
        {"Archive.v2.app", "", "", "Archive.v2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        auto bundle = make_bundle(c.folder, c.info, c.localized);
        // Must stop the test on a null bundle, because the next line dereferences it.
        ASSERT_TRUE(bundle);
        EXPECT_EQ(NSBundle::humanReadableName(*bundle), c.expected);
    }
}

TEST_F(BundleVersions, VersionFactsComeFromTheInfoDictionary)
{
    auto bundle = make_bundle("Velmora.app",
                              "<key>CFBundleVersion</key><string>5.2.1b4</string>"
                              "<key>CFBundleShortVersionString</key><string>5.2.1</string>"
                              "<key>LSMinimumSystemVersion</key><string>10.13.6</string>"
                              "<key>KTBuildIdentifier</key><string>a1b2c3</string>"
                              "<key>KTBuildTimestamp</key><string>2026-01-02T03:04:05Z</string>");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(NSBundle::versionString(*bundle), "5.2.1b4");
    // The components are 5, 2, 1 and 4, but the 64-bit number does not carry the build part; its
    // low byte is 0xFF, as for any version that is not zero.
    EXPECT_EQ(NSBundle::version(*bundle), (std::uint64_t{5} << 24) | (2 << 16) | (1 << 8) | 0xFF);
    EXPECT_EQ(NSBundle::marketingVersionString(*bundle), "5.2.1");
    EXPECT_EQ(NSBundle::marketingVersion(*bundle), pack(5, 2, 1, 0xFF));
    // Packed with a low byte of 0, the same layout that KTSystemVersionAtURL returns, so a minimum
    // and an actual system version can be compared as plain numbers.
    EXPECT_EQ(NSBundle::minimumSystemVersion(*bundle), pack(10, 13, 6, 0));
    EXPECT_EQ(NSBundle::kestruneBuildIdentifier(*bundle).string(), "a1b2c3");
    EXPECT_EQ(NSBundle::kestruneBuildTimestamp(*bundle).string(), "2026-01-02T03:04:05Z");

    // The expected paths start from the bundle's own idea of its location. None of the folders
    // named below exists in this tree, so the paths must be put together without checking the
    // disk.
    const std::string root = bundle->bundlePath();
    EXPECT_EQ(NSBundle::kestruneHelpersPath(*bundle), root + "/Contents/Helpers");
    EXPECT_EQ(NSBundle::pathForHelper(*bundle, "vurid"), root + "/Contents/Helpers/vurid");
    EXPECT_EQ(NSBundle::URLForLoginItem(*bundle, "Vigilor.app"), root + "/Contents/Library/LoginItems/Vigilor.app");

    // The uncached readers see a changed Info.plist; the bundle keeps what it read.
    write_binary_plist(root + "/Contents/Info.plist",
                       "<dict><key>CFBundleVersion</key><string>6.0</string></dict>");
    // Still 5.2.1 although the file now says 6.0. Only the uncached calls below go back to the
    // disk, where 6.0 packs to 0x060000FF.
    EXPECT_EQ(NSBundle::version(*bundle), (std::uint64_t{5} << 24) | (2 << 16) | (1 << 8) | 0xFF);
    EXPECT_EQ(NSBundle::uncachedInfoDictionary(*bundle).string("CFBundleVersion"), "6.0");
    EXPECT_EQ(NSBundle::uncachedVersion(*bundle), (std::uint64_t{6} << 24) | 0xFF);

    // An empty dictionary is a valid property list, so the bundle opens. Each absent version must
    // then come out as 0, not as a bare 0xFF in the low byte, while the text getters report that
    // there is no value.
    auto bare = make_bundle("Bare.app", "");
    ASSERT_TRUE(bare);
    EXPECT_EQ(NSBundle::versionString(*bare), std::nullopt);
    EXPECT_EQ(NSBundle::version(*bare), 0u);
    EXPECT_EQ(NSBundle::uncachedVersion(*bare), 0u);
    EXPECT_EQ(NSBundle::marketingVersion(*bare), 0u);
    EXPECT_EQ(NSBundle::minimumSystemVersion(*bare), 0u);
    EXPECT_TRUE(NSBundle::kestruneBuildIdentifier(*bare).isNull());
}

} // namespace
