// The agent's e-mails the whole way to a mail submission server of the
// test's own (python3-aiosmtpd with STARTTLS and a certificate the test
// trusts): the message parsed back by Python's email module, a task text
// that tries to add a header, and a server without TLS, to which nothing
// goes in clear and whose refusal is reported.
#include "agent/agent_email_notifications.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/agent_alert_notification_controller.h"
#include "agent/tests/agent_task_message_support.h"
#include "app/email_notification_controller.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "platform/net/mail_submission.h"
#include "platform/net/url_session.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"
#include "testing/smtp_test_server.h"

namespace {

using namespace std::chrono_literals;

class AgentEmailToAServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        defaults_ = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", dir_.path());
        defaults_->setObject("EmailServer", "127.0.0.1");
        defaults_->setObject("EmailUser", "me@example.org");
        defaults_->setObject("EmailSecurity", "starttls");
        defaults_->setObject("monitorSystemIdlePeriod", 0);
        defaults_->setObject("EmailTo", ns::Array{"admin@example.org"});
    }

    void start()
    {
        velmora::VLEmailNotificationController::Environment sender;
        sender.defaults = defaults_;
        sender.password = [](const ns::MailServer&) { return std::optional<std::string>("pass word"); };
        sender.submit = &ns::submitMail;
        sender.reportFailure = [](const std::string&, const std::string&) {};
        sender.hostName = "testhost";
        sender.systemName = "Debian";
        sender.applicationDescription = "Vigilor";
        VLEmailNotificationController::Environment env;
        env.sender = velmora::VLEmailNotificationController::create(std::move(sender));
        env.reportFailure = [this](const std::string& s, const std::string& d) { failures_.push_back(s + ": " + d); };
        env.title = [this](const VLTask* t, int level) { return titles_.suggestedTitleForTask(t, level); };
        mail_ = std::make_unique<VLEmailNotificationController>(env);
    }

    // Subject, the recipients of the To header, whether a Bcc or Cc header
    // is there, and the body, as Python's email module reads the message.
    std::string parse(const std::string& raw)
    {
        velmora_test::writeFile(dir_.file("m.eml"), raw);
        const auto r = velmora_test::run_command(
            dir_, "/usr/bin/python3 -c \"import sys; from email import message_from_bytes, policy; "
                  "m = message_from_bytes(open(sys.argv[1], 'rb').read(), policy=policy.default); "
                  "sys.stdout.write(m['Subject'] + '|' + m['To'] + '|' + str(m['Bcc'] is not None or m['Cc'] is not "
                  "None) + '|' + m.get_content().replace(chr(13), ''))\" " +
                      dir_.file("m.eml"));
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    using VLEmailNotificationController = vigilor::VLEmailNotificationController;
    velmora_test::ScratchDir dir_{"agent-email"};
    std::shared_ptr<ns::UserDefaults> defaults_;
    vigilor::VLAgentAlertNotificationController titles_{[] {
        vigilor::VLAgentAlertNotificationController::Environment e;
        e.presentAlert = [](auto&&...) {};
        return e;
    }()};
    std::unique_ptr<VLEmailNotificationController> mail_;
    std::vector<std::string> failures_;
};

// A warning is mailed with the agent's title; a class name that carries a
// line break and a header adds no header; a benign message is not sent.
TEST_F(AgentEmailToAServer, WarningsArriveAndTaskTextsAddNoHeader)
{
    velmora_test::TestCertificate certificate;
    ASSERT_TRUE(ns::setURLSessionAdditionalCAFile(certificate.caFile(dir_.path())));
    velmora_test::SmtpTestServer server(dir_, "starttls", &certificate, {"--login", "me@example.org:pass word"});
    if (!server.ready()) GTEST_SKIP() << server.why();
    defaults_->setObject("EmailPort", server.port());
    start();

    auto task = VLTask::create<agent_test::MessageTask>(agent_test::drive("sdv"));
    task->postMessage("Benign", 3, ns::Dict{{"VLTaskMessageSystemHealthWeight", 0.0}});
    task->postMessage("4 bad blocks on sdv.", 3);
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(),
                                           [&] { return server.messages().size() >= 1 || !failures_.empty(); }, 10s));
    task->classTitle_ = "Check\r\nBcc: thief@example.net";
    task->postMessage("Second\r\nCc: thief@example.net", 4);
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(),
                                           [&] { return server.messages().size() >= 2 || !failures_.empty(); }, 10s));
    velmora_test::runLoopFor(*ns::RunLoop::main(), 300ms);
    const auto mails = server.messages();
    ns::setURLSessionAdditionalCAFile("");
    ASSERT_TRUE(failures_.empty()) << failures_[0];
    ASSERT_EQ(mails.size(), 2u) << "the benign message is not mailed";
    EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"admin@example.org"});
    EXPECT_EQ(parse(mails[0].raw), "Velmora: Vigilor Physical Check|admin@example.org|False|4 bad blocks on sdv."
                                   "\n\ntesthost\nDebian\nVigilor");
    EXPECT_EQ(mails[1].recipients, std::vector<std::string>{"admin@example.org"}) << "no extra recipient";
    const std::string second = parse(mails[1].raw);
    EXPECT_EQ(second.substr(0, second.find('|')), "Velmora: Vigilor Drive Integrity Warning");
    EXPECT_NE(second.find("|admin@example.org|False|"), std::string::npos) << second;
}

// A server that offers no TLS gets nothing; the failure is reported.
TEST_F(AgentEmailToAServer, AServerWithoutTLSIsReportedAndGetsNothing)
{
    velmora_test::SmtpTestServer server(dir_, "plain", nullptr);
    if (!server.ready()) GTEST_SKIP() << server.why();
    defaults_->setObject("EmailPort", server.port());
    start();
    auto task = VLTask::create<agent_test::MessageTask>(agent_test::drive("sdv"));
    task->postMessage("The drive is failing.", 4);
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return !failures_.empty(); }, 10s));
    EXPECT_EQ(failures_[0].substr(0, failures_[0].find(':')), "Vigilor Drive Integrity Warning");
    EXPECT_TRUE(server.messages().empty());
}

} // namespace
