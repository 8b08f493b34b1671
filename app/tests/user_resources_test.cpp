// The settings a limited system takes from the users of other local file
// systems: a mount table of the test's own whose mount points are scratch
// folders, property lists converted to binary by plistutil, and the
// allow-list applied afterwards as the launch applies it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "app/external_resources.h"
#include "app/velmora_controller.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace user_resources_test {

using velmora_test::ScratchDir;

class UserResources : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (velmora_test::command_output("command -v plistutil").empty()) GTEST_SKIP() << "plistutil is not installed";
    }

    // A home with a settings file made by plistutil from the keys (XML
    // dictionary body); mode as given.
    void userWithSettings(const std::string& volume, const std::string& user, const std::string& body,
                          mode_t mode = 0600)
    {
        std::string folder = volume + "/home/" + user;
        for (const char* part : {"", "/.config", "/.config/kestrune"}) ::mkdir((folder + part).c_str(), 0700);
        const std::string xml = dir_.file(user + ".xml");
        velmora_test::writeFile(xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" +
                                         body + "</dict></plist>\n");
        const std::string file = folder + "/.config/kestrune/com.kestrunelabs.Velmora2.plist";
        ASSERT_EQ(velmora_test::command_output("plistutil -i '" + xml + "' -o '" + file + "' -f bin && echo ok"), "ok\n");
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    }

    std::string volume(const std::string& name)
    {
        const std::string path = dir_.file(name);
        ::mkdir(path.c_str(), 0755);
        ::mkdir((path + "/home").c_str(), 0755);
        return path;
    }

    // One mountinfo line per (source, mount point).
    std::string mountinfo(const std::vector<std::pair<std::string, std::string>>& mounts)
    {
        std::string text;
        int id = 30;
        for (const auto& [source, point] : mounts) {
            const std::string number = std::to_string(id++);
            text += number + " 1 7:" + number + " / " + point + " rw,relatime shared:1 - " +
                    (source.rfind("/dev/", 0) == 0 ? "ext4 " : "tmpfs ") + source + " rw\n";
        }
        velmora_test::writeFile(dir_.file("mountinfo"), text);
        return dir_.file("mountinfo");
    }

    ScratchDir dir_{"user-resources"};
};

TEST_F(UserResources, TheFirstReadableUserFileOnALocalVolumeWinsAndOnlyAllowedKeysAreTaken)
{
    const std::string network = volume("network");
    const std::string disk = volume("disk");
    // A volume without a block device behind it is not looked at.
    userWithSettings(network, "eve", "<key>DisplayAnimations</key><true/>");
    // A file others may write is not read; a link is no home.
    userWithSettings(disk, "alice", "<key>DisplayAnimations</key><true/>", 0666);
    userWithSettings(disk, "bob",
                     "<key>DisplayAnimations</key><false/><key>DoNotConfirmOperations</key><true/>"
                     "<key>RecentFiles</key><array><string>/x</string></array>"
                     "<key>KTServiceHost</key><string>evil.example</string>");
    ::symlink((disk + "/home/bob").c_str(), (disk + "/home/aaa-link").c_str());
    const std::string table = mountinfo({{"/dev/sda1", "/"}, {"server:/export", network}, {"/dev/loop7", disk}});
    const auto found = velmora::VLFindUserResources(table, dir_.file("no-root"));
    ASSERT_TRUE(found);
    // Pruned: the recent items are gone; the rest waits for the allow-list.
    EXPECT_FALSE(found->contains("RecentFiles"));
    EXPECT_EQ(found->boolean("DisplayAnimations"), false);
    const ns::Dict allowed = velmora::VLAllowedExternalResources(*found);
    EXPECT_EQ(allowed.size(), 1u);
    EXPECT_EQ(allowed.boolean("DisplayAnimations"), false);
}

TEST_F(UserResources, WithoutAUserFileRootsOwnSettingsOfTheRunningSystemCount)
{
    const std::string disk = volume("disk");
    ::mkdir((disk + "/home/carol").c_str(), 0700);
    const std::string rootHome = dir_.file("root-home");
    ::mkdir(rootHome.c_str(), 0700);
    for (const char* part : {"/.config", "/.config/kestrune"}) ::mkdir((rootHome + part).c_str(), 0700);
    const std::string xml = dir_.file("root.xml");
    velmora_test::writeFile(xml, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>monitorShowMenu</key>"
                                 "<false/></dict></plist>");
    const std::string file = rootHome + "/.config/kestrune/com.kestrunelabs.Velmora2.plist";
    ASSERT_EQ(velmora_test::command_output("plistutil -i '" + xml + "' -o '" + file + "' && echo ok"), "ok\n");
    ::chmod(file.c_str(), 0600);
    const std::string table = mountinfo({{"/dev/loop7", disk}});
    const auto found = velmora::VLFindUserResources(table, rootHome);
    if (::geteuid() != 0) {
        // Root's file is taken only when root owns it.
        EXPECT_FALSE(found);
        return;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->boolean("monitorShowMenu"), false);
    // Only "/" mounted: nothing is looked for.
    EXPECT_FALSE(velmora::VLFindUserResources(mountinfo({{"/dev/sda1", "/"}}), rootHome));
}

} // namespace user_resources_test
