/*
 * Shows the background monitor's options in one dialog and writes each edit to the user defaults
 * at once, with no OK or Apply step. Data runs both ways: a control's signal stores its value, and
 * a change notification makes updateControls read everything back. The updating_ flag keeps the
 * two directions from setting each other off. A shared reference names the controller now on
 * screen; closing the window saves its frame, writes out the defaults and clears that reference,
 * so the next showing starts with a new controller.
 */
#include "app/agent_prefs_controller.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "platform/foundation/user_defaults.h"
#include "uikit/extensions.h"

namespace velmora {

namespace {

// The boolean monitor options the window shows, in its order, with their
// check boxes' texts.
const std::vector<std::pair<const char*, const char*>>& booleanOptions()
{
    // Each key serves as the defaults key and as the check box's object name, so a changed key
    // here also changes what checkBoxForKey finds and what is stored.
    static const std::vector<std::pair<const char*, const char*>> options = {
        {"monitorPhysical", "Check the drives' hardware health"},
        {"monitorVolumes", "Check the volumes"},
        {"monitorExternalDrives", "Include external drives"},
        {"monitorFrag", "Watch fragmentation"},
        {"monitorFreeSpace", "Warn when free space runs low"},
        {"monitorLoginItems", "Watch the programs that start at login"},
        {"monitorPrefs", "Watch the system's settings files"},
        {"monitorScanForMalware", "Scan new downloads for malware"},
        {"monitorMoveMalwareToTrash", "Move malware found to the Trash"},
        {"monitorAlertNotifications", "Show alerts as desktop notifications"},
        {"monitorAlertErrorsOnly", "Alert only on errors"},
        {"monitorBatterySuspend", "Pause monitoring on battery power"},
        {"monitorPreventDiskSleep", "Keep drives from sleeping"},
        {"monitorPreventOnlyInternalDiskSleep", "Only internal drives"},
    };
    return options;
}

// The window: closing it (button, window manager or Escape) tells the
// controller first.
class PrefsDialog : public QDialog {
public:
    explicit PrefsDialog(VLAgentPrefsController* controller) : controller_(controller) {}

protected:
    // QDialog::closeEvent rejects a visible dialog, which leads on to done(), so the controller
    // can be told twice for one closing. Its closed_ flag makes the second call do nothing.
    void closeEvent(QCloseEvent* event) override
    {
        if (controller_) controller_->windowWillClose();
        QDialog::closeEvent(event);
    }
    // Escape and the dialog's buttons end here: the window closes as it
    // does through the window manager, so that its controller goes too.
    void done(int result) override
    {
        if (controller_) controller_->windowWillClose();
        QDialog::done(result);
        close();
    }

private:
    // Becomes null when the controller is destroyed first, hence the tests before each use.
    QPointer<VLAgentPrefsController> controller_;
};

// Returned by reference so that callers can set it. As a QPointer it also turns null by itself
// when the controller is deleted.
QPointer<VLAgentPrefsController>& sharedReference()
{
    static QPointer<VLAgentPrefsController> shared;
    return shared;
}

} // namespace

// Null defaults mean the standard ones. The body uses the member because the parameter may have
// been moved from.
VLAgentPrefsController::VLAgentPrefsController(std::shared_ptr<ns::UserDefaults> defaults)
    : defaults_(defaults ? std::move(defaults) : ns::UserDefaults::standardUserDefaults())
{
    observer_ = ns::NotificationCenter::defaultCenter().addObserver(
        ns::NSUserDefaultsDidChangeNotification, defaults_.get(), nullptr, [this](const ns::Notification&) {
            // Skips the notifications that this controller's own writes cause; the code that
            // writes brings the controls up to date itself where needed.
            if (!updating_) updateControls();
        });
}

VLAgentPrefsController::~VLAgentPrefsController()
{
    // The callback holds a bare this, so it has to go before anything else is torn down.
    ns::NotificationCenter::defaultCenter().removeObserver(observer_);
    // Another controller may have become the shared one since, and its reference must stay.
    if (sharedReference() == this) sharedReference() = nullptr;
    // The pointer is already null if the dialog was deleted elsewhere, and deleting null does
    // nothing.
    delete window_.data();
}

QDialog* VLAgentPrefsController::window()
{
    if (!window_) makeWindow();
    return window_;
}

void VLAgentPrefsController::makeWindow()
{
    auto* dialog = new PrefsDialog(this);
    // Set before the controls are filled, because updateControls returns at once without a window.
    window_ = dialog;
    // A new window has its own closing ahead, so windowWillClose must work again.
    closed_ = false;
    dialog->setObjectName("VLAgentPrefs");
    dialog->setWindowTitle(QObject::tr("Vigilor Preferences"));
    dialog->setAccessibleName(QObject::tr("Vigilor Preferences"));
    auto* layout = new QVBoxLayout(dialog);

    for (const auto& [key, text] : booleanOptions()) {
        auto* box = new QCheckBox(QObject::tr(text), dialog);
        box->setObjectName(QString::fromUtf8(key));
        box->setAccessibleName(QObject::tr(text));
        // toggled is also emitted when updateControls sets a box from the defaults; the flag keeps
        // that from being written back as if the user had clicked.
        QObject::connect(box, &QCheckBox::toggled, this, [this, key = std::string(key)](bool on) {
            if (updating_) return;
            updating_ = true;
            defaults_->setObject(key, ns::Value(on));
            updating_ = false;
            // Called by hand since the observer ignored the write above. Switching
            // "monitorPreventDiskSleep" off, for instance, greys out the box for internal drives
            // here.
            updateControls(); // the dependent box follows
        });
        layout->addWidget(box);
    }

    auto* group = new QGroupBox(QObject::tr("Pause monitoring while these applications run:"), dialog);
    auto* groupLayout = new QVBoxLayout(group);
    applications_ = new QListWidget(group);
    applications_->setObjectName(kVLMonitorRunningAppSuspendKey);
    applications_->setAccessibleName(QObject::tr("Applications that pause monitoring"));
    applications_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    groupLayout->addWidget(applications_);
    auto* row = new QHBoxLayout;
    applicationField_ = new QLineEdit(group);
    applicationField_->setObjectName("applicationName");
    applicationField_->setAccessibleName(QObject::tr("Application name"));
    applicationField_->setPlaceholderText(QObject::tr("Program name"));
    auto* add = new QPushButton(QObject::tr("Add"), group);
    add->setObjectName("addApplication");
    // Buttons in a QDialog are auto-default unless told otherwise, and Return in the name field
    // would then press one of them besides adding the name.
    add->setAutoDefault(false);
    removeButton_ = new QPushButton(QObject::tr("Remove"), group);
    removeButton_->setObjectName("removeApplications");
    removeButton_->setAutoDefault(false);
    row->addWidget(applicationField_, 1);
    row->addWidget(add);
    row->addWidget(removeButton_);
    groupLayout->addLayout(row);
    layout->addWidget(group);
    QObject::connect(add, &QPushButton::clicked, this, [this] { addApplication(); });
    QObject::connect(applicationField_, &QLineEdit::returnPressed, this, [this] { addApplication(); });
    QObject::connect(removeButton_, &QPushButton::clicked, this, [this] { removeApplications(); });
    QObject::connect(applications_, &QListWidget::itemSelectionChanged, this,
                     [this] { removeButton_->setEnabled(!applications_->selectedItems().isEmpty()); });

    auto* form = new QFormLayout;
    idlePeriod_ = new QSpinBox(dialog);
    idlePeriod_->setObjectName(kVLMonitorSystemIdlePeriodKey);
    // No negative values can be entered, which keeps the unsigned cast below exact.
    idlePeriod_->setRange(0, std::numeric_limits<int>::max());
    idlePeriod_->setSuffix(QObject::tr(" s"));
    idlePeriod_->setAccessibleName(QObject::tr("Idle time before checks"));
    form->addRow(QObject::tr("Run checks after the computer is idle for"), idlePeriod_);
    layout->addLayout(form);
    QObject::connect(idlePeriod_, &QSpinBox::valueChanged, this, [this](int seconds) {
        if (updating_) return;
        updating_ = true;
        defaults_->setObject(kVLMonitorSystemIdlePeriodKey, ns::Value(static_cast<std::uint32_t>(seconds)));
        updating_ = false;
    });

    // The order matters: the controls are filled before the dialog takes its natural size, and the
    // saved frame comes last so that adjustSize can't undo it.
    updateControls();
    dialog->adjustSize();
    NSWindow::setFrameAutosaveName(dialog, kVLAgentPrefsFrameName);
    NSWindow::setFrameUsingName(dialog, defaults_);
}

// Gives null before the window is made and for a key that has no check box.
QCheckBox* VLAgentPrefsController::checkBoxForKey(const std::string& key) const
{
    return window_ ? window_->findChild<QCheckBox*>(QString::fromStdString(key)) : nullptr;
}

// Copies the defaults into the controls without storing anything, and may be called at any time,
// even with no window.
void VLAgentPrefsController::updateControls()
{
    if (!window_) return;
    // The earlier state of the flag is put back at the end, so a call made in the middle of
    // another update doesn't end that update's protection.
    const bool wasUpdating = std::exchange(updating_, true);
    for (const auto& [key, text] : booleanOptions())
        if (auto* box = checkBoxForKey(key)) box->setChecked(defaults_->boolForKey(key));
    // Keeping only the internal drives awake means something only while
    // drives are kept awake at all.
    if (auto* only = checkBoxForKey("monitorPreventOnlyInternalDiskSleep"))
        only->setEnabled(defaults_->boolForKey("monitorPreventDiskSleep"));

    // The list is rebuilt from scratch, which drops the selection, so the Remove button is set
    // again afterwards.
    applications_->clear();
    if (auto list = defaults_->arrayForKey(kVLMonitorRunningAppSuspendKey))
        for (const auto& name : *list)
            if (name.isString()) applications_->addItem(QString::fromStdString(name.stringValue()));
    removeButton_->setEnabled(!applications_->selectedItems().isEmpty());

    const std::int64_t idle = defaults_->integerForKey(kVLMonitorSystemIdlePeriodKey);
    // Clamped in 64 bits before the cast: a stored 5000000000 shows as 2147483647 and -5 as 0. The
    // stored value itself is left alone, as the flag is still set.
    idlePeriod_->setValue(static_cast<int>(std::clamp<std::int64_t>(idle, 0, std::numeric_limits<int>::max())));
    updating_ = wasUpdating;
}

void VLAgentPrefsController::addApplication()
{
    const QString name = applicationField_->text().trimmed();
    if (name.isEmpty()) return;
    // The match is exact and heeds case, so "Backup" and "backup" are two entries. A name already
    // listed isn't added twice, but the field is cleared all the same.
    if (applications_->findItems(name, Qt::MatchExactly).isEmpty()) applications_->addItem(name);
    applicationField_->clear();
    storeApplications();
}

void VLAgentPrefsController::removeApplications()
{
    // Deleting a QListWidgetItem also takes it out of its list; selectedItems() returns a copy, so
    // the loop isn't disturbed.
    qDeleteAll(applications_->selectedItems());
    storeApplications();
}

void VLAgentPrefsController::storeApplications()
{
    // Writes the whole list as the rows now stand, so the widget has to be changed before this is
    // called.
    ns::Array names;
    for (int i = 0; i < applications_->count(); ++i)
        names.push_back(ns::Value(applications_->item(i)->text().toStdString()));
    // Without the flag, the notification would rebuild the list from within this write.
    updating_ = true;
    defaults_->setObject(kVLMonitorRunningAppSuspendKey, ns::Value(std::move(names)));
    updating_ = false;
    removeButton_->setEnabled(!applications_->selectedItems().isEmpty());
}

void VLAgentPrefsController::showWindow(QObject*)
{
    QDialog* dialog = window();
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

// Opens the one shared window. The defaults passed in count only when a controller is made; while
// one exists, it is brought to the front with the defaults it already has.
VLAgentPrefsController* VLAgentPrefsController::showWindow(QObject* sender, std::shared_ptr<ns::UserDefaults> defaults)
{
    QPointer<VLAgentPrefsController>& shared = sharedReference();
    if (!shared) {
        auto* controller = new VLAgentPrefsController(std::move(defaults));
        NSWindowController::managedController(controller, controller->window());
        shared = controller;
    }
    shared->showWindow(sender);
    return shared;
}

// Null while no preferences window is open.
VLAgentPrefsController* VLAgentPrefsController::sharedController() { return sharedReference(); }

void VLAgentPrefsController::windowWillClose()
{
    if (closed_) return;
    // Set before the work starts, so a second report of the same closing returns at the top.
    closed_ = true;
    if (window_) NSWindow::saveFrameUsingName(window_, defaults_);
    (void)defaults_->synchronize();
    // Cleared now rather than at destruction, so a showing that follows at once gets a new
    // controller instead of the one on its way out.
    if (sharedReference() == this) sharedReference() = nullptr;
}

} // namespace velmora
