/*
 * Draws the status window as a scrolled column built anew from the submenus of the status menu.
 * rebuild() asks menus_ for the current list, fills a fresh widget with a heading, the media's
 * line, its task views and a rule for each submenu, then swaps it into scroll_. The constructor
 * and present() both go through rebuild(), so the window opens with current lines.
 */
#include "agent/agent_status_window.h"

#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "agent/media_menu.h"
#include "agent/media_menu_item_view.h"
#include "tasks/task.h"

namespace vigilor {

VLAgentStatusWindow::VLAgentStatusWindow(std::function<std::vector<VLMediaMenu*>()> menus, QWidget* parent)
    : QWidget(parent), menus_(std::move(menus))
{
    setObjectName(QStringLiteral("statusWindow"));
    setWindowTitle(tr("Vigilor"));
    setAccessibleName(tr("Vigilor status"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("drives"));
    scroll_->setAccessibleName(tr("Volumes and drives"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    layout->addWidget(scroll_);
    resize(340, 420);
    rebuild();
}

void VLAgentStatusWindow::rebuild()
{
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("content"));
    content->setAccessibleName(tr("Volumes and drives"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(2);
    // Calling an empty std::function throws, so a window made without a source is treated as
    // having no menus and shows the label below.
    const std::vector<VLMediaMenu*> menus = menus_ ? menus_() : std::vector<VLMediaMenu*>{};
    if (menus.empty()) {
        auto* none = new QLabel(tr("No volumes or drives."), content);
        none->setObjectName(QStringLiteral("none"));
        column->addWidget(none);
    }
    for (VLMediaMenu* menu : menus) {
        auto* heading = new QLabel(menu->parentItem()->text(), content);
        heading->setObjectName(QStringLiteral("heading"));
        QFont font = heading->font();
        font.setBold(true);
        font.setPointSizeF(font.pointSizeF() + 1);
        heading->setFont(font);
        // A heading in the plain state keeps the palette it inherits; only the other states set a
        // colour of their own.
        if (menu->titleState() != VLTextColour::label) {
            QPalette palette = heading->palette();
            palette.setColor(QPalette::WindowText, VLColourOfText(menu->titleState()));
            heading->setPalette(palette);
        }
        column->addWidget(heading);
        // The media's line as the menu shows it (its facts were read once),
        // then a live view per task.
        auto* media = new VLMediaMenuItemView(content);
        media->setIcon(menu->mediaView()->icon());
        media->setStyledText(menu->mediaView()->text());
        media->setAccessibleName(menu->mediaView()->accessibleValue());
        column->addWidget(media);
        for (const auto& task : menu->tasks()) {
            auto view = VLMediaMenuItemView::itemViewWithTask(task, menu->taskController());
            view->setParent(content);
            // From setParent() on, content deletes the view, so the smart pointer must give it up
            // here or it would be deleted twice.
            column->addWidget(view.release());
        }
        auto* rule = new QFrame(content);
        rule->setFrameShape(QFrame::HLine);
        rule->setAccessibleName(tr("Separator"));
        column->addWidget(rule);
    }
    column->addStretch(1);
    // The old content may be on the stack of the change that asked for this.
    if (QWidget* old = scroll_->takeWidget()) {
        old->hide();
        old->setParent(nullptr);
        old->deleteLater();
    }
    scroll_->setWidget(content);
}

void VLAgentStatusWindow::present()
{
    rebuild();
    show();
    raise();
    activateWindow();
}

} // namespace vigilor
