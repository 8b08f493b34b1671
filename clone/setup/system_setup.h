// The steps that make a file-level copy of a Linux system start on its own
// volume. They run around a clone whose source is a system volume: the pre
// set-up before the first item is copied, the post set-up after the copy.
//
//     if (KT::is_system_volume(source)) {
//         KT::system_pre_setup(target);
//         ... copy ...
//         KT::system_post_setup(source, target);   // target: a mount point
//     }
//
// The post set-up (best effort: a failing step gives a WARN or ERROR line
// and the next step still runs, unless it says it stops):
//   1. the target must be the root of a mounted volume;
//   2. the mount points the kernel needs (dev, proc, sys, run) exist;
//   3. /etc/fstab and /etc/crypttab of the copy name the target's volumes
//      instead of the source's (identities read with blkid);
//   4. GRUB goes onto the target's disk: BIOS boot code with grub-install
//      --boot-directory on the target (a GPT disk needs a BIOS boot
//      partition), and an EFI image (grub-mkimage) into the disk's EFI
//      system partition when it has one that can be written: through its
//      mount when it is mounted, else with mtools on the partition;
//   5. the target's boot/grub/grub.cfg starts the copied kernels with the
//      target's root file system.
// The boot loader is left alone (a WARN line says so) on a disk that holds
// the running system's root: installing it there would change how this
// machine starts; and when the copy's boot or boot/grub is not a folder of
// its own (a link), because the installer writes there as root.
// Every tool is run through /usr/bin/env with a fixed PATH, the fixed
// environment of KT::minimal_environment() and an argument vector. Files
// inside the target are reached without following a symbolic link (the
// copy's content comes from whoever owns the source).
#pragma once

#include "base/u8string.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace volumes {
class mount_table;
}
namespace iokit {
class device_names;
}

namespace KT {

// The search path every set-up tool is looked up in.
inline constexpr char setup_tool_path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// Runs `tool` (a name looked up in setup_tool_path) with `arguments`,
// without a terminal, its output sent to /dev/null, and waits: the raw wait
// status (0 for exit status 0, n * 256 for exit status n), or the error
// number of a failed start.
int run_setup_tool(const std::string& tool, const std::vector<std::string>& arguments);

// A Linux root file system: it holds etc/os-release and an init program
// (sbin/init or usr/lib/systemd/systemd). Neither is followed when it is a
// symbolic link; its presence is enough.
bool is_system_volume(const kestrune::u8string& path);

// Before the copy: the INFO line (level 1) "pre system setup: <target>".
// Linux file systems keep ownership without being told, so nothing else is
// needed.
void system_pre_setup(const kestrune::u8string& target);

// After the copy; see the top of this file.
void system_post_setup(const kestrune::u8string& source, const kestrune::u8string& target);

namespace setup {

// Identities of one volume as blkid prints them (lower-case hexadecimal).
struct volume_ids {
    std::string uuid;      // of the file system (or of a LUKS container)
    std::string partuuid;  // of the GPT or MBR partition holding it
    bool empty() const { return uuid.empty() && partuuid.empty(); }
};

// What the tables of the copy should name.
struct target_volumes {
    volume_ids root;
    // Volumes mounted below the target, by their mount point in the copied
    // system ("/boot", "/home"); the EFI system partition of the target's
    // disk is listed under "/boot/efi" and "/efi" when it is not mounted.
    std::map<std::string, volume_ids> mounts;
    // The LUKS container under the target's root file system, when it has
    // one.
    volume_ids root_container;
};

// The fstab text with the volume field of every entry for "/" and for the
// mount points of `volumes.mounts` naming the target's volume: UUID=,
// PARTUUID=, /dev/disk/by-uuid/ and /dev/disk/by-partuuid/ keep their kind,
// a kernel device name (/dev/sda2) becomes UUID=. Entries of other mount
// points, comments, blank lines and the spacing are kept as they are.
// `root_mapper` receives the name of the /dev/mapper/ device the root entry
// names, if any.
std::string rewrite_fstab(std::string_view text, const target_volumes& volumes, std::string* root_mapper);

// The crypttab text with the entry named `root_mapper` unlocking the
// target's root container (UUID=); everything else kept.
std::string rewrite_crypttab(std::string_view text, const volume_ids& root_container, const std::string& root_mapper);

// One kernel of the copied system, paths as GRUB reads them on the boot
// volume.
struct boot_kernel {
    std::string version;
    std::string image;   // "/boot/vmlinuz-6.1.0-18-amd64"
    std::string initrd;  // empty when there is none
};

// The kernels in target/boot (vmlinuz-<version>, with initrd.img-<version>
// when present), newest version first. `prefix` is what GRUB puts before
// the names ("/boot", or "" when /boot is a volume of its own).
std::vector<boot_kernel> find_kernels(const std::string& target, const std::string& prefix);

// The boot menu: one entry per kernel, newest first, each finding its boot
// volume by `boot_uuid` and giving the kernel root=UUID=<root_uuid>.
std::string grub_config(const std::string& system_name, const std::string& root_uuid, const std::string& boot_uuid,
    const std::vector<boot_kernel>& kernels);

// Whether the disk (a kernel name) holds the file system mounted at "/" in
// `table`, directly or under a device-mapper device built on one of its
// partitions.
bool disk_holds_running_system(const std::string& disk, const volumes::mount_table& table,
    const iokit::device_names& names);

}  // namespace setup
}  // namespace KT
