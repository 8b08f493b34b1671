// The dialog that asks for the passphrase of an encrypted volume before it
// is mounted, and the disk model's hook that shows it.
//
//   options.passphraseFor = VLPassphraseDialog::passphraseHook([] { return mainWindow; });
//
// The hook may be called on any thread; the dialog opens on the main thread,
// window-modal over the window the parent function gives (none: an
// application-modal dialog). The answer is given exactly once: the typed
// passphrase for "Unlock", none for "Cancel", Escape, closing the dialog or
// its destruction. The field is emptied, with its undo history, as soon as
// the passphrase has been taken, and the passphrase goes to the answer as a
// diskarb::secret only: it is never logged, shown or kept. Main thread only
// (except the hook).
#pragma once

#include <QDialog>
#include <QPointer>

#include <functional>
#include <optional>

#include "media/media_provider.h"
#include "platform/diskarbitration/volume_unlock.h"

class QLabel;
class QLineEdit;
class QPushButton;

class VLPassphraseDialog : public QDialog {
public:
    using Answer = std::function<void(std::optional<diskarb::secret>)>;
    using Hook = std::function<void(const KTMediaRef&, Answer)>;

    // A dialog for the volume named volumeName (plain text) that answers
    // once through answer.
    VLPassphraseDialog(const QString& volumeName, Answer answer, QWidget* parent = nullptr);
    ~VLPassphraseDialog() override;

    QLineEdit* passphraseField() const { return field_; }
    QPushButton* unlockButton() const { return unlock_; }
    QPushButton* cancelButton() const { return cancel_; }
    QLabel* messageLabel() const { return message_; }

    // Opens a dialog for the media (its display name) that deletes itself
    // when done; answers it.
    static VLPassphraseDialog* askForMedia(const KTMediaRef& media, Answer answer, QWidget* parent);
    // The disk model's hook; parent gives the window to open over.
    static Hook passphraseHook(std::function<QWidget*()> parent = {});

    void done(int result) override;

private:
    void finish(bool accepted);

    QLabel* message_ = nullptr;
    QLineEdit* field_ = nullptr;
    QPushButton* unlock_ = nullptr;
    QPushButton* cancel_ = nullptr;
    Answer answer_;
};
