// VLEmailSettingsView: the e-mail alert fields of the settings — the
// recipients ("EmailTo", addresses separated by commas), the user's mail
// server, its port and security, the user name and the password (written
// to the Secret Service, never shown again nor kept in the defaults), a
// line that says whether alerts are on and why not, "Send Test Email" and
// "Clear".
//
//   auto* view = new velmora::VLEmailSettingsView(controller, defaults);
//   layout->addWidget(view);
//
// Every field writes its default when it is edited. The test mail's sheet
// says it was sent only once the server accepted it for every recipient;
// otherwise it shows the server's answer. Main thread only.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "platform/net/mail_submission.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace ns {
class UserDefaults;
}

namespace velmora {

class VLEmailNotificationController;

class VLEmailSettingsView : public QWidget {
public:
    // Stores a password for a server; false with why when it cannot.
    using PasswordStore = std::function<bool(const ns::MailServer&, const std::string& password, std::string* why)>;

    // controller: whose test mail and server rules the view uses (null:
    // the shared controller); defaults: what the fields edit (null: the
    // standard user defaults); store: default the Secret Service.
    VLEmailSettingsView(std::shared_ptr<VLEmailNotificationController> controller,
                        std::shared_ptr<ns::UserDefaults> defaults, PasswordStore store = nullptr,
                        QWidget* parent = nullptr);

    // The fields, for tests and accessibility.
    QLineEdit* recipientsField() const { return recipients_; }
    QLineEdit* serverField() const { return server_; }
    QSpinBox* portField() const { return port_; }
    QComboBox* securityField() const { return security_; }
    QLineEdit* userField() const { return user_; }
    QLineEdit* passwordField() const { return password_; }
    QLabel* statusLine() const { return status_; }
    QPushButton* testButton() const { return test_; }
    QPushButton* clearButton() const { return clear_; }

    // Shows the fields in a dialog of their own (the application's one
    // window for them).
    static void showWindow(QWidget* parent);
    // Sends the test mail to the recipients saved in defaults; once the
    // server has answered for each, a sheet on window says it was sent or
    // shows what the server said, and done runs.
    static void sendTestEmail(VLEmailNotificationController& controller, const ns::UserDefaults& defaults,
                              QWidget* window, std::function<void()> done = {});

private:
    VLEmailNotificationController& controller() const;
    void load();
    void save();
    void savePassword();
    void refreshStatus();
    void sendTest();

    std::shared_ptr<VLEmailNotificationController> controller_;
    std::shared_ptr<ns::UserDefaults> defaults_;
    PasswordStore store_;
    QLineEdit* recipients_ = nullptr;
    QLineEdit* server_ = nullptr;
    QSpinBox* port_ = nullptr;
    QComboBox* security_ = nullptr;
    QLineEdit* user_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* test_ = nullptr;
    QPushButton* clear_ = nullptr;
};

} // namespace velmora
