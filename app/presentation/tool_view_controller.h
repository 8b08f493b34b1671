// VLToolViewController: the base of every tool page, the page of one tool
// for one object (a media or a file URL). It builds the page's frame (a
// VLToolContainerView with the tool's header, the page's own tool view and
// the footer with the round progress button), shows the tool's inline help
// the first time, drives the button through its states, follows the task
// the page runs and reports the start, progress and end of an operation.
//
//   class VLScanPage : public VLToolViewController {
//       void loadToolView() override { setToolView(buildForm()); }
//       void progressButtonClicked(QAbstractButton* sender) override {
//           if (!busy()) {
//               auto task = makeTask();          // queued on the media's task controller
//               if (!task) { alertWithTitle("…", "…", {"OK"}, nullptr); return; }
//               progressView()->setStyle(1);
//               setRunningTask(task);
//           }
//           VLToolViewController::progressButtonClicked(sender);
//       }
//   };
//   auto page = VLToolViewController::create<VLScanPage>(toolID);
//   page->setRepresentedObject(VLRepresentedObject(media));
//
// The button's state (its "tag"):
//   0 ready    "Start"                      starts the operation
//   1 running  "Cancel", Ctrl+.             cancels the running task ("Canceling…")
//   2 help     "Next"                       dismisses the inline help for good
//   3 restart  "Restart" or "Unavailable"   restarts from an Ignivane drive (through
//                                           VLRestartManager), or only beeps
//   "Done" (the tag stays 1), Ctrl+.        resets the page to "Start"
// Setting the default title clears the Ctrl+. shortcut; runTool on a page
// that shows "Done" resets it first.
//
// Notifications posted (object: the page, a VLToolViewController):
//   VLToolOperationDidStartNotification   {"toolID", "item"}
//   VLToolOperationDidUpdateNotification  {"toolID"}
//   VLToolOperationDidFinishNotification  {"cancelled", "operation", "toolID", "message", "item", "error"}
// "item" names the represented object (a media's kernel name, a file's
// path; VLToolOperationItem gives the object itself) and is left out when
// the page has none; every other key is always there ("error" and
// "message" may be empty), so that a tool list can always clear a busy
// mark from "toolID".
//
// Deferred steps (the cancel's terminate, the resets) run on the next turn
// of the main queue. Main thread only.
#pragma once

#include <QPointer>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/notification_center.h"
#include "platform/foundation/value.h"
#include "platform/qt/view_controller.h"
#include "tasks/task_monitor.h"
#include "app/tool_operation_notifications.h"
#include "app/presentation/presentation_notifications.h"

class KTMedia;
class KTUITheme;
class QAbstractButton;
class QPushButton;
class QUrl;
class VLConfirmOperationController;
class VLTask;
class VLToolContainerView;
class VLToolInlineHelpViewController;
class VLToolProgressViewProxy;
namespace ns {
class Popover;
}

// User defaults of the inline help and of the startup-security alert.
inline constexpr char kVLHiddenInlineToolHelpKey[] = "HiddenInlineToolHelp";
inline constexpr char kVLHideAllInlineToolHelpKey[] = "HideAllInlineToolHelp";
inline constexpr char kVLDisableT2AlertKey[] = "VLDisableT2Alert";
// The Ignivane tool, which makes the drive a restart starts from.
inline constexpr char kVLIgnivaneToolID[] = "2585AAC1-B380-4C44-ADE8-A5DC6B931D62";

class VLToolViewController : public ns::ViewController,
                             public VLTaskMonitorDelegate,
                             public std::enable_shared_from_this<VLToolViewController> {
public:
    // The button states.
    enum : int { kStateReady = 0, kStateRunning = 1, kStateHelp = 2, kStateRestart = 3 };

    // A page of class T for the tool.
    template <class T>
    static std::shared_ptr<T> create(const std::string& toolID)
    {
        auto page = std::shared_ptr<T>(new T());
        page->initWithToolID(toolID);
        return page;
    }
    static std::shared_ptr<VLToolViewController> initWithToolIDOfBase(const std::string& toolID)
    {
        return create<VLToolViewController>(toolID);
    }
    ~VLToolViewController() override;

    // --- the factory and cache (tool_view_cache.cpp) --------------------------------
    using Factory = std::function<std::shared_ptr<VLToolViewController>(const std::string& toolID)>;
    // Enters the page class of a tool (the first entry for a tool keeps it).
    static bool registerToolViewControllerClass(const std::string& toolID, Factory factory);
    // The page to show for the tool and the object: the cached page when
    // it is idle or busy with an equal object, else a new page of the
    // tool's class (fallback, else this base, for a tool without one). With
    // an object and no cached page, the new page gets the object and is
    // cached; while the cached page is busy with another object, the new
    // page gets the object asked for and is not cached (its runs queue on
    // the same disk's task controller). Without an object the new page is
    // neither given one nor cached.
    static std::shared_ptr<VLToolViewController> controllerWithToolID(const std::string& toolID,
                                                                      const QVariant& representedObject,
                                                                      const Factory& fallback = nullptr);
    // The cached page, or null; never makes one.
    static std::shared_ptr<VLToolViewController> activeControllerForToolID(const std::string& toolID,
                                                                           const QVariant& representedObject);

    // --- identity ------------------------------------------------------------------------
    const std::string& toolID() const { return toolID_; }
    std::string toolName() const;
    // The class's name without "ViewController" ("VLScan").
    virtual std::string className() const { return "VLToolViewController"; }
    std::string logName() const;
    // "** <log name> <action> on <object> **" in the application log (level 4).
    void logUserAction(const std::string& action) const;

    // --- the represented object ---------------------------------------------------------
    // Ignored while the page is busy and object is none or not equal to the
    // one it has.
    void setRepresentedObject(const QVariant& object) override;
    virtual void representedObjectDidChange() {}
    bool isMediaObject() const;
    std::shared_ptr<KTMedia> mediaObject() const;
    bool isURLObject() const;
    std::optional<QUrl> URLObject() const;
    // A number that names the represented object: pages take one before
    // asynchronous work and drop results whose token is no longer valid.
    std::uint64_t asyncToken() const { return asyncToken_; }
    bool isAsyncTokenValid(std::uint64_t token) const { return token == asyncToken_; }
    virtual void update() {}
    void prepareAndUpdate();
    // Builds the page's own view (setToolView); nothing here.
    virtual void loadToolView() {}

    // --- views ------------------------------------------------------------------------------
    VLToolContainerView* containerView();
    QWidget* toolView() const { return toolView_; }
    void setToolView(QWidget* view);
    // A copy of the current theme ("vl.toolView").
    std::shared_ptr<KTUITheme> toolViewTheme() const;

    // --- progress area -----------------------------------------------------------------------
    VLToolProgressViewProxy* progressView();
    QAbstractButton* progressButton();
    int progressButtonState();
    // 1 gives the button Ctrl+. as its shortcut; any other state none.
    void setProgressButtonState(int state);
    virtual QAbstractButton* makeDefaultButton();
    // A 60 by 22 push button for pages whose makeDefaultButton wants one.
    static QPushButton* makeStandardSystemButton();
    void setDefaultProgressAttributes();
    void removeProgressView();
    // Sets the title; a longer one widens the button to fit (plus 12),
    // a shorter one keeps its width.
    void setButtonTitle(const QString& title);
    QString buttonTitle();
    virtual QString defaultButtonTitle() const;
    void setDefaultButtonTitle();
    void setDismissHelpButtonTitle();
    QString defaultDescription() const;
    void setInitialProgressDescription();
    // A block the button runs instead of its action (null: its action again).
    void setProgressButtonActionHandler(std::function<void()> handler);
    bool hasProgressButtonActionHandler();

    // --- running ------------------------------------------------------------------------------
    std::shared_ptr<VLTask> runningTask() const { return runningTask_.lock(); }
    void setRunningTask(const std::shared_ptr<VLTask>& task);
    bool busy() const { return !runningTask_.expired(); }
    bool running() const;
    // Pages override it to build and start their task graph, then call
    // this at their end (see the top).
    virtual void progressButtonClicked(QAbstractButton* sender);
    virtual void cancelToolOperation(QAbstractButton* sender);
    // The tool's cancel question with message (and, when given, the title of
    // the button that carries on): an answer to cancel cancels as the base
    // does, while the page is still busy. False when the tool has no cancel
    // question (the caller cancels at once).
    bool askBeforeCancelling(QAbstractButton* sender, const std::string& message,
                             const std::string& continueTitle = std::string());
    // Sent by pages when their task terminated (with the termination
    // notification, or nothing).
    void runningTaskDidEnd(const ns::Notification* notification);
    // Clicks the button when the page is not busy, the button is enabled
    // and no restart is required; resets a page that shows "Done" first. A
    // run asked for by another process (fromOutside) of a tool that writes
    // to a drive or a file is confirmed first, whatever the user's
    // "DoNotConfirmOperations" says.
    void runTool(bool fromOutside = false);
    // Whether the tool may change the drive or the files it is run on (the
    // tools that only read say no).
    virtual bool toolWritesToItems() const;
    // The confirmation a page asks before a destructive start: none when
    // the user turned confirmations off, unless the run came from another
    // process; a run that runTool already confirmed is not asked again.
    // completion(true) goes ahead.
    void beginConfirmation(const std::function<void(VLConfirmOperationController&)>& prepare,
                           std::function<void(bool confirmed)> completion);
    bool automaticallyResetsWhenFinished() const;
    bool wantsAutoReset() const { return wantsAutoReset_; }
    void setWantsAutoReset(bool wants) { wantsAutoReset_ = wants; }
    bool displayProgressView() const { return displayProgressView_; }
    void setDisplayProgressView(bool display) { displayProgressView_ = display; }

    // Optional steps of a page: hasResetState says whether it has one.
    virtual bool hasResetState() const { return false; }
    virtual void resetState() {}
    virtual void toolWillAppear() {}
    virtual void toolWillDisappear() {}
    virtual void helpViewDidHide() {}
    // "Save" of the tool presentation: a page that saves a report does so
    // and answers true.
    virtual bool saveDocument() { return false; }

    // --- restart -----------------------------------------------------------------------------
    bool requiresRestart() const { return requiresRestart_; }
    void setRequiresRestart(bool required);
    std::string requiredRestartDescription() const;
    bool handleForcedRestart();
    // The tool view is hidden: the tool needs a restart for the object.
    bool forcedRestart() const;

    // --- inline help -----------------------------------------------------------------------
    virtual bool shouldDisplayToolHelp() const;
    void setToolHelpHidden();
    bool isHelpViewShowing();
    const std::shared_ptr<VLToolInlineHelpViewController>& helpController() const { return helpController_; }
    void dismissHelpButtonHandler();
    void addHelpButton();
    void toggleHelpPopover(QWidget* sender);
    // The hidden-help set, read again from the user defaults.
    static void reloadHiddenToolHelp();

    // --- alerts, popovers ----------------------------------------------------------------------
    // A warning alert with the title, the message and one button per
    // title, shown through KTAlert; the progress button is disabled while it
    // shows. handler (may be empty) gets 1000 for the first button, …
    void alertWithTitle(const std::string& title, const std::string& message,
                        const std::vector<std::string>& buttonTitles, std::function<void(long)> handler);
    // A dark popover with the message as a label (or the content given), not
    // shown yet.
    ns::Popover* popoverWithMessage(const QString& message, int preferredMaxLayoutWidth, QWidget* content = nullptr);

    // --- notifications --------------------------------------------------------------------------
    void postToolOperationNotification(const std::string& name, const ns::Dict& info);
    void postToolOperationNotification(const std::string& name);
    // The represented object as it is named in the notifications' "item".
    ns::Value itemValue() const;

    // --- the task monitor's calls (VLToolViewTaskMonitor) --------------------------------------
    void toolRunningTaskDidRun(const ns::Notification& notification);
    void toolRunningTaskWillTerminate(const ns::Notification& notification);
    void containerViewWillActivate();
    void containerViewWillDeactivate();

    // For the hosting in status controllers (tool_presentation_support.h).
    ns::NotificationCenter::ObserverToken& cleanupToken() { return cleanupToken_; }

protected:
    VLToolViewController() = default;
    virtual void initWithToolID(const std::string& toolID);
    void loadView() override;

private:
    enum class ButtonAction { none, progressClicked, dismissHelp };
    void updateToolInfo();
    void fsItemContentsDidChange(const ns::Notification& notification);
    void buttonClicked();
    void setButtonAction(ButtonAction action) { buttonAction_ = action; }
    void later(std::function<void(VLToolViewController&)> step);
    void resetFromDone();
    bool showsDone();
    void setDescription(const QString& text);

    std::string toolID_;
    QPointer<QWidget> toolView_;
    std::shared_ptr<VLToolInlineHelpViewController> helpController_;
    std::weak_ptr<VLTask> runningTask_;
    std::shared_ptr<VLTaskMonitor> runningMonitor_;
    bool wantsAutoReset_ = false;
    bool displayProgressView_ = false;
    bool requiresRestart_ = false;
    // The "Unavailable" form disabled the button (leaving the restart state
    // enables it again).
    bool unavailableDisabledButton_ = false;
    bool runFromOutside_ = false;
    bool outsideRunConfirmed_ = false;
    bool done_ = false;
    std::uint64_t asyncToken_ = 0;
    ButtonAction buttonAction_ = ButtonAction::none;
    std::vector<ns::NotificationCenter::ObserverToken> observers_;
    ns::NotificationCenter::ObserverToken cleanupToken_;
    // Steps scheduled for later are dropped once the page is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Feeds a page's progress view from its task: for the page's running task
// and the members of its group, the task's progress and activity
// description; the running task's run sets the spinning style, its end
// stops the animation and hides the indicator; then the page's own monitor
// steps (VLTaskMonitorDelegate) run.
class VLToolViewTaskMonitor : public VLTaskMonitorDelegate {
public:
    static std::shared_ptr<VLTaskMonitor> taskMonitorWithTask(const std::shared_ptr<VLTask>& task,
                                                              const std::shared_ptr<VLToolViewController>& page);
    static std::shared_ptr<VLTaskMonitor> defaultTaskMonitorWithTask(const std::shared_ptr<VLTask>& task,
                                                                     const std::shared_ptr<VLToolViewController>& page);

    explicit VLToolViewTaskMonitor(std::shared_ptr<VLToolViewController> page) : page_(std::move(page)) {}
    void taskWillRun(const ns::Notification& n) override;
    void taskDidRun(const ns::Notification& n) override;
    void taskProgress(const ns::Notification& n) override;
    void taskMessage(const ns::Notification& n) override;
    void taskDidFinish(const ns::Notification& n) override;
    void taskWillTerminate(const ns::Notification& n) override;
    void taskDidTerminate(const ns::Notification& n) override;

    bool isProgressTask(const VLTask& task) const;
    void updateProgress(VLTask& task);

private:
    std::shared_ptr<VLToolViewController> page_;
};

// The page and its object that a tool operation notification names.
std::shared_ptr<VLToolViewController> VLToolOperationPage(const ns::Notification& notification);
QVariant VLToolOperationItem(const ns::Notification& notification);

// The notice that the firmware's Secure Boot decides which systems start:
// a copied system starts through Debian's signed shim and GRUB. Shown
// through KTAlert unless "VLDisableT2Alert" is set; its check box sets it.
// The second button opens the build's https address of the notice's help
// page (KTServiceAddress("secureboot")) and is shown only when there is one.
void VLShowStartupSecurityAlert();
// The same notice with helpAddress as its help page: only an https address
// with a host gets the second button (the one above passes the build's).
void VLShowStartupSecurityAlertWithHelpPage(const std::string& helpAddress);
// Whether the notice applies to this machine: Secure Boot is on.
bool VLStartupSecurityAlertApplies();
