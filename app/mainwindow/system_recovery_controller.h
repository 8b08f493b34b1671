// VLSystemRecoveryController: the Ignivane window ("Restart to Ignivane
// Drive"): the Ignivane page alone, in restart mode, in a top-level window
// of its own, to pick (or first make or update) the Ignivane drive the
// machine restarts into. While it shows, the main window is hidden; when it
// closes, the handler is called once with the drive chosen with "Restart",
// or with null when the user closed the window without it, and the main
// window comes back. The window cannot be closed while the page works (its
// close button is gone meanwhile).
//
//   VLSystemRecoveryController::systemRecoveryController()->beginWithCompletionHandler(
//       [](const KTMediaRef& drive) { if (drive) restartInto(drive); });
//
// VLChooseIgnivaneVolume is what the main window's restart host answers
// VLRestartManager with. The controller keeps itself alive from begin until
// its window has closed. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

#include "app/ignivane/restart_manager.h"
#include "media/media.h"
#include "media/media_provider.h"
#include "platform/foundation/notification_center.h"

class KTUITheme;
class QWidget;
class VLSystemRecoveryViewController;
namespace ns {
class Bundle;
}

inline constexpr char kVLSystemRecoveryFrameKey[] = "KestruneSystemRecovery";

class VLSystemRecoveryController : public QObject, public std::enable_shared_from_this<VLSystemRecoveryController> {
public:
    struct Environment {
        // Hidden while the window shows; null: the application's main window.
        QWidget* mainWindow = nullptr;
        // Where the page's media come from; null: the process's media controller.
        std::shared_ptr<KTMediaProvider> provider;
        // The application the page compares with the drives' copies; null: the main bundle.
        std::shared_ptr<ns::Bundle> applicationBundle;
    };
    using CompletionHandler = std::function<void(const KTMediaRef& chosen)>;

    static std::shared_ptr<VLSystemRecoveryController> systemRecoveryController();
    static std::shared_ptr<VLSystemRecoveryController> systemRecoveryController(Environment environment);
    ~VLSystemRecoveryController() override;

    // Hides the main window and shows this one; handler (may be empty) is
    // called once, when the window closes.
    void beginWithCompletionHandler(CompletionHandler handler);
    // The window's theme, made once: clear content, no header, a 56-point
    // footer, the system's selection colours, and the main window's
    // alternate fill gradient for each appearance.
    static std::shared_ptr<KTUITheme> recoveryTheme();

    QWidget* window() const { return window_; }
    const std::shared_ptr<VLSystemRecoveryViewController>& recovery() const { return recovery_; }
    // Whether the window may close now: not while the page is busy.
    bool windowShouldClose() const;
    // The close button follows the page's busy state.
    void busyDidChange();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit VLSystemRecoveryController(Environment environment);
    void build();
    void windowWillClose();
    QWidget* mainWindow() const;

    Environment env_;
    std::shared_ptr<VLSystemRecoveryViewController> recovery_;
    QPointer<QWidget> window_;
    QPointer<QWidget> hiddenMainWindow_;
    CompletionHandler handler_;
    std::shared_ptr<VLSystemRecoveryController> keptAlive_;
    std::vector<ns::NotificationCenter::ObserverToken> observers_;
    bool shown_ = false;
    bool themePushed_ = false;
};

// Opens the Ignivane window and hands the drive chosen there (its kernel
// name and mount point) to completion once it closes; nothing when the
// user closed it without choosing Restart.
void VLChooseIgnivaneVolume(std::function<void(std::optional<VLRestartVolume>)> completion,
                            VLSystemRecoveryController::Environment environment = {});
