// The installer's decisions on a real temporary tree: the install folder,
// valid places for a copy, which copy an install replaces, and which disk
// image a volume comes from (a mount table and loop devices given by the
// test), matched by whole path components.
#include "appframework/app_installer.h"

#include "platform/volumes/volume_sources.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>

namespace {

using Replacement = KTAppInstaller::Replacement;

// Builds small bundle folders in a scratch directory and puts KTAppInstaller's questions to them,
// so the answers come from real files, permissions and processes. The fixture gives each test its
// own tree and a helper that writes an Info.plist with a name and a short version; tests that need
// other keys write their own. Several tests walk a table of cases over one shared tree, and where
// leftovers of one case could change the next, the loop removes them first. The relaunch test also
// forks a process whose end the new copy has to wait for.
class AppInstallerTest : public ::testing::Test {
protected:
    velmora_test::ScratchDir dir{"app-installer"};

    // A bundle folder with an Info.plist; no version when version is empty.
    std::string bundle(const std::string& path, const std::string& version)
    {
        // Creating the deepest folder also creates Contents, which has to exist before Info.plist
        // is written into it.
        std::filesystem::create_directories(path + "/Contents/MacOS");
        std::string plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                            "<key>CFBundleName</key><string>Velmora</string>";
        // The key is left out altogether rather than written with an empty string; the "unknown
        // version" case of the install plan relies on this.
        if (!version.empty())
            plist += "<key>CFBundleShortVersionString</key><string>" + version + "</string>";
        plist += "</dict></plist>\n";
        velmora_test::writeFile(path + "/Contents/Info.plist", plist);
        return path;
    }
};

// The lookup has two steps, and both are fed from files here: the mount table gives the device
// that holds a path, and the loop device's backing_file gives the image. A path held by a device
// without a usable backing file has no image.
TEST_F(AppInstallerTest, DiskImageOfAVolumeIsFoundByWholePathComponents)
{
    // Takes the place of /sys: the lookup gets this folder as its second argument and reads
    // block/loopN/loop/backing_file below it.
    const std::string sys = dir / "sys";
    // The kernel appends " (deleted)" to the backing file's path once that file is unlinked. The
    // loop2 entry therefore names no file that could still be moved or opened, and its volume must
    // report no image.
    const std::vector<std::pair<std::string, std::string>> loops = {
        {"loop0", "/home/ann/Velmora.img"},
        {"loop1", "/home/ann/Velmora 2.img"},
        {"loop2", "/home/ann/old.img (deleted)"},
    };
    for (const auto& [name, file] : loops) {
        std::filesystem::create_directories(sys + "/block/" + name + "/loop");
        velmora_test::writeFile(sys + "/block/" + name + "/loop/backing_file", file + "\n");
    }
    const std::string mountinfo = dir / "mountinfo";
    // Mount points in mountinfo write a space as the octal escape \040, so "Name\0402" is the
    // folder "Name 2" and not "Name" followed by a number. Without decoding, the two "/media/Name
    // 2" cases below would find no mount.
    velmora_test::writeFile(mountinfo,
                            "20 1 8:2 / / rw,relatime - ext4 /dev/sda2 rw\n"
                            "36 20 7:0 / /media/Name rw,relatime - ext4 /dev/loop0 rw\n"
                            "37 20 7:1 / /media/Name\\0402 ro,relatime - hfsplus /dev/loop1 ro\n"
                            "38 20 8:17 / /media/Disk rw,relatime - vfat /dev/sdb1 rw\n"
                            "39 20 7:2 / /media/Gone rw,relatime - ext4 /dev/loop2 rw\n"
                            "40 20 0:50 / /media/Fuse rw - fuse.sshfs host:/x rw\n");
    volumes::scoped_sources fake({mountinfo, nullptr});
    struct Case {
        std::string volume;
        std::optional<std::string> image;
    };
    // The deepest mount point that holds the path by whole components decides. "/media/Name
    // 2/Velmora.app" belongs to loop1 although its text also begins with "/media/Name", and a
    // trailing slash changes nothing. "/media/Na" is only part of a component, so it falls to "/",
    // whose device is no loop device.
    const std::vector<Case> cases = {
        {"/media/Name", "/home/ann/Velmora.img"},
        {"/media/Name/", "/home/ann/Velmora.img"},
        {"/media/Name/Velmora.app", "/home/ann/Velmora.img"},
        {"/media/Name 2", "/home/ann/Velmora 2.img"},
        {"/media/Name 2/Velmora.app", "/home/ann/Velmora 2.img"},
        {"/media/Name2", std::nullopt},  // only "/" holds it: not "/media/Name" by text prefix
        {"/media/Na", std::nullopt},
        {"/media/Disk", std::nullopt},   // not a loop device
        {"/media/Gone", std::nullopt},   // its image file was deleted
        {"/media/Fuse", std::nullopt},
        {"/", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volume);
        EXPECT_EQ(KTAppInstaller::diskImagePathForVolumePath(c.volume, sys), c.image);
    }
}

// The folder's place in the path decides, compared by whole component names. A folder called
// ".Trash" rules out only items lying directly in it, while a backup folder rules out items at a
// greater depth too.
TEST_F(AppInstallerTest, ValidInstallPlacesAreNoTrashOrBackup)
{
    struct Case {
        std::string folder;
        bool valid;
    };
    // Names that merely contain a special name stay valid: "My.Trash" ends with ".Trash" and
    // "Backups.backupdb.old" begins with "Backups.backupdb", but neither is equal to it. A plain
    // "Trash" is valid as well; it counts as the user's Trash in the case where it lies below
    // ".local/share" and holds "files".
    const std::vector<Case> cases = {
        {"apps", true},
        {"apps/.Trash", false},
        {"apps/.Trash/inner", true},  // only the Trash itself, as the parent
        {"vol/.Trashes/501", false},
        {"vol/.Trash-1000/files", false},
        {"home/.local/share/Trash/files", false},
        {"Backups.backupdb/mac/2026-01-01", false},
        {"My.Trash", true},
        {"Backups.backupdb.old", true},
        {"Trash", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        // The bundle is really created, in a folder of its own for each case, so no case sees
        // another one's item.
        const std::string item = bundle(dir / (c.folder + "/Velmora.app"), "1.0");
        EXPECT_EQ(KTAppInstaller::isValidInstallPath(item), c.valid);
    }
}

// Two separate obstacles are tried: a parent folder without write permission, and an item that
// carries the immutable flag. The item is valid before either is applied, so a refusal can only
// come from the obstacle.
TEST_F(AppInstallerTest, LockedItemOrReadOnlyFolderIsNoValidInstallPlace)
{
    const std::string item = bundle(dir / "locked/Velmora.app", "1.0");
    ASSERT_TRUE(KTAppInstaller::isValidInstallPath(item));
    const bool root = ::geteuid() == 0;
    // Root passes permission checks whatever the mode bits say, so mode 0555 would not make the
    // folder read-only for it. The mode is put back afterwards, because the later checks and the
    // removal of the scratch tree need a writable folder.
    if (!root) {
        ::chmod((dir / "locked").c_str(), 0555);
        EXPECT_FALSE(KTAppInstaller::isValidInstallPath(item));
        ::chmod((dir / "locked").c_str(), 0755);
    }
    velmora_test::ScratchDir out{"chattr"};
    // Setting the flag needs both a privilege and a file system that supports it, so a failure
    // here skips the rest instead of failing the test.
    if (velmora_test::run_command(out, "chattr +i '" + item + "'").status != 0)
        GTEST_SKIP() << "the file system of the temporary folder takes no immutable flag"
                     << (root ? "" : " (or this is not root)");
    // This is an EXPECT so that a failure still reaches the next line, which clears the flag. An
    // immutable item cannot be deleted, not even by root, and would outlive the scratch directory.
    EXPECT_FALSE(KTAppInstaller::isValidInstallPath(item));
    ASSERT_EQ(velmora_test::run_command(out, "chattr -i '" + item + "'").status, 0);
    EXPECT_TRUE(KTAppInstaller::isValidInstallPath(item));
}

// The running copy is version 2.1, so an existing copy with major version 2 gives
// Replacement::checked and is itself the target, whatever its name. With another or an unknown
// major the result is unchecked, and the target is the running bundle's name in that copy's
// folder.
TEST_F(AppInstallerTest, InstallPlanReplacesTheRightCopy)
{
    const std::string running = bundle(dir / "image/Velmora.app", "2.1");
    const std::string apps = dir / "apps";
    const std::string install = dir / "install";
    std::filesystem::create_directories(install);
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> copies; // path below dir, version
        std::optional<std::string> upgrade;                    // path below dir
        Replacement replacement;
        std::string target;      // below dir, empty for none
        std::string destination; // below dir
    };
    // For "other major, renamed", "Velmora Old.app" 1.0 is left alone and the target is
    // "apps/Velmora.app", which need not exist. A copy beside the running one is unchecked even
    // with the same major. An upgrade path in the Trash or in a backup is ignored, and the install
    // folder is looked at instead: its 1.0 copy gives unchecked, an empty folder gives none.
    const std::vector<Case> cases = {
        {"same major elsewhere", {{"apps/Velmora.app", "2.0.5"}}, "apps/Velmora.app", Replacement::checked,
         "apps/Velmora.app", "apps"},
        {"same major, renamed", {{"apps/Velmora Old.app", "2.0"}}, "apps/Velmora Old.app", Replacement::checked,
         "apps/Velmora Old.app", "apps"},
        {"other major", {{"apps/Velmora.app", "1.9"}}, "apps/Velmora.app", Replacement::unchecked,
         "apps/Velmora.app", "apps"},
        {"other major, renamed", {{"apps/Velmora Old.app", "1.0"}}, "apps/Velmora Old.app", Replacement::unchecked,
         "apps/Velmora.app", "apps"},
        {"unknown version", {{"apps/Velmora.app", ""}}, "apps/Velmora.app", Replacement::unchecked,
         "apps/Velmora.app", "apps"},
        {"same folder as the running copy", {{"image/Velmora Copy.app", "2.0"}}, "image/Velmora Copy.app",
         Replacement::unchecked, "image/Velmora.app", "image"},
        {"in the install folder", {{"install/Velmora.app", "2.0"}}, std::nullopt, Replacement::checked,
         "install/Velmora.app", "install"},
        {"in the Trash: the install folder's copy",
         {{"home/.local/share/Trash/files/Velmora.app", "2.0"}, {"install/Velmora.app", "1.0"}},
         "home/.local/share/Trash/files/Velmora.app", Replacement::unchecked, "install/Velmora.app", "install"},
        {"in a backup, nothing installed", {{"Backups.backupdb/m/Velmora.app", "2.0"}},
         "Backups.backupdb/m/Velmora.app", Replacement::none, "", "install"},
        {"nothing anywhere", {}, std::nullopt, Replacement::none, "", "install"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the bundle inside "install" is removed, so the install folder itself exists in
        // every case. Removing a path that is not there is no error.
        for (const auto& sub : {"apps", "install/Velmora.app", "home", "Backups.backupdb"})
            std::filesystem::remove_all(dir / sub);
        // The running bundle in "image" has to survive all cases, so only the extra copy beside it
        // goes.
        std::filesystem::remove_all(dir / "image/Velmora Copy.app");
        for (const auto& [path, version] : c.copies)
            bundle(dir / path, version);
        const auto plan = KTAppInstaller::planInstall(
            running, c.upgrade ? std::optional<std::string>(dir / *c.upgrade) : std::nullopt, install);
        EXPECT_EQ(plan.replacement, c.replacement);
        EXPECT_EQ(plan.target, c.target.empty() ? std::string() : dir / c.target);
        EXPECT_EQ(plan.destination, dir / c.destination);
    }
}

// The user's folder is considered only when the machine folder cannot be used and user installs
// are allowed. With user installs off the machine folder is returned even though it does not
// exist, so a result does not prove that the folder is there.
TEST_F(AppInstallerTest, DefaultInstallFolderFallsBackToTheUsersFolder)
{
    const std::string machine = dir / "opt/kestrune";
    std::filesystem::create_directories(machine);
    const std::string missing = dir / "no-such/opt";
    const std::string user = dir / "home/.local/opt/kestrune";
    struct Case {
        const char* what;
        std::string machine;
        std::string user;
        bool allowUser;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"machine folder writable", machine, user, true, machine},
        {"user installs off", missing, user, false, missing},
        {"machine folder not writable: the user's, made", missing, user, true, user},
        {"user folder cannot be made", missing, dir / "file/opt", true, std::nullopt},
    };
    // With a regular file at "file", creating "file/opt" fails for root too, which a permission
    // bit would not achieve.
    velmora_test::writeFile(dir / "file", "not a folder");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KTAppInstaller installer({c.machine, c.user});
        installer.setAllowUserSpecificInstall(c.allowUser);
        EXPECT_EQ(installer.defaultInstallFolder(), c.expected);
        if (c.expected == user) {
            EXPECT_TRUE(std::filesystem::is_directory(user));
        }
    }
}

} // namespace

namespace {

TEST_F(AppInstallerTest, RelaunchWaitsForTheProcessAndPassesTheVolumeUnchanged)
{
    // The new copy's program writes each argument it gets on a line.
    const std::string copy = dir / "New/Velmora.app";
    std::filesystem::create_directories(copy + "/Contents/MacOS");
    velmora_test::writeFile(copy + "/Contents/Info.plist",
                            "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>Velmora</string>"
                            "</dict></plist>\n");
    const std::string record = dir / "arguments";
    // The arguments go to a temporary name that is then renamed, so the record appears complete or
    // not at all. Without arguments printf still runs its format once, hence the single newline
    // expected for the case without a volume.
    velmora_test::writeFile(copy + "/Contents/MacOS/Velmora",
                            "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + ".tmp' && mv '" + record + ".tmp' '" +
                                record + "'\n",
                            0755);
    ASSERT_EQ(KTAppInstaller::bundleExecutable(copy), copy + "/Contents/MacOS/Velmora");

    struct Case {
        std::optional<std::string> volume;
        std::string expected;
    };
    // These names hold quotes, a variable, a command substitution and separators. They come back
    // unchanged only if no shell interprets them on the way.
    const std::vector<Case> cases = {
        {"/media/It's \"Velmora\" $HOME `id` 2", "-KTInstallVolume\n/media/It's \"Velmora\" $HOME `id` 2\n"},
        {"/media/a;b|c&&d", "-KTInstallVolume\n/media/a;b|c&&d\n"},
        {std::nullopt, "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volume.value_or("(none)"));
        // A record from the previous case would make the "started before the process ended" check
        // fail.
        std::filesystem::remove(record);
        const pid_t waiter = ::fork();
        ASSERT_GE(waiter, 0);
        // The child plays the running application: it sleeps until it is killed, and it must never
        // go on into the test code.
        if (waiter == 0) {
            ::pause();
            ::_exit(0);
        }
        const pid_t relaunch = KTAppInstaller::startRelaunchProcess(waiter, copy, c.volume);
        ASSERT_GT(relaunch, 0) << std::strerror(errno);
        EXPECT_FALSE(std::filesystem::exists(record)) << "started before the process ended";
        ::kill(waiter, SIGKILL);
        // A killed child keeps its process id until its parent reaps it, so the wait for the id to
        // vanish could not end without this call.
        ASSERT_EQ(::waitpid(waiter, nullptr, 0), waiter);
        int status = 0;
        // The relaunch process is a direct child of the test. Waiting for it means that the record
        // can be read without polling.
        ASSERT_EQ(::waitpid(relaunch, &status, 0), relaunch);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(velmora_test::readFile(record), c.expected);
    }
}

TEST_F(AppInstallerTest, RelaunchRefusesABundleWithoutAProgram)
{
    int n = 0;
    // The program's name has to be a plain file name: an empty one names nothing, ".." is a
    // folder, and "../../../bin/sh" would climb out of the bundle.
    for (const char* executable : {"", "../../../bin/sh", ".."}) {
        SCOPED_TRACE(executable);
        const std::string copy = dir / ("Bad" + std::to_string(++n) + ".app");
        std::filesystem::create_directories(copy + "/Contents");
        velmora_test::writeFile(copy + "/Contents/Info.plist",
                                std::string("<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>") +
                                    executable + "</string></dict></plist>\n");
        EXPECT_EQ(KTAppInstaller::bundleExecutable(copy), std::nullopt);
        // The test's own process id is passed, which cannot end during the test, so the -1 has to
        // come from the bundle and not from a finished wait.
        EXPECT_EQ(KTAppInstaller::startRelaunchProcess(::getpid(), copy, std::nullopt), -1);
    }
}

} // namespace

namespace {

// This search compares CFBundleVersion, whereas the install plan goes by the short version, so the
// bundles are written by a local helper instead of the fixture's.
TEST_F(AppInstallerTest, UpgradeSearchTakesTheHighestBundleVersionInAValidPlace)
{
    const std::string machine = dir / "opt/kestrune", user = dir / "user/opt/kestrune";
    auto make = [&](const std::string& path, const std::string& identifier, const std::string& version) {
        std::filesystem::create_directories(path + "/Contents");
        velmora_test::writeFile(path + "/Contents/Info.plist",
                                "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" + identifier +
                                    "</string><key>CFBundleVersion</key><string>" + version +
                                    "</string></dict></plist>\n");
        return path;
    };
    // Both the running copy with 900 and the other identifier with 999 have higher versions than
    // the expected 121. They drop out by path and by identifier before versions matter, and 121
    // then beats 120.3 from the other folder.
    const std::string running = make(machine + "/Velmora.app", "com.kestrunelabs.Velmora", "900");
    make(machine + "/Velmora 1.app", "com.kestrunelabs.Velmora", "120.3");
    const std::string newest = make(user + "/Velmora Copy.app", "com.kestrunelabs.Velmora", "121");
    make(user + "/Other.app", "com.kestrunelabs.Other", "999");
    make(user + "/.Trash/Velmora.app", "com.kestrunelabs.Velmora", "500"); // not directly in the folder
    KTAppInstaller installer({machine, user});
    EXPECT_EQ(installer.findUpgradePath(running, "com.kestrunelabs.Velmora"), newest);
    EXPECT_EQ(installer.findUpgradePath(running, "com.kestrunelabs.None"), std::nullopt);

    // Only valid places count; the version decides, not the order given.
    const std::string trashed = make(dir / "home/.local/share/Trash/files/Velmora.app", "com.kestrunelabs.Velmora", "999");
    const std::string older = make(dir / "a/Velmora.app", "com.kestrunelabs.Velmora", "2.0.1");
    const std::string newer = make(dir / "b/Velmora.app", "com.kestrunelabs.Velmora", "2.0.10");
    // The copy in the Trash has the highest version, 999, yet it is passed over; 2.0.10 then wins
    // over 2.0.1 whether it comes last or first.
    EXPECT_EQ(KTAppInstaller::bestUpgradePath({trashed, older, newer}), newer);
    EXPECT_EQ(KTAppInstaller::bestUpgradePath({newer, older}), newer);
    EXPECT_EQ(KTAppInstaller::bestUpgradePath({trashed}), std::nullopt);
    EXPECT_EQ(KTAppInstaller::bestUpgradePath({}), std::nullopt);
}

} // namespace
