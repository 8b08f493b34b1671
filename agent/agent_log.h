// The agent's trace log (the suite's logs are rotated by app/trace_log_rotation.h).
//
// The agent's logs are in the "vg" folder of the trace logs for "Velmora"
// ($XDG_STATE_HOME/Velmora/Logs/com_kestrunelabs_logs/Velmora/vg), a new
// "vg_<time>.tlg" per start (2 MiB buffers, threshold 5, with its rejects
// sidecar), whose first records name the suite's trace subsystems and the
// event "main". Every missing folder below the logs root is made with mode
// 0750 through its parent's descriptor; a folder on the way that is a link
// or someone else's is not used (the agent then runs without a trace log).
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace vigilor {

inline constexpr std::size_t kVLAgentTraceBuffer = 2097152;
inline constexpr std::uint8_t kVLAgentTraceThreshold = 5;

// The agent's log folder; empty when the logs root is not known.
std::string VLAgentTraceFolder();

// Makes the folder (see the top) and opens a new log in it as the
// process's trace log. The log's path, or empty (ec says why).
std::string VLOpenAgentTraceLog(std::error_code& ec);

} // namespace vigilor
