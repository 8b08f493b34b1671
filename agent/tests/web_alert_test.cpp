// Web alerts: the request identifier and the only parameter sent (the
// level), the answer's validity table, https pages on the service's host
// only, and the alert shown at once with its text when nothing may be
// asked; then a real request over HTTPS to the loopback server whose
// answer puts the page into the alert, and the alert controller handing
// the message to the web alert.
#include "agent/web_alert.h"

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "agent/agent_alert_notification_controller.h"
#include "agent/promotion.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "platform/net/tests/support/loopback_http_server.h"
#include "platform/net/url_session.h"
#include "tasks/task.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace {

using vigilor::VLWebAlert;

// make() uses this address by default. The expected request URL is this address followed by
// "/api/promo/api.php", and the accepted pages in the answers are on the same host, so a change
// here must be made there too.
constexpr char kWebAlertService[] = "https://promo.example.test";

// Builds a message full of personal details: a path with a user name, a serial number, a home
// folder and a task name. OnlyTheLevelDescribesTheMessage searches the request for pieces of them,
// so new wording here needs the same change in that list. The tool ID gives the message an
// identifier when no type ID is set.
ns::Dict webAlertMessage(long level)
{
    return ns::Dict{{VLTaskMessageKey, "Bad blocks on /media/alice/Photos (serial WD-1234)."},
                    {VLTaskMessageLevelKey, ns::Value(static_cast<std::int64_t>(level))},
                    {"VLTaskMessageMoreInformation", "Back up /home/alice now."},
                    {VLTaskMessageTaskNameKey, "Physical Check"},
                    {VLTaskMessageToolIDKey, "09CF171A-391F-4DDD-BAA5-1E35737A3D1E"}};
}

TEST(WebAlert, RequestIdentifier)
{
    // With both identifiers present, the type ID wins over the tool ID.
    ns::Dict both = webAlertMessage(4);
    both.set(vigilor::kVLTaskMessageTypeIDKey, "bad-blocks");
    EXPECT_EQ(VLWebAlert::requestIdentifier(both), "bad-blocks");
    // An empty type ID counts as none, so the tool ID is used instead.
    ns::Dict emptyType = webAlertMessage(4);
    emptyType.set(vigilor::kVLTaskMessageTypeIDKey, "");
    EXPECT_EQ(VLWebAlert::requestIdentifier(emptyType), "09CF171A-391F-4DDD-BAA5-1E35737A3D1E");
    // With neither identifier the result is empty, and TextAtOnceWhenNothingMayBeAsked shows that
    // such a message is not asked about.
    EXPECT_EQ(VLWebAlert::requestIdentifier(ns::Dict{{VLTaskMessageKey, "x"}}), "");
}

TEST(WebAlert, OnlyTheLevelDescribesTheMessage)
{
    // The levels sit on both sides of each step: 4 is the lowest one tested that gives "err", 3
    // alone gives "warn", and 2 and 0 give "info".
    const struct {
        long level;
        const char* word;
    } levels[] = {{10, "err"}, {4, "err"}, {3, "warn"}, {2, "info"}, {0, "info"}};
    for (const auto& l : levels) {
        const auto fields = VLWebAlert::requestFields(webAlertMessage(l.level));
        // The whole set of names is compared, so an added field fails the test just as a missing
        // one does.
        std::set<std::string> names;
        for (const auto& [k, v] : fields) names.insert(k);
        EXPECT_EQ(names, (std::set<std::string>{"app", "version", "build", "rqid", "rqparams"}));
        EXPECT_EQ(fields.at("rqid"), "09CF171A-391F-4DDD-BAA5-1E35737A3D1E");
        // Comparing parsed JSON ignores spacing but still fails on a second key beside "lvl".
        EXPECT_EQ(nlohmann::json::parse(fields.at("rqparams")), (nlohmann::json{{"lvl", l.word}})) << l.level;
        // Every value is searched, not only rqparams, so message text cannot slip out through
        // another field.
        for (const auto& [k, v] : fields)
            for (const char* secret : {"alice", "WD-1234", "Physical Check", "Back up", "disk"})
                EXPECT_EQ(v.find(secret), std::string::npos) << k << " holds " << secret;
    }
}

// Replaces the network and the page view with recorders, so a test decides when and how a request
// is answered. The callbacks capture the fixture itself, so they must not be called after it is
// gone.
class WebAlerts : public ::testing::Test {
protected:
    // Each call gives a new web alert, but all of them share defaults_ and the recorders. Consent
    // is not stored here; a test that expects a request stores it first.
    std::shared_ptr<VLWebAlert> make(std::string address = kWebAlertService)
    {
        VLWebAlert::Environment env;
        env.defaults = defaults_;
        env.serviceAddress = std::move(address);
        // The completion is kept and not called, which leaves the request pending until the test
        // calls it.
        env.post = [this](const KT::net::request& r, const KT::net::form_fields& f, KT::net::completion d) {
            requests_.push_back(r);
            fields_.push_back(f);
            completions_.push_back(std::move(d));
        };
        env.beginWithURL = [this](const std::shared_ptr<ns::Alert>&, const std::string& url, double width,
                                  VLWebAlert::Completion) { pages_.emplace_back(url, width); };
        return VLWebAlert::create(std::move(env));
    }

    // A call without text is recorded as an empty string, so the size of texts_ counts every
    // showing.
    VLWebAlert::TextPresenter texts()
    {
        return [this](const std::shared_ptr<ns::Alert>&, const std::optional<std::string>& more,
                      const std::shared_ptr<KTMedia>&, VLWebAlert::Completion) { texts_.push_back(more.value_or("")); };
    }

    // The fixed text "More." is what texts_ receives if the web alert falls back to text.
    void show(const std::shared_ptr<VLWebAlert>& web, const ns::Dict& info)
    {
        web->requestMessageAlert(info, alert_, [](long) {}, std::string("More."), nullptr, texts());
    }

    // Must stay above defaults_: members are initialised in the order of declaration, and
    // defaults_ takes its folder from dir_.
    velmora_test::ScratchDir dir_{"web-alert"};
    std::shared_ptr<ns::UserDefaults> defaults_ = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", dir_.path());
    std::shared_ptr<ns::Alert> alert_ = ns::alertWithStyle(ns::AlertStyle::Critical, "T", std::string("x"), {"OK"});
    // These three lists grow together in post, so one index names the same request in each.
    std::vector<KT::net::request> requests_;
    std::vector<KT::net::form_fields> fields_;
    std::vector<KT::net::completion> completions_;
    std::vector<std::pair<std::string, double>> pages_;
    std::vector<std::string> texts_;
};

// Each of the first three calls lacks one condition for asking, and the fourth meets them all. The
// consent stored for the second call stays in force for the later ones.
TEST_F(WebAlerts, TextAtOnceWhenNothingMayBeAsked)
{
    // No consent stored.
    show(make(), webAlertMessage(4));
    // Consent, but no address.
    defaults_->setObject(KTPromoConsentKey, true);
    show(make(""), webAlertMessage(4));
    // Address and consent, but no request identifier.
    show(make(), ns::Dict{{VLTaskMessageKey, "x"}, {VLTaskMessageLevelKey, 4}});
    // The run loop has not turned yet, so these checks also require the text to be shown before
    // requestMessageAlert returns.
    EXPECT_TRUE(requests_.empty());
    EXPECT_EQ(texts_, (std::vector<std::string>{"More.", "More.", "More."}));
    EXPECT_TRUE(pages_.empty());

    // Consent is stored, the address is the default and the tool ID serves as identifier, so this
    // call sends the only request.
    show(make(), webAlertMessage(4));
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(texts_.size(), 3u) << "the alert waits for the answer";
    EXPECT_EQ(requests_[0].url, "https://promo.example.test/api/promo/api.php");
    EXPECT_EQ(requests_[0].timeout, 10);
    EXPECT_EQ(requests_[0].cache, 0);
    auto body = std::make_shared<std::vector<std::uint8_t>>();
    const std::string reply = R"({"title":"T","url":"https://promo.example.test/a/bad-blocks.html","width":420,"height":1,"key":"k"})";
    body->assign(reply.begin(), reply.end());
    // The test keeps no reference to the web alert that make() returned, so the pending request
    // has to keep alive whatever it needs to show the page. The wait turns the main loop in case
    // the page is shown on a later turn.
    completions_[0](KT::net::http::http_completion_response(body, "", 200), {});
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return !pages_.empty(); }));
    EXPECT_EQ(pages_[0], (std::pair<std::string, double>("https://promo.example.test/a/bad-blocks.html", 420)));
    // Still three: the page takes the place of the text and is not shown in addition to it.
    EXPECT_EQ(texts_.size(), 3u);
}

// Calls displayForReply directly, so neither consent nor a request is needed. Most bad rows are
// the good answer with a single change, which ties the failure to that change.
TEST_F(WebAlerts, AnswerValidityTable)
{
    auto web = make();
    const struct {
        const char* name;
        int status;
        std::string body;
        int transportError;
        bool page;
        long code;
    } cases[] = {
        {"good", 200, R"({"title":"T","url":"https://promo.example.test/p","width":400,"height":1,"key":"k"})", 0, true, 0},
        {"no ://", 200, R"({"title":"T","url":"promo.example.test/p","width":400,"height":1,"key":"k"})", 0, false, 22},
        {"width 0", 200, R"({"title":"T","url":"https://promo.example.test/p","width":0,"height":1,"key":"k"})", 0, false, 22},
        {"error body", 200, "error", 0, false, 22},
        {"empty body", 200, "", 0, false, 22},
        {"missing url", 200, R"({"title":"T","width":400,"height":1,"key":"k"})", 0, false, 22},
        {"width a string", 200, R"({"title":"T","url":"https://promo.example.test/p","width":"400","height":1,"key":"k"})", 0, false, 22},
        {"http page", 200, R"({"title":"T","url":"http://promo.example.test/p","width":400,"height":1,"key":"k"})", 0, false, 22},
        {"other host", 200, R"({"title":"T","url":"https://elsewhere.example/p","width":400,"height":1,"key":"k"})", 0, false, 22},
        {"not 200", 404, R"({"title":"T","url":"https://promo.example.test/p","width":400,"height":1,"key":"k"})", 0, false, 22},
        {"transport", 0, "", -1001, false, -1001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(c.body.begin(), c.body.end());
        // A transportError of 0 becomes an empty error code, meaning that the transfer worked. The
        // "transport" row passes -1001 and expects the same number back, while a bad answer gives
        // 22 whatever is wrong with it.
        const ns::Dict shown = web->displayForReply(
            "id", KT::net::http::http_completion_response(bytes, "", c.status),
            c.transportError ? std::error_code(c.transportError, std::generic_category()) : std::error_code());
        EXPECT_EQ(shown.contains(vigilor::kVLWebAlertURLKey), c.page);
        // A good answer carries the page and its width, here 400 as a number, and has no error to
        // look at, so the remaining checks are skipped.
        if (c.page) {
            EXPECT_EQ(shown.string(vigilor::kVLWebAlertURLKey), "https://promo.example.test/p");
            EXPECT_EQ(shown.get(vigilor::kVLWebAlertWidthKey).int64Value(), 400);
            continue;
        }
        const auto error = shown.dict(vigilor::kVLWebAlertErrorKey);
        // Stops the test here, because the next lines dereference the error.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->get(vigilor::kVLWebAlertErrorCodeKey).int64Value(), c.code);
        // The description tells the two kinds of failure apart: the 404 row gives "Response
        // error." and the -1001 row gives "Network error.".
        EXPECT_EQ(error->string(vigilor::kVLWebAlertErrorDescriptionKey),
                  c.transportError ? "Network error." : "Response error.");
        // The display step shows the text for every error.
        texts_.clear();
        // The dictionary from displayForReply goes straight into display, as one step feeds the
        // other. Exactly one text is expected by the time display returns.
        web->display(alert_, [](long) {}, std::string("More."), nullptr, texts(), shown);
        EXPECT_EQ(texts_, std::vector<std::string>{"More."});
    }
}

TEST(WebAlertHTTPS, PageFromTheLoopbackService)
{
    velmora_test::ScratchDir dir("web-alert-https");
    velmora_test::TestCertificate certificate;
    // The server presents the test certificate, so its CA has to be registered before the request
    // or the TLS handshake would be refused.
    ASSERT_TRUE(ns::setURLSessionAdditionalCAFile(certificate.caFile(dir.path())));
    // Captured by reference because the address is known only once the server exists. It is filled
    // in before the request is made, so the handler sees the final value.
    std::string page;
    velmora_test::LoopbackHttpServer server(
        [&page](const velmora_test::LoopbackHttpServer::Request&, velmora_test::LoopbackHttpServer::Connection& c) {
            c.reply(200, R"({"title":"T","url":")" + page + R"(","width":380,"height":200,"key":"k"})");
        },
        certificate);
    page = server.url("/alerts/bad-blocks.html");
    auto defaults = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", dir.path());
    defaults->setObject(KTPromoConsentKey, true);
    // No post function is set here, unlike in the fixture, so the request goes out through the web
    // alert's own transport.
    VLWebAlert::Environment env;
    env.defaults = defaults;
    // This address is made from "/", while kWebAlertService has no slash at its end; in both cases
    // the path must come out as "/api/promo/api.php".
    env.serviceAddress = server.url("/");
    std::vector<std::pair<std::string, double>> pages;
    env.beginWithURL = [&](const std::shared_ptr<ns::Alert>&, const std::string& url, double width,
                           VLWebAlert::Completion) { pages.emplace_back(url, width); };
    auto web = VLWebAlert::create(env);
    auto alert = ns::alertWithStyle(ns::AlertStyle::Critical, "T", std::string("x"), {"OK"});
    // Level 10 should arrive at the server as "err". Falling back to the text fails the test at
    // once.
    web->requestMessageAlert(webAlertMessage(10), alert, [](long) {}, std::string("More."), nullptr,
                             [](auto&&...) { ADD_FAILURE() << "the page was expected"; });
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return !pages.empty(); }));
    ns::setURLSessionAdditionalCAFile("");
    EXPECT_EQ(pages[0], (std::pair<std::string, double>(page, 380)));
    const auto requests = server.requests();
    // Exactly one request: the answer is used without asking a second time.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/promo/api.php");
    // The JSON is looked for as plain text, so this also requires the parameter to travel
    // unescaped in the body.
    EXPECT_NE(requests[0].body.find(R"({"lvl":"err"})"), std::string::npos);
    EXPECT_EQ(requests[0].body.find("alice"), std::string::npos);
}

// The alert controller hands an alert window's message to the web alert.
TEST(WebAlertController, AlertWindowsAskTheWebAlert)
{
    velmora_test::ScratchDir dir("web-alert-controller");
    vigilor::VLAgentAlertNotificationController::Environment env;
    env.defaults = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", dir.path());
    std::vector<ns::Dict> asked;
    // Records the message and presents nothing. Once the web alert has been asked, the controller
    // must not present the alert itself, so presentAlert counts as a failure.
    env.requestWebAlert = [&](const ns::Dict& info, auto&&...) { asked.push_back(info); };
    env.presentAlert = [](auto&&...) { ADD_FAILURE() << "the web alert presents"; };
    // Must exist before the notification is posted; constructing it is enough to make it listen.
    vigilor::VLAgentAlertNotificationController controller(env);
    ns::Dict info = webAlertMessage(4);
    info.set(vigilor::kVLTaskMessageTypeIDKey, "bad-blocks");
    ns::NotificationCenter::defaultCenter().post(ns::Notification(VLTaskMessageNotification, info));
    // No run loop turns between the post and this check, so the message has to be handed over
    // during the post.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].string(vigilor::kVLTaskMessageTypeIDKey), "bad-blocks");
}

} // namespace
