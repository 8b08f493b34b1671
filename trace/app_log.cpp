#include "trace/app_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "trace/global.h"
#include "trace/logger.h"

namespace KT::trace {

std::uint8_t trace_level_of_log_level(int level)
{
    switch (level) {
    case 0:
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 4: return 4;
    case 10: return 5;
    case 15: return 6;
    case 16: return 7;
    default: return 3;
    }
}

}  // namespace KT::trace

namespace {

void writeLine(int level, const char* format, va_list arguments)
{
    auto log = KT::trace::global_logger();
    if (!log || !format)
        return;
    va_list sizing;
    va_copy(sizing, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, sizing);
    va_end(sizing);
    if (length < 0)
        return;
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, arguments);
    text.resize(static_cast<std::size_t>(length));
    log->write(KT::trace::subsystems::text, 0, KT::trace::trace_level_of_log_level(level), "%s", text);
}

}  // namespace

void VLLog(int level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    writeLine(level, format, arguments);
    va_end(arguments);
}

void VLLogInfo(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    writeLine(3, format, arguments);
    va_end(arguments);
}
