#include "base/text_log.h"

#include "trace/global.h"
#include "trace/logger.h"

#include <atomic>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace KT::log {
namespace {

// Made on first use and never destroyed, so that messages written by other
// static destructors at exit still find it.
struct state {
    std::atomic<std::shared_ptr<logger>> installed;
    std::atomic<int> level{default_level};
    std::shared_ptr<logger> console = std::make_shared<console_logger>(std::cout);
};

state& the_state() {
    static state* s = new state;
    return *s;
}

} // namespace

logger::~logger() = default;

console_logger::console_logger(std::ostream& stream) : stream_(stream) {}

void console_logger::write(int level, const char* format, const format_arg* args,
                           std::size_t count) {
    // Built apart and written at once, so that lines of two threads do not
    // interleave and the stream's own format state plays no part.
    std::ostringstream line;
    line << '[' << level << "] ";
    ostream_format(line, format, args, count);
    line << '\n';
    const std::string text = std::move(line).str();
    stream_.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void console_logger::set_level(int) {}

void set_logger(std::shared_ptr<logger> l) {
    if (!l) {
        throw std::runtime_error("init null logger!");
    }
    the_state().installed.store(std::move(l));
}

void remove_logger() { the_state().installed.store(nullptr); }

std::shared_ptr<logger> installed_logger() { return the_state().installed.load(); }

std::shared_ptr<logger> current_logger() {
    state& s = the_state();
    if (auto l = s.installed.load()) {
        return l;
    }
    return s.console;
}

void set_level(int level) {
    the_state().level.store(level);
    current_logger()->set_level(level);
}

int level() { return the_state().level.load(std::memory_order_relaxed); }

void write_args(int level, const char* format, const format_arg* args, std::size_t count) {
    if (KT::log::level() < level) {
        return;
    }
    current_logger()->write(level, format, args, count);
}

} // namespace KT::log

namespace {

void write_text_record(int trace_level, const std::string& text) {
    if (auto log = KT::trace::global_logger()) {
        try {
            log->write(KT::trace::subsystems::text, 0, static_cast<std::uint8_t>(trace_level), "%s", text);
        } catch (const std::exception&) {
        }
    }
}

std::string formatted(const char* format, const KT::format_arg* args, std::size_t count) {
    std::ostringstream text;
    KT::ostream_format(text, format, args, count);
    return std::move(text).str();
}

} // namespace

namespace KT::log {

int trace_level_of_text_level(int level) {
    if (level <= 1)
        return 1;
    return level >= 8 ? 6 : level;
}

void kttracelog_sink::write(int level, const char* format, const format_arg* args, std::size_t count) {
    const std::string text = formatted(format, args, count);
    if (!text.empty())
        write_text_record(trace_level_of_text_level(level), text);
}

} // namespace KT::log

namespace VL {

void log_sink::write(int level, const char* format, const KT::format_arg* args, std::size_t count) {
    static constexpr int trace_levels[] = {1, 1, 2, 3, 4, 5, 6, 7};
    const std::string text = formatted(format, args, count);
    if (level < 0 || level > 7)
        throw std::runtime_error("invalid log level");
    write_text_record(trace_levels[level], text);
}

} // namespace VL
