// The installer's copy to the computer on a real temporary tree: what the
// prompt offers, which copy goes to the Trash, that the new copy is the
// running bundle's tree without the quarantine attribute (diff and getfattr
// as oracles), and that a copy that fails or is declined leaves the
// destination as it was.
#include "appframework/app_installer.h"

#include "appframework/trusted_installer.h"
#include "base/tests/command_output.h"
#include "platform/volumes/volume_sources.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using kt_test::command_output;
using kt_test::shell_quote;

class AppInstallerInstallTest : public ::testing::Test {
protected:
    velmora_test::ScratchDir dir{"app-installer-install"};
    std::string running;
    std::string install;
    std::vector<KTAppInstaller::AlertRequest> alerts;
    std::vector<std::string> trashed;
    int terminated = 0;

    void SetUp() override
    {
        running = bundle(dir / "image/Velmora.app", "2.1");
        // Contents the copy must carry: a nested file, a link, a mode, and
        // the quarantine attribute that must not come along.
        std::filesystem::create_directories(running + "/Contents/Resources/en.lproj");
        velmora_test::writeFile(running + "/Contents/Resources/en.lproj/Localizable.strings", "\"a\" = \"b\";\n");
        ASSERT_EQ(::symlink("en.lproj", (running + "/Contents/Resources/Base.lproj").c_str()), 0);
        if (::setxattr(running.c_str(), KTQuarantineAttributeName, "0083;0;web;", 11, 0) != 0)
            quarantineSet_ = false;
        install = dir / "install";
        std::filesystem::create_directories(install);
    }

    // A bundle whose program exits at once (the relaunch starts it once the
    // test process has ended).
    std::string bundle(const std::string& path, const std::string& version)
    {
        std::filesystem::create_directories(path + "/Contents/MacOS");
        velmora_test::writeFile(path + "/Contents/Info.plist",
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                "<key>CFBundleName</key><string>Velmora</string>"
                                "<key>CFBundleExecutable</key><string>Velmora</string>"
                                "<key>CFBundleShortVersionString</key><string>" +
                                    version + "</string></dict></plist>\n");
        velmora_test::writeFile(path + "/Contents/MacOS/Velmora", "#!/bin/sh\nexit 0\n", 0755);
        return path;
    }

    // An installer whose alerts answer from the list (one per alert) and
    // whose Trash is a folder of the test.
    KTAppInstaller installer(std::vector<int> answers, bool trashWorks = true)
    {
        KTAppInstaller made({install, dir / "user"});
        made.setTerminate([this] { ++terminated; });
        made.setAlertPresenter([this, answers](const KTAppInstaller::AlertRequest& alert) {
            alerts.push_back(alert);
            return alerts.size() <= answers.size() ? answers[alerts.size() - 1] : -1;
        });
        made.setTrashMover([this, trashWorks](const std::string& path) {
            trashed.push_back(path);
            if (!trashWorks)
                return false;
            std::filesystem::create_directories(dir / "trash");
            std::error_code ec;
            std::filesystem::rename(path, dir / ("trash/" + std::to_string(trashed.size())), ec);
            return !ec;
        });
        return made;
    }

    // diff -r, which compares links as links: empty when the trees agree.
    std::string differences(const std::string& a, const std::string& b)
    {
        return command_output("diff -r --no-dereference " + shell_quote(a) + " " + shell_quote(b) + " 2>&1");
    }

    std::string listing(const std::string& folder)
    {
        return command_output("ls -A " + shell_quote(folder));
    }

    bool quarantineSet_ = true;
};

TEST_F(AppInstallerInstallTest, AFreshInstallCopiesTheBundleAndRelaunches)
{
    auto installer_ = installer({0});
    EXPECT_TRUE(installer_.installWithUpgradePath(std::nullopt, running));
    const std::string copy = install + "/Velmora.app";
    EXPECT_EQ(differences(running, copy), "");
    EXPECT_EQ(listing(install), "Velmora.app\n") << "no temporary item is left";
    if (quarantineSet_) {
        EXPECT_EQ(command_output("getfattr --absolute-names -d -m - " + shell_quote(copy) + " 2>&1"), "");
    }
    EXPECT_EQ(terminated, 1);
    EXPECT_TRUE(trashed.empty());
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_FALSE(alerts[0].critical);
    EXPECT_EQ(alerts[0].message, "Copy to Computer?");
    EXPECT_EQ(alerts[0].buttons,
              (std::vector<std::string>{"Copy to the install Folder and Relaunch", "Continue", "Quit"}));
    EXPECT_NE(alerts[0].informative.find("Velmora appears to be running from an install disk."), std::string::npos)
        << alerts[0].informative;
}

// What each answer and each kind of existing copy does: the copy that goes
// to the Trash, where the new copy lands, and what is left untouched.
TEST_F(AppInstallerInstallTest, AnswersAndExistingCopiesDecideWhatHappens)
{
    struct Case {
        const char* what;
        std::optional<std::string> existing; // below dir, with its version
        std::string existingVersion;
        std::vector<int> answers;
        bool required;
        bool silent;
        bool trashWorks;
        bool result;
        int terminations;
        std::string trashedItem;  // below dir, empty: none
        std::string newCopy;      // below dir, empty: none
        std::string firstButton;  // of the first alert, empty: no alert
        bool copyError;           // the last alert is "Copy Error"
    };
    const std::vector<Case> cases = {
        {"same major elsewhere: that copy is replaced", "apps/Velmora.app", "2.0", {0}, false, false, true, true, 1,
         "apps/Velmora.app", "apps/Velmora.app", "Update in the apps Folder and Relaunch", false},
        {"other major: a copy of the bundle's name beside it", "apps/Velmora Old.app", "1.0", {0}, false, false, true,
         true, 1, "", "apps/Velmora.app", "Update in the apps Folder and Relaunch", false},
        {"the checked copy cannot go to the Trash", "apps/Velmora.app", "2.0", {0, 0}, false, false, false, false, 1,
         "apps/Velmora.app", "", "Update in the apps Folder and Relaunch", true},
        {"Continue", std::nullopt, "", {1}, false, false, true, false, 0, "", "",
         "Copy to the install Folder and Relaunch", false},
        {"Quit", std::nullopt, "", {2}, false, false, true, false, 1, "", "", "Copy to the install Folder and Relaunch",
         false},
        {"required, closed without a button", std::nullopt, "", {-1}, true, false, true, false, 1, "", "",
         "Copy to the install Folder and Relaunch", false},
        {"silent", std::nullopt, "", {}, false, true, true, true, 1, "", "install/Velmora.app", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir / "apps");
        std::filesystem::remove_all(dir / "trash");
        std::filesystem::remove_all(install);
        std::filesystem::create_directories(install);
        alerts.clear();
        trashed.clear();
        terminated = 0;
        if (c.existing)
            bundle(dir / *c.existing, c.existingVersion);
        auto installer_ = installer(c.answers, c.trashWorks);
        installer_.setRequiredInstall(c.required);
        installer_.setSilentInstall(c.silent);
        EXPECT_EQ(installer_.installWithUpgradePath(
                      c.existing ? std::optional<std::string>(dir / *c.existing) : std::nullopt, running),
                  c.result);
        EXPECT_EQ(terminated, c.terminations);
        if (c.trashedItem.empty()) {
            EXPECT_TRUE(trashed.empty());
        } else {
            EXPECT_EQ(trashed, std::vector<std::string>{dir / c.trashedItem});
        }
        if (!c.newCopy.empty()) {
            EXPECT_EQ(differences(running, dir / c.newCopy), "");
        } else {
            EXPECT_EQ(listing(install), "");
            if (c.existing) {
                EXPECT_EQ(listing(dir / "apps"), std::filesystem::path(*c.existing).filename().string() + "\n");
            }
        }
        if (c.firstButton.empty()) {
            EXPECT_TRUE(alerts.empty());
        } else {
            ASSERT_FALSE(alerts.empty());
            EXPECT_EQ(alerts[0].buttons.front(), c.firstButton);
            EXPECT_EQ(alerts[0].buttons.size(), c.required ? 1u : 3u);
        }
        ASSERT_EQ(!alerts.empty() && alerts.back().critical, c.copyError);
        if (c.copyError) {
            EXPECT_EQ(alerts.back().message, "Copy Error");
            EXPECT_EQ(alerts.back().buttons, std::vector<std::string>{"Quit"});
        }
    }
}

// The required prompt names the folder, and a prompt message of the
// application replaces the text unchanged (its "%@" too).
TEST_F(AppInstallerInstallTest, RequiredPromptAndOwnMessage)
{
    {
        auto installer_ = installer({1});
        installer_.setRequiredInstall(true);
        EXPECT_FALSE(installer_.installWithUpgradePath(std::nullopt, running));
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].message, "Copy to Computer");
        EXPECT_EQ(alerts[0].informative, "Velmora will be copied to the install folder.");
    }
    alerts.clear();
    auto installer_ = installer({1});
    installer_.setPromptMessage("Install 100% of %@ now");
    EXPECT_FALSE(installer_.installWithUpgradePath(std::nullopt, running));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].informative, "Install 100% of %@ now");
}

// A copy that fails half-way (a FIFO in the bundle cannot be copied) leaves
// no part of it in the folder and ends in the "Copy Error" alert; so does an
// item in the way that could not be moved to the Trash, which stays as it was.
TEST_F(AppInstallerInstallTest, AFailedCopyLeavesNothingBehind)
{
    ASSERT_EQ(::mkfifo((running + "/Contents/Resources/pipe").c_str(), 0644), 0);
    {
        auto installer_ = installer({0, 0});
        EXPECT_FALSE(installer_.installWithUpgradePath(std::nullopt, running));
        EXPECT_EQ(listing(install), "");
        ASSERT_EQ(alerts.size(), 2u);
        EXPECT_EQ(alerts[1].message, "Copy Error");
        EXPECT_EQ(alerts[1].informative, "Velmora could not be copied. Please use the Finder to copy Velmora from the "
                                         "install disk to your computer.");
        EXPECT_EQ(terminated, 1);
    }
    std::filesystem::remove(running + "/Contents/Resources/pipe");

    // Another major version in the way; the Trash refuses it.
    alerts.clear();
    terminated = 0;
    const std::string inTheWay = bundle(install + "/Velmora.app", "1.0");
    velmora_test::writeFile(inTheWay + "/mine", "keep me");
    auto installer_ = installer({0, 0}, false);
    EXPECT_FALSE(installer_.installWithUpgradePath(std::nullopt, running));
    EXPECT_EQ(trashed, std::vector<std::string>{inTheWay});
    EXPECT_EQ(velmora_test::readFile(inTheWay + "/mine"), "keep me");
    EXPECT_EQ(listing(install), "Velmora.app\n");
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1].message, "Copy Error");
    EXPECT_EQ(terminated, 1);
}

// The relaunched copy's eject: the loop device of the install volume is
// unmounted and detached, in that order, and its image goes to the Trash
// only when both succeeded; a volume that is no loop device runs nothing.
TEST_F(AppInstallerInstallTest, TheInstallDiskIsDetachedBeforeItsImageGoesToTheTrash)
{
    const std::string sys = dir / "sys";
    std::filesystem::create_directories(sys + "/block/loop4/loop");
    velmora_test::writeFile(sys + "/block/loop4/loop/backing_file", "/home/ann/Velmora 3.img\n");
    const std::string mountinfo = dir / "mountinfo";
    velmora_test::writeFile(mountinfo, "20 1 8:2 / / rw,relatime - ext4 /dev/sda2 rw\n"
                                       "36 20 7:4 / /media/ann/Velmora\\0403 ro,relatime - hfsplus /dev/loop4 ro\n"
                                       "38 20 8:17 / /media/Disk rw,relatime - vfat /dev/sdb1 rw\n");
    volumes::scoped_sources fake({mountinfo, nullptr});
    const std::vector<std::string> unmount = {"/usr/bin/env", "udisksctl",    "unmount",     "--no-user-interaction",
                                              "--force",      "--block-device", "/dev/loop4"};
    const std::vector<std::string> detach = {"/usr/bin/env", "udisksctl", "loop-delete", "--no-user-interaction",
                                             "--block-device", "/dev/loop4"};
    struct Case {
        const char* what;
        std::string volume;
        int unmountStatus, detachStatus;
        std::vector<std::vector<std::string>> runs;
        bool trashed;
    };
    const std::vector<Case> cases = {
        {"both succeed", "/media/ann/Velmora 3", 0, 0, {unmount, detach}, true},
        {"busy volume", "/media/ann/Velmora 3", 1, 0, {unmount}, false},
        {"detach refused", "/media/ann/Velmora 3", 0, 2, {unmount, detach}, false},
        {"no loop device", "/media/Disk", 0, 0, {}, false},
        {"only a prefix of the name", "/media/ann/Velmora", 0, 0, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        trashed.clear();
        std::vector<std::vector<std::string>> runs;
        auto installer_ = installer({});
        installer_.setTrashMover([this](const std::string& path) {
            trashed.push_back(path);
            return true;
        });
        const bool result = installer_.ejectInstallVolume(c.volume, sys, [&](const std::vector<std::string>& args) {
            runs.push_back(args);
            return args[2] == "unmount" ? c.unmountStatus : c.detachStatus;
        });
        EXPECT_EQ(result, c.trashed);
        EXPECT_EQ(runs, c.runs);
        EXPECT_EQ(trashed, c.trashed ? std::vector<std::string>{"/home/ann/Velmora 3.img"} : std::vector<std::string>{});
    }
}

} // namespace
