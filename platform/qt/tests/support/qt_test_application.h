// The QApplication of a GUI test program: the offscreen platform (set by
// the program itself, so that ctest needs no environment) unless
// QT_QPA_PLATFORM names another (xcb under Xvfb, with the accessibility
// bus), made before the first test, with the Qt run loop installed as the
// main run loop and every animation's duration 0 (tests never wait for one).
//
// VELMORA_TEST_DPR=2 runs the offscreen screen at device pixel ratio 2 (a
// configfile with "dpr"), so that layouts and pictures are checked scaled.
// A failing test saves its windows' grabs (screenshots.h).
#pragma once

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "platform/qt/animation.h"
#include "platform/qt/qt_run_loop.h"
#include "platform/qt/tests/support/screenshots.h"

namespace velmora_test {

// The offscreen platform with the device pixel ratio that VELMORA_TEST_DPR
// asks for (1 when unset). The file it writes for it stays while the
// program runs (a Qt child the test starts reads it too) and goes at exit.
inline QByteArray offscreenPlatform()
{
    const QByteArray dpr = qgetenv("VELMORA_TEST_DPR");
    if (dpr.isEmpty() || dpr == "1") return QByteArrayLiteral("offscreen");
    const QString path = QDir::tempPath() + QStringLiteral("/velmora-offscreen-dpr") + QString::fromLatin1(dpr) +
                         QStringLiteral("-") + QString::number(QCoreApplication::applicationPid()) +
                         QStringLiteral(".json");
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write("{\"screens\":[{\"name\":\"offscreen\",\"x\":0,\"y\":0,\"width\":1600,\"height\":1000,"
                   "\"logicalDpi\":96,\"logicalBaseDpi\":96,\"dpr\":" +
                   dpr + "}]}");
        file.close();
        // Removed by this process alone, not by a forked child's exit().
        static std::string written;
        static pid_t writer = 0;
        written = path.toStdString();
        writer = ::getpid();
        std::atexit([] {
            if (::getpid() == writer) std::remove(written.c_str());
        });
    }
    return QByteArrayLiteral("offscreen:configfile=") + path.toLocal8Bit();
}

inline QApplication& testApplication()
{
    static QApplication* app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", offscreenPlatform());
        static int argc = 1;
        static char name[] = "velmora-gui-test";
        static char* argv[] = {name, nullptr};
        auto* made = new QApplication(argc, argv); // lives until the process ends
        ns::installQtMainRunLoop();
        ns::setAnimationDurationScale(0);
        testing::UnitTest::GetInstance()->listeners().Append(new FailureScreenshots);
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
