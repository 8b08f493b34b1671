// VLMediaMenu: the submenu of one volume or drive in the agent's status
// menu: a line that describes the media, then one line for each agent task
// that works on it, in the order the tasks were added.
//
//   auto menu = std::make_unique<VLMediaMenu>(disk, VLAgentTaskController::taskController(), sources,
//                                             VLMediaMenu::Presentation::plainItems);
//   statusMenu.insertAction(before, menu->parentItem());
//
// Each line is a VLMediaMenuItemView (agent/media_menu_item_view.h); the menu
// shows them in one of two ways. An exported tray menu (StatusNotifierItem
// with dbusmenu) carries text and icons only, so there every line of a view's
// text is a plain item: the media's first line with the media's icon (it
// shows the mounted volume in the file manager), a task's first line with
// the icon of its state. A menu the agent draws itself (an XEmbed tray)
// shows the views through QWidgetAction.
//
// The menu's parent item (its menuAction) takes the media's display name
// and the worst state of its tasks: the error or warning icon (the exported
// menu has no colours), and titleState() for the status window's heading.
//
// Tasks come and go through the task notices ("VLTaskCreated" for the
// media, "VLTaskDidTerminate"); a task without an icon (none set and no tool
// icon for it) gets no line; a task is listed once, and one whose line went
// at its end never comes back. When the media disappears the menu keeps its
// lines without a media. Main thread only.
#pragma once

#include <QMenu>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/media_menu_item_view.h"
#include "agent/media_menu_text.h"
#include "platform/foundation/notification_center.h"

class KTMedia;
class VLTask;
class VLTaskController;

namespace vigilor {

inline constexpr char kVLDidLoadMediaIconsNotification[] = "VLDidLoadMediaIconsNotification";

// The themed icons of a line's state in the exported menu.
inline constexpr char kVLMenuLineErrorIcon[] = "dialog-error";
inline constexpr char kVLMenuLineWarningIcon[] = "dialog-warning";
inline constexpr char kVLMenuLineOKIcon[] = "emblem-default";

class VLMediaMenu : public QMenu {
public:
    enum class Presentation { plainItems, itemViews };

    VLMediaMenu(const std::shared_ptr<KTMedia>& media, std::shared_ptr<VLTaskController> taskController,
                VLMediaTextSources sources, Presentation presentation, QWidget* parent = nullptr);
    ~VLMediaMenu() override;

    std::shared_ptr<KTMedia> media() const { return media_.lock(); }
    bool hasMedia() const { return hasMedia_; }
    Presentation presentation() const { return presentation_; }
    const std::shared_ptr<VLTaskController>& taskController() const { return controller_; }

    void addItemWithTask(const std::shared_ptr<VLTask>& task);
    void taskCreated(const std::shared_ptr<VLTask>& task);
    void taskDidTerminate(const VLTask* task);
    void mediaRemove(const KTMedia* media);
    void mediaIconsLoaded();
    // Shows the mounted media in the file manager.
    void showMedia();

    // The item of the status menu that opens this menu.
    QAction* parentItem() const { return menuAction(); }
    // The parent item's title and state.
    void updateParentItem();
    void setTitleColorFromTasks();
    VLTextColour titleState() const { return titleState_; }

    // The lines: the media's, then the tasks'.
    VLMediaMenuItemView* mediaView() const { return mediaView_.get(); }
    std::vector<VLMediaMenuItemView*> taskViews() const;
    std::vector<std::shared_ptr<VLTask>> tasks() const;

    // Called when a line's text changed or lines came or went.
    std::function<void()> onLinesChanged;
    // Reveals paths in the file manager (default: workspace::show_items).
    std::function<bool(const std::vector<std::string>& paths, std::string& why)> reveal;

private:
    struct Line;
    void linesChanged();
    void rebuildItems();
    void opening();

    std::weak_ptr<KTMedia> media_;
    bool hasMedia_ = true;
    std::shared_ptr<VLTaskController> controller_;
    Presentation presentation_;
    std::unique_ptr<VLMediaMenuItemView> mediaView_;
    std::vector<std::unique_ptr<Line>> lines_;
    std::vector<std::weak_ptr<VLTask>> ended_;
    VLTextColour titleState_ = VLTextColour::label;
    bool rebuilding_ = false;
    std::vector<ns::NotificationCenter::ObserverToken> tokens_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace vigilor
