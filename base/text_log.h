// The process's text logger: where the library's plain text messages
// (KTLogError, KTLogWarning, KTLogInfo, KTLogDebug) go.
//
// Until a program installs its own logger with KT::log::set_logger, every
// message goes to a console logger on standard output as one line
// "[<level>] <text>". The applications and the daemon install a logger that
// turns messages into trace records.
//
// Levels: 1 error, 2 warning, 3 information, 6 debug. A message of level L
// is written when the text level (KT::log::set_level, 4 at start) is at
// least L, so debug messages are dropped by default.
//
//     KT::log::write(KT::log::level_warning, "cannot read %s: %d", path, err);
//
// Install loggers once, early in start-up; replacing one while other
// threads write is safe (each write holds its own reference), but a message
// may still reach the logger that was replaced.
#pragma once

#include "base/ostream_format.h"

#include <cstddef>
#include <iosfwd>
#include <memory>

namespace KT::log {

inline constexpr int level_error = 1;
inline constexpr int level_warning = 2;
inline constexpr int level_info = 3;
inline constexpr int level_debug = 6;
// The text level at start.
inline constexpr int default_level = 4;

class logger {
public:
    virtual ~logger();
    // One message: the printf-style format with its arguments, as
    // KT::ostream_format prints them.
    virtual void write(int level, const char* format, const format_arg* args,
                       std::size_t count) = 0;
    virtual void set_level(int level) = 0;
};

// Writes each message as "[<level>] <text>\n" on a stream, in one write.
class console_logger : public logger {
public:
    // The stream must outlive the logger.
    explicit console_logger(std::ostream& stream);

    void write(int level, const char* format, const format_arg* args,
               std::size_t count) override;
    void set_level(int level) override; // nothing to do: filtering is the caller's

private:
    std::ostream& stream_;
};

// Installs `logger` in place of the installed one (whose reference is
// dropped). An empty pointer raises std::runtime_error "init null logger!"
// and leaves the installed logger in place.
void set_logger(std::shared_ptr<logger> logger);
// Goes back to the console logger on standard output (for tests, and for a
// program that shuts its own sink down).
void remove_logger();
// The installed logger; empty while the console logger is in use.
std::shared_ptr<logger> installed_logger();

// Stores the text level and hands it to the installed logger (or to the
// console logger while none is installed).
void set_level(int level);
int level();

// The logger that takes messages now: the installed one, else the console
// logger on standard output.
std::shared_ptr<logger> current_logger();

// Writes one message when the text level is at least `level`.
void write_args(int level, const char* format, const format_arg* args, std::size_t count);

template <class... Args>
void write(int level, const char* format, const Args&... args) {
    if (KT::log::level() < level) {
        return;
    }
    if constexpr (sizeof...(Args) == 0) {
        write_args(level, format, nullptr, 0);
    } else {
        const format_arg records[] = {make_format_arg(args)...};
        write_args(level, format, records, sizeof...(Args));
    }
}

} // namespace KT::log

// --- sinks into the trace log ---------------------------------------------------

namespace KT::log {

// The trace level of a text level as the daemon writes it: 0 and 1 give 1,
// 2 to 7 keep their number, 8 and above give 6.
int trace_level_of_text_level(int level);

// velmorad's text-logger sink: every text message becomes a "%s" trace
// record of trace subsystem 0, event 0, at trace_level_of_text_level; an
// empty message writes nothing.
class kttracelog_sink : public logger {
public:
    void write(int level, const char* format, const format_arg* args, std::size_t count) override;
    void set_level(int) override {}
};

} // namespace KT::log

namespace VL {

// The applications' text-logger sink: levels 0 to 7 are written as "%s"
// records of trace subsystem 0, event 0, at trace levels 1, 1, 2, 3, 4, 5,
// 6, 7; a level above 7 (or below 0) raises std::runtime_error "invalid log
// level" and writes nothing. Nothing is written without a global trace
// logger.
class log_sink : public KT::log::logger {
public:
    void write(int level, const char* format, const KT::format_arg* args, std::size_t count) override;
    void set_level(int) override {}
};

} // namespace VL
