#include "appframework/gui/confirm_operation_controller.h"

#include <QApplication>

#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/alert.h"

namespace {

// Sheets shown and not yet closed (main thread only).
int sheetsShown = 0;

std::string localized(const char* english)
{
    const auto bundle = ns::Bundle::mainBundle();
    return bundle ? bundle->localizedString(english) : std::string(english);
}

std::shared_ptr<ns::Alert> makeAlert(const VLConfirmOperationController& panel)
{
    std::vector<std::string> buttons{panel.okButtonTitle(), panel.cancelButtonTitle()};
    if (panel.alternateButtonTitle()) buttons.push_back(*panel.alternateButtonTitle());
    const std::string& line = panel.warningTitle().empty() ? panel.title() : panel.warningTitle();
    return ns::alertWithStyle(ns::AlertStyle::Warning, line, panel.message(), buttons);
}

} // namespace

std::shared_ptr<VLConfirmOperationController> VLConfirmOperationController::create(bool ignoringUserConfirmPreference)
{
    if (!ignoringUserConfirmPreference &&
        ns::UserDefaults::standardUserDefaults()->boolForKey("DoNotConfirmOperations"))
        return nullptr;
    auto panel = std::make_shared<VLConfirmOperationController>();
    panel->showDontAsk_ = !ignoringUserConfirmPreference;
    panel->title_ = localized("Warning");
    panel->warning_ = localized("The operation you are about to perform may cause data loss.");
    panel->message_ = defaultMessage();
    panel->ok_ = localized("Continue");
    panel->cancel_ = localized("Cancel");
    return panel;
}

bool VLConfirmOperationController::confirmationInProgress() { return sheetsShown != 0; }

std::string VLConfirmOperationController::defaultMessage()
{
    return localized("If the computer is turned off or a drive error occurs while this operation is in progress, "
                     "data may be lost. Please make sure you have a current backup of your data. Velmora's Clone "
                     "tool can make a copy of your drive.");
}

long VLConfirmOperationController::tagForAnswer(long answer) const
{
    const long last = alternate_ ? kAlternateButtonTag : kCancelButtonTag;
    return answer >= kOKButtonTag && answer <= last ? answer : kCancelButtonTag;
}

void VLConfirmOperationController::beginWithCompletionHandler(std::function<void(bool didUserCancel)> completion)
{
    auto self = shared_from_this(); // the panel lives until it closed
    ++sheetsShown;
    makeAlert(*this)->beginSheetModalForWindow(
        QApplication::activeWindow(), [self, completion = std::move(completion)](long answer) {
            self->clicked_ = self->tagForAnswer(answer);
            --sheetsShown;
            if (completion) ns::mainQueue().async([self, completion] { completion(self->didUserCancel()); });
        });
}

long VLConfirmOperationController::runModal()
{
    clicked_ = tagForAnswer(makeAlert(*this)->runModal());
    return clicked_;
}
