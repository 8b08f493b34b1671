// One entry of a status view: heights it suggests, where its parts go, its
// status display, selection and actions, copies and reuse.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QFontMetricsF>
#include <QPushButton>

#include <cmath>

#include "app/presentation/status_item_view.h"
#include "uikit/theme.h"
#include "platform/qt/tests/support/qt_test_application.h"

namespace {

// A selected entry whose palette has a blue active and a grey inactive
// highlight.
void selectWithHighlights(VLStatusItemView& view)
{
    // The two groups get clearly different colours, so a test can tell from the colour alone which
    // group the view read. The palette is edited as a copy and has no effect on the view until
    // setPalette() hands it back.
    QPalette p = view.palette();
    p.setColor(QPalette::Active, QPalette::Highlight, QColor(10, 120, 220));
    p.setColor(QPalette::Inactive, QPalette::Highlight, QColor(140, 140, 150));
    view.setPalette(p);
    view.resize(200, 60);
    view.setSelected(true);
}

class StatusItemViewTest : public testing::Test {
protected:
    // Qt widgets may be built only once a QApplication exists, so the fixture asks for the test
    // application before a body makes its first view.
    void SetUp() override { velmora_test::testApplication(); }
};

TEST_F(StatusItemViewTest, SuggestsHeightsForImageAboveEntries)
{
    // With the 128-point icon of control size 0, one line gives 20 + 24 + 128 = 172 and three
    // lines give 3 * 20 + 16 + 128 = 204. Size 1 has a 64-point icon, so 20 + 24 + 64 = 108. Size
    // 2 has a 32-point one, so five lines give 5 * 20 + 16 + 32 = 148.
    struct Case {
        unsigned controlSize;
        const char* title;
        double height;
    };
    // 20 a line, 24 for one line or 16 for more, and the icon; never below
    // the minimum height of the control size.
    for (const Case& c : {Case{0, "Repair", 172}, Case{0, "Repair\nthe\ndisk", 204}, Case{1, "Repair", 108},
                          Case{2, "Repair", 76}, Case{2, "a\nb\nc\nd\ne", 148}}) {
        SCOPED_TRACE(c.title);
        VLStatusItemView view;
        view.setControlSize(c.controlSize);
        view.setImagePosition(VLStatusItemView::kImageAbove);
        view.setStringValue(QString::fromLatin1(c.title));
        EXPECT_EQ(view.suggestedHeight(), c.height);
    }
    // Neither the control size nor the image position is set here, so these expectations also fix
    // the defaults: image left, with the measures of control size 0.
    VLStatusItemView left;
    left.setStringValue(QStringLiteral("Repair"));
    EXPECT_EQ(left.suggestedHeight(), 0) << "image-left entries leave it to the row height";
    EXPECT_EQ(left.minimumSize(), QSizeF(192, 148));
    EXPECT_EQ(left.imageSize(), 128u);
    left.setControlSize(1);
    EXPECT_EQ(left.minimumSize(), QSizeF(128, 74));
    EXPECT_EQ(left.imageSize(), 64u);
    // The size is stored although it has no effect yet. Turning on dynamic height below brings out
    // the 20 without a second call.
    left.setImageSize(20);
    EXPECT_EQ(left.imageSize(), 64u) << "an explicit size counts only with dynamic height";
    left.setDynamicHeight(true);
    EXPECT_EQ(left.imageSize(), 20u);
}

TEST_F(StatusItemViewTest, KeepsTheButtonWithinAQuarterOfTheEntry)
{
    for (const char* title : {"OK", "Show in Files", "A very long button title that would fill the whole row"}) {
        // 401 does not divide by four, which exercises the rounding: 401 / 4 = 100.25, so the
        // button may be at most 100 wide. The other limits are 50 and 200.
        for (int width : {200, 401, 800}) {
            SCOPED_TRACE(testing::Message() << title << " at " << width);
            VLStatusItemView view;
            view.setControlSize(2);
            view.setButtonView(VLStatusItemView::defaultButtonView());
            view.setStringValue(QStringLiteral("Volume"));
            view.resize(width, 60);
            // The geometry is read straight after this call with no doLayout() between, so setting
            // the title has to leave the button and the text field already placed.
            view.setButtonTitle(QString::fromLatin1(title));
            const QRect button = view.buttonView()->geometry();
            // This is an upper bound and not an equality, because a short title such as "OK" may
            // need less than its quarter.
            EXPECT_LE(button.width(), std::lround(width / 4.0));
            EXPECT_EQ(button.top(), 4);
            // QRect::right() is the last column inside the rectangle, so right() + 1 is the edge
            // just past it. That edge must stay 4 clear of the entry's right side.
            EXPECT_LE(button.right() + 1, width - 4);
            // The title's edge plus 8 may pass the button's left by one pixel at most, so a gap of
            // 7 is accepted and a smaller one fails.
            EXPECT_LE(view.textField()->geometry().right() + 1 + 8, button.left() + 1) << "the title stops before it";
        }
    }
    VLStatusItemView view;
    view.setButtonView(VLStatusItemView::defaultButtonView());
    view.setButtonTitle(QString());
    // The view is not shown in this test, so isVisible() would be false for any button in it.
    // isHidden() tells that the button itself was hidden.
    EXPECT_TRUE(view.buttonView()->isHidden());
    EXPECT_FALSE(view.buttonView()->isEnabled());
}

TEST_F(StatusItemViewTest, DynamicHeightIsIconTitleAndSecondLine)
{
    VLStatusItemView view;
    view.setDynamicHeight(true);
    view.setImageSize(48);
    view.resize(300, 400);
    view.setStringValue(QStringLiteral("Verifying the volume's catalog file and its extents"));
    view.doLayout();
    // The title's height depends on the font and on how the text wraps at this width, so it is
    // measured here and fed into the sums below instead of being written as a number.
    const double title = view.textField()->height();
    EXPECT_GT(title, 0);
    // The 48 is the icon and the 4 is the gap below it. The 28 is the padding of 14 above and 14
    // below that the centring check further down takes off again.
    EXPECT_EQ(view.calculatedHeight(), 48 + 4 + title + 28);
    EXPECT_EQ(view.textField()->geometry().top(), view.imageView()->geometry().bottom() + 1 + 4);
    // A second line adds its own height and a gap of 4. There is no doLayout() after this, so the
    // setter must refresh the geometry itself.
    view.setSecondaryAttributedStringValue(ns::AttributedString(QStringLiteral("3 of 7 steps")));
    ASSERT_NE(view.secondaryTextField(), nullptr);
    const double second = view.secondaryTextField()->height();
    EXPECT_EQ(view.calculatedHeight(), 48 + 4 + title + 28 + second + 4);
    // The block is centred in the view.
    const int top = view.imageView()->geometry().top();
    const int bottom = view.secondaryTextField()->geometry().bottom() + 1;
    // The left side is the free space above the block with its padding, the right side the free
    // space below. A difference of 1 is allowed because an odd remainder cannot be split evenly.
    EXPECT_NEAR(top - 14, 400 - 14 - bottom, 1);
    view.setStringValue(QString());
    view.clearSecondaryAttributedStringValue();
    // With both texts gone the sum is 48 + 4 + 28 = 80, so clearing the second line must take away
    // its gap of 4 along with its height.
    EXPECT_EQ(view.calculatedHeight(), 48 + 4 + 0 + 28) << "an empty title counts 0";
    EXPECT_EQ(view.suggestedHeight(), view.calculatedHeight());
}

TEST_F(StatusItemViewTest, PlacesImageAboveAndImageLeftLayouts)
{
    VLStatusItemView above;
    above.setImagePosition(VLStatusItemView::kImageAbove);
    above.setStringValue(QStringLiteral("Physical Check"));
    above.resize(200, 172);
    // The pixels are left unset because only the position and size of the image view are examined.
    above.setImage(QImage(128, 128, QImage::Format_ARGB32));
    above.doLayout();
    // The left edge is (200 - 128) / 2 = 36.
    EXPECT_EQ(above.imageView()->geometry(), QRect(36, 8, 128, 128)) << "centred, 8 from the top";
    EXPECT_EQ(above.textField()->geometry().top(), 8 + 128 + 8);
    // A one-line title is shorter than its 20 points: its own height and 4.
    const int fitted = static_cast<int>(std::ceil(above.textField()->textSizeForWidth(0).height()));
    // This is a precondition of the next check. In a font whose line needs 20 points or more, the
    // height would not follow the rule for short titles.
    ASSERT_LT(fitted, 20);
    EXPECT_EQ(above.textField()->height(), fitted + 4);

    VLStatusItemView left;
    left.setControlSize(2);
    left.setStringValue(QStringLiteral("Macintosh HD"));
    left.resize(300, 60);
    left.doLayout();
    EXPECT_EQ(left.imageView()->geometry().left(), 4);
    // The position is counted from the bottom: 60 - 14 - 32 = 14. In an entry of odd height the
    // rounding up would leave the extra point below the icon; at 61 the space is 14 above and 15
    // below.
    EXPECT_EQ(left.imageView()->geometry().top(), 60 - static_cast<int>(std::ceil((60 - 32) / 2.0)) - 32);
    EXPECT_EQ(left.textField()->geometry().left(), 32 + 8);
    EXPECT_EQ(left.textField()->geometry().right() + 1, 300 - 4);
    EXPECT_TRUE(left.textField()->isVerticallyCentered());
    left.setImageAlignment(1);
    left.doLayout();
    EXPECT_EQ(left.imageView()->geometry().top(), left.textField()->geometry().top()) << "tops aligned";
}

TEST_F(StatusItemViewTest, ShowsEachStatus)
{
    VLStatusItemView view;
    view.resize(200, 172);
    view.setStatus(VLStatusItemStatusBusy);
    ASSERT_NE(view.spinner(), nullptr);
    EXPECT_EQ(view.spinner()->size(), QSize(32, 32));
    // The centre is compared with rect() and not geometry(), so the spinner's position is taken in
    // the image view's own coordinates.
    EXPECT_EQ(view.spinner()->geometry().center(), view.imageView()->rect().center());
    view.setStatus(VLStatusItemStatusActive);
    EXPECT_EQ(view.spinner(), nullptr) << "busy to active removes the spinner";
    EXPECT_TRUE(view.imageView()->showActivityIndicator());
    EXPECT_EQ(view.imageView()->activityIndicatorColor(), VLStatusItemView::activeColor());
    EXPECT_TRUE(view.image().isNull()) << "the icon is cleared without a custom image";
    view.setStatus(VLStatusItemStatusWaiting);
    EXPECT_EQ(view.imageView()->activityIndicatorColor(), VLStatusItemView::waitColor());
    // Going back to no status first removes the dot, so the warning that follows starts from a
    // clean image view.
    view.setStatus(VLStatusItemStatusNone);
    EXPECT_FALSE(view.imageView()->showActivityIndicator());
    view.setStatus(VLStatusItemStatusWarning);
    EXPECT_FALSE(view.image().isNull()) << "a warning picture";
    // The same code twice refreshes once.
    const int refreshes = view.statusRefreshes();
    // The counter is read after the first warning, so this second call with an equal code is the
    // one thing that could raise it.
    view.setStatus(VLStatusItemStatusWarning);
    EXPECT_EQ(view.statusRefreshes(), refreshes);
    // A custom image stays through status changes.
    QImage icon(64, 64, QImage::Format_ARGB32);
    icon.fill(Qt::red);
    view.setImage(icon);
    // Active is the status that cleared the icon earlier in this test. Here the icon came from
    // setImage(), and so it must survive.
    view.setStatus(VLStatusItemStatusActive);
    EXPECT_EQ(view.image(), icon);
    // The colours of the dot.
    EXPECT_EQ(VLStatusItemView::activeColor(), QColor::fromRgbF(166 / 255.0f, 10 / 255.0f, 10 / 255.0f));
    // Addresses are compared, not values: both calls must return a reference to one and the same
    // colour object.
    EXPECT_EQ(&VLStatusItemView::waitColor(), &VLStatusItemView::waitColor());
    // The dot sits 4 in from the image view's bottom right corner.
    view.imageView()->resize(128, 128);
    // 38 is the dot's 34 plus the margin of 4, so the dot covers 90 to 124 of the 128 points both
    // ways.
    EXPECT_EQ(view.imageView()->indicatorRect(), QRectF(128 - 38, 128 - 38, 34, 34));
}

TEST_F(StatusItemViewTest, ADisabledEntryIsNeverSelectedAndRunsNothing)
{
    VLStatusItemView view;
    int actions = 0;
    view.setAction([&](VLStatusItemView*) { ++actions; });
    view.setEnabled(false);
    // The refusal must come before the action runs, as both the state and the count are checked.
    view.setSelected(true);
    EXPECT_FALSE(view.isSelected());
    EXPECT_EQ(actions, 0);
    view.setEnabled(true);
    view.setSelected(true);
    // The entry is already selected, so this call changes nothing and must not run the action
    // again.
    view.setSelected(true);
    EXPECT_TRUE(view.isSelected());
    EXPECT_EQ(actions, 1) << "once per change";
    int doubles = 0, buttons = 0;
    view.setDoubleAction([&](VLStatusItemView*) { ++doubles; });
    view.setButtonAction([&](VLStatusItemView*) { ++buttons; });
    view.performDoubleAction();
    view.setButtonView(VLStatusItemView::defaultButtonView());
    // A title is needed before the click: an empty one disables the button, and click() does
    // nothing on a disabled button.
    view.setButtonTitle(QStringLiteral("Eject"));
    view.buttonView()->click();
    EXPECT_EQ(doubles, 1);
    EXPECT_EQ(buttons, 1);
    VLStatusItemView bare;
    bare.performAction(); // nothing set: nothing happens
    bare.performDoubleAction();
    bare.buttonClicked();
}

TEST_F(StatusItemViewTest, CopiesSettingsButNotContent)
{
    VLStatusItemView prototype;
    prototype.resize(250, 90);
    prototype.setControlSize(1);
    prototype.setImagePosition(VLStatusItemView::kImageAbove);
    prototype.setImageAlignment(1);
    prototype.setCollectionLayoutBehavior(false);
    prototype.setDynamicHeight(true);
    prototype.setImageSize(40);
    prototype.setButtonView(VLStatusItemView::defaultButtonView());
    prototype.setButtonViewFloats(true);
    prototype.setStringValue(QStringLiteral("not copied"));
    prototype.setStatus(VLStatusItemStatusError);
    int actions = 0;
    prototype.setAction([&](VLStatusItemView*) { ++actions; });
    // The caller owns what copy() returns, so it goes straight into a unique_ptr.
    std::unique_ptr<VLStatusItemView> copy(prototype.copy());
    EXPECT_EQ(copy->size(), QSize(250, 90));
    EXPECT_EQ(copy->controlSize(), 1u);
    EXPECT_EQ(copy->minimumSize(), QSizeF(128, 74));
    EXPECT_EQ(copy->imagePosition(), VLStatusItemView::kImageAbove);
    EXPECT_EQ(copy->imageAlignment(), 1u);
    EXPECT_FALSE(copy->collectionLayoutBehavior());
    EXPECT_TRUE(copy->dynamicHeight());
    // The size of 40 shows because dynamic height was copied too. Without it the copy would report
    // the 64 of control size 1.
    EXPECT_EQ(copy->imageSize(), 40u);
    ASSERT_NE(copy->buttonView(), nullptr);
    // A widget has one parent, so the copy needs a button of its own. Sharing the pointer would
    // take the button away from the prototype.
    EXPECT_NE(copy->buttonView(), prototype.buttonView());
    EXPECT_TRUE(copy->buttonViewFloats());
    EXPECT_TRUE(copy->stringValue().isEmpty());
    EXPECT_EQ(copy->status(), 0u);
    copy->setSelected(true);
    EXPECT_EQ(actions, 1) << "the action is shared";
    // Reuse leaves a blank entry.
    copy->setStringValue(QStringLiteral("Data"));
    copy->setStatus(VLStatusItemStatusBusy);
    copy->setButtonTitle(QStringLiteral("Stop"));
    copy->setSecondaryAttributedStringValue(ns::AttributedString(QStringLiteral("50 %")));
    // By now the entry has a selection, a title, a spinner, a button and a second line, so the
    // checks below have something to see undone.
    copy->prepareForReuse();
    EXPECT_FALSE(copy->isSelected());
    EXPECT_TRUE(copy->stringValue().isEmpty());
    EXPECT_EQ(copy->status(), 0u);
    EXPECT_EQ(copy->spinner(), nullptr);
    EXPECT_EQ(copy->buttonView(), nullptr) << "the button leaves the view";
    EXPECT_EQ(copy->secondaryTextField(), nullptr);
    EXPECT_TRUE(copy->image().isNull());
}

TEST_F(StatusItemViewTest, DrawsSelectionInThePalettesHighlightWithoutATheme)
{
    VLStatusItemView view;
    selectWithHighlights(view);
    // Whether an unshown view counts as active is up to the platform, so the expected colour is
    // chosen by the same test the selection follows.
    const QColor expected = view.isActiveWindow() ? QColor(10, 120, 220) : QColor(140, 140, 150);
    EXPECT_EQ(view.selectionColor(), expected);
    // The top line is the selection colour at half strength over the
    // gradient's top (white 0.75).
    const QImage image = view.grab().toImage();
    const QColor top = image.pixelColor(100, 0);
    // White 0.75 is 191 of 255. For the active highlight the red comes to (10 + 191) / 2 = 100 and
    // the blue to (220 + 191) / 2 = 205, with 3 either way for rounding in the blend.
    EXPECT_NEAR(top.red(), (expected.red() + 191) / 2, 3);
    EXPECT_NEAR(top.blue(), (expected.blue() + 191) / 2, 3);
}

// Under a platform that activates windows (xvfb-run with QT_QPA_PLATFORM=xcb),
// the selection follows the window's key state.
TEST_F(StatusItemViewTest, SelectionFollowsTheWindowsKeyState)
{
    // Window systems grant activation some time after the request, so events are processed for up
    // to 100 rounds until the window is the active one. The result tells whether it ever was.
    auto activate = [](QWidget& w) {
        w.activateWindow();
        for (int i = 0; i < 100 && QApplication::activeWindow() != &w; ++i)
            QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
        return QApplication::activeWindow() == &w;
    };
    VLStatusItemView view;
    selectWithHighlights(view);
    view.show();
    if (!activate(view)) GTEST_SKIP() << "this Qt platform does not activate windows";
    EXPECT_EQ(view.selectionColor(), QColor(10, 120, 220));
    QWidget other;
    other.show();
    if (!activate(other)) GTEST_SKIP() << "this Qt platform does not move the activation";
    EXPECT_EQ(view.selectionColor(), QColor(140, 140, 150));
    EXPECT_TRUE(VLViewIsInactive(&view));
    // This is an assertion and not a skip, because the platform has already shown that it can
    // activate a window and move the activation.
    ASSERT_TRUE(activate(view));
    EXPECT_FALSE(VLViewIsInactive(&view));
}

TEST_F(StatusItemViewTest, TakesSelectionColoursFromTheThemeWhenItHasThem)
{
    // The theme's colours differ from the two highlights in the palette, so the colour returned
    // shows which source won as well as which state was used.
    auto theme = KTUITheme::create();
    theme->setObjectForKeyedSubscript(QColor(200, 40, 40), "VL4UIContentSelectionColor");
    theme->setObjectForKeyedSubscript(QColor(90, 90, 90), "VL4UIContentAlternateSelectionColor");
    KTUIThemeScope scope(theme);
    VLStatusItemView view;
    selectWithHighlights(view);
    EXPECT_EQ(view.selectionColor(), view.isActiveWindow() ? QColor(200, 40, 40) : QColor(90, 90, 90));
}

} // namespace
