// The maker's whole run on loop devices: a small tree on a mounted loop
// volume stands in for the running system, a second loop device is the
// target. Oracles: sgdisk -p for the partition map, blkid for the file
// systems, rsync -n for the copy, findmnt for what stays mounted.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/command.h"
#include "testing/fake_tool.h"
#include "testing/loop_device.h"
#include "testing/scratch_dir.h"

namespace {

using velmora_test::ScratchDir;
using velmora_test::command_output;
using velmora_test::trimmed;

class MakerOnLoopDevices : public ::testing::Test {
protected:
    // The source volume with its tree and the empty target disk; false,
    // with the reason, when the machine refuses loop devices or mounts.
    bool prepare(std::string& why)
    {
        const std::string sourceImage = dir_.file("source.img");
        if (!velmora_test::make_gpt_image_with_ext4(sourceImage, "SourceSys")) {
            why = "sgdisk or mkfs.ext4 failed on the source image";
            return false;
        }
        source_ = velmora_test::loop_device::attach(sourceImage, why, {0, false, true});
        if (!source_ || !source_->show_partitions(why)) return false;
        std::filesystem::create_directory(dir_.file("src"));
        if (!source_->mount_partition_at(source_->partition_names().front(), dir_.file("src"), "ext4", why))
            return false;
        const std::string src = dir_.file("src");
        std::filesystem::create_directories(src + "/etc");
        std::filesystem::create_directories(src + "/sbin");
        std::filesystem::create_directories(src + "/home/user/docs");
        velmora_test::writeFile(src + "/etc/os-release", "ID=debian\nNAME=\"Stand-in\"\n");
        velmora_test::writeFile(src + "/etc/fstab", "UUID=" + trimmed(command_output(
            "blkid -o value -s UUID /dev/" + source_->partition_names().front())) + " / ext4 defaults 0 1\n");
        velmora_test::writeFile(src + "/sbin/init", "#!/bin/sh\n", 0755);
        velmora_test::writeFile(src + "/home/user/docs/a b.txt", std::string(70000, 'x'));
        ::symlink("docs/a b.txt", (src + "/home/user/link").c_str());

        const std::string targetImage = dir_.file("target.img");
        velmora_test::writeFile(targetImage, "");
        std::filesystem::resize_file(targetImage, 200ull << 20);
        target_ = velmora_test::loop_device::attach(targetImage, why, {0, false, true});
        if (!target_) return false;

        std::filesystem::create_directory(dir_.file("tools"));
        std::filesystem::copy_file(MAKEIGNIVANE_PROGRAM, dir_.file("tools/makeignivane"));
        std::filesystem::copy_file(DISKUTIL_PROGRAM, dir_.file("tools/diskutil"));
        std::filesystem::copy_file(NEWFS_MSDOS_PROGRAM, dir_.file("tools/newfs_msdos"));
        return true;
    }

    velmora_test::command_result run()
    {
        return velmora_test::run_command(dir_, "'" + dir_.file("tools/makeignivane") + "' source=" + dir_.file("src") +
                                                   " target=" + target_->name());
    }

    // The partition map, the file systems, the copy and the unmount.
    // `rsyncOptions`: more options of the rsync that compares the copy.
    void expectDriveMade(const velmora_test::command_result& r, const std::vector<std::string>& leftOut,
                         const std::string& rsyncOptions = "")
    {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("PROGRESS ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("PROGRESS 100\n"), std::string::npos) << r.out;

        const std::string map = command_output("sgdisk -p " + target_->device());
        for (const char* code : {"EF02", "EF00", "8300"}) EXPECT_NE(map.find(code), std::string::npos) << map;
        EXPECT_NE(map.find("\n   3 "), std::string::npos) << map;
        EXPECT_EQ(map.find("\n   4 "), std::string::npos) << map;

        std::string why;
        ASSERT_TRUE(target_->show_partitions(why)) << why;
        const auto parts = target_->partition_names();
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_EQ(trimmed(command_output("blkid -p -o value -s TYPE /dev/" + parts[1])), "vfat");
        EXPECT_EQ(trimmed(command_output("blkid -p -o value -s TYPE /dev/" + parts[2])), "ext4");
        EXPECT_EQ(trimmed(command_output("blkid -p -o value -s LABEL /dev/" + parts[2])), "Ignivane");
        rootUuid_ = trimmed(command_output("blkid -p -o value -s UUID /dev/" + parts[2]));
        EXPECT_FALSE(rootUuid_.empty());
        // Nothing of the target stays mounted.
        for (const auto& p : parts) EXPECT_EQ(trimmed(command_output("findmnt -n -S /dev/" + p)), "") << p;

        std::filesystem::create_directory(dir_.file("check"));
        ASSERT_TRUE(target_->mount_partition_at(parts[2], dir_.file("check"), "ext4", why)) << why;
        std::string excludes = " --exclude=/lost+found";
        for (const auto& e : leftOut) excludes += " --exclude=" + e;
        EXPECT_EQ(command_output("rsync -a -n -i --delete " + rsyncOptions + excludes + " '" + dir_.file("src") + "/' '" +
                                 dir_.file("check") + "/'"),
                  "");
    }

    ScratchDir dir_{"mkiv-loop"};
    std::unique_ptr<velmora_test::loop_device> source_, target_;
    std::string rootUuid_;
};

// The disk steps with the real disk tool; the copy by a stand-in that
// copies the tree and reports progress as the clone tool does.
TEST_F(MakerOnLoopDevices, PartitionsFormatsMountsAndUnmountsTheTarget)
{
    std::string why;
    if (!prepare(why)) GTEST_SKIP() << why;
    velmora_test::fake_tool(dir_, "tools/vlfsclone",
                            "echo 'PROGRESS,0'; cp -a \"$2/.\" \"$3/\" || exit 1; echo 'PROGRESS,100,FIN'");
    expectDriveMade(run(), {});
}

// The real disk list refuses the running system's disk and a partition,
// and nothing on either is written.
TEST_F(MakerOnLoopDevices, RefusesTheSourcesDiskAndAPartition)
{
    std::string why;
    if (!prepare(why)) GTEST_SKIP() << why;
    velmora_test::fake_tool(dir_, "tools/vlfsclone", "exit 1");
    const std::string mapBefore = command_output("sgdisk -p " + source_->device());
    // Where a partition map goes: the first and the last MiB.
    const std::string mapAreas = "head -c 1048576 " + dir_.file("target.img") + " | sha256sum; tail -c 1048576 " +
                                 dir_.file("target.img") + " | sha256sum";
    const std::string targetBefore = command_output(mapAreas);
    struct Case {
        std::string target, diagnostic;
    } cases[] = {
        {source_->name(), "target is rootPhysicalDisk"},
        {source_->partition_names().front(), "target is not a physical disk"},
        {target_->name() + "x", "targetPhysicalDisk not found"},
    };
    for (const auto& c : cases) {
        const auto r = velmora_test::run_command(
            dir_, "'" + dir_.file("tools/makeignivane") + "' source=" + dir_.file("src") + " target=" + c.target);
        EXPECT_EQ(r.status, 255) << c.target;
        EXPECT_EQ(r.out, "") << c.target;
        EXPECT_NE(r.err.find("): " + c.diagnostic + "\n"), std::string::npos) << c.target << "\n" << r.err;
    }
    EXPECT_EQ(command_output("sgdisk -p " + source_->device()), mapBefore);
    EXPECT_EQ(command_output(mapAreas), targetBefore);
    EXPECT_TRUE(std::filesystem::exists(dir_.file("src/etc/os-release")));
}

// The whole run with the build's clone tool: the copy starts on its own.
TEST_F(MakerOnLoopDevices, MakesABootableCopyWithTheCloneTool)
{
    if (std::string(VLFSCLONE_PROGRAM).empty()) GTEST_SKIP() << "this build has no vlfsclone program yet";
    std::string why;
    if (!prepare(why)) GTEST_SKIP() << why;
    std::filesystem::copy_file(VLFSCLONE_PROGRAM, dir_.file("tools/vlfsclone"));
    // Besides the copy, the clone's set-up makes the kernel's mount points,
    // rewrites fstab, fills /boot and marks the volume as a clone's target
    // (so the folders it writes into get new times).
    const auto r = run();
    expectDriveMade(r, {"/etc/fstab", "/boot", "/dev", "/proc", "/sys", "/run", "/.com.kestrunelabs.backup"},
                    "--omit-dir-times");
    const std::string fstab = velmora_test::readFile(dir_.file("check/etc/fstab"));
    EXPECT_NE(fstab.find("UUID=" + rootUuid_), std::string::npos) << fstab;
    EXPECT_TRUE(std::filesystem::exists(dir_.file("check/boot/grub/grub.cfg")));
    // GRUB's BIOS core image lies in the BIOS boot partition.
    const std::string core = command_output("head -c 512 /dev/" + target_->partition_names()[0] + " | tr -d '\\0' | wc -c");
    EXPECT_NE(trimmed(core), "0");
    if (HasFailure()) ADD_FAILURE() << "the maker's diagnostics:\n" << r.err;
}

} // namespace
