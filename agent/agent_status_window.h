// VLAgentStatusWindow: the agent's status window, which a click on the tray
// icon opens: for each volume and drive of the status menu a heading (its
// name, in the error or warning colour of its tasks) and the rich lines of
// its submenu (agent/media_menu_item_view.h), one view per line, read from
// the same text as the menu. A scroll area holds them; the window follows
// the menu's lines as they change. Main thread only.
#pragma once

#include <QWidget>

#include <functional>
#include <vector>

class QScrollArea;
class QVBoxLayout;

namespace vigilor {

class VLMediaMenu;

class VLAgentStatusWindow : public QWidget {
public:
    // menus: the submenus in the status menu's order, asked again at each
    // rebuild.
    explicit VLAgentStatusWindow(std::function<std::vector<VLMediaMenu*>()> menus, QWidget* parent = nullptr);

    // Builds the content again from the menus' lines.
    void rebuild();
    // Shows, raises and activates the window.
    void present();

private:
    std::function<std::vector<VLMediaMenu*>()> menus_;
    QScrollArea* scroll_ = nullptr;
};

} // namespace vigilor
