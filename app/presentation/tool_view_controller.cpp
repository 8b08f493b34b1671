/*
 * Drives the page of one tool: a header for the represented object, the tool's form or its inline
 * help, and a progress area whose one button starts, cancels, finishes and restarts. The button's
 * state lives in a property on the button, and an action handler set on it takes precedence over
 * the normal click path. Starting only changes the button and posts a notification; the task
 * itself is handed in through setRunningTask, and runningTaskDidEnd brings the button back and
 * posts the result. Task monitors carry progress to the page. Pages must be owned by a shared_ptr,
 * since callbacks and deferred steps hold weak references to them.
 */
#include "app/presentation/tool_view_controller.h"
#include "app/presentation/presentation_text.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <set>

#include "app/fs_item_manager.h"
#include "app/ignivane/restart_manager.h"
#include "app/presentation/tool_container_view.h"
#include "app/presentation/tool_inline_help.h"
#include "app/presentation/tool_page_support.h"
#include "app/views/progress_button.h"
#include "appframework/build_info.h"
#include "appframework/gui/confirm_operation_controller.h"
#include "base/string_extensions.h"
#include "boot/next_boot.h"
#include "media/media.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/alert.h"
#include "platform/qt/desktop_services.h"
#include "platform/qt/popover.h"
#include "tasks/media_rules.h"
#include "tasks/task.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"
#include "trace/app_log.h"
#include "uikit/alert.h"
#include "uikit/extensions.h"
#include "uikit/image_manager.h"
#include "uikit/progress_view.h"
#include "uikit/theme.h"

namespace {

// Holds the button's state; progressButtonState reads it and setProgressButtonState writes it.
constexpr char kTagProperty[] = "tag";
// Marks a button whose click is already connected, so that a makeDefaultButton that returns the
// same button twice does not make one click count double.
constexpr char kConnectedProperty[] = "vl.progressButtonConnected";


std::string format(const char* english, const std::vector<std::string>& args)
{
    return VLFormat(VLLocalized(english), args);
}

std::shared_ptr<ns::UserDefaults> defaults() { return ns::UserDefaults::standardUserDefaults(); }

// The tools whose hidden inline help the user asked for, read once.
std::optional<std::set<std::string>>& hiddenHelp()
{
    // The optional tells "not read yet" from "read and empty"; reloadHiddenToolHelp empties it to
    // force a new read.
    static std::optional<std::set<std::string>> set;
    return set;
}

std::set<std::string>& hiddenHelpSet()
{
    if (!hiddenHelp()) {
        std::set<std::string> set;
        // A missing array or one with elements that are not strings still ends in a set, so the
        // settings are not read again at the next question.
        if (auto array = defaults()->arrayForKey(kVLHiddenInlineToolHelpKey))
            for (const auto& v : *array)
                if (v.isString()) set.insert(v.stringValue());
        hiddenHelp() = std::move(set);
    }
    return *hiddenHelp();
}

QString titleOf(QAbstractButton* button)
{
    if (!button) return {};
    if (auto* round = dynamic_cast<VLProgressButton*>(button)) return round->title();
    return button->text();
}

void setTitleOf(QAbstractButton* button, const QString& title)
{
    if (!button) return;
    if (auto* round = dynamic_cast<VLProgressButton*>(button)) {
        round->setTitle(title);
        return;
    }
    button->setText(title);
    button->setAccessibleName(title);
}

std::string lowercase(std::string text)
{
    // std::tolower is undefined for negative values, which the bytes of non-ASCII text are where
    // char is signed, hence the detour through unsigned char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

// --- creation -------------------------------------------------------------------------------

void VLToolViewController::initWithToolID(const std::string& toolID)
{
    toolID_ = toolID;
    displayProgressView_ = true;
    // weak_from_this gives an empty pointer until a shared_ptr owns the page, so this must run
    // after construction; called earlier, the observer below would do nothing.
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    observers_.push_back(ns::NotificationCenter::defaultCenter().addObserver(
        VLFSItemContentsDidChangeNotification, nullptr, nullptr, [weak](const ns::Notification& n) {
            if (auto self = weak.lock()) self->fsItemContentsDidChange(n);
        }));
    hiddenHelpSet();
}

VLToolViewController::~VLToolViewController()
{
    *alive_ = false;
    auto& centre = ns::NotificationCenter::defaultCenter();
    for (const auto& token : observers_) centre.removeObserver(token);
    if (cleanupToken_) centre.removeObserver(cleanupToken_);
    // The loaded test comes first so that a page which never showed does not ask for its view
    // while it is being destroyed.
    if (isViewLoaded()) {
        if (auto* container = dynamic_cast<VLToolContainerView*>(view()))
            if (container->hasProgressView())
                if (auto* button = dynamic_cast<QAbstractButton*>(container->progressView()->actionView()))
                    NSControl::setActionHandler(button, nullptr);
    }
}

std::string VLToolViewController::toolName() const { return VLToolRegistry::nameOfTool(toolID_); }

std::string VLToolViewController::logName() const
{
    std::string name = className();
    const std::string suffix = "ViewController";
    // Cuts the first occurrence of the suffix, so a class name "VLToolViewController" is logged as
    // "VLTool".
    if (const auto at = name.find(suffix); at != std::string::npos) name.erase(at, suffix.size());
    return name;
}

void VLToolViewController::logUserAction(const std::string& action) const
{
    VLLog(4, "** %s %s on %s **", logName().c_str(), action.c_str(),
          representedObject().isValid() ? VLObjectDisplayName(representedObject()).c_str() : "unknown");
}

// Queues a step for a later turn of the main queue. A page that is gone by then skips it, and the
// step gets the page as an argument so that it need not capture this. Exceptions thrown by the
// step are caught here.
void VLToolViewController::later(std::function<void(VLToolViewController&)> step)
{
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    ns::mainQueue().async([weak, step = std::move(step)] {
        if (auto self = weak.lock())
            KTCatchingExceptions("VLToolViewController", __LINE__, [&] { step(*self); });
    });
}

// --- the represented object ---------------------------------------------------------------

void VLToolViewController::setRepresentedObject(const QVariant& object)
{
    const QVariant old = representedObject();
    // A busy page keeps its object: an invalid or different one is dropped silently, and only an
    // equal one goes through. controllerWithToolID relies on this when it decides whether a cached
    // page can be reused.
    if (busy() && (!object.isValid() || !VLObjectsEqual(object, old))) return;
    const auto theme = toolViewTheme();
    KTUIThemeScope scope(theme);
    // An object that is equal but not identical still advances the token, while
    // representedObjectDidChange below runs only for one that is neither.
    if (!VLObjectsIdentical(old, object)) ++asyncToken_;
    ns::ViewController::setRepresentedObject(object);
    // The page is brought up to date before representedObjectDidChange, so that hook finds the
    // form loaded and the header current. The hook is skipped while the form stands hidden for a
    // restart.
    prepareAndUpdate();
    const bool changed = !VLObjectsIdentical(old, object) && !VLObjectsEqual(old, object);
    if (changed && !forcedRestart()) representedObjectDidChange();
}

bool VLToolViewController::isMediaObject() const { return VLMediaOfObject(representedObject()) != nullptr; }
std::shared_ptr<KTMedia> VLToolViewController::mediaObject() const { return VLMediaOfObject(representedObject()); }
bool VLToolViewController::isURLObject() const { return VLURLOfObject(representedObject()).has_value(); }
std::optional<QUrl> VLToolViewController::URLObject() const { return VLURLOfObject(representedObject()); }

void VLToolViewController::prepareAndUpdate()
{
    // The form is loaded before the container is touched, because loadView takes its frame and its
    // first content from toolView_. update() is then left out when the tool cannot run without a
    // restart.
    if (!toolView_) loadToolView();
    updateToolInfo();
    if (!handleForcedRestart()) update();
}

void VLToolViewController::updateToolInfo()
{
    VLToolContainerView* container = containerView();
    if (auto media = mediaObject()) {
        // The icon follows the volume proxy where there is one, but the description below is
        // always made from the media itself.
        auto proxy = media->volumeProxy();
        if (!proxy) proxy = media;
        // The second argument picks between two icon names; the other one is tried when the first
        // has no image.
        QImage icon = VLImageManager::imageWithResourceNamed(VLMediaRules::vlicon(proxy, true));
        if (icon.isNull()) icon = VLImageManager::imageWithResourceNamed(VLMediaRules::vlicon(proxy, false));
        container->setImage(icon);
        container->setDefaultDescriptionUsingItem(media);
    } else if (auto url = URLObject()) {
        const QIcon icon = VLFSItemManager::iconForItem(url->toString().toStdString());
        // The size is in logical pixels and the ratio scales it: at a ratio of 2 up to 128 by 128
        // real pixels are asked for, which keeps the icon sharp.
        container->setImage(icon.pixmap(QSize(64, 64), container->devicePixelRatioF()).toImage());
        container->setDefaultDescriptionUsingItem(*url);
    } else {
        container->setImage(QImage());
        container->setDefaultDescriptionUsingItem();
    }
}

void VLToolViewController::fsItemContentsDidChange(const ns::Notification& notification)
{
    const auto url = URLObject();
    if (!url) return;
    // The observer is registered for every sender, so the URL in the notification decides whether
    // this page is meant. Pages on a disk return before this.
    const auto changed = notification.userInfo().string(VLFSItemManagerItemURLKey);
    if (changed && QUrl(QString::fromStdString(*changed)) == *url) updateToolInfo();
}

// --- views ------------------------------------------------------------------------------------

VLToolContainerView* VLToolViewController::containerView() { return static_cast<VLToolContainerView*>(view()); }

std::shared_ptr<KTUITheme> VLToolViewController::toolViewTheme() const
{
    const auto current = KTUITheme::currentTheme();
    // Works on a copy, so the scroller style set below does not reach the current theme that other
    // views share.
    auto theme = current ? current->copy() : KTUITheme::create();
    theme->setIdentifier("vl.toolView");
    theme->light()->setScrollerKnobStyle(0);
    theme->dark()->setScrollerKnobStyle(0);
    return theme;
}

void VLToolViewController::setToolView(QWidget* view)
{
    toolView_ = view;
    if (!isViewLoaded() || !view) return;
    // While the inline help shows, the new form is only recorded; dismissHelpButtonHandler puts it
    // into the container later.
    if (!isHelpViewShowing()) containerView()->setToolView(view);
}

// Builds the container and puts either the inline help or the tool's form into it. A tool without
// a help controller falls back to the form, even when help is wanted. The observations made here
// are bound to this container and end with the others in the destructor.
void VLToolViewController::loadView()
{
    const QRect frame = toolView_ ? QRect(QPoint(0, 0), toolView_->size()) : QRect();
    auto* container = new VLToolContainerView(frame);
    container->setIdentifier(QString::fromStdString(toolID_));
    bool helpShows = false;
    if (shouldDisplayToolHelp()) {
        helpController_ = VLToolInlineHelpViewController::initWithToolID(toolID_, 0);
        if (helpController_) {
            helpShows = true;
            container->setToolViewMaxSize(QSizeF(VLToolInlineHelpViewController::kPopoverWidth, 0));
            container->setToolView(helpController_->view());
            const auto current = KTUITheme::currentTheme();
            auto helpTheme = current ? current->copy() : KTUITheme::create();
            helpTheme->setIdentifier("vl.toolViewHelp");
            helpTheme->setThemeValue(QColor(Qt::transparent), VL4UIContentFillColor);
            container->setTheme(helpTheme);
        }
    }
    if (!helpShows && toolView_) container->setToolView(toolView_);
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    auto& centre = ns::NotificationCenter::defaultCenter();
    observers_.push_back(centre.addObserver(VLToolViewWillActivate, container, nullptr, [weak](const ns::Notification&) {
        if (auto self = weak.lock()) self->containerViewWillActivate();
    }));
    observers_.push_back(centre.addObserver(VLToolViewWillDeactivate, container, nullptr,
                                            [weak](const ns::Notification&) {
                                                if (auto self = weak.lock()) self->containerViewWillDeactivate();
                                            }));
    container->setDefaultDescriptionUsingItem();
    // The container must be the page's view before the progress area is built, since that code
    // reaches it through containerView().
    setView(container);
    // Over the help the progress area is built even for a page that wants none, because its button
    // is the "Next" that leaves the help. dismissHelpButtonHandler removes the area again for such
    // a page.
    if (displayProgressView_ || helpShows) setDefaultProgressAttributes();
    // With help showing, the button is not added here; dismissHelpButtonHandler adds it when the
    // help goes.
    if (!helpShows) later([](VLToolViewController& self) { self.addHelpButton(); });
}

// --- progress area -------------------------------------------------------------------------

VLToolProgressViewProxy* VLToolViewController::progressView()
{
    VLToolContainerView* container = containerView();
    return container->hasProgressView() ? container->progressView() : nullptr;
}

QAbstractButton* VLToolViewController::progressButton()
{
    VLToolProgressViewProxy* proxy = progressView();
    // Null when the action view is something other than a button, so callers check the result.
    return proxy ? dynamic_cast<QAbstractButton*>(proxy->actionView()) : nullptr;
}

int VLToolViewController::progressButtonState()
{
    QAbstractButton* button = progressButton();
    // A button without the property and a missing button both read as 0.
    return button ? button->property(kTagProperty).toInt() : 0;
}

void VLToolViewController::setProgressButtonState(int state)
{
    QAbstractButton* button = progressButton();
    if (!button) return;
    button->setProperty(kTagProperty, state);
    // Ctrl+. belongs to the running state, and any other state clears it. Setting a Qt button's
    // text replaces its shortcut as well, so callers change the title first and the state after
    // it.
    button->setShortcut(state == kStateRunning ? QKeySequence(Qt::CTRL | Qt::Key_Period) : QKeySequence());
}

QAbstractButton* VLToolViewController::makeDefaultButton() { return new VLProgressButton(QRect(0, 0, 128, 128)); }

QPushButton* VLToolViewController::makeStandardSystemButton()
{
    auto* button = new QPushButton;
    button->resize(60, 22);
    button->setFont(KTSystemFontOfControlSize(KTControlSize::regular));
    return button;
}

void VLToolViewController::buttonClicked()
{
    QAbstractButton* button = progressButton();
    if (!button) return;
    // A block set for the button runs instead of its action (through its
    // own connection).
    if (NSControl::actionHandler(button)) return;
    // A user's click on "Next" only dismisses the help here; it does not start the tool.
    switch (buttonAction_) {
    case ButtonAction::progressClicked:
        progressButtonClicked(button);
        break;
    case ButtonAction::dismissHelp:
        dismissHelpButtonHandler();
        break;
    case ButtonAction::none:
        break;
    }
}

void VLToolViewController::setDefaultProgressAttributes()
{
    QAbstractButton* button = makeDefaultButton();
    button->setCheckable(false);
    button->setProperty(kTagProperty, 0);
    button->setShortcut(QKeySequence());
    // The button is also the connection's context, so the connection ends with it, and a click
    // after the page is gone finds an expired pointer.
    if (!button->property(kConnectedProperty).toBool()) {
        button->setProperty(kConnectedProperty, true);
        std::weak_ptr<VLToolViewController> weak = weak_from_this();
        QObject::connect(button, &QAbstractButton::clicked, button, [weak] {
            if (auto self = weak.lock())
                KTCatchingExceptions("VLToolViewController", __LINE__, [&] { self->buttonClicked(); });
        });
    }
    buttonAction_ = ButtonAction::progressClicked;
    setTitleOf(button, QString());

    VLToolContainerView* container = containerView();
    VLToolProgressViewProxy* progress = container->progressView();
    if (KTProgressView* real = container->realProgressView()) real->setControlSize(KTControlSize::regular);
    progress->setStyle(KTProgressView::none);
    progress->setMaxValue(100);
    progress->setMinValue(0);
    // loadView has already placed the help or the form, so the default title, and with it this
    // text, fits what shows: "Click Next to begin." over the help, "Click Start to begin." over
    // the form.
    progress->setDescription(defaultDescription());
    progress->setActionViewAutoHides(false);
    container->setProgressActionView(button, dynamic_cast<VLProgressButton*>(button) == nullptr);
    // Comes last because it finds the button through progressButton(), which works only once the
    // button is the container's action view.
    setDefaultButtonTitle();
}

void VLToolViewController::removeProgressView()
{
    if (QAbstractButton* button = progressButton()) {
        NSControl::setActionHandler(button, nullptr);
        buttonAction_ = ButtonAction::none;
    }
    containerView()->removeProgressView();
}

QString VLToolViewController::buttonTitle() { return titleOf(progressButton()); }

void VLToolViewController::setButtonTitle(const QString& title)
{
    QAbstractButton* button = progressButton();
    if (!button) return;
    const QString old = titleOf(button);
    setTitleOf(button, title);
    // A plain button only grows. At 60 wide with a hint of 71 it becomes 83 (71 + 12), and with a
    // hint of 58 it stays at 60. A VLProgressButton keeps its size whatever the title.
    if (title.size() > old.size() && !dynamic_cast<VLProgressButton*>(button)) {
        const QSize before = button->size();
        const int fitted = button->sizeHint().width();
        if (fitted > before.width()) button->resize(fitted + 12, before.height());
    }
}

QString VLToolViewController::defaultButtonTitle() const
{
    // The cast is needed only because isHelpViewShowing is not const.
    auto* self = const_cast<VLToolViewController*>(this);
    return self->isHelpViewShowing() ? VLLocalizedQString("Next") : VLLocalizedQString("Start");
}

// Does more than set the title: it is the way back to the ready state from running, "Done" and
// restart, and clears the done mark, the handler and the shortcut. While the help shows, it sets
// up "Next" instead and leaves done_ alone.
void VLToolViewController::setDefaultButtonTitle()
{
    if (isHelpViewShowing()) {
        setDismissHelpButtonTitle();
        return;
    }
    QAbstractButton* button = progressButton();
    if (!button) return;
    setTitleOf(button, defaultButtonTitle());
    // Back to the ready state: no Ctrl+. of the running or "Done" forms.
    setProgressButtonState(kStateReady);
    done_ = false;
    // A handler left over from "Done" or "Restart" would keep buttonClicked from reaching
    // progressButtonClicked, and "Start" would run that handler.
    if (NSControl::actionHandler(button)) NSControl::setActionHandler(button, nullptr);
    buttonAction_ = ButtonAction::progressClicked;
}

void VLToolViewController::setDismissHelpButtonTitle()
{
    QAbstractButton* button = progressButton();
    if (!button) return;
    NSControl::setActionHandler(button, nullptr);
    buttonAction_ = ButtonAction::dismissHelp;
    setTitleOf(button, VLLocalizedQString("Next"));
    setProgressButtonState(kStateHelp);
}

QString VLToolViewController::defaultDescription() const
{
    return QString::fromStdString(format("Click %@ to begin.", {defaultButtonTitle().toStdString()}));
}

void VLToolViewController::setDescription(const QString& text)
{
    if (VLToolProgressViewProxy* progress = progressView()) progress->setDescription(text);
}

void VLToolViewController::setInitialProgressDescription()
{
    const auto task = runningTask();
    // Only a task that still waits to run is described here; once it runs, its monitor supplies
    // the text.
    if (task && !task->running()) setDescription(QString::fromStdString(task->activityDescription()));
}

void VLToolViewController::setProgressButtonActionHandler(std::function<void()> handler)
{
    QAbstractButton* button = progressButton();
    if (!button) return;
    if (!handler) {
        NSControl::setActionHandler(button, nullptr);
        return;
    }
    // From now on buttonClicked returns early for this button, so the handler replaces the normal
    // action until it is set to null or setDefaultButtonTitle clears it.
    NSControl::setActionHandler(button, [handler = std::move(handler)](QAbstractButton*) { handler(); });
}

bool VLToolViewController::hasProgressButtonActionHandler()
{
    QAbstractButton* button = progressButton();
    return button && NSControl::actionHandler(button);
}

// --- running ---------------------------------------------------------------------------------

bool VLToolViewController::running() const
{
    const auto task = runningTask();
    return task && task->running();
}

void VLToolViewController::setRunningTask(const std::shared_ptr<VLTask>& task)
{
    const auto current = runningTask();
    // Setting the same task again must not add a second monitor, which would post the update
    // notification twice for one run.
    if (task != current) {
        // The task being replaced loses its tool selection, so it no longer points to this page's
        // tool and object.
        if (current) current->setValue(VLToolSelectionKey, ns::Value());
        if (task) {
            if (auto selection = VLToolSelectionForObject(toolID_, representedObject(), false))
                task->setValue(VLToolSelectionKey, *selection);
            auto monitor = VLTaskMonitor::taskMonitorWithTask(task, shared_from_this());
            monitor->setDidRunAction(VLTaskMonitor::action(&VLToolViewController::toolRunningTaskDidRun));
            monitor->setWillTerminateAction(VLTaskMonitor::action(&VLToolViewController::toolRunningTaskWillTerminate));
        }
    }
    runningTask_ = task;
    setInitialProgressDescription();
}

void VLToolViewController::toolRunningTaskDidRun(const ns::Notification& notification)
{
    const auto task = notification.objectAs<VLTask>();
    // A task that has since been replaced can still report; only the current one is announced.
    if (task && task == runningTask()) postToolOperationNotification(VLToolOperationDidUpdateNotification);
}

void VLToolViewController::toolRunningTaskWillTerminate(const ns::Notification& notification)
{
    const auto task = notification.objectAs<VLTask>();
    if (!task || task->canceled()) return;
    const double elapsed = task->elapsedRunTimeInterval();
    if (elapsed > 0)
        VLLog(4, "%s running task completed in approxmiately %s", logName().c_str(),
              NSString::stringWithTimeInterval(elapsed, 0).c_str());
}

// Acts on the button's state: running cancels, ready starts. The start changes the page and posts
// a notification, but creates no task.
void VLToolViewController::progressButtonClicked(QAbstractButton* sender)
{
    int state = progressButtonState();
    // Reached from runTool while the help shows. Dismissing the help turns the button to the ready
    // state, so reading the state again lets the same call go on and start the tool.
    if (state == kStateHelp) {
        dismissHelpButtonHandler();
        state = progressButtonState();
    }
    switch (state) {
    case kStateRunning:
        logUserAction("cancel");
        cancelToolOperation(sender);
        break;
    case kStateReady: {
        // Title and state change before the notification goes out, so an observer that ends the
        // run at once, through runningTaskDidEnd, does not have its result overwritten here.
        setButtonTitle(VLLocalizedQString("Cancel"));
        setProgressButtonState(kStateRunning);
        ns::Dict info{{VLToolOperationToolIDKey, toolID_}};
        if (auto item = itemValue(); !item.isNull()) info.set(VLToolOperationItemKey, item);
        postToolOperationNotification(VLToolOperationDidStartNotification, info);
        logUserAction("started");
        break;
    }
    default:
        break;
    }
}

// Returns false when there is no question to ask; nothing has been cancelled then, and the caller
// has to do it. True means the answer arrives later in the handler.
bool VLToolViewController::askBeforeCancelling(QAbstractButton* sender, const std::string& message,
                                               const std::string& continueTitle)
{
    auto confirm = VLConfirmOperationController::cancelConfirmationForTool(toolID());
    if (!confirm) return false;
    confirm->setMessage(message);
    if (!continueTitle.empty()) confirm->setOKButtonTitle(continueTitle);
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    QPointer<QAbstractButton> button = sender;
    confirm->beginWithCompletionHandler([weak, button](bool cancel) {
        auto self = weak.lock();
        // The run may have ended while the question was open, hence the new busy test. The
        // qualified call skips overrides, so an override that asks through askBeforeCancelling is
        // not entered again and does not ask twice.
        if (self && cancel && self->busy()) self->VLToolViewController::cancelToolOperation(button.data());
    });
    return true;
}

void VLToolViewController::cancelToolOperation(QAbstractButton* sender)
{
    setDescription(VLLocalizedQString("Canceling\u2026"));
    // Stops a second click while the task winds down; runningTaskDidEnd enables the button again.
    if (sender) sender->setEnabled(false);
    later([](VLToolViewController& self) {
        if (auto task = self.runningTask()) {
            task->terminate();
            return;
        }
        // No task runs (a page that starts none): nothing will end, so the
        // page returns to "Start" now instead of showing "Canceling…" for
        // good.
        self.runningTaskDidEnd(nullptr);
        self.setDescription(self.defaultDescription());
    });
}

// Ends a run: resets the button, describes the outcome and posts the finish notification. The
// notification argument may be null, in which case the outcome comes from the page's own task
// alone.
void VLToolViewController::runningTaskDidEnd(const ns::Notification* notification)
{
    // All of this is read before runningTask_ is reset, because afterwards the page can no longer
    // tell whether it ran, was cancelled or failed.
    const bool wasBusy = busy();
    const auto task = runningTask();
    const bool cancelled = task && task->canceled();
    const std::string lastError = task ? task->lastErrorInfo() : std::string();
    runningTask_.reset();
    if (QAbstractButton* button = progressButton()) button->setEnabled(true);

    // A cancelled run goes back to "Start", through resetState if the page has one and does not
    // reset by itself. A finished run goes to "Start" for tools that reset themselves and
    // otherwise shows "Done" until it is clicked.
    if (!wasBusy || cancelled) {
        if (cancelled && !automaticallyResetsWhenFinished() && hasResetState())
            later([](VLToolViewController& self) { self.resetState(); });
        else
            setDefaultButtonTitle();
    } else if (automaticallyResetsWhenFinished()) {
        setDefaultButtonTitle();
    } else {
        // The button stays in the running state while it reads "Done"; showsDone tells the two
        // apart by done_ and busy().
        setButtonTitle(VLLocalizedQString("Done"));
        // A run that ended with an error never reads as completed.
        if (task && task->hasError())
            setDescription(QString::fromStdString(lastError.empty() ? format("%@ failed.", {toolName()})
                                                                    : format("%@ failed. %@", {toolName(), lastError})));
        else
            setDescription(QString::fromStdString(format("%@ completed.", {toolName()})));
        // Changing a plain button's text cleared its shortcut, so Ctrl+. is set again for "Done".
        if (QAbstractButton* button = progressButton())
            button->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Period));
        done_ = true;
        std::weak_ptr<VLToolViewController> weak = weak_from_this();
        // Without this handler a click on "Done" would reach progressButtonClicked, find the
        // running state and cancel.
        setProgressButtonActionHandler([weak] {
            if (auto self = weak.lock()) self->resetFromDone();
        });
    }

    const auto ended = notification ? notification->objectAs<VLTask>() : nullptr;
    // A notification that carries its task has the last word on the text: "completed" becomes
    // "completed successfully", and an error is named even if the task was also cancelled.
    if (ended) {
        if (ended->hasError()) {
            const std::string error = ended->lastErrorInfo();
            setDescription(QString::fromStdString(error.empty() ? format("%@ failed.", {toolName()})
                                                                : format("%@ failed. %@", {toolName(), error})));
        } else if (ended->canceled()) {
            setDescription(defaultDescription());
        } else {
            setDescription(QString::fromStdString(format("%@ completed successfully.", {toolName()})));
        }
    }

    // A call on a page that was not busy posts and logs nothing, so observers get a finish only
    // for work that was under way.
    if (wasBusy) {
        std::string error = ended ? ended->lastErrorInfo() : std::string();
        // The ended task's error goes first; the page's own task fills in when that is empty or no
        // task was passed.
        if (error.empty()) error = lastError;
        ns::Dict info{{VLToolOperationCancelledKey, cancelled},
                      {VLToolOperationNameKey, toolName()},
                      {VLToolOperationToolIDKey, toolID_},
                      {VLToolOperationMessageKey, std::string()}};
        if (auto item = itemValue(); !item.isNull()) info.set(VLToolOperationItemKey, item);
        info.set(VLToolOperationErrorKey, error);
        postToolOperationNotification(VLToolOperationDidFinishNotification, info);
        logUserAction(cancelled ? "canceled" : "stopped");
    }
}

void VLToolViewController::resetFromDone()
{
    setDescription(defaultDescription());
    setDefaultButtonTitle();
    // The reset waits for a later turn, so the click that led here is over before the page
    // changes.
    if (hasResetState()) later([](VLToolViewController& self) { self.resetState(); });
}

// done_ alone is not enough: a new run or another button state, such as restart, also means that
// "Done" is not what the user sees.
bool VLToolViewController::showsDone() { return done_ && !busy() && progressButtonState() == kStateRunning; }

bool VLToolViewController::toolWritesToItems() const { return !VLToolRegistry::toolOnlyReads(toolID_); }

// Starts the tool as a click would, for callers other than the button. It does nothing while the
// page is busy, its button is missing or disabled, or a restart is needed. A tool that writes,
// asked for from outside, first needs the user's consent.
void VLToolViewController::runTool(bool fromOutside)
{
    QAbstractButton* button = progressButton();
    if (busy() || !button || !button->isEnabled() || requiresRestart_) return;
    if (showsDone()) {
        // A page that shows "Done" starts again from "Start".
        setDescription(defaultDescription());
        setDefaultButtonTitle();
        // Unlike resetFromDone, this resets at once, since the click below must start from a clean
        // form.
        if (hasResetState()) resetState();
    }
    auto click = [](VLToolViewController& self, bool outside, bool confirmed) {
        QAbstractButton* b = self.progressButton();
        // Checked again because a question may have been open since the first test, and the page
        // may have started or lost its button meanwhile.
        if (!b || self.busy()) return;
        // Both flags hold only during the click itself. A beginConfirmation called within it sees
        // them; one called on a later turn sees an ordinary run.
        self.runFromOutside_ = outside;
        self.outsideRunConfirmed_ = confirmed;
        self.progressButtonClicked(b);
        self.runFromOutside_ = false;
        self.outsideRunConfirmed_ = false;
    };
    if (fromOutside && toolWritesToItems()) {
        // Another process asked for this run: the user says yes first, even
        // with confirmations turned off.
        auto confirm = VLConfirmOperationController::create(true);
        confirm->setMessage(format("Another program asked Velmora to run %@ on %@. Continue only if you asked for "
                                   "it.",
                                   {toolName(), VLObjectDisplayName(representedObject())}));
        std::weak_ptr<VLToolViewController> weak = weak_from_this();
        confirm->beginWithCompletionHandler([weak, click](bool cancelled) {
            if (cancelled) return;
            // The second true records that the user has already agreed, so beginConfirmation goes
            // ahead without asking again.
            if (auto self = weak.lock()) click(*self, true, true);
        });
        return;
    }
    click(*this, fromOutside, false);
}

// Calls completion with true when the user agreed and with false when not. It may run before this
// method returns, when consent was already given or no confirmation is created, so callers must be
// ready for both orders.
void VLToolViewController::beginConfirmation(const std::function<void(VLConfirmOperationController&)>& prepare,
                                             std::function<void(bool confirmed)> completion)
{
    if (outsideRunConfirmed_) {
        completion(true);
        return;
    }
    // For a run from outside, true asks for the dialog even if the user turned confirmations off.
    // Otherwise null means that no question is wanted, which counts as consent.
    auto confirm = VLConfirmOperationController::create(runFromOutside_);
    if (!confirm) {
        completion(true);
        return;
    }
    if (prepare) prepare(*confirm);
    confirm->beginWithCompletionHandler(
        [completion = std::move(completion)](bool cancelled) { completion(!cancelled); });
}

bool VLToolViewController::automaticallyResetsWhenFinished() const
{
    return VLToolRegistry::abilitiesOfTool(toolID_) & vltool::kResetsWhenDone;
}

void VLToolViewController::containerViewWillActivate() { toolWillAppear(); }

void VLToolViewController::containerViewWillDeactivate()
{
    toolWillDisappear();
    // toolWillDisappear has run by now, so what it does to wantsAutoReset_ or to the page's work
    // counts here.
    if (automaticallyResetsWhenFinished() && wantsAutoReset_ && !busy() && hasResetState())
        later([](VLToolViewController& self) { self.resetState(); });
}

// --- restart ------------------------------------------------------------------------------------

void VLToolViewController::setRequiresRestart(bool required)
{
    requiresRestart_ = required;
    QAbstractButton* button = progressButton();
    if (!required) {
        setDefaultButtonTitle();
        setDescription(defaultDescription());
        // The button that "Unavailable" disabled starts the tool again; one
        // that the page itself disabled stays as it is.
        if (button && unavailableDisabledButton_) button->setEnabled(true);
        unavailableDisabledButton_ = false;
        return;
    }
    if (!button) return;
    const auto media = mediaObject();
    const bool limited = VLLimitedSystem();
    // A restart is offered only for a disk that the Ignivane tool accepts and on a system that is
    // not limited; a page on a URL has no media and so ends at "Unavailable".
    const bool canOffer = media && VLToolRegistry::canToolRunOnMedia(kVLIgnivaneToolID, media) && !limited;
    // Clicks go to the handler set below, in either case.
    buttonAction_ = ButtonAction::none;
    if (canOffer) {
        setTitleOf(button, VLLocalizedQString("Restart"));
        setProgressButtonState(kStateRestart);
        std::weak_ptr<VLToolViewController> weak = weak_from_this();
        setProgressButtonActionHandler([weak] {
            auto self = weak.lock();
            if (!self) return;
            self->logUserAction("restart");
            // The selection is made at the click, so it names the object the page shows then.
            VLRestartManager::restartManager()->restartToRecoverySystemUsingTool(
                VLToolSelectionForObject(self->toolID_, self->representedObject(), false));
        });
        button->setEnabled(true);
        unavailableDisabledButton_ = false;
        setDescription(QString::fromStdString(requiredRestartDescription()));
    } else {
        setTitleOf(button, VLLocalizedQString("Unavailable"));
        setProgressButtonState(kStateRestart);
        setProgressButtonActionHandler([] { ns::beep(); });
        button->setEnabled(false);
        // Remembers that this method disabled the button, so that lifting the restart enables it
        // again without overriding the page's own choice.
        unavailableDisabledButton_ = true;
        setDescription(limited ? VLLocalizedQString("This drive is not currently available.")
                               : VLLocalizedQString("This drive does not support creating a Ignivane drive."));
    }
}

std::string VLToolViewController::requiredRestartDescription() const
{
    std::string name;
    if (auto media = mediaObject()) {
        auto proxy = media->volumeProxy();
        name = (proxy ? proxy : media)->displayName();
    }
    // The tool's short name is put in lower case to fit the sentence: "Copy" on a volume named
    // "Data" reads "In order to copy Data, your computer must be restarted".
    return format("In order to %@ %@, your computer must be restarted from a secondary drive. A Ignivane drive will "
                  "be created if necessary, and you will be asked to restart using the Ignivane drive. Click Restart "
                  "to begin.",
                  {lowercase(VLToolRegistry::shortNameOfTool(toolID_)), name});
}

// The hidden form is what tells a restart imposed by handleForcedRestart from one that the page
// asked for itself with setRequiresRestart(true).
bool VLToolViewController::forcedRestart() const { return requiresRestart_ && toolView_ && toolView_->isHidden(); }

// Hides the form and turns the button to restart when the registry says so for this disk, and
// undoes both when a later object no longer needs it. True tells prepareAndUpdate to leave out
// update().
bool VLToolViewController::handleForcedRestart()
{
    const auto media = mediaObject();
    if (media && VLToolRegistry::toolRequiresRestartForMedia(toolID_, media)) {
        if (!toolView_) {
            // The page's form stands hidden in its place.
            toolView_ = new QWidget;
            toolView_->setObjectName(QStringLiteral("toolView"));
            if (isViewLoaded() && !isHelpViewShowing()) containerView()->setToolView(toolView_);
        }
        toolView_->hide();
        setRequiresRestart(true);
        return true;
    }
    // Both conditions are needed: a form that the page hid itself, or a restart it asked for with
    // its form visible, stays untouched.
    if (toolView_ && toolView_->isHidden() && requiresRestart_) {
        toolView_->show();
        setRequiresRestart(false);
    }
    return false;
}

// --- inline help ----------------------------------------------------------------------------------

void VLToolViewController::reloadHiddenToolHelp()
{
    hiddenHelp().reset();
    hiddenHelpSet();
}

bool VLToolViewController::shouldDisplayToolHelp() const
{
    // The general setting wins over the list of single tools.
    if (defaults()->boolForKey(kVLHideAllInlineToolHelpKey)) return false;
    return hiddenHelpSet().count(toolID_) == 0;
}

void VLToolViewController::setToolHelpHidden()
{
    auto& set = hiddenHelpSet();
    // The set in memory changes before saving, so the help stays away for this process even if the
    // save fails. The whole set is written, since the setting holds one array for all tools.
    set.insert(toolID_);
    ns::Array array;
    for (const auto& tool : set) array.push_back(tool);
    auto d = defaults();
    d->setObject(kVLHiddenInlineToolHelpKey, array);
    if (!d->synchronize()) VLLog(2, "%s: the hidden inline help could not be saved", logName().c_str());
}

bool VLToolViewController::isHelpViewShowing()
{
    // The loaded tests come first so that the question does not itself load a view.
    if (!helpController_ || !isViewLoaded() || !helpController_->isViewLoaded()) return false;
    return containerView()->toolView() == helpController_->view();
}

void VLToolViewController::dismissHelpButtonHandler()
{
    VLToolContainerView* container = containerView();
    // Takes back the width limit that loadView set for the help text.
    container->setToolViewMaxSize(QSizeF(0, 0));
    // A page without a form gets an empty one, so that something replaces the help.
    if (!toolView_) {
        toolView_ = new QWidget;
        toolView_->setObjectName(QStringLiteral("toolView"));
    }
    container->setToolView(toolView_);
    container->setTheme(nullptr);
    if (displayProgressView_) {
        // Only a button that still says "Next" becomes "Start"; one that has moved on, for example
        // to "Restart", keeps its title and handler.
        if (progressButtonState() == kStateHelp) {
            setDefaultButtonTitle();
            setDescription(defaultDescription());
        }
    } else {
        removeProgressView();
    }
    setToolHelpHidden();
    addHelpButton();
    helpViewDidHide();
}

void VLToolViewController::addHelpButton()
{
    VLToolContainerView* container = containerView();
    // The button goes in once: a container that already has an ancillary view, or has no header to
    // hold one, is left as it is. This makes repeated calls harmless.
    if (container->ancillaryView() || !container->headerView()) return;
    auto* button = new QToolButton;
    button->setObjectName(QStringLiteral("helpButton"));
    button->setText(QStringLiteral("?"));
    button->setAccessibleName(VLLocalizedQString("Help"));
    button->setToolTip(VLLocalizedQString("Show/Hide inline help for this utility"));
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button->resize(28, 28);
    QFont font = button->font();
    font.setBold(true);
    button->setFont(font);
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    // The button is the context of its own connection, so the plain pointer is valid whenever the
    // lambda runs.
    QObject::connect(button, &QToolButton::clicked, button, [weak, button] {
        if (auto self = weak.lock()) self->toggleHelpPopover(button);
    });
    container->setAncillaryView(button);
}

void VLToolViewController::toggleHelpPopover(QWidget* sender)
{
    VLToolInlineHelpViewController::displayPopupForTool(toolID_, sender);
}

// --- alerts and popovers ---------------------------------------------------------------------------

void VLToolViewController::alertWithTitle(const std::string& title, const std::string& message,
                                          const std::vector<std::string>& buttonTitles,
                                          std::function<void(long)> handler)
{
    auto alert = ns::alertWithStyle(ns::AlertStyle::Warning, title, message, buttonTitles);
    QPointer<QAbstractButton> button = progressButton();
    // The earlier state is kept instead of assuming true, so a button that was already disabled
    // stays so after the alert. It is restored after the handler and therefore overrides a change
    // the handler made to it.
    const bool wasEnabled = button && button->isEnabled();
    if (button) button->setEnabled(false);
    KTAlert::create()->beginAlert(alert, [button, wasEnabled, handler = std::move(handler)](long response) {
        if (handler) handler(response);
        if (button) button->setEnabled(wasEnabled);
    });
}

ns::Popover* VLToolViewController::popoverWithMessage(const QString& message, int preferredMaxLayoutWidth,
                                                      QWidget* content)
{
    if (!content) {
        auto* label = new QLabel;
        label->setObjectName(QStringLiteral("popoverMessage"));
        // Plain text shows characters such as < literally instead of reading them as markup.
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setText(message);
        label->setAccessibleName(message);
        const int natural = label->fontMetrics().horizontalAdvance(message) + 2;
        // Short messages get their own width and long ones wrap at the limit: with a limit of 300,
        // a text of 180 pixels gives 182, and one of 500 gives 300. The lower bound of 1 keeps the
        // width positive.
        const int width = std::max(1, std::min(preferredMaxLayoutWidth, natural));
        label->resize(width, label->heightForWidth(width));
        content = label;
    }
    auto* popover = new ns::Popover(content);
    // When the caller brings its own content, the message serves only as the accessible name.
    popover->setAccessibleName(message.isEmpty() ? VLLocalizedQString("Message") : message);
    return popover;
}

// --- notifications ------------------------------------------------------------------------------------

void VLToolViewController::postToolOperationNotification(const std::string& name, const ns::Dict& info)
{
    // The page itself is the notification's object, which is how VLToolOperationPage gets it back.
    ns::NotificationCenter::defaultCenter().post(name, std::shared_ptr<VLToolViewController>(shared_from_this()), info);
}

void VLToolViewController::postToolOperationNotification(const std::string& name)
{
    postToolOperationNotification(name, ns::Dict{{VLToolOperationToolIDKey, toolID_}});
}

ns::Value VLToolViewController::itemValue() const
{
    if (auto media = mediaObject()) return ns::Value(media->bsdName());
    if (auto url = URLObject())
        return ns::Value(url->isLocalFile() ? url->toLocalFile().toStdString() : url->toString().toStdString());
    return {};
}

std::shared_ptr<VLToolViewController> VLToolOperationPage(const ns::Notification& notification)
{
    return notification.objectAs<VLToolViewController>();
}

QVariant VLToolOperationItem(const ns::Notification& notification)
{
    // Reads the object the page shows now, not one stored with the notification.
    const auto page = VLToolOperationPage(notification);
    return page ? page->representedObject() : QVariant();
}

// --- the task monitor -----------------------------------------------------------------------------------

namespace {

// Adds one flag to the monitor: whether it also passes each task notification on to the page. The
// two factory functions below differ only in its value.
class ForwardingToolMonitor : public VLToolViewTaskMonitor {
public:
    ForwardingToolMonitor(std::shared_ptr<VLToolViewController> page, bool forward)
        : VLToolViewTaskMonitor(std::move(page)), forward_(forward)
    {
    }
    bool forward_;
};

} // namespace

std::shared_ptr<VLTaskMonitor> VLToolViewTaskMonitor::taskMonitorWithTask(
    const std::shared_ptr<VLTask>& task, const std::shared_ptr<VLToolViewController>& page)
{
    auto monitor = VLTaskMonitor::taskMonitorWithTask(task, std::make_shared<ForwardingToolMonitor>(page, false));
    monitor->setDefaultActions();
    return monitor;
}

std::shared_ptr<VLTaskMonitor> VLToolViewTaskMonitor::defaultTaskMonitorWithTask(
    const std::shared_ptr<VLTask>& task, const std::shared_ptr<VLToolViewController>& page)
{
    auto monitor = VLTaskMonitor::taskMonitorWithTask(task, std::make_shared<ForwardingToolMonitor>(page, true));
    monitor->setDefaultActions();
    return monitor;
}

namespace {
bool forwards(const VLToolViewTaskMonitor* monitor)
{
    // A monitor of another class has no such flag and does not forward.
    const auto* f = dynamic_cast<const ForwardingToolMonitor*>(monitor);
    return f && f->forward_;
}
} // namespace

bool VLToolViewTaskMonitor::isProgressTask(const VLTask& task) const
{
    // Counts the page's own task and members of a task group, so other tasks watched by this
    // monitor do not move the bar.
    return task.isGroupMember() || page_->runningTask().get() == &task;
}

void VLToolViewTaskMonitor::updateProgress(VLTask& task)
{
    VLToolProgressViewProxy* progress = page_->progressView();
    if (!progress) return;
    progress->setNormalizedValue(task.progress());
    progress->setDescription(QString::fromStdString(task.activityDescription()));
}

void VLToolViewTaskMonitor::taskWillRun(const ns::Notification& n)
{
    if (forwards(this)) page_->taskWillRun(n);
}

void VLToolViewTaskMonitor::taskDidRun(const ns::Notification& n)
{
    if (const auto task = n.objectAs<VLTask>()) {
        // Only the page's own task starts the spinning, while group members update value and text
        // as well.
        if (task == page_->runningTask())
            if (VLToolProgressViewProxy* progress = page_->progressView()) progress->setStyle(KTProgressView::spinning);
        if (isProgressTask(*task)) updateProgress(*task);
    }
    // Forwarding comes after the progress area is updated, so what the page sets in its own method
    // stands.
    if (forwards(this)) page_->taskDidRun(n);
}

void VLToolViewTaskMonitor::taskProgress(const ns::Notification& n)
{
    if (const auto task = n.objectAs<VLTask>(); task && isProgressTask(*task)) updateProgress(*task);
    if (forwards(this)) page_->taskProgress(n);
}

void VLToolViewTaskMonitor::taskMessage(const ns::Notification& n)
{
    if (forwards(this)) page_->taskMessage(n);
}

void VLToolViewTaskMonitor::taskDidFinish(const ns::Notification& n)
{
    if (forwards(this)) page_->taskDidFinish(n);
}

void VLToolViewTaskMonitor::taskWillTerminate(const ns::Notification& n)
{
    if (forwards(this)) page_->taskWillTerminate(n);
}

void VLToolViewTaskMonitor::taskDidTerminate(const ns::Notification& n)
{
    // The end of a group member leaves the spinning on, as the page's task still runs. This must
    // come before forwarding: the page may answer by resetting its running task, and the
    // comparison would then fail.
    if (const auto task = n.objectAs<VLTask>(); task && task == page_->runningTask()) {
        if (VLToolProgressViewProxy* progress = page_->progressView()) {
            progress->stopAnimation();
            progress->setStyle(KTProgressView::none);
        }
    }
    if (forwards(this)) page_->taskDidTerminate(n);
}

// --- the startup-security notice -------------------------------------------------------------------

bool VLStartupSecurityAlertApplies() { return VLBootTools::standard().secureBootEnabled(); }

void VLShowStartupSecurityAlert()
{
    // Only the build's own https address, never one read from elsewhere.
    VLShowStartupSecurityAlertWithHelpPage(KTServiceAddress("secureboot"));
}

void VLShowStartupSecurityAlertWithHelpPage(const std::string& helpAddress)
{
    if (defaults()->boolForKey(kVLDisableT2AlertKey)) return;
    const QUrl help(QString::fromStdString(helpAddress), QUrl::StrictMode);
    // An address that is malformed, not https or without a host leaves the notice with its "OK"
    // button alone.
    const bool helpPage = help.isValid() && help.scheme() == QLatin1String("https") && !help.host().isEmpty();
    std::vector<std::string> buttons = {VLLocalized("OK")};
    if (helpPage) buttons.push_back(VLLocalized("More Information\u2026"));
    auto alert = ns::alertWithStyle(
        ns::AlertStyle::Informational, VLLocalized("Startup Security"),
        VLLocalized("This computer starts with Secure Boot on. A copied system starts through Debian's signed shim "
                    "and GRUB, which the copy installs. If the firmware does not start the copy, allow it to start "
                    "from external drives, or turn Secure Boot off, in the firmware's setup."),
        buttons);
    alert->setShowsSuppressionButton(true);
    // The alert is captured so that its checkbox can be read when the answer comes.
    KTAlertBeginWithSecondaryText(alert, std::nullopt, [alert, help, helpPage](long response) {
        // The checkbox counts whichever button was pressed, and once saved it makes the test at
        // the top skip the notice from then on.
        if (alert->suppressionButtonState()) {
            auto d = defaults();
            d->setObject(kVLDisableT2AlertKey, true);
            if (!d->synchronize()) VLLog(2, "The startup-security setting could not be saved");
        }
        if (response == ns::kAlertSecondButtonReturn && helpPage) ns::openURL(help);
    });
}
