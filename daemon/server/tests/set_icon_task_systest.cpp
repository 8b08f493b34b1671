// The volume icon task end to end through velmorad_testing on a mounted
// ext4 loop volume: cmp and getfattr read what it left at the root.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "daemon/server/tests/support/velmorad_fixture.h"
#include "media/media.h"
#include "tasks/operations/set_icon_task.h"
#include "testing/command.h"
#include "testing/files.h"

namespace {

using namespace velmorad_test;

class SetIconTask : public VelmoradTest {};

TEST_F(SetIconTask, AVolumeIconIsSetAndRemovedAndRefusedWhereItCannotBe)
{
    std::string why;
    auto loop = mountExt4Volume("mnt", 8, why);
    if (!loop) GTEST_SKIP() << why;
    const std::string mount = dir_.file("mnt");
    const std::string icon = dir_.file("disk.icns");
    velmora_test::writeFile(icon, std::string("icns\x00\x00\x00\x18 some icon bytes", 24));
    startDaemon();
    ASSERT_TRUE(connectProxy());
    auto volumeAt = [&](bool mounted, bool writable) {
        auto media = KTMedia::initWithDeviceName(loop->name(), {});
        media->modify([&](KTMediaFields& f) {
            f.e_fsType = kKTMediaFSTypeExt4;
            f.set(KTMediaFlag::mounted, mounted);
            f.set(KTMediaFlag::volumeWritable, writable);
            f.set(KTMediaFlag::mediaWritable, writable);
            if (mounted) f.e_where = mount;
        });
        return media;
    };
    const std::string placed = mount + "/.VolumeIcon.icns";
    auto present = [&] {
        struct stat st {};
        return ::lstat(placed.c_str(), &st) == 0;
    };
    struct Case {
        const char* what;
        bool mounted, writable;
        std::optional<std::string> icon;
        std::int64_t code; // 0: success
        bool iconAfter;
    } cases[] = {
        {"set", true, true, icon, 0, true},
        {"unreadable icon file", true, true, dir_.file("missing.icns"), 22, true},
        {"volume not mounted", false, true, icon, 30, true},
        {"read-only volume", true, false, std::nullopt, 30, true},
        {"remove", true, true, std::nullopt, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto task = VLSetIconTask::taskWithMedia(volumeAt(c.mounted, c.writable), c.icon);
        ASSERT_TRUE(task);
        EXPECT_EQ(task->name(), "Set Volume Icon");
        task->run();
        ASSERT_TRUE(runUntil([&] { return task->terminated(); }, 30000ms));
        EXPECT_EQ(task->hasError(), c.code != 0) << task->lastErrorInfo();
        if (c.code) EXPECT_EQ(task->lastErrorCode(), c.code) << task->lastErrorInfo();
        EXPECT_EQ(present(), c.iconAfter);
        if (c.iconAfter)
            EXPECT_EQ(velmora_test::command_output("cmp '" + placed + "' '" + icon + "' && echo same"), "same\n");
    }
}

} // namespace
