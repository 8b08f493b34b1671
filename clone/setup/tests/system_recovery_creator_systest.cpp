// The recovery set's choices on a source tree read at /mnt/<name> (a
// private mount namespace keeps the mount to this test).
#include "clone/setup/system_recovery_creator.h"

#include "backupconfig/store.h"

#include "testing/files.h"
#include "testing/mount_namespace.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

using velmora_test::ScratchDir;
using velmora_test::writeFile;

// Which items of a source the set copies, through the set's own decision.
TEST(RecoverySet, SelectsAMinimalSystemWithTheUsersSettings)
{
    std::string why;
    if (!velmora_test::enter_private_mount_namespace(why))
        GTEST_SKIP() << why;
    ScratchDir dir("recset");
    const std::string target = dir.file("target");
    std::filesystem::create_directories(target);
    KT::BackupOptions options;
    const auto set = KT::make_recovery_set("/", target, options);
    ASSERT_EQ(set->sources.size(), 1u);
    EXPECT_EQ(set->sources[0].path.str(), "/");
    ASSERT_EQ(set->targets.size(), 1u);
    EXPECT_STREQ(set->targets[0]->store->type(), "file");
    ASSERT_FALSE(set->excludes.empty());
    EXPECT_EQ(set->excludes.back()->text().str(), "User Exclude");

    // Items of a source tree made here, so that the filter sees real
    // folders and files.
    // The source: a folder of this test, read at /mnt/velmora-source.
    const std::string src = dir.file("src");
    const std::string at = "/mnt/velmora-source";
    for (const char* f : {"usr/bin/ls", "etc/fstab", "home/jane/.config/app/settings.conf", "home/jane/Documents/a.txt",
             "home/jane/.cache/x.db", "var/log/syslog", "usr/share/doc/bash/README", "boot/vmlinuz-6.1",
             "opt/kestrune/Velmora.app/Contents/Info.plist", "srv/www/index.html", "data/big.iso", "swapfile",
             "etc/NetworkManager/system-connections/wifi", "home/jane/.config/google-chrome/Default/History"})
        writeFile(src + "/" + f, "x");
    std::filesystem::create_directories(src + "/home/jane/Desktop");
    std::filesystem::create_directories(src + "/proc");
    std::filesystem::create_directories(at);
    ASSERT_EQ(::mount(src.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    struct Case {
        const char* path;
        bool taken;
    } cases[] = {
        {"usr/bin/ls", true},
        {"etc/fstab", true},
        {"boot/vmlinuz-6.1", true},
        {"proc", true},
        {"srv", true},
        {"srv/www/index.html", false},
        {"home", true},
        {"home/jane", true},
        {"home/jane/Desktop", true},
        {"home/jane/.config/app/settings.conf", true},
        {"home/jane/Documents/a.txt", false},
        {"home/jane/.cache/x.db", false},
        {"home/jane/.config/google-chrome/Default/History", false},
        {"var/log", true},
        {"var/log/syslog", false},
        {"usr/share/doc/bash/README", false},
        {"opt/kestrune/Velmora.app/Contents/Info.plist", true},
        {"data/big.iso", false},
        {"swapfile", false},
        {"etc/NetworkManager/system-connections/wifi", true},
    };
    for (const auto& c : cases) {
        const auto item = KT::FS::Item::make(at + "/" + c.path);
        EXPECT_EQ(KT::backup::decide(*set, item).taken, c.taken) << c.path;
    }
    // Only a source root's own folders are the system's.
    EXPECT_FALSE(KT::backup::decide(*set, KT::FS::Item::make("/media/jane/Disk/usr/share/doc/x")).taken);
    EXPECT_TRUE(KT::backup::decide(*set, KT::FS::Item::make("/media/jane/Disk/usr/bin/x")).taken);
    EXPECT_FALSE(KT::backup::decide(*set, KT::FS::Item::make("/somewhere/deeper/usr/bin/ls")).taken);

    // A target with its own network connections keeps them.
    std::filesystem::create_directories(target + "/etc/NetworkManager/system-connections");
    const auto keeping = KT::make_recovery_set("/", target, options);
    EXPECT_FALSE(
        KT::backup::decide(*keeping, KT::FS::Item::make(at + "/etc/NetworkManager/system-connections/wifi")).taken);
    EXPECT_TRUE(KT::backup::decide(*keeping, KT::FS::Item::make(at + "/etc/fstab")).taken);
    ::umount2(at.c_str(), MNT_DETACH);
}

}  // namespace
