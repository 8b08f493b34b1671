// A tool page whose tasks run through velmorad_testing (as root): the tasks
// keep their settings in a domain of the test's own folder (the operations
// too, when the test asks), the pages' inline help is hidden so that a page
// shows its work at once, and every setting is let go again at the end. The
// programs the page's tasks start are copied into the daemon's tools folder
// by the test, as it needs them.
#pragma once

#include <sys/stat.h>

#include <initializer_list>
#include <memory>
#include <utility>

#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/tool_view_controller.h"
#include "daemon/server/tests/support/installed_tools.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "tasks/operations/operation_support.h"
#include "tasks/task.h"

namespace toolpage_test {

class PageOnVelmorad : public velmorad_test::VelmoradTest {
protected:
    void SetUp() override
    {
        VelmoradTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        velmora_test::testApplication();
        ::mkdir(dir_.file("defaults").c_str(), 0700);
        defaults_ = ns::UserDefaults::create("com.kestrunelabs.toolpagetest", dir_.file("defaults"));
        VLTask::setPersistenceDefaults(defaults_);
        toolpage_test::defaults()->setObject(kVLHideAllInlineToolHelpKey, true);
        VLToolViewController::reloadHiddenToolHelp();
    }
    void TearDown() override
    {
        VLSetOperationDefaults(nullptr);
        VLTask::setPersistenceDefaults(nullptr);
        VelmoradTest::TearDown();
    }

    // The operations (bad-block threshold, …) read the test's domain too.
    void useOperationDefaults() { VLSetOperationDefaults(defaults_); }

    // Built programs copied into the daemon's tools folder under the names
    // it starts them by.
    void installTools(std::initializer_list<std::pair<const char*, const char*>> namesAndPrograms)
    {
        velmorad_test::installTools(dir_.file("tools/"), namesAndPrograms);
    }

    std::shared_ptr<ns::UserDefaults> defaults_;
};

} // namespace toolpage_test
