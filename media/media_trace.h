// Trace records of the disk model: trace subsystem 101 ("diskm"), event 0.
//
//   KTMediaTrace(6, "Oops! Parent '%@' does not contain child '%@'.", parent, child);
//
// Levels: 1 and 2 failures, 5 unexpected but handled input, 6 changes of a
// media, 7 detail. Nothing is written without a global trace logger.
#pragma once

#include <cstdint>

#include "trace/global.h"
#include "trace/logger.h"

template <class... Args>
void KTMediaTrace(std::uint8_t level, const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger())
        log->write(KT::trace::subsystems::diskm, 0, level, format, args...);
}
