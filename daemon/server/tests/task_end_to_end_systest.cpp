// Tasks run end to end: a task sends its command through the shared helper
// proxy to velmorad_testing, which runs a scripted tool; the task follows
// the daemon's reports through its life cycle.
#include <gtest/gtest.h>

#include "daemon/server/tests/support/velmorad_fixture.h"
#include "tasks/task.h"
#include "tasks/task_controller.h"
#include "tasks/task_monitor.h"
#include "tasks/task_sync.h"
#include "testing/files.h"

namespace {

using namespace velmorad_test;

class ToolTask : public VLTask {
public:
    std::string className() const override { return "ToolTask"; }
    bool start() override
    {
        setCid(VLTaskDaemonChannel()->startCommand("startTestTool:", request, shared_from_this()));
        return cid() != -1;
    }
    ns::Dict request = toolRequest();

    void markTerminateWhenFinishedForTest() { setFlags(vltask::kTerminateWhenFinished); }

protected:
    friend class VLTask;
    ToolTask() = default;
};

// A two-item task: its tool runs only once its target is free.
class PairToolTask : public ToolTask {
public:
    bool start() override
    {
        return startTaskSync([this] { return ToolTask::start(); });
    }

protected:
    friend class VLTask;
    PairToolTask() = default;
};

// Holds the target's controller until the test ends it.
class HoldTask : public VLTask {
public:
    bool start() override { return true; }

protected:
    friend class VLTask;
    HoldTask() = default;
};

// Records the notifications a monitor delivers.
class MonitorLog : public VLTaskMonitorDelegate {
public:
    void taskWillRun(const ns::Notification& n) override { names.push_back(n.name()); }
    void taskDidRun(const ns::Notification& n) override { names.push_back(n.name()); }
    void taskProgress(const ns::Notification& n) override { names.push_back(n.name()); }
    void taskDidFinish(const ns::Notification& n) override { names.push_back(n.name()); }
    void taskDidTerminate(const ns::Notification& n) override { names.push_back(n.name()); }
    std::vector<std::string> names;
};

// The application object: hands the report of a killed command back to
// its task, as the application shell does.
class Application : public Recorder {
public:
    Application() : Recorder(std::nullopt) {}
    void commandDidCancel(const ns::Dict& d) override
    {
        Recorder::commandDidCancel(d);
        VLTask::deliverReportOfKilledCommand(d);
    }
};

class TaskEndToEnd : public VelmoradTest {
protected:
    void SetUp() override
    {
        VelmoradTest::SetUp();
        if (IsSkipped()) return;
        app_ = std::make_shared<Application>();
        VLTask::setStopTimeout(10s);
        VLTask::setKillTimeout(10s);
    }
    std::shared_ptr<ToolTask> makeTask()
    {
        auto task = VLTask::create<ToolTask>();
        task->setProgressNotificationIsThrottled(false);
        return task;
    }
    // Runs the main loop until the tool has reported its progress once.
    bool reported(const std::shared_ptr<ToolTask>& task)
    {
        bool seen = false;
        auto token = ns::NotificationCenter::defaultCenter().addObserver(
            VLTaskProgressUpdate, task.get(), nullptr, [&](const ns::Notification&) { seen = true; });
        const bool ok = runUntil([&] { return seen; });
        ns::NotificationCenter::defaultCenter().removeObserver(token);
        return ok;
    }
};

TEST_F(TaskEndToEnd, AToolsProgressAndEndReachItsTask)
{
    tool("echo PROGRESS,1; echo PROGRESS,2; echo all done");
    startDaemon();
    ASSERT_TRUE(connectProxy());
    auto task = makeTask();
    std::vector<double> progress;
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        VLTaskProgressUpdate, task.get(), nullptr, [&](const ns::Notification&) { progress.push_back(task->progress()); });
    task->run();
    ASSERT_TRUE(task->running());
    EXPECT_GT(task->cid(), 0);
    ASSERT_TRUE(runUntil([&] { return !task->running(); }));
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_FALSE(task->hasError()) << task->lastErrorInfo();
    EXPECT_FALSE(task->canceled());
    EXPECT_EQ(task->cid(), -1);
    EXPECT_EQ(progress.size(), 2u);
    EXPECT_TRUE(app_->events.empty()) << "the reports went to the task";
}

TEST_F(TaskEndToEnd, ASuspendStopsTheToolAndTheTaskWaitsToRun)
{
    tool("echo PROGRESS,1; while :; do sleep 0.1; echo PROGRESS,2; done");
    startDaemon();
    ASSERT_TRUE(connectProxy());
    auto task = makeTask();
    task->run();
    ASSERT_TRUE(reported(task));
    ASSERT_TRUE(task->suspend());
    ASSERT_TRUE(runUntil([&] { return task->suspended(); }));
    EXPECT_FALSE(task->hasError());
    // Resumed: a new command runs the tool again; terminated, it ends.
    ASSERT_TRUE(task->resume());
    task->terminate();
    ASSERT_TRUE(runUntil([&] { return task->terminated(); }));
}

TEST_F(TaskEndToEnd, AKilledToolHoldsTheQueueUntilTheDaemonReportsIt)
{
    const std::string pidFile = dir_.file("tool.pid");
    tool("trap '' INT; echo $$ > " + pidFile + "; echo PROGRESS,1; while :; do sleep 0.1; done");
    startDaemon();
    ASSERT_TRUE(connectProxy());
    auto controller = VLTaskController::taskController();
    auto killed = makeTask();
    killed->markTerminateWhenFinishedForTest();
    killed->request.set("killSafe", true); // the daemon may kill it outright
    auto next = makeTask();
    next->request.set("killSafe", true);
    controller->addTaskAndRunNext(killed);
    controller->addTaskAndRunNext(next);
    ASSERT_TRUE(reported(killed));
    // The next task's tool writes the same file later: read it now.
    const pid_t toolPid = std::atoi(velmora_test::readFile(pidFile).c_str());
    ASSERT_GT(toolPid, 0);
    killed->killStop();
    // The daemon stops the tool and reports to the application, which
    // hands the report to the task; only then may the next task start.
    ASSERT_TRUE(runUntil([&] { return next->running(); }, 10000ms));
    EXPECT_FALSE(app_->events.empty());
    EXPECT_NE(::kill(toolPid, 0), 0) << "the killed tool still ran when the next task started";
    EXPECT_FALSE(killed->hasError());
    // The same tool ignores interrupts: only a kill ends it.
    ASSERT_TRUE(reported(next));
    next->killStop();
    ASSERT_TRUE(runUntil([&] { return !next->running(); }, 10000ms));
    EXPECT_TRUE(next->canceled());
    EXPECT_FALSE(next->hasError());
}

TEST_F(TaskEndToEnd, ADaemonThatDiesEndsItsRunningTaskFailed)
{
    tool("echo PROGRESS,1; while :; do sleep 0.1; done");
    startDaemon();
    ASSERT_TRUE(connectProxy());
    auto task = makeTask();
    task->run();
    ASSERT_TRUE(reported(task));
    ASSERT_EQ(::kill(daemon_, SIGKILL), 0);
    ASSERT_TRUE(runUntil([&] { return !task->running(); }));
    EXPECT_TRUE(task->hasError());
    EXPECT_EQ(task->lastErrorInfo(), vl_daemon_lost_text);
}

TEST_F(TaskEndToEnd, APairedTaskRunsItsToolOnlyOnceItsTargetIsFreeAndAMonitorFollowsIt)
{
    tool("echo PROGRESS,1; echo all done");
    startDaemon();
    ASSERT_TRUE(connectProxy());
    auto targetController = VLTaskController::taskController();
    auto sourceController = VLTaskController::taskController();
    auto hold = VLTask::create<HoldTask>();
    targetController->addTaskAndRunNext(hold);
    auto pair = VLTask::create<PairToolTask>();
    pair->setProgressNotificationIsThrottled(false);
    pair->setSecondaryItem(std::string("/srv/target"));
    auto sync = VLTaskSynchronization::synchronizationWithTask(pair);
    auto log = std::make_shared<MonitorLog>();
    VLTaskMonitor::defaultTaskMonitorWithTask(pair, log);
    targetController->addTaskAndRunNext(sync);
    sourceController->addTaskAndRunNext(pair);
    ASSERT_TRUE(runUntil([&] { return pair->waitingForTaskSync(); }));
    runUntil([] { return false; }, 200ms); // time for a wrong start to show
    EXPECT_TRUE(pair->waitingForTaskSync());
    EXPECT_EQ(pair->cid(), -1) << "no command while the target is busy";

    hold->endAsyncCommand(ns::Dict{});
    hold->terminate();
    ASSERT_TRUE(runUntil([&] { return !pair->waitingForTaskSync() && !pair->running(); }));
    EXPECT_FALSE(pair->hasError()) << pair->lastErrorInfo();
    EXPECT_FALSE(pair->canceled());
    EXPECT_TRUE(sync->running()) << "the target stays held until the pair ends";
    pair->terminate();
    ASSERT_TRUE(runUntil([&] { return sync->terminated(); }));
    EXPECT_EQ(log->names, (std::vector<std::string>{VLTaskWillRun, VLTaskDidRun, VLTaskProgressUpdate, VLTaskDidFinish,
                                                    VLTaskDidTerminate}));
}

} // namespace
