/*
 * Shows the e-mail alert settings as a form and writes them back to the defaults as the user
 * finishes each edit. load() fills the widgets once; after that save() stores the whole form and
 * refreshStatus() derives the status line and the test button from what was stored. The password
 * takes a separate path to the password store and is not written to the defaults. Whether the
 * server is usable is asked of the controller, which reads its own defaults, so the view and the
 * controller must share one defaults store for the status to follow the edits.
 */
#include "app/email_settings_view.h"

#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "app/email_notification_controller.h"
#include "platform/foundation/user_defaults.h"
#include "platform/net/mail_password.h"
#include "platform/qt/alert.h"
#include "tasks/task_text.h"

namespace velmora {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Skips entries that are not text, as the controller does when it mails a result, so the form
// shows the recipients that would be used.
std::vector<std::string> recipientsOf(const ns::UserDefaults& defaults)
{
    std::vector<std::string> out;
    if (auto list = defaults.arrayForKey(kVLEmailToKey))
        for (const auto& v : *list)
            if (auto text = v.string()) out.push_back(*text);
    return out;
}

} // namespace

// Null arguments select the shared controller, the standard defaults and the system keyring;
// showWindow() relies on this, while a caller with its own controller should pass that
// controller's defaults too.
VLEmailSettingsView::VLEmailSettingsView(std::shared_ptr<VLEmailNotificationController> controller,
                                         std::shared_ptr<ns::UserDefaults> defaults, PasswordStore store,
                                         QWidget* parent)
    : QWidget(parent), controller_(std::move(controller)),
      defaults_(defaults ? std::move(defaults) : ns::UserDefaults::standardUserDefaults()), store_(std::move(store))
{
    if (!store_)
        store_ = [](const ns::MailServer& s, const std::string& p, std::string* why) {
            return ns::storeMailPassword(s, p, why);
        };
    setObjectName("emailSettings");
    setAccessibleName(q(VLLocalized("E-mail Alerts")));
    auto* form = new QFormLayout;
    // Adds one labelled row and returns the widget with its own type, so the members can be
    // assigned directly. Rows appear in the order of the calls.
    const auto field = [&](auto* widget, const char* name, const char* label) {
        widget->setObjectName(name);
        widget->setAccessibleName(q(VLLocalized(label)));
        form->addRow(q(VLLocalized(label)) + ":", widget);
        return widget;
    };
    recipients_ = field(new QLineEdit, "emailTo", "Send results to");
    recipients_->setPlaceholderText(q(VLLocalized("name@example.org, other@example.org")));
    server_ = field(new QLineEdit, "emailServer", "Mail server");
    server_->setPlaceholderText(q(VLLocalized("smtp.example.org")));
    port_ = field(new QSpinBox, "emailPort", "Port");
    port_->setRange(1, 65535);
    security_ = field(new QComboBox, "emailSecurity", "Security");
    // The order matters: load() and the handler for a changed security use index 0 for STARTTLS
    // and 1 for TLS. The item data carries the value to be stored, independent of the translated
    // label.
    security_->addItem(q(VLLocalized("STARTTLS")), QString(kVLEmailSecuritySTARTTLS));
    security_->addItem(q(VLLocalized("TLS")), QString(kVLEmailSecurityTLS));
    user_ = field(new QLineEdit, "emailUser", "User name");
    password_ = field(new QLineEdit, "emailPassword", "Password");
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText(q(VLLocalized("Kept in the keyring")));

    status_ = new QLabel;
    status_->setObjectName("emailStatus");
    status_->setWordWrap(true);
    test_ = new QPushButton(q(VLLocalized("Send Test Email")));
    test_->setObjectName("sendTestEmail");
    test_->setAccessibleName(test_->text());
    clear_ = new QPushButton(q(VLLocalized("Clear")));
    clear_->setObjectName("clearEmail");
    clear_->setAccessibleName(q(VLLocalized("Clear the recipients")));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(clear_);
    buttons->addWidget(test_);
    auto* layout = new QVBoxLayout(this);
    // The form's widgets had no parent until now; adding the form to the view's own layout makes
    // them children of the view, which then owns them.
    layout->addLayout(form);
    layout->addWidget(status_);
    layout->addLayout(buttons);

    load();
    // These signals come from the user's editing and not from setText() or setValue(), so load()
    // does not write the settings back.
    for (QLineEdit* edit : {recipients_, server_, user_})
        connect(edit, &QLineEdit::editingFinished, this, [this] { save(); });
    connect(port_, &QSpinBox::editingFinished, this, [this] { save(); });
    connect(security_, &QComboBox::activated, this, [this](int index) {
        // The usual port goes with the security, unless the user set another.
        const int port = port_->value();
        // Switching to TLS moves kMailSubmissionPort to kMailImplicitTLSPort and switching back
        // reverses it, while a port such as 2525 stays. Setting the value here does not emit
        // editingFinished, hence the explicit save().
        if (index == 1 && port == ns::kMailSubmissionPort) port_->setValue(ns::kMailImplicitTLSPort);
        if (index == 0 && port == ns::kMailImplicitTLSPort) port_->setValue(ns::kMailSubmissionPort);
        save();
    });
    connect(password_, &QLineEdit::editingFinished, this, [this] { savePassword(); });
    connect(test_, &QPushButton::clicked, this, [this] { sendTest(); });
    // Removes the recipients alone; the server settings and the stored password remain. The status
    // has to be refreshed by hand because clear() does not lead to save().
    connect(clear_, &QPushButton::clicked, this, [this] {
        defaults_->removeObjectForKey(kVLEmailToKey);
        recipients_->clear();
        refreshStatus();
    });
}

// Without a controller of its own the view uses the shared one, creating it if this is its first
// use.
VLEmailNotificationController& VLEmailSettingsView::controller() const
{
    return controller_ ? *controller_ : VLEmailNotificationController::emailNotificationController();
}

void VLEmailSettingsView::load()
{
    QStringList list;
    for (const auto& r : recipientsOf(*defaults_)) list << q(r);
    recipients_->setText(list.join(", "));
    server_->setText(q(defaults_->stringForKey(kVLEmailServerKey).value_or("")));
    user_->setText(q(defaults_->stringForKey(kVLEmailUserKey).value_or("")));
    // Takes the security from the controller where possible, so a setting inferred from the port
    // is shown as it will be used: no stored security with kMailImplicitTLSPort selects TLS.
    // Without a usable server the stored text alone decides.
    const auto server = controller().emailServer();
    const std::int64_t port = defaults_->integerForKey(kVLEmailPortKey, 0);
    const bool tls = server ? server->implicitTLS
                            : defaults_->stringForKey(kVLEmailSecurityKey).value_or("") == kVLEmailSecurityTLS;
    security_->setCurrentIndex(tls ? 1 : 0);
    // The stored port is checked against the same range as the spin box; otherwise the usual port
    // of the selected security is shown.
    port_->setValue(port > 0 && port <= 65535 ? static_cast<int>(port)
                                              : (tls ? ns::kMailImplicitTLSPort : ns::kMailSubmissionPort));
    refreshStatus();
}

// Writes every setting except the password, whichever field was edited. Port and security become
// explicit values with the first save, so the controller no longer infers the security from the
// port.
void VLEmailSettingsView::save()
{
    ns::Array recipients;
    // "ann, , bob" splits into three parts, and the blank one is dropped after trimming. Addresses
    // are not checked here; a malformed one fails when a mail is sent.
    for (const QString& part : recipients_->text().split(',', Qt::SkipEmptyParts)) {
        const QString address = part.trimmed();
        if (!address.isEmpty()) recipients.push_back(address.toStdString());
    }
    defaults_->setObject(kVLEmailToKey, recipients);
    defaults_->setObject(kVLEmailServerKey, server_->text().trimmed().toStdString());
    defaults_->setObject(kVLEmailPortKey, static_cast<std::int64_t>(port_->value()));
    defaults_->setObject(kVLEmailSecurityKey, security_->currentData().toString().toStdString());
    defaults_->setObject(kVLEmailUserKey, user_->text().trimmed().toStdString());
    refreshStatus();
}

// The password is stored for the server and user the controller reports, so the form is saved
// first; otherwise it could be filed under the previous server.
void VLEmailSettingsView::savePassword()
{
    if (password_->text().isEmpty()) return;
    save();
    std::string why;
    auto server = controller().emailServer(&why);
    std::string password = password_->text().toStdString();
    // Emptying the field also makes a second editingFinished harmless, such as the loss of focus
    // after Return: the check at the top then ends the method.
    password_->clear();
    // Without a server the store is not called and why already holds the reason. A refusal without
    // a reason gets a general text. The alert depends on why alone, so a store function must leave
    // it empty on success.
    if (server && !store_(*server, password, &why) && why.empty()) why = VLLocalized("The keyring refused it.");
    std::fill(password.begin(), password.end(), '\0');
    if (!why.empty()) {
        auto alert = ns::alertWithStyle(ns::AlertStyle::Warning, VLLocalized("The password could not be kept"), why,
                                        {VLLocalized("OK")});
        // The callback holds the alert so that it lives until the user answers.
        alert->beginSheetModalForWindow(window(), [alert](long) {});
    }
}

// Reads the recipients from the defaults and not from the field, so edits must be saved before
// this is called. The test button needs both a usable server and at least one recipient.
void VLEmailSettingsView::refreshStatus()
{
    std::string why;
    const auto server = controller().emailServer(&why);
    if (!server) {
        status_->setText(q(why));
        test_->setEnabled(false);
        return;
    }
    const bool anyone = !recipientsOf(*defaults_).empty();
    test_->setEnabled(anyone);
    status_->setText(anyone ? q(VLLocalized("Results are mailed through ") + server->host + ".")
                            : q(VLLocalized("No recipients: e-mail alerts are off.")));
}

// Saves first because the test reads its recipients and server from the defaults. The button stays
// disabled until the outcomes arrive, which prevents a second test meanwhile; the guarded pointer
// covers a view closed in between.
void VLEmailSettingsView::sendTest()
{
    save();
    test_->setEnabled(false);
    QPointer<VLEmailSettingsView> self(this);
    sendTestEmail(controller(), *defaults_, window(), [self] {
        if (self) self->test_->setEnabled(true);
    });
}

// Needs no view, just a controller and defaults. A null window is allowed and gives an alert
// without a parent.
void VLEmailSettingsView::sendTestEmail(VLEmailNotificationController& controller, const ns::UserDefaults& defaults,
                                        QWidget* window, std::function<void()> done)
{
    QPointer<QWidget> sheetWindow(window);
    // A guarded pointer is null both when no window was given and when the window has been
    // destroyed; this flag tells the two apart.
    const bool hadWindow = window != nullptr;
    controller.sendTestEmailTo(recipientsOf(defaults), [sheetWindow, hadWindow, done = std::move(done)](
                                                           const std::vector<VLMailOutcome>& outcomes) {
        // Runs before the window check so that the caller is told even when there is nowhere left
        // to show the alert.
        if (done) done();
        // The window went while the server answered: nowhere to tell.
        if (hadWindow && !sheetWindow) return;
        std::string failures;
        // Collects one line for each failed recipient, address and reason, so a partly failed test
        // names just the recipients that were not reached.
        for (const auto& o : outcomes)
            if (!o.result.sent) failures += (failures.empty() ? "" : "\n") + o.address + ": " + o.result.detail;
        std::shared_ptr<ns::Alert> alert;
        if (failures.empty())
            alert = ns::alertWithStyle(ns::AlertStyle::Informational, VLLocalized("Test Email Sent"),
                                       VLLocalized("Please check your Email. If the message does not arrive "
                                                   "shortly, please verify the address you entered is correct."),
                                       {VLLocalized("OK")});
        else
            alert = ns::alertWithStyle(ns::AlertStyle::Warning, VLLocalized("The Test Email Was Not Sent"), failures,
                                       {VLLocalized("OK")});
        alert->beginSheetModalForWindow(sheetWindow.data(), [alert](long) {});
    });
}

// Keeps a single dialog. Closing deletes it and resets the guarded pointer, so the next call
// builds a new one that loads the current settings. While it is open, a further call brings it to
// the front and ignores parent.
void VLEmailSettingsView::showWindow(QWidget* parent)
{
    static QPointer<QDialog> dialog;
    if (!dialog) {
        dialog = new QDialog(parent);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowTitle(QString::fromStdString(VLLocalized("E-mail Alerts")));
        auto* layout = new QVBoxLayout(dialog);
        layout->addWidget(new VLEmailSettingsView(nullptr, nullptr, nullptr, dialog));
    }
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

} // namespace velmora
