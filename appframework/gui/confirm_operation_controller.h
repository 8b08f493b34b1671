// VLConfirmOperationController: the panel that asks the user before an
// operation that may lose data. A caller makes it (none when the user turned
// confirmations off: then it goes ahead as if confirmed), sets texts and
// buttons, and shows it as a sheet with a completion handler or modally.
//
//   if (auto confirm = VLConfirmOperationController::create()) {
//       confirm->setOKButtonTitle("Erase");
//       confirm->beginWithCompletionHandler([=](bool cancelled) { if (!cancelled) erase(); });
//   } else {
//       erase();
//   }
//
// The panel shows its warning line as the message and the description as
// the informative text, with the buttons OK (tag 1000), Cancel (1001) and,
// when titled, the alternate button (1002) (a cancel confirmation swaps the
// first two tags, see cancelConfirmationForTool). It is presented through the
// confirmation presenter the desktop installed (VLConfirmPresenter, the main
// window's own sheet), else through the process's alert presenter
// (platform/qt/alert.h), attached to the active window when there is one.
// An answer that names none of the buttons (the program closed the panel)
// counts as the second button: Cancel, or for a cancel confirmation,
// carrying on.
//
// While a sheet is shown, confirmationInProgress() is true, so that a second
// question asked meanwhile can use a plain alert instead of a second panel.
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class KTMedia;
class VLConfirmOperationController;
namespace ns {
class Alert;
}

// What puts a confirmation on the screen. An answer is the position of the
// button chosen: kOKButtonTag for the first (OK) button, kCancelButtonTag
// for the second, kAlternateButtonTag for the alternate one; anything else
// means the panel closed without a button.
class VLConfirmPresenter {
public:
    virtual ~VLConfirmPresenter() = default;
    virtual void beginSheet(const VLConfirmOperationController& panel, std::function<void(long answer)> answered) = 0;
    virtual long runModal(const VLConfirmOperationController& panel) = 0;
};

class VLConfirmOperationController : public std::enable_shared_from_this<VLConfirmOperationController> {
public:
    static constexpr long kOKButtonTag = 1000;
    static constexpr long kCancelButtonTag = 1001;
    static constexpr long kAlternateButtonTag = 1002;

    // A panel with the default texts and buttons, or null when the user
    // default "DoNotConfirmOperations" is set (ignoringUserConfirmPreference
    // false). Questions that must be answered pass true.
    static std::shared_ptr<VLConfirmOperationController> create(bool ignoringUserConfirmPreference = false);
    static bool confirmationInProgress();
    // Installs presenter (null: the process's alert again) and answers the
    // one it replaces.
    static std::shared_ptr<VLConfirmPresenter> setPresenter(std::shared_ptr<VLConfirmPresenter> presenter);
    static std::string defaultMessage();
    // The question whether to cancel a running tool: titled "Cancel?", no
    // warning line, its default button reads "Cancel" and answers the
    // Cancel tag (didUserCancel() true: stop the tool), the other reads
    // "Continue <tool's short name>" and answers the OK tag. Closing it
    // without a button keeps the tool running. Null when the user turned
    // confirmations off. The caller sets the description.
    static std::shared_ptr<VLConfirmOperationController> cancelConfirmationForTool(const std::string& tool);

    // The warning that everything on the item will be destroyed, with a
    // description naming it: the media (by its volume's display name), the
    // one folder or file at a path (by its last component; a path that
    // does not exist counts as a file), or how many items several paths
    // are. No paths at all keep the description as it was.
    void setDestructiveMessage(KTMedia& media);
    void setDestructiveMessage(const std::string& path);
    void setDestructiveMessage(const std::vector<std::string>& paths);

    const std::string& title() const { return title_; }
    const std::string& warningTitle() const { return warning_; }
    void setWarningTitle(std::string text) { warning_ = std::move(text); }
    const std::string& message() const { return message_; }
    void setMessage(std::string text) { message_ = std::move(text); }
    const std::string& okButtonTitle() const { return ok_; }
    void setOKButtonTitle(std::string title) { ok_ = std::move(title); }
    const std::string& cancelButtonTitle() const { return cancel_; }
    void setCancelButtonTitle(std::string title) { cancel_ = std::move(title); }
    // nullopt hides the alternate button.
    const std::optional<std::string>& alternateButtonTitle() const { return alternate_; }
    void setAlternateButtonTitle(std::optional<std::string> title) { alternate_ = std::move(title); }
    // Whether the panel was made under the user's preference (false when it
    // was made while ignoring it).
    bool showDontAsk() const { return showDontAsk_; }

    // Shows the panel as a sheet; completion (may be empty) gets
    // didUserCancel() on the main queue after the panel closed.
    void beginWithCompletionHandler(std::function<void(bool didUserCancel)> completion);
    // Shows the panel modally and returns clickedButton().
    long runModal();

    // The panel as the process's alert shows it (the presenter's fallback).
    std::shared_ptr<ns::Alert> makeAlert() const;

    long clickedButton() const { return clicked_; }
    bool didUserCancel() const { return clicked_ == kCancelButtonTag; }

    VLConfirmOperationController() = default; // use create()

private:
    long tagForAnswer(long answer) const;

    std::string title_;
    std::string warning_;
    std::string message_;
    std::string ok_;
    std::string cancel_;
    std::optional<std::string> alternate_;
    // The tags the first and the second button answer (swapped in a cancel
    // confirmation, whose first button is the one that cancels).
    long firstButtonTag_ = kOKButtonTag;
    long secondButtonTag_ = kCancelButtonTag;
    bool showDontAsk_ = true;
    long clicked_ = 0;
};
