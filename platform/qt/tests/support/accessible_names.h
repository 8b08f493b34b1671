// Every control of a widget tree has a name for assistive technology: the
// name the accessibility bridge reads (an accessible name set, else a
// button's or label's text). Widgets hidden under top,
// and Qt's own parts of a control ("qt_…"), are left out.
//
//   velmora_test::expectEveryControlNamed(window);
#pragma once

#include <gtest/gtest.h>

#include <QAccessible>
#include <QWidget>

namespace velmora_test {

inline void expectEveryControlNamed(QWidget* top)
{
    QList<QWidget*> widgets = top->findChildren<QWidget*>();
    widgets.prepend(top);
    for (QWidget* w : widgets) {
        // What is not shown is not offered to assistive technology.
        if (w != top && !w->isVisibleTo(top)) continue;
        // Qt's own parts of a control (a spin box's line edit) are read
        // through the control.
        if (w->objectName().startsWith(QLatin1String("qt_"))) continue;
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        ASSERT_TRUE(a) << w->metaObject()->className();
        EXPECT_FALSE(a->text(QAccessible::Name).isEmpty())
            << w->metaObject()->className() << " " << w->objectName().toStdString();
    }
}

} // namespace velmora_test
