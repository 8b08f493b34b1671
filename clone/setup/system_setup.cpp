/*
 * Makes a copied Linux system startable from the volume it now lies on. The post set-up finds the
 * target's devices through the mount table and blkid, and collects them in one target_layout that
 * the later steps share. It rewrites fstab and crypttab, installs GRUB for BIOS, EFI or both, and
 * writes the boot menu. Order matters: the EFI partition joins the layout before the tables are
 * rewritten, and a missing boot folder is made before the boot loader needs it. A target that
 * cannot be used ends the work early, while a failed later step only warns.
 */
#include "clone/setup/system_setup.h"

#include "appframework/install_file_operations.h"
#include "base/filesystem.h"
#include "base/process.h"
#include "base/run_tool.h"
#include "clone/backup/run/builtin_rules.h"
#include "clone/output/output_entry.h"
#include "clone/setup/target_files.h"
#include "platform/foundation/plist.h"
#include "platform/iokit/device_names.h"
#include "platform/volumes/mount_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace KT {

namespace {

using sink::entry;
namespace install_fs = KT::install_fs;
using setup::parent_inside;
using setup::present_inside;
using setup::read_inside;
using setup::write_inside;

// GPT partition types, as blkid prints them.
constexpr char bios_boot_type[] = "21686148-6449-6e6f-744e-656564454649";
// Compared as plain text with blkid's output, so the lower-case spelling matters.
constexpr char efi_system_type[] = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";

// The GRUB modules built into the EFI image: enough to find the boot
// volume by its UUID, read its menu and start a Linux kernel without
// loading anything more from disk.
const std::vector<std::string> efi_modules = {"part_gpt", "part_msdos", "fat", "ext2", "btrfs", "xfs", "normal",
    "linux", "search", "search_fs_uuid", "configfile", "echo", "test", "gzio", "boot", "ls", "cat", "all_video",
    "loadenv", "reboot", "halt"};

std::string text_of(const kestrune::u8string& s) { return s.str(); }

// --- tools ----------------------------------------------------------------

std::vector<std::string> env_arguments(const std::vector<std::string>& assignments, const std::string& tool,
    const std::vector<std::string>& arguments)
{
    // env reads the leading NAME=value words as settings and the first other word as the command,
    // so the assignments must stand before the tool.
    std::vector<std::string> words{setup_tool_path};
    words.insert(words.end(), assignments.begin(), assignments.end());
    words.push_back(tool);
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
}

int run_with(const std::vector<std::string>& assignments, const std::string& tool, const std::vector<std::string>& arguments)
{
    // ktlaunch gets a full argument vector, so the program's own name comes first; tool_output
    // hands run_tool the same words without it.
    std::vector<std::string> words{"env"};
    for (auto& w : env_arguments(assignments, tool, arguments))
        words.push_back(std::move(w));
    // Both vectors are named objects because the pointers from get() must stay valid for the whole
    // call.
    const c_string_vector argv(std::move(words));
    const c_string_vector envp(minimal_environment());
    return ktlaunch("/usr/bin/env", argv.get(), envp.get(), ktlaunch_wait, nullptr, nullptr);
}

// What a tool prints on its standard output, when it exits with 0.
std::optional<std::string> tool_output(const std::string& tool, const std::vector<std::string>& arguments)
{
    tool_options options;
    options.environment = minimal_environment();
    ns::Data out;
    const auto result = run_tool("/usr/bin/env", env_arguments({}, tool, arguments), {}, &out, nullptr, options);
    // A tool that was killed or failed gives no result at all, so that half an output is not taken
    // for a full answer.
    if (result.end != tool_end::exited || result.status != 0)
        return std::nullopt;
    return std::string(out.view());
}

// blkid's low-level probe of a device: its tags (UUID, TYPE, PTTYPE,
// PART_ENTRY_TYPE, PART_ENTRY_UUID ...).
std::map<std::string, std::string> probe(const std::string& device)
{
    std::map<std::string, std::string> tags;
    // With -p blkid reads the device itself and bypasses its cache, which could still hold the
    // identity from before the volume was formatted. If the probe fails the map stays empty, and
    // callers see the tags as missing.
    const auto text = tool_output("blkid", {"-p", "-o", "export", device});
    if (!text)
        return tags;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        // Only the first equals sign splits the line, so a value may contain others.
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            tags[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return tags;
}

setup::volume_ids ids_of(const std::map<std::string, std::string>& tags)
{
    // A missing tag leaves its field empty, which replacement() later takes as a reason to keep
    // the old table entry.
    setup::volume_ids ids;
    if (auto it = tags.find("UUID"); it != tags.end())
        ids.uuid = it->second;
    if (auto it = tags.find("PART_ENTRY_UUID"); it != tags.end())
        ids.partuuid = it->second;
    return ids;
}

// --- the target's volumes ---------------------------------------------------

struct target_layout {
    std::string root_device;   // "/dev/loop0p3"
    std::string disk;          // kernel name of the disk holding it
    // The keys of its mounts are paths as the copied system sees them, such as "/boot", not paths
    // on this machine.
    setup::target_volumes volumes;
    std::string boot_uuid;     // the file system holding /boot
    std::string boot_prefix;   // "/boot", or "" when /boot is its own volume
};

std::vector<std::string> slaves_of(const std::string& sysfs, const std::string& name)
{
    std::vector<std::string> out;
    std::error_code ec;
    // sysfs lists the devices that a mapped device is built on in its "slaves" folder. A plain
    // partition has none, so a folder that is missing or cannot be read simply gives an empty
    // list.
    for (std::filesystem::directory_iterator it(sysfs + "/class/block/" + name + "/slaves", ec), end; !ec && it != end;
         it.increment(ec))
        out.push_back(it->path().filename().string());
    return out;
}

bool partition_writable(const std::string& sysfs, const std::string& name)
{
    std::ifstream ro(sysfs + "/class/block/" + name + "/ro");
    int value = 1;
    // The kernel writes 0 for a writable device. If the file cannot be read the answer is false,
    // so doubt counts as read-only.
    return ro >> value && value == 0;
}

std::optional<target_layout> find_layout(const std::string& target)
{
    std::error_code ec;
    const auto table = volumes::mount_table::read(volumes::default_mountinfo, ec);
    const auto at = table.locate(target, ec);
    // A target on a network share, tmpfs or overlay has no device under /dev that could be probed
    // or started from.
    if (!at || at->mount.source.rfind("/dev/", 0) != 0)
        return std::nullopt;
    target_layout layout;
    const std::string root_point = at->mount.mount_point;
    layout.root_device = at->mount.source;
    layout.volumes.root = ids_of(probe(layout.root_device));

    iokit::device_names names;
    // The kernel name is looked up by device number because the mount source may be an alias:
    // "/dev/mapper/root" can stand for "dm-0", and sysfs knows only the latter.
    std::string root_name = names.name_for_device_number(at->mount.major, at->mount.minor);
    std::string disk_member = root_name;
    // A root inside a LUKS container: the container's partition carries the
    // identity that crypttab names, and lies on the disk to boot.
    if (const auto slaves = slaves_of(names.sysfs_root(), root_name); slaves.size() == 1) {
        // With exactly one device beneath, that device leads to the disk: for "dm-0" on "sda3" the
        // disk is "sda". The container's identity is kept only if the device really is LUKS.
        const auto tags = probe("/dev/" + slaves.front());
        if (auto t = tags.find("TYPE"); t != tags.end() && t->second == "crypto_LUKS")
            layout.volumes.root_container = ids_of(tags);
        disk_member = slaves.front();
    }
    layout.disk = disk_member.empty() ? std::string() : names.whole_disk(disk_member);

    // Volumes mounted below the target stand for the copied system's own.
    layout.boot_uuid = layout.volumes.root.uuid;
    // The starting assumption is that /boot lies on the root volume; the loop below corrects it
    // when something is mounted there.
    layout.boot_prefix = "/boot";
    for (const auto& record : table.records()) {
        // The slash belongs to the compared prefix, so for "/mnt/a" the mount "/mnt/ab" is skipped
        // and "/mnt/a/boot" is taken.
        if (record.mount_point.size() <= root_point.size() + 1 ||
            record.mount_point.compare(0, root_point.size() + 1, root_point + "/") != 0 ||
            record.source.rfind("/dev/", 0) != 0)
            continue;
        // "/mnt/rescue/boot" below "/mnt/rescue" becomes "/boot", the name that the copied fstab
        // uses.
        const std::string inside = record.mount_point.substr(root_point.size());
        const auto ids = ids_of(probe(record.source));
        // Assignment lets a later record for the same place replace an earlier one, as a newer
        // mount covers the older.
        layout.volumes.mounts[inside] = ids;
        if (inside == "/boot") {
            // GRUB counts paths from the root of a volume, so with a separate boot volume the
            // kernel is "/vmlinuz-..." and not "/boot/vmlinuz-...".
            layout.boot_uuid = ids.uuid;
            layout.boot_prefix = "";
        }
    }
    return layout;
}

struct disk_partition {
    std::string name;
    std::map<std::string, std::string> tags;
};

std::vector<disk_partition> partitions_of(const std::string& disk)
{
    std::vector<disk_partition> out;
    iokit::device_names names;
    for (const auto& name : names.partitions(disk))
        out.push_back({name, probe("/dev/" + name)});
    return out;
}

std::string tag(const disk_partition& p, const char* key)
{
    // A missing tag gives an empty string, which equals none of the partition types.
    auto it = p.tags.find(key);
    return it == p.tags.end() ? std::string() : it->second;
}

// --- steps ------------------------------------------------------------------

// The folders the kernel and the init system mount on; a copy that left
// out the pseudo file systems' mount points does not start without them.
void make_mount_point_folders(const std::string& target)
{
    struct folder {
        const char* name;
        mode_t mode;
    };
    static constexpr folder folders[] = {{"dev", 0755}, {"proc", 0555}, {"sys", 0555}, {"run", 0755}};
    // The steps below work relative to this descriptor, so they stay in the same folder even if
    // the path comes to name another.
    const int root = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return;
    install_fs::FileDescriptor hold(root);
    for (const auto& f : folders) {
        struct stat st {};
        // Whatever already has the name is left alone, a link included, since the link is not
        // followed.
        if (::fstatat(root, f.name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            continue;
        entry::info(sink::standard_output(), 1) << "creating sysdir: " << target << "/" << f.name << "\n";
        // mkdirat's mode is cut by the umask, for example 0755 to 0700 under 077, so the mode is
        // set again afterwards. Owner and mode are set only on a folder made here.
        if (::mkdirat(root, f.name, f.mode) == 0) {
            ::fchownat(root, f.name, 0, 0, AT_SYMLINK_NOFOLLOW);
            ::fchmodat(root, f.name, f.mode, 0);
        }
    }
}

void rewrite_tables(const std::string& target, const target_layout& layout)
{
    // Carries the name of the root's mapper device from the fstab pass to the crypttab pass; it
    // stays empty when the "/" line names no mapper device.
    std::string root_mapper;
    struct stat st {};
    if (auto fstab = read_inside(target, "etc/fstab", &st)) {
        const std::string changed = setup::rewrite_fstab(*fstab, layout.volumes, &root_mapper);
        // An unchanged table is not written, and a changed one keeps its permission bits. EIO
        // stands in when the failure left errno at 0.
        if (changed != *fstab && !write_inside(target, "etc/fstab", changed, st.st_mode & 07777))
            entry::warn(sink::standard_output(), errno ? errno : EIO) << "Failed to write " << target << "/etc/fstab\n";
    }
    // Without both a mapper name and a container identity there is no crypttab line to find or
    // nothing to put in it.
    if (root_mapper.empty() || layout.volumes.root_container.empty())
        return;
    if (auto crypttab = read_inside(target, "etc/crypttab", &st)) {
        const std::string changed = setup::rewrite_crypttab(*crypttab, layout.volumes.root_container, root_mapper);
        if (changed != *crypttab && !write_inside(target, "etc/crypttab", changed, st.st_mode & 07777))
            entry::warn(sink::standard_output(), errno ? errno : EIO) << "Failed to write " << target << "/etc/crypttab\n";
    }
}

// The EFI image, made in a private folder and put at EFI/BOOT/BOOTX64.EFI
// of the EFI system partition.
void install_efi(const disk_partition& esp, const target_layout& layout)
{
    // mkdtemp writes the final name into this buffer, so it must be a writable array. The folder
    // it makes is open to its owner only.
    char folder[] = "/tmp/vlfsclone-efi-XXXXXX";
    if (!::mkdtemp(folder)) {
        entry::warn(sink::standard_output(), errno) << "grub-mkimage failed\n";
        return;
    }
    const std::string dir = folder;
    // Built into the image and run at start: it finds the boot volume by UUID and points GRUB at
    // its folder there, "($root)/boot/grub", or "($root)/grub" when /boot is a volume of its own.
    const std::string early = "search --no-floppy --fs-uuid --set=root " + layout.boot_uuid + "\nset prefix=($root)" +
                              layout.boot_prefix + "/grub\n";
    const std::string image = dir + "/BOOTX64.EFI";
    // From here on a failure only skips the later steps, so that control still reaches the removal
    // of the private folder at the end.
    int rc = ns::writeFileAtomically(dir + "/early.cfg", early, nullptr, 0600) ? 0 : EIO;
    if (rc == 0) {
        std::vector<std::string> args{"-O", "x86_64-efi", "-o", image, "-c", dir + "/early.cfg", "-p",
            layout.boot_prefix + "/grub"};
        args.insert(args.end(), efi_modules.begin(), efi_modules.end());
        rc = run_setup_tool("grub-mkimage", args);
        if (rc != 0)
            entry::warn(sink::standard_output(), rc) << "grub-mkimage failed\n";
    }
    if (rc == 0) {
        // A mounted FAT volume is written through its mount only: two
        // writers of one FAT would damage it.
        std::error_code ec;
        // The mounts are read afresh, because what counts is whether the partition is mounted at
        // this moment.
        const auto table = volumes::mount_table::read(volumes::default_mountinfo, ec);
        iokit::device_names names;
        // Compared by device number, since a mount record may name the same partition by another
        // path.
        const auto number = names.device_number(esp.name);
        std::string mounted;
        for (const auto& record : table.records())
            if (number && record.major == number->first && record.minor == number->second)
                mounted = record.mount_point;
        if (!mounted.empty()) {
            const auto bytes = read_inside(dir, "BOOTX64.EFI");
            if (!bytes || !write_inside(mounted, "EFI/BOOT/BOOTX64.EFI", *bytes, 0644))
                entry::warn(sink::standard_output(), EIO) << "Failed to write " << mounted << "/EFI/BOOT/BOOTX64.EFI\n";
        } else {
            const std::string device = "/dev/" + esp.name;
            // mmd fails when the folder is already there, so its result is not looked at; if a
            // folder is really missing, mcopy below fails and warns. The "::" stands for the
            // volume given with -i.
            run_with({"MTOOLS_SKIP_CHECK=1"}, "mmd", {"-i", device, "::/EFI"});
            run_with({"MTOOLS_SKIP_CHECK=1"}, "mmd", {"-i", device, "::/EFI/BOOT"});
            rc = run_with({"MTOOLS_SKIP_CHECK=1"}, "mcopy", {"-o", "-i", device, image, "::/EFI/BOOT/BOOTX64.EFI"});
            if (rc != 0)
                entry::warn(sink::standard_output(), rc) << "mcopy failed\n";
        }
    }
    // The private folder goes whichever steps failed, and a failure to remove it does not matter
    // to the result.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace

int run_setup_tool(const std::string& tool, const std::vector<std::string>& arguments)
{
    return run_with({}, tool, arguments);
}

bool is_system_volume(const kestrune::u8string& path)
{
    return backup::is_system_root(text_of(path));
}

void system_pre_setup(const kestrune::u8string& target)
{
    // Only announces the run; nothing on the target is changed before the copy.
    entry::info(sink::standard_output(), 1) << "pre system setup: " << text_of(target) << "\n";
}

void system_post_setup(const kestrune::u8string& source_text, const kestrune::u8string& target_text)
{
    const std::string source = text_of(source_text);
    const std::string target = text_of(target_text);
    auto& out = sink::standard_output();
    std::error_code ec;
    // For a plain folder the mount table would lead to the volume around it, perhaps the running
    // system's, and the tables and boot loader would be set up for the wrong disk.
    if (!kestrune::filesystem::v1::is_mount_point(target, ec)) {
        entry::warn(out, ENOTSUP) << "Target is not a mount point: " << target << "\n";
        return;
    }
    entry::info(out, 1) << "post system setup: " << target << "\n";
    if (!present_inside(target, "etc", true)) {
        entry::error(out, EINVAL) << "System folders are missing: " << target << "\n";
        return;
    }
    make_mount_point_folders(target);
    // The boot loader put on the copy is this machine's.
    if (source != "/" && source.find("ktsnap_") == std::string::npos)
        entry::info(out, 0) << "WARNING: Source is not /, system versions may not match" << target << "\n";

    auto layout = find_layout(target);
    // The boot menu names the root by its UUID, so without one the copy could not be described.
    if (!layout || layout->volumes.root.uuid.empty()) {
        entry::error(out, ENODEV) << "Target volume cannot be identified: " << target << "\n";
        return;
    }
    const auto partitions = partitions_of(layout->disk);
    // Points into partitions, so that vector must stay unchanged until install_efi has run.
    const disk_partition* esp = nullptr;
    bool bios_boot = false;
    iokit::device_names names;
    for (const auto& p : partitions) {
        const std::string type = tag(p, "PART_ENTRY_TYPE");
        if (type == bios_boot_type)
            bios_boot = true;
        // The first match wins. The type alone is not enough: the partition must also hold a FAT
        // file system and be writable.
        if (!esp && type == efi_system_type && tag(p, "TYPE") == "vfat" && partition_writable(names.sysfs_root(), p.name))
            esp = &p;
    }
    // An EFI partition mounted below the target takes precedence. Otherwise the one found is
    // entered under both usual mount points, so that an fstab line for either gets its identity.
    if (esp && !layout->volumes.mounts.count("/boot/efi") && !layout->volumes.mounts.count("/efi")) {
        layout->volumes.mounts["/boot/efi"] = ids_of(esp->tags);
        layout->volumes.mounts["/efi"] = ids_of(esp->tags);
    }
    // Must come after the EFI partition has been entered above, or its fstab line would keep the
    // source's identity.
    rewrite_tables(target, *layout);

    // An MBR disk has room for GRUB's core image after its first sector; a
    // GPT disk keeps it in a BIOS boot partition.
    const std::string table_type = probe("/dev/" + layout->disk)["PTTYPE"];
    // A "dos" table is enough by itself; a GPT disk counts only if the loop above found a BIOS
    // boot partition.
    const bool bios = table_type == "dos" || bios_boot;
    // A copy without a boot folder (the source keeps its kernels elsewhere)
    // gets one of its own, made without following a link, for the boot
    // loader and its menu.
    if (!present_inside(target, "boot", false))
        (void)setup::parent_inside(target, "boot/grub/grub.cfg", true);
    std::error_code table_error;
    // Replacing the boot loader on this disk could change how the running machine starts, so only
    // the tables and the menu of the copy are written.
    if (setup::disk_holds_running_system(layout->disk,
            volumes::mount_table::read(volumes::default_mountinfo, table_error), names)) {
        entry::warn(out, EBUSY) << "Boot loader left alone: /dev/" << layout->disk << " holds the running system\n";
    } else if (!bios && !esp) {
        entry::warn(out, ENODEV) << "No BIOS boot or EFI system partition on /dev/" << layout->disk << "\n";
    } else if (!present_inside(target, "boot", true) ||
               (present_inside(target, "boot/grub", false) && !present_inside(target, "boot/grub", true))) {
        // The installer writes below boot/grub as root: a link there (the
        // copy's content is its source owner's) could send it elsewhere.
        entry::warn(out, ELOOP) << "Boot loader left alone: " << target << "/boot is not a folder of the copy\n";
    } else {
        // The two ways do not exclude each other: a disk with both a BIOS boot and an EFI
        // partition gets both loaders and starts on either kind of firmware.
        if (bios) {
            const int rc = run_setup_tool("grub-install",
                {"--target=i386-pc", "--boot-directory=" + target + "/boot", "/dev/" + layout->disk});
            if (rc != 0)
                entry::warn(out, rc) << "grub-install failed\n";
        }
        if (esp)
            install_efi(*esp, *layout);
    }

    // Used in the menu titles when neither os-release file gives a name.
    std::string name = "Linux";
    auto os_release = read_inside(target, "etc/os-release");
    if (!os_release)
        os_release = read_inside(target, "usr/lib/os-release");
    if (os_release) {
        std::istringstream lines(*os_release);
        std::string line;
        while (std::getline(lines, line))
            if (line.rfind("PRETTY_NAME=", 0) == 0) {
                // "PRETTY_NAME=" is 12 characters long. If the line occurs more than once, the
                // last one counts.
                name = line.substr(12);
                // At least two characters are needed so that a lone quote is not taken for a pair:
                // "Debian" in quotes loses both of them, a single quote mark stays.
                if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
                    name = name.substr(1, name.size() - 2);
            }
    }
    const auto kernels = setup::find_kernels(target, layout->boot_prefix);
    // Only a warning: the menu is still written, without entries.
    if (kernels.empty())
        entry::warn(out, ENOENT) << "No kernel in " << target << "/boot\n";
    // Reached whichever branch the boot loader took, so the copy has a menu of its own even where
    // the loader was left alone.
    const std::string menu = setup::grub_config(name, layout->volumes.root.uuid, layout->boot_uuid, kernels);
    if (!write_inside(target, "boot/grub/grub.cfg", menu, 0644))
        entry::warn(out, EIO) << "Failed to write " << target << "/boot/grub/grub.cfg\n";
}

namespace setup {

namespace {

// The fields of a table line with their positions, so that one field can
// be replaced and the spacing kept.
struct field {
    // Offsets into the line, with end one past the last character: in "ab cd" the fields are 0 to
    // 2 and 3 to 5.
    std::size_t begin;
    std::size_t end;
};

std::vector<field> fields_of(std::string_view line)
{
    std::vector<field> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        // A # ends the line only where a field would start, so "a#b" stays one field. A comment
        // line gives no fields, which the callers take as a line to keep.
        if (i >= line.size() || line[i] == '#')
            break;
        const std::size_t b = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        out.push_back({b, i});
    }
    return out;
}

// fstab writes a space in a field as \040 (three octal digits).
std::string unescape(std::string_view f)
{
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i) {
        // All three digits must be there; a shorter sequence is copied as it stands. "\040" gives
        // 0*64 + 4*8 + 0 = 32, a space.
        if (f[i] == '\\' && i + 3 < f.size() && octal(f[i + 1]) && octal(f[i + 2]) &&
            octal(f[i + 3])) {
            out += static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0'));
            // The loop's own step adds the fourth character, the backslash.
            i += 3;
        } else {
            out += f[i];
        }
    }
    return out;
}

// Versions and UUIDs are written unquoted into the boot menu: only the
// characters such names are made of are accepted, so that no file name of
// the copy can add a command to the menu.
bool plain_word(std::string_view w)
{
    // The cast is needed because isalnum is undefined for negative values. An empty word is
    // refused, since all_of alone would accept it.
    return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '+' || c == '~';
    });
}

std::string normal_mount_point(std::string p)
{
    // "/boot/" becomes "/boot" so that it matches the layout's keys, while "/" keeps its only
    // character.
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// The volume field for `ids`, in the kind of `old`; empty when the kind
// cannot be kept (a LABEL, a mapper device, an identity the target lacks).
std::string replacement(std::string_view old, const volume_ids& ids)
{
    // substr stops at the end of a short text, so a field shorter than the prefix simply does not
    // match.
    auto kind = [&](std::string_view prefix) { return old.substr(0, prefix.size()) == prefix; };
    if (kind("UUID=") || kind("/dev/disk/by-uuid/")) {
        // Without a new value the answer is empty, because a bare "UUID=" would name no volume.
        if (ids.uuid.empty())
            return {};
        return (kind("UUID=") ? "UUID=" : "/dev/disk/by-uuid/") + ids.uuid;
    }
    if (kind("PARTUUID=") || kind("/dev/disk/by-partuuid/")) {
        if (ids.partuuid.empty())
            return {};
        return (kind("PARTUUID=") ? "PARTUUID=" : "/dev/disk/by-partuuid/") + ids.partuuid;
    }
    // Kernel names such as "/dev/sda2" depend on the order in which disks are found, so they are
    // turned into the UUID form instead of into another device name.
    if (kind("/dev/") && !kind("/dev/mapper/") && !kind("/dev/disk/") && !ids.uuid.empty())
        return "UUID=" + ids.uuid;
    return {};
}

template <class Fn>
std::string each_line(std::string_view text, Fn&& fn)
{
    std::string out;
    out.reserve(text.size() + 64);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool ended = end != std::string_view::npos;
        // A last line without a newline is passed on without one, so text that fn leaves alone
        // comes back byte for byte. rewrite_tables relies on this when it compares the result with
        // the old table.
        if (!ended)
            end = text.size();
        out += fn(text.substr(start, end - start));
        if (ended)
            out += '\n';
        // After an unended last line this lands beyond the text and ends the loop.
        start = end + 1;
    }
    return out;
}

}  // namespace

std::string rewrite_fstab(std::string_view text, const target_volumes& volumes, std::string* root_mapper)
{
    return each_line(text, [&](std::string_view line) -> std::string {
        const auto f = fields_of(line);
        // Comments, blank lines and lines with a single field have no mount point to go by and
        // stay as they are.
        if (f.size() < 2)
            return std::string(line);
        const std::string_view spec = line.substr(f[0].begin, f[0].end - f[0].begin);
        // The escapes are resolved first because the layout's keys hold real characters:
        // "/my\040disk" has to be looked up as "/my disk".
        const std::string point = normal_mount_point(unescape(line.substr(f[1].begin, f[1].end - f[1].begin)));
        const volume_ids* ids = nullptr;
        if (point == "/") {
            ids = &volumes.root;
            // "/dev/mapper/" is 12 characters long, so "/dev/mapper/cryptroot" gives "cryptroot",
            // the name by which crypttab lists the container.
            if (root_mapper && spec.substr(0, 12) == "/dev/mapper/")
                *root_mapper = std::string(spec.substr(12));
        } else if (auto it = volumes.mounts.find(point); it != volumes.mounts.end()) {
            ids = &it->second;
        }
        // Entries for places with nothing mounted below the target, swap lines among them, keep
        // their volume field.
        if (!ids)
            return std::string(line);
        const std::string now = replacement(spec, *ids);
        if (now.empty())
            return std::string(line);
        // Only the first field is exchanged; the spacing, options and any trailing comment are
        // taken over unchanged.
        return std::string(line.substr(0, f[0].begin)) + now + std::string(line.substr(f[0].end));
    });
}

std::string rewrite_crypttab(std::string_view text, const volume_ids& root_container, const std::string& root_mapper)
{
    if (root_container.uuid.empty() || root_mapper.empty())
        return std::string(text);
    return each_line(text, [&](std::string_view line) -> std::string {
        const auto f = fields_of(line);
        // Only the line of the root's own mapper name is changed; other containers keep their
        // devices.
        if (f.size() < 2 || line.substr(f[0].begin, f[0].end - f[0].begin) != root_mapper)
            return std::string(line);
        // The second field is the device: "cryptroot UUID=old none luks" becomes "cryptroot
        // UUID=new none luks". It takes the UUID form whatever form stood there.
        return std::string(line.substr(0, f[1].begin)) + "UUID=" + root_container.uuid +
               std::string(line.substr(f[1].end));
    });
}

std::vector<boot_kernel> find_kernels(const std::string& target, const std::string& prefix)
{
    std::vector<boot_kernel> kernels;
    // The folder that holds "boot/-" is boot itself.
    auto boot = parent_inside(target, "boot/-", false);
    if (!boot)
        return kernels;
    std::vector<std::string> names;
    if (install_fs::listFolder(boot->parent.get(), names) != 0)
        return kernels;
    for (const auto& name : names) {
        // "vmlinuz-" is 8 characters long, so "vmlinuz-6.1.0-18-amd64" gives the version
        // "6.1.0-18-amd64". A plain "vmlinuz" is skipped.
        if (name.rfind("vmlinuz-", 0) != 0 || !plain_word(name.substr(8)))
            continue;
        struct stat st {};
        // Links are not followed and do not count, so each entry stands for a real file in this
        // folder.
        if (::fstatat(boot->parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        boot_kernel k;
        k.version = name.substr(8);
        // The path as GRUB sees it on the boot volume, not the path below the target on this
        // machine.
        k.image = prefix + "/" + name;
        const std::string initrd = "initrd.img-" + k.version;
        // A missing initrd leaves the field empty, and the menu entry then has no initrd line.
        if (::fstatat(boot->parent.get(), initrd.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            k.initrd = prefix + "/" + initrd;
        kernels.push_back(std::move(k));
    }
    // strverscmp compares runs of digits as numbers, so 6.10 sorts before 6.9. Newest first
    // matters because the menu starts entry 0 by default.
    std::sort(kernels.begin(), kernels.end(),
        [](const boot_kernel& a, const boot_kernel& b) { return ::strverscmp(a.version.c_str(), b.version.c_str()) > 0; });
    return kernels;
}

std::string grub_config(const std::string& system_name, const std::string& root_uuid, const std::string& boot_uuid,
    const std::vector<boot_kernel>& kernels)
{
    // Texts that end up inside single quotes in GRUB's script language;
    // a quote is closed, escaped and reopened.
    auto quoted = [](const std::string& s) {
        // The name "it's" comes out as 'it'\''s', so a quote in it cannot end the title early.
        std::string out = "'";
        for (char c : s)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    };
    std::string cfg;
    // Both UUIDs go into the script unquoted, so an odd or empty one gives no menu text at all.
    if (!plain_word(root_uuid) || !plain_word(boot_uuid))
        return cfg;
    cfg += "# Boot menu of this copied system; it finds its volumes by UUID.\n";
    cfg += "set default=0\nset timeout=5\n";
    cfg += "insmod part_gpt\ninsmod part_msdos\ninsmod ext2\n";
    cfg += "search --no-floppy --fs-uuid --set=root " + boot_uuid + "\n";
    for (const auto& k : kernels) {
        cfg += "menuentry " + quoted(system_name + ", Linux " + k.version) + " {\n";
        cfg += "\tsearch --no-floppy --fs-uuid --set=root " + boot_uuid + "\n";
        // The two UUIDs have different readers: GRUB searches for boot_uuid to load the files, and
        // the kernel gets root_uuid to mount its root.
        cfg += "\tlinux " + k.image + " root=UUID=" + root_uuid + " ro\n";
        if (!k.initrd.empty())
            cfg += "\tinitrd " + k.initrd + "\n";
        cfg += "}\n";
    }
    return cfg;
}

bool disk_holds_running_system(const std::string& disk, const volumes::mount_table& table,
    const iokit::device_names& names)
{
    const volumes::mount_record* root = nullptr;
    for (const auto& record : table.records())
        if (record.mount_point == "/")
            root = &record;  // the latest mount at "/" is the one in use
    // With no known root or no disk name there is nothing to compare, and the answer is false.
    if (!root || disk.empty())
        return false;
    const std::string name = names.name_for_device_number(root->major, root->minor);
    if (name.empty())
        return false;
    // An encrypted root is a mapped device, so the devices beneath it are checked too: "dm-0" on
    // "sda3" makes "sda" the running disk.
    std::vector<std::string> members{name};
    for (const auto& slave : slaves_of(names.sysfs_root(), name))
        members.push_back(slave);
    for (const auto& member : members)
        if (names.whole_disk(member) == disk)
            return true;
    return false;
}

}  // namespace setup
}  // namespace KT
