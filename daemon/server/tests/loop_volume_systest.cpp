// An HFS+ volume on a loop device as the disk model finds it on this
// machine and the tasks work on it: the media controller follows the
// kernel, probes the attached image with the real vlprobe, and the
// verification runs through velmorad_testing with the real fsck_hfs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/server/tests/support/task_messages.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "media/fs_types.h"
#include "media/media_controller.h"
#include "platform/foundation/user_defaults.h"
#include "systools/newfs_hfs/fixtures/hfs_fixture.h"
#include "tasks/operations/fsck_tasks.h"
#include "tasks/operations/operation_support.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"

namespace {

using namespace velmorad_test;

class LoopVolumeEndToEnd : public VelmoradTest {
protected:
    void SetUp() override
    {
        VelmoradTest::SetUp();
        if (IsSkipped()) return;
        velmora_test::writeFile(dir_.file("tools/fsck_hfs"), velmora_test::readFile(FSCK_HFS_PROGRAM), 0755);
        ::mkdir(dir_.file("defaults").c_str(), 0700);
        VLSetOperationDefaults(ns::UserDefaults::create("com.kestrunelabs.loopvolume", dir_.file("defaults")));
        previousProbe_ = KTMedia::probeToolPath();
        KTMedia::setProbeToolPath(VLPROBE_PROGRAM);
    }
    void TearDown() override
    {
        KTMedia::setProbeToolPath(previousProbe_);
        VLSetOperationDefaults(nullptr);
        VelmoradTest::TearDown();
    }
    std::string previousProbe_;
};

// An unmounted HFS+ volume written on a loop device is an attached image:
// the model probes it all the same, takes its type and name from vlprobe
// (blkid as the oracle), and the verification of it runs and finds it
// sound (the independent checker agrees).
TEST_F(LoopVolumeEndToEnd, AnUnmountedHFSPlusVolumeIsProbedNamedAndVerified)
{
    hfs_test::scratch_dir images;
    newfs_hfs::format_options options;
    options.journaled = true;
    options.volume_name = "Loop Volume";
    const std::string image = hfs_test::make_hfs_image(images, "loop.img", 16 << 20, options);
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(hfs_test::run({hfs_test::hfsplus_check(), "check", image}).status, 0);

    std::error_code ec;
    auto controller = KTMediaController::create({}, ec);
    if (!controller) GTEST_SKIP() << "the kernel's disk events cannot be followed: " << ec.message();
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << why;
    KTMediaRef media;
    ASSERT_TRUE(runUntil(
        [&] {
            media = controller->mediaWithBSDName(loop->name());
            return media && media->fsType() != kKTMediaFSTypeUnknown;
        },
        20000ms))
        << "never probed";

    auto tags = velmora_test::export_tags(velmora_test::command_output("blkid -p -o export " + loop->device()));
    EXPECT_EQ(tags["TYPE"], "hfsplus");
    EXPECT_TRUE(media->isDiskImage());
    EXPECT_EQ(media->transportName(), "Disk Image");
    EXPECT_EQ(media->fsType(), kKTMediaFSTypeHFSPlusJ);
    EXPECT_TRUE(media->isHFSPlus());
    EXPECT_EQ(media->volumeName(), tags["LABEL"]);
    EXPECT_EQ(media->displayName(), "Loop Volume");
    EXPECT_FALSE(media->isMounted());

    startDaemon();
    ASSERT_TRUE(connectProxy());
    auto verify = VLVerifyTask::taskWithMedia(media);
    ASSERT_TRUE(verify) << "the volume cannot be verified";
    std::vector<TaskMessage> messages;
    auto token = observeMessages(verify, messages);
    verify->run();
    EXPECT_TRUE(verify->running());
    EXPECT_TRUE(runUntil([&] { return verify->terminated(); }, 30000ms));
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_FALSE(verify->hasError());
    EXPECT_EQ(verify->errors(), 0u);
    EXPECT_TRUE(messages.empty()) << messages.front().text;
}

}  // namespace
