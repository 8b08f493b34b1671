// The agent's analytics bridge against a loopback server that records every
// post: with the agent's registered defaults nothing is sent at all, its
// tasks' events after the user opted in (the copied "AAEnabled"), and the
// tool pages' notifications, which the agent has none of, send nothing.
#include "agent/agent_analytics.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/agent_defaults.h"
#include "appframework/application.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/user_defaults.h"
#include "platform/net/tests/support/loopback_http_server.h"
#include "tasks/operations/operation_support.h"
#include "tasks/task.h"
#include "testing/scratch_dir.h"
#include "testing/text_log_capture.h"

namespace {

using json = nlohmann::json;
using velmora::VLAnalyticsController;
using velmora_test::LoopbackHttpServer;

class ScheduledTask : public VLTask {
public:
    std::string toolID() const override { return "verify"; }

protected:
    friend class VLTask;
    explicit ScheduledTask(std::vector<std::string> paths) : VLTask(std::move(paths)) {}
};

class AgentAnalytics : public ::testing::Test {
protected:
    void SetUp() override
    {
        KT::log::set_logger(log);
        KT::log::set_level(4);
        // The agent's settings as its start registers them.
        vigilor::VLRegisterAgentDefaults(domains, "1.0");
        auto environment = vigilor::VLAgentAnalyticsEnvironment(domains.agent);
        environment.options.host = "127.0.0.1:" + std::to_string(server.port());
        environment.options.scheme = "http";
        environment.options.clock.obtain_reference = [] {};
        controller = VLAnalyticsController::create(std::move(environment));
    }
    void TearDown() override
    {
        controller.reset();
        // The registration pointed the operations at the agent's settings.
        VLSetOperationDefaults(nullptr);
        KT::log::remove_logger();
    }

    void post(const char* name, const std::shared_ptr<VLTask>& task)
    {
        ns::NotificationCenter::defaultCenter().post(name, task);
    }

    std::vector<std::string> postedNames()
    {
        std::vector<std::pair<int, std::string>> indexed;
        for (const auto& request : server.requests()) {
            const std::string& body = request.body;
            std::size_t at = body.find("name=\"properties\"");
            EXPECT_NE(at, std::string::npos) << body;
            if (at == std::string::npos) continue;
            at = body.find("\r\n\r\n", at) + 4;
            const json doc = json::parse(body.substr(at, body.find("\r\n--", at) - at));
            indexed.emplace_back(doc.value("event_index", -1), doc.value("event_name", std::string()));
        }
        std::sort(indexed.begin(), indexed.end());
        std::vector<std::string> names;
        for (const auto& [index, name] : indexed) names.push_back(name);
        return names;
    }

    LoopbackHttpServer server{[](const LoopbackHttpServer::Request&, LoopbackHttpServer::Connection& c) {
        c.reply(200, R"({"success":true})", {});
    }};
    velmora_test::ScratchDir dir{"agent-analytics"};
    vigilor::AgentDomains domains = vigilor::AgentDomains::inFolder(dir.path());
    std::shared_ptr<velmora_test::TextLogCapture> log = std::make_shared<velmora_test::TextLogCapture>();
    std::shared_ptr<VLAnalyticsController> controller;
};

TEST_F(AgentAnalytics, NothingIsSentBeforeTheUserOptsInThenTheTasksEventsAre)
{
    ASSERT_EQ(domains.agent->objectForKey(KT::Analytics::kEnabledDefaultsKey).boolean(), false)
        << "registered off";
    auto task = VLTask::create<ScheduledTask>(std::vector<std::string>{"/home/ann/a", "/home/ann/b"});
    post(VLTaskDidRun, task);
    post(VLTaskDidFinish, task);
    VLTask::postAnalyticsEvent("task_run", "verify", {});

    // The settings synchronisation copies the user's yes.
    domains.agent->setObject(KT::Analytics::kEnabledDefaultsKey, true);
    post(VLTaskDidSuspend, task);
    post(VLTaskDidResume, task);
    post(VLTaskDidFinish, task);
    // A tool page's notification is the main application's: nothing here.
    ns::NotificationCenter::defaultCenter().post(velmora::VLAnalyticsToolDidFinish,
                                                 ns::Dict{{"toolID", "verify"}, {"item", "/home/ann/a"}});
    ns::NotificationCenter::defaultCenter().post(NSApplicationWillTerminateNotification);
    ASSERT_TRUE(server.waitForHandled(5));
    EXPECT_EQ(postedNames(),
              (std::vector<std::string>{"analytics_enabled", "task_stop", "task_run", "task_stop", "quit"}));
    for (const auto& request : server.requests()) EXPECT_EQ(request.body.find("/home/ann"), std::string::npos);
}

TEST_F(AgentAnalytics, OptingOutStopsTheTasksEvents)
{
    domains.agent->setObject(KT::Analytics::kEnabledDefaultsKey, true);
    auto task = VLTask::create<ScheduledTask>(std::vector<std::string>{"/srv/x"});
    post(VLTaskDidRun, task);
    ASSERT_TRUE(server.waitForHandled(2));
    domains.agent->setObject(KT::Analytics::kEnabledDefaultsKey, false);
    post(VLTaskDidFinish, task);
    ns::NotificationCenter::defaultCenter().post(NSApplicationWillTerminateNotification);
    // A marker after opting in again: a post of the opted-out phase would
    // have been handled before it.
    domains.agent->setObject(KT::Analytics::kEnabledDefaultsKey, true);
    controller->addEventToClient("marker", {});
    ASSERT_TRUE(server.waitForHandled(4));
    EXPECT_EQ(postedNames(), (std::vector<std::string>{"analytics_enabled", "task_run", "analytics_enabled", "marker"}));
}

} // namespace
