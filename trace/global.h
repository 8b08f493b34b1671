// The process's global trace logger, the exit and terminate handlers that
// flush it, and the declarations of trace subsystem and event names.
//
// Every trace call site of the suite reads like this:
//
//   if (auto log = KT::trace::global_logger())
//       log->write(KT::trace::subsystems::proc, 2, 7, "launch %s", path);
//
// A program opens its logger at the start of main and never closes it:
//
//   KT::trace::set_global_logger(KT::trace::open_logger(file, 2 << 20, 5));
//   KT::trace::declare_subsystem(1000, "app");
//
// The first call of any function here installs the handlers: the final
// flush (mode 2) runs at exit, at KT::quick_exit and std::quick_exit, and
// after an uncaught exception, whose text and an "ABORT" record are written
// before it. The global logger is released at exit after that flush.
#pragma once

#include <cstdint>
#include <memory>

namespace KT::trace {

class logger;

// Trace subsystem numbers of the base library and the logger itself.
namespace subsystems {
inline constexpr std::uint16_t text = 0;  // text messages, type errors
inline constexpr std::uint16_t self = 1;
inline constexpr std::uint16_t group = 2;
inline constexpr std::uint16_t extend = 3;
inline constexpr std::uint16_t async = 100;
inline constexpr std::uint16_t diskm = 101;
inline constexpr std::uint16_t diskp = 102;
inline constexpr std::uint16_t datatxfm = 103;
inline constexpr std::uint16_t clock = 104;
inline constexpr std::uint16_t analytics = 105;  // declared as "AA"
inline constexpr std::uint16_t promo = 106;
inline constexpr std::uint16_t note = 107;
inline constexpr std::uint16_t udp = 108;
inline constexpr std::uint16_t logm = 110;
inline constexpr std::uint16_t fs = 111;  // declared as "FS"
inline constexpr std::uint16_t scmp = 112;
inline constexpr std::uint16_t scch = 113;
inline constexpr std::uint16_t proc = 114;
inline constexpr std::uint16_t uact = 115;
inline constexpr std::uint16_t machine_id = 117;
inline constexpr std::uint16_t app = 1000;
}  // namespace subsystems

// The global logger, or null when none is installed (the call site then
// skips its record). The shared pointer keeps the logger alive for the
// length of the call site's write even if it is replaced meanwhile.
std::shared_ptr<logger> global_logger();

// Installs the logger (a std::unique_ptr from open_logger converts). The
// one it replaces is flushed (both buffers, once records still being filled
// are done) and then released.
void set_global_logger(std::shared_ptr<logger> l);

// logger::flush of the global logger; exceptions are swallowed.
void flush_global_logger(unsigned mode) noexcept;
// flush_global_logger(2).
void final_flush() noexcept;

// Writes the name record of a trace subsystem (3/1, "%u=%s") or of an event
// (3/2, number subsystem | event << 16 | 2 << 32) into the global logger and
// into the logger chained to it. Nothing without a global logger.
void declare_subsystem(std::uint16_t subsystem, const char* name);
void declare_event(std::uint16_t subsystem, std::uint16_t event, const char* name);

// Runs once per process; every function above calls it.
void install_handlers();
// The std::terminate handler installed by install_handlers.
[[noreturn]] void terminate_handler();

}  // namespace KT::trace
