// Snapshots of sources on thin LVM volumes. Device-mapper is not something
// a test can count on, so the LVM tools, the mount calls and sysfs are
// replaced by recorders: the tests check the commands the run gives, the
// order of making and removing, that a failure anywhere leaves nothing
// behind, and that the run copies what the snapshot shows, not the live
// volume.
#include "clone/backup/run/lvm_snapshot.h"

#include "clone/backup/engine/tests/main_loop.h"
#include "clone/backup/engine/tests/scripted_store.h"
#include "clone/backup/stores/tests/sync_walk.h"
#include "platform/volumes/volume_sources.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using backup_test::QuietLines;
using engine_test::report_log;
using engine_test::run_main_until;
using velmora_test::readFile;
using velmora_test::ScratchDir;
using velmora_test::writeFile;
namespace fs = std::filesystem;

std::string joined(const std::vector<std::string>& words)
{
    std::string s;
    for (const auto& w : words)
        s += (s.empty() ? "" : " ") + w;
    return s;
}

// A volume mounted at <dir>/vol from device 253:7, and a system whose LVM
// tools record their commands.
struct fake_lvm {
    explicit fake_lvm(const ScratchDir& dir, std::string fs_type = "ext4")
        : mountinfo(dir / "mountinfo"), volume(dir / "vol"), sys_root(dir / "sys"),
          snapshots(dir / "run/snapshots")
    {
        fs::create_directories(volume);
        writeFile(mountinfo, "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                             "100 1 253:7 / " + volume + " rw,relatime - " + fs_type +
                                 " /dev/mapper/vg0-thin1 rw\n");
        writeFile(sys_root + "/dev/block/253:7/dm/uuid", "LVM-Y2dHkq5Qn7VJXqWQ0dWm8f3v1rTtEwTj3bLy8oEw4Q6Dk1e3nYkH0lLdGCbPn4Uq\n");
        writeFile(sys_root + "/dev/block/253:7/dm/name", "vg0-thin1\n");
    }

    KT::lvm_system system()
    {
        KT::lvm_system s;
        s.sysfs = sys_root;
        s.snapshot_folder = snapshots;
        s.privileged = [this] { return privileged; };
        s.run = [this](const std::vector<std::string>& words, std::string* out) {
            commands.push_back(joined(words));
            if (words[0] == "lvs") {
                if (out)
                    *out = lvs_report;
                return 0;
            }
            if (words[0] == "lvcreate")
                return lvcreate_status;
            if (words[0] == "lvremove")
                return lvremove_status;
            return 0;
        };
        // The "mounted" snapshot shows the volume as it was when taken.
        s.mount = [this](const std::string& device, const std::string& folder, const std::string& type,
                         const std::string& options) {
            commands.push_back("mount " + device + " " + folder + " " + type + " [" + options + "]");
            if (mount_error == 0)
                writeFile(folder + "/data/report.txt", "as it was");
            return mount_error;
        };
        s.unmount = [this](const std::string& folder) {
            commands.push_back("umount " + folder);
            for (const auto& e : fs::directory_iterator(folder))
                fs::remove_all(e.path());
            return 0;
        };
        return s;
    }

    std::string mountinfo, volume, sys_root, snapshots;
    std::string lvs_report = "  vg0|pool|thin-pool|/dev/mapper/vg0-pool\n  vg0|thin1|thin|/dev/mapper/vg0-thin1\n";
    int lvcreate_status = 0;
    int lvremove_status = 0;
    int mount_error = 0;
    bool privileged = true;
    std::vector<std::string> commands;
};

std::size_t leftovers(const std::string& folder)
{
    if (!fs::exists(folder))
        return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// The source is read from a read-only mount of a thin snapshot; the run
// copies the volume as it was when the snapshot was made, a second source
// on the volume shares the snapshot, and the snapshot is unmounted and
// removed when the run goes.
TEST(LvmThinSnapshot, TheRunCopiesTheSnapshotAndRemovesItAfterwards)
{
    ScratchDir dir("lvm-snapshot");
    fake_lvm lvm(dir);
    volumes::scoped_sources table({lvm.mountinfo, nullptr});
    KT::scoped_lvm_system system(lvm.system());
    writeFile(lvm.volume + "/data/report.txt", "changed since");
    writeFile(lvm.volume + "/other/x", "x");
    const std::string dst = dir / "dst";
    fs::create_directories(dst);

    QuietLines lines;
    const int verbosity = KT::BackupOptions::global().verbosity;
    KT::BackupOptions::global().verbosity = 1;
    std::vector<kestrune::u8string> none;
    std::string snapshotFolder;
    {
        const std::string src = lvm.volume + "/data";
        KT::Backup backup({src.c_str(), dst.c_str(), false, {}, {}}, none);
        const auto& source = backup.sets().front()->sources.at(0);
        EXPECT_EQ(source.configuredPath.str(), src);
        snapshotFolder = fs::path(source.path.str()).parent_path().string();
        EXPECT_EQ(fs::path(snapshotFolder).parent_path().string(), lvm.snapshots);
        EXPECT_EQ(source.path.str(), snapshotFolder + "/data");
        EXPECT_EQ(fs::status(lvm.snapshots).permissions() & fs::perms::all, fs::perms::owner_all);

        const auto second = backup.snapshotSource(lvm.volume + "/other", true, false);
        EXPECT_EQ(second.path.str(), snapshotFolder + "/other");
        EXPECT_EQ(backup.snapshotCount(), 1u);

        report_log log;
        backup.run(log.callback(false));
        ASSERT_TRUE(run_main_until([&] { return log.count(KT::backup::done_code) > 0; }));
    }
    KT::BackupOptions::global().verbosity = verbosity;
    EXPECT_EQ(readFile(dst + "/report.txt"), "as it was");

    const std::string name = "velmora-snap-" + snapshotFolder.substr(snapshotFolder.size() - 6);
    const std::vector<std::string> expected = {
        "lvs --noheadings --nosuffix --separator | -o vg_name,lv_name,segtype,lv_dm_path",
        "lvcreate --quiet --snapshot --name " + name + " --setactivationskip n --activate y vg0/thin1",
        "mount /dev/vg0/" + name + " " + snapshotFolder + " ext4 []",
        "umount " + snapshotFolder,
        "lvremove --quiet --force vg0/" + name,
    };
    EXPECT_EQ(lvm.commands, expected);
    EXPECT_FALSE(fs::exists(snapshotFolder));
    const std::string out = lines.text();
    EXPECT_NE(out.find("INFO,Snapshot " + name + " created\n"), std::string::npos) << out;
    EXPECT_NE(out.find("INFO,Snapshot cleanup\n"), std::string::npos) << out;
}

// Whatever refuses, the live volume is copied, the output says why, and
// no snapshot, mount or folder is left behind.
TEST(LvmThinSnapshot, ARefusalAnywhereCopiesTheLiveVolumeAndLeavesNothing)
{
    struct refusal {
        const char* name;
        void (*arrange)(fake_lvm&);
        const char* reason;               // in the "Snapshot create failed" line
        std::vector<std::string> tools;   // the first word of each command given
    } cases[] = {
        {"not thin", [](fake_lvm& l) { l.lvs_report = "  vg0|thin1|linear|/dev/mapper/vg0-thin1\n"; },
         "Operation not supported", {"lvs"}},
        {"not a logical volume",
         [](fake_lvm& l) { writeFile(l.sys_root + "/dev/block/253:7/dm/uuid", "CRYPT-LUKS2-abc\n"); },
         "Operation not supported", {}},
        {"a name LVM would not give", [](fake_lvm& l) { l.lvs_report = "  vg0|thin1;x|thin|/dev/mapper/vg0-thin1\n"; },
         "Invalid argument", {"lvs"}},
        {"no privilege", [](fake_lvm& l) { l.privileged = false; }, "Operation not permitted", {"lvs"}},
        {"lvcreate refuses", [](fake_lvm& l) { l.lvcreate_status = 5; }, "Input/output error", {"lvs", "lvcreate"}},
        {"the mount fails", [](fake_lvm& l) { l.mount_error = EINVAL; }, "Invalid argument",
         {"lvs", "lvcreate", "mount", "lvremove"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir("lvm-refusal");
        fake_lvm lvm(dir);
        c.arrange(lvm);
        volumes::scoped_sources table({lvm.mountinfo, nullptr});
        KT::scoped_lvm_system system(lvm.system());
        writeFile(lvm.volume + "/data/report.txt", "live");

        QuietLines lines;
        const int verbosity = KT::BackupOptions::global().verbosity;
        KT::BackupOptions::global().verbosity = 1;
        std::vector<kestrune::u8string> none;
        {
            KT::Backup backup({(lvm.volume + "/data").c_str(), (dir / "dst").c_str(), false, {}, {}}, none);
            const auto record = backup.snapshotSource(lvm.volume + "/data", true, false);
            EXPECT_EQ(record.path.str(), lvm.volume + "/data");
            EXPECT_TRUE(record.configuredPath.empty());
            EXPECT_EQ(backup.snapshotCount(), 0u);
        }
        KT::BackupOptions::global().verbosity = verbosity;
        std::vector<std::string> tools;
        for (const auto& command : lvm.commands)
            tools.push_back(command.substr(0, command.find(' ')));
        // The constructor and the explicit call each try once.
        std::vector<std::string> twice = c.tools;
        twice.insert(twice.end(), c.tools.begin(), c.tools.end());
        EXPECT_EQ(tools, twice) << joined(lvm.commands);
        EXPECT_EQ(leftovers(lvm.snapshots), 0u);
        const std::string out = lines.text();
        EXPECT_NE(out.find(std::string("; ") + c.reason + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("INFO,Copying the live volume: \""), std::string::npos) << out;
    }
}

// A snapshot that cannot be removed keeps holding space in its pool: the
// output names it, and its folder stays for the next try.
TEST(LvmThinSnapshot, ASnapshotThatCannotBeRemovedIsNamedInTheOutput)
{
    ScratchDir dir("lvm-leftover");
    fake_lvm lvm(dir);
    lvm.lvremove_status = 5;
    volumes::scoped_sources table({lvm.mountinfo, nullptr});
    KT::scoped_lvm_system system(lvm.system());
    writeFile(lvm.volume + "/data/report.txt", "live");
    QuietLines lines;
    const int verbosity = KT::BackupOptions::global().verbosity;
    KT::BackupOptions::global().verbosity = 1;
    std::vector<kestrune::u8string> none;
    std::string name;
    {
        KT::Backup backup({(lvm.volume + "/data").c_str(), (dir / "dst").c_str(), false, {}, {}}, none);
        ASSERT_EQ(backup.snapshotCount(), 1u);
        const std::string folder = fs::path(backup.sets().front()->sources.at(0).path.str()).parent_path().string();
        name = "velmora-snap-" + folder.substr(folder.size() - 6);
    }
    KT::BackupOptions::global().verbosity = verbosity;
    const std::string out = lines.text();
    EXPECT_NE(out.find("INFO,Snapshot removal failed: " + name + ": 5; Input/output error\n"), std::string::npos) << out;
    EXPECT_EQ(leftovers(lvm.snapshots), 1u);
}

// XFS refuses to mount a second file system with the same UUID unless
// told; the snapshot is one.
TEST(LvmThinSnapshot, AnXfsSnapshotIsMountedWithoutItsUuidCheck)
{
    ScratchDir dir("lvm-xfs");
    fake_lvm lvm(dir, "xfs");
    volumes::scoped_sources table({lvm.mountinfo, nullptr});
    KT::scoped_lvm_system system(lvm.system());
    fs::create_directories(lvm.volume + "/data");
    std::error_code ec;
    auto snapshot = KT::LvmThinSnapshot::create(lvm.volume + "/data", ec);
    ASSERT_TRUE(snapshot) << ec.message();
    ASSERT_GE(lvm.commands.size(), 3u);
    EXPECT_NE(lvm.commands[2].find(" xfs [nouuid]"), std::string::npos) << lvm.commands[2];
    EXPECT_EQ(snapshot->pathFor(lvm.volume + "/data"), snapshot->folder + "/data");
}

}  // namespace
