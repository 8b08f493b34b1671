/*
 * Builds the panel that asks before a risky operation, shows it and remembers the answer. create()
 * fills in default texts, the setters change them, and beginWithCompletionHandler() or runModal()
 * hands the panel to the installed presenter or, without one, to an alert from makeAlert(). Either
 * way the answer is a button position, which tagForAnswer() turns into the tag kept in clicked_,
 * and didUserCancel() reads that tag. The presenter and the count of open sheets are shared by all
 * panels.
 */
#include "appframework/gui/confirm_operation_controller.h"

#include <QApplication>

#include <sys/stat.h>

#include <utility>

#include <vector>

#include "base/path.h"
#include "base/string_extensions.h"
#include "media/media.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/alert.h"
#include "tasks/tool_registry.h"

namespace {

// Sheets shown and not yet closed (main thread only).
int sheetsShown = 0;

// Returns a reference so that setPresenter() can swap the shared pointer in place; it starts out
// null, which selects the alert.
std::shared_ptr<VLConfirmPresenter>& installedPresenter()
{
    static std::shared_ptr<VLConfirmPresenter> presenter;
    return presenter;
}

using ns::localized;

} // namespace

std::shared_ptr<VLConfirmOperationController> VLConfirmOperationController::create(bool ignoringUserConfirmPreference)
{
    // Null tells the caller to go ahead without asking. The preference is read anew for each
    // panel, and not at all when it is ignored.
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

std::shared_ptr<ns::Alert> VLConfirmOperationController::makeAlert() const
{
    std::vector<std::string> buttons{ok_, cancel_};
    // Answers are read by position, so the alternate button must stay third, after OK and Cancel.
    if (alternate_) buttons.push_back(*alternate_);
    // A panel whose warning line was cleared, such as a cancel confirmation, shows its title
    // instead.
    return ns::alertWithStyle(ns::AlertStyle::Warning, warning_.empty() ? title_ : warning_, message_, buttons);
}

bool VLConfirmOperationController::confirmationInProgress() { return sheetsShown != 0; }

std::shared_ptr<VLConfirmPresenter> VLConfirmOperationController::setPresenter(
    std::shared_ptr<VLConfirmPresenter> presenter)
{
    return std::exchange(installedPresenter(), std::move(presenter));
}

std::string VLConfirmOperationController::defaultMessage()
{
    return localized("If the computer is turned off or a drive error occurs while this operation is in progress, "
                     "data may be lost. Please make sure you have a current backup of your data. Velmora's Clone "
                     "tool can make a copy of your drive.");
}

// Maps a button position to the tag that button stands for. In a cancel confirmation 1000 becomes
// 1001, so pressing the first button makes didUserCancel() true. An answer of 1002 on a panel
// without an alternate button falls through to the second button's tag, like any unknown answer.
long VLConfirmOperationController::tagForAnswer(long answer) const
{
    if (answer == kOKButtonTag) return firstButtonTag_;
    if (answer == kAlternateButtonTag && alternate_) return kAlternateButtonTag;
    return secondButtonTag_;
}

std::shared_ptr<VLConfirmOperationController> VLConfirmOperationController::cancelConfirmationForTool(
    const std::string& tool)
{
    auto panel = create();
    if (!panel) return nullptr;
    panel->warning_.clear();
    panel->title_ = localized("Cancel?");
    // Reuses the localized "Cancel" and so must run before cancel_ is overwritten on the next
    // line.
    panel->ok_ = panel->cancel_;
    panel->cancel_ = NSString::stringByFillingPlaceholders(localized("Continue %@"), {VLToolRegistry::shortNameOfTool(tool)});
    panel->firstButtonTag_ = kCancelButtonTag;
    panel->secondButtonTag_ = kOKButtonTag;
    return panel;
}

namespace {

std::string destroyAllDataWarning()
{
    return localized("The operation you are about to perform will destroy all data.");
}

} // namespace

void VLConfirmOperationController::setDestructiveMessage(KTMedia& media)
{
    warning_ = destroyAllDataWarning();
    message_ = NSString::stringByFillingPlaceholders(
        localized("Continuing will destroy all data on '%@'. Please make sure you have a current backup of your "
                  "data. Velmora's Clone tool can make a copy of your drive."),
        {media.volumeProxy()->displayName()});
}

void VLConfirmOperationController::setDestructiveMessage(const std::string& path)
{
    setDestructiveMessage(std::vector<std::string>{path});
}

void VLConfirmOperationController::setDestructiveMessage(const std::vector<std::string>& paths)
{
    warning_ = destroyAllDataWarning();
    // The description stays as it was here, though the warning line has already changed.
    if (paths.empty()) return;
    if (paths.size() == 1) {
        const std::string name = kestrune::filesystem::v1::last_component(paths.front()).string().str();
        struct stat st {};
        // stat() follows symbolic links, so a link to a folder gets the folder text.
        const bool folder = ::stat(paths.front().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        message_ = NSString::stringByFillingPlaceholders(
            folder ? localized("Continuing will destroy every item in the folder '%@' and its sub-folders. Please "
                               "make sure you have a current backup of the folder.")
                   : localized("Continuing will destroy the file '%@'. Please make sure you have a current backup "
                               "of the file."),
            {name});
        return;
    }
    // The count goes in where the text has its number.
    std::string text = localized("Continuing will destroy %lu items. In addition, every item contained in all "
                                 "folders will be destroyed. Please make sure you have a current backup of all "
                                 "items.");
    // Replaces the three characters of "%lu", so 12 paths read "destroy 12 items". A translation
    // without the placeholder is shown unchanged.
    if (const auto at = text.find("%lu"); at != std::string::npos)
        text.replace(at, 3, std::to_string(paths.size()));
    message_ = std::move(text);
}

void VLConfirmOperationController::beginWithCompletionHandler(std::function<void(bool didUserCancel)> completion)
{
    // Needs a panel owned by a shared_ptr, as create() returns it; shared_from_this() throws
    // otherwise.
    auto self = shared_from_this(); // the panel lives until it closed
    // Counted before the sheet is handed over, because a presenter may answer from within
    // beginSheet().
    ++sheetsShown;
    // Has to run once for each sheet, since it balances the increment above.
    auto answered = [self, completion = std::move(completion)](long answer) {
        self->clicked_ = self->tagForAnswer(answer);
        --sheetsShown;
        // Queued after the count went down, so the completion can open another confirmation
        // without counting this one. The answer is read from clicked_ when the completion runs,
        // not when it is queued.
        if (completion) ns::mainQueue().async([self, completion] { completion(self->didUserCancel()); });
    };
    if (const auto presenter = installedPresenter()) {
        presenter->beginSheet(*this, std::move(answered));
        return;
    }
    makeAlert()->beginSheetModalForWindow(QApplication::activeWindow(), std::move(answered));
}

long VLConfirmOperationController::runModal()
{
    // The local copy keeps the presenter alive during the modal run even if setPresenter()
    // replaces it meanwhile. Modal runs are not counted in sheetsShown.
    const auto presenter = installedPresenter();
    clicked_ = tagForAnswer(presenter ? presenter->runModal(*this) : makeAlert()->runModal());
    return clicked_;
}
