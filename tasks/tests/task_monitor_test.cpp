/*
 * Checks two ways to follow a task's notifications: a monitor that passes each life-cycle
 * notification to a member of a delegate, and an observer that calls a block for one notification
 * name. Both keep themselves alive until the task terminates, so the tests mostly hold them weakly
 * or not at all and expect them gone afterwards. A common helper takes a task through a complete
 * life, while a recorder, set up before the run, notes the task's own posts. What the delegate or
 * block received is compared with those posts, so the expected sequence need not be spelled out.
 */
#include "tasks/task_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "tasks/tests/support/task_fixtures.h"

using namespace vltest;
using namespace std::chrono_literals;

namespace {

// Picks out of a task's posts the seven that a monitor can deliver. A further monitor action needs
// its notification here too, or monitoredOf() drops it and the comparison with the delegate's
// calls fails.
const std::set<std::string> kMonitored = {VLTaskWillRun,  VLTaskDidRun,
                                          VLTaskProgressUpdate, VLTaskMessageNotification,
                                          VLTaskDidFinish, VLTaskWillTerminateImmediately,
                                          VLTaskDidTerminate};

// Records every call it receives as "member:notification".
class RecordingDelegate : public VLTaskMonitorDelegate {
public:
    // Each override passes its own member name, so a notification that reaches the wrong member
    // shows up in calls.
    void taskWillRun(const ns::Notification& n) override { add("taskWillRun", n); }
    void taskDidRun(const ns::Notification& n) override { add("taskDidRun", n); }
    void taskProgress(const ns::Notification& n) override { add("taskProgress", n); }
    void taskMessage(const ns::Notification& n) override { add("taskMessage", n); }
    void taskDidFinish(const ns::Notification& n) override { add("taskDidFinish", n); }
    void taskWillTerminate(const ns::Notification& n) override { add("taskWillTerminate", n); }
    void taskDidTerminate(const ns::Notification& n) override { add("taskDidTerminate", n); }
    // Not part of the delegate interface, so it can be reached only by an action set explicitly to
    // this member.
    void custom(const ns::Notification& n) { add("custom", n); }

    std::vector<std::string> calls;
    std::vector<std::string> names; // the notifications, in order
    // Addresses for comparison only; they are not dereferenced and do not keep a task alive.
    std::vector<const void*> objects;

private:
    void add(const char* member, const ns::Notification& n)
    {
        calls.push_back(std::string(member) + ":" + n.name());
        names.push_back(n.name());
        objects.push_back(n.object());
    }
};

// A delegate of another class: it has none of RecordingDelegate's members.
class OtherDelegate : public VLTaskMonitorDelegate {
public:
    // The one member overridden here. Other notifications end in the base class and leave no trace
    // in the count.
    void taskDidFinish(const ns::Notification&) override { ++finishes; }
    int finishes = 0;
};

class TaskMonitorTest : public TaskTest {
protected:
    // Takes a task through one whole run: start, progress, a message, the
    // end, termination.
    void runThrough(const std::shared_ptr<CommandTask>& task)
    {
        task->run();
        task->progressReport(ns::Dict{{"current", 5}, {"max", 10}});
        task->postMessage("half way", 1);
        // Ends the command before the termination, so terminate() has nothing to stop and
        // completes at once. With a command still out, the test would have to supply the daemon's
        // cancel first.
        task->endAsyncCommand(ns::Dict{});
        task->terminate();
        // On failure this leaves the helper only; the test that called it goes on to its own
        // checks.
        ASSERT_TRUE(task->terminated());
    }
    std::vector<std::string> monitoredOf(const Recorder& recorder) const
    {
        std::vector<std::string> out;
        for (const auto& n : recorder.names)
            if (kMonitored.count(n)) out.push_back(n);
        return out;
    }
};

TEST_F(TaskMonitorTest, TheDefaultActionsDeliverEveryLifeCycleNotificationOfTheTaskInOrder)
{
    auto task = VLTask::create<CommandTask>();
    auto delegate = std::make_shared<RecordingDelegate>();
    // Must exist before the run starts, or the first posts would be missing from the list the
    // delegate is measured against.
    Recorder recorder(objectOf(task));
    // The returned pointer is gone at the end of this statement. Only the monitor's own hold can
    // keep it alive from here on.
    std::weak_ptr<VLTaskMonitor> monitor = VLTaskMonitor::defaultTaskMonitorWithTask(task, delegate);
    ASSERT_FALSE(monitor.expired()) << "the monitor keeps itself while the task lives";
    runThrough(task);

    // The task's own posts, as the centre saw them, are the oracle.
    const auto posted = monitoredOf(recorder);
    // One comparison covers number, order and names of the calls.
    EXPECT_EQ(delegate->names, posted);
    // Two lists that both lacked progress or messages would also match, so their presence is
    // checked separately.
    ASSERT_TRUE(std::find(posted.begin(), posted.end(), VLTaskProgressUpdate) != posted.end());
    ASSERT_TRUE(std::find(posted.begin(), posted.end(), VLTaskMessageNotification) != posted.end());
    const std::map<std::string, std::string> member = {
        {VLTaskWillRun, "taskWillRun"},         {VLTaskDidRun, "taskDidRun"},
        {VLTaskProgressUpdate, "taskProgress"}, {VLTaskMessageNotification, "taskMessage"},
        {VLTaskDidFinish, "taskDidFinish"},     {VLTaskWillTerminateImmediately, "taskWillTerminate"},
        {VLTaskDidTerminate, "taskDidTerminate"}};
    // A did-run post, for example, must appear as "taskDidRun:" followed by the notification's
    // name. at() throws for a name outside the table, so an unexpected notification cannot pass.
    for (std::size_t i = 0; i < delegate->calls.size(); ++i)
        EXPECT_EQ(delegate->calls[i], member.at(delegate->names[i]) + ":" + delegate->names[i]);
    for (const void* object : delegate->objects) EXPECT_EQ(object, task.get());
    EXPECT_EQ(delegate->names.back(), VLTaskDidTerminate) << "the did-terminate action is the last call";

    EXPECT_TRUE(monitor.expired()) << "the monitor lets go at termination";
    // Only the local pointer is left, so the delegate does not outlive its use through the
    // monitor.
    EXPECT_EQ(delegate.use_count(), 1) << "and drops its delegate";
}

TEST_F(TaskMonitorTest, NotificationsOfAnotherTaskAreNotSeen)
{
    auto watched = VLTask::create<CommandTask>();
    auto other = VLTask::create<CommandTask>();
    auto delegate = std::make_shared<RecordingDelegate>();
    VLTaskMonitor::defaultTaskMonitorWithTask(watched, delegate);
    // The other task's whole life passes, termination included. It must neither reach the delegate
    // nor make the monitor let go, which the run of the watched task then confirms.
    runThrough(other);
    EXPECT_TRUE(delegate->calls.empty()) << ::testing::PrintToString(delegate->calls);
    watched->run();
    EXPECT_EQ(delegate->names, (std::vector<std::string>{VLTaskWillRun, VLTaskDidRun}));
    watched->terminate();
    // This task is terminated while its command is still out, so the termination completes only
    // with the daemon's cancel.
    watched->commandDidCancel(ns::Dict{{"$uid$", watched->instanceID()}});
    EXPECT_EQ(delegate->names.back(), VLTaskDidTerminate);
}

TEST_F(TaskMonitorTest, AnActionTheDelegateDoesNotRespondToSendsNothingAndTheRestGoOn)
{
    auto task = VLTask::create<CommandTask>();
    auto other = std::make_shared<OtherDelegate>();
    auto monitor = VLTaskMonitor::defaultTaskMonitorWithTask(task, other);
    // A member of a class the delegate is not.
    monitor->setDidRunAction(VLTaskMonitor::action(&RecordingDelegate::custom));
    std::weak_ptr<VLTaskMonitor> weak = monitor;
    // The strong pointer was needed only to change the action. Unless it is dropped here, the
    // check for expiry below could not succeed.
    monitor.reset();
    runThrough(task);
    EXPECT_EQ(other->finishes, 1);
    EXPECT_TRUE(weak.expired());

    // The same member on a delegate that has it is sent, in place of the
    // default.
    auto task2 = VLTask::create<CommandTask>();
    auto recording = std::make_shared<RecordingDelegate>();
    auto monitor2 = VLTaskMonitor::defaultTaskMonitorWithTask(task2, recording);
    monitor2->setDidRunAction(VLTaskMonitor::action(&RecordingDelegate::custom));
    // A null action switches off this notification alone.
    monitor2->setProgressAction(nullptr);
    runThrough(task2);
    // The run has one did-run post: it counts once under custom and not at all under taskDidRun,
    // so the new action replaces the default and is not added to it.
    EXPECT_EQ(std::count(recording->calls.begin(), recording->calls.end(), "custom:" + std::string(VLTaskDidRun)), 1);
    EXPECT_EQ(std::count(recording->calls.begin(), recording->calls.end(), "taskDidRun:" + std::string(VLTaskDidRun)), 0);
    // Counted in names and not in calls, so it covers every member of the delegate.
    EXPECT_EQ(std::count(recording->names.begin(), recording->names.end(), VLTaskProgressUpdate), 0)
        << "an unset action sends nothing";
}

TEST_F(TaskMonitorTest, TwoMonitorsOnOneTaskEachDeliverEverythingToTheirOwnDelegate)
{
    auto task = VLTask::create<CommandTask>();
    auto first = std::make_shared<RecordingDelegate>();
    auto second = std::make_shared<RecordingDelegate>();
    Recorder recorder(objectOf(task));
    // Neither monitor is held by the test, and the second must not displace the first.
    VLTaskMonitor::defaultTaskMonitorWithTask(task, first);
    VLTaskMonitor::defaultTaskMonitorWithTask(task, second);
    runThrough(task);
    EXPECT_EQ(first->names, monitoredOf(recorder));
    EXPECT_EQ(second->names, monitoredOf(recorder));
}

TEST_F(TaskMonitorTest, AMonitorWithoutActionsSendsNothingAndStillLetsGoAtTermination)
{
    auto task = VLTask::create<CommandTask>();
    auto delegate = std::make_shared<RecordingDelegate>();
    // This factory sets no actions, unlike the default one. Letting go at termination therefore
    // cannot depend on a did-terminate action being set.
    std::weak_ptr<VLTaskMonitor> monitor = VLTaskMonitor::taskMonitorWithTask(task, delegate);
    ASSERT_FALSE(monitor.expired());
    runThrough(task);
    EXPECT_TRUE(delegate->calls.empty());
    EXPECT_TRUE(monitor.expired());
    EXPECT_EQ(delegate.use_count(), 1);
}

TEST_F(TaskMonitorTest, ANullTaskIsRefused)
{
    // Both kinds of watcher live until their task terminates; without a task they throw instead of
    // returning null.
    EXPECT_THROW(VLTaskMonitor::taskMonitorWithTask(nullptr, std::make_shared<RecordingDelegate>()),
                 std::invalid_argument);
    EXPECT_THROW(VLTaskNotificationObserver::observerForTask(nullptr, VLTaskDidRun, [](const ns::Dict&) {}),
                 std::invalid_argument);
}

// --- notification observer ------------------------------------------------------------

TEST_F(TaskMonitorTest, AnObserverCallsItsBlockForEachPostOfItsNameUntilTheTaskTerminates)
{
    struct Case {
        const char* name;
        int runs;
        int expectedCalls;
    };
    // The expected count follows the posts, not the runs: two runs give two did-run posts, but a
    // task terminates once, hence 2 runs and 1 call in the last case.
    const Case cases[] = {
        {VLTaskDidRun, 2, 2},
        {VLTaskDidFinish, 2, 2},
        {VLTaskWillRun, 1, 1},
        {VLTaskDidTerminate, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = VLTask::create<CommandTask>();
        std::vector<ns::Dict> seen;
        // The block writes to seen by reference. That list belongs to this pass of the loop, and
        // the observer is gone before the pass ends.
        std::weak_ptr<VLTaskNotificationObserver> observer =
            VLTaskNotificationObserver::observerForTask(task, c.name, [&](const ns::Dict& info) { seen.push_back(info); });
        std::vector<std::string> runIDs; // each run has its own
        for (int i = 0; i < c.runs; ++i) {
            task->run();
            // Read after run() and inside the loop, because the next run replaces the ID.
            runIDs.push_back(task->instanceID());
            ASSERT_TRUE(task->running());
            task->endAsyncCommand(ns::Dict{});
        }
        // The end of a run does not release the observer, however many there were; only
        // termination does.
        ASSERT_FALSE(observer.expired());
        task->terminate();
        ASSERT_TRUE(task->terminated());
        EXPECT_EQ(static_cast<int>(seen.size()), c.expectedCalls);
        EXPECT_TRUE(observer.expired()) << "the observer lets go at termination";
        // A post after the termination reaches no block.
        task->postNotification(c.name);
        EXPECT_EQ(static_cast<int>(seen.size()), c.expectedCalls);
        // Each call had the user info of its own post: one per run, or the
        // termination's, after the last run.
        for (std::size_t i = 0; i < seen.size(); ++i)
            EXPECT_EQ(seen[i].get(VLTaskInstanceIDKey).stringValue(),
                      c.expectedCalls == c.runs ? runIDs[i] : runIDs.back());
    }
}

TEST_F(TaskMonitorTest, AProgressObserverReceivesTheProgressUserInfo)
{
    auto task = VLTask::create<CommandTask>();
    Recorder recorder(objectOf(task));
    std::vector<ns::Dict> seen;
    VLTaskNotificationObserver::progressObserverForTask(task, [&](const ns::Dict& info) { seen.push_back(info); });
    task->run();
    task->progressReport(ns::Dict{{"current", 3}, {"max", 4}});
    task->endAsyncCommand(ns::Dict{});
    task->terminate();
    std::vector<ns::Dict> posted;
    // Names and infos share an index, one entry in each for every post, so the position of a
    // progress name also finds its user info.
    for (std::size_t i = 0; i < recorder.names.size(); ++i)
        if (recorder.names[i] == VLTaskProgressUpdate) posted.push_back(recorder.infos[i]);
    // Two empty lists would compare equal and prove nothing.
    ASSERT_FALSE(posted.empty());
    // Compares the complete user info of each post, so a block given a trimmed or altered
    // dictionary fails here.
    EXPECT_EQ(seen, posted);
    EXPECT_EQ(seen.front().get("current").int64Value(0), 3);
}

TEST_F(TaskMonitorTest, ACallbackReplacedMeanwhileIsTheOneCalled)
{
    auto task = VLTask::create<CommandTask>();
    std::vector<std::string> calls;
    // Held strongly, as the callback is changed later through this pointer.
    auto observer = VLTaskNotificationObserver::observerForTask(task, VLTaskDidRun,
                                                                [&](const ns::Dict&) { calls.push_back("first"); });
    task->run();
    task->endAsyncCommand(ns::Dict{});
    // Set between two runs on the observer already in place. The first run has called the old
    // block, the second must call the new one only, giving one entry from each.
    observer->setCallback([&](const ns::Dict&) { calls.push_back("second"); });
    task->run();
    task->endAsyncCommand(ns::Dict{});
    task->terminate();
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
}

} // namespace
