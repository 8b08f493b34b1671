/*
 * A context click on the header asks the delegate for a menu, built for the item view the header
 * sits in, and pops it up; without a menu the click goes on to QHeaderView.
 */
#include "search/gui/table_header_view.h"

#include <QAbstractItemView>
#include <QContextMenuEvent>
#include <QMenu>

QNTableHeaderView::QNTableHeaderView(Qt::Orientation orientation, QWidget* parent) : QHeaderView(orientation, parent)
{
    setSectionsClickable(true);
}

QMenu* QNTableHeaderView::menuForEvent()
{
    if (!delegate_) return nullptr;
    return delegate_->tableViewHeaderMenu(qobject_cast<QAbstractItemView*>(parentWidget()));
}

void QNTableHeaderView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = menuForEvent();
    if (!menu) {
        QHeaderView::contextMenuEvent(event);
        return;
    }
    // popup() returns while the menu is still open, so the menu this header now owns has to delete
    // itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
    event->accept();
}
