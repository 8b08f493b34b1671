// Makes the test program's QApplication before the first test.
#include "platform/qt/tests/support/qt_test_application.h"

namespace {
[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new velmora_test::QtTestEnvironment);
}
