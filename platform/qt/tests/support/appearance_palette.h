// Test support: the light or dark appearance chosen through the
// application's palette (where no desktop portal answers, the palette's
// window colour decides).
#pragma once

#include <QApplication>
#include <QColor>
#include <QPalette>

namespace velmora_test {

inline void useAppearancePalette(bool dark)
{
    QPalette p = QApplication::palette();
    p.setColor(QPalette::Window, dark ? QColor(30, 30, 30) : QColor(240, 240, 240));
    QApplication::setPalette(p);
}

} // namespace velmora_test
