#include "daemon/runner/trace_text.h"

#include "trace/format.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>

namespace {

std::atomic<int> diagnostic_level{0};

// The record writer throws only for a format that does not match its
// arguments, which "%s" with one text never is; a trace must not take the
// daemon down regardless.
void write_record(KT::trace::logger* log, const char* text) noexcept {
    std::string_view view(text);
    if (view.size() > KT::trace::format::max_text_bytes)
        view = view.substr(0, KT::trace::format::max_text_bytes);
    try {
        log->write(KT::trace::subsystems::text, 0, 3, "%s", view);
    } catch (const std::exception&) {
    }
}

}  // namespace

void trace_write_text(KT::trace::logger* log, const char* text) {
    if (!log || !text)
        return;
    write_record(log, text);
}

void trace_vprintf(const char* format, va_list args) {
    auto log = KT::trace::global_logger();
    if (!log || !format)
        return;
    char* text = nullptr;
    if (vasprintf(&text, format, args) < 0)
        return;
    std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
    trace_write_text(log.get(), text);
}

void trace_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    trace_vprintf(format, args);
    va_end(args);
}

int trace_diagnostic_level() {
    return diagnostic_level.load(std::memory_order_relaxed);
}

void trace_set_diagnostic_level(int level) {
    diagnostic_level.store(level, std::memory_order_relaxed);
}

void trace_verbose_printf(const char* format, ...) {
    if (trace_diagnostic_level() <= 0)
        return;
    va_list args;
    va_start(args, format);
    trace_vprintf(format, args);
    va_end(args);
}
