/*
 * Asks for a volume's passphrase and hands the result to a callback once. The constructor builds
 * the widgets and wires the buttons to accept and reject; every ending then passes through
 * finish(), from done() or from the destructor. A callback still held in answer_ means that no
 * answer has been given yet. passphraseHook() carries a request from the calling thread to the
 * main queue, where askForMedia() opens the dialog.
 */
#include "app/mainwindow/passphrase_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "media/media.h"
#include "platform/foundation/main_queue.h"
#include "app/presentation/presentation_text.h"
#include "tasks/task_text.h"
#include "trace/app_log.h"

VLPassphraseDialog::VLPassphraseDialog(const QString& volumeName, Answer answer, QWidget* parent)
    : QDialog(parent), answer_(std::move(answer))
{
    setObjectName(QStringLiteral("passphraseDialog"));
    setWindowTitle(VLLocalizedQString("Unlock Volume"));
    setAccessibleName(VLLocalizedQString("Unlock Volume"));
    auto* layout = new QVBoxLayout(this);
    message_ = new QLabel(this);
    message_->setTextFormat(Qt::PlainText); // a disk's name is never markup
    message_->setWordWrap(true);
    message_->setText(QString::fromStdString(
        VLFormat(VLLocalized("Enter the passphrase to unlock the volume “%@”."), {volumeName.toStdString()})));
    message_->setAccessibleName(VLLocalizedQString("Message"));
    layout->addWidget(message_);

    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("passphraseField"));
    field_->setEchoMode(QLineEdit::Password);
    field_->setAccessibleName(VLLocalizedQString("Passphrase"));
    field_->setPlaceholderText(VLLocalizedQString("Passphrase"));
    field_->setMinimumWidth(280);
    layout->addWidget(field_);

    auto* buttons = new QDialogButtonBox(this);
    unlock_ = buttons->addButton(VLLocalizedQString("Unlock"), QDialogButtonBox::AcceptRole);
    cancel_ = buttons->addButton(VLLocalizedQString("Cancel"), QDialogButtonBox::RejectRole);
    unlock_->setAccessibleName(VLLocalizedQString("Unlock"));
    cancel_->setAccessibleName(VLLocalizedQString("Cancel"));
    // Return in the field presses Unlock.
    unlock_->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    VLLog(15, "Asking for the passphrase of %s", volumeName.toUtf8().constData());
}

VLPassphraseDialog::~VLPassphraseDialog()
{
    // Covers a dialog destroyed without done(), for instance along with its parent. The field can
    // still be reached here, because Qt deletes child widgets in the base destructor, after this
    // body.
    finish(false);
}

void VLPassphraseDialog::done(int result)
{
    // Accept, reject, Escape and closing the window all arrive here. The answer goes out before
    // QDialog::done() hides the dialog and emits its signals.
    finish(result == QDialog::Accepted);
    QDialog::done(result);
}

void VLPassphraseDialog::finish(bool accepted)
{
    if (!answer_) return;
    // The member is emptied before the callback runs, so a second call, including one made from
    // inside the callback, returns at the check above. The explicit null is needed because a
    // moved-from std::function has an unspecified value.
    Answer answer = std::move(answer_);
    answer_ = nullptr;
    std::optional<diskarb::secret> passphrase;
    // Unlock with nothing typed still gives an engaged optional holding an empty secret; only a
    // cancelled dialog gives nullopt.
    if (accepted && field_) {
        QByteArray bytes = field_->text().toUtf8();
        passphrase.emplace(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        // Overwrites the UTF-8 bytes before their buffer is released.
        bytes.fill('\0');
    }
    // setText empties the field's undo history as well.
    if (field_) field_->setText(QString());
    VLLog(15, "Passphrase dialog %s", passphrase ? "answered" : "cancelled");
    answer(std::move(passphrase));
}

VLPassphraseDialog* VLPassphraseDialog::askForMedia(const KTMediaRef& media, Answer answer, QWidget* parent)
{
    const QString name = media ? QString::fromStdString(media->displayName()) : QString();
    auto* dialog = new VLPassphraseDialog(name, std::move(answer), parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (parent) dialog->setWindowModality(Qt::WindowModal);
    else dialog->setWindowModality(Qt::ApplicationModal);
    // Returns at once without waiting for the user; the result comes only through the answer.
    dialog->open();
    return dialog;
}

VLPassphraseDialog::Hook VLPassphraseDialog::passphraseHook(std::function<QWidget*()> parent)
{
    return [parent](const KTMediaRef& media, Answer answer) {
        ns::mainQueue().async([parent, media, answer = std::move(answer)]() mutable {
            // The parent function is called here, on the main queue, so it gives the window
            // current when the dialog opens and not when the hook was called.
            askForMedia(media, std::move(answer), parent ? parent() : nullptr);
        });
    };
}
