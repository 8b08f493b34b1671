// What assistive technology reads of the kit's gauges: a view that shows a
// value (the pie indicator, the spinner, the speedometer) answers Qt's
// accessibility questions with a role, its name and its value.
#pragma once

#include <QAccessible>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <QWindow>

#include <map>
#include <optional>

// A widget whose value assistive technology reads (current, minimum and
// maximum; no value while it is indeterminate).
class KTAccessibleValue {
public:
    virtual ~KTAccessibleValue() = default;
    virtual std::optional<double> accessibleCurrentValue() const = 0;
    virtual double accessibleMinimumValue() const { return 0; }
    virtual double accessibleMaximumValue() const { return 1; }
    virtual QAccessible::Role accessibleRole() const { return QAccessible::ProgressBar; }
    // The value as read out; empty: the current value as a number.
    virtual QString accessibleValueText() const { return {}; }
};

// Makes Qt ask the kit for the accessible form of its gauges (once per
// process; the gauges call it when made).
void KTInstallAccessibleFactory();

// Tells assistive technology that widget's value changed.
void KTNotifyAccessibleValueChange(QObject* widget, double value);

// A drawn part of a widget (a tab, a slice, a list entry) as assistive
// technology sees it: no object of its own, no children, the widget's
// interface as its parent. Subclasses give the name, role, state and place.
class KTAccessibleWidgetPart : public QAccessibleInterface {
public:
    explicit KTAccessibleWidgetPart(QWidget* owner) : owner_(owner) {}
    // The widget drawing the part; null once it is gone.
    QWidget* owner() const { return owner_.data(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return owner_ ? owner_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(owner_.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    void setText(QAccessible::Text, const QString&) override {}

private:
    QPointer<QWidget> owner_;
};

// The accessible interfaces of a view's drawn parts (tabs, slices, list
// entries: things that are no widgets), made when first asked for and
// kept under a key until the view's own interface goes.
template <class Key>
class KTAccessibleChildren {
public:
    KTAccessibleChildren() = default;
    ~KTAccessibleChildren()
    {
        for (auto& [key, id] : ids_) QAccessible::deleteAccessibleInterface(id);
    }
    KTAccessibleChildren(const KTAccessibleChildren&) = delete;
    KTAccessibleChildren& operator=(const KTAccessibleChildren&) = delete;

    // The interface of key; make() (a new QAccessibleInterface*) the first
    // time.
    template <class Make>
    QAccessibleInterface* child(const Key& key, Make&& make)
    {
        auto it = ids_.find(key);
        if (it == ids_.end()) it = ids_.emplace(key, QAccessible::registerAccessibleInterface(make())).first;
        return QAccessible::accessibleInterface(it->second);
    }
    // The key of an interface made here; nothing for any other.
    std::optional<Key> keyOf(const QAccessibleInterface* child) const
    {
        if (!child) return std::nullopt;
        for (const auto& [key, id] : ids_)
            if (QAccessible::accessibleInterface(id) == child) return key;
        return std::nullopt;
    }

private:
    std::map<Key, QAccessible::Id> ids_;
};

// The first child of parent whose rectangle (screen coordinates) holds
// (x, y); null when none does.
inline QAccessibleInterface* KTAccessibleChildAt(const QAccessibleInterface& parent, int x, int y)
{
    for (int i = 0; i < parent.childCount(); ++i) {
        QAccessibleInterface* c = parent.child(i);
        if (c && c->rect().contains(x, y)) return c;
    }
    return nullptr;
}

// Makes Qt ask for Interface (constructed from a View*) for every object
// that is a View; once per process and pair.
template <class View, class Interface>
void KTInstallAccessibleInterface()
{
    static const bool installed = [] {
        QAccessible::installFactory([](const QString&, QObject* object) -> QAccessibleInterface* {
            if (auto* view = dynamic_cast<View*>(object)) return new Interface(view);
            return nullptr;
        });
        return true;
    }();
    (void)installed;
}
