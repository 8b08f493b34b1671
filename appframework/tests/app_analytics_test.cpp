// The usage-analytics client against a loopback HTTP server: what is posted
// (form fields, the event document and its member order), what is only
// logged, answers and redirects, opting in and out, the launch event's
// clock report, the buffer of events kept before the text log exists, and
// what never leaves the machine.
#include "appframework/app_analytics.h"

#include "base/tests/trace_capture.h"
#include "base/http.h"
#include "platform/foundation/user_defaults.h"
#include "platform/net/operation_queue.h"
#include "platform/net/url_session.h"
#include "platform/net/tests/support/loopback_http_server.h"
#include "testing/scratch_dir.h"
#include "testing/text_log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <mutex>
#include <regex>
#include <thread>

namespace {

using json = nlohmann::json;
using KT::Analytics::AppAnalytics;
using velmora_test::LoopbackHttpServer;

// Wall-clock reading in microseconds that the fixture's clock gives for each call. Events carry it
// divided by 1000, so the posted date is 1765000123456 milliseconds and the trailing 789 is
// dropped.
constexpr std::int64_t kNowUs = 1'765'000'123'456'789;

// The text of one field of a multipart/form-data body.
std::optional<std::string> formField(const std::string& body, const std::string& name)
{
    // The body opens with its delimiter line: "--<boundary>".
    const std::string delimiter = body.substr(0, body.find("\r\n"));
    // The closing quote is part of the search text, so a field whose name merely begins with the
    // wanted one does not match.
    const std::string header = "Content-Disposition: form-data; name=\"" + name + "\"";
    std::size_t at = body.find(header);
    if (at == std::string::npos)
        return std::nullopt;
    std::size_t start = body.find("\r\n\r\n", at);
    // The last field ends properly too, because the closing line of the body is the delimiter with
    // two dashes added. When no blank line was found, start is npos, the search from there also
    // finds nothing, and the test below catches both.
    std::size_t end = body.find("\r\n" + delimiter, start);
    if (start == std::string::npos || end == std::string::npos)
        return std::nullopt;
    // The 4 skips the CR LF CR LF that ends the part's headers. For an empty value the next
    // delimiter begins exactly at start + 4, so the length is 0.
    return body.substr(start + 4, end - start - 4);
}

// The members of a JSON object's text in the order they were written.
std::vector<std::string> memberOrder(const std::string& objectText)
{
    std::vector<std::string> keys;
    // A json object keeps its members sorted by key, so the parsed result cannot show the written
    // order; the parser callback sees the keys as they come. Depth 1 is the outermost object, so
    // keys of nested objects such as those inside "session" are left out.
    json::parser_callback_t collect = [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth == 1 && event == json::parse_event_t::key)
            keys.push_back(parsed.get<std::string>());
        // Returning false would make the parser discard the value, and the check on the whole
        // document needs it kept.
        return true;
    };
    const json whole = json::parse(objectText, collect);
    EXPECT_TRUE(whole.is_object());
    return keys;
}

// Gives each test its own loopback server, captured text log and controllable clock. A test may
// queue answers, makes a client with client(), sends events, then reads them back with posted()
// for what reached the server and eventLines() for what was logged. The tests rely on addEvent
// returning after its answer was processed; events sent asynchronously need server.waitForHandled
// first. The logger and AppAnalytics::current are process-wide, so SetUp and TearDown set and
// clear them around each test.
class AppAnalyticsTest : public ::testing::Test {
protected:
    // The default values form an accepted answer, so a test queues one only when it wants
    // something else.
    struct Answer {
        int status = 200;
        std::string body = R"({"success":true})";
        std::vector<std::pair<std::string, std::string>> headers;
    };

    // Each request takes the oldest queued answer, or the default one when the queue is empty. The
    // lock covers the queue alone and is released before the reply is sent.
    LoopbackHttpServer server{[this](const LoopbackHttpServer::Request&, LoopbackHttpServer::Connection& c) {
        Answer a;
        {
            std::lock_guard lock(mutex);
            if (!answers.empty()) {
                a = answers.front();
                answers.pop_front();
            }
        }
        c.reply(a.status, a.body, a.headers);
    }};
    // Guards answers, which the test body fills while the server's handler takes from it.
    std::mutex mutex;
    std::deque<Answer> answers;
    std::shared_ptr<velmora_test::TextLogCapture> log = std::make_shared<velmora_test::TextLogCapture>();
    // The clock functions in options() read this and hasReference through the fixture at each
    // call, so a test can change them after the client has been made.
    std::int64_t offsetUs = 0;
    bool hasReference = false;

    void SetUp() override
    {
        KT::log::set_logger(log);
        KT::log::set_level(4);
    }
    void TearDown() override
    {
        // client() stores a plain pointer to an object that the test body owns. Clearing it keeps
        // the pointer from reaching the next test.
        AppAnalytics::current.store(nullptr);
        KT::log::remove_logger();
    }

    void queueAnswer(Answer a)
    {
        std::lock_guard lock(mutex);
        answers.push_back(std::move(a));
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }

    // The text "use-server" stands for the fixture's server. An empty string could not serve as
    // that default, because it is a case of its own: a client without a host.
    AppAnalytics::Options options(std::string h = "use-server")
    {
        AppAnalytics::Options o;
        o.host = h == "use-server" ? host() : h;
        o.scheme = "http";
        o.clock.now_us = [] { return kNowUs; };
        o.clock.offset_us = [this] { return offsetUs; };
        o.clock.has_reference = [this] { return hasReference; };
        // Does nothing, so whether a reference exists is decided by hasReference alone.
        o.clock.obtain_reference = [] {};
        return o;
    }

    // Makes the new client the current one. When a test makes two, the later one is current; the
    // caller owns both.
    std::unique_ptr<AppAnalytics> client(bool enabled = true, std::string h = "use-server")
    {
        auto c = std::make_unique<AppAnalytics>("velmora", enabled, options(std::move(h)));
        AppAnalytics::current.store(c.get());
        return c;
    }

    // The event documents posted so far, in arrival order.
    std::vector<json> posted()
    {
        std::vector<json> out;
        for (const auto& r : server.requests()) {
            auto properties = formField(r.body, "properties");
            // A request without the field fails the test but adds no document, so later indexes in
            // the result would then shift by one.
            EXPECT_TRUE(properties) << r.body;
            if (properties)
                out.push_back(json::parse(*properties));
        }
        return out;
    }

    std::vector<std::string> eventLines()
    {
        std::vector<std::string> out;
        // Warnings and errors without the "[event] " prefix are skipped, so tests compare the
        // event lines alone; each of those must have been logged at info level.
        for (const auto& [level, text] : log->entries())
            if (text.rfind("[event] ", 0) == 0) {
                EXPECT_EQ(level, KT::log::level_info);
                out.push_back(text);
            }
        return out;
    }
};

// Both ways of being silent, switched off and lacking a host, stop the post but not the local log:
// the events still appear there, with their properties as compact JSON.
TEST_F(AppAnalyticsTest, NothingIsPostedWhileDisabledOrWithoutAHost)
{
    struct Case {
        const char* what;
        bool enabled;
        std::string host;
    };
    for (const Case& c : {Case{"disabled", false, "use-server"}, Case{"no host", true, ""}}) {
        SCOPED_TRACE(c.what);
        log->clear();
        auto analytics = client(c.enabled, c.host);
        analytics->addEvent("scan", {{"blocks", 4}}, 0);
        analytics->addQuitEvent();
        EXPECT_EQ(eventLines(), (std::vector<std::string>{R"([event] scan {"blocks":4})", "[event] quit"}));
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AppAnalyticsTest, UserHasNotOptedInUntilTheSettingIsOn)
{
    // The settings live in a scratch folder, so the test neither reads nor changes those of the
    // user running it.
    velmora_test::ScratchDir dir{"analytics"};
    auto defaults = ns::UserDefaults::create("com.kestrunelabs.analytics-test", dir.path());
    // A setting that was never written counts as not opted in, and an unset host gives the empty
    // host with which nothing is posted.
    EXPECT_FALSE(KT::Analytics::userOptedIn(*defaults));
    EXPECT_EQ(AppAnalytics::optionsFromDefaults(*defaults).host, "");
    defaults->setObject(KT::Analytics::kEnabledDefaultsKey, ns::Value(true));
    defaults->setObject(KT::Analytics::kServiceHostDefaultsKey, ns::Value(std::string("stats.example.org")));
    EXPECT_TRUE(KT::Analytics::userOptedIn(*defaults));
    EXPECT_EQ(AppAnalytics::optionsFromDefaults(*defaults).host, "stats.example.org");
    defaults->setObject(KT::Analytics::kEnabledDefaultsKey, ns::Value(false));
    EXPECT_FALSE(KT::Analytics::userOptedIn(*defaults));
}

TEST_F(AppAnalyticsTest, PostedFormCarriesProjectAndEventDocument)
{
    auto analytics = client();
    analytics->addEvent("first", {{"n", 1}, {"name", "Z\xc3\xbcrich"}}, 0);
    analytics->addEvent("second", json(), 0);

    auto requests = server.requests();
    // Stops the test here when a request is lacking, since the lines below index into the list.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/app_analytics/api.php");
    EXPECT_EQ(formField(requests[0].body, "project"), "velmora");
    const std::string text = *formField(requests[0].body, "properties");
    EXPECT_EQ(memberOrder(text),
              (std::vector<std::string>{"event_date", "event_index", "event_name", "event_props", "session"}));
    // An indented dump puts a space after each member's colon, so this fails if the document is
    // written in that form.
    EXPECT_EQ(text.find(": "), std::string::npos) << "compact";
    EXPECT_NE(text.find("Z\xc3\xbcrich"), std::string::npos) << "raw UTF-8";

    auto docs = posted();
    EXPECT_EQ(docs[0]["event_name"], "first");
    EXPECT_EQ(docs[0]["event_index"], 0);
    EXPECT_EQ(docs[0]["event_date"], kNowUs / 1000);
    EXPECT_EQ(docs[0]["event_props"], (json{{"n", 1}, {"name", "Z\xc3\xbcrich"}}));
    EXPECT_EQ(docs[1]["event_index"], 1);
    // Null properties leave the member out altogether; it is not posted as null.
    EXPECT_FALSE(docs[1].contains("event_props"));
    EXPECT_EQ(docs[0]["session"], json::parse(analytics->descriptorText()));
    EXPECT_EQ(docs[1]["session"], docs[0]["session"]);
}

// The clients are disabled because the descriptor can be read without posting. Two of them show
// which identifier belongs to one client and which is shared: "id" differs between them,
// "machine_id" does not.
TEST_F(AppAnalyticsTest, DescriptorDescribesThisLaunchInKeyOrder)
{
    auto a = client(false);
    auto b = client(false);
    const json d = json::parse(a->descriptorText());
    EXPECT_EQ(memberOrder(a->descriptorText()),
              (std::vector<std::string>{"app", "arch", "build", "build_id", "debug", "env", "hw", "id", "machine_id",
                                        "osvers", "platform", "version"}));
    EXPECT_TRUE(std::regex_match(d["id"].get<std::string>(),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    EXPECT_NE(d["id"], json::parse(b->descriptorText())["id"]) << "one identifier per client";
    EXPECT_EQ(d["machine_id"], json::parse(b->descriptorText())["machine_id"]);
    EXPECT_EQ(d["debug"], false);
    EXPECT_EQ(d["platform"], "linux");
    // Compared with the configured processors rather than those online, so a processor taken
    // offline does not change the expected number.
    EXPECT_EQ(d["hw"]["ncpu"].get<long>(), sysconf(_SC_NPROCESSORS_CONF));
    EXPECT_GT(d["hw"]["memory"].get<std::uint64_t>(), 0u);
    EXPECT_TRUE(d["hw"]["model"].is_string());
    EXPECT_EQ(memberOrder(d["env"].dump()), (std::vector<std::string>{"country", "lang"}));
}

// Logging and posting follow different rules. The log shows each value except null and empty
// containers, so false, 0 and an empty string do appear. The post carries "event_props" for
// objects alone, the empty object included. OmitLoggedProps shortens the log line and leaves the
// posted properties whole.
TEST_F(AppAnalyticsTest, PropertiesOfEachKindAreLoggedAndPostedAsTheRulesSay)
{
    struct Case {
        const char* what;
        json properties;
        unsigned flags;
        std::string line;
        std::optional<json> postedProps; // nullopt: no "event_props"
    };
    const std::vector<Case> cases = {
        {"object", {{"a", 1}}, 0, R"([event] e {"a":1})", json{{"a", 1}}},
        {"empty object", json::object(), 0, "[event] e", json::object()},
        {"array", json::array({1, 2}), 0, "[event] e [1,2]", std::nullopt},
        {"empty array", json::array(), 0, "[event] e", std::nullopt},
        {"string", "text", 0, R"([event] e "text")", std::nullopt},
        {"empty string", "", 0, R"([event] e "")", std::nullopt},
        {"false", false, 0, "[event] e false", std::nullopt},
        {"zero", 0, 0, "[event] e 0", std::nullopt},
        {"null", json(), 0, "[event] e", std::nullopt},
        {"object, not logged", {{"a", 1}}, AppAnalytics::OmitLoggedProps, "[event] e", json{{"a", 1}}},
    };
    auto analytics = client();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        log->clear();
        analytics->addEvent("e", c.properties, c.flags);
        EXPECT_EQ(eventLines(), std::vector<std::string>{c.line});
        auto docs = posted();
        // The log is cleared for each case but the server's requests add up, so case i finds its
        // own document at index i.
        ASSERT_EQ(docs.size(), i + 1);
        if (c.postedProps)
            EXPECT_EQ(docs[i]["event_props"], *c.postedProps);
        else
            EXPECT_FALSE(docs[i].contains("event_props"));
    }
}

TEST_F(AppAnalyticsTest, TextThatIsNotUtf8NeitherThrowsNorStopsThePost)
{
    auto analytics = client();
    // The byte E9 opens a three-byte UTF-8 sequence that never continues, and a strict json dump
    // throws on such text. The client has to write a replacement character, the bytes EF BF BD, in
    // its place.
    EXPECT_NO_THROW(analytics->addEvent("bad", {{"name", "caf\xe9"}}, 0));
    // Here the bad byte is in the event's name: FF cannot occur in UTF-8 at all. The event must
    // still be posted with the next index and logged.
    EXPECT_NO_THROW(analytics->addEvent("bad\xff", json(), 0));
    auto docs = posted();
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0]["event_props"]["name"], "caf\xef\xbf\xbd"); // the replacement character
    EXPECT_EQ(docs[1]["event_index"], 1);
    EXPECT_EQ(eventLines().size(), 2u);
}

// The index counts posted events, not logged ones: "hidden" takes none, so "analytics_enabled"
// gets 0 and "shown" gets 1.
TEST_F(AppAnalyticsTest, EventsLoggedWhileDisabledDoNotUseAnIndex)
{
    auto analytics = client(false);
    analytics->addEvent("hidden", json(), 0);
    analytics->setEnabled(true); // posts "analytics_enabled" asynchronously
    // Without this wait "shown" could reach the server first, and the order checked below would
    // depend on timing.
    ASSERT_TRUE(server.waitForHandled(1));
    analytics->addEvent("shown", json(), 0);
    auto docs = posted();
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0]["event_name"], "analytics_enabled");
    EXPECT_EQ(docs[0]["event_index"], 0);
    EXPECT_EQ(docs[1]["event_name"], "shown");
    EXPECT_EQ(docs[1]["event_index"], 1);
}

// Setting the state it already has neither posts nor logs. Opting out is itself only logged:
// "analytics_disabled" appears in the text log but not on the server, like the events after it.
TEST_F(AppAnalyticsTest, NothingLeavesTheMachineAfterOptingOut)
{
    auto analytics = client(true);
    analytics->setEnabled(true); // already on: nothing
    analytics->addEvent("before", json(), 0);
    analytics->setEnabled(false);
    analytics->setEnabled(false); // already off: nothing
    analytics->addEvent("after", json(), 0);
    analytics->addQuitEvent();
    auto docs = posted();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0]["event_name"], "before");
    EXPECT_EQ(eventLines(), (std::vector<std::string>{"[event] before", "[event] analytics_disabled",
                                                      "[event] after", "[event] quit"}));
}

// Strings that hold a path are taken out of the posted copy, at each level of nesting: a member
// goes together with its key, a list entry goes alone. Here "/dev/sda" is dropped and "sda" stays,
// and "nested" keeps just its "tool".
TEST_F(AppAnalyticsTest, PostedPropertiesNameNoFiles)
{
    auto analytics = client();
    const json properties = {{"file", "/home/ann/Secret plans.txt"},
                             {"count", 3},
                             {"nested", {{"relative", "Documents/a.txt"}, {"tool", "vlscan"}}},
                             {"list", {"/dev/sda", "sda"}}};
    analytics->addEvent("task", properties, 0);
    auto docs = posted();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0]["event_props"],
              (json{{"count", 3}, {"nested", {{"tool", "vlscan"}}}, {"list", {"sda"}}}));
    // Searches the whole body, so the name may not slip through in another form field either.
    EXPECT_EQ(server.requests()[0].body.find("Secret"), std::string::npos);
    EXPECT_EQ(eventLines(), std::vector<std::string>{"[event] task " + properties.dump()}) << "the local log keeps them";
}

TEST_F(AppAnalyticsTest, EventsBeforeTheTextLoggerComeLaterAfterASessionLine)
{
    KT::log::remove_logger();
    auto analytics = client(false);
    analytics->addEvent("one", {{"k", "v"}}, 0);
    analytics->addEvent("two", json(), 0);
    KT::log::set_logger(log);
    // The first event logged once a logger exists writes out the kept ones: the session line, then
    // "one" and "two" in their order, then itself.
    analytics->addEvent("three", {{"x", 1}}, 0);
    EXPECT_EQ(eventLines(), (std::vector<std::string>{"[event] session " + analytics->descriptorText(),
                                                      R"([event] one {"k":"v"})", "[event] two",
                                                      R"([event] three {"x":1})"}));

    // With flag 2 the flushed entries lose their properties too.
    KT::log::remove_logger();
    analytics->addEvent("four", {{"k", "v"}}, 0);
    KT::log::set_logger(log);
    log->clear();
    // The flag of the event that triggers the writing decides, not the flag given when an event
    // was kept: "four" was added with 0 and still loses its properties. The session line is
    // written again for this second batch.
    analytics->addEvent("five", {{"x", 1}}, AppAnalytics::OmitLoggedProps);
    EXPECT_EQ(eventLines(), (std::vector<std::string>{"[event] session " + analytics->descriptorText(),
                                                      "[event] four", "[event] five"}));
}

// When the buffer is full the newest events are dropped and the oldest stay. With 7 too many, e0
// up to e(limit - 1) survive, and a single warning gives the number lost.
TEST_F(AppAnalyticsTest, EventsKeptBeforeTheTextLoggerAreBounded)
{
    KT::log::remove_logger();
    auto analytics = client(false);
    const std::size_t extra = 7;
    for (std::size_t i = 0; i < AppAnalytics::kPendingLimit + extra; ++i)
        analytics->addEvent("e" + std::to_string(i), json(), 0);
    KT::log::set_logger(log);
    analytics->addEvent("last", json(), 0);
    auto lines = eventLines();
    // The session line, the kept events and "last" make the limit plus 2. The session line is at
    // index 0, so e0 is at 1 and the last kept event at the limit itself.
    ASSERT_EQ(lines.size(), AppAnalytics::kPendingLimit + 2);
    EXPECT_EQ(lines[1], "[event] e0");
    EXPECT_EQ(lines[AppAnalytics::kPendingLimit], "[event] e" + std::to_string(AppAnalytics::kPendingLimit - 1));
    EXPECT_EQ(lines.back(), "[event] last");
    EXPECT_EQ(log->linesStartingWith(KT::log::level_warning, "addEvent: ").size(), 1u);
    EXPECT_EQ(log->linesStartingWith(KT::log::level_warning, "addEvent: ")[0],
              "addEvent: " + std::to_string(extra) + " events dropped before the log was open");
}

TEST_F(AppAnalyticsTest, AnswersAreCheckedAndFailuresOnlyLogged)
{
    struct Case {
        const char* what;
        Answer answer;
        std::string line; // the level-1 line, empty for none
    };
    // The status is judged before the body, so a 500 that says success is still an error.
    // "success" must be the JSON value true; the text "true" is refused like a missing member.
    const std::vector<Case> cases = {
        {"accepted", {200, R"({"success":true,"other":1})", {}}, ""},
        {"server error", {500, R"({"success":true})", {}}, "processResponse: http status code = 500"},
        {"not found", {404, "", {}}, "processResponse: http status code = 404"},
        {"empty body", {200, "", {}}, "processResponse: invalid json response: "},
        {"not json", {200, "<html>", {}}, "processResponse: invalid json response: "},
        {"refused", {200, R"({"success":false})", {}}, "processResponse: success not found"},
        {"no success", {200, R"({"ok":true})", {}}, "processResponse: success not found"},
        {"success as text", {200, R"({"success":"true"})", {}}, "processResponse: success not found"},
        {"redirect answer", {302, "", {{"Location", "/elsewhere"}}}, "processResponse: http status code = 302"},
    };
    auto analytics = client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log->clear();
        queueAnswer(c.answer);
        analytics->addEvent("e", json(), 0);
        auto errors = log->linesStartingWith(KT::log::level_error, "");
        if (c.line.empty()) {
            EXPECT_TRUE(errors.empty());
        } else {
            ASSERT_EQ(errors.size(), 1u);
            // Only the beginning is compared, as the logged line may go on after it.
            EXPECT_EQ(errors[0].substr(0, c.line.size()), c.line);
        }
    }
    EXPECT_EQ(server.requests().size(), cases.size()) << "no retry, no redirect followed";

    log->clear();
    std::error_code none;
    const std::uint16_t closed = velmora_test::closedLoopbackPort();
    // Made directly rather than with client(), so the earlier client stays the current one.
    // Nothing listens on the port, so the connection fails and must end as one logged line.
    auto offline = std::make_unique<AppAnalytics>("velmora", true, options("127.0.0.1:" + std::to_string(closed)));
    offline->addEvent("e", json(), 0); // does not throw
    auto errors = log->linesStartingWith(KT::log::level_error, "processResponse: network error ");
    EXPECT_EQ(errors.size(), 1u);
}

// Following such a redirect would hand the event to a host the user did not configure; 307 and 308
// even ask for the same method and body again. Four requests here and none at the other server
// show that each event was sent once.
TEST_F(AppAnalyticsTest, HttpRedirectToAnotherHostIsNotFollowed)
{
    LoopbackHttpServer other([](const LoopbackHttpServer::Request&, LoopbackHttpServer::Connection& c) {
        c.reply(200, R"({"success":true})");
    });
    auto analytics = client();
    for (int status : {301, 302, 307, 308}) {
        queueAnswer({status, "", {{"Location", other.url("/api/app_analytics/api.php")}}});
        analytics->addEvent("e", {{"k", 1}}, 0);
    }
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_TRUE(other.requests().empty());
}

TEST_F(AppAnalyticsTest, PostURLFromTheServerIsUsedOnlyOnTheConfiguredHost)
{
    LoopbackHttpServer other([](const LoopbackHttpServer::Request&, LoopbackHttpServer::Connection& c) {
        c.reply(200, R"({"success":true})");
    });
    const std::string origin = "http://" + host();
    const std::vector<std::string> refused = {
        other.url("/collect"),                          // another port of the same address
        origin + "9/collect",                           // a longer port that begins with ours
        "http://127.0.0.1:" + std::to_string(server.port()) + "@evil.example/x", // user info
        origin,                                         // no path
        "https://" + host() + "/collect",               // not the configured scheme
        "ftp://" + host() + "/x",
        "http:/",                                       // shorter than 8 bytes
        "",
    };
    auto analytics = client();
    kt_test::trace_capture trace;
    for (const auto& url : refused) {
        SCOPED_TRACE(url);
        queueAnswer({200, json{{"success", true}, {"posturl", url}}.dump(), {}});
        analytics->addEvent("e", json(), 0);
        EXPECT_EQ(analytics->redirectURL(), "");
    }
    EXPECT_TRUE(other.requests().empty());
    // A refused address leaves no trace record, so the records compared at the end come from the
    // accepted one alone.
    EXPECT_TRUE(trace.records(KT::trace::subsystems::analytics).empty());

    // {"success": false} still names the place; a later answer without
    // "posturl" leaves it in force.
    queueAnswer({200, json{{"success", false}, {"posturl", origin + "/v2/collect"}}.dump(), {}});
    analytics->addEvent("move", json(), 0);
    EXPECT_EQ(analytics->redirectURL(), origin + "/v2/collect");
    analytics->addEvent("a", json(), 0);
    analytics->addEvent("b", json(), 0);
    auto requests = server.requests();
    // The eight refused rounds and three more events make 11 requests. "move", at index 8, still
    // went to the old address because the new one came in its answer; "a" and "b", at 9 and 10,
    // use the new one.
    ASSERT_EQ(requests.size(), refused.size() + 3);
    EXPECT_EQ(requests[refused.size() + 1].target, "/v2/collect");
    EXPECT_EQ(requests[refused.size() + 2].target, "/v2/collect");
    EXPECT_EQ(log->count("processResponse: success not found"), 1u);

    std::vector<std::string> texts;
    for (const auto& r : trace.records(KT::trace::subsystems::analytics)) {
        EXPECT_EQ(r.event, 0);
        // Joins format, level and first text argument with bars, so that one comparison checks all
        // three and the order of the records.
        texts.push_back(r.format + "|" + std::to_string(r.level) + (r.texts.empty() ? "" : "|" + r.texts[0]));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Set redirect URL: %s|6|" + origin + "/v2/collect",
                                               "Using redirect URL|7", "Using redirect URL|7"}));
}

TEST_F(AppAnalyticsTest, AsyncCompletionActsOnlyForTheCurrentClient)
{
    const std::string target = "http://" + host() + "/next";
    {
        auto stale = client();
        // The client stays alive but is no longer current, which is the condition the completion
        // of an asynchronous post has to notice.
        AppAnalytics::current.store(nullptr);
        queueAnswer({200, json{{"success", true}, {"posturl", target}}.dump(), {}});
        stale->addMenuEvent("Open", {{"from", "toolbar"}});
        // Makes sure the menu event has taken the queued answer with the "posturl". Otherwise the
        // synchronous post below could take it instead and the test would check the wrong path.
        ASSERT_TRUE(server.waitForHandled(1));
        // A synchronous post of the same client: the session finishes the
        // earlier transfer long before this one's round trip, and its
        // completion has run once the queue is drained.
        stale->addEvent("sync", json(), 0);
        auto queue = std::dynamic_pointer_cast<ns::OperationQueue>(KT::net::detail::shared_session()->delegateQueue());
        ASSERT_TRUE(queue);
        // The check that nothing was set means something only after the completion has had its
        // chance to run, hence the wait for the queue.
        queue->waitUntilAllOperationsAreFinished();
        EXPECT_EQ(stale->redirectURL(), "");
        EXPECT_EQ(posted()[0]["event_name"], "menu_Open");
    }
    auto analytics = client();
    queueAnswer({200, json{{"success", true}, {"posturl", target}}.dump(), {}});
    analytics->addMenuEvent("Save", json());
    // The completion runs some time after the server has answered, so the test polls for its
    // effect. The 30 seconds are only a ceiling: the loop ends as soon as the address is set, and
    // on a timeout the check below fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (analytics->redirectURL().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(analytics->redirectURL(), target);
}

// The clock is reported when a reference exists and the offset is at least 2 seconds. The drift is
// cut to whole seconds: 7,900,000 microseconds give 7, while 1,999,999 are not reported. A
// negative offset, a clock ahead of the reference, is not reported either.
TEST_F(AppAnalyticsTest, LaunchEventReportsAClockThatLagsTheReference)
{
    struct Case {
        std::int64_t offset;
        bool reference;
        json properties; // null: none
    };
    const std::vector<Case> cases = {
        {3'000'000, true, {{"sysclock", {{"bad", true}, {"corrected", true}, {"drift_sec", 3}}}}},
        {2'000'000, true, {{"sysclock", {{"bad", true}, {"corrected", true}, {"drift_sec", 2}}}}},
        {7'900'000, true, {{"sysclock", {{"bad", true}, {"corrected", true}, {"drift_sec", 7}}}}},
        {1'999'999, true, json()},
        {1'000'000, true, json()},
        {-3'000'000, true, json()},
        {3'000'000, false, json()},
    };
    auto analytics = client();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].offset);
        offsetUs = cases[i].offset;
        hasReference = cases[i].reference;
        analytics->addLaunchEvent();
        // The launch event is posted asynchronously and the server's count runs over all cases, so
        // case i waits for i + 1 requests before reading document i.
        ASSERT_TRUE(server.waitForHandled(i + 1));
        json doc = posted()[i];
        EXPECT_EQ(doc["event_name"], "launch");
        if (cases[i].properties.is_null())
            EXPECT_FALSE(doc.contains("event_props"));
        else
            EXPECT_EQ(doc["event_props"], cases[i].properties);
    }
}

} // namespace
