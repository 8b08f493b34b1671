/*
 * Creates a bootable Ignivane drive, updates an existing one, or picks one to restart to. The
 * media chooser asks this class which drives to list and reports the choice to
 * chooserDidChooseMedia, which sets the text, title and action of the progress button. A click
 * passes progressButtonClicked's checks and a confirmation before startCreation locks the chooser
 * and createRecoveryOn starts the task group. The observers attached there show progress and
 * unlock the chooser at the end. willRestart_ switches the page to its restart mode, in which
 * closing the window hands the choice over through chosenMedia.
 */
#include "app/tools/system_recovery_view_controller.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QUrl>
#include <QWidget>

#include <filesystem>

#include "app/application.h"
#include "app/ignivane/recovery_task.h"
#include "app/presentation/presentation_text.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tool_container_view.h"
#include "app/presentation/tool_page_support.h"
#include "app/presentation/tool_presentation_history.h"
#include "appframework/build_info.h"
#include "appframework/gui/confirm_operation_controller.h"
#include "appframework/gui/gui_application.h"
#include "base/byte_values.h"
#include "base/version_numbers.h"
#include "clone/setup/recovery_setup.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "media/media_notifications.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/alert.h"
#include "platform/qt/desktop_services.h"
#include "tasks/media_rules.h"
#include "tasks/task.h"
#include "tasks/task_controller.h"
#include "tasks/task_group.h"
#include "tasks/task_monitor.h"
#include "tasks/task_text.h"
#include "trace/app_log.h"
#include "uikit/alert.h"
#include "uikit/progress_view.h"

namespace {

// Reads the top three bytes as dotted numbers and drops the lowest: 0x0C050100 gives "12.5.1", and
// the 0 that systemVersionOf returns gives "0.0.0".
std::string versionText(std::uint32_t packed)
{
    return std::to_string(packed >> 24 & 0xFF) + "." + std::to_string(packed >> 16 & 0xFF) + "." +
           std::to_string(packed >> 8 & 0xFF);
}

// 0 when there is no volume or it is not mounted, since the version is read from the mounted
// files.
std::uint32_t systemVersionOf(const KTMediaRef& volume)
{
    const auto url = volume ? volume->mountURL() : std::nullopt;
    return url ? KTSystemVersionAtURL(*url) : 0;
}

std::string nameOf(const KTMediaRef& media) { return media ? media->displayName() : std::string(); }

} // namespace

void VLSystemRecoveryViewController::registerPageClass()
{
    VLToolViewController::registerToolViewControllerClass(
        kVLIgnivaneToolID, [](const std::string& toolID) -> std::shared_ptr<VLToolViewController> {
            return VLToolViewController::create<VLSystemRecoveryViewController>(toolID);
        });
}

// A provider set on the page takes precedence; otherwise the application's controller is looked up
// on each call instead of being stored.
std::shared_ptr<KTMediaProvider> VLSystemRecoveryViewController::provider() const
{
    if (provider_) return provider_;
    return KTMediaController::mediaController();
}

std::shared_ptr<ns::Bundle> VLSystemRecoveryViewController::applicationBundle() const
{
    return appBundle_ ? appBundle_ : ns::Bundle::mainBundle();
}

// Puts Ignivane volumes first and the other media after them by ascending size: an Ignivane volume
// of 64 GB, then 32 GB, then 500 GB.
bool VLSystemRecoveryViewController::chooserOrder(const KTMediaRef& a, const KTMediaRef& b)
{
    const auto volumeA = a ? a->volumeProxy() : nullptr;
    const auto volumeB = b ? b->volumeProxy() : nullptr;
    const bool ignivaneA = volumeA && volumeA->isKestruneRecoveryVolume();
    const bool ignivaneB = volumeB && volumeB->isKestruneRecoveryVolume();
    if (ignivaneA != ignivaneB) return ignivaneA;
    // Two Ignivane volumes count as equal. The answer has to be false in both directions, or the
    // comparator would not be a valid ordering for a sort.
    if (ignivaneA) return false;
    return a->size() < b->size();
}

// --- the page ------------------------------------------------------------------------------------

void VLSystemRecoveryViewController::loadToolView()
{
    chooser_ = std::make_shared<VLMediaChooserViewController>(provider_);
    chooser_->setDelegate(std::static_pointer_cast<VLSystemRecoveryViewController>(shared_from_this()));
    chooser_->setMediaSortComparator(&VLSystemRecoveryViewController::chooserOrder);
    setToolView(chooser_->view());
    // Comes after the chooser is made, because resetState returns at once without one.
    resetState();
    // Secure Boot decides which systems the firmware starts.
    if (VLStartupSecurityAlertApplies()) VLShowStartupSecurityAlert();
}

std::string VLSystemRecoveryViewController::installerAddress()
{
    // Only the build's own https address, never one read from elsewhere.
    const QUrl url(QString::fromUtf8(KTServiceAddress("installer")), QUrl::StrictMode);
    // The empty string makes showBootPolicyAlert leave out the installer button.
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) return {};
    return url.toString().toStdString();
}

void VLSystemRecoveryViewController::toolWillAppear()
{
    // In restart mode an existing drive is being picked, so the advice on how to make one is not
    // shown.
    if (willRestart_) return;
    showBootPolicyAlert(installerAddress());
}

void VLSystemRecoveryViewController::showBootPolicyAlert(const std::string& installer)
{
    // The address is checked again here, since it arrives as a parameter and is later opened in
    // the browser.
    const QUrl installerURL(QString::fromStdString(installer), QUrl::StrictMode);
    const bool offersInstaller =
        installerURL.isValid() && installerURL.scheme() == QLatin1String("https") && !installerURL.host().isEmpty();
    enum class Answer { clone, installer, carryOn };
    std::vector<std::string> titles = {VLLocalized("Open Clone Tool")};
    // Runs parallel to titles, so that a button's position leads to its meaning: the second button
    // is the installer when it is offered and Continue when it is not. Both lists must grow
    // together.
    std::vector<Answer> answers = {Answer::clone};
    if (offersInstaller) {
        titles.push_back(VLLocalized("Get Debian Installer\u2026"));
        answers.push_back(Answer::installer);
    }
    titles.push_back(VLLocalized("Continue (Ignivane)"));
    answers.push_back(Answer::carryOn);
    auto alert = ns::alertWithStyle(
        ns::AlertStyle::Warning, VLLocalized("Linux Bootable Drive"),
        VLLocalized("It\u2019s highly recommended to clone the system drive or use a Debian installer to create an "
                    "external bootable drive. An Ignivane drive starts through its own GRUB; with UEFI Secure Boot "
                    "on it starts through Debian's signed shim and GRUB, and firmware that does not trust them will "
                    "not start it."),
        titles);
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    // The response can arrive after this function has returned, so the answers and the address are
    // captured by value and the page weakly.
    KTAlertBeginWithSecondaryText(alert, std::nullopt, [weak, answers, installerURL](long response) {
        auto self = std::static_pointer_cast<VLSystemRecoveryViewController>(weak.lock());
        // Button responses count up from kAlertFirstButtonReturn, so the second button gives index
        // 1. A response outside the list is ignored.
        const long index = response - ns::kAlertFirstButtonReturn;
        if (!self || index < 0 || index >= static_cast<long>(answers.size())) return;
        switch (answers[static_cast<std::size_t>(index)]) {
        case Answer::clone: {
            self->resetState();
            // Copied before queuing, so the block on the main queue works without the page, which
            // may be replaced by then.
            const QVariant object = self->representedObject();
            // After the alert has closed.
            ns::mainQueue().async([object] {
                if (auto selection = VLToolSelectionForObject(VLRecoveryTask::CloneToolID, object, false))
                    velmora::VLApplication::sendToolSelection(*selection);
            });
            return;
        }
        case Answer::installer:
            self->logUserAction("get installer");
            ns::openURL(installerURL);
            // Leaves the page for the previous one, as the user has chosen another way to make the
            // drive.
            if (auto history = VLToolPresentationHistoryManager::sharedPresentationHistory()) history->goBack(nullptr);
            return;
        case Answer::carryOn:
            return;
        }
    });
}

void VLSystemRecoveryViewController::representedObjectDidChange()
{
    // A running job keeps its progress display and its locked chooser when the page's object
    // changes.
    if (!busy()) resetState();
}

void VLSystemRecoveryViewController::resetState()
{
    if (!chooser_) return;
    // Removes the restart action that chooserDidChooseMedia may have installed; otherwise the
    // button would still close the window after the choice was cleared.
    setProgressButtonActionHandler(nullptr);
    setDefaultButtonTitle();
    resetProgressState();
    // Undoes the lock that startCreation sets, also on the path where the job could not be
    // started.
    chooser_->setEnabled(true);
    chooser_->reset();
}

// The idle state is the same one that appears when the help view goes away, so both share one
// implementation.
void VLSystemRecoveryViewController::resetProgressState() { helpViewDidHide(); }

void VLSystemRecoveryViewController::helpViewDidHide()
{
    // While help is showing, the prompt is held back; it is set when the help hides and this
    // method runs again.
    if (!chooser_ || isHelpViewShowing()) return;
    if (auto* button = progressButton()) button->setEnabled(false);
    setProgressDescription(
        VLLocalized("Select a Ignivane drive or select a new drive to erase and convert to a Ignivane drive."));
}

bool VLSystemRecoveryViewController::shouldDisplayToolHelp() const
{
    return !willRestart_ && VLToolViewController::shouldDisplayToolHelp();
}

QAbstractButton* VLSystemRecoveryViewController::makeDefaultButton()
{
    return willRestart_ ? makeStandardSystemButton() : VLToolViewController::makeDefaultButton();
}

QString VLSystemRecoveryViewController::progressDescription()
{
    auto* progress = progressView();
    return progress ? progress->description() : QString();
}

void VLSystemRecoveryViewController::setProgressDescription(const std::string& text)
{
    if (auto* progress = progressView()) progress->setDescription(QString::fromStdString(text));
}

// --- which drives are offered ------------------------------------------------------------------

bool VLSystemRecoveryViewController::holdsBackups(const KTMediaRef& media) const
{
    // Erasing a drive erases every volume on it.
    std::vector<KTMediaRef> volumes = {media->volumeProxy()};
    // A whole drive is checked together with its direct children, while a partition is checked
    // through its own volume alone.
    if (media->isWholeDisk())
        for (const auto& child : media->children()) volumes.push_back(child);
    for (const auto& v : volumes)
        if (v && (v->isPossibleTimeMachineVolume() || v->isKestruneBackupVolume())) return true;
    return false;
}

// Decides whether the chooser lists a media. The tests run in order and the first that fails logs
// its reason and hides the media; what passes them all can be offered for erasing or updating.
// Without a source nothing is listed.
bool VLSystemRecoveryViewController::chooserShouldDisplayMedia(VLMediaChooserViewController&, const KTMediaRef& m)
{
    const auto source = mediaObject();
    if (!source || !m) return false;
    const std::string log = logName();
    const auto volume = m->volumeProxy();
    const std::string name = volume ? volume->displayName() : m->displayName();
    const auto exclusions = VLMediaChooserViewController::standardExclusionsForMedia(source, provider());
    // Exclusions are worked out relative to the source, so the set changes with the page's media.
    if (exclusions.count(m) || m->hasSparseBackingStore() || m->logicalDevice()) {
        VLLog(15, "%s: ignored %s -- standard exclusion, or sparse or logical", log.c_str(), name.c_str());
        return false;
    }
    // Drives with backups are listed when the user setting is on. With it on, holdsBackups is not
    // evaluated at all.
    if (!ns::UserDefaults::standardUserDefaults()->boolForKey(kVLShowTimeMachineAsRecoveryTargetKey) &&
        holdsBackups(m)) {
        VLLog(15, "%s: ignored %s -- volume contains a backup", log.c_str(), name.c_str());
        return false;
    }
    if (!m->isWholeDisk()) {
        const auto parent = m->parent();
        // With a single accessible volume, the entry of the whole drive stands for both, so the
        // volume is not listed a second time. With two or more volumes, an Ignivane volume among
        // them can get its own entry.
        if (parent && parent->userAccessibleVolumes().size() == 1) {
            VLLog(15, "%s: ignored %s -- volume drive assumed included", log.c_str(), name.c_str());
            return false;
        }
        // A partition is only ever updated in place, never erased.
        if (!m->isKestruneRecoveryVolume()) {
            VLLog(15, "%s: ignored %s -- volume is not an Ignivane drive", log.c_str(), name.c_str());
            return false;
        }
        // Two media that share one task controller count as being on the same drive; an Ignivane
        // volume beside the source is therefore not offered.
        if (VLMediaTaskController::controllerForMedia(m) == VLMediaTaskController::controllerForMedia(source)) {
            VLLog(15, "%s: ignored %s -- volume is on the same drive as source", log.c_str(), name.c_str());
            return false;
        }
    }
    const bool external = m->transportType() == 2;
    // Both values have to match for a card slot: transport type 1 on another bus is turned away as
    // internal or virtual.
    const bool cardSlot = m->transportType() == 1 && m->transportBus() == 0x40000;
    if (!external && !cardSlot) {
        VLLog(15, "%s: ignored %s -- drive is internal or virtual", log.c_str(), name.c_str());
        return false;
    }
    // The limit itself is refused too: a drive must be larger than kMinimumTargetSize.
    if (m->size() <= kMinimumTargetSize) {
        VLLog(15, "%s: ignored %s -- %llu < %llu min size", log.c_str(), name.c_str(),
              static_cast<unsigned long long>(m->size()), static_cast<unsigned long long>(kMinimumTargetSize));
        return false;
    }
    return true;
}

std::string VLSystemRecoveryViewController::suitableDriveNotFoundDescription()
{
    // The text names kSuggestedTargetSize while the filter tests kMinimumTargetSize, so changing
    // one does not change the other.
    return VLFormat(VLLocalized("Please attach an existing Ignivane drive or a new drive that is %@ or larger."),
                    {KTNumberByteValue::humanReadableStringFromByteCount(kSuggestedTargetSize).str()});
}

// Looks for this application's counterpart on an Ignivane volume, by the folder name of the
// running bundle. Null when the volume is not mounted, when no bundle is known or when no folder
// of that name is there; a copy under another name is not found.
std::shared_ptr<ns::Bundle> VLSystemRecoveryViewController::applicationTwinFromRecoveryVolume(
    const KTMediaRef& volume) const
{
    const auto url = volume ? volume->mountURL() : std::nullopt;
    const auto app = applicationBundle();
    if (!url || !app) return nullptr;
    const std::string folder = std::filesystem::path(app->bundlePath()).filename().string();
    // A bundle path that ends in a slash has an empty file name, and the path built below would
    // then point at the containing folder.
    if (folder.empty()) return nullptr;
    // No separator is added between the mount path and recovery_app_folder, so one of the two has
    // to bring it.
    const std::string twin = *url + KT::recovery_app_folder + "/" + folder;
    std::error_code ec;
    // The overload with an error code returns false instead of throwing when the volume cannot be
    // read, for example because it has just been detached.
    if (!std::filesystem::is_directory(twin, ec)) return nullptr;
    return ns::Bundle::bundleWithPath(twin);
}

std::optional<std::string> VLSystemRecoveryViewController::descriptionForMedia(const KTMediaRef& media)
{
    const auto storage = media ? media->storageProxy() : nullptr;
    if (!storage || !storage->isKestruneRecoveryVolume()) return std::nullopt;
    // A system of version 12.5.1 on a volume named Rescue reads "Rescue : Linux 12.5.1"; the name
    // and version of the application copy follow when there is one.
    std::string text = VLFormat(VLLocalized("%@ : Linux %@"), {storage->displayName(), versionText(systemVersionOf(storage))});
    if (const auto twin = applicationTwinFromRecoveryVolume(storage)) {
        // Read uncached, because an update can replace the copy on the drive while this process
        // runs, and a cached dictionary would still show the old version.
        const auto version = NSBundle::uncachedInfoDictionary(*twin).string(ns::kCFBundleShortVersionStringKey);
        text += VLFormat(", %@ %@", {NSBundle::humanReadableName(*twin), version.value_or("")});
    }
    return text;
}

// --- choosing ------------------------------------------------------------------------------------

void VLSystemRecoveryViewController::chooserDidChooseMedia(VLMediaChooserViewController&, const KTMediaRef& media)
{
    // Each choice starts without a special action, so a restart handler from an earlier choice
    // cannot remain for a drive that needs an update.
    setProgressButtonActionHandler(nullptr);
    if (!media) {
        resetProgressState();
        return;
    }
    const auto source = mediaObject();
    const auto target = media->storageProxy();
    // The texts use the storage volume's name and fall back to the chosen media when it has none,
    // such as a drive without a volume.
    const auto shown = target ? target : media;
    // Enabled for each choice here; the up-to-date case below switches it off again.
    if (auto* button = progressButton()) button->setEnabled(true);
    VLLog(15, "%s: chose %s -> %s", logName().c_str(), nameOf(media).c_str(), nameOf(target).c_str());
    // progressButtonClicked asks the same question, so the text shown here and the confirmation
    // agree on whether the drive is erased.
    if (VLRecoveryTask::willEraseTarget(media, source)) {
        setDefaultButtonTitle();
        setProgressDescription(VLFormat(VLLocalized("%@ will be erased and converted to a Ignivane drive. %@"),
                                        {nameOf(shown), defaultDescription().toStdString()}));
        return;
    }
    const auto app = applicationBundle();
    const std::uint64_t ours = app ? NSBundle::version(*app) : 0;
    const auto twin = applicationTwinFromRecoveryVolume(target);
    // A missing copy counts as version 0, so any application version above 0 leads to an update.
    const std::uint64_t theirs = twin ? NSBundle::uncachedVersion(*twin) : 0;
    // Outside restart mode this branch is always taken. In restart mode it is taken when our
    // application is newer: 300 against 200 asks for an update first, while 300 against 300 goes
    // on to the restart without comparing the systems.
    if (ours > theirs || !willRestart_) {
        const std::uint32_t sourceSystem = systemVersionOf(source ? source->volumeProxy() : nullptr);
        if (ours > theirs) {
            setProgressDescription(VLFormat(VLLocalized("Update %@ to %@ %@."),
                                            {nameOf(shown), app ? NSBundle::humanReadableName(*app) : std::string(),
                                             app ? NSBundle::marketingVersionString(*app).value_or("") : std::string()}));
            setButtonTitle(VLLocalizedQString("Update Ignivane Drive"));
        } else if (sourceSystem != systemVersionOf(target)) {
            setProgressDescription(
                VLFormat(VLLocalized("Update %@ to Linux %@."), {nameOf(shown), versionText(sourceSystem)}));
            setButtonTitle(VLLocalizedQString("Update Ignivane Drive"));
        } else {
            setProgressDescription(VLFormat(VLLocalized("%@ is up-to-date."), {nameOf(shown)}));
            if (auto* button = progressButton()) button->setEnabled(false);
        }
        return;
    }
    setProgressDescription(VLFormat(VLLocalized("Restart to %@."), {nameOf(shown)}));
    setButtonTitle(VLLocalizedQString("Restart"));
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    // The page keeps this handler, so a shared pointer to the page inside it would be a cycle that
    // keeps the page alive.
    setProgressButtonActionHandler([weak] {
        if (auto self = std::static_pointer_cast<VLSystemRecoveryViewController>(weak.lock())) self->doRestart();
    });
}

// Does not restart anything itself: it marks the choice as made and closes the window. The flag is
// set before closing, so that chosenMedia already answers for code that runs on the close.
void VLSystemRecoveryViewController::doRestart()
{
    restartSelectionMade_ = true;
    if (QWidget* page = view()) page->window()->close();
}

KTMediaRef VLSystemRecoveryViewController::chosenMedia() const
{
    // A window closed in another way leaves the flag unset, and the result is null even if a drive
    // was selected.
    if (!restartSelectionMade_ || !chooser_) return nullptr;
    const auto chosen = chooser_->chosenMedia();
    return chosen ? chosen->storageProxy() : nullptr;
}

// --- creating and updating -----------------------------------------------------------------------

void VLSystemRecoveryViewController::progressButtonClicked(QAbstractButton* sender)
{
    const auto source = mediaObject();
    // The source has to be a startup system, either blessed or the running root; anything else is
    // refused with a beep.
    if (!source || !(source->isBlessed() || source->isRoot())) {
        ns::beep();
        return;
    }
    // During a run the click belongs to the base class, and no second job is prepared.
    if (busy()) {
        VLToolViewController::progressButtonClicked(sender);
        return;
    }
    const auto target = chooser_ ? chooser_->chosenMedia() : nullptr;
    if (!target) {
        ns::beep();
        return;
    }
    if (auto media = provider(); media && VLMediaRules::volumeDependsOnSecondaryDriveForStartup(source, *media)) {
        const long answer = KTGUIApplication::alertWithMessage(
            VLLocalized("Ignivane Dependency"),
            VLLocalized("The Ignivane source drive depends on another drive for your home directory. The other drive "
                        "will be required to use the Ignivane drive as a startup drive and it will not be possible to "
                        "operate on the other drive from the Ignivane drive."),
            VLLocalized("Cancel"), VLLocalized("Continue"), std::nullopt);
        // Cancel is the first button, so the first-button response stops here and Continue goes on
        // to the confirmation.
        if (answer == ns::kAlertFirstButtonReturn) return;
    }
    logUserAction("create");
    // Asked whatever the drive carries: the job's own answer decides which
    // question, so that a drive it erases is never updated without a word.
    const bool erases = VLRecoveryTask::willEraseTarget(target, source);
    const auto storage = target->storageProxy();
    const std::string name = nameOf(storage ? storage : target);
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    // The first callback words the dialog, the second acts on the answer. The erase decision is
    // captured by value, so the question stays the one that was decided at the click.
    beginConfirmation(
        [erases, target, name](VLConfirmOperationController& confirm) {
            if (erases) {
                confirm.setDestructiveMessage(*target);
                confirm.setOKButtonTitle(VLLocalized("Create Ignivane Drive"));
            } else {
                confirm.setWarningTitle(VLFormat(VLLocalized("Update the Ignivane drive '%@'?"), {name}));
                confirm.setMessage(VLFormat(
                    VLLocalized("Continuing will bring the system and Velmora on '%@' up to date with this system."),
                    {name}));
                confirm.setOKButtonTitle(VLLocalized("Update Ignivane Drive"));
            }
        },
        [weak, target, source, sender](bool confirmed) {
            auto self = std::static_pointer_cast<VLSystemRecoveryViewController>(weak.lock());
            // The page may be gone or may have started another run while the question was open, so
            // both are checked again.
            if (!self || !confirmed || self->busy()) return;
            self->startCreation(target, source, sender);
        });
}

void VLSystemRecoveryViewController::startCreation(const KTMediaRef& target, const KTMediaRef& source,
                                                   QAbstractButton* sender)
{
    // The target must not change under a running job. The observer in createRecoveryOn, or
    // resetState when the start fails, enables the chooser again.
    if (chooser_) chooser_->setEnabled(false);
    createRecoveryOn(target, source);
    // A failed start has already been reset, and the base class is then not told of a click that
    // led to no run.
    if (busy()) VLToolViewController::progressButtonClicked(sender);
}

void VLSystemRecoveryViewController::createRecoveryOn(const KTMediaRef& target, const KTMediaRef& source)
{
    auto self = std::static_pointer_cast<VLSystemRecoveryViewController>(shared_from_this());
    const auto top = target && source ? VLRecoveryTask::beginTaskWithItem(source, target, self) : nullptr;
    // No job is made without both a source and a target, or when the task refuses to begin; the
    // page then returns to its idle state.
    if (!top) {
        ns::beep();
        resetState();
        return;
    }
    std::weak_ptr<VLSystemRecoveryViewController> weak = self;
    // The closures are attached to the task itself, so they hold it weakly; a shared pointer would
    // let the task keep itself alive.
    std::weak_ptr<VLTask> weakTop = top;
    VLTaskNotificationObserver::observerForTask(top, VLTaskProgressUpdate, [weak, weakTop](const ns::Dict&) {
        auto page = weak.lock();
        auto task = weakTop.lock();
        if (!page || !task) return;
        if (auto* progress = page->progressView()) {
            progress->setNormalizedValue(task->progress());
            progress->setDescription(QString::fromStdString(task->activityDescription()));
        }
    });
    VLTaskNotificationObserver::observerForTask(top, VLTaskDidTerminate, [weak, weakTop, target](const ns::Dict&) {
        auto page = weak.lock();
        auto task = weakTop.lock();
        if (!page) return;
        // The progress view can be missing at the end of a run, so its cleanup is optional while
        // the rest below still happens.
        if (auto* progress = page->progressView()) {
            progress->stopAnimation();
            progress->setStyle(KTProgressView::none);
        }
        const bool failed = task && task->hasError();
        const bool cancelled = task && task->canceled();
        page->runningTaskDidEnd(nullptr);
        if (failed || cancelled) {
            if (page->chooser_) page->chooser_->setEnabled(true);
            // After a failure the text stays, because taskDidFinish and taskMessage may have put
            // the reason there. A plain cancellation has no reason to show, so its last activity
            // text is cleared.
            if (cancelled && !failed) page->setProgressDescription("");
            return;
        }
        page->setProgressDescription("");
        // Announces that the target's details have changed, so that its name and description can
        // be read afresh. This comes before the choice is judged again below.
        ns::NotificationCenter::defaultCenter().post(kKTMediaNotificationUpdatedInfo, target);
        if (page->chooser_) page->chooser_->setEnabled(true);
        // In restart mode the same drive is evaluated once more: when its application copy is now
        // as new as ours, the button changes from updating to restarting without another
        // selection.
        if (page->willRestart_ && page->chooser_) page->chooserDidChooseMedia(*page->chooser_, target);
    });
    if (auto* progress = progressView()) {
        progress->setStyle(1);
        // Stays in place until the first VLTaskProgressUpdate supplies the task's own value.
        progress->setNormalizedValue(-1);
    }
    // startCreation reads busy() right after this method to learn whether a run was set up.
    setRunningTask(top);
}

void VLSystemRecoveryViewController::taskDidRun(const ns::Notification& notification)
{
    if (auto task = notification.objectAs<VLTask>()) setProgressDescription(task->activityDescription());
}

void VLSystemRecoveryViewController::taskDidFinish(const ns::Notification& notification)
{
    const auto task = notification.objectAs<VLTask>();
    // Successful ends are left to the termination observer in createRecoveryOn; here a failure's
    // explanation replaces the activity text.
    if (!task || !task->hasError()) return;
    const auto info = notification.userInfo().string("info");
    if (info && !info->empty()) setProgressDescription(*info);
}

void VLSystemRecoveryViewController::taskMessage(const ns::Notification& notification)
{
    const auto task = notification.objectAs<VLTask>();
    // Messages from a task without an error are ignored, so they do not overwrite the activity
    // text.
    if (!task || !task->hasError()) return;
    if (const auto message = notification.userInfo().string(VLTaskMessageKey)) setProgressDescription(*message);
}

void VLSystemRecoveryViewController::cancelToolOperation(QAbstractButton* sender)
{
    // When this returns true the cancellation is not passed on from here, and the job goes on for
    // now; otherwise the base class cancels directly.
    if (askBeforeCancelling(sender, VLLocalized("Canceling may leave the Ignivane drive in an unusable state."),
                            VLLocalized("Continue Ignivane Creation")))
        return;
    VLToolViewController::cancelToolOperation(sender);
}
