// What the tests of the restart into an Ignivane drive need: a drive on a
// loop device laid out as the bootable-drive task leaves one (GPT: BIOS boot
// partition, EFI system partition, ext4 root named "Velmora Ignivane"),
// with fixed GUIDs and its root mounted; and a boot root for a test daemon
// (--boot-root): grub-reboot and efibootmgr as scripts that record their
// arguments and never touch the machine's firmware or GRUB, a GRUB menu
// with an entry for the drive, and a firmware folder that says "EFI" only
// when a test makes it.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fake_tool.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/scratch_dir.h"

namespace velmorad_test {

inline constexpr char kBootESPGuid[] = "0c9e3a77-61d4-4e6b-8e33-7a1f0b2c4d5e";
inline constexpr char kBootRootUUID[] = "6b1f0c2e-0d43-4b8a-9f0e-3e2d1c0b9a87";
inline constexpr char kBootLabel[] = "Velmora Ignivane";

// The firmware's entries before the drive has one of its own.
inline constexpr char kBootListing[] =
    "BootCurrent: 0001\n"
    "BootOrder: 0001,0000\n"
    "Boot0000* UiApp\tFvVol(7cb8bdc9-f8eb-4f34-aaea-3ee4af6516a1)/FvFile(462caa21-7614-4503-836e-8ab6f4662331)\n"
    "Boot0001* debian\tHD(1,GPT,5a1bd0d4-3b8e-4c44-9c51-0f2a1e0f3c11,0x800,0x100000)/File(\\EFI\\debian\\shimx64.efi)\n";

// The running system's menu, with the entry os-prober made for the drive.
inline constexpr char kBootMenu[] =
    "menuentry 'Debian GNU/Linux' $menuentry_id_option 'gnulinux-simple-11111111-2222-3333-4444-555555555555' {\n"
    "\tlinux /boot/vmlinuz root=UUID=11111111-2222-3333-4444-555555555555 ro quiet\n"
    "}\n"
    "menuentry 'Debian GNU/Linux 12 (bookworm) (on /dev/sdb3)' $menuentry_id_option "
    "'osprober-gnulinux-simple-6b1f0c2e-0d43-4b8a-9f0e-3e2d1c0b9a87' {\n"
    "\tsearch --no-floppy --fs-uuid --set=root 6b1f0c2e-0d43-4b8a-9f0e-3e2d1c0b9a87\n"
    "\tlinux /boot/vmlinuz-6.1.0-10-amd64 root=/dev/sdb3\n"
    "}\n";

// A boot root in dir's folder "boot": tools/grub-reboot and
// tools/efibootmgr append "<tool> [arg][arg]..." lines to boot/tools.log.
// Files of the folder steer them: "fail" makes both fail; "created" (made
// by efibootmgr --create-only) lists an entry 0002 for the drive's EFI
// system partition; "nextset" lists a BootNext.
class BootRoot {
public:
    explicit BootRoot(velmora_test::ScratchDir& dir) : dir_(dir)
    {
        std::filesystem::create_directories(file("tools"));
        velmora_test::writeFile(file("listing"), kBootListing);
        velmora_test::writeFile(file("grub.cfg"), kBootMenu);
        const std::string log = file("tools.log");
        const std::string record =
            "for a in \"$@\"; do printf '[%s]' \"$a\" >>'" + log + "'; done; echo >>'" + log + "'\n";
        velmora_test::fake_tool(dir_, "boot/tools/grub-reboot",
                                "printf 'grub-reboot ' >>'" + log + "'\n" + record + "[ -f '" + file("fail") +
                                    "' ] && exit 1\nexit 0");
        velmora_test::fake_tool(
            dir_, "boot/tools/efibootmgr",
            "printf 'efibootmgr ' >>'" + log + "'\n" + record + "[ -f '" + file("fail") + "' ] && exit 1\n" +
                "case \"$1\" in\n"
                "  -v|'') cat '" + file("listing") + "'\n" +
                "         [ -f '" + file("nextset") + "' ] && echo 'BootNext: 0002'\n" +
                "         [ -f '" + file("created") + "' ] && printf 'Boot0002  Velmora Ignivane\\tHD(2,GPT," +
                kBootESPGuid + ",0x1000,0x32000)/File(\\\\EFI\\\\BOOT\\\\BOOTX64.EFI)\\n' ;;\n" +
                "  --create-only) touch '" + file("created") + "' ;;\n" + "esac\nexit 0");
    }

    std::string folder() const { return dir_.file("boot"); }
    std::string file(const std::string& name) const { return dir_.file("boot/" + name); }
    void bootByEFI(bool efi) const
    {
        if (efi)
            std::filesystem::create_directories(file("firmware-efi"));
        else
            std::filesystem::remove_all(file("firmware-efi"));
    }
    void flag(const std::string& name, bool on) const
    {
        if (on)
            velmora_test::writeFile(file(name), "");
        else
            std::filesystem::remove(file(name));
    }
    // The recorded tool lines, and a fresh log.
    std::vector<std::string> takeToolLines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(std::filesystem::exists(file("tools.log")) ? velmora_test::readFile(file("tools.log"))
                                                                          : "");
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        std::filesystem::remove(file("tools.log"));
        return lines;
    }

private:
    velmora_test::ScratchDir& dir_;
};

// The ways a next start is set from the drive, with the tool lines each
// records: the GRUB menu entry of its root file system when the machine
// started by BIOS, else the firmware's entry of its EFI system partition,
// made outside the boot order first when missing. disk: the drive's kernel
// name.
struct NextBootCase {
    const char* name;
    bool efi;
    bool entryExists;
    std::vector<std::string> tools;
};
inline std::vector<NextBootCase> nextBootCases(const std::string& disk)
{
    const std::string create = "efibootmgr [--create-only][--disk][/dev/" + disk +
                               "][--part][2][--label][Velmora Ignivane][--loader][\\EFI\\BOOT\\BOOTX64.EFI]";
    return {
        {"BIOS: GRUB's menu entry of the drive, once", false, false,
         {"grub-reboot [osprober-gnulinux-simple-6b1f0c2e-0d43-4b8a-9f0e-3e2d1c0b9a87]"}},
        {"EFI: the drive's firmware entry, once", true, true, {"efibootmgr [-v]", "efibootmgr [--bootnext][0002]"}},
        {"EFI without an entry: one is made outside the boot order", true, false,
         {"efibootmgr [-v]", create, "efibootmgr [-v]", "efibootmgr [--bootnext][0002]"}},
    };
}

// A drive as the bootable-drive task leaves it, on a loop device that shows
// its partitions, its root file system mounted on dir's folder "ignivane".
class BootDrive {
public:
    // Null, with the reason, when the machine refuses loop devices or a tool
    // is missing.
    static std::unique_ptr<BootDrive> make(velmora_test::ScratchDir& dir, std::string& why)
    {
        std::unique_ptr<BootDrive> drive(new BootDrive);
        const std::string image = dir.file("drive.img");
        std::ofstream(image).close();
        std::filesystem::resize_file(image, 40 << 20);
        if (std::system(("sgdisk -n1:2048:+1M -t1:EF02 -n2:0:+8M -t2:EF00 -u2:" + std::string(kBootESPGuid) +
                         " -n3:0:0 -t3:8300 '" + image + "' >/dev/null")
                            .c_str()) != 0) {
            why = "no sgdisk";
            return nullptr;
        }
        drive->loop_ = velmora_test::loop_device::attach(image, why, {.partitions = true});
        if (!drive->loop_ || !drive->loop_->show_partitions(why)) return nullptr;
        const auto parts = drive->loop_->partition_names();
        if (parts.size() != 3) {
            why = "the kernel shows " + std::to_string(parts.size()) + " partitions";
            return nullptr;
        }
        drive->root_ = parts[2];
        if (std::system(("mkfs.ext4 -q -F -U " + std::string(kBootRootUUID) + " -L '" + kBootLabel + "' /dev/" +
                         drive->root_ + " >/dev/null 2>&1")
                            .c_str()) != 0) {
            why = "no mkfs.ext4";
            return nullptr;
        }
        // udev may still be reading the new file system: the registry's
        // probe reads the device itself, but settle for a stable view.
        std::system("udevadm settle -t 5 >/dev/null 2>&1");
        drive->mountPoint_ = dir.file("ignivane");
        ::mkdir(drive->mountPoint_.c_str(), 0755);
        if (::mount(("/dev/" + drive->root_).c_str(), drive->mountPoint_.c_str(), "ext4", 0, nullptr) != 0) {
            why = std::string("cannot mount the drive's root: ") + std::strerror(errno);
            return nullptr;
        }
        drive->mounted_ = true;
        return drive;
    }
    ~BootDrive()
    {
        if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
    }

    const velmora_test::loop_device& loop() const { return *loop_; }
    std::string rootName() const { return root_; }
    std::string mountPoint() const { return mountPoint_; }

private:
    BootDrive() = default;
    std::unique_ptr<velmora_test::loop_device> loop_;
    std::string root_;
    std::string mountPoint_;
    bool mounted_ = false;
};

} // namespace velmorad_test
