// VLAgentPrefsController: the settings window of the drive monitor (Vigilor),
// shown by the main application and by the agent itself. Its dialog holds
// one check box per boolean monitor option, the list of applications
// during which monitoring pauses, and the idle period; every control reads
// and writes the defaults it was given at once (the program's standard
// defaults: the application's, where the monitor options are registered
// from the agent's domain, or the agent's own).
//
//   VLAgentPrefsController::showWindow(sender, defaults);    // one window per process
//
//   auto* prefs = new VLAgentPrefsController(defaults);   // the drive-monitor page
//   QDialog* dialog = prefs->window();                    // borrows its controls
//
// The window's geometry is kept in the defaults under "Preferences", so
// that it reopens where it was; closing it writes the defaults to disk at
// once. Handing the monitor options over to the agent's domain is
// VLCopyMonitorOptionsToAgent (app/app_defaults.h). Main thread only.
#pragma once

#include <QObject>
#include <QPointer>

#include <memory>
#include <string>

#include "platform/foundation/notification_center.h"

class QCheckBox;
class QDialog;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;

namespace ns {
class UserDefaults;
}

namespace velmora {

inline constexpr char kVLAgentPrefsFrameName[] = "Preferences";
inline constexpr char kVLMonitorSystemIdlePeriodKey[] = "monitorSystemIdlePeriod";
inline constexpr char kVLMonitorRunningAppSuspendKey[] = "monitorRunningAppSuspend";

class VLAgentPrefsController : public QObject {
public:
    // defaults: what the controls edit (null: the standard user defaults).
    explicit VLAgentPrefsController(std::shared_ptr<ns::UserDefaults> defaults = nullptr);
    ~VLAgentPrefsController() override;

    // The dialog, made (and placed where it was last closed) on first use.
    QDialog* window();
    const std::shared_ptr<ns::UserDefaults>& defaults() const { return defaults_; }

    // Shows the window and asks for it to come over other applications
    // (raise and activate; the compositor decides).
    void showWindow(QObject* sender);
    // The process's one window: a second request brings the same window
    // forward; once it is closed the next request makes a new one. The
    // controller lives until its window closes. Answers the controller.
    static VLAgentPrefsController* showWindow(QObject* sender, std::shared_ptr<ns::UserDefaults> defaults);
    // The controller the class method shows, while its window is open.
    static VLAgentPrefsController* sharedController();

    // What closing the window does: keeps its geometry and writes the
    // defaults; the class method's reference is cleared.
    void windowWillClose();

    // The controls, by the key each edits (for the page that borrows them and
    // for tests); null for a key the window has no control for.
    QCheckBox* checkBoxForKey(const std::string& key) const;
    QListWidget* applicationsList() const { return applications_; }
    QSpinBox* idlePeriodField() const { return idlePeriod_; }
    // The name typed for the list's "Add" button.
    QLineEdit* applicationField() const { return applicationField_; }

    // Reads every control's value from the defaults again.
    void updateControls();

private:
    void makeWindow();
    void addApplication();
    void removeApplications();
    void storeApplications();

    std::shared_ptr<ns::UserDefaults> defaults_;
    QPointer<QDialog> window_;
    QListWidget* applications_ = nullptr;
    QSpinBox* idlePeriod_ = nullptr;
    QPushButton* removeButton_ = nullptr;
    QLineEdit* applicationField_ = nullptr;
    ns::NotificationCenter::ObserverToken observer_;
    bool updating_ = false;
    bool closed_ = false;
};

} // namespace velmora
