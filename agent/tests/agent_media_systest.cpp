// The agent's lists as root over the real disk model: a GPT loop disk with
// an ext4 partition and an empty one is listed as a drive, its mounted ext4
// partition as a volume and the empty partition not at all, as blkid sees
// the file systems; the status menu shows the same items.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include <sys/mount.h>

#include <algorithm>
#include <filesystem>

#include "agent/tests/agent_menu_over_media.h"
#include "media/media_controller.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "testing/command.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace {

std::vector<std::string> names(const KTMediaList& list)
{
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m->bsdName());
    return out;
}

bool has(const std::vector<std::string>& list, const std::string& name)
{
    return std::find(list.begin(), list.end(), name) != list.end();
}

TEST(AgentMediaOnALoopDisk, TheDriveAndItsFileSystemVolumeAreListedAndShownInTheMenu)
{
    velmora_test::testApplication();
    velmora_test::ScratchDir dir("agent-media-loop");
    const std::string image = dir.file("disk.img");
    if (!velmora_test::make_gpt_image_with_ext4(image, "AGENTVOL")) GTEST_SKIP() << "sgdisk or mkfs.ext4 failed";
    std::string why;
    if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
    auto loop = velmora_test::loop_device::attach(image, why, {.partitions = true});
    if (!loop) GTEST_SKIP() << why;
    if (!loop->show_partitions(why)) GTEST_SKIP() << why;
    const std::string disk = loop->name();
    const std::string ext4 = disk + "p1", empty = disk + "p2";
    // The ext4 volume is mounted (in this process's own mount namespace):
    // the disk model learns a file system from the mount table.
    const std::string where = dir.file("mnt");
    std::filesystem::create_directories(where);
    if (std::system(("mount -t ext4 /dev/" + ext4 + " '" + where + "'").c_str()) != 0)
        GTEST_SKIP() << "the ext4 volume could not be mounted";
    struct Unmount {
        std::string where;
        ~Unmount() { ::umount2(where.c_str(), MNT_DETACH); }
    } unmount{where};
    // The oracle: what blkid finds on each partition.
    ASSERT_EQ(velmora_test::trimmed(velmora_test::command_output("blkid -p -o value -s TYPE /dev/" + ext4)), "ext4");
    ASSERT_EQ(velmora_test::trimmed(velmora_test::command_output("blkid -p -o value -s TYPE /dev/" + empty)), "");

    agent_test::MenuOverMedia agent("agent-media-loop-defaults");
    ASSERT_NE(agent.ui->menu(), nullptr);
    KTMediaControllerOptions options;
    options.smartQuery = [](const std::string&) { return -2; };
    std::error_code ec;
    auto media = KTMediaController::create(options, ec);
    ASSERT_TRUE(media) << ec.message();
    const auto menuNames = [&] {
        std::vector<std::string> out;
        for (QAction* a : agent.ui->menu()->actions()) out.push_back(a->objectName().toStdString());
        return out;
    };
    EXPECT_TRUE(velmora_test::runLoopUntil(
        *ns::RunLoop::main(),
        [&] { return has(menuNames(), disk) && has(menuNames(), ext4); }, std::chrono::seconds(20)))
        << testing::PrintToString(menuNames());
    velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(200));
    EXPECT_TRUE(has(names(agent.controller->devices()), disk));
    EXPECT_TRUE(has(names(agent.controller->volumes()), ext4));
    EXPECT_FALSE(has(names(agent.controller->volumes()), empty));
    EXPECT_FALSE(has(names(agent.controller->devices()), ext4));
    EXPECT_FALSE(has(menuNames(), empty));
}

} // namespace
