// The application controller's support logs, crash reporter and antivirus
// warning.
#include "app/velmora_controller.h"

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include "app/antivirus_warning.h"
#include "app/support_log_contents.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/user_defaults.h"
#include "uikit/support/crash_reporter.h"

namespace velmora {

namespace {

// Calls its block on the next turn of the main queue after the window's
// first activation, then goes away.
class FirstActivation : public QObject {
public:
    // The window is the parent, so Qt deletes this object with it if no activation ever comes.
    FirstActivation(QWidget* window, std::function<void()> block) : QObject(window), block_(std::move(block))
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // deleteLater takes effect only later, so the test of block_ keeps a second activation
        // from queuing the block again.
        if (event->type() == QEvent::WindowActivate && block_) {
            watched->removeEventFilter(this);
            ns::mainQueue().async(std::move(block_));
            // A moved-from std::function has an unspecified state; only this assignment makes it
            // surely empty.
            block_ = nullptr;
            // The object is inside its own eventFilter here, so it must not be deleted at once.
            deleteLater();
        }
        // The activation is only watched, so the window still receives it.
        return false;
    }

private:
    std::function<void()> block_;
};

} // namespace

void VelmoraController::displayAntivirusWarning()
{
    if (domains_.application) VLDisplayAntivirusWarning(*domains_.application);
}

void VelmoraController::observeFirstActivation(QWidget* mainWindow)
{
    if (!mainWindow) return;
    std::weak_ptr<KTApplication> weak = weak_from_this();
    // Not a leak: the filter belongs to the window and also removes itself after use.
    new FirstActivation(mainWindow, [weak] {
        if (auto me = std::dynamic_pointer_cast<VelmoraController>(weak.lock())) me->mainWindowDidBecomeActive();
    });
}

void VelmoraController::mainWindowDidBecomeActive()
{
    if (!crashReporterDue_) return;
    // Cleared first, so later calls do nothing until the flag is set again.
    crashReporterDue_ = false;
    initializeCrashReporter();
}

void VelmoraController::initializeCrashReporter()
{
    // A limited system gets no reporter, and an existing one is kept.
    if (limitedSystem_ || crashReporter_) return;
    crashReporter_ = KTCrashReporter::create(domains_.application);
    // The log is set up before the reports are submitted.
    setupSupportLog(*crashReporter_->supportLog(), true);
    crashReporter_->submitNewCrashReportsShowingWindowOnlyForThisProcess();
}

void VelmoraController::setupSupportLog(KTSupportLog& log, bool forCrashReporter)
{
    VLSetupSupportLog(log, forCrashReporter, VLSupportLogEnvironment::standard(limitedSystem_));
}

} // namespace velmora
