// The test-errors window (offscreen): its lists, each run posting the
// test's made-up message, which the alert controller shows even with
// alerts off; the missing-class alerts, the beep without a drive, and the
// drive list following media as they come and go.
#include "agent/mock_errors_controller.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QPushButton>

#include <string>
#include <vector>

#include "agent/agent_alert_notification_controller.h"
#include "agent/tests/agent_task_message_support.h"
#include "media/media_notifications.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/tests/support/accessible_names.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "testing/scratch_dir.h"

namespace {

using vigilor::VLMockErrorsController;

// The tests menu keeps such an identifier as each row's data. select() finds a row by it, so the
// tests depend on neither the row's label nor its position.
constexpr char kMockPhysicalCheck[] = "09CF171A-391F-4DDD-BAA5-1E35737A3D1E";
constexpr char kMockConsistencyCheck[] = "60501E6C-7FDF-4389-9C66-7A0D6E92D07D";
constexpr char kMockDriveHealth[] = "9EBB4935-A1E4-4288-9718-878C29B13385";

// The classes the window finds: one with a made-up problem (level 4), one
// without any; every other class is missing.
std::optional<VLTaskClass> mockTestClass(const std::string& name)
{
    // The level is set inside the factory, so each run gets a fresh task that already carries its
    // problem. Level 4 is what ARunShowsTheMadeUpAlertEvenWithAlertsOff sees as a Critical alert.
    if (name == "VLAgentScanTask")
        return VLTaskClass{name, "Physical Check", "", [](const std::shared_ptr<KTMedia>& m) {
                               auto t = VLTask::create<agent_test::MessageTask>(m);
                               t->mockLevel_ = 4;
                               return std::static_pointer_cast<VLTask>(t);
                           }};
    // The task is found but keeps its default mockLevel_, so a run ends in the "MISSING CLASS
    // MOCK" message instead of an alert.
    if (name == "VLAgentVerifyTask")
        return VLTaskClass{name, "Consistency Check", "", [](const std::shared_ptr<KTMedia>& m) {
                               auto t = VLTask::create<agent_test::MessageTask>(m);
                               t->className_ = "VLAgentVerifyTask";
                               return std::static_pointer_cast<VLTask>(t);
                           }};
    // Drive Health Monitor takes this way and gives the "MISSING CLASS" message.
    return std::nullopt;
}

// Two separate records tell the outcomes apart: shown_ gets what the alert controller presents,
// modal_ gets what the window says itself through its environment. Each test fills media_ first
// and then builds its window from env_.
class MockErrorsWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt needs its application object before any widget is built.
        velmora_test::testApplication();
        defaults_ = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", dir_.path());
        defaults_->setObject("monitorAlertNotifications", false);
        vigilor::VLAgentAlertNotificationController::Environment alerts;
        alerts.defaults = defaults_;
        // Only the alert is kept. The generic lambda takes the remaining arguments, whatever they
        // are, and drops them.
        alerts.presentAlert = [this](const std::shared_ptr<ns::Alert>& a, auto&&...) { shown_.push_back(a); };
        // No test calls this controller, but it must be alive during a run: without it the posted
        // message would not reach shown_.
        alerts_ = std::make_unique<vigilor::VLAgentAlertNotificationController>(alerts);
        // The list is read anew at each call, so a test can change media_ after the window is
        // built.
        env_.media = [this] { return media_; };
        env_.alert = [this](const std::string& m, const std::string& t) { modal_.push_back(m + "|" + t); };
        env_.beep = [this] { ++beeps_; };
        env_.taskClass = mockTestClass;
    }

    void select(VLMockErrorsController& w, const char* tool)
    {
        // findData gives -1 for an unknown identifier. The assertion then leaves only this helper,
        // and the calling test goes on.
        const int index = w.testsMenu()->findData(QString(tool));
        ASSERT_GE(index, 0);
        w.testsMenu()->setCurrentIndex(index);
    }

    // Declared before defaults_, so the directory is destroyed after the defaults that were
    // created in it.
    velmora_test::ScratchDir dir_{"mock-errors"};
    std::shared_ptr<ns::UserDefaults> defaults_;
    std::unique_ptr<vigilor::VLAgentAlertNotificationController> alerts_;
    VLMockErrorsController::Environment env_;
    std::vector<std::shared_ptr<KTMedia>> media_;
    std::vector<std::shared_ptr<ns::Alert>> shown_;
    std::vector<std::string> modal_;
    int beeps_ = 0;
};

TEST_F(MockErrorsWindow, TheTestsInOrderWithTheirNames)
{
    VLMockErrorsController window(env_);
    const std::vector<std::string> expected = {"Malware Scan",      "Free Space Monitor",  "Defragment",
                                               "Consistency Check", "Physical Check",      "Drive Health Monitor",
                                               "Preference Files Check"};
    ASSERT_EQ(window.testsMenu()->count(), 7);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(window.testsMenu()->itemText(i).toStdString(), expected[static_cast<std::size_t>(i)]) << i;
    // Row 4, counted from 0, is the fifth name, "Physical Check"; this ties a label to its
    // identifier.
    EXPECT_EQ(window.testsMenu()->itemData(4).toString().toStdString(), kMockPhysicalCheck);
    window.show();
    velmora_test::expectEveryControlNamed(&window);
}

// A run posts the made-up error: an alert window although alerts are off.
TEST_F(MockErrorsWindow, ARunShowsTheMadeUpAlertEvenWithAlertsOff)
{
    media_ = {agent_test::drive("sdb"), agent_test::drive("sdc", false), agent_test::drive("sda")};
    VLMockErrorsController window(env_);
    window.resize(420, 140);
    velmora_test::saveScreenshots(window, "agent", "test-errors");
    ASSERT_EQ(window.drives()->count(), 2) << "the drive without a file system is not offered";
    select(window, kMockPhysicalCheck);
    window.runButton()->click();
    // No event loop turn lies between the click and these checks, so the whole run, alert
    // included, must be over when click() returns.
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0]->informativeText(), "A made-up problem.");
    EXPECT_EQ(shown_[0]->alertStyle(), ns::AlertStyle::Critical);
    EXPECT_TRUE(modal_.empty());
    EXPECT_TRUE(window.runButton()->isEnabled());
    EXPECT_EQ(beeps_, 0);
}

TEST_F(MockErrorsWindow, MissingClassesAndMocksAreSaidAndNoDriveBeeps)
{
    media_ = {agent_test::drive("sdb")};
    VLMockErrorsController window(env_);
    select(window, kMockConsistencyCheck);
    window.runButton()->click();
    select(window, kMockDriveHealth);
    window.runButton()->click();
    EXPECT_EQ(modal_, (std::vector<std::string>{
                          "MISSING CLASS MOCK|Consistency Check task does not support mocking.",
                          "MISSING CLASS|Drive Health Monitor class name is not wrong or obsolete."}));
    EXPECT_TRUE(shown_.empty());

    // Changing media_ posts no notification, so the window has to be told to read the drives
    // again.
    media_.clear();
    window.updateDriveList();
    select(window, kMockPhysicalCheck);
    window.runButton()->click();
    // The count covers all three runs of this test, so the two with a missing class or mock did
    // not beep.
    EXPECT_EQ(beeps_, 1);
    EXPECT_TRUE(shown_.empty());
}

// A drive appearing rebuilds the list, whose selection returns to the top.
TEST_F(MockErrorsWindow, TheDriveListFollowsTheMedia)
{
    media_ = {agent_test::drive("sdb"), agent_test::drive("sdc")};
    VLMockErrorsController window(env_);
    // Moves the selection off the first row, so that finding it at 0 later shows a real change.
    window.drives()->setCurrentIndex(1);
    // The drive joins media_ before the notification goes out, because the rebuilt list is read
    // from there.
    media_.push_back(agent_test::drive("sdd"));
    ns::NotificationCenter::defaultCenter().post(ns::Notification(kKTMediaNotificationAppeared, media_.back()));
    QApplication::processEvents();
    EXPECT_EQ(window.drives()->count(), 3);
    EXPECT_EQ(window.drives()->currentIndex(), 0);
    media_.erase(media_.begin());
    ns::NotificationCenter::defaultCenter().post(ns::Notification(kKTMediaNotificationDisappeared, media_.front()));
    QApplication::processEvents();
    // Of the three drives the first was erased, which leaves two.
    EXPECT_EQ(window.drives()->count(), 2);
}

} // namespace
