// "MainMenu": the application's menu bar as the main window will carry it.
// Its menus are found by tag as the launch and the menu commands look for
// them: 100 the application menu (About, Preferences…, Uninstall…, Quit),
// 150 File, 9900 the Help menu; the main window puts its View and Window menus before Help. Each item names its
// command in the "action" property ("openDocument:", "eject:", ...), which
// the application controller connects (app/velmora_menus.cpp); two items
// carry tags that menu validation tests: 201 Open…, 210 Attach Disk
// Image…. Qt menus have no modifier-key alternates: the forced unmount is
// an item of its own, "Force Unmount".
#pragma once

#include <memory>

#include <QMenuBar>
#include <QString>

namespace velmora {

inline constexpr int kVLApplicationMenuTag = 100;
inline constexpr int kVLFileMenuTag = 150;
inline constexpr int kVLEditMenuTag = 170;
inline constexpr int kVLHelpMenuTag = 9900;
inline constexpr int kVLOpenItemTag = 201;
inline constexpr int kVLAttachDiskImageItemTag = 210;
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
    // The first item of any menu whose action is action; null for none.
    QAction* itemWithAction(const QString& action) const;
    // In every item of the application menu, and in the Help menu's first
    // item, "Velmora" becomes name.
    void useDisplayName(const QString& name);

private:
    std::unique_ptr<QMenuBar> bar_;
};

} // namespace velmora
