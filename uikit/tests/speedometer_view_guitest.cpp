// The speedometer: values to needle angles, the scale's ticks and numbers,
// clamping, one animation per pass of the event loop (on a clock of the
// test's), long sweeps in steps of 0.9π, the second needle, its artwork and
// what assistive technology reads.
#include "uikit/speedometer_view.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QApplication>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "base/exception.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "uikit/tests/support/kit_test_support.h"

namespace {

// Sets values on a KTSpeedometerView and checks what it reports back: angles, scale texts, tick
// shapes, animations and accessible texts. A changed value only marks a needle update as pending,
// and the next pass of the event loop carries it out, so tests call processEvents before they look
// at a needle. Tests that follow a movement also make a ManualAnimationClock ahead of the view and
// move time themselves. Angles are in radians and fall as values rise, from π/2 at the minimum to
// −π at the maximum, a full sweep of 1.5π.
constexpr double kPi = std::numbers::pi;

class Speedometer : public testing::Test {
protected:
    void SetUp() override { velmora_test::testApplication(); }
    // A member, so it is installed before the test body makes a view and removed after that view
    // is gone. A view cannot be made without the artwork it supplies.
    velmora_test::KitBundle bundle;
};

TEST_F(Speedometer, AViewCannotBeMadeWithoutItsArtwork)
{
    // Takes the place of the fixture's bundle, so artwork is now looked up in an empty Resources
    // folder. Its destructor leaves the kit with no bundle, not with the fixture's.
    velmora_test::KitBundle empty(false);
    try {
        KTSpeedometerView view;
        ADD_FAILURE() << "made without artwork";
    } catch (const KTInvalidArgumentException& e) {
        EXPECT_STREQ(e.what(), "nil @ 547!");
    }
    // A file that is no SVG document is refused the same way.
    velmora_test::writeFile(empty.resources() + "/KTSpeedometerDial.svg", "not a drawing");
    EXPECT_THROW(KTSpeedometerPDFDrawDelegate("KTSpeedometerDial"), KTInvalidArgumentException);
}

TEST_F(Speedometer, TheDefaultsOfANewView)
{
    KTSpeedometerView view;
    EXPECT_TRUE(view.displayInterUnitMarks());
    EXPECT_EQ(view.minValue(), 0);
    EXPECT_EQ(view.maxValue(), 1);
    EXPECT_EQ(view.numberOfUnits(), 5u);
    EXPECT_EQ(view.animationDuration(), 0.5);
    EXPECT_EQ(view.doubleValue(), 0);
    // Minus infinity stands for no second value, which is why the second needle starts with an
    // opacity of 0.
    EXPECT_EQ(view.secondaryDoubleValue(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(view.decimals(), 0u);
    EXPECT_FALSE(view.texture().isNull()) << "the carbon texture of the bundle";
    EXPECT_EQ(view.needleColor(), QColor::fromRgbF(0, 0.75f, 0));
    EXPECT_EQ(view.needle2Color(), QColor::fromRgbF(0.75f, 0, 0));
    EXPECT_DOUBLE_EQ(view.needleAngle(), kPi / 2) << "resting at the minimum";
    EXPECT_EQ(view.secondNeedleOpacity(), 0);
}

TEST_F(Speedometer, ValuesTurnTheNeedleClockwiseFromSixToThreeOClock)
{
    KTSpeedometerView view;
    view.setMaxValue(100);
    // Counter-clockwise radians from the artwork's tip at nine o'clock.
    const std::pair<double, double> cases[] = {
        {0, kPi / 2},       // six o'clock
        {100.0 / 3, 0},     // nine o'clock
        {200.0 / 3, -kPi / 2}, // twelve o'clock
        {100, -kPi},        // three o'clock
        {50, -kPi / 4},
    };
    // The expected angles follow π/2 − 1.5π × (value − minimum) / (maximum − minimum): for 50 that
    // is π/2 − 0.75π = −π/4. Thirds are not exact in binary, hence the tolerance.
    for (const auto& [value, angle] : cases) EXPECT_NEAR(view.angleForValue(value), angle, 1e-12) << value;
    // An empty scale leaves the needle at the minimum (no division by zero).
    view.setMinValue(100);
    // Minimum and maximum are both 100 here, so the fraction would be 0 / 0 for 100 and −70 / 0
    // for 30.
    EXPECT_DOUBLE_EQ(view.angleForValue(100), kPi / 2);
    EXPECT_DOUBLE_EQ(view.angleForValue(30), kPi / 2);
}

TEST_F(Speedometer, TheScaleHasAnEvenSpreadOfNumbersInTheChosenDecimals)
{
    KTSpeedometerView view;
    view.setMaxValue(100);
    // Both ends get a number, so five units of 20 make six texts.
    EXPECT_EQ(view.scaleNumbers(), (QStringList{"0", "20", "40", "60", "80", "100"}));
    view.setDecimals(1);
    EXPECT_EQ(view.scaleNumbers(), (QStringList{"0.0", "20.0", "40.0", "60.0", "80.0", "100.0"}));
    view.setNumberOfUnits(0);
    EXPECT_EQ(view.numberOfUnits(), 1u) << "no units is taken as one";
    EXPECT_EQ(view.scaleNumbers(), (QStringList{"0.0", "100.0"}));
}

TEST_F(Speedometer, TicksHaveNineDotsBetweenThemAtFiveUnitsOneAtTwentyFiveNoneFromTwentySix)
{
    // The dots between two ticks fit 50 / units − 1 in whole numbers: 9 for 5 units, 1 for 25, 0
    // for 26 and 49 for 1.
    struct Case {
        std::uint64_t units;
        bool marks;
        int shapes; // ticks (units + 1) and dots
    } cases[] = {
        {5, true, 6 + 5 * 9}, {5, false, 6}, {25, true, 26 + 25}, {26, true, 27}, {1, true, 2 + 49},
    };
    for (const auto& c : cases) {
        // Each tick and each dot has to be a subpath of its own for this count to hold.
        const QPainterPath path = KTSpeedometerView::tickPath(c.units, c.marks);
        EXPECT_EQ(path.toSubpathPolygons().size(), static_cast<qsizetype>(c.shapes)) << c.units;
    }
    // The first tick at six o'clock, the last at three o'clock.
    const auto shapes = KTSpeedometerView::tickPath(5, false).toSubpathPolygons();
    // The dial's centre is (50, 50) and y grows downwards, so both end ticks are centred 39.6 from
    // the middle.
    const QPointF first = shapes.front().boundingRect().center();
    const QPointF last = shapes.back().boundingRect().center();
    EXPECT_NEAR(first.x(), 50, 0.01);
    EXPECT_NEAR(first.y(), 89.6, 0.01);
    EXPECT_NEAR(last.x(), 89.6, 0.01);
    EXPECT_NEAR(last.y(), 50, 0.01);
}

TEST_F(Speedometer, TheMainValueIsClampedTheSecondIsNot)
{
    KTSpeedometerView view;
    view.setMaxValue(100);
    view.setDoubleValue(150);
    EXPECT_EQ(view.doubleValue(), 100);
    view.setDoubleValue(-5);
    EXPECT_EQ(view.doubleValue(), 0);
    // Kept as given, because being off the scale has a meaning here: a clamp would turn minus
    // infinity into the minimum and show the needle.
    view.setSecondaryDoubleValue(130);
    EXPECT_EQ(view.secondaryDoubleValue(), 130);
}

TEST_F(Speedometer, ChangesInOnePassStartOneAnimationTowardsTheLastValue)
{
    velmora_test::ManualAnimationClock clock;
    KTSpeedometerView view;
    view.setMaxValue(100);
    view.setDoubleValue(20);
    view.setDoubleValue(35);
    view.setDoubleValue(40);
    // Three changes leave one pending update and no animation until the event loop runs.
    EXPECT_TRUE(view.needleUpdatePending());
    EXPECT_EQ(view.animationsStarted(), 0);
    QApplication::processEvents();
    EXPECT_EQ(view.animationsStarted(), 1);
    QVariantAnimation* animation = view.needleAnimation();
    ASSERT_TRUE(animation);
    EXPECT_NEAR(animation->endValue().toDouble(), view.angleForValue(40), 1e-12);
    EXPECT_EQ(animation->duration(), 500);
    EXPECT_EQ(animation->easingCurve().type(), QEasingCurve::OutCubic);
    // Half-way through its 500 ms OutCubic has covered 1 − 0.5³ = 0.875 of the 0.6π turn, so the
    // needle is near −0.025π, still short of −0.1π.
    clock.advanceBy(250);
    EXPECT_GT(view.needleAngle(), view.angleForValue(40)) << "on its way";
    EXPECT_LT(view.needleAngle(), kPi / 2);
    clock.advanceBy(300);
    EXPECT_NEAR(view.needleAngle(), view.angleForValue(40), 1e-9);
    EXPECT_EQ(view.animationsStarted(), 1);
}

TEST_F(Speedometer, ALongSweepRunsInLinearStepsOf0_9PiThenEasesOntoTheValueThen)
{
    velmora_test::ManualAnimationClock clock;
    KTSpeedometerView view;
    view.setMaxValue(100);
    view.setDoubleValue(100); // from six o'clock to three: 1.5π
    QApplication::processEvents();
    QVariantAnimation* step = view.needleAnimation();
    ASSERT_TRUE(step);
    EXPECT_EQ(step->easingCurve().type(), QEasingCurve::Linear);
    // The first step stops at −0.4π, not at the value's own −π.
    EXPECT_NEAR(step->endValue().toDouble(), kPi / 2 - 0.9 * kPi, 1e-12);
    EXPECT_EQ(step->duration(), 300) << "0.5 s × 0.9π / 1.5π";
    clock.advanceBy(150);
    EXPECT_NEAR(view.needleAngle(), kPi / 2 - 0.45 * kPi, 1e-6) << "linear: half-way in half the time";
    // At the step's end the next one aims at the value current then.
    clock.advanceBy(160);
    // 150 + 160 = 310 ms passes the step's 300, and its end starts the second animation. The
    // animation has to be fetched again, as step stood for the finished one.
    ASSERT_EQ(view.animationsStarted(), 2);
    QVariantAnimation* last = view.needleAnimation();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->easingCurve().type(), QEasingCurve::OutCubic) << "0.6π left: one eased turn";
    // The rest gets the full 0.5 s again, so the whole sweep takes 800 ms and not 500.
    EXPECT_EQ(last->duration(), 500);
    EXPECT_NEAR(last->startValue().toDouble(), kPi / 2 - 0.9 * kPi, 1e-9);
    EXPECT_NEAR(last->endValue().toDouble(), -kPi, 1e-9);
    // A new value meanwhile turns from where the needle is now.
    clock.advanceBy(100);
    // After 100 of 500 ms the needle has done 1 − 0.8³ = 0.488 of its 0.6π and is near −0.69π. A
    // turn starting from −0.4π or −π instead would make it jump.
    const double now = view.needleAngle();
    view.setDoubleValue(90);
    QApplication::processEvents();
    ASSERT_EQ(view.animationsStarted(), 3);
    EXPECT_NEAR(view.needleAnimation()->startValue().toDouble(), now, 1e-9);
    clock.advanceBy(600);
    EXPECT_NEAR(view.needleAngle(), view.angleForValue(90), 1e-9);
    // Downwards the same way: from the maximum to the minimum is 1.35π.
    view.setDoubleValue(0);
    QApplication::processEvents();
    EXPECT_EQ(view.needleAnimation()->easingCurve().type(), QEasingCurve::Linear);
    // From −0.85π the first step ends at 0.05π, which leaves 0.45π for an eased turn.
    EXPECT_NEAR(view.needleAnimation()->endValue().toDouble(), view.angleForValue(90) + 0.9 * kPi, 1e-9);
    // Called twice because an animation that starts during one call joins the clock only at the
    // next, however long the first call is.
    clock.advanceBy(2000);
    clock.advanceBy(2000);
    EXPECT_NEAR(view.needleAngle(), kPi / 2, 1e-9);
}

TEST_F(Speedometer, WithoutAnimationTheNeedlesStandAtTheirValuesAtTheNextPass)
{
    // Long sweeps both ways and a short one, for each needle; durations
    // too short to last a millisecond are no animation either.
    struct Case {
        // 0.0001 s is 0.1 ms, which is 0 in Qt's whole milliseconds. 0 to 100 sweeps 1.5π and 100
        // to 5 sweeps 1.425π, both over the 0.9π limit; 10 to 30 is only 0.3π.
        double duration, from, to;
    } cases[] = {
        {0, 0, 100}, {0, 100, 0}, {0, 10, 30}, {0.0001, 0, 100}, {0.0001, 100, 5},
    };
    for (const auto& c : cases) {
        KTSpeedometerView view;
        view.setMaxValue(100);
        view.setAnimationDuration(c.duration);
        view.setDoubleValue(c.from);
        view.setSecondaryDoubleValue(c.from);
        // Puts both needles at the starting value. Without this pass the two changes would merge
        // into one update and the sweep between them would go untested.
        QApplication::processEvents();
        view.setDoubleValue(c.to);
        view.setSecondaryDoubleValue(c.to);
        QApplication::processEvents();
        const std::string name = std::to_string(c.duration) + " s: " + std::to_string(c.from) + " → " + std::to_string(c.to);
        EXPECT_NEAR(view.needleAngle(), view.angleForValue(c.to), 1e-12) << name;
        EXPECT_NEAR(view.secondNeedleAngle(), view.angleForValue(c.to), 1e-12) << name;
        EXPECT_FALSE(view.needleAnimation()) << "nothing left running";
        EXPECT_FALSE(view.secondNeedleAnimation());
        EXPECT_FALSE(view.needleUpdatePending());
        EXPECT_EQ(view.secondNeedleOpacity(), 1.0) << "shown at once";
        // No pass of the event loop follows, so the setter itself has to hide the needle.
        view.setSecondaryDoubleValue(-std::numeric_limits<double>::infinity());
        EXPECT_EQ(view.secondNeedleOpacity(), 0.0) << "hidden at once";
    }
}

TEST_F(Speedometer, TheSecondNeedleFadesInOnTheScaleAndOutOffIt)
{
    velmora_test::ManualAnimationClock clock;
    KTSpeedometerView view;
    view.setMaxValue(100);
    view.setSecondaryDoubleValue(50);
    QApplication::processEvents();
    clock.advanceBy(1000);
    EXPECT_NEAR(view.secondNeedleOpacity(), 1, 1e-9);
    EXPECT_NEAR(view.secondNeedleAngle(), view.angleForValue(50), 1e-9);
    // Read after the first turn is over. The opacity later falls to 0 while this count stands
    // still, so fading out does not count as a started animation.
    const int started = view.animationsStarted();
    view.setSecondaryDoubleValue(-std::numeric_limits<double>::infinity());
    QApplication::processEvents();
    clock.advanceBy(1000);
    EXPECT_NEAR(view.secondNeedleOpacity(), 0, 1e-9);
    EXPECT_NEAR(view.secondNeedleAngle(), view.angleForValue(50), 1e-9) << "left where it was";
    EXPECT_EQ(view.animationsStarted(), started) << "no turn towards an off-scale value";
}

TEST_F(Speedometer, ImagesAreFittedKeepingTheirAspect)
{
    // The smaller of the two ratios decides: 100 × 100 into 50 × 80 gives 0.5 and 0.8, hence 50 ×
    // 50.
    struct Case {
        QSize image;
        QSizeF rect;
        QSize fitted;
    } cases[] = {
        {{200, 100}, {100, 100}, {100, 50}},
        {{100, 200}, {100, 100}, {50, 100}},
        {{100, 100}, {50, 80}, {50, 50}},
        {{200, 100}, {400, 100}, {200, 100}},
        {{64, 64}, {64.9, 64.2}, {64, 64}}, // the same size, truncated: unchanged
    };
    for (const auto& c : cases) {
        QImage image(c.image, QImage::Format_ARGB32);
        image.fill(Qt::red);
        EXPECT_EQ(KTSpeedometerView::scaledImageByPreservingAspectInRect(image, c.rect).size(), c.fitted)
            << c.image.width() << "x" << c.image.height();
    }
}

TEST_F(Speedometer, AssistiveTechnologyReadsTheValueAndTheScale)
{
    KTSpeedometerView view;
    view.setMaxValue(500);
    view.setDoubleValue(312);
    // QAccessible owns the interface, so it is not deleted here, and the same pointer is read
    // again after later changes.
    QAccessibleInterface* gauge = QAccessible::queryAccessibleInterface(&view);
    ASSERT_TRUE(gauge && gauge->valueInterface());
    EXPECT_EQ(gauge->role(), QAccessible::Dial);
    EXPECT_EQ(gauge->text(QAccessible::Name), QStringLiteral("Speed"));
    // No pass has run since the value was set, so this is the value itself and not the needle's
    // position.
    EXPECT_DOUBLE_EQ(gauge->valueInterface()->currentValue().toDouble(), 312);
    EXPECT_DOUBLE_EQ(gauge->valueInterface()->maximumValue().toDouble(), 500);
    EXPECT_DOUBLE_EQ(gauge->valueInterface()->minimumValue().toDouble(), 0);
    // Read out as text: the value with its unit, at most two fraction digits.
    struct Case {
        double value;
        const char* unit;
        const char* text;
    } cases[] = {{312, "", "312"}, {312, "MB/s", "312 MB/s"}, {52.314, "MB/s", "52.31 MB/s"}, {0.5, "GB/s", "0.5 GB/s"}};
    for (const auto& c : cases) {
        view.setUnitLabel(QString::fromUtf8(c.unit));
        view.setDoubleValue(c.value);
        EXPECT_EQ(gauge->text(QAccessible::Value), QString::fromUtf8(c.text)) << c.value << " " << c.unit;
    }
}

TEST_F(Speedometer, ScreenshotsAtTheEndsAndTheMiddleWithAndWithoutTheSecondNeedle)
{
    velmora_test::ManualAnimationClock clock;
    struct Shot {
        const char* name;
        double value;
        double second;
    } shots[] = {
        {"speedometer-min", 0, -std::numeric_limits<double>::infinity()},
        {"speedometer-middle", 250, -std::numeric_limits<double>::infinity()},
        {"speedometer-max", 500, -std::numeric_limits<double>::infinity()},
        {"speedometer-middle-second-needle", 250, 180},
    };
    for (const auto& shot : shots) {
        KTSpeedometerView view(QRect(0, 0, 260, 240));
        view.setMaxValue(500);
        view.setUnitLabel(QStringLiteral("MB/s"));
        view.setDoubleValue(shot.value);
        view.setSecondaryDoubleValue(shot.second);
        // The secondary label carries the main value and the tertiary label the second needle's,
        // one step off from the name setSecondaryDoubleValue.
        view.setSecondaryLabel(QString::number(shot.value, 'f', 0));
        view.setSecondaryUnitLabel(QStringLiteral("MB/s"));
        if (std::isfinite(shot.second)) {
            view.setTertiaryLabel(QString::number(shot.second, 'f', 0));
            view.setTertiaryUnitLabel(QStringLiteral("MB/s"));
        }
        view.show();
        QApplication::processEvents();
        // The maximum needs two animations, 0.9π and then 0.6π, and each call can finish one. With
        // a single call the picture would catch the needle at −0.4π.
        clock.advanceBy(2000);
        QApplication::processEvents();
        clock.advanceBy(2000);
        EXPECT_EQ(velmora_test::saveScreenshots(view, "uikit", shot.name).size(), 4u) << shot.name;
    }
}

} // namespace
