// The rotation of the suite's trace logs, which the application and the
// agent run at the end of their launches (off the main thread).
//
// The "Velmora" log folder, its sub-folders (the agent's among them)
// included: logs last written more than 24 hours before now are zipped and
// the three newest of them kept, the older ones removed (trace/rotation.h).
#pragma once

#include <cstdint>
#include <system_error>

namespace velmora {

// nowMicroseconds: since 1970 UTC. The rotation's error, if any.
std::error_code VLRotateTraceLogs(std::int64_t nowMicroseconds);

// The same at the current time of the system clock.
std::error_code VLRotateTraceLogsNow();

} // namespace velmora
