// The launch steps whose work comes with later parts of the application:
// each does nothing yet but say so once in the log. One row per step,
// named after what the launch calls; the issue that builds it takes its
// row out.
//
//   velmora::VLNotBuilt("menus");   // "not built yet: menus (Application shell III)"
#pragma once

#include <string_view>
#include <vector>

namespace velmora {

struct VLNotBuiltStep {
    const char* step;  // as VLNotBuilt names it
    const char* where; // the part of the application that builds it
};

// Every step that does nothing yet, in launch order.
const std::vector<VLNotBuiltStep>& VLNotBuiltSteps();

// Writes "not built yet: <step> (<where>)" into the log (trace subsystem 0,
// level 6), once per step and process. A step missing from the table is a
// programming error: std::logic_error.
void VLNotBuilt(std::string_view step);

} // namespace velmora
