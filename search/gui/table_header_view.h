// QNTableHeaderView: a table's column header whose context menu its
// delegate supplies (the search results' column menu).
//
//   auto* header = new QNTableHeaderView(Qt::Horizontal, table);
//   header->setMenuDelegate(resultsView);   // answers tableViewHeaderMenu(table)
//   table->setHorizontalHeader(header);
//
// Without a delegate, or when it answers no menu, the header behaves as a
// plain QHeaderView (no menu of its own). Main thread only.
#pragma once

#include <QHeaderView>
#include <QPointer>

class QAbstractItemView;
class QMenu;

class QNTableHeaderMenuDelegate {
public:
    virtual ~QNTableHeaderMenuDelegate() = default;
    // The menu for the view's header, owned by the caller; null for none.
    virtual QMenu* tableViewHeaderMenu(QAbstractItemView* view) = 0;
};

class QNTableHeaderView : public QHeaderView {
public:
    explicit QNTableHeaderView(Qt::Orientation orientation = Qt::Horizontal, QWidget* parent = nullptr);

    void setMenuDelegate(QNTableHeaderMenuDelegate* delegate) { delegate_ = delegate; }
    QNTableHeaderMenuDelegate* menuDelegate() const { return delegate_; }
    // The menu a context click gets (owned by the caller), or null.
    QMenu* menuForEvent();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QNTableHeaderMenuDelegate* delegate_ = nullptr;
};
