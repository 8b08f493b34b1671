// velmorad's trace log: where it lives, how it is opened, and the names of
// the daemon's trace subsystems that it declares at the start of the log.
//
//   std::error_code ec;
//   const auto file = vl_open_daemon_trace_log(ec);   // installed as the global logger
//   vl_trace_startup_step(1);
//
// The log folder is the trace library's folder for "Velmora" with "vls"
// appended: for root <machine logs>/com_kestrunelabs_logs/Velmora/vls
// (/var/log/velmora by build setting), for a test run by an ordinary user
// that user's state folder, or the logs root a test set
// (KT::trace::set_logs_root_override, honoured only while the real and
// effective ids are equal). The folders are made with the real user's
// file-system credentials, so a set-uid daemon creates nothing its user
// could not; the "vls" folder is then given mode 0750 through its
// descriptor, never following a link. Every start makes a new file
// "vls_<time>.tlg" with its "rejects-" sidecar; older files stay.
#pragma once

#include "base/path.h"
#include "trace/app_log.h"

#include <cstdint>
#include <system_error>


// Level threshold of the daemon's trace log (its buffers are
// KT::trace::default_buffer_size).
inline constexpr std::uint8_t vl_trace_threshold = 5;

// The folder of the daemon's trace logs (nothing is created). Empty, with
// the error set, when the logs root is not known.
kestrune::filesystem::v1::path vl_daemon_trace_folder(std::error_code& ec);

// Makes the folder, opens a new log in it (default_buffer_size, threshold 5, with
// its rejects logger), installs it as the process's global trace logger and
// declares the daemon's names (vl_declare_daemon_trace_names). Returns the
// log's path. When the folder or the file cannot be made, the error is set,
// a logger whose writes are lost is installed all the same and the start
// goes on (the path is then empty).
kestrune::filesystem::v1::path vl_open_daemon_trace_log(std::error_code& ec);

// The name records of the daemon's trace subsystems (VLDeclareProgramTraceNames).
void vl_declare_daemon_trace_names();

// The start-up record of a step (trace subsystem 1004, event 1 to 5,
// level 5, empty text): how far a start got.
void vl_trace_startup_step(std::uint16_t step);

// The machine identity record: trace subsystem 1009, event 0, level 6,
// "%s-%s" with the first 36 characters of the kind-2 identifier and "-2",
// then those of the kind-1 identifier and "-1".
void vl_trace_machine_identity();
