// The applications' general log calls: one formatted text line written as a
// "%s" trace record of trace subsystem 0 ("text"), event 0.
//
//   VLLog(16, "probe of %s took %d ms", name.c_str(), ms);   // trace level 7
//   VLLogInfo("%s", report.c_str());                         // trace level 3
//   VLLogConsole(1, "Helper exec failed (%d)!", err);         // also to the journal
//
// Log levels and the trace level each is written at: 0 and 1 give 1 (error),
// 2 gives 2 (warning), 3 gives 3 (info), 4 gives 4, 10 gives 5, 15 gives 6,
// 16 gives 7; any other level gives 3. Nothing is written without a global
// trace logger.
//
// VLLogConsole also writes the message to the system log: the journal
// (sd_journal_send, SYSLOG_IDENTIFIER the console identifier, "Velmora"
// unless the program sets another, with the level's syslog priority), or
// standard error as one line "<identifier>: <message>" where no journal
// takes it.
//
// The programs' trace subsystems (numbers 1001 and above) and the names a
// program's log declares at its start are here too, for the daemon and the
// two applications alike.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace KT::trace {

// The trace level of a log level (table above).
std::uint8_t trace_level_of_log_level(int level);
// The syslog priority of a log level: 0 critical, 1 error, 2 warning,
// 4 notice, 10 and above debug, every other level info.
int syslog_priority_of_log_level(int level);

// The identifier VLLogConsole gives the system log ("Velmora" by default).
void set_console_identifier(std::string identifier);
std::string console_identifier();

}  // namespace KT::trace

namespace VL::trace_subsystems {
inline constexpr std::uint16_t swupdate = 1001;
inline constexpr std::uint16_t buildinfo = 1002;
inline constexpr std::uint16_t clone = 1003;
inline constexpr std::uint16_t daemon = 1004;
inline constexpr std::uint16_t msgsvc = 1005;
inline constexpr std::uint16_t malware = 1006;
inline constexpr std::uint16_t launch = 1007;
inline constexpr std::uint16_t fsck = 1008;
inline constexpr std::uint16_t identity = 1009;  // the daemon's machine identity record
inline constexpr std::uint16_t vpref = 1010;
inline constexpr std::uint16_t cmd = 1012;
inline constexpr std::uint16_t treg = 1014;
inline constexpr std::uint16_t bkset = 1015;
inline constexpr std::uint16_t taskc = 1016;
inline constexpr std::uint16_t bktask = 1017;
inline constexpr std::uint16_t vlm = 1018;  // the main window's media lists
inline constexpr std::uint16_t speed = 1020;

// The event "main" of the daemon subsystem.
inline constexpr std::uint16_t main_event = 5;
}  // namespace VL::trace_subsystems

// The name records the daemon and the applications write first into a new
// log: the thirteen shared trace subsystems from 1001 "swupdate" to 1017
// "bktask" in their order, then the event "main" (event 5 of 1004), on the
// global logger and its chained logger. Nothing without a global logger.
void VLDeclareProgramTraceNames();

void VLLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same as VLLog (the two names of one call).
void VLLogLevel(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// VLLog at log level 3 (info).
void VLLogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
// VLLog with a va_list.
void VLLogv(int level, const char* format, va_list arguments) __attribute__((format(printf, 2, 0)));
// VLLog, and the message to the system log (see above).
void VLLogConsole(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
