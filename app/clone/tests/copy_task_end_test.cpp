// A copy that velmorad reports as ended leaves its controller's queue: it
// is never started a second time, whether it ran on its own or as one step
// of a group.
#include <gtest/gtest.h>

#include "app/clone/copy_task.h"
#include "media/media.h"
#include "tasks/task_controller.h"
#include "tasks/task_group.h"
#include "tasks/tests/support/task_fixtures.h"

namespace {

using namespace vltest;

// Marks the media writable, since taskWithMedia gives no task for a target that is not, and mounts
// it so that a pair of these makes a file-level copy.
std::shared_ptr<KTMedia> mounted(const std::string& name, const std::string& mountPoint)
{
    auto media = KTMedia::initWithDeviceName(name, {});
    media->modify([&](KTMediaFields& f) { f.set(KTMediaFlag::mediaWritable, true); });
    media->setIsMounted(KTMediaMountRecord{"ext4", mountPoint});
    return media;
}

class CopyTaskEnd : public TaskTest {};

TEST_F(CopyTaskEnd, EndedCopyIsNotStartedAgain)
{
    for (const bool inGroup : {false, true}) {
        SCOPED_TRACE(inGroup ? "a step of a group" : "on its own");
        // Both rounds share the fixture's daemon. A start left over from the first round would
        // satisfy the wait below at once and spoil the count of one.
        daemon->starts.clear();
        auto copy = VLCopyTask::taskWithMedia(mounted("sdc1", "/mnt/a"), mounted("sdd1", "/mnt/b"));
        ASSERT_TRUE(copy);
        auto controller = VLTaskController::taskController();
        std::shared_ptr<VLTaskGroup> group;
        if (inGroup) {
            group = VLTask::create<VLTaskGroup>(copy->media());
            group->addTask(copy);
            controller->addTaskAndRunNext(group);
        } else {
            controller->addTaskAndRunNext(copy);
        }
        ASSERT_TRUE(runMainUntil([&] { return !daemon->starts.empty(); }));
        // The daemon's end report is played by hand. It carries the copy's own instance ID, also
        // when the group was what the controller was given.
        copy->endAsyncCommand(ns::Dict{{"$uid$", copy->instanceID()}});
        ASSERT_TRUE(runMainUntil([&] { return copy->terminated(); }, std::chrono::seconds(2)))
            << "the ended copy stays queued";
        // A wrong second start would come from the main loop, so it gets a little more time before
        // the starts are counted.
        runMainFor(std::chrono::milliseconds(50));
        EXPECT_EQ(daemon->starts.size(), 1u) << "the copy was started again";
        // The copy is the group's only step, so its end has to end the group as well.
        if (group) { EXPECT_TRUE(runMainUntil([&] { return group->terminated(); }, std::chrono::seconds(2))); }
    }
}

} // namespace
