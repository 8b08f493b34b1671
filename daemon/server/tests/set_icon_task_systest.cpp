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
#include "testing/images.h"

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
        if (c.code) { EXPECT_EQ(task->lastErrorCode(), c.code) << task->lastErrorInfo(); }
        EXPECT_EQ(present(), c.iconAfter);
        if (c.iconAfter) {
            EXPECT_EQ(velmora_test::command_output("cmp '" + placed + "' '" + icon + "' && echo same"), "same\n");
        }
    }
}

// The desktop's form beside the icns: the PNG of the icon's largest picture
// (`file` reads its size), the volume-info file naming it (read by Python's
// configparser as the desktop-entry form it is) and the flag (getfattr).
// Removal gives back the volume exactly as it was; a volume-info file of the
// user's own is never touched.
TEST_F(SetIconTask, AVolumeIconIsAlsoWrittenInTheDesktopsForm)
{
    std::string why;
    auto loop = mountExt4Volume("mnt", 8, why);
    if (!loop) GTEST_SKIP() << why;
    const std::string mount = dir_.file("mnt");
    const std::string icon = dir_.file("disk.icns");
    if (!velmora_test::writeIcns(icon, {16, 128, 32})) GTEST_SKIP() << "python3 did not write the icns fixture";
    velmora_test::writeFile(mount + "/notes.txt", "the user's own file\n");
    startDaemon();
    ASSERT_TRUE(connectProxy());
    auto media = KTMedia::initWithDeviceName(loop->name(), {});
    media->modify([&](KTMediaFields& f) {
        f.e_fsType = kKTMediaFSTypeExt4;
        f.set(KTMediaFlag::mounted, true);
        f.set(KTMediaFlag::volumeWritable, true);
        f.set(KTMediaFlag::mediaWritable, true);
        f.e_where = mount;
    });
    auto run = [&](std::optional<std::string> path) {
        auto task = VLSetIconTask::taskWithMedia(media, path);
        ASSERT_TRUE(task);
        task->run();
        ASSERT_TRUE(runUntil([&] { return task->terminated(); }, 30000ms));
        EXPECT_FALSE(task->hasError()) << task->lastErrorInfo();
    };
    auto flags = [&] {
        return velmora_test::trimmed(velmora_test::command_output(
            "getfattr --only-values -n user.kestrune.finderflags '" + mount + "' 2>/dev/null | od -An -tx1 | tr -d ' '"));
    };
    auto volumeInfoIcon = [&] {
        return velmora_test::trimmed(velmora_test::command_output(
            "/usr/bin/python3 -c \"import configparser,sys; c=configparser.ConfigParser(interpolation=None); "
            "c.optionxform=str; c.read(sys.argv[1]); print(c['Volume Info']['Icon'])\" '" +
            mount + "/.xdg-volume-info' 2>&1"));
    };
    const auto before = velmora_test::tree_listing(mount);

    run(icon);
    EXPECT_EQ(velmora_test::command_output("cmp '" + mount + "/.VolumeIcon.icns' '" + icon + "' && echo same"), "same\n");
    EXPECT_EQ(velmora_test::command_output("file -b '" + mount + "/.VolumeIcon.png' | cut -d, -f1,2"),
              "PNG image data, 128 x 128\n");
    EXPECT_EQ(volumeInfoIcon(), ".VolumeIcon.png");
    EXPECT_EQ(flags(), "0400");

    run(std::nullopt);
    EXPECT_EQ(velmora_test::tree_listing(mount), before);
    EXPECT_EQ(flags(), "0000");

    // The user's own volume-info file (a name in it) stays as it is through
    // setting and removing; the PNG still comes and goes beside the icns.
    const std::string own = "[Volume Info]\nName=Holiday photos\nIcon=.VolumeIcon.png\n";
    velmora_test::writeFile(mount + "/.xdg-volume-info", own);
    run(icon);
    EXPECT_EQ(velmora_test::readFile(mount + "/.xdg-volume-info"), own);
    struct stat st {};
    EXPECT_EQ(::lstat((mount + "/.VolumeIcon.png").c_str(), &st), 0);
    run(std::nullopt);
    EXPECT_EQ(velmora_test::readFile(mount + "/.xdg-volume-info"), own);
    EXPECT_NE(::lstat((mount + "/.VolumeIcon.png").c_str(), &st), 0);
    EXPECT_NE(::lstat((mount + "/.VolumeIcon.icns").c_str(), &st), 0);
}

} // namespace
