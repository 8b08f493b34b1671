// The round progress button: its ring turns in 10-degree steps, the
// progress vocabulary moves it between determinate and indeterminate, the
// sector is drawn clockwise from twelve o'clock (read back from the
// drawing), the title is fitted, shortened and split as measured by Qt's
// own font metrics, and assistive technology reads its name and value.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleValueInterface>
#include <QFontMetricsF>
#include <QSignalSpy>
#include <QtMath>

#include <cmath>
#include <vector>

#include "app/views/progress_button.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"

namespace {

// The colour drawn at angle degrees clockwise from twelve o'clock, halfway
// across the 5-point ring.
QColor ringColourAt(VLProgressButton& button, double degrees, int ratio = 1)
{
    // Each call renders the whole button again, so the colour read belongs to the state at the
    // moment of the call. A test can change the button and sample the same angle once more.
    const QImage image = velmora_test::renderAt(button, ratio);
    const QRectF ring = button.ringRect();
    // The ring is 5 points thick, so 2.5 points in from its outer edge is the middle of the
    // stroke, away from the smoothed edges where colours blend.
    const double radius = ring.width() / 2 - 2.5;
    const double a = qDegreesToRadians(degrees);
    // Angles are clockwise from the top while y grows downwards, hence sine for x and minus cosine
    // for y: 0 degrees gives the top point, 90 degrees the rightmost one.
    const QPointF p(ring.center().x() + radius * std::sin(a), ring.center().y() - radius * std::cos(a));
    // The point is in widget coordinates and the image in device pixels, so both coordinates are
    // multiplied by the ratio before they are cut to whole pixels.
    return image.pixelColor(static_cast<int>(p.x() * ratio), static_cast<int>(p.y() * ratio));
}

// The two colour tests exclude each other, since cyan needs green above 200 and navy needs it
// below 49. A blend of the two can fail both, so "not cyan" does not mean navy.
bool isCyan(const QColor& c) { return c.red() < 60 && c.green() > 200 && c.blue() > 200; }
bool isNavy(const QColor& c) { return std::abs(c.red() - 19) < 12 && std::abs(c.green() - 37) < 12 && std::abs(c.blue() - 90) < 12; }

TEST(ProgressButton, TheRingTurnsTenDegreesAStepAndWrapsAfter360)
{
    // Qt needs its application object before a widget is constructed, so this call must come
    // before the button is created.
    velmora_test::testApplication();
    VLProgressButton button;
    // The list starts at 55 because the button starts at 45 and an angle is recorded after each
    // turn. It holds 31 values up to 355, a 0, 36 values from 10 to 360, and a last 0: 69 turns in
    // all.
    std::vector<double> expected;
    for (int a = 55; a <= 355; a += 10) expected.push_back(a);
    expected.push_back(0); // 365 is above 360
    // After the wrap the ring runs on multiples of ten and so reaches 360 exactly. That value is
    // kept, because the wrap happens above 360 and not at it.
    for (int a = 10; a <= 360; a += 10) expected.push_back(a);
    expected.push_back(0); // 370
    EXPECT_EQ(button.angle(), 45);
    std::vector<double> seen;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        button.rotate();
        seen.push_back(button.angle());
    }
    // Whole numbers of this size are exact in a double, so the sequences can be compared without a
    // tolerance.
    EXPECT_EQ(seen, expected);
}

TEST(ProgressButton, TheVocabularyMovesBetweenDeterminateAndIndeterminate)
{
    velmora_test::testApplication();
    VLProgressButton button;
    EXPECT_EQ(button.minValue(), 0);
    EXPECT_EQ(button.maxValue(), 100);
    EXPECT_EQ(button.doubleValue(), 0);

    // A normalized value of -1 is the way into the indeterminate state: it starts the animation,
    // is read back unchanged, and leaves no sector to draw.
    button.setNormalizedValue(-1);
    EXPECT_TRUE(button.isIndeterminate());
    EXPECT_TRUE(button.isAnimating());
    EXPECT_EQ(button.normalizedValue(), -1);
    EXPECT_FALSE(button.sectorSweep());

    button.setNormalizedValue(0.5);
    EXPECT_FALSE(button.isIndeterminate());
    EXPECT_FALSE(button.isAnimating()) << "leaving the indeterminate state stops the animation";
    // The fraction is mapped onto the range, here 0 to 100, so 0.5 reads back as 50, and the
    // sector is the same share of a full turn: 0.5 * 360 = 180 degrees.
    EXPECT_EQ(button.doubleValue(), 50);
    ASSERT_TRUE(button.sectorSweep());
    EXPECT_DOUBLE_EQ(*button.sectorSweep(), 180);

    // Animation starts only while indeterminate.
    button.startAnimation();
    EXPECT_FALSE(button.isAnimating());
    button.setIndeterminate(true);
    // The test starts the animation itself after setting the state, so it does not settle whether
    // setIndeterminate(true) alone would start it. Clearing the state must stop the animation in
    // either case.
    button.startAnimation();
    EXPECT_TRUE(button.isAnimating());
    button.setIndeterminate(false);
    EXPECT_FALSE(button.isAnimating());
}

TEST(ProgressButton, WhetherProgressIsDrawnFollowsStyleAndDisplayedWhenStopped)
{
    velmora_test::testApplication();
    struct Case {
        const char* name;
        std::uint64_t style;
        // An empty optional means the setter is not called, so that the style alone decides
        // whether the minimum is drawn.
        std::optional<bool> displayedWhenStopped;
        double min, max, value;
        bool draws;
        // Empty means that no sector exists, which differs from 0.0, a sector that exists but
        // covers nothing.
        std::optional<double> sweep;
    } cases[] = {
        {"spinning style at the minimum", 1, std::nullopt, 0, 100, 0, false, std::nullopt},
        {"bar style at the minimum: a sector of nothing", 0, std::nullopt, 0, 100, 0, true, 0.0},
        {"no progress style", VLProgressButton::kNoProgress, std::nullopt, 0, 100, 40, false, std::nullopt},
        {"spinning style above the minimum", 1, std::nullopt, 0, 100, 30, true, 108.0},
        {"shown when stopped, set", 1, true, 0, 100, 0, true, 0.0},
        {"an empty range", 0, std::nullopt, 5, 5, 5, true, std::nullopt},
        {"a value within a shifted range", 1, std::nullopt, 10, 20, 15, true, 180.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VLProgressButton button;
        button.setStyle(c.style);
        if (c.displayedWhenStopped) button.setDisplayedWhenStopped(*c.displayedWhenStopped);
        // The range is complete before the value is set, so the value is judged against its final
        // limits. In the shifted case (15 - 10) / (20 - 10) is 0.5, which gives 180 degrees.
        button.setMinValue(c.min);
        button.setMaxValue(c.max);
        button.setDoubleValue(c.value);
        EXPECT_EQ(button.drawsProgress(), c.draws);
        // Presence is compared before the number. The empty range 5 to 5 shows why both are
        // needed: the button reports that it draws progress, yet there is no fraction to turn into
        // a sweep.
        EXPECT_EQ(button.sectorSweep().has_value(), c.sweep.has_value());
        if (c.sweep && button.sectorSweep()) {
            EXPECT_NEAR(*button.sectorSweep(), *c.sweep, 1e-9);
        }
    }
}

TEST(ProgressButton, TheSectorGrowsClockwiseFromTwelveOClock)
{
    velmora_test::testApplication();
    // Drawing at ratio 2 as well shows that the sector keeps its angles when one point covers
    // several pixels.
    for (const int ratio : {1, 2}) {
        SCOPED_TRACE(ratio);
        VLProgressButton button;
        button.setStyle(1);
        // The samples lie on both sides of the sector's end: 100 degrees is just inside 108, 130
        // just outside. 340 lies 20 degrees to the left of the top and would turn cyan if the
        // sector grew the wrong way.
        button.setNormalizedValue(0.3); // 108 degrees
        EXPECT_TRUE(isCyan(ringColourAt(button, 20, ratio))) << ringColourAt(button, 20, ratio).name().toStdString();
        EXPECT_TRUE(isCyan(ringColourAt(button, 100, ratio)));
        EXPECT_TRUE(isNavy(ringColourAt(button, 130, ratio))) << ringColourAt(button, 130, ratio).name().toStdString();
        EXPECT_TRUE(isNavy(ringColourAt(button, 340, ratio))) << "counter-clockwise of twelve stays empty";
        // The value stays at 0.3, so the sample at 20 degrees, cyan a moment ago, turns navy
        // through the style alone.
        button.setStyle(VLProgressButton::kNoProgress);
        EXPECT_TRUE(isNavy(ringColourAt(button, 20, ratio))) << "no progress style draws an empty ring";
    }
}

TEST(ProgressButton, TheIndeterminateRingFadesHalfWayRound)
{
    velmora_test::testApplication();
    VLProgressButton button;
    button.setStyle(1);
    button.setNormalizedValue(-1);
    // The gradient is cyan where it starts and clear opposite it (where the
    // navy track shows through), turned by the angle.
    int cyan = 0, navy = 0;
    // Twenty-four samples go round the ring. Points in the fade may count as neither colour, and
    // no position is demanded, so the result does not hang on the angle at which the gradient
    // starts.
    for (int a = 0; a < 360; a += 15) {
        const QColor c = ringColourAt(button, a);
        cyan += isCyan(c);
        navy += isNavy(c);
    }
    EXPECT_GT(cyan, 0);
    EXPECT_GT(navy, 0);
}

// An independent check of a fit: the text at the fitted size lies within
// the container, and a quarter point more does not.
void expectMaximalFit(const VLProgressButton::FittedTitle& fitted, const QSizeF& container)
{
    // The huge rectangle keeps its own size from limiting the text, and toAlignedRect rounds
    // outwards to whole units, so a fraction over the container counts as not fitting.
    const QRectF at = QFontMetricsF(VLProgressButton::titleFont(fitted.size))
                          .boundingRect(QRectF(0, 0, 1e6, 1e6), Qt::AlignLeft, fitted.text)
                          .toAlignedRect();
    EXPECT_LE(at.width(), container.width());
    EXPECT_LE(at.height(), container.height());
    const QRectF more = QFontMetricsF(VLProgressButton::titleFont(fitted.size + 0.25))
                            .boundingRect(QRectF(0, 0, 1e6, 1e6), Qt::AlignLeft, fitted.text)
                            .toAlignedRect();
    // Overflow in one direction is enough: a wide title stops growing at the width while there is
    // still height to spare.
    EXPECT_TRUE(more.width() > container.width() || more.height() > container.height());
}

TEST(ProgressButton, TitlesAreFittedInCapitalsSplitOrShortened)
{
    velmora_test::testApplication();
    VLProgressButton button;
    const QRectF image = button.imageRect();
    // The containers below take up to 30 points off each side, so at 60 or less nothing would be
    // left. The assertion ends the test before such sizes are used.
    ASSERT_GT(image.width(), 60) << "the centre image must leave room for a title";
    const QSizeF wide = image.adjusted(26, 26, -26, -26).size();
    // The split or shortened title gets a smaller box than the single line: 60 points off each
    // dimension instead of 52.
    const QSizeF narrow = image.adjusted(30, 30, -30, -30).size();

    button.setTitle(QStringLiteral("Start"));
    auto fitted = button.fittedTitle();
    ASSERT_TRUE(fitted);
    EXPECT_EQ(fitted->text, QStringLiteral("START"));
    EXPECT_GE(fitted->size, VLProgressButton::regularTitleSize());
    expectMaximalFit(*fitted, wide);
    EXPECT_TRUE(image.contains(fitted->rect));

    // Two words too wide for one line: one word per line from 9 points.
    button.setTitle(QStringLiteral("Scan Disk"));
    fitted = button.fittedTitle();
    ASSERT_TRUE(fitted);
    EXPECT_EQ(fitted->text, QStringLiteral("SCAN\nDISK"));
    EXPECT_GE(fitted->size, 9);
    expectMaximalFit(*fitted, narrow);

    // Too long either way: shortened from its end, one ellipsis at the end.
    const QString longTitle = QStringLiteral("Incomprehensibilities");
    button.setTitle(longTitle);
    fitted = button.fittedTitle();
    ASSERT_TRUE(fitted);
    // This must hold before the last character is cut off below, or a letter of the title would be
    // taken for the ellipsis.
    ASSERT_TRUE(fitted->text.endsWith(QChar(0x2026))) << fitted->text.toStdString();
    EXPECT_EQ(fitted->text.count(QChar(0x2026)), 1);
    const QString kept = fitted->text.chopped(1);
    EXPECT_TRUE(longTitle.toUpper().startsWith(kept));
    // At least one letter was dropped, which also guarantees that the longer text built next
    // really has one more letter to add.
    EXPECT_LT(kept.size(), longTitle.size());
    // One more character would not have fitted either way.
    const QString longer = longTitle.toUpper().left(kept.size() + 1) + QChar(0x2026);
    // Nine points is the size from which the smaller box is tried, so a text that overflows it
    // there has no larger size to fall back on.
    const QRectF at9 = QFontMetricsF(VLProgressButton::titleFont(9))
                           .boundingRect(QRectF(0, 0, 1e6, 1e6), Qt::AlignLeft, longer)
                           .toAlignedRect();
    EXPECT_TRUE(at9.width() > narrow.width() || at9.height() > narrow.height());

    button.setTitle(QString());
    EXPECT_FALSE(button.fittedTitle());
}

TEST(ProgressButton, FitStringGrowsInQuarterPointsFromItsStart)
{
    velmora_test::testApplication();
    QSizeF size;
    const auto fitted = VLProgressButton::fitString(QStringLiteral("GO"), QSizeF(60, 40), 9.0, &size);
    ASSERT_TRUE(fitted);
    EXPECT_GE(*fitted, 9);
    // Quarters are exact in binary, so the remainder must be exactly zero, with no rounding error
    // to allow for.
    EXPECT_DOUBLE_EQ(std::fmod(*fitted - 9, 0.25), 0);
    EXPECT_LE(size.width(), 60);
    EXPECT_LE(size.height(), 40);
    // The size handed back belongs to the accepted font size, not to the larger one that was tried
    // last and overflowed.
    EXPECT_EQ(VLProgressButton::measure(QStringLiteral("GO"), *fitted), size);
    // An empty text has no fit, and a null size pointer is accepted by a caller who does not want
    // the measure.
    EXPECT_FALSE(VLProgressButton::fitString(QString(), QSizeF(60, 40), std::nullopt, nullptr));
    EXPECT_FALSE(VLProgressButton::fitString(QStringLiteral("GO"), QSizeF(2, 2), 9.0, nullptr))
        << "never shrunk below the starting size";
}

TEST(ProgressButton, KeepsItsFrameOnSizeToFit)
{
    velmora_test::testApplication();
    // A position away from the origin lets the comparison catch a move as well as a change of
    // size.
    VLProgressButton button(QRect(5, 6, 128, 128));
    button.setTitle(QStringLiteral("A much longer title than before"));
    button.sizeToFit();
    EXPECT_EQ(button.geometry(), QRect(5, 6, 128, 128));
}

TEST(ProgressButton, AssistiveTechnologyReadsItsTitleAndProgress)
{
    velmora_test::testApplication();
    VLProgressButton button;
    button.setTitle(QStringLiteral("Cancel"));
    button.setStyle(1);
    button.setNormalizedValue(0.3);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&button);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->role(), QAccessible::Button);
    EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Cancel"));
    // The same interface is read again after each change of the button, so it must report the
    // present state and not a copy from the time it was fetched.
    auto* value = a->valueInterface();
    ASSERT_TRUE(value);
    EXPECT_DOUBLE_EQ(value->currentValue().toDouble(), 30);
    EXPECT_DOUBLE_EQ(value->maximumValue().toDouble(), 100);
    button.setNormalizedValue(-1);
    // The answer is an invalid variant, so a screen reader is not told 0 or -1 as if it were real
    // progress.
    EXPECT_FALSE(value->currentValue().isValid()) << "an unknown fraction has no value";
    button.setStyle(VLProgressButton::kNoProgress);
    button.setNormalizedValue(0.5);
    EXPECT_FALSE(value->currentValue().isValid()) << "no progress shown, no value";

    // Pressing it through assistive technology clicks it.
    QSignalSpy clicked(&button, &QAbstractButton::clicked);
    auto* actions = a->actionInterface();
    ASSERT_TRUE(actions);
    ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
    // The signal count is read straight afterwards without running the event loop, so the press
    // has to click the button before doAction returns.
    actions->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(clicked.count(), 1);
    button.setEnabled(false);
    EXPECT_FALSE(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
}

TEST(ProgressButton, Screenshots)
{
    velmora_test::testApplication();
    struct Shot {
        const char* name;
        const char* title;
        std::function<void(VLProgressButton&)> set;
    } shots[] = {
        {"progress_button-idle", "Start", [](VLProgressButton& b) { b.setStyle(VLProgressButton::kNoProgress); }},
        {"progress_button-running", "Cancel",
         [](VLProgressButton& b) {
             b.setStyle(1);
             b.setNormalizedValue(0.3);
         }},
        {"progress_button-indeterminate", "Cancel",
         [](VLProgressButton& b) {
             b.setStyle(1);
             b.setNormalizedValue(-1);
         }},
        {"progress_button-help", "Next", [](VLProgressButton& b) { b.setStyle(VLProgressButton::kNoProgress); }},
        {"progress_button-restart", "Restart", [](VLProgressButton& b) { b.setStyle(VLProgressButton::kNoProgress); }},
        {"progress_button-unavailable", "Unavailable",
         [](VLProgressButton& b) {
             b.setStyle(VLProgressButton::kNoProgress);
             b.setEnabled(false);
         }},
        {"progress_button-done", "Done",
         [](VLProgressButton& b) {
             b.setStyle(1);
             b.setNormalizedValue(1);
         }},
    };
    // Each picture gets a new button, so the style, value or disabled state of one shot cannot
    // leak into the next.
    for (const auto& s : shots) {
        VLProgressButton button;
        button.setTitle(QString::fromLatin1(s.title));
        s.set(button);
        EXPECT_EQ(velmora_test::saveScreenshots(button, "views", s.name).size(), 4u);
        // The fit is checked after the shot's own setup, so a longer title such as "Unavailable"
        // must still yield a text, though it may be a shortened one.
        EXPECT_TRUE(button.fittedTitle()) << s.title << " must fit";
    }
}

} // namespace
