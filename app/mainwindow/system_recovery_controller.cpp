/*
 * Builds a top-level window around one recovery page, shows it in place of the main window, and
 * reports the chosen drive when it closes. The factory makes the object and then runs build(),
 * which creates page and window under a pushed theme and subscribes to the page's start and finish
 * notices. Beginning hides the main window, pushes the theme again and stores a reference to the
 * controller in itself. The event filter turns the window's close event into the end of the
 * session: theme popped, handler called, main window shown, self-reference released. Begin and
 * close must pair up, because they share the theme stack and that self-reference.
 */
#include "app/mainwindow/system_recovery_controller.h"

#include <QCloseEvent>
#include <QEvent>
#include <QVBoxLayout>
#include <QWidget>

#include "app/mainwindow/main_window_themes.h"
#include "app/presentation/content_layout_manager.h"
#include "app/presentation/presentation_text.h"
#include "app/presentation/tool_container_view.h"
#include "app/presentation/tool_page_support.h"
#include "app/tool_operation_notifications.h"
#include "app/tools/system_recovery_view_controller.h"
#include "app/velmora_controller.h"
#include "media/media_controller.h"
#include "platform/foundation/main_queue.h"
#include "uikit/theme.h"

namespace {

const char* const kGradientKey = "VL4UIContentAlternateFillGradient";

} // namespace

std::shared_ptr<KTUITheme> VLSystemRecoveryController::recoveryTheme()
{
    // The lambda runs on the first call and later calls return the same object, so a change made
    // to the returned theme shows in every window that uses it.
    static const std::shared_ptr<KTUITheme> theme = [] {
        auto t = KTUITheme::create();
        t->setIdentifier("vl.recovery");
        t->setDrawsBackground(false);
        t->setObjectForKeyedSubscript(QColor(Qt::transparent), VL4UIContentFillColor);
        t->setObjectForKeyedSubscript(0.0, "VL4UIContentHeaderSize");
        t->setObjectForKeyedSubscript(56.0, "VL4UIContentFooterSize");
        t->setObjectForKeyedSubscript(QVariant::fromValue(KTColor::systemColor(QPalette::Highlight)),
                                      "VL4UIContentSelectionColor");
        t->setObjectForKeyedSubscript(QVariant::fromValue(KTColor::systemColor(QPalette::Mid)),
                                      "VL4UIContentAlternateSelectionColor");
        t->createVariants();
        // The gradients are read during the first call. Without a presentation theme at that
        // moment the key stays unset for the life of the process, as the static is not built
        // again.
        if (const auto presentation = VLCurrentPresentationTheme()) {
            t->light()->setObjectForKeyedSubscript(presentation->light()->objectForKeyedSubscript(kGradientKey),
                                                   kGradientKey);
            t->dark()->setObjectForKeyedSubscript(presentation->dark()->objectForKeyedSubscript(kGradientKey),
                                                  kGradientKey);
        }
        return t;
    }();
    return theme;
}

std::shared_ptr<VLSystemRecoveryController> VLSystemRecoveryController::systemRecoveryController()
{
    return systemRecoveryController(Environment{});
}

std::shared_ptr<VLSystemRecoveryController> VLSystemRecoveryController::systemRecoveryController(Environment environment)
{
    // The constructor is private, so std::make_shared could not reach it. build() waits until the
    // shared_ptr exists because weak_from_this() gives an empty pointer inside a constructor.
    auto controller = std::shared_ptr<VLSystemRecoveryController>(new VLSystemRecoveryController(std::move(environment)));
    controller->build();
    return controller;
}

VLSystemRecoveryController::VLSystemRecoveryController(Environment environment) : env_(std::move(environment)) {}

VLSystemRecoveryController::~VLSystemRecoveryController()
{
    for (auto& token : observers_) ns::NotificationCenter::defaultCenter().removeObserver(token);
    // Covers a controller destroyed while its theme is still pushed; after a normal close the flag
    // is false and nothing is popped twice.
    if (themePushed_) KTUITheme::popTheme();
    if (window_) {
        // The filter goes first, so that no event sent during the window's destruction enters this
        // half-destroyed object.
        window_->removeEventFilter(this);
        delete window_.data();
    }
}

QWidget* VLSystemRecoveryController::mainWindow() const
{
    if (env_.mainWindow) return env_.mainWindow;
    const auto app = velmora::VelmoraController::shared();
    const auto ui = app ? app->uiController() : nullptr;
    return ui ? ui->window() : nullptr;
}

void VLSystemRecoveryController::build()
{
    // Pushed while the page and its view are made and popped at the end of build(), which leaves
    // the stack as it was. beginWithCompletionHandler pushes it again for the time the window
    // shows.
    KTUITheme::pushTheme(recoveryTheme());
    // The Ignivane page in restart mode, for the running system.
    auto page = std::dynamic_pointer_cast<VLSystemRecoveryViewController>(
        VLToolViewController::controllerWithToolID(kVLIgnivaneToolID, QVariant()));
    // Reached when the lookup gives no page and also when it gives a page of another type, since
    // the cast then yields null.
    if (!page) page = VLToolViewController::create<VLSystemRecoveryViewController>(kVLIgnivaneToolID);
    recovery_ = page;
    recovery_->setWillRestart(true);
    recovery_->setMediaProvider(env_.provider);
    recovery_->setApplicationBundle(env_.applicationBundle);
    const auto provider = env_.provider ? env_.provider : std::shared_ptr<KTMediaProvider>(KTMediaController::mediaController());
    if (provider)
        if (auto root = provider->mediaMountedAtPath("/")) recovery_->setRepresentedObject(VLRepresentedObject(root));

    auto* window = new QWidget(nullptr, Qt::Window);
    window->setObjectName(QStringLiteral("systemRecoveryWindow"));
    window->setWindowTitle(VLLocalizedQString("Restart to Ignivane Drive"));
    window->setAccessibleName(window->windowTitle());
    window->resize(600, 400);
    window->setMinimumSize(600, 400);
    // Closing just hides the window; the destructor deletes it. The handler can therefore still
    // ask the page for its chosen drive during the close.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    VLContentLayoutManager::setLayoutStyle(1, window);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(recovery_->view());
    window->installEventFilter(this);
    window_ = window;
    KTUITheme::popTheme();

    // The page's busy state: a run starts and ends with the tool
    // operation notifications (the page is theirs).
    const void* object = static_cast<VLToolViewController*>(recovery_.get());
    // The observers are stored in this object, so a strong capture would form a cycle and the
    // destructor would never run. A notice that arrives too late finds the weak pointer empty.
    std::weak_ptr<VLSystemRecoveryController> weak = weak_from_this();
    for (const char* name : {VLToolOperationDidStartNotification, VLToolOperationDidFinishNotification})
        observers_.push_back(ns::NotificationCenter::defaultCenter().addObserver(
            name, object, nullptr, [weak](const ns::Notification&) {
                if (auto self = weak.lock()) self->busyDidChange();
                // The end is told before the page lets its task go.
                ns::mainQueue().async([weak] {
                    if (auto self = weak.lock()) self->busyDidChange();
                });
            }));
}

void VLSystemRecoveryController::busyDidChange()
{
    if (!window_ || !recovery_) return;
    const bool closable = !recovery_->busy();
    if (window_->windowFlags().testFlag(Qt::WindowCloseButtonHint) == closable) return;
    // Read before the flag changes, because afterwards the window is hidden and the answer would
    // be false each time.
    const bool visible = window_->isVisible();
    window_->setWindowFlag(Qt::WindowCloseButtonHint, closable);
    // Changing a window's flags takes it off the screen.
    if (visible) window_->show();
}

bool VLSystemRecoveryController::windowShouldClose() const { return !recovery_ || !recovery_->busy(); }

void VLSystemRecoveryController::beginWithCompletionHandler(CompletionHandler handler)
{
    if (!window_) return;
    // If the lookup returns this very window it is left alone, otherwise it would be hidden here
    // and remembered as the one to bring back.
    if (QWidget* main = mainWindow(); main && main != window_) {
        hiddenMainWindow_ = main;
        main->hide();
    }
    if (!themePushed_) {
        KTUITheme::pushTheme(recoveryTheme());
        themePushed_ = true;
    }
    // An empty handler leaves one from an earlier call in place.
    if (handler) handler_ = std::move(handler);
    // A deliberate cycle: the caller may drop its pointer at once. windowWillClose moves this
    // reference into a queued task, which breaks the cycle after the close event has returned.
    keptAlive_ = shared_from_this();
    shown_ = true;
    busyDidChange();
    window_->show();
    window_->raise();
    window_->activateWindow();
}

bool VLSystemRecoveryController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window_ && event->type() == QEvent::Close) {
        // Taking away the close button does not stop close() or a window manager's request, so the
        // busy state is checked here as well. Returning true keeps the event from the window.
        if (!windowShouldClose()) {
            event->ignore();
            return true;
        }
        windowWillClose();
    }
    return QObject::eventFilter(watched, event);
}

void VLSystemRecoveryController::windowWillClose()
{
    // A close event for a window that was not begun, or has already ended, stops here, so the
    // handler cannot run twice.
    if (!shown_) return;
    shown_ = false;
    if (themePushed_) {
        KTUITheme::popTheme();
        themePushed_ = false;
    }
    auto handler = std::move(handler_);
    handler_ = nullptr;
    // Runs before the main window returns, so a handler that blocks keeps it hidden for that time.
    if (handler) handler(recovery_ ? recovery_->chosenMedia() : nullptr);
    if (hiddenMainWindow_) {
        hiddenMainWindow_->show();
        hiddenMainWindow_->raise();
        hiddenMainWindow_->activateWindow();
        hiddenMainWindow_.clear();
    }
    // Let go once the close has been handled.
    ns::mainQueue().async([kept = std::move(keptAlive_)] {});
}

void VLChooseIgnivaneVolume(std::function<void(std::optional<VLRestartVolume>)> completion,
                            VLSystemRecoveryController::Environment environment)
{
    auto controller = VLSystemRecoveryController::systemRecoveryController(std::move(environment));
    // The local pointer ends with this function and the controller lives on by its own reference.
    // A null drive becomes std::nullopt, so completion is told of a cancelled choice too.
    controller->beginWithCompletionHandler([completion = std::move(completion)](const KTMediaRef& chosen) {
        if (!completion) return;
        if (!chosen) {
            completion(std::nullopt);
            return;
        }
        completion(VLRestartVolume::forMedia(chosen));
    });
}
