// Alerts as the kit shows them: floating above the other windows, one
// completion call, a visible alert only raised, cascades, attention, the
// secondary text, and the web page fetched over HTTPS (a loopback server
// with a certificate made here) with its size, refusals and link policy.
#include "uikit/alert.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QStyle>
#include <QTimer>

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/notification_center.h"
#include "platform/net/tests/support/loopback_http_server.h"
#include "platform/net/tests/support/test_certificate.h"
#include "platform/net/url_session.h"
#include "platform/qt/alert_accessories.h"
#include "platform/qt/application_extensions.h"
#include "platform/qt/desktop_services.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "uikit/image_manager.h"
#include "platform/foundation/bundle.h"

namespace {

using velmora_test::LoopbackHttpServer;

// Compares the whole text and gives the first match, or null. The tests click the result directly,
// so a title must be spelt exactly as it was given to alertWithStyle.
QAbstractButton* buttonTitled(QMessageBox* box, const char* title)
{
    for (auto* b : box->buttons())
        if (b->text() == QLatin1String(title)) return b;
    return nullptr;
}

// Swaps the process-wide hooks that alerts use for recorders, so a test can read what would have
// reached the desktop: attention requests, opened addresses and link notifications. SetUp keeps
// the previous hooks and TearDown puts them back, because the recorders capture this fixture and
// must not be called once it is gone.
class Alerts : public testing::Test {
protected:
    void SetUp() override
    {
        velmora_test::testApplication();
        previous_ = ns::setAlertPresenter(nullptr); // the QMessageBox one
        previousAttention_ = ns::setAttentionRequester(
            [this](QWidget* window, bool critical) { attention.push_back({window, critical}); });
        previousOpener_ = ns::setURLOpener([this](const QUrl& url) {
            opened.push_back(url.toString().toStdString());
            // Reports the address as opened, though it was just recorded and no browser starts.
            return true;
        });
        token_ = ns::NotificationCenter::defaultCenter().addObserver(
            KTAlertURLClickNotificationName, nullptr, nullptr, [this](const ns::Notification& n) {
                // A notification without an address is recorded with an empty one, so it still
                // counts in clicks.
                clicks.push_back({n.objectAs<ns::Alert>(), n.userInfo().string(KTAlertURLKey).value_or("")});
            });
        // Windows left from earlier tests would disturb the checks on open alerts and on the
        // active window.
        for (QWidget* w : QApplication::topLevelWidgets()) w->hide();
    }
    void TearDown() override
    {
        // A test that failed halfway may leave its alert open; the next test compares the exact
        // list of open alerts.
        for (QWidget* w : KTAlert::openAlertWindows()) w->hide();
        ns::NotificationCenter::defaultCenter().removeObserver(token_);
        ns::setURLOpener(previousOpener_);
        ns::setAttentionRequester(previousAttention_);
        ns::setAlertPresenter(previous_);
        // Set by WebAlerts but reset here, so the test certificate's authority does not stay in
        // force for later tests.
        ns::setURLSessionAdditionalCAFile({});
        // Lets events posted while closing run now instead of in the middle of the next test.
        QApplication::processEvents();
    }

    struct Attention {
        QWidget* window;
        bool critical;
    };
    struct Click {
        // Shares ownership, so the alert can still be compared after its window has closed.
        std::shared_ptr<ns::Alert> alert;
        std::string url;
    };
    std::vector<Attention> attention;
    std::vector<std::string> opened;
    std::vector<Click> clicks;

private:
    std::shared_ptr<ns::AlertPresenter> previous_;
    ns::AttentionRequester previousAttention_;
    ns::URLOpener previousOpener_;
    ns::NotificationCenter::ObserverToken token_;
};

// Follows one non-modal alert from showing to answer. beginAlert has to return with the window
// already up and no answer given, since the test itself clicks the button afterwards.
TEST_F(Alerts, AFloatingAlertStaysOnTopBlocksNothingAndAnswersOnce)
{
    auto alert = ns::alertWithStyle(ns::AlertStyle::Warning, "The disk is almost full.", std::string("Free space."),
                                    {"OK", "Show Files"});
    std::vector<long> answers;
    KTAlert::create()->beginAlert(alert, [&](long response) { answers.push_back(response); });
    QMessageBox* box = alert->window();
    ASSERT_TRUE(box->isVisible());
    EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(box->windowModality(), Qt::NonModal);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "no other window is blocked";
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Whole pixels cannot always give two rectangles of odd and even size the same centre, hence
    // the tolerance of 1.
    EXPECT_NEAR(box->frameGeometry().center().x(), screen.center().x(), 1);
    EXPECT_NEAR(box->frameGeometry().center().y(), screen.center().y(), 1);
    ASSERT_EQ(KTAlert::openAlertWindows(), std::vector<QWidget*>{box});
    EXPECT_TRUE(answers.empty());

    // Begun again while visible: only raised; this handler is never called.
    bool secondCalled = false;
    // A new presenter is used for the same alert, so what decides is the alert being visible, not
    // which KTAlert object shows it.
    KTAlert::create()->beginAlert(alert, [&](long) { secondCalled = true; });
    EXPECT_EQ(KTAlert::openAlertWindows().size(), 1u);

    buttonTitled(box, "Show Files")->click();
    QApplication::processEvents();
    // Return codes follow the order of the button titles: "OK" is the first and "Show Files" the
    // second. Comparing the whole vector also proves that the handler ran once.
    EXPECT_EQ(answers, std::vector<long>{ns::kAlertSecondButtonReturn});
    EXPECT_FALSE(secondCalled);
    EXPECT_FALSE(box->isVisible());
    EXPECT_TRUE(KTAlert::openAlertWindows().empty());
}

// Opens three alerts and checks that the newest keeps its place while each older one moves down
// and right by one more step.
TEST_F(Alerts, OpenAlertsCascadeEachOlderOneATitleBarFromTheNext)
{
    auto first = ns::alertWithStyle(ns::AlertStyle::Informational, "First", std::nullopt, {"OK"});
    auto second = ns::alertWithStyle(ns::AlertStyle::Informational, "Second, a little longer", std::nullopt, {"OK"});
    auto third = ns::alertWithStyle(ns::AlertStyle::Informational, "Third", std::nullopt, {"OK"});
    int answered = 0;
    KTAlert::create()->beginAlert(first, [&](long) { ++answered; });
    QApplication::processEvents();
    // Taken while the first alert is the sole one, to prove later that it really was moved.
    const QPoint alone = first->window()->frameGeometry().topLeft();
    KTAlert::create()->beginAlert(second, [&](long) { ++answered; });
    KTAlert::create()->beginAlert(third, [&](long) { ++answered; });
    // Taken before pending events run, so the check below catches any later shift of the newest
    // window.
    const QPoint newest = third->window()->frameGeometry().topLeft();
    QApplication::processEvents();
    ASSERT_EQ(KTAlert::openAlertWindows(),
              (std::vector<QWidget*>{third->window(), second->window(), first->window()}));
    // The step is the height the window frame adds to the content: a frame of 230 around 200 gives
    // 30, so the second alert is 30 and the first 60 from the newest. Where the platform adds no
    // frame the difference is 0, and the style's title bar height is used instead.
    const int step = third->window()->frameGeometry().height() - third->window()->geometry().height() > 0
                         ? third->window()->frameGeometry().height() - third->window()->geometry().height()
                         : third->window()->style()->pixelMetric(QStyle::PM_TitleBarHeight);
    ASSERT_GT(step, 0);
    EXPECT_EQ(third->window()->frameGeometry().topLeft(), newest) << "the newest stays";
    EXPECT_EQ(second->window()->frameGeometry().topLeft(), newest + QPoint(step, step));
    EXPECT_EQ(first->window()->frameGeometry().topLeft(), newest + QPoint(2 * step, 2 * step));
    EXPECT_NE(first->window()->frameGeometry().topLeft(), alone);
    // Closing the middle alert must take out just that one and keep the order of the others.
    buttonTitled(second->window(), "OK")->click();
    EXPECT_EQ(KTAlert::openAlertWindows(), (std::vector<QWidget*>{third->window(), first->window()}));
    buttonTitled(third->window(), "OK")->click();
    buttonTitled(first->window(), "OK")->click();
    EXPECT_EQ(answered, 3);
}

// Covers three situations in turn: an inactive ordinary program, an inactive agent and an active
// program. The activity probe is replaced because a test cannot rely on the real state of the
// desktop.
TEST_F(Alerts, AnInactiveProgramAsksForAttentionAnAgentComesForwardItself)
{
    const auto previous = ns::setApplicationActiveProbe([] { return false; });
    auto critical = ns::alertWithStyle(ns::AlertStyle::Critical, "Erase failed", std::nullopt, {"OK"});
    KTAlert::create()->beginAlert(critical, [](long) {});
    ASSERT_EQ(attention.size(), 1u);
    EXPECT_EQ(attention[0].window, critical->window());
    // The critical flag follows the alert's style: set for Critical here, clear for the
    // Informational alert below.
    EXPECT_TRUE(attention[0].critical);
    auto informational = ns::alertWithStyle(ns::AlertStyle::Informational, "Verified", std::nullopt, {"OK"});
    KTAlert::create()->beginAlert(informational, [](long) {});
    ASSERT_EQ(attention.size(), 2u);
    EXPECT_FALSE(attention[1].critical);
    buttonTitled(informational->window(), "OK")->click();
    // Leaves one entry, the baseline for the two later checks that the size is still 1.
    attention.pop_back();
    buttonTitled(critical->window(), "OK")->click();
    // With everything hidden, an active window found later can only be the agent's alert coming
    // forward.
    for (QWidget* w : QApplication::topLevelWidgets()) w->hide();
    QApplication::processEvents();

    // An agent's bundle: it raises and activates its alert instead.
    velmora_test::ScratchDir dir("agent-bundle");
    // The LSUIElement key set to true is what marks a bundle as an agent, a program without a Dock
    // icon.
    velmora_test::writeFile(dir.file("Agent.app/Contents/Info.plist"),
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                            "<key>LSUIElement</key><true/></dict></plist>\n");
    VLImageManager::setResourceBundle(ns::Bundle::bundleWithPath(dir.file("Agent.app")));
    auto warning = ns::alertWithStyle(ns::AlertStyle::Warning, "Low space", std::nullopt, {"OK"});
    KTAlert::create()->beginAlert(warning, [](long) {});
    EXPECT_EQ(attention.size(), 1u) << "no attention request";
    EXPECT_TRUE(warning->window()->isVisible());
    // The window system activates a window in its own time, so this waits up to 2 seconds and
    // stops as soon as it has happened.
    ns::waitInEventLoopFor(2, [&] { return QApplication::activeWindow() == warning->window(); });
    EXPECT_EQ(QApplication::activeWindow(), warning->window()) << "it came forward";
    buttonTitled(warning->window(), "OK")->click();
    // Removed before the last case, so that the active probe alone explains why no request is
    // made.
    VLImageManager::setResourceBundle(nullptr);
    // An active program asks for nothing.
    ns::setApplicationActiveProbe([] { return true; });
    auto info = ns::alertWithStyle(ns::AlertStyle::Informational, "Done", std::nullopt, {"OK"});
    KTAlert::create()->beginAlert(info, [](long) {});
    EXPECT_EQ(attention.size(), 1u);
    buttonTitled(info->window(), "OK")->click();
    // The probe is not among the hooks TearDown restores, so the test puts it back itself.
    ns::setApplicationActiveProbe(previous);
}

// Checks the text at two points: the HTML made from it, where just the https address becomes a
// link, and the click handler, which has to refuse other schemes on its own.
TEST_F(Alerts, SecondaryTextIsPlainSelectableAndOnlyItsHttpsAddressesAreLinks)
{
    const std::string text = "See https://example.org/kb/42. Not <b>bold</b>, not http://plain.example, "
                             "not javascript:alert(1).";
    const QString html = ns::AlertTextAccessory::htmlWithLinks(text);
    // The address is followed by a full stop in the text; the closing quote right after 42 proves
    // that the stop is not taken into the link.
    EXPECT_TRUE(html.contains(QStringLiteral("<a href=\"https://example.org/kb/42\">"))) << html.toStdString();
    EXPECT_FALSE(html.contains(QStringLiteral("href=\"http://"))) << html.toStdString();
    EXPECT_FALSE(html.contains(QStringLiteral("href=\"javascript"))) << html.toStdString();
    // Markup in the text is escaped, so the reader sees the tags as typed and no bold.
    EXPECT_TRUE(html.contains(QStringLiteral("&lt;b&gt;bold&lt;/b&gt;"))) << html.toStdString();

    auto alert = ns::alertWithStyle(ns::AlertStyle::Warning, "Repair found problems", std::nullopt, {"OK"});
    KTAlertBeginWithSecondaryText(alert, text, [](long) {});
    // The cast gives null for any other kind of view, which the assertion turns into a failure
    // before the pointer is used.
    auto* view = dynamic_cast<ns::AlertTextAccessory*>(alert->accessoryView());
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->isReadOnly());
    EXPECT_TRUE(view->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_LT(view->width(), alert->window()->width());
    EXPECT_GE(view->height(), view->fontMetrics().height());
    Q_EMIT view->anchorClicked(QUrl(QStringLiteral("https://example.org/kb/42")));
    // Emitting the signal stands for a click and gets past the HTML step, so this address can be
    // stopped by the handler alone.
    Q_EMIT view->anchorClicked(QUrl(QStringLiteral("file:///etc/passwd")));
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/kb/42"});
    const auto shots = velmora_test::saveScreenshots(*alert->window(), "uikit", "alert-secondary-text");
    EXPECT_EQ(shots.size(), 4u);
    buttonTitled(alert->window(), "OK")->click();
}

// Each case gives a window size, a preferred width (0 for none) and the page size expected. For a
// 420 wide window the page is 400 wide; a preference of 420 changes nothing, 600 is taken and 1200
// is cut to 800. The height does not simply shrink as the window grows: 350 at 200, 280 at 500 and
// 20 at 790, but 350 again at 900.
TEST_F(Alerts, TheWebPageIsSizedFromTheAlertWindowAndThePreferredWidth)
{
    struct Case {
        QSize window;
        double preferred;
        QSize page;
    } cases[] = {
        {{420, 200}, 0, {400, 350}},     {{420, 200}, 1200, {800, 350}}, {{420, 200}, 420, {400, 350}},
        {{420, 200}, 600, {600, 350}},   {{0, 0}, 0, {20, 350}},         {{420, 500}, 0, {400, 280}},
        {{420, 900}, 0, {400, 350}},     {{420, 790}, 0, {400, 20}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KTAlert::webViewSizeForWindow(c.window, c.preferred), c.page)
            << c.window.width() << "x" << c.window.height() << " preferring " << c.preferred;
}

// Adds trust in a certificate made for the test, so that pages can come over real HTTPS from a
// loopback server. The base TearDown takes the trust away again.
class WebAlerts : public Alerts {
protected:
    void SetUp() override
    {
        // Overriding SetUp replaces the base one, so it has to be called by hand or none of the
        // recorders would be in place.
        Alerts::SetUp();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no page is loaded
        // without the certificate in force.
        ASSERT_TRUE(ns::setURLSessionAdditionalCAFile(certificate.caFile(dir.path())));
    }
    // Waits until the page has arrived or failed.
    static void waitFor(ns::AlertWebPageView* page)
    {
        // Failure ends the wait as well as success, so a caller can report the reason at once
        // instead of sitting out the 20 seconds. Callers must check the state afterwards, since
        // the wait can also run out.
        ns::waitInEventLoopFor(20, [&] {
            return page->state() == ns::AlertWebPageView::State::loaded ||
                   page->state() == ns::AlertWebPageView::State::failed;
        });
    }

    velmora_test::TestCertificate certificate;
    // Holds the certificate file, so it lives as long as the fixture does.
    velmora_test::ScratchDir dir{"web-alert"};
};

// Loads a page with one https link, one relative link and two links of other schemes, then follows
// all four. The two that end up as https must reach the opener and send a notification, and the
// others must do neither.
TEST_F(WebAlerts, AnHttpsPageIsShownAndItsLinksOpenOnlyWhenHttps)
{
    LoopbackHttpServer server(
        [](const LoopbackHttpServer::Request&, LoopbackHttpServer::Connection& c) {
            // The image points to a local file, which a page from the network has no business
            // reading.
            c.reply(200,
                    "<html><body><h3>Scheduled maintenance</h3><p>Read <a href=\"https://example.org/more\">more</a>, "
                    "<a href=\"/relative\">here</a> or <a href=\"javascript:alert(1)\">run</a> or "
                    "<a href=\"mailto:help@example.org\">write</a>.</p><img src=\"file:///etc/hostname\"></body></html>",
                    {{"Content-Type", "text/html; charset=utf-8"}});
        },
        certificate);
    auto alert = ns::alertWithStyle(ns::AlertStyle::Informational, "News", std::nullopt, {"Close"});
    std::vector<long> answers;
    KTAlertBeginWithSecondaryURL(alert, server.url("/notice.html"), 1200, [&](long r) { answers.push_back(r); });
    auto* page = dynamic_cast<ns::AlertWebPageView*>(alert->accessoryView());
    ASSERT_TRUE(page);
    // The preferred width of 1200 is cut to 800, as in the size table above.
    EXPECT_EQ(page->width(), 800);
    EXPECT_EQ(page->height(), 350);
    waitFor(page);
    ASSERT_EQ(page->state(), ns::AlertWebPageView::State::loaded) << page->failureReason();
    EXPECT_TRUE(page->toPlainText().contains(QStringLiteral("Scheduled maintenance")));

    Q_EMIT page->anchorClicked(QUrl(QStringLiteral("https://example.org/more")));
    Q_EMIT page->anchorClicked(QUrl(QStringLiteral("javascript:alert(1)")));
    Q_EMIT page->anchorClicked(QUrl(QStringLiteral("mailto:help@example.org")));
    // A relative link has no scheme of its own; it has to be resolved against the page's address,
    // which is https, before the scheme is judged.
    Q_EMIT page->anchorClicked(QUrl(QStringLiteral("/relative")));
    const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/more", base + "/relative"}));
    ASSERT_EQ(clicks.size(), 2u) << "one notification per followed link";
    EXPECT_EQ(clicks[0].alert, alert);
    EXPECT_EQ(clicks[0].url, "https://example.org/more");
    EXPECT_TRUE(page->toPlainText().contains(QStringLiteral("Scheduled maintenance"))) << "the page stays";
    EXPECT_TRUE(alert->window()->isVisible()) << "the alert stays open";
    // The page itself is the one request, so the relative link was handed to the opener and not
    // loaded in place of the page.
    EXPECT_EQ(server.requests().size(), 1u) << "nothing else fetched (no images)";

    const auto shots = velmora_test::saveScreenshots(*alert->window(), "uikit", "alert-web-page");
    EXPECT_EQ(shots.size(), 4u);
    buttonTitled(alert->window(), "Close")->click();
    // Following links gave no answer; the sole one comes from the button.
    EXPECT_EQ(answers, std::vector<long>{ns::kAlertFirstButtonReturn});
}

// Runs pages without an alert around them through each kind of refusal and compares the exact
// reason. Two cases are stopped by their scheme, one by its size and one by the server's status.
TEST_F(WebAlerts, PagesThatAreNotHttpsOrTooLargeAreRefusedWithAReason)
{
    // Made without a certificate, so it speaks plain HTTP; its request list must stay empty.
    LoopbackHttpServer plain([](const LoopbackHttpServer::Request&, LoopbackHttpServer::Connection& c) {
        c.reply(200, "<p>plain</p>");
    });
    // One byte over the limit is the smallest page that has to be refused. The string is declared
    // before the server whose handler refers to it, so it outlives that server.
    const std::string big(ns::AlertWebPageView::kMaximumPageBytes + 1, 'x');
    LoopbackHttpServer large(
        [&](const LoopbackHttpServer::Request&, LoopbackHttpServer::Connection& c) { c.reply(200, big, {}, false); },
        certificate);
    LoopbackHttpServer missing(
        [](const LoopbackHttpServer::Request&, LoopbackHttpServer::Connection& c) { c.reply(404, "gone"); },
        certificate);
    struct Case {
        std::string url;
        const char* reason;
    } cases[] = {
        {plain.url("/p.html"), "only secure (https) addresses are loaded."},
        {large.url("/big.html"), "it is larger than 1 MiB."},
        {missing.url("/gone.html"), "the server answered 404."},
        {"javascript:alert(1)", "only secure (https) addresses are loaded."},
    };
    for (const auto& c : cases) {
        ns::AlertWebPageView page;
        page.load(c.url);
        // Also right for an address refused straight away, since the state is then failed before
        // the wait begins.
        waitFor(&page);
        ASSERT_EQ(page.state(), ns::AlertWebPageView::State::failed) << c.url;
        EXPECT_EQ(page.failureReason(), c.reason) << c.url;
        EXPECT_TRUE(page.toPlainText().startsWith(QStringLiteral("The page could not be shown: "))) << c.url;
    }
    // Shows that the refusal comes before any connection, not after an answer has been received.
    EXPECT_TRUE(plain.requests().empty()) << "nothing is fetched over plain HTTP";
}

// runModalAlert does not return until a button is clicked, so the click has to come from inside
// its event loop. A timer started beforehand polls for the box and its page, and clicks once the
// page has finished loading.
TEST_F(WebAlerts, AModalRunShowsTheSameWebPageAndAnswersTheClickedButton)
{
    LoopbackHttpServer server(
        [](const LoopbackHttpServer::Request&, LoopbackHttpServer::Connection& c) { c.reply(200, "<p>Offer</p>"); },
        certificate);
    auto alert = ns::alertWithStyle(ns::AlertStyle::Informational, "Offer", std::nullopt, {"Later", "Tell Me More"});
    auto presenter = KTAlert::create();
    presenter->setSecondaryInformationURL(server.url("/offer.html"));
    bool sawPage = false;
    auto* poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, [&, poll] {
        // Null until the modal box is up; the cast also turns any other modal widget into null,
        // and polling goes on.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        auto* page = box ? box->findChild<ns::AlertWebPageView*>() : nullptr;
        // A page that failed gets past this test too, so the run still ends and sawPage reports
        // the failure instead of the test hanging.
        if (!page || page->state() == ns::AlertWebPageView::State::loading) return;
        // Stopped before the click, so no further tick can click a second time while the box
        // closes.
        poll->stop();
        // The timer is in the middle of its own signal, so it is deleted later by the event loop
        // and not on the spot.
        poll->deleteLater();
        // Read before the click, because the click ends the run and the page may not outlive it.
        sawPage = page->toPlainText().contains(QStringLiteral("Offer"));
        buttonTitled(box, "Tell Me More")->click();
    });
    poll->start();
    // "Tell Me More" is the second title, so a modal run numbers its buttons just as beginAlert
    // does.
    EXPECT_EQ(presenter->runModalAlert(alert), ns::kAlertSecondButtonReturn);
    EXPECT_TRUE(sawPage);
}

} // namespace
