// The checker tasks end to end: VLVerifyTask, VLRepairTask and
// VLRebuildHFSCatalogTask send their commands through the helper proxy to
// velmorad_testing, which runs the real fsck_hfs on loop devices of damaged
// HFS+ images; the independent HFS+ checker says what the damage was and
// whether the repair mended it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon/server/tests/support/hfs_damage.h"
#include "daemon/server/tests/support/task_messages.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "media/media.h"
#include "media/fs_types.h"
#include "platform/foundation/user_defaults.h"
#include "systools/newfs_hfs/fixtures/hfs_fixture.h"
#include "tasks/operations/fsck_tasks.h"
#include "tasks/operations/operation_support.h"
#include "tasks/operations/shred_task.h"
#include "tasks/task_text.h"
#include "testing/files.h"
#include "testing/loop_device.h"

namespace {

using namespace velmorad_test;

using hfs_damage::addToFileCount;
using hfs_damage::addToFreeCount;
using hfs_damage::breakCatalogLeaf;

// Runs the checker tasks against a live daemon and compares their verdicts with those of a
// separate HFS+ checker. The fixture puts the real fsck_hfs among the daemon's tools and gives the
// operations a defaults store in the test's own directory, which it unsets again at the end. The
// damage test makes one image per kind of damage and takes it through check, repair, catalog
// rebuild and second check, so each step meets the volume as the one before left it. The refusal
// test hands four tasks a device name that does not exist and expects one message from each.
class FsckTasksEndToEnd : public VelmoradTest {
protected:
    void SetUp() override
    {
        VelmoradTest::SetUp();
        // A skip in the base SetUp returns from that function only; without this line the setup
        // below would go on for a test that is not going to run.
        if (IsSkipped()) return;
        velmora_test::writeFile(dir_.file("tools/fsck_hfs"), velmora_test::readFile(FSCK_HFS_PROGRAM), 0755);
        ::mkdir(dir_.file("defaults").c_str(), 0700);
        VLSetOperationDefaults(ns::UserDefaults::create("com.kestrunelabs.fsck", dir_.file("defaults")));
    }
    void TearDown() override
    {
        // Googletest calls TearDown even after a skipped SetUp, so this also runs when no defaults
        // were set.
        VLSetOperationDefaults(nullptr);
        VelmoradTest::TearDown();
    }

    static std::shared_ptr<KTMedia> volumeOf(const std::string& name)
    {
        auto media = KTMedia::initWithDeviceName(name, {});
        // The media is made from a bare device name with no properties, so the type and the
        // writable flag are set by hand. Journaled HFS+ matches the images, which are formatted
        // with a journal.
        media->modify([](KTMediaFields& f) {
            f.e_fsType = kKTMediaFSTypeHFSPlusJ;
            f.set(KTMediaFlag::mediaWritable, true);
        });
        return media;
    }

    // Runs the task until it terminated; its messages.
    static std::vector<TaskMessage> runToEnd(const std::shared_ptr<VLTask>& task)
    {
        std::vector<TaskMessage> messages;
        // Observing starts before run() so that a message posted while the task is starting is not
        // lost.
        auto token = observeMessages(task, messages);
        task->run();
        // The expectations here are non-fatal because the ASSERT macros return without a value,
        // which a function that returns the messages cannot do.
        EXPECT_TRUE(task->running()) << task->className();
        EXPECT_TRUE(runUntil([&] { return task->terminated(); }, 30000ms)) << task->className();
        // The observer fills a local vector, so it has to be gone before the function hands that
        // vector back.
        ns::NotificationCenter::defaultCenter().removeObserver(token);
        return messages;
    }
};

TEST_F(FsckTasksEndToEnd, EachDamagedVolumeFailsItsCheckAndOnlyMendableDamageIsRepaired)
{
    struct Case {
        const char* name;
        void (*damage)(const std::string&);
        // Decides the expected outcome of the repair, the rebuild, the final oracle run and the
        // second check. The first check must fail whatever its value.
        bool mendable;
    } cases[] = {
        {"free count", addToFreeCount, true},
        {"file count", addToFileCount, true},
        {"catalog leaf height", breakCatalogLeaf, false},
    };
    startDaemon();
    ASSERT_TRUE(connectProxy());
    hfs_test::scratch_dir images;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        newfs_hfs::format_options options;
        options.journaled = true;
        const std::string image = hfs_test::make_hfs_image(images, std::string(c.name) + ".img", 8 << 20, options);
        ASSERT_FALSE(image.empty());
        c.damage(image);
        const auto before = hfs_test::run({hfs_test::hfsplus_check(), "check", image});
        // Tells damage that was never done apart from damage the task overlooked.
        ASSERT_NE(before.status, 0) << "the oracle does not see the damage";
        std::string why;
        auto loop = velmora_test::loop_device::attach(image, why);
        // The skip returns from the whole test, so the remaining cases do not run either.
        if (!loop) GTEST_SKIP() << why;
        auto media = volumeOf(loop->name());

        // The check counts the damage and ends with the errors verdict.
        auto verify = VLVerifyTask::taskWithMedia(media);
        ASSERT_TRUE(verify);
        const auto checked = runToEnd(verify);
        EXPECT_GT(verify->errors(), 0u);
        EXPECT_EQ(verify->warnings(), 0u);
        ASSERT_EQ(checked.size(), 1u);
        EXPECT_EQ(checked[0].text,
                  VLFormat("%@ has consistency errors; it should be repaired as soon as possible.",
                           {media->displayName()}));
        EXPECT_EQ(checked[0].level, 4);
        EXPECT_TRUE(verify->hasError());

        auto repair = VLRepairTask::taskWithMedia(media);
        ASSERT_TRUE(repair);
        const auto repaired = runToEnd(repair);
        // With mendable true the repair must end without error and without a message; with false
        // it must end in error with exactly one.
        EXPECT_EQ(repair->hasError(), !c.mendable);
        if (c.mendable) {
            // The text after << is evaluated only when the expectation fails, so repaired[0] is
            // not touched while the vector is empty.
            EXPECT_TRUE(repaired.empty()) << repaired[0].text;
        } else {
            ASSERT_EQ(repaired.size(), 1u);
            EXPECT_EQ(repaired[0].text,
                      repair->itemName() + " could not be repaired. You can clone to another drive, then Initialize "
                                           "this drive and finally restore from the clone to fix the issue.");
            EXPECT_EQ(repaired[0].level, 10);
        }

        // The catalog rebuild works from the catalog's leaf records: it
        // rebuilds a repaired catalog and refuses one whose leaves are
        // damaged, with its failure text.
        auto rebuild = VLRebuildHFSCatalogTask::taskWithMedia(media);
        ASSERT_TRUE(rebuild);
        const auto rebuilt = runToEnd(rebuild);
        EXPECT_EQ(rebuild->hasError(), !c.mendable);
        if (c.mendable) {
            EXPECT_TRUE(rebuilt.empty()) << rebuilt[0].text;
        } else {
            ASSERT_EQ(rebuilt.size(), 1u);
            EXPECT_EQ(rebuilt[0].text, rebuild->itemName() + " could not be rebuilt.");
            EXPECT_EQ(rebuilt[0].level, 10);
            EXPECT_EQ(rebuild->lastErrorInfo(), rebuilt[0].text);
        }
        // The device is released before the checker opens the image file, so that the checker
        // reads what the tasks left behind and not a volume still attached.
        loop.reset();
        const auto after = hfs_test::run({hfs_test::hfsplus_check(), "check", image});
        // Compares two booleans, so the case that cannot be mended must still fail the oracle
        // here: a repair that silently worked would break the test too.
        EXPECT_EQ(after.status == 0, c.mendable) << after.out;

        // A second check agrees with the oracle.
        loop = velmora_test::loop_device::attach(image, why);
        ASSERT_TRUE(loop) << why;
        // The new attachment may get another loop name, so the media is made afresh from it.
        auto again = VLVerifyTask::taskWithMedia(volumeOf(loop->name()));
        const auto rechecked = runToEnd(again);
        EXPECT_EQ(again->hasError(), !c.mendable);
        EXPECT_EQ(rechecked.empty(), c.mendable);
    }
}

TEST_F(FsckTasksEndToEnd, ACommandTheDaemonRefusesEndsTheTaskInErrorWithOneMessage)
{
    startDaemon();
    ASSERT_TRUE(connectProxy());
    // No disk of this machine has that name: velmorad refuses each command.
    auto media = volumeOf("velmoranodisk");
    std::vector<std::shared_ptr<VLTask>> tasks = {VLVerifyTask::taskWithMedia(media),
                                                  VLRepairTask::taskWithMedia(media),
                                                  VLRebuildHFSCatalogTask::taskWithMedia(media),
                                                  VLShredTask::taskWithMedia(media)};
    for (const auto& task : tasks) {
        ASSERT_TRUE(task);
        std::vector<TaskMessage> messages;
        auto token = observeMessages(task, messages);
        task->run();
        // This is why runToEnd is not used here: it expects the task to be running after run(),
        // while a refused command leaves it not running at once.
        EXPECT_FALSE(task->running());
        EXPECT_TRUE(runUntil([&] { return task->hasError(); })) << task->className();
        // The condition never holds, so this waits out the full 300 ms, and its result is ignored
        // on purpose.
        runUntil([] { return false; }, 300ms);  // time for a second message to show
        ns::NotificationCenter::defaultCenter().removeObserver(token);
        EXPECT_EQ(task->lastErrorInfo(), vl_not_started_text) << task->className();
        ASSERT_EQ(messages.size(), 1u) << task->className();
        EXPECT_EQ(messages[0].text, task->name() + " did not complete successfully for velmoranodisk: " +
                                        vl_not_started_text);
    }
}

} // namespace
