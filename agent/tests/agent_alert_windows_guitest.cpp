// The agent's alert windows as the user gets them (offscreen QMessageBox
// windows of the UI kit): a drive error's window with its more information,
// its first button opening the main application at the tool, and a mock
// message's window while alerts are off.
#include "agent/agent_alert_notification_controller.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>

#include <optional>
#include <string>
#include <vector>

#include "agent/tests/agent_task_message_support.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/desktop_services.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "testing/scratch_dir.h"
#include "uikit/alert.h"

namespace {

// Null when no window or more than one is open, or when it is not a message box, so asserting the
// result also proves that exactly one alert is up.
QMessageBox* onlyAlertWindow()
{
    const auto windows = KTAlert::openAlertWindows();
    if (windows.size() != 1) return nullptr;
    return qobject_cast<QMessageBox*>(windows[0]);
}

// Compares the whole label, case included, and gives null when no button has it.
QAbstractButton* buttonOf(QMessageBox* box, const char* title)
{
    for (auto* b : box->buttons())
        if (b->text() == QLatin1String(title)) return b;
    return nullptr;
}

class AgentAlertWindows : public ::testing::Test {
protected:
    void SetUp() override
    {
        velmora_test::testApplication();
        // Both setters return what was installed before; TearDown puts it back, so tests in the
        // same process do not see this fixture's changes.
        previous_ = ns::setAlertPresenter(nullptr);
        previousAttention_ = ns::setAttentionRequester([](QWidget*, bool) {});
        // Clears the screen of windows that earlier tests left visible.
        for (QWidget* w : QApplication::topLevelWidgets()) w->hide();
        defaults_ = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", dir_.path());
        // presentAlert stays unset, unlike in a test with a recorder, so the controller shows its
        // alerts as real windows.
        vigilor::VLAgentAlertNotificationController::Environment env;
        env.defaults = defaults_;
        env.launch = [this](const std::optional<ns::Dict>& s) { launched_.push_back(s); };
        controller_ = std::make_unique<vigilor::VLAgentAlertNotificationController>(env);
    }
    void TearDown() override
    {
        // A failed ASSERT leaves the test before its window is answered, so what is still open is
        // hidden here.
        for (QWidget* w : KTAlert::openAlertWindows()) w->hide();
        ns::setAttentionRequester(previousAttention_);
        ns::setAlertPresenter(previous_);
        QApplication::processEvents();
    }

    velmora_test::ScratchDir dir_{"agent-alert-windows"};
    std::shared_ptr<ns::UserDefaults> defaults_;
    std::unique_ptr<vigilor::VLAgentAlertNotificationController> controller_;
    std::vector<std::optional<ns::Dict>> launched_;
    std::shared_ptr<ns::AlertPresenter> previous_;
    ns::AttentionRequester previousAttention_;
};

TEST_F(AgentAlertWindows, ADriveErrorOpensTheToolFromItsWindow)
{
    auto task = VLTask::create<agent_test::MessageTask>(agent_test::drive("sdw"));
    task->postMessage("The drive sdw reported 12 bad blocks.", 4,
                      ns::Dict{{"VLTaskMessageMoreInformation", "Copy your files to another drive soon."}});
    // The window is looked for only after a pass through the event queue, which lets a deferred
    // show take effect.
    QApplication::processEvents();
    QMessageBox* box = onlyAlertWindow();
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->text().toStdString(), "Vigilor Drive Integrity Warning");
    EXPECT_EQ(box->informativeText().toStdString(), "The drive sdw reported 12 bad blocks.");
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    velmora_test::saveScreenshots(*box, "agent", "drive-error-alert");
    QAbstractButton* open = buttonOf(box, "Open Velmora");
    ASSERT_TRUE(open);
    ASSERT_TRUE(buttonOf(box, "Cancel"));
    // The click stands for the user's choice; events are processed before the checks because the
    // answer may arrive through the queue.
    open->click();
    QApplication::processEvents();
    ASSERT_EQ(launched_.size(), 1u);
    ASSERT_TRUE(launched_[0]);
    EXPECT_EQ(launched_[0]->string("dev"), "sdw");
    EXPECT_TRUE(KTAlert::openAlertWindows().empty());
}

TEST_F(AgentAlertWindows, AMockWarningShowsWithAlertsOff)
{
    defaults_->setObject("monitorAlertNotifications", false);
    auto task = VLTask::create<agent_test::MessageTask>(agent_test::drive("sdw"));
    // With alerts off a real warning gets no form, while the mock of the same level below gets a
    // window.
    task->postMessage("A real warning.", 3);
    QApplication::processEvents();
    EXPECT_TRUE(KTAlert::openAlertWindows().empty());
    task->mockLevel_ = 3;
    task->mockError();
    QApplication::processEvents();
    QMessageBox* box = onlyAlertWindow();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text().toStdString(), "Vigilor Physical Check");
    // The icon follows the level: 3 is informational, where the level 4 error above is critical.
    EXPECT_EQ(box->icon(), QMessageBox::Information);
    buttonOf(box, "Cancel")->click();
    QApplication::processEvents();
    EXPECT_TRUE(launched_.empty());
}

} // namespace
