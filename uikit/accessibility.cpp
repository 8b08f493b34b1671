#include "uikit/accessibility.h"

#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QWidget>

namespace {

class AccessibleGauge : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    AccessibleGauge(QWidget* widget, const KTAccessibleValue* value)
        : QAccessibleWidget(widget, value->accessibleRole()), value_(value)
    {
    }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value) {
            if (QString text = value_->accessibleValueText(); !text.isEmpty()) return text;
            const auto v = value_->accessibleCurrentValue();
            return v ? QString::number(*v) : QString();
        }
        return QAccessibleWidget::text(t);
    }

    QVariant currentValue() const override
    {
        const auto v = value_->accessibleCurrentValue();
        return v ? QVariant(*v) : QVariant();
    }
    void setCurrentValue(const QVariant&) override {} // read-only gauges
    QVariant maximumValue() const override { return value_->accessibleMaximumValue(); }
    QVariant minimumValue() const override { return value_->accessibleMinimumValue(); }
    QVariant minimumStepSize() const override { return 0.0; }

private:
    const KTAccessibleValue* value_;
};

QAccessibleInterface* gaugeFactory(const QString&, QObject* object)
{
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget) return nullptr;
    if (const auto* value = dynamic_cast<const KTAccessibleValue*>(widget)) return new AccessibleGauge(widget, value);
    return nullptr;
}

} // namespace

void KTInstallAccessibleFactory()
{
    static const bool installed = [] {
        QAccessible::installFactory(gaugeFactory);
        return true;
    }();
    (void)installed;
}

void KTNotifyAccessibleValueChange(QObject* widget, double value)
{
    if (!widget || !QAccessible::isActive()) return;
    QAccessibleValueChangeEvent event(widget, value);
    QAccessible::updateAccessibility(&event);
}
