// The help browser over three linked pages of the bundle: following links,
// back and forward, https links handed to the user's browser, anything
// outside the bundle refused, and a home without a home page beeping.
#include "uikit/web_browser.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QFileInfo>
#include <QToolButton>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/qt/application_extensions.h"
#include "platform/qt/desktop_services.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "testing/files.h"
#include "uikit/tests/support/kit_test_support.h"

namespace {

// Fixture with a small help folder of real files in a test bundle. It replaces the process-wide
// URL opener and beeper with recorders, so a test can see what would have left the application
// without opening or sounding anything.
class WebBrowser : public testing::Test {
protected:
    void SetUp() override
    {
        velmora_test::testApplication();
        const std::string help = bundle.resources() + "/help";
        std::filesystem::create_directories(help);
        velmora_test::writeFile(help + "/a.html",
                                "<html><head><title>Start</title></head><body><p>Start. "
                                "<a href=\"b.html\">Next</a></p></body></html>");
        // This page holds the kinds of links the tests follow: a neighbour page, a web address, a
        // path climbing out of the bundle and a script.
        velmora_test::writeFile(help + "/b.html",
                                "<html><head><title>Middle</title></head><body><p><a href=\"c.html\">On</a> "
                                "<a href=\"https://example.org/manual\">Online</a> "
                                "<a href=\"../../../../../../../../etc/hostname\">Out</a> "
                                "<a href=\"javascript:alert(1)\">Script</a></p></body></html>");
        velmora_test::writeFile(help + "/c.html", "<html><head><title>End</title></head><body>End.</body></html>");
        // A link to the outside that looks local.
        std::filesystem::create_symlink("/etc", help + "/system");
        // The setter returns the handler it replaces, which is kept for TearDown. The lambda only
        // records the address and answers true, as if the page had been opened.
        previousOpener_ = ns::setURLOpener([this](const QUrl& url) {
            opened.push_back(url.toString().toStdString());
            return true;
        });
        previousBeeper_ = ns::setBeeper([this] { ++beeps; });
    }
    // Both handlers capture the fixture, so they must be taken out before it is destroyed.
    // Otherwise a later call would use a dead object.
    void TearDown() override
    {
        ns::setURLOpener(previousOpener_);
        ns::setBeeper(previousBeeper_);
    }
    QUrl page(const char* name) const
    {
        return QUrl::fromLocalFile(QString::fromStdString(bundle.resources() + "/help/" + name));
    }
    // Gives the bare file name, so that expectations don't depend on where the bundle lies. It is
    // empty when the source is not a local file.
    static std::string shown(KTWebBrowser& browser)
    {
        return QFileInfo(browser.webView()->source().toLocalFile()).fileName().toStdString();
    }

    velmora_test::KitBundle bundle;
    std::vector<std::string> opened;
    int beeps = 0;

private:
    ns::URLOpener previousOpener_;
    ns::Beeper previousBeeper_;
};

TEST_F(WebBrowser, LinksBackAndForwardMoveThroughTheLocalPages)
{
    // The browser is already visible when it is returned, and the test takes ownership of it.
    std::unique_ptr<KTWebBrowser> browser(KTWebBrowser::webBrowserWithURL(page("a.html")));
    ASSERT_TRUE(browser->isVisible());
    EXPECT_EQ(shown(*browser), "a.html");
    EXPECT_EQ(browser->windowTitle(), QStringLiteral("Start"));
    EXPECT_FALSE(browser->backButton()->isEnabled()) << "one page: nowhere to go back to";
    EXPECT_FALSE(browser->forwardButton()->isEnabled());

    // Emitting the signal stands in for a mouse click, so the test needn't find the link on the
    // page. The relative address has to be resolved against the page now shown.
    Q_EMIT browser->webView()->anchorClicked(QUrl(QStringLiteral("b.html")));
    EXPECT_EQ(shown(*browser), "b.html");
    EXPECT_TRUE(browser->backButton()->isEnabled());
    EXPECT_FALSE(browser->forwardButton()->isEnabled());

    // Segment 0 goes back. The page that was left then becomes reachable by the forward button.
    browser->goBackForward(0);
    EXPECT_EQ(shown(*browser), "a.html");
    EXPECT_TRUE(browser->forwardButton()->isEnabled());
    browser->goBackForward(7); // no such segment
    EXPECT_EQ(shown(*browser), "a.html");
    // Uses the real button this time, to check that it is connected and not merely enabled.
    QTest::mouseClick(browser->forwardButton(), Qt::LeftButton);
    EXPECT_EQ(shown(*browser), "b.html");
    Q_EMIT browser->webView()->anchorClicked(QUrl(QStringLiteral("c.html")));
    EXPECT_EQ(shown(*browser), "c.html");
    // Home is the page the browser was opened with. Going there adds a step to the history and
    // doesn't rewind it, which is why going back afterwards leads to c.html.
    browser->goHome();
    EXPECT_EQ(shown(*browser), "a.html");
    EXPECT_EQ(beeps, 0);

    // Alt+Left goes back from the keyboard.
    browser->activateWindow();
    // The window system activates a window some time after the request and may not do so at all.
    // The wait is bounded, and the shortcut is tried only if the window did become active.
    ns::waitInEventLoopFor(2, [&] { return QApplication::activeWindow() == browser.get(); });
    if (QApplication::activeWindow() == browser.get()) {
        QTest::keyClick(browser.get(), Qt::Key_Left, Qt::AltModifier);
        EXPECT_EQ(shown(*browser), "c.html");
    }
    // Screen readers announce a button by its accessible name, so none of the three may be left
    // without one.
    for (QToolButton* button : {browser->backButton(), browser->forwardButton(), browser->homeButton()})
        EXPECT_FALSE(button->accessibleName().isEmpty());
}

TEST_F(WebBrowser, OnlyHttpsLeavesForTheUsersBrowserAndNothingOutsideTheBundleIsShown)
{
    std::unique_ptr<KTWebBrowser> browser(KTWebBrowser::webBrowserWithURL(page("b.html")));
    ASSERT_EQ(shown(*browser), "b.html");
    Q_EMIT browser->webView()->anchorClicked(QUrl(QStringLiteral("https://example.org/manual")));
    Q_EMIT browser->webView()->anchorClicked(QUrl(QStringLiteral("../../../../../../../../etc/hostname")));
    // The address itself stays below the help folder, but system is a symbolic link to a folder
    // outside. It can be recognised only by resolving the link first.
    Q_EMIT browser->webView()->anchorClicked(QUrl(QStringLiteral("system/hostname")));
    Q_EMIT browser->webView()->anchorClicked(QUrl(QStringLiteral("javascript:alert(1)")));
    Q_EMIT browser->webView()->anchorClicked(QUrl(QStringLiteral("http://example.org/")));
    // Five links were followed and exactly one was handed over. The plain http link is dropped as
    // well, so the scheme has to be https.
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/manual"});
    EXPECT_EQ(shown(*browser), "b.html") << "the page never left";
    // The rule is also asked directly here, apart from the handling of clicks, with an absolute
    // path that lies outside the bundle.
    EXPECT_FALSE(browser->isLocalDocument(QUrl::fromLocalFile(QStringLiteral("/etc/hostname"))));
    EXPECT_FALSE(browser->isLocalDocument(page("system/hostname"))) << "a link out of Resources";
    EXPECT_TRUE(browser->isLocalDocument(page("c.html")));
    // A qrc address names a resource built into the program, so it counts as local although it is
    // no file in the bundle.
    EXPECT_TRUE(browser->isLocalDocument(QUrl(QStringLiteral("qrc:/help/index.html"))));
}

TEST_F(WebBrowser, WithoutAHomePageTheBrowserShowsItselfLoadsNothingAndBeepsAtHome)
{
    std::unique_ptr<KTWebBrowser> browser(KTWebBrowser::webBrowserWithURL(QUrl()));
    EXPECT_TRUE(browser->isVisible());
    EXPECT_TRUE(browser->webView()->source().isEmpty());
    // Opening without a home page is silent. The beep belongs to the user's request for home, not
    // to the missing page.
    EXPECT_EQ(beeps, 0);
    browser->goHome();
    EXPECT_EQ(beeps, 1);
    QTest::mouseClick(browser->homeButton(), Qt::LeftButton);
    // The button takes the same course as goHome(), which adds one more beep, and still nothing is
    // loaded.
    EXPECT_EQ(beeps, 2);
    EXPECT_TRUE(browser->webView()->source().isEmpty());
}

} // namespace
