/*
 * Runs the window in which a user prepares a support log, looks through its items, then sends or
 * saves it. Preparing copies the choices into the support log object and starts collecting; a
 * callback hands back the archive, the post dictionary and a completion, which together form the
 * prepared state. Sending passes the completion on to the upload, while saving, cancelling and
 * destruction end it with ECANCELED. enableUI() reads the prepared state, so that state has to
 * change before the call. Callbacks hold the object weakly, as it may be gone when they run.
 */
#include "uikit/support/support_info.h"

#include "base/byte_values.h"
#include "base/string_extensions.h"
#include "base/utilities.h"
#include "platform/foundation/bundle.h"
#include "platform/qt/file_chooser.h"
#include "uikit/support/support_archive_saving.h"
#include "uikit/support/support_utils.h"
#include "uikit/support/support_window_parts.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace {

std::string byteText(std::uint64_t bytes)
{
    return KTNumberByteValue::humanReadableStringFromByteCount(bytes).str();
}

} // namespace

std::shared_ptr<KTSupportInfo> KTSupportInfo::create()
{
    // A shared_ptr has to own the object: the callbacks rely on weak_from_this(), which gives an
    // empty pointer otherwise.
    return std::shared_ptr<KTSupportInfo>(new KTSupportInfo());
}

KTSupportInfo::KTSupportInfo() : supportLog_(KTSupportLog::create()) {}

KTSupportInfo::~KTSupportInfo()
{
    // Ends a completion still waiting. Weak pointers to this object no longer lock during
    // destruction, so callbacks set off here that go through one do nothing.
    discardPrepared();
    if (window_)
        delete window_.data();
}

QDialog* KTSupportInfo::window()
{
    if (!window_)
        buildWindow();
    return window_;
}

// The dialog has no parent widget, so the destructor deletes it. The controls become its children
// through the layouts and go with it; the pointers kept here don't own them.
void KTSupportInfo::buildWindow()
{
    window_ = new QDialog;
    window_->setObjectName("KTSupportInfo");
    window_->setWindowTitle(KTSupportText(ns::localized("Send Support Information")));
    window_->setAccessibleName(window_->windowTitle());
    auto* layout = new QVBoxLayout(window_);

    auto* intro = new QLabel(KTSupportText(ns::localized(
        "A support log helps to find what went wrong. Prepare it to see every item it holds; nothing is sent until "
        "you choose to.")));
    intro->setWordWrap(true);
    intro->setAccessibleName(intro->text());
    layout->addWidget(intro);

    auto* form = new QFormLayout;
    email_ = new QLineEdit;
    email_->setObjectName("textField");
    email_->setAccessibleName(KTSupportText(ns::localized("E-mail address")));
    email_->setPlaceholderText(KTSupportText(ns::localized("So that support can answer you")));
    form->addRow(KTSupportText(ns::localized("E-mail:")), email_);
    layout->addLayout(form);
    if (auto address = KTSupportUtils::userEmail())
        email_->setText(KTSupportText(*address));

    // The check box's title is a format: the program's name goes in.
    screenshots_ = new QCheckBox(KTSupportText(NSString::stringByFillingPlaceholders(
        ns::localized("Include screenshots of %@'s windows"), {std::string(program_invocation_short_name)})));
    screenshots_->setObjectName("includeScreenshot");
    screenshots_->setAccessibleName(screenshots_->text());
    fullLog_ = new QCheckBox(KTSupportText(ns::localized("Include the whole system journal of this start")));
    fullLog_->setObjectName("includeFullSystemLog");
    fullLog_->setAccessibleName(fullLog_->text());
    fullProfile_ = new QCheckBox(KTSupportText(ns::localized("Include the full hardware list (PCI and USB devices)")));
    fullProfile_->setObjectName("includeFullSystemProfile");
    fullProfile_->setAccessibleName(fullProfile_->text());
    // Serial numbers and persistent identifiers name a drive for good.
    identifiers_ = new QCheckBox(KTSupportText(ns::localized("Include drive identifiers")));
    identifiers_->setObjectName("includeDriveIdentifiers");
    identifiers_->setAccessibleName(identifiers_->text());
    identifiers_->setToolTip(
        KTSupportText(ns::localized("The serial numbers and persistent identifiers of the drives and volumes")));
    for (QCheckBox* box : {screenshots_, fullLog_, fullProfile_, identifiers_})
        layout->addWidget(box);

    items_ = new QTreeWidget;
    items_->setObjectName("itemList");
    items_->setAccessibleName(KTSupportText(ns::localized("Items of the support log")));
    items_->setColumnCount(2);
    items_->setHeaderLabels({KTSupportText(ns::localized("Item")), KTSupportText(ns::localized("Size"))});
    items_->setRootIsDecorated(false);
    items_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    items_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    items_->setMinimumHeight(140);
    layout->addWidget(items_);

    // Decided once, when the window is built. Without an upload address no Send button is made, so
    // code that uses send_ tests it for null first.
    const bool canSend = !supportLog_->uploadURL().empty();
    const KTSupportStatusRow row = KTAddSupportStatusRow(
        layout, canSend,
        ns::localized("Sending is not set up in this build: save the support log and send it to support yourself."));
    status_ = row.status;
    progress_ = row.progress;
    notice_ = row.notice;

    auto* buttons = new QDialogButtonBox;
    cancel_ = buttons->addButton(KTSupportText(ns::localized("Cancel")), QDialogButtonBox::RejectRole);
    cancel_->setObjectName("cancelButton");
    prepare_ = buttons->addButton(KTSupportText(ns::localized("Prepare")), QDialogButtonBox::ActionRole);
    prepare_->setObjectName("prepareButton");
    save_ = buttons->addButton(KTSupportText(ns::localized("Save…")), QDialogButtonBox::ActionRole);
    save_->setObjectName("saveButton");
    if (canSend) {
        send_ = buttons->addButton(KTSupportText(ns::localized("Send")), QDialogButtonBox::AcceptRole);
        send_->setObjectName("sendButton");
    }
    // Takes the ellipsis (U+2026) out of the accessible name, so "Save…" is read as "Save". text()
    // returns a copy, and the visible title keeps its ellipsis.
    for (QPushButton* button : {cancel_, prepare_, save_, send_})
        if (button)
            button->setAccessibleName(button->text().remove(QChar(0x2026)));
    layout->addWidget(buttons);
    window_->resize(520, 460);

    // A strong pointer in these connections would form a cycle: the object keeps the window, and
    // the window's connections would keep the object.
    std::weak_ptr<KTSupportInfo> weak = weak_from_this();
    auto action = [weak](int tag) {
        return [weak, tag] {
            if (auto self = weak.lock())
                self->buttonAction(tag);
        };
    };
    QObject::connect(cancel_, &QPushButton::clicked, window_, action(0));
    QObject::connect(prepare_, &QPushButton::clicked, window_, action(1));
    if (send_)
        QObject::connect(send_, &QPushButton::clicked, window_, action(2));
    QObject::connect(save_, &QPushButton::clicked, window_, action(3));
    // Escape and closing the window arrive here without passing a button. Cancel gets here as
    // well, after its own discard, and then finds no completion left to end.
    QObject::connect(window_, &QDialog::rejected, window_, [weak] {
        if (auto self = weak.lock())
            self->discardPrepared();
    });
}

// In these accessors the comma operator runs window() first, so the control has been built before
// its pointer is read. sendButton() still gives null when no Send button was made.
QLineEdit* KTSupportInfo::textField() { return window(), email_; }
QCheckBox* KTSupportInfo::includeScreenshot() { return window(), screenshots_; }
QCheckBox* KTSupportInfo::includeFullSystemLog() { return window(), fullLog_; }
QCheckBox* KTSupportInfo::includeDriveIdentifiers() { return window(), identifiers_; }
QCheckBox* KTSupportInfo::includeFullSystemProfile() { return window(), fullProfile_; }
QTreeWidget* KTSupportInfo::itemList() { return window(), items_; }
QLabel* KTSupportInfo::statusField() { return window(), status_; }
QProgressBar* KTSupportInfo::progressBar() { return window(), progress_; }
QPushButton* KTSupportInfo::cancelButton() { return window(), cancel_; }
QPushButton* KTSupportInfo::prepareButton() { return window(), prepare_; }
QPushButton* KTSupportInfo::sendButton() { return window(), send_; }
QPushButton* KTSupportInfo::saveButton() { return window(), save_; }

void KTSupportInfo::showWindow()
{
    window();
    // A successful send or save closes the window with its controls still disabled; this turns
    // them on again for the next use.
    enableUI(true);
    showStatus(std::nullopt);
    window_->show();
    window_->raise();
}

void KTSupportInfo::showStatus(const std::optional<std::string>& status)
{
    if (status_)
        status_->setText(KTSupportText(status.value_or("")));
}

// Combines two conditions: whether the user may act now, and whether an archive is prepared. With
// enabled false everything is locked while work runs. With true, either Prepare and the choices
// are open (no archive yet) or Save and Send are (archive ready), never both groups. Cancel
// follows enabled alone.
void KTSupportInfo::enableUI(bool enabled)
{
    window();
    const bool ready = prepared_.has_value();
    cancel_->setEnabled(enabled);
    // The choices hold until the prepared archive is sent, saved or given up.
    prepare_->setEnabled(enabled && !ready);
    screenshots_->setEnabled(enabled && !ready);
    fullLog_->setEnabled(enabled && !ready);
    fullProfile_->setEnabled(enabled && !ready);
    identifiers_->setEnabled(enabled && !ready);
    // The address is handed to the support log at Prepare, so it is locked together with the
    // choices; read-only still lets the user select and copy it.
    email_->setReadOnly(!enabled || ready);
    save_->setEnabled(enabled && ready);
    if (send_)
        send_->setEnabled(enabled && ready);
}

// The tags are those connected in buildWindow(): 0 Cancel, 1 Prepare, 2 Send, 3 Save. Other values
// do nothing.
void KTSupportInfo::buttonAction(int tag)
{
    switch (tag) {
    case 0:
        discardPrepared();
        if (window_)
            window_->close();
        break;
    case 1:
        prepare();
        break;
    case 2:
        send();
        break;
    case 3:
        save();
        break;
    default:
        break;
    }
}

void KTSupportInfo::prepare()
{
    // A prepared archive still waits for the user's decision; collecting another would overwrite
    // its completion without running it.
    if (prepared_)
        return;
    // Has to come first: it builds the window if needed, and the lines below use its controls.
    enableUI(false);
    KTSetSupportProgressRunning(progress_, true);
    supportLog_->setUserEmail(email_->text().toStdString());
    supportLog_->setIncludeAppScreenshots(screenshots_->isChecked());
    supportLog_->setWindowsToExcludeFromScreenshots({QPointer<QWidget>(window_.data())});
    supportLog_->setUseFullSystemLog(fullLog_->isChecked());
    supportLog_->setUseFullSystemProfile(fullProfile_->isChecked());
    supportLog_->setIncludeDriveIdentifiers(identifiers_->isChecked());
    std::weak_ptr<KTSupportInfo> weak = weak_from_this();
    // Set before collecting starts, so the handler is in place for errors reported at any later
    // stage.
    supportLog_->setErrorHandler([weak](const ns::Error& error, const std::string& path) {
        if (auto self = weak.lock())
            self->offerToSave(error, path);
    });
    supportLog_->generatePostDictionary(
        [weak](const std::optional<std::string>& status, int phase) {
            auto self = weak.lock();
            if (!self || !self->window_)
                return;
            self->showStatus(status);
            // Only while nothing is prepared does a failure mean that collecting failed.
            // discardPrepared() runs the completion before it clears prepared_, so a failed phase
            // reported during that call doesn't bring up this text.
            if (phase == KTSupportLogPhaseFailed && !self->prepared_) {
                self->progress_->setVisible(false);
                self->enableUI(true);
                self->showStatus(ns::localized("The support log could not be collected."));
            }
        },
        [weak](const ns::Dict& post, const KTSupportLogArchive& archive, KTSupportLogCompletion completion) {
            auto self = weak.lock();
            // Without a window nobody can decide about the archive, so it is given up at once.
            // offerToSave() ignores ECANCELED and opens no panel for it.
            if (!self || !self->window_) {
                completion(KTSupportLogPhaseFailed, ns::Error::posix(ECANCELED));
                return;
            }
            // Stored before enableUI(true) below, which turns on Save and Send only when prepared_
            // is set.
            self->prepared_ = archive;
            self->post_ = post;
            self->end_ = std::move(completion);
            self->items_->clear();
            for (const auto& entry : archive.entries) {
                auto* row = new QTreeWidgetItem({KTSupportText(entry.name), KTSupportText(byteText(entry.size))});
                // The column shows readable text; the exact byte count stays available under
                // Qt::UserRole.
                row->setData(1, Qt::UserRole, QVariant::fromValue<qulonglong>(entry.size));
                row->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
                self->items_->addTopLevelItem(row);
            }
            KTSetSupportProgressRunning(self->progress_, false);
            self->enableUI(true);
            self->showStatus(NSString::stringByFillingPlaceholders(
                ns::localized("%@ items, %@ compressed. Check them, then send or save the support log."),
                {std::to_string(archive.entries.size()), byteText(archive.size)}));
        },
        supportLog_->qualityOfService());
}

void KTSupportInfo::send()
{
    if (!prepared_ || !end_ || supportLog_->uploadURL().empty())
        return;
    enableUI(false);
    KTSetSupportProgressRunning(progress_, true);
    // From here the completion belongs to the upload. With end_ empty, closing the window
    // meanwhile makes discardPrepared() skip it instead of ending it a second time.
    auto end = std::exchange(end_, nullptr);
    std::weak_ptr<KTSupportInfo> weak = weak_from_this();
    KTSupportLog::upload(post_, supportLog_->uploadURL(),
                         [weak](const std::optional<std::string>& status, int phase) {
                             if (auto self = weak.lock()) {
                                 // Status text is shown only while sending. Phases from
                                 // KTSupportLogPhaseSent upwards are final and go to finish(),
                                 // which tells success from the rest; lower ones are ignored.
                                 if (phase == KTSupportLogPhaseSending)
                                     self->showStatus(status);
                                 else if (phase >= KTSupportLogPhaseSent)
                                     self->finish(phase);
                             }
                         },
                         end);
}

void KTSupportInfo::finish(int phase)
{
    // Cleared before enableUI(true) below: the completion has been used, so after a failed send
    // the user gets Prepare and the choices back, and a new try starts with a new archive.
    prepared_.reset();
    post_ = ns::Dict();
    if (!window_)
        return;
    KTSetSupportProgressRunning(progress_, false);
    if (phase == KTSupportLogPhaseSent) {
        showStatus(ns::localized("Thank you!"));
        std::weak_ptr<KTSupportInfo> weak = weak_from_this();
        // Leaves the thanks readable for 1.5 seconds. The window is the timer's context object, so
        // the call is dropped if the window is deleted first.
        QTimer::singleShot(1500, window_, [weak] {
            if (auto self = weak.lock(); self && self->window_)
                self->window_->close();
        });
    } else {
        enableUI(true);
        showStatus(ns::localized("An error occurred while sending."));
    }
    // Told of success and failure alike, through the phase; after a success the window is still
    // open at this point.
    if (completionHandler_)
        completionHandler_(phase);
}

void KTSupportInfo::save()
{
    if (!prepared_ || !end_)
        return;
    enableUI(false);
    std::weak_ptr<KTSupportInfo> weak = weak_from_this();
    KTSaveSupportArchive(window_, prepared_->path, {}, [weak](bool saved) {
        auto self = weak.lock();
        if (!self)
            return;
        if (saved) {
            // The archive has already been moved to the user's place, so the submission ends as
            // cancelled and nothing is uploaded.
            self->discardPrepared();
            self->showStatus(ns::localized("Saved."));
            if (self->window_)
                self->window_->close();
        } else {
            // Cancelled or failed: prepared_ and end_ are untouched, so Save and Send come back
            // for the same archive.
            self->enableUI(true);
        }
    });
}

void KTSupportInfo::discardPrepared()
{
    // end_ is emptied before the completion runs, so a nested or repeated call finds null and
    // cannot run it twice.
    if (auto end = std::exchange(end_, nullptr))
        end(KTSupportLogPhaseFailed, ns::Error::posix(ECANCELED)); // removes what is left of it
    prepared_.reset();
    post_ = ns::Dict();
    if (items_)
        items_->clear();
}

// Called through the error handler set in prepare(). Moves the archive to a second name, then lets
// a save panel decide whether it goes to the user's place or is deleted; the window closes after
// either.
void KTSupportInfo::offerToSave(const ns::Error& error, const std::string& archivePath)
{
    if (error.is(ns::NSPOSIXErrorDomain, ECANCELED))
        return; // the user's own choice: nothing to offer
    KTLogError("support submit failed: %s", error.description().c_str());
    if (archivePath.empty())
        return;
    // Set the archive aside in its folder, so that the support log's
    // removal of its path leaves it.
    const std::filesystem::path original(archivePath);
    // The new name stays in the same folder with the process id in front: for process 4321,
    // "/tmp/a/log.xar" becomes "/tmp/a/4321-log.xar".
    const std::string aside =
        (original.parent_path() / (std::to_string(::getpid()) + "-" + original.filename().string())).string();
    std::string why;
    if (!KTMoveSupportArchive(archivePath, aside, &why)) {
        KTLogError("support rename tmp failed");
        return;
    }
    std::weak_ptr<KTSupportInfo> weak = weak_from_this();
    auto panel = ns::SavePanel::savePanel();
    panel->setAllowedFileTypes({"xar"});
    // Proposes the name without the process id.
    panel->setNameFieldStringValue(original.filename().string());
    panel->setMessage(
        ns::localized("An error occurred while sending. You may save the file and send it to support manually."));
    panel->beginSheetModalForWindow(window_, [weak, panel, aside](long response) {
        std::error_code ec;
        if (response == ns::kModalResponseOK && !panel->URL().empty()) {
            std::filesystem::remove(panel->URL(), ec);
            std::string failure;
            if (!KTMoveSupportArchive(aside, panel->URL(), &failure)) {
                KTLogError("support save failed: %s", failure.c_str());
                std::filesystem::remove(aside, ec);
            }
        } else {
            std::filesystem::remove(aside, ec);
        }
        // Comes after the file set aside was moved or removed. The appended "." makes a path such
        // as "/tmp/a/.", whose parent is the folder "/tmp/a" itself.
        KTRemoveSupportArchive(std::filesystem::path(aside).parent_path() / "."); // the emptied private folder
        // A zero delay puts the closing off until control is back in the event loop, after this
        // handler has returned.
        QTimer::singleShot(0, [weak] {
            if (auto self = weak.lock(); self && self->window_)
                self->window_->close();
        });
    });
}
