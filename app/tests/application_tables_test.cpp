// The application object's tables against the machine's own tools: the
// system's name against /etc/os-release read by the shell, the hardware
// text against nproc and lscpu, the system-file test against stat, the
// mount points against findmnt; and, on fake machines and files of the
// test's own, the texts' rules, action playlists and the path filters.
#include "app/application.h"
#include "app/fs_item_manager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "testing/command.h"
#include "testing/files.h"
#include "testing/folder_opens.h"
#include "testing/scratch_dir.h"

namespace {

using velmora_test::command_output;
using velmora_test::ScratchDir;
using velmora_test::trimmed;

TEST(SystemTexts, TheSystemIsItsPrettyName)
{
    if (::access("/etc/os-release", R_OK) != 0) GTEST_SKIP() << "no /etc/os-release";
    // The shell sources the file, so it strips the quotes and escapes by its own rules,
    // independently of the parser under test.
    EXPECT_EQ(velmora::VLSystemDescription(), trimmed(command_output(". /etc/os-release && printf %s \"$PRETTY_NAME\"")));
}

TEST(SystemTexts, OsReleaseQuotingAndFallbacks)
{
    // A null etc or usrLib means that this file is not written at all. With both null there is no
    // name to read, and the text falls back to "Linux".
    struct Case {
        const char* name;
        const char* etc;
        const char* usrLib;
        const char* expected;
    };
    const Case cases[] = {
        {"double quotes", "NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", nullptr,
         "Debian GNU/Linux 12 (bookworm)"},
        {"single quotes", "PRETTY_NAME='Alpine Linux v3.19'\n", nullptr, "Alpine Linux v3.19"},
        {"unquoted", "PRETTY_NAME=Fedora\n", nullptr, "Fedora"},
        {"escapes", "PRETTY_NAME=\"A \\\"quoted\\\" name\"\n", nullptr, "A \"quoted\" name"},
        {"only in /usr/lib", nullptr, "PRETTY_NAME=\"Arch Linux\"\n", "Arch Linux"},
        {"none", nullptr, nullptr, "Linux"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for every case, so an os-release file from one case cannot answer for the
        // next.
        ScratchDir root("os-release");
        ::mkdir(root.file("etc").c_str(), 0755);
        ::mkdir(root.file("usr").c_str(), 0755);
        ::mkdir(root.file("usr/lib").c_str(), 0755);
        if (c.etc) velmora_test::writeFile(root.file("etc/os-release"), c.etc);
        if (c.usrLib) velmora_test::writeFile(root.file("usr/lib/os-release"), c.usrLib);
        // The root is put in front of both locations, which keeps the machine's own os-release out
        // of the result.
        EXPECT_EQ(velmora::VLSystemDescription(root.path()), c.expected);
    }
}

// The physical cores lscpu counts: distinct (core, socket) pairs.
unsigned lscpuCores()
{
    // lscpu prints one line for each logical processor, and the grep drops its heading lines.
    std::istringstream lines(command_output("lscpu -p=core,socket 2>/dev/null | grep -v '^#'"));
    std::set<std::string> pairs;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) pairs.insert(line);
    // Gives 0 when lscpu printed nothing, which the caller takes as no answer.
    return static_cast<unsigned>(pairs.size());
}

TEST(SystemTexts, TheHardwareTextAgreesWithNprocAndLscpu)
{
    const auto facts = velmora::VLRunningMachineFacts();
    // The --all option counts the installed processors, where plain nproc would count only those
    // this process may run on.
    const unsigned configured = static_cast<unsigned>(std::stoul(trimmed(command_output("nproc --all"))));
    EXPECT_EQ(facts.availableCPUCount, configured);
    // Compared only when lscpu gave an answer, so a machine without it does not fail the test.
    if (const unsigned cores = lscpuCores(); cores > 0) { EXPECT_EQ(facts.physicalCPUCount, cores); }
    EXPECT_EQ(facts.architecture, trimmed(command_output("uname -m")));
    // The clock lscpu reports: its highest, else the current one (integer
    // MHz, as the text shows it).
    std::string mhz = trimmed(command_output("lscpu | sed -n 's/^CPU max MHz: *//p'"));
    // /proc/cpuinfo repeats the clock for every processor; the first is taken.
    if (mhz.empty()) mhz = trimmed(command_output("sed -n 's/^cpu MHz[[:space:]]*: *//p' /proc/cpuinfo | head -1"));
    // Some machines report no clock in either place, and then there is nothing to compare.
    if (!mhz.empty()) {
        // The cast cuts the fraction off, so 2600.512 becomes 2600.
        const long expected = static_cast<long>(std::stod(mhz));
        EXPECT_NEAR(static_cast<long>(velmora::VLProcessorMegahertz()), expected, 1);
    }
    const std::string text = velmora::VLHardwareDescription(facts);
    // rfind with position 0 can match only at the start, so this is a prefix test. The shift by 20
    // turns bytes into units of 1024 * 1024.
    EXPECT_EQ(text.rfind("Memory: " + std::to_string(facts.physicalMemory >> 20) + "MB, CPU: ", 0), 0u) << text;
}

TEST(SystemTexts, TheProcessorTextAndTheClockOfAFakeMachine)
{
    ScratchDir root("fake-machine");
    ::mkdir(root.file("proc").c_str(), 0755);
    // Only the clock is read from this file here: the memory and the processor counts are set by
    // hand in the facts below.
    velmora_test::writeFile(root.file("proc/cpuinfo"), "processor\t: 0\ncpu MHz\t\t: 2600.512\n");
    // The number in brackets appears only when it differs from the physical count: 8 and 16 give
    // "8 (16)", 4 and 4 just "4".
    struct Case {
        unsigned physical, available;
        const char* cpus;
    };
    for (const auto& c : {Case{8, 16, "8 (16)"}, Case{4, 4, "4"}, Case{1, 1, "1"}}) {
        velmora::VLMachineFacts facts;
        // Sends the clock lookup to the fake tree; with the running machine's root the 2600 could
        // not be expected.
        facts.root = root.path();
        // Widened before the shift, since 16 << 30 does not fit in a 32-bit int. Shifted back by
        // 20 it gives the 16384 of the text.
        facts.physicalMemory = std::uint64_t{16} << 30;
        facts.physicalCPUCount = c.physical;
        facts.availableCPUCount = c.available;
        EXPECT_EQ(velmora::VLHardwareDescription(facts),
                  std::string("Memory: 16384MB, CPU: ") + c.cpus + " @ 2600 Mhz");
    }
    // cpufreq, when it is there, comes first (kHz).
    for (const char* folder : {"sys", "sys/devices", "sys/devices/system", "sys/devices/system/cpu",
                               "sys/devices/system/cpu/cpu0", "sys/devices/system/cpu/cpu0/cpufreq"})
        ::mkdir(root.file(folder).c_str(), 0755);
    // 3400000 kHz are 3400 MHz. The cpuinfo file with its 2600 is still in place, so the result
    // shows which source wins.
    velmora_test::writeFile(root.file("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"), "3400000\n");
    EXPECT_EQ(velmora::VLProcessorMegahertz(root.path()), 3400u);
    // A root with neither source gives 0 and not an error.
    ScratchDir empty("fake-machine-empty");
    EXPECT_EQ(velmora::VLProcessorMegahertz(empty.path()), 0u);
}

TEST(FileTests, APossibleSystemFileIsRootsOnTheRootFileSystemOutsideTheHome)
{
    ScratchDir home("home");
    const std::string mine = home.write("notes", "x");
    struct Case {
        std::string path;
        std::optional<std::string> home;
    };
    // /etc/passwd comes twice: with the scratch home it is judged by owner and device, and with
    // /etc as the home it lies inside it and is no system file.
    std::vector<Case> cases = {{"/etc/passwd", home.path()}, {"/usr/bin/env", home.path()}, {"/proc/self", home.path()},
                               {mine, home.path()},          {"/nonexistent/item", home.path()},
                               {"/etc/passwd", std::string("/etc")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The oracle: stat's owner and device against those of "/".
        const std::string owner = trimmed(command_output("stat -c %u '" + c.path + "' 2>/dev/null"));
        const std::string device = trimmed(command_output("stat -c %d '" + c.path + "' 2>/dev/null"));
        const std::string rootDevice = trimmed(command_output("stat -c %d /"));
        // The slash added to the home keeps a folder that merely begins with the same letters from
        // counting as inside it.
        const bool inHome = c.home && (c.path == *c.home || c.path.rfind(*c.home + "/", 0) == 0);
        // The owner is empty when stat finds no such item, and a missing path outside the home
        // still counts as possible. /proc/self is on the proc file system, so its device differs
        // from that of "/" and it does not count.
        const bool expected = (owner.empty() || (owner == "0" && device == rootDevice)) && !inHome;
        EXPECT_EQ(VLPossibleSystemFile(c.path, c.home), expected);
    }
    // A home folder whose name begins another's does not hold it.
    EXPECT_TRUE(VLPossibleSystemFile("/nonexistent/janet/x", std::string("/nonexistent/jane")));
}

TEST(FileTests, MountedVolumePathsAreFindmntsTargets)
{
    // Raw output without headings, one target to a line, taken from the kernel's mount table.
    std::istringstream lines(command_output("findmnt -rn -o TARGET --kernel"));
    std::vector<std::string> expected;
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        // findmnt escapes like the kernel's table: \x20 for a space.
        std::string plain;
        for (std::size_t i = 0; i < line.size(); ++i) {
            // An escape is four characters, so i + 3 must still lie inside the line.
            // "/media/My\x20Disk" becomes "/media/My Disk"; the skip of 3 and the loop's own step
            // pass over the escape together.
            if (line.compare(i, 2, "\\x") == 0 && i + 3 < line.size()) {
                plain += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
                i += 3;
            } else {
                plain += line[i];
            }
        }
        if (seen.insert(plain).second) expected.push_back(plain);
    }
    const auto paths = VLMountedVolumePaths();
    // Compared as sets: several mounts on one folder repeat its path, and neither the repeats nor
    // the order matter here.
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), seen);
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/"), paths.end());
}

TEST(PathFilters, EachFilterKeepsTheOrderAndLeavesOutWhatItShould)
{
    ScratchDir home("filters");
    const std::string a = home.write("a", "x");
    const std::string b = home.write("b.txt", "x");
    // The mount list is handed in, so these results do not depend on what the machine has mounted.
    const std::vector<std::string> mounted = {"/", "/media/usb"};
    EXPECT_EQ(VLArrayByRemovingMountedVolumePaths({a, "/media/usb", b, "/"}, mounted),
              (std::vector<std::string>{a, b}));
    // /etc/passwd is root's on "/" and outside any home.
    const std::vector<std::string> withSystem = {a, "/etc/passwd", b};
    EXPECT_EQ(VLArrayByRemovingSystemPaths(withSystem, true), withSystem) << "allowed";
    const auto filtered = VLArrayByRemovingSystemPaths(withSystem, false);
    // The shell confirms first that the file is root's and on the same device as "/". Where that
    // does not hold, as when it is mounted on its own, there is nothing to expect.
    if (trimmed(command_output("stat -c %u:%d /etc/passwd")) == "0:" + trimmed(command_output("stat -c %d /"))) {
        EXPECT_EQ(std::find(filtered.begin(), filtered.end(), "/etc/passwd"), filtered.end());
    }
    // Only the file URL off the mount points stays; the web address and the mounted volume both
    // go.
    EXPECT_EQ(VLArrayByRemovingInvalidURLs({"file://" + a, "https://x/y", "file:///media/usb"}, true, mounted),
              (std::vector<std::string>{"file://" + a}));
    // The last component is compared whole, and a trailing slash does not hide it: "/z/Thumbs.db/"
    // still counts as Thumbs.db.
    EXPECT_EQ(VLArrayByRemovingLastPathComponentMatchingAnyOf({"/x/.DS_Store", "/y/a", "/z/Thumbs.db/"},
                                                                       {".DS_Store", "Thumbs.db"}),
              (std::vector<std::string>{"/y/a"}));
    // With no names to match, nothing is removed.
    EXPECT_EQ(VLArrayByRemovingLastPathComponentMatchingAnyOf({"/a", "/b"}, {}),
              (std::vector<std::string>{"/a", "/b"}));
    EXPECT_TRUE(VLArrayByRemovingLastPathComponentMatchingAnyOf({"/a/x"}, {"x"}).empty());
}

// An application object that records the actions it is handed.
class PlaylistApplication : public velmora::VLApplication {
public:
    std::vector<ns::Dict> actions;
    void actionHandler(const ns::Dict& action) override
    {
        // Thrown before the action is stored, so the failing one leaves no trace in the list.
        if (action.string("action") == "explode") throw std::runtime_error("boom");
        actions.push_back(action);
    }

protected:
    // Protected, with KTApplication as a friend, so that its create can build the object while a
    // test cannot do so directly.
    PlaylistApplication() = default;
    friend class KTApplication;
};

TEST(ActionPlaylists, TextsAndDictionariesPlayInOrderAndOthersAreSkipped)
{
    auto app = KTApplication::create<PlaylistApplication>();
    // Five entries, of which three arrive: the number 7 is neither text nor dictionary and is
    // skipped, and "explode" throws in the handler.
    const ns::Dict playlist{{"pid", "P1"},
                            {"description", "kept out of files"},
                            {"actions", ns::Array{"first", 7, ns::Dict{{"action", "second"}, {"n", 2}}, "explode",
                                                  "third"}}};
    // True although one entry was skipped and another threw; the result does not report single
    // actions.
    EXPECT_TRUE(app->playbackActionPlaylist(playlist));
    ASSERT_EQ(app->actions.size(), 3u);
    // A plain text arrives as a dictionary with the text under "action", so the handler sees one
    // shape for both kinds.
    EXPECT_EQ(app->actions[0].string("action"), "first");
    EXPECT_EQ(app->actions[1].string("action"), "second");
    EXPECT_EQ(app->actions[1].int64("n"), 2);
    EXPECT_EQ(app->actions[2].string("action"), "third") << "an exception in one action stops nothing";
    for (const auto& action : app->actions) {
        EXPECT_EQ(action.string("pid"), "P1");
        // The whole playlist travels with each action, stored under the playlist's own pid, here
        // "P1".
        EXPECT_EQ(action.get("P1"), ns::Value(playlist));
    }
    // A playlist needs both a pid and an array of actions. The three refusals lack the actions,
    // lack the pid, and give a text where the array belongs.
    EXPECT_FALSE(app->playbackActionPlaylist(ns::Dict{{"pid", "P"}}));
    EXPECT_FALSE(app->playbackActionPlaylist(ns::Dict{{"actions", ns::Array{}}}));
    EXPECT_FALSE(app->playbackActionPlaylist(ns::Dict{{"pid", "P"}, {"actions", "first"}}));

    ScratchDir dir("playlists");
    const std::string file = dir.file("list.plist");
    ASSERT_TRUE(velmora::VLApplication::saveActionPlaylist(playlist, file));
    const auto loaded = velmora::VLApplication::loadActionPlaylist(file);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->contains("description"));
    // The round trip keeps the actions as they were, with the number and the nested dictionary,
    // even those that playback would skip.
    EXPECT_EQ(loaded->get("actions"), playlist.get("actions"));
    // Well-formed, but its root is an array, and a playlist has to be a dictionary.
    EXPECT_FALSE(velmora::VLApplication::loadActionPlaylist(dir.write("array.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>")));
    // The parent folder does not exist, and saving reports failure instead of creating it.
    EXPECT_FALSE(velmora::VLApplication::saveActionPlaylist(playlist, dir.file("missing/list.plist")));
}

TEST(InstalledApplication, TheInstalledPathComesFirstAndALinkedSiblingNever)
{
    auto app = KTApplication::create<PlaylistApplication>();
    ScratchDir dir("installed");
    // An empty folder is enough to be found, so its contents are not looked at here.
    ASSERT_EQ(::mkdir(dir.file("Velmora.app").c_str(), 0755), 0);
    app->setInstalledBundlePath(dir.file("Velmora.app"));
    EXPECT_EQ(app->resolveVelmoraAlias(), dir.file("Velmora.app"));
    // The folder has to go first, because symlink fails when the name is taken.
    ASSERT_EQ(::rmdir(dir.file("Velmora.app").c_str()), 0);
    // The link points to a folder that exists, so a check that follows links would accept it. The
    // same object is asked again, so its answer must follow the disk and not the first result.
    ASSERT_EQ(::symlink("/usr", dir.file("Velmora.app").c_str()), 0);
    // This test program lies in no bundle: without the installed folder
    // there is nothing to find, and a link in its place is not taken.
    EXPECT_EQ(app->resolveVelmoraAlias(), std::nullopt);
}

TEST(InstalledApplication, TheDesktopEntrysProgramNamesTheBundleOnlyWhenItIsTheBundlesOwn)
{
    ScratchDir dir("entry");
    // The first folder is never created, so the search has to pass over it and go on to the
    // second.
    const std::vector<std::string> folders{dir.file("none/applications"), dir.file("share/applications")};
    ASSERT_EQ(std::system(("mkdir -p '" + dir.file("share/applications") + "' '" + dir.file("opt/Velmora.app/Contents/MacOS") +
                           "' '" + dir.file("opt/Other/bin") + "'").c_str()),
              0);
    const std::string program = dir.file("opt/Velmora.app/Contents/MacOS/Velmora");
    // Made executable, as a bundle's program must be; the last check of this test takes that away.
    velmora_test::writeFile(program, "#!/bin/sh\n", 0755);
    velmora_test::writeFile(dir.file("opt/Other/bin/Velmora"), "#!/bin/sh\n", 0755);
    // Leads to the real bundle and so to the same program, which leaves the link itself as the
    // only reason for a refusal.
    ASSERT_EQ(::symlink(dir.file("opt/Velmora.app").c_str(), dir.file("opt/Linked.app").c_str()), 0);
    const std::string entry = dir.file("share/applications/com.kestrunelabs.Velmora2.desktop");
    // Overwrites the one entry, so each case is read from disk with its own Exec line.
    auto writeEntry = [&](const std::string& exec) {
        velmora_test::writeFile(entry, "[Desktop Entry]\nType=Application\nName=Velmora\nExec=" + exec + "\n");
    };
    struct Case {
        std::string exec;
        std::optional<std::string> bundle;
    };
    // Quotes around the program and field codes such as %U are not part of its path. The bundle is
    // the folder above Contents/MacOS, so opt/Other/bin has none to give.
    const std::vector<Case> cases{
        {program + " %U", dir.file("opt/Velmora.app")},
        {"\"" + program + "\" %f", dir.file("opt/Velmora.app")},
        {dir.file("opt/Linked.app/Contents/MacOS/Velmora") + " %U", std::nullopt}, // the bundle is a link
        {dir.file("opt/Other/bin/Velmora"), std::nullopt},                      // no bundle's program
        {"Velmora %U", std::nullopt},                                             // not a path
    };
    for (const auto& c : cases) {
        writeEntry(c.exec);
        EXPECT_EQ(velmora::VLApplication::bundleOfDesktopEntry(folders), c.bundle) << c.exec;
    }
    // Without execute bits the program cannot be run, even by root. The path itself was accepted
    // in the first case, so only the mode decides.
    ASSERT_EQ(::chmod(program.c_str(), 0644), 0);
    writeEntry(program);
    EXPECT_EQ(velmora::VLApplication::bundleOfDesktopEntry(folders), std::nullopt) << "a program that cannot run";
}

TEST(InstalledApplication, OnlyTheBundlesOwnDesktopEntryIsRead)
{
    ScratchDir dir("entry-alone");
    const std::string folder = dir.file("share/applications");
    ASSERT_EQ(std::system(("mkdir -p '" + folder + "/kde' '" + dir.file("opt/Velmora.app/Contents/MacOS") + "'").c_str()), 0);
    const std::string program = dir.file("opt/Velmora.app/Contents/MacOS/Velmora");
    velmora_test::writeFile(program, "#!/bin/sh\n", 0755);
    // Complete entries whose program exists, one of them in a subfolder, so a search through the
    // whole folder would have something to open.
    for (const std::string name : {"org.example.Viewer.desktop", "org.example.Editor.desktop", "kde/org.kde.Tool.desktop"})
        velmora_test::writeFile(folder + "/" + name, "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true\n");
    velmora_test::writeFile(folder + "/com.kestrunelabs.Velmora2.desktop",
                            "[Desktop Entry]\nType=Application\nName=Velmora\nExec=" + program + " %U\n");
    // Set up after the entries are written, since writing them opens files in the same folder.
    velmora_test::FolderOpens opens(folder); // the kernel's count, not ours
    ASSERT_TRUE(opens.ok());
    EXPECT_EQ(velmora::VLApplication::bundleOfDesktopEntry({folder}), dir.file("opt/Velmora.app"));
    // Compared as a whole map, so a second read of the right entry fails as surely as one read of
    // another.
    const std::map<std::string, std::size_t> wanted{{"com.kestrunelabs.Velmora2.desktop", 1}};
    EXPECT_EQ(opens.all(), wanted) << "the folder is neither listed nor its other entries read";
}

}  // namespace
