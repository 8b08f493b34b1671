// Support logs end to end: collected from fixture journals and crash
// reports, sent to an HTTPS server on the loopback, and the request taken
// apart by Python's email parser, the archive by an independent xar reader
// and bsdtar, and Info.xml by ElementTree; then every reply the service
// might give.
#include "uikit/support/support_log.h"

#include "base/http.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/run_loop.h"
#include "platform/net/tests/support/loopback_http_server.h"
#include "platform/net/url_session.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"
#include "uikit/support/support_utils.h"
#include "uikit/support/tests/journal_fixture.h"
#include "uikit/support/tests/xar_oracle.h"
#include "uikit/support/uploader.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>

namespace {

using velmora_test::LoopbackHttpServer;
using velmora_test::ScopedEnv;
using velmora_test::ScratchDir;
using Connection = LoopbackHttpServer::Connection;
using Request = LoopbackHttpServer::Request;

// What one submission told its two handlers, gathered by submit(). A finalPhase of 0 means that no
// end was reported, since the phases that end a submission start at KTSupportLogPhaseSent, which
// is 3.
struct Submission {
    std::vector<std::pair<std::optional<std::string>, int>> statuses;
    std::optional<ns::Error> error;
    std::string errorArchive;
    // Looked up inside the error handler, because by the time submit() returns the archive may
    // already have been removed or moved away.
    bool archiveExistedInErrorHandler = false;
    int finalPhase = 0;
};

// The request as Python's email parser sees it.
struct ParsedUpload {
    int status = -1;
    std::string report;
    // Keyed by the first word of each line the script printed, with the rest of the line as the
    // value. Python's booleans therefore read "True" and "False".
    std::map<std::string, std::string> facts;
};

// Writes the body and the script into dir, runs the script, and leaves the decoded file part in
// archiveOut, so that the archive readers work on what the server received and not on the client's
// copy. Callers check status first: after a parser defect the script exits with 1 before it has
// printed the facts or written the archive.
ParsedUpload parseUpload(const ScratchDir& dir, const Request& request, const std::string& archiveOut)
{
    const std::string body = dir.write("request.body", request.body);
    // The body alone does not name its boundary, so the script puts the request's Content-Type and
    // a blank line in front of it to make a whole message. It tests for 'content-type' in the part
    // itself, because asking the parser for the type would give a default where the header is
    // absent.
    const std::string script = dir.write("parse.py", R"PY(
import sys
from email import message_from_bytes, policy
body = open(sys.argv[1], 'rb').read()
ctype = sys.argv[2]
boundary = ctype.split('boundary=', 1)[1].encode()
msg = message_from_bytes(b'Content-Type: ' + ctype.encode() + b'\r\n\r\n' + body, policy=policy.HTTP)
if msg.defects or not msg.is_multipart():
    print('defects', msg.defects); sys.exit(1)
parts = list(msg.iter_parts())
print('parts', len(parts))
part = parts[0]
print('name', part.get_param('name', header='content-disposition'))
print('filename', part.get_param('filename', header='content-disposition'))
print('content-type', 'content-type' in part)
data = part.get_payload(decode=True)
open(sys.argv[3], 'wb').write(data)
print('closing', body.endswith(b'\r\n--' + boundary + b'--\r\n'))
print('opening', body.startswith(b'--' + boundary + b'\r\n'))
print('boundary-in-data', boundary in data)
)PY");
    // Standard error is merged in, so a Python traceback ends up in report, where a failed
    // assertion prints it.
    auto out = support_test::run("python3 " + velmora_test::shell_quote(script) + " " + velmora_test::shell_quote(body) +
                                 " " + velmora_test::shell_quote(request.header("Content-Type")) + " " +
                                 velmora_test::shell_quote(archiveOut) + " 2>&1");
    ParsedUpload parsed;
    parsed.status = out.status;
    parsed.report = out.text;
    std::istringstream lines(out.text);
    std::string line;
    while (std::getline(lines, line)) {
        // Split at the first space only, because a value may hold spaces itself: "parts 1" becomes
        // facts["parts"] = "1", and a file name with blanks stays whole. A line without a space
        // gives no fact.
        const auto space = line.find(' ');
        if (space != std::string::npos)
            parsed.facts[line.substr(0, space)] = line.substr(space + 1);
    }
    return parsed;
}

// Info.xml as ElementTree reads it: "tag=text" per child, in order.
std::vector<std::string> infoElements(const ScratchDir& dir, const std::string& xml)
{
    const std::string file = dir.write("Info.xml", xml);
    // Line ends inside a text are printed as a backslash and an "n", so one element stays on one
    // output line and the getline loop below cannot split it. An empty element has no text in
    // ElementTree, hence the fallback to '', which gives "buildID=". Another root tag than "info"
    // fails the assert and so the exit status.
    auto out = support_test::run("python3 -c " +
                                 velmora_test::shell_quote("import sys, xml.etree.ElementTree as E\n"
                                                           "root = E.parse(sys.argv[1]).getroot()\n"
                                                           "assert root.tag == 'info', root.tag\n"
                                                           "for c in root: print(c.tag + '=' + (c.text or '').replace('\\n', '\\\\n'))\n") +
                                 " " + velmora_test::shell_quote(file) + " 2>&1");
    std::vector<std::string> elements;
    std::istringstream lines(out.text);
    std::string line;
    while (std::getline(lines, line))
        elements.push_back(line);
    // An EXPECT and not an ASSERT, because this function returns a value. After a failure the
    // vector holds the lines of the error output, so callers check its size before they index it.
    EXPECT_EQ(out.status, 0) << out.text;
    return elements;
}

// Sets up a submission that stays on the loopback: a certificate the client is told to accept, a
// crash folder and a journal of the test's own, and a runtime directory in which leftover archives
// can be found. The tests configure a log with makeLog(), drive it to its end with submit(), and
// then look at the server's requests and at leftArchives().
class SupportLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The loopback server writes its TLS answers with write(2): a client
        // that has gone (a reply too large to take) must not end the test.
        std::signal(SIGPIPE, SIG_IGN);
        // The server's certificate comes from the test, so the client has to be given its CA file
        // before the first https request. Without it the handshake would be refused and the
        // submissions would end as failed.
        ASSERT_TRUE(ns::setURLSessionAdditionalCAFile(certificate_.caFile(ca_.path())));
        KTSupportUtils::setCrashReportFolders({crashes_.path()});
        // The number after the fields is the entry's age in seconds. Both entries are recent, 600
        // and 60, so age cannot explain a missing one: "not ours" has to be left out because of
        // its process name.
        auto journal = support_test::writeJournal(journalDir_, {
                                                                   {{{"_COMM", "Velmora"}, {"MESSAGE", "app says hi"}}, 600},
                                                                   {{{"_COMM", "sshd"}, {"MESSAGE", "not ours"}}, 60},
                                                               });
        // Where the fixture could not be written the setting is left alone and the test still
        // runs. ACollectedLogReachesTheServerAsOneFilePart looks for the journal on disk before it
        // checks what the log says.
        if (journal)
            KTSupportUtils::setJournalFolder(*journal);
        KTUploader::setTimeoutInterval(10);
    }
    // These settings are static and outlive the fixture, so each is put back for the tests that
    // follow. TearDown runs before the members are destroyed, so the settings stop naming the
    // scratch folders while those still exist.
    void TearDown() override
    {
        ns::setURLSessionAdditionalCAFile({});
        KTSupportUtils::setCrashReportFolders({});
        KTSupportUtils::setJournalFolder(std::nullopt);
        KTUploader::setTimeoutInterval(10);
    }

    std::shared_ptr<KTSupportLog> makeLog(const std::string& url)
    {
        auto log = KTSupportLog::create();
        log->ancillaryProcesses() = {"Velmora", "velmorad"};
        log->setUploadURL(url);
        return log;
    }

    // Submits the log and spins the main run loop until a final phase arrives, then returns a copy
    // of what was recorded. The optional keep runs inside the error handler, while the archive is
    // still at the path it is given. The record is shared with both handlers, so a callback that
    // came after the wait had timed out would still write to living memory.
    Submission submit(const std::shared_ptr<KTSupportLog>& log, const std::function<void(const std::string&)>& keep = {})
    {
        auto run = std::make_shared<Submission>();
        log->setErrorHandler([run, keep](const ns::Error& error, const std::string& path) {
            run->error = error;
            run->errorArchive = path;
            run->archiveExistedInErrorHandler = std::filesystem::exists(path);
            if (keep)
                keep(path);
        });
        log->submitWithHandler([run](const std::optional<std::string>& status, int phase) {
            // The record has no lock: the handlers and the waiting predicate have to run on the
            // same thread, the main one.
            EXPECT_TRUE(ns::isMainThread());
            run->statuses.emplace_back(status, phase);
            // Progress phases lie below Sent, and Failed lies above it, so one comparison
            // recognises both ends.
            if (phase >= KTSupportLogPhaseSent)
                run->finalPhase = phase;
        });
        // Sixty seconds is well above the upload timeouts used here, 10 and 2 seconds. If the wait
        // still runs out, finalPhase stays 0 and the caller's comparison fails as well.
        EXPECT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return run->finalPhase != 0; },
                                               std::chrono::seconds(60)));
        return *run;
    }

    // The archives still in the private folders.
    std::vector<std::string> leftArchives() const
    {
        std::vector<std::string> left;
        // The outer loop takes the private folders and the inner one their contents, so an emptied
        // folder does not count as a leftover. Each outer entry has to be a directory, since the
        // inner iterator throws on a plain file.
        for (const auto& entry : std::filesystem::directory_iterator(runtime_.path()))
            for (const auto& inside : std::filesystem::recursive_directory_iterator(entry.path()))
                left.push_back(inside.path().string());
        return left;
    }

    velmora_test::TestCertificate certificate_;
    ScratchDir ca_{"support-ca"};
    ScratchDir runtime_{"support-runtime"};
    // Must stay below runtime_, whose path its initialiser reads. Members are destroyed in reverse
    // order, so the variable is dealt with before the folder it names.
    ScopedEnv runtimeEnv_{"XDG_RUNTIME_DIR", runtime_.path()};
    ScratchDir crashes_{"support-crashes"};
    ScratchDir journalDir_{"support-journal"};
    ScratchDir work_{"support-work"};
};

// The fullest case: one submission with a folder and a text added by the handler, checked from the
// status texts through the multipart framing and the archive's entries to the contents of
// Info.xml.
TEST_F(SupportLogTest, ACollectedLogReachesTheServerAsOneFilePart)
{
    LoopbackHttpServer server([](const Request&, Connection& c) { c.reply(200, "true"); }, certificate_);
    ScratchDir extra("support-extra");
    velmora_test::writeFile(extra / "Logs/app.tlg", "trace bytes");
    auto log = makeLog(server.url("/api/supportlogs/api.php"));
    // An address of blanks only and a comment with blanks at both ends show the trimming: the
    // first counts as not given, the second keeps its inner line end. The comment's "<" and "&"
    // also have to survive the XML.
    log->setUserEmail("   ");
    log->setUserComment("  It stopped\nwith <tags> & all  ");
    log->setHandler([&](KTSupportLogStore& store) {
        store.addPath(extra / "Logs");
        store.addText(std::string("extra text"), "extra.txt");
    });
    Submission run = submit(log);
    EXPECT_EQ(run.finalPhase, KTSupportLogPhaseSent);
    EXPECT_FALSE(run.error);
    EXPECT_TRUE(leftArchives().empty()) << "the archive is removed once sent";

    // The statuses in order: collecting up to 100 %, then sending, then sent.
    ASSERT_GE(run.statuses.size(), 4u);
    EXPECT_EQ(run.statuses.front(), std::make_pair(std::optional<std::string>("Collecting data…"), 1));
    std::size_t sending = 0;
    // Finds the first status that is no longer phase 1. With the phases 1, 1, 2, 3 it stops at
    // index 2, so index 1 holds the last collecting text and index 2 the first sending one. The
    // ASSERT_LT below keeps the lookups inside the vector if there was no such status.
    while (sending < run.statuses.size() && run.statuses[sending].second == 1)
        ++sending;
    ASSERT_LT(sending, run.statuses.size());
    EXPECT_EQ(run.statuses[sending - 1].first, std::optional<std::string>("Collecting data (100%)…"));
    EXPECT_EQ(run.statuses[sending].first, std::optional<std::string>("Sending…"));
    EXPECT_EQ(run.statuses.back(), std::make_pair(std::optional<std::string>(), 3));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/supportlogs/api.php");
    const std::string archive = work_ / "received.xar";
    ParsedUpload upload = parseUpload(work_, requests[0], archive);
    ASSERT_EQ(upload.status, 0) << upload.report;
    // A fact the script did not print reads as an empty string through operator[], so a missing
    // line fails its comparison and does not throw.
    EXPECT_EQ(upload.facts["parts"], "1");
    EXPECT_EQ(upload.facts["name"], "file");
    EXPECT_TRUE(upload.facts["filename"].ends_with(".xar"));
    EXPECT_NE(upload.facts["filename"].find("-SupportInfo-"), std::string::npos) << upload.facts["filename"];
    EXPECT_EQ(upload.facts["content-type"], "False") << "the part has no content type of its own";
    // The body has to end with the closing boundary, its two dashes and a CRLF, and to start with
    // the boundary line without anything before it.
    EXPECT_EQ(upload.facts["closing"], "True");
    EXPECT_EQ(upload.facts["opening"], "True");
    EXPECT_EQ(upload.facts["boundary-in-data"], "False");

    auto listing = support_test::xarList(archive);
    ASSERT_EQ(listing.status, 0) << listing.messages;
    std::vector<std::string> names;
    for (const auto& e : listing.entries)
        names.push_back(e.first);
    // Both sides are sorted, so the test fixes which entries the archive has but not their order.
    std::sort(names.begin(), names.end());
    // Files are stored under their full path without the leading slash: "/tmp/a/Logs/app.tlg"
    // becomes "tmp/a/Logs/app.tlg".
    const std::string trace = (extra / "Logs/app.tlg").substr(1);
    std::vector<std::string> expected = {"Info.xml", "System Log (filtered).txt", "System Profile.txt", trace,
                                         "extra.txt"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected) << "no samples, no screenshot, no full log or profile unless asked";
    auto files = support_test::bsdtarFiles(archive);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, expected);

    const std::string info = support_test::xarCat(archive, "Info.xml").text;
    auto elements = infoElements(work_, info);
    // Eight elements without "email"; a given address would make a ninth and move the others down.
    // The assertion has to stop the test here, because the checks below index up to 7.
    ASSERT_EQ(elements.size(), 8u) << info;
    EXPECT_EQ(elements[0], "isCrashReport=false");
    EXPECT_EQ(elements[1], "comment=It stopped\\nwith <tags> & all") << "a blank e-mail leaves out \"email\"";
    EXPECT_TRUE(elements[2].starts_with("date="));
    // The number starts after the five characters of "date=" and counts whole seconds since 1970.
    // The 120 seconds of tolerance cover the time the submission itself takes.
    const long long date = std::stoll(elements[2].substr(5));
    EXPECT_NEAR(static_cast<double>(date), ns::Date::now().timeIntervalSince1970(), 120);
    EXPECT_NE(upload.facts["filename"].find("-" + std::to_string(date) + ".xar"), std::string::npos)
        << "the archive is named with the same date";
    EXPECT_TRUE(elements[3].starts_with("product="));
    EXPECT_TRUE(elements[4].starts_with("version="));
    EXPECT_TRUE(elements[5].starts_with("build="));
    // A build value without content still gets its element with an empty text, unlike a blank
    // e-mail, whose element is left out.
    EXPECT_EQ(elements[6], "buildID=");
    EXPECT_EQ(elements[7], "buildTimestamp=");
    EXPECT_FALSE(info.starts_with(" ") || info.ends_with("\n"));

    if (std::filesystem::exists(journalDir_ / "journal")) {
        const std::string journal = support_test::xarCat(archive, "System Log (filtered).txt").text;
        EXPECT_NE(journal.find("app says hi"), std::string::npos) << journal;
        EXPECT_EQ(journal.find("not ours"), std::string::npos);
    }
    EXPECT_EQ(support_test::xarCat(archive, "extra.txt").text, "extra text");
}

// Adding one crash report is enough to change the archive's name and the isCrashReport flag. The
// full log and full profile are asked for as well, and their entries then carry other names than
// in the filtered case.
TEST_F(SupportLogTest, ACrashReportLogIsNamedSoAndCarriesTheReports)
{
    LoopbackHttpServer server([](const Request&, Connection& c) { c.reply(200, "true"); }, certificate_);
    const std::string report = crashes_.write("Velmora_2024-05-01-120000.crash", "Program: Velmora\nSignal: 11\n");
    auto log = makeLog(server.url("/api/supportlogs/api.php"));
    log->addCrashReport(report);
    log->setUserEmail(" ann@example.org\n");
    log->setUseFullSystemLog(true);
    log->setUseFullSystemProfile(true);
    Submission run = submit(log);
    ASSERT_EQ(run.finalPhase, KTSupportLogPhaseSent);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string archive = work_ / "crash.xar";
    ParsedUpload upload = parseUpload(work_, requests[0], archive);
    ASSERT_EQ(upload.status, 0) << upload.report;
    EXPECT_NE(upload.facts["filename"].find("-CrashReport-"), std::string::npos) << upload.facts["filename"];
    auto listing = support_test::xarList(archive);
    ASSERT_EQ(listing.status, 0) << listing.messages;
    std::set<std::string> names;
    for (const auto& e : listing.entries)
        names.insert(e.first);
    EXPECT_TRUE(names.count(report.substr(1))) << "the report under its full path";
    EXPECT_TRUE(names.count("System Profile (full).txt"));
    // Passes without the entry only where the journal fixture could not be written.
    EXPECT_TRUE(names.count("System Log.txt") || !std::filesystem::exists(journalDir_ / "journal"));
    for (const auto& name : names)
        EXPECT_FALSE(name.starts_with("Samples/")) << "no samples in a crash report";
    EXPECT_EQ(support_test::xarCat(archive, report.substr(1)).text, "Program: Velmora\nSignal: 11\n");
    auto elements = infoElements(work_, support_test::xarCat(archive, "Info.xml").text);
    ASSERT_GE(elements.size(), 2u);
    EXPECT_EQ(elements[0], "isCrashReport=true");
    // With an address given, "email" takes the second place, which the comment had in the test
    // above. The line end and the blank around it are trimmed.
    EXPECT_EQ(elements[1], "email=ann@example.org");
}

// ---- replies --------------------------------------------------------------------

struct ReplyCase {
    // Becomes the last part of the test's name, for which GoogleTest accepts only letters, digits
    // and underscores.
    const char* name;
    std::function<void(Connection&)> answer;
    int phase;
    int error; // the POSIX error of a failure
};

// Joins the fixture to the table, so SetUp and TearDown run around every row and no row sees
// another's settings.
class SupportLogReplies : public SupportLogTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(SupportLogReplies, EndInTheirPhaseAndTheArchiveIsGone)
{
    const ReplyCase& c = GetParam();
    // Comes after SetUp has set 10 seconds and before the submission starts, so the "stall" row
    // fails after about two seconds.
    KTUploader::setTimeoutInterval(2);
    LoopbackHttpServer server([&](const Request&, Connection& conn) { c.answer(conn); }, certificate_);
    Submission run = submit(makeLog(server.url("/api/supportlogs/api.php")));
    EXPECT_EQ(run.finalPhase, c.phase);
    EXPECT_EQ(run.statuses.back(), std::make_pair(std::optional<std::string>(), c.phase));
    if (c.phase == KTSupportLogPhaseFailed) {
        ASSERT_TRUE(run.error);
        EXPECT_EQ(run.error->domain(), ns::NSPOSIXErrorDomain);
        EXPECT_EQ(run.error->code(), c.error);
        // Together with the leftArchives() check below this fixes the order: the archive is there
        // while the error handler runs and is removed after it.
        EXPECT_TRUE(run.archiveExistedInErrorHandler) << "the error handler may still keep the archive";
    } else {
        EXPECT_FALSE(run.error);
    }
    EXPECT_TRUE(leftArchives().empty()) << "removed after every outcome";
}

// Success takes status 200 and a body of exactly "true"; even a line end after it makes a failure.
// EBADMSG stands for a reply that arrived whole but was not that answer, EHOSTUNREACH for no
// complete reply: none at all, one that stalls, or one over the size limit. The "tooLarge" body is
// 1,048,577 bytes, one more than 1 MiB.
const ReplyCase kReplies[] = {
    {"true", [](Connection& c) { c.reply(200, "true"); }, KTSupportLogPhaseSent, 0},
    {"trueAndALineEnd", [](Connection& c) { c.reply(200, "true\n"); }, KTSupportLogPhaseFailed, EBADMSG},
    {"false", [](Connection& c) { c.reply(200, "false"); }, KTSupportLogPhaseFailed, EBADMSG},
    {"status500WithTrue", [](Connection& c) { c.reply(500, "true"); }, KTSupportLogPhaseFailed, EBADMSG},
    {"inTwoChunks",
     [](Connection& c) {
         // Two of the four promised bytes, a pause, then the other two. The client has to put the
         // body together before comparing it, since "tr" alone would be a refusal.
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\ntr");
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
         c.send("ue");
     },
     KTSupportLogPhaseSent, 0},
    {"noReply", [](Connection&) {}, KTSupportLogPhaseFailed, EHOSTUNREACH},
    {"stall",
     [](Connection& c) {
         // One byte of four, after which the connection is held open, so only the client's timeout
         // can end the transfer. The 20 seconds merely bound the server's wait and have to stay
         // above that timeout.
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nt");
         c.waitForPeerClose(std::chrono::seconds(20));
     },
     KTSupportLogPhaseFailed, EHOSTUNREACH},
    {"tooLarge", [](Connection& c) { c.reply(200, std::string((1 << 20) + 1, 't')); }, KTSupportLogPhaseFailed,
     EHOSTUNREACH},
};

// Names each row after its case, as in
// Table/SupportLogReplies.EndInTheirPhaseAndTheArchiveIsGone/stall, where GoogleTest would
// otherwise use a bare index.
INSTANTIATE_TEST_SUITE_P(Table, SupportLogReplies, ::testing::ValuesIn(kReplies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SupportLogTest, AKeptArchiveOutlivesTheFailure)
{
    LoopbackHttpServer server([](const Request&, Connection& c) { c.reply(200, "false"); }, certificate_);
    const std::string kept = work_ / "kept.xar";
    // A rename works only within one file system, so the runtime and work folders have to share
    // one. The removal that follows the handler then finds nothing at the old path and must leave
    // the moved file alone.
    Submission run = submit(makeLog(server.url("/api/supportlogs/api.php")),
                     [&](const std::string& path) { std::filesystem::rename(path, kept); });
    EXPECT_EQ(run.finalPhase, KTSupportLogPhaseFailed);
    EXPECT_EQ(support_test::xarList(kept).status, 0) << "moved away by the error handler, it stays whole";
}

TEST_F(SupportLogTest, WithoutAnAddressNothingIsSent)
{
    Submission run = submit(makeLog(""));
    EXPECT_EQ(run.finalPhase, KTSupportLogPhaseFailed);
    ASSERT_TRUE(run.error);
    // A code of its own, apart from the EHOSTUNREACH of a failed transfer, tells a missing address
    // from an unreachable server.
    EXPECT_EQ(run.error->code(), ENOTSUP);
    EXPECT_TRUE(leftArchives().empty());
}

TEST_F(SupportLogTest, OnlyHTTPSIsSentTo)
{
    // Atomic because the server's handler need not run on the test's thread. The error code alone
    // would not show whether a request had gone out, and this count does.
    std::atomic<int> served{0};
    LoopbackHttpServer plain([&](const Request&, Connection& c) {
        ++served;
        c.reply(200, "true");
    });
    Submission run = submit(makeLog(plain.url("/api/supportlogs/api.php")));
    EXPECT_EQ(run.finalPhase, KTSupportLogPhaseFailed);
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->code(), EHOSTUNREACH);
    EXPECT_EQ(served.load(), 0) << "nothing went over plain http";
}

// The refusal is thrown by the call itself and not reported through a handler, so no run loop is
// needed here.
TEST_F(SupportLogTest, ANilStatusHandlerIsRefused)
{
    auto log = makeLog("");
    try {
        log->submitWithHandler(nullptr);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "nil statusHandler");
    }
}

TEST(SupportLogNames, ScreenshotTitlesLoseTheirSlashesAndColons)
{
    // Each slash and colon becomes one dash and the blanks stay. An empty title falls back to
    // "Window", so the result is never an empty name.
    EXPECT_EQ(KTSupportLog::screenshotName("Velmora: Disk/Volume"), "Velmora- Disk-Volume");
    EXPECT_EQ(KTSupportLog::screenshotName(""), "Window");
}

// ---- the uploader ------------------------------------------------------------------

class UploaderTest : public SupportLogTest {};

// Uploads 2 MiB, that is 2,097,152 bytes, to have some progress to report. The callbacks write to
// locals by reference, so the test must not return before the completion has come.
TEST_F(UploaderTest, ProgressRisesToTheWholeAndTheCompletionComesOnce)
{
    LoopbackHttpServer server([](const Request&, Connection& c) { c.reply(200, "ok"); }, certificate_);
    ns::Dict post{{"file", ns::Dict{{KTUploaderPostFileName, "a.bin"},
                                    {KTUploaderPostFileData, ns::Data(std::vector<std::uint8_t>(2u << 20, 7))}}}};
    std::vector<double> fractions;
    int calls = 0;
    std::optional<ns::Data> reply;
    KTUploader::uploadPostData(post, server.url("/u"), [&](double f) { fractions.push_back(f); },
                               [&](const std::optional<ns::Data>& r, int status) {
                                   ++calls;
                                   reply = r;
                                   EXPECT_EQ(status, 200);
                               });
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return calls > 0; }));
    // The wait above stops at the first completion. Spinning the loop a little longer gives a
    // second one the chance to arrive and be counted.
    velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(200));
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->view(), "ok");
    ASSERT_FALSE(fractions.empty());
    // Equal neighbours count as sorted, so a fraction may be reported twice but may not fall.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    // Built only to be inspected and not sent. Its 10 seconds are the interval SetUp has set, and
    // the reply limit is what makes an oversized answer a failed transfer.
    auto request = KTUploader::requestWithURL(server.url("/u"), post);
    EXPECT_EQ(request.cachePolicy, ns::URLRequestCachePolicy::reloadIgnoringLocalCacheData);
    EXPECT_DOUBLE_EQ(request.timeoutInterval, 10.0);
    EXPECT_FALSE(request.followRedirects);
    EXPECT_EQ(request.maximumBodySize, KTUploaderMaxReplyBytes);
}

// Counts the ends it is told of and does not stop at the first, so that a doubled call becomes
// visible. The status is not kept.
struct CountingDelegate : KTUploaderDelegate {
    int finished = 0;
    std::optional<ns::Data> reply;
    void uploaderDidFinishWithReply(KTUploader&, const std::optional<ns::Data>& r, int) override
    {
        ++finished;
        reply = r;
    }
};

// The server takes the request and holds its answer back until the client closes, so the upload is
// certainly unfinished when cancel() is called.
TEST_F(UploaderTest, CancelEndsTheUploadOnceWithoutAReply)
{
    std::atomic<bool> requestArrived{false};
    LoopbackHttpServer server(
        [&](const Request&, Connection& c) {
            requestArrived = true;
            c.waitForPeerClose(std::chrono::seconds(20));
        },
        certificate_);
    auto delegate = std::make_shared<CountingDelegate>();
    auto uploader = KTUploader::create(server.url("/u"), ns::Dict{{"k", "v"}}, delegate);
    // Creating the uploader already starts it. Cancelling before the request had arrived would
    // test an upload that may not have left yet.
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return requestArrived.load(); }));
    uploader->cancel();
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return delegate->finished > 0; }));
    // The transfer that was cancelled still ends by itself a moment later; these 300 ms leave room
    // for a second call to the delegate.
    velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(300));
    EXPECT_EQ(delegate->finished, 1) << "the cancelled transfer's own end is not told again";
    EXPECT_FALSE(delegate->reply);
}

} // namespace
