// The secure erase's own alerts (QMessageBox, offscreen) answered by QTest:
// the texts the user reads, the default button, and the answer that decides
// what is queued.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent_service_controller.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "tasks/task_controller.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace {

using vigilor::VLAgentServiceController;

// Calls the secure erase with a real modal alert and checks both what the alert shows and how many
// tasks are queued afterwards. The call does not return until the alert is answered, so the answer
// is armed beforehand as a timer, which fires inside the alert's own event loop, notes the texts
// and clicks. The queue never starts a task, so its length still shows the user's choice.
class QueueOnly : public VLTaskController {
public:
    void runNextTask() override {}
};

// Filled by the timer's callback through a reference, so it has to outlive the alert. An empty
// defaultButton means the box had none.
struct Seen {
    std::string text, informative, defaultButton;
    std::vector<std::string> buttons;
};

// Clicks the button of that text in the modal alert once it shows; what it showed.
void answerWhenShown(const QString& button, Seen& seen)
{
    QTimer::singleShot(50, [button, &seen] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Null when no modal widget is up yet or it is no message box; another 50 ms are then
        // waited.
        if (!box) {
            answerWhenShown(button, seen);
            return;
        }
        seen.text = box->text().toStdString();
        seen.informative = box->informativeText().toStdString();
        if (box->defaultButton()) seen.defaultButton = box->defaultButton()->text().toStdString();
        for (QAbstractButton* b : box->buttons()) {
            seen.buttons.push_back(b->text().toStdString());
            if (b->text() == button) QTest::mouseClick(b, Qt::LeftButton);
        }
    });
}

TEST(ServiceControllerAlerts, TheConfirmationIsAMessageBoxWhoseFirstButtonErases)
{
    velmora_test::ScratchDir dir("service-alerts");
    velmora_test::writeFile(dir.file("report.txt"), "x", 0644);
    struct Case {
        QString click;
        std::size_t queued;
    };
    for (const Case& c : {Case{"Cancel", 0}, Case{"Destroy File", 1}}) {
        SCOPED_TRACE(c.click.toStdString());
        VLAgentServiceController::Environment env;
        env.mountedVolumePaths = [] { return std::vector<std::string>{"/"}; };
        env.possibleSystemFile = [](const std::string&) { return false; };
        env.authorize = [] { return std::int64_t{0}; };
        // A new queue for each case, so the count starts from zero.
        env.tasks = VLTaskController::make<QueueOnly>();
        auto controller = VLAgentServiceController::create(env);
        Seen seen;
        // Has to come before the call below, which blocks while the alert is open.
        answerWhenShown(c.click, seen);
        controller->secureEraseService({dir.file("report.txt")});
        EXPECT_EQ(seen.text, "Are you sure you want to destroy the following file?");
        EXPECT_EQ(seen.informative, "report.txt\n\nThe file cannot be recovered once destroyed.");
        // The same in both cases: the default does not depend on the button clicked.
        EXPECT_EQ(seen.defaultButton, "Destroy File");
        EXPECT_EQ(seen.buttons.size(), 2u);
        EXPECT_EQ(env.tasks->tasks().size(), c.queued);
    }
}

} // namespace
