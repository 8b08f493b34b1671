// Confirmations over the main window: a panel made by the confirmation
// controller shows as the window's sheet over its content, with the
// controller's texts and buttons; the answer the user clicks becomes the
// controller's tag (a cancel confirmation's swapped ones too); the sheet
// form counts as in progress until it closed; and pictures of the sheet
// over the window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <filesystem>

#include "app/fs_item_manager.h"
#include "app/main_menu.h"
#include "app/mainwindow/confirm_sheet_presenter.h"
#include "app/mainwindow/main_window_controller.h"
#include "app/presentation/main_presentation.h"
#include "app/presentation/tool_presentation_history.h"
#include "app/views/alert_view.h"
#include "app/views/confirm_sheet.h"
#include "appframework/gui/confirm_operation_controller.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/attributed_string.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/scratch_dir.h"

namespace confirm_sheet_presenter_tests {

using vltest::runMainFor;
using vltest::runMainUntil;

// Fixture that puts a real main window on screen and routes confirmations to it. SetUp installs a
// sheet presenter bound to the window's root view and keeps the one it replaces; TearDown puts
// that back before letting the window go. The tests find the sheet through the widget tree and
// call settle() to finish its removal.
class ConfirmOverWindow : public vltest::TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        velmora_test::testApplication();
        VLRegisterMainPresentation();
        VL4MainWindowController::Environment environment;
        environment.menuBar = menu.menuBar();
        environment.defaults = ns::UserDefaults::create("com.kestrunelabs.window", dir.file("defaults"));
        environment.items = VLFSItemManager::create();
        environment.limitedSystem = [] { return false; };
        // Quitting does nothing here, so a terminate request from the window cannot end the test
        // process.
        environment.terminate = [](QAction*) {};
        window = VL4MainWindowController::create(std::move(environment));
        window->showWindow();
        window->mainWindow()->resize(1100, 700);
        QApplication::processEvents();
        // The lambda holds its own shared pointer to the window, so the window lives at least as
        // long as this presenter does.
        previous = VLConfirmOperationController::setPresenter(
            std::make_shared<VLConfirmSheetPresenter>([w = window] { return w->rootView(); }));
    }
    void TearDown() override
    {
        // Comes before window.reset(): while the presenter is installed its lambda still owns the
        // window, and the reset would not destroy it.
        VLConfirmOperationController::setPresenter(previous);
        window.reset();
        VLToolPresentationHistoryManager::resetSharedPresentationHistory();
        // Gives work queued on the main queue by the teardown a chance to run before the base
        // fixture is taken down.
        runMainFor(std::chrono::milliseconds(0));
        TaskTest::TearDown();
    }
    // The sheets under a window (the sheet has no meta-object of its own:
    // found by name and type).
    static std::vector<VLConfirmSheet*> sheetsIn(QWidget* w)
    {
        std::vector<VLConfirmSheet*> out;
        for (auto* child : w->findChildren<QWidget*>(QStringLiteral("confirmSheet")))
            if (auto* sheet = dynamic_cast<VLConfirmSheet*>(child)) out.push_back(sheet);
        return out;
    }
    VLConfirmSheet* shownSheet() const
    {
        // Visibility is checked because a dismissed sheet can remain a child of the window until
        // its deferred deletion runs.
        for (auto* sheet : sheetsIn(window->mainWindow()))
            if (sheet->isVisible()) return sheet;
        return nullptr;
    }
    void settle()
    {
        // Deletion, Qt events and the main queue can each post work for the others, so one pass
        // may leave some behind. Deferred deletes are sent explicitly because processEvents()
        // alone does not deliver them here.
        for (int i = 0; i < 3; ++i) {
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QApplication::processEvents();
            runMainFor(std::chrono::milliseconds(0));
        }
    }

    velmora_test::ScratchDir dir{"confirm-over-window"};
    velmora::VLMainMenu menu;
    std::shared_ptr<VL4MainWindowController> window;
    std::shared_ptr<VLConfirmPresenter> previous;
};

TEST_F(ConfirmOverWindow, ASheetCoversTheContentWithThePanelsTextsAndAnswersItsHandler)
{
    auto panel = VLConfirmOperationController::create(true);
    ASSERT_NE(panel, nullptr);
    // Two paths, so the description checked below has to begin with "Continuing will destroy 2
    // items."
    panel->setDestructiveMessage(std::vector<std::string>{"/a", "/b"});
    panel->setOKButtonTitle("Erase");
    panel->setAlternateButtonTitle(std::string("Erase Free Space"));
    std::optional<bool> cancelled;
    // The handler writes to a local by reference, so the test waits for it before it ends.
    panel->beginWithCompletionHandler([&](bool didUserCancel) { cancelled = didUserCancel; });

    // No events are processed in between: the sheet has to be up by the time begin returns.
    VLConfirmSheet* sheet = shownSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(VLConfirmOperationController::confirmationInProgress());
    QWidget* content = window->rootView();
    // A child's geometry is in its parent's coordinates, so the content view's origin is mapped
    // into the window before the rectangles are compared.
    EXPECT_EQ(sheet->geometry(), QRect(content->mapTo(window->mainWindow(), QPoint(0, 0)), content->size()));
    EXPECT_EQ(sheet->titleText()->stringValue(), "Warning");
    EXPECT_EQ(sheet->warningText()->stringValue(), "The operation you are about to perform will destroy all data.");
    EXPECT_TRUE(sheet->descriptionText()->stringValue().startsWith("Continuing will destroy 2 items."));
    EXPECT_EQ(sheet->okButton()->text(), "Erase");
    EXPECT_EQ(sheet->cancelButton()->text(), "Cancel");
    EXPECT_EQ(sheet->alternateButton()->text(), "Erase Free Space");

    QTest::mouseClick(sheet->alternateButton(), Qt::LeftButton);
    // Progress has to end within the click itself, while the handler may come later and is given
    // up to five seconds.
    EXPECT_FALSE(VLConfirmOperationController::confirmationInProgress());
    EXPECT_TRUE(runMainUntil([&] { return cancelled.has_value(); }, std::chrono::seconds(5)));
    EXPECT_EQ(panel->clickedButton(), VLConfirmOperationController::kAlternateButtonTag);
    // The alternate button is an answer of its own and does not count as cancelling.
    EXPECT_FALSE(*cancelled);
    settle();
    EXPECT_EQ(shownSheet(), nullptr);
}

TEST_F(ConfirmOverWindow, EachButtonBecomesTheControllersTagInBothForms)
{
    struct Case {
        std::string what;
        bool cancelConfirmation;
        // A pointer to the accessor lets each row name its button before any sheet exists; it is
        // applied to the sheet found inside the timer.
        QPushButton* (VLConfirmSheet::*button)() const;
        long tag;
        bool didUserCancel;
    };
    // The tags are written as numbers to pin their values. In the third row, for example, clicking
    // okButton must make runModal() return 1001 and didUserCancel() true, the reverse of the first
    // row.
    const Case cases[] = {
        {"Continue", false, &VLConfirmSheet::okButton, 1000, false},
        {"Cancel", false, &VLConfirmSheet::cancelButton, 1001, true},
        // The cancel confirmation's default button reads "Cancel" and cancels
        // the tool; the other carries on.
        {"cancel the tool", true, &VLConfirmSheet::okButton, 1001, true},
        {"carry on", true, &VLConfirmSheet::cancelButton, 1000, false},
    };
    for (const Case& c : cases) {
        auto panel = c.cancelConfirmation ? VLConfirmOperationController::cancelConfirmationForTool("TWRepair")
                                          : VLConfirmOperationController::create(true);
        ASSERT_NE(panel, nullptr) << c.what;
        QString shownTitle;
        // Queued before runModal() blocks and run by its event loop. Capturing locals by reference
        // works because runModal() returns within the same pass of the loop.
        QTimer::singleShot(0, [&] {
            VLConfirmSheet* sheet = shownSheet();
            ASSERT_NE(sheet, nullptr);
            // Copied before the click, since the sheet may be gone once the modal run has ended.
            shownTitle = sheet->titleText()->stringValue();
            (sheet->*c.button)()->click();
        });
        EXPECT_EQ(panel->runModal(), c.tag) << c.what;
        EXPECT_EQ(panel->didUserCancel(), c.didUserCancel) << c.what;
        EXPECT_EQ(shownTitle, c.cancelConfirmation ? "Cancel?" : "Warning") << c.what;
        // Clears the old sheet away, so the next case cannot pick it up through shownSheet().
        settle();
    }
}

TEST_F(ConfirmOverWindow, WithTheWindowHiddenTheSheetStandsOverTheActiveWindow)
{
    window->mainWindow()->hide();
    QWidget other;
    other.resize(800, 500);
    other.show();
    // Makes the window active from Qt's side, without depending on a window manager to give it
    // focus.
    QApplication::setActiveWindow(&other);
    auto panel = VLConfirmOperationController::create(true);
    QTimer::singleShot(0, [&] {
        auto sheets = sheetsIn(&other);
        // The search starts at the other window, so a sheet placed on the hidden main window would
        // not be counted.
        ASSERT_EQ(sheets.size(), 1u);
        sheets.front()->okButton()->click();
    });
    EXPECT_EQ(panel->runModal(), VLConfirmOperationController::kOKButtonTag);
    // Runs the sheet's leftover work while the local window still exists.
    settle();
}

TEST_F(ConfirmOverWindow, PicturesOfTheSheetOverTheWindow)
{
    auto panel = VLConfirmOperationController::create(true);
    panel->setDestructiveMessage(dir.path());
    panel->setOKButtonTitle("Erase");
    panel->beginWithCompletionHandler({});
    VLConfirmSheet* sheet = shownSheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_NE(sheet->backdrop(), nullptr);
    auto* fade = qobject_cast<QGraphicsOpacityEffect*>(sheet->backdrop()->graphicsEffect());
    // A missing effect leaves fade null and the wait fails instead of crashing. Waiting for full
    // opacity keeps a half-faded blur out of the pictures.
    EXPECT_TRUE(QTest::qWaitFor([&] { return fade && fade->opacity() >= 1.0; }, 2000)) << "the blur fades in";
    const auto written = velmora_test::saveScreenshots(*window->mainWindow(), "mainwindow", "confirm-sheet");
    EXPECT_EQ(written.size(), 4u);
    for (const auto& file : written) EXPECT_GT(std::filesystem::file_size(file), 0u) << file;
    // Every text of the panel fits its field, in both appearances.
    for (const bool dark : {false, true}) {
        velmora_test::ScopedPalette palette(dark);
        const auto cut = velmora_test::cutLabels(sheet->contentView());
        EXPECT_TRUE(cut.empty()) << velmora_test::describeCut(cut);
    }
    // Ends the confirmation inside the test, so none is open when the fixture restores the
    // previous presenter.
    sheet->cancelButton()->click();
    settle();
}

} // namespace confirm_sheet_presenter_tests
