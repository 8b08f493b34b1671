/*
 * Runs the agent's tray icon, its menu and the settings shared with the main application. Settings
 * are copied one way, from the main application's domain into the agent's, at construction, on
 * another process's change notice and when an application ends. The menu has a fixed tail built
 * once and a changing front part of media submenus, which is rebuilt whenever volumes, devices or
 * the task controller change. The status window reads its content from those same submenus, so the
 * menu is built even when there is no tray. Task states reach the user through the icon, its
 * tooltip and the reset item.
 */
#include "agent/agent_ui_controller.h"

#include "agent/agent_status_window.h"
#include "agent/media_menu.h"
#include "agent/mock_errors_controller.h"
#include "agent/promotion.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/app_defaults.h"
#include "media/media.h"
#include "platform/dbus/bus.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/task_controller.h"
#include "trace/app_log.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace vigilor {

namespace {

void uiTrace(int level, const std::string& text)
{
    // The text goes in as an argument, not as the format, so a percent sign in a setting's value
    // is printed as it is.
    if (auto log = KT::trace::global_logger()) log->write(0, 0, level, "%s", text.c_str());
}

QString text(const std::string& s) { return QString::fromStdString(s); }

// The themed icon, else a drawn one: a drive in the state's colour.
QIcon stateIcon(const std::string& name)
{
    QIcon icon = QIcon::fromTheme(text(name));
    if (!icon.isNull()) return icon;
    // Grey stands for the plain state and for any name not matched below.
    QColor colour(90, 90, 90);
    if (name == kVLTrayIconWarning) colour = QColor(230, 150, 0);
    if (name == kVLTrayIconError) colour = QColor(210, 30, 30);
    if (name == kVLTrayIconHighlight) colour = QColor(250, 250, 250);
    QPixmap picture(22, 22);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour.darker(140), 1.5));
    painter.setBrush(colour);
    painter.drawRoundedRect(QRectF(2.5, 6.5, 17, 10), 2.5, 2.5);
    painter.setBrush(Qt::white);
    painter.drawEllipse(QPointF(16, 11.5), 1.5, 1.5);
    // Painting has to end before the pixmap is handed to the icon.
    painter.end();
    return QIcon(picture);
}

} // namespace

// For these keys the main application's value wins: doUpdate overwrites the agent's, or removes it
// when the main application has none.
const std::vector<std::string>& VLSynchronisedKeys()
{
    static const std::vector<std::string> keys = {"KTPromoIgnoreAll", "AIWARN",           "EmailTo",     "SuppressiPods",
                                                  "AAEnabled",        "BetaUpdateChannel", "AppcastStage"};
    return keys;
}

// Only the hooks the caller left empty get a system default, so later code calls these three
// without checking them. The first copy of settings runs before the observers are registered.
VLAgentUIController::VLAgentUIController(Environment environment) : env_(std::move(environment))
{
    if (!env_.trayAvailable) env_.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    if (!env_.after)
        env_.after = [](std::chrono::milliseconds delay, std::function<void()> block) {
            QTimer::singleShot(delay, std::move(block));
        };
    if (!env_.trayExportsMenu)
        env_.trayExportsMenu = [] {
            // A running watcher means the tray host shows an exported copy of the menu, where
            // items drawn by the agent itself would not appear. Without a session bus the answer
            // is no.
            auto bus = dbus::Connection::shared(dbus::BusKind::session);
            return bus && dbus::nameHasOwner(*bus, "org.kde.StatusNotifierWatcher");
        };
    doUpdate();
    if (env_.center) {
        tokens_.push_back(env_.center->addObserver(
            velmora::kVLSettingsChangedNotification,
            [this](const ns::DistributedNotificationCenter::Notice& notice) { didUpdateState(notice.userInfo); }));
        tokens_.push_back(env_.center->addObserver(
            velmora::kVLBlinkNotification, [this](const ns::DistributedNotificationCenter::Notice&) { blinkStatusMenu(); }));
    }
}

// The window goes first because its callback reads the menu through mediaMenus(); the submenus
// follow while menu_ still exists, as members are destroyed only after this body.
VLAgentUIController::~VLAgentUIController()
{
    statusWindow_.reset();
    items_.clear();
}

// --- settings ------------------------------------------------------------------------

void VLAgentUIController::doUpdate()
{
    if (!env_.agent || !env_.application) return;
    ns::Error error;
    // A failed save is logged and the copying goes on with the values in memory.
    if (!env_.agent->synchronize(&error)) VLLog(2, "The agent's settings were not saved: %s", error.description().c_str());
    const ns::Dict main = env_.application->persistentDomain();
    for (const auto& key : VLSynchronisedKeys()) {
        if (const ns::Value* value = main.find(key)) {
            env_.agent->setObject(key, *value);
            uiTrace(6, "sync " + key + " using new value: " + value->description());
        } else {
            // Removing the key lets a setting deleted in the main application fall back to its
            // default here too.
            env_.agent->removeObjectForKey(key);
            uiTrace(6, "sync " + key + " remove");
        }
    }
}

void VLAgentUIController::didUpdateState(const std::optional<ns::Dict>& userInfo)
{
    if (!userInfo) return;
    const auto sender = userInfo->string(velmora::kVLSettingsChangedNotification);
    // The sender's identifier is stored under the notification's own name. Notices without one,
    // and the agent's own, are dropped, so the agent does not react to its own changes.
    if (!sender || *sender == kVLAgentBundleIdentifier) return;
    doUpdate();
}

void VLAgentUIController::appKilled() { doUpdate(); }

bool VLAgentUIController::applicationShouldTerminate()
{
    if (env_.agent) {
        ns::Error error;
        if (!env_.agent->synchronize(&error))
            VLLog(2, "The agent's settings were not saved: %s", error.description().c_str());
    }
    // A failed save is only logged; it does not hold up the exit.
    return true;
}

// --- the tray icon and its menu -----------------------------------------------------------

QMenu* VLAgentUIController::menu() const { return menu_.get(); }
QSystemTrayIcon* VLAgentUIController::trayIcon() const { return tray_.get(); }

void VLAgentUIController::showWindow()
{
    // shown_ is set only once the setting allows the menu. A call made while "monitorShowMenu" is
    // off can therefore be repeated later, whereas a missing tray is not looked for again by a
    // further call.
    if (shown_) return;
    if (!env_.agent || !env_.agent->boolForKey("monitorShowMenu", true)) return;
    shown_ = true;
    createStatusMenu();
    if (!env_.trayAvailable()) {
        VLLog(2, "No system tray: Vigilor runs without its icon");
        uiTrace(6, "No system tray: the agent runs without its icon and menu");
        return;
    }
    tray_ = std::make_unique<QSystemTrayIcon>();
    // The tray icon does not take ownership of the menu; menu_ must outlive its use there.
    tray_->setContextMenu(menu_.get());
    tray_->setToolTip("Vigilor");
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only a plain click opens the window; the context menu is handled by the tray icon
        // itself.
        if (reason == QSystemTrayIcon::Trigger) showStatusWindow();
    });
    // The icon is set before show(), since Qt expects a visible tray icon to have one.
    setIcon(kVLTrayIconPlain);
    tray_->show();
}

void VLAgentUIController::createStatusMenu()
{
    menu_ = std::make_unique<QMenu>();
    items_.clear();
    QMenu& m = *menu_;
    // This separator belongs to the fixed tail and divides it from the media items inserted above
    // it.
    m.addSeparator();
    QAction* viewer = m.addAction(kVLEventViewerTitle);
    viewer->setObjectName("eventViewer");
    viewer->setEnabled(static_cast<bool>(env_.showEventViewer));
    QObject::connect(viewer, &QAction::triggered, [this] {
        if (env_.showEventViewer) env_.showEventViewer();
    });
    QAction* reset = m.addAction(kVLResetErrorsTitle);
    reset->setObjectName("resetErrors");
    reset->setEnabled(false);
    QObject::connect(reset, &QAction::triggered, [this] { resetErrors(); });
    // The entries in this block, the test items included, exist only when the main application's
    // path is known.
    if (env_.velmoraPath) {
        m.addSeparator();
        const std::string path = *env_.velmoraPath;
        QAction* open = m.addAction("Open Velmora");
        open->setData(text("file://" + path));
        QObject::connect(open, &QAction::triggered, [this, path] {
            if (env_.openVelmora) env_.openVelmora(path);
        });
        if (env_.openSalvora) {
            QAction* salvora = m.addAction(kVLOpenSalvoraTitle);
            QObject::connect(salvora, &QAction::triggered, [this] { env_.openSalvora(); });
        }
        if (env_.agent && env_.agent->boolForKey(kVLShowTestItemsKey, false)) {
            // The promotion's test asks through an object of its own; without
            // the service's address it stays disabled.
            m.addSeparator();
            QAction* testErrors = m.addAction("Test Errors");
            testErrors->setObjectName("testErrors");
            QObject::connect(testErrors, &QAction::triggered, [this] {
                if (env_.showTestErrors)
                    env_.showTestErrors();
                else
                    VLMockErrorsController::open();
            });
            QAction* testPromo = m.addAction("Test Promo");
            testPromo->setEnabled(!KTPromoServiceURL(KTPromoConfiguredServiceAddress()).empty());
            QObject::connect(testPromo, &QAction::triggered, [agent = env_.agent] {
                // Created at the first trigger and reused by later ones, so the defaults captured
                // then stay in use for the life of the process.
                static const auto test = [&] {
                    KTPromotion::Environment environment;
                    environment.defaults = agent;
                    return KTPromotion::create(std::move(environment));
                }();
                test->requestUsingTestID("PromoTest");
            });
        }
    }
    m.addSeparator();
    QAction* preferences = m.addAction(QString("Preferences") + QChar(0x2026));
    QObject::connect(preferences, &QAction::triggered, [this] {
        if (env_.showPreferences) env_.showPreferences();
    });
    if (env_.agent && env_.agent->boolForKey("monitorHasBadgeItem", true)) {
        m.addSeparator();
        // With bundleVersion "2.0" the text is "Velmora Vigilor v2.0"; an empty version drops the
        // suffix.
        QAction* badge = m.addAction(stateIcon(kVLTrayIconPlain),
                                     text(env_.bundleVersion.empty() ? std::string("Velmora Vigilor")
                                                                      : "Velmora Vigilor v" + env_.bundleVersion));
        badge->setEnabled(false);
    }
    if (env_.agent && env_.agent->boolForKey("monitorHasQuitItem", false)) {
        m.addSeparator();
        QAction* quit = m.addAction("Quit");
        QObject::connect(quit, &QAction::triggered, [this] {
            if (env_.quit) env_.quit();
        });
    }
    // Must be counted after the last fixed item and before any media item goes in. With no
    // application path and default settings it is 7: three separators, the event viewer, reset,
    // preferences and the badge. An item added to the tail later without updating this count would
    // shift what updateStatusMenu removes.
    staticItems_ = static_cast<int>(m.actions().size());
    updateStatusMenu();
}

void VLAgentUIController::setVolumes(std::vector<std::shared_ptr<KTMedia>> volumes)
{
    volumes_ = std::move(volumes);
    updateStatusMenu();
}

void VLAgentUIController::setDevices(std::vector<std::shared_ptr<KTMedia>> devices)
{
    devices_ = std::move(devices);
    updateStatusMenu();
}

void VLAgentUIController::updateStatusMenu()
{
    if (!menu_) return;
    QMenu& m = *menu_;
    // Everything before the fixed tail goes; the media's items are kept
    // for reuse (a separator is the menu's own and is deleted).
    const QList<QAction*> actions = m.actions();
    // With 10 actions and a tail of 7, the first 3 are removed. The loop walks a copy of the list,
    // so removing from the menu does not disturb it.
    const int drop = static_cast<int>(actions.size()) - staticItems_;
    for (int i = 0; i < drop; ++i) {
        QAction* action = actions[i];
        m.removeAction(action);
        if (action->isSeparator()) delete action;
    }
    // Runs after the actions have left the menu. The map is keyed by address, so an entry whose
    // media is gone must be erased before a new media at the same address could be given the old
    // submenu.
    for (auto it = items_.begin(); it != items_.end();) {
        if (it->second.first.expired() || !it->second.second) {
            it = items_.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<std::shared_ptr<KTMedia>> all = volumes_;
    all.insert(all.end(), devices_.begin(), devices_.end());
    std::vector<std::string> seen;
    std::optional<bool> drawn;
    int position = 0;
    // Now the first action of the fixed tail. Each insertion goes right before it, which keeps the
    // media in the order of the list.
    QAction* before = m.actions().isEmpty() ? nullptr : m.actions().front();
    auto insert = [&](QAction* action) {
        m.insertAction(before, action);
        ++position;
    };
    for (const auto& media : all) {
        if (!media) continue;
        const std::string name = media->bsdName();
        // Volumes come first in the list, so when a volume and a device share a name, the volume's
        // entry is the one shown.
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
        seen.push_back(name);
        // Position counts inserted actions. With two volumes and one device, the volumes take 0
        // and 1, the device finds position 2, and the separator goes in ahead of it. With no
        // device left to insert, no separator is added.
        if (position == static_cast<int>(volumes_.size())) {
            auto* separator = new QAction(&m);
            separator->setSeparator(true);
            insert(separator);
        }
        QAction* item = nullptr;
        if (auto found = items_.find(media.get()); found != items_.end() && !found->second.first.expired())
            item = found->second.second->parentItem();
        if (!item) {
            // The drawn form only where the agent draws the menu itself.
            if (!drawn) drawn = env_.trayAvailable() && !env_.trayExportsMenu();
            const auto presentation = *drawn ? VLMediaMenu::Presentation::itemViews
                                             : VLMediaMenu::Presentation::plainItems;
            auto submenu = std::make_unique<VLMediaMenu>(media, env_.taskController, env_.mediaText, presentation);
            item = submenu->parentItem();
            item->setText(text(media->displayName()));
            item->setObjectName(text(name));
            // Changed lines are passed on only to a visible window; a hidden one is left alone
            // here.
            submenu->onLinesChanged = [this] {
                if (statusWindow_ && statusWindow_->isVisible()) statusWindow_->rebuild();
            };
            items_[media.get()] = {media, std::move(submenu)};
        }
        insert(item);
    }
    // The set or order of submenus may have changed, so a visible window is laid out again from
    // mediaMenus().
    if (statusWindow_ && statusWindow_->isVisible()) statusWindow_->rebuild();
}

void VLAgentUIController::setTaskController(std::shared_ptr<VLTaskController> controller)
{
    // Submenus receive their controller when they are built, so existing ones are discarded and
    // made anew. Before the menu exists, storing the controller is enough, as createStatusMenu
    // uses it later.
    env_.taskController = std::move(controller);
    if (!menu_) return;
    QMenu& m = *menu_;
    const QList<QAction*> actions = m.actions();
    for (qsizetype i = 0; i < actions.size() - staticItems_; ++i)
        if (!actions[i]->isSeparator()) m.removeAction(actions[i]);
    items_.clear();
    updateStatusMenu();
}

std::vector<VLMediaMenu*> VLAgentUIController::mediaMenus() const
{
    std::vector<VLMediaMenu*> out;
    if (!menu_) return out;
    // The cast gives null for separators and plain actions, so the result holds just the media
    // submenus, in menu order.
    for (QAction* action : menu_->actions())
        if (auto* submenu = dynamic_cast<VLMediaMenu*>(action->menu<QMenu*>())) out.push_back(submenu);
    return out;
}

void VLAgentUIController::showStatusWindow()
{
    // Made on first use and kept. It gets a callback rather than a list, so it can ask for the
    // current submenus each time.
    if (!statusWindow_) statusWindow_ = std::make_unique<VLAgentStatusWindow>([this] { return mediaMenus(); });
    statusWindow_->present();
}

// --- the icon ----------------------------------------------------------------------

QAction* VLAgentUIController::resetItem() const
{
    if (!menu_) return nullptr;
    for (QAction* action : menu_->actions())
        if (action->objectName() == "resetErrors") return action;
    return nullptr;
}

void VLAgentUIController::setIcon(const std::string& name)
{
    // Recorded even without a tray, so blinkStatusMenu knows the current state. An empty name
    // gives an empty icon, which is the alternate while there is neither error nor warning.
    iconName_ = name;
    if (!tray_) return;
    tray_->setIcon(name.empty() ? QIcon() : stateIcon(name));
}

void VLAgentUIController::taskControllerStateDidUpdate(bool hasError, bool hasWarning)
{
    if (hasError || hasWarning) {
        alternateName_ = kVLTrayIconHighlight;
        // An error outranks a warning: with both set, the error icon and tooltip are shown.
        setIcon(hasError ? kVLTrayIconError : kVLTrayIconWarning);
        if (QAction* reset = resetItem()) reset->setEnabled(true);
        if (tray_) tray_->setToolTip(hasError ? "Vigilor: errors" : "Vigilor: warnings");
        return;
    }
    alternateName_.clear();
    setIcon(kVLTrayIconPlain);
    if (tray_) tray_->setToolTip("Vigilor");
}

void VLAgentUIController::blinkStatusMenu()
{
    if (!menu_) return;
    // Both names are copied now because each setIcon call changes iconName_; reading it again
    // midway would return the alternate.
    const std::string shown = iconName_;
    const std::string alternate = alternateName_;
    // Four blinks in four seconds: the alternate appears at 500, 1500, 2500 and 3500 ms, and the
    // starting icon returns at 1000, 2000, 3000 and 4000 ms.
    for (int x = 0; x < 4; ++x) {
        env_.after(std::chrono::milliseconds(1000 * x + 500), [this, alternate] { setIcon(alternate); });
        env_.after(std::chrono::milliseconds(1000 * x + 1000), [this, shown] { setIcon(shown); });
    }
}

void VLAgentUIController::resetErrors()
{
    uiTrace(5, "Reset errors and warnings");
    // Every task controller acknowledges its tasks' errors and warnings.
    VLTaskController::acknowledgeErrorForTask(std::nullopt);
    // Only the menu item changes here; the icon and tooltip are set in
    // taskControllerStateDidUpdate.
    if (QAction* reset = resetItem()) reset->setEnabled(false);
}

} // namespace vigilor
