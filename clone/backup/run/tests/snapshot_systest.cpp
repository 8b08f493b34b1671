/*
 * Runs clones against a Btrfs volume built for the test on a loop device, or against a plain
 * folder, and checks what was copied, which snapshots remain and which output lines appeared. The
 * Btrfs tests fill the live tree, build a KT::Backup, start it and drive the main loop until a
 * final code is reported. The backup object lives in an inner block, so the checks after that
 * block see the volume once its destructor has run. The tests share the global verbosity: each
 * sets it to 1 and puts the old value back at the end.
 */
#include "clone/backup/run/backup_run.h"

#include "clone/backup/engine/tests/main_loop.h"
#include "clone/backup/engine/tests/scripted_store.h"
#include "clone/backup/stores/tests/sync_walk.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

using backup_test::QuietLines;
using engine_test::report_log;
using engine_test::run_main_until;
using velmora_test::command_output;
using velmora_test::readFile;
using velmora_test::ScratchDir;
using velmora_test::writeFile;
namespace fs = std::filesystem;

using KT::backup::done_code;
using KT::backup::stopped_code;

// A Btrfs volume on a loop device, mounted in the test's own namespace.
struct btrfs_volume {
    // In the tests the volume is declared after the ScratchDir and so destroyed before it, while
    // the image file and the mount folder still exist.
    std::unique_ptr<velmora_test::loop_device> loop;
    // Filled in before the mount is tried, so a non-empty value doesn't prove that the volume is
    // mounted.
    std::string mount;
};

// Returns false at the first step that fails, with the reason in `why`, which the tests pass on to
// GTEST_SKIP. A machine without mkfs.btrfs or the right to mount therefore skips these tests and
// doesn't fail them.
bool make_btrfs(const ScratchDir& dir, btrfs_volume& volume, std::string& why)
{
    // Has to come before the mount at the end, or the volume would be mounted in the namespace the
    // process started in.
    if (!velmora_test::enter_private_mount_namespace(why))
        return false;
    const std::string image = dir / "btrfs.img";
    // truncate makes a sparse 128M file, and mkfs.btrfs runs only if that worked. The output of
    // both is thrown away, which is why the reason below is a fixed text.
    if (std::system(("truncate -s 128M '" + image + "' && mkfs.btrfs -q -L velmora-test '" + image + "' >/dev/null 2>&1")
                        .c_str()) != 0) {
        why = "mkfs.btrfs failed";
        return false;
    }
    volume.loop = velmora_test::loop_device::attach(image, why);
    if (!volume.loop)
        return false;
    volume.mount = dir / "vol";
    fs::create_directories(volume.mount);
    return volume.loop->mount_at(volume.mount, "btrfs", why);
}

// Sources on Btrfs are read from a read-only snapshot taken when the run
// was built: a file changed afterwards is copied as it was then. Sources
// on one subvolume share one snapshot, and nothing of it is left once the
// run is gone.
TEST(BtrfsSnapshot, AFileChangedDuringTheRunIsCopiedAsItWasAtTheSnapshot)
{
    ScratchDir dir("backup-btrfs");
    btrfs_volume volume;
    std::string why;
    if (!make_btrfs(dir, volume, why)) GTEST_SKIP() << why;
    // No subvolume is created below the mount, so this folder and home/second both lie in the
    // top-level subvolume. The check for a shared snapshot depends on that.
    const std::string src = volume.mount + "/home/projects", dst = dir / "dst";
    writeFile(src + "/report.txt", "as it was");
    writeFile(src + "/other/b", "b");
    writeFile(volume.mount + "/home/second/c", "c");
    fs::create_directories(dst);
    fs::create_directories(dir / "dst2");

    // Declared outside the inner block, so that it is still there for the clean-up line written
    // when the backup goes away.
    QuietLines lines;
    const int verbosity = KT::BackupOptions::global().verbosity;
    KT::BackupOptions::global().verbosity = 1;
    std::string snapshotFolder;
    std::vector<kestrune::u8string> none;
    {
        // Building the object is what takes the snapshot: the source's path is already inside it
        // here, before run() is called.
        KT::Backup backup({src.c_str(), dst.c_str(), false, {}, {}}, none);
        const auto& source = backup.sets().front()->sources.at(0);
        EXPECT_EQ(source.configuredPath.str(), src);
        // The source is two folders deep in the volume, so two steps up reach the snapshot's root:
        // S/home/projects becomes S/home, then S. A source at another depth would need another
        // number of steps.
        snapshotFolder = fs::path(source.path.str()).parent_path().parent_path().string();
        // The property is asked of the subvolume itself (-t s), so this also fails if the folder
        // isn't a subvolume root.
        EXPECT_EQ(command_output("btrfs property get -ts '" + snapshotFolder + "' ro 2>&1"), "ro=true\n");
        // A snapshot keeps the modes of the files it froze, so the folder around it is what keeps
        // other users out: with 700 its owner alone can enter.
        EXPECT_EQ(command_output("stat -c %a '" + fs::path(snapshotFolder).parent_path().string() + "'"), "700\n");
        // A second source on the same volume shares the snapshot.
        const auto second = backup.snapshotSource(volume.mount + "/home/second", true, false);
        EXPECT_EQ(backup.snapshotCount(), 1u);
        EXPECT_EQ(readFile(second.path.str() + "/c"), "c");

        // Both writes fall between the snapshot and the run. Reading the live volume would copy
        // the new text and the new file, and the checks below would catch it.
        writeFile(src + "/report.txt", "changed during the run");
        writeFile(src + "/new-after-snapshot", "new");
        report_log log;
        backup.run(log.callback(false));
        // Waits for either final code, so that a stopped run ends the wait at once; the next check
        // then insists on exactly one done.
        ASSERT_TRUE(run_main_until([&] { return log.count(done_code) + log.count(stopped_code) > 0; }));
        EXPECT_EQ(log.count(done_code), 1u);
        // The full walk reads the snapshot: what appeared on the live
        // volume since is no failure of the run.
        for (const auto& r : log.reports())
            EXPECT_TRUE(r.code == 0 || r.code == done_code || r.code == KT::backup::info_code)
                << r.path << " " << r.code << " " << r.message;
    }
    KT::BackupOptions::global().verbosity = verbosity;
    // From here on the backup is destroyed, so the target is in its final state and the snapshot
    // should be gone.
    EXPECT_EQ(readFile(dst + "/report.txt"), "as it was");
    EXPECT_EQ(readFile(dst + "/other/b"), "b");
    EXPECT_FALSE(fs::exists(dst + "/new-after-snapshot"));
    EXPECT_EQ(command_output("find '" + dst + "' -name '.com.kestrunelabs.tmp.*'"), "");
    EXPECT_FALSE(fs::exists(snapshotFolder));
    // The -s option lists snapshots alone, so empty output means none is left anywhere on the
    // volume, whatever its name.
    EXPECT_EQ(command_output("btrfs subvolume list -s '" + volume.mount + "'"), "") << "a snapshot was left";
    const std::string out = lines.text();
    EXPECT_NE(out.find("INFO,Snapshot snapshot created\n"), std::string::npos) << out;
    EXPECT_NE(out.find("INFO,Snapshot cleanup\n"), std::string::npos) << out;
}

// The snapshot of a killed run (a process that made it and died) is
// removed by the next run, which leaves alone the snapshot a running
// clone still holds.
TEST(BtrfsSnapshot, ASnapshotOfAKilledRunIsRemovedByTheNextRunAndAHeldOneIsNot)
{
    ScratchDir dir("backup-btrfs-left");
    btrfs_volume volume;
    std::string why;
    if (!make_btrfs(dir, volume, why)) GTEST_SKIP() << why;
    const std::string src = volume.mount + "/home/projects", dst = dir / "dst";
    writeFile(src + "/a", "a");
    fs::create_directories(dst);
    // Reads the volume's top folder afresh at each call and returns full paths, so the results can
    // be compared with a snapshot's `folder` before and after the run.
    const auto snapshot_folders = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(volume.mount))
            if (e.path().filename().string().rfind(".com.kestrunelabs.tmp.snap.", 0) == 0)
                names.push_back(e.path().string());
        return names;
    };

    // A real process is needed here: the snapshot's maker must be dead by the time the next run
    // looks at what was left behind.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not return into the test framework, so both outcomes end in _exit, which runs
    // no destructors. release() also takes the snapshot away from its owner; the status is 0 only
    // if there was one to release.
    if (child == 0) {
        std::error_code ec;
        auto made = KT::LocalSnapshot::create(src, ec);
        // Killed: nothing of the object's clean-up runs.
        ::_exit(made && made.release() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is asked first.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the killed run made no snapshot";
    const auto killed = snapshot_folders();
    // Checked before `held` is made, while the dead child's snapshot is the only one there;
    // killed[0] then names it for the rest of the test.
    ASSERT_EQ(killed.size(), 1u);

    std::error_code ec;
    // Made by this process, which stays alive through the run, so it stands for a clone that is
    // still working.
    auto held = KT::LocalSnapshot::create(src, ec);
    ASSERT_TRUE(held) << ec.message();

    QuietLines lines;
    const int verbosity = KT::BackupOptions::global().verbosity;
    KT::BackupOptions::global().verbosity = 1;
    std::vector<kestrune::u8string> none;
    {
        KT::Backup backup({src.c_str(), dst.c_str(), false, {}, {}}, none);
        report_log log;
        backup.run(log.callback(false));
        ASSERT_TRUE(run_main_until([&] { return log.count(done_code) + log.count(stopped_code) > 0; }));
        EXPECT_EQ(log.count(done_code), 1u);
    }
    KT::BackupOptions::global().verbosity = verbosity;
    EXPECT_EQ(readFile(dst + "/a"), "a");
    EXPECT_FALSE(fs::exists(killed[0]));
    // Comparing the whole list shows two things at once: the dead child's folder is gone, and the
    // run removed its own snapshot as well.
    EXPECT_EQ(snapshot_folders(), std::vector<std::string>{held->folder});
    EXPECT_EQ(command_output("btrfs subvolume list -s '" + volume.mount + "' | wc -l"), "1\n");
    EXPECT_NE(lines.text().find("INFO,Removed a snapshot left by an earlier run: \"" + killed[0] + "\"\n"),
              std::string::npos)
        << lines.text();

    // Lets go of the last snapshot, after which neither a folder nor a subvolume may remain.
    held.reset();
    EXPECT_EQ(snapshot_folders(), std::vector<std::string>{});
    EXPECT_EQ(command_output("btrfs subvolume list -s '" + volume.mount + "'"), "");
}

// Off Btrfs, or with safe copy off or in a dry run, the live volume is
// copied and the output says why.
TEST(BtrfsSnapshot, ElsewhereTheLiveVolumeIsCopiedAndTheOutputSaysSo)
{
    ScratchDir dir("backup-live");
    writeFile(dir / "src/a", "a");
    // The first case has safe copy off and dry run on, yet expects the safe-copy line, so that
    // setting is looked at first. The third case names only the start of its line, because a
    // quoted text follows, and it needs a scratch folder that is not on Btrfs.
    struct live_case {
        bool safeCopy, dryRun;
        const char* line;
    } cases[] = {
        {false, true, "INFO,Safe-copy is off, snapshot will not be attempted.\n"},
        {true, true, "INFO,Dry-run, snapshot will not be attempted.\n"},
        {true, false, "INFO,Copying the live volume: \""},
    };
    const int verbosity = KT::BackupOptions::global().verbosity;
    KT::BackupOptions::global().verbosity = 1;
    std::vector<kestrune::u8string> none;
    for (const auto& c : cases) {
        // A new capture for each case, so a line from an earlier one can't satisfy the search.
        QuietLines lines;
        KT::Backup backup({(dir / "src").c_str(), (dir / "dst").c_str(), false, {}, {}}, none);
        const auto record = backup.snapshotSource(dir / "src", c.safeCopy, c.dryRun);
        EXPECT_EQ(record.path.str(), dir / "src");
        // An empty configuredPath marks a source that is read where it was configured. With a
        // snapshot it holds the configured path, while `path` points into the snapshot.
        EXPECT_TRUE(record.configuredPath.empty());
        EXPECT_NE(lines.text().find(c.line), std::string::npos) << lines.text();
        EXPECT_EQ(backup.snapshotCount(), 0u);
    }
    KT::BackupOptions::global().verbosity = verbosity;
}

}  // namespace
