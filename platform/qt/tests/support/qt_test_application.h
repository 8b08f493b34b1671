// The QApplication of a GUI test program: the offscreen platform (set by
// the program itself, so that ctest needs no environment) unless
// QT_QPA_PLATFORM names another (xcb under Xvfb, with the accessibility
// bus), made before the first test, with the Qt run loop installed as the
// main run loop.
#pragma once

#include <QApplication>
#include <QByteArray>

#include <gtest/gtest.h>

#include "platform/qt/qt_run_loop.h"

namespace velmora_test {

inline QApplication& testApplication()
{
    static QApplication* app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
        static int argc = 1;
        static char name[] = "velmora-gui-test";
        static char* argv[] = {name, nullptr};
        auto* made = new QApplication(argc, argv); // lives until the process ends
        ns::installQtMainRunLoop();
        return made;
    }();
    return *app;
}

// Registered by each GUI test program's support file.
class QtTestEnvironment : public testing::Environment {
public:
    void SetUp() override { testApplication(); }
};

} // namespace velmora_test
