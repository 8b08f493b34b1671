/*
 * Checks a search that asks the daemon about several paths one after another within a single run.
 * The test plays the daemon: it answers each command with endAsyncCommand and turns the main loop
 * until the next command arrives.
 */
#include "tasks/operations/find_apps_task.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/media.h"
#include "tasks/tests/support/task_fixtures.h"

using namespace vltest;

namespace {

class FindAppsTaskTest : public TaskTest {};

TEST_F(FindAppsTaskTest, EachPathGetsItsOwnCommandInOrderWithinOneRun)
{
    struct Case {
        const char* name;
        std::shared_ptr<VLFindAppsUsingPathsTask> task;
        std::vector<std::string> paths;
    } cases[] = {
        {"paths", VLFindAppsUsingPathsTask::taskWithPaths({"/srv/a", "/srv/b", "/srv/c"}),
         {"/srv/a", "/srv/b", "/srv/c"}},
        {"unmounted media", VLFindAppsUsingPathsTask::taskWithMedia(KTMedia::initWithDeviceName("sdf2", {})),
         {"/dev/sdf2"}},
    };
    for (const auto& c : cases) {
        daemon->starts.clear();
        c.task->run();
        for (std::size_t i = 0; i < c.paths.size(); ++i) {
            // The next command comes on a later pass of the main loop. Waiting for exactly i + 1
            // also shows that no path is sent before the previous one is answered.
            ASSERT_TRUE(runMainUntil([&] { return daemon->starts.size() == i + 1; })) << c.name << " " << i;
            EXPECT_EQ(daemon->starts[i].selector, "startFindApplicationsUsingPath:");
            EXPECT_EQ(daemon->starts[i].request.get("fspath").stringValue(), c.paths[i]) << c.name;
            EXPECT_TRUE(daemon->starts[i].request.get("lowpri").boolValue());
            EXPECT_TRUE(c.task->running()) << c.name;
            c.task->endAsyncCommand(ns::Dict{{"error", "failed"}});  // a failure is no answer to report
        }
        // Gives a surplus command time to appear before the count is checked.
        runMainFor(std::chrono::milliseconds(50));
        EXPECT_EQ(daemon->starts.size(), c.paths.size()) << c.name;
        EXPECT_FALSE(c.task->running()) << c.name;
        EXPECT_FALSE(c.task->hasError()) << c.name;
    }
}

TEST_F(FindAppsTaskTest, AStopBetweenTwoPathsEndsTheRunWithoutAnotherCommand)
{
    auto task = VLFindAppsUsingPathsTask::taskWithPaths({"/srv/a", "/srv/b"});
    task->run();
    task->endAsyncCommand(ns::Dict{});
    // The first answer is in, but the main loop has not turned since, so the second path is still
    // waiting to be sent.
    task->terminate();
    runMainFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(task->terminated());
    EXPECT_EQ(daemon->starts.size(), 1u);
}

} // namespace
