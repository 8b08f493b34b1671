// The agent's e-mail rule: which task messages are mailed and with what
// subject, the hourly limit with its summary on an injected clock, and a
// failed submission reported.
#include "agent/agent_email_notifications.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "agent/agent_alert_notification_controller.h"
#include "agent/tests/agent_task_message_support.h"

namespace {

using vigilor::VLEmailNotificationController;
using Clock = std::chrono::steady_clock;

struct SentMail {
    std::string subject, body;
};

class AgentEmail : public ::testing::Test {
protected:
    void SetUp() override
    {
        VLEmailNotificationController::Environment env;
        env.send = [this](const std::string& s, const std::string& b, std::function<void(bool, const std::string&)> d) {
            mails_.push_back({s, b});
            d(accept_, accept_ ? "" : "535 authentication failed");
        };
        env.now = [this] { return now_; };
        env.after = [this](std::chrono::milliseconds delay, std::function<void()> block) {
            timers_.push_back({now_ + delay, std::move(block)});
        };
        env.reportFailure = [this](const std::string& s, const std::string& d) { failures_.push_back(s + ": " + d); };
        // The agent's own title rule, from its alert controller.
        env.title = [this](const VLTask* t, int level) { return titles_.suggestedTitleForTask(t, level); };
        mail_ = std::make_unique<VLEmailNotificationController>(env);
        task_ = VLTask::create<agent_test::MessageTask>(agent_test::drive("sdm"));
    }

    // Moves the clock on, running the timers that come due.
    void advance(std::chrono::seconds span)
    {
        now_ += span;
        for (bool ran = true; ran;) {
            ran = false;
            for (auto it = timers_.begin(); it != timers_.end(); ++it)
                if (it->first <= now_) {
                    auto block = std::move(it->second);
                    timers_.erase(it);
                    block();
                    ran = true;
                    break;
                }
        }
    }

    vigilor::VLAgentAlertNotificationController::Environment quiet()
    {
        vigilor::VLAgentAlertNotificationController::Environment e;
        e.presentAlert = [](auto&&...) {};
        return e;
    }

    vigilor::VLAgentAlertNotificationController titles_{quiet()};
    std::unique_ptr<VLEmailNotificationController> mail_;
    std::shared_ptr<agent_test::MessageTask> task_;
    std::vector<SentMail> mails_;
    std::vector<std::string> failures_;
    std::vector<std::pair<Clock::time_point, std::function<void()>>> timers_;
    Clock::time_point now_ = Clock::time_point(std::chrono::hours(1000));
    bool accept_ = true;
};

TEST_F(AgentEmail, WhichMessagesAreMailed)
{
    struct Case {
        const char* name;
        ns::Dict info;
        bool mailed;
    };
    const std::vector<Case> cases = {
        {"information", {{"VLTaskMessageLevel", 2}, {"force", true}}, false},
        {"warning", {{"VLTaskMessageLevel", 3}}, true},
        {"error", {{"VLTaskMessageLevel", 4}}, true},
        {"warning of weight 0", {{"VLTaskMessageLevel", 3}, {"VLTaskMessageSystemHealthWeight", 0.0}}, false},
        {"warning of weight 0.0009", {{"VLTaskMessageLevel", 3}, {"VLTaskMessageSystemHealthWeight", 0.0009}}, false},
        {"warning of weight 0.001", {{"VLTaskMessageLevel", 3}, {"VLTaskMessageSystemHealthWeight", 0.001}}, true},
        {"mock error", {{"VLTaskMessageLevel", 4}, {"VLTaskMessageSynthesized", "mockVerify"}}, false},
        {"other synthesised error", {{"VLTaskMessageLevel", 4}, {"VLTaskMessageSynthesized", "x"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VLEmailNotificationController::shouldMail(c.info), c.mailed);
    }
}

// A warning without a weight goes out titled with the agent and the task's
// class, its text as the body; an error with the drive warning.
TEST_F(AgentEmail, SubjectAndBodyFromTheMessage)
{
    task_->postMessage("2 bad blocks on sdm", 3);
    task_->postMessage("Benign", 3, ns::Dict{{"VLTaskMessageSystemHealthWeight", 0.0}});
    task_->postMessage("Failing", 10);
    ASSERT_EQ(mails_.size(), 2u);
    EXPECT_EQ(mails_[0].subject, "Vigilor Physical Check");
    EXPECT_EQ(mails_[0].body, "2 bad blocks on sdm");
    EXPECT_EQ(mails_[1].subject, "Vigilor Drive Integrity Warning");
    EXPECT_TRUE(failures_.empty());
}

// Ten mails an hour; the rest are counted into one summary, sent once the
// oldest mail's hour is over; later mails wait behind it.
TEST_F(AgentEmail, TheHourlyLimitFoldsTheRestIntoASummary)
{
    for (int i = 0; i < 14; ++i) {
        task_->postMessage("message " + std::to_string(i), 3);
        advance(std::chrono::seconds(60));
    }
    ASSERT_EQ(mails_.size(), 10u);
    EXPECT_EQ(mail_->heldCount(), 4u);
    EXPECT_EQ(mails_[9].body, "message 9");
    // The first mail went at 0 s, so the summary may go at 3600 s.
    advance(std::chrono::seconds(3600 - 14 * 60 - 1));
    EXPECT_EQ(mails_.size(), 10u);
    advance(std::chrono::seconds(1));
    ASSERT_EQ(mails_.size(), 11u);
    EXPECT_EQ(mails_[10].subject, "Vigilor: 4 more messages");
    EXPECT_NE(mails_[10].body.find("4 more messages"), std::string::npos);
    EXPECT_EQ(mail_->heldCount(), 0u);
    // The hour now holds mails 1 to 9 and the summary: full for 60 s more.
    task_->postMessage("after", 3);
    EXPECT_EQ(mails_.size(), 11u);
    advance(std::chrono::seconds(60));
    ASSERT_EQ(mails_.size(), 12u);
    EXPECT_EQ(mails_[11].subject, "Vigilor: 1 more messages");
}

TEST_F(AgentEmail, AFailedSubmissionIsReported)
{
    accept_ = false;
    task_->postMessage("Failing", 4);
    ASSERT_EQ(mails_.size(), 1u);
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0], "Vigilor Drive Integrity Warning: 535 authentication failed");
}

} // namespace
