// The crash reporter starts after the main window's first activation, on
// the next turn of the main queue, once; its support log is the
// application's (the settings files, the support folder, the disk texts).
#include "app/velmora_controller.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

#include "platform/foundation/run_loop.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "testing/environment.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"
#include "uikit/support/crash_reporter.h"
#include "uikit/support/support_utils.h"

namespace {

using velmora_test::ScratchDir;

// The exit is overridden to do nothing, so a controller that asks for the end of the process can't
// take the test runner with it. The constructor is protected, which leaves KTApplication, as the
// friend, to build the object through create.
class CrashStartController : public velmora::VelmoraController {
protected:
    CrashStartController() = default;
    friend class KTApplication;
    void exitProcess(int) override {}
};

TEST(CrashReporterStart, TheMainWindowsFirstActivationStartsItOnce)
{
    velmora_test::testApplication();
    ScratchDir dir("crash-start");
    velmora_test::ScopedEnv defaults(ns::kUserDefaultsFolderVariable, dir.path());
    // Nothing creates this folder, so the reporter finds no reports, which is why its window is
    // expected to stay hidden at the end.
    KTSupportUtils::setCrashReportFolders({dir / "no-reports"});
    auto controller = KTApplication::create<CrashStartController>();
    ASSERT_FALSE(controller->limitedSystem()) << "this test machine runs a normal boot";

    QWidget window;
    controller->observeFirstActivation(&window);
    EXPECT_FALSE(controller->crashReporter()) << "nothing before the window is active";
    // sendEvent delivers before it returns, so a reporter that is still null right afterwards
    // shows that the start was put off and not done inside the event.
    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(&window, &activate);
    EXPECT_FALSE(controller->crashReporter()) << "the reporter comes on the next turn, not inside the event";
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return controller->crashReporter() != nullptr; }));
    const auto first = controller->crashReporter();

    // Later activations, and a second start, change nothing.
    QCoreApplication::sendEvent(&window, &activate);
    controller->mainWindowDidBecomeActive();
    // The condition never holds, so the loop runs for the full 100 ms and a second start queued by
    // mistake would get its turn before the pointers are compared.
    velmora_test::runLoopUntil(*ns::RunLoop::main(), [] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(controller->crashReporter(), first);
    ASSERT_TRUE(first->supportLog());
    EXPECT_TRUE(first->supportLog()->useFullSystemProfile());
    EXPECT_TRUE(first->supportLog()->useFullSystemLog());
    EXPECT_FALSE(first->supportLog()->includeDriveIdentifiers()) << "never without the user's tick";
    EXPECT_FALSE(first->window()->isVisible()) << "no new reports: no window";
    // The folders and the shared application are static state that outlives this test, so both are
    // reset for whatever runs next in the process.
    KTSupportUtils::setCrashReportFolders({});
    KTApplication::setSharedApplication(nullptr);
}

} // namespace
