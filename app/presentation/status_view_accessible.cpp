// What assistive technology sees of a status view and a page's chrome: the
// status view is a list whose children are its entries (list items named by
// their titles, selected and disabled as they are), then the item content
// view when one shows; the chrome is a group named by its title whose one
// child is its content view.
#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>

#include "app/presentation/presentation_view.h"
#include "app/presentation/status_content.h"
#include "app/presentation/status_item_view.h"
#include "app/presentation/status_view.h"
#include "uikit/accessibility.h"

namespace {

// An entry view may carry its own accessible name and description (the
// drive list names a row by its drive, not by its two lines of text).
QString titleOfEntry(VLStatusView* view, std::size_t index)
{
    // The entry view is asked for first because it knows how it presents itself; null here means
    // the title has to be worked out from the content.
    if (VLStatusItemView* item = view->tableViewForContentIndex(index, false))
        return item->accessibleName().isEmpty() ? item->stringValue() : item->accessibleName();
    const QVariant& entry = view->content().at(static_cast<qsizetype>(index));
    if (VLStatusItemSeparator::isSeparatorItem(entry)) return VLStatusItemSeparator::titleOfSeparatorItem(entry).string();
    // A variant that holds no map becomes an empty one, so the loop finds nothing and control
    // falls through to the entry view below.
    const QVariantMap d = entry.toMap();
    // The order is the priority: an attributed string wins over a plain string, and that over a
    // title. The first key present ends the search, even if its text is empty.
    for (const char* key : {VLContentAttributedStringValueKey, VLContentStringValueKey, VLContentTitleKey}) {
        const auto it = d.find(QString::fromLatin1(key));
        if (it == d.end()) continue;
        if (it->canConvert<ns::AttributedString>()) return it->value<ns::AttributedString>().string();
        return it->toString();
    }
    // Another kind of content: its entry view says it.
    if (VLStatusItemView* item = view->tableViewForContentIndex(index, true))
        return item->accessibleName().isEmpty() ? item->stringValue() : item->accessibleName();
    return entry.toString();
}

// Stands for one entry by its view and position, reading the content afresh on each query. The
// index is not an identity: when the content is replaced, the same object describes whatever now
// stands at that position.
class VLStatusEntryAccessible : public KTAccessibleWidgetPart, public QAccessibleActionInterface {
public:
    VLStatusEntryAccessible(VLStatusView* view, std::size_t index) : KTAccessibleWidgetPart(view), view_(view), index_(index) {}

    // Covers both ways an entry can go away: the view is destroyed, which nulls the pointer, or
    // the content shrinks to the index or below. The methods that read the content check this
    // first, since at() needs an index in range.
    bool isValid() const override { return view_ && index_ < static_cast<std::size_t>(view_->content().size()); }
    bool isSeparator() const
    {
        return isValid() && VLStatusItemSeparator::isSeparatorItem(view_->content().at(static_cast<qsizetype>(index_)));
    }

    QString text(QAccessible::Text t) const override
    {
        if (!isValid()) return {};
        if (t == QAccessible::Name) return titleOfEntry(view_, index_);
        if (t == QAccessible::Description) {
            if (isSeparator()) return {};
            VLStatusItemView* item = view_->tableViewForContentIndex(index_, false);
            const QVariant& entry = view_->content().at(static_cast<qsizetype>(index_));
            // Only an entry that is not a plain map is worth asking for its view with true. A map
            // entry without a view gets an empty description.
            if (!item && entry.metaType() != QMetaType::fromType<QVariantMap>())
                item = view_->tableViewForContentIndex(index_, true);
            if (item)
                return item->accessibleDescription().isEmpty() ? item->secondaryAttributedStringValue().string()
                                                               : item->accessibleDescription();
        }
        return {};
    }
    QRect rect() const override
    {
        if (!isValid()) return {};
        VLStatusTableView* table = view_->itemsTable();
        const long row = view_->tableRowForContentIndex(index_);
        const long column = view_->tableColumnForContentIndex(index_);
        QRect r = table->frameOfCell(static_cast<int>(column), static_cast<int>(row));
        // The cell's frame does not account for scrolling, so the offset comes off before mapping
        // to the screen: a cell at y 300 with an offset of 120 lies at y 180 in the table.
        r.translate(0, -table->scrollOffset());
        return QRect(table->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return isSeparator() ? QAccessible::Heading : QAccessible::ListItem; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        // A separator keeps the default state, so it is neither selectable nor focusable, in line
        // with its heading role and its empty action list.
        if (isSeparator()) return s;
        s.selectable = view_->selectable();
        s.selected = view_->selectionIndexes().contains(index_);
        s.focusable = true;
        // Keyboard focus belongs to the view, not to an entry, so a selected entry counts as
        // focused while the view has it.
        s.focused = s.selected && view_->hasFocus();
        bool disabled = view_->content().at(static_cast<qsizetype>(index_)).toMap().value(
                            QString::fromLatin1(VLContentDisabledKey)).toBool();
        // The content's disabled flag is the fallback; where an entry view exists, its enabled
        // state decides instead.
        if (VLStatusItemView* item = view_->tableViewForContentIndex(index_, false)) disabled = !item->isEnabled();
        s.disabled = disabled;
        const QRect visible(view_->itemsTable()->mapToGlobal(QPoint(0, 0)), view_->itemsTable()->size());
        s.invisible = view_->listHidden();
        // A row that is only partly scrolled out still intersects the table, so it is not reported
        // as offscreen.
        s.offscreen = !visible.intersects(rect());
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        // The cast is needed because the action interface is the second base: a void pointer made
        // straight from this would not point at that part of the object.
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }

    QStringList actionNames() const override
    {
        if (isSeparator()) return {};
        return {pressAction(), toggleAction()};
    }
    void doAction(const QString& name) override
    {
        if (!isValid() || isSeparator() || !view_->selectable()) return;
        if (name != pressAction() && name != toggleAction()) return;
        // The new selection is a set of this one index, so pressing entry 2 while 1 and 3 are
        // selected asks for 2 alone.
        if (view_->canSelectItemAtContentIndex(index_)) view_->setSelectionIndexes(VLIndexSet{index_});
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QPointer<VLStatusView> view_;
    std::size_t index_;
};

// Numbers the children with the entries first and the item content view last. With five entries
// and a visible content view, childCount() is 6 and the content view is child 5; child() and
// indexOfChild() must agree on this numbering.
class VLStatusViewAccessible : public QAccessibleWidget {
public:
    explicit VLStatusViewAccessible(VLStatusView* view) : QAccessibleWidget(view, QAccessible::List) {}

    VLStatusView* statusView() const { return static_cast<VLStatusView*>(widget()); }
    int entryCount() const { return static_cast<int>(statusView()->content().size()); }
    bool showsItemContentView() const
    {
        return statusView()->itemContentView() && statusView()->itemContentView()->isVisible();
    }

    int childCount() const override { return entryCount() + (showsItemContentView() ? 1 : 0); }
    QAccessibleInterface* child(int index) const override
    {
        if (index < 0) return nullptr;
        if (index < entryCount())
            return entries_.child(index, [&] {
                return new VLStatusEntryAccessible(statusView(), static_cast<std::size_t>(index));
            });
        if (index == entryCount() && showsItemContentView())
            return QAccessible::queryAccessibleInterface(statusView()->itemContentView());
        return nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        if (!child) return -1;
        // An interface can outlast its entry when the content shrinks, so its key is checked
        // against the current count: key 4 with three entries left gives -1.
        if (const auto index = entries_.keyOf(child)) return *index < entryCount() ? *index : -1;
        // The content view's interface is not kept in entries_, so it is recognised by its widget.
        if (showsItemContentView() && child->object() == statusView()->itemContentView()) return entryCount();
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override { return KTAccessibleChildAt(*this, x, y); }
    QString text(QAccessible::Text t) const override
    {
        QString own = QAccessibleWidget::text(t);
        if (t == QAccessible::Name && own.isEmpty()) return statusView()->objectName();
        return own;
    }

private:
    // Keyed by entry index, which lets indexOfChild() turn an interface back into a position.
    // Mutable because child() is const yet has to add entries on demand.
    mutable KTAccessibleChildren<int> entries_;
};

class VLPresentationViewAccessible : public QAccessibleWidget {
public:
    explicit VLPresentationViewAccessible(VLPresentationView* view) : QAccessibleWidget(view, QAccessible::Grouping) {}
    VLPresentationView* chrome() const { return static_cast<VLPresentationView*>(widget()); }
    QString text(QAccessible::Text t) const override
    {
        // The title and string value take the place of the widget's own accessible name and
        // description; other kinds of text still come from the base class.
        if (t == QAccessible::Name) return chrome()->title();
        if (t == QAccessible::Description) return chrome()->stringValue();
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return chrome()->contentView() ? 1 : 0; }
    QAccessibleInterface* child(int index) const override
    {
        return index == 0 && chrome()->contentView() ? QAccessible::queryAccessibleInterface(chrome()->contentView())
                                                     : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        return child && chrome()->contentView() && child->object() == chrome()->contentView() ? 0 : -1;
    }
};

// Goes by the object's dynamic type and not the class name, so subclasses are served too. Null
// tells Qt that this factory has no interface for the object, and Qt looks elsewhere.
QAccessibleInterface* factory(const QString&, QObject* object)
{
    if (auto* status = dynamic_cast<VLStatusView*>(object)) return new VLStatusViewAccessible(status);
    if (auto* chrome = dynamic_cast<VLPresentationView*>(object)) return new VLPresentationViewAccessible(chrome);
    return nullptr;
}

} // namespace

void VLInstallStatusViewAccessibility()
{
    // The static's initialiser runs once, so repeated calls do not install the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    (void)installed;
}
