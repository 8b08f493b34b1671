// The view-controller base, the animation setting, and attributed text with
// the label that draws it.
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QImage>
#include <QPointer>

#include <cmath>

#include "platform/qt/animation.h"
#include "platform/qt/attributed_string.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/view_controller.h"

namespace {

// Counts the calls of loadView(), so a test can tell a view that was kept from one that was built
// again.
class CountingController : public ns::ViewController {
public:
    int loads = 0;

protected:
    void loadView() override
    {
        ++loads;
        auto* w = new QWidget;
        w->setObjectName(QStringLiteral("built"));
        setView(w);
    }
};

TEST(ViewController, BuildsItsViewOnceAndDeletesItWithItself)
{
    velmora_test::testApplication();
    // A QPointer turns null when its widget is deleted, which lets the test look at the view after
    // the controller is gone.
    QPointer<QWidget> view;
    {
        CountingController controller;
        // Has to come before the first view() call, since that call builds the widget.
        EXPECT_FALSE(controller.isViewLoaded());
        view = controller.view();
        ASSERT_TRUE(view);
        EXPECT_EQ(view->objectName(), QStringLiteral("built"));
        // A second call hands back the same widget, so loads stays at 1.
        EXPECT_EQ(controller.view(), view.data());
        EXPECT_EQ(controller.loads, 1);
        controller.setRepresentedObject(QVariant(QStringLiteral("disk2")));
        EXPECT_EQ(controller.representedObject().toString(), QStringLiteral("disk2"));
    }
    EXPECT_TRUE(view.isNull());
}

TEST(ViewController, AViewDeletedByItsParentIsNotDeletedTwice)
{
    velmora_test::testApplication();
    CountingController controller;
    auto* parent = new QWidget;
    // From here two owners could delete the widget: the Qt parent and the controller.
    controller.view()->setParent(parent);
    delete parent; // takes the view with it
    EXPECT_FALSE(controller.isViewLoaded());
    EXPECT_NE(controller.view(), nullptr); // made again on demand
    EXPECT_EQ(controller.loads, 2);
}

TEST(AnimationDuration, FollowsTheOneScale)
{
    velmora_test::testApplication();
    // The scale is shared by the whole process, so it is saved here and put back at the end for
    // the tests that follow.
    const double saved = ns::animationDurationScale();
    EXPECT_EQ(saved, 0) << "GUI tests run with animations off";
    EXPECT_EQ(ns::animationDuration(0.25), 0);
    ns::setAnimationDurationScale(1);
    // Seconds go in and milliseconds come out: 0.25 s * 1000 * scale 1 = 250.
    EXPECT_EQ(ns::animationDuration(0.25), 250);
    EXPECT_EQ(ns::animationDuration(-1), 0);
    ns::setAnimationDurationScale(2);
    // 0.1 s * 1000 * scale 2 = 200.
    EXPECT_EQ(ns::animationDuration(0.1), 200);
    ns::setAnimationDurationScale(-3);
    // A negative scale is stored as 0, which turns animations off.
    EXPECT_EQ(ns::animationDurationScale(), 0);
    ns::setAnimationDurationScale(saved);
}

TEST(AttributedString, RunsSplitAndMergeAsAttributesAreAdded)
{
    ns::TextAttributes red;
    red.foregroundColor = QColor(Qt::red);
    ns::AttributedString s(QStringLiteral("abcdef"), red);
    ns::TextAttributes right;
    right.alignment = Qt::AlignRight;
    // Start 2 and length 2 cover "cd", so the text falls into the runs "ab", "cd" and "ef".
    s.addAttributes(right, 2, 2);
    // Stops the test on a wrong count, because the next lines index into the runs.
    ASSERT_EQ(s.runs().size(), 3u);
    EXPECT_EQ(s.runs()[1].start, 2);
    EXPECT_EQ(s.runs()[1].length, 2);
    EXPECT_EQ(s.attributesAtIndex(3).alignment, Qt::AlignRight);
    EXPECT_EQ(s.attributesAtIndex(3).foregroundColor, QColor(Qt::red)) << "kept under the new value";
    // Index 4 is the first character after the changed range 2 to 3.
    EXPECT_FALSE(s.attributesAtIndex(4).alignment.has_value());
    // The same values over the rest make one run again.
    s.addAttributes(right);
    ASSERT_EQ(s.runs().size(), 1u);
    EXPECT_EQ(s.runs()[0].length, 6);
    // Out-of-range requests are clipped; past the end there are none.
    s.addAttributes(red, 4, 100);
    // The request for 4 to 103 shrinks to 4 and 5, which are red already, so no new run appears.
    EXPECT_EQ(s.runs().size(), 1u);
    // The six characters have indexes 0 to 5, so 6 is the first one past the end.
    EXPECT_FALSE(s.attributesAtIndex(6).foregroundColor.has_value());
    EXPECT_EQ(s, s);
    // The text is the same but one side has no attributes, so equality has to compare the runs as
    // well.
    EXPECT_NE(s, ns::AttributedString(QStringLiteral("abcdef")));
}

TEST(AttributedLabel, KeepsMarkupAsPlainTextForDrawingAndReading)
{
    velmora_test::testApplication();
    ns::AttributedLabel label;
    // Read as rich text, the tags would vanish from the drawn label and the width would shrink
    // with them.
    const QString name = QStringLiteral("<b>Backup</b> & <img src=x>");
    label.setStringValue(name);
    EXPECT_EQ(label.text(), name);
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
    // The width it asks for is that of the characters themselves.
    EXPECT_GE(label.sizeHint().width(), static_cast<int>(QFontMetricsF(label.font()).horizontalAdvance(name)));
}

TEST(AttributedLabel, CutsOnlyWhatDoesNotFit)
{
    velmora_test::testApplication();
    ns::AttributedLabel label;
    label.setWordWrap(true);
    label.setStringValue(QStringLiteral("one two three four five six seven eight nine ten"));
    const QFontMetricsF fm(label.font());
    // Wide enough for the first five of the ten words, so the text has to wrap at least once.
    label.resize(static_cast<int>(fm.horizontalAdvance(QStringLiteral("one two three four five"))) + 4,
                 static_cast<int>(std::ceil(fm.lineSpacing() * 3)) + 2);
    EXPECT_FALSE(label.isTextTruncated()) << "two or three wrapped lines fit three lines' height";
    // The width stays and only the height drops to a single line, so height alone causes the cut.
    label.resize(label.width(), static_cast<int>(fm.height()) + 1);
    EXPECT_TRUE(label.isTextTruncated()) << "one line cannot hold it";
    // Height for a width grows as the width shrinks.
    EXPECT_GT(label.textSizeForWidth(60).height(), label.textSizeForWidth(600).height());
    // A line feed starts a new line.
    label.setStringValue(QStringLiteral("a\nb"));
    // At 600 pixels both letters would fit on one line, so the second line comes from the line
    // feed. The tolerance of 2 pixels absorbs rounding.
    EXPECT_NEAR(label.textSizeForWidth(600).height(), 2 * fm.height(), 2);
    // It draws something dark on light.
    label.resize(200, 60);
    // Fixed colours keep the pixel check below independent of the desktop theme.
    QPalette p = label.palette();
    p.setColor(QPalette::Window, Qt::white);
    p.setColor(QPalette::WindowText, Qt::black);
    label.setPalette(p);
    label.setAutoFillBackground(true);
    const QImage image = label.grab().toImage();
    bool dark = false;
    // Lightness runs from 0 to 255; one pixel under 100 is enough and ends both loops.
    for (int y = 0; y < image.height() && !dark; ++y)
        for (int x = 0; x < image.width() && !dark; ++x) dark = image.pixelColor(x, y).lightness() < 100;
    EXPECT_TRUE(dark);
}

TEST(PseudoLocalisation, LengthensAndFindsCutLabels)
{
    velmora_test::testApplication();
    const QString text = QStringLiteral("Physical Check");
    const QString longer = velmora_test::pseudoLocalized(text);
    // The text has 14 characters, and 14 * 14 / 10 is 19 in integer arithmetic, so at least 19 are
    // expected.
    EXPECT_GE(longer.size(), text.size() * 14 / 10);
    QWidget window;
    auto* fits = new QLabel(text, &window);
    fits->setObjectName(QStringLiteral("fits"));
    fits->adjustSize();
    auto* cut = new QLabel(longer, &window);
    cut->setObjectName(QStringLiteral("cut"));
    // The longer text gets the size that fits the short one, so this label must be reported and
    // the other must not.
    cut->resize(fits->size());
    window.show();
    const auto found = velmora_test::cutLabels(&window);
    ASSERT_EQ(found.size(), 1u) << velmora_test::describeCut(found);
    EXPECT_EQ(found[0], cut);
}

} // namespace
