// "MainMenu": the application's menu bar as the main window will carry it.
// Its menus are found by tag as the launch and the menu commands look for
// them: 100 the application menu, 9900 the Help menu. The commands of each
// menu come with the application's menu commands; here the menus hold
// their first items.
#pragma once

#include <memory>

#include <QMenuBar>
#include <QString>

namespace velmora {

inline constexpr int kVLApplicationMenuTag = 100;
inline constexpr int kVLHelpMenuTag = 9900;
// The property that names an item's action, and the Quit item's.
inline constexpr char kVLMenuActionProperty[] = "action";
inline constexpr char kVLTerminateAction[] = "terminate:";

class VLMainMenu {
public:
    VLMainMenu();
    QMenuBar* menuBar() const { return bar_.get(); }
    // The menu with a tag (its menuAction's "tag" property); null for none.
    QMenu* menuWithTag(int tag) const;
    // The application menu's first item whose action is terminate:.
    QAction* quitItem() const;
    // In every item of the application menu, and in the Help menu's first
    // item, "Velmora" becomes name.
    void useDisplayName(const QString& name);

private:
    std::unique_ptr<QMenuBar> bar_;
};

} // namespace velmora
