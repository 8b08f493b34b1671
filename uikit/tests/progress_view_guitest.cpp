// The progress view: where its parts go (from the children's geometry),
// the pie that stands in for a determinate spinner, values, styles, the
// tool tips of tracked controls, and what assistive technology reads.
#include "uikit/progress_view.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QToolButton>

#include <cmath>

#include "platform/qt/application_extensions.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "uikit/text_field_cell.h"

namespace {

constexpr int kWidth = 300;
constexpr int kHeight = 40;
// The layout tests count from these reduced sizes, 298 by 38, and not from the view's own 300 by
// 40. A bar of W - 32 is 266 wide and spans 4 to 270, and a button at W - 24 begins at 274, which
// leaves 4 points between them.
constexpr int W = kWidth - 2; // the bounds less a point on every side
constexpr int H = kHeight - 2;

// Each test gets a fresh view that is already shown and laid out. Setters leave a layout pending,
// so a test calls settle() between changing the view and reading any geometry, and reads widgets
// through stop() and the view's accessors. The application object has to exist before the first
// widget, hence its place at the head of SetUp.
class ProgressView : public testing::Test {
protected:
    void SetUp() override
    {
        velmora_test::testApplication();
        view = std::make_unique<KTProgressView>(QRect(0, 0, kWidth, kHeight));
        view->show();
        settle();
    }
    // Lets the deferred layout happen.
    void settle()
    {
        // The predicate ends the wait as soon as no layout is pending, and the 2 is just the upper
        // limit. Running out of time fails nothing here: the test's own expectations show it. The
        // processEvents() after it delivers events that the layout itself has posted.
        ns::waitInEventLoopFor(2, [&] { return !view->layoutPending(); });
        QApplication::processEvents();
    }
    // Looks the action view up afresh on each call, so after setActionView() it would answer the
    // new widget. A test that needs the original button afterwards must keep its own pointer.
    QWidget* stop() const { return view->actionView(); }

    std::unique_ptr<KTProgressView> view;
};

TEST_F(ProgressView, ANewViewShowsTheBarAndTheStopButtonLevelWithIt)
{
    QProgressBar* bar = view->progressBar();
    ASSERT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->x(), 4);
    // 298 - 32 = 266, so the bar ends at 270, 4 points short of the button, which takes 274 to
    // 290.
    EXPECT_EQ(bar->width(), W - 32);
    ASSERT_TRUE(stop());
    EXPECT_TRUE(stop()->isVisible());
    EXPECT_EQ(stop()->size(), QSize(16, 16));
    EXPECT_EQ(stop()->x(), W - 24);
    // Without a title the bar is the top of the block, so the button lines up with it. With a
    // title above the bar the same rule takes the button up to the title.
    EXPECT_EQ(stop()->y(), bar->y()) << "top edges level";
    // The block is centred in the height less the insets.
    EXPECT_NEAR(bar->geometry().center().y(), kHeight / 2.0, 1.5);
    EXPECT_EQ(view->stopButton(), stop());
    EXPECT_EQ(stop()->toolTip(), QStringLiteral("Cancel"));
    EXPECT_EQ(stop()->accessibleName(), QStringLiteral("Stop"));
    EXPECT_FALSE(view->iconView()->isVisible());
    EXPECT_FALSE(view->titleField()->isVisible());
    EXPECT_FALSE(view->descriptionField()->isVisible());
}

TEST_F(ProgressView, TitleAndBarShareTheWidthTheTitleFourPointsAbove)
{
    view->setTitle(QStringLiteral("Verifying Backup"));
    settle();
    const QRect title = view->titleField()->geometry();
    const QRect bar = view->progressBar()->geometry();
    EXPECT_EQ(title.x(), 4);
    EXPECT_EQ(bar.x(), 4);
    EXPECT_EQ(title.width(), W - 32);
    EXPECT_EQ(bar.width(), W - 32);
    // Written with y() + height() because QRect::bottom() is one less than that, which would make
    // the gap look a point wider.
    EXPECT_EQ(title.y() + title.height() + 4, bar.y()) << "the title above, 4 points apart";
    EXPECT_EQ(stop()->y(), title.y()) << "the button level with the block's top";
    // An icon moves everything right by its width and 4 points.
    view->setIcon(QApplication::style()->standardIcon(QStyle::SP_DriveHDIcon));
    settle();
    EXPECT_TRUE(view->iconView()->isVisible());
    EXPECT_EQ(view->iconView()->x(), 4);
    // 4 for the margin, 32 for the icon and 4 for the gap put the bar at 40.
    EXPECT_EQ(view->progressBar()->x(), 4 + 32 + 4);
    // 298 - 8 - 36 - 24 = 230. From 40 this reaches 270, the same right edge as without an icon:
    // the icon takes its 36 points from the bar and leaves the button where it was.
    EXPECT_EQ(view->progressBar()->width(), W - 8 - 36 - 24);
}

TEST_F(ProgressView, ADescriptionAloneIsCentredInTheHeightLessEightAndTheButtonGoesWithTheBar)
{
    // With no indicator and no title the description is the whole block, which selects a layout of
    // its own: a tall field whose cell centres the text, where the other tests have a line of text
    // by the bar.
    view->setStyle(KTProgressView::none);
    view->setDescription(QStringLiteral("Waiting for the disk"));
    settle();
    KTTextField* description = view->descriptionField();
    ASSERT_TRUE(description->isVisible());
    EXPECT_FALSE(view->progressBar()->isVisible());
    EXPECT_FALSE(stop()->isVisible()) << "the auto-hiding button goes with the indicator";
    // 38 - 8 = 30. Together with the 4 points below it, this puts the field's top at 40 - 4 - 30 =
    // 6.
    EXPECT_EQ(description->height(), H - 8);
    EXPECT_EQ(kHeight - (description->y() + description->height()), 4) << "4 points above the bottom";
    ASSERT_TRUE(description->centeredCell());
    EXPECT_TRUE(description->centeredCell()->textIsVerticallyCentered());
    // The text is centred as long as the button is hidden. Once the button is kept, the
    // expectation at the end of the test is left alignment, so the alignment depends on the button
    // and not on the style alone.
    EXPECT_EQ(description->cell()->alignment(), Qt::AlignHCenter);
    // Kept button: it stays and the text aligns naturally.
    view->setActionViewAutoHides(false);
    settle();
    EXPECT_TRUE(stop()->isVisible());
    EXPECT_EQ(stop()->x(), W - 24) << "after the block and 4 points";
    // Measured from the bottom edge: (38 - 16) / 2 = 11 points remain below the button, so its y
    // is 40 - 11 - 16 = 13. Centring in the full 40 points would give 12.
    EXPECT_EQ(kHeight - (stop()->y() + 16), (H - 16) / 2) << "centred: a kept button is not level with the block";
    EXPECT_EQ(description->cell()->alignment(), Qt::AlignLeft);
}

TEST_F(ProgressView, ADeterminateSpinnerIsAPieThatFillsClockwiseFromTwelve)
{
    // The pie needs both conditions, the spinning style and a determinate value. The style alone
    // keeps the animated spinner, as the end of this test shows when the value goes back to -1.
    view->setStyle(KTProgressView::spinning);
    view->setIndeterminate(false);
    view->setNormalizedValue(0.25);
    settle();
    KTPieProgressIndicator* pie = view->pieProgressView();
    ASSERT_TRUE(pie);
    EXPECT_TRUE(pie->isVisible());
    EXPECT_FALSE(view->spinner()->isVisible());
    // The pie takes over the spinner's exact rectangle, so switching between the two moves nothing
    // else in the view.
    EXPECT_EQ(pie->geometry(), view->spinner()->geometry());
    EXPECT_DOUBLE_EQ(pie->normalizedValue(), 0.25);
    EXPECT_EQ(pie->color(), view->palette().color(QPalette::Highlight));

    // A quarter: the wedge covers twelve to three o'clock only.
    pie->resize(41, 41);
    // The side is odd, which puts the centre at 20.5, and the white fill gives every pixel a known
    // lightness before the black wedge is drawn.
    QImage image(41, 41, QImage::Format_ARGB32);
    image.fill(Qt::white);
    pie->setColor(Qt::black);
    pie->render(&image);
    // Samples a point 10 pixels from the centre, about half the radius, away from the antialiased
    // rim. Angles run clockwise from twelve, so sine gives x and the cosine is subtracted because
    // y grows downwards. For 45 degrees that is x = round(20.5 + 7.07) = 28 and y = round(20.5 -
    // 7.07) = 13.
    auto inked = [&](double degreesFromTwelve) {
        const double a = degreesFromTwelve * M_PI / 180;
        const int x = static_cast<int>(std::lround(20.5 + 10 * std::sin(a)));
        const int y = static_cast<int>(std::lround(20.5 - 10 * std::cos(a)));
        return image.pixelColor(x, y).lightness() < 128;
    };
    // The three samples together fix the start, the direction and the extent. A wedge that began
    // at three o'clock would ink 135 degrees, and one that ran anticlockwise from twelve would ink
    // 315.
    EXPECT_TRUE(inked(45)) << "half past one";
    EXPECT_FALSE(inked(135)) << "half past four";
    EXPECT_FALSE(inked(315)) << "half past ten";
    // The path itself: at or below 0 nothing, at or above 1 the whole disc.
    const QRectF box(0, 0, 41, 41);
    EXPECT_TRUE(KTPieProgressIndicator::wedgePath(box, -0.5).boundingRect().isEmpty());
    // The point (5, 5) is about 21.9 from the centre, outside the radius of 20.5, so a value above
    // 1 gives a disc and not the filled square.
    EXPECT_FALSE(KTPieProgressIndicator::wedgePath(box, 1.5).contains(QPointF(5, 5)));
    // (10, 30) lies at about 228 degrees clockwise from twelve. A wedge reaches it only from a
    // share of about 0.63, so together with the sample outside the disc this separates a full disc
    // from a small wedge.
    EXPECT_TRUE(KTPieProgressIndicator::wedgePath(box, 1.5).contains(QPointF(10, 30)));

    // Indeterminate again: the spinner comes back and the pie leaves.
    view->setNormalizedValue(-1);
    settle();
    EXPECT_TRUE(view->spinner()->isVisible());
    EXPECT_TRUE(view->spinner()->isAnimating());
    // The pointer taken before the switch is used again here, so the view has to hide the pie and
    // not destroy it.
    EXPECT_FALSE(pie->isVisible());
    EXPECT_EQ(view->pieProgressView(), pie) << "made once and kept";
}

TEST_F(ProgressView, NormalizedValuesSwitchBetweenIndeterminateAndTheRange)
{
    // A range that does not begin at 0 shows whether the minimum is taken off: a calculation of
    // value / maximum would pass with 0 as the lower end but not with 100.
    view->setMinValue(100);
    view->setMaxValue(300);
    view->setNormalizedValue(-1);
    EXPECT_TRUE(view->indeterminate());
    EXPECT_TRUE(view->animating());
    // -1 works in both directions: set, it makes the view indeterminate, and read, it says that
    // there is no share to report.
    EXPECT_EQ(view->normalizedValue(), -1);
    view->setDoubleValue(250);
    EXPECT_EQ(view->normalizedValue(), -1) << "whatever the value";
    view->setNormalizedValue(0.5);
    EXPECT_FALSE(view->indeterminate());
    EXPECT_FALSE(view->animating());
    // 100 + 0.5 * (300 - 100) = 200. Setting a share also ends the indeterminate state, so no
    // separate setIndeterminate(false) is needed.
    EXPECT_DOUBLE_EQ(view->doubleValue(), 200);
    EXPECT_DOUBLE_EQ(view->normalizedValue(), 0.5);
    // The inner bar counts in whole steps from 0 to 1000 whatever the view's range is, so a share
    // of 0.5 becomes 500 and not the value 200.
    EXPECT_EQ(view->progressBar()->value(), 500);
    // An empty range has no share: 0, not a division by zero.
    view->setMinValue(300);
    EXPECT_EQ(view->normalizedValue(), 0);
    // Animation starts and stops only while indeterminate.
    view->startAnimation();
    EXPECT_FALSE(view->animating());
}

TEST_F(ProgressView, NoIndicatorHidesBarPieAndTheAutoHidingButton)
{
    // A determinate spinner comes first so that a pie exists. Otherwise the expectation that the
    // pie is hidden would have nothing to look at.
    view->setStyle(KTProgressView::spinning);
    view->setNormalizedValue(0.3);
    settle();
    ASSERT_TRUE(view->pieProgressView());
    view->setStyle(KTProgressView::none);
    settle();
    EXPECT_FALSE(view->pieProgressView()->isVisible());
    EXPECT_FALSE(view->spinner()->isVisible());
    EXPECT_FALSE(view->progressBar()->isVisible());
    EXPECT_FALSE(stop()->isVisible());
    // Going back to a visible style must bring the button back as well, without a call to
    // setActionViewAutoHides().
    view->setStyle(KTProgressView::bar);
    settle();
    EXPECT_TRUE(view->progressBar()->isVisible());
    EXPECT_TRUE(stop()->isVisible());
}

TEST_F(ProgressView, ATrackedControlsToolTipShowsInTheDescriptionWhileTheMouseIsOverIt)
{
    view->setDescription(QStringLiteral("Copying files"));
    settle();
    QWidget* button = stop();
    // The same position serves as local, window and global point. sendEvent() delivers at once, so
    // the expectations after it need no settle().
    QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), QPointF(4, 4));
    QApplication::sendEvent(button, &enter);
    EXPECT_TRUE(view->descriptionShowsToolTip());
    EXPECT_EQ(view->descriptionField()->stringValue(), QStringLiteral("Cancel"));
    // The tool tip is moved, not copied: the button's own text is empty while the description
    // shows it, and the leave event must put it back.
    EXPECT_TRUE(button->toolTip().isEmpty()) << "no floating tool tip on top";

    // A description set during the hover is stored but not shown. description() already answers
    // the new text, and the field takes it up when the mouse leaves.
    view->setDescription(QStringLiteral("Copying 12 files"));
    EXPECT_EQ(view->descriptionField()->stringValue(), QStringLiteral("Cancel")) << "the field keeps the tool tip";
    EXPECT_EQ(view->description(), QStringLiteral("Copying 12 files"));

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(button, &leave);
    EXPECT_FALSE(view->descriptionShowsToolTip());
    EXPECT_EQ(view->descriptionField()->stringValue(), QStringLiteral("Copying 12 files"));
    EXPECT_EQ(button->toolTip(), QStringLiteral("Cancel"));

    // A replaced action view with controls tracks each of them.
    auto* panel = new QWidget;
    panel->resize(40, 16);
    auto* pause = new QToolButton(panel);
    pause->setToolTip(QStringLiteral("Pause"));
    pause->setAccessibleName(QStringLiteral("Pause"));
    pause->setGeometry(0, 0, 16, 16);
    // The button is in the panel before the panel is handed over, and the events go to the button
    // itself, so the view has to look inside the new action view for controls to track.
    view->setActionView(panel);
    settle();
    QApplication::sendEvent(pause, &enter);
    EXPECT_EQ(view->descriptionField()->stringValue(), QStringLiteral("Pause"));
    QApplication::sendEvent(pause, &leave);
    EXPECT_EQ(view->descriptionField()->stringValue(), QStringLiteral("Copying 12 files"));
    // stopButton() stands for the built-in button and answers null once another action view has
    // replaced it, so callers must check it.
    EXPECT_EQ(view->stopButton(), nullptr);
}

TEST_F(ProgressView, ADescriptionThatDoesNotFitHasItsWholeTextAsToolTip)
{
    view->setDescription(QStringLiteral("Short"));
    settle();
    EXPECT_TRUE(view->descriptionField()->toolTip().isEmpty());
    const QString longText = QStringLiteral("Checking the extents overflow file of the volume named "
                                            "Backups of the family photographs, 2009 to 2024");
    view->setDescription(longText);
    settle();
    EXPECT_EQ(view->descriptionField()->toolTip(), longText);
}

TEST_F(ProgressView, LayoutsAreCoalescedAndAResizeLaysOutAtOnce)
{
    view->setTitle(QStringLiteral("A"));
    view->setDescription(QStringLiteral("B"));
    view->setIcon(QApplication::style()->standardIcon(QStyle::SP_DriveHDIcon));
    // Three setters leave one pending flag, and a single settle() clears it.
    EXPECT_TRUE(view->layoutPending());
    settle();
    EXPECT_FALSE(view->layoutPending());
    // Nothing settles between the resize and the expectations: the new geometry must be in place
    // when resize() returns, or the parts would trail behind the window's edge.
    view->resize(400, kHeight);
    EXPECT_FALSE(view->layoutPending());
    // 398 - 8 - 36 - 24 = 330, the sum for a view with an icon, now from a width of 400.
    EXPECT_EQ(view->progressBar()->width(), 398 - 8 - 36 - 24);
}

TEST_F(ProgressView, AssistiveTechnologyReadsTheBarAndThePie)
{
    view->setNormalizedValue(0.4);
    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(view->progressBar());
    ASSERT_TRUE(bar && bar->valueInterface());
    EXPECT_EQ(bar->valueInterface()->currentValue().toInt(), 400);
    EXPECT_EQ(bar->valueInterface()->maximumValue().toInt(), 1000);
    view->setStyle(KTProgressView::spinning);
    view->setNormalizedValue(0.75);
    // Reads the pie without settling first, so the two setters above must have made it already,
    // before any layout.
    QAccessibleInterface* pie = QAccessible::queryAccessibleInterface(view->pieProgressView());
    ASSERT_TRUE(pie && pie->valueInterface());
    EXPECT_EQ(pie->role(), QAccessible::ProgressBar);
    // The pie reports its share from 0 to 1 as it is, while the bar reports steps out of 1000:
    // 0.75 here, against 400 for a share of 0.4.
    EXPECT_DOUBLE_EQ(pie->valueInterface()->currentValue().toDouble(), 0.75);
    EXPECT_EQ(pie->text(QAccessible::Name), QStringLiteral("Progress"));
    QAccessibleInterface* button = QAccessible::queryAccessibleInterface(stop());
    ASSERT_TRUE(button);
    EXPECT_EQ(button->text(QAccessible::Name), QStringLiteral("Stop"));
}

TEST_F(ProgressView, ScreenshotsOfEachStyle)
{
    struct Shot {
        const char* name;
        std::uint64_t style;
        // A share from 0 to 1, or -1 for the indeterminate look. It is applied after the style, so
        // the spinning style with 0.66 gives the pie.
        double value;
        const char* title;
        const char* description;
    } shots[] = {
        {"progress-bar", KTProgressView::bar, 0.42, "Verifying Macintosh HD", "Checking the catalog file"},
        {"progress-bar-indeterminate", KTProgressView::bar, -1, "Preparing", "Waiting for the disk"},
        {"progress-spinner", KTProgressView::spinning, -1, "", "Looking for files"},
        {"progress-pie", KTProgressView::spinning, 0.66, "", "Copying 1,204 of 1,824 files"},
        {"progress-description-only", KTProgressView::none, 0, "", "Scheduled for tonight"},
    };
    // A new view for each shot keeps state such as an earlier pie or title out of the next
    // picture.
    for (const auto& shot : shots) {
        KTProgressView shown(QRect(0, 0, 360, 48));
        shown.setStyle(shot.style);
        shown.setNormalizedValue(shot.value);
        shown.setTitle(QString::fromUtf8(shot.title));
        shown.setDescription(QString::fromUtf8(shot.description));
        shown.setIcon(QApplication::style()->standardIcon(QStyle::SP_DriveHDIcon));
        shown.show();
        // The setters leave a layout pending and no event loop runs here, so the callback lets the
        // helper have the layout done at once through layoutNow().
        const auto written = velmora_test::saveScreenshots(shown, "uikit", shot.name, [&] { shown.layoutNow(); });
        EXPECT_EQ(written.size(), 4u) << shot.name;
    }
}

} // namespace
