/*
 * Checks the parts that make a copied system bootable, without a real disk: the rewriting of fstab
 * and crypttab, the guard for the running system's disk, the kernel list and GRUB menu, the test
 * for a system root and the runner for outside tools. Tables go in as text and must come back byte
 * for byte, apart from the device names that change. The fstab rewrite also reports the mapper
 * device the root lies on, and that name selects the crypttab line to change. Disks come from a
 * fake sysfs tree and systems from scratch folders.
 */
#include "clone/setup/system_setup.h"

#include "platform/iokit/device_names.h"
#include "platform/volumes/mount_table.h"

#include "testing/captured_lines.h"
#include "testing/environment.h"
#include "testing/fake_sysfs.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace {

using velmora_test::readFile;
using velmora_test::ScratchDir;
using velmora_test::writeFile;
namespace setup = KT::setup;

// The identities the rewritten tables must show: the file system's UUID first, the partition's
// PARTUUID second. The root has its own member, other volumes are keyed by mount point without a
// trailing slash. Returned by value, so a test can change its copy.
setup::target_volumes target()
{
    setup::target_volumes v;
    v.root = {"0b6e2a52-1f3e-4c8e-9a7b-5d3c2e1f0a99", "6a0c3d2e-0000-4b1a-8c9d-112233445566"};
    v.mounts["/boot/efi"] = {"3c1a-77f0", "9f8e7d6c-5b4a-4321-8fed-cba987654321"};
    return v;
}

// An entry is matched by its mount point, not by the device it named before, and only the device
// field changes; spacing, tabs and options stay. The form of the name is kept too, except that a
// kernel name such as /dev/sda2 becomes a UUID, since such names can differ from one boot to the
// next.
TEST(SystemTables, FstabEntriesNameTheTargetVolumes)
{
    struct Case {
        const char* what;
        std::string in;
        std::string out;
        // The default equals the value the loop starts with, so a case that leaves it out also
        // checks that the rewrite does not touch the output when the root is on no mapper device.
        std::string mapper = "(none)";  // the root's mapper device name
    } cases[] = {
        {"root by UUID, spacing kept", "UUID=11111111-2222-3333-4444-555555555555  /   ext4  errors=remount-ro 0 1\n",
            "UUID=0b6e2a52-1f3e-4c8e-9a7b-5d3c2e1f0a99  /   ext4  errors=remount-ro 0 1\n"},
        {"root by PARTUUID", "PARTUUID=aaaa-bb\t/\text4\tdefaults\t0 1\n",
            "PARTUUID=6a0c3d2e-0000-4b1a-8c9d-112233445566\t/\text4\tdefaults\t0 1\n"},
        {"by-uuid link kept as a link", "/dev/disk/by-uuid/1234 / ext4 defaults 0 1\n",
            "/dev/disk/by-uuid/0b6e2a52-1f3e-4c8e-9a7b-5d3c2e1f0a99 / ext4 defaults 0 1\n"},
        {"kernel name becomes UUID", "/dev/sda2 / ext4 defaults 0 1\n",
            "UUID=0b6e2a52-1f3e-4c8e-9a7b-5d3c2e1f0a99 / ext4 defaults 0 1\n"},
        {"trailing slash on the mount point", "UUID=x /boot/efi/ vfat umask=0077 0 1\n",
            "UUID=3c1a-77f0 /boot/efi/ vfat umask=0077 0 1\n"},
        {"other mount points untouched", "UUID=5555 none swap sw 0 0\nUUID=6666 /home ext4 defaults 0 2\n",
            "UUID=5555 none swap sw 0 0\nUUID=6666 /home ext4 defaults 0 2\n"},
        {"labels and mapper devices untouched", "LABEL=root / ext4 defaults 0 1\n/dev/mapper/vg-root / ext4 defaults 0 1\n",
            "LABEL=root / ext4 defaults 0 1\n/dev/mapper/vg-root / ext4 defaults 0 1\n", "vg-root"},
        {"comments, blanks, last line without a line feed",
            "# / was on /dev/sda1\n\n   # UUID=1 / ext4\nUUID=1 / ext4 defaults 0 1",
            "# / was on /dev/sda1\n\n   # UUID=1 / ext4\nUUID=0b6e2a52-1f3e-4c8e-9a7b-5d3c2e1f0a99 / ext4 defaults 0 1"},
        {"escaped space in a mount point", "UUID=1 /boot/my\\040efi vfat defaults 0 1\n",
            "UUID=1 /boot/my\\040efi vfat defaults 0 1\n"},
        {"a one-field line is kept", "UUID=1\n", "UUID=1\n"},
    };
    for (const auto& c : cases) {
        std::string mapper = "(none)";
        EXPECT_EQ(setup::rewrite_fstab(c.in, target(), &mapper), c.out) << c.what;
        EXPECT_EQ(mapper, c.mapper) << c.what;
    }
    // A target volume at a mount point with an escaped name.
    auto v = target();
    // fstab writes a space as the octal escape \040, so the field has to be decoded before it is
    // looked up, while the line keeps the escaped form. The same entry was left alone in the table
    // above because target() has no volume at that mount point.
    v.mounts["/boot/my efi"] = {"AB-CD", ""};
    EXPECT_EQ(setup::rewrite_fstab("UUID=1 /boot/my\\040efi vfat defaults 0 1\n", v, nullptr),
        "UUID=AB-CD /boot/my\\040efi vfat defaults 0 1\n");
    // The target lacks the identity kind the entry uses: kept.
    v.root.partuuid.clear();
    // The root still has a UUID here, but the entry is not switched over to it: a PARTUUID entry
    // takes a PARTUUID or stays as it was.
    EXPECT_EQ(setup::rewrite_fstab("PARTUUID=9 / ext4 defaults 0 1\n", v, nullptr), "PARTUUID=9 / ext4 defaults 0 1\n");
}

// With an encrypted root the two tables work together: fstab keeps the mapper name, and crypttab
// says which container opens under that name. Only the container's identity therefore has to
// change.
TEST(SystemTables, EncryptedRootIsUnlockedFromTheTargetContainer)
{
    std::string mapper;
    const std::string fstab = "/dev/mapper/sda3_crypt / ext4 errors=remount-ro 0 1\n";
    // The fstab text comes back unchanged; the useful result is the name without its /dev/mapper/
    // prefix, which is how crypttab spells it in its first field.
    EXPECT_EQ(setup::rewrite_fstab(fstab, target(), &mapper), fstab);
    EXPECT_EQ(mapper, "sda3_crypt");

    // The identity of the LUKS container, not of the file system inside it, which is what target()
    // holds for the root.
    const setup::volume_ids luks{"77777777-8888-9999-aaaa-bbbbbbbbbbbb", ""};
    const std::string crypttab = "# <target name> <source device> <key file> <options>\n"
                                 "sda3_crypt UUID=0000-old none luks,discard\n"
                                 "swap_crypt /dev/sda4 /dev/urandom swap\n";
    // Only the line whose first field is the mapper name gets the new device. swap_crypt names
    // another mapping, so its source and its key file stay.
    EXPECT_EQ(setup::rewrite_crypttab(crypttab, luks, mapper),
        "# <target name> <source device> <key file> <options>\n"
        "sda3_crypt UUID=77777777-8888-9999-aaaa-bbbbbbbbbbbb none luks,discard\n"
        "swap_crypt /dev/sda4 /dev/urandom swap\n");
    EXPECT_EQ(setup::rewrite_crypttab(crypttab, {}, mapper), crypttab) << "no container on the target";
    EXPECT_EQ(setup::rewrite_crypttab(crypttab, luks, ""), crypttab) << "root not on a mapper device";
}

// The machine's own disk keeps its boot loader: the copy's disk must not be
// the one the running system's root lies on.
TEST(SystemBootLoader, NeverOnTheDiskOfTheRunningSystem)
{
    ScratchDir dir("runningdisk");
    velmora_test::fake_sysfs sys(dir.path() + "/sys");
    // Two disks with two partitions each, and a mapper device that lies on sdb2. The device
    // numbers given here are the ones the mount records below refer to.
    sys.disk("sda", "8:0", 4096);
    sys.partition("sda", "sda1", "8:1", 1, 34, 1000);
    sys.partition("sda", "sda2", "8:2", 2, 1034, 1000);
    sys.disk("sdb", "8:16", 4096);
    sys.partition("sdb", "sdb1", "8:17", 1, 34, 1000);
    sys.partition("sdb", "sdb2", "8:18", 2, 1034, 1000);
    // A mapper device has no parent disk of its own; sysfs lists what it is built on in its slaves
    // folder, and the lookup has to go through that to reach sdb.
    sys.disk("dm-0", "253:0", 1000);
    std::filesystem::create_directories(dir.path() + "/sys/devices/virtual/block/dm-0/slaves/sdb2");
    const iokit::device_names names(dir.path() + "/sys");

    // A record is tied to a disk by its major and minor numbers alone. No device path is filled
    // in, so the answer cannot come from a name.
    auto mount = [](unsigned major, unsigned minor, const char* point) {
        volumes::mount_record r;
        r.major = major;
        r.minor = minor;
        r.root = "/";
        r.mount_point = point;
        r.fs_type = "ext4";
        return r;
    };
    // For example 253:0 is dm-0, its slave is sdb2, and so sdb holds the running system. With 8:2
    // and then 8:18 mounted at /, the later mount hides the earlier one, so sda does not. Major
    // number 0 belongs to file systems without a block device, which match no disk.
    struct Case {
        const char* what;
        std::vector<volumes::mount_record> mounts;
        std::string disk;
        bool holds;
    } cases[] = {
        {"root on a partition of the disk", {mount(8, 2, "/"), mount(8, 17, "/mnt/t")}, "sda", true},
        {"root on another disk", {mount(8, 2, "/"), mount(8, 17, "/mnt/t")}, "sdb", false},
        {"root in a container on the disk", {mount(253, 0, "/")}, "sdb", true},
        {"the latest mount at / counts", {mount(8, 2, "/"), mount(8, 18, "/")}, "sda", false},
        {"root on no block device", {mount(0, 25, "/")}, "sda", false},
        {"no root in the table", {mount(8, 2, "/home")}, "sda", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KT::setup::disk_holds_running_system(c.disk, volumes::mount_table(c.mounts), names), c.holds)
            << c.what;
}

TEST(SystemBootMenu, KernelsNewestFirstAndOnlyPlainNames)
{
    // Only regular files named vmlinuz- plus a plain version count. The versions are ordered by
    // number, not as text: "10" sorts before "9" as text, yet 6.1.0-10 has to come first as the
    // newer kernel.
    ScratchDir dir("kernels");
    const std::string root = dir.path();
    writeFile(root + "/boot/vmlinuz-6.1.0-9-amd64", "k");
    writeFile(root + "/boot/initrd.img-6.1.0-9-amd64", "i");
    // No initrd is written for this version, so its entry must carry an empty initrd and its menu
    // entry must have no initrd line.
    writeFile(root + "/boot/vmlinuz-6.1.0-10-amd64", "k");
    writeFile(root + "/boot/vmlinuz-5.10.0-28-amd64", "k");
    writeFile(root + "/boot/vmlinuz-x\ninsmod evil", "k");  // a name that would add a command
    writeFile(root + "/boot/vmlinuz-", "k");
    // The link's version would be the highest, so if links were accepted it would take the first
    // place in the list.
    ASSERT_EQ(::symlink("vmlinuz-6.1.0-10-amd64", (root + "/boot/vmlinuz-9.9.9").c_str()), 0);
    ASSERT_EQ(::mkdir((root + "/boot/vmlinuz-dir").c_str(), 0755), 0);

    const auto kernels = setup::find_kernels(root, "/boot");
    std::vector<std::string> versions;
    for (const auto& k : kernels)
        versions.push_back(k.version);
    EXPECT_EQ(versions, (std::vector<std::string>{"6.1.0-10-amd64", "6.1.0-9-amd64", "5.10.0-28-amd64"}));
    ASSERT_EQ(kernels.size(), 3u);
    EXPECT_EQ(kernels[0].image, "/boot/vmlinuz-6.1.0-10-amd64");
    EXPECT_EQ(kernels[0].initrd, "");
    EXPECT_EQ(kernels[1].initrd, "/boot/initrd.img-6.1.0-9-amd64");
    // The second argument is only the prefix of the paths in the menu. The files are still read
    // from boot below the root; an empty prefix suits a boot folder that is a volume of its own,
    // where GRUB sees the kernels at the top.
    EXPECT_EQ(setup::find_kernels(root, "")[0].image, "/vmlinuz-6.1.0-10-amd64");

    // boot reached through a link is not read.
    ScratchDir other("kernels-link");
    ASSERT_EQ(::symlink((root + "/boot").c_str(), (other.path() + "/boot").c_str()), 0);
    EXPECT_TRUE(setup::find_kernels(other.path(), "/boot").empty());

    // The first UUID is the root file system for the kernel's command line, the second the boot
    // volume GRUB searches for. GRUB has no escape inside single quotes, so the quote in "it's"
    // closes the string, adds an escaped quote and opens it again.
    const std::string cfg = setup::grub_config("Debian GNU/Linux 12 (it's \"bookworm\")",
        "0b6e2a52-1f3e-4c8e-9a7b-5d3c2e1f0a99", "1111-2222", kernels);
    // Each entry: its title, the search for the boot volume, the kernel with
    // the root file system, its initrd when there is one.
    EXPECT_NE(cfg.find("menuentry 'Debian GNU/Linux 12 (it'\\''s \"bookworm\"), Linux 6.1.0-10-amd64' {\n"
                       "\tsearch --no-floppy --fs-uuid --set=root 1111-2222\n"
                       "\tlinux /boot/vmlinuz-6.1.0-10-amd64 root=UUID=0b6e2a52-1f3e-4c8e-9a7b-5d3c2e1f0a99 ro\n"
                       "}\n"),
        std::string::npos)
        << cfg;
    EXPECT_NE(cfg.find("\tinitrd /boot/initrd.img-6.1.0-9-amd64\n"), std::string::npos) << cfg;
    // find() gives the first place each version occurs, so this compares the order of the entries:
    // newest on top.
    EXPECT_LT(cfg.find("6.1.0-10-amd64"), cfg.find("6.1.0-9-amd64"));
    // The UUID goes unquoted into the script, where a semicolon would end the command and start
    // another. One bad value yields no menu at all instead of a menu without that entry.
    EXPECT_EQ(setup::grub_config("x", "0b6e; reboot", "1111", kernels), "") << "a UUID that is not a plain word";

    // The menu parses as GRUB's script language.
    writeFile(dir.path() + "/grub.cfg", cfg);
    // The checker is optional, so a machine without it skips only this step; the text comparisons
    // above have already run.
    if (::access("/usr/bin/grub-script-check", X_OK) == 0) {
        EXPECT_EQ(std::system(("grub-script-check " + dir.path() + "/grub.cfg").c_str()), 0);
    }
}

// Both halves are needed: etc/os-release, and an init at one of the accepted places. An init in
// usr/bin does not count, nor does an os-release found only in usr/lib without the link in etc.
TEST(SystemVolume, ARootHoldsOsReleaseAndAnInit)
{
    struct Case {
        const char* what;
        std::vector<std::string> files;
        // Each pair is what the link says and where it lies. The init link holds an absolute path,
        // which would resolve on the machine running the test and not in the scratch tree, so
        // following it would give a verdict about the wrong system.
        std::vector<std::pair<std::string, std::string>> links;
        bool system;
    } cases[] = {
        {"os-release and sbin/init", {"etc/os-release", "sbin/init"}, {}, true},
        {"os-release and systemd", {"etc/os-release", "usr/lib/systemd/systemd"}, {}, true},
        {"links count as present (Debian's own layout)", {"usr/lib/os-release", "lib/systemd/systemd"},
            {{"../usr/lib/os-release", "etc/os-release"}, {"/lib/systemd/systemd", "sbin/init"}}, true},
        {"no init", {"etc/os-release", "usr/bin/init"}, {}, false},
        {"no os-release", {"sbin/init", "usr/lib/os-release"}, {}, false},
        {"empty", {}, {}, false},
    };
    for (const auto& c : cases) {
        // Each case gets its own folder, or the files of an earlier case would make a later,
        // incomplete root pass.
        ScratchDir dir("sysvol");
        for (const auto& f : c.files)
            writeFile(dir.path() + "/" + f, "x");
        for (const auto& [to, at] : c.links) {
            // symlink() does not create missing folders, and sbin holds nothing but the link in
            // this layout.
            std::filesystem::create_directories(std::filesystem::path(dir.path() + "/" + at).parent_path());
            ASSERT_EQ(::symlink(to.c_str(), (dir.path() + "/" + at).c_str()), 0);
        }
        EXPECT_EQ(KT::is_system_volume(kestrune::u8string(dir.path())), c.system) << c.what;
    }
    // etc reached through a link is not looked into.
    ScratchDir real("sysvol-real");
    writeFile(real.path() + "/etc/os-release", "x");
    ScratchDir dir("sysvol-link");
    // A real init, so that the linked etc is the only thing that can make the answer false.
    writeFile(dir.path() + "/sbin/init", "x");
    ASSERT_EQ(::symlink((real.path() + "/etc").c_str(), (dir.path() + "/etc").c_str()), 0);
    EXPECT_FALSE(KT::is_system_volume(kestrune::u8string(dir.path())));
}

TEST(SetupTool, FixedSearchPathAndEnvironmentAndRawStatus)
{
    // Set in the caller so that the scripts can notice if the tool inherits anything. With PATH
    // pointing nowhere, sh can be found only through the runner's own search path.
    velmora_test::ScopedEnv caller("VELMORA_CALLER_VALUE", "leak");
    velmora_test::ScopedEnv path("PATH", "/nonexistent");
    struct Case {
        std::string script;
        // The status as wait() reports it: an exit code sits in the second byte, so exit 3 gives
        // 768, and death by a signal gives the signal's number in the low bits. The script that
        // kills its own shell must yield plain SIGTERM, not the 128 plus signal a shell in between
        // would return.
        int status;
    } cases[] = {
        {"[ \"$PATH\" = /usr/sbin:/usr/bin:/sbin:/bin ]", 0},
        {"[ -z \"$VELMORA_CALLER_VALUE\" ] && [ -z \"$HOME\" ]", 0},
        {"exit 3", 3 * 256},
        {"kill -TERM $$", SIGTERM},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KT::run_setup_tool("sh", {"-c", c.script}), c.status) << c.script;
    // env reports a tool it cannot find with 127.
    EXPECT_EQ(KT::run_setup_tool("no-such-tool-anywhere", {}), 127 * 256);
}

// The scratch folder is an ordinary folder of a larger file system, so the post set-up must end
// with one warning before it changes anything in it.
TEST(SystemSetupLines, PostSetupStopsWhenTheTargetIsNotAMountPoint)
{
    velmora_test::CapturedLines lines(1);
    ScratchDir dir("notmount");
    writeFile(dir.path() + "/etc/fstab", "UUID=1 / ext4 defaults 0 1\n");
    KT::system_post_setup(kestrune::u8string("/"), kestrune::u8string(dir.path()));
    EXPECT_EQ(lines.taken(), "WARN," + std::to_string(ENOTSUP) + ",Target is not a mount point: " + dir.path() + "\n");
    // The root entry would be a candidate for rewriting, and proc is one of the folders a
    // completed set-up leaves in the copy. Both being untouched shows the stop comes before either
    // step.
    EXPECT_EQ(readFile(dir.path() + "/etc/fstab"), "UUID=1 / ext4 defaults 0 1\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/proc"));

    // The pre set-up has no such condition: it accepts the same folder and reports just its one
    // line. The warning was already taken out of the capture, so it does not show up again.
    KT::system_pre_setup(kestrune::u8string(dir.path()));
    EXPECT_EQ(lines.taken(), "INFO,pre system setup: " + dir.path() + "\n");
}

}  // namespace
