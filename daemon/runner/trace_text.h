// Text records in the daemon's trace log.
//
// The runner, the partition engine and the other in-process parts of the
// daemon report in plain printf-style text; each text becomes one trace
// record of trace subsystem 0, event 0, level 3 with the format "%s", so the
// log viewer shows it as it was formatted here.
//
//   trace_printf("Opening GUID partition table %s", path);
//   if (trace_diagnostic_level() > 0)
//       trace_printf("New partition number = %d", n);
//
// Nothing is written while the process has no global trace logger.
#pragma once

#include <cstdarg>

namespace KT::trace {
class logger;
}

// Writes `text` (cut to 65,527 bytes, the largest text slot of a record) as
// one level-3 record into `log`, or into the first logger of its chain that
// admits level 3. A null logger or text writes nothing.
void trace_write_text(KT::trace::logger* log, const char* text);

// Formats and writes one text record into the global trace logger. A format
// that cannot be expanded writes nothing.
void trace_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace_vprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// The daemon's diagnostic level (the client preference "log_level"): 0 at
// start. Extra diagnostic texts are written only while it is above 0. The
// daemon's application object sets it on the main thread; any thread reads it.
int trace_diagnostic_level();
void trace_set_diagnostic_level(int level);

// trace_printf only while the diagnostic level is above 0.
void trace_verbose_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
