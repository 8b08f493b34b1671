// Test support: the vldupe program of this build, which the tests run.
#pragma once

#include <string>

namespace vldupe_test {

inline std::string vldupe_program() { return std::string(VELMORA_BINARY_DIR) + "/drivetools/vldupe/vldupe"; }

}  // namespace vldupe_test
