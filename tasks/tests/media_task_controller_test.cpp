/*
 * Checks how tasks queue on the controller of their drive, what ends them when media disappear or
 * the application quits, and how drives sort for display. The fixture links two partitions to one
 * drive; tests queue CommandTask objects, spin the main loop until the first one runs, then post a
 * disappearance or call the controller directly. Ending a running task takes two steps: the
 * controller requests it, and the test then plays the answer with commandDidCancel, passing the
 * task's instance ID under "$uid$". Checks that such a task has terminated therefore follow that
 * answer.
 */
#include "tasks/task_controller.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "media/media_notifications.h"
#include "media/tests/media_test_support.h"
#include "tasks/tests/support/task_fixtures.h"

using namespace vltest;
using namespace std::chrono_literals;
using media_test::makeMedia;

namespace {

class DriveController : public TaskTest {
protected:
    // Members initialise in declaration order, so the table has to stay above the media that are
    // made with it.
    std::shared_ptr<KTMediaTable> table = KTMediaTable::create();
    std::shared_ptr<KTMedia> disk = makeMedia("sdm", table, [](KTMediaFields& f) { f.e_ioregName = "Test Disk"; });
    std::shared_ptr<KTMedia> part1 = makeMedia("sdm1", table, [](KTMediaFields& f) { f.e_volName = "One"; });
    std::shared_ptr<KTMedia> part2 = makeMedia("sdm2", table, [](KTMediaFields& f) { f.e_volName = "Two"; });
    // The links let a lookup that starts at a partition arrive at the drive; the tests that queue
    // on part1 or part2 rely on them.
    void SetUp() override
    {
        TaskTest::SetUp();
        media_test::link(disk, part1);
        media_test::link(disk, part2);
    }
    // Posts the notice with the media object itself as sender. The fixture keeps its own
    // reference, so a test can go on using the same object afterwards. Tests expect queued tasks
    // to have ended as soon as this returns, without a turn of the main loop.
    void disappear(const std::shared_ptr<KTMedia>& media)
    {
        ns::NotificationCenter::defaultCenter().post(kKTMediaNotificationDisappeared, media);
    }
};

TEST_F(DriveController, EveryMediaOfADriveAnswersTheDrivesOneController)
{
    auto other = makeMedia("sdn", table);
    auto otherPart = makeMedia("sdn1", table);
    media_test::link(other, otherPart);
    auto controller = VLMediaTaskController::controllerForMedia(part1);
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->media(), disk) << "the controller belongs to the drive";
    EXPECT_EQ(VLMediaTaskController::controllerForMedia(part2), controller);
    EXPECT_EQ(VLMediaTaskController::controllerForMedia(disk), controller);
    auto second = VLMediaTaskController::controllerForMedia(otherPart);
    EXPECT_NE(second, controller);
    EXPECT_EQ(VLMediaTaskController::controllerForMedia(other), second);
    EXPECT_FALSE(VLMediaTaskController::controllerForMedia(nullptr));

    // A drive that has gone takes its controller along: a new media object
    // of the same name gets a new one.
    auto lone = makeMedia("sdo", table);
    // The shared pointer returned here is a temporary, so the controller staying alive on the next
    // line shows that something other than the caller owns it.
    std::weak_ptr<VLMediaTaskController> old = VLMediaTaskController::controllerForMedia(lone);
    ASSERT_FALSE(old.expired());
    // Both references have to go, the table's and the local one, before the drive object can be
    // freed and release its controller.
    table->remove("sdo");
    lone.reset();
    auto again = makeMedia("sdo", table);
    // Once the old controller is gone, lock() gives null and this asks for a non-null new one; the
    // next line settles that the old one really went.
    EXPECT_NE(VLMediaTaskController::controllerForMedia(again), old.lock());
    EXPECT_TRUE(old.expired());
}

TEST_F(DriveController, APartitionThatDisappearsEndsOnlyItsOwnTasks)
{
    auto controller = VLMediaTaskController::mediaTaskController(disk);
    auto onOne = VLTask::create<CommandTask>(part1);
    auto onTwo = VLTask::create<CommandTask>(part2);
    auto alsoOnOne = VLTask::create<CommandTask>(part1);
    // Starts the queue with onOne, so the two tasks added after it wait: onTwo in the middle,
    // alsoOnOne last.
    controller->addTaskAndRunNext(onOne);
    controller->addTask(onTwo);
    controller->addTask(alsoOnOne);
    ASSERT_TRUE(runMainUntil([&] { return onOne->running(); }, 2s));
    // The list for one media holds the running task as well as the waiting one, in queue order,
    // and skips onTwo between them.
    EXPECT_EQ(controller->tasksForMedia(part1), (std::vector<std::shared_ptr<VLTask>>{onOne, alsoOnOne}));

    disappear(part1);
    // Only onOne needs this answer, because its command was already running. alsoOnOne was still
    // waiting and ends without one.
    onOne->commandDidCancel(ns::Dict{{"$uid$", onOne->instanceID()}});
    EXPECT_TRUE(onOne->terminated());
    EXPECT_TRUE(alsoOnOne->terminated());
    EXPECT_FALSE(onTwo->terminated());
    EXPECT_EQ(controller->media(), disk);
    ASSERT_TRUE(runMainUntil([&] { return onTwo->running(); }, 2s)) << "the queue goes on";

    // The drive itself goes: every task ends and the controller forgets it.
    disappear(disk);
    // By now onTwo is the running task, so it too needs its cancel answered before it counts as
    // terminated.
    onTwo->commandDidCancel(ns::Dict{{"$uid$", onTwo->instanceID()}});
    EXPECT_TRUE(onTwo->terminated());
    EXPECT_FALSE(controller->media());
    EXPECT_TRUE(controller->tasks().empty());
}

// A late word that an earlier media of the same name went (a disk image
// detached a moment before another took its loop device) is no word about
// the drive or the partition there now: their tasks go on.
TEST_F(DriveController, AnEarlierMediaOfTheSameNameThatGoesEndsNothing)
{
    // A second table lets sdm and sdm1 exist twice as different objects. The controller must
    // therefore match a disappearance by object and not by name.
    auto earlierTable = KTMediaTable::create();
    auto earlierDisk = makeMedia("sdm", earlierTable);
    auto earlierPart = makeMedia("sdm1", earlierTable);
    media_test::link(earlierDisk, earlierPart);
    auto controller = VLMediaTaskController::mediaTaskController(disk);
    auto onDisk = VLTask::create<CommandTask>(disk);
    auto onOne = VLTask::create<CommandTask>(part1);
    controller->addTaskAndRunNext(onDisk);
    controller->addTask(onOne);
    ASSERT_TRUE(runMainUntil([&] { return onDisk->running(); }, 2s));

    disappear(earlierPart);
    disappear(earlierDisk);
    // Nothing is expected to happen, so there is no condition to wait for; the short run gives a
    // deferred reaction the chance to show itself.
    runMainFor(20ms);
    EXPECT_EQ(controller->media(), disk) << "the drive there now keeps its controller";
    // The request flag is tested instead of terminated(), because a running task stays
    // unterminated until its cancel is answered, even if the controller had wrongly asked for its
    // end.
    EXPECT_FALSE(onDisk->flags() & vltask::kTerminateRequested) << "the drive's running task goes on";
    EXPECT_FALSE(onOne->terminated()) << "the partition's queued task stays";
    EXPECT_EQ(controller->tasks().size(), 2u);

    // The drive there now goes: its tasks end.
    disappear(disk);
    onDisk->commandDidCancel(ns::Dict{{"$uid$", onDisk->instanceID()}});
    EXPECT_TRUE(onDisk->terminated());
    EXPECT_TRUE(onOne->terminated());
}

// Unlike the case where the drive object is freed, here the same object stays alive and the
// notification alone has to drop its controller.
TEST_F(DriveController, EachDriveHasOneSharedControllerUntilItDisappears)
{
    auto other = makeMedia("sdn", table, [](KTMediaFields& f) { f.e_ioregName = "Other Disk"; });
    auto shared = VLMediaTaskController::controllerForMedia(part1);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->media(), disk) << "a partition's tasks queue on its drive's controller";
    EXPECT_EQ(VLMediaTaskController::controllerForMedia(part2), shared);
    EXPECT_EQ(VLMediaTaskController::controllerForMedia(disk), shared);
    const auto second = VLMediaTaskController::controllerForMedia(other);
    EXPECT_NE(second, shared);
    EXPECT_EQ(second->media(), other);
    EXPECT_FALSE(VLMediaTaskController::controllerForMedia(nullptr));

    // A drive that went and came back starts with a controller of its own.
    disappear(disk);
    // The partition is still linked to the same drive object, so the lookup arrives there again.
    // The test still holds the earlier controller, so the new one cannot reuse its address and the
    // comparison is meaningful.
    const auto fresh = VLMediaTaskController::controllerForMedia(part1);
    EXPECT_NE(fresh, shared);
    EXPECT_EQ(fresh->media(), disk);
    EXPECT_EQ(VLMediaTaskController::controllerForMedia(other), second);
}

TEST_F(DriveController, ListChangesAreAlsoAnnouncedWithTheDriveWhileItIsThere)
{
    auto controller = VLMediaTaskController::mediaTaskController(disk);
    EXPECT_EQ(controller->name(), disk->volumeProxy()->displayName());
    std::vector<std::string> order;
    auto& center = ns::NotificationCenter::defaultCenter();
    // Each observer is bound to one sender, the controller here and the drive below, so the shared
    // vector records who announced and in which order.
    auto own = center.addObserver(VLTaskControllerTasksDidChangeNotification, controller.get(), nullptr,
                                  [&](const ns::Notification&) { order.push_back("controller"); });
    auto drive = center.addObserver(VLMediaTaskControllerTasksDidChangeNotification, disk.get(), nullptr,
                                    [&](const ns::Notification&) { order.push_back("drive"); });
    auto first = VLTask::create<CommandTask>(part2);
    controller->addTask(first);
    // The main loop gets a moment before the check, so the announcement may come after addTask has
    // returned. One added task must give exactly one entry from each sender.
    runMainFor(10ms);
    EXPECT_EQ(order, (std::vector<std::string>{"controller", "drive"}));
    disappear(disk);
    // Drops whatever was recorded up to the drive's disappearance, so that only the next addTask
    // counts.
    order.clear();
    controller->addTask(VLTask::create<CommandTask>(part1));
    runMainFor(10ms);
    EXPECT_EQ(order, std::vector<std::string>{"controller"}) << "no drive to announce it with";
    // Both callbacks write to the local vector by reference, so they must be removed before it
    // goes out of scope.
    center.removeObserver(own);
    center.removeObserver(drive);
    controller->terminateTasks();
}

TEST_F(DriveController, AManagedControllerLivesUntilItDrains)
{
    std::weak_ptr<VLTaskController> weak;
    auto task = VLTask::create<CommandTask>();
    {
        // The only strong reference held by the test ends with this block. That the controller is
        // still there afterwards shows it is kept alive elsewhere while it has work.
        auto controller = VLTaskController::managedTaskController();
        weak = controller;
        controller->addTaskAndRunNext(task);
    }
    ASSERT_TRUE(runMainUntil([&] { return task->running(); }, 2s));
    EXPECT_FALSE(weak.expired());
    task->endAsyncCommand(ns::Dict{});
    task->terminate();
    // The release is awaited on the main loop, since it need not happen inside terminate().
    ASSERT_TRUE(runMainUntil([&] { return weak.expired(); }, 2s));
}

TEST_F(DriveController, TheApplicationsTerminationEndsTheRunningTask)
{
    auto controller = VLTaskController::taskController();
    auto running = VLTask::create<CommandTask>();
    auto queued = VLTask::create<CommandTask>();
    controller->addTaskAndRunNext(running);
    controller->addTask(queued);
    ASSERT_TRUE(runMainUntil([&] { return running->running(); }, 2s));
    EXPECT_EQ(controller->statusDescriptionForTask(*running), "Running");
    EXPECT_EQ(controller->statusDescriptionForTask(*queued), "Pending");
    controller->applicationWillTerminate();
    // Exactly one abort reaches the daemon, and its serial is that of the running task; the
    // waiting task has no command to abort.
    ASSERT_EQ(daemon->aborts.size(), 1u);
    EXPECT_EQ(daemon->aborts[0].get("cmdserial").int64Value(0), running->cid());
    running->commandDidCancel(ns::Dict{{"$uid$", running->instanceID()}});
    EXPECT_TRUE(running->terminated());
    // Quitting leaves the waiting task alone, so terminateTasks() below has to clear it.
    EXPECT_FALSE(queued->terminated());
    controller->terminateTasks();
}

TEST(DriveOrder, RootDrivesComeFirstThenByTransportThenByName)
{
    auto table = KTMediaTable::create();
    auto drive = [&](const std::string& name, std::uint32_t transport, const std::string& mountedAt) {
        auto m = makeMedia(name, table, [&](KTMediaFields& f) {
            // The title equals the device name, so the expected order is the same whichever of the
            // two the comparison reads.
            f.e_ioregName = name;
            if (!mountedAt.empty()) {
                f.set(KTMediaFlag::mounted, true);
                f.e_where = mountedAt;
            }
        });
        m->setIOTransport(transport);
        return m;
    };
    auto usb10 = drive("sdj", 3, "");
    auto usb2 = drive("sdh", 3, "");
    auto internal = drive("sdk", 1, "");
    auto root = drive("sdz", 5, "/");
    auto sata = drive("sdb", 1, "");
    std::vector<std::shared_ptr<KTMedia>> drives{usb10, usb2, internal, root, sata};
    std::sort(drives.begin(), drives.end(), VLMediaDisplayComparator);
    std::vector<std::string> names;
    for (const auto& m : drives) names.push_back(m->bsdName());
    // sdz leads despite the highest transport number, 5, because it is mounted at "/". Transport 1
    // follows with sdb before sdk, then transport 3 with sdh before sdj.
    EXPECT_EQ(names, (std::vector<std::string>{"sdz", "sdb", "sdk", "sdh", "sdj"}));
    // A drive compared with itself must give 0, and swapped arguments opposite signs; std::sort
    // needs such a consistent order.
    for (const auto& m : drives) EXPECT_EQ(VLMediaDisplayCompare(m, m), 0);
    EXPECT_EQ(VLMediaDisplayCompare(root, sata), -1);
    EXPECT_EQ(VLMediaDisplayCompare(sata, root), 1);
}

} // namespace
