// The offers' pieces without a window: the reply's validity table, the
// request's fields (and none of what identifies the machine), https-only
// pages on the service's host, the thirty-day record checked by a hash
// written here again, the window size, and the requests a promotion sends
// or refuses: none without the address or the stored consent, none while
// one is in flight, the daily schedule on an injected clock. Last, a real
// request over HTTPS to the loopback server, its form read back by
// Python's email module.
#include "agent/promotion.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "appframework/power.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "platform/net/tests/support/loopback_http_server.h"
#include "platform/net/url_session.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace {

using Status = KTPromoParseResult::Status;

// The address make() gives a promotion by default, and the service the page table is checked
// against. The .test domain is reserved, so the name never resolves to a real host.
constexpr char kPromoService[] = "https://promo.example.test";

// FNV-1a 64, written from its definition.
std::uint64_t promoFnv1a(const std::uint8_t* bytes, std::size_t length)
{
    // The order is the 1a variant's: each byte is mixed in first and the product taken after it.
    // The unsigned product wraps modulo 2^64, as the hash requires, and a length of 0 returns the
    // starting value unchanged.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < length; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Reads eight bytes with the lowest first, whatever the byte order of the host: the loop starts at
// at[7] and shifts it up, so 01 02 followed by six zeros gives 0x0201, 513. The caller must have
// eight bytes from at onwards. The result is signed for the times, and the check value is cast
// back to unsigned.
std::int64_t promoLittle(const std::uint8_t* at)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
    return static_cast<std::int64_t>(v);
}

TEST(PromoParse, ValidityTable)
{
    const std::string good = R"({"title":"T","url":"https://promo.example.test/o","width":600,"height":300,"key":"K"})";
    // A missing required key or text that is no JSON is an exception, a present key of the wrong
    // type or a negative size is emptyOrError, and well-typed but unusable values are invalid.
    // "err" and "error: no offer" are no JSON either, yet they expect emptyOrError where "<html>"
    // expects exception, so error texts must be told apart from a plain parse failure.
    const struct {
        const char* name;
        std::string body;
        Status status;
    } cases[] = {
        {"empty", "", Status::emptyOrError},
        {"error body", "error", Status::emptyOrError},
        {"error with more", "error: no offer", Status::emptyOrError},
        {"start of error", "err", Status::emptyOrError},
        {"not JSON", "<html>", Status::exception},
        {"array", "[1,2]", Status::emptyOrError},
        {"missing key", R"({"title":"T","url":"https://a/b","width":1,"height":1})", Status::exception},
        {"missing height", R"({"title":"T","url":"https://a/b","width":1,"key":"K"})", Status::exception},
        {"width a string", R"({"title":"T","url":"https://a/b","width":"600","height":1,"key":"K"})", Status::emptyOrError},
        {"title a number", R"({"title":1,"url":"https://a/b","width":1,"height":1,"key":"K"})", Status::emptyOrError},
        {"key null", R"({"title":"T","url":"https://a/b","width":1,"height":1,"key":null})", Status::emptyOrError},
        {"negative width", R"({"title":"T","url":"https://a/b","width":-5,"height":1,"key":"K"})", Status::emptyOrError},
        {"no scheme", R"({"title":"T","url":"promo.example.test/o","width":600,"height":1,"key":"K"})", Status::invalid},
        {"width 0", R"({"title":"T","url":"https://a/b","width":0,"height":1,"key":"K"})", Status::invalid},
        {"good", good, Status::ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KTPromoParseResponse(c.body).status, c.status);
    }
    // The sizes and optional fields are read leniently: 600.9 must be cut to 600, not rounded to
    // 601, and a string for force must neither fail the reply nor count as true.
    const auto parsed = KTPromoParseResponse(
        R"({"title":"Drive deal","url":"https://promo.example.test/o","width":600.9,"height":300,"key":"K1",)"
        R"("checkboxLabel":"Never","disableCheckbox":true,"force":"yes"})");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.offer.title, "Drive deal");
    EXPECT_EQ(parsed.offer.width, 600u) << "read as an integer";
    EXPECT_EQ(parsed.offer.height, 300u);
    EXPECT_EQ(parsed.offer.key, "K1");
    EXPECT_EQ(parsed.offer.checkboxLabel, "Never");
    EXPECT_TRUE(parsed.offer.disableCheckbox);
    EXPECT_FALSE(parsed.offer.force) << "a force that is no boolean counts as absent";
    // The same wrong type that fails a reply in the required title only empties the optional
    // label: the offer stays valid.
    const auto plain = KTPromoParseResponse(R"({"title":"T","url":"https://a/b","width":1,"height":1,"key":"K","checkboxLabel":3})");
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain.offer.checkboxLabel, "");
}

TEST(PromoRequest, FieldsCarryNothingOfTheMachine)
{
    // Gathers the names into a set so that the comparisons below fail on an extra field as well as
    // on a missing one.
    const auto keys = [](const KT::net::form_fields& fields) {
        std::set<std::string> names;
        for (const auto& [k, v] : fields) names.insert(k);
        return names;
    };
    const auto daily = KTPromoRequestFields();
    EXPECT_EQ(keys(daily), (std::set<std::string>{"app", "version", "build"}));
    EXPECT_EQ(daily.at("app"), "vigilor");
    const auto test = KTPromoRequestFields("PromoTest");
    EXPECT_EQ(keys(test), (std::set<std::string>{"app", "version", "build", "rqid", "rqparams"}));
    EXPECT_EQ(test.at("rqid"), "PromoTest");
    EXPECT_EQ(test.at("rqparams"), "{}");
    // Each name is looked for as a field and also inside each value, so it cannot come back folded
    // into rqparams. The search is by plain substring: a test ID such as "post" would fail on
    // "os", while "PromoTest" contains none of the names.
    for (const char* removed : {"cmc", "alt_mids", "data", "os", "osvers", "lang", "serial", "sfeatures"}) {
        EXPECT_EQ(test.count(removed), 0u) << removed;
        for (const auto& [k, v] : test) EXPECT_EQ(v.find(removed), std::string::npos) << k;
    }
}

TEST(PromoRequest, EndpointAndPagesOnlyOnTheServicesHost)
{
    EXPECT_EQ(KTPromoServiceURL(""), "");
    EXPECT_EQ(KTPromoServiceURL("http://promo.example.test"), "") << "https only";
    // Only the host and port of the address survive. Its own path and query are dropped for the
    // fixed endpoint path, while a port such as 4443 in the next line is kept.
    EXPECT_EQ(KTPromoServiceURL("https://promo.example.test/anything?x"), "https://promo.example.test/api/promo/api.php");
    EXPECT_EQ(KTPromoServiceURL("https://127.0.0.1:4443/"), "https://127.0.0.1:4443/api/promo/api.php");
    // The host must match as a whole, ignoring case: the service's name as the front of a longer
    // host or inside a path does not count. Another port or a user name in front of the right host
    // is refused too, as is each scheme but https.
    const struct {
        const char* url;
        bool acceptable;
    } pages[] = {
        {"https://promo.example.test/offer.html", true},
        {"https://PROMO.example.test/offer.html", true},
        {"http://promo.example.test/offer.html", false},
        {"https://promo.example.test.evil.example/offer", false},
        {"https://evil.example/promo.example.test", false},
        {"https://promo.example.test:8443/offer", false},
        {"https://user:pw@promo.example.test/offer", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"promo.example.test/offer", false},
    };
    for (const auto& p : pages) EXPECT_EQ(KTPromoReplyURLAcceptable(p.url, kPromoService), p.acceptable) << p.url;
    EXPECT_FALSE(KTPromoReplyURLAcceptable("https://promo.example.test/o", "")) << "no service, no page";
}

TEST(PromoOptOut, RecordLayoutAndTable)
{
    const std::int64_t start = 1'700'000'000'000'000;
    const ns::Data record = KTPromoOptOutRecord(start, KTPromoThirtyDaysMicroseconds);
    // Three little-endian values of eight bytes each: the start, the length of time, and the hash
    // of the sixteen bytes before it. This stops the test on another size, since the reads below
    // go up to byte 23.
    ASSERT_EQ(record.length(), 24u);
    EXPECT_EQ(promoLittle(record.bytes()), start);
    // Thirty days written out: 30 x 86,400 seconds x 1,000,000 microseconds, so a wrong constant
    // cannot confirm itself.
    EXPECT_EQ(promoLittle(record.bytes() + 8), 2'592'000'000'000);
    EXPECT_EQ(static_cast<std::uint64_t>(promoLittle(record.bytes() + 16)), promoFnv1a(record.bytes(), 16));

    // Byte 20 lies within the check value at 16 to 23. Start and length stay intact, so at a time
    // inside the thirty days only the hash comparison can turn this record down.
    std::vector<std::uint8_t> badCheck = record.vector();
    badCheck[20] ^= 1;
    // The first 24 bytes are still a valid record, so this one fails only if the length is
    // compared exactly and not as a minimum.
    std::vector<std::uint8_t> longer = record.vector();
    longer.push_back(0);
    const std::int64_t day = 86'400'000'000;
    // The record holds from its start, included, up to thirty days later, excluded: one
    // microsecond before the end is in force and the end itself is not. A clock standing before
    // the start gives no force either, so setting it back does not lengthen an opt-out.
    const struct {
        const char* name;
        std::optional<ns::Data> record;
        std::int64_t now;
        bool inForce;
    } cases[] = {
        {"none", std::nullopt, start, false},
        {"at the start", record, start, true},
        {"a day in", record, start + day, true},
        {"last moment", record, start + KTPromoThirtyDaysMicroseconds - 1, true},
        {"thirty days on", record, start + KTPromoThirtyDaysMicroseconds, false},
        {"before the start", record, start - 1, false},
        {"check changed", ns::Data(badCheck), start + day, false},
        {"25 bytes", ns::Data(longer), start + day, false},
        {"16 bytes", ns::Data(record.bytes(), 16), start + day, false},
    };
    for (const auto& c : cases) EXPECT_EQ(KTPromoOptOutRecordInForce(c.record, c.now), c.inForce) << c.name;

    // The key has the form of a 64-bit number in lowercase hex without padding, hence at most 16
    // digits and no zero in front. It must stay the same from call to call, or a stored record
    // would not be found again.
    const std::string key = KTPromoOptOutKey();
    EXPECT_FALSE(key.empty());
    EXPECT_LE(key.size(), 16u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    EXPECT_NE(key[0], '0') << "no leading zeros";
    EXPECT_EQ(KTPromoOptOutKey(), key) << "the same key at every call";
}

TEST(PromoWindow, SizeAndTitle)
{
    // A size too large for the screen is cut to the visible frame less 20 in each direction: 1440
    // x 900 leaves 1420 x 880. The 600 x 300 below fits and stays as it is.
    EXPECT_EQ(KTPromoWindowSize(2000, 2000, QRect(0, 0, 1440, 900)), QSize(1420, 880));
    EXPECT_EQ(KTPromoWindowSize(600, 300, QRect(0, 25, 1440, 875)), QSize(600, 300));
    // QSize() is Qt's invalid size, -1 by -1, which differs from an empty window of 0 by 0.
    EXPECT_EQ(KTPromoWindowSize(600, 300, QRect()), QSize()) << "no screen, no window";
    const std::string title = KTPromoWindowTitle("Drive deal", kPromoService);
    EXPECT_EQ(title, "Vigilor: Drive deal (promo.example.test)");
    EXPECT_EQ(title.find("\xF0\x9F\x94\x92"), std::string::npos) << "no lock glyph";
}

// --- the requests --------------------------------------------------------------

struct PromoPost {
    // What one call of the environment's post was given. Nothing goes out on the network: the test
    // reads the request and its fields here.
    KT::net::request request;
    KT::net::form_fields fields;
    // Held back until answer() calls it. Until then the promotion counts its request as in flight,
    // which lets a test look at the state in between.
    KT::net::completion done;
};

// Runs promotions in an environment the test controls: stored defaults in a scratch folder, a
// clock that stands still, and lists that collect posts and analytics events. The defaults and
// lists are shared by all promotions of one test, so a count in posts_ covers each object made
// there.
class Promotions : public ::testing::Test {
protected:
    // Consent is stored up front because no request leaves without it. The tests about missing
    // consent take it away again themselves.
    void SetUp() override { defaults_->setObject(KTPromoConsentKey, true); }

    // Each call makes a new promotion over the same defaults, clock and lists. The callbacks hold
    // this, so a promotion must not outlive the fixture; the tests keep theirs in local variables.
    std::shared_ptr<KTPromotion> make(std::string address = kPromoService)
    {
        KTPromotion::Environment env;
        env.defaults = defaults_;
        env.serviceAddress = std::move(address);
        // Reads now_ at each call, so a test moves the time of an existing promotion by assigning
        // now_.
        env.now = [this] { return now_; };
        env.post = [this](const KT::net::request& r, const KT::net::form_fields& f, KT::net::completion d) {
            posts_.push_back({r, f, std::move(d)});
        };
        env.analytics = [this](const std::string& e, const std::string& k) { events_.push_back(e + ":" + k); };
        env.visibleFrame = [] { return std::optional<QRect>(QRect(0, 0, 1440, 900)); };
        return KTPromotion::create(std::move(env));
    }

    // Answers the last post and lets the main queue hand it over.
    void answer(int status, const std::string& body, std::error_code error = {})
    {
        // The assertion ends only this helper, not the calling test, and keeps back() from being
        // used on an empty vector.
        ASSERT_FALSE(posts_.empty());
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(body.begin(), body.end());
        // The answered post stays in posts_, so the sizes the tests compare are totals since the
        // list was last cleared.
        posts_.back().done(KT::net::http::http_completion_response(bytes, "", status), error);
        velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(50));
    }

    // Must stand before defaults_, whose initializer takes the path from it: members are built in
    // the order of their declaration and destroyed in reverse.
    velmora_test::ScratchDir dir_{"promotion"};
    std::shared_ptr<ns::UserDefaults> defaults_ = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", dir_.path());
    ns::Date now_ = ns::Date::fromUnixTime(1'800'000'000);
    std::vector<PromoPost> posts_;
    std::vector<std::string> events_;
};

TEST_F(Promotions, NothingAskedWithoutAddressOrStoredConsent)
{
    EXPECT_FALSE(make("")->requestUsingData("", 0));
    auto scheduled = make("");
    scheduled->scheduleWithData("", 0);
    EXPECT_TRUE(scheduled->pendingDelay()) << "the schedule runs, asking nothing";
    EXPECT_TRUE(posts_.empty());

    // The stored value has to go first, since it would hide the registered one. After that a plain
    // read of the key would give true from the registered defaults, so the refusal shows that
    // consent is looked up among stored values only.
    defaults_->removeObjectForKey(KTPromoConsentKey);
    defaults_->registerDefaults(ns::Dict{{KTPromoConsentKey, true}});
    EXPECT_FALSE(make()->requestUsingData("", 0)) << "a registered value is no consent";
    defaults_->setObject(KTPromoConsentKey, false);
    EXPECT_FALSE(make()->requestUsingData("", 0));
    EXPECT_TRUE(posts_.empty());

    defaults_->setObject(KTPromoConsentKey, true);
    // The data is a marker text: the loop below shows that it reaches no field of the request.
    EXPECT_TRUE(make()->requestUsingData("serial-123", 7));
    ASSERT_EQ(posts_.size(), 1u);
    const auto& r = posts_[0].request;
    EXPECT_EQ(r.url, "https://promo.example.test/api/promo/api.php");
    EXPECT_EQ(r.timeout, 10);
    EXPECT_EQ(r.cache, 0);
    // A followed redirect could carry the request to a host the address check has not seen.
    EXPECT_FALSE(r.follow_redirects);
    EXPECT_EQ(r.max_body, KTPromoMaximumReplyBytes);
    for (const auto& [k, v] : posts_[0].fields) EXPECT_EQ(v.find("serial-123"), std::string::npos) << k;
    EXPECT_EQ(posts_[0].fields.count("rqid"), 0u);
}

TEST_F(Promotions, OneRequestInFlightAtATime)
{
    auto promo = make();
    ASSERT_TRUE(promo->requestUsingData("", 0));
    EXPECT_TRUE(promo->requestInFlight());
    EXPECT_FALSE(promo->requestUsingTestID("PromoTest")) << "one is in flight";
    // The second object has sent nothing itself, so its refusal shows that the in-flight state is
    // shared between objects.
    EXPECT_FALSE(make()->requestUsingTestID("PromoTest")) << "in flight for every promotion object";
    EXPECT_EQ(posts_.size(), 1u);
    answer(500, "server error");
    EXPECT_FALSE(promo->requestInFlight());
    EXPECT_FALSE(defaults_->dateForKey(KTPromoLastCheckKey)) << "only a 200 answer moves the last check";

    ASSERT_TRUE(promo->requestUsingTestID("PromoTest"));
    EXPECT_EQ(posts_.back().fields.at("rqid"), "PromoTest");
    // A transport error with no status ends the flight like the 500 above, and leaves the last
    // check unset too, so neither failure uses up the day.
    answer(0, "", std::error_code(-1001, std::generic_category()));
    EXPECT_FALSE(defaults_->dateForKey(KTPromoLastCheckKey));

    ASSERT_TRUE(promo->requestUsingData("", 0));
    // The body offers nothing, but the status is 200: that alone moves the last check, and the
    // next daily request waits its day.
    answer(200, "error");
    ASSERT_TRUE(defaults_->dateForKey(KTPromoLastCheckKey));
    EXPECT_EQ(*defaults_->dateForKey(KTPromoLastCheckKey), now_);
    EXPECT_FALSE(promo->window()) << "an error answer shows nothing";
    EXPECT_TRUE(events_.empty());
}

TEST_F(Promotions, DailyScheduleOnTheClock)
{
    // The delay is what is left of the day plus one second: after 3600 seconds it is 86400 - 3600
    // + 1 = 82801. Where a request goes out at once, a full day and a second follow. Exactly a day
    // counts as passed, and a last check in the future is treated as due instead of blocking
    // requests until that time.
    const struct {
        const char* name;
        std::optional<double> lastAgo; // seconds before now; negative: in the future
        bool asks;
        double delay;
    } cases[] = {
        {"never asked", std::nullopt, true, 86401},
        {"an hour ago", 3600, false, 86400 - 3600 + 1},
        {"a day ago", 86400, true, 86401},
        {"in the future", -600, true, 86401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No pass answers its request, yet a later one expects to send its own. The test so relies
        // on a request given up together with its promotion no longer counting as in flight.
        posts_.clear();
        if (c.lastAgo)
            defaults_->setObject(KTPromoLastCheckKey, ns::Date::fromUnixTime(now_.timeIntervalSince1970() - *c.lastAgo));
        else
            defaults_->removeObjectForKey(KTPromoLastCheckKey);
        auto promo = make();
        promo->scheduleWithData("a", 1);
        EXPECT_EQ(posts_.size(), c.asks ? 1u : 0u);
        ASSERT_TRUE(promo->pendingDelay());
        EXPECT_DOUBLE_EQ(*promo->pendingDelay(), c.delay);
    }
}

TEST_F(Promotions, SameDataChangesNothingOtherDataRunsAtOnce)
{
    auto promo = make();
    promo->scheduleWithData("a", 1);
    ASSERT_EQ(posts_.size(), 1u);
    answer(200, "error");
    promo->scheduleWithData("a", 1);
    EXPECT_EQ(posts_.size(), 1u) << "data not changed";
    EXPECT_DOUBLE_EQ(*promo->pendingDelay(), 86401);

    // A day later other data runs at once.
    now_ = ns::Date::fromUnixTime(now_.timeIntervalSince1970() + 86400);
    // The last check is now exactly 86400 seconds old, the same limit as the "a day ago" row
    // above.
    promo->scheduleWithData("b", 1);
    EXPECT_EQ(posts_.size(), 2u);
    answer(200, "error");

    // A wake runs the schedule again: asked again once a day has passed.
    now_ = ns::Date::fromUnixTime(now_.timeIntervalSince1970() + 90000);
    // The last answer moved the last check to the previous clock value, 90000 seconds back and so
    // more than a day. The promotion is still alive and takes the notification itself; no schedule
    // call is made here.
    ns::NotificationCenter::defaultCenter().post(KTPowerDidWakeNotification);
    velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(50));
    EXPECT_EQ(posts_.size(), 3u);
}

// --- over HTTPS ------------------------------------------------------------------

// The form's parts as Python's email module reads them: {name: value}.
nlohmann::json partsByPython(const std::string& contentType, const std::string& body, const std::string& folder)
{
    // Puts the header and an empty line before the body to make a complete mail message, since the
    // parser needs the boundary from Content-Type to split the parts. The file is binary so that
    // the body's line ends stay as sent.
    const std::string file = folder + "/form.eml";
    std::ofstream(file, std::ios::binary) << "Content-Type: " << contentType << "\r\n\r\n" << body;
    const std::string script = folder + "/parts.py";
    std::ofstream(script) << "import email, json, sys\n"
                             "from email import policy\n"
                             "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.default)\n"
                             "print(json.dumps({p.get_param('name', header='content-disposition'):\n"
                             "                  p.get_payload(decode=True).decode() for p in m.iter_parts()}))\n";
    std::string output;
    if (FILE* p = ::popen(("/usr/bin/python3 " + script + " " + file).c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) output.append(buffer, n);
        ::pclose(p);
    }
    // With exceptions off, output that is no JSON, such as nothing at all from a failed script,
    // gives a discarded value. That is no object, so the caller's assertion reports it.
    return nlohmann::json::parse(output, nullptr, false);
}

TEST(PromoHTTPS, RequestReachesTheServiceAndItsAnswerIsRead)
{
    velmora_test::ScratchDir dir("promotion-https");
    velmora_test::TestCertificate certificate;
    // Has to come before the request: the server's certificate is issued for this test, and the
    // TLS handshake would fail without its CA file. The setting is not tied to this promotion, so
    // it is taken back after the answer.
    ASSERT_TRUE(ns::setURLSessionAdditionalCAFile(certificate.caFile(dir.path())));
    velmora_test::LoopbackHttpServer server(
        [](const velmora_test::LoopbackHttpServer::Request&, velmora_test::LoopbackHttpServer::Connection& c) {
            c.reply(200, "error");
        },
        certificate);
    auto defaults = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", dir.path());
    defaults->setObject(KTPromoConsentKey, true);
    // Unlike the fixture, this sets no post and no clock, so the promotion's own sending path is
    // what reaches the server.
    KTPromotion::Environment env;
    env.defaults = defaults;
    env.serviceAddress = server.url("/");
    auto promo = KTPromotion::create(env);
    ASSERT_TRUE(promo->requestUsingTestID("PromoTest"));
    // The answer is handed over on the main run loop, so waiting without running it would never
    // see the flight end.
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return !promo->requestInFlight(); }));
    EXPECT_TRUE(defaults->dateForKey(KTPromoLastCheckKey)) << "the 200 answer was read";
    ns::setURLSessionAdditionalCAFile("");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/promo/api.php");
    const auto parts = partsByPython(requests[0].header("Content-Type"), requests[0].body, dir.path());
    ASSERT_TRUE(parts.is_object()) << requests[0].body;
    std::set<std::string> names;
    for (const auto& [k, v] : parts.items()) names.insert(k);
    // The same five names as in the field test above, this time taken from the bytes that arrived
    // and split by an independent parser.
    EXPECT_EQ(names, (std::set<std::string>{"app", "version", "build", "rqid", "rqparams"}));
    EXPECT_EQ(parts.value("app", ""), "vigilor");
    EXPECT_EQ(parts.value("rqid", ""), "PromoTest");
    EXPECT_EQ(parts.value("rqparams", ""), "{}");
}

TEST(PromoHTTPS, PlainHttpServiceIsNeverAsked)
{
    velmora_test::ScratchDir dir("promotion-http");
    velmora_test::LoopbackHttpServer server(
        [](const velmora_test::LoopbackHttpServer::Request&, velmora_test::LoopbackHttpServer::Connection& c) {
            c.reply(200, "error");
        });
    auto defaults = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", dir.path());
    defaults->setObject(KTPromoConsentKey, true);
    KTPromotion::Environment env;
    env.defaults = defaults;
    env.serviceAddress = server.url("/");
    EXPECT_FALSE(KTPromotion::create(env)->requestUsingData("", 0));
    // Gives a request sent in spite of the refusal time to arrive, so that the empty list means
    // something.
    velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(100));
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
