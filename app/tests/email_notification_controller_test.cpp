// Result mails of tool runs: who gets them and when (recipients, the idle
// rule, cancelled runs), what they say (subject, body, footer), and what
// becomes of failures; the delivery runs against a real SMTP server on the
// loopback address (python3-aiosmtpd with STARTTLS and a certificate made
// here), and the messages are read back with Python's email parser.
#include "app/email_notification_controller.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/tool_operation_notifications.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "platform/net/url_session.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"
#include "testing/smtp_test_server.h"

namespace {

using namespace std::chrono_literals;
using velmora::VLEmailNotificationController;
using velmora::VLMailOutcome;

// One submission the controller asked for.
struct Submitted {
    ns::MailServer server;
    ns::MailMessage message;
};

class EmailAlerts : public ::testing::Test {
protected:
    void SetUp() override
    {
        defaults = ns::UserDefaults::create("com.kestrunelabs.Velmora2", dir.path());
        defaults->setObject("EmailServer", "127.0.0.1");
        defaults->setObject("EmailPort", 587);
        defaults->setObject("EmailUser", "me@example.org");
        defaults->setObject("monitorSystemIdlePeriod", 0);
    }

    // A controller whose idle time, password and submissions are the
    // test's; submit null: every mail is recorded and accepted.
    std::shared_ptr<VLEmailNotificationController> make(
        std::function<ns::MailResult(const ns::MailServer&, const ns::MailMessage&)> submit = nullptr)
    {
        VLEmailNotificationController::Environment e;
        e.defaults = defaults;
        e.hasSystemBeenIdleFor = [this](double seconds) {
            asked.push_back(seconds);
            return idleSeconds >= seconds;
        };
        e.password = [](const ns::MailServer&) { return std::optional<std::string>("pass word"); };
        e.submit = submit ? submit : [this](const ns::MailServer& s, const ns::MailMessage& m) {
            std::lock_guard lock(mutex);
            submitted.push_back({s, m});
            return ns::MailResult{true, 250, {}};
        };
        e.reportFailure = [this](const std::string& title, const std::string& text) {
            reports.push_back(title + ": " + text);
        };
        e.hostName = "testhost";
        e.systemName = "Debian GNU/Linux 12 (bookworm)";
        e.applicationDescription = "Velmora (x86_64) 5.0/5.0/1";
        return VLEmailNotificationController::create(std::move(e));
    }

    std::vector<Submitted> submissions()
    {
        std::lock_guard lock(mutex);
        return submitted;
    }

    // Posts a tool page's end as the pages do and waits for the mails.
    void toolFinished(ns::Dict info) const
    {
        ns::NotificationCenter::defaultCenter().post(VLToolOperationDidFinishNotification, std::move(info));
    }

    bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
    {
        return velmora_test::runLoopUntil(*ns::RunLoop::main(), condition, limit);
    }

    velmora_test::ScratchDir dir{"email-alerts"};
    std::shared_ptr<ns::UserDefaults> defaults;
    double idleSeconds = 0;
    std::vector<double> asked;
    std::mutex mutex;
    std::vector<Submitted> submitted;
    std::vector<std::string> reports;
};

const char* const kFooter = "\n\ntesthost\nDebian GNU/Linux 12 (bookworm)\nVelmora (x86_64) 5.0/5.0/1";

// A finished run goes to every "EmailTo" recipient in order, one message
// each, the addresses trimmed of spaces and tabs, with the tool's name in
// the subject and the item and message in the body before the footer; the
// server, port, user and password are the settings'.
TEST_F(EmailAlerts, AFinishedRunIsMailedToEachRecipient)
{
    defaults->setObject("EmailTo", ns::Array{"a@example.org", " \tb@example.net  "});
    auto controller = make();
    toolFinished(ns::Dict{{"cancelled", false}, {"operation", "Verify"}, {"item", "/home/u/Data"},
                          {"message", "No problems were found."}});
    ASSERT_TRUE(runUntil([&] { return submissions().size() == 2; }));
    const auto s = submissions();
    EXPECT_EQ(s[0].message.to, "a@example.org");
    EXPECT_EQ(s[1].message.to, "b@example.net");
    for (const auto& one : s) {
        EXPECT_EQ(one.message.subject, "Velmora: Verify");
        EXPECT_EQ(one.message.body, std::string("Verify finished on \"/home/u/Data\"\nNo problems were found.") + kFooter);
        EXPECT_EQ(one.message.from, "me@example.org");
        EXPECT_EQ(one.server.host, "127.0.0.1");
        EXPECT_EQ(one.server.port, 587);
        EXPECT_FALSE(one.server.implicitTLS);
        EXPECT_EQ(one.server.password, "pass word");
    }
    EXPECT_TRUE(reports.empty());
}

// Nothing is mailed for a cancelled run, without recipients, or while the
// user was active more recently than the idle period; a period of 0 or
// less mails at once without asking.
TEST_F(EmailAlerts, WhoGetsMailAndWhen)
{
    struct Case {
        const char* name;
        ns::Array recipients;
        std::int64_t period;
        double idle;
        bool cancelled;
        std::size_t mails;
        bool asksIdle;
    };
    const Case cases[] = {
        {"idle long enough", {"a@example.org"}, 309, 400, false, 1, true},
        {"active a minute ago", {"a@example.org"}, 309, 60, false, 0, true},
        {"period 0", {"a@example.org"}, 0, 0, false, 1, false},
        {"negative period", {"a@example.org"}, -5, 0, false, 1, false},
        {"cancelled run", {"a@example.org"}, 0, 0, true, 0, false},
        {"no recipients", {}, 0, 0, false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults->setObject("EmailTo", c.recipients);
        defaults->setObject("monitorSystemIdlePeriod", c.period);
        idleSeconds = c.idle;
        asked.clear();
        {
            std::lock_guard lock(mutex);
            submitted.clear();
        }
        auto controller = make();
        toolFinished(ns::Dict{{"cancelled", c.cancelled}, {"operation", "Erase"}, {"message", "m"}});
        velmora_test::runLoopFor(*ns::RunLoop::main(), 150ms);
        EXPECT_EQ(submissions().size(), c.mails);
        if (c.asksIdle) {
            EXPECT_EQ(asked, std::vector<double>{static_cast<double>(c.period)});
        } else if (!c.cancelled && !c.recipients.empty()) {
            EXPECT_TRUE(asked.empty());
        }
    }
}

// The test mail goes to the given addresses whatever "EmailTo" and the
// idle time say, with the footer trimmed as its body, and its outcome
// reaches the caller.
TEST_F(EmailAlerts, TheTestMailGoesToTheGivenAddressesAndReportsBack)
{
    defaults->setObject("monitorSystemIdlePeriod", 309);
    idleSeconds = 0;
    auto controller = make();
    std::vector<VLMailOutcome> outcomes;
    bool done = false;
    controller->sendTestEmailTo({"t@example.org"}, [&](const std::vector<VLMailOutcome>& o) {
        outcomes = o;
        done = true;
    });
    ASSERT_TRUE(runUntil([&] { return done; }));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].result.sent);
    const auto s = submissions();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].message.to, "t@example.org");
    EXPECT_EQ(s[0].message.subject, "Velmora Test");
    EXPECT_EQ(s[0].message.body, std::string(kFooter).substr(2));
    EXPECT_TRUE(asked.empty());
}

// An address that is not one plain address (a line break is kept by the
// trimming) is refused without contacting the server; the other recipients
// still get theirs; a failed result mail is reported once and the test
// mail's failure goes back to its caller only.
TEST_F(EmailAlerts, FailuresAreReportedOnceAndNeverInSilence)
{
    defaults->setObject("EmailTo", ns::Array{"a@example.org\n", "b@example.org", "c@example.org"});
    auto controller = make([this](const ns::MailServer& s, const ns::MailMessage& m) {
        std::lock_guard lock(mutex);
        submitted.push_back({s, m});
        if (m.to == "c@example.org") return ns::MailResult{false, 550, "The mail server answered: 550 no such user"};
        return ns::MailResult{true, 250, {}};
    });
    controller->sendEmailWithSubject("Repair", "body");
    ASSERT_TRUE(runUntil([&] { return !reports.empty(); }));
    velmora_test::runLoopFor(*ns::RunLoop::main(), 100ms);
    const auto s = submissions();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].message.to, "b@example.org");
    EXPECT_EQ(s[1].message.to, "c@example.org");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "The e-mail alert could not be sent: The address is not valid.");

    reports.clear();
    bool done = false;
    std::vector<VLMailOutcome> outcomes;
    controller->sendTestEmailTo({"c@example.org"}, [&](const std::vector<VLMailOutcome>& o) {
        outcomes = o;
        done = true;
    });
    ASSERT_TRUE(runUntil([&] { return done; }));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].result.sent);
    EXPECT_EQ(outcomes[0].result.detail, "The mail server answered: 550 no such user");
    EXPECT_TRUE(reports.empty());
}

// Without a server e-mail alerts are off and the settings say why; the
// security follows the setting, else the port (465: implicit TLS).
TEST_F(EmailAlerts, TheServerComesFromTheSettings)
{
    auto controller = make();
    struct Case {
        const char* host;
        std::int64_t port;
        const char* security;
        bool usable;
        int expectedPort;
        bool implicitTLS;
    };
    const Case cases[] = {
        {"", 587, "", false, 0, false},
        {"smtp.example.org/x", 587, "", false, 0, false},
        {" smtp.example.org ", 0, "", true, 587, false},
        {"smtp.example.org", 465, "", true, 465, true},
        {"smtp.example.org", 2525, "tls", true, 2525, true},
        {"smtp.example.org", 465, "starttls", true, 465, false},
        {"smtp.example.org", 0, "tls", true, 465, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + std::string(":") + std::to_string(c.port) + " " + c.security);
        defaults->setObject("EmailServer", c.host);
        defaults->setObject("EmailPort", c.port);
        defaults->setObject("EmailSecurity", c.security);
        std::string why;
        const auto server = controller->emailServer(&why);
        ASSERT_EQ(server.has_value(), c.usable) << why;
        if (!server) {
            EXPECT_NE(why.find("e-mail alerts are off"), std::string::npos) << why;
            continue;
        }
        EXPECT_EQ(server->host, "smtp.example.org");
        EXPECT_EQ(server->port, c.expectedPort);
        EXPECT_EQ(server->implicitTLS, c.implicitTLS);
    }
    defaults->setObject("EmailServer", "");
    defaults->setObject("EmailTo", ns::Array{"a@example.org"});
    controller->sendEmailWithSubject("Verify", "body");
    velmora_test::runLoopFor(*ns::RunLoop::main(), 100ms);
    EXPECT_TRUE(submissions().empty());
    EXPECT_TRUE(reports.empty()) << "alerts that are off are not failures";
}

// The whole way to a real server: two recipients get two messages whose
// subject, body and footer Python's email parser reads back as sent.
TEST_F(EmailAlerts, TwoRecipientsGetTwoMessagesFromARealServer)
{
    velmora_test::TestCertificate certificate;
    ASSERT_TRUE(ns::setURLSessionAdditionalCAFile(certificate.caFile(dir.path())));
    velmora_test::SmtpTestServer server(dir, "starttls", &certificate, {"--login", "me@example.org:pass word"});
    if (!server.ready()) GTEST_SKIP() << server.why();
    defaults->setObject("EmailPort", server.port());
    defaults->setObject("EmailTo", ns::Array{"a@example.org", "  b@example.net"});
    auto controller = make(&ns::submitMail);
    toolFinished(ns::Dict{{"cancelled", false}, {"operation", "Verify"}, {"item", "/srv/data"}, {"message", "Fine."}});
    runUntil([&] { return server.messages().size() >= 2 || !reports.empty(); });
    const auto mails = server.messages();
    ns::setURLSessionAdditionalCAFile("");
    EXPECT_TRUE(reports.empty()) << reports[0];
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"a@example.org"});
    EXPECT_EQ(mails[1].recipients, std::vector<std::string>{"b@example.net"});
    for (std::size_t i = 0; i < mails.size(); ++i) {
        velmora_test::writeFile(dir.file("m.eml"), mails[i].raw);
        const auto r = velmora_test::run_command(
            dir, "/usr/bin/python3 -c \"import sys; from email import message_from_bytes, policy; "
                 "m = message_from_bytes(open(sys.argv[1], 'rb').read(), policy=policy.default); "
                 "sys.stdout.write(m['Subject'] + '|' + m['To'] + '|' + m.get_content().replace(chr(13), ''))\" " +
                     dir.file("m.eml"));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("Velmora: Verify|") + (i == 0 ? "a@example.org" : "b@example.net") +
                             "|Verify finished on \"/srv/data\"\nFine." + kFooter);
    }
}

} // namespace
