// Conventions shared by the drive tools (vlfs, vlscan, vldupe, vlse,
// vlprobe): English messages looked up in the client application's
// localized strings, one "ERROR,<code>,<text>" or "WARN,<code>,<text>" line
// on standard error, an errno-style exit status, and a stop flag that the
// stop signals set.
//
//   vltool_load_strings(bundle_path);                 // option -B
//   if (!device) {
//       vltool_message("Drive path not supplied.");
//       vltool_fatal(EINVAL, "%s", vltool_message_buffer);   // exits 22
//   }
//   vltool_install_stop_handlers();
//   while (!vltool_stop_flag) { ...one unit of work... }
//
// Everything here is process-wide and meant for single-threaded tools,
// except the stop flag, which the signal handler writes.
#pragma once

#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <string>

// Size of the message buffer and of the formatted text of one line,
// terminating zero included: longer texts are cut.
inline constexpr std::size_t kVLToolMessageSize = 4096;

// 0 at start; 1 once a stop signal arrived.
extern volatile std::sig_atomic_t vltool_stop_flag;

// The current message: the last vltool_message text, UTF-8, zero-terminated.
extern char vltool_message_buffer[kVLToolMessageSize];

// Loads the "Localizable" strings of the bundle at `bundle_path` for the
// first of its localizations that the user prefers (LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG; the bundle's development region, then its first
// localization when none matches). The table replaces a previous one only
// when the file reads as a dictionary; any failure changes nothing and
// prints nothing.
void vltool_load_strings(const char* bundle_path);

// Drops the loaded table (tests).
void vltool_unload_strings();

// The localized text of an English message: the loaded table's entry, else
// the English text. An entry whose printf conversions differ from those of
// the English text is not used, so that a strings file can never change
// what a format reads from the arguments.
std::string vltool_localized(const char* english);

// vltool_localized into vltool_message_buffer, cut to fit at a character
// boundary. Returns the buffer.
const char* vltool_message(const char* english);

// Formats the text (cut to kVLToolMessageSize - 1 bytes), writes
// "ERROR,<status>,<text>\n" on standard error and exits with `status`.
[[noreturn]] void vltool_fatal(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));

// vltool_fatal with an argument list.
[[noreturn]] void vltool_vfatal(int status, const char* format, std::va_list args);

// The same line without exiting.
void vltool_error(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// "WARN,<code>,<text>\n" on standard error; the tool goes on.
void vltool_warn(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The handler of the stop signals: sets vltool_stop_flag to 1.
void vltool_stop(int signal_number);

// Installs vltool_stop for SIGHUP, SIGINT, SIGQUIT and SIGTERM and unblocks
// them (a parent may have started the tool with them blocked; velmorad must
// always be able to stop it).
void vltool_install_stop_handlers();

// One line as the printers write it: kind + "," + code + "," + the
// formatted text (cut as above) + "\n".
std::string vltool_format_line(const char* kind, int code, const char* format, std::va_list args);

// The printf conversions of a format, in order ("%s", "%d", "%.2f"...;
// "%%" is not one). Used to decide whether a translation can stand in for
// an English format.
std::string vltool_format_conversions(const char* format);
