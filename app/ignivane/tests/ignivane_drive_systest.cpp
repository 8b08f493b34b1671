// The preparation of an Ignivane drive end to end: the bootable drive
// job's initialisation task for a Linux source runs through velmorad and
// its disk tool on a loop device, and the drive it leaves is read back with
// sgdisk and blkid: the partitions that start Linux from BIOS and from EFI
// firmware, and the root file system named after Ignivane.
#include <gtest/gtest.h>

#include <unistd.h>

#include "app/ignivane/recovery_task.h"
#include "daemon/server/tests/support/disk_init_tools.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "media/media.h"
#include "platform/foundation/bundle.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/isolated_user_data.h"

namespace {

using namespace velmorad_test;

class IgnivaneDrive : public VelmoradTest {
protected:
    void SetUp() override
    {
        VelmoradTest::SetUp();
        if (IsSkipped()) return;
        installDiskInitTools(dir_.file("tools/"));
        velmora_test::writeFile(dir_.file("Velmora.app/Contents/Info.plist"),
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                "<key>CFBundleName</key><string>Velmora</string></dict></plist>\n");
        VLRecoveryTask::setResourceBundle(ns::Bundle::bundleWithPath(dir_.file("Velmora.app")));
    }
    void TearDown() override
    {
        VLRecoveryTask::setResourceBundle(nullptr);
        VelmoradTest::TearDown();
    }
    static std::string tag(const std::string& name, const std::string& node)
    {
        return velmora_test::trimmed(velmora_test::command_output("blkid -p -o value -s " + name + " " + node));
    }
};

TEST_F(IgnivaneDrive, WholeDriveGetsTheLayoutThatStartsLinux)
{
    std::string why;
    const std::string image = dir_.file("target.img");
    velmora_test::writeFile(image, "");
    ASSERT_EQ(::truncate(image.c_str(), 160 << 20), 0);
    auto loop = velmora_test::loop_device::attach(image, why, {.partitions = true});
    if (!loop) GTEST_SKIP() << why;
    startDaemon();
    ASSERT_TRUE(connectProxy());

    auto target = KTMedia::initWithDeviceName(loop->name(), {});
    target->modify([](KTMediaFields& f) {
        f.set(KTMediaFlag::mediaWritable, true);
        f.set(KTMediaFlag::wholeDisk, true);
    });
    auto source = KTMedia::initWithDeviceName("sda2", {});
    source->modify([](KTMediaFields& f) { f.e_fsType = kKTMediaFSTypeExt4; });

    const auto task = VLRecoveryTask::initTaskForTarget(target, source);
    ASSERT_TRUE(task);
    task->run();
    ASSERT_TRUE(runUntil([&] { return task->terminated() || (!task->running() && task->hasError()); }, 120000ms));
    ASSERT_FALSE(task->hasError()) << task->lastErrorInfo();

    // sgdisk reads the table: a valid GPT of three partitions.
    const std::string verify = velmora_test::command_output("sgdisk -v " + loop->device());
    EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
    const std::string device = loop->device();
    const std::string p1 = device + "p1", p2 = device + "p2", p3 = device + "p3";
    EXPECT_EQ(tag("PART_ENTRY_TYPE", p1), "21686148-6449-6e6f-744e-656564454649") << "GRUB's BIOS boot partition";
    EXPECT_EQ(tag("PART_ENTRY_TYPE", p2), "c12a7328-f81f-11d2-ba4b-00a0c93ec93b") << "the EFI system partition";
    EXPECT_EQ(tag("TYPE", p2), "vfat");
    EXPECT_EQ(tag("TYPE", p3), "ext4");
    EXPECT_EQ(tag("LABEL", p3), "Velmora Ignivane");
    EXPECT_EQ(velmora_test::trimmed(velmora_test::command_output("sgdisk -i 1 " + device + " | grep -c 'Partition size: 2048 sectors'")),
              "1")
        << velmora_test::command_output("sgdisk -p " + device);
}

} // namespace
