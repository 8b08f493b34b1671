// What assistive technology reads of the kit's gauges: a view that shows a
// value (the pie indicator, the spinner, the speedometer) answers Qt's
// accessibility questions with a role, its name and its value.
#pragma once

#include <QAccessible>
#include <QString>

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
