// The event-log entries of task runs and messages, recorded from the
// controller's sink: the life-cycle texts, levels and weights as a table,
// the low-impact hourly rule, message entries with their info, and no
// entry for a synthesised message.
#include "agent/agent_log_notification_controller.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/event_log.h"
#include "agent/scheduled_task.h"
#include "testing/command.h"
#include "testing/scratch_dir.h"
#include "agent/tests/agent_task_message_support.h"
#include "testing/scratch_defaults.h"

namespace {

using vigilor::VLAgentLogNotificationController;

struct LoggedEntry {
    std::optional<std::string> text;
    int level;
    std::optional<ns::Dict> info;
};

// A scheduled task whose run interval and impact the test sets.
class IntervalTask : public VLScheduledTask {
public:
    std::string className() const override { return "VLAgentFragStatusTask"; }
    std::string classTitle() const override { return "Defragment"; }
    double runInterval() const override { return interval; }
    bool isLowImpact() const override { return lowImpact; }
    double interval = 60;
    bool lowImpact = true;

protected:
    friend class VLTask;
    explicit IntervalTask(std::shared_ptr<KTMedia> m) : VLScheduledTask(std::move(m)) {}
};

class AgentEventLogEntries : public ::testing::Test {
protected:
    velmora_test::ScratchDefaults defaults_{"agent-log-entries"};
    std::vector<LoggedEntry> logged_;
    VLAgentLogNotificationController log_{[this](const std::optional<std::string>& t, int level,
                                                 const std::optional<ns::Dict>& info) {
        logged_.push_back({t, level, info});
    }};
};

TEST_F(AgentEventLogEntries, LifeCycleEntries)
{
    auto media = agent_test::drive("sdr");
    auto task = VLTask::create<agent_test::MessageTask>(media);
    const std::string id = media->persistentID();
    ASSERT_FALSE(id.empty());
    struct Case {
        const char* notification;
        std::string text;
        bool weighted;
    };
    const std::string item = task->itemName();
    const std::vector<Case> cases = {
        {VLTaskDidRun, "Physical Check started for " + item + ".", true},
        {VLTaskDidFinish, "Physical Check finished for " + item + ".", false},
        {VLTaskDidSuspend, "Physical Check suspended for " + item + ".", true},
        {VLTaskDidResume, "Physical Check resumed for " + item + ".", true},
        {VLTaskDidTerminate, "Physical Check terminated for " + item + ".", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notification);
        logged_.clear();
        task->postNotification(c.notification);
        ASSERT_EQ(logged_.size(), 1u);
        EXPECT_EQ(logged_[0].text, c.text);
        EXPECT_EQ(logged_[0].level, 2);
        ASSERT_TRUE(logged_[0].info);
        EXPECT_EQ(logged_[0].info->string("objectID"), id);
        EXPECT_EQ(logged_[0].info->string("type"), "VLAgentScanTask");
        const ns::Value* weight = logged_[0].info->find("VLTaskMessageSystemHealthWeight");
        EXPECT_EQ(weight != nullptr, c.weighted);
        if (weight) { EXPECT_EQ(weight->doubleValue(-1), 0.0); }
        EXPECT_EQ(logged_[0].info->size(), c.weighted ? 3u : 2u);
    }
    logged_.clear();
    task->postNotification(VLTaskWillRun);
    EXPECT_TRUE(logged_.empty()) << "only the five life-cycle notifications are logged";
}

// A low-impact task that runs more often than hourly leaves no run or
// finish entries; its messages are logged. Hourly, or not low-impact: logged.
TEST_F(AgentEventLogEntries, FrequentLowImpactRunsAreLeftOut)
{
    struct Case {
        double interval;
        bool lowImpact;
        bool logged;
    };
    for (const Case c : {Case{60, true, false}, Case{3599, true, false}, Case{3600, true, true},
                         Case{60, false, true}}) {
        SCOPED_TRACE(testing::Message() << c.interval << " " << c.lowImpact);
        auto task = VLTask::create<IntervalTask>(agent_test::drive("sds"));
        task->interval = c.interval;
        task->lowImpact = c.lowImpact;
        logged_.clear();
        task->postNotification(VLTaskDidRun);
        task->postNotification(VLTaskDidFinish);
        EXPECT_EQ(logged_.size(), c.logged ? 2u : 0u);
        logged_.clear();
        task->postMessage("Fragmented by 12 %.", 3, ns::Dict{{"VLTaskMessageSystemHealthWeight", 0.25}});
        ASSERT_EQ(logged_.size(), 1u) << "messages are always logged";
        EXPECT_EQ(logged_[0].text, "Fragmented by 12 %.");
        EXPECT_EQ(logged_[0].level, 3);
        ASSERT_TRUE(logged_[0].info);
        EXPECT_EQ(logged_[0].info->get("VLTaskMessageSystemHealthWeight").doubleValue(-1), 0.25);
        EXPECT_EQ(logged_[0].info->string("type"), "VLAgentFragStatusTask");
    }
}

// A hidden step that an agent task runs on its behalf (the signature
// update inside the agent's update task) leaves no entries of its own: the
// run is logged once, as the agent's task.
TEST_F(AgentEventLogEntries, AHiddenStepsRunsAreNotLoggedAgain)
{
    auto media = agent_test::drive("sdt");
    auto step = VLTask::create<agent_test::MessageTask>(media);
    step->setSupportTask(true);
    for (const char* notification : {VLTaskDidRun, VLTaskDidFinish, VLTaskDidTerminate}) {
        SCOPED_TRACE(notification);
        logged_.clear();
        step->postNotification(notification);
        EXPECT_TRUE(logged_.empty());
    }
    step->postMessage("Something to say.", 3, ns::Dict{});
    EXPECT_EQ(logged_.size(), 1u) << "its messages are still logged";
}

// A low-impact task that is not scheduled is logged; a message without
// task has no info; synthesised messages are never logged.
TEST_F(AgentEventLogEntries, MessagesWithoutTaskAndSynthesisedOnes)
{
    ns::NotificationCenter::defaultCenter().post(
        VLTaskMessageNotification, ns::Dict{{"VLTaskMessage", "A newer release is out."}, {"VLTaskMessageLevel", 2}});
    ASSERT_EQ(logged_.size(), 1u);
    EXPECT_EQ(logged_[0].text, "A newer release is out.");
    EXPECT_FALSE(logged_[0].info);

    auto task = VLTask::create<agent_test::MessageTask>(agent_test::drive("sdt"));
    task->mockLevel_ = 4;
    task->mockError();
    task->postMessage("replayed", 4, ns::Dict{{"VLTaskMessageSynthesized", "other"}});
    EXPECT_EQ(logged_.size(), 1u) << "no synthesised message is logged";

    task->postMessage("Without weight", 4);
    ASSERT_EQ(logged_.size(), 2u);
    ASSERT_TRUE(logged_[1].info);
    EXPECT_EQ(logged_[1].info->size(), 2u);
    EXPECT_FALSE(logged_[1].info->find("VLTaskMessageSystemHealthWeight"));

    auto pathTask = VLTask::create<agent_test::MessageTask>();
    pathTask->postMessage("No drive", 3);
    ASSERT_EQ(logged_.size(), 3u);
    EXPECT_FALSE(logged_[2].info) << "a task without a drive gives no info";
}

// The entries reach a real event log, whose saved file Python's plistlib
// reads back: the message, its level and its info; the mock one is absent.
TEST(AgentEventLogFile, EntriesAreSavedWithTheirInfo)
{
    velmora_test::ScratchDefaults defaults("agent-log-file");
    velmora_test::ScratchDir dir("agent-log-file");
    vigilor::VLEventLog::Options options;
    options.folder = dir.file("EventLog");
    options.startTimer = false;
    options.purge = false;
    auto log = vigilor::VLEventLog::create(options);
    VLAgentLogNotificationController controller(VLAgentLogNotificationController::sinkForLog(log));
    auto task = VLTask::create<agent_test::MessageTask>(agent_test::drive("sdu"));
    task->mockLevel_ = 4;
    task->mockError();
    task->postMessage("12 bad blocks on sdu.", 4, ns::Dict{{"VLTaskMessageSystemHealthWeight", 0.5}});
    ASSERT_TRUE(log->save(true));
    const auto r = velmora_test::run_command(
        dir, "/usr/bin/python3 -c \"import glob,plistlib,sys\n"
             "for n in sorted(glob.glob(sys.argv[1] + '/*.plist')):\n"
             "  for e in plistlib.load(open(n,'rb'), fmt=plistlib.FMT_BINARY):\n"
             "    i = e.get('VLEventLogInfo', {})\n"
             "    print(e['VLEventLogMessage'], e['VLEventLogLevel'], i.get('type'), i.get('VLTaskMessageSystemHealthWeight'), "
             "i.get('objectID') == sys.argv[2])\" " +
                 options.folder + " " + task->media()->persistentID());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "12 bad blocks on sdu. 4 VLAgentScanTask 0.5 True\n");
}

} // namespace
