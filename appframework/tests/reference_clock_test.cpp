// The reference clock: the two halves of a refresh driven with clocks of
// the test's own, and whole refreshes against a loopback HTTP server
// (answers, redirects, errors, a stalled server, an offline service).
#include "appframework/reference_clock.h"

#include "base/http.h"
#include "base/tests/trace_capture.h"
#include "platform/net/tests/support/loopback_http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_t_ = KT::chrono::reference_clock;
using velmora_test::LoopbackHttpServer;

// Tests how the reference clock asks a time service for the time, judges the answer and corrects
// the machine's clock with it. Most tests call begin_request and process_response directly and
// move a hand-set steady clock between them, so limits can be checked to the nanosecond without
// waiting. The HTTP tests use a loopback server and the real steady clock, start requests with
// obtain_reference or now, and poll until the clock is idle. The reference clock's state is
// static, so each test starts and ends with a reset.
constexpr std::int64_t kSecondUs = 1'000'000;
constexpr std::int64_t kSecondNs = 1'000'000'000;

// The machine's clocks as the test sets them: the system clock fully, the
// steady clock as the real one plus a jump the test adds (so that real
// round trips stay real).
std::atomic<std::int64_t> g_system_us{1'700'000'000LL * kSecondUs};
// Added to the real steady clock to skip over long waits. It has no effect while g_manual_steady
// is set.
std::atomic<std::int64_t> g_steady_jump_ns{0};
// Chooses between the hand-set steady time and the real one plus the jump.
std::atomic<bool> g_manual_steady{false};
// Atomic, like the other clock values, because a request over HTTP completes while the test thread
// merely sleeps, so the clock can be read from another thread.
std::atomic<std::int64_t> g_steady_ns{1'000 * kSecondNs};

std::int64_t test_system_us() { return g_system_us.load(); }
std::int64_t test_steady_ns()
{
    if (g_manual_steady.load())
        return g_steady_ns.load();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
               .count() +
           g_steady_jump_ns.load();
}

// Holds no state of its own: the helpers work on the static reference clock and the global clock
// values, so these tests cannot run in parallel within one process.
class ReferenceClock : public ::testing::Test {
protected:
    // Every test starts at the same system and steady time, with the steady clock standing still
    // until the test moves it.
    void SetUp() override
    {
        g_system_us = 1'700'000'000LL * kSecondUs;
        g_steady_ns = 1'000 * kSecondNs;
        g_steady_jump_ns = 0;
        g_manual_steady = true;
        clock_t_::set_clocks_for_testing(test_system_us, test_steady_ns);
        // With no service set, now() starts no request of its own. Tests that want one set a
        // server's address later.
        clock_t_::set_service_url({});
        clock_t_::reset_for_testing();
    }
    void TearDown() override
    {
        // A request a test left in flight is given up: its answer, should it
        // still come, belongs to an older generation and is dropped.
        clock_t_::set_service_url({});
        clock_t_::reset_for_testing();
        // Takes the test's clock functions out again, so that they do not stay installed after the
        // test.
        clock_t_::set_clocks_for_testing(nullptr, nullptr);
    }

    // Measures its limit with the real steady clock, because the test's own may be standing still.
    // Returns false on a timeout. Idle means the request has ended, but its trace record may still
    // be on the way; awaitRecords is for that.
    static bool waitUntilIdle(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (clock_t_::request_in_flight()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    static KT::net::http::http_completion_response answer(int status, const std::string& body)
    {
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(body.begin(), body.end());
        // An empty body is passed as a null pointer and not as an empty vector. This is how the
        // tests produce an answer without data.
        return KT::net::http::http_completion_response(body.empty() ? nullptr : bytes, "http://t", status);
    }
    static std::string timeBody(std::int64_t ms) { return "{\"time_ms\": " + std::to_string(ms) + "}"; }

    // One refresh through both halves: the answer arrives roundTripNs after
    // the request began.
    static void refresh(const std::string& body, std::int64_t roundTripNs = 0, int status = 200)
    {
        // A failed ASSERT here leaves only this helper, and the calling test goes on. Callers must
        // first reset the clock or move the steady time past the current wait, or the request is
        // refused.
        ASSERT_TRUE(clock_t_::begin_request());
        // This takes effect only with the hand-set steady clock, which reads g_steady_ns. The time
        // added between the two halves is the whole latency the clock sees.
        g_steady_ns += roundTripNs;
        // The answer is processed within this call, so callers can check the result at once,
        // without waitUntilIdle.
        clock_t_::process_response(answer(status, body));
    }

    // Microseconds since the epoch, the same unit as g_system_us, so the two can be compared
    // directly.
    static std::int64_t nowUs() { return clock_t_::now().time_since_epoch().count(); }

    static std::vector<kt_test::trace_record> clockRecords(kt_test::trace_capture& capture)
    {
        return capture.records(KT::trace::subsystems::clock);
    }
    // Records are matched by their format text with the placeholders still in it, so callers pass
    // "request failed: %d" and check the numbers separately.
    static std::size_t countRecords(kt_test::trace_capture& capture, const std::string& format)
    {
        std::size_t n = 0;
        for (const auto& r : clockRecords(capture))
            n += r.format == format;
        return n;
    }
    // The count once it reached at least n, or what it was after 5 s.
    static std::size_t awaitRecords(kt_test::trace_capture& capture, const std::string& format, std::size_t n)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Stops early once enough records are there. The returned count may be higher than n,
        // which lets callers notice extra ones.
        while (countRecords(capture, format) < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return countRecords(capture, format);
    }
};

TEST_F(ReferenceClock, CorrectsOnlyAClockThatLagsByFiveSecondsOrMore)
{
    struct Case {
        std::int64_t referenceAheadMs; // reference minus the machine's clock
        std::int64_t expectedOffsetUs; // the reference keeps whole seconds
        std::int64_t expectedShiftUs;
    };
    // The offset is always stored, but it shifts the clock only from 5 s upwards. A reference
    // 5'999 ms ahead is cut to whole seconds, giving 5 s and a correction; 4'999 ms gives 4 s and
    // none. A reference behind the machine's clock is stored as a negative offset and never
    // applied.
    const Case cases[] = {
        {10'000, 10 * kSecondUs, 10 * kSecondUs}, {5'000, 5 * kSecondUs, 5 * kSecondUs},
        {5'999, 5 * kSecondUs, 5 * kSecondUs},    {4'999, 4 * kSecondUs, 0},
        {3'000, 3 * kSecondUs, 0},                {0, 0, 0},
        {-10'000, -10 * kSecondUs, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.referenceAheadMs);
        // Without the reset the next request would be refused, because the steady clock has not
        // moved since the last one.
        clock_t_::reset_for_testing();
        g_system_us = 1'700'000'000LL * kSecondUs;
        refresh(timeBody(g_system_us / 1000 + c.referenceAheadMs));
        ASSERT_TRUE(clock_t_::has_reference());
        EXPECT_EQ(clock_t_::offset(), c.expectedOffsetUs);
        // Moving the system clock a little shows that now() follows it and adds the shift, and
        // does not simply return the stored reference.
        g_system_us += 123;
        EXPECT_EQ(nowUs(), g_system_us + c.expectedShiftUs);
    }
}

TEST_F(ReferenceClock, HalfTheRoundTripIsTakenOffAndLongRoundTripsAreDiscarded)
{
    kt_test::trace_capture capture;
    // The service's time in milliseconds, 60 s ahead of the machine's clock.
    const std::int64_t sent = g_system_us / 1000 + 60'000;
    struct Case {
        std::int64_t roundTripNs;
        bool kept;
    };
    // Latency is compared in whole milliseconds: 1'000'900'000 ns counts as 1000 ms and is kept,
    // while 1001 ms is discarded.
    const Case cases[] = {{0, true}, {400'000'000, true}, {1'000'900'000, true}, {1'001'000'000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.roundTripNs);
        clock_t_::reset_for_testing();
        refresh(timeBody(sent), c.roundTripNs);
        EXPECT_EQ(clock_t_::has_reference(), c.kept);
        if (c.kept) {
            // For 400'000'000 ns the half is 200 ms. The time sent then falls from a full second
            // to 800 ms past the one before, and the cut to whole seconds makes the offset 59 s
            // and not 60 s.
            const std::int64_t halfMs = c.roundTripNs / 2'000'000;
            // Whole seconds of (sent - half) in microseconds.
            EXPECT_EQ(clock_t_::offset(), (sent - halfMs) / 1000 * kSecondUs - g_system_us);
        }
    }
    // The capture spans all four cases, so the lists show the records of the whole loop in order,
    // each as the time received and the milliseconds involved.
    std::vector<std::vector<std::int64_t>> discarded, adjusted;
    for (const auto& r : clockRecords(capture)) {
        std::vector<std::int64_t> numbers(r.numbers.begin(), r.numbers.end());
        if (r.format == "discarding ref clock %d due to excessive latency: %d")
            discarded.push_back(numbers);
        if (r.format == "adjusted ref clock %d by %dms for latency")
            adjusted.push_back(numbers);
    }
    EXPECT_EQ(discarded, (std::vector<std::vector<std::int64_t>>{{sent, 1001}}));
    // The third adjustment is 500 ms: half of 1000.9 ms with the fraction dropped. The discarded
    // answer has no adjustment record.
    EXPECT_EQ(adjusted, (std::vector<std::vector<std::int64_t>>{{sent, 0}, {sent, 200}, {sent, 500}}));
}

TEST_F(ReferenceClock, AnswersThatGiveNoReference)
{
    struct Case {
        int status;
        std::string body;
        std::string record;
        std::vector<std::int64_t> numbers;
    };
    // The 404 case carries a valid time, so the status must be judged before the body. A number
    // given as a string, an array at the top level and text after the object all count as JSON
    // errors. The time 1523646530000 is itself refused; the next test shows that one millisecond
    // more is accepted.
    const std::vector<Case> cases = {
        {200, "", "invalid response: %d", {ENODATA}},
        {404, timeBody(1'700'000'000'000LL), "invalid response: %d", {404}},
        {500, "", "invalid response: %d", {500}},
        {200, "not json", "json error: %s", {}},
        {200, "[1700000000000]", "json error: %s", {}},
        {200, "{}", "json error: %s", {}},
        {200, "{\"time_ms\": \"1700000000000\"}", "json error: %s", {}},
        {200, "{\"time_ms\": 1} // comment", "json error: %s", {}},
        {200, timeBody(1523646530000LL), "invalid ref time: %d", {1523646530000LL}},
        {200, timeBody(-5), "invalid ref time: %d", {-5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // A new capture for each case, so the count of three records below covers a single
        // refresh.
        kt_test::trace_capture capture;
        clock_t_::reset_for_testing();
        refresh(c.body, 0, c.status);
        EXPECT_FALSE(clock_t_::has_reference());
        EXPECT_FALSE(clock_t_::request_in_flight());
        const auto records = clockRecords(capture);
        // An assertion, because the lines below index the records. A failed refresh writes its
        // begin, one reason and its end, and nothing else.
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[0].format, "request begin");
        EXPECT_EQ(records[1].format, c.record);
        EXPECT_EQ(records[1].level, 2);
        // The JSON cases list no numbers because their record carries a text, which is not
        // compared here.
        if (!c.numbers.empty()) {
            EXPECT_EQ(std::vector<std::int64_t>(records[1].numbers.begin(), records[1].numbers.end()), c.numbers);
        }
        EXPECT_EQ(records[2].format, "request end");
    }
}

TEST_F(ReferenceClock, AcceptsTheFirstPlausibleTimeAndTruncatesFractions)
{
    struct Case {
        std::string body;
        std::int64_t referenceMs;
    };
    // The first case is far behind the machine's clock, so its offset is negative but still
    // stored. The second gives 1700000012345 ms, hence 1700000012 s and an offset of 12 s; the
    // unrelated member "other" is ignored.
    const Case cases[] = {
        {timeBody(1523646530001LL), 1523646530001LL},
        {"{\"other\": [1], \"time_ms\": 1700000012345.9}", 1700000012345LL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        clock_t_::reset_for_testing();
        refresh(c.body);
        ASSERT_TRUE(clock_t_::has_reference());
        EXPECT_EQ(clock_t_::offset(), c.referenceMs / 1000 * kSecondUs - g_system_us);
    }
}

TEST_F(ReferenceClock, NoSecondRequestWithinFiveSecondsOrWhileOneIsInFlight)
{
    kt_test::trace_capture capture;
    ASSERT_TRUE(clock_t_::begin_request());
    EXPECT_FALSE(clock_t_::begin_request()); // in flight
    clock_t_::process_response(answer(200, timeBody(g_system_us / 1000)));
    // One nanosecond short of 5 s after the request. The next step reaches exactly 5 s, which is
    // enough.
    g_steady_ns += 4'999'999'999;
    EXPECT_FALSE(clock_t_::begin_request());
    g_steady_ns += 1;
    EXPECT_TRUE(clock_t_::begin_request());
    // Four calls were made and two were refused. A refused call leaves no "request begin" record.
    EXPECT_EQ(countRecords(capture, "request begin"), 2u);
}

TEST_F(ReferenceClock, AFailedRefreshKeepsServingTheEarlierReference)
{
    refresh(timeBody(g_system_us / 1000 + 30'000));
    ASSERT_TRUE(clock_t_::has_reference());
    // Past the 5 s minimum between requests, so that the refresh below is let through.
    g_steady_ns += 10 * kSecondNs;
    refresh("", 0, 503);
    // has_reference speaks of the latest refresh, not of whether now() can still correct the time:
    // it turns false here although the earlier offset stays in use.
    EXPECT_FALSE(clock_t_::has_reference());
    // The saved reference still corrects the clock.
    EXPECT_EQ(nowUs(), g_system_us + 30 * kSecondUs);
}

TEST_F(ReferenceClock, AClockSetBackIsNotCorrectedAndAsksAgain)
{
    LoopbackHttpServer server([](const LoopbackHttpServer::Request&, LoopbackHttpServer::Connection& c) {
        c.reply(200, "{\"time_ms\": 1700000030000}");
    });
    refresh(timeBody(g_system_us / 1000 + 30'000));
    // Set only after the first refresh, so the one request the server sees must come from the
    // now() call below.
    clock_t_::set_service_url(server.url(""));
    g_steady_ns += 10 * kSecondNs;
    // The system clock is now 2 s behind where it stood when the reference was taken. The saved
    // offset no longer fits, so now() returns the plain system time and starts a new request.
    g_system_us -= 2 * kSecondUs;
    EXPECT_EQ(nowUs(), g_system_us);
    EXPECT_TRUE(server.waitForHandled(1, std::chrono::seconds(10)));
    // Wait for the request to finish while the server still exists, before its destructor runs.
    EXPECT_TRUE(waitUntilIdle());
}

TEST_F(ReferenceClock, RefreshesAfterAnHourWhileCorrectingAndAfterSixHoursOtherwise)
{
    LoopbackHttpServer server([](const LoopbackHttpServer::Request&, LoopbackHttpServer::Connection& c) {
        // An error answer brings no new reference, and each case needs just this one request
        // before the reset.
        c.reply(500);
    });
    struct Case {
        std::int64_t aheadMs;
        std::int64_t ageNs;
    };
    // A reference 30 s ahead corrects the clock and ages after 3'600 s. One only 1 s ahead is
    // below the 5 s threshold, corrects nothing and lasts 21'600 s.
    const Case cases[] = {{30'000, 3'600 * kSecondNs}, {1'000, 21'600 * kSecondNs}};
    std::size_t asked = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.aheadMs);
        // Cleared before the reset so that preparing the next case cannot reach the server, which
        // would upset the count in asked.
        clock_t_::set_service_url({});
        clock_t_::reset_for_testing();
        refresh(timeBody(g_system_us / 1000 + c.aheadMs));
        clock_t_::set_service_url(server.url(""));
        // One nanosecond younger than the limit: now() must not ask yet.
        g_steady_ns += c.ageNs - 1;
        clock_t_::now();
        EXPECT_FALSE(clock_t_::request_in_flight());
        EXPECT_EQ(server.requests().size(), asked);
        g_steady_ns += 1;
        clock_t_::now();
        ++asked;
        // The request runs in the background, so wait until the server has handled it and then
        // until the clock is idle before counting.
        EXPECT_TRUE(server.waitForHandled(asked, std::chrono::seconds(10)));
        EXPECT_TRUE(waitUntilIdle());
        EXPECT_EQ(server.requests().size(), asked);
    }
}

TEST_F(ReferenceClock, FailuresBackOffInsteadOfAskingAgainAndAgain)
{
    // After n failures in a row the next request waits 5 s * 2^(n-1), at
    // most 15 minutes.
    const std::int64_t expected[] = {5, 10, 20, 40, 80, 160, 320, 640, 900, 900};
    // The ninth failure would give 5 s * 256 = 1'280 s, which is over the limit, so the last two
    // entries are both 900 s. The tenth shows that the wait stays there.
    for (std::int64_t delaySeconds : expected) {
        SCOPED_TRACE(delaySeconds);
        ASSERT_TRUE(clock_t_::begin_request());
        clock_t_::process_response(answer(503, ""));
        g_steady_ns += delaySeconds * kSecondNs - 1;
        // A refused call must not count as a failure or restart the wait, since one nanosecond
        // later the next request has to succeed.
        EXPECT_FALSE(clock_t_::begin_request());
        g_steady_ns += 1;
    }
    // A success ends the back-off: the next failure waits 5 s again.
    refresh(timeBody(g_system_us / 1000));
    // Six hours on, far beyond the minimum gap after a success, so the failing refresh below is
    // allowed to start.
    g_steady_ns += 21'600 * kSecondNs;
    refresh("", 0, 503);
    g_steady_ns += 5 * kSecondNs - 1;
    // Had the success not cleared the count of failures, the wait would still be 900 s and the
    // last check below would fail.
    EXPECT_FALSE(clock_t_::begin_request());
    g_steady_ns += 1;
    EXPECT_TRUE(clock_t_::begin_request());
}

TEST_F(ReferenceClock, ARequestThatNeverEndsBlocksTheNextOnlyForALimitedTime)
{
    ASSERT_TRUE(clock_t_::begin_request());
    g_steady_ns += clock_t_::request_limit_ns - 1;
    EXPECT_FALSE(clock_t_::begin_request());
    g_steady_ns += 1;
    // The old request still counts as in flight at its limit. It is begin_request that gives it up
    // and starts a new one in its place.
    EXPECT_TRUE(clock_t_::request_in_flight());
    EXPECT_TRUE(clock_t_::begin_request());
}

// --- against the loopback server ---------------------------------------------------

class ReferenceClockOverHttp : public ReferenceClock {
protected:
    void SetUp() override
    {
        ReferenceClock::SetUp();
        // Round trips over the loopback are to be measured for real. Tests pass long waits by
        // raising g_steady_jump_ns.
        g_manual_steady = false;
        // Read once and then left standing, so now() changes during a test only through the
        // correction and not because time passes.
        g_system_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    }
};

TEST_F(ReferenceClockOverHttp, AnswersAndRedirectsGiveAReference)
{
    // 90 s ahead of the machine's clock, well over the 5 s from which it is corrected.
    const std::int64_t serverMs = g_system_us / 1000 + 90'000;
    const std::string body = "{\"time_ms\": " + std::to_string(serverMs) + ", \"zone\": \"UTC\"}";
    for (const bool redirected : {false, true}) {
        SCOPED_TRACE(redirected);
        clock_t_::reset_for_testing();
        LoopbackHttpServer server([&](const LoopbackHttpServer::Request& r, LoopbackHttpServer::Connection& c) {
            if (r.target == "/moved/api/time/api.php")
                c.reply(302, "", {{"Location", "/api/time/api.php"}});
            else
                c.reply(200, body, {{"Content-Type", "application/json"}});
        });
        // The clock appends its own path to this address, so the base "/moved/" leads to the
        // request that the server answers with a redirect.
        clock_t_::set_service_url(server.url(redirected ? "/moved/" : "/"));
        clock_t_::obtain_reference();
        ASSERT_TRUE(waitUntilIdle());
        ASSERT_TRUE(clock_t_::has_reference());
        // The answer, less half a loopback round trip, in whole seconds.
        EXPECT_LE(clock_t_::offset(), 90 * kSecondUs);
        // Cutting to whole seconds takes off less than 1 s, and half of an accepted round trip
        // about 0.5 s at most, so the offset stays above 88 s.
        EXPECT_GE(clock_t_::offset(), 88 * kSecondUs);
        const auto requests = server.requests();
        // The redirect adds one request. This is asserted because back() below needs a request to
        // look at.
        ASSERT_EQ(requests.size(), redirected ? 2u : 1u);
        EXPECT_EQ(requests.back().method, "GET");
        EXPECT_EQ(requests.back().target, "/api/time/api.php");
        EXPECT_TRUE(requests.back().body.empty());
        EXPECT_GE(nowUs() - g_system_us, 88 * kSecondUs);
    }
}

TEST_F(ReferenceClockOverHttp, HttpErrorsAndStallsGiveNone)
{
    struct Case {
        const char* name;
        std::function<void(LoopbackHttpServer::Connection&)> reply;
        const char* record;
        std::int64_t number;
    };
    // The redirect points to its own target, so it repeats until the client stops following. In
    // the stall case the server sends nothing and waits for the client to close, so the clock's
    // own time limit has to end the request.
    const Case cases[] = {
        {"500", [](auto& c) { c.reply(500, "{\"time_ms\": 1700000000000}"); }, "invalid response: %d", 500},
        {"redirect loop", [](auto& c) { c.reply(302, "", {{"Location", "/api/time/api.php"}}); },
         "request failed: %d", ns::URLErrorHTTPTooManyRedirects},
        {"stall", [](auto& c) { c.waitForPeerClose(std::chrono::seconds(10)); }, "request failed: %d",
         ns::URLErrorTimedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kt_test::trace_capture capture;
        clock_t_::reset_for_testing();
        LoopbackHttpServer server(
            [&](const LoopbackHttpServer::Request&, LoopbackHttpServer::Connection& conn) { c.reply(conn); });
        clock_t_::set_service_url(server.url(""));
        const auto start = std::chrono::steady_clock::now();
        clock_t_::obtain_reference();
        ASSERT_TRUE(waitUntilIdle());
        EXPECT_FALSE(clock_t_::has_reference());
        // The failure's record follows the processing of the answer.
        auto found = [&] {
            // Comparing the low 32 bits makes a negative error code match whether the record holds
            // it sign-extended or as an unsigned 32-bit value: 4294967295 and -1 both become -1.
            for (const auto& r : clockRecords(capture))
                if (r.format == c.record && !r.numbers.empty() &&
                    static_cast<std::int32_t>(r.numbers[0]) == static_cast<std::int32_t>(c.number))
                    return true;
            return false;
        };
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!found() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(found()) << c.record << " " << c.number;
        // The server would stall for up to 10 s, so finishing in under 5 s shows that the clock
        // gave up by itself.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

TEST_F(ReferenceClockOverHttp, OfflineTheClockAsksOnceNotOnEveryCall)
{
    kt_test::trace_capture capture;
    // Nothing listens on this port, so the connection fails without a server having to answer.
    clock_t_::set_service_url("http://127.0.0.1:" + std::to_string(velmora_test::closedLoopbackPort()));
    const std::int64_t before = g_system_us;
    for (int i = 0; i < 2000; ++i) {
        EXPECT_EQ(nowUs(), before);
        // The calls before this point may run while the request is in flight, and those after it
        // run once it has failed. Neither state may lead to a second request.
        if (i == 10) {
            ASSERT_TRUE(waitUntilIdle()); // the first request has failed by now
        }
    }
    EXPECT_EQ(countRecords(capture, "request begin"), 1u);
    // Once the back-off has passed, the next call asks again.
    g_steady_jump_ns += clock_t_::first_retry_delay_ns;
    clock_t_::now();
    // The second request fails as well. Wait for it, so that the counts below are final.
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(countRecords(capture, "request begin"), 2u);
    // The failure record may be written shortly after the clock turns idle, so it is awaited and
    // not counted straight away.
    EXPECT_EQ(awaitRecords(capture, "request failed: %d", 2), 2u);
}

TEST_F(ReferenceClockOverHttp, TheLateAnswerOfAGivenUpRequestIsDropped)
{
    const std::int64_t base = g_system_us / 1000;
    // Counts requests across server callbacks; atomic because the second can arrive while the
    // first is still sleeping.
    std::atomic<int> seen{0};
    LoopbackHttpServer server([&](const LoopbackHttpServer::Request&, LoopbackHttpServer::Connection& c) {
        // fetch_add returns the value before the increment, so just the first request sees 0 and
        // gets the late answer, 500 s ahead. Later ones get 60 s.
        if (seen.fetch_add(1) == 0) {
            // The first answer comes late, after the clock gave up on it.
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            c.reply(200, "{\"time_ms\": " + std::to_string(base + 500'000) + "}");
        } else {
            c.reply(200, "{\"time_ms\": " + std::to_string(base + 60'000) + "}");
        }
    });
    clock_t_::set_service_url(server.url(""));
    clock_t_::obtain_reference();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The first request must have reached the server before the second starts, or the second could
    // be the one that gets the late answer.
    while (server.requests().empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Brings the first request to its time limit without waiting, so that obtain_reference gives
    // it up and starts another.
    g_steady_jump_ns += clock_t_::request_limit_ns;
    clock_t_::obtain_reference();
    // Waits for both answers, including the late one, and not just for the one the clock uses.
    ASSERT_TRUE(server.waitForHandled(2, std::chrono::seconds(10)));
    ASSERT_TRUE(waitUntilIdle());
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the late completion runs
    ASSERT_TRUE(clock_t_::has_reference());
    // An offset near 500 s would mean the late answer had replaced the newer one. The lower bound
    // leaves room for whole seconds and half a round trip.
    EXPECT_LE(clock_t_::offset(), 60 * kSecondUs);
    EXPECT_GE(clock_t_::offset(), 58 * kSecondUs);
}

TEST_F(ReferenceClockOverHttp, WithoutAServiceTheClockNeverAsks)
{
    kt_test::trace_capture capture;
    // No service has been set since SetUp cleared it, so each call returns the plain system time.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(nowUs(), g_system_us);
    EXPECT_FALSE(clock_t_::request_in_flight());
    // The check comes before a request begins: not even a "request begin" record may appear.
    EXPECT_TRUE(clockRecords(capture).empty());
}

} // namespace
