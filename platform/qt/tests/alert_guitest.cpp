/*
 * Tests the alert API at two levels. The AlertTest cases install a recording presenter, so nothing
 * appears on the screen and the test inspects what each alert hands over. The MessageBoxTest cases
 * install no presenter of their own, which selects the QMessageBox one, and press its real
 * buttons. A modal alert blocks its caller, so the code that answers it has to be queued with
 * whenShown before runModal is called. Both fixtures swap the process-wide presenter in SetUp and
 * put the former one back in TearDown.
 */
#include "platform/qt/alert.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/qt/tests/support/qt_test_application.h"

namespace {

// Sees what would be shown and answers with a fixed response.
class RecordingPresenter : public ns::AlertPresenter {
public:
    // A snapshot taken at the moment of showing: the strings are copies, so later changes to the
    // alert do not alter it. The window pointer is kept for comparison only and is not owned.
    struct Shown {
        bool sheet = false;
        QWidget* window = nullptr;
        bool hasCompletion = false;
        ns::AlertStyle style = ns::AlertStyle::Warning;
        std::string message;
        std::string informative;
        std::vector<std::string> buttons;
    };

    // Read by runModal alone, so a test sets it before showing. A sheet ignores it and is answered
    // through pendingCompletion.
    long answer = ns::kAlertFirstButtonReturn;
    std::vector<Shown> shown;
    // Holds the completion of the latest sheet until the test calls it in the user's place.
    // Another sheet overwrites it.
    std::function<void(long)> pendingCompletion;

    long runModal(const ns::Alert& alert) override
    {
        shown.push_back(record(alert, false, nullptr, false));
        return answer;
    }
    void beginSheet(const ns::Alert& alert, QWidget* window, std::function<void(long)> completion) override
    {
        // Whether a completion was given must be read before the next line moves it away, because
        // a moved-from function has no specified content.
        shown.push_back(record(alert, true, window, static_cast<bool>(completion)));
        pendingCompletion = std::move(completion);
    }

private:
    static Shown record(const ns::Alert& alert, bool sheet, QWidget* window, bool hasCompletion)
    {
        // The values are matched to the fields of Shown by position, so a field added or moved
        // there needs the same change here.
        return Shown{sheet, window, hasCompletion, alert.alertStyle(), alert.messageText(), alert.informativeText(),
                     alert.buttonTitles()};
    }
};

class AlertTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Qt needs an application object before the first widget is made, and some of these tests
        // build a QWidget.
        velmora_test::testApplication();
        previous_ = ns::setAlertPresenter(presenter);
    }
    void TearDown() override { ns::setAlertPresenter(previous_); }

    std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();

private:
    // Owns the replaced presenter for the length of the test, so that TearDown has something to
    // put back.
    std::shared_ptr<ns::AlertPresenter> previous_;
};

// One alert to build and read back. No informative text and an empty one are separate inputs, but
// both are expected to read back as an empty string.
struct BuildCase {
    ns::AlertStyle style;
    const char* message;
    std::optional<std::string> informative;
    std::vector<std::string> titles;
};

TEST_F(AlertTest, AlertWithStyleBuildsWithoutShowing)
{
    const BuildCase cases[] = {
        {ns::AlertStyle::Warning, "Eject the disk?", std::string("It is in use."), {"Eject", "Cancel"}},
        {ns::AlertStyle::Critical, "Erase failed", std::nullopt, {"OK"}},
        {ns::AlertStyle::Informational, "Done", std::string(""), {}},
        {ns::AlertStyle::Critical, "Three", std::string("i"), {"First", "Second", "Third"}},
    };
    for (const auto& c : cases) {
        auto alert = ns::alertWithStyle(c.style, c.message, c.informative, c.titles);
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->alertStyle(), c.style);
        EXPECT_EQ(alert->messageText(), c.message);
        EXPECT_EQ(alert->informativeText(), c.informative.value_or(""));
        // The case without titles must read back as an empty list here: the default button is not
        // added while building.
        EXPECT_EQ(alert->buttonTitles(), c.titles) << c.message;
    }
    EXPECT_TRUE(presenter->shown.empty());
    // Pins the numeric values, since code that passes the style as a plain number depends on them
    // and not just on the names.
    EXPECT_EQ(static_cast<long>(ns::AlertStyle::Warning), 0);
    EXPECT_EQ(static_cast<long>(ns::AlertStyle::Critical), 2);
}

TEST_F(AlertTest, RunModalGoesThroughThePresenterAndReturnsItsAnswer)
{
    // Differs from the presenter's default, the first button, so a match proves that this very
    // answer was passed through.
    presenter->answer = ns::kAlertThirdButtonReturn;
    auto alert = ns::alertWithStyle(ns::AlertStyle::Critical, "m", std::string("i"), {"A", "B", "C"});
    EXPECT_EQ(alert->runModal(), ns::kAlertThirdButtonReturn);
    // An assertion that stops the test, because the next line reads element 0 and must not do so
    // on an empty list.
    ASSERT_EQ(presenter->shown.size(), 1u);
    const auto& s = presenter->shown[0];
    EXPECT_FALSE(s.sheet);
    EXPECT_EQ(s.style, ns::AlertStyle::Critical);
    EXPECT_EQ(s.message, "m");
    EXPECT_EQ(s.informative, "i");
    EXPECT_EQ(s.buttons, (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(AlertTest, AlertWithoutButtonsGetsOkWhenShown)
{
    auto alert = ns::alertWithStyle(ns::AlertStyle::Warning, "m", std::nullopt, {});
    // Empty before showing and {"OK"} in the snapshot afterwards: the default button is supplied
    // on the way to the presenter.
    EXPECT_TRUE(alert->buttonTitles().empty());
    alert->runModal();
    ASSERT_EQ(presenter->shown.size(), 1u);
    EXPECT_EQ(presenter->shown[0].buttons, std::vector<std::string>{"OK"});
}

// Covers both routes of one call. With a window the presenter's beginSheet gets the alert and the
// answer comes later; with a null window runModal is used and the completion has already run when
// the call returns.
TEST_F(AlertTest, SheetOnAWindowAnswersLaterWithoutAWindowAtOnce)
{
    QWidget window;
    std::vector<long> answers;
    auto alert = ns::alertWithStyle(ns::AlertStyle::Warning, "m", std::nullopt, {"Yes", "No"});
    alert->beginSheetModalForWindow(&window, [&](long r) { answers.push_back(r); });
    ASSERT_EQ(presenter->shown.size(), 1u);
    EXPECT_TRUE(presenter->shown[0].sheet);
    EXPECT_EQ(presenter->shown[0].window, &window);
    EXPECT_TRUE(answers.empty()); // not before the user answers
    // Plays the user: the stored completion is called by hand, and it should add exactly one
    // answer.
    presenter->pendingCompletion(ns::kAlertSecondButtonReturn);
    EXPECT_EQ(answers, std::vector<long>{ns::kAlertSecondButtonReturn});

    // The earlier answer was the second button, so finding the first one at the back of the list
    // shows that the completion ran again.
    presenter->answer = ns::kAlertFirstButtonReturn;
    alert->beginSheetModalForWindow(nullptr, [&](long r) { answers.push_back(r); });
    ASSERT_EQ(presenter->shown.size(), 2u);
    EXPECT_FALSE(presenter->shown[1].sheet);
    EXPECT_EQ(answers.back(), ns::kAlertFirstButtonReturn);
}

TEST_F(AlertTest, SetAlertPresenterHandsBackTheOneItReplaces)
{
    auto other = std::make_shared<RecordingPresenter>();
    EXPECT_EQ(ns::setAlertPresenter(other), presenter);
    EXPECT_EQ(ns::alertPresenter(), other);
    // Passing null does not leave the program without a presenter: the message box one takes over,
    // and the call still returns the one that was replaced.
    EXPECT_EQ(ns::setAlertPresenter(nullptr), other);
    EXPECT_EQ(ns::alertPresenter(), ns::messageBoxAlertPresenter());
    ns::setAlertPresenter(presenter);
}

// ---------------------------------------------------------------------------
// The QMessageBox presenter, driven as a user would.

class MessageBoxTest : public testing::Test {
protected:
    void SetUp() override
    {
        velmora_test::testApplication();
        // Null selects the QMessageBox presenter, whatever was installed before.
        previous_ = ns::setAlertPresenter(nullptr);
    }
    void TearDown() override { ns::setAlertPresenter(previous_); }

    // Calls act with the message box once it is on the screen.
    static void whenShown(std::function<void(QMessageBox*)> act)
    {
        // The timer lives on the heap because it has to outlast this call. It first fires inside
        // the event loop that runModal starts, so whenShown must come before runModal, and
        // variables that act captures by reference must live until runModal returns.
        auto* poll = new QTimer;
        poll->setInterval(1);
        QObject::connect(poll, &QTimer::timeout, [poll, act] {
            // Finds modal boxes only. A floating alert does not show up here, so tests of those
            // reach the box through alert->window().
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) return;
            // Stopped before act runs, because act may itself process events and a second tick
            // would then call it twice. Deletion is deferred since the timer is still emitting,
            // and the running lambda, with its copy of act, belongs to its connection.
            poll->stop();
            poll->deleteLater();
            act(box);
        });
        poll->start();
    }

    // Compares the whole label, so a title with an added mnemonic ampersand would not match. Gives
    // null when nothing matches, while callers click the result directly, so they must ask for a
    // title the alert has.
    static QAbstractButton* buttonTitled(QMessageBox* box, const std::string& title)
    {
        for (auto* b : box->buttons()) {
            if (b->text() == QString::fromStdString(title)) return b;
        }
        return nullptr;
    }

private:
    std::shared_ptr<ns::AlertPresenter> previous_;
};

TEST_F(MessageBoxTest, EachButtonAnswersWithItsPlace)
{
    const std::vector<std::string> titles = {"Erase", "Later", "Cancel"};
    for (std::size_t pressed = 0; pressed < titles.size(); ++pressed) {
        // Declared inside the loop so that each round starts empty; otherwise the titles of
        // earlier rounds would pile up and the comparison below would fail.
        std::vector<std::string> shownTitles;
        QString shownText;
        whenShown([&](QMessageBox* box) {
            for (auto* b : box->buttons()) shownTitles.push_back(b->text().toStdString());
            shownText = box->text();
            buttonTitled(box, titles[pressed])->click();
        });
        auto alert = ns::alertWithStyle(ns::AlertStyle::Warning, "Erase the disk?", std::nullopt, titles);
        // Answers follow the order of the titles: pressing "Cancel", at index 2, must give
        // kAlertFirstButtonReturn + 2.
        EXPECT_EQ(alert->runModal(), ns::kAlertFirstButtonReturn + long(pressed)) << titles[pressed];
        EXPECT_EQ(shownTitles, titles);
        EXPECT_EQ(shownText, QStringLiteral("Erase the disk?"));
    }
}

TEST_F(MessageBoxTest, StyleChoosesTheIcon)
{
    const std::pair<ns::AlertStyle, QMessageBox::Icon> cases[] = {
        {ns::AlertStyle::Warning, QMessageBox::Warning},
        {ns::AlertStyle::Informational, QMessageBox::Information},
        {ns::AlertStyle::Critical, QMessageBox::Critical},
    };
    for (const auto& [style, icon] : cases) {
        // Starts as a value that no case expects, so a callback that never ran cannot pass for a
        // match.
        QMessageBox::Icon shown = QMessageBox::NoIcon;
        whenShown([&](QMessageBox* box) {
            shown = box->icon();
            // Some button has to be pressed in every callback, since runModal returns only once
            // the box is answered.
            box->buttons().front()->click();
        });
        ns::alertWithStyle(style, "m", std::nullopt, {"OK"})->runModal();
        EXPECT_EQ(shown, icon) << static_cast<long>(style);
    }
}

TEST_F(MessageBoxTest, TextsAreShownAsTheyAreNotAsMarkup)
{
    const std::string message = "Cannot open <b>disk</b> & more";
    const std::string informative = "See <a href=\"file:///etc/passwd\">this</a>";
    std::vector<std::pair<QString, Qt::TextFormat>> labels;
    QString accessibleName;
    whenShown([&](QMessageBox* box) {
        // QMessageBox draws its texts in child labels, so their formats are read there. They are
        // copied out because the comparison happens after runModal has returned.
        for (auto* label : box->findChildren<QLabel*>()) labels.emplace_back(label->text(), label->textFormat());
        accessibleName = box->accessibleName();
        box->buttons().front()->click();
    });
    ns::alertWithStyle(ns::AlertStyle::Warning, message, informative, {"OK"})->runModal();
    EXPECT_EQ(accessibleName.toStdString(), message) << "a screen reader names the alert by its message";
    int found = 0;
    for (const auto& [text, format] : labels) {
        if (text == QString::fromStdString(message) || text == QString::fromStdString(informative)) {
            ++found;
            // Plain text has to be set explicitly: with Qt's automatic format a label guesses from
            // the content, and both strings contain tags that would be taken for markup.
            EXPECT_EQ(format, Qt::PlainText) << text.toStdString();
        }
    }
    // One label for the message and one for the informative text. Without this count the loop
    // would pass even if neither text had been found.
    EXPECT_EQ(found, 2);
}

// The first two cases put Cancel second and then first, which shows that it is found by its title
// and not by its place. The third has a single button with another title, and Escape presses that
// one.
TEST_F(MessageBoxTest, EscapePressesCancelOrTheOnlyButton)
{
    struct Case {
        std::vector<std::string> titles;
        long expected;
    } cases[] = {
        {{"Erase", "Cancel"}, ns::kAlertSecondButtonReturn},
        {{"Cancel", "Erase", "Later"}, ns::kAlertFirstButtonReturn},
        {{"OK"}, ns::kAlertFirstButtonReturn},
    };
    for (const auto& c : cases) {
        whenShown([](QMessageBox* box) {
            // sendEvent delivers at once and does not take ownership, so the event can live on the
            // stack.
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(box, &escape);
        });
        EXPECT_EQ(ns::alertWithStyle(ns::AlertStyle::Warning, "m", std::nullopt, c.titles)->runModal(), c.expected)
            << c.titles.front();
    }
}

TEST_F(MessageBoxTest, EscapeWithoutCancelLeavesTheAlertOpen)
{
    bool stillOpenAfterEscape = false;
    whenShown([&](QMessageBox* box) {
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(box, &escape);
        // Gives a close that was merely queued the chance to happen before visibility is read.
        QApplication::processEvents();
        stillOpenAfterEscape = box->isVisible();
        buttonTitled(box, "Keep")->click();
    });
    // The second button is "Keep", pressed after Escape, so this answer also shows that Escape had
    // not already chosen one.
    EXPECT_EQ(ns::alertWithStyle(ns::AlertStyle::Warning, "m", std::nullopt, {"Erase", "Keep"})->runModal(),
              ns::kAlertSecondButtonReturn);
    EXPECT_TRUE(stillOpenAfterEscape);
}

TEST_F(MessageBoxTest, SheetIsWindowModalOnItsWindowAndAnswersThroughTheCompletion)
{
    QMainWindow window;
    window.show();
    std::vector<long> answers;
    auto alert = ns::alertWithStyle(ns::AlertStyle::Critical, "Verify failed", std::nullopt, {"OK", "Show Log"});
    alert->beginSheetModalForWindow(&window, [&](long r) { answers.push_back(r); });
    // Returned without waiting: the box is up, attached to the window.
    QPointer<QMessageBox> box = window.findChild<QMessageBox*>();
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->parentWidget(), &window);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(answers.empty());
    buttonTitled(box, "Show Log")->click();
    EXPECT_EQ(answers, std::vector<long>{ns::kAlertSecondButtonReturn});
    // The test runs outside an event loop, where processEvents leaves deferred deletions waiting,
    // so they are delivered explicitly.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(box.isNull()); // closed boxes go away
}

// ---------------------------------------------------------------------------
// Floating alerts, accessories and the suppression check box.

TEST_F(AlertTest, APresenterWithoutAFloatingFormAnswersAFloatingAlertModallyOnce)
{
    // RecordingPresenter overrides no floating form, so the alert has to fall back to runModal.
    // The non-default answer, the single entry in answers and the snapshot without a sheet
    // together show that path.
    presenter->answer = ns::kAlertSecondButtonReturn;
    auto alert = ns::alertWithStyle(ns::AlertStyle::Warning, "m", std::nullopt, {"A", "B"});
    std::vector<long> answers;
    alert->beginFloating([&](long r) { answers.push_back(r); });
    EXPECT_EQ(answers, std::vector<long>{ns::kAlertSecondButtonReturn});
    ASSERT_EQ(presenter->shown.size(), 1u);
    EXPECT_FALSE(presenter->shown[0].sheet);
}

TEST_F(MessageBoxTest, AFloatingAlertBlocksNothingStaysOnTopAndAnswersOnce)
{
    auto alert = ns::alertWithStyle(ns::AlertStyle::Warning, "Low space", std::string("Free some."), {"OK", "Later"});
    alert->setShowsSuppressionButton(true);
    std::vector<long> answers;
    alert->beginFloating([&](long r) { answers.push_back(r); });
    QMessageBox* box = alert->window();
    ASSERT_TRUE(box->isVisible());
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(box->windowModality(), Qt::NonModal);
    EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    QCheckBox* check = box->checkBox();
    ASSERT_TRUE(check);
    EXPECT_EQ(check->text(), QStringLiteral("Do not show this message again"));
    EXPECT_EQ(check->objectName(), QString::fromLatin1(ns::kSuppressionButtonObjectName));
    EXPECT_FALSE(check->accessibleName().isEmpty());
    // The box is ticked before the button is pressed, because the choice has to be made while the
    // alert is still up. It is read back from the alert after the alert has closed.
    check->click();
    buttonTitled(box, "Later")->click();
    // Lets a queued second answer arrive before the list is compared, so that "once" is really
    // tested.
    QApplication::processEvents();
    EXPECT_EQ(answers, std::vector<long>{ns::kAlertSecondButtonReturn});
    EXPECT_TRUE(alert->suppressionButtonState());
    EXPECT_FALSE(alert->isVisible());
    // Shown again, it answers again, once.
    alert->beginFloating([&](long r) { answers.push_back(r); });
    // Asks the alert for its window again, so the test does not depend on the same box being
    // reused for the second showing.
    buttonTitled(alert->window(), "OK")->click();
    QApplication::processEvents();
    EXPECT_EQ(answers, (std::vector<long>{ns::kAlertSecondButtonReturn, ns::kAlertFirstButtonReturn}));
}

TEST_F(MessageBoxTest, TheAccessoryLiesBetweenTheTextsAndTheButtonsAndGoesWithTheAlert)
{
    QPointer<QLabel> accessory = new QLabel(QStringLiteral("extra"));
    // A fixed size gives the width check below a known lower bound of 240, and the accessory a
    // known height for the check against the buttons.
    accessory->setFixedSize(240, 60);
    {
        auto alert = ns::alertWithStyle(ns::AlertStyle::Informational, "Done", std::string("All verified."), {"OK"});
        alert->setAccessoryView(accessory);
        alert->setShowsSuppressionButton(true);
        // Builds the box before it is shown, so that its parent and object name can be checked
        // ahead of beginFloating.
        alert->layout();
        QMessageBox* box = alert->window();
        EXPECT_EQ(accessory->parentWidget(), box);
        EXPECT_EQ(accessory->objectName(), QString::fromLatin1(ns::kAccessoryViewObjectName));
        alert->beginFloating([](long) {});
        // Lets pending layout work finish; positions read earlier might not be the final ones.
        QApplication::processEvents();
        // This is the object name QMessageBox itself gives to its informative label.
        auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
        ASSERT_TRUE(informative);
        // The widgets may have different parents, so each position is mapped into the box's
        // coordinates before it is compared. The expected order from the top is informative text,
        // accessory, check box, with the accessory's bottom edge above the buttons.
        const int buttonsTop = box->buttons().front()->mapTo(box, QPoint(0, 0)).y();
        const int accessoryTop = accessory->mapTo(box, QPoint(0, 0)).y();
        EXPECT_GT(accessoryTop, informative->mapTo(box, QPoint(0, 0)).y());
        EXPECT_LT(accessoryTop + accessory->height(), buttonsTop);
        EXPECT_LT(accessoryTop, box->checkBox()->mapTo(box, QPoint(0, 0)).y()) << "above the check box";
        EXPECT_GE(box->width(), 240);
        buttonTitled(box, "OK")->click();
    }
    EXPECT_TRUE(accessory.isNull()) << "the alert owns its accessory";
}

TEST_F(MessageBoxTest, ASheetsSuppressionChoiceOutlivesItsBox)
{
    QMainWindow window;
    window.show();
    auto alert = ns::alertWithStyle(ns::AlertStyle::Warning, "Eject?", std::nullopt, {"Eject", "Cancel"});
    alert->setShowsSuppressionButton(true);
    // A plain pointer is enough, as the last check compares addresses and does not touch the
    // label.
    auto* accessory = new QLabel(QStringLiteral("kept"));
    alert->setAccessoryView(accessory);
    long answer = 0;
    alert->beginSheetModalForWindow(&window, [&](long r) { answer = r; });
    QPointer<QMessageBox> box = window.findChild<QMessageBox*>();
    ASSERT_TRUE(box);
    box->checkBox()->click();
    buttonTitled(box, "Eject")->click();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The box must be gone before the suppression state is read; that proves the alert keeps the
    // choice itself and does not ask the check box.
    EXPECT_TRUE(box.isNull());
    EXPECT_EQ(answer, ns::kAlertFirstButtonReturn);
    EXPECT_TRUE(alert->suppressionButtonState());
    EXPECT_EQ(alert->accessoryView(), accessory) << "the box went, the accessory stays with the alert";
}

} // namespace
