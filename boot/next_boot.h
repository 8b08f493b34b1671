// Choosing what the machine starts from next, once. Setting it needs root:
// velmorad does it for the application (its setNextBoot: request), from the
// facts of the drive it reads itself.
//
//   VLBootTools tools = VLBootTools::standard();
//   std::string why;
//   auto target = VLBootTargetForVolume(iokit::registry(), "sdb3");
//   if (target && VLSetNextBoot(tools, *target, &why)) ...
//
// Where the machine starts by EFI (tools.firmwareFolder exists) the next
// start is the firmware's boot entry that loads from the drive's EFI system
// partition (efibootmgr --bootnext), made without a place in the boot order
// when there is none yet; otherwise it is the entry of the running system's
// GRUB menu that starts the drive's root file system (grub-reboot). Both
// choices hold for one start only: the start after it goes back to the
// machine's usual system. Every tool runs with a fixed environment and an
// argument vector; none of its input comes from outside the machine's own
// tables.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace iokit {
class registry;
}

// The tools and tables the choice uses.
struct VLBootTools {
    std::string toolsFolder;    // holds grub-reboot and efibootmgr
    std::string firmwareFolder; // present when the machine started by EFI
    std::string grubConfig;     // the running system's GRUB menu

    // /usr/sbin, /sys/firmware/efi, /boot/grub/grub.cfg.
    static VLBootTools standard();
    bool bootsByEFI() const;
    // Whether the firmware starts systems with Secure Boot on: the
    // SecureBoot variable of the global EFI namespace
    // (firmwareFolder/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c:
    // four attribute bytes, then its one value byte) holds 1. False without
    // EFI, without the variable, or with any other value.
    bool secureBootEnabled() const;
};

// What identifies an Ignivane drive to the boot tables.
struct VLBootTarget {
    std::string rootUUID;           // the file-system UUID of its root volume
    std::string disk;               // the whole disk's kernel name ("sdb")
    int espPartition = 0;           // the number of its EFI system partition; 0: none
    std::string espPartitionUUID;   // that partition's GPT unique ID
    std::string label;              // the name of a firmware entry made for it
};

// The boot facts of the volume with that kernel name, read from the
// kernel's registry: its file system's UUID, its whole disk, and that
// disk's EFI system partition (number and GPT unique ID, lower case) when
// it has one; the firmware entry's label is the volume's own label
// ("Ignivane" when it has none). Nothing when the registry does not know
// the name as a partition of a disk.
std::optional<VLBootTarget> VLBootTargetForVolume(const iokit::registry& registry, const std::string& bsdName);

// A firmware boot entry as efibootmgr lists it.
struct VLEFIBootEntry {
    std::string number; // four hexadecimal digits
    std::string label;
    std::string path;   // the device path text
};
std::vector<VLEFIBootEntry> VLParseEFIBootEntries(const std::string& listing);
// The entry whose device path loads from the partition with that GPT
// unique ID (compared without regard to case); empty number when none.
VLEFIBootEntry VLEFIEntryForPartition(const std::vector<VLEFIBootEntry>& entries, const std::string& partitionUUID);

// The grub-reboot argument of the menu entry (in a submenu: "submenu>entry",
// each by its id when it has one, else by its title) whose commands name
// the root file system rootUUID; empty when the menu has none.
std::string VLGrubEntryForRoot(const std::string& grubConfig, const std::string& rootUUID);

// Sets the next start to the drive; false with the reason when there is no
// way to start it or a tool fails.
bool VLSetNextBoot(const VLBootTools& tools, const VLBootTarget& target, std::string* why);

// Takes back a one-time choice of the firmware (the next start is the
// machine's usual one); true when there was none to take back.
bool VLClearNextBoot(const VLBootTools& tools, std::string* why);
