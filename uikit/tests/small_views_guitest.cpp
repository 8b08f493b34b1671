// The small controls: the plus/minus toggle drawn from its theme, the
// outline group row with its disclosure button, title and ancillary view,
// and the hyperlink button.
#include "uikit/add_remove_toggle_button.h"
#include "uikit/hyperlink_button.h"
#include "uikit/outline_group_row_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QTest>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/text_log.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "testing/text_log_capture.h"
#include "uikit/tests/support/kit_test_support.h"
#include "uikit/extensions.h"
#include "uikit/text_field_cell.h"

namespace {

// A theme with a different colour for each role, so a test can tell which one was used. The
// callers get their own instance and may change it freely, as the plus and minus test does.
std::shared_ptr<KTUITheme> toggleTheme()
{
    auto theme = KTUITheme::create();
    theme->setIdentifier("test.toggle");
    theme->setBackgroundColor(QColor::fromRgbF(0.4f, 0.5f, 0.6f));
    theme->setForegroundColor(QColor::fromRgbF(0.1f, 0.1f, 0.1f));
    theme->setAlternateForegroundColor(QColor::fromRgbF(0.0f, 0.3f, 0.6f));
    theme->setBorderColor(QColor(30, 30, 30));
    theme->setBorderWidth(1);
    return theme;
}

using SmallViews = velmora_test::KitLoggingTest;

TEST_F(SmallViews, TheToggleDrawsACentredCircleWithASignOfAThirdOfItsHalf)
{
    // The square's side is the smaller dimension, 14, centred at (20 - 14) / 2 = 3. Half of it is
    // 7, and the sign's box is inset by 3 on every side, which leaves 8 by 8. The two lines cross
    // at the box's centre, (10, 7).
    const auto g = KTAddRemoveToggleButtonCell::geometryForFrame(QRectF(0, 0, 20, 14));
    EXPECT_EQ(g.square, QRectF(3, 0, 14, 14));
    EXPECT_EQ(g.lineWidth, 2) << "round(7 / 3)";
    EXPECT_EQ(g.inner, QRectF(6, 3, 8, 8)) << "inset by floor(7 / 2)";
    EXPECT_EQ(g.horizontal, QLineF(6, 7, 14, 7));
    EXPECT_EQ(g.vertical, QLineF(10, 11, 10, 3));
    const auto tall = KTAddRemoveToggleButtonCell::geometryForFrame(QRectF(0, 0, 14, 21));
    // (21 - 14) / 2 is 3.5 and is rounded down to 3, which keeps the circle on whole points.
    EXPECT_EQ(tall.square, QRectF(0, 3, 14, 14));
}

TEST_F(SmallViews, TheToggleTakesItsColoursFromTheThemeLighterOrDarkerByItsState)
{
    const auto theme = toggleTheme();
    using State = KTAddRemoveToggleButtonCell::State;
    // The third flag selects the alternate foreground for the sign. With the second flag set the
    // background goes down by 0.2, from 0.4 to 0.2 in red, and the sign up by 0.2, from 0.1 to
    // 0.3. With the first flag clear both go up by 0.2, so the alternate sign's red goes from 0 to
    // 0.2.
    struct Case {
        State state;
        QColor background, sign;
    } cases[] = {
        {{true, false, false}, QColor::fromRgbF(0.4f, 0.5f, 0.6f), QColor::fromRgbF(0.1f, 0.1f, 0.1f)},
        {{true, false, true}, QColor::fromRgbF(0.4f, 0.5f, 0.6f), QColor::fromRgbF(0.0f, 0.3f, 0.6f)},
        {{true, true, false}, QColor::fromRgbF(0.2f, 0.3f, 0.4f), QColor::fromRgbF(0.3f, 0.3f, 0.3f)},
        {{false, false, true}, QColor::fromRgbF(0.6f, 0.7f, 0.8f), QColor::fromRgbF(0.2f, 0.5f, 0.8f)},
    };
    for (const auto& c : cases) {
        const QColor bg = KTAddRemoveToggleButtonCell::backgroundColour(theme.get(), c.state);
        const QColor sign = KTAddRemoveToggleButtonCell::signColour(theme.get(), c.state);
        // The tolerance allows for QColor's rounding of its components, which makes an exact
        // comparison of fractions unreliable.
        EXPECT_NEAR(bg.redF(), c.background.redF(), 1e-3);
        EXPECT_NEAR(bg.blueF(), c.background.blueF(), 1e-3);
        EXPECT_NEAR(sign.redF(), c.sign.redF(), 1e-3);
        EXPECT_NEAR(sign.greenF(), c.sign.greenF(), 1e-3);
    }
    // A theme without colours draws nothing for them.
    auto bare = KTUITheme::create();
    bare->setForegroundColor(QColor());
    EXPECT_FALSE(KTAddRemoveToggleButtonCell::backgroundColour(bare.get(), {}).isValid());
    EXPECT_FALSE(KTAddRemoveToggleButtonCell::signColour(bare.get(), {}).isValid());
    // Turning the background off must win even when a valid colour is set, so red is set
    // afterwards and an invalid colour is still expected.
    bare->setDrawsBackground(false);
    bare->setBackgroundColor(Qt::red);
    EXPECT_FALSE(KTAddRemoveToggleButtonCell::backgroundColour(bare.get(), {}).isValid());
}

TEST_F(SmallViews, OffIsAPlusOnIsAMinus)
{
    // With a side of 28 the sign's box is inset by 7 and runs from 7 to 21, with lines round(14 /
    // 3) = 5 thick crossing at (14, 14). The pixel (14, 9) therefore lies on the upright alone and
    // (9, 14) on the bar alone.
    KTAddRemoveToggleButton button(QRect(0, 0, 28, 28));
    auto theme = toggleTheme();
    theme->setBackgroundColor(Qt::white);
    theme->setForegroundColor(Qt::black);
    // The checked state draws with the alternate colour. Making both black leaves the shape as the
    // only difference between the two pictures, and a border of 0 keeps the ring out of them.
    theme->setAlternateForegroundColor(Qt::black);
    theme->setBorderWidth(0);
    button.setTheme(theme);
    auto draw = [&] {
        QImage image(28, 28, QImage::Format_ARGB32);
        image.fill(Qt::white);
        button.render(&image);
        return image;
    };
    const QImage plus = draw();
    EXPECT_LT(plus.pixelColor(14, 9).lightness(), 100) << "the plus's upright";
    EXPECT_LT(plus.pixelColor(9, 14).lightness(), 100) << "the bar";
    button.setChecked(true);
    const QImage minus = draw();
    EXPECT_GT(minus.pixelColor(14, 9).lightness(), 200) << "no upright";
    EXPECT_LT(minus.pixelColor(9, 14).lightness(), 100);
    EXPECT_TRUE(button.isCheckable());
    EXPECT_FALSE(button.accessibleName().isEmpty());
}

TEST_F(SmallViews, TheRowsButtonShowsOnlyWithATargetAndAnActionAndMovesTheTitle)
{
    KTOutlineGroupRowView row(QRect(0, 0, 300, 30));
    row.setTitle(QStringLiteral("Before you start"));
    auto* button = row.disclosureButton();
    // isHidden() and not isVisible(), because the row itself is not shown yet and isVisible()
    // would be false for any child until then.
    EXPECT_TRUE(button->isHidden());
    EXPECT_EQ(row.titleField()->x(), 4);
    EXPECT_EQ(row.titleField()->width(), 300 + 18);
    EXPECT_EQ(button->y(), 8) << "round((30 - 14) / 2)";
    QObject target;
    // Target and action are set one at a time to show that either alone leaves the button hidden.
    // The title must not move until both are there.
    row.setTarget(&target);
    EXPECT_TRUE(button->isHidden()) << "a target without an action";
    std::vector<std::pair<QObject*, bool>> calls;
    // Records the row's state at the moment of the call, which is how the test sees that the
    // toggle comes before the action.
    row.setAction([&](QObject* t, KTOutlineGroupRowView* r) { calls.push_back({t, r->isExpanded()}); });
    EXPECT_FALSE(button->isHidden());
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(row.titleField()->x(), 20) << "moved by 14 + 2";
    // 318 - 16 = 302: the title gives up on the left what the button takes, so its right end stays
    // at 322.
    EXPECT_EQ(row.titleField()->width(), 302);
    row.show();
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, &target);
    EXPECT_TRUE(calls[0].second) << "the state toggles before the action";
    row.setExpanded(false);
    EXPECT_FALSE(row.isExpanded());
    // Taking the action away is enough to hide the button again, even though the target is still
    // set.
    row.setAction(nullptr);
    EXPECT_TRUE(button->isHidden());
    EXPECT_EQ(row.titleField()->x(), 4);
    EXPECT_EQ(row.titleField()->width(), 320) << "hiding gives back 4 points more than showing took";
    EXPECT_EQ(row.accessibleName(), QStringLiteral("Before you start"));
}

TEST_F(SmallViews, ARowWidenedWhileHiddenShowsItsWholeTitle)
{
    // A list makes its rows before it has its width and widens them before
    // it is shown: the title must follow, not stay cut to "…".
    const QString title = QStringLiteral("About Velmora and its tools");
    for (const bool withButton : {false, true}) {
        SCOPED_TRACE(withButton ? "with the disclosure button" : "without it");
        QWidget list;
        QObject target;
        // Made 10 points wide, far too narrow for the title, so a title field that kept its first
        // size would be cut short later.
        auto* row = new KTOutlineGroupRowView(QRect(0, 0, 10, 24), &list);
        row->setTitle(title);
        if (withButton) {
            row->setTarget(&target);
            row->setAction([](QObject*, KTOutlineGroupRowView*) {});
        }
        // Qt holds back the resize event of a hidden widget until it is shown. The row has to cope
        // with a width that changes before any such event arrives.
        row->setGeometry(0, 0, 400, 24);
        list.resize(400, 24);
        list.show();
        QApplication::processEvents();
        // A row made at the final width serves as the reference, so the test compares geometries
        // without repeating the layout's numbers.
        KTOutlineGroupRowView wide(QRect(0, 0, 400, 24));
        if (withButton) {
            wide.setTarget(&target);
            wide.setAction([](QObject*, KTOutlineGroupRowView*) {});
        }
        EXPECT_EQ(row->titleField()->geometry(), wide.titleField()->geometry());
        const int needed = QFontMetrics(row->titleField()->font()).horizontalAdvance(title);
        EXPECT_GT(row->titleField()->width(), needed);
        // Asks the cell for the text it would draw at this width. A wide enough field alone would
        // not prove that the text is free of an ellipsis.
        EXPECT_EQ(row->titleField()->cell()->displayedText(row->titleField()->width()), title);
        // Narrowed again while shown, and widened while hidden once more.
        row->resize(200, 24);
        row->hide();
        // The second widening also happens while hidden, this time after the row has been on
        // screen, so handling it on the first show alone would not be enough.
        row->resize(400, 24);
        row->show();
        QApplication::processEvents();
        EXPECT_EQ(row->titleField()->geometry(), wide.titleField()->geometry());
    }
}

TEST_F(SmallViews, AnAncillaryViewEndsTwoPointsFromTheRightCentredAndNoTallerThanTheRow)
{
    KTOutlineGroupRowView row(QRect(0, 0, 300, 30));
    auto* small = new QWidget;
    small->setGeometry(0, 0, 50, 20);
    row.setAncillaryView(small);
    EXPECT_EQ(small->parentWidget(), &row);
    // 300 - 2 - 50 = 248 from the left and (30 - 20) / 2 = 5 from the top. The view keeps its own
    // size since it fits.
    EXPECT_EQ(small->geometry(), QRect(300 - 2 - 50, 5, 50, 20));
    auto* tall = new QWidget;
    tall->setGeometry(0, 0, 40, 40);
    row.setAncillaryView(tall);
    // The height of 40 is cut to the row's 30 and y becomes 0, while the width of 40 is left as it
    // was.
    EXPECT_EQ(tall->geometry(), QRect(300 - 2 - 40, 0, 40, 30));
    // A recycled row must not carry the last item's ancillary view into the next one.
    row.prepareForReuse();
    EXPECT_EQ(row.ancillaryView(), nullptr);
}

TEST_F(SmallViews, TheRowsThemeGivesTheButtonItsOwnThemeAndDrawsTheBackground)
{
    KTOutlineGroupRowView row(QRect(0, 0, 120, 24));
    auto theme = KTUITheme::create();
    theme->setBackgroundColor(QColor(200, 60, 60));
    auto buttonTheme = toggleTheme();
    // The cast matters: QVariant stores the static type, so a pointer to KTUITheme would be a
    // different type from the pointer to KTUIThemeProtocol used for this key.
    theme->setObjectForKeyedSubscript(
        QVariant::fromValue(std::static_pointer_cast<KTUIThemeProtocol>(buttonTheme)), KTOutlineGroupRowButtonThemeKey);
    row.setTheme(theme);
    EXPECT_EQ(row.disclosureButton()->theme(), buttonTheme);
    // Starts from a transparent image and renders without the window background, so an opaque
    // pixel must come from the row's own painting. The alpha checks at the end rest on this.
    auto draw = [&] {
        QImage image(120, 24, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        row.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    };
    QImage image = draw();
    EXPECT_EQ(image.pixelColor(60, 12), QColor(200, 60, 60));
    // The edge lines are sampled at the last column and row, x = 119 and y = 23, and the fill in
    // the middle, clear of them.
    EXPECT_LT(image.pixelColor(119, 12).lightness(), 80) << "the dark line at the right edge";
    EXPECT_LT(image.pixelColor(60, 23).lightness(), 80) << "and at the bottom";
    EXPECT_GT(image.pixelColor(60, 0).lightness(), 200) << "the light line at the top";
    // A fill gradient wins unless the policy prefers the colour.
    theme->setObjectForKeyedSubscript(QVariant::fromValue(KTGradient::gradientWithStartingColor(Qt::white, Qt::black)),
                                      KTUIThemeBackgroundFillGradientKey);
    image = draw();
    // The samples at y = 3 and y = 20 avoid the edge lines and compare the gradient with itself,
    // white at the top running to black.
    EXPECT_GT(image.pixelColor(60, 3).lightness(), image.pixelColor(60, 20).lightness()) << "light on top";
    struct Prefer : KTUIThemePolicy {
        bool preferBackgroundColor() const override { return true; }
    };
    // The gradient stays in the theme. The policy alone brings the colour back, so the two
    // settings can coexist.
    theme->setPolicy(std::make_shared<Prefer>());
    image = draw();
    EXPECT_EQ(image.pixelColor(60, 12), QColor(200, 60, 60));
    // Switching the background off overrides the policy and the gradient and takes the edge lines
    // with it.
    theme->setDrawsBackground(false);
    image = draw();
    EXPECT_EQ(image.pixelColor(60, 12).alpha(), 0) << "nothing of its own";
    EXPECT_EQ(image.pixelColor(119, 12).alpha(), 0);
}

TEST_F(SmallViews, ARowWhoseActionThrowsLogsItAndGoesOn)
{
    KTOutlineGroupRowView row(QRect(0, 0, 200, 24));
    QObject target;
    row.setTarget(&target);
    row.setAction([](QObject*, KTOutlineGroupRowView*) { throw std::runtime_error("no page"); });
    // Called directly and not through a mouse click. The exception has to be caught inside this
    // method, because Qt does not support exceptions passing through its event handling.
    row.handleDisclosureButtonClick();
    const auto errors = log->linesStartingWith(KT::log::level_error, "");
    ASSERT_EQ(errors.size(), 1u);
    // rfind() with position 0 can match just at the start, so this checks the prefix. The
    // exception's own text must appear somewhere after it.
    EXPECT_EQ(errors[0].rfind("Exception @ ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("no page"), std::string::npos);
}

// Keeps the sender along with the link, so a test can check both what was reported and by which
// button, and count the calls.
class LinkRecorder : public KTHyperlinkButtonDelegate {
public:
    void hyperlinkButtonClickedLink(KTHyperlinkButton* button, const QString& link) override
    {
        calls.push_back({button, link.toStdString()});
    }
    std::vector<std::pair<KTHyperlinkButton*, std::string>> calls;
};

TEST_F(SmallViews, AHyperlinkButtonReportsTheLinkOfItsFirstCharacter)
{
    auto recorder = std::make_shared<LinkRecorder>();
    KTHyperlinkButton link(QRect(10, 10, 5, 5));
    link.setAttributedTitle(QStringLiteral("<a href=\"vl-help:repair\">How repairs work</a>"));
    EXPECT_EQ(link.linkAtFirstCharacter(), QStringLiteral("vl-help:repair"));
    EXPECT_EQ(link.accessibleName(), QStringLiteral("How repairs work"));
    EXPECT_EQ(link.cursor().shape(), Qt::PointingHandCursor);
    // Takes the size from the title and leaves the position alone. The button starts at 5 by 5, so
    // the growth is visible.
    link.sizeToFit();
    EXPECT_EQ(link.pos(), QPoint(10, 10));
    EXPECT_EQ(link.size(), link.sizeHint());
    EXPECT_GT(link.width(), 5);
    link.show();
    // The recorder exists but is not attached yet, so this press must pass without a call and
    // without failing.
    QTest::mousePress(&link, Qt::LeftButton);
    EXPECT_TRUE(recorder->calls.empty()) << "no delegate: ignored";
    link.setDelegate(recorder);
    // The link is reported on the press. The release follows so that a second report on it would
    // show up in the count.
    QTest::mousePress(&link, Qt::LeftButton);
    QTest::mouseRelease(&link, Qt::LeftButton);
    ASSERT_EQ(recorder->calls.size(), 1u) << "on the press only";
    EXPECT_EQ(recorder->calls[0].first, &link);
    EXPECT_EQ(recorder->calls[0].second, "vl-help:repair");
    EXPECT_FALSE(link.isDown()) << "no highlight";
    QTest::keyClick(&link, Qt::Key_Space);
    EXPECT_EQ(recorder->calls.size(), 2u) << "the keyboard presses it too";
    link.click(); // what assistive technology's press does
    EXPECT_EQ(recorder->calls.size(), 3u);

    // The first character is now the S of See, which lies outside the link. The button looks
    // nowhere else in the title, so the press reports nothing.
    link.setAttributedTitle(QStringLiteral("See <a href=\"vl-help:x\">this</a>"));
    EXPECT_TRUE(link.linkAtFirstCharacter().isEmpty());
    QTest::mousePress(&link, Qt::LeftButton);
    EXPECT_EQ(recorder->calls.size(), 3u) << "no link at the first character";
}

TEST_F(SmallViews, ScreenshotsOfTheToggleStatesAndTheGroupRow)
{
    auto theme = toggleTheme();
    QWidget strip;
    // 4 * 30 + 10 = 130 points wide. The toggles stand at 8, 38, 68 and 98, and the last one ends
    // at 116.
    strip.resize(4 * 30 + 10, 34);
    std::vector<KTAddRemoveToggleButton*> toggles;
    for (int i = 0; i < 4; ++i) {
        auto* t = new KTAddRemoveToggleButton(QRect(8 + 30 * i, 8, 18, 18), &strip);
        t->setTheme(theme);
        toggles.push_back(t);
    }
    // The first toggle stays in its plain state, so the strip shows normal, checked, pressed and
    // disabled side by side.
    toggles[1]->setChecked(true);
    toggles[2]->setDown(true);
    toggles[3]->setEnabled(false);
    strip.show();
    EXPECT_EQ(velmora_test::saveScreenshots(strip, "uikit", "toggle-states").size(), 4u);

    auto rowTheme = KTUITheme::create();
    rowTheme->setBackgroundColor(QColor(222, 226, 232));
    // The variants are created before dark() is used, and the dark one then gets a background of
    // its own.
    rowTheme->createVariants();
    rowTheme->dark()->setBackgroundColor(QColor(58, 60, 64));
    rowTheme->setThemeValue(QVariant::fromValue(std::static_pointer_cast<KTUIThemeProtocol>(theme)),
                            KTOutlineGroupRowButtonThemeKey);
    KTOutlineGroupRowView row(QRect(0, 0, 320, 26));
    row.setTheme(rowTheme);
    row.setTitle(QStringLiteral("What the repair does"));
    QObject target;
    row.setTarget(&target);
    row.setAction([](QObject*, KTOutlineGroupRowView*) {});
    auto* link = new KTHyperlinkButton;
    link->setAttributedTitle(QStringLiteral("<a href=\"vl-help:more\">More</a>"));
    // Sized before it is handed over, because the row places an ancillary view at the width it
    // already has.
    link->sizeToFit();
    row.setAncillaryView(link);
    row.show();
    EXPECT_EQ(velmora_test::saveScreenshots(row, "uikit", "outline-group-row").size(), 4u);
}

} // namespace
