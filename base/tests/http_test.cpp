// KT::net requests against a loopback server started by each test, and
// multipart bodies checked byte for byte and by Python's email parser.
#include "base/http.h"

#include "platform/net/operation_queue.h"
#include "platform/net/tests/support/loopback_http_server.h"
#include "platform/net/url_session.h"

#include <gtest/gtest.h>

#include "testing/scratch_dir.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

namespace {

using velmora_test::LoopbackHttpServer;
using Connection = LoopbackHttpServer::Connection;
using Request = LoopbackHttpServer::Request;

// The boundary the byte-for-byte cases ask for.
const std::string B = "0xVuEpGwZnSkIsO";
// Offers the same boundary each time, so that a whole body can be written out as the expected
// text. It suits only fields that do not contain B, because an offer that occurs in the content is
// refused and this source has no other to give.
const KTMultipartBoundarySource fixed = [] { return B; };

// Copies by length, so zero bytes inside the data are kept.
std::string str(const ns::Data& d)
{
    return std::string(d.view());
}

std::string str(const KTMultipartBody& b)
{
    return str(b.data);
}


// One part as the Python parser saw it. The defaulted comparison lets a test compare whole lists,
// and with them the order of the parts.
struct ParsedPart {
    std::string name;
    std::string filename; // "-" when the part has none
    std::string payload;
    bool operator==(const ParsedPart&) const = default;
};

// Parses the body as multipart/form-data with Python's email package, an
// implementation that shares nothing with ours. Returns nullopt when Python
// reports a defect.
std::optional<std::vector<ParsedPart>> python_parse(const std::string& body, const std::string& boundary = B)
{
    velmora_test::ScratchDir dir("vl-http");
    std::string bodyPath = dir.write("body", body);
    // The body does not name its own boundary, so the script first puts a Content-Type header with
    // it in front. Each part is printed as one line of three fields in hexadecimal, so spaces,
    // line breaks and zero bytes in a name or payload cannot disturb the line format.
    std::string script = dir.write("parse.py", R"PY(
import sys
from email import message_from_bytes, policy
data = open(sys.argv[1], 'rb').read()
head = b'Content-Type: multipart/form-data; boundary=' + sys.argv[2].encode() + b'\r\n\r\n'
msg = message_from_bytes(head + data, policy=policy.HTTP)
if msg.defects or not msg.is_multipart():
    print('DEFECT', msg.defects); sys.exit(1)
for part in msg.iter_parts():
    if part.defects:
        print('DEFECT', part.defects); sys.exit(1)
    name = part.get_param('name', header='content-disposition')
    filename = part.get_param('filename', header='content-disposition')
    payload = part.get_payload(decode=True)
    print(name.encode('utf-8', 'surrogateescape').hex(),
          (filename.encode('utf-8', 'surrogateescape').hex() if filename is not None else '-'),
          payload.hex())
)PY");
    // The single quotes hold as long as neither the paths nor the boundary contain one themselves.
    std::string command = "python3 '" + script + "' '" + bodyPath + "' '" + boundary + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string out;
    char buffer[4096];
    // Reads to the end before pclose(), so the script cannot block on a full pipe and its output
    // is complete for the failure message.
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    // The script exits with 1 when it finds a defect, and Python does the same after an uncaught
    // exception. Both fail the test here, while the returned nullopt lets the caller stop.
    if (pclose(pipe) != 0) {
        ADD_FAILURE() << "python: " << out;
        return std::nullopt;
    }
    // Turns two digits into one byte: "2d37" becomes "-7". An empty field gives an empty string.
    auto unhex = [](const std::string& h) {
        std::string s;
        for (std::size_t i = 0; i + 1 < h.size(); i += 2)
            s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
        return s;
    };
    std::vector<ParsedPart> parts;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        std::string line = out.substr(at, end - at);
        // Also ends the loop when the last line has no newline.
        at = end == std::string::npos ? out.size() : end + 1;
        std::size_t s1 = line.find(' '), s2 = line.find(' ', s1 + 1);
        // A lone dash cannot come from the hexadecimal form, so it marks a part without a file
        // name. A part with an empty payload leaves a space at the end of its line, and the text
        // after it is then empty rather than out of range.
        std::string f = line.substr(s1 + 1, s2 - s1 - 1);
        parts.push_back({unhex(line.substr(0, s1)), f == "-" ? "-" : unhex(f), unhex(line.substr(s2 + 1))});
    }
    return parts;
}

// --- multipart bodies --------------------------------------------------------

TEST(MultipartBody, TwoTextFieldsByteForByte)
{
    auto body = KTMultipartFormBody(KTFormFields{{"project", std::string("velmora")}, {"n", std::int64_t{42}}}, nullptr,
                                    nullptr, fixed);
    // The line break before each delimiter belongs to the delimiter, not to the value, so
    // "velmora" arrives without one. The last delimiter has two more dashes, and the integer is
    // written as decimal text.
    const std::string expected = "--0xVuEpGwZnSkIsO\r\n"
                                 "Content-Disposition: form-data; name=\"project\"\r\n\r\n"
                                 "velmora"
                                 "\r\n--0xVuEpGwZnSkIsO\r\n"
                                 "Content-Disposition: form-data; name=\"n\"\r\n\r\n"
                                 "42"
                                 "\r\n--0xVuEpGwZnSkIsO--\r\n";
    EXPECT_EQ(str(body), expected);
    EXPECT_EQ(B.size(), 15u);
}

TEST(MultipartBody, EachKindOfValueGivesItsPartOrNone)
{
    velmora_test::ScratchDir dir("vl-http");
    // The length is given because a plain literal would end at its zero byte. The count of 27
    // takes in the literal's closing zero byte too, so the file ends with one.
    const std::string logText = std::string("line one\r\nline two\0binary\xff", 27);
    std::string logPath = dir.write("support log.txt", logText);
    // A line break and two dashes look like the start of a delimiter. Without the boundary after
    // them they have to pass through as data.
    const std::string binary = std::string("\x00\x01\r\n--\xfe", 7);

    // One field for each kind of value, in the order in which the parts must appear. The name in
    // the "fileurl" entry is percent-encoded and has to be decoded both to open the file and to
    // name the part.
    KTFormFields fields = {
        {"text", std::string("plain")},
        {"utf8", std::string("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC")},
        {"int", std::int64_t{-7}},
        {"real", 1.5},
        {"data", ns::Data(binary)},
        {"file", ns::Dict{{KTUploaderPostFileName, "report.zip"}, {KTUploaderPostFileData, ns::Data(std::string_view("PK\x03\x04"))}}},
        {"nodata", ns::Dict{{KTUploaderPostFileName, "lonely.txt"}}},
        {"fileurl", KTFormURL{"file://" + dir.file("support%20log.txt")}},
        {"webserver", KTFormURL{"https://127.0.0.1/x.txt"}},
        {"missing", KTFormURL{"file://" + dir.file("gone.txt")}},
    };
    // No boundary source is passed, so the body chooses its own boundary and reports it for the
    // parser.
    auto body = KTMultipartFormBody(fields);
    auto parsed = python_parse(str(body), body.boundary);
    ASSERT_TRUE(parsed);
    // Two fields give no part: "nodata", a dictionary without data, and "webserver", whose URL is
    // not a file URL. A file URL to a missing file does give a part, with its name and an empty
    // payload.
    std::vector<ParsedPart> expected = {
        {"text", "-", "plain"},
        {"utf8", "-", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"},
        {"int", "-", "-7"},
        {"real", "-", "1.5"},
        {"data", "-", binary},
        {"file", "report.zip", "PK\x03\x04"},
        {"fileurl", "support log.txt", logText},
        {"missing", "gone.txt", ""},
    };
    EXPECT_EQ(*parsed, expected);
}

TEST(MultipartBody, DictionaryFormFollowsKeyOrderAndSkipsOtherValues)
{
    // "b" is set before "a", yet the parts are expected in key order, unlike the field list above,
    // which keeps the order it was given.
    ns::Dict fields;
    fields.set("b", "second");
    fields.set("a", "first");
    fields.set("flag", true);
    fields.set("list", ns::Array{ns::Value("x")});
    fields.set("when", ns::Date::fromUnixTime(0));
    // The largest unsigned 64-bit value; read as a signed number it would come out as -1.
    fields.set("big", std::uint64_t{18446744073709551615ull});
    fields.set("upload", ns::Dict{{"name", "a.log"}, {"bytes", ns::Data(std::string_view("abc"))}});
    // The two names tell which entries of a nested dictionary hold the file name and the data.
    // Only "upload" has both.
    auto body = KTMultipartFormBody(fields, "name", "bytes");
    auto parsed = python_parse(str(body), body.boundary);
    ASSERT_TRUE(parsed);
    // The array and the date have no text form here and are left out, while true is written as 1.
    std::vector<ParsedPart> expected = {
        {"a", "-", "first"},
        {"b", "-", "second"},
        {"big", "-", "18446744073709551615"},
        {"flag", "-", "1"},
        {"upload", "a.log", "abc"},
    };
    EXPECT_EQ(*parsed, expected);
}

TEST(MultipartBody, NullKeysStandForTheDefaultFileKeys)
{
    ns::Dict file{{KTUploaderPostFileName, "x.bin"}, {KTUploaderPostFileData, ns::Data(std::string_view("1"))}};
    KTFormFields fields = {{"f", file}};
    EXPECT_EQ(str(KTMultipartFormBody(fields, nullptr, nullptr, fixed)),
              str(KTMultipartFormBody(fields, KTUploaderPostFileName, KTUploaderPostFileData, fixed)));
    // The same body spelled out, because the comparison above would also pass if both calls were
    // wrong in the same way.
    EXPECT_EQ(str(KTMultipartFormBody(fields, nullptr, nullptr, fixed)),
              "--" + B + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n\r\n1\r\n--" + B +
                  "--\r\n");
    // Other keys: the same dictionary is no file entry.
    EXPECT_EQ(str(KTMultipartFormBody(fields, "name", "data", fixed)), "--" + B + "--\r\n");
}

TEST(MultipartBody, QuotesAndLineBreaksCannotLeaveTheHeaderParameter)
{
    // A quote or a line break put into the header as it stands would end the parameter or begin a
    // new header line. Names and file names are both tried.
    KTFormFields fields = {
        {"a\"b", std::string("1")},
        {"evil\r\nContent-Type: text/html", std::string("2")},
        {"f", ns::Dict{{KTUploaderPostFileName, "x\".txt\r\n"}, {KTUploaderPostFileData, ns::Data(std::string_view("3"))}}},
    };
    auto made = KTMultipartFormBody(fields);
    std::string body = str(made);
    // Only the quote, the carriage return and the line feed are replaced, by %22, %0D and %0A; the
    // colon and the space in the next name stay as they are.
    EXPECT_NE(body.find("name=\"a%22b\""), std::string::npos);
    EXPECT_NE(body.find("name=\"evil%0D%0AContent-Type: text/html\""), std::string::npos);
    EXPECT_NE(body.find("filename=\"x%22.txt%0D%0A\""), std::string::npos);
    auto parsed = python_parse(body, made.boundary);
    ASSERT_TRUE(parsed);
    // Three fields must still be three parts after parsing.
    ASSERT_EQ(parsed->size(), 3u);
    for (const auto& p : *parsed)
        EXPECT_TRUE(p.payload == "1" || p.payload == "2" || p.payload == "3");
}

TEST(MultipartBody, SetBodyMakesAMultipartPost)
{
    ns::URLRequest request;
    request.url = "http://127.0.0.1/";
    auto body = KTMultipartFormBody(KTFormFields{{"k", std::string("v")}}, nullptr, nullptr, fixed);
    // Turns a request that has only a URL into a POST: the call sets the method, the body and the
    // one header that tells the receiver the boundary.
    KTSetMultipartFormBody(request, body);
    EXPECT_EQ(request.httpMethod, "POST");
    EXPECT_EQ(request.valueForHTTPHeaderField("Content-Type"), "multipart/form-data; boundary=0xVuEpGwZnSkIsO");
    // Content-Type is the only field set here, so no length or other header is stored with the
    // request.
    EXPECT_EQ(request.headerFields.size(), 1u);
    EXPECT_EQ(std::string(request.httpBody.begin(), request.httpBody.end()), str(body));
}

TEST(MultipartBody, EveryBodyHasAFreshRandomBoundary)
{
    KTFormFields fields = {{"k", std::string("v")}};
    auto first = KTMultipartFormBody(fields);
    auto second = KTMultipartFormBody(fields);
    // The same fields are encoded twice, so the difference can only come from the choice of
    // boundary.
    EXPECT_NE(first.boundary, second.boundary);
    for (const auto& b : {first.boundary, second.boundary}) {
        // Eight characters of prefix and 32 hexadecimal digits, which give room for 128 bits.
        ASSERT_EQ(b.size(), 40u) << b;
        EXPECT_TRUE(b.starts_with("velmora-"));
        // The search starts at 8, just past "velmora-", whose letters are not all hexadecimal
        // digits.
        EXPECT_EQ(b.find_first_not_of("0123456789abcdef", 8), std::string::npos) << b;
    }
    EXPECT_TRUE(str(first).ends_with("\r\n--" + first.boundary + "--\r\n")) << "the close delimiter ends the body";
}

TEST(MultipartBody, ABoundaryThatOccursInAPartIsNeverUsed)
{
    // The source offers boundaries that the content, a name and a file name
    // hold before one that none holds.
    std::vector<std::string> offers = {"abc", "zzz", "nm", "q1-free"};
    // Counts the offers taken. After the call it must be 4: three refused and one used.
    std::size_t next = 0;
    // at() throws if a fifth boundary is asked for, so going on past a usable offer would fail the
    // test.
    KTMultipartBoundarySource source = [&] { return offers.at(next++); };
    // "abc" is in the first value, "zzz" in the file name and "nm" in a field name. The data
    // "--q1" shares only its beginning with "q1-free", and only a full match rules an offer out.
    KTFormFields fields = {
        {"nm", std::string("xxabcxx")},
        {"f", ns::Dict{{KTUploaderPostFileName, "zzz.txt"}, {KTUploaderPostFileData, ns::Data(std::string_view("--q1"))}}},
    };
    auto body = KTMultipartFormBody(fields, nullptr, nullptr, source);
    EXPECT_EQ(body.boundary, "q1-free");
    EXPECT_EQ(next, 4u);
    auto parsed = python_parse(str(body), body.boundary);
    ASSERT_TRUE(parsed);
    std::vector<ParsedPart> expected = {{"nm", "-", "xxabcxx"}, {"f", "zzz.txt", "--q1"}};
    EXPECT_EQ(*parsed, expected);

    // With the fixed boundary inside the data, the parts would be cut: the
    // parser finds three parts where two were sent.
    const std::string forged = "one\r\n--" + B + "\r\nContent-Disposition: form-data; name=\"forged\"\r\n\r\nx";
    // Put together by hand to skip the check. The one field "a" holds a whole delimiter line, so
    // the parser sees "a" with the payload "one" and then a part "forged" with the payload "x":
    // two parts from one field.
    std::string naive = "--" + B + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + forged + "\r\n--" + B +
                        "--\r\n";
    auto cut = python_parse(naive);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size(), 2u) << "the fault the fresh boundary keeps away";
    // Offers B first and "other" from then on. B occurs in the value, so the second offer has to
    // be taken, and the value then arrives as a single part.
    auto safe = KTMultipartFormBody(KTFormFields{{"a", forged}}, nullptr, nullptr,
                                    [&, n = 0]() mutable { return n++ == 0 ? B : std::string("other"); });
    EXPECT_EQ(safe.boundary, "other");
    auto whole = python_parse(str(safe), safe.boundary);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->size(), 1u);
    EXPECT_EQ((*whole)[0].payload, forged);
}

// --- the platform requests ------------------------------------------------------

TEST(NetRequest, CacheFlagAndTimeoutShapeTheRequest)
{
    struct Case {
        std::int32_t cache;
        ns::URLRequestCachePolicy policy;
    } cases[] = {
        {0, ns::URLRequestCachePolicy::reloadIgnoringLocalCacheData},
        {1, ns::URLRequestCachePolicy::useProtocolCachePolicy},
        {-1, ns::URLRequestCachePolicy::useProtocolCachePolicy},
        {7, ns::URLRequestCachePolicy::useProtocolCachePolicy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cache);
        // Nothing is sent in this test. The two helpers only build requests, so the address need
        // not answer.
        KT::net::request r{"http://127.0.0.1:1/t", 17, c.cache};
        ns::URLRequest g = KT::net::detail::make_get_request(r);
        EXPECT_EQ(g.url, r.url);
        EXPECT_EQ(g.cachePolicy, c.policy);
        EXPECT_DOUBLE_EQ(g.timeoutInterval, 17.0);
        EXPECT_EQ(g.httpMethod, "GET");
        // A GET made here has neither header fields nor a body of its own.
        EXPECT_TRUE(g.headerFields.empty());
        EXPECT_TRUE(g.httpBody.empty());

        // The POST is made from the same settings, so cache flag and time-out must reach it in the
        // same way.
        ns::URLRequest p = KT::net::detail::make_post_request(r, {{"x", "1"}});
        EXPECT_EQ(p.cachePolicy, c.policy);
        EXPECT_DOUBLE_EQ(p.timeoutInterval, 17.0);
        EXPECT_EQ(p.httpMethod, "POST");
    }
}

TEST(NetRequest, PostBodyCarriesEveryField)
{
    // The values include quotes and braces, and one name and its value are not ASCII, so an
    // encoding applied by mistake would show.
    KT::net::form_fields fields = {{"project", "velmora"}, {"properties", "{\"a\":1}"}, {"\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC"}};
    ns::URLRequest p = KT::net::detail::make_post_request({"http://127.0.0.1/", 5, 1}, fields);
    // A missing header becomes an empty string and then fails the prefix check below.
    const std::string type = p.valueForHTTPHeaderField("Content-Type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    // The boundary is taken from the header, as a server would do it, so header and body are shown
    // to agree.
    auto parsed = python_parse(std::string(p.httpBody.begin(), p.httpBody.end()), type.substr(prefix.size()));
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), fields.size());
    for (const auto& part : *parsed) {
        // Looked up by name, so the order of the parts does not matter here. The check comes
        // before at(), which would throw for an unknown name.
        ASSERT_TRUE(fields.count(part.name)) << part.name;
        EXPECT_EQ(part.payload, fields.at(part.name));
        EXPECT_EQ(part.filename, "-");
    }
}

// --- requests on the wire ---------------------------------------------------------

void wait_for_session_queue()
{
    // Completions run on the delegate queue of the shared session, so when it is empty, those
    // already queued have returned. If the queue is of another type, the assertion leaves only
    // this function and the calling test goes on.
    auto queue = std::dynamic_pointer_cast<ns::OperationQueue>(KT::net::detail::shared_session()->delegateQueue());
    ASSERT_TRUE(queue);
    queue->waitUntilAllOperationsAreFinished();
}

TEST(NetGet, StatusBodyAndOkForEachAnswer)
{
    // Only 200 counts as ok; 201 and 204 do not, although they are successes in HTTP. None of the
    // statuses is an error in ec, which is kept for failures of the transport.
    struct Case {
        int status;
        std::string body;
        bool ok;
    } cases[] = {
        {200, "{\"time_ms\":1}", true}, {201, "made", false}, {204, "", false},
        {304, "", false},              {404, "missing", false}, {500, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        LoopbackHttpServer server([&](const Request&, Connection& conn) {
            // The last argument is turned off for 204 and 304, since HTTP allows no body in those
            // answers.
            conn.reply(c.status, c.body, {}, c.status != 204 && c.status != 304);
        });
        // Starts out as a failure, so the check after the call shows that get() resets it.
        std::error_code ec = std::make_error_code(std::errc::io_error);
        KT::net::http::response r = KT::net::get({server.url("/api"), 10, 0}, ec);
        EXPECT_EQ(ec, std::error_code(0, std::system_category()));
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ(r.ok(), c.ok);
        EXPECT_EQ(r.body_text(), c.body);
        const KT::net::response& base = r;
        EXPECT_EQ(base.status(), c.status); // through the root class
        auto requests = server.requests();
        // One call must lead to one request, with no repeat after a 404 or 500.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
    }
}

TEST(NetGet, TransportFailuresAreNSURLErrorsWithoutStatusOrBody)
{
    // Never answers and only waits for the client to hang up, so the request can end only by its
    // own time-out.
    LoopbackHttpServer silent([](const Request&, Connection& conn) { conn.waitForPeerClose(); });
    LoopbackHttpServer truncated([](const Request&, Connection& conn) {
        // Announces 50 bytes, sends the five of "short" and then ends the connection.
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\nshort");
    });
    struct Case {
        const char* name;
        std::string url;
        // In seconds. The silent server gets a limit of 1 to keep the test short, the others 10 so
        // that they fail for their own reason first.
        std::int64_t timeout;
        int code;
    } cases[] = {
        {"slow answer past the time-out", silent.url("/slow"), 1, ns::URLErrorTimedOut},
        {"body shorter than announced", truncated.url("/cut"), 10, ns::URLErrorNetworkConnectionLost},
        {"nothing listening",
         "http://127.0.0.1:" + std::to_string(velmora_test::closedLoopbackPort()) + "/", 10,
         ns::URLErrorCannotConnectToHost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        KT::net::http::response r = KT::net::get({c.url, c.timeout, 1}, ec);
        EXPECT_EQ(ec.value(), c.code);
        EXPECT_STREQ(ec.category().name(), "NSURL");
        EXPECT_TRUE(static_cast<bool>(ec));
        // In the cut-off case a 200 and five bytes did arrive, but a failed transfer reports
        // neither: the status stays 0 and there is no body.
        EXPECT_EQ(r.status(), 0);
        EXPECT_FALSE(r.ok());
        EXPECT_FALSE(r.body());
    }
}

TEST(NetPost, TheServerReceivesAMultipartPostOfTheFields)
{
    LoopbackHttpServer server([](const Request&, Connection& conn) { conn.reply(200, "stored"); });
    KT::net::form_fields fields = {{"project", "velmora"}, {"properties", "{\"event\":\"launch\"}"}};
    std::error_code ec;
    // The multipart body is checked as the server received it, so this covers the whole way from
    // the fields to the wire.
    KT::net::http::response r = KT::net::post({server.url("/api/app_analytics/api.php"), 10, 1}, fields, ec);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.body_text(), "stored");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/app_analytics/api.php");
    const std::string type = requests[0].header("Content-Type");
    const std::string prefix = "multipart/form-data; boundary=velmora-";
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    // The prefix above ends with "velmora-", which is already part of the boundary. Going back by
    // its 8 characters gives the parser the full boundary.
    auto parsed = python_parse(requests[0].body, type.substr(prefix.size() - 8));
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 2u);
    for (const auto& part : *parsed)
        EXPECT_EQ(part.payload, fields.at(part.name));
}

TEST(NetAsync, CompletionRunsOnceOffTheCallersThread)
{
    // Answers one path with a redirect and names the method and target in every other answer, so
    // the body shows which request came last.
    LoopbackHttpServer server([](const Request& request, Connection& conn) {
        if (request.target == "/redirect")
            conn.reply(302, "", {{"Location", "/landed"}});
        else
            conn.reply(200, request.method + " " + request.target);
    });
    struct Seen {
        int calls = 0;
        std::thread::id thread;
        std::string url, body;
        int status = -1;
        std::error_code ec;
    };
    // Starts one request with a completion that records what it was given, waits for it and
    // returns the record. The caller passes a function that starts the request, so GET, POST and a
    // failing request share the same checks.
    auto run = [&](auto start) {
        // Shared with the completion, so the record stays valid for as long as either side needs
        // it.
        auto seen = std::make_shared<Seen>();
        std::promise<void> done;
        start([seen, &done](const KT::net::http::http_completion_response& r, const std::error_code& ec) {
            // Only the first call stores values and fulfils the promise, because fulfilling it
            // twice would throw. Further calls are still counted.
            if (++seen->calls == 1) {
                seen->thread = std::this_thread::get_id();
                seen->url = r.url();
                seen->body = std::string(r.body_text());
                seen->status = r.status();
                seen->ec = ec;
                done.set_value();
            }
        });
        EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        // Waits until the queue is empty, so that a second call already queued would show up in
        // the count.
        wait_for_session_queue();
        return seen;
    };

    auto got = run([&](KT::net::completion c) { KT::net::get_async({server.url("/redirect"), 10, 1}, c); });
    EXPECT_EQ(got->calls, 1);
    EXPECT_NE(got->thread, std::this_thread::get_id());
    // The address reported is the one reached after the redirect, not the one asked for.
    EXPECT_EQ(got->url, server.url("/landed"));
    EXPECT_EQ(got->body, "GET /landed");
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->ec, std::error_code(0, std::system_category()));

    auto posted = run([&](KT::net::completion c) { KT::net::post_async({server.url("/p"), 10, 1}, {{"k", "v"}}, c); });
    EXPECT_EQ(posted->calls, 1);
    EXPECT_EQ(posted->body, "POST /p");

    auto failed = run([&](KT::net::completion c) {
        KT::net::get_async({"http://127.0.0.1:" + std::to_string(velmora_test::closedLoopbackPort()) + "/", 10, 1}, c);
    });
    EXPECT_EQ(failed->calls, 1);
    // A request that fails still calls the completion once, with an empty response and the reason
    // in the error code.
    EXPECT_EQ(failed->url, "");
    EXPECT_EQ(failed->status, 0);
    EXPECT_EQ(failed->ec.value(), ns::URLErrorCannotConnectToHost);
}

TEST(NetAsync, AnExceptionFromTheCompletionIsReportedAndContained)
{
    LoopbackHttpServer server([](const Request&, Connection& conn) { conn.reply(200, "x"); });
    struct Case {
        // One case throws a standard exception, whose text is reported; the other throws an int,
        // which has no text to show.
        std::function<void()> raise;
        std::string expected;
    } cases[] = {
        {[] { throw std::runtime_error("completion failed"); }, "Exception @ 82: completion failed\n"},
        {[] { throw 5; }, "Unknown exception @ 82\n"},
    };
    for (const auto& c : cases) {
        // Capturing begins before the request, because the report is printed from another thread
        // at a moment the test does not control.
        testing::internal::CaptureStdout();
        // Atomic, since the completion runs on another thread.
        std::atomic<int> calls{0};
        std::promise<void> entered;
        // Captures local variables by reference. This works because the test waits for the queue
        // to empty before they go out of scope.
        KT::net::get_async({server.url("/"), 10, 1}, [&](const auto&, const auto&) {
            ++calls;
            // Must come before the throw; after it nothing in this function runs, and the test
            // would wait the full 60 seconds.
            entered.set_value();
            c.raise();
        });
        // Only stored here and asserted later: an assertion that returned at this point would
        // leave the capture of standard output switched on.
        bool ran = entered.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        // The report is written by the same queue block, after the throw.
        wait_for_session_queue();
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ran);
        EXPECT_EQ(calls.load(), 1);
        // Searches for the text instead of comparing the whole output, so other lines printed
        // meanwhile do no harm.
        EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    }
}

} // namespace
