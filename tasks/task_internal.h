// What the sources of the task framework share among themselves; nothing
// outside tasks/ includes this.
#pragma once

#include <cstdio>
#include <string>

#include "platform/foundation/notification_center.h"

namespace vltask_internal {

// The center the tasks, their monitors and their synchronizations post to.
inline ns::NotificationCenter& center() { return ns::NotificationCenter::defaultCenter(); }

// One line of diagnostics on standard error.
inline void logLine(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

} // namespace vltask_internal
