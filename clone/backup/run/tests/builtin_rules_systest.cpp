// The built-in rules on a real volume: the root of a freshly made ext4
// volume holds lost+found, which mke2fs made and which a copy leaves out
// (counted); the same name below the root is the user's and is copied.
#include "clone/backup/run/backup_run.h"

#include "clone/backup/engine/tests/main_loop.h"
#include "clone/backup/engine/tests/scripted_store.h"
#include "clone/backup/stores/tests/sync_walk.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using velmora_test::readFile;
using velmora_test::writeFile;

TEST(BuiltinRules, LostAndFoundIsLeftOutOnlyAtAVolumesRoot)
{
    // The test needs the right to mount and to attach a loop device. A machine that refuses, or
    // that has no working mkfs.ext4, skips it with the reason instead of failing.
    velmora_test::ScratchDir dir("builtin-ext4");
    std::string why;
    // The namespace is entered before anything is mounted, so that the mount of the test volume
    // stays out of the rest of the system.
    if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
    const std::string image = dir / "ext4.img";
    // truncate makes a sparse file, so the 32 MiB take almost no space; -F lets mkfs.ext4 format a
    // regular file without asking.
    if (std::system(("truncate -s 32M '" + image + "' && mkfs.ext4 -q -F '" + image + "' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "mkfs.ext4 failed";
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << why;
    const std::string volume = dir / "vol", dst = dir / "dst";
    fs::create_directories(volume);
    if (!loop->mount_at(volume, "ext4", why)) GTEST_SKIP() << why;
    ASSERT_TRUE(fs::is_directory(volume + "/lost+found"));
    writeFile(volume + "/lost+found/#13", "found by fsck");
    writeFile(volume + "/home/ann/lost+found/letter", "mine");
    writeFile(volume + "/home/ann/a", "a");
    fs::create_directories(dst);

    backup_test::QuietLines lines;
    // The counter runs on for the whole process, so only its rise during this run is compared.
    const auto before = KT::backup::left_out_count().load();
    std::vector<kestrune::u8string> none;
    {
        KT::Backup backup({volume.c_str(), dst.c_str(), false, {}, {}}, none);
        engine_test::report_log log;
        backup.run(log.callback(false));
        // Either end stops the wait, so a run that ended stopped fails at the next check and not
        // by running out of time.
        ASSERT_TRUE(engine_test::run_main_until([&] { return log.count(KT::backup::done_code) + log.count(KT::backup::stopped_code) > 0; }));
        EXPECT_EQ(log.count(KT::backup::done_code), 1u);
    }
    EXPECT_FALSE(fs::exists(dst + "/lost+found"));
    EXPECT_EQ(readFile(dst + "/home/ann/lost+found/letter"), "mine");
    EXPECT_EQ(readFile(dst + "/home/ann/a"), "a");
    // One, although lost+found holds a file: 2 would mean that the content had been put to the
    // rules after its folder was refused.
    EXPECT_EQ(KT::backup::left_out_count().load() - before, 1u);
}

}  // namespace
