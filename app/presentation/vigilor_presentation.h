// VLVigilorPresentation: the main window's page of Vigilor, the background
// drive monitor. It explains the monitor, shows a picture with a short text
// that says where the agent's icon appears (the desktop's status area), and
// has one button: "Enable Vigilor" while the monitor is off (it sets
// "BackgroundMonitor", then confirms with a popover and asks the agent to
// blink its icon a second later), "Vigilor Preferences" while it is on (it
// shows the agent's settings and, once they close, hands them to the agent
// and posts the settings notice).
//
//   VLVigilorStatusController::Environment env;            // the running application's by default
//   auto page = std::make_shared<VLVigilorPresentation>();
//   page->awakeFromNib();
//
// The blink is the distributed notice velmora::kVLBlinkNotification on the
// user's own session bus, without any machine identifier; receivers accept
// it only from their own user. Main thread only.
#pragma once

#include <QPointer>
#include <QPushButton>

#include <functional>
#include <memory>
#include <string>

#include "app/presentation/presentation_controller.h"
#include "app/presentation/presentation_view.h"
#include "platform/foundation/notification_center.h"
#include "platform/qt/popover.h"

class QImage;
class VLStatusItemView;
class VLToolInlineHelpViewController;

namespace dbus {
class Connection;
}
namespace ns {
class DistributedNotificationCenter;
class RunLoop;
class UserDefaults;
} // namespace ns

inline constexpr char VLVigilorToolID[] = "0FECDD36-5C48-46BB-A54E-4C920243DEBB";
// The desktop's tray host: its absence means no tray icons at all.
inline constexpr char VLStatusNotifierWatcherName[] = "org.kde.StatusNotifierWatcher";

// Posts the blink notice; false when it could not be sent.
bool VLPostVigilorBlinkNotification(ns::DistributedNotificationCenter& center);
// Whether a StatusNotifierWatcher owns its name on the bus.
bool VLStatusNotifierWatcherIsPresent(dbus::Connection& bus);

// Moves the controls of window's layout, in their order, into a new
// container (the caller's) as wide as the window; when a control is wider,
// the container is that width plus 24 points and every separator (a
// horizontal line) that width.
QWidget* VLTakeWindowControls(QWidget* window);
// Shows the controls of the agent's settings window over defaults in a
// popover hanging from anchor; closed is called once it closes.
void VLShowAgentPreferencesPopover(QWidget* anchor, std::shared_ptr<ns::UserDefaults> defaults,
                                   std::function<void()> closed);

class VLVigilorStatusView;

class VLVigilorStatusController : public ns::ViewController,
                                  public std::enable_shared_from_this<VLVigilorStatusController> {
public:
    struct Environment {
        std::shared_ptr<ns::UserDefaults> defaults;                   // the standard defaults
        std::shared_ptr<ns::RunLoop> loop;                            // the main run loop
        std::shared_ptr<ns::DistributedNotificationCenter> center;    // the session bus's
        std::shared_ptr<dbus::Connection> bus;                        // for the tray host's presence
        bool supportsMonitor = true;                                  // false on a recovery system
        std::shared_ptr<ns::UserDefaults> agentDefaults;              // the agent's, beside defaults
        // Shows the agent's settings by anchor and calls closed once they
        // close (VLShowAgentPreferencesPopover with defaults by default).
        std::function<void(QWidget* anchor, std::function<void()> closed)> showPreferences;
        // Copies the "monitorOptionKeys" values into the agent's domain
        // (VLCopyMonitorOptionsToAgent from defaults to agentDefaults by default).
        std::function<void()> handOverMonitorOptions;
    };
    static std::shared_ptr<VLVigilorStatusController> create(Environment env);
    static std::shared_ptr<VLVigilorStatusController> create();
    ~VLVigilorStatusController() override;

    // Starts observing "BackgroundMonitor" (the object is ignored).
    void setRepresentedObject(const QVariant& object) override;
    VLVigilorStatusView* statusView();
    const Environment& environment() const { return env_; }

protected:
    explicit VLVigilorStatusController(Environment env);
    void loadView() override;

private:
    Environment env_;
    std::shared_ptr<VLToolInlineHelpViewController> helpController_;
    ns::NotificationCenter::ObserverToken defaultsObserver_;
    bool observingPrefs_ = false;
};

class VLVigilorStatusView : public VLPresentationContentView {
public:
    VLVigilorStatusView(const QRect& frame, VLVigilorStatusController& controller);

    // Puts the tool container (the help) beside the picture.
    void setToolContainer(QWidget* container);
    void configureVigilorButton();
    void configureVigilorButton(QPushButton* button);
    void vigilorButtonClicked(QPushButton* button);

    // The button, or null on a system that cannot run the monitor.
    QPushButton* vigilorButton() const;
    VLStatusItemView* pictureItem() const { return picture_; }
    QString pictureText() const;
    // The confirmation popover shown last (null once it closed).
    ns::Popover* confirmationPopover() const { return confirmation_; }
    int confirmationsShown() const { return confirmationsShown_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void showConfirmationPopover(QPushButton* button);
    // Sets the picture's text in the theme's label font and colour.
    void applyPictureText();

    VLVigilorStatusController& controller_;
    VLStatusItemView* picture_ = nullptr;
    QString pictureString_;
    QPointer<ns::Popover> confirmation_;
    int confirmationsShown_ = 0;
};

class VLVigilorPresentation : public VLPresentationController {
public:
    static constexpr char kName[] = "VigilorPresentation";
    std::string name() const override { return kName; }
    // The sidebar's icon of the page: the Vigilor tool's, in its variant
    // for the startup drive.
    static QImage vgIcon();
    // The one page's content of the process (tests put their own).
    static std::shared_ptr<VLVigilorStatusController> sharedStatusController();
    static void setSharedStatusController(std::shared_ptr<VLVigilorStatusController> controller);

    void awakeFromNib() override;
};

bool VLRegisterVigilorPresentation();
