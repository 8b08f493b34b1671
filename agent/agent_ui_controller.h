// VLAgentUIController: Vigilor's tray icon and its menu, and the copy of
// the shared settings from the main application's domain into the agent's.
//
// The menu, top to bottom: one item per volume, a separator, one item per
// drive (a name listed twice is shown once); then the fixed tail:
//   ---, "Event Viewer", "Reset Errors and Warnings" (disabled until an
//   error or warning), [---, "Open Velmora", "Open Salvora"]  main application found
//   [---, "Test Errors", "Test Promo"]                        and the test key on
//   ---, "Preferences…", [---, badge "Velmora Vigilor v<version>"], [---, "Quit"]
// "Open Salvora" is left out when its desktop entry is not installed
// (agent/salvora_launch.h).
//
// The tray icon (QSystemTrayIcon: a StatusNotifierItem where a watcher
// runs) exists only while "monitorShowMenu" is on and the desktop has a
// tray; without one the agent goes on without it and says so in its log.
// Its icon follows the agent's worst state (themed icons: plain, warning,
// error), and blinks when the main application asks (four times over four
// seconds, swapping to the highlight icon, or none in the plain state).
//
// Settings synchronisation: at construction, on the settings notice of
// another of the user's processes (the agent's own is ignored; another
// user's never arrives), and when the main application quits, the seven
// shared keys are copied from the stored main domain, or removed from the
// agent's when the main domain lacks them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>

#include "agent/media_menu_text.h"
#include "platform/dbus/distributed_notifications.h"
#include "platform/foundation/value.h"

class KTMedia;
class VLTaskController;
class QAction;
class QMenu;
class QSystemTrayIcon;
namespace ns {
class UserDefaults;
}

namespace vigilor {

class VLAgentStatusWindow;
class VLMediaMenu;

inline constexpr char kVLAgentBundleIdentifier[] = "com.kestrunelabs.Velmora2.Vigilor";
inline constexpr char kVLEventViewerTitle[] = "Event Viewer";
inline constexpr char kVLResetErrorsTitle[] = "Reset Errors and Warnings";
inline constexpr char kVLOpenSalvoraTitle[] = "Open Salvora";
inline constexpr char kVLShowTestItemsKey[] = "DC484EAD21747D21133DE6277B468019";

// The keys copied from the main application's domain, in their order.
const std::vector<std::string>& VLSynchronisedKeys();

// The themed icons of the tray's states.
inline constexpr char kVLTrayIconPlain[] = "drive-harddisk";
inline constexpr char kVLTrayIconWarning[] = "dialog-warning";
inline constexpr char kVLTrayIconError[] = "dialog-error";
inline constexpr char kVLTrayIconHighlight[] = "drive-harddisk-symbolic";

class VLAgentUIController {
public:
    struct Environment {
        std::shared_ptr<ns::UserDefaults> agent;       // the agent's domain
        std::shared_ptr<ns::UserDefaults> application; // the main application's (read as stored)
        std::shared_ptr<ns::DistributedNotificationCenter> center; // none: no notices
        std::optional<std::string> velmoraPath;        // the main application
        std::string bundleVersion;                     // the badge's version
        // "Open Velmora": opens the main application (the desktop's opener).
        std::function<void(const std::string& path)> openVelmora;
        // "Open Salvora": none leaves the item out.
        std::function<void()> openSalvora;
        std::function<void()> showPreferences;
        // "Test Errors" (default: a new test-errors window).
        std::function<void()> showTestErrors;
        // "Event Viewer" (agent/event_log_viewer.h); none: the item is disabled.
        std::function<void()> showEventViewer;
        std::function<void()> quit;
        // Whether the desktop has a tray (QSystemTrayIcon's by default).
        std::function<bool()> trayAvailable;
        // The tasks the drives' submenus list (none: only the media lines).
        std::shared_ptr<VLTaskController> taskController;
        // Where the submenus' media lines read their facts.
        VLMediaTextSources mediaText;
        // Whether the tray exports the menu (StatusNotifierItem, dbusmenu:
        // plain items) or the agent draws it (XEmbed: the rich line views);
        // by default, whether a StatusNotifierWatcher is on the session bus.
        std::function<bool()> trayExportsMenu;
        // Runs block after delay (a single-shot timer on the main thread by default).
        std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
    };

    explicit VLAgentUIController(Environment environment);
    ~VLAgentUIController();
    VLAgentUIController(const VLAgentUIController&) = delete;
    VLAgentUIController& operator=(const VLAgentUIController&) = delete;

    // The settings synchronisation (see the top).
    void doUpdate();
    // The settings notice's user info: synchronises unless the sender is
    // the agent itself (or says nothing).
    void didUpdateState(const std::optional<ns::Dict>& userInfo);
    // The main application ended.
    void appKilled();

    // Makes the tray icon and its menu once (nothing while "monitorShowMenu"
    // is off; without a tray the menu is made but shown nowhere).
    void showWindow();
    void createStatusMenu();
    void updateStatusMenu();
    void setVolumes(std::vector<std::shared_ptr<KTMedia>> volumes);
    void setDevices(std::vector<std::shared_ptr<KTMedia>> devices);

    // The worst state of the agent's tasks.
    void taskControllerStateDidUpdate(bool hasError, bool hasWarning);
    void blinkStatusMenu();
    void resetErrors();
    // Synchronises the agent's defaults; the agent may then end at once.
    bool applicationShouldTerminate();

    // The tasks the drives' submenus list from now on (the submenus are
    // made again).
    void setTaskController(std::shared_ptr<VLTaskController> controller);
    // The status window, which a click on the tray icon opens.
    void showStatusWindow();
    VLAgentStatusWindow* statusWindow() const { return statusWindow_.get(); }
    // The drives' submenus in the menu's order.
    std::vector<VLMediaMenu*> mediaMenus() const;

    // What the menu and the tray show (tests read them).
    QMenu* menu() const;
    QSystemTrayIcon* trayIcon() const;
    int staticItems() const { return staticItems_; }
    // The icon's theme name now ("" while a blink hides it).
    const std::string& iconName() const { return iconName_; }
    const std::string& alternateIconName() const { return alternateName_; }

private:
    void setIcon(const std::string& name);
    QAction* resetItem() const;

    Environment env_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::vector<std::unique_ptr<ns::DistributedNotificationCenter::Token>> tokens_;
    int staticItems_ = 0;
    bool shown_ = false;
    std::string iconName_ = kVLTrayIconPlain;
    std::string alternateName_;
    std::vector<std::shared_ptr<KTMedia>> volumes_, devices_;
    // The submenu of each media, reused while the media lives.
    std::map<const KTMedia*, std::pair<std::weak_ptr<KTMedia>, std::unique_ptr<VLMediaMenu>>> items_;
    std::unique_ptr<VLAgentStatusWindow> statusWindow_;
};

} // namespace vigilor
