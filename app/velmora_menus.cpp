// The application's menu commands: the items the launch adds, validation,
// the commands the controller answers, and quitting.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QUrl>
#include <QWidget>

#include <sys/stat.h>

#include "app/about/about_box.h"
#include "app/email_notification_controller.h"
#include "app/email_settings_view.h"
#include "app/analytics_controller.h"
#include "appframework/app_analytics.h"
#include "tasks/helper_proxy.h"
#include "trace/writer.h"
#include "app/ignivane/restart_manager.h"
#include "app/main_menu.h"
#include "app/velmora_controller.h"
#include "appframework/build_info.h"
#include "base/string_extensions.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/desktop_services.h"
#include "tasks/task_controller.h"
#include "trace/app_log.h"
#include "trace/exit_hooks.h"
#include "trace/global.h"
#include "trace/logger.h"
#include "tasks/operations/user_notifications.h"
#include "uikit/extensions.h"
#include "uikit/recovery_applications_menu.h"
#include "uikit/support/support_info.h"
#include "uikit/web_browser.h"

namespace velmora {

namespace {

// Connects the main menu to the controller's commands, decides when items are enabled, and handles
// quitting. Named items are looked up by the action they carry; a click takes a strong pointer to
// the controller, validates again and then runs the command. The disk commands meet in
// runMediaCommand, which turns a busy medium away before choosing who does the work. A quit
// request passes the pending-restart test, the window and the remount queue in that order, and
// applicationWillTerminate then takes the window down before the settings of a borrowed domain are
// removed.
QString text(const char* english) { return QString::fromStdString(ns::localized(english)); }

std::string bundleName()
{
    // A missing bundle and a bundle without the key both end in the fixed name.
    auto bundle = ns::Bundle::mainBundle();
    const auto name = bundle ? bundle->infoDictionary().string("CFBundleName") : std::nullopt;
    return name.value_or("Velmora");
}

// Only an https address with a host is opened from a menu.
bool acceptableMenuURL(const QUrl& url)
{
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

// The bundle's own HTML help, when it has one.
std::optional<std::string> helpIndex()
{
    auto bundle = ns::Bundle::mainBundle();
    if (!bundle) return std::nullopt;
    const std::string path = bundle->bundlePath() + "/Contents/Resources/help/index.html";
    struct stat st {};
    // stat follows links, so a link to a regular file counts; a directory of that name does not.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return path;
}

void menuEvent(const char* name, const nlohmann::json& properties = nullptr)
{
    // Without an analytics controller the event is dropped, and the command itself goes on.
    if (auto analytics = VLAnalyticsController::sharedController()) analytics->appAnalytics().addMenuEvent(name, properties);
}

const char* busyFormat(VelmoraController::VLMediaCommand command)
{
    switch (command) {
    case VelmoraController::VLMediaCommand::eject:
        return "%@ cannot be ejected as it is in use by Velmora.";
    case VelmoraController::VLMediaCommand::mount:
        return "%@ cannot be mounted as it is in use by Velmora.";
    // Unmount leaves the switch for the return below it, which also gives the function a value on
    // every path. A forced unmount gets the same text.
    case VelmoraController::VLMediaCommand::unmount:
        break;
    }
    return "%@ cannot be unmounted as it is in use by Velmora.";
}

} // namespace

bool VLWindowHasAttachedSheet(QWidget* window)
{
    if (!window) return false;
    // A dialog is a child object of its parent yet still a window of its own, hence isWindow.
    // Hidden dialogs and application-modal ones do not count as sheets.
    for (QWidget* child : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child->isWindow() && child->isVisible() && child->windowModality() == Qt::WindowModal) return true;
    return false;
}

void VelmoraController::addApplicationMenuItems()
{
    if (!mainMenu_) return;
    std::weak_ptr<KTApplication> weak = weak_from_this();
    // The items may outlive the controller, so their handlers hold it weakly and do nothing once
    // it is gone.
    auto self = [weak] { return std::dynamic_pointer_cast<VelmoraController>(weak.lock()); };
    // Each item's command, by the name it carries.
    const std::vector<std::pair<const char*, std::function<void(VelmoraController&, QAction*)>>> commands = {
        {"aboutAction:", [](VelmoraController& c, QAction*) { c.aboutAction(); }},
        {"showPreferences:", [](VelmoraController& c, QAction*) { c.showPreferences(); }},
        {"uninstall:", [](VelmoraController& c, QAction*) { c.uninstall(); }},
        {"openDocument:", [](VelmoraController& c, QAction*) { c.openDocument(); }},
        {"attachDiskImage:", [](VelmoraController& c, QAction*) { c.attachDiskImage(); }},
        {"mount:", [](VelmoraController& c, QAction*) { c.mount(); }},
        {"unmount:", [](VelmoraController& c, QAction*) { c.unmount(false); }},
        {"forceUnmount:", [](VelmoraController& c, QAction*) { c.unmount(true); }},
        {"eject:", [](VelmoraController& c, QAction*) { c.eject(); }},
        {"saveDocument:", [](VelmoraController& c, QAction*) { c.saveDocument(); }},
        {"showHelp:", [](VelmoraController& c, QAction*) { c.showHelp(); }},
    };
    for (const auto& [name, run] : commands) {
        QAction* item = mainMenu_->itemWithAction(name);
        // The mark on the item makes this method repeatable: without it a second call would
        // connect again and each click would run the command twice.
        if (!item || item->property("velmoraConnected").toBool()) continue;
        item->setProperty("velmoraConnected", true);
        // Validation is repeated at the click because a shortcut can trigger an item without its
        // menu having opened, when the enabled state may be stale, for example after the selected
        // medium has gone. run is copied into the handler since the commands table ends with this
        // method. The item as context ends the connection together with it.
        QObject::connect(item, &QAction::triggered, item, [self, run = run, item] {
            if (auto me = self(); me && me->validateMenuItem(item)) run(*me, item);
        });
    }
    // The editing commands go to the focused widget, when it has them.
    for (const auto& [name, slot] : std::vector<std::pair<const char*, const char*>>{
             {"Cut", "cut"}, {"Copy", "copy"}, {"Paste", "paste"}, {"Select All", "selectAll"}}) {
        QAction* item = mainMenu_->itemWithAction(name);
        if (!item || item->property("velmoraConnected").toBool()) continue;
        item->setProperty("velmoraConnected", true);
        QObject::connect(item, &QAction::triggered, item, [slot = slot] {
            // The slot is looked up by name at run time, so a focused widget that has no such slot
            // is simply left alone.
            if (QWidget* focus = QApplication::focusWidget()) QMetaObject::invokeMethod(focus, slot);
        });
    }
    // Validation each time a menu opens.
    for (QAction* top : mainMenu_->menuBar()->actions()) {
        QMenu* menu = top->menu();
        if (!menu || menu->property("velmoraValidated").toBool()) continue;
        menu->setProperty("velmoraValidated", true);
        QObject::connect(menu, &QMenu::aboutToShow, menu, [self, menu] {
            auto me = self();
            if (!me) return;
            // Separators and submenu entries are passed over, so a submenu can always be opened;
            // its own items are not touched from here.
            for (QAction* item : menu->actions())
                if (!item->isSeparator() && !item->menu()) item->setEnabled(me->validateMenuItem(item));
        });
    }

    // Guarded like the connections above, else each call would append another set of items.
    if (QMenu* help = mainMenu_->menuWithTag(kVLHelpMenuTag); help && !help->property("velmoraItems").toBool()) {
        help->setProperty("velmoraItems", true);
        auto add = [&](const QString& title) {
            QAction* item = help->addAction(title);
            item->setObjectName(title);
            return item;
        };
        help->addSeparator();
        // The release notes' page is an address of the build; without one
        // the item is left out.
        if (const std::string notes = KTServiceAddress("release_notes"); acceptableMenuURL(QUrl(QString::fromStdString(notes)))) {
            QAction* item = add(text("What's New in Velmora"));
            item->setData(QUrl(QString::fromStdString(notes)));
            NSMenuItem::setActionHandler(item, [self](QAction* sender) {
                if (auto me = self()) me->openMenuItemURL(sender);
            });
        }
        if (const QUrl support(QString::fromStdString(KTServiceAddress("support"))); acceptableMenuURL(support)) {
            QAction* item = add(text("Velmora Support"));
            item->setData(support);
            QObject::connect(item, &QAction::triggered, item, [self, item] {
                if (auto me = self()) me->openMenuItemURL(item);
            });
        }
        help->addSeparator();
        QAction* support = add(text("Send Support Information…"));
        QObject::connect(support, &QAction::triggered, support, [self] {
            if (auto me = self()) me->sendSupportInformation();
        });
        if (limitedSystem_) {
            help->addSeparator();
            // An empty applications menu would be a dead entry, so it is deleted instead of added.
            // Deleting a null pointer does nothing, which covers the case that no menu was made.
            QMenu* applications = KTRecoveryDiskApplicationsMenu::applicationsMenu(help);
            if (applications && !applications->actions().isEmpty()) {
                applications->menuAction()->setObjectName(applications->title());
                help->addMenu(applications);
            } else {
                delete applications;
            }
        }
    }
    // Outside the Help menu's guard, but repeatable: the title is built anew from the template
    // each time, giving for example "Quit Velmora and Restart…", and never from the item's present
    // text.
    if (limitedSystem_)
        if (QAction* quit = mainMenu_->quitItem())
            quit->setText(QString::fromStdString(
                NSString::stringByFillingPlaceholders(ns::localized("Quit %@ and Restart…"), {bundleName()})));
}

bool VelmoraController::validateMenuItem(const QAction* item) const
{
    if (!item) return false;
    const int tag = item->property("tag").toInt();
    // Tags are tested before action names, so an item with one of these two tags is decided by its
    // tag alone.
    if (tag == kVLOpenItemTag) {
        QWidget* window = uiController_ ? uiController_->window() : nullptr;
        // Before the window exists both tests pass and Open… is enabled; files opened that early
        // wait in pendingItems_.
        return !VLWindowHasAttachedSheet(window) && !(uiController_ && uiController_->isToolRunning());
    }
    if (tag == kVLAttachDiskImageItemTag) return !attachingDiskImage_;
    const QString action = item->property(kVLMenuActionProperty).toString();
    // Only the selection counts here, not whether the medium is mounted or busy; runMediaCommand
    // answers a busy one with an alert.
    if (action == "mount:" || action == "unmount:" || action == "forceUnmount:" || action == "eject:")
        return selectedMedia() != nullptr;
    if (action == "saveDocument:") return uiController_ && uiController_->currentToolCanSave();
    return true;
}

KTMediaRef VelmoraController::selectedMedia() const
{
    return uiController_ ? uiController_->selectedMedia() : nullptr;
}

void VelmoraController::setMessage(const std::string& message, const std::string& title)
{
    if (uiController_) uiController_->setMessage(message, title);
}

void VelmoraController::aboutAction()
{
    menuEvent("about");
    VLAboutController::sharedController()->showWindow();
}

void VelmoraController::showHelp()
{
    menuEvent("help");
    const auto index = helpIndex();
    if (!index) {
        VLLog(2, "This build has no help pages");
        ns::beep();
        return;
    }
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(*index));
    // On a limited system there may be no browser: the program's own.
    if (limitedSystem_ || !ns::openURL(url)) {
        // Made once and kept for the life of the process. Later calls show the same window and do
        // not pass the address again.
        static KTWebBrowser* browser = nullptr;
        if (!browser) browser = KTWebBrowser::webBrowserWithURL(url);
        else browser->showWindow();
    }
}

void VelmoraController::saveDocument()
{
    // The window's save goes to the page's tool; nothing when it cannot save.
    if (uiController_ && uiController_->currentToolCanSave()) uiController_->saveDocument();
}

void VelmoraController::sendSupportInformation()
{
    // Both flushes are requested before the window is shown, so that records still buffered are on
    // their way to the logs by then.
    KT::trace::request_flush(1);
    // velmorad flushes its own trace log for a negative level.
    if (auto proxy = VLHelperProxy::shared()) proxy->logWithLevel(-1, "");
    menuEvent("support_info");
    // The object is kept, so using the command again shows the same one, and its log is set up
    // only once.
    if (!supportInfo_) {
        supportInfo_ = KTSupportInfo::create();
        if (supportInfo_->supportLog()) setupSupportLog(*supportInfo_->supportLog(), false);
        // Phase 3 alone is reported as uploaded; any other phase the handler receives is reported
        // as failed. The handler captures nothing and so does not depend on the controller's
        // lifetime.
        supportInfo_->setCompletionHandler([](int phase) {
            VLUserNotificationController::defaultPassiveNotificationController().postNotificationWithTitle(
                "", ns::localized(phase == 3 ? "Support Information uploaded." : "Support Information upload failed."),
                true);
        });
    }
    supportInfo_->showWindow();
}

void VelmoraController::showPreferences()
{
    VLEmailSettingsView::showWindow(uiController_ ? uiController_->window() : nullptr);
}

void VelmoraController::sendTestEmail(QWidget* window)
{
    if (!window && uiController_) window = uiController_->window();
    // The application's own domain is used when the launch has set it; the standard defaults stand
    // in otherwise.
    VLEmailSettingsView::sendTestEmail(VLEmailNotificationController::emailNotificationController(),
                                       domains_.application ? *domains_.application
                                                            : *ns::UserDefaults::standardUserDefaults(),
                                       window);
}

void VelmoraController::clearEmail()
{
    if (domains_.application) domains_.application->removeObjectForKey("EmailTo");
}

void VelmoraController::openMenuItemURL(const QAction* sender)
{
    if (!sender) return;
    const QVariant data = sender->data();
    // The data must be a real QUrl: an address stored as text is ignored without a log entry.
    if (data.typeId() != QMetaType::QUrl) return;
    const QUrl url = data.toUrl();
    if (!acceptableMenuURL(url)) {
        VLLog(2, "Menu address refused (not https): %s", url.toString().toStdString().c_str());
        return;
    }
    ns::openURL(url);
    // Recorded whether or not a browser opened, with the address percent-encoded.
    menuEvent("open_url", nlohmann::json{{"url", url.toString(QUrl::FullyEncoded).toStdString()}});
}

void VelmoraController::eject() { runMediaCommand(VLMediaCommand::eject, false); }
void VelmoraController::mount() { runMediaCommand(VLMediaCommand::mount, false); }
void VelmoraController::unmount(bool force) { runMediaCommand(VLMediaCommand::unmount, force); }

void VelmoraController::runMediaCommand(VLMediaCommand command, bool force)
{
    // Read once, so the alert's text and the command concern the same medium even if the selection
    // changes meanwhile.
    const KTMediaRef medium = selectedMedia();
    if (!medium) return;
    // No task controller and an empty task list both mean free. For a busy medium named Backup,
    // unmounting shows "Backup is Busy" with "Backup cannot be unmounted as it is in use by
    // Velmora.", and nothing is started.
    if (auto tasks = VLMediaTaskController::controllerForMedia(medium); tasks && !tasks->tasks().empty()) {
        showBusyAlertFor(medium,
                         NSString::stringByFillingPlaceholders(ns::localized(busyFormat(command)),
                                                                   {medium->displayName()}));
        return;
    }
    // && binds tighter than ?:, so only eject with a progenitor changes the target. Ejecting sdb1,
    // whose progenitor is sdb, acts on sdb; a whole disk without one acts on itself; mount and
    // unmount keep the selected medium.
    const KTMediaRef target = command == VLMediaCommand::eject && medium->progenitor() ? medium->progenitor() : medium;
    if (mediaCommands_) {
        // force is passed on for unmount only, whatever the caller gave.
        mediaCommands_(command, target, command == VLMediaCommand::unmount && force);
        return;
    }
    switch (command) {
    case VLMediaCommand::mount:
        if (desktopParts()) desktopParts()->mountMedia(target);
        return;
    case VLMediaCommand::eject:
    case VLMediaCommand::unmount: {
        std::error_code ec;
        auto disks = KTMediaController::mediaController(&ec);
        const bool eject = command == VLMediaCommand::eject;
        if (!disks) {
            VLLog(1, "No disk model: %s", ec.message().c_str());
            return;
        }
        // The second argument is force and the third eject: a plain unmount passes false and
        // false, a forced one true and false, an eject false and true. A result other than 0 is an
        // error number meaning the request did not start; how a started one ends is not seen here.
        if (const int rc = disks->unmount(target, !eject && force, eject); rc != 0)
            VLLog(2, "%s of %s not started: %s", eject ? "Eject" : "Unmount", target->bsdName().c_str(),
                  std::strerror(rc));
        return;
    }
    }
}

bool VelmoraController::showBusyAlertFor(const KTMediaRef& medium, const std::string& message)
{
    const std::string name = medium ? medium->displayName() : std::string();
    alertWithTitle(NSString::stringByFillingPlaceholders(ns::localized("%@ is Busy"), {name}), message,
                   ns::localized("OK"));
    return true;
}

bool VelmoraController::isKnownDevice(const KTMediaRef& medium) const
{
    // Without a medium or without desktop parts no device is known.
    return medium && desktopParts() && desktopParts()->isManagedDevice(medium);
}

// --- quitting ------------------------------------------------------------------------

VLTerminateReply VelmoraController::applicationShouldTerminate(std::function<void(bool quit)> reply)
{
    // With a restart pending neither the window nor the remount queue may hold up the end;
    // applicationWillTerminate makes the same test.
    if (VLRestartManager::restartManager()->waitingForRestart()) return VLTerminateReply::now;
    if (uiController_) {
        std::weak_ptr<KTApplication> weak = weak_from_this();
        // Runs only when the window answers later. A refusal skips shouldTerminateAfterWindow, so
        // the remount queue is left alone. On a limited system a yes still becomes reply(false),
        // because the restart question takes over.
        const VLTerminateReply answer = uiController_->applicationShouldTerminate([weak, reply](bool quit) {
            auto me = std::dynamic_pointer_cast<VelmoraController>(weak.lock());
            if (!me || !reply) return;
            reply(quit && me->shouldTerminateAfterWindow() == VLTerminateReply::now);
        });
        // Cancel and later go back unchanged; with later, the callback above does the remaining
        // steps, so doing them here too would run them early.
        if (answer != VLTerminateReply::now) return answer;
    }
    return shouldTerminateAfterWindow();
}

VLTerminateReply VelmoraController::shouldTerminateAfterWindow()
{
    if (desktopParts()) desktopParts()->processRemountQueue();
    if (limitedSystem_) {
        // The user is asked whether to restart into another system instead.
        ns::mainQueue().async(
            [] { VLRestartManager::restartManager()->quitAllRunningApplicationsAndRestartToUserChosenSystem(); });
        // This quit is called off because the restart question comes on a later turn of the main
        // queue. Once a restart is pending, the next request passes at the top of
        // applicationShouldTerminate.
        return VLTerminateReply::cancel;
    }
    return VLTerminateReply::now;
}

void VelmoraController::applicationWillTerminate(const ns::Notification* notification)
{
    if (!VLRestartManager::restartManager()->waitingForRestart()) {
        // Run again here to take in what was queued after shouldTerminateAfterWindow.
        if (desktopParts()) desktopParts()->processRemountQueue();
        KT::wait_for_exit_guards(1000);
    }
    VLApplication::applicationWillTerminate(notification);
    // The window and the media handling go before the toolkit does.
    uiController_.reset();
    if (desktopParts()) desktopParts()->closeUI();
    // Settings taken from elsewhere for this run never stay: the domain goes
    // last, after the window has written its frame into it.
    if (externalResourcesRegistered_ && domains_.application) {
        domains_.application->removePersistentDomain();
        // synchronize writes the removal out. A failure can only be logged, as the process is
        // already ending.
        if (!domains_.application->synchronize()) VLLog(1, "The settings of this run could not be removed");
    }
}

} // namespace velmora
