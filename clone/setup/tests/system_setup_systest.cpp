// A copied Debian-like root on a GPT disk image made bootable: its tables
// name the image's volumes, GRUB's boot code is on the image and its menu
// starts the copied kernels from the image's root file system.
#include "clone/setup/system_setup.h"

#include "testing/captured_lines.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace {

using velmora_test::command_output;
using velmora_test::readFile;
using velmora_test::ScratchDir;
using velmora_test::trimmed;
using velmora_test::writeFile;

constexpr char source_fstab[] =
    "# /etc/fstab: static file system information.\n"
    "UUID=6b1f0c2e-0d43-4b8a-9f0e-3e2d1c0b9a87 /               ext4    errors=remount-ro 0       1\n"
    "UUID=A1B2-C3D4  /boot/efi       vfat    umask=0077      0       1\n"
    "UUID=0f0e0d0c-0b0a-0908-0706-050403020100 none            swap    sw              0       0\n";

std::string expected_fstab(const std::string& root_uuid, const std::string& esp_uuid)
{
    return "# /etc/fstab: static file system information.\n"
           "UUID=" + root_uuid + " /               ext4    errors=remount-ro 0       1\n"
           "UUID=" + esp_uuid + "  /boot/efi       vfat    umask=0077      0       1\n"
           "UUID=0f0e0d0c-0b0a-0908-0706-050403020100 none            swap    sw              0       0\n";
}

void make_debian_like_tree(const std::string& root)
{
    writeFile(root + "/usr/lib/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
    std::filesystem::create_directories(root + "/etc");
    std::filesystem::create_symlink("../usr/lib/os-release", root + "/etc/os-release");
    writeFile(root + "/usr/lib/systemd/systemd", "#!/bin/sh\n", 0755);
    std::filesystem::create_directories(root + "/sbin");
    std::filesystem::create_symlink("/usr/lib/systemd/systemd", root + "/sbin/init");
    writeFile(root + "/etc/fstab", source_fstab);
    writeFile(root + "/boot/vmlinuz-6.1.0-9-amd64", std::string(4096, 'k'));
    writeFile(root + "/boot/initrd.img-6.1.0-9-amd64", std::string(4096, 'i'));
    writeFile(root + "/boot/vmlinuz-6.1.0-10-amd64", std::string(4096, 'k'));
    writeFile(root + "/boot/initrd.img-6.1.0-10-amd64", std::string(4096, 'i'));
}

std::string bytes_at(const std::string& file, std::uint64_t offset, std::size_t length)
{
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string out(length, '\0');
    in.read(out.data(), static_cast<std::streamsize>(length));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

struct Mounted {
    std::string folder;
    ~Mounted()
    {
        if (!folder.empty())
            ::umount2(folder.c_str(), MNT_DETACH);
    }
};

class SystemCopy : public ::testing::TestWithParam<bool> {
protected:
    velmora_test::CapturedLines lines_{1};
};

// A 48 MiB GPT image on a loop device: a BIOS boot partition, an EFI
// system partition (FAT) and an ext4 root mounted at dir/root.
struct Disk {
    std::string image;
    std::unique_ptr<velmora_test::loop_device> loop;
    std::string esp;
    std::string rootdev;
    std::string root;
};

// False, with the reason, when the machine refuses a step.
bool make_disk(const ScratchDir& dir, Disk& disk, std::string& why)
{
    disk.image = dir.file("disk.img");
    std::ofstream(disk.image).close();
    std::filesystem::resize_file(disk.image, 48 << 20);
    if (std::system(("sgdisk -n1:2048:+1M -t1:EF02 -n2:0:+16M -t2:EF00 -n3:0:0 -t3:8300 " + disk.image + " >/dev/null")
                        .c_str()) != 0) {
        why = "sgdisk failed";
        return false;
    }
    disk.loop = velmora_test::loop_device::attach(disk.image, why, {.partitions = true});
    if (!disk.loop || !disk.loop->show_partitions(why))
        return false;
    const auto parts = disk.loop->partition_names();
    if (parts.size() != 3) {
        why = "the kernel shows " + std::to_string(parts.size()) + " partitions";
        return false;
    }
    disk.esp = "/dev/" + parts[1];
    disk.rootdev = "/dev/" + parts[2];
    if (std::system(("mkfs.fat " + disk.esp + " >/dev/null 2>&1").c_str()) != 0 ||
        std::system(("mkfs.ext4 -q -F " + disk.rootdev + " >/dev/null 2>&1").c_str()) != 0) {
        why = "mkfs failed";
        return false;
    }
    disk.root = dir.file("root");
    std::filesystem::create_directories(disk.root);
    return disk.loop->mount_partition_at(parts[2], disk.root, "ext4", why);
}

// Parameter: whether the EFI system partition is mounted in the copy (at
// boot/efi) while the set-up runs.
TEST_P(SystemCopy, BecomesBootableOnItsOwnDisk)
{
    const bool esp_mounted = GetParam();
    ScratchDir dir("syscopy");
    Disk disk;
    std::string why;
    if (!make_disk(dir, disk, why))
        GTEST_SKIP() << why;
    const std::string& image = disk.image;
    const std::string& esp = disk.esp;
    const std::string& rootdev = disk.rootdev;
    const std::string& root = disk.root;

    const std::string source = dir.file("source");
    make_debian_like_tree(source);
    ASSERT_EQ(std::system(("cp -a " + source + "/. " + root + "/").c_str()), 0);
    Mounted esp_mount;
    if (esp_mounted) {
        std::filesystem::create_directories(root + "/boot/efi");
        if (::mount(esp.c_str(), (root + "/boot/efi").c_str(), "vfat", 0, nullptr) != 0)
            GTEST_SKIP() << "this machine cannot mount FAT: " << std::strerror(errno);
        esp_mount.folder = root + "/boot/efi";
    }
    const std::string table_before = command_output("sgdisk -p " + image + " | sed -n '/^Number/,$p'");
    const std::string entries_before = bytes_at(image, 446, 66);

    KT::system_post_setup(kestrune::u8string(source), kestrune::u8string(root));

    const std::string out = lines_.text();
    EXPECT_EQ(out.find("WARN,"), std::string::npos) << out;
    EXPECT_EQ(out.find("ERROR,"), std::string::npos) << out;
    EXPECT_NE(out.find("INFO,WARNING: Source is not /, system versions may not match" + root + "\n"),
        std::string::npos) << out;

    // The tables name the image's volumes, as blkid reads them.
    const std::string root_uuid = trimmed(command_output("blkid -p -s UUID -o value " + rootdev));
    const std::string esp_uuid = trimmed(command_output("blkid -p -s UUID -o value " + esp));
    ASSERT_FALSE(root_uuid.empty());
    ASSERT_FALSE(esp_uuid.empty());
    EXPECT_EQ(readFile(root + "/etc/fstab"), expected_fstab(root_uuid, esp_uuid));
    for (const char* folder : {"dev", "proc", "sys", "run"})
        EXPECT_TRUE(std::filesystem::is_directory(root + "/" + folder)) << folder;

    // The partition table is the one it was.
    EXPECT_EQ(command_output("sgdisk -p " + image + " | sed -n '/^Number/,$p'"), table_before);
    EXPECT_EQ(bytes_at(image, 446, 66), entries_before);

    // BIOS: GRUB's boot code in the first sector (with its signature), its
    // core image in the BIOS boot partition.
    const std::string mbr = bytes_at(image, 0, 512);
    EXPECT_NE(mbr.substr(0, 440).find("GRUB"), std::string::npos);
    EXPECT_EQ(mbr.substr(510), std::string("\x55\xaa"));
    const std::string core = readFile(root + "/boot/grub/i386-pc/core.img");
    ASSERT_GT(core.size(), 4096u);
    // (The installer patches fields of the first two sectors; the rest is
    // the image as it was built.)
    EXPECT_TRUE(bytes_at(image, 2048 * 512 + 1024, core.size() - 1024) == core.substr(1024));

    // EFI: a PE image at EFI/BOOT/BOOTX64.EFI of the EFI system partition,
    // read with sleuthkit.
    if (esp_mounted) {
        esp_mount = {};
        ASSERT_EQ(::umount2((root + "/boot/efi").c_str(), 0), 0);
    }
    const std::string listing = command_output("fls -r -p " + esp);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(listing, m, std::regex(R"re(r/r (\d+):\s+EFI/BOOT/BOOTX64\.EFI\n)re"))) << listing;
    EXPECT_EQ(command_output("icat " + esp + " " + m[1].str() + " | head -c 2"), "MZ");

    // The menu starts the copied kernels, newest first, from the image's
    // root file system.
    const std::string cfg = readFile(root + "/boot/grub/grub.cfg");
    EXPECT_NE(cfg.find("search --no-floppy --fs-uuid --set=root " + root_uuid + "\n"), std::string::npos) << cfg;
    const auto newest = cfg.find("\tlinux /boot/vmlinuz-6.1.0-10-amd64 root=UUID=" + root_uuid + " ro\n"
                                 "\tinitrd /boot/initrd.img-6.1.0-10-amd64\n");
    const auto older = cfg.find("\tlinux /boot/vmlinuz-6.1.0-9-amd64 root=UUID=" + root_uuid + " ro\n");
    EXPECT_NE(newest, std::string::npos) << cfg;
    EXPECT_NE(older, std::string::npos) << cfg;
    EXPECT_LT(newest, older);
    EXPECT_NE(cfg.find("menuentry 'Debian GNU/Linux 12 (bookworm), Linux 6.1.0-10-amd64'"), std::string::npos) << cfg;
    EXPECT_EQ(std::system(("grub-script-check " + root + "/boot/grub/grub.cfg").c_str()), 0);
}

// The copy's content comes from whoever owns the source: a table that is
// a link to a file elsewhere is neither followed nor replaced.
TEST_F(SystemCopy, LinkedTableIsNotFollowed)
{
    ScratchDir dir("syscopy-link");
    Disk disk;
    std::string why;
    if (!make_disk(dir, disk, why))
        GTEST_SKIP() << why;
    const std::string source = dir.file("source");
    make_debian_like_tree(source);
    ASSERT_EQ(std::system(("cp -a " + source + "/. " + disk.root + "/").c_str()), 0);
    const std::string victim = dir.file("victim");
    writeFile(victim, source_fstab);
    std::filesystem::remove(disk.root + "/etc/fstab");
    std::filesystem::create_symlink(victim, disk.root + "/etc/fstab");

    KT::system_post_setup(kestrune::u8string("/"), kestrune::u8string(disk.root));

    EXPECT_EQ(readFile(victim), source_fstab);
    EXPECT_TRUE(std::filesystem::is_symlink(disk.root + "/etc/fstab"));
    // The rest of the set-up still ran.
    EXPECT_TRUE(std::filesystem::exists(disk.root + "/boot/grub/grub.cfg"));
}

// The boot loader's installer runs as root and writes below boot/grub: a
// link there is not written through, and the disk gets no boot code.
TEST_F(SystemCopy, LinkedBootFolderIsNotWrittenThrough)
{
    ScratchDir dir("syscopy-bootlink");
    Disk disk;
    std::string why;
    if (!make_disk(dir, disk, why))
        GTEST_SKIP() << why;
    const std::string source = dir.file("source");
    make_debian_like_tree(source);
    ASSERT_EQ(std::system(("cp -a " + source + "/. " + disk.root + "/").c_str()), 0);
    const std::string elsewhere = dir.file("elsewhere");
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, disk.root + "/boot/grub");

    KT::system_post_setup(kestrune::u8string("/"), kestrune::u8string(disk.root));

    EXPECT_NE(lines_.text().find("WARN," + std::to_string(ELOOP) + ",Boot loader left alone: " + disk.root +
                                 "/boot is not a folder of the copy\n"),
        std::string::npos)
        << lines_.text();
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_EQ(bytes_at(disk.image, 0, 440), std::string(440, '\0')) << "no boot code on the disk";
}

INSTANTIATE_TEST_SUITE_P(EfiPartition, SystemCopy, ::testing::Values(false, true),
    [](const auto& info) { return info.param ? std::string("Mounted") : std::string("NotMounted"); });

}  // namespace
