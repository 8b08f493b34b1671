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
// the caller, for a sheet), or one a test installed with setAlertPresenter.
// Alerts are shown from the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

class Alert {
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

    Alert() = default; // use create()

private:
    AlertStyle style_ = AlertStyle::Warning;
    std::string message_;
    std::string informative_;
    std::vector<std::string> buttons_;
};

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
};

// The presenter in use.
std::shared_ptr<AlertPresenter> alertPresenter();
// Installs presenter (null: the QMessageBox presenter again) and returns
// the one it replaces.
std::shared_ptr<AlertPresenter> setAlertPresenter(std::shared_ptr<AlertPresenter> presenter);
// The QMessageBox presenter.
std::shared_ptr<AlertPresenter> messageBoxAlertPresenter();

} // namespace ns
