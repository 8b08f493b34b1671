// The offer window (offscreen): an offer from the loopback HTTPS service
// shows its page without its script or form, a title without a lock glyph,
// the opt-out checkbox of the policy; only one window at a time and no
// request while it is open; forced offers, "KTPromoIgnoreAll" and the
// opt-outs; the records the close leaves; a followed link opens in the
// browser and the page stays. Screenshots into build/screenshots/agent/.
#include "agent/promotion.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QWidget>

#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "platform/net/tests/support/loopback_http_server.h"
#include "platform/net/url_session.h"
#include "platform/qt/alert_accessories.h"
#include "platform/qt/tests/support/accessible_names.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace {

using velmora_test::LoopbackHttpServer;

// Each part serves a check: "stolen" would appear if the script's source were shown as text,
// "typed" if the form field were, and the link is the one
// FollowedLinkOpensInTheBrowserAndThePageStays follows.
constexpr char kPromoOfferPage[] =
    "<html><head><script>document.title='stolen'</script></head><body>"
    "<h2>Velmora Pro</h2><p>Twice the checks, half the waiting. "
    "<a href=\"https://promo.example.test/buy\">See the offer</a></p>"
    "<form action=\"https://evil.example/post\"><input name=\"q\" value=\"typed\"></form>"
    "</body></html>";

// The tests hand replies straight to processResponseData(), while the page itself is loaded from
// the loopback server. What the promotion does outward is caught in events_, opened_ and posts_.
class PromoOfferWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() { velmora_test::testApplication(); }

    void SetUp() override
    {
        // The server's certificate is made for the test, so the URL session must be given its CA
        // before a page is loaded. TearDown takes the setting back, as it does not belong to the
        // fixture and would outlive it.
        ASSERT_TRUE(ns::setURLSessionAdditionalCAFile(certificate_.caFile(dir_.path())));
        // Consent is given in every test here, so a refused offer has some other cause.
        defaults_->setObject(KTPromoConsentKey, true);
    }
    void TearDown() override
    {
        // The promotion goes first and queued events are handled while the server and the members
        // its callbacks use still exist.
        promo_.reset();
        QApplication::processEvents();
        ns::setURLSessionAdditionalCAFile("");
    }

    KTPromotion& promo()
    {
        // Built on first use, and again after promo_.reset(), so a test can start over with the
        // same defaults and recorders but none of the old object's state.
        if (!promo_) {
            KTPromotion::Environment env;
            env.defaults = defaults_;
            env.serviceAddress = server_.url("/");
            env.analytics = [this](const std::string& e, const std::string& k) { events_.push_back(e + ":" + k); };
            // frame_ is read at each call, so a test can take the screen away from a promotion
            // that already exists.
            env.visibleFrame = [this] { return frame_; };
            env.openURL = [this](const QUrl& url) { opened_.push_back(url.toString().toStdString()); };
            // The request is counted and its completion dropped, so no reply ever comes back by
            // this way.
            env.post = [this](const KT::net::request&, const KT::net::form_fields&, KT::net::completion) { ++posts_; };
            promo_ = KTPromotion::create(std::move(env));
        }
        return *promo_;
    }

    // The JSON is joined by hand without escaping. extra goes in right after the key and must
    // therefore begin with a comma: offer("k", R"(,"force":true)") ends in
    // "key":"k","force":true}.
    std::string offer(const std::string& key, const std::string& extra = {}, int width = 600, int height = 300)
    {
        return R"({"title":"Velmora Pro","url":")" + server_.url("/offer.html") + R"(","width":)" +
               std::to_string(width) + R"(,"height":)" + std::to_string(height) + R"(,"key":")" + key + "\"" + extra +
               "}";
    }

    void waitForPage()
    {
        ASSERT_TRUE(promo().webView());
        // Failure also ends the wait, so a page that cannot load is reported at once with its
        // reason below instead of as a timeout.
        ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] {
            return promo().webView()->state() == ns::AlertWebPageView::State::loaded ||
                   promo().webView()->state() == ns::AlertWebPageView::State::failed;
        }));
        ASSERT_EQ(promo().webView()->state(), ns::AlertWebPageView::State::loaded) << promo().webView()->failureReason();
    }

    void close()
    {
        ASSERT_TRUE(promo().window());
        // Closes the window as a user would, so that the opt-out and the close event are recorded.
        // The events are then processed, after which window() is expected to be null.
        promo().window()->close();
        QApplication::processEvents();
    }

    velmora_test::ScratchDir dir_{"offer-window"};
    // Must stand before server_, whose initializer uses it: members are initialized in the order
    // of their declaration.
    velmora_test::TestCertificate certificate_;
    // The path is ignored and every request gets the same page, so the built-in test offer's
    // address is served too.
    LoopbackHttpServer server_{[](const LoopbackHttpServer::Request&, LoopbackHttpServer::Connection& c) {
                                   c.reply(200, kPromoOfferPage, {{"Content-Type", "text/html; charset=utf-8"}});
                               },
                               certificate_};
    std::shared_ptr<ns::UserDefaults> defaults_ = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", dir_.path());
    std::optional<QRect> frame_ = QRect(0, 0, 1440, 900);
    std::shared_ptr<KTPromotion> promo_;
    std::vector<std::string> events_;
    std::vector<std::string> opened_;
    int posts_ = 0;
};

TEST_F(PromoOfferWindow, ShowsThePageWithoutScriptsOrForms)
{
    promo().setDisablePolicy(1);
    ASSERT_TRUE(promo().processResponseData(offer("pro-2026")));
    waitForPage();
    QWidget* window = promo().window();
    ASSERT_TRUE(window);
    // The title ends with the host the page comes from, in parentheses.
    EXPECT_EQ(window->windowTitle().toStdString(), "Vigilor: Velmora Pro (127.0.0.1)");
    EXPECT_FALSE(window->windowTitle().contains(QString::fromUtf8("\xF0\x9F\x94\x92")));
    // 600 by 300 fits the 1440 by 900 screen, so the offer's size is used unchanged;
    // SizeTestOfferAndNoScreen covers one that does not fit.
    EXPECT_EQ(window->size(), QSize(600, 300));
    const QString text = promo().webView()->toPlainText();
    EXPECT_TRUE(text.contains("Twice the checks"));
    EXPECT_FALSE(text.contains("stolen")) << "no script ran or showed";
    EXPECT_FALSE(text.contains("typed")) << "no form field";
    ASSERT_TRUE(promo().checkbox());
    EXPECT_EQ(promo().checkbox()->text().toStdString(), "Do not show any offers for thirty days");
    EXPECT_FALSE(promo().checkbox()->isChecked());
    EXPECT_EQ(events_, std::vector<std::string>{"promo_show:pro-2026"});
    velmora_test::expectEveryControlNamed(window);
    velmora_test::saveScreenshots(*window, "agent", "promotion-offer");
}

TEST_F(PromoOfferWindow, OneWindowAtATimeAndNoRequestWhileItShows)
{
    ASSERT_TRUE(promo().processResponseData(offer("a")));
    // The refused offer leaves no trace: key() stays "a" below, and the events after the close
    // name only "a", without a "promo_noshow:b".
    EXPECT_FALSE(promo().processResponseData(offer("b"))) << "one offer window at a time";
    EXPECT_FALSE(promo().displayTest());
    EXPECT_FALSE(promo().requestUsingData("", 0));
    EXPECT_EQ(posts_, 0);
    EXPECT_EQ(promo().key(), "a");
    // Another promotion object (the menu's test) shows none either.
    KTPromotion::Environment other;
    other.defaults = defaults_;
    other.serviceAddress = server_.url("/");
    other.visibleFrame = [this] { return frame_; };
    // This object has no window of its own and shares only the defaults and the service address
    // with the first, so the limit of one window holds across objects.
    auto second = KTPromotion::create(other);
    EXPECT_FALSE(second->processResponseData(offer("b")));
    EXPECT_FALSE(second->displayTest());
    EXPECT_FALSE(second->window());
    close();
    EXPECT_FALSE(promo().window());
    EXPECT_EQ(events_, (std::vector<std::string>{"promo_show:a", "promo_close:a"}));
    // With the window closed the same call is accepted, and the post count goes from 0 to 1.
    EXPECT_TRUE(promo().requestUsingData("", 0));
    EXPECT_EQ(posts_, 1);
}

TEST_F(PromoOfferWindow, OptOutsAndForcedOffers)
{
    const std::string forced = R"(,"force":true,"checkboxLabel":"Not this one")";
    // Date::now() is in seconds, so the factor 1e6 gives the microseconds the record uses. The
    // opt-out begins 1000 microseconds ago, which puts the present inside its thirty days.
    const auto thirtyDays = [this] {
        const auto now = static_cast<std::int64_t>(ns::Date::now().timeIntervalSince1970() * 1e6);
        defaults_->setObject(KTPromoOptOutKey(), KTPromoOptOutRecord(now - 1000, KTPromoThirtyDaysMicroseconds));
    };
    // Force overrides the two general refusals, ignore-all and thirty days, but not the opt-out
    // from this very offer: the last row is forced and still not shown.
    const struct {
        const char* name;
        std::function<void()> setUp;
        std::string reply;
        bool shown;
    } cases[] = {
        {"plain", [] {}, offer("k"), true},
        {"ignore all", [this] { defaults_->setObject(KTPromoIgnoreAllKey, true); }, offer("k"), false},
        {"ignore all, forced", [this] { defaults_->setObject(KTPromoIgnoreAllKey, true); }, offer("k", forced), true},
        {"thirty days", thirtyDays, offer("k"), false},
        {"thirty days, forced", thirtyDays, offer("k", forced), true},
        {"this offer off", [this] { defaults_->setObject("KTPromo_k", true); }, offer("k"), false},
        {"this offer off, forced", [this] { defaults_->setObject("KTPromo_k", true); }, offer("k", forced), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All three refusals are cleared before each case, since the defaults outlive the
        // promotion object and one row's setting would decide the next.
        defaults_->removeObjectForKey(KTPromoIgnoreAllKey);
        defaults_->removeObjectForKey(KTPromoOptOutKey());
        defaults_->removeObjectForKey("KTPromo_k");
        events_.clear();
        promo_.reset();
        promo().setDisablePolicy(1);
        // Runs after promo() has built the object, so the settings must be read when the offer
        // arrives, not when the promotion is created.
        c.setUp();
        EXPECT_EQ(promo().processResponseData(c.reply), c.shown);
        // A refusal by setting is reported as "promo_noshow", unlike one caused by an open window.
        EXPECT_EQ(events_, std::vector<std::string>{c.shown ? "promo_show:k" : "promo_noshow:k"});
        if (!c.shown) continue;
        const bool isForced = c.reply.find("force") != std::string::npos;
        // A forced offer turns the policy of 1 set above into 0 and brings its own checkbox label.
        EXPECT_EQ(promo().effectiveDisablePolicy(), isForced ? 0 : 1);
        EXPECT_EQ(promo().checkbox()->text().toStdString(),
                  isForced ? "Not this one" : "Do not show any offers for thirty days");
        // The next case could show nothing while this window is open.
        close();
    }
}

TEST_F(PromoOfferWindow, CloseRecordsTheOptOut)
{
    // Policy 0: this offer, for good.
    ASSERT_TRUE(promo().processResponseData(offer("one", R"(,"disableCheckbox":false)")));
    // No policy was set on this new object, and the label is that of policy 0.
    EXPECT_EQ(promo().checkbox()->text().toStdString(), "Do not show this again");
    promo().checkbox()->setChecked(true);
    close();
    // The record's key is "KTPromo_" followed by the offer's key, here "one", so other offers are
    // not affected.
    EXPECT_EQ(defaults_->objectForKey("KTPromo_one"), ns::Value(true));
    EXPECT_EQ(events_, (std::vector<std::string>{"promo_show:one", "promo_disabled:one", "promo_close:one"}));
    EXPECT_FALSE(promo().processResponseData(offer("one")));

    // Policy 1: all offers for thirty days.
    events_.clear();
    promo().setDisablePolicy(1);
    ASSERT_TRUE(promo().processResponseData(offer("two")));
    promo().checkbox()->setChecked(true);
    close();
    // Under policy 1 the record is dated data under one common key. The event therefore says "ALL"
    // instead of "two", and the offer "three", never seen before, is refused below.
    const auto record = defaults_->dataForKey(KTPromoOptOutKey());
    ASSERT_TRUE(record);
    EXPECT_TRUE(KTPromoOptOutRecordInForce(record, static_cast<std::int64_t>(ns::Date::now().timeIntervalSince1970() * 1e6)));
    EXPECT_EQ(events_, (std::vector<std::string>{"promo_show:two", "promo_disabled:ALL", "promo_close:two"}));
    EXPECT_FALSE(promo().processResponseData(offer("three")));

    // A checkbox the offer disables records nothing.
    defaults_->removeObjectForKey(KTPromoOptOutKey());
    // The thirty-day record is removed above and the policy returns to 0, otherwise "four" would
    // be refused before its checkbox could be looked at.
    promo().setDisablePolicy(0);
    ASSERT_TRUE(promo().processResponseData(offer("four", R"(,"disableCheckbox":true)")));
    EXPECT_FALSE(promo().checkbox()->isEnabled());
    close();
    EXPECT_FALSE(defaults_->objectForKey("KTPromo_four"));
}

TEST_F(PromoOfferWindow, FollowedLinkOpensInTheBrowserAndThePageStays)
{
    ASSERT_TRUE(promo().processResponseData(offer("k")));
    waitForPage();
    // The handler is called directly with the page's own link, so the test needs no mouse position
    // in the laid-out text.
    promo().linkClicked(QUrl("https://promo.example.test/buy"));
    EXPECT_EQ(opened_, std::vector<std::string>{"https://promo.example.test/buy"});
    // There is no "promo_close" here: following a link does not end the offer.
    EXPECT_EQ(events_, (std::vector<std::string>{"promo_show:k", "promo_click:k"}));
    EXPECT_TRUE(promo().window());
    EXPECT_EQ(promo().webView()->url(), server_.url("/offer.html"));
}

TEST_F(PromoOfferWindow, SizeTestOfferAndNoScreen)
{
    ASSERT_TRUE(promo().processResponseData(offer("big", {}, 2000, 2000)));
    // The 1440 by 900 screen less 20 each way gives 1420 by 880, so an offer of 2000 by 2000 is
    // cut to that.
    EXPECT_EQ(promo().window()->size(), QSize(1420, 880));
    close();

    // The test offer needs no reply: the promotion supplies its key itself and builds the page
    // address from the service address.
    ASSERT_TRUE(promo().displayTest());
    EXPECT_EQ(promo().key(), "PromoTest");
    EXPECT_EQ(promo().webView()->url(), server_.url("/api/promo/promotest.htm"));
    EXPECT_EQ(promo().effectiveDisablePolicy(), 0) << "the test offer is forced";
    close();

    // visibleFrame now returns no rectangle, and the same promotion that showed two offers above
    // refuses the third.
    frame_.reset();
    EXPECT_FALSE(promo().processResponseData(offer("k"))) << "no screen: nothing shown";
    EXPECT_FALSE(promo().window());
}

TEST_F(PromoOfferWindow, PagesOffTheServicesHostAreRefused)
{
    // The three addresses differ from the service's in turn by scheme, by host and by port alone,
    // so a matching host name is not enough.
    for (const std::string& url : {std::string("http://127.0.0.1/offer.html"), std::string("https://evil.example/offer.html"),
                                  std::string("https://127.0.0.1:1/offer.html")}) {
        // Written out here because offer() always uses the server's own address.
        const std::string reply = R"({"title":"T","url":")" + url + R"(","width":600,"height":300,"key":"k"})";
        EXPECT_FALSE(promo().processResponseData(reply)) << url;
        EXPECT_FALSE(promo().window());
    }
    // A refused address is not even reported as "promo_noshow", unlike an offer stopped by an
    // opt-out.
    EXPECT_TRUE(events_.empty());
}

} // namespace
