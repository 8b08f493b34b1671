/*
 * Builds the application's menu bar and finds its entries again later. Each menu carries a number
 * in its "tag" property and each command a name in kVLMenuActionProperty; no signal is connected
 * here. The lookups compare these properties and not the titles, so they still work after
 * useDisplayName has changed the visible texts.
 */
#include "app/main_menu.h"

#include <QAction>
#include <QMenu>
#include <QToolButton>

namespace velmora {

namespace {

QMenu* taggedMenu(QMenuBar& bar, const QString& title, int tag)
{
    QMenu* menu = bar.addMenu(title);
    // The tag sits on the menu's action because menuWithTag walks the bar's actions, not the
    // menus.
    menu->menuAction()->setProperty("tag", tag);
    menu->setAccessibleName(title);
    return menu;
}

QAction* item(QMenu& menu, const QString& title)
{
    QAction* action = menu.addAction(title);
    // The object name keeps the first title even when useDisplayName later changes the text.
    action->setObjectName(title);
    return action;
}

} // namespace

VLMainMenu::VLMainMenu() : bar_(std::make_unique<QMenuBar>())
{
    bar_->setObjectName("MainMenu");
    bar_->setAccessibleName("Main menu");
    auto command = [](QAction* action, const char* name) {
        action->setProperty(kVLMenuActionProperty, name);
        return action;
    };
    QMenu* application = taggedMenu(*bar_, "Velmora", kVLApplicationMenuTag);
    command(item(*application, "About Velmora"), "aboutAction:");
    application->addSeparator();
    QAction* preferences = command(item(*application, "Preferences…"), "showPreferences:");
    preferences->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    preferences->setMenuRole(QAction::PreferencesRole);
    application->addSeparator();
    command(item(*application, "Uninstall Velmora…"), "uninstall:");
    application->addSeparator();
    QAction* quit = item(*application, "Quit Velmora");
    quit->setShortcut(QKeySequence::Quit);
    quit->setProperty(kVLMenuActionProperty, kVLTerminateAction);

    QMenu* file = taggedMenu(*bar_, "File", kVLFileMenuTag);
    file->setObjectName("File");
    QAction* open = command(item(*file, "Open…"), "openDocument:");
    open->setProperty("tag", kVLOpenItemTag);
    open->setShortcut(QKeySequence::Open);
    QAction* attach = command(item(*file, "Attach Disk Image…"), "attachDiskImage:");
    attach->setProperty("tag", kVLAttachDiskImageItemTag);
    file->addSeparator();
    // Mount and Unmount beside Eject's Ctrl+E, so the keyboard reaches all three.
    command(item(*file, "Mount"), "mount:")->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_M));
    command(item(*file, "Unmount"), "unmount:")->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E));
    command(item(*file, "Force Unmount"), "forceUnmount:");
    command(item(*file, "Eject"), "eject:")->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
    file->addSeparator();
    command(item(*file, "Save"), "saveDocument:")->setShortcut(QKeySequence::Save);

    // The focused widget's own editing commands.
    QMenu* edit = taggedMenu(*bar_, "Edit", kVLEditMenuTag);
    edit->setObjectName("Edit");
    // These four use their title as the command name, so "Select All" is both, without the colon
    // the other commands end in.
    for (const char* name : {"Cut", "Copy", "Paste", "Select All"}) command(item(*edit, name), name);

    QMenu* help = taggedMenu(*bar_, "Help", kVLHelpMenuTag);
    command(item(*help, "Velmora Help"), "showHelp:")->setShortcut(QKeySequence::HelpContents);
    // The button a narrow bar shows for the menus that do not fit.
    for (QToolButton* button : bar_->findChildren<QToolButton*>()) button->setAccessibleName("More menus");
}

// Returns null when no menu has the tag. An action without the property would read as 0.
QMenu* VLMainMenu::menuWithTag(int tag) const
{
    for (QAction* action : bar_->actions())
        if (action->property("tag").toInt() == tag) return action->menu();
    return nullptr;
}

// Quit is recognised by its command, so a changed title does not hide it.
QAction* VLMainMenu::quitItem() const
{
    if (QMenu* application = menuWithTag(kVLApplicationMenuTag))
        for (QAction* action : application->actions())
            if (action->property(kVLMenuActionProperty).toString() == kVLTerminateAction) return action;
    return nullptr;
}

// Searches one level below the bar and returns the first match in menu order, or null. Separators
// have no command and read as an empty string, so an empty name would match one.
QAction* VLMainMenu::itemWithAction(const QString& action) const
{
    for (QAction* top : bar_->actions())
        if (QMenu* menu = top->menu())
            for (QAction* entry : menu->actions())
                if (entry->property(kVLMenuActionProperty).toString() == action) return entry;
    return nullptr;
}

// Replaces "Velmora" in the current texts, so once another name is in place a further call finds
// nothing to change.
void VLMainMenu::useDisplayName(const QString& name)
{
    auto rename = [&](QAction* action) {
        QString title = action->text();
        title.replace("Velmora", name);
        action->setText(title);
    };
    if (QMenu* application = menuWithTag(kVLApplicationMenuTag)) {
        rename(application->menuAction());
        application->setAccessibleName(application->menuAction()->text());
        for (QAction* action : application->actions()) rename(action);
    }
    // Only the first Help entry holds the name. The check for an empty menu comes first because
    // front() needs an element.
    if (QMenu* help = menuWithTag(kVLHelpMenuTag); help && !help->actions().isEmpty())
        rename(help->actions().front());
}

} // namespace velmora
