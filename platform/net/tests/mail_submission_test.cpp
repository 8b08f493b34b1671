// Mail submission against a real SMTP server on the loopback address
// (python3-aiosmtpd) with a certificate made here; what arrived is read
// back with Python's email parser, an independent reader of the message.
#include "platform/net/mail_submission.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

#include "platform/net/url_session.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "testing/smtp_test_server.h"

namespace {

using velmora_test::ScratchDir;
using velmora_test::SmtpTestServer;

// The headers (name: decoded value, one a line, in order) and the decoded
// body of a message, as Python's email package reads them.
struct Parsed {
    std::string headers;
    std::string body;
    std::string contentType;
};

Parsed parse(const ScratchDir& dir, const std::string& raw)
{
    velmora_test::writeFile(dir.file("mail.eml"), raw);
    velmora_test::writeFile(dir.file("parse.py"),
                            "import sys\n"
                            "from email import message_from_bytes, policy\n"
                            "m = message_from_bytes(open(sys.argv[1], 'rb').read(), policy=policy.default)\n"
                            "open(sys.argv[2], 'w').write(''.join('%s: %s\\n' % (k, v) for k, v in m.items()))\n"
                            "open(sys.argv[3], 'w').write(m.get_content().replace('\\r\\n', '\\n'))\n"
                            "open(sys.argv[4], 'w').write(m.get_content_type() + ';' + str(m.get_content_charset()))\n");
    const auto r = velmora_test::run_command(dir, "/usr/bin/python3 " + dir.file("parse.py") + " " + dir.file("mail.eml") +
                                                      " " + dir.file("h") + " " + dir.file("b") + " " + dir.file("t"));
    EXPECT_EQ(r.status, 0) << r.err;
    return {velmora_test::readFile(dir.file("h")), velmora_test::readFile(dir.file("b")),
            velmora_test::readFile(dir.file("t"))};
}

class MailSubmission : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ns::setURLSessionAdditionalCAFile(certificate_.caFile(dir_.path()))); }
    void TearDown() override { ns::setURLSessionAdditionalCAFile(""); }

    ns::MailServer serverAt(const SmtpTestServer& s, bool implicitTLS = false) const
    {
        return ns::MailServer{"127.0.0.1", s.port(), "me@example.org", "pass word", implicitTLS};
    }

    velmora_test::TestCertificate certificate_;
    ScratchDir dir_{"mail-submission"};
};

// Through STARTTLS with a login: the server gets one message for the one
// recipient, with the subject (encoded, it is not ASCII), the addresses and
// a plain-text UTF-8 body whose lines read back as they were given.
TEST_F(MailSubmission, AMessageArrivesThroughStartTLSWithItsHeadersAndBody)
{
    SmtpTestServer server(dir_, "starttls", &certificate_, {"--login", "me@example.org:pass word"});
    if (!server.ready()) GTEST_SKIP() << server.why();
    const std::string body = "Verify finished on \"Data\"\nThe volume is fine.\n\n.\nhost — ünïcode";
    const ns::MailResult r =
        ns::submitMail(serverAt(server), {"me@example.org", "you@example.net", "Velmora: Prüfung ✓", body});
    ASSERT_TRUE(r.sent) << r.detail;
    EXPECT_EQ(r.serverCode, 250);
    EXPECT_TRUE(r.detail.empty());
    const auto mails = server.messages(1);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"you@example.net"});
    const Parsed p = parse(dir_, mails[0].raw);
    EXPECT_NE(p.headers.find("Subject: Velmora: Prüfung ✓\n"), std::string::npos) << p.headers;
    EXPECT_NE(p.headers.find("From: me@example.org\n"), std::string::npos) << p.headers;
    EXPECT_NE(p.headers.find("To: you@example.net\n"), std::string::npos) << p.headers;
    EXPECT_NE(p.headers.find("Date: "), std::string::npos) << p.headers;
    EXPECT_EQ(p.contentType, "text/plain;utf-8");
    EXPECT_EQ(p.body, body);
}

// A subject that tries to start a header of its own stays one subject:
// no Bcc header arrives and no further recipient is added.
TEST_F(MailSubmission, LineBreaksInTheSubjectAddNoHeader)
{
    SmtpTestServer server(dir_, "starttls", &certificate_);
    if (!server.ready()) GTEST_SKIP() << server.why();
    ns::MailServer s = serverAt(server);
    s.user.clear();
    const ns::MailResult r =
        ns::submitMail(s, {"me@example.org", "you@example.net", "Report\r\nBcc: x@example.com\nX-Evil: 1", "b"});
    ASSERT_TRUE(r.sent) << r.detail;
    const auto mails = server.messages(1);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"you@example.net"});
    const Parsed p = parse(dir_, mails[0].raw);
    for (const char* name : {"Bcc:", "X-Evil:"}) {
        EXPECT_NE(p.headers.rfind(name, 0), 0u) << p.headers;
        EXPECT_EQ(p.headers.find(std::string("\n") + name), std::string::npos) << p.headers;
    }
    EXPECT_NE(p.headers.find("Subject: ReportBcc: x@example.comX-Evil: 1\n"), std::string::npos) << p.headers;
}

// Implicit TLS reaches the same server kind when the setting says so.
TEST_F(MailSubmission, ImplicitTLSDeliversToo)
{
    SmtpTestServer server(dir_, "implicit", &certificate_, {"--login", "me@example.org:pass word"});
    if (!server.ready()) GTEST_SKIP() << server.why();
    const ns::MailResult r = ns::submitMail(serverAt(server, true), {"me@example.org", "a@example.net", "S", "B"});
    ASSERT_TRUE(r.sent) << r.detail;
    EXPECT_EQ(server.messages(1).size(), 1u);
}

// Refusals: a server without TLS, a certificate nobody trusts, a wrong
// password and a refused recipient each fail with their reason, and the
// server keeps nothing.
TEST_F(MailSubmission, RefusalsAreReportedAndNothingIsDelivered)
{
    struct Case {
        const char* name;
        const char* mode;
        bool trusted;
        std::vector<std::string> serverOptions;
        std::string password;
        std::string expected; // part of the detail
    };
    const Case cases[] = {
        {"no TLS offered", "plain", true, {}, "pass word", "does not offer TLS"},
        {"untrusted certificate", "starttls", false, {}, "pass word", "certificate is not trusted"},
        {"wrong password", "starttls", true, {"--login", "me@example.org:pass word"}, "other", "refused the user"},
        {"refused recipient", "starttls", true, {"--refuse", "a@example.net"}, "pass word", "550"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpTestServer server(dir_, c.mode, &certificate_, c.serverOptions);
        if (!server.ready()) GTEST_SKIP() << server.why();
        ns::setURLSessionAdditionalCAFile(c.trusted ? certificate_.caFile(dir_.path()) : "");
        ns::MailServer s = serverAt(server);
        s.password = c.password;
        if (c.serverOptions.empty() || c.serverOptions[0] != "--login") s.user.clear();
        const ns::MailResult r = ns::submitMail(s, {"me@example.org", "a@example.net", "S", "B"});
        EXPECT_FALSE(r.sent);
        EXPECT_NE(r.detail.find(c.expected), std::string::npos) << r.detail;
        EXPECT_EQ(r.detail.find("pass word"), std::string::npos) << "the password must not show";
        EXPECT_TRUE(server.messages().empty());
    }
}

// A port where nothing listens: the failure says the server cannot be
// reached.
TEST_F(MailSubmission, AnUnreachableServerIsReported)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);
    ::close(fd); // bound, never listened: the port refuses connections
    const ns::MailResult r =
        ns::submitMail({"127.0.0.1", port, "", "", false}, {"me@example.org", "a@example.net", "S", "B"});
    EXPECT_FALSE(r.sent);
    EXPECT_NE(r.detail.find("cannot be reached"), std::string::npos) << r.detail;
}

// Addresses and hosts that could change what the session does are
// refused before any connection.
TEST(MailAddresses, OnlyOnePlainAddressIsAccepted)
{
    const std::map<std::string, bool> addresses = {
        {"a@example.org", true},
        {"first.last+tag@mail.example.co.uk", true},
        {"", false},
        {"a", false},
        {"@example.org", false},
        {"a@", false},
        {"a@b@example.org", false},
        {"a@example.org\r\nRCPT TO:<b@example.org>", false},
        {"a@example.org\n", false},
        {"a@example.org,b@example.org", false},
        {"a@example.org;b@example.org", false},
        {"A <a@example.org>", false},
        {"a b@example.org", false},
        {"a@example..org", false},
        {"a@.example.org", false},
        {"\"a\"@example.org", false},
        {"ü@example.org", false},
        {std::string(250, 'a') + "@b.org", false},
    };
    for (const auto& [address, ok] : addresses) EXPECT_EQ(ns::isPlainMailAddress(address), ok) << address;

    const std::map<std::string, bool> hosts = {
        {"smtp.example.org", true}, {"127.0.0.1", true},      {"mail-1.example", true},
        {"", false},                {"a/b", false},           {"a@b", false},
        {"host:25", false},         {"-x", false},            {"smtp.example.org\r\n", false},
        {"host?x=1", false},
    };
    for (const auto& [host, ok] : hosts) EXPECT_EQ(ns::isMailServerHost(host), ok) << host;

    const ns::MailResult r = ns::submitMail({"127.0.0.1", 25, "", "", false},
                                            {"me@example.org", "a@example.org\r\nDATA", "S", "B"});
    EXPECT_FALSE(r.sent);
    EXPECT_EQ(r.detail, "The address is not valid.");
}

// Header values: line breaks removed; ASCII as it is; anything else in
// encoded words that decode back to the text (Python's decoder).
TEST(MailHeaders, ValuesLoseLineBreaksAndAreEncodedWhenNotASCII)
{
    EXPECT_EQ(ns::mailHeaderValue("Velmora: Verify"), "Velmora: Verify");
    EXPECT_EQ(ns::mailHeaderValue("a\r\nb\nc\rd"), "abcd");
    const std::string long_ = "Prüfung " + std::string(60, 'x') + " ✓ ende";
    const std::string encoded = ns::mailHeaderValue(long_);
    EXPECT_EQ(encoded.rfind("=?UTF-8?B?", 0), 0u) << encoded;
    for (std::size_t at = 0; (at = encoded.find("\r\n", at)) != std::string::npos; at += 2)
        EXPECT_EQ(encoded.substr(at, 3), "\r\n ") << "a folded line goes on with a space";
    ScratchDir dir("mail-header");
    velmora_test::writeFile(dir.file("h"), encoded);
    const auto r = velmora_test::run_command(
        dir, "/usr/bin/python3 -c \"import sys, email.header as h; v = open(sys.argv[1]).read(); "
             "sys.stdout.write(str(h.make_header(h.decode_header(v))))\" " +
                 dir.file("h"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, long_);
}

} // namespace
