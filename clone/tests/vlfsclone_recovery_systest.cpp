// vlfsclone --make-sys-recovery end to end: a small Linux root on an ext4
// loop volume, read at /mnt/<name> as a mounted source is, copied onto
// another ext4 loop volume. What the recovery set-up must leave there is
// checked with independent tools: blkid for the volume identities in the
// copied tables, diff for the installed application, rsync for the copied
// system folders. A copy that fails gets none of the set-up.
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using velmora_test::command_output;
using velmora_test::readFile;
using velmora_test::ScratchDir;
using velmora_test::trimmed;
using velmora_test::writeFile;

std::string q(const std::string& word) { return "'" + word + "'"; }

class RecoveryClone : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
        mountPoint_ = "/mnt/velmora-recovery-" + fs::path(dir_.path()).filename().string();
    }
    void TearDown() override
    {
        for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    }

    // An ext4 volume of megabytes on a loop device, mounted at folder;
    // false with the reason when the machine refuses.
    bool volume(const std::string& name, int megabytes, const std::string& folder,
                std::unique_ptr<velmora_test::loop_device>& loop, std::string& why)
    {
        const std::string image = dir_.file(name + ".img");
        std::ofstream(image).close();
        fs::resize_file(image, static_cast<std::uintmax_t>(megabytes) << 20);
        if (std::system(("mkfs.ext4 -q -F " + q(image) + " >/dev/null 2>&1").c_str()) != 0) {
            why = "mkfs.ext4 failed";
            return false;
        }
        loop = velmora_test::loop_device::attach(image, why);
        if (!loop) return false;
        fs::create_directories(folder);
        if (!loop->mount_at(folder, "ext4", why)) return false;
        mounted_.push_back(folder);
        return true;
    }

    std::string uuidOf(const velmora_test::loop_device& loop)
    {
        return trimmed(command_output("blkid -p -o value -s UUID " + loop.device()));
    }

    // A Debian-like root whose fstab names its own volume.
    void makeSystem(const std::string& root, const std::string& rootUUID)
    {
        writeFile(root + "/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
        writeFile(root + "/usr/lib/systemd/systemd", "#!/bin/sh\n", 0755);
        fs::create_directories(root + "/sbin");
        fs::create_symlink("/usr/lib/systemd/systemd", root + "/sbin/init");
        writeFile(root + "/etc/fstab", "UUID=" + rootUUID + " / ext4 errors=remount-ro 0 1\n");
        writeFile(root + "/usr/bin/tool", std::string(20000, 't'), 0755);
        writeFile(root + "/boot/vmlinuz-6.1.0-10-amd64", std::string(4096, 'k'));
        writeFile(root + "/boot/initrd.img-6.1.0-10-amd64", std::string(4096, 'i'));
        writeFile(root + "/var/log/syslog", "log line\n");
        writeFile(root + "/home/jane/.config/app/settings.conf", "theme=dark\n");
        writeFile(root + "/home/jane/Documents/letter.txt", "private\n");
        writeFile(root + "/home/jane/.cache/thumbs.db", "cache\n");
    }

    // The application bundle the recovery system starts at login.
    std::string makeApp()
    {
        const std::string app = dir_.file("Velmora.app");
        writeFile(app + "/Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>com.kestrunelabs.Velmora</string>"
                  "<key>CFBundleExecutable</key><string>Velmora</string></dict></plist>\n");
        writeFile(app + "/Contents/MacOS/Velmora", "#!/bin/sh\nexit 0\n", 0755);
        writeFile(app + "/Contents/Resources/recovery_hdd.icns", "icns");
        return app;
    }

    velmora_test::command_result clone(const std::string& app, const std::string& source, const std::string& target)
    {
        fs::create_directories(dir_.file("cache"));
        return velmora_test::run_command(dir_, "env XDG_CACHE_HOME=" + q(dir_.file("cache")) + " " VLFSCLONE_PROGRAM
                                               " --verbose --make-sys-recovery " + q(app) + " " + q(source) + " " +
                                               q(target));
    }

    ScratchDir dir_{"vlfsclone-recovery"};
    std::string mountPoint_;
    std::vector<std::string> mounted_;
};

TEST_F(RecoveryClone, CopyBecomesAMarkedSystemThatStartsTheApplication)
{
    std::string why;
    std::unique_ptr<velmora_test::loop_device> sourceLoop, targetLoop;
    const std::string source = mountPoint_ + "-src", target = dir_.file("target");
    if (!volume("source", 24, source, sourceLoop, why) || !volume("target", 24, target, targetLoop, why))
        GTEST_SKIP() << why;
    makeSystem(source, uuidOf(*sourceLoop));
    const std::string app = makeApp();

    const auto r = clone(app, source, target);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("\nERROR,"), std::string::npos) << r.out;

    // The mark by which the disk model knows the suite's recovery volume.
    EXPECT_TRUE(fs::is_regular_file(target + "/.com.kestrunelabs.recoverydisk")) << r.out;
    // The application, whole, and the login entry that starts it from the
    // recovery system's own root.
    EXPECT_EQ(command_output("diff -r " + q(app) + " " + q(target + "/opt/kestrune/Velmora.app") + " 2>&1"), "");
    const std::string entry = target + "/etc/xdg/autostart/com.kestrunelabs.Velmora.desktop";
    ASSERT_TRUE(fs::exists(entry)) << r.out;
    const std::string text = readFile(entry);
    EXPECT_NE(text.find("\nExec=\"/opt/kestrune/Velmora.app/Contents/MacOS/Velmora\" -KestruneRecovery\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;

    // The copied system folders are equal to the source's.
    for (const char* folder : {"etc/os-release", "usr/", "boot/vmlinuz-6.1.0-10-amd64"}) {
        const std::string diff = command_output("rsync -n -a -i --checksum " + q(source + "/" + folder) + " " +
                                                q(target + "/" + folder) + " 2>&1");
        EXPECT_EQ(diff, "") << folder;
    }
    // The user's settings come along, their documents, caches and the logs
    // do not.
    EXPECT_EQ(readFile(target + "/home/jane/.config/app/settings.conf"), "theme=dark\n");
    EXPECT_FALSE(fs::exists(target + "/home/jane/Documents/letter.txt"));
    EXPECT_FALSE(fs::exists(target + "/home/jane/.cache/thumbs.db"));
    EXPECT_FALSE(fs::exists(target + "/var/log/syslog"));

    // The copy's table names its own volume, not the source's.
    const std::string targetUUID = uuidOf(*targetLoop);
    ASSERT_FALSE(targetUUID.empty());
    EXPECT_EQ(readFile(target + "/etc/fstab"), "UUID=" + targetUUID + " / ext4 errors=remount-ro 0 1\n");
    // Its menu starts the copied kernel from the copy's root.
    const std::string menu = readFile(target + "/boot/grub/grub.cfg");
    EXPECT_NE(menu.find("root=UUID=" + targetUUID), std::string::npos) << menu;
    EXPECT_NE(menu.find("vmlinuz-6.1.0-10-amd64"), std::string::npos) << menu;
    // The folders the system mounts on exist.
    for (const char* folder : {"dev", "proc", "sys", "run"}) EXPECT_TRUE(fs::is_directory(target + "/" + folder));
}

TEST_F(RecoveryClone, FailedCopyIsNeitherMarkedNorGivenTheApplication)
{
    std::string why;
    std::unique_ptr<velmora_test::loop_device> sourceLoop, targetLoop;
    const std::string source = mountPoint_ + "-src", target = dir_.file("target");
    // A target too small for the source's system.
    if (!volume("source", 48, source, sourceLoop, why) || !volume("target", 8, target, targetLoop, why))
        GTEST_SKIP() << why;
    makeSystem(source, uuidOf(*sourceLoop));
    writeFile(source + "/usr/lib/big.so", std::string(16 << 20, 'b'));
    const std::string app = makeApp();

    const auto r = clone(app, source, target);
    EXPECT_FALSE(fs::exists(target + "/.com.kestrunelabs.recoverydisk")) << r.out;
    EXPECT_FALSE(fs::exists(target + "/opt/kestrune/Velmora.app")) << r.out;
    EXPECT_FALSE(fs::exists(target + "/etc/xdg/autostart/com.kestrunelabs.Velmora.desktop")) << r.out;
    EXPECT_NE(r.out.find("ERROR,"), std::string::npos) << "the failure is reported: " << r.out;
}

} // namespace
