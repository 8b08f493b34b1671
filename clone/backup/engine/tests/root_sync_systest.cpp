/*
 * Runs syncRoot through the file store against real tmpfs mounts, to reach what an ordinary folder
 * cannot show: a second volume inside the source, and a target with no room left. Both tests enter
 * a private mount namespace before they mount anything, and are skipped where that or the mount is
 * refused. The filter's questions or the progress reports are collected during the walk and then
 * compared with what lies in the target.
 */
#include "clone/backup/engine/root_sync.h"

#include "clone/backup/engine/tests/scripted_store.h"
#include "clone/backup/stores/file_store.h"
#include "clone/backup/stores/tests/sync_walk.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/mount_namespace.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using backup_test::QuietLines;
using engine_test::report_log;
using velmora_test::command_output;
using velmora_test::ScratchDir;
using velmora_test::writeFile;
namespace fs = std::filesystem;

// A volume mounted inside the source: its folder is made in the target
// and never walked, whatever the filter says of the path below the root;
// the filter is never asked about it.
TEST(RootSyncMounts, AMountedVolumeInsideTheSourceIsMadeButNotWalked)
{
    std::string why;
    if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
    ScratchDir dir("root-mount");
    const std::string src = dir / "src", dst = dir / "dst";
    writeFile(src + "/plain/a", "a");
    fs::create_directories(src + "/mnt");
    // Puts another volume over the folder made above. The file below must be written after this,
    // or it would lie hidden under the mount.
    if (::mount("tmpfs", (src + "/mnt").c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "tmpfs refused: " << std::strerror(errno);
    writeFile(src + "/mnt/on-the-other-volume", "x");
    fs::create_directories(dst);
    QuietLines quiet;
    KT::FSBackupStore store{KT::BackupLocation(kestrune::u8string(dst))};
    report_log log;
    std::vector<std::string> asked;
    KT::backup::State state;
    state.root = KT::FS::Item::make(KT::FS::path(src));
    state.options = std::make_shared<KT::BackupOptions>();
    state.progress = log.callback();
    // The filter takes everything, so a file missing from the target cannot be its doing, and
    // asked shows which paths it was consulted on.
    KT::backup::syncRoot(store, {state.root, KT::FS::path()}, state, [&](const KT::FS::Item& item) {
        asked.push_back(item.path().c_str());
        return true;
    });
    (void)::umount2((src + "/mnt").c_str(), MNT_DETACH);
    EXPECT_TRUE(fs::is_directory(dst + "/mnt"));
    EXPECT_FALSE(fs::exists(dst + "/mnt/on-the-other-volume"));
    EXPECT_EQ(command_output("cat '" + dst + "/plain/a'"), "a");
    for (const auto& p : asked) EXPECT_EQ(p.find("/mnt"), std::string::npos) << p;
}

// A target volume that fills up while several threads copy into it: the
// walk stops, the stop is reported once, and every copy in the target is
// whole, the first copies as much as the replaced ones of a later run.
TEST(RootSyncFull, AFullTargetStopsTheWalkOnceAndLeavesOnlyWholeCopies)
{
    std::string why;
    if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
    ScratchDir dir("root-full-target");
    const std::string src = dir / "src", dst = dir / "dst";
    fs::create_directories(dst);
    // 1 MiB of room against 48 files of 48 KiB, 2304 KiB in all: at most 21 whole copies fit (21 x
    // 48 = 1008 KiB), so the target must fill up before the walk is through.
    if (::mount("tmpfs", dst.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "tmpfs refused: " << std::strerror(errno);
    // Each file is one letter repeated, f0 with base, f1 with the next letter and so on, so a copy
    // holding parts of two versions shows two different letters.
    const auto fill = [&](char base) {
        for (int folder = 0; folder < 4; ++folder)
            for (int file = 0; file < 12; ++file)
                writeFile(src + "/d" + std::to_string(folder) + "/f" + std::to_string(file),
                          std::string(48 * 1024, static_cast<char>(base + file)));
    };
    // The second pass rewrites the source in capitals at the same sizes while the target still
    // holds the copies of the first.
    for (const char base : {'a', 'A'}) {
        SCOPED_TRACE(base == 'a' ? "first copies" : "replaced copies");
        fill(base);
        QuietLines quiet;
        KT::FSBackupStore store{KT::BackupLocation(kestrune::u8string(dst))};
        report_log log;
        KT::backup::State state;
        state.root = KT::FS::Item::make(KT::FS::path(src));
        state.options = std::make_shared<KT::BackupOptions>();
        state.progress = log.callback();
        KT::backup::syncRoot(store, {state.root, KT::FS::path()}, state, nullptr);
        EXPECT_TRUE(state.stopped);
        std::size_t stops = 0;
        // The stop itself is reported without an item; an ENOSPC that names an item is not counted
        // here.
        for (const auto& r : log.reports())
            stops += r.path.empty() && r.code == ENOSPC;
        EXPECT_EQ(stops, 1u);
        std::size_t copies = 0;
        for (const auto& e : fs::recursive_directory_iterator(dst)) {
            if (!e.is_regular_file()) continue;
            const std::string name = e.path().filename().string();
            EXPECT_EQ(name.find(".vlcopy-"), std::string::npos) << "left behind: " << e.path();
            const std::string now = velmora_test::readFile(e.path().string());
            // A wrong size ends the test here, as an empty copy has no first letter for the next
            // check to compare with.
            ASSERT_EQ(now.size(), 48u * 1024) << e.path();
            EXPECT_EQ(now.find_first_not_of(now[0]), std::string::npos) << "a mixed copy: " << e.path();
            ++copies;
        }
        // Without this, an empty target would pass the loop above unchecked.
        EXPECT_GT(copies, 0u);
    }
    (void)::umount2(dst.c_str(), MNT_DETACH);
}

}  // namespace
