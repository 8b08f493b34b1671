// The Secure Erase page erases a partition of a loop device through
// velmorad's test build with the real vlse: zeros read back as zeros (cmp
// against /dev/zero over the partition), a random pass leaves no 512-byte
// sector as it was, and with format on blkid finds the new file system.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>

#include <string>

#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/tools/shred_view_controller.h"
#include "daemon/server/tests/support/disk_init_tools.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/qt/tests/support/screenshots.h"
#include "tasks/operations/shred_task.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"

namespace shred_page_sys {

using namespace velmorad_test;
constexpr std::uint64_t kPartStart = 1 << 20, kPartSize = 6 << 20;

class ShredPageOnADevice : public VelmoradTest {
protected:
    void SetUp() override
    {
        VelmoradTest::SetUp();
        if (IsSkipped()) return;
        velmora_test::testApplication();
        velmora_test::writeFile(dir_.file("tools/vlse"), velmora_test::readFile(VLSE_PROGRAM), 0755);
        installDiskInitTools(dir_.file("tools/"));
        ::mkdir(dir_.file("defaults").c_str(), 0700);
        VLTask::setPersistenceDefaults(ns::UserDefaults::create("com.kestrunelabs.shredpage", dir_.file("defaults")));
        toolpage_test::defaults()->setObject(kVLHideAllInlineToolHelpKey, true);
        toolpage_test::defaults()->setObject("DoNotConfirmOperations", true);
    }
    void TearDown() override
    {
        toolpage_test::defaults()->removeObjectForKey("DoNotConfirmOperations");
        VLTask::setPersistenceDefaults(nullptr);
        VelmoradTest::TearDown();
    }
    // An 8 MiB image of random bytes with an MBR of one FAT partition.
    std::unique_ptr<velmora_test::loop_device> drive(std::string& why)
    {
        const std::string image = dir_.file("drive.img");
        velmora_test::writeFile(image, randomBytes(8 << 20, 11));
        const std::string table = "echo 'start=2048, size=12288, type=c' | sfdisk -q " + image + " >/dev/null 2>&1";
        if (std::system(table.c_str()) != 0) {
            why = "sfdisk failed";
            return nullptr;
        }
        auto loop = velmora_test::loop_device::attach(image, why, {.partitions = true});
        if (loop && !loop->show_partitions(why)) return nullptr;
        return loop;
    }
    static std::shared_ptr<KTMedia> partitionOf(const std::string& name)
    {
        return media_test::makeMedia(name, nullptr, [](KTMediaFields& f) {
            f.e_media.set("Size", kPartSize);
            f.e_size = kPartSize;
            f.e_devBlockSize = 512;
            f.e_fsType = kKTMediaFSTypeFAT;
            f.e_volName = "OLD";
            f.set(KTMediaFlag::mediaWritable, true);
        });
    }
    // The page's erase of the partition with the pattern, to its end.
    void erase(const std::string& partition, int passes, bool format, const char* shot = nullptr)
    {
        toolpage_test::defaults()->setObject(kVLShredStrengthKey, static_cast<std::int64_t>(passes));
        toolpage_test::defaults()->setObject(kVLShredFormatKey, static_cast<std::int64_t>(format));
        toolpage_test::PageWindow window;
        auto page = VLToolViewController::create<VLShredViewController>(VLSecureEraseToolID);
        page->setRepresentedObject(VLRepresentedObject(partitionOf(partition)));
        window.show(page->view());
        ASSERT_EQ(page->formatDrive()->isChecked(), format);
        page->runTool();
        auto task = page->runningTask();
        ASSERT_TRUE(task);
        if (shot) velmora_test::saveScreenshots(*page->view(), "tools", std::string(shot) + "-running");
        ASSERT_TRUE(toolpage_test::runUntil([&] { return !page->busy(); }, 120000ms));
        EXPECT_FALSE(task->hasError()) << task->lastErrorInfo();
        if (shot) velmora_test::saveScreenshots(*page->view(), "tools", std::string(shot) + "-done");
    }
    media_test::NoHomeOrApplicationVolume noHome_;
};

TEST_F(ShredPageOnADevice, AZeroEraseOfAPartitionReadsBackAsZerosAndLeavesTheRest)
{
    std::string why;
    auto loop = drive(why);
    if (!loop) GTEST_SKIP() << why;
    startDaemon();
    ASSERT_TRUE(connectProxy());
    const std::string before = velmora_test::readFile(dir_.file("drive.img"));
    const std::string part = loop->partition_names().front();
    erase(part, 0, false, "secure-erase");
    const std::string cmp = "cmp -n " + std::to_string(kPartSize) + " /dev/" + part + " /dev/zero";
    EXPECT_EQ(std::system(cmp.c_str()), 0) << cmp;
    loop.reset();
    const std::string after = velmora_test::readFile(dir_.file("drive.img"));
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(after.compare(0, kPartStart, before, 0, kPartStart) == 0) << "the map before the partition";
    EXPECT_TRUE(after.compare(kPartStart + kPartSize, std::string::npos, before, kPartStart + kPartSize) == 0)
        << "the space after it";
}

TEST_F(ShredPageOnADevice, ARandomPassLeavesNoSectorAsItWas)
{
    std::string why;
    auto loop = drive(why);
    if (!loop) GTEST_SKIP() << why;
    startDaemon();
    ASSERT_TRUE(connectProxy());
    const std::string before = velmora_test::readFile(dir_.file("drive.img")).substr(kPartStart, kPartSize);
    erase(loop->partition_names().front(), 1, false);
    loop.reset();
    const std::string after = velmora_test::readFile(dir_.file("drive.img")).substr(kPartStart, kPartSize);
    std::size_t same = 0, zero = 0;
    const std::string zeros(512, '\0');
    for (std::size_t at = 0; at < kPartSize; at += 512) {
        same += after.compare(at, 512, before, at, 512) == 0;
        zero += after.compare(at, 512, zeros) == 0;
    }
    EXPECT_EQ(same, 0u) << "sectors left as they were";
    EXPECT_EQ(zero, 0u) << "a random pass writes no zero sectors";
}

TEST_F(ShredPageOnADevice, WithFormatOnTheErasedPartitionGetsAFileSystem)
{
    std::string why;
    auto loop = drive(why);
    if (!loop) GTEST_SKIP() << why;
    startDaemon();
    ASSERT_TRUE(connectProxy());
    const std::string part = loop->partition_names().front();
    erase(part, 0, true);
    EXPECT_EQ(velmora_test::trimmed(velmora_test::command_output("blkid -p -o value -s TYPE /dev/" + part)), "vfat");
    EXPECT_EQ(std::system(("fsck.fat -n /dev/" + part + " >/dev/null 2>&1").c_str()), 0);
}

} // namespace shred_page_sys
