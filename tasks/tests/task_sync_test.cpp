/*
 * Checks how a task with two items waits for the second item's queue, and how a wait task follows
 * an event of another task. In the first part the synchronization is queued on the target's
 * controller and the pair on the source's; the pair starts its real work when the synchronization
 * gets its turn, and ending either one early ends the wait. The second part queues waits that
 * watch one task, copy its failure if asked and call a completion. State changes that arrive
 * through the main queue need the run loop, so tests pump it before checking them.
 */
#include "tasks/task_sync.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "media/media.h"
#include "tasks/task_controller.h"
#include "tasks/task_group.h"
#include "tasks/tests/support/task_fixtures.h"

using namespace vltest;
using namespace std::chrono_literals;

namespace {

// A two-item task whose start waits for its target through startTaskSync;
// its real start sends one command (or fails as told).
class PairTask : public CommandTask {
public:
    std::string className() const override { return "PairTask"; }
    bool start() override
    {
        // The real start is handed over as a closure. Without a synchronization it runs at once;
        // otherwise it runs when the target becomes available, or not at all if the wait ends
        // first.
        return startTaskSync([this] {
            // Counted before the throw, so this is the number of attempts and not of successful
            // starts.
            ++realStarts;
            if (throwInRealStart) throw std::runtime_error("cannot start");
            return CommandTask::start();
        });
    }
    int realStarts = 0;
    bool throwInRealStart = false;

protected:
    friend class VLTask;
    using CommandTask::CommandTask;
};

bool contains(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

class Synchronization : public TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        target = KTMedia::initWithDeviceName("sdt", {});
        source = KTMedia::initWithDeviceName("sds", {});
        pair = VLTask::create<PairTask>(source);
        // The secondary item must be set before the synchronization is made, because the
        // synchronization takes its media or path from it.
        pair->setSecondaryItem(target);
        sync = VLTaskSynchronization::synchronizationWithTask(pair);
    }
    // Keeps the target's controller busy with a task of its own.
    std::shared_ptr<CommandTask> occupyTarget()
    {
        auto busy = VLTask::create<CommandTask>(target);
        targetController->addTaskAndRunNext(busy);
        return busy;
    }
    // The queued sync and the pair; the pair starts and waits.
    void queuePair()
    {
        // With the target occupied, the synchronization stays queued and the pair waits. With a
        // free target it can run straight away, so tests that need a waiting pair call
        // occupyTarget() first.
        targetController->addTaskAndRunNext(sync);
        sourceController->addTaskAndRunNext(pair);
        runMainFor(20ms);
    }
    std::size_t commandsOf(const std::shared_ptr<VLTask>& task) const
    {
        return static_cast<std::size_t>(std::count_if(daemon->starts.begin(), daemon->starts.end(), [&](const auto& s) {
            // Start records hold a weak delegate. The task is cast to the delegate base so that
            // both sides are the same pointer type; a delegate that has expired locks to null and
            // matches no task.
            return s.delegate.lock().get() == static_cast<VLUiDelegate*>(task.get());
        }));
    }

    std::shared_ptr<KTMedia> target, source;
    std::shared_ptr<PairTask> pair;
    std::shared_ptr<VLTaskSynchronization> sync;
    // Two separate controllers give each item its own queue, so a busy target does not stop the
    // pair from being started on the source's side.
    std::shared_ptr<VLTaskController> targetController = VLTaskController::taskController();
    std::shared_ptr<VLTaskController> sourceController = VLTaskController::taskController();
};

TEST_F(Synchronization, IsMadeForTheSecondaryItemAndNamedAfterTheTask)
{
    EXPECT_EQ(pair->synchronization(), sync);
    EXPECT_EQ(sync->media(), target);
    EXPECT_EQ(sync->name(), pair->name());
    EXPECT_FALSE(sync->flags() & vltask::kMaySuspend);
    EXPECT_NE(pair->description().find(": sds -> sdt"), std::string::npos) << pair->description();

    auto onPath = VLTask::create<PairTask>(source);
    onPath->setSecondaryItem(std::string("/srv/backup/"));
    onPath->setIcon(std::string("backup picture"));
    auto pathSync = VLTaskSynchronization::synchronizationWithTask(onPath);
    // The pointer form of any_cast gives null on a type mismatch instead of throwing, so the
    // assertion below can report it.
    const auto* icon = std::any_cast<std::string>(&pathSync->icon());
    ASSERT_NE(icon, nullptr) << "the synchronisation shows the task's icon";
    EXPECT_EQ(*icon, "backup picture");
    EXPECT_EQ(pathSync->paths(), std::vector<std::string>{"/srv/backup/"});
    // The path itself keeps its trailing slash, while the shown name is its last component:
    // "/srv/backup/" gives "backup".
    EXPECT_EQ(onPath->secondaryItemName(), "backup");

    auto none = VLTask::create<PairTask>(source);
    // A task without a secondary item still gets a synchronization, but one with neither media nor
    // paths.
    auto bare = VLTaskSynchronization::synchronizationWithTask(none);
    EXPECT_FALSE(bare->media());
    EXPECT_TRUE(bare->paths().empty());
    EXPECT_EQ(none->description().find("->"), std::string::npos);
}

TEST_F(Synchronization, TheTaskWaitsUntilTheTargetIsFreeAndThePairEndsTogether)
{
    auto busy = occupyTarget();
    Recorder recorder(objectOf(pair));
    queuePair();
    EXPECT_TRUE(pair->running()) << "a waiting task counts as running";
    EXPECT_TRUE(pair->waitingForTaskSync());
    EXPECT_EQ(pair->realStarts, 0);
    EXPECT_EQ(commandsOf(pair), 0u);

    // The target frees up: its controller runs the synchronization.
    busy->endAsyncCommand(ns::Dict{});
    // Ending the command finishes the run only; the task must also terminate to leave the head of
    // the target's queue.
    busy->terminate();
    ASSERT_TRUE(runMainUntil([&] { return !pair->waitingForTaskSync(); }, 5s));
    EXPECT_TRUE(sync->running());
    EXPECT_EQ(pair->realStarts, 1);
    EXPECT_EQ(commandsOf(pair), 1u);
    // The outcome is posted with the waiting task as its object, not the synchronization, which is
    // why the recorder watches the pair.
    EXPECT_TRUE(contains(recorder.names, VLTaskSynchronizationDidSync));
    EXPECT_FALSE(contains(recorder.names, VLTaskSynchronizationDidNotSync));

    // The synchronization holds the target's controller until the pair ends.
    auto next = VLTask::create<CommandTask>(target);
    targetController->addTaskAndRunNext(next);
    runMainFor(20ms);
    EXPECT_FALSE(next->running());
    pair->endAsyncCommand(ns::Dict{});
    // Termination passes along the chain: the pair ends, the synchronization follows it, and only
    // then does the target's controller start the next task.
    pair->terminate();
    ASSERT_TRUE(pair->terminated());
    ASSERT_TRUE(runMainUntil([&] { return sync->terminated() && next->running(); }, 5s));
    EXPECT_FALSE(pair->synchronization());
    EXPECT_FALSE(pair->hasError());
    next->terminate();
}

TEST_F(Synchronization, StoppingAWaitingTaskTerminatesTheSynchronizationAndCancelsTheTask)
{
    auto busy = occupyTarget();
    Recorder recorder(objectOf(pair));
    queuePair();
    ASSERT_TRUE(pair->waitingForTaskSync());
    // The pair counts as running but has sent no command, so there is nothing to abort. It ends as
    // canceled, not failed, and takes the synchronization with it.
    pair->terminate();
    ASSERT_TRUE(runMainUntil([&] { return pair->terminated(); }, 5s));
    EXPECT_TRUE(sync->terminated());
    EXPECT_TRUE(pair->canceled());
    EXPECT_FALSE(pair->hasError());
    EXPECT_EQ(pair->realStarts, 0);
    EXPECT_TRUE(daemon->aborts.empty()) << "nothing was asked of the daemon";
    EXPECT_TRUE(contains(recorder.names, VLTaskSynchronizationDidNotSync));
    // The target's queue goes on without the synchronization.
    EXPECT_EQ(targetController->tasks(), std::vector<std::shared_ptr<VLTask>>{busy});
    busy->terminate();
}

TEST_F(Synchronization, AKillWhileWaitingForTheTargetEndsTheRunWithoutItsCommand)
{
    auto busy = occupyTarget();
    queuePair();
    ASSERT_TRUE(pair->waitingForTaskSync());
    // Unlike terminate(), a kill ends only the current run. The task object and its
    // synchronization stay until the terminate() further down.
    pair->killStop();
    ASSERT_TRUE(runMainUntil([&] { return !(pair->flags() & vltask::kRunning); }, 2s));
    EXPECT_TRUE(pair->canceled());
    // The target frees up later: the killed task must not start.
    busy->endAsyncCommand(ns::Dict{});
    busy->terminate();
    // The freed target now lets the synchronization have its turn. Pumping the loop gives a late
    // start the chance to show itself before the counters are read.
    runMainFor(50ms);
    EXPECT_EQ(pair->realStarts, 0);
    EXPECT_EQ(commandsOf(pair), 0u);
    // Terminating the killed task is what finally ends the synchronization, so it does not go on
    // holding the target.
    pair->terminate();
    ASSERT_TRUE(runMainUntil([&] { return sync->terminated(); }, 2s));
}

TEST_F(Synchronization, ASynchronizationTerminatedOnTheTargetSideEndsTheWaitingTaskWithoutError)
{
    auto busy = occupyTarget();
    Recorder recorder(objectOf(pair));
    queuePair();
    ASSERT_TRUE(pair->waitingForTaskSync());
    sync->terminate(); // the user cancels it in the target's queue
    ASSERT_TRUE(runMainUntil([&] { return pair->terminated(); }, 5s));
    EXPECT_FALSE(pair->hasError());
    EXPECT_EQ(pair->realStarts, 0);
    EXPECT_EQ(commandsOf(pair), 0u);
    EXPECT_TRUE(contains(recorder.names, VLTaskSynchronizationDidNotSync));
    EXPECT_TRUE(daemon->aborts.empty());
    busy->terminate();
}

TEST_F(Synchronization, ARealStartThatFailsEndsTheTaskFailed)
{
    struct Case {
        const char* what;
        bool refuse;
        bool throwing;
    } cases[] = {{"the daemon refuses the command", true, false}, {"the start throws", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a new pair and synchronization, since the previous ones have terminated.
        // The refuse flag is set again as well, so the daemon's refusal in the first case does not
        // leak into the second.
        pair = VLTask::create<PairTask>(source);
        pair->setSecondaryItem(target);
        sync = VLTaskSynchronization::synchronizationWithTask(pair);
        pair->throwInRealStart = c.throwing;
        daemon->refuse = c.refuse;
        Recorder recorder(objectOf(pair));
        // Nothing occupies the target here, so the synchronization runs and the pair gets as far
        // as its real start, where the failure happens.
        queuePair();
        ASSERT_TRUE(runMainUntil([&] { return pair->hasError(); }, 5s));
        // A start that returns false and one that throws end in the same error text. The pair then
        // reports that it did not sync, even though the target had become available.
        EXPECT_EQ(pair->lastErrorInfo(), "Failed to start task.");
        EXPECT_TRUE(contains(recorder.names, VLTaskSynchronizationDidNotSync));
        EXPECT_FALSE(contains(recorder.names, VLTaskSynchronizationDidSync));
        // A failed task is not yet a terminated one; the synchronization is released only when the
        // pair terminates.
        pair->terminate();
        ASSERT_TRUE(runMainUntil([&] { return sync->terminated(); }, 5s));
    }
}

TEST_F(Synchronization, WithoutASynchronizationTheRealStartRunsAtOnce)
{
    auto alone = VLTask::create<PairTask>(source);
    alone->run();
    EXPECT_EQ(alone->realStarts, 1);
    EXPECT_FALSE(alone->waitingForTaskSync());
    EXPECT_EQ(commandsOf(alone), 1u);
    alone->endAsyncCommand(ns::Dict{});
    alone->terminate();
}

TEST_F(Synchronization, WaitersAreRefusedWhenEmptyOrTerminatedAndRunOnceWhenAvailable)
{
    // An empty function is refused at the call, not when the synchronization later runs and would
    // have to invoke it.
    EXPECT_THROW(sync->waitForAvailabilityWithCompletion(nullptr), std::invalid_argument);
    int calls = 0;
    sync->waitForAvailabilityWithCompletion([&] { ++calls; });
    runMainFor(10ms);
    EXPECT_EQ(calls, 0) << "not before it runs";
    sync->run();
    ASSERT_TRUE(runMainUntil([&] { return calls == 1; }, 2s));
    // Already running: at once, on the main queue; a throwing waiter does
    // not keep the next from running.
    sync->waitForAvailabilityWithCompletion([] { throw std::runtime_error("waiter fails"); });
    sync->waitForAvailabilityWithCompletion([&] { ++calls; });
    // The count goes from 0 to 1 with the run and to 2 with the last waiter. The throwing waiter
    // adds nothing, and a second call of the first one would have made it 3.
    ASSERT_TRUE(runMainUntil([&] { return calls == 2; }, 2s));
    sync->terminate();
    ASSERT_TRUE(runMainUntil([&] { return sync->terminated(); }, 2s));
    // A terminated synchronization will not become available again, so a new waiter is refused
    // instead of being kept without ever being called.
    EXPECT_THROW(sync->waitForAvailabilityWithCompletion([] {}), std::logic_error);
}

TEST_F(Synchronization, AGroupShowsItsSubtasksWaitAndForwardsTheOutcome)
{
    auto busy = occupyTarget();
    auto group = VLTask::create<VLTaskGroup>(source);
    group->addTask(pair);
    Recorder recorder(objectOf(group));
    targetController->addTaskAndRunNext(sync);
    sourceController->addTaskAndRunNext(group);
    ASSERT_TRUE(runMainUntil([&] { return pair->waitingForTaskSync(); }, 5s));
    // The group has no synchronization of its own in this test; it reports the wait of its
    // subtask.
    EXPECT_TRUE(group->waitingForTaskSync());
    busy->endAsyncCommand(ns::Dict{});
    busy->terminate();
    // The recorder listens to the group, so seeing the notice here means the subtask's outcome was
    // passed on with the group as its object.
    ASSERT_TRUE(runMainUntil([&] { return contains(recorder.names, VLTaskSynchronizationDidSync); }, 5s));
    EXPECT_FALSE(group->waitingForTaskSync());
    group->terminate();
    // The subtask's command has started by now, so stopping the group needs the daemon's cancel
    // reply. The test supplies it, addressed to the subtask's current run.
    pair->commandDidCancel(ns::Dict{{"$uid$", pair->instanceID()}});
    ASSERT_TRUE(runMainUntil([&] { return group->terminated() && sync->terminated(); }, 5s));
}

// --- event waits ------------------------------------------------------------------------

class EventWait : public TaskTest {
protected:
    std::shared_ptr<CommandTask> watched = VLTask::create<CommandTask>(KTMedia::initWithDeviceName("sdw", {}));
    std::shared_ptr<VLTaskController> controller = VLTaskController::taskController();
    int completions = 0;
    // Each completion made here raises the same counter, so a test can tell a completion that was
    // dropped (0) from one called twice (2).
    std::function<void()> count() { return [this] { ++completions; }; }
    void failWatched()
    {
        watched->run();
        // The "error" entry makes the run fail, and the "info" text is the detail that a copying
        // wait later repeats in its own error.
        watched->endAsyncCommand(ns::Dict{{"error", "failed"}, {"info", "bad sector"}});
        ASSERT_TRUE(watched->hasError());
    }
};

TEST_F(EventWait, IsAQuietSupportTaskThatSaysWhatItWaitsFor)
{
    // A null completion is accepted here, unlike in waitForAvailabilityWithCompletion.
    auto wait = VLTaskSynchronization::waitForTerminationOfTask(watched, nullptr);
    EXPECT_EQ(wait->itemName(), "Task Event Sync");
    EXPECT_TRUE(wait->supportTask());
    EXPECT_TRUE(wait->copyErrorStatus());
    EXPECT_EQ(wait->progressDescription(), "Waiting for sdw…");
    EXPECT_FALSE(wait->flags() & vltask::kMaySuspend);
}

TEST_F(EventWait, ATerminationBeforeTheWaitRunsEndsItAtItsStartWithTheCopiedFailure)
{
    struct Case {
        const char* what;
        bool copying;
        bool failed;
        bool expectError;
    } cases[] = {
        {"failed and copied", true, true, true},
        {"failed, not copied", false, true, false},
        {"succeeded", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        watched = VLTask::create<CommandTask>(KTMedia::initWithDeviceName("sdw", {}));
        completions = 0;
        auto wait = VLTaskSynchronization::waitForTerminationOfTask(watched, count(), c.copying);
        Recorder messages(objectOf(wait));
        if (c.failed)
            failWatched();
        else {
            watched->run();
            watched->endAsyncCommand(ns::Dict{});
        }
        // The watched task ends while the wait is not even queued. The wait has to remember this,
        // because the event will not come again once it runs.
        watched->terminate();
        ASSERT_TRUE(watched->terminated());
        EXPECT_EQ(completions, 0) << "not before the wait runs";
        // The failure is copied when the watched task terminates, before the wait starts, and must
        // survive that start. With copying off, the wait stays without error although the watched
        // task failed.
        EXPECT_EQ(wait->hasError(), c.expectError) << "the error bit is kept for the run";

        ns::Dict result;
        Recorder finish(objectOf(wait));
        controller->addTaskAndRunNext(wait);
        ASSERT_TRUE(runMainUntil([&] { return wait->terminated(); }, 5s)) << "it ends itself after its end";
        // The remembered termination counts as the event, so the completion runs once when the
        // wait starts.
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(wait->hasError(), c.expectError);
        if (c.expectError) {
            // The copied text joins a fixed opening with the watched task's own detail, so it
            // holds both "Watched task failed: " and " -- bad sector".
            EXPECT_NE(wait->lastErrorInfo().find("Watched task failed: "), std::string::npos);
            EXPECT_NE(wait->lastErrorInfo().find(" -- bad sector"), std::string::npos) << wait->lastErrorInfo();
        }
        EXPECT_FALSE(contains(finish.names, VLTaskMessageNotification)) << "no failure message";
    }
}

TEST_F(EventWait, ARunningWaitEndsOnItsEventAndCallsItsCompletionOnce)
{
    auto wait = VLTaskSynchronization::waitForTask(watched, VLTaskDidFinish, count());
    controller->addTaskAndRunNext(wait);
    runMainFor(10ms);
    EXPECT_TRUE(wait->running());
    EXPECT_EQ(completions, 0);
    failWatched();
    // The completion has already run when endAsyncCommand returns, without pumping the loop; the
    // wait's own termination comes later, through the main queue.
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(wait->hasError());
    ASSERT_TRUE(runMainUntil([&] { return wait->terminated(); }, 5s));
    // The watched task finishes again and terminates: nothing more.
    watched->run();
    watched->endAsyncCommand(ns::Dict{});
    watched->terminate();
    EXPECT_EQ(completions, 1);
}

TEST_F(EventWait, AWatchedTaskThatTerminatesBeforeItsEventEndsTheWait)
{
    // The completion belongs to the finish event alone. If the watched task terminates without
    // finishing, the wait ends without error and without calling it, instead of holding its queue
    // for an event that cannot come.
    auto wait = VLTaskSynchronization::waitForTask(watched, VLTaskDidFinish, count());
    controller->addTaskAndRunNext(wait);
    runMainFor(10ms);
    ASSERT_TRUE(wait->running());
    watched->terminate(); // never ran, so it never finished
    ASSERT_TRUE(runMainUntil([&] { return wait->terminated(); }, 5s));
    EXPECT_EQ(completions, 0);
    EXPECT_FALSE(wait->hasError());
}

TEST_F(EventWait, AStoppedWaitIsCanceledAndDropsItsCompletion)
{
    auto wait = VLTaskSynchronization::waitForTerminationOfTask(watched, count());
    controller->addTaskAndRunNext(wait);
    runMainFor(10ms);
    // Stopping the wait cuts its tie to the watched task, so the termination of that task further
    // down no longer reaches the completion.
    wait->terminate();
    ASSERT_TRUE(runMainUntil([&] { return wait->terminated(); }, 5s));
    EXPECT_TRUE(wait->canceled());
    watched->terminate();
    EXPECT_EQ(completions, 0);
}

} // namespace

namespace {

// Provides the two factories that VLTaskWithItems uses, one for a pair of media and one for a pair
// of paths. Neither makes a synchronization; VLTaskWithItems adds it when the caller passes a
// place for it.
class MadePair : public PairTask {
public:
    static std::shared_ptr<MadePair> taskWithMedia(const std::shared_ptr<KTMedia>& source,
                                                   const std::shared_ptr<KTMedia>& target)
    {
        // Returning null for a missing item lets the test see that no synchronization is made when
        // there is no task.
        if (!source || !target) return nullptr;
        auto task = VLTask::create<MadePair>(source);
        task->setSecondaryItem(target);
        return task;
    }
    static std::shared_ptr<MadePair> taskWithItem(const std::string& source, const std::string& target)
    {
        auto task = VLTask::create<MadePair>();
        task->setPaths({source});
        task->setSecondaryItem(target);
        return task;
    }

protected:
    friend class VLTask;
    using PairTask::PairTask;
};

TEST_F(Synchronization, ATwoItemTaskIsMadeWithItsSynchronizationWhenAskedFor)
{
    std::shared_ptr<VLTaskSynchronization> made = sync; // stale on purpose: it is cleared first
    auto task = VLTaskWithItems<MadePair>(source, target, &made);
    ASSERT_TRUE(task);
    ASSERT_TRUE(made);
    EXPECT_EQ(task->synchronization(), made);
    EXPECT_EQ(made->media(), target);

    // The empty pointer is typed so that the media factory is chosen. That factory returns null,
    // and the synchronization left in made by the call above must be cleared, not kept.
    auto none = VLTaskWithItems<MadePair>(source, std::shared_ptr<KTMedia>(), &made);
    EXPECT_FALSE(none);
    EXPECT_FALSE(made) << "no task, no synchronization";

    auto onPaths = VLTaskWithItems<MadePair>(std::string("/from"), std::string("/to"), &made);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->paths(), std::vector<std::string>{"/to"});
    // A null third argument means that no synchronization is wanted, so a run of this task would
    // start without waiting for the target.
    auto unsynced = VLTaskWithItems<MadePair>(source, target, nullptr);
    EXPECT_FALSE(unsynced->synchronization());
}

} // namespace
