// The confirmation sheet over a window: the button row's arithmetic as
// titles change, the slide and the glow as animations of their lengths (and
// none when animations are off), the window under it taking no input while
// it shows, the keys and buttons that answer, and the sheet going away.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSequentialAnimationGroup>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <optional>

#include "app/views/alert_view.h"
#include "app/views/confirm_sheet.h"
#include "platform/qt/animation.h"
#include "platform/qt/attributed_string.h"
#include "platform/qt/tests/support/accessible_names.h"
#include "platform/qt/tests/support/qt_test_application.h"

namespace confirm_sheet_tests {

// Animations at a scale for the life of the object.
class ScopedAnimationScale {
public:
    // The old scale is read in the initialiser, before the body sets the new one, so the
    // destructor can put it back.
    explicit ScopedAnimationScale(double scale) : saved_(ns::animationDurationScale())
    {
        ns::setAnimationDurationScale(scale);
    }
    // Runs on an early return from a failed ASSERT too, so one test's scale does not leak into the
    // next.
    ~ScopedAnimationScale() { ns::setAnimationDurationScale(saved_); }

private:
    double saved_;
};

// A window with a text field and a button, as the content under a sheet.
class ConfirmSheet : public ::testing::Test {
protected:
    void SetUp() override
    {
        velmora_test::testApplication();
        window.resize(900, 600);
        auto* layout = new QVBoxLayout(&window);
        field = new QLineEdit(&window);
        field->setObjectName(QStringLiteral("field"));
        behind = new QPushButton(QStringLiteral("Behind"), &window);
        layout->addWidget(field);
        layout->addWidget(behind);
        layout->addStretch();
        QObject::connect(behind, &QPushButton::clicked, [this] { ++behindClicks; });
        window.show();
        // A fatal failure here skips the test body, so no test sends clicks or keys to a window
        // that has not appeared.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void TearDown() override
    {
        // Covers tests that end with the sheet unanswered. The guarded pointer is null if the
        // sheet has already gone, so it is not deleted twice.
        if (sheet) delete sheet.data();
        QApplication::processEvents();
    }
    void finishDeletes()
    {
        // processEvents does not carry out deferred deletes by itself, so they are sent
        // explicitly. Without this step an answered sheet could still exist when a test checks
        // that it is gone.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }

    QWidget window;
    QLineEdit* field = nullptr;
    QPushButton* behind = nullptr;
    int behindClicks = 0;
    // Becomes null by itself when the sheet is destroyed, which is how the tests see that it went
    // away. It does not own the sheet.
    QPointer<VLConfirmSheet> sheet;
};

// One past the last pixel, unlike QRect::right(): x 10 and width 80 give 90, not 89. Adding a gap
// to it therefore gives the next widget's x exactly.
int rightEdge(const QWidget* w) { return w->x() + w->width(); }

// Every visible button holds its title, Cancel ends where the row ends,
// OK stands 10 to its left and the alternate button, when shown, 10 to
// OK's left; all in one row.
void expectRow(const VLConfirmSheet& s, int rowRight, const std::string& what)
{
    SCOPED_TRACE(what);
    const QPushButton* ok = s.okButton();
    const QPushButton* cancel = s.cancelButton();
    const QPushButton* alternate = s.alternateButton();
    EXPECT_EQ(rightEdge(cancel), rowRight);
    EXPECT_EQ(rightEdge(ok) + VLConfirmSheet::kButtonGap, cancel->x());
    for (const QPushButton* b : {ok, cancel, alternate}) {
        // isHidden tells whether the button itself was hidden. isVisible would be false for all
        // three while the sheet has not been shown, and the checks below would be skipped.
        if (b->isHidden()) continue;
        EXPECT_GE(b->width(), QFontMetrics(b->font()).horizontalAdvance(b->text())) << b->objectName().toStdString();
        EXPECT_EQ(b->y(), cancel->y());
        EXPECT_EQ(b->height(), cancel->height());
    }
    if (!alternate->isHidden()) { EXPECT_EQ(rightEdge(alternate) + VLConfirmSheet::kButtonGap, ok->x()); }
}

TEST_F(ConfirmSheet, TheButtonRowKeepsItsGapsAsTitlesChange)
{
    struct Case {
        std::string what;
        std::optional<QString> alternate;
        QString cancel;
        QString ok;
    };
    // An empty cancel or ok leaves that button's own title in place, since the loop then skips its
    // setter; no alternate title leaves the alternate button hidden.
    const Case cases[] = {
        {"the defaults", std::nullopt, {}, {}},
        {"a longer Cancel", std::nullopt, QStringLiteral("Cancel and keep every partition as it is"), {}},
        {"an alternate button", QStringLiteral("Skip"), {}, {}},
        {"an alternate button, then a longer Cancel", QStringLiteral("Skip"),
         QStringLiteral("Cancel and keep every partition as it is"), {}},
        {"a long OK with an alternate", QStringLiteral("Erase only the first volume"), {},
         QStringLiteral("Erase the whole drive and every volume on it")},
        {"a shorter Cancel", QStringLiteral("Skip"), QStringLiteral("No"), QStringLiteral("Go")},
    };
    for (const Case& c : cases) {
        VLConfirmSheet s(&window);
        // Cancel's right edge is read before any title changes. It is the fixed point the whole
        // row is measured from afterwards.
        const int rowRight = rightEdge(s.cancelButton());
        if (c.alternate) s.setAlternateButtonTitle(c.alternate);
        EXPECT_EQ(s.alternateButton()->isHidden(), !c.alternate) << c.what;
        // Taken after the alternate title is set, so that the differences below come from the new
        // Cancel title alone.
        const int okWidthBefore = s.okButton()->width();
        const int okXBefore = s.okButton()->x();
        const int alternateXBefore = s.alternateButton()->x();
        const int cancelWidthBefore = s.cancelButton()->width();
        if (!c.cancel.isEmpty()) {
            s.setCancelButtonTitle(c.cancel);
            // The others move by exactly what Cancel grew (or shrank).
            const int grown = s.cancelButton()->width() - cancelWidthBefore;
            // Cancel grows to the left. If it gains 120, OK at x 300 must land at 180; for the
            // shorter "No" the difference is negative and OK moves right.
            EXPECT_EQ(s.okButton()->x(), okXBefore - grown) << c.what;
            EXPECT_EQ(s.okButton()->width(), okWidthBefore) << c.what;
            if (c.alternate) { EXPECT_EQ(s.alternateButton()->x(), alternateXBefore - grown) << c.what; }
        }
        // OK is retitled last, because the checks above compare its width with the one it had
        // before Cancel changed.
        if (!c.ok.isEmpty()) s.setOKButtonTitle(c.ok);
        expectRow(s, rowRight, c.what);
    }
}

TEST_F(ConfirmSheet, AHiddenAlternateButtonStaysHiddenAndTakesNoPlace)
{
    VLConfirmSheet s(&window);
    s.setAlternateButtonTitle(QStringLiteral("Skip"));
    EXPECT_FALSE(s.alternateButton()->isHidden());
    // Hidden first and the other titles changed afterwards: laying the row out again must not
    // bring the alternate button back.
    s.setAlternateButtonTitle(std::nullopt);
    s.setOKButtonTitle(QStringLiteral("Erase"));
    s.setCancelButtonTitle(QStringLiteral("Keep the data"));
    EXPECT_TRUE(s.alternateButton()->isHidden());
    // An empty callback is allowed. Once the sheet is shown, isVisible becomes meaningful for its
    // buttons, so both states can be checked directly.
    s.present({});
    EXPECT_FALSE(s.alternateButton()->isVisible());
    EXPECT_TRUE(s.okButton()->isVisible());
}

TEST_F(ConfirmSheet, TheTextsGoThroughTheAlertStyles)
{
    VLConfirmSheet s(&window);
    EXPECT_EQ(s.titleText()->stringValue(), "Warning");
    EXPECT_EQ(s.warningText()->stringValue(), "The operation you are about to perform may cause data loss.");
    s.setTitle(QStringLiteral("Cancel?"));
    s.setMessage(QStringLiteral("Everything on Backup will be lost."));
    EXPECT_EQ(s.titleText()->stringValue(), "Cancel?");
    EXPECT_EQ(s.descriptionText()->stringValue(), "Everything on Backup will be lost.");
    // The title is the largest, bold; the description the smallest.
    const QFont title = *s.titleText()->attributedStringValue().attributesAtIndex(0).font;
    const QFont warning = *s.warningText()->attributedStringValue().attributesAtIndex(0).font;
    const QFont description = *s.descriptionText()->attributedStringValue().attributesAtIndex(0).font;
    EXPECT_TRUE(title.bold());
    // Compares the sizes with each other, not with fixed numbers, so the styles may change as long
    // as their order stays.
    EXPECT_GT(title.pointSizeF(), warning.pointSizeF());
    EXPECT_GT(warning.pointSizeF(), description.pointSizeF());
    velmora_test::expectEveryControlNamed(&s);
}

TEST_F(ConfirmSheet, TheSlideAndTheGlowRunForTheirLengthsAndNotAtAllWhenAnimationsAreOff)
{
    {
        // Scale 1 makes the lengths below the full 150 and 1000 milliseconds, whatever scale was
        // in force before. The block ends this scale before the second half sets 0.
        ScopedAnimationScale on(1);
        sheet = new VLConfirmSheet(&window);
        sheet->present({});
        ASSERT_NE(sheet->slideAnimation(), nullptr);
        EXPECT_EQ(sheet->slideAnimation()->duration(), 150);
        // From above the content down to where the panel rests, its top at
        // the content's top.
        EXPECT_LT(sheet->slideAnimation()->startValue().toPoint().y(), 0);
        EXPECT_EQ(sheet->slideAnimation()->endValue().toPoint(), sheet->restingPosition());
        // Centred across the 900-wide window and flush with its top: a panel 420 wide would rest
        // at x 240.
        EXPECT_EQ(sheet->restingPosition(), QPoint((900 - sheet->contentView()->width()) / 2, 0));
        ASSERT_NE(sheet->glowAnimation(), nullptr);
        EXPECT_EQ(sheet->glowAnimation()->duration(), 1000);
        EXPECT_DOUBLE_EQ(sheet->glowAnimation()->startValue().toDouble(), 0.0);
        EXPECT_DOUBLE_EQ(sheet->glowAnimation()->endValue().toDouble(), 0.8);
        ASSERT_NE(sheet->glowCycle(), nullptr);
        // In Qt a loop count of -1 repeats until the animation is stopped; the two animations in
        // the group are the rise and the fall.
        EXPECT_EQ(sheet->glowCycle()->loopCount(), -1) << "the glow rises and falls without end";
        EXPECT_EQ(sheet->glowCycle()->animationCount(), 2);
        // The slide in must finish before OK is clicked, so that the next slideAnimation is the
        // one going out. Two seconds leaves room for a slow machine.
        EXPECT_TRUE(QTest::qWaitFor([&] { return sheet->contentView()->pos() == sheet->restingPosition(); }, 2000));
        // Sliding out goes down, off the bottom.
        sheet->okButton()->click();
        ASSERT_NE(sheet->slideAnimation(), nullptr);
        EXPECT_EQ(sheet->slideAnimation()->duration(), 150);
        // With its top at the sheet's full height, the panel lies just below the lower edge and is
        // completely out of view.
        EXPECT_EQ(sheet->slideAnimation()->endValue().toPoint().y(), sheet->height());
        EXPECT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); }, 2000)) << "the sheet goes once it slid out";
    }
    ScopedAnimationScale off(0);
    sheet = new VLConfirmSheet(&window);
    sheet->present({});
    EXPECT_EQ(sheet->slideAnimation(), nullptr);
    EXPECT_EQ(sheet->glowAnimation(), nullptr);
    EXPECT_EQ(sheet->contentView()->pos(), sheet->restingPosition()) << "in place at once";
    auto* glow = qobject_cast<QGraphicsOpacityEffect*>(sheet->glowView()->graphicsEffect());
    ASSERT_NE(glow, nullptr);
    // Without an animation the glow stands at 0.8 from the start, the value the animated glow
    // rises to.
    EXPECT_DOUBLE_EQ(glow->opacity(), 0.8);
    sheet->cancelButton()->click();
    // With nothing to slide, the click hides the sheet before it returns. The object itself goes
    // with the deferred deletes, hence the separate step before the null check.
    EXPECT_FALSE(sheet->isVisible());
    finishDeletes();
    EXPECT_TRUE(sheet.isNull());
}

TEST_F(ConfirmSheet, TheWindowUnderTheSheetTakesNoInputUntilItIsAnswered)
{
    // Stands for "not answered yet"; the callback overwrites it with the tag.
    long answer = -1;
    sheet = new VLConfirmSheet(&window);
    sheet->present([&](long tag) { answer = tag; });
    ASSERT_NE(sheet->backdrop(), nullptr);
    EXPECT_EQ(sheet->backdrop()->geometry(), window.rect()) << "the blurred still covers the window";
    EXPECT_EQ(sheet->geometry(), window.rect());

    // Straight at the widgets under it, as a grab or assistive tool would.
    QTest::mouseClick(behind, Qt::LeftButton);
    QTest::keyClicks(field, QStringLiteral("erase"));
    behind->setFocus();
    // Space on a focused button is a click, so this checks the keyboard's way to the button after
    // focus was asked for directly.
    QTest::keyClick(behind, Qt::Key_Space);
    EXPECT_EQ(behindClicks, 0);
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_EQ(answer, -1);
    EXPECT_TRUE(sheet->okButton()->hasFocus() || !behind->hasFocus()) << "the keyboard stays on the sheet";

    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(answer, VLConfirmSheet::kCancelButtonTag);
    finishDeletes();

    // The same kinds of input as before now get through, which shows that they were held back by
    // the sheet and not by the test's setup.
    QTest::mouseClick(behind, Qt::LeftButton);
    QTest::keyClicks(field, QStringLiteral("ok"));
    EXPECT_EQ(behindClicks, 1);
    EXPECT_EQ(field->text(), "ok");
    // The still may go at once or a little later; the wait runs only if one is found at first.
    EXPECT_TRUE(window.findChildren<QLabel*>(QStringLiteral("blurBackdrop")).isEmpty() ||
                QTest::qWaitFor([&] { return window.findChildren<QLabel*>(QStringLiteral("blurBackdrop")).isEmpty(); },
                                2000))
        << "the blurred still goes with the sheet";
}

TEST_F(ConfirmSheet, ReturnEscapeAndTheButtonsAnswerTheirTags)
{
    struct Case {
        std::string what;
        std::function<void(VLConfirmSheet&)> act;
        long tag;
    };
    // Both keys are sent to the OK button, so Escape has to answer Cancel even while OK receives
    // the key.
    const Case cases[] = {
        {"Return", [](VLConfirmSheet& s) { QTest::keyClick(s.okButton(), Qt::Key_Return); },
         VLConfirmSheet::kOKButtonTag},
        {"Escape", [](VLConfirmSheet& s) { QTest::keyClick(s.okButton(), Qt::Key_Escape); },
         VLConfirmSheet::kCancelButtonTag},
        {"OK", [](VLConfirmSheet& s) { QTest::mouseClick(s.okButton(), Qt::LeftButton); }, VLConfirmSheet::kOKButtonTag},
        {"alternate", [](VLConfirmSheet& s) { QTest::mouseClick(s.alternateButton(), Qt::LeftButton); },
         VLConfirmSheet::kAlternateButtonTag},
    };
    for (const Case& c : cases) {
        sheet = new VLConfirmSheet(&window);
        sheet->setAlternateButtonTitle(QStringLiteral("Skip"));
        // Queued before runModal, which does not return until the sheet is answered; the action
        // therefore runs inside its event loop. With the sheet as context, the timer is dropped if
        // the sheet is destroyed first.
        QTimer::singleShot(0, sheet, [s = sheet.data(), &c] { c.act(*s); });
        EXPECT_EQ(sheet->runModal(), c.tag) << c.what;
        finishDeletes();
        EXPECT_TRUE(sheet.isNull()) << c.what;
    }
}

TEST_F(ConfirmSheet, ASecondSheetTakesTheInputUntilItIsAnsweredThenTheFirstAgain)
{
    std::vector<long> answers;
    sheet = new VLConfirmSheet(&window);
    sheet->present([&](long tag) { answers.push_back(tag); });
    QPointer<VLConfirmSheet> second = new VLConfirmSheet(&window);
    // Adding 10 tells the second sheet's answers from the first's in the shared list.
    second->present([&](long tag) { answers.push_back(10 + tag); });
    QTest::keyClick(sheet->okButton(), Qt::Key_Return);
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    EXPECT_TRUE(answers.empty()) << "the first sheet is under the second";
    QTest::mouseClick(second->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(answers, (std::vector<long>{10 + VLConfirmSheet::kCancelButtonTag}));
    // Comes before the deferred deletes are run, so the first sheet must get its input back as
    // soon as the second is answered, not when the second is destroyed.
    QTest::keyClick(sheet->okButton(), Qt::Key_Return);
    EXPECT_EQ(answers, (std::vector<long>{10 + VLConfirmSheet::kCancelButtonTag, VLConfirmSheet::kOKButtonTag}));
    finishDeletes();
    QTest::mouseClick(behind, Qt::LeftButton);
    EXPECT_EQ(behindClicks, 1);
}

TEST_F(ConfirmSheet, ASheetWhoseWindowGoesAnswersNoButton)
{
    auto* other = new QWidget;
    other->resize(700, 500);
    other->show();
    long answer = -1;
    sheet = new VLConfirmSheet(other);
    sheet->present([&](long tag) { answer = tag; });
    // The sheet is a child of this window and is destroyed with it, without any button having been
    // pressed.
    delete other;
    EXPECT_TRUE(sheet.isNull());
    // The callback still runs, with 0 in place of a button's tag, so whoever waits for an answer
    // gets one.
    EXPECT_EQ(answer, 0);
    // The application's input goes on as before.
    QTest::mouseClick(behind, Qt::LeftButton);
    EXPECT_EQ(behindClicks, 1);
}

} // namespace confirm_sheet_tests
