// The licence agreement: the viewer against a loopback server (answers,
// errors, encodings, no service), the check that remembers acceptance per
// marketing version, and the link variant. Offscreen Qt; the modal windows
// are answered by a timer that presses a button.
#include "appframework/gui/license_viewer.h"

#include "appframework/service_host.h"
#include "platform/foundation/user_defaults.h"
#include "platform/net/tests/support/loopback_http_server.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "testing/scratch_dir.h"
#include "testing/text_log_capture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

namespace {

using velmora_test::LoopbackHttpServer;

// Only the start of the failure text is compared with this, by rfind(prefix, 0) == 0; what follows
// it in the viewer is tested separately.
constexpr char kFailurePrefix[] = "The license agreement could not be downloaded.";

// What the modal viewer showed when it was answered.
struct Seen {
    bool shown = false;
    std::string text;
    bool acceptEnabled = false;
    std::string textName; // what a screen reader calls the text area
};

// Presses accept (when it is enabled and wanted) or refuse in the first
// viewer that runs modally; records what it showed.
class Answerer {
public:
    // Has to be constructed before the modal call it answers, because that call blocks. The timer
    // can then fire inside the modal event loop.
    explicit Answerer(bool accept) : accept_(accept)
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start(10);
    }
    const Seen& seen() const { return seen_; }

private:
    void poll()
    {
        auto* viewer = dynamic_cast<KTLicenseViewer*>(QApplication::activeModalWidget());
        // The cast gives null both when no window is modal and when another kind of window is, and
        // polling simply goes on. The placeholder text has to be skipped, since a press at that
        // point would refuse before the download has ended.
        if (!viewer || seen_.shown || viewer->textView()->toPlainText() == QString::fromUtf8("Please wait\u2026"))
            return; // not yet answered by the server
        // Everything is copied out before the click, so nothing here touches the viewer after it
        // has been answered.
        seen_.shown = true;
        seen_.text = viewer->textView()->toPlainText().toStdString();
        seen_.acceptEnabled = viewer->acceptButton()->isEnabled();
        seen_.textName = viewer->textView()->accessibleName().toStdString();
        // If accept is wanted but disabled, refuse is pressed instead. Without that the modal loop
        // would go on and the test would hang rather than fail.
        timer_.stop();
        (accept_ && seen_.acceptEnabled ? viewer->acceptButton() : viewer->refuseButton())->click();
    }
    bool accept_;
    Seen seen_;
    QTimer timer_;
};

class LicenseViewerTest : public ::testing::Test {
protected:
    // A fresh capture comes with each test, as gtest builds a new fixture object for every one.
    std::shared_ptr<velmora_test::TextLogCapture> log = std::make_shared<velmora_test::TextLogCapture>();
    void SetUp() override
    {
        // Comes first because Qt widgets cannot be created without an application object.
        velmora_test::testApplication();
        KT::log::set_logger(log);
    }
    void TearDown() override
    {
        // The override and the logger are set through free functions and would outlast this
        // fixture. gtest runs TearDown even after a failed ASSERT, so the next test starts without
        // them.
        KTSetServiceOriginOverride(std::nullopt);
        KT::log::remove_logger();
    }
    // The empty prefix leaves the level as the only filter, so comparing the whole list also
    // catches an error line nobody expected.
    std::vector<std::string> errors() { return log->linesStartingWith(KT::log::level_error, ""); }
};

TEST_F(LicenseViewerTest, AgreementIsShownOnlyWhenItArrivedAsUtf8Text)
{
    struct Case {
        const char* what;
        int status;
        std::string body;
        bool shown;        // the body is shown and can be accepted
        std::string error; // the logged line, empty for none
    };
    // The two encoding rows break UTF-8 differently. 0xe9 announces a three-byte sequence but is
    // followed by a space, and e2 80 ends the body one byte short. The 500 row carries perfectly
    // readable text, so it shows that the status decides and not the body. The empty body fails
    // without a log line.
    const std::vector<Case> cases = {
        {"ASCII", 200, "You may use this program.\nLine two.", true, ""},
        {"UTF-8", 200, "Z\xc3\xbcrich \xe2\x80\x94 Gen\xc3\xa8ve", true, ""},
        {"ISO Latin 1", 200, "caf\xe9 \xe0 la cr\xe8me", false, "Invalid EULA text encoding: 0"},
        {"truncated UTF-8", 200, "abc\xe2\x80", false, "Invalid EULA text encoding: 0"},
        {"empty", 200, "", false, ""},
        {"not found", 404, "<html>page that must not be shown</html>", false,
         "Failed to download EULA: Unknown server error."},
        {"server error", 500, "agreement text", false, "Failed to download EULA: Unknown server error."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One fixture serves all rows, so lines of the previous row have to go before errors() is
        // compared.
        log->clear();
        LoopbackHttpServer server([&](const LoopbackHttpServer::Request&, LoopbackHttpServer::Connection& conn) {
            conn.reply(c.status, c.body);
        });
        // The port is known only once the server exists, so the override is rebuilt for each row.
        KTSetServiceOriginOverride(KTServiceOrigin{"http", "127.0.0.1:" + std::to_string(server.port())});
        Answerer answer(true);
        const bool accepted = KTLicenseViewer::runModalWithDefaultLicense();
        // Without a recorded viewer the checks below would compare default values, so the test
        // stops here.
        ASSERT_TRUE(answer.seen().shown);
        EXPECT_EQ(accepted, c.shown);
        EXPECT_EQ(answer.seen().acceptEnabled, c.shown);
        EXPECT_EQ(answer.seen().textName, "License Agreement");
        if (c.shown) {
            // The text has gone through a QString and back to UTF-8. It equals the body only if
            // the bytes were decoded as UTF-8, for example c3 bc read as one character and not as
            // two.
            EXPECT_EQ(answer.seen().text, c.body);
        } else {
            EXPECT_EQ(answer.seen().text.rfind(kFailurePrefix, 0), 0u) << answer.seen().text;
            EXPECT_NE(answer.seen().text.find("whitelist "), std::string::npos);
        }
        EXPECT_EQ(errors(), c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
        auto requests = server.requests();
        // Guards the access to requests[0]. Exactly one request also means that a failing status
        // is not retried.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, "/resources/eula/eula.txt");
    }
}

TEST_F(LicenseViewerTest, NoServiceOrNoConnectionShowsTheFailureAndCanOnlyBeRefused)
{
    // The first origin has no host at all, the second names a port where nothing listens. In both
    // cases the failure has to come without an answer from a server.
    for (const auto& origin : {KTServiceOrigin{"http", ""},
                               KTServiceOrigin{"http", "127.0.0.1:" + std::to_string(velmora_test::closedLoopbackPort())}}) {
        SCOPED_TRACE(origin.host);
        log->clear();
        KTSetServiceOriginOverride(origin);
        Answerer answer(true);
        EXPECT_FALSE(KTLicenseViewer::runModalWithDefaultLicense());
        EXPECT_FALSE(answer.seen().acceptEnabled);
        // This also proves that the viewer was shown: acceptEnabled is false by default, but an
        // unrecorded text is empty and rfind would return npos.
        EXPECT_EQ(answer.seen().text.rfind(kFailurePrefix, 0), 0u);
        ASSERT_EQ(errors().size(), 1u);
        // The reason after the prefix may differ between the two origins, so it is left out of the
        // comparison.
        EXPECT_EQ(errors()[0].rfind("Failed to download EULA: ", 0), 0u);
    }
}

TEST_F(LicenseViewerTest, ButtonsAnswerWithTheirTags)
{
    struct Case {
        bool pressAccept;
        int answer;
    };
    for (const Case& c : {Case{true, KTLicenseAcceptTag}, Case{false, 0}}) {
        KTLicenseViewer viewer;
        // The terms are handed over directly, so accept is enabled without any server or download.
        viewer.setLicenseData(std::string("terms"), std::nullopt);
        ASSERT_TRUE(viewer.acceptButton()->isEnabled());
        // Queued before exec() because exec() blocks; a zero timer fires once its event loop runs.
        QTimer::singleShot(0, &viewer, [&] { (c.pressAccept ? viewer.acceptButton() : viewer.refuseButton())->click(); });
        EXPECT_EQ(viewer.exec(), c.answer);
        EXPECT_FALSE(viewer.isVisible());
    }
}

TEST_F(LicenseViewerTest, LinkViewerHandsTheLinkToItsHandler)
{
    // The ampersand is the point of this address. The handler must receive it unchanged, while the
    // href in the field's markup must hold it as &amp;.
    const std::string url = "https://example.org/terms?lang=en&v=2";
    std::vector<std::string> opened;
    KTLicenseLinkViewer viewer([&](const std::string& link) { opened.push_back(link); }, url);
    QTimer::singleShot(0, &viewer, [&] {
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        // sendEvent delivers at once and leaves ownership with the caller, so the event can live
        // on the stack and the handler has been called before accept ends the dialog.
        QApplication::sendEvent(viewer.linkField(), &press);
        viewer.acceptButton()->click();
    });
    EXPECT_EQ(viewer.exec(), KTLicenseAcceptTag);
    EXPECT_EQ(opened, std::vector<std::string>{url});
    EXPECT_EQ(viewer.linkField()->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_NE(viewer.linkField()->text().toStdString().find("href=\"https://example.org/terms?lang=en&amp;v=2\""),
              std::string::npos);
}

class LicenseCheckTest : public ::testing::Test {
protected:
    velmora_test::ScratchDir dir{"license-check"};
    // Declared after dir, whose path it needs. Members are destroyed in reverse order, so the
    // directory also outlives the defaults.
    std::shared_ptr<ns::UserDefaults> defaults = ns::UserDefaults::create("com.kestrunelabs.license-test", dir.path());
    std::optional<std::string> version = "1.0.1";
    int viewerRuns = 0;
    bool userAccepts = true;
    int terminations = 0;

    // The callbacks capture the fixture, so a test can change version or userAccepts at any time
    // before the check. The terminate callback only counts, which lets performAgreementCheck
    // return and its result be examined.
    KTLicenseController controller()
    {
        KTLicenseController::Dependencies d;
        d.marketingVersion = [this] { return version; };
        d.defaults = defaults;
        d.runViewer = [this] {
            ++viewerRuns;
            return userAccepts;
        };
        d.terminate = [this] { ++terminations; };
        return KTLicenseController(d);
    }
};

TEST_F(LicenseCheckTest, AcceptanceIsRememberedPerMarketingVersion)
{
    struct Case {
        const char* what;
        std::vector<std::string> acceptedBefore;
        bool userAccepts;
        bool result;
        int viewerRuns;
        int terminations;
        bool acceptedAfter;
    };
    // In the first row the user would refuse, yet the result is true because the viewer never
    // runs. The last row shows that versions are compared whole: neither "1.0.0" nor "1.0" counts
    // as acceptance of "1.0.1".
    const std::vector<Case> cases = {
        {"accepted for this version", {"1.0.1"}, false, true, 0, 0, true},
        {"accepted for the version before", {"1.0.0"}, true, true, 1, 0, true},
        {"never accepted, now accepted", {}, true, true, 1, 0, true},
        {"never accepted, refused", {}, false, false, 1, 1, false},
        {"refused after an update", {"1.0.0", "1.0"}, false, false, 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Empties the stored domain, so that only the versions listed in the row count as
        // accepted.
        defaults->setPersistentDomain(ns::Dict());
        for (const auto& v : c.acceptedBefore)
            defaults->setObject(KTLicenseController::acceptedKey(v), ns::Value(true));
        viewerRuns = terminations = 0;
        userAccepts = c.userAccepts;
        EXPECT_EQ(controller().performAgreementCheck(), c.result);
        EXPECT_EQ(viewerRuns, c.viewerRuns);
        EXPECT_EQ(terminations, c.terminations);
        EXPECT_EQ(defaults->boolForKey(KTLicenseController::acceptedKey("1.0.1")), c.acceptedAfter);
    }
    // Accepted once, the next check asks nothing.
    defaults->setPersistentDomain(ns::Dict());
    userAccepts = true;
    viewerRuns = 0;
    // Each call builds a new controller, so the acceptance can only have come from the defaults
    // and not from state within the object.
    EXPECT_TRUE(controller().performAgreementCheck());
    EXPECT_TRUE(controller().performAgreementCheck());
    EXPECT_EQ(viewerRuns, 1);
}

TEST_F(LicenseCheckTest, MissingMarketingVersionIsAnInconsistency)
{
    // An absent version and an empty one must be treated alike.
    for (const auto& missing : {std::optional<std::string>(), std::optional<std::string>("")}) {
        version = missing;
        try {
            controller().performAgreementCheck();
            ADD_FAILURE() << "no exception";
        } catch (const KTInternalInconsistencyException& e) {
            EXPECT_STREQ(e.what(), "Bundle version is missing!");
        }
        // The exception has to come before the user is asked or the program is ended.
        EXPECT_EQ(viewerRuns, 0);
        EXPECT_EQ(terminations, 0);
    }
}

} // namespace
