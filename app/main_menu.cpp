#include "app/main_menu.h"

#include <QAction>
#include <QMenu>
#include <QToolButton>

namespace velmora {

namespace {

QMenu* taggedMenu(QMenuBar& bar, const QString& title, int tag)
{
    QMenu* menu = bar.addMenu(title);
    menu->menuAction()->setProperty("tag", tag);
    menu->setAccessibleName(title);
    return menu;
}

QAction* item(QMenu& menu, const QString& title)
{
    QAction* action = menu.addAction(title);
    action->setObjectName(title);
    return action;
}

} // namespace

VLMainMenu::VLMainMenu() : bar_(std::make_unique<QMenuBar>())
{
    bar_->setObjectName("MainMenu");
    bar_->setAccessibleName("Main menu");
    QMenu* application = taggedMenu(*bar_, "Velmora", kVLApplicationMenuTag);
    item(*application, "About Velmora");
    application->addSeparator();
    QAction* quit = item(*application, "Quit Velmora");
    quit->setShortcut(QKeySequence::Quit);
    quit->setProperty(kVLMenuActionProperty, kVLTerminateAction);
    QMenu* help = taggedMenu(*bar_, "Help", kVLHelpMenuTag);
    item(*help, "Velmora Help")->setShortcut(QKeySequence::HelpContents);
    // The button a narrow bar shows for the menus that do not fit.
    for (QToolButton* button : bar_->findChildren<QToolButton*>()) button->setAccessibleName("More menus");
}

QMenu* VLMainMenu::menuWithTag(int tag) const
{
    for (QAction* action : bar_->actions())
        if (action->property("tag").toInt() == tag) return action->menu();
    return nullptr;
}

QAction* VLMainMenu::quitItem() const
{
    if (QMenu* application = menuWithTag(kVLApplicationMenuTag))
        for (QAction* action : application->actions())
            if (action->property(kVLMenuActionProperty).toString() == kVLTerminateAction) return action;
    return nullptr;
}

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
    if (QMenu* help = menuWithTag(kVLHelpMenuTag); help && !help->actions().isEmpty())
        rename(help->actions().front());
}

} // namespace velmora
