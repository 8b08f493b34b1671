/*
 * Tests block tasks and the kinds of task group built on the task controller. The subtasks are
 * mainly small steps that write their name to a shared log and then succeed, warn or fail, so the
 * log shows which of them ran and in what order. A group is usually run through a helper that
 * queues it in a controller, turns the main run loop until the group has terminated, and returns
 * the result posted at its end. Tests that need a subtask to stay running use command tasks on the
 * fake daemon and report progress, end or cancel themselves.
 */
#include "tasks/task_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tasks/tests/support/task_fixtures.h"

using namespace vltest;
using namespace std::chrono_literals;

namespace {

// How a step ends. A warning is only a message, and the step still finishes without error; a
// failure sets error code 5 with the text "<name> failed", which the tests look for in the group.
enum class Outcome { Ok, Warn, Fail };

// A step that logs its name when it runs and ends as told.
std::shared_ptr<VLBlockTask> step(std::shared_ptr<std::vector<std::string>> log, std::string name,
                                  Outcome outcome = Outcome::Ok)
{
    // The block needs its own task to post a warning, but the task exists only after the block has
    // been handed over. This shared slot is filled in afterwards, and its weak pointer keeps the
    // task from owning itself through its block.
    auto self = std::make_shared<std::weak_ptr<VLBlockTask>>();
    auto task = VLBlockTask::taskWithBlock([log, name, outcome, self](std::optional<ns::Error>& error) {
        log->push_back(name);
        if (outcome == Outcome::Warn)
            if (auto t = self->lock()) t->postMessage(name + " warns", 3);
        if (outcome == Outcome::Fail)
            error = ns::Error("test", 5, ns::Dict{{ns::NSLocalizedDescriptionKey, name + " failed"}});
    });
    *self = task;
    // The tests recognise the subtask behind a group's error by this name.
    task->setName(name);
    return task;
}

class TaskGroupTest : public TaskTest {
protected:
    // Runs the group in a controller until it terminated; answers the end
    // result it posted.
    ns::Dict runToEnd(const std::shared_ptr<VLTaskGroup>& group)
    {
        // Attached before the group is queued, so that its end cannot be missed.
        Recorder rec(objectOf(group));
        auto controller = VLTaskController::taskController();
        controller->addTaskAndRunNext(group);
        EXPECT_TRUE(runMainUntil([&] { return group->terminated(); }, 5s)) << "the group never ended";
        for (std::size_t i = 0; i < rec.names.size(); ++i)
            if (rec.names[i] == VLTaskDidFinish) {
                ns::Dict result = rec.infos[i];
                // The identifier differs from task to task; without it the result holds only the
                // outcome and can be compared as a whole.
                result.remove(VLTaskInstanceIDKey);
                return result;
            }
        // An empty result looks just like a successful end, so the missing notification has to be
        // recorded as a failure of its own.
        ADD_FAILURE() << "no end was posted";
        return {};
    }
};

// An error set by the block ends up in the result with its code and description. An exception is
// caught and reported as code -9999 with the exception's text, so it does not escape into the run
// loop.
TEST_F(TaskGroupTest, BlockTasksReportTheirBlocksErrorOrException)
{
    struct C {
        const char* what;
        VLBlockTask::Block block;
        ns::Dict want;
    };
    const std::vector<C> cases = {
        {"no error", [](std::optional<ns::Error>&) {}, ns::Dict{}},
        {"error 5",
         [](std::optional<ns::Error>& e) { e = ns::Error("x", 5, ns::Dict{{ns::NSLocalizedDescriptionKey, "bad"}}); },
         ns::Dict{{"error", "failed"}, {"errCode", 5}, {"info", "bad"}}},
        {"exception", [](std::optional<ns::Error>&) { throw std::runtime_error("it broke"); },
         ns::Dict{{"error", "failed"}, {"errCode", -9999}, {"info", "it broke"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto task = VLBlockTask::taskWithBlock(c.block);
        Recorder rec(objectOf(task));
        // Runs without a controller; the task still terminates by itself when its block is done.
        task->run();
        ASSERT_TRUE(runMainUntil([&] { return task->terminated(); }, 2s));
        const auto at = std::find(rec.names.begin(), rec.names.end(), VLTaskDidFinish);
        ASSERT_NE(at, rec.names.end());
        ns::Dict got = rec.infos[static_cast<std::size_t>(at - rec.names.begin())];
        got.remove(VLTaskInstanceIDKey);
        EXPECT_EQ(got, c.want);
        // The recorder was attached after the task was made, so this covers the time from run
        // onwards.
        EXPECT_EQ(std::count(rec.names.begin(), rec.names.end(), VLTaskCreated), 0);
    }
}

// A stop cancels a block that is still waiting for its delay, but a block already at work is left
// to finish, and its task then ends normally.
TEST_F(TaskGroupTest, ABlockTaskStoppedBeforeItsWorkBeganIsCanceledAndOneStoppedWhileRunningEndsAsUsual)
{
    std::atomic<int> calls{0};
    auto delayed = VLBlockTask::taskWithQueue(nullptr, 0.2, [&](std::optional<ns::Error>&) { ++calls; });
    delayed->run();
    delayed->stop();
    ASSERT_TRUE(runMainUntil([&] { return delayed->terminated(); }, 2s));
    // Together with the wait above this goes past the 0.2-second delay, so a block that was still
    // scheduled would have been counted by now.
    runMainFor(300ms);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_TRUE(delayed->canceled());

    // On another thread's queue: the stop comes while the block runs.
    struct ThreadQueue : ns::Queue {
        // Gives each block a thread of its own, so the main thread is free to call stop while the
        // block is busy.
        void async(std::function<void()> block) override { threads.emplace_back(std::move(block)); }
        ~ThreadQueue() override
        {
            // A thread that is still joinable when destroyed ends the whole program, so each one
            // is joined first.
            for (auto& t : threads) t.join();
        }
        std::vector<std::thread> threads;
    };
    ThreadQueue queue;
    // The two flags fix the order: inside tells the test that the block has begun, and release
    // holds the block there until stop has been called.
    std::atomic<bool> inside{false}, release{false};
    auto running = VLBlockTask::taskWithQueue(&queue, 0, [&](std::optional<ns::Error>&) {
        inside = true;
        while (!release) std::this_thread::sleep_for(1ms);
        ++calls;
    });
    Recorder rec(objectOf(running));
    running->run();
    ASSERT_TRUE(runMainUntil([&] { return inside.load(); }, 2s));
    running->stop();
    release = true;
    ASSERT_TRUE(runMainUntil([&] { return running->terminated(); }, 2s));
    // The counter was still 0 after the first half, so this one call belongs to the block that was
    // stopped while running.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(running->canceled());
    EXPECT_NE(std::find(rec.names.begin(), rec.names.end(), VLTaskDidFinish), rec.names.end());
}

// One row of the table below: a way to make a new group, how its steps end, and what should be
// left in the log and in the group.
struct GroupCase {
    const char* what;
    std::function<std::shared_ptr<VLTaskGroup>()> make;
    std::vector<Outcome> outcomes;
    std::vector<std::string> ran;
    bool failed;         // the group's end result says "failed"
    const char* errored; // the subtask erroredTask names, or ""
};

// The plain group, the dependent group and the alliance stop at the first failure, so with b
// failing c never runs. The set runs all its steps and still ends as failed. A warning stops none
// of the groups tried with one and does not count as an error.
TEST_F(TaskGroupTest, EachGroupKindAppliesItsErrorRule)
{
    auto group = [] { return VLTask::create<VLTaskGroup>(); };
    auto set = [] { return std::static_pointer_cast<VLTaskGroup>(VLTask::create<VLTaskSet>()); };
    auto dependent = [] { return std::static_pointer_cast<VLTaskGroup>(VLTask::create<VLDependentTaskGroup>()); };
    auto alliance = [] { return std::static_pointer_cast<VLTaskGroup>(VLTask::create<VLTaskAlliance>()); };
    using O = Outcome;
    const std::vector<GroupCase> cases = {
        {"group, all well", group, {O::Ok, O::Ok, O::Ok}, {"a", "b", "c"}, false, ""},
        {"group, second fails", group, {O::Ok, O::Fail, O::Ok}, {"a", "b"}, true, "b"},
        {"set, second fails", set, {O::Ok, O::Fail, O::Ok}, {"a", "b", "c"}, true, "b"},
        {"dependent, second fails", dependent, {O::Ok, O::Fail, O::Ok}, {"a", "b"}, true, "b"},
        {"alliance, second fails", alliance, {O::Ok, O::Fail, O::Ok}, {"a", "b"}, true, "b"},
        {"group, a warning only", group, {O::Warn, O::Ok, O::Ok}, {"a", "b", "c"}, false, ""},
        {"group, a warning and a later error", group, {O::Warn, O::Fail, O::Ok}, {"a", "b"}, true, "b"},
        {"set, a warning and a later error", set, {O::Warn, O::Ok, O::Fail}, {"a", "b", "c"}, true, "c"},
        {"set, an error and a later warning", set, {O::Fail, O::Warn, O::Ok}, {"a", "b", "c"}, true, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto log = std::make_shared<std::vector<std::string>>();
        auto g = c.make();
        const char* names[] = {"a", "b", "c"};
        for (std::size_t i = 0; i < c.outcomes.size(); ++i) g->addTask(step(log, names[i], c.outcomes[i]));
        const ns::Dict result = runToEnd(g);
        EXPECT_EQ(*log, c.ran);
        EXPECT_EQ(result.get("error").stringValue(), c.failed ? "failed" : "");
        EXPECT_EQ(g->hasError(), c.failed);
        // Null when no subtask failed. In the set an error outranks a warning in either order: an
        // earlier warning does not hide c's error, and a later warning does not displace a's.
        const auto errored = g->erroredTask();
        EXPECT_EQ(errored ? errored->name() : "", c.errored);
        if (*c.errored) {
            // The group takes over the text and the code of the failed step, here for example "b
            // failed" and 5.
            EXPECT_EQ(g->lastErrorInfo(), std::string(c.errored) + " failed");
            EXPECT_EQ(g->lastErrorCode(), 5);
        } else {
            // The code a group reports without a failure, also when one of its steps has warned.
            EXPECT_EQ(g->lastErrorCode(), 22);
        }
        const bool warned = std::find(c.outcomes.begin(), c.outcomes.end(), O::Warn) != c.outcomes.end();
        // Checked only for groups without a failure; for the others the table makes no statement
        // about the warning.
        if (warned && !c.failed) { EXPECT_TRUE(g->hasWarning()); }
        // Every subtask left the group's controller.
        EXPECT_TRUE(g->groupController()->tasks().empty());
    }
}

// Being a support task changes what the group reports, not how it runs. The failure of a still
// stops the group before b, but the result carries no error; the group shows a warning and keeps
// the failure as its underlying error.
TEST_F(TaskGroupTest, ASupportGroupReportsItsSubtasksErrorAsAWarning)
{
    auto log = std::make_shared<std::vector<std::string>>();
    auto g = VLTask::create<VLTaskGroup>();
    g->setSupportTask(true);
    g->addTask(step(log, "a", Outcome::Fail));
    g->addTask(step(log, "b"));
    const ns::Dict result = runToEnd(g);
    EXPECT_EQ(*log, std::vector<std::string>{"a"});
    EXPECT_EQ(result.get("error").stringValue(), "");
    EXPECT_FALSE(g->hasError());
    EXPECT_TRUE(g->hasWarning());
    EXPECT_TRUE(g->hasUnderlyingError());
}

TEST_F(TaskGroupTest, AcknowledgingErrorsDoesNotClearAGroupsOwnState)
{
    auto log = std::make_shared<std::vector<std::string>>();
    auto g = VLTask::create<VLTaskSet>();
    g->addTask(step(log, "a", Outcome::Fail));
    g->addTask(step(log, "b"));
    runToEnd(g);
    ASSERT_TRUE(g->hasError());
    // Without a controller argument this addresses all controllers. A failed command task loses
    // its error this way, as the controller tests show, but the group keeps its own.
    VLTaskController::acknowledgeErrorForTask(std::nullopt);
    EXPECT_TRUE(g->hasError());
}

// A dependent group skips the steps after a failure, but a strict dependency is still run once its
// base task has begun. So the remount follows the unmount even when the scan between them fails.
TEST_F(TaskGroupTest, AStrictDependencyRunsOnceItsBaseHasBegun)
{
    struct C {
        const char* what;
        bool unmountStarts;
        Outcome scan;
        std::vector<std::string> ran;
    };
    const std::vector<C> cases = {
        {"scan fails after the unmount", true, Outcome::Fail, {"unmount", "scan", "remount"}},
        {"all well", true, Outcome::Ok, {"unmount", "scan", "remount"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto log = std::make_shared<std::vector<std::string>>();
        auto g = VLTask::create<VLDependentTaskGroup>();
        auto unmount = step(log, "unmount");
        auto remount = step(log, "remount");
        g->addTask(unmount);
        g->addTask(step(log, "scan", c.scan));
        // The second argument is the base, the task whose start makes the first one due.
        g->addStrictDependencyTask(remount, unmount);
        const ns::Dict result = runToEnd(g);
        EXPECT_EQ(*log, c.ran);
        // The remount's success does not cover up the scan's failure.
        EXPECT_EQ(result.get("error").stringValue(), c.scan == Outcome::Fail ? "failed" : "");
    }

    // The unmount never starts: the remount is terminated with the rest.
    auto log = std::make_shared<std::vector<std::string>>();
    auto g = VLTask::create<VLDependentTaskGroup>();
    auto unmount = VLTask::create<CommandTask>();
    // The fake daemon now answers -1, so the unmount's start returns false and the task never
    // counts as begun.
    daemon->refuse = true;
    auto remount = step(log, "remount");
    g->addTask(unmount);
    g->addTask(step(log, "scan"));
    g->addStrictDependencyTask(remount, unmount);
    g->run();
    EXPECT_FALSE(g->running());
    g->terminate();
    ASSERT_TRUE(runMainUntil([&] { return remount->terminated() && g->terminated(); }, 2s));
    // Gives a step that was started by mistake the time to write to the log before the log is
    // checked.
    runMainFor(200ms);
    EXPECT_TRUE(log->empty());
}

// Each of the four subtasks is worth a quarter. Terminated ones count in full and the active one
// by its own fraction, but the total stays at -1 while the alliance is not running or the active
// one has not reported yet.
TEST_F(TaskGroupTest, AnAlliancesProgressCountsTerminatedSubtasksAndTheActiveOnesShare)
{
    auto alliance = VLTask::create<VLTaskAlliance>();
    std::vector<std::shared_ptr<CommandTask>> subs;
    for (int i = 0; i < 4; ++i) {
        subs.push_back(VLTask::create<CommandTask>());
        // Without this an ended subtask would not terminate by itself, and only terminated ones
        // are counted as done.
        subs.back()->markTerminateWhenFinished();
        // Lets the single report below be posted at once, so the recorder is sure to have it when
        // the test looks.
        subs.back()->setProgressNotificationIsThrottled(false);
        alliance->addTask(subs.back());
    }
    EXPECT_EQ(alliance->progress(), -1.0) << "not running";
    Recorder rec(objectOf(alliance));
    alliance->run();
    ASSERT_TRUE(subs[0]->running());
    subs[0]->endAsyncCommand(ns::Dict{{"$uid$", subs[0]->instanceID()}});
    ASSERT_TRUE(runMainUntil([&] { return subs[1]->running(); }, 2s));
    ASSERT_TRUE(runMainUntil([&] { return subs[0]->terminated(); }, 2s));
    EXPECT_EQ(alliance->progress(), -1.0) << "the active subtask's progress is not known yet";
    subs[1]->progressReport(ns::Dict{{"$uid$", subs[1]->instanceID()}, {"current", 50}, {"max", 100}});
    // One terminated subtask gives 0.25 and the active one, at 50 of 100, gives 0.125, so the
    // total is 0.375.
    EXPECT_DOUBLE_EQ(alliance->progress(), 0.5 / 4 + 1.0 / 4);
    // The subtask's progress is posted again by the alliance, under its own identifier.
    const auto at = std::find(rec.names.begin(), rec.names.end(), VLTaskProgressUpdate);
    ASSERT_NE(at, rec.names.end());
    const ns::Dict& info = rec.infos[static_cast<std::size_t>(at - rec.names.begin())];
    // The numbers are passed on as the subtask reported them, not converted to the alliance's
    // share.
    EXPECT_EQ(info.int64("current"), 50);
    EXPECT_EQ(info.string(VLTaskInstanceIDKey), alliance->instanceID());
    alliance->setPerformSubtaskScaling(false);
    // With scaling off the quarter for the terminated subtask drops out and only the active one's
    // 0.125 is left.
    EXPECT_DOUBLE_EQ(alliance->progress(), 0.5 / 4);
    alliance->terminate();
    // The running subtask waits for the daemon to confirm its cancel, which the fake never does by
    // itself. Those that never started have nothing to confirm.
    for (auto& s : subs)
        if (s->flags() & vltask::kRunning) s->commandDidCancel(ns::Dict{{"$uid$", s->instanceID()}});
    ASSERT_TRUE(runMainUntil([&] { return alliance->terminated(); }, 2s));
}

// A test that answers false skips the task, and the group still ends well. It fails only if the
// test also sets an error, whose text then becomes the group's.
TEST_F(TaskGroupTest, AConditionalGroupRunsItsTaskOnlyWhenTheTestPasses)
{
    struct C {
        const char* what;
        bool pass;
        bool setError;
        bool ran;
        bool failed;
    };
    const std::vector<C> cases = {
        {"passes", true, false, true, false},
        {"fails quietly", false, false, false, false},
        {"fails with an error", false, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto log = std::make_shared<std::vector<std::string>>();
        auto task = step(log, "work");
        task->setIcon(std::string(c.what));
        auto g = VLTaskConditionalGroup::taskWithConditionalTask(task, [&](std::optional<ns::Error>& error) {
            if (c.setError) error = ns::Error("test", 9, ns::Dict{{ns::NSLocalizedDescriptionKey, "no"}});
            return c.pass;
        });
        // Name and icon come from the wrapped task as soon as the group is made, before anything
        // has run.
        EXPECT_EQ(g->name(), "work");
        // The pointer form of any_cast gives null for another type instead of throwing, so the
        // assertion below can report it.
        const auto* icon = std::any_cast<std::string>(&g->icon());
        ASSERT_NE(icon, nullptr) << "the group shows the task's icon";
        EXPECT_EQ(*icon, c.what);
        const ns::Dict result = runToEnd(g);
        EXPECT_EQ(!log->empty(), c.ran);
        EXPECT_EQ(result.get("error").stringValue(), c.failed ? "failed" : "");
        if (c.failed) { EXPECT_EQ(g->lastErrorInfo(), "no"); }
    }
}

// A refused null leaves the group usable: one real subtask added afterwards is enough to make it
// able to run.
TEST_F(TaskGroupTest, AnEmptyGroupCannotRunAndANullSubtaskIsRefused)
{
    auto g = VLTask::create<VLTaskGroup>();
    EXPECT_FALSE(g->canRun());
    EXPECT_THROW(g->addTask(nullptr), std::invalid_argument);
    g->addTask(VLBlockTask::taskWithDispatchBlock([] {}));
    EXPECT_TRUE(g->canRun());
    // The group has not been run at this point, so there is nothing to suspend.
    EXPECT_FALSE(g->suspend());
    g->terminate();
}

} // namespace
