// Makes the test program's QApplication before the first test. The kit's
// tests see no desktop portal of the machine: the session bus points
// nowhere unless a test brings its own, so the palette decides the
// appearance.
#include <cstdlib>

#include "platform/qt/tests/support/qt_test_application.h"

namespace {

class KitTestEnvironment : public velmora_test::QtTestEnvironment {
public:
    void SetUp() override
    {
        // After the application: its accessibility bridge may have found
        // the session's accessibility bus already.
        QtTestEnvironment::SetUp();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-test-bus", 1);
    }
};

[[maybe_unused]] testing::Environment* const environment = testing::AddGlobalTestEnvironment(new KitTestEnvironment);

} // namespace
