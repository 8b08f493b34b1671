// The kit's extensions: one handler call per click, the best window size,
// the default-size marker, controllers kept until their window closes,
// colour shades, text heights, inside strokes, gradient angles, the file
// manager's presence and the event boundary.
#include "uikit/extensions.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTextEdit>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/text_log.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "testing/environment.h"
#include "testing/private_bus.h"
#include "testing/scratch_dir.h"
#include "testing/text_log_capture.h"
#include "uikit/tests/support/kit_test_support.h"

namespace {

using Extensions = velmora_test::KitLoggingTest;

// Each handler appends to its own list, so the sizes show which handler a click reached. If
// replacing only added a connection, the third click would be in both lists.
TEST_F(Extensions, AButtonsHandlerRunsOncePerClickWithTheButtonAndCanBeReplacedOrRemoved)
{
    QPushButton button(QStringLiteral("Go"));
    button.resize(80, 30);
    button.show();
    std::vector<QAbstractButton*> first, second;
    NSControl::setActionHandler(&button, [&](QAbstractButton* sender) { first.push_back(sender); });
    EXPECT_TRUE(NSControl::actionHandler(&button));
    QTest::mouseClick(&button, Qt::LeftButton);
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(first, (std::vector<QAbstractButton*>{&button, &button}));

    NSControl::setActionHandler(&button, [&](QAbstractButton* sender) { second.push_back(sender); });
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(first.size(), 2u) << "the handler before is replaced, not added to";
    EXPECT_EQ(second.size(), 1u);

    NSControl::setActionHandler(&button, nullptr);
    EXPECT_FALSE(NSControl::actionHandler(&button));
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(second.size(), 1u);
    NSControl::setActionHandler(&button, nullptr); // removing what is not there only clears
}

TEST_F(Extensions, AMenuItemsHandlerRunsWhenChosenAndAThrowingHandlerIsLoggedNotPassedOn)
{
    QAction action(QStringLiteral("Open"));
    int calls = 0;
    NSMenuItem::setActionHandler(&action, [&](QAction* sender) {
        EXPECT_EQ(sender, &action);
        // Counted before the throw, so a count of 2 shows that the first failure did not detach
        // the handler.
        ++calls;
        throw std::runtime_error("the handler failed");
    });
    action.trigger(); // would end the test program if the exception reached Qt
    action.trigger();
    EXPECT_EQ(calls, 2);
    const auto errors = log->linesStartingWith(KT::log::level_error, "");
    ASSERT_EQ(errors.size(), 2u);
    // The text is matched in two pieces because the source line number stands between them and
    // would change with edits.
    EXPECT_NE(errors[0].find("-[NSMenuItem(KTExtensions) kt_ActionHandler:]::"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(" Exception: the handler failed Backtrace: (0x"), std::string::npos) << errors[0];
}

TEST_F(Extensions, TheBestFrameIsAboutSeventyPercentOfTheScreenAndOnlyEverEnlarges)
{
    // The wanted size is 0.7 × 1440 = 1008 by 0.7 × 877 = 613.9, rounded to 614. The 263 left over
    // in height is split into 106 above and 157 below, so y = 23 + 106 = 129 and the window sits a
    // little higher than centred.
    const QRect visible(0, 23, 1440, 877);
    // A window that exceeds the wanted size in either direction gives no frame: 1010 is over 1008,
    // and 900 and 700 are over 614. For 400 x 300 the width follows the height, 614 × 4 / 3 = 818,
    // which puts x at (1440 - 818) / 2 = 311. For 1000 x 600 that would be 1023, so the width
    // stays at 1008.
    struct Case {
        QSize window;
        std::optional<QRect> frame; // nothing: only centred
    } cases[] = {
        // Margins (432, 263), size (1008, 614); a tenth of the margin (26)
        // and half the rest (131) above the bottom of the area.
        {{1000, 600}, QRect(216, 23 + 877 - 26 - 131 - 614, 1008, 614)},
        {{1010, 600}, std::nullopt},
        {{600, 900}, std::nullopt},
        // The aspect 4:3 narrows the width to 818.
        {{400, 300}, QRect(311, 129, 818, 614)},
        {{1000, 700}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The position (50, 60) shows up in no expected frame: only the window's size and the area
        // count.
        const auto frame = NSWindow::bestFrameForWindowFrame(QRect(QPoint(50, 60), c.window), visible);
        EXPECT_EQ(frame, c.frame) << c.window.width() << "x" << c.window.height();
    }
    EXPECT_EQ(NSWindow::bestFrameForWindowFrame(QRect(0, 0, 1000, 600), QRect()), std::nullopt) << "no screen";

    // A real window on the test screen.
    QWidget window;
    window.resize(100, 60);
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    // Computed before the call, because the result depends on the size that setFrameForWindow is
    // about to change.
    const auto expected = NSWindow::bestFrameForWindowFrame(QRect(window.pos(), window.size()), screen->availableGeometry());
    ASSERT_TRUE(expected);
    NSWindow::setFrameForWindow(&window, screen);
    EXPECT_EQ(QRect(window.pos(), window.size()), *expected);
    // Now larger than what the rule gives: only centred.
    window.resize(screen->availableGeometry().size() - QSize(10, 10));
    // Ten less than the area in both directions is more than seventy percent of it, so the size
    // must stay.
    NSWindow::setFrameForWindow(&window, screen);
    EXPECT_EQ(window.size(), screen->availableGeometry().size() - QSize(10, 10));
    // One pixel of tolerance covers the integer rounding of the centres.
    EXPECT_NEAR(window.geometry().center().x(), screen->availableGeometry().center().x(), 1);
}

TEST_F(Extensions, TheDefaultFrameIsAppliedOncePerAutosaveName)
{
    velmora_test::ScratchDir dir("default-size");
    // The defaults live in the scratch directory, so the markers stay out of the user's own
    // settings.
    auto defaults = ns::UserDefaults::create("com.kestrunelabs.test", dir.path());
    QScreen* screen = QGuiApplication::primaryScreen();
    QWidget window;
    NSWindow::setFrameAutosaveName(&window, "Main");
    EXPECT_EQ(NSWindow::frameAutosaveName(&window), "Main");
    window.resize(100, 60);
    NSWindow::setDefaultFrameForWindow(&window, screen, defaults);
    // The marker's key ends in the autosave name, which is what limits the sizing to once per
    // name.
    EXPECT_TRUE(defaults->boolForKey("com.kestrunelabs.defaultSized.Main"));
    EXPECT_GT(window.width(), 100);
    window.resize(120, 70); // the user's size
    // The marker is found now, so the call must leave 120 x 70 alone instead of enlarging it
    // again.
    NSWindow::setDefaultFrameForWindow(&window, screen, defaults);
    EXPECT_EQ(window.size(), QSize(120, 70));
    // One entry means that the marker is all that was stored; the frame itself is not.
    EXPECT_EQ(defaults->dictionaryRepresentation().size(), 1u);

    QWidget nameless;
    nameless.resize(100, 60);
    NSWindow::setDefaultFrameForWindow(&nameless, screen, defaults);
    EXPECT_GT(nameless.width(), 100);
    // Made small again, so that growth after the second call can only come from that call.
    nameless.resize(100, 60);
    NSWindow::setDefaultFrameForWindow(&nameless, screen, defaults);
    EXPECT_GT(nameless.width(), 100) << "no name: every time";
}

TEST_F(Extensions, AManagedControllerLivesUntilItsWindowCloses)
{
    // A QPointer turns null when its object is deleted, so it can be tested after the controller
    // is gone.
    QPointer<QObject> controller = new QObject;
    auto* window = new QWidget;
    // The window outlives its close, so the controller's end is tied to the closing and not to the
    // window's destruction. The test deletes the window itself.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->show();
    EXPECT_EQ(NSWindowController::managedController(controller, window), controller.data());
    // A turn of the event loop with the window open would expose a release that was scheduled too
    // early.
    QApplication::processEvents();
    EXPECT_TRUE(controller) << "kept while the window is open";
    window->close();
    EXPECT_TRUE(controller) << "let go from the event loop, not inside the close";
    QApplication::processEvents();
    EXPECT_FALSE(controller);
    delete window;
}

TEST_F(Extensions, ShadesMoveEveryComponentAndKeepAlphaWithoutClamping)
{
    struct Case {
        QColor colour;
        double d;
        bool darker;
        double r, g, b;
    } cases[] = {
        {QColor::fromRgbF(1, 1, 1, 0.5f), 0.2, true, 0.8, 0.8, 0.8},
        {QColor::fromRgbF(0, 0, 0, 1), 0.2, false, 0.2, 0.2, 0.2},
        {QColor::fromRgbF(0.5f, 0.25f, 1, 1), 0.25, true, 0.25, 0.0, 0.75},
        {QColor::fromRgbF(0.1f, 0.1f, 0.1f, 1), 0.2, true, -0.1, -0.1, -0.1},
    };
    // The amount is added or subtracted, not multiplied: 0.5, 0.25 and 1 darkened by 0.25 give
    // 0.25, 0 and 0.75. The last case gives 0.1 - 0.2 = -0.1, which QColor can hold in its
    // extended RGB form; clamping would give 0.
    for (const auto& c : cases) {
        const QColor shade = c.darker ? NSColor::darkerBy(c.colour, c.d) : NSColor::lighterBy(c.colour, c.d);
        ASSERT_TRUE(shade.isValid());
        // The tolerance allows for QColor storing its components with less precision than a
        // double.
        EXPECT_NEAR(shade.redF(), c.r, 1e-3);
        EXPECT_NEAR(shade.greenF(), c.g, 1e-3);
        EXPECT_NEAR(shade.blueF(), c.b, 1e-3);
        EXPECT_NEAR(shade.alphaF(), c.colour.alphaF(), 1e-3);
    }
    // An invalid colour stays invalid instead of turning into a shade of black.
    EXPECT_FALSE(NSColor::darkerBy(QColor(), 0.2).isValid());
}

TEST_F(Extensions, TextHeightsAgreeWithTheFontsOwnWrappingWithinAPoint)
{
    const QFont font = QApplication::font();
    const QFontMetricsF metrics(font);
    const QString texts[] = {
        QStringLiteral("One line."),
        QStringLiteral("A longer text that wraps over several lines when the width is narrow enough to need it."),
        QStringLiteral("Two paragraphs.\nThe second one."),
    };
    for (const double width : {80.0, 200.0, 420.0}) {
        for (const QString& text : texts) {
            const QSizeF size = NSAttributedString::bestHeightForFixedWidthRect(text, font, width);
            EXPECT_EQ(size.width(), width);
            EXPECT_EQ(size.height(), std::floor(size.height())) << "a whole point";
            // Qt's own wrapping serves as an independent measure. The height of 1e6 leaves room
            // for any number of lines, and since the tested height is a whole number, it may
            // differ from this one by up to a point.
            const QRectF oracle = metrics.boundingRect(QRectF(0, 0, width, 1e6), Qt::TextWordWrap, text);
            EXPECT_NEAR(size.height(), oracle.height(), 1.0 + 1e-9) << text.toStdString() << " at " << width;
        }
    }
    // One line takes ascent, descent and leading together, rounded up once at the end and not part
    // by part.
    const double line = std::ceil(metrics.ascent() + metrics.descent() + metrics.leading());
    EXPECT_EQ(NSAttributedString::bestHeightForFixedWidthRect(QStringLiteral("Fits"), font, 400).height(), line);
    // A word longer than the width is broken inside, not left sticking out.
    const QString word = QStringLiteral("Averyveryverylongwordwithoutanybreakopportunityatall");
    // A word that is, say, 310 wide needs at least 310 / 60 = 5 full lines. If it were left
    // unbroken, the height would be that of one line and fall below this bound.
    EXPECT_GE(NSAttributedString::bestHeightForFixedWidthRect(word, font, 60).height(),
              std::floor(metrics.horizontalAdvance(word) / 60) * metrics.height());
}

TEST_F(Extensions, AnInsideStrokeLiesWhollyInsideItsPath)
{
    QImage image(60, 60, QImage::Format_ARGB32);
    image.fill(Qt::white);
    {
        // The block ends the painter before the pixels are read.
        QPainter painter(&image);
        QPainterPath path;
        path.addRect(QRectF(10, 10, 40, 40));
        NSBezierPath::strokeInside(painter, path, QPen(Qt::black, 4));
    }
    // The path's left edge is at x = 10. A usual stroke of width 4 would cover 8 to 12; the inside
    // stroke covers 10 to 14. So pixel 8 must stay white, 13 must be black, and 15 shows that the
    // path is not filled.
    EXPECT_EQ(image.pixelColor(8, 30), QColor(Qt::white)) << "nothing outside";
    EXPECT_EQ(image.pixelColor(11, 30), QColor(Qt::black));
    EXPECT_EQ(image.pixelColor(13, 30), QColor(Qt::black)) << "the pen's own width inside";
    EXPECT_EQ(image.pixelColor(15, 30), QColor(Qt::white));
    // Within a rectangle: only its part.
    QImage half(60, 60, QImage::Format_ARGB32);
    half.fill(Qt::white);
    {
        QPainter painter(&half);
        QPainterPath path;
        path.addRect(QRectF(10, 10, 40, 40));
        // The rectangle ends at x = 30. The left edge's stroke lies within it, while the right
        // edge's, from 46 to 50, is cut away, which leaves pixel 48 white.
        NSBezierPath::strokeInsideWithinRect(painter, path, QPen(Qt::black, 4), QRectF(0, 0, 30, 60));
    }
    EXPECT_EQ(half.pixelColor(11, 30), QColor(Qt::black));
    EXPECT_EQ(half.pixelColor(48, 30), QColor(Qt::white));
}

TEST_F(Extensions, GradientAnglesSetTheEndPointsInUnitCoordinates)
{
    struct Case {
        double degrees;
        QPointF start, end;
    } cases[] = {
        {0, {1, 0.5}, {0, 0.5}},
        {90, {0.5, 1}, {0.5, 0}},
        {180, {0, 0.5}, {1, 0.5}},
        {-90, {0.5, 0}, {0.5, 1}},
    };
    // In these cases the start lies half a unit from the centre (0.5, 0.5) in the direction of the
    // angle, with y growing downwards, and the end lies opposite. At 90 degrees the start is (0.5,
    // 1) and the end (0.5, 0).
    for (const auto& c : cases) {
        QLinearGradient g;
        CAGradientLayer::setAngleInDegrees(g, c.degrees);
        // Compared with a tolerance because the cosine of 90 degrees is not exactly zero in
        // floating point.
        EXPECT_NEAR(g.start().x(), c.start.x(), 1e-9) << c.degrees;
        EXPECT_NEAR(g.start().y(), c.start.y(), 1e-9) << c.degrees;
        EXPECT_NEAR(g.finalStop().x(), c.end.x(), 1e-9) << c.degrees;
        EXPECT_NEAR(g.finalStop().y(), c.end.y(), 1e-9) << c.degrees;
        // In this mode 0 to 1 spans the painted object, so the points need no change when its size
        // does.
        EXPECT_EQ(g.coordinateMode(), QGradient::ObjectMode);
    }
}

TEST_F(Extensions, SnapshotsScrollableTextAndEncodedImages)
{
    QWidget window;
    window.resize(120, 80);
    window.setStyleSheet(QStringLiteral("background: rgb(10, 200, 30)"));
    window.show();
    const QImage snapshot = NSWindow::snapshotImageForFrame(&window);
    ASSERT_FALSE(snapshot.isNull());
    // The snapshot has device pixels: at a ratio of 2 the 120 x 80 window gives 240 x 160.
    EXPECT_EQ(snapshot.size(), window.size() * window.devicePixelRatio());
    EXPECT_TRUE(NSWindow::snapshotImageForFrame(nullptr).isNull());

    const QByteArray png = NSImage::representationUsingType(snapshot, "png");
    ASSERT_FALSE(png.isEmpty());
    // Decoding proves that the bytes are a real PNG; only the size is compared, not the pixels.
    const QImage decoded = QImage::fromData(png, "PNG");
    EXPECT_EQ(decoded.size(), snapshot.size());
    EXPECT_TRUE(NSImage::representationUsingType(QImage(), "png").isEmpty());

    // The window is the parent and deletes the text view, so the test does not.
    QTextEdit* text = KTScrollableTextView(QRect(0, 0, 200, 100), &window);
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_EQ(text->geometry(), QRect(0, 0, 200, 100));
    EXPECT_EQ(text->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // Read-only text can still be selected with the mouse.
    EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);
}

TEST_F(Extensions, ControlSizesScaleTheApplicationFont)
{
    const double regular = KTSystemFontOfControlSize(KTControlSize::regular).pointSizeF();
    // Exact, because the regular size is the application font unscaled. The others scale it by 11
    // / 13 and 9 / 13: a font of 13 points gives 11 and 9.
    EXPECT_EQ(regular, QApplication::font().pointSizeF());
    EXPECT_NEAR(KTSystemFontOfControlSize(KTControlSize::small).pointSizeF(), regular * 11 / 13, 0.01);
    EXPECT_NEAR(KTSystemFontOfControlSize(KTControlSize::mini).pointSizeF(), regular * 9 / 13, 0.01);
    EXPECT_TRUE(KTBoldSystemFontOfControlSize(KTControlSize::small).bold());
}

TEST_F(Extensions, TheWorkspaceIsActiveWhileAFileManagerOwnsItsName)
{
    // A bus of its own keeps a file manager running in the user's session from affecting the
    // result.
    velmora_test::PrivateBus bus(velmora_test::PrivateBus::Type::session);
    if (!bus.ready()) GTEST_SKIP() << bus.why();
    // Set before the first query, so that the query goes to the private bus; the variable is
    // changed only for the life of this object.
    velmora_test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
    EXPECT_FALSE(NSWorkspace::isWorkspaceActive());
    if (!bus.startMock("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1"))
        GTEST_SKIP() << bus.why();
    // The answer changes within one process, so the result of the first query must not be cached.
    EXPECT_TRUE(NSWorkspace::isWorkspaceActive());
}

TEST_F(Extensions, TheEventBoundaryLogsWithTheFunctionAndLineAndSwallows)
{
    // True means that the body ran to its end. This call also logs nothing, which is why three
    // lines are expected below and not four.
    EXPECT_TRUE(KTCatchingExceptions("f", 1, [] {}));
    EXPECT_FALSE(KTCatchingExceptions("-[KTView draw:]", 77, [] { throw std::logic_error("bad state"); }));
    // A thrown value that is not a std::exception has no message, so the log says "unknown
    // exception".
    EXPECT_FALSE(KTCatchingExceptions("g", 5, [] { throw 42; }));
    // Takes an exception that was caught elsewhere and knows only a line, so its text starts with
    // "Exception @ 12" instead of a function name.
    KTLogCaughtExceptionAtLine(12, std::make_exception_ptr(std::runtime_error("late")));
    const auto errors = log->linesStartingWith(KT::log::level_error, "");
    ASSERT_EQ(errors.size(), 3u);
    // rfind with position 0 matches only at the start of the line, so the test fixes the prefix
    // and leaves the rest of the backtrace open, as its addresses differ between runs.
    EXPECT_EQ(errors[0].rfind("-[KTView draw:]::77 Exception: bad state Backtrace: (0x", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1].rfind("g::5 Exception: unknown exception Backtrace: (", 0), 0u) << errors[1];
    EXPECT_EQ(errors[2].rfind("Exception @ 12: late Backtrace: (", 0), 0u) << errors[2];
}

} // namespace
