/*
 * Drives the task controller with tasks whose commands go to a fake daemon. The fake only records
 * what it is asked, so a started task keeps running until the test reports the end or the cancel
 * of its command. The controller then starts the next task from the main run loop, which is why a
 * test has to run the loop between ending one task and looking for the next. Recorders attached to
 * the controller check which notifications it posts and in what order.
 */
#include "tasks/task_controller.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tasks/tests/support/task_fixtures.h"

using namespace vltest;
using namespace std::chrono_literals;

namespace {

// Refuses to run as long as blocked is set, which it is from the start, so the controller meets a
// queued task that it has to skip.
class BlockedTask : public CommandTask {
public:
    bool canRun() const override { return !blocked && CommandTask::canRun(); }
    bool blocked = true;

protected:
    // VLTask::create needs the protected constructor, and friendship is not inherited, so each
    // task class has to grant it again.
    friend class VLTask;
    BlockedTask() = default;
};

class TaskControllerTest : public TaskTest {
protected:
    // A task that runs once and stays queued after its end.
    static std::shared_ptr<CommandTask> once()
    {
        auto t = VLTask::create<CommandTask>();
        // Makes canRun false after the first start, so the queue moves past the ended task while
        // its warning or error stays with the controller.
        t->runsOnce = true;
        return t;
    }
    // An operation that terminates itself once finished.
    static std::shared_ptr<CommandTask> operation()
    {
        auto t = VLTask::create<CommandTask>();
        t->markTerminateWhenFinished();
        return t;
    }

    // Built before SetUp has put the fake daemon in place. That does no harm, since a command task
    // looks up the channel only when it starts.
    std::shared_ptr<VLTaskController> controller = VLTaskController::taskController();

    // Ends the task's command as the daemon would.
    static void end(const std::shared_ptr<VLTask>& t, ns::Dict result = {})
    {
        // The identifier tells the task that the result is its own. It is added here so that
        // callers give only the outcome: nothing for success, or an "error" entry for a failure.
        result.set("$uid$", t->instanceID());
        t->endAsyncCommand(result);
    }
};

// Three operations are queued and ended one by one; in each round exactly the task with the
// round's number runs.
TEST_F(TaskControllerTest, RunsOneTaskAtATimeInQueueOrder)
{
    std::vector<std::shared_ptr<CommandTask>> tasks;
    // Operations end themselves once finished, as queued operations do.
    for (int i = 0; i < 3; ++i) tasks.push_back(VLTask::create<CommandTask>());
    for (auto& t : tasks) {
        t->markTerminateWhenFinished();
        controller->addTaskAndRunNext(t);
    }
    EXPECT_FALSE(tasks[0]->running()) << "the run is deferred to the main queue";
    runMainFor(20ms);
    for (std::size_t round = 0; round < tasks.size(); ++round) {
        SCOPED_TRACE(round);
        for (std::size_t i = 0; i < tasks.size(); ++i) EXPECT_EQ(tasks[i]->running(), i == round) << i;
        EXPECT_EQ(controller->activeTasks().size(), 1u);
        end(tasks[round]);
        // The first half of the condition keeps the last round from reading past the end of the
        // list.
        EXPECT_FALSE(round + 1 < tasks.size() && tasks[round + 1]->running()) << "the next starts in a later pass";
        runMainFor(20ms);
    }
    EXPECT_EQ(daemon->starts.size(), 3u);
    EXPECT_TRUE(controller->activeTasks().empty());
    // An operation leaves the list when it terminates, which happens some time after its command
    // has ended, so this waits instead of checking at once.
    ASSERT_TRUE(runMainUntil([&] { return controller->tasks().empty(); }, 2s));
}

// With blocked, second and third queued, the controller picks second both times. Plain scheduling
// leaves the order alone; round robin moves second behind third, giving blocked, third, second.
TEST_F(TaskControllerTest, ATaskThatCannotRunIsPassedOverAndRoundRobinMovesTheChosenTaskToTheEnd)
{
    for (bool roundRobin : {false, true}) {
        SCOPED_TRACE(roundRobin);
        // Each mode gets a new controller, so the order left by the first cannot affect the other.
        auto c = VLTaskController::taskController();
        c->setRoundRobinScheduling(roundRobin);
        auto blocked = VLTask::create<BlockedTask>();
        auto second = VLTask::create<CommandTask>();
        auto third = VLTask::create<CommandTask>();
        c->addTask(blocked);
        c->addTask(second);
        c->addTask(third);
        // Starts the task within the call, unlike addTaskAndRunNext, so the checks below need no
        // pass of the run loop.
        c->runTask();
        EXPECT_FALSE(blocked->running());
        EXPECT_TRUE(second->running());
        EXPECT_FALSE(third->running());
        const std::vector<std::shared_ptr<VLTask>> want =
            roundRobin ? std::vector<std::shared_ptr<VLTask>>{blocked, third, second}
                       : std::vector<std::shared_ptr<VLTask>>{blocked, second, third};
        EXPECT_EQ(c->tasks(), want);
        c->runTask();
        EXPECT_FALSE(third->running()) << "one task at a time";
        second->terminate();
        third->terminate();
        blocked->terminate();
    }
    // A single queued task is never moved.
    auto c = VLTaskController::taskController();
    c->setRoundRobinScheduling(true);
    auto only = VLTask::create<CommandTask>();
    c->addTask(only);
    c->runTask();
    EXPECT_EQ(c->tasks(), std::vector<std::shared_ptr<VLTask>>{only});
    only->terminate();
}

// An empty controller calls back at once with false. One with a running task calls back with true,
// and only after the daemon has confirmed the cancel.
TEST_F(TaskControllerTest, TerminationCallbacksAnswerWhetherThereWasSomethingToWaitFor)
{
    std::vector<std::string> events;
    auto c = VLTaskController::taskController();
    c->terminateTasks([&](VLTaskController&, bool waited) { events.push_back(waited ? "yes" : "no"); });
    EXPECT_EQ(events, std::vector<std::string>{"no"});

    events.clear();
    Recorder rec(c.get());
    auto task = VLTask::create<CommandTask>();
    c->addTask(task);
    c->runTask();
    ASSERT_TRUE(task->running());
    c->terminateTasks([&](VLTaskController&, bool waited) {
        events.push_back(waited ? "yes" : "no");
        events.push_back(task->terminated() ? "task terminated" : "task alive");
        // Notes the last notification posted so far. The empty string expected below means that
        // there was none, so the callback runs before the controller announces that it has
        // drained.
        events.push_back(rec.names.empty() ? "" : rec.names.back());
    });
    EXPECT_TRUE(events.empty()) << "waits for the daemon's cancel";
    ASSERT_EQ(daemon->aborts.size(), 1u);
    // The fake daemon does not answer an abort, so the test reports the cancel in its place.
    task->commandDidCancel(ns::Dict{{"$uid$", task->instanceID()}});
    EXPECT_EQ(events, (std::vector<std::string>{"yes", "task terminated", ""}));
    EXPECT_EQ(rec.without(VLTaskControllerTasksDidChangeNotification),
              std::vector<std::string>{VLTaskControllerDrained});
    EXPECT_TRUE(c->tasks().empty());
    EXPECT_EQ(task->controller(), nullptr);
}

// Lets one task end with a warning and the next with an error, then tries acknowledgements of
// different scope. Only the one without a task identifier that also covers this controller clears
// anything.
TEST_F(TaskControllerTest, ErrorsAndWarningsAreAnnouncedAndAcknowledged)
{
    Recorder rec(controller.get());
    auto warns = once();
    auto fails = once();
    controller->addTask(warns);
    controller->addTask(fails);
    controller->runTask();
    warns->postMessage("a warning", 3);
    end(warns);
    EXPECT_TRUE(controller->hasWarning());
    EXPECT_FALSE(controller->hasError());
    runMainFor(20ms); // runs the next task
    ASSERT_TRUE(fails->running());
    end(fails, ns::Dict{{"error", "failed"}, {"info", "bad"}});
    EXPECT_TRUE(controller->hasError());
    // Pairs each notification with the identifier of the task it names. Changes of the task list
    // are left out, since their number depends on how the run loop passes fall.
    std::vector<std::pair<std::string, std::string>> got;
    for (std::size_t i = 0; i < rec.names.size(); ++i)
        if (rec.names[i] != VLTaskControllerTasksDidChangeNotification)
            got.emplace_back(rec.names[i], rec.infos[i].get(VLTaskKey).stringValue());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {VLTaskControllerHasWarning, warns->instanceID()},
                       {VLTaskControllerHasError, fails->instanceID()}}));

    // An acknowledgement for another controller changes nothing here.
    rec.clear();
    // No task identifier means all tasks, but here only those of a newly made controller.
    VLTaskController::acknowledgeErrorForTask(std::nullopt, VLTaskController::taskController());
    EXPECT_TRUE(controller->hasError());
    EXPECT_TRUE(fails->hasError());
    // One naming a task only re-evaluates: the failed task still fails.
    VLTaskController::acknowledgeErrorForTask(fails->instanceID(), controller);
    EXPECT_TRUE(controller->hasError());
    EXPECT_TRUE(rec.without(VLTaskErrorAck).empty()) << ::testing::PrintToString(rec.names);
    // Acknowledging all clears the state.
    VLTaskController::acknowledgeErrorForTask(std::nullopt);
    EXPECT_FALSE(controller->hasError());
    EXPECT_FALSE(controller->hasWarning());
    EXPECT_FALSE(fails->hasError());
    // One notification covers both the cleared error and the cleared warning.
    EXPECT_EQ(std::count(rec.names.begin(), rec.names.end(), VLTaskControllerHasNoError), 1);
}

TEST_F(TaskControllerTest, TheErrorStateIsReevaluatedWhenTheFailedTaskLeaves)
{
    auto fails = operation();
    auto warns = once();
    // Together with runsOnce this makes canRun false, so the task never starts and only holds its
    // warning in the queue.
    warns->ran = true; // stays queued with its warning
    controller->addTask(fails);
    controller->addTask(warns);
    warns->postMessage("careful", 3);
    controller->runTask();
    end(fails, ns::Dict{{"error", "failed"}});
    ASSERT_TRUE(controller->hasError());
    // Attached after the failure, so it sees only what follows from the failed task's leaving.
    Recorder rec(controller.get());
    ASSERT_TRUE(runMainUntil([&] { return fails->terminated(); }, 2s));
    EXPECT_FALSE(controller->hasError());
    EXPECT_TRUE(controller->hasWarning()) << "the queued task's warning stays";
    // The warning is announced again, because the controller's state has dropped from error to
    // warning.
    EXPECT_EQ(rec.without(VLTaskControllerTasksDidChangeNotification),
              std::vector<std::string>{VLTaskControllerHasWarning});
    rec.clear();
    VLTaskController::acknowledgeErrorForTask(std::nullopt, controller);
    warns->terminate();
    EXPECT_FALSE(controller->hasWarning());
    std::vector<std::string> got;
    for (const auto& n : rec.names)
        if (n == VLTaskControllerHasNoError || n == VLTaskControllerHasWarning || n == VLTaskControllerDrained)
            got.push_back(n);
    // The acknowledgement and the task's leaving give a single "no error" between them, and the
    // drained notice follows once the queue is empty.
    EXPECT_EQ(got, (std::vector<std::string>{VLTaskControllerHasNoError, VLTaskControllerDrained}));
}

// Three additions in a row post nothing by themselves; the next pass of the main loop posts one
// notification for them all.
TEST_F(TaskControllerTest, ChangesOfTheTaskListWithinOnePassGiveOneNotification)
{
    Recorder rec(controller.get());
    for (int i = 0; i < 3; ++i) controller->addTask(VLTask::create<CommandTask>());
    EXPECT_TRUE(rec.names.empty());
    runMainFor(20ms);
    EXPECT_EQ(rec.names, std::vector<std::string>{VLTaskControllerTasksDidChangeNotification});
    controller->terminateTasks();
}

// After a forced stop the daemon may still be busy with the command, so the controller must not
// send it another one until the end of the first is reported.
TEST_F(TaskControllerTest, AKilledTaskHoldsTheQueueUntilTheDaemonReportsTheKilledCommandsEnd)
{
    auto killed = operation();
    auto next = operation();
    controller->addTaskAndRunNext(killed);
    controller->addTaskAndRunNext(next);
    runMainFor(20ms);
    ASSERT_TRUE(killed->running());
    killed->killStop();
    // The 300 ms stay far below the 30-second stop and kill timeouts from SetUp, so neither can
    // run out during this wait.
    runMainFor(300ms);
    EXPECT_FALSE(next->running()) << "velmorad may still run the killed command";
    EXPECT_EQ(daemon->starts.size(), 1u);
    // The daemon's report of the killed command reaches the application
    // object, which hands it on.
    ASSERT_TRUE(VLTask::deliverReportOfKilledCommand(ns::Dict{{"error", ""}, {"$uid$", killed->instanceID()}}));
    ASSERT_TRUE(runMainUntil([&] { return next->running(); }, 2s));
    EXPECT_EQ(daemon->starts.size(), 2u);
}

TEST_F(TaskControllerTest, ADaemonThatDiesEndsTheRunningTaskFailedAndTheQueueGoesOn)
{
    // The helper proxy ends every outstanding command with "failed" when the
    // daemon dies; the task records it and its controller moves on.
    auto first = operation();
    auto second = operation();
    controller->addTaskAndRunNext(first);
    controller->addTaskAndRunNext(second);
    runMainFor(20ms);
    ASSERT_TRUE(first->running());
    end(first, ns::Dict{{"error", "failed"}, {"info", vl_daemon_lost_text}});
    EXPECT_TRUE(first->hasError());
    EXPECT_EQ(first->lastErrorInfo(), vl_daemon_lost_text);
    EXPECT_TRUE(controller->hasError());
    // The queue goes on although nobody has acknowledged the error.
    ASSERT_TRUE(runMainUntil([&] { return second->running(); }, 2s));
}

} // namespace
