// KTSupportInfo: the support window, where the user prepares a support
// log, sees every item it holds with its size, and then sends or saves it.
//
//   auto info = KTSupportInfo::create();
//   info->supportLog()->setHandler(...);   // the application's own items
//   info->setCompletionHandler([](int phase) { ... });
//   info->showWindow();
//
// The steps: the e-mail address and the choices (screenshots of the
// program's windows, the whole journal, the full system profile, the
// drives' identifiers; all off until ticked) → "Prepare" collects the archive and lists its table of
// contents with sizes → "Send" (only when this build has an upload
// address) or "Save…". A failed send says "An error occurred while
// sending." and offers the save panel: the archive is first set aside in
// its folder as "<pid>-<name>", moved where the user saves it, or removed
// when the user cancels; then the window closes. The completion handler
// gets 3 after a send and 4 after a failed one.
#pragma once

#include "uikit/support/support_log.h"

#include <QDialog>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;

class KTSupportInfo : public std::enable_shared_from_this<KTSupportInfo> {
public:
    static std::shared_ptr<KTSupportInfo> create();
    ~KTSupportInfo();

    const std::shared_ptr<KTSupportLog>& supportLog() const { return supportLog_; }
    void setCompletionHandler(std::function<void(int phase)> handler) { completionHandler_ = std::move(handler); }

    // Enables the controls, clears the status, shows the window.
    void showWindow();
    // 0 closes; 1 prepares, 2 sends, 3 saves.
    void buttonAction(int tag);
    void enableUI(bool enabled);

    // What was prepared: the archive and its table of contents; nothing
    // before "Prepare" or after the archive has gone.
    const std::optional<KTSupportLogArchive>& preparedArchive() const { return prepared_; }

    QDialog* window();
    QLineEdit* textField();
    QCheckBox* includeScreenshot();
    QCheckBox* includeFullSystemLog();
    QCheckBox* includeFullSystemProfile();
    QCheckBox* includeDriveIdentifiers();
    QTreeWidget* itemList();
    QLabel* statusField();
    QProgressBar* progressBar();
    QPushButton* cancelButton();
    QPushButton* prepareButton();
    QPushButton* sendButton(); // null when this build sends nowhere
    QPushButton* saveButton();

private:
    KTSupportInfo();
    void buildWindow();
    void prepare();
    void send();
    void save();
    void finish(int phase);
    void offerToSave(const ns::Error& error, const std::string& archivePath);
    void discardPrepared();
    void showStatus(const std::optional<std::string>& status);

    std::shared_ptr<KTSupportLog> supportLog_;
    std::function<void(int)> completionHandler_;
    std::optional<KTSupportLogArchive> prepared_;
    ns::Dict post_;
    KTSupportLogCompletion end_; // ends the prepared archive

    QPointer<QDialog> window_;
    QLineEdit* email_ = nullptr;
    QCheckBox* screenshots_ = nullptr;
    QCheckBox* fullLog_ = nullptr;
    QCheckBox* fullProfile_ = nullptr;
    QCheckBox* identifiers_ = nullptr;
    QTreeWidget* items_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* notice_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* prepare_ = nullptr;
    QPushButton* send_ = nullptr;
    QPushButton* save_ = nullptr;
};
