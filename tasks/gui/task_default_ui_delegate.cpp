/*
 * Puts a task's error to the user as a question and reports the choice as a recovery option index.
 * The options are first sorted into three slots that keep their index, and both ways of asking
 * read those slots. Each way then remembers which option it put on which button, since button
 * order and option order differ, and translates the pressed button back. The answer comes through
 * the handler, not as a return value.
 */
#include "tasks/gui/task_default_ui_delegate.h"

#include <QApplication>
#include <QString>

#include <array>
#include <vector>

#include "appframework/gui/confirm_operation_controller.h"
#include "platform/qt/alert.h"
#include "tasks/task_text.h"

namespace {

// Recovery options 0 to 2; an absent or empty one is nullopt.
std::array<std::optional<std::string>, 3> optionsOf(const ns::Error& error)
{
    // The slots start as nullopt, so a short list leaves the rest unset and a fourth option or
    // later is ignored. {"", "Stop", ""} fills slot 1 only; indexes never shift.
    std::array<std::optional<std::string>, 3> options;
    const auto given = error.localizedRecoveryOptions();
    for (std::size_t i = 0; i < options.size() && i < given.size(); ++i)
        if (!given[i].empty()) options[i] = given[i];
    return options;
}

void askWithAlert(const ns::Error& error, const std::array<std::optional<std::string>, 3>& options,
                  std::function<void(long)> handler)
{
    std::vector<std::string> titles;
    // Runs parallel to titles: {"Skip", "", "Skip All"} gives {0, 2}, so the second button answers
    // 2.
    std::vector<long> optionOfButton;
    for (long index : {1L, 0L, 2L}) {
        if (!options[index]) continue;
        titles.push_back(*options[index]);
        optionOfButton.push_back(index);
    }
    auto alert = ns::alertWithStyle(ns::AlertStyle::Warning, error.localizedDescription(),
                                    error.localizedFailureReason(), titles);
    alert->beginSheetModalForWindow(QApplication::activeWindow(),
                                    [optionOfButton, handler = std::move(handler)](long answer) {
                                        // Buttons count up from kAlertFirstButtonReturn. The range
                                        // check turns a cancel response, or the alert's own button
                                        // when titles is empty, into -1 instead of an index past
                                        // the end.
                                        const long button = answer - ns::kAlertFirstButtonReturn;
                                        const bool known =
                                            button >= 0 && button < static_cast<long>(optionOfButton.size());
                                        handler(known ? optionOfButton[button] : -1);
                                    });
}

bool isCancelTitle(const std::string& title)
{
    // Compares with the localized word, so the option's title has to be in the same language to
    // count as Cancel.
    return QString::fromStdString(title).compare(QString::fromStdString(VLLocalized("Cancel")), Qt::CaseInsensitive) ==
           0;
}

} // namespace

std::shared_ptr<VLTaskDefaultUIDelegate> VLTaskDefaultUIDelegate::UIDelegate()
{
    return std::make_shared<VLTaskDefaultUIDelegate>();
}

void VLTaskDefaultUIDelegate::getRequiredResponseToError(const ns::Error& error,
                                                         std::function<void(long response)> responseHandler)
{
    const auto options = optionsOf(error);
    if (VLConfirmOperationController::confirmationInProgress()) {
        askWithAlert(error, options, std::move(responseHandler));
        return;
    }
    auto panel = VLConfirmOperationController::create(true);
    if (const std::string description = error.localizedDescription(); !description.empty())
        panel->setWarningTitle(description);
    panel->setMessage(error.localizedFailureReason().value_or(std::string()));
    // The option each button answers; -1 for a button left with its own title.
    long okOption = -1, cancelOption = -1;
    // {"Skip", "Cancel"} gives okOption 0 and cancelOption 1; {"Retry", "Stop"} puts Stop on OK
    // (1) and Retry on Cancel (0).
    if (options[1] && isCancelTitle(*options[1])) {
        panel->setCancelButtonTitle(*options[1]);
        cancelOption = 1;
        if (options[0]) panel->setOKButtonTitle(*options[0]), okOption = 0;
    } else if (options[1]) {
        panel->setOKButtonTitle(*options[1]);
        okOption = 1;
        if (options[0]) panel->setCancelButtonTitle(*options[0]), cancelOption = 0;
    } else if (options[0]) {
        panel->setOKButtonTitle(*options[0]);
        okOption = 0;
    }
    if (options[2]) panel->setAlternateButtonTitle(*options[2]);
    // The panel is captured because the bool cannot tell three buttons apart; clickedButton can.
    // The delegate is not captured, so it may be gone before the answer comes.
    panel->beginWithCompletionHandler([panel, okOption, cancelOption, handler = std::move(responseHandler)](bool) {
        switch (panel->clickedButton()) {
        case VLConfirmOperationController::kOKButtonTag: handler(okOption); break;
        case VLConfirmOperationController::kAlternateButtonTag: handler(2); break;
        // Anything but OK or the alternate button counts as Cancel, including a panel closed
        // without a click.
        default: handler(cancelOption); break;
        }
    });
}
