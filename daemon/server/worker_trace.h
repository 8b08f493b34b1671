// One trace record in the daemon's global trace log, for the command
// server's synchronous device commands and in-process workers. A record
// that cannot be written (no logger, an argument the format does not take)
// is dropped: tracing never fails a command.
#pragma once

#include <cstdint>
#include <exception>

#include "trace/global.h"
#include "trace/logger.h"

template <class... Args>
void vl_worker_trace(std::uint16_t subsystem, std::uint8_t level, const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger()) {
        try {
            log->write(subsystem, 0, level, format, args...);
        } catch (const std::exception&) {
        }
    }
}
