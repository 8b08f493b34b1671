/*
 * Drives a CommandTask against a fake daemon and checks the state, flags, notifications and abort
 * requests that follow. The tests call the task directly, playing both the user (run, suspend,
 * terminate) and the daemon (end, cancel and progress reports), while a Recorder notes what is
 * posted from the moment it is created. Creation notices, time-outs and held progress reports
 * arrive only when the main loop runs, so a test that wants them has to pump it with runMainFor or
 * runMainUntil. The fake daemon is shared by all tasks of one test, so its serials and its lists
 * of starts and aborts carry over from one task to the next.
 */
#include "tasks/task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "tasks/tests/support/task_fixtures.h"

using namespace vltest;
using namespace std::chrono_literals;

namespace {

// Refused and raising variants call the same task method as the plain step; they differ only in
// how the fake daemon or the task is set up for that one call.
enum class Step {
    Run,          // run (the daemon hands out a serial)
    RunRefused,   // run while the daemon refuses the command
    RunThrows,    // run whose start raises
    Suspend,
    Resume,
    ResumeRefused,
    Stop,
    Terminate,
    End,          // the daemon's end report, no error
    Cancel,       // the daemon's cancel report
};

// The state a task is in, read from its answers only.
enum class State { Pending, Running, Stopping, WaitingToRun, Terminated };

// The order of the tests matters. A task that was asked to suspend or terminate keeps its running
// flag until the daemon answers, so the request flags must be looked at before running(). A plain
// stop sets neither request flag, so such a task still reads as Running until its report comes.
State stateOf(const VLTask& t)
{
    if (t.terminated()) return State::Terminated;
    if (t.flags() & (vltask::kSuspendRequested | vltask::kTerminateRequested)) return State::Stopping;
    if (t.suspended()) return State::WaitingToRun;
    if (t.running()) return State::Running;
    return State::Pending;
}

// States are compared as words so that a failed row prints "Stopping" instead of a number.
const char* stateName(State s)
{
    switch (s) {
    case State::Pending: return "Pending";
    case State::Running: return "Running";
    case State::Stopping: return "Stopping";
    case State::WaitingToRun: return "WaitingToRun";
    case State::Terminated: return "Terminated";
    }
    // Reached only for a value outside the enum. The switch has no default, which lets the
    // compiler warn when a new state is not handled.
    return "?";
}

class Driver {
public:
    // The driver shares ownership of the task but only refers to the daemon, which must outlive
    // it.
    Driver(std::shared_ptr<CommandTask> task, FakeDaemon& daemon) : task_(std::move(task)), daemon_(daemon) {}
    void apply(Step s)
    {
        // Both switches are set afresh for each step and put back afterwards, so a refusal or an
        // exception touches just the one call. Nothing here catches the exception that
        // throwInStart causes: run() has to deal with it itself.
        daemon_.refuse = s == Step::RunRefused || s == Step::ResumeRefused;
        task_->throwInStart = s == Step::RunThrows;
        switch (s) {
        case Step::Run:
        case Step::RunRefused:
        case Step::RunThrows: task_->run(); break;
        case Step::Suspend: task_->suspend(); break;
        case Step::Resume:
        case Step::ResumeRefused: task_->resume(); break;
        case Step::Stop: task_->stop(); break;
        case Step::Terminate: task_->terminate(); break;
        // The daemon's answers are handed straight to the task. The report is built at this
        // moment, so it names the task's current run and not an earlier one.
        case Step::End: task_->endAsyncCommand(report()); break;
        case Step::Cancel: task_->commandDidCancel(report()); break;
        }
        daemon_.refuse = false;
        task_->throwInStart = false;
    }
    // A report as the helper proxy delivers it: tagged with the task's
    // identifier.
    ns::Dict report() const { return ns::Dict{{"error", ""}, {"$uid$", task_->instanceID()}}; }

private:
    std::shared_ptr<CommandTask> task_;
    FakeDaemon& daemon_;
};

// One row of the state table: the steps in before are replayed unchecked, then event is applied
// and everything else describes the outcome of that event.
struct Transition {
    const char* what;
    std::vector<Step> before; // brings the task into the starting state
    Step event;
    State want;
    std::vector<std::string> posted; // by the event, in order
    // What canceled() answers after the event, not whether the event caused it: in "after cancel,
    // end" the late end is ignored, yet the value is true from the earlier cancel.
    bool canceled;
    std::size_t abortsByEvent; // abort requests the event sent to the daemon
};

class TaskLifeCycle : public TaskTest {};

TEST_F(TaskLifeCycle, TransitionsFollowTheTable)
{
    // A cancel counts as canceled when a stop or a terminate led to it, but not when a suspend
    // did. An end that arrives while a request is pending posts VLTaskDidFinish first and then
    // completes the request, so a suspended task still ends up waiting to run. Terminating a task
    // with no running command needs no abort and goes through all three termination notifications
    // at once. A refused first start is answered with VLTaskDidSuspend, whereas a refused resume
    // posts nothing.
    const std::vector<Transition> table = {
        {"pending, run, start YES", {}, Step::Run, State::Running, {VLTaskWillRun, VLTaskDidRun}, false, 0},
        {"pending, run, start NO", {}, Step::RunRefused, State::Pending, {VLTaskWillRun, VLTaskDidSuspend}, false, 0},
        {"pending, run, start raises", {}, Step::RunThrows, State::Pending, {VLTaskWillRun, VLTaskDidSuspend}, false,
         0},
        {"running, end", {Step::Run}, Step::End, State::Pending, {VLTaskDidFinish}, false, 0},
        {"running, suspend", {Step::Run}, Step::Suspend, State::Stopping, {}, false, 1},
        {"stopping for suspend, cancel", {Step::Run, Step::Suspend}, Step::Cancel, State::WaitingToRun,
         {VLTaskDidSuspend}, false, 0},
        {"stopping for suspend, end", {Step::Run, Step::Suspend}, Step::End, State::WaitingToRun,
         {VLTaskDidFinish, VLTaskDidSuspend}, false, 0},
        {"waiting to run, run", {Step::Run, Step::Suspend, Step::Cancel}, Step::Run, State::Running,
         {VLTaskDidResume}, false, 0},
        {"waiting to run, resume", {Step::Run, Step::Suspend, Step::Cancel}, Step::Resume, State::Running,
         {VLTaskDidResume}, false, 0},
        {"waiting to run, resume, start NO", {Step::Run, Step::Suspend, Step::Cancel}, Step::ResumeRefused,
         State::WaitingToRun, {}, false, 0},
        {"running, terminate", {Step::Run}, Step::Terminate, State::Stopping, {VLTaskWillTerminate}, false, 1},
        {"stopping for terminate, cancel", {Step::Run, Step::Terminate}, Step::Cancel, State::Terminated,
         {VLTaskWillTerminateImmediately, VLTaskDidTerminate}, true, 0},
        {"stopping for terminate, end", {Step::Run, Step::Terminate}, Step::End, State::Terminated,
         {VLTaskDidFinish, VLTaskWillTerminateImmediately, VLTaskDidTerminate}, false, 0},
        {"running, stop", {Step::Run}, Step::Stop, State::Running, {}, false, 1},
        {"running, stop, cancel", {Step::Run, Step::Stop}, Step::Cancel, State::Pending, {}, true, 0},
        {"pending, terminate", {}, Step::Terminate, State::Terminated,
         {VLTaskWillTerminate, VLTaskWillTerminateImmediately, VLTaskDidTerminate}, true, 0},
        {"waiting to run, terminate", {Step::Run, Step::Suspend, Step::Cancel}, Step::Terminate, State::Terminated,
         {VLTaskWillTerminate, VLTaskWillTerminateImmediately, VLTaskDidTerminate}, true, 0},
        {"stopping for terminate, terminate again", {Step::Run, Step::Terminate}, Step::Terminate, State::Stopping,
         {}, false, 0},
        {"terminated, terminate", {Step::Terminate}, Step::Terminate, State::Terminated, {}, true, 0},
        {"stopping for suspend, suspend again", {Step::Run, Step::Suspend}, Step::Suspend, State::Stopping, {},
         false, 0},
        {"pending, suspend", {}, Step::Suspend, State::Pending, {}, false, 0},
        {"pending, end", {}, Step::End, State::Pending, {}, false, 0},
        {"pending, cancel", {}, Step::Cancel, State::Pending, {}, false, 0},
        {"after end, end again", {Step::Run, Step::End}, Step::End, State::Pending, {}, false, 0},
        {"after cancel, end", {Step::Run, Step::Stop, Step::Cancel}, Step::End, State::Pending, {}, true, 0},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        auto task = VLTask::create<CommandTask>();
        Driver driver(task, *daemon);
        for (Step s : row.before) driver.apply(s);
        // Drops the aborts of the preparing steps. Without this, "stopping for suspend, suspend
        // again" would count the first suspend's abort and see 1 instead of 0.
        daemon->aborts.clear();
        // Created after the preparing steps so that it holds the event's notifications alone.
        Recorder rec(objectOf(task));
        driver.apply(row.event);
        EXPECT_STREQ(stateName(stateOf(*task)), stateName(row.want));
        EXPECT_EQ(rec.without(VLTaskCreated), row.posted);
        EXPECT_EQ(task->canceled(), row.canceled);
        ASSERT_EQ(daemon->aborts.size(), row.abortsByEvent);
        // nextSerial is one past the serial handed out last, and the row's latest run got that
        // one. An abort must name exactly this command, because earlier rows used up lower serials
        // on the same daemon.
        for (const auto& abort : daemon->aborts) EXPECT_EQ(abort.int64("cmdserial"), daemon->nextSerial - 1);
        // A task that stopped running no longer names a daemon command.
        if (!(task->flags() & vltask::kRunning)) { EXPECT_EQ(task->cid(), -1); }
        // Gives the main loop a pass so that this task's pending creation notice is dealt with
        // before the next row starts.
        runMainFor(0ms);
    }
}

// Plays cancel, end and progress in all six orders against a fresh run each time. Whichever of end
// and cancel comes first settles the outcome, and whatever follows it must change nothing.
TEST_F(TaskLifeCycle, TheDaemonsCallbacksInEveryOrderEndTheRunOnceByWhicheverComesFirst)
{
    std::array<Step, 3> steps{Step::Cancel, Step::End, Step::Run}; // Run stands for the progress report here
    // next_permutation returns false once it wraps round to the sorted order, so starting anywhere
    // else would skip some of the orders.
    std::sort(steps.begin(), steps.end());
    do {
        auto task = VLTask::create<CommandTask>();
        // Without throttling, whether a progress report is posted depends on the order of the
        // calls alone and not on time.
        task->setProgressNotificationIsThrottled(false);
        task->run();
        Recorder rec(objectOf(task));
        std::string order;
        for (Step s : steps) {
            // One report serves all three callbacks. Its current and max matter only to the
            // progress report, where 1 of 2 gives 0.5.
            const ns::Dict report{{"error", ""}, {"$uid$", task->instanceID()}, {"current", 1}, {"max", 2}};
            if (s == Step::Run) {
                order += "progress ";
                task->progressReport(report);
            } else if (s == Step::End) {
                order += "end ";
                task->endAsyncCommand(report);
            } else {
                order += "cancel ";
                task->commandDidCancel(report);
            }
        }
        SCOPED_TRACE(order);
        // The oracle: the first of end and cancel decides; a progress report
        // counts only before it.
        const auto firstEnd = std::find_if(steps.begin(), steps.end(), [](Step s) { return s != Step::Run; });
        // Searches only the steps before the deciding one. For Run, Cancel, End the decider is at
        // index 1 and Run is found at index 0, so progress counts; for End, Run, Cancel the
        // searched range is empty and find returns firstEnd itself.
        const bool progressFirst = std::find(steps.begin(), firstEnd, Step::Run) != firstEnd;
        std::vector<std::string> want;
        if (progressFirst) want.push_back(VLTaskProgressUpdate);
        // A deciding cancel adds nothing to the list: with no suspend or terminate requested, a
        // canceled run ends without a notification.
        if (*firstEnd == Step::End) want.push_back(VLTaskDidFinish);
        EXPECT_EQ(rec.without(VLTaskCreated), want);
        EXPECT_EQ(task->canceled(), *firstEnd == Step::Cancel);
        EXPECT_FALSE(task->running());
        EXPECT_TRUE(task->canRun());
        // The last known progress outlives the run; -1 means that none was ever known.
        EXPECT_EQ(task->progress(), progressFirst ? 0.5 : -1.0);
        runMainFor(0ms);
    } while (std::next_permutation(steps.begin(), steps.end()));
}

// A report must match the current run's identifier and, if it carries a serial, the current
// command too. Otherwise a late answer to an old run could end the new one.
TEST_F(TaskLifeCycle, ReportsOfAnotherRunOrCommandAreIgnored)
{
    auto task = VLTask::create<CommandTask>();
    task->setProgressNotificationIsThrottled(false);
    task->run();
    const std::string firstRun = task->instanceID();
    // Ends the first run so that the second gets a new identifier, which turns firstRun into a
    // stale one.
    task->endAsyncCommand(ns::Dict{{"$uid$", firstRun}});
    task->run();
    ASSERT_NE(task->instanceID(), firstRun);
    ASSERT_TRUE(task->running());
    Recorder rec(objectOf(task));
    // A stale identifier, a foreign one, and the right identifier with a wrong serial. The last
    // shows that a matching identifier alone is not enough when a serial is present.
    const std::vector<ns::Dict> strangers = {
        ns::Dict{{"$uid$", firstRun}},
        ns::Dict{{"$uid$", "another-task"}},
        ns::Dict{{"$uid$", task->instanceID()}, {"cmdserial", task->cid() + 7}},
    };
    for (const auto& report : strangers) {
        SCOPED_TRACE(ns::Value(report).description());
        // The copy gains values that would move the progress to 0.25 if the report were accepted,
        // so an unchanged -1 proves that it was ignored.
        ns::Dict progress = report;
        progress.set("max", 4);
        progress.set("current", 1);
        task->progressReport(progress);
        task->endAsyncCommand(report);
        task->commandDidCancel(report);
        EXPECT_TRUE(task->running());
        EXPECT_EQ(task->progress(), -1.0);
    }
    // No filter for the creation notice is needed, since the main loop has not run since the task
    // was created.
    EXPECT_TRUE(rec.names.empty());
    // The run's own report still ends it.
    task->endAsyncCommand(ns::Dict{{"$uid$", task->instanceID()}, {"cmdserial", task->cid()}});
    EXPECT_FALSE(task->running());
    EXPECT_EQ(rec.names, std::vector<std::string>{VLTaskDidFinish});
}

TEST_F(TaskLifeCycle, TheStartSendsOneCommandWithTheTaskAsItsDelegateAndEachRunHasItsOwnIdentifier)
{
    auto task = VLTask::create<CommandTask>();
    EXPECT_EQ(task->cid(), -1);
    EXPECT_TRUE(task->instanceID().empty());
    task->run();
    ASSERT_EQ(daemon->starts.size(), 1u);
    // The daemon holds the delegate weakly, hence lock(). The cast makes both sides pointers to
    // the same base class, as a base subobject may have another address than the whole object.
    EXPECT_EQ(daemon->starts[0].delegate.lock().get(), static_cast<VLUiDelegate*>(task.get()));
    EXPECT_EQ(task->cid(), 1);
    EXPECT_EQ(task->delegateID(), task->instanceID());
    EXPECT_EQ(task->instanceID().size(), 36u);
    const std::string first = task->instanceID();
    // A report without "$uid$" is taken as the current run's own; only one that names a different
    // identifier is turned away.
    task->endAsyncCommand({});
    task->run();
    EXPECT_EQ(task->cid(), 2);
    EXPECT_NE(task->instanceID(), first);
    // Every notification of the run carries its identifier.
    Recorder rec(objectOf(task));
    task->endAsyncCommand({});
    ASSERT_EQ(rec.infos.size(), 1u);
    EXPECT_EQ(rec.infos[0].string(VLTaskInstanceIDKey), task->instanceID());
}

// The termination does not happen inside endAsyncCommand but later on the main loop, so observers
// see the finish while the task still exists in a finished, not runnable state.
TEST_F(TaskLifeCycle, ATaskThatTerminatesWhenFinishedDoesSoAfterItsEnd)
{
    auto task = VLTask::create<CommandTask>();
    task->markTerminateWhenFinished();
    task->run();
    Recorder rec(objectOf(task));
    task->endAsyncCommand({});
    EXPECT_EQ(rec.without(VLTaskCreated), std::vector<std::string>{VLTaskDidFinish});
    EXPECT_FALSE(task->canRun()) << "finished until its termination";
    ASSERT_TRUE(runMainUntil([&] { return task->terminated(); }, 2s));
    // The same three termination notifications as for an explicit terminate, but only after the
    // finish.
    EXPECT_EQ(rec.without(VLTaskCreated), (std::vector<std::string>{VLTaskDidFinish, VLTaskWillTerminate,
                                                                     VLTaskWillTerminateImmediately,
                                                                     VLTaskDidTerminate}));
    // The command had ended by itself, so this termination does not count as a cancel, unlike
    // terminate() on a pending task.
    EXPECT_FALSE(task->canceled());
}

// The creation notice is deferred so that an observer attached right after create() still receives
// it. A task terminated before that pass never announces its creation.
TEST_F(TaskLifeCycle, CreatedIsPostedOnTheNextPassUnlessTheTaskTerminatedFirst)
{
    for (bool terminateFirst : {false, true}) {
        SCOPED_TRACE(terminateFirst);
        auto task = VLTask::create<CommandTask>();
        Recorder rec(objectOf(task));
        if (terminateFirst) task->terminate();
        // Neither create() nor terminate() may post the notice synchronously.
        EXPECT_EQ(std::count(rec.names.begin(), rec.names.end(), VLTaskCreated), 0);
        runMainFor(50ms);
        EXPECT_EQ(std::count(rec.names.begin(), rec.names.end(), VLTaskCreated), terminateFirst ? 0 : 1);
    }
}

TEST_F(TaskLifeCycle, TheUIDelegateIsKeptUntilTheTaskTerminates)
{
    struct Asker : VLTaskUserInteractionDelegate {
        void getRequiredResponseToError(const ns::Error&, std::function<void(long)> handler) override { handler(0); }
    };
    auto task = VLTask::create<CommandTask>();
    auto asker = std::make_shared<Asker>();
    task->setUIDelegate(asker);
    task->run();
    // Ends the run through the delegate the daemon was given at the start, which is the task
    // itself. The locked pointer lasts for this call only and so does not prolong the task's life.
    daemon->starts.back().delegate.lock()->endAsyncCommand({});
    EXPECT_EQ(task->UIDelegate(), asker) << "a finished task may still ask";
    task->terminate();
    EXPECT_TRUE(task->terminated());
    EXPECT_EQ(task->UIDelegate(), nullptr);
    // The count is 1 because only the local pointer is left. The task is still alive here, so the
    // release comes from the termination and not from its destructor.
    EXPECT_EQ(asker.use_count(), 1) << "the terminated task lets the delegate go";
}

TEST_F(TaskLifeCycle, ATaskThatMayNotBeSuspendedIgnoresSuspend)
{
    auto task = VLTask::create<CommandTask>();
    task->clearMaySuspend();
    task->run();
    const auto before = task->flags();
    EXPECT_FALSE(task->suspend());
    // Comparing all flags shows that the refused suspend leaves no request behind, which would
    // otherwise make the task look as if it were stopping.
    EXPECT_EQ(task->flags(), before);
    EXPECT_TRUE(daemon->aborts.empty());
}

// --- results, progress and messages -------------------------------------------

struct EndCase {
    const char* what;
    // Passed unchanged to endAsyncCommand; the fields below are what the task must answer
    // afterwards.
    ns::Dict result;
    bool hasError;
    const char* info;
    std::int64_t code;
    // Whether the end also posts a message notification about the failure.
    bool failureMessage;
};

TEST_F(TaskLifeCycle, EndResultsRecordErrorsByTheirLevel)
{
    // A failure without a level counts as an error, as does one at level 4. At levels 3 and 1
    // neither the flag nor the text is recorded. The code stays at 22 whenever the result has no
    // "errCode", on success as well.
    const std::vector<EndCase> cases = {
        {"success", ns::Dict{{"error", ""}}, false, "", 22, false},
        {"failure with code", ns::Dict{{"error", "failed"}, {"info", "Input/output error (5)"}, {"errCode", 5}},
         true, "Input/output error (5)", 5, true},
        {"failure without code", ns::Dict{{"error", "failed"}, {"info", "gone"}}, true, "gone", 22, true},
        {"failure at level 4", ns::Dict{{"error", "failed"}, {"info", "x"}, {VLTaskMessageLevelKey, 4}}, true, "x",
         22, true},
        {"failure at level 3 is no error", ns::Dict{{"error", "failed"}, {"info", "x"}, {VLTaskMessageLevelKey, 3}},
         false, "", 22, false},
        {"failure at level 1 is no error", ns::Dict{{"error", "failed"}, {VLTaskMessageLevelKey, 1}}, false, "", 22,
         false},
        {"not started", ns::Dict{{"error", "not_started"}, {"info", vl_not_started_text}}, true, vl_not_started_text,
         22, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto task = VLTask::create<CommandTask>();
        task->run();
        Recorder rec(objectOf(task));
        task->endAsyncCommand(c.result);
        EXPECT_EQ(task->hasError(), c.hasError);
        EXPECT_EQ(task->lastErrorInfo(), c.info);
        EXPECT_EQ(task->lastErrorCode(), c.code);
        const auto message = std::find(rec.names.begin(), rec.names.end(), VLTaskMessageNotification);
        // Asserted rather than expected, because the index below is valid only if the message was
        // found.
        ASSERT_EQ(message != rec.names.end(), c.failureMessage);
        if (c.failureMessage) {
            // names and infos run in parallel, so the position of a name is also the position of
            // its dictionary.
            const ns::Dict& info = rec.infos[static_cast<std::size_t>(message - rec.names.begin())];
            // The failure message goes out at level 2 whatever level the result itself carried,
            // for example 4.
            EXPECT_EQ(info.int64(VLTaskMessageLevelKey), 2);
            EXPECT_EQ(info.real(VLTaskMessageSystemHealthWeightKey), 0.0);
            EXPECT_EQ(info.string(VLTaskMessageTaskNameKey), "CommandTask");
            const std::string text = info.get(VLTaskMessageKey).stringValue();
            EXPECT_NE(text.find("CommandTask did not complete successfully"), std::string::npos) << text;
            EXPECT_NE(text.find(c.info), std::string::npos) << text;
        }
        // The whole result reaches the observers of the end.
        ASSERT_FALSE(rec.names.empty());
        // The finish comes last, after any failure message.
        EXPECT_EQ(rec.names.back(), VLTaskDidFinish);
        ns::Dict want = c.result;
        want.set(VLTaskInstanceIDKey, task->instanceID());
        EXPECT_EQ(rec.infos.back(), want);
        runMainFor(0ms);
    }
}

// Acknowledging masks both the error and the warning, and the next run clears the acknowledgement
// together with the flags. If the flags stayed, old errors would show again as soon as the mask
// was gone.
TEST_F(TaskLifeCycle, AcknowledgementHidesErrorsUntilTheNextRun)
{
    auto task = VLTask::create<CommandTask>();
    task->run();
    task->postMessage("careful", 3);
    task->endAsyncCommand(ns::Dict{{"error", "failed"}, {"info", "bad"}});
    ASSERT_TRUE(task->hasError());
    ASSERT_TRUE(task->hasWarning());
    Recorder rec(objectOf(task));
    task->setAcked(true);
    EXPECT_FALSE(task->hasError());
    EXPECT_FALSE(task->hasWarning());
    EXPECT_EQ(rec.names, std::vector<std::string>{VLTaskProgressUpdate});
    task->setAcked(true);
    EXPECT_EQ(rec.names.size(), 1u) << "no change, no notification";
    task->run();
    EXPECT_FALSE(task->acked());
    // Reads the raw flags, because hasError() and hasWarning() also depend on the acknowledgement.
    EXPECT_FALSE(task->flags() & (vltask::kError | vltask::kWarning));
}

TEST_F(TaskLifeCycle, MessagesSetWarningAndErrorByLevel)
{
    // Level 3 is the only one that warns; from 4 up it is an error. The check masks both bits, so
    // a level 4 message must set the error bit and leave the warning bit clear.
    const std::vector<std::pair<int, std::uint64_t>> cases = {
        {1, 0}, {2, 0}, {3, vltask::kWarning}, {4, vltask::kError}, {10, vltask::kError}};
    for (const auto& [level, bit] : cases) {
        SCOPED_TRACE(level);
        auto task = VLTask::create<CommandTask>();
        Recorder rec(objectOf(task));
        task->postMessage("text", level, ns::Dict{{"extra", 1}});
        EXPECT_EQ(task->flags() & (vltask::kWarning | vltask::kError), bit);
        ASSERT_EQ(rec.names, std::vector<std::string>{VLTaskMessageNotification});
        EXPECT_EQ(rec.infos[0].string(VLTaskMessageKey), "text");
        EXPECT_EQ(rec.infos[0].int64(VLTaskMessageLevelKey), level);
        EXPECT_EQ(rec.infos[0].int64("extra"), 1);
        EXPECT_FALSE(rec.infos[0].contains(VLTaskInstanceIDKey)) << "a task that never ran has no identifier";
    }
}

TEST_F(TaskLifeCycle, ProgressReportsSetTheProgressFromCurrentAndMax)
{
    struct P {
        ns::Dict report;
        double want;
    };
    // The rows share one task and build on each other: the negative current keeps the 0.25 of the
    // row before it. A max that is zero or absent makes the progress unknown, -1.
    const std::vector<P> cases = {
        {ns::Dict{{"current", 25}, {"max", 100}}, 0.25},
        {ns::Dict{{"current", -5}, {"max", 100}}, 0.25}, // keeps the previous value
        {ns::Dict{{"current", 3}, {"max", 0}}, -1.0},
        {ns::Dict{{"current", 100}, {"max", 100}}, 1.0},
        {ns::Dict{{"current", 1}}, -1.0},
    };
    auto task = VLTask::create<CommandTask>();
    task->setProgressNotificationIsThrottled(false);
    task->run();
    Recorder rec(objectOf(task));
    for (const auto& c : cases) {
        SCOPED_TRACE(ns::Value(c.report).description());
        // Cleared for each row, so that every report is seen to post exactly one update, even when
        // the value is unchanged or unknown.
        rec.clear();
        task->progressReport(c.report);
        EXPECT_EQ(task->progress(), c.want);
        EXPECT_EQ(rec.names, std::vector<std::string>{VLTaskProgressUpdate});
    }
    task->progressReport(ns::Dict{{"error", "failed"}, {"info", "bad block"}, {"errCode", 5}});
    EXPECT_EQ(task->lastErrorInfo(), "bad block");
    EXPECT_EQ(task->lastErrorCode(), 5);
    EXPECT_FALSE(task->hasError()) << "a progress report records the text only";
}

TEST_F(TaskLifeCycle, ThrottledProgressHoldsReportsWithinASecondAndPostsTheLatestLater)
{
    auto task = VLTask::create<CommandTask>();
    runMainFor(0ms); // past the creation notice
    task->run();
    Recorder rec(objectOf(task));
    // Lists the "current" of each posted update in order. An update without that key would show up
    // as -1 instead of being lost.
    auto posted = [&] {
        std::vector<std::int64_t> currents;
        for (std::size_t i = 0; i < rec.names.size(); ++i)
            if (rec.names[i] == VLTaskProgressUpdate) currents.push_back(rec.infos[i].int64("current").value_or(-1));
        return currents;
    };
    // The first report goes out at once; the second and third fall within the same second and are
    // held, the third replacing the second.
    task->progressReport(ns::Dict{{"current", 1}, {"max", 10}});
    task->progressReport(ns::Dict{{"current", 2}, {"max", 10}});
    task->progressReport(ns::Dict{{"current", 3}, {"max", 10}});
    ASSERT_EQ(posted(), std::vector<std::int64_t>{1});
    EXPECT_EQ(task->progress(), 0.3) << "the value follows every report";
    ASSERT_TRUE(runMainUntil([&] { return posted().size() >= 2; }, 3s));
    EXPECT_EQ(posted(), (std::vector<std::int64_t>{1, 3})) << "the newest held report replaces the others";
    // Waits on to show that the replaced report 2 does not turn up by itself later.
    runMainFor(200ms);
    EXPECT_EQ(posted().size(), 2u);
}

// --- waits on the daemon ------------------------------------------------------

TEST_F(TaskLifeCycle, AStopTheDaemonNeverConfirmsEndsTheTaskFailedAfterTheTimeOut)
{
    // Set on the class and not on one task, so it applies to every task of the loop below.
    VLTask::setStopTimeout(100ms);
    struct C {
        const char* what;
        std::function<void(VLTask&)> request;
        State want;
    };
    // Each request ends in the same state as if the daemon had confirmed it; only the error and
    // the finish notification tell the two apart.
    const std::vector<C> cases = {
        {"stop", [](VLTask& t) { t.stop(); }, State::Pending},
        {"suspend", [](VLTask& t) { t.suspend(); }, State::WaitingToRun},
        {"terminate", [](VLTask& t) { t.terminate(); }, State::Terminated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto task = VLTask::create<CommandTask>();
        task->run();
        Recorder rec(objectOf(task));
        c.request(*task);
        // Well below the 100 ms limit, so the task must still be waiting.
        runMainFor(30ms);
        EXPECT_TRUE(task->flags() & vltask::kRunning) << "still waiting for the daemon";
        ASSERT_TRUE(runMainUntil([&] { return !(task->flags() & vltask::kRunning); }, 3s));
        EXPECT_STREQ(stateName(stateOf(*task)), stateName(c.want));
        EXPECT_TRUE(task->hasError()) << "an unconfirmed stop is never a clean cancel";
        EXPECT_NE(std::find(rec.names.begin(), rec.names.end(), VLTaskDidFinish), rec.names.end());
    }
}

TEST_F(TaskLifeCycle, AConfirmedStopDisarmsTheTimeOut)
{
    VLTask::setStopTimeout(100ms);
    auto task = VLTask::create<CommandTask>();
    task->run();
    task->suspend();
    task->commandDidCancel(ns::Dict{{"$uid$", task->instanceID()}});
    ASSERT_TRUE(task->suspended());
    // Goes past the 100 ms limit. A time-out that was still armed would fire in this span and mark
    // the task as failed.
    runMainFor(250ms);
    EXPECT_TRUE(task->suspended());
    EXPECT_FALSE(task->hasError());
}

TEST_F(TaskLifeCycle, KillStopWaitsForTheKilledCommandsReportThroughTheApplication)
{
    auto task = VLTask::create<CommandTask>();
    task->run();
    const std::string id = task->instanceID();
    task->killStop();
    ASSERT_EQ(daemon->aborts.size(), 1u);
    // The whole dictionary is compared: "dieNow" is what marks the kill, and the serial names the
    // command to be killed.
    EXPECT_EQ(daemon->aborts[0], (ns::Dict{{"cmdserial", task->cid()}, {"dieNow", true}}));
    runMainFor(300ms);
    EXPECT_TRUE(task->running()) << "the daemon has not yet reported the killed command's end";
    // Reports for other tasks are not taken.
    EXPECT_FALSE(VLTask::deliverReportOfKilledCommand(ns::Dict{{"$uid$", "someone-else"}}));
    // With no identifier there is no task to find, so the report is refused, whereas
    // endAsyncCommand called on a task accepts an empty one.
    EXPECT_FALSE(VLTask::deliverReportOfKilledCommand(ns::Dict{}));
    EXPECT_TRUE(task->running());
    EXPECT_TRUE(VLTask::deliverReportOfKilledCommand(ns::Dict{{"error", ""}, {"$uid$", id}}));
    EXPECT_FALSE(task->running());
    // The end of a killed command counts as a cancel even though the report itself says nothing of
    // one.
    EXPECT_TRUE(task->canceled());
    EXPECT_EQ(task->cid(), -1);
    EXPECT_FALSE(VLTask::deliverReportOfKilledCommand(ns::Dict{{"$uid$", id}})) << "taken once";
}

TEST_F(TaskLifeCycle, KillStopEndsTheTaskFailedWhenTheDaemonNeverReports)
{
    // The wait after a kill has its own limit, separate from the stop time-out.
    VLTask::setKillTimeout(100ms);
    auto task = VLTask::create<CommandTask>();
    task->run();
    // Saved while the run is current, so that the late report below names exactly this run.
    const std::string id = task->instanceID();
    task->killStop();
    ASSERT_TRUE(runMainUntil([&] { return !task->running(); }, 3s));
    EXPECT_TRUE(task->hasError());
    EXPECT_FALSE(VLTask::deliverReportOfKilledCommand(ns::Dict{{"$uid$", id}}))
        << "a task that stopped waiting takes no late report";
}

} // namespace
