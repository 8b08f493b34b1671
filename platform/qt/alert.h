// ns::Alert: a message to the user with up to a few buttons, shown modally
// or as a sheet on a window, and the presenter that puts it on the screen.
//
//   auto alert = ns::alertWithStyle(ns::AlertStyle::Critical, "The disk could not be erased.",
//                                   std::nullopt, {"OK", "Show Log"});
//   if (alert->runModal() == ns::kAlertSecondButtonReturn) showLog();
//
// Answers: the button that closed the alert, counted from the first one
// added: 1000, 1001, 1002, and so on. An alert without buttons gets one
// "OK" button when it is shown (answer 1000). The user closes an alert with
// a button only (Escape presses the button titled "Cancel" when there is
// one); an alert that the program itself closes answers
// kModalResponseCancel.
//
// Texts are shown as plain text, never as markup: a message that holds a
// file name with "<" in it shows that name.
//
// Presenting goes through the process's AlertPresenter: the QMessageBox one
// by default (application-modal for runModal; window-modal, not blocking
// the caller, for a sheet; a free-standing window above the others for a
// floating alert), or one a test installed with setAlertPresenter.
// Alerts are shown from the main thread.
//
// Beyond its texts and buttons an alert can carry an accessory view (any
// widget, shown under the informative text: platform/qt/alert_accessories.h
// has the secondary-text and web-page ones) and a suppression check box
// ("Do not show this message again") whose state the caller reads after
// the answer.
//
//   auto alert = ns::alertWithStyle(ns::AlertStyle::Warning, "Low space", std::nullopt, {"OK"});
//   alert->setShowsSuppressionButton(true);
//   alert->beginFloating([alert](long) { if (alert->suppressionButtonState()) stopAsking(); });
#pragma once

#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QMessageBox;
class QWidget;

namespace ns {

enum class AlertStyle : long {
    Warning = 0,
    Informational = 1,
    Critical = 2,
};

inline constexpr long kAlertFirstButtonReturn = 1000;
inline constexpr long kAlertSecondButtonReturn = 1001;
inline constexpr long kAlertThirdButtonReturn = 1002;
inline constexpr long kModalResponseCancel = 0;

class Alert : public std::enable_shared_from_this<Alert> {
public:
    static std::shared_ptr<Alert> create();

    AlertStyle alertStyle() const { return style_; }
    void setAlertStyle(AlertStyle style) { style_ = style; }
    const std::string& messageText() const { return message_; }
    void setMessageText(std::string text) { message_ = std::move(text); }
    const std::string& informativeText() const { return informative_; }
    void setInformativeText(std::string text) { informative_ = std::move(text); }

    // Adds a button after the ones already there.
    void addButtonWithTitle(std::string title) { buttons_.push_back(std::move(title)); }
    const std::vector<std::string>& buttonTitles() const { return buttons_; }

    // Shows the alert and waits for a button; returns its answer.
    long runModal();
    // Shows the alert on window without waiting; completion (may be empty)
    // gets the answer once a button is pressed. A null window shows it
    // modally instead and then calls completion.
    void beginSheetModalForWindow(QWidget* window, std::function<void(long response)> completion);
    // Shows the alert in a window of its own that stays above the
    // program's other windows and blocks none of them, and returns at once;
    // completion gets the answer once, when a button is pressed.
    void beginFloating(std::function<void(long response)> completion);

    // The view shown under the informative text; the alert owns it (null:
    // none; a view set before is deleted).
    void setAccessoryView(QWidget* view);
    QWidget* accessoryView() const;

    // The check box under the texts, its title and its state (the user's
    // choice once the alert has answered).
    void setShowsSuppressionButton(bool shows) { showsSuppression_ = shows; }
    bool showsSuppressionButton() const { return showsSuppression_; }
    const std::string& suppressionButtonTitle() const { return suppressionTitle_; }
    void setSuppressionButtonTitle(std::string title) { suppressionTitle_ = std::move(title); }
    bool suppressionButtonState() const;
    void setSuppressionButtonState(bool checked);

    // The QMessageBox that shows the alert in its own window (modal or
    // floating), made and filled from the alert on first use and kept; a
    // sheet gets a box of its own. Its accessible name is the message.
    QMessageBox* window() const;
    // Fills the window from the alert as it is now and gives it the size
    // it will be shown at.
    void layout() const;
    // Whether the alert's window is on the screen.
    bool isVisible() const;

    Alert() = default; // use create()
    ~Alert();
    Alert(const Alert&) = delete;
    Alert& operator=(const Alert&) = delete;

private:
    AlertStyle style_ = AlertStyle::Warning;
    std::string message_;
    std::string informative_;
    std::vector<std::string> buttons_;
    QPointer<QWidget> accessory_;
    bool showsSuppression_ = false;
    std::string suppressionTitle_ = "Do not show this message again";
    mutable bool suppressionState_ = false;
    mutable QPointer<QMessageBox> window_;
};

inline constexpr char kSuppressionButtonObjectName[] = "suppressionButton";
inline constexpr char kAccessoryViewObjectName[] = "accessoryView";

// A new alert with style and message, the informative text when given, and
// one button per title in the order given. Nothing is shown.
std::shared_ptr<Alert> alertWithStyle(AlertStyle style, const std::string& message,
                                      const std::optional<std::string>& informativeText,
                                      const std::vector<std::string>& buttonTitles);

// What shows alerts. Called on the main thread.
class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    // Shows alert modally and returns the answer.
    virtual long runModal(const Alert& alert) = 0;
    // Shows alert attached to window (not null) and returns at once;
    // completion, when not empty, gets the answer later.
    virtual void beginSheet(const Alert& alert, QWidget* window, std::function<void(long response)> completion) = 0;
    // Shows alert as a floating window and returns at once; completion gets
    // the answer once. By default: runModal, then completion.
    virtual void beginFloating(Alert& alert, std::function<void(long response)> completion);
};

// The presenter in use.
std::shared_ptr<AlertPresenter> alertPresenter();
// Installs presenter (null: the QMessageBox presenter again) and returns
// the one it replaces.
std::shared_ptr<AlertPresenter> setAlertPresenter(std::shared_ptr<AlertPresenter> presenter);
// The QMessageBox presenter.
std::shared_ptr<AlertPresenter> messageBoxAlertPresenter();

} // namespace ns
