// The e-mail alert fields of the settings: they show and write the
// defaults, the password goes to the keyring only, the status line says
// why alerts are off, and the test mail's sheet tells what the server said.
#include "app/email_settings_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <filesystem>
#include <mutex>

#include "app/email_notification_controller.h"
#include "platform/qt/alert.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/tests/support/accessible_names.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "testing/files.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace {

using velmora::VLEmailNotificationController;
using velmora::VLEmailSettingsView;

// The sheets shown, each answered at once with its first button.
class SheetRecorder : public ns::AlertPresenter {
public:
    struct Shown {
        std::string message, informative;
    };
    std::vector<Shown> shown;
    long runModal(const ns::Alert& alert) override
    {
        shown.push_back({alert.messageText(), alert.informativeText()});
        return ns::kAlertFirstButtonReturn;
    }
    // Going through runModal records a sheet in the same list as a modal alert. The completion
    // runs before beginSheet returns, so a test never has to click a sheet away.
    void beginSheet(const ns::Alert& alert, QWidget*, std::function<void(long)> completion) override
    {
        const long answer = runModal(alert);
        if (completion) completion(answer);
    }
};

class EmailSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        velmora_test::testApplication();
        // The presenter is global to the process; the one replaced here is kept so that TearDown
        // can put it back.
        previous = ns::setAlertPresenter(presenter);
        VLEmailNotificationController::Environment e;
        e.defaults = defaults;
        e.hasSystemBeenIdleFor = [](double) { return true; };
        e.password = [](const ns::MailServer&) { return std::optional<std::string>("pw"); };
        e.submit = [this](const ns::MailServer&, const ns::MailMessage& m) {
            std::lock_guard lock(mutex);
            sentTo.push_back(m.to);
            if (m.to == "bad@example.org") return ns::MailResult{false, 550, "The mail server answered: 550 unknown"};
            return ns::MailResult{true, 250, {}};
        };
        // Failure reports are dropped here, as these tests judge a failed test mail by its sheet.
        e.reportFailure = [](const std::string&, const std::string&) {};
        e.hostName = "h";
        e.systemName = "s";
        e.applicationDescription = "a";
        controller = VLEmailNotificationController::create(std::move(e));
        view = std::make_unique<VLEmailSettingsView>(
            controller, defaults, [this](const ns::MailServer& s, const std::string& p, std::string*) {
                stored.emplace_back(s.host + ":" + std::to_string(s.port) + ":" + s.user, p);
                return true;
            });
        view->resize(460, 300);
        view->show();
    }
    void TearDown() override
    {
        // The view goes while the recorder is still installed, so no sheet of its own can reach
        // the presenter that is put back next.
        view.reset();
        ns::setAlertPresenter(previous);
    }

    // Enters text as a user would: selecting everything first makes the keys replace the old
    // content instead of adding to it, and Return commits the field, which is when the tests
    // expect the default to be written.
    static void type(QLineEdit* field, const QString& text)
    {
        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
    }

    // Members are initialised in the order they are declared, and defaults takes its path from
    // dir, so dir has to stay above it. It is also destroyed after the members below it, which
    // keeps the folder there while they still use it.
    velmora_test::ScratchDir dir{"email-settings"};
    std::shared_ptr<ns::UserDefaults> defaults = ns::UserDefaults::create("com.kestrunelabs.Velmora2", dir.path());
    std::shared_ptr<SheetRecorder> presenter = std::make_shared<SheetRecorder>();
    std::shared_ptr<ns::AlertPresenter> previous;
    std::shared_ptr<VLEmailNotificationController> controller;
    std::unique_ptr<VLEmailSettingsView> view;
    std::vector<std::pair<std::string, std::string>> stored;
    std::mutex mutex;
    std::vector<std::string> sentTo;
};

// Without a server the status line says alerts are off and the test
// button is disabled; entering a server, recipients and a user writes
// their defaults and turns the alerts on; choosing TLS moves the usual port.
TEST_F(EmailSettings, FieldsWriteTheirDefaultsAndTheStatusFollows)
{
    velmora_test::expectEveryControlNamed(view.get());
    EXPECT_EQ(view->statusLine()->text().toStdString(), "No mail server is set: e-mail alerts are off.");
    EXPECT_FALSE(view->testButton()->isEnabled());
    EXPECT_EQ(view->portField()->value(), 587);
    // The spaces around the host are typed on purpose: the stored default must come out trimmed.
    // With the server set, the status line moves on to the next thing that is lacking, the
    // recipients.
    type(view->serverField(), " smtp.example.org ");
    EXPECT_EQ(defaults->stringForKey("EmailServer"), "smtp.example.org");
    EXPECT_EQ(view->statusLine()->text().toStdString(), "No recipients: e-mail alerts are off.");
    // The text is split at the commas, each part is trimmed and empty parts are dropped, so the
    // two commas at the end add no recipients and the list holds exactly two.
    type(view->recipientsField(), "a@example.org, b@example.net,,");
    EXPECT_EQ(defaults->arrayForKey("EmailTo"), (ns::Array{"a@example.org", "b@example.net"}));
    EXPECT_TRUE(view->testButton()->isEnabled());
    EXPECT_EQ(view->statusLine()->text().toStdString(), "Results are mailed through smtp.example.org.");
    type(view->userField(), "me@example.org");
    EXPECT_EQ(defaults->stringForKey("EmailUser"), "me@example.org");

    view->securityField()->setCurrentIndex(1);
    // setCurrentIndex doesn't emit activated, which Qt keeps for a choice made by the user, so the
    // signal is sent by hand to make the view act on the new index.
    Q_EMIT view->securityField()->activated(1);
    EXPECT_EQ(defaults->stringForKey("EmailSecurity"), "tls");
    // No port was typed: the choice of TLS alone replaces the usual 587 with 465. The controller
    // shares these defaults, so its server below must show the same port.
    EXPECT_EQ(defaults->integerForKey("EmailPort"), 465);
    const auto server = controller->emailServer();
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->implicitTLS);
    EXPECT_EQ(server->port, 465);

    velmora_test::saveScreenshots(*view, "app", "email_settings");

    QTest::mouseClick(view->clearButton(), Qt::LeftButton);
    EXPECT_FALSE(defaults->arrayForKey("EmailTo"));
    EXPECT_TRUE(view->recipientsField()->text().isEmpty());
}

// The password goes to the keyring for the server and user entered, the
// field is emptied, and neither the defaults nor their file hold it.
TEST_F(EmailSettings, ThePasswordGoesToTheKeyringOnly)
{
    type(view->serverField(), "smtp.example.org");
    type(view->userField(), "me@example.org");
    type(view->passwordField(), "s3cret-pass");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], (std::pair<std::string, std::string>{"smtp.example.org:587:me@example.org", "s3cret-pass"}));
    EXPECT_TRUE(view->passwordField()->text().isEmpty());
    EXPECT_EQ(view->passwordField()->echoMode(), QLineEdit::Password);
    // The settings have to be on disk before the file is searched, or the check for the password
    // would look at old content or at no file.
    ASSERT_TRUE(defaults->synchronize());
    // A value that is not a string counts as empty here and passes; only a string equal to the
    // password fails.
    for (const auto& [key, value] : defaults->dictionaryRepresentation())
        EXPECT_NE(value.string().value_or(""), "s3cret-pass") << key;
    ASSERT_TRUE(std::filesystem::exists(defaults->filePath()));
    // Searching for the first part of the password also catches one stored with something cut off
    // or added at the end. The search for the host after it proves that the file was really
    // written, without which finding no password would mean nothing.
    EXPECT_EQ(velmora_test::readFile(defaults->filePath()).find("s3cret"), std::string::npos);
    EXPECT_NE(velmora_test::readFile(defaults->filePath()).find("smtp.example.org"), std::string::npos)
        << "the file holds the other settings";
}

// The test mail's sheet: "Test Email Sent" only once every recipient was
// accepted; otherwise the server's answer for the one refused.
TEST_F(EmailSettings, TheTestMailSheetTellsWhatTheServerSaid)
{
    type(view->serverField(), "smtp.example.org");
    struct Case {
        const char* recipients;
        std::string message;
        std::string informative; // part of it
    };
    const Case cases[] = {
        {"a@example.org", "Test Email Sent", "Please check your Email."},
        {"a@example.org, bad@example.org", "The Test Email Was Not Sent",
         "bad@example.org: The mail server answered: 550 unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recipients);
        // The recorder keeps its list between cases. Without this the second wait would end at
        // once and shown[0] would still be the first case's sheet.
        presenter->shown.clear();
        type(view->recipientsField(), c.recipients);
        QTest::mouseClick(view->testButton(), Qt::LeftButton);
        // The wait turns the main run loop, and its condition also handles Qt's pending events, so
        // work queued in either of them gets done.
        ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] {
            QApplication::processEvents();
            return !presenter->shown.empty();
        }));
        EXPECT_EQ(presenter->shown[0].message, c.message);
        EXPECT_NE(presenter->shown[0].informative.find(c.informative), std::string::npos)
            << presenter->shown[0].informative;
        // The button must be usable after a success and after a failure alike; the next case
        // clicks it again.
        EXPECT_TRUE(view->testButton()->isEnabled());
    }
}

} // namespace
